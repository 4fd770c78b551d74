// A pin's frame queue: the leading edge, clones and their frames' completion, the
// Process calls, and the frames handed back to the host.

#include "platform/ks/ks_private.h"

using namespace kx::ks::detail;

namespace {

// Upper bounds for a clone's context and the pin's StreamHeaderSize.
constexpr ULONG kMaxContextBytes = 64 * 1024;
constexpr ULONG kMaxHeaderBytes = 64 * 1024;

// The frame after `frame` in arrival order, or nullptr at the tail.
Frame* NextFrame(PinObject* pin, Frame* frame) {
  PLIST_ENTRY next = frame->link.Flink;
  return next == &pin->queue ? nullptr : CONTAINING_RECORD(next, Frame, link);
}

// Points the pointer at the frame's whole buffer: Count and Remaining both start at the frame's
// bytes. A null frame zeroes the offsets and the stream header.
void SetPointerFrame(PointerObject* pointer, Frame* frame) {
  pointer->frame = frame;
  KSSTREAM_POINTER& pub = pointer->pub;
  pub.StreamHeader = frame ? frame->header : nullptr;
  KSSTREAM_POINTER_OFFSET offset{};
  if (frame) offset = {static_cast<PUCHAR>(frame->buffer), frame->bytes, frame->bytes};
  pub.OffsetIn = offset;
  pub.OffsetOut = offset;
  // Offset aliases OffsetOut on output pins and OffsetIn otherwise.
  pub.Offset = pointer->pin->pub.DataFlow == KSPIN_DATAFLOW_OUT ? &pub.OffsetOut : &pub.OffsetIn;
}

// The host's buffer is not freed here; it returns to the host through the completed list.
void FreeFrame(Frame* frame) {
  if (frame->header) ExFreePoolWithTag(frame->header, kFrameTag);
  DeleteObject(frame, kFrameTag);
}

// With the pin's lock held: the frame leaves the queue for the host's list.
void CompleteLocked(PinObject* pin, Frame* frame, std::vector<kx::ks::CompletedFrame>* done) {
  RemoveEntryList(&frame->link);
  kx::ks::CompletedFrame out;
  out.cookie = frame->cookie;
  // Frames marked cancelled by a flush or by FreeQueue complete with STATUS_CANCELLED.
  out.status = frame->cancelled ? STATUS_CANCELLED : STATUS_SUCCESS;
  out.buffer = frame->buffer;
  out.bytes = frame->bytes;
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame->header);
  // The host gets its own copy of the header, because the frame and its pool header are freed
  // below.
  out.header.assign(bytes, bytes + frame->headerBytes);
  reinterpret_cast<KSSTREAM_HEADER*>(out.header.data())->DataSlot = 0;
  done->push_back(std::move(out));
  FreeFrame(frame);
}

void ReleaseLocked(PinObject* pin, Frame* frame, std::vector<kx::ks::CompletedFrame>* done) {
  // A frame completes only when no pointer holds it and the leading edge has passed over it. For
  // example, refs 2 (edge and clone) drop to 1 when the edge advances, and the frame completes
  // when the clone is deleted.
  if (--frame->refs == 0 && frame->reached) CompleteLocked(pin, frame, done);
}

// Moves the frames to the host list and copies `notify` under completedLock, then calls it with
// the lock dropped. A callback may then call TakeCompletedFrames, whose std::mutex is not
// recursive, without deadlocking.
void Publish(PinObject* pin, std::vector<kx::ks::CompletedFrame>* done) {
  if (done->empty()) return;
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> guard(pin->completedLock);
    for (auto& frame : *done) pin->completed.push_back(std::move(frame));
    notify = pin->notify;
  }
  done->clear();
  if (notify) notify();
}

// The pin's lock must be held for the counter and the event to change together.
void AddOutstandingLocked(PinObject* pin) {
  // The first outstanding run clears `idle` and the last one sets it. Both happen under the pin
  // lock, so WaitProcessingIdle's check matches the event.
  if (++pin->outstanding == 1) KeClearEvent(&pin->idle);
}
void DropOutstanding(PinObject* pin) {
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  if (--pin->outstanding == 0) KeSetEvent(&pin->idle, 0, FALSE);
  KeReleaseSpinLock(&pin->lock, irql);
}

