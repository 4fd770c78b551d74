// The FPGA's stream: video blocks (frames, or fields in the order 2, 1) each followed
// by an audio block, paced at the input's rate and pulled by the bus.
//
// Time is the caller's: every call that depends on it takes `now`, an instant in
// 100 ns units (as kx::Ticks). The generator owns no thread and reads no clock.
//
// Timing model: from Start (or a change of timing) each refresh period ends with its
// video block and the audio of that period becoming readable at once. Like the
// board's frame FIFO, only the newest two complete periods are kept: a reader that
// falls further behind loses whole periods (frame numbers and the audio counter then
// jump), never part of a block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/stream_format.h"

namespace sim {

enum class ColourFormat : uint8_t {
  kUyvy,   // register 0x06 code 0x00, 2 bytes per pixel
  kYuy2,   // code 0x01, 2 bytes per pixel
  kRgb24,  // code 0x08 (0x0C with bit 2), 3 bytes per pixel, B G R, top line first
};

enum class AudioByteOrder : uint8_t { kBig, kLittle };  // register 0x07: 0x00 / 0x0F

struct StreamConfig {
  // Size of what the FPGA sends: the frame; an interlaced field carries every other
  // line (field code 2 the even lines 0, 2, ..., field code 1 the odd ones).
  uint32_t width = 1920;
  uint32_t height = 1080;
  bool interlaced = false;
  // Video blocks per second as a fraction: the frame rate when progressive, the
  // field rate when interlaced (1080i60: 60/1; 59.94 Hz: 60000/1001).
  uint32_t refresh_num = 60;
  uint32_t refresh_den = 1;
  ColourFormat colour = ColourFormat::kYuy2;
  // Samples per second per channel; 0 sends empty audio blocks.
  uint32_t audio_rate = 48000;
  AudioByteOrder audio_order = AudioByteOrder::kLittle;
  // The FPGA streams while in work mode and either an input is present or its
  // internal test pattern (register 0x08) is on. The pattern replaces the picture
  // (static colour bars) and is what the USB throughput test reads.
  bool input_present = false;
  bool test_pattern = false;
  // Register 0x22 bit 0: every block period lasts two input periods.
  bool halve_frame_rate = false;
  // A picture sampled through a window off its place (the analog digitizer's): line y,
  // column x shows the source's line y + shift_y, column x + shift_x; black beyond the
  // source's edges. The test pattern is not shifted.
  int32_t shift_x = 0;
  int32_t shift_y = 0;

  bool operator==(const StreamConfig&) const = default;
};

// Bytes per picture line of a format.
uint32_t BytesPerLine(const StreamConfig& config);
// True when the generator accepts the config: width 8-4096 and even, height 2-4096,
// 1 to 240 blocks per second, audio rate at most 192000.
bool IsValid(const StreamConfig& config);
// The bytes of picture line `y` of frame `frame` as a valid config sends them, stamp
// included (tests compare captured pictures with it).
std::vector<uint8_t> PictureLine(const StreamConfig& config, uint64_t frame, uint32_t y);

enum class StreamFault : uint8_t {
  kHeaderChecksum,   // the next video header's checksum is wrong
  kTrailerId,        // the next trailer carries another block id than its header
  kTrailerChecksum,  // the next trailer's checksum is wrong (id right)
  kLostChunk,        // the next video block loses 16384 payload bytes (after its first line)
};

// True when `bytes` hold a video block's start (its header checksum right) and,
// after it, a video end sync: the least a stream file must hold to be played.
bool HoldsVideoBlock(const uint8_t* bytes, size_t size);

class StreamGenerator {
 public:
  static constexpr int64_t kNever = INT64_MAX;

  StreamGenerator();
  ~StreamGenerator();
  StreamGenerator(const StreamGenerator&) = delete;
  StreamGenerator& operator=(const StreamGenerator&) = delete;

