#include "sim/stream_generator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numeric>

namespace sim {

using namespace stream;

namespace {

constexpr uint64_t kTicksPerSecond = 10'000'000;
// Products of the timing fractions stay below this, so no step can overflow.
constexpr uint64_t kProductLimit = uint64_t{1} << 62;
constexpr uint32_t kMaxRateTerm = 1'000'000;
constexpr uint32_t kMaxBlocksPerSecond = 240;
constexpr uint32_t kMaxAudioRate = 192'000;
constexpr size_t kMaxReplayBytes = size_t{1} << 30;

constexpr size_t kHeadBytes = kSyncBytes + kHeaderBytes;
constexpr size_t kTailBytes = kSyncBytes + kTrailerBytes + kSyncBytes + kAudioLengthBytes;
constexpr size_t kTrailerAt = kSyncBytes;  // within the tail
constexpr size_t kAudioHeadAt = kSyncBytes + kTrailerBytes;

// The moving picture: bars 16 units (32 pixels) wide, repeating every 8 bars,
// shifted 4 units per frame and one unit every second line (diagonal stripes).
constexpr size_t kBarUnits = 16;
constexpr size_t kPatternUnits = 8 * kBarUnits;
constexpr uint64_t kUnitsPerFrame = 4;

struct Colour {
  uint8_t y, u, v;  // BT.601, studio range
  uint8_t b, g, r;  // 75 % bars; 0 raised to 1 so that no video byte is 0x00
};
// White, yellow, cyan, green, magenta, red, blue, black.
const Colour kBars[8] = {
    {180, 128, 128, 191, 191, 191}, {162, 44, 142, 1, 191, 191}, {131, 156, 44, 191, 191, 1},
    {112, 72, 58, 1, 191, 1},       {84, 184, 198, 191, 1, 191}, {65, 100, 212, 1, 1, 191},
    {35, 212, 114, 191, 1, 1},      {16, 128, 128, 1, 1, 1},
};

// One place computes the tone so that the generator's table and ExpectedSample
// agree to the bit (x87 builds round differently when a formula is inlined twice).
[[gnu::noinline]] int16_t ToneValue(uint64_t phase, uint32_t rate) {
  const double x = 2.0 * 3.14159265358979323846 * static_cast<double>(phase) / static_cast<double>(rate);
  return static_cast<int16_t>(kToneCentre + std::lround(kToneAmplitude * std::sin(x)));
}

uint32_t LinesOfBlock(const StreamConfig& c, int field_code) {
  if (field_code == 0) return c.height;
  return field_code == 2 ? (c.height + 1) / 2 : c.height / 2;
}

uint8_t FaultBit(StreamFault f) { return static_cast<uint8_t>(1u << static_cast<unsigned>(f)); }

}  // namespace

AudioSample stream::ExpectedSample(uint64_t index, uint32_t rate) {
  if (rate == 0) return {0, 0};
  const uint64_t phase = (index % rate) * kToneHz % rate;
  return {ToneValue(phase, rate), static_cast<int16_t>(index & kCounterMask)};
}

namespace {

// Exact fractions: `b` periods last `a` ticks and `d` periods take `c` of the source's
// sample numbers, which they carry unless the audio is off.
struct PeriodClock {
  uint64_t a = 0, b = 1, c = 0, d = 1;
  uint32_t periods_per_frame = 1;
  uint32_t audio_rate = 0;
  bool carries = false;       // the periods carry their samples
  std::vector<int16_t> tone;  // one cycle of phases

