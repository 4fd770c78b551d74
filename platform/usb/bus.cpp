// The USB bus: a PDO per plugged backend, URBs queued per pipe and carried out on the
// bus's own thread (or a sender's at PASSIVE_LEVEL, see Submit), completions at
// DISPATCH_LEVEL on the thread that carried them out. The default-pipe
// requests are in bus_requests.cpp, the PDO's dispatch routines in pdo_dispatch.cpp.
//
// Status on completion (URB status -> IRP status):
//   USBD_STATUS_SUCCESS                         STATUS_SUCCESS
//   USBD_STATUS_CANCELED                        STATUS_CANCELLED (abort, IoCancelIrp)
//   USBD_STATUS_DEVICE_GONE                     STATUS_DEVICE_NOT_CONNECTED
//   USBD_STATUS_XACT_ERROR                      STATUS_DEVICE_DATA_ERROR
//   USBD_STATUS_INVALID_* , BAD_START_FRAME     STATUS_INVALID_PARAMETER
//   USBD_STATUS_NOT_SUPPORTED                   STATUS_NOT_SUPPORTED
//   anything else (STALL_PID, ISOCH_REQUEST_FAILED, ...) STATUS_UNSUCCESSFUL
//
// Locking: one bus mutex guards every device record, queue and URB the bus holds; the
// backend is called with it held (the backend never calls back into the bus). The
// change listener touches only an atomic counter and the work event. Completion
// routines run with the mutex released, so they may submit again at once. One thread
// at a time holds the servicing token (passes and deliveries), which keeps each pipe's
// completions in order whichever thread delivers them.

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/kernel/internal.h"
#include "platform/usb/bus_private.h"

namespace kx::usb::detail {

// ---- status ------------------------------------------------------------------------

USBD_STATUS UsbdOf(Result r) {
  // Worked through NtStatusOf: Result::Stall becomes USBD_STATUS_STALL_PID and so
  // STATUS_UNSUCCESSFUL, while Result::Error becomes USBD_STATUS_XACT_ERROR and so
  // STATUS_DEVICE_DATA_ERROR.
  switch (r) {
    case Result::Ok: return USBD_STATUS_SUCCESS;
    case Result::Stall: return USBD_STATUS_STALL_PID;
    case Result::Error: return USBD_STATUS_XACT_ERROR;
    case Result::NotConnected: return USBD_STATUS_DEVICE_GONE;
  }
  // Reached only for a value outside the four named enumerators; it is treated as a transaction
  // error.
  return USBD_STATUS_XACT_ERROR;
}

NTSTATUS NtStatusOf(USBD_STATUS s) {
  switch (s) {
    case USBD_STATUS_SUCCESS: return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_XACT_ERROR: return STATUS_DEVICE_DATA_ERROR;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR:
    case USBD_STATUS_BAD_START_FRAME: return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    default: return STATUS_UNSUCCESSFUL;
  }
}

namespace {

// ---- URB functions ----------------------------------------------------------------------

enum class Route { DefaultPipe, Bulk, Isochronous };

// The smallest header Length each function's fixed part needs.
struct FunctionRow {
  // The URB_FUNCTION_* code that SubmitUrb matches against UrbHeader.Function.
  USHORT function;
  size_t minLength;
  // Picks the queue: the device's control queue, or the queue of a bulk/interrupt or isochronous
  // pipe.
  Route route;
};
// Functions missing from this table fail with USBD_STATUS_INVALID_URB_FUNCTION. The select and
// isochronous rows need only the part before their variable-length arrays; CheckIsochronous checks
// the IsoPacket array against Length itself.
const FunctionRow kFunctions[] = {
    {URB_FUNCTION_SELECT_CONFIGURATION, offsetof(struct _URB_SELECT_CONFIGURATION, Interface), Route::DefaultPipe},
    {URB_FUNCTION_SELECT_INTERFACE,
     offsetof(struct _URB_SELECT_INTERFACE, Interface) + offsetof(USBD_INTERFACE_INFORMATION, Pipes),
     Route::DefaultPipe},
    {URB_FUNCTION_ABORT_PIPE, sizeof(struct _URB_PIPE_REQUEST), Route::DefaultPipe},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), Route::DefaultPipe},
    {URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), Route::DefaultPipe},
    {URB_FUNCTION_VENDOR_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), Route::DefaultPipe},
    {URB_FUNCTION_VENDOR_ENDPOINT, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), Route::DefaultPipe},
    {URB_FUNCTION_CLASS_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), Route::DefaultPipe},
    {URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), Route::DefaultPipe},
    {URB_FUNCTION_CLASS_ENDPOINT, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), Route::DefaultPipe},
    {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), Route::Bulk},
    {URB_FUNCTION_ISOCH_TRANSFER, offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket), Route::Isochronous},
};

// Linear search; nullptr for any function without a row.
const FunctionRow* FunctionOf(USHORT function) {
  for (const FunctionRow& row : kFunctions) {
    if (row.function == function) return &row;
  }
  return nullptr;
}

