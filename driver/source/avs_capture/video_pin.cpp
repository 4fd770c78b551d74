// The video capture pin and the VBI pin: creation, format checks, intersection,
// extended headers and the blank fill of unfinished video frames.

#include "driver/source/avs_capture/video_pin.h"

#include <cstring>

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/chips/it6603.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/chips/tvp7002.h"
#include "driver/source/avs_capture/data_ranges.h"
#include "driver/source/avs_capture/fx3_bridge.h"
#include "driver/source/avs_capture/status_pictures.h"
#include "driver/source/avs_capture/stream_receiver.h"

namespace {

// The frame intervals a video format may ask for: 85, 75, 73, 72, 70, 60, 59.94, 50,
// 30, 29.97, 25 and 24 Hz with their rounding variants.
static const LONGLONG kFrameIntervals[] = {
    117647, 133333, 136986, 138888, 138889, 142857, 166666, 166667,
    166833, 166834, 200000, 333333, 333667, 400000, 416666, 416667,
};

// The VBI pin's framing: eight frames; 59.94 Hz for the 525-line standards, else 50 Hz.
constexpr ULONG kVbiFrames = 8;
constexpr LONGLONG kVbiDuration525 = 166833;
constexpr LONGLONG kVbiDuration625 = 200000;
constexpr ULONG kVbiLines525 = 24;
constexpr ULONG kVbiLines625 = 34;
constexpr ULONG kVbiBytesPerLine = 1440;
// The tuner change a new VBI pin reports first: flags, country, standard, channel.
constexpr KS_TVTUNER_CHANGE_INFO kInitialTunerChange = {2, 1, 1, 4};
// Frames a video pin asks for when it has no device to read VIDEO_IN_QUEUE from.
constexpr ULONG kDefaultVideoFrames = 10;
// The no-signal picture comes once per period of the device thread's timer.
constexpr LONGLONG kNoSignalFrameDuration = 10000LL * kStatusPollPeriodMs;
constexpr ULONG kNoSignalFrameStatus = (kStatusNoSignal + 1) << KX_FRAME_STATUS_SHIFT;

constexpr ULONG kFrameInfoBytes = sizeof(KS_FRAME_INFO);
constexpr ULONG kVbiFrameInfoBytes = sizeof(KS_VBI_FRAME_INFO);
// The bytes of a video range before its VIDEOINFOHEADER, and of a video format.
constexpr ULONG kVideoRangeHead = offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader);      // 208
constexpr ULONG kVideoFormatHead = offsetof(KS_DATAFORMAT_VIDEOINFOHEADER, VideoInfoHeader);  // 64
constexpr ULONG kVideoInfoFixed = offsetof(KS_VIDEOINFOHEADER, bmiHeader);                 // 48

LONG ClampToLong(LONGLONG value) {
  if (value > 0x7FFFFFFFLL) return 0x7FFFFFFF;
  if (value < -0x7FFFFFFFLL - 1) return -0x7FFFFFFF - 1;
  return static_cast<LONG>(value);
}

LONGLONG Absolute(LONGLONG value) { return value < 0 ? -value : value; }

// The DWORD-aligned bytes of one line of `width` pixels of `bitCount` bits.
ULONGLONG AlignedStride(ULONG bitCount, LONG width) {
  const LONGLONG bits = static_cast<LONGLONG>(bitCount) * width;
  return bits > 0 ? static_cast<ULONGLONG>((bits + 31) / 32 * 4) : 0;
}

// A target rectangle that names a width must be the whole frame: the width the
// writers use then agrees with the stride the buffer has.
BOOLEAN TargetFits(const KS_VIDEOINFOHEADER& format) {
  const RECT& r = format.rcTarget;
  if (r.right <= r.left) return TRUE;
  return r.left == 0 && r.top == 0 && r.right == format.bmiHeader.biWidth &&
         static_cast<LONGLONG>(r.bottom) == Absolute(format.bmiHeader.biHeight);
}

