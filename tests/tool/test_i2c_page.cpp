// The "I2C Access" page against a started second board: the requests its controls
// build (the rightmost box first, "No Address", the channels), the chip list and the
// bank framing around an access, polling and its log file, the two register dumps'
// files byte for byte, register scripts, and how each failure is reported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Tools/QM540_Tool/I2Cpage.h"
#include "Tools/QM540_Tool/resource.h"
#include "tests/tool/page_window.h"
#include "tests/tool/scratch_folder.h"
#include "tests/tool/sim_page_rig.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;
using Page = PageWindow<CI2Cpage>;

constexpr uint8_t kTestChip = 0xA0;  // a plain register file the test puts on bus 0
constexpr uint8_t kBankChip = 0x90;  // a chip with a bank register 0x0F

// The four tables are ordered by byte position: index 0 is the one-byte radio or byte 0's box, and
// State() and the tests walk them in that order.
const UINT kAddressRadios[] = {IDC_I2C_ADDR_WIDTH1, IDC_I2C_ADDR_WIDTH2, IDC_I2C_ADDR_WIDTH3, IDC_I2C_ADDR_WIDTH4};
const UINT kDataRadios[] = {IDC_I2C_DATA_WIDTH1, IDC_I2C_DATA_WIDTH2, IDC_I2C_DATA_WIDTH3, IDC_I2C_DATA_WIDTH4};
const UINT kSubBoxes[] = {IDC_I2C_SUB_ADDRESS0, IDC_I2C_SUB_ADDRESS1, IDC_I2C_SUB_ADDRESS2, IDC_I2C_SUB_ADDRESS3};
const UINT kDataBoxes[] = {IDC_I2C_DATA0, IDC_I2C_DATA1, IDC_I2C_DATA2, IDC_I2C_DATA3};

// What a request carried, by field.
struct I2cExpect {
  // True for a write request, false for a read.
  bool set;
  // bus is 0 for CH0 and 1 for CH1; address is the chip address byte as typed in the box, for
  // example A0 for the test chip.
  uint8_t bus, address;
  std::vector<uint8_t> bytes;  // the write part
  uint8_t readCount = 0;       // gets only
};

// A request's record is 100 bytes: byte 0 is the bus, byte 1 the chip address, byte 2 the number
// of write-part bytes, the write part follows from byte 3, and a read also carries its byte count
// at byte 35. Every I2C request uses item 2.
void ExpectI2cRequest(const SentRequest& sent, const I2cExpect& expected) {
  ASSERT_EQ(sent.record.size(), 100u);
  EXPECT_EQ(sent.item, 2u);
  EXPECT_EQ(sent.set, expected.set);
  EXPECT_EQ(sent.record[0], expected.bus);
  EXPECT_EQ(sent.record[1], expected.address);
  // The write-part count is asserted before the slice below, so a wrong count stops the check
  // instead of comparing a slice of the wrong length.
  ASSERT_EQ(sent.record[2], expected.bytes.size());
  EXPECT_EQ(std::vector<uint8_t>(sent.record.begin() + 3, sent.record.begin() + 3 + expected.bytes.size()),
            expected.bytes);
  if (!expected.set) {
    EXPECT_EQ(sent.record[35], expected.readCount);
  }
}

// Compares the requests in the order they were sent, and stops at once if their number differs.
void ExpectI2cRequests(const std::vector<SentRequest>& sent, const std::vector<I2cExpect>& expected) {
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectI2cRequest(sent[i], expected[i]);
  }
}