// Service interval of a high-speed or SuperSpeed periodic endpoint: 2^(bInterval-1)
// microframes of 125 us.
Ticks ServiceInterval(uint8_t bInterval) {
  // bInterval 0 is treated as 1 and anything above 16 as 16. Example: bInterval 4 gives exponent
  // 3, so 125 us << 3 = 1 ms.
  int exponent = std::clamp<int>(bInterval, 1, 16) - 1;
  return us(125) << exponent;
}

}  // namespace

Bus::Bus() {
  // A synchronization event resets when a wait consumes it, so several Wake calls made before the
  // bus thread waits lead to a single Service call.
  KeInitializeEvent(&work_, SynchronizationEvent, FALSE);
  KeInitializeTimerEx(&timer_, SynchronizationTimer);
  driver = kx::io::CreateDriverObject(u"\\Driver\\kxusb");
  // The bus cannot run without its driver object, so this ends the process rather than returning.
  if (!driver) kx::internal::Fatal("USB bus: no pool for its driver object");
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  // Started last, once the event, timer and dispatch table are ready; Run never returns.
  kx::StartThread("usb-bus", [this] { Run(); });
}

// ---- control API ----------------------------------------------------------------------

NTSTATUS Bus::Plug(std::shared_ptr<Backend> backend, const kx::io::PdoIdentity& identity, PDEVICE_OBJECT* pdo) {
  // A copy, so that the descriptor's vendor and product ids can replace the caller's without
  // touching `identity`.
  kx::io::PdoIdentity id = identity;
  std::vector<uint8_t> d = backend->DeviceDescriptor();
  // The caller's ids stay in place unless the descriptor is long enough and its bLength and type
  // both check out.
  if (d.size() >= sizeof(USB_DEVICE_DESCRIPTOR)) {
    auto* dd = reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(d.data());
    if (dd->bLength >= sizeof(USB_DEVICE_DESCRIPTOR) && dd->bDescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
      id.vendorId = dd->idVendor;
      id.productId = dd->idProduct;
    }
  }
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = kx::io::CreatePdo(driver, id, 0, &device);
  // On failure, nothing has been recorded and no listener has been set.
  if (!NT_SUCCESS(status)) return status;
  auto dev = std::make_shared<Device>();
  dev->pdo = device;
  dev->backend = backend;
  // A notification event, set once by Deliver when the record leaves devices_; Delete waits on it.
  KeInitializeEvent(&dev->dropped, NotificationEvent, FALSE);
  auto changes = dev->changes;
  // The lambda captures the change counter and not the device record. Each backend change counts
  // once and wakes the bus for a pass.
  backend->SetChangeListener([changes] {
    changes->fetch_add(1);
    Bus::Get().Wake();
  });
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Only from here on do Submit and the other lookups find the device.
    devices_[device] = dev;
  }
  *pdo = device;
  return STATUS_SUCCESS;
}

// Deletion is driven by the bus: deleting makes the next Pass mark the device gone and fail its
// work, and PassAllLocked drops the record once Droppable holds. An unknown pdo returns at once.
void Bus::Delete(PDEVICE_OBJECT pdo) {
  std::shared_ptr<Device> dev;
  {
    std::lock_guard<std::mutex> guard(lock_);
    dev = FindLocked(pdo);
    if (!dev) return;
    dev->deleting = true;
  }
  // Without a pass, the device would never be dropped and the wait below would not end.
  Wake();
  // Blocks until Deliver has completed the device's last IRPs and signalled the event. An idle
  // callback that is still running delays this, because Droppable waits for it.
  KeWaitForSingleObject(&dev->dropped, Executive, KernelMode, FALSE, nullptr);
  // Cleared only after the drop, so a change reported up to this point still just wakes the bus.
  dev->backend->SetChangeListener({});
  IoDeleteDevice(pdo);
}

// True from SubmitIdle until the idle IRP is completed, including while its callback runs.
bool Bus::IdlePending(PDEVICE_OBJECT pdo) {
  std::lock_guard<std::mutex> guard(lock_);
  std::shared_ptr<Device> dev = FindLocked(pdo);
  return dev && dev->idleIrp;
}