// What the device records of a negotiated format.
void StoreFormat(CCaptureDevice* device, const KS_VIDEOINFOHEADER& format, BOOLEAN absolute) {
  if (!device) return;
  const KS_BITMAPINFOHEADER& bmi = format.bmiHeader;
  device->m_NegotiatedWidth = static_cast<ULONG>(absolute ? Absolute(bmi.biWidth) : bmi.biWidth);
  device->m_NegotiatedHeight = absolute ? ClampToLong(Absolute(bmi.biHeight)) : bmi.biHeight;
  device->m_NegotiatedCompression = bmi.biCompression;
  device->m_AvgTimePerFrame = format.AvgTimePerFrame;
  device->m_BytesPerPixel = FormatBytesPerPixel(bmi);
}

// Whether two formats give the device the same record: the absolute size, the
// compression, the frame interval and the bytes per pixel, which the stream receiver,
// the FPGA, the converter and the status pictures of a running stream follow.
BOOLEAN SameDeviceRecord(const KS_VIDEOINFOHEADER& a, const KS_VIDEOINFOHEADER& b) {
  const KS_BITMAPINFOHEADER& x = a.bmiHeader;
  const KS_BITMAPINFOHEADER& y = b.bmiHeader;
  return Absolute(x.biWidth) == Absolute(y.biWidth) && Absolute(x.biHeight) == Absolute(y.biHeight) &&
         x.biCompression == y.biCompression && a.AvgTimePerFrame == b.AvgTimePerFrame &&
         FormatBytesPerPixel(x) == FormatBytesPerPixel(y);
}

// With the pin-slot mutex held. The video pin of the device other than `pin` that holds
// the device's video slot (from its ACQUIRE to its STOP: it runs or is about to), or
// null. Its RUN records its own format in the device, and its frames follow that record.
CCapturePin* OtherVideoSlotHolder(CCaptureDevice* device, PKSPIN pin) {
  if (!device) return nullptr;
  CCapturePin* holder = device->m_PinSlots[kPinKindVideo];
  return holder && holder->m_pKsPin != pin ? holder : nullptr;
}

// A caller's video or VBI range agrees with ours in the four flag words and, byte for
// byte, in the stream-config caps.
template <class Range>
BOOLEAN SameFlagsAndCaps(const Range& caller, const Range& ours) {
  return caller.bFixedSizeSamples == ours.bFixedSizeSamples &&
         caller.bTemporalCompression == ours.bTemporalCompression &&
         caller.StreamDescriptionFlags == ours.StreamDescriptionFlags &&
         caller.MemoryAllocationFlags == ours.MemoryAllocationFlags &&
         memcmp(&caller.ConfigCaps, &ours.ConfigCaps, sizeof(KS_VIDEO_STREAM_CONFIG_CAPS)) == 0;
}

// The range of the pin the format is checked against: the one the class driver
// handed over when the format fits it, else the first other video range of the pin
// that it fits (the class driver picks the first range of the format's type, which
// for a pin of several sizes is rarely the one the format was made from).
const KS_DATARANGE_VIDEO* FittingVideoRange(PKSPIN pin, const KS_VIDEOINFOHEADER& format, const KSDATARANGE* given);

}  // namespace

// ---- geometry and format rules -----------------------------------------------------------

FrameGeometry GetFrameGeometry(const KS_VIDEOINFOHEADER& format) {
  const KS_BITMAPINFOHEADER& bmi = format.bmiHeader;
  FrameGeometry geometry{};
  geometry.Height = bmi.biHeight;
  geometry.Width = bmi.biWidth;
  geometry.BitCount = bmi.biBitCount;
  geometry.Compression = bmi.biCompression;
  // Signed and truncating, as the formats' strides are defined; 64 bits so no width
  // can wrap it.
  const LONGLONG stride = (static_cast<LONGLONG>(bmi.biBitCount) * bmi.biWidth / 8 + 3) & ~3LL;
  geometry.Stride = ClampToLong(stride);
  if (format.rcTarget.right > format.rcTarget.left)
    geometry.Width = ClampToLong(static_cast<LONGLONG>(format.rcTarget.right) - format.rcTarget.left);
  return geometry;
}

