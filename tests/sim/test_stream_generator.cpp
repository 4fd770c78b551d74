// The FPGA's stream as a reader on the bus sees it: content, pacing, faults, replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "sim/stream_decoder.h"
#include "sim/stream_generator.h"

namespace sim {
namespace {

using stream::ExpectedSample;

constexpr int64_t kStart = 1'000'000;  // any instant; streams need not start at 0

StreamConfig Input(uint32_t w, uint32_t h, bool interlaced, uint32_t num, uint32_t den,
                   ColourFormat colour = ColourFormat::kYuy2, uint32_t audio = 48000) {
  StreamConfig c;
  c.width = w;
  c.height = h;
  c.interlaced = interlaced;
  c.refresh_num = num;
  c.refresh_den = den;
  c.colour = colour;
  c.audio_rate = audio;
  c.input_present = true;
  return c;
}

// End of period k (1-based) after `start`, straight from the definition.
int64_t PeriodEnd(const StreamConfig& c, int64_t start, uint64_t k) {
  const uint64_t h = c.halve_frame_rate ? 2 : 1;
  return start + static_cast<int64_t>(k * 10'000'000ull * c.refresh_den * h / c.refresh_num);
}
uint64_t SamplesBy(const StreamConfig& c, uint64_t k) {
  const uint64_t h = c.halve_frame_rate ? 2 : 1;
  return k * c.audio_rate * c.refresh_den * h / c.refresh_num;
}
size_t BlockBytes(const StreamConfig& c, int field_code) {
  const uint32_t lines = field_code == 0 ? c.height : field_code == 2 ? (c.height + 1) / 2 : c.height / 2;
  return size_t{lines} * BytesPerLine(c);
}

// Pulls the stream through reads of `read_size` from instant to instant, as the bus
// does, until `periods` periods have been readable; returns every byte in order.
std::vector<uint8_t> Pull(StreamGenerator& gen, size_t read_size, int64_t until) {
  std::vector<uint8_t> all;
  std::vector<uint8_t> buf(read_size);
  int64_t now = 0;
  for (;;) {
    const int64_t t = gen.NextDataTime(now);
    if (t == StreamGenerator::kNever || t > until) break;
    now = t;
    size_t n;
    while ((n = gen.Read(buf.data(), buf.size(), now)) > 0) all.insert(all.end(), buf.begin(), buf.begin() + n);
  }
  return all;
}

// Everything readable at `now`, read at that one instant.
std::vector<uint8_t> ReadAll(StreamGenerator& gen, int64_t now) {
  std::vector<uint8_t> all;
  std::vector<uint8_t> buf(1 << 16);
  size_t n;
  while ((n = gen.Read(buf.data(), buf.size(), now)) > 0) all.insert(all.end(), buf.begin(), buf.begin() + n);
  return all;
}

StreamDecoder Decode(const StreamConfig& c, const std::vector<uint8_t>& bytes, bool keep = false) {
  StreamDecoder d(BytesPerLine(c), c.audio_order, keep);
  d.Feed(bytes.data(), bytes.size());
  return d;
}

size_t CountSyncs(const std::vector<uint8_t>& s) {
  size_t n = 0;
  for (size_t i = 0; i + 3 < s.size(); ++i)
    n += s[i] == 0x00 && s[i + 1] == 0xFF && s[i + 2] == 0xFF && stream::IsMarker(s[i + 3]);
  return n;
}

// Checks a decoded run of `periods` clean periods that began at frame `first_frame`
// and sample `first_sample`; every failure names the block.
void ExpectClean(const StreamConfig& c, const StreamDecoder& d, uint64_t periods, uint64_t first_frame = 0,
                 uint64_t first_sample = 0) {
  ASSERT_EQ(d.blocks().size(), 2 * periods);
  ASSERT_EQ(d.video().size(), periods);
  EXPECT_EQ(d.skipped_bytes(), 0u);
  EXPECT_EQ(d.pending_bytes(), 0u);
  for (uint64_t i = 0; i < periods; ++i) {
    SCOPED_TRACE("period " + std::to_string(i));
    EXPECT_EQ(d.blocks()[2 * i].kind, DecodedBlock::Kind::kVideo);
    EXPECT_EQ(d.blocks()[2 * i + 1].kind, DecodedBlock::Kind::kAudio);
    const DecodedVideo& v = d.video()[i];
    const int field = c.interlaced ? (i % 2 == 0 ? 2 : 1) : 0;
    EXPECT_TRUE(v.header_ok && v.closed && v.trailer_ok);
    EXPECT_EQ(v.field_code, field);
    EXPECT_EQ(v.bytes, BlockBytes(c, field));
    EXPECT_EQ(v.frame_number, first_frame + (c.interlaced ? i / 2 : i));
    EXPECT_TRUE(v.lines_consistent);
    EXPECT_EQ(v.block_id, static_cast<uint8_t>(i + first_frame * (c.interlaced ? 2 : 1)));
  }
  const std::vector<stream::AudioSample> samples = d.AllSamples();
  const uint64_t first_period = first_frame * (c.interlaced ? 2 : 1);
  ASSERT_EQ(samples.size(), SamplesBy(c, first_period + periods) - SamplesBy(c, first_period));
  for (size_t i = 0; i < samples.size(); ++i)
    ASSERT_EQ(samples[i], ExpectedSample(first_sample + i, c.audio_rate)) << "sample " << i;
}

// ---- content through reads of every size ---------------------------------------

struct PullCase {
  const char* name;
  size_t read_size;
  StreamConfig config;
  uint64_t periods;
};
void PrintTo(const PullCase& c, std::ostream* os) { *os << c.name; }


class StreamPull : public ::testing::TestWithParam<PullCase> {};

TEST_P(StreamPull, DecodesIntoConsecutiveFramesAndUnbrokenAudio) {
  const PullCase& p = GetParam();
  StreamGenerator gen;
  ASSERT_TRUE(gen.Configure(p.config, kStart));
  gen.Start(kStart);
  const std::vector<uint8_t> bytes = Pull(gen, p.read_size, PeriodEnd(p.config, kStart, p.periods));
  // Three syncs a period and no fourth: payloads never look like one.
  EXPECT_EQ(CountSyncs(bytes), 3 * p.periods);
  ExpectClean(p.config, Decode(p.config, bytes), p.periods);
}

StreamConfig BigEndianRgb() {
  StreamConfig c = Input(640, 480, false, 60, 1, ColourFormat::kRgb24, 44100);
  c.audio_order = AudioByteOrder::kBig;
  return c;
}
StreamConfig Halved() {
  StreamConfig c = Input(64, 32, false, 50, 1, ColourFormat::kYuy2, 32000);
  c.halve_frame_rate = true;
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Reads, StreamPull,
    ::testing::Values(PullCase{"tiny", 1, Input(64, 16, false, 60, 1), 6},
                      PullCase{"odd", 4093, Input(720, 480, true, 60000, 1001, ColourFormat::kUyvy), 6},
                      PullCase{"chunk", 16384, Input(1280, 720, false, 60000, 1001), 4},
                      PullCase{"megabyte", 1 << 20, Input(1920, 1080, false, 60, 1), 3},
                      PullCase{"interlaced_1080i", 1 << 20, Input(1920, 1080, true, 60, 1), 4},
                      PullCase{"odd_height_fields", 7, Input(16, 5, true, 50, 1), 6},
                      PullCase{"rgb_big_endian", 65536, BigEndianRgb(), 3},
                      PullCase{"halved_32k", 333, Halved(), 5},
                      PullCase{"no_audio", 4096, Input(64, 16, false, 24, 1, ColourFormat::kYuy2, 0), 3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- pacing ---------------------------------------------------------------------

struct PaceCase {
  const char* name;
  StreamConfig config;
};
void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

class StreamPacing : public ::testing::TestWithParam<PaceCase> {};

TEST_P(StreamPacing, EachPeriodBecomesReadableAtItsEnd) {
  const StreamConfig& c = GetParam().config;
  StreamGenerator gen;
  ASSERT_TRUE(gen.Configure(c, kStart));
  gen.Start(kStart);
  std::vector<uint8_t> buf(8 << 20);
  uint64_t samples = 0;
  for (uint64_t k = 1; k <= 130; ++k) {
    SCOPED_TRACE("period " + std::to_string(k));
    const int64_t end = PeriodEnd(c, kStart, k);
    ASSERT_EQ(gen.Read(buf.data(), buf.size(), end - 1), 0u);
    ASSERT_EQ(gen.NextDataTime(end - 1), end);
    const size_t n = gen.Read(buf.data(), buf.size(), end);
    const uint64_t s = SamplesBy(c, k) - samples;
    samples += s;
    const int field = c.interlaced ? (k % 2 == 1 ? 2 : 1) : 0;
    ASSERT_EQ(n, 8 + BlockBytes(c, field) + 17 + 4 * s);
  }
}

StreamConfig HalvedInterlaced() {
  StreamConfig c = Input(32, 8, true, 60, 1);
  c.halve_frame_rate = true;
  return c;
}

INSTANTIATE_TEST_SUITE_P(Rates, StreamPacing,
                         ::testing::Values(PaceCase{"p60", Input(32, 8, false, 60, 1)},
                                           PaceCase{"p59_94", Input(32, 8, false, 60000, 1001, ColourFormat::kYuy2, 44100)},
                                           PaceCase{"p24", Input(32, 8, false, 24, 1)},
                                           PaceCase{"i50", Input(32, 8, true, 50, 1)},
                                           PaceCase{"i60_halved", HalvedInterlaced()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamPacing, LongRunKeepsExactTime) {
  // 59.94 Hz: after 60000 periods exactly 1001 s have passed, with no drift.
  const StreamConfig c = Input(8, 2, false, 60000, 1001, ColourFormat::kYuy2, 48000);
  StreamGenerator gen;
  ASSERT_TRUE(gen.Configure(c, 0));
  gen.Start(0);
  std::vector<uint8_t> buf(1 << 16);
  int64_t now = 0;
  uint64_t periods = 0, bytes = 0;
  while (periods < 60000) {
    now = gen.NextDataTime(now);
    ASSERT_NE(now, StreamGenerator::kNever);
    size_t n;
    while ((n = gen.Read(buf.data(), buf.size(), now)) > 0) bytes += n;
    ++periods;
  }
  EXPECT_EQ(now, 1001 * int64_t{10'000'000});
  EXPECT_EQ(bytes, 60000 * (8 + 32 + 17) + 48000ull * 1001 * 4);
  EXPECT_EQ(gen.overflowed_periods(), 0u);
}

struct SilenceCase {
  const char* name;
  bool input;
  bool pattern;
  bool start;
  bool valid;
  bool produces;
};
void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class StreamSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(StreamSilence, StreamsOnlyInWorkModeWithAnInputOrThePattern) {
  const SilenceCase& p = GetParam();
  StreamConfig c = Input(32, 8, false, 60, 1);
  c.input_present = p.input;
  c.test_pattern = p.pattern;
  if (!p.valid) c.width = 7;
  StreamGenerator gen;
  EXPECT_EQ(gen.Configure(c, kStart), p.valid);
  if (p.start) gen.Start(kStart);
  std::vector<uint8_t> buf(1 << 16);
  const int64_t later = kStart + 10'000'000;
  EXPECT_EQ(gen.Read(buf.data(), buf.size(), later) > 0, p.produces);
  if (!p.produces) {
    EXPECT_EQ(gen.NextDataTime(later), StreamGenerator::kNever);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StreamSilence,
                         ::testing::Values(SilenceCase{"input", true, false, true, true, true},
                                           SilenceCase{"pattern_without_input", false, true, true, true, true},
                                           SilenceCase{"no_input", false, false, true, true, false},
                                           SilenceCase{"idle", true, true, false, true, false},
                                           SilenceCase{"invalid_config", true, true, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamConfigCheck, RefusesWhatItCannotSend) {
  struct Row {
    const char* what;
    void (*edit)(StreamConfig&);
  };
  const Row rows[] = {
      {"width 0", [](StreamConfig& c) { c.width = 0; }},
      {"odd width", [](StreamConfig& c) { c.width = 641; }},
      {"width 4098", [](StreamConfig& c) { c.width = 4098; }},
      {"height 1", [](StreamConfig& c) { c.height = 1; }},
      {"height 4097", [](StreamConfig& c) { c.height = 4097; }},
      {"rate 0", [](StreamConfig& c) { c.refresh_num = 0; }},
      {"denominator 0", [](StreamConfig& c) { c.refresh_den = 0; }},
      {"below 1 Hz", [](StreamConfig& c) { c.refresh_num = 1000, c.refresh_den = 1001; }},
      {"241 Hz", [](StreamConfig& c) { c.refresh_num = 241; }},
      {"huge terms", [](StreamConfig& c) { c.refresh_num = 2'000'000, c.refresh_den = 1'000'000; }},
      {"audio 192001", [](StreamConfig& c) { c.audio_rate = 192001; }},
      {"colour code", [](StreamConfig& c) { c.colour = static_cast<ColourFormat>(7); }},
      {"byte order", [](StreamConfig& c) { c.audio_order = static_cast<AudioByteOrder>(2); }},
  };
  EXPECT_TRUE(IsValid(Input(1920, 1080, false, 60, 1)));
  EXPECT_TRUE(IsValid(Input(8, 2, true, 240, 1, ColourFormat::kRgb24, 192000)));
  for (const Row& r : rows) {
    StreamConfig c = Input(1920, 1080, false, 60, 1);
    r.edit(c);
    EXPECT_FALSE(IsValid(c)) << r.what;
  }
}

TEST(StreamStop, KeepsWhatWasCompleteThenGoesSilent) {
  const StreamConfig c = Input(32, 8, false, 60, 1);
  StreamGenerator gen;
  gen.Configure(c, kStart);
  gen.Start(kStart);
  // Stop in the middle of the third period: two periods were complete.
  const int64_t stop = (PeriodEnd(c, kStart, 2) + PeriodEnd(c, kStart, 3)) / 2;
  gen.Stop(stop);
  const std::vector<uint8_t> bytes = Pull(gen, 100, PeriodEnd(c, kStart, 10));
  ExpectClean(c, Decode(c, bytes), 2);
  EXPECT_EQ(gen.NextDataTime(PeriodEnd(c, kStart, 10)), StreamGenerator::kNever);

  // Work mode again: a new stream from frame 0, paced from the restart.
  const int64_t restart = PeriodEnd(c, kStart, 20) + 5;
  gen.Start(restart);
  EXPECT_EQ(gen.NextDataTime(restart), PeriodEnd(c, restart, 1));
  ExpectClean(c, Decode(c, Pull(gen, 4096, PeriodEnd(c, restart, 3))), 3);
}

// The source going away mid-period: the periods it completed stay in the FIFO for a
// reader that comes late, as at a stop; when it comes back, the stream goes on with the
// number of the period it cut short, which was never sent.
TEST(StreamStop, TheSourceGoingAwayKeepsWhatWasCompleteForALateReader) {
  const StreamConfig c = Input(32, 8, false, 60, 1);
  StreamGenerator gen;
  gen.Configure(c, kStart);
  gen.Start(kStart);
  ExpectClean(c, Decode(c, Pull(gen, 4096, PeriodEnd(c, kStart, 1))), 1);
  // Gone in the middle of the third period, the second not yet read.
  StreamConfig gone = c;
  gone.input_present = false;
  gen.Configure(gone, (PeriodEnd(c, kStart, 2) + PeriodEnd(c, kStart, 3)) / 2);
  StreamDecoder late = Decode(c, ReadAll(gen, PeriodEnd(c, kStart, 10)));
  ASSERT_EQ(late.video().size(), 1u);
  EXPECT_EQ(late.video()[0].frame_number, 1u);
  EXPECT_EQ(gen.overflowed_periods(), 0u);
  EXPECT_EQ(gen.NextDataTime(PeriodEnd(c, kStart, 10)), StreamGenerator::kNever);
  const int64_t back = PeriodEnd(c, kStart, 20) + 5;
  gen.Configure(c, back);
  StreamDecoder again = Decode(c, Pull(gen, 4096, PeriodEnd(c, back, 1)));
  ASSERT_EQ(again.video().size(), 1u);
  EXPECT_EQ(again.video()[0].block_id, 2u);
}

// ---- the FIFO bound ----------------------------------------------------------

TEST(StreamOverflow, AReaderFarBehindGetsTheNewestTwoPeriods) {
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "progressive");
    const StreamConfig c = Input(32, 8, interlaced, 60, 1);
    StreamGenerator gen;
    gen.Configure(c, kStart);
    gen.Start(kStart);
    // Nothing read for 11 periods (fields: 11 complete, so the newest whole frame is
    // kept with the field after it).
    StreamDecoder d = Decode(c, ReadAll(gen, PeriodEnd(c, kStart, 11)));
    const uint64_t first = interlaced ? 8 : 9;
    ASSERT_EQ(d.video().size(), 11 - first);
    EXPECT_EQ(gen.overflowed_periods(), first);
    for (size_t i = 0; i < d.video().size(); ++i) {
      EXPECT_EQ(d.video()[i].frame_number, interlaced ? (first + i) / 2 : first + i);
      EXPECT_EQ(d.video()[i].field_code, interlaced ? ((first + i) % 2 ? 1 : 2) : 0);
    }
    // The audio counter jumps by what was lost.
    EXPECT_EQ(d.AllSamples().front(), ExpectedSample(SamplesBy(c, first), c.audio_rate));
  }
}

TEST(StreamOverflow, ABlockBegunIsNeverCut) {
  const StreamConfig c = Input(32, 8, false, 60, 1);
  StreamGenerator gen;
  gen.Configure(c, kStart);
  gen.Start(kStart);
  std::vector<uint8_t> bytes(100);
  bytes.resize(gen.Read(bytes.data(), bytes.size(), PeriodEnd(c, kStart, 1)));
  // The rest of period 1 is read ten periods later; then 10 and 11 follow.
  std::vector<uint8_t> rest = ReadAll(gen, PeriodEnd(c, kStart, 11));
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  StreamDecoder d = Decode(c, bytes);
  ASSERT_EQ(d.video().size(), 3u);
  EXPECT_TRUE(d.video()[0].trailer_ok && d.video()[0].lines_consistent);
  EXPECT_EQ(d.video()[0].frame_number, 0u);
  EXPECT_EQ(d.video()[1].frame_number, 9u);
  EXPECT_EQ(gen.overflowed_periods(), 8u);
}

// ---- configuration changes while streaming -----------------------------------

TEST(StreamReconfigure, ANewSizeStartsAfterTheBlockInProgress) {
  const StreamConfig a = Input(32, 8, false, 60, 1);
  StreamConfig b = Input(64, 16, true, 50, 1, ColourFormat::kUyvy, 32000);
  StreamGenerator gen;
  gen.Configure(a, kStart);
  gen.Start(kStart);
  std::vector<uint8_t> bytes(200);
  bytes.resize(gen.Read(bytes.data(), bytes.size(), PeriodEnd(a, kStart, 1)));
  // Changed halfway through period 2: period 1 finishes as begun, period 2 is
  // dropped with the old clock and the new one runs from the change.
  const int64_t change = PeriodEnd(a, kStart, 2) + 3;
  gen.Configure(b, change);
  EXPECT_EQ(gen.NextDataTime(change), change);  // the rest of period 1
  std::vector<uint8_t> rest(1 << 16);
  rest.resize(gen.Read(rest.data(), rest.size(), change));
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  EXPECT_EQ(gen.NextDataTime(change), PeriodEnd(b, change, 1));

  StreamDecoder old_part = Decode(a, bytes);
  ExpectClean(a, old_part, 1);
  // Frame 1 was lost to the change; the new stream goes on from frame 2, field 2 first.
  StreamDecoder d = Decode(b, Pull(gen, 999, PeriodEnd(b, change, 4)));
  ASSERT_EQ(d.video().size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d.video()[i].frame_number, 2 + i / 2);
    EXPECT_EQ(d.video()[i].field_code, i % 2 ? 1 : 2);
    EXPECT_EQ(d.video()[i].bytes, BlockBytes(b, d.video()[i].field_code));
    EXPECT_TRUE(d.video()[i].lines_consistent);
  }
  EXPECT_EQ(d.AllSamples().front(), ExpectedSample(SamplesBy(a, 2), 32000));
}

// A change on the FPGA's side only (the audio's byte order, the colour packing) leaves
// the source's clock running: the next period comes when it would have, with the frame
// and sample numbers it would have had (at 59.94, whose periods carry 800 or 801
// samples, a clock begun again at the change numbers them apart).
TEST(StreamReconfigure, AChangeOnTheFpgasSideKeepsTheSourcesClock) {
  const struct Row {
    const char* name;
    void (*change)(StreamConfig*);
  } rows[] = {
      {"byte order", [](StreamConfig* c) { c->audio_order = AudioByteOrder::kBig; }},
      {"colour", [](StreamConfig* c) { c->colour = ColourFormat::kUyvy; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const StreamConfig a = Input(32, 8, false, 60000, 1001);
    StreamConfig b = a;
    row.change(&b);
    StreamGenerator gen;
    gen.Configure(a, kStart);
    gen.Start(kStart);
    std::vector<uint8_t> first = Pull(gen, 4096, PeriodEnd(a, kStart, 2));
    const int64_t change = PeriodEnd(a, kStart, 2) + 1000;
    gen.Configure(b, change);
    EXPECT_EQ(gen.NextDataTime(change), PeriodEnd(a, kStart, 3));
    std::vector<uint8_t> second = Pull(gen, 4096, PeriodEnd(a, kStart, 4));
    ExpectClean(a, Decode(a, first), 2);
    ExpectClean(b, Decode(b, second), 2, 2, SamplesBy(a, 2));
  }
}

// The receiver's audio going off and on (its rate reads 0 a moment while the driver sets
// the receiver up) leaves the source's clock running too: the field under way when it
// changed keeps its place, so fields still pair as the source's frames, and the frame
// and sample numbers run on as if nothing had changed.
TEST(StreamReconfigure, TheReceiversAudioGoingOffAndOnKeepsTheSourcesFields) {
  const StreamConfig a = Input(32, 8, true, 60000, 1001);
  StreamConfig muted = a;
  muted.audio_rate = 0;
  StreamGenerator gen;
  gen.Configure(a, kStart);
  gen.Start(kStart);
  std::vector<uint8_t> bytes = Pull(gen, 4096, PeriodEnd(a, kStart, 1));
  gen.Configure(muted, PeriodEnd(a, kStart, 1) + 1000);
  gen.Configure(a, PeriodEnd(a, kStart, 1) + 2000);
  std::vector<uint8_t> rest = Pull(gen, 4096, PeriodEnd(a, kStart, 4));
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  ExpectClean(a, Decode(a, bytes), 4);
}

// The source changes while the receiver lets no audio out (as the first board's does
// while its driver sets up the new timing): the source's clock still ran through the
// periods before the change, so the samples that come once the audio is back carry
// the numbers they have on it, never ones already sent.
TEST(StreamReconfigure, ANewTimingWhileTheAudioIsOffKeepsTheSourcesSampleNumbers) {
  const struct Row {
    const char* name;
    StreamConfig next;
  } rows[] = {
      {"a new size", Input(64, 16, false, 60, 1)},
      {"a new rate", Input(32, 8, false, 60000, 1001)},
      {"fields", Input(32, 8, true, 60, 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const StreamConfig a = Input(32, 8, false, 60, 1);
    StreamConfig muted = a;
    muted.audio_rate = 0;
    StreamConfig next_muted = row.next;
    next_muted.audio_rate = 0;
    StreamGenerator gen;
    gen.Configure(a, kStart);
    gen.Start(kStart);
    ExpectClean(a, Decode(a, Pull(gen, 4096, PeriodEnd(a, kStart, 3))), 3);
    const int64_t change = PeriodEnd(a, kStart, 3) + 2000;
    gen.Configure(muted, change - 1000);
    gen.Configure(next_muted, change);
    const StreamDecoder silent = Decode(row.next, Pull(gen, 4096, PeriodEnd(row.next, change, 2)));
    EXPECT_EQ(silent.video().size(), 2u);
    EXPECT_TRUE(silent.AllSamples().empty());
    gen.Configure(row.next, PeriodEnd(row.next, change, 2) + 1000);
    const StreamDecoder d = Decode(row.next, Pull(gen, 4096, PeriodEnd(row.next, change, 4)));
    ASSERT_EQ(d.video().size(), 2u);
    const std::vector<stream::AudioSample> samples = d.AllSamples();
    // The two periods after the unmuting, on the source's clock: three periods of the
    // old timing, two of the new.
    const uint64_t first = SamplesBy(a, 3) + SamplesBy(row.next, 2);
    ASSERT_EQ(samples.size(), SamplesBy(row.next, 4) - SamplesBy(row.next, 2));
    for (size_t i = 0; i < samples.size(); ++i)
      ASSERT_EQ(samples[i], ExpectedSample(first + i, 48000)) << "sample " << i;
  }
}

// ---- faults -----------------------------------------------------------------

struct FaultCase {
  const char* name;
  StreamFault fault;
  bool header_ok, trailer_id_ok, trailer_ok;
  size_t missing;  // payload bytes lost
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class StreamFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(StreamFaults, HitsTheNextBlockOnly) {
  const FaultCase& p = GetParam();
  const StreamConfig c = Input(128, 96, false, 60, 1);  // 24576 bytes a frame
  StreamGenerator gen;
  gen.Configure(c, kStart);
  gen.Start(kStart);
  std::vector<uint8_t> bytes(10);
  bytes.resize(gen.Read(bytes.data(), bytes.size(), PeriodEnd(c, kStart, 1)));
  gen.InjectFault(p.fault);  // block 0 is under way: the fault lands on block 1
  std::vector<uint8_t> rest = Pull(gen, 5000, PeriodEnd(c, kStart, 3));
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  StreamDecoder d = Decode(c, bytes);

  ASSERT_EQ(d.video().size(), 3u);
  ASSERT_EQ(d.audio().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    const DecodedVideo& v = d.video()[i];
    const bool hit = i == 1;
    EXPECT_EQ(v.header_ok, hit ? p.header_ok : true);
    EXPECT_EQ(v.trailer_id_ok, hit ? p.trailer_id_ok : true);
    EXPECT_EQ(v.trailer_ok, hit ? p.trailer_ok : true);
    EXPECT_TRUE(v.closed);
    EXPECT_EQ(v.bytes, BlockBytes(c, 0) - (hit ? p.missing : 0));
    EXPECT_EQ(v.frame_number, i);  // still told by the first line
    EXPECT_EQ(v.lines_consistent, !(hit && p.missing != 0));
  }
  const std::vector<stream::AudioSample> samples = d.AllSamples();
  ASSERT_EQ(samples.size(), 3 * 800u);
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], ExpectedSample(i, 48000));
}

INSTANTIATE_TEST_SUITE_P(Each, StreamFaults,
                         ::testing::Values(FaultCase{"header", StreamFault::kHeaderChecksum, false, true, true, 0},
                                           FaultCase{"trailer_id", StreamFault::kTrailerId, true, false, false, 0},
                                           FaultCase{"trailer_checksum", StreamFault::kTrailerChecksum, true, true,
                                                     false, 0},
                                           FaultCase{"lost_chunk", StreamFault::kLostChunk, true, true, true,
                                                     16384}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamFaults, ALostChunkInASmallBlockTakesWhatThereIs) {
  const StreamConfig c = Input(64, 16, true, 60, 1);  // fields of 1024 bytes
  StreamGenerator gen;
  gen.Configure(c, kStart);
  gen.InjectFault(StreamFault::kLostChunk);
  gen.Start(kStart);
  StreamDecoder d = Decode(c, Pull(gen, 4096, PeriodEnd(c, kStart, 2)));
  ASSERT_EQ(d.video().size(), 2u);
  EXPECT_EQ(d.video()[0].bytes, 0u);
  EXPECT_TRUE(d.video()[0].trailer_ok);
  EXPECT_EQ(d.video()[1].bytes, 1024u);
}

// ---- pictures ----------------------------------------------------------------

// Payload with the stamps blanked, so that only the picture is compared.
std::vector<uint8_t> Picture(const StreamConfig& c, const DecodedVideo& v) {
  std::vector<uint8_t> p = v.payload;
  for (size_t at = 0; at < p.size(); at += BytesPerLine(c)) std::fill_n(p.begin() + at, stream::kStampBytes, 0);
  return p;
}

TEST(StreamPicture, TheInputPatternMovesTheInternalPatternStandsStill) {
  for (ColourFormat colour : {ColourFormat::kYuy2, ColourFormat::kUyvy, ColourFormat::kRgb24}) {
    for (bool pattern : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(colour)) + (pattern ? " pattern" : " input"));
      StreamConfig c = Input(320, 8, false, 60, 1, colour);
      c.input_present = !pattern;
      c.test_pattern = pattern;
      StreamGenerator gen;
      gen.Configure(c, kStart);
      gen.Start(kStart);
      const std::vector<uint8_t> bytes = Pull(gen, 1 << 16, PeriodEnd(c, kStart, 3));
      EXPECT_EQ(CountSyncs(bytes), 9u);
      StreamDecoder d = Decode(c, bytes, true);
      ASSERT_EQ(d.video().size(), 3u);
      for (const DecodedVideo& v : d.video()) {
        EXPECT_TRUE(v.lines_consistent);
        // Legal video only: no byte of a sync.
        EXPECT_EQ(std::count_if(v.payload.begin(), v.payload.end(), [](uint8_t b) { return b == 0 || b == 0xFF; }), 0);
      }
      EXPECT_EQ(Picture(c, d.video()[0]) == Picture(c, d.video()[1]), pattern);
    }
  }
}

TEST(StreamPicture, ThePatternCanBeSwitchedOverAnInputWithoutABreak) {
  StreamConfig c = Input(320, 8, false, 60, 1);
  StreamGenerator gen;
  gen.Configure(c, kStart);
  gen.Start(kStart);
  std::vector<uint8_t> bytes = Pull(gen, 1 << 16, PeriodEnd(c, kStart, 2));
  c.test_pattern = true;
  gen.Configure(c, PeriodEnd(c, kStart, 2) + 1);
  std::vector<uint8_t> rest = Pull(gen, 1 << 16, PeriodEnd(c, kStart, 4));
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  StreamDecoder d = Decode(c, bytes, true);
  ExpectClean(c, d, 4);
  EXPECT_NE(Picture(c, d.video()[1]), Picture(c, d.video()[2]));
  EXPECT_EQ(Picture(c, d.video()[2]), Picture(c, d.video()[3]));
}

// ---- replay ----------------------------------------------------------------

TEST(StreamReplay, PlaysTheFileOncePacedLikeTheStream) {
  const StreamConfig c = Input(64, 16, false, 60, 1);
  StreamGenerator recorder;
  recorder.Configure(c, kStart);
  recorder.Start(kStart);
  const std::vector<uint8_t> recording = Pull(recorder, 1 << 16, PeriodEnd(c, kStart, 3));
  const size_t period = recording.size() / 3;

  StreamGenerator gen;
  gen.Configure(c, kStart);
  std::vector<uint8_t> file(recording);
  file.resize(file.size() - 100);  // a file need not end on a block
  gen.Replay(file);
  gen.InjectFault(StreamFault::kHeaderChecksum);  // faults leave a replay alone
  gen.Start(kStart);
  std::vector<uint8_t> played;
  std::vector<uint8_t> buf(1 << 16);
  for (uint64_t k = 1; k <= 3; ++k) {
    const size_t n = gen.Read(buf.data(), buf.size(), PeriodEnd(c, kStart, k));
    EXPECT_EQ(n, k < 3 ? period : period - 100) << "period " << k;
    played.insert(played.end(), buf.begin(), buf.begin() + n);
  }
  EXPECT_EQ(played, file);
}

TEST(StreamReplay, PlayedOutTheGeneratorGoesOnWithTheNextPeriod) {
  const StreamConfig c = Input(64, 16, false, 60, 1);
  StreamGenerator recorder;
  recorder.Configure(c, kStart);
  recorder.Start(kStart);
  const std::vector<uint8_t> recording = Pull(recorder, 1 << 16, PeriodEnd(c, kStart, 3));
  const size_t period = recording.size() / 3;

  StreamGenerator gen;
  gen.Configure(c, kStart);
  gen.Replay(recording);
  gen.InjectFault(StreamFault::kHeaderChecksum);  // faults leave a replay alone
  gen.Start(kStart);
  EXPECT_EQ(Pull(gen, 1 << 16, PeriodEnd(c, kStart, 3)).size(), 3 * period);
  EXPECT_FALSE(gen.replaying());
  EXPECT_EQ(gen.NextDataTime(PeriodEnd(c, kStart, 3)), PeriodEnd(c, kStart, 4));
  StreamDecoder d = Decode(c, Pull(gen, 1 << 16, PeriodEnd(c, kStart, 5)));
  ASSERT_EQ(d.video().size(), 2u);
  EXPECT_EQ(d.video()[0].frame_number, 3u);
  EXPECT_FALSE(d.video()[0].header_ok);  // the fault was kept for the generator
  EXPECT_TRUE(d.video()[1].header_ok);

  // Stopped during a replay (its reader went), the next stream is the generator's.
  gen.Replay(recording);
  gen.Stop(PeriodEnd(c, kStart, 5));
  EXPECT_FALSE(gen.replaying());
  gen.Start(PeriodEnd(c, kStart, 6));
  d = Decode(c, Pull(gen, 1 << 16, PeriodEnd(c, kStart, 7)));
  ASSERT_EQ(d.video().size(), 1u);
  EXPECT_TRUE(d.video()[0].header_ok);
  EXPECT_EQ(d.video()[0].frame_number, 0u);  // a new stream of its own

  // A replay stopped by hand: the generator goes on at its next period.
  gen.Replay(recording);
  EXPECT_TRUE(gen.replaying());
  gen.StopReplay();
  d = Decode(c, Pull(gen, 1 << 16, PeriodEnd(c, kStart, 8)));
  ASSERT_EQ(d.video().size(), 1u);
  EXPECT_EQ(d.video()[0].frame_number, 1u);
}

TEST(StreamReplay, ReadsAFileAndRefusesOneWithoutABlock) {
  const std::string path = ::testing::TempDir() + "/replay_stream.bin";
  auto write = [&](const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  // One block: a start and an end with a few bytes between.
  std::vector<uint8_t> block(40, 0x55);
  stream::WriteVideoHead(block.data(), 7, 0);
  stream::WriteVideoTail(block.data() + 20, 7);
  std::vector<uint8_t> noise(100000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 7 + i / 256);
  std::vector<uint8_t> badHeader = block;
  badHeader[7] ^= 1;
  std::vector<uint8_t> unclosed(block.begin(), block.begin() + 20);
  const struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
  } refused[] = {
      {"empty", {}}, {"zeros", std::vector<uint8_t>(65536, 0)}, {"noise", noise},
      {"a start whose header is wrong", badHeader}, {"a start never closed", unclosed},
  };
  StreamGenerator gen;
  EXPECT_FALSE(gen.ReplayFile(path + ".missing"));
  for (const Row& row : refused) {
    write(row.bytes);
    EXPECT_FALSE(gen.ReplayFile(path)) << row.name;
    EXPECT_FALSE(gen.replaying()) << row.name;
  }
  std::vector<uint8_t> bytes = noise;
  bytes.insert(bytes.begin() + 500, block.begin(), block.end());
  bytes.resize(600);
  write(bytes);
  ASSERT_TRUE(gen.ReplayFile(path));
  const StreamConfig c = Input(32, 8, false, 60, 1);
  gen.Configure(c, kStart);
  gen.Start(kStart);
  std::vector<uint8_t> out(bytes.size() + 100);
  out.resize(gen.Read(out.data(), bytes.size(), PeriodEnd(c, kStart, 1)));
  EXPECT_EQ(out, bytes);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace sim
