#include "driver/source/avs_capture/stream_receiver.h"

#include <cstring>
#include <new>

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/fx3_bridge.h"
#include "driver/source/avs_capture/usb_device.h"
#include "platform/kernel/io.h"
#include "platform/usb/usbdlib.h"

namespace {

constexpr ULONG kTag = KREL_POOL_TAG;

// Packets per transfer and URB bytes when the bridge reports stream capability 0.
constexpr ULONG kCapsZeroPackets = 32;
constexpr ULONG kCapsZeroUrbSize = 536;
// Without WDM 1.20.
constexpr ULONG kLegacyPackets = 64;
constexpr ULONG kLegacyUrbSize = 920;
constexpr ULONG kUrbBytesPerPacket = 12;
constexpr ULONG kUrbFixedBytes = 152;

// Packets per transfer by the bytes of one frame (or field) of the format: the first
// row whose threshold the frame exceeds.
struct PacketRow {
  ULONGLONG AboveBytes;
  ULONG Packets;
};
static const PacketRow kPacketRows[] = {
    {3528000, 4096},
    {2088960, 2048},
    {960000, 1024},
    {0, 64},
};
constexpr ULONG kPkcMin = 16;
constexpr ULONG kPkcMax = 8192;
constexpr ULONG kPkcFallback = 64;
// Host controllers that get short transfers whatever the format.
static const USHORT kShortTransferHostVendors[] = {0x1B21, 0x1106};

// IoInitializeIrp on the way to the bus clears IoStatus.Information: while it still
// holds this value after a failed submission, no IRP was sent.
constexpr ULONG_PTR kIrpNotSent = ~(ULONG_PTR)0;

// Bytes of this build's isochronous URB for `packets` packets (not bounded to 16 bits).
constexpr ULONG IsochUrbBytes(ULONG packets) {
  return (ULONG)offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) + (ULONG)sizeof(USBD_ISO_PACKET_DESCRIPTOR) * packets;
}

// A negotiated height is negative for a top-down format.
ULONG Absolute(LONG value) { return value < 0 ? 0u - static_cast<ULONG>(value) : static_cast<ULONG>(value); }

}  // namespace

// ---- construction and teardown ----------------------------------------------------

CStreamReceiver* CStreamReceiver::Create(CUsbDevice* usbDevice, CFx3Bridge* bridge, PDEVICE_OBJECT targetDevice,
                                         CCaptureDevice* device) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return nullptr;
  void* memory = ExAllocatePoolZero(NonPagedPool, sizeof(CStreamReceiver), kTag);
  if (!memory) return nullptr;
  return new (memory) CStreamReceiver(usbDevice, bridge, targetDevice, device);
}

CStreamReceiver::CStreamReceiver(CUsbDevice* usbDevice, CFx3Bridge* bridge, PDEVICE_OBJECT targetDevice,
                                 CCaptureDevice* device)
    : m_pUsbDevice(usbDevice),
      m_pBridge(bridge),
      m_StreamPipe(0),
      m_StreamInterface(0),
      m_UrbSize(0),
      m_TransferSize(0),
      m_Stopping(1),
      m_pTargetDevice(targetDevice),
      m_VideoWriter(device, kDefaultBytesPerLine, 288),
      m_AudioSink(device, &m_VideoWriter),
      m_VbiSink(kDefaultBytesPerLine, 12),
      m_Parser(),
      m_Outstanding(0),
      m_ErrorCount(0),
      m_pDevice(device),
      m_UnusedValue1(0),
      m_UnusedValue2(0) {
  KeInitializeSpinLock(&m_ParseLock);
  KeInitializeSpinLock(&m_OutstandingLock);
  // Zeroes the parser state and fills the boundary window.
  ResetParser();
  // A receiver that has not started is stopped: nobody waits for it.
  KeInitializeEvent(&m_ReceiverStopped, NotificationEvent, TRUE);
  KeInitializeEvent(&m_AllTransfersFreed, NotificationEvent, FALSE);
  if (m_pBridge) {
    m_pBridge->GetStreamPipe(&m_StreamInterface, &m_StreamPipe);
    m_pBridge->SelectAltSetting(m_StreamInterface, 0);
  }
  m_VideoWriter.ResetFieldOrder();
}

