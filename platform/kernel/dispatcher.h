// The dispatcher's internals, shared by the kernel layer's own files: the one
// dispatcher lock, the thread record behind KTHREAD, the clock and its queue.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "platform/kernel/ke.h"
#include "platform/kernel/kx.h"

struct _KTHREAD {
  DISPATCHER_HEADER Header;  // signalled when the thread has ended

  std::condition_variable wake;
  NTSTATUS waitStatus = STATUS_SUCCESS;
  bool waiting = false;
  bool alertable = false;
  bool alertPending = false;
  bool counted = false;  // started by the layer: counts for quiescence
  bool systemThread = false;
  KPRIORITY priority = 8;
  PKWAIT_BLOCK blocks = nullptr;
  ULONG blockCount = 0;
  WAIT_TYPE waitType = WaitAny;
  KWAIT_BLOCK builtinBlocks[THREAD_WAIT_OBJECTS];
  // Time-out of the current wait, in the clock's queue while `deadlineQueued`.
  kx::Ticks deadline = 0;
  uint64_t deadlineSequence = 0;
  bool deadlineQueued = false;
  // Real time: the instant the current wait sleeps until (its time-out, an expiry of a
  // timer it waits on, or for the DPC thread the next timer DPC); max: no time-out.
  kx::Ticks sleepsUntil = 0;
  bool firesTimerDpcs = false;  // the DPC thread
  std::string name;
};

namespace kx::core {

// Guards every dispatcher object, the clock's queue, the DPC and work queues.
std::mutex& Lock();
using Guard = std::unique_lock<std::mutex>;

// The calling thread's record; threads the layer did not start get one on first use.
PKTHREAD CurrentThread();

// Blocks the calling thread on `count` objects (none for a pure delay) until the
// wait is satisfied, alerted or times out at `deadline` (interrupt time; nullptr:
// never). Caller holds the lock and has checked IRQL.
NTSTATUS WaitLocked(Guard& guard, ULONG count, PVOID const* objects, WAIT_TYPE type, bool alertable,
                    const Ticks* deadline, PKWAIT_BLOCK blocks);
// Marks the object signalled state as changed and wakes the waiters it satisfies.
void SignalLocked(DISPATCHER_HEADER* header);
LONG SetEventLocked(PRKEVENT event);
// KeInsertQueueDpc with the lock already held.
BOOLEAN InsertQueueDpcLocked(PRKDPC dpc, PVOID arg1, PVOID arg2);
// The DPC thread, started on first use. In real time it also fires the timers that
// queue DPCs.
PKTHREAD DpcThreadLocked();

// Clock. Now() is the interrupt time.
Ticks NowLocked();
// Converts a kernel time-out (negative relative, positive absolute system time) into
// an interrupt-time deadline.
Ticks DeadlineFrom(LONGLONG timeout);
LONGLONG SystemTimeBase();

// Counted threads: created before their OS thread starts so no wake is missed.
// The record holds one reference, the thread's own, dropped when the thread ends.
PKTHREAD NewThreadRecord(const std::string& name, bool counted);
PKTHREAD NewThreadRecordLocked(const std::string& name, bool counted);
// Signals the thread object and stops counting the thread. Takes the lock.
void ThreadEnded(PKTHREAD thread);
// Starts an OS thread for a record made by NewThreadRecord*: `fn` runs at
// PASSIVE_LEVEL; PsTerminateSystemThread inside it ends the thread early.
void RunThread(PKTHREAD thread, std::function<void()> fn);

// Back to real time not yet started, virtual time at 0 and the queue empty (what
// ResetLayer does to the clock); returns what was still queued, one line each.
std::string ResetClock();

// Per-thread IRQL and held spin-lock count.
KIRQL& IrqlSlot();
int& SpinLocksHeld();

}  // namespace kx::core
