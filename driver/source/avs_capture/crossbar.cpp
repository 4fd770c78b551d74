// The crossbar filter's descriptor and the model of the device's physical inputs.

#include "driver/source/avs_capture/crossbar.h"

#include <new>

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/capture_filter.h"
#include "driver/source/avs_capture/device_settings.h"
#include "driver/source/avs_capture/filter_descriptors.h"

namespace {

// ---- the crossbar filter's descriptor ------------------------------------------------
KX_GUID(kVideoInputCategory, 0xFB9FA987, 0x8A64, 0x4C80, 0xB3, 0x9C, 0x96, 0x5F, 0xCF, 0x3E, 0x2A, 0x09);
// Both video inputs share one category GUID, both audio inputs another, and the two outputs a
// third, while each of the six pins has its own name GUID.
KX_GUID(kAudioInputCategory, 0x4CB98FDC, 0xF219, 0x4AF8, 0xB5, 0x1F, 0x79, 0x5A, 0x8A, 0x37, 0xE1, 0x34);
KX_GUID(kOutputCategory, 0xA4909C98, 0x8B40, 0x4BDA, 0xB7, 0x05, 0x42, 0xAE, 0xEC, 0x4A, 0x1E, 0xE8);
KX_GUID(kPin0Name, 0xB5128A77, 0xC959, 0x458A, 0xAE, 0x50, 0xFC, 0xCA, 0x46, 0x20, 0x33, 0xE9);
KX_GUID(kPin1Name, 0xC5FAFAB6, 0x3099, 0x4DB1, 0xA1, 0xD3, 0xD2, 0xEE, 0x35, 0xF8, 0xF8, 0xE6);
KX_GUID(kPin2Name, 0x33790FCC, 0xAE9F, 0x432B, 0xBD, 0x9E, 0x75, 0x3D, 0xF8, 0x8D, 0x90, 0x46);
KX_GUID(kPin3Name, 0xADE636CB, 0x71FB, 0x4178, 0xBF, 0xC5, 0xB6, 0x10, 0xBD, 0x7C, 0x08, 0x09);
KX_GUID(kPin4Name, 0x1C715BBC, 0xB5AB, 0x4DAE, 0x8E, 0xE9, 0xFE, 0x57, 0x09, 0x7F, 0x3D, 0xD3);
KX_GUID(kPin5Name, 0x9FD1FCE9, 0xFD86, 0x4371, 0xBA, 0xE3, 0x11, 0xE4, 0x37, 0xDB, 0x36, 0x1A);

// The four input pins carry the null medium. The two outputs carry the analog video and audio
// mediums, so they can be matched to a pin that declares the same medium.
constinit const KSPIN_MEDIUM kNullMedium[1] = {MediumOf(GUID_NULL)};
constinit const KSPIN_MEDIUM kVideoOutMedium[1] = {MediumOf(KrelAnalogVideoMedium)};
constinit const KSPIN_MEDIUM kAudioOutMedium[1] = {MediumOf(KrelAnalogAudioMedium)};

// Must be constexpr because the constinit pin table below is built from it. Each pin gets exactly
// one medium and no data ranges.
constexpr KSPIN_DESCRIPTOR_EX ConnectorPin(KSPIN_DATAFLOW flow, const GUID* category, const GUID* name,
                                           const KSPIN_MEDIUM* medium, ULONG necessary) {
  KSPIN_DESCRIPTOR_EX pin{};
  pin.PinDescriptor.MediumsCount = 1;
  pin.PinDescriptor.Mediums = medium;
  pin.PinDescriptor.DataFlow = flow;
  pin.PinDescriptor.Communication = KSPIN_COMMUNICATION_BOTH;
  pin.PinDescriptor.Category = category;
  pin.PinDescriptor.Name = name;
  // These pins never stream; they only show connectivity, so the standard transport is turned off
  // and communication is left as BOTH.
  pin.Flags = KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT;
  // Each pin has one instance. Outputs pass 1 as necessary and inputs pass 0, so only the two
  // outputs are required instances.
  pin.InstancesPossible = 1;
  pin.InstancesNecessary = necessary;
  return pin;
}

// clang-format off
constinit const KSPIN_DESCRIPTOR_EX kCrossbarPins[] = {
    //           direction           category              name        medium           necessary
    ConnectorPin(KSPIN_DATAFLOW_IN,  &kVideoInputCategory, &kPin0Name, kNullMedium,     0),
    ConnectorPin(KSPIN_DATAFLOW_IN,  &kAudioInputCategory, &kPin1Name, kNullMedium,     0),
    ConnectorPin(KSPIN_DATAFLOW_IN,  &kVideoInputCategory, &kPin2Name, kNullMedium,     0),
    ConnectorPin(KSPIN_DATAFLOW_IN,  &kAudioInputCategory, &kPin3Name, kNullMedium,     0),
    ConnectorPin(KSPIN_DATAFLOW_OUT, &kOutputCategory,     &kPin4Name, kVideoOutMedium, 1),
    ConnectorPin(KSPIN_DATAFLOW_OUT, &kOutputCategory,     &kPin5Name, kAudioOutMedium, 1),
};
// clang-format on

const KSTOPOLOGY_CONNECTION kCrossbarConnections[] = {
    {KSFILTER_NODE, 0, KSFILTER_NODE, 4},
    {KSFILTER_NODE, 1, KSFILTER_NODE, 4},
    {KSFILTER_NODE, 2, KSFILTER_NODE, 5},
    {KSFILTER_NODE, 3, KSFILTER_NODE, 5},
};

// This category makes the filter enumerable as a crossbar; the same category is used for the
// connector registration in RegisterConnectors.
const GUID kCrossbarCategories[] = {KSCATEGORY_CROSSBAR};

// PROPSETID_VIDCAP_CROSSBAR: CAPS, PININFO, CAN_ROUTE and ROUTE, each with its record
// as the request and as the data.
constexpr ULONG kCapsBytes = sizeof(KSPROPERTY_CROSSBAR_CAPS_S);
// The property table uses these record sizes as both the minimum request and the minimum data
// size. This matches the handlers, which copy one whole record from the request (or from the data
// for the route set) and answer with one.
constexpr ULONG kPinInfoBytes = sizeof(KSPROPERTY_CROSSBAR_PININFO_S);
constexpr ULONG kRouteBytes = sizeof(KSPROPERTY_CROSSBAR_ROUTE_S);
// clang-format off
DEFINE_KSPROPERTY_TABLE(kCrossbarItems){
    //                     id                             getter              min property    min data        setter
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_CROSSBAR_CAPS,      CrossbarGetCaps,    kCapsBytes,     kCapsBytes,     nullptr,          nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_CROSSBAR_PININFO,   CrossbarGetPinInfo, kPinInfoBytes,  kPinInfoBytes,  nullptr,          nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_CROSSBAR_CAN_ROUTE, CrossbarCanRoute,   kRouteBytes,    kRouteBytes,    nullptr,          nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_CROSSBAR_ROUTE,     CrossbarGetRoute,   kRouteBytes,    kRouteBytes,    CrossbarSetRoute, nullptr, 0, nullptr, nullptr, 0),
};
// clang-format on
const KSPROPERTY_SET kCrossbarPropertySets[] = {
    DEFINE_KSPROPERTY_SET(&PROPSETID_VIDCAP_CROSSBAR, RTL_NUMBER_OF(kCrossbarItems), kCrossbarItems, 0, nullptr),
};
// The filter has properties only; the method and event tables are empty.
DEFINE_KSAUTOMATION_TABLE(kCrossbarAutomation){
    DEFINE_KSAUTOMATION_PROPERTIES(kCrossbarPropertySets),
    DEFINE_KSAUTOMATION_METHODS_NULL,
    DEFINE_KSAUTOMATION_EVENTS_NULL,
};

