// Picture and sound in step, end to end on the simulated boards in virtual time: a
// period whose block lost chunks costs its picture, not its place; a pause of the
// stream is no loss; the sound resumed after a resynchronisation begins with the first
// sample of the video frame marked with it; the sound before a resynchronisation comes
// out whole; a source change on the first board repeats no sound.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/source/avs_capture/chips/it6603.h"
#include "tests/driver/capture_pin_rig.h"

namespace drivertest {
namespace {

const KS_FRAME_INFO& FrameInfo(const kshost::CompletedFrame& frame) {
  return *reinterpret_cast<const KS_FRAME_INFO*>(frame.header.data() + sizeof(KSSTREAM_HEADER));
}
bool Flagged(const kshost::CompletedFrame& frame, ULONG flag) { return (frame.Header().OptionsFlags & flag) != 0; }

// 15-bit counters a step apart: the samples between (negative: counted back).
int CounterStep(uint16_t from, uint16_t to) {
  const int step = (to - from) & sim::stream::kCounterMask;
  return step > static_cast<int>(sim::stream::kCounterMask / 2) ? step - static_cast<int>(sim::stream::kCounterMask) - 1
                                                                 : step;
}

class AvContinuity : public StreamingPinTest {
 public:
  // A video frame as the source stamped it (~0u: a status picture) and as the driver
  // numbered it.
  struct Picture {
    uint32_t stamp;
    LONGLONG number, drops;
    ULONG lost;
    bool discontinuity, resumed;
  };
  // An audio frame: the right channel's counter of each sample.
  struct Sound {
    std::vector<uint16_t> counters;
    bool discontinuity, resumed;
  };

 protected:
  void TearDown() override {
    if (audio) {
      Walk(audio, KSSTATE_STOP);
      host->TakeCompletedFrames(audio);
      host->Close(audio, requester);
    }
    StreamingPinTest::TearDown();
  }
  // The first board with `input` on its HDMI port, video and sound let out.
  void ShowOnFirstBoard(const sim::InputSignal& input) {
    StartRig(0, {DriverData(u"VideoInputPin", 0)});
    rig.board->SetInput(input, kx::clock::Now());
    CBrixVDecoderIT6603* rx = device->m_pHdmiReceiver1;
    ASSERT_NE(rx, nullptr);
    ASSERT_TRUE(kx::clock::RunUntil(
        [&] { return rx->m_VideoState == VSTATE_VideoOn && rx->m_AudioState == ASTATE_AudioOn; }, kx::sec(10)));
  }
  // The audio pin (48 kHz) and the video pin stream.
  void StreamBoth(LONG width, LONG height, LONGLONG interval) {
    audio = Create(ConnectAudio(48000));
    ASSERT_NE(audio, 0u);
    ASSERT_EQ(Walk(audio, KSSTATE_RUN), STATUS_SUCCESS);
    Queue(audio, 25);
    Stream(width, height, interval);
  }
  // Runs `span` in 50 ms steps, taking what both pins completed (each buffer queued again).
  void Run(kx::Ticks span) {
    for (kx::Ticks done = 0; done < span; done += kx::ms(50)) {
      kx::clock::Advance(kx::ms(50));
      Take();
    }
  }
  void Take() {
    for (const auto& frame : host->TakeCompletedFrames(pin)) {
      const auto* data = static_cast<const uint8_t*>(frame.buffer);
      const bool whole = frame.Header().DataUsed == frame.bufferBytes;
      pictures.push_back({whole ? FrameNumber(std::vector<uint8_t>(data, data + 64)) : ~0u,
                          FrameInfo(frame).PictureNumber, FrameInfo(frame).DropCount, FrameInfo(frame).Reserved2,
                          Flagged(frame, KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY),
                          Flagged(frame, KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY)});
      Queue(pin, 1);
    }
    if (!audio) return;
    for (const auto& frame : host->TakeCompletedFrames(audio)) {
      const auto* data = static_cast<const uint8_t*>(frame.buffer);
      Sound sound{{},
                  Flagged(frame, KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY),
                  Flagged(frame, KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY)};
      for (ULONG at = 0; at + 4 <= frame.Header().DataUsed; at += 4) {
        int16_t right;
        memcpy(&right, data + at + 2, 2);
        sound.counters.push_back(static_cast<uint16_t>(right));
      }
      sounds.push_back(std::move(sound));
      Queue(audio, 1);
    }
  }
  // The source's pictures from `from` on.
  std::vector<Picture> SourcePictures(size_t from = 0) const {
    std::vector<Picture> source;
    for (size_t i = from; i < pictures.size(); ++i)
      if (pictures[i].stamp != ~0u) source.push_back(pictures[i]);
    return source;
  }
  // Every sample counter from audio frame `from` on, in order.
  std::vector<uint16_t> Counters(size_t from = 0) const {
    std::vector<uint16_t> all;
    for (size_t i = from; i < sounds.size(); ++i) all.insert(all.end(), sounds[i].counters.begin(), sounds[i].counters.end());
    return all;
  }
  // Whether the stream is being dropped while the device settles.
  bool Settling() const {
    return device->m_ModeSettleTimer.Header.Inserted != 0 || device->m_FormatSettleTimer.Header.Inserted != 0;
  }

