// The stream parser and the receiver's parser operations.
#include "driver/source/avs_capture/stream_parser.h"

#include <cstring>

#include "driver/source/avs_capture/audio_sink.h"
#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/capture_format.h"
#include "driver/source/avs_capture/capture_pin.h"
#include "driver/source/avs_capture/frame_writer.h"
#include "driver/source/avs_capture/stream_receiver.h"

namespace {

constexpr UCHAR kSyncByte0 = 0x00;
constexpr UCHAR kSyncByte1 = 0xFF;
// Video bytes searched and then handed to the writer in one piece: small enough that
// the writer's copy reads them from cache right after the search did.
constexpr ULONG kVideoScanChunk = 64 * 1024;

// The measured period. A run holds at most this many blocks (its products stay within
// 64 bits), then its bounds join the prior ones and a new run starts.
constexpr ULONGLONG kPeriodMaxRunBlocks = 0x10000;
// A period told stands while the bounds lie within 50 ppm of it, and for this many
// blocks in a row beyond them.
constexpr ULONG kPeriodAstrayBlocks = 8;
// A block taken this long after the last one (100 ns) does not follow it: the stream
// stopped in between (its source went away and came back), whatever its id says.
constexpr ULONGLONG kPeriodGapTicks = 2500000;
// The rates the boards send their sound at.
const ULONG kStreamAudioRates[] = {48000, 44100, 32000};

inline BOOLEAN IsStreamMarker(UCHAR b) {
  return b == STREAM_MARKER_VIDEO_START || b == STREAM_MARKER_VIDEO_END || b == STREAM_MARKER_AUDIO;
}

inline ULONG ReadBigEndian32(const UCHAR* p) {
  return (static_cast<ULONG>(p[0]) << 24) | (static_cast<ULONG>(p[1]) << 16) | (static_cast<ULONG>(p[2]) << 8) |
         p[3];
}

// TRUE when the `count` bytes (1 to 4) are the start of a sync: 00, 00 FF, 00 FF FF,
// or a whole sync with a known marker.
BOOLEAN IsSyncPrefix(const UCHAR* p, ULONG count) {
  if (count >= 1 && p[0] != kSyncByte0) return FALSE;
  if (count >= 2 && p[1] != kSyncByte1) return FALSE;
  if (count >= 3 && p[2] != kSyncByte1) return FALSE;
  if (count >= 4 && !IsStreamMarker(p[3])) return FALSE;
  return TRUE;
}

// 00 FF FF stand at `at`: the marker with *offset just after it when it is one of the
// three, else 0 with the probe moved on (a marker 00 may begin the next sync).
inline UCHAR TakeMarker(const UCHAR* buffer, ULONG at, ULONG* probe, ULONG* offset) {
  UCHAR marker = buffer[at + 3];
  if (IsStreamMarker(marker)) {
    *offset = at + 4;
    return marker;
  }
  *probe = at + (marker == 0x00 ? 3 : 4);
  return 0;
}

// a < b, both bounded.
BOOLEAN BoundBelow(const StreamPeriodBound& a, const StreamPeriodBound& b) {
  return a.Num * b.Den < b.Num * a.Den;  // numerators below 2^32, denominators 2^16 at most
}

// The higher lower bound and the lower upper bound.
StreamPeriodBound HigherLo(const StreamPeriodBound& a, const StreamPeriodBound& b) {
  if (a.Den == 0) return b;
  if (b.Den == 0) return a;
  return BoundBelow(a, b) ? b : a;
}
StreamPeriodBound LowerHi(const StreamPeriodBound& a, const StreamPeriodBound& b) {
  if (a.Den == 0) return b;
  if (b.Den == 0) return a;
  return BoundBelow(a, b) ? a : b;
}

// No samples per block lie between the bounds.
BOOLEAN BoundsApart(const StreamPeriodBound& lo, const StreamPeriodBound& hi) {
  return lo.Den != 0 && hi.Den != 0 && BoundBelow(hi, lo);
}

// Twice the signed area of o, a, b: above 0 when they turn left.
LONGLONG Turn(const StreamPeriodPoint& o, const StreamPeriodPoint& a, const StreamPeriodPoint& b) {
  const LONGLONG ax = static_cast<LONGLONG>(a.Block - o.Block);
  const LONGLONG ay = static_cast<LONGLONG>(a.Samples - o.Samples);
  const LONGLONG bx = static_cast<LONGLONG>(b.Block - o.Block);
  const LONGLONG by = static_cast<LONGLONG>(b.Samples - o.Samples);
  return ax * by - ay * bx;
}

// The duration the frames carry by the stream (0: unknown): without a row the period
// measured, with one its period unless the counts rule it out.
ULONG DurationOf(const StreamParserState& s) {
  if (s.RowInterval == 0) return s.PeriodInterval;
  return s.RowAstray || s.RowInterval >= kFrameDurationUnknown ? 0 : s.RowInterval;
}

// The row's period is read at the audio rate the driver knows and at each other rate
// the boards send: the source may have changed its sound's rate since the driver
// learnt it (the HDMI receiver tells 48 kHz until it has measured the source's), and a
// steady picture keeps its period whatever its sound. Bounds that allow blocks of the
// period at one of the rates (within 50 ppm) allow it; a missing bound allows any.
typedef BOOLEAN (*StreamBoundsTest)(LONGLONG, ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG, ULONG);

// `test` holds for the bounds at the known rate or at one of the other rates.
BOOLEAN AtAnyRate(StreamBoundsTest test, ULONG interval, const StreamPeriodBound& lo, const StreamPeriodBound& hi,
                  ULONG known) {
  if (test(interval, lo.Num, lo.Den, hi.Num, hi.Den, known)) return TRUE;
  for (ULONG rate : kStreamAudioRates) {
    if (rate != known && test(interval, lo.Num, lo.Den, hi.Num, hi.Den, rate)) return TRUE;
  }
  return FALSE;
}

BOOLEAN RowAllowed(ULONG interval, const StreamPeriodBound& lo, const StreamPeriodBound& hi, ULONG known) {
  return lo.Den == 0 || hi.Den == 0 || AtAnyRate(StreamPeriodWithinBounds, interval, lo, hi, known);
}
// Bounds that lie within 50 ppm of the period's samples per block at one of the rates
// tell it, and no period further off.
BOOLEAN RowTold(ULONG interval, const StreamPeriodBound& lo, const StreamPeriodBound& hi, ULONG known) {
  return lo.Den != 0 && hi.Den != 0 && AtAnyRate(StreamBoundsHoldPeriod, interval, lo, hi, known);
}

// Adds the run's newest point to its upper or lower hull; a full hull gives up its
// oldest point but the start.
void AddToHull(StreamPeriodPoint* hull, ULONG* count, const StreamPeriodPoint& p, BOOLEAN upper) {
  ULONG n = *count;
  while (n >= 2) {
    const LONGLONG turn = Turn(hull[n - 2], hull[n - 1], p);
    if (upper ? turn < 0 : turn > 0) break;
    n -= 1;
  }
  if (n == kStreamPeriodHullPoints) {
    memmove(hull + 1, hull + 2, (n - 2) * sizeof(*hull));
    n -= 1;
  }
  hull[n] = p;
  *count = n + 1;
}

}  // namespace