// Runs the client's idle callback for a held idle IRP. It returns false when there is none, when
// one is already running or when the device is gone.
bool Bus::InvokeIdle(PDEVICE_OBJECT pdo) {
  std::shared_ptr<Device> dev;
  USB_IDLE_CALLBACK_INFO info;
  {
    std::lock_guard<std::mutex> guard(lock_);
    dev = FindLocked(pdo);
    if (!dev || !dev->idleIrp || dev->idleCallbackRunning || dev->gone) return false;
    // While this flag is set, Cancelled only records the cancel, FailAll leaves the IRP alone and
    // Droppable keeps the device.
    dev->idleCallbackRunning = true;
    // Copied so that the callback can run from the copy after the lock is released.
    info = dev->idleInfo;
  }
  // Called without lock_: std::mutex is not recursive, so a callback that submits a URB through
  // Submit would otherwise deadlock.
  info.IdleCallback(info.IdleContext);
  {
    std::lock_guard<std::mutex> guard(lock_);
    dev->idleCallbackRunning = false;
    // A cancel that arrived during the callback is completed now. Without one, the idle IRP stays
    // held.
    if (dev->idleCancelled) {
      dev->idleCancelled = false;
      Complete(dev->idleIrp, STATUS_CANCELLED);
      dev->idleIrp = nullptr;
    }
  }
  // Lets a pass re-check Droppable and FailAll now that the callback has finished.
  Wake();
  return true;
}

void Bus::SetSuspended(PDEVICE_OBJECT pdo, bool suspended) {
  std::lock_guard<std::mutex> guard(lock_);
  std::shared_ptr<Device> dev = FindLocked(pdo);
  // An unknown device or an unchanged state does nothing, so the backend hears only real
  // transitions.
  if (!dev || dev->suspended == suspended) return;
  dev->suspended = suspended;
  dev->backend->SetSuspended(suspended, kx::clock::Now());
}

bool Bus::Suspended(PDEVICE_OBJECT pdo) {
  std::lock_guard<std::mutex> guard(lock_);
  std::shared_ptr<Device> dev = FindLocked(pdo);
  return dev && dev->suspended;
}

uint8_t Bus::EndpointOf(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE handle) {
  std::lock_guard<std::mutex> guard(lock_);
  std::shared_ptr<Device> dev = FindLocked(pdo);
  Pipe* pipe = dev ? FindPipe(*dev, handle) : nullptr;
  // 0 for an unknown device or a handle that names no pipe.
  return pipe ? pipe->address : 0;
}

ULONG Bus::PortStatus(PDEVICE_OBJECT pdo) {
  std::lock_guard<std::mutex> guard(lock_);
  std::shared_ptr<Device> dev = FindLocked(pdo);
  // Both bits while the device is neither gone nor removed by its backend; otherwise 0.
  return dev && !dev->gone && !dev->backend->Removed() ? USBD_PORT_ENABLED | USBD_PORT_CONNECTED : 0;
}

// ---- submission ---------------------------------------------------------------------------

void Bus::Submit(PDEVICE_OBJECT pdo, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  // A URB sent from a layer thread at PASSIVE_LEVEL is carried out on that thread when
  // no one else is servicing: a blocking request then needs no hand-off to the bus
  // thread and back. Its completion still runs at DISPATCH_LEVEL.
  const bool here = code == IOCTL_INTERNAL_USB_SUBMIT_URB && KeGetCurrentIrql() == PASSIVE_LEVEL &&
                    kx::internal::OnLayerThread();
  bool serve = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::shared_ptr<Device> dev = FindLocked(pdo);
    switch (code) {
      case IOCTL_INTERNAL_USB_SUBMIT_URB:
        // For a submitted URB, Argument1 carries the URB pointer.
        SubmitUrb(dev.get(), irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
        break;
      case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
        SubmitIdle(dev.get(), irp, stack);
        break;
      default:
        // Any other internal control code is refused at once.
        Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        break;
    }
    // The token is taken in the same locked section as the queueing. If another thread holds it,
    // this falls back to Wake, and the holder or the bus thread picks up the new work.
    serve = here && TakeTokenLocked();
  }
  if (serve) {
    ServeInline();
  } else {
    Wake();
  }
}

