// The dispatcher: waits on events, mutexes, semaphores, timers and threads; the
// clock (real or virtual) with its expiry queue; quiescence for virtual time.
//
// One lock guards all dispatcher state, as the kernel's dispatcher lock does. A
// thread the layer started is "running" for quiescence unless it is blocked inside
// WaitLocked; whoever satisfies its wait counts it as running again before it has
// even woken, so Advance never sees a quiescent moment that is not real.
//
// Expiries in virtual time are fired by Advance. In real time no thread of its own
// keeps the clock: a waiting thread sleeps until its own time-out or the expiry of a
// timer it waits on and then fires what is due, the DPC thread does the same for
// timers that queue a DPC, and whoever looks at a timer (sets, cancels, reads or
// waits on it) first fires what is due. An expiry nobody waits for and that queues no
// DPC has no effect until someone looks, so none needs a thread woken at its instant,
// and a thread's wake-up at its instant needs no hand-off from another.

#include "platform/kernel/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

#include "platform/kernel/internal.h"

namespace kx::core {
namespace {

// The dispatcher's state lives for the whole process and is never destroyed: layer
// threads may still be blocked on it while the process exits.
std::mutex& g_lock = *new std::mutex;
std::condition_variable& g_quiescent = *new std::condition_variable;  // the running count reached 0
int g_running = 0;                                  // counted threads not blocked in a layer wait
std::set<PKTHREAD>& g_counted = *new std::set<PKTHREAD>;  // for the watchdog's report
uint64_t g_sequence = 0;
bool g_virtual = false;
bool g_clockStarted = false;
bool g_advancing = false;
constexpr Ticks kNoTimeOut = std::numeric_limits<Ticks>::max();
Ticks g_virtualNow = 0;
auto g_realStart = std::chrono::steady_clock::now();
LONGLONG g_systemBase = 0;

struct TimerOrder {
  bool operator()(const KTIMER* a, const KTIMER* b) const {
    return a->DueTime != b->DueTime ? a->DueTime < b->DueTime : a->Sequence < b->Sequence;
  }
};
struct DeadlineOrder {
  bool operator()(const _KTHREAD* a, const _KTHREAD* b) const {
    return a->deadline != b->deadline ? a->deadline < b->deadline
                                      : a->deadlineSequence < b->deadlineSequence;
  }
};
std::set<KTIMER*, TimerOrder>& g_timers = *new std::set<KTIMER*, TimerOrder>;
std::set<PKTHREAD, DeadlineOrder>& g_deadlines = *new std::set<PKTHREAD, DeadlineOrder>;

thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local int t_spinLocks = 0;

// 2026-01-01 00:00 UTC as system time, so virtual runs give the same dates every time.
constexpr LONGLONG kVirtualSystemBase = 133'802'208'000'000'000LL;

void InitSystemBase() {
  if (g_systemBase != 0) return;
  if (g_virtual) {
    g_systemBase = kVirtualSystemBase;
    return;
  }
  // Unix epoch in system time, plus now.
  constexpr LONGLONG kUnixEpoch = 116'444'736'000'000'000LL;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  g_systemBase = kUnixEpoch + std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

Ticks RealNow() {
  auto elapsed = std::chrono::steady_clock::now() - g_realStart;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
}

void CountRunning(PKTHREAD thread, int delta) {
  if (!thread->counted) return;
  g_running += delta;
  if (g_running == 0) g_quiescent.notify_all();
}

bool IsSignaledFor(DISPATCHER_HEADER* header, PKTHREAD thread) {
  if (header->Type == KxObjectMutant) {
    auto* mutex = reinterpret_cast<PKMUTEX>(header);
    return header->SignalState > 0 || mutex->OwnerThread == thread;
  }
  return header->SignalState > 0;
}

void Consume(DISPATCHER_HEADER* header, PKTHREAD thread) {
  switch (header->Type) {
    case KxObjectSynchronizationEvent:
    case KxObjectSynchronizationTimer:
      header->SignalState = 0;
      break;
    case KxObjectSemaphore:
      header->SignalState--;
      break;
    case KxObjectMutant: {
      auto* mutex = reinterpret_cast<PKMUTEX>(header);
      mutex->OwnerThread = thread;
      header->SignalState--;
      break;
    }
    default:  // notification objects and threads stay signalled
      break;
  }
}

void RemoveDeadline(PKTHREAD thread) {
  if (thread->deadlineQueued) {
    g_deadlines.erase(thread);
    thread->deadlineQueued = false;
  }
}

void Unwait(PKTHREAD thread, NTSTATUS status) {
  for (ULONG i = 0; i < thread->blockCount; ++i) RemoveEntryList(&thread->blocks[i].WaitListEntry);
  thread->blockCount = 0;
  thread->blocks = nullptr;
  RemoveDeadline(thread);
  thread->waiting = false;
  thread->waitStatus = status;
  CountRunning(thread, +1);
  thread->wake.notify_one();
}

bool AllSignaled(PKTHREAD thread) {
  for (ULONG i = 0; i < thread->blockCount; ++i) {
    if (!IsSignaledFor(static_cast<DISPATCHER_HEADER*>(thread->blocks[i].Object), thread)) return false;
  }
  return true;
}

void StartClockLocked() {
  if (g_clockStarted) return;
  g_clockStarted = true;
  InitSystemBase();
}

bool IsTimer(const DISPATCHER_HEADER* header) {
  return header->Type == KxObjectNotificationTimer || header->Type == KxObjectSynchronizationTimer;
}

// Wakes `thread` when it sleeps past `due`; it works out its instant again.
void WakeBeforeLocked(PKTHREAD thread, Ticks due) {
  if (!thread->waiting || due >= thread->sleepsUntil) return;
  thread->sleepsUntil = due;
  thread->wake.notify_one();
}

// Real time: the timer was queued to expire at its due time. The threads that sleep
// past it and must see it are woken: those waiting on it and, for a timer that queues
// a DPC, the DPC thread.
void NoteExpiryLocked(KTIMER* timer) {
  if (g_virtual) return;
  const Ticks due = static_cast<Ticks>(timer->DueTime);
  for (PLIST_ENTRY e = timer->Header.WaitListHead.Flink; e != &timer->Header.WaitListHead; e = e->Flink) {
    WakeBeforeLocked(CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry)->Thread, due);
  }
  if (timer->Dpc) WakeBeforeLocked(DpcThreadLocked(), due);
}

void InsertTimerLocked(KTIMER* timer) {
  timer->Sequence = ++g_sequence;
  timer->Header.Inserted = 1;
  g_timers.insert(timer);
  NoteExpiryLocked(timer);
}

// Sets a queued timer to `due` as a fresh insertion would. When no entry of the queue
// lies between its old and its new place (the common re-arm to the same instant), it
// stays in its node and only takes a new sequence number: the order is the one a
// removal and insertion would give, at a fraction of the cost.
void RequeueTimerLocked(KTIMER* timer, Ticks due) {
  auto it = g_timers.find(timer);
  auto next = std::next(it);
  const bool before = it == g_timers.begin() || static_cast<Ticks>((*std::prev(it))->DueTime) <= due;
  const bool after = next == g_timers.end() || static_cast<Ticks>((*next)->DueTime) > due;
  if (!before || !after) {
    g_timers.erase(it);
    timer->DueTime = static_cast<ULONGLONG>(due);
    InsertTimerLocked(timer);
    return;
  }
  timer->DueTime = static_cast<ULONGLONG>(due);
  timer->Sequence = ++g_sequence;
  NoteExpiryLocked(timer);
}

// The queue's earliest instant, or -1.
Ticks EarliestLocked() {
  Ticks t = -1;
  if (!g_timers.empty()) t = static_cast<Ticks>((*g_timers.begin())->DueTime);
  if (!g_deadlines.empty()) {
    Ticks d = (*g_deadlines.begin())->deadline;
    if (t < 0 || d < t) t = d;
  }
  return t;
}

void ExpireTimerLocked(KTIMER* timer, Ticks now) {
  g_timers.erase(timer);
  timer->Header.Inserted = 0;
  timer->Header.SignalState = 1;
  SignalLocked(&timer->Header);
  if (timer->Dpc) {
    LARGE_INTEGER system;
    system.QuadPart = g_systemBase + now;
    InsertQueueDpcLocked(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(system.u.LowPart)),
                         reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(system.u.HighPart)));
  }
  if (timer->Period > 0) {
    Ticks next = static_cast<Ticks>(timer->DueTime) + ms(timer->Period);
    if (next <= now) next = now + ms(timer->Period);  // real time fell behind: skip, never burst
    timer->DueTime = static_cast<ULONGLONG>(next);
    InsertTimerLocked(timer);
  }
}

