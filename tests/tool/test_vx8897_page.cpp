// The "VX8897" converter colour page against a started board with the converter
// fitted: the reads at start behind the expander's reset pin, the writes when a
// slider moves (a repaint writes only a position not yet written), hue's kept top
// bits, "Default", and the failure rules.
#include <gtest/gtest.h>

#include "Tools/QM540_Tool/VX8897Page.h"
#include "Tools/QM540_Tool/resource.h"
#include "tests/tool/sim_page_rig.h"

namespace kx::test {
namespace {

// Device addresses expected in byte 1 of each request record: the converter, whose colour
// registers 0x31 to 0x34 the page reads and writes, and the expander, whose register writes
// release the converter's reset pin.
constexpr uint8_t kConverter8 = 0x30;
constexpr uint8_t kExpander8 = 0xE8;

// One expected request: a read when set is false, a write of value when it is true; value is
// ignored for a read.
struct Expect {
  bool set;
  uint8_t address, reg, value;  // value: the written byte of a set
};
// Checks the requests in order by rebuilding the 100-byte record each one must carry. Byte 1 is
// the address, byte 2 is 2 for a write and 1 for a read, and byte 3 is the register. A write puts
// its value in byte 4 and a read sets byte 35 to 1; every other byte is zero. {true, 0x30, 0x31,
// 77} gives record[1]=0x30, record[2]=2, record[3]=0x31, record[4]=77. Every request must also go
// to item 2.
void ExpectRequests(const std::vector<SentRequest>& sent, const std::vector<Expect>& expected) {
  // A count mismatch stops the helper here, before either vector is indexed past its end.
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> record(100, 0);
    record[1] = expected[i].address;
    record[2] = expected[i].set ? 2 : 1;
    record[3] = expected[i].reg;
    if (expected[i].set) {
      record[4] = expected[i].value;
    } else {
      record[35] = 1;
    }
    EXPECT_EQ(sent[i].set, expected[i].set);
    EXPECT_EQ(sent[i].item, 2u);
    EXPECT_EQ(sent[i].record, record);
  }
}

// Runs the converter page against the simulated board; the helpers index the page's kSliders table
// by colour to reach each slider, its value box and its register.
class ConverterPage : public SimPage<CVX8897Page> {
 protected:
  // Fits the converter through the board flag and turns on the ENABLE_SCALER service parameter,
  // then asserts that the simulated board really created the chip.
  void BindConverter() {
    sim::BoardConfig config;
    config.boardFlags = sim::kBoardFlagConverter;
    ASSERT_NO_FATAL_FAILURE(Bind(config, {drivertest::ServiceParameter(u"ENABLE_SCALER", 1)}));
    ASSERT_NE(rig.board->Converter(), nullptr);
  }
  HWND Slider(int colour) const { return window.Control(CVX8897Page::kSliders[colour].slider); }
  std::wstring Value(int colour) const { return window.Text(CVX8897Page::kSliders[colour].valueBox); }
  void Move(int colour, int position) { window.Slide(CVX8897Page::kSliders[colour].slider, position); }
  uint8_t Register(uint8_t reg) const { return rig.board->Converter()->Get(reg); }
  // Writes the four colour registers straight into the simulated chip, in brightness, contrast,
  // saturation, hue order; the tests call it with the page closed so that the next Open reads
  // these values.
  void Preset(uint8_t b, uint8_t c, uint8_t s, uint8_t h) {
    rig.board->Converter()->Set(0x31, b);
    rig.board->Converter()->Set(0x32, c);
    rig.board->Converter()->Set(0x33, s);
    rig.board->Converter()->Set(0x34, h);
  }
};

TEST_F(ConverterPage, OpensByReleasingTheResetPinThenReadingTheFourRegisters) {
  ASSERT_NO_FATAL_FAILURE(BindConverter());
  // The pin as an input and low, so both expander steps write.
  rig.board->Expander()->Set(6, 0xFF);
  rig.board->Expander()->Set(2, 0x00);
  ASSERT_NO_FATAL_FAILURE(window.Open());
  // The expander released the converter from reset, which returns its registers to
  // their power-on values; what the page reads is what the chip holds after it.
  auto sent = TakeSent();
  ASSERT_GE(sent.size(), 4u);
  // Each expander step is a read followed by a write that changes only bit 4: register 6 goes from
  // 0xFF to 0xEF and register 2 from 0x00 to 0x10. Only after both does the page read the four
  // converter registers.
  ExpectRequests(sent, {{false, kExpander8, 6, 0},
                        {true, kExpander8, 6, 0xEF},
                        {false, kExpander8, 2, 0},
                        {true, kExpander8, 2, 0x10},
                        {false, kConverter8, 0x31, 0},
                        {false, kConverter8, 0x32, 0},
                        {false, kConverter8, 0x33, 0},
                        {false, kConverter8, 0x34, 0}});
  for (const auto& request : sent) EXPECT_EQ(request.result, S_OK);
  EXPECT_FALSE(rig.board->Converter()->InReset());
  // A successful start shows no message box.
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
  // The sliders stand at the chip's power-on values, which stay as they were.
  const struct {
    uint8_t reg;
    int position;
  } kPowerOn[] = {{0x31, 128}, {0x32, 128}, {0x33, 128}, {0x34, 32}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(sent[4 + i].answer.size(), 100u);
    // Byte 36 of a read's 100-byte answer carries the register value.
    EXPECT_EQ(sent[4 + i].answer[36], kPowerOn[i].position) << "the byte read";
    EXPECT_EQ(Slider(i)->position, kPowerOn[i].position);
    EXPECT_EQ(Value(i), std::to_wstring(kPowerOn[i].position));
    EXPECT_EQ(Register(kPowerOn[i].reg), kPowerOn[i].position);
  }
}

TEST_F(ConverterPage, ShowsTheValuesReadAndKeepsHueBitsSevenAndSix) {
  ASSERT_NO_FATAL_FAILURE(BindConverter());
  // Presetting only after this first Open keeps the release from reset, which restores power-on
  // values, from wiping out the preset.
  ASSERT_NO_FATAL_FAILURE(window.Open());  // out of reset from here on
  window.Close();
  Preset(10, 200, 255, 0xC5);
  ASSERT_NO_FATAL_FAILURE(window.Open());
  const struct {
    int position, maximum;
    const wchar_t* text;
  } kShown[] = {{10, 255, L"10"}, {200, 255, L"200"}, {255, 255, L"255"}, {5, 63, L"5"}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Slider(i)->position, kShown[i].position);
    EXPECT_EQ(Slider(i)->maximum, kShown[i].maximum);
    EXPECT_EQ(Slider(i)->lineSize, 1);
    EXPECT_EQ(Slider(i)->pageSize, 1);
    EXPECT_TRUE(Slider(i)->enabled);
    EXPECT_EQ(Value(i), kShown[i].text);
  }
  // Discards the Open's reads so that only the requests caused by each move are checked.
  TakeSent();
  // Moving hue to 40 (0x28) is a read of 0x34 followed by a write of 0xC0 | 0x28 = 0xE8, so bits
  // seven and six keep their preset ones; brightness below is written straight, with no read.
  Move(CVX8897Page::kHue, 40);
  ExpectRequests(TakeSent(), {{false, kConverter8, 0x34, 0}, {true, kConverter8, 0x34, 0xE8}});
  EXPECT_EQ(Register(0x34), 0xE8);
  EXPECT_EQ(Value(CVX8897Page::kHue), L"40");
  Move(CVX8897Page::kBrightness, 77);
  ExpectRequests(TakeSent(), {{true, kConverter8, 0x31, 77}});
  EXPECT_EQ(Register(0x31), 77);
  EXPECT_EQ(Value(CVX8897Page::kBrightness), L"77");
}

