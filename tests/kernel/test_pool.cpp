// Pool accounting by tag, failure injection and the IRQL rules of allocation.

#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kx.h"

namespace {

// Tag of most allocations here; the leak report prints a tag as its four characters, which is why
// the report line searched for below begins "Krel".
const ULONG kPoolTag = KX_TAG('K', 'r', 'e', 'l');
const ULONG kOther = KX_TAG('T', 's', 't', '2');

TEST(Pool, AccountingFindsAPlantedLeak) {
  // Earlier tests in the process may hold allocations under this tag, so every check is a
  // difference from this snapshot: 100 bytes kept and 28 freed give +1 live, +100 live bytes and
  // +2 in the total.
  auto before = kx::pool::Stats(kPoolTag);
  void* kept = ExAllocatePoolWithTag(NonPagedPool, 100, kPoolTag);
  void* freed = ExAllocatePoolZero(NonPagedPool, 28, kPoolTag);
  ExFreePoolWithTag(freed, kPoolTag);
  auto after = kx::pool::Stats(kPoolTag);
  EXPECT_EQ(after.live - before.live, 1);
  EXPECT_EQ(after.liveBytes - before.liveBytes, 100);
  EXPECT_EQ(after.total - before.total, 2);
  EXPECT_NE(kx::pool::LiveReport().find("Krel: 1 allocations, 100 bytes"), std::string::npos)
      << kx::pool::LiveReport();
  ExFreePoolWithTag(kept, kPoolTag);
  EXPECT_EQ(kx::pool::Stats(kPoolTag).live, before.live);
}

TEST(Pool, ZeroedFormsAreZeroAndPlacementNewGivesAZeroedObject) {
  struct Object {
    int a;
    char b[40];
  };
  // The pool form of new allocates under the tag, and the test expects every byte of the object to
  // read zero with no constructor setting them.
  auto* object = new (NonPagedPool, kPoolTag) Object;
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->a, 0);
  for (char c : object->b) EXPECT_EQ(c, 0);
  ExFreePool(object);
  // ExAllocatePool2 zeroes as well, so all 64 bytes are checked.
  auto* bytes = static_cast<unsigned char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kPoolTag));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(bytes[i], 0);
  ExFreePoolWithTag(bytes, kPoolTag);
}

TEST(Pool, FailsTheKthAllocationOfATag) {
  // Arms one failure for the third allocation counted under kPoolTag; allocations under other tags
  // do not move that count.
  kx::pool::FailAllocation(3, kPoolTag);
  void* other = ExAllocatePoolWithTag(NonPagedPool, 8, kOther);  // not counted
  void* first = ExAllocatePoolWithTag(NonPagedPool, 8, kPoolTag);
  void* second = ExAllocatePoolWithTag(NonPagedPool, 8, kPoolTag);
  void* third = ExAllocatePoolWithTag(NonPagedPool, 8, kPoolTag);
  void* fourth = ExAllocatePoolWithTag(NonPagedPool, 8, kPoolTag);
  EXPECT_NE(other, nullptr);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(third, nullptr);
  EXPECT_NE(fourth, nullptr) << "one injection fails one allocation";
  for (void* p : {other, first, second, fourth}) ExFreePool(p);
}

TEST(Pool, RefusedAboveDispatchLevelAndMisuseStops) {
  KIRQL old;
  // Above DISPATCH_LEVEL an allocation returns null instead of ending the process.
  KeRaiseIrql(HIGH_LEVEL, &old);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kPoolTag), nullptr);
  KeLowerIrql(old);
  void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kPoolTag);
  // Freeing with a tag other than the one allocated under ends the process, and the message names
  // the allocation's own tag.
  EXPECT_DEATH(ExFreePoolWithTag(p, kOther), "tagged 'Krel'");
  ExFreePoolWithTag(p, kPoolTag);
  // Under ASan the sanitizer sees the stale header first.
  EXPECT_DEATH(ExFreePoolWithTag(p, kPoolTag), "not a live pool allocation|heap-use-after-free");
}

TEST(Pool, LookasideListAllocationsShowUnderItsTag) {
  NPAGED_LOOKASIDE_LIST list;
  // Entries of 48 bytes come from the pool under kOther, so they count as live from allocation
  // until they are freed back and the list is deleted.
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 48, kOther, 0);
  auto before = kx::pool::Stats(kOther).live;
  void* a = ExAllocateFromNPagedLookasideList(&list);
  void* b = ExAllocateFromNPagedLookasideList(&list);
  EXPECT_EQ(kx::pool::Stats(kOther).live - before, 2);
  ExFreeToNPagedLookasideList(&list, a);
  ExFreeToNPagedLookasideList(&list, b);
  ExDeleteNPagedLookasideList(&list);
  EXPECT_EQ(kx::pool::Stats(kOther).live, before);
}

}  // namespace
