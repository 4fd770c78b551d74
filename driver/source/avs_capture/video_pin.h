// The capture filter's video capture pin (YUY2, or uncompressed RGB where a format
// asks for it) and its VBI pin (raw 8-bit samples at 27 MHz with a KS_VBI_FRAME_INFO
// per frame): creation, format checks, data intersection, extended headers, the blank
// fill of unfinished video frames and their KS dispatch tables.
#pragma once

#include "driver/source/avs_capture/capture_pin.h"

// The geometry of a connection format.
struct FrameGeometry {
  LONG Height;  // signed: negative for a top-down format
  LONG Width;
  LONG Stride;  // bytes of one line in the buffer
  ULONG BitCount;
  ULONG Compression;  // 0 RGB, else the FourCC
};

// Header bytes of the video and VBI pins' frames: the stream header and its extension.
constexpr ULONG kVideoStreamHeaderSize = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);      // 128
constexpr ULONG kVbiStreamHeaderSize = sizeof(KSSTREAM_HEADER) + sizeof(KS_VBI_FRAME_INFO);    // 144
// The blank fill of unfinished video frames: luma 21, neutral chroma.
constexpr ULONG kVideoPadValue = 0x80158015;

// Height, width, bit count and compression as the header gives them; the stride from
// biBitCount x biWidth, DWORD-aligned; a non-empty rcTarget gives the width.
FrameGeometry GetFrameGeometry(const KS_VIDEOINFOHEADER& format);
// The format's size lies in the range's output sizes on their granularity, and its
// compression and bit count are the range's.
BOOLEAN FormatFitsCaps(const KS_VIDEOINFOHEADER& format, const KS_VIDEOINFOHEADER& range,
                       const KS_VIDEO_STREAM_CONFIG_CAPS& caps);
// The frame intervals a video format may ask of a range: every one its caps advertise
// (MinFrameInterval to MaxFrameInterval), the listed rates (85 Hz to 24 Hz with their
// rounding variants) and the rates of the analog timing table (56 Hz among them) at
// any size, each as the interval rounded down or up.
BOOLEAN IsSupportedFrameInterval(LONGLONG avgTimePerFrame, const KS_VIDEO_STREAM_CONFIG_CAPS& caps);
// The bytes of one pixel the device records for a format: 3 for RGB (compression 0)
// with a nonzero width and height, else 2.
ULONG FormatBytesPerPixel(const KS_BITMAPINFOHEADER& bmi);

class CVideoCapturePin : public CCapturePin {
 public:
  explicit CVideoCapturePin(PKSPIN ksPin);

  void PadFrame(PKSSTREAM_POINTER frame) override;
  NTSTATUS FillExtendedHeader(PKSSTREAM_HEADER header, ULONG fieldFlag) override;
  void OnStart() override;
  ULONG GetStride() override;
  ULONG GetBytesPerLine() override;
  ULONG GetLines() override;
  BOOLEAN IsInputProgressive() override;

  // PASSIVE_LEVEL. Copies the connection format's VIDEOINFOHEADER, computes the
  // geometry and sizes the framing.
  NTSTATUS Construct();
  // Takes a new format's header and geometry.
  void TakeFormat(const KS_VIDEOINFOHEADER& format);

  // The stream's periods lost before the driver, as its frames report them: the
  // receiver's count less its count when the pin began to run.
  ULONG LostPeriods();

  KS_VIDEOINFOHEADER m_VideoInfo;
  FrameGeometry m_Geometry;
  ULONG m_LostBase;
};

class CVbiPin : public CCapturePin {
 public:
  explicit CVbiPin(PKSPIN ksPin);

  NTSTATUS FillExtendedHeader(PKSSTREAM_HEADER header, ULONG fieldFlag) override;
  ULONG GetPinKind() override;
  void OnStart() override;
  ULONG GetStride() override;
  ULONG GetBytesPerLine() override;
  ULONG GetLines() override;

  NTSTATUS Construct();
  // The capture filter's analog-video-in pin: a tuner change the next frame reports.
  void SetTunerChange(const KS_TVTUNER_CHANGE_INFO& info);

  KS_VBIINFOHEADER m_VbiInfo;
  KS_TVTUNER_CHANGE_INFO m_TunerChangeInfo;
  volatile UCHAR m_VbiInfoChanged;
  ULONG m_LinesPerFrame;
};

// ---- KS dispatch of the two pins ----
NTSTATUS VideoPinCreate(PKSPIN pin, PIRP irp);
NTSTATUS VbiPinCreate(PKSPIN pin, PIRP irp);
// Checks the connection format and records it in the device. While another video pin
// holds the device's video slot, a format that would change the device's record (size,
// compression, frame interval) is refused with STATUS_DEVICE_BUSY, and an equal one
// leaves the record alone.
NTSTATUS VideoPinSetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributeList,
                               const KSDATARANGE* dataRange, const KSATTRIBUTE_LIST* attributeRange);
NTSTATUS VbiPinSetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributeList,
                             const KSDATARANGE* dataRange, const KSATTRIBUTE_LIST* attributeRange);
// Stores the pin's negotiated format in the device before RUN, then the pin's walk.
NTSTATUS VideoPinSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from);
NTSTATUS VideoPinIntersect(PVOID context, PIRP irp, PKSP_PIN pinInstance, PKSDATARANGE callerRange,
                           PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize);
NTSTATUS VbiPinIntersect(PVOID context, PIRP irp, PKSP_PIN pinInstance, PKSDATARANGE callerRange,
                         PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize);

extern const KSPIN_DISPATCH VideoPinDispatch;
extern const KSPIN_DISPATCH VbiPinDispatch;
