// The frame writers: progressive and interlaced, top-down and bottom-up copies of the
// stream's video bytes into the pin's frames, the completion rule with its status
// pictures, and the no-signal frame.

#include "driver/source/avs_capture/frame_writer.h"

#include <cstring>

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/frame_pin.h"
#include "driver/source/avs_capture/status_pictures.h"
#include "driver/source/avs_capture/video_copy.h"

namespace {

ULONG Min(ULONG a, ULONG b) { return a < b ? a : b; }

// Only the second board's receiver reports the signal and the input size; on every
// other board nothing writes them, and its video is shown as it comes.
BOOLEAN ReportsInput(const CCaptureDevice* device) { return device && device->m_BoardIndex == 1; }

// The frame flags of a frame that carries status picture `code` in place of the source.
ULONG StatusFrameFlags(ULONG code) { return ((code + 1) << KX_FRAME_STATUS_SHIFT) & KX_FRAME_STATUS_MASK; }

// Two fields, the even lines (field code 2) first.
constexpr ULONG kWovenFrameFlags = KS_VIDEO_FLAG_WEAVE | KS_VIDEO_FLAG_FIELD1FIRST;

// Asks the cache for the `bytes` at data + at, soon to be written, when they lie
// within the frame's `size`.
inline void PrefetchForWrite(PUCHAR data, ULONGLONG at, ULONG bytes, ULONG size) {
  if (at + bytes > size) return;
  for (ULONG k = 0; k < bytes; k += 64) __builtin_prefetch(data + at + k, 1, 3);
}

}  // namespace

// ---- CFrameSink ---------------------------------------------------------------------

CFrameSink::CFrameSink(ULONG lines) : CFrameSink(kDefaultBytesPerLine, lines) {}

CFrameSink::CFrameSink(ULONG bytesPerLine, ULONG lines)
    : m_LineLeft(bytesPerLine), m_BytesPerLine(bytesPerLine), m_Stride(bytesPerLine), m_Lines(lines) {
  KeInitializeMutex(&m_SinkMutex, 0);
}

void CFrameSink::ForgetFrame() {
  m_pFrame = nullptr;
  m_Left = 0;
  m_Line = 0;
  m_LineLeft = m_BytesPerLine;
}

void CFrameSink::Attach(CCapturePin* pin) {
  KeWaitForSingleObject(&m_SinkMutex, Executive, KernelMode, FALSE, nullptr);
  LockWrites();
  m_pPin = pin;
  RefreshGeometry();
  ForgetFrame();
  UnlockWrites();
  KeReleaseMutex(&m_SinkMutex, FALSE);
}

void CFrameSink::Detach() {
  if (!m_pPin) return;
  KeWaitForSingleObject(&m_SinkMutex, Executive, KernelMode, FALSE, nullptr);
  LockWrites();
  m_pPin = nullptr;
  ForgetFrame();
  UnlockWrites();
  KeReleaseMutex(&m_SinkMutex, FALSE);
}

void CFrameSink::RefreshGeometry() {
  if (m_pPin) {
    m_Stride = CapturePinGetStride(m_pPin);
    m_Lines = CapturePinGetLines(m_pPin) / 2;
    m_BytesPerLine = CapturePinGetBytesPerLine(m_pPin);
  }
  m_GeometryChanged = 0;
}

// ---- CVideoFrameWriter: locking and the common entry -----------------------------------

CVideoFrameWriter::CVideoFrameWriter(CCaptureDevice* device, ULONG bytesPerLine, ULONG lines)
    : CFrameSink(bytesPerLine, lines), m_pDevice(device) {
  KeInitializeSpinLock(&m_WriteLock);
}

void CVideoFrameWriter::RefreshGeometry() {
  if (m_pPin) {
    m_Stride = CapturePinGetStride(m_pPin);
    m_Lines = CapturePinGetLines(m_pPin);
    m_BytesPerLine = CapturePinGetBytesPerLine(m_pPin);
  }
  m_GeometryChanged = 0;
}

void CVideoFrameWriter::ResetFieldOrder() {
  m_FirstFieldCode = kFirstFieldCode;
  m_ExpectedFieldCode = kFirstFieldCode;
  m_OrderLocked = 0;
  m_BeginPending = 0;
}

