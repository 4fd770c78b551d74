// The test minidriver: device dispatch, one filter factory, the filter's properties,
// and three pin types (see testdriver.h).

#include "tests/ks/testdriver/testdriver.h"

#include <cstring>
#include <new>

namespace {

TestDriverConfig g_config;
// Shared event log that the tests read. Dispatch calls, pin callbacks and the timer DPC all write
// to it, and its counters change only through Interlocked calls.
TestDriverLog g_log;

// Appends one event with up to three arguments and the IRQL the caller runs at.
void Record(ULONG event, ULONG a = 0, ULONG b = 0, ULONG c = 0) {
  // Claims a slot atomically, so the first call gets index 0. count keeps rising past the array,
  // so a test can tell how many events happened even when only the first 512 were stored.
  LONG index = InterlockedIncrement(&g_log.count) - 1;
  // An event at slot 512 or later is counted but not stored.
  if (index >= (LONG)RTL_NUMBER_OF(g_log.events)) return;
  g_log.events[index] = {event, a, b, c, KeGetCurrentIrql()};
}

// Marks a device dispatch call, so a test sees whether two ever ran at once.
struct DispatchScope {
  // inside counts the dispatch calls in progress. If it is above 1 after the increment, another
  // call was still running, and overlaps goes up by one.
  DispatchScope() {
    if (InterlockedIncrement(&g_log.inside) > 1) InterlockedIncrement(&g_log.overlaps);
  }
  // Runs on every return path, including early returns of the enclosing dispatch routine.
  ~DispatchScope() { InterlockedDecrement(&g_log.inside); }
};

// Per-filter state. FilterCreate allocates it zeroed, and the property handlers reach it through
// KSFILTER::Context.
struct TestFilter {
  // Value of TESTPROP_COUNTER; starts at 0.
  ULONG counter;
  // Value of TESTNODE_LEVEL for node 0.
  LONG nodeLevel;
  // Value of TESTPROP_RANGED. RangedSet keeps it within 0..100, and it starts at 50 to match
  // g_rangedDefault.
  LONG ranged;
};

// Per-instance state of the video output pin. VideoCreate allocates it, VideoClose frees it, and
// it is the DPC context handed to VideoTick.
struct TestVideoPin {
  PKSPIN pin;
  // Reference clock taken on STOP to ACQUIRE and released on STOP or close; null when the pin has
  // none.
  PIKSREFERENCECLOCK clock;
  // Periodic notification timer, set on RUN, whose DPC is VideoTick.
  KTIMER timer;
  KDPC dpc;
  // Number stamped into the last produced frame. STOP to ACQUIRE resets it to 0, so the first
  // frame gets 1.
  LONGLONG pictureNumber;
  // Timer ticks since acquire that found no frame at the leading edge.
  LONGLONG dropCount;
  // biSizeImage of the connection format when the pin was created.
  ULONG frameBytes;
};

// ---- ranges and framing --------------------------------------------------------------
const KS_DATARANGE_ANALOGVIDEO g_analogRange = {
    {{{sizeof(KS_DATARANGE_ANALOGVIDEO), 0, 0, 0, KSDATAFORMAT_TYPE_ANALOGVIDEO, KSDATAFORMAT_SUBTYPE_NONE,
       KSDATAFORMAT_SPECIFIER_ANALOGVIDEO}}},
    {}};

// Builds the single video range: YUY2 at a fixed 64x48 size and a fixed 40 ms interval. At 16 bits
// per pixel, biSizeImage and SampleSize are 64*48*2 = 6144.
KS_DATARANGE_VIDEO MakeVideoRange() {
  KS_DATARANGE_VIDEO range{};
  range.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
  range.DataRange.SampleSize = kTestFrameBytes;
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_YUY2;
  range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  range.bFixedSizeSamples = 1;
  range.ConfigCaps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  range.ConfigCaps.InputSize = {kTestWidth, kTestHeight};
  range.ConfigCaps.MinOutputSize = {kTestWidth, kTestHeight};
  range.ConfigCaps.MaxOutputSize = {kTestWidth, kTestHeight};
  range.ConfigCaps.OutputGranularityX = 1;
  range.ConfigCaps.OutputGranularityY = 1;
  range.ConfigCaps.MinFrameInterval = kTestFrameInterval;
  range.ConfigCaps.MaxFrameInterval = kTestFrameInterval;
  range.VideoInfoHeader.rcSource = {0, 0, kTestWidth, kTestHeight};
  range.VideoInfoHeader.rcTarget = {0, 0, kTestWidth, kTestHeight};
  range.VideoInfoHeader.AvgTimePerFrame = kTestFrameInterval;
  KS_BITMAPINFOHEADER& bmi = range.VideoInfoHeader.bmiHeader;
  bmi.biSize = sizeof(KS_BITMAPINFOHEADER);
  bmi.biWidth = kTestWidth;
  bmi.biHeight = kTestHeight;
  bmi.biPlanes = 1;
  bmi.biBitCount = 16;
  bmi.biCompression = FOURCC_YUY2;
  bmi.biSizeImage = kTestFrameBytes;
  return range;
}
const KS_DATARANGE_VIDEO g_videoRange = MakeVideoRange();

// PCM range with one fixed format. SampleSize 4 is one frame of 2 channels at 16 bits, and
// channels, bit depth and rate are pinned to 2, 16..16 and 48000..48000.
const KSDATARANGE_AUDIO g_queueRange = {
    {{{sizeof(KSDATARANGE_AUDIO), 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
       KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}}},
    2, 16, 16, 48000, 48000};

// Each pin advertises exactly one range, because MakePin sets DataRangesCount to 1 for these
// arrays.
const PKSDATARANGE g_analogRanges[] = {(PKSDATARANGE)&g_analogRange};
const PKSDATARANGE g_videoRanges[] = {(PKSDATARANGE)&g_videoRange};
const PKSDATARANGE g_queueRanges[] = {(PKSDATARANGE)&g_queueRange};

// Default framing for the video pin: two 8192-byte frames in system memory, as preferences only.
// VideoCreate replaces the frame count and sizes on each pin's private copy.
DECLARE_SIMPLE_FRAMING_EX(g_videoFraming, KSMEMORY_TYPE_KERNEL_NONPAGED,
                          KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY | KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY, 2,
                          FILE_BYTE_ALIGNMENT, 8192, 8192);
// Queue pin framing: two frames of 1920 bytes each, which is 480 of the 4-byte PCM sample frames
// of g_queueRange.
DECLARE_SIMPLE_FRAMING_EX(g_queueFraming, KSMEMORY_TYPE_KERNEL_NONPAGED, KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY, 2,
                          FILE_BYTE_ALIGNMENT, kTestQueueFrameBytes, kTestQueueFrameBytes);

// Medium of the input pin. Its set and Id 7 are also the first medium that DeviceStart registers
// for the filter without KS pins.
const KSPIN_MEDIUM g_inputMediums[] = {{{{TESTDRV_INPUT_MEDIUM, 7, 0}}}};

// ---- filter properties -----------------------------------------------------------------
TestFilter* FilterContext(PIRP irp) {
  // Null when the IRP targets neither a filter nor one of its pins; callers then fail with
  // STATUS_UNSUCCESSFUL.
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  return filter ? static_cast<TestFilter*>(filter->Context) : nullptr;
}

// Output length of the property IRP. SizedGet compares it with the size it reports.
ULONG OutputLength(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength; }

NTSTATUS CounterGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  TestFilter* context = FilterContext(irp);
  // Fails on a pin handle, so the counter can only be read through the filter itself.
  if (!context || KsGetPinFromIrp(irp)) return STATUS_UNSUCCESSFUL;
  *static_cast<ULONG*>(data) = context->counter;
  // Reports the four bytes written.
  irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

NTSTATUS CounterSet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  TestFilter* context = FilterContext(irp);
  if (!context) return STATUS_UNSUCCESSFUL;
  // The item's minimum data size of sizeof(ULONG) is what lets the handler read the value without
  // a length check.
  context->counter = *static_cast<ULONG*>(data);
  return STATUS_SUCCESS;
}

