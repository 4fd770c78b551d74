// System threads, the DPC thread, work-item workers, IRQL, spin locks, interlocked
// lists, debug output and the bug check.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>
#include <thread>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/workitem.h"

using namespace kx::core;

namespace kx::core {
namespace {

// Thrown by PsTerminateSystemThread and caught at the bottom of the thread.
struct ThreadExit {};

// The record of the thread now running. RunThread sets it for threads the layer starts, and
// CurrentThread sets it on first use for any other thread. It is cleared when a layer thread ends,
// so a stale record is never read.
thread_local PKTHREAD t_current = nullptr;

// A thread the layer did not start keeps its record until it ends.
struct ExternalRecord {
  // Set only by CurrentThread, for a record it created for a thread the layer did not start; null
  // on layer threads, so their records are released by RunThread instead.
  PKTHREAD record = nullptr;
  // Runs as the thread-local object is destroyed at thread exit, dropping the one reference the
  // external record was created with.
  ~ExternalRecord() {
    if (record) ObfDereferenceObject(record);
  }
};
thread_local ExternalRecord t_external;

}  // namespace

// The first call on a thread not started by RunThread makes an "external" record through
// NewThreadRecordLocked. Callers that may reach that case take Lock() first, as KeGetCurrentThread
// does. Later calls return the cached record.
PKTHREAD CurrentThread() {
  if (!t_current) {
    t_current = NewThreadRecordLocked("external", false);
    t_external.record = t_current;
  }
  return t_current;
}

// Consumes one reference to `thread`, dropped when the routine ends. PsTerminateSystemThread
// leaves `fn` by throwing ThreadExit, which is caught here, so both ways out pass the same
// end-of-thread checks.
void RunThread(PKTHREAD thread, std::function<void()> fn) {
  std::thread([thread, fn = std::move(fn)] {
    t_current = thread;
    // Named as the record, so per-thread figures (top, /proc, perf) tell them apart.
    pthread_setname_np(pthread_self(), thread->name.substr(0, 15).c_str());
    // Every layer thread starts at PASSIVE_LEVEL, whatever value the slot held before.
    IrqlSlot() = PASSIVE_LEVEL;
    try {
      fn();
    } catch (const ThreadExit&) {
    }
    // A routine that raised IRQL without lowering it again stops the process here, instead of
    // leaving the thread in a state nothing will undo.
    if (IrqlSlot() != PASSIVE_LEVEL)
      internal::Fatal("thread '" + thread->name + "' ended at IRQL " + std::to_string(IrqlSlot()));
    if (SpinLocksHeld() != 0) internal::Fatal("thread '" + thread->name + "' ended holding a spin lock");
    // t_current is cleared before the dereference because that dereference may free the record,
    // which would leave the slot dangling.
    ThreadEnded(thread);
    t_current = nullptr;
    ObfDereferenceObject(thread);
  }).detach();
}

}  // namespace kx::core

// ---- IRQL, bug check, debug output ---------------------------------------------------

namespace kx::internal {

// Never returns. stderr is flushed before abort so the message is not lost.
void Fatal(const std::string& message) {
  std::fprintf(stderr, "kernel layer: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Unlike CurrentThread, this never creates a record. It is false on a thread that has none yet.
bool OnLayerThread() {
  using kx::core::t_current;
  return t_current && t_current->counted;
}

// Equal to `maximum` passes. Only a strictly higher IRQL is fatal, and `what` names the caller in
// the message.
void RequireIrqlAtMost(KIRQL maximum, const char* what) {
  KIRQL irql = IrqlSlot();
  if (irql > maximum) {
    Fatal(std::string(what) + " called at IRQL " + std::to_string(irql) + ", above " + std::to_string(maximum));
  }
}

}  // namespace kx::internal

KX_API KIRQL KeGetCurrentIrql(void) { return IrqlSlot(); }

// Raising to the current level is allowed; only a lower target is fatal. *oldIrql is written only
// after that check passes.
KX_API void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
  KIRQL current = IrqlSlot();
  if (newIrql < current)
    kx::internal::Fatal("KeRaiseIrql to " + std::to_string(newIrql) + " from " + std::to_string(current));
  *oldIrql = current;
  IrqlSlot() = newIrql;
}

// The mirror of KeRaiseIrql. Lowering to the current level is allowed; a higher target is fatal.
KX_API void KeLowerIrql(KIRQL newIrql) {
  KIRQL current = IrqlSlot();
  if (newIrql > current)
    kx::internal::Fatal("KeLowerIrql to " + std::to_string(newIrql) + " from " + std::to_string(current));
  IrqlSlot() = newIrql;
}

// Fatal when called above DISPATCH_LEVEL, because KeRaiseIrql refuses to go down.
KX_API KIRQL KeRaiseIrqlToDpcLevel(void) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

// snprintf truncates the message to the 160-byte buffer. Fatal then ends the process, so this
// never returns.
KX_API void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  char text[160];
  std::snprintf(text, sizeof text, "bug check 0x%08X (0x%zx, 0x%zx, 0x%zx, 0x%zx)", code, (size_t)p1, (size_t)p2,
                (size_t)p3, (size_t)p4);
  kx::internal::Fatal(text);
}

