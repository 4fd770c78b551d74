#include "driver/source/avs_capture/audio_sink.h"

#include <cstring>
#include <new>

#include "driver/source/avs_capture/system_thread.h"

namespace {
constexpr ULONG kTag = AUDIO_QUEUE_POOL_TAG;
}  // namespace

CAudioQueue* CapturePinGetAudioQueue(CCapturePin* pin) { return pin ? pin->AudioQueue() : nullptr; }

// ---- CAudioQueue ------------------------------------------------------------------

CAudioQueue* CAudioQueue::Create(CCapturePin* pin, ULONG periodMs, ULONG carryCapacity, ULONG chunkLimit) {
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
  queue->ChunkLimit = chunkLimit;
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

BOOLEAN CAudioQueue::Push(const UCHAR* bytes, ULONG count) { return Push(nullptr, 0, bytes, count); }

BOOLEAN CAudioQueue::Push(const UCHAR* head, ULONG headCount, const UCHAR* bytes, ULONG count) {
  if (!head) headCount = 0;
  if (!bytes) count = 0;
  if (count > ~0u - headCount) return FALSE;
  const ULONG total = headCount + count;
  if (total == 0) return FALSE;
  // Entry and data are taken before the lock: the lock then only links and unlinks.
  auto* chunk = static_cast<AudioChunk*>(ExAllocateFromNPagedLookasideList(&ChunkLookaside));
  if (!chunk) return FALSE;
  chunk->Data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, total, kTag));
  if (!chunk->Data) {
    ExFreeToNPagedLookasideList(&ChunkLookaside, chunk);
    return FALSE;
  }
  if (headCount) memcpy(chunk->Data, head, headCount);
  if (count) memcpy(chunk->Data + headCount, bytes, count);
  chunk->Count = total;

  AudioChunk* dropped = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&QueueLock, &irql);
  // Bounded latency: the oldest chunk makes room.
  if (ChunkCount >= ChunkLimit && !IsListEmpty(&ChunkList)) {
    dropped = CONTAINING_RECORD(RemoveHeadList(&ChunkList), AudioChunk, Links);
    ChunkCount -= 1;
    QueuedBytes -= dropped->Count;
  }
  InsertTailList(&ChunkList, &chunk->Links);
  ChunkCount += 1;
  QueuedBytes += total;
  KeReleaseSpinLock(&QueueLock, irql);
  if (dropped) DropChunk(dropped);
  return TRUE;
}

BOOLEAN CAudioQueue::Read(PUCHAR destination, ULONG wanted, PULONG got) {
  ULONG taken = 0;
  BOOLEAN filled = TRUE;
  KIRQL irql;
  KeAcquireSpinLock(&QueueLock, &irql);
  ULONG n = wanted < CarryLeft ? wanted : CarryLeft;
  if (n) {
    memcpy(destination, CarryBuffer + CarryOffset, n);
    CarryLeft -= n;
    CarryOffset += n;
    QueuedBytes -= n;
    wanted -= n;
    taken += n;
  }
  while (wanted > 0) {
    if (InterlockedRead(&Running) == 0 || IsListEmpty(&ChunkList)) {
      filled = FALSE;
      break;
    }
    AudioChunk* chunk = CONTAINING_RECORD(RemoveHeadList(&ChunkList), AudioChunk, Links);
    ChunkCount -= 1;
    n = chunk->Count < wanted ? chunk->Count : wanted;
    memcpy(destination + taken, chunk->Data, n);
    CarryOffset = 0;
    QueuedBytes -= n;
    taken += n;
    wanted -= n;
    ULONG rest = chunk->Count - n;
    CarryLeft = 0;
    if (rest) {
      if (rest < CarryCapacity) {
        memcpy(CarryBuffer, chunk->Data + n, rest);
        CarryLeft = rest;
      } else {
        // The dropped remainder leaves the count too, or the drain would keep taking
        // frames for bytes that are gone.
        QueuedBytes -= rest;
        filled = FALSE;
        DropChunk(chunk);
        break;
      }
    }
    DropChunk(chunk);
  }
  KeReleaseSpinLock(&QueueLock, irql);
  if (got) *got = taken;
  return filled;
}

void CAudioQueue::FlushLocked() {
  while (!IsListEmpty(&ChunkList)) {
    AudioChunk* chunk = CONTAINING_RECORD(RemoveHeadList(&ChunkList), AudioChunk, Links);
    QueuedBytes -= chunk->Count;
    DropChunk(chunk);
  }
  ChunkCount = 0;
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
  CarryLeft = 0;
  CarryOffset = 0;
  memset(CarryBuffer, 0, CarryCapacity);
  KeReleaseSpinLock(&QueueLock, irql);
}

void CAudioQueue::StartDrain() {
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

// One frame per tick. A frame the queue could not fill stays in progress and is
// finished at a later tick, so it is never completed in place of a later frame.
void CAudioQueue::Drain() {
  if (!FrameInProgress) {
    if (QueuedBytes < kAudioDrainThreshold) return;
    PKSSTREAM_POINTER frame = CapturePinGetNextFrame(Pin);
    while (frame && !frame->StreamHeader) frame = CapturePinGetNextFrame(Pin);
    if (!frame) return;
    FrameInProgress = frame;
    FrameSize = frame->StreamHeader->FrameExtent;
    FrameFilled = 0;
  } else {
    ULONG missing = FrameSize - FrameFilled;
    if (QueuedBytes < (missing < kAudioDrainThreshold ? missing : kAudioDrainThreshold)) return;
  }
  PKSSTREAM_HEADER header = FrameInProgress->StreamHeader;
  auto* data = static_cast<PUCHAR>(header->Data);
  if (!data && FrameSize) return;
  ULONG got = 0;
  BOOLEAN full = Read(data + FrameFilled, FrameSize - FrameFilled, &got);
  FrameFilled += got;
  if (full && FrameFilled == FrameSize && InterlockedRead(&Running) > 0) {
    header->DataUsed = FrameFilled;
    FrameInProgress = nullptr;
    FrameFilled = 0;
    CapturePinCompleteFrame(Pin, kFrameComplete);
  }
}

// ---- CAudioSink -------------------------------------------------------------------

CAudioSink::CAudioSink(CCaptureDevice* device)
    : Pin(nullptr), BusyCount(0), Device(device), Resync(0), HeldSample{}, HeldBytes(0), BlockLeft(0) {
  KeInitializeMutex(&SinkMutex, 0);
}

CAudioSink::~CAudioSink() = default;

void CAudioSink::Attach(CCapturePin* pin) {
  KeWaitForSingleObject(&SinkMutex, Executive, KernelMode, FALSE, nullptr);
  Pin = pin;
  KeReleaseMutex(&SinkMutex, FALSE);
}

void CAudioSink::Detach() {
  if (!Pin) return;
  KeWaitForSingleObject(&SinkMutex, Executive, KernelMode, FALSE, nullptr);
  Pin = nullptr;
  KeReleaseMutex(&SinkMutex, FALSE);
}

// The busy count is raised before the pin is read: a pin that detached and then saw
// the count at 0 is never reached by a Push that read it earlier.
void CAudioSink::Push(const UCHAR* bytes, ULONG count, ULONG remaining) {
  InterlockedIncrement(&BusyCount);
  CCapturePin* pin = Pin;
  CAudioQueue* queue = pin ? CapturePinGetAudioQueue(pin) : nullptr;
  if (bytes) {
    if (queue && Resync) {
      queue->FlushAll();
      Resync = 0;
    }
    ULONG n = count < remaining ? count : remaining;
    if (n) ForwardSamples(queue, bytes, n, remaining);
  }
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
