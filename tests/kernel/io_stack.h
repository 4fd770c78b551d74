// A device stack for I/O manager tests: a PDO at the bottom and function devices
// attached above it, each dispatching every IRP to a std::function the test sets, and
// an originator that sends IRPs to the top and records how they come back.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kx_io.h"

namespace kxtest {

using DispatchFn = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

class DeviceStack {
 public:
  // levels >= 1; level 0 is the PDO.
  explicit DeviceStack(int levels, kx::io::PdoIdentity identity = DefaultIdentity()) {
    driver_ = kx::io::CreateDriverObject(u"\\Driver\\kxtest");
    for (PDRIVER_DISPATCH& entry : driver_->MajorFunction) entry = Dispatch;
    for (int i = 0; i < levels; ++i) {
      auto fn = std::make_unique<DispatchFn>();
      PDEVICE_OBJECT device = nullptr;
      if (i == 0) {
        kx::io::CreatePdo(driver_, identity, sizeof(DispatchFn*), &device);
      } else {
        IoCreateDevice(driver_, sizeof(DispatchFn*), nullptr, FILE_DEVICE_KS, 0, FALSE, &device);
        lower_.push_back(IoAttachDeviceToDeviceStack(device, devices_.back()));
        device->Flags &= ~DO_DEVICE_INITIALIZING;
      }
      *static_cast<DispatchFn**>(device->DeviceExtension) = fn.get();
      devices_.push_back(device);
      fns_.push_back(std::move(fn));
    }
  }
  ~DeviceStack() {
    for (size_t i = devices_.size(); i-- > 0;) {
      if (i > 0) IoDetachDevice(devices_[i - 1]);
      IoDeleteDevice(devices_[i]);
    }
    kx::io::DeleteDriverObject(driver_);
  }

  static kx::io::PdoIdentity DefaultIdentity() {
    kx::io::PdoIdentity id;
    id.productId = 0xB5E2;
    id.instanceId = u"6&1A2B3C&0&0000";
    return id;
  }

  PDEVICE_OBJECT device(int level) const { return devices_[level]; }
  PDEVICE_OBJECT top() const { return devices_.back(); }
  PDEVICE_OBJECT pdo() const { return devices_.front(); }
  // What IoAttachDeviceToDeviceStack returned for a level above 0.
  PDEVICE_OBJECT lowerOf(int level) const { return lower_[level - 1]; }
  DispatchFn& on(int level) { return *fns_[level]; }

 private:
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    return (**static_cast<DispatchFn**>(device->DeviceExtension))(device, irp);
  }

  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<PDEVICE_OBJECT> devices_;
  std::vector<PDEVICE_OBJECT> lower_;
  std::vector<std::unique_ptr<DispatchFn>> fns_;
};

// Sends IRPs to the top of a stack and keeps them when they come back.
struct Originator {
  int completions = 0;
  NTSTATUS status = STATUS_PENDING;
  BOOLEAN pendingReturned = FALSE;
  BOOLEAN cancel = FALSE;
  PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
  KIRQL irql = 0xFF;
  KEVENT done;

  Originator() { KeInitializeEvent(&done, NotificationEvent, FALSE); }

  // A fresh IRP for `top` whose first location has `major`, with this originator's
  // completion routine on it for every outcome.
  PIRP NewIrp(PDEVICE_OBJECT top, UCHAR major, UCHAR minor = 0) {
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    IoGetNextIrpStackLocation(irp)->MinorFunction = minor;
    IoSetCompletionRoutine(irp, Done, this, TRUE, TRUE, TRUE);
    return irp;
  }

  static NTSTATUS Done(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* self = static_cast<Originator*>(context);
    self->completions++;
    self->status = irp->IoStatus.Status;
    self->pendingReturned = irp->PendingReturned;
    self->cancel = irp->Cancel;
    self->device = device;
    self->irql = KeGetCurrentIrql();
    KeSetEvent(&self->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the test frees the IRP
  }
};

inline NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Passes the IRP to the device below with the same parameters.
inline NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

}  // namespace kxtest