void CVideoFrameWriter::LockWrites() {
  if (KeGetCurrentIrql() == DISPATCH_LEVEL) {
    KeAcquireSpinLockAtDpcLevel(&m_WriteLock);
    m_WriteLockAtDpc = 1;
  } else {
    KIRQL irql;
    KeAcquireSpinLock(&m_WriteLock, &irql);
    m_WriteLockIrql = irql;
    m_WriteLockAtDpc = 0;
  }
}

void CVideoFrameWriter::UnlockWrites() {
  if (m_WriteLockAtDpc) {
    KeReleaseSpinLockFromDpcLevel(&m_WriteLock);
  } else {
    KeReleaseSpinLock(&m_WriteLock, m_WriteLockIrql);
  }
}

void CVideoFrameWriter::Enter() {
  LockWrites();
  InterlockedIncrement(&m_BusyCount);
}

void CVideoFrameWriter::Leave() {
  InterlockedDecrement(&m_BusyCount);
  UnlockWrites();
}

BOOLEAN CVideoFrameWriter::PinRunning() const { return m_pPin && CapturePinIsAcceptingData(m_pPin); }

UCHAR CVideoFrameWriter::TakeBlockNotices(BOOLEAN last) {
  if (!last) return 0;
  const UCHAR notices = m_BlockNotices;
  m_BlockNotices = 0;
  return notices;
}

ULONG CVideoFrameWriter::UsableSize(const KSSTREAM_HEADER* header) const {
  // A buffer larger than the format's frame completes when the format's frame is
  // written; a format frame larger than the buffer is bounded by the buffer.
  const ULONG formatSize = m_pDevice ? m_pDevice->m_FrameSize : 0;
  return formatSize && formatSize < header->FrameExtent ? formatSize : header->FrameExtent;
}

void CVideoFrameWriter::ReturnMark() {
  if (!m_FrameMarked) return;
  m_FrameMarked = 0;
  m_MarkPending = 1;
}

BOOLEAN CVideoFrameWriter::BeginFrame() {
  CountFrameBegun();
  if (!m_MarkPending) return FALSE;
  m_MarkPending = 0;
  return TRUE;
}

ULONG CVideoFrameWriter::TakeMark() {
  if (!m_FrameMarked) return 0;
  m_FrameMarked = 0;
  return kFrameTimeDiscontinuity;
}

void CVideoFrameWriter::ForgetFrame() {
  // A pin attached or detached begins afresh: its stream is marked at its own next
  // resynchronisation (its RUN's format settle among them).
  m_MarkPending = 0;
  m_FrameMarked = 0;
  m_FrameNotices = 0;
  CFrameSink::ForgetFrame();
}

void CVideoFrameWriter::RestartFrame(BOOLEAN interlaced) {
  if (!m_pFrame || !m_pFrame->StreamHeader) return;
  ReturnMark();
  m_FrameNotices = 0;
  m_Written = 0;
  m_Left = m_FrameSize = UsableSize(m_pFrame->StreamHeader);
  m_Line = 0;
  m_LineLeft = m_BytesPerLine;
  if (interlaced) {
    m_Field1Done = m_Field2Done = 0;
    m_OrderLocked = 0;
    m_FieldBytes = 0;
  }
}

void CVideoFrameWriter::ApplyResync(BOOLEAN interlaced) {
  if (!m_Resync) return;
  RestartFrame(interlaced);
  m_Resync = 0;
}

ULONG CVideoFrameWriter::PeriodsLost(ULONG fieldCode) {
  if (fieldCode != kFieldCodeOdd && fieldCode != kFieldCodeEven) return 0;
  Enter();
  ULONG givenUp = 0;
  if (PinRunning()) {
    // The first field written, the second not: it stays without its partner.
    if (m_OrderLocked && m_pFrame && (m_Field1Done || m_Field2Done)) {
      RestartFrame(TRUE);
      givenUp += 1;
    }
    // A second field now, with no frame begun, is passed over like a leading one.
    if (!m_OrderLocked && fieldCode != m_FirstFieldCode) givenUp += 1;
  }
  Leave();
  return givenUp;
}

PUCHAR CVideoFrameWriter::CurrentFrameData() {
  if (!m_pFrame) {
    PKSSTREAM_POINTER frame = CapturePinGetNextFrame(m_pPin);
    while (frame && !frame->StreamHeader) frame = CapturePinGetNextFrame(m_pPin);
    if (!frame) return nullptr;
    m_pFrame = frame;
    m_FrameNotices = 0;
    m_Written = 0;
    m_Left = m_FrameSize = UsableSize(frame->StreamHeader);
  }
  PKSSTREAM_HEADER header = m_pFrame->StreamHeader;
  if (!header || !header->Data) return nullptr;
  return static_cast<PUCHAR>(header->Data);
}

