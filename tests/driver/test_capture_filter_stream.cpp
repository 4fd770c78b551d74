// Streams through the device's own capture filter as a client sees it: the video pin
// at several rows of its range table walked through every state, the audio and VBI
// pins beside it, and a surprise removal while they stream. In virtual time.

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "driver/source/avs_capture/chips/it6603.h"
#include "driver/source/avs_capture/hw_access.h"
#include "sim/it6603.h"
#include "tests/driver/capture_pin_rig.h"

namespace drivertest {
namespace {

using kshost::Handle;

const char16_t kCaptureReference[] = u"{55F1B730-0079-47C5-A10E-BBF3F294B9EF}";

class CaptureFilterStream : public CapturePinTest {
 protected:
  // The rig's device with the capture filter opened in place of the test's filter. The
  // client names itself as a host that may leave the analog-video-in pin unconnected.
  void OpenCaptureFilter(uint32_t boardIndex = 2, std::vector<kshost::RegistryPreset> extra = {}) {
    StartRig(boardIndex, std::move(extra));
    host->Close(filter, requester);
    filter = 0;
    requester.imageName = "ffmpeg.exe";
    for (const auto& entry : host->EnumerateInterfaces(KSCATEGORY_CAPTURE)) {
      if (entry.device != rig.id || entry.reference.size() != std::size(kCaptureReference) - 1) continue;
      bool same = true;
      for (size_t i = 0; i < entry.reference.size(); ++i) {
        char16_t c = entry.reference[i];
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        same = same && c == kCaptureReference[i];
      }
      if (same) ASSERT_EQ(host->OpenFilter(entry.devicePath, requester, &filter), STATUS_SUCCESS);
    }
    ASSERT_NE(filter, 0u) << "no capture filter on the device";
  }

  // The audio pin's completed frames hold at least 400 ms of 48 kHz 16-bit stereo
  // whose right channel counts up by one per sample, as the simulator sends it. With
  // `gaps`, samples the driver dropped whole may be missing: each gap is one jump
  // forward, after which the count goes on; the gaps are counted.
  void ExpectCountingSamples(Handle audio, size_t* gaps = nullptr) {
    std::vector<uint8_t> samples;
    for (const auto& frame : host->TakeCompletedFrames(audio)) {
      const auto* data = static_cast<const uint8_t*>(frame.buffer);
      samples.insert(samples.end(), data, data + frame.Header().DataUsed);
    }
    ASSERT_GE(samples.size(), 40u * 1920);
    bool broke = false;
    for (size_t at = 4; at + 4 <= samples.size(); at += 4) {
      const unsigned previous = samples[at - 2] | samples[at - 1] << 8, counter = samples[at + 2] | samples[at + 3] << 8;
      const unsigned step = (counter - previous) & sim::stream::kCounterMask;
      if (step == 1) {
        broke = false;
        continue;
      }
      ASSERT_TRUE(gaps && !broke && step > 1)
          << "sample " << at / 4 << ": " << previous << " then " << counter;
      broke = true;
      ++*gaps;
    }
  }

  // The video pin at `width` x `height` (60 Hz) and the 48 kHz audio pin beside it,
  // streamed for a second from PAUSE and stopped.
  void StreamVideoAndAudio(LONG width, LONG height, Handle* video, Handle* audio) {
    *video = Create(Connect(kCapturePinVideo, VideoFormat(width, height, 166667)));
    *audio = Create(Connect(kCapturePinAudio, AudioFormat(48000)));
    ASSERT_NE(*video, 0u);
    ASSERT_NE(*audio, 0u);
    for (Handle pin : {*video, *audio}) ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    Queue(*video, 30);
    Queue(*audio, 120);
    for (Handle pin : {*video, *audio}) ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
    kx::clock::Advance(kx::ms(1000));
    for (Handle pin : {*video, *audio}) ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
  }