CStreamReceiver::~CStreamReceiver() = default;

void CStreamReceiver::Destroy(ULONG flags) {
  Stop();
  m_VbiSink.Detach();
  m_VideoWriter.Detach();
  m_AudioSink.Detach();
  this->~CStreamReceiver();
  if (flags & 1) ExFreePoolWithTag(this, kTag);
}

// ---- pins -------------------------------------------------------------------------

// The sinks' busy counts are left alone at attach (where the receiver used to zero
// them): a write still in flight would bring a zeroed count below 0, and a stopping
// pin polls for exactly 0.
void CStreamReceiver::AttachSink(CCapturePin* pin) {
  if (!pin) return;
  switch (CapturePinGetPinKind(pin)) {
    case kPinKindVideo:
      m_VideoWriter.Attach(pin);
      break;
    case kPinKindAudio:
      m_AudioSink.Attach(pin);
      break;
    case kPinKindVbi:
      m_VbiSink.Attach(pin);
      break;
    default:
      break;
  }
}

void CStreamReceiver::DetachSink(CCapturePin* pin) {
  if (!pin) return;
  switch (CapturePinGetPinKind(pin)) {
    case kPinKindVideo:
      m_VideoWriter.Detach();
      break;
    case kPinKindAudio:
      m_AudioSink.Detach();
      break;
    case kPinKindVbi:
      m_VbiSink.Detach();
      break;
    default:
      break;
  }
}

void CStreamReceiver::MarkGeometryChanged(CCapturePin* pin) {
  if (!pin) return;
  ULONG kind = CapturePinGetPinKind(pin);
  if (kind == kPinKindVideo) m_VideoWriter.m_GeometryChanged = 1;
  if (kind == kPinKindVbi) m_VbiSink.m_GeometryChanged = 1;
}

NTSTATUS CStreamReceiver::SelectAltSetting() {
  if (!m_pBridge) return STATUS_UNSUCCESSFUL;
  return m_pBridge->SelectAltSetting(m_StreamInterface, 0);
}

NTSTATUS CStreamReceiver::WaitStopped(ULONG milliseconds) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = -(LONGLONG)milliseconds * 10000;
  return KeWaitForSingleObject(&m_ReceiverStopped, Executive, KernelMode, TRUE, &timeout);
}

LONG CStreamReceiver::GetVideoBusyCount() { return m_VideoWriter.GetBusyCount(); }

LONG CStreamReceiver::GetAudioBusyCount() { return InterlockedCompareExchange(&m_AudioSink.BusyCount, 0, 0); }

void CStreamReceiver::ShowNoSignal() {
  CCaptureDevice* device = m_pDevice;
  if (!device) return;
  if (InterlockedCompareExchange(&device->m_NoSignalFlag, 0, 0) == 0) return;
  if (InterlockedCompareExchange(&device->m_SignalState, 0, 0) != 0) return;
  if (InterlockedCompareExchange(&device->m_StreamingPinMask, 0, 0) == 0) return;
  m_VideoWriter.PaintNoSignalFrame();
}

// Weak: the device thread's tests give their own double.
__attribute__((weak)) void StreamReceiverShowNoSignal(CStreamReceiver* receiver) {
  if (receiver) receiver->ShowNoSignal();
}

// ---- transfer sizing --------------------------------------------------------------

ULONG CStreamReceiver::ComputePacketsPerTransfer() {
  CCaptureDevice* device = m_pDevice;
  if (!device) return kPkcFallback;
  ULONG packets = 0;
  if (device->m_PKC != 0) {
    packets = (device->m_PKC >= kPkcMin && device->m_PKC <= kPkcMax) ? device->m_PKC : kPkcFallback;
  } else {
    for (USHORT vendor : kShortTransferHostVendors)
      if (device->m_HostControllerVendorId == vendor) packets = kPkcFallback;
  }
  if (packets == 0) {
    // 64-bit: a negotiated size from a request must not wrap the product.
    ULONGLONG bytes = (ULONGLONG)device->m_NegotiatedWidth * Absolute(device->m_NegotiatedHeight) * 2;
    if (device->m_DetectedInputInfo.Interlaced) bytes /= 2;
    for (const PacketRow& row : kPacketRows) {
      if (bytes > row.AboveBytes || row.AboveBytes == 0) {
        packets = row.Packets;
        break;
      }
    }
  }
  device->m_PacketsPerTransfer = packets;
  return packets;
}

