// The class-library subset's message loop: posted messages before timers, timers on
// the layer's clock, and message-map routing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/kx.h"
#include "platform/user/mfc/afxtest.h"
#include "platform/user/mfc/afxview.h"

namespace {

constexpr UINT kPing = WM_USER + 1;

// A window that logs what reaches it.
class Recorder : public CDialog {
 public:
  Recorder() : CDialog(0) {}
  std::vector<std::string> log;
  UINT_PTR killOnTick = 0;
  UINT_PTR postOnTick = 0;

  BOOL Open() {
    HWND window = CreateModelWindow(afx::Kind::Dialog, 0, nullptr, L"recorder");
    return window ? TRUE : FALSE;
  }
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == kPing) log.push_back("post " + std::to_string(wParam));
    return CDialog::WindowProc(message, wParam, lParam);
  }
  afx_msg void OnTimer(UINT_PTR id) {
    log.push_back("timer " + std::to_string(id));
    if (id == killOnTick) KillTimer(id);
    if (id == postOnTick) PostMessage(kPing, 100 + id);
  }
  afx_msg void OnSeven() { log.push_back("command 7"); }

 protected:
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Recorder, CDialog)
  ON_WM_TIMER()
  ON_BN_CLICKED(7, &Recorder::OnSeven)
END_MESSAGE_MAP()

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::clock::UseVirtualTime();
    ASSERT_TRUE(window_.Open());
  }
  Recorder window_;
};

TEST_F(Loop, PostedMessagesComeBeforeTimersAndTimersInTheirOrder) {
  window_.SetTimer(2, 100);
  window_.SetTimer(1, 100);
  window_.SetTimer(3, 50);
  window_.PostMessage(kPing, 1);
  window_.PostMessage(kPing, 2);
  window_.postOnTick = 3;
  afx::testing::RunFor(kx::ms(100));
  // A message posted by a timer's handler goes before the next timer due.
  EXPECT_EQ(window_.log, (std::vector<std::string>{"post 1", "post 2", "timer 3", "post 103", "timer 2", "timer 1",
                                                   "timer 3", "post 103"}));
}

TEST_F(Loop, TimersRepeatOnTheClockUntilKilled) {
  window_.SetTimer(1, 500);
  window_.SetTimer(2, 500);
  window_.killOnTick = 2;
  afx::testing::RunFor(kx::ms(1999));
  EXPECT_EQ(window_.log, (std::vector<std::string>{"timer 1", "timer 2", "timer 1", "timer 1"}));
  // Setting a timer again starts its period over.
  window_.log.clear();
  window_.SetTimer(1, 500);
  afx::testing::RunFor(kx::ms(499));
  EXPECT_TRUE(window_.log.empty());
  EXPECT_TRUE(window_.KillTimer(1));
  EXPECT_FALSE(window_.KillTimer(1));
  afx::testing::RunFor(kx::sec(2));
  EXPECT_TRUE(window_.log.empty());
}

TEST_F(Loop, AGoneWindowGetsNothingMore) {
  window_.SetTimer(1, 10);
  window_.PostMessage(kPing, 1);
  window_.DestroyWindow();
  EXPECT_FALSE(window_.PostMessage(kPing, 2));
  afx::testing::RunFor(kx::sec(1));
  EXPECT_TRUE(window_.log.empty());
}

TEST_F(Loop, CommandsReachTheirMapEntryByIdAndNotification) {
  window_.SendMessage(WM_COMMAND, MAKEWPARAM(7, BN_CLICKED));
  window_.SendMessage(WM_COMMAND, MAKEWPARAM(7, CBN_SELCHANGE));
  window_.SendMessage(WM_COMMAND, MAKEWPARAM(8, BN_CLICKED));
  EXPECT_EQ(window_.log, std::vector<std::string>{"command 7"});
}

TEST(MessageBoxes, AreRecordedAndAnsweredHeadless) {
  afx::testing::TakeMessageBoxes();  // boxes earlier tests of the process left unread
  afx::testing::SetMessageBoxAnswer([](const afx::testing::MessageBoxRecord& box) {
    return box.type & MB_YESNO ? IDNO : IDOK;
  });
  EXPECT_EQ(AfxMessageBox(L"first", MB_OK | MB_ICONERROR), IDOK);
  EXPECT_EQ(AfxMessageBox(L"second?", MB_YESNO), IDNO);
  auto boxes = afx::testing::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, L"first");
  EXPECT_EQ(boxes[0].type, MB_OK | MB_ICONERROR);
  EXPECT_EQ(boxes[1].text, L"second?");
  EXPECT_TRUE(afx::testing::TakeMessageBoxes().empty());
}

}  // namespace
