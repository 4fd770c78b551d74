// The stream parser: the fast sync search against the probe, the video copy against a
// byte-wise search, the block format's edge cases, cut invariance and a table of
// corrupted streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <random>
#include <vector>

#include "driver/source/avs_capture/capture_format.h"
#include "driver/source/avs_capture/chips/it6603.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/stream_parser.h"
#include "driver/source/avs_capture/video_copy.h"
#include "tests/driver/test_stream_parser_support.h"

namespace {

using streamtest::AudioPayload;
using streamtest::Parse;
using streamtest::ParseResult;
using streamtest::StreamBuilder;
using streamtest::VideoPayload;

std::vector<UCHAR> Bytes(std::initializer_list<int> v) { return std::vector<UCHAR>(v.begin(), v.end()); }

void ExpectSameAsProbe(const std::vector<UCHAR>& b, const std::string& what) {
  ULONG fastOffset = 0, refOffset = 0;
  UCHAR fast = FindStreamSync(b.data(), static_cast<ULONG>(b.size()), &fastOffset);
  UCHAR ref = streamtest::ReferenceFindStreamSync(b.data(), static_cast<ULONG>(b.size()), &refOffset);
  EXPECT_EQ(fast, ref) << what;
  EXPECT_EQ(fastOffset, refOffset) << what;
}

TEST(FindStreamSync, HandPickedBuffersGiveTheProbeResult) {
  struct Row {
    const char* name;
    std::vector<UCHAR> bytes;
    UCHAR marker;
    ULONG offset;
  };
  const Row rows[] = {
      {"sync at 0", Bytes({0x00, 0xFF, 0xFF, 0xC0, 0x11}), 0xC0, 4},
      {"sync at 1", Bytes({0x22, 0x00, 0xFF, 0xFF, 0x58, 0x11}), 0x58, 5},
      {"four bytes are not searched", Bytes({0x00, 0xFF, 0xFF, 0xC1}), 0, 4},
      // The probe steps 0, 2 and reaches length - 5 = 1: found.
      {"last four bytes, probe lands", Bytes({0x10, 0x10, 0x10, 0x00, 0xFF, 0xFF, 0xC1}), 0xC1, 7},
      // Probe 0 then 2 = length - 4: never reaches 2 - 1; not found.
      {"last four bytes, probe misses", Bytes({0x10, 0x10, 0x00, 0xFF, 0xFF, 0xC1}), 0, 6},
      {"marker 00 chains to the next sync", Bytes({0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xC1, 0x10}), 0xC1, 7},
      {"unknown marker", Bytes({0x00, 0xFF, 0xFF, 0x12, 0x10, 0x10, 0x10}), 0, 7},
      {"no sync in 0xFF run", std::vector<UCHAR>(64, 0xFF), 0, 64},
  };
  for (const Row& r : rows) {
    ULONG offset = 0;
    EXPECT_EQ(FindStreamSync(r.bytes.data(), static_cast<ULONG>(r.bytes.size()), &offset), r.marker) << r.name;
    EXPECT_EQ(offset, r.offset) << r.name;
    ExpectSameAsProbe(r.bytes, r.name);
  }
}

TEST(FindStreamSync, RandomBuffersMatchTheProbeWherever0xFFFalls) {
  std::mt19937 rng(7);
  static const UCHAR kAlphabet[] = {0x00, 0xFF, 0xFF, 0x10, 0xC0, 0xC1, 0x58, 0x00};
  for (int round = 0; round < 20000; ++round) {
    size_t n = rng() % 48;
    std::vector<UCHAR> b(n);
    for (auto& x : b) x = (rng() % 4) ? kAlphabet[rng() % sizeof(kAlphabet)] : static_cast<UCHAR>(rng());
    ExpectSameAsProbe(b, "round " + std::to_string(round));
    if (HasFailure()) return;
  }
}

TEST(FindStreamSync, SparseLongBuffersMatchTheProbe) {
  // Long runs without 0xFF, where the fast search skips, with a sync at each place
  // near the end.
  for (ULONG length = 5; length < 80; ++length) {
    for (ULONG at = 0; at + 4 <= length; ++at) {
      std::vector<UCHAR> b(length, 0x10);
      b[at] = 0x00;
      b[at + 1] = b[at + 2] = 0xFF;
      b[at + 3] = 0xC1;
      ExpectSameAsProbe(b, "length " + std::to_string(length) + " at " + std::to_string(at));
    }
  }
}

// What the video copy stops at, byte by byte: the first 0xFF, or the 0x00 before it;
// a 0x00 as the last byte counts when the byte after it (if readable) is 0xFF.
ULONG ReferenceVideoStop(const std::vector<UCHAR>& b, ULONG count, ULONG readable) {
  ULONG stop = count;
  for (ULONG i = 0; i < count; ++i) {
    if (b[i] == 0xFF) {
      stop = i;
      break;
    }
  }
  if (stop > 0 && stop < readable && b[stop] == 0xFF && b[stop - 1] == 0x00) stop -= 1;
  return stop;
}

// Each vector unit the copy may use, as wide as the processor has; the widest again
// once the test is over.
class CopyUnits {
 public:
  ~CopyUnits() { LimitVideoCopyUnit(kVideoCopyAvx512); }
  template <typename F>
  void ForEach(F&& test) {
    for (ULONG unit : {kVideoCopyAvx512, kVideoCopyAvx2, kVideoCopySse2, kVideoCopyPlain}) {
      SCOPED_TRACE(unit == kVideoCopyAvx512 ? "AVX-512"
                   : unit == kVideoCopyAvx2 ? "AVX2"
                   : unit == kVideoCopySse2 ? "SSE2"
                                            : "memchr and memcpy");
      LimitVideoCopyUnit(unit);
      test();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
};

TEST(CopyVideoUntilSync, StopsWhereTheByteWiseSearchStopsAndCopiesOnlyThatFar) {
  CopyUnits units;
  units.ForEach([] {
    // A possible sync at each place around the copy's 64-byte steps, the 256 bytes from
    // which a line is copied in one pass and the 16 KiB from which it streams, with and
    // without a 0x00 before its 0xFF, the count ending right at it or just before it,
    // into a destination on and off a 16- and a 32-byte boundary.
    const ULONG kPiece = 16 * 1024;
    const ULONG places[] = {0,          1,          63,          64,          255,        256,
                            300,        3839,       3840,        kPiece - 2,  kPiece - 1, kPiece,
                            kPiece + 1, kPiece + 63, kPiece + 64, 2 * kPiece - 1, 2 * kPiece, 3 * kPiece + 5};
    for (ULONG at : places) {
      for (bool zeroBefore : {false, true}) {
        for (ULONG shorter : {0u, 1u, 2u}) {
          const ULONG readable = 3 * kPiece + 64;
          std::vector<UCHAR> src(readable);
          for (ULONG i = 0; i < readable; ++i) src[i] = static_cast<UCHAR>(0x10 + i % 200);
          src[at] = 0xFF;
          if (zeroBefore && at > 0) src[at - 1] = 0x00;
          // The count ends at the 0xFF, before it (the 0x00 last), or runs past it.
          const ULONG count = at + 1 > shorter ? at + 1 - shorter : at + 1;
          for (ULONG reach : {count, readable}) {
            SCOPED_TRACE("0xFF at " + std::to_string(at) + (zeroBefore ? " after 0x00" : "") + ", count " +
                         std::to_string(count) + ", readable " + std::to_string(reach));
            const ULONG expected = ReferenceVideoStop(src, count, reach);
            ASSERT_EQ(CopyVideoUntilSync(nullptr, src.data(), count, reach), expected);
            for (ULONG offset : {0u, 1u, 15u, 17u, 31u}) {
              SCOPED_TRACE("destination " + std::to_string(offset) + " past a 32-byte boundary");
              std::vector<UCHAR> dst(readable + 32, 0xEE);
              ASSERT_EQ(CopyVideoUntilSync(dst.data() + offset, src.data(), count, reach), expected);
              ASSERT_TRUE(std::equal(src.begin(), src.begin() + expected, dst.begin() + offset));
              ASSERT_EQ(std::count(dst.begin(), dst.end(), 0xEE), static_cast<long>(readable + 32 - expected))
                  << "nothing outside the stop is written";
            }
          }
        }
      }
    }
    // Long payload without a possible sync is copied whole; none to copy gives 0.
    std::vector<UCHAR> src(5 * kPiece + 3, 0x42), dst(src.size());
    EXPECT_EQ(CopyVideoUntilSync(dst.data(), src.data(), static_cast<ULONG>(src.size()), static_cast<ULONG>(src.size())),
              src.size());
    EXPECT_TRUE(dst == src);
    EXPECT_EQ(CopyVideoUntilSync(dst.data(), src.data(), 0, 4), 0u);
  });
}

TEST(CopyVideoUntilSync, RandomPayloadStopsWhereTheByteWiseSearchStops) {
  CopyUnits units;
  units.ForEach([] {
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
      // Mostly payload bytes, now and then a 0x00 or a 0xFF, over a few pieces.
      const ULONG readable = 1 + rng() % 40000;
      std::vector<UCHAR> src(readable);
      const unsigned sparse = 1 + rng() % 20000;
      for (auto& x : src) x = rng() % sparse == 0 ? (rng() % 2 ? 0xFF : 0x00) : static_cast<UCHAR>(0x10 + rng() % 0xE0);
      const ULONG count = readable - rng() % (readable < 3 ? readable : 3);
      const ULONG expected = ReferenceVideoStop(src, count, readable);
      std::vector<UCHAR> dst(readable + 32, 0xEE);
      const ULONG offset = rng() % 32;
      ASSERT_EQ(CopyVideoUntilSync(dst.data() + offset, src.data(), count, readable), expected) << "round " << round;
      ASSERT_TRUE(std::equal(src.begin(), src.begin() + expected, dst.begin() + offset)) << "round " << round;
    }
  });
}

constexpr ULONG kFrame = 128;  // a small progressive frame: 16 x 4 YUY2

// A stream of `blocks` video blocks each followed by an audio block.
StreamBuilder Stream(ULONG fieldMode, ULONG frameSize, int blocks, uint32_t seed) {
  StreamBuilder s;
  for (int i = 0; i < blocks; ++i) {
    ULONG code = fieldMode == 0 ? 0 : (i % 2 == 0 ? 2 : 1);
    ULONG size = fieldMode == 0 ? frameSize : frameSize / 2;
    s.Video(static_cast<UCHAR>(i), code, VideoPayload(size, seed + i));
    s.Audio(AudioPayload(20 + 7 * i, seed + 100 + i));
  }
  return s;
}

struct StreamKind {
  const char* name;
  ULONG fieldMode;  // 0 progressive, 1 interlaced
  ULONG topDown;
  ULONG frameSize;
};
const StreamKind kKinds[] = {
    {"progressive", 0, 1, kFrame},
    {"interlaced", 1, 1, kFrame},
    {"rgb_bottom_up", 0, 0, 192},
};

class CutInvariance : public testing::TestWithParam<StreamKind> {};

TEST_P(CutInvariance, SameBlocksAndAudioWhateverTheTransferBoundaries) {
  const StreamKind k = GetParam();
  StreamBuilder s = Stream(k.fieldMode, k.frameSize, 6, 11);
  ParseResult whole = Parse(s.bytes, {}, k.frameSize, k.topDown);
  ASSERT_EQ(whole.violation, "");
  ASSERT_EQ(whole.closed.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    ULONG size = k.fieldMode == 0 ? k.frameSize : k.frameSize / 2;
    EXPECT_EQ(whole.closed[i].bytes, VideoPayload(size, 11 + i)) << "block " << i;
    EXPECT_EQ(whole.closed[i].fieldCode, k.fieldMode == 0 ? 0u : (i % 2 == 0 ? 2u : 1u));
    EXPECT_EQ(whole.closed[i].topDown, k.topDown);
  }
  std::vector<UCHAR> audio;
  for (int i = 0; i < 6; ++i) {
    auto a = AudioPayload(20 + 7 * i, 111 + i);
    audio.insert(audio.end(), a.begin(), a.end());
  }
  EXPECT_EQ(whole.audio, audio);

  // One cut at every offset around each sync, header, trailer, length and payload
  // edge, and a second cut 1 to 5 bytes later (a tiny transfer in between).
  for (size_t mark : s.marks) {
    for (int d = -9; d <= 9; ++d) {
      long c = static_cast<long>(mark) + d;
      if (c <= 0 || c >= static_cast<long>(s.bytes.size())) continue;
      for (size_t tiny = 0; tiny <= 5; ++tiny) {
        std::vector<size_t> cuts{static_cast<size_t>(c)};
        if (tiny) cuts.push_back(c + tiny);
        ParseResult r = Parse(s.bytes, cuts, k.frameSize, k.topDown);
        ASSERT_EQ(r, whole) << k.name << ": cut at " << c << " and " << (tiny ? c + tiny : 0);
      }
    }
  }
  // Random cuts, down to one-byte transfers.
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    std::vector<size_t> cuts;
    size_t at = 0;
    while (true) {
      at += 1 + rng() % (round % 3 == 0 ? 3 : 40);
      if (at >= s.bytes.size()) break;
      cuts.push_back(at);
    }
    ASSERT_EQ(Parse(s.bytes, cuts, k.frameSize, k.topDown), whole) << k.name << " round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CutInvariance, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<StreamKind>& i) { return std::string(i.param.name); });

// ---- corrupted streams -----------------------------------------------------------

struct CorruptRow {
  const char* name;
  ULONG frameSize;
  // Builds the stream.
  void (*build)(StreamBuilder& s, ULONG frameSize);
  std::vector<UCHAR> closedIds;  // first payload byte of each closed block (see Tagged)
  ULONG unexpected, mismatch, lost;
  ULONG audioBlocks;  // audio blocks delivered (each 16 bytes)
};

// Payload whose first byte names the block, so the closed blocks can be told apart.
std::vector<UCHAR> Tagged(UCHAR tag, size_t n) {
  std::vector<UCHAR> p = VideoPayload(n, tag);
  p[0] = tag;
  return p;
}
void GoodBlock(StreamBuilder& s, UCHAR tag, ULONG size) {
  s.Video(tag, 0, Tagged(tag, size));
  s.Audio(std::vector<UCHAR>(16, tag));
}

const CorruptRow kCorrupt[] = {
    {"bad_header_checksum", kFrame,
     [](StreamBuilder& s, ULONG f) {
       GoodBlock(s, 1, f);
       s.Video(2, 0, Tagged(2, f), {.badHeader = true});
       s.Audio(std::vector<UCHAR>(16, 2));  // arrives in idle: dropped
       GoodBlock(s, 3, f);
     },
     {1, 3}, 0, 0, 0, 2},
    {"trailer_id_mismatch", kFrame,
     [](StreamBuilder& s, ULONG f) {
       GoodBlock(s, 1, f);
       s.Video(2, 0, Tagged(2, f), {.trailerIdMismatch = true});
       s.Audio(std::vector<UCHAR>(16, 2));
       GoodBlock(s, 3, f);
     },
     {1, 3}, 0, 1, 0, 2},
    {"trailer_checksum", kFrame,
     [](StreamBuilder& s, ULONG f) {
       GoodBlock(s, 1, f);
       s.Video(2, 0, Tagged(2, f), {.badTrailerChecksum = true});
       GoodBlock(s, 3, f);
     },
     {1, 3}, 0, 0, 0, 2},
    {"start_marker_inside_video", kFrame,
     [](StreamBuilder& s, ULONG f) {
       GoodBlock(s, 1, f);
       std::vector<UCHAR> p = Tagged(2, f);
       const UCHAR start[] = {0x00, 0xFF, 0xFF, 0xC0};
       memcpy(&p[40], start, 4);
       s.Video(2, 0, p);
       s.Audio(std::vector<UCHAR>(16, 2));
       GoodBlock(s, 3, f);
     },
     {1, 3}, 1, 0, 0, 2},
    {"lost_16384_chunk", 65536,
     [](StreamBuilder& s, ULONG f) {
       GoodBlock(s, 1, f);
       GoodBlock(s, 2, f - 16384);
       GoodBlock(s, 3, f - 2 * 16384);
     },
     {1, 2, 3}, 0, 0, 2, 3},
    {"short_blocks_not_chunks", 65536,
     [](StreamBuilder& s, ULONG f) {
       GoodBlock(s, 1, f - 100);
       GoodBlock(s, 2, f - 16385);
       GoodBlock(s, 3, f + 16384);  // longer than a frame
     },
     {1, 2, 3}, 0, 0, 0, 3},
    {"two_video_blocks_back_to_back", kFrame,
     [](StreamBuilder& s, ULONG f) {
       GoodBlock(s, 1, f);
       s.Video(2, 0, Tagged(2, f));
       s.Video(3, 0, Tagged(3, f));  // its start marker meets a closed block: idle
       s.Audio(std::vector<UCHAR>(16, 3));
       GoodBlock(s, 4, f);
     },
     {1, 2, 4}, 0, 0, 0, 2},
    {"audio_length_0", kFrame,
     [](StreamBuilder& s, ULONG f) {
       s.Video(1, 0, Tagged(1, f));
       s.Audio({});
       GoodBlock(s, 2, f);
     },
     {1, 2}, 0, 0, 0, 1},
    {"audio_length_above_one_second", kFrame,
     [](StreamBuilder& s, ULONG f) {
       s.Video(1, 0, Tagged(1, f));
       s.AudioAnnounced(std::vector<UCHAR>(16, 1), kStreamMaxAudioBlock + 1);
       GoodBlock(s, 2, f);
     },
     {1, 2}, 0, 0, 0, 1},
};

class CorruptedStreams : public testing::TestWithParam<CorruptRow> {};

TEST_P(CorruptedStreams, GiveTheCountersAndBlocksTheFormatSays) {
  const CorruptRow& row = GetParam();
  StreamBuilder s;
  row.build(s, row.frameSize);
  // Whole, and cut into 1000-byte transfers.
  std::vector<size_t> cuts;
  for (size_t c = 1000; c < s.bytes.size(); c += 1000) cuts.push_back(c);
  for (const auto& cut : {std::vector<size_t>{}, cuts}) {
    ParseResult r = Parse(s.bytes, cut, row.frameSize, 1);
    EXPECT_EQ(r.violation, "");
    std::vector<UCHAR> ids;
    for (const auto& b : r.closed) ids.push_back(b.bytes.empty() ? 0 : b.bytes[0]);
    EXPECT_EQ(ids, row.closedIds);
    EXPECT_EQ(r.unexpectedStarts, row.unexpected);
    EXPECT_EQ(r.trailerIdMismatches, row.mismatch);
    EXPECT_EQ(r.lostChunks, row.lost);
    EXPECT_EQ(r.audio.size(), 16 * row.audioBlocks);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CorruptedStreams, testing::ValuesIn(kCorrupt),
                         [](const testing::TestParamInfo<CorruptRow>& i) { return std::string(i.param.name); });

// ---- a block of another size ----------------------------------------------------------

// A whole block of another size than the format's frame (a field of another size than
// half of it) is told before it closes, wherever the transfers cut it; one short by
// whole chunks is told as chunks lost, and one of the format's size is not told.
TEST(StreamParser, ABlockOfAnotherSizeIsToldBeforeItCloses) {
  enum Told { kNothing, kOtherSize, kLostChunks };
  // A frame of two chunks and a bit: a block can lose one or two whole chunks.
  constexpr ULONG kChunky = 2 * kStreamChunkBytes + 256;
  struct Row {
    const char* name;
    ULONG frameSize;
    ULONG fieldCode;
    ULONG payload;
    Told told;
  };
  const Row rows[] = {
      {"frame", kFrame, 0, kFrame, kNothing},
      {"frame_short", kFrame, 0, kFrame - 16, kOtherSize},
      {"frame_one_more", kFrame, 0, kFrame + 1, kOtherSize},
      {"frame_twice", kFrame, 0, 2 * kFrame, kOtherSize},
      {"frame_half", kFrame, 0, kFrame / 2, kOtherSize},
      {"field", kFrame, 2, kFrame / 2, kNothing},
      {"field_one_more", kFrame, 1, kFrame / 2 + 1, kOtherSize},
      {"field_short", kFrame, 2, kFrame / 2 - 4, kOtherSize},
      {"frame_a_chunk_lost", kChunky, 0, kChunky - kStreamChunkBytes, kLostChunks},
      {"frame_two_chunks_lost", kChunky, 0, kChunky - 2 * kStreamChunkBytes, kLostChunks},
      {"frame_a_chunk_and_a_byte_short", kChunky, 0, kChunky - kStreamChunkBytes - 1, kOtherSize},
      {"frame_a_chunk_more", kChunky, 0, kChunky + kStreamChunkBytes, kOtherSize},
      {"field_a_chunk_lost", 2 * kChunky, 1, kChunky - kStreamChunkBytes, kLostChunks},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StreamBuilder s;
    s.Video(1, row.fieldCode, VideoPayload(row.payload, 3));
    s.Audio(std::vector<UCHAR>(16, 1));
    s.Video(2, row.fieldCode, VideoPayload(row.payload, 4));
    for (ULONG topDown : {0u, 1u}) {
      for (size_t step : {size_t{0}, size_t{7}, size_t{61}, size_t{4099}}) {
        std::vector<size_t> cuts;
        for (size_t at = step; step && at < s.bytes.size(); at += step) cuts.push_back(at);
        ParseResult r = Parse(s.bytes, cuts, row.frameSize, topDown);
        EXPECT_EQ(r.violation, "");
        ASSERT_EQ(r.closed.size(), 2u) << "cut every " << step;
        for (const auto& block : r.closed) {
          EXPECT_EQ(block.otherSize, row.told == kOtherSize) << "cut every " << step;
          EXPECT_EQ(block.lostChunks, row.told == kLostChunks) << "cut every " << step;
        }
        EXPECT_EQ(r.lostChunks, row.told == kLostChunks ? 2u : 0u);
      }
    }
  }
}

// A block some of whose transfers a settle period dropped is not handed on and tells
// nothing of the source's size; the next whole block does again.
TEST(StreamParser, ABlockCutBySettlingTellsNoSize) {
  StreamBuilder s;
  s.Video(1, 0, VideoPayload(kFrame, 3));
  s.Audio(std::vector<UCHAR>(16, 1));
  s.Video(2, 0, VideoPayload(kFrame - 16, 4));
  StreamParserState state{};
  state.TopDown = 1;
  state.FrameSize = kFrame;
  CStreamParser::Reset(&state);
  streamtest::RecordingOutput out;
  CStreamParser parser(&state, &out);
  // The first block's first 40 bytes, then 30 bytes dropped while settling.
  parser.ParseStream(s.bytes.data(), 40);
  out.settling = true;
  parser.ParseStream(s.bytes.data() + 40, 30);
  out.settling = false;
  parser.ParseStream(s.bytes.data() + 70, static_cast<ULONG>(s.bytes.size() - 70));
  EXPECT_EQ(out.violation, "");
  ASSERT_EQ(out.closed.size(), 1u);
  EXPECT_EQ(out.closed[0].bytes, VideoPayload(kFrame - 16, 4));
  EXPECT_TRUE(out.closed[0].otherSize);
  EXPECT_EQ(state.LostChunkCount, 0u);
}

// ---- the period of the blocks ----------------------------------------------------------

// `blocks` video blocks at `num`/`den` blocks per second, each followed by the audio
// of its period at `rate` samples per second, as the FPGA sends it: each block holds
// the samples that came in its period (800.8 on average at 59.94 Hz and 48 kHz).
StreamBuilder TimedStream(int blocks, uint64_t num, uint64_t den, uint64_t rate, ULONG fieldMode = 0) {
  StreamBuilder s;
  for (int i = 0; i < blocks; ++i) {
    const ULONG code = fieldMode == 0 ? 0 : (i % 2 == 0 ? 2 : 1);
    s.Video(static_cast<UCHAR>(i), code, VideoPayload(fieldMode ? kFrame / 2 : kFrame, i));
    const uint64_t samples = (i + 1) * rate * den / num - i * rate * den / num;
    s.Audio(std::vector<UCHAR>(samples * 4, 0x11));
  }
  return s;
}

// The period comes from the audio lengths and the rate: once the bounds the samples
// allow a steady source lie within 50 ppm, the published rate between them (a whole or
// NTSC rate, a timing of the first board's table), told once and exact; never without
// the rate or the audio. A whole number of samples per block takes longest to bound.
TEST(StreamParser, TheBlocksPeriodComesFromTheAudioAfterEach) {
  struct Row {
    const char* name;
    uint64_t num, den;
    ULONG audio;  // samples per second the blocks carry; 0: empty audio blocks
    ULONG known;  // the rate the parser is told
    ULONG fieldMode;
    LONGLONG period;  // 0: none told
    int firstTold;    // blocks counted when it is told
  };
  const Row rows[] = {
      {"60_48k", 60, 1, 48000, 48000, 0, 166666, 27},
      {"59_94_48k", 60000, 1001, 48000, 48000, 0, 166833, 11},
      {"59_94_44k1", 60000, 1001, 44100, 44100, 0, 166833, 12},
      {"59_94_32k", 60000, 1001, 32000, 32000, 0, 166833, 16},
      {"29_97_48k", 30000, 1001, 48000, 48000, 0, 333667, 10},
      {"23_976_48k", 24000, 1001, 48000, 48000, 0, 417083, 11},
      {"50_48k", 50, 1, 48000, 48000, 0, 200000, 22},
      {"fields_59_94_48k", 60000, 1001, 48000, 48000, 1, 166833, 11},
      // 640x480 "72 Hz" (31.5 MHz over 832 x 520): no whole or NTSC rate, a timing of
      // the table.
      {"72_81_48k", 196875, 2704, 48000, 48000, 0, 137346, 12},
      // 1280x1024 at 60.020 Hz (108 MHz over 1688 x 1066), 0.03 % off 60.
      {"60_02_44k1", 108000000, 1688 * 1066, 44100, 44100, 0, 166612, 12},
      {"rate_not_known", 60, 1, 48000, 0, 0, 0, 0},
      {"no_audio", 60, 1, 0, 48000, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StreamBuilder s = TimedStream(120, row.num, row.den, row.audio, row.fieldMode);
    std::vector<size_t> cuts;
    for (size_t at = 1000; at < s.bytes.size(); at += 1000) cuts.push_back(at);
    ParseResult r = Parse(s.bytes, cuts, kFrame, 1, row.known);
    EXPECT_EQ(r.violation, "");
    ASSERT_EQ(r.closed.size(), 120u);
    if (row.period == 0) {
      EXPECT_TRUE(r.periods.empty());
      continue;
    }
    EXPECT_EQ(r.periods, std::vector<int64_t>{row.period}) << "told once, exact";
    EXPECT_EQ(r.firstTold, row.firstTold);
  }
}

// Every rate the first board's timing table names, at every audio rate the board
// sends, is told once within 50 ppm (a whole or NTSC one exactly as ever), within a
// second of blocks.
TEST(StreamParser, EveryRateOfTheFirstBoardsTableIsToldWithin50Ppm) {
  for (size_t row = 0; row < kIt6603TimingRows; ++row) {
    ULONG num = 0, den = 0;
    It6603RowRate(It6603TimingTable[row], &num, &den);
    const double period = 1e7 * den / num;
    LONGLONG exact = 0;
    if (num % den == 0) exact = InputFrameIntervalCentiHz(num / den * 100, FALSE);
    if ((uint64_t{num} * 1001) % (uint64_t{den} * 1000) == 0) {
      const uint64_t whole = uint64_t{num} * 1001 / (uint64_t{den} * 1000);  // N of N x 1000/1001
      exact = static_cast<LONGLONG>((10000000ull * 1001 + whole * 500) / (whole * 1000));
    }
    for (ULONG rate : {48000u, 44100u, 32000u}) {
      SCOPED_TRACE("row " + std::to_string(row) + " at " + std::to_string(rate));
      StreamBuilder s = TimedStream(static_cast<int>(num / den) + 10, num, den, rate);
      ParseResult r = Parse(s.bytes, {}, kFrame, 1, rate);
      ASSERT_EQ(r.periods.size(), 1u);
      if (exact != 0) {
        EXPECT_EQ(r.periods[0], exact);
      } else {
        EXPECT_LE(std::abs(r.periods[0] - period), period * 50e-6) << r.periods[0];
      }
      EXPECT_LE(r.firstTold, static_cast<int>(num / den)) << "blocks counted";
    }
  }
}

// A block whose audio length no steady source gives (corrupted), or that is not whole
// samples, is not counted; a new period is: unknown again at once, then told once known.
TEST(StreamParser, TheMeasuredPeriodSkipsAStrayLengthAndFollowsANewPeriod) {
  StreamBuilder s = TimedStream(30, 60, 1, 48000);
  s.Video(30, 0, VideoPayload(kFrame, 30));
  s.Audio(std::vector<UCHAR>(100 * 4, 0x11));  // a stray length
  s.Video(31, 0, VideoPayload(kFrame, 31));
  s.Audio(std::vector<UCHAR>(801 * 4 + 2, 0x11));  // not whole samples
  for (const StreamBuilder& more : {TimedStream(5, 60, 1, 48000), TimedStream(40, 50, 1, 48000)})
    s.bytes.insert(s.bytes.end(), more.bytes.begin(), more.bytes.end());
  ParseResult r = Parse(s.bytes, {}, kFrame, 1, 48000);
  EXPECT_EQ(r.violation, "");
  // 60 Hz once 27 blocks are counted; the 50 Hz blocks start after 37: the first of
  // them makes the period unknown, and 20 more give it again.
  EXPECT_EQ(r.periods, (std::vector<int64_t>{166666, 10000000, 200000}));
  EXPECT_EQ(r.toldAt, (std::vector<int>{27, 38, 58}));
}

// A block that holds less than its period's sound once the period is known (the
// board's receiver muted while the driver set its audio up) tells the rest as missing,
// so the sound after it keeps its place; before the period is known, and for a block
// within two samples of it (59.94's 800 and 801), nothing is told.
TEST(StreamParser, ABlockShortOfItsPeriodsSoundTellsTheRestMissing) {
  // 800.8 samples a period at 59.94: 801 expected.
  const struct {
    size_t samples;
    std::vector<std::pair<int, ULONG>> missing;
  } cases[] = {{0, {{44, 801 * 4}}}, {320, {{44, 481 * 4}}}, {798, {{44, 3 * 4}}}, {799, {}}, {800, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    StreamBuilder s;
    // Muted from the start: no period yet, so nothing to tell.
    for (int i = 0; i < 3; ++i) {
      s.Video(static_cast<UCHAR>(i), 0, VideoPayload(kFrame, i));
      s.Audio({});
    }
    const StreamBuilder steady = TimedStream(40, 60000, 1001, 48000);
    s.bytes.insert(s.bytes.end(), steady.bytes.begin(), steady.bytes.end());
    s.Video(43, 0, VideoPayload(kFrame, 43));
    s.Audio(std::vector<UCHAR>(c.samples * 4, 0x11));
    s.Video(44, 0, VideoPayload(kFrame, 44));
    ParseResult r = Parse(s.bytes, {}, kFrame, 1, 48000);
    EXPECT_EQ(r.violation, "");
    ASSERT_EQ(r.periods.empty(), false);
    EXPECT_EQ(r.periods.front(), 166833);
    EXPECT_EQ(r.missing, c.missing);
  }
}

// `blocks` blocks of each (num / den Hz) in turn, their ids one count, each rate's
// samples counted from its first block (the FPGA's counter restarts with the source).
StreamBuilder RateChanges(const std::vector<std::array<uint64_t, 3>>& parts, uint64_t rate) {
  StreamBuilder s;
  int id = 0;
  for (const auto& [blocks, num, den] : parts) {
    for (uint64_t i = 0; i < blocks; ++i, ++id) {
      s.Video(static_cast<UCHAR>(id), 0, VideoPayload(kFrame, id));
      const uint64_t samples = (i + 1) * rate * den / num - i * rate * den / num;
      s.Audio(std::vector<UCHAR>(samples * 4, 0x11));
    }
  }
  return s;
}

// A rate that changes under the stream shows within a few periods: the old period is
// followed by unknown, then by the new one, at every audio rate the board sends.
TEST(StreamParser, ARateChangeShowsWithinAFewPeriods) {
  struct Row {
    const char* name;
    uint64_t fromNum, fromDen, toNum, toDen;
    LONGLONG from, to;
    int showsWithin;  // periods after the change when the old period has gone
  };
  // A change of a tenth of a sample per block shows once the samples have drifted by
  // one or two: later at a lower audio rate and for a smaller change.
  const Row rows[] = {
      {"60 to 59.94", 60, 1, 60000, 1001, 166666, 166833, 6},
      {"59.94 to 60", 60000, 1001, 60, 1, 166833, 166666, 5},
      {"60 to 50", 60, 1, 50, 1, 166666, 200000, 2},
      {"1280x1024 at 60.020 to 60", 108000000, 1688 * 1066, 60, 1, 166612, 166666, 12},
  };
  constexpr int kBefore = 60;
  for (const Row& row : rows) {
    for (ULONG rate : {48000u, 44100u, 32000u}) {
      SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(rate));
      StreamBuilder s = RateChanges({{kBefore, row.fromNum, row.fromDen}, {90, row.toNum, row.toDen}}, rate);
      std::vector<size_t> cuts;
      for (size_t at = 700; at < s.bytes.size(); at += 700) cuts.push_back(at);
      ParseResult r = Parse(s.bytes, cuts, kFrame, 1, rate);
      EXPECT_EQ(r.violation, "");
      ASSERT_EQ(r.periods, (std::vector<int64_t>{row.from, kFrameDurationUnknown, row.to}));
      EXPECT_LE(r.toldAt[1] - kBefore, row.showsWithin);
      // The new period is known within about half a second.
      EXPECT_LE(r.toldAt[2] - kBefore, 35);
    }
  }
}

// A source that stopped and came back (its receiver re-locked) counts its samples
// afresh, while the FPGA's ids run on: blocks taken long after the last are not
// counted with it. Counted together, 59.94 Hz fields at 44.1 kHz would be told 59.96.
TEST(StreamParser, BlocksLongAfterTheLastStartTheCountAfresh) {
  class TimedOutput : public streamtest::RecordingOutput {
   public:
    ULONGLONG BlockTime() override { return now; }
    ULONGLONG now = 0;
  };
  const StreamBuilder before = RateChanges({{4, 60000, 1001}}, 44100);
  StreamBuilder after;
  for (int i = 0; i < 60; ++i) {
    after.Video(static_cast<UCHAR>(4 + i), 0, VideoPayload(kFrame, i));
    const uint64_t samples = (i + 1) * 44100ull * 1001 / 60000 - i * 44100ull * 1001 / 60000;
    after.Audio(std::vector<UCHAR>(samples * 4, 0x11));
  }
  StreamParserState state{};
  state.TopDown = 1;
  state.FrameSize = kFrame;
  state.AudioRate = 44100;
  CStreamParser::Reset(&state);
  TimedOutput out;
  CStreamParser parser(&state, &out);
  out.now = 10000000;
  parser.ParseStream(before.bytes.data(), static_cast<ULONG>(before.bytes.size()));
  out.now += 10000000;  // a second later
  parser.ParseStream(after.bytes.data(), static_cast<ULONG>(after.bytes.size()));
  EXPECT_EQ(out.periods, std::vector<int64_t>{166833});
}

// ---- a timing row's period against the counts -------------------------------------------

// The second board's frames carry the period of its receiver's timing row, which the
// receiver detects only half a second after the source changed its rate. The counts
// rule the row's period out within a few blocks of the new rate, at every audio rate
// the boards send: at the first block for a change of a sixth, whose count alone no
// source at the row's rate gives; a change of 1000 ppm once the blocks of the new rate
// have bounds of their own, five or six blocks in. From then on the frames carry
// unknown while the new rate runs: never the old period again. Counts that begin
// afresh at the row's rate keep it; without an audio rate known the row stands.
TEST(StreamParser, ARowsPeriodGoesUnknownWithinAFewBlocksOfANewRate) {
  struct Row {
    const char* name;
    uint64_t fromNum, fromDen, toNum, toDen;
    LONGLONG row;  // the old rate's
    int within;    // blocks of the new rate counted when it goes unknown, at most; 0: never
  };
  const Row rows[] = {
      {"60 to 50", 60, 1, 50, 1, 166666, 1},
      {"50 to 60", 50, 1, 60, 1, 200000, 1},
      {"60 to 59.94", 60, 1, 60000, 1001, 166666, 6},
      {"59.94 to 60", 60000, 1001, 60, 1, 166833, 5},
      {"1280x1024 at 60.020 to 60", 108000000, 1688 * 1066, 60, 1, 166612, 12},
      // A new timing of the same rate (a scan change): the counts begin afresh, a
      // sample or so off the old ones' step.
      {"59.94 begun afresh", 60000, 1001, 60000, 1001, 166833, 0},
  };
  constexpr int kBefore = 60;
  for (const Row& row : rows) {
    for (ULONG rate : {48000u, 44100u, 32000u, 0u}) {
      SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(rate));
      const StreamBuilder s =
          RateChanges({{kBefore, row.fromNum, row.fromDen}, {90, row.toNum, row.toDen}}, rate ? rate : 48000);
      std::vector<size_t> cuts;
      for (size_t at = 700; at < s.bytes.size(); at += 700) cuts.push_back(at);
      const ParseResult r = Parse(s.bytes, cuts, kFrame, 1, rate, row.row);
      EXPECT_EQ(r.violation, "");
      if (rate == 0 || row.within == 0) {
        EXPECT_TRUE(r.periods.empty());
        continue;
      }
      ASSERT_EQ(r.periods, std::vector<int64_t>{kFrameDurationUnknown});
      EXPECT_LE(r.toldAt[0] - kBefore, row.within);
    }
  }
}

// A steady source never loses its row's period to the counts (their jitter of a sample
// a block is a steady source's): every rate of the second board's table, as blocks and
// as the FPGA halves them, at every audio rate the boards send, and with its sound at
// another rate than the driver knows (the receiver tells 48 kHz until it has measured
// the source's).
TEST(StreamParser, ASteadySourceKeepsItsRowsPeriod) {
  std::vector<std::pair<ULONG, ULONG>> seen;
  for (ULONG index = 0; index < kRxTimingRows && RxVideoTimingTable[index].PixelClock != kRxTableEnd; ++index) {
    ULONG num = 0, den = 0;
    RxTimingRowRate(index, &num, &den);
    if (std::find(seen.begin(), seen.end(), std::make_pair(num, den)) != seen.end()) continue;
    seen.emplace_back(num, den);
    for (bool halved : {false, true}) {
      const LONGLONG row = InputFrameIntervalOfRate(num, den, halved);
      const uint64_t blockDen = uint64_t{den} * (halved ? 2 : 1);
      for (auto [sound, known] : {std::pair{48000u, 48000u}, {44100u, 44100u}, {32000u, 32000u}, {44100u, 48000u},
                                  {32000u, 48000u}}) {
        SCOPED_TRACE("row " + std::to_string(index) + (halved ? " halved" : "") + ", sound at " +
                     std::to_string(sound) + ", known " + std::to_string(known));
        const StreamBuilder s = RateChanges({{90, num, blockDen}}, sound);
        const ParseResult r = Parse(s.bytes, {}, kFrame, 1, known, row);
        EXPECT_TRUE(r.periods.empty()) << r.periods.size() << " told, the first at " << r.toldAt[0];
      }
    }
  }
  EXPECT_GT(seen.size(), 40u);
}

// What the counts say of a row, block by block. A stray length rules it out at once (no
// steady source gives it with the blocks before), and a run after it gives it back
// once it tells the period within 50 ppm. Blocks without sound (the sound stopped, or
// has not begun) tell nothing: a count cut short as the sound stopped is undone by
// them, one as it began again is not taken. The same row again keeps the counts'
// verdict; another row stands where the counts allow it and is ruled out where they
// do not.
TEST(StreamParser, TheCountsRuleARowOutAndGiveItBack) {
  StreamParserState state{};
  state.TopDown = 1;
  state.FrameSize = kFrame;
  state.AudioRate = 48000;
  CStreamParser::Reset(&state);
  CStreamParser::SetRowInterval(&state, 166666);
  streamtest::RecordingOutput out;
  CStreamParser parser(&state, &out);
  UCHAR id = 0;
  // `count` blocks of 60 Hz at 48 kHz, each carrying `samples` (~0u: its period's).
  const auto blocks = [&](int count, ULONG samples = ~0u) {
    StreamBuilder s;
    for (int i = 0; i < count; ++i, ++id) {
      s.Video(id, 0, VideoPayload(kFrame, id));
      s.Audio(std::vector<UCHAR>((samples == ~0u ? 800 : samples) * 4, 0x11));
    }
    parser.ParseStream(s.bytes.data(), static_cast<ULONG>(s.bytes.size()));
  };
  blocks(40);
  EXPECT_TRUE(out.periods.empty());
  blocks(1, 100);
  ASSERT_EQ(out.periods, std::vector<int64_t>{kFrameDurationUnknown}) << "at the stray block";
  EXPECT_EQ(out.toldAt, std::vector<int>{41});
  EXPECT_EQ(CStreamParser::FrameDuration(state), kFrameDurationUnknown);
  blocks(40);
  ASSERT_EQ(out.periods, (std::vector<int64_t>{kFrameDurationUnknown, 166666}));
  EXPECT_EQ(out.toldAt[1], 69) << "27 blocks after the stray one";
  blocks(10, 0);
  blocks(30);
  EXPECT_EQ(out.periods.size(), 2u) << "blocks without sound";
  blocks(1, 300);
  blocks(5, 0);
  blocks(1, 300);
  blocks(40);
  EXPECT_EQ(out.periods, (std::vector<int64_t>{kFrameDurationUnknown, 166666, kFrameDurationUnknown, 166666}));
  EXPECT_EQ(out.toldAt, (std::vector<int>{41, 69, 122, 123}));
  // 50 Hz where the counts tell 60: ruled out, again when told again, until a row they allow.
  CStreamParser::SetRowInterval(&state, 200000);
  EXPECT_EQ(CStreamParser::FrameDuration(state), kFrameDurationUnknown);
  blocks(5);
  CStreamParser::SetRowInterval(&state, 200000);
  EXPECT_EQ(CStreamParser::FrameDuration(state), kFrameDurationUnknown);
  CStreamParser::SetRowInterval(&state, 166666);
  EXPECT_EQ(CStreamParser::FrameDuration(state), 166666);
  CStreamParser::SetRowInterval(&state, 166833);
  EXPECT_EQ(CStreamParser::FrameDuration(state), kFrameDurationUnknown) << "59.94 Hz is 1000 ppm off";
  CStreamParser::SetRowInterval(&state, kFrameDurationUnknown);
  EXPECT_EQ(CStreamParser::FrameDuration(state), kFrameDurationUnknown);
  // No row: the period measured.
  CStreamParser::SetRowInterval(&state, 0);
  EXPECT_EQ(CStreamParser::FrameDuration(state), 166666);
  EXPECT_EQ(out.periods.size(), 4u) << "a row set is stored by its caller, not told";
  EXPECT_EQ(out.violation, "");
}

// ---- the edges of transfers ------------------------------------------------------

TEST(StreamParser, EndSyncAtTransferStartOrStraddlingStillClosesTheBlock) {
  StreamBuilder s;
  std::vector<UCHAR> payload = VideoPayload(kFrame, 5);
  s.Video(1, 0, payload);
  size_t endSync = 8 + kFrame;  // sync + header + payload
  for (size_t cut = endSync; cut <= endSync + 9; ++cut) {
    ParseResult r = Parse(s.bytes, {cut}, kFrame, 1);
    ASSERT_EQ(r.closed.size(), 1u) << "cut at " << cut;
    EXPECT_EQ(r.closed[0].bytes, payload) << "cut at " << cut;
  }
}

TEST(StreamParser, HeldBytesThatTurnOutToBePayloadAreWritten) {
  // The first transfer ends in 00 FF inside video data: held, then written when the
  // next transfer shows no sync.
  StreamBuilder s;
  std::vector<UCHAR> payload(kFrame, 0x10);
  payload[60] = 0x00;
  payload[61] = 0xFF;
  payload[62] = 0x10;
  s.Video(1, 0, payload);
  ParseResult r = Parse(s.bytes, {8 + 62}, kFrame, 1);
  ASSERT_EQ(r.closed.size(), 1u);
  EXPECT_EQ(r.closed[0].bytes, payload);
}

TEST(StreamParser, AudioPayloadIsNeverSearchedAndOneByteSpansAreDelivered) {
  StreamBuilder s;
  s.Video(1, 0, VideoPayload(kFrame, 1));
  std::vector<UCHAR> audio = Bytes({0x00, 0xFF, 0xFF, 0xC1, 0x00, 0xFF, 0xFF, 0xC0, 0x01});
  s.Audio(audio);
  s.Video(2, 0, VideoPayload(kFrame, 2));
  size_t audioStart = 8 + kFrame + 9 + 8;
  for (size_t cut = audioStart; cut <= audioStart + audio.size(); ++cut) {
    ParseResult r = Parse(s.bytes, {cut}, kFrame, 1);
    EXPECT_EQ(r.audio, audio) << "cut at " << cut;
    EXPECT_EQ(r.closed.size(), 2u) << "cut at " << cut;
  }
  // The last audio byte alone in a transfer.
  EXPECT_EQ(Parse(s.bytes, {audioStart + audio.size() - 1}, kFrame, 1).audio, audio);
}

TEST(StreamParser, InvalidTrailerNeverClosesTheBlockWhereverItIsCut) {
  StreamBuilder s;
  s.Video(1, 0, VideoPayload(kFrame, 1), {.badTrailerChecksum = true});
  size_t trailer = 8 + kFrame + 4;
  for (size_t cut = trailer - 2; cut <= trailer + 5; ++cut) {
    ParseResult r = Parse(s.bytes, {cut}, kFrame, 1);
    EXPECT_TRUE(r.closed.empty()) << "cut at " << cut;
  }
}

TEST(StreamParser, HeaderSplitAnywhereIsVerifiedWhenComplete) {
  for (bool bad : {false, true}) {
    StreamBuilder s;
    s.Video(1, 0, VideoPayload(kFrame, 1), {.badHeader = bad});
    for (size_t cut = 1; cut <= 8; ++cut) {
      ParseResult r = Parse(s.bytes, {cut}, kFrame, 1);
      EXPECT_EQ(r.closed.size(), bad ? 0u : 1u) << "cut at " << cut;
    }
  }
}

// The settle's transfers hand nothing on: the writer and the sink resynchronise, no
// fault or loss is counted and the next block starts the ids' count afresh. Their
// periods count, so the period is known when the settle ends; a block the settle's end
// cuts into is not handed on either (its rest is no block of its own).
TEST(StreamParser, SettlingTransfersHandNothingOnButCountTheirPeriods) {
  constexpr int kBlocks = 40;
  StreamBuilder s;
  std::vector<size_t> starts;
  std::vector<UCHAR> audioFrom20;
  for (int i = 0; i < kBlocks; ++i) {
    starts.push_back(s.bytes.size());
    s.Video(static_cast<UCHAR>(i), 0, VideoPayload(kFrame, i));
    const uint64_t samples = (i + 1) * 48000ull * 1001 / 60000 - i * 48000ull * 1001 / 60000;
    std::vector<UCHAR> audio = AudioPayload(samples * 4, 500 + i);
    if (i >= 20) audioFrom20.insert(audioFrom20.end(), audio.begin(), audio.end());
    s.Audio(audio);
  }
  struct Case {
    const char* name;
    size_t settleEnd;
    int firstClosed;  // the first block handed on
  };
  const Case cases[] = {
      {"in block 20's audio", starts[20] - 1000, 20},
      {"at block 20's start", starts[20], 20},
      {"in block 20's video", starts[20] + 8 + 60, 21},
      {"in block 20's trailer", starts[20] + 8 + kFrame + 6, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamParserState state{};
    state.TopDown = 1;
    state.FrameSize = kFrame;
    state.AudioRate = 48000;
    CStreamParser::Reset(&state);
    streamtest::RecordingOutput out;
    CStreamParser parser(&state, &out);
    std::vector<size_t> ends;
    for (size_t at = 500; at < c.settleEnd; at += 500) ends.push_back(at);
    ends.push_back(c.settleEnd);
    for (size_t at = c.settleEnd + 500; at < s.bytes.size(); at += 500) ends.push_back(at);
    ends.push_back(s.bytes.size());
    size_t from = 0;
    ULONG settled = 0;
    for (size_t end : ends) {
      out.settling = end <= c.settleEnd;
      settled += out.settling;
      std::vector<UCHAR> transfer(s.bytes.begin() + from, s.bytes.begin() + end);
      parser.ParseStream(transfer.data(), static_cast<ULONG>(transfer.size()));
      from = end;
    }
    EXPECT_EQ(out.violation, "");
    EXPECT_EQ(out.resyncs, settled);
    EXPECT_EQ(state.TransfersParsed, ends.size());
    ASSERT_EQ(out.closed.size(), static_cast<size_t>(kBlocks - c.firstClosed));
    for (size_t k = 0; k < out.closed.size(); ++k)
      EXPECT_EQ(out.closed[k].bytes, VideoPayload(kFrame, c.firstClosed + static_cast<int>(k))) << k;
    // The audio of the blocks after the settle (the sink starts the sound with the
    // first frame the client gets).
    EXPECT_EQ(out.audio, audioFrom20);
    EXPECT_EQ(state.LostBlocks, 0);
    EXPECT_EQ(state.LostChunkCount, 0u);
    EXPECT_EQ(state.UnexpectedStartCount, 0u);
    EXPECT_EQ(state.TrailerIdMismatchCount, 0u);
    // 59.94 Hz, told once 11 blocks were counted: while the settle lasted.
    EXPECT_EQ(out.periods, std::vector<int64_t>{166833});
    EXPECT_EQ(out.firstTold, 0);
  }
}

// A gap in the fields' ids is told to the writer with the field code of the block after
// it; the fields it gives up count as lost, and the sound passes over as many audio
// blocks from there, so that it misses as many periods as the picture. A progressive
// gap tells nothing: no frame spans two blocks.
TEST(StreamParser, AFieldGivenUpAfterALossCountsAndItsPeriodsSoundIsPassedOver) {
  for (ULONG givesUp : {0u, 1u, 2u}) {
    for (bool interlaced : {true, false}) {
      SCOPED_TRACE(testing::Message() << (interlaced ? "interlaced" : "progressive") << ", gives up " << givesUp);
      StreamBuilder s;
      std::vector<UCHAR> kept;
      // Ids 0, 1, 2, then 5, 6, 7, 8: two periods lost; each period's audio its own bytes.
      for (UCHAR id : {0, 1, 2, 5, 6, 7, 8}) {
        const ULONG field = interlaced ? (id % 2 == 0 ? 2 : 1) : 0;
        s.Video(id, field, VideoPayload(interlaced ? kFrame / 2 : kFrame, id));
        const std::vector<UCHAR> audio(8, static_cast<UCHAR>(0x10 + id));
        s.Audio(audio);
        const bool skipped = interlaced && id >= 5 && id < 5 + givesUp;
        if (!skipped) kept.insert(kept.end(), audio.begin(), audio.end());
      }
      StreamParserState state{};
      state.TopDown = 1;
      state.FrameSize = kFrame;
      CStreamParser::Reset(&state);
      streamtest::RecordingOutput out;
      out.givesUp = givesUp;
      CStreamParser(&state, &out).ParseStream(s.bytes.data(), static_cast<ULONG>(s.bytes.size()));
      EXPECT_EQ(out.closed.size(), 7u);
      EXPECT_EQ(out.lossesTold, interlaced ? std::vector<ULONG>{1} : std::vector<ULONG>{});
      EXPECT_EQ(state.LostBlocks, static_cast<LONG>(2 + (interlaced ? givesUp : 0)));
      EXPECT_EQ(out.audio, kept);
    }
  }
}

TEST(StreamParser, ResetClearsStateButKeepsTheFormat) {
  StreamParserState state{};
  state.TopDown = 0x32595559;
  state.FrameSize = 4147200;
  state.State = kParseVideoData;
  state.LostChunkCount = 4;
  state.TailHeld = 3;
  state.AudioRate = 44100;
  state.RunBlocks = 90;
  state.RunSamples = 66000;
  state.PriorLo = StreamPeriodBound{733, 1};
  state.PeriodInterval = 166833;
  CStreamParser::Reset(&state);
  EXPECT_EQ(state.State, 0u);
  // The period is measured afresh at the rate known.
  EXPECT_EQ(state.RunBlocks, 0u);
  EXPECT_EQ(state.RunSamples, 0u);
  EXPECT_EQ(state.PriorLo.Den, 0u);
  EXPECT_EQ(state.PeriodInterval, 0u);
  EXPECT_EQ(state.AudioRate, 44100u);
  EXPECT_EQ(state.LostChunkCount, 0u);
  EXPECT_EQ(state.TailHeld, 0u);
  EXPECT_EQ(state.TopDown, 0x32595559u);
  EXPECT_EQ(state.FrameSize, 4147200u);
  for (UCHAR b : state.BoundaryWindow) EXPECT_EQ(b, 0x80);
}

}  // namespace