TEST_F(ConverterPage, ARepaintWritesNothingOnlyAChangedPositionDoes) {
  ASSERT_NO_FATAL_FAILURE(BindConverter());
  ASSERT_NO_FATAL_FAILURE(window.Open());
  TakeSent();
  for (int i = 0; i < 4; ++i) {
    // Three repaints of every slider, at positions already read from the chip, must send nothing.
    for (int paint = 0; paint < 3; ++paint) afx::PaintControl(Slider(i));
  }
  EXPECT_EQ(TakeSent().size(), 0u);
  Move(CVX8897Page::kContrast, 9);
  Move(CVX8897Page::kContrast, 9);  // the same position again
  afx::PaintControl(Slider(CVX8897Page::kContrast));
  // Of the two moves to 9 and the repaint, only the first change reaches the chip, as one write to
  // 0x32.
  ExpectRequests(TakeSent(), {{true, kConverter8, 0x32, 9}});
}

TEST_F(ConverterPage, DefaultWritesTheDefaultsOnce) {
  ASSERT_NO_FATAL_FAILURE(BindConverter());
  ASSERT_NO_FATAL_FAILURE(window.Open());
  window.Close();
  // Hue 0x81 has bit seven set, which Default must keep.
  Preset(1, 2, 3, 0x81);
  ASSERT_NO_FATAL_FAILURE(window.Open());
  TakeSent();
  window.Press(IDC_VX_DEFAULT);
  // Default writes 128 to the three full-byte registers without reading them, but reads hue first
  // and writes 0x80 | 32 = 0xA0: the default 32 over the kept top bits.
  ExpectRequests(TakeSent(), {{true, kConverter8, 0x31, 128},
                              {true, kConverter8, 0x32, 128},
                              {true, kConverter8, 0x33, 128},
                              {false, kConverter8, 0x34, 0},
                              {true, kConverter8, 0x34, 0xA0}});
  EXPECT_EQ(Register(0x31), 128);
  EXPECT_EQ(Register(0x32), 128);
  EXPECT_EQ(Register(0x33), 128);
  EXPECT_EQ(Register(0x34), 0xA0);
  // Pressed again at the defaults: nothing changes, nothing is written.
  window.Press(IDC_VX_DEFAULT);
  EXPECT_EQ(TakeSent().size(), 0u);
}

