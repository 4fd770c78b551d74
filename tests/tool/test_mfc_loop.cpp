// The class-library subset's message loop: posted messages before timers, timers on
// the layer's clock, and message-map routing; its file dialogs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/kernel/kx.h"
#include "platform/user/mfc/afxtest.h"
#include "platform/user/mfc/afxview.h"
#include "tests/tool/scratch_folder.h"

namespace {

// A private message number above WM_USER, logged with its wParam so the log shows which post
// arrived.
constexpr UINT kPing = WM_USER + 1;

// A window that logs what reaches it.
class Recorder : public CDialog {
 public:
  Recorder() : CDialog(0) {}
  std::vector<std::string> log;
  // The id of a timer that OnTimer kills at its first tick; 0 matches no timer these tests set.
  UINT_PTR killOnTick = 0;
  // The id of a timer whose every tick posts kPing with 100 plus the id, so timer 3 logs "post
  // 103".
  UINT_PTR postOnTick = 0;

  // Creates the model window behind the dialog and returns TRUE only when a window came back.
  BOOL Open() {
    HWND window = CreateModelWindow(afx::Kind::Dialog, 0, nullptr, L"recorder");
    return window ? TRUE : FALSE;
  }
  // Pings have no map entry, so they are logged here before the base class routes the message on.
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

// Only WM_TIMER and the BN_CLICKED notification from control 7 are mapped; any other notification
// from control 7 finds no entry.
BEGIN_MESSAGE_MAP(Recorder, CDialog)
  ON_WM_TIMER()
  ON_BN_CLICKED(7, &Recorder::OnSeven)
END_MESSAGE_MAP()

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Virtual time makes RunFor advance the layer's clock by exactly the span given, so tick
    // counts are exact.
    kx::clock::UseVirtualTime();
    ASSERT_TRUE(window_.Open());
  }
  Recorder window_;
};

// Posts come first. At 50 ms, timer 3 runs and its post follows. At 100 ms, timers 2 and 1 are due
// together and run in the order they were set, then timer 3's second tick and its post.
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
  // Both timers tick every 500 ms. Timer 2 is killed after its first tick at 500 ms, and up to
  // 1999 ms timer 1 ticks at 500, 1000 and 1500.
  window_.SetTimer(1, 500);
  window_.SetTimer(2, 500);
  window_.killOnTick = 2;
  afx::testing::RunFor(kx::ms(1999));
  EXPECT_EQ(window_.log, (std::vector<std::string>{"timer 1", "timer 2", "timer 1", "timer 1"}));
  // Setting a timer again starts its period over.
  window_.log.clear();
  // Set again, timer 1's next tick is 500 ms from now, so 499 ms bring nothing.
  window_.SetTimer(1, 500);
  afx::testing::RunFor(kx::ms(499));
  EXPECT_TRUE(window_.log.empty());
  EXPECT_TRUE(window_.KillTimer(1));
  // A second kill finds no timer and returns FALSE, and two more seconds bring no tick.
  EXPECT_FALSE(window_.KillTimer(1));
  afx::testing::RunFor(kx::sec(2));
  EXPECT_TRUE(window_.log.empty());
}

TEST_F(Loop, AGoneWindowGetsNothingMore) {
  window_.SetTimer(1, 10);
  window_.PostMessage(kPing, 1);
  // Destroying the window drops the pending post and the timer, and posting to the gone window
  // fails.
  window_.DestroyWindow();
  EXPECT_FALSE(window_.PostMessage(kPing, 2));
  afx::testing::RunFor(kx::sec(1));
  EXPECT_TRUE(window_.log.empty());
}

TEST_F(Loop, CommandsReachTheirMapEntryByIdAndNotification) {
  // Only the pair of id 7 and BN_CLICKED reaches OnSeven. The same id with another code, or
  // another id, is dropped.
  window_.SendMessage(WM_COMMAND, MAKEWPARAM(7, BN_CLICKED));
  window_.SendMessage(WM_COMMAND, MAKEWPARAM(7, CBN_SELCHANGE));
  window_.SendMessage(WM_COMMAND, MAKEWPARAM(8, BN_CLICKED));
  EXPECT_EQ(window_.log, std::vector<std::string>{"command 7"});
}

