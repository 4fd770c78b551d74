// The copy path: the simulator's stream, cut as the driver's transfers cut it, through
// the stream parser into the video frame writer's frames, side by side with memcpy of
// the same video bytes from the same transfers into the same frames.
//
// One benchmark per format and transfer size; every iteration is one parse pass and one
// memcpy pass over a recording of whole periods (each pass starts at a block start), and
// a pass is credited only with the frames it completed. Times are the thread's CPU time,
// so that a loaded machine's preemption is not counted. Counters: parse and memcpy in
// GB/s, ratio = parse / memcpy, frames completed per pass. Run with
// --benchmark_repetitions=N and read the medians. The targets, at the default transfer
// (64 packets, 64 KiB): progressive >= 0.85, interlaced >= 0.75; RGB for information.
//
// CopyRoutines runs the video copy alone over the spans the frame writers hand it (a
// transfer's part of a progressive block; one line of a field or of a bottom-up picture,
// into its row), side by side with the earlier routines kept here as references and with
// memcpy of the same spans: GB/s of each and each one's ratio to memcpy.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "driver/source/avs_capture/frame_pin.h"
#include "driver/source/avs_capture/frame_writer.h"
#include "driver/source/avs_capture/stream_parser.h"
#include "driver/source/avs_capture/video_copy.h"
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
constexpr ULONG kFramesRecorded = 8;
constexpr ULONG kPacketBytes = 1024;
// The receiver's default transfer, and the 4 MiB one a top-down format used to get.
constexpr ULONG kTransferPackets[] = {64, 4096};

// A pin of four frame buffers, reused as they complete; nothing is cleared between uses.
struct BenchPin {
  struct Frame {
    KSSTREAM_POINTER pointer{};
    KSSTREAM_HEADER header{};
    std::vector<UCHAR> buffer;
  };
  BenchPin(ULONG extent, ULONG stride_, ULONG bytesPerLine_, ULONG lines_)
      : stride(stride_), bytesPerLine(bytesPerLine_), lines(lines_) {
    for (int i = 0; i < 4; ++i) {
      auto f = std::make_unique<Frame>();
      f->buffer.assign(extent, 0);
      f->header.Size = sizeof(KSSTREAM_HEADER);
      f->header.FrameExtent = extent;
      f->header.Data = f->buffer.data();
      f->pointer.StreamHeader = &f->header;
      free.push_back(f.get());
      frames.push_back(std::move(f));
    }
  }
  CCapturePin* AsCapturePin() { return reinterpret_cast<CCapturePin*>(this); }
  static BenchPin* From(CCapturePin* p) { return reinterpret_cast<BenchPin*>(p); }

  ULONG stride, bytesPerLine, lines;
  uint64_t completed = 0;
  std::vector<std::unique_ptr<Frame>> frames;
  std::deque<Frame*> free, outstanding;
};

struct Kind {
  const char* name;
  sim::ColourFormat colour;
  bool interlaced;
  ULONG bytesPerPixel;
};
const Kind kKinds[] = {
    {"progressive", sim::ColourFormat::kYuy2, false, 2},
    {"interlaced", sim::ColourFormat::kYuy2, true, 2},
    {"rgb", sim::ColourFormat::kRgb24, false, 3},
};

// Whole periods of the simulator's stream (each a video block and its audio block), as
// many as make kFramesRecorded frames, and where each block's video payload lies.
struct Recording {
  std::vector<UCHAR> stream;
  struct Payload {
    size_t at, bytes;
  };
  std::vector<Payload> payloads;
};

