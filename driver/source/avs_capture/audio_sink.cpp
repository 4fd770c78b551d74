#include "driver/source/avs_capture/audio_sink.h"

#include <cstring>
#include <new>

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/frame_writer.h"
#include "driver/source/avs_capture/system_thread.h"

namespace {
constexpr ULONG kTag = AUDIO_QUEUE_POOL_TAG;
constexpr ULONGLONG kUnitsPerSecond = 10000000;  // 100 ns units
// No position: a read into an empty frame may begin anywhere on the timeline.
constexpr ULONGLONG kAnyPosition = ~0ull;
}  // namespace

CAudioQueue* CapturePinGetAudioQueue(CCapturePin* pin) { return pin ? pin->AudioQueue() : nullptr; }

// ---- CAudioQueue ------------------------------------------------------------------

CAudioQueue* CAudioQueue::Create(CCapturePin* pin, ULONG periodMs, ULONG carryCapacity, ULONG byteLimit) {
  void* memory = ExAllocatePoolZero(NonPagedPool, sizeof(CAudioQueue), KREL_POOL_TAG);
  if (!memory) return nullptr;
  auto* queue = new (memory) CAudioQueue();
  queue->CarryBuffer = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, carryCapacity ? carryCapacity : 1, kTag));
  if (!queue->CarryBuffer) {
    queue->~CAudioQueue();
    ExFreePoolWithTag(memory, KREL_POOL_TAG);
    return nullptr;
  }
  InitializeListHead(&queue->ChunkList);
  ExInitializeNPagedLookasideList(&queue->ChunkLookaside, nullptr, nullptr, 0, sizeof(AudioChunk), kTag, 0);
  KeInitializeSpinLock(&queue->QueueLock);
  queue->ByteLimit = byteLimit;
  queue->CarryCapacity = carryCapacity;
  queue->Period = periodMs;
  KeInitializeTimerEx(&queue->DrainTimer, NotificationTimer);
  KeInitializeDpc(&queue->DrainDpc, OnDrainTimer, queue);
  queue->Pin = pin;
  return queue;
}

void CAudioQueue::Destroy() {
  KeCancelTimer(&DrainTimer);
  KeFlushQueuedDpcs();
  Flush();
  ExFreePoolWithTag(CarryBuffer, kTag);
  ExDeleteNPagedLookasideList(&ChunkLookaside);
  this->~CAudioQueue();
  ExFreePoolWithTag(this, KREL_POOL_TAG);
}

void CAudioQueue::DropChunk(AudioChunk* chunk) {
  if (chunk->Data) ExFreePoolWithTag(chunk->Data, kTag);
  ExFreeToNPagedLookasideList(&ChunkLookaside, chunk);
}

// Under the queue lock. Only the bytes lost while the pin runs are the run's loss.
void CAudioQueue::CountLost(ULONGLONG bytes) {
  if (InterlockedRead(&Running) > 0) LostBytes += bytes;
}

BOOLEAN CAudioQueue::Push(const UCHAR* bytes, ULONG count) { return Push(nullptr, 0, bytes, count); }

void CAudioQueue::Skip(ULONG count) {
  KIRQL irql;
  KeAcquireSpinLock(&QueueLock, &irql);
  ArrivedBytes += count;
  CountLost(count);
  KeReleaseSpinLock(&QueueLock, irql);
}

