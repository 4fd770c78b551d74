// The audio pins of the capture filter and of the audio capture filter: creation,
// the required rate, intersection and their RUN steps around the base state walk.

#include "driver/source/avs_capture/audio_pin.h"

#include <cstring>

#include "driver/source/avs_capture/audio_sink.h"
#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/chips/it6603.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/chips/tvp7002.h"
#include "driver/source/avs_capture/chips/lfe3.h"
#include "driver/source/avs_capture/device_settings.h"
#include "driver/source/avs_capture/stream_receiver.h"

namespace {

// Frame bytes of 10 ms of 16-bit stereo by rate.
struct RateRow {
  ULONG Rate;
  ULONG FrameBytes;
};
static const RateRow kRateRows[] = {
    {32000, 1280},
    {44100, 1764},
    {48000, 1920},
};

// The FPGA's sample-rate codes; any rate not listed is code 2 (48 kHz).
struct RateCodeRow {
  ULONG Rate;
  ULONG Code;
};
static const RateCodeRow kRateCodes[] = {
    {32000, 0},
    {44100, 1},
    {96000, 3},
    {192000, 4},
};
constexpr ULONG kDefaultRateCode = 2;

// SetAudioInputFormat's mode argument for the audio pins.
constexpr ULONG kAudioInputMode = 1;
// Frames an audio pin asks for when it has no device to read AUDIO_IN_QUEUE from.
constexpr ULONG kDefaultAudioFrames = 25;

constexpr ULONG kWaveFormatBytes = offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) + sizeof(WAVEFORMATEX);  // 82

// The WAVEFORMATEX of a connection format, when the format is long enough to hold it.
BOOLEAN ReadWaveFormat(PKSDATAFORMAT format, WAVEFORMATEX* wave) {
  if (!format || format->FormatSize < kWaveFormatBytes) return FALSE;
  memcpy(wave, reinterpret_cast<const UCHAR*>(format) + offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx),
         sizeof(WAVEFORMATEX));
  return TRUE;
}

// The HDMI receiver's rate code: 1 32 kHz, 2 44.1 kHz, anything else (or no
// answer) 48 kHz.
ULONG HdmiAudioRate(CCaptureDevice* device) {
  USHORT code = 0;
  CRXADV7604* receiver = device->m_pHdmiReceiver2;
  if (receiver && !NT_SUCCESS(receiver->HAL_MwRxGetAudioSampFreq(&code))) code = 0;
  switch (code) {
    case 1:
      return 32000;
    case 2:
      return 44100;
    default:
      return 48000;
  }
}

}  // namespace

ULONG AudioFrameBytes(ULONG rate) {
  for (const RateRow& row : kRateRows)
    if (row.Rate == rate) return row.FrameBytes;
  return 0;
}

ULONG AudioRateCode(ULONG rate) {
  for (const RateCodeRow& row : kRateCodes)
    if (row.Rate == rate) return row.Code;
  return kDefaultRateCode;
}

// The first board's HDMI audio comes at the rate its receiver reports; where the
// receiver knows none (no audio yet, or a rate the pins do not offer) every rate of the
// three ranges is accepted (0 here): the stream then carries whatever the board
// delivers. Its analog sound is digitised by the line-in codec at the rate the
// digitizer's start-up sets, so that is the rate. The other boards without the second
// board's receiver accept every rate.
ULONG RequiredAudioRate(CCaptureDevice* device) {
  if (!device) return 0;
  if (device->m_BoardIndex == 0) {
    const BOOLEAN hdmiAudio = device->m_InputType == kInputTypeHdmi ||
                              (device->m_InputType == kInputTypeNone && device->m_CurrentInput == 0 &&
                               device->m_ActiveInputType == kInputTypeHdmi);
    if (device->m_InputType == kInputTypeAnalog) return kTvp7002LineInRate;
    return hdmiAudio && device->m_pHdmiReceiver1 ? device->m_pHdmiReceiver1->GetInputAudioRate() : 0;
  }
  if (device->m_BoardIndex != 1) return 0;
  switch (device->m_InputType) {
    case kInputTypeHdmi:
      return HdmiAudioRate(device);
    case kInputTypeAnalog:
      return 48000;
    case kInputTypeNone:
      if (device->m_CurrentInput == 1 || device->m_CurrentInput == 2) return 48000;
      return device->m_ActiveInputType == kInputTypeHdmi ? HdmiAudioRate(device) : 48000;
    default:
      return 48000;
  }
}

// ---- CAudioPin ------------------------------------------------------------------------------

