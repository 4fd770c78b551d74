// IRQL, pool, dispatcher objects, waits, spin locks, interlocked operations, timers,
// DPCs, system threads, object references and the clock: the kernel core the driver
// and its chip objects are built on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/kernel/types.h"

// ---- IRQL ----------------------------------------------------------------------
// IRQL is kept per thread. Raising never blocks; the checks that guard waits, paged
// pool, registry and file access read it.

// Any IRQL. Current thread's IRQL.
KX_API KIRQL KeGetCurrentIrql(void);
// Any IRQL; new must be >= current. Returns the old IRQL in *old.
KX_API void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
// Any IRQL; new must be <= current.
KX_API void KeLowerIrql(KIRQL newIrql);
KX_API KIRQL KeRaiseIrqlToDpcLevel(void);
// Stops the process with a message (a kernel bug check).
KX_API void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4)
    __attribute__((noreturn));

// Debug output; discarded unless the host turns tracing on. Any IRQL.
KX_API ULONG DbgPrint(PCSTR format, ...) __attribute__((format(printf, 1, 2)));
#define KdPrint(args) DbgPrint args

// ---- pool ----------------------------------------------------------------------
typedef enum _POOL_TYPE {
  NonPagedPool = 0,
  NonPagedPoolExecute = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolNx = 512,
} POOL_TYPE;

typedef ULONGLONG POOL_FLAGS;
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

// Non-paged: IRQL <= DISPATCH_LEVEL (above it the request is refused: NULL).
// Paged: PASSIVE_LEVEL only. Returns NULL when the pool (or an injected failure)
// refuses. The memory is not zeroed.
KX_API PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
// As above, zero-filled.
KX_API PVOID ExAllocatePoolZero(POOL_TYPE type, SIZE_T bytes, ULONG tag);
// Zero-filled unless POOL_FLAG_UNINITIALIZED is given.
KX_API PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T bytes, ULONG tag);
// IRQL <= DISPATCH_LEVEL. The tag must match the allocation's.
KX_API void ExFreePoolWithTag(PVOID p, ULONG tag);
KX_API void ExFreePool(PVOID p);

// Placement allocation from pool: `new (NonPagedPool, tag) T(...)` yields a zeroed
// object or nullptr. Free with `delete` through a class operator or ExFreePool.
inline void* operator new(size_t bytes, POOL_TYPE type, ULONG tag) noexcept {
  return ExAllocatePoolZero(type, bytes, tag);
}
inline void* operator new[](size_t bytes, POOL_TYPE type, ULONG tag) noexcept {
  return ExAllocatePoolZero(type, bytes, tag);
}
inline void operator delete(void* p, POOL_TYPE, ULONG) noexcept { ExFreePool(p); }
inline void operator delete[](void* p, POOL_TYPE, ULONG) noexcept { ExFreePool(p); }

typedef PVOID (*PALLOCATE_FUNCTION)(POOL_TYPE type, SIZE_T bytes, ULONG tag);
typedef void (*PFREE_FUNCTION)(PVOID p);

// Fixed-size allocations of one tag. The layer backs them with pool, so they show
// in the same accounting.
typedef struct _NPAGED_LOOKASIDE_LIST {
  SIZE_T Size;
  ULONG Tag;
  POOL_TYPE Type;
  PALLOCATE_FUNCTION Allocate;
  PFREE_FUNCTION Free;
  LONG Outstanding;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST, PAGED_LOOKASIDE_LIST, *PPAGED_LOOKASIDE_LIST;

KX_API void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate,
                                            PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                            USHORT depth);
KX_API void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list);
KX_API PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list);
KX_API void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID entry);

// ---- dispatcher objects --------------------------------------------------------
typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;
typedef enum _WAIT_TYPE { WaitAll = 0, WaitAny = 1 } WAIT_TYPE;
typedef enum _KWAIT_REASON {
  Executive = 0,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest,
  WrExecutive,
} KWAIT_REASON;

// Object kinds as the layer's dispatcher tells them apart.
enum {
  KxObjectNotificationEvent = 0,
  KxObjectSynchronizationEvent = 1,
  KxObjectMutant = 2,
  KxObjectSemaphore = 5,
  KxObjectThread = 6,
  KxObjectNotificationTimer = 8,
  KxObjectSynchronizationTimer = 9,
};

typedef struct _DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Inserted;   // timers: in the timer queue
  UCHAR Reserved[2];
  LONG SignalState; // > 0 signalled (a mutex: 1 free, <= 0 owned)
  LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KTHREAD KTHREAD, *PKTHREAD, *PRKTHREAD, ETHREAD, *PETHREAD;