BOOLEAN CAudioQueue::Push(const UCHAR* head, ULONG headCount, const UCHAR* bytes, ULONG count) {
  if (!head) headCount = 0;
  if (!bytes) count = 0;
  if (count > ~0u - headCount) return FALSE;
  const ULONG total = headCount + count;
  if (total == 0) return FALSE;
  // Entry and data are taken before the lock: the lock then only links and unlinks.
  auto* chunk = static_cast<AudioChunk*>(ExAllocateFromNPagedLookasideList(&ChunkLookaside));
  if (chunk) {
    chunk->Data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, total, kTag));
    if (!chunk->Data) {
      ExFreeToNPagedLookasideList(&ChunkLookaside, chunk);
      chunk = nullptr;
    } else {
      if (headCount) memcpy(chunk->Data, head, headCount);
      if (count) memcpy(chunk->Data + headCount, bytes, count);
      chunk->Count = total;
      chunk->Resync = 0;
    }
  }

  LIST_ENTRY dropped;
  InitializeListHead(&dropped);
  KIRQL irql;
  KeAcquireSpinLock(&QueueLock, &irql);
  // Bytes that cannot be queued still take their place on the timeline.
  const ULONGLONG position = ArrivedBytes;
  ArrivedBytes += total;
  InterlockedExchange64(&ArrivedAt, static_cast<LONG64>(KeQueryInterruptTime()));
  if (chunk) {
    // Bounded latency: the oldest whole chunks make room, as many as the bound needs.
    BOOLEAN point = FALSE;
    while (!IsListEmpty(&ChunkList) && static_cast<ULONGLONG>(QueuedBytes) + total > ByteLimit) {
      AudioChunk* oldest = CONTAINING_RECORD(RemoveHeadList(&ChunkList), AudioChunk, Links);
      ChunkCount -= 1;
      QueuedBytes -= oldest->Count;
      CountLost(oldest->Count);
      if (oldest->Resync) point = TRUE, ResyncChunks -= 1;
      InsertTailList(&dropped, &oldest->Links);
    }
    if (point) {
      // A resynchronisation point dropped with its chunk passes to the oldest kept: the
      // sound after it is still timed afresh.
      if (IsListEmpty(&ChunkList)) {
        ResyncNext = 1;
      } else {
        AudioChunk* kept = CONTAINING_RECORD(ChunkList.Flink, AudioChunk, Links);
        if (!kept->Resync) kept->Resync = 1, ResyncChunks += 1;
      }
    }
    if (ResyncNext) {
      chunk->Resync = 1;
      ResyncChunks += 1;
      ResyncNext = 0;
    }
    chunk->Position = position;
    InsertTailList(&ChunkList, &chunk->Links);
    ChunkCount += 1;
    QueuedBytes += total;
  } else {
    CountLost(total);
  }
  KeReleaseSpinLock(&QueueLock, irql);
  while (!IsListEmpty(&dropped)) DropChunk(CONTAINING_RECORD(RemoveHeadList(&dropped), AudioChunk, Links));
  return chunk ? TRUE : FALSE;
}