TEST_F(ConverterPage, WithoutTheConverterReportsOnceAndWritesNothing) {
  // Bind without a config fits no converter, so each of the four reads at Open fails, yet only one
  // box is shown.
  ASSERT_NO_FATAL_FAILURE(Bind());  // no converter fitted
  ASSERT_NO_FATAL_FAILURE(window.Open());
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"Get I2C fail"});
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(Slider(i)->enabled);
    EXPECT_EQ(Slider(i)->position, 0);
    EXPECT_EQ(Value(i), L"") << "a failed read shows no value";
  }
  TakeSent();
  for (int i = 0; i < 4; ++i) afx::PaintControl(Slider(i));
  window.page().OnDefault();
  EXPECT_EQ(TakeSent().size(), 0u) << "nothing is written that was not read";
  EXPECT_EQ(ChipWrites(kConverter8).size(), 0u);
}

TEST_F(ConverterPage, AFailedHueReadWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(BindConverter());
  ASSERT_NO_FATAL_FAILURE(window.Open());
  window.Close();
  Preset(0, 0, 0, 0xC5);
  ASSERT_NO_FATAL_FAILURE(window.Open());
  TakeSent();
  // Fails the first access to hue's register from here on, which for a hue move is the read that
  // comes before the write.
  rig.board->FailI2c(0, {kConverter8, 0x34, 1});
  Move(CVX8897Page::kHue, 40);
  auto sent = TakeSent();
  // With the read failed there is nothing to keep bits seven and six from, so no write follows and
  // the chip still holds 0xC5.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].set);
  EXPECT_NE(sent[0].result, S_OK);
  EXPECT_EQ(Register(0x34), 0xC5);
  // The failed read raises the generic I2C box and then the per-colour one, and the value box
  // keeps the 5 read at Open.
  EXPECT_EQ(Boxes(), (std::vector<std::wstring>{L"Get I2C fail", L"SetHue failed"}));
  EXPECT_EQ(Value(CVX8897Page::kHue), L"5");
}