// A snapshot of the edge's move count under the lock, taken before and after Process to see
// progress.
ULONG Advances(PinObject* pin) {
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  ULONG advances = pin->advances;
  KeReleaseSpinLock(&pin->lock, irql);
  return advances;
}

// Runs Process until it has nothing more to do; one call at a time per pin.
void RunProcess(PinObject* pin) {
  bool dispatchLevel = (pin->pub.Descriptor->Flags & KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING) != 0;
  for (;;) {
    // If another run holds `processing`, this one only sets `again`, which makes the running loop
    // try once more, then returns.
    if (InterlockedExchange(&pin->processing, 1) == 1) {
      InterlockedExchange(&pin->again, 1);
      return;
    }
    for (;;) {
      // Cleared before each call, so a request that arrives during Process is seen after it
      // returns.
      InterlockedExchange(&pin->again, 0);
      if (!CanProcess(pin)) break;
      PFNKSPIN process = pin->pub.Descriptor->Dispatch->Process;
      ULONG before = Advances(pin);
      KIRQL irql = KeGetCurrentIrql();
      // Pins with the dispatch-level flag run Process at DISPATCH_LEVEL, raised here when the
      // caller is below it.
      if (dispatchLevel && irql < DISPATCH_LEVEL) KeRaiseIrql(DISPATCH_LEVEL, &irql);
      NTSTATUS status = process(&pin->pub);
      if (dispatchLevel && irql < DISPATCH_LEVEL) KeLowerIrql(irql);
      // Process runs again only after STATUS_SUCCESS that moved the leading edge, or when `again`
      // was set. STATUS_PENDING with no new request stops the loop.
      if (status == STATUS_SUCCESS && Advances(pin) != before) continue;
      if (InterlockedRead(&pin->again)) continue;
      break;
    }
    // After `processing` is released, a request that saw it still set has already set `again`. The
    // outer loop then takes `processing` back and serves that request.
    InterlockedExchange(&pin->processing, 0);
    // A request that came while this call was finishing is served here.
    if (!InterlockedRead(&pin->again) || !CanProcess(pin)) return;
  }
}

// The matching outstanding count was added when the DPC was queued.
void ProcessDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* pin = static_cast<PinObject*>(context);
  RunProcess(pin);
  DropOutstanding(pin);
}

void ProcessWork(PDEVICE_OBJECT, PVOID context) {
  auto* pin = static_cast<PinObject*>(context);
  // Cleared before running, so a StartProcessing during this run can queue another work item.
  InterlockedExchange(&pin->workQueued, 0);
  RunProcess(pin);
  DropOutstanding(pin);
}

}  // namespace

