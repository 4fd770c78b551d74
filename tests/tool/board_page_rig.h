// A service page headless through the control model, bound to a started device on
// the simulated board (sim_device.h) as the global property interface.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Tools/QM540_Tool/device_discovery.h"
#include "platform/kernel/kx.h"
#include "platform/user/mfc/afxtest.h"
#include "platform/user/mfc/afxview.h"
#include "tests/tool/board_device.h"

namespace kx::test {

// Fixture template for a page test: each test gets a fresh BoardDevice whose property interface is
// installed as the global g_pKsPropertySet, and a subclass picks the board through Config and
// BoardIndex.
template <class Page>
class BoardPageRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears message boxes left by an earlier test so Boxes() reports only this test's.
    afx::testing::TakeMessageBoxes();
    device_ = std::make_unique<BoardDevice>(Config(), BoardIndex());
    ASSERT_TRUE(device_->started());
    const CComPtr<IKsPropertySet> bound = device_->PropertySet();
    // Bound here, before Open can create a page.
    g_pKsPropertySet = bound;
  }
  void TearDown() override {
    // Torn down in reverse: page first, then the global reference, then the device that owns the
    // filter.
    page_.reset();
    g_pKsPropertySet.Release();
    device_.reset();
  }
  virtual sim::BoardConfig Config() const { return {}; }
  virtual uint32_t BoardIndex() const { return 1; }

  // The page's window with its OnInitDialog run; the requests so far dropped.
  void Open() {
    page_ = std::make_unique<Page>();
    ASSERT_TRUE(page_->Create(page_->templateId(), nullptr));
    // Drops the requests made while the page initialised, so Requests() starts from the first
    // operator action.
    device_->TakeRequests();
  }
  HWND Control(UINT id) const { return page_->m_hWnd->FindChild(id); }
  void Press(UINT id) {
    afx::Click(Control(id));
    // Pumps the queue so the click's handlers have run before the test checks anything.
    afx::testing::PumpMessages();
  }
  void Pick(UINT id, int item) {
    afx::PickItem(Control(id), item);
    afx::testing::PumpMessages();
  }
  std::wstring Text(UINT id) const { return Control(id)->text; }
  std::vector<std::wstring> Boxes() {
    std::vector<std::wstring> texts;
    for (const auto& box : afx::testing::TakeMessageBoxes()) texts.push_back(box.text);
    return texts;
  }
  std::vector<PropertyRequest> Requests() { return device_->TakeRequests(); }

  std::unique_ptr<BoardDevice> device_;
  std::unique_ptr<Page> page_;
};

template <class T>
std::vector<uint8_t> BytesOf(const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  return std::vector<uint8_t>(p, p + sizeof(T));
}

template <class T>
T RecordOf(const std::vector<uint8_t>& bytes) {
  T value{};
  // A buffer shorter than T yields a value-initialised T rather than a partial copy.
  if (bytes.size() >= sizeof(T)) std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

}  // namespace kx::test