// The result goes over a scrubbed buffer, so a request whose instance data shared the
// data buffer shows whether the instance was read from its own copy.
NTSTATUS EchoGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  ULONG* out = static_cast<ULONG*>(data);
  // The scrub happens before the instance is read. If the instance overlays the data buffer,
  // instance[0] reads 0xEEEEEEEE and out[0] becomes 0xEEEEEEEF; otherwise instance {3, 5} gives
  // {4, 10}.
  memset(out, 0xEE, 2 * sizeof(ULONG));
  ULONG instance[2];
  // The instance follows the KSPROPERTY header. memcpy reads it without assuming alignment.
  memcpy(instance, request + 1, sizeof(instance));
  out[0] = instance[0] + 1;
  out[1] = instance[1] * 2;
  irp->IoStatus.Information = 2 * sizeof(ULONG);
  return STATUS_SUCCESS;
}

NTSTATUS SizedGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  ULONG wanted;
  memcpy(&wanted, request + 1, sizeof(wanted));
  // Sizes above 64 are rejected before anything is reported.
  if (wanted > 64) return STATUS_INVALID_PARAMETER;
  // Information carries the needed size even when the buffer is short, so the caller learns what
  // to retry with. Asking for 16 with an 8-byte output buffer returns STATUS_BUFFER_OVERFLOW with
  // Information 16.
  irp->IoStatus.Information = wanted;
  if (OutputLength(irp) < wanted) return STATUS_BUFFER_OVERFLOW;
  // A request for 0 bytes succeeds with nothing written, which the item's minimum data size of 0
  // allows.
  if (wanted) memset(data, 0xA5, wanted);
  return STATUS_SUCCESS;
}

NTSTATUS RangedGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  TestFilter* context = FilterContext(irp);
  if (!context) return STATUS_UNSUCCESSFUL;
  *static_cast<LONG*>(data) = context->ranged;
  return STATUS_SUCCESS;
}

