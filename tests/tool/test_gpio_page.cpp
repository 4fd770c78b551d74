// The "GPIO Page" page against a started device: its lists, "Set" of one bridge GPIO
// line, "Get" (which the bridge cannot answer, so no value is shown and the page says
// why), and no request while a list it needs has no selection or no device is bound.
#include <gtest/gtest.h>

#include "Tools/QM540_Tool/GPIOpage.h"
#include "Tools/QM540_Tool/resource.h"
#include "tests/tool/sim_page_rig.h"

namespace kx::test {
namespace {

class GpioPage : public BoundPage<GPIOpage> {
 protected:
  // Returns the index of the list's selected entry; -1 means nothing is selected, which is how
  // every list starts on a freshly opened page.
  int Selection(UINT id) const { return window.Control(id)->selection; }
  // Picks by index in all three lists. The number list holds "0" to "63" in order, so the index is
  // the GPIO line itself; direction 0 is Input and 1 Output, and value 0 is Low and 1 High.
  void Choose(int number, int direction, int value) {
    window.Pick(IDC_GPIO_NUMBER, number);
    window.Pick(IDC_GPIO_DIRECTION, direction);
    window.Pick(IDC_GPIO_VALUE, value);
  }
};

TEST_F(GpioPage, StartsWithItsListsFilledAndNothingSelected) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const auto& numbers = window.Control(IDC_GPIO_NUMBER)->items;
  // The number list holds exactly 64 entries, "0" first and "63" last, so any index from 0 to 63
  // names that line.
  ASSERT_EQ(numbers.size(), 64u);
  EXPECT_EQ(numbers.front(), L"0");
  EXPECT_EQ(numbers[63], L"63");
  EXPECT_EQ(window.Control(IDC_GPIO_DIRECTION)->items, (std::vector<std::wstring>{L"Input", L"Output"}));
  EXPECT_EQ(window.Control(IDC_GPIO_VALUE)->items, (std::vector<std::wstring>{L"Low", L"High"}));
  // No list starts with a selection, so Set and Get both refuse until the operator has picked.
  for (UINT id : {IDC_GPIO_NUMBER, IDC_GPIO_DIRECTION, IDC_GPIO_VALUE}) EXPECT_EQ(Selection(id), -1);
  EXPECT_EQ(window.Text(IDC_GPIO_GET), L"Get");
  EXPECT_EQ(window.Text(IDC_GPIO_SET), L"Set");
  EXPECT_EQ(window.Text(1036), L"Number:");
}

TEST_F(GpioPage, SetSendsTheChosenLineAndGetReportsTheBridgesRefusal) {
  // Each case gives a line, a direction index, a value index and the result the Set request must
  // come back with.
  const struct {
    int number, direction, value;
    HRESULT result;  // the bridge has lines 0 to 60 and stalls a command for another
  } kCases[] = {{20, 1, 1, S_OK},
                {0, 1, 0, S_OK},
                {60, 0, 1, S_OK},
                {7, 0, 0, S_OK},
                {63, 1, 1, HRESULT_FROM_NT(STATUS_UNSUCCESSFUL)}};
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.number);
    // Clears the board's logs so that GpioLog holds only what this case's Set wrote.
    rig.board->ClearLogs();
    Choose(c.number, c.direction, c.value);
    window.Press(IDC_GPIO_SET);
    // The Set record is three bytes in this order: line number, direction index, value index.
    const std::vector<uint8_t> record = {uint8_t(c.number), uint8_t(c.direction), uint8_t(c.value)};
    // TakeSent hands over the requests made since the last call, so exactly one request per press
    // is expected.
    auto requests = TakeSent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].set);
    EXPECT_EQ(requests[0].propertySet, PROPSETID_HwAccess);
    EXPECT_EQ(requests[0].item, HWACCESS_FX3_GPIO);
    EXPECT_TRUE(requests[0].shared);
    EXPECT_EQ(requests[0].record, record);
    EXPECT_EQ(requests[0].result, c.result);
    const auto log = rig.board->GpioLog();
    ASSERT_EQ(log.size(), c.result == S_OK ? 1u : 0u);
    if (!log.empty()) {
      EXPECT_EQ(log[0].gpio, c.number);
      // The log's output flag is true exactly when direction index 1 (Output) was chosen.
      EXPECT_EQ(log[0].output, c.direction == 1);
      EXPECT_EQ(log[0].value, c.value);
    }

    // The bridge has no GPIO read: the get fails, the lists show no value, not what
    // was just set, and the page says why.
    window.Press(IDC_GPIO_GET);
    requests = TakeSent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].set);
    EXPECT_EQ(requests[0].item, HWACCESS_FX3_GPIO);
    EXPECT_TRUE(requests[0].shared);
    // A Get sends the chosen line number with the direction and value bytes as zero.
    EXPECT_EQ(requests[0].record, (std::vector<uint8_t>{uint8_t(c.number), 0, 0}));
    EXPECT_EQ(requests[0].result, HRESULT_FROM_NT(STATUS_NOT_SUPPORTED));
    // After the failed Get, the direction and value lists are cleared to no selection and no text,
    // rather than keeping the choice just set.
    EXPECT_EQ(Selection(IDC_GPIO_DIRECTION), -1);
    EXPECT_EQ(Selection(IDC_GPIO_VALUE), -1);
    EXPECT_EQ(window.Text(IDC_GPIO_DIRECTION), L"");
    EXPECT_EQ(window.Text(IDC_GPIO_VALUE), L"");
    // The number keeps its selection, so the next Get or Set can reuse it without a new pick.
    EXPECT_EQ(Selection(IDC_GPIO_NUMBER), c.number);
    // Boxes returns the message boxes shown since its last call and empties that list, so each
    // press is checked on its own.
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{
                           L"Get Fx3 GPIO is not supported: the bridge cannot read its GPIO lines"});
  }
  // Any other failure of the get is reported as such.
  properties_->after = [](SentRequest& r, void*, DWORD) {
    if (!r.set) r.result = HRESULT_FROM_NT(STATUS_UNSUCCESSFUL);
  };
  window.Press(IDC_GPIO_GET);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"Get Fx3 GPIO Fail"});
  EXPECT_EQ(Selection(IDC_GPIO_VALUE), -1);
}

