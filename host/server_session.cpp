#include "host/server_session.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace kx::host {

std::string LogText(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// Completions of a session's pins, flagged from the layer's DPCs. A wait is woken
// once, by the first completion of a pin it waits for; the completions after it (the
// rest of a batch) only flag their pins.
struct FrameSignal {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t waitEpoch = 0;  // the wait in progress, 0 when none is
  bool interrupted = false;
};

// One pin's part, guarded by FrameSignal::mutex.
struct PinSignal {
  kshost::Handle core = 0;  // the host's pin
  bool completed = false;  // frames may have completed since the last take
  uint64_t wakeEpoch = 0;  // its completion ends the wait of this epoch
};

bool FrameMemoryLedger::Charge(uid_t uid, uint64_t bytes, uint64_t limit, uint64_t* held) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t& user = held_[uid];
  *held = user;
  if (limit != 0 && (user > limit || bytes > limit - user)) return false;
  user += bytes;
  return true;
}

void FrameMemoryLedger::Release(uid_t uid, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = held_.find(uid);
  if (it == held_.end()) return;
  it->second -= std::min(it->second, bytes);
  if (it->second == 0) held_.erase(it);
}

uint64_t FrameMemoryLedger::Held(uid_t uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = held_.find(uid);
  return it == held_.end() ? 0 : it->second;
}

// A pin's frames: one sealed memfd that the host maps to write and the client, through
// a read-only descriptor of its own, to read. Frame i is at i * stride; the cookie the
// core carries for it is i.
struct Session::FramePool {
  int fd = -1;
  uint8_t* base = nullptr;
  size_t size = 0;
  uint32_t count = 0;
  uint32_t frameSize = 0;
  uint64_t stride = 0;
  std::vector<bool> queued;  // handed to the pin and not yet given back to the client
  std::vector<uint64_t> mark;  // the epoch of the last Exchange that returned the frame
  // What the memory is charged to its user; given back once the memory is gone.
  std::shared_ptr<FrameMemoryLedger> ledger;
  uid_t uid = 0;
  uint64_t charged = 0;
  bool cut = true;  // cut to nothing when the pool goes (not while the host stops)

  ~FramePool() {
    if (base) ::munmap(base, size);
    // Cut to nothing, the pages go now, however long a client keeps its descriptor or
    // its mapping (an access after this faults, the client's own doing).
    const bool gone = !cut || fd < 0 || ::ftruncate(fd, 0) == 0;
    if (fd >= 0) ::close(fd);
    if (charged && gone) ledger->Release(uid, charged);
  }
};

struct Session::Object {
  kshost::Handle core = 0;
  bool pin = false;
  uint32_t parent = 0;  // a pin's filter
  std::unique_ptr<FramePool> frames;
  std::shared_ptr<PinSignal> signal;  // a pin's
  uint64_t mark = 0;  // the epoch of the last Exchange that took from the pin
};

namespace {

const char* CodeName(uint16_t code) {
  static const char* const kNames[] = {"?",         "EnumInterfaces", "OpenFilter", "Close",      "Property",
                                       "CreatePin", "SetState",       "GetState",   "AllocateFrames",
                                       "QueueFrame", "WaitFrame",     "BoardControl", "DeviceControl",
                                       "Exchange",  "DevicePins"};
  return code <= wire::kLastCode ? kNames[code] : "?";
}

template <typename T>
void Append(std::vector<uint8_t>* payload, const T& record) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  payload->insert(payload->end(), bytes, bytes + sizeof(T));
}

constexpr uint64_t kFrameAlignment = 64;
// How often a wait asks whether its client is still there and its pins' device and
// stream are.
constexpr std::chrono::milliseconds kPeerCheck{100};

}  // namespace