BOOLEAN FormatFitsCaps(const KS_VIDEOINFOHEADER& format, const KS_VIDEOINFOHEADER& range,
                       const KS_VIDEO_STREAM_CONFIG_CAPS& caps) {
  const FrameGeometry geometry = GetFrameGeometry(format);
  const LONGLONG width = geometry.Width;
  const LONGLONG height = Absolute(geometry.Height);
  auto fits = [](LONGLONG value, LONG minimum, LONG maximum, int granularity) {
    if (value < minimum || value > maximum) return false;
    // A range without a granularity offers its minimum only.
    return granularity > 0 ? (value - minimum) % granularity == 0 : value == minimum;
  };
  return fits(width, caps.MinOutputSize.cx, caps.MaxOutputSize.cx, caps.OutputGranularityX) &&
         fits(height, caps.MinOutputSize.cy, caps.MaxOutputSize.cy, caps.OutputGranularityY) &&
         format.bmiHeader.biCompression == range.bmiHeader.biCompression &&
         format.bmiHeader.biBitCount == range.bmiHeader.biBitCount;
}

ULONG FormatBytesPerPixel(const KS_BITMAPINFOHEADER& bmi) {
  return bmi.biCompression == 0 && bmi.biWidth != 0 && bmi.biHeight != 0 ? 3 : 2;
}

BOOLEAN IsSupportedFrameInterval(LONGLONG avgTimePerFrame, const KS_VIDEO_STREAM_CONFIG_CAPS& caps) {
  // What the range says it takes, it takes.
  if (avgTimePerFrame > 0 && avgTimePerFrame >= caps.MinFrameInterval && avgTimePerFrame <= caps.MaxFrameInterval)
    return TRUE;
  for (LONGLONG interval : kFrameIntervals)
    if (interval == avgTimePerFrame) return TRUE;
  // The analog digitizer's rows come at these rates too (800x600 at 56 Hz): 1e9 / rate
  // x100, rounded down or up.
  for (const Tvp7002Mode& row : Tvp7002ModeTable) {
    if (row.RateX100 == 0) continue;
    const LONGLONG down = 1000000000LL / row.RateX100;
    const LONGLONG up = down + (1000000000LL % row.RateX100 != 0 ? 1 : 0);
    if (avgTimePerFrame == down || avgTimePerFrame == up) return TRUE;
  }
  return FALSE;
}

namespace {

const KS_DATARANGE_VIDEO* FittingVideoRange(PKSPIN pin, const KS_VIDEOINFOHEADER& format, const KSDATARANGE* given) {
  auto fits = [&](const KSDATARANGE* range) {
    if (!range || range->FormatSize < sizeof(KS_DATARANGE_VIDEO) || !SameGuid(range->Specifier, FORMAT_VideoInfo))
      return false;
    const auto* video = reinterpret_cast<const KS_DATARANGE_VIDEO*>(range);
    return FormatFitsCaps(format, video->VideoInfoHeader, video->ConfigCaps) != FALSE;
  };
  if (fits(given)) return reinterpret_cast<const KS_DATARANGE_VIDEO*>(given);
  const KSPIN_DESCRIPTOR* descriptor = pin && pin->Descriptor ? &pin->Descriptor->PinDescriptor : nullptr;
  for (ULONG i = 0; descriptor && descriptor->DataRanges && i < descriptor->DataRangesCount; ++i) {
    if (fits(descriptor->DataRanges[i])) return reinterpret_cast<const KS_DATARANGE_VIDEO*>(descriptor->DataRanges[i]);
  }
  return nullptr;
}

}  // namespace

// ---- CVideoCapturePin -----------------------------------------------------------------------

CVideoCapturePin::CVideoCapturePin(PKSPIN ksPin)
    : CCapturePin(ksPin, FALSE, 0, 0, 0), m_VideoInfo{}, m_Geometry{}, m_LostBase(0) {}

ULONG CVideoCapturePin::LostPeriods() {
  CCaptureDevice* device = m_pDevice;
  CStreamReceiver* receiver = device ? device->m_pStreamReceiver : nullptr;
  return receiver ? receiver->GetLostBlockCount() - m_LostBase : 0;
}

void CVideoCapturePin::TakeFormat(const KS_VIDEOINFOHEADER& format) {
  m_VideoInfo = format;
  m_Geometry = GetFrameGeometry(format);
}

