// CCapturePin: the common base of the capture pins (video, audio, VBI). It sizes the
// pin's allocator framing, hands empty frames to the stream receiver's writers,
// completes filled frames with presentation time, duration and flags, counts pictures
// and dropped frames, and carries the pin through STOP, ACQUIRE, PAUSE and RUN. The KS
// pin dispatch routines here are shared by every capture pin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/source/avs_capture/driver_objects.h"
#include "driver/source/avs_capture/system_thread.h"
#include "platform/kernel/kernel.h"
#include "platform/ks/ks.h"

class CCaptureDevice;
class CAudioQueue;

// Lookaside tags of the clone-queue entries (STREAMINGMODE 1).
#define KRLV_POOL_TAG KX_TAG('K', 'r', 'l', 'V')  // the video pin's
#define KRLA_POOL_TAG KX_TAG('K', 'r', 'l', 'A')  // every other pin's

// Field flags of CCapturePin::CompleteFrame.
constexpr ULONG kFrameComplete = 2;
constexpr ULONG kFrameDropped = 3;
// Beside kFrameComplete, a video frame's field flag carries its KS_FRAME_INFO flags:
// woven fields, and the status picture drawn in place of the source.
constexpr ULONG kFrameInfoFlags = KS_VIDEO_FLAG_FIELD1FIRST | KS_VIDEO_FLAG_WEAVE | KX_FRAME_STATUS_MASK;
// Beside them, a frame that begins the stream again after a resynchronisation: its
// header carries the time discontinuity.
constexpr ULONG kFrameTimeDiscontinuity = 0x00100000;

// The device frame duration that stands for a rate not yet known.
constexpr LONGLONG kFrameDurationUnknown = 10000000;
// Header duration of every audio frame: 10 ms.
constexpr LONGLONG kAudioFrameDuration = 100000;

// The base geometry a pin reports unless it knows better.
constexpr ULONG kBasePinStride = 1440;
constexpr ULONG kBasePinBytesPerLine = 720;
constexpr ULONG kBasePinLines = 480;

// One queued clone of STREAMINGMODE 1.
struct CloneQueueEntry {
  LIST_ENTRY Links;
  PKSSTREAM_POINTER Clone;
};

class CCapturePin {
 public:
  // Pin objects live in non-paged pool, zero-filled: `new (NonPagedPool, KREL_POOL_TAG)`
  // yields nullptr when pool refuses. `delete p` is the deleting destructor.
  static void* operator new(size_t bytes, POOL_TYPE type, ULONG tag) noexcept {
    return ExAllocatePoolZero(type, bytes, tag);
  }
  static void operator delete(void* p, POOL_TYPE, ULONG) noexcept { ExFreePool(p); }
  static void operator delete(void* p) noexcept { ExFreePool(p); }

  // IRQL <= DISPATCH_LEVEL. Records the KS pin and the audio flag; with the audio flag
  // builds the pin's CAudioQueue with the three figures (none when pool refuses).
  CCapturePin(PKSPIN ksPin, BOOLEAN audio, ULONG queuePeriodMs, ULONG queueCarry, ULONG queueBytes);

  // ---- virtual operations, in slot order ----
  // Releases the clock and the pin's slot, empties the clone queue and shuts the
  // audio queue down.
  virtual ~CCapturePin();
  // IRQL <= DISPATCH_LEVEL. Fills what is left of a cancelled or unfinished frame.
  virtual void PadFrame(PKSSTREAM_POINTER frame);
  // IRQL <= DISPATCH_LEVEL. Writes the pin's header extension; 0 when it wrote none.
  virtual NTSTATUS FillExtendedHeader(PKSSTREAM_HEADER header, ULONG fieldFlag);
  // kPinKindVideo, kPinKindAudio or kPinKindVbi.
  virtual ULONG GetPinKind();
  virtual void OnStart();
  virtual ULONG GetStride();
  virtual ULONG GetBytesPerLine();
  virtual ULONG GetLines();
  virtual BOOLEAN IsInputProgressive();
  // PASSIVE_LEVEL, under the KS control mutex. The state walk (capture_pin.cpp).
  virtual NTSTATUS SetDeviceState(KSSTATE to, KSSTATE from);