namespace kx::ks::detail {

// Must run before any other stream call on the pin. `idle` starts signalled because `outstanding`
// starts at 0.
void InitPinStream(PinObject* pin) {
  KeInitializeSpinLock(&pin->lock);
  InitializeListHead(&pin->queue);
  InitializeListHead(&pin->clones);
  pin->leading.pin = pin;
  pin->leading.pub.Pin = &pin->pub;
  SetPointerFrame(&pin->leading, nullptr);
  KeInitializeEvent(&pin->idle, NotificationEvent, TRUE);
  KeInitializeDpc(&pin->processDpc, ProcessDpc, pin);
}

// The state is stored before the flush, so CanProcess already sees STOP while frames are
// cancelled. Any other state lets QueueFrame accept frames again.
void SetStreamState(PinObject* pin, KSSTATE state) {
  InterlockedExchange(&pin->state, state);
  if (state == KSSTATE_STOP) {
    FlushQueue(pin);
    return;
  }
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  pin->stopped = false;
  KeReleaseSpinLock(&pin->lock, irql);
}

// Needs a Process callback and RUN, or PAUSE unless the pin is run-only. It also needs a frame at
// the leading edge unless the pin says frames are not required.
bool CanProcess(PinObject* pin) {
  const KSPIN_DESCRIPTOR_EX* descriptor = pin->pub.Descriptor;
  if (!descriptor->Dispatch || !descriptor->Dispatch->Process) return false;
  LONG state = InterlockedRead(&pin->state);
  bool runOnly = (descriptor->Flags & KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY) != 0;
  if (state != KSSTATE_RUN && (state != KSSTATE_PAUSE || runOnly)) return false;
  if (descriptor->Flags & KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING) return true;
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  bool frame = pin->leadingFrame != nullptr;
  KeReleaseSpinLock(&pin->lock, irql);
  return frame;
}

// Runs on the caller's thread when asked synchronously at PASSIVE_LEVEL, or on a dispatch-level
// pin, which RunProcess raises itself. Otherwise processing is deferred: to the DPC for
// dispatch-level pins, to a work item for the others.
void StartProcessing(PinObject* pin, bool asynchronous) {
  if (!CanProcess(pin)) return;
  bool dispatchLevel = (pin->pub.Descriptor->Flags & KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING) != 0;
  KIRQL current = KeGetCurrentIrql();
  KIRQL irql;
  if (!asynchronous && (dispatchLevel || current == PASSIVE_LEVEL)) {
    KeAcquireSpinLock(&pin->lock, &irql);
    AddOutstandingLocked(pin);
    KeReleaseSpinLock(&pin->lock, irql);
    RunProcess(pin);
    DropOutstanding(pin);
    return;
  }
  KeAcquireSpinLock(&pin->lock, &irql);
  if (dispatchLevel) {
    // KeInsertQueueDpc fails while the DPC is already queued, so each queued DPC adds exactly one
    // outstanding count.
    if (KeInsertQueueDpc(&pin->processDpc, nullptr, nullptr)) AddOutstandingLocked(pin);
  } else if (InterlockedExchange(&pin->workQueued, 1) == 0) {
    AddOutstandingLocked(pin);
    IoQueueWorkItem(pin->processWork, ProcessWork, DelayedWorkQueue, pin);
  }
  KeReleaseSpinLock(&pin->lock, irql);
}

// Waits at PASSIVE_LEVEL. The loop rechecks `outstanding` under the lock, because a new run can
// clear the event again after it was set.
void WaitProcessingIdle(PinObject* pin) {
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&pin->lock, &irql);
    LONG outstanding = pin->outstanding;
    KeReleaseSpinLock(&pin->lock, irql);
    if (outstanding == 0) return;
    KeWaitForSingleObject(&pin->idle, Executive, KernelMode, FALSE, nullptr);
  }
}

// At STOP the leading edge leaves its frame, and every queued frame counts as reached. Frames no
// pointer holds complete now. A frame a clone still holds completes when that clone releases it.
void FlushQueue(PinObject* pin) {
  std::vector<kx::ks::CompletedFrame> done;
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  pin->stopped = true;
  Frame* lead = pin->leadingFrame;
  pin->leadingFrame = nullptr;
  pin->leading.locked = false;
  SetPointerFrame(&pin->leading, nullptr);
  // The next link is read before the frame can be freed by completion.
  for (PLIST_ENTRY entry = pin->queue.Flink; entry != &pin->queue;) {
    Frame* frame = CONTAINING_RECORD(entry, Frame, link);
    entry = entry->Flink;
    // Only a clone sets `touched`, so a frame the edge reached but never cloned is still
    // cancelled.
    if (!frame->touched) frame->cancelled = true;
    frame->reached = true;
    if (frame == lead) {
      ReleaseLocked(pin, frame, &done);
    } else if (frame->refs == 0) {
      CompleteLocked(pin, frame, &done);
    }
  }
  KeReleaseSpinLock(&pin->lock, irql);
  Publish(pin, &done);
}

// The cancel callback runs with the pin lock dropped and may delete the clone itself. The clone is
// deleted here only if it is still listed afterwards, and the loop ends when the clone list is
// empty.
void DeleteAllClones(PinObject* pin) {
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&pin->lock, &irql);
    PointerObject* clone =
        IsListEmpty(&pin->clones) ? nullptr : CONTAINING_RECORD(pin->clones.Flink, PointerObject, cloneLink);
    KeReleaseSpinLock(&pin->lock, irql);
    if (!clone) return;
    if (clone->cancel) clone->cancel(&clone->pub);
    KeAcquireSpinLock(&pin->lock, &irql);
    bool still = false;
    for (PLIST_ENTRY entry = pin->clones.Flink; entry != &pin->clones; entry = entry->Flink) {
      still |= entry == &clone->cloneLink;
    }
    KeReleaseSpinLock(&pin->lock, irql);
    if (still) KsStreamPointerDelete(&clone->pub);
  }
}

