// Test equipment for the stream parser: the probe sync search exactly as the block
// format describes it (the reference the fast search must match), a stream builder
// that lays out video and audio blocks and remembers where their parts begin, and a
// recording output that rebuilds the blocks and audio bytes the parser hands on and
// checks the write contract. Used by the parser tests, the fuzz targets and the
// benchmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/source/avs_capture/stream_parser.h"

namespace streamtest {

// The probe: at each position the candidates are a sync at i and one at i + 1.
inline UCHAR ReferenceFindStreamSync(const UCHAR* b, ULONG length, ULONG* offset) {
  auto marker = [](UCHAR m) { return m == 0xC0 || m == 0xC1 || m == 0x58; };
  *offset = length;
  if (length <= 4) return 0;
  ULONG i = 0;
  while (i < length - 4) {
    if (b[i + 2] != 0xFF) {
      i += 2;
    } else if (b[i + 1] == 0xFF) {
      if (b[i] != 0x00) {
        i += 3;
      } else if (marker(b[i + 3])) {
        *offset = i + 4;
        return b[i + 3];
      } else {
        i += b[i + 3] == 0x00 ? 3 : 4;
      }
    } else if (b[i + 3] != 0xFF) {
      i += 3;
    } else if (b[i + 1] != 0x00) {
      i += 4;
    } else if (marker(b[i + 4])) {
      *offset = i + 5;
      return b[i + 4];
    } else {
      i += b[i + 4] == 0x00 ? 4 : 5;
    }
  }
  return 0;
}

// Video payload dense in sync-like bytes (00, 00 FF, 00 FF FF, markers) but holding
// no whole sync, as the format promises.
inline std::vector<UCHAR> VideoPayload(size_t n, uint32_t seed) {
  static const UCHAR kAlphabet[] = {0x00, 0xFF, 0xFF, 0x00, 0x80, 0xC0, 0xC1, 0x58, 0x10, 0xFF};
  std::mt19937 rng(seed);
  std::vector<UCHAR> p(n);
  for (auto& b : p) b = kAlphabet[rng() % sizeof(kAlphabet)];
  for (size_t i = 0; i + 3 < n; ++i) {
    if (p[i] == 0x00 && p[i + 1] == 0xFF && p[i + 2] == 0xFF && (p[i + 3] == 0xC0 || p[i + 3] == 0xC1 || p[i + 3] == 0x58))
      p[i + 3] = 0x10;
  }
  return p;
}

// Audio payload: any bytes, syncs included (audio is skipped by its length, never searched).
inline std::vector<UCHAR> AudioPayload(size_t n, uint32_t seed) {
  std::vector<UCHAR> p = VideoPayload(n, seed);
  static const UCHAR kSync[] = {0x00, 0xFF, 0xFF, 0xC1, 0x00, 0xFF, 0xFF, 0xC0};
  for (size_t i = 0; i + sizeof(kSync) <= n; i += 37) memcpy(&p[i], kSync, sizeof(kSync));
  return p;
}

struct VideoFaults {
  bool badHeader = false;
  bool trailerIdMismatch = false;
  bool badTrailerChecksum = false;
};

class StreamBuilder {
 public:
  std::vector<UCHAR> bytes;
  // Offsets where a sync, header, trailer, audio length or payload begins or ends:
  // the places a cut sweep probes.
  std::vector<size_t> marks;

  void Video(UCHAR id, ULONG fieldCode, const std::vector<UCHAR>& payload, VideoFaults f = {}) {
    Mark();
    Sync(0xC0);
    UCHAR flags = fieldCode == 0 ? 0x01 : fieldCode == 2 ? 0x80 : 0x00;
    UCHAR h[4] = {id, 0x00, flags, static_cast<UCHAR>(id + flags - 0x40)};
    if (f.badHeader) h[3] ^= 0x01;
    Put(h, 4);
    Put(payload.data(), payload.size());
    Sync(0xC1);
    UCHAR t[5] = {static_cast<UCHAR>(f.trailerIdMismatch ? id + 1 : id), 0x12, 0x34, 0x56, 0};
    t[4] = static_cast<UCHAR>(t[0] + t[1] + t[2] + t[3] - 0x3F);
    if (f.badTrailerChecksum) t[4] ^= 0x01;
    Put(t, 5);
    Mark();
  }
  void Audio(const std::vector<UCHAR>& payload) { AudioAnnounced(payload, static_cast<ULONG>(payload.size())); }
  void AudioAnnounced(const std::vector<UCHAR>& payload, ULONG announced) {
    Mark();
    Sync(0x58);
    UCHAR l[4] = {static_cast<UCHAR>(announced >> 24), static_cast<UCHAR>(announced >> 16),
                  static_cast<UCHAR>(announced >> 8), static_cast<UCHAR>(announced)};
    Put(l, 4);
    Put(payload.data(), payload.size());
    Mark();
  }
  void Raw(const std::vector<UCHAR>& b) { Put(b.data(), b.size()); }

