// The capture client end to end, as the files it writes say what the source sent: the
// source's own rate and field order on both boards, one frame per slot of the file's
// rate, the sound in step with the picture, the lost count exact, and a size or signal
// the device cannot give refused, whatever the machine's load. In real time, against
// the kshost executable of this build and of the 32-bit build.
#include "tests/host/capture_e2e.h"

namespace kx::test {
namespace {

TEST_P(CaptureEndToEnd, TheBoardsPictureAndToneReachTheFiles) {
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost(kBoard));
  if (IsSkipped()) return;
  if (!DriverCaptures()) GTEST_SKIP() << "the capture driver offers no capture filter yet";
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Each row plugs its source into the board (board control), then captures it.
  const struct Row {
    const char* input;
    const char* size;
    const char* fps;
    const char* seconds;
    uint32_t width, height;
    const char* rate;
    size_t frames;
  } rows[] = {
      {"hdmi:640x480p60:48000", "640x480", "60", "2", 640, 480, "60/1", 120},
      {"hdmi:1280x720p50:48000", "1280x720", "50", "1", 1280, 720, "50/1", 50},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    wire::board::InputRecord input;
    std::string error;
    ASSERT_TRUE(wire::board::ParseInput(row.input, &input, &error)) << error;
    ASSERT_EQ(user::SetBoardInput(*connection_, 1, input), STATUS_SUCCESS);
    std::filesystem::remove_all(out_);
    RunResult run = Capture({"--size", row.size, "--fps", row.fps, "--seconds", row.seconds, "--quiet"});
    ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
    EXPECT_NE(run.output.find("dropped (driver)"), std::string::npos) << run.output;
    EXPECT_EQ(OutFiles(), (std::vector<std::string>{"capture.wav", "capture.y4m", "frame-0001.png"}));

    // This board reports no input: the driver takes the period from the stream, and
    // the file says the source's rate however busy the machine is.
    const size_t frameCount = row.frames;
    auto video = Probe(Out("capture.y4m"));
    EXPECT_EQ(video["width"], std::to_string(row.width));
    EXPECT_EQ(video["height"], std::to_string(row.height));
    EXPECT_EQ(video["r_frame_rate"], row.rate) << run.output;
    EXPECT_EQ(video["nb_read_frames"], std::to_string(frameCount)) << run.output;
    auto audio = Probe(Out("capture.wav"));
    EXPECT_EQ(audio["sample_rate"], "48000");
    EXPECT_EQ(audio["channels"], "2");
    EXPECT_NEAR(std::atof(audio["duration"].c_str()), std::atof(row.seconds), 0.01);

    // The right channel counts samples (16-bit little-endian PCM): it steps by one
    // except where the board lost whole periods, which the pictures miss too. Checked
    // before the pictures, so that a capture short of frames still tells what its audio
    // was.
    Bytes wav = ReadFile(Out("capture.wav"));
    ASSERT_GT(wav.size(), 44u);
    const CounterTrack track = TrackOf(wav);
    EXPECT_EQ(track.missing == 0, NumberIn(run.output, "lost before the driver: ", true) == 0)
        << "the samples are the board's counter: " << DescribeCounterBreaks(wav, 48000);

    // Every frame is one whole picture of the board's, in the board's order, in step
    // with the sound.
    const std::vector<int64_t> numbers = FrameNumbersOf(Out("capture.y4m"));
    ASSERT_EQ(numbers.size(), frameCount);
    const uint32_t fps = static_cast<uint32_t>(std::atoi(row.fps));
    ExpectInStep(numbers, wav, fps, 1, 1, NumberIn(run.output, "lost before the driver: ", true), run.output);
  }
}

// A rate below the input's: the file holds one input frame per period of the asked
// rate, says that rate, and lasts as long as its audio, whether the pin was asked for
// that rate (30, 25, and 15 at its range's end) or for the input's.
TEST_P(CaptureEndToEnd, ARateBelowTheInputsKeepsOneFramePerPeriodOfIt) {
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:640x480p60:48000"));
  if (IsSkipped()) return;
  const struct Row {
    const char* fps;
    const char* rate;
    size_t frames;
    double step;  // input periods from one kept frame to the next, on average
  } rows[] = {
      {"30", "30/1", 60, 2},
      {"25", "25/1", 50, 2.4},
      {"15", "15/1", 30, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fps);
    std::filesystem::remove_all(out_);
    RunResult run = Capture({"--fps", row.fps, "--seconds", "2", "--quiet"});
    ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
    auto video = Probe(Out("capture.y4m"));
    EXPECT_EQ(video["r_frame_rate"], row.rate);
    EXPECT_EQ(video["nb_read_frames"], std::to_string(row.frames));
    EXPECT_EQ(ReadFile(Out("capture.wav")).size(), 44u + 2 * 48000 * 4) << "two seconds of sound";
    const std::vector<int64_t> numbers = FrameNumbersOf(Out("capture.y4m"));
    ASSERT_EQ(numbers.size(), row.frames);
    // The k-th kept frame is the input's frame nearest k periods of the file's rate,
    // counted in the periods that reached the driver: exactly every other of 60 for
    // 30, however late the frames completed. Periods lost before the driver come on
    // top, as the client counts them (a repeat at the end does not say how many).
    const long long lost = NumberIn(run.output, "lost before the driver: ", true);
    int64_t shift = 0;
    for (size_t k = 0; k < numbers.size(); ++k) {
      ASSERT_GE(numbers[k], 0) << "frame " << k;
      // A slot whose period the driver had no buffer for repeats the frame before it.
      if (k > 0 && numbers[k] == numbers[k - 1]) continue;
      const int64_t expected = numbers.front() + std::llround(row.step * static_cast<double>(k)) + shift;
      if (numbers[k] != expected) {
        ASSERT_GT(numbers[k], expected) << "frame " << k << run.output;
        shift += numbers[k] - expected;
      }
    }
    EXPECT_EQ(shift, lost) << run.output;
  }
}

// A source the device does not see (on the VGA input while the crossbar stays on
// HDMI): the device reports no signal all along. The client says so and fails; the
// file it keeps says the rate the no-signal picture came at, not the format's.
// Unplugged on purpose (--input none) is no failure, but on the first board, which sends
// nothing without a source, no capture at all.
TEST_P(CaptureEndToEnd, NoSignalAllAlongFailsUnlessItIsWhatWasAsked) {
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=vga:640x480p60:48000"));
  if (IsSkipped()) return;
  RunResult run = Capture({"--wait", "2", "--seconds", "1", "--quiet"});
  EXPECT_EQ(run.Exit(), 1) << run.output << host_.output();
  EXPECT_NE(run.output.find("kxcapture: no input signal: the device reported none for the whole capture"),
            std::string::npos)
      << run.output;
  auto video = Probe(Out("capture.y4m"));
  // The driver paints it every 50 ms, and its frames say so: the file is at 20 fps.
  EXPECT_EQ(video["r_frame_rate"], "20/1") << run.output;
  EXPECT_EQ(video["nb_read_frames"], "20") << run.output;
  // No rate was asked: the note names the one the frames fell short of.
  EXPECT_NE(run.output.find("the frames came at 20 fps, below the video format's "), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("the rate asked"), std::string::npos) << run.output;

  std::filesystem::remove_all(out_);
  run = Capture({"--input", "none", "--seconds", "0.5", "--quiet"});
  EXPECT_EQ(run.Exit(), 0) << run.output;
  EXPECT_EQ(run.output.find("no input signal:"), std::string::npos) << run.output;

  // The first board paints no no-signal picture: without a source it sends nothing,
  // which the capture says at once.
  ASSERT_EQ(host_.Stop(SIGTERM, kStopMs), 0) << host_.output();
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=first input=none"));
  std::filesystem::remove_all(out_);
  const auto began = std::chrono::steady_clock::now();
  run = Capture({"--input", "none", "--size", "640x480", "--fps", "60", "--seconds", "0.5", "--quiet"});
  EXPECT_EQ(run.Exit(), 1) << run.output;
  EXPECT_NE(run.output.find("sends nothing without a source: it does not report its input and has no no-signal "
                            "picture, so --input none captures nothing from it"),
            std::string::npos)
      << run.output;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(kStopMs / 1000 / 4)) << "at once";
  EXPECT_EQ(OutFiles(), std::vector<std::string>{});
}

