// CIdleManager: the idle timer, the idle-notification request to the hub, its
// callback and the power requests of selective suspend.
//
// The idle request is shared by its completion routine and whoever cancels it: each
// holds one reference, and whoever drops the last one frees it, so it is freed once
// whether the completion or the cancellation comes last. A request that no canceller
// has taken is its completion's alone.

#include "driver/source/avs_capture/idle_manager.h"

#include <new>

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/fx3_bridge.h"

namespace {

// The driver model's idle notification: checked once per driver (0 not yet checked,
// 1 available, 2 not).
volatile LONG g_IdleNotificationAvailable = 0;

BOOLEAN IdleNotificationAvailable() {
  LONG known = InterlockedCompareExchange(&g_IdleNotificationAvailable, 0, 0);
  if (known == 0) {
    known = IoIsWdmVersionAvailable(1, 0x20) ? 1 : 2;
    InterlockedExchange(&g_IdleNotificationAvailable, known);
  }
  return known == 1;
}

struct PowerWait {
  KEVENT Done;
  NTSTATUS Status;
};

void OnPowerIrpComplete(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus) {
  auto* wait = static_cast<PowerWait*>(context);
  wait->Status = ioStatus ? ioStatus->Status : STATUS_UNSUCCESSFUL;
  KeSetEvent(&wait->Done, IO_NO_INCREMENT, FALSE);  // the waiter's frame may go now
}

// Relative due time of a timer, in 64 bits.
LARGE_INTEGER RelativeMs(ULONG milliseconds) {
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
  return due;
}

}  // namespace

NTSTATUS RequestDevicePower(CCaptureDevice* device, DEVICE_POWER_STATE state, BOOLEAN wait) {
  PDEVICE_OBJECT pdo = device && device->m_pKsDevice ? device->m_pKsDevice->PhysicalDeviceObject : nullptr;
  if (!pdo) return STATUS_INSUFFICIENT_RESOURCES;
  POWER_STATE power;
  power.DeviceState = state;
  if (!wait) return PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, power, nullptr, nullptr, nullptr);
  PowerWait done;
  KeInitializeEvent(&done.Done, NotificationEvent, FALSE);
  done.Status = STATUS_PENDING;
  NTSTATUS status = PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, power, OnPowerIrpComplete, &done, nullptr);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done.Done, Executive, KernelMode, FALSE, nullptr);
    status = done.Status;
  }
  return status;
}

CIdleManager* CIdleManager::Create(CCaptureDevice* device, PDEVICE_OBJECT pdo, PDEVICE_OBJECT nextDevice) {
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return nullptr;
  return new (NonPagedPool, KRSS_POOL_TAG) CIdleManager(device, pdo, kIdleTimeMs, nextDevice);
}

CIdleManager::CIdleManager(CCaptureDevice* device, PDEVICE_OBJECT pdo, ULONG, PDEVICE_OBJECT nextDevice) {
  m_State = kIdleStateStopped;
  m_EarliestIdle = 0;
  KeInitializeTimerEx(&m_IdleTimer, NotificationTimer);
  KeInitializeSpinLock(&m_Lock);
  KeInitializeEvent(&m_RequestReleased, NotificationEvent, TRUE);
  KeInitializeEvent(&m_WorkItemDone, NotificationEvent, TRUE);
  if (!device || !pdo || !nextDevice || !IdleNotificationAvailable()) return;
  m_pDevice = device;
  m_CallbackInfo.IdleCallback = OnIdleCallback;
  m_CallbackInfo.IdleContext = this;
  m_pNextDevice = nextDevice;
  KeInitializeDpc(&m_IdleDpc, OnIdleTimer, this);
  m_pWorkItem = IoAllocateWorkItem(pdo);
  if (!m_pWorkItem) return;
  // The idle time is fixed: the argument is not used.
  m_IdleTimeMs = kIdleTimeMs;
  m_Ready = 1;
  m_Suspended = 0;
  m_IdleAllowed = 1;
  m_WorkItemBusy = 0;
  m_State = kIdleStateReady;
}