 private:
  void Mark() { marks.push_back(bytes.size()); }
  void Sync(UCHAR marker) {
    Mark();
    UCHAR s[4] = {0x00, 0xFF, 0xFF, marker};
    Put(s, 4);
    Mark();
  }
  void Put(const UCHAR* p, size_t n) {
    bytes.insert(bytes.end(), p, p + n);
    Mark();
  }
};

// Rebuilds what the parser hands on and notes the first broken promise of the write
// contract (first only on a block's first write, counts within the remaining audio, a
// block-size notice only just before a closing write); records the periods measured.
class RecordingOutput : public CStreamParserOutput {
 public:
  struct Block {
    ULONG interlaced = 0;
    ULONG topDown = 0;
    ULONG fieldCode = 0;
    std::vector<UCHAR> bytes;
    bool otherSize = false;   // told of another size than the format's frame (field) before it closed
    bool lostChunks = false;  // told short by lost chunks before it closed
    bool operator==(const Block&) const = default;
  };
  std::vector<Block> closed;
  std::vector<int64_t> periods;  // each FrameDurationChanged, in order
  int firstTold = 0;              // blocks closed when the first came
  std::vector<int> toldAt;        // blocks closed when each came
  // Each AudioMissing: the blocks closed when it came, and its bytes.
  std::vector<std::pair<int, ULONG>> missing;
  ULONG abandoned = 0;  // blocks begun and never closed
  std::vector<UCHAR> audio;
  ULONG resyncs = 0;
  bool settling = false;
  std::string violation;
  // What PeriodsLost answers, and the field codes it was told.
  ULONG givesUp = 0;
  std::vector<ULONG> lossesTold;

  BOOLEAN IsSettling() override { return settling; }
  void Resync() override { ++resyncs; }
  void WriteVideo(const UCHAR* bytes, ULONG count, ULONG interlaced, ULONG topDown, ULONG fieldCode, BOOLEAN first,
                  BOOLEAN last) override {
    if (first) {
      if (open_) ++abandoned;
      open_ = true;
      current_ = Block{interlaced, topDown, fieldCode, {}};
    } else if (!open_) {
      Fail("a write without first outside a block");
      current_ = Block{interlaced, topDown, fieldCode, {}};
      open_ = true;
    }
    if (current_.fieldCode != fieldCode || current_.interlaced != interlaced) Fail("block kind changed mid-block");
    if (count == 0 && !last) Fail("an empty write that does not close");
    if ((otherSize_ || lostChunks_) && !last) Fail("a block-size notice before a write that does not close");
    current_.bytes.insert(current_.bytes.end(), bytes, bytes + count);
    if (last) {
      current_.otherSize = otherSize_;
      current_.lostChunks = lostChunks_;
      otherSize_ = lostChunks_ = false;
      closed.push_back(current_);
      open_ = false;
    }
  }
  void BlockOfAnotherSize() override {
    if (otherSize_ || lostChunks_) Fail("two block-size notices for one block");
    otherSize_ = true;
  }
  void BlockLostChunks() override {
    if (otherSize_ || lostChunks_) Fail("two block-size notices for one block");
    lostChunks_ = true;
  }
  void FrameDurationChanged(LONGLONG interval) override {
    if (periods.empty()) firstTold = static_cast<int>(closed.size());
    periods.push_back(interval);
    toldAt.push_back(static_cast<int>(closed.size()));
  }
  ULONG PeriodsLost(ULONG fieldCode) override {
    lossesTold.push_back(fieldCode);
    return givesUp;
  }
  void AudioMissing(ULONG bytes) override { missing.push_back({static_cast<int>(closed.size()), bytes}); }
  void PushAudio(const UCHAR* bytes, ULONG count, ULONG remaining) override {
    if (count == 0 || count > remaining) Fail("audio count outside 1..remaining");
    audio.insert(audio.end(), bytes, bytes + count);
  }

 private:
  void Fail(const char* what) {
    if (violation.empty()) violation = what;
  }
  bool open_ = false;
  bool otherSize_ = false;
  bool lostChunks_ = false;
  Block current_;
};

struct ParseResult {
  std::vector<RecordingOutput::Block> closed;
  ULONG abandoned = 0;
  std::vector<UCHAR> audio;
  ULONG unexpectedStarts = 0;
  ULONG trailerIdMismatches = 0;
  ULONG lostChunks = 0;
  std::vector<int64_t> periods;
  int firstTold = 0;
  std::vector<int> toldAt;
  std::string violation;
  std::vector<std::pair<int, ULONG>> missing;
  bool operator==(const ParseResult&) const = default;
};

// Parses `stream` as transfers cut at the (ascending) offsets in `cuts`; the stream's
// audio at `audioRate` samples per second (0: not known); `row` the period a timing row
// gives the frames (0: none).
inline ParseResult Parse(const std::vector<UCHAR>& stream, const std::vector<size_t>& cuts, ULONG frameSize,
                         ULONG topDown, ULONG audioRate = 0, LONGLONG row = 0) {
  StreamParserState state{};
  state.TopDown = topDown;
  state.FrameSize = frameSize;
  state.AudioRate = audioRate;
  CStreamParser::Reset(&state);
  CStreamParser::SetRowInterval(&state, row);
  RecordingOutput out;
  CStreamParser parser(&state, &out);
  size_t from = 0;
  std::vector<size_t> ends(cuts);
  ends.push_back(stream.size());
  for (size_t end : ends) {
    if (end <= from || end > stream.size()) continue;
    // Each transfer in a buffer of its own, so a read past it shows under ASan.
    std::vector<UCHAR> transfer(stream.begin() + from, stream.begin() + end);
    parser.ParseStream(transfer.data(), static_cast<ULONG>(transfer.size()));
    from = end;
  }
  return ParseResult{out.closed,
                     out.abandoned,
                     out.audio,
                     state.UnexpectedStartCount,
                     state.TrailerIdMismatchCount,
                     state.LostChunkCount,
                     out.periods,
                     out.firstTold,
                     out.toldAt,
                     out.violation,
                     out.missing};
}

}  // namespace streamtest