  kshost::Handle audio = 0;
  std::vector<Picture> pictures;
  std::vector<Sound> sounds;
};

// Each picture's number moves as the source's stamps do: the client places every
// picture in its own period, and repeats the last one where a period brought none.
void ExpectNumberedAsTheSource(const std::vector<AvContinuity::Picture>& source) {
  for (size_t i = 1; i < source.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "picture " << i << ", stamp " << source[i].stamp);
    const LONGLONG stamps = static_cast<LONGLONG>(source[i].stamp) - source[i - 1].stamp;
    EXPECT_EQ(source[i].number - source[i - 1].number, stamps);
    EXPECT_EQ(source[i].drops - source[i - 1].drops, stamps - 1);
    EXPECT_EQ(source[i].discontinuity, stamps != 1);
    EXPECT_EQ(source[i].lost, source[i - 1].lost);
  }
}

// Every sample follows the one before it.
void ExpectUnbroken(const std::vector<uint16_t>& counters) {
  for (size_t i = 1; i < counters.size(); ++i)
    ASSERT_EQ(CounterStep(counters[i - 1], counters[i]), 1) << "sample " << i << " of " << counters.size();
}

// ---- a block that lost chunks ---------------------------------------------------------------

struct ChunkCase {
  const char* name;
  bool interlaced;  // 720x480i59.94 on the first board, woven; else 640x480p60
};
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class LostChunks : public AvContinuity, public ::testing::WithParamInterface<ChunkCase> {};

// The bridge loses a chunk of a period's video block now and then: that period has no
// picture, and counts as one, dropped, as a period without a buffer does; its sound
// goes on whole. Picture and sound keep every period of the source.
TEST_P(LostChunks, CostThePeriodsPictureNotItsPlace) {
  const ChunkCase& c = GetParam();
  const uint32_t width = c.interlaced ? 720 : 640, height = 480;
  sim::InputSignal input = HdmiInput(width, height);
  if (c.interlaced) {
    input.interlaced = true;
    input.refreshNum = 60000;
    input.refreshDen = 1001;
    ASSERT_NO_FATAL_FAILURE(ShowOnFirstBoard(input));
  } else {
    StartRig();
    rig.board->SetInput(input, kx::clock::Now());
  }
  StreamBoth(width, height, c.interlaced ? 333667 : 166667);
  Run(kx::sec(1));  // the settle, then steady
  const size_t picturesBefore = pictures.size(), soundsBefore = sounds.size();
  ASSERT_GT(soundsBefore, 0u);
  const ULONG chunksBefore = device->m_pStreamReceiver->GetLostChunkCount();
  constexpr int kLosses = 3;
  for (int i = 0; i < kLosses; ++i) {
    rig.board->InjectStreamFault(sim::StreamFault::kLostChunk);
    Run(kx::ms(300));
  }
  EXPECT_EQ(device->m_pStreamReceiver->GetLostChunkCount() - chunksBefore, static_cast<ULONG>(kLosses));
  ASSERT_GT(picturesBefore, 0u);
  ASSERT_NE(pictures[picturesBefore - 1].stamp, ~0u);
  const std::vector<Picture> source = SourcePictures(picturesBefore - 1);
  ASSERT_GT(source.size(), 20u);
  ExpectNumberedAsTheSource(source);
  EXPECT_EQ(source.back().drops - source.front().drops, kLosses) << "a picture for each loss";
  ASSERT_GT(sounds.size(), soundsBefore + 50);
  ExpectUnbroken(Counters(soundsBefore - 1));
}

const ChunkCase kChunkCases[] = {{"progressive", false}, {"woven", true}};
INSTANTIATE_TEST_SUITE_P(Scans, LostChunks, ::testing::ValuesIn(kChunkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a pause of the stream ----------------------------------------------------------------

// The source is unplugged for 1.5 s on the first board: the FPGA makes no periods and
// numbers none, so nothing is lost: the pictures after the pause follow those before
// it, with no period counted as lost, and so does the sound.
TEST_F(AvContinuity, APauseOfTheStreamLosesNoPeriod) {
  const sim::InputSignal input = HdmiInput(1280, 720);
  ASSERT_NO_FATAL_FAILURE(ShowOnFirstBoard(input));
  StreamBoth(1280, 720, 166667);
  Run(kx::sec(1));
  const size_t picturesBefore = pictures.size(), soundsBefore = sounds.size();
  rig.board->SetInput(sim::InputSignal{}, kx::clock::Now());
  Run(kx::ms(1500));
  rig.board->SetInput(input, kx::clock::Now());
  Run(kx::sec(2));
  ASSERT_GT(picturesBefore, 0u);
  ASSERT_GT(soundsBefore, 0u);
  const std::vector<Picture> source = SourcePictures(picturesBefore - 1);
  ASSERT_GT(source.size(), 60u);
  EXPECT_EQ(source.front().stamp, pictures[picturesBefore - 1].stamp) << "the last picture before the pause";
  ExpectNumberedAsTheSource(source);
  EXPECT_EQ(source.back().lost, 0u);
  EXPECT_EQ(device->m_pStreamReceiver->GetLostBlockCount(), 0u);
  ExpectUnbroken(Counters(soundsBefore - 1));
}

// ---- the sound resumed after a resynchronisation ---------------------------------------------

struct ResumeCase {
  const char* name;
  sim::InputSignal input;
  LONGLONG interval;
  uint32_t samplesPerPicture;  // of the source's 48 kHz sound
};
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

sim::InputSignal Interlaced(sim::InputSignal input) {
  input.interlaced = true;
  return input;
}

class ResumedSound : public AvContinuity, public ::testing::WithParamInterface<ResumeCase> {};

// The signal goes for 1.5 s on the second board and comes back: the stream settles and
// the driver resynchronises. The first video frame it begins after that and the first
// audio frame of the sound resumed both carry the time discontinuity, and that audio
// frame's first sample is the first of the marked frame's period, so the client can
// put the one at the place of the other.
TEST_P(ResumedSound, BeginsWithTheMarkedPicturesFirstSample) {
  const ResumeCase& c = GetParam();
  StartRig(1, {DriverData(u"VideoInputPin", 0)});
  rig.board->SetInput(c.input, kx::clock::Now());
  StreamBoth(c.input.width, c.input.height, c.interval);
  ASSERT_TRUE(kx::clock::RunUntil([&] { Take(); return !SourcePictures().empty(); }, kx::sec(10)));
  Run(kx::sec(1));
  rig.board->SetInput(sim::InputSignal{}, kx::clock::Now());
  Run(kx::ms(1500));
  const size_t picturesBefore = pictures.size(), soundsBefore = sounds.size();
  rig.board->SetInput(c.input, kx::clock::Now());
  ASSERT_TRUE(kx::clock::RunUntil([&] { Take(); return !SourcePictures(picturesBefore).empty(); }, kx::sec(10)));
  Run(kx::sec(1));

  std::vector<Picture> marked;
  for (size_t i = picturesBefore; i < pictures.size(); ++i)
    if (pictures[i].resumed) marked.push_back(pictures[i]);
  ASSERT_EQ(marked.size(), 1u) << "one video frame begins the stream again";
  ASSERT_NE(marked[0].stamp, ~0u) << "a picture of the source";
  std::vector<const Sound*> resumed;
  for (size_t i = soundsBefore; i < sounds.size(); ++i)
    if (sounds[i].resumed) resumed.push_back(&sounds[i]);
  ASSERT_EQ(resumed.size(), 1u) << "one audio frame begins the sound again";
  EXPECT_TRUE(resumed[0]->discontinuity);
  ASSERT_FALSE(resumed[0]->counters.empty());
  const uint16_t periodStart = static_cast<uint16_t>(marked[0].stamp * c.samplesPerPicture) & sim::stream::kCounterMask;
  EXPECT_EQ(resumed[0]->counters[0], periodStart) << "the first sample of picture " << marked[0].stamp;
  // From there picture and sound go on unbroken.
  ExpectNumberedAsTheSource(SourcePictures(picturesBefore));
  const size_t from = static_cast<size_t>(resumed[0] - sounds.data());
  ExpectUnbroken(Counters(from));
}

const ResumeCase kResumes[] = {
    {"progressive", HdmiInput(1280, 720), 166667, 800},
    {"woven", Interlaced(HdmiInput(1920, 1080)), 333667, 1600},
};
INSTANTIATE_TEST_SUITE_P(Scans, ResumedSound, ::testing::ValuesIn(kResumes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the sound before a resynchronisation -------------------------------------------------

struct TailCase {
  const char* name;
  sim::InputSignal to;  // what the second board's input becomes (none: the signal goes)
  bool back;            // the signal comes back, and the stream settles then
  // The last period before the settle is the last picture's: with no signal no period
  // comes, while the periods of a source of another size come as status pictures.
  bool endsWithAPicture;
};
void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

class SoundBeforeResync : public AvContinuity, public ::testing::WithParamInterface<TailCase> {};

// The source changes, or its signal goes and comes back, under a running capture on the
// second board: the stream settles and the driver resynchronises. Within a few ticks of
// the settle's start (so a capture that ends at the change has it) the sound of the
// periods before comes out whole: no sample of it is missing or still held back, and
// it runs to the end of the last picture's period.
TEST_P(SoundBeforeResync, ComesOutWholeAtTheSettlesStart) {
  const TailCase& c = GetParam();
  const sim::InputSignal input = HdmiInput(1280, 720);
  constexpr uint32_t kSamplesPerPicture = 800;
  StartRig(1, {DriverData(u"VideoInputPin", 0)});
  rig.board->SetInput(input, kx::clock::Now());
  StreamBoth(input.width, input.height, 166667);
  ASSERT_TRUE(kx::clock::RunUntil([&] { Take(); return !SourcePictures().empty(); }, kx::sec(10)));
  Run(kx::sec(1));
  ASSERT_FALSE(Settling());
  const size_t soundsBefore = sounds.size();
  ASSERT_GT(soundsBefore, 20u);
  rig.board->SetInput(c.to, kx::clock::Now());
  if (c.back) {
    Run(kx::ms(1500));
    ASSERT_FALSE(Settling());
    rig.board->SetInput(input, kx::clock::Now());
  }
  ASSERT_TRUE(kx::clock::RunUntil([&] { Take(); return Settling(); }, kx::sec(10))) << "the stream settles";
  Run(kx::ms(100));
  ASSERT_TRUE(Settling()) << "the settle is over already";

  const std::vector<uint16_t> old = Counters(soundsBefore - 1);
  ASSERT_GT(old.size(), 480u);
  ExpectUnbroken(old);
  const CAudioQueue* queue = Object(audio)->AudioQueue();
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(queue->QueuedBytes, 0u) << "sound held back";
  EXPECT_EQ(queue->FrameFilled, 0u) << "a frame held back";
  if (c.endsWithAPicture) {
    const std::vector<Picture> source = SourcePictures();
    ASSERT_FALSE(source.empty());
    const uint16_t periodEnd =
        static_cast<uint16_t>((source.back().stamp + 1) * kSamplesPerPicture - 1) & sim::stream::kCounterMask;
    EXPECT_EQ(old.back(), periodEnd) << "the end of picture " << source.back().stamp << "'s period";
  }
}

const TailCase kTails[] = {
    {"size_change", HdmiInput(1920, 1080), false, false},
    {"signal_gap", sim::InputSignal{}, true, true},
};
INSTANTIATE_TEST_SUITE_P(Changes, SoundBeforeResync, ::testing::ValuesIn(kTails),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a source change on the first board -------------------------------------------------------

struct ChangeCase {
  const char* name;
  sim::InputSignal from, to;
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

sim::InputSignal AtNtscRate(sim::InputSignal input) {
  input.refreshNum = 60000;
  input.refreshDen = 1001;
  return input;
}

class SourceChange : public AvContinuity, public ::testing::WithParamInterface<ChangeCase> {};

// The source changes under a running capture on the first board, as kshost's board
// control changes it: the sound never comes again, however the receiver lets it out
// around the change.
TEST_P(SourceChange, OnTheFirstBoardRepeatsNoSound) {
  const ChangeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(ShowOnFirstBoard(c.from));
  StreamBoth(c.from.width, c.from.height, 166667);
  Run(kx::sec(1));
  const size_t soundsBefore = sounds.size();
  ASSERT_GT(soundsBefore, 20u);
  rig.board->SetInput(c.to, kx::clock::Now());
  Run(kx::sec(3));
  ASSERT_GT(sounds.size(), soundsBefore + 100) << "the sound goes on after the change";
  const std::vector<uint16_t> counters = Counters();
  for (size_t i = 1; i < counters.size(); ++i)
    ASSERT_GT(CounterStep(counters[i - 1], counters[i]), 0) << "sample " << i << " of " << counters.size();
}

const ChangeCase kChanges[] = {
    {"size", HdmiInput(1920, 1080), HdmiInput(1280, 720)},
    {"rate", HdmiInput(1920, 1080), AtNtscRate(HdmiInput(1920, 1080))},
};
INSTANTIATE_TEST_SUITE_P(Changes, SourceChange, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drivertest
