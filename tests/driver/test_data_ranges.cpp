// The stored data ranges, checked against the figures of the range tables and against
// what every range of a kind must carry.

#include <gtest/gtest.h>

#include <cstring>

#include "driver/source/avs_capture/data_ranges.h"

namespace {

// Compares every field of a KSDATARANGE header against the given figures. Flags is not a
// parameter, so each range checked through here must carry Flags of zero.
void ExpectHeader(const KSDATARANGE& r, ULONG formatSize, ULONG sampleSize, const GUID& major, const GUID& sub,
                  const GUID& specifier) {
  EXPECT_EQ(r.FormatSize, formatSize);
  EXPECT_EQ(r.Flags, 0u);
  EXPECT_EQ(r.SampleSize, sampleSize);
  EXPECT_TRUE(IsEqualGUID(r.MajorFormat, major));
  EXPECT_TRUE(IsEqualGUID(r.SubFormat, sub));
  EXPECT_TRUE(IsEqualGUID(r.Specifier, specifier));
}

// One row per stored video range, holding the figures its ConfigCaps and VideoInfoHeader must
// carry. `range` points at the driver's stored object, so the test reads the driver's own data.
struct VideoFigures {
  const char* name;
  const KS_DATARANGE_VIDEO* range;
  LONG width, height;
  LONGLONG minInterval, maxInterval;
  DWORD bitRate;
  LONG minBps, maxBps;
  int outputGranularityX, outputGranularityY;
  ULONG sampleSize;
  ULONG standard;
  LONG minWidth, minHeight;  // the crop range's smaller minimum
};

// clang-format off
const VideoFigures kVideoFigures[] = {
    {"row 0",    &VideoRangeRows[0],  640,  480,  117647, 666666,  417792000,  73728000,  417792000, 1, 1,      0, 0x1FFFF7,  640,  480},
    {"row 1",    &VideoRangeRows[1],  720,  480,  166666, 333333,  331776000, 165888000,  331776000, 4, 4,      0, 0x1FFFF7,  720,  480},
    {"row 2",    &VideoRangeRows[2],  720,  576,  200000, 400000,  165888000, 165888000,  331776000, 4, 4,      0, 0x1FFFF7,  720,  576},
    {"row 3",    &VideoRangeRows[3],  800,  600,  117647, 666666,   81600000,  14400000,   81600000, 4, 2, 960000, 0x1FFFF7,  800,  600},
    {"row 4",    &VideoRangeRows[4], 1024,  768,  117647, 666666, 1069547520, 188743680, 1069547520, 1, 1,      0, 0x1FFFF7, 1024,  768},
    {"row 5",    &VideoRangeRows[5], 1280,  720,  166666, 666666,  884736000,  27648000,  110592000, 1, 1,      0, 0x1FFFF7, 1280,  720},
    {"row 6",    &VideoRangeRows[6], 1280,  768,  166666, 666666,  943718400, 235929600,  943718400, 1, 1,      0, 0x1FFFF7, 1280,  768},
    {"row 7",    &VideoRangeRows[7], 1280,  800,  166666, 666666,  983040000, 245760000,  983040000, 1, 1,      0, 0x1FFFF7, 1280,  800},
    {"row 8",    &VideoRangeRows[8], 1360,  768,  166666, 666666, 1002700800, 250675200, 1002700800, 1, 1,      0, 0x1FFFF7, 1360,  768},
    {"row 9",    &VideoRangeRows[9], 1440,  900,  166666, 666666, 1244160000, 233280000,  933120000, 1, 1,      0, 0x1FFFF7, 1440,  900},
    {"row 10",   &VideoRangeRows[10], 1280, 1024, 117647, 666666, 1782579200,  39321600,  222822400, 1, 1,      0, 0x1FFFF7, 1280, 1024},
    {"row 11",   &VideoRangeRows[11], 1680, 1050, 166666, 666666,  211680000,  52920000,  105840000, 1, 1,      0, 0x1FFFF7, 1680, 1050},
    {"row 12",   &VideoRangeRows[12], 1920, 1080, 166666, 666666, 1990656000, 497664000, 1990656000, 1, 1,      0, 0x1FFFF7, 1920, 1080},
    {"SD 480",   &VideoRangeSd480,    720,  480,  333333, 333333,  165888000, 165888000,  165888000, 4, 4,      0, 0x1FFFF7,  720,  480},
    {"SD 576",   &VideoRangeSd576,    720,  576,  400000, 400000,  165888000, 165888000,  165888000, 4, 4,      0, 0x1FFFF7,  720,  576},
    {"crop 625", &VideoRangeCrop625,  720,  576,  400000, 400000,   20736000,    316800,   20736000, 4, 2, 829440, 0x1FF5F0,   88,   72},
};
// clang-format on

TEST(DataRanges, VideoRangesCarryTheirRowsFigures) {
  // SCOPED_TRACE tags each failure with the row's name, because the same expectations run for all
  // sixteen rows.
  for (const VideoFigures& f : kVideoFigures) {
    SCOPED_TRACE(f.name);
    const KS_DATARANGE_VIDEO& r = *f.range;
    // Every video range has FormatSize 296 and a YUY2 video-info header. Only SampleSize differs:
    // it is zero except in row 3 and the crop row, where it equals one frame (800 × 600 × 2 =
    // 960000 and 720 × 576 × 2 = 829440).
    ExpectHeader(r.DataRange, 296, f.sampleSize, KSDATAFORMAT_TYPE_VIDEO, KSDATAFORMAT_SUBTYPE_YUY2,
                 KSDATAFORMAT_SPECIFIER_VIDEOINFO);
    EXPECT_TRUE(IsEqualGUID(r.ConfigCaps.guid, KSDATAFORMAT_SPECIFIER_VIDEOINFO));
    EXPECT_EQ(r.bFixedSizeSamples, 1);
    EXPECT_EQ(r.bTemporalCompression, 1);
    EXPECT_EQ(r.ConfigCaps.VideoStandard, f.standard);
    EXPECT_EQ(r.ConfigCaps.InputSize.cx, f.width);
    EXPECT_EQ(r.ConfigCaps.InputSize.cy, f.height);
    // Minimum output and minimum cropping sizes share one figure. In every row but the crop row it
    // equals the full frame, so those ranges allow a single size; the crop row allows down to
    // 88x72.
    EXPECT_EQ(r.ConfigCaps.MinOutputSize.cx, f.minWidth);
    EXPECT_EQ(r.ConfigCaps.MinOutputSize.cy, f.minHeight);
    EXPECT_EQ(r.ConfigCaps.MinCroppingSize.cx, f.minWidth);
    EXPECT_EQ(r.ConfigCaps.MinCroppingSize.cy, f.minHeight);
    EXPECT_EQ(r.ConfigCaps.MaxOutputSize.cx, f.width);
    EXPECT_EQ(r.ConfigCaps.MaxOutputSize.cy, f.height);
    // Only the width of the maximum cropping size is checked here.
    EXPECT_EQ(r.ConfigCaps.MaxCroppingSize.cx, f.width);
    EXPECT_EQ(r.ConfigCaps.OutputGranularityX, f.outputGranularityX);
    EXPECT_EQ(r.ConfigCaps.OutputGranularityY, f.outputGranularityY);
    EXPECT_EQ(r.ConfigCaps.MinFrameInterval, f.minInterval);
    EXPECT_EQ(r.ConfigCaps.MaxFrameInterval, f.maxInterval);
    EXPECT_EQ(r.ConfigCaps.MinBitsPerSecond, f.minBps);
    EXPECT_EQ(r.ConfigCaps.MaxBitsPerSecond, f.maxBps);
    const KS_VIDEOINFOHEADER& vih = r.VideoInfoHeader;
    EXPECT_EQ(vih.dwBitRate, f.bitRate);
    // The header's frame time is the range's minimum interval, the fastest rate it offers. For
    // example, row 0 states 117647 while allowing up to 666666.
    EXPECT_EQ(vih.AvgTimePerFrame, f.minInterval);
    // The crop range is recognised by its address, not by a column of the table.
    const bool crop = f.range == &VideoRangeCrop625;
    // The crop range leaves its target and source rectangles at zero, while every other range sets
    // them to the full frame. Of the source rectangle, only its width is checked.
    EXPECT_EQ(vih.rcTarget.right, crop ? 0 : f.width);
    EXPECT_EQ(vih.rcTarget.bottom, crop ? 0 : f.height);
    EXPECT_EQ(vih.rcSource.right, crop ? 0 : f.width);
    EXPECT_EQ(vih.bmiHeader.biSize, 40u);
    EXPECT_EQ(vih.bmiHeader.biWidth, f.width);
    EXPECT_EQ(vih.bmiHeader.biHeight, f.height);
    EXPECT_EQ(vih.bmiHeader.biPlanes, 1);
    EXPECT_EQ(vih.bmiHeader.biBitCount, 16);
    EXPECT_EQ(vih.bmiHeader.biCompression, FOURCC_YUY2);
    // YUY2 uses 16 bits per pixel, so the image is width × height × 2 bytes: 1920 × 1080 × 2 =
    // 4147200 for row 12. The product is formed in LONG before the cast.
    EXPECT_EQ(vih.bmiHeader.biSizeImage, static_cast<DWORD>(f.width * f.height * 2));
  }
}

// Each of the two VBI ranges is checked against its own line window and buffer size; the fields
// both ranges share are fixed inside the loop.
TEST(DataRanges, VbiRangesCarryTheirLinesAndBuffers) {
  struct Row {
    const KS_DATARANGE_VIDEO_VBI* range;
    ULONG capsStandard, vbiStandard;
    LONG lines;
    ULONG start, end;
    LONGLONG interval;
    LONG bps;
    ULONG buffer;
  };
  // The line count equals end − start + 1: 21 − 10 + 1 = 12 for the first row and 23 − 7 + 1 = 17
  // for the second.
  const Row rows[] = {
      {&VbiRange525, 0xA07, 0x01, 12, 10, 21, 333667, 8294400, 17280},
      {&VbiRange625, 0x1FF5F0, 0x10, 17, 7, 23, 400000, 9792000, 24480},
  };
  for (const Row& row : rows) {
    // The two rows differ in line count, so the count serves as the trace label.
    SCOPED_TRACE(row.lines);
    const KS_DATARANGE_VIDEO_VBI& r = *row.range;
    // The data range's SampleSize is the VBI buffer size: one buffer per sample.
    ExpectHeader(r.DataRange, 256, row.buffer, KSDATAFORMAT_TYPE_VBI, KSDATAFORMAT_SUBTYPE_RAW8,
                 KSDATAFORMAT_SPECIFIER_VBI);
    EXPECT_EQ(r.ConfigCaps.VideoStandard, row.capsStandard);
    // Together with the buffer check below, this width matches the stride: 17280 / 12 = 24480 / 17
    // = 1440 bytes per line.
    EXPECT_EQ(r.ConfigCaps.MaxOutputSize.cx, 1440);
    EXPECT_EQ(r.ConfigCaps.MaxOutputSize.cy, row.lines);
    EXPECT_EQ(r.ConfigCaps.OutputGranularityY, 2);
    EXPECT_EQ(r.ConfigCaps.MinFrameInterval, row.interval);
    EXPECT_EQ(r.ConfigCaps.MaxBitsPerSecond, row.bps);
    const KS_VBIINFOHEADER& vbi = r.VBIInfoHeader;
    EXPECT_EQ(vbi.StartLine, row.start);
    EXPECT_EQ(vbi.EndLine, row.end);
    EXPECT_EQ(vbi.VideoStandard, row.vbiStandard);
    // Sampling frequency and active line times are the same for both standards.
    EXPECT_EQ(vbi.SamplingFrequency, 27000000u);
    EXPECT_EQ(vbi.ActualLineStartTime, 820u);
    EXPECT_EQ(vbi.ActualLineEndTime, 5942u);
    EXPECT_EQ(vbi.BufferSize, row.buffer);
    // A buffer holds every line of the range.
    EXPECT_EQ(vbi.BufferSize, vbi.StrideInBytes * (row.end - row.start + 1));
  }
}

TEST(DataRanges, AudioAndAnalogRanges) {
  // One frequency per entry of AudioRanges, in the same order. The loop indexes this array by
  // range index, so it needs at least kAudioRangeCount entries.
  const ULONG rates[] = {48000, 44100, 32000};
  for (ULONG i = 0; i < kAudioRangeCount; ++i) {
    SCOPED_TRACE(rates[i]);
    const KSDATARANGE_AUDIO& r = AudioRanges[i];
    // Every audio range has FormatSize 88 and SampleSize 4. Four bytes is one frame of two 16-bit
    // channels (2 × 2 bytes).
    ExpectHeader(r.DataRange, 88, 4, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                 KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    EXPECT_EQ(r.MaximumChannels, 2u);
    EXPECT_EQ(r.MinimumBitsPerSample, 16u);
    EXPECT_EQ(r.MaximumBitsPerSample, 16u);
    // Minimum and maximum are equal, so each range offers exactly one sample rate.
    EXPECT_EQ(r.MinimumSampleFrequency, rates[i]);
    EXPECT_EQ(r.MaximumSampleFrequency, rates[i]);
  }
  ExpectHeader(AnalogVideoRange.DataRange, 112, 0, KSDATAFORMAT_TYPE_ANALOGVIDEO, KSDATAFORMAT_SUBTYPE_NONE,
               KSDATAFORMAT_SPECIFIER_ANALOGVIDEO);
  // A value-initialised KS_ANALOGVIDEOINFO is the all-zero reference: the stored analog video info
  // must match it byte for byte.
  const KS_ANALOGVIDEOINFO zero{};
  EXPECT_EQ(0, memcmp(&AnalogVideoRange.AnalogVideoInfo, &zero, sizeof(zero)));
  // The analog audio range is a bare KSDATARANGE, so it goes to ExpectHeader directly.
  ExpectHeader(AnalogAudioRange, 64, 0, KSDATAFORMAT_TYPE_ANALOGAUDIO, KSDATAFORMAT_SUBTYPE_NONE,
               KSDATAFORMAT_SPECIFIER_NONE);
}

// VideoRangeForSize maps a detected frame size to one of the kVideoRowCount rows. Any size it does
// not know falls back to row 12.
TEST(DataRanges, EachDetectedSizeFindsItsRowAndAnyOtherSizeTheLargest) {
  for (ULONG i = 0; i < kVideoRowCount; ++i) {
    const KS_BITMAPINFOHEADER& bmi = VideoRangeRows[i].VideoInfoHeader.bmiHeader;
    // Each row must come back for its own bitmap size, which requires that no two rows share both
    // width and height.
    EXPECT_EQ(VideoRangeForSize(bmi.biWidth, bmi.biHeight), &VideoRangeRows[i]) << i;
  }
  // Sizes absent from the rows all fall back to row 12, the 1920x1080 range. This includes zero, a
  // swapped 480x640 and a taller 1920x1200.
  const ULONG others[][2] = {{1152, 864}, {0, 0}, {1920, 1200}, {480, 640}};
  for (const auto& size : others) {
    EXPECT_EQ(VideoRangeForSize(size[0], size[1]), &VideoRangeRows[12]) << size[0] << "x" << size[1];
  }
}

}  // namespace