UCHAR FindStreamSync(const UCHAR* buffer, ULONG length, ULONG* offset) {
  *offset = length;
  if (length <= kStreamSyncBytes) return 0;
  const ULONG end = length - 4;  // the probe runs while i < end
  ULONG i = 0;
  while (i < end) {
    if (buffer[i + 2] != 0xFF) {
      // The probe now steps by two, testing bytes i+4, i+6 ... until one is 0xFF.
      // Find the next 0xFF of either parity among the bytes a probe can test (up to
      // length - 3) and move to the probe position that meets it.
      ULONG from = i + 3;
      ULONG last = length - 3;
      if (from > last) return 0;
      const void* hit = memchr(buffer + from, 0xFF, last - from + 1);
      if (!hit) return 0;
      ULONG q = static_cast<ULONG>(static_cast<const UCHAR*>(hit) - buffer);
      i = ((q - i) % 2 == 0) ? q - 2 : q - 1;
      continue;
    }
    if (buffer[i + 1] == 0xFF) {
      // A sync could start at i.
      if (buffer[i] != 0x00) {
        i += 3;
        continue;
      }
      if (UCHAR marker = TakeMarker(buffer, i, &i, offset)) return marker;
    } else {
      // A sync could start at i + 1.
      if (buffer[i + 3] != 0xFF) {
        i += 3;
        continue;
      }
      if (buffer[i + 1] != 0x00) {
        i += 4;
        continue;
      }
      if (UCHAR marker = TakeMarker(buffer, i + 1, &i, offset)) return marker;
    }
  }
  return 0;
}

BOOLEAN IsSettleTimerPending(PKTIMER timer) {
  // In the timer queue means armed and not yet expired.
  return *reinterpret_cast<volatile UCHAR*>(&timer->Header.Inserted) != 0;
}

void CStreamParser::Reset(StreamParserState* state) {
  ULONG topDown = state->TopDown;
  ULONG frameSize = state->FrameSize;
  ULONG audioRate = state->AudioRate;
  ULONG row = state->RowInterval;
  LONG lost = InterlockedCompareExchange(&state->LostBlocks, 0, 0);
  memset(state, 0, sizeof(*state));
  memset(state->BoundaryWindow, 0x80, sizeof(state->BoundaryWindow));
  state->TopDown = topDown;
  state->FrameSize = frameSize;
  state->AudioRate = audioRate;
  state->LostBlocks = lost;
  state->RowInterval = row;
  state->DurationTold = DurationOf(*state);
}

void CStreamParser::SetRowInterval(StreamParserState* state, LONGLONG interval) {
  StreamParserState& s = *state;
  const ULONG row = interval <= 0                       ? 0
                    : interval >= kFrameDurationUnknown ? static_cast<ULONG>(kFrameDurationUnknown)
                                                        : static_cast<ULONG>(interval);
  if (row != s.RowInterval) {
    // Another row: its period stands unless what was counted so far rules it out.
    s.RowInterval = row;
    s.RowAstray = 0;
    s.RowRuledByBlock = 0;
    StreamPeriodBound lo, hi;
    PeriodBounds(s, &lo, &hi);
    if (row != 0 && row < kFrameDurationUnknown && s.AudioRate != 0 && !RowAllowed(row, lo, hi, s.AudioRate)) {
      s.RowAstray = 1;
      s.RowAgainFromRun = s.RunsBegun + 1;
    }
  }
  s.DurationTold = DurationOf(s);
}

