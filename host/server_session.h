// One client's session with kshost: the filters, pins and frame memory it holds,
// and the handling of its requests. A session sees only its own handles; whatever it
// leaves open is closed when it ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/kshost_core.h"
#include "platform/wire/board_control.h"
#include "platform/wire/protocol.h"
#include "host/server_decode.h"

namespace kx::host {

struct FrameSignal;
struct PinSignal;

// What a wait answers when its device's stream has stopped for good (see the wire's).
constexpr NTSTATUS kStreamFailed = wire::kStreamFailedStatus;
static_assert(kStreamFailed == STATUS_UNSUCCESSFUL);

// Handles kept per session, and frame memory per session and per user (across all of
// the user's sessions), at most.
constexpr size_t kMaxSessionHandles = 256;
constexpr uint64_t kMaxSessionFrameMemory = 512ull << 20;
constexpr uint64_t kMaxUserFrameMemory = 512ull << 20;

// The frame memory each user holds, across all of their sessions: charged when a pin's
// memory is made, given back when the host cuts that memory to nothing (which frees it
// whatever a client still maps), so what a user is charged is what exists.
class FrameMemoryLedger {
 public:
  // Charges `bytes` to `uid`, unless that takes the user past `limit` (0: no limit):
  // false then, nothing charged. `held` receives what the user held before.
  bool Charge(uid_t uid, uint64_t bytes, uint64_t limit, uint64_t* held);
  void Release(uid_t uid, uint64_t bytes);
  uint64_t Held(uid_t uid);

 private:
  std::mutex mutex_;
  std::map<uid_t, uint64_t> held_;
};

struct SessionOptions {
  bool privileged = false;  // root or the host's own user
  uid_t uid = 0;            // the client's user
  pid_t pid = 0;            // and process (0: not known)
  // Frame memory the user may hold across their sessions (0: no bound but the
  // session's), counted in `ledger`; a session given none counts in one of its own.
  uint64_t userFrameMemory = kMaxUserFrameMemory;
  std::shared_ptr<FrameMemoryLedger> ledger;
  // Receives a line when the host refuses a client memory (always, not only --verbose).
  std::function<void(const std::string&)> log;
  // The longest a WaitFrame or Exchange may block (the fuzz target and in-process
  // tests use 0).
  uint32_t maxWaitMs = wire::kMaxWaitMs;
  // Receives one line per request when set (--verbose).
  std::function<void(const std::string&)> trace;
  std::string peer;  // names the client in trace lines
  // Whether the client has hung up: a wait asks it every kPeerCheck, so that a client
  // killed while it waits gives its pins back at once, not at the wait's end.
  std::function<bool()> peerGone;
};

// A string a client sent, as a log line may carry it: printable ASCII as it is, a
// backslash doubled, and every other byte (control characters, escape sequences, bytes
// above 0x7E) as \xNN, so that nothing a client sends ends a line or reaches the
// terminal as a command.
std::string LogText(std::string_view text);

class Session {
 public:
  Session(kshost::Host& host, SessionOptions options);
  // Closes every pin and filter the client left open.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Handles one request message and returns its reply, which stays valid until the
  // next request (one buffer serves every reply). `fd` receives a descriptor the
  // reply must carry (frame memory); the caller sends it and closes it.
  const std::vector<uint8_t>& Handle(std::span<const uint8_t> message, int* fd);
  // The host is stopping: wakes a WaitFrame or Exchange in progress and makes later
  // ones return at once, and leaves the frame memory whole to the clients that map it
  // (cut, it would fault a client in the middle of a frame).
  void Interrupt();

 private:
  struct FramePool;
  struct Object;

  NTSTATUS Dispatch(const Request& request, std::vector<uint8_t>* payload, int* fd);
  NTSTATUS EnumInterfaces(const Request& request, std::vector<uint8_t>* payload);
  NTSTATUS OpenFilter(const Request& request, std::vector<uint8_t>* payload);
  NTSTATUS Close(const Request& request);
  NTSTATUS Property(const Request& request, std::vector<uint8_t>* payload);
  NTSTATUS CreatePin(const Request& request, std::vector<uint8_t>* payload);
  NTSTATUS SetState(const Request& request, std::vector<uint8_t>* payload);
  NTSTATUS GetState(const Request& request, std::vector<uint8_t>* payload);
  NTSTATUS DevicePins(const Request& request, std::vector<uint8_t>* payload);
  NTSTATUS AllocateFrames(const Request& request, std::vector<uint8_t>* payload, int* fd);
  NTSTATUS QueueFrame(const Request& request);
  NTSTATUS WaitFrame(const Request& request, std::vector<uint8_t>* payload);
  NTSTATUS Exchange(const Request& request, std::vector<uint8_t>* payload);
  NTSTATUS CheckReturn(const wire::FrameRequest& record, Object** pin);
  NTSTATUS Requeue(Object* pin, uint32_t index);
  NTSTATUS GiveBack(FramePool* pool, const kshost::CompletedFrame& frame, uint32_t* index, uint32_t* headerLength);
  // Waits until one of `pins` has completions, or until `deadline`. STATUS_CANCELLED once interrupted.
  NTSTATUS WaitForCompletion(std::span<PinSignal* const> pins, std::chrono::steady_clock::time_point deadline);
  bool Removed(kshost::Handle core) const;
  NTSTATUS BoardControl(const Request& request, std::vector<uint8_t>* payload);
  NTSTATUS DeviceControl(const Request& request);

  Object* Find(uint32_t handle, bool wantPin);
  NTSTATUS AddObject(kshost::Handle core, bool pin, uint32_t parent, std::vector<uint8_t>* payload,
                     std::shared_ptr<PinSignal> signal = nullptr);
  void CloseObject(uint32_t handle);
  kshost::Requester RequesterOf(const Request& request) const;

  kshost::Host& host_;
  SessionOptions options_;
  std::map<uint32_t, std::unique_ptr<Object>> objects_;
  uint32_t nextHandle_ = 1;
  uint64_t frameMemory_ = 0;
  std::atomic<bool> stopping_{false};  // set by Interrupt
  // Devices whose board this connection set replaying: the replay ends when it goes.
  std::set<uint32_t> replays_;

  // Frame completions wake WaitFrame and Exchange; the pins' flags are set from the
  // layer's DPCs.
  std::shared_ptr<FrameSignal> signal_;
  // Marks entries of one request (duplicate returns and pins): each request takes a
  // new value.
  uint64_t epoch_ = 0;
  std::vector<uint8_t> reply_;  // the last reply, its buffer kept for the next
  std::vector<Object*> takes_;  // an Exchange's pins to take from
  std::vector<PinSignal*> waking_;  // and those whose completion ends its wait
};

}  // namespace kx::host
