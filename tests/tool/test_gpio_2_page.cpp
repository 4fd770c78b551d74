// The "GPIO" page against a started device: the bridge output "Set", and the
// expander pin "Set" as read-modify-write of the PCA9539A's configuration and output
// registers over I2C (writes only where a bit changes), its failure messages, and no
// request without a selection or a bound device.
#include <gtest/gtest.h>

#include "Tools/QM540_Tool/GPIOPage_2.h"
#include "Tools/QM540_Tool/resource.h"
#include "tests/tool/sim_page_rig.h"

namespace kx::test {
namespace {

// The expander's address as every I2C record must carry it.
constexpr uint8_t kExpander = 0xE8;

// One expander request as the page sends it: a register read or a register write.
struct ExpanderStep {
  bool write;
  uint8_t reg;
  // For a write, the byte sent; for a read, the first byte that came back.
  uint8_t value;  // written, or (for a read) what came back
  bool operator==(const ExpanderStep&) const = default;
};
// Prints a step as, for example, "w 7=247" in gtest failure messages.
std::ostream& operator<<(std::ostream& out, const ExpanderStep& s) {
  return out << (s.write ? "w " : "r ") << int(s.reg) << "=" << int(s.value);
}

class Gpio2Page : public BoundPage<GPIOPage_2> {
 protected:
  // -1 when the list has no selection.
  int Selection(UINT id) const { return window.Control(id)->selection; }
  // A negative argument leaves that list unpicked, which the no-selection cases rely on.
  void ChoosePin(int item, int direction, int value) {
    if (item >= 0) window.Pick(IDC_GPIO2_PIN, item);
    if (direction >= 0) window.Pick(IDC_GPIO2_PIN_DIRECTION, direction);
    if (value >= 0) window.Pick(IDC_GPIO2_PIN_VALUE, value);
  }
  // Assumes the board has an expander and dereferences it.
  sim::GpioExpander& Expander() { return *rig.board->Expander(); }
  // The requests sent, each checked for the record's fixed fields, as steps.
  std::vector<ExpanderStep> Steps() {
    std::vector<ExpanderStep> steps;
    for (const SentRequest& r : TakeSent()) {
      EXPECT_EQ(r.propertySet, PROPSETID_HwAccess);
      EXPECT_EQ(r.item, HWACCESS_I2C);
      EXPECT_TRUE(r.shared);
      EXPECT_EQ(r.record.size(), sizeof(ToolI2cRequest));
      const auto sent = RecordOf<ToolI2cRequest>(r.record);
      const auto answer = RecordOf<ToolI2cRequest>(r.answer);
      EXPECT_EQ(sent.bus, 0);
      EXPECT_EQ(sent.address, kExpander);
      if (r.set) {
        EXPECT_EQ(sent.writeCount, 2);
        EXPECT_EQ(sent.readCount, 0);
        steps.push_back({true, sent.writeBytes[0], sent.writeBytes[1]});
      } else {
        EXPECT_EQ(sent.writeCount, 1);
        EXPECT_EQ(sent.readCount, 1);
        steps.push_back({false, sent.writeBytes[0], answer.readBytes[0]});
      }
      EXPECT_EQ(r.result, S_OK);
    }
    return steps;
  }
};

// Lists as opened: 64 bridge lines, the bridge direction fixed at Output (item 1) and disabled,
// and 16 expander pins named by port and bit.
TEST_F(Gpio2Page, StartsWithItsListsFilledAndOnlyTheFixedDirectionSelected) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(window.Control(IDC_GPIO2_FX3_NUMBER)->items.size(), 64u);
  EXPECT_EQ(window.Control(IDC_GPIO2_FX3_NUMBER)->items[63], L"63");
  EXPECT_EQ(window.Control(IDC_GPIO2_FX3_DIRECTION)->items, (std::vector<std::wstring>{L"Input", L"Output"}));
  EXPECT_EQ(Selection(IDC_GPIO2_FX3_DIRECTION), 1);
  EXPECT_FALSE(window.Control(IDC_GPIO2_FX3_DIRECTION)->enabled);
  const auto& pins = window.Control(IDC_GPIO2_PIN)->items;
  ASSERT_EQ(pins.size(), 16u);
  EXPECT_EQ(pins[0], L"Port0,0");
  EXPECT_EQ(pins[7], L"Port0,7");
  EXPECT_EQ(pins[8], L"Port1,0");
  EXPECT_EQ(pins[15], L"Port1,7");
  EXPECT_EQ(window.Control(IDC_GPIO2_PIN_DIRECTION)->items, (std::vector<std::wstring>{L"Output", L"Input"}));
  EXPECT_EQ(window.Control(IDC_GPIO2_PIN_VALUE)->items, (std::vector<std::wstring>{L"Low", L"High"}));
  // Every other list starts with no selection.
  for (UINT id : {IDC_GPIO2_FX3_NUMBER, IDC_GPIO2_FX3_VALUE, IDC_GPIO2_PIN, IDC_GPIO2_PIN_DIRECTION,
                  IDC_GPIO2_PIN_VALUE}) {
    EXPECT_EQ(Selection(id), -1) << id;
  }
}

TEST_F(Gpio2Page, BridgeSetDrivesTheLineAsAnOutputAndReportsARefusal) {
  const struct {
    int number, value;
    HRESULT result;
    std::vector<std::wstring> boxes;
  } kCases[] = {
      {20, 1, S_OK, {}},
      {20, 0, S_OK, {}},
      {60, 1, S_OK, {}},
      {61, 1, HRESULT_FROM_NT(STATUS_UNSUCCESSFUL), {L"Set Fx3 GPIO Fail"}},  // the bridge has lines 0..60
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.number);
    // Logs cleared per case, so the GPIO log holds only this case's single change.
    rig.board->ClearLogs();
    window.Pick(IDC_GPIO2_FX3_NUMBER, c.number);
    window.Pick(IDC_GPIO2_FX3_VALUE, c.value);
    window.Press(IDC_GPIO2_FX3_SET);
    const auto requests = TakeSent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].set);
    EXPECT_EQ(requests[0].item, HWACCESS_FX3_GPIO);
    EXPECT_TRUE(requests[0].shared);
    EXPECT_EQ(requests[0].record, (std::vector<uint8_t>{uint8_t(c.number), 1, uint8_t(c.value)}));
    EXPECT_EQ(requests[0].result, c.result);
    EXPECT_EQ(Boxes(), c.boxes);
    if (c.result == S_OK) {
      EXPECT_EQ(rig.board->GpioLevel(c.number), c.value == 1);
      EXPECT_EQ(rig.board->GpioLog().size(), 1u);
    }
  }
}