// Fires every expiry due at or before `now`, in due-time then insertion order.
void FireDueLocked(Ticks now) {
  for (;;) {
    KTIMER* timer = g_timers.empty() ? nullptr : *g_timers.begin();
    PKTHREAD thread = g_deadlines.empty() ? nullptr : *g_deadlines.begin();
    bool timerDue = timer && static_cast<Ticks>(timer->DueTime) <= now;
    bool threadDue = thread && thread->deadline <= now;
    if (!timerDue && !threadDue) return;
    bool takeTimer = timerDue && (!threadDue || static_cast<Ticks>(timer->DueTime) < thread->deadline ||
                                  (static_cast<Ticks>(timer->DueTime) == thread->deadline &&
                                   timer->Sequence < thread->deadlineSequence));
    if (takeTimer) {
      ExpireTimerLocked(timer, now);
    } else {
      Unwait(thread, STATUS_TIMEOUT);
    }
  }
}

// Real time: fires whatever is due before a timer's state is looked at.
void CatchUpLocked() {
  if (!g_virtual && g_clockStarted) FireDueLocked(RealNow());
}

// Real time: the instant `thread` must wake at to fire what its wait depends on.
Ticks WakeInstantLocked(PKTHREAD thread) {
  if (g_virtual) return kNoTimeOut;
  Ticks until = kNoTimeOut;
  // A reset of the layer drops the queue's entries: a dropped one wakes nobody.
  if (thread->deadlineQueued && g_deadlines.count(thread)) until = thread->deadline;
  for (ULONG i = 0; i < thread->blockCount; ++i) {
    auto* timer = static_cast<KTIMER*>(thread->blocks[i].Object);
    if (IsTimer(&timer->Header) && g_timers.count(timer)) until = std::min(until, static_cast<Ticks>(timer->DueTime));
  }
  if (thread->firesTimerDpcs) {
    for (const KTIMER* timer : g_timers) {
      if (!timer->Dpc) continue;
      until = std::min(until, static_cast<Ticks>(timer->DueTime));
      break;
    }
  }
  return until;
}

