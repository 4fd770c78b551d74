// The capture filter's context and dispatch, the analog-video-in pin and the
// descriptor edits each filter makes in its own private copies.

#include "driver/source/avs_capture/capture_filter.h"

#include <cstring>

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/data_ranges.h"
#include "driver/source/avs_capture/filter_descriptors.h"
#include "driver/source/avs_capture/host_application.h"
#include "driver/source/avs_capture/idle_manager.h"
#include "driver/source/avs_capture/video_pin.h"

CCaptureDevice* DeviceOfFilter(PKSFILTER filter) {
  PKSDEVICE device = filter ? KsFilterGetDevice(filter) : nullptr;
  return device ? static_cast<CCaptureDevice*>(device->Context) : nullptr;
}

namespace {

// The filter's private pin descriptor `index` (after EditPinDescriptors), or null.
KSPIN_DESCRIPTOR_EX* PrivatePin(PKSFILTER filter, ULONG index) {
  return const_cast<KSPIN_DESCRIPTOR_EX*>(PinDescriptorAt(filter->Descriptor, index));
}

BOOLEAN PinIsNamed(const KSPIN_DESCRIPTOR_EX* pin, const GUID& name) {
  return pin && pin->PinDescriptor.Name && IsEqualGUID(*pin->PinDescriptor.Name, name);
}

// Makes the filter's descriptors private, then the list `member` (of `count` items)
// of pin `pinIndex`; *list and *items get the private list. A pin without the list:
// success with no items.
template <class Item>
NTSTATUS EditPinList(PKSFILTER filter, ULONG pinIndex, const Item* KSPIN_DESCRIPTOR::*member,
                     ULONG KSPIN_DESCRIPTOR::*count, Item** list, ULONG* items) {
  *list = nullptr;
  *items = 0;
  NTSTATUS status = EditPinDescriptors(filter);
  if (!NT_SUCCESS(status)) return status;
  KSPIN_DESCRIPTOR_EX* pin = PrivatePin(filter, pinIndex);
  if (!pin) return STATUS_INVALID_PARAMETER;
  KSPIN_DESCRIPTOR& d = pin->PinDescriptor;
  if (!(d.*member) || !(d.*count)) return STATUS_SUCCESS;
  const ULONG bytes = d.*count * static_cast<ULONG>(sizeof(Item));
  status = KsEditSized(filter, &(d.*member), bytes, bytes, KREL_POOL_TAG);
  if (!NT_SUCCESS(status)) return status;
  *list = const_cast<Item*>(d.*member);
  *items = d.*count;
  return STATUS_SUCCESS;
}

// The per-instance range choice of pin 2 and of the VBI pin. A failed edit leaves the
// descriptor's ranges in place.
void ChooseRanges(PKSFILTER filter, const CCaptureDevice* device, LONG vbiPinIndex, BOOLEAN standardIs625) {
  if (vbiPinIndex >= 0) {
    // Only a VBI pin takes VBI ranges (with DisableAudioOutPin the index names the
    // audio pin's place).
    KSPIN_DESCRIPTOR_EX* vbi = PrivatePin(filter, static_cast<ULONG>(vbiPinIndex));
    if (PinIsNamed(vbi, PINNAME_VIDEO_VBI)) {
      const PKSDATARANGE range = AsDataRange(standardIs625 ? VbiRange625.DataRange : VbiRange525.DataRange);
      PlacePinRanges(filter, static_cast<ULONG>(vbiPinIndex), &range, 1);
    }
  }
  if (standardIs625) {
    const PKSDATARANGE crop = AsDataRange(VideoRangeCrop625.DataRange);
    PlacePinRanges(filter, kCapturePinVideo, &crop, 1);
  } else if (!device->m_SuperSpeed && device->m_ENABLE_U2) {
    PlacePinRanges(filter, kCapturePinVideo, VideoDataRangesU2, RTL_NUMBER_OF(VideoDataRangesU2));
  } else if (!device->m_ENABLE_SMART_VIDEO_CAP) {
    PlacePinRanges(filter, kCapturePinVideo, VideoDataRanges, RTL_NUMBER_OF(VideoDataRanges));
  } else {
    PlacePinRanges(filter, kCapturePinVideo, VideoDataRangesSmart, RTL_NUMBER_OF(VideoDataRangesSmart));
  }
}

}  // namespace

// ---- descriptor edits -----------------------------------------------------------------