TEST(MessageBoxes, AreRecordedAndAnsweredHeadless) {
  afx::testing::TakeMessageBoxes();  // boxes earlier tests of the process left unread
  // Headless boxes are answered by this callback: IDNO where the type has MB_YESNO, IDOK
  // otherwise.
  afx::testing::SetMessageBoxAnswer([](const afx::testing::MessageBoxRecord& box) {
    return box.type & MB_YESNO ? IDNO : IDOK;
  });
  EXPECT_EQ(AfxMessageBox(L"first", MB_OK | MB_ICONERROR), IDOK);
  EXPECT_EQ(AfxMessageBox(L"second?", MB_YESNO), IDNO);
  // Taking the boxes empties the record, so the second take finds none.
  auto boxes = afx::testing::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, L"first");
  EXPECT_EQ(boxes[0].type, MB_OK | MB_ICONERROR);
  EXPECT_EQ(boxes[1].text, L"second?");
  EXPECT_TRUE(afx::testing::TakeMessageBoxes().empty());
}

// ---- file dialogs ----

class FileDialogs : public ::testing::Test {
 protected:
  void SetUp() override { scratch_.Enter("mfc_file_dialogs"); }
  // Resets the view and the dialog answer, which are both process-wide, so the next test starts
  // with neither.
  void TearDown() override {
    afx::SetView(nullptr);
    afx::testing::SetFileDialogAnswer(nullptr);
    scratch_.Leave();
  }
  // The absolute path of a name inside the scratch folder.
  std::wstring In(const std::string& name) const { return (scratch_.path() / name).wstring(); }

  kx::test::ScratchFolder scratch_;
};

// Description and pattern pairs separated by bars, with a trailing bar at the end.
constexpr wchar_t kTextFilter[] = L"Text Files (*.txt)|*.txt|All Files (*.*)|*.*|";