// Blocks until someone ends the wait. In real time the thread also wakes at its
// instant and fires what is due, its own time-out or timer among it.
void SleepLocked(Guard& guard, PKTHREAD thread) {
  while (thread->waiting) {
    const Ticks until = WakeInstantLocked(thread);
    thread->sleepsUntil = until;
    if (until == kNoTimeOut) {
      thread->wake.wait(guard);
    } else if (RealNow() < until) {
      thread->wake.wait_until(guard, g_realStart + std::chrono::nanoseconds(until * 100));
    } else {
      FireDueLocked(RealNow());
    }
  }
}

std::string RunningReport() {
  std::string names;
  for (PKTHREAD t : g_counted) {
    if (!t->waiting) names += " '" + t->name + "'";
  }
  return names;
}

void WaitQuiescentLocked(Guard& guard) {
  using namespace std::chrono_literals;
  if (!g_quiescent.wait_for(guard, 120s, [] { return g_running == 0; })) {
    internal::Fatal("the layer's threads did not settle within 120 s (still running:" + RunningReport() +
                    "); a thread spins or blocks outside the layer's waits");
  }
}

}  // namespace

std::string ResetClock() {
  Guard guard(g_lock);
  if (g_advancing) internal::Fatal("the layer was reset while Advance was running");
  // A layer thread still at work from the last test (the USB bus finishing a pass)
  // would read the clock after the reset and start it in real time under the next
  // test: the reset waits until every one of them is blocked.
  WaitQuiescentLocked(guard);
  std::string left;
  if (!g_timers.empty()) left += std::to_string(g_timers.size()) + " timers still queued\n";
  if (!g_deadlines.empty()) {
    left += std::to_string(g_deadlines.size()) + " layer threads waiting with a time-out:";
    for (PKTHREAD t : g_deadlines) left += " '" + t->name + "'";
    left += "\n";
  }
  // Their owners are gone: an expiry must not reach them in the next test's time.
  g_timers.clear();
  g_deadlines.clear();
  g_virtual = false;
  g_clockStarted = false;
  g_virtualNow = 0;
  g_systemBase = 0;
  g_realStart = std::chrono::steady_clock::now();
  return left;
}