NTSTATUS CVideoCapturePin::Construct() {
  PKSDATAFORMAT format = m_pKsPin ? m_pKsPin->ConnectionFormat : nullptr;
  if (!format || format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return STATUS_INVALID_PARAMETER;
  TakeFormat(reinterpret_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(format)->VideoInfoHeader);
  CCaptureDevice* device = DeviceOfPin(m_pKsPin);
  const ULONG frames = device ? device->m_VIDEO_IN_QUEUE : kDefaultVideoFrames;
  const NTSTATUS status = InitFraming(frames, m_VideoInfo.bmiHeader.biSizeImage, m_VideoInfo.AvgTimePerFrame);
  if (NT_SUCCESS(status)) m_pKsPin->StreamHeaderSize = kVideoStreamHeaderSize;
  return status;
}

void CVideoCapturePin::PadFrame(PKSSTREAM_POINTER frame) {
  PKSSTREAM_HEADER header = frame ? frame->StreamHeader : nullptr;
  if (!header || !header->Data) return;
  const ULONG extent = header->FrameExtent;
  if (header->DataUsed >= extent) {
    header->DataUsed = extent;
    return;
  }
  ULONGLONG start = header->DataUsed & ~3u;
  // The last four YUY2 lines written are filled too.
  const ULONGLONG back = m_Geometry.Width > 0 ? 8ull * static_cast<ULONGLONG>(m_Geometry.Width) : 0;
  if (start > back) start -= back;
  auto* data = static_cast<PUCHAR>(header->Data);
  const ULONG pad = kVideoPadValue;
  UCHAR word[4];
  memcpy(word, &pad, sizeof(word));
  ULONGLONG at = start;
  for (; at + 4 <= extent; at += 4) memcpy(data + at, word, 4);
  // A frame whose extent is not whole words keeps the pattern up to its last byte.
  for (ULONG i = 0; at < extent; ++at, ++i) data[at] = word[i];
  header->DataUsed = extent;
}

NTSTATUS CVideoCapturePin::FillExtendedHeader(PKSSTREAM_HEADER header, ULONG fieldFlag) {
  // The writers' frame flags come with the field flag.
  const ULONG frameFlags = fieldFlag & kFrameInfoFlags;
  // The no-signal picture lasts until the next one, not a period of the source.
  if (header && (frameFlags & KX_FRAME_STATUS_MASK) == kNoSignalFrameStatus) header->Duration = kNoSignalFrameDuration;
  if (!header || header->Size < sizeof(KSSTREAM_HEADER) + kFrameInfoBytes) return STATUS_SUCCESS;
  auto* info = reinterpret_cast<PKS_FRAME_INFO>(header + 1);
  info->ExtendedHeaderSize = kFrameInfoBytes;
  // Woven fields, and the status picture in place of the source (this system's bits
  // 16-19), where the frame is one.
  info->dwFrameFlags = frameFlags;
  info->PictureNumber = NextPictureNumber();
  info->DropCount = DropCount();
  info->Reserved2 = LostPeriods();
  return STATUS_SUCCESS;
}

void CVideoCapturePin::OnStart() {
  if (m_pDevice && m_pDevice->m_pBridge) m_pDevice->m_pBridge->SelectAltSetting(m_pDevice->m_pBridge->StreamInterface, 1);
}

ULONG CVideoCapturePin::GetStride() { return m_Geometry.Stride > 0 ? static_cast<ULONG>(m_Geometry.Stride) : 0; }

ULONG CVideoCapturePin::GetBytesPerLine() {
  if (m_Geometry.Width <= 0) return 0;
  const ULONGLONG bytes = static_cast<ULONGLONG>(m_Geometry.Width) * (m_Geometry.Compression ? 2 : 3);
  return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(bytes);
}

ULONG CVideoCapturePin::GetLines() { return static_cast<ULONG>(Absolute(m_Geometry.Height)); }

BOOLEAN CVideoCapturePin::IsInputProgressive() {
  CCaptureDevice* device = m_pDevice;
  if (!device) return FALSE;
  // The first board's HDMI receiver tells the scan of its current timing.
  if (device->m_BoardIndex == 0) return device->m_pHdmiReceiver1 && device->m_pHdmiReceiver1->GetInfo(5) == 0;
  if (device->m_BoardIndex != 1 || !device->m_pHdmiReceiver2) return FALSE;
  UCHAR interlaced = 1;
  return NT_SUCCESS(device->m_pHdmiReceiver2->GetInterlaced(&interlaced)) && interlaced == 0;
}

// ---- CVbiPin -----------------------------------------------------------------------------------

CVbiPin::CVbiPin(PKSPIN ksPin)
    : CCapturePin(ksPin, FALSE, 0, 0, 0), m_VbiInfo{}, m_TunerChangeInfo{}, m_VbiInfoChanged(1), m_LinesPerFrame(0) {}

NTSTATUS CVbiPin::Construct() {
  PKSDATAFORMAT format = m_pKsPin ? m_pKsPin->ConnectionFormat : nullptr;
  if (!format || format->FormatSize < sizeof(KS_DATAFORMAT_VBIINFOHEADER)) return STATUS_INVALID_PARAMETER;
  m_VbiInfoChanged = 1;
  m_VbiInfo = reinterpret_cast<PKS_DATAFORMAT_VBIINFOHEADER>(format)->VBIInfoHeader;
  const BOOLEAN lines525 = (m_VbiInfo.VideoStandard & kVideoStandards525) != 0;
  const NTSTATUS status =
      InitFraming(kVbiFrames, m_VbiInfo.BufferSize, lines525 ? kVbiDuration525 : kVbiDuration625);
  if (!NT_SUCCESS(status)) return status;
  m_pKsPin->StreamHeaderSize = kVbiStreamHeaderSize;
  m_TunerChangeInfo = kInitialTunerChange;
  m_LinesPerFrame = lines525 ? kVbiLines525 : kVbiLines625;
  return STATUS_SUCCESS;
}

void CVbiPin::SetTunerChange(const KS_TVTUNER_CHANGE_INFO& info) {
  m_TunerChangeInfo = info;
  __atomic_store_n(&m_VbiInfoChanged, 1, __ATOMIC_SEQ_CST);
}

NTSTATUS CVbiPin::FillExtendedHeader(PKSSTREAM_HEADER header, ULONG fieldFlag) {
  if (!header || header->Size < sizeof(KSSTREAM_HEADER) + kVbiFrameInfoBytes) return STATUS_SUCCESS;
  auto* info = reinterpret_cast<PKS_VBI_FRAME_INFO>(header + 1);
  info->ExtendedHeaderSize = kVbiFrameInfoBytes;
  info->PictureNumber = NextPictureNumber();
  info->DropCount = DropCount();
  info->dwSamplingFrequency = m_VbiInfo.SamplingFrequency;
  ULONG flags = fieldFlag ? KS_VBI_FLAG_FIELD2 : KS_VBI_FLAG_FIELD1;
  if (__atomic_exchange_n(&m_VbiInfoChanged, 0, __ATOMIC_SEQ_CST)) {
    info->TvTunerChangeInfo = m_TunerChangeInfo;
    flags |= KS_VBI_FLAG_TVTUNER_CHANGE | KS_VBI_FLAG_VBIINFOHEADER_CHANGE;
    const BOOLEAN lines625 = m_pDevice && (m_pDevice->m_DecoderVideoStandard & kVideoStandards625) != 0;
    info->VBIInfoHeader = lines625 ? VbiRange625.VBIInfoHeader : VbiRange525.VBIInfoHeader;
  }
  info->dwFrameFlags = flags;
  return STATUS_SUCCESS;
}

ULONG CVbiPin::GetPinKind() { return kPinKindVbi; }
void CVbiPin::OnStart() { __atomic_store_n(&m_VbiInfoChanged, 1, __ATOMIC_SEQ_CST); }
ULONG CVbiPin::GetStride() { return kVbiBytesPerLine; }
ULONG CVbiPin::GetBytesPerLine() { return kVbiBytesPerLine; }
ULONG CVbiPin::GetLines() { return m_LinesPerFrame; }

// ---- creation -----------------------------------------------------------------------------------


NTSTATUS VideoPinCreate(PKSPIN pin, PIRP) { return CreateCapturePinObject<CVideoCapturePin>(pin); }
NTSTATUS VbiPinCreate(PKSPIN pin, PIRP) { return CreateCapturePinObject<CVbiPin>(pin); }

// ---- formats ---------------------------------------------------------------------------------------

NTSTATUS VideoPinSetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM, const KSDATARANGE* dataRange,
                               const KSATTRIBUTE_LIST*) {
  PKSDATAFORMAT format = pin ? pin->ConnectionFormat : nullptr;
  if (!format || !dataRange) return STATUS_INVALID_PARAMETER;
  if (!SameGuid(format->Specifier, FORMAT_VideoInfo)) return STATUS_NO_MATCH;
  if (format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return STATUS_INVALID_PARAMETER;
  const KS_VIDEOINFOHEADER& vih = reinterpret_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(format)->VideoInfoHeader;
  // Every range is size-checked before its caps and header are read.
  if (!FittingVideoRange(pin, vih, dataRange)) return STATUS_NO_MATCH;
  const KS_BITMAPINFOHEADER& bmi = vih.bmiHeader;
  const ULONGLONG image = static_cast<ULONGLONG>(Absolute(bmi.biHeight)) * AlignedStride(bmi.biBitCount, bmi.biWidth);
  if (image != bmi.biSizeImage) return STATUS_INVALID_PARAMETER;
  if (!TargetFits(vih)) return STATUS_INVALID_PARAMETER;

  auto* object = static_cast<CVideoCapturePin*>(CapturePinOf(pin));
  if (oldFormat && object) {
    if (KsPinGetFirstCloneStreamPointer(pin)) return STATUS_INVALID_DEVICE_STATE;
    const KS_VIDEOINFOHEADER& now = object->m_VideoInfo;
    if (vih.AvgTimePerFrame != now.AvgTimePerFrame || Absolute(bmi.biHeight) != Absolute(now.bmiHeader.biHeight) ||
        bmi.biWidth != now.bmiHeader.biWidth || bmi.biBitCount != now.bmiHeader.biBitCount ||
        bmi.biCompression != now.bmiHeader.biCompression) {
      return STATUS_NO_MATCH;
    }
  }

  // The device's record of the format is shared by every pin of the device: while
  // another video pin holds the device, a format that would change what that pin
  // receives is refused before anything is written, and one that would not leaves
  // the record as that pin's RUN wrote it. The check and the write are one step under
  // the pin-slot mutex, which the slot's claim at ACQUIRE also takes.
  CCaptureDevice* device = DeviceOfPin(pin);
  if (device) KeWaitForSingleObject(&device->m_PinSlotMutex, Executive, KernelMode, FALSE, nullptr);
  CCapturePin* holder = OtherVideoSlotHolder(device, pin);
  if (holder) {
    // Only a video capture pin records its format; any other holder of the slot is
    // taken as one whose record cannot be compared.
    const BOOLEAN video = holder->m_pKsPin && holder->m_pKsPin->Descriptor &&
                          holder->m_pKsPin->Descriptor->Dispatch == &VideoPinDispatch;
    if (!video || !SameDeviceRecord(static_cast<CVideoCapturePin*>(holder)->m_VideoInfo, vih)) {
      KeReleaseMutex(&device->m_PinSlotMutex, FALSE);
      return STATUS_DEVICE_BUSY;
    }
  }
  if (oldFormat && object) {
    object->TakeFormat(vih);
    object->m_FrameSize = bmi.biSizeImage;
    auto* framing = pin->Descriptor ? const_cast<PKSALLOCATOR_FRAMING_EX>(pin->Descriptor->AllocatorFraming) : nullptr;
    if (framing && framing->CountItems) {
      framing->FramingItem[0].PhysicalRange.MinFrameSize = bmi.biSizeImage;
      framing->FramingItem[0].PhysicalRange.MaxFrameSize = bmi.biSizeImage;
      framing->FramingItem[0].FramingRange.Range.MinFrameSize = bmi.biSizeImage;
      framing->FramingItem[0].FramingRange.Range.MaxFrameSize = bmi.biSizeImage;
    }
    if (device && device->m_pStreamReceiver) device->m_pStreamReceiver->MarkGeometryChanged(object);
  }
  if (!holder) StoreFormat(device, vih, FALSE);
  if (device) KeReleaseMutex(&device->m_PinSlotMutex, FALSE);
  return STATUS_SUCCESS;
}

NTSTATUS VbiPinSetDataFormat(PKSPIN pin, PKSDATAFORMAT, PKSMULTIPLE_ITEM, const KSDATARANGE* dataRange,
                             const KSATTRIBUTE_LIST*) {
  PKSDATAFORMAT format = pin ? pin->ConnectionFormat : nullptr;
  if (!format || !dataRange) return STATUS_INVALID_PARAMETER;
  if (!SameGuid(format->Specifier, KSDATAFORMAT_SPECIFIER_VBI)) return STATUS_NO_MATCH;
  if (format->FormatSize < sizeof(KS_DATAFORMAT_VBIINFOHEADER)) return STATUS_INVALID_PARAMETER;
  const KS_VBIINFOHEADER& vbi = reinterpret_cast<PKS_DATAFORMAT_VBIINFOHEADER>(format)->VBIInfoHeader;
  auto matches = [&](const KSDATARANGE* candidate) {
    if (!candidate || candidate->FormatSize < sizeof(KS_DATARANGE_VIDEO_VBI) ||
        !SameGuid(candidate->Specifier, KSDATAFORMAT_SPECIFIER_VBI))
      return false;
    const KS_VBIINFOHEADER& range = reinterpret_cast<const KS_DATARANGE_VIDEO_VBI*>(candidate)->VBIInfoHeader;
    return vbi.StartLine == range.StartLine && vbi.EndLine == range.EndLine &&
           vbi.SamplesPerLine == range.SamplesPerLine && vbi.BufferSize == range.BufferSize &&
           vbi.BufferSize == format->SampleSize;
  };
  if (matches(dataRange)) return STATUS_SUCCESS;
  // As for video: the range handed over is the first of the format's type.
  const KSPIN_DESCRIPTOR* descriptor = pin->Descriptor ? &pin->Descriptor->PinDescriptor : nullptr;
  for (ULONG i = 0; descriptor && descriptor->DataRanges && i < descriptor->DataRangesCount; ++i)
    if (matches(descriptor->DataRanges[i])) return STATUS_SUCCESS;
  return STATUS_NO_MATCH;
}

NTSTATUS VideoPinSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  auto* object = static_cast<CVideoCapturePin*>(CapturePinOf(pin));
  if (!object) return STATUS_UNSUCCESSFUL;
  if (to == KSSTATE_RUN) {
    StoreFormat(DeviceOfPin(pin), object->m_VideoInfo, TRUE);
    CCaptureDevice* device = DeviceOfPin(pin);
    CStreamReceiver* receiver = device ? device->m_pStreamReceiver : nullptr;
    object->m_LostBase = receiver ? receiver->GetLostBlockCount() : 0;
  }
  return object->SetDeviceState(to, from);
}

