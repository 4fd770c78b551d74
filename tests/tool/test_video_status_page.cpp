// The Video Status page: the status text and icons, the 500 ms poll, Refresh, the
// binding faults, the status font.
#include <gtest/gtest.h>

#include "tests/tool/page_rig.h"

namespace kx::test {
namespace {

// Every test starts from Started(): one listed device, the page opened, Start pressed and no
// message box, so the page holds a binding and its poll timer runs before any tick is counted.
class VideoStatus : public PageRig {
 protected:
  // The page bound to its one device and polling.
  void Started() {
    system_.devices = {{MakerUsbPath(1), L"Kestrano HD Capture"}};
    ASSERT_NO_FATAL_FAILURE(Open());
    Press(IDC_START);
    // A box here means the binding failed, and asserting stops the test before later request
    // counts would mislead.
    ASSERT_EQ(Boxes(), std::vector<std::wstring>{});
  }
  // What one tick of the poll shows.
  void Tick() { afx::testing::RunFor(ms(CVidoeInfoTool::kPollMs)); }
};

// Fields not set here stay zero. In the cases below, status 2 shows the resolution text, while
// statuses 0 and 1 show "No Signal" even with a size filled in.
VideoInfo Info(uint16_t status, uint16_t width, uint16_t height, uint16_t progressive, uint16_t refresh) {
  VideoInfo info{};
  info.status = status;
  info.width = width;
  info.height = height;
  info.progressive = progressive;
  info.refreshRate = refresh;
  return info;
}

// The fake's result and answer are set before each tick, so every row checks one poll on its own.
// Only S_OK with status 2 shows a resolution; S_FALSE and failure codes fall back to "No Signal"
// without a box.
TEST_F(VideoStatus, ShowsTheAnswerOfEachPoll) {
  const struct {
    const char* what;
    HRESULT result;
    VideoInfo info;
    const wchar_t* text;
    bool signal;
  } kCases[] = {
      {"progressive", S_OK, Info(2, 1920, 1080, 1, 60), L"1920x1080p @ 60 Hz", true},
      {"interlaced", S_OK, Info(2, 1920, 1080, 0, 60), L"1920x1080i @ 60 Hz", true},
      {"any non-zero progressive flag", S_OK, Info(2, 1280, 720, 7, 50), L"1280x720p @ 50 Hz", true},
      {"the largest values", S_OK, Info(2, 65535, 65535, 0, 65535), L"65535x65535i @ 65535 Hz", true},
      {"status 1", S_OK, Info(1, 1920, 1080, 1, 60), L"No Signal", false},
      {"status 0", S_OK, Info(0, 0, 0, 0, 0), L"No Signal", false},
      {"powered down", HRESULT_FROM_NT(STATUS_DEVICE_POWERED_OFF), Info(2, 1920, 1080, 1, 60), L"No Signal", false},
      {"a success other than S_OK", S_FALSE, Info(2, 1920, 1080, 1, 60), L"No Signal", false},
      {"board without the set", HRESULT_FROM_NT(STATUS_NOT_SUPPORTED), Info(2, 1920, 1080, 1, 60), L"No Signal",
       false},
  };
  ASSERT_NO_FATAL_FAILURE(Started());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    system_.getResult = c.result;
    system_.info = c.info;
    int before = system_.requests;
    Tick();
    // Exactly one request per 500 ms tick.
    EXPECT_EQ(system_.requests, before + 1);
    EXPECT_EQ(StatusText(), c.text);
    EXPECT_EQ(SignalIconShown(), c.signal);
  }
  // Every poll's request is also counted in sharedBuffer, so the two counts stay equal across all
  // rows.
  EXPECT_EQ(system_.sharedBuffer, system_.requests);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});  // failures are only shown as "No Signal"
}

// The first request comes at 500 ms, not at Start. The next 2 s add four more (1000, 1500, 2000
// and 2500 ms), making 5. Refresh stops the timer, so 5 s add none. Start arms it again, and one
// tick later the count is 6.
TEST_F(VideoStatus, PollsEvery500msFromStartUntilRefresh) {
  system_.info = Info(2, 1920, 1080, 1, 60);
  ASSERT_NO_FATAL_FAILURE(Started());
  afx::testing::RunFor(ms(499));
  EXPECT_EQ(system_.requests, 0);
  afx::testing::RunFor(ms(1));
  EXPECT_EQ(system_.requests, 1);
  afx::testing::RunFor(sec(2));
  EXPECT_EQ(system_.requests, 5);
  Press(IDC_REFRESH);
  afx::testing::RunFor(sec(5));
  EXPECT_EQ(system_.requests, 5);
  // The text and icons stay as last shown until the next Start.
  EXPECT_EQ(StatusText(), L"1920x1080p @ 60 Hz");
  Press(IDC_START);
  Tick();
  EXPECT_EQ(system_.requests, 6);
}

// Start is never pressed, so the page has no binding. The hidden button's command must then send
// nothing and show "No Signal".
TEST_F(VideoStatus, AnUnboundPageShowsNoSignalAndSendsNothing) {
  system_.devices = {{MakerUsbPath(1), L"Kestrano HD Capture"}};
  ASSERT_NO_FATAL_FAILURE(Open());
  // The hidden button's command, as a tick would post it.
  page_->PostMessage(WM_COMMAND, MAKEWPARAM(IDC_GET_RESOLUTION, BN_CLICKED),
                     reinterpret_cast<LPARAM>(Control(IDC_GET_RESOLUTION)));
  afx::testing::PumpMessages();
  EXPECT_EQ(system_.requests, 0);
  EXPECT_EQ(StatusText(), L"No Signal");
  EXPECT_FALSE(SignalIconShown());
}

