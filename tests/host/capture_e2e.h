// What the end-to-end tests of the capture client share: kxcapture of this build
// against the kshost executable (of this build, and of the 32-bit build when it is
// there) with a simulated board, ffprobe's view of the files, and what the pictures
// and samples the files hold say of the source that sent them.
#pragma once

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

inline constexpr int kStartMs = 60'000;
inline constexpr int kStopMs = 60'000;
inline constexpr int kCaptureMs = 180'000;
inline constexpr char kTestReference[] = "{5D4C3B2A-1F0E-4D3C-9B8A-796857463524}";
inline constexpr char kTestName[] = "Kestrano Test Capture";

// ffprobe's view of a file's first stream: key=value pairs.
inline std::map<std::string, std::string> Probe(const std::string& file) {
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

// A rate as ffprobe writes it ("60/1", "30000/1001"); 0 for anything else.
inline double RateOf(const std::string& rate) {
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

  // kshost afresh with `board` (one running before stops), then a quiet capture with
  // `args` (and `env`) into an empty output folder. Callers check IsSkipped().
  void CaptureOn(const std::string& board, const std::vector<std::string>& args, RunResult* run,
                 const std::vector<std::string>& env = {}) {
    if (host_.pid() > 0) {
      ASSERT_EQ(host_.Stop(SIGTERM, kStopMs), 0) << host_.output();
    }
    ASSERT_NO_FATAL_FAILURE(LaunchDriverHost(board));
    if (IsSkipped()) return;
    std::filesystem::remove_all(out_);
    std::vector<std::string> all = {"--quiet"};
    all.insert(all.end(), args.begin(), args.end());
    *run = Capture(all, env);
  }
  // The same for a second.
  void CaptureASecondOn(const std::string& board, std::vector<std::string> args, RunResult* run) {
    args.insert(args.begin(), {"--seconds", "1"});
    CaptureOn(board, args, run);
  }

  // A capture of a second (as above) that ends with exit 1 and says `says`.
  void CaptureASecondFails(const std::string& board, const std::vector<std::string>& args, const char* says,
                           RunResult* run) {
    ASSERT_NO_FATAL_FAILURE(CaptureASecondOn(board, args, run));
    if (IsSkipped()) return;
    EXPECT_EQ(run->Exit(), 1) << run->output;
    EXPECT_NE(run->output.find(says), std::string::npos) << run->output;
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

// ---- the capture driver and its simulated board ----------------------------------

inline constexpr uint32_t kWidth = 640;
inline constexpr uint32_t kHeight = 480;
inline constexpr char kBoard[] = "variant=2 input=hdmi:640x480p60:48000";

// The 16-bit value at byte `at` of the samples, little- or big-endian.
inline uint16_t ValueAt(const uint8_t* samples, size_t at, bool little) {
  return static_cast<uint16_t>(little ? samples[at] | samples[at + 1] << 8 : samples[at] << 8 | samples[at + 1]);
}

// What the right channel turned into where it stops counting, for a failure message:
// how many pairs break the count, the first break (pair index and time) with the
// left/right values around it, and where in each four-byte pair and in which byte
// order the counter is found from there on (at byte 0: left and right swapped, a
// 2-byte shift; big-endian: each sample's bytes swapped).
inline std::string DescribeCounterBreaks(const Bytes& wav, uint32_t rate) {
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
inline std::vector<int64_t> FrameNumbersOf(const std::string& path) {
  uint32_t width = 0, height = 0;
  std::vector<int64_t> numbers;
  for (const Bytes& frame : Yuy2FramesOf(path, &width, &height)) numbers.push_back(FrameNumber(frame, width, height));
  return numbers;
}

// The source's sample counter as a WAV file holds it (16-bit stereo, the counter in
// the right channel): the first sample's counter, the samples it spans from the first
// to the last (gaps included) and the samples missing in its gaps.
// Bytes of the temporary video file while a capture writes it in `dir` (0 when none yet).
inline uint64_t PartialVideoBytes(const std::string& dir) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename();
    if (name.rfind(".capture.y4m.", 0) == 0) return entry.file_size(error);
  }
  return 0;
}

// Silence in a sound file of the simulated source (both channels 0) stands for the
// counter's samples it replaced: filled in here, each run from the sample before it;
// *filled: how many samples changed (a sample where the counter and the tone both pass
// 0 is the source's own and stays).
inline Bytes WithSilenceFilled(Bytes wav, int64_t* filled) {
  constexpr size_t kDataAt = 44;
  *filled = 0;
  if (wav.size() < kDataAt + 8) return wav;
  const size_t pairs = (wav.size() - kDataAt) / 4;
  uint16_t last = ValueAt(wav.data() + kDataAt, 2, true);
  for (size_t i = 1; i < pairs; ++i) {
    uint8_t* sample = wav.data() + kDataAt + 4 * i;
    if (ValueAt(sample, 0, true) == 0 && ValueAt(sample, 2, true) == 0) {
      last = static_cast<uint16_t>((last + 1) & sim::stream::kCounterMask);
      sample[2] = static_cast<uint8_t>(last);
      sample[3] = static_cast<uint8_t>(last >> 8);
      if (last != 0) ++*filled;
    } else {
      last = ValueAt(sample, 2, true);
    }
  }
  return wav;
}

struct CounterTrack {
  uint16_t first = 0;
  int64_t span = 0;
  int64_t missing = 0;
  int64_t samples = 0;
};
inline CounterTrack TrackOf(const Bytes& wav) {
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
inline int64_t SampleOfPeriod(int64_t j, uint32_t num, uint32_t den) {
  return j * 48000 * den / num;
}

// What a capture's files must say of the source they hold, however busy the machine:
// the video has one frame per period the driver saw (the source's pictures in order; a
// period the driver had no buffer for repeats the picture before it), and the periods
// lost before the driver are what the client says it lost, exactly; the sound starts
// at the first frame's first sample, misses no sample the picture has, and ends with it
// within one frame. `fields` is 2 for woven frames (two periods each).
inline void ExpectInStep(const std::vector<int64_t>& numbers, const Bytes& wav, uint32_t num, uint32_t den, int fields,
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
  if (missing == 0) {
    EXPECT_EQ(track.missing, 0) << "no sample is lost" << output;
  }
}

}  // namespace kx::test