CIdleManager::~CIdleManager() {
  // Nothing may run into the manager once it is freed: the timer and a DPC on its
  // way, the work item, the idle request and its completion.
  OnEvent(kIdleEventStop);
  KeCancelTimer(&m_IdleTimer);
  KeFlushQueuedDpcs();
  KeWaitForSingleObject(&m_WorkItemDone, Executive, KernelMode, FALSE, nullptr);
  KeWaitForSingleObject(&m_RequestReleased, Executive, KernelMode, FALSE, nullptr);
  // A completion routine sets the event with the lock held: once the lock has been
  // free, it has left the manager.
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  KeReleaseSpinLock(&m_Lock, irql);
  if (m_pWorkItem) IoFreeWorkItem(m_pWorkItem);
  m_pWorkItem = nullptr;
}

void CIdleManager::Destroy(ULONG flags) {
  this->~CIdleManager();
  if (flags & 1) ExFreePoolWithTag(this, KRSS_POOL_TAG);
}

NTSTATUS CIdleManager::PowerRequest(ULONG kind) {
  switch (kind) {
    case kIdlePowerSuspend: return RequestDevicePower(m_pDevice, PowerDeviceD1, TRUE);
    case kIdlePowerResume: return RequestDevicePower(m_pDevice, PowerDeviceD0, TRUE);
    case kIdlePowerWake: return RequestDevicePower(m_pDevice, PowerDeviceD0, FALSE);
    default: return STATUS_UNSUCCESSFUL;
  }
}

BOOLEAN CIdleManager::CanIdle() {
  if (!m_pDevice) return FALSE;
  // A client polls, or gets ready to stream, with its filter open: the device stays
  // in D0 until the last filter has closed. A streaming device never idles, whatever
  // the busy flag says.
  return InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&m_pDevice->m_IdleBusy), 0, 0) == 0 &&
         InterlockedCompareExchange(&m_pDevice->m_OpenFilterCount, 0, 0) == 0 &&
         InterlockedCompareExchange(&m_pDevice->m_StreamingPinMask, 0, 0) == 0;
}

void IdleOnPinStopped(CCaptureDevice* device) {
  if (!device || !device->m_SSEnable) return;
  // Under the pin-slot mutex: a pin that claims its slot meanwhile sets the flag
  // after its claim, so it is never cleared under a pin out of STOP.
  KeWaitForSingleObject(&device->m_PinSlotMutex, Executive, KernelMode, FALSE, nullptr);
  BOOLEAN anyPin = FALSE;
  for (ULONG kind = 0; kind < kPinKindCount; ++kind) anyPin |= device->m_PinSlots[kind] != nullptr;
  // The power-down event is clear from ArmPowerDown until the work item has run,
  // and that item clears the flag itself.
  const BOOLEAN powerDownDue = KeReadStateEvent(&device->m_PowerDownEvent) == 0;
  if (!anyPin && !powerDownDue) {
    if (device->m_pIdleManager) device->m_pIdleManager->IdleFromNow();
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&device->m_IdleBusy), 0);
  }
  KeReleaseMutex(&device->m_PinSlotMutex, FALSE);
}

void CIdleManager::RearmLocked(LONG milliseconds) {
  if (m_State != kIdleStateArmed) return;
  KeSetTimer(&m_IdleTimer, RelativeMs(milliseconds > 0 ? static_cast<ULONG>(milliseconds) : m_IdleTimeMs),
             &m_IdleDpc);
}

void CIdleManager::Rearm(LONG milliseconds) {
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  RearmLocked(milliseconds);
  KeReleaseSpinLock(&m_Lock, irql);
}

void CIdleManager::CancelTimer() { KeCancelTimer(&m_IdleTimer); }

void CIdleManager::IdleFromNow() {
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  const LONG64 earliest = static_cast<LONG64>(KeQueryInterruptTime()) + static_cast<LONG64>(m_IdleTimeMs) * 10000;
  InterlockedExchange64(&m_EarliestIdle, earliest);
  RearmLocked(0);
  KeReleaseSpinLock(&m_Lock, irql);
}