NTSTATUS RangedSet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  TestFilter* context = FilterContext(irp);
  LONG value = *static_cast<LONG*>(data);
  if (!context) return STATUS_UNSUCCESSFUL;
  // Bounds match g_rangedSteps, 0 through 100 inclusive. 100 is stored, while 101 and -1 fail and
  // leave the old value.
  if (value < 0 || value > 100) return STATUS_INVALID_PARAMETER;
  context->ranged = value;
  return STATUS_SUCCESS;
}

NTSTATUS NodeGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  TestFilter* context = FilterContext(irp);
  // Only node 0 exists; a KSP_NODE request for any other NodeId fails.
  if (!context || reinterpret_cast<PKSP_NODE>(request)->NodeId != 0) return STATUS_UNSUCCESSFUL;
  *static_cast<LONG*>(data) = context->nodeLevel;
  return STATUS_SUCCESS;
}

NTSTATUS NodeSet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  TestFilter* context = FilterContext(irp);
  if (!context) return STATUS_UNSUCCESSFUL;
  context->nodeLevel = *static_cast<LONG*>(data);
  return STATUS_SUCCESS;
}

// One range, 0..100 in steps of 1, which basic support for TESTPROP_RANGED reports together with
// the default.
const KSPROPERTY_STEPPING_LONG g_rangedSteps[] = {{1, 0, {{{0, 100}}}}};
const LONG g_rangedDefault = 50;
// The stepped range comes first, then the single value flagged as the default.
const KSPROPERTY_MEMBERSLIST g_rangedMembers[] = {
    {{KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(g_rangedSteps), RTL_NUMBER_OF(g_rangedSteps), 0}, g_rangedSteps},
    {{KSPROPERTY_MEMBER_VALUES, sizeof(g_rangedDefault), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT}, &g_rangedDefault},
};
// VT_I4 matches the LONG that the get and set handlers use.
const KSPROPERTY_VALUES g_rangedValues = {{{{KSPROPTYPESETID_General, VT_I4, 0}}},
                                          RTL_NUMBER_OF(g_rangedMembers), g_rangedMembers};

