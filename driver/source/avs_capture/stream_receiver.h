// CStreamReceiver: keeps the stream pipe busy while a capture pin streams. It owns the
// ring of IN transfers, the stream parser's state (stream_parser.h), the video frame
// writer and the VBI sink (frame_writer.h) and the audio sink (audio_sink.h); pins
// attach to it by kind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/source/avs_capture/audio_sink.h"
#include "driver/source/avs_capture/frame_writer.h"
#include "driver/source/avs_capture/stream_parser.h"
#include "driver/source/avs_capture/usb_transfer.h"
#include "platform/kernel/kernel.h"

class CUsbDevice;
class CFx3Bridge;
class CCaptureDevice;
class CCapturePin;

// Transfers submitted by one CStreamReceiver::Start.
constexpr ULONG kStreamTransfersPerStart = 8;
// Failed completions in a row after which every further completion retires its transfer.
constexpr ULONG kStreamErrorLimit = 10;
// CStreamReceiver::Stop's wait for the last transfer, 100 ns units, relative.
constexpr LONGLONG kStreamStopWait = -50000000;
// Maximum packet size assumed when the stream pipe is not found.
constexpr ULONG kStreamDefaultPacketSize = 512;

// One receiver IN transfer: the shared StreamTransfer record plus what the receiver
// needs to free it exactly once (the submission path and the completion each hold a
// reference while they may touch it).
struct ReceiverTransfer {
  StreamTransfer Transfer;
  volatile LONG References;
  // Changes with each submission: tells a failed submission whose IRP never left
  // from one whose IRP completed (and was resubmitted) meanwhile.
  volatile LONG Generation;
  ULONG UrbSize;
  ULONG DataSize;
};

// Every operation of the receiver, in slot order, with do-nothing defaults.
class CStreamReceiverBase {
 public:
  // Bit 0 of `flags` frees the object.
  virtual void Destroy(ULONG flags) {}
  virtual void AttachSink(CCapturePin* pin) {}
  virtual void DetachSink(CCapturePin* pin) {}
  virtual NTSTATUS Start() { return 0; }
  virtual void Stop() {}
  virtual void MarkGeometryChanged(CCapturePin* pin) {}
  virtual NTSTATUS SelectAltSetting() { return 0; }
  virtual ULONG IsActive() { return 0; }
  virtual NTSTATUS WaitStopped(ULONG milliseconds) { return 0; }
  virtual void SetCompression(ULONG compression, ULONG frameSize) {}
  // The two operations whose values nothing reads.
  virtual void SetUnusedValue1(ULONG value) {}
  virtual void SetUnusedValue2(ULONG value) {}
  virtual void SetFrameSize(ULONG bytes) {}
  virtual void ResetParser() {}
  virtual LONG GetVideoBusyCount() { return 0; }
  virtual LONG GetAudioBusyCount() { return 0; }
  virtual ULONG GetUnexpectedStartCount() { return 0; }
  virtual ULONG GetTrailerIdMismatchCount() { return 0; }
  virtual ULONG GetLostChunkCount() { return 0; }
  virtual void ShowNoSignal() {}

 protected:
  ~CStreamReceiverBase() = default;
};

class CStreamReceiver : public CStreamReceiverBase {
 public:
  // Below DISPATCH_LEVEL. A zero-filled non-paged receiver ("Krel"), constructed, or
  // null (above DISPATCH_LEVEL or memory short).
  static CStreamReceiver* Create(CUsbDevice* usbDevice, CFx3Bridge* bridge, PDEVICE_OBJECT targetDevice,
                                 CCaptureDevice* device);