// ---- frame completion ---------------------------------------------------------------

BOOLEAN CVideoFrameWriter::SignalLocked() const {
  if (!ReportsInput(m_pDevice)) return TRUE;
  return InterlockedCompareExchange(&m_pDevice->m_SignalPresent, 0, 0) != 0;
}

void CVideoFrameWriter::FinishOrRestart(ULONG target, ULONG frameFlags, BOOLEAN begins) {
  const BOOLEAN lostChunks = (m_FrameNotices & kNoticeLostChunks) != 0;
  m_FrameNotices = 0;
  if (m_Written >= target) {
    if (begins && BeginFrame()) m_FrameMarked = 1;
    CapturePinCompleteFrame(m_pPin, kFrameComplete | (frameFlags & kFrameInfoFlags) | TakeMark());
    m_pFrame = nullptr;
    m_Left = 0;
    return;
  }
  if (lostChunks && m_FrameMarked) {
    // The frame the sound started with: it leaves, dropped, with its picture number
    // and its mark, as a frame whose field order broke does.
    m_pFrame->StreamHeader->DataUsed = 0;
    CapturePinCountDroppedFrame(m_pPin);
    CapturePinCompleteFrame(m_pPin, kFrameDropped | TakeMark());
    m_pFrame = nullptr;
    m_Left = 0;
    return;
  }
  // The period came without a whole picture: it counts as one without a picture,
  // as a period with no buffer does, so the picture numbers keep the source's periods.
  if (lostChunks) CapturePinCountDroppedPicture(m_pPin);
  // A short block: the next block refills the frame from its start.
  ReturnMark();
  m_Written = 0;
  m_Left = m_FrameSize;
}

void CVideoFrameWriter::DropBlock(BOOLEAN counted) {
  m_BlockDropped = 1;
  // The picture number counts this period all the same.
  if (counted) CapturePinCountDroppedPicture(m_pPin);
}

void CVideoFrameWriter::CompleteFrame(PUCHAR data, ULONG dataUsed, ULONG target, ULONG frameFlags, BOOLEAN begins) {
  PKSSTREAM_HEADER header = m_pFrame->StreamHeader;
  header->DataUsed = SignalLocked() ? dataUsed : 0;

  ULONG picture = kStatusPictureFiles;
  CCaptureDevice* device = m_pDevice;
  if (m_FrameNotices & kNoticeOtherSize) {
    // The stream's own block was not of the format's size: a source of another size,
    // on every board and from the first frame, not its lines cut to the frame.
    picture = kStatusOutOfRange;
  } else if (device) {
    // A top-down format records a negative height; the input's height is its size.
    const LONG height = device->m_NegotiatedHeight;
    const ULONG negotiatedHeight = height < 0 ? 0u - static_cast<ULONG>(height) : static_cast<ULONG>(height);
    // The input's size is known once the device thread has polled it for this stream.
    const BOOLEAN polled = InterlockedCompareExchange(&device->m_PollFresh, 0, 0) != 0;
    if (ReportsInput(device) && polled &&
        (device->m_PolledWidth != device->m_NegotiatedWidth || device->m_PolledHeight != negotiatedHeight)) {
      picture = kStatusOutOfRange;
    } else if (device->m_ProtectedContent) {
      picture = kStatusHdcp;
    } else if (device->GetMacrovisionLevel()) {
      picture = kStatusContentProtect;
    }
  }
  if (picture != kStatusPictureFiles) {
    // A drawn picture fills the frame, whatever the stream left in it.
    DrawStatusPicture(device, data, m_FrameSize, picture);
    header->DataUsed = target;
    m_Written = target;
    // The picture takes the place of the source's frame or fields.
    frameFlags = StatusFrameFlags(picture);
  }
  FinishOrRestart(target, frameFlags, begins);
}

// ---- progressive writes -------------------------------------------------------------

