// The frame writers: the video bytes the stream parser finds become complete frames
// of the video capture pin. CFrameSink holds the attached pin, the frame in progress
// and the line geometry; CVideoFrameWriter adds the four writes, the frame-completion
// rule with the status pictures and the no-signal frame. The stream receiver embeds
// one writer for the video pin and one plain sink for the VBI pin.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/source/avs_capture/driver_objects.h"
#include "platform/kernel/kernel.h"
#include "platform/ks/ks.h"

class CCaptureDevice;

// Field codes of interlaced video blocks; a frame starts with code 2.
constexpr ULONG kFieldCodeProgressive = 0;
constexpr ULONG kFieldCodeOdd = 1;   // the frame's odd picture lines
constexpr ULONG kFieldCodeEven = 2;  // the frame's even picture lines
constexpr ULONG kFirstFieldCode = kFieldCodeEven;

// Geometry a sink has before a pin tells its own.
constexpr ULONG kDefaultBytesPerLine = 1440;

class CFrameSink {
 public:
  // Embedded in the stream receiver; never allocated on its own.
  explicit CFrameSink(ULONG lines);
  CFrameSink(ULONG bytesPerLine, ULONG lines);
  virtual ~CFrameSink() = default;

  // Below DISPATCH_LEVEL, under the sink mutex. Attach stores the pin and reads its
  // geometry; both drop the frame in progress without completing it (the pin cancels
  // its outstanding frames itself).
  void Attach(CCapturePin* pin);
  void Detach();
  // Reads the pin's stride, lines and bytes per line (the base keeps half the lines).
  virtual void RefreshGeometry();

  CCapturePin* Pin() const { return m_pPin; }
  LONG GetBusyCount() { return InterlockedRead(&m_BusyCount); }
  void ZeroBusyCount() { InterlockedExchange(&m_BusyCount, 0); }

  PKSSTREAM_POINTER m_pFrame = nullptr;  // frame in progress
  ULONG m_Line = 0;                      // within the field for interlaced writes
  ULONG m_LineLeft;                      // bytes still to copy into the current line
  ULONG m_BytesPerLine;
  ULONG m_Stride;
  ULONG m_Lines;
  CCapturePin* m_pPin = nullptr;
  KMUTEX m_SinkMutex{};
  UCHAR m_GeometryChanged = 0;
  ULONG m_Written = 0;    // bytes written into the frame in progress
  ULONG m_Left = 0;       // bytes the frame can still take (progressive top-down)
  ULONG m_FrameSize = 0;  // bytes the frame in progress takes (see CVideoFrameWriter)

  // Writes under way; the VBI sink has none, but the receiver's busy query is uniform.
  volatile LONG m_BusyCount = 0;

 protected:
  // Attach and detach change what a write running on another processor uses: the
  // writer holds its write lock around the change (the base sink is never written).
  virtual void LockWrites() {}
  virtual void UnlockWrites() {}
  // Drops the frame in progress and rewinds the line.
  virtual void ForgetFrame();
};

class CVideoFrameWriter : public CFrameSink {
 public:
  CVideoFrameWriter(CCaptureDevice* device, ULONG bytesPerLine, ULONG lines);

  // DISPATCH_LEVEL (USB completions), under the write lock. "first" marks the first
  // call for a block in the transfer that began it, "last" the call that ends it.
  // Every copy is bounded by the frame's extent; what does not fit is dropped.
  virtual void WriteProgressiveTopDown(const UCHAR* bytes, ULONG count, BOOLEAN first, BOOLEAN last);
  // The parser's search and the progressive top-down copy in one pass: writes the
  // payload up to the first byte that may begin a sync (CopyVideoUntilSync) among
  // `count` of the `readable` bytes, as WriteProgressiveTopDown (last clear) would, and
  // returns how many bytes that took.
  ULONG WriteProgressiveTopDownUntilSync(const UCHAR* bytes, ULONG count, ULONG readable, BOOLEAN first);
  virtual void WriteProgressiveBottomUp(const UCHAR* bytes, ULONG count, BOOLEAN first, BOOLEAN last);
  virtual void WriteInterlacedTopDown(const UCHAR* bytes, ULONG count, ULONG fieldCode, BOOLEAN first,
                                      BOOLEAN last);
  virtual void WriteInterlacedBottomUp(const UCHAR* bytes, ULONG count, ULONG fieldCode, BOOLEAN first,
                                       BOOLEAN last);
  // The search and the interlaced copy in one pass, line by line: as
  // WriteProgressiveTopDownUntilSync, for WriteInterlacedTopDown (bottomUp clear) or
  // WriteInterlacedBottomUp.
  ULONG WriteInterlacedUntilSync(BOOLEAN bottomUp, const UCHAR* bytes, ULONG count, ULONG readable, ULONG fieldCode,
                                 BOOLEAN first);
  void RefreshGeometry() override;

