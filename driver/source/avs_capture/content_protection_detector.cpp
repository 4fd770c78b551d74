// CContentProtectionDetector: created with its fixed values at device start.

#include "content_protection_detector.h"

#include <new>

namespace {
constexpr ULONG kTag = KX_TAG('K', 'r', 'e', 'l');
constexpr ULONG kDetectorMode = 4;
}  // namespace

CContentProtectionDetector* CContentProtectionDetector::Create(CCaptureDevice* device) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return nullptr;
  return new (NonPagedPool, kTag) CContentProtectionDetector(device);
}

void CContentProtectionDetector::Free(CContentProtectionDetector* detector) {
  if (!detector) return;
  // A monitor thread still running would use the freed detector.
  detector->Stop();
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
}

void CContentProtectionDetector::Stop() {
  if (!MonitorThread) return;
  KeSetEvent(&StopEvent, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(MonitorThread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(MonitorThread);
  MonitorThread = nullptr;
}
