// The video copy that stops at a possible sync.
#include "driver/source/avs_capture/video_copy.h"

#include <cstdint>
#include <cstring>

namespace {

// Sixteen stream bytes, searched and copied as one.
typedef UCHAR StreamBytes16 __attribute__((vector_size(16)));

// TRUE when a lane of `hit` (a comparison's result) is set.
inline BOOLEAN AnyLane(StreamBytes16 hit) {
  uint64_t half[2];
  memcpy(half, &hit, sizeof(half));
  return (half[0] | half[1]) != 0;
}

}  // namespace

ULONG CopyVideoUntilSync(UCHAR* dst, const UCHAR* src, ULONG count, ULONG readable) {
  ULONG at = 0;
  if (dst) {
    // 64 bytes at a time, read once for the search and the copy, while neither they
    // nor the byte after them is 0xFF (their last byte could be a sync's 0x00).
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
  // A 0x00 just before a 0xFF may begin a sync (never one the loop copied: it stops
  // before a 0xFF that follows its bytes).
  if (stop > 0 && stop < readable && src[stop] == 0xFF && src[stop - 1] == 0x00) stop -= 1;
  if (dst && stop > at) memcpy(dst + at, src + at, stop - at);
  return stop;
}