TEST_F(ConverterPage, AFailingDeviceIsReportedOnceUntilItAnswersAgain) {
  ASSERT_NO_FATAL_FAILURE(BindConverter());
  ASSERT_NO_FATAL_FAILURE(window.Open());
  TakeSent();
  // An nth of 0 makes every access to brightness fail until the faults are cleared, while the
  // other registers still answer.
  rig.board->FailI2c(0, {kConverter8, 0x31, 0});
  for (int position : {1, 2, 3, 4}) Move(CVX8897Page::kBrightness, position);
  EXPECT_EQ(TakeSent().size(), 4u) << "each change is tried";
  // Four failing writes, but only the first raises its pair of boxes.
  EXPECT_EQ(Boxes(), (std::vector<std::wstring>{L"Set I2C fail", L"SetBrightness failed"}));
  Move(CVX8897Page::kSaturation, 50);  // the device answers again
  EXPECT_EQ(Register(0x33), 50);
  // The saturation success ended the failing run, so this brightness failure is reported again.
  Move(CVX8897Page::kBrightness, 5);
  EXPECT_EQ(Boxes(), (std::vector<std::wstring>{L"Set I2C fail", L"SetBrightness failed"}));
  rig.board->ClearI2cFaults();
  Move(CVX8897Page::kBrightness, 6);
  EXPECT_EQ(Register(0x31), 6);
  // A success after the faults are cleared raises nothing.
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
}

TEST_F(ConverterPage, AFailedWriteIsTriedAgainAtTheNextRepaint) {
  // Each row fails one access during a move, then checks that the next repaint retries the whole
  // change, including hue's read.
  const struct {
    const char* what;
    int colour;
    uint32_t nth;  // the failing access to the register: hue reads before it writes
    int position;
    size_t requests;  // one write; hue a read and a write
    std::vector<std::wstring> boxes;
  } kRows[] = {
      {"brightness write", CVX8897Page::kBrightness, 1, 99, 1, {L"Set I2C fail", L"SetBrightness failed"}},
      {"hue read", CVX8897Page::kHue, 1, 40, 2, {L"Get I2C fail", L"SetHue failed"}},
      {"hue write", CVX8897Page::kHue, 2, 41, 2, {L"Set I2C fail", L"SetHue failed"}},
  };
  ASSERT_NO_FATAL_FAILURE(BindConverter());
  ASSERT_NO_FATAL_FAILURE(window.Open());
  TakeSent();
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    const uint8_t reg = CVX8897Page::kSliders[row.colour].reg;
    const uint8_t before = Register(reg);
    const std::wstring shown = Value(row.colour);
    // nth 1 fails the first access of the move, which is the write for brightness and the read for
    // hue; nth 2 lets hue's read through and fails its write.
    rig.board->FailI2c(0, {kConverter8, reg, row.nth});
    Move(row.colour, row.position);
    EXPECT_EQ(Boxes(), row.boxes);
    EXPECT_EQ(Register(reg), before);
    EXPECT_EQ(Value(row.colour), shown) << "the box shows what the register holds";
    TakeSent();
    // The slider still stands at the new position: its next repaint writes it.
    afx::PaintControl(Slider(row.colour));
    // The repaint retries the change: one write for brightness, and a read and a write for hue.
    EXPECT_EQ(TakeSent().size(), row.requests);
    // Hue holds the position only in its low six bits, under the kept top bits, so the 0x3F mask
    // drops those bits before comparing.
    const int held = row.colour == CVX8897Page::kHue ? Register(reg) & 0x3F : Register(reg);
    EXPECT_EQ(held, row.position);
    EXPECT_EQ(Value(row.colour), std::to_wstring(row.position));
    afx::PaintControl(Slider(row.colour));
    EXPECT_EQ(TakeSent().size(), 0u) << "written once it succeeded";
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
    // Clears this row's fault before the next row sets its own.
    rig.board->ClearI2cFaults();
  }
}

TEST_F(ConverterPage, WithoutABoundDeviceSaysSoAndStaysOff) {
  ASSERT_NO_FATAL_FAILURE(BindConverter());
  // Releasing the bound property set leaves the page with no device to send to.
  g_pKsPropertySet.Release();
  ASSERT_NO_FATAL_FAILURE(window.Open());
  // Only this one box appears, every slider and Default are disabled, and no request is sent.
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"no device bound"});
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Slider(i)->enabled);
  EXPECT_FALSE(window.Control(IDC_VX_DEFAULT)->enabled);
  EXPECT_EQ(TakeSent().size(), 0u);
}

}  // namespace
}  // namespace kx::test
