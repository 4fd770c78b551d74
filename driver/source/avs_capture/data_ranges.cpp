// The stored data ranges. Each range is built at compile time from one table row, so
// a row reads as the figures that differ between ranges; every other field is the
// same for all ranges of a kind and is set once in the builder.

#include "driver/source/avs_capture/data_ranges.h"

namespace {

// Builds the KSDATARANGE header that every range starts with. FormatSize is the size of the whole
// structure the header begins, so each builder passes sizeof its own type, e.g.
// sizeof(KS_DATARANGE_VIDEO) for the video rows.
constexpr KSDATARANGE Header(ULONG formatSize, ULONG sampleSize, const GUID& major, const GUID& sub,
                             const GUID& specifier) {
  // Value-initialised, so Reserved and any field not set below are zero.
  KSDATARANGE r{};
  r.FormatSize = formatSize;
  r.Flags = 0;
  r.SampleSize = sampleSize;
  r.MajorFormat = major;
  r.SubFormat = sub;
  r.Specifier = specifier;
  return r;
}

// The stream-config caps of the video and VBI ranges.
struct CapsFigures {
  const GUID* Guid;
  ULONG VideoStandard;
  SIZE Size;     // input size, maximum cropping and output size
  SIZE Minimum;  // minimum cropping and output size
  int CropGranularityX, CropGranularityY, CropAlignX, CropAlignY;
  int OutputGranularityX, OutputGranularityY, ShrinkTapsX, ShrinkTapsY;
  LONGLONG MinFrameInterval, MaxFrameInterval;
  LONG MinBitsPerSecond, MaxBitsPerSecond;
};

// Spreads two sizes over the caps: Size becomes the input size and both maxima, and Minimum
// becomes both minima, so cropping and output always share their bounds.
constexpr KS_VIDEO_STREAM_CONFIG_CAPS Caps(const CapsFigures& f) {
  KS_VIDEO_STREAM_CONFIG_CAPS caps{};
  caps.guid = *f.Guid;
  caps.VideoStandard = f.VideoStandard;
  caps.InputSize = f.Size;
  caps.MinCroppingSize = f.Minimum;
  caps.MaxCroppingSize = f.Size;
  caps.CropGranularityX = f.CropGranularityX;
  caps.CropGranularityY = f.CropGranularityY;
  caps.CropAlignX = f.CropAlignX;
  caps.CropAlignY = f.CropAlignY;
  caps.MinOutputSize = f.Minimum;
  caps.MaxOutputSize = f.Size;
  caps.OutputGranularityX = f.OutputGranularityX;
  caps.OutputGranularityY = f.OutputGranularityY;
  caps.ShrinkTapsX = f.ShrinkTapsX;
  caps.ShrinkTapsY = f.ShrinkTapsY;
  caps.MinFrameInterval = f.MinFrameInterval;
  caps.MaxFrameInterval = f.MaxFrameInterval;
  caps.MinBitsPerSecond = f.MinBitsPerSecond;
  caps.MaxBitsPerSecond = f.MaxBitsPerSecond;
  return caps;
}

// What differs between the video ranges. Crop and output sizes default to the row's
// size; the crop range alone gives a smaller minimum and empty rectangles.
struct VideoRow {
  LONG Width;
  LONG Height;
  LONGLONG MinFrameInterval;
  LONGLONG MaxFrameInterval;
  DWORD BitRate;  // the VIDEOINFOHEADER's dwBitRate
  LONG MinBitsPerSecond;
  LONG MaxBitsPerSecond;
  int CropGranularityX, CropGranularityY;
  int CropAlignX, CropAlignY;
  int OutputGranularityX, OutputGranularityY;
  int ShrinkTapsX, ShrinkTapsY;
  ULONG SampleSize;
  // Every video row except the 625-line crop range keeps this all-standards mask.
  ULONG VideoStandard = kVideoStandardsAll;
  LONG MinWidth = 0;  // 0: the row's size
  LONG MinHeight = 0;
  bool EmptyRectangles = false;
};

// Builds a 16-bit YUY2 VIDEOINFO range from one row. Fields the row does not carry get the same
// value in every video range.
constexpr KS_DATARANGE_VIDEO VideoRange(const VideoRow& row) {
  KS_DATARANGE_VIDEO r{};
  r.DataRange = Header(sizeof(KS_DATARANGE_VIDEO), row.SampleSize, MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo);
  r.bFixedSizeSamples = 1;
  r.bTemporalCompression = 1;
  r.StreamDescriptionFlags = 0;
  r.MemoryAllocationFlags = 0;
  const SIZE size = {row.Width, row.Height};
  // A zero minimum means the row's own size, so minimum equals maximum and the range offers one
  // size. The crop range passes 88 and 72, so its bounds run from 88x72 to 720x576.
  const SIZE minimum = {row.MinWidth ? row.MinWidth : row.Width, row.MinHeight ? row.MinHeight : row.Height};
  r.ConfigCaps = Caps({&FORMAT_VideoInfo, row.VideoStandard, size, minimum, row.CropGranularityX,
                       row.CropGranularityY, row.CropAlignX, row.CropAlignY, row.OutputGranularityX,
                       row.OutputGranularityY, row.ShrinkTapsX, row.ShrinkTapsY, row.MinFrameInterval,
                       row.MaxFrameInterval, row.MinBitsPerSecond, row.MaxBitsPerSecond});

  KS_VIDEOINFOHEADER& vih = r.VideoInfoHeader;
  // With EmptyRectangles set, the source and target rectangles keep the zeros from
  // value-initialisation.
  if (!row.EmptyRectangles) {
    vih.rcSource = {0, 0, row.Width, row.Height};
    vih.rcTarget = {0, 0, row.Width, row.Height};
  }
  vih.dwBitRate = row.BitRate;
  vih.dwBitErrorRate = 0;
  // The default frame time is the shortest interval, in 100 ns units: 166666 is about 16.7 ms per
  // frame.
  vih.AvgTimePerFrame = row.MinFrameInterval;
  KS_BITMAPINFOHEADER& bmi = vih.bmiHeader;
  bmi.biSize = sizeof(KS_BITMAPINFOHEADER);
  bmi.biWidth = row.Width;
  bmi.biHeight = row.Height;
  bmi.biPlanes = 1;
  bmi.biBitCount = 16;
  bmi.biCompression = FOURCC_YUY2;
  // Two bytes per pixel, computed in DWORD: 640x480 gives 614400 and 1920x1080 gives 4147200. The
  // rows with a nonzero SampleSize carry this same figure, e.g. 800x600 gives 960000 and 720x576
  // gives 829440.
  bmi.biSizeImage = static_cast<DWORD>(row.Width) * static_cast<DWORD>(row.Height) * 2;
  return r;
}

// CapsVideoStandard goes into the config caps and VbiVideoStandard into the VBI info header; the
// row keeps them as separate values.
struct VbiRow {
  ULONG CapsVideoStandard;
  LONG Lines;
  ULONG StartLine, EndLine;
  ULONG VbiVideoStandard;
  LONGLONG FrameInterval;
  LONG BitsPerSecond;
  ULONG BufferSize;
};

// Builds a raw 8-bit VBI range; the sampling and line-timing figures below are the same for both
// standards.
constexpr KS_DATARANGE_VIDEO_VBI VbiRange(const VbiRow& row) {
  KS_DATARANGE_VIDEO_VBI r{};
  r.DataRange = Header(sizeof(KS_DATARANGE_VIDEO_VBI), row.BufferSize, KSDATAFORMAT_TYPE_VBI, KSDATAFORMAT_SUBTYPE_RAW8,
                       KSDATAFORMAT_SPECIFIER_VBI);
  r.bFixedSizeSamples = 1;
  r.bTemporalCompression = 1;
  // 1440 samples on each line; lines in steps of two (both fields).
  const SIZE size = {1440, row.Lines};
  // Minimum and maximum size are the same, so crop and output are fixed at 1440 wide by the row's
  // line count. The frame interval and bit rate likewise have one value each.
  r.ConfigCaps = Caps({&KSDATAFORMAT_SPECIFIER_VBI, row.CapsVideoStandard, size, size, 1, 1, 1, 1, 1, 2, 0, 0,
                       row.FrameInterval, row.FrameInterval, row.BitsPerSecond, row.BitsPerSecond});

  KS_VBIINFOHEADER& vbi = r.VBIInfoHeader;
  vbi.StartLine = row.StartLine;
  vbi.EndLine = row.EndLine;
  vbi.SamplingFrequency = 27000000;
  vbi.MinLineStartTime = 255;
  vbi.MaxLineStartTime = 900;
  vbi.ActualLineStartTime = 820;
  vbi.ActualLineEndTime = 5942;
  vbi.VideoStandard = row.VbiVideoStandard;
  vbi.SamplesPerLine = 1440;
  vbi.StrideInBytes = 1440;
  // BufferSize is stride times lines: 1440 x 12 = 17280 for the 525-line range and 1440 x 17 =
  // 24480 for the 625-line range. The same value is the header's SampleSize.
  vbi.BufferSize = row.BufferSize;
  return r;
}

// One PCM range per rate, with the minimum and maximum frequency both set to it. A sample of two
// 16-bit channels is 4 bytes, which is the header's SampleSize.
constexpr KSDATARANGE_AUDIO AudioRange(ULONG rate) {
  KSDATARANGE_AUDIO r{};
  r.DataRange = Header(sizeof(KSDATARANGE_AUDIO), 4, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                       KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
  r.MaximumChannels = 2;
  r.MinimumBitsPerSample = 16;
  r.MaximumBitsPerSample = 16;
  r.MinimumSampleFrequency = rate;
  r.MaximumSampleFrequency = rate;
  return r;
}

// The analog input range is a bare header with sample size 0 and no format-specific fields.
constexpr KS_DATARANGE_ANALOGVIDEO MakeAnalogVideoRange() {
  KS_DATARANGE_ANALOGVIDEO r{};
  r.DataRange = Header(sizeof(KS_DATARANGE_ANALOGVIDEO), 0, KSDATAFORMAT_TYPE_ANALOGVIDEO, KSDATAFORMAT_SUBTYPE_NONE,
                       KSDATAFORMAT_SPECIFIER_ANALOGVIDEO);
  return r;
}

}  // namespace

// clang-format off
constinit const KS_DATARANGE_VIDEO VideoRangeRows[kVideoRowCount] = {
    //          W     H   interval min - max   dwBitRate   bits per second min - max  crop gran  align  output  shrink  SampleSize
    VideoRange({ 640,  480, 117647, 666666,  417792000,  73728000,  417792000,    1, 1,    1, 1,   1, 1,    0, 0,       0}),
    VideoRange({ 720,  480, 166666, 333333,  331776000, 165888000,  331776000,    4, 4,    1, 1,   4, 4,    0, 0,       0}),
    VideoRange({ 720,  576, 200000, 400000,  165888000, 165888000,  331776000,    4, 4,    1, 1,   4, 4,    0, 0,       0}),
    VideoRange({ 800,  600, 117647, 666666,   81600000,  14400000,   81600000,    2, 2,    2, 2,   4, 2,    2, 2,  960000}),
    VideoRange({1024,  768, 117647, 666666, 1069547520, 188743680, 1069547520,    1, 1,    1, 1,   1, 1,    0, 0,       0}),
    VideoRange({1280,  720, 166666, 666666,  884736000,  27648000,  110592000,    1, 1,    1, 1,   1, 1,    0, 0,       0}),
    VideoRange({1280,  768, 166666, 666666,  943718400, 235929600,  943718400,    1, 1,    1, 1,   1, 1,    0, 0,       0}),
    VideoRange({1280,  800, 166666, 666666,  983040000, 245760000,  983040000,    1, 1,    1, 1,   1, 1,    0, 0,       0}),
    VideoRange({1360,  768, 166666, 666666, 1002700800, 250675200, 1002700800,    1, 1,    1, 1,   1, 1,    0, 0,       0}),
    VideoRange({1440,  900, 166666, 666666, 1244160000, 233280000,  933120000,    1, 1,    1, 1,   1, 1,    0, 0,       0}),
    VideoRange({1280, 1024, 117647, 666666, 1782579200,  39321600,  222822400,    1, 1,    1, 1,   1, 1,    0, 0,       0}),
    VideoRange({1680, 1050, 166666, 666666,  211680000,  52920000,  105840000,    1, 1,    1, 1,   1, 1,    0, 0,       0}),
    VideoRange({1920, 1080, 166666, 666666, 1990656000, 497664000, 1990656000,    1, 1,    1, 1,   1, 1,    0, 0,       0}),
};

// Fixed-rate SD range: its minimum and maximum interval are both 333333. constinit makes every
// table here a compile-time constant, so a builder that stops being constexpr fails the build.
constinit const KS_DATARANGE_VIDEO VideoRangeSd480 =
    VideoRange({ 720,  480, 333333, 333333,  165888000, 165888000,  165888000,    4, 4,    1, 1,   4, 4,    0, 0,       0});
// Same as the 480-line range, but 576 lines and a fixed interval of 400000.
constinit const KS_DATARANGE_VIDEO VideoRangeSd576 =
    VideoRange({ 720,  576, 400000, 400000,  165888000, 165888000,  165888000,    4, 4,    1, 1,   4, 4,    0, 0,       0});
// 720x576 input; output from 88x72 up; the 625-line standards; no rectangles.
constinit const KS_DATARANGE_VIDEO VideoRangeCrop625 =
    VideoRange({ 720,  576, 400000, 400000,   20736000,    316800,   20736000,    2, 2,    2, 2,   4, 2,    2, 2,  829440,
                kVideoStandards625, 88, 72, true});

constinit const KS_DATARANGE_VIDEO_VBI VbiRange525 =
    //       caps standard  lines  start end  VBI standard  interval  bits/s  BufferSize
    VbiRange({kVideoStandards525, 12,  10, 21,  0x01,      333667,  8294400, 17280});
constinit const KS_DATARANGE_VIDEO_VBI VbiRange625 =
    VbiRange({kVideoStandards625, 17,   7, 23,  0x10,      400000,  9792000, 24480});

// The ranges appear in this order, 48000, 44100 then 32000, and AudioDataRanges lists them in the
// same order.
constinit const KSDATARANGE_AUDIO AudioRanges[kAudioRangeCount] = {AudioRange(48000), AudioRange(44100),
                                                                   AudioRange(32000)};
// clang-format on

constinit const KS_DATARANGE_ANALOGVIDEO AnalogVideoRange = MakeAnalogVideoRange();
// The analog audio range is a plain KSDATARANGE, so AsDataRange takes it directly rather than
// through a DataRange member.
constinit const KSDATARANGE AnalogAudioRange = Header(sizeof(KSDATARANGE), 0, KSDATAFORMAT_TYPE_ANALOGAUDIO,
                                                       KSDATAFORMAT_SUBTYPE_NONE, KSDATAFORMAT_SPECIFIER_NONE);

// Entry i points at row i's header, in table order. The array has kVideoRowCount slots, so a row
// added to VideoRangeRows needs an entry here, or aggregate initialisation leaves that slot a null
// pointer.
constinit const PKSDATARANGE VideoDataRanges[kVideoRowCount] = {
    AsDataRange(VideoRangeRows[0].DataRange),  AsDataRange(VideoRangeRows[1].DataRange),
    AsDataRange(VideoRangeRows[2].DataRange),  AsDataRange(VideoRangeRows[3].DataRange),
    AsDataRange(VideoRangeRows[4].DataRange),  AsDataRange(VideoRangeRows[5].DataRange),
    AsDataRange(VideoRangeRows[6].DataRange),  AsDataRange(VideoRangeRows[7].DataRange),
    AsDataRange(VideoRangeRows[8].DataRange),  AsDataRange(VideoRangeRows[9].DataRange),
    AsDataRange(VideoRangeRows[10].DataRange), AsDataRange(VideoRangeRows[11].DataRange),
    AsDataRange(VideoRangeRows[12].DataRange),
};
// Index kVideoRow1080 (12) picks the 1920x1080 row and nothing else.
constinit const PKSDATARANGE VideoDataRangesSmart[1] = {AsDataRange(VideoRangeRows[kVideoRow1080].DataRange)};
constinit const PKSDATARANGE VideoDataRangesU2[2] = {AsDataRange(VideoRangeSd480.DataRange),
                                                     AsDataRange(VideoRangeSd576.DataRange)};
constinit const PKSDATARANGE VbiDataRanges[1] = {AsDataRange(VbiRange525.DataRange)};
constinit const PKSDATARANGE AudioDataRanges[kAudioRangeCount] = {
    AsDataRange(AudioRanges[0].DataRange), AsDataRange(AudioRanges[1].DataRange),
    AsDataRange(AudioRanges[2].DataRange)};
constinit const PKSDATARANGE AnalogVideoDataRanges[1] = {AsDataRange(AnalogVideoRange.DataRange)};
constinit const PKSDATARANGE AnalogAudioDataRanges[1] = {AsDataRange(AnalogAudioRange)};

// Scans the 13 rows in table order, comparing the bitmap header's width and height; the first
// exact match wins. The signed LONG fields are cast to ULONG before the comparison.
const KS_DATARANGE_VIDEO* VideoRangeForSize(ULONG width, ULONG height) {
  for (const KS_DATARANGE_VIDEO& row : VideoRangeRows) {
    if (static_cast<ULONG>(row.VideoInfoHeader.bmiHeader.biWidth) == width &&
        static_cast<ULONG>(row.VideoInfoHeader.bmiHeader.biHeight) == height) {
      return &row;
    }
  }
  // Any size the table lacks falls back to row 12. A 1366x768 request, for example, matches no row
  // (the table has 1360x768) and returns the 1920x1080 row, so the result is never null.
  return &VideoRangeRows[kVideoRow1080];
}
