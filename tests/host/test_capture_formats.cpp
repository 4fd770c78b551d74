// What the capture client reads from the host's formats and ranges, and what it asks
// for: frame intervals and rates, the caller range for a size, formats refused when
// their sizes do not hold together, the board-control text form of an input, and
// frame replies of a host whose sizes do not fit the memory it passed.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/wire/board_control.h"
#include "platform/user/capture.h"
#include "host/capture/capture_formats.h"

namespace kxcapture {
namespace {

TEST(CaptureRates, IntervalsAndRatesRoundTripTheDriversSixteenValues) {
  // Every frame interval a capture driver lists, as the rate the video file states.
  const struct Row {
    int64_t interval;
    uint32_t num, den;
  } rows[] = {
      {117647, 85, 1},  {133333, 75, 1},  {136986, 73, 1},       {138888, 72, 1},        {138889, 72, 1},
      {142857, 70, 1},  {166666, 60, 1},  {166667, 60, 1},       {166833, 60000, 1001},  {166834, 60000, 1001},
      {200000, 50, 1},  {333333, 30, 1},  {333667, 30000, 1001}, {400000, 25, 1},        {416666, 24, 1},
      {416667, 24, 1},  {417083, 24000, 1001},
      // No standard rate: one to 1/100 Hz whose period rounds to the interval, else the
      // fraction of least terms that does (59.954, 60.015, 72.8095 and 81.30 Hz).
      {137344, 7281, 100},  {166794, 5216, 87},  {166625, 3961, 66},  {137345, 1529, 21},  {123000, 7561, 93},
  };
  for (const Row& row : rows) {
    uint32_t num = 0, den = 0;
    RateOfInterval(row.interval, &num, &den);
    EXPECT_EQ(num, row.num) << row.interval;
    EXPECT_EQ(den, row.den) << row.interval;
  }
  uint32_t num = 7, den = 7;
  RateOfInterval(0, &num, &den);
  EXPECT_EQ(num, 0u) << "no rate";

  // Asked rates: the rounded interval first, the truncated one when it differs.
  const struct Ask {
    double fps;
    std::vector<int64_t> intervals;
  } asks[] = {
      {60, {166667, 166666}}, {59.94, {166834, 166833}}, {30, {333333}}, {29.97, {333667}},
      {25, {400000}},         {24, {416667, 416666}},    {0, {}},        {-5, {}},
  };
  for (const Ask& ask : asks) EXPECT_EQ(IntervalsFor(ask.fps), ask.intervals) << ask.fps;
}

KS_DATARANGE_VIDEO Yuy2Range() {
  KS_DATARANGE_VIDEO range{};
  range.DataRange.FormatSize = sizeof(range);
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_YUY2;
  range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  range.ConfigCaps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  range.ConfigCaps.MinOutputSize = {1920, 1080};
  range.ConfigCaps.MaxOutputSize = {1920, 1080};
  range.ConfigCaps.MinFrameInterval = 166666;
  range.ConfigCaps.MaxFrameInterval = 666666;
  range.VideoInfoHeader.rcSource = {0, 0, 1920, 1080};
  range.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
  range.VideoInfoHeader.bmiHeader.biWidth = 1920;
  range.VideoInfoHeader.bmiHeader.biHeight = 1080;
  range.VideoInfoHeader.bmiHeader.biBitCount = 16;
  range.VideoInfoHeader.bmiHeader.biCompression = FOURCC_YUY2;
  return range;
}

TEST(CaptureFormats, TheCallerRangeAsksForThePictureAndKeepsTheCaps) {
  const KS_DATARANGE_VIDEO range = Yuy2Range();
  Bytes request = VideoRequest(range, 1280, 720, 333667);
  KS_DATARANGE_VIDEO asked;
  ASSERT_TRUE(ReadVideoRange(request, &asked));
  const KS_VIDEOINFOHEADER& vih = asked.VideoInfoHeader;
  EXPECT_EQ(vih.bmiHeader.biWidth, 1280);
  EXPECT_EQ(vih.bmiHeader.biHeight, 720);
  EXPECT_EQ(vih.bmiHeader.biSizeImage, 1280u * 720 * 2);
  EXPECT_EQ(vih.AvgTimePerFrame, 333667);
  // The target rectangle is the whole picture, as a driver checks it.
  EXPECT_EQ(vih.rcTarget.left, 0);
  EXPECT_EQ(vih.rcTarget.top, 0);
  EXPECT_EQ(vih.rcTarget.right, 1280);
  EXPECT_EQ(vih.rcTarget.bottom, 720);
  EXPECT_EQ(std::memcmp(&asked.ConfigCaps, &range.ConfigCaps, sizeof(range.ConfigCaps)), 0)
      << "a driver compares the caps byte for byte";
}

Bytes FormatBytes(const KS_DATAFORMAT_VIDEOINFOHEADER& f, size_t length = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
  const auto* p = reinterpret_cast<const uint8_t*>(&f);
  Bytes bytes(p, p + sizeof(f));
  bytes.resize(length);
  return bytes;
}

TEST(CaptureFormats, AVideoFormatIsReadOnlyWhenItsSizesHoldTogether) {
  KS_DATAFORMAT_VIDEOINFOHEADER good{};
  good.DataFormat.FormatSize = sizeof(good);
  good.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  good.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_YUY2;
  good.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  good.VideoInfoHeader.AvgTimePerFrame = 166666;
  good.VideoInfoHeader.bmiHeader.biWidth = 1920;
  good.VideoInfoHeader.bmiHeader.biHeight = 1080;
  good.VideoInfoHeader.bmiHeader.biBitCount = 16;
  good.VideoInfoHeader.bmiHeader.biCompression = FOURCC_YUY2;
  good.VideoInfoHeader.bmiHeader.biSizeImage = 1920 * 1080 * 2;

  VideoFormat format;
  ASSERT_TRUE(ReadVideoFormat(FormatBytes(good), &format));
  EXPECT_EQ(format.width, 1920u);
  EXPECT_EQ(format.height, 1080u);
  EXPECT_EQ(format.stride, 3840u);
  EXPECT_EQ(format.imageBytes, 1920u * 1080 * 2);
  EXPECT_EQ(format.interval, 166666);

  KS_DATAFORMAT_VIDEOINFOHEADER topDown = good;
  topDown.VideoInfoHeader.bmiHeader.biHeight = -1080;
  ASSERT_TRUE(ReadVideoFormat(FormatBytes(topDown), &format));
  EXPECT_EQ(format.height, 1080u);

  using Edit = void (*)(KS_DATAFORMAT_VIDEOINFOHEADER*);
  const struct Bad {
    const char* name;
    Edit edit;
    size_t length;
  } bad[] = {
      {"shorter than the record", [](KS_DATAFORMAT_VIDEOINFOHEADER*) {}, sizeof(good) - 1},
      {"FormatSize short of the record", [](KS_DATAFORMAT_VIDEOINFOHEADER* f) { f->DataFormat.FormatSize = 64; }, 0},
      {"not YUY2", [](KS_DATAFORMAT_VIDEOINFOHEADER* f) { f->VideoInfoHeader.bmiHeader.biCompression = 0; }, 0},
      {"odd width", [](KS_DATAFORMAT_VIDEOINFOHEADER* f) { f->VideoInfoHeader.bmiHeader.biWidth = 1919; }, 0},
      {"zero height", [](KS_DATAFORMAT_VIDEOINFOHEADER* f) { f->VideoInfoHeader.bmiHeader.biHeight = 0; }, 0},
      {"huge width", [](KS_DATAFORMAT_VIDEOINFOHEADER* f) { f->VideoInfoHeader.bmiHeader.biWidth = 0x40000000; }, 0},
      {"image smaller than its lines",
       [](KS_DATAFORMAT_VIDEOINFOHEADER* f) { f->VideoInfoHeader.bmiHeader.biSizeImage = 1920 * 1079 * 2; }, 0},
  };
  for (const Bad& row : bad) {
    KS_DATAFORMAT_VIDEOINFOHEADER f = good;
    row.edit(&f);
    EXPECT_FALSE(ReadVideoFormat(FormatBytes(f, row.length ? row.length : sizeof(f)), &format)) << row.name;
  }
}

TEST(CaptureFormats, AnAudioRangeGivesTheFormatAClientProposes) {
  KSDATARANGE_AUDIO range{};
  range.DataRange.FormatSize = sizeof(range);
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  range.MaximumChannels = 2;
  range.MinimumBitsPerSample = range.MaximumBitsPerSample = 16;
  range.MinimumSampleFrequency = range.MaximumSampleFrequency = 44100;
  Bytes format = AudioFormatOf(range);
  EXPECT_EQ(format.size(), 82u);
  AudioFormat audio;
  ASSERT_TRUE(ReadAudioFormat(format, &audio));
  EXPECT_EQ(audio.rate, 44100u);
  EXPECT_EQ(audio.channels, 2u);
  EXPECT_EQ(audio.bits, 16u);
  EXPECT_EQ(audio.blockAlign, 4u);
  format.resize(81);
  EXPECT_FALSE(ReadAudioFormat(format, &audio)) << "a WAVEFORMATEX cut short";
  const auto* p = reinterpret_cast<const uint8_t*>(&range);
  EXPECT_FALSE(ReadAudioFormat(Bytes(p, p + 64), &audio)) << "the range header alone is no format";
}

TEST(BoardControlText, InputsParseToTheirRecords) {
  namespace board = kx::wire::board;
  using Kind = board::InputKind;
  const struct Row {
    const char* text;
    Kind kind;
    uint32_t width, height, num, den, audio, flags;
  } rows[] = {
      {"none", Kind::None, 0, 0, 60, 1, 48000, 0},
      {"hdmi:1920x1080p60", Kind::Hdmi, 1920, 1080, 60, 1, 48000, 0},
      {"component:720x480i59.94", Kind::Component, 720, 480, 60000, 1001, 48000, board::kInputInterlaced},
      {"vga:1280x1024p60:0", Kind::Vga, 1280, 1024, 60, 1, 0, 0},
      {"hdmi:1280x720p23.976:44100:hdcp", Kind::Hdmi, 1280, 720, 24000, 1001, 44100, board::kInputHdcp},
      {"component:720x576i50:macrovision:32000", Kind::Component, 720, 576, 50, 1, 32000,
       board::kInputInterlaced | board::kInputMacrovision},
  };
  for (const Row& row : rows) {
    board::InputRecord in;
    std::string error;
    ASSERT_TRUE(board::ParseInput(row.text, &in, &error)) << row.text << ": " << error;
    EXPECT_EQ(in.kind, static_cast<uint32_t>(row.kind)) << row.text;
    EXPECT_EQ(in.width, row.width) << row.text;
    EXPECT_EQ(in.height, row.height) << row.text;
    EXPECT_EQ(in.refreshNum, row.num) << row.text;
    EXPECT_EQ(in.refreshDen, row.den) << row.text;
    EXPECT_EQ(in.audioRate, row.audio) << row.text;
    EXPECT_EQ(in.flags, row.flags) << row.text;
  }
  for (const char* text : {"", "hdmi", "svideo:720x480i60", "hdmi:1920x1080", "hdmi:1920x1080q60", "hdmi:0x1080p60",
                           "hdmi:5000x1080p60", "hdmi:1920x1080p0", "hdmi:1920x1080p59.5", "hdmi:1920x1080p60:loud",
                           "hdmi:1920x1080p60:200000", "hdmi:-1x1080p60", "hdmi:1920x1080p60.0000"}) {
    board::InputRecord in;
    std::string error;
    EXPECT_FALSE(board::ParseInput(text, &in, &error)) << "'" << text << "' is refused";
    EXPECT_FALSE(error.empty()) << text;
  }
}

// ---- waiting for the input report -------------------------------------------------

TEST(InputReportWait, TheReportIsTakenOnceItHoldsStill) {
  const InputReport a{1920, 1080, 60, false}, b{1280, 720, 60, false};
  struct Ask {
    Report report;
    InputReport input;
  };
  const Ask none{Report::NoInput, {}};
  const struct Row {
    const char* name;
    std::vector<Ask> asks;
    double budget;  // seconds the caller waits at most
    Report result;
    InputReport input;
    double waited;
  } rows[] = {
      {"a report that holds", {none, none, {Report::Input, a}, {Report::Input, a}}, 10, Report::Input, a, 0.3},
      {"a report that changes", {{Report::Input, a}, {Report::Input, b}, {Report::Input, b}}, 10, Report::Input, b,
       0.2},
      {"a report that comes and goes", {{Report::Input, a}, none, {Report::Input, a}, {Report::Input, a}}, 10,
       Report::Input, a, 0.3},
      {"a device without reports", {{Report::Unsupported, {}}}, 10, Report::Unsupported, {}, 0},
      {"no time to ask again", {{Report::Input, a}}, 0, Report::Input, a, 0},
      {"no report in time", {none}, 1, Report::NoInput, {}, 1.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    size_t next = 0;
    double waited = 0;
    auto ask = [&](InputReport* out) {
      const Ask& a = row.asks[std::min(next++, row.asks.size() - 1)];
      *out = a.input;
      return a.report;
    };
    auto pause = [&](double seconds) {
      if (waited + 1e-9 >= row.budget) return false;
      waited += seconds;
      return true;
    };
    InputReport got;
    EXPECT_EQ(WaitForSteadyInput(ask, pause, &got), row.result);
    EXPECT_TRUE(got == row.input);
    EXPECT_NEAR(waited, row.waited, 1e-6);
  }
}

TEST(FrameRate, TheRateTheFramesComeAtIsMeasuredAndKeptOnePerPeriod) {
  // The period from the first frames' stamps: what the frames and the format say
  // where it is near, else a whole or NTSC rate, despite a burst or a lost frame.
  const struct Row {
    const char* name;
    std::vector<int64_t> times;
    std::vector<int64_t> known;
    double period;
  } rows[] = {
      {"60p frames of a 30 fps format", {0, 166700, 333200, 500100, 666600, 833400}, {333333, 333333}, 166666.67},
      {"their own duration", {0, 166700, 333200, 500100, 666600, 833400}, {166666, 333332, 333333}, 166666},
      {"woven fields last two", {0, 333000, 666900, 1000100}, {166666, 333332, 333333}, 333332},
      {"a burst and a lost frame", {0, 166000, 170000, 500000, 833000, 1000000}, {333333}, 166666.67},
      {"the no-signal picture", {0, 499031, 998997, 1500200}, {10000000, 166666}, 500000},
      {"59.94", {0, 166833, 333667, 500500}, {}, 166833.33},
      {"one frame", {0}, {166666}, 0},
      // Ten 60p frames completed on a busy machine (as seen with 16 busy loops).
      {"bursts: the intervals' median says 110 fps",
       {0, 450000, 460000, 760000, 780000, 1110000, 1200000, 1290000, 1380000, 1520000}, {166666}, 166666},
      {"a stall: the span says 24 fps", {0, 166000, 334000, 500000, 667000, 3080000, 3250000, 3415000, 3580000, 3750000},
       {166666}, 166666},
      {"a slow start: 46 fps by the median", {0, 217000, 434000, 651000, 700000, 760000, 950000, 1100000, 1260000, 1480000},
       {166666}, 166666},
      {"the input's rate over a lower format's", {0, 150000, 340000, 500000, 640000, 830000}, {333333, 166667}, 166667},
  };
  for (const Row& row : rows) {
    EXPECT_NEAR(MeasuredPeriod(row.times, row.known), row.period, 0.01) << row.name;
  }
  uint32_t num = 0, den = 0;
  RateOfPeriod(1e7 / 60, &num, &den);
  EXPECT_EQ(num * 1000 + den, 60u * 1000 + 1);
  RateOfPeriod(1e7 * 1.001 / 60, &num, &den);
  EXPECT_EQ(num, 60000u);
  EXPECT_EQ(den, 1001u);
  RateOfPeriod(500000, &num, &den);
  EXPECT_EQ(num, 20u);
}

// The rate a frame's Duration stands for, per frame of one or two (woven) periods, and
// the same rate back from its period, as a measured period gives the file's rate.
TEST(FrameRate, TheFramesDurationGivesTheExactRate) {
  const struct Row {
    int64_t duration;
    uint32_t periods;
    uint32_t num, den;  // 0 / 1: the Duration says nothing
  } rows[] = {
      {166666, 1, 60, 1},       {166667, 1, 60, 1},      {166833, 1, 60000, 1001}, {166834, 1, 60000, 1001},
      {333667, 1, 30000, 1001}, {333333, 1, 30, 1},      {417083, 1, 24000, 1001}, {200000, 1, 50, 1},
      {500000, 1, 20, 1},       {177778, 1, 225, 4},     {137344, 1, 7281, 100},   {137345, 1, 1529, 21},
      {166667, 2, 30, 1},       {166833, 2, 30000, 1001}, {137344, 2, 7281, 200},  {200000, 2, 25, 1},
      {0, 1, 0, 1},             {10'000'000, 1, 0, 1},   {-5, 1, 0, 1},           {166667, 0, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.duration) + " over " + std::to_string(row.periods));
    const FrameRate rate = RateOfDuration(row.duration, row.periods);
    EXPECT_EQ(rate.num, row.num);
    EXPECT_EQ(rate.den, row.den);
    if (!rate.known() || row.periods != 1) continue;
    uint32_t num = 0, den = 0;
    RateOfPeriod(rate.period(), &num, &den);
    EXPECT_EQ(num, row.num);
    EXPECT_EQ(den, row.den);
  }
}

// The rate the file says for a Duration, over every Duration a video frame has (every
// one to 0.1 s, from 240 Hz to 10 Hz; beyond, to 1 s, a dense sample): within 1 /
// Duration of 1e7 / Duration (below 25 ppm), in terms below 2^24; a whole or NTSC
// rate exactly where the Duration is one of its period's roundings; else a period that
// rounds to the Duration, of a rate to 1/100 Hz where one has it, else of the least
// terms that do.
TEST(FrameRate, TheFilesRateForEveryDurationLiesWithinItsRounding) {
  constexpr uint64_t kSecond = 10'000'000;
  // Whether a rate n / q has a period that rounds to d: (2d - 1) n <= 2e7 q < (2d + 1) n.
  auto rounds = [](uint64_t n, uint64_t q, uint64_t d) {
    return (2 * d - 1) * n <= 2 * kSecond * q && 2 * kSecond * q < (2 * d + 1) * n;
  };
  auto distance = [](uint64_t x, uint64_t y) { return x > y ? x - y : y - x; };
  uint64_t checked = 0;
  for (uint64_t d = 41667; d <= kSecond; d += d < 1'000'000 ? 1 : 37) {
    uint32_t num = 0, den = 0;
    RateOfInterval(static_cast<int64_t>(d), &num, &den);
    ++checked;
    ASSERT_GT(num, 0u) << d;
    ASSERT_GT(den, 0u) << d;
    ASSERT_LT(num, 1u << 24) << d;
    ASSERT_LT(den, 1u << 24) << d;
    // |1e7 den / num - d| < 1: |1e7 den - d num| < num.
    ASSERT_LT(distance(kSecond * den, d * num), num) << d << ": " << num << "/" << den;
    ASSERT_LT(std::fabs(1e7 * den / num / static_cast<double>(d) - 1), 25e-6) << d;
    // The whole rate N, or the NTSC rate N x 1000 / 1001 (period 10,010,000 / N), whose
    // period lies within 1 of d.
    const uint64_t whole = (kSecond + d / 2) / d, ntsc = (10'010'000 + d / 2) / d;
    if (distance(whole * d, kSecond) < whole) {
      ASSERT_EQ(num, whole) << d;
      ASSERT_EQ(den, 1u) << d;
      continue;
    }
    if (distance(ntsc * d, 10'010'000) < ntsc) {
      ASSERT_EQ(num, ntsc * 1000) << d;
      ASSERT_EQ(den, 1001u) << d;
      continue;
    }
    ASSERT_TRUE(rounds(num, den, d)) << d << ": " << num << "/" << den;
    ASSERT_EQ(std::gcd(num, den), 1u) << d;
    const uint64_t centi = (kSecond * 100 + d / 2) / d;
    if (rounds(centi, 100, d)) {
      ASSERT_EQ(uint64_t{num} * 100, centi * den) << d << ": a rate to 1/100 Hz";
    } else if (d % 101 == 0 || den < 50) {
      // No fraction of a lesser denominator rounds to d (a sample: one in 101, and
      // those of small terms).
      for (uint64_t q = 1; q < den; ++q) {
        const uint64_t n = 2 * kSecond * q / (2 * d - 1);  // the largest n with (2d - 1) n <= 2e7 q
        ASSERT_FALSE(n > 0 && rounds(n, q, d)) << d << ": " << n << "/" << q << " is simpler than " << num << "/" << den;
      }
    }
  }
  EXPECT_GT(checked, 1'200'000u);
}

// What the file keeps of frames that come faster than its rate, and what it repeats,
// from the driver's picture numbers alone: no stamp enters, so no load moves it.
TEST(FrameRate, TheTimeLineKeepsOneFramePerSlotOfTheSourcesOwnPeriods) {
  // `frames` consecutive pictures from 0, all whole but those in `broken` (an
  // incomplete frame) and without those in `dropped` (the driver had no buffer: its
  // number is skipped).
  auto run = [](FrameRate in, FrameRate out, int64_t frames, std::vector<int64_t> dropped,
                std::vector<int64_t> broken, std::vector<int64_t>* kept, uint64_t* repeats) {
    VideoTimeline line(out);
    kept->clear();
    *repeats = 0;
    for (int64_t p = 0; p < frames; ++p) {
      if (std::find(dropped.begin(), dropped.end(), p) != dropped.end()) continue;
      const bool whole = std::find(broken.begin(), broken.end(), p) == broken.end();
      const VideoTimeline::Step step = line.Take(p, in, whole);
      *repeats += step.repeats;
      if (step.keep) kept->push_back(p);
    }
  };
  const FrameRate r60{60, 1}, r30{30, 1}, r5994{60000, 1001}, r2997{30000, 1001};
  const struct Row {
    const char* name;
    FrameRate in, out;
    int64_t frames;
    std::vector<int64_t> dropped, broken;
    size_t kept;
    uint64_t repeats;
    int64_t stepLow, stepHigh;  // pictures from one kept frame to the next
  } rows[] = {
      {"60 to 60", r60, r60, 180, {}, {}, 180, 0, 1, 1},
      {"60 to 30", r60, r30, 180, {}, {}, 90, 0, 2, 2},
      {"59.94 to 29.97 for an hour", r5994, r2997, 215784, {}, {}, 107892, 0, 2, 2},
      {"60 to 25", r60, {25, 1}, 180, {}, {}, 75, 0, 2, 3},
      {"60 to 24", r60, {24, 1}, 180, {}, {}, 72, 0, 2, 3},
      {"60 to 15", r60, {15, 1}, 180, {}, {}, 45, 0, 4, 4},
      {"50 to 25", {50, 1}, {25, 1}, 150, {}, {}, 75, 0, 2, 2},
      // A period without a whole picture: its slot repeats the one before.
      {"60 to 60, two dropped", r60, r60, 180, {50, 51}, {}, 178, 2, 1, 3},
      {"60 to 60, one incomplete", r60, r60, 180, {}, {90}, 179, 1, 1, 2},
      {"60 to 30, an odd one dropped", r60, r30, 180, {51}, {}, 90, 0, 2, 2},
      {"60 to 30, an even one dropped", r60, r30, 180, {50}, {}, 89, 1, 2, 4},
      // A file faster than its frames repeats each where its next slot falls (the last
      // one's once a next frame comes).
      {"30 to 60", r30, r60, 90, {}, {}, 90, 88, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int64_t> kept;
    uint64_t repeats = 0;
    run(row.in, row.out, row.frames, row.dropped, row.broken, &kept, &repeats);
    EXPECT_EQ(kept.size(), row.kept);
    EXPECT_EQ(repeats, row.repeats);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.front(), 0);
    for (size_t i = 1; i < kept.size(); ++i) {
      ASSERT_GE(kept[i] - kept[i - 1], row.stepLow) << "at " << kept[i];
      ASSERT_LE(kept[i] - kept[i - 1], row.stepHigh) << "at " << kept[i];
    }
    // Every slot has a picture: the file's frames are its slots, those before the
    // middle of the last period.
    if (row.out.period() < row.in.period()) continue;
    EXPECT_EQ(kept.size() + repeats,
              static_cast<size_t>(std::ceil((row.frames - 0.5) * row.in.period() / row.out.period())));
  }

  // Nothing before the first whole frame counts; a driver without picture numbers
  // moves one period a frame; a woven frame's period is two fields.
  const FrameRate woven = RateOfDuration(166667, 2);
  VideoTimeline line(r30);
  EXPECT_FALSE(line.Take(7, woven, false).keep);
  EXPECT_FALSE(line.started());
  EXPECT_TRUE(line.Take(8, woven, true).keep);
  EXPECT_TRUE(line.Take(9, woven, true).keep);
  // A jump of the numbers (the driver had no buffer for two frames): they repeat.
  const VideoTimeline::Step step = line.Take(12, woven, true);
  EXPECT_TRUE(step.keep);
  EXPECT_EQ(step.repeats, 2u);
  EXPECT_TRUE(line.Take(-1, woven, true).keep);
  EXPECT_EQ(line.position(), 5);
  EXPECT_FALSE(line.Take(14, FrameRate{}, true).keep) << "a frame without a rate is no period";
}

// Periods of another length: the no-signal picture every 50 ms between two runs of a
// 60 Hz source, in a 60 fps file. Each of its frames takes the slot its window holds
// and repeats the two before it (the first repeats none, the second one), and the
// source after it takes one slot a frame.
TEST(FrameRate, TheTimeLineTakesPeriodsOfAnotherLength) {
  const FrameRate r60{60, 1}, noSignal = RateOfDuration(500000);
  for (const FrameRate source : {r60, FrameRate{60000, 1001}}) {
    SCOPED_TRACE(source.num);
    VideoTimeline line(r60);
    uint64_t kept = 0, repeats = 0, slots = 0;
    int64_t picture = 0;
    auto feed = [&](FrameRate rate, int frames, uint64_t* keptHere, uint64_t* repeatsHere) {
      *keptHere = *repeatsHere = 0;
      for (int i = 0; i < frames; ++i) {
        const VideoTimeline::Step step = line.Take(picture++, rate, true);
        *keptHere += step.keep;
        *repeatsHere += step.repeats;
      }
      kept += *keptHere;
      repeats += *repeatsHere;
    };
    uint64_t k = 0, r = 0;
    feed(source, 60, &k, &r);
    EXPECT_EQ(k, 60u);
    EXPECT_EQ(r, 0u);
    feed(noSignal, 20, &k, &r);
    EXPECT_EQ(k, 20u) << "each picture once";
    EXPECT_EQ(r, 1 + 18 * 2u);
    feed(source, 600, &k, &r);
    EXPECT_EQ(k, 600u) << "one slot a frame again";
    // The two slots left in the last no-signal period and the one between its window
    // and the next; a 60 fps file over 59.94 Hz frames gains one more in ten seconds.
    EXPECT_EQ(r, source == r60 ? 3u : 4u);
    slots = kept + repeats;
    // A second at each rate, a second of no signal: the slots of three seconds.
    const double seconds = 60 * source.period() / 1e7 + 1 + 600 * source.period() / 1e7;
    EXPECT_NEAR(static_cast<double>(slots), seconds * 60, 1.0);
  }
}

// The time line's rules across changes of rate, gaps in the numbers and incomplete
// frames, against a model of them in whole ticks of 1/240000 s, in which every period
// and half period of these rates is whole: a frame starts where the last one's period
// (times the numbers between them) ends, and the next slot repeats the last picture
// while it lies before the frame's window, then takes the frame where it lies in it.
// Runs of random frames (a fixed seed), each with a file rate of its own.
TEST(FrameRate, TheTimeLineFollowsItsRulesAcrossChangesOfRate) {
  constexpr int64_t kTicks = 240000;  // a second
  const FrameRate rates[] = {{60, 1},  {60000, 1001}, {20, 1}, {50, 1},
                             {24, 1},  {24000, 1001}, {30, 1}, {30000, 1001}};
  auto ticks = [&](FrameRate rate) { return kTicks * rate.den / rate.num; };
  std::mt19937 random(1);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  for (int run = 0; run < 400; ++run) {
    const FrameRate file = rates[pick(8)];
    const int64_t slot = ticks(file);
    VideoTimeline line(file);
    FrameRate source = rates[pick(8)];
    int64_t picture = pick(5), start = 0, next = 0, lastPicture = 0, lastPeriod = 0;
    bool started = false;
    for (int i = 0; i < 300; ++i) {
      if (pick(25) == 0) source = rates[pick(8)];
      const bool whole = pick(20) != 0;
      const VideoTimeline::Step step = line.Take(picture, source, whole);
      uint64_t repeats = 0;
      bool keep = false;
      if (started || whole) {
        if (started) start += (picture - lastPicture) * lastPeriod;
        started = true;
        const int64_t period = ticks(source);
        lastPicture = picture;
        lastPeriod = period;
        for (; 2 * next < 2 * start - period; next += slot) ++repeats;
        if (whole && 2 * next < 2 * start + period) keep = true, next += slot;
      }
      ASSERT_EQ(step.repeats, repeats) << "run " << run << ", frame " << i;
      ASSERT_EQ(step.keep, keep) << "run " << run << ", frame " << i;
      picture += pick(15) == 0 ? 1 + pick(200) : 1;
    }
  }
}

// Every slot of an hour's file, for every rate a source has (the driver's timing rows,
// the NTSC ones and the field rates of interlaced inputs among them, as their frames'
// Duration gives them) and every --fps from 1 to it (whole and NTSC, and the source's
// own): slot j takes the frame due at its time, k(j) = floor(j F / P + 1/2) for the
// file's period F and the source's P (a slot on the edge of two periods takes the
// later), so none is repeated and none skipped but those the rate drops.
//
// The frames are fed in windows over the hour: at its start and end, at even steps,
// and at the slots that lie nearest the edge of two periods (on it, or one unit of
// F / P's own terms off), at their first and last time in the hour. Between two
// windows the numbers jump, and every slot of the frames not fed must come back as a
// repeat, so each slot of the hour is accounted for. Four pairs go through the whole
// hour frame by frame.
namespace {

struct RatePair {
  FrameRate in, out;
};

// The slots of a file at F over frames at P, F >= P, with F / P = a / b in lowest terms:
// slot j lies 2aj units from the first frame's start, frame k's window is [2bk - b,
// 2bk + b).
struct Slots {
  uint64_t a, b;
  uint64_t DueFrame(uint64_t j) const { return (2 * a * j + b) / (2 * b); }
  // The slots whose due frame is at most k; Before(k - 1) is the first slot of frame k.
  uint64_t UpTo(int64_t k) const {
    return k < 0 ? 0 : (2 * b * static_cast<uint64_t>(k) + b + 2 * a - 1) / (2 * a);
  }
};

// x y modulo m, for x, y < m < 2^40: in two halves of x, so no product passes 2^60.
uint64_t MulMod(uint64_t x, uint64_t y, uint64_t m) {
  const uint64_t high = (x >> 20) * y % m;
  return ((high << 20) % m + (x & 0xFFFFF) * y % m) % m;
}

// a^-1 modulo m (a and m coprime, m > 1).
uint64_t Inverse(uint64_t a, uint64_t m) {
  int64_t t = 0, newT = 1;
  int64_t r = static_cast<int64_t>(m), newR = static_cast<int64_t>(a % m);
  while (newR != 0) {
    const int64_t q = r / newR;
    t = std::exchange(newT, t - q * newT);
    r = std::exchange(newR, r - q * newR);
  }
  return static_cast<uint64_t>(t < 0 ? t + static_cast<int64_t>(m) : t);
}

// Feeds the frames of `windows` (first and last frame of each, in order) to a time line
// and checks every step against the slots' due frames. Empty when all agree, else
// what went wrong first.
std::string CheckWindows(const RatePair& pair, const Slots& slots,
                         const std::vector<std::pair<int64_t, int64_t>>& windows) {
  VideoTimeline line(pair.out);
  uint64_t written = 0;  // kept and repeated: the next slot's index
  int64_t last = -1;     // the last frame fed
  for (const auto& [first, end] : windows) {
    for (int64_t k = first; k <= end; ++k) {
      const VideoTimeline::Step step = line.Take(k, pair.in, true);
      // The slots due to frames not fed since the last one come back as repeats.
      const uint64_t repeats = slots.UpTo(k - 1) - slots.UpTo(last);
      const bool keep = slots.UpTo(k) > slots.UpTo(k - 1);
      if (step.repeats != repeats || step.keep != keep) {
        return "frame " + std::to_string(k) + " (slot " + std::to_string(written + step.repeats) + "): " +
               std::to_string(step.repeats) + " repeats and " + (step.keep ? "kept" : "not kept") + ", due " +
               std::to_string(repeats) + " and " + (keep ? "kept" : "not kept");
      }
      written += step.repeats;
      if (step.keep && slots.DueFrame(written) != static_cast<uint64_t>(k)) {
        return "slot " + std::to_string(written) + " took frame " + std::to_string(k) + ", due " +
               std::to_string(slots.DueFrame(written));
      }
      written += step.keep;
      last = k;
    }
  }
  if (written != slots.UpTo(last)) return "the slots do not add up";
  return {};
}

}  // namespace

TEST(FrameRate, EverySlotOfAnHourTakesTheFrameDueAtItsTime) {
  // Source rates as their frames' Duration gives them: whole, NTSC, and the odd rates
  // of the receivers' timing rows to 1/100 Hz (56.25, 70.07, 72.81, 85.06 ...); the
  // 640x480 at 72 Hz timing's own 31.5 MHz / (832 x 520); field rates of interlaced
  // inputs (86.96 fields of 1024x768i, 100, 119.88, 120, 200, 239.76, 240).
  std::vector<FrameRate> exact = {
      {24000, 1001}, {24, 1},   {25, 1},   {30000, 1001}, {30, 1},     {4993, 100},  {50, 1},
      {5008, 100},   {5625, 100}, {5979, 100}, {5994, 100}, {60000, 1001}, {60, 1},  {6011, 100},
      {6032, 100},   {65, 1},   {70, 1},   {7007, 100},   {7219, 100}, {72, 1},     {7281, 100},
      {31'500'000, 832 * 520}, {7487, 100}, {75, 1}, {7503, 100}, {8484, 100}, {85, 1}, {8506, 100},
      {8696, 100},   {100, 1},  {120000, 1001}, {120, 1}, {200, 1}, {240000, 1001}, {240, 1},
  };
  std::vector<RatePair> pairs;
  for (const FrameRate& rate : exact) {
    const FrameRate in = RateOfDuration(std::llround(rate.period()));
    ASSERT_TRUE(in.known());
    // --fps as the client turns it into the file's rate: whole values and the NTSC
    // ones up to the source's rate, and the source's own.
    std::vector<FrameRate> outs = {in};
    const double fps = 1e7 / in.period();
    for (int n = 1; n <= 240; ++n) {
      for (double asked : {static_cast<double>(n), n * 1000.0 / 1001}) {
        if (asked > fps) continue;
        FrameRate out;
        RateOfInterval(IntervalsFor(asked).front(), &out.num, &out.den);
        // At or below the source's rate, exactly.
        if (uint64_t{out.num} * in.den <= uint64_t{in.num} * out.den) outs.push_back(out);
      }
    }
    for (const FrameRate& out : outs) pairs.push_back({in, out});
  }
  ASSERT_GT(pairs.size(), 5000u);

  size_t failures = 0;
  for (const RatePair& pair : pairs) {
    // F / P = (out.den / out.num) / (in.den / in.num).
    const uint64_t n = uint64_t{pair.out.den} * pair.in.num, d = uint64_t{pair.out.num} * pair.in.den;
    const uint64_t g = std::gcd(n, d);
    const Slots slots{n / g, d / g};
    ASSERT_LT(slots.a, uint64_t{1} << 40);
    ASSERT_LT(slots.b, uint64_t{1} << 40);
    const auto frames = static_cast<int64_t>(std::ceil(3600 / pair.in.period() * 1e7));  // an hour's
    const uint64_t hour = slots.UpTo(frames - 1);
    // Windows of a few slots each, by their first slot.
    constexpr uint64_t kWindowSlots = 6;
    std::vector<uint64_t> starts = {0, hour - kWindowSlots};
    for (uint64_t i = 1; i < 24; ++i) starts.push_back(hour * i / 24);
    // The slots nearest an edge: slot j lies (2aj + b) mod 2b units past the edge
    // before it, which is 0 (on an edge) where aj = b/2 modulo b, else 1 or 2b - 1 at
    // the closest (odd b), or 2 or 2b - 2 beside the edges (even b).
    if (slots.b > 1) {
      const uint64_t b = slots.b, inverse = Inverse(slots.a % b, b);
      std::vector<uint64_t> residues;  // of aj modulo b
      if (b % 2 == 0) {
        residues = {b / 2, (b / 2 + 1) % b, (b / 2 + b - 1) % b};
      } else {
        residues = {(b + 1) / 2, (b - 1) / 2};
      }
      for (uint64_t residue : residues) {
        // The least j >= 0 with aj = residue (mod b).
        const uint64_t j = MulMod(residue, inverse, b);
        if (j >= hour) continue;
        starts.push_back(j > kWindowSlots / 2 ? j - kWindowSlots / 2 : 0);
        const uint64_t lastJ = j + (hour - 1 - j) / b * b;
        starts.push_back(lastJ > kWindowSlots / 2 ? lastJ - kWindowSlots / 2 : 0);
      }
    }
    std::sort(starts.begin(), starts.end());
    // Each window: the frames from the one before its first slot's to the one after
    // its last slot's, windows that meet merged.
    std::vector<std::pair<int64_t, int64_t>> windows;
    for (uint64_t start : starts) {
      const uint64_t end = std::min(start + kWindowSlots, hour) - 1;
      int64_t first = std::max<int64_t>(static_cast<int64_t>(slots.DueFrame(start)) - 1, 0);
      const int64_t last = std::min<int64_t>(static_cast<int64_t>(slots.DueFrame(end)) + 1, frames - 1);
      if (!windows.empty() && first <= windows.back().second + 1) {
        windows.back().second = std::max(windows.back().second, last);
        continue;
      }
      windows.push_back({first, last});
    }
    const std::string problem = CheckWindows(pair, slots, windows);
    if (!problem.empty() && ++failures <= 10) {
      ADD_FAILURE() << pair.in.num << "/" << pair.in.den << " fps to " << pair.out.num << "/" << pair.out.den
                    << ": " << problem;
    }
  }
  EXPECT_EQ(failures, 0u) << "of " << pairs.size() << " pairs";

  // The whole hour, frame by frame, for pairs whose slots fall on the edge of two
  // periods every other slot (60 to 24 and 40, 59.94 to 23.976), for two rates of
  // larger terms, and for a pair whose ratio's terms pass 2^31 (which the time line
  // takes to within 1 / b^2).
  const RatePair whole[] = {
      {{60, 1}, {24, 1}},
      {{60, 1}, {40, 1}},
      {{60000, 1001}, {24000, 1001}},
      {RateOfDuration(137345), {30000, 1001}},
      {{1048573, 13107}, {1048571, 43691}},
  };
  for (const RatePair& pair : whole) {
    const uint64_t n = uint64_t{pair.out.den} * pair.in.num, d = uint64_t{pair.out.num} * pair.in.den;
    const uint64_t g = std::gcd(n, d);
    const auto frames = static_cast<int64_t>(std::ceil(3600 / pair.in.period() * 1e7));
    ASSERT_LT(n / g, uint64_t{1} << 40);
    EXPECT_EQ(CheckWindows(pair, Slots{n / g, d / g}, {{0, frames - 1}}), "")
        << pair.in.num << "/" << pair.in.den << " to " << pair.out.num << "/" << pair.out.den;
  }
}

// The sound's time line: the driver stamps each frame by its samples; a frame marked
// as following lost samples gets their span of silence before it, nothing else does.
TEST(AudioTimeLine, TheSpanTheDriverLostBecomesSilence) {
  // Stamps as the driver makes them: the samples before a frame (lost ones included)
  // over the rate, in whole 100 ns.
  struct Frame {
    uint64_t before;  // samples before it on the pin's time line
    uint64_t samples;
    bool discontinuity;
  };
  const struct Row {
    const char* name;
    uint32_t rate;
    std::vector<Frame> frames;
    int64_t latency;          // added to every stamp but the first
    uint64_t silence;         // put before the last frame
  } rows[] = {
      {"48 kHz, nothing lost", 48000, {{0, 480, false}, {480, 480, false}, {960, 480, false}}, 0, 0},
      {"48 kHz, 2000 samples lost", 48000, {{0, 480, false}, {480, 480, false}, {2960, 480, true}}, 0, 2000},
      {"44.1 kHz, 12345 lost", 44100, {{0, 441, false}, {441, 441, false}, {882 + 12345, 441, true}}, 0, 12345},
      {"32 kHz, one sample lost", 32000, {{0, 320, false}, {320, 320, false}, {641, 320, true}}, 0, 1},
      {"a discontinuity without a gap (the rate's duration changed)", 48000,
       {{0, 480, false}, {480, 480, true}, {960, 480, true}}, 0, 0},
      {"a gap the driver did not mark (its latency from the second frame)", 48000,
       {{0, 480, false}, {480, 480, false}, {960, 480, false}}, 250000, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AudioTimeline line(row.rate);
    uint64_t silence = 0;
    for (size_t i = 0; i < row.frames.size(); ++i) {
      const Frame& f = row.frames[i];
      const int64_t time = static_cast<int64_t>(f.before * 10'000'000 / row.rate) + (i ? row.latency : 0);
      silence = line.Take(time, true, f.discontinuity, f.samples);
      if (i + 1 < row.frames.size()) EXPECT_EQ(silence, 0u) << "frame " << i;
    }
    EXPECT_EQ(silence, row.silence);
    EXPECT_EQ(line.lost(), row.silence);
  }
  // Frames without a time move nothing.
  AudioTimeline line(48000);
  EXPECT_EQ(line.Take(0, false, true, 480), 0u);
  EXPECT_EQ(line.Take(0, true, false, 480), 0u);
  EXPECT_EQ(line.Take(999999, false, true, 480), 0u);
  EXPECT_EQ(line.Take(200000, true, true, 480), 0u);
}

TEST(CommandLine, NumbersAreDecimalAndSizesDigitsOnly) {
  const struct Row {
    const char* text;
    bool ok;
    double value;
  } rows[] = {
      {"16", true, 16},     {"0.5", true, 0.5},  {"59.94", true, 59.94}, {".5", true, 0.5}, {"5.", true, 5},
      {"0x10", false, 0},   {"1e3", false, 0},   {" 5", false, 0},       {"5 ", false, 0},  {"+5", false, 0},
      {"-5", false, 0},     {"inf", false, 0},   {"nan", false, 0},      {"", false, 0},    {".", false, 0},
      {"1.2.3", false, 0},  {"5s", false, 0},    {"100000", false, 0},
  };
  for (const Row& row : rows) {
    double value = -1;
    EXPECT_EQ(ParseDecimal(row.text, 0, 86400, &value), row.ok) << "'" << row.text << "'";
    if (row.ok) EXPECT_DOUBLE_EQ(value, row.value) << row.text;
  }
  const struct Size {
    const char* text;
    bool ok;
  } sizes[] = {{"1920x1080", true}, {"640x480", true}, {" 640x480", false}, {"640x480 ", false}, {"640x 480", false},
               {"+640x480", false}, {"0x10x480", false}, {"640X480", false}, {"9000x480", false}, {"0x480", false},
               {"640x", false}};
  for (const Size& size : sizes) {
    uint32_t w = 0, h = 0;
    EXPECT_EQ(ParseSize(size.text, &w, &h), size.ok) << "'" << size.text << "'";
  }
}

// ---- frame replies that do not fit the memory passed ---------------------------------

// A host that answers each request of one connection with what `answer` makes of it.
class FakeHost {
 public:
  struct Answer {
    NTSTATUS status = STATUS_SUCCESS;
    Bytes payload;
    int fd = -1;  // passed with the reply (and closed here)
  };
  using Handler = std::function<Answer(kx::wire::Code code, const Bytes& payload)>;

  explicit FakeHost(Handler answer) : answer_(std::move(answer)) {
    char dir[] = "/tmp/fake-host-XXXXXX";
    if (::mkdtemp(dir)) dir_ = dir;
    path_ = dir_ + "/host.sock";
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size());
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 1);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeHost() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  void Serve() {
    int peer = ::accept(listener_, nullptr, nullptr);
    if (peer < 0) return;
    std::vector<uint8_t> message(kx::wire::kMaxRequestBytes);
    for (;;) {
      ssize_t n = ::recv(peer, message.data(), message.size(), 0);
      if (n < static_cast<ssize_t>(sizeof(kx::wire::RequestHeader))) break;
      kx::wire::RequestHeader request;
      std::memcpy(&request, message.data(), sizeof(request));
      Answer answer = answer_(static_cast<kx::wire::Code>(request.code),
                              Bytes(message.begin() + sizeof(request), message.begin() + n));
      kx::wire::ReplyHeader head{kx::wire::kMagic, kx::wire::kVersion, request.code, request.sequence,
                                 static_cast<uint32_t>(answer.payload.size()), answer.status,
                                 answer.fd >= 0 ? kx::wire::kReplyHasFd : 0u};
      Bytes reply(sizeof(head) + answer.payload.size());
      std::memcpy(reply.data(), &head, sizeof(head));
      if (!answer.payload.empty()) std::memcpy(reply.data() + sizeof(head), answer.payload.data(), answer.payload.size());
      iovec io{reply.data(), reply.size()};
      msghdr msg{};
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      if (answer.fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &answer.fd, sizeof(int));
      }
      ::sendmsg(peer, &msg, MSG_NOSIGNAL);
      if (answer.fd >= 0) ::close(answer.fd);
    }
    ::close(peer);
  }

