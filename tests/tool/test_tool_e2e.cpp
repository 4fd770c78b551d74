// The tool end to end, in real time: kshost with the capture driver and the second
// board (1080p60 HDMI source), qmtool in a window under Xvfb. The page's texts are
// read through the model the program writes ($KX_MFC_TEST_DIR); waits have generous
// bounds and assert what is shown, never how fast. A screenshot of the window is left
// in the build folder.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/wire/board_control.h"
#include "platform/user/board_control.h"
#include "tests/host/capture_run.h"
#include "tests/tool/window_hook.h"

namespace kx::test {
namespace {

constexpr int kStartMs = 60'000;
constexpr int kShowMs = 90'000;
constexpr int kStopMs = 60'000;
constexpr char kBoard[] = "variant=1 input=hdmi:1920x1080p60:48000";

class ToolEndToEnd : public ::testing::TestWithParam<HostBuild> {
 protected:
  void SetUp() override {
    if (!KX_TOOL_HAS_VIEW) GTEST_SKIP() << "qmtool is built without its window (no wxWidgets here)";
    if (::access(XVFB_PATH, X_OK) != 0) GTEST_SKIP() << "no Xvfb (scripts/setup installs it)";
    std::string why;
    if (!FindCaptureBuild(GetParam(), Driver::Capture, &build_, &why)) GTEST_SKIP() << why;
    char dir[] = "/tmp/tool-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    socket_ = dir_ + "/kshost.sock";
    hook_ = dir_ + "/hook";
    std::filesystem::create_directory(hook_);
  }

  void TearDown() override {
    connection_.reset();
    if (tool_.pid() > 0) tool_.Stop(SIGKILL, kStopMs);
    if (host_.pid() > 0) {
      int status = host_.Stop(SIGTERM, kStopMs);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host_.output();
    }
    if (xvfb_.pid() > 0) xvfb_.Stop(SIGTERM, kStopMs);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void Launch() {
    ASSERT_NO_FATAL_FAILURE(LaunchCaptureHost(host_, build_, {"--board", kBoard}, socket_, kStartMs));
    std::string error;
    // Xvfb picks a free display and says which.
    ASSERT_TRUE(xvfb_.Launch(XVFB_PATH, {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, &error))
        << error;
    ASSERT_TRUE(xvfb_.WaitForLine("", kStartMs)) << xvfb_.output();
    std::string display = ":" + xvfb_.output().substr(0, xvfb_.output().find('\n'));
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("KSHOST_SOCKET", socket_.c_str(), 1);
    ::setenv("KX_MFC_TEST_DIR", hook_.c_str(), 1);
    // The toolkit's own allocations that live to the end are not the tool's leaks.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(tool_.Launch(QMTOOL_PATH, {}, &error)) << error;
  }

  std::string Model() const { return ReadAll(hook_ + "/model.txt"); }
  bool Shows(const std::string& text) const { return Model().find(text) != std::string::npos; }
  void Command(const std::string& line) {
    std::ofstream out(hook_ + "/commands", std::ios::app);
    out << line << "\n";
  }
  void SetInput(const char* spec) {
    wire::board::InputRecord input;
    std::string error;
    ASSERT_TRUE(wire::board::ParseInput(spec, &input, &error)) << error;
    // Opened where it is first used, as a client does: kshost drops a connection that
    // stays silent after it opened, and the tool may take long to start.
    if (!connection_) {
      ASSERT_EQ(user::Connection::Open(socket_, &connection_), STATUS_SUCCESS);
    }
    ASSERT_EQ(user::SetBoardInput(*connection_, 1, input), STATUS_SUCCESS);
  }
  // The status text, and the signal icon alone or the no-signal icon alone.
  bool ShowsStatus(bool signal, const std::string& text) const {
    std::string model = Model();
    return model.find("static id=1158 shown=1 enabled=1 text=\"" + text + "\"") != std::string::npos &&
           model.find(std::string("icon id=1154 shown=") + (signal ? "1" : "0")) != std::string::npos &&
           model.find(std::string("icon id=1155 shown=") + (signal ? "0" : "1")) != std::string::npos;
  }
  template <typename F>
  bool WaitFor(F done, int timeoutMs) const {
    return kx::test::WaitFor(hook_, done, timeoutMs);
  }

  CaptureBuild build_;
  std::string dir_, socket_, hook_;
  HostProcess host_, xvfb_, tool_;
  std::shared_ptr<user::Connection> connection_;
};

TEST_P(ToolEndToEnd, ShowsTheInputAndFollowsItsUnplugAndReturn) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_TRUE(WaitFor([&] { return Shows("combo id=1160"); }, kStartMs)) << Model() << tool_.output();
  std::string model = Model();
  EXPECT_NE(model.find("sheet id=0 shown=1 enabled=1 text=\"qmtool V 1.15.0.10\" tabs=[\"Video Status\"]"),
            std::string::npos)
      << model;
  for (const char* button : {"id=1 ", "id=2 ", "id=12321 ", "id=9 "}) {
    EXPECT_NE(model.find(std::string("  button ") + button + "shown=0"), std::string::npos) << button << model;
  }
  EXPECT_NE(model.find("items=[\"Kestrano HD Capture\"]"), std::string::npos) << model;
  EXPECT_NE(model.find("font=\"Arial\",200"), std::string::npos) << model;

  Command("click 1162");
  EXPECT_TRUE(WaitFor([&] { return ShowsStatus(true, "1920x1080p @ 60 Hz"); }, kShowMs))
      << Model() << host_.output();
  // The picture of the window, kept in the build folder.
  std::string shot = hook_ + "/tool-status.png";
  Command("screenshot " + shot);
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(shot); }, kShowMs)) << shot;
  std::filesystem::copy_file(shot,
                             std::string(CMAKE_BINARY_DIR) +
                                 (GetParam() == HostBuild::Native ? "/tool-status.png" : "/tool-status-x86.png"),
                             std::filesystem::copy_options::overwrite_existing);