// The lost count is the periods missing between the frames written, as the frames'
// own numbers say: the driver numbers every period it saw, and counts those the board
// lost before it from the gaps in the stream's block ids, never from when the frames
// completed; it never goes down, and the sound misses the same periods. The board is
// made to lose periods (the host late for 150 ms) mid-capture and just after the first
// frames, when the frames before the loss are late too.
TEST_P(CaptureEndToEnd, TheLostCountIsThePeriodsMissingBetweenTheFramesWritten) {
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:640x480p60:48000"));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Connect());
  const struct Row {
    const char* name;
    uint32_t afterPeriods;  // from the stream's start (0: no loss made)
  } rows[] = {{"as it comes", 0}, {"mid-capture", 120}, {"after the first frames", 45}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.afterPeriods) {
      wire::board::FaultRecord late{};
      late.kind = static_cast<uint32_t>(wire::board::FaultKind::StreamLate);
      late.nth = row.afterPeriods;
      late.length = 150;
      ASSERT_EQ(user::InjectBoardFault(*connection_, 1, late), STATUS_SUCCESS);
    }
    std::filesystem::remove_all(out_);
    RunResult run = Capture({"--seconds", "3"});
    ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
    const std::vector<int64_t> numbers = FrameNumbersOf(Out("capture.y4m"));
    ASSERT_EQ(numbers.size(), 180u);
    // The progress lines' counts, in order, then the summary's.
    std::vector<long long> counts;
    for (size_t at = run.output.find("  lost "); at != std::string::npos; at = run.output.find("  lost ", at + 1)) {
      counts.push_back(std::atoll(run.output.c_str() + at + 7));
    }
    const long long lost = NumberIn(run.output, "lost before the driver: ", true);
    counts.push_back(lost);
    for (size_t i = 1; i < counts.size(); ++i) EXPECT_GE(counts[i], counts[i - 1]) << run.output;
    // 150 ms is 9 periods, of which the board's buffer keeps 2.
    if (row.afterPeriods) {
      EXPECT_GE(lost, 5) << run.output;
    }
    ExpectInStep(numbers, ReadFile(Out("capture.wav")), 60, 1, 1, lost, run.output);
  }
}

