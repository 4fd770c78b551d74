// Power requests: PoRequestPowerIrp goes to the top of the stack and reports back to
// the requester once the IRP completes, at once or later from a DPC; and the power
// state a device records.

#include <gtest/gtest.h>

#include "platform/kernel/kx.h"
#include "tests/kernel/io_stack.h"

using namespace kxtest;

namespace {

// Live IRPs are counted under this tag, so a test can check that the IRP a request created is gone
// afterwards.
const ULONG kPowerIrpTag = KX_TAG('I', 'r', 'p', ' ');
const ULONG kPowerTag = KX_TAG('I', 'o', 'P', 'o');  // the power manager's request record

// Filled by OnPowerDone; the starting values (0xFF for minor and IRQL, STATUS_PENDING) show a
// callback that never ran.
struct PowerOutcome {
  int calls = 0;
  PDEVICE_OBJECT device = nullptr;
  UCHAR minor = 0xFF;
  POWER_STATE state = {};
  NTSTATUS status = STATUS_PENDING;
  KIRQL irql = 0xFF;
};

// Completion routine handed to PoRequestPowerIrp: it counts its calls and keeps its arguments,
// plus the IRQL it ran at, which tells an inline completion from one made in a DPC.
void OnPowerDone(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK io) {
  auto* outcome = static_cast<PowerOutcome*>(context);
  outcome->calls++;
  outcome->device = device;
  outcome->minor = minor;
  outcome->state = state;
  outcome->status = io->Status;
  outcome->irql = KeGetCurrentIrql();
}

// What the top device saw on arrival; initialStatus is the IoStatus the IRP came with, before any
// driver set one.
struct SeenRequest {
  PDEVICE_OBJECT firstDevice = nullptr;
  UCHAR major = 0, minor = 0;
  POWER_STATE_TYPE type = SystemPowerState;
  POWER_STATE state = {};
  NTSTATUS initialStatus = 0;
};

// Only the DeviceState member of the union is written.
POWER_STATE Device(DEVICE_POWER_STATE s) {
  POWER_STATE state;
  state.DeviceState = s;
  return state;
}

// The function device passes every power IRP down; the bus answers it.
class PowerRequests : public ::testing::Test {
 protected:
  // Takes the IRP count before the test acts. Device 1, the top, records the request, starts the
  // next power IRP and skips its stack location so the device below gets the same parameters;
  // device 0 is set by each test and answers as the bus.
  void SetUp() override {
    irpsBefore = kx::pool::Stats(kPowerIrpTag).live;
    stack.on(1) = [&](PDEVICE_OBJECT device, PIRP irp) {
      PIO_STACK_LOCATION here = IoGetCurrentIrpStackLocation(irp);
      seen = {device, here->MajorFunction, here->MinorFunction, here->Parameters.Power.Type,
              here->Parameters.Power.State, irp->IoStatus.Status};
      PoStartNextPowerIrp(irp);
      IoSkipCurrentIrpStackLocation(irp);
      return PoCallDriver(stack.lowerOf(1), irp);
    };
  }

  DeviceStack stack{2};
  SeenRequest seen;
  int64_t irpsBefore = 0;
};

TEST_F(PowerRequests, GoesToTheTopAndReportsToTheRequestingDevice) {
  stack.on(0) = [](PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, STATUS_SUCCESS); };
  PowerOutcome outcome;
  PIRP irp = nullptr;
  // The request names the PDO, yet the IRP enters at the top of the stack; the call returns
  // STATUS_PENDING even though the bus completes it at once.
  EXPECT_EQ(PoRequestPowerIrp(stack.pdo(), IRP_MN_SET_POWER, Device(PowerDeviceD1), OnPowerDone, &outcome, &irp),
            STATUS_PENDING);
  EXPECT_NE(irp, nullptr);
  EXPECT_EQ(seen.firstDevice, stack.top());
  EXPECT_EQ(seen.major, IRP_MJ_POWER);
  EXPECT_EQ(seen.minor, IRP_MN_SET_POWER);
  EXPECT_EQ(seen.type, DevicePowerState);
  EXPECT_EQ(seen.state.DeviceState, PowerDeviceD1);
  // A new power IRP starts with STATUS_NOT_SUPPORTED in its IoStatus.
  EXPECT_EQ(seen.initialStatus, STATUS_NOT_SUPPORTED);

  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.device, stack.pdo());  // the device named in the request, not the top
  EXPECT_EQ(outcome.minor, IRP_MN_SET_POWER);
  EXPECT_EQ(outcome.state.DeviceState, PowerDeviceD1);
  EXPECT_EQ(outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(kx::pool::Stats(kPowerIrpTag).live, irpsBefore);  // the power manager freed it
}