LONG CIdleManager::MsUntilIdleAllowed() const {
  const LONG64 earliest = InterlockedCompareExchange64(const_cast<volatile LONG64*>(&m_EarliestIdle), 0, 0);
  const LONG64 left = earliest - static_cast<LONG64>(KeQueryInterruptTime());
  return left > 0 ? static_cast<LONG>((left + 9999) / 10000) : 0;
}

void CIdleManager::Start() {
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  InterlockedCompareExchange(&m_State, kIdleStateArmed, kIdleStateReady);
  RearmLocked(static_cast<LONG>(kIdleTimeMs));
  KeReleaseSpinLock(&m_Lock, irql);
}

void CIdleManager::OnIdleTimer(PKDPC, PVOID context, PVOID, PVOID) {
  auto* self = static_cast<CIdleManager*>(context);
  if (self->State() != kIdleStateArmed) return;
  // An expiry set before the last use ended waits for the rest of the idle time.
  if (const LONG wait = self->MsUntilIdleAllowed()) {
    self->Rearm(wait);
    return;
  }
  // One work item at a time: an expiry while it is still on its way waits its turn.
  if (InterlockedCompareExchange(&self->m_WorkItemBusy, 1, 0) != 0) {
    self->Rearm(0);
    return;
  }
  KeClearEvent(&self->m_WorkItemDone);
  if (self->CanIdle()) {
    IoQueueWorkItem(self->m_pWorkItem, OnIdleWorkItem, DelayedWorkQueue, self);
    return;
  }
  self->Rearm(0);
  InterlockedExchange(&self->m_WorkItemBusy, 0);
  KeSetEvent(&self->m_WorkItemDone, IO_NO_INCREMENT, FALSE);
}

void CIdleManager::OnIdleWorkItem(PDEVICE_OBJECT, PVOID context) {
  auto* self = static_cast<CIdleManager*>(context);
  if (self->CanIdle())
    self->SubmitIdleIrp();
  else
    self->Rearm(0);
  InterlockedExchange(&self->m_WorkItemBusy, 0);
  KeSetEvent(&self->m_WorkItemDone, IO_NO_INCREMENT, FALSE);  // the destructor may go on now
}

void CIdleManager::SubmitIdleIrp() {
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  if (m_pIdleIrp) {
    RearmLocked(0);
    KeReleaseSpinLock(&m_Lock, irql);
    return;
  }
  KeClearEvent(&m_RequestReleased);
  PIRP irp = IoAllocateIrp(m_pNextDevice->StackSize, FALSE);
  if (irp) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.Type3InputBuffer = &m_CallbackInfo;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(m_CallbackInfo);
    IoSetCompletionRoutine(irp, OnIdleIrpComplete, this, TRUE, TRUE, TRUE);
  }
  if (irp && m_State == kIdleStateArmed && CanIdle() && MsUntilIdleAllowed() == 0) {
    InterlockedExchange(&m_RequestReferences, 2);
    InterlockedExchange(&m_ReleaseOnCompletion, 1);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pIdleIrp), irp);
    KeReleaseSpinLock(&m_Lock, irql);
    // From here the request is its completion's and a canceller's: whatever the call
    // returns, this routine no longer touches it.
    if (IoCallDriver(m_pNextDevice, irp) == STATUS_PENDING) return;
    Rearm(0);
    return;
  }
  // Never sent: nothing is outstanding, the timer runs again.
  KeSetEvent(&m_RequestReleased, IO_NO_INCREMENT, FALSE);
  RearmLocked(0);
  KeReleaseSpinLock(&m_Lock, irql);
  if (irp) IoFreeIrp(irp);
}