  // Sets what the FPGA sends. Returns false for a config IsValid refuses; the
  // generator then stays silent until a valid one comes. A block already being read
  // is finished as it was laid out; a change of size, rate or audio rate drops the
  // complete periods not yet begun and restarts the period clock at `now` (the input
  // going away alone keeps them readable). Other
  // changes (byte order, test pattern with an input) apply from the next block.
  bool Configure(const StreamConfig& config, int64_t now);
  const StreamConfig& config() const { return config_; }

  // Work mode. From idle this starts a new stream: unread bytes are dropped, frame
  // numbers, block ids and the audio counter restart at 0. Ignored while running.
  void Start(int64_t now);
  // Idle mode: nothing more is produced; what was complete by `now` stays readable.
  void Stop(int64_t now);
  bool running() const { return running_; }

  // Copies up to `max` bytes that are readable at `now` to `dst`; returns the count
  // (0 when nothing is ready). Reads may cut the stream anywhere.
  size_t Read(uint8_t* dst, size_t max, int64_t now);
  // `now` when bytes are readable, else the instant the next ones will be, else
  // kNever (idle, no input, replay played out).
  int64_t NextDataTime(int64_t now);

  // Arms a fault for the next video block generated (one pending per kind).
  void InjectFault(StreamFault fault);

  // Plays `bytes` in place of the generator, once, while in work mode and the config
  // produces: each period releases as many bytes as the config's own period would
  // carry. Armed faults wait for the generator. Replaces any replay in progress at its next period.
  // The replay ends when it is played out (the generator goes on with the next
  // period) or when the stream stops (Stop: its reader went).
  void Replay(std::vector<uint8_t> bytes);
  // The same from a raw stream file (at most 1 GiB); false when it cannot be read or
  // holds no video block (HoldsVideoBlock).
  bool ReplayFile(const std::string& path);
  void StopReplay();
  bool replaying() const { return replay_ != nullptr; }

  // Periods lost because the reader fell more than two periods behind.
  uint64_t overflowed_periods() const { return overflowed_; }
  // Periods begun (read or dropped) since the stream last started.
  uint64_t periods_begun() const { return next_index_; }

 private:
  friend std::vector<uint8_t> PictureLine(const StreamConfig&, uint64_t, uint32_t);
  struct Timing;
  struct Picture;
  struct Block;
  struct ReplaySource;

  bool Producing() const;
  void EndReplayIfPlayedOut();
  int64_t Clamp(int64_t now);
  void NewEpoch(int64_t now);
  void DropCompletePeriods(int64_t now);
  uint64_t CompletePeriods(int64_t now) const;
  bool BeginBlock(int64_t now);
  size_t PeriodBytes(uint64_t index) const;
  void LayOut(uint64_t index);
  size_t CopyBlock(uint8_t* dst, size_t max);
  size_t CopyVideo(uint8_t* dst, size_t payload_offset, size_t max) const;

  StreamConfig config_;
  bool valid_ = false;
  bool running_ = false;
  int64_t last_now_ = INT64_MIN;  // calls are taken as never going back in time

  // Period clock of the current epoch: period `epoch_index_ + j` ends at
  // epoch_start_ + timing_->End(j), unless production ended first (end_time_).
  // Frame numbers and audio sample numbers continue from epoch_frame_ and
  // epoch_sample_.
  std::unique_ptr<Timing> timing_;
  int64_t epoch_start_ = 0;
  int64_t end_time_ = kNever;
  uint64_t epoch_index_ = 0;
  uint64_t epoch_frame_ = 0;
  uint64_t epoch_sample_ = 0;
  uint64_t next_index_ = 0;  // first period not yet begun
  // The rate the source's sample numbers run at: the audio's, kept while the audio is
  // off (the receiver not letting it out), so that an epoch begun then still counts
  // the source's samples.
  uint32_t sample_rate_ = 0;

  std::shared_ptr<const Picture> picture_;
  std::unique_ptr<Block> block_;  // the block being read, while block_->active
  std::shared_ptr<ReplaySource> replay_;

  uint8_t pending_faults_ = 0;
  uint64_t overflowed_ = 0;
};

}  // namespace sim
