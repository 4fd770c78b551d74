// CContentProtectionDetector: the content-protection detector the device creates at
// start with fixed values. Nothing sets its detected flags; its monitor thread is
// started by the video pin's attach and stopped by Stop.
#pragma once

#include "platform/kernel/kernel.h"

class CCaptureDevice;

class CContentProtectionDetector {
 public:
  // IRQL <= DISPATCH_LEVEL. A detector (non-paged, "Krel") with its start values, or null.
  static CContentProtectionDetector* Create(CCaptureDevice* device);
  // PASSIVE_LEVEL. Stops the monitor thread, if any, and frees the detector.
  static void Free(CContentProtectionDetector* detector);

  explicit CContentProtectionDetector(CCaptureDevice* device);
  // PASSIVE_LEVEL. With a thread: sets the stop event, waits for the thread object
  // without time-out and forgets it. The pin's detach, the chips' power-down and the
  // teardown may call it at once: one of them stops the thread, the others find none.
  void Stop();
  // PASSIVE_LEVEL (the video pin's attach). Starts the monitor thread unless one
  // runs; keeps a referenced pointer to its thread object. The thread's failure
  // status when it cannot be made (the pin then streams without monitoring).
  NTSTATUS StartMonitor();
  NTSTATUS StartMonitorLocked();
  // The monitor thread: clears the detected flags every second until Stop.
  static void MonitorThreadRoutine(PVOID context);

  ULONG MacrovisionDetectEnable;
  ULONG CgmsaDetectEnable;
  ULONG Reserved0;
  ULONG Reserved1;
  ULONG AutoScreenControl;
  UCHAR FirstDetected;
  UCHAR SecondDetected;
  CCaptureDevice* Device;
  PVOID MonitorThread;  // referenced thread object, or null
  KEVENT StopEvent;     // synchronization
  ULONG Mode;
  ULONG Latch;
  // Serialises StartMonitor and Stop (MonitorThread and its reference); nothing is
  // taken inside it, and the monitor thread never takes it.
  KMUTEX Control;
};