namespace {
// Off by default. Only a switch, so relaxed loads are enough.
std::atomic<bool> g_trace{false};
}

namespace kx::trace {
void Enable(bool on) { g_trace = on; }
}  // namespace kx::trace

// Always returns 0. With tracing off it does not format anything.
KX_API ULONG DbgPrint(PCSTR format, ...) {
  if (!g_trace.load(std::memory_order_relaxed)) return 0;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  return 0;
}

// Reports processor 0 on every thread.
KX_API ULONG KeGetCurrentProcessorNumber(void) { return 0; }
KX_API ULONG KeQueryActiveProcessorCount(PVOID affinity) {
  unsigned n = std::thread::hardware_concurrency();
  // Builds a mask with one bit per CPU. For example, n = 4 gives 0xF. When n reaches the word
  // width the shift would be undefined, so all bits are set. If hardware_concurrency returns 0,
  // the mask is 0 and the count returned is 1.
  if (affinity) *static_cast<ULONG_PTR*>(affinity) = n >= sizeof(ULONG_PTR) * 8 ? ~(ULONG_PTR)0 : (((ULONG_PTR)1 << n) - 1);
  return n ? n : 1;
}

// ---- spin locks --------------------------------------------------------------------
// The lock word holds an owner token, so taking a lock twice on one thread (which
// would hang a real machine) stops with a message instead.

static ULONG_PTR SelfToken() {
  // A thread_local object's address is distinct among live threads. OR-ing in 1 keeps the token
  // nonzero, so it can never equal the unlocked value 0.
  static thread_local char token;
  return reinterpret_cast<ULONG_PTR>(&token) | 1;
}

// Checks for self-deadlock first. It then tries a compare-exchange from 0 to the owner token with
// acquire ordering. While the word is nonzero it spins on plain loads and yields the CPU every 64
// spins. The held-lock count rises only after the lock is owned.
static void AcquireRaw(PKSPIN_LOCK lock) {
  ULONG_PTR me = SelfToken();
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) == me) kx::internal::Fatal("spin lock acquired twice by one thread");
  for (unsigned spins = 0;; ++spins) {
    // Reset on every try, because a failed compare-exchange writes the value it found into
    // `expected`.
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
    while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) {
      if (++spins % 64 == 0) sched_yield();
    }
  }
  SpinLocksHeld()++;
}

// Only the owning thread may release. The count drops before the release store, which publishes
// the writes made under the lock.
static void ReleaseRaw(PKSPIN_LOCK lock) {
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) != SelfToken())
    kx::internal::Fatal("spin lock released by a thread that does not hold it");
  SpinLocksHeld()--;
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

// The level check comes before the raise, so a caller above DISPATCH_LEVEL stops with a message.
// From DISPATCH_LEVEL itself the raise leaves the level unchanged.
KX_API void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
  kx::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
  KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
  AcquireRaw(lock);
}

// The reverse of acquisition: the lock is freed first, then IRQL goes back to what the acquirer
// saved.
KX_API void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql) {
  ReleaseRaw(lock);
  KeLowerIrql(oldIrql);
}

