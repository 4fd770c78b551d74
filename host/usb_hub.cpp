// The hub port of a device on the USB bus: idle callbacks and port suspend.

#include "host/usb_hub.h"

#include <cstddef>

#include "platform/kernel/kx.h"
#include "platform/usb/kx_usb.h"
#include "platform/usb/usbdi.h"

namespace kshost {

std::shared_ptr<UsbHubPort> UsbHubPort::Create(PDEVICE_OBJECT usbPdo, PortListener listener) {
  std::shared_ptr<UsbHubPort> port(new UsbHubPort(usbPdo, std::move(listener)));
  // The thread ends before Close returns, so it may use the port as it stands.
  UsbHubPort* self = port.get();
  kx::StartThread("usb-hub-port", [self] { self->Run(); });
  return port;
}

UsbHubPort::UsbHubPort(PDEVICE_OBJECT usbPdo, PortListener listener)
    : usbPdo_(usbPdo), listener_(std::move(listener)) {
  KeInitializeEvent(&request_, SynchronizationEvent, FALSE);
  KeInitializeEvent(&ended_, NotificationEvent, FALSE);
}

UsbHubPort::~UsbHubPort() { Close(); }

void UsbHubPort::Close() {
  if (closed_.exchange(true)) return;
  closing_ = true;
  KeSetEvent(&request_, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&ended_, Executive, KernelMode, FALSE, nullptr);
}

void UsbHubPort::Run() {
  for (;;) {
    KeWaitForSingleObject(&request_, Executive, KernelMode, FALSE, nullptr);
    if (closing_) break;
    // A hub with nothing else on the port lets the device go at once. A request
    // already cancelled or refused is not there to answer.
    if (kx::usb::InvokeIdleCallback(usbPdo_)) ++delivered_;
  }
  KeSetEvent(&ended_, IO_NO_INCREMENT, FALSE);
}

LowerEdge UsbHubPort::Edge() {
  PDEVICE_OBJECT usbPdo = usbPdo_;
  std::shared_ptr<UsbHubPort> self = shared_from_this();
  return [usbPdo, self](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool idle = stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
                      stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    // The bus keeps or refuses the request before the call returns; the IRP may be
    // gone after it.
    if (!self->Track(irp)) IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(usbPdo, irp);
    if (idle && !self->closing_) KeSetEvent(&self->request_, IO_NO_INCREMENT, FALSE);
    return status;
  };
}

bool UsbHubPort::Track(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL ||
      stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
    return false;
  }
  // The host's PDO gives IRPs a level for the port; one made for less goes by untracked.
  auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
  if (!urb || irp->CurrentLocation <= 1) return false;
  const USHORT function = urb->UrbHeader.Function;
  if (function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && function != URB_FUNCTION_ISOCH_TRANSFER) return false;
  const bool isoch = function == URB_FUNCTION_ISOCH_TRANSFER;
  const size_t pipeAt = isoch ? offsetof(struct _URB_ISOCH_TRANSFER, PipeHandle)
                              : offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, PipeHandle);
  if (urb->UrbHeader.Length < pipeAt + sizeof(USBD_PIPE_HANDLE)) return false;
  const USBD_PIPE_HANDLE pipe =
      isoch ? urb->UrbIsochronousTransfer.PipeHandle : urb->UrbBulkOrInterruptTransfer.PipeHandle;
  const uint8_t endpoint = kx::usb::PipeEndpoint(usbPdo_, pipe);
  // IN endpoints only; an unknown pipe the bus refuses.
  if ((endpoint & 0x80) == 0) return false;
  {
    std::lock_guard<std::mutex> guard(watch_->lock);
    Endpoint& e = watch_->endpoints[endpoint];
    if (e.inFlight == 0) e = Endpoint{0, e.streaming};
    if (++e.inFlight >= 2) e.streaming = true;
  }
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, &UsbHubPort::Completed, new Sent{watch_, endpoint}, TRUE, TRUE, TRUE);
  return true;
}

NTSTATUS UsbHubPort::Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  std::unique_ptr<Sent> sent(static_cast<Sent*>(context));
  const NTSTATUS status = irp->IoStatus.Status;
  const bool ended = status == STATUS_CANCELLED || status == STATUS_DEVICE_NOT_CONNECTED;
  Watch& watch = *sent->watch;
  {
    std::lock_guard<std::mutex> guard(watch.lock);
    Endpoint& e = watch.endpoints[sent->endpoint];
    if (ended) e.ended = true;
    else if (!NT_SUCCESS(status)) e.failures = true;
  }
  // The rest of the completion, the driver's, runs here and now: it may send the IRP
  // again (or free it), so whether any is left is known only once it has returned.
  if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) IoMarkIrpPending(irp);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  {
    std::lock_guard<std::mutex> guard(watch.lock);
    Endpoint& e = watch.endpoints[sent->endpoint];
    if (--e.inFlight == 0) e.failed = e.streaming && e.failures && !e.ended;
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

bool UsbHubPort::StreamFailed() const {
  std::lock_guard<std::mutex> guard(watch_->lock);
  for (const auto& [address, e] : watch_->endpoints) {
    if (e.failed) return true;
  }
  return false;
}

PowerEdge UsbHubPort::Power() {
  std::shared_ptr<UsbHubPort> self = shared_from_this();
  return [self](PDEVICE_OBJECT, DEVICE_POWER_STATE state) {
    const bool suspend = state != PowerDeviceD0;
    kx::usb::SetPortSuspended(self->usbPdo_, suspend);
    if (self->suspended_.exchange(suspend) != suspend && self->listener_) self->listener_(suspend);
  };
}

}  // namespace kshost
