// CCapturePin: framing, frames handed to the writers, their completion with time,
// duration and flags, cancellation, the clone queue of STREAMINGMODE 1, the state walk
// and the dispatch routines every capture pin shares.

#include "driver/source/avs_capture/capture_pin.h"

#include "driver/source/avs_capture/capture_filter.h"

#include <cstring>

#include "driver/source/avs_capture/audio_sink.h"
#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/fx3_bridge.h"
#include "driver/source/avs_capture/host_application.h"
#include "driver/source/avs_capture/idle_manager.h"
#include "driver/source/avs_capture/stream_receiver.h"
#include "driver/source/avs_capture/usb_device.h"

namespace {

constexpr ULONG kTag = KREL_POOL_TAG;

// ACQUIRE's wait for the host-controller report: 30 polls of 100 ms.
constexpr ULONG kHostReportPolls = 30;
// RUN's wait for D0: 600 polls of 100 ms.
constexpr ULONG kPowerPolls = 600;
constexpr ULONG kPollMs = 100;
// CancelFrames' wait for a receiver that has not stopped yet.
constexpr ULONG kReceiverStopWaitMs = 5000;
// The writers' wait spins in 10 us steps for at most 1 s: a write holds the pin's
// frames for microseconds, and the stop never hangs on a count that went wrong.
constexpr ULONG kWriterPollUs = 10;
constexpr ULONG kWriterPolls = 100000;
// RefillCloneQueue gives up at the eighth missing leading edge.
constexpr ULONG kRefillMisses = 8;


LONG StreamingMask(CCaptureDevice* device) {
  return device ? InterlockedCompareExchange(&device->m_StreamingPinMask, 0, 0) : 0;
}

}  // namespace

// ---- construction and destruction ---------------------------------------------------

CCapturePin::CCapturePin(PKSPIN ksPin, BOOLEAN audio, ULONG queuePeriodMs, ULONG queueCarry, ULONG queueBytes)
    : m_pKsPin(ksPin),
      m_pDevice(nullptr),
      m_pAudioQueue(nullptr),
      m_PictureNumber(0),
      m_DropCount(0),
      m_pClock(nullptr),
      m_DiscontinuityPending(0),
      m_FrameSize(0),
      m_FrameDuration(0),
      m_State(KSSTATE_STOP),
      m_TimeBase(0),
      m_PresentationTime(0),
      m_AcceptingData(0),
      m_CloneLookaside{},
      m_CloneQueueLock(0),
      m_QueuedClones(0),
      m_CloneQueueReady(0),
      m_HostApplicationCode(0),
      m_Audio(audio ? 1 : 0),
      m_pFrameInProgress(nullptr) {
  InitializeListHead(&m_CloneQueue);
  KeInitializeSpinLock(&m_CloneQueueLock);
  if (audio && KeGetCurrentIrql() <= DISPATCH_LEVEL)
    m_pAudioQueue = CAudioQueue::Create(this, queuePeriodMs, queueCarry, queueBytes);
}

CCapturePin::~CCapturePin() {
  if (m_pClock) m_pClock->Release();
  m_pClock = nullptr;
  if (m_pDevice) {
    // A pin that goes without its STOP (a failed creation, a close on removal) must
    // leave no sink pointing at it.
    m_pDevice->DetachPin(this);
    m_pDevice->ReleasePinSlot(this);
  }
  if (m_CloneQueueReady) {
    FlushCloneQueue();
    ExDeleteNPagedLookasideList(&m_CloneLookaside);
    m_CloneQueueReady = 0;
  }
  if (m_pAudioQueue) m_pAudioQueue->Destroy();
  m_pAudioQueue = nullptr;
}

// ---- base virtual operations ----------------------------------------------------------