  // The simulator's frame numbers of the whole frames, and how many came back padded.
  static std::vector<uint32_t> Numbers(const std::vector<kshost::CompletedFrame>& frames, size_t* padded) {
    std::vector<uint32_t> numbers;
    *padded = 0;
    for (const auto& frame : frames) {
      const KSSTREAM_HEADER& header = frame.Header();
      const std::vector<uint8_t> bytes(static_cast<const uint8_t*>(frame.buffer),
                                       static_cast<const uint8_t*>(frame.buffer) + header.DataUsed);
      const uint32_t number = FrameNumber(bytes);
      if (number == ~0u) {
        ++*padded;
      } else {
        numbers.push_back(number);
      }
    }
    return numbers;
  }
};

TEST_F(CaptureFilterStream, TheVideoPinWalksEveryStateAtSeveralRows) {
  struct Row {
    LONG width, height;
    LONGLONG interval;
  };
  OpenCaptureFilter();
  for (const Row& row : {Row{640, 480, 166667}, Row{1280, 720, 333333}, Row{1920, 1080, 166667}}) {
    SCOPED_TRACE(testing::Message() << row.width << "x" << row.height << " @" << row.interval);
    rig.board->SetInput(HdmiInput(row.width, row.height, static_cast<uint32_t>(10000000 / row.interval)),
                        kx::clock::Now());
    Handle pin = Create(Connect(kCapturePinVideo, VideoFormat(row.width, row.height, row.interval)));
    ASSERT_NE(pin, 0u);
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE}) ASSERT_EQ(Walk(pin, state), STATUS_SUCCESS);
    Queue(pin, 30);
    std::vector<uint32_t> numbers;
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
      EXPECT_EQ(Mask(), kStreamingVideo);
      kx::clock::Advance(kx::ms(900));
      ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
      EXPECT_EQ(Mask(), 0);
      size_t padded = 0;
      numbers = Numbers(host->TakeCompletedFrames(pin), &padded);
      // Past the half-second settle, pictures follow one another without a gap.
      ASSERT_GE(numbers.size(), 5u) << "run " << run;
      for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "run " << run;
      Queue(pin, 30);
    }
    ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
    host->TakeCompletedFrames(pin);
    EXPECT_EQ(host->Close(pin, requester), STATUS_SUCCESS);
  }
}

TEST_F(CaptureFilterStream, AudioAndVbiRunBesideVideo) {
  OpenCaptureFilter();
  rig.board->SetInput(HdmiInput(640, 480, 60, 48000), kx::clock::Now());
  Handle video = Create(Connect(kCapturePinVideo, VideoFormat(640, 480, 166667)));
  Handle audio = Create(Connect(kCapturePinAudio, AudioFormat(48000)));
  Handle vbi = Create(Connect(kCapturePinVbi, VbiFormat(VbiRange525)));
  ASSERT_NE(video, 0u);
  ASSERT_NE(audio, 0u);
  ASSERT_NE(vbi, 0u);
  for (Handle pin : {video, audio, vbi}) ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(video, 30);
  Queue(audio, 120);
  Queue(vbi, 8);
  for (Handle pin : {video, audio, vbi}) ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(Mask(), kStreamingVideo | kStreamingAudio | kStreamingVbi);
  kx::clock::Advance(kx::ms(1000));
  for (Handle pin : {video, audio, vbi}) ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(Mask(), 0);

  size_t padded = 0;
  EXPECT_GE(Numbers(host->TakeCompletedFrames(video), &padded).size(), 20u);
  ASSERT_NO_FATAL_FAILURE(ExpectCountingSamples(audio));
  // The stream carries no VBI: its frames come back empty at STOP.
  const auto vbiFrames = host->TakeCompletedFrames(vbi);
  EXPECT_EQ(vbiFrames.size(), 8u);
  for (const auto& frame : vbiFrames) EXPECT_EQ(frame.Header().DataUsed, 0u);
}

// The board hands over each 640x480 period (617625 bytes, its audio block last) when
// it ends; transfers of 601 packets (615424 bytes) end 999 bytes into every audio
// block, so each block reaches the audio sink in two spans that end mid-sample. The
// client is late to give the audio pin frames, longer than the second of audio the
// pin's queue holds, so the queue drops its oldest spans for room. The samples that
// reach the frames stay whole: each drop is one gap in the count, never a shift.
TEST_F(CaptureFilterStream, AudioSpansDroppedWhileTheClientIsLateLeaveWholeSamples) {
  OpenCaptureFilter(2, {Service(u"PKC", 601)});
  rig.board->SetInput(HdmiInput(640, 480, 60, 48000), kx::clock::Now());
  Handle video = Create(Connect(kCapturePinVideo, VideoFormat(640, 480, 166667)));
  Handle audio = Create(Connect(kCapturePinAudio, AudioFormat(48000)));
  ASSERT_NE(video, 0u);
  ASSERT_NE(audio, 0u);
  for (Handle pin : {video, audio}) ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(video, 30);
  Queue(audio, 4);
  for (Handle pin : {video, audio}) ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(device->m_pStreamReceiver->m_TransferSize, 615424u);
  // Past the half-second settle, well over a second of audio comes meanwhile.
  kx::clock::Advance(kx::ms(2500));
  Queue(audio, 100);
  kx::clock::Advance(kx::ms(1000));
  for (Handle pin : {video, audio}) ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
  host->TakeCompletedFrames(video);
  size_t gaps = 0;
  ASSERT_NO_FATAL_FAILURE(ExpectCountingSamples(audio, &gaps));
  EXPECT_GE(gaps, 1u) << "the late frames lost audio";
}