// Requires exactly DISPATCH_LEVEL, and leaves IRQL unchanged.
KX_API void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  if (IrqlSlot() != DISPATCH_LEVEL) kx::internal::Fatal("KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
  AcquireRaw(lock);
}

// Checks ownership only. IRQL is neither checked nor changed.
KX_API void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) { ReleaseRaw(lock); }

// The handle remembers the lock and the saved IRQL, so release needs only the handle. Underneath
// it is an ordinary spin lock, with no queue of waiters.
KX_API void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
  handle->Lock = lock;
  KeAcquireSpinLock(lock, &handle->OldIrql);
}

KX_API void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle) {
  KeReleaseSpinLock(handle->Lock, handle->OldIrql);
}

// ---- interlocked lists ---------------------------------------------------------------

KX_API void InitializeSListHead(PSLIST_HEADER head) {
  // Empty list, lock word free, depth 0.
  head->Next.Next = nullptr;
  head->Lock = 0;
  head->Depth = 0;
}

// The list's own lock, taken at DISPATCH_LEVEL or above, around `f`.
template <class F>
static PSLIST_ENTRY UnderSListLock(PSLIST_HEADER head, F f) {
  KIRQL old;
  // Raises to the higher of the current level and DISPATCH_LEVEL, because KeRaiseIrql refuses a
  // lower target. At HIGH_LEVEL (15) the level stays 15. This lets these lists be used above
  // DISPATCH_LEVEL, where KeAcquireSpinLock would stop.
  KeRaiseIrql(IrqlSlot() > DISPATCH_LEVEL ? IrqlSlot() : DISPATCH_LEVEL, &old);
  AcquireRaw(&head->Lock);
  PSLIST_ENTRY result = f();
  ReleaseRaw(&head->Lock);
  KeLowerIrql(old);
  return result;
}

// Each returns the entry that was first before the change.
KX_API PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry) {
  // Returns the previous first entry, NULL when the list was empty. Depth is a USHORT, so it wraps
  // after 65535 entries.
  return UnderSListLock(head, [&] {
    PSLIST_ENTRY first = head->Next.Next;
    entry->Next = first;
    head->Next.Next = entry;
    head->Depth++;
    return first;
  });
}

// On an empty list this returns NULL and Depth is not touched.
KX_API PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head) {
  return UnderSListLock(head, [&] {
    PSLIST_ENTRY first = head->Next.Next;
    if (first) {
      head->Next.Next = first->Next;
      head->Depth--;
    }
    return first;
  });
}

// Hands back the whole chain, still linked through Next, and leaves the list empty.
KX_API PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER head) {
  return UnderSListLock(head, [&] {
    PSLIST_ENTRY first = head->Next.Next;
    head->Next.Next = nullptr;
    head->Depth = 0;
    return first;
  });
}

// Read without the list lock, so the value may already be out of date when used.
KX_API USHORT QueryDepthSList(PSLIST_HEADER head) { return __atomic_load_n(&head->Depth, __ATOMIC_ACQUIRE); }

// Uses KeAcquireSpinLock, so unlike the S-list helpers the caller must be at or below
// DISPATCH_LEVEL.
template <class F>
static PLIST_ENTRY UnderLock(PKSPIN_LOCK lock, F f) {
  KIRQL old;
  KeAcquireSpinLock(lock, &old);
  PLIST_ENTRY result = f();
  KeReleaseSpinLock(lock, old);
  return result;
}

// Each returns the entry that was first (or last) before the change, NULL if none.
KX_API PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
  // For a list A, B, inserting C returns B. For an empty list it returns NULL.
  return UnderLock(lock, [&] {
    PLIST_ENTRY last = IsListEmpty(head) ? nullptr : head->Blink;
    InsertTailList(head, entry);
    return last;
  });
}

KX_API PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
  return UnderLock(lock, [&] {
    PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
    InsertHeadList(head, entry);
    return first;
  });
}

KX_API PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
  // The emptiness check matters: RemoveHeadList on an empty list would hand back the head itself.
  return UnderLock(lock, [&]() -> PLIST_ENTRY { return IsListEmpty(head) ? nullptr : RemoveHeadList(head); });
}

// ---- system threads ------------------------------------------------------------------