typedef struct _KMUTANT {
  DISPATCHER_HEADER Header;
  PKTHREAD OwnerThread;
  BOOLEAN Abandoned;
} KMUTANT, *PKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

typedef struct _KWAIT_BLOCK {
  LIST_ENTRY WaitListEntry;
  PKTHREAD Thread;
  PVOID Object;
  USHORT WaitKey;
  USHORT WaitType;
  PVOID Reserved;
} KWAIT_BLOCK, *PKWAIT_BLOCK;

// Objects one wait may name without a caller-supplied wait-block array.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

// Any IRQL.
KX_API void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// IRQL <= DISPATCH_LEVEL. Returns the previous signal state.
KX_API LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
// IRQL <= DISPATCH_LEVEL. Returns the previous signal state.
KX_API LONG KeResetEvent(PRKEVENT event);
KX_API void KeClearEvent(PRKEVENT event);
KX_API LONG KeReadStateEvent(PRKEVENT event);
KX_API LONG KePulseEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);

// Mutexes are recursive for their owner; holding one does not raise IRQL.
KX_API void KeInitializeMutex(PRKMUTEX mutex, ULONG level);
// Returns the previous signal state. A release by a thread that does not own the
// mutex is a bug check.
KX_API LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
KX_API LONG KeReadStateMutex(PRKMUTEX mutex);

KX_API void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit);
// Returns the previous count; raising it past the limit is a bug check.
KX_API LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment,
                               BOOLEAN wait);
KX_API LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore);

// Waits. A time-out is in 100 ns units: negative relative, positive absolute system
// time, zero a poll; NULL waits for ever. A wait with a non-zero (or no) time-out is
// allowed at PASSIVE_LEVEL only, a poll at DISPATCH_LEVEL or below.
// Returns STATUS_WAIT_0 + index (WaitAny: the lowest signalled index), STATUS_TIMEOUT,
// or STATUS_ALERTED for an alertable wait that the layer alerted.
KX_API NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                                      BOOLEAN alertable, PLARGE_INTEGER timeout);
// More than THREAD_WAIT_OBJECTS objects need a wait-block array of `count` entries.
KX_API NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType,
                                         KWAIT_REASON reason, KPROCESSOR_MODE mode,
                                         BOOLEAN alertable, PLARGE_INTEGER timeout,
                                         PKWAIT_BLOCK waitBlocks);
#define KeWaitForMutexObject KeWaitForSingleObject

// ---- spin locks ----------------------------------------------------------------
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

typedef struct _KLOCK_QUEUE_HANDLE {
  PKSPIN_LOCK Lock;
  KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

inline void KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }
// IRQL <= DISPATCH_LEVEL; raises to DISPATCH_LEVEL.
KX_API void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
KX_API void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql);
// DISPATCH_LEVEL only.
KX_API void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
KX_API void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
KX_API void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
KX_API void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle);

