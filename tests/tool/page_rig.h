// The Video Status page made headless over a fake device system, in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Tools/QM540_Tool/VidoeInfoTool.h"
#include "Tools/QM540_Tool/resource.h"
#include "platform/kernel/kx.h"
#include "platform/user/mfc/afxtest.h"
#include "platform/user/mfc/afxview.h"
#include "tests/tool/fake_devices.h"

namespace kx::test {

class PageRig : public ::testing::Test {
 protected:
  void SetUp() override {
    clock::UseVirtualTime();
    UseFakeSystem(&system_);
    afx::testing::TakeMessageBoxes();
  }
  void TearDown() override {
    page_.reset();
    UseFakeSystem(nullptr);
  }

  // The page's window with its OnInitDialog run (which lists the devices).
  void Open() {
    page_ = std::make_unique<CVidoeInfoTool>();
    ASSERT_TRUE(page_->Create(IDD_VIDEO_STATUS, nullptr));
  }
  HWND Control(UINT id) const { return page_->m_hWnd->FindChild(id); }
  void Press(UINT id) {
    afx::Click(Control(id));
    afx::testing::PumpMessages();
  }
  std::wstring StatusText() const { return Control(IDC_STATUS_TEXT)->text; }
  // Which icon shows: true for the signal icon alone, false for the no-signal one alone.
  bool SignalIconShown() const {
    EXPECT_NE(Control(IDC_SIGNAL_ICON)->shown, Control(IDC_NO_SIGNAL_ICON)->shown);
    return Control(IDC_SIGNAL_ICON)->shown;
  }
  std::vector<std::wstring> Boxes() {
    std::vector<std::wstring> texts;
    for (const auto& box : afx::testing::TakeMessageBoxes()) texts.push_back(box.text);
    return texts;
  }

  FakeSystem system_;
  std::unique_ptr<CVidoeInfoTool> page_;
};

}  // namespace kx::test