void CCapturePin::PadFrame(PKSSTREAM_POINTER) {}
NTSTATUS CCapturePin::FillExtendedHeader(PKSSTREAM_HEADER, ULONG) { return STATUS_SUCCESS; }
ULONG CCapturePin::GetPinKind() { return kPinKindVideo; }
void CCapturePin::OnStart() {}
ULONG CCapturePin::GetStride() { return kBasePinStride; }
ULONG CCapturePin::GetBytesPerLine() { return kBasePinBytesPerLine; }
ULONG CCapturePin::GetLines() { return kBasePinLines; }
BOOLEAN CCapturePin::IsInputProgressive() { return FALSE; }

ULONG CCapturePin::StreamingMode() const { return m_pDevice ? m_pDevice->m_STREAMINGMODE : 0; }

// ---- framing --------------------------------------------------------------------------

NTSTATUS CCapturePin::InitFraming(ULONG frames, ULONG frameSize, LONGLONG frameDuration) {
  m_FrameSize = frameSize;
  m_FrameDuration = frameDuration;
  PKSDEVICE ksDevice = m_pKsPin ? KsPinGetDevice(m_pKsPin) : nullptr;
  m_pDevice = ksDevice ? static_cast<CCaptureDevice*>(ksDevice->Context) : nullptr;

  NTSTATUS status = m_pKsPin ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  if (NT_SUCCESS(status)) status = KsEdit(m_pKsPin, &m_pKsPin->Descriptor, kTag);
  if (NT_SUCCESS(status)) {
    auto* descriptor = const_cast<PKSPIN_DESCRIPTOR_EX>(m_pKsPin->Descriptor);
    status = KsEdit(m_pKsPin, &descriptor->AllocatorFraming, kTag);
    if (NT_SUCCESS(status)) {
      auto* framing = const_cast<PKSALLOCATOR_FRAMING_EX>(descriptor->AllocatorFraming);
      if (framing->CountItems == 0) {
        // A descriptor without framing gets the one item every capture pin has.
        framing->CountItems = 1;
        framing->FramingItem[0].MemoryType = KSMEMORY_TYPE_KERNEL_NONPAGED;
        framing->FramingItem[0].Flags =
            KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY | KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY;
      }
      KS_FRAMING_ITEM& item = framing->FramingItem[0];
      item.Frames = frames;
      item.PhysicalRange = {frameSize, frameSize, 0};
      item.FramingRange.Range = {frameSize, frameSize, 0};
      const BOOLEAN video = GetPinKind() == kPinKindVideo;
      if (!video || (m_pDevice && m_pDevice->m_AVIDecompFilter)) item.MemoryFlags = 8;
    }
  }
  if (StreamingMode() == 1 && !m_CloneQueueReady) {
    const ULONG tag = GetPinKind() == kPinKindVideo ? KRLV_POOL_TAG : KRLA_POOL_TAG;
    ExInitializeNPagedLookasideList(&m_CloneLookaside, nullptr, nullptr, 0, sizeof(CloneQueueEntry), tag, 0);
    InitializeListHead(&m_CloneQueue);
    m_QueuedClones = 0;
    m_CloneQueueReady = 1;
  }
  return status;
}

// ---- frames -----------------------------------------------------------------------------

PKSSTREAM_POINTER CCapturePin::GetNextFrame() {
  if (!m_pDevice || !m_pKsPin) return nullptr;
  PKSSTREAM_POINTER clone = nullptr;
  switch (StreamingMode()) {
    case 0: {
      PKSSTREAM_POINTER lead = KsPinGetLeadingEdgeStreamPointer(m_pKsPin, KSSTREAM_POINTER_STATE_LOCKED);
      if (!lead) return nullptr;
      const NTSTATUS status = KsStreamPointerClone(lead, nullptr, 0, &clone);
      KsStreamPointerUnlock(lead, FALSE);
      if (!NT_SUCCESS(status) || !clone) return nullptr;
      KsStreamPointerAdvance(lead);
      break;
    }
    case 1:
      clone = TakeQueuedFrame();
      break;
    default:
      return nullptr;
  }
  if (clone) m_pFrameInProgress = clone;
  return clone;
}

