// What the video pin's frames tell a client of the source, end to end on the simulated
// boards in virtual time: the frame duration the first board measures from the
// stream's own blocks, the second board's timing row's period that those blocks check
// when the source changes its rate, the out-of-range picture for a source of another size than the
// format on both boards from the first frame, the pictures counted while the pin has no
// buffer or a period's block lost chunks, and the periods the board lost before the
// driver, counted from the blocks' ids alone.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "driver/source/avs_capture/chips/it6603.h"
#include "driver/source/avs_capture/status_pictures.h"
#include "tests/driver/capture_pin_rig.h"

namespace drivertest {
namespace {

using kshost::Handle;

const KS_FRAME_INFO& FrameInfo(const kshost::CompletedFrame& frame) {
  return *reinterpret_cast<const KS_FRAME_INFO*>(frame.header.data() + sizeof(KSSTREAM_HEADER));
}
ULONG StatusOf(const kshost::CompletedFrame& frame) {
  return (FrameInfo(frame).dwFrameFlags & KX_FRAME_STATUS_MASK) >> KX_FRAME_STATUS_SHIFT;
}

sim::InputSignal Source(uint32_t width, uint32_t height, bool interlaced, uint32_t num, uint32_t den,
                        uint32_t audioRate) {
  sim::InputSignal input = HdmiInput(width, height, 60, audioRate);
  input.interlaced = interlaced;
  input.refreshNum = num;
  input.refreshDen = den;
  return input;
}

// The frames after a change of rate, by the period number stamped in each: one wholly
// of the old rate (its fields all begun before period `first`) carries the old period,
// one of both rates either; of the new, the first few may still carry the old one, then
// 10,000,000 while the new period is counted, then the new period.
struct ChangeTally {
  uint32_t stale = 0, unknown = 0, told = 0;
};
ChangeTally TallyAfterChange(const std::vector<kshost::CompletedFrame>& after, LONGLONG from, LONGLONG to,
                             uint64_t first, uint64_t fields) {
  ChangeTally t;
  for (const auto& frame : after) {
    const auto* data = static_cast<const uint8_t*>(frame.buffer);
    const uint32_t number = FrameNumber(std::vector<uint8_t>(data, data + sim::stream::kStampBytes));
    EXPECT_NE(number, ~0u);
    const LONGLONG duration = frame.Header().Duration;
    if ((number + 1) * fields <= first) {
      EXPECT_EQ(duration, from) << "frame " << number << " of the old rate";
    } else if (number * fields < first) {
      EXPECT_TRUE(duration == from || duration == 10000000) << "frame " << number << " of both rates: " << duration;
    } else if (t.told == 0 && t.unknown == 0 && duration == from) {
      ++t.stale;
    } else if (t.told == 0 && duration == 10000000) {
      ++t.unknown;
    } else {
      EXPECT_EQ(duration, to) << "frame " << number;
      ++t.told;
    }
  }
  return t;
}

class VideoTiming : public StreamingPinTest {
 protected:
  // The first board with `input` on its HDMI port, shown with its sound by the receiver.
  void ShowOnFirstBoard(const sim::InputSignal& input) {
    StartRig(0, {DriverData(u"VideoInputPin", 0)});
    rig.board->SetInput(input, kx::clock::Now());
    CBrixVDecoderIT6603* rx = device->m_pHdmiReceiver1;
    ASSERT_NE(rx, nullptr);
    const bool sound = input.audioRate != 0;
    ASSERT_TRUE(kx::clock::RunUntil(
        [&] { return rx->m_VideoState == VSTATE_VideoOn && (!sound || rx->m_AudioState == ASTATE_AudioOn); },
        kx::sec(10)));
  }
  // The frames completed over `span`, each buffer queued again.
  std::vector<kshost::CompletedFrame> Capture(kx::Ticks span) { return TakeFrames(span, kx::ms(50)); }
};

// ---- the first board's frame duration ------------------------------------------------

struct DurationCase {
  const char* name;
  uint32_t width, height;
  bool interlaced;
  uint32_t num, den, audioRate;
  LONGLONG duration;  // once measured
};
void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.name; }

const DurationCase kDurations[] = {
    {"p60_48k", 720, 480, false, 60, 1, 48000, 166666},
    {"p59_94_48k", 720, 480, false, 60000, 1001, 48000, 166833},
    {"p59_94_44k1", 720, 480, false, 60000, 1001, 44100, 166833},
    {"p50_48k", 720, 576, false, 50, 1, 48000, 200000},
    // Fields: the period of a field, as on the second board.
    {"i60_48k", 1920, 1080, true, 60, 1, 48000, 166666},
    {"i59_94_48k", 1920, 1080, true, 60000, 1001, 48000, 166833},
    // Nothing to time the blocks by.
    {"p60_without_audio", 720, 480, false, 60, 1, 0, 10000000},
};

class FirstBoardDuration : public VideoTiming, public ::testing::WithParamInterface<DurationCase> {};

// The application asks for 166667 whatever the source; the frames carry the period
// of the source's blocks, from the audio each block carries, from the first frame:
// the blocks of the format's settle are counted.
TEST_P(FirstBoardDuration, IsThePeriodOfTheStreamsBlocks) {
  const DurationCase& c = GetParam();
  ShowOnFirstBoard(Source(c.width, c.height, c.interlaced, c.num, c.den, c.audioRate));
  Stream(c.width, c.height, 166667);
  const auto frames = Capture(kx::sec(2));
  ASSERT_GE(frames.size(), c.interlaced ? 30u : 60u);  // woven frames come at half the field rate
  size_t unknown = 0;
  while (unknown < frames.size() && frames[unknown].Header().Duration == 10000000) ++unknown;
  if (c.duration != 10000000) {
    EXPECT_EQ(unknown, 0u) << "known before the first frame";
  }
  for (size_t i = unknown; i < frames.size(); ++i)
    ASSERT_EQ(frames[i].Header().Duration, c.duration) << "frame " << i << " of " << frames.size();
  // The pictures are the source's.
  EXPECT_EQ(StatusOf(frames.back()), 0u);
  EXPECT_EQ(FrameInfo(frames.back()).dwFrameFlags & KS_VIDEO_FLAG_WEAVE, c.interlaced ? KS_VIDEO_FLAG_WEAVE : 0u);
}

INSTANTIATE_TEST_SUITE_P(Sources, FirstBoardDuration, ::testing::ValuesIn(kDurations),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a rate change under the stream ---------------------------------------------------

struct RateChange {
  const char* name;
  uint32_t fromNum, fromDen, toNum, toDen;
  LONGLONG from, to;
  uint32_t oldWithin;  // frames of the new rate that may still carry the old period
};
void PrintTo(const RateChange& c, std::ostream* os) { *os << c.name; }

// Measured in the periods of the new rate: the old period has gone within a few of the
// change, the new one is told within about half a second (a whole number of samples
// per block, as 50 Hz at 48 kHz gives, bounds its period slowest).
const RateChange kRateChanges[] = {
    {"p60_to_p59_94", 60, 1, 60000, 1001, 166666, 166833, 6},
    {"p59_94_to_p60", 60000, 1001, 60, 1, 166833, 166666, 5},
    {"p60_to_p50", 60, 1, 50, 1, 166666, 200000, 3},
};

class FirstBoardRateChange : public VideoTiming, public ::testing::WithParamInterface<RateChange> {};

// The source changes its rate under a running stream: the frames of the old rate carry
// its period, the first few of the new one still do, then 10,000,000 while the new
// period is counted, then the new period: a client sees where the change happened.
TEST_P(FirstBoardRateChange, ShowsWithinAFewPeriods) {
  const RateChange& c = GetParam();
  ShowOnFirstBoard(Source(1280, 720, false, c.fromNum, c.fromDen, 48000));
  Stream(1280, 720, 166667);
  const auto before = Capture(kx::sec(1));
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back().Header().Duration, c.from);
  rig.board->SetInput(Source(1280, 720, false, c.toNum, c.toDen, 48000), kx::clock::Now());
  // Periods of the new rate are numbered from here on (the FPGA numbers its periods,
  // the simulator stamps the number into the picture).
  const uint64_t first = rig.board->FpgaChip().Generator().periods_begun();
  // A change of mode (60 to 50 Hz) makes the receiver lock again, which stops the
  // picture for about a second: three seconds cover it.
  const auto after = Capture(kx::sec(3));
  const auto [stale, unknown, told] = TallyAfterChange(after, c.from, c.to, first, 1);
  EXPECT_LE(stale, c.oldWithin);
  EXPECT_GT(unknown, 0u) << "the change is marked";
  EXPECT_LE(stale + unknown, 35u) << "the new period is told within about half a second";
  EXPECT_GT(told, 10u);
  RecordProperty("old_period_frames", static_cast<int>(stale));
  RecordProperty("unknown_frames", static_cast<int>(unknown));
}

INSTANTIATE_TEST_SUITE_P(Changes, FirstBoardRateChange, ::testing::ValuesIn(kRateChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a rate change under the second board's timing row ----------------------------------

struct RowChange {
  const char* name;
  bool interlaced;  // 1920x1080 fields, woven; else 1280x720 frames
  uint32_t fromNum, fromDen, toNum, toDen;
  LONGLONG from, to;
  uint32_t oldWithin;  // frames wholly of the new rate that may still carry the old period
};
void PrintTo(const RowChange& c, std::ostream* os) { *os << c.name; }

// The counts rule the old row out at the first block of a change of a sixth (its frame
// has gone by then: the next carries unknown), within five or six of a change of 1000
// ppm; a woven frame of two fields has its first field's counts by its end.
const RowChange kRowChanges[] = {
    {"p60_to_p50", false, 60, 1, 50, 1, 166666, 200000, 1},
    {"p60_to_p59_94", false, 60, 1, 60000, 1001, 166666, 166833, 5},
    {"p59_94_to_p60", false, 60000, 1001, 60, 1, 166833, 166666, 4},
    {"p50_to_p60", false, 50, 1, 60, 1, 200000, 166666, 1},
    {"i60_to_i50", true, 60, 1, 50, 1, 166666, 200000, 0},
    {"i60_to_i59_94", true, 60, 1, 60000, 1001, 166666, 166833, 2},
    {"i59_94_to_i60", true, 60000, 1001, 60, 1, 166833, 166666, 2},
    {"i50_to_i60", true, 50, 1, 60, 1, 200000, 166666, 0},
};

class SecondBoardRowChange : public VideoTiming, public ::testing::WithParamInterface<RowChange> {};

// The second board's frames carry the period of its receiver's timing row. The source
// changes its rate but not its size under a running stream: the receiver detects the
// new row only about half a second later, but the stream's own blocks (each with its
// period's sound) show the change within a block or a few, and from there the frames
// carry 10,000,000 until the new row's period: no frame of the new rate goes out as one
// of the old beyond the first few, and a client cuts the old mode where it ended.
TEST_P(SecondBoardRowChange, FramesOfTheNewRateCarryNoOldPeriod) {
  const RowChange& c = GetParam();
  const uint32_t width = c.interlaced ? 1920 : 1280, height = c.interlaced ? 1080 : 720;
  StartRig(1, {DriverData(u"VideoInputPin", 0)});
  rig.board->SetInput(Source(width, height, c.interlaced, c.fromNum, c.fromDen, 48000), kx::clock::Now());
  Stream(width, height, 166667);
  ASSERT_TRUE(kx::clock::RunUntil(
      [&] { return device->m_DetectedInputInfo.Width == width && !IsSettleTimerPending(&device->m_ModeSettleTimer); },
      kx::sec(10)));
  Capture(kx::ms(200));  // the no-signal pictures before the lock
  const auto before = Capture(kx::sec(1));
  ASSERT_GE(before.size(), 20u);
  for (const auto& frame : before) ASSERT_EQ(frame.Header().Duration, c.from);
  rig.board->SetInput(Source(width, height, c.interlaced, c.toNum, c.toDen, 48000), kx::clock::Now());
  // The first period of the new rate, and of the first frame wholly of it.
  const uint64_t fields = c.interlaced ? 2 : 1;
  const uint64_t first = rig.board->FpgaChip().Generator().periods_begun();
  const auto after = Capture(kx::sec(3));
  const auto [stale, unknown, told] = TallyAfterChange(after, c.from, c.to, first, fields);
  EXPECT_LE(stale, c.oldWithin);
  EXPECT_GT(unknown, 0u) << "the change is marked";
  // The receiver's new row: its period from its settle on.
  EXPECT_GT(told, 10u);
  EXPECT_EQ(device->m_FrameDuration, c.to);
  RecordProperty("old_period_frames", static_cast<int>(stale));
  RecordProperty("unknown_frames", static_cast<int>(unknown));
}

INSTANTIATE_TEST_SUITE_P(Changes, SecondBoardRowChange, ::testing::ValuesIn(kRowChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// The analog input's receiver reports no audio rate: the audio pin's format gives it.
// A VGA 640x480 source at "72 Hz" runs at its timing's 72.81 Hz, which is no whole or
// NTSC rate: the frames carry its period (1e7 x 832 x 520 / 31.5 MHz) from the first.
TEST_F(VideoTiming, OnTheAnalogInputTheAudioPinsRateTimesTheBlocks) {
  StartRig(0, {DriverData(u"VideoInputPin", 1)});
  sim::InputSignal source = HdmiInput(640, 480, 72, 48000);
  source.kind = sim::InputKind::Vga;
  rig.board->SetInput(source, kx::clock::Now());
  ASSERT_TRUE(kx::clock::RunUntil([&] { return rig.board->FpgaChip().Input().Present(); }, kx::sec(5)));
  Handle audio = Create(ConnectAudio(48000));
  ASSERT_NE(audio, 0u);
  ASSERT_EQ(Walk(audio, KSSTATE_RUN), STATUS_SUCCESS);
  Queue(audio, 25);
  Stream(640, 480, 138888);
  const auto frames = Capture(kx::sec(2));
  ASSERT_GE(frames.size(), 100u);
  for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i].Header().Duration, 137346) << "frame " << i;
  ASSERT_EQ(Walk(audio, KSSTATE_STOP), STATUS_SUCCESS);
  host->TakeCompletedFrames(audio);
  host->Close(audio, requester);
}

// ---- a source of another size than the format ---------------------------------------------

struct SizeCase {
  const char* name;
  uint32_t board;
  uint32_t sourceWidth, sourceHeight;
  LONG width, height;  // the format
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

const SizeCase kSizes[] = {
    {"larger_first", 0, 1920, 1080, 1280, 720},
    {"larger_second", 1, 1920, 1080, 1280, 720},
    {"smaller_first", 0, 1280, 720, 1920, 1080},
    {"smaller_second", 1, 1280, 720, 1920, 1080},
};

class OtherSizeSource : public VideoTiming, public ::testing::WithParamInterface<SizeCase> {};

// A source of another size than the format's: each block is larger or smaller than the
// format's frame. On either board every frame, the first included, carries the
// out-of-range picture and says so, never the source's lines cut to the frame or a
// frame the source never fills. (The second board shows the no-signal picture, flagged
// as such, until its receiver locks.)
TEST_P(OtherSizeSource, GivesTheOutOfRangePictureFromTheFirstFrame) {
  const SizeCase& c = GetParam();
  const sim::InputSignal input = HdmiInput(c.sourceWidth, c.sourceHeight);
  if (c.board == 0) {
    ShowOnFirstBoard(input);
  } else {
    StartRig(c.board, {DriverData(u"VideoInputPin", 0)});
    rig.board->SetInput(input, kx::clock::Now());
  }
  Stream(c.width, c.height, 166667);
  std::vector<kshost::CompletedFrame> frames = Capture(kx::sec(1));
  if (c.board == 1) {
    ASSERT_TRUE(kx::clock::RunUntil([&] { return device->m_DetectedInputInfo.Width == c.sourceWidth; }, kx::sec(5)));
    kx::clock::Advance(kx::ms(1500));  // past the settle period
    for (auto& frame : Capture(kx::sec(1))) frames.push_back(std::move(frame));
  }
  ASSERT_GE(frames.size(), 30u);
  EXPECT_EQ(StatusOf(frames[0]), kStatusOutOfRange + 1) << "the first frame";
  EXPECT_EQ(StatusOf(frames.back()), kStatusOutOfRange + 1) << "the last frame";
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i << " of " << frames.size());
    const auto& frame = frames[i];
    const ULONG status = StatusOf(frame);
    EXPECT_TRUE(status == kStatusOutOfRange + 1 || (c.board == 1 && status == kStatusNoSignal + 1)) << status;
    EXPECT_EQ(FrameInfo(frame).dwFrameFlags & ~KX_FRAME_STATUS_MASK, 0u);
    ASSERT_EQ(frame.Header().DataUsed, static_cast<ULONG>(c.width * c.height * 2));
    const auto* data = static_cast<const uint8_t*>(frame.buffer);
    EXPECT_EQ(FrameNumber(std::vector<uint8_t>(data, data + 64)), ~0u) << "the source's own lines";
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, OtherSizeSource, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- pictures without a buffer ------------------------------------------------------------

// The client stops handing frames back for half a second: the pictures that found no
// buffer are counted as dropped, and the picture number keeps counting every picture
// of the source (the stamps the simulated source puts in its frames), so the first
// frame after the gap, which carries the discontinuity, tells how many went.
TEST_F(VideoTiming, PicturesWithoutABufferAreCountedAsDropped) {
  StartRig();
  rig.board->SetInput(HdmiInput(640, 480), kx::clock::Now());
  Stream(640, 480, 166667);
  struct Seen {
    uint32_t stamp;
    LONGLONG picture, drops;
    bool discontinuity;
  };
  std::vector<Seen> seen;
  auto take = [&](bool queueAgain) {
    for (const auto& frame : host->TakeCompletedFrames(pin)) {
      const auto* data = static_cast<const uint8_t*>(frame.buffer);
      const uint32_t stamp = FrameNumber(std::vector<uint8_t>(data, data + 64));
      if (stamp != ~0u) {
        seen.push_back({stamp, FrameInfo(frame).PictureNumber, FrameInfo(frame).DropCount,
                        (frame.Header().OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) != 0});
      }
      if (queueAgain) Queue(pin, 1);
    }
  };
  for (int i = 0; i < 20; ++i) kx::clock::Advance(kx::ms(50)), take(true);  // the settle, then steady
  const size_t before = seen.size();
  ASSERT_GT(before, 10u);
  for (int i = 0; i < 10; ++i) kx::clock::Advance(kx::ms(50)), take(false);  // the buffers run out
  Queue(pin, kBuffers);
  for (int i = 0; i < 10; ++i) kx::clock::Advance(kx::ms(50)), take(true);
  ASSERT_GT(seen.size(), before + kBuffers);
  size_t gaps = 0;
  for (size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i << ", stamp " << seen[i].stamp);
    const uint32_t lost = seen[i].stamp - seen[i - 1].stamp - 1;
    EXPECT_EQ(seen[i].picture - seen[i - 1].picture, static_cast<LONGLONG>(lost) + 1);
    EXPECT_EQ(seen[i].drops - seen[i - 1].drops, static_cast<LONGLONG>(lost));
    EXPECT_EQ(seen[i].discontinuity, lost != 0);
    if (lost) ++gaps;
  }
  EXPECT_EQ(gaps, 1u) << "one gap, while no buffer was queued";
  EXPECT_GE(Object(pin)->DropCount(), 20);
}

// ---- periods the board lost ----------------------------------------------------------------

struct HoldCase {
  const char* name;
  bool interlaced;  // 720x480i59.94, woven; else 640x480p60
  kx::Ticks hold;   // how long the host is late to take the stream
  uint64_t rounds;  // whole rounds of the 256 ids the periods dropped take
};
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class LostPeriods : public VideoTiming, public ::testing::WithParamInterface<HoldCase> {};

// The host takes nothing from the stream pipe for a while: the board's buffer keeps
// its newest two periods and drops the others. Every period the source sent is then
// either a frame, a picture the pin counted as dropped, or one the frames count as
// lost before the driver (from the gaps in the blocks' ids), exactly as the source's
// stamps say, however late the frames around the gap completed. The ids tell a loss
// modulo their 256 only: a stall past them leaves whole rounds of ids uncounted, which
// the gap in the frames' times shows. A woven frame holds two fields of one source
// frame: a field whose partner was lost is given up and counted with it, so the count
// is in whole frames.
TEST_P(LostPeriods, AreCountedFromTheBlocksIds) {
  const HoldCase& c = GetParam();
  const uint32_t width = c.interlaced ? 720 : 640, height = 480;
  if (c.interlaced) {
    // The first board: its frames' period is that of the stream's blocks (fields).
    ASSERT_NO_FATAL_FAILURE(ShowOnFirstBoard(Source(width, height, true, 60000, 1001, 48000)));
  } else {
    StartRig();
    rig.board->SetInput(HdmiInput(width, height), kx::clock::Now());
  }
  Stream(width, height, c.interlaced ? 333667 : 166667);
  const ULONG fields = c.interlaced ? 2 : 1;
  struct Seen {
    uint32_t stamp;
    LONGLONG picture;
    ULONG lost;
    LONGLONG time;
  };
  std::vector<Seen> seen;
  auto take = [&] {
    for (const auto& frame : host->TakeCompletedFrames(pin)) {
      const auto* data = static_cast<const uint8_t*>(frame.buffer);
      const uint32_t stamp = FrameNumber(std::vector<uint8_t>(data, data + 64));
      if (stamp != ~0u) {
        // The second line is the other field's first.
        const size_t line = size_t{width} * 2;
        EXPECT_EQ(FrameNumber(std::vector<uint8_t>(data + line, data + line + 64)), stamp)
            << "a woven frame of one source frame's fields";
        seen.push_back({stamp, FrameInfo(frame).PictureNumber, FrameInfo(frame).Reserved2,
                        frame.Header().PresentationTime.Time});
      }
      Queue(pin, 1);
    }
  };
  for (int i = 0; i < 20; ++i) kx::clock::Advance(kx::ms(50)), take();  // the settle, then steady
  const size_t before = seen.size();
  ASSERT_GT(before, 5u);
  EXPECT_EQ(seen.back().lost, 0u);
  const uint64_t overflowedBefore = rig.board->StreamPeriodsOverflowed();
  rig.board->DelayStream(0, c.hold);
  kx::clock::Advance(c.hold);
  for (int i = 0; i < 10; ++i) kx::clock::Advance(kx::ms(50)), take();
  ASSERT_GT(seen.size(), before + 5);
  const uint64_t overflowed = rig.board->StreamPeriodsOverflowed() - overflowedBefore;
  EXPECT_GT(overflowed, 2u);
  const LONGLONG period = c.interlaced ? 333667 : 166667;
  uint64_t uncounted = 0;
  for (size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i << ", stamp " << seen[i].stamp);
    const LONGLONG missing = static_cast<LONGLONG>(seen[i].stamp) - seen[i - 1].stamp - 1;
    const LONGLONG dropped = seen[i].picture - seen[i - 1].picture - 1;
    const ULONG lost = seen[i].lost - seen[i - 1].lost;
    EXPECT_EQ(lost % fields, 0u) << "whole frames";
    const LONGLONG unexplained = missing - dropped - static_cast<LONGLONG>(lost / fields);
    EXPECT_EQ(unexplained * fields % 256, 0) << unexplained << " frames the ids do not tell";
    if (unexplained > 0) {
      uncounted += static_cast<uint64_t>(unexplained) * fields;
      EXPECT_GE(seen[i].time - seen[i - 1].time, unexplained * period) << "the times show what the ids do not";
    }
  }
  EXPECT_EQ(uncounted, 256 * c.rounds);
  // Every period the board dropped, but the whole rounds of ids, and for woven frames
  // each field given up with it.
  EXPECT_GE(seen.back().lost, overflowed - 256 * c.rounds);
  EXPECT_LE(seen.back().lost, overflowed - 256 * c.rounds + (c.interlaced ? 2 : 0));
}

// Holds of an odd and of an even number of fields lost, for the woven rows.
const HoldCase kHolds[] = {
    {"a_tenth_of_a_second", false, kx::ms(100), 0},
    {"past_the_256_ids", false, kx::sec(5), 1},
    {"woven_a_tenth_of_a_second", true, kx::ms(100), 0},
    {"woven_a_field_more", true, kx::ms(117), 0},
    {"woven_past_the_256_ids", true, kx::sec(5), 1},
};
INSTANTIATE_TEST_SUITE_P(Holds, LostPeriods, ::testing::ValuesIn(kHolds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drivertest