// Counted open, so the device stays awake under it; a route holds against others while
// the filter that set it is open.
const KSFILTER_DISPATCH kCrossbarDispatch = {DeviceFilterCreate, CrossbarFilterClose, nullptr, nullptr};

// ---- the model ---------------------------------------------------------------------------
// clang-format off
const CrossbarPinInfo kOutputs[kCrossbarOutputCount] = {
    //  connector type                    related pin  medium
    {KS_PhysConn_Video_VideoDecoder,     1,           MediumOf(KrelAnalogVideoMedium)},
    {KS_PhysConn_Audio_AudioDecoder,     0,           MediumOf(KrelAnalogAudioMedium)},
};
// clang-format on

}  // namespace

// The descriptor has no nodes, so each topology connection in kCrossbarConnections joins two
// filter pins directly through KSFILTER_NODE.
const KSFILTER_DESCRIPTOR CrossbarFilterDescriptor = {
    &kCrossbarDispatch,
    &kCrossbarAutomation,
    KSFILTER_DESCRIPTOR_VERSION,
    0,
    &KrelCrossbarFilterReference,
    DEFINE_KSFILTER_PIN_DESCRIPTORS(kCrossbarPins),
    DEFINE_KSFILTER_CATEGORIES(kCrossbarCategories),
    DEFINE_KSFILTER_NODE_DESCRIPTORS_NULL,
    DEFINE_KSFILTER_CONNECTIONS(kCrossbarConnections),
    nullptr,
};