// A Start that binds a filter but finds no property interface drops the earlier binding too. The
// interface pointer is emptied, the live filter count falls to 0 and the timer sends nothing more.
TEST_F(VideoStatus, AStartWhoseQueryFailsStopsThePollAndLetsTheFiltersGo) {
  system_.info = Info(2, 1920, 1080, 1, 60);
  ASSERT_NO_FATAL_FAILURE(Started());
  Tick();
  ASSERT_EQ(StatusText(), L"1920x1080p @ 60 Hz");
  ASSERT_EQ(FakeSystem::liveFilters, 1);
  // A second device without a property interface, started over the first binding.
  system_.devices.push_back({MakerUsbPath(2), L"Kestrano Plain", true, false});
  afx::TypeText(Control(IDC_DEVICE_COMBO), L"Kestrano Plain");
  Press(IDC_START);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"QueryInterface Failure!"});
  EXPECT_FALSE(page_->m_spKsPropertySet);
  EXPECT_EQ(FakeSystem::liveFilters, 0);
  int before = system_.requests;
  afx::testing::RunFor(sec(3));
  EXPECT_EQ(system_.requests, before);
  EXPECT_EQ(StatusText(), L"No Signal");
  EXPECT_FALSE(SignalIconShown());
}

// Each case reopens the page and zeroes the request count, so the one tick after Start counts only
// that case's polls: 1 when bound, else 0. An empty list shows both boxes in that order.
TEST_F(VideoStatus, StartReportsWhatWentWrong) {
  const struct {
    const char* what;
    std::vector<FakeDevice> devices;
    const wchar_t* typed;  // null: the selected item
    std::vector<std::wstring> boxes;
    bool polls;
  } kCases[] = {
      {"a bound device", {{MakerUsbPath(1), L"Kestrano HD Capture"}}, nullptr, {}, true},
      {"no device listed", {}, nullptr, {L"Cannot Find QM540 Device", L"CreateDevice Failure!"}, false},
      {"a typed name of no device", {{MakerUsbPath(1), L"Kestrano HD Capture"}}, L"Kestrano Nothing",
       {L"CreateDevice Failure!"}, false},
      {"a filter that does not bind", {{MakerUsbPath(1), L"Kestrano HD Capture", false}}, nullptr,
       {L"m_spVideoDevice is NULL!"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    system_.devices = c.devices;
    system_.requests = 0;
    ASSERT_NO_FATAL_FAILURE(Open());
    if (c.typed) afx::TypeText(Control(IDC_DEVICE_COMBO), c.typed);
    Press(IDC_START);
    EXPECT_EQ(Boxes(), c.boxes);
    Tick();
    EXPECT_EQ(system_.requests, c.polls ? 1 : 0);
  }
}

// Unlike a device without the interface, a name matching no device fails at CreateDevice. The
// first binding and its timer are kept, so the tick still polls and shows 720x480i.
TEST_F(VideoStatus, ATypedNameOfNoDeviceKeepsTheEarlierBinding) {
  system_.info = Info(2, 720, 480, 0, 60);
  ASSERT_NO_FATAL_FAILURE(Started());
  afx::TypeText(Control(IDC_DEVICE_COMBO), L"Kestrano Nothing");
  Press(IDC_START);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"CreateDevice Failure!"});
  Tick();
  EXPECT_EQ(system_.requests, 1);
  EXPECT_EQ(StatusText(), L"720x480i @ 60 Hz");
}

// Refresh stops the timer first. Checking the switch starts the timer and disables the hidden
// button; unchecking stops it, so 2 s, which would be four ticks, add no request.
TEST_F(VideoStatus, ThePollingSwitchDrivesTheTimerAndTheButton) {
  ASSERT_NO_FATAL_FAILURE(Started());
  Press(IDC_REFRESH);
  auto* polling = static_cast<CButton*>(page_->GetDlgItem(IDC_POLLING));
  polling->SetCheck(BST_CHECKED);
  page_->OnPolling();
  EXPECT_FALSE(Control(IDC_GET_RESOLUTION)->enabled);
  Tick();
  EXPECT_EQ(system_.requests, 1);
  polling->SetCheck(BST_UNCHECKED);
  page_->OnPolling();
  EXPECT_TRUE(Control(IDC_GET_RESOLUTION)->enabled);
  afx::testing::RunFor(sec(2));
  EXPECT_EQ(system_.requests, 1);
  // Both are hidden: the user reaches neither.
  afx::Click(Control(IDC_POLLING));
  EXPECT_EQ(Control(IDC_POLLING)->check, BST_UNCHECKED);
}

// Five ticks repaint the text, yet only one font is added. Destroying the page releases it,
// bringing the count back to where it started.
TEST_F(VideoStatus, TheStatusTextIsDrawnInOneFontMadeOnce) {
  system_.info = Info(2, 1920, 1080, 1, 60);
  ASSERT_NO_FATAL_FAILURE(Started());
  int fonts = afx::testing::LiveFonts();
  for (int i = 0; i < 5; ++i) {
    Tick();
    EXPECT_EQ(afx::PaintControl(Control(IDC_STATUS_TEXT)), (afx::FontSpec{L"Arial", 200}));
  }
  EXPECT_EQ(afx::testing::LiveFonts(), fonts + 1);
  // Only the status text gets it.
  EXPECT_EQ(afx::PaintControl(Control(IDC_REFRESH)), afx::FontSpec{});
  page_.reset();
  EXPECT_EQ(afx::testing::LiveFonts(), fonts);
}

}  // namespace
}  // namespace kx::test