// Completes every queued frame whatever its refs. A frame keeps an earlier cancel, or is cancelled
// if no clone touched it.
void FreeQueue(PinObject* pin) {
  std::vector<kx::ks::CompletedFrame> done;
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  while (!IsListEmpty(&pin->queue)) {
    Frame* frame = CONTAINING_RECORD(pin->queue.Flink, Frame, link);
    frame->cancelled = frame->cancelled || !frame->touched;
    CompleteLocked(pin, frame, &done);
  }
  KeReleaseSpinLock(&pin->lock, irql);
  Publish(pin, &done);
}

}  // namespace kx::ks::detail

namespace kx::ks {

// The host's buffer becomes one frame with a zeroed pool header of the pin's StreamHeaderSize.
// Size, FrameExtent, Data and a 1/1 presentation-time ratio are preset.
NTSTATUS QueueFrame(PKSPIN ks, void* buffer, ULONG bytes, uint64_t cookie) {
  if (!ks || !buffer || bytes == 0) return STATUS_INVALID_PARAMETER;
  PinObject* pin = AsPin(ks);
  ULONG headerBytes = ks->StreamHeaderSize;
  // StreamHeaderSize must cover a KSSTREAM_HEADER and stay within 64 KiB.
  if (headerBytes < sizeof(KSSTREAM_HEADER) || headerBytes > kMaxHeaderBytes) return STATUS_INVALID_DEVICE_STATE;
  Frame* frame = NewObject<Frame>(kFrameTag);
  auto* header = frame ? static_cast<PKSSTREAM_HEADER>(ExAllocatePoolZero(NonPagedPool, headerBytes, kFrameTag)) : nullptr;
  if (!header) {
    if (frame) FreeFrame(frame);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  frame->header = header;
  frame->headerBytes = headerBytes;
  frame->buffer = buffer;
  frame->bytes = bytes;
  frame->cookie = cookie;
  header->Size = headerBytes;
  header->FrameExtent = bytes;
  header->Data = buffer;
  header->PresentationTime.Numerator = 1;
  header->PresentationTime.Denominator = 1;

  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  // A stopped pin refuses the frame; the host keeps its buffer and gets INVALID_DEVICE_STATE.
  if (pin->stopped) {
    KeReleaseSpinLock(&pin->lock, irql);
    FreeFrame(frame);
    return STATUS_INVALID_DEVICE_STATE;
  }
  InsertTailList(&pin->queue, &frame->link);
  // With no leading frame (empty queue, or the edge has run past the tail) the new frame lands at
  // the edge, which takes a reference to it.
  bool arrivedAtEdge = pin->leadingFrame == nullptr;
  if (arrivedAtEdge) {
    pin->leadingFrame = frame;
    frame->reached = true;
    ++frame->refs;
    SetPointerFrame(&pin->leading, frame);
  }
  KeReleaseSpinLock(&pin->lock, irql);
  ULONG flags = ks->Descriptor->Flags;
  // Processing starts synchronously, unless the pin opts out. It starts when the frame landed at
  // the edge, or on every arrival for pins that ask for that.
  if (!(flags & KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING) &&
      (arrivedAtEdge || (flags & KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL))) {
    StartProcessing(pin, false);
  }
  return STATUS_SUCCESS;
}

// Hands back at most `max` frames, oldest completion first.
std::vector<CompletedFrame> TakeCompletedFrames(PKSPIN ks, size_t max) {
  PinObject* pin = AsPin(ks);
  std::vector<CompletedFrame> out;
  std::lock_guard<std::mutex> guard(pin->completedLock);
  while (!pin->completed.empty() && out.size() < max) {
    out.push_back(std::move(pin->completed.front()));
    pin->completed.pop_front();
  }
  return out;
}

size_t CompletedFrameCount(PKSPIN ks) {
  PinObject* pin = AsPin(ks);
  std::lock_guard<std::mutex> guard(pin->completedLock);
  return pin->completed.size();
}

void SetFrameNotify(PKSPIN ks, std::function<void()> notify) {
  PinObject* pin = AsPin(ks);
  std::lock_guard<std::mutex> guard(pin->completedLock);
  pin->notify = std::move(notify);
}

// Only the first framing item is read; a pin without framing reports 0 frames of 0 bytes.
void FramingOf(PKSPIN ks, ULONG* frames, ULONG* frameBytes) {
  const KSALLOCATOR_FRAMING_EX* framing = ks->Descriptor ? ks->Descriptor->AllocatorFraming : nullptr;
  if (!framing || framing->CountItems < 1) {
    *frames = 0;
    *frameBytes = 0;
    return;
  }
  *frames = framing->FramingItem[0].Frames;
  *frameBytes = framing->FramingItem[0].FramingRange.Range.MaxFrameSize;
}

}  // namespace kx::ks

// Returns nullptr when the edge has no frame. Asking for LOCKED marks it locked, while asking for
// unlocked does not clear an earlier lock.
KX_API PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN ks, KSSTREAM_POINTER_STATE state) {
  if (!ks) return nullptr;
  PinObject* pin = AsPin(ks);
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  PKSSTREAM_POINTER result = nullptr;
  if (pin->leadingFrame) {
    if (state == KSSTREAM_POINTER_STATE_LOCKED) pin->leading.locked = true;
    result = &pin->leading.pub;
  }
  KeReleaseSpinLock(&pin->lock, irql);
  return result;
}