DEFINE_KSPROPERTY_TABLE(g_testItems){
    // KS rejects requests shorter than these minimum sizes before a handler runs. ECHO's property
    // size includes its two instance ULONGs and SIZED's includes its one. SIZED's data minimum is
    // 0, so a size query reaches SizedGet.
    DEFINE_KSPROPERTY_ITEM(TESTPROP_COUNTER, CounterGet, sizeof(KSPROPERTY), sizeof(ULONG), CounterSet, nullptr, 0,
                           nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(TESTPROP_ECHO, EchoGet, sizeof(KSPROPERTY) + 2 * sizeof(ULONG), 2 * sizeof(ULONG), nullptr,
                           nullptr, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(TESTPROP_SIZED, SizedGet, sizeof(KSPROPERTY) + sizeof(ULONG), 0, nullptr, nullptr, 0,
                           nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(TESTPROP_RANGED, RangedGet, sizeof(KSPROPERTY), sizeof(LONG), RangedSet, &g_rangedValues, 0,
                           nullptr, nullptr, 0),
};
DEFINE_KSPROPERTY_SET_TABLE(g_filterSets){
    DEFINE_KSPROPERTY_SET(&TESTPROPSETID_Test, RTL_NUMBER_OF(g_testItems), g_testItems, 0, nullptr),
};
DEFINE_KSAUTOMATION_TABLE(g_filterAutomation){
    DEFINE_KSAUTOMATION_PROPERTIES(g_filterSets),
    DEFINE_KSAUTOMATION_METHODS_NULL,
    DEFINE_KSAUTOMATION_EVENTS_NULL,
};

DEFINE_KSPROPERTY_TABLE(g_nodeItems){
    // sizeof(KSP_NODE) as the minimum property size guarantees NodeGet can read NodeId.
    DEFINE_KSPROPERTY_ITEM(TESTNODE_LEVEL, NodeGet, sizeof(KSP_NODE), sizeof(LONG), NodeSet, nullptr, 0, nullptr,
                           nullptr, 0),
};
DEFINE_KSPROPERTY_SET_TABLE(g_nodeSets){
    DEFINE_KSPROPERTY_SET(&TESTPROPSETID_Node, RTL_NUMBER_OF(g_nodeItems), g_nodeItems, 0, nullptr),
};
DEFINE_KSAUTOMATION_TABLE(g_nodeAutomation){
    DEFINE_KSAUTOMATION_PROPERTIES(g_nodeSets),
    DEFINE_KSAUTOMATION_METHODS_NULL,
    DEFINE_KSAUTOMATION_EVENTS_NULL,
};

// ---- the video pin ---------------------------------------------------------------------
TestVideoPin* VideoContext(PKSPIN pin) { return static_cast<TestVideoPin*>(pin->Context); }

// One timer tick: the frame at the leading edge gets the next picture.
void VideoTick(PKDPC, PVOID context, PVOID, PVOID) {
  // context is the TestVideoPin given to KeInitializeDpc in VideoCreate.
  auto* video = static_cast<TestVideoPin*>(context);
  // The locked leading edge is the oldest frame not yet filled; it is null when no frame is
  // queued.
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(video->pin, KSSTREAM_POINTER_STATE_LOCKED);
  if (!leading) {
    InterlockedIncrement(&g_log.framesMissed);
    // A missed tick counts as a dropped frame and shows up in the next frame's KS_FRAME_INFO.
    ++video->dropCount;
    return;
  }
  PKSSTREAM_POINTER clone = nullptr;
  // The clone holds the frame while the leading edge moves on. If cloning fails, the leading edge
  // is unlocked but stays on the same frame for the next tick.
  NTSTATUS status = KsStreamPointerClone(leading, nullptr, 0, &clone);
  KsStreamPointerUnlock(leading, FALSE);
  if (!NT_SUCCESS(status)) return;
  // Advancing the leading edge makes the next tick take the next frame.
  KsStreamPointerAdvance(leading);

  PKSSTREAM_HEADER header = clone->StreamHeader;
  // Pre-increment, so the first frame after acquire gets 1.
  LONGLONG number = ++video->pictureNumber;
  auto* bytes = static_cast<UCHAR*>(header->Data);
  // Every byte holds the low byte of the number, then the first eight bytes hold the whole value.
  // For example, picture 258 fills the frame with 0x02 and starts with 258.
  memset(bytes, (int)(number & 0xFF), header->FrameExtent);
  if (header->FrameExtent >= sizeof(number)) memcpy(bytes, &number, sizeof(number));
  // The whole frame is reported as used.
  header->DataUsed = header->FrameExtent;
  header->Duration = kTestFrameInterval;
  header->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
  if (video->clock) {
    LONGLONG system = 0;
    // Presentation time is the clock's current time. Without a clock the frame carries only the
    // duration flag.
    header->PresentationTime.Time = video->clock->GetCorrelatedTime(&system);
    header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
  }
  // KS_FRAME_INFO is written only when the header was sized for it, which VideoCreate requests
  // through StreamHeaderSize.
  if (header->Size >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) {
    auto* info = reinterpret_cast<PKS_FRAME_INFO>(header + 1);
    info->ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
    info->PictureNumber = number;
    info->DropCount = video->dropCount;
  }
  // Releases this tick's hold on the frame; the leading edge has already moved past it.
  KsStreamPointerUnlock(clone, FALSE);
  KsStreamPointerDelete(clone);
  // Counts only frames that were given data.
  InterlockedIncrement(&g_log.framesProduced);
}

NTSTATUS VideoCreate(PKSPIN pin, PIRP) {
  Record(TE_PINCREATE, pin->Id);
  // Allocated zeroed, so the clock starts null and the counters start at 0 before any state
  // change.
  auto* video = static_cast<TestVideoPin*>(ExAllocatePoolZero(NonPagedPool, sizeof(TestVideoPin), kTestTagPin));
  if (!video) return STATUS_INSUFFICIENT_RESOURCES;
  video->pin = pin;
  auto* format = reinterpret_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(pin->ConnectionFormat);
  // The frame size comes from the connection format, e.g. 6144 for 64x48 YUY2.
  video->frameBytes = format->VideoInfoHeader.bmiHeader.biSizeImage;
  // A private descriptor and framing sized for this pin's format.
  NTSTATUS status = KsEdit(pin, &pin->Descriptor, kTestTagEdit);
  if (NT_SUCCESS(status)) {
    // The descriptor is copied first because the framing pointer edited next lives inside it. Both
    // copies belong to the pin, so the shared g_pins and g_videoFraming stay untouched.
    status = KsEdit(pin, &const_cast<KSPIN_DESCRIPTOR_EX*>(pin->Descriptor)->AllocatorFraming, kTestTagEdit);
  }
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(video, kTestTagPin);
    return status;
  }
  auto* framing = const_cast<PKSALLOCATOR_FRAMING_EX>(pin->Descriptor->AllocatorFraming);
  // Asks for four frames of exactly the connection's size, e.g. 6144 bytes each for 64x48.
  framing->FramingItem[0].Frames = kTestVideoFrames;
  framing->FramingItem[0].PhysicalRange = {video->frameBytes, video->frameBytes, 0};
  framing->FramingItem[0].FramingRange.Range = {video->frameBytes, video->frameBytes, 0};
  KeInitializeTimerEx(&video->timer, NotificationTimer);
  KeInitializeDpc(&video->dpc, VideoTick, video);
  // Leaves room for KS_FRAME_INFO after each header, which VideoTick checks for.
  pin->StreamHeaderSize = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);
  // Set last, so a failed create leaves no context on the pin.
  pin->Context = video;
  return STATUS_SUCCESS;
}

// Stops the periodic tick. Cancelling prevents new DPCs and flushing waits for one already queued,
// so video can then be freed or left idle.
void StopTicks(TestVideoPin* video) {
  KeCancelTimer(&video->timer);
  KeFlushQueuedDpcs();
}

NTSTATUS VideoClose(PKSPIN pin, PIRP) {
  Record(TE_PINCLOSE, pin->Id);
  TestVideoPin* video = VideoContext(pin);
  if (video) {
    // Done before the clock is released and the memory freed, because a running VideoTick reads
    // both.
    StopTicks(video);
    if (video->clock) video->clock->Release();
    ExFreePoolWithTag(video, kTestTagPin);
  }
  // Cleared so that nothing later finds a pointer to freed memory.
  pin->Context = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS VideoSetFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM, const KSDATARANGE*, const KSATTRIBUTE_LIST*) {
  // b is 1 when an old format exists and 0 for the first format.
  Record(TE_SETFORMAT, pin->Id, oldFormat != nullptr);
  // Test hook: a configured failure status is returned before any check.
  if (!NT_SUCCESS(g_config.setFormatStatus)) return g_config.setFormatStatus;
  PKSDATAFORMAT format = pin->ConnectionFormat;
  // Formats that are too short fail before the header is read.
  if (format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return STATUS_INVALID_PARAMETER;
  const KS_BITMAPINFOHEADER& bmi = reinterpret_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(format)->VideoInfoHeader.bmiHeader;
  // Sizes from the client: in 64 bits, so no width or height can overflow.
  const LONGLONG width = bmi.biWidth;
  // A negative height only flips the orientation, so -48 counts as 48. The 64-bit values keep
  // width*height*2 from wrapping.
  const LONGLONG height = bmi.biHeight < 0 ? -(LONGLONG)bmi.biHeight : (LONGLONG)bmi.biHeight;
  // The image size must be exactly 2 bytes per pixel. 64x48 and 64x-48 both need 6144, and a
  // height of 0 fails.
  if (width <= 0 || height == 0 || (LONGLONG)bmi.biSizeImage != width * height * 2) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

NTSTATUS Refused(PKSPIN pin, KSSTATE to, KSSTATE from) {
  // Every state step of either output pin is logged before any refusal.
  Record(TE_STATE, to, from, pin->Id);
  // Refuses only the one configured transition. All others succeed, including the reverse step.
  if (g_config.refuseState && g_config.refuseTo == to && g_config.refuseFrom == from) return g_config.refuseStatus;
  return STATUS_SUCCESS;
}

NTSTATUS VideoSetState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  NTSTATUS status = Refused(pin, to, from);
  // A refused step returns before any timer, clock or counter change.
  if (!NT_SUCCESS(status)) return status;
  TestVideoPin* video = VideoContext(pin);
  // Start of a run: take the clock and restart counting from zero.
  if (to == KSSTATE_ACQUIRE && from == KSSTATE_STOP) {
    // Without a clock the pin still streams, just without presentation times.
    if (!NT_SUCCESS(KsPinGetReferenceClockInterface(pin, &video->clock))) {
      video->clock = nullptr;
      InterlockedIncrement(&g_log.clockMissing);
    }
    video->pictureNumber = 0;
    video->dropCount = 0;
  } else if (to == KSSTATE_RUN) {
    LARGE_INTEGER due;
    // A negative due time is relative: 400000 units of 100 ns, so the first tick comes 40 ms after
    // RUN. The period of 400000/10000 = 40 ms repeats it.
    due.QuadPart = -kTestFrameInterval;
    KeSetTimerEx(&video->timer, due, (LONG)(kTestFrameInterval / 10000), &video->dpc);
  } else if (to == KSSTATE_PAUSE && from == KSSTATE_RUN) {
    // Leaves the counters alone, so a later RUN continues the numbering.
    StopTicks(video);
  } else if (to == KSSTATE_STOP) {
    // Released on STOP; the next STOP to ACQUIRE takes the clock again.
    if (video->clock) video->clock->Release();
    video->clock = nullptr;
  }
  return STATUS_SUCCESS;
}

NTSTATUS VideoIntersect(PVOID context, PIRP, PKSP_PIN, PKSDATARANGE callerRange, PKSDATARANGE pinRange,
                        ULONG bufferSize, PVOID data, PULONG dataSize) {
  // Caller ranges shorter than a video range never match, including plain KSDATARANGE ones.
  if (!context || callerRange->FormatSize < sizeof(KS_DATARANGE_VIDEO)) return STATUS_NO_MATCH;
  auto* caller = reinterpret_cast<PKS_DATARANGE_VIDEO>(callerRange);
  const KS_BITMAPINFOHEADER& bmi = caller->VideoInfoHeader.bmiHeader;
  // Only exactly 64x48 matches; a caller asking for a height of -48, or any other size, gets no
  // match.
  if (bmi.biWidth != kTestWidth || bmi.biHeight != kTestHeight) return STATUS_NO_MATCH;
  *dataSize = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
  // A zero-length buffer is a size query, answered with *dataSize and STATUS_BUFFER_OVERFLOW.
  if (bufferSize == 0) return STATUS_BUFFER_OVERFLOW;
  // A buffer that is nonzero but too short fails with a different status.
  if (bufferSize < *dataSize) return STATUS_BUFFER_TOO_SMALL;
  auto* format = static_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(data);
  // The pin range begins with the KSDATAFORMAT layout, so its first bytes supply the major type,
  // subtype and specifier. The size fields are overwritten next.
  memcpy(&format->DataFormat, pinRange, sizeof(KSDATAFORMAT));
  format->DataFormat.FormatSize = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
  // The caller's header is kept, then image size and SampleSize are forced to 6144 so that
  // VideoSetFormat accepts the result.
  format->VideoInfoHeader = caller->VideoInfoHeader;
  format->VideoInfoHeader.bmiHeader.biSizeImage = kTestFrameBytes;
  format->DataFormat.SampleSize = kTestFrameBytes;
  return STATUS_SUCCESS;
}

NTSTATUS DroppedFramesGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  // Works only on a pin handle; a filter handle yields no pin and fails.
  PKSPIN pin = KsGetPinFromIrp(irp);
  TestVideoPin* video = pin ? VideoContext(pin) : nullptr;
  if (!video) return STATUS_UNSUCCESSFUL;
  auto* out = static_cast<PKSPROPERTY_DROPPEDFRAMES_CURRENT_S>(data);
  out->PictureNumber = video->pictureNumber;
  out->DropCount = video->dropCount;
  // AverageFrameSize is the fixed connection size, not a measured average.
  out->AverageFrameSize = video->frameBytes;
  return STATUS_SUCCESS;
}

DEFINE_KSPROPERTY_TABLE(g_droppedItems){
    // Property and data have the same size, because the request is itself a
    // KSPROPERTY_DROPPEDFRAMES_CURRENT_S.
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_DROPPEDFRAMES_CURRENT, DroppedFramesGet, sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
                           sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S), nullptr, nullptr, 0, nullptr, nullptr, 0),
};
DEFINE_KSPROPERTY_SET_TABLE(g_videoSets){
    DEFINE_KSPROPERTY_SET(&PROPSETID_VIDCAP_DROPPEDFRAMES, RTL_NUMBER_OF(g_droppedItems), g_droppedItems, 0, nullptr),
};
DEFINE_KSAUTOMATION_TABLE(g_videoAutomation){
    DEFINE_KSAUTOMATION_PROPERTIES(g_videoSets),
    DEFINE_KSAUTOMATION_METHODS_NULL,
    DEFINE_KSAUTOMATION_EVENTS_NULL,
};