PKSSTREAM_POINTER CCapturePin::TakeQueuedFrame() {
  if (!m_CloneQueueReady) return nullptr;
  CloneQueueEntry* entry = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&m_CloneQueueLock, &irql);
  if (!IsListEmpty(&m_CloneQueue)) {
    entry = CONTAINING_RECORD(RemoveHeadList(&m_CloneQueue), CloneQueueEntry, Links);
    m_QueuedClones -= 1;
  }
  KeReleaseSpinLock(&m_CloneQueueLock, irql);
  if (!entry) {
    KsPinAttemptProcessing(m_pKsPin, TRUE);
    return nullptr;
  }
  PKSSTREAM_POINTER clone = entry->Clone;
  ExFreeToNPagedLookasideList(&m_CloneLookaside, entry);
  return clone;
}

void CCapturePin::CountDroppedPicture() {
  InterlockedIncrement64(&m_PictureNumber);
  CountDroppedFrame();
}

void CCapturePin::CountDroppedFrame() {
  InterlockedIncrement64(&m_DropCount);
  __atomic_store_n(&m_DiscontinuityPending, 1, __ATOMIC_SEQ_CST);
}

void CCapturePin::CompleteFrame(ULONG fieldFlag) {
  PKSSTREAM_POINTER frame = m_pFrameInProgress;
  if (!frame) return;
  m_pFrameInProgress = nullptr;
  CCaptureDevice* device = m_pDevice;
  LONGLONG clockTime = 0, systemTime = 0;
  if (m_pClock) clockTime = m_pClock->GetCorrelatedTime(&systemTime);

  PKSSTREAM_HEADER header = frame->StreamHeader;
  if (header && m_Audio && device && (device->m_ProtectedContent || device->GetMacrovisionLevel())) {
    // Protected content leaves as silence, whatever the host.
    if (header->Data) memset(header->Data, 0, header->FrameExtent);
    header->DataUsed = 0;
  }

  if (header && m_FrameDuration != 0) {
    const BOOLEAN fromSystem = device ? device->m_FrameTimeBaseFromSystem != 0 : TRUE;
    if (m_TimeBase == 0) {
      if (fromSystem) {
        m_TimeBase = systemTime;
      } else {
        m_TimeBase = clockTime;
        m_PresentationTime = clockTime;
      }
    } else {
      m_PresentationTime = fromSystem ? systemTime - m_TimeBase : clockTime;
    }
    // Audio frames are timed by their samples, not by when the drain got to them: from
    // the first frame's time on, each is placed by its first byte on the queue's
    // timeline at the pin's byte rate (a 10 ms frame per 1/100 s), and a frame after
    // lost bytes is marked.
    if (m_Audio && m_pAudioQueue) {
      BOOLEAN lost = FALSE, resumed = FALSE;
      const ULONG byteRate = m_FrameSize * static_cast<ULONG>(10000000 / kAudioFrameDuration);
      m_PresentationTime = m_pAudioQueue->FrameTime(m_PresentationTime, byteRate, &lost, &resumed);
      if (lost) __atomic_store_n(&m_DiscontinuityPending, 1, __ATOMIC_SEQ_CST);
      // The first frame after a resynchronisation: its first sample is the first of the
      // period of the video frame marked likewise.
      if (resumed) fieldFlag |= kFrameTimeDiscontinuity;
    }

    const LONGLONG deviceDuration = device ? device->m_FrameDuration : kFrameDurationUnknown;
    switch (GetPinKind()) {
      case kPinKindVideo:
        // A device that has not decided its output interval yet counts as unknown.
        m_FrameDuration = deviceDuration > 0 ? deviceDuration : kFrameDurationUnknown;
        break;
      case kPinKindAudio:
        if (deviceDuration > 0 && deviceDuration != kFrameDurationUnknown && deviceDuration != m_FrameDuration) {
          m_FrameDuration = deviceDuration;
          __atomic_store_n(&m_DiscontinuityPending, 1, __ATOMIC_SEQ_CST);
        }
        break;
      default:
        break;
    }

    LONGLONG time = m_PresentationTime;
    if (systemTime != m_TimeBase && device && device->m_AudioPinRunning) time += device->m_LATENCY;
    m_PresentationTime = time;
    WriteStreamHeader(header, m_pClock ? time : 0, m_pClock != nullptr, fieldFlag);
  }

  KsStreamPointerUnlock(frame, FALSE);
  KsStreamPointerDelete(frame);
  if (StreamingMode() == 1) KsPinAttemptProcessing(m_pKsPin, TRUE);
}