  Handler answer_;
  std::string dir_, path_;
  int listener_ = -1;
  std::thread thread_;
};

template <typename T>
Bytes Record(const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  return Bytes(p, p + sizeof(value));
}

// Frame memory of `bytes`, each byte its offset's low byte.
int FrameMemory(size_t bytes) {
  int fd = ::memfd_create("frames", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) return -1;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  for (size_t i = 0; i < bytes; ++i) static_cast<uint8_t*>(p)[i] = static_cast<uint8_t>(i);
  ::munmap(p, bytes);
  return fd;
}

// A fake host's answer to the requests that open its filter (handle 1), create its pin
// (handle 2) and allocate the pin's frames (`pool`, over memory of `memory` bytes);
// false for any other request.
constexpr uint32_t kFakePin = 2;
bool AnswerPinSetup(kx::wire::Code code, const kx::wire::AllocateFramesReply& pool, size_t memory,
                    FakeHost::Answer* answer) {
  using kx::wire::Code;
  switch (code) {
    case Code::OpenFilter:
    case Code::CreatePin:
      answer->payload = Record(kx::wire::HandleReply{code == Code::OpenFilter ? 1u : kFakePin, 0});
      return true;
    case Code::AllocateFrames:
      answer->payload = Record(pool);
      answer->fd = FrameMemory(memory);
      return true;
    default:
      return false;
  }
}

// Connects to the fake host, opens its filter and creates its pin.
void OpenFakePin(const FakeHost& host, std::shared_ptr<kx::user::Connection>* connection,
                 std::unique_ptr<kx::user::Filter>* filter, std::unique_ptr<kx::user::Pin>* pin) {
  ASSERT_EQ(kx::user::Connection::Open(host.path(), connection), STATUS_SUCCESS);
  ASSERT_EQ(kx::user::Filter::Open(*connection, u"\\\\?\\fake", filter), STATUS_SUCCESS);
  ASSERT_EQ(kx::user::Pin::Create(**filter, 0, Bytes(sizeof(KSDATAFORMAT)), pin), STATUS_SUCCESS);
}

TEST(HostReplies, FrameSizesThatDoNotFitTheMemoryAreRefused) {
  using kx::wire::Code;
  struct Pool {
    const char* name;
    kx::wire::AllocateFramesReply reply;
    size_t memory;  // bytes of the memory passed
    bool taken;
  };
  constexpr uint64_t k4K = 4096;
  const Pool pools[] = {
      {"frames that fit", {8, 4096, k4K, 8 * k4K}, 8 * k4K, true},
      {"a stride whose product wraps to 0", {8, 4096, uint64_t{1} << 61, 8 * k4K}, 8 * k4K, false},
      {"a stride whose product wraps past the memory", {4, 4096, (uint64_t{1} << 62) + 1, 8 * k4K}, 8 * k4K, false},
      {"a frame larger than its stride", {8, 8192, k4K, 16 * k4K}, 16 * k4K, false},
      {"a mapping larger than the memory", {8, 4096, k4K, 8 * k4K}, 4 * k4K, false},
      {"the last frame past the mapping", {8, 4096, k4K, 7 * k4K + 100}, 8 * k4K, false},
      {"no frames", {0, 4096, k4K, 8 * k4K}, 8 * k4K, false},
      {"more frames than a pin has", {65, 64, 64, 65 * 64}, 65 * 64, false},
  };
  for (const Pool& pool : pools) {
    SCOPED_TRACE(pool.name);
    // The frame the host says completed: index, extent and bytes used.
    struct Completed {
      uint32_t index, extent, used;
      bool taken;
    };
    std::vector<Completed> completions = {
        {7, 4096, 4096, true},  {8, 4096, 4096, false}, {1, 4097, 100, false},
        {1, 100, 101, false},   {0xFFFFFFFF, 0, 0, false},
    };
    size_t next = 0;
    FakeHost host([&](Code code, const Bytes&) {
      FakeHost::Answer answer;
      if (AnswerPinSetup(code, pool.reply, pool.memory, &answer) || code != Code::WaitFrame) return answer;
      const Completed& c = completions[next++ % completions.size()];
      KSSTREAM_HEADER header{};
      header.Size = sizeof(header);
      header.FrameExtent = c.extent;
      header.DataUsed = c.used;
      answer.payload = Record(kx::wire::FrameReply{c.index, sizeof(header), STATUS_SUCCESS, 0});
      Bytes bytes = Record(header);
      answer.payload.insert(answer.payload.end(), bytes.begin(), bytes.end());
      return answer;
    });
    std::shared_ptr<kx::user::Connection> connection;
    std::unique_ptr<kx::user::Filter> filter;
    std::unique_ptr<kx::user::Pin> pin;
    ASSERT_NO_FATAL_FAILURE(OpenFakePin(host, &connection, &filter, &pin));
    const NTSTATUS allocated = pin->AllocateFrames(8);
    EXPECT_EQ(allocated, pool.taken ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR);
    if (!pool.taken) continue;
    for (const Completed& c : completions) {
      SCOPED_TRACE("frame " + std::to_string(c.index) + " extent " + std::to_string(c.extent) + " used " +
                   std::to_string(c.used));
      kx::user::Frame frame;
      ASSERT_EQ(pin->WaitFrame(0, &frame), c.taken ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR);
      if (!c.taken) continue;
      // The frame's bytes are its own slice of the memory, all of them readable.
      const size_t at = size_t{c.index} * pool.reply.frameStride;
      EXPECT_EQ(frame.data[0], static_cast<uint8_t>(at));
      EXPECT_EQ(frame.data[c.extent - 1], static_cast<uint8_t>(at + c.extent - 1));
    }
  }
}

// An exchange's reply is checked against the request it answers: frames only of the
// pins taken from and inside their pools, records that fill the reply exactly, a
// refusal of a record that was sent.
TEST(HostReplies, ExchangeRepliesThatDoNotFitTheRequestAreRefused) {
  using kx::wire::Code;
  constexpr uint32_t kPin = kFakePin;
  constexpr uint64_t k4K = 4096;
  auto reply = [](kx::wire::ExchangeReply head, std::vector<kx::wire::ExchangeFrame> frames, size_t extra = 0) {
    Bytes out = Record(head);
    for (const auto& frame : frames) {
      Bytes record = Record(frame);
      out.insert(out.end(), record.begin(), record.end());
      KSSTREAM_HEADER header{};
      header.Size = sizeof(header);
      header.FrameExtent = 4096;
      header.DataUsed = 100;
      Bytes bytes = Record(header);
      bytes.resize(frame.headerLength);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    out.resize(out.size() + extra);
    return out;
  };
  const kx::wire::ExchangeFrame good{kPin, 3, STATUS_SUCCESS, sizeof(KSSTREAM_HEADER)};
  const struct Row {
    const char* name;
    NTSTATUS status;  // the host's
    Bytes payload;
    NTSTATUS result;  // Run's
    bool refused;
  } rows[] = {
      {"a frame of the pin", STATUS_SUCCESS, reply({1, kx::wire::kNoRecord, 1, 0}, {good}), STATUS_SUCCESS, false},
      {"a frame of a pin not taken from", STATUS_SUCCESS,
       reply({1, kx::wire::kNoRecord, 1, 0}, {{kPin + 1, 3, STATUS_SUCCESS, sizeof(KSSTREAM_HEADER)}}),
       STATUS_DEVICE_DATA_ERROR, false},
      {"an index past the pool", STATUS_SUCCESS,
       reply({1, kx::wire::kNoRecord, 1, 0}, {{kPin, 8, STATUS_SUCCESS, sizeof(KSSTREAM_HEADER)}}),
       STATUS_DEVICE_DATA_ERROR, false},
      {"a header shorter than a stream header", STATUS_SUCCESS,
       reply({1, kx::wire::kNoRecord, 1, 0}, {{kPin, 3, STATUS_SUCCESS, 8}}), STATUS_DEVICE_DATA_ERROR, false},
      {"a header past the reply", STATUS_SUCCESS,
       [&] {
         Bytes out = reply({1, kx::wire::kNoRecord, 1, 0}, {good});
         out.resize(out.size() - 1);
         return out;
       }(),
       STATUS_DEVICE_DATA_ERROR, false},
      {"more records counted than sent", STATUS_SUCCESS, reply({1, kx::wire::kNoRecord, 2, 0}, {good}),
       STATUS_DEVICE_DATA_ERROR, false},
      {"bytes after the records", STATUS_SUCCESS, reply({1, kx::wire::kNoRecord, 1, 0}, {good}, 1),
       STATUS_DEVICE_DATA_ERROR, false},
      {"a count past what a reply carries", STATUS_SUCCESS,
       reply({1, kx::wire::kNoRecord, kx::wire::kMaxExchangeFrames + 1, 0}, {}), STATUS_DEVICE_DATA_ERROR, false},
      {"more returns queued than sent", STATUS_TIMEOUT, reply({2, kx::wire::kNoRecord, 0, 0}, {}),
       STATUS_DEVICE_DATA_ERROR, false},
      {"a refused record that was not sent", STATUS_INVALID_HANDLE, reply({0, 2, 0, 0}, {}),
       STATUS_DEVICE_DATA_ERROR, false},
      {"frames with a time-out", STATUS_TIMEOUT, reply({1, kx::wire::kNoRecord, 1, 0}, {good}),
       STATUS_DEVICE_DATA_ERROR, false},
      {"the return refused", STATUS_INVALID_DEVICE_STATE, reply({0, 0, 0, 0}, {}), STATUS_INVALID_DEVICE_STATE,
       true},
      {"the pin refused", STATUS_INVALID_HANDLE, reply({1, 1, 0, 0}, {}), STATUS_INVALID_HANDLE, false},
      {"a refusal without its record", STATUS_INVALID_PARAMETER, {}, STATUS_INVALID_PARAMETER, false},
  };
  const Row* row = nullptr;
  FakeHost host([&](Code code, const Bytes&) {
    FakeHost::Answer answer;
    if (AnswerPinSetup(code, {8, 4096, k4K, 8 * k4K}, 8 * k4K, &answer) || code != Code::Exchange) return answer;
    answer.status = row->status;
    answer.payload = row->payload;
    return answer;
  });
  std::shared_ptr<kx::user::Connection> connection;
  std::unique_ptr<kx::user::Filter> filter;
  std::unique_ptr<kx::user::Pin> pin;
  ASSERT_NO_FATAL_FAILURE(OpenFakePin(host, &connection, &filter, &pin));
  ASSERT_EQ(pin->AllocateFrames(8), STATUS_SUCCESS);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    row = &r;
    kx::user::FrameExchange exchange(*connection);
    exchange.Take(*pin, true);
    exchange.Return(*pin, 5);
    EXPECT_EQ(exchange.Run(0), r.result);
    EXPECT_EQ(exchange.refusal().pin, r.refused ? pin.get() : nullptr);
    if (r.refused) EXPECT_EQ(exchange.refusal().index, 5u);
    if (r.result != STATUS_SUCCESS) {
      EXPECT_TRUE(exchange.frames().empty());
      continue;
    }
    ASSERT_EQ(exchange.frames().size(), 1u);
    const kx::user::Frame& frame = exchange.frames()[0];
    EXPECT_EQ(frame.pin, pin.get());
    EXPECT_EQ(frame.index, 3u);
    EXPECT_EQ(frame.header.DataUsed, 100u);
    // Its bytes are its own slice of the memory.
    EXPECT_EQ(frame.data[0], static_cast<uint8_t>(3 * k4K));
    EXPECT_EQ(frame.data[4095], static_cast<uint8_t>(3 * k4K + 4095));
  }
}

}  // namespace
}  // namespace kxcapture