// The rate the files say is the source's own, to the NTSC family's 1000/1001, on both
// boards (the first reports no input: the driver takes the period from the stream);
// woven frames say their field order; and the sound is in step with the picture.
TEST_P(CaptureEndToEnd, TheFilesSayTheSourcesOwnRateAndFieldOrder) {
  const struct Row {
    const char* board;
    std::vector<std::string> args;
    const char* header;  // the rate and field order the video file states
    uint32_t num, den;   // the source's periods (fields) a second
    int fields;
    size_t frames;
  } rows[] = {
      // Small modes, so that a sanitizer build keeps up in real time too.
      {"variant=1 input=hdmi:720x480p59.94:48000", {}, "F60000:1001 Ip", 60000, 1001, 1, 60},
      {"variant=1 input=hdmi:720x480i59.94:48000", {}, "F30000:1001 It", 60000, 1001, 2, 30},
      {"variant=first input=hdmi:720x480p59.94:48000", {"--size", "720x480", "--fps", "59.94"}, "F60000:1001 Ip",
       60000, 1001, 1, 60},
      {"variant=first input=hdmi:720x480i59.94:48000", {"--size", "720x480", "--fps", "29.97"}, "F30000:1001 It",
       60000, 1001, 2, 30},
      // The source runs at its timing's own rate, 31.5 MHz over 832 x 520: the second
      // board's row gives its published clock over its totals, the first board's stream
      // holds it in its sound's count; the file says the simplest rate of its period.
      {"variant=1 input=vga:640x480p72:48000", {}, "F4951:68 Ip", 31'500'000, 832 * 520, 1, 73},
      {"variant=first input=vga:640x480p72:48000", {"--size", "640x480"}, "F4951:68 Ip", 31'500'000, 832 * 520, 1, 73},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.board);
    if (host_.pid() > 0) {
      ASSERT_EQ(host_.Stop(SIGTERM, kStopMs), 0) << host_.output();
    }
    // The crossbar offers the VGA input where the installation says so.
    std::ofstream config(dir_ + "/boards.conf");
    config << "board " << row.board << "\ndword DriverData AnalogVidInputPinSelection 3\n";
    config.close();
    if (::access(build_.driver.c_str(), R_OK) != 0) GTEST_SKIP() << "no capture driver built at " << build_.driver;
    ASSERT_NO_FATAL_FAILURE(LaunchCaptureHost(host_, build_, {"--config", dir_ + "/boards.conf"}, socket_, kStartMs));
    std::filesystem::remove_all(out_);
    std::vector<std::string> args = {"--seconds", "1", "--quiet"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    if (std::string(row.board).find("vga:") != std::string::npos) args.insert(args.end(), {"--input", "vga"});
    RunResult run = Capture(args);
    ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
    const Bytes video = ReadFile(Out("capture.y4m"));
    const std::string header(video.begin(), std::find(video.begin(), video.end(), '\n'));
    EXPECT_NE(header.find(row.header), std::string::npos) << header;
    const std::vector<int64_t> numbers = FrameNumbersOf(Out("capture.y4m"));
    EXPECT_EQ(numbers.size(), row.frames) << run.output;
    const Bytes wav = ReadFile(Out("capture.wav"));
    EXPECT_EQ(wav.size(), 44u + 48000 * 4) << "a second of sound";
    const long long lost = NumberIn(run.output, "lost before the driver: ", true);
    ExpectInStep(numbers, wav, row.num, row.den, row.fields, lost, run.output);
  }
}

