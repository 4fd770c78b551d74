// The stored data ranges of the capture and audio filters' pins: the 13 video rows,
// the two standard-definition rows of the USB 2 filter, the 625-line crop range, the
// two VBI ranges, the three PCM ranges and the analog input ranges; and the range
// lists the pin descriptors carry. All of it is constant: per-filter choices are
// made in private copies of the range lists (capture_filter.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ks/ks.h"

// Video standard masks: every standard the video rows carry, the 625-line standards
// and the 525-line standards.
constexpr ULONG kVideoStandardsAll = 0x1FFFF7;
constexpr ULONG kVideoStandards625 = 0x1FF5F0;
constexpr ULONG kVideoStandards525 = 0xA07;

constexpr ULONG kVideoRowCount = 13;
// The row (1920x1080) that stands in for any detected size the table lacks.
constexpr ULONG kVideoRow1080 = 12;
constexpr ULONG kAudioRangeCount = 3;

// The 13 video rows, in table order (row 0 is 640x480, row 12 1920x1080).
extern const KS_DATARANGE_VIDEO VideoRangeRows[kVideoRowCount];
// The USB 2 filter's rows.
extern const KS_DATARANGE_VIDEO VideoRangeSd480;
extern const KS_DATARANGE_VIDEO VideoRangeSd576;
// The 625-line crop range (88x72 to 720x576).
extern const KS_DATARANGE_VIDEO VideoRangeCrop625;
// The VBI ranges of the 525-line (lines 10 to 21) and 625-line (7 to 23) standards.
extern const KS_DATARANGE_VIDEO_VBI VbiRange525;
extern const KS_DATARANGE_VIDEO_VBI VbiRange625;
// 48000, 44100 and 32000 Hz, in that order.
extern const KSDATARANGE_AUDIO AudioRanges[kAudioRangeCount];
extern const KS_DATARANGE_ANALOGVIDEO AnalogVideoRange;
extern const KSDATARANGE AnalogAudioRange;

// The range lists of the pin descriptors.
extern const PKSDATARANGE VideoDataRanges[kVideoRowCount];  // the 13 rows
extern const PKSDATARANGE VideoDataRangesSmart[1];          // row 12
extern const PKSDATARANGE VideoDataRangesU2[2];             // SD 480, SD 576
extern const PKSDATARANGE VbiDataRanges[1];                 // VBI 525
extern const PKSDATARANGE AudioDataRanges[kAudioRangeCount];
extern const PKSDATARANGE AnalogVideoDataRanges[1];
extern const PKSDATARANGE AnalogAudioDataRanges[1];

// The row of the 13 whose size is width x height; row 12 (1920x1080) for any other size.
const KS_DATARANGE_VIDEO* VideoRangeForSize(ULONG width, ULONG height);

// A range as the pin descriptors list it (the lists hold non-const pointers; nothing
// writes through them).
constexpr PKSDATARANGE AsDataRange(const KSDATARANGE& range) { return const_cast<PKSDATARANGE>(&range); }