// Reads the whole file as raw bytes; binary mode keeps CR LF as written, and a missing file gives
// an empty string.
std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test's own UTF-16LE encoder for ASCII text.
std::string Utf16le(const std::string& text) {
  // Follows each character with a zero byte, which is UTF-16LE for characters below 0x80. No
  // byte-order mark is added, so the dump files compared against it carry none.
  std::string bytes;
  for (char c : text) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

size_t Lines(const std::string& utf16) {
  size_t lines = 0;
  // Counts CR LF pairs in UTF-16LE text by matching the four bytes "\r\0\n\0", stepping two bytes
  // at a time to stay on code units; i + 3 < size keeps the compare inside the string. For
  // example, "a\r\n" encodes to six bytes, matches once at byte 2, and counts 1.
  for (size_t i = 0; i + 3 < utf16.size(); i += 2) {
    if (utf16.compare(i, 4, std::string("\r\0\n\0", 4)) == 0) ++lines;
  }
  return lines;
}

std::string Hex(const char* format, unsigned value) {
  // Sixteen characters are enough for every format used here, the longest being "(0x%02X)" with a
  // byte value.
  char text[16];
  snprintf(text, sizeof(text), format, value);
  return text;
}

class I2cPage : public SimPageRig {
 protected:
  void SetUp() override {
    SimPageRig::SetUp();
    // The dumps are written under bare file names, so entering the scratch folder keeps them, and
    // the name checks below, inside it until Leave in TearDown.
    scratch_.Enter("i2c_page");  // the dumps go to the current directory
  }
  void TearDown() override {
    // Clears the file-dialog answer so that a later test does not receive this test's path.
    afx::testing::SetFileDialogAnswer(nullptr);
    window.Close();
    if (rig.board) {
      // The page is closed first; then both chips are detached by attaching nullptr, because chip
      // and bankChip are members of this fixture and end with it.
      rig.board->AttachChip(0, kTestChip, nullptr);
      rig.board->AttachChip(0, kBankChip, nullptr);
    }
    SimPageRig::TearDown();
    scratch_.Leave();
  }

  // The board started with the test's chips on bus 0, the page open and run once
  // (its posted width clicks delivered).
  void Open(const sim::BoardConfig& config = {}) {
    // Bind starts the board, so the chips are attached only after it returns, both on bus 0.
    ASSERT_NO_FATAL_FAILURE(Bind(config));
    rig.board->AttachChip(0, kTestChip, &chip);
    rig.board->AttachChip(0, kBankChip, &bankChip);
    window.Open();
    ASSERT_TRUE(window.open());
    afx::testing::PumpMessages();
    // Drains the requests and messages left by opening, so that each test starts with both lists
    // empty.
    TakeSent();
    Boxes();
  }
  bool Checked(UINT id) const { return window.Control(id)->check == BST_CHECKED; }
  bool Enabled(UINT id) const { return window.Control(id)->enabled; }
  // at() throws on a row that does not exist, so a missing row fails the test instead of reading
  // past the end.
  std::vector<std::wstring> Row(int row) const { return window.Control(IDC_I2C_POLL_LIST)->rows.at(row); }
  size_t Rows() const { return window.Control(IDC_I2C_POLL_LIST)->rows.size(); }
  void AnswerFileDialog(const fs::path& path) {
    // The same path is given whether the page asks for an open or a save dialog.
    afx::testing::SetFileDialogAnswer([path](bool) { return path.wstring(); });
  }
  void WriteFile(const fs::path& path, const std::string& bytes) {
    // Binary mode writes the script's line ends exactly as given, LF alone included.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The page's widths, channel and boxes in one line, as the operator sees them:
  // A: address radios, D: data radios, C: CH0 CH1, N: "No Address", then each box
  // from byte 0 up as its text, '-' when disabled; chip: the chip address box.
  std::string State() const {
    std::string s = "A:";
    for (UINT id : kAddressRadios) s += Checked(id) ? '1' : '0';
    s += " D:";
    for (UINT id : kDataRadios) s += Checked(id) ? '1' : '0';
    s += std::string(" C:") + (Checked(IDC_I2C_CH0) ? '1' : '0') + (Checked(IDC_I2C_CH1) ? '1' : '0');
    s += std::string(" N:") + (Checked(IDC_I2C_NO_ADDRESS) ? '1' : '0');
    auto boxes = [&](const char* label, const UINT* ids) {
      s += label;
      for (int k = 0; k < 4; ++k) {
        s += k ? "," : "";
        // A disabled box still shows its text, so '-' goes before the text rather than replacing
        // it.
        s += Enabled(ids[k]) ? "" : "-";
        // Each wide character is narrowed to char, which holds for the ASCII hex the boxes show.
        for (wchar_t c : window.Text(ids[k])) s += static_cast<char>(c);
      }
    };
    boxes(" sub:", kSubBoxes);
    boxes(" data:", kDataBoxes);
    s += " chip:";
    s += Enabled(IDC_I2C_CHIP_ADDRESS) ? "" : "-";
    for (wchar_t c : window.Text(IDC_I2C_CHIP_ADDRESS)) s += static_cast<char>(c);
    return s;
  }

  Page window;
  // Each chip is a 256-register file.
  sim::RegisterChip chip{256};
  sim::RegisterChip bankChip{256};
  ScratchFolder scratch_;
};

// ---- controls ----

TEST_F(I2cPage, OpensWithOneByteWidthsOnChannelZeroAndItsHiddenControlsShown) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // At one-byte widths only the first sub-address box and the first data box are enabled; the chip
  // address box is enabled too, and every box shows 00.
  EXPECT_EQ(State(), "A:1000 D:1000 C:10 N:0 sub:00,-00,-00,-00 data:00,-00,-00,-00 chip:00");
  // Width index 0 stands for one byte, matching the first radio of each group.
  EXPECT_EQ(window.page().addressWidth(), 0);
  EXPECT_EQ(window.page().dataWidth(), 0);
  // The chip list is shown but stays disabled, with nothing selected, until Select IC is pressed.
  HWND list = window.Control(IDC_I2C_CHIP_LIST);
  EXPECT_TRUE(list->shown);
  EXPECT_FALSE(list->enabled);
  EXPECT_EQ(list->selection, -1);
  EXPECT_EQ(list->droppedWidth, 100);
  EXPECT_EQ(list->items,
            (std::vector<std::wstring>{L"THS7347", L"IT6604-Bank0", L"IT6604-Bank1", L"TVP7002", L"VX8897",
                                       L"IT6613-Bank0", L"IT6613-Bank1", L"LFE3", L"TI3101-Page0", L"TI3101-Page1"}));
  for (UINT id : {IDC_I2C_SELECT_IC, IDC_I2C_VX8897_DUMP, IDC_I2C_ADV7604_DUMP, IDC_I2C_SCRIPT}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(window.Control(id)->shown);
    EXPECT_TRUE(window.Control(id)->enabled);
  }
  // The speed controls and the progress bar start disabled.
  for (UINT id : {IDC_I2C_SPEED, IDC_I2C_SPEED_GET, IDC_I2C_SPEED_SET, IDC_I2C_PROGRESS}) EXPECT_FALSE(Enabled(id));
  EXPECT_EQ(window.Control(IDC_I2C_POLL_LIST)->columns,
            (std::vector<std::wstring>{L"Count", L"Sub Address", L"Value"}));
  EXPECT_EQ(window.Control(IDC_I2C_POLL_LIST)->columnWidths, (std::vector<int>{50, 100, 100}));
  EXPECT_EQ(window.Control(IDC_I2C_POLL_LIST)->columnFormats,
            (std::vector<int>{LVCFMT_CENTER, LVCFMT_CENTER, LVCFMT_CENTER}));
  EXPECT_EQ(window.page().pollCount(), 0);
  // Neither opening nor any click on the controls sends a request; only the access buttons,
  // polling, dumps and scripts do.
  EXPECT_EQ(TakeSent().size(), 0u) << "opening sends nothing";
}

TEST_F(I2cPage, WidthChannelAndChipControlsSetEachOtherAsTheOperatorClicks) {
  struct Row {
    const char* name;
    std::function<void(Page&)> steps;
    const char* state;
  };
  // Each row starts from a closed and reopened page, so the expected state follows from that row's
  // steps alone.
  const Row kRows[] = {
      {"address 3 bytes, data 2",
       [](Page& w) {
         w.Press(IDC_I2C_ADDR_WIDTH3);
         w.Press(IDC_I2C_DATA_WIDTH2);
       },
       "A:0010 D:0100 C:10 N:0 sub:00,00,00,-00 data:00,00,-00,-00 chip:00"},
      {"an address width resets the typed sub-address",
       [](Page& w) {
         w.Press(IDC_I2C_ADDR_WIDTH2);
         w.Type(IDC_I2C_SUB_ADDRESS1, L"12");
         w.Type(IDC_I2C_DATA0, L"34");
         // The wider address width resets every sub-address box to 00 but keeps the typed data
         // byte 34.
         w.Press(IDC_I2C_ADDR_WIDTH4);
       },
       "A:0001 D:1000 C:10 N:0 sub:00,00,00,00 data:34,-00,-00,-00 chip:00"},
      {"no address",
       [](Page& w) {
         w.Press(IDC_I2C_ADDR_WIDTH2);
         // No Address unchecks every address radio and disables all four sub-address boxes.
         w.Press(IDC_I2C_NO_ADDRESS);
       },
       "A:0000 D:1000 C:10 N:1 sub:-00,-00,-00,-00 data:00,-00,-00,-00 chip:00"},
      {"a data width after no address leaves the address radios off",
       [](Page& w) {
         w.Press(IDC_I2C_NO_ADDRESS);
         w.Press(IDC_I2C_DATA_WIDTH4);
       },
       "A:0000 D:0001 C:10 N:1 sub:-00,-00,-00,-00 data:00,00,00,00 chip:00"},
      {"no address unchecked again",
       [](Page& w) {
         w.Press(IDC_I2C_NO_ADDRESS);
         // Checked and then unchecked again on a new page, No Address leaves the address radios
         // off and the sub boxes disabled.
         w.Press(IDC_I2C_NO_ADDRESS);
       },
       "A:0000 D:1000 C:10 N:0 sub:-00,-00,-00,-00 data:00,-00,-00,-00 chip:00"},
      {"CH1 chooses one-byte widths and the codec's address",
       [](Page& w) {
         w.Press(IDC_I2C_ADDR_WIDTH3);
         w.Press(IDC_I2C_DATA_WIDTH4);
         // CH1 puts both widths back to one byte and writes 30 into the chip address box, whatever
         // the widths were before.
         w.Press(IDC_I2C_CH1);
       },
       "A:1000 D:1000 C:01 N:0 sub:00,-00,-00,-00 data:00,-00,-00,-00 chip:30"},
      {"CH0 again",
       [](Page& w) {
         w.Press(IDC_I2C_CH1);
         w.Press(IDC_I2C_CH0);
       },
       "A:1000 D:1000 C:10 N:0 sub:00,-00,-00,-00 data:00,-00,-00,-00 chip:00"},
      {"the chip list in use", [](Page& w) { w.Press(IDC_I2C_SELECT_IC); },
       "A:1000 D:1000 C:10 N:0 sub:00,-00,-00,-00 data:00,-00,-00,-00 chip:-00"},
      {"a chip chosen keeps the widths",
       [](Page& w) {
         w.Press(IDC_I2C_ADDR_WIDTH2);
         // Entry 9 (TI3101-Page1) moves the channel to CH1 and the chip address to 30, keeps the
         // two-byte address width, and leaves the chip box disabled while the list is in use.
         w.Press(IDC_I2C_SELECT_IC);
         w.Pick(IDC_I2C_CHIP_LIST, 9);
       },
       "A:0100 D:1000 C:01 N:0 sub:00,00,-00,-00 data:00,-00,-00,-00 chip:-30"},
      {"the chip list out of use",
       [](Page& w) {
         w.Press(IDC_I2C_SELECT_IC);
         // On a new page the first press puts the list in use and the second takes it out; that
         // puts both widths back to one byte and enables the chip box again with 00.
         w.Press(IDC_I2C_SELECT_IC);
       },
       "A:1000 D:1000 C:10 N:0 sub:00,-00,-00,-00 data:00,-00,-00,-00 chip:00"},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Only the page is reopened; the chips stay attached and keep their registers between rows.
    window.Close();
    window.Open();
    afx::testing::PumpMessages();
    row.steps(window);
    EXPECT_EQ(State(), row.state);
  }
  EXPECT_EQ(TakeSent().size(), 0u);
}

TEST_F(I2cPage, EachChipOfTheListSetsItsChannelAndAddress) {
  const struct {
    const wchar_t* name;
    UINT channel;
    const wchar_t* address;
  } kChips[] = {
      {L"THS7347", IDC_I2C_CH0, L"58"},      {L"IT6604-Bank0", IDC_I2C_CH0, L"90"},
      {L"IT6604-Bank1", IDC_I2C_CH0, L"90"}, {L"TVP7002", IDC_I2C_CH0, L"b8"},
      {L"VX8897", IDC_I2C_CH0, L"30"},       {L"IT6613-Bank0", IDC_I2C_CH0, L"98"},
      {L"IT6613-Bank1", IDC_I2C_CH0, L"98"}, {L"LFE3", IDC_I2C_CH0, L"20"},
      {L"TI3101-Page0", IDC_I2C_CH1, L"30"}, {L"TI3101-Page1", IDC_I2C_CH1, L"30"},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  window.Press(IDC_I2C_SELECT_IC);
  // From the other bus each time, so the channel radio has to move.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    // Entry 8 (TI3101-Page0, CH1) or entry 0 (THS7347, CH0) is picked first, so the target entry
    // must always move the radio.
    window.Pick(IDC_I2C_CHIP_LIST, kChips[i].channel == IDC_I2C_CH0 ? 8 : 0);
    window.Pick(IDC_I2C_CHIP_LIST, i);
    EXPECT_EQ(window.Text(IDC_I2C_CHIP_LIST), kChips[i].name);
    EXPECT_TRUE(Checked(kChips[i].channel));
    EXPECT_FALSE(Checked(kChips[i].channel == IDC_I2C_CH0 ? IDC_I2C_CH1 : IDC_I2C_CH0));
    // The chip address is shown in lowercase hex without a prefix, for example "b8".
    EXPECT_EQ(window.Text(IDC_I2C_CHIP_ADDRESS), kChips[i].address);
  }
}

// ---- one access ----

TEST_F(I2cPage, AccessRequestsFollowTheControls) {
  struct Row {
    const char* name;
    std::function<void(Page&)> steps;
    UINT button;
    I2cExpect request;
    std::vector<std::wstring> dataBoxes;  // after the access, byte 0 first
  };
  const Row kRows[] = {
      {"two address bytes, the rightmost box first",
       [](Page& w) {
         w.Press(IDC_I2C_ADDR_WIDTH2);
         w.Type(IDC_I2C_SUB_ADDRESS1, L"12");
         w.Type(IDC_I2C_SUB_ADDRESS0, L"34");
         // Sub box 1 is typed before box 0, yet the record carries box 0's byte first: 34, 12,
         // then the data byte 56.
         w.Type(IDC_I2C_DATA0, L"56");
       },
       IDC_I2C_WRITE,
       {true, 0, kTestChip, {0x34, 0x12, 0x56}},
       {L"56"}},
      {"four data bytes written after one address byte",
       [](Page& w) {
         w.Press(IDC_I2C_DATA_WIDTH4);
         w.Type(IDC_I2C_SUB_ADDRESS0, L"10");
         w.Type(IDC_I2C_DATA0, L"a1");
         w.Type(IDC_I2C_DATA1, L"b2");
         w.Type(IDC_I2C_DATA2, L"c3");
         w.Type(IDC_I2C_DATA3, L"d4");
       },
       IDC_I2C_WRITE,
       {true, 0, kTestChip, {0x10, 0xA1, 0xB2, 0xC3, 0xD4}},
       {L"a1", L"b2", L"c3", L"d4"}},
      {"no address, two data bytes read",
       [](Page& w) {
         w.Press(IDC_I2C_NO_ADDRESS);
         // With no address the write part is empty, so a two-byte read returns registers 0 and 1
         // (5A and C3), the pointer having been moved to 0 below.
         w.Press(IDC_I2C_DATA_WIDTH2);
       },
       IDC_I2C_READ,
       {false, 0, kTestChip, {}, 2},
       {L"5a", L"c3"}},
      {"three address bytes read",
       [](Page& w) {
         w.Press(IDC_I2C_ADDR_WIDTH3);
         w.Type(IDC_I2C_SUB_ADDRESS2, L"01");
         w.Type(IDC_I2C_SUB_ADDRESS1, L"02");
         w.Type(IDC_I2C_SUB_ADDRESS0, L"03");
       },
       IDC_I2C_READ,
       {false, 0, kTestChip, {0x03, 0x02, 0x01}, 1},
       {L"78"}},
      {"CH1 reads the codec",
       [](Page& w) {
         w.Press(IDC_I2C_CH1);
         // CH1 sends the request on bus 1 to chip 30, and reading register 0F returns the 9C set
         // on the codec.
         w.Type(IDC_I2C_SUB_ADDRESS0, L"0f");
       },
       IDC_I2C_READ,
       {false, 1, 0x30, {0x0F}, 1},
       {L"9c"}},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    window.Close();
    // The registers are set again before every row, since earlier rows' writes change them.
    chip.Set(0, 0x5A);
    chip.Set(1, 0xC3);
    chip.Set(5, 0x78);  // where the three-byte write part leaves the pointer
    rig.board->Codec()->Set(0x0F, 0x9C);
    // Reads without a write part start where the last access left the chip.
    window.Open();
    afx::testing::PumpMessages();
    window.Type(IDC_I2C_CHIP_ADDRESS, L"a0");
    if (row.request.bytes.empty()) {
      const uint8_t first = 0;  // a write part alone moves the chip's register pointer
      // The board's Transfer takes the 7-bit address, hence kTestChip >> 1 for A0. One byte is
      // written and none read, which leaves the register pointer at 0 for the rows that send no
      // write part.
      ASSERT_TRUE(rig.board->I2c(0).Transfer(kTestChip >> 1, &first, 1, nullptr, 0, 0));
    }
    row.steps(window);
    // Drains anything sent while the row's steps ran, so only the access itself is checked.
    TakeSent();
    window.Press(row.button);
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    ExpectI2cRequest(sent[0], row.request);
    EXPECT_EQ(sent[0].result, S_OK);
    // Only the data boxes listed for the row are compared, byte 0 first.
    for (size_t k = 0; k < row.dataBoxes.size(); ++k) EXPECT_EQ(window.Text(kDataBoxes[k]), row.dataBoxes[k]) << k;
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
  }
}

TEST_F(I2cPage, BoxTextsAreHexBytesWithOrWithoutTheirPrefix) {
  const struct {
    const wchar_t* text;
    uint8_t value;
  } kTexts[] = {{L"1A", 0x1A}, {L"ab", 0xAB}, {L"0x30", 0x30}, {L"0XfE", 0xFE}, {L" 12", 0x12}, {L"7 ", 0x07}};
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const auto& c : kTexts) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
    window.Type(IDC_I2C_CHIP_ADDRESS, c.text);
    window.Type(IDC_I2C_SUB_ADDRESS0, c.text);
    window.Type(IDC_I2C_DATA0, c.text);
    window.Press(IDC_I2C_WRITE);
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    // The same byte goes out as the chip address, the sub-address and the data byte, so the write
    // part is two copies of it.
    ExpectI2cRequest(sent[0], {true, 0, c.value, {c.value, c.value}});
    Boxes();  // most of these chips are absent: the write's failure is not the point
  }
}