// The bus holds the request and finishes it from a timer DPC 10 ms later; a requester
// that waits (as the driver's RequestDevicePower does) gets the final status then.
TEST_F(PowerRequests, CompletedLaterFromADpcReportsAtDispatchLevel) {
  // Virtual time makes the 10 ms delay exact, so it can be compared for equality below.
  kx::clock::UseVirtualTime();
  struct Held {
    PIRP irp = nullptr;
    KTIMER timer;
    KDPC dpc;
  } held;
  KeInitializeTimer(&held.timer);
  KeInitializeDpc(&held.dpc, [](PKDPC, PVOID context, PVOID, PVOID) {
    CompleteWith(static_cast<Held*>(context)->irp, STATUS_DEVICE_BUSY);
  }, &held);
  stack.on(0) = [&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    held.irp = irp;
    LARGE_INTEGER due;
    // A negative due time counts from now, so the DPC runs 10 ms after the IRP is pended.
    due.QuadPart = -kx::ms(10);
    KeSetTimer(&held.timer, due, &held.dpc);
    return STATUS_PENDING;
  };

  struct Waiter {
    PowerOutcome outcome;
    KEVENT done;
  } waiter;
  KeInitializeEvent(&waiter.done, NotificationEvent, FALSE);
  auto onDone = [](PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK io) {
    auto* w = static_cast<Waiter*>(context);
    OnPowerDone(device, minor, state, &w->outcome, io);
    KeSetEvent(&w->done, IO_NO_INCREMENT, FALSE);
  };
  NTSTATUS waited = 0;
  kx::Ticks asked = 0, answered = 0;
  // The requester runs inside kx::Call and blocks on the event; it is released only when the timer
  // DPC completes the IRP and onDone signals, so the time between asking and answering is the
  // timer's 10 ms.
  ASSERT_TRUE(kx::Call([&] {
    asked = kx::clock::Now();
    ASSERT_EQ(PoRequestPowerIrp(stack.pdo(), IRP_MN_SET_POWER, Device(PowerDeviceD0), onDone, &waiter, nullptr),
              STATUS_PENDING);
    // Nothing is reported yet, because the bus has only pended the IRP.
    EXPECT_EQ(waiter.outcome.calls, 0);
    waited = KeWaitForSingleObject(&waiter.done, Executive, KernelMode, FALSE, nullptr);
    answered = kx::clock::Now();
  }));
  EXPECT_EQ(waited, STATUS_WAIT_0);
  EXPECT_EQ(answered - asked, kx::ms(10));
  EXPECT_EQ(waiter.outcome.calls, 1);
  // The callback ran inside the DPC that completed the IRP, hence DISPATCH_LEVEL, and it carries
  // the bus's status.
  EXPECT_EQ(waiter.outcome.irql, DISPATCH_LEVEL);
  EXPECT_EQ(waiter.outcome.status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(waiter.outcome.state.DeviceState, PowerDeviceD0);
  EXPECT_EQ(kx::pool::Stats(kPowerIrpTag).live, irpsBefore);
}

TEST_F(PowerRequests, RefusedRequestsSendNothingAndLeakNothing) {
  int sent = 0;
  stack.on(0) = [&](PDEVICE_OBJECT, PIRP irp) {
    ++sent;
    return CompleteWith(irp, STATUS_SUCCESS);
  };
  PowerOutcome outcome;
  const struct {
    const char* name;
    PDEVICE_OBJECT device;
    UCHAR minor;
    ULONG failTag;
    NTSTATUS status;
  } cases[] = {
      {"no device", nullptr, IRP_MN_SET_POWER, 0, STATUS_INVALID_PARAMETER_1},
      {"sequence minor", stack.pdo(), 0x01, 0, STATUS_INVALID_PARAMETER_2},
      {"unknown minor", stack.pdo(), 0x04, 0, STATUS_INVALID_PARAMETER_2},
      {"no IRP", stack.pdo(), IRP_MN_QUERY_POWER, kPowerIrpTag, STATUS_INSUFFICIENT_RESOURCES},
      {"no request record", stack.pdo(), IRP_MN_QUERY_POWER, kPowerTag, STATUS_INSUFFICIENT_RESOURCES},
  };
  // Each row must be refused before any IRP reaches the stack; the last two rows make one
  // allocation under a given tag fail, which leads to the out-of-resources result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failTag) kx::pool::FailAllocation(1, c.failTag);
    PIRP irp = nullptr;
    EXPECT_EQ(PoRequestPowerIrp(c.device, c.minor, Device(PowerDeviceD3), OnPowerDone, &outcome, &irp), c.status);
    // Disarms the injection after each row, so an injection a row did not use cannot fail an
    // allocation in a later row.
    kx::pool::FailAllocation(0);
  }
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(kx::pool::Stats(kPowerIrpTag).live, irpsBefore);
  EXPECT_EQ(kx::pool::Stats(kPowerTag).live, 0);
}

// PoSetPowerState returns the state last recorded for the same kind; a new device starts at D0 and
// PowerSystemWorking, and the alternating calls show that the two kinds are kept apart.
TEST(PowerState, RecordsEachKindAndReturnsThePreviousOne) {
  DeviceStack stack(1);
  POWER_STATE system;
  system.SystemState = PowerSystemSleeping3;
  EXPECT_EQ(PoSetPowerState(stack.pdo(), DevicePowerState, Device(PowerDeviceD2)).DeviceState, PowerDeviceD0);
  EXPECT_EQ(PoSetPowerState(stack.pdo(), SystemPowerState, system).SystemState, PowerSystemWorking);
  EXPECT_EQ(PoSetPowerState(stack.pdo(), DevicePowerState, Device(PowerDeviceD0)).DeviceState, PowerDeviceD2);
  EXPECT_EQ(PoSetPowerState(stack.pdo(), SystemPowerState, system).SystemState, PowerSystemSleeping3);
}

}  // namespace
