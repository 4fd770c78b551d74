// The copy path as the capture runs it: the simulator's stream written period by period
// into the receiver's ring of transfers, each transfer parsed as it fills, the video
// copied into the frame buffers the pin hands out, side by side with memcpy of the same
// video bytes from the same transfers into the same frames.
//
// Parse/<format>/<transfer>/<frames> and Memcpy/... run one frame a iteration (two
// periods for interlaced video), 1920x1080 at 60 Hz, with the capture's defaults: 64
// KiB transfers (and 4 MiB ones, which a top-down format used to get), the receiver's 8
// transfers in flight, and frame memory made as kshost makes it for a pin (one shared
// mapping, 64-byte strides, populated before the stream runs). <frames>:
//   streaming  as many frames as the capture client asks for (half a second of them,
//              at least 8), and more where that would not make twice the last-level
//              cache: each frame comes back to the driver cold, as in the capture;
//   resident   as many as half the last-level cache holds (at least one): the frame
//              memory stays in the cache between frames, as far as the machine's
//              other work on a shared cache leaves it there.
// Only the transfers' parse (and copy) is timed, by the monotonic clock around each (a
// read of the thread's CPU clock costs a tenth of a transfer's parse), not the board's
// write before it; run it on one core (taskset). A run is credited only with the frames
// it completed whole, up to the transfer that completed the last one. Each case makes
// its own frame pool and runs its Memcpy before its Parse, so the floor is never
// measured over frames that the parse's cache-bypassing stores have just evicted;
// Parse's ratio is to that case's memcpy (given only when its Memcpy ran). Counters:
// parse_GBps or memcpy_GBps, ratio, frames (completed per iteration: 1 when every frame
// completes), pool_MiB (the frame memory rotated through), llc_MiB (the core's largest
// cache, from sysfs).
//
// CopyRoutines runs the video copy alone over the spans the frame writers hand it (a
// transfer's part of a progressive block; one line of a field or of a bottom-up picture,
// into its row) of a recording of 8 frames (its transfers kept whole, about 33 MB at
// YUY2) into a pool of 4 frames, side by side with the earlier routines kept here as
// references and with memcpy of the same spans, in turns that rotate which runs first:
// GB/s of each and each one's ratio to memcpy.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/source/avs_capture/capture_pin.h"
#include "driver/source/avs_capture/frame_pin.h"
#include "driver/source/avs_capture/frame_writer.h"
#include "driver/source/avs_capture/stream_parser.h"
#include "driver/source/avs_capture/stream_receiver.h"
#include "driver/source/avs_capture/video_copy.h"
#include "platform/wire/protocol.h"
#include "sim/stream_generator.h"