BOOLEAN CAudioQueue::ReadLocked(PUCHAR destination, ULONG wanted, PULONG got, PULONGLONG position, PULONGLONG follows,
                                BOOLEAN* gap, BOOLEAN* rebase) {
  ULONG taken = 0;
  BOOLEAN filled = TRUE;
  if (gap) *gap = FALSE;
  if (rebase) *rebase = FALSE;
  // Stopping at gaps: where the next byte must lie once any is read (kAnyPosition: the
  // destination is empty, anything may begin it).
  ULONGLONG next = follows ? *follows : kAnyPosition;
  ULONG n = wanted < CarryLeft ? wanted : CarryLeft;
  if (n && follows && next != kAnyPosition && next != CarryPosition) {
    // The carry is the rest of the chunk read last: only a flush between moves it.
    if (got) *got = 0;
    *gap = TRUE;
    return FALSE;
  }
  if (n) {
    if (position) *position = CarryPosition;
    memcpy(destination, CarryBuffer + CarryOffset, n);
    CarryLeft -= n;
    CarryOffset += n;
    CarryPosition += n;
    QueuedBytes -= n;
    wanted -= n;
    taken += n;
    next = CarryPosition;
  }
  while (wanted > 0) {
    if (InterlockedRead(&Running) == 0) {
      filled = FALSE;
      break;
    }
    if (IsListEmpty(&ChunkList)) {
      // The next byte to come begins after a resynchronisation: none follows these.
      if (follows && next != kAnyPosition && ResyncNext) *gap = TRUE;
      filled = FALSE;
      break;
    }
    if (follows && CONTAINING_RECORD(ChunkList.Flink, AudioChunk, Links)->Resync) {
      if (next != kAnyPosition) {
        // What was read is the sound before the resynchronisation: it ends here.
        filled = FALSE;
        *gap = TRUE;
        break;
      }
      if (rebase) *rebase = TRUE;
    }
    if (follows && next != kAnyPosition &&
        CONTAINING_RECORD(ChunkList.Flink, AudioChunk, Links)->Position != next) {
      // Bytes were lost before this chunk (dropped for room, never queued, or a
      // remainder beyond the carry): what was read ends at the loss.
      filled = FALSE;
      *gap = TRUE;
      break;
    }
    AudioChunk* chunk = CONTAINING_RECORD(RemoveHeadList(&ChunkList), AudioChunk, Links);
    ChunkCount -= 1;
    if (chunk->Resync) ResyncChunks -= 1;
    n = chunk->Count < wanted ? chunk->Count : wanted;
    if (position && taken == 0) *position = chunk->Position;
    memcpy(destination + taken, chunk->Data, n);
    CarryOffset = 0;
    QueuedBytes -= n;
    taken += n;
    wanted -= n;
    next = chunk->Position + n;
    ULONG rest = chunk->Count - n;
    CarryLeft = 0;
    if (rest) {
      if (rest < CarryCapacity) {
        memcpy(CarryBuffer, chunk->Data + n, rest);
        CarryLeft = rest;
        CarryPosition = chunk->Position + n;
      } else {
        // The dropped remainder leaves the count too, or the drain would keep taking
        // frames for bytes that are gone.
        QueuedBytes -= rest;
        CountLost(rest);
        filled = FALSE;
        DropChunk(chunk);
        break;
      }
    }
    DropChunk(chunk);
  }
  if (follows) *follows = next;
  if (got) *got = taken;
  return filled;
}

BOOLEAN CAudioQueue::Read(PUCHAR destination, ULONG wanted, PULONG got, PULONGLONG position) {
  KIRQL irql;
  KeAcquireSpinLock(&QueueLock, &irql);
  const BOOLEAN filled = ReadLocked(destination, wanted, got, position);
  KeReleaseSpinLock(&QueueLock, irql);
  return filled;
}

void CAudioQueue::FlushLocked() {
  while (!IsListEmpty(&ChunkList)) {
    AudioChunk* chunk = CONTAINING_RECORD(RemoveHeadList(&ChunkList), AudioChunk, Links);
    QueuedBytes -= chunk->Count;
    CountLost(chunk->Count);
    DropChunk(chunk);
  }
  ChunkCount = 0;
  ResyncChunks = 0;
}

void CAudioQueue::Flush() {
  KIRQL irql;
  KeAcquireSpinLock(&QueueLock, &irql);
  FlushLocked();
  KeReleaseSpinLock(&QueueLock, irql);
}

void CAudioQueue::FlushAll() {
  KIRQL irql;
  KeAcquireSpinLock(&QueueLock, &irql);
  FlushLocked();
  QueuedBytes -= CarryLeft;
  CountLost(CarryLeft);
  CarryLeft = 0;
  CarryOffset = 0;
  memset(CarryBuffer, 0, CarryCapacity);
  // The settle period dropped transfers whose samples no count can tell: the stream
  // after it is timed afresh.
  Rebase = 1;
  ResyncNext = 0;
  KeReleaseSpinLock(&QueueLock, irql);
}

// The bytes queued before a settle period are the sound of periods whose pictures the
// client got: they go out, and only the timing starts again, at the first byte after.
// A pin out of RUN gives no frames for them: they go, as they would have been late.
void CAudioQueue::Resync() {
  if (InterlockedRead(&Running) <= 0) {
    FlushAll();
    return;
  }
  KIRQL irql;
  KeAcquireSpinLock(&QueueLock, &irql);
  ResyncNext = 1;
  KeReleaseSpinLock(&QueueLock, irql);
}