// A box that holds no byte (no hex number, or one past FF) is named in a message and
// nothing is sent, the bank switch neither; it never becomes 0 (the general call).
TEST_F(I2cPage, ABoxThatHoldsNoHexByteIsRefusedBeforeAnythingIsSent) {
  const struct {
    UINT box;
    const wchar_t* text;
    const wchar_t* message;
  } kRows[] = {
      {IDC_I2C_CHIP_ADDRESS, L"3G", L"Chip Address: \"3G\" is not a hexadecimal byte (00 to FF)"},
      {IDC_I2C_CHIP_ADDRESS, L"130", L"Chip Address: \"130\" is not a hexadecimal byte (00 to FF)"},
      {IDC_I2C_CHIP_ADDRESS, L"", L"Chip Address: \"\" is not a hexadecimal byte (00 to FF)"},
      {IDC_I2C_CHIP_ADDRESS, L"0x", L"Chip Address: \"0x\" is not a hexadecimal byte (00 to FF)"},
      {IDC_I2C_SUB_ADDRESS0, L"zz", L"Sub Address byte 0: \"zz\" is not a hexadecimal byte (00 to FF)"},
      {IDC_I2C_SUB_ADDRESS1, L"0x 5", L"Sub Address byte 1: \"0x 5\" is not a hexadecimal byte (00 to FF)"},
      {IDC_I2C_DATA1, L"123456789abcdef",
       L"Data byte 1: \"123456789abcdef\" is not a hexadecimal byte (00 to FF)"},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  // Two-byte widths enable sub box 1 and data box 1, so the page reads both.
  window.Press(IDC_I2C_ADDR_WIDTH2);
  window.Press(IDC_I2C_DATA_WIDTH2);
  for (const auto& row : kRows) {
    for (UINT button : {IDC_I2C_READ, IDC_I2C_WRITE}) {
      SCOPED_TRACE(testing::PrintToString(std::wstring(row.text)) + (button == IDC_I2C_READ ? " read" : " write"));
      // Every box is typed back to a valid byte before each attempt, so only row.box can hold the
      // bad text.
      window.Type(IDC_I2C_CHIP_ADDRESS, L"90");
      for (UINT id : {IDC_I2C_SUB_ADDRESS0, IDC_I2C_SUB_ADDRESS1, IDC_I2C_DATA0, IDC_I2C_DATA1}) {
        window.Type(id, L"01");
      }
      window.Type(row.box, row.text);
      window.Press(button);
      // The data boxes are not read by a read.
      const bool refused = button == IDC_I2C_WRITE || (row.box != IDC_I2C_DATA0 && row.box != IDC_I2C_DATA1);
      if (refused) {
        EXPECT_EQ(Boxes(), std::vector<std::wstring>{row.message});
        EXPECT_TRUE(TakeSent().empty());
      } else {
        EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
        EXPECT_EQ(TakeSent().size(), 1u);
      }
    }
  }
  // A chip from the list with a bank: the bank is not switched either.
  window.Press(IDC_I2C_SELECT_IC);
  // Entry 2 is IT6604-Bank1. The bad sub box is refused before the bank check, so not even the
  // check request is sent.
  window.Pick(IDC_I2C_CHIP_LIST, 2);
  window.Type(IDC_I2C_SUB_ADDRESS0, L"x5");
  window.Press(IDC_I2C_READ);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"Sub Address byte 0: \"x5\" is not a hexadecimal byte (00 to FF)"});
  EXPECT_TRUE(TakeSent().empty());
  // Polling stops at such a box, said once.
  window.Press(IDC_I2C_POLLING);
  // The first poll tick comes at 500 ms. It refuses the box, unchecks Polling, enables Read again
  // and adds no row.
  afx::testing::RunFor(ms(500));
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{
                         L"Polling stopped: Sub Address byte 0: \"x5\" is not a hexadecimal byte (00 to FF)"});
  EXPECT_FALSE(Checked(IDC_I2C_POLLING));
  EXPECT_TRUE(Enabled(IDC_I2C_READ));
  EXPECT_EQ(Rows(), 0u);
  // Polling stays stopped: no further message, no request.
  afx::testing::RunFor(ms(1000));
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(I2cPage, ABankedChipIsSwitchedAroundTheAccessOnlyWhenItsBankDiffers) {
  struct Row {
    const char* name;
    int entry;
    uint8_t bankNow;
    UINT button;
    std::vector<I2cExpect> requests;
  };
  // check90 reads the bank register 0F; read90 reads register 05 of the same chip.
  const I2cExpect check90{false, 0, kBankChip, {0x0F}, 1};
  const I2cExpect read90{false, 0, kBankChip, {0x05}, 1};
  // The codec's bank register is 00, on bus 1.
  const I2cExpect checkCodec{false, 1, 0x30, {0x00}, 1};
  // Each row lists the requests in order. For example, "Bank1 on bank 0" reads 0 from 0F, writes
  // 1, reads 05, then writes the 0 it read back. A bank already right is only checked, and "Bank0
  // on bank 7" restores 7, the value read, after its write.
  const Row kRows[] = {
      {"Bank1 on bank 0",
       2,
       0,
       IDC_I2C_READ,
       {check90, {true, 0, kBankChip, {0x0F, 1}}, read90, {true, 0, kBankChip, {0x0F, 0}}}},
      {"Bank1 on bank 1", 2, 1, IDC_I2C_READ, {check90, read90}},
      {"Bank0 on bank 1",
       1,
       1,
       IDC_I2C_READ,
       {check90, {true, 0, kBankChip, {0x0F, 0}}, read90, {true, 0, kBankChip, {0x0F, 1}}}},
      {"Bank0 on bank 0", 1, 0, IDC_I2C_READ, {check90, read90}},
      {"Bank0 on bank 7",
       1,
       7,
       IDC_I2C_WRITE,
       {check90, {true, 0, kBankChip, {0x0F, 0}}, {true, 0, kBankChip, {0x05, 0x00}}, {true, 0, kBankChip, {0x0F, 7}}}},
      {"Page1 of the codec",
       9,
       0,
       IDC_I2C_READ,
       {checkCodec, {true, 1, 0x30, {0x00, 1}}, {false, 1, 0x30, {0x05}, 1}, {true, 1, 0x30, {0x00, 0}}}},
      {"a chip without a bank", 4, 0, IDC_I2C_READ, {{false, 0, 0x30, {0x05}, 1}}},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    window.Close();
    // The current bank is set on both banked chips before the page reopens; the register pointer
    // is irrelevant, since every access sends its sub-address.
    bankChip.Set(0x0F, row.bankNow);
    rig.board->Codec()->Set(0x00, row.bankNow);
    window.Open();
    afx::testing::PumpMessages();
    window.Press(IDC_I2C_SELECT_IC);
    // List entries used here: 1 IT6604-Bank0, 2 IT6604-Bank1, 4 VX8897 (no bank), 9 TI3101-Page1
    // (the codec on CH1).
    window.Pick(IDC_I2C_CHIP_LIST, row.entry);
    window.Type(IDC_I2C_SUB_ADDRESS0, L"05");
    window.Press(row.button);
    ExpectI2cRequests(TakeSent(), row.requests);
    if (row.entry != 4) {
      // After the access the bank register holds the value it had before.
      EXPECT_EQ(row.entry == 9 ? rig.board->Codec()->Get(0x00) : bankChip.Get(0x0F), row.bankNow) << "restored";
    }
    Boxes();
  }
  // With the list out of use the same entry frames nothing.
  window.Press(IDC_I2C_SELECT_IC);
  window.Type(IDC_I2C_CHIP_ADDRESS, L"90");
  window.Press(IDC_I2C_READ);
  ExpectI2cRequests(TakeSent(), {read90});
}

