// libFuzzer target: ParseStream over any bytes, cut anywhere.
#include "fuzz/stream_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return streamfuzz::ParseAnything(data, size);
}
