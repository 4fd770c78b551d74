// The board-parameter property set: PARAM_VALUE by selector and PARAM_VIDEO_INFO.

#include "driver/source/avs_capture/board_parameters.h"

#include <cstring>

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/capture_filter.h"
#include "driver/source/avs_capture/chips/lfe3.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/hw_access.h"

namespace {

// The only board variant that answers.
constexpr ULONG kSecondBoard = 1;
// The current video input that is the HDMI input.
constexpr ULONG kHdmiVideoInput = 0;
// The analog line input always runs at 48 kHz.
constexpr ULONG kLineAudioKhz = 48;
// Colour ranges: 0 limited, 1 full, anything else automatic.
constexpr ULONG kColorRangeAuto = 2;
constexpr USHORT kVideoInfoSignal = 2;

struct AudioRateRow {
  USHORT Code;
  ULONG Khz;
};
// clang-format off
const AudioRateRow kAudioRates[] = {
    {1, 32},
    {2, 44},
    {3, 48},
};
// clang-format on

// A PARAM_VALUE request once its first checks passed.
struct ParamCall {
  NTSTATUS Status;  // the first check that failed, or success
  CCaptureDevice* Device;
  ParamRequest In;  // from the instance
  UCHAR* Out;       // the data buffer, room for the whole record
};

// What every PARAM_VALUE request checks first, in this order: the IRP, the property
// and the data buffer and the device context; the record lying whole in the instance
// and in the data; the board variant.
ParamCall OpenParamRequest(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  ParamCall call{STATUS_UNSUCCESSFUL, nullptr, {}, nullptr};
  if (!irp) return call;
  irp->IoStatus.Information = 0;
  if (request && data) call.Device = GetDeviceFromIrp(irp);
  if (!call.Device) return call;
  const PropertyBuffers buffers = PropertyBuffersOf(irp, request, data);
  if (buffers.InstanceBytes < sizeof(ParamRequest) || buffers.DataBytes < sizeof(ParamRequest)) {
    call.Status = STATUS_INVALID_BUFFER_SIZE;
  } else if (call.Device->m_BoardIndex != kSecondBoard) {
    call.Status = STATUS_NOT_SUPPORTED;
  } else {
    memcpy(&call.In, buffers.Instance, sizeof(call.In));
    call.Out = buffers.Data;
    call.Status = STATUS_SUCCESS;
  }
  return call;
}

// Power saving holds the board below level 0: the chips are not there to ask.
BOOLEAN BoardPoweredDown(const CCaptureDevice* device) {
  return device->m_ENABLE_PS && device->m_PowerLevel != kPowerRunning;
}

ULONG AudioRateOfInputType(CRXADV7604* rx, LONG inputType) {
  if (inputType == kInputTypeAnalog) return kLineAudioKhz;
  if (inputType != kInputTypeHdmi) return 0;
  USHORT code = 0;
  if (!NT_SUCCESS(rx->HAL_MwRxGetAudioSampFreq(&code))) return 0;
  return AudioRateKhzFromCode(code);
}

// Selector 11: the routed input's audio, or the active input's when none is routed.
ULONG AudioSampleRateKhz(CCaptureDevice* device, CRXADV7604* rx) {
  const LONG inputType = device->m_InputType;
  if (inputType == kInputTypeNone) return AudioRateOfInputType(rx, device->m_ActiveInputType);
  return AudioRateOfInputType(rx, inputType);
}

// Selector 200 set: moves within the levels the property may ask for, through the
// device's serialised raise and lower (each takes the device lock; a pending
// power-down is cancelled before a raise, outside that lock).
NTSTATUS MovePowerLevel(CCaptureDevice* device, ULONG target) {
  if (!device->m_ENABLE_PS) return STATUS_SUCCESS;
  const ULONG level = device->m_PowerLevel;
  if (target < level) {
    if (target > kPowerChipsStandby) return STATUS_UNSUCCESSFUL;
    device->CancelPowerDown();
    return device->RaisePowerLevel(target);
  }
  if (target > level) {
    if (target != kPowerChipsStandby && target != kPowerBoardDown) return STATUS_UNSUCCESSFUL;
    return device->LowerPowerLevel(target);
  }
  return STATUS_SUCCESS;
}

}  // namespace

ULONG FpgaVersionFromBcd(UCHAR version) {
  const ULONG low = version & 0x0F;
  const ULONG high = version >> 4;
  return (low > 9 ? 0 : low) + 10 * (high > 9 ? 0 : high);
}

ULONG AudioRateKhzFromCode(USHORT code) {
  for (const AudioRateRow& row : kAudioRates) {
    if (row.Code == code) return row.Khz;
  }
  return 0;
}

