// The stream parser: splits the FPGA's byte stream (video blocks and audio blocks,
// each behind a four-byte sync) into validated video and audio spans across transfer
// boundaries. Its state lives in the stream receiver (CStreamReceiver::m_Parser); the
// parse itself is CStreamParser, run on that state with an output: the receiver's
// video frame writer and audio sink, or a test's doubles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/source/avs_capture/video_copy.h"
#include "platform/kernel/kernel.h"

// Every block starts with 0x00 0xFF 0xFF and one of these markers.
constexpr UCHAR STREAM_MARKER_VIDEO_START = 0xC0;
constexpr UCHAR STREAM_MARKER_VIDEO_END = 0xC1;
constexpr UCHAR STREAM_MARKER_AUDIO = 0x58;

constexpr ULONG kStreamSyncBytes = 4;
constexpr ULONG kStreamHeaderBytes = 4;
constexpr ULONG kStreamTrailerBytes = 5;
constexpr ULONG kStreamAudioLengthBytes = 4;
// The unit the bridge moves the stream in: a block short by a multiple of it lost chunks.
constexpr ULONG kStreamChunkBytes = 16384;
// One second of 48 kHz 16-bit stereo: a longer announced audio block is a corrupted length.
constexpr ULONG kStreamMaxAudioBlock = 192000;

enum StreamParseState : ULONG {
  kParseIdle = 0,
  kParseHeaderPending = 1,
  kParseVideoData = 2,
  kParseTrailer = 3,  // a trailer straddling transfers, verified before the block closes
  kParseVideoClosed = 4,
  kParseLengthPending = 5,
  kParseAudioData = 6,
  kParseAudioDone = 7,
};

// A point of the period measurement: blocks counted and their samples.
struct StreamPeriodPoint {
  ULONGLONG Block;
  ULONGLONG Samples;
};
// Samples per block as the fraction Num / Den; Den 0: no bound.
struct StreamPeriodBound {
  ULONGLONG Num;
  ULONGLONG Den;
};
// The most points a hull of the measurement keeps (a steady source's need a handful).
constexpr ULONG kStreamPeriodHullPoints = 32;