TEST_F(FileDialogs, AddTheDefaultExtensionToANameThatHasNone) {
  // notes.txt exists with its extension, script exists without one, and folder is a directory. The
  // open cases below depend on these.
  std::ofstream(scratch_.path() / "notes.txt") << "x";
  std::ofstream(scratch_.path() / "script") << "x";
  std::filesystem::create_directory(scratch_.path() / "folder");
  struct Case {
    BOOL open;
    LPCWSTR defaultExt;
    std::wstring chosen, expected;
  };
  // Saving adds the extension when the file's own name has no dot; a dot in a folder name does not
  // count. Opening adds it only when the bare name is not a file but the name with the extension
  // is, so "notes" becomes "notes.txt" while "script" and "missing" stay as they are.
  const Case cases[] = {
      // Saved: the extension comes with or without its dot, and only where the
      // file's own name has no dot.
      {FALSE, L".txt", L"/logs/PollingStatus", L"/logs/PollingStatus.txt"},
      {FALSE, L"txt", L"/logs/PollingStatus", L"/logs/PollingStatus.txt"},
      {FALSE, L".txt", L"/logs/PollingStatus.csv", L"/logs/PollingStatus.csv"},
      {FALSE, L".txt", L"/logs.old/PollingStatus", L"/logs.old/PollingStatus.txt"},
      {FALSE, nullptr, L"/logs/PollingStatus", L"/logs/PollingStatus"},
      // A folder stays a folder (saving to it then fails with a message).
      {FALSE, L".txt", In("folder"), In("folder")},
      // Opened: the name as chosen unless only the name with the extension is a file.
      {TRUE, L".txt", In("notes"), In("notes.txt")},
      {TRUE, L".txt", In("script"), In("script")},
      {TRUE, L".txt", In("missing"), In("missing")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    // The answer callback also checks that the dialog was asked in the right mode, open or save.
    afx::testing::SetFileDialogAnswer([&](bool open) {
      EXPECT_EQ(open, c.open != FALSE);
      return c.chosen;
    });
    CFileDialog dialog(c.open, c.defaultExt, L"PollingStatus", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, kTextFilter);
    ASSERT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(dialog.GetPathName().str(), c.expected);
  }
  afx::testing::SetFileDialogAnswer(nullptr);
  // With no answer callback and no view set, the dialog cancels.
  CFileDialog cancelled(FALSE, L".txt", L"PollingStatus");
  EXPECT_EQ(cancelled.DoModal(), IDCANCEL);
}

// A view that records what a file dialog asks it and answers with one path.
class FileDialogView : public afx::View {
 public:
  void Sync() override {}
  void Destroying(HWND) override {}
  void Wait(kx::Ticks) override {}
  void Wake() override {}
  int ShowMessageBox(HWND, const std::wstring&, const std::wstring&, UINT) override { return IDOK; }
  // Keeps every request it is shown and answers with `answer`; an empty answer counts as
  // cancelled.
  bool ShowFileDialog(const afx::FileDialogRequest& request, std::wstring* path) override {
    asked.push_back(request);
    *path = answer;
    return !answer.empty();
  }
  bool SaveScreenshot(const std::string&) override { return false; }
  bool SaveLayout(const std::string&) override { return false; }

  std::vector<afx::FileDialogRequest> asked;
  std::wstring answer;
};

// Trailing empty pairs are dropped and "*.*" becomes "*". A description with no pattern is dropped
// along with its bar. A missing or empty filter gives an empty wildcard.
TEST_F(FileDialogs, AskTheViewWithTheDefaultNameAndTheFilterAsItsWildcard) {
  const struct {
    LPCWSTR filter;
    std::wstring wildcard;
  } cases[] = {
      {L"Text Files (*.txt)|*.txt||", L"Text Files (*.txt)|*.txt"},
      // "*.*" is every file, also those without a dot in their name.
      {kTextFilter, L"Text Files (*.txt)|*.txt|All Files (*.*)|*"},
      {L"Images (*.img;*.bin)|*.img;*.bin|Text|*.txt", L"Images (*.img;*.bin)|*.img;*.bin|Text|*.txt"},
      {L"Images and all (*.img;*.*)|*.img;*.*||", L"Images and all (*.img;*.*)|*.img;*"},
      {nullptr, L""},
      {L"", L""},
      {L"No pattern||", L""},
      {L"Text Files (*.txt)|*.txt|No pattern||", L"Text Files (*.txt)|*.txt"},
  };
  FileDialogView view;
  // Installed process-wide; the fixture's TearDown sets it back to none.
  afx::SetView(&view);
  view.answer = L"/logs/PollingStatus";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter ? c.filter : L"(none)");
    view.asked.clear();
    CFileDialog dialog(FALSE, L".txt", L"PollingStatus", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, c.filter);
    ASSERT_EQ(dialog.DoModal(), IDOK);
    ASSERT_EQ(view.asked.size(), 1u);
    EXPECT_FALSE(view.asked[0].open);
    EXPECT_EQ(view.asked[0].flags, DWORD{OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT});
    EXPECT_EQ(view.asked[0].defaultName, L"PollingStatus");
    // The default extension reaches the view without its dot.
    EXPECT_EQ(view.asked[0].defaultExt, L"txt");
    EXPECT_EQ(view.asked[0].wildcard, c.wildcard);
    // What the view's dialog answers gets the default extension too.
    EXPECT_EQ(dialog.GetPathName().str(), L"/logs/PollingStatus.txt");
  }
  view.answer.clear();
  view.asked.clear();
  // No default name and no filter reach the view as empty strings, and the empty answer cancels.
  CFileDialog cancelled(TRUE, nullptr, nullptr, OFN_FILEMUSTEXIST);
  EXPECT_EQ(cancelled.DoModal(), IDCANCEL);
  ASSERT_EQ(view.asked.size(), 1u);
  EXPECT_TRUE(view.asked[0].open);
  EXPECT_EQ(view.asked[0].defaultName, L"");
  EXPECT_EQ(view.asked[0].wildcard, L"");
}

}  // namespace
