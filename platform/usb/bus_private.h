// The USB bus's own records and its one object, shared by its source files: the bus
// thread and queues (bus.cpp), the default-pipe requests (bus_requests.cpp) and the
// PDO's dispatch routines (pdo_dispatch.cpp).
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/usb/kx_usb.h"
#include "platform/usb/usbdlib.h"

namespace kx::usb::detail {

// ---- records -------------------------------------------------------------------

struct Transfer {
  PIRP irp = nullptr;
  PURB urb = nullptr;
  size_t done = 0;          // bytes moved so far
  bool started = false;     // the backend has seen it (bulk IN) / it is scheduled (isochronous)
  bool delivered = false;   // isochronous: packets filled
  bool cancelling = false;  // IoCancelIrp took the cancel routine: that routine completes it
  Ticks wakeAt = kNever;    // waiting: when to call the backend again
  uint64_t seen = 0;        // the device's change count at the last backend call
};

struct Pipe {
  USBD_PIPE_HANDLE handle = nullptr;
  uint8_t interfaceNumber = 0;
  uint8_t address = 0;
  USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
  uint16_t maxPacket = 0;
  uint8_t interval = 0;
  std::deque<Transfer> queue;
  Ticks nextFree = 0;                // isochronous: end of the last scheduled interval
  std::vector<uint8_t> scratch;      // isochronous: packets as the device sent them
  std::vector<uint32_t> lengths;
};

struct Completion {
  PIRP irp;
  NTSTATUS status;
};

struct Device {
  PDEVICE_OBJECT pdo = nullptr;
  std::shared_ptr<Backend> backend;
  // Bumped by the change listener, which may run on any thread at any time.
  std::shared_ptr<std::atomic<uint64_t>> changes = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t busChanges = 0;  // bumped by every bus call that may have changed the device
  bool gone = false;
  bool deleting = false;

  std::vector<uint8_t> configuration;  // the selected configuration's descriptor
  USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
  std::vector<std::unique_ptr<Pipe>> pipes;
  std::deque<Transfer> control;  // requests on the default pipe

  PIRP idleIrp = nullptr;
  USB_IDLE_CALLBACK_INFO idleInfo = {};
  bool idleCallbackRunning = false;
  bool idleCancelled = false;  // cancelled while its callback ran
  bool suspended = false;      // the hub suspended the port

  KEVENT dropped;  // set once the bus has let go of the device