  // `number_rate`: the rate the source's sample numbers run at (the config's audio
  // rate, or while that is 0 the rate it had).
  static bool Make(const StreamConfig& config, uint32_t number_rate, PeriodClock* t) {
    const uint64_t num = config.refresh_num;
    const uint64_t den = config.refresh_den;
    if (num == 0 || den == 0 || num > kMaxRateTerm || den > kMaxRateTerm) return false;
    if (num < den || num > den * kMaxBlocksPerSecond) return false;
    if (config.audio_rate > kMaxAudioRate || number_rate > kMaxAudioRate) return false;
    if (config.audio_rate != 0) number_rate = config.audio_rate;
    uint64_t a = kTicksPerSecond * den * (config.halve_frame_rate ? 2 : 1);
    uint64_t b = num;
    uint64_t g = std::gcd(a, b);
    a /= g;
    b /= g;
    if (a > kProductLimit / b) return false;
    uint64_t c = uint64_t{number_rate} * a;  // below 2^62: rate < 2^18, a < 2^45
    uint64_t d = b * kTicksPerSecond;
    g = std::gcd(c, d);
    if (g == 0) g = 1;
    c /= g;
    d /= g;
    if (c != 0 && c > kProductLimit / d) return false;
    if (t != nullptr) {
      t->a = a;
      t->b = b;
      t->c = c;
      t->d = d;
      t->periods_per_frame = config.interlaced ? 2 : 1;
      t->audio_rate = config.audio_rate;
      t->carries = config.audio_rate != 0;
      t->tone.clear();
      if (config.audio_rate != 0) {
        const uint32_t cycle = config.audio_rate / std::gcd(config.audio_rate, kToneHz);
        t->tone.resize(cycle);
        for (uint32_t m = 0; m < cycle; ++m)
          t->tone[m] = ToneValue(uint64_t{m} * kToneHz % config.audio_rate, config.audio_rate);
      }
    }
    return true;
  }
  // End of period j of the epoch, in ticks from its start.
  int64_t End(uint64_t j) const { return static_cast<int64_t>((j / b) * a + ((j % b) + 1) * a / b); }
  // Periods complete `elapsed` ticks after the start.
  uint64_t Count(int64_t elapsed) const {
    const uint64_t e = static_cast<uint64_t>(elapsed);
    return (e / a) * b + ((e % a + 1) * b - 1) / a;
  }
  // Sample numbers taken by the first j periods.
  uint64_t Samples(uint64_t j) const { return (j / d) * c + (j % d) * c / d; }
  // Samples period j carries.
  uint64_t Carried(uint64_t j) const { return carries ? Samples(j + 1) - Samples(j) : 0; }
};

}  // namespace

struct StreamGenerator::Timing : PeriodClock {};

// A picture line source: a strip of pixels from which every line is one slice. A
// shifted picture keeps one whole line per slice instead, its edges black.
struct StreamGenerator::Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  ColourFormat colour = ColourFormat::kYuy2;
  bool test_pattern = false;
  int32_t shift_x = 0;
  int32_t shift_y = 0;
  size_t unit_bytes = 4;  // two pixels
  std::vector<uint8_t> strip;
  std::vector<uint8_t> shifted;  // kPatternUnits lines
  std::vector<uint8_t> black;    // one line

  Picture(const StreamConfig& c)
      : width(c.width),
        height(c.height),
        colour(c.colour),
        test_pattern(c.test_pattern),
        shift_x(c.test_pattern ? 0 : c.shift_x),
        shift_y(c.test_pattern ? 0 : c.shift_y) {
    unit_bytes = colour == ColourFormat::kRgb24 ? 6 : 4;
    const size_t line_units = width / 2;
    if (shift_x != 0 || shift_y != 0) {
      const size_t line_bytes = line_units * unit_bytes;
      black.resize(line_bytes);
      for (uint32_t x = 0; x < width; ++x) Put(black.data(), x, kBars[7]);
      shifted.resize(kPatternUnits * line_bytes);
      for (size_t first = 0; first < kPatternUnits; ++first) {
        uint8_t* line = &shifted[first * line_bytes];
        for (uint32_t x = 0; x < width; ++x) {
          const int64_t q = int64_t{x} + shift_x;  // the source's column
          const bool inside = q >= 0 && q < int64_t{width};
          Put(line, x, inside ? kBars[((first + static_cast<size_t>(q) / 2) / kBarUnits) % 8] : kBars[7]);
        }
      }
      return;
    }
    const size_t units = test_pattern ? line_units : line_units + kPatternUnits;
    strip.resize(units * unit_bytes);
    for (size_t u = 0; u < units; ++u) {
      const size_t bar = test_pattern ? u * 8 / line_units : (u / kBarUnits) % 8;
      uint8_t* unit = strip.data() + u * unit_bytes;
      Put(unit, 0, kBars[bar]);
      Put(unit, 1, kBars[bar]);
    }
  }
  // Pixel x of a line (4:2:2 takes its chroma from the even pixel of each pair).
  void Put(uint8_t* line, uint32_t x, const Colour& k) const {
    if (colour == ColourFormat::kRgb24) {
      uint8_t* p = line + size_t{x} * 3;
      p[0] = k.b, p[1] = k.g, p[2] = k.r;
      return;
    }
    uint8_t* p = line + size_t{x / 2} * 4;
    const bool even = x % 2 == 0;
    if (colour == ColourFormat::kYuy2) {
      if (even) p[0] = k.y, p[1] = k.u, p[3] = k.v;
      else p[2] = k.y;
    } else {
      if (even) p[0] = k.u, p[1] = k.y, p[2] = k.v;
      else p[3] = k.y;
    }
  }
  bool Matches(const StreamConfig& c) const {
    return width == c.width && height == c.height && colour == c.colour && test_pattern == c.test_pattern &&
           shift_x == (c.test_pattern ? 0 : c.shift_x) && shift_y == (c.test_pattern ? 0 : c.shift_y);
  }
  const uint8_t* Line(uint64_t frame, uint32_t y) const {
    if (test_pattern) return strip.data();
    if (!shifted.empty()) {
      const int64_t source = int64_t{y} + shift_y;
      if (source < 0 || source >= int64_t{height}) return black.data();
      const size_t first = (frame * kUnitsPerFrame + static_cast<uint64_t>(source) / 2) % kPatternUnits;
      return shifted.data() + first * black.size();
    }
    return strip.data() + ((frame * kUnitsPerFrame + y / 2) % kPatternUnits) * unit_bytes;
  }
};