std::mutex& Lock() { return g_lock; }
KIRQL& IrqlSlot() { return t_irql; }
int& SpinLocksHeld() { return t_spinLocks; }

Ticks NowLocked() {
  StartClockLocked();
  return g_virtual ? g_virtualNow : RealNow();
}

LONGLONG SystemTimeBase() {
  Guard guard(g_lock);
  StartClockLocked();
  return g_systemBase;
}

Ticks DeadlineFrom(LONGLONG timeout) {
  Ticks now = NowLocked();
  if (timeout < 0) return now - timeout;
  Ticks absolute = timeout - g_systemBase;
  return absolute < now ? now : absolute;
}

void SignalLocked(DISPATCHER_HEADER* header) {
  bool progress = true;
  while (progress && !IsListEmpty(&header->WaitListHead)) {
    progress = false;
    for (PLIST_ENTRY e = header->WaitListHead.Flink; e != &header->WaitListHead; e = e->Flink) {
      auto* block = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
      PKTHREAD thread = block->Thread;
      if (!IsSignaledFor(header, thread)) {
        // A mutex owned by someone else, or the object was consumed.
        if (header->SignalState <= 0) return;
        continue;
      }
      if (block->WaitType == WaitAny) {
        Consume(header, thread);
        Unwait(thread, STATUS_WAIT_0 + block->WaitKey);
        progress = true;
        break;  // the list changed: walk again from the head
      }
      if (AllSignaled(thread)) {
        for (ULONG i = 0; i < thread->blockCount; ++i)
          Consume(static_cast<DISPATCHER_HEADER*>(thread->blocks[i].Object), thread);
        Unwait(thread, STATUS_WAIT_0);
        progress = true;
        break;
      }
    }
  }
}

LONG SetEventLocked(PRKEVENT event) {
  LONG previous = event->Header.SignalState;
  if (previous == 0) {
    event->Header.SignalState = 1;
    SignalLocked(&event->Header);
  }
  return previous;
}

NTSTATUS WaitLocked(Guard& guard, ULONG count, PVOID const* objects, WAIT_TYPE type, bool alertable,
                    const Ticks* deadline, PKWAIT_BLOCK blocks) {
  PKTHREAD thread = CurrentThread();
  CatchUpLocked();
  if (count > 0) {
    if (type == WaitAny) {
      for (ULONG i = 0; i < count; ++i) {
        auto* header = static_cast<DISPATCHER_HEADER*>(objects[i]);
        if (IsSignaledFor(header, thread)) {
          Consume(header, thread);
          return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
        }
      }
    } else {
      bool all = true;
      for (ULONG i = 0; i < count && all; ++i)
        all = IsSignaledFor(static_cast<DISPATCHER_HEADER*>(objects[i]), thread);
      if (all) {
        for (ULONG i = 0; i < count; ++i) Consume(static_cast<DISPATCHER_HEADER*>(objects[i]), thread);
        return STATUS_WAIT_0;
      }
    }
  }
  if (alertable && thread->alertPending) {
    thread->alertPending = false;
    return STATUS_ALERTED;
  }
  Ticks now = NowLocked();
  if (deadline && *deadline <= now) return STATUS_TIMEOUT;

  if (count > 0 && !blocks) blocks = thread->builtinBlocks;
  for (ULONG i = 0; i < count; ++i) {
    blocks[i].Thread = thread;
    blocks[i].Object = objects[i];
    blocks[i].WaitKey = static_cast<USHORT>(i);
    blocks[i].WaitType = static_cast<USHORT>(type);
    InsertTailList(&static_cast<DISPATCHER_HEADER*>(objects[i])->WaitListHead, &blocks[i].WaitListEntry);
  }
  thread->blocks = blocks;
  thread->blockCount = count;
  thread->waitType = type;
  thread->alertable = alertable;
  thread->waiting = true;
  thread->waitStatus = STATUS_PENDING;
  if (deadline) {
    thread->deadline = *deadline;
    thread->deadlineSequence = ++g_sequence;
    thread->deadlineQueued = true;
    g_deadlines.insert(thread);
  }
  CountRunning(thread, -1);
  SleepLocked(guard, thread);
  return thread->waitStatus;
}

