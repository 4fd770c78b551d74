// A reference decoder of the FPGA's stream, for tests. It is deliberately not the
// driver's parser: it keeps every byte until a whole block is there, then reads the
// block straight through, so that its verdicts are easy to trust.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/stream_format.h"
#include "sim/stream_generator.h"

namespace sim {

struct DecodedVideo {
  uint8_t block_id = 0;
  int field_code = 0;        // 0 progressive, 2 even lines, 1 odd lines
  bool header_ok = false;    // header checksum holds
  bool closed = false;       // ended by an end sync (else cut short by another sync)
  bool trailer_ok = false;   // closed, trailer id equals the header's and its checksum holds
  bool trailer_id_ok = false;
  size_t bytes = 0;          // payload bytes
  // From the picture stamps: the first line's frame number and picture line; whole
  // lines in the payload; and whether every line carries that frame number and the
  // line number its place in the block calls for (progressive: 0, 1, 2 ...; field
  // code 2: 0, 2, 4 ...; field code 1: 1, 3, 5 ...).
  bool stamped = false;
  uint32_t frame_number = 0;
  uint32_t first_line = 0;
  uint32_t lines = 0;
  bool lines_consistent = false;
  std::vector<uint8_t> payload;  // only with keep_payload
};

struct DecodedAudio {
  uint32_t length = 0;                       // announced bytes
  std::vector<stream::AudioSample> samples;  // length / 4 stereo samples
};

// One element of the stream in the order it came.
struct DecodedBlock {
  enum class Kind { kVideo, kAudio, kStrayMarker };
  Kind kind;
  size_t index;  // into video() or audio(); for a stray marker the marker byte
};

class StreamDecoder {
 public:
  // `bytes_per_line` (BytesPerLine of the config) is how video lines are cut;
  // `order` how audio samples are read. Announced audio lengths above
  // `max_audio_bytes` are taken as corruption: the sync is skipped.
  StreamDecoder(uint32_t bytes_per_line, AudioByteOrder order, bool keep_payload = false,
                uint32_t max_audio_bytes = 1 << 20);

  // Appends stream bytes; every block that is complete is decoded.
  void Feed(const uint8_t* data, size_t count);

  const std::vector<DecodedBlock>& blocks() const { return blocks_; }
  const std::vector<DecodedVideo>& video() const { return video_; }
  const std::vector<DecodedAudio>& audio() const { return audio_; }
  // Every audio sample in stream order.
  std::vector<stream::AudioSample> AllSamples() const;
  // Bytes that were not part of any block (before the first sync, between blocks).
  uint64_t skipped_bytes() const { return skipped_; }
  // Bytes held for an unfinished block.
  size_t pending_bytes() const { return buffer_.size() - pos_; }

 private:
  // Offset of the next sync at or after `from`, or npos.
  size_t FindSync(size_t from) const;
  bool DecodeOne();
  void AddVideo(size_t header_at, size_t payload_end, const uint8_t* trailer);

  uint32_t bytes_per_line_;
  AudioByteOrder order_;
  bool keep_payload_;
  uint32_t max_audio_bytes_;

  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;          // first byte not yet decoded
  size_t search_from_ = 0;  // resume point of an unfinished search for a block end
  uint64_t skipped_ = 0;

  std::vector<DecodedBlock> blocks_;
  std::vector<DecodedVideo> video_;
  std::vector<DecodedAudio> audio_;
};

}  // namespace sim