// Outputs 0 and 1 index kOutputs; any larger index returns null rather than reading past the
// two-entry table.
const CrossbarPinInfo* CrossbarOutputInfo(ULONG output) {
  return output < kCrossbarOutputCount ? &kOutputs[output] : nullptr;
}

CCrossbarModel::CCrossbarModel(CCaptureDevice* device, PDEVICE_OBJECT physicalDeviceObject)
    : PhysicalDeviceObject(physicalDeviceObject), Device(device), EntryCount(0), ForceAudioWithVideo(1) {
  InitializeListHead(&Entries);
}

CCrossbarModel::~CCrossbarModel() {
  // Each entry was allocated separately by AppendEntry with the same tag, so each one is unlinked
  // and freed here.
  while (!IsListEmpty(&Entries)) {
    PLIST_ENTRY link = RemoveHeadList(&Entries);
    ExFreePoolWithTag(CONTAINING_RECORD(link, CrossbarEntry, Link), KREL_POOL_TAG);
  }
  EntryCount = 0;
}

CCrossbarModel* CCrossbarModel::Create(CCaptureDevice* device, PDEVICE_OBJECT physicalDeviceObject) {
  // A null device or too high an IRQL returns null, and no pool is allocated.
  if (!device || KeGetCurrentIrql() > DISPATCH_LEVEL) return nullptr;
  void* memory = ExAllocatePoolZero(NonPagedPool, sizeof(CCrossbarModel), KREL_POOL_TAG);
  if (!memory) return nullptr;
  // The object lives in zeroed non-paged pool. It is never deleted; Destroy runs the destructor
  // and then releases this memory.
  auto* model = new (memory) CCrossbarModel(device, physicalDeviceObject);
  CDeviceSettings settings(physicalDeviceObject);
  model->ForceAudioWithVideo = settings.Read(KrelForceAudioWithVideo);
  // BuildEntries must run before RegisterConnectors, because the registration counts and describes
  // the entries.
  model->BuildEntries();
  // The connectors only help graph builders find the crossbar; the model works without.
  model->RegisterConnectors(physicalDeviceObject, device->m_InstanceNumber);
  return model;
}

void CCrossbarModel::Destroy(ULONG flags) {
  // Called with flags 0, only the entries go and the object's memory is kept. Called with bit 0
  // set, the object is also freed.
  this->~CCrossbarModel();
  if (flags & 1) ExFreePoolWithTag(this, KREL_POOL_TAG);
}

