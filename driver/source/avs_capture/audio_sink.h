// CAudioSink: the stream receiver's audio output; it forwards each span of audio bytes
// the parser finds to the attached audio pin's CAudioQueue. CAudioQueue: the pin's
// short FIFO of byte chunks, drained by a 10 ms timer DPC into 10 ms audio frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/kernel.h"
#include "driver/source/avs_capture/frame_pin.h"
#include "platform/ks/ks.h"

class CCaptureDevice;
class CCapturePin;
class CAudioQueue;

#define AUDIO_QUEUE_POOL_TAG KX_TAG('A', 'B', 'D', 'Q')

constexpr ULONG kAudioQueuePeriodMs = 10;
constexpr ULONG kAudioQueueCarryCapacity = 10000;
constexpr ULONG kAudioQueueChunkLimit = 5;
// One sample of 16-bit stereo, the unit every rate's frames and blocks are made of.
constexpr ULONG kAudioSampleBytes = 4;
// 10 ms of 48 kHz 16-bit stereo: the drain waits for this much before it takes a frame.
constexpr ULONG kAudioDrainThreshold = 1920;
// The drain timer's first due time: 10 ms, relative, in 100 ns units.
constexpr LONGLONG kAudioDrainDueTime = -100000;

// The capture pin's audio queue, or null (the pins with the audio flag own one).
CAudioQueue* CapturePinGetAudioQueue(CCapturePin* pin);

struct AudioChunk {
  LIST_ENTRY Links;
  PUCHAR Data;  // exactly Count bytes, tag "ABDQ"
  ULONG Count;
};

class CAudioQueue {
 public:
  // PASSIVE_LEVEL. A zero-filled non-paged queue ("Krel") with its carry buffer, or
  // null when memory is short. The pin builds it with (pin, 10, 10000, 5).
  static CAudioQueue* Create(CCapturePin* pin, ULONG periodMs = kAudioQueuePeriodMs,
                             ULONG carryCapacity = kAudioQueueCarryCapacity,
                             ULONG chunkLimit = kAudioQueueChunkLimit);
  // PASSIVE_LEVEL. Stops the drain, flushes and frees the queue (the pin's destructor).
  void Destroy();

  // IRQL <= DISPATCH_LEVEL. TRUE when the chunk was queued; a sixth chunk drops the
  // oldest one first.
  BOOLEAN Push(const UCHAR* bytes, ULONG count);
  // The same for one chunk of `headCount` bytes at `head` followed by `count` at `bytes`.
  BOOLEAN Push(const UCHAR* head, ULONG headCount, const UCHAR* bytes, ULONG count);
  // IRQL <= DISPATCH_LEVEL. TRUE when `wanted` bytes were copied; *got the bytes copied.
  BOOLEAN Read(PUCHAR destination, ULONG wanted, PULONG got);
  // IRQL <= DISPATCH_LEVEL. Drops every chunk (the carry stays).
  void Flush();
  // IRQL <= DISPATCH_LEVEL. Flush, and the carry emptied and zero-filled (the sink's
  // resynchronisation after a settle period).
  void FlushAll();

  // PASSIVE_LEVEL, from the pin: entering RUN (running += 1, timer armed 10 ms, period
  // `period`) and leaving it (running -= 1, timer cancelled, queued DPCs flushed, the
  // frame in progress forgotten: the pin cancels its frames).
  void StartDrain();
  void StopDrain();

  static void OnDrainTimer(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);

  // Fields, in order.
  LIST_ENTRY ChunkList;
  NPAGED_LOOKASIDE_LIST ChunkLookaside;
  KSPIN_LOCK QueueLock;
  ULONG ChunkLimit;
  ULONG ChunkCount;
  ULONG QueuedBytes;
  ULONG CarryCapacity;
  ULONG CarryLeft;
  ULONG CarryOffset;
  PUCHAR CarryBuffer;
  ULONG Period;
  KTIMER DrainTimer;
  KDPC DrainDpc;
  volatile LONG Running;
  CCapturePin* Pin;
  PKSSTREAM_POINTER FrameInProgress;
  ULONG FrameSize;
  ULONG FrameFilled;  // bytes already read into the frame in progress

 private:
  CAudioQueue() = default;
  ~CAudioQueue() = default;
  void Drain();
  void DropChunk(AudioChunk* chunk);
  // Under the queue lock.
  void FlushLocked();
};

class CAudioSink {
 public:
  explicit CAudioSink(CCaptureDevice* device);
  ~CAudioSink();

  // PASSIVE_LEVEL, under the sink mutex.
  void Attach(CCapturePin* pin);
  void Detach();
  // DISPATCH_LEVEL, from the parser (under the receiver's parse lock): forwards
  // min(count, remaining) bytes of the audio block whose `remaining` bytes are still to
  // come to the attached pin's queue, in whole samples: the part of a sample a span
  // ends in is held and goes with the block's next span. Dropped without a pin or
  // queue (the samples are still followed, so a pin attached part-way starts on a whole
  // one).
  void Push(const UCHAR* bytes, ULONG count, ULONG remaining);

  // Fields used.
  CCapturePin* volatile Pin;
  KMUTEX SinkMutex;
  // Held for the duration of each Push; a stopping pin detaches and then waits until
  // it reads 0, so no Push still reaches its queue.
  volatile LONG BusyCount;
  CCaptureDevice* Device;
  volatile UCHAR Resync;  // set by the parser during a settle period
  // The samples of the parser's blocks, touched by Push only. The bytes of a sample
  // that the last span ended in the middle of, and what that span's block still had
  // to come: a span whose `remaining` differs begins another block (the parser gave up
  // the last one part-way), and the unfinished sample goes.
  UCHAR HeldSample[kAudioSampleBytes];
  ULONG HeldBytes;
  ULONG BlockLeft;

 private:
  void ForwardSamples(CAudioQueue* queue, const UCHAR* bytes, ULONG count, ULONG remaining);
};