LONGLONG CStreamParser::FrameDuration(const StreamParserState& state) {
  const ULONG duration = DurationOf(state);
  return duration ? duration : kFrameDurationUnknown;
}

ULONG CStreamParser::SelectNextState(ULONG state, UCHAR marker) {
  switch (state) {
    case kParseIdle:
      return marker == STREAM_MARKER_VIDEO_START ? kParseHeaderPending : kParseIdle;
    case kParseVideoData:
      if (marker == STREAM_MARKER_VIDEO_START) {
        m_S.UnexpectedStartCount += 1;
        return kParseIdle;
      }
      return marker == STREAM_MARKER_VIDEO_END ? kParseTrailer : kParseIdle;
    case kParseVideoClosed:
      return marker == STREAM_MARKER_AUDIO ? kParseLengthPending : kParseIdle;
    case kParseAudioData:
    case kParseAudioDone:
      return marker == STREAM_MARKER_VIDEO_START ? kParseHeaderPending : kParseIdle;
    default:
      return kParseIdle;
  }
}

BOOLEAN CStreamParser::ParseVideoHeader(const UCHAR* header) {
  m_S.BlockId = header[0];
  m_S.Interlaced = (header[2] & 0x01) ? 0 : 1;
  m_S.FieldCode = m_S.Interlaced ? ((header[2] & 0x80) ? 2 : 1) : 0;
  m_S.ExpectedBlockSize = m_S.FrameSize >> m_S.Interlaced;
  return header[3] == static_cast<UCHAR>(header[0] + header[1] + header[2] - 0x40);
}

BOOLEAN CStreamParser::CheckTrailer(const UCHAR* trailer) {
  if (trailer[0] != m_S.BlockId) {
    m_S.TrailerIdMismatchCount += 1;
    return FALSE;
  }
  return trailer[4] == static_cast<UCHAR>(trailer[0] + trailer[1] + trailer[2] + trailer[3] - 0x3F);
}

void CStreamParser::WriteVideoBytes(const UCHAR* bytes, ULONG count, BOOLEAN last) {
  if (count == 0 && !last) return;
  if (m_S.BlockMuted) {
    m_S.BlockTotal = last ? 0 : m_S.BlockTotal + count;
    m_S.BlockWritten = 0;
    if (last) m_S.BlockMuted = 0;
    return;
  }
  BOOLEAN first = m_S.BlockWritten ? FALSE : TRUE;
  m_S.BlockWritten = 1;
  m_Out->WriteVideo(bytes, count, m_S.Interlaced, m_S.TopDown, m_S.FieldCode, first, last);
  if (last) {
    m_S.BlockTotal = 0;
    m_S.BlockWritten = 0;
  } else {
    m_S.BlockTotal += count;
  }
}

ULONG CStreamParser::WriteVideoUntilSync(const UCHAR* bytes, ULONG count, ULONG readable) {
  // Nothing to take when the first byte may begin a sync.
  if (bytes[0] == 0xFF || (bytes[0] == kSyncByte0 && readable > 1 && bytes[1] == 0xFF)) return 0;
  if (m_S.BlockMuted) {
    const ULONG searched = CopyVideoUntilSync(nullptr, bytes, count, readable);
    m_S.BlockTotal += searched;
    return searched;
  }
  BOOLEAN first = m_S.BlockWritten ? FALSE : TRUE;
  ULONG taken =
      m_Out->WriteVideoUntilSync(bytes, count, readable, m_S.Interlaced, m_S.TopDown, m_S.FieldCode, first);
  m_S.BlockWritten = 1;
  m_S.BlockTotal += taken;
  return taken;
}

// Called once the trailer is verified; `tail` is the payload before the end sync
// not yet written.
void CStreamParser::CloseBlock(const UCHAR* tail, ULONG tailCount) {
  ULONG total = m_S.BlockTotal + tailCount;
  ULONG expected = m_S.ExpectedBlockSize;
  // A block the settle cut into is no fault of the stream's, nor a frame to tell of.
  const BOOLEAN whole = !m_S.BlockMuted;
  const BOOLEAN lostChunks = total > 0 && total < expected && (expected - total) % kStreamChunkBytes == 0;
  if (whole && lostChunks) m_S.LostChunkCount += 1;
  // A whole block of another size than the format's frame (field) comes from a source
  // of another size, whatever part of it a frame could take; one short by whole chunks
  // is the format's, with chunks lost on the way.
  if (whole && expected != 0 && total > 0 && total != expected) {
    if (lostChunks)
      m_Out->BlockLostChunks();
    else
      m_Out->BlockOfAnotherSize();
  }
  WriteVideoBytes(tail, tailCount, TRUE);
  m_S.State = kParseVideoClosed;
}

void CStreamParser::PeriodBounds(const StreamParserState& state, StreamPeriodBound* lo, StreamPeriodBound* hi) {
  *lo = HigherLo(state.PriorLo, state.RunLo);
  *hi = LowerHi(state.PriorHi, state.RunHi);
}

void CStreamParser::TellPeriod(ULONG interval) {
  m_S.PeriodInterval = interval;
  m_S.PeriodAstray = 0;
  TellDuration();
}

void CStreamParser::TellDuration() {
  const ULONG duration = DurationOf(m_S);
  if (duration == m_S.DurationTold) return;
  m_S.DurationTold = duration;
  m_Out->FrameDurationChanged(duration ? static_cast<LONGLONG>(duration) : kFrameDurationUnknown);
}

