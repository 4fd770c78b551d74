// The device's side of the USB throughput test: the time-out timer, its DPC and the
// work item that stops the test when the timer expires. The test itself is the
// bridge's (CFx3Bridge::RunSpeedTest).

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/fx3_bridge.h"

NTSTATUS CCaptureDevice::ArmUsbTestTimer(ULONG seconds) {
  if (seconds == 0) seconds = kUsbTestDefaultSeconds;
  KeCancelTimer(&m_UsbTestTimer);
  // In 64 bits: 430 s and more do not fit a 32-bit count of 100 ns.
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(seconds) * 10000000;
  KeSetTimer(&m_UsbTestTimer, due, &m_UsbTestDpc);
  return STATUS_SUCCESS;
}

void CCaptureDevice::CancelUsbTestTimer() { KeCancelTimer(&m_UsbTestTimer); }

void CCaptureDevice::QuiesceUsbTest() {
  KeCancelTimer(&m_UsbTestTimer);
  // A DPC on its way may still queue the work item; once it has run, the event tells
  // whether one is queued or running.
  KeFlushQueuedDpcs();
  KeWaitForSingleObject(&m_UsbTestDone, Executive, KernelMode, FALSE, nullptr);
}

void CCaptureDevice::OnUsbTestTimer(PKDPC, PVOID context, PVOID, PVOID) {
  auto* device = static_cast<CCaptureDevice*>(context);
  if (!device->m_UsbTestWorkItem || InterlockedCompareExchange(&device->m_UsbTestQueued, 1, 0) != 0) return;
  KeClearEvent(&device->m_UsbTestDone);
  IoQueueWorkItem(device->m_UsbTestWorkItem, TestTimeoutWorkItem, DelayedWorkQueue, device);
}

void CCaptureDevice::TestTimeoutWorkItem(PDEVICE_OBJECT, PVOID context) {
  auto* device = static_cast<CCaptureDevice*>(context);
  device->CancelUsbTestTimer();
  if (device->m_pBridge) device->m_pBridge->RunSpeedTest(0);
  InterlockedExchange(&device->m_UsbTestQueued, 0);
  KeSetEvent(&device->m_UsbTestDone, IO_NO_INCREMENT, FALSE);  // the teardown may go on now
}