// Video and audio started together: the first audio sample delivered is the first of
// the period whose video block begins the first frame delivered (for an interlaced
// source its field-2 block, not the field 1 before it, 800 or 960 samples early). The
// board numbers its frames and counts its samples from the start of its stream, so
// frame f begins with sample floor(p x rate / periods per second) of its first period
// p (f, or 2f for fields).
struct SoundStartRow {
  const char* name;
  uint32_t width, height;
  bool interlaced;
  uint32_t num, den;  // video blocks per second
  LONGLONG interval;  // the pin's frame interval
};
void PrintTo(const SoundStartRow& row, std::ostream* os) { *os << row.name; }
const SoundStartRow kSoundStartRows[] = {
    {"p60", 640, 480, false, 60, 1, 166667},
    {"i59_94", 720, 480, true, 60000, 1001, 333667},
    {"i50", 720, 576, true, 50, 1, 400000},
};

class SoundStartOnTheBoard : public CaptureFilterStream, public ::testing::WithParamInterface<SoundStartRow> {};

TEST_P(SoundStartOnTheBoard, TheFirstSampleIsTheFirstFramesFirst) {
  const SoundStartRow& row = GetParam();
  OpenCaptureFilter();
  sim::InputSignal input = HdmiInput(row.width, row.height, row.num, 48000);
  input.interlaced = row.interlaced;
  input.refreshDen = row.den;
  rig.board->SetInput(input, kx::clock::Now());
  Handle video = Create(Connect(kCapturePinVideo, VideoFormat(row.width, row.height, row.interval)));
  Handle audio = Create(Connect(kCapturePinAudio, AudioFormat(48000)));
  ASSERT_NE(video, 0u);
  ASSERT_NE(audio, 0u);
  for (Handle pin : {video, audio}) ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(video, 30);
  Queue(audio, 120);
  for (Handle pin : {video, audio}) ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  kx::clock::Advance(kx::ms(1000));
  for (Handle pin : {video, audio}) ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);

  size_t padded = 0;
  const std::vector<uint32_t> numbers = Numbers(host->TakeCompletedFrames(video), &padded);
  ASSERT_GE(numbers.size(), 5u);
  std::vector<uint8_t> samples;
  for (const auto& frame : host->TakeCompletedFrames(audio)) {
    const auto* data = static_cast<const uint8_t*>(frame.buffer);
    samples.insert(samples.end(), data, data + frame.Header().DataUsed);
  }
  ASSERT_GE(samples.size(), 4u);
  const uint64_t period = uint64_t{numbers[0]} * (row.interlaced ? 2 : 1);
  const uint64_t first = period * 48000 * row.den / row.num;
  EXPECT_EQ(static_cast<unsigned>(samples[2] | samples[3] << 8), first & sim::stream::kCounterMask)
      << "frame " << numbers[0] << " begins with sample " << first;
}