// ---- intersection --------------------------------------------------------------------------------

NTSTATUS VideoPinIntersect(PVOID, PIRP, PKSP_PIN, PKSDATARANGE callerRange, PKSDATARANGE descriptorRange,
                           ULONG bufferSize, PVOID data, PULONG dataSize) {
  if (!callerRange || !descriptorRange || !dataSize) return STATUS_INVALID_PARAMETER;
  if (!SameGuid(callerRange->Specifier, FORMAT_VideoInfo)) return STATUS_NO_MATCH;
  if (callerRange->FormatSize < sizeof(KS_DATARANGE_VIDEO)) return STATUS_INVALID_PARAMETER;
  if (descriptorRange->FormatSize < sizeof(KS_DATARANGE_VIDEO)) return STATUS_NO_MATCH;
  const auto* caller = reinterpret_cast<const KS_DATARANGE_VIDEO*>(callerRange);
  const auto* ours = reinterpret_cast<const KS_DATARANGE_VIDEO*>(descriptorRange);
  if (!SameFlagsAndCaps(*caller, *ours) ||
      !FormatFitsCaps(caller->VideoInfoHeader, ours->VideoInfoHeader, ours->ConfigCaps)) {
    return STATUS_NO_MATCH;
  }
  const KS_BITMAPINFOHEADER& bmi = caller->VideoInfoHeader.bmiHeader;
  // The caller's header is biSize bytes long and ends its range; in 64 bits so no
  // biSize can wrap the sums.
  const ULONGLONG bitmapBytes = bmi.biSize;
  if (callerRange->FormatSize != kVideoRangeHead + kVideoInfoFixed + bitmapBytes) return STATUS_INVALID_PARAMETER;
  const ULONG size = static_cast<ULONG>(kVideoFormatHead + kVideoInfoFixed + bitmapBytes);
  const NTSTATUS sized = SizeIntersection(size, bufferSize, data, dataSize);
  if (sized != STATUS_SUCCESS) return sized;
  const LONGLONG interval = caller->VideoInfoHeader.AvgTimePerFrame;
  const KS_VIDEO_STREAM_CONFIG_CAPS& caps = ours->ConfigCaps;
  if (!IsSupportedFrameInterval(interval, caps) || bmi.biHeight < caps.MinOutputSize.cy ||
      bmi.biHeight > caps.MaxOutputSize.cy || bmi.biWidth < caps.MinOutputSize.cx || bmi.biWidth > caps.MaxOutputSize.cx) {
    return STATUS_NO_MATCH;
  }
  auto* out = static_cast<PUCHAR>(data);
  KSDATAFORMAT head = ours->DataRange;
  head.FormatSize = size;
  const ULONGLONG image = static_cast<ULONGLONG>(Absolute(bmi.biHeight)) * AlignedStride(bmi.biBitCount, bmi.biWidth);
  head.SampleSize = image > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(image);
  memcpy(out, &head, sizeof(head));
  memcpy(out + kVideoFormatHead, &caller->VideoInfoHeader, kVideoInfoFixed + bitmapBytes);
  memcpy(out + offsetof(KS_DATAFORMAT_VIDEOINFOHEADER, VideoInfoHeader.bmiHeader.biSizeImage), &head.SampleSize,
         sizeof(head.SampleSize));
  return STATUS_SUCCESS;
}