struct StreamParserState {
  ULONG State;
  ULONG NextState;
  UCHAR Prefix[5];  // a header, trailer or audio length straddling transfers
  ULONG HeaderHeld;
  ULONG HeaderPending;
  ULONG TrailerHeld;
  ULONG TrailerPending;
  ULONG LengthHeld;
  ULONG LengthPending;
  ULONG TransfersParsed;
  ULONG AudioLength;
  ULONG AudioRemaining;
  ULONG Interlaced;
  ULONG FieldCode;
  ULONG BlockTotal;  // video bytes passed for the current block
  // First half: the last four stream bytes. Second half: scratch for a sync that
  // begins in them and ends in the next transfer.
  UCHAR BoundaryWindow[8];
  ULONG TopDown;  // the negotiated compression; 0 (RGB) writes bottom-up
  ULONG FrameSize;
  ULONG ExpectedBlockSize;
  UCHAR BlockId;
  ULONG UnexpectedStartCount;
  ULONG TrailerIdMismatchCount;
  ULONG LostChunkCount;
  // How many of the last stream bytes (0 to 4, the end of BoundaryWindow's first half)
  // are not yet consumed because they may begin a sync; in video data they are written
  // once they turn out to be payload.
  ULONG TailHeld;
  // A write has been made for the current block (the writers' "first" is its first).
  ULONG BlockWritten;
  // The current block began in a transfer the settle dropped: the rest of it is not
  // handed on either (the writer would take it for a block of its own).
  ULONG BlockMuted;
  // The period of the video blocks, from the audio block that follows each: it holds
  // that period's samples, and a steady source's cumulative samples stay within one of
  // blocks x the samples per block. Samples per second of the stream's audio as the
  // driver knows it (0: not known; kept by Reset). Whether a block has been met since
  // the reset, the id of the last one, the lost periods then and when it was taken
  // (BlockTime). The run: blocks in a row that fit one steady source, their count and
  // samples, the convex hulls of their points (block, cumulative samples) from the
  // run's start, and the samples per block they allow. The bounds of the runs before,
  // of the same source. The period told (0: none, or unknown), the audio rate it was
  // told at, and the blocks in a row whose bounds lay off it. The runs begun since the
  // reset.
  ULONG AudioRate;
  ULONG PeriodStarted;
  UCHAR PeriodLastId;
  LONG PeriodLostSeen;
  ULONGLONG PeriodLastTime;
  ULONG RunBlocks;
  ULONGLONG RunSamples;
  StreamPeriodPoint RunUpper[kStreamPeriodHullPoints];
  StreamPeriodPoint RunLower[kStreamPeriodHullPoints];
  ULONG RunUpperCount;
  ULONG RunLowerCount;
  StreamPeriodBound RunLo;
  StreamPeriodBound RunHi;
  StreamPeriodBound PriorLo;
  StreamPeriodBound PriorHi;
  ULONG PeriodInterval;
  ULONG PeriodRate;
  ULONG PeriodAstray;
  ULONG RunsBegun;
  // The period the receiver's timing row gives the frames (100 ns; 0: no row, the
  // frames carry the period measured; 10000000: a row of no known period; kept by
  // Reset), checked against the counts: whether they rule it out, whether the last
  // block counted did so by its own count alone, and from which run on (RunsBegun) a
  // run's bounds may give it back. The duration last told the output or stored (0:
  // unknown).
  ULONG RowInterval;
  ULONG RowAstray;
  ULONG RowRuledByBlock;
  ULONG RowAgainFromRun;
  ULONG DurationTold;
  // The FPGA numbers its video blocks (the id, modulo 256): a gap between two blocks
  // the parser took is periods the board lost before they reached the driver (its
  // buffer overflowed while the host was late). The last block's id, whether there is
  // one since the last reset or dropped transfer, and the periods lost in all (kept by
  // Reset). A gap of 256 periods or more shows only modulo 256; a pause of the stream,
  // in which the FPGA makes and numbers no periods, shows none.
  UCHAR LastBlockId;
  ULONG BlockIdKnown;
  volatile LONG LostBlocks;
  // Audio blocks still to pass over for fields the writer gave up after a loss (their
  // partners lost), so that the sound misses as many periods as the picture; and
  // whether the block being read is one.
  ULONG AudioBlocksToSkip;
  ULONG AudioSkipping;
};

// The sync search over `length` bytes: the marker (0xC0, 0xC1, 0x58) of the first
// sync the probe meets and in *offset the offset just after it; 0 and *offset =
// length when there is none. A buffer of 4 bytes or fewer is not searched; a sync in
// exactly the last four bytes is reported only when the probe's steps land on it
// (otherwise the parser carries those bytes into the next transfer). Scans runs of
// bytes that cannot hold a sync at memchr speed.
UCHAR FindStreamSync(const UCHAR* buffer, ULONG length, ULONG* offset);

// Pending means armed and not yet expired; a settle timer that was never armed (or
// has fired) is not pending.
BOOLEAN IsSettleTimerPending(PKTIMER timer);

