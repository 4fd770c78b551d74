// Shared by the host core's own files: its devices, handles and the way it runs
// driver code.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "host/kshost_core.h"
#include "platform/ks/kx_ks.h"

namespace kshost {

struct DeviceRec {
  DeviceId id = 0;
  PDEVICE_OBJECT pdo = nullptr;
  std::mutex edgeLock;
  LowerEdge edge;
  PowerEdge powerEdge;  // under edgeLock
  StreamProbe streamProbe;  // under edgeLock
  // One PnP or power sequence (query then act) at a time, as the PnP manager does.
  std::mutex pnpLock;
  std::vector<InterfaceAlias> aliases;
  std::vector<std::u16string> aliasLinks;  // registered and enabled while started
  bool started = false;
  bool surpriseRemoved = false;
};

// A copy of one of the device's edges (none without a device), taken under its lock:
// the edge is called without it.
template <typename Edge>
Edge EdgeOf(DeviceRec* device, Edge DeviceRec::*which) {
  if (!device) return {};
  std::lock_guard<std::mutex> guard(device->edgeLock);
  return device->*which;
}

// A frame buffer the host queued: the caller's cookie and, when the host allocated
// the buffer, the buffer itself.
struct QueuedBuffer {
  uint64_t cookie = 0;
  std::vector<uint8_t> owned;
};

struct HandleRec {
  Handle id = 0;
  bool pin = false;
  PVOID object = nullptr;  // PKSFILTER or PKSPIN
  Handle filter = 0;       // a pin's filter
  Requester owner;         // who made it
  DeviceId device = 0;
  std::shared_mutex use;   // shared by a request, exclusive for the close
  bool closed = false;     // under `use`
  PIKSREFERENCECLOCK clock = nullptr;  // a filter's graph clock
  std::mutex framesLock;
  uint64_t nextFrame = 1;
  std::map<uint64_t, QueuedBuffer> frames;  // by the cookie the layer sees
};

struct HostState {
  mutable std::mutex lock;
  std::u16string serviceName = u"kxcap";
  PDRIVER_OBJECT driver = nullptr;
  PDRIVER_OBJECT bus = nullptr;
  std::map<DeviceId, std::shared_ptr<DeviceRec>> devices;
  DeviceId nextDevice = 1;
  // Each board's driver key (Control\Class\...\NNNN) by its instance id: a key of its
  // own for every board, the same one each time the same board comes back.
  std::map<std::u16string, uint32_t> driverKeys;
  std::map<Handle, std::shared_ptr<HandleRec>> handles;
  Handle nextHandle = 1;
  std::function<void(const std::string&)> sink;
  std::function<void(DeviceId)> started;
  BoardControl board;
  // In virtual time one driver call (one clock-running wait) at a time, each on the
  // same counted layer thread: started by the first call, ended by ~Host. (A thread
  // per call costs more than most calls.)
  std::mutex callLock;
  KEVENT callReady;                               // a call or the stop is posted
  const std::function<void()>* callFn = nullptr;  // the posted call; under callLock
  std::atomic<bool> callDone{false};
  bool callThread = false;  // under callLock
  bool callStop = false;
  std::atomic<bool> callThreadEnded{false};

  void CallThreadBody();
  void StopCallThread();

  // Runs `fn` at PASSIVE_LEVEL for `requester` (NULL: the system): on a counted layer
  // thread with the clock running in virtual time, on this thread in real time.
  void RunPassive(const std::function<void()>& fn, const Requester* requester = nullptr);
  void Event(const std::string& line);
  std::shared_ptr<DeviceRec> FindDevice(DeviceId id) const;
  std::shared_ptr<HandleRec> FindHandle(Handle id) const;
  // The filter handles open on a device.
  std::vector<Handle> HandlesOf(DeviceId device) const;
  void SetAliases(DeviceRec& device, bool enable);
  // One PnP or power sequence on a device: under its sequence lock, at PASSIVE_LEVEL,
  // then the event line ("device N: <what>", with the status when refused).
  NTSTATUS Sequence(DeviceId id, const std::string& what, const std::function<NTSTATUS(DeviceRec&)>& body);
};

}  // namespace kshost