// Item 11 is port 1, pin 3: the port's direction register reads 0xFF, and Output clears bit 3 to
// give 0xF7; the output register reads 0x80, and High sets bit 3 to give 0x88. A pin already as
// wanted gives two reads and no write. In the last case only the level bit changes: 0x81 becomes
// 0x80, with bit 7 kept.
TEST_F(Gpio2Page, ExpanderSetReadsBothRegistersAndWritesOnlyChangedBits) {
  const struct {
    const char* what;
    int item, direction, value;
    uint8_t config, output;  // the port's registers before
    std::vector<ExpanderStep> steps;
  } kCases[] = {
      {"Port1,3 an output driven high", 11, 0, 1, 0xFF, 0x80, {{false, 7, 0xFF}, {true, 7, 0xF7}, {false, 3, 0x80},
                                                                 {true, 3, 0x88}}},
      {"Port0,7 an input, level low", 7, 1, 0, 0x00, 0xFF, {{false, 6, 0x00}, {true, 6, 0x80}, {false, 2, 0xFF},
                                                            {true, 2, 0x7F}}},
      {"a pin already as wanted", 2, 0, 1, 0x00, 0x04, {{false, 6, 0x00}, {false, 2, 0x04}}},
      {"Port0,0 high with bit 0 and bit 5 already set", 0, 0, 1, 0xFE, 0x21, {{false, 6, 0xFE}, {false, 2, 0x21}}},
      {"Port1,0 low keeps bit 7 as read", 8, 0, 0, 0x7E, 0x81, {{false, 7, 0x7E}, {false, 3, 0x81},
                                                                {true, 3, 0x80}}},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The item's port is item / 8 and its pin is item % 8: for example item 11 gives port 1, pin
    // 3.
    const int port = c.item / 8;
    Expander().Set(static_cast<uint8_t>(sim::GpioExpander::kConfig0 + port), c.config);
    Expander().Set(static_cast<uint8_t>(sim::GpioExpander::kOutput0 + port), c.output);
    ChoosePin(c.item, c.direction, c.value);
    window.Press(IDC_GPIO2_PIN_SET);
    EXPECT_EQ(Steps(), c.steps);
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
    const int pin = c.item % 8;
    // After the set, the pin's bits in both registers must equal the chosen direction and value.
    EXPECT_EQ((Expander().Get(static_cast<uint8_t>(sim::GpioExpander::kConfig0 + port)) >> pin) & 1, c.direction);
    EXPECT_EQ((Expander().Get(static_cast<uint8_t>(sim::GpioExpander::kOutput0 + port)) >> pin) & 1, c.value);
  }
}