TEST_F(I2cPage, AFailedBankCheckAbortsTheAccess) {
  ASSERT_NO_FATAL_FAILURE(Open());
  for (UINT button : {IDC_I2C_READ, IDC_I2C_WRITE}) {
    SCOPED_TRACE(button);
    bankChip.Set(0x0F, 0);
    bankChip.Set(0x05, 0x44);
    // A fault on the bank register makes the check read fail.
    rig.board->FailI2c(0, {kBankChip, 0x0F, 0});
    window.Press(IDC_I2C_SELECT_IC);
    window.Pick(IDC_I2C_CHIP_LIST, 2);  // IT6604-Bank1: a check read as 0 would switch
    window.Type(IDC_I2C_SUB_ADDRESS0, L"05");
    window.Type(IDC_I2C_DATA0, L"99");
    window.Press(button);
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u) << "the check only: no switch, no access, no restore";
    ExpectI2cRequest(sent[0], {false, 0, kBankChip, {0x0F}, 1});
    EXPECT_NE(sent[0].result, S_OK);
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"Bank check read failed: nothing was accessed"});
    // Register 05 keeps 44, so neither the read nor the write reached it.
    EXPECT_EQ(bankChip.Get(0x05), 0x44);
    if (button == IDC_I2C_READ) {
      // A failed read empties the data box rather than leaving the old value on show.
      EXPECT_EQ(window.Text(IDC_I2C_DATA0), L"");
    }
    // The faults are cleared and the page reopened, so the next button starts with the list out of
    // use and fresh boxes.
    rig.board->ClearI2cFaults();
    window.Close();
    window.Open();
    afx::testing::PumpMessages();
  }
}

