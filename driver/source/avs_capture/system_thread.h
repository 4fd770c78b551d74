// CSystemThread: base of every driver object that owns a kernel system thread (the
// device context and the four watching chip objects). It gives the start handshake,
// the stop handshake, a wait-block work area and a virtual thread body.
#pragma once

#include "platform/kernel/kernel.h"

// The general pool tag of the driver.
#define KREL_POOL_TAG KX_TAG('K', 'r', 'e', 'l')

// Wait blocks for the derived thread bodies' multiple-object waits.
#define KREL_THREAD_WORK_AREA_BYTES 3072

class CSystemThread {
 public:
  // Objects live in non-paged pool, zero-filled: `new (NonPagedPool, KREL_POOL_TAG) T(...)`
  // yields nullptr when pool refuses (the constructor then does not run). `delete p`
  // is the deleting destructor (flag bit 0 set); `p->~T()` destroys without freeing.
  static void* operator new(size_t bytes, POOL_TYPE type, ULONG tag) noexcept {
    return ExAllocatePoolZero(type, bytes, tag);
  }
  static void operator delete(void* p, POOL_TYPE, ULONG) noexcept { ExFreePool(p); }
  static void operator delete(void* p) noexcept { ExFreePool(p); }

  // IRQL <= DISPATCH_LEVEL. Allocates the zeroed work area (null when pool refuses)
  // and initialises the three notification events, not signalled.
  CSystemThread();
  // PASSIVE_LEVEL. Stop(), then frees the work area. Never frees memory the thread
  // may still touch: it returns only once the thread has ended.
  virtual ~CSystemThread();

  // PASSIVE_LEVEL. Creates the system thread on SystemThreadEntry and waits up to
  // 10 s for the started event, which it clears again. STATUS_SUCCESS, or a failure:
  // STATUS_UNSUCCESSFUL when the thread cannot be created or the wait fails,
  // STATUS_IO_TIMEOUT when the thread did not signal in time (it is still stopped
  // and waited for by Stop), STATUS_INVALID_DEVICE_STATE when a thread was already
  // started.
  // `timeoutMs`: how long the thread may take to signal that it runs.
  NTSTATUS Start(ULONG timeoutMs = 10000);

  // PASSIVE_LEVEL, never on the object's own thread. Sets the stop request and waits
  // on the thread object itself until the thread has ended (a trace after each 10 s
  // it takes), then drops the thread reference. Returns at once when no thread was
  // created or it was already stopped. Derived destructors call it first, so that
  // their own fields are not torn down under a running thread body.
  void Stop();

  // The thread body. The base sets the started event and raises the thread to
  // priority 16; derived bodies call it first, wait on their objects and the stop
  // request (the work area as wait blocks) and leave through EndThread.
  virtual void ThreadProc();

  // Wait blocks for KeWaitForMultipleObjects; null when the allocation failed (waits
  // on up to THREAD_WAIT_OBJECTS objects then need none).
  PKWAIT_BLOCK WaitBlocks() const { return static_cast<PKWAIT_BLOCK>(WorkArea); }

 protected:
  // On the object's own thread, at PASSIVE_LEVEL, on seeing the stop request: clears
  // the stop request, sets the terminated event and ends the thread. Does not return.
  [[noreturn]] void EndThread();

 public:
  KEVENT StartedEvent;      // set by the thread body when it runs
  KEVENT StopRequestEvent;  // set by Stop
  KEVENT TerminatedEvent;   // set by the thread body just before it ends
  PVOID WorkArea;           // KREL_THREAD_WORK_AREA_BYTES of non-paged pool, or null

 private:
  PKTHREAD Thread;          // referenced thread object while one exists, else null
};

// The start routine handed to PsCreateSystemThread: runs the object's ThreadProc
// (a null object is ignored).
void SystemThreadEntry(PVOID object);