NTSTATUS ParamValueGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const ParamCall call = OpenParamRequest(irp, request, data);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  CCaptureDevice* device = call.Device;
  const ParamRequest& in = call.In;
  CRXADV7604* rx = device->m_pHdmiReceiver2;
  if (!rx) return STATUS_INSUFFICIENT_RESOURCES;
  if (device->m_DevicePowerState != PowerDeviceD0) return STATUS_UNSUCCESSFUL;
  if (!device->m_pFpga) return STATUS_INSUFFICIENT_RESOURCES;

  ULONG value = 0;
  switch (in.Selector) {
    case PARAMSEL_AUDIO_SAMPLE_RATE:
    case kParamSelNoValue:
    case PARAMSEL_HDCP_STATUS:
      if (BoardPoweredDown(device)) return STATUS_DEVICE_POWERED_OFF;
      if (in.Selector == kParamSelNoValue) {
        irp->IoStatus.Information = sizeof(ParamRequest);
        return STATUS_SUCCESS;
      }
      value = in.Selector == PARAMSEL_AUDIO_SAMPLE_RATE ? AudioSampleRateKhz(device, rx)
                                                        : (device->m_ProtectedContent ? 1 : 0);
      break;
    case kParamSelInputColorPath:
      value = device->m_InputColorPathCode;
      break;
    case PARAMSEL_FPGA_VERSION:
      value = FpgaVersionFromBcd(device->m_pFpga->Version);
      break;
    case PARAMSEL_TI3101_VOLUME: {
      const ULONG channel = CRXADV7604::kRxCodecBothChannels;
      value = rx->TI3101GetVolume(&channel);
      break;
    }
    case PARAMSEL_RGB_COLOR_RANGE:
      value = device->m_ColorRange;
      break;
    case PARAMSEL_POWER_LEVEL:
      value = device->m_ENABLE_PS ? device->m_PowerLevel : 0;
      break;
    default:
      return STATUS_UNSUCCESSFUL;
  }
  memcpy(call.Out + offsetof(ParamRequest, Value), &value, sizeof(value));
  irp->IoStatus.Information = sizeof(ParamRequest);
  return STATUS_SUCCESS;
}

NTSTATUS ParamValueSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const ParamCall call = OpenParamRequest(irp, request, data);
  if (!NT_SUCCESS(call.Status)) return call.Status;
  CCaptureDevice* device = call.Device;
  const ParamRequest& in = call.In;
  CRXADV7604* rx = device->m_pHdmiReceiver2;
  // The volume and the colour range change another open's running capture too.
  const BOOLEAN perUser = in.Selector == PARAMSEL_TI3101_VOLUME || in.Selector == PARAMSEL_RGB_COLOR_RANGE;
  if (perUser && HeldAgainstRequester(irp, device)) return STATUS_DEVICE_BUSY;
  switch (in.Selector) {
    case PARAMSEL_TI3101_VOLUME: {
      if (!rx) return STATUS_INSUFFICIENT_RESOURCES;
      const UCHAR level = static_cast<UCHAR>(in.Value);
      const ULONG channel = CRXADV7604::kRxCodecBothChannels;
      rx->TI3101SetVolume(&level, &channel);
      return STATUS_SUCCESS;
    }
    case PARAMSEL_RGB_COLOR_RANGE: {
      if (!rx) return STATUS_INSUFFICIENT_RESOURCES;
      if (device->m_CurrentInput != kHdmiVideoInput) return STATUS_SUCCESS;
      // This one value comes from the data buffer.
      ULONG range;
      memcpy(&range, call.Out + offsetof(ParamRequest, Value), sizeof(range));
      if (range > 1) range = kColorRangeAuto;
      device->m_ColorRange = range;
      device->SaveColorRange(range);
      rx->SetRGBColorRange(range);
      return STATUS_SUCCESS;
    }
    case PARAMSEL_POWER_LEVEL:
      // The board's power level is every user's: only a privileged requester moves it.
      if (!RequesterPrivileged(irp)) return STATUS_PRIVILEGE_NOT_HELD;
      return MovePowerLevel(device, in.Value);
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS ParamVideoInfoGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  if (!irp || !request || !data) return STATUS_UNSUCCESSFUL;
  const PropertyBuffers buffers = PropertyBuffersOf(irp, request, data);
  irp->IoStatus.Information = 0;
  if (buffers.DataBytes < sizeof(VideoInfo)) return STATUS_INVALID_BUFFER_SIZE;
  // The status reads "no signal" whatever follows.
  const USHORT noSignal = 0;
  memcpy(buffers.Data + offsetof(VideoInfo, Status), &noSignal, sizeof(noSignal));

  CCaptureDevice* device = GetDeviceFromIrp(irp);
  if (!device) return STATUS_UNSUCCESSFUL;
  if (device->m_BoardIndex != kSecondBoard) return STATUS_NOT_SUPPORTED;
  CRXADV7604* rx = device->m_pHdmiReceiver2;
  if (!rx) return STATUS_INSUFFICIENT_RESOURCES;
  if (device->m_DevicePowerState != PowerDeviceD0) return STATUS_UNSUCCESSFUL;
  if (BoardPoweredDown(device) || rx->m_OperatingMode == kRxOpModeOff) return STATUS_DEVICE_POWERED_OFF;

  // The receiver's tick rewrites the record under its service mutex: one whole copy
  // is reported, and the scaler decision below runs outside that mutex.
  KeWaitForSingleObject(&rx->m_ServiceMutex, Executive, KernelMode, FALSE, nullptr);
  const DetectedInputInfo input = device->m_DetectedInputInfo;
  KeReleaseMutex(&rx->m_ServiceMutex, FALSE);
  VideoInfo out;
  memcpy(&out, buffers.Data, sizeof(out));
  out.Status = 0;
  out.RefreshRate = input.Refresh;
  out.Width = static_cast<USHORT>(input.Width);
  out.Height = static_cast<USHORT>(input.Height);
  out.Progressive = input.Interlaced == 0 ? 1 : 0;
  if (input.Width && input.Height && input.Refresh) {
    out.Status = kVideoInfoSignal;
    device->DecideScaler(input.Width, input.Height, input.Interlaced, input.Refresh);
  }
  memcpy(buffers.Data, &out, sizeof(out));
  irp->IoStatus.Information = sizeof(VideoInfo);
  return STATUS_SUCCESS;
}
