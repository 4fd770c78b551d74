// libFuzzer target: the fast sync search against the probe.
#include "fuzz/stream_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return streamfuzz::SyncDifferential(data, size);
}
