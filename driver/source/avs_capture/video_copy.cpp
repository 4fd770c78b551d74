// The video copy that stops at a possible sync.
#include "driver/source/avs_capture/video_copy.h"

#include <immintrin.h>

#include <cstring>

namespace {

// From this many bytes (a transfer's payload, never one line of a picture) the copy runs
// in one pass that searches 64 bytes and writes them around the caches (with AVX2 where
// the processor has it, else SSE2): the frame is
// not read again here, and a store that bypasses the cache does not fetch the line it
// fills. A line is searched with memchr and then copied from the first-level cache,
// which is faster for a few kilobytes.
constexpr ULONG kStreamedCopy = 16 * 1024;
// A shorter span from this many bytes is searched and copied in one pass where the
// processor has AVX-512; below it (and without AVX-512), memchr and then memcpy.
constexpr ULONG kSearchedCopy = 256;

#if defined(__SSE2__)
inline BOOLEAN HaveSse2() { return TRUE; }
#else
// The 32-bit build does not assume SSE2 (every x86-64 processor has it).
BOOLEAN HaveSse2() {
  static const BOOLEAN have = __builtin_cpu_supports("sse2") ? TRUE : FALSE;
  return have;
}
#endif

// Copies 64 bytes at a time while neither they nor the byte after them is 0xFF (their
// last byte could be a sync's 0x00); returns the bytes copied. Stores are unaligned up to
// dst's first 16-byte boundary, then non-temporal, fenced before returning so that the
// frame is whole to whoever completes it.
__attribute__((target("sse2"))) ULONG StreamCopyWhileNoSync(UCHAR* dst, const UCHAR* src, ULONG count,
                                                            ULONG readable) {
  const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
  ULONG at = 0;
  BOOLEAN streamed = FALSE;
  while (count - at >= 64 && !(at + 64 < readable && src[at + 64] == 0xFF)) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at + 48));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, ff), _mm_cmpeq_epi8(b, ff)),
                                     _mm_or_si128(_mm_cmpeq_epi8(c, ff), _mm_cmpeq_epi8(d, ff)));
    if (_mm_movemask_epi8(hit)) break;
    UCHAR* out = dst + at;
    const ULONG misaligned = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(out) & 15);
    if (misaligned) {
      // Up to the boundary; the bytes after it are searched and written again next round.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
      at += 16 - misaligned;
      continue;
    }
    _mm_stream_si128(reinterpret_cast<__m128i*>(out), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + 48), d);
    streamed = TRUE;
    at += 64;
  }
  if (streamed) _mm_sfence();
  return at;
}

// The same with 32-byte loads and stores, where the processor has AVX2.
__attribute__((target("avx2"))) ULONG StreamCopyWhileNoSyncAvx2(UCHAR* dst, const UCHAR* src, ULONG count,
                                                                ULONG readable) {
  const __m256i ff = _mm256_set1_epi8(static_cast<char>(0xFF));
  ULONG at = 0;
  BOOLEAN streamed = FALSE;
  while (count - at >= 64 && !(at + 64 < readable && src[at + 64] == 0xFF)) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at + 32));
    const __m256i hit = _mm256_or_si256(_mm256_cmpeq_epi8(a, ff), _mm256_cmpeq_epi8(b, ff));
    if (_mm256_movemask_epi8(hit)) break;
    UCHAR* out = dst + at;
    const ULONG misaligned = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(out) & 31);
    if (misaligned) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a);
      at += 32 - misaligned;
      continue;
    }
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out), a);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out + 32), b);
    streamed = TRUE;
    at += 64;
  }
  if (streamed) _mm_sfence();
  return at;
}

// A line: searched and copied 64 bytes at a time through the cache, where the processor
// has AVX-512 (one load, compare and store a step: no second pass as memchr's).
__attribute__((target("avx512bw"))) ULONG CachedCopyWhileNoSyncAvx512(UCHAR* dst, const UCHAR* src, ULONG count,
                                                                     ULONG readable) {
  const __m512i ff = _mm512_set1_epi8(static_cast<char>(0xFF));
  ULONG at = 0;
  while (count - at >= 64 && !(at + 64 < readable && src[at + 64] == 0xFF)) {
    const __m512i a = _mm512_loadu_si512(src + at);
    if (_mm512_cmpeq_epi8_mask(a, ff)) break;
    _mm512_storeu_si512(dst + at, a);
    at += 64;
  }
  return at;
}

BOOLEAN HaveAvx512() {
  static const BOOLEAN have = __builtin_cpu_supports("avx512bw") ? TRUE : FALSE;
  return have;
}

BOOLEAN HaveAvx2() {
  static const BOOLEAN have = __builtin_cpu_supports("avx2") ? TRUE : FALSE;
  return have;
}

ULONG g_WidestUnit = kVideoCopyAvx512;

}  // namespace

void LimitVideoCopyUnit(ULONG widest) { __atomic_store_n(&g_WidestUnit, widest, __ATOMIC_RELAXED); }

ULONG CopyVideoUntilSync(UCHAR* dst, const UCHAR* src, ULONG count, ULONG readable) {
  ULONG at = 0;
  if (dst && count >= kStreamedCopy) {
    const ULONG widest = __atomic_load_n(&g_WidestUnit, __ATOMIC_RELAXED);
    if (widest >= kVideoCopyAvx2 && HaveAvx2()) at = StreamCopyWhileNoSyncAvx2(dst, src, count, readable);
    else if (widest >= kVideoCopySse2 && HaveSse2()) at = StreamCopyWhileNoSync(dst, src, count, readable);
  } else if (dst && count >= kSearchedCopy && HaveAvx512() &&
             __atomic_load_n(&g_WidestUnit, __ATOMIC_RELAXED) >= kVideoCopyAvx512) {
    at = CachedCopyWhileNoSyncAvx512(dst, src, count, readable);
  }
  const void* hit = memchr(src + at, 0xFF, count - at);
  ULONG stop = hit ? static_cast<ULONG>(static_cast<const UCHAR*>(hit) - src) : count;
  // A 0x00 just before a 0xFF may begin a sync (never one copied already: the streamed
  // copy stops before a 0xFF that follows its bytes).
  if (stop > 0 && stop < readable && src[stop] == 0xFF && src[stop - 1] == 0x00) stop -= 1;
  if (dst && stop > at) memcpy(dst + at, src + at, stop - at);
  return stop;
}