NTSTATUS CCapturePin::WriteStreamHeader(PKSSTREAM_HEADER header, LONGLONG presentationTime, BOOLEAN timeValid,
                                        ULONG fieldFlag) {
  if (!header) return STATUS_INVALID_PARAMETER;
  header->Duration = m_Audio ? kAudioFrameDuration : m_FrameDuration;
  ULONG options = KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
  header->PresentationTime.Numerator = 1;
  header->PresentationTime.Denominator = 1;
  header->PresentationTime.Time = timeValid ? presentationTime : 0;
  if (GetPinKind() == kPinKindVideo && m_pDevice) options |= m_pDevice->m_STRHEADER_FLAG;
  if (__atomic_exchange_n(&m_DiscontinuityPending, 0, __ATOMIC_SEQ_CST)) options |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
  if (timeValid) options |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
  if (fieldFlag & kFrameTimeDiscontinuity) options |= KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY;
  header->OptionsFlags = options;
  return FillExtendedHeader(header, fieldFlag);
}

void CCapturePin::CancelFrames() {
  if (!m_pKsPin) return;
  m_pFrameInProgress = nullptr;
  PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(m_pKsPin);
  if (!clone) return;
  if (StreamingMask(m_pDevice) == 0 && m_pDevice && m_pDevice->m_pStreamReceiver)
    m_pDevice->m_pStreamReceiver->WaitStopped(kReceiverStopWaitMs);
  while (clone) {
    clone->Context = nullptr;
    PKSSTREAM_POINTER next = KsStreamPointerGetNextClone(clone);
    if (clone->StreamHeader) {
      clone->StreamHeader->DataUsed = 0;
      PadFrame(clone);
    }
    KsStreamPointerDelete(clone);
    clone = next;
  }
}

// ---- the clone queue (STREAMINGMODE 1) -------------------------------------------------