KX_API NTSTATUS KsStreamPointerClone(PKSSTREAM_POINTER source, PFNKSSTREAMPOINTER cancelCallback, ULONG contextSize,
                                     PKSSTREAM_POINTER* clone) {
  if (!source || !clone || contextSize > kMaxContextBytes) return STATUS_INVALID_PARAMETER;
  *clone = nullptr;
  PointerObject* from = AsPointer(source);
  PinObject* pin = from->pin;
  // The pointer record is rounded up to 8 bytes and the clone's context follows it in the same
  // allocation.
  ULONG base = (ULONG)((sizeof(PointerObject) + 7) & ~size_t(7));
  ULONG allocation = base + contextSize;
  void* memory = ExAllocatePoolZero(NonPagedPool, allocation, kPointerTag);
  if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
  auto* copy = new (memory) PointerObject();
  copy->pin = pin;
  copy->clone = true;
  copy->cancel = cancelCallback;
  copy->allocation = allocation;
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  Frame* frame = from->frame;
  // A source pointer with no frame cannot be cloned; the new record is destroyed and freed.
  if (!frame) {
    KeReleaseSpinLock(&pin->lock, irql);
    copy->~PointerObject();
    ExFreePoolWithTag(memory, kPointerTag);
    return STATUS_INVALID_PARAMETER;
  }
  copy->locked = from->locked;
  copy->frame = frame;
  // The copy takes the source's stream header and offsets. Context and Offset are then re-aimed,
  // because they would otherwise point into the source.
  copy->pub = from->pub;
  copy->pub.Context = contextSize ? static_cast<uint8_t*>(memory) + base : nullptr;
  copy->pub.Offset = pin->pub.DataFlow == KSPIN_DATAFLOW_OUT ? &copy->pub.OffsetOut : &copy->pub.OffsetIn;
  // The clone's reference keeps the frame queued. `touched` keeps a later flush from cancelling
  // it.
  ++frame->refs;
  frame->touched = true;
  InsertTailList(&pin->clones, &copy->cloneLink);
  KeReleaseSpinLock(&pin->lock, irql);
  *clone = &copy->pub;
  return STATUS_SUCCESS;
}

KX_API NTSTATUS KsStreamPointerLock(PKSSTREAM_POINTER pub) {
  if (!pub) return STATUS_INVALID_PARAMETER;
  PointerObject* pointer = AsPointer(pub);
  KIRQL irql;
  KeAcquireSpinLock(&pointer->pin->lock, &irql);
  // Only a pointer on a frame can be locked; otherwise DEVICE_NOT_READY.
  NTSTATUS status = pointer->frame ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY;
  if (pointer->frame) pointer->locked = true;
  KeReleaseSpinLock(&pointer->pin->lock, irql);
  return status;
}

KX_API void KsStreamPointerUnlock(PKSSTREAM_POINTER pub, BOOLEAN eject) {
  if (!pub) return;
  PointerObject* pointer = AsPointer(pub);
  KIRQL irql;
  KeAcquireSpinLock(&pointer->pin->lock, &irql);
  pointer->locked = false;
  KeReleaseSpinLock(&pointer->pin->lock, irql);
  // Ejecting advances only the leading edge; a clone is just unlocked.
  if (eject && !pointer->clone) KsStreamPointerAdvance(pub);
}