// ---- the queue pin: its Process calls are what the tests watch ------------------------------
NTSTATUS Process(PKSPIN pin) {
  // Ids beyond the counter arrays are not counted.
  if (pin->Id < TESTPIN_COUNT) {
    InterlockedIncrement(&g_log.processCalls[pin->Id]);
    // The last call's IRQL overwrites the previous one, showing tests where processing ran.
    InterlockedExchange(&g_log.processIrql[pin->Id], KeGetCurrentIrql());
  }
  // Returning pending leaves the frames in the queue; Process never consumes them.
  return STATUS_PENDING;
}

NTSTATUS QueueCreate(PKSPIN pin, PIRP) {
  // The queue pin keeps no context; its create and close are only logged.
  Record(TE_PINCREATE, pin->Id);
  return STATUS_SUCCESS;
}

NTSTATUS QueueClose(PKSPIN pin, PIRP) {
  Record(TE_PINCLOSE, pin->Id);
  return STATUS_SUCCESS;
}

// Both output pins share Process, so its per-pin counters separate them by id.
const KSPIN_DISPATCH g_videoDispatch = {VideoCreate, VideoClose, Process, nullptr, VideoSetFormat, VideoSetState,
                                        nullptr,     nullptr,    nullptr, nullptr};
// The queue pin uses Refused directly as its state handler, so it logs and can refuse steps but
// does nothing else.
const KSPIN_DISPATCH g_queueDispatch = {QueueCreate, QueueClose, Process, nullptr, nullptr, Refused,
                                        nullptr,     nullptr,    nullptr, nullptr};