INSTANTIATE_TEST_SUITE_P(Table, SoundStartOnTheBoard, ::testing::ValuesIn(kSoundStartRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureFilterStream, TheFirstBoardCapturesItsHdmiInputOnceTheReceiverIsOn) {
  OpenCaptureFilter(0);
  rig.board->SetInput(HdmiInput(1920, 1080, 60, 48000), kx::clock::Now());
  CBrixVDecoderIT6603* receiver = device->m_pHdmiReceiver1;
  ASSERT_NE(receiver, nullptr);
  // The receiver's countdowns take about a second and a half from power-up.
  ASSERT_TRUE(kx::clock::RunUntil([&] { return receiver->m_AudioState == ASTATE_AudioOn; }, kx::sec(5)));
  EXPECT_EQ(receiver->m_VideoState, static_cast<ULONG>(VSTATE_VideoOn));
  EXPECT_TRUE(rig.board->FirstReceiver()->VideoOut());

  Handle video = 0, audio = 0;
  ASSERT_NO_FATAL_FAILURE(StreamVideoAndAudio(1920, 1080, &video, &audio));

  size_t padded = 0;
  const std::vector<uint32_t> numbers = Numbers(host->TakeCompletedFrames(video), &padded);
  ASSERT_GE(numbers.size(), 20u);
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
  ASSERT_NO_FATAL_FAILURE(ExpectCountingSamples(audio));
}

TEST_F(CaptureFilterStream, TheFirstBoardSendsNoPictureWhileItsReceiverIsDown) {
  OpenCaptureFilter(0);
  rig.board->SetInput(HdmiInput(1280, 720, 60, 48000), kx::clock::Now());
  CBrixVDecoderIT6603* receiver = device->m_pHdmiReceiver1;
  ASSERT_TRUE(kx::clock::RunUntil([&] { return receiver->m_VideoState == VSTATE_VideoOn; }, kx::sec(5)));
  kx::Call([&] { receiver->PowerChipSel(0, nullptr); });
  Handle video = Create(Connect(kCapturePinVideo, VideoFormat(1280, 720, 166667)));
  ASSERT_NE(video, 0u);
  ASSERT_EQ(Walk(video, KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(video, 30);
  // The board stays at its running level, so RUN leaves the receiver as it is: its
  // outputs are off and the FPGA gets no picture.
  ASSERT_EQ(Walk(video, KSSTATE_RUN), STATUS_SUCCESS);
  kx::clock::Advance(kx::ms(900));
  EXPECT_FALSE(rig.board->FirstReceiver()->VideoOut());
  ASSERT_EQ(Walk(video, KSSTATE_STOP), STATUS_SUCCESS);
  size_t padded = 0;
  EXPECT_TRUE(Numbers(host->TakeCompletedFrames(video), &padded).empty());
}

// Started on the component input, the first board selects its analog path and the
// digitizer object programs the digitizer for the source: only then does the FPGA
// stream its picture, in frames of the source's size.
TEST_F(CaptureFilterStream, TheFirstBoardCapturesItsComponentInputOnceTheDigitizerFitsIt) {
  constexpr LONG kWidth = 1280, kHeight = 720;
  OpenCaptureFilter(0, {DriverData(u"VideoInputPin", 1)});
  ASSERT_NE(device->m_pDigitizer, nullptr);
  sim::InputSignal component = HdmiInput(kWidth, kHeight, 60, 48000);
  component.kind = sim::InputKind::Component;
  rig.board->SetInput(component, kx::clock::Now());
  // The digitizer's first detection tick comes half a second after power-up.
  ASSERT_TRUE(kx::clock::RunUntil([&] { return rig.board->FpgaChip().Input().Present(); }, kx::sec(5)));
  EXPECT_TRUE(rig.board->Digitizer()->Output().Good());
  EXPECT_EQ(rig.board->FpgaChip().Input(), component);

  Handle video = Create(Connect(kCapturePinVideo, VideoFormat(kWidth, kHeight, 166667)));
  ASSERT_NE(video, 0u);
  ASSERT_EQ(Walk(video, KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(video, 30);
  ASSERT_EQ(Walk(video, KSSTATE_RUN), STATUS_SUCCESS);
  kx::clock::Advance(kx::ms(1000));
  ASSERT_EQ(Walk(video, KSSTATE_STOP), STATUS_SUCCESS);

  const size_t lineBytes = kWidth * 2;
  size_t whole = 0;
  for (const auto& frame : host->TakeCompletedFrames(video)) {
    const auto* data = static_cast<const uint8_t*>(frame.buffer);
    const std::vector<uint8_t> bytes(data, data + frame.Header().DataUsed);
    const uint32_t number = FrameNumber(bytes);
    if (number == ~0u) continue;  // padded while the stream settles
    ++whole;
    // Every line of the picture where a frame of the source's size has it.
    ASSERT_EQ(bytes.size(), lineBytes * kHeight);
    for (uint16_t line : {uint16_t{1}, uint16_t{kHeight / 2}, uint16_t{kHeight - 1}}) {
      uint32_t at = ~0u;
      uint16_t got = 0;
      ASSERT_TRUE(sim::stream::ReadStamp(bytes.data() + line * lineBytes, &at, &got)) << "line " << line;
      EXPECT_EQ(at, number);
      EXPECT_EQ(got, line);
    }
  }
  EXPECT_GE(whole, 20u);
}

// The analog input's sound comes through the board's codec, which the driver sets up
// as it powers the digitizer up: the audio pin gets it beside the picture. A codec
// reset from the tool's I2C access takes the sound away and leaves the picture.
TEST_F(CaptureFilterStream, TheFirstBoardCapturesItsLineInThroughTheCodecItSetsUp) {
  OpenCaptureFilter(0, {DriverData(u"VideoInputPin", 1)});
  sim::InputSignal component = HdmiInput(1280, 720, 60, 48000);
  component.kind = sim::InputKind::Component;
  rig.board->SetInput(component, kx::clock::Now());
  ASSERT_TRUE(kx::clock::RunUntil([&] { return rig.board->FpgaChip().Input().Present(); }, kx::sec(5)));
  EXPECT_TRUE(rig.board->Codec()->SendsAudio());
  EXPECT_EQ(rig.board->FpgaChip().Input().audioRate, 48000u);

  Handle video = 0, audio = 0;
  ASSERT_NO_FATAL_FAILURE(StreamVideoAndAudio(1280, 720, &video, &audio));
  host->TakeCompletedFrames(video);
  ASSERT_NO_FATAL_FAILURE(ExpectCountingSamples(audio));

  I2cRequest reset{};
  reset.Bus = 1;
  reset.Address = sim::kCodecAddress;
  reset.WriteCount = 2;
  reset.WriteBytes[0] = sim::CodecAic3101::kSoftwareReset;
  reset.WriteBytes[1] = 0x80;
  uint32_t returned = 0;
  ASSERT_EQ(host->Property(filter, PROPSETID_HwAccess, HWACCESS_I2C, KSPROPERTY_TYPE_SET, &reset, sizeof(reset),
                           &reset, sizeof(reset), &returned, requester),
            STATUS_SUCCESS);
  EXPECT_FALSE(rig.board->Codec()->SendsAudio());
  EXPECT_EQ(rig.board->FpgaChip().Input().audioRate, 0u);
  EXPECT_TRUE(rig.board->FpgaChip().Input().Present());
}

TEST_F(CaptureFilterStream, SurpriseRemovalWhileStreamingDetachesEveryPin) {
  OpenCaptureFilter();
  rig.board->SetInput(HdmiInput(640, 480, 60, 48000), kx::clock::Now());
  Handle video = Create(Connect(kCapturePinVideo, VideoFormat(640, 480, 166667)));
  Handle audio = Create(Connect(kCapturePinAudio, AudioFormat(48000)));
  for (Handle pin : {video, audio}) ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(video, 20);
  Queue(audio, 40);
  for (Handle pin : {video, audio}) ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  kx::clock::Advance(kx::ms(700));
  ASSERT_EQ(Mask(), kStreamingVideo | kStreamingAudio);

  rig.board->Remove();
  ASSERT_EQ(host->SurpriseRemoveDevice(rig.id), STATUS_SUCCESS);
  EXPECT_EQ(Mask(), 0);
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerOff));
  EXPECT_FALSE(PowerDownArmed());
  kx::clock::Advance(kx::sec(30));
  // The client closes what it holds; nothing of the streams is left behind.
  for (Handle pin : {video, audio}) {
    Walk(pin, KSSTATE_STOP);
    host->TakeCompletedFrames(pin);
    EXPECT_EQ(host->Close(pin, requester), STATUS_SUCCESS);
  }
  EXPECT_EQ(device->m_PinSlots[kPinKindVideo], nullptr);
  EXPECT_EQ(device->m_PinSlots[kPinKindAudio], nullptr);
  host->Close(filter, requester);
  filter = 0;
  ASSERT_EQ(host->RemoveDevice(rig.id), STATUS_SUCCESS);
  EXPECT_EQ(kx::pool::Stats(KREL_POOL_TAG).live, 0) << kx::pool::LiveReport();
}

}  // namespace
}  // namespace drivertest