Recording Record(const Kind& k) {
  sim::StreamConfig c;
  c.width = kWidth;
  c.height = kHeight;
  c.interlaced = k.interlaced;
  c.refresh_num = 60;
  c.colour = k.colour;
  c.audio_rate = 48000;
  c.input_present = true;
  sim::StreamGenerator gen;
  gen.Configure(c, 0);
  gen.Start(0);
  Recording r;
  const size_t blockBytes = size_t{kWidth} * kHeight * k.bytesPerPixel / (k.interlaced ? 2 : 1);
  const ULONG blocks = kFramesRecorded * (k.interlaced ? 2 : 1);
  std::vector<UCHAR> buf(1 << 20);
  int64_t now = 0;
  while (r.payloads.size() < blocks) {
    now = gen.NextDataTime(now);
    if (now == sim::StreamGenerator::kNever) break;
    // Everything readable now is one period: it starts with a video block's sync and header.
    const size_t start = r.stream.size();
    while (size_t n = gen.Read(buf.data(), buf.size(), now)) r.stream.insert(r.stream.end(), buf.data(), buf.data() + n);
    if (r.stream.size() - start < 8 + blockBytes || r.stream[start + 3] != STREAM_MARKER_VIDEO_START) {
      std::fprintf(stderr, "stream_parse_bench: the simulator's period is not a video block\n");
      std::exit(1);
    }
    r.payloads.push_back({start + 8, blockBytes});
  }
  return r;
}