struct StreamGenerator::ReplaySource {
  std::vector<uint8_t> bytes;
  size_t pos = 0;  // first byte not yet given to a period
  bool Done() const { return pos >= bytes.size(); }
};

// The period being read: video block then audio block, laid out when it is begun.
struct StreamGenerator::Block {
  bool active = false;
  size_t size = 0;
  size_t offset = 0;
  // Replayed period: a slice of the source.
  std::shared_ptr<ReplaySource> raw;
  size_t raw_from = 0;
  // Generated period.
  uint8_t head[kHeadBytes] = {};
  uint8_t tail[kTailBytes] = {};
  size_t payload = 0;  // video bytes sent
  size_t drop_at = 0;  // payload offset where the lost chunk was
  size_t drop_len = 0;
  uint64_t frame = 0;
  int field_code = 0;
  uint32_t bpl = 0;
  std::shared_ptr<const Picture> picture;
  std::vector<uint8_t> audio;
};

uint32_t BytesPerLine(const StreamConfig& config) {
  return config.width * (config.colour == ColourFormat::kRgb24 ? 3 : 2);
}

std::vector<uint8_t> PictureLine(const StreamConfig& config, uint64_t frame, uint32_t y) {
  if (!IsValid(config) || y >= config.height) return {};
  const StreamGenerator::Picture picture(config);
  const uint8_t* line = picture.Line(frame, y);
  std::vector<uint8_t> bytes(line, line + BytesPerLine(config));
  WriteStamp(bytes.data(), static_cast<uint32_t>(frame), static_cast<uint16_t>(y));
  return bytes;
}

bool IsValid(const StreamConfig& c) {
  if (c.width < 8 || c.width > 4096 || c.width % 2 != 0) return false;
  if (c.height < 2 || c.height > 4096) return false;
  if (c.colour != ColourFormat::kUyvy && c.colour != ColourFormat::kYuy2 && c.colour != ColourFormat::kRgb24)
    return false;
  if (c.audio_order != AudioByteOrder::kBig && c.audio_order != AudioByteOrder::kLittle) return false;
  return PeriodClock::Make(c, 0, nullptr);
}

StreamGenerator::StreamGenerator() : block_(std::make_unique<Block>()) {}
StreamGenerator::~StreamGenerator() = default;

int64_t StreamGenerator::Clamp(int64_t now) {
  last_now_ = std::max(last_now_, now);
  return last_now_;
}

bool StreamGenerator::Producing() const {
  return running_ && valid_ && (config_.input_present || config_.test_pattern);
}