void CStreamParser::EndRun() {
  m_S.PriorLo = HigherLo(m_S.PriorLo, m_S.RunLo);
  m_S.PriorHi = LowerHi(m_S.PriorHi, m_S.RunHi);
  m_S.RunBlocks = 0;
  m_S.RunSamples = 0;
  m_S.RunUpper[0] = m_S.RunLower[0] = StreamPeriodPoint{0, 0};
  m_S.RunUpperCount = m_S.RunLowerCount = 1;
  m_S.RunLo = m_S.RunHi = StreamPeriodBound{0, 0};
  m_S.RunsBegun += 1;
}

// Between two points i and j of a steady source the samples differ by less than one
// from (j - i) x the samples per block: those lie within (dC -+ 1) / (j - i). The
// tightest such bounds of the new point come from the hulls' points.
BOOLEAN CStreamParser::AddRunPoint(ULONG samples) {
  const StreamPeriodPoint p{m_S.RunBlocks + 1ull, m_S.RunSamples + samples};
  StreamPeriodBound lo = m_S.RunLo, hi = m_S.RunHi;
  for (ULONG k = 0; k < m_S.RunLowerCount; ++k) {
    const StreamPeriodPoint& q = m_S.RunLower[k];
    const ULONGLONG d = p.Samples - q.Samples;
    lo = HigherLo(lo, StreamPeriodBound{d ? d - 1 : 0, p.Block - q.Block});
  }
  for (ULONG k = 0; k < m_S.RunUpperCount; ++k) {
    const StreamPeriodPoint& q = m_S.RunUpper[k];
    hi = LowerHi(hi, StreamPeriodBound{p.Samples - q.Samples + 1, p.Block - q.Block});
  }
  if (BoundsApart(lo, hi)) {
    // No steady source gives the run and this block: a length gone wrong, a block cut
    // short or a new rate. The run ends and the next starts after this block.
    EndRun();
    return FALSE;
  }
  m_S.RunLo = lo;
  m_S.RunHi = hi;
  m_S.RunBlocks += 1;
  m_S.RunSamples = p.Samples;
  AddToHull(m_S.RunUpper, &m_S.RunUpperCount, p, TRUE);
  AddToHull(m_S.RunLower, &m_S.RunLowerCount, p, FALSE);
  if (BoundsApart(HigherLo(m_S.PriorLo, lo), LowerHi(m_S.PriorHi, hi))) {
    // The run is steady but not the source the runs before it were: the rate changed.
    // What was measured before goes, and the period is unknown until the run tells it.
    m_S.PriorLo = m_S.PriorHi = StreamPeriodBound{0, 0};
    if (m_S.PeriodInterval != 0) TellPeriod(0);
  }
  return TRUE;
}

void CStreamParser::DecidePeriod() {
  const ULONG rate = m_S.AudioRate;
  StreamPeriodBound lo, hi;
  PeriodBounds(m_S, &lo, &hi);
  if (rate == 0 || lo.Den == 0 || hi.Den == 0) return;
  if (m_S.PeriodInterval != 0 && m_S.PeriodRate == rate) {
    if (StreamPeriodWithinBounds(m_S.PeriodInterval, lo.Num, lo.Den, hi.Num, hi.Den, rate)) {
      m_S.PeriodAstray = 0;
      return;
    }
    if (++m_S.PeriodAstray < kPeriodAstrayBlocks) return;
  }
  m_S.PeriodAstray = 0;
  const ULONG interval = static_cast<ULONG>(StreamPeriodOfBounds(lo.Num, lo.Den, hi.Num, hi.Den, rate));
  if (interval == 0 && m_S.PeriodInterval == 0) return;
  m_S.PeriodRate = rate;
  if (interval != m_S.PeriodInterval) TellPeriod(interval);
}

void CStreamParser::CountPeriod(ULONG audioLength) {
  const UCHAR id = m_S.BlockId;
  const LONG lost = InterlockedCompareExchange(&m_S.LostBlocks, 0, 0);
  const BOOLEAN started = m_S.PeriodStarted != 0;
  const ULONGLONG now = m_Out->BlockTime();
  const BOOLEAN late = now != 0 && m_S.PeriodLastTime != 0 && now - m_S.PeriodLastTime > kPeriodGapTicks;
  const BOOLEAN follows =
      started && !late && id == static_cast<UCHAR>(m_S.PeriodLastId + 1) && lost == m_S.PeriodLostSeen;
  m_S.PeriodStarted = 1;
  m_S.PeriodLastId = id;
  m_S.PeriodLostSeen = lost;
  m_S.PeriodLastTime = now;
  const BOOLEAN ruledByLast = m_S.RowRuledByBlock != 0;
  m_S.RowRuledByBlock = 0;
  // The first block after the reset may have begun before it: the run starts after it.
  if (!started) {
    EndRun();
    return;
  }
  // A run holds blocks in a row: after a block not taken, lost, or long before (the
  // counts of a source that stopped start afresh when it comes back), the next starts
  // here.
  if (!follows) EndRun();
  if (audioLength % kAudioSampleBytes != 0) {
    // Not whole 16-bit stereo samples: not a length to measure by.
    EndRun();
    return;
  }
  if (audioLength == 0) {
    // No sound with the block: the stream's sound stopped (or has not begun), and what
    // was counted before times nothing after it. Nor does the block tell its period,
    // and the first with sound again may hold only part of its period's: the count
    // starts after it. A row the block before ruled out by its own count alone stands
    // again: that count may have been cut short as the sound stopped.
    EndRun();
    m_S.PriorLo = m_S.PriorHi = StreamPeriodBound{0, 0};
    m_S.PeriodStarted = 0;
    if (m_S.PeriodInterval != 0) TellPeriod(0);
    if (ruledByLast) {
      m_S.RowAstray = 0;
      TellDuration();
    }
    return;
  }
  if (m_S.RunBlocks >= kPeriodMaxRunBlocks) EndRun();
  const ULONG samples = audioLength / kAudioSampleBytes;
  const BOOLEAN steady = AddRunPoint(samples);
  DecidePeriod();
  CheckRow(steady, samples);
}

