// The video file's plane split: the byte-by-byte form and the one the writer uses
// (libyuv), side by side on the same YUY2 frame into the same planes. Counters: the
// YUY2 bytes read per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "host/capture/picture.h"

namespace {

using Split = void (*)(const uint8_t*, size_t, uint32_t, uint32_t, uint8_t*, uint8_t*, uint8_t*);

void BM_Split(benchmark::State& s, Split split) {
  const uint32_t width = static_cast<uint32_t>(s.range(0)), height = static_cast<uint32_t>(s.range(1));
  const size_t stride = size_t{width} * 2, luma = size_t{width} * height;
  std::vector<uint8_t> yuy2(stride * height);
  for (size_t i = 0; i < yuy2.size(); ++i) yuy2[i] = static_cast<uint8_t>(i * 7 + i / 4093);
  std::vector<uint8_t> planes(2 * luma);
  for (auto _ : s) {
    split(yuy2.data(), stride, width, height, planes.data(), planes.data() + luma, planes.data() + luma + luma / 2);
    benchmark::DoNotOptimize(planes.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(yuy2.size()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_Split, scalar, kxcapture::Yuy2ToPlanar422Scalar)
    ->Args({1920, 1080})
    ->Args({720, 480})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Split, libyuv, kxcapture::Yuy2ToPlanar422)
    ->Args({1920, 1080})
    ->Args({720, 480})
    ->Unit(benchmark::kMicrosecond);
