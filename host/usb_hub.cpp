// The hub port of a device on the USB bus: idle callbacks and port suspend.

#include "host/usb_hub.h"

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
    IoSkipCurrentIrpStackLocation(irp);
    // The bus keeps or refuses the request before the call returns; the IRP may be
    // gone after it.
    const NTSTATUS status = IoCallDriver(usbPdo, irp);
    if (idle && !self->closing_) KeSetEvent(&self->request_, IO_NO_INCREMENT, FALSE);
    return status;
  };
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