  // PASSIVE_LEVEL (the device thread, through CStreamReceiver::ShowNoSignal): while
  // the device's NoSignalFlag is set, fills one frame with the no-signal picture and
  // completes it.
  void PaintNoSignalFrame();

  // Receiver construction, start and stop: a frame must start with field code 2.
  void ResetFieldOrder();
  // The parser, while a settle timer runs: the next write restarts the frame, the
  // block in progress has lost bytes, and the next frame begun carries the time
  // discontinuity (its period's first sample is the first of the sound after the
  // resynchronisation, CAudioSink).
  void RequestResync() {
    m_Resync = 1;
    m_BlockWhole = 0;
    m_MarkPending = 1;
  }
  // The parser, before the closing write of a whole block of another size than the
  // format's frame (field): the frame it completes leaves with the out-of-range picture.
  void NoteBlockOfAnotherSize() { m_BlockNotices |= kNoticeOtherSize; }
  // The parser, before the closing write of a whole block short by chunks the bridge
  // lost: the frame it leaves incomplete counts as a period without a picture.
  void NoteBlockLostChunks() { m_BlockNotices |= kNoticeLostChunks; }
  // The parser, at the header of a block after periods lost before the driver: the
  // woven frame in progress gives up the field it holds (its partner went) and begins
  // again, and a block of the second field code that follows will not begin one. Returns
  // the fields given up (0 to 2; 0 for progressive writes).
  ULONG PeriodsLost(ULONG fieldCode);
  CCaptureDevice* Device() const { return m_pDevice; }

  KSPIN_LOCK m_WriteLock = 0;
  KIRQL m_WriteLockIrql = PASSIVE_LEVEL;
  UCHAR m_WriteLockAtDpc = 0;
  UCHAR m_Field2Done = 0;
  UCHAR m_Field1Done = 0;
  ULONG m_FirstFieldCode = kFirstFieldCode;
  ULONG m_ExpectedFieldCode = kFirstFieldCode;
  UCHAR m_OrderLocked = 0;
  UCHAR m_BeginPending = 0;  // a woven frame began and is counted once it has a buffer
  ULONG m_FieldBytes = 0;
  // (busy count: CFrameSink::m_BusyCount)
  CCaptureDevice* m_pDevice;
  volatile UCHAR m_Resync = 0;
  // Frames begun with a block taken from its first byte: a progressive frame counts
  // when it completes (a block cut short never fills one), a woven frame at its whole
  // field of code 2. The audio sink starts the sound at one (audio_sink.h). Counted
  // with the parse lock held; read at the audio pin's attach too.
  ULONG m_FramesBegun = 0;
  ULONG FramesBegun() const { return __atomic_load_n(&m_FramesBegun, __ATOMIC_RELAXED); }
  // The current interlaced block has come from its first byte (cleared by a resync).
  UCHAR m_BlockWhole = 0;
  // The parser's notices (kNotice*) for the block its next (closing) write ends, and
  // those of the blocks the frame in progress holds.
  static constexpr UCHAR kNoticeOtherSize = 1;   // the source is of another size
  static constexpr UCHAR kNoticeLostChunks = 2;  // chunks were lost on the way
  UCHAR m_BlockNotices = 0;
  UCHAR m_FrameNotices = 0;
  // The time discontinuity after a resynchronisation: pending until a frame begins
  // (where FramesBegun counts one), then carried by that frame until it leaves. A
  // progressive frame begins as it completes; a woven one at its first field, and
  // holds the mark meanwhile (m_FrameMarked). A marked frame that leaves no picture
  // number of its own behind (restarted, given up) hands the mark back; an attach or
  // detach clears it.
  volatile UCHAR m_MarkPending = 0;
  UCHAR m_FrameMarked = 0;
  // The block being written found the pin without a frame: counted once, and the rest
  // of the block goes too.
  UCHAR m_BlockDropped = 0;

