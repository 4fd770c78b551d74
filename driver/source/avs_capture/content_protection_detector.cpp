// CContentProtectionDetector: created with its fixed values at device start.

#include "content_protection_detector.h"

#include <new>

namespace {
constexpr ULONG kTag = KX_TAG('K', 'r', 'e', 'l');
constexpr ULONG kDetectorMode = 4;
// Negative means relative time in 100 ns units: 10,000,000 × 100 ns is one second.
constexpr LONGLONG kMonitorPeriod = -10000000;  // 1 s, relative
}  // namespace

CContentProtectionDetector* CContentProtectionDetector::Create(CCaptureDevice* device) {
  // Pool allocation is not allowed above DISPATCH_LEVEL, so the caller gets null there instead of
  // an allocation.
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return nullptr;
  return new (NonPagedPool, kTag) CContentProtectionDetector(device);
}

void CContentProtectionDetector::Free(CContentProtectionDetector* detector) {
  if (!detector) return;
  // A monitor thread still running would use the freed detector.
  detector->Stop();
  // The destructor is run explicitly because the memory goes back to the pool directly, under the
  // tag it was allocated with.
  detector->~CContentProtectionDetector();
  ExFreePoolWithTag(detector, kTag);
}

CContentProtectionDetector::CContentProtectionDetector(CCaptureDevice* device) {
  MacrovisionDetectEnable = 1;
  CgmsaDetectEnable = 0;
  AutoScreenControl = 0;
  FirstDetected = 0;
  SecondDetected = 0;
  Device = device;
  MonitorThread = nullptr;
  KeInitializeEvent(&StopEvent, SynchronizationEvent, FALSE);
  Mode = kDetectorMode;
  Latch = 0;
  KeInitializeMutex(&Control, 0);
}

void CContentProtectionDetector::Stop() {
  // Control keeps Stop and StartMonitor from interleaving, so a thread cannot be created while
  // another is being stopped.
  KeWaitForSingleObject(&Control, Executive, KernelMode, FALSE, nullptr);
  if (PVOID thread = MonitorThread) {
    KeSetEvent(&StopEvent, IO_NO_INCREMENT, FALSE);
    // Waiting on the thread object returns only after the thread has terminated; the reference
    // taken at start is then dropped.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    MonitorThread = nullptr;
  }
  KeReleaseMutex(&Control, FALSE);
}

NTSTATUS CContentProtectionDetector::StartMonitor() {
  KeWaitForSingleObject(&Control, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS status = StartMonitorLocked();
  KeReleaseMutex(&Control, FALSE);
  return status;
}

NTSTATUS CContentProtectionDetector::StartMonitorLocked() {
  // A second start while a thread runs does nothing and succeeds.
  if (MonitorThread) return STATUS_SUCCESS;
  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, MonitorThreadRoutine, this);
  if (!NT_SUCCESS(status)) return status;
  PVOID thread = nullptr;
  status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
  // The handle is closed on both paths; only the referenced object is kept.
  ZwClose(handle);
  if (!NT_SUCCESS(status)) {
    // The thread runs without a reference to wait on: stop it at once, it only
    // clears flags.
    KeSetEvent(&StopEvent, IO_NO_INCREMENT, FALSE);
    return status;
  }
  MonitorThread = thread;
  return STATUS_SUCCESS;
}

void CContentProtectionDetector::MonitorThreadRoutine(PVOID context) {
  auto* detector = static_cast<CContentProtectionDetector*>(context);
  for (;;) {
    detector->FirstDetected = 0;
    detector->SecondDetected = 0;
    LARGE_INTEGER timeout;
    timeout.QuadPart = kMonitorPeriod;
    // The timeout returns STATUS_TIMEOUT, and the alertable wait can also return early; both go
    // round the loop again, and only the signalled StopEvent ends it.
    const NTSTATUS waited = KeWaitForSingleObject(&detector->StopEvent, Executive, KernelMode, TRUE, &timeout);
    if (waited == STATUS_WAIT_0) break;
  }
  // Cleared once more so an exit leaves both flags at 0.
  detector->FirstDetected = 0;
  detector->SecondDetected = 0;
  PsTerminateSystemThread(STATUS_SUCCESS);
}