void Bus::SubmitUrb(Device* dev, PIRP irp, PURB urb) {
  // With no URB there is no header to write a status into, so only the IRP fails.
  if (!urb) return Complete(irp, STATUS_INVALID_PARAMETER);
  // A header too short to hold Status is not written to either.
  if (urb->UrbHeader.Length < sizeof(struct _URB_HEADER)) return Complete(irp, STATUS_INVALID_PARAMETER);
  if (!dev || dev->gone || dev->deleting || dev->backend->Removed()) {
    // Maps to STATUS_DEVICE_NOT_CONNECTED.
    return FailUrb(irp, urb, USBD_STATUS_DEVICE_GONE);
  }
  const FunctionRow* row = FunctionOf(urb->UrbHeader.Function);
  if (!row) return FailUrb(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
  // Example: a bulk transfer whose Length is smaller than sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)
  // fails here, before any pipe lookup.
  if (urb->UrbHeader.Length < row->minLength) return FailUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  // Marked pending before it joins a queue; Finish or FailUrb overwrite it.
  urb->UrbHeader.Status = USBD_STATUS_PENDING;
  // Default-pipe requests need no pipe handle and go to the control queue.
  if (row->route == Route::DefaultPipe) return Enqueue(dev->control, irp, urb);

  // Bulk, interrupt and isochronous transfers share the buffer fields' layout.
  const struct _URB_BULK_OR_INTERRUPT_TRANSFER& b = urb->UrbBulkOrInterruptTransfer;
  Pipe* pipe = FindPipe(*dev, b.PipeHandle);
  bool bulk = pipe && (pipe->type == UsbdPipeTypeBulk || pipe->type == UsbdPipeTypeInterrupt);
  bool isochronous = pipe && pipe->type == UsbdPipeTypeIsochronous;
  // The route must match the pipe's type: a bulk transfer on an isochronous pipe, or any transfer
  // on an unknown or null handle, fails with USBD_STATUS_INVALID_PIPE_HANDLE.
  if (row->route == Route::Bulk ? !bulk : !isochronous) return FailUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
  // A zero length with a null buffer is allowed.
  if (b.TransferBufferLength && !b.TransferBuffer) return FailUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  if (isochronous) {
    USBD_STATUS status = CheckIsochronous(*pipe, urb);
    if (!USBD_SUCCESS(status)) return FailUrb(irp, urb, status);
  }
  Enqueue(pipe->queue, irp, urb);
}

USBD_STATUS Bus::CheckIsochronous(const Pipe& pipe, PURB urb) {
  const struct _URB_ISOCH_TRANSFER& r = urb->UrbIsochronousTransfer;
  // Only IN isochronous endpoints are carried out; OUT ones complete with STATUS_NOT_SUPPORTED.
  if (USB_ENDPOINT_DIRECTION_OUT(pipe.address)) return USBD_STATUS_NOT_SUPPORTED;
  // Widened to 64 bits so that the size computation below cannot wrap around before it is compared
  // with Length.
  const uint64_t packets = r.NumberOfPackets;
  if (pipe.maxPacket == 0 || packets == 0 || r.TransferBufferLength == 0 ||
      offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) + packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR) >
          urb->UrbHeader.Length) {
    return USBD_STATUS_INVALID_PARAMETER;
  }
  // Each packet needs room of its own: offsets rise and stay inside the buffer.
  for (ULONG i = 0; i < r.NumberOfPackets; ++i) {
    // The last packet ends at TransferBufferLength. Example: offsets 0, 192, 384 with length 576
    // give each packet 192 bytes. Offsets 0, 0 fail, and so does a last offset of 576 or more.
    ULONG end = i + 1 < r.NumberOfPackets ? r.IsoPacket[i + 1].Offset : r.TransferBufferLength;
    if (r.IsoPacket[i].Offset >= end) return USBD_STATUS_INVALID_PARAMETER;
  }
  return USBD_STATUS_SUCCESS;
}

void Bus::SubmitIdle(Device* dev, PIRP irp, PIO_STACK_LOCATION stack) {
  // For this request the input buffer pointer arrives in Type3InputBuffer.
  auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
  if (!info || stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(USB_IDLE_CALLBACK_INFO) ||
      !info->IdleCallback) {
    return Complete(irp, STATUS_INVALID_PARAMETER);
  }
  if (!dev || dev->gone || dev->deleting) return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
  // A device holds at most one idle IRP; a second one gets STATUS_DEVICE_BUSY.
  if (dev->idleIrp) return Complete(irp, STATUS_DEVICE_BUSY);
  if (dev->suspended) return Complete(irp, STATUS_POWER_STATE_INVALID);
  // Copied, so the caller's structure need not outlive the request.
  dev->idleInfo = *info;
  // Same cancel handshake as in Enqueue.
  IoSetCancelRoutine(irp, CancelRoutine);
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr)) {
    return Complete(irp, STATUS_CANCELLED);
  }
  // Held until InvokeIdle finishes after a cancel, Cancelled, or FailAll completes it.
  dev->idleIrp = irp;
}

void Bus::Enqueue(std::deque<Transfer>& queue, PIRP irp, PURB urb) {
  // The routine is set before Cancel is read. A cancel that comes after this is seen by
  // IoCancelIrp, and one that came before is seen by the check below.
  IoSetCancelRoutine(irp, CancelRoutine);
  // Cancelled on its way here: when the routine is still ours, complete it ourselves;
  // when IoCancelIrp already took it, its routine will look for the IRP in the queue.
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr)) {
    return FailUrb(irp, urb, USBD_STATUS_CANCELED);
  }
  Transfer t;
  t.irp = irp;
  t.urb = urb;
  // Queues are FIFO; RunPipe runs only the first transfer that is not being cancelled.
  queue.push_back(t);
}