namespace {

// ---- The earlier video copies, for reference ---------------------------------------

typedef UCHAR StreamBytes16 __attribute__((vector_size(16)));

inline BOOLEAN AnyLane(StreamBytes16 hit) {
  uint64_t half[2];
  memcpy(half, &hit, sizeof(half));
  return (half[0] | half[1]) != 0;
}

// A cached 64-byte search-and-copy loop, then memchr and memcpy from the first 0xFF.
ULONG FusedCachedCopy(UCHAR* dst, const UCHAR* src, ULONG count, ULONG readable) {
  ULONG at = 0;
  if (dst) {
    while (count - at >= 64 && !(at + 64 < readable && src[at + 64] == 0xFF)) {
      StreamBytes16 a, b, c, d;
      memcpy(&a, src + at, 16);
      memcpy(&b, src + at + 16, 16);
      memcpy(&c, src + at + 32, 16);
      memcpy(&d, src + at + 48, 16);
      if (AnyLane((a == 0xFF) | (b == 0xFF) | (c == 0xFF) | (d == 0xFF))) break;
      memcpy(dst + at, &a, 16);
      memcpy(dst + at + 16, &b, 16);
      memcpy(dst + at + 32, &c, 16);
      memcpy(dst + at + 48, &d, 16);
      at += 64;
    }
  }
  const void* hit = memchr(src + at, 0xFF, count - at);
  ULONG stop = hit ? static_cast<ULONG>(static_cast<const UCHAR*>(hit) - src) : count;
  if (stop > 0 && stop < readable && src[stop] == 0xFF && src[stop - 1] == 0x00) stop -= 1;
  if (dst && stop > at) memcpy(dst + at, src + at, stop - at);
  return stop;
}

// memchr over 16 KiB pieces, each copied with memcpy after its search.
ULONG PieceCopy(UCHAR* dst, const UCHAR* src, ULONG count, ULONG readable) {
  constexpr ULONG kPiece = 16 * 1024;
  ULONG at = 0;
  for (;;) {
    const ULONG n = count - at < kPiece ? count - at : kPiece;
    const void* hit = memchr(src + at, 0xFF, n);
    ULONG stop = hit ? static_cast<ULONG>(static_cast<const UCHAR*>(hit) - src) : at + n;
    const BOOLEAN more = !hit && stop < count && !(stop < readable && src[stop] == 0xFF);
    if (!more && stop > 0 && stop < readable && src[stop] == 0xFF && src[stop - 1] == 0x00) stop -= 1;
    if (dst && stop > at) memcpy(dst + at, src + at, stop - at);
    if (!more) return stop;
    at = stop;
  }
}

constexpr ULONG kWidth = 1920;
constexpr ULONG kHeight = 1080;
constexpr ULONG kRefreshHz = 60;
constexpr ULONG kPacketBytes = 1024;
// The receiver's default transfer, and the 4 MiB one a top-down format used to get.
constexpr ULONG kTransferPackets[] = {64, 4096};
// The capture client's video frames: half a second of them, at least 8, within the
// frame memory kshost gives a pin.
constexpr double kClientFrameSeconds = 0.5;
constexpr size_t kClientMinFrames = 8;
// kshost's frame alignment within a pin's mapping.
constexpr size_t kFrameAlignment = 64;
// The video payload of a period starts after its block's header.
constexpr size_t kBlockHeadBytes = 8;

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "stream_parse_bench: %s\n", why);
  std::exit(1);
}

struct Kind {
  const char* name;
  sim::ColourFormat colour;
  bool interlaced;
  ULONG bytesPerPixel;
  ULONG FrameBytes() const { return kWidth * kHeight * bytesPerPixel; }
  ULONG BlockBytes() const { return FrameBytes() / (interlaced ? 2 : 1); }
  ULONG BlocksPerFrame() const { return interlaced ? 2 : 1; }
};
const Kind kKinds[] = {
    {"progressive", sim::ColourFormat::kYuy2, false, 2},
    {"interlaced", sim::ColourFormat::kYuy2, true, 2},
    {"rgb", sim::ColourFormat::kRgb24, false, 3},
};

// The simulator's stream of a format, started at time 0.
std::unique_ptr<sim::StreamGenerator> StartStream(const Kind& k) {
  sim::StreamConfig c;
  c.width = kWidth;
  c.height = kHeight;
  c.interlaced = k.interlaced;
  c.refresh_num = kRefreshHz;
  c.colour = k.colour;
  c.audio_rate = 48000;
  c.input_present = true;
  auto gen = std::make_unique<sim::StreamGenerator>();
  if (!gen->Configure(c, 0)) Fail("the simulator refused the format");
  gen->Start(0);
  return gen;
}

// The bytes of the largest cache of the core this thread runs on, from sysfs, else
// from sysconf; 0 when neither says.
size_t LastLevelCacheBytes() {
  const int cpu = std::max(0, sched_getcpu());
  size_t best = 0;
  int bestLevel = 0;
  for (int index = 0;; ++index) {
    const std::string dir =
        "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cache/index" + std::to_string(index) + "/";
    std::ifstream level(dir + "level"), type(dir + "type"), size(dir + "size");
    int l = 0;
    std::string t, s;
    if (!(level >> l) || !(type >> t) || !(size >> s)) break;
    if (t == "Instruction" || l < bestLevel) continue;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(s.c_str(), &end, 10);
    const unsigned long long unit = *end == 'K' ? 1ull << 10 : *end == 'M' ? 1ull << 20 : *end == 'G' ? 1ull << 30 : 1;
    best = static_cast<size_t>(n * unit), bestLevel = l;
  }
  if (best) return best;
  for (int name : {_SC_LEVEL3_CACHE_SIZE, _SC_LEVEL2_CACHE_SIZE}) {
    const long n = sysconf(name);
    if (n > 0) return static_cast<size_t>(n);
  }
  return 0;
}