NTSTATUS VbiPinIntersect(PVOID, PIRP, PKSP_PIN, PKSDATARANGE callerRange, PKSDATARANGE descriptorRange,
                         ULONG bufferSize, PVOID data, PULONG dataSize) {
  if (!callerRange || !descriptorRange || !dataSize) return STATUS_INVALID_PARAMETER;
  if (!SameGuid(callerRange->Specifier, KSDATAFORMAT_SPECIFIER_VBI)) return STATUS_NO_MATCH;
  if (callerRange->FormatSize < sizeof(KS_DATARANGE_VIDEO_VBI) ||
      descriptorRange->FormatSize < sizeof(KS_DATARANGE_VIDEO_VBI)) {
    return STATUS_NO_MATCH;
  }
  const auto* caller = reinterpret_cast<const KS_DATARANGE_VIDEO_VBI*>(callerRange);
  const auto* ours = reinterpret_cast<const KS_DATARANGE_VIDEO_VBI*>(descriptorRange);
  if (!SameFlagsAndCaps(*caller, *ours) ||
      memcmp(&caller->VBIInfoHeader, &ours->VBIInfoHeader, sizeof(KS_VBIINFOHEADER)) != 0) {
    return STATUS_NO_MATCH;
  }
  constexpr ULONG size = sizeof(KS_DATAFORMAT_VBIINFOHEADER);
  const NTSTATUS sized = SizeIntersection(size, bufferSize, data, dataSize);
  if (sized != STATUS_SUCCESS) return sized;
  KS_DATAFORMAT_VBIINFOHEADER result;
  result.DataFormat = ours->DataRange;
  result.DataFormat.FormatSize = size;
  result.VBIInfoHeader = ours->VBIInfoHeader;
  memcpy(data, &result, size);
  return STATUS_SUCCESS;
}

// ---- dispatch tables ------------------------------------------------------------------------------

const KSPIN_DISPATCH VideoPinDispatch = {
    VideoPinCreate,          // Create
    PinClose,                // Close
    PinProcess,              // Process
    nullptr,                 // Reset
    VideoPinSetDataFormat,   // SetDataFormat
    VideoPinSetDeviceState,  // SetDeviceState
    nullptr,                 // Connect
    nullptr,                 // Disconnect
    nullptr,                 // Clock
    nullptr,                 // Allocator
};

const KSPIN_DISPATCH VbiPinDispatch = {
    VbiPinCreate,         // Create
    PinClose,             // Close
    PinProcess,           // Process
    nullptr,              // Reset
    VbiPinSetDataFormat,  // SetDataFormat
    PinSetDeviceState,    // SetDeviceState
    nullptr,              // Connect
    nullptr,              // Disconnect
    nullptr,              // Clock
    nullptr,              // Allocator
};
