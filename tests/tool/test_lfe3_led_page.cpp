// The "LFE3_LED" page and the "FPGA work mode switch" page against a started board:
// the LED mode byte, the LED registers in order with empty fields skipped, the work
// and idle writes, and what the pages do without a bound device.
#include <gtest/gtest.h>

#include "Tools/QM540_Tool/LFE3_LED.h"
#include "Tools/QM540_Tool/resource.h"
#include "tests/tool/sim_page_rig.h"

namespace kx::test {
namespace {

// The chip address every register write carries in byte 1. The board's per-chip write log and its
// I2C faults are looked up by the same value.
constexpr uint8_t kFpga8 = 0x20;

// The 100-byte register write the pages send: everything but these bytes is zero.
std::vector<uint8_t> RegisterWrite(uint8_t reg, uint8_t value) {
  // Builds the expected record by hand: 100 zero bytes with the chip, a 2, the register and the
  // value in bytes 1 to 4. For example, RegisterWrite(0x81, 0xA5) is 00 20 02 81 A5 followed by 95
  // zeros.
  std::vector<uint8_t> record(100, 0);
  record[1] = kFpga8;
  record[2] = 2;
  record[3] = reg;
  record[4] = value;
  return record;
}

// Runs the LED page in the shared rig and keeps a second window for the work/idle page, which
// talks to the same bound device.
class LedPage : public SimPage<LFE3_LED> {
 protected:
  // Runs for every test, including those that never open the work page, so the second window is
  // closed before the rig's own teardown.
  void TearDown() override {
    work.Close();
    SimPage::TearDown();
  }
  // Looks an item up by its text rather than its position, because the list is in text order: "10"
  // is item 2, so an index is not the mode. A missing item is a non-fatal failure, so the test
  // goes on.
  void PickMode(const std::wstring& text) {
    HWND combo = window.Control(IDC_LED_MODE);
    for (size_t i = 0; i < combo->items.size(); ++i) {
      if (combo->items[i] == text) {
        window.Pick(IDC_LED_MODE, static_cast<int>(i));
        return;
      }
    }
    ADD_FAILURE() << "no mode item";
  }
  void Fill(int reg, const std::wstring& text) {
    // The register fields are taken as consecutive control IDs counted from register 0x80, so
    // register 0x86 is IDC_LED_REG_FIRST + 6.
    window.Type(static_cast<UINT>(IDC_LED_REG_FIRST + reg - 0x80), text);
  }

  PageWindow<WorkIdleSwitch> work;
};

// Fifty items sorted as text ("0", "1", "10" … "3f") with none selected, and opening sends
// nothing.
TEST_F(LedPage, ListsFiftyModesUnselectedInHexOrder) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  ASSERT_NO_FATAL_FAILURE(window.Open());
  HWND combo = window.Control(IDC_LED_MODE);
  ASSERT_EQ(combo->items.size(), 50u);
  EXPECT_EQ(combo->items.front(), L"0");
  EXPECT_EQ(combo->items[1], L"1");
  EXPECT_EQ(combo->items[2], L"10");
  EXPECT_EQ(combo->items.back(), L"3f");
  EXPECT_EQ(combo->selection, -1);
  EXPECT_EQ(TakeSent().size(), 0u) << "opening the page sends nothing";
}

TEST_F(LedPage, AModePickedSendsItsTextAsOneHexByte) {
  const struct {
    const wchar_t* item;
    uint8_t mode;
  } kRows[] = {{L"0", 0x00}, {L"1", 0x01}, {L"13", 0x13}, {L"20", 0x20}, {L"3f", 0x3F}};
  ASSERT_NO_FATAL_FAILURE(Bind());
  ASSERT_NO_FATAL_FAILURE(window.Open());
  // Each pick sends one set of item 31 whose one-byte record is the item's text read as
  // hexadecimal, so "13" gives 0x13, and the same byte is left in m_ledMode.
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(row.item)));
    PickMode(row.item);
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].set);
    EXPECT_EQ(sent[0].item, 31u);
    EXPECT_EQ(sent[0].record, std::vector<uint8_t>{row.mode});
    EXPECT_EQ(sent[0].result, S_OK);
    EXPECT_EQ(window.page().m_ledMode, row.mode);
  }
  // One shared buffer is counted per pick, five picks in all, and no message box appears.
  EXPECT_EQ(properties_->sharedBuffers, 5);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
}

TEST_F(LedPage, SetWritesTheFilledRegistersInOrderAndSkipsEmptyOnes) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  ASSERT_NO_FATAL_FAILURE(window.Open());
  // Filled out of order: the writes still go in register order, 0x86 last.
  Fill(0x86, L"22");
  Fill(0x80, L"1");
  Fill(0x81, L"a5");
  window.Press(IDC_LED_SET);
  auto sent = TakeSent();
  // Registers 0x82 to 0x85 were left empty, so three writes go out, all item 2, in ascending
  // register order.
  ASSERT_EQ(sent.size(), 3u);
  const std::vector<uint8_t> expected[] = {RegisterWrite(0x80, 0x01), RegisterWrite(0x81, 0xA5),
                                           RegisterWrite(0x86, 0x22)};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(sent[i].set);
    EXPECT_EQ(sent[i].item, 2u);
    EXPECT_EQ(sent[i].record, expected[i]) << i;
    EXPECT_EQ(sent[i].result, S_OK);
  }
  // The board's log for the chip holds the same three writes in that order, and register 0x81
  // reads back the value written.
  EXPECT_EQ(ChipWrites(kFpga8), (std::vector<std::string>{"w 80 01", "w 81 a5", "w 86 22"}));
  EXPECT_EQ(rig.board->FpgaChip().Get(0x81), 0xA5);
}

