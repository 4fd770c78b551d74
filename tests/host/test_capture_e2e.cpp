// The capture client end to end, in real time: kxcapture of this build against the
// kshost executable (of this build, and of the 32-bit build when it is there) with a
// simulated board; ffprobe reads the files, and the test reads back what the pictures
// and samples carry. Waits have generous bounds and assert what happens, never how
// fast; no frame-rate or drop assertions.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/wire/board_control.h"
#include "platform/user/board_control.h"
#include "platform/user/capture.h"
#include "platform/user/com.h"
#include "platform/user/connection.h"
#include "platform/user/dshow.h"
#include "sim/stream_format.h"
#include "sim/stream_generator.h"
#include "tests/host/capture_run.h"
#include "tests/ks/testdriver/testdriver.h"

namespace kx::test {
namespace {

constexpr int kStartMs = 60'000;
constexpr int kStopMs = 60'000;
constexpr int kCaptureMs = 180'000;
constexpr char kTestReference[] = "{5D4C3B2A-1F0E-4D3C-9B8A-796857463524}";
constexpr char kTestName[] = "Kestrano Test Capture";

// ffprobe's view of a file's first stream: key=value pairs.
std::map<std::string, std::string> Probe(const std::string& file) {
  RunResult run = RunProgram({FFPROBE_PATH, "-v", "error", "-count_frames", "-select_streams", "0", "-show_entries",
                              "stream=codec_name,width,height,r_frame_rate,nb_read_frames,pix_fmt,field_order,"
                              "sample_rate,channels,duration",
                              "-of", "default=noprint_wrappers=1", file},
                             kCaptureMs);
  std::map<std::string, std::string> values;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// The number the summary line gives before `label` ("... 12 frames 640x480", "lost
// before the driver: 3"); -1 when it is not there.
long long NumberIn(const std::string& output, const std::string& label, bool after) {
  const size_t at = output.find(label);
  if (at == std::string::npos) return -1;
  if (after) return std::atoll(output.c_str() + at + label.size());
  const size_t space = output.rfind(' ', at - 1);
  return std::atoll(output.c_str() + (space == std::string::npos ? 0 : space + 1));
}

// A rate as ffprobe writes it ("60/1", "30000/1001"); 0 for anything else.
double RateOf(const std::string& rate) {
  long long num = 0, den = 0;
  if (std::sscanf(rate.c_str(), "%lld/%lld", &num, &den) != 2 || den <= 0) return 0;
  return static_cast<double>(num) / static_cast<double>(den);
}

class CaptureEndToEnd : public HostBuildTest {
 protected:
  CaptureEndToEnd() : HostBuildTest("capture-e2e", Driver::Test, kStopMs) {}

  void SetUp() override {
    HostBuildTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access(FFPROBE_PATH, X_OK) != 0) GTEST_SKIP() << "no ffprobe at " FFPROBE_PATH " (scripts/setup installs it)";
    out_ = dir_ + "/out";
  }

  void TearDown() override {
    connection_.reset();
    HostBuildTest::TearDown();
  }

  // kshost with the test minidriver behind one board, named as an installation would.
  void LaunchTestDriverHost() {
    std::ofstream config(dir_ + "/boards.conf");
    config << "board model=b5e2 instance=cap0001\n"
           << "name capture " << kTestReference << " " << kTestName << "\n"
           << "name video " << kTestReference << " " << kTestName << "\n";
    config.close();
    LaunchHost(host_, build_.kshost, {"--driver", build_.testDriver, "--config", dir_ + "/boards.conf"}, socket_,
               kStartMs);
  }

  // kshost with the capture driver and one simulated board.
  void LaunchDriverHost(const std::string& board, const std::vector<std::string>& extra = {}) {
    if (::access(build_.driver.c_str(), R_OK) != 0) GTEST_SKIP() << "no capture driver built at " << build_.driver;
    std::vector<std::string> args = {"--board", board};
    args.insert(args.end(), extra.begin(), extra.end());
    LaunchCaptureHost(host_, build_, args, socket_, kStartMs);
  }

  RunResult Capture(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), {KXCAPTURE_PATH, "--socket", socket_, "--out", out_});
    return RunProgram(args, kCaptureMs, env);
  }

  std::string Out(const char* name) const { return out_ + "/" + name; }
  // Names in the output folder, temporary ones included.
  std::vector<std::string> OutFiles() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(out_)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(out_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Opens the test's own connection and makes its first request at once, as a client
  // does: kshost drops a connection that stays silent after it opened.
  void Connect() {
    ASSERT_EQ(user::Connection::Open(socket_, &connection_), STATUS_SUCCESS);
    connection_->SetImageName("capture-e2e");
    std::vector<user::InterfaceEntry> entries;
    ASSERT_EQ(user::EnumerateInterfaces(*connection_, KSCATEGORY_CAPTURE, &entries), STATUS_SUCCESS);
  }

  // Whether the driver offers a capture filter on this board at all.
  bool DriverCaptures() {
    RunResult list = RunProgram({KXCAPTURE_PATH, "--socket", socket_, "--list"}, kCaptureMs);
    return list.Exit() == 0;
  }

  std::string out_;
  std::shared_ptr<user::Connection> connection_;
};

TEST_P(CaptureEndToEnd, TheTestPinsFramesReachTheVideoFileInOrder) {
  ASSERT_NO_FATAL_FAILURE(LaunchTestDriverHost());
  // The test filter lets this image name go without its input pin; its audio-like
  // queue pin never completes a frame, so no audio file is written.
  RunResult run = Capture({"--seconds", "2", "--quiet"}, {"KX_IMAGE_NAME=" TESTDRV_OPTIONAL_INPUT_HOST ".exe"});
  ASSERT_EQ(run.Exit(), 0) << run.output;
  EXPECT_NE(run.output.find("50 frames 64x48 at 25 fps"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("dropped (driver)"), std::string::npos) << run.output;
  EXPECT_EQ(OutFiles(), (std::vector<std::string>{"capture.y4m", "frame-0001.png"})) << run.output;

  auto video = Probe(Out("capture.y4m"));
  EXPECT_EQ(video["width"], "64");
  EXPECT_EQ(video["height"], "48");
  EXPECT_EQ(video["r_frame_rate"], "25/1");
  EXPECT_EQ(video["nb_read_frames"], "50");
  EXPECT_EQ(video["pix_fmt"], "yuv422p");
  auto picture = Probe(Out("frame-0001.png"));
  EXPECT_EQ(picture["codec_name"], "png");
  EXPECT_EQ(picture["width"], "64");
  EXPECT_EQ(picture["pix_fmt"], "rgb24");

  // The test pin writes its picture number into each frame's first eight bytes.
  uint32_t width = 0, height = 0;
  std::vector<Bytes> frames = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
  ASSERT_EQ(frames.size(), 50u);
  int64_t last = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    int64_t picture = 0;
    std::memcpy(&picture, frames[i].data(), sizeof(picture));
    EXPECT_GT(picture, last) << "frame " << i;
    last = picture;
  }
}

TEST_P(CaptureEndToEnd, FailuresAreOneLineAndLeaveNoFile) {
  ASSERT_NO_FATAL_FAILURE(LaunchTestDriverHost());
  const std::vector<std::string> optional = {"KX_IMAGE_NAME=" TESTDRV_OPTIONAL_INPUT_HOST ".exe"};
  const struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* says;
  } rows[] = {
      {"no such device", {"--device", "Nonesuch"}, optional, "no capture device named 'Nonesuch'"},
      {"a size the pin does not offer", {"--size", "640x480"}, optional, "the video format was refused"},
      {"the required input pin missing", {"--seconds", "1"}, {"KX_IMAGE_NAME=capture.exe"}, "the required input pin 0"},
      {"a stream file that is not there", {"--replay", "/nonexistent/stream.bin"}, optional, "cannot read"},
  };
  for (const Row& row : rows) {
    RunResult run = Capture(row.args, row.env);
    EXPECT_EQ(run.Exit(), 1) << row.name << ": " << run.output;
    EXPECT_NE(run.output.find(row.says), std::string::npos) << row.name << ": " << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << row.name << ": " << run.output;
    EXPECT_TRUE(OutFiles().empty()) << row.name;
  }
  RunResult nobody = RunProgram({KXCAPTURE_PATH, "--socket", dir_ + "/none.sock", "--out", out_}, kCaptureMs);
  EXPECT_EQ(nobody.Exit(), 1);
  EXPECT_NE(nobody.output.find("cannot reach kshost"), std::string::npos) << nobody.output;
  // An empty folder is refused before anything is reached (it would be the root).
  RunResult empty = Capture({"--out", ""}, optional);
  EXPECT_EQ(empty.Exit(), 2) << empty.output;
  EXPECT_NE(empty.output.find("--out needs a folder"), std::string::npos) << empty.output;
  EXPECT_EQ(std::count(empty.output.begin(), empty.output.end(), '\n'), 1) << empty.output;
}