// Entered for a cancelled IRP whose routine the bus still owned. It removes either the idle IRP or
// a queued transfer and completes it as cancelled.
void Bus::Cancelled(PDEVICE_OBJECT pdo, PIRP irp) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::shared_ptr<Device> dev = FindLocked(pdo);
    // A transfer marked cancelling stays in its queue until this runs, and Droppable keeps the
    // record while any queue is non-empty, so the device must still be present.
    if (!dev) kx::internal::Fatal("USB bus: cancel routine for a device the bus no longer holds");
    if (dev->idleIrp == irp) {
      // The IRP is not completed while its callback runs; InvokeIdle completes it afterwards.
      if (dev->idleCallbackRunning) {
        dev->idleCancelled = true;
      } else {
        dev->idleIrp = nullptr;
        Complete(irp, STATUS_CANCELLED);
      }
    } else {
      auto take = [&](std::deque<Transfer>& queue) {
        for (auto it = queue.begin(); it != queue.end(); ++it) {
          if (it->irp != irp) continue;
          Transfer t = *it;
          queue.erase(it);
          Finish(t, USBD_STATUS_CANCELED);
          return true;
        }
        return false;
      };
      bool found = take(dev->control);
      // The control queue is searched first, then each pipe in order, stopping at the first match.
      for (size_t i = 0; !found && i < dev->pipes.size(); ++i) found = take(dev->pipes[i]->queue);
      if (!found) kx::internal::Fatal("USB bus: cancel routine for an IRP the bus does not hold");
    }
  }
  // Removing a pipe's head can let the next transfer start, or let a deleting device be dropped.
  Wake();
}

// ---- the bus thread --------------------------------------------------------------------------

void Bus::Run() {
  for (;;) {
    PVOID objects[2] = {&work_, &timer_};
    // Either a Wake or the timer for the earliest waiting transfer leads to one Service call.
    KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    Service();
  }
}

// The caller holds lock_. Only one thread services at a time.
bool Bus::TakeTokenLocked() {
  if (servicing_) return false;
  servicing_ = true;
  return true;
}

bool Bus::ReleaseToken() {
  std::lock_guard<std::mutex> guard(lock_);
  servicing_ = false;
  // Returns and clears the request that Service recorded while the token was held.
  return std::exchange(rerun_, false);
}

bool Bus::PassAllLocked(Ticks now, std::vector<Completion>* ready, std::vector<std::shared_ptr<Device>>* dropped,
                        bool untilQuiet) {
  bool progress = false;
  // Without untilQuiet, a single pass over every device; with it, passes repeat until one moves
  // nothing.
  for (bool moved = true; moved;) {
    moved = false;
    for (auto& entry : devices_) moved |= Pass(*entry.second, now);
    progress |= moved;
    if (!untilQuiet) break;
  }
  // Takes every completion queued so far; callers pass empty vectors, so completions_ is left
  // empty.
  ready->swap(completions_);
  // A deleting device with empty queues, no idle IRP and no running callback leaves the map here
  // and is signalled in Deliver.
  for (auto it = devices_.begin(); it != devices_.end();) {
    if (Droppable(*it->second)) {
      dropped->push_back(it->second);
      it = devices_.erase(it);
    } else {
      ++it;
    }
  }
  // Re-armed after every pass, so the timer always tracks the current queue heads.
  ArmTimerLocked(now);
  return progress;
}

void Bus::Deliver(const std::vector<Completion>& ready, const std::vector<std::shared_ptr<Device>>& dropped) {
  if (!ready.empty()) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (const Completion& c : ready) {
      c.irp->IoStatus.Status = c.status;
      // Information is always 0; byte counts travel in the URB.
      c.irp->IoStatus.Information = 0;
      IoCompleteRequest(c.irp, IO_NO_INCREMENT);
    }
    KeLowerIrql(old);
  }
  // Signalled after the completions, so Delete returns only once the device's last IRPs have
  // completed.
  for (const auto& dev : dropped) KeSetEvent(&dev->dropped, IO_NO_INCREMENT, FALSE);
}

void Bus::Service() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Another thread is servicing. The holder sees rerun_ on release and wakes the bus thread
    // again.
    if (!TakeTokenLocked()) {
      rerun_ = true;  // the holder hands the work back when it is done
      return;
    }
  }
  // Each round takes a fresh time and delivers before the next round, so URBs sent from completion
  // routines are run in the same Service call.
  for (;;) {
    std::vector<Completion> ready;
    std::vector<std::shared_ptr<Device>> dropped;
    bool progress = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      progress = PassAllLocked(kx::clock::Now(), &ready, &dropped, false);
    }
    Deliver(ready, dropped);
    // Stops only when a round neither moved a transfer nor had anything to complete.
    if (!progress && ready.empty()) break;
  }
  // Work that arrived while the token was held gets its own Service call through the work event.
  if (ReleaseToken()) Wake();
}

// On the submitting thread, holding the token: passes until nothing moves (a command
// may let a waiting read go on), then the completions. Whatever those completions
// send, or what arrived meanwhile, goes to the bus thread.
void Bus::ServeInline() {
  std::vector<Completion> ready;
  std::vector<std::shared_ptr<Device>> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A single timestamp for every pass in the loop.
    PassAllLocked(kx::clock::Now(), &ready, &dropped, true);
  }
  Deliver(ready, dropped);
  if (ReleaseToken()) Wake();
}