// A field holds a hex byte, with or without 0x; anything else (no number, one past FF)
// is named in a message and no register is written, the good fields neither.
TEST_F(LedPage, AFieldIsReadAsAHexByteAndAnythingElseIsRefused) {
  // Blanks around the number and a 0x prefix are accepted. "1ff" is one past FF, "12zz" has
  // trailing text, "0x" has no digit, and the long string overflows.
  const struct {
    const wchar_t* text;
    int value;  // -1: refused
  } kRows[] = {
      {L"7", 0x07},   {L"0x3C", 0x3C}, {L"  b", 0x0B}, {L"FF ", 0xFF},           {L"1ff", -1},
      {L"zz", -1},    {L"12zz", -1},   {L"0x", -1},    {L"ffffffffffffffff", -1},
  };
  ASSERT_NO_FATAL_FAILURE(Bind());
  ASSERT_NO_FATAL_FAILURE(window.Open());
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(row.text)));
    // Register 0x80 gets a good value in every round, so a refusal that sends nothing shows the
    // good field is held back too. Accepted rows send 0x80 first, then 0x83.
    Fill(0x80, L"1");
    Fill(0x83, row.text);
    window.Press(IDC_LED_SET);
    auto sent = TakeSent();
    if (row.value < 0) {
      EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"Register 0x83: \"" + std::wstring(row.text) +
                                                   L"\" is not a hexadecimal byte (00 to FF)"});
      EXPECT_TRUE(sent.empty());
      continue;
    }
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].record, RegisterWrite(0x83, static_cast<uint8_t>(row.value)));
  }
}

TEST_F(LedPage, WithoutABoundDeviceSaysSoAndSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  ASSERT_NO_FATAL_FAILURE(window.Open());
  // Releasing the global interface leaves the page without a device. The Set button and a mode
  // pick then show one box each.
  g_pKsPropertySet.Release();
  Fill(0x80, L"1");
  window.Press(IDC_LED_SET);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"no device bound"});
  PickMode(L"13");
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"no device bound"});
  EXPECT_EQ(TakeSent().size(), 0u);
  EXPECT_EQ(ChipWrites(kFpga8).size(), 0u);
}

TEST_F(LedPage, AModeChangeWithNothingSelectedSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  ASSERT_NO_FATAL_FAILURE(window.Open());
  // Called directly with no item picked, the handler neither sends a request nor shows a box.
  window.page().OnModeChange();
  EXPECT_EQ(TakeSent().size(), 0u);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
}

TEST_F(LedPage, WorkAndIdleWriteTheWholeSystemControlRegister) {
  // The value after each press does not depend on the one before; for example, 0xFD becomes 0x02.
  // Register 0x05 is written whole, not changed bit by bit.
  const struct {
    UINT button;
    uint8_t before, after;
  } kRows[] = {{IDC_WORK, 0xFD, 0x02}, {IDC_IDLE, 0xFF, 0x00}, {IDC_WORK, 0x00, 0x02}, {IDC_IDLE, 0x02, 0x00}};
  ASSERT_NO_FATAL_FAILURE(Bind());
  ASSERT_NO_FATAL_FAILURE(work.Open());
  EXPECT_EQ(work.page().GetCaption(), L"FPGA work mode switch");
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.button);
    // Presets register 0x05 on the simulated chip so the write is seen to replace it.
    rig.board->FpgaChip().Set(0x05, row.before);
    work.Press(row.button);
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].record, RegisterWrite(0x05, row.after));
    EXPECT_EQ(sent[0].result, S_OK);
    EXPECT_EQ(rig.board->FpgaChip().Get(0x05), row.after);
  }
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
}

TEST_F(LedPage, AFailedWorkModeWriteIsReportedAndAMissingDeviceNamed) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  ASSERT_NO_FATAL_FAILURE(work.Open());
  // The board refuses the chip's register 0x05 access, so the work press reports the failure in a
  // box with the error icon.
  rig.board->FailI2c(0, {kFpga8, 0x05, 0});
  work.Press(IDC_WORK);
  auto boxes = afx::testing::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, L"property get/set fail");
  EXPECT_EQ(boxes[0].type & MB_ICONERROR, MB_ICONERROR);
  // The page is unbound now. TakeSent drops the failed request before the idle press, which then
  // only names the missing device.
  g_pKsPropertySet.Release();
  TakeSent();
  work.Press(IDC_IDLE);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"no device bound"});
}

}  // namespace
}  // namespace kx::test