PKTHREAD NewThreadRecordLocked(const std::string& name, bool counted) {
  void* body = internal::CreateObject(sizeof(_KTHREAD), *PsThreadType, [](void* b) {
    static_cast<_KTHREAD*>(b)->~_KTHREAD();
  });
  auto* thread = new (body) _KTHREAD();
  thread->Header.Type = KxObjectThread;
  InitializeListHead(&thread->Header.WaitListHead);
  thread->name = name;
  thread->counted = counted;
  if (counted) {
    g_counted.insert(thread);
    CountRunning(thread, +1);
  }
  return thread;
}

PKTHREAD NewThreadRecord(const std::string& name, bool counted) {
  Guard guard(g_lock);
  return NewThreadRecordLocked(name, counted);
}

void ThreadEnded(PKTHREAD thread) {
  Guard guard(g_lock);
  thread->Header.SignalState = 1;
  SignalLocked(&thread->Header);
  if (thread->counted) {
    g_counted.erase(thread);
    CountRunning(thread, -1);
  }
}

}  // namespace kx::core

// ---- the control API ------------------------------------------------------------

namespace kx::clock {
using namespace kx::core;

void UseVirtualTime() {
  Guard guard(g_lock);
  if (g_virtual) return;
  if (g_clockStarted) internal::Fatal("virtual time must be chosen before the clock is first used");
  g_virtual = true;
  StartClockLocked();
}

bool IsVirtual() {
  Guard guard(g_lock);
  return g_virtual;
}

Ticks Now() {
  Guard guard(g_lock);
  return NowLocked();
}

static void RequireOutsideLayer(const char* what) {
  if (CurrentThread()->counted)
    internal::Fatal(std::string(what) + " is called from a thread the layer started; call it from the test's thread");
}

void Advance(Ticks d) {
  if (d < 0) internal::Fatal("Advance with a negative duration");
  RequireOutsideLayer("Advance");
  Guard guard(g_lock);
  if (!g_virtual) internal::Fatal("Advance needs virtual time");
  if (g_advancing) internal::Fatal("Advance is already running on another thread");
  g_advancing = true;
  Ticks target = NowLocked() + d;
  for (;;) {
    WaitQuiescentLocked(guard);
    Ticks next = EarliestLocked();
    if (next < 0 || next > target) break;
    g_virtualNow = std::max(g_virtualNow, next);
    FireDueLocked(g_virtualNow);
  }
  g_virtualNow = target;
  FireDueLocked(g_virtualNow);  // nothing is due here unless queued at the target itself
  WaitQuiescentLocked(guard);
  g_advancing = false;
}

void Quiesce() {
  RequireOutsideLayer("Quiesce");
  Guard guard(g_lock);
  WaitQuiescentLocked(guard);
}

bool RunUntil(const std::function<bool()>& done, Ticks limit) {
  RequireOutsideLayer("RunUntil");
  Guard guard(g_lock);
  if (!g_virtual) {
    guard.unlock();
    auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit * 100);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  Ticks end = NowLocked() + limit;
  for (;;) {
    WaitQuiescentLocked(guard);
    guard.unlock();
    bool finished = done();
    guard.lock();
    if (finished) return true;
    Ticks next = EarliestLocked();
    if (next < 0 || next > end) return false;
    g_virtualNow = std::max(g_virtualNow, next);
    FireDueLocked(g_virtualNow);
  }
}

}  // namespace kx::clock

namespace kx {

void AlertThread(struct _KTHREAD* thread) {
  core::Guard guard(core::Lock());
  if (thread->waiting && thread->alertable) {
    core::Unwait(thread, STATUS_ALERTED);
  } else {
    thread->alertPending = true;
  }
}

}  // namespace kx