KSPIN_DESCRIPTOR_EX MakePin(const KSPIN_DISPATCH* dispatch, const KSAUTOMATION_TABLE* automation,
                            KSPIN_DATAFLOW flow, const GUID* category, const PKSDATARANGE* ranges, ULONG flags,
                            ULONG necessary, const KSALLOCATOR_FRAMING_EX* framing,
                            PFNKSINTERSECTHANDLEREX intersect) {
  // Zeroed, so every field not set here stays empty.
  KSPIN_DESCRIPTOR_EX pin{};
  pin.Dispatch = dispatch;
  pin.AutomationTable = automation;
  pin.PinDescriptor.DataRangesCount = 1;
  pin.PinDescriptor.DataRanges = ranges;
  pin.PinDescriptor.DataFlow = flow;
  pin.PinDescriptor.Communication = KSPIN_COMMUNICATION_BOTH;
  pin.PinDescriptor.Category = category;
  // The name uses the category GUID as well.
  pin.PinDescriptor.Name = category;
  pin.Flags = flags;
  // At most one instance of each pin at a time; only the input pin is necessary.
  pin.InstancesPossible = 1;
  pin.InstancesNecessary = necessary;
  pin.AllocatorFraming = framing;
  pin.IntersectHandler = intersect;
  return pin;
}

KSPIN_DESCRIPTOR_EX MakeInputPin() {
  // With no dispatch or automation, the input pin only moves data through the standard transport.
  KSPIN_DESCRIPTOR_EX pin = MakePin(nullptr, nullptr, KSPIN_DATAFLOW_IN, &PINNAME_VIDEO_ANALOGVIDEOIN, g_analogRanges,
                                    KSPIN_FLAG_USE_STANDARD_TRANSPORT, 1, nullptr, nullptr);
  pin.PinDescriptor.MediumsCount = RTL_NUMBER_OF(g_inputMediums);
  pin.PinDescriptor.Mediums = g_inputMediums;
  return pin;
}