// Frame memory as kshost makes it for a pin: one shared mapping of `count` frames at a
// 64-byte aligned stride, its pages populated before the stream runs.
class FramePool {
 public:
  FramePool(size_t frameBytes, size_t count)
      : count_(count), stride_((frameBytes + kFrameAlignment - 1) / kFrameAlignment * kFrameAlignment) {
    size_ = stride_ * count_;
    void* base = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) Fail("no frame memory");
    if (madvise(base, size_, MADV_POPULATE_WRITE) != 0) std::memset(base, 0, size_);
    base_ = static_cast<UCHAR*>(base);
  }
  ~FramePool() { munmap(base_, size_); }
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  UCHAR* Frame(size_t i) const { return base_ + (i % count_) * stride_; }
  size_t Count() const { return count_; }
  size_t Bytes() const { return size_; }

 private:
  size_t count_, stride_, size_ = 0;
  UCHAR* base_ = nullptr;
};

// A pin over a frame pool: the frames are handed out in turn, each back at the end of
// the queue when it completes; nothing is cleared between uses.
struct BenchPin {
  struct Frame {
    KSSTREAM_POINTER pointer{};
    KSSTREAM_HEADER header{};
  };
  BenchPin(const Kind& k, size_t count) : pool(k.FrameBytes(), count), stride(kWidth * k.bytesPerPixel) {
    frames.resize(count);
    for (size_t i = 0; i < count; ++i) {
      Frame& f = frames[i];
      f.header.Size = sizeof(KSSTREAM_HEADER);
      f.header.FrameExtent = k.FrameBytes();
      f.header.Data = pool.Frame(i);
      f.pointer.StreamHeader = &f.header;
      free.push_back(&f);
    }
  }
  CCapturePin* AsCapturePin() { return reinterpret_cast<CCapturePin*>(this); }
  static BenchPin* From(CCapturePin* p) { return reinterpret_cast<BenchPin*>(p); }

  FramePool pool;
  ULONG stride;
  uint64_t completed = 0;  // completed whole, not dropped
  std::vector<Frame> frames;
  std::deque<Frame*> free, outstanding;
};

// The board's side: the simulator's stream written into the receiver's ring of
// transfers, a period at a time; a period ends with a short transfer, as the bridge
// commits what it holds when the period's blocks are sent.
class Board {
 public:
  Board(const Kind& k, size_t transferBytes)
      : kind_(k), stream_(StartStream(k)), ring_(kStreamTransfersPerStart, std::vector<UCHAR>(transferBytes)) {}

  // Writes the next period into the transfers, handing each to take(data, bytes, at) as
  // it is filled, `at` being the offset of its first byte in the period.
  template <class Take>
  void NextPeriod(Take&& take) {
    now_ = stream_->NextDataTime(now_);
    if (now_ == sim::StreamGenerator::kNever) Fail("the simulator's stream ended");
    size_t at = 0;
    for (;;) {
      std::vector<UCHAR>& t = ring_[next_];
      const size_t n = stream_->Read(t.data(), t.size(), now_);
      if (n == 0) break;
      if (at == 0 && (n < kBlockHeadBytes || t[3] != STREAM_MARKER_VIDEO_START))
        Fail("the simulator's period is not a video block");
      next_ = (next_ + 1) % ring_.size();
      take(static_cast<const UCHAR*>(t.data()), n, at);
      at += n;
      if (n < t.size()) break;
    }
    if (at < kBlockHeadBytes + kind_.BlockBytes()) Fail("the simulator's period is short of its video block");
  }

 private:
  const Kind& kind_;
  std::unique_ptr<sim::StreamGenerator> stream_;
  std::vector<std::vector<UCHAR>> ring_;
  size_t next_ = 0;
  int64_t now_ = 0;
};

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

enum class Frames { kStreaming, kResident };

struct Case {
  const Kind* kind;
  ULONG packets;
  Frames frames;
  std::string name;  // <format>/<transfer>/<frames>
};

// The frames the pin rotates through for a case.
size_t PoolFrames(const Kind& k, Frames frames, size_t llc) {
  const size_t stride = (size_t{k.FrameBytes()} + kFrameAlignment - 1) / kFrameAlignment * kFrameAlignment;
  if (frames == Frames::kResident) return std::max<size_t>(1, llc / 2 / stride);
  const double framesPerSecond = static_cast<double>(kRefreshHz) / k.BlocksPerFrame();
  size_t count = std::max(kClientMinFrames, static_cast<size_t>(std::ceil(kClientFrameSeconds * framesPerSecond)));
  count = std::min<size_t>(count, std::max<uint64_t>(1, kx::wire::kMaxFrameMemory / k.FrameBytes()));
  while (count * stride < 2 * llc) ++count;
  return count;
}

