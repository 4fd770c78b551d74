// CAudioSink: the stream receiver's audio output; it forwards each span of audio bytes
// the parser finds to the attached audio pin's CAudioQueue. CAudioQueue: the pin's
// FIFO of byte chunks, drained by a 10 ms timer DPC into 10 ms audio frames, and the
// pin's sample timeline that times those frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/kernel.h"
#include "driver/source/avs_capture/frame_pin.h"
#include "platform/ks/ks.h"

class CCaptureDevice;
class CCapturePin;
class CAudioQueue;
class CVideoFrameWriter;

#define AUDIO_QUEUE_POOL_TAG KX_TAG('A', 'B', 'D', 'Q')

constexpr ULONG kAudioQueuePeriodMs = 10;
constexpr ULONG kAudioQueueCarryCapacity = 10000;
// The queue is bounded by bytes, not by a count of chunks (a few chunks can be far
// less than one late tick's audio): about a second of 48 kHz 16-bit stereo, so a
// drain that runs late loses nothing, and latency stays bounded.
constexpr ULONG kAudioQueueByteLimit = 192000;
// One sample of 16-bit stereo, the unit every rate's frames and blocks are made of.
constexpr ULONG kAudioSampleBytes = 4;
// 10 ms of 48 kHz 16-bit stereo: the drain waits for this much before it takes a frame.
constexpr ULONG kAudioDrainThreshold = 1920;
// The drain timer's first due time: 10 ms, relative, in 100 ns units.
constexpr LONGLONG kAudioDrainDueTime = -100000;
// Bytes queued below the threshold go out as a short frame once nothing has come for
// this long (100 ns units): the sound stopped (a protected source, a signal gone), and
// the last of it would wait for bytes that do not come. Longer than the slowest
// stream's period, whose audio comes once a period.
constexpr ULONGLONG kAudioIdleTail = 1000000;

// The capture pin's audio queue, or null (the pins with the audio flag own one).
CAudioQueue* CapturePinGetAudioQueue(CCapturePin* pin);

struct AudioChunk {
  LIST_ENTRY Links;
  PUCHAR Data;  // exactly Count bytes, tag "ABDQ"
  ULONG Count;
  ULONGLONG Position;  // of its first byte on the queue's timeline
  UCHAR Resync;        // it begins where the stream was resynchronised
};

class CAudioQueue {
 public:
  // PASSIVE_LEVEL. A zero-filled non-paged queue ("Krel") with its carry buffer, or
  // null when memory is short. The pin builds it with (pin, 10, 10000, 192000).
  static CAudioQueue* Create(CCapturePin* pin, ULONG periodMs = kAudioQueuePeriodMs,
                             ULONG carryCapacity = kAudioQueueCarryCapacity,
                             ULONG byteLimit = kAudioQueueByteLimit);
  // PASSIVE_LEVEL. Stops the drain, flushes and frees the queue (the pin's destructor).
  void Destroy();

  // IRQL <= DISPATCH_LEVEL. TRUE when the chunk was queued; a chunk that would take
  // the queued bytes past the byte limit drops the oldest whole chunks first.
  BOOLEAN Push(const UCHAR* bytes, ULONG count);
  // The same for one chunk of `headCount` bytes at `head` followed by `count` at `bytes`.
  BOOLEAN Push(const UCHAR* head, ULONG headCount, const UCHAR* bytes, ULONG count);
  // `count` bytes of sound the stream did not carry take their place on the timeline:
  // the frame before them ends short, and the next, flagged, is stamped past them.
  void Skip(ULONG count);
  // IRQL <= DISPATCH_LEVEL. TRUE when `wanted` bytes were copied; *got the bytes copied
  // and, when any were, *position (unless null) the timeline position of the first.
  BOOLEAN Read(PUCHAR destination, ULONG wanted, PULONG got, PULONGLONG position = nullptr);
  // IRQL <= DISPATCH_LEVEL. Drops every chunk (the carry stays).
  void Flush();
  // IRQL <= DISPATCH_LEVEL. Flush, and the carry emptied and zero-filled; the timeline
  // starts again at the next frame, which is timed as a first frame.
  void FlushAll();
  // IRQL <= DISPATCH_LEVEL. The sink's resynchronisation after a settle period. While
  // the pin runs, what is queued stays and is delivered: the last frame before the
  // point is completed with what it holds, and the next chunk queued begins a frame
  // timed as a first frame. Out of RUN, FlushAll.
  void Resync();