TEST_P(CaptureEndToEnd, BoardControlReachesTheBoardBehindTheDevice) {
  ASSERT_NO_FATAL_FAILURE(LaunchTestDriverHost());
  Connect();
  std::vector<user::InterfaceEntry> entries;
  ASSERT_EQ(user::EnumerateInterfaces(*connection_, KSCATEGORY_CAPTURE, &entries), STATUS_SUCCESS);
  ASSERT_EQ(entries.size(), 1u);
  uint32_t board = 0;
  ASSERT_EQ(user::FindBoard(*connection_, entries[0].devicePath, &board), STATUS_SUCCESS);
  EXPECT_EQ(board, 1u);
  EXPECT_EQ(user::FindBoard(*connection_, u"\\\\?\\usb#nothing", &board), STATUS_NOT_FOUND);

  namespace wb = wire::board;
  wb::InputRecord input;
  std::string error;
  ASSERT_TRUE(wb::ParseInput("component:720x480i59.94", &input, &error)) << error;
  EXPECT_EQ(user::SetBoardInput(*connection_, 1, input), STATUS_SUCCESS);
  input.width = 0;
  EXPECT_EQ(user::SetBoardInput(*connection_, 1, input), STATUS_INVALID_PARAMETER);
  wb::FaultRecord fault{};
  fault.kind = static_cast<uint32_t>(wb::FaultKind::TransferShort);
  fault.pipe = static_cast<uint32_t>(wb::Pipe::Stream);
  EXPECT_EQ(user::InjectBoardFault(*connection_, 1, fault), STATUS_SUCCESS);
  fault.kind = wb::kLastFaultKind + 1;
  EXPECT_EQ(user::InjectBoardFault(*connection_, 1, fault), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(user::ReplayOnBoard(*connection_, 1, "/nonexistent/stream.bin"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(user::SetBoardInput(*connection_, 7, input), STATUS_NO_SUCH_DEVICE);
  // A record whose length disagrees with the message is refused whole.
  wire::BoardControlRequest request{1, 12};
  wb::ControlHeader head{static_cast<uint32_t>(wb::Action::Remove), 8};
  uint32_t extra = 0;
  user::Reply reply;
  ASSERT_EQ(connection_->Call(wire::Code::BoardControl,
                              {{&request, sizeof(request)}, {&head, sizeof(head)}, {&extra, sizeof(extra)}}, &reply),
            STATUS_SUCCESS);
  EXPECT_EQ(reply.status, STATUS_INVALID_BUFFER_SIZE);

  // Removal: the board goes, and the device with it.
  EXPECT_EQ(user::RemoveBoard(*connection_, 1), STATUS_SUCCESS);
  ASSERT_EQ(user::EnumerateInterfaces(*connection_, KSCATEGORY_CAPTURE, &entries), STATUS_SUCCESS);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(user::RemoveBoard(*connection_, 1), STATUS_NO_SUCH_DEVICE);
  EXPECT_TRUE(host_.WaitForLine("board 1: removed", kStartMs)) << host_.output();
}

// ---- the capture driver and its simulated board ----------------------------------

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 480;
constexpr char kBoard[] = "variant=2 input=hdmi:640x480p60:48000";

// The 16-bit value at byte `at` of the samples, little- or big-endian.
uint16_t ValueAt(const uint8_t* samples, size_t at, bool little) {
  return static_cast<uint16_t>(little ? samples[at] | samples[at + 1] << 8 : samples[at] << 8 | samples[at + 1]);
}

// What the right channel turned into where it stops counting, for a failure message:
// how many pairs break the count, the first break (pair index and time) with the
// left/right values around it, and where in each four-byte pair and in which byte
// order the counter is found from there on (at byte 0: left and right swapped, a
// 2-byte shift; big-endian: each sample's bytes swapped).
std::string DescribeCounterBreaks(const Bytes& wav, uint32_t rate) {
  constexpr size_t kDataAt = 44;
  if (wav.size() < kDataAt + 8) return "no samples";
  const uint8_t* samples = wav.data() + kDataAt;
  const size_t pairs = (wav.size() - kDataAt) / 4;
  auto counts = [&](size_t at, size_t next) {
    return ValueAt(samples, next, true) == ((ValueAt(samples, at, true) + 1) & sim::stream::kCounterMask);
  };
  size_t first = 0, breaks = 0;
  for (size_t i = 1; i < pairs; ++i) {
    if (counts(4 * i - 2, 4 * i + 2)) continue;
    if (breaks++ == 0) first = i;
  }
  if (breaks == 0) return "the right channel counts throughout";
  std::ostringstream out;
  char line[160];
  std::snprintf(line, sizeof(line), "%zu of %zu pairs break the count; the first at pair %zu (%.3f s):", breaks,
                pairs, first, static_cast<double>(first) / rate);
  out << line;
  for (size_t i = first >= 3 ? first - 3 : 0; i < pairs && i < first + 5; ++i) {
    std::snprintf(line, sizeof(line), " %s%04x/%04x", i == first ? "| " : "", ValueAt(samples, 4 * i, true),
                  ValueAt(samples, 4 * i + 2, true));
    out << line;
  }
  // From the break on: the reading under which the most pairs step by one.
  size_t bestSteps = 0, bestByte = 2;
  bool bestLittle = true;
  for (size_t byte = 0; byte < 4; ++byte) {
    for (bool little : {true, false}) {
      size_t steps = 0;
      for (size_t i = first; 4 * (i + 1) + byte + 2 <= pairs * 4; ++i) {
        const uint16_t before = ValueAt(samples, 4 * i + byte, little);
        steps += ValueAt(samples, 4 * (i + 1) + byte, little) == ((before + 1) & sim::stream::kCounterMask);
      }
      if (steps > bestSteps) bestSteps = steps, bestByte = byte, bestLittle = little;
    }
  }
  size_t zeros = 0;
  for (size_t i = first; i < pairs; ++i) {
    zeros += ValueAt(samples, 4 * i, true) == 0 && ValueAt(samples, 4 * i + 2, true) == 0;
  }
  const size_t rest = pairs - first;
  const char* what = bestByte % 2 ? "shifted by an odd number of bytes"
                     : bestByte == 0 ? (bestLittle ? "left and right swapped" : "left and right swapped, bytes swapped")
                                     : (bestLittle ? "in place" : "bytes swapped");
  std::snprintf(line, sizeof(line), "; from there %zu%% of the pairs count at byte %zu %s-endian (%s), %zu%% are zero",
                rest ? bestSteps * 100 / rest : 0, bestByte, bestLittle ? "little" : "big", what,
                rest ? zeros * 100 / rest : 0);
  out << line;
  return out.str();
}

// The frame numbers a capture's video file holds, in order (-1 for a frame that is
// not one whole picture of the board's).
std::vector<int64_t> FrameNumbersOf(const std::string& path) {
  uint32_t width = 0, height = 0;
  std::vector<int64_t> numbers;
  for (const Bytes& frame : Yuy2FramesOf(path, &width, &height)) numbers.push_back(FrameNumber(frame, width, height));
  return numbers;
}

// The source's sample counter as a WAV file holds it (16-bit stereo, the counter in
// the right channel): the first sample's counter, the samples it spans from the first
// to the last (gaps included) and the samples missing in its gaps.
struct CounterTrack {
  uint16_t first = 0;
  int64_t span = 0;
  int64_t missing = 0;
  int64_t samples = 0;
};
CounterTrack TrackOf(const Bytes& wav) {
  CounterTrack track;
  constexpr size_t kDataAt = 44;
  if (wav.size() < kDataAt + 4) return track;
  const size_t pairs = (wav.size() - kDataAt) / 4;
  auto counter = [&](size_t i) { return ValueAt(wav.data() + kDataAt, 4 * i + 2, true); };
  track.first = counter(0);
  track.samples = static_cast<int64_t>(pairs);
  track.span = 1;
  for (size_t i = 1; i < pairs; ++i) {
    const int64_t step = (counter(i) - counter(i - 1)) & sim::stream::kCounterMask;
    track.span += step;
    track.missing += step - 1;
  }
  return track;
}

// A source of `num` / `den` periods a second with 48 kHz audio: the first sample of
// period `j` (the generator's exact count since the stream started).
int64_t SampleOfPeriod(int64_t j, uint32_t num, uint32_t den) {
  return j * 48000 * den / num;
}

// What a capture's files must say of the source they hold, however busy the machine:
// the video has one frame per period the driver saw (the source's pictures in order; a
// period the driver had no buffer for repeats the picture before it), and the periods
// lost before the driver are what the client says it lost, exactly; the sound starts
// at the first frame's first sample, misses no sample the picture has, and ends with it
// within one frame. `fields` is 2 for woven frames (two periods each).
void ExpectInStep(const std::vector<int64_t>& numbers, const Bytes& wav, uint32_t num, uint32_t den, int fields,
                  long long lost, const std::string& output) {
  ASSERT_FALSE(numbers.empty());
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_GE(numbers[i], 0) << "frame " << i << " is not the source's";
  // The last frame that is not a repeat: the slots up to it hold the source's periods.
  size_t last = 0;
  for (size_t i = 1; i < numbers.size(); ++i) {
    ASSERT_GE(numbers[i], numbers[i - 1]) << "frame " << i << output;
    if (numbers[i] != numbers[i - 1]) last = i;
  }
  const int64_t missing = numbers[last] - numbers.front() - static_cast<int64_t>(last);
  EXPECT_EQ(lost, missing) << "the lost count is the periods missing between the frames" << output;
  const CounterTrack track = TrackOf(wav);
  ASSERT_GT(track.samples, 0);
  const int64_t start = SampleOfPeriod(numbers.front() * fields, num, den);
  EXPECT_EQ(track.first, start & sim::stream::kCounterMask)
      << "the sound starts at the first frame's instant (" << start << ")" << output;
  // What the board lost is lost from both: the sound's gaps are the frames' periods.
  const int64_t slots = static_cast<int64_t>(numbers.size() - 1 - last);
  const int64_t end = SampleOfPeriod((numbers[last] + slots + 1) * fields, num, den);
  const int64_t frameSamples = SampleOfPeriod(fields, num, den) + 1;
  EXPECT_LE(std::llabs(start + track.span - end), frameSamples)
      << "picture and sound end at the same instant" << output;
  if (missing == 0) EXPECT_EQ(track.missing, 0) << "no sample is lost" << output;
}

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

// The second board detects its source itself: the client waits for the driver's input
// report and takes its size and rate; unplugged, the driver sends its no-signal picture.
TEST_P(CaptureEndToEnd, TheSecondBoardDetectsItsSourceAndStreamsIt) {
  // A small mode, so that a loaded machine (or a sanitizer build) keeps up in real time.
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:640x480p60:48000"));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Connect());
  RunResult run = Capture({"--seconds", "1", "--quiet"});
  ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
  EXPECT_NE(run.output.find("640x480 at 60 fps"), std::string::npos) << run.output;
  auto video = Probe(Out("capture.y4m"));
  EXPECT_EQ(video["width"], "640");
  EXPECT_EQ(video["height"], "480");
  EXPECT_EQ(video["r_frame_rate"], "60/1");
  uint32_t width = 0, height = 0;
  std::vector<Bytes> frames = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
  ASSERT_EQ(frames.size(), 60u);
  // Every frame is the source's picture (no status picture), in the source's order.
  int64_t last = -1;
  for (size_t i = 0; i < frames.size(); ++i) {
    int64_t number = FrameNumber(frames[i], width, height);
    ASSERT_GE(number, 0) << "frame " << i << " is not the source's picture";
    EXPECT_GT(number, last) << "frame " << i;
    last = number;
  }

  wire::board::InputRecord none;
  std::string error;
  ASSERT_TRUE(wire::board::ParseInput("none", &none, &error)) << error;
  ASSERT_EQ(user::SetBoardInput(*connection_, 1, none), STATUS_SUCCESS);
  std::filesystem::remove_all(out_);
  // Unplugged on purpose: the no-signal picture is what is asked for.
  run = Capture({"--input", "none", "--wait", "0", "--size", "640x480", "--fps", "60", "--seconds", "0.2", "--quiet"});
  ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
  frames = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
  ASSERT_FALSE(frames.empty());
  // Once the driver has seen the source go, every frame is the no-signal picture.
  EXPECT_LT(FrameNumber(frames.back(), width, height), 0);
}

// The client routes the crossbar to the input it is asked for, before it waits for the
// signal: the component source is captured, and the list shows the inputs and routes.
TEST_P(CaptureEndToEnd, TheCrossbarRoutesTheAnalogInputAndTheListShowsIt) {
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=component:1280x720p60:48000"));
  if (IsSkipped()) return;
  auto list = [this] {
    RunResult run = RunProgram({KXCAPTURE_PATH, "--socket", socket_, "--list"}, kCaptureMs);
    EXPECT_EQ(run.Exit(), 0) << run.output;
    return run.output;
  };
  std::string listed = list();
  EXPECT_NE(listed.find("    input 0 HDMI video (SerialDigital) (routed to video)\n"
                        "    input 1 component video (YRYBY)\n"
                        "    input 2 HDMI audio (SPDIFDigital) (routed to audio)\n"
                        "    route: video from input 0, audio from input 2\n"),
            std::string::npos)
      << listed;
  // The board's crossbar offers no VGA input: said in one line, nothing captured.
  RunResult refused = Capture({"--input", "vga", "--seconds", "0.2", "--quiet"});
  EXPECT_EQ(refused.Exit(), 1) << refused.output;
  EXPECT_NE(refused.output.find("kxcapture: the device has no vga input"), std::string::npos) << refused.output;
  EXPECT_TRUE(OutFiles().empty());

  RunResult run = Capture({"--input", "component", "--seconds", "0.5", "--quiet"});
  ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
  EXPECT_NE(run.output.find("1280x720 at 60 fps"), std::string::npos) << run.output;
  uint32_t width = 0, height = 0;
  std::vector<Bytes> frames = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
  ASSERT_EQ(frames.size(), 30u);
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_GE(FrameNumber(frames[i], width, height), 0) << "frame " << i << " is not the source's picture";
  }
  // The component input has no audio of its own on a board without the codec.
  listed = list();
  EXPECT_NE(listed.find("    input 1 component video (YRYBY) (routed to video)\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("    route: video from input 1, audio from none\n"), std::string::npos) << listed;
}

// The board-parameter set's power level is the board's, not one user's: a second user
// the host admits through its group is refused it by the driver, root is not.
TEST_P(CaptureEndToEnd, OnlyAPrivilegedUserMovesTheBoardsPowerLevel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr gid_t kGroup = 47011;
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1", {"--group", std::to_string(kGroup)}));
  if (IsSkipped()) return;
  // PROPSETID_KrelParameter, PARAM_VALUE: {selector, value} as instance and data.
  static const GUID kParameterSet = {0xA1DFC885, 0x1DFB, 0x4A70, {0x8F, 0x99, 0xA5, 0xCB, 0xAF, 0x52, 0xAC, 0xC4}};
  constexpr uint32_t kParamValue = 5, kPowerLevel = 200, kVolume = 37;
  auto set = [this](const std::u16string& path, uint32_t selector, uint32_t value) -> NTSTATUS {
    std::shared_ptr<user::Connection> connection;
    NTSTATUS status = user::Connection::Open(socket_, &connection);
    if (status != STATUS_SUCCESS) return status;
    connection->SetImageName("capture-e2e");
    std::unique_ptr<user::Filter> filter;
    status = user::Filter::Open(connection, path, &filter);
    if (status != STATUS_SUCCESS) return status;
    uint32_t record[2] = {selector, value};
    return filter->Property(KSPROPERTY_TYPE_SET, kParameterSet, kParamValue, record, sizeof(record), record,
                            sizeof(record), nullptr);
  };
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::vector<user::InterfaceEntry> entries;
  ASSERT_EQ(user::EnumerateInterfaces(*connection_, KSCATEGORY_CAPTURE, &entries), STATUS_SUCCESS);
  // The capture filter is the one that has the set.
  std::u16string path;
  for (const user::InterfaceEntry& entry : entries) {
    if (set(entry.devicePath, kPowerLevel, 0) == STATUS_SUCCESS) path = entry.devicePath;
  }
  ASSERT_FALSE(path.empty()) << "no capture filter takes the power level from root";

  EXPECT_TRUE(AsOtherUser(kGroup, [&] { return set(path, kPowerLevel, 2) == STATUS_PRIVILEGE_NOT_HELD; }))
      << "the group's member is refused the power level";
  EXPECT_TRUE(AsOtherUser(kGroup, [&] { return set(path, kVolume, 0x30) == STATUS_SUCCESS; }))
      << "the group's member keeps the volume";
  EXPECT_EQ(set(path, kPowerLevel, 2), STATUS_SUCCESS) << "root moves it";
  EXPECT_EQ(set(path, kPowerLevel, 0), STATUS_SUCCESS);
}

// The hardware-access set writes chip registers for the board's owner only: a second
// user the host admits through its group is refused a register write, the board keeps
// its value, and the same user still reads it.
TEST_P(CaptureEndToEnd, OnlyAPrivilegedUserWritesTheBoardsRegisters) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr gid_t kGroup = 47013;
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1", {"--group", std::to_string(kGroup)}));
  if (IsSkipped()) return;
  // PROPSETID_HwAccess, HWACCESS_I2C: the 100-byte request {bus, 8-bit address, write
  // count, 32 write bytes, read count, 64 read bytes} as instance and data.
  static const GUID kHwAccess = {0x0093B5C3, 0xA92B, 0x4DCE, {0xB4, 0x5A, 0x50, 0xA1, 0x60, 0x05, 0xA7, 0xF1}};
  constexpr uint32_t kI2c = 2;
  constexpr uint8_t kFpga = 0x20, kLedLevel = 0x81;
  // One I2C request to the FPGA: a write of `value` to the LED level register, or a
  // read of it into *read.
  auto fpga = [this](const std::u16string& path, uint32_t flags, int value, uint8_t* read) -> NTSTATUS {
    std::shared_ptr<user::Connection> connection;
    NTSTATUS status = user::Connection::Open(socket_, &connection);
    if (status != STATUS_SUCCESS) return status;
    connection->SetImageName("tool-e2e");
    std::unique_ptr<user::Filter> filter;
    status = user::Filter::Open(connection, path, &filter);
    if (status != STATUS_SUCCESS) return status;
    uint8_t request[100] = {0, kFpga, 1, kLedLevel};
    if (value >= 0) {
      request[2] = 2;
      request[4] = static_cast<uint8_t>(value);
    } else {
      request[35] = 1;
    }
    status = filter->Property(flags, kHwAccess, kI2c, request, sizeof(request), request, sizeof(request), nullptr);
    if (read) *read = request[36];
    return status;
  };
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::vector<user::InterfaceEntry> entries;
  ASSERT_EQ(user::EnumerateInterfaces(*connection_, KSCATEGORY_CAPTURE, &entries), STATUS_SUCCESS);
  std::u16string path;
  uint8_t before = 0;
  for (const user::InterfaceEntry& entry : entries) {
    if (fpga(entry.devicePath, KSPROPERTY_TYPE_GET, -1, &before) == STATUS_SUCCESS) path = entry.devicePath;
  }
  ASSERT_FALSE(path.empty()) << "no capture filter answers the hardware-access set";
  const uint8_t other = static_cast<uint8_t>(before ^ 0x5A);

  EXPECT_TRUE(AsOtherUser(kGroup, [&] {
    return fpga(path, KSPROPERTY_TYPE_SET, other, nullptr) == STATUS_PRIVILEGE_NOT_HELD;
  })) << "the group's member is refused the register write";
  EXPECT_TRUE(AsOtherUser(kGroup, [&] {
    uint8_t now = 0;
    return fpga(path, KSPROPERTY_TYPE_GET, -1, &now) == STATUS_SUCCESS && now == before;
  })) << "the group's member reads the register, unchanged";
  EXPECT_EQ(fpga(path, KSPROPERTY_TYPE_SET, other, nullptr), STATUS_SUCCESS) << "root writes it";
  uint8_t after = 0;
  EXPECT_EQ(fpga(path, KSPROPERTY_TYPE_GET, -1, &after), STATUS_SUCCESS);
  EXPECT_EQ(after, other);
}

TEST_P(CaptureEndToEnd, AReplayedStreamFileIsWhatTheBoardSends) {
  // A recording of the board's own stream from frame 3000 on: live frames of this
  // short capture never get that far.
  sim::StreamConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.input_present = true;
  sim::StreamGenerator generator;
  ASSERT_TRUE(generator.Configure(config, 0));
  generator.Start(0);
  const int64_t period = 10'000'000 / 60;
  Bytes recording;
  Bytes chunk(1 << 20);
  for (int64_t k = 3000; k < 3000 + 150; ++k) {
    for (size_t n; (n = generator.Read(chunk.data(), chunk.size(), k * period + period)) > 0;) {
      if (k > 3000) recording.insert(recording.end(), chunk.begin(), chunk.begin() + n);
    }
  }
  const std::string file = dir_ + "/stream.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(recording.data()), recording.size());

  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost(kBoard));
  if (IsSkipped()) return;
  if (!DriverCaptures()) GTEST_SKIP() << "the capture driver offers no capture filter yet";
  RunResult run = Capture({"--size", "640x480", "--fps", "60", "--seconds", "1", "--quiet", "--replay", file});
  ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
  uint32_t width = 0, height = 0;
  std::vector<Bytes> frames = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
  ASSERT_FALSE(frames.empty()) << run.output;
  for (size_t i = 0; i < frames.size(); ++i) {
    int64_t number = FrameNumber(frames[i], width, height);
    EXPECT_GE(number, 3000) << "frame " << i << " comes from the recording";
  }

  // A file without a block is refused; after any replay (played out or not), the
  // next capture gets the board's own picture.
  const std::string empty = dir_ + "/empty.bin";
  std::ofstream(empty).close();
  const struct Row {
    const char* name;
    std::vector<std::string> args;
    int exit;
  } rows[] = {
      {"an empty file", {"--replay", empty}, 1},
      {"/dev/zero", {"--replay", "/dev/zero"}, 1},
      {"a file played out", {"--seconds", "3", "--replay", file}, 0},
      {"a replay its client left", {"--seconds", "0.5", "--replay", file}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"--size", "640x480", "--fps", "60", "--quiet"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    run = Capture(args);
    EXPECT_EQ(run.Exit(), row.exit) << run.output << host_.output();
    if (row.exit) {
      EXPECT_NE(run.output.find("cannot replay"), std::string::npos) << run.output;
    }
    std::filesystem::remove_all(out_);
    run = Capture({"--size", "640x480", "--fps", "60", "--seconds", "0.5", "--quiet"});
    ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
    frames = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
    ASSERT_FALSE(frames.empty()) << run.output;
    const int64_t number = FrameNumber(frames.back(), width, height);
    EXPECT_GE(number, 0);
    EXPECT_LT(number, 3000) << "the board's own picture";
  }

  // A client that sets a replay and goes before it streams takes its replay with it.
  {
    std::shared_ptr<user::Connection> armer;
    ASSERT_EQ(user::Connection::Open(socket_, &armer), STATUS_SUCCESS);
    ASSERT_EQ(user::ReplayOnBoard(*armer, 1, file), STATUS_SUCCESS);
  }
  std::filesystem::remove_all(out_);
  run = Capture({"--size", "640x480", "--fps", "60", "--seconds", "0.5", "--quiet"});
  ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
  frames = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
  ASSERT_FALSE(frames.empty()) << run.output;
  EXPECT_LT(FrameNumber(frames.front(), width, height), 3000) << "the board's own picture";
}

// A protected source silences its audio (empty buffers): the capture still ends
// once the video is complete, with what audio came (none).
TEST_P(CaptureEndToEnd, AProtectedSourceWithAudioEndsOnTime) {
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:640x480p60:48000:hdcp"));
  if (IsSkipped()) return;
  RunResult run = Capture({"--seconds", "1", "--quiet"});
  ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
  EXPECT_NE(run.output.find("60 frames 640x480"), std::string::npos) << run.output;
  EXPECT_EQ(Probe(Out("capture.y4m"))["nb_read_frames"], "60");
}

// Bytes of the temporary video file while a capture writes it (0 when none yet).
uint64_t PartialVideoBytes(const std::string& dir) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename();
    if (name.rfind(".capture.y4m.", 0) == 0) return entry.file_size(error);
  }
  return 0;
}

// When the stream stops under a capture (kshost ends, the board goes, a transfer
// fails), the files keep what came, complete with their headers, and the client
// says why it ended early and exits 1.
TEST_P(CaptureEndToEnd, AStreamThatStopsKeepsWhatCameAndSaysWhy) {
  if (::access(build_.driver.c_str(), R_OK) != 0) GTEST_SKIP() << "no capture driver built at " << build_.driver;
  enum class Stop { HostEnds, BoardRemoved, TransferFails };
  const struct Row {
    const char* name;
    Stop stop;
    const char* says;
  } rows[] = {
      {"kshost ends", Stop::HostEnds, "the capture ended early: "},
      {"the board is removed", Stop::BoardRemoved, "the capture ended early: "},
      {"a stream transfer fails", Stop::TransferFails, "the capture ended early: "},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string socket = dir_ + "/kshost-" + std::to_string(++index) + ".sock";
    std::filesystem::remove_all(out_);
    HostProcess host;
    ASSERT_NO_FATAL_FAILURE(
        LaunchCaptureHost(host, build_, {"--board", "variant=1 input=hdmi:640x480p60:48000"}, socket, kStartMs));
    // The client's standard error joins its output.
    HostProcess client;
    std::string error;
    ASSERT_TRUE(client.Launch(KXCAPTURE_PATH, {"--socket", socket, "--out", out_, "--seconds", "60", "--quiet"}, &error,
                              true))
        << error;
    // Some frames written, then the stream stops.
    const uint64_t frameBytes = 6 + uint64_t{640} * 480 * 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
    while (PartialVideoBytes(out_) < 30 * frameBytes && std::chrono::steady_clock::now() < deadline) {
      ::usleep(20'000);
    }
    ASSERT_GE(PartialVideoBytes(out_), 30 * frameBytes) << client.output();
    int hostStatus = 0;
    if (row.stop == Stop::HostEnds) {
      hostStatus = host.Stop(SIGTERM, kStopMs);
    } else {
      std::shared_ptr<user::Connection> connection;
      ASSERT_EQ(user::Connection::Open(socket, &connection), STATUS_SUCCESS);
      if (row.stop == Stop::BoardRemoved) {
        EXPECT_EQ(user::RemoveBoard(*connection, 1), STATUS_SUCCESS);
      } else {
        wire::board::FaultRecord fault{};
        fault.kind = static_cast<uint32_t>(wire::board::FaultKind::TransferFail);
        fault.pipe = static_cast<uint32_t>(wire::board::Pipe::Stream);
        fault.nth = 1;
        EXPECT_EQ(user::InjectBoardFault(*connection, 1, fault), STATUS_SUCCESS);
      }
    }
    // Signal 0 only waits for the client's end.
    const int status = client.Stop(0, kCaptureMs);
    ASSERT_TRUE(WIFEXITED(status)) << client.output();
    EXPECT_EQ(WEXITSTATUS(status), 1) << client.output();
    EXPECT_NE(client.output().find(row.says), std::string::npos) << client.output();
    if (row.stop != Stop::HostEnds) hostStatus = host.Stop(SIGTERM, kStopMs);
    EXPECT_TRUE(WIFEXITED(hostStatus) && WEXITSTATUS(hostStatus) == 0) << host.output();

    // The files are complete: the video holds every frame the summary counts, the
    // audio file's header its sizes.
    unsigned long long frames = 0;
    const size_t at = client.output().find(" frames 640x480");
    ASSERT_NE(at, std::string::npos) << client.output();
    frames = std::strtoull(client.output().c_str() + client.output().rfind(' ', at - 1) + 1, nullptr, 10);
    EXPECT_GE(frames, 30u);
    EXPECT_EQ(Probe(Out("capture.y4m"))["nb_read_frames"], std::to_string(frames));
    uint32_t width = 0, height = 0;
    std::vector<Bytes> pictures = Yuy2FramesOf(Out("capture.y4m"), &width, &height);
    ASSERT_EQ(pictures.size(), frames);
    EXPECT_GE(FrameNumber(pictures.back(), width, height), 0) << "whole pictures only";
    Bytes wav = ReadFile(Out("capture.wav"));
    ASSERT_GT(wav.size(), 44u) << client.output();
    auto le32 = [&](size_t o) { return uint32_t{wav[o]} | wav[o + 1] << 8 | wav[o + 2] << 16 | uint32_t{wav[o + 3]} << 24; };
    EXPECT_EQ(le32(4), wav.size() - 8);
    EXPECT_EQ(le32(40), wav.size() - 44 - (wav.size() % 2));
    EXPECT_GT(std::atof(Probe(Out("capture.wav"))["duration"].c_str()), 0.3);
  }
}

// Brightness through the picture-control interface of the bound capture filter, as a
// capture application sets it; the driver saves it, and a host started again from
// the same registry file restores it.
TEST_P(CaptureEndToEnd, BrightnessSetThroughTheProcAmpSurvivesAHostRestart) {
  const std::string registry = dir_ + "/registry.txt";
  {
    // The model's service parameters: colour adjustment on, so that gets read back.
    std::ofstream file(registry);
    file << "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kxcap\\Parameters\\B5E2]\n"
         << "\"COLOR_ADJ_EN\"=dword:00000001\n";
  }
  const std::vector<std::string> options = {"--registry", registry};
  auto bind = [&](CComPtr<IAMVideoProcAmp>& procAmp) {
    Connect();
    user::SetDefaultConnection(connection_);
    CComPtr<ICreateDevEnum> devices;
    ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                               reinterpret_cast<void**>(&devices)),
              S_OK);
    CComPtr<IEnumMoniker> monikers;
    ASSERT_EQ(devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0), S_OK);
    CComPtr<IMoniker> moniker;
    ASSERT_EQ(monikers->Next(1, &moniker, nullptr), S_OK);
    CComPtr<IBaseFilter> filter;
    ASSERT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
    ASSERT_EQ(filter.QueryInterface(IID_IAMVideoProcAmp, &procAmp), S_OK);
  };
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:640x480p60", options));
  {
    CComPtr<IAMVideoProcAmp> procAmp;
    ASSERT_NO_FATAL_FAILURE(bind(procAmp));
    LONG minimum = 0, maximum = 0, step = 0, defaultValue = 1, caps = 0;
    ASSERT_EQ(procAmp->GetRange(VideoProcAmp_Brightness, &minimum, &maximum, &step, &defaultValue, &caps), S_OK);
    EXPECT_EQ(minimum, -128);
    EXPECT_EQ(maximum, 127);
    EXPECT_EQ(step, 1);
    EXPECT_EQ(defaultValue, 0);
    EXPECT_EQ(caps, VideoProcAmp_Flags_Manual);
    ASSERT_EQ(procAmp->Set(VideoProcAmp_Brightness, -25, VideoProcAmp_Flags_Manual), S_OK);
    EXPECT_EQ(procAmp->Set(VideoProcAmp_Brightness, 128, VideoProcAmp_Flags_Manual),
              HRESULT_FROM_NT(STATUS_INVALID_PARAMETER));
    LONG value = 0, flags = 0;
    ASSERT_EQ(procAmp->Get(VideoProcAmp_Brightness, &value, &flags), S_OK);
    EXPECT_EQ(value, -25);
    EXPECT_EQ(flags, VideoProcAmp_Flags_Manual);
  }
  user::SetDefaultConnection(nullptr);
  connection_.reset();
  int status = host_.Stop(SIGTERM, kStopMs);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host_.output();

  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:640x480p60", options));
  {
    CComPtr<IAMVideoProcAmp> procAmp;
    ASSERT_NO_FATAL_FAILURE(bind(procAmp));
    LONG value = 0, flags = 0;
    ASSERT_EQ(procAmp->Get(VideoProcAmp_Brightness, &value, &flags), S_OK);
    EXPECT_EQ(value, -25);
  }
  user::SetDefaultConnection(nullptr);
  CoUninitialize();
}