// One case's stream, transfers and pin, warmed by a pass through every frame.
struct Rig {
  explicit Rig(const Case& c)
      : kind(*c.kind),
        llc(LastLevelCacheBytes()),
        board(kind, size_t{c.packets} * kPacketBytes),
        pin(kind, PoolFrames(kind, c.frames, llc)),
        writer(nullptr, kDefaultBytesPerLine, kHeight),
        out(&writer, nullptr, nullptr),
        parser(&state, &out) {
    writer.Attach(pin.AsCapturePin());
    state.TopDown = kind.colour == sim::ColourFormat::kRgb24 ? 0 : 1;
    state.FrameSize = kind.FrameBytes();
    CStreamParser::Reset(&state);
  }
  ~Rig() { writer.Detach(); }

  void Counters(benchmark::State& s, double frames) const {
    s.counters["frames"] = frames;
    s.counters["pool_MiB"] = static_cast<double>(pin.pool.Bytes()) / (1 << 20);
    s.counters["llc_MiB"] = static_cast<double>(llc) / (1 << 20);
  }

  const Kind& kind;
  size_t llc;
  Board board;
  BenchPin pin;
  CVideoFrameWriter writer;
  StreamParserState state{};
  CStreamWriterOutput out;
  CStreamParser parser;
};

// What each case's memcpy reached: bytes and seconds over all its runs.
struct Floor {
  double seconds = 0;
  uint64_t bytes = 0;
};
std::map<std::string, Floor>& Floors() {
  static std::map<std::string, Floor> floors;
  return floors;
}

double Rate(uint64_t bytes, double seconds) { return seconds > 0 ? static_cast<double>(bytes) / seconds : 0; }

// The floor: each payload byte copied once, straight from its transfer into a frame (a
// field into its half), the frames taken in turn as the pin gives them.
void BM_Memcpy(benchmark::State& s, const Case* c) {
  Rig rig(*c);
  const Kind& k = rig.kind;
  const size_t payloadEnd = kBlockHeadBytes + k.BlockBytes();
  size_t frame = 0;
  double seconds = 0;
  auto copyFrame = [&](double* timed) {
    UCHAR* dst = rig.pin.pool.Frame(frame++);
    for (ULONG field = 0; field < k.BlocksPerFrame(); ++field) {
      rig.board.NextPeriod([&](const UCHAR* data, size_t n, size_t at) {
        const size_t from = std::max(at, kBlockHeadBytes), to = std::min(at + n, payloadEnd);
        if (from >= to) return;
        const double t0 = Now();
        memcpy(dst + field * k.BlockBytes() + (from - kBlockHeadBytes), data + (from - at), to - from);
        benchmark::ClobberMemory();
        *timed += Now() - t0;
      });
    }
  };
  for (size_t i = 0; i < rig.pin.pool.Count(); ++i) copyFrame(&seconds);  // warm
  seconds = 0;
  uint64_t frames = 0;
  for (auto _ : s) {
    double t = 0;
    copyFrame(&t);
    seconds += t;
    ++frames;
    s.SetIterationTime(t);
  }
  Floor& floor = Floors()[c->name];
  floor.seconds += seconds;
  floor.bytes += frames * k.FrameBytes();
  s.counters["memcpy_GBps"] = Rate(frames * k.FrameBytes(), seconds) * 1e-9;
  rig.Counters(s, 1);
}

