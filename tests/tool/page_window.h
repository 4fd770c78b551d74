// A tool page's window made headless, reached by control id as the operator reaches
// it: clicks, picks, typing and slider moves delivered through the model's loop. A
// page test's fixture holds one beside the device rig it binds the page to.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/user/mfc/afxtest.h"
#include "platform/user/mfc/afxview.h"

namespace kx::test {

template <class Page>
class PageWindow {
 public:
  // Creates the page's window; its OnInitDialog runs.
  void Open() {
    page_ = std::make_unique<Page>();
    ASSERT_TRUE(page_->Create(page_->templateId(), nullptr));
  }
  void Close() { page_.reset(); }
  Page& page() { return *page_; }
  bool open() const { return page_ != nullptr; }

  HWND Control(UINT id) const { return page_->m_hWnd->FindChild(id); }
  std::wstring Text(UINT id) const { return Control(id)->text; }
  void Press(UINT id) { Deliver([&] { afx::Click(Control(id)); }); }
  void Pick(UINT id, int item) { Deliver([&] { afx::PickItem(Control(id), item); }); }
  void Type(UINT id, const std::wstring& text) { Deliver([&] { afx::TypeText(Control(id), text); }); }
  void Slide(UINT id, int position) { Deliver([&] { afx::MoveSlider(Control(id), position); }); }

 private:
  template <class Input>
  static void Deliver(Input input) {
    input();
    afx::testing::PumpMessages();
  }

  std::unique_ptr<Page> page_;
};

// The texts of the message boxes shown since the last call, oldest first.
inline std::vector<std::wstring> MessageBoxTexts() {
  std::vector<std::wstring> texts;
  for (const auto& box : afx::testing::TakeMessageBoxes()) texts.push_back(box.text);
  return texts;
}

}  // namespace kx::test