KX_API NTSTATUS KsStreamPointerAdvance(PKSSTREAM_POINTER pub) {
  if (!pub) return STATUS_INVALID_PARAMETER;
  PointerObject* pointer = AsPointer(pub);
  PinObject* pin = pointer->pin;
  std::vector<kx::ks::CompletedFrame> done;
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  Frame* frame = pointer->frame;
  if (!frame) {
    KeReleaseSpinLock(&pin->lock, irql);
    return STATUS_DEVICE_NOT_READY;
  }
  Frame* next = NextFrame(pin, frame);
  if (pointer->clone) {
    // A clone moves only over frames the leading edge has reached.
    if (next && !next->reached) next = nullptr;
  } else {
    // The edge moves even when there is no next frame. A null leadingFrame lets the next
    // QueueFrame land at the edge, and `advances` records the move for RunProcess.
    pin->leadingFrame = next;
    ++pin->advances;
    if (next) next->reached = true;
  }
  // The next frame's reference is taken before the old one is released, so completion happens only
  // for the frame being left.
  if (next) ++next->refs;
  SetPointerFrame(pointer, next);
  ReleaseLocked(pin, frame, &done);
  KeReleaseSpinLock(&pin->lock, irql);
  Publish(pin, &done);
  return next ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY;
}

KX_API void KsStreamPointerDelete(PKSSTREAM_POINTER pub) {
  if (!pub) return;
  PointerObject* pointer = AsPointer(pub);
  // The leading edge belongs to the pin and is never deleted.
  if (!pointer->clone) return;  // the leading edge belongs to the pin
  PinObject* pin = pointer->pin;
  std::vector<kx::ks::CompletedFrame> done;
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  RemoveEntryList(&pointer->cloneLink);
  // The clone's reference is dropped, which may complete its frame.
  if (pointer->frame) ReleaseLocked(pin, pointer->frame, &done);
  KeReleaseSpinLock(&pin->lock, irql);
  Publish(pin, &done);
  pointer->~PointerObject();
  ExFreePoolWithTag(pointer, kPointerTag);
}

// Clones are listed in creation order.
KX_API PKSSTREAM_POINTER KsPinGetFirstCloneStreamPointer(PKSPIN ks) {
  if (!ks) return nullptr;
  PinObject* pin = AsPin(ks);
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  PKSSTREAM_POINTER result =
      IsListEmpty(&pin->clones) ? nullptr : &CONTAINING_RECORD(pin->clones.Flink, PointerObject, cloneLink)->pub;
  KeReleaseSpinLock(&pin->lock, irql);
  return result;
}

KX_API PKSSTREAM_POINTER KsStreamPointerGetNextClone(PKSSTREAM_POINTER pub) {
  if (!pub) return nullptr;
  PointerObject* pointer = AsPointer(pub);
  if (!pointer->clone) return nullptr;
  PinObject* pin = pointer->pin;
  KIRQL irql;
  KeAcquireSpinLock(&pin->lock, &irql);
  PLIST_ENTRY next = pointer->cloneLink.Flink;
  PKSSTREAM_POINTER result = next == &pin->clones ? nullptr : &CONTAINING_RECORD(next, PointerObject, cloneLink)->pub;
  KeReleaseSpinLock(&pin->lock, irql);
  return result;
}

KX_API void KsPinAttemptProcessing(PKSPIN ks, BOOLEAN asynchronous) {
  if (!ks) return;
  StartProcessing(AsPin(ks), asynchronous != FALSE);
}

KX_API NTSTATUS KsPinGetReferenceClockInterface(PKSPIN ks, PIKSREFERENCECLOCK* clock) {
  if (!ks || !clock) return STATUS_INVALID_PARAMETER;
  PinObject* pin = AsPin(ks);
  *clock = nullptr;
  if (!pin->clock) return STATUS_DEVICE_NOT_READY;
  // The caller gets its own reference and must release it.
  pin->clock->AddRef();
  *clock = pin->clock;
  return STATUS_SUCCESS;
}