namespace {

// Holds its own reference on the thread record for as long as the handle exists. ObjectBody gives
// the record, so resolving the handle yields the thread.
struct ThreadHandle : kx::internal::HandleObject {
  explicit ThreadHandle(PKTHREAD t) : thread(t) { ObfReferenceObject(thread); }
  ~ThreadHandle() override { ObfDereferenceObject(thread); }
  void* ObjectBody() override { return thread; }
  POBJECT_TYPE ObjectType() override { return *PsThreadType; }
  PKTHREAD thread;
};

// Numbers the names: system-1, system-2, and so on.
std::atomic<int> g_systemThreads{0};

}  // namespace

KX_API NTSTATUS PsCreateSystemThread(PHANDLE handle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID clientId,
                                     PKSTART_ROUTINE routine, PVOID context) {
  kx::internal::RequirePassive("PsCreateSystemThread");
  // Nothing has been created yet when this fails.
  if (!handle || !routine) return STATUS_INVALID_PARAMETER;
  PKTHREAD thread = NewThreadRecord("system-" + std::to_string(++g_systemThreads), true);
  thread->systemThread = true;
  *handle = kx::internal::InsertHandle(std::make_shared<ThreadHandle>(thread));
  if (clientId) {
    // Every system thread reports process id 4. The thread id is the record pointer, the same
    // value PsGetCurrentThreadId returns inside the thread.
    clientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
    clientId->UniqueThread = thread;
  }
  RunThread(thread, [routine, context] { routine(context); });
  return STATUS_SUCCESS;
}

// The status argument is ignored. It never returns: the thrown ThreadExit unwinds the routine's
// stack, running its destructors, up to RunThread.
KX_API NTSTATUS PsTerminateSystemThread(NTSTATUS) {
  PKTHREAD self = CurrentThread();
  if (!self->systemThread) kx::internal::Fatal("PsTerminateSystemThread on a thread that is not a system thread");
  if (IrqlSlot() != PASSIVE_LEVEL) kx::internal::Fatal("PsTerminateSystemThread above PASSIVE_LEVEL");
  throw ThreadExit{};
}

// Takes the layer lock because CurrentThread may create a record with NewThreadRecordLocked.
KX_API PKTHREAD KeGetCurrentThread(void) {
  Guard guard(Lock());
  return CurrentThread();
}

KX_API HANDLE PsGetCurrentThreadId(void) { return KeGetCurrentThread(); }

// Returns the previous value. The new one is only recorded under the lock.
KX_API KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  Guard guard(Lock());
  KPRIORITY old = thread->priority;
  thread->priority = priority;
  return old;
}

KX_API KPRIORITY KeQueryPriorityThread(PKTHREAD thread) {
  Guard guard(Lock());
  return thread->priority;
}

namespace kx {

void StartThread(const std::string& name, std::function<void()> fn) {
  core::RunThread(core::NewThreadRecord(name, true), std::move(fn));
}

// `done` is shared, so the worker thread can still set it after Call has returned on timeout.
// Returns RunUntil's result for the `done` predicate within `limit`.
bool Call(const std::function<void()>& fn, Ticks limit) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  StartThread("call", [fn, done] {
    fn();
    done->store(true);
  });
  return clock::RunUntil([done] { return done->load(); }, limit);
}

}  // namespace kx

// ---- DPCs ------------------------------------------------------------------------------
// One DPC thread runs every DPC in queue order at DISPATCH_LEVEL.