bool Bus::Droppable(const Device& dev) const {
  // Transfers marked cancelling still count, so the device outlives every pending cancel routine.
  if (!dev.deleting || !dev.control.empty() || dev.idleIrp || dev.idleCallbackRunning) return false;
  for (const auto& pipe : dev.pipes) {
    if (!pipe->queue.empty()) return false;
  }
  return true;
}

void Bus::ArmTimerLocked(Ticks now) {
  Ticks earliest = kNever;
  for (auto& entry : devices_) {
    for (const auto& pipe : entry.second->pipes) {
      // The head is the first transfer not being cancelled. A head not yet started sets no time,
      // since the next pass runs it anyway.
      for (const Transfer& t : pipe->queue) {
        if (t.cancelling) continue;
        if (t.started) earliest = std::min(earliest, t.wakeAt);
        break;  // only the head of a pipe waits
      }
    }
  }
  // With nothing waiting, the timer is cancelled so that it cannot fire a needless pass.
  if (earliest == kNever) {
    KeCancelTimer(&timer_);
    return;
  }
  LARGE_INTEGER due;
  // A negative value is a relative due time. It is at least one tick, so a head already overdue
  // (earliest earlier than now) fires at once.
  due.QuadPart = -std::max<Ticks>(earliest - now, 1);
  KeSetTimer(&timer_, due, nullptr);
}

bool Bus::Pass(Device& dev, Ticks now) {
  // Once set, gone stays set. Deletion and backend removal lead to it alike.
  if (!dev.gone && (dev.deleting || dev.backend->Removed())) dev.gone = true;
  // A gone device only has its remaining work failed; progress means something was completed.
  if (dev.gone) return FailAll(dev);
  bool progress = false;
  // Requests on the default pipe never wait: run every one that is not being cancelled.
  for (auto it = dev.control.begin(); it != dev.control.end();) {
    // IoCancelIrp has already taken the routine, so the transfer is left for Cancelled.
    if (it->cancelling || !IoSetCancelRoutine(it->irp, nullptr)) {
      it->cancelling = true;
      ++it;
      continue;
    }
    Transfer t = *it;
    dev.control.erase(it);
    // Runs with lock_ held, and the transfer is already out of the queue.
    Finish(t, RunControl(dev, t, now));
    progress = true;
    // The request itself may have found the device gone; the rest is failed below.
    if (dev.gone) break;
    // A request may have changed the pipes or the queue; start over from the front.
    it = dev.control.begin();
  }
  // Pipes are stepped in their order, and stepping stops as soon as the device is gone.
  for (size_t i = 0; i < dev.pipes.size() && !dev.gone; ++i) progress |= RunPipe(dev, *dev.pipes[i], now);
  if (dev.gone) FailAll(dev);
  return progress;
}

bool Bus::RunPipe(Device& dev, Pipe& pipe, Ticks now) {
  bool progress = false;
  for (;;) {
    // Each pipe runs one transfer at a time, in order.
    auto it = std::find_if(pipe.queue.begin(), pipe.queue.end(), [](const Transfer& t) { return !t.cancelling; });
    if (it == pipe.queue.end()) return progress;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    bool finished = pipe.type == UsbdPipeTypeIsochronous ? StepIsochronous(dev, pipe, *it, now, &status)
                                                         : StepBulk(dev, pipe, *it, now, &status);
    // The head is still waiting, so every transfer behind it waits too.
    if (!finished) return progress;
    progress = true;
    // A gone device turns all remaining work, on every queue, into failures for this pass.
    if (status == USBD_STATUS_DEVICE_GONE) dev.gone = true;
    if (IoSetCancelRoutine(it->irp, nullptr)) {
      Transfer t = *it;
      pipe.queue.erase(it);
      Finish(t, status);
    } else {
      // It stays in the queue, marked, so that Cancelled can find it.
      it->cancelling = true;  // its cancel routine is on the way and completes it
    }
    if (dev.gone) return progress;
  }
}

// Returns true when the transfer has ended, with its status.
bool Bus::StepBulk(Device& dev, Pipe& pipe, Transfer& t, Ticks now, USBD_STATUS* status) {
  struct _URB_BULK_OR_INTERRUPT_TRANSFER& r = t.urb->UrbBulkOrInterruptTransfer;
  auto* buffer = static_cast<uint8_t*>(r.TransferBuffer);
  const size_t length = r.TransferBufferLength;
  // OUT is done in one backend call and is all or nothing: the full length on Ok, otherwise 0
  // bytes.
  if (USB_ENDPOINT_DIRECTION_OUT(pipe.address)) {
    Result result = dev.backend->BulkOut(pipe.address, buffer, length, now);
    dev.busChanges++;
    t.done = result == Result::Ok ? length : 0;
    *status = UsbdOf(result);
    return true;
  }
  const uint64_t before = dev.Changes();
  // A waiting transfer is called again at its retry time or after any change.
  if (t.started && now < t.wakeAt && t.seen == before) return false;
  // The first call passes true; every call asks only for the room left after what has already
  // arrived.
  BulkInResult step = dev.backend->BulkIn(pipe.address, buffer + t.done, length - t.done, !t.started, now);
  t.started = true;
  // Clamped, so a backend that reports more than the room cannot push done past length.
  const size_t moved = std::min(step.length, length - t.done);
  t.done += moved;
  if (moved) dev.busChanges++;
  // seen records the change count as it stands after this step, counting this step's own
  // increment.
  t.seen = before + (moved ? 1 : 0);
  *status = UsbdOf(step.result);
  // Ends on an error, on a transfer the backend calls complete (e.g. a short packet), or when
  // full. Example: 64 bytes asked and 16 returned, not complete: done is 16 and the transfer waits
  // until retryAt.
  if (step.result != Result::Ok || step.complete || t.done == length) return true;
  t.wakeAt = step.retryAt;
  return false;
}