NTSTATUS CCapturePin::QueueOneClone() {
  PKSSTREAM_POINTER lead = KsPinGetLeadingEdgeStreamPointer(m_pKsPin, KSSTREAM_POINTER_STATE_LOCKED);
  if (!lead) return STATUS_UNSUCCESSFUL;
  PKSSTREAM_POINTER clone = nullptr;
  if (!NT_SUCCESS(KsStreamPointerClone(lead, nullptr, 0, &clone)) || !clone) {
    KsStreamPointerUnlock(lead, FALSE);
    return STATUS_UNSUCCESSFUL;
  }
  auto* entry = static_cast<CloneQueueEntry*>(ExAllocateFromNPagedLookasideList(&m_CloneLookaside));
  if (!entry) {
    // Without an entry the clone would be outstanding with no one to fill it: it
    // goes, and the frame stays at the leading edge for the next attempt.
    KsStreamPointerDelete(clone);
    KsStreamPointerUnlock(lead, FALSE);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  entry->Clone = clone;
  KIRQL irql;
  KeAcquireSpinLock(&m_CloneQueueLock, &irql);
  InsertTailList(&m_CloneQueue, &entry->Links);
  m_QueuedClones += 1;
  KeReleaseSpinLock(&m_CloneQueueLock, irql);
  KsStreamPointerUnlock(lead, FALSE);
  return KsStreamPointerAdvance(lead);
}

static ULONG FramingFrames(PKSPIN pin) {
  const KSALLOCATOR_FRAMING_EX* framing = pin && pin->Descriptor ? pin->Descriptor->AllocatorFraming : nullptr;
  return framing && framing->CountItems ? framing->FramingItem[0].Frames : 0;
}

NTSTATUS CCapturePin::PreCloneFrames() {
  if (StreamingMode() != 1) return STATUS_SUCCESS;
  if (!m_pDevice || !m_CloneQueueReady) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = STATUS_SUCCESS;
  const ULONG frames = FramingFrames(m_pKsPin);
  for (ULONG i = 0; i < frames; ++i) {
    status = QueueOneClone();
    if (status == STATUS_UNSUCCESSFUL || status == STATUS_INSUFFICIENT_RESOURCES) return STATUS_UNSUCCESSFUL;
  }
  return status;
}

NTSTATUS CCapturePin::RefillCloneQueue() {
  if (m_State != KSSTATE_RUN || !m_CloneQueueReady) return STATUS_UNSUCCESSFUL;
  const ULONG frames = FramingFrames(m_pKsPin);
  const ULONG target = frames ? frames - 1 : 0;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG misses = 0;
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&m_CloneQueueLock, &irql);
    const ULONG queued = m_QueuedClones;
    KeReleaseSpinLock(&m_CloneQueueLock, irql);
    if (queued >= target || m_State != KSSTATE_RUN) return status;
    status = QueueOneClone();
    if (status == STATUS_UNSUCCESSFUL && !KsPinGetLeadingEdgeStreamPointer(m_pKsPin, KSSTREAM_POINTER_STATE_UNLOCKED)) {
      if (++misses >= kRefillMisses) return STATUS_UNSUCCESSFUL;
      continue;
    }
    if (status == STATUS_UNSUCCESSFUL || status == STATUS_INSUFFICIENT_RESOURCES) return STATUS_UNSUCCESSFUL;
  }
}

void CCapturePin::FlushCloneQueue() {
  if (!m_CloneQueueReady) return;
  KIRQL irql;
  KeAcquireSpinLock(&m_CloneQueueLock, &irql);
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  while (!IsListEmpty(&m_CloneQueue)) InsertTailList(&taken, RemoveHeadList(&m_CloneQueue));
  m_QueuedClones = 0;
  KeReleaseSpinLock(&m_CloneQueueLock, irql);
  while (!IsListEmpty(&taken)) {
    auto* entry = CONTAINING_RECORD(RemoveHeadList(&taken), CloneQueueEntry, Links);
    ExFreeToNPagedLookasideList(&m_CloneLookaside, entry);
  }
}

// ---- the state walk ---------------------------------------------------------------------