bool StreamGenerator::Configure(const StreamConfig& config, int64_t now) {
  now = Clamp(now);
  const StreamConfig& o = config_;
  const bool was_producing = Producing();
  const bool valid = IsValid(config);
  // The colour packing and the audio's byte order are the FPGA's own: the source's clock
  // and its frame and sample numbers run on through a change of them, from the next
  // block.
  const bool same_timing = valid == valid_ && o.width == config.width && o.height == config.height &&
                           o.interlaced == config.interlaced && o.refresh_num == config.refresh_num &&
                           o.refresh_den == config.refresh_den && o.halve_frame_rate == config.halve_frame_rate;
  const bool same_audio = o.audio_rate == config.audio_rate;
  config_ = config;
  valid_ = valid;
  if (valid && config.audio_rate != 0) sample_rate_ = config.audio_rate;
  if (same_timing && was_producing && !Producing()) {
    // The source went: the periods it completed stay in the FIFO for the reader, as at
    // a stop, however late the reader comes for them.
    end_time_ = std::min(end_time_, now);
  } else if (!same_timing || was_producing != Producing()) {
    DropCompletePeriods(now);
    if (Producing()) NewEpoch(now);
    else end_time_ = std::min(end_time_, now);
  } else if (!same_audio && timing_) {
    // The receiver's audio going off and on (the driver setting it up) leaves the
    // source's fields in their order: only the samples a period carries change, their
    // numbers on the source's clock.
    auto t = std::make_unique<Timing>();
    Timing::Make(config_, sample_rate_, t.get());  // the config was validated
    timing_ = std::move(t);
  }
  return valid;
}

void StreamGenerator::Start(int64_t now) {
  now = Clamp(now);
  if (running_) return;
  running_ = true;
  block_->active = false;
  timing_.reset();
  epoch_index_ = epoch_frame_ = epoch_sample_ = next_index_ = 0;
  overflowed_ = 0;
  sample_rate_ = config_.audio_rate;
  end_time_ = now;
  if (Producing()) NewEpoch(now);
}

void StreamGenerator::Stop(int64_t now) {
  now = Clamp(now);
  if (!running_) return;
  running_ = false;
  // The stream's reader went: a replay ends with it, and the next stream is the
  // generator's own.
  replay_.reset();
  end_time_ = std::min(end_time_, now);
}

void StreamGenerator::NewEpoch(int64_t now) {
  if (timing_) {
    const uint64_t j = next_index_ - epoch_index_;
    epoch_sample_ += timing_->Samples(j);
    epoch_frame_ += (j + timing_->periods_per_frame - 1) / timing_->periods_per_frame;
  }
  auto t = std::make_unique<Timing>();
  Timing::Make(config_, sample_rate_, t.get());  // the config was validated
  timing_ = std::move(t);
  epoch_index_ = next_index_;
  epoch_start_ = now;
  end_time_ = kNever;
}

void StreamGenerator::DropCompletePeriods(int64_t now) {
  next_index_ = std::max(next_index_, CompletePeriods(now));
}

uint64_t StreamGenerator::CompletePeriods(int64_t now) const {
  const int64_t t = std::min(now, end_time_);
  if (!timing_ || t < epoch_start_) return std::max(next_index_, epoch_index_);
  return epoch_index_ + timing_->Count(t - epoch_start_);
}

size_t StreamGenerator::PeriodBytes(uint64_t index) const {
  const uint64_t j = index - epoch_index_;
  const int field_code = config_.interlaced ? (j % 2 ? 1 : 2) : 0;
  const size_t video = size_t{LinesOfBlock(config_, field_code)} * BytesPerLine(config_);
  const size_t audio = static_cast<size_t>(timing_->Carried(j)) * kBytesPerSampleFrame;
  return kHeadBytes + video + kTailBytes + audio;
}

bool StreamGenerator::BeginBlock(int64_t now) {
  EndReplayIfPlayedOut();
  if (!timing_) return false;
  const uint64_t complete = CompletePeriods(now);
  if (next_index_ >= complete) return false;
  // The FIFO holds the newest two periods (for fields, whole frames where it can).
  uint64_t keep = complete >= 2 ? complete - 2 : 0;
  if (config_.interlaced && keep > epoch_index_ && (keep - epoch_index_) % 2 != 0) --keep;
  if (next_index_ < keep) {
    overflowed_ += keep - next_index_;
    for (uint64_t k = next_index_; replay_ && k < keep && !replay_->Done(); ++k)
      replay_->pos += std::min(PeriodBytes(k), replay_->bytes.size() - replay_->pos);
    next_index_ = keep;
    EndReplayIfPlayedOut();
  }
  LayOut(next_index_++);
  return true;
}