void CAudioQueue::StartDrain() {
  // The first frame of the run anchors its timing.
  Anchored = 0;
  Rebased = 0;
  InterlockedIncrement(&Running);
  LARGE_INTEGER due;
  due.QuadPart = kAudioDrainDueTime;
  KeSetTimerEx(&DrainTimer, due, (LONG)Period, &DrainDpc);
}

void CAudioQueue::StopDrain() {
  if (InterlockedRead(&Running) > 0) InterlockedDecrement(&Running);
  KeCancelTimer(&DrainTimer);
  KeFlushQueuedDpcs();
  // The pin cancels its outstanding frames; this one is no longer ours to fill.
  FrameInProgress = nullptr;
  FrameFilled = 0;
}

void CAudioQueue::OnDrainTimer(PKDPC, PVOID context, PVOID, PVOID) {
  if (context) static_cast<CAudioQueue*>(context)->Drain();
}

// Every whole frame queued is completed at each tick, not one a tick, each taken only
// while at least the threshold is queued: the timer skips the periods it missed, so a
// tick that came late must catch up, or the queue would keep growing until it dropped
// audio. A frame the queue could not fill stays in progress and is finished at a later
// tick, so it is never completed in place of a later frame. A frame that reaches bytes
// lost on the way is completed with what it holds: its stamp (its first byte's place)
// then times every sample in it, and the next frame, flagged, begins after the loss.
// So does the last frame before a resynchronisation, whatever the threshold: nothing
// more can come for it, and the first frame after begins at the point; and what is
// queued once the sound has stopped coming.
void CAudioQueue::Drain() {
  for (;;) {
    const ULONGLONG since = KeQueryInterruptTime() - static_cast<ULONGLONG>(InterlockedCompareExchange64(&ArrivedAt, 0, 0));
    const BOOLEAN idle = since >= kAudioIdleTail;
    if (!FrameInProgress) {
      if (QueuedBytes < kAudioDrainThreshold && !TailBeforeResync(FALSE) && !(idle && QueuedBytes)) return;
      PKSSTREAM_POINTER frame = CapturePinGetNextFrame(Pin);
      while (frame && !frame->StreamHeader) frame = CapturePinGetNextFrame(Pin);
      if (!frame) return;
      FrameInProgress = frame;
      FrameSize = frame->StreamHeader->FrameExtent;
      FrameFilled = 0;
    } else {
      ULONG missing = FrameSize - FrameFilled;
      if (QueuedBytes < (missing < kAudioDrainThreshold ? missing : kAudioDrainThreshold) &&
          !TailBeforeResync(FrameFilled != 0) && !(idle && (QueuedBytes || FrameFilled)))
        return;
    }
    PKSSTREAM_HEADER header = FrameInProgress->StreamHeader;
    auto* data = static_cast<PUCHAR>(header->Data);
    if (!data && FrameSize) return;
    BOOLEAN gap = FALSE;
    const BOOLEAN full = FillFrame(data, &gap);
    if (InterlockedRead(&Running) <= 0) return;
    const BOOLEAN tail = idle && FrameFilled && QueuedBytes == 0;
    if (!(full && FrameFilled == FrameSize) && !(gap && FrameFilled) && !tail) return;
    header->DataUsed = FrameFilled;
    FrameBytes = FrameFilled;
    FrameInProgress = nullptr;
    FrameFilled = 0;
    CapturePinCompleteFrame(Pin, kFrameComplete);
  }
}

BOOLEAN CAudioQueue::FillFrame(PUCHAR data, BOOLEAN* gap) {
  ULONG got = 0;
  ULONGLONG position = 0;
  KIRQL irql;
  KeAcquireSpinLock(&QueueLock, &irql);
  if (Rebase) {
    // Bytes read before a FlushAll do not begin a frame after it.
    Rebase = 0;
    Anchored = 0;
    Rebased = 1;
    FrameFilled = 0;
  }
  // A frame holds samples that follow one another: a frame begun reads on only from
  // where its last byte lies.
  ULONGLONG follows = FrameFilled ? FramePosition + FrameFilled : kAnyPosition;
  BOOLEAN rebase = FALSE;
  const BOOLEAN full = ReadLocked(data + FrameFilled, FrameSize - FrameFilled, &got, &position, &follows, gap, &rebase);
  if (rebase) {
    // The first frame after a resynchronisation anchors the timing afresh; the frames
    // before it were completed, and timed, already.
    Anchored = 0;
    Rebased = 1;
  }
  KeReleaseSpinLock(&QueueLock, irql);
  if (got && FrameFilled == 0) FramePosition = position;
  FrameFilled += got;
  return full;
}