NTSTATUS EditPinDescriptors(PKSFILTER filter) {
  if (!filter || !filter->Descriptor) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = KsEdit(filter, &filter->Descriptor, KREL_POOL_TAG);
  if (!NT_SUCCESS(status)) return status;
  auto* descriptor = const_cast<KSFILTER_DESCRIPTOR*>(filter->Descriptor);
  if (!descriptor->PinDescriptors || !descriptor->PinDescriptorsCount) return STATUS_SUCCESS;
  const ULONGLONG bytes = static_cast<ULONGLONG>(descriptor->PinDescriptorsCount) * descriptor->PinDescriptorSize;
  if (bytes > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;
  return KsEditSized(filter, &descriptor->PinDescriptors, static_cast<ULONG>(bytes), static_cast<ULONG>(bytes),
                     KREL_POOL_TAG);
}

NTSTATUS SetPinMediumId(PKSFILTER filter, ULONG pinIndex, ULONG id) {
  KSPIN_MEDIUM* mediums = nullptr;
  ULONG count = 0;
  const NTSTATUS status =
      EditPinList(filter, pinIndex, &KSPIN_DESCRIPTOR::Mediums, &KSPIN_DESCRIPTOR::MediumsCount, &mediums, &count);
  for (ULONG i = 0; i < count; ++i) mediums[i].Id = id;
  return status;
}

NTSTATUS PlacePinRanges(PKSFILTER filter, ULONG pinIndex, const PKSDATARANGE* ranges, ULONG count) {
  // The list holds pointers: its size follows the build's pointer width.
  PKSDATARANGE* list = nullptr;
  ULONG places = 0;
  const NTSTATUS status = EditPinList(filter, pinIndex, &KSPIN_DESCRIPTOR::DataRanges,
                                      &KSPIN_DESCRIPTOR::DataRangesCount, &list, &places);
  for (ULONG i = 0; i < count && i < places; ++i) list[i] = ranges[i];
  return status;
}

CCaptureDevice* GetDeviceFromIrp(PIRP irp) { return irp ? DeviceOfFilter(KsGetFilterFromIrp(irp)) : nullptr; }

void SleepMs(ULONG ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// ---- CCaptureFilter -------------------------------------------------------------------

CCaptureFilter::CCaptureFilter(PKSFILTER filter, CCaptureDevice* device)
    : m_pFilter(filter), m_pDevice(device), m_VbiPinIndex(device->m_VbiPinIndex), m_pListEntry(nullptr),
      m_HostCode(0) {
  KeInitializeEvent(&m_UpdateEvent, NotificationEvent, TRUE);
}

CCaptureFilter::~CCaptureFilter() {
  // The thread edits the filter's descriptors and reads the device: it ends first.
  Stop();
}

NTSTATUS CCaptureFilter::Build(BOOLEAN standardIs625) {
  const ULONG instance = m_pDevice->m_InstanceNumber;
  // Without the instance number in its mediums the filter cannot be joined to its
  // crossbar; an edit that fails here is a lack of memory.
  NTSTATUS status = SetPinMediumId(m_pFilter, kCapturePinAnalogVideoIn, instance);
  if (NT_SUCCESS(status)) status = SetPinMediumId(m_pFilter, kCapturePinAnalogAudioIn, instance);
  if (!NT_SUCCESS(status)) return status;

  ChooseRanges(m_pFilter, m_pDevice, m_VbiPinIndex, standardIs625);

  ULONG host = 0;
  const BOOLEAN known = NT_SUCCESS(GetHostApplicationId(&host));
  m_HostCode = host;
  status = EditPinDescriptors(m_pFilter);
  if (!NT_SUCCESS(status)) return status;
  KSPIN_DESCRIPTOR_EX* input = PrivatePin(m_pFilter, kCapturePinAnalogVideoIn);
  if (input) {
    input->InstancesNecessary = known && HostMakesAnalogInputOptional(host) ? 0 : 1;
  }

  // The USB 2 filter offers its two standard-definition rows whatever the input: the
  // thread's high-definition rows are not for a link below SuperSpeed.
  if (m_pDevice->m_ENABLE_SMART_VIDEO_CAP && m_pDevice->m_SuperSpeed) {
    status = Start(5000);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

void CCaptureFilter::RequestUpdate() { KeSetEvent(&m_UpdateEvent, 0, FALSE); }

void CCaptureFilter::ThreadProc() {
  CSystemThread::ThreadProc();  // the started event
  PVOID objects[2] = {&StopRequestEvent, &m_UpdateEvent};
  for (;;) {
    const NTSTATUS status =
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, WaitBlocks());
    if (status != STATUS_WAIT_1) break;  // the stop request (or a failed wait) ends the thread
    // Cleared before the size is read, so a change that lands meanwhile runs another pass.
    KeClearEvent(&m_UpdateEvent);
    const DetectedInputInfo& detected = m_pDevice->m_DetectedInputInfo;
    const PKSDATARANGE row = AsDataRange(VideoRangeForSize(detected.LastWidth, detected.LastHeight)->DataRange);
    // Pin creation reads the list under the control mutex.
    KsFilterAcquireControl(m_pFilter);
    PlacePinRanges(m_pFilter, kCapturePinVideo, &row, 1);
    KsFilterReleaseControl(m_pFilter);
  }
  EndThread();
}

void CCaptureDevice::SignalFilterUpdates() {
  for (PLIST_ENTRY link = m_FilterList.Flink; link != &m_FilterList; link = link->Flink) {
    CaptureFilterListEntry* entry = CONTAINING_RECORD(link, CaptureFilterListEntry, Link);
    if (entry->Filter) entry->Filter->RequestUpdate();
  }
}

// ---- the filters' dispatch -------------------------------------------------------------

namespace {

// A filter of the device is no longer open. The idle time starts again first, so the
// device idles no sooner than that after the last filter closed.
void FilterUncounted(CCaptureDevice* device) {
  if (device->m_SSEnable && device->m_pIdleManager) device->m_pIdleManager->IdleFromNow();
  InterlockedDecrement(&device->m_OpenFilterCount);
}

// A filter of the device is open: counted from the start, so an idle request on its
// way meets it.
void FilterCounted(CCaptureDevice* device) { InterlockedIncrement(&device->m_OpenFilterCount); }

// An opened filter brings a suspended device back to D0.
void WakeForFilter(CCaptureDevice* device) {
  if (device->m_SSEnable && device->m_pIdleManager) device->m_pIdleManager->OnEvent(kIdleEventWake);
}

}  // namespace

NTSTATUS DeviceFilterCreate(PKSFILTER filter, PIRP) {
  CCaptureDevice* device = DeviceOfFilter(filter);
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  FilterCounted(device);
  // The mark that this filter is counted, for its close.
  filter->Context = device;
  WakeForFilter(device);
  return STATUS_SUCCESS;
}

NTSTATUS DeviceFilterClose(PKSFILTER filter, PIRP) {
  if (!filter || !filter->Context) return STATUS_SUCCESS;
  FilterUncounted(static_cast<CCaptureDevice*>(filter->Context));
  filter->Context = nullptr;
  return STATUS_SUCCESS;
}

const KSFILTER_DISPATCH DeviceFilterDispatch = {DeviceFilterCreate, DeviceFilterClose, nullptr, nullptr};

NTSTATUS FilterCreate(PKSFILTER filter, PIRP) {
  CCaptureDevice* device = DeviceOfFilter(filter);
  if (!device || KeGetCurrentIrql() > DISPATCH_LEVEL) return STATUS_INSUFFICIENT_RESOURCES;
  FilterCounted(device);
  auto* context = new (NonPagedPool, KREL_POOL_TAG) CCaptureFilter(filter, device);
  if (!context) {
    FilterUncounted(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const BOOLEAN standardIs625 = (device->m_DecoderVideoStandard & kVideoStandards625) != 0;
  NTSTATUS status = context->Build(standardIs625);
  auto* entry = NT_SUCCESS(status) ? static_cast<CaptureFilterListEntry*>(ExAllocatePoolZero(
                                         NonPagedPool, sizeof(CaptureFilterListEntry), KREL_POOL_TAG))
                                   : nullptr;
  if (!entry) {
    // Stops and joins a smart-capture thread that did start; the filter's private
    // descriptors go with the filter's bag.
    delete context;
    FilterUncounted(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  entry->Filter = context;
  context->m_pListEntry = entry;
  filter->Context = context;
  KeWaitForSingleObject(&device->m_FilterListMutex, Executive, KernelMode, FALSE, nullptr);
  InsertHeadList(&device->m_FilterList, &entry->Link);
  // A size change between the thread's first pass and this insertion reached no one:
  // one more pass reads the size as it now stands.
  context->RequestUpdate();
  KeReleaseMutex(&device->m_FilterListMutex, FALSE);
  WakeForFilter(device);
  return STATUS_SUCCESS;
}

NTSTATUS FilterClose(PKSFILTER filter, PIRP) {
  if (!filter) return STATUS_SUCCESS;
  auto* context = static_cast<CCaptureFilter*>(filter->Context);
  CCaptureDevice* device = DeviceOfFilter(filter);
  if (context && context->m_pListEntry) {
    // Out of the list first, so no update reaches a filter that is going.
    if (device) KeWaitForSingleObject(&device->m_FilterListMutex, Executive, KernelMode, FALSE, nullptr);
    RemoveEntryList(&context->m_pListEntry->Link);
    if (device) KeReleaseMutex(&device->m_FilterListMutex, FALSE);
    ExFreePoolWithTag(context->m_pListEntry, KREL_POOL_TAG);
    context->m_pListEntry = nullptr;
    if (device) FilterUncounted(device);
  }
  delete context;  // stops and joins the smart-capture thread
  filter->Context = nullptr;
  return STATUS_SUCCESS;
}

// ---- the analog-video-in pin -----------------------------------------------------------

NTSTATUS AnalogVideoInProcess(PKSPIN pin) {
  PKSSTREAM_POINTER leading = pin ? KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED) : nullptr;
  if (!leading) return STATUS_UNSUCCESSFUL;
  const PKSSTREAM_HEADER header = leading->StreamHeader;
  if (!header || !header->Data || header->FrameExtent != sizeof(KS_TVTUNER_CHANGE_INFO)) {
    KsStreamPointerAdvance(leading);
    return STATUS_UNSUCCESSFUL;
  }
  KS_TVTUNER_CHANGE_INFO info;
  memcpy(&info, header->Data, sizeof(info));

  PKSFILTER filter = KsPinGetParentFilter(pin);
  const ULONG pins = filter && filter->Descriptor ? filter->Descriptor->PinDescriptorsCount : 0;
  for (ULONG id = 0; id < pins; ++id) {
    KsFilterAcquireControl(filter);
    PKSPIN child = KsFilterGetFirstChildPin(filter, id);
    const BOOLEAN vbi = child && child->Context && PinIsNamed(child->Descriptor, PINNAME_VIDEO_VBI);
    if (vbi) static_cast<CVbiPin*>(child->Context)->SetTunerChange(info);
    KsFilterReleaseControl(filter);
    if (vbi) break;
  }
  KsStreamPointerAdvance(leading);
  return STATUS_SUCCESS;
}

NTSTATUS AnalogVideoInIntersect(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange,
                                PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize) {
  if (!context || !irp || !pin || !callerRange || !descriptorRange || !dataSize) return STATUS_UNSUCCESSFUL;
  if (!IsEqualGUID(callerRange->Specifier, KSDATAFORMAT_SPECIFIER_ANALOGVIDEO) ||
      callerRange->FormatSize != sizeof(KS_DATARANGE_ANALOGVIDEO)) {
    return STATUS_NO_MATCH;
  }
  *dataSize = sizeof(KS_DATARANGE_ANALOGVIDEO);
  if (bufferSize == 0) return STATUS_BUFFER_OVERFLOW;
  if (!data) return STATUS_UNSUCCESSFUL;
  if (bufferSize < sizeof(KS_DATARANGE_ANALOGVIDEO)) return STATUS_BUFFER_TOO_SMALL;
  memcpy(data, &AnalogVideoRange, sizeof(KS_DATARANGE_ANALOGVIDEO));
  static_cast<PKSDATAFORMAT>(data)->FormatSize = sizeof(KS_DATARANGE_ANALOGVIDEO);
  return STATUS_SUCCESS;
}

PropertyBuffers PropertyBuffersOf(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  PropertyBuffers buffers{};
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG propertyBytes = stack->Parameters.DeviceIoControl.InputBufferLength;
  if (propertyBytes > sizeof(KSPROPERTY)) {
    buffers.Instance = reinterpret_cast<const UCHAR*>(request) + sizeof(KSPROPERTY);
    buffers.InstanceBytes = propertyBytes - sizeof(KSPROPERTY);
  }
  buffers.Data = static_cast<UCHAR*>(data);
  buffers.DataBytes = data ? stack->Parameters.DeviceIoControl.OutputBufferLength : 0;
  return buffers;
}