void CVideoFrameWriter::WriteProgressiveTopDown(const UCHAR* bytes, ULONG count, BOOLEAN first, BOOLEAN last) {
  Enter();
  const UCHAR notices = TakeBlockNotices(last);
  if (first) {
    m_Written = 0;
    // A block abandoned before its end left part of the room used: a new block has
    // the whole frame again.
    if (m_pFrame) m_Left = m_FrameSize;
    m_BlockDropped = 0;
  }
  if (PinRunning() && (count || last) && !m_BlockDropped) {
    ApplyResync(FALSE);
    // A closing call without bytes (the end sync at a transfer's start) completes
    // the frame in progress but takes no new one.
    PUCHAR data = (count || m_pFrame) ? CurrentFrameData() : nullptr;
    if (data) {
      const ULONG n = Min(count, m_Left);
      if (n && static_cast<ULONGLONG>(m_Written) + n <= m_FrameSize) {
        memcpy(data + m_Written, bytes, n);
        m_Written += n;
        m_Left -= n;
      }
      if (last) {
        m_FrameNotices |= notices;
        CompleteFrame(data, m_Written, m_FrameSize, KS_VIDEO_FLAG_FRAME, TRUE);
      }
    } else if (count && !m_pFrame) {
      DropBlock(TRUE);
    }
  }
  Leave();
}

ULONG CVideoFrameWriter::WriteProgressiveTopDownUntilSync(const UCHAR* bytes, ULONG count, ULONG readable,
                                                          BOOLEAN first) {
  Enter();
  if (first) {
    m_Written = 0;
    if (m_pFrame) m_Left = m_FrameSize;
    m_BlockDropped = 0;
  }
  // The common case, a frame in progress with room: copied while searched. Anything
  // else is searched first, then written as any other write.
  const ULONG room = Min(count, m_Left);
  PKSSTREAM_HEADER header = m_pFrame ? m_pFrame->StreamHeader : nullptr;
  if (!PinRunning() || m_Resync || !header || !header->Data ||
      static_cast<ULONGLONG>(m_Written) + room > m_FrameSize) {
    Leave();
    const ULONG taken = CopyVideoUntilSync(nullptr, bytes, count, readable);
    WriteProgressiveTopDown(bytes, taken, first, FALSE);
    return taken;
  }
  ULONG taken = CopyVideoUntilSync(static_cast<PUCHAR>(header->Data) + m_Written, bytes, room, readable);
  m_Written += taken;
  m_Left -= taken;
  // A full frame drops the rest of the block, searched all the same.
  if (taken == room && room < count) taken += CopyVideoUntilSync(nullptr, bytes + room, count - room, readable - room);
  Leave();
  return taken;
}

void CVideoFrameWriter::WriteProgressiveBottomUp(const UCHAR* bytes, ULONG count, BOOLEAN first, BOOLEAN last) {
  Enter();
  const UCHAR notices = TakeBlockNotices(last);
  if (first) {
    m_Written = 0;
    m_Line = 0;
    m_LineLeft = m_BytesPerLine;
    m_BlockDropped = 0;
  }
  if (PinRunning() && (count || last) && !m_BlockDropped) {
    ApplyResync(FALSE);
    PUCHAR data = (count || m_pFrame) ? CurrentFrameData() : nullptr;
    if (data) {
      CopyLines(data, bytes, count, 0, nullptr, m_Lines, 1, 0, TRUE);
      if (last) {
        m_FrameNotices |= notices;
        CompleteFrame(data, m_Written, LinePayload(), KS_VIDEO_FLAG_FRAME, TRUE);
        m_Line = 0;
        m_LineLeft = m_BytesPerLine;
      }
    } else if (count && !m_pFrame) {
      DropBlock(TRUE);
    }
  }
  Leave();
}

