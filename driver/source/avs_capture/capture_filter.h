// CCaptureFilter: the context of one open capture filter, with its smart-capture
// thread; the filters' dispatch (FilterCreate, FilterClose for the capture filter,
// DeviceFilterCreate, DeviceFilterClose for the others), the
// analog-video-in pin's Process and intersection, and the small helpers the filter
// and its pins share (descriptor edits, the device of an IRP, sleeping).
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/source/avs_capture/system_thread.h"
#include "platform/ks/ks.h"

class CCaptureDevice;
class CCaptureFilter;

// One entry of the device's open-filter list (m_FilterList, under m_FilterListMutex).
struct CaptureFilterListEntry {
  LIST_ENTRY Link;
  CCaptureFilter* Filter;
};

class CCaptureFilter : public CSystemThread {
 public:
  // Allocate with `new (NonPagedPool, KREL_POOL_TAG)`; `delete` stops and joins the
  // smart-capture thread first. Events: update set, the thread's three clear.
  CCaptureFilter(PKSFILTER filter, CCaptureDevice* device);
  ~CCaptureFilter() override;

  // PASSIVE_LEVEL. The filter's private descriptors: medium Ids, the per-instance
  // range choice, pin 0's necessity by host, and with ENABLE_SMART_VIDEO_CAP the
  // smart-capture thread. A failure leaves no thread running (the destructor joins
  // one that started late).
  NTSTATUS Build(BOOLEAN standardIs625);

  // Any IRQL <= DISPATCH_LEVEL. Asks the smart-capture thread to offer the row of the
  // size detected last (CCaptureDevice::UpdateInputResolution).
  void RequestUpdate();

  // SmartCaptureThread: offers the detected size's row on pin 2 at every update until
  // the stop request.
  void ThreadProc() override;

  PKSFILTER m_pFilter;
  CCaptureDevice* m_pDevice;
  LONG m_VbiPinIndex;
  KEVENT m_UpdateEvent;  // notification
  CaptureFilterListEntry* m_pListEntry;
  ULONG m_HostCode;
};

// The capture filter's dispatch. PASSIVE_LEVEL, in the requester's thread.
NTSTATUS FilterCreate(PKSFILTER filter, PIRP irp);
NTSTATUS FilterClose(PKSFILTER filter, PIRP irp);
// The dispatch of the device's other filters (crossbar, audio): each open one counts
// as open as a capture filter does, so the device does not idle under it, and its
// opening wakes a suspended device. The filter's context marks it counted.
NTSTATUS DeviceFilterCreate(PKSFILTER filter, PIRP irp);
NTSTATUS DeviceFilterClose(PKSFILTER filter, PIRP irp);
// Both at once, for the other filters' descriptors.
extern const KSFILTER_DISPATCH DeviceFilterDispatch;

// The analog-video-in pin: each 16-byte frame is a KS_TVTUNER_CHANGE_INFO handed to
// the filter's VBI pin; any other frame size is skipped with STATUS_UNSUCCESSFUL.
NTSTATUS AnalogVideoInProcess(PKSPIN pin);
NTSTATUS AnalogVideoInIntersect(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange,
                                PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize);

// The CCaptureDevice of the filter an IRP was sent to (or of a pin's filter), or null.
CCaptureDevice* GetDeviceFromIrp(PIRP irp);
// The CCaptureDevice of a filter of the device, or null.
CCaptureDevice* DeviceOfFilter(PKSFILTER filter);

// A property request's buffers as the KS layer handed them over, their lengths from
// the IRP: a set's minimum property size may be smaller than the header with its record,
// so the layer's own check does not make the instance whole. Instance is the record
// behind the KSPROPERTY header (null when there is none).
struct PropertyBuffers {
  const UCHAR* Instance;
  ULONG InstanceBytes;
  UCHAR* Data;
  ULONG DataBytes;
};
PropertyBuffers PropertyBuffersOf(PIRP irp, PKSIDENTIFIER request, PVOID data);
// PASSIVE_LEVEL. Makes the filter's descriptor and then its pin descriptor array
// private; the first failure.
NTSTATUS EditPinDescriptors(PKSFILTER filter);
// PASSIVE_LEVEL. Makes the pin's mediums private and sets their Id. A pin without a
// medium: success, nothing written; an index beyond the pins: STATUS_INVALID_PARAMETER.
NTSTATUS SetPinMediumId(PKSFILTER filter, ULONG pinIndex, ULONG id);
// PASSIVE_LEVEL. Makes the pin's range list private (its count of pointers) and puts
// `ranges` into its first places (no more than the pin has); the count stays. A pin
// without ranges: success, nothing written.
NTSTATUS PlacePinRanges(PKSFILTER filter, ULONG pinIndex, const PKSDATARANGE* ranges, ULONG count);
// PASSIVE_LEVEL. Sleeps `ms` milliseconds (not alertable).
void SleepMs(ULONG ms);
