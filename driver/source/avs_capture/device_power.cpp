// Board power levels and device power: the readiness the driver raises and lowers by
// powering chips down and up, holding the second board's receiver in reset and
// re-initialising the FPGA; the delayed power-down after the last stream; and the
// query-power, capabilities and set-power handlers of the device dispatch.

#include "driver/source/avs_capture/capture_device.h"

#include "driver/source/avs_capture/capture_filter.h"

#include "driver/source/avs_capture/chips/it6603.h"
#include "driver/source/avs_capture/chips/it6613.h"
#include "driver/source/avs_capture/chips/tvp7002.h"
#include "driver/source/avs_capture/chips/lfe3.h"
#include "driver/source/avs_capture/chips/pca9539a.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/chips/vx8897.h"
#include "driver/source/avs_capture/content_protection_detector.h"
#include "driver/source/avs_capture/device_settings.h"
#include "driver/source/avs_capture/fx3_bridge.h"
#include "driver/source/avs_capture/idle_manager.h"
#include "driver/source/avs_capture/stream_receiver.h"
#include "driver/source/avs_capture/usb_device.h"

namespace {

// Bridge GPIO of the first board that follows the selected input (1: analog).
constexpr UCHAR kInputSelectGpio = 45;
constexpr UCHAR kGpioOutput = 1;
constexpr ULONG kFpgaResetPulseMs = 500;

// The second board's expander: port 1 pin 7 becomes an output driven low; port 0
// pin 6 holds the receiver in reset.
constexpr UCHAR kExpanderPin7 = 0x80;
constexpr ULONG kReceiverResetPort = 0;
constexpr ULONG kReceiverResetPin = 6;

// Bridge firmware before this version needs 2 s before the FPGA answers.
constexpr USHORT kFirmwareFpgaReady = 0x203;
constexpr ULONG kOldFirmwareSettleMs = 2000;
constexpr ULONG kReceiverResetSettleMs = 10;
constexpr ULONG kReceiverPowerDownMs = 200;
// The receiver's CP map registers of hue and saturation.
constexpr UCHAR kCpHue = 0x3D;
constexpr UCHAR kCpSaturation = 0x3B;

// Product ids whose removal needs no warning.
constexpr USHORT kProductQm540 = 0x2E5F;
constexpr USHORT kProductQm540B = 0x3D4E;


class CDeviceLock {
 public:
  explicit CDeviceLock(KMUTEX* mutex) : m_Mutex(mutex) {
    KeWaitForSingleObject(m_Mutex, Executive, KernelMode, FALSE, nullptr);
  }
  ~CDeviceLock() { KeReleaseMutex(m_Mutex, FALSE); }

 private:
  KMUTEX* m_Mutex;
};

}  // namespace

// ---- levels ----