// A rate below the input's: the file holds one input frame per period of the asked
// rate, says that rate, and lasts as long as its audio. A rate the driver does not
// list (15) is made from one it takes.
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

// A source the receiver cannot take: the device reports no signal all along. The
// client says so and fails; the file it keeps says the rate the no-signal picture
// came at, not the format's. Unplugged on purpose (--input none) is no failure.
TEST_P(CaptureEndToEnd, NoSignalAllAlongFailsUnlessItIsWhatWasAsked) {
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:4096x2160p60:48000"));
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

  std::filesystem::remove_all(out_);
  run = Capture({"--input", "none", "--seconds", "0.5", "--quiet"});
  EXPECT_EQ(run.Exit(), 0) << run.output;
  EXPECT_EQ(run.output.find("no input signal:"), std::string::npos) << run.output;
}

// A disk that fills: the capture ends at the first failed write, keeps what went in
// whole with its headers, says why and exits 1. A 40 MB file system when this runs
// as root, else a file-size limit on the client (a write past it fails as well).
TEST_P(CaptureEndToEnd, AFullDiskEndsTheCaptureAndKeepsWhatWentIn) {
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:640x480p60:48000"));
  if (IsSkipped()) return;
  std::filesystem::create_directories(out_);
  const bool mounted = ::geteuid() == 0 && std::system(("mount -t tmpfs -o size=40m tmpfs " + out_ + " 2>/dev/null").c_str()) == 0;
  const std::string limit = mounted ? "" : "ulimit -f 40000; ";
  RunResult run = RunProgram({"/bin/sh", "-c", limit + "exec \"$0\" \"$@\"", KXCAPTURE_PATH, "--socket", socket_, "--out",
                              out_, "--seconds", "60", "--quiet"},
                             kCaptureMs);
  const std::vector<int64_t> numbers = FrameNumbersOf(Out("capture.y4m"));
  auto video = Probe(Out("capture.y4m"));
  auto audio = Probe(Out("capture.wav"));
  Bytes wav = ReadFile(Out("capture.wav"));
  if (mounted) std::system(("umount " + out_).c_str());
  EXPECT_EQ(run.Exit(), 1) << run.output;
  EXPECT_NE(run.output.find(mounted ? "failed: No space left on device" : "failed: File too large"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("kxcapture: the capture ended early: writing "), std::string::npos) << run.output;
  const long long frames = NumberIn(run.output, " frames 640x480", false);
  EXPECT_GT(frames, 20);
  EXPECT_LT(frames, 60 * 60) << "it stopped at the first failed write";
  EXPECT_EQ(video["nb_read_frames"], std::to_string(frames));
  ASSERT_EQ(static_cast<long long>(numbers.size()), frames);
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_GE(numbers[i], 0) << "frame " << i << " is whole";
  ASSERT_GT(wav.size(), 44u);
  auto le32 = [&](size_t o) { return uint32_t{wav[o]} | wav[o + 1] << 8 | wav[o + 2] << 16 | uint32_t{wav[o + 3]} << 24; };
  EXPECT_EQ(le32(4), wav.size() - 8);
  EXPECT_EQ(le32(40), wav.size() - 44);
  EXPECT_GT(std::atof(audio["duration"].c_str()), 0.3);
}

// A closed terminal (SIGHUP), kill's SIGTERM, SIGUSR1 and Ctrl-C end the capture with
// its files kept whole. A capture killed outright leaves its hidden part files; the
// next capture into the folder removes them.
TEST_P(CaptureEndToEnd, SignalsEndTheCaptureWithItsFilesAndKilledPartsAreSweptAway) {
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:640x480p60:48000"));
  if (IsSkipped()) return;
  const uint64_t frameBytes = 6 + uint64_t{640} * 480 * 2;
  auto start = [&](HostProcess& client) {
    std::string error;
    EXPECT_TRUE(client.Launch(KXCAPTURE_PATH, {"--socket", socket_, "--out", out_, "--seconds", "60", "--quiet"},
                              &error, true))
        << error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
    while (PartialVideoBytes(out_) < 10 * frameBytes && std::chrono::steady_clock::now() < deadline) ::usleep(20'000);
    EXPECT_GE(PartialVideoBytes(out_), 10 * frameBytes) << client.output();
  };
  const int signals[] = {SIGHUP, SIGTERM, SIGUSR1, SIGINT};
  for (int signal : signals) {
    SCOPED_TRACE(strsignal(signal));
    std::filesystem::remove_all(out_);
    HostProcess client;
    start(client);
    const int status = client.Stop(signal, kCaptureMs);
    ASSERT_TRUE(WIFEXITED(status)) << client.output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << client.output();
    EXPECT_EQ(OutFiles(), (std::vector<std::string>{"capture.wav", "capture.y4m", "frame-0001.png"}));
    EXPECT_EQ(Probe(Out("capture.y4m"))["nb_read_frames"],
              std::to_string(NumberIn(client.output(), " frames 640x480", false)));
  }
  std::filesystem::remove_all(out_);
  {
    HostProcess client;
    start(client);
    client.Stop(SIGKILL, kCaptureMs);
  }
  std::vector<std::string> left = OutFiles();
  ASSERT_EQ(left.size(), 2u) << "the video's and the audio's part files";
  for (const std::string& name : left) EXPECT_EQ(name.substr(name.size() - 5), ".part") << name;
  RunResult run = Capture({"--seconds", "0.5", "--quiet"});
  ASSERT_EQ(run.Exit(), 0) << run.output;
  EXPECT_EQ(OutFiles(), (std::vector<std::string>{"capture.wav", "capture.y4m", "frame-0001.png"}));
}

// The lost count is the periods missing between the frames written, as the frames'
// own numbers say: the driver numbers every period it saw, so only those lost before
// it are counted, from the frames' stamps in the period their Duration gives; it never
// goes down, and the sound misses the same periods.
TEST_P(CaptureEndToEnd, TheLostCountIsThePeriodsMissingBetweenTheFramesWritten) {
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost("variant=1 input=hdmi:640x480p60:48000"));
  if (IsSkipped()) return;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(out_);
    RunResult run = Capture({"--seconds", "2"});
    ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
    const std::vector<int64_t> numbers = FrameNumbersOf(Out("capture.y4m"));
    ASSERT_EQ(numbers.size(), 120u);
    // The progress lines' counts, in order, then the summary's.
    std::vector<long long> counts;
    for (size_t at = run.output.find("  lost "); at != std::string::npos; at = run.output.find("  lost ", at + 1)) {
      counts.push_back(std::atoll(run.output.c_str() + at + 7));
    }
    const long long lost = NumberIn(run.output, "lost before the driver: ", true);
    counts.push_back(lost);
    for (size_t i = 1; i < counts.size(); ++i) EXPECT_GE(counts[i], counts[i - 1]) << run.output;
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
      {"variant=1 input=hdmi:1280x720p59.94:48000", {}, "F60000:1001 Ip", 60000, 1001, 1, 120},
      {"variant=1 input=hdmi:720x480i59.94:48000", {}, "F30000:1001 It", 60000, 1001, 2, 60},
      {"variant=first input=hdmi:1280x720p59.94:48000", {"--size", "1280x720", "--fps", "59.94"}, "F60000:1001 Ip",
       60000, 1001, 1, 120},
      {"variant=first input=hdmi:720x480i59.94:48000", {"--size", "720x480", "--fps", "29.97"}, "F30000:1001 It",
       60000, 1001, 2, 60},
      // The source runs at its timing's own rate, 31.5 MHz over 832 x 520; the
      // receiver's row says it to 1/100 Hz.
      {"variant=1 input=vga:640x480p72:48000", {}, "F7281:100 Ip", 31'500'000, 832 * 520, 1, 146},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.board);
    if (host_.pid() > 0) ASSERT_EQ(host_.Stop(SIGTERM, kStopMs), 0) << host_.output();
    // The crossbar offers the VGA input where the installation says so.
    std::ofstream config(dir_ + "/boards.conf");
    config << "board " << row.board << "\ndword DriverData AnalogVidInputPinSelection 3\n";
    config.close();
    if (::access(build_.driver.c_str(), R_OK) != 0) GTEST_SKIP() << "no capture driver built at " << build_.driver;
    ASSERT_NO_FATAL_FAILURE(LaunchCaptureHost(host_, build_, {"--config", dir_ + "/boards.conf"}, socket_, kStartMs));
    std::filesystem::remove_all(out_);
    std::vector<std::string> args = {"--seconds", "2", "--quiet"};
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
    EXPECT_EQ(wav.size(), 44u + 2 * 48000 * 4) << "two seconds of sound";
    const long long lost = NumberIn(run.output, "lost before the driver: ", true);
    ExpectInStep(numbers, wav, row.num, row.den, row.fields, lost, run.output);
  }
}