  // DISPATCH_LEVEL, from the pin's CompleteFrame for the frame the drain completes:
  // its presentation time before LATENCY. `time` is the pin's own figure for it; the
  // first frame after RUN (or after FlushAll) keeps it and anchors the timeline, every
  // later one is the anchor's time plus the span of bytes from the anchor's first byte
  // to its own at `byteRate` bytes per second. *lost is set for a frame that does not
  // begin where the last one ended (bytes were lost between) and for the anchor after
  // a FlushAll; *resumed for that anchor alone: the first frame after the rebase.
  LONGLONG FrameTime(LONGLONG time, ULONG byteRate, BOOLEAN* lost, BOOLEAN* resumed);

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
  ULONG ByteLimit;  // queued bytes a push may not take the queue past
  ULONG ChunkCount;
  ULONG QueuedBytes;
  ULONG CarryCapacity;
  ULONG CarryLeft;
  ULONG CarryOffset;
  PUCHAR CarryBuffer;
  // The timeline, under the queue lock: a byte's position is the count of bytes that
  // came to the queue before it, so it is the bytes read into frames plus the bytes
  // lost before it. Lost bytes (dropped for room, allocations that failed, a chunk
  // remainder beyond the carry, a flush) are counted while the pin runs.
  ULONGLONG ArrivedBytes;   // position of the next byte to come
  volatile LONG64 ArrivedAt;  // interrupt time of the last push (read by the drain unlocked)
  ULONGLONG CarryPosition;  // of the carry's next byte
  ULONGLONG LostBytes;
  UCHAR Rebase;  // FlushAll: the drain restarts the timeline
  UCHAR ResyncNext;    // the next chunk queued begins where the stream was resynchronised
  ULONG ResyncChunks;  // chunks queued that begin so
  ULONG Period;
  KTIMER DrainTimer;
  KDPC DrainDpc;
  volatile LONG Running;
  CCapturePin* Pin;
  PKSSTREAM_POINTER FrameInProgress;
  ULONG FrameSize;
  ULONG FrameFilled;  // bytes already read into the frame in progress
  ULONG FrameBytes;   // bytes of the frame being completed (its DataUsed as filled)
  // The drain's own (the DPC's and FrameTime's): where the frame in progress begins,
  // where the next frame begins when nothing is lost, and the anchor of the timing.
  ULONGLONG FramePosition;
  ULONGLONG NextFramePosition;
  ULONGLONG AnchorPosition;
  LONGLONG AnchorTime;
  UCHAR Anchored;
  UCHAR Rebased;  // the anchor to come follows a FlushAll

 private:
  CAudioQueue() = default;
  ~CAudioQueue() = default;
  void Drain();
  // Reads the rest of the frame in progress; TRUE when it is full. *gap: it ends where
  // bytes were lost (the next byte queued does not follow its last) or where the stream
  // was resynchronised, so it is complete with what it holds, and the next frame begins
  // after the loss or at the resynchronisation.
  BOOLEAN FillFrame(PUCHAR data, BOOLEAN* gap);
  // TRUE when the bytes the drain would read next (into the frame in progress when
  // `begun`) are followed by a resynchronisation point: none to come can follow them,
  // so they are not held back for more.
  BOOLEAN TailBeforeResync(BOOLEAN begun);
  void DropChunk(AudioChunk* chunk);
  // Under the queue lock. With `follows` (not null), stops before bytes that do not
  // follow the last one read, and before a resynchronisation point (*gap set): *follows
  // is where the next must lie, ~0 when nothing has been read into the destination, and
  // then moves past the bytes read. *rebase: the destination begins at such a point.
  BOOLEAN ReadLocked(PUCHAR destination, ULONG wanted, PULONG got, PULONGLONG position, PULONGLONG follows = nullptr,
                     BOOLEAN* gap = nullptr, BOOLEAN* rebase = nullptr);
  void FlushLocked();
  void CountLost(ULONGLONG bytes);
};

class CAudioSink {
 public:
  // `video`: the receiver's video writer, whose frames the sound starts with (none:
  // the sound starts at once).
  explicit CAudioSink(CCaptureDevice* device, CVideoFrameWriter* video = nullptr);
  ~CAudioSink();

  // PASSIVE_LEVEL, under the sink mutex. Attach makes the sound wait for a frame's
  // start (see AwaitFrame).
  void Attach(CCapturePin* pin);
  void Detach();
  // DISPATCH_LEVEL, from the parser while a settle timer runs: the attached pin's queue
  // resynchronises (CAudioQueue::Resync; without one, the next Push that finds one), and
  // the sound waits for a frame's start.
  void RequestResync();
  // DISPATCH_LEVEL, from the parser (under the receiver's parse lock): forwards
  // min(count, remaining) bytes of the audio block whose `remaining` bytes are still to
  // come to the attached pin's queue, in whole samples: the part of a sample a span
  // ends in is held and goes with the block's next span. Dropped without a pin or
  // queue (the samples are still followed, so a pin attached part-way starts on a whole
  // one).
  void Push(const UCHAR* bytes, ULONG count, ULONG remaining);
  // A period of the stream came with `count` bytes fewer than its sound (the board's
  // receiver muted while it set its audio up): once the sound has started, the queue
  // keeps their place, so what follows stays at its own time.
  void Missing(ULONG count);

  // Fields used.
  CCapturePin* volatile Pin;
  KMUTEX SinkMutex;
  // Held for the duration of each Push; a stopping pin detaches and then waits until
  // it reads 0, so no Push still reaches its queue.
  volatile LONG BusyCount;
  CCaptureDevice* Device;
  volatile UCHAR Resync;  // a settle period the pin's queue has not been told of
  // The samples of the parser's blocks, touched by Push only. The bytes of a sample
  // that the last span ended in the middle of, and what that span's block still had
  // to come: a span whose `remaining` differs begins another block (the parser gave up
  // the last one part-way), and the unfinished sample goes.
  UCHAR HeldSample[kAudioSampleBytes];
  ULONG HeldBytes;
  ULONG BlockLeft;
  // The sound starts with a frame: after an attach or a resync, while the device
  // streams video, nothing goes to the queue until the video writer has begun a frame
  // (its count of frames begun passes the one noted here); the audio block that
  // follows that frame's first video block is the first delivered.
  CVideoFrameWriter* VideoWriter;
  UCHAR AwaitFrame;
  ULONG GateFrames;

 private:
  void ForwardSamples(CAudioQueue* queue, const UCHAR* bytes, ULONG count, ULONG remaining);
  void AwaitNextFrame();
  // TRUE while the sound still waits for a frame's start.
  BOOLEAN StillAwaitingFrame();
};