NTSTATUS CCapturePin::SetDeviceState(KSSTATE to, KSSTATE from) {
  (void)GetPinKind();
  NTSTATUS status;
  switch (to) {
    case KSSTATE_STOP:
      status = EnterStop();
      break;
    case KSSTATE_ACQUIRE:
      status = EnterAcquire(from);
      break;
    case KSSTATE_PAUSE:
      status = EnterPause(from);
      break;
    case KSSTATE_RUN:
      status = EnterRun();
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  m_State = to;
  return status;
}

void CCapturePin::WaitForWriters() {
  CStreamReceiver* receiver = m_pDevice ? m_pDevice->m_pStreamReceiver : nullptr;
  if (!receiver) return;
  const ULONG kind = GetPinKind();
  if (kind != kPinKindVideo && kind != kPinKindAudio) return;  // nothing writes VBI frames
  for (ULONG poll = 0; poll < kWriterPolls; ++poll) {
    const LONG busy = kind == kPinKindVideo ? receiver->GetVideoBusyCount() : receiver->GetAudioBusyCount();
    if (busy <= 0) return;
    KeStallExecutionProcessor(kWriterPollUs);
  }
}

NTSTATUS CCapturePin::EnterStop() {
  CCaptureDevice* device = m_pDevice;
  SetAcceptingData(FALSE);
  if (device) {
    device->DetachPin(this);
    device->ReleasePinSlot(this);
    // The last pin back in STOP lets the device idle again.
    IdleOnPinStopped(device);
  }
  WaitForWriters();
  // The drain DPC must be done with the frames before they are cancelled.
  if (m_pAudioQueue) m_pAudioQueue->StopDrain();
  // Queue entries must not outlive the clones CancelFrames deletes.
  FlushCloneQueue();
  CancelFrames();
  if (m_pClock) m_pClock->Release();
  m_pClock = nullptr;
  if (device && StreamingMask(device) == 0) device->m_FrameTimeBaseFromSystem = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CCapturePin::EnterAcquire(KSSTATE from) {
  CCaptureDevice* device = m_pDevice;
  if (!device) return STATUS_UNSUCCESSFUL;
  if (!device->ClaimPinSlot(this)) return STATUS_INSUFFICIENT_RESOURCES;
  if (device->m_SSEnable) {
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&device->m_IdleBusy), 1);
    // A pin that starts brings a suspended device back to D0; RUN waits for it.
    // The flag is set first, so the device cannot go back to sleep meanwhile.
    if (device->m_pIdleManager) device->m_pIdleManager->OnEvent(kIdleEventWake);
  }
  if (from != KSSTATE_STOP) return STATUS_SUCCESS;

  if (m_pClock) m_pClock->Release();
  m_pClock = nullptr;
  PIKSREFERENCECLOCK clock = nullptr;
  if (NT_SUCCESS(KsPinGetReferenceClockInterface(m_pKsPin, &clock)) && clock) {
    m_pClock = clock;
  } else {
    device->m_FrameTimeBaseFromSystem = 0;
  }
  // Only the first ACQUIRE after the device context was made waits: nothing clears
  // the flag again.
  if (InterlockedCompareExchange(&device->m_HostInfoReceived, 0, 0) == 0 && !device->m_FactoryMode) {
    for (ULONG poll = 0; poll < kHostReportPolls; ++poll) {
      SleepMs(kPollMs);
      if (InterlockedCompareExchange(&device->m_HostInfoReceived, 0, 0) != 0) break;
    }
  }
  InterlockedExchange(&device->m_HostInfoReceived, 1);
  InterlockedExchange64(&m_PictureNumber, 0);
  InterlockedExchange64(&m_DropCount, 0);
  __atomic_store_n(&m_DiscontinuityPending, 0, __ATOMIC_SEQ_CST);
  return STATUS_SUCCESS;
}

NTSTATUS CCapturePin::EnterPause(KSSTATE from) {
  if (from != KSSTATE_RUN) return STATUS_SUCCESS;
  SetAcceptingData(FALSE);
  if (m_pDevice) m_pDevice->DetachPin(this);
  WaitForWriters();
  if (m_pAudioQueue) m_pAudioQueue->StopDrain();
  FlushCloneQueue();
  CancelFrames();
  return STATUS_SUCCESS;
}