ULONG CVideoFrameWriter::CopyLines(PUCHAR data, const UCHAR* bytes, ULONG count, ULONG readable, ULONG* taken,
                                   ULONG cycle, ULONG interleave, ULONG odd, BOOLEAN bottomUp) {
  const ULONG perLine = m_BytesPerLine;
  // Searching (readable set), `end` drops to the first byte that may begin a sync once
  // a line's copy meets it.
  ULONG end = count;
  ULONG copied = 0;
  if (cycle && perLine) {
    while (copied < end) {
      if (m_LineLeft == 0 || m_LineLeft > perLine) m_LineLeft = perLine;
      if (m_Line >= cycle) m_Line = 0;
      const ULONG column = perLine - m_LineLeft;
      // Bottom-up: interleave x (cycle - line) - 1 is at least 1, so odd rows stay >= 0.
      const ULONGLONG row = bottomUp ? static_cast<ULONGLONG>(interleave) * (cycle - m_Line) - 1 - odd
                                     : static_cast<ULONGLONG>(interleave) * m_Line + odd;
      const ULONGLONG dest = row * m_Stride + column;
      ULONG n = Min(end - copied, m_LineLeft);
      // Bounded by the frame, by row and in total: a geometry or a block larger than
      // the buffer loses its excess, never writes past it.
      BOOLEAN fits = dest + n <= m_FrameSize && static_cast<ULONGLONG>(m_Written) + n <= m_FrameSize;
      if (readable && fits) {
        // At a line's start the field's next row is fetched ahead: rows of a field lie
        // apart, and the stores would otherwise begin each one cold.
        const ULONGLONG rowBytes = static_cast<ULONGLONG>(interleave) * m_Stride;
        if (column == 0 && (!bottomUp || dest >= rowBytes))
          PrefetchForWrite(data, bottomUp ? dest - rowBytes : dest + rowBytes, perLine, m_FrameSize);
        const ULONG t = CopyVideoUntilSync(data + dest, bytes + copied, n, readable - copied);
        if (t < n) end = copied + t, n = t;
      } else {
        if (readable) {
          // The bounds are those of the bytes before the sync.
          const ULONG t = CopyVideoUntilSync(nullptr, bytes + copied, n, readable - copied);
          if (t < n) end = copied + t, n = t;
          fits = dest + n <= m_FrameSize && static_cast<ULONGLONG>(m_Written) + n <= m_FrameSize;
        }
        if (!fits) break;
        memcpy(data + dest, bytes + copied, n);
      }
      copied += n;
      m_Written += n;
      m_LineLeft -= n;
      if (m_LineLeft == 0) {
        m_Line = (m_Line + 1) % cycle;
        m_LineLeft = perLine;
      }
    }
  }
  // What the frame could not take is dropped, searched all the same.
  if (readable && copied < end) end = copied + CopyVideoUntilSync(nullptr, bytes + copied, end - copied, readable - copied);
  if (taken) *taken = end;
  return copied;
}

ULONG CVideoFrameWriter::LinePayload() const {
  // Line writes fill bytes-per-line of each stride: the frame is whole when every
  // line is, even when the stride pads the lines.
  const ULONGLONG payload = static_cast<ULONGLONG>(m_Lines) * m_BytesPerLine;
  return payload && payload < m_FrameSize ? static_cast<ULONG>(payload) : m_FrameSize;
}

// ---- interlaced writes --------------------------------------------------------------

void CVideoFrameWriter::BreakFieldOrder(BOOLEAN bottomUp) {
  PKSSTREAM_HEADER header = m_pFrame->StreamHeader;
  header->DataUsed = bottomUp ? m_Written : 0;
  if (!SignalLocked()) header->DataUsed = 0;
  // The broken frame goes out with its own picture number: counting another would
  // number one period twice.
  CapturePinCountDroppedFrame(m_pPin);
  CapturePinCompleteFrame(m_pPin, kFrameDropped | TakeMark());
  m_FrameNotices = 0;
  m_Line = 0;
  m_pFrame = nullptr;
  m_Left = 0;
  m_Field1Done = m_Field2Done = 0;
  m_LineLeft = m_BytesPerLine;
}