USBD_PIPE_TYPE CStreamReceiver::StreamPipeType() const {
  PUSBD_PIPE_INFORMATION pipe = m_pUsbDevice ? m_pUsbDevice->Pipe(m_StreamPipe, m_StreamInterface) : nullptr;
  return pipe ? pipe->PipeType : UsbdPipeTypeBulk;
}

// ---- start and stop ---------------------------------------------------------------

NTSTATUS CStreamReceiver::Start() {
  KeClearEvent(&m_ReceiverStopped);
  KeClearEvent(&m_AllTransfersFreed);

  if (!m_pUsbDevice) return STATUS_UNSUCCESSFUL;
  // Only bulk and isochronous pipes carry the stream; any other would be read
  // synchronously in a chain of completions without bound.
  USBD_PIPE_TYPE type = StreamPipeType();
  if (type != UsbdPipeTypeBulk && type != UsbdPipeTypeIsochronous) return STATUS_UNSUCCESSFUL;

  PUSBD_PIPE_INFORMATION pipe = m_pUsbDevice ? m_pUsbDevice->Pipe(m_StreamPipe, m_StreamInterface) : nullptr;
  ULONG packetSize = (pipe && pipe->MaximumPacketSize) ? pipe->MaximumPacketSize : kStreamDefaultPacketSize;

  UCHAR caps = 0xFF;
  ULONG packets;
  if (m_pBridge && NT_SUCCESS(m_pBridge->GetStreamCaps(&caps)) && caps == 0) {
    packets = kCapsZeroPackets;
    m_UrbSize = kCapsZeroUrbSize;
  } else {
    if (IoIsWdmVersionAvailable(1, 0x20)) {
      packets = ComputePacketsPerTransfer();
      m_UrbSize = kUrbBytesPerPacket * packets + kUrbFixedBytes;
    } else {
      packets = kLegacyPackets;
      m_UrbSize = kLegacyUrbSize;
    }
    m_VideoWriter.ResetFieldOrder();
  }
  // The URB must hold this build's isochronous request for every packet.
  ULONG isochBytes = IsochUrbBytes(packets);
  if (m_UrbSize < isochBytes) m_UrbSize = isochBytes;
  m_TransferSize = packets * packetSize;

  m_Stopping = 0;
  // A start none of whose transfers left has no stream: it fails with the refusal.
  NTSTATUS refused = STATUS_SUCCESS;
  ULONG sent = 0;
  for (ULONG index = 0; index < kStreamTransfersPerStart; ++index) {
    ReceiverTransfer* transfer = AllocateTransfer(index);
    if (!transfer) return STATUS_INSUFFICIENT_RESOURCES;
    InterlockedIncrement(&m_Outstanding);
    const NTSTATUS status = SubmitTransfer(transfer);
    if (NT_SUCCESS(status))
      ++sent;
    else
      refused = status;
  }
  return sent ? STATUS_SUCCESS : refused;
}

void CStreamReceiver::Stop() {
  if (!m_Stopping) {
    m_Stopping = 1;
    if (m_pUsbDevice) m_pUsbDevice->AbortPipe(m_StreamPipe, m_StreamInterface);
    // Nothing may be freed while a transfer still points at the receiver: a
    // resubmission that raced the abort is aborted again after each wait.
    while (OutstandingTransfers() > 0) {
      LARGE_INTEGER timeout;
      timeout.QuadPart = kStreamStopWait;
      NTSTATUS waited = KeWaitForSingleObject(&m_AllTransfersFreed, Executive, KernelMode, TRUE, &timeout);
      if (waited == STATUS_TIMEOUT && OutstandingTransfers() > 0 && m_pUsbDevice)
        m_pUsbDevice->AbortPipe(m_StreamPipe, m_StreamInterface);
    }
    m_ErrorCount = 0;
  }
  m_VideoWriter.ResetFieldOrder();
  KeSetEvent(&m_ReceiverStopped, 0, FALSE);
}