// The entry comes from zeroed pool, so its Medium stays all zero, and it is linked at the tail.
// Its index is therefore its position in the order BuildEntries appends.
BOOLEAN CCrossbarModel::AppendEntry(ULONG kind, ULONG connectorType, LONG relatedPin) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return FALSE;
  auto* entry = static_cast<CrossbarEntry*>(ExAllocatePoolZero(NonPagedPool, sizeof(CrossbarEntry), KREL_POOL_TAG));
  if (!entry) return FALSE;
  entry->ConnectorType = connectorType;
  entry->RelatedPinIndex = relatedPin;
  entry->Kind = kind;
  entry->Reserved = -1;
  InsertTailList(&Entries, &entry->Link);
  ++EntryCount;
  return TRUE;
}

void CCrossbarModel::BuildEntries() {
  // The device gives 1, 2 or 3 video inputs; anything else is read as the nearest.
  ULONG inputs = Device->m_VideoInputCount;
  // For example, a count of 0 builds the model as one input, and a count of 5 builds it as three.
  if (inputs < 1) inputs = 1;
  if (inputs > 3) inputs = 3;
  const LONG n = static_cast<LONG>(inputs);
  const BOOLEAN codec =
      Device->m_pBoardDescriptor && (Device->m_pBoardDescriptor->Bytes[kBoardFlagsByte] & kBoardFlagCodec);
  // The line input needs a place after the digital audio: none with one video input.
  const BOOLEAN line = codec && n > 1;
  // The analog entries point at the entry just after HDMI audio. With a codec and n = 3, the
  // entries are 0 HDMI (related 3), 1 component (4), 2 VGA (4), 3 HDMI audio (0) and 4 line (-1).
  // With n = 2 they are 0 HDMI (2), 1 analog (3), 2 HDMI audio (0) and 3 line.
  const LONG analogRelated = codec ? n + 1 : kCrossbarNoPin;

  // HDMI video's related pin n is always the index of the HDMI audio entry, which follows the n
  // video entries.
  if (!AppendEntry(kCrossbarKindHdmiVideo, KS_PhysConn_Video_SerialDigital, n)) return;
  if (n >= 2) {
    // With two inputs and selection 2, entry 1 is VGA instead of component.
    const BOOLEAN vgaOnly = n == 2 && Device->m_AnalogVidInputPinSelection == 2;
    if (!AppendEntry(vgaOnly ? kCrossbarKindVgaVideo : kCrossbarKindComponentVideo,
                     vgaOnly ? KS_PhysConn_Video_RGB : KS_PhysConn_Video_YRYBY, analogRelated)) {
      return;
    }
  }
  if (n == 3 && !AppendEntry(kCrossbarKindVgaVideo, KS_PhysConn_Video_RGB, analogRelated)) return;
  if (!AppendEntry(kCrossbarKindHdmiAudio, KS_PhysConn_Audio_SPDIFDigital, 0)) return;
  // Line audio is last, so a failed allocation here loses only this entry.
  if (line) AppendEntry(kCrossbarKindLineAudio, KS_PhysConn_Audio_Line, kCrossbarNoPin);
}