// The second board's frames carry the period of the timing row its receiver detected,
// which it detects only a while after the source changed: the counts tell sooner that
// the blocks no longer come at that period. From the first block whose counts rule it
// out the frames carry unknown, until a run begun after that block lies within 50 ppm
// of it: a source back at the row's rate, not bounds that only have not yet drifted
// off it. A new row is SetRowInterval's.
void CStreamParser::CheckRow(BOOLEAN steady, ULONG samples) {
  const ULONG row = m_S.RowInterval;
  if (row == 0 || row >= kFrameDurationUnknown || m_S.AudioRate == 0) return;
  if (!m_S.RowAstray) {
    // The bounds of the counts so far; a block that broke its run, by its own count
    // alone: a source that began afresh at the same rate (a new mode of the same
    // period) moves the count a sample or two, a new rate may move it by many.
    StreamPeriodBound lo, hi;
    if (steady) {
      PeriodBounds(m_S, &lo, &hi);
    } else {
      lo = StreamPeriodBound{samples - 1ull, 1};
      hi = StreamPeriodBound{samples + 1ull, 1};
    }
    if (RowAllowed(row, lo, hi, m_S.AudioRate)) return;
    m_S.RowAstray = 1;
    m_S.RowRuledByBlock = steady ? 0 : 1;
    // The run a break began holds only blocks after it; a run that holds this block
    // and those before it cannot give the row back.
    m_S.RowAgainFromRun = m_S.RunsBegun + (steady ? 1 : 0);
  } else {
    if (m_S.RunsBegun < m_S.RowAgainFromRun || !RowTold(row, m_S.RunLo, m_S.RunHi, m_S.AudioRate)) return;
    m_S.RowAstray = 0;
  }
  TellDuration();
}

void CStreamParser::CountBlock() {
  if (m_S.BlockIdKnown) {
    // Only the ids tell lost periods: the time since the last block cannot, for the
    // stream pauses (no signal) without numbering periods it did not make.
    const ULONG lost = static_cast<UCHAR>(m_S.BlockId - m_S.LastBlockId - 1);
    if (lost) {
      // A woven frame is not made of fields from two frames: the writer gives up the
      // one whose partner went, and the sound passes over as many periods.
      const ULONG givenUp = m_S.Interlaced ? m_Out->PeriodsLost(m_S.FieldCode) : 0;
      m_S.AudioBlocksToSkip += givenUp;
      InterlockedExchangeAdd(&m_S.LostBlocks, static_cast<LONG>(lost + givenUp));
    }
  }
  m_S.LastBlockId = m_S.BlockId;
  m_S.BlockIdKnown = 1;
}

void CStreamParser::BeginBlock() {
  // The settle's own parse counts periods only.
  if (!m_Settling) CountBlock();
  m_S.BlockMuted = 0;
  m_S.State = kParseVideoData;
  m_S.BlockTotal = 0;
  m_S.BlockWritten = 0;
}

ULONG CStreamParser::StartAudio(ULONG audioLength, ULONG offset) {
  m_S.AudioLength = audioLength;
  if (audioLength > kStreamMaxAudioBlock) {
    // No real block is that long: a corrupted length, not a reason to skip the stream.
    m_S.AudioRemaining = 0;
    m_S.State = kParseIdle;
    return offset;
  }
  // Every audio length comes right after a closed video block: one period. One that
  // holds less than its period's sound at the period the stream had up to it (the
  // board's receiver muted while its audio was set up) leaves the rest's place empty:
  // the sound after it stays in step with the picture. Not a block whose sound is
  // passed over, nor one the settle's parse reads.
  const ULONG interval = DurationOf(m_S);
  if (!m_Settling && m_S.AudioBlocksToSkip == 0 && interval != 0 && interval < kFrameDurationUnknown &&
      m_S.AudioRate != 0) {
    const ULONGLONG expected = (static_cast<ULONGLONG>(m_S.AudioRate) * interval + 5000000) / 10000000;
    const ULONG samples = audioLength / kAudioSampleBytes;
    if (samples + 2 < expected) m_Out->AudioMissing(static_cast<ULONG>(expected - samples) * kAudioSampleBytes);
  }
  CountPeriod(audioLength);
  m_S.AudioSkipping = m_S.AudioBlocksToSkip != 0;
  if (m_S.AudioSkipping) m_S.AudioBlocksToSkip -= 1;
  m_S.AudioRemaining = audioLength;
  m_S.State = audioLength ? kParseAudioData : kParseAudioDone;
  return offset;
}

// A header, trailer or length that the next transfer completes: its first bytes wait
// in the prefix buffer (fewer than the prefix's size, so they always fit).
ULONG CStreamParser::HoldPrefix(const UCHAR* bytes, ULONG count, ULONG* held, ULONG* pending, ULONG state,
                                ULONG length) {
  memcpy(m_S.Prefix, bytes, count);
  *held = count;
  *pending = 1;
  m_S.State = state;
  return length;
}

