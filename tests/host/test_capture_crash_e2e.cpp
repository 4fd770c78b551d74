// The capture client end to end when a capture does not end: killed outright (SIGKILL,
// as an out-of-memory kill, a crash or a power cut ends it) at different moments of a
// running capture, what it wrote survives. The next capture into the folder turns its
// hidden parts into files a player opens under names of their own, says so, and leaves
// them whole: the video cut to whole frames of the source in order, the sound's header
// saying what it holds, in step with the picture. In real time, against the kshost
// executable of this build and of the 32-bit build; each moment is waited for in what
// the capture writes and prints, never by a delay.
#include <poll.h>
#include <sys/inotify.h>

#include "tests/host/capture_e2e.h"

namespace kx::test {
namespace {

constexpr char kSource[] = "variant=1 input=hdmi:640x480p60:48000";
constexpr uint64_t kFrameBytes = 6 + uint64_t{kWidth} * kHeight * 2;
constexpr uint64_t kSecondOfSound = 48000 * 4;
constexpr int64_t kSamplesAPeriod = 800;  // 48 kHz at 60 Hz

uint32_t Le32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The hidden part of `name` in `dir` ("" when there is none).
std::string PartOf(const std::string& dir, const std::string& name) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string file = entry.path().filename();
    if (file.rfind("." + name + ".", 0) == 0 && file.size() > 5 && file.substr(file.size() - 5) == ".part") {
      return entry.path();
    }
  }
  return "";
}

// Waits until the video part in `dir` holds `bytes`, woken by each write to the folder;
// false when the capture ended first or `timeoutMs` passed.
bool WaitForVideoBytes(const std::string& dir, uint64_t bytes, pid_t capture, int timeoutMs) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_MODIFY | IN_CREATE) < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool reached = false;
  for (;;) {
    reached = PartialVideoBytes(dir) >= bytes;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (reached || left.count() <= 0 || ::waitpid(capture, nullptr, WNOHANG) != 0) break;
    pollfd p{watch, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    char events[4096];
    while (::read(watch, events, sizeof(events)) > 0) {
    }
  }
  ::close(watch);
  return reached;
}

// What a progress line says: the frames written and the seconds of sound.
struct Progress {
  long long frames = -1;
  double audioSeconds = -1;
};
Progress LastProgress(const std::string& output) {
  Progress progress;
  const size_t end = output.rfind('\n');
  const size_t at = end == std::string::npos ? end : output.rfind("  frames ", end);
  if (at == std::string::npos) return progress;
  progress.frames = std::atoll(output.c_str() + at + 9);
  const size_t audio = output.find("  audio ", at);
  if (audio != std::string::npos && audio < end) progress.audioSeconds = std::atof(output.c_str() + audio + 8);
  return progress;
}

// The periods the frames miss (the board lost them; a repeated picture is no loss) and
// the samples the sound misses, each over the span both files cover, from the first
// frame's instant (where the sound starts).
struct Losses {
  int64_t periods = 0;
  int64_t samples = 0;
};
Losses LossesInCommon(const std::vector<int64_t>& numbers, const Bytes& wav) {
  Losses losses;
  const int64_t start = numbers.front() * kSamplesAPeriod;
  const size_t pairs = (wav.size() - 44) / 4;
  auto counter = [&](size_t i) { return ValueAt(wav.data() + 44, 4 * i + 2, true); };
  // Each gap in the sound: the sample after it and the samples it misses.
  std::vector<std::pair<int64_t, int64_t>> gaps;
  int64_t at = start;
  for (size_t i = 1; i < pairs; ++i) {
    const int64_t step = (counter(i) - counter(i - 1)) & sim::stream::kCounterMask;
    at += step;
    if (step > 1) gaps.emplace_back(at, step - 1);
  }
  const int64_t end = std::min<int64_t>(at + 1, (numbers.back() + 1) * kSamplesAPeriod);
  for (const auto& [after, missing] : gaps) losses.samples += after < end ? missing : 0;
  int64_t lostBefore = 0;
  for (size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] == numbers[i - 1]) continue;
    const int64_t lost = numbers[i] - numbers.front() - static_cast<int64_t>(i);
    if (numbers[i] * kSamplesAPeriod < end) losses.periods += lost - lostBefore;
    lostBefore = lost;
  }
  return losses;
}

class CaptureCrash : public CaptureEndToEnd {};