// What the parse drives. All calls come from ParseStream, at DISPATCH_LEVEL in the
// receiver, with the parse lock held.
class CStreamParserOutput {
 public:
  // TRUE while the device's mode or format settle timer is pending: the transfer is
  // dropped (only its periods are counted).
  virtual BOOLEAN IsSettling() = 0;
  // A transfer was dropped: the video writer and the audio sink resynchronise.
  virtual void Resync() = 0;
  // Video payload of the current block. (interlaced, topDown) pick the writer's write;
  // fieldCode is 0 progressive, 1 or 2 for a field. `first` marks the block's first
  // write, `last` the write that closes it (after a verified trailer); a closing
  // write may carry no bytes (an end sync at a transfer's start) and still completes.
  virtual void WriteVideo(const UCHAR* bytes, ULONG count, ULONG interlaced, ULONG topDown, ULONG fieldCode,
                          BOOLEAN first, BOOLEAN last) = 0;
  // Video payload up to the first byte that may begin a sync among `count` of the
  // `readable` bytes (CopyVideoUntilSync): written as WriteVideo(bytes, taken, ...,
  // first, FALSE) would write it, and `taken` (at least 1) returned. Called for
  // progressive top-down and interlaced blocks, when the first byte cannot begin a
  // sync. The default searches, then writes.
  virtual ULONG WriteVideoUntilSync(const UCHAR* bytes, ULONG count, ULONG readable, ULONG interlaced,
                                    ULONG topDown, ULONG fieldCode, BOOLEAN first) {
    ULONG taken = CopyVideoUntilSync(nullptr, bytes, count, readable);
    WriteVideo(bytes, taken, interlaced, topDown, fieldCode, first, FALSE);
    return taken;
  }
  // Audio payload: count (at least 1) <= remaining, the block's bytes not yet delivered.
  virtual void PushAudio(const UCHAR* bytes, ULONG count, ULONG remaining) = 0;
  // The whole block about to be closed is not of the format's frame (or field) size:
  // larger, or smaller by what no lost chunks explain, it comes from a source of another
  // size. Comes just before the block's closing WriteVideo.
  virtual void BlockOfAnotherSize() {}
  // The whole block about to be closed is short of the format's frame (or field) by
  // whole chunks the bridge lost: its period reached the driver without a whole
  // picture. Comes just before the block's closing WriteVideo.
  virtual void BlockLostChunks() {}
  // The audio block about to start holds `bytes` fewer than its period's sound.
  virtual void AudioMissing(ULONG /*bytes*/) {}
  // The duration (100 ns) the frames carry by the stream, each time it changes. With
  // no timing row, the period of the video blocks measured so far: once known, and
  // 10000000 when the source's rate changed (or the audio rate it was known at), until
  // the new period is known. With a row, the row's period while the blocks' audio
  // counts allow it, and 10000000 from the first block whose counts rule it out until
  // they give it again (CStreamParser::SetRowInterval).
  virtual void FrameDurationChanged(LONGLONG /*interval*/) {}
  // When a block is taken (100 ns of a steady clock; 0: no clock): a block taken long
  // after the last does not follow it for the period's measure.
  virtual ULONGLONG BlockTime() { return 0; }
  // Periods were lost before the block just taken, whose field code is `fieldCode`:
  // returns how many periods the writer gives up for it (a woven frame's field whose
  // partner was lost, the one in progress or the block just taken), which count as
  // lost too.
  virtual ULONG PeriodsLost(ULONG /*fieldCode*/) { return 0; }

 protected:
  ~CStreamParserOutput() = default;
};

class CVideoFrameWriter;
class CAudioSink;
class CCaptureDevice;

// The output of the receiver's parse: the video frame writer's four writes, the audio
// sink (none: audio dropped) and the device's two settle timers (no device: never
// settling).
class CStreamWriterOutput final : public CStreamParserOutput {
 public:
  CStreamWriterOutput(CVideoFrameWriter* writer, CAudioSink* sink, CCaptureDevice* device)
      : m_pWriter(writer), m_pSink(sink), m_pDevice(device) {}
  BOOLEAN IsSettling() override;
  void Resync() override;
  void WriteVideo(const UCHAR* bytes, ULONG count, ULONG interlaced, ULONG topDown, ULONG fieldCode, BOOLEAN first,
                  BOOLEAN last) override;
  ULONG WriteVideoUntilSync(const UCHAR* bytes, ULONG count, ULONG readable, ULONG interlaced, ULONG topDown,
                            ULONG fieldCode, BOOLEAN first) override;
  void PushAudio(const UCHAR* bytes, ULONG count, ULONG remaining) override;
  void BlockOfAnotherSize() override;
  void BlockLostChunks() override;
  void AudioMissing(ULONG bytes) override;
  void FrameDurationChanged(LONGLONG interval) override;
  ULONGLONG BlockTime() override;
  ULONG PeriodsLost(ULONG fieldCode) override;

 private:
  CVideoFrameWriter* m_pWriter;
  CAudioSink* m_pSink;
  CCaptureDevice* m_pDevice;
};

// One pass of the parser over a transfer, on a state it does not own. Not locked:
// the caller serialises ParseStream and Reset on one state (the receiver's parse lock).
class CStreamParser {
 public:
  CStreamParser(StreamParserState* state, CStreamParserOutput* output) : m_S(*state), m_Out(output) {}