Session::Session(kshost::Host& host, SessionOptions options)
    : host_(host), options_(std::move(options)), signal_(std::make_shared<FrameSignal>()) {
  if (!options_.ledger) options_.ledger = std::make_shared<FrameMemoryLedger>();
  reply_.reserve(wire::kMaxReplyBytes);
  takes_.reserve(wire::kMaxExchangePins);
  waking_.reserve(wire::kMaxExchangePins);
}

Session::~Session() {
  // Pins first, then their filters; the core would close a filter's pins with it, but
  // a pin's frame memory must outlive the pin.
  for (bool pins : {true, false}) {
    for (auto it = objects_.begin(); it != objects_.end();) {
      auto next = std::next(it);
      if (it->second->pin == pins) CloseObject(it->first);
      it = next;
    }
  }
  // A replay this client set and never streamed must not play to the next client.
  const wire::board::ControlHeader end{static_cast<uint32_t>(wire::board::Action::EndReplay), 0};
  for (uint32_t device : replays_) host_.BoardControlRequest(device, &end, sizeof(end), nullptr);
}

void Session::Interrupt() {
  stopping_ = true;
  std::lock_guard<std::mutex> lock(signal_->mutex);
  signal_->interrupted = true;
  signal_->changed.notify_all();
}

const std::vector<uint8_t>& Session::Handle(std::span<const uint8_t> message, int* fd) {
  *fd = -1;
  Request request;
  // The payload goes behind room for the header, in the buffer of the replies before.
  reply_.resize(sizeof(wire::ReplyHeader));
  NTSTATUS status = DecodeRequest(message, &request);
  if (NT_SUCCESS(status)) status = Dispatch(request, &reply_, fd);
  if (options_.trace) {
    char result[16];
    std::snprintf(result, sizeof(result), "0x%08X", static_cast<uint32_t>(status));
    options_.trace(options_.peer + " [" + LogText(request.imageName) + "] " + CodeName(request.code) + " -> " + result);
  }
  uint32_t flags = *fd >= 0 ? wire::kReplyHasFd : 0;
  const wire::ReplyHeader header{wire::kMagic, wire::kVersion, request.code, request.sequence,
                                 static_cast<uint32_t>(reply_.size() - sizeof(wire::ReplyHeader)), status, flags};
  std::memcpy(reply_.data(), &header, sizeof(header));
  return reply_;
}

NTSTATUS Session::Dispatch(const Request& request, std::vector<uint8_t>* payload, int* fd) {
  switch (static_cast<wire::Code>(request.code)) {
    case wire::Code::EnumInterfaces: return EnumInterfaces(request, payload);
    case wire::Code::OpenFilter: return OpenFilter(request, payload);
    case wire::Code::Close: return Close(request);
    case wire::Code::Property: return Property(request, payload);
    case wire::Code::CreatePin: return CreatePin(request, payload);
    case wire::Code::SetState: return SetState(request, payload);
    case wire::Code::GetState: return GetState(request, payload);
    case wire::Code::AllocateFrames: return AllocateFrames(request, payload, fd);
    case wire::Code::QueueFrame: return QueueFrame(request);
    case wire::Code::WaitFrame: return WaitFrame(request, payload);
    case wire::Code::BoardControl: return BoardControl(request, payload);
    case wire::Code::DeviceControl: return DeviceControl(request);
    case wire::Code::Exchange: return Exchange(request, payload);
    case wire::Code::DevicePins: return DevicePins(request, payload);
  }
  return STATUS_INVALID_PARAMETER;
}

kshost::Requester Session::RequesterOf(const Request& request) const {
  kshost::Requester requester;
  requester.imageName = request.imageName;
  requester.privileged = options_.privileged;
  requester.uid = static_cast<uint32_t>(options_.uid);
  requester.pid = static_cast<int32_t>(options_.pid);
  return requester;
}

// The host closed the object under the session: its device was removed.
bool Session::Removed(kshost::Handle core) const { return host_.DeviceOf(core) == 0; }

