// IRPs through device stacks: completion routines and when they run, pending
// propagation, cancellation, the stack walk, reuse, and the misuse checks.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/kernel/kx.h"
#include "tests/kernel/io_stack.h"

using namespace kxtest;

namespace {

// Pool tag under which IRP allocations are counted, read by the allocation test.
const ULONG kIrpTag = KX_TAG('I', 'r', 'p', ' ');
// Control code written into the first location and expected unchanged at every level of the walk.
const ULONG kSubmitUrb = 0x220003;

// ---- completion routines ----------------------------------------------------------

struct CompletionCase {
  const char* name;
  NTSTATUS status;  // what the bottom driver completes with
  // Set from inside the bottom driver, so the IRP carries the cancel flag when it is completed.
  bool cancelled;   // IoCancelIrp (no cancel routine set) before the completion
  // Passed to IoSetCompletionRoutine as its invoke-on-success, invoke-on-error and
  // invoke-on-cancel arguments.
  bool onSuccess, onError, onCancel;
  bool keeps;       // the routine returns STATUS_MORE_PROCESSING_REQUIRED
  // Whether UpperDone is expected to run.
  bool invoked;
};

// Read a row by its flags: in CancelledWithoutCancelFlagIsAnError the IRP is cancelled and
// completes with STATUS_CANCELLED, but only onSuccess is set, so the routine is skipped; in
// CancelFlagAloneRunsOnCancel the status is a success yet the cancel flag alone makes onCancel
// run.
const CompletionCase kCompletionCases[] = {
    {"SuccessRunsOnSuccess", STATUS_SUCCESS, false, true, false, false, false, true},
    {"SuccessSkipsErrorAndCancel", STATUS_SUCCESS, false, false, true, true, false, false},
    {"ErrorRunsOnError", STATUS_UNSUCCESSFUL, false, false, true, false, false, true},
    {"ErrorSkipsSuccessOnly", STATUS_UNSUCCESSFUL, false, true, false, false, false, false},
    {"WarningIsAnError", STATUS_BUFFER_OVERFLOW, false, false, true, false, false, true},
    {"InformationalIsASuccess", STATUS_MORE_ENTRIES, false, true, false, false, false, true},
    {"CancelledRunsOnCancel", STATUS_CANCELLED, true, false, false, true, false, true},
    {"CancelledWithoutCancelFlagIsAnError", STATUS_CANCELLED, true, true, false, false, false, false},
    {"CancelFlagAloneRunsOnCancel", STATUS_SUCCESS, true, false, false, true, false, true},
    {"KeepingStopsTheWalk", STATUS_SUCCESS, false, true, true, true, true, true},
    {"KeepingAnErrorStopsTheWalk", STATUS_IO_TIMEOUT, false, true, true, true, true, true},
    {"NoInvokeMeansNoKeep", STATUS_SUCCESS, false, false, true, false, true, false},
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class CompletionRoutines : public ::testing::TestWithParam<CompletionCase> {};

struct UpperRecord {
  bool invoked = false;
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = 0;
  bool keeps = false;
};

// The context is the test's record; returning STATUS_MORE_PROCESSING_REQUIRED halts completion at
// this level, so the originator is not reached until IoCompleteRequest is called again.
NTSTATUS UpperDone(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* record = static_cast<UpperRecord*>(context);
  record->invoked = true;
  record->device = device;
  record->status = irp->IoStatus.Status;
  return record->keeps ? STATUS_MORE_PROCESSING_REQUIRED : STATUS_SUCCESS;
}

TEST_P(CompletionRoutines, RunAsTheirFlagsAskAndKeepingStopsTheWalk) {
  const CompletionCase& c = GetParam();
  DeviceStack stack(2);
  UpperRecord record;
  record.keeps = c.keeps;
  stack.on(1) = [&](PDEVICE_OBJECT, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The routine goes on the location just copied for level 0, so it runs once level 0 completes.
    IoSetCompletionRoutine(irp, UpperDone, &record, c.onSuccess, c.onError, c.onCancel);
    return IoCallDriver(stack.lowerOf(1), irp);
  };
  stack.on(0) = [&](PDEVICE_OBJECT, PIRP irp) {
    if (c.cancelled) {
      EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine: only the flag
    }
    return CompleteWith(irp, c.status);
  };
  Originator origin;
  PIRP irp = origin.NewIrp(stack.top(), IRP_MJ_INTERNAL_DEVICE_CONTROL);
  // The call returns what level 0 returned, the completion status, whether or not the routine
  // keeps the IRP.
  EXPECT_EQ(IoCallDriver(stack.top(), irp), c.status);

  EXPECT_EQ(record.invoked, c.invoked);
  if (c.invoked) {
    EXPECT_EQ(record.device, stack.top());  // the routine's own level's device
    EXPECT_EQ(record.status, c.status);
  }
  // Keeping needs the routine to run: NoInvokeMeansNoKeep sets keeps but the routine is skipped,
  // so the originator still completes once.
  bool kept = c.invoked && c.keeps;
  EXPECT_EQ(origin.completions, kept ? 0 : 1);
  if (kept) IoCompleteRequest(irp, IO_NO_INCREMENT);  // the upper driver finishes later
  EXPECT_EQ(origin.completions, 1);
  EXPECT_EQ(origin.status, c.status);
  EXPECT_EQ(origin.cancel, c.cancelled);
  EXPECT_EQ(origin.device, nullptr);  // the originator has no level of its own
  IoFreeIrp(irp);
}

INSTANTIATE_TEST_SUITE_P(Table, CompletionRoutines, ::testing::ValuesIn(kCompletionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- pending ------------------------------------------------------------------------

enum class Upper { Skips, CopiesWithoutRoutine, RoutineMarksPending, RoutineDoesNotMark };

struct PendingCase {
  const char* name;
  bool lowerPends;
  Upper upper;
  // What the originator's IoCallDriver returns.
  NTSTATUS callResult;
  bool upperSeesPending;
  // Whether PendingReturned is set when completion reaches the originator.
  bool originatorSeesPending;
};

// In RoutineThatDoesNotMarkStopsIt the call still returns STATUS_PENDING, but the routine sees
// PendingReturned without marking it again, so the originator sees it unset.
const PendingCase kPendingCases[] = {
    {"SynchronousThroughASkip", false, Upper::Skips, STATUS_SUCCESS, false, false},
    {"PendingSharesTheLocationThroughASkip", true, Upper::Skips, STATUS_PENDING, false, true},
    {"PendingPropagatesPastALevelWithoutRoutine", true, Upper::CopiesWithoutRoutine, STATUS_PENDING, false, true},
    {"SynchronousPastALevelWithoutRoutine", false, Upper::CopiesWithoutRoutine, STATUS_SUCCESS, false, false},
    {"RoutineSeesPendingAndMarksIt", true, Upper::RoutineMarksPending, STATUS_PENDING, true, true},
    {"RoutineThatDoesNotMarkStopsIt", true, Upper::RoutineDoesNotMark, STATUS_PENDING, true, false},
    {"SynchronousThroughARoutine", false, Upper::RoutineMarksPending, STATUS_SUCCESS, false, false},
};

void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

class Pending : public ::testing::TestWithParam<PendingCase> {};

struct PendingRecord {
  bool sawPending = false;
  bool marks = false;
};

// PendingReturned tells whether a level below marked the IRP pending; only a routine that marks
// again passes it on upward.
NTSTATUS PendingUpperDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* record = static_cast<PendingRecord*>(context);
  record->sawPending = irp->PendingReturned;
  if (irp->PendingReturned && record->marks) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

TEST_P(Pending, PendingReturnedReachesEachLevelAsTheLevelsBelowLeaveIt) {
  const PendingCase& c = GetParam();
  DeviceStack stack(2);
  PendingRecord record;
  record.marks = c.upper == Upper::RoutineMarksPending;
  stack.on(1) = [&](PDEVICE_OBJECT, PIRP irp) {
    // A skipping level sets no routine, so the pending mark of the bottom reaches the originator
    // as the table expects.
    if (c.upper == Upper::Skips) return PassDown(stack.lowerOf(1), irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    if (c.upper != Upper::CopiesWithoutRoutine) {
      IoSetCompletionRoutine(irp, PendingUpperDone, &record, TRUE, TRUE, TRUE);
    }
    return IoCallDriver(stack.lowerOf(1), irp);
  };
  PIRP held = nullptr;
  stack.on(0) = [&](PDEVICE_OBJECT, PIRP irp) {
    if (!c.lowerPends) return CompleteWith(irp, STATUS_SUCCESS);
    // The bottom marks the IRP, keeps it in held and returns at once; the test completes it after
    // IoCallDriver has returned.
    IoMarkIrpPending(irp);
    held = irp;
    return STATUS_PENDING;
  };
  Originator origin;
  PIRP irp = origin.NewIrp(stack.top(), IRP_MJ_DEVICE_CONTROL);
  EXPECT_EQ(IoCallDriver(stack.top(), irp), c.callResult);
  if (c.lowerPends) {
    EXPECT_EQ(origin.completions, 0);
    // Completion then runs from the test body, after every level has already returned.
    CompleteWith(held, STATUS_SUCCESS);
  }
  EXPECT_EQ(origin.completions, 1);
  EXPECT_EQ(record.sawPending, c.upperSeesPending);
  EXPECT_EQ(origin.pendingReturned != 0, c.originatorSeesPending);
  IoFreeIrp(irp);
}

INSTANTIATE_TEST_SUITE_P(Table, Pending, ::testing::ValuesIn(kPendingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the stack walk -------------------------------------------------------------------

struct LevelView {
  PIO_STACK_LOCATION location = nullptr;
  PDEVICE_OBJECT locationDevice = nullptr;
  ULONG code = 0;
  PVOID argument1 = nullptr;
  PDEVICE_OBJECT routineDevice = nullptr;
};

NTSTATUS RecordRoutineDevice(PDEVICE_OBJECT device, PIRP, PVOID context) {
  static_cast<LevelView*>(context)->routineDevice = device;
  return STATUS_SUCCESS;
}

TEST(IrpStack, ThreeLevelsEachSeeTheirOwnLocationDownAndTheirOwnDeviceUp) {
  DeviceStack stack(3);
  // StackSize grows by one per level: the device at level n has n + 1 locations.
  EXPECT_EQ(stack.device(0)->StackSize, 1);
  EXPECT_EQ(stack.device(1)->StackSize, 2);
  EXPECT_EQ(stack.device(2)->StackSize, 3);
  EXPECT_EQ(stack.lowerOf(1), stack.device(0));
  EXPECT_EQ(stack.lowerOf(2), stack.device(1));
  // The returned device carries a reference, dropped right after the check.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(stack.pdo());
  EXPECT_EQ(top, stack.top());
  ObDereferenceObject(top);

  LevelView views[3];
  // Each upper level forwards with its own completion routine on the level below;
  // the routine set by level n runs with level n's device.
  for (int level = 2; level >= 1; --level) {
    // level is captured by value because the loop variable changes; views and stack by reference.
    stack.on(level) = [&, level](PDEVICE_OBJECT device, PIRP irp) {
      PIO_STACK_LOCATION here = IoGetCurrentIrpStackLocation(irp);
      // routineDevice starts null and is filled only when this level's completion routine runs.
      views[level] = {here, here->DeviceObject, here->Parameters.DeviceIoControl.IoControlCode,
                      here->Parameters.Others.Argument1, nullptr};
      EXPECT_EQ(device, stack.device(level));
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, RecordRoutineDevice, &views[level], TRUE, TRUE, TRUE);
      return IoCallDriver(stack.lowerOf(level), irp);
    };
  }
  int urb = 0;
  stack.on(0) = [&](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION here = IoGetCurrentIrpStackLocation(irp);
    views[0] = {here, here->DeviceObject, here->Parameters.DeviceIoControl.IoControlCode,
                here->Parameters.Others.Argument1, nullptr};
    // Set by the bottom and checked once completion has reached the originator.
    irp->IoStatus.Information = 42;
    return CompleteWith(irp, STATUS_SUCCESS);
  };

  Originator origin;
  PIRP irp = origin.NewIrp(stack.top(), IRP_MJ_INTERNAL_DEVICE_CONTROL);
  // Before the first IoCallDriver the next location is the one the top device will see, so the
  // originator fills it.
  PIO_STACK_LOCATION first = IoGetNextIrpStackLocation(irp);
  // As the USB stack uses it: the URB in Argument1 beside the control code.
  first->Parameters.DeviceIoControl.IoControlCode = kSubmitUrb;
  first->Parameters.Others.Argument1 = &urb;
  EXPECT_EQ(IoCallDriver(stack.top(), irp), STATUS_SUCCESS);

  for (int level = 0; level < 3; ++level) {
    SCOPED_TRACE(level);
    EXPECT_EQ(views[level].locationDevice, stack.device(level));
    EXPECT_EQ(views[level].code, kSubmitUrb);
    EXPECT_EQ(views[level].argument1, &urb);
    if (level > 0) {
      // Locations are used from the end of the array toward its start, so each lower level's
      // location sits one element before the level above it.
      EXPECT_EQ(views[level - 1].location, views[level].location - 1);
    }
  }
  EXPECT_EQ(views[2].routineDevice, stack.device(2));
  EXPECT_EQ(views[1].routineDevice, stack.device(1));
  EXPECT_EQ(origin.completions, 1);
  EXPECT_EQ(irp->IoStatus.Information, 42u);
  // With three locations CurrentLocation started at 4 and is 4 again once every level has
  // completed.
  EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);  // back with the originator
  IoFreeIrp(irp);
}

TEST(IrpStack, UnhandledMajorFunctionFailsAsAnInvalidRequest) {
  // No dispatch routine is set on this driver object.
  PDRIVER_OBJECT driver = kx::io::CreateDriverObject(u"\\Driver\\bare");
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
  Originator origin;
  PIRP irp = origin.NewIrp(device, IRP_MJ_PNP, IRP_MN_START_DEVICE);
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_DEVICE_REQUEST);
  // The default handler also completes the IRP, so the originator sees the same status.
  EXPECT_EQ(origin.status, STATUS_INVALID_DEVICE_REQUEST);
  IoFreeIrp(irp);
  IoDeleteDevice(device);
  kx::io::DeleteDriverObject(driver);
}

// ---- cancellation -----------------------------------------------------------------------

struct CancelQueue {
  PIRP held = nullptr;
  int cancelCalls = 0;
  KIRQL cancelIrql = 0;
  PDEVICE_OBJECT cancelDevice = nullptr;
};
// CancelHeld has no context argument, so it reaches the queue through this pointer, set in SetUp
// and cleared in TearDown.
CancelQueue* g_queue = nullptr;

// Runs with the cancel spin lock held; the lock is released at the IRQL saved in CancelIrql before
// the IRP is completed.
void CancelHeld(PDEVICE_OBJECT device, PIRP irp) {
  g_queue->cancelCalls++;
  g_queue->cancelIrql = KeGetCurrentIrql();
  g_queue->cancelDevice = device;
  g_queue->held = nullptr;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  CompleteWith(irp, STATUS_CANCELLED);
}

// A bottom driver that holds every IRP with a cancel routine until cancelled.
class Cancel : public ::testing::Test {
 protected:
  void SetUp() override {
    g_queue = &queue;
    // Level 1 forwards without a routine, so the bottom's STATUS_PENDING comes back to the
    // originator.
    stack.on(1) = [&](PDEVICE_OBJECT, PIRP irp) { return PassDown(stack.lowerOf(1), irp); };
    stack.on(0) = [&](PDEVICE_OBJECT, PIRP irp) {
      IoMarkIrpPending(irp);
      queue.held = irp;
      // Set after held is stored, so a cancel always finds the IRP in the queue.
      IoSetCancelRoutine(irp, CancelHeld);
      return STATUS_PENDING;
    };
  }
  void TearDown() override { g_queue = nullptr; }

  // Members are built before SetUp runs, so SetUp can install the handlers on this stack.
  DeviceStack stack{2};
  CancelQueue queue;
};

TEST_F(Cancel, RoutineRunsOnceWithTheCancelLockHeldAndCompletesTheIrp) {
  Originator origin;
  PIRP irp = origin.NewIrp(stack.top(), IRP_MJ_DEVICE_CONTROL);
  ASSERT_EQ(IoCallDriver(stack.top(), irp), STATUS_PENDING);
  // Returns TRUE because a cancel routine was set and has been called.
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_EQ(queue.cancelCalls, 1);
  EXPECT_EQ(queue.cancelIrql, DISPATCH_LEVEL);
  // The device of level 0, where the routine was set, not the top device the originator called.
  EXPECT_EQ(queue.cancelDevice, stack.pdo());  // the level that holds the IRP
  // Releasing the lock at CancelIrql brought the IRQL back down.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(origin.completions, 1);
  EXPECT_EQ(origin.status, STATUS_CANCELLED);
  EXPECT_TRUE(origin.cancel);
  EXPECT_TRUE(origin.pendingReturned);
  EXPECT_FALSE(IoCancelIrp(irp));  // the routine was taken out
  EXPECT_EQ(queue.cancelCalls, 1);
  IoFreeIrp(irp);
}

TEST_F(Cancel, WithoutARoutineOnlyTheFlagIsSetAndTheDriverFinishes) {
  Originator origin;
  PIRP irp = origin.NewIrp(stack.top(), IRP_MJ_DEVICE_CONTROL);
  ASSERT_EQ(IoCallDriver(stack.top(), irp), STATUS_PENDING);
  // The driver takes its routine back first, as it does before completing.
  EXPECT_EQ(IoSetCancelRoutine(queue.held, nullptr), CancelHeld);
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_EQ(queue.cancelCalls, 0);
  EXPECT_TRUE(irp->Cancel);
  EXPECT_EQ(origin.completions, 0);
  // The driver completes normally, and the status stays success even though Cancel is set.
  CompleteWith(queue.held, STATUS_SUCCESS);
  EXPECT_EQ(origin.completions, 1);
  EXPECT_EQ(origin.status, STATUS_SUCCESS);
  IoFreeIrp(irp);
}

// The synchronous request of the USB device: send, wait 5 s for the completion, then
// cancel and wait again. In virtual time the wait ends exactly at its deadline.
TEST_F(Cancel, TimedOutSynchronousRequestIsCancelledAfterFiveSeconds) {
  // The 5 s wait passes without real delay, its end set exactly by the timeout.
  kx::clock::UseVirtualTime();
  Originator origin;
  PIRP irp = origin.NewIrp(stack.top(), IRP_MJ_INTERNAL_DEVICE_CONTROL);
  NTSTATUS firstWait = 0, secondWait = 0;
  kx::Ticks started = 0, timedOut = 0;
  // The body runs inside kx::Call; a failing ASSERT in it leaves only the lambda.
  ASSERT_TRUE(kx::Call([&] {
    started = kx::clock::Now();
    ASSERT_EQ(IoCallDriver(stack.top(), irp), STATUS_PENDING);
    LARGE_INTEGER timeout;
    // A negative timeout is relative to now.
    timeout.QuadPart = -kx::sec(5);
    firstWait = KeWaitForSingleObject(&origin.done, Executive, KernelMode, FALSE, &timeout);
    timedOut = kx::clock::Now();
    // The second wait is made only if the cancel routine was called, which completes the IRP.
    if (IoCancelIrp(irp)) secondWait = KeWaitForSingleObject(&origin.done, Executive, KernelMode, FALSE, &timeout);
  }));
  EXPECT_EQ(firstWait, STATUS_TIMEOUT);
  // With virtual time the wait ended at exactly 5 seconds, no more.
  EXPECT_EQ(timedOut - started, kx::sec(5));
  EXPECT_EQ(secondWait, STATUS_WAIT_0);
  EXPECT_EQ(origin.status, STATUS_CANCELLED);
  EXPECT_EQ(queue.cancelCalls, 1);
  IoFreeIrp(irp);
}

// ---- allocation, reuse and misuse -----------------------------------------------------

TEST(IrpAllocation, ComesFromCountedPoolAndFailsCleanly) {
  kx::pool::TagStats before = kx::pool::Stats(kIrpTag);
  // Counts are compared with their values before the test, not with zero.
  int64_t live = before.live;
  PIRP irp = IoAllocateIrp(3, FALSE);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(kx::pool::Stats(kIrpTag).live, live + 1);
  // The pool grows by exactly IoSizeOfIrp(3), the IRP with three locations, which is also recorded
  // in Size.
  EXPECT_EQ(kx::pool::Stats(kIrpTag).liveBytes, before.liveBytes + IoSizeOfIrp(3));
  EXPECT_EQ(irp->Size, IoSizeOfIrp(3));
  EXPECT_EQ(irp->StackCount, 3);
  // StackCount + 1 means no location is in use yet.
  EXPECT_EQ(irp->CurrentLocation, 4);
  IoFreeIrp(irp);
  EXPECT_EQ(kx::pool::Stats(kIrpTag).live, live);

  kx::pool::FailAllocation(1, kIrpTag);
  EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr);
  EXPECT_EQ(IoAllocateIrp(0, FALSE), nullptr);
  // Neither failed request leaves a live allocation behind.
  EXPECT_EQ(kx::pool::Stats(kIrpTag).live, live);
}

TEST(IrpAllocation, ReusedIrpStartsOverWithTheGivenStatus) {
  DeviceStack stack(2);
  stack.on(1) = [&](PDEVICE_OBJECT, PIRP irp) { return PassDown(stack.lowerOf(1), irp); };
  stack.on(0) = [&](PDEVICE_OBJECT, PIRP irp) {
    // No cancel routine is set, so this only sets Cancel, which the reuse must clear.
    IoCancelIrp(irp);
    return CompleteWith(irp, STATUS_UNSUCCESSFUL);
  };
  Originator origin;
  PIRP irp = origin.NewIrp(stack.top(), IRP_MJ_DEVICE_CONTROL);
  IoCallDriver(stack.top(), irp);
  ASSERT_TRUE(irp->Cancel);

  // Reuse resets the cancel flag, status, current location and completion routines.
  IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
  EXPECT_FALSE(irp->Cancel);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
  EXPECT_EQ(IoGetNextIrpStackLocation(irp)->CompletionRoutine, nullptr);
  // The same IRP, initialised as the USB device re-initialises its own, goes again.
  IoInitializeIrp(irp, IoSizeOfIrp(stack.top()->StackSize), stack.top()->StackSize);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  // With origin as context, its completion count rises to 2.
  IoSetCompletionRoutine(irp, Originator::Done, &origin, TRUE, TRUE, TRUE);
  stack.on(0) = [](PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, STATUS_SUCCESS); };
  EXPECT_EQ(IoCallDriver(stack.top(), irp), STATUS_SUCCESS);
  EXPECT_EQ(origin.completions, 2);
  EXPECT_FALSE(origin.cancel);
  IoFreeIrp(irp);
}

struct MisuseCase {
  const char* name;
  std::function<void(DeviceStack&)> act;
  const char* message;
};

TEST(IrpMisuse, StopsWithAMessage) {
  // Each act runs inside a death test, so its deliberate error and the IRPs it leaves do not reach
  // this process; message is matched against what the child writes to stderr.
  const MisuseCase cases[] = {
      {"complete twice",
       [](DeviceStack& s) {
         s.on(0) = [](PDEVICE_OBJECT, PIRP irp) {
           CompleteWith(irp, STATUS_SUCCESS);
           // The second call finds the IRP already back with its originator.
           return CompleteWith(irp, STATUS_SUCCESS);
         };
         PIRP irp = IoAllocateIrp(1, FALSE);
         IoCallDriver(s.pdo(), irp);
       },
       "no driver holds"},
      {"complete with a cancel routine set",
       [](DeviceStack& s) {
         s.on(0) = [](PDEVICE_OBJECT, PIRP irp) {
           IoSetCancelRoutine(irp, CancelHeld);
           return CompleteWith(irp, STATUS_SUCCESS);
         };
         IoCallDriver(s.pdo(), IoAllocateIrp(1, FALSE));
       },
       "cancel routine is still set"},
      {"complete with STATUS_PENDING",
       [](DeviceStack& s) {
         s.on(0) = [](PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, STATUS_PENDING); };
         IoCallDriver(s.pdo(), IoAllocateIrp(1, FALSE));
       },
       "with STATUS_PENDING"},
      {"call past the last location",
       [](DeviceStack& s) {
         // The one-location IRP is sent down again from the level that already used that location.
         s.on(0) = [&s](PDEVICE_OBJECT, PIRP irp) { return IoCallDriver(s.pdo(), irp); };
         IoCallDriver(s.pdo(), IoAllocateIrp(1, FALSE));
       },
       "no stack location left"},
      {"free twice",
       [](DeviceStack&) {
         PIRP irp = IoAllocateIrp(1, FALSE);
         IoFreeIrp(irp);
         IoFreeIrp(irp);
       },
       "did not return"},
      {"initialise beyond the allocation",
       [](DeviceStack&) {
         PIRP irp = IoAllocateIrp(1, FALSE);
         // Allocated for 1 location but initialised as if it held 2.
         IoInitializeIrp(irp, IoSizeOfIrp(2), 2);
       },
       "bytes on an IRP of"},
      {"initialise too small",
       [](DeviceStack&) {
         // The memory holds the IRP and one location, short of the 2 it claims.
         alignas(IRP) char memory[sizeof(IRP) + sizeof(IO_STACK_LOCATION)];
         IoInitializeIrp(reinterpret_cast<PIRP>(memory), sizeof(memory), 2);
       },
       "do not hold 2 stack locations"},
      {"complete above DISPATCH_LEVEL",
       [](DeviceStack& s) {
         s.on(0) = [](PDEVICE_OBJECT, PIRP irp) {
           KIRQL old;
           // HIGH_LEVEL is IRQL 15, the level the expected message names.
           KeRaiseIrql(HIGH_LEVEL, &old);
           return CompleteWith(irp, STATUS_SUCCESS);
         };
         IoCallDriver(s.pdo(), IoAllocateIrp(1, FALSE));
       },
       "IoCompleteRequest called at IRQL 15"},
  };
  for (const MisuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The stack is built inside the death statement, so the child owns it.
    EXPECT_DEATH(
        {
          DeviceStack stack(1);
          c.act(stack);
        },
        c.message);
  }
}

}  // namespace
