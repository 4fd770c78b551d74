// Selective suspend end to end, in real time: the kshost executable (of this build,
// and of the 32-bit build when it is there) with the capture driver, `SSEnable` set
// and one simulated board. kshost plays the USB hub: it answers the driver's idle
// request, and the board's port sleeps while the device is out of D0; kshost prints
// each change of the board's power state. Waits have generous bounds and assert what
// happens, never how fast.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/user/capture.h"
#include "platform/user/connection.h"
#include "sim/stream_format.h"
#include "tests/host/capture_run.h"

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

std::u16string Lower(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

class SuspendEndToEnd : public HostBuildTest {
 protected:
  SuspendEndToEnd() : HostBuildTest("suspend-e2e", Driver::Capture, kStopMs) {}

  void SetUp() override {
    HostBuildTest::SetUp();
    out_ = dir_ + "/out";
  }

  void TearDown() override {
    connection_.reset();
    HostBuildTest::TearDown();
  }

  // kshost with the capture driver behind one board whose device has SSEnable set.
  // --verbose: each request's line comes once it is answered, among the board's lines.
  void Launch() {
    std::ofstream config(dir_ + "/boards.conf");
    config << kBoard << "\n" << "dword DriverData SSEnable 1\n";
    config.close();
    LaunchCaptureHost(host_, build_, {"--config", dir_ + "/boards.conf", "--verbose"}, socket_, kStartMs);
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

  std::string out_;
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
                              "--seconds", "1", "--quiet"},
                             kCaptureMs);
  ASSERT_EQ(run.Exit(), 0) << run.output << host_.output();
  EXPECT_TRUE(host_.WaitForLine("board 1: resumed", kStateMs)) << host_.output();
  // The first frame's first line carries the board's stamp in its luma bytes.
  uint32_t width = 0, height = 0;
  const std::vector<Bytes> frames = Yuy2FramesOf(out_ + "/capture.y4m", &width, &height);
  ASSERT_FALSE(frames.empty()) << run.output;
  EXPECT_EQ(width, 640u);
  uint32_t frame = 0;
  uint16_t line = 0;
  EXPECT_TRUE(sim::stream::ReadStamp(frames.front().data(), &frame, &line)) << "the board's picture";
  EXPECT_EQ(line, 0u);
}

INSTANTIATE_TEST_SUITE_P(Bitness, SuspendEndToEnd, ::testing::Values(HostBuild::Native, HostBuild::X86), BuildName);

}  // namespace
}  // namespace kx::test