 protected:
  void LockWrites() override;
  void UnlockWrites() override;

 private:
  // The common entry and exit of every write: write lock and busy count.
  void Enter();
  void Leave();
  BOOLEAN PinRunning() const;
  // A closing write takes the parser's notices for its block (and clears them).
  UCHAR TakeBlockNotices(BOOLEAN last);
  // Bytes a frame takes: its FrameExtent, or the format's frame size when smaller.
  ULONG UsableSize(const KSSTREAM_HEADER* header) const;
  // The bytes a line-based write fills: lines x bytes per line, within the frame.
  ULONG LinePayload() const;
  void ApplyResync(BOOLEAN interlaced);
  // The frame in progress begins again in its buffer (and the field order, interlaced).
  void RestartFrame(BOOLEAN interlaced);
  // The frame in progress is dropped or begins again: a mark it carried waits for the
  // next frame begun.
  void ReturnMark();
  // A frame begins (FramesBegun counts it); TRUE when it takes the pending mark.
  BOOLEAN BeginFrame();
  // The field flag a completion of the frame in progress adds for its mark (and the
  // mark is spent).
  ULONG TakeMark();
  // Copies line by line from the current line and column: line l of a cycle of
  // `cycle` lines goes to buffer row interleave x l + odd (top-down) or
  // interleave x (cycle - l) - 1 - odd (bottom-up). Returns the bytes copied. With
  // `readable` set, only the bytes before the first that may begin a sync are written
  // (CopyVideoUntilSync over `count` of `readable`, searched as they are copied), and
  // *taken (unless null) is how many those are; else *taken is count.
  ULONG CopyLines(PUCHAR data, const UCHAR* bytes, ULONG count, ULONG readable, ULONG* taken, ULONG cycle,
                  ULONG interleave, ULONG odd, BOOLEAN bottomUp);
  // The frame in progress, a new one taken when none is; null when the pin gives
  // none or the frame has no buffer.
  PUCHAR CurrentFrameData();
  // Returns the bytes taken: count, or with `readable` set those before a sync (CopyLines).
  ULONG InterlacedWrite(BOOLEAN bottomUp, const UCHAR* bytes, ULONG count, ULONG readable, ULONG fieldCode,
                        BOOLEAN first, BOOLEAN last);
  void BreakFieldOrder(BOOLEAN bottomUp);
  // The completion rule: DataUsed, signal, status picture, then complete when
  // `target` bytes are written, else restart the frame. `frameFlags`: the frame's
  // KS_FRAME_INFO flags (woven fields) unless a status picture takes its place.
  // `begins`: a frame that completes here begins here (progressive writes).
  void CompleteFrame(PUCHAR data, ULONG dataUsed, ULONG target, ULONG frameFlags, BOOLEAN begins);
  // The frame flags go to the pin with the completion (CCapturePin::CompleteFrame). A
  // frame short of `target` is filled again from its start; when it holds a block that
  // lost chunks, its period counts as one without a picture (a marked frame goes out
  // as a dropped frame instead, so that its mark keeps its picture number).
  void FinishOrRestart(ULONG target, ULONG frameFlags, BOOLEAN begins);
  // A block the pin has no frame for: the rest of it is dropped; `counted`: it is a
  // picture (a progressive frame or the field that starts a woven one).
  void DropBlock(BOOLEAN counted);
  BOOLEAN SignalLocked() const;
  void CountFrameBegun() { __atomic_fetch_add(&m_FramesBegun, 1, __ATOMIC_RELAXED); }
  void ForgetFrame() override;
};