namespace {

// Self-linked, which means empty. It is a static initialiser, so it is valid before any thread
// runs.
LIST_ENTRY g_dpcQueue = {&g_dpcQueue, &g_dpcQueue};
KEVENT g_dpcEvent;
PKTHREAD g_dpcThread = nullptr;

// Holds the layer lock except while a routine runs. The wait sits in a loop so a wake-up with an
// empty queue just waits again. Fields are copied before unlocking because, once Inserted is 0,
// others may requeue or reuse the DPC. Each routine runs at DISPATCH_LEVEL, and the thread drops
// back to PASSIVE_LEVEL between routines.
void DpcThreadBody() {
  Guard guard(Lock());
  for (;;) {
    while (IsListEmpty(&g_dpcQueue)) {
      PVOID object = &g_dpcEvent;
      WaitLocked(guard, 1, &object, WaitAny, false, nullptr, nullptr);
    }
    PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&g_dpcQueue), KDPC, DpcListEntry);
    // Cleared before the routine runs, so the routine or any other thread can queue the same DPC
    // again.
    dpc->Inserted = 0;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext, arg1 = dpc->SystemArgument1, arg2 = dpc->SystemArgument2;
    guard.unlock();
    IrqlSlot() = DISPATCH_LEVEL;
    routine(dpc, context, arg1, arg2);
    if (IrqlSlot() != DISPATCH_LEVEL) kx::internal::Fatal("a DPC routine returned at another IRQL");
    if (SpinLocksHeld() != 0) kx::internal::Fatal("a DPC routine returned holding a spin lock");
    IrqlSlot() = PASSIVE_LEVEL;
    guard.lock();
  }
}

}  // namespace

// Caller holds the layer lock. The event and the thread are created on the first DPC queued and
// then reused for every later one.
PKTHREAD kx::core::DpcThreadLocked() {
  if (!g_dpcThread) {
    KeInitializeEvent(&g_dpcEvent, SynchronizationEvent, FALSE);
    g_dpcThread = NewThreadRecordLocked("dpc", true);
    g_dpcThread->firesTimerDpcs = true;
    RunThread(g_dpcThread, DpcThreadBody);
  }
  return g_dpcThread;
}

BOOLEAN kx::core::InsertQueueDpcLocked(PRKDPC dpc, PVOID arg1, PVOID arg2) {
  // Already queued: returns FALSE and keeps the arguments it was first queued with.
  if (dpc->Inserted) return FALSE;
  DpcThreadLocked();
  dpc->SystemArgument1 = arg1;
  dpc->SystemArgument2 = arg2;
  dpc->Inserted = 1;
  InsertTailList(&g_dpcQueue, &dpc->DpcListEntry);
  SetEventLocked(&g_dpcEvent);
  return TRUE;
}

// Leaves the DPC unqueued with null links. It must run before the first KeInsertQueueDpc.
KX_API void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  dpc->Type = 0x13;
  dpc->Importance = 1;
  dpc->Inserted = 0;
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
  dpc->SystemArgument1 = dpc->SystemArgument2 = nullptr;
  dpc->DpcListEntry.Flink = dpc->DpcListEntry.Blink = nullptr;
}

KX_API BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID arg1, PVOID arg2) {
  Guard guard(Lock());
  return InsertQueueDpcLocked(dpc, arg1, arg2);
}

KX_API BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
  Guard guard(Lock());
  // FALSE also when the DPC thread has already taken the DPC, since Inserted is cleared under the
  // lock before the routine runs.
  if (!dpc->Inserted) return FALSE;
  RemoveEntryList(&dpc->DpcListEntry);
  dpc->Inserted = 0;
  return TRUE;
}

KX_API void KeFlushQueuedDpcs(void) {
  kx::internal::RequirePassive("KeFlushQueuedDpcs");
  Guard guard(Lock());
  // Without a DPC thread no DPC was ever queued, so there is nothing to wait for.
  if (!g_dpcThread) return;
  // The marker would queue behind the DPC that is waiting for it, and the thread would never get
  // to it.
  if (CurrentThread() == g_dpcThread) kx::internal::Fatal("KeFlushQueuedDpcs from a DPC");
  // A marker queued behind everything else: when it has run, so has the rest.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  KDPC marker;
  KeInitializeDpc(&marker, [](PKDPC, PVOID context, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE); },
                  &done);
  // The marker and event live on this stack. That is why the function only returns after the
  // marker's routine has set the event. DPCs queued after this point are not waited for.
  InsertQueueDpcLocked(&marker, nullptr, nullptr);
  PVOID object = &done;
  WaitLocked(guard, 1, &object, WaitAny, false, nullptr, nullptr);
}

// ---- work items ------------------------------------------------------------------------
// Workers are started as needed, so an item that blocks never holds up the others.