CAudioPin::CAudioPin(PKSPIN ksPin)
    : CCapturePin(ksPin, TRUE, kAudioPinQueuePeriodMs, kAudioPinQueueCarry, kAudioPinQueueBytes),
      m_pAudioDevice(nullptr) {}

CCodecAudioPin::CCodecAudioPin(PKSPIN ksPin) : CAudioPin(ksPin) {}

ULONG CAudioPin::GetPinKind() { return kPinKindAudio; }

NTSTATUS CAudioPin::Construct() {
  m_pAudioDevice = DeviceOfPin(m_pKsPin);
  WAVEFORMATEX wave;
  if (!ReadWaveFormat(m_pKsPin ? m_pKsPin->ConnectionFormat : nullptr, &wave)) return STATUS_INVALID_PARAMETER;
  const ULONG frameBytes = AudioFrameBytes(wave.nSamplesPerSec);
  if (!frameBytes) return STATUS_INVALID_PARAMETER;
  const ULONG frames = m_pAudioDevice ? m_pAudioDevice->m_AUDIO_IN_QUEUE : kDefaultAudioFrames;
  return InitFraming(frames, frameBytes, kAudioFrameDuration);
}

UCHAR* CAudioPin::RunningFlag() { return m_pAudioDevice ? &m_pAudioDevice->m_AudioPinRunning : nullptr; }

UCHAR* CCodecAudioPin::RunningFlag() { return m_pAudioDevice ? &m_pAudioDevice->m_AudioFilterPinRunning : nullptr; }

void CCodecAudioPin::BeforeRun() {
  CCaptureDevice* device = m_pAudioDevice;
  if (!device || device->m_InputType != kInputTypeAnalog) return;
  CDeviceSettings settings(device->m_pKsDevice ? device->m_pKsDevice->PhysicalDeviceObject : nullptr);
  const ULONG volume = settings.Read(KrelTVol);
  const ULONG mute = settings.Read(KrelMute);
  CRXADV7604* receiver = device->m_pHdmiReceiver2;
  if (!receiver) return;
  const UCHAR level = static_cast<UCHAR>(volume & 0xFF);
  const ULONG muted = mute != 0 ? 1 : 0;
  const ULONG channels = CRXADV7604::kRxCodecBothChannels;
  receiver->TI3101SetVolume(&level, &channels);
  receiver->TI3101SetMute(&muted, &channels);
}

void CAudioPin::StartAudio() {
  CCaptureDevice* device = m_pAudioDevice;
  WAVEFORMATEX wave{};
  ReadWaveFormat(m_pKsPin ? m_pKsPin->ConnectionFormat : nullptr, &wave);
  if (device && device->m_pFpga) {
    device->m_pFpga->SetAudioInputFormat(kAudioInputMode, AudioRateCode(wave.nSamplesPerSec), 0, 0, 0,
                                         device->m_AUDIO_ENDIAN == 0 ? 1 : 0);
  }
  // The stream's audio comes at the pin's rate: the parser times the video blocks by it.
  if (device && device->m_pStreamReceiver) device->m_pStreamReceiver->SetAudioRate(wave.nSamplesPerSec);
  if (m_pAudioQueue) {
    m_pAudioQueue->Period = kAudioPinQueuePeriodMs;
    m_pAudioQueue->StartDrain();
  }
  if (UCHAR* running = RunningFlag()) *running = 1;
}