  uint64_t Changes() const { return busChanges + changes->load(); }
};

// ---- status ------------------------------------------------------------------------

USBD_STATUS UsbdOf(Result r);
NTSTATUS NtStatusOf(USBD_STATUS s);

// ---- descriptors ------------------------------------------------------------------------

// One alternate setting of an interface as the configuration describes it.
struct Setting {
  const USB_INTERFACE_DESCRIPTOR* interface = nullptr;
  std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
};

inline PUSB_CONFIGURATION_DESCRIPTOR AsConfiguration(std::vector<uint8_t>& bytes) {
  return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

// The setting and its endpoint descriptors (those between it and the next interface
// descriptor); false when absent or when fewer endpoints follow than it announces.
bool FindSetting(std::vector<uint8_t>& configuration, uint8_t number, uint8_t alternate, Setting* out);

// ---- the bus ----------------------------------------------------------------------------

// The PDO's dispatch routines and the cancel routine of every IRP the bus holds.
NTSTATUS DispatchInternalControl(PDEVICE_OBJECT pdo, PIRP irp);
NTSTATUS DispatchPnp(PDEVICE_OBJECT pdo, PIRP irp);
NTSTATUS DispatchPower(PDEVICE_OBJECT pdo, PIRP irp);
void CancelRoutine(PDEVICE_OBJECT pdo, PIRP irp);

class Bus {
 public:
  static Bus& Get() {
    // Never destroyed: the bus thread outlives static destruction at exit.
    static Bus* bus = existing_ = new Bus();
    return *bus;
  }
  // The bus once something has used it, else nullptr.
  static Bus* Existing() { return existing_.load(); }

  PDRIVER_OBJECT driver = nullptr;

  NTSTATUS Plug(std::shared_ptr<Backend> backend, const kx::io::PdoIdentity& identity, PDEVICE_OBJECT* pdo);
  void Delete(PDEVICE_OBJECT pdo);
  bool IdlePending(PDEVICE_OBJECT pdo);
  bool InvokeIdle(PDEVICE_OBJECT pdo);
  void SetSuspended(PDEVICE_OBJECT pdo, bool suspended);
  bool Suspended(PDEVICE_OBJECT pdo);
  uint8_t EndpointOf(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE handle);
  size_t DeviceCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return devices_.size();
  }

  void Submit(PDEVICE_OBJECT pdo, PIRP irp);
  void Cancelled(PDEVICE_OBJECT pdo, PIRP irp);
  ULONG PortStatus(PDEVICE_OBJECT pdo);
  void Wake() { KeSetEvent(&work_, IO_NO_INCREMENT, FALSE); }

 private:
  Bus();
  void Run();
  void Service();
  // The servicing token: one thread at a time runs passes and delivers completions, so
  // a pipe's completions keep their order whichever thread carries them out.
  bool TakeTokenLocked();
  bool ReleaseToken();  // true: work arrived meanwhile, the bus thread must look
  // A pass over every device until nothing moves; collects what is to be completed.
  bool PassAllLocked(Ticks now, std::vector<Completion>* ready, std::vector<std::shared_ptr<Device>>* dropped,
                     bool untilQuiet);
  static void Deliver(const std::vector<Completion>& ready, const std::vector<std::shared_ptr<Device>>& dropped);
  void ServeInline();

  std::shared_ptr<Device> FindLocked(PDEVICE_OBJECT pdo) {
    auto it = devices_.find(pdo);
    return it == devices_.end() ? nullptr : it->second;
  }
  // Handles are tokens, looked up and never dereferenced; they start well away from
  // small numbers so that a stray value is not taken for one.
  USBD_PIPE_HANDLE NewHandle() {
    return reinterpret_cast<USBD_PIPE_HANDLE>(static_cast<uintptr_t>(0x4B550000u + (++handles_ << 4)));
  }

  // Submission.
  void Complete(PIRP irp, NTSTATUS status) { completions_.push_back({irp, status}); }
  void FailUrb(PIRP irp, PURB urb, USBD_STATUS status) {
    urb->UrbHeader.Status = status;
    Complete(irp, NtStatusOf(status));
  }
  void SubmitUrb(Device* dev, PIRP irp, PURB urb);
  USBD_STATUS CheckIsochronous(const Pipe& pipe, PURB urb);
  void SubmitIdle(Device* dev, PIRP irp, PIO_STACK_LOCATION stack);
  void Enqueue(std::deque<Transfer>& queue, PIRP irp, PURB urb);

  // Work of the bus thread; all with the lock held.
  bool Pass(Device& dev, Ticks now);
  bool RunPipe(Device& dev, Pipe& pipe, Ticks now);
  bool StepBulk(Device& dev, Pipe& pipe, Transfer& t, Ticks now, USBD_STATUS* status);
  bool StepIsochronous(Device& dev, Pipe& pipe, Transfer& t, Ticks now, USBD_STATUS* status);
  USBD_STATUS RunControl(Device& dev, Transfer& t, Ticks now);
  USBD_STATUS GetDescriptor(Device& dev, Transfer& t);
  USBD_STATUS SelectConfiguration(Device& dev, PURB urb, Ticks now);
  USBD_STATUS SelectInterface(Device& dev, PURB urb, Ticks now);
  USBD_STATUS AbortPipe(Device& dev, PURB urb, Ticks now);
  USBD_STATUS VendorOrClass(Device& dev, Transfer& t, Ticks now);
  void Install(Device& dev, const Setting& setting, PUSBD_INTERFACE_INFORMATION info);
  void RetirePipes(Device& dev, int interfaceNumber);
  Pipe* FindPipe(Device& dev, USBD_PIPE_HANDLE handle);
  void Finish(Transfer& t, USBD_STATUS status);
  bool CancelQueue(std::deque<Transfer>& queue, USBD_STATUS status);
  bool FailAll(Device& dev);
  bool Droppable(const Device& dev) const;
  void ArmTimerLocked(Ticks now);

  static inline std::atomic<Bus*> existing_{nullptr};
  std::mutex lock_;
  std::map<PDEVICE_OBJECT, std::shared_ptr<Device>> devices_;
  std::vector<Completion> completions_;  // ready to complete, in order
  uint32_t handles_ = 0;
  bool servicing_ = false;  // the token is taken
  bool rerun_ = false;      // the bus thread found it taken: whoever holds it hands back
  KEVENT work_;
  KTIMER timer_;
};

}  // namespace kx::usb::detail
