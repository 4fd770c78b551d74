// Pin slots and stream attach/detach: one video, one audio and one VBI pin per device;
// the stream receiver, the content-protection monitor and the status timers start
// with the streams and stop with them; the FPGA recovery check when the last ends.

#include "driver/source/avs_capture/bridge_factory.h"
#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/capture_pin.h"
#include "driver/source/avs_capture/chips/lfe3.h"
#include "driver/source/avs_capture/content_protection_detector.h"
#include "driver/source/avs_capture/fx3_bridge.h"
#include "driver/source/avs_capture/stream_receiver.h"
#include "driver/source/avs_capture/usb_device.h"

namespace {

// CheckFpgaRecovery's wait for its mutex: callers under a receiver's or the device
// lock must not block long.
constexpr LONGLONG kFpgaRecoveryWait = -5000000;  // 500 ms, relative

// A receiver runs at most two starts' worth of transfers: the first pin's and the
// video pin's when it joins a running audio pin. A video pin that leaves and comes
// back while audio streams must not add eight more each time.
constexpr LONG kMaxReceiverTransfers = 2 * static_cast<LONG>(kStreamTransfersPerStart);

// The StreamingPinMask bit of each pin kind; 0 for a kind the device has no slot for.
ULONG StreamingBit(ULONG kind) {
  static const ULONG kBits[kPinKindCount] = {kStreamingVideo, kStreamingAudio, kStreamingVbi};
  return kind < kPinKindCount ? kBits[kind] : 0;
}

void AcquireSlots(CCaptureDevice* device) {
  KeWaitForSingleObject(&device->m_PinSlotMutex, Executive, KernelMode, FALSE, nullptr);
}
void ReleaseSlots(CCaptureDevice* device) { KeReleaseMutex(&device->m_PinSlotMutex, FALSE); }

LONG ReadMask(CCaptureDevice* device) { return InterlockedCompareExchange(&device->m_StreamingPinMask, 0, 0); }

// With the pin-slot mutex held, once the mask is 0: the transition to no stream.
void EndStreamLocked(CCaptureDevice* device) {
  device->CheckFpgaRecovery();
  if (device->m_pStreamReceiver) device->m_pStreamReceiver->Stop();
  if (device->m_pBridge) device->m_pBridge->SelectAltSetting(device->m_pBridge->StreamInterface, 0);
  if (device->m_pBridgeFactory) device->m_pBridgeFactory->SetStreamState(BRIDGE_STREAM_IDLE);
  // Armed only here, when nothing streams: never under a running audio pin. A board
  // that is gone has nothing left to power down.
  const BOOLEAN removed =
      device->m_pUsbDevice && InterlockedCompareExchange(&device->m_pUsbDevice->DeviceRemoved, 0, 0) != 0;
  if (device->m_ENABLE_PS && !removed) device->ArmPowerDown();
}

}  // namespace

BOOLEAN CCaptureDevice::ClaimPinSlot(CCapturePin* pin) {
  if (!pin) return FALSE;
  const ULONG kind = pin->GetPinKind();
  if (kind >= kPinKindCount) return FALSE;
  AcquireSlots(this);
  if (!m_PinSlots[kind]) {
    __atomic_store_n(&m_PinSlotFilters[kind], pin->m_pKsPin ? KsPinGetParentFilter(pin->m_pKsPin) : nullptr,
                     __ATOMIC_RELEASE);
    __atomic_store_n(&m_PinSlots[kind], pin, __ATOMIC_RELEASE);
  }
  const BOOLEAN held = m_PinSlots[kind] == pin;
  ReleaseSlots(this);
  return held;
}

BOOLEAN CCaptureDevice::ReleasePinSlot(CCapturePin* pin) {
  if (!pin) return FALSE;
  const ULONG kind = pin->GetPinKind();
  if (kind >= kPinKindCount) return FALSE;
  AcquireSlots(this);
  const BOOLEAN held = m_PinSlots[kind] == pin;
  if (held) {
    __atomic_store_n(&m_PinSlots[kind], nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&m_PinSlotFilters[kind], nullptr, __ATOMIC_RELEASE);
    // The device is free: what was set for it while another open held it applies now.
    BOOLEAN free = TRUE;
    for (CCapturePin* slot : m_PinSlots) free = free && !slot;
    if (free) ApplyPendingPreferences();
  }
  ReleaseSlots(this);
  return held;
}