void StreamGenerator::LayOut(uint64_t index) {
  Block& b = *block_;
  b.active = true;
  b.offset = 0;
  if (replay_) {
    b.raw = replay_;
    b.raw_from = replay_->pos;
    b.size = std::min(PeriodBytes(index), replay_->bytes.size() - replay_->pos);
    replay_->pos += b.size;
    return;
  }
  b.raw.reset();
  if (!picture_ || !picture_->Matches(config_)) picture_ = std::make_shared<const Picture>(config_);
  b.picture = picture_;

  const uint64_t j = index - epoch_index_;
  b.frame = epoch_frame_ + j / timing_->periods_per_frame;
  b.field_code = config_.interlaced ? (j % 2 ? 1 : 2) : 0;
  b.bpl = BytesPerLine(config_);
  const size_t full = size_t{LinesOfBlock(config_, b.field_code)} * b.bpl;
  b.drop_at = b.drop_len = 0;
  if (pending_faults_ & FaultBit(StreamFault::kLostChunk)) {
    // After the first line, so the block still tells which frame it was.
    b.drop_at = full >= b.bpl + kChunkBytes ? b.bpl : 0;
    b.drop_len = std::min(kChunkBytes, full - b.drop_at);
  }
  b.payload = full - b.drop_len;

  // The FPGA numbers every period it generates, those its buffer drops too.
  const uint8_t id = static_cast<uint8_t>(index);
  WriteVideoHead(b.head, id, b.field_code);
  if (pending_faults_ & FaultBit(StreamFault::kHeaderChecksum)) b.head[7] = static_cast<uint8_t>(b.head[7] + 1);
  WriteVideoTail(b.tail, id);
  if (pending_faults_ & FaultBit(StreamFault::kTrailerId)) {
    b.tail[kTrailerAt] = static_cast<uint8_t>(id + 1);
    b.tail[kTrailerAt + 4] = TrailerChecksum(b.tail + kTrailerAt);
  }
  if (pending_faults_ & FaultBit(StreamFault::kTrailerChecksum))
    b.tail[kTrailerAt + 4] = static_cast<uint8_t>(b.tail[kTrailerAt + 4] + 1);
  pending_faults_ = 0;

  const uint64_t first = timing_->Samples(j);
  const size_t samples = static_cast<size_t>(timing_->Carried(j));
  WriteAudioHead(b.tail + kAudioHeadAt, static_cast<uint32_t>(samples * kBytesPerSampleFrame));
  b.audio.resize(samples * kBytesPerSampleFrame);
  const bool little = config_.audio_order == AudioByteOrder::kLittle;
  const size_t cycle = timing_->tone.size();
  for (size_t i = 0; i < samples; ++i) {
    const uint64_t s = epoch_sample_ + first + i;
    const uint16_t left = static_cast<uint16_t>(timing_->tone[s % cycle]);
    const uint16_t right = static_cast<uint16_t>(s & kCounterMask);
    uint8_t* p = &b.audio[i * kBytesPerSampleFrame];
    const int lo = little ? 0 : 1;
    p[lo] = static_cast<uint8_t>(left), p[1 - lo] = static_cast<uint8_t>(left >> 8);
    p[2 + lo] = static_cast<uint8_t>(right), p[3 - lo] = static_cast<uint8_t>(right >> 8);
  }
  b.size = kHeadBytes + b.payload + kTailBytes + b.audio.size();
}