struct _IO_WORKITEM {
  // Links the item into g_workQueue while Queued is true.
  LIST_ENTRY Link;
  PDEVICE_OBJECT Device;
  PIO_WORKITEM_ROUTINE Routine;
  PVOID Context;
  // True from IoQueueWorkItem until a worker takes the item off the queue.
  bool Queued;
};

namespace {

LIST_ENTRY g_workQueue = {&g_workQueue, &g_workQueue};
// Counts items queued but not yet taken by a worker. Its maximum is set when it is first
// initialised.
KSEMAPHORE g_workReady;
bool g_workInit = false;
// Workers waiting on g_workReady. IoQueueWorkItem compares this with the pending count to decide
// whether to start a worker.
int g_idleWorkers = 0;
int g_workers = 0;
const ULONG kWorkItemTag = KX_TAG('I', 'o', 'W', 'i');

// Each semaphore count matches one queued item, so the queue is never empty after a wake-up.
// Fields are copied and Queued cleared before unlocking, so the routine may free or requeue its
// own item. The device reference taken at queue time is dropped after the routine returns.
void WorkerBody() {
  Guard guard(Lock());
  for (;;) {
    g_idleWorkers++;
    PVOID object = &g_workReady;
    WaitLocked(guard, 1, &object, WaitAny, false, nullptr, nullptr);
    g_idleWorkers--;
    auto* item = CONTAINING_RECORD(RemoveHeadList(&g_workQueue), _IO_WORKITEM, Link);
    item->Queued = false;
    PDEVICE_OBJECT device = item->Device;
    PIO_WORKITEM_ROUTINE routine = item->Routine;
    PVOID context = item->Context;
    guard.unlock();
    routine(device, context);  // may free the item
    if (IrqlSlot() != PASSIVE_LEVEL) kx::internal::Fatal("a work item returned above PASSIVE_LEVEL");
    // The same ObjectTypeOf test as at queue time, so each reference taken there is dropped
    // exactly once here.
    if (device && kx::internal::ObjectTypeOf(device)) ObfDereferenceObject(device);
    guard.lock();
  }
}

}  // namespace

KX_API PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device) {
  // Zeroed, so Queued is false and Routine is null until the first queue. Returns NULL if the
  // allocation fails.
  auto* item = static_cast<PIO_WORKITEM>(ExAllocatePoolZero(NonPagedPool, sizeof(_IO_WORKITEM), kWorkItemTag));
  if (item) item->Device = device;
  return item;
}

// The queue type is ignored; all items share one queue and one worker pool.
KX_API void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE, PVOID context) {
  kx::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
  Guard guard(Lock());
  if (item->Queued) {
    // The layer lock is released before the fatal stop.
    guard.unlock();
    kx::internal::Fatal("IoQueueWorkItem on an item that is already queued");
  }
  if (!g_workInit) {
    KeInitializeSemaphore(&g_workReady, 0, 0x7FFFFFFF);
    g_workInit = true;
  }
  // The device object stays referenced while its item is queued or running.
  if (item->Device && kx::internal::ObjectTypeOf(item->Device)) ObfReferenceObject(item->Device);
  item->Routine = routine;
  item->Context = context;
  item->Queued = true;
  InsertTailList(&g_workQueue, &item->Link);
  // Starts a worker when there are no more idle workers than pending counts, because then every
  // idle worker already has an item coming. With 1 idle worker and 0 pending, no worker is started
  // and the idle one takes the new item. With 1 idle and 1 pending, a second worker starts.
  if (g_idleWorkers <= g_workReady.Header.SignalState) {
    g_workers++;
    RunThread(NewThreadRecordLocked("worker-" + std::to_string(g_workers), true), WorkerBody);
  }
  // The count is raised directly and the waiters are woken, all under the layer lock, so the count
  // and the queue stay in step.
  g_workReady.Header.SignalState++;
  SignalLocked(&g_workReady.Header);
}

// Queued is cleared before the routine runs, so the item may be freed from its own routine.
KX_API void IoFreeWorkItem(PIO_WORKITEM item) {
  {
    Guard guard(Lock());
    if (item->Queued) {
      guard.unlock();
      kx::internal::Fatal("IoFreeWorkItem on an item that is still queued");
    }
  }
  // Freed outside the layer lock.
  ExFreePoolWithTag(item, kWorkItemTag);
}
