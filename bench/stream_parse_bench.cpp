// The copy path: the simulator's stream, cut as the driver's transfers cut it, through
// the stream parser into the video frame writer's frames, against memcpy of the same
// bytes into the same frames. Prints one "ratio <kind> <parse/memcpy>" line per kind
// last (the target: progressive >= 0.6, interlaced >= 0.5; RGB for information).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "driver/source/avs_capture/frame_pin.h"
#include "driver/source/avs_capture/frame_writer.h"
#include "driver/source/avs_capture/stream_parser.h"
#include "sim/stream_generator.h"

namespace {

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
  ULONG packets;  // per transfer, as the receiver sizes them (1024-byte packets)
};
const Kind kKinds[] = {
    {"progressive", sim::ColourFormat::kYuy2, false, 2, 4096},
    {"interlaced", sim::ColourFormat::kYuy2, true, 2, 1024},
    {"rgb", sim::ColourFormat::kRgb24, false, 3, 4096},
};

// Eight frames' worth of the simulator's stream, cut into the driver's transfers.
struct Recording {
  std::vector<std::vector<UCHAR>> transfers;
  uint64_t bytes = 0;
};

Recording Record(const Kind& k) {
  sim::StreamConfig c;
  c.width = 1920;
  c.height = 1080;
  c.interlaced = k.interlaced;
  c.refresh_num = 60;
  c.colour = k.colour;
  c.audio_rate = 48000;
  c.input_present = true;
  sim::StreamGenerator gen;
  gen.Configure(c, 0);
  gen.Start(0);
  Recording r;
  const size_t size = size_t{k.packets} * 1024;
  const size_t want = size_t{1920} * 1080 * k.bytesPerPixel * 8;
  int64_t now = 0;
  std::vector<UCHAR> buf(size);
  size_t filled = 0;
  while (r.bytes < want) {
    now = gen.NextDataTime(now);
    if (now == sim::StreamGenerator::kNever) break;
    size_t n;
    while ((n = gen.Read(buf.data() + filled, size - filled, now)) > 0) {
      filled += n;
      if (filled == size) {
        r.transfers.push_back(buf);
        r.bytes += size;
        filled = 0;
      }
    }
  }
  return r;
}

struct Rig {
  explicit Rig(const Kind& k)
      : kind(k),
        recording(Record(k)),
        frameSize(1920 * 1080 * k.bytesPerPixel),
        pin(frameSize, 1920 * k.bytesPerPixel, 1920 * k.bytesPerPixel, 1080),
        writer(nullptr, 1440, 288) {
    writer.Attach(pin.AsCapturePin());
    state = StreamParserState{};
    state.TopDown = k.colour == sim::ColourFormat::kRgb24 ? 0 : 1;
    state.FrameSize = frameSize;
    CStreamParser::Reset(&state);
  }
  ~Rig() { writer.Detach(); }

  void Parse() {
    CStreamWriterOutput out(&writer, nullptr, nullptr);
    CStreamParser parser(&state, &out);
    for (const auto& t : recording.transfers) parser.ParseStream(t.data(), static_cast<ULONG>(t.size()));
  }
  // The floor: each transfer's bytes copied once into the frames.
  void Copy() {
    size_t at = 0;
    size_t frame = 0;
    for (const auto& t : recording.transfers) {
      size_t done = 0;
      while (done < t.size()) {
        UCHAR* dst = pin.frames[frame]->buffer.data();
        size_t n = std::min(t.size() - done, size_t{frameSize} - at);
        memcpy(dst + at, t.data() + done, n);
        done += n;
        at += n;
        if (at == frameSize) {
          at = 0;
          frame = (frame + 1) % pin.frames.size();
        }
      }
    }
    benchmark::ClobberMemory();
  }

  const Kind& kind;
  Recording recording;
  ULONG frameSize;
  BenchPin pin;
  CVideoFrameWriter writer;
  StreamParserState state;
};

void BM_Parse(benchmark::State& s) {
  Rig rig(kKinds[s.range(0)]);
  for (auto _ : s) rig.Parse();
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * rig.recording.bytes));
  s.counters["frames"] = static_cast<double>(rig.pin.completed);
  s.SetLabel(rig.kind.name);
}
void BM_Memcpy(benchmark::State& s) {
  Rig rig(kKinds[s.range(0)]);
  for (auto _ : s) rig.Copy();
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * rig.recording.bytes));
  s.SetLabel(rig.kind.name);
}
BENCHMARK(BM_Parse)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Best of several runs of each, alternated, so both see the same machine state.
template <typename F>
double BestSeconds(F&& f) {
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  f();
  return std::chrono::duration<double>(clock::now() - start).count();
}

void PrintRatios() {
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    Rig rig(kKinds[i]);
    rig.Parse();  // warm the frames and the code
    rig.Copy();
    double parse = 1e30, copy = 1e30;
    for (int round = 0; round < 7; ++round) {
      parse = std::min(parse, BestSeconds([&] { rig.Parse(); }));
      copy = std::min(copy, BestSeconds([&] { rig.Copy(); }));
    }
    std::printf("ratio %s %.2f\n", kKinds[i].name, copy / parse);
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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintRatios();
  return 0;
}