  // Stops, detaches the sinks and frees (bit 0).
  void Destroy(ULONG flags) override;
  // Below DISPATCH_LEVEL, under the device's pin-slot mutex.
  void AttachSink(CCapturePin* pin) override;
  void DetachSink(CCapturePin* pin) override;
  // 0; STATUS_INSUFFICIENT_RESOURCES when a transfer could not be built (the ones
  // submitted keep running); STATUS_UNSUCCESSFUL when the stream pipe is neither bulk
  // nor isochronous (nothing submitted); the USB device's refusal when it refused
  // every submission (nothing in flight).
  NTSTATUS Start() override;
  // Returns once no transfer is outstanding (the pipe is aborted again after each 5 s
  // wait that did not see the last one freed).
  void Stop() override;
  void MarkGeometryChanged(CCapturePin* pin) override;
  NTSTATUS SelectAltSetting() override;
  NTSTATUS WaitStopped(ULONG milliseconds) override;
  void SetCompression(ULONG compression, ULONG frameSize) override;
  void SetUnusedValue1(ULONG value) override { m_UnusedValue1 = value; }
  void SetUnusedValue2(ULONG value) override { m_UnusedValue2 = value; }
  void SetFrameSize(ULONG bytes) override;
  // Takes m_ParseLock, so it never runs into a parse in progress.
  void ResetParser() override;
  // The samples per second of the audio the stream carries, as the driver knows it
  // (the audio pin's format, the rate the input's receiver or codec gives); 0 leaves
  // the last known.
  void SetAudioRate(ULONG samplesPerSecond);
  // Under the parse lock: the period the receiver's timing row gives the frames
  // (CStreamParser::SetRowInterval; 0: none, the frames carry the period the parser
  // measures from the stream), and *duration := the duration the frames carry by the
  // stream (10000000: unknown), so that one the parse tells later is never
  // overwritten by this one.
  void StoreFrameDuration(LONGLONG rowInterval, LONGLONG* duration);
  // The stream's periods the board lost before the driver since the receiver was made
  // (the gaps in its blocks' ids); any IRQL.
  ULONG GetLostBlockCount();
  LONG GetVideoBusyCount() override;
  LONG GetAudioBusyCount() override;
  ULONG GetUnexpectedStartCount() override;
  ULONG GetTrailerIdMismatchCount() override;
  ULONG GetLostChunkCount() override;
  // Below DISPATCH_LEVEL (device thread, every 50 ms).
  void ShowNoSignal() override;

  // The packets per transfer for the device's format and host controller; stored in
  // the device.
  ULONG ComputePacketsPerTransfer();

  // An isochronous transfer's stream: moves each packet's actual bytes down to follow
  // the previous packet's in `data` (`size` bytes) and returns their total. Only the
  // packets `urbSize` bytes of URB can describe count; a packet reaching outside the
  // buffer, or behind the bytes already gathered, is skipped.
  static ULONG GatherIsochPackets(PUCHAR data, ULONG size, const URB* urb, ULONG urbSize);

  // DISPATCH_LEVEL: the completion of a stream transfer (a UsbTransferCallback).
  static void OnTransferComplete(PVOID context, NTSTATUS status, ULONG count, UsbTransferContext* transfer);

  // DISPATCH_LEVEL, with m_ParseLock held: one completed non-empty transfer, in
  // stream order, through CStreamParser on m_Parser. stream_parser.cpp defines it
  // with SetCompression, SetFrameSize, ResetParser (which takes m_ParseLock) and the
  // three error-counter reads.
  void ParseStream(const UCHAR* bytes, ULONG length);

  // Fields, in order.
  CUsbDevice* m_pUsbDevice;
  CFx3Bridge* m_pBridge;
  ULONG m_StreamPipe;
  UCHAR m_StreamInterface;
  ULONG m_UrbSize;
  ULONG m_TransferSize;
  volatile UCHAR m_Stopping;
  PDEVICE_OBJECT m_pTargetDevice;
  CVideoFrameWriter m_VideoWriter;
  CAudioSink m_AudioSink;
  CFrameSink m_VbiSink;
  StreamParserState m_Parser;
  volatile LONG m_Outstanding;
  volatile UCHAR m_ErrorCount;
  CCaptureDevice* m_pDevice;
  KEVENT m_ReceiverStopped;
  KEVENT m_AllTransfersFreed;
  // Serialises ParseStream and ResetParser.
  KSPIN_LOCK m_ParseLock;
  // Held by the release that drops m_Outstanding to 0 until it has set
  // m_AllTransfersFreed, and by Stop to read the count: a Stop that sees 0 (after
  // which the receiver may be freed) comes after that release's last touch.
  KSPIN_LOCK m_OutstandingLock;
  ULONG m_UnusedValue1;
  ULONG m_UnusedValue2;

 private:
  CStreamReceiver(CUsbDevice* usbDevice, CFx3Bridge* bridge, PDEVICE_OBJECT targetDevice, CCaptureDevice* device);
  ~CStreamReceiver();

  ReceiverTransfer* AllocateTransfer(ULONG index);
  // STATUS_SUCCESS once the IRP has left (whatever became of it), else the refusal.
  NTSTATUS SubmitTransfer(ReceiverTransfer* transfer);
  void CompleteTransfer(ReceiverTransfer* transfer, NTSTATUS status, ULONG count);
  // Drops one reference; the last one frees the transfer.
  void ReleaseTransfer(ReceiverTransfer* transfer);
  void FreeTransfer(ReceiverTransfer* transfer);
  // m_Outstanding under m_OutstandingLock.
  LONG OutstandingTransfers();
  // The pipe type of the stream pipe (bulk when it is not found).
  USBD_PIPE_TYPE StreamPipeType() const;
};

// The device thread's hook (driver_objects.h).
void StreamReceiverShowNoSignal(CStreamReceiver* receiver);
