// Pool: allocations carry a small header with their tag and size, so every tag's
// live count and bytes are known (a leak shows by tag) and a test can make the k-th
// allocation fail.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/kernel/internal.h"
#include "platform/kernel/kx.h"

namespace {

constexpr uint32_t kLiveMagic = 0x4C4F4F50;  // "POOL"
// Free writes this over kLiveMagic before releasing the block.
constexpr uint32_t kFreedMagic = 0x45455246;

// With alignas(16) the 24 bytes of fields pad to 32, so a body at header + 1 starts 32 bytes in
// and keeps malloc's 16-byte alignment.
struct alignas(16) PoolHeader {
  uint32_t magic;
  uint32_t tag;
  uint64_t bytes;
  uint64_t generation;  // the accounting it counts in (see ResetPool)
};

// Never destroyed: threads may still free pool while the process exits.
std::mutex& g_poolLock = *new std::mutex;
std::map<ULONG, kx::pool::TagStats>& g_stats = *new std::map<ULONG, kx::pool::TagStats>;
uint64_t g_allocations = 0;
uint64_t g_failCountdown = 0;
ULONG g_failTag = 0;
// An allocation stamped with an older generation was made before the last ResetPool; its later
// free leaves the fresh stats alone, so live counts cannot go below zero.
uint64_t g_generation = 0;  // advanced by each reset of the layer

// Bit 0 set marks the paged pool types, e.g. PagedPool (1).
bool IsPaged(POOL_TYPE type) { return (type & 1) != 0; }

// Checks run in order: paged above PASSIVE_LEVEL is fatal, above DISPATCH_LEVEL or over 2^31 bytes
// returns NULL. Every attempt past those counts in g_allocations, even one then failed. Injection:
// after FailAllocation(3), the countdown goes 3 to 2 to 1, and the third matching call sees 0 and
// returns NULL. Stats change only once malloc has succeeded.
PVOID Allocate(bool paged, SIZE_T bytes, ULONG tag, bool zero) {
  KIRQL irql = KeGetCurrentIrql();
  if (paged && irql > PASSIVE_LEVEL) kx::internal::Fatal("paged pool allocation above PASSIVE_LEVEL");
  if (irql > DISPATCH_LEVEL) return nullptr;
  if (bytes > (SIZE_T(1) << 31)) return nullptr;
  {
    std::lock_guard<std::mutex> guard(g_poolLock);
    g_allocations++;
    if (g_failCountdown && (g_failTag == 0 || g_failTag == tag) && --g_failCountdown == 0) return nullptr;
  }
  auto* header = static_cast<PoolHeader*>(std::malloc(sizeof(PoolHeader) + bytes));
  if (!header) return nullptr;
  header->magic = kLiveMagic;
  header->tag = tag;
  header->bytes = bytes;
  void* body = header + 1;
  if (zero) std::memset(body, 0, bytes);
  std::lock_guard<std::mutex> guard(g_poolLock);
  // Stamped under the same lock as the stats update, so the allocation counts in exactly the
  // accounting its generation names.
  header->generation = g_generation;
  auto& stats = g_stats[tag];
  stats.live++;
  stats.liveBytes += static_cast<int64_t>(bytes);
  stats.total++;
  return body;
}

// ExFreePool passes checkTag false and a tag of 0 also skips the check; otherwise a mismatched tag
// is fatal.
void Free(PVOID p, ULONG tag, bool checkTag) {
  kx::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "ExFreePool");
  if (!p) kx::internal::Fatal("ExFreePool of a null pointer");
  auto* header = static_cast<PoolHeader*>(p) - 1;
  if (header->magic != kLiveMagic) kx::internal::Fatal("ExFreePool of memory that is not a live pool allocation");
  if (checkTag && tag != 0 && header->tag != tag)
    kx::internal::Fatal("ExFreePoolWithTag with tag '" + kx::TagName(tag) + "' on an allocation tagged '" +
                        kx::TagName(header->tag) + "'");
  header->magic = kFreedMagic;
  {
    std::lock_guard<std::mutex> guard(g_poolLock);
    if (header->generation == g_generation) {
      auto& stats = g_stats[header->tag];
      stats.live--;
      stats.liveBytes -= static_cast<int64_t>(header->bytes);
    }
  }
  std::free(header);
}

}  // namespace