// ---- transfers --------------------------------------------------------------------

ReceiverTransfer* CStreamReceiver::AllocateTransfer(ULONG index) {
  auto* transfer = static_cast<ReceiverTransfer*>(ExAllocatePoolZero(NonPagedPool, sizeof(ReceiverTransfer), kTag));
  if (!transfer) return nullptr;
  StreamTransfer& t = transfer->Transfer;
  CCHAR stackSize = m_pTargetDevice ? m_pTargetDevice->StackSize : 1;
  // CUsbDevice initialises the IRP for its own stack size; never allocate less.
  if (m_pUsbDevice && (CCHAR)m_pUsbDevice->StackSize > stackSize) stackSize = (CCHAR)m_pUsbDevice->StackSize;
  if (stackSize < 1) stackSize = 1;
  t.Data = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, m_TransferSize, kTag));
  t.Irp = t.Data ? IoAllocateIrp(stackSize, FALSE) : nullptr;
  t.Urb = t.Irp ? static_cast<PURB>(ExAllocatePoolZero(NonPagedPool, m_UrbSize, kTag)) : nullptr;
  if (!t.Data || !t.Irp || !t.Urb) {
    if (t.Irp) IoFreeIrp(t.Irp);
    if (t.Data) ExFreePoolWithTag(t.Data, kTag);
    ExFreePoolWithTag(transfer, kTag);
    return nullptr;
  }
  t.Owner = this;
  t.Index = index;
  transfer->UrbSize = m_UrbSize;
  transfer->DataSize = m_TransferSize;
  transfer->References = 1;  // the first submission's
  return transfer;
}

// Consumes the caller's reference; the IRP in flight holds one of its own.
NTSTATUS CStreamReceiver::SubmitTransfer(ReceiverTransfer* transfer) {
  StreamTransfer& t = transfer->Transfer;
  t.Status = 0;
  t.Context.Callback = OnTransferComplete;
  t.Context.CallbackContext = transfer;
  t.Context.Irp = t.Irp;
  t.Context.Urb = t.Urb;
  t.Context.UrbLength = transfer->UrbSize;
  t.Owner = this;

  InterlockedIncrement(&transfer->References);
  LONG generation = InterlockedIncrement(&transfer->Generation);
  t.Irp->IoStatus.Information = kIrpNotSent;

  NTSTATUS status;
  if (StreamPipeType() == UsbdPipeTypeIsochronous)
    status = m_pUsbDevice->IsochReadAsync(m_StreamPipe, m_StreamInterface, t.Data, transfer->DataSize, &t.Context);
  else
    status = m_pUsbDevice->BulkTransferAsync(m_StreamPipe, m_StreamInterface, t.Data, transfer->DataSize,
                                             &t.Context);

  // A refused submission (invalid pipe, device error, bad parameters) never reaches
  // the completion: drop its reference here so the transfer is freed, not leaked. A
  // sent IRP is the completion's to free, whatever IoCallDriver returned.
  const BOOLEAN refused = !NT_SUCCESS(status) &&
                          InterlockedCompareExchange(&transfer->Generation, 0, 0) == generation &&
                          t.Irp->IoStatus.Information == kIrpNotSent;
  if (refused) ReleaseTransfer(transfer);
  ReleaseTransfer(transfer);
  return refused ? status : STATUS_SUCCESS;
}

void CStreamReceiver::ReleaseTransfer(ReceiverTransfer* transfer) {
  if (InterlockedDecrement(&transfer->References) == 0) FreeTransfer(transfer);
}