// A size the device cannot give from its input is no capture: the second board says
// what its input is before anything is written; a device that shows its out-of-range
// picture in place of the source (the size asked before the input was known, or a
// board that reports no input) ends the capture with that said, and exit 1.
TEST_P(CaptureEndToEnd, ASizeTheDeviceCannotGiveFromItsInputFails) {
  const struct Row {
    const char* board;
    std::vector<std::string> args;
    const char* says;
  } rows[] = {
      {"variant=1 input=hdmi:1280x720p60:48000", {"--size", "640x480"},
       "cannot give 640x480 from its input, which is 1280x720 at 60 Hz"},
      {"variant=1 input=hdmi:1280x720p60:48000", {"--size", "640x480", "--fps", "60", "--wait", "0"},
       "the device sends its out-of-range picture in place of the source"},
      {"variant=first input=hdmi:1280x720p60:48000", {"--size", "640x480", "--fps", "60"},
       "the device sends its out-of-range picture in place of the source: the source is not 640x480 (this device "
       "does not report its input"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.board);
    if (host_.pid() > 0) ASSERT_EQ(host_.Stop(SIGTERM, kStopMs), 0) << host_.output();
    ASSERT_NO_FATAL_FAILURE(LaunchDriverHost(row.board));
    if (IsSkipped()) return;
    std::filesystem::remove_all(out_);
    std::vector<std::string> args = {"--seconds", "1", "--quiet"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult run = Capture(args);
    EXPECT_EQ(run.Exit(), 1) << run.output;
    EXPECT_NE(run.output.find(row.says), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("reports no input signal"), std::string::npos) << run.output;
    // No frame of the out-of-range picture goes to a file.
    for (int64_t number : FrameNumbersOf(Out("capture.y4m"))) EXPECT_GE(number, 0);
  }
}

// What the command line takes, refused before anything is reached: an option's value
// is never the next option, and numbers are decimal, spaces around them refused alike.
TEST(CaptureCommandLine, ValuesAreNeverOptionsAndNumbersAreDecimal) {
  const struct Row {
    std::vector<std::string> args;
    const char* says;
  } rows[] = {
      {{"--out", "--null"}, "kxcapture: --out needs a value"},
      {{"--seconds", "--quiet"}, "kxcapture: --seconds needs a value"},
      {{"--seconds", "0x10"}, "kxcapture: --seconds takes a positive decimal number"},
      {{"--seconds", "5 "}, "kxcapture: --seconds takes a positive decimal number"},
      {{"--seconds", " 5"}, "kxcapture: --seconds takes a positive decimal number"},
      {{"--fps", "1e2"}, "kxcapture: --fps takes a decimal number"},
      {{"--wait", "0x1"}, "kxcapture: --wait takes a decimal number"},
      {{"--size", " 640x480"}, "kxcapture: --size takes WxH"},
      {{"--input", "--list"}, "kxcapture: --input needs a value"},
  };
  char dir[] = "/tmp/capture-cli-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  for (const Row& row : rows) {
    std::vector<std::string> args = {KXCAPTURE_PATH, "--socket", std::string(dir) + "/none.sock"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult run = RunProgram(args, kStartMs);
    EXPECT_EQ(run.Exit(), 2) << run.output;
    EXPECT_EQ(run.output.rfind(row.says, 0), 0u) << run.output;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "nothing written, no folder named after an option";
  std::filesystem::remove_all(dir);
}

// A socket another user serves is named as that user's and refused, not taken for a
// host that is not running.
TEST(CaptureCommandLine, AnotherUsersSocketIsNamedAndRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  char dir[] = "/tmp/capture-other-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ::chmod(dir, 0777);
  const std::string path = std::string(dir) + "/kshost.sock";
  // A listener of user nobody's: the client leaves it before a word.
  ChildProcess other(kNobody, kNobody, [&](const std::function<void()>& ready, const std::function<void()>& wait) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) return false;
    ready();
    wait();
    return true;
  });
  ASSERT_TRUE(other.WaitReady()) << "the other user's listener is up";
  for (const char* mode : {"--list", "--quiet"}) {
    RunResult run = RunProgram({KXCAPTURE_PATH, "--socket", path, mode, "--out", std::string(dir) + "/out"}, kStartMs);
    EXPECT_EQ(run.Exit(), 1) << run.output;
    EXPECT_NE(run.output.find("kxcapture: kshost's socket at " + path +
                              " belongs to user nobody (uid 65534): kxcapture refuses a host that is neither root's "
                              "nor this user's"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("is it running"), std::string::npos) << run.output;
  }
  other.Kill();
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Bitness, CaptureEndToEnd, ::testing::Values(HostBuild::Native, HostBuild::X86), BuildName);

}  // namespace
}  // namespace kx::test