ULONG CStreamParser::HandleMarker(UCHAR marker, const UCHAR* bytes, ULONG length, ULONG offset, const UCHAR* tail,
                                  ULONG tailCount) {
  ULONG next = SelectNextState(m_S.State, marker);
  m_S.NextState = next;
  ULONG available = length - offset;
  switch (next) {
    case kParseHeaderPending:
      if (available >= kStreamHeaderBytes) {
        if (!ParseVideoHeader(bytes + offset)) {
          m_S.State = kParseIdle;
          return offset;
        }
        BeginBlock();
        return offset + kStreamHeaderBytes;
      }
      return HoldPrefix(bytes + offset, available, &m_S.HeaderHeld, &m_S.HeaderPending, kParseHeaderPending, length);
    case kParseTrailer:
      if (available >= kStreamTrailerBytes) {
        if (!CheckTrailer(bytes + offset)) {
          // The frame in progress is not completed; the writer reuses it.
          m_S.State = kParseIdle;
          return offset;
        }
        CloseBlock(tail, tailCount);
        return offset + kStreamTrailerBytes;
      }
      // The block closes once the trailer is verified in the next transfer.
      WriteVideoBytes(tail, tailCount, FALSE);
      return HoldPrefix(bytes + offset, available, &m_S.TrailerHeld, &m_S.TrailerPending, kParseTrailer, length);
    case kParseLengthPending:
      if (available >= kStreamAudioLengthBytes)
        return StartAudio(ReadBigEndian32(bytes + offset), offset + kStreamAudioLengthBytes);
      return HoldPrefix(bytes + offset, available, &m_S.LengthHeld, &m_S.LengthPending, kParseLengthPending, length);
    default:
      // An unexpected marker abandons the block in progress.
      m_S.State = kParseIdle;
      return offset;
  }
}

ULONG CStreamParser::CompletePrefix(const UCHAR* bytes, ULONG length) {
  ULONG* held;
  ULONG need;
  if (m_S.HeaderPending) {
    held = &m_S.HeaderHeld;
    need = kStreamHeaderBytes;
  } else if (m_S.TrailerPending) {
    held = &m_S.TrailerHeld;
    need = kStreamTrailerBytes;
  } else {
    held = &m_S.LengthHeld;
    need = kStreamAudioLengthBytes;
  }
  if (*held > need) *held = need;  // never from a sound state; keeps the copy inside Prefix
  ULONG take = need - *held;
  if (take > length) take = length;
  memcpy(m_S.Prefix + *held, bytes, take);
  *held += take;
  if (*held < need) return length;
  *held = 0;

  if (m_S.HeaderPending) {
    m_S.HeaderPending = 0;
    if (ParseVideoHeader(m_S.Prefix)) {
      BeginBlock();
    } else {
      m_S.State = m_S.NextState = kParseIdle;
    }
  } else if (m_S.TrailerPending) {
    m_S.TrailerPending = 0;
    if (CheckTrailer(m_S.Prefix))
      CloseBlock(nullptr, 0);
    else
      m_S.State = m_S.NextState = kParseIdle;
  } else {
    m_S.LengthPending = 0;
    take = StartAudio(ReadBigEndian32(m_S.Prefix), take);
  }
  memset(m_S.Prefix, 0, sizeof(m_S.Prefix));
  return take;
}

// The bytes held at the last transfer's end may begin a sync that this transfer
// completes. Joins them with this transfer's first bytes: a sync found is handled; bytes
// that cannot begin one are payload (written in video data); bytes still undecided
// (a tiny transfer) stay held.
ULONG CStreamParser::ResolveHeldTail(const UCHAR* bytes, ULONG length, BOOLEAN* consumed) {
  ULONG held = m_S.TailHeld;
  m_S.TailHeld = 0;
  *consumed = FALSE;
  UCHAR joined[8];
  memcpy(joined, m_S.BoundaryWindow + 4 - held, held);
  ULONG more = length < 4 ? length : 4;
  memcpy(joined + held, bytes, more);
  memcpy(m_S.BoundaryWindow + 4, joined + held, more);
  ULONG total = held + more;
  BOOLEAN video = m_S.State == kParseVideoData;
  for (ULONG w = 0; w < held; ++w) {
    ULONG available = total - w < 4 ? total - w : 4;
    if (!IsSyncPrefix(joined + w, available)) continue;
    if (video) WriteVideoBytes(joined, w, FALSE);
    if (available < 4) {
      m_S.TailHeld = total - w;
      *consumed = TRUE;
      return length;
    }
    return HandleMarker(joined[w + 3], bytes, length, w + 4 - held, nullptr, 0);
  }
  if (video) WriteVideoBytes(joined, held, FALSE);
  return 0;
}

// Bytes at the end of the unconsumed span [scanFrom, length) that may begin a sync
// finished by the next transfer.
ULONG CStreamParser::HoldTail(const UCHAR* bytes, ULONG length, ULONG scanFrom) {
  ULONG span = length - scanFrom;
  for (ULONG k = span < 4 ? span : 4; k > 0; --k) {
    if (IsSyncPrefix(bytes + length - k, k)) {
      m_S.TailHeld = k;
      return k;
    }
  }
  m_S.TailHeld = 0;
  return 0;
}