void BM_Parse(benchmark::State& s, const Case* c) {
  Rig rig(*c);
  const Kind& k = rig.kind;
  double seconds = 0, credited = 0;
  uint64_t creditedFrames = 0;
  auto parseFrame = [&](double* timed) {
    for (ULONG field = 0; field < k.BlocksPerFrame(); ++field) {
      rig.board.NextPeriod([&](const UCHAR* data, size_t n, size_t) {
        const uint64_t before = rig.pin.completed;
        const double t0 = Now();
        rig.parser.ParseStream(data, static_cast<ULONG>(n));
        const double t = Now() - t0;
        *timed += t;
        seconds += t;
        if (rig.pin.completed != before) credited = seconds, creditedFrames = rig.pin.completed;
      });
    }
  };
  double warm = 0;
  for (size_t i = 0; i < rig.pin.pool.Count(); ++i) parseFrame(&warm);  // warm the frames, code and state
  const uint64_t base = rig.pin.completed;
  seconds = credited = 0;
  creditedFrames = base;
  uint64_t iterations = 0;
  for (auto _ : s) {
    double t = 0;
    parseFrame(&t);
    ++iterations;
    s.SetIterationTime(t);
  }
  const uint64_t bytes = (creditedFrames - base) * k.FrameBytes();
  const double rate = Rate(bytes, credited);
  s.counters["parse_GBps"] = rate * 1e-9;
  auto floor = Floors().find(c->name);
  if (floor != Floors().end()) {
    const double floorRate = Rate(floor->second.bytes, floor->second.seconds);
    s.counters["ratio"] = floorRate > 0 ? rate / floorRate : 0;
  }
  rig.Counters(s, iterations ? static_cast<double>(rig.pin.completed - base) / static_cast<double>(iterations) : 0);
}

// ---- The copy routines over the writers' spans ------------------------------------

constexpr ULONG kFramesRecorded = 8;
constexpr size_t kSpanFrames = 4;

// A CPU-time stopwatch of the calling thread.
double ThreadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A recording of whole periods (kFramesRecorded frames) cut into transfers, and the
// spans the writers copy from them: progressive top-down a transfer's part of a block;
// a field's line into every other row, a bottom-up picture's line into its row from the
// end; the frames taken in turn from a pool of kSpanFrames.
struct SpanRig {
  struct Span {
    const UCHAR* src;
    UCHAR* dst;
    size_t bytes;
    ULONG readable;  // to the end of its transfer
  };
  SpanRig(const Kind& k, ULONG packets) : pool(k.FrameBytes(), kSpanFrames) {
    Board board(k, size_t{packets} * kPacketBytes);
    const ULONG line = kWidth * k.bytesPerPixel;
    const bool byLines = k.interlaced || k.colour == sim::ColourFormat::kRgb24;
    const size_t payloadEnd = kBlockHeadBytes + k.BlockBytes();
    for (ULONG b = 0; b < kFramesRecorded * k.BlocksPerFrame(); ++b) {
      UCHAR* frame = pool.Frame(b / k.BlocksPerFrame());
      const size_t field = b % k.BlocksPerFrame();
      board.NextPeriod([&](const UCHAR* data, size_t n, size_t at) {
        transfers.emplace_back(data, data + n);
        const UCHAR* t = transfers.back().data();
        for (size_t from = std::max(at, kBlockHeadBytes), to = std::min(at + n, payloadEnd); from < to;) {
          const size_t done = from - kBlockHeadBytes, row = done / line, column = done % line;
          size_t dst = done, bytes = to - from;
          if (byLines) {
            dst = (k.interlaced ? (2 * row + field) : (kHeight - 1 - row)) * line + column;
            bytes = std::min(bytes, line - column);
          }
          spans.push_back({t + (from - at), frame + dst, bytes, static_cast<ULONG>(at + n - from)});
          from += bytes;
        }
      });
    }
  }

  // One routine over every span; returns the bytes it copied.
  uint64_t CopySpans(ULONG (*copy)(UCHAR*, const UCHAR*, ULONG, ULONG)) {
    uint64_t bytes = 0;
    for (const auto& p : spans) bytes += copy(p.dst, p.src, static_cast<ULONG>(p.bytes), p.readable);
    benchmark::ClobberMemory();
    return bytes;
  }
  uint64_t MemcpySpans() {
    uint64_t bytes = 0;
    for (const auto& p : spans) memcpy(p.dst, p.src, p.bytes), bytes += p.bytes;
    benchmark::ClobberMemory();
    return bytes;
  }

  FramePool pool;
  std::deque<std::vector<UCHAR>> transfers;  // stable addresses as it grows
  std::vector<Span> spans;
};

