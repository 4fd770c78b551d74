// The device worker thread: polls the second-board receiver while the video pin
// streams, debounces the signal state and drives the no-signal picture.

#include "driver/source/avs_capture/capture_device.h"

// Default until the second board's receiver is built (see driver_objects.h); the
// no-signal hook is the stream receiver's.
__attribute__((weak)) ULONG ReceiverGetInfo(CRXADV7604*, ULONG) { return 0; }

void CCaptureDevice::ThreadProc() {
  CSystemThread::ThreadProc();
  PVOID objects[3] = {&StopRequestEvent, &m_StatusPollTimer, &m_NoSignalTimer};
  for (;;) {
    const NTSTATUS wait =
        KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, WaitBlocks());
    switch (wait) {
      case STATUS_WAIT_0:
        EndThread();
      case STATUS_WAIT_0 + 1:
        PollStatus();
        break;
      case STATUS_WAIT_0 + 2:
        StreamReceiverShowNoSignal(m_pStreamReceiver);
        break;
      default:
        return;
    }
  }
}

void CCaptureDevice::PollStatus() {
  CRXADV7604* receiver = m_pHdmiReceiver2;
  if (!receiver) return;  // the other boards report no signal state
  m_PolledStreaming = InterlockedRead(&m_StreamingPinMask) != 0;
  m_PolledInterlaced = ReceiverGetInfo(receiver, kRxInfoInterlaced);
  m_PolledSignal = ReceiverGetInfo(receiver, kRxInfoSignal);
  m_PolledWidth = ReceiverGetInfo(receiver, kRxInfoWidth);
  m_PolledHeight = ReceiverGetInfo(receiver, kRxInfoHeight);
  if (m_PolledInterlaced) m_PolledHeight *= 2;

  // Each side counts until it decides; only a decision resets the other side's count.
  if (m_PolledStreaming && m_PolledSignal == 0) {
    if (m_AbsentCount > kAbsentPollsAllowed) {
      InterlockedExchange(&m_SignalState, 0);
      InterlockedExchange(&m_NoSignalFlag, 1);
      m_PresentCount = 0;
    } else {
      ++m_AbsentCount;
    }
  } else {
    if (m_PresentCount > kPresentPollsNeeded) {
      InterlockedExchange(&m_SignalState, 3);
      InterlockedExchange(&m_NoSignalFlag, 0);
      m_AbsentCount = 0;
    } else {
      ++m_PresentCount;
    }
  }
}
