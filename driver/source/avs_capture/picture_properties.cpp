// The capture filter's picture, decoder and copy-protection handlers. The layer has
// checked each item's minimum property and data sizes before a handler runs.

#include "driver/source/avs_capture/picture_properties.h"

#include <cstring>

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/capture_filter.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/content_protection_detector.h"
#include "driver/source/avs_capture/device_settings.h"
#include "driver/source/avs_capture/hw_access.h"

namespace {

// Compared with m_BoardIndex: only this board's sets reach the receiver and the registry, and only
// its gets read real values.
constexpr ULONG kSecondBoard = 1;
// Register offsets in the receiver's CP map; each is written and read as a whole byte (mask 0xFF,
// shift 0).
constexpr UCHAR kCpHue = 0x3D;
constexpr UCHAR kCpSaturation = 0x3B;
// Reported unchanged in the decoder caps.
constexpr ULONG kDecoderSettlingTime = 10;
constexpr ULONG kDecoderHSyncPerVSync = 6;

// Holds the device mutex for a scope, so every return path releases it. The wait has no time-out,
// so the caller must be below DISPATCH_LEVEL. Copying is deleted so the mutex is released exactly
// once.
class CDeviceLock {
 public:
  explicit CDeviceLock(CCaptureDevice* device) : m_Mutex(&device->m_DeviceLock) {
    KeWaitForSingleObject(m_Mutex, Executive, KernelMode, FALSE, nullptr);
  }
  ~CDeviceLock() { KeReleaseMutex(m_Mutex, FALSE); }
  CDeviceLock(const CDeviceLock&) = delete;
  CDeviceLock& operator=(const CDeviceLock&) = delete;

 private:
  KMUTEX* m_Mutex;
};

// Settings on the KS device's PDO, or on a null PDO when there is no KS device.
CDeviceSettings SettingsOf(CCaptureDevice* device) {
  return CDeviceSettings(device->m_pKsDevice ? device->m_pKsDevice->PhysicalDeviceObject : nullptr);
}

// The per-input setting of a control (brightness, contrast, hue, saturation are the
// VideoProcAmp ids 0 to 3, in the settings' order).
NTSTATUS SaveControl(CCaptureDevice* device, ULONG id, LONG value) {
  // Stored per input and control id, and any write failure becomes STATUS_UNSUCCESSFUL.
  CDeviceSettings settings = SettingsOf(device);
  const NTSTATUS status = settings.Write(KrelColorValue(device->m_CurrentInput, id), static_cast<ULONG>(value));
  return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

BOOLEAN StreamingAnyPin(const CCaptureDevice* device) {
  // A compare-exchange of 0 with 0 reads the mask atomically without changing it; any set bit
  // means a pin streams.
  return InterlockedCompareExchange(const_cast<volatile LONG*>(&device->m_StreamingPinMask), 0, 0) != 0;
}

// The receiver's writes for a set, under the device lock.
NTSTATUS ApplyControl(CRXADV7604* rx, ULONG id, LONG value) {
  // The value is cut to a byte; hue -10 is written as 0xF6, and ProcAmpGet reads hue back as a
  // signed byte, so -10 survives the round trip.
  switch (id) {
    case KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS:
      return NT_SUCCESS(rx->ADIAPI_RxCpSetBrightness(static_cast<UCHAR>(value))) ? STATUS_SUCCESS
                                                                                  : STATUS_UNSUCCESSFUL;
    case KSPROPERTY_VIDEOPROCAMP_CONTRAST:
      return NT_SUCCESS(rx->ADIAPI_RxCpSetContrast(static_cast<UCHAR>(value))) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    case KSPROPERTY_VIDEOPROCAMP_HUE:
    case KSPROPERTY_VIDEOPROCAMP_SATURATION: {
      const UCHAR reg = id == KSPROPERTY_VIDEOPROCAMP_HUE ? kCpHue : kCpSaturation;
      return NT_SUCCESS(rx->WriteRegisterField(rx->Cp(), reg, 0xFF, 0, static_cast<UCHAR>(value)))
                 ? STATUS_SUCCESS
                 : STATUS_UNSUCCESSFUL;
    }
    default:
      return STATUS_NOT_SUPPORTED;
  }
}

}  // namespace

// Null for any other id; ProcAmpSet turns that into STATUS_NOT_SUPPORTED.
const PictureControlRange* PictureControlRangeOf(ULONG id) {
  switch (id) {
    case KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS:
      return &kBrightnessRange;
    case KSPROPERTY_VIDEOPROCAMP_CONTRAST:
      return &kContrastRange;
    case KSPROPERTY_VIDEOPROCAMP_HUE:
      return &kHueRange;
    case KSPROPERTY_VIDEOPROCAMP_SATURATION:
      return &kSaturationRange;
    default:
      return nullptr;
  }
}

NTSTATUS ProcAmpSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  CCaptureDevice* device = GetDeviceFromIrp(irp);
  if (!device || !request || !data) return STATUS_UNSUCCESSFUL;
  KSPROPERTY_VIDEOPROCAMP_S in;
  // The value comes from the property request itself; data is only checked for null.
  memcpy(&in, request, sizeof(in));
  const ULONG id = request->Id;
  // Inputs above 2 are refused before any range, busy or board check.
  if (device->m_CurrentInput > 2) return STATUS_UNSUCCESSFUL;
  const PictureControlRange* range = PictureControlRangeOf(id);
  if (!range) return STATUS_NOT_SUPPORTED;
  // Only what the filter advertises reaches the receiver or the registry.
  if (in.Value < range->Minimum || in.Value > range->Maximum) return STATUS_INVALID_PARAMETER;
  // Another open's running picture, and the value saved for every user, are not this
  // requester's to change.
  if (HeldAgainstRequester(irp, device)) return STATUS_DEVICE_BUSY;