NTSTATUS CCapturePin::EnterRun() {
  CCaptureDevice* device = m_pDevice;
  if (!device || !device->m_pUsbDevice || !device->m_pBridge) return STATUS_UNSUCCESSFUL;

  // A device suspended while the pin waited in PAUSE is woken; the wait below sees
  // it back in D0.
  if (device->m_DevicePowerState != PowerDeviceD0 && device->m_SSEnable && device->m_pIdleManager)
    device->m_pIdleManager->OnEvent(kIdleEventWake);
  for (ULONG poll = 0;; ++poll) {
    if (InterlockedCompareExchange(&device->m_pUsbDevice->DeviceRemoved, 0, 0)) return STATUS_UNSUCCESSFUL;
    if (device->m_DevicePowerState == PowerDeviceD0) break;
    if (poll >= kPowerPolls) return STATUS_UNSUCCESSFUL;
    SleepMs(kPollMs);
  }
  if (!NT_SUCCESS(GetHostApplicationId(&m_HostApplicationCode))) return STATUS_UNSUCCESSFUL;
  if (device->m_pBridge->IsSpeedTestRunning()) return STATUS_UNSUCCESSFUL;
  if (!device->m_SuperSpeed && device->m_ENABLE_U2 && !device->IsInterlacedSd()) return STATUS_UNSUCCESSFUL;

  // Any attach keeps the board up; only the last detach lets it go down again.
  if (device->m_ENABLE_PS) device->CancelPowerDown();
  const LONG mask = StreamingMask(device);
  if (mask == 0) {
    if (device->m_ENABLE_PS) device->RaisePowerLevel(kPowerRunning);
    device->ApplyCaptureFormat();
    device->m_pBridge->SelectAltSetting(device->m_pBridge->StreamInterface, 1);
  } else if (GetPinKind() == kPinKindVideo && !(mask & kStreamingVideo)) {
    // Only the audio pin streams: the parser still has its format, not the video one.
    device->ApplyCaptureFormat();
  }

  __atomic_store_n(&m_DiscontinuityPending, 1, __ATOMIC_SEQ_CST);
  SetAcceptingData(TRUE);
  m_TimeBase = 0;
  m_PresentationTime = 0;
  FlushCloneQueue();
  PreCloneFrames();
  if (!device->AttachPin(this)) {
    UndoRun();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// The stream ends before the frames are cancelled: the cancel waits for a stopped
// receiver when no pin streams, and only the end of the stream stops it.
void CCapturePin::UndoRun() {
  SetAcceptingData(FALSE);
  if (m_pDevice) EndStreamIfIdle(m_pDevice);
  FlushCloneQueue();
  CancelFrames();
}

// ---- KS dispatch shared by every capture pin ---------------------------------------------

NTSTATUS PinClose(PKSPIN pin, PIRP) {
  CCapturePin* object = CapturePinOf(pin);
  if (object && KeGetCurrentIrql() <= DISPATCH_LEVEL) delete object;
  if (pin) pin->Context = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS PinProcess(PKSPIN pin) {
  CCapturePin* object = CapturePinOf(pin);
  if (!object || !object->m_pDevice) return STATUS_UNSUCCESSFUL;
  switch (object->m_pDevice->m_STREAMINGMODE) {
    case 0:
      return STATUS_PENDING;
    case 1:
      return object->RefillCloneQueue();
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS PinSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  CCapturePin* object = CapturePinOf(pin);
  return object ? object->SetDeviceState(to, from) : STATUS_UNSUCCESSFUL;
}

NTSTATUS DroppedFramesGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CCapturePin* object = CapturePinOf(KsGetPinFromIrp(irp));
  if (!object || !data) return STATUS_UNSUCCESSFUL;
  auto* out = static_cast<PKSPROPERTY_DROPPEDFRAMES_CURRENT_S>(data);
  out->PictureNumber = object->PictureNumber();
  out->DropCount = object->DropCount();
  out->AverageFrameSize = object->m_FrameSize;
  irp->IoStatus.Information = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S);
  return STATUS_SUCCESS;
}

namespace {

DEFINE_KSPROPERTY_TABLE(DroppedFramesProperties){
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_DROPPEDFRAMES_CURRENT, DroppedFramesGet,
                           sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S), sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
                           nullptr, nullptr, 0, nullptr, nullptr, 0),
};

DEFINE_KSPROPERTY_SET_TABLE(DroppedFramesPropertySets){
    DEFINE_KSPROPERTY_SET(&PROPSETID_VIDCAP_DROPPEDFRAMES, RTL_NUMBER_OF(DroppedFramesProperties),
                          DroppedFramesProperties, 0, nullptr),
};

}  // namespace

DEFINE_KSAUTOMATION_TABLE(DroppedFramesAutomationTable){
    DEFINE_KSAUTOMATION_PROPERTIES(DroppedFramesPropertySets),
    DEFINE_KSAUTOMATION_METHODS_NULL,
    DEFINE_KSAUTOMATION_EVENTS_NULL,
};

static_assert(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) == 48, "the dropped-frames record is 48 bytes");