// Each case fails one expander step; the request count shows the sequence stopped right there. A
// direction failure also reports the value and overall failures, while a level failure reports
// only itself.
TEST_F(Gpio2Page, AFailingExpanderStepSaysWhichAndNothingIsWrittenFromAFailedRead) {
  const struct {
    const char* what;
    sim::I2cFault fault;
    size_t requests;
    std::vector<std::wstring> boxes;
  } kCases[] = {
      {"the direction read", {kExpander, 7, 0}, 1,
       {L"Get PCA9539A confg_val fail", L"Set PCA9539A GPIO VALUE Fail", L"Set PCA9539A GPIO Fail"}},
      {"the direction write", {kExpander, 7, 2}, 2,
       {L"Set PCA9539A confg_val fail", L"Set PCA9539A GPIO VALUE Fail", L"Set PCA9539A GPIO Fail"}},
      {"the level read", {kExpander, 3, 0}, 3, {L"Get PCA9539A output_val fail"}},
      {"the level write", {kExpander, 3, 2}, 4, {L"Set PCA9539A output_val fail"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Reopened per case with the same port 1 registers as the first read-modify-write case; faults
    // are cleared first, so the previous case's fault does not carry over.
    ASSERT_NO_FATAL_FAILURE(Open());
    Expander().Set(sim::GpioExpander::kConfig1, 0xFF);
    Expander().Set(sim::GpioExpander::kOutput1, 0x80);
    rig.board->ClearI2cFaults();
    rig.board->FailI2c(0, c.fault);
    ChoosePin(11, 0, 1);
    window.Press(IDC_GPIO2_PIN_SET);
    const auto requests = TakeSent();
    // The last request sent is the one that failed.
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_NE(requests.back().result, S_OK);
    EXPECT_EQ(Boxes(), c.boxes);
  }
}

// The read-modify-write helpers are called directly with out-of-range arguments; each call draws a
// "Wrong Pin" box and returns E_FAIL before any request.
TEST_F(Gpio2Page, AWrongPortIsRefusedBeforeAnyRequest) {
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_EQ(window.page().ReadModifyWritePca9539Config(2, 0, 1), E_FAIL);
  EXPECT_EQ(window.page().ReadModifyWritePca9539Output(-1, 0, 1), E_FAIL);
  EXPECT_EQ(window.page().ReadModifyWritePca9539Config(0, 8, 1), E_FAIL);
  EXPECT_EQ(Boxes(), (std::vector<std::wstring>{L"Wrong Pin", L"Wrong Pin", L"Wrong Pin"}));
  EXPECT_TRUE(TakeSent().empty());
}

// A -1 entry leaves that list unpicked, and the page is reopened per case so earlier picks do not
// linger; each missing selection yields its button's prompt and no request.
TEST_F(Gpio2Page, NoRequestWhileAListItNeedsHasNoSelection) {
  const struct {
    const char* what;
    int number, value;  // bridge lists
    int item, direction, pinValue;  // expander lists
    UINT button;
    const wchar_t* box;
  } kCases[] = {
      {"bridge set without a number", -1, 1, -1, -1, -1, IDC_GPIO2_FX3_SET, L"Select a GPIO number and value"},
      {"bridge set without a value", 4, -1, -1, -1, -1, IDC_GPIO2_FX3_SET, L"Select a GPIO number and value"},
      {"pin set without a pin", -1, -1, -1, 0, 1, IDC_GPIO2_PIN_SET, L"Select a pin, direction and value"},
      {"pin set without a direction", -1, -1, 11, -1, 1, IDC_GPIO2_PIN_SET, L"Select a pin, direction and value"},
      {"pin set without a value", -1, -1, 11, 0, -1, IDC_GPIO2_PIN_SET, L"Select a pin, direction and value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Open());
    if (c.number >= 0) window.Pick(IDC_GPIO2_FX3_NUMBER, c.number);
    if (c.value >= 0) window.Pick(IDC_GPIO2_FX3_VALUE, c.value);
    ChoosePin(c.item, c.direction, c.pinValue);
    window.Press(c.button);
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{c.box});
    EXPECT_TRUE(TakeSent().empty());
  }
}

// Every list is picked while the page is bound, then the global is released, so only the missing
// binding stops both buttons.
TEST_F(Gpio2Page, AnUnboundPageSaysSoAndSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  window.Pick(IDC_GPIO2_FX3_NUMBER, 20);
  window.Pick(IDC_GPIO2_FX3_VALUE, 1);
  ChoosePin(11, 0, 1);
  g_pKsPropertySet.Release();
  for (UINT button : {IDC_GPIO2_FX3_SET, IDC_GPIO2_PIN_SET}) {
    window.Press(button);
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"no device bound"});
  }
  EXPECT_TRUE(TakeSent().empty());
}

}  // namespace
}  // namespace kx::test