  ASSERT_NO_FATAL_FAILURE(SetInput("none"));
  EXPECT_TRUE(WaitFor([&] { return ShowsStatus(false, "No Signal"); }, kShowMs)) << Model();
  ASSERT_NO_FATAL_FAILURE(SetInput("hdmi:1920x1080p60:48000"));
  EXPECT_TRUE(WaitFor([&] { return ShowsStatus(true, "1920x1080p @ 60 Hz"); }, kShowMs)) << Model();

  // The close box ends the program.
  Command("close");
  int status = tool_.Stop(0, kStopMs);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tool_.output();
}

INSTANTIATE_TEST_SUITE_P(Hosts, ToolEndToEnd, ::testing::Values(HostBuild::Native, HostBuild::X86),
                         [](const auto& info) { return info.param == HostBuild::Native ? "Native" : "X86"; });

// qmtool's command line, with a display and without: --help (-h) prints the usage and
// ends with 0, anything else says it is no option and ends with 2; neither starts the
// tool.
TEST(ToolCommandLine, HelpPrintsTheUsageAndEndsAsAWrongArgumentDoes) {
  const struct {
    const char* arg;
    int exit;
    const char* begins;
  } kRows[] = {
      {"--help", 0, "usage: qmtool\n"},
      {"-h", 0, "usage: qmtool\n"},
      {"--frobnicate", 2, "qmtool: --frobnicate is not an option\nusage: qmtool\n"},
  };
  for (const char* display : {"", ":kx-no-such-display"}) {
    for (const auto& row : kRows) {
      SCOPED_TRACE(std::string(row.arg) + " DISPLAY=" + display);
      RunResult run = RunProgram({QMTOOL_PATH, row.arg}, kStopMs,
                                 {std::string("DISPLAY=") + display, "KSHOST_SOCKET=/nonexistent/kshost.sock"});
      EXPECT_EQ(run.Exit(), row.exit) << run.output;
      EXPECT_EQ(run.output.rfind(row.begins, 0), 0u) << run.output;
      EXPECT_NE(run.output.find("KSHOST_SOCKET"), std::string::npos) << run.output;
    }
  }
}

}  // namespace
}  // namespace kx::test