void CStreamReceiver::FreeTransfer(ReceiverTransfer* transfer) {
  StreamTransfer& t = transfer->Transfer;
  if (t.Irp) IoFreeIrp(t.Irp);
  if (t.Data) ExFreePoolWithTag(t.Data, kTag);
  if (t.Urb) ExFreePoolWithTag(t.Urb, kTag);
  ExFreePoolWithTag(transfer, kTag);
  // The last release signals under the lock Stop reads the count under, and touches
  // nothing of the receiver after releasing it: a Stop that sees 0 may free it.
  KIRQL irql;
  KeAcquireSpinLock(&m_OutstandingLock, &irql);
  if (InterlockedDecrement(&m_Outstanding) == 0) KeSetEvent(&m_AllTransfersFreed, 0, FALSE);
  KeReleaseSpinLock(&m_OutstandingLock, irql);
}

LONG CStreamReceiver::OutstandingTransfers() {
  KIRQL irql;
  KeAcquireSpinLock(&m_OutstandingLock, &irql);
  const LONG outstanding = InterlockedCompareExchange(&m_Outstanding, 0, 0);
  KeReleaseSpinLock(&m_OutstandingLock, irql);
  return outstanding;
}

void CStreamReceiver::OnTransferComplete(PVOID context, NTSTATUS status, ULONG count, UsbTransferContext*) {
  auto* transfer = static_cast<ReceiverTransfer*>(context);
  auto* self = static_cast<CStreamReceiver*>(transfer->Transfer.Owner);
  self->CompleteTransfer(transfer, status, count);
}

// Holds the completion's reference; every path ends by handing it on (resubmit) or
// dropping it (free), and touches nothing afterwards.
void CStreamReceiver::CompleteTransfer(ReceiverTransfer* transfer, NTSTATUS status, ULONG count) {
  StreamTransfer& t = transfer->Transfer;
  if (t.Irp->IoStatus.Status < 0) {
    ReleaseTransfer(transfer);
    return;
  }
  if (status != 0) {
    if (m_ErrorCount < 0xFF) m_ErrorCount = m_ErrorCount + 1;
    ReleaseTransfer(transfer);
    return;
  }
  if (m_ErrorCount > kStreamErrorLimit || m_Stopping) {
    ReleaseTransfer(transfer);
    return;
  }
  // Isochronous completions report only whether a packet had data; the stream is
  // the packets' actual bytes.
  ULONG bytes = count;
  if (StreamPipeType() == UsbdPipeTypeIsochronous)
    bytes = count ? GatherIsochPackets(t.Data, transfer->DataSize, t.Urb, transfer->UrbSize) : 0;
  else if (bytes > transfer->DataSize) bytes = transfer->DataSize;
  if (bytes == 0) {
    SubmitTransfer(transfer);
    return;
  }
  KIRQL irql;
  KeAcquireSpinLock(&m_ParseLock, &irql);
  ParseStream(t.Data, bytes);
  KeReleaseSpinLock(&m_ParseLock, irql);
  m_ErrorCount = 0;
  if (m_Stopping)
    ReleaseTransfer(transfer);
  else
    SubmitTransfer(transfer);
}

ULONG CStreamReceiver::GatherIsochPackets(PUCHAR data, ULONG size, const URB* urb, ULONG urbSize) {
  if (!data || !urb) return 0;
  const struct _URB_ISOCH_TRANSFER& r = urb->UrbIsochronousTransfer;
  const ULONG head = IsochUrbBytes(0);
  const ULONG room = urbSize > head ? (urbSize - head) / (ULONG)sizeof(USBD_ISO_PACKET_DESCRIPTOR) : 0;
  const ULONG packets = r.NumberOfPackets < room ? r.NumberOfPackets : room;
  ULONG gathered = 0;
  for (ULONG i = 0; i < packets; ++i) {
    const ULONG offset = r.IsoPacket[i].Offset;
    const ULONG length = r.IsoPacket[i].Length;
    if (length == 0 || offset >= size || length > size - offset || offset < gathered) continue;
    if (offset != gathered) memmove(data + gathered, data + offset, length);
    gathered += length;
  }
  return gathered;
}