  // ---- framing and frames ----
  // PASSIVE_LEVEL. Stores size and duration, takes the device context, makes the pin
  // descriptor and its framing private and sizes its one framing item; a failed
  // edit's status is returned.
  NTSTATUS InitFraming(ULONG frames, ULONG frameSize, LONGLONG frameDuration);
  // IRQL <= DISPATCH_LEVEL. A locked clone of the next empty frame, or null. The
  // clone becomes the pin's frame in progress (each pin has one writer at a time).
  PKSSTREAM_POINTER GetNextFrame();
  // IRQL <= DISPATCH_LEVEL. STREAMINGMODE 1: the oldest queued clone, or null (and a
  // Process call asked for).
  PKSSTREAM_POINTER TakeQueuedFrame();
  // IRQL <= DISPATCH_LEVEL. Completes the frame in progress, the clone the writer
  // filled (DataUsed as it set it), with its header; field flag kFrameComplete or
  // kFrameDropped, with a video frame's kFrameInfoFlags and kFrameTimeDiscontinuity.
  // An audio frame the queue marks as the first after its rebase carries the time
  // discontinuity too. Nothing without a frame in progress.
  void CompleteFrame(ULONG fieldFlag);
  // PASSIVE_LEVEL, once no writer can reach the pin's frames. Returns every
  // outstanding clone empty (video frames padded).
  void CancelFrames();
  // STREAMINGMODE 1: fills the clone queue at RUN / tops it up in Process; the flush
  // returns the entries to the lookaside list and leaves the clones outstanding.
  NTSTATUS PreCloneFrames();
  NTSTATUS RefillCloneQueue();
  void FlushCloneQueue();
  // IRQL <= DISPATCH_LEVEL. Duration, options and time of one stream header, then
  // the pin's extension; FillExtendedHeader's result. kFrameTimeDiscontinuity in the
  // field flag adds KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY.
  NTSTATUS WriteStreamHeader(PKSSTREAM_HEADER header, LONGLONG presentationTime, BOOLEAN timeValid,
                             ULONG fieldFlag);

  // ---- what the writers and the audio sink use ----
  // The flag is read by the writers on other processors while a state change sets it.
  BOOLEAN IsAcceptingData() const { return __atomic_load_n(&m_AcceptingData, __ATOMIC_ACQUIRE) != 0; }
  void SetAcceptingData(BOOLEAN accepting) { __atomic_store_n(&m_AcceptingData, accepting ? 1 : 0, __ATOMIC_RELEASE); }
  // A picture the writers had to discard: picture number and drop count + 1, and the
  // next completed frame carries the data-discontinuity flag.
  void CountDroppedPicture();
  // A frame completed as dropped: the drop count + 1 and the discontinuity; its picture
  // number comes with it.
  void CountDroppedFrame();
  CAudioQueue* AudioQueue() const { return m_pAudioQueue; }
  LONGLONG PictureNumber() { return InterlockedRead64(&m_PictureNumber); }
  LONGLONG DropCount() { return InterlockedRead64(&m_DropCount); }
  // The count of the next extended header: picture number + 1.
  LONGLONG NextPictureNumber() { return InterlockedIncrement64(&m_PictureNumber); }

  // ---- fields, in order ----
  PKSPIN m_pKsPin;
  CCaptureDevice* m_pDevice;
  CAudioQueue* m_pAudioQueue;
  volatile LONGLONG m_PictureNumber;
  volatile LONGLONG m_DropCount;
  PIKSREFERENCECLOCK m_pClock;
  volatile UCHAR m_DiscontinuityPending;
  ULONG m_FrameSize;
  LONGLONG m_FrameDuration;
  KSSTATE m_State;
  LONGLONG m_TimeBase;
  LONGLONG m_PresentationTime;
  volatile UCHAR m_AcceptingData;
  LIST_ENTRY m_CloneQueue;
  NPAGED_LOOKASIDE_LIST m_CloneLookaside;
  KSPIN_LOCK m_CloneQueueLock;
  ULONG m_QueuedClones;
  UCHAR m_CloneQueueReady;  // the lookaside list and the queue are initialised
  ULONG m_HostApplicationCode;
  UCHAR m_Audio;
  // The clone GetNextFrame handed out last: the one its writer fills. Completing the
  // oldest outstanding clone instead would complete a frame a detached writer left
  // behind in place of the one just filled.
  PKSSTREAM_POINTER m_pFrameInProgress;

