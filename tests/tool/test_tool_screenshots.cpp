// The service variant's pages in a real window: qmtool under Xvfb against kshost with
// the second board (converter fitted, 1080p60 HDMI source); every tab the sheet has
// is opened through the wx view and photographed into the build folder. A picture
// that is blank, or not of the sheet's one size, fails.
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/host_process.h"
#include "tests/tool/window_hook.h"

namespace kx::test {
namespace {

constexpr int kStartMs = 60'000;
constexpr int kShowMs = 60'000;
constexpr int kStopMs = 30'000;
// Descriptor byte 19 bit 1: the frame-rate converter is fitted, so its page reads it.
const std::string kBoard = "variant=1 input=hdmi:1920x1080p60:48000 descriptor=" + std::string(38, '0') + "02" +
                           std::string(24, '0');

// A picture's size and how much of it is one colour.
struct Picture {
  bool read = false;
  uint32_t width = 0, height = 0;
  size_t colours = 0;
  double commonest = 1.0;  // share of the commonest colour
  uint64_t digest = 0;     // of the pixels, to tell two pictures apart
};
Picture Look(const std::string& path) {
  Picture picture;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return picture;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return picture;
  picture.read = true;
  picture.width = image.width;
  picture.height = image.height;
  std::map<uint32_t, size_t> counts;
  picture.digest = 1469598103934665603ull;
  for (uint8_t byte : pixels) picture.digest = (picture.digest ^ byte) * 1099511628211ull;
  for (size_t i = 0; i + 2 < pixels.size(); i += 3) {
    ++counts[(uint32_t{pixels[i]} << 16) | (uint32_t{pixels[i + 1]} << 8) | pixels[i + 2]];
  }
  size_t most = 0;
  for (const auto& [colour, count] : counts) most = std::max(most, count);
  picture.colours = counts.size();
  picture.commonest = pixels.empty() ? 1.0 : static_cast<double>(most) / (pixels.size() / 3);
  return picture;
}

// The sheet's tab texts as the model lists them.
std::vector<std::string> Tabs(const std::string& model) {
  std::vector<std::string> tabs;
  size_t at = model.find("tabs=[");
  if (at == std::string::npos) return tabs;
  size_t end = model.find(']', at);
  for (size_t q = model.find('"', at); q != std::string::npos && q < end;) {
    size_t close = model.find('"', q + 1);
    tabs.push_back(model.substr(q + 1, close - q - 1));
    q = model.find('"', close + 1);
  }
  return tabs;
}

class ServiceScreenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KX_TOOL_HAS_VIEW) GTEST_SKIP() << "qmtool is built without its window (no wxWidgets here)";
    if (::access(XVFB_PATH, X_OK) != 0) GTEST_SKIP() << "no Xvfb (scripts/setup installs it)";
    std::ifstream list(std::string(CMAKE_BINARY_DIR) + "/capture-e2e.txt");
    std::string testDriver;
    ASSERT_TRUE(list && std::getline(list, kshost_) && std::getline(list, testDriver) && std::getline(list, driver_) &&
                std::getline(list, driversDir_))
        << "no kshost build listed";
    char dir[] = "/tmp/tool-shots-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    hook_ = dir_ + "/hook";
    std::filesystem::create_directory(hook_);
  }
  void TearDown() override {
    if (tool_.pid() > 0) tool_.Stop(SIGKILL, kStopMs);
    if (host_.pid() > 0) host_.Stop(SIGTERM, kStopMs);
    if (xvfb_.pid() > 0) xvfb_.Stop(SIGTERM, kStopMs);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Model() const { return ReadAll(hook_ + "/model.txt"); }
  void Command(const std::string& line) {
    std::ofstream out(hook_ + "/commands", std::ios::app);
    out << line << "\n";
  }

  std::string kshost_, driver_, driversDir_, dir_, hook_;
  HostProcess host_, xvfb_, tool_;
};

TEST_F(ServiceScreenshots, EveryPageOfTheSheetShowsInTheSheetsOneSize) {
  std::string error, socket = dir_ + "/kshost.sock";
  ASSERT_TRUE(host_.Launch(kshost_, {"--driver", driver_, "--drivers-dir", driversDir_, "--board", kBoard, "--socket",
                                     socket},
                           &error))
      << error;
  ASSERT_TRUE(host_.WaitForLine("socket " + socket, kStartMs)) << host_.output();
  ASSERT_TRUE(xvfb_.Launch(XVFB_PATH, {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, &error))
      << error;
  ASSERT_TRUE(xvfb_.WaitForLine("", kStartMs)) << xvfb_.output();
  ::setenv("DISPLAY", (":" + xvfb_.output().substr(0, xvfb_.output().find('\n'))).c_str(), 1);
  ::setenv("KSHOST_SOCKET", socket.c_str(), 1);
  ::setenv("KX_MFC_TEST_DIR", hook_.c_str(), 1);
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // The toolkit's state animations off, so that a picture shows the controls' end
  // state (a check box's mark fades in after its page is mapped).
  std::filesystem::create_directories(dir_ + "/config/gtk-3.0");
  std::ofstream(dir_ + "/config/gtk-3.0/settings.ini") << "[Settings]\ngtk-enable-animations=0\n";
  ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  ASSERT_TRUE(tool_.Launch(QMTOOL_PATH, {}, &error)) << error;
  ASSERT_TRUE(WaitFor(hook_, [&] { return Tabs(Model()).size() > 1; }, kStartMs)) << Model() << tool_.output();

  std::vector<std::string> tabs = Tabs(Model());
  EXPECT_EQ(tabs.front(), "Video Status");
  Picture first;
  std::set<uint64_t> seen;
  for (size_t i = 0; i < tabs.size(); ++i) {
    SCOPED_TRACE(tabs[i]);
    Command("tab " + std::to_string(i));
    ASSERT_TRUE(WaitFor(hook_, [&] { return Model().find(" active=" + std::to_string(i)) != std::string::npos; },
                        kShowMs))
        << Model();
    std::string name = tabs[i];
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    std::string shot = hook_ + "/page-" + std::to_string(i) + ".png";
    Command("screenshot " + shot);
    ASSERT_TRUE(WaitFor(hook_, [&] { return std::filesystem::exists(shot); }, kShowMs)) << "no picture";
    std::filesystem::copy_file(shot, std::string(CMAKE_BINARY_DIR) + "/tool-service-" + std::to_string(i) + "-" +
                                         name + ".png",
                               std::filesystem::copy_options::overwrite_existing);
    Picture picture = Look(shot);
    ASSERT_TRUE(picture.read);
    // Not blank: more than a few colours, and no single one covering nearly all of it.
    EXPECT_GT(picture.colours, 8u);
    EXPECT_LT(picture.commonest, 0.97);
    // Each page shows itself, not the one before.
    EXPECT_TRUE(seen.insert(picture.digest).second) << "the same picture as an earlier page";
    // The sheet's one size, which holds its largest page (297 x 150 dialog units, at
    // least a pixel each) and fits the screen.
    if (i == 0) {
      first = picture;
      EXPECT_GE(picture.width, 297u);
      EXPECT_GE(picture.height, 150u);
      EXPECT_LE(picture.width, 1280u);
      EXPECT_LE(picture.height, 1024u);
    } else {
      EXPECT_EQ(picture.width, first.width);
      EXPECT_EQ(picture.height, first.height);
    }
  }
  Command("close");
  int status = tool_.Stop(0, kStopMs);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tool_.output();
}

}  // namespace
}  // namespace kx::test