bool Bus::StepIsochronous(Device& dev, Pipe& pipe, Transfer& t, Ticks now, USBD_STATUS* status) {
  struct _URB_ISOCH_TRANSFER& r = t.urb->UrbIsochronousTransfer;
  const ULONG packets = r.NumberOfPackets;
  if (!t.started) {
    // Packets go one per service interval, right after what the pipe already has.
    Ticks earliest = std::max(now, pipe.nextFree);
    Ticks start = earliest;
    if (!(r.TransferFlags & USBD_START_ISO_TRANSFER_ASAP)) {
      // StartFrame is read as a count of 1 ms frames. A start earlier than the pipe's next free
      // time fails and maps to STATUS_INVALID_PARAMETER.
      start = static_cast<Ticks>(r.StartFrame) * ms(1);
      if (start < earliest) {
        *status = USBD_STATUS_BAD_START_FRAME;
        return true;
      }
    }
    t.started = true;
    // Example: bInterval 1 (125 us), 8 packets, ASAP at now = 10 ms with nextFree at or before
    // now: start 10 ms, wakeAt 11 ms, StartFrame becomes 10.
    t.wakeAt = start + ServiceInterval(pipe.interval) * packets;
    // The next transfer on this pipe is scheduled after this one's window.
    pipe.nextFree = t.wakeAt;
    r.StartFrame = static_cast<ULONG>(start / ms(1));
  }
  // Data is read only once the whole window has passed.
  if (now < t.wakeAt) return false;
  const size_t size = pipe.maxPacket;
  // One maxPacket slot per packet, zeroed, so that short packets leave no stale bytes.
  pipe.scratch.assign(size * packets, 0);
  pipe.lengths.assign(packets, 0);
  Result result = dev.backend->IsochIn(pipe.address, pipe.scratch.data(), size, packets, pipe.lengths.data(), now);
  dev.busChanges++;
  if (result != Result::Ok) {
    *status = result == Result::NotConnected ? USBD_STATUS_DEVICE_GONE : USBD_STATUS_ISOCH_REQUEST_FAILED;
    return true;
  }
  // Each packet keeps what fits before the next packet's offset; more is an overrun.
  auto* buffer = static_cast<uint8_t*>(r.TransferBuffer);
  ULONG errors = 0;
  t.done = 0;
  for (ULONG i = 0; i < packets; ++i) {
    USBD_ISO_PACKET_DESCRIPTOR& p = r.IsoPacket[i];
    const size_t room = (i + 1 < packets ? r.IsoPacket[i + 1].Offset : r.TransferBufferLength) - p.Offset;
    // Example: maxPacket 192 and room 100; the backend reports 192, so 100 bytes are kept, the
    // packet is marked BUFFER_OVERRUN and ErrorCount rises by 1.
    const size_t got = std::min<size_t>(pipe.lengths[i], size);
    const size_t kept = std::min(got, room);
    memcpy(buffer + p.Offset, pipe.scratch.data() + i * size, kept);
    p.Length = static_cast<ULONG>(kept);
    p.Status = got > room ? USBD_STATUS_BUFFER_OVERRUN : USBD_STATUS_SUCCESS;
    errors += got > room;
    t.done += kept;
  }
  r.ErrorCount = errors;
  t.delivered = true;
  *status = errors == packets ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
  return true;
}