BOOLEAN CAudioQueue::TailBeforeResync(BOOLEAN begun) {
  KIRQL irql;
  KeAcquireSpinLock(&QueueLock, &irql);
  ULONG points = ResyncChunks + (ResyncNext ? 1 : 0);
  if (!begun) {
    // A frame to begin: with nothing queued there is no tail, and a point at the head
    // begins the sound after it, which waits for the threshold as any.
    if (QueuedBytes == 0)
      points = 0;
    else if (points && CarryLeft == 0 && !IsListEmpty(&ChunkList) &&
             CONTAINING_RECORD(ChunkList.Flink, AudioChunk, Links)->Resync)
      points -= 1;
  }
  KeReleaseSpinLock(&QueueLock, irql);
  return points ? TRUE : FALSE;
}

LONGLONG CAudioQueue::FrameTime(LONGLONG time, ULONG byteRate, BOOLEAN* lost, BOOLEAN* resumed) {
  *lost = FALSE;
  *resumed = FALSE;
  if (byteRate == 0) return time;
  if (!Anchored) {
    // The run's first frame carries the discontinuity of the RUN itself; one after a
    // resynchronisation follows samples that were lost uncounted, and is the first of
    // the sound resumed.
    Anchored = 1;
    AnchorPosition = FramePosition;
    AnchorTime = time;
    *lost = Rebased;
    *resumed = Rebased;
    Rebased = 0;
  } else {
    // Exactly, in 64 bits: whole seconds of bytes, then the rest of a second.
    const ULONGLONG span = FramePosition - AnchorPosition;
    const ULONGLONG seconds = span / byteRate, rest = span % byteRate;
    time = AnchorTime + static_cast<LONGLONG>(seconds * kUnitsPerSecond + rest * kUnitsPerSecond / byteRate);
    if (FramePosition != NextFramePosition) *lost = TRUE;
  }
  NextFramePosition = FramePosition + FrameBytes;
  return time;
}

// ---- CAudioSink -------------------------------------------------------------------

CAudioSink::CAudioSink(CCaptureDevice* device, CVideoFrameWriter* video)
    : Pin(nullptr),
      BusyCount(0),
      Device(device),
      Resync(0),
      HeldSample{},
      HeldBytes(0),
      BlockLeft(0),
      VideoWriter(video),
      AwaitFrame(0),
      GateFrames(0) {
  KeInitializeMutex(&SinkMutex, 0);
}

CAudioSink::~CAudioSink() = default;

void CAudioSink::Attach(CCapturePin* pin) {
  KeWaitForSingleObject(&SinkMutex, Executive, KernelMode, FALSE, nullptr);
  // Before the pin: a Push that finds it finds the sound waiting.
  AwaitNextFrame();
  Pin = pin;
  KeReleaseMutex(&SinkMutex, FALSE);
}

void CAudioSink::Detach() {
  if (!Pin) return;
  KeWaitForSingleObject(&SinkMutex, Executive, KernelMode, FALSE, nullptr);
  Pin = nullptr;
  KeReleaseMutex(&SinkMutex, FALSE);
}

// The queue is told at once, not at the first Push after the settle: the sound it holds
// from before then goes out at the next tick, a capture that ends at the change has it.
void CAudioSink::RequestResync() {
  InterlockedIncrement(&BusyCount);
  // Noted now, not at the next Push: the first frame after the settle may begin before
  // any audio comes.
  AwaitNextFrame();
  CCapturePin* pin = Pin;
  CAudioQueue* queue = pin ? CapturePinGetAudioQueue(pin) : nullptr;
  if (queue) {
    queue->Resync();
    Resync = 0;
  } else {
    Resync = 1;
  }
  InterlockedDecrement(&BusyCount);
}