// Around the base walk: the slot at ACQUIRE, the flag at PAUSE from RUN (the base
// stops the drain once the pin is detached), and at RUN, once the base RUN has
// succeeded, the FPGA's audio format, the drain and the flag. After the base: its RUN
// may power the board up, which sets the FPGA's registers afresh, and a refused RUN
// leaves nothing of the audio steps behind.
NTSTATUS CAudioPin::SetDeviceState(KSSTATE to, KSSTATE from) {
  if (to == KSSTATE_ACQUIRE && (!m_pAudioDevice || !m_pAudioDevice->ClaimPinSlot(this))) {
    m_State = to;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (to == KSSTATE_PAUSE && from == KSSTATE_RUN) {
    if (UCHAR* running = RunningFlag()) *running = 0;
  }
  const NTSTATUS status = CCapturePin::SetDeviceState(to, from);
  if (to == KSSTATE_RUN && NT_SUCCESS(status)) {
    BeforeRun();
    StartAudio();
  }
  return status;
}

// ---- creation, format and intersection ------------------------------------------------------------


NTSTATUS AudioPinCreate(PKSPIN pin, PIRP) { return CreateCapturePinObject<CAudioPin>(pin); }
NTSTATUS CodecAudioPinCreate(PKSPIN pin, PIRP) { return CreateCapturePinObject<CCodecAudioPin>(pin); }

NTSTATUS AudioPinSetDataFormat(PKSPIN pin, PKSDATAFORMAT, PKSMULTIPLE_ITEM, const KSDATARANGE*,
                               const KSATTRIBUTE_LIST*) {
  PKSDATAFORMAT format = pin ? pin->ConnectionFormat : nullptr;
  if (!format) return STATUS_INVALID_PARAMETER;
  WAVEFORMATEX wave;
  if (!ReadWaveFormat(format, &wave)) return STATUS_INVALID_PARAMETER;
  const ULONG required = RequiredAudioRate(DeviceOfPin(pin));
  if (required == 0) return AudioFrameBytes(wave.nSamplesPerSec) ? STATUS_SUCCESS : STATUS_NO_MATCH;
  return wave.nSamplesPerSec == required ? STATUS_SUCCESS : STATUS_NO_MATCH;
}

NTSTATUS AudioPinIntersect(PVOID, PIRP irp, PKSP_PIN, PKSDATARANGE callerRange, PKSDATARANGE descriptorRange,
                           ULONG bufferSize, PVOID data, PULONG dataSize) {
  if (!callerRange || !descriptorRange || !dataSize) return STATUS_INVALID_PARAMETER;
  if (descriptorRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
  const auto* ours = reinterpret_cast<const KSDATARANGE_AUDIO*>(descriptorRange);
  const BOOLEAN wave = SameGuid(callerRange->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
  const BOOLEAN audioFields = wave && callerRange->FormatSize >= sizeof(KSDATARANGE_AUDIO);
  ULONG rate = ours->MaximumSampleFrequency;
  if (audioFields) {
    const auto* caller = reinterpret_cast<const KSDATARANGE_AUDIO*>(callerRange);
    if (caller->MaximumChannels != ours->MaximumChannels ||
        caller->MinimumBitsPerSample != ours->MinimumBitsPerSample ||
        caller->MaximumBitsPerSample != ours->MaximumBitsPerSample ||
        caller->MinimumSampleFrequency != ours->MinimumSampleFrequency ||
        caller->MaximumSampleFrequency != ours->MaximumSampleFrequency) {
      return STATUS_NO_MATCH;
    }
    if (caller->MaximumSampleFrequency < rate) rate = caller->MaximumSampleFrequency;
  }
  if (!wave && !SameGuid(callerRange->Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD)) return STATUS_NO_MATCH;
  const NTSTATUS sized = SizeIntersection(kWaveFormatBytes, bufferSize, data, dataSize);
  if (sized != STATUS_SUCCESS) return sized;

  KSDATAFORMAT_WAVEFORMATEX result{};
  result.DataFormat = ours->DataRange;
  result.DataFormat.FormatSize = kWaveFormatBytes;
  PKSFILTER filter = irp ? KsGetFilterFromIrp(irp) : nullptr;
  PKSDEVICE ksDevice = filter ? KsFilterGetDevice(filter) : nullptr;
  if (!ksDevice || !ksDevice->Context) return STATUS_UNSUCCESSFUL;
  result.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
  result.WaveFormatEx.nChannels = 2;
  result.WaveFormatEx.nSamplesPerSec = rate;
  result.WaveFormatEx.nAvgBytesPerSec = rate * 4;
  result.WaveFormatEx.nBlockAlign = 4;
  result.WaveFormatEx.wBitsPerSample = 16;
  result.WaveFormatEx.cbSize = 0;
  memcpy(data, &result, kWaveFormatBytes);
  return STATUS_SUCCESS;
}

// ---- dispatch tables ------------------------------------------------------------------------------

const KSPIN_DISPATCH AudioPinDispatch = {
    AudioPinCreate,         // Create
    PinClose,               // Close
    PinProcess,             // Process
    nullptr,                // Reset
    AudioPinSetDataFormat,  // SetDataFormat
    PinSetDeviceState,      // SetDeviceState
    nullptr,                // Connect
    nullptr,                // Disconnect
    nullptr,                // Clock
    nullptr,                // Allocator
};

const KSPIN_DISPATCH CodecAudioPinDispatch = {
    CodecAudioPinCreate,    // Create
    PinClose,               // Close
    PinProcess,             // Process
    nullptr,                // Reset
    AudioPinSetDataFormat,  // SetDataFormat
    PinSetDeviceState,      // SetDeviceState
    nullptr,                // Connect
    nullptr,                // Disconnect
    nullptr,                // Clock
    nullptr,                // Allocator
};
