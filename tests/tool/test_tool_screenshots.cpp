// The service variant's pages in a real window: qmtool under Xvfb against kshost with
// the second board (converter fitted, 1080p60 HDMI source), bound to the device; every
// tab the sheet has is clicked through the wx view as a person clicks it, and the
// page photographed at once (no update of the window's own) into the build folder, on
// a screen of the size scripts/tool gives it when there is no display; so are some
// pages after the operator's work on them (typing, buttons, drop-down choices, a
// message box open). A window that does not show what the page's model holds fails,
// as does a picture that is blank, not of the sheet's one size or larger than that
// screen; so does a page where two shown controls (group boxes aside) overlap as the
// toolkit placed them, a control reaches out of its page, a control's text (a combo
// box's items among them) is wider than the control shows, or the descriptor dump's
// columns do not fit its box.
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/capture_run.h"
#include "tests/tool/window_hook.h"

namespace kx::test {
namespace {

constexpr int kStartMs = 60'000;
constexpr int kShowMs = 60'000;
constexpr int kStopMs = 30'000;
// The board of scripts/tool --service: its serial, the codec and the frame-rate
// converter fitted.
const std::string kBoard = "variant=1 input=hdmi:1920x1080p60:48000 descriptor=" TOOL_SERVICE_DESCRIPTOR;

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

// A page's controls where the view put them (View::SaveLayout), in pixels.
struct Placed {
  std::string kind, text;
  unsigned id = 0;
  bool shown = false;
  int x = 0, y = 0, width = 0, height = 0;
  int columns = -1, client = -1;  // a list's total column width and its inner width
  int need = 0;                    // the width its text needs, 0 for none
  int rows = -1;                   // the rows a list shows
  int check = -1;                  // a check box's or radio button's mark
};
struct PageLayout {
  bool read = false;
  int width = 0, height = 0;
  int x = -1, y = -1;  // where the page lies in the window's picture
  std::vector<Placed> controls;
};
PageLayout ReadLayout(const std::string& path) {
  PageLayout layout;
  std::istringstream in(ReadAll(path));
  std::string line;
  while (std::getline(in, line)) {
    if (std::sscanf(line.c_str(), "page %d %d at=%d,%d", &layout.width, &layout.height, &layout.x, &layout.y) >= 2) {
      layout.read = true;
      continue;
    }
    Placed c;
    char kind[32];
    int shown = 0, used = 0;
    if (std::sscanf(line.c_str(), "%31s id=%u shown=%d rect=%d,%d,%d,%d%n", kind, &c.id, &shown, &c.x, &c.y, &c.width,
                    &c.height, &used) != 7) {
      continue;
    }
    c.kind = kind;
    c.shown = shown != 0;
    std::sscanf(line.c_str() + used, " columns=%d client=%d", &c.columns, &c.client);
    if (size_t need = line.find(" need="); need != std::string::npos) std::sscanf(line.c_str() + need, " need=%d", &c.need);
    if (size_t rows = line.find(" rows="); rows != std::string::npos) std::sscanf(line.c_str() + rows, " rows=%d", &c.rows);
    if (size_t check = line.find(" check="); check != std::string::npos) {
      std::sscanf(line.c_str() + check, " check=%d", &c.check);
    }
    size_t text = line.find(" text=\"");
    if (text != std::string::npos) c.text = line.substr(text + 7, line.size() - text - 8);
    layout.controls.push_back(c);
  }
  return layout;
}

std::string Name(const Placed& c) {
  return c.kind + " " + std::to_string(c.id) + " \"" + c.text + "\" at " + std::to_string(c.x) + "," +
         std::to_string(c.y) + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
}

bool Apart(const Placed& a, const Placed& b) {
  return a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y;
}
bool Inside(const Placed& a, const Placed& frame) {
  return a.x >= frame.x && a.y >= frame.y && a.x + a.width <= frame.x + frame.width &&
         a.y + a.height <= frame.y + frame.height;
}

// What is wrong with a page's layout, one line per fault: two shown controls whose
// rectangles share pixels (group boxes frame others and are left out, hidden
// controls are not drawn), a control partly in a group box, a shown control not
// wholly inside the page, a list whose columns are wider than its box, a shown
// control narrower than its text.
std::vector<std::string> LayoutFaults(const PageLayout& page) {
  std::vector<std::string> faults;
  std::vector<const Placed*> shown;
  for (const Placed& c : page.controls) {
    if (c.shown) shown.push_back(&c);
  }
  for (const Placed* group : shown) {
    if (group->kind != "group") continue;
    for (const Placed* c : shown) {
      if (c->kind != "group" && !Apart(*c, *group) && !Inside(*c, *group)) {
        faults.push_back(Name(*c) + " crosses the frame of " + Name(*group));
      }
    }
  }
  for (size_t i = 0; i < shown.size(); ++i) {
    const Placed& a = *shown[i];
    if (a.x < 0 || a.y < 0 || a.x + a.width > page.width || a.y + a.height > page.height) {
      faults.push_back(Name(a) + " leaves the page of " + std::to_string(page.width) + "x" +
                       std::to_string(page.height));
    }
    if (a.columns > a.client) {
      faults.push_back(Name(a) + ": columns " + std::to_string(a.columns) + " wide in " + std::to_string(a.client));
    }
    if (a.need > a.width) faults.push_back(Name(a) + ": its text needs " + std::to_string(a.need) + " pixels");
    if (a.kind == "group") continue;
    for (size_t j = i + 1; j < shown.size(); ++j) {
      const Placed& b = *shown[j];
      if (b.kind == "group") continue;
      if (!Apart(a, b)) faults.push_back(Name(a) + " overlaps " + Name(b));
    }
  }
  return faults;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(ServiceLayoutCheck, FindsOverlapsFramesCrossedControlsOutsideThePageListsTooNarrowAndCutTexts) {
  auto layout = [](std::vector<Placed> controls) {
    PageLayout page;
    page.read = true;
    page.width = 100;
    page.height = 50;
    page.controls = std::move(controls);
    return page;
  };
  auto at = [](const char* kind, int x, int y, int w, int h, bool shown = true) {
    Placed c;
    c.kind = kind;
    c.shown = shown;
    c.x = x, c.y = y, c.width = w, c.height = h;
    return c;
  };
  // Side by side and one above the other, edge to edge: apart.
  EXPECT_EQ(LayoutFaults(layout({at("static", 0, 0, 10, 10), at("edit", 10, 0, 10, 10), at("combo", 0, 10, 20, 10)})),
            std::vector<std::string>{});
  // One pixel in common.
  EXPECT_EQ(LayoutFaults(layout({at("combo", 0, 0, 10, 11), at("static", 9, 10, 10, 10)})).size(), 1u);
  // A group box round them, and a hidden control under them, do not count.
  EXPECT_EQ(
      LayoutFaults(layout({at("group", 0, 0, 100, 50), at("edit", 5, 5, 10, 10), at("icon", 5, 5, 10, 10, false)})),
      std::vector<std::string>{});
  // Half in a group box.
  EXPECT_EQ(LayoutFaults(layout({at("group", 0, 0, 50, 20), at("combo", 40, 5, 20, 10)})).size(), 1u);
  // Out of the page, a group box too.
  EXPECT_EQ(LayoutFaults(layout({at("button", 95, 0, 10, 10), at("group", 0, 45, 100, 6)})).size(), 2u);
  Placed list = at("list", 0, 0, 100, 40);
  list.columns = 120;
  list.client = 96;
  EXPECT_EQ(LayoutFaults(layout({list})).size(), 1u);
  list.columns = 96;
  EXPECT_EQ(LayoutFaults(layout({list})), std::vector<std::string>{});
  // A text one pixel wider than its control; one that just fits.
  Placed combo = at("combo", 0, 0, 60, 20);
  combo.need = 61;
  EXPECT_EQ(LayoutFaults(layout({combo})).size(), 1u);
  combo.need = 60;
  EXPECT_EQ(LayoutFaults(layout({combo})), std::vector<std::string>{});
}

// The screen scripts/tool gives the tool, as "WxHxD".
bool ToolScreen(uint32_t* width, uint32_t* height) {
  return std::sscanf(TOOL_SCREEN, "%ux%u", width, height) == 2;
}

class ServiceScreenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KX_TOOL_HAS_VIEW) GTEST_SKIP() << "qmtool is built without its window (no wxWidgets here)";
    if (::access(XVFB_PATH, X_OK) != 0) GTEST_SKIP() << "no Xvfb (scripts/setup installs it)";
    std::string why;
    ASSERT_TRUE(FindCaptureBuild(HostBuild::Native, Driver::Capture, &build_, &why)) << why;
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

