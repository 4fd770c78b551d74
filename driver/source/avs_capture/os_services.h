// COsServices: memory, time, mutexes, delays, traces and counters for the chip
// drivers. The trace operations keep the chip drivers' calls and discard them.
#pragma once

#include "platform/kernel/kernel.h"

// Nineteen operations that default to 0 and three counters without interlocking.
class COsServicesBase {
 public:
  // Bit 0 of `flags` frees the object.
  virtual void Destroy(ULONG flags);
  virtual LONG MemCopy(PVOID destination, const void* source, SIZE_T count) { return 0; }
  virtual PVOID MemSet(PVOID destination, UCHAR value, SIZE_T count) { return nullptr; }
  virtual LONGLONG GetSystemTime100ns() { return 0; }
  virtual PKMUTEX AllocMutex() { return nullptr; }
  virtual LONG FreeMutex(PKMUTEX mutex) { return 0; }
  virtual NTSTATUS LockMutex(PKMUTEX mutex) { return 0; }
  virtual LONG UnlockMutex(PKMUTEX mutex) { return 0; }
  virtual LONG DelayMicroseconds(ULONG microseconds, ULONG busy) { return 0; }
  virtual LONG TraceOp1(const char* format, ...) { return 0; }
  virtual LONG TraceValue(const char* format, ...) { return 0; }
  virtual LONG TraceOp3(const char* format, ...) { return 0; }
  virtual LONG TraceOp4(const char* format, ...) { return 0; }
  virtual LONG TraceOp5(const char* format, ...) { return 0; }
  virtual LONG TraceOp6(const char* format, ...) { return 0; }
  virtual LONG TraceOp7(const char* format, ...) { return 0; }
  virtual LONG TraceOp8(const char* format, ...) { return 0; }
  virtual LONG TraceOp9(const char* format, ...) { return 0; }
  virtual LONG Trace(const char* format, ...) { return 0; }
  virtual LONG TraceOp11(const char* format, ...) { return 0; }
  virtual LONG AtomicExchange(volatile LONG* target, LONG value);
  virtual LONG AtomicIncrement(volatile LONG* target);
  virtual LONG AtomicDecrement(volatile LONG* target);

 protected:
  ~COsServicesBase() = default;
};

class COsServices : public COsServicesBase {
 public:
  void Destroy(ULONG flags) override;
  LONG MemCopy(PVOID destination, const void* source, SIZE_T count) override;
  PVOID MemSet(PVOID destination, UCHAR value, SIZE_T count) override;
  // The system time, 100 ns units.
  LONGLONG GetSystemTime100ns() override;
  // IRQL <= DISPATCH_LEVEL. An initialised KMUTEX from non-paged pool, or null.
  PKMUTEX AllocMutex() override;
  LONG FreeMutex(PKMUTEX mutex) override;
  // PASSIVE_LEVEL. Waits without time-out.
  NTSTATUS LockMutex(PKMUTEX mutex) override;
  LONG UnlockMutex(PKMUTEX mutex) override;
  // Busy: a processor stall; else the thread sleeps (PASSIVE_LEVEL).
  LONG DelayMicroseconds(ULONG microseconds, ULONG busy) override;
  LONG AtomicExchange(volatile LONG* target, LONG value) override;
  LONG AtomicIncrement(volatile LONG* target) override;
  LONG AtomicDecrement(volatile LONG* target) override;

 protected:
  // Freed through Destroy; a test's services may derive from these.
  ~COsServices() = default;
};