 protected:
  // The steps of each transition (capture_pin.cpp).
  NTSTATUS EnterStop();
  NTSTATUS EnterAcquire(KSSTATE from);
  NTSTATUS EnterPause(KSSTATE from);
  NTSTATUS EnterRun();
  // A refused RUN: what the steps before the attach left is undone.
  void UndoRun();
  // Until no write of the stream receiver is under way into this pin's frames.
  void WaitForWriters();
  // STREAMINGMODE of the device (0 without one).
  ULONG StreamingMode() const;
  // Clones the locked leading edge, appends the clone to the queue and advances the
  // edge; STATUS_UNSUCCESSFUL without a frame, a failed clone or queue entry.
  NTSTATUS QueueOneClone();
};

// The pin object of a KS pin (its context), or null.
inline CCapturePin* CapturePinOf(PKSPIN pin) { return pin ? static_cast<CCapturePin*>(pin->Context) : nullptr; }
// The device context of a KS pin's device, or null.
inline CCaptureDevice* DeviceOfPin(PKSPIN pin) {
  PKSDEVICE device = pin ? KsPinGetDevice(pin) : nullptr;
  return device ? static_cast<CCaptureDevice*>(device->Context) : nullptr;
}
inline BOOLEAN SameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// An intersection's result size: *dataSize := needed; a buffer size of 0 asks for
// the size (STATUS_BUFFER_OVERFLOW), a smaller buffer is STATUS_BUFFER_TOO_SMALL, a
// missing one STATUS_INVALID_PARAMETER; STATUS_SUCCESS when the result fits.
inline NTSTATUS SizeIntersection(ULONG needed, ULONG bufferSize, PVOID data, PULONG dataSize) {
  *dataSize = needed;
  if (bufferSize == 0) return STATUS_BUFFER_OVERFLOW;
  if (bufferSize < needed) return STATUS_BUFFER_TOO_SMALL;
  return data ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// A pin's Create: builds the pin object T (constructed, then T::Construct) as the KS
// pin's context. No memory: STATUS_INSUFFICIENT_RESOURCES; a failed construction
// deletes the object, leaves no context behind and returns its status.
template <class T>
NTSTATUS CreateCapturePinObject(PKSPIN pin) {
  if (!pin) return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return STATUS_INSUFFICIENT_RESOURCES;
  T* object = new (NonPagedPool, KREL_POOL_TAG) T(pin);
  if (!object) return STATUS_INSUFFICIENT_RESOURCES;
  pin->Context = object;
  const NTSTATUS status = object->Construct();
  if (!NT_SUCCESS(status)) {
    delete object;
    pin->Context = nullptr;
  }
  return status;
}

// The device's stream ends when no pin streams: the FPGA recovery check, the stream
// receiver stopped, alternate setting 0, bridge stream state 0 and, with ENABLE_PS,
// the power-down armed. Takes the pin-slot mutex; nothing happens while a pin streams
// (pin_slots.cpp).
void EndStreamIfIdle(CCaptureDevice* device);

// ---- KS pin dispatch routines shared by every capture pin ----
// Deletes the pin object and clears the KS pin's context.
NTSTATUS PinClose(PKSPIN pin, PIRP irp);
// STREAMINGMODE 0: STATUS_PENDING (the writers take frames on demand); 1: the clone
// queue is topped up.
NTSTATUS PinProcess(PKSPIN pin);
// Forwards to the pin object's SetDeviceState.
NTSTATUS PinSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from);
// PROPSETID_VIDCAP_DROPPEDFRAMES / KSPROPERTY_DROPPEDFRAMES_CURRENT, get.
NTSTATUS DroppedFramesGet(PIRP irp, PKSIDENTIFIER request, PVOID data);

// The automation table of the video and VBI pins: the dropped-frames property.
extern const KSAUTOMATION_TABLE DroppedFramesAutomationTable;