NTSTATUS CCaptureDevice::RaisePowerLevel(ULONG target) {
  // The device lock serialises RUN, set power, property requests and the power-down
  // work item; it is recursive, so a caller that holds it may call in.
  CDeviceLock lock(&m_DeviceLock);
  const ULONG from = m_PowerLevel;
  if (target >= kPowerOff || target >= from) return STATUS_UNSUCCESSFUL;

  if (from == kPowerOff) {
    if (m_pStreamReceiver) m_pStreamReceiver->SelectAltSetting();
    if (target == kPowerBoardDown) {
      m_PowerLevel = target;
      return STATUS_SUCCESS;
    }
  }
  if (from >= kPowerBoardDown) {
    const NTSTATUS status = PowerUpBoard();
    if (!NT_SUCCESS(status)) {
      m_PowerLevel = target;
      return status;
    }
  }
  if (target == kPowerRunning) PowerUpChips();
  m_PowerLevel = target;
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureDevice::LowerPowerLevel(ULONG target) {
  CDeviceLock lock(&m_DeviceLock);
  const ULONG from = m_PowerLevel;
  if (target == kPowerRunning || from >= target) return STATUS_UNSUCCESSFUL;

  if (from == kPowerBoardDown) {
    m_PowerLevel = target;
    return STATUS_SUCCESS;
  }
  if (from == kPowerRunning) {
    const NTSTATUS status = PowerDownChips();
    if (status < 0) {
      m_PowerLevel = target;
      return status;
    }
  }
  if (target >= kPowerBoardDown && m_BoardIndex == 1) {
    // The second board's receiver is held in reset, then reset again.
    if (m_pExpander) {
      if (m_pExpander->SetGPIO(kReceiverResetPort, kReceiverResetPin, kPca9539aOutput, kPca9539aLow) !=
          STATUS_SUCCESS) {
        m_PowerLevel = target;
        return STATUS_UNSUCCESSFUL;
      }
      SleepMs(kReceiverResetSettleMs);
    }
    if (m_pHdmiReceiver2) m_pHdmiReceiver2->SWReset();
  }
  m_PowerLevel = target;
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureDevice::PowerUpBoard() {
  if (m_BoardIndex == 0) {
    const UCHAR analog = m_CurrentInput != 0;
    const ULONG resetGpio = m_GPIO_RESET_FPGA;
    if (m_pBridge) {
      if (resetGpio != kInputSelectGpio) m_pBridge->SetGpio(kInputSelectGpio, kGpioOutput, analog);
      if (resetGpio != 0 && resetGpio <= 0xFF) {
        const UCHAR gpio = static_cast<UCHAR>(resetGpio);
        m_pBridge->SetGpio(gpio, kGpioOutput, 1);
        SleepMs(kFpgaResetPulseMs);
        m_pBridge->SetGpio(gpio, kGpioOutput, 0);
        SleepMs(kFpgaResetPulseMs);
        m_pBridge->SetGpio(gpio, kGpioOutput, 1);
      }
    }
    // The digitizer first, the transmitter last.
    if (m_pDigitizer) m_pDigitizer->PowerSet(1, nullptr);
    if (m_pHdmiReceiver1) {
      m_pHdmiReceiver1->PowerSet(1, nullptr);
      m_pHdmiReceiver1->PowerChipSel(1, nullptr);
    }
    if (m_pHdmiTransmitter) m_pHdmiTransmitter->PowerSet(1, nullptr);
  } else if (m_BoardIndex == 1) {
    // Each read-modify-write holds the I2C access mutex; a failed read writes
    // nothing back, as the register's value is then unknown.
    if (m_pExpander) {
      m_pExpander->HardwareInit();
      m_pExpander->UpdateRegister(PCA9539A_OUTPUT_P1, kExpanderPin7, 0, "CCaptureDevice::PowerUpBoard");
      m_pExpander->UpdateRegister(PCA9539A_CFG_P1, kExpanderPin7, 0, "CCaptureDevice::PowerUpBoard");
    }
    RestoreColorSettings();
  }

  if (m_BridgeFirmwareVersion < kFirmwareFpgaReady) SleepMs(kOldFirmwareSettleMs);
  if (m_pFpga) m_pFpga->HardwareInit();
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureDevice::PowerUpChips() {
  // The digitizer before the first board's receiver, the transmitter after it. The
  // chips' failures are not reported.
  if (m_pDigitizer) m_pDigitizer->PowerSet(1, nullptr);
  if (m_pHdmiReceiver1) m_pHdmiReceiver1->PowerChipSel(1, nullptr);
  if (m_pHdmiTransmitter) m_pHdmiTransmitter->PowerSet(1, nullptr);
  if (CRXADV7604* rx = m_pHdmiReceiver2) {
    if (rx->m_ReceiverActive != 1) {
      rx->m_ReceiverActive = 1;
      rx->ADIAPI_TvSetOperatingMode(kRxOpModeWake);
    }
    rx->APP_SetOutputCS();
    rx->PowerChipSel(1, nullptr);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureDevice::PowerDownChips() {
  // The converter goes into reset first; its status is the result.
  const NTSTATUS result = m_pScaler ? m_pScaler->SetMode(kVx8897PowerDown) : STATUS_SUCCESS;
  // The digitizer before the first board's receiver, the transmitter after it.
  if (m_pDigitizer) m_pDigitizer->PowerSet(0, nullptr);
  if (m_pHdmiReceiver1) m_pHdmiReceiver1->PowerChipSel(0, nullptr);
  if (m_pHdmiTransmitter) m_pHdmiTransmitter->StopTimer();
  if (CRXADV7604* rx = m_pHdmiReceiver2) {
    if (rx->m_ReceiverActive) {
      rx->m_ReceiverActive = 0;
      rx->ADIAPI_TvSetOperatingMode(kRxOpModeOff);
    }
    SleepMs(kReceiverPowerDownMs);
    rx->PowerChipSel(0, nullptr);
  }
  if (m_pCpDetector) m_pCpDetector->Stop();
  return result;
}

void CCaptureDevice::PowerDownChipsLocked() {
  CDeviceLock lock(&m_DeviceLock);
  // The digitizer, the first board's receiver and the transmitter, then the second
  // board's receiver; the level is not changed.
  if (m_pDigitizer) m_pDigitizer->PowerSet(0, nullptr);
  if (m_pHdmiReceiver1) m_pHdmiReceiver1->PowerChipSel(0, nullptr);
  if (m_pHdmiTransmitter) m_pHdmiTransmitter->StopTimer();
  if (m_pHdmiReceiver2) m_pHdmiReceiver2->PowerChipSel(0, nullptr);
}

void CCaptureDevice::RestoreColorSettings() {
  CDeviceSettings settings(m_pKsDevice ? m_pKsDevice->PhysicalDeviceObject : nullptr);
  ULONG values[3][4];
  for (ULONG input = 0; input < 3; ++input) {
    for (ULONG control = 0; control < 4; ++control) values[input][control] = settings.Read(KrelColorValue(input, control));
  }
  // On the first board the routine only reads them.
  CRXADV7604* rx = m_pHdmiReceiver2;
  if (!rx) return;
  rx->TVAPP_MainReset();
  rx->HardwareInit();
  if (!m_COLOR_ADJ_EN) {
    rx->EnableColorAdjust(0);
    return;
  }
  rx->EnableColorAdjust(1);
  if (m_CurrentInput > 2) return;
  const ULONG* v = values[m_CurrentInput];  // brightness, contrast, hue, saturation
  rx->ADIAPI_RxCpSetBrightness(static_cast<UCHAR>(v[0]));
  rx->ADIAPI_RxCpSetContrast(static_cast<UCHAR>(v[1]));
  rx->WriteRegisterField(rx->Cp(), kCpHue, 0xFF, 0, static_cast<UCHAR>(v[2]));
  rx->WriteRegisterField(rx->Cp(), kCpSaturation, 0xFF, 0, static_cast<UCHAR>(v[3]));
}

// ---- delayed power-down ----

NTSTATUS CCaptureDevice::ArmPowerDown() {
  CDeviceSettings settings(m_pKsDevice ? m_pKsDevice->PhysicalDeviceObject : nullptr);
  const ULONG seconds = settings.Read(KrelDelayPowerDownSec);
  KeClearEvent(&m_PowerDownEvent);
  LARGE_INTEGER due;
  // Formed in 64 bits: any delay the setting can hold is exact.
  due.QuadPart = -static_cast<LONGLONG>(seconds) * 10000000;
  KeSetTimer(&m_PowerDownTimer, due, &m_PowerDownDpc);
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureDevice::CancelPowerDown() {
  if (KeCancelTimer(&m_PowerDownTimer)) {
    KeSetEvent(&m_PowerDownEvent, 0, FALSE);
  } else {
    // A DPC or work item on its way finishes first; idle, the event is signalled.
    KeWaitForSingleObject(&m_PowerDownEvent, Executive, KernelMode, FALSE, nullptr);
  }
  return STATUS_SUCCESS;
}

void CCaptureDevice::OnPowerDownTimer(PKDPC, PVOID context, PVOID, PVOID) {
  auto* device = static_cast<CCaptureDevice*>(context);
  // One work item at a time, and none once the device is being torn down: the
  // teardown waits on the event, which is then set here or by the item.
  if (!device->m_PowerDownClosing && device->m_PowerDownWorkItem &&
      InterlockedCompareExchange(&device->m_PowerDownQueued, 1, 0) == 0) {
    IoQueueWorkItem(device->m_PowerDownWorkItem, PowerDownWorkItem, DelayedWorkQueue, device);
  } else if (!device->m_PowerDownQueued) {
    KeSetEvent(&device->m_PowerDownEvent, 0, FALSE);
  }
}

void CCaptureDevice::PowerDownWorkItem(PDEVICE_OBJECT, PVOID context) {
  auto* device = static_cast<CCaptureDevice*>(context);
  if (!device->m_PowerDownClosing) {
    device->LowerPowerLevel(device->m_POWER_DOWN_LEVEL);
    if (device->m_SSEnable) InterlockedExchange(reinterpret_cast<volatile LONG*>(&device->m_IdleBusy), 0);
  }
  InterlockedExchange(&device->m_PowerDownQueued, 0);
  KeSetEvent(&device->m_PowerDownEvent, 0, FALSE);
}

// ---- device power dispatch ----

NTSTATUS DeviceQueryPower(PKSDEVICE device, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from,
                          SYSTEM_POWER_STATE, SYSTEM_POWER_STATE, POWER_ACTION) {
  CCaptureDevice* context = device ? static_cast<CCaptureDevice*>(device->Context) : nullptr;
  if (!context) return STATUS_SUCCESS;
  if (context->m_StreamingPinMask) return STATUS_INVALID_DEVICE_STATE;
  if (!context->m_SSEnable) return STATUS_SUCCESS;
  CIdleManager* manager = context->m_pIdleManager;
  const bool deeper = to == PowerDeviceD2 || to == PowerDeviceD3;
  // A suspended device asked for a deeper state wakes first (Media Center 5 or later).
  if (manager && from == PowerDeviceD1 && deeper && GetMediaCenterVersion() >= 5) manager->OnEvent(kIdleEventWake);
  if (manager && deeper && manager->State() == kIdleStateArmed) manager->CancelTimer();
  return STATUS_SUCCESS;
}

NTSTATUS DeviceQueryCapabilities(PKSDEVICE device, PIRP, PDEVICE_CAPABILITIES capabilities) {
  CCaptureDevice* context = device ? static_cast<CCaptureDevice*>(device->Context) : nullptr;
  if (!capabilities) return STATUS_SUCCESS;
  const USHORT product = context && context->m_pUsbDevice ? context->m_pUsbDevice->DeviceDescriptor.idProduct : 0;
  const bool quiet = context && context->m_pUsbDevice && (product == kProductQm540 || product == kProductQm540B);
  capabilities->SurpriseRemovalOK = quiet ? 1 : 0;
  capabilities->Removable = quiet ? 0 : 1;
  return STATUS_SUCCESS;
}

void DeviceSetPower(PKSDEVICE device, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
  CCaptureDevice* context = device ? static_cast<CCaptureDevice*>(device->Context) : nullptr;
  if (!context) return;
  if (from == PowerDeviceD0 && to != PowerDeviceD0) {
    context->m_DevicePowerState = to;
    if (context->m_ENABLE_PS) {
      context->LowerPowerLevel(context->m_POWER_DOWN_LEVEL);
    } else {
      context->PowerDownChipsLocked();
    }
  } else if (to == PowerDeviceD0 && from != PowerDeviceD0) {
    // The stream receiver stays in place.
    if (context->m_pHdmiReceiver2) context->m_pHdmiReceiver2->SWReset();
    context->RestoreColorSettings();
    if (!context->m_ENABLE_PS) context->PowerUpChips();
    context->m_DevicePowerState = PowerDeviceD0;
  }
}