namespace kx::internal {

// Live allocations are left alone; they keep the old generation and drop out of accounting.
void ResetPool() {
  std::lock_guard<std::mutex> guard(g_poolLock);
  g_stats.clear();
  g_allocations = 0;
  g_failCountdown = 0;
  g_failTag = 0;
  g_generation++;
}

}  // namespace kx::internal

KX_API PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
  return Allocate(IsPaged(type), bytes, tag, false);
}

KX_API PVOID ExAllocatePoolZero(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
  return Allocate(IsPaged(type), bytes, tag, true);
}

// Zeroed unless POOL_FLAG_UNINITIALIZED is set.
KX_API PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T bytes, ULONG tag) {
  return Allocate((flags & POOL_FLAG_PAGED) != 0, bytes, tag, (flags & POOL_FLAG_UNINITIALIZED) == 0);
}

KX_API void ExFreePoolWithTag(PVOID p, ULONG tag) { Free(p, tag, true); }
KX_API void ExFreePool(PVOID p) { Free(p, 0, false); }

// No entries are cached: every allocation goes straight to the callback or to pool, and
// Outstanding counts entries handed out. Depth and flags are ignored, and deleting the list does
// nothing.
KX_API void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate,
                                            PFREE_FUNCTION free, ULONG, SIZE_T size, ULONG tag, USHORT) {
  list->Size = size;
  list->Tag = tag;
  list->Type = NonPagedPool;
  list->Allocate = allocate;
  list->Free = free;
  list->Outstanding = 0;
}

KX_API void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST) {}

// Without an allocate routine, pool is used with the list's tag; Outstanding rises only when an
// entry comes back.
KX_API PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) {
  PVOID p = list->Allocate ? list->Allocate(list->Type, list->Size, list->Tag)
                           : ExAllocatePoolWithTag(list->Type, list->Size, list->Tag);
  if (p) __atomic_add_fetch(&list->Outstanding, 1, __ATOMIC_RELAXED);
  return p;
}

// Outstanding drops before the entry is released; the default path checks the entry's tag against
// the list's.
KX_API void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID entry) {
  __atomic_sub_fetch(&list->Outstanding, 1, __ATOMIC_RELAXED);
  if (list->Free) {
    list->Free(entry);
  } else {
    ExFreePoolWithTag(entry, list->Tag);
  }
}

namespace kx {

// The low byte comes first: 0x6C65724B gives 'K', 'r', 'e', 'l'. Any byte outside printable ASCII
// reads as '?'.
std::string TagName(ULONG tag) {
  std::string name;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    name += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return name;
}

namespace pool {

TagStats Stats(ULONG tag) {
  std::lock_guard<std::mutex> guard(g_poolLock);
  auto it = g_stats.find(tag);
  return it == g_stats.end() ? TagStats{} : it->second;
}

// Lines come in numeric tag order; tags with no live allocations are skipped.
std::string LiveReport() {
  std::lock_guard<std::mutex> guard(g_poolLock);
  std::string report;
  for (const auto& [tag, stats] : g_stats) {
    if (stats.live == 0) continue;
    report += TagName(tag) + ": " + std::to_string(stats.live) + " allocations, " +
              std::to_string(stats.liveBytes) + " bytes\n";
  }
  return report;
}

// Counts allocations, not bytes.
int64_t LiveTotal() {
  std::lock_guard<std::mutex> guard(g_poolLock);
  int64_t total = 0;
  for (const auto& entry : g_stats) total += entry.second.live;
  return total;
}

// Replaces any pending injection; k = 0 cancels it because Allocate counts down only a non-zero
// countdown.
void FailAllocation(uint64_t k, ULONG tag) {
  std::lock_guard<std::mutex> guard(g_poolLock);
  g_failCountdown = k;
  g_failTag = tag;
}

// Includes attempts failed by injection or by malloc.
uint64_t AllocationCount() {
  std::lock_guard<std::mutex> guard(g_poolLock);
  return g_allocations;
}

}  // namespace pool
}  // namespace kx