BOOLEAN CCaptureDevice::HeldByAnotherFilter(PKSFILTER filter) {
  for (ULONG kind = 0; kind < kPinKindCount; ++kind) {
    if (!__atomic_load_n(&m_PinSlots[kind], __ATOMIC_ACQUIRE)) continue;
    // A slot whose filter is not known yet is another's.
    const PKSFILTER holder = __atomic_load_n(&m_PinSlotFilters[kind], __ATOMIC_ACQUIRE);
    if (!holder || holder != filter) return TRUE;
  }
  return FALSE;
}

void CCaptureDevice::ApplyPendingPreferences() {
  const LONG ltcs = InterlockedExchange(&m_PendingLtcs, kNoPendingValue);
  if (ltcs != kNoPendingValue) m_LTCS = static_cast<ULONG>(ltcs);
  const LONG scaler = InterlockedExchange(&m_PendingUserScaler, kNoPendingValue);
  if (scaler != kNoPendingValue) TakeUserScaler(static_cast<UCHAR>(scaler));
}

BOOLEAN CCaptureDevice::AttachPin(CCapturePin* pin) {
  if (!pin) return FALSE;
  const ULONG kind = pin->GetPinKind();
  const ULONG bit = StreamingBit(kind);
  AcquireSlots(this);
  CStreamReceiver* receiver = m_pStreamReceiver;
  if (!bit || m_PinSlots[kind] != pin || !receiver) {
    ReleaseSlots(this);
    return FALSE;
  }
  receiver->AttachSink(pin);
  const LONG mask = ReadMask(this);
  if ((kind == kPinKindVideo || kind == kPinKindAudio) && !(mask & kStreamingVideo) &&
      InterlockedCompareExchange(&receiver->m_Outstanding, 0, 0) < kMaxReceiverTransfers) {
    if (receiver->Start() != STATUS_SUCCESS) {
      receiver->DetachSink(pin);
      ReleaseSlots(this);
      return FALSE;
    }
  }
  if (kind == kPinKindVideo) {
    // Without a monitor thread the pin streams unmonitored.
    if (m_pCpDetector) m_pCpDetector->StartMonitor();
    LARGE_INTEGER due;
    due.QuadPart = kStatusPollDueTime;
    InterlockedExchange(&m_PollFresh, 0);
    if (!KeSetTimerEx(&m_StatusPollTimer, due, kStatusPollPeriodMs, nullptr))
      KeSetTimerEx(&m_NoSignalTimer, due, kStatusPollPeriodMs, nullptr);
  }
  InterlockedOr(&m_StreamingPinMask, static_cast<LONG>(bit));
  if (m_pBridgeFactory) m_pBridgeFactory->SetStreamState(BRIDGE_STREAM_STREAMING);
  ReleaseSlots(this);
  return TRUE;
}

BOOLEAN CCaptureDevice::DetachPin(CCapturePin* pin) {
  if (!pin) return FALSE;
  if (ReadMask(this) == 0) return TRUE;
  const ULONG kind = pin->GetPinKind();
  const ULONG bit = StreamingBit(kind);
  AcquireSlots(this);
  if (!bit || m_PinSlots[kind] != pin) {
    ReleaseSlots(this);
    return FALSE;
  }
  // A pin in its slot but not attached (a PAUSE before its STOP) has nothing to undo.
  if (!(ReadMask(this) & static_cast<LONG>(bit))) {
    ReleaseSlots(this);
    return TRUE;
  }
  if (kind == kPinKindVideo) {
    if (m_pCpDetector) m_pCpDetector->Stop();
    KeCancelTimer(&m_StatusPollTimer);
    KeCancelTimer(&m_NoSignalTimer);
  }
  InterlockedAnd(&m_StreamingPinMask, ~static_cast<LONG>(bit));
  if (m_pStreamReceiver) m_pStreamReceiver->DetachSink(pin);
  if (ReadMask(this) == 0) EndStreamLocked(this);
  ReleaseSlots(this);
  return TRUE;
}

void CCaptureDevice::CheckFpgaRecovery() {
  LARGE_INTEGER timeout;
  timeout.QuadPart = kFpgaRecoveryWait;
  if (KeWaitForSingleObject(&m_FpgaRecoveryMutex, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) return;
  if (m_pFpga && m_pFpga->Version && m_pFpga->GetMode() == kLfeModeWork && m_pBridge &&
      !m_pBridge->IsSpeedTestRunning()) {
    m_pFpga->SetIdleMode();
    m_pBridge->ResetGpif();
  }
  // The next capture format application chooses the converter program again.
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_ScalerModeApplied), 0);
  KeReleaseMutex(&m_FpgaRecoveryMutex, FALSE);
}

void EndStreamIfIdle(CCaptureDevice* device) {
  if (!device) return;
  AcquireSlots(device);
  if (ReadMask(device) == 0) EndStreamLocked(device);
  ReleaseSlots(device);
}
