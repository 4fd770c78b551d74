// The reset between tests that share one process: what a test changed in the layer
// is gone for the next one, and what it left running is reported.

#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kx.h"
#include "tests/kernel/relative.h"
#include "platform/kernel/kx_files.h"
#include "platform/kernel/kx_registry.h"

namespace {

constexpr ULONG kResetTag = KX_TAG('T', 'r', 's', 't');
const std::u16string kKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kxreset";

TEST(LayerReset, TheNextTestFindsTheLayerAsANewProcessDoes) {
  kx::clock::UseVirtualTime();
  kx::clock::Advance(kx::sec(5));
  ASSERT_EQ(kx::registry::SetDword(kKey, u"VideoInputPin", 2), STATUS_SUCCESS);
  kx::files::SetDriversDirectory("/tmp");
  PVOID kept = ExAllocatePoolWithTag(NonPagedPool, 64, kResetTag);
  ASSERT_NE(kept, nullptr);
  kx::pool::FailAllocation(1);

  EXPECT_EQ(kx::ResetLayer(), "");

  EXPECT_FALSE(kx::registry::KeyExists(kKey));
  EXPECT_EQ(kx::files::DriversDirectory(), "");
  EXPECT_FALSE(kx::clock::IsVirtual());
  kx::clock::UseVirtualTime();  // chosen again, and starting at 0
  EXPECT_EQ(kx::clock::Now(), 0);
  EXPECT_EQ(kx::pool::Stats(kResetTag).live, 0) << "allocations made before the reset no longer count";
  PVOID fresh = ExAllocatePoolWithTag(NonPagedPool, 16, kResetTag);
  EXPECT_NE(fresh, nullptr) << "the failure injection went with the reset";
  ExFreePoolWithTag(kept, kResetTag);
  EXPECT_EQ(kx::pool::Stats(kResetTag).live, 1) << "freeing an older allocation leaves the new count alone";
  ExFreePoolWithTag(fresh, kResetTag);
  EXPECT_EQ(kx::pool::LiveReport(), "");
}

TEST(LayerReset, RealTimeRunsAgainAfterVirtualTime) {
  // The DPC thread goes to sleep in virtual time, where it has no expiries to fire.
  kx::clock::UseVirtualTime();
  KEVENT ran;
  KeInitializeEvent(&ran, NotificationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(&dpc, [](PKDPC, PVOID event, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE); },
                  &ran);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  kx::clock::Quiesce();
  ASSERT_TRUE(KeReadStateEvent(&ran));
  KeClearEvent(&ran);
  EXPECT_EQ(kx::ResetLayer(), "");

  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER timeout = Relative(kx::ms(2));
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  // In real time it fires the timers that queue DPCs; a minute is only the watchdog.
  KTIMER timer;
  KeInitializeTimer(&timer);
  KeSetTimer(&timer, Relative(kx::ms(2)), &dpc);
  LARGE_INTEGER watchdog = Relative(kx::sec(60));
  EXPECT_EQ(KeWaitForSingleObject(&ran, Executive, KernelMode, FALSE, &watchdog), STATUS_WAIT_0);
  KeCancelTimer(&timer);
  KeFlushQueuedDpcs();
}

TEST(LayerReset, ReportsATimerStillQueuedAndDropsIt) {
  kx::clock::UseVirtualTime();
  KTIMER timer;
  KeInitializeTimer(&timer);
  KeSetTimer(&timer, Relative(kx::sec(1)), nullptr);
  EXPECT_EQ(kx::ResetLayer(), "1 timers still queued\n");
  kx::clock::UseVirtualTime();
  kx::clock::Advance(kx::sec(2));
  EXPECT_FALSE(KeReadStateTimer(&timer)) << "the dropped timer never expires in the next test's time";
}

TEST(LayerReset, PutsTheTestsThreadBackAtPassiveLevel) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(kx::ResetLayer(), "the test's thread at IRQL 2\n");
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
