// The capture client end to end when the source changes under a capture, as a user's
// source does (a console switching modes, a cable pulled, protected content): the
// capture ends at the change with a line that says what changed and when, exit 1, and
// files that hold the old mode up to there with the sound in step; a signal that goes
// and comes back leaves picture and sound in step across the gap. In real time,
// against the kshost executable of this build and of the 32-bit build; the changes are
// made through kshost's board control once the capture has written a second.
#include "tests/host/capture_e2e.h"

namespace kx::test {
namespace {

class CaptureChanges : public CaptureEndToEnd {
 protected:
  // Starts kshost with `board`, then kxcapture with `args`; once the capture has written
  // `frames` frames of `width` x `height`, each input of `changes` goes to the board in
  // turn, `gapMs` apart. The client's run, standard error included.
  RunResult CaptureThrough(const std::string& board, const std::vector<std::string>& args, uint32_t width,
                           uint32_t height, uint64_t frames, const std::vector<std::string>& changes, int gapMs = 0) {
    std::filesystem::remove_all(out_);
    const std::string socket = dir_ + "/kshost-" + std::to_string(++hosts_) + ".sock";
    HostProcess host;
    LaunchCaptureHost(host, build_, {"--board", board}, socket, kStartMs);
    if (HasFatalFailure()) return {};
    HostProcess client;
    std::vector<std::string> all = {"--socket", socket, "--out", out_, "--quiet"};
    all.insert(all.end(), args.begin(), args.end());
    std::string error;
    EXPECT_TRUE(client.Launch(KXCAPTURE_PATH, all, &error, true)) << error;
    const uint64_t frameBytes = 6 + uint64_t{width} * height * 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
    while (PartialVideoBytes(out_) < frames * frameBytes && std::chrono::steady_clock::now() < deadline &&
           ::waitpid(client.pid(), nullptr, WNOHANG) == 0) {
      ::usleep(20'000);
    }
    EXPECT_GE(PartialVideoBytes(out_), frames * frameBytes) << client.output();
    std::shared_ptr<user::Connection> connection;
    EXPECT_EQ(user::Connection::Open(socket, &connection), STATUS_SUCCESS);
    for (size_t i = 0; connection && i < changes.size(); ++i) {
      if (i > 0) ::usleep(gapMs * 1000);
      wire::board::InputRecord input;
      EXPECT_TRUE(wire::board::ParseInput(changes[i], &input, &error)) << error;
      EXPECT_EQ(user::SetBoardInput(*connection, 1, input), STATUS_SUCCESS);
    }
    RunResult run;
    run.status = client.Stop(0, kCaptureMs);
    run.output = client.output();
    EXPECT_EQ(host.Stop(SIGTERM, kStopMs), 0) << host.output();
    return run;
  }
  int hosts_ = 0;
};

// Each change ends the capture with what changed and when; the files hold the old
// mode's frames up to there, whole and in order, and the sound ends with the last of
// them.
TEST_P(CaptureChanges, AChangeOfTheSourceEndsTheCaptureAtTheChangeWithTheFilesInStep) {
  const std::vector<std::string> first = {"--size", "640x480", "--fps", "60"};
  const struct Row {
    const char* name;
    const char* board;
    std::vector<std::string> args;
    const char* change;
    const char* says;  // then " N.NN s into the capture", N.NN the files' length
    uint32_t num, den; // the old mode's periods a second
    bool mutedEnd = false;
  } rows[] = {
      {"second board, size", "variant=1 input=hdmi:640x480p60:48000", {}, "hdmi:800x600p60:48000",
       "the source changed from 640x480p60 to 800x600p60", 60, 1},
      {"second board, rate", "variant=1 input=hdmi:640x480p60:48000", {}, "hdmi:640x480p59.94:48000",
       "the source changed from 640x480p60 to 640x480p59.94", 60, 1},
      {"second board, rate 60 to 50", "variant=1 input=hdmi:1280x720p60:48000", {}, "hdmi:1280x720p50:48000",
       "the source changed from 1280x720p60 to 1280x720p50", 60, 1},
      {"second board, scan", "variant=1 input=hdmi:720x480p59.94:48000", {}, "hdmi:720x480i59.94:48000",
       "the source changed from 720x480p59.94 to 720x480i59.94", 60000, 1001},
      {"second board, protection", "variant=1 input=hdmi:640x480p60:48000", {}, "hdmi:640x480p60:48000:hdcp",
       "the source is copy-protected (HDCP): the device shows its notice picture in its place from", 60, 1, true},
      {"first board, size", "variant=first input=hdmi:640x480p60:48000", first, "hdmi:800x600p60:48000",
       "the source changed from 640x480p60 to another size", 60, 1},
      {"first board, rate", "variant=first input=hdmi:640x480p60:48000", first, "hdmi:640x480p59.94:48000",
       "the source changed from 640x480p60 to 640x480p59.94", 60, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"--seconds", "6"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    // The old mode's size, from the board's input (hdmi:WxH...).
    uint32_t width = 0, height = 0;
    ASSERT_EQ(std::sscanf(std::strchr(row.board, ':') + 1, "%ux%u", &width, &height), 2) << row.board;
    const RunResult run = CaptureThrough(row.board, args, width, height, 60, {row.change});
    if (HasFatalFailure()) return;
    EXPECT_EQ(run.Exit(), 1) << run.output;
    const std::string when = " s into the capture";
    ASSERT_NE(run.output.find(std::string(row.says) + " "), std::string::npos) << run.output;
    const size_t said = run.output.find(row.says);
    ASSERT_NE(run.output.find(when, said), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find('\n', said), run.output.find(when, said) + when.size()) << "one line" << run.output;

    const std::vector<int64_t> numbers = FrameNumbersOf(Out("capture.y4m"));
    ASSERT_GE(numbers.size(), 30u) << run.output;
    // The line's time is where the files end.
    char expected[32];
    std::snprintf(expected, sizeof(expected), "%.2f", static_cast<double>(numbers.size()) * row.den / row.num);
    EXPECT_NE(run.output.find(std::string(expected) + when, said), std::string::npos)
        << "the files hold " << numbers.size() << " frames" << run.output;
    // The old mode's frames, whole, and the sound in step with them to the end; that of
    // a source turning protected may end in the device's silence, for a few frames at
    // most.
    Bytes wav = ReadFile(Out("capture.wav"));
    if (row.mutedEnd) {
      int64_t muted = 0;
      wav = WithSilenceFilled(std::move(wav), &muted);
      EXPECT_LE(muted, 3 * 800) << run.output;
    }
    ExpectInStep(numbers, wav, row.num, row.den, 1, NumberIn(run.output, "lost before the driver: ", true), run.output);
  }
}

// A capture of protected content from its start keeps nothing and says why.
TEST_P(CaptureChanges, ProtectedContentFromTheStartIsNoCapture) {
  const struct Row {
    const char* board;
    std::vector<std::string> args;
    const char* says;
  } rows[] = {
      {"variant=1 input=hdmi:640x480p60:48000:hdcp", {},
       "kxcapture: the source is copy-protected (HDCP): the device shows its notice picture in its place\n"},
      {"variant=1 input=component:720x480i59.94:48000:macrovision", {"--input", "component"},
       "kxcapture: the source is copy-protected (Macrovision): the device shows its notice picture in its place\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.board);
    RunResult run;
    ASSERT_NO_FATAL_FAILURE(CaptureASecondFails(row.board, row.args, row.says, &run));
    if (IsSkipped()) return;
    EXPECT_EQ(OutFiles(), std::vector<std::string>{}) << run.output;
  }
}

// The second board's signal goes for a second and a half and comes back in the same
// mode: the video holds the no-signal picture for the span, the sound silence for
// exactly as long, and after it the source's picture and sound are in step again; the
// capture says how long the signal was gone and exits 1.
TEST_P(CaptureChanges, AcrossASignalThatGoesAndComesBackPictureAndSoundStayInStep) {
  const RunResult run = CaptureThrough("variant=1 input=hdmi:640x480p60:48000", {"--seconds", "7"}, 640, 480, 60,
                                       {"none", "hdmi:640x480p60:48000"}, 1500);
  if (HasFatalFailure()) return;
  EXPECT_EQ(run.Exit(), 1) << run.output;
  const std::string says = "the source's signal was lost during the capture: it was gone for ";
  ASSERT_NE(run.output.find(says), std::string::npos) << run.output;
  const double gone = std::atof(run.output.c_str() + run.output.find(says) + says.size());

  const std::vector<int64_t> numbers = FrameNumbersOf(Out("capture.y4m"));
  ASSERT_EQ(numbers.size(), 420u) << run.output;
  // The source, its no-signal span (frames that are no picture of the source's), the
  // source again.
  size_t before = 0;
  while (before < numbers.size() && numbers[before] >= 0) ++before;
  size_t after = before;
  while (after < numbers.size() && numbers[after] < 0) ++after;
  ASSERT_GT(before, 30u) << run.output;
  ASSERT_LT(after, numbers.size()) << "the source came back" << run.output;
  for (size_t i = after; i < numbers.size(); ++i) ASSERT_GE(numbers[i], 0) << "frame " << i << run.output;
  // The span the summary gives is the span the file holds.
  EXPECT_NEAR(gone, static_cast<double>(after - before) / 60, 0.006) << run.output;

  const Bytes wav = ReadFile(Out("capture.wav"));
  constexpr size_t kDataAt = 44;
  ASSERT_GT(wav.size(), kDataAt + 4 * 800);
  const size_t pairs = (wav.size() - kDataAt) / 4;
  auto counter = [&](size_t i) { return ValueAt(wav.data() + kDataAt, 4 * i + 2, true); };
  auto silent = [&](size_t i) { return ValueAt(wav.data() + kDataAt, 4 * i, true) == 0 && counter(i) == 0; };
  // The sound before the gap ends with the last source frame; the silence lasts to the
  // first frame after it, whose first sample the sound resumes with.
  const size_t resumeAt = after * 800;
  ASSERT_LT(resumeAt, pairs);
  EXPECT_EQ(counter(resumeAt), SampleOfPeriod(numbers[after], 60, 1) & sim::stream::kCounterMask)
      << "the sound resumes with the picture" << run.output;
  for (size_t i = before * 800; i < resumeAt; ++i) ASSERT_TRUE(silent(i)) << "sample " << i << run.output;
  EXPECT_FALSE(silent(before * 800 - 1)) << run.output;
  // Before and after the gap the sound counts on, in step with the frames.
  ExpectInStep(std::vector<int64_t>(numbers.begin(), numbers.begin() + before),
               Bytes(wav.begin(), wav.begin() + kDataAt + before * 800 * 4), 60, 1, 1, 0, run.output);
  Bytes tail(wav.begin(), wav.begin() + kDataAt);
  tail.insert(tail.end(), wav.begin() + kDataAt + resumeAt * 4, wav.end());
  ExpectInStep(std::vector<int64_t>(numbers.begin() + after, numbers.end()), tail, 60, 1, 1,
               NumberIn(run.output, "lost before the driver: ", true), run.output);
}

// The first board sends nothing while its source is away: the files close over the
// pause, in step, no period is counted lost for it, and the capture says it paused.
TEST_P(CaptureChanges, TheFirstBoardSaysAPauseOfItsStreamAndCountsNoLossForIt) {
  const RunResult run =
      CaptureThrough("variant=first input=hdmi:640x480p60:48000", {"--seconds", "5", "--size", "640x480", "--fps", "60"},
                     640, 480, 60, {"none", "hdmi:640x480p60:48000"}, 1500);
  if (HasFatalFailure()) return;
  EXPECT_EQ(run.Exit(), 1) << run.output;
  const std::string says = "the stream paused for ";
  ASSERT_NE(run.output.find(says), std::string::npos) << run.output;
  EXPECT_GT(std::atof(run.output.c_str() + run.output.find(says) + says.size()), 1.0) << run.output;
  EXPECT_EQ(NumberIn(run.output, "lost before the driver: ", true), 0) << run.output;
  const std::vector<int64_t> numbers = FrameNumbersOf(Out("capture.y4m"));
  ASSERT_EQ(numbers.size(), 300u) << run.output;
  // The board's receiver may come back with its sound muted for a period or two while
  // the driver sets it up: the file has silence there, as much as the capture says.
  int64_t silent = 0;
  const Bytes wav = WithSilenceFilled(ReadFile(Out("capture.wav")), &silent);
  const long long told = std::max(0LL, NumberIn(run.output, " s of audio (", true));
  EXPECT_LE(std::llabs(silent - told), 1) << run.output;
  ExpectInStep(numbers, wav, 60, 1, 1, 0, run.output);
}

INSTANTIATE_TEST_SUITE_P(Bitness, CaptureChanges, ::testing::Values(HostBuild::Native, HostBuild::X86), BuildName);

}  // namespace
}  // namespace kx::test
