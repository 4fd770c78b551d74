// The hub port a device on the platform's USB bus hangs on, played as the system's
// hub driver plays it for selective suspend. The device's idle notification is
// answered with its callback ("the device may suspend now"), on the port's own
// thread, once for each request the bus keeps pending; the port suspends when the
// device leaves D0 and resumes when it is back. The request itself stays with the
// bus until the driver cancels it (STATUS_CANCELLED) or the device goes
// (STATUS_DEVICE_NOT_CONNECTED); a second one (STATUS_DEVICE_BUSY) and one sent while
// the port is suspended (STATUS_POWER_STATE_INVALID) are refused.
//
// The port also watches the device's IN transfers, as the stack beneath a driver sees
// them, to tell when the device's stream has stopped for good: a pipe the driver
// streams on has no transfer left, and the last of them ended in failures the driver
// gave up on, with none cancelled (an abort, a stop) and none failed because the
// device went (a removal says so itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "host/kshost_core.h"
#include "platform/kernel/kernel.h"

namespace kshost {

class UsbHubPort : public std::enable_shared_from_this<UsbHubPort> {
 public:
  // Told each time the port suspends (true) or resumes (false), at the bottom of the
  // device's set-power request (IRQL <= DISPATCH_LEVEL); it must not block or call
  // the host.
  using PortListener = std::function<void(bool suspended)>;

  // The port of the bus's PDO `usbPdo`; starts the port's thread (a layer thread).
  static std::shared_ptr<UsbHubPort> Create(PDEVICE_OBJECT usbPdo, PortListener listener = {});
  // Closes the port when Close was not called (the edges hold the port: it goes with
  // the last of them).
  ~UsbHubPort();
  UsbHubPort(const UsbHubPort&) = delete;
  UsbHubPort& operator=(const UsbHubPort&) = delete;

  // The device's lower edge: forwards every IRP to the bus's PDO (with the driver's
  // stack location) and has the thread answer an idle notification the bus keeps.
  LowerEdge Edge();
  // The device's power edge: suspends the port for D1 to D3, resumes it for D0.
  PowerEdge Power();

  // PASSIVE_LEVEL; in virtual time on a thread the layer counts (kx::Call), since a
  // callback under way may wait on the clock. Ends the thread once a callback it
  // delivers has returned. The edges stay usable; idle requests go unanswered. Call
  // it before the bus deletes the PDO.
  void Close();

  // Idle callbacks the port has delivered.
  uint64_t CallbacksDelivered() const { return delivered_.load(); }

  // Any thread. Whether the device's stream has stopped for good (see above): true
  // from the moment the last transfer of such a pipe is given up, until the driver
  // sends the pipe a transfer again (a new start).
  bool StreamFailed() const;

 private:
  // What the port knows of one IN endpoint's transfers. A run is the transfers from
  // one sent while none was in flight to the moment none is again.
  struct Endpoint {
    uint32_t inFlight = 0;
    bool streaming = false;  // the driver kept two or more in flight at once: it streams
    bool failures = false;   // a transfer of this run failed
    bool ended = false;      // one was cancelled, or failed because the device went
    bool failed = false;     // the last run of a streaming pipe ended in failures alone
  };
  // Shared by the port and the transfers in flight, which may outlive it.
  struct Watch {
    mutable std::mutex lock;
    std::map<uint8_t, Endpoint> endpoints;  // by endpoint address
  };
  struct Sent {
    std::shared_ptr<Watch> watch;
    uint8_t endpoint = 0;
  };

  UsbHubPort(PDEVICE_OBJECT usbPdo, PortListener listener);
  void Run();
  // Gives an IN transfer on its way to the bus a stack location and completion of the
  // port's; false for anything else (it goes down as it is).
  bool Track(PIRP irp);
  static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context);

  PDEVICE_OBJECT usbPdo_;
  PortListener listener_;
  KEVENT request_;  // synchronization: an idle request went to the bus, or the port closes
  KEVENT ended_;    // notification: the thread has ended
  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> suspended_{false};
  std::atomic<uint64_t> delivered_{0};
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
};

}  // namespace kshost
