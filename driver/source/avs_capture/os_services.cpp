// COsServices: the operating-system services the chip drivers receive.

#include "os_services.h"

namespace {
// Pool tag for this file: Destroy frees the object under it and AllocMutex and FreeMutex use it
// for mutexes, so an object or mutex freed here must have been allocated with this tag.
constexpr ULONG kTag = KX_TAG('K', 'r', 'e', 'l');
}

// Runs the destructor, then frees the storage only when bit 0 of flags is set; with bit 0 clear
// the caller keeps the storage.
void COsServicesBase::Destroy(ULONG flags) {
  this->~COsServicesBase();
  if (flags & 1) ExFreePoolWithTag(this, kTag);
}

// Plain read then write, with no interlocking; COsServices replaces these three with the
// Interlocked calls.
LONG COsServicesBase::AtomicExchange(volatile LONG* target, LONG value) {
  const LONG old = *target;
  *target = value;
  return old;
}
LONG COsServicesBase::AtomicIncrement(volatile LONG* target) {
  const LONG value = *target + 1;
  *target = value;
  return value;
}
LONG COsServicesBase::AtomicDecrement(volatile LONG* target) {
  const LONG value = *target - 1;
  *target = value;
  return value;
}

void COsServices::Destroy(ULONG flags) {
  this->~COsServices();
  if (flags & 1) ExFreePoolWithTag(this, kTag);
}

// Source and destination must not overlap, as memcpy requires; the result is 0 whatever was
// copied.
LONG COsServices::MemCopy(PVOID destination, const void* source, SIZE_T count) {
  memcpy(destination, source, count);
  return 0;
}

PVOID COsServices::MemSet(PVOID destination, UCHAR value, SIZE_T count) { return memset(destination, value, count); }

LONGLONG COsServices::GetSystemTime100ns() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return now.QuadPart;
}

// Returns null above DISPATCH_LEVEL without allocating; the mutex starts at level 0.
PKMUTEX COsServices::AllocMutex() {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return nullptr;
  auto* mutex = static_cast<PKMUTEX>(ExAllocatePoolZero(NonPagedPool, sizeof(KMUTEX), kTag));
  if (mutex) KeInitializeMutex(mutex, 0);
  return mutex;
}

// Null mutexes and calls above DISPATCH_LEVEL are ignored, and the result is 0 either way.
LONG COsServices::FreeMutex(PKMUTEX mutex) {
  if (mutex && KeGetCurrentIrql() <= DISPATCH_LEVEL) ExFreePoolWithTag(mutex, kTag);
  return 0;
}

NTSTATUS COsServices::LockMutex(PKMUTEX mutex) {
  return KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr);
}

LONG COsServices::UnlockMutex(PKMUTEX mutex) { return KeReleaseMutex(mutex, FALSE); }

// The relative delay is negative and in 100 ns units: 250 microseconds become -2500.
LONG COsServices::DelayMicroseconds(ULONG microseconds, ULONG busy) {
  if (busy) {
    KeStallExecutionProcessor(microseconds);
  } else {
    LARGE_INTEGER interval;
    interval.QuadPart = -10LL * microseconds;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  return 0;
}

// Interlocked forms of the base class's plain operations.
LONG COsServices::AtomicExchange(volatile LONG* target, LONG value) { return InterlockedExchange(target, value); }
LONG COsServices::AtomicIncrement(volatile LONG* target) { return InterlockedIncrement(target); }
LONG COsServices::AtomicDecrement(volatile LONG* target) { return InterlockedDecrement(target); }