TEST_F(I2cPage, FailedAccessesAreReportedNotShownAsValues) {
  struct Row {
    const char* name;
    bool banked;
    sim::I2cFault fault;
    UINT button;
    size_t requests;
    const wchar_t* box;
    const wchar_t* data0;  // the data box after it
  };
  // Request counts: a plain access sends one; a failed bank switch sends two (check and switch)
  // and stops; a failed access between the bank steps still sends the restore, four in all; a
  // failed restore comes after a good read, so the data box shows 77.
  const Row kRows[] = {
      {"a read", false, {kTestChip, -1, 0}, IDC_I2C_READ, 1, L"I2C read failed", L""},
      {"a write", false, {kTestChip, -1, 0}, IDC_I2C_WRITE, 1, L"I2C write failed", L"66"},
      {"the bank switch",
       true,
       {kBankChip, 0x0F, 2},
       IDC_I2C_READ,
       2,
       L"Bank switch failed: nothing was accessed",
       L""},
      {"the access between the bank steps", true, {kBankChip, 0x05, 0}, IDC_I2C_READ, 4, L"I2C read failed", L""},
      {"the bank restore",
       true,
       {kBankChip, 0x0F, 3},
       IDC_I2C_READ,
       4,
       L"Bank restore failed: the chip stays on the switched bank",
       L"77"},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    window.Close();
    window.Open();
    afx::testing::PumpMessages();
    // Both chips hold 77 at register 05, and the banked chip sits on bank 0, so IT6604-Bank1
    // always needs a switch.
    chip.Set(0x05, 0x77);
    bankChip.Set(0x05, 0x77);
    bankChip.Set(0x0F, 0);
    if (row.banked) {
      window.Press(IDC_I2C_SELECT_IC);
      window.Pick(IDC_I2C_CHIP_LIST, 2);
    } else {
      window.Type(IDC_I2C_CHIP_ADDRESS, L"a0");
    }
    window.Type(IDC_I2C_SUB_ADDRESS0, L"05");
    // 66 is typed in each row; only the write row keeps it after the failure, while the failed
    // read rows empty the box.
    window.Type(IDC_I2C_DATA0, L"66");
    rig.board->FailI2c(0, row.fault);
    window.Press(row.button);
    EXPECT_EQ(TakeSent().size(), row.requests);
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{row.box});
    EXPECT_EQ(window.Text(IDC_I2C_DATA0), row.data0);
    // The test chip's register 05 still holds 77 after every row, because the only row that writes
    // to it fails.
    EXPECT_EQ(chip.Get(0x05), 0x77) << "nothing written";
    rig.board->ClearI2cFaults();
    window.Close();
  }
}

// ---- polling ----