// Writes the URB's outcome and queues the IRP's completion.
void Bus::Finish(Transfer& t, USBD_STATUS status) {
  PURB urb = t.urb;
  switch (urb->UrbHeader.Function) {
    // These write no length; their results are written when they run.
    case URB_FUNCTION_SELECT_CONFIGURATION:
    case URB_FUNCTION_SELECT_INTERFACE:
    case URB_FUNCTION_ABORT_PIPE:
      break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      urb->UrbControlDescriptorRequest.TransferBufferLength = static_cast<ULONG>(t.done);
      break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      urb->UrbBulkOrInterruptTransfer.TransferBufferLength = static_cast<ULONG>(t.done);
      break;
    case URB_FUNCTION_ISOCH_TRANSFER: {
      struct _URB_ISOCH_TRANSFER& r = urb->UrbIsochronousTransfer;
      r.TransferBufferLength = static_cast<ULONG>(t.done);
      // A transfer that never reached the backend marks every packet with the final status and
      // zero length.
      if (!t.delivered) {
        for (ULONG i = 0; i < r.NumberOfPackets; ++i) {
          r.IsoPacket[i].Length = 0;
          r.IsoPacket[i].Status = status;
        }
        r.ErrorCount = r.NumberOfPackets;
      }
      break;
    }
    default:  // vendor and class requests
      urb->UrbControlVendorClassRequest.TransferBufferLength = static_cast<ULONG>(t.done);
      break;
  }
  // FailUrb writes the status into the URB and completes the IRP.
  FailUrb(t.irp, urb, status);
}

// Completes every transfer of the queue that is not already being cancelled.
bool Bus::CancelQueue(std::deque<Transfer>& queue, USBD_STATUS status) {
  bool any = false;
  for (auto it = queue.begin(); it != queue.end();) {
    // The transfer is completed only when the bus gets its cancel routine back; otherwise it is
    // marked and left for Cancelled.
    if (!it->cancelling && IoSetCancelRoutine(it->irp, nullptr)) {
      Transfer t = *it;
      it = queue.erase(it);
      Finish(t, status);
      any = true;
    } else {
      it->cancelling = true;
      ++it;
    }
  }
  // Lets a pass on a gone device report progress only when it actually completed something.
  return any;
}

bool Bus::FailAll(Device& dev) {
  bool any = CancelQueue(dev.control, USBD_STATUS_DEVICE_GONE);
  for (auto& pipe : dev.pipes) any |= CancelQueue(pipe->queue, USBD_STATUS_DEVICE_GONE);
  // Left alone while a callback runs, while a deferred cancel is pending, or when IoCancelIrp took
  // the routine; InvokeIdle or Cancelled completes it then.
  if (dev.idleIrp && !dev.idleCallbackRunning && !dev.idleCancelled && IoSetCancelRoutine(dev.idleIrp, nullptr)) {
    Complete(dev.idleIrp, STATUS_DEVICE_NOT_CONNECTED);
    dev.idleIrp = nullptr;
    any = true;
  }
  return any;
}

Pipe* Bus::FindPipe(Device& dev, USBD_PIPE_HANDLE handle) {
  // A null handle never matches, even if a pipe's handle is null.
  if (!handle) return nullptr;
  for (auto& pipe : dev.pipes) {
    if (pipe->handle == handle) return pipe.get();
  }
  return nullptr;
}

}  // namespace kx::usb::detail

// ---- exported control API ------------------------------------------------------------------

namespace kx::usb {

using detail::Bus;

NTSTATUS PlugDevice(std::shared_ptr<Backend> backend, const kx::io::PdoIdentity& identity, PDEVICE_OBJECT* pdo) {
  // Only a passive caller gets here, so the bus can create the PDO.
  kx::internal::RequirePassive("kx::usb::PlugDevice");
  // Refused before the bus is touched.
  if (!backend || !pdo) return STATUS_INVALID_PARAMETER;
  return Bus::Get().Plug(std::move(backend), identity, pdo);
}

void DeleteDevice(PDEVICE_OBJECT pdo) {
  kx::internal::RequirePassive("kx::usb::DeleteDevice");
  // Delete blocks until the device is dropped, so it needs PASSIVE_LEVEL.
  Bus::Get().Delete(pdo);
}

bool IdleNotificationPending(PDEVICE_OBJECT pdo) { return Bus::Get().IdlePending(pdo); }

bool InvokeIdleCallback(PDEVICE_OBJECT pdo) {
  kx::internal::RequirePassive("kx::usb::InvokeIdleCallback");
  // The client's callback runs on this thread.
  return Bus::Get().InvokeIdle(pdo);
}

void SetPortSuspended(PDEVICE_OBJECT pdo, bool suspended) {
  kx::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "kx::usb::SetPortSuspended");
  Bus::Get().SetSuspended(pdo, suspended);
}

bool PortSuspended(PDEVICE_OBJECT pdo) { return Bus::Get().Suspended(pdo); }

uint8_t PipeEndpoint(PDEVICE_OBJECT pdo, const void* pipeHandle) {
  kx::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "kx::usb::PipeEndpoint");
  // The handle is only compared, never written through.
  return Bus::Get().EndpointOf(pdo, const_cast<USBD_PIPE_HANDLE>(pipeHandle));
}

std::string ResetLayer() {
  Bus* bus = Bus::Existing();
  // When no bus was ever created nothing is reported. Example: 2 devices left gives "2 USB devices
  // still plugged\n".
  size_t devices = bus ? bus->DeviceCount() : 0;
  return devices ? std::to_string(devices) + " USB devices still plugged\n" : std::string();
}

}  // namespace kx::usb