TEST_F(GpioPage, GetShowsTheAnsweredDirectionAndValueAndNothingForBytesOutsideTheLists) {
  const struct {
    std::vector<uint8_t> answer;
    int direction, value;
  } kCases[] = {{{5, 1, 0}, 1, 0}, {{5, 0, 1}, 0, 1}, {{5, 2, 0xFF}, -1, -1}};
  ASSERT_NO_FATAL_FAILURE(Open());
  window.Pick(IDC_GPIO_NUMBER, 5);
  for (const auto& c : kCases) {
    // A bridge that could read its lines answers the record.
    properties_->after = [&c](SentRequest& r, void* data, DWORD length) {
      if (r.set || r.item != HWACCESS_FX3_GPIO || length != 3) return;
      std::memcpy(data, c.answer.data(), 3);
      r.result = S_OK;
    };
    window.Press(IDC_GPIO_GET);
    EXPECT_EQ(Selection(IDC_GPIO_DIRECTION), c.direction);
    EXPECT_EQ(Selection(IDC_GPIO_VALUE), c.value);
  }
}

TEST_F(GpioPage, NoRequestWhileAListItNeedsHasNoSelection) {
  const struct {
    const char* what;
    int number, direction, value;
    UINT button;
    const wchar_t* box;
  } kCases[] = {
      {"set without a number", -1, 1, 1, IDC_GPIO_SET, L"Select a GPIO number, direction and value"},
      {"set without a direction", 3, -1, 1, IDC_GPIO_SET, L"Select a GPIO number, direction and value"},
      {"set without a value", 3, 1, -1, IDC_GPIO_SET, L"Select a GPIO number, direction and value"},
      {"get without a number", -1, 1, 1, IDC_GPIO_GET, L"Select a GPIO number"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case opens the page afresh, so picks from an earlier case cannot satisfy this one.
    ASSERT_NO_FATAL_FAILURE(Open());
    // A negative index in the table means that list is left unselected.
    if (c.number >= 0) window.Pick(IDC_GPIO_NUMBER, c.number);
    if (c.direction >= 0) window.Pick(IDC_GPIO_DIRECTION, c.direction);
    if (c.value >= 0) window.Pick(IDC_GPIO_VALUE, c.value);
    window.Press(c.button);
    // Set needs all three lists and names them all in its message; Get needs only the number, so
    // the direction and value picked in its case do not matter.
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{c.box});
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_TRUE(rig.board->GpioLog().empty());
  }
}

TEST_F(GpioPage, AnUnboundPageSaysSoAndSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Choose(20, 1, 1);
  // The binding is released only after all three lists have selections, so the refusal can come
  // only from the missing device.
  g_pKsPropertySet.Release();
  for (UINT button : {IDC_GPIO_SET, IDC_GPIO_GET}) {
    window.Press(button);
    // Both buttons give the same message, one per press.
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"no device bound"});
  }
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_TRUE(rig.board->GpioLog().empty());
}

}  // namespace
}  // namespace kx::test