  CDeviceLock lock(device);
  // Other boards neither apply nor save: brightness fails and the other controls report success.
  if (device->m_BoardIndex != kSecondBoard) {
    return id == KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  }
  const BOOLEAN colourOnly = id == KSPROPERTY_VIDEOPROCAMP_HUE || id == KSPROPERTY_VIDEOPROCAMP_SATURATION;
  // Hue and saturation also need colour adjustment to be enabled.
  if (colourOnly && !device->m_COLOR_ADJ_EN) return STATUS_NOT_SUPPORTED;
  // Without a receiver the value is still saved. A failed receiver write returns first, so the
  // registry keeps its old value.
  if (CRXADV7604* rx = device->m_pHdmiReceiver2) {
    const NTSTATUS applied = ApplyControl(rx, id, in.Value);
    if (!NT_SUCCESS(applied)) return applied;
  }
  return SaveControl(device, id, in.Value);
}

NTSTATUS ProcAmpGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  // Flags and Capabilities are set before the device checks, so they are filled in even when the
  // call fails.
  if (!request || !data) return STATUS_UNSUCCESSFUL;
  auto* out = static_cast<PKSPROPERTY_VIDEOPROCAMP_S>(data);
  out->Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
  out->Capabilities = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
  CCaptureDevice* device = GetDeviceFromIrp(irp);
  if (!device || device->m_CurrentInput > 2) return STATUS_UNSUCCESSFUL;
  // Other boards, or colour adjustment off, succeed with Value left untouched.
  if (device->m_BoardIndex != kSecondBoard || !device->m_COLOR_ADJ_EN) return STATUS_SUCCESS;

  const ULONG id = request->Id;
  LONG value = 0;
  switch (id) {
    case KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS:
      value = device->m_BrightnessOffset;
      break;
    case KSPROPERTY_VIDEOPROCAMP_CONTRAST:
      // Only the low byte is reported, so the result is always 0 to 255.
      value = static_cast<UCHAR>(device->m_ContrastOffset);
      break;
    case KSPROPERTY_VIDEOPROCAMP_HUE:
    case KSPROPERTY_VIDEOPROCAMP_SATURATION: {
      CRXADV7604* rx = device->m_pHdmiReceiver2;
      if (!rx) return STATUS_INSUFFICIENT_RESOURCES;
      UCHAR reg = 0;
      // No device lock is taken around this receiver read.
      if (!NT_SUCCESS(rx->HAL_I2CReadByte(rx->Cp(), id == KSPROPERTY_VIDEOPROCAMP_HUE ? kCpHue : kCpSaturation, &reg))) {
        return STATUS_UNSUCCESSFUL;
      }
      // Hue is read as signed and saturation as unsigned: register 0xF6 gives hue -10 but
      // saturation 246.
      value = id == KSPROPERTY_VIDEOPROCAMP_HUE ? static_cast<LONG>(static_cast<signed char>(reg)) : reg;
      break;
    }
    default:
      return STATUS_NOT_SUPPORTED;
  }
  // A get also saves the value it read, and Value is written only after that save succeeds.
  const NTSTATUS saved = SaveControl(device, id, value);
  if (!NT_SUCCESS(saved)) return saved;
  out->Value = value;
  return STATUS_SUCCESS;
}