TEST_F(I2cPage, EachPollingRowShowsTheValueReadAtItsOwnAddress) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // Registers 5 to 8 get 11, 22, 33 and 44.
  for (uint8_t reg = 5; reg <= 8; ++reg) chip.Set(reg, static_cast<uint8_t>(0x11 * (reg - 4)));
  window.Type(IDC_I2C_CHIP_ADDRESS, L"a0");
  // A wider read first: its upper bytes must not show in a one-byte poll's row.
  window.Press(IDC_I2C_DATA_WIDTH4);
  window.Type(IDC_I2C_SUB_ADDRESS0, L"05");
  window.Press(IDC_I2C_READ);
  // The four-byte read from 05 fills data box 3 with register 8's 44.
  EXPECT_EQ(window.Text(IDC_I2C_DATA3), L"44");
  window.Press(IDC_I2C_DATA_WIDTH1);
  TakeSent();

  window.Press(IDC_I2C_POLLING);
  // While polling runs, Read and Write are disabled.
  EXPECT_FALSE(Enabled(IDC_I2C_READ));
  EXPECT_FALSE(Enabled(IDC_I2C_WRITE));
  // Polling does not read at once: the first row appears only at 500 ms.
  afx::testing::RunFor(ms(499));
  EXPECT_EQ(Rows(), 0u);
  afx::testing::RunFor(ms(1));
  ASSERT_EQ(Rows(), 1u);
  // A row holds the count from 1, the sub-address as "0x" and two lowercase hex digits, and the
  // value as "0x" and eight lowercase hex digits; only register 5's 11 shows, not the earlier wide
  // read's upper bytes.
  EXPECT_EQ(Row(0), (std::vector<std::wstring>{L"1", L"0x05", L"0x00000011"}));
  chip.Set(0x05, 0x5E);
  afx::testing::RunFor(ms(500));
  // A new sub-address typed while polling applies from the next tick on.
  window.Type(IDC_I2C_SUB_ADDRESS0, L"07");
  afx::testing::RunFor(ms(500));
  ASSERT_EQ(Rows(), 3u);
  EXPECT_EQ(Row(1), (std::vector<std::wstring>{L"2", L"0x05", L"0x0000005e"}));
  EXPECT_EQ(Row(2), (std::vector<std::wstring>{L"3", L"0x07", L"0x00000033"}));
  // Each poll also puts its value into data box 0.
  EXPECT_EQ(window.Text(IDC_I2C_DATA0), L"33");
  ExpectI2cRequests(
      TakeSent(),
      {{false, 0, kTestChip, {0x05}, 1}, {false, 0, kTestChip, {0x05}, 1}, {false, 0, kTestChip, {0x07}, 1}});

  // A failed poll says so in its row, without a message box every tick.
  rig.board->FailI2c(0, {kTestChip, -1, 0});
  afx::testing::RunFor(ms(1000));
  rig.board->ClearI2cFaults();
  afx::testing::RunFor(ms(500));
  ASSERT_EQ(Rows(), 6u);
  EXPECT_EQ(Row(3), (std::vector<std::wstring>{L"4", L"0x07", L"read failed"}));
  EXPECT_EQ(Row(4), (std::vector<std::wstring>{L"5", L"0x07", L"read failed"}));
  EXPECT_EQ(Row(5), (std::vector<std::wstring>{L"6", L"0x07", L"0x00000033"}));
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});

  // Stopping enables Read and Write again, keeps the rows, and sends nothing more.
  window.Press(IDC_I2C_POLLING);
  EXPECT_TRUE(Enabled(IDC_I2C_READ));
  EXPECT_TRUE(Enabled(IDC_I2C_WRITE));
  TakeSent();
  afx::testing::RunFor(ms(2000));
  EXPECT_EQ(Rows(), 6u);
  EXPECT_EQ(TakeSent().size(), 0u);

  // Clear empties the list and resets the count, so the next poll's row is numbered 1 again.
  window.Press(IDC_I2C_POLL_CLEAR);
  EXPECT_EQ(Rows(), 0u);
  EXPECT_EQ(window.page().pollCount(), 0);
  window.Press(IDC_I2C_POLLING);
  afx::testing::RunFor(ms(500));
  ASSERT_EQ(Rows(), 1u);
  EXPECT_EQ(Row(0)[0], L"1");
}

TEST_F(I2cPage, APollOfABankedChipWhoseCheckFailsLogsItAndReadsNothing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  window.Press(IDC_I2C_SELECT_IC);
  window.Pick(IDC_I2C_CHIP_LIST, 2);
  window.Type(IDC_I2C_SUB_ADDRESS0, L"05");
  rig.board->FailI2c(0, {kBankChip, 0x0F, 0});
  window.Press(IDC_I2C_POLLING);
  afx::testing::RunFor(ms(500));
  ASSERT_EQ(Rows(), 1u);
  EXPECT_EQ(Row(0), (std::vector<std::wstring>{L"1", L"0x05", L"bank check failed"}));
  // Only the failed check is sent: no switch, no read and no restore.
  ExpectI2cRequests(TakeSent(), {{false, 0, kBankChip, {0x0F}, 1}});
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
}

TEST_F(I2cPage, SaveWritesEachRowAsTabTerminatedFieldsAndCrLf) {
  ASSERT_NO_FATAL_FAILURE(Open());
  chip.Set(0x00, 0x00);
  chip.Set(0x05, 0xA7);
  window.Type(IDC_I2C_CHIP_ADDRESS, L"a0");
  window.Press(IDC_I2C_POLLING);
  afx::testing::RunFor(ms(500));
  // A single digit "5" is taken as 05.
  window.Type(IDC_I2C_SUB_ADDRESS0, L"5");
  afx::testing::RunFor(ms(500));
  window.Press(IDC_I2C_POLLING);
  ASSERT_EQ(Rows(), 2u);

  fs::path log = scratch_.path() / "log.txt";
  // The dialog answer fails the test if the page asks for an open dialog instead of a save.
  afx::testing::SetFileDialogAnswer([&](bool open) {
    EXPECT_FALSE(open) << "a save dialog";
    return log.wstring();
  });
  window.Press(IDC_I2C_POLL_SAVE);
  // Every field, the last included, ends with a tab, and each row ends with CR LF. The log is
  // single-byte text, unlike the UTF-16LE dumps.
  EXPECT_EQ(FileText(log), "1\t0x00\t0x00000000\t\r\n2\t0x05\t0x000000a7\t\r\n");
  // Saved again over a longer file: truncated.
  WriteFile(log, std::string(200, 'x'));
  window.Press(IDC_I2C_POLL_SAVE);
  EXPECT_EQ(FileText(log), "1\t0x00\t0x00000000\t\r\n2\t0x05\t0x000000a7\t\r\n");
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});

  fs::remove(log);
  // A nullptr answer makes the dialog come back cancelled, so no file is written.
  afx::testing::SetFileDialogAnswer(nullptr);  // cancelled
  window.Press(IDC_I2C_POLL_SAVE);
  EXPECT_FALSE(fs::exists(log));

  fs::path folder = scratch_.path() / "folder";
  fs::create_directories(folder);
  // A folder cannot be opened as a file, so the save reports "Can't create" with the full path.
  AnswerFileDialog(folder);
  window.Press(IDC_I2C_POLL_SAVE);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"Can't create " + folder.wstring()});
}

// ---- dumps ----

class ConverterDump : public I2cPage, public ::testing::WithParamInterface<bool> {};