Session::Object* Session::Find(uint32_t handle, bool wantPin) {
  auto it = objects_.find(handle);
  if (it == objects_.end() || it->second->pin != wantPin) return nullptr;
  return it->second.get();
}

NTSTATUS Session::AddObject(kshost::Handle core, bool pin, uint32_t parent, std::vector<uint8_t>* payload,
                           std::shared_ptr<PinSignal> signal) {
  auto object = std::make_unique<Object>();
  object->signal = std::move(signal);
  object->core = core;
  object->pin = pin;
  object->parent = parent;
  uint32_t handle = nextHandle_++;
  objects_[handle] = std::move(object);
  Append(payload, wire::HandleReply{handle, 0});
  return STATUS_SUCCESS;
}

void Session::CloseObject(uint32_t handle) {
  auto it = objects_.find(handle);
  if (it == objects_.end()) return;
  if (!it->second->pin) {
    // The filter's pins go first, so each releases its frame memory after the core
    // has let go of its buffers.
    for (auto pin = objects_.begin(); pin != objects_.end();) {
      auto next = std::next(pin);
      if (pin->second->pin && pin->second->parent == handle) CloseObject(pin->first);
      pin = next;
    }
    it = objects_.find(handle);
  }
  host_.Close(it->second->core, kshost::Requester{});
  if (it->second->frames) {
    frameMemory_ -= it->second->frames->size;
    it->second->frames->cut = !stopping_;
  }
  objects_.erase(it);
}

NTSTATUS Session::EnumInterfaces(const Request& request, std::vector<uint8_t>* payload) {
  auto category = wire::FromWire<GUID>(request.enumInterfaces.category);
  std::vector<kshost::InterfaceEntry> entries = host_.EnumerateInterfaces(category);
  wire::EnumInterfacesReply head{};
  head.truncated = entries.size() > wire::kMaxInterfaces;
  if (head.truncated) entries.resize(wire::kMaxInterfaces);
  head.count = static_cast<uint32_t>(entries.size());
  Append(payload, head);
  for (const kshost::InterfaceEntry& entry : entries) {
    wire::InterfaceRecord record{};
    record.category = wire::ToWire(entry.category);
    wire::CopyText(record.devicePath, entry.devicePath);
    wire::CopyText(record.friendlyName, entry.friendlyName);
    Append(payload, record);
  }
  return STATUS_SUCCESS;
}

NTSTATUS Session::OpenFilter(const Request& request, std::vector<uint8_t>* payload) {
  if (objects_.size() >= kMaxSessionHandles) return STATUS_INSUFFICIENT_RESOURCES;
  kshost::Handle filter = 0;
  NTSTATUS status = host_.OpenFilter(request.devicePath, RequesterOf(request), &filter);
  if (!NT_SUCCESS(status)) return status;
  return AddObject(filter, false, 0, payload);
}

NTSTATUS Session::Close(const Request& request) {
  if (!objects_.count(request.handle.handle)) return STATUS_INVALID_HANDLE;
  CloseObject(request.handle.handle);
  return STATUS_SUCCESS;
}

NTSTATUS Session::Property(const Request& request, std::vector<uint8_t>* payload) {
  auto it = objects_.find(request.property.handle);
  if (it == objects_.end()) return STATUS_INVALID_HANDLE;
  // The data buffer is worked on in place and goes back whole, whatever the status.
  std::vector<uint8_t> data(request.second.begin(), request.second.end());
  uint32_t returned = 0;
  NTSTATUS status = host_.Property(it->second->core, request.first.data(), static_cast<uint32_t>(request.first.size()),
                                   data.data(), static_cast<uint32_t>(data.size()), &returned, RequesterOf(request));
  Append(payload, wire::PropertyReply{returned, static_cast<uint32_t>(data.size())});
  payload->insert(payload->end(), data.begin(), data.end());
  return status;
}