  // State, counters, held bytes and the measured period cleared, the boundary window
  // filled with 0x80; the top-down flag, the frame size, the audio rate, the count of
  // lost periods and the row's period are kept (the counts check it afresh).
  static void Reset(StreamParserState* state);
  // The period the receiver's timing row gives the frames (100 ns; 0: none, the frames
  // carry the period measured; 10000000 or more: a row of no known period). A row of
  // another period than the last is taken where the counts so far allow it; the same
  // period again keeps the counts' verdict. Not locked, as ParseStream.
  static void SetRowInterval(StreamParserState* state, LONGLONG interval);
  // The duration the frames carry by the stream (100 ns; 10000000: unknown), as
  // FrameDurationChanged last told it or SetRowInterval set it.
  static LONGLONG FrameDuration(const StreamParserState& state);

  // The bytes of one completed, non-empty transfer, in stream order.
  void ParseStream(const UCHAR* bytes, ULONG length);
  // The measured period's bounds, Run and Prior together (samples per block; Den 0:
  // no bound).
  static void PeriodBounds(const StreamParserState& state, StreamPeriodBound* lo, StreamPeriodBound* hi);

  // The next state for a marker met in `state` (the marker table); a start marker
  // inside video data counts as unexpected.
  ULONG SelectNextState(ULONG state, UCHAR marker);
  // Decodes a header into the state; TRUE when its checksum holds.
  BOOLEAN ParseVideoHeader(const UCHAR* header);
  // TRUE when the trailer carries the block id and its checksum holds; an id
  // mismatch is counted.
  BOOLEAN CheckTrailer(const UCHAR* trailer);

 private:
  // Acts on a marker whose sync ends at `offset`; `tail` is the video payload before
  // the sync not yet written. Returns where the scan goes on (`length` when a prefix
  // straddles into the next transfer).
  ULONG HandleMarker(UCHAR marker, const UCHAR* bytes, ULONG length, ULONG offset, const UCHAR* tail,
                     ULONG tailCount);
  ULONG HoldPrefix(const UCHAR* bytes, ULONG count, ULONG* held, ULONG* pending, ULONG state, ULONG length);
  ULONG CompletePrefix(const UCHAR* bytes, ULONG length);
  ULONG ResolveHeldTail(const UCHAR* bytes, ULONG length, BOOLEAN* consumed);
  ULONG ScanVideo(const UCHAR* bytes, ULONG length, ULONG offset);
  ULONG ScanMarkers(const UCHAR* bytes, ULONG length, ULONG offset);
  ULONG DeliverAudio(const UCHAR* bytes, ULONG length, ULONG offset);
  ULONG StartAudio(ULONG audioLength, ULONG offset);
  void Parse(const UCHAR* bytes, ULONG length);
  // The audio block after a closed video block: one period and its samples.
  void CountPeriod(ULONG audioLength);
  // The run ends before or after the block just met (its bounds join the prior ones).
  void EndRun();
  // FALSE when no steady source gives the run and the block: the run ends after it.
  BOOLEAN AddRunPoint(ULONG samples);
  void DecidePeriod();
  // The row's period against the counts, after a block of `samples` counted (`steady`:
  // it kept its run).
  void CheckRow(BOOLEAN steady, ULONG samples);
  void TellPeriod(ULONG interval);
  // Tells the output the frames' duration when it changed.
  void TellDuration();
  // A video block whose header holds: the periods lost since the last one.
  void CountBlock();
  // A video block whose header holds begins: counted, its data read from here.
  void BeginBlock();
  void WriteVideoBytes(const UCHAR* bytes, ULONG count, BOOLEAN last);
  ULONG WriteVideoUntilSync(const UCHAR* bytes, ULONG count, ULONG readable);
  void CloseBlock(const UCHAR* tail, ULONG tailCount);
  ULONG HoldTail(const UCHAR* bytes, ULONG length, ULONG scanFrom);
  void UpdateWindow(const UCHAR* bytes, ULONG length);

  StreamParserState& m_S;
  CStreamParserOutput* m_Out;
  // Parsing a transfer of the settle: blocks are not counted as taken.
  BOOLEAN m_Settling = FALSE;
};