ULONG CStreamParser::ScanVideo(const UCHAR* bytes, ULONG length, ULONG offset) {
  for (;;) {
    // Progressive top-down and interlaced payload up to the first byte that may begin
    // a sync is copied as it is searched, a chunk at a time; from that byte, for the
    // transfer's last four bytes and for progressive bottom-up writes, the probe decides.
    if ((m_S.Interlaced || m_S.TopDown) && length - offset > kStreamSyncBytes) {
      ULONG span = length - offset - kStreamSyncBytes;
      offset += WriteVideoUntilSync(bytes + offset, span < kVideoScanChunk ? span : kVideoScanChunk, length - offset);
    }
    ULONG rest = length - offset;
    // A search over chunk + 4 bytes finds every sync that starts in the chunk.
    ULONG window = rest > kVideoScanChunk + 4 ? kVideoScanChunk + 4 : rest;
    ULONG found = 0;
    UCHAR marker = FindStreamSync(bytes + offset, window, &found);
    if (marker) {
      ULONG syncEnd = offset + found;
      return HandleMarker(marker, bytes, length, syncEnd, bytes + offset, syncEnd - kStreamSyncBytes - offset);
    }
    if (window == rest) {
      ULONG held = HoldTail(bytes, length, offset);
      WriteVideoBytes(bytes + offset, rest - held, FALSE);
      return length;
    }
    WriteVideoBytes(bytes + offset, kVideoScanChunk, FALSE);
    offset += kVideoScanChunk;
  }
}

ULONG CStreamParser::ScanMarkers(const UCHAR* bytes, ULONG length, ULONG offset) {
  ULONG found = 0;
  UCHAR marker = FindStreamSync(bytes + offset, length - offset, &found);
  if (marker) return HandleMarker(marker, bytes, length, offset + found, nullptr, 0);
  HoldTail(bytes, length, offset);
  return length;
}

ULONG CStreamParser::DeliverAudio(const UCHAR* bytes, ULONG length, ULONG offset) {
  ULONG n = length - offset;
  if (n > m_S.AudioRemaining) n = m_S.AudioRemaining;
  if (n && !m_S.AudioSkipping) m_Out->PushAudio(bytes + offset, n, m_S.AudioRemaining);
  m_S.AudioRemaining -= n;
  if (m_S.AudioRemaining == 0) m_S.State = kParseAudioDone;
  return offset + n;
}

void CStreamParser::UpdateWindow(const UCHAR* bytes, ULONG length) {
  if (length >= 4) {
    memcpy(m_S.BoundaryWindow, bytes + length - 4, 4);
  } else {
    memmove(m_S.BoundaryWindow, m_S.BoundaryWindow + length, 4 - length);
    memcpy(m_S.BoundaryWindow + 4 - length, bytes, length);
  }
}

namespace {

// The parse of a transfer the settle drops: nothing reaches the writer or the sink,
// only the periods measured.
class CSettleOutput final : public CStreamParserOutput {
 public:
  explicit CSettleOutput(CStreamParserOutput* output) : m_pOutput(output) {}
  BOOLEAN IsSettling() override { return FALSE; }
  void Resync() override {}
  void WriteVideo(const UCHAR*, ULONG, ULONG, ULONG, ULONG, BOOLEAN, BOOLEAN) override {}
  void PushAudio(const UCHAR*, ULONG, ULONG) override {}
  void FrameDurationChanged(LONGLONG interval) override { m_pOutput->FrameDurationChanged(interval); }
  ULONGLONG BlockTime() override { return m_pOutput->BlockTime(); }

 private:
  CStreamParserOutput* m_pOutput;
};

}  // namespace

void CStreamParser::ParseStream(const UCHAR* bytes, ULONG length) {
  if (!bytes || length == 0) return;
  if (m_Out->IsSettling()) {
    // The stream is being re-timed: nothing of this transfer is used, its faults are
    // not the stream's and the blocks it held are not lost ones. Its periods count:
    // the duration is known by the time the first frame comes.
    m_Out->Resync();
    const ULONG unexpected = m_S.UnexpectedStartCount;
    const ULONG mismatched = m_S.TrailerIdMismatchCount;
    const ULONG lostChunks = m_S.LostChunkCount;
    const ULONG toSkip = m_S.AudioBlocksToSkip;
    CSettleOutput settle(m_Out);
    CStreamParser parser(&m_S, &settle);
    parser.m_Settling = TRUE;
    parser.Parse(bytes, length);
    m_S.UnexpectedStartCount = unexpected;
    m_S.TrailerIdMismatchCount = mismatched;
    m_S.LostChunkCount = lostChunks;
    m_S.AudioBlocksToSkip = toSkip;
    // The rest of a block in progress is not the next frame's.
    m_S.AudioSkipping = 1;
    if (m_S.State == kParseVideoData || m_S.State == kParseTrailer) m_S.BlockMuted = 1;
    m_S.BlockIdKnown = 0;
    return;
  }
  Parse(bytes, length);
}