NTSTATUS Session::CreatePin(const Request& request, std::vector<uint8_t>* payload) {
  if (!Find(request.createPin.filter, false)) return STATUS_INVALID_HANDLE;
  if (objects_.size() >= kMaxSessionHandles) return STATUS_INSUFFICIENT_RESOURCES;
  // What a client hands the kernel to create a pin: a standard-streaming connection
  // that the client itself terminates, and the format behind it.
  KSPIN_CONNECT connect{};
  connect.Interface.Set = KSINTERFACESETID_Standard;
  connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
  connect.Medium.Set = KSMEDIUMSETID_Standard;
  connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
  connect.PinId = request.createPin.pinId;
  connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
  connect.Priority.PrioritySubClass = 1;
  std::vector<uint8_t> bytes(sizeof(connect) + request.first.size());
  std::memcpy(bytes.data(), &connect, sizeof(connect));
  if (!request.first.empty()) std::memcpy(bytes.data() + sizeof(connect), request.first.data(), request.first.size());
  kshost::Handle pin = 0;
  NTSTATUS status = host_.CreatePin(Find(request.createPin.filter, false)->core, bytes.data(),
                                    static_cast<uint32_t>(bytes.size()), RequesterOf(request), &pin);
  if (!NT_SUCCESS(status)) return status;
  std::shared_ptr<FrameSignal> signal = signal_;
  auto pinSignal = std::make_shared<PinSignal>();
  pinSignal->core = pin;
  host_.SetFrameNotify(pin, [signal, pinSignal] {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(signal->mutex);
      pinSignal->completed = true;
      if (signal->waitEpoch != 0 && pinSignal->wakeEpoch == signal->waitEpoch) {
        signal->waitEpoch = 0;
        wake = true;
      }
    }
    if (wake) signal->changed.notify_one();
  });
  return AddObject(pin, true, request.createPin.filter, payload, std::move(pinSignal));
}

NTSTATUS Session::SetState(const Request& request, std::vector<uint8_t>* payload) {
  Object* pin = Find(request.state.handle, true);
  if (!pin) return STATUS_INVALID_HANDLE;
  KSSTATE reached = KSSTATE_STOP;
  NTSTATUS status =
      host_.SetPinState(pin->core, static_cast<KSSTATE>(request.state.state), RequesterOf(request), &reached);
  Append(payload, wire::StateReply{static_cast<uint32_t>(reached), 0});
  return status;
}

NTSTATUS Session::GetState(const Request& request, std::vector<uint8_t>* payload) {
  Object* pin = Find(request.handle.handle, true);
  if (!pin) return STATUS_INVALID_HANDLE;
  KSSTATE state = KSSTATE_STOP;
  NTSTATUS status = host_.GetPinState(pin->core, &state);
  if (NT_SUCCESS(status)) Append(payload, wire::StateReply{static_cast<uint32_t>(state), 0});
  return status;
}

NTSTATUS Session::DevicePins(const Request& request, std::vector<uint8_t>* payload) {
  Object* filter = Find(request.handle.handle, false);
  if (!filter) return STATUS_INVALID_HANDLE;
  std::vector<kshost::PinHolder> pins;
  NTSTATUS status = host_.DevicePins(filter->core, &pins);
  if (!NT_SUCCESS(status)) return status;
  const bool truncated = pins.size() > wire::kMaxDevicePins;
  if (truncated) pins.resize(wire::kMaxDevicePins);
  Append(payload, wire::DevicePinsReply{static_cast<uint32_t>(pins.size()), truncated ? 1u : 0u});
  for (const kshost::PinHolder& pin : pins) {
    wire::DevicePinRecord record{};
    record.pinId = pin.pinId;
    record.state = static_cast<uint32_t>(pin.state);
    record.category = wire::ToWire(pin.category);
    record.name = wire::ToWire(pin.name);
    record.uid = pin.owner.uid;
    record.pid = pin.owner.pid;
    const size_t length = std::min(pin.owner.imageName.size(), sizeof(record.imageName) - 1);
    std::memcpy(record.imageName, pin.owner.imageName.data(), length);
    Append(payload, record);
  }
  return STATUS_SUCCESS;
}

