// Selective suspend end to end, in real time: the kshost executable (of this build,
// and of the 32-bit build when it is there) with the capture driver, `SSEnable` set
// and one simulated board. kshost plays the USB hub: it answers the driver's idle
// request, and the board's port sleeps while the device is out of D0; kshost prints
// each change of the board's power state. Waits have generous bounds and assert what
// happens, never how fast.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/user/capture.h"
#include "platform/user/connection.h"
#include "sim/stream_format.h"
#include "tests/host/host_process.h"

extern char** environ;

namespace kx::test {
namespace {

constexpr int kStartMs = 60'000;
constexpr int kStopMs = 60'000;
// The longest wait for a state the host reaches by itself.
constexpr int kStateMs = 60'000;
constexpr int kCaptureMs = 180'000;
// The driver's idle time, and how long the test holds a filter open: longer than it.
constexpr auto kIdleTime = std::chrono::milliseconds(5000);
constexpr int kHoldOpenMs = 8000;
constexpr char kImage[] = "suspend-e2e";
constexpr char kBoard[] = "board variant=2 input=hdmi:640x480p60:48000";
// The capture filter's interface reference.
constexpr char16_t kCaptureReference[] = u"{55f1b730-0079-47c5-a10e-bbf3f294b9ef}";

struct Build {
  std::string kshost, driver, driversDir;
};

enum class HostBuild { Native, X86 };

bool FindBuild(HostBuild which, Build* out, std::string* why) {
  if (which == HostBuild::Native) {
    *out = {KSHOST_PATH, KXCAP_PATH, KXCAP_DRIVERS_DIR};
  } else {
    const char* env = std::getenv("KX_X86_BUILD_DIR");
    std::string dir = env && *env ? env : KX_X86_BUILD_DIR;
    if (dir.empty()) return *why = "this build is the 32-bit one; the 64-bit build's tests run against it", false;
    // kshost, the test minidriver, the capture driver, the drivers directory.
    std::ifstream list(dir + "/capture-e2e.txt");
    std::string testDriver;
    if (!list || !std::getline(list, out->kshost) || !std::getline(list, testDriver) ||
        !std::getline(list, out->driver) || !std::getline(list, out->driversDir)) {
      return *why = "no 32-bit build at " + dir + " (build the x86 preset, or set KX_X86_BUILD_DIR)", false;
    }
    if (::access(out->kshost.c_str(), X_OK) != 0) return *why = "the 32-bit build has no kshost built yet", false;
    if (!MachineRuns(out->kshost, why)) return false;
  }
  if (::access(out->driver.c_str(), R_OK) != 0) return *why = "no capture driver built at " + out->driver, false;
  return true;
}

struct RunResult {
  int status = -1;  // as waitpid gives it; -1 when it did not end in time
  std::string output;
  int Exit() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs a program to its end (killed past `timeoutMs`), its standard output and error
// together in `output`.
RunResult RunProgram(const std::vector<std::string>& args, int timeoutMs = kCaptureMs) {
  RunResult run;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return run;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[4096];
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd fd{pipeFds[0], POLLIN, 0};
    if (left <= 0 || ::poll(&fd, 1, left) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    ssize_t n = ::read(pipeFds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    run.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? -1 : status;
  return run;
}

// The frames of a 4:2:2 YUV4MPEG2 file: their Y planes' first lines, which carry the
// board's stamp in the luma bytes of a YUY2 line.
std::vector<std::vector<uint8_t>> FirstLinesOf(const std::string& path, uint32_t* width) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> lines;
  std::string text(file.begin(), file.end());
  unsigned w = 0, h = 0;
  size_t newline = text.find('\n');
  if (newline == std::string::npos || std::sscanf(text.c_str(), "YUV4MPEG2 W%u H%u", &w, &h) != 2) return lines;
  *width = w;
  const size_t luma = size_t{w} * h;
  for (size_t at = newline + 1; at + 6 + 2 * luma <= file.size(); at += 6 + 2 * luma) {
    const uint8_t* y = file.data() + at + 6;
    const uint8_t* u = y + luma;
    const uint8_t* v = u + luma / 2;
    std::vector<uint8_t> line(2 * size_t{w});
    for (size_t i = 0; i < w / 2; ++i) {
      line[4 * i] = y[2 * i];
      line[4 * i + 1] = u[i];
      line[4 * i + 2] = y[2 * i + 1];
      line[4 * i + 3] = v[i];
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::u16string Lower(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

class SuspendEndToEnd : public ::testing::TestWithParam<HostBuild> {
 protected:
  void SetUp() override {
    std::string why;
    if (!FindBuild(GetParam(), &build_, &why)) GTEST_SKIP() << why;
    char dir[] = "/tmp/suspend-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ::chmod(dir_.c_str(), 0755);
    socket_ = dir_ + "/kshost.sock";
    out_ = dir_ + "/out";
  }

  void TearDown() override {
    connection_.reset();
    if (host_.pid() > 0) {
      int status = host_.Stop(SIGTERM, kStopMs);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host_.output();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // kshost with the capture driver behind one board whose device has SSEnable set.
  // --verbose: each request's line comes once it is answered, among the board's lines.
  void Launch() {
    std::ofstream config(dir_ + "/boards.conf");
    config << kBoard << "\n" << "dword DriverData SSEnable 1\n";
    config.close();
    std::string error;
    ASSERT_TRUE(host_.Launch(build_.kshost,
                             {"--driver", build_.driver, "--drivers-dir", build_.driversDir, "--config",
                              dir_ + "/boards.conf", "--socket", socket_, "--verbose"},
                             &error))
        << error;
    ASSERT_TRUE(host_.WaitForLine("socket " + socket_, kStartMs)) << host_.output();
  }

  // The capture filter's device path, over the test's own connection.
  std::u16string CapturePath() {
    EXPECT_EQ(user::Connection::Open(socket_, &connection_), STATUS_SUCCESS);
    if (!connection_) return {};
    connection_->SetImageName(kImage);
    std::vector<user::InterfaceEntry> entries;
    EXPECT_EQ(user::EnumerateInterfaces(*connection_, KSCATEGORY_CAPTURE, &entries), STATUS_SUCCESS);
    for (const user::InterfaceEntry& entry : entries) {
      const std::u16string path = Lower(entry.devicePath);
      if (path.find(kCaptureReference) != std::u16string::npos) return entry.devicePath;
    }
    return {};
  }

  // The line the host prints once it answered one of the test's requests.
  static std::string Answered(const char* request) {
    return std::string("[") + kImage + "] " + request + " -> 0x00000000";
  }

  Build build_;
  std::string dir_, socket_, out_;
  HostProcess host_;
  std::shared_ptr<user::Connection> connection_;
};

TEST_P(SuspendEndToEnd, TheBoardSleepsAfterTheLastFilterClosedAndCapturesAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  const std::u16string path = CapturePath();
  ASSERT_FALSE(path.empty()) << "no capture filter\n" << host_.output();

  // Whatever the board did before the filter opened is printed before the open is
  // answered: the open wakes a sleeping device before it returns.
  std::unique_ptr<user::Filter> filter;
  ASSERT_EQ(user::Filter::Open(connection_, path, &filter), STATUS_SUCCESS);
  ASSERT_TRUE(host_.WaitForLine(Answered("OpenFilter"), kStateMs)) << host_.output();
  EXPECT_FALSE(host_.WaitForLine("board 1: suspended", kHoldOpenMs))
      << "the board slept while a filter was open\n" << host_.output();

  const auto closing = std::chrono::steady_clock::now();
  filter.reset();
  ASSERT_TRUE(host_.WaitForLine(Answered("Close"), kStateMs)) << host_.output();
  ASSERT_TRUE(host_.WaitForLine("board 1: suspended", kStateMs)) << "the board never slept\n" << host_.output();
  // The line is read after it was printed, and the driver's timer starts no sooner
  // than the close: a line read within the idle time came too early. (Half a second
  // for the clocks' grain.)
  EXPECT_GE(std::chrono::steady_clock::now() - closing, kIdleTime - std::chrono::milliseconds(500))
      << host_.output();
  connection_.reset();

  // A capture from the sleeping board: the filter's open wakes it, the pins stream.
  RunResult run = RunProgram({KXCAPTURE_PATH, "--socket", socket_, "--out", out_, "--size", "640x480", "--fps", "60",
                              "--seconds", "1", "--quiet"});
  ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
  EXPECT_TRUE(host_.WaitForLine("board 1: resumed", kStateMs)) << host_.output();
  uint32_t width = 0;
  const std::vector<std::vector<uint8_t>> lines = FirstLinesOf(out_ + "/capture.y4m", &width);
  ASSERT_FALSE(lines.empty()) << run.output;
  EXPECT_EQ(width, 640u);
  uint32_t frame = 0;
  uint16_t line = 0;
  EXPECT_TRUE(sim::stream::ReadStamp(lines.front().data(), &frame, &line)) << "the board's picture";
  EXPECT_EQ(line, 0u);
}

INSTANTIATE_TEST_SUITE_P(Bitness, SuspendEndToEnd, ::testing::Values(HostBuild::Native, HostBuild::X86),
                         [](const ::testing::TestParamInfo<HostBuild>& info) {
                           return info.param == HostBuild::Native ? "SameBuild" : "Host32Bit";
                         });

}  // namespace
}  // namespace kx::test