void CStreamParser::Parse(const UCHAR* bytes, ULONG length) {
  ULONG offset = 0;
  BOOLEAN consumed = FALSE;
  if (m_S.HeaderPending || m_S.TrailerPending || m_S.LengthPending) {
    offset = CompletePrefix(bytes, length);
  } else if (m_S.TailHeld) {
    offset = ResolveHeldTail(bytes, length, &consumed);
  }
  while (!consumed && offset < length) {
    switch (m_S.State) {
      case kParseAudioData:
        offset = DeliverAudio(bytes, length, offset);
        break;
      case kParseVideoData:
        offset = ScanVideo(bytes, length, offset);
        break;
      case kParseIdle:
      case kParseVideoClosed:
      case kParseAudioDone:
        offset = ScanMarkers(bytes, length, offset);
        break;
      default:
        // A prefix being collected has used up the transfer.
        offset = length;
        break;
    }
  }
  m_S.TransfersParsed += 1;
  UpdateWindow(bytes, length);
  if (m_S.State == kParseIdle) m_S.HeaderPending = m_S.TrailerPending = m_S.LengthPending = 0;
}

// ---- the receiver's parser operations -----------------------------------------------

BOOLEAN CStreamWriterOutput::IsSettling() {
  if (!m_pDevice) return FALSE;
  return IsSettleTimerPending(&m_pDevice->m_ModeSettleTimer) || IsSettleTimerPending(&m_pDevice->m_FormatSettleTimer);
}

void CStreamWriterOutput::Resync() {
  m_pWriter->RequestResync();
  if (m_pSink) m_pSink->RequestResync();
}

void CStreamWriterOutput::WriteVideo(const UCHAR* bytes, ULONG count, ULONG interlaced, ULONG topDown,
                                     ULONG fieldCode, BOOLEAN first, BOOLEAN last) {
  if (interlaced) {
    if (topDown)
      m_pWriter->WriteInterlacedTopDown(bytes, count, fieldCode, first, last);
    else
      m_pWriter->WriteInterlacedBottomUp(bytes, count, fieldCode, first, last);
  } else if (topDown) {
    m_pWriter->WriteProgressiveTopDown(bytes, count, first, last);
  } else {
    m_pWriter->WriteProgressiveBottomUp(bytes, count, first, last);
  }
}

ULONG CStreamWriterOutput::WriteVideoUntilSync(const UCHAR* bytes, ULONG count, ULONG readable, ULONG interlaced,
                                               ULONG topDown, ULONG fieldCode, BOOLEAN first) {
  if (interlaced) return m_pWriter->WriteInterlacedUntilSync(!topDown, bytes, count, readable, fieldCode, first);
  if (topDown) return m_pWriter->WriteProgressiveTopDownUntilSync(bytes, count, readable, first);
  return CStreamParserOutput::WriteVideoUntilSync(bytes, count, readable, interlaced, topDown, fieldCode, first);
}

void CStreamWriterOutput::PushAudio(const UCHAR* bytes, ULONG count, ULONG remaining) {
  if (m_pSink) m_pSink->Push(bytes, count, remaining);
}

void CStreamWriterOutput::BlockOfAnotherSize() { m_pWriter->NoteBlockOfAnotherSize(); }

void CStreamWriterOutput::BlockLostChunks() { m_pWriter->NoteBlockLostChunks(); }

void CStreamWriterOutput::AudioMissing(ULONG bytes) {
  if (m_pSink) m_pSink->Missing(bytes);
}

void CStreamWriterOutput::FrameDurationChanged(LONGLONG interval) {
  if (m_pDevice) m_pDevice->OnStreamFrameInterval(interval);
}

ULONGLONG CStreamWriterOutput::BlockTime() { return KeQueryInterruptTime(); }

ULONG CStreamWriterOutput::PeriodsLost(ULONG fieldCode) { return m_pWriter->PeriodsLost(fieldCode); }

void CStreamReceiver::ParseStream(const UCHAR* bytes, ULONG length) {
  CStreamWriterOutput output(&m_VideoWriter, &m_AudioSink, m_pDevice);
  CStreamParser(&m_Parser, &output).ParseStream(bytes, length);
}

void CStreamReceiver::SetCompression(ULONG compression, ULONG /*frameSize*/) { m_Parser.TopDown = compression; }

void CStreamReceiver::SetFrameSize(ULONG bytes) { m_Parser.FrameSize = bytes; }

void CStreamReceiver::SetAudioRate(ULONG samplesPerSecond) {
  if (samplesPerSecond) m_Parser.AudioRate = samplesPerSecond;
}

ULONG CStreamReceiver::GetLostBlockCount() {
  return static_cast<ULONG>(InterlockedCompareExchange(&m_Parser.LostBlocks, 0, 0));
}

void CStreamReceiver::StoreFrameDuration(LONGLONG rowInterval, LONGLONG* duration) {
  KIRQL irql;
  KeAcquireSpinLock(&m_ParseLock, &irql);
  CStreamParser::SetRowInterval(&m_Parser, rowInterval);
  InterlockedExchange64(duration, CStreamParser::FrameDuration(m_Parser));
  KeReleaseSpinLock(&m_ParseLock, irql);
}

void CStreamReceiver::ResetParser() {
  KIRQL irql;
  KeAcquireSpinLock(&m_ParseLock, &irql);
  CStreamParser::Reset(&m_Parser);
  KeReleaseSpinLock(&m_ParseLock, irql);
}

ULONG CStreamReceiver::GetUnexpectedStartCount() { return m_Parser.UnexpectedStartCount; }
ULONG CStreamReceiver::GetTrailerIdMismatchCount() { return m_Parser.TrailerIdMismatchCount; }
ULONG CStreamReceiver::GetLostChunkCount() { return m_Parser.LostChunkCount; }
