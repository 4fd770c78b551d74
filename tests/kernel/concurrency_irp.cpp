// Cancellation racing completion from real threads: whichever side takes the cancel
// routine out owns the IRP, so every IRP completes exactly once. Also runs under TSan.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/kernel/io_stack.h"

using namespace kxtest;

namespace {

constexpr int kIrpRounds = 3000;

struct Outcome {
  std::atomic<int> completions{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> flagMismatch{0};
};

NTSTATUS CountCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* outcome = static_cast<Outcome*>(context);
  outcome->completions++;
  bool flag = __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) != 0;
  if (irp->IoStatus.Status == STATUS_CANCELLED) {
    outcome->cancelled++;
    if (!flag) outcome->flagMismatch++;
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void CancelByCompleting(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  CompleteWith(irp, STATUS_CANCELLED);
}

TEST(IrpConcurrency, CancelRacingCompletionCompletesEachIrpOnce) {
  DeviceStack stack(1);
  stack.on(0) = [](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelByCompleting);
    return STATUS_PENDING;
  };
  Outcome outcome;
  PIRP irp = IoAllocateIrp(1, FALSE);
  for (int round = 0; round < kIrpRounds; ++round) {
    IoReuseIrp(irp, STATUS_SUCCESS);
    IoSetCompletionRoutine(irp, CountCompletion, &outcome, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(stack.pdo(), irp), STATUS_PENDING);
    std::atomic<bool> go{false};
    std::thread driver([&] {
      while (!go) {
      }
      // The driver finishes the request only if the cancel routine is still its own.
      if (IoSetCancelRoutine(irp, nullptr)) CompleteWith(irp, STATUS_SUCCESS);
    });
    std::thread canceller([&] {
      while (!go) {
      }
      IoCancelIrp(irp);
    });
    go = true;
    driver.join();
    canceller.join();
    ASSERT_EQ(outcome.completions, round + 1);
  }
  IoFreeIrp(irp);
  EXPECT_EQ(outcome.flagMismatch, 0);
  RecordProperty("cancelled", outcome.cancelled.load());
}

}  // namespace
