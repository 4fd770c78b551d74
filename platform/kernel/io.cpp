// IRPs: allocation, sending down a stack, completion up it, and cancellation.

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/kernel/internal.h"
#include "platform/kernel/io_private.h"

namespace {

const ULONG kIrpTag = KX_TAG('I', 'r', 'p', ' ');

// IRPs from IoAllocateIrp and their allocated sizes, so that a free of anything else,
// a double free, or a re-initialisation larger than the allocation stops at once.
std::mutex g_irpLock;
// Maps each IRP to its allocated size and is only touched under g_irpLock. IRPs in caller-owned
// memory are never entered.
std::unordered_map<PIRP, USHORT> g_irps;

// The lock behind IoAcquireCancelSpinLock and IoReleaseCancelSpinLock; IoCancelIrp takes it around
// setting Cancel and swapping out the cancel routine.
KSPIN_LOCK g_cancelLock = 0;

// The driver model this layer reports: Windows 7 era, WDM 6.1. Minor numbers read
// as in the driver's own checks, where 1.0x20 stands for version 1.20.
const UCHAR kWdmMajor = 6;
const UCHAR kWdmMinor = 0x10;

// When CurrentLocation is past StackCount, no stack location is current (the originator's level),
// so no device owns the IRP.
PDEVICE_OBJECT CurrentOwner(PIRP irp) {
  return irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
}

}  // namespace

KX_API PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
  kx::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
  if (stackSize < 1) return nullptr;
  USHORT size = IoSizeOfIrp(stackSize);
  auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kIrpTag));
  if (!irp) return nullptr;
  {
    std::lock_guard<std::mutex> guard(g_irpLock);
    // Recorded before IoInitializeIrp runs so that its size check already applies to this IRP.
    g_irps[irp] = size;
  }
  IoInitializeIrp(irp, size, stackSize);
  return irp;
}

KX_API void IoFreeIrp(PIRP irp) {
  kx::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp");
  {
    std::lock_guard<std::mutex> guard(g_irpLock);
    // The entry is removed before the memory is freed, so a second free of the same pointer stops
    // here.
    if (!g_irps.erase(irp)) {
      kx::internal::Fatal("IoFreeIrp on an IRP that IoAllocateIrp did not return (or freed twice)");
    }
  }
  ExFreePoolWithTag(irp, kIrpTag);
}

KX_API void IoInitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize) {
  if (!irp || stackSize < 1 || packetSize < IoSizeOfIrp(stackSize)) {
    kx::internal::Fatal("IoInitializeIrp: " + std::to_string(packetSize) + " bytes do not hold " +
                        std::to_string(stackSize) + " stack locations");
  }
  {
    std::lock_guard<std::mutex> guard(g_irpLock);
    auto it = g_irps.find(irp);
    // Only IRPs from IoAllocateIrp have a recorded size; for any other memory only the check
    // against the stack size above applies.
    if (it != g_irps.end() && packetSize > it->second) {
      kx::internal::Fatal("IoInitializeIrp: " + std::to_string(packetSize) + " bytes on an IRP of " +
                          std::to_string(it->second));
    }
  }
  memset(static_cast<void*>(irp), 0, packetSize);
  irp->Type = IO_TYPE_IRP;
  irp->Size = packetSize;
  irp->StackCount = stackSize;
  // Starts one past the last location: with 3 locations CurrentLocation is 4, and the pointer sits
  // past the array, so the first IofCallDriver steps down to location 3.
  irp->CurrentLocation = (CCHAR)(stackSize + 1);
  irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

KX_API void IoReuseIrp(PIRP irp, NTSTATUS status) {
  USHORT size = 0;
  {
    std::lock_guard<std::mutex> guard(g_irpLock);
    auto it = g_irps.find(irp);
    if (it == g_irps.end()) kx::internal::Fatal("IoReuseIrp on an IRP that IoAllocateIrp did not return");
    size = it->second;
  }
  CCHAR stackSize = irp->StackCount;
  // Uses the size recorded at allocation rather than the header's Size field and keeps the stack
  // depth.
  IoInitializeIrp(irp, size, stackSize);
  irp->IoStatus.Status = status;
}

KX_API NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  kx::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
  if (!device || !irp) kx::internal::Fatal("IoCallDriver without a device or an IRP");
  // Stepping down from location 1 would leave no valid stack location for the called driver.
  if (irp->CurrentLocation <= 1) {
    kx::internal::Fatal("IoCallDriver: the IRP has no stack location left for the next driver");
  }
  // The caller has filled the next location; this makes it current before the device is stored in
  // it.
  IoSetNextIrpStackLocation(irp);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  stack->DeviceObject = device;
  if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
    kx::internal::Fatal("IoCallDriver: major function " + std::to_string(stack->MajorFunction) + " out of range");
  }
  return device->DriverObject->MajorFunction[stack->MajorFunction](device, irp);
}

KX_API void IofCompleteRequest(PIRP irp, CCHAR) {
  kx::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
  // Past StackCount means every level has already been completed.
  if (irp->CurrentLocation > irp->StackCount) {
    kx::internal::Fatal("IoCompleteRequest on an IRP that no driver holds (completed twice?)");
  }
  if (irp->IoStatus.Status == STATUS_PENDING) kx::internal::Fatal("IoCompleteRequest with STATUS_PENDING");
  if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST)) {
    kx::internal::Fatal("IoCompleteRequest on an IRP whose cancel routine is still set");
  }
  // Walks up one level per pass and stops once the originator's level, past StackCount, is
  // reached.
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Read before the level is cleared below, because the decision to invoke the routine depends
    // on them.
    UCHAR control = stack->Control;
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0;
    // The level is done with: clear what its driver set before the IRP moves up.
    stack->MinorFunction = 0;
    stack->Flags = 0;
    stack->Control = 0;
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
    IoSkipCurrentIrpStackLocation(irp);

    NTSTATUS status = irp->IoStatus.Status;
    bool cancelled = __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) != 0;
    // Success and error each need their own flag. Cancellation adds its own, so a cancelled IRP
    // with SL_INVOKE_ON_CANCEL runs its routine either way.
    bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                              (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                              (cancelled && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      // The routine belongs to the level above: it gets that level's device (none for
      // the originator) and may free or reuse the IRP when it keeps it.
      if (routine(CurrentOwner(irp), irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
      // Without a routine, a pending return below is passed up to the next driver's level so it
      // learns the IRP went pending.
      IoMarkIrpPending(irp);
    }
  }
}

KX_API void IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&g_cancelLock, irql); }

KX_API void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancelLock, irql); }

KX_API BOOLEAN IoCancelIrp(PIRP irp) {
  kx::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  __atomic_store_n(&irp->Cancel, (BOOLEAN)TRUE, __ATOMIC_SEQ_CST);
  // Swapping the routine out while the lock is held means a cancel routine runs at most once per
  // IRP.
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // Stored so the cancel routine can release the spin lock at the IRQL saved when it was taken.
  irp->CancelIrql = irql;
  routine(CurrentOwner(irp), irp);  // releases the cancel spin lock
  return TRUE;
}

KX_API BOOLEAN IoIsWdmVersionAvailable(UCHAR major, UCHAR minor) {
  // The major version is compared first and the minor only on a tie: (6, 0x10) and (5, 0xFF) are
  // available, but (6, 0x11) and (7, 0) are not.
  return major < kWdmMajor || (major == kWdmMajor && minor <= kWdmMinor);
}
