// The video copy that stops at a possible sync.
#include "driver/source/avs_capture/video_copy.h"

#include <cstring>

namespace {

// Bytes searched, then copied while the search has them in the first-level cache.
constexpr ULONG kCopyPiece = 16 * 1024;

}  // namespace

ULONG CopyVideoUntilSync(UCHAR* dst, const UCHAR* src, ULONG count, ULONG readable) {
  ULONG at = 0;
  for (;;) {
    const ULONG n = count - at < kCopyPiece ? count - at : kCopyPiece;
    const void* hit = memchr(src + at, 0xFF, n);
    ULONG stop = hit ? static_cast<ULONG>(static_cast<const UCHAR*>(hit) - src) : at + n;
    // On to the next piece while no 0xFF ends this one: its last byte may be a sync's 0x00.
    const BOOLEAN more = !hit && stop < count && !(stop < readable && src[stop] == 0xFF);
    // A 0x00 just before a 0xFF may begin a sync (never one copied before: a piece is
    // copied whole only when no 0xFF follows it).
    if (!more && stop > 0 && stop < readable && src[stop] == 0xFF && src[stop - 1] == 0x00) stop -= 1;
    if (dst && stop > at) memcpy(dst + at, src + at, stop - at);
    if (!more) return stop;
    at = stop;
  }
}