NTSTATUS CCrossbarModel::RegisterConnectors(PDEVICE_OBJECT physicalDeviceObject, ULONG instanceNumber) {
  // The count covers the entries plus the two fixed outputs. With three video inputs and a codec,
  // that is 5 + 2 = 7 connectors.
  const ULONG count = EntryCount + kCrossbarOutputCount;
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return STATUS_INSUFFICIENT_RESOURCES;
  auto* directions = static_cast<PBOOL>(ExAllocatePoolZero(NonPagedPool, count * sizeof(BOOL), KREL_POOL_TAG));
  auto* mediums =
      static_cast<PKSPIN_MEDIUM>(ExAllocatePoolZero(NonPagedPool, count * sizeof(KSPIN_MEDIUM), KREL_POOL_TAG));
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (directions && mediums) {
    for (ULONG i = 0; i < count; ++i) {
      CrossbarPinInfo info{};
      if (i < EntryCount) {
        GetPinInfo(static_cast<LONG>(i), &info);
      } else {
        // Here i - EntryCount is 0 or 1, so CrossbarOutputInfo never returns null.
        info = *CrossbarOutputInfo(i - EntryCount);
      }
      // Inputs are marked 0 and the two outputs 1, in the same order as the mediums.
      directions[i] = i < EntryCount ? 0 : 1;
      mediums[i] = info.Medium;
      // Setting the Id to the instance number matches the medium that the pin-info property
      // reports for the same pin.
      mediums[i].Id = instanceNumber;
    }
    status = KsRegisterFilterWithNoKSPins(physicalDeviceObject, &KSCATEGORY_CROSSBAR, count, directions, mediums,
                                          nullptr);
  }
  // Both buffers are freed on every path, including when only one allocation succeeded.
  if (directions) ExFreePoolWithTag(directions, KREL_POOL_TAG);
  if (mediums) ExFreePoolWithTag(mediums, KREL_POOL_TAG);
  return status;
}

ULONG CCrossbarModel::GetPinCount() { return EntryCount; }

// Indices outside 0 to EntryCount - 1, including kCrossbarNoPin, return null. That bound
// guarantees the walk below never reaches the list head.
CrossbarEntry* CCrossbarModel::GetEntry(LONG index) {
  if (index < 0 || static_cast<ULONG>(index) >= EntryCount) return nullptr;
  PLIST_ENTRY link = Entries.Flink;
  for (LONG i = 0; i < index; ++i) link = link->Flink;
  return CONTAINING_RECORD(link, CrossbarEntry, Link);
}

BOOLEAN CCrossbarModel::IsAudioPin(LONG index) {
  // "None" counts as audio, so routing no audio input to the audio output is allowed without
  // needing an entry.
  if (index == kCrossbarNoPin) return TRUE;
  const CrossbarEntry* entry = GetEntry(index);
  return entry && (entry->Kind == kCrossbarKindHdmiAudio || entry->Kind == kCrossbarKindLineAudio);
}

// Because GetEntry rejects -1, kCrossbarNoPin is never treated as video.
BOOLEAN CCrossbarModel::IsVideoPin(LONG index) { return GetEntry(index) && !IsAudioPin(index); }

NTSTATUS CCrossbarModel::GetPinInfo(LONG index, CrossbarPinInfo* info) {
  const CrossbarEntry* entry = GetEntry(index);
  if (!entry || !info) return STATUS_INVALID_PARAMETER;
  info->PinType = entry->ConnectorType;
  info->RelatedPinIndex = entry->RelatedPinIndex;
  // This is the zero medium from AppendEntry; callers set its Id themselves.
  info->Medium = entry->Medium;
  return STATUS_SUCCESS;
}

NTSTATUS CCrossbarModel::Route(LONG input, ULONG output) {
  // Only the pair (kCrossbarNoPin, audio output) succeeds without an entry. Otherwise the input
  // must exist and the output must be 0 or 1, but the input's kind is not checked here.
  if (input == kCrossbarNoPin && output == kCrossbarOutputAudio) return STATUS_SUCCESS;
  if (!GetEntry(input)) return STATUS_INVALID_PARAMETER;
  return output < kCrossbarOutputCount ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

BOOLEAN CCrossbarModel::IsAudioForcedWithVideo() { return ForceAudioWithVideo != 0; }

BOOLEAN CrossbarRouteAllowed(CCrossbarModel* model, LONG input, ULONG output) {
  if (!model) return FALSE;
  // The input's kind must match the output. For example, with a codec and n = 3, input 4 to output
  // 1 passes, input 1 to output 0 passes, and input 1 to output 1 is refused.
  if (output == kCrossbarOutputAudio) return model->IsAudioPin(input);
  return output == kCrossbarOutputVideo && model->IsVideoPin(input);
}
