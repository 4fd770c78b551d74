// The crossbar's property handlers and its routing: which video input the receiver
// (or the first board's input-select line) takes, and which audio input is in force.

#include <cstring>

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/capture_filter.h"
#include "driver/source/avs_capture/chips/pca9539a.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/crossbar.h"
#include "driver/source/avs_capture/device_settings.h"
#include "driver/source/avs_capture/fx3_bridge.h"
#include "driver/source/avs_capture/hw_access.h"

namespace {

// Device video inputs (the setting VideoInputPin).
constexpr ULONG kVideoHdmi = 0;
constexpr ULONG kVideoComponent = 1;
constexpr ULONG kVideoVga = 2;
// The receiver's aux inputs of the three video inputs.
constexpr UCHAR kAuxInputOf[3] = {0, 5, 4};
// With AnalogVidInputPinSelection 2 and two video inputs, crossbar input 1 is the VGA.
constexpr ULONG kSelectionVgaOnly = 2;
// The picture controls' CP registers beyond brightness and contrast.
constexpr UCHAR kCpHue = 0x3D;
constexpr UCHAR kCpSaturation = 0x3B;
// The first board's input-select line: high for the analog inputs.
constexpr UCHAR kInputSelectGpio = 45;
constexpr UCHAR kGpioOutput = 1;
// The expander's input-type pins (port 0).
constexpr ULONG kExpanderInputTypePort = 0;
constexpr ULONG kPinInputTypeHdmi = 0;
constexpr ULONG kPinInputTypeAnalog = 1;

// The device of the request when it has a crossbar model, else null.
CCaptureDevice* CrossbarDevice(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  if (!irp || !request || !data) return nullptr;
  CCaptureDevice* device = GetDeviceFromIrp(irp);
  return device && device->m_pCrossbar ? device : nullptr;
}

// The video input count the model was built for (1 to 3).
LONG VideoInputs(const CCaptureDevice* device) {
  const ULONG n = device->m_VideoInputCount;
  return n < 1 ? 1 : n > 3 ? 3 : static_cast<LONG>(n);
}

// The input type (3 HDMI audio, 4 line audio) of a crossbar audio pin; none for
// kCrossbarNoPin.
LONG InputTypeOfPin(const CCaptureDevice* device, LONG pin) {
  if (pin == kCrossbarNoPin) return kInputTypeNone;
  const LONG n = VideoInputs(device);
  return n == 1 ? pin + 2 : n == 3 ? pin : pin + 1;
}

// The crossbar pin of an input type, as the route get reports it.
LONG PinOfInputType(const CCaptureDevice* device, LONG type) {
  const LONG n = VideoInputs(device);
  return n == 1 ? type - 2 : n == 3 ? type : type - 1;
}

// The saved brightness, contrast, hue and saturation of a video input into the receiver.
void RestorePicture(CCaptureDevice* device, ULONG input) {
  CRXADV7604* rx = device->m_pHdmiReceiver2;
  if (!rx) return;
  if (!device->m_COLOR_ADJ_EN) {
    rx->EnableColorAdjust(0);
    return;
  }
  rx->EnableColorAdjust(1);
  if (input > kVideoVga) return;
  CDeviceSettings settings(device->m_pKsDevice ? device->m_pKsDevice->PhysicalDeviceObject : nullptr);
  ULONG v[4];
  for (ULONG control = 0; control < 4; ++control) v[control] = settings.Read(KrelColorValue(input, control));
  rx->ADIAPI_RxCpSetBrightness(static_cast<UCHAR>(v[0]));
  rx->ADIAPI_RxCpSetContrast(static_cast<UCHAR>(v[1]));
  rx->WriteRegisterField(rx->Cp(), kCpHue, 0xFF, 0, static_cast<UCHAR>(v[2]));
  rx->WriteRegisterField(rx->Cp(), kCpSaturation, 0xFF, 0, static_cast<UCHAR>(v[3]));
}

// The board takes the device's current video input: the detection starts over.
void SwitchVideo(CCaptureDevice* device) {
  const ULONG input = device->m_CurrentInput;
  device->m_DetectedInputInfo.Interlaced = 0;
  device->m_DetectedInputInfo.Refresh = 0;
  device->m_DetectedInputInfo.Width = 0;
  device->m_DetectedInputInfo.Height = 0;
  device->CheckFpgaRecovery();
  if (device->m_BoardIndex == 1) {
    if (CRXADV7604* rx = device->m_pHdmiReceiver2) {
      if (input <= kVideoVga) rx->APP_SelectInput(kAuxInputOf[input]);
      RestorePicture(device, input);
    }
  } else if (device->m_BoardIndex == 0 && device->m_pBridge) {
    device->m_pBridge->SetGpio(kInputSelectGpio, kGpioOutput, input != kVideoHdmi ? 1 : 0);
  }
}

BOOLEAN ReceiverOnHdmi(CCaptureDevice* device) {
  const CRXADV7604* rx = device->m_pHdmiReceiver2;
  if (!rx) return device->m_CurrentInput == kVideoHdmi;
  const UCHAR aux = rx->m_CurrAuxInputId;
  return aux < kRxAuxInputs && RxAuxInputTable[aux].Type == kTvHdmiIf;
}

// The expander's two input-type pins: both high, then the chosen one's sequence.
void SetInputTypePins(CCaptureDevice* device, BOOLEAN hdmi) {
  CPCA9539A* expander = device->m_pExpander;
  if (!expander) return;
  const ULONG port = kExpanderInputTypePort;
  expander->SetGPIO(port, kPinInputTypeHdmi, kPca9539aOutput, kPca9539aHigh);
  expander->SetGPIO(port, kPinInputTypeAnalog, kPca9539aOutput, kPca9539aHigh);
  expander->SetGPIO(port, kPinInputTypeHdmi, kPca9539aOutput, hdmi ? kPca9539aHigh : kPca9539aLow);
  expander->SetGPIO(port, kPinInputTypeAnalog, kPca9539aOutput, hdmi ? kPca9539aLow : kPca9539aHigh);
}

void RouteVideo(CCaptureDevice* device, CCrossbarModel* model, LONG pin) {
  if (pin < 0 || pin >= VideoInputs(device)) return;
  const ULONG input = pin == 1 && device->m_AnalogVidInputPinSelection == kSelectionVgaOnly ? kVideoVga
                                                                                            : static_cast<ULONG>(pin);
  // The input already taken: the receiver is left as it is.
  if (input == device->m_CurrentInput) return;
  device->m_CurrentInput = input;
  if (model->IsAudioForcedWithVideo() && (input == kVideoComponent || input == kVideoVga)) {
    // The audio follows the entry's related pin, in the input type's own numbers.
    const CrossbarEntry* entry = model->GetEntry(pin);
    const LONG related = entry ? entry->RelatedPinIndex : kCrossbarNoPin;
    device->m_InputType = model->IsAudioPin(related) ? InputTypeOfPin(device, related) : kInputTypeNone;
  }
  SwitchVideo(device);
}

void RouteAudio(CCaptureDevice* device, CCrossbarModel* model, LONG pin) {
  if (!model->IsAudioPin(pin)) return;
  const LONG type = InputTypeOfPin(device, pin);
  device->m_InputType = type;
  if (pin == kCrossbarNoPin) return;
  device->m_ActiveInputType = type;
  if (type != kInputTypeHdmi || !model->IsAudioForcedWithVideo()) return;
  // The HDMI audio brings the HDMI video with it.
  const CrossbarEntry* entry = model->GetEntry(pin);
  if (!entry || entry->RelatedPinIndex != static_cast<LONG>(kVideoHdmi)) return;
  const BOOLEAN switchBoard = !ReceiverOnHdmi(device) || device->m_CurrentInput != kVideoHdmi;
  device->m_CurrentInput = kVideoHdmi;
  if (switchBoard) SwitchVideo(device);
}

template <class T>
T ReadRecord(const void* from) {
  T record;
  memcpy(&record, from, sizeof(record));
  return record;
}

template <class T>
NTSTATUS Answer(PIRP irp, PVOID data, const T& record) {
  memcpy(data, &record, sizeof(record));
  irp->IoStatus.Information = sizeof(record);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CrossbarGetCaps(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  CCaptureDevice* device = CrossbarDevice(irp, request, data);
  if (!device) return STATUS_UNSUCCESSFUL;
  auto caps = ReadRecord<KSPROPERTY_CROSSBAR_CAPS_S>(request);
  caps.NumberOfInputs = device->m_pCrossbar->GetPinCount();
  caps.NumberOfOutputs = kCrossbarOutputCount;
  return Answer(irp, data, caps);
}

NTSTATUS CrossbarGetPinInfo(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  CCaptureDevice* device = CrossbarDevice(irp, request, data);
  if (!device) return STATUS_UNSUCCESSFUL;
  auto pin = ReadRecord<KSPROPERTY_CROSSBAR_PININFO_S>(request);
  CrossbarPinInfo info{};
  if (pin.Direction == KSPIN_DATAFLOW_OUT) {
    const CrossbarPinInfo* output = CrossbarOutputInfo(pin.Index);
    if (!output) return STATUS_INVALID_PARAMETER;
    info = *output;
  } else {
    const NTSTATUS status = device->m_pCrossbar->GetPinInfo(static_cast<LONG>(pin.Index), &info);
    if (!NT_SUCCESS(status)) return status;
  }
  pin.PinType = info.PinType;
  pin.RelatedPinIndex = static_cast<ULONG>(info.RelatedPinIndex);
  pin.Medium = info.Medium;
  pin.Medium.Id = device->m_InstanceNumber;
  return Answer(irp, data, pin);
}

NTSTATUS CrossbarCanRoute(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  CCaptureDevice* device = CrossbarDevice(irp, request, data);
  if (!device) return STATUS_UNSUCCESSFUL;
  auto route = ReadRecord<KSPROPERTY_CROSSBAR_ROUTE_S>(request);
  route.CanRoute =
      CrossbarRouteAllowed(device->m_pCrossbar, static_cast<LONG>(route.IndexInputPin), route.IndexOutputPin) ? 1 : 0;
  return Answer(irp, data, route);
}

NTSTATUS CrossbarGetRoute(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  CCaptureDevice* device = CrossbarDevice(irp, request, data);
  if (!device) return STATUS_UNSUCCESSFUL;
  auto route = ReadRecord<KSPROPERTY_CROSSBAR_ROUTE_S>(request);
  const ULONG input = device->m_CurrentInput;
  const LONG type = device->m_InputType;
  if (route.IndexOutputPin == kCrossbarOutputVideo) {
    const BOOLEAN vgaAsPin1 = input == kVideoVga && device->m_AnalogVidInputPinSelection == kSelectionVgaOnly;
    route.IndexInputPin = vgaAsPin1 ? 1 : input;
    const BOOLEAN analog = input == kVideoComponent || input == kVideoVga;
    route.CanRoute = input > kVideoVga || (analog && type == kInputTypeHdmi) ? 0 : 1;
  } else if (route.IndexOutputPin == kCrossbarOutputAudio) {
    if (type == kInputTypeNone) {
      // No audio input: no pin to report.
      route.IndexInputPin = static_cast<ULONG>(kCrossbarNoPin);
      route.CanRoute = 0;
    } else {
      route.IndexInputPin = static_cast<ULONG>(PinOfInputType(device, type));
      route.CanRoute = type == kInputTypeAnalog || (type == kInputTypeHdmi && input == kVideoHdmi) ? 1 : 0;
    }
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  return Answer(irp, data, route);
}

NTSTATUS CrossbarSetRoute(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  CCaptureDevice* device = CrossbarDevice(irp, request, data);
  if (!device) return STATUS_UNSUCCESSFUL;
  irp->IoStatus.Information = 0;
  CCrossbarModel* model = device->m_pCrossbar;
  const auto route = ReadRecord<KSPROPERTY_CROSSBAR_ROUTE_S>(data);
  const LONG pin = static_cast<LONG>(route.IndexInputPin);
  const ULONG output = route.IndexOutputPin;
  if (!CrossbarRouteAllowed(model, pin, output)) return STATUS_UNSUCCESSFUL;
  // The route changes the board for every user: while a capture holds the device, or
  // while the crossbar filter that set the route standing is open, only a privileged
  // requester may change it. A pin that claims its slot just after this check has not
  // started its stream, and its RUN takes whatever input the route left.
  const PKSFILTER filter = KsGetFilterFromIrp(irp);
  const BOOLEAN privileged = RequesterPrivileged(irp);

  KeWaitForSingleObject(&device->m_DeviceLock, Executive, KernelMode, FALSE, nullptr);
  const BOOLEAN routeHeld = device->m_RouteHolder && device->m_RouteHolder != filter;
  if (!privileged && (routeHeld || device->HeldByAnotherFilter(filter))) {
    KeReleaseMutex(&device->m_DeviceLock, FALSE);
    return STATUS_DEVICE_BUSY;
  }
  if (output == kCrossbarOutputVideo) RouteVideo(device, model, pin);
  if (output == kCrossbarOutputAudio) RouteAudio(device, model, pin);

  if (device->m_BoardIndex == 1) {
    const LONG type = device->m_InputType;
    const BOOLEAN codec =
        device->m_pBoardDescriptor && (device->m_pBoardDescriptor->Bytes[kBoardFlagsByte] & kBoardFlagCodec);
    if (type == kInputTypeAnalog || type == kInputTypeNone) {
      SetInputTypePins(device, FALSE);
    } else if (type == kInputTypeHdmi || (codec && model->IsAudioForcedWithVideo())) {
      SetInputTypePins(device, TRUE);
    }
  }

  const NTSTATUS status = model->Route(pin, output);
  if (NT_SUCCESS(status)) {
    CDeviceSettings settings(device->m_pKsDevice ? device->m_pKsDevice->PhysicalDeviceObject : nullptr);
    settings.Write(KrelVideoInputPin, device->m_CurrentInput);
    device->m_RouteHolder = filter;
  }
  KeReleaseMutex(&device->m_DeviceLock, FALSE);
  return status;
}

NTSTATUS CrossbarFilterClose(PKSFILTER filter, PIRP irp) {
  CCaptureDevice* device = filter ? DeviceOfFilter(filter) : nullptr;
  if (!device) return DeviceFilterClose(filter, irp);
  // The route it set stands, but no longer against other requesters.
  KeWaitForSingleObject(&device->m_DeviceLock, Executive, KernelMode, FALSE, nullptr);
  if (device->m_RouteHolder == filter) device->m_RouteHolder = nullptr;
  KeReleaseMutex(&device->m_DeviceLock, FALSE);
  return DeviceFilterClose(filter, irp);
}