// ---- dispatcher objects ----------------------------------------------------------
using namespace kx::core;
using kx::Ticks;

static void InitHeader(DISPATCHER_HEADER* header, UCHAR type, LONG state) {
  header->Type = type;
  header->Inserted = 0;
  header->SignalState = state;
  InitializeListHead(&header->WaitListHead);
}

KX_API void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  InitHeader(&event->Header,
             type == NotificationEvent ? KxObjectNotificationEvent : KxObjectSynchronizationEvent,
             state ? 1 : 0);
}

KX_API LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
  kx::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
  Guard guard(Lock());
  return SetEventLocked(event);
}

KX_API LONG KeResetEvent(PRKEVENT event) {
  kx::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
  Guard guard(Lock());
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 0;
  return previous;
}

KX_API void KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

KX_API LONG KeReadStateEvent(PRKEVENT event) {
  Guard guard(Lock());
  return event->Header.SignalState;
}

KX_API LONG KePulseEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
  Guard guard(Lock());
  LONG previous = SetEventLocked(event);
  event->Header.SignalState = 0;
  return previous;
}

KX_API void KeInitializeMutex(PRKMUTEX mutex, ULONG) {
  InitHeader(&mutex->Header, KxObjectMutant, 1);
  mutex->OwnerThread = nullptr;
  mutex->Abandoned = FALSE;
}

KX_API LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
  Guard guard(Lock());
  if (mutex->OwnerThread != CurrentThread() || mutex->Header.SignalState > 0) {
    guard.unlock();
    kx::internal::Fatal("KeReleaseMutex by a thread that does not own the mutex");
  }
  LONG previous = mutex->Header.SignalState;
  mutex->Header.SignalState++;
  if (mutex->Header.SignalState > 0) {
    mutex->OwnerThread = nullptr;
    SignalLocked(&mutex->Header);
  }
  return previous;
}

KX_API LONG KeReadStateMutex(PRKMUTEX mutex) {
  Guard guard(Lock());
  return mutex->Header.SignalState;
}

KX_API void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit) {
  InitHeader(&semaphore->Header, KxObjectSemaphore, count);
  semaphore->Limit = limit;
}

KX_API LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN) {
  kx::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore");
  Guard guard(Lock());
  LONG previous = semaphore->Header.SignalState;
  if (adjustment <= 0 || previous > semaphore->Limit - adjustment) {
    guard.unlock();
    kx::internal::Fatal("KeReleaseSemaphore past the semaphore's limit");
  }
  semaphore->Header.SignalState += adjustment;
  SignalLocked(&semaphore->Header);
  return previous;
}

KX_API LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore) {
  Guard guard(Lock());
  return semaphore->Header.SignalState;
}

static void CheckWaitIrql(PLARGE_INTEGER timeout, const char* what) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql > DISPATCH_LEVEL) kx::internal::Fatal(std::string(what) + " above DISPATCH_LEVEL");
  if (irql > PASSIVE_LEVEL && (!timeout || timeout->QuadPart != 0))
    kx::internal::Fatal(std::string(what) + " with a non-zero time-out above PASSIVE_LEVEL");
}

KX_API NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON,
                                         KPROCESSOR_MODE, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                         PKWAIT_BLOCK waitBlocks) {
  CheckWaitIrql(timeout, "KeWaitForMultipleObjects");
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS)
    kx::internal::Fatal("KeWaitForMultipleObjects with " + std::to_string(count) + " objects");
  if (count > THREAD_WAIT_OBJECTS && !waitBlocks)
    kx::internal::Fatal("KeWaitForMultipleObjects on more than 3 objects without a wait-block array");
  Guard guard(Lock());
  Ticks deadline = 0;
  if (timeout) deadline = DeadlineFrom(timeout->QuadPart);
  return WaitLocked(guard, count, objects, waitType, alertable, timeout ? &deadline : nullptr, waitBlocks);
}

