// The audio pins: frame sizes by rate, the rate a format must carry, intersection,
// the RUN steps around the base walk (FPGA byte order, the drain, AudioRunning) and
// their undo, the LATENCY of the video times while audio runs, and samples that
// continue without a gap, in virtual time.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/source/avs_capture/audio_sink.h"
#include "tests/driver/capture_pin_rig.h"

namespace drivertest {
namespace {

using kshost::Handle;

struct RateRow {
  ULONG rate;
  ULONG frameBytes;
  uint8_t fpgaRateCode;
};
void PrintTo(const RateRow& row, std::ostream* os) { *os << row.rate; }
const RateRow kRates[] = {{48000, 1920, 2}, {44100, 1764, 1}, {32000, 1280, 0}};

class AudioRates : public CapturePinTest, public ::testing::WithParamInterface<RateRow> {};

// At each rate: 10 ms frames of that rate's size, 100 ns units of 100000, the board's
// sample counter continuing across every frame, and the frames' times following the
// samples: exactly 100000 apart (the first, the time base, without LATENCY).
TEST_P(AudioRates, FramesOfTenMillisecondsWithoutAGap) {
  const RateRow& row = GetParam();
  StartRig();
  rig.board->SetInput(HdmiInput(640, 480, 60, row.rate), kx::clock::Now());
  Handle pin = Create(ConnectAudio(row.rate));
  kshost::Framing framing;
  ASSERT_EQ(host->PinFraming(pin, &framing), STATUS_SUCCESS);
  EXPECT_EQ(framing.frameBytes, row.frameBytes);
  EXPECT_EQ(framing.frames, device->m_AUDIO_IN_QUEUE);
  ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(pin, 200);
  ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  // With the default AUDIO_ENDIAN the FPGA sends little-endian PCM.
  EXPECT_EQ(rig.board->FpgaChip().Wanted().audio_order, sim::AudioByteOrder::kLittle);
  EXPECT_EQ(device->m_AudioPinRunning, 1);
  kx::clock::Advance(kx::ms(1500));
  ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(device->m_AudioPinRunning, 0);

  std::vector<uint8_t> bytes;
  std::vector<LONGLONG> times;
  for (const auto& frame : host->TakeCompletedFrames(pin)) {
    const KSSTREAM_HEADER& header = frame.Header();
    if (header.DataUsed == 0) continue;  // returned at PAUSE
    ASSERT_EQ(header.DataUsed, row.frameBytes);
    EXPECT_EQ(header.Duration, 100000);
    EXPECT_TRUE(header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
    times.push_back(header.PresentationTime.Time);
    const auto* data = static_cast<const uint8_t*>(frame.buffer);
    bytes.insert(bytes.end(), data, data + header.DataUsed);
  }
  const size_t frames = times.size();
  ASSERT_FALSE(times.empty());
  EXPECT_EQ(times[0], 0);
  for (size_t i = 1; i < times.size(); ++i)
    EXPECT_EQ(times[i], static_cast<LONGLONG>(i) * 100000 + device->m_LATENCY) << "frame " << i;
  // The settle period passes, then about one frame per 10 ms.
  EXPECT_GE(frames, 80u);
  for (size_t at = 4; at + 4 <= bytes.size(); at += 4) {
    const unsigned previous = bytes[at - 2] | bytes[at - 1] << 8, counter = bytes[at + 2] | bytes[at + 3] << 8;
    ASSERT_EQ(counter, (previous + 1) & sim::stream::kCounterMask) << "sample " << at / 4;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, AudioRates, ::testing::ValuesIn(kRates),
                         [](const auto& info) { return std::to_string(info.param.rate); });

// The FPGA's audio register follows AUDIO_ENDIAN: 0 asks it to swap (0x0F), 1 (the
// default) not (0x00).
class AudioEndian : public CapturePinTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(AudioEndian, TheFpgaByteOrderFollowsIt) {
  const uint32_t endian = GetParam();
  StartRig(2, {Service(u"AUDIO_ENDIAN", endian)});
  Handle pin = Create(ConnectAudio(48000));
  ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(rig.board->FpgaChip().Get(sim::Fpga::kAudioFormat), endian == 0 ? 0x0F : 0x00);
  ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Values, AudioEndian, ::testing::Values(0u, 1u));

// The audio filter's pin keeps a flag of its own: the capture filter's AudioRunning
// (and with it the video times' LATENCY) stays clear.
TEST_F(CapturePinTest, EachAudioPinKeepsItsOwnRunningFlag) {
  StartRig();
  const struct {
    ULONG pinId;
    UCHAR CCaptureDevice::*flag;
    UCHAR CCaptureDevice::*other;
  } rows[] = {
      {kRigAudioPin, &CCaptureDevice::m_AudioPinRunning, &CCaptureDevice::m_AudioFilterPinRunning},
      {kRigCodecAudioPin, &CCaptureDevice::m_AudioFilterPinRunning, &CCaptureDevice::m_AudioPinRunning},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pinId);
    Handle pin = Create(ConnectAudio(48000, row.pinId));
    ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(device->*row.flag, 1);
    EXPECT_EQ(device->*row.other, 0);
    EXPECT_EQ(Object(pin)->AudioQueue()->Running, 1);
    ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(device->*row.flag, 0);
    EXPECT_EQ(Object(pin)->AudioQueue()->Running, 0);
    EXPECT_FALSE(Object(pin)->AudioQueue()->DrainTimer.Header.Inserted);
    host->Close(pin, requester);
  }
}

// A RUN the base refuses leaves no audio step behind: no flag, no drain, no timer.
TEST_F(CapturePinTest, ARefusedAudioRunIsUndone) {
  StartRig();
  Handle pin = Create(ConnectAudio(48000));
  ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  InterlockedExchange(&device->m_pUsbDevice->DeviceRemoved, 1);
  EXPECT_EQ(Walk(pin, KSSTATE_RUN), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(device->m_AudioPinRunning, 0);
  CAudioQueue* queue = Object(pin)->AudioQueue();
  EXPECT_EQ(queue->Running, 0);
  EXPECT_FALSE(queue->DrainTimer.Header.Inserted);
  kx::clock::Advance(kx::ms(100));
  EXPECT_TRUE(host->TakeCompletedFrames(pin).empty());
}

// While the capture filter's audio pin runs, the video pin's times carry LATENCY
// (not the time base's first frame); from the audio pin's PAUSE on they do not.
TEST_F(CapturePinTest, VideoTimesCarryLatencyWhileAudioRuns) {
  constexpr LONG kLatency = 100000000;  // 10 s: far beyond the test's own times
  StartRig(2, {Service(u"LATENCY", static_cast<uint32_t>(kLatency))});
  ASSERT_EQ(device->m_LATENCY, kLatency);
  rig.board->SetInput(HdmiInput(640, 480), kx::clock::Now());
  Handle audio = Create(ConnectAudio(48000));
  Handle video = Create(ConnectVideo(640, 480));
  ASSERT_EQ(Walk(video, KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(video, 200);
  ASSERT_EQ(Walk(audio, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(Walk(video, KSSTATE_RUN), STATUS_SUCCESS);
  kx::clock::Advance(kx::ms(1000));
  ASSERT_EQ(Walk(audio, KSSTATE_PAUSE), STATUS_SUCCESS);
  const auto withAudio = host->TakeCompletedFrames(video);
  kx::clock::Advance(kx::ms(500));
  const auto later = host->TakeCompletedFrames(video);
  ASSERT_GE(withAudio.size(), 10u);
  ASSERT_GE(later.size(), 10u);
  EXPECT_EQ(withAudio[0].Header().PresentationTime.Time, 0);
  for (size_t i = 1; i < withAudio.size(); ++i)
    EXPECT_GE(withAudio[i].Header().PresentationTime.Time, kLatency) << "frame " << i;
  for (const auto& frame : later) {
    EXPECT_GT(frame.Header().PresentationTime.Time, 0);
    EXPECT_LT(frame.Header().PresentationTime.Time, kx::sec(2));
  }
  ASSERT_EQ(Walk(video, KSSTATE_STOP), STATUS_SUCCESS);
}

// ---- creation and formats ---------------------------------------------------------------------

// A connection format of a rate the pins do not carry: refused by the format check,
// and by the construction if it came that far.
TEST_F(CapturePinTest, AnUnsupportedRateMakesNoPin) {
  StartRig();
  Create(ConnectAudio(96000), STATUS_NO_MATCH);
  Create(ConnectAudio(22050), STATUS_NO_MATCH);
  Handle pin = Create(ConnectAudio(44100));
  PKSPIN ks = KsPin(pin);
  KSDATAFORMAT_WAVEFORMATEX format = AudioFormat(96000);
  memcpy(ks->ConnectionFormat, &format, 82);
  NTSTATUS status = STATUS_PENDING;
  kx::Call([&] {
    auto* object = new (NonPagedPool, KREL_POOL_TAG) CAudioPin(ks);
    status = object->Construct();
    delete object;
  });
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
}

// The rate a format must carry: the detected one on the second board, by the input's
// audio; any of the three on every other board.
TEST(RequiredAudioRate, ByBoardAndInput) {
  BareDevice device;
  const struct {
    ULONG board;
    LONG inputType;
    ULONG currentInput;
    LONG activeType;
    ULONG rate;
  } rows[] = {
      {0, 3, 0, 3, 0},       {2, 4, 1, 4, 0},      {1, 4, 1, 4, 48000},  {1, 3, 0, 3, 48000},
      {1, -1, 1, 3, 48000},  {1, -1, 2, 3, 48000}, {1, -1, 0, 3, 48000}, {1, -1, 0, 4, 48000},
      {1, 7, 0, 3, 48000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "board " << row.board << " input type " << row.inputType);
    device->m_BoardIndex = row.board;
    device->m_InputType = row.inputType;
    device->m_CurrentInput = row.currentInput;
    device->m_ActiveInputType = row.activeType;
    EXPECT_EQ(RequiredAudioRate(device.get()), row.rate);
  }
  EXPECT_EQ(RequiredAudioRate(nullptr), 0u);
}

TEST(AudioFrames, SizesAndRateCodes) {
  for (const RateRow& row : kRates) {
    EXPECT_EQ(AudioFrameBytes(row.rate), row.frameBytes) << row.rate;
    EXPECT_EQ(AudioRateCode(row.rate), row.fpgaRateCode) << row.rate;
  }
  EXPECT_EQ(AudioFrameBytes(96000), 0u);
  EXPECT_EQ(AudioRateCode(96000), 3u);
  EXPECT_EQ(AudioRateCode(192000), 4u);
  EXPECT_EQ(AudioRateCode(22050), 2u);
}

// ---- intersection -----------------------------------------------------------------------------

// Refusals need no filter: they come before the device is asked for.
TEST(AudioIntersect, RefusalsAndSizes) {
  const KSDATARANGE_AUDIO& ours = AudioRanges[0];
  std::vector<uint8_t> out(88, 0xCC);
  ULONG size = 0;
  auto intersect = [&](const KSDATARANGE& caller, const KSDATARANGE& range, ULONG buffer, void* data) {
    return AudioPinIntersect(nullptr, nullptr, nullptr, const_cast<PKSDATARANGE>(&caller),
                             const_cast<PKSDATARANGE>(&range), buffer, data, &size);
  };
  KSDATARANGE_AUDIO caller = ours;
  EXPECT_EQ(intersect(caller.DataRange, ours.DataRange, 0, out.data()), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 82u);
  EXPECT_EQ(intersect(caller.DataRange, ours.DataRange, 81, out.data()), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(intersect(caller.DataRange, ours.DataRange, 82, nullptr), STATUS_INVALID_PARAMETER);
  // Without a filter to ask for the device context.
  EXPECT_EQ(intersect(caller.DataRange, ours.DataRange, 82, out.data()), STATUS_UNSUCCESSFUL);
  for (uint8_t byte : out) ASSERT_EQ(byte, 0xCC);

  const struct {
    const char* name;
    void (*edit)(KSDATARANGE_AUDIO*);
  } mismatches[] = {
      {"channels", [](KSDATARANGE_AUDIO* r) { r->MaximumChannels = 1; }},
      {"min_bits", [](KSDATARANGE_AUDIO* r) { r->MinimumBitsPerSample = 8; }},
      {"max_bits", [](KSDATARANGE_AUDIO* r) { r->MaximumBitsPerSample = 24; }},
      {"min_rate", [](KSDATARANGE_AUDIO* r) { r->MinimumSampleFrequency = 44100; }},
      {"max_rate", [](KSDATARANGE_AUDIO* r) { r->MaximumSampleFrequency = 96000; }},
      {"specifier", [](KSDATARANGE_AUDIO* r) { r->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VBI; }},
  };
  for (const auto& m : mismatches) {
    caller = ours;
    m.edit(&caller);
    EXPECT_EQ(intersect(caller.DataRange, ours.DataRange, 82, out.data()), STATUS_NO_MATCH) << m.name;
  }
  // A descriptor range too short to be an audio range is none.
  KSDATARANGE_AUDIO shortRange = ours;
  shortRange.DataRange.FormatSize = 64;
  EXPECT_EQ(intersect(ours.DataRange, shortRange.DataRange, 82, out.data()), STATUS_NO_MATCH);
}

// Through the layer: a caller range of each rate (and a wildcard) meets the three.
TEST_F(CapturePinTest, AudioIntersectionThroughThePinSet) {
  StartRig();
  auto intersect = [&](const void* range, size_t bytes, std::vector<uint8_t>* out) {
    KSP_PIN request{};
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = kRigAudioPin;
    const size_t padded = (bytes + 7) & ~size_t(7);
    std::vector<uint8_t> property(sizeof(request) + sizeof(KSMULTIPLE_ITEM) + padded);
    const KSMULTIPLE_ITEM list = {static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + padded), 1};
    memcpy(property.data(), &request, sizeof(request));
    memcpy(property.data() + sizeof(request), &list, sizeof(list));
    memcpy(property.data() + sizeof(request) + sizeof(list), range, bytes);
    out->assign(82, 0);
    uint32_t returned = 0;
    return host->Property(filter, property.data(), static_cast<uint32_t>(property.size()), out->data(), 82,
                          &returned, requester);
  };
  for (const KSDATARANGE_AUDIO& range : AudioRanges) {
    std::vector<uint8_t> out;
    ASSERT_EQ(intersect(&range, sizeof(range), &out), STATUS_SUCCESS);
    KSDATAFORMAT_WAVEFORMATEX format;
    memcpy(&format, out.data(), 82);
    EXPECT_EQ(format.DataFormat.FormatSize, 82u);
    EXPECT_EQ(format.DataFormat.SampleSize, 4u);
    EXPECT_EQ(format.WaveFormatEx.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(format.WaveFormatEx.nChannels, 2);
    EXPECT_EQ(format.WaveFormatEx.nSamplesPerSec, range.MaximumSampleFrequency);
    EXPECT_EQ(format.WaveFormatEx.nAvgBytesPerSec, range.MaximumSampleFrequency * 4);
    EXPECT_EQ(format.WaveFormatEx.nBlockAlign, 4);
    EXPECT_EQ(format.WaveFormatEx.wBitsPerSample, 16);
  }
  // A wildcard without audio fields gets the pin's first range: 48 kHz.
  KSDATARANGE wildcard = AudioRanges[0].DataRange;
  wildcard.FormatSize = sizeof(KSDATARANGE);
  wildcard.Specifier = KSDATAFORMAT_SPECIFIER_WILDCARD;
  std::vector<uint8_t> out;
  ASSERT_EQ(intersect(&wildcard, sizeof(wildcard), &out), STATUS_SUCCESS);
  KSDATAFORMAT_WAVEFORMATEX format;
  memcpy(&format, out.data(), 82);
  EXPECT_EQ(format.WaveFormatEx.nSamplesPerSec, 48000u);
}

}  // namespace
}  // namespace drivertest