// Attach (below DISPATCH_LEVEL) and the parse may meet here.
void CAudioSink::AwaitNextFrame() {
  __atomic_store_n(&GateFrames, VideoWriter ? VideoWriter->FramesBegun() : 0, __ATOMIC_RELAXED);
  __atomic_store_n(&AwaitFrame, 1, __ATOMIC_RELEASE);
}

// The sound starts with the first video frame the client gets, so that its first
// sample is the first of that frame's period: the audio of a field the writer skips,
// or of a block whose start was lost, would put the sound ahead of the picture. Only
// while the device streams video: audio alone starts at once.
BOOLEAN CAudioSink::StillAwaitingFrame() {
  if (!__atomic_load_n(&AwaitFrame, __ATOMIC_ACQUIRE)) return FALSE;
  const BOOLEAN video = Device && VideoWriter &&
                        (InterlockedCompareExchange(&Device->m_StreamingPinMask, 0, 0) & kStreamingVideo) != 0;
  if (video && VideoWriter->FramesBegun() == __atomic_load_n(&GateFrames, __ATOMIC_RELAXED)) return TRUE;
  __atomic_store_n(&AwaitFrame, 0, __ATOMIC_RELAXED);
  return FALSE;
}

// The busy count is raised before the pin is read: a pin that detached and then saw
// the count at 0 is never reached by a Push that read it earlier.
void CAudioSink::Push(const UCHAR* bytes, ULONG count, ULONG remaining) {
  InterlockedIncrement(&BusyCount);
  CCapturePin* pin = Pin;
  CAudioQueue* queue = pin ? CapturePinGetAudioQueue(pin) : nullptr;
  if (bytes) {
    if (queue && Resync) {
      queue->Resync();
      Resync = 0;
    }
    ULONG n = count < remaining ? count : remaining;
    // Samples held back are followed all the same, so the sound starts on a whole one.
    if (n) ForwardSamples(StillAwaitingFrame() ? nullptr : queue, bytes, n, remaining);
  }
  InterlockedDecrement(&BusyCount);
}

void CAudioSink::Missing(ULONG count) {
  count -= count % kAudioSampleBytes;
  if (!count) return;
  InterlockedIncrement(&BusyCount);
  CCapturePin* pin = Pin;
  CAudioQueue* queue = pin ? CapturePinGetAudioQueue(pin) : nullptr;
  if (queue && !StillAwaitingFrame()) queue->Skip(count);
  InterlockedDecrement(&BusyCount);
}

// Spans end wherever transfers end, often inside a sample. Queued as they come, a
// span the queue later drops for room (or one the parser's reset cuts short) would
// shift every later sample by the part of a sample it held: the queue gets whole
// samples only, so whatever it drops, the samples after it stay whole.
void CAudioSink::ForwardSamples(CAudioQueue* queue, const UCHAR* bytes, ULONG count, ULONG remaining) {
  // Not the rest of the block the last span left unfinished: its part of a sample goes.
  if (remaining != BlockLeft) HeldBytes = 0;
  BlockLeft = remaining - count;
  ULONG head = 0;
  if (HeldBytes) {
    ULONG take = kAudioSampleBytes - HeldBytes;
    if (take > count) take = count;
    memcpy(HeldSample + HeldBytes, bytes, take);
    HeldBytes += take;
    bytes += take;
    count -= take;
    if (HeldBytes < kAudioSampleBytes) {
      if (BlockLeft == 0) HeldBytes = 0;
      return;
    }
    head = kAudioSampleBytes;
  }
  const ULONG whole = count - count % kAudioSampleBytes;
  if (queue && head + whole) queue->Push(HeldSample, head, bytes, whole);
  // A block that is not whole samples ends with its stray bytes dropped.
  HeldBytes = BlockLeft ? count - whole : 0;
  if (HeldBytes) memcpy(HeldSample, bytes + whole, HeldBytes);
}
