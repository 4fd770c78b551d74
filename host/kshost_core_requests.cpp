// kshost's core: what a client asks of a filter or pin, checked here and then run in
// the kernel-streaming layer at PASSIVE_LEVEL for the requester.

#include "host/kshost_core_private.h"

namespace kshost {

// Looks the id up under the host lock and hands back a shared_ptr, so the record stays alive after
// a concurrent Close erases it from the table. A caller must still take `use` and check `closed`
// before touching `object`.
std::shared_ptr<HandleRec> HostState::FindHandle(Handle id) const {
  std::lock_guard<std::mutex> guard(lock);
  auto it = handles.find(id);
  return it == handles.end() ? nullptr : it->second;
}

// Only filter records count, because pins are skipped. The list is a snapshot taken under the host
// lock, so a handle in it may be closed by the time the caller uses it.
std::vector<Handle> HostState::HandlesOf(DeviceId device) const {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<Handle> result;
  for (const auto& entry : handles) {
    if (entry.second->device == device && !entry.second->pin) result.push_back(entry.first);
  }
  return result;
}

namespace {

// Ids come from the counter under the host lock and start at 1. The counter only counts up here,
// so no id is handed out twice, and 0 is left free to mean "no handle" in the callers'
// out-parameters.
Handle Insert(HostState& s, const std::shared_ptr<HandleRec>& rec) {
  std::lock_guard<std::mutex> guard(s.lock);
  rec->id = s.nextHandle++;
  s.handles[rec->id] = rec;
  return rec->id;
}

// Matches the KS object's device to the host's device record by physical device object.
// KsGetDevice is called before the host lock is taken. The result is 0 when the object has no
// device or when no record has that PDO.
DeviceId DeviceOfObject(HostState& s, PVOID object) {
  PKSDEVICE device = KsGetDevice(object);
  std::lock_guard<std::mutex> guard(s.lock);
  for (const auto& entry : s.devices) {
    if (device && entry.second->pdo == device->PhysicalDeviceObject) return entry.first;
  }
  return 0;
}

}  // namespace

// The out handle is zeroed first, so any failure leaves 0 in it. The path must hold 1 to 32767
// characters. The open runs in the layer for the requester, and the filter is recorded only when
// the open succeeds.
NTSTATUS Host::OpenFilter(const std::u16string& devicePath, const Requester& requester, Handle* filter) {
  HostState& s = *state_;
  if (!filter) return STATUS_INVALID_PARAMETER;
  *filter = 0;
  if (devicePath.empty() || devicePath.size() > 32767) return STATUS_OBJECT_NAME_INVALID;
  PKSFILTER object = nullptr;
  NTSTATUS status;
  s.RunPassive([&] { status = kx::ks::OpenFilter(devicePath, &object); }, &requester);
  if (!NT_SUCCESS(status)) return status;
  auto rec = std::make_shared<HandleRec>();
  rec->object = object;
  rec->device = DeviceOfObject(s, object);
  // Each filter gets a layer clock of its own, started at the current time. A pin created with
  // Clock::Graph is handed this clock, and Close releases it after the filter is closed.
  rec->clock = kx::ks::CreateLayerClock(kx::clock::Now());
  *filter = Insert(s, rec);
  return STATUS_SUCCESS;
}

// Checks run before the handle is even looked up. The property header must fit in
// [sizeof(KSPROPERTY), kMaxPropertyBytes], data may be null only when dataBytes is 0, and
// dataBytes is capped at kMaxDataBytes.
NTSTATUS Host::Property(Handle object, const void* property, uint32_t propertyBytes, void* data, uint32_t dataBytes,
                        uint32_t* returned, const Requester& requester) {
  HostState& s = *state_;
  if (returned) *returned = 0;
  if (!property || (dataBytes && !data)) return STATUS_INVALID_PARAMETER;
  if (propertyBytes < sizeof(KSPROPERTY) || propertyBytes > kMaxPropertyBytes || dataBytes > kMaxDataBytes) {
    return STATUS_INVALID_BUFFER_SIZE;
  }
  auto rec = s.FindHandle(object);
  if (!rec) return STATUS_INVALID_HANDLE;
  // The shared lock comes before the `closed` check. Close sets `closed` under the exclusive lock,
  // so once this lock is held the flag cannot change until the request ends.
  std::shared_lock<std::shared_mutex> use(rec->use);
  if (rec->closed) return STATUS_INVALID_HANDLE;
  NTSTATUS status;
  ULONG bytes = 0;
  s.RunPassive([&] { status = kx::ks::Property(rec->object, property, propertyBytes, data, dataBytes, &bytes); },
               &requester);
  // The layer's byte count is passed back whatever the status, not only on success.
  if (returned) *returned = bytes;
  return status;
}

// Builds one buffer from a KSPROPERTY header followed by the instance bytes, then goes through the
// raw overload for every other check. For example, 8 instance bytes give a request of
// sizeof(KSPROPERTY) + 8 bytes.
NTSTATUS Host::Property(Handle object, const GUID& set, uint32_t id, uint32_t flags, const void* instance,
                        uint32_t instanceBytes, void* data, uint32_t dataBytes, uint32_t* returned,
                        const Requester& requester) {
  if (returned) *returned = 0;
  if (instanceBytes && !instance) return STATUS_INVALID_PARAMETER;
  // This bound keeps the combined size at or under kMaxPropertyBytes, so the raw overload's size
  // check passes.
  if (instanceBytes > kMaxPropertyBytes - sizeof(KSPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
  std::vector<uint8_t> request(sizeof(KSPROPERTY) + instanceBytes);
  KSPROPERTY header{};
  header.Set = set;
  header.Id = id;
  header.Flags = flags;
  memcpy(request.data(), &header, sizeof(header));
  if (instanceBytes) memcpy(request.data() + sizeof(header), instance, instanceBytes);
  return Property(object, request.data(), (uint32_t)request.size(), data, dataBytes, returned, requester);
}

// The connect block must hold at least a KSPIN_CONNECT followed by a KSDATAFORMAT. The handle must
// be a filter, not a pin. The new pin takes its filter's device, and the requester is recorded as
// its owner, which DevicePins reports.
NTSTATUS Host::CreatePin(Handle filter, const void* connect, uint32_t connectBytes, const Requester& requester,
                         Handle* pin, const PinOptions& options) {
  HostState& s = *state_;
  if (!pin || !connect) return STATUS_INVALID_PARAMETER;
  *pin = 0;
  if (connectBytes < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT) || connectBytes > kMaxConnectBytes) {
    return STATUS_INVALID_BUFFER_SIZE;
  }
  if (options.clock == PinOptions::Clock::Custom && !options.custom) return STATUS_INVALID_PARAMETER;
  auto rec = s.FindHandle(filter);
  if (!rec || rec->pin) return STATUS_INVALID_HANDLE;
  std::shared_lock<std::shared_mutex> use(rec->use);
  if (rec->closed) return STATUS_INVALID_HANDLE;
  // Graph gives the filter's own clock, Custom gives the caller's clock (already checked to be
  // non-null), and any other choice gives the pin no clock.
  PIKSREFERENCECLOCK clock = options.clock == PinOptions::Clock::Graph    ? rec->clock
                             : options.clock == PinOptions::Clock::Custom ? options.custom
                                                                          : nullptr;
  PKSPIN object = nullptr;
  NTSTATUS status;
  s.RunPassive(
      [&] { status = kx::ks::CreatePin(static_cast<PKSFILTER>(rec->object), connect, connectBytes, clock, &object); },
      &requester);
  if (!NT_SUCCESS(status)) return status;
  auto pinRec = std::make_shared<HandleRec>();
  pinRec->pin = true;
  pinRec->object = object;
  pinRec->filter = filter;
  pinRec->device = rec->device;
  pinRec->owner = requester;
  *pin = Insert(s, pinRec);
  return STATUS_SUCCESS;
}

// Lists pins on the same device that were opened through other filters, not through this one.
// Candidates are gathered under the host lock, then each pin's KS object is read under that pin's
// own lock. Category and name are copied only when the descriptor supplies them.
NTSTATUS Host::DevicePins(Handle filter, std::vector<PinHolder>* pins) const {
  HostState& s = *state_;
  if (!pins) return STATUS_INVALID_PARAMETER;
  pins->clear();
  auto rec = s.FindHandle(filter);
  if (!rec || rec->pin) return STATUS_INVALID_HANDLE;
  std::vector<std::shared_ptr<HandleRec>> others;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    for (const auto& [id, other] : s.handles) {
      if (other->pin && other->device == rec->device && other->filter != filter) others.push_back(other);
    }
  }
  // Each pin's own lock, outside the host's: a pin closing meanwhile is left out.
  for (const std::shared_ptr<HandleRec>& other : others) {
    std::shared_lock<std::shared_mutex> use(other->use);
    if (other->closed) continue;
    const auto* object = static_cast<PKSPIN>(other->object);
    PinHolder holder;
    holder.pinId = object->Id;
    holder.state = object->DeviceState;
    if (object->Descriptor && object->Descriptor->PinDescriptor.Category) {
      holder.category = *object->Descriptor->PinDescriptor.Category;
    }
    if (object->Descriptor && object->Descriptor->PinDescriptor.Name) {
      holder.name = *object->Descriptor->PinDescriptor.Name;
    }
    holder.owner = other->owner;
    pins->push_back(std::move(holder));
  }
  return STATUS_SUCCESS;
}

// Only states from STOP to RUN are accepted. *reached is read from the pin after the call whatever
// the status, so a transition that stopped partway shows where it ended.
NTSTATUS Host::SetPinState(Handle pin, KSSTATE state, const Requester& requester, KSSTATE* reached) {
  HostState& s = *state_;
  if (state < KSSTATE_STOP || state > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  auto rec = s.FindHandle(pin);
  if (!rec || !rec->pin) return STATUS_INVALID_HANDLE;
  std::shared_lock<std::shared_mutex> use(rec->use);
  if (rec->closed) return STATUS_INVALID_HANDLE;
  auto* object = static_cast<PKSPIN>(rec->object);
  NTSTATUS status;
  s.RunPassive([&] { status = kx::ks::SetPinState(object, state); }, &requester);
  if (reached) *reached = object->DeviceState;
  return status;
}

// Reads DeviceState straight from the pin object under the shared lock, with no layer call at
// PASSIVE_LEVEL.
NTSTATUS Host::GetPinState(Handle pin, KSSTATE* state) const {
  auto rec = state_->FindHandle(pin);
  if (!state) return STATUS_INVALID_PARAMETER;
  if (!rec || !rec->pin) return STATUS_INVALID_HANDLE;
  std::shared_lock<std::shared_mutex> use(rec->use);
  if (rec->closed) return STATUS_INVALID_HANDLE;
  *state = static_cast<PKSPIN>(rec->object)->DeviceState;
  return STATUS_SUCCESS;
}

// The frame count and frame size come from the layer's framing, and the header size comes from the
// pin's StreamHeaderSize.
NTSTATUS Host::PinFraming(Handle pin, Framing* framing) const {
  auto rec = state_->FindHandle(pin);
  if (!framing) return STATUS_INVALID_PARAMETER;
  if (!rec || !rec->pin) return STATUS_INVALID_HANDLE;
  std::shared_lock<std::shared_mutex> use(rec->use);
  if (rec->closed) return STATUS_INVALID_HANDLE;
  auto* object = static_cast<PKSPIN>(rec->object);
  ULONG frames = 0, bytes = 0;
  kx::ks::FramingOf(object, &frames, &bytes);
  framing->frames = frames;
  framing->frameBytes = bytes;
  framing->headerBytes = object->StreamHeaderSize;
  return STATUS_SUCCESS;
}

// With no buffer, the host allocates a zeroed one. Its size is `bytes`, or the pin's framing size
// when `bytes` is 0. The layer sees a host key, not the caller's cookie, so equal cookies never
// collide. The queue call runs as the system, not as a requester.
NTSTATUS Host::QueueFrame(Handle pin, void* buffer, uint32_t bytes, uint64_t cookie) {
  HostState& s = *state_;
  auto rec = s.FindHandle(pin);
  if (!rec || !rec->pin) return STATUS_INVALID_HANDLE;
  std::shared_lock<std::shared_mutex> use(rec->use);
  if (rec->closed) return STATUS_INVALID_HANDLE;
  auto* object = static_cast<PKSPIN>(rec->object);
  if (!buffer && bytes == 0) {
    ULONG frames = 0, frameBytes = 0;
    kx::ks::FramingOf(object, &frames, &frameBytes);
    bytes = frameBytes;
  }
  if (bytes == 0 || bytes > kMaxFrameBytes) return STATUS_INVALID_PARAMETER;
  // The key and its entry are made before the layer call, so a completion that arrives during the
  // call already finds them. The map node holds the owned vector in place, which keeps `buffer`
  // valid. For example, the first frame gets key 1, and frames[1] keeps the caller's cookie.
  uint64_t key;
  {
    std::lock_guard<std::mutex> guard(rec->framesLock);
    key = rec->nextFrame++;
    QueuedBuffer& queued = rec->frames[key];
    queued.cookie = cookie;
    if (!buffer) {
      queued.owned.assign(bytes, 0);
      buffer = queued.owned.data();
    }
  }
  NTSTATUS status;
  s.RunPassive([&] { status = kx::ks::QueueFrame(object, buffer, bytes, key); });
  // On a refused queue the entry is dropped, so no cookie is reported for a frame the layer never
  // took.
  if (!NT_SUCCESS(status)) {
    std::lock_guard<std::mutex> guard(rec->framesLock);
    rec->frames.erase(key);
  }
  return status;
}

// Each completion's host key is turned back into the caller's cookie, and the host-allocated
// buffer moves into the result. A key with no entry leaves cookie 0 and the layer's own buffer
// pointer. At most `max` frames are taken.
std::vector<CompletedFrame> Host::TakeCompletedFrames(Handle pin, size_t max) {
  std::vector<CompletedFrame> result;
  auto rec = state_->FindHandle(pin);
  if (!rec || !rec->pin) return result;
  std::shared_lock<std::shared_mutex> use(rec->use);
  if (rec->closed) return result;
  for (auto& frame : kx::ks::TakeCompletedFrames(static_cast<PKSPIN>(rec->object), max)) {
    CompletedFrame out;
    out.status = frame.status;
    out.header = std::move(frame.header);
    out.bufferBytes = frame.bytes;
    out.buffer = frame.buffer;
    std::lock_guard<std::mutex> guard(rec->framesLock);
    auto queued = rec->frames.find(frame.cookie);
    if (queued != rec->frames.end()) {
      out.cookie = queued->second.cookie;
      out.owned = std::move(queued->second.owned);
      rec->frames.erase(queued);
    }
    result.push_back(std::move(out));
    // Once `out` has been moved into the result, `buffer` is pointed at the bytes the result now
    // owns.
    if (!result.back().owned.empty()) result.back().buffer = result.back().owned.data();
  }
  return result;
}

// Returns true once the layer's completed count reaches `count` within `limit`. In virtual time
// this wait drives the clock, so it takes callLock and no driver call runs alongside it. In real
// time no lock is taken.
bool Host::WaitForFrames(Handle pin, size_t count, kx::Ticks limit) {
  HostState& s = *state_;
  auto rec = s.FindHandle(pin);
  if (!rec || !rec->pin) return false;
  std::shared_lock<std::shared_mutex> use(rec->use);
  if (rec->closed) return false;
  auto* object = static_cast<PKSPIN>(rec->object);
  auto done = [&] { return kx::ks::CompletedFrameCount(object) >= count; };
  if (!kx::clock::IsVirtual()) return kx::clock::RunUntil(done, limit);
  std::lock_guard<std::mutex> guard(s.callLock);
  return kx::clock::RunUntil(done, limit);
}

NTSTATUS Host::SetFrameNotify(Handle pin, std::function<void()> notify) {
  auto rec = state_->FindHandle(pin);
  if (!rec || !rec->pin) return STATUS_INVALID_HANDLE;
  std::shared_lock<std::shared_mutex> use(rec->use);
  if (rec->closed) return STATUS_INVALID_HANDLE;
  kx::ks::SetFrameNotify(static_cast<PKSPIN>(rec->object), std::move(notify));
  return STATUS_SUCCESS;
}

// The exclusive lock waits for every request in flight on this handle to finish. A second Close
// finds `closed` set, or no record, and gets STATUS_INVALID_HANDLE.
NTSTATUS Host::Close(Handle object, const Requester& requester) {
  HostState& s = *state_;
  auto rec = s.FindHandle(object);
  if (!rec) return STATUS_INVALID_HANDLE;
  std::unique_lock<std::shared_mutex> use(rec->use);
  if (rec->closed) return STATUS_INVALID_HANDLE;
  if (!rec->pin) {
    // No pin can be created while the filter is held for its close.
    std::vector<Handle> pins;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      for (const auto& entry : s.handles) {
        if (entry.second->pin && entry.second->filter == object) pins.push_back(entry.first);
      }
    }
    // Each pin is closed under its own exclusive lock. A pin's status is dropped and the filter's
    // close goes on regardless.
    for (Handle pin : pins) Close(pin, requester);
  }
  NTSTATUS status;
  // Frames still queued at the close come back here and are not passed on.
  std::vector<kx::ks::CompletedFrame> leftovers;
  if (rec->pin) {
    s.RunPassive([&] { status = kx::ks::ClosePin(static_cast<PKSPIN>(rec->object), &leftovers); }, &requester);
  } else {
    s.RunPassive([&] { status = kx::ks::CloseFilter(static_cast<PKSFILTER>(rec->object), &leftovers); }, &requester);
    // The graph clock is released only after the filter is closed in the layer, since its pins may
    // have been using it.
    if (rec->clock) rec->clock->Release();
    rec->clock = nullptr;
  }
  // `closed` and the null object are set before the table entry goes. A caller that found the
  // record earlier and then gets the shared lock sees it as closed.
  rec->closed = true;
  rec->object = nullptr;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.handles.erase(object);
  }
  return status;
}

// Returns 0 for an unknown handle. The device is fixed when the record is made, so `use` is not
// taken.
DeviceId Host::DeviceOf(Handle object) const {
  auto rec = state_->FindHandle(object);
  return rec ? rec->device : 0;
}

// False when the handle has no device, the device is gone, or it has no probe. The probe is copied
// under the edge lock and then called without it.
bool Host::StreamFailed(Handle object) const {
  const DeviceId id = DeviceOf(object);
  const std::shared_ptr<DeviceRec> device = id ? state_->FindDevice(id) : nullptr;
  const StreamProbe probe = EdgeOf(device.get(), &DeviceRec::streamProbe);
  return probe && probe();
}

// Returns the raw KS object without taking `use`, so it can be closed while the caller holds it.
PVOID Host::ObjectOf(Handle object) const {
  auto rec = state_->FindHandle(object);
  return rec ? rec->object : nullptr;
}

}  // namespace kshost