ULONG CVideoFrameWriter::InterlacedWrite(BOOLEAN bottomUp, const UCHAR* bytes, ULONG count, ULONG readable,
                                         ULONG fieldCode, BOOLEAN first, BOOLEAN last) {
  Enter();
  const UCHAR notices = TakeBlockNotices(last);
  if (first) {
    if (fieldCode == kFieldCodeOdd) m_Field1Done = 0;
    if (fieldCode == kFieldCodeEven) m_Field2Done = 0;
    if (fieldCode == kFieldCodeOdd || fieldCode == kFieldCodeEven) m_FieldBytes = 0;
    m_Line = 0;
    m_LineLeft = m_BytesPerLine;
    m_BlockWhole = 1;
    m_BlockDropped = 0;
  }
  if (!PinRunning() || (!count && !last) || m_BlockDropped) {
    Leave();
    return readable ? CopyVideoUntilSync(nullptr, bytes, count, readable) : count;
  }
  ApplyResync(TRUE);

  // Field order: a frame starts with the first field code; a repeated code breaks it.
  // The field a resync cut into does not start one: its start is gone.
  if (!m_OrderLocked) {
    if (fieldCode != m_FirstFieldCode || !m_BlockWhole) {
      Leave();
      return readable ? CopyVideoUntilSync(nullptr, bytes, count, readable) : count;
    }
    m_OrderLocked = 1;
    m_ExpectedFieldCode = kFirstFieldCode;
    m_BeginPending = 1;
  }
  if (fieldCode != m_ExpectedFieldCode) {
    if (m_pFrame && m_pFrame->StreamHeader) BreakFieldOrder(bottomUp);
    // The block now opens a frame: its own later calls follow it.
    m_ExpectedFieldCode = fieldCode;
    if (fieldCode == m_FirstFieldCode && m_BlockWhole) m_BeginPending = 1;
  }

  PUCHAR data = (count || m_pFrame) ? CurrentFrameData() : nullptr;
  // A frame begins once it has a buffer: the sound that waits for the first frame
  // does not start with a field that found none and was dropped.
  if (data && m_BeginPending) {
    m_BeginPending = 0;
    if (BeginFrame()) m_FrameMarked = 1;
  }
  if (!data) {
    if (count && !m_pFrame) {
      // No frame for the field: a frame starts again with the next field of the first
      // code, so the one that would follow this is skipped. Only the field that starts
      // a frame is a picture lost.
      DropBlock(fieldCode == m_FirstFieldCode);
      m_OrderLocked = 0;
    }
    Leave();
    return readable ? CopyVideoUntilSync(nullptr, bytes, count, readable) : count;
  }

  ULONG taken = count;
  m_FieldBytes += CopyLines(data, bytes, count, readable, &taken, m_Lines / 2, 2, fieldCode == kFieldCodeOdd ? 1 : 0,
                            bottomUp);

  if (last) {
    // The woven frame holds the field's notices (another size, lost chunks).
    m_FrameNotices |= notices;
    if (fieldCode == kFieldCodeOdd) {
      m_ExpectedFieldCode = kFieldCodeEven;
      m_Field1Done = m_FieldBytes != 0;
      m_FieldBytes = 0;
    } else if (fieldCode == kFieldCodeEven) {
      m_ExpectedFieldCode = kFieldCodeOdd;
      m_Field2Done = m_FieldBytes != 0;
      m_FieldBytes = 0;
    }
    m_Line = 0;
    m_LineLeft = m_BytesPerLine;
  }
  if (m_Field1Done && m_Field2Done) {
    const ULONG target = LinePayload();
    CompleteFrame(data, target, target, kWovenFrameFlags, FALSE);
    m_OrderLocked = 0;
    m_Field1Done = m_Field2Done = 0;
  }
  Leave();
  return taken;
}

void CVideoFrameWriter::WriteInterlacedTopDown(const UCHAR* bytes, ULONG count, ULONG fieldCode, BOOLEAN first,
                                               BOOLEAN last) {
  InterlacedWrite(FALSE, bytes, count, 0, fieldCode, first, last);
}

void CVideoFrameWriter::WriteInterlacedBottomUp(const UCHAR* bytes, ULONG count, ULONG fieldCode, BOOLEAN first,
                                                BOOLEAN last) {
  InterlacedWrite(TRUE, bytes, count, 0, fieldCode, first, last);
}

ULONG CVideoFrameWriter::WriteInterlacedUntilSync(BOOLEAN bottomUp, const UCHAR* bytes, ULONG count, ULONG readable,
                                                  ULONG fieldCode, BOOLEAN first) {
  return InterlacedWrite(bottomUp, bytes, count, readable, fieldCode, first, FALSE);
}

// ---- the no-signal frame ------------------------------------------------------------

void CVideoFrameWriter::PaintNoSignalFrame() {
  Enter();
  if (PinRunning()) {
    ApplyResync(FALSE);
    PUCHAR data = CurrentFrameData();
    if (data) {
      ULONG frameFlags = 0;
      if (m_pDevice && InterlockedCompareExchange(&m_pDevice->m_NoSignalFlag, 0, 0)) {
        DrawStatusPicture(m_pDevice, data, m_FrameSize, kStatusNoSignal);
        m_Written = m_FrameSize;
        m_pFrame->StreamHeader->DataUsed = m_FrameSize;
        frameFlags = StatusFrameFlags(kStatusNoSignal);
      }
      FinishOrRestart(m_FrameSize, frameFlags, FALSE);
    }
  }
  Leave();
}