// ---- interlocked ---------------------------------------------------------------
// Full barriers, any IRQL. The 64-bit forms are atomic in the 32-bit build too.
inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAdd(LONG volatile* p, LONG v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(LONG volatile* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG64 InterlockedIncrement64(LONG64 volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedDecrement64(LONG64 volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(LONG64 volatile* p, LONG64 v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* p, LONG64 v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedAdd64(LONG64 volatile* p, LONG64 v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* p, LONG64 exchange, LONG64 comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// An atomic 64-bit read (a plain load may tear in the 32-bit build).
inline LONG64 InterlockedRead64(LONG64 volatile* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
inline LONG InterlockedRead(LONG volatile* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// Interlocked singly linked list (used by lookaside-style free lists).
typedef struct _SLIST_HEADER {
  SINGLE_LIST_ENTRY Next;
  KSPIN_LOCK Lock;
  USHORT Depth;
} SLIST_HEADER, *PSLIST_HEADER;
typedef SINGLE_LIST_ENTRY SLIST_ENTRY, *PSLIST_ENTRY;
KX_API void InitializeSListHead(PSLIST_HEADER head);
KX_API PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry);
KX_API PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head);
KX_API PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER head);
KX_API USHORT QueryDepthSList(PSLIST_HEADER head);

// Doubly linked list operations under a spin lock. Any IRQL <= DISPATCH_LEVEL.
KX_API PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
KX_API PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
KX_API PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock);

// ---- DPCs ----------------------------------------------------------------------
typedef struct _KDPC KDPC, *PKDPC, *PRKDPC;
typedef void (*PKDEFERRED_ROUTINE)(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);

struct _KDPC {
  UCHAR Type;
  UCHAR Importance;
  volatile UCHAR Inserted;  // in the DPC queue
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  LIST_ENTRY DpcListEntry;
};

// Any IRQL.
KX_API void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
// Any IRQL. Returns FALSE when the DPC is already queued (it then runs once).
// DPC routines run at DISPATCH_LEVEL on the layer's DPC thread, in queue order.
KX_API BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID arg1, PVOID arg2);
KX_API BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
// PASSIVE_LEVEL. Returns once every DPC queued before the call has run.
KX_API void KeFlushQueuedDpcs(void);

// ---- timers --------------------------------------------------------------------
typedef struct _KTIMER {
  DISPATCHER_HEADER Header;
  ULONGLONG DueTime;      // interrupt time of the next expiry, 100 ns
  ULONGLONG Sequence;     // orders expiries due at the same instant
  LONG Period;            // ms, 0 for a one-shot timer
  PKDPC Dpc;
} KTIMER, *PKTIMER, *PRKTIMER;

// Any IRQL.
KX_API void KeInitializeTimer(PKTIMER timer);
KX_API void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// IRQL <= DISPATCH_LEVEL. Due time: negative relative, positive absolute system
// time (100 ns); period in ms. Clears the signal state. Returns TRUE when the timer
// was already in the queue (it is then replaced).
KX_API BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
KX_API BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc);
// Returns TRUE when the timer was in the queue.
KX_API BOOLEAN KeCancelTimer(PKTIMER timer);
KX_API BOOLEAN KeReadStateTimer(PKTIMER timer);

// ---- time ----------------------------------------------------------------------
// System time: 100 ns since 1601-01-01 UTC. Interrupt time: 100 ns since the layer
// started. Both follow the layer's clock (virtual in tests).
KX_API void KeQuerySystemTime(PLARGE_INTEGER time);
KX_API ULONGLONG KeQueryInterruptTime(void);
KX_API void KeQueryTickCount(PLARGE_INTEGER ticks);
KX_API ULONG KeQueryTimeIncrement(void);
KX_API LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
// PASSIVE_LEVEL (APC_LEVEL). Interval as for a wait's time-out.
KX_API NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);
// Any IRQL. A busy wait: in virtual time the thread yields until the clock has
// moved on by `microseconds`, so it never keeps the others from running.
KX_API void KeStallExecutionProcessor(ULONG microseconds);

// ---- threads and objects -------------------------------------------------------
typedef void (*PKSTART_ROUTINE)(PVOID context);

// PASSIVE_LEVEL. Starts a system thread at PASSIVE_LEVEL with priority 8. The handle
// is closed with ZwClose; the thread object can be waited on (signalled when it ends).
KX_API NTSTATUS PsCreateSystemThread(PHANDLE handle, ULONG access, POBJECT_ATTRIBUTES attributes,
                                     HANDLE process, PCLIENT_ID clientId, PKSTART_ROUTINE routine,
                                     PVOID context);
// Ends the calling system thread; does not return.
KX_API NTSTATUS PsTerminateSystemThread(NTSTATUS status) __attribute__((noreturn));
KX_API PKTHREAD KeGetCurrentThread(void);
#define PsGetCurrentThread() ((PETHREAD)KeGetCurrentThread())
// Returns the old priority.
KX_API KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KX_API KPRIORITY KeQueryPriorityThread(PKTHREAD thread);
KX_API HANDLE PsGetCurrentThreadId(void);

typedef struct _OBJECT_TYPE* POBJECT_TYPE;
extern "C" __attribute__((visibility("default"))) POBJECT_TYPE* PsThreadType;
extern "C" __attribute__((visibility("default"))) POBJECT_TYPE* IoFileObjectType;
extern "C" __attribute__((visibility("default"))) POBJECT_TYPE* ExEventObjectType;

// PASSIVE_LEVEL. Takes a reference on the object behind a handle.
KX_API NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type,
                                          KPROCESSOR_MODE mode, PVOID* object, PVOID info);
// IRQL <= DISPATCH_LEVEL.
KX_API LONG_PTR ObfReferenceObject(PVOID object);
KX_API LONG_PTR ObfDereferenceObject(PVOID object);
#define ObReferenceObject(o) ObfReferenceObject(o)
#define ObDereferenceObject(o) ObfDereferenceObject(o)
// PASSIVE_LEVEL. Closes any handle the layer gave out (thread, key, file).
KX_API NTSTATUS ZwClose(HANDLE handle);

// ---- processor -----------------------------------------------------------------
KX_API ULONG KeGetCurrentProcessorNumber(void);
KX_API ULONG KeQueryActiveProcessorCount(PVOID affinity);