TEST_P(ConverterDump, HoldsAHeaderAnd255RegisterLinesAndSaysWhichReadsFailed) {
  const bool fitted = GetParam();
  sim::BoardConfig config;
  // The converter exists only when the board is started with its flag, so "Missing" runs with no
  // chip at 30.
  if (fitted) config.boardFlags = sim::kBoardFlagConverter;
  ASSERT_NO_FATAL_FAILURE(Open(config));
  sim::Vx8897* converter = rig.board->Converter();
  ASSERT_EQ(converter != nullptr, fitted);
  if (converter) {
    ASSERT_FALSE(converter->InReset());
    // reg * 7 + 3 gives registers easy-to-check values; 1A is then set to 5 so that one line can
    // be found in the file.
    for (int reg = 0; reg < 256; ++reg) converter->Set(static_cast<uint8_t>(reg), static_cast<uint8_t>(reg * 7 + 3));
    converter->Set(0x1A, 0x05);
  }
  window.Press(IDC_I2C_VX8897_DUMP);

  std::string expected = "Register\tValue\r\n";
  // Register 0 is not dumped: lines run from 1 to FF in lowercase hex without padding, so with the
  // header the file has 256 CR LF lines.
  for (unsigned reg = 1; reg <= 0xFF; ++reg) {
    // Without a converter, every value in the file is 0.
    unsigned value = converter ? converter->Get(static_cast<uint8_t>(reg)) : 0;
    expected += Hex("%x", reg) + "\t" + Hex("%x", value) + "\r\n";
  }
  std::string file = FileText("V8897_Register_Dump.txt");
  EXPECT_EQ(file, Utf16le(expected));
  EXPECT_EQ(Lines(file), 256u);
  if (fitted) {
    EXPECT_NE(file.find(Utf16le("\r\n1a\t5\r\n")), std::string::npos);
  }
  auto sent = TakeSent();
  // One read per register from 01 to FF, each to chip 30 on bus 0; they all succeed only when the
  // converter is fitted.
  ASSERT_EQ(sent.size(), 255u);
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectI2cRequest(sent[i], {false, 0, 0x30, {static_cast<uint8_t>(i + 1)}, 1});
    EXPECT_EQ(sent[i].result == S_OK, fitted);
  }
  HWND progress = window.Control(IDC_I2C_PROGRESS);
  EXPECT_EQ(progress->minimum, 0);
  // The progress range is 0 to 255, and this dump leaves the bar at 254.
  EXPECT_EQ(progress->maximum, 255);
  EXPECT_EQ(progress->position, 254);
  // With no converter, one message counts the failed reads instead of a box per register.
  EXPECT_EQ(Boxes(), fitted ? std::vector<std::wstring>{}
                            : std::vector<std::wstring>{
                                  L"255 of 255 register reads failed: V8897_Register_Dump.txt shows them as 0"});
}

// Names the two instances Fitted and Missing instead of numbering them.
INSTANTIATE_TEST_SUITE_P(I2cPage, ConverterDump, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "Fitted" : "Missing");
});

TEST_F(I2cPage, TheReceiverDumpHoldsElevenMapsAndNamesThoseThatDidNotAnswer) {
  using Map = sim::AdvReceiver::Map;
  const struct {
    const char* name;
    uint8_t address;
    Map map;
  } kMaps[] = {{"IO", 0x40, Map::Io},
               {"CP", 0x44, Map::Cp},
               {"VDP", 0x48, Map::Vdp},
               {"HDMI", 0x68, Map::Hdmi},
               {"REPEATER", 0x64, Map::Repeater},
               {"AFE_DPLL", 0x4C, Map::Afe},
               {"ESDP", 0x70, Map::Esdp},
               {"INFOFRAME", 0x7C, Map::InfoFrame},
               {"DPP", 0x78, Map::Dpp},
               {"CEC", 0x80, Map::Cec},
               {"AVLINK", 0x84, Map::Avlink}};
  ASSERT_NO_FATAL_FAILURE(Open());
  sim::AdvReceiver* rx = rig.board->Receiver();
  ASSERT_NE(rx, nullptr);
  // Checks that the simulated receiver places each map at the address in the table before the file
  // is compared against them.
  for (const auto& m : kMaps) ASSERT_EQ(rx->AddressOf(m.map), m.address) << m.name;
  rx->Set(Map::Vdp, 0x10, 0xC4);
  // Every read from 80 fails, so the whole CEC map comes back unanswered.
  rig.board->FailI2c(0, {0x80, -1, 0});  // the CEC map does not answer
  window.Press(IDC_I2C_ADV7604_DUMP);

  std::string expected;
  for (const auto& m : kMaps) {
    // Each map block is a "NAME(0xNN)" line, a "Reg\tValue" line, 256 register lines and a
    // separator, 259 lines in all.
    expected += std::string(m.name) + Hex("(0x%02X)", m.address) + "\r\nReg\tValue\r\n";
    for (unsigned reg = 0; reg <= 0xFF; ++reg) {
      // A map whose reads failed is written as 0x00 throughout.
      unsigned value = m.map == Map::Cec ? 0 : rx->Get(m.map, static_cast<uint8_t>(reg));
      expected += Hex("0x%02X", reg) + "\t" + Hex("0x%02X", value) + "\r\n";
    }
    expected += "=====================\r\n";
  }
  std::string file = FileText("ADV7604_Register_Dump.txt");
  EXPECT_EQ(file, Utf16le(expected));
  EXPECT_EQ(Lines(file), 11u * 259u);
  EXPECT_NE(file.find(Utf16le("VDP(0x48)\r\nReg\tValue\r\n")), std::string::npos);
  EXPECT_NE(file.find(Utf16le("\r\n0x10\t0xC4\r\n")), std::string::npos);
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 11u * 256u);
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    // The requests follow the table, 256 per map, with the register as the low byte of the index;
    // for example, request 300 is map 1 (CP, 44), register 0x2C.
    ExpectI2cRequest(sent[i], {false, 0, kMaps[i / 256].address, {static_cast<uint8_t>(i % 256)}, 1});
    EXPECT_EQ(sent[i].result == S_OK, kMaps[i / 256].map != Map::Cec);
  }
  // This dump leaves the progress bar at 255.
  EXPECT_EQ(window.Control(IDC_I2C_PROGRESS)->position, 255);
  // The message names only the maps with failed reads, each with its count.
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{
                         L"Register reads failed, shown as 0x00 in ADV7604_Register_Dump.txt:\nCEC(0x80): 256 of 256"});
}

TEST_F(I2cPage, ADumpThatCannotBeCreatedSaysSoAndSendsNothing) {
  const struct {
    UINT button;
    const wchar_t* file;
  } kDumps[] = {{IDC_I2C_VX8897_DUMP, L"V8897_Register_Dump.txt"},
                {IDC_I2C_ADV7604_DUMP, L"ADV7604_Register_Dump.txt"}};
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const auto& dump : kDumps) {
    // A directory with the dump's name stops the file from being created, and then no register
    // read is sent at all.
    fs::create_directories(dump.file);  // a folder where the file should be
    window.Press(dump.button);
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{std::wstring(L"Can't create ") + dump.file});
    EXPECT_EQ(TakeSent().size(), 0u);
  }
}

// ---- register scripts ----

TEST_F(I2cPage, AScriptSendsEachRecordInFileOrderThroughTheChipAddressBox) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // A field takes the prefix as a box does.
  WriteFile("two.txt", "a0 05 11\r\n0xA0 06 0x22\r\n");
  AnswerFileDialog(scratch_.path() / "two.txt");
  window.Press(IDC_I2C_SCRIPT);
  // The chip comes from the script's first field, so both writes go to A0 on bus 0 whatever the
  // box held.
  ExpectI2cRequests(TakeSent(), {{true, 0, kTestChip, {0x05, 0x11}}, {true, 0, kTestChip, {0x06, 0x22}}});
  EXPECT_EQ(chip.Get(0x05), 0x11);
  EXPECT_EQ(chip.Get(0x06), 0x22);
  // After the script the chip address box shows 00.
  EXPECT_EQ(window.Text(IDC_I2C_CHIP_ADDRESS), L"00");
  HWND progress = window.Control(IDC_I2C_PROGRESS);
  // 24 is the script's size in bytes (10 + 14), and 10 is the length of its first line.
  EXPECT_EQ(progress->maximum, 24);
  EXPECT_EQ(progress->position, 10);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
}

