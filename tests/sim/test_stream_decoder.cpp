// The reference decoder on hand-made streams: the verdicts the generator's tests
// rely on must catch what they claim to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/stream_decoder.h"

namespace sim {
namespace {

using namespace stream;

constexpr uint32_t kBpl = 16;  // 8 pixels of YUY2

// Builds a stream by hand with the library's own framing writers: an 8-byte video head, a 9-byte
// tail, and an 8-byte audio head followed by its payload.
struct Writer {
  std::vector<uint8_t> s;
  void Bytes(std::initializer_list<uint8_t> b) { s.insert(s.end(), b); }
  void Head(uint8_t id, int field) {
    uint8_t h[8];
    WriteVideoHead(h, id, field);
    s.insert(s.end(), h, h + 8);
  }
  void Tail(uint8_t id) {
    uint8_t t[9];
    WriteVideoTail(t, id);
    s.insert(s.end(), t, t + 9);
  }
  // One line: stamp, then filler.
  void Line(uint32_t frame, uint16_t line) {
    uint8_t l[kBpl];
    WriteStamp(l, frame, line);
    // The 0x80 filler is neither 0x00 nor 0xFF, so a line adds no sync-like bytes of its own.
    for (size_t i = kStampBytes; i < kBpl; ++i) l[i] = 0x80;
    s.insert(s.end(), l, l + kBpl);
  }
  void Audio(std::initializer_list<uint8_t> payload) {
    uint8_t h[8];
    // The head carries the payload length in bytes, and that length is how the decoder finds the
    // block's end.
    WriteAudioHead(h, static_cast<uint32_t>(payload.size()));
    s.insert(s.end(), h, h + 8);
    s.insert(s.end(), payload);
  }
};

// Feeds the stream in pieces of feed bytes, so heads, tails and lines cross piece boundaries at
// many different places.
StreamDecoder DecodeInFeeds(const std::vector<uint8_t>& s, size_t feed) {
  StreamDecoder d(kBpl, AudioByteOrder::kLittle);
  // min keeps the last piece inside the buffer: 10 bytes fed by 3 go in as 3, 3, 3 and 1.
  for (size_t at = 0; at < s.size(); at += feed) d.Feed(s.data() + at, std::min(feed, s.size() - at));
  return d;
}

TEST(StreamDecoder, ReadsBlocksWhateverTheFeedSize) {
  Writer w;
  w.Bytes({0x12, 0x00, 0xFF});  // noise before the first sync
  w.Head(7, 2);
  w.Line(5, 0);
  w.Line(5, 2);
  w.Tail(7);
  // Audio may hold sync bytes; its length says where it ends.
  w.Audio({0x00, 0xFF, 0xFF, 0xC1, 0x34, 0x12, 0x02, 0x00});
  for (size_t feed : {size_t{1}, size_t{3}, size_t{1000}}) {
    SCOPED_TRACE("feed " + std::to_string(feed));
    StreamDecoder d = DecodeInFeeds(w.s, feed);
    // One video block and one audio block; the three noise bytes are skipped.
    ASSERT_EQ(d.blocks().size(), 2u);
    EXPECT_EQ(d.skipped_bytes(), 3u);
    const DecodedVideo& v = d.video()[0];
    EXPECT_EQ(v.block_id, 7);
    EXPECT_EQ(v.field_code, 2);
    EXPECT_TRUE(v.header_ok && v.closed && v.trailer_ok);
    // Two lines of 16 bytes each.
    EXPECT_EQ(v.bytes, 2 * kBpl);
    EXPECT_EQ(v.frame_number, 5u);
    EXPECT_EQ(v.lines, 2u);
    EXPECT_TRUE(v.lines_consistent);
    ASSERT_EQ(d.audio().size(), 1u);
    // Little-endian 16-bit values in pairs: 00 FF gives 0xFF00, FF C1 gives 0xC1FF, 34 12 gives
    // 0x1234 and 02 00 gives 0x0002, so the eight bytes form two samples.
    const std::vector<AudioSample> expected = {{static_cast<int16_t>(0xFF00), static_cast<int16_t>(0xC1FF)},
                                               {0x1234, 0x0002}};
    EXPECT_EQ(d.audio()[0].samples, expected);
  }
}

TEST(StreamDecoder, FlagsTornShiftedAndBrokenBlocks) {
  struct Row {
    const char* what;
    void (*write)(Writer&);
    bool header_ok, closed, trailer_ok, consistent;
  };
  const Row rows[] = {
      {"clean", [](Writer& w) { w.Head(1, 0), w.Line(3, 0), w.Line(3, 1), w.Tail(1); }, true, true, true, true},
      {"torn", [](Writer& w) { w.Head(1, 0), w.Line(3, 0), w.Line(4, 1), w.Tail(1); }, true, true, true, false},
      {"line order", [](Writer& w) { w.Head(1, 0), w.Line(3, 1), w.Line(3, 0), w.Tail(1); }, true, true, true, false},
      {"wrong field lines", [](Writer& w) { w.Head(1, 1), w.Line(3, 0), w.Line(3, 2), w.Tail(1); }, true, true, true,
       false},
      {"shifted", [](Writer& w) { w.Head(1, 0), w.Line(3, 0), w.Bytes({0x80}), w.Line(3, 1), w.Tail(1); }, true,
       true, true, false},
      {"header", [](Writer& w) { w.Head(1, 0), w.s[7]++, w.Line(3, 0), w.Tail(1); }, false, true, true, true},
      {"trailer id", [](Writer& w) { w.Head(1, 0), w.Line(3, 0), w.Tail(2); }, true, true, false, true},
      {"trailer checksum", [](Writer& w) { w.Head(1, 0), w.Line(3, 0), w.Tail(1), w.s.back()++; }, true, true, false,
       true},
      {"cut by a start", [](Writer& w) { w.Head(1, 0), w.Line(3, 0), w.Head(2, 0), w.Line(4, 0), w.Tail(2); }, true,
       false, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Writer w;
    r.write(w);
    // A feed size of 5 makes heads, tails and lines straddle the pieces.
    StreamDecoder d = DecodeInFeeds(w.s, 5);
    // Only the first video block is judged; in "cut by a start" the second one decodes as well.
    ASSERT_GE(d.video().size(), 1u);
    const DecodedVideo& v = d.video()[0];
    EXPECT_EQ(v.header_ok, r.header_ok);
    EXPECT_EQ(v.closed, r.closed);
    EXPECT_EQ(v.trailer_ok, r.trailer_ok);
    EXPECT_EQ(v.lines_consistent, r.consistent);
  }
}

TEST(StreamDecoder, StrayMarkersAndAbsurdLengthsAreSkipped) {
  Writer w;
  w.Tail(9);                          // an end without a start
  w.Bytes({0x00, 0xFF, 0xFF, 0x58, 0x7F, 0, 0, 0});  // 2 GB of audio announced
  w.Audio({1, 2, 3, 4});
  StreamDecoder d = DecodeInFeeds(w.s, 4);
  // Three blocks: the lone tail, the refused audio head and the real audio.
  ASSERT_EQ(d.blocks().size(), 3u);
  EXPECT_EQ(d.blocks()[0].kind, DecodedBlock::Kind::kStrayMarker);
  EXPECT_EQ(d.blocks()[0].index, kMarkerVideoEnd);
  EXPECT_EQ(d.blocks()[1].kind, DecodedBlock::Kind::kStrayMarker);
  EXPECT_EQ(d.blocks()[1].index, kMarkerAudio);
  EXPECT_EQ(d.blocks()[2].kind, DecodedBlock::Kind::kAudio);
  // The 9-byte tail less its 4 sync bytes (00 FF FF and a marker) leaves 5.
  EXPECT_EQ(d.skipped_bytes(), 5u + 4u);  // the trailer after the stray sync, the length
  // Nothing is left waiting for more input.
  EXPECT_EQ(d.pending_bytes(), 0u);
}

}  // namespace
}  // namespace sim
