// The device worker thread: polls the second-board receiver while the video pin
// streams, debounces the signal state and drives the no-signal picture.

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"

// The receiver's report (weak: the device thread's tests replace it with a double);
// the no-signal hook is the stream receiver's.
__attribute__((weak)) ULONG ReceiverGetInfo(CRXADV7604* receiver, ULONG item) {
  return receiver ? receiver->GetInfo(item) : 0;
}
__attribute__((weak)) void ReceiverGetInputTiming(CRXADV7604* receiver, PULONG width, PULONG height,
                                                  PULONG interlaced) {
  *width = *height = *interlaced = 0;
  if (receiver) receiver->GetInputTiming(width, height, interlaced);
}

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
      case STATUS_WAIT_0 + 2:
        // Under the poll mutex: a teardown waits for it before it frees what these read.
        KeWaitForSingleObject(&m_PollMutex, Executive, KernelMode, FALSE, nullptr);
        if (!InterlockedRead(&m_PollsClosed)) {
          if (wait == STATUS_WAIT_0 + 1) {
            PollStatus();
          } else {
            StreamReceiverShowNoSignal(m_pStreamReceiver);
          }
        }
        KeReleaseMutex(&m_PollMutex, FALSE);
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
  m_PolledSignal = ReceiverGetInfo(receiver, kRxInfoSignal);
  // Width, frame height and scan from one copy of the receiver's timing: its tick may
  // replace the timing between two separate reads.
  ULONG width, height, interlaced;
  ReceiverGetInputTiming(receiver, &width, &height, &interlaced);
  m_PolledInterlaced = interlaced;
  m_PolledWidth = width;
  m_PolledHeight = height;
  InterlockedExchange(&m_PollFresh, 1);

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