KX_API NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN alertable,
                                      PLARGE_INTEGER timeout) {
  CheckWaitIrql(timeout, "KeWaitForSingleObject");
  Guard guard(Lock());
  Ticks deadline = 0;
  if (timeout) deadline = DeadlineFrom(timeout->QuadPart);
  PVOID objects[1] = {object};
  return WaitLocked(guard, 1, objects, WaitAny, alertable, timeout ? &deadline : nullptr, nullptr);
}

// ---- timers ----------------------------------------------------------------------

KX_API void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  InitHeader(&timer->Header, type == NotificationTimer ? KxObjectNotificationTimer : KxObjectSynchronizationTimer,
             0);
  timer->DueTime = 0;
  timer->Sequence = 0;
  timer->Period = 0;
  timer->Dpc = nullptr;
}

KX_API void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

KX_API BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc) {
  kx::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
  if (period < 0) kx::internal::Fatal("KeSetTimerEx with a negative period");
  Guard guard(Lock());
  Ticks due = DeadlineFrom(dueTime.QuadPart);
  kx::core::CatchUpLocked();
  BOOLEAN wasQueued = timer->Header.Inserted;
  timer->Period = period;
  timer->Dpc = dpc;
  timer->Header.SignalState = 0;
  if (wasQueued) {
    kx::core::RequeueTimerLocked(timer, due);
  } else {
    timer->DueTime = static_cast<ULONGLONG>(due);
    kx::core::InsertTimerLocked(timer);
  }
  return wasQueued;
}

KX_API BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) {
  return KeSetTimerEx(timer, dueTime, 0, dpc);
}

KX_API BOOLEAN KeCancelTimer(PKTIMER timer) {
  kx::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
  Guard guard(Lock());
  kx::core::CatchUpLocked();
  BOOLEAN wasQueued = timer->Header.Inserted;
  if (wasQueued) {
    kx::core::g_timers.erase(timer);
    timer->Header.Inserted = 0;
  }
  return wasQueued;
}

KX_API BOOLEAN KeReadStateTimer(PKTIMER timer) {
  Guard guard(Lock());
  kx::core::CatchUpLocked();
  return timer->Header.SignalState > 0;
}

// ---- time --------------------------------------------------------------------------

KX_API ULONGLONG KeQueryInterruptTime(void) {
  Guard guard(Lock());
  return static_cast<ULONGLONG>(NowLocked());
}

KX_API void KeQuerySystemTime(PLARGE_INTEGER time) {
  Guard guard(Lock());
  time->QuadPart = NowLocked() + kx::core::g_systemBase;
}

// The kernel's classic clock tick: 15.625 ms.
KX_API ULONG KeQueryTimeIncrement(void) { return 156250; }

KX_API void KeQueryTickCount(PLARGE_INTEGER ticks) {
  ticks->QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime() / KeQueryTimeIncrement());
}

KX_API LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
  if (frequency) frequency->QuadPart = 10'000'000;
  LARGE_INTEGER now;
  now.QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime());
  return now;
}

KX_API NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN alertable, PLARGE_INTEGER interval) {
  if (KeGetCurrentIrql() > APC_LEVEL) kx::internal::Fatal("KeDelayExecutionThread above APC_LEVEL");
  if (!interval) kx::internal::Fatal("KeDelayExecutionThread without an interval");
  Guard guard(Lock());
  Ticks deadline = DeadlineFrom(interval->QuadPart);
  NTSTATUS status = WaitLocked(guard, 0, nullptr, WaitAny, alertable, &deadline, nullptr);
  return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

KX_API void KeStallExecutionProcessor(ULONG microseconds) {
  Guard guard(Lock());
  if (!kx::core::g_virtual) {
    guard.unlock();
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < end) std::this_thread::yield();
    return;
  }
  // In virtual time the busy wait becomes a wait on the clock, so it never keeps the
  // clock from moving. Under a spin lock nothing could be waited for anyway: no time
  // passes for the caller.
  // On a thread outside the layer (a test calling the driver directly) it takes no
  // virtual time either: nobody would move the clock while that thread waits.
  if (SpinLocksHeld() > 0 || microseconds == 0 || !CurrentThread()->counted) return;
  Ticks deadline = NowLocked() + kx::us(microseconds);
  WaitLocked(guard, 0, nullptr, WaitAny, false, &deadline, nullptr);
}
