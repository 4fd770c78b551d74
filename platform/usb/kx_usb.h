// Control of the USB bus for the host and tests (not for the driver): the device
// backend a PDO stands for, plugging it in and taking it away, and the stack's side
// of selective suspend.
//
// The bus owns one completion thread (counted by the layer's clock). Every URB sent
// to a PDO it made is handed to that PDO's backend on that thread and completed
// there at DISPATCH_LEVEL, in order per pipe; except that a URB sent from a layer
// thread at PASSIVE_LEVEL while the bus is idle is carried out on the sender's thread,
// and what it finishes at once completes there, at DISPATCH_LEVEL, before IoCallDriver
// returns. A bulk IN transfer that waits for data sleeps on a layer timer until the
// backend's retryAt, or until the backend's change listener fires, so it follows
// virtual time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "platform/kernel/kx.h"
#include "platform/kernel/kx_io.h"

namespace kx::usb {

constexpr Ticks kNever = std::numeric_limits<Ticks>::max();

// Outcome of one transfer or request on the wire.
enum class Result {
  Ok,
  Stall,         // fails that transfer (USBD_STATUS_STALL_PID); the pipe stays usable
  Error,         // transaction error: USBD_STATUS_XACT_ERROR, STATUS_DEVICE_DATA_ERROR
  NotConnected,  // the device is gone
};

struct SetupPacket {
  uint8_t requestType = 0;  // bmRequestType: bit 7 device-to-host
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;      // wLength
};

// One step of a bulk IN transfer.
struct BulkInResult {
  Result result = Result::Ok;
  size_t length = 0;      // bytes written by this call
  bool complete = false;  // the transfer ends now (buffer full, or short)
  // Not complete: when another call may bring more (at the earliest the next tick);
  // kNever: only after a change (the change listener, or another call of the bus).
  Ticks retryAt = kNever;
};

// The byte-level device behind a PDO. Calls come from the bus's thread or a sender's
// (SetSuspended from the hub's), one at a time, with the bus's lock held and `now` the layer clock's interrupt
// time; the backend serialises itself against its own test-side callers. The bus
// calls nothing back from inside the change listener, and the listener must not call
// the bus.
class Backend {
 public:
  virtual ~Backend() = default;

  // True once unplugged: the bus then fails everything with STATUS_DEVICE_NOT_CONNECTED.
  virtual bool Removed() const = 0;
  // Whole descriptors; empty stalls the request (or, once removed, fails it as gone).
  virtual std::vector<uint8_t> DeviceDescriptor() const = 0;
  virtual std::vector<uint8_t> ConfigurationDescriptor(uint8_t index) const = 0;
  virtual std::vector<uint8_t> StringDescriptor(uint8_t index, uint16_t language) const = 0;
  // A vendor or class request; `data` holds setup.length bytes (may be null when 0).
  virtual Result Control(const SetupPacket& setup, uint8_t* data, size_t* transferred, Ticks now) = 0;
  virtual Result SetConfiguration(uint8_t value, Ticks now) = 0;
  virtual Result SetInterface(uint8_t interfaceNumber, uint8_t alternateSetting, Ticks now) = 0;
  virtual Result BulkOut(uint8_t endpoint, const uint8_t* data, size_t length, Ticks now) = 0;
  // `data`/`length`: the part of the transfer's buffer still free; `first` on the
  // first call for a transfer. A pipe's transfers run one after the other.
  virtual BulkInResult BulkIn(uint8_t endpoint, uint8_t* data, size_t length, bool first, Ticks now) = 0;
  // Called once the last of packetCount service intervals has passed; packet i goes
  // to data + i * packetSize, its byte count to packetLengths[i].
  virtual Result IsochIn(uint8_t endpoint, uint8_t* data, size_t packetSize, size_t packetCount,
                         uint32_t* packetLengths, Ticks now) = 0;
  // The endpoint's transfers were aborted.
  virtual void Abort(uint8_t endpoint, Ticks now) = 0;
  // The backend calls the listener (from a test-side thread, never inside a bus call)
  // when a waiting transfer may now proceed or fail. An empty function detaches it.
  virtual void SetChangeListener(std::function<void()> listener) = 0;
  // The hub suspended (true) or resumed (false) the device's port. A backend that
  // models no power state may leave it alone.
  virtual void SetSuspended(bool suspended, Ticks now) {
    (void)suspended;
    (void)now;
  }
};

// PASSIVE_LEVEL. Makes a PDO of the bus's driver object for the backend. The PnP
// identity is `identity` with vendorId and productId taken from the backend's device
// descriptor when it has a well-formed one. The PDO serves
// IRP_MJ_INTERNAL_DEVICE_CONTROL (URBs, idle notification, port status) and answers
// the PnP and power IRPs that reach the bottom of the stack. Fails as
// kx::io::CreatePdo does, or STATUS_INVALID_PARAMETER without a backend.
NTSTATUS PlugDevice(std::shared_ptr<Backend> backend, const kx::io::PdoIdentity& identity, PDEVICE_OBJECT* pdo);

// PASSIVE_LEVEL, once the driver's stack above the PDO is gone. Fails whatever is
// still pending on it with STATUS_DEVICE_NOT_CONNECTED (each completed once, on the
// bus thread), waits until that is done, detaches the change listener and deletes
// the PDO. A device pulled out while in use is the backend's Removed(); this is the
// bus forgetting it afterwards.
void DeleteDevice(PDEVICE_OBJECT pdo);

// Any thread. Whether an idle-notification IRP is pending on the PDO.
bool IdleNotificationPending(PDEVICE_OBJECT pdo);

// PASSIVE_LEVEL. Calls the pending idle notification's callback on the calling thread
// ("the device may suspend now"); the IRP stays pending. A cancellation that arrives
// while the callback runs completes the IRP after it returns. False when no idle IRP
// is pending (or its callback is already running). In virtual time, a callback that
// waits on the clock must be run through kx::Call.
bool InvokeIdleCallback(PDEVICE_OBJECT pdo);

// IRQL <= DISPATCH_LEVEL. The hub's port for the PDO suspends (the device left D0) or resumes
// (it is back in D0); the backend is told. While the port is suspended, an idle
// notification is refused with STATUS_POWER_STATE_INVALID: the device sleeps already.
// The bus goes on moving what it is sent; a driver is expected to send nothing to a
// suspended device.
void SetPortSuspended(PDEVICE_OBJECT pdo, bool suspended);
// Any thread. Whether the PDO's port is suspended.
bool PortSuspended(PDEVICE_OBJECT pdo);

// IRQL <= DISPATCH_LEVEL, not from a backend. The endpoint address of one of the PDO's
// pipes; 0 for a handle the PDO does not have (now).
uint8_t PipeEndpoint(PDEVICE_OBJECT pdo, const void* pipeHandle);

// Between two tests in one process (before kx::ResetLayer). The bus and its thread
// stay for the process; returns what the last test left, one line each (devices
// still plugged: DeleteDevice was not called); empty when nothing.
std::string ResetLayer();

}  // namespace kx::usb
