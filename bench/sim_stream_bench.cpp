// How fast the simulated FPGA produces its stream: it must never be what limits a
// benchmark of the driver. "x_realtime" is the speed over the stream's own rate
// (the target for 1080p60 YUY2 is at least 20).
#include <benchmark/benchmark.h>

#include <vector>

#include "sim/stream_generator.h"

namespace {

sim::StreamConfig Input1080p60(sim::ColourFormat colour, bool interlaced) {
  sim::StreamConfig c;
  c.width = 1920;
  c.height = 1080;
  c.interlaced = interlaced;
  c.refresh_num = 60;
  c.refresh_den = 1;
  c.colour = colour;
  c.audio_rate = 48000;
  c.input_present = true;
  return c;
}

// One iteration: one refresh period, pulled through reads of range(0) bytes as the
// bus fills the driver's transfers.
void Pull(benchmark::State& state, const sim::StreamConfig& config) {
  sim::StreamGenerator gen;
  gen.Configure(config, 0);
  gen.Start(0);
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  int64_t now = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    now = gen.NextDataTime(now);
    size_t n;
    while ((n = gen.Read(buf.data(), buf.size(), now)) > 0) bytes += n;
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  const double blocks_per_second = double(config.refresh_num) / config.refresh_den;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["x_realtime"] =
      benchmark::Counter(double(state.iterations()) / blocks_per_second, benchmark::Counter::kIsRate);
}

void BM_1080p60_Yuy2(benchmark::State& state) { Pull(state, Input1080p60(sim::ColourFormat::kYuy2, false)); }
void BM_1080p60_Rgb24(benchmark::State& state) { Pull(state, Input1080p60(sim::ColourFormat::kRgb24, false)); }
void BM_1080i60_Uyvy(benchmark::State& state) { Pull(state, Input1080p60(sim::ColourFormat::kUyvy, true)); }

// 16 KB and 64 KB reads (the throughput test), 1 MB and 4 MB (the receiver's
// 1024- and 4096-packet transfers).
BENCHMARK(BM_1080p60_Yuy2)->Arg(16384)->Arg(65536)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_1080p60_Rgb24)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_1080i60_Uyvy)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