NTSTATUS Session::AllocateFrames(const Request& request, std::vector<uint8_t>* payload, int* fd) {
  Object* pin = Find(request.allocate.pin, true);
  if (!pin) return STATUS_INVALID_HANDLE;
  if (pin->frames) return STATUS_INVALID_DEVICE_STATE;
  uint32_t frameSize = request.allocate.frameSize;
  if (frameSize == 0) {
    kshost::Framing framing;
    NTSTATUS status = host_.PinFraming(pin->core, &framing);
    if (!NT_SUCCESS(status)) return status;
    frameSize = framing.frameBytes;
  }
  if (frameSize == 0 || frameSize > wire::kMaxFrameBytes) return STATUS_INVALID_BUFFER_SIZE;
  uint64_t stride = (uint64_t{frameSize} + kFrameAlignment - 1) / kFrameAlignment * kFrameAlignment;
  uint64_t size = stride * request.allocate.count;
  if (size > wire::kMaxFrameMemory || frameMemory_ + size > kMaxSessionFrameMemory || size > SIZE_MAX) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  auto pool = std::make_unique<FramePool>();
  uint64_t held = 0;
  if (!options_.ledger->Charge(options_.uid, size, options_.userFrameMemory, &held)) {
    if (options_.log) {
      options_.log(options_.peer + ": frame memory refused: uid " + std::to_string(options_.uid) + " holds " +
                   std::to_string(held >> 20) + " MiB, a user may hold " +
                   std::to_string(options_.userFrameMemory >> 20) + " MiB");
    }
    return STATUS_QUOTA_EXCEEDED;
  }
  pool->ledger = options_.ledger;
  pool->uid = options_.uid;
  pool->charged = size;
  pool->fd = ::memfd_create("kshost-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (pool->fd < 0 || ::ftruncate(pool->fd, static_cast<off_t>(size)) != 0) return STATUS_INSUFFICIENT_RESOURCES;
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, pool->fd, 0);
  if (base == MAP_FAILED) return STATUS_INSUFFICIENT_RESOURCES;
  pool->base = static_cast<uint8_t*>(base);
  pool->size = size;
  // Only this mapping writes and only the host resizes: no new writable mapping or
  // write, no growth, no more seals; the memory is the owner's alone to open again,
  // and the client gets a descriptor open for reading. So no client can pull the
  // memory from under the driver's writes, and the host can cut it when it is done.
  if (::fcntl(pool->fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0 ||
      ::fchmod(pool->fd, 0400) != 0) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Written through once now, so that the driver's first pass through the frames,
  // while the stream is coming, costs no more than a copy: a page's first write takes
  // a fault, and on a virtual machine the host may back the page only then, at many
  // times the copy's cost. Late there, the board's buffer overflows. The kernel
  // populates the pages itself where it can: a user-space write through 256 MiB costs a
  // running capture of another client its share of the machine (under emulation most).
  if (::madvise(base, size, MADV_POPULATE_WRITE) != 0) std::memset(base, 0, size);
  pool->count = request.allocate.count;
  pool->frameSize = frameSize;
  pool->stride = stride;
  pool->queued.assign(pool->count, false);
  pool->mark.assign(pool->count, 0);

  char path[32];
  std::snprintf(path, sizeof(path), "/proc/self/fd/%d", pool->fd);
  *fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (*fd < 0) return STATUS_INSUFFICIENT_RESOURCES;
  Append(payload, wire::AllocateFramesReply{pool->count, frameSize, stride, size});
  frameMemory_ += size;
  pin->frames = std::move(pool);
  return STATUS_SUCCESS;
}

// A frame the client hands back: a pin of this session with frame memory, an index
// inside it, and a frame the driver does not hold already (it cannot be handed over
// again).
NTSTATUS Session::CheckReturn(const wire::FrameRequest& record, Object** pin) {
  *pin = Find(record.pin, true);
  if (!*pin) return STATUS_INVALID_HANDLE;
  if (Removed((*pin)->core)) return STATUS_DEVICE_REMOVED;
  FramePool* pool = (*pin)->frames.get();
  if (!pool) return STATUS_INVALID_DEVICE_STATE;
  if (record.frameIndex >= pool->count) return STATUS_INVALID_PARAMETER;
  if (pool->queued[record.frameIndex]) return STATUS_INVALID_DEVICE_STATE;
  return STATUS_SUCCESS;
}

// Hands a checked frame to its pin.
NTSTATUS Session::Requeue(Object* pin, uint32_t index) {
  FramePool* pool = pin->frames.get();
  NTSTATUS status = host_.QueueFrame(pin->core, pool->base + index * pool->stride, pool->frameSize, index);
  if (NT_SUCCESS(status)) pool->queued[index] = true;
  return status;
}

// A completed frame goes back to the client: its index in the pool, and how much of
// its header a reply carries (clamp, flag, go on: a header beyond what a reply carries
// is cut, and its Size field still tells the client how long it was).
NTSTATUS Session::GiveBack(FramePool* pool, const kshost::CompletedFrame& frame, uint32_t* index,
                           uint32_t* headerLength) {
  // Frames are queued only from this pool, so the cookie is one of its indexes.
  if (frame.cookie >= pool->count) return STATUS_INTERNAL_ERROR;
  *index = static_cast<uint32_t>(frame.cookie);
  pool->queued[*index] = false;
  const size_t length = std::min<size_t>(frame.header.size(), wire::kMaxHeaderBytes);
  if (length < sizeof(KSSTREAM_HEADER)) return STATUS_INTERNAL_ERROR;
  *headerLength = static_cast<uint32_t>(length);
  return STATUS_SUCCESS;
}

NTSTATUS Session::QueueFrame(const Request& request) {
  Object* pin = nullptr;
  NTSTATUS status = CheckReturn(request.frame, &pin);
  return NT_SUCCESS(status) ? Requeue(pin, request.frame.frameIndex) : status;
}

NTSTATUS Session::WaitForCompletion(std::span<PinSignal* const> pins,
                                    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(signal_->mutex);
  const uint64_t epoch = ++epoch_;
  for (PinSignal* pin : pins) pin->wakeEpoch = epoch;
  auto check = std::chrono::steady_clock::now();
  for (;;) {
    if (signal_->interrupted) return STATUS_CANCELLED;
    for (PinSignal* pin : pins) {
      if (pin->completed) return STATUS_SUCCESS;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return STATUS_TIMEOUT;
    if (now >= check) {
      // Nobody left to answer (the request ends, and with it the connection), the
      // device went with the pins waited on, or their stream stopped for good: no
      // frame will come. What completed before is taken first (seen above).
      check = now + kPeerCheck;
      lock.unlock();
      const bool gone = options_.peerGone && options_.peerGone();
      bool removed = false, failed = false;
      for (PinSignal* pin : pins) {
        removed = removed || Removed(pin->core);
        failed = failed || host_.StreamFailed(pin->core);
      }
      lock.lock();
      if (gone) return STATUS_CANCELLED;
      if (removed) return STATUS_DEVICE_REMOVED;
      if (failed) return kStreamFailed;
      continue;  // what completed meanwhile is seen above
    }
    signal_->waitEpoch = epoch;
    signal_->changed.wait_until(lock, std::min(deadline, check));
    signal_->waitEpoch = 0;
  }
}

NTSTATUS Session::WaitFrame(const Request& request, std::vector<uint8_t>* payload) {
  Object* pin = Find(request.wait.pin, true);
  if (!pin) return STATUS_INVALID_HANDLE;
  if (Removed(pin->core)) return STATUS_DEVICE_REMOVED;
  FramePool* pool = pin->frames.get();
  if (!pool) return STATUS_INVALID_DEVICE_STATE;

  uint32_t timeoutMs = std::min(request.wait.timeoutMs, options_.maxWaitMs);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<kshost::CompletedFrame> frames;
  PinSignal* const signal = pin->signal.get();
  for (;;) {
    {
      // Cleared before the take: a frame that completes after it flags the pin again.
      std::lock_guard<std::mutex> lock(signal_->mutex);
      signal->completed = false;
    }
    frames = host_.TakeCompletedFrames(pin->core, 1);
    if (!frames.empty()) {
      // More may be waiting behind the one taken.
      std::lock_guard<std::mutex> lock(signal_->mutex);
      signal->completed = true;
      break;
    }
    NTSTATUS status = WaitForCompletion({&signal, 1}, deadline);
    if (status != STATUS_SUCCESS) return status;
  }

  const kshost::CompletedFrame& frame = frames.front();
  uint32_t index = 0, headerLength = 0;
  NTSTATUS status = GiveBack(pool, frame, &index, &headerLength);
  if (!NT_SUCCESS(status)) return status;
  Append(payload, wire::FrameReply{index, headerLength, frame.status, 0});
  payload->insert(payload->end(), frame.header.begin(), frame.header.begin() + headerLength);
  return STATUS_SUCCESS;
}

NTSTATUS Session::Exchange(const Request& request, std::vector<uint8_t>* payload) {
  const wire::ExchangeRequest& exchange = request.exchange;
  const size_t headAt = payload->size();
  wire::ExchangeReply head{0, wire::kNoRecord, 0, 0};
  Append(payload, head);
  auto finish = [&](NTSTATUS status) {
    std::memcpy(payload->data() + headAt, &head, sizeof(head));
    return status;
  };
  auto returnAt = [&](uint32_t i) {
    wire::FrameRequest record;
    std::memcpy(&record, request.first.data() + i * sizeof(record), sizeof(record));
    return record;
  };

  // Every record is checked before anything is queued: a refused request changes nothing.
  const uint64_t mark = ++epoch_;
  for (uint32_t i = 0; i < exchange.returnCount; ++i) {
    const wire::FrameRequest record = returnAt(i);
    head.refused = i;
    Object* pin = nullptr;
    NTSTATUS status = CheckReturn(record, &pin);
    if (!NT_SUCCESS(status)) return finish(status);
    // Nor is one frame handed back twice in one request.
    FramePool* pool = pin->frames.get();
    if (pool->mark[record.frameIndex] == mark) return finish(STATUS_INVALID_PARAMETER);
    pool->mark[record.frameIndex] = mark;
  }
  takes_.clear();
  waking_.clear();
  for (uint32_t i = 0; i < exchange.pinCount; ++i) {
    wire::ExchangePin record;
    std::memcpy(&record, request.second.data() + i * sizeof(record), sizeof(record));
    head.refused = exchange.returnCount + i;
    Object* pin = Find(record.pin, true);
    if (!pin) return finish(STATUS_INVALID_HANDLE);
    if (Removed(pin->core)) return finish(STATUS_DEVICE_REMOVED);
    if (!pin->frames) return finish(STATUS_INVALID_DEVICE_STATE);
    if (pin->mark == mark) return finish(STATUS_INVALID_PARAMETER);
    pin->mark = mark;
    takes_.push_back(pin);
    if (record.flags & wire::kExchangeWakes) waking_.push_back(pin->signal.get());
  }
  head.refused = wire::kNoRecord;

  for (uint32_t i = 0; i < exchange.returnCount; ++i) {
    const wire::FrameRequest record = returnAt(i);
    NTSTATUS status = Requeue(Find(record.pin, true), record.frameIndex);
    if (!NT_SUCCESS(status)) {
      head.refused = i;
      return finish(status);
    }
    head.returned = i + 1;
  }

  const uint32_t timeoutMs = std::min(exchange.timeoutMs, options_.maxWaitMs);
  if (timeoutMs > 0) {
    NTSTATUS status =
        WaitForCompletion(waking_, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
    if (status == STATUS_CANCELLED || status == STATUS_DEVICE_REMOVED || status == kStreamFailed) {
      return finish(status);
    }
  }

  {
    // Cleared before the takes: a frame that completes after them flags its pin again.
    std::lock_guard<std::mutex> lock(signal_->mutex);
    for (Object* pin : takes_) pin->signal->completed = false;
  }
  uint32_t room = wire::kMaxExchangeFrames;
  for (size_t i = 0; i < takes_.size(); ++i) {
    Object* pin = takes_[i];
    std::vector<kshost::CompletedFrame> frames;
    if (room > 0) frames = host_.TakeCompletedFrames(pin->core, room);
    if (frames.size() == room) {
      // The reply is full: what is left comes with the next exchange, at once.
      std::lock_guard<std::mutex> lock(signal_->mutex);
      pin->signal->completed = true;
    }
    FramePool* pool = pin->frames.get();
    wire::ExchangePin record;
    std::memcpy(&record, request.second.data() + i * sizeof(record), sizeof(record));
    for (const kshost::CompletedFrame& frame : frames) {
      uint32_t index = 0, headerLength = 0;
      NTSTATUS status = GiveBack(pool, frame, &index, &headerLength);
      if (!NT_SUCCESS(status)) return finish(status);
      Append(payload, wire::ExchangeFrame{record.pin, index, frame.status, headerLength});
      payload->insert(payload->end(), frame.header.begin(), frame.header.begin() + headerLength);
      ++head.count;
      --room;
    }
  }
  return finish(head.count > 0 ? STATUS_SUCCESS : STATUS_TIMEOUT);
}

NTSTATUS Session::BoardControl(const Request& request, std::vector<uint8_t>* payload) {
  if (!options_.privileged) return STATUS_ACCESS_DENIED;
  std::vector<uint8_t> reply;
  NTSTATUS status = host_.BoardControlRequest(request.board.device, request.first.data(),
                                              static_cast<uint32_t>(request.first.size()), &reply);
  wire::board::ControlHeader head{};
  if (NT_SUCCESS(status) && request.first.size() >= sizeof(head)) {
    std::memcpy(&head, request.first.data(), sizeof(head));
    if (head.action == static_cast<uint32_t>(wire::board::Action::Replay)) replays_.insert(request.board.device);
  }
  if (reply.size() > wire::kMaxBoardControlBytes) reply.resize(wire::kMaxBoardControlBytes);
  Append(payload, wire::BoardControlReply{static_cast<uint32_t>(reply.size()), 0});
  payload->insert(payload->end(), reply.begin(), reply.end());
  return status;
}

NTSTATUS Session::DeviceControl(const Request& request) {
  if (!options_.privileged) return STATUS_ACCESS_DENIED;
  kshost::DeviceId device = request.device.device;
  switch (static_cast<wire::DeviceAction>(request.device.action)) {
    case wire::DeviceAction::Start: return host_.StartDevice(device);
    case wire::DeviceAction::Stop: return host_.StopDevice(device);
    case wire::DeviceAction::SurpriseRemoval: return host_.SurpriseRemoveDevice(device);
    case wire::DeviceAction::Remove: return host_.RemoveDevice(device);
    case wire::DeviceAction::PowerD0: return host_.SetDevicePower(device, PowerDeviceD0);
    case wire::DeviceAction::PowerD1: return host_.SetDevicePower(device, PowerDeviceD1);
    case wire::DeviceAction::PowerD3: return host_.SetDevicePower(device, PowerDeviceD3);
  }
  return STATUS_INVALID_PARAMETER;
}

}  // namespace kx::host