// The routine in the tree, the earlier two and memcpy over the same spans, in turns
// that rotate which one runs first.
void BM_CopyRoutines(benchmark::State& s, const Kind* kind, ULONG packets) {
  SpanRig rig(*kind, packets);
  struct Routine {
    const char* name;
    ULONG (*copy)(UCHAR*, const UCHAR*, ULONG, ULONG);
    double seconds = 0;
    uint64_t bytes = 0;
  };
  Routine routines[] = {{"now", CopyVideoUntilSync}, {"fused_cached", FusedCachedCopy}, {"pieces", PieceCopy},
                        {"memcpy", nullptr}};
  constexpr size_t kRoutines = sizeof(routines) / sizeof(routines[0]);
  for (auto& r : routines) r.copy ? rig.CopySpans(r.copy) : rig.MemcpySpans();  // warm
  size_t turn = 0;
  for (auto _ : s) {
    double passTime = 0;
    for (size_t i = 0; i < kRoutines; ++i) {
      Routine& r = routines[(turn + i) % kRoutines];
      const double t0 = ThreadSeconds();
      r.bytes += r.copy ? rig.CopySpans(r.copy) : rig.MemcpySpans();
      const double t = ThreadSeconds() - t0;
      r.seconds += t;
      if (r.copy == CopyVideoUntilSync) passTime = t;
    }
    ++turn;
    s.SetIterationTime(passTime);
  }
  const Routine& floor = routines[kRoutines - 1];
  const double floorRate = floor.seconds > 0 ? static_cast<double>(floor.bytes) / floor.seconds : 0;
  for (const auto& r : routines) {
    const double rate = r.seconds > 0 ? static_cast<double>(r.bytes) / r.seconds : 0;
    s.counters[std::string(r.name) + "_GBps"] = rate * 1e-9;
    if (r.copy) s.counters[std::string(r.name) + "_ratio"] = floorRate > 0 ? rate / floorRate : 0;
  }
}

}  // namespace

// The frame seam of frame_pin.h, served by the bench pin.
PKSSTREAM_POINTER CapturePinGetNextFrame(CCapturePin* p) {
  BenchPin* pin = BenchPin::From(p);
  if (pin->free.empty()) return nullptr;
  BenchPin::Frame* f = pin->free.front();
  pin->free.pop_front();
  f->header.DataUsed = 0;
  pin->outstanding.push_back(f);
  return &f->pointer;
}
void CapturePinCompleteFrame(CCapturePin* p, ULONG fieldFlag) {
  BenchPin* pin = BenchPin::From(p);
  if (pin->outstanding.empty()) return;
  pin->free.push_back(pin->outstanding.front());
  pin->outstanding.pop_front();
  if ((fieldFlag & 3) == kFrameComplete) ++pin->completed;
}
ULONG CapturePinGetPinKind(CCapturePin*) { return 0; }
ULONG CapturePinGetStride(CCapturePin* p) { return BenchPin::From(p)->stride; }
ULONG CapturePinGetBytesPerLine(CCapturePin* p) { return BenchPin::From(p)->stride; }
ULONG CapturePinGetLines(CCapturePin*) { return kHeight; }
BOOLEAN CapturePinIsAcceptingData(CCapturePin*) { return TRUE; }
void CapturePinCountDroppedPicture(CCapturePin*) {}
void CapturePinCountDroppedFrame(CCapturePin*) {}

int main(int argc, char** argv) {
  static std::deque<Case> cases;  // the benchmarks keep pointers to them
  for (Frames frames : {Frames::kStreaming, Frames::kResident}) {
    for (ULONG packets : kTransferPackets) {
      for (const Kind& k : kKinds) {
        const std::string name = std::string(k.name) + "/" + std::to_string(packets * kPacketBytes / 1024) + "KiB/" +
                                 (frames == Frames::kStreaming ? "streaming" : "resident");
        const Case& c = cases.emplace_back(Case{&k, packets, frames, name});
        // The floor first, before the parse's stores have been over any frame of the case.
        benchmark::RegisterBenchmark(("Memcpy/" + name).c_str(), BM_Memcpy, &c)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Parse/" + name).c_str(), BM_Parse, &c)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  for (ULONG packets : kTransferPackets) {
    for (const Kind& k : kKinds) {
      const std::string name = std::string("CopyRoutines/") + k.name + "/" + std::to_string(packets * kPacketBytes / 1024) + "KiB";
      benchmark::RegisterBenchmark(name.c_str(), BM_CopyRoutines, &k, packets)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