TEST_F(I2cPage, AScriptIsReadByLinesEndingInLfOrCrLf) {
  const struct {
    const char* what;
    std::string script;
  } kScripts[] = {
      {"CR LF", "a0 05 11\r\nA0 06 22\r\n"},
      // Nine-byte lines: read as ten-byte records they reached the general-call address.
      {"LF", "a0 05 11\nA0 06 22\n"},
      {"mixed, the last line without its end", "a0 05 11\nA0 06 22"},
      {"blank lines, tabs, runs of blanks, short and long fields", "\r\n  a0\t5   11 \r\n\n\tA0 006 22\t\n\n"},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const auto& s : kScripts) {
    SCOPED_TRACE(s.what);
    // Both registers go back to 0 before each script, so every script has to write them itself.
    chip.Set(0x05, 0);
    chip.Set(0x06, 0);
    WriteFile("lines.txt", s.script);
    AnswerFileDialog(scratch_.path() / "lines.txt");
    window.Press(IDC_I2C_SCRIPT);
    ExpectI2cRequests(TakeSent(), {{true, 0, kTestChip, {0x05, 0x11}}, {true, 0, kTestChip, {0x06, 0x22}}});
    EXPECT_EQ(chip.Get(0x05), 0x11);
    EXPECT_EQ(chip.Get(0x06), 0x22);
    EXPECT_EQ(window.Text(IDC_I2C_CHIP_ADDRESS), L"00");
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
  }
}

TEST_F(I2cPage, AMalformedLineRefusesTheWholeScriptBeforeAnyWrite) {
  const struct {
    std::string script;
    const wchar_t* box;
  } kScripts[] = {
      {"a0 05 11\na0 06 zz\n", L"Line 2: the value \"zz\" is not a hex byte 00 to FF: nothing was written"},
      {"a0 05 11\r\n\r\na0 07 G1\r\n", L"Line 3: the value \"G1\" is not a hex byte 00 to FF: nothing was written"},
      {"a0 05 11\na0 100 22\n", L"Line 2: the register \"100\" is not a hex byte 00 to FF: nothing was written"},
      {"a0 05 11\n0x 06 22\n", L"Line 2: the chip address \"0x\" is not a hex byte 00 to FF: nothing was written"},
      {"a0 05 11\na0 06\n", L"Line 2: expected a chip address, a register and a value: nothing was written"},
      {"a0 05 11\na0 06 22 33\n", L"Line 2: expected a chip address, a register and a value: nothing was written"},
      {"a0 05 11\r\na0 07", L"Line 2: expected a chip address, a register and a value: nothing was written"},
      // Separators other than blanks and tabs, a stray CR, bytes that are not text.
      {"A0,05;1 \r\n", L"Line 1: the chip address \"A0,05;1\" is not a hex byte 00 to FF: nothing was written"},
      {"a0 05 11\r\r\n", L"Line 1: the value \"11?\" is not a hex byte 00 to FF: nothing was written"},
      {"a0 05 11\n\xff"
       "0 08 09\n",
       L"Line 2: the chip address \"?0\" is not a hex byte 00 to FF: nothing was written"},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const auto& s : kScripts) {
    SCOPED_TRACE(s.script);
    chip.Set(0x05, 0);
    WriteFile("bad.txt", s.script);
    AnswerFileDialog(scratch_.path() / "bad.txt");
    window.Press(IDC_I2C_SCRIPT);
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{s.box});
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(chip.Get(0x05), 0) << "the good first line is not sent either";
  }
  // A file far larger than any script is not read.
  std::string large;
  while (large.size() <= CI2Cpage::kScriptMaxBytes) large += "a0 05 11\r\n";
  WriteFile("large.txt", large);
  AnswerFileDialog(scratch_.path() / "large.txt");
  window.Press(IDC_I2C_SCRIPT);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"The script is larger than 1024 KB: nothing was written"});
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(I2cPage, AScriptRecordForTheExpanderReachesIt) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // The expander sits at E8 on bus 0, and the record writes 7F into its register 3.
  WriteFile("expander.txt", "E8 03 7f\r\n");
  AnswerFileDialog(scratch_.path() / "expander.txt");
  window.Press(IDC_I2C_SCRIPT);
  auto sent = TakeSent();
  ExpectI2cRequests(sent, {{true, 0, 0xE8, {0x03, 0x7F}}});
  EXPECT_EQ(sent[0].result, S_OK);
  EXPECT_EQ(rig.board->Expander()->Get(3), 0x7F);
}

TEST_F(I2cPage, FailedScriptWritesAreReportedAndTheRestStillSent) {
  ASSERT_NO_FATAL_FAILURE(Open());
  WriteFile("mixed.txt", "a0 05 11\r\nb0 05 11\r\na0 06 22\r\nb0 06 22\r\n");
  AnswerFileDialog(scratch_.path() / "mixed.txt");
  window.Press(IDC_I2C_SCRIPT);
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].result, S_OK);
  EXPECT_NE(sent[1].result, S_OK) << "nothing answers at 0xB0";
  EXPECT_EQ(chip.Get(0x06), 0x22);
  // The message counts the failed writes and names the first failing line.
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"2 of 4 register writes failed (the first on line 2)"});
}

TEST_F(I2cPage, AScriptThatCannotBeOpenedOrIsCancelledSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // Choosing a file that does not exist gives one message and sends nothing.
  AnswerFileDialog(scratch_.path() / "missing.txt");
  window.Press(IDC_I2C_SCRIPT);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"Can't open this file"});
  // An empty answer is a cancelled dialog and gives no message; the answer also fails the test if
  // a save dialog is asked for.
  afx::testing::SetFileDialogAnswer([](bool open) {
    EXPECT_TRUE(open) << "an open dialog";
    return std::wstring();
  });
  window.Press(IDC_I2C_SCRIPT);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
  // An empty script writes nothing and shows no message.
  WriteFile("empty.txt", "");
  AnswerFileDialog(scratch_.path() / "empty.txt");
  window.Press(IDC_I2C_SCRIPT);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
  EXPECT_EQ(TakeSent().size(), 0u);
}

// ---- no device ----

TEST_F(I2cPage, WithoutABoundDeviceEachOperationSaysSoAndSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  WriteFile("one.txt", "a0 05 11\r\n");
  AnswerFileDialog(scratch_.path() / "one.txt");
  // The binding is released after the dialog answer is set, so the script button reaches its
  // device check instead of the dialog.
  g_pKsPropertySet.Release();
  for (UINT button :
       {IDC_I2C_READ, IDC_I2C_WRITE, IDC_I2C_POLLING, IDC_I2C_VX8897_DUMP, IDC_I2C_ADV7604_DUMP, IDC_I2C_SCRIPT}) {
    SCOPED_TRACE(button);
    window.Press(button);
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"no device bound"});
  }
  // Pressing Polling without a device leaves it unchecked, and no tick adds a row afterwards.
  EXPECT_FALSE(Checked(IDC_I2C_POLLING));
  afx::testing::RunFor(ms(1000));
  EXPECT_EQ(Rows(), 0u);
  EXPECT_EQ(TakeSent().size(), 0u);
  // Neither dump creates its file when no device is bound.
  EXPECT_FALSE(fs::exists("V8897_Register_Dump.txt"));
  EXPECT_FALSE(fs::exists("ADV7604_Register_Dump.txt"));
}

}  // namespace
}  // namespace kx::test