NTSTATUS CIdleManager::OnIdleIrpComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* self = static_cast<CIdleManager*>(context);
  const NTSTATUS status = irp->IoStatus.Status;
  KIRQL irql;
  KeAcquireSpinLock(&self->m_Lock, &irql);
  InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&self->m_pIdleIrp), nullptr, irp);
  const BOOLEAN alone = InterlockedExchange(&self->m_ReleaseOnCompletion, 0) != 0;
  if (alone || InterlockedDecrement(&self->m_RequestReferences) == 0) {
    IoFreeIrp(irp);
    // The stack ended a request nobody took back (refused, or the device went): the
    // timer runs again so that the device may still idle.
    if (alone && status != STATUS_CANCELLED) self->RearmLocked(0);
    KeSetEvent(&self->m_RequestReleased, IO_NO_INCREMENT, FALSE);
  }
  KeReleaseSpinLock(&self->m_Lock, irql);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

BOOLEAN CIdleManager::CancelIdleIrp(KIRQL irql) {
  auto irp = static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pIdleIrp), nullptr));
  if (irp) InterlockedExchange(&m_ReleaseOnCompletion, 0);
  KeReleaseSpinLock(&m_Lock, irql);
  if (irp) {
    // The canceller's reference keeps the request valid through the cancellation.
    IoCancelIrp(irp);
    if (InterlockedDecrement(&m_RequestReferences) == 0) {
      IoFreeIrp(irp);
      KeSetEvent(&m_RequestReleased, IO_NO_INCREMENT, FALSE);
    }
  }
  KeWaitForSingleObject(&m_RequestReleased, Executive, KernelMode, FALSE, nullptr);
  return irp != nullptr;
}

void CIdleManager::OnIdleCallback(PVOID context) {
  auto* self = static_cast<CIdleManager*>(context);
  if (self->State() != kIdleStateArmed || !self->CanIdle()) return;
  // The bridge is told before the device leaves D0.
  if (self->m_pDevice->m_pBridge) self->m_pDevice->m_pBridge->Command52(1);
  if (NT_SUCCESS(self->PowerRequest(kIdlePowerSuspend))) InterlockedExchange(&self->m_Suspended, 1);
}

BOOLEAN CIdleManager::OnEvent(ULONG event) {
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  if (event == kIdleEventStop) {
    // Ready or armed alike: a request left with the stack would keep the stop waiting.
    InterlockedExchange(&m_State, kIdleStateStopped);
    KeCancelTimer(&m_IdleTimer);
    return CancelIdleIrp(irql);
  }
  if (event != kIdleEventWake || m_State != kIdleStateArmed) {
    KeReleaseSpinLock(&m_Lock, irql);
    return FALSE;
  }
  const BOOLEAN outstanding = CancelIdleIrp(irql);
  // A suspended device returns to D0 even when the stack ended its request itself.
  if (outstanding || Suspended()) {
    if (NT_SUCCESS(PowerRequest(kIdlePowerWake))) InterlockedExchange(&m_Suspended, 0);
  }
  Rearm(0);
  return outstanding;
}

NTSTATUS CIdleManager::SetBusy(ULONG allowIdle) {
  if (InterlockedCompareExchange(&m_WorkItemBusy, 0, 0)) return STATUS_UNSUCCESSFUL;
  KIRQL irql;
  if (allowIdle) {
    if (m_IdleAllowed != 1) {
      KeAcquireSpinLock(&m_Lock, &irql);
      InterlockedCompareExchange(&m_State, kIdleStateArmed, kIdleStateReady);
      RearmLocked(0);
      KeReleaseSpinLock(&m_Lock, irql);
      m_IdleAllowed = 1;
    }
    return STATUS_SUCCESS;
  }
  if (m_IdleAllowed != 1) return STATUS_SUCCESS;
  NTSTATUS status = STATUS_SUCCESS;
  if (Suspended()) {
    KeAcquireSpinLock(&m_Lock, &irql);
    CancelIdleIrp(irql);
    status = PowerRequest(kIdlePowerResume);
    if (NT_SUCCESS(status)) InterlockedExchange(&m_Suspended, 0);
  }
  KeAcquireSpinLock(&m_Lock, &irql);
  if (m_State == kIdleStateArmed) {
    KeCancelTimer(&m_IdleTimer);
    InterlockedExchange(&m_State, kIdleStateReady);
  }
  KeReleaseSpinLock(&m_Lock, irql);
  m_IdleAllowed = 0;
  return status;
}