// A size the device cannot give from its input is no capture: the second board says
// what its input is before anything is written; a device that shows its out-of-range
// picture in place of the source (the size asked before the input was known, or a
// board that reports no input, or a source on another input than the one routed) ends
// the capture with that said in what the user did, and exit 1.
TEST_P(CaptureEndToEnd, ASizeTheDeviceCannotGiveFromItsInputFails) {
  const struct Row {
    const char* board;
    std::vector<std::string> args;
    const char* says;
  } rows[] = {
      {"variant=1 input=hdmi:1280x720p60:48000", {"--size", "640x480"},
       "cannot give 640x480 from its input, which is 1280x720 at 60 Hz"},
      {"variant=1 input=hdmi:1280x720p60:48000", {"--size", "640x480", "--fps", "60", "--wait", "0"},
       "the device sends its out-of-range picture in place of the source: the source is not 640x480 but 1280x720p60 "
       "(the device had reported no input when the capture began, as --wait 0 gave it no time)"},
      // Without --size the capture takes the pin's first size: the message names that.
      {"variant=1 input=hdmi:1280x720p60:48000", {"--wait", "0"},
       "the source is not 640x480 but 1280x720p60: the capture took the pin's first size, 640x480, as the device had "
       "reported no input when it began (--wait 0 gave it no time, or give --size)"},
      // The source is on another input than the one routed.
      {"variant=1 input=hdmi:1280x720p60:48000", {"--input", "component", "--wait", "1"},
       "no source on the component input the capture routed: the device reports no signal there"},
      {"variant=first input=hdmi:1280x720p60:48000", {"--size", "640x480", "--fps", "60"},
       "the device sends its out-of-range picture in place of the source: the source is not 640x480 (this device "
       "does not report its input"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.board);
    RunResult run;
    ASSERT_NO_FATAL_FAILURE(CaptureASecondFails(row.board, row.args, row.says, &run));
    if (IsSkipped()) return;
    EXPECT_EQ(run.output.find("reports no input signal"), std::string::npos) << run.output;
    // No frame of the out-of-range picture goes to a file.
    for (int64_t number : FrameNumbersOf(Out("capture.y4m"))) EXPECT_GE(number, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Bitness, CaptureEndToEnd, ::testing::Values(HostBuild::Native, HostBuild::X86), BuildName);

}  // namespace
}  // namespace kx::test