// A CPU-time stopwatch of the calling thread.
double ThreadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Rig {
  Rig(const Kind& k, ULONG packets)
      : kind(k),
        frameSize(kWidth * kHeight * k.bytesPerPixel),
        pin(frameSize, kWidth * k.bytesPerPixel, kWidth * k.bytesPerPixel, kHeight),
        writer(nullptr, kDefaultBytesPerLine, kHeight) {
    Recording r = Record(k);
    // The recording cut into the driver's transfers; the last one holds the remainder.
    const size_t size = size_t{packets} * kPacketBytes;
    for (size_t at = 0; at < r.stream.size(); at += size)
      transfers.emplace_back(r.stream.begin() + at, r.stream.begin() + std::min(at + size, r.stream.size()));
    // The floor: each payload byte copied once, straight from its transfer into a frame
    // (a field into its half), the frames taken in turn as the pin gives them.
    const size_t fieldsPerFrame = k.interlaced ? 2 : 1;
    for (size_t b = 0; b < r.payloads.size(); ++b) {
      UCHAR* frame = pin.frames[(b / fieldsPerFrame) % pin.frames.size()]->buffer.data();
      size_t dst = (b % fieldsPerFrame) * r.payloads[b].bytes;
      for (size_t at = r.payloads[b].at, left = r.payloads[b].bytes; left;) {
        const size_t t = at / size, in = at % size;
        const size_t n = std::min(left, size - in);
        pieces.push_back({transfers[t].data() + in, frame + dst, n});
        at += n, dst += n, left -= n;
      }
    }
    copiedPerPass = uint64_t{frameSize} * (r.payloads.size() / fieldsPerFrame);
    // The spans the writers copy: progressive top-down as the floor cuts it; a field's
    // line into every other row, a bottom-up picture's line into its row from the end.
    const ULONG line = kWidth * k.bytesPerPixel;
    const bool byLines = k.interlaced || k.colour == sim::ColourFormat::kRgb24;
    for (size_t b = 0; b < r.payloads.size(); ++b) {
      UCHAR* frame = pin.frames[(b / fieldsPerFrame) % pin.frames.size()]->buffer.data();
      const size_t field = b % fieldsPerFrame;
      for (size_t at = r.payloads[b].at, done = 0; done < r.payloads[b].bytes;) {
        const size_t row = done / line, column = done % line;
        size_t dst = done;
        if (byLines) dst = (k.interlaced ? (2 * row + field) : (kHeight - 1 - row)) * line + column;
        const size_t t = at / size, in = at % size;
        size_t n = std::min(r.payloads[b].bytes - done, size - in);
        if (byLines) n = std::min(n, line - column);
        spans.push_back({transfers[t].data() + in, frame + dst, n, static_cast<ULONG>(transfers[t].size() - in)});
        at += n, done += n;
      }
    }
    writer.Attach(pin.AsCapturePin());
    state = StreamParserState{};
    state.TopDown = k.colour == sim::ColourFormat::kRgb24 ? 0 : 1;
    state.FrameSize = frameSize;
    CStreamParser::Reset(&state);
  }
  ~Rig() { writer.Detach(); }

  // One pass of the parser; returns the bytes of the frames it completed.
  uint64_t Parse() {
    const uint64_t before = pin.completed;
    CStreamWriterOutput out(&writer, nullptr, nullptr);
    CStreamParser parser(&state, &out);
    for (const auto& t : transfers) parser.ParseStream(t.data(), static_cast<ULONG>(t.size()));
    return (pin.completed - before) * frameSize;
  }
  uint64_t Copy() {
    for (const auto& p : pieces) memcpy(p.dst, p.src, p.bytes);
    benchmark::ClobberMemory();
    return copiedPerPass;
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

  struct Piece {
    const UCHAR* src;
    UCHAR* dst;
    size_t bytes;
  };
  struct Span {
    const UCHAR* src;
    UCHAR* dst;
    size_t bytes;
    ULONG readable;  // to the end of its transfer
  };
  const Kind& kind;
  ULONG frameSize;
  BenchPin pin;
  CVideoFrameWriter writer;
  StreamParserState state;
  std::vector<std::vector<UCHAR>> transfers;
  std::vector<Piece> pieces;
  std::vector<Span> spans;
  uint64_t copiedPerPass = 0;
};

void BM_ParseVsMemcpy(benchmark::State& s, const Kind* kind, ULONG packets) {
  Rig rig(*kind, packets);
  rig.Parse();  // warm the frames, the code and the parser's state
  rig.Copy();
  double parseSeconds = 0, copySeconds = 0;
  uint64_t parsed = 0, copied = 0, passes = 0;
  for (auto _ : s) {
    // Alternated, so that neither always runs on what the other left in the caches.
    const bool parseFirst = (passes++ % 2) == 0;
    double t0 = ThreadSeconds();
    if (parseFirst) parsed += rig.Parse(); else copied += rig.Copy();
    double t1 = ThreadSeconds();
    if (parseFirst) copied += rig.Copy(); else parsed += rig.Parse();
    double t2 = ThreadSeconds();
    const double parseTime = parseFirst ? t1 - t0 : t2 - t1;
    parseSeconds += parseTime;
    copySeconds += parseFirst ? t2 - t1 : t1 - t0;
    s.SetIterationTime(parseTime);
  }
  const double parseRate = parseSeconds > 0 ? static_cast<double>(parsed) / parseSeconds : 0;
  const double copyRate = copySeconds > 0 ? static_cast<double>(copied) / copySeconds : 0;
  s.counters["parse_GBps"] = parseRate * 1e-9;
  s.counters["memcpy_GBps"] = copyRate * 1e-9;
  s.counters["ratio"] = copyRate > 0 ? parseRate / copyRate : 0;
  s.counters["frames"] = passes ? static_cast<double>(parsed / rig.frameSize) / static_cast<double>(passes) : 0;
}

// The routine in the tree, the earlier two and memcpy over the same spans, in turns
// that rotate which one runs first.
void BM_CopyRoutines(benchmark::State& s, const Kind* kind, ULONG packets) {
  Rig rig(*kind, packets);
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
void CapturePinCompleteFrame(CCapturePin* p, ULONG) {
  BenchPin* pin = BenchPin::From(p);
  if (pin->outstanding.empty()) return;
  pin->free.push_back(pin->outstanding.front());
  pin->outstanding.pop_front();
  ++pin->completed;
}
ULONG CapturePinGetPinKind(CCapturePin*) { return 0; }
ULONG CapturePinGetStride(CCapturePin* p) { return BenchPin::From(p)->stride; }
ULONG CapturePinGetBytesPerLine(CCapturePin* p) { return BenchPin::From(p)->bytesPerLine; }
ULONG CapturePinGetLines(CCapturePin* p) { return BenchPin::From(p)->lines; }
BOOLEAN CapturePinIsAcceptingData(CCapturePin*) { return TRUE; }
void CapturePinCountDroppedPicture(CCapturePin*) {}
void CapturePinCountDroppedFrame(CCapturePin*) {}

int main(int argc, char** argv) {
  for (ULONG packets : kTransferPackets) {
    for (const Kind& k : kKinds) {
      const std::string name = std::string("ParseVsMemcpy/") + k.name + "/" + std::to_string(packets * kPacketBytes / 1024) + "KiB";
      benchmark::RegisterBenchmark(name.c_str(), BM_ParseVsMemcpy, &k, packets)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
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