  CaptureBuild build_;
  std::string dir_, hook_;
  HostProcess host_, xvfb_, tool_;
};

// A control as the model's dump lists it.
struct Modelled {
  std::string kind, text;
  unsigned id = 0;
  bool shown = false;
  int rows = -1;   // a list's
  int check = -1;  // a check box's or radio button's
};
// The controls on the page of the tab `tab` (its direct children), in their order.
std::vector<Modelled> PageControls(const std::string& model, const std::string& tab) {
  static const std::regex kLine(R"re(^( *)(\w+) id=(\d+) shown=(\d) enabled=\d text="((?:[^"\\]|\\.)*)"(.*)$)re");
  std::vector<Modelled> controls;
  std::istringstream in(model);
  std::string line;
  bool inPage = false;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) continue;
    const size_t depth = m[1].length() / 2;
    if (depth <= 1) {
      inPage = depth == 1 && m[2] == "page" && m[5] == tab;
      continue;
    }
    if (!inPage || depth != 2) continue;
    Modelled c;
    c.kind = m[2];
    c.id = static_cast<unsigned>(std::stoul(m[3]));
    c.shown = m[4] == "1";
    c.text = m[5];
    std::sscanf(m[6].str().c_str(), " rows=%d", &c.rows);
    std::sscanf(m[6].str().c_str(), " check=%d", &c.check);
    controls.push_back(c);
  }
  return controls;
}

// Where the window does not show what the page's model holds, one line per fault: a
// control without its widget, one shown or hidden otherwise, a text (a list's rows, a
// mark) other than the model's.
std::vector<std::string> WindowFaults(const std::vector<Modelled>& model, const PageLayout& window) {
  std::vector<std::string> faults;
  if (model.size() != window.controls.size()) {
    faults.push_back("the window shows " + std::to_string(window.controls.size()) + " of the page's " +
                     std::to_string(model.size()) + " controls");
    return faults;
  }
  static const std::set<std::string> kTexts = {"static", "group", "button", "check", "radio", "edit", "combo"};
  for (size_t i = 0; i < model.size(); ++i) {
    const Modelled& m = model[i];
    const Placed& w = window.controls[i];
    std::string name = m.kind + " " + std::to_string(m.id) + " \"" + m.text + "\"";
    if (w.kind != m.kind || w.id != m.id) {
      faults.push_back(name + " is " + Name(w) + " in the window");
      continue;
    }
    if (w.shown != m.shown) faults.push_back(name + (m.shown ? " is hidden" : " is shown"));
    if (kTexts.count(m.kind) && w.text != m.text) faults.push_back(name + " shows \"" + w.text + "\"");
    if (m.rows >= 0 && w.rows != m.rows) {
      faults.push_back(name + " shows " + std::to_string(w.rows) + " rows of " + std::to_string(m.rows));
    }
    if (m.check >= 0 && w.check != (m.check == 1)) faults.push_back(name + " shows the mark " + std::to_string(w.check));
  }
  return faults;
}

// What a shown control of the layout shows, or "(none)".
std::string Shows(const PageLayout& layout, unsigned id) {
  for (const Placed& c : layout.controls) {
    if (c.id == id && c.shown) return c.text;
  }
  return "(none)";
}

// The operator's work on a page after its tab is clicked: commands, each run once the
// model shows what the one before it did; then what the window must show. A step that
// opens a message box is followed by a look at the window while it is open.
struct Step {
  std::string command;
  std::string until;  // a text the model then holds (empty: none)
};
struct Shown {
  unsigned id;
  std::string text;
};
struct PageWork {
  std::string tab;
  std::vector<Step> steps;
  std::vector<Shown> shows;  // once the steps ran (or while their box is open)
  int answer = 0;            // the last step opens a box or file dialog, answered so (IDOK...) after the look
};

const std::vector<PageWork>& Work() {
  static const std::vector<PageWork> kWork = {
      // The descriptor dump: two rows of 17 columns.
      {"PropertyTest", {{"click 1141", "list id=1030 shown=1 enabled=1 text=\"\" rows=2"}}, {}},
      // The codec is fitted: its volume keeps what was set.
      {"PropertyTest",
       {{"type 1122 200", "edit id=1122 shown=1 enabled=1 text=\"200\""},
        {"click 1121", ""},
        {"type 1122 1", "edit id=1122 shown=1 enabled=1 text=\"1\""},
        {"click 1120", "edit id=1122 shown=1 enabled=1 text=\"200\""}},
       {{1122, "200"}}},
      // A read of the converter's register 0x31 shows its value.
      {"I2C Access",
       {{"type 1012 30", "edit id=1012 shown=1 enabled=1 text=\"30\""},
        {"type 1014 31", "edit id=1014 shown=1 enabled=1 text=\"31\""},
        {"click 1023", "edit id=1019 shown=1 enabled=1 text=\"80\""}},
       {{1019, "80"}}},
      // The chip the list already shows, chosen again, sets its address again.
      {"I2C Access",
       {{"click 1048", "combo id=1047 shown=1 enabled=1"},
        {"pick 1047 8", "radio id=1045 shown=1 enabled=1 text=\"CH1\" check=1"},
        {"click 1044", "radio id=1044 shown=1 enabled=1 text=\"CH0\" check=1"},
        {"pick 1047 8", "radio id=1045 shown=1 enabled=1 text=\"CH1\" check=1"}},
       {{1047, "TI3101-Page0"}}},
      // The board's serial, read from the bridge flash.
      {"SPI Access",
       {{"pick 1059 0", "combo id=1059 shown=1 enabled=1 text=\"FX3-Flash\""},
        {"pick 1071 0", "combo id=1071 shown=1 enabled=1 text=\"Fx3-SPI\""},
        {"pick 1112 0", "combo id=1112 shown=1 enabled=1 text=\"Serial ID\""},
        {"click 1109", "edit id=1108 shown=1 enabled=1 text=\"123456789012\""}},
       {{1108, "123456789012"}, {1111, "ID Length: 12"}}},
      // A Get the bridge cannot answer empties the lists before its box says why.
      {"GPIO Page",
       {{"pick 1037 0", "combo id=1037 shown=1 enabled=1 text=\"0\""},
        {"pick 1039 1", "combo id=1039 shown=1 enabled=1 text=\"Output\""},
        {"pick 1041 1", "combo id=1041 shown=1 enabled=1 text=\"High\""},
        {"click 1042", "box caption="}},
       {{1039, ""}, {1041, ""}},
       1},
      // The file dialog opens, and closes with Cancel.
      {"SPI Access", {{"click 1072", "box caption=\"Open\""}}, {}, 2},
  };
  return kWork;
}

TEST_F(ServiceScreenshots, EveryPageShowsItsControlsAndWhatItDidAtOnceInTheSheetsOneSize) {
  std::string error, socket = dir_ + "/kshost.sock";
  ASSERT_NO_FATAL_FAILURE(LaunchCaptureHost(host_, build_, {"--board", kBoard}, socket, kStartMs));
  uint32_t screenWidth = 0, screenHeight = 0;
  ASSERT_TRUE(ToolScreen(&screenWidth, &screenHeight)) << TOOL_SCREEN;
  ASSERT_TRUE(xvfb_.Launch(XVFB_PATH, {"-displayfd", "1", "-screen", "0", TOOL_SCREEN, "-nolisten", "tcp"}, &error))
      << error;
  ASSERT_TRUE(xvfb_.WaitForLine("", kStartMs)) << xvfb_.output();
  ::setenv("DISPLAY", (":" + xvfb_.output().substr(0, xvfb_.output().find('\n'))).c_str(), 1);
  ::setenv("KSHOST_SOCKET", socket.c_str(), 1);
  ::setenv("KX_MFC_TEST_DIR", hook_.c_str(), 1);
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  // The toolkit's state animations off, so that a picture shows the controls' end
  // state (a check box's mark fades in after its page is mapped).
  std::filesystem::create_directories(dir_ + "/config/gtk-3.0");
  std::ofstream(dir_ + "/config/gtk-3.0/settings.ini") << "[Settings]\ngtk-enable-animations=0\n";
  ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  ASSERT_TRUE(tool_.Launch(QMTOOL_PATH, {}, &error, true)) << error;
  ASSERT_TRUE(WaitFor(hook_, [&] { return Tabs(Model()).size() > 1; }, kStartMs)) << Model() << tool_.output();
  std::vector<std::string> tabs = Tabs(Model());
  EXPECT_EQ(tabs.front(), "Video Status");
  ASSERT_TRUE(WaitFor(hook_, [&] { return Model().find("items=[\"Kestrano HD Capture\"]") != std::string::npos; },
                      kStartMs))
      << Model();

  // Each picture and layout is taken right after the model shows what was done, with
  // no running timer to bring the window up to date: as a person sees it then.
  int taken = 0;
  auto look = [&](const std::string& name, std::string* shot) {
    const std::string at = hook_ + "/" + std::to_string(taken++);
    *shot = at + ".png";
    Command("screenshot " + *shot);
    EXPECT_TRUE(WaitFor(hook_, [&] { return std::filesystem::exists(*shot); }, kShowMs)) << "no picture";
    std::filesystem::copy_file(*shot, std::string(CMAKE_BINARY_DIR) + "/tool-service-" + name + ".png",
                               std::filesystem::copy_options::overwrite_existing);
    Command("layout " + at + ".txt");
    EXPECT_TRUE(WaitFor(hook_, [&] { return std::filesystem::exists(at + ".txt"); }, kShowMs)) << "no layout";
    PageLayout layout = ReadLayout(at + ".txt");
    EXPECT_TRUE(layout.read) << ReadAll(at + ".txt");
    return layout;
  };
  auto run = [&](const Step& step) {
    Command(step.command);
    if (step.until.empty()) return true;
    bool held = WaitFor(hook_, [&] { return Model().find(step.until) != std::string::npos; }, kShowMs);
    EXPECT_TRUE(held) << step.command << ": the model never shows " << step.until << "\n" << Model();
    return held;
  };

  Picture first;
  std::set<uint64_t> seen;
  // The service pages first, then Video Status bound to the device ("Start"), whose
  // polling timer would bring the window up to date by itself.
  std::vector<size_t> order;
  for (size_t i = 1; i < tabs.size(); ++i) order.push_back(i);
  order.push_back(0);
  for (size_t i : order) {
    SCOPED_TRACE(tabs[i]);
    std::string name = tabs[i];
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    name = std::to_string(i) + "-" + name;
    ASSERT_TRUE(run({"tab " + std::to_string(i), " active=" + std::to_string(i)}));
    if (i == 0) {
      ASSERT_TRUE(run({"click 1162", "text=\"1920x1080p @ 60 Hz\""})) << host_.output();
    }
    std::string shot;
    PageLayout layout = look(name, &shot);
    EXPECT_EQ(Lines(WindowFaults(PageControls(Model(), tabs[i]), layout)), "") << "right after its tab";
    EXPECT_EQ(Lines(LayoutFaults(layout)), "");
    Picture picture = Look(shot);
    ASSERT_TRUE(picture.read);
    // The window shows the whole page (a screen too small for the window cuts it).
    EXPECT_GE(layout.x, 0);
    EXPECT_GE(layout.y, 0);
    EXPECT_LE(layout.x + layout.width, static_cast<int>(picture.width)) << "the window cuts the page";
    EXPECT_LE(layout.y + layout.height, static_cast<int>(picture.height)) << "the window cuts the page";
    // Not blank: more than a few colours, and no single one covering nearly all of it.
    EXPECT_GT(picture.colours, 8u);
    EXPECT_LT(picture.commonest, 0.97);
    // Each page shows itself, not the one before.
    EXPECT_TRUE(seen.insert(picture.digest).second) << "the same picture as an earlier page";
    // The sheet's one size, which holds its largest page (297 x 150 dialog units, at
    // least a pixel each) and fits the screen.
    if (!first.read) {
      first = picture;
      EXPECT_GE(picture.width, 297u);
      EXPECT_GE(picture.height, 150u);
      EXPECT_LE(picture.width, screenWidth);
      EXPECT_LE(picture.height, screenHeight);
    } else {
      EXPECT_EQ(picture.width, first.width);
      EXPECT_EQ(picture.height, first.height);
    }

    int row = 0;
    for (const PageWork& work : Work()) {
      if (work.tab != tabs[i]) continue;
      SCOPED_TRACE(work.steps.back().command);
      bool done = true;
      for (const Step& step : work.steps) done = done && run(step);
      if (!done) continue;
      PageLayout after = look(name + "-" + std::to_string(++row), &shot);
      EXPECT_EQ(Lines(WindowFaults(PageControls(Model(), tabs[i]), after)), "") << "right after the last step";
      for (const Shown& expect : work.shows) {
        EXPECT_EQ(Shows(after, expect.id), expect.text) << "control " << expect.id;
      }
      if (work.answer) {
        Command("answer " + std::to_string(work.answer));
        ASSERT_TRUE(WaitFor(hook_, [&] { return Model().find("box caption=") == std::string::npos; }, kShowMs))
            << "the box stays open";
      }
    }
  }
  Command("close");
  int status = tool_.Stop(0, kStopMs);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tool_.output();
  // The terminal stays readable: no warnings of the toolkit's or its settings store's.
  for (const char* noise : {"Gtk-", "dconf-", "GLib-"}) {
    EXPECT_EQ(tool_.output().find(noise), std::string::npos) << tool_.output();
  }
}

}  // namespace
}  // namespace kx::test