size_t StreamGenerator::CopyVideo(uint8_t* dst, size_t p, size_t max) const {
  const Block& b = *block_;
  size_t done = 0;
  while (done < max) {
    const bool before_drop = p < b.drop_at;
    const size_t f = before_drop ? p : p + b.drop_len;  // offset in the whole field
    const uint32_t i = static_cast<uint32_t>(f / b.bpl);
    const size_t col = f % b.bpl;
    size_t n = std::min(max - done, b.bpl - col);
    if (before_drop) n = std::min(n, b.drop_at - p);
    const uint32_t y = b.field_code == 0 ? i : 2 * i + (b.field_code == 1 ? 1 : 0);
    std::memcpy(dst + done, b.picture->Line(b.frame, y) + col, n);
    if (col < kStampBytes) {
      uint8_t stamp[kStampBytes];
      WriteStamp(stamp, static_cast<uint32_t>(b.frame), static_cast<uint16_t>(y));
      const size_t m = std::min(n, kStampBytes - col);
      std::memcpy(dst + done, stamp + col, m);
    }
    done += n;
    p += n;
  }
  return done;
}

size_t StreamGenerator::CopyBlock(uint8_t* dst, size_t max) {
  Block& b = *block_;
  size_t done = 0;
  while (done < max && b.offset < b.size) {
    const size_t o = b.offset;
    const size_t room = max - done;
    size_t n;
    if (b.raw) {
      n = std::min(room, b.size - o);
      std::memcpy(dst + done, b.raw->bytes.data() + b.raw_from + o, n);
    } else if (o < kHeadBytes) {
      n = std::min(room, kHeadBytes - o);
      std::memcpy(dst + done, b.head + o, n);
    } else if (o < kHeadBytes + b.payload) {
      n = CopyVideo(dst + done, o - kHeadBytes, std::min(room, kHeadBytes + b.payload - o));
    } else if (o < kHeadBytes + b.payload + kTailBytes) {
      const size_t t = o - kHeadBytes - b.payload;
      n = std::min(room, kTailBytes - t);
      std::memcpy(dst + done, b.tail + t, n);
    } else {
      const size_t a = o - kHeadBytes - b.payload - kTailBytes;
      n = std::min(room, b.audio.size() - a);
      std::memcpy(dst + done, b.audio.data() + a, n);
    }
    b.offset += n;
    done += n;
  }
  if (b.offset >= b.size) {
    b.active = false;
    b.raw.reset();
  }
  return done;
}

size_t StreamGenerator::Read(uint8_t* dst, size_t max, int64_t now) {
  now = Clamp(now);
  size_t got = 0;
  while (got < max) {
    if (!block_->active && !BeginBlock(now)) break;
    got += CopyBlock(dst + got, max - got);
  }
  return got;
}

int64_t StreamGenerator::NextDataTime(int64_t now) {
  now = Clamp(now);
  if (block_->active) return now;
  EndReplayIfPlayedOut();
  if (!timing_) return kNever;
  if (CompletePeriods(now) > next_index_) return now;
  if (end_time_ != kNever) return kNever;
  return epoch_start_ + timing_->End(next_index_ - epoch_index_);
}

void StreamGenerator::InjectFault(StreamFault fault) { pending_faults_ |= FaultBit(fault); }

void StreamGenerator::Replay(std::vector<uint8_t> bytes) {
  replay_ = std::make_shared<ReplaySource>();
  replay_->bytes = std::move(bytes);
}

bool StreamGenerator::ReplayFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<uint64_t>(size) > kMaxReplayBytes) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return false;
  if (!HoldsVideoBlock(bytes.data(), bytes.size())) return false;
  Replay(std::move(bytes));
  return true;
}

void StreamGenerator::StopReplay() { replay_.reset(); }

void StreamGenerator::EndReplayIfPlayedOut() {
  // The last replayed period may still be read from its block, which keeps its bytes.
  if (replay_ && replay_->Done()) replay_.reset();
}

bool HoldsVideoBlock(const uint8_t* bytes, size_t size) {
  // A video start sync whose header checksum holds, then a video end sync.
  const uint8_t start[] = {kSync0, kSync1, kSync2, kMarkerVideoStart};
  const uint8_t end[] = {kSync0, kSync1, kSync2, kMarkerVideoEnd};
  const uint8_t* stop = bytes + size;
  for (const uint8_t* p = bytes; (p = std::search(p, stop, start, start + kSyncBytes)) != stop; ++p) {
    if (stop - p < static_cast<ptrdiff_t>(kHeadBytes)) return false;
    if (p[7] != HeaderChecksum(p + kSyncBytes)) continue;
    return std::search(p + kHeadBytes, stop, end, end + kSyncBytes) != stop;
  }
  return false;
}

}  // namespace sim
