// The copy of the stream's video payload that stops where a sync may begin: what the
// frame writers copy a transfer's bytes with, and what the parser's default output
// searches with.
#pragma once

#include "platform/kernel/kernel.h"

// Video payload up to the first byte that may begin a sync: returns n, the offset of
// the first 0xFF among the `count` bytes (count when there is none), one less when a
// 0x00 stands just before it; a 0x00 as the last of the `count` bytes is judged by the
// byte after it when `readable` (at least count) reaches it. No sync starts in the n
// bytes, which are copied to dst (unless dst is null): a long span in the same pass as the
// search, with stores that bypass the cache; a short one (a line) in the same pass through
// the cache where the processor has AVX-512, else searched and then copied.
ULONG CopyVideoUntilSync(UCHAR* dst, const UCHAR* src, ULONG count, ULONG readable);

// The widest vector unit the copy may use; it takes the widest the processor has up to
// that (the tests run the copy with each).
enum : ULONG { kVideoCopyPlain = 0, kVideoCopySse2 = 1, kVideoCopyAvx2 = 2, kVideoCopyAvx512 = 3 };
void LimitVideoCopyUnit(ULONG widest);