// Killed just after its first frame, once it wrote a second of sound, and mid-capture:
// the parts it leaves say what they hold (the sound's header to within a second), and
// the next capture keeps them as capture-interrupted-TAG.EXT, says so, and ffprobe reads
// them: the video is the part cut to its whole frames, the source's pictures in order;
// the sound is the part's whole samples with its header saying so, its counter running
// on from the first frame's instant and missing only what the frames miss.
TEST_P(CaptureCrash, AKilledCapturesFilesAreKeptWholeByTheNextOne) {
  ASSERT_NO_FATAL_FAILURE(LaunchDriverHost(kSource));
  if (IsSkipped()) return;
  enum class Moment { FirstFrame, SecondOfSound, MidCapture };
  const struct Row {
    const char* name;
    Moment moment;
  } rows[] = {
      {"just after the first frame", Moment::FirstFrame},
      {"once a second of sound is written", Moment::SecondOfSound},
      {"mid-capture", Moment::MidCapture},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(out_);
    ASSERT_TRUE(std::filesystem::create_directories(out_));
    HostProcess client;
    std::string error;
    ASSERT_TRUE(client.Launch(KXCAPTURE_PATH, {"--socket", socket_, "--out", out_, "--seconds", "60"}, &error, true))
        << error;
    if (row.moment == Moment::FirstFrame) {
      ASSERT_TRUE(WaitForVideoBytes(out_, 64 + kFrameBytes, client.pid(), kStartMs)) << client.output();
    } else {
      // Progress lines come each second; the one that shows the moment.
      for (;;) {
        ASSERT_TRUE(client.WaitForLine("  frames ", kStartMs)) << client.output();
        const Progress progress = LastProgress(client.output());
        if (row.moment == Moment::SecondOfSound ? progress.audioSeconds >= 1 : progress.frames >= 150) break;
      }
    }
    client.Stop(SIGKILL, kStopMs);

    // What the killed capture left: its hidden parts, the sound's header already
    // saying all but its last second.
    const std::string videoPart = PartOf(out_, "capture.y4m"), audioPart = PartOf(out_, "capture.wav");
    ASSERT_NE(videoPart, "") << client.output();
    const Bytes video = ReadFile(videoPart);
    const Bytes audio = audioPart.empty() ? Bytes{} : ReadFile(audioPart);
    if (row.moment != Moment::FirstFrame) {
      ASSERT_GT(audio.size(), 44 + kSecondOfSound) << client.output();
      const uint64_t data = audio.size() - 44;
      EXPECT_LE(Le32(audio, 40), data);
      EXPECT_GT(Le32(audio, 40) + kSecondOfSound, data) << "the header is a second behind at most";
      EXPECT_EQ(Le32(audio, 4), Le32(audio, 40) + 36);
    }

    // The next capture keeps them, under one tag, and says so.
    RunResult run = Capture({"--seconds", "0.5", "--quiet"});
    ASSERT_EQ(run.Exit(), 0) << run.output;
    const std::vector<std::string> names = OutFiles();
    const std::string says = "kxcapture: the interrupted capture in " + out_ + " is kept as capture-interrupted-";
    const size_t at = run.output.find(says);
    ASSERT_NE(at, std::string::npos) << run.output;
    const std::string tag = run.output.substr(at + says.size(), 15);
    EXPECT_TRUE(tag.size() == 15 && tag[8] == '-' &&
                std::all_of(tag.begin(), tag.end(), [](char c) { return c == '-' || std::isdigit(c); }))
        << tag;
    const std::string keptVideo = "capture-interrupted-" + tag + ".y4m", keptAudio = "capture-interrupted-" + tag + ".wav";
    const bool audioKept = audio.size() >= 44 + 4;
    std::vector<std::string> expected = {keptVideo, "capture.wav", "capture.y4m", "frame-0001.png"};
    if (audioKept) expected.insert(expected.begin(), keptAudio);
    EXPECT_EQ(names, expected) << run.output;
    EXPECT_NE(run.output.find(says + tag + ".y4m" + (audioKept ? ", " + keptAudio : std::string()) + "\n"),
              std::string::npos)
        << run.output;

    // The video: the part cut to its whole frames, each a whole picture of the source.
    const Bytes kept = ReadFile(Out(keptVideo.c_str()));
    const size_t header = static_cast<size_t>(std::find(video.begin(), video.end(), '\n') - video.begin()) + 1;
    ASSERT_LT(header, video.size());
    const uint64_t frames = (video.size() - header) / kFrameBytes;
    ASSERT_GE(frames, row.moment == Moment::MidCapture ? 150u : 1u);
    ASSERT_EQ(kept.size(), header + frames * kFrameBytes);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), video.begin()));
    auto probed = Probe(Out(keptVideo.c_str()));
    EXPECT_EQ(probed["width"], std::to_string(kWidth));
    EXPECT_EQ(probed["nb_read_frames"], std::to_string(frames));
    const std::vector<int64_t> numbers = FrameNumbersOf(Out(keptVideo.c_str()));
    ASSERT_EQ(numbers.size(), frames);
    for (size_t i = 0; i < numbers.size(); ++i) {
      ASSERT_GE(numbers[i], 0) << "frame " << i << " is a whole picture of the source";
      if (i > 0) ASSERT_GE(numbers[i], numbers[i - 1]) << "frame " << i;
    }
    if (!audioKept) continue;

    // The sound: the part's whole samples, the header's sizes saying so.
    const Bytes wav = ReadFile(Out(keptAudio.c_str()));
    const uint64_t data = (audio.size() - 44) / 4 * 4;
    ASSERT_EQ(wav.size(), 44 + data);
    EXPECT_EQ(Le32(wav, 4), wav.size() - 8);
    EXPECT_EQ(Le32(wav, 40), data);
    EXPECT_TRUE(std::equal(wav.begin() + 44, wav.end(), audio.begin() + 44));
    probed = Probe(Out(keptAudio.c_str()));
    EXPECT_EQ(probed["sample_rate"], "48000");
    EXPECT_NEAR(std::atof(probed["duration"].c_str()), static_cast<double>(data) / kSecondOfSound, 0.001);
    // In step with the picture: from the first frame's instant, missing what it misses.
    EXPECT_EQ(TrackOf(wav).first, (numbers.front() * kSamplesAPeriod) & sim::stream::kCounterMask);
    const Losses losses = LossesInCommon(numbers, wav);
    EXPECT_EQ(losses.samples, losses.periods * kSamplesAPeriod) << DescribeCounterBreaks(wav, 48000);
  }
}

INSTANTIATE_TEST_SUITE_P(Bitness, CaptureCrash, ::testing::Values(HostBuild::Native, HostBuild::X86), BuildName);

}  // namespace
}  // namespace kx::test
