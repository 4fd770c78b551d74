// CSystemThread: start and stop handshakes of a driver object's system thread.

#include "driver/source/avs_capture/system_thread.h"

namespace {

// Both handshakes give the thread this long before saying so.

// Priority of every driver system thread once it runs.
constexpr KPRIORITY kThreadPriority = 16;

}  // namespace

void SystemThreadEntry(PVOID object) {
  if (object) static_cast<CSystemThread*>(object)->ThreadProc();
}

CSystemThread::CSystemThread() : WorkArea(nullptr), Thread(nullptr) {
  WorkArea = ExAllocatePoolZero(NonPagedPool, KREL_THREAD_WORK_AREA_BYTES, KREL_POOL_TAG);
  KeInitializeEvent(&StartedEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&StopRequestEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&TerminatedEvent, NotificationEvent, FALSE);
}

CSystemThread::~CSystemThread() {
  Stop();
  if (WorkArea) {
    ExFreePoolWithTag(WorkArea, KREL_POOL_TAG);
    WorkArea = nullptr;
  }
}

NTSTATUS CSystemThread::Start(ULONG timeoutMs) {
  if (Thread) return STATUS_INVALID_DEVICE_STATE;
  KeClearEvent(&StartedEvent);
  KeClearEvent(&StopRequestEvent);
  KeClearEvent(&TerminatedEvent);

  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE handle = nullptr;
  NTSTATUS status =
      PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, SystemThreadEntry, this);
  if (!NT_SUCCESS(status)) {
    DbgPrint("CSystemThread::Start: thread creation failed 0x%08X\n", (ULONG)status);
    return STATUS_UNSUCCESSFUL;
  }
  // The thread object, not an event the body may never set, is what tells that the
  // thread has ended; the handle itself is not needed past this point.
  PVOID object = nullptr;
  status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr);
  ZwClose(handle);
  if (!NT_SUCCESS(status)) {
    // Cannot happen for a handle just made; if it did, the thread would still run on
    // this object, so nothing may free it before the thread ends. Stop the thread
    // right away and wait for it to leave through its terminated event.
    DbgPrint("CSystemThread::Start: no reference on the new thread 0x%08X\n", (ULONG)status);
    KeSetEvent(&StopRequestEvent, 0, FALSE);
    KeWaitForSingleObject(&TerminatedEvent, Executive, KernelMode, FALSE, nullptr);
    return STATUS_UNSUCCESSFUL;
  }
  Thread = static_cast<PKTHREAD>(object);

  // A thread that ends without ever signalling is a failure at once, not after the time-out.
  PVOID objects[2] = {&StartedEvent, Thread};
  LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10 * 1000;  // relative, 100 ns units
  status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
  if (status == STATUS_WAIT_0) {
    KeClearEvent(&StartedEvent);
    return STATUS_SUCCESS;
  }
  if (status == STATUS_TIMEOUT) {
    DbgPrint("CSystemThread::Start: thread did not signal within %u ms\n", timeoutMs);
    return STATUS_IO_TIMEOUT;
  }
  DbgPrint("CSystemThread::Start: thread ended before it signalled (0x%08X)\n", (ULONG)status);
  return STATUS_UNSUCCESSFUL;
}

void CSystemThread::Stop() {
  if (!Thread) return;
  KeSetEvent(&StopRequestEvent, 0, FALSE);
  // The thread body runs on this object (and on whatever the derived object owns)
  // until it ends, so there is no point at which giving up the wait would be safe:
  // a thread that does not end is traced every 10 s and still waited for.
  for (;;) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10LL * 10 * 1000 * 1000;  // 10 s, relative
    NTSTATUS status = KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, &timeout);
    if (status != STATUS_TIMEOUT) break;
    DbgPrint("CSystemThread::Stop: thread %p still running after the stop request\n", (void*)Thread);
  }
  ObDereferenceObject(Thread);
  Thread = nullptr;
}

void CSystemThread::ThreadProc() {
  KeSetEvent(&StartedEvent, 0, FALSE);
  KeSetPriorityThread(KeGetCurrentThread(), kThreadPriority);
}

void CSystemThread::EndThread() {
  KeClearEvent(&StopRequestEvent);
  KeSetEvent(&TerminatedEvent, 0, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}
