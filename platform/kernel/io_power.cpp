// Power requests: the power manager's side of IRP_MJ_POWER for the driver.

#include "platform/kernel/internal.h"
#include "platform/kernel/io_private.h"

namespace {

const ULONG kPowerTag = KX_TAG('I', 'o', 'P', 'o');

struct PowerRequest {
  PDEVICE_OBJECT device;  // referenced until the completion has run
  UCHAR minor;
  POWER_STATE state;
  PREQUEST_POWER_COMPLETE completion;
  PVOID context;
};

// The power manager originates the IRP, so it sits above the top of the stack and
// takes the IRP back for good once the requester has heard the outcome.
NTSTATUS OnPowerIrpComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* request = static_cast<PowerRequest*>(context);
  if (request->completion) {
    request->completion(request->device, request->minor, request->state, request->context, &irp->IoStatus);
  }
  ObDereferenceObject(request->device);
  ExFreePoolWithTag(request, kPowerTag);
  IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

KX_API NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state,
                                  PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irpOut) {
  kx::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "PoRequestPowerIrp");
  if (!device) return STATUS_INVALID_PARAMETER_1;
  if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER && minor != IRP_MN_WAIT_WAKE) {
    return STATUS_INVALID_PARAMETER_2;
  }
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  auto* request = static_cast<PowerRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerRequest), kPowerTag));
  if (!irp || !request) {
    if (irp) IoFreeIrp(irp);
    if (request) ExFreePoolWithTag(request, kPowerTag);
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ObReferenceObject(device);
  *request = {device, minor, state, completion, context};
  // A driver that does not handle the request passes it on untouched; the bus
  // driver at the bottom then completes it with the status it finds.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minor;
  if (minor == IRP_MN_WAIT_WAKE) {
    next->Parameters.WaitWake.PowerState = state.SystemState;
  } else {
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = state;
    next->Parameters.Power.ShutdownType = PowerActionNone;
  }
  IoSetCompletionRoutine(irp, OnPowerIrpComplete, request, TRUE, TRUE, TRUE);
  if (irpOut) *irpOut = irp;  // before the call: the IRP may be gone when it returns
  PoCallDriver(top, irp);
  ObDereferenceObject(top);
  return STATUS_PENDING;
}

KX_API POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state) {
  kx::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "PoSetPowerState");
  std::lock_guard<std::mutex> guard(kx::io::detail::TreeLock());
  PDEVOBJ_EXTENSION ext = kx::io::detail::Ext(device);
  POWER_STATE old;
  if (type == DevicePowerState) {
    old.DeviceState = ext->devicePower;
    ext->devicePower = state.DeviceState;
  } else {
    old.SystemState = ext->systemPower;
    ext->systemPower = state.SystemState;
  }
  return old;
}

KX_API NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) { return IofCallDriver(device, irp); }

KX_API void PoStartNextPowerIrp(PIRP) {}