NTSTATUS DecoderGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  CCaptureDevice* device = GetDeviceFromIrp(irp);
  if (!device || !request || !data) return STATUS_UNSUCCESSFUL;
  // Every decoder read below runs under the device lock.
  CDeviceLock lock(device);
  switch (request->Id) {
    case KSPROPERTY_VIDEODECODER_CAPS: {
      auto* caps = static_cast<PKSPROPERTY_VIDEODECODER_CAPS_S>(data);
      CDeviceSettings settings = SettingsOf(device);
      caps->StandardsSupported = settings.Read(KrelDecoderVideoStandardCaps) & kDecoderStandardsMask;
      caps->Capabilities = KS_VIDEODECODER_FLAGS_CAN_INDICATE_LOCKED;
      caps->SettlingTime = kDecoderSettlingTime;
      caps->HSyncPerVSync = kDecoderHSyncPerVSync;
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_VIDEODECODER_STANDARD:
      static_cast<PKSPROPERTY_VIDEODECODER_S>(data)->Value = device->m_DecoderVideoStandard;
      return STATUS_SUCCESS;
    case KSPROPERTY_VIDEODECODER_STATUS: {
      if (device->m_BoardIndex != kSecondBoard) return STATUS_NOT_SUPPORTED;
      CRXADV7604* rx = device->m_pHdmiReceiver2;
      if (!rx) return STATUS_INSUFFICIENT_RESOURCES;
      auto* status = static_cast<PKSPROPERTY_VIDEODECODER_STATUS_S>(data);
      // The signal counts as down when power saving has left the board out of the running level or
      // the receiver is off.
      const BOOLEAN down = (device->m_ENABLE_PS && device->m_PowerLevel != kPowerRunning) ||
                           rx->m_OperatingMode == kRxOpModeOff;
      const DetectedInputInfo& in = device->m_DetectedInputInfo;
      // Only the low 16 bits of the height are reported. Running at 1920 by 1080 at 60 gives 1080
      // lines and SignalLocked 1; any zero in width, height or refresh clears SignalLocked.
      status->NumberOfLines = down ? 0 : (in.Height & 0xFFFF);
      status->SignalLocked = !down && in.Width && in.Height && in.Refresh ? 1 : 0;
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_NOT_SUPPORTED;
  }
}

NTSTATUS DecoderSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  CCaptureDevice* device = GetDeviceFromIrp(irp);
  if (!device || !request) return STATUS_UNSUCCESSFUL;
  (void)data;
  // Only the standard can be set; data is never read, and the value comes from the request.
  if (request->Id != KSPROPERTY_VIDEODECODER_STANDARD) return STATUS_NOT_SUPPORTED;
  KSPROPERTY_VIDEODECODER_S in;
  memcpy(&in, request, sizeof(in));
  // A running VBI pin's header follows the standard.
  if (HeldAgainstRequester(irp, device)) return STATUS_DEVICE_BUSY;
  CDeviceLock lock(device);
  CDeviceSettings settings = SettingsOf(device);
  // The registry write's status is ignored, so the in-memory standard changes even if saving
  // fails.
  settings.WriteDword("DecoderVideoStandard", in.Value);
  device->m_DecoderVideoStandard = in.Value;
  return STATUS_SUCCESS;
}

NTSTATUS CopyProtGetMacrovision(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  CCaptureDevice* device = GetDeviceFromIrp(irp);
  if (!device || !request || !data) return STATUS_UNSUCCESSFUL;
  // With no pin streaming the level is 0 and GetMacrovisionLevel is not called.
  const ULONG level = StreamingAnyPin(device) ? device->GetMacrovisionLevel() : 0;
  static_cast<PKS_COPY_MACROVISION>(data)->MACROVISIONLevel = level;
  return STATUS_SUCCESS;
}

namespace {
// Always writes one ULONG to data: the chosen detector flag, or 0 without a detector or while no
// pin streams.
NTSTATUS DetectedFlag(PIRP irp, PKSIDENTIFIER request, PVOID data, BOOLEAN second) {
  CCaptureDevice* device = GetDeviceFromIrp(irp);
  if (!device || !request || !data) return STATUS_UNSUCCESSFUL;
  ULONG flag = 0;
  const CContentProtectionDetector* detector = device->m_pCpDetector;
  if (detector && StreamingAnyPin(device)) flag = second ? detector->SecondDetected : detector->FirstDetected;
  memcpy(data, &flag, sizeof(flag));
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS CpDetectGetDetected(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return DetectedFlag(irp, request, data, FALSE);
}

NTSTATUS CpDetect2GetDetected(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return DetectedFlag(irp, request, data, TRUE);
}