// The order must follow TESTPIN_INPUT, TESTPIN_VIDEO and TESTPIN_QUEUE, because FilterCreate,
// Process and g_connections index by these ids.
const KSPIN_DESCRIPTOR_EX g_pins[TESTPIN_COUNT] = {
    MakeInputPin(),
    MakePin(&g_videoDispatch, &g_videoAutomation, KSPIN_DATAFLOW_OUT, &PINNAME_VIDEO_CAPTURE, g_videoRanges,
            KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING |
                KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY,
            0, &g_videoFraming, VideoIntersect),
    MakePin(&g_queueDispatch, nullptr, KSPIN_DATAFLOW_OUT, &PINNAME_VIDEO_PREVIEW, g_queueRanges, 0, 0,
            &g_queueFraming, nullptr),
};

// ---- the filter ------------------------------------------------------------------------
NTSTATUS FilterCreate(PKSFILTER filter, PIRP) {
  Record(TE_FILTERCREATE);
  // Private descriptors, freed with the filter; the input pin is optional for one host.
  NTSTATUS status = KsEdit(filter, &filter->Descriptor, kTestTagEdit);
  if (NT_SUCCESS(status)) {
    auto* descriptor = const_cast<KSFILTER_DESCRIPTOR*>(filter->Descriptor);
    // Copies the whole pin descriptor array, 3 entries of PinDescriptorSize bytes, so the change
    // below affects this filter only.
    ULONG bytes = descriptor->PinDescriptorsCount * descriptor->PinDescriptorSize;
    status = KsEditSized(filter, &descriptor->PinDescriptors, bytes, bytes, kTestTagEdit);
  }
  if (!NT_SUCCESS(status)) return status;
  // Image name of the process opening the filter. The compare covers only the length of
  // TESTDRV_OPTIONAL_INPUT_HOST, so longer names sharing that prefix also match.
  PCHAR image = PsGetProcessImageFileName(IoGetCurrentProcess());
  if (image && strncmp(image, TESTDRV_OPTIONAL_INPUT_HOST, strlen(TESTDRV_OPTIONAL_INPUT_HOST)) == 0) {
    // This filter instance may then run without connecting its input pin.
    const_cast<KSPIN_DESCRIPTOR_EX*>(filter->Descriptor->PinDescriptors)[TESTPIN_INPUT].InstancesNecessary = 0;
  }
  auto* context = static_cast<TestFilter*>(ExAllocatePoolZero(NonPagedPool, sizeof(TestFilter), kTestTagFilter));
  if (!context) return STATUS_INSUFFICIENT_RESOURCES;
  // Matches g_rangedDefault; the counter and node level start at 0 from the zeroed allocation.
  context->ranged = 50;
  filter->Context = context;
  return STATUS_SUCCESS;
}

NTSTATUS FilterClose(PKSFILTER filter, PIRP) {
  Record(TE_FILTERCLOSE);
  if (filter->Context) ExFreePoolWithTag(filter->Context, kTestTagFilter);
  filter->Context = nullptr;
  return STATUS_SUCCESS;
}

const KSFILTER_DISPATCH g_filterDispatch = {FilterCreate, FilterClose, nullptr, nullptr};
const GUID g_categories[] = {KSCATEGORY_CAPTURE, KSCATEGORY_VIDEO};
// One volume node, index 0, which is the only node NodeGet accepts.
const KSNODE_DESCRIPTOR g_nodes[] = {{&g_nodeAutomation, &KSNODETYPE_VOLUME, nullptr}};
// The input pin feeds node 0 pin 1, and node 0 pin 0 feeds the video pin. The queue pin has no
// connection.
const KSTOPOLOGY_CONNECTION g_connections[] = {{KSFILTER_NODE, TESTPIN_INPUT, 0, 1}, {0, 0, KSFILTER_NODE, TESTPIN_VIDEO}};

const KSFILTER_DESCRIPTOR g_filter = {
    &g_filterDispatch,
    &g_filterAutomation,
    KSFILTER_DESCRIPTOR_VERSION,
    0,
    &TESTDRV_REFERENCE,
    DEFINE_KSFILTER_PIN_DESCRIPTORS(g_pins),
    DEFINE_KSFILTER_CATEGORIES(g_categories),
    DEFINE_KSFILTER_NODE_DESCRIPTORS(g_nodes),
    DEFINE_KSFILTER_CONNECTIONS(g_connections),
    nullptr,
};

// ---- the device ------------------------------------------------------------------------
NTSTATUS DeviceAdd(PKSDEVICE device) {
  DispatchScope scope;
  Record(TE_ADD);
  // 16 zeroed bytes that are only allocated and freed; if the allocation fails, the add fails.
  device->Context = ExAllocatePoolZero(NonPagedPool, 16, kTestTagDevice);
  return device->Context ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS DeviceStart(PKSDEVICE device, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
  DispatchScope scope;
  // a is device->Started as seen on entry.
  Record(TE_START, device->Started);
  PKSFILTERFACTORY factory = nullptr;
  // With KSCREATE_ITEM_FREEONSTOP the factory goes away on stop, and the next start creates a new
  // one. persistentFactory keeps one factory across stops.
  NTSTATUS status = KsCreateFilterFactory(device->FunctionalDeviceObject, &g_filter, nullptr, nullptr,
                                          g_config.persistentFactory ? 0 : KSCREATE_ITEM_FREEONSTOP, nullptr, nullptr,
                                          &factory);
  if (!NT_SUCCESS(status)) return status;
  KsFilterFactoryUpdateCacheData(factory, nullptr);
  // Test hook that registers a second filter with two mediums and no KS pins; its first medium
  // equals the input pin's medium.
  if (g_config.registerNoKsPins) {
    BOOL directions[2] = {0, 1};
    KSPIN_MEDIUM mediums[2] = {};
    mediums[0].Set = TESTDRV_INPUT_MEDIUM;
    mediums[0].Id = 7;
    mediums[1].Set = TESTDRV_INPUT_MEDIUM;
    mediums[1].Id = 8;
    // The return value is ignored, and the start continues either way.
    KsRegisterFilterWithNoKSPins(device->PhysicalDeviceObject, &KSCATEGORY_CROSSBAR, 2, directions, mediums, nullptr);
  }
  // The configured status is returned after the factory is created, so a failing start still
  // leaves a factory in place.
  return g_config.startStatus;
}

NTSTATUS DevicePostStart(PKSDEVICE) {
  DispatchScope scope;
  Record(TE_POSTSTART);
  return STATUS_SUCCESS;
}

NTSTATUS DeviceQueryStop(PKSDEVICE, PIRP) {
  DispatchScope scope;
  Record(TE_QUERYSTOP);
  // Lets tests make a stop query fail.
  return g_config.queryStopStatus;
}

void DeviceCancelStop(PKSDEVICE, PIRP) {
  DispatchScope scope;
  Record(TE_CANCELSTOP);
}

void DeviceStop(PKSDEVICE, PIRP) {
  DispatchScope scope;
  Record(TE_STOP);
}

NTSTATUS DeviceQueryRemove(PKSDEVICE, PIRP) {
  DispatchScope scope;
  Record(TE_QUERYREMOVE);
  return STATUS_SUCCESS;
}

void DeviceCancelRemove(PKSDEVICE, PIRP) {
  DispatchScope scope;
  Record(TE_CANCELREMOVE);
}

void DeviceRemove(PKSDEVICE device, PIRP) {
  DispatchScope scope;
  Record(TE_REMOVE);
  // Frees the 16 bytes from DeviceAdd and clears the pointer so nothing is freed twice.
  if (device->Context) ExFreePoolWithTag(device->Context, kTestTagDevice);
  device->Context = nullptr;
}

NTSTATUS DeviceQueryCapabilities(PKSDEVICE, PIRP, PDEVICE_CAPABILITIES capabilities) {
  DispatchScope scope;
  // 0xFFFFFFFF marks a call that came without a capabilities structure.
  Record(TE_CAPABILITIES, capabilities ? capabilities->Removable : 0xFFFFFFFF);
  return STATUS_SUCCESS;
}

void DeviceSurpriseRemoval(PKSDEVICE, PIRP) {
  DispatchScope scope;
  Record(TE_SURPRISE);
}

NTSTATUS DeviceQueryPower(PKSDEVICE, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from, SYSTEM_POWER_STATE,
                          SYSTEM_POWER_STATE, POWER_ACTION) {
  DispatchScope scope;
  Record(TE_QUERYPOWER, to, from);
  // Configured answer to a power query; success by default.
  return g_config.queryPowerStatus;
}

void DeviceSetPower(PKSDEVICE, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
  DispatchScope scope;
  Record(TE_SETPOWER, to, from);
}

// Handlers are in KSDEVICE_DISPATCH order, with the last one left null.
const KSDEVICE_DISPATCH g_deviceDispatch = {
    DeviceAdd,         DeviceStart,          DevicePostStart,         DeviceQueryStop, DeviceCancelStop,
    DeviceStop,        DeviceQueryRemove,    DeviceCancelRemove,      DeviceRemove,    DeviceQueryCapabilities,
    DeviceSurpriseRemoval, DeviceQueryPower, DeviceSetPower,          nullptr,
};

const KSDEVICE_DESCRIPTOR g_deviceDescriptor = {&g_deviceDispatch, 0, nullptr, KSDEVICE_DESCRIPTOR_VERSION, 0};

}  // namespace

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  // Registers the device descriptor; KS then calls DeviceAdd for each device.
  return KsInitializeDriver(driver, registryPath, &g_deviceDescriptor);
}

TestDriverConfig* TestDriverGetConfig() { return &g_config; }
TestDriverLog* TestDriverGetLog() { return &g_log; }

// Zeroing gives every status STATUS_SUCCESS, turns every flag off and empties the log with count
// 0.
void TestDriverReset() {
  memset(&g_config, 0, sizeof(g_config));
  // The cast drops volatile, which memset does not accept.
  memset((void*)&g_log, 0, sizeof(g_log));
}
