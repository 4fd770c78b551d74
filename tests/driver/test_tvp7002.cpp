// The first board's analog digitizer object on the simulated board: creation without
// bus traffic, the initialisation of the three chips, the tick's timing, power-down,
// detection from configured inputs (the 480i halving, the 50 Hz discriminator, lines of
// 240 or fewer, no sync), the registers a detected mode programs, RGB against
// component, and the object's serialisation of ticks and power changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/driver/tvp7002_rig.h"

namespace drivertest {
namespace {

using Pairs = std::vector<RegValue>;
using sim::InputKind;

std::string Show(const RegValue& w) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x:%02x", w.first, w.second);
  return text;
}
std::string Show(const Pairs& writes) {
  std::string s;
  for (const RegValue& w : writes) s += Show(w) + " ";
  return s;
}
// The position of the first write of `reg` (with `value` when given) at or after `from`;
// the size of the log when there is none.
size_t IndexOf(const Pairs& writes, uint8_t reg, int value = -1, size_t from = 0) {
  for (size_t i = from; i < writes.size(); ++i)
    if (writes[i].first == reg && (value < 0 || writes[i].second == value)) return i;
  return writes.size();
}

const uint8_t kBt709[18] = {0xE3, 0x16, 0x4F, 0x02, 0xCE, 0x06, 0xAB, 0xF3, 0x00,
                            0x10, 0x55, 0xFC, 0x78, 0xF1, 0x88, 0xFE, 0x00, 0x10};
const uint8_t kBt601[18] = {0xC9, 0x12, 0xA6, 0x03, 0x91, 0x09, 0x66, 0xF5, 0x00,
                            0x10, 0x9A, 0xFA, 0x9A, 0xF2, 0x66, 0xFD, 0x00, 0x10};
Pairs Csc(const uint8_t (&set)[18]) {
  Pairs p;
  for (uint8_t i = 0; i < 18; ++i) p.push_back({static_cast<uint8_t>(0x4A + i), set[i]});
  return p;
}

class Tvp7002Test : public Tvp7002Rig {};

// ---- creation, initialisation, ticks and power ---------------------------------------

TEST_F(Tvp7002Test, CreationTouchesNoBusAndArmsNoTimer) {
  EXPECT_EQ(tvp->m_DigitizerAddress, 0xB8);
  EXPECT_EQ(tvp->m_AmpAddress, 0x58);
  EXPECT_EQ(tvp->m_CodecAddress, 0x30);
  EXPECT_EQ(tvp->m_Mode, 0);
  EXPECT_EQ(tvp->m_IsRgb, 1u);
  EXPECT_EQ(tvp->m_Is50Hz, 0u);
  EXPECT_EQ(tvp->m_FineOffset, 128);
  EXPECT_EQ(tvp->m_FineGain, 44);
  Plug(Vga(1280, 1024));
  const uint64_t bus0 = board->I2c(0).Accesses();
  const uint64_t bus1 = board->I2c(1).Accesses();
  kx::clock::Advance(kx::sec(5));
  EXPECT_EQ(board->I2c(0).Accesses(), bus0);
  EXPECT_EQ(board->I2c(1).Accesses(), bus1);
  EXPECT_TRUE(board->CommandLog().empty());
  EXPECT_TRUE(Model().AccessLog().empty());
}

TEST_F(Tvp7002Test, PowerOnInitialisesAmplifierCodecAndDigitizerInOrder) {
  const kx::Ticks before = kx::clock::Now();
  EXPECT_EQ(PowerSet(1), 0u);
  // Mode 19 programmed, then the digitizer gets 50 ms on its new clock.
  EXPECT_GE(kx::clock::Now() - before, kx::ms(50));
  EXPECT_EQ(tvp->m_Mode, 19);

  EXPECT_EQ(AmpWrites(), (Pairs{{0x01, 0x06}, {0x02, 0x06}, {0x03, 0x06}, {0x04, 0x61}}));
  EXPECT_EQ(CodecWrites(), (Pairs{{0x03, 0x91}, {0x04, 0x0C}, {0x05, 0x64}, {0x06, 0x20}, {0x08, 0xC0}, {0x09, 0x20},
                                  {0x0C, 0x50}, {0x15, 0x78}, {0x18, 0x78}, {0x0F, 0x0D}, {0x10, 0x0D}}));
  Pairs want = {{0x01, 0x67}, {0x02, 0x20}, {0x03, 0xA8}, {0x04, 0x80}, {0x05, 0x06}, {0x06, 0x10}, {0x07, 0x60},
                {0x0E, 0x24}, {0x0F, 0x2E}, {0x10, 0x80}, {0x11, 0x40}, {0x12, 0x01}, {0x13, 0x00}, {0x15, 0x40},
                {0x16, 0x01}, {0x18, 0x01}, {0x17, 0x00}, {0x19, 0x00}, {0x1A, 0xC2}, {0x21, 0x0D}, {0x22, 0x00},
                {0x26, 0x80}, {0x28, 0x53}, {0x2A, 0x87}, {0x2C, 0x50}, {0x2D, 0x00}, {0x2E, 0x80}, {0x31, 0x18},
                {0x3D, 0x06}, {0x3F, 0x00}, {0x41, 0x01}, {0x36, 0x03},
                // fine offsets, then the fine gains
                {0x0B, 0x80}, {0x0C, 0x80}, {0x0D, 0x80}, {0x08, 0x2C}, {0x09, 0x24}, {0x0A, 0x24},
                // row 19 (1024x768 at 60 Hz, 1344 pixels per line) for an RGB input
                {0x01, 0x54}, {0x02, 0x00}, {0x03, 0x58}, {0x04, 0x80}, {0x07, 0x88}, {0x40, 0x28}, {0x41, 0x01},
                {0x42, 0x28}, {0x43, 0x05}, {0x44, 0x03}, {0x45, 0x03}, {0x46, 0x26}, {0x47, 0x26}, {0x18, 0x11}};
  const Pairs csc = Csc(kBt601);
  want.insert(want.end(), csc.begin(), csc.end());
  const Pairs rest = {{0x48, 0x00}, {0x49, 0x00}, {0x05, 0x06}, {0x06, 0x10}, {0x10, 0x80}, {0x12, 0x01},
                      {0x13, 0x00}, {0x1A, 0xC2}, {0x22, 0x00}, {0x2A, 0x87}, {0x31, 0x18}, {0x36, 0x03},
                      {0x0E, 0x26}, {0x21, 0x26}, {0x3F, 0x0F}, {0x2C, 0x50}};
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(Writes(), want) << Show(Writes());

  // The three chips in turn: amplifier (bus 0, 0x58), codec (bus 1, 0x30), digitizer.
  std::vector<std::pair<uint8_t, uint8_t>> targets;  // command code, 8-bit address
  for (const auto& r : board->CommandLog()) {
    const auto& p = r.packet;
    if (p.size() < 2 || (p[0] != 1 && p[0] != 3)) continue;
    const std::pair<uint8_t, uint8_t> t{p[0], static_cast<uint8_t>(p[1] << 1)};
    if (targets.empty() || targets.back() != t) targets.push_back(t);
  }
  EXPECT_EQ(targets, (std::vector<std::pair<uint8_t, uint8_t>>{{1, 0x58}, {3, 0x30}, {1, 0xB8}}));
}

TEST_F(Tvp7002Test, TicksComeHalfASecondAfterPowerOnThenEverySecond) {
  PowerSet(1);
  ClearLogs();
  kx::clock::Advance(kx::ms(499));
  EXPECT_EQ(ReadsOf(0x14), 0u);
  kx::clock::Advance(kx::ms(1));
  EXPECT_EQ(ReadsOf(0x14), 1u);
  kx::clock::Advance(kx::ms(999));
  EXPECT_EQ(ReadsOf(0x14), 1u);
  kx::clock::Advance(kx::ms(1));
  EXPECT_EQ(ReadsOf(0x14), 2u);
  kx::clock::Advance(kx::sec(3));
  EXPECT_EQ(ReadsOf(0x14), 5u);
}

TEST_F(Tvp7002Test, PowerOffPowersTheDigitizerDownAndStopsTheTicks) {
  Plug(Vga(1280, 1024));
  PowerOnAndTick();
  ASSERT_EQ(tvp->m_Mode, 38);
  ClearLogs();
  EXPECT_EQ(PowerSet(0), 200u);
  EXPECT_EQ(Writes(), (Pairs{{0x0F, 0x2C}, {0x17, 0x01}}));
  EXPECT_FALSE(Model().Running());
  kx::clock::Advance(kx::sec(5));
  EXPECT_EQ(Model().AccessLog().size(), 2u);
  EXPECT_EQ(tvp->m_Mode, 38);  // kept until the next power-on

  // On again (as around the receiver power bit): initialised and detected afresh.
  EXPECT_EQ(PowerSet(1), 0u);
  EXPECT_TRUE(Model().Running());
  kx::clock::Advance(kx::ms(500));
  EXPECT_EQ(tvp->m_Mode, 38);
  EXPECT_TRUE(Model().Output().Good());
}

TEST_F(Tvp7002Test, OtherChannelsReportNoSignalWithoutBusAccess) {
  Plug(Vga(640, 480));
  PowerSet(1);
  ClearLogs();
  for (ULONG channel : {1u, 2u, 0xFFFFFFFFu}) EXPECT_EQ(Do([&](CBrixVDecoderTVP7002& t) { return t.CheckSyncStatus(channel); }), 0u);
  EXPECT_TRUE(Model().AccessLog().empty());
  EXPECT_EQ(Do([](CBrixVDecoderTVP7002& t) { return t.CheckSyncStatus(0); }), 1u);
}

TEST_F(Tvp7002Test, FineGainAndOffset) {
  struct Row {
    ULONG which;
    USHORT value;
    Pairs writes;
  };
  const Row rows[] = {
      {1, 44, {{0x08, 44}, {0x09, 36}, {0x0A, 36}}},
      {1, 8, {{0x08, 8}, {0x09, 0}, {0x0A, 0}}},
      {1, 7, {{0x08, 7}, {0x09, 0}, {0x0A, 0}}},
      {1, 0x1FF, {{0x08, 0xFF}, {0x09, 0xF7}, {0x0A, 0xF7}}},
      {0, 0x80, {{0x0B, 0x80}, {0x0C, 0x80}, {0x0D, 0x80}}},
      {2, 0x80, {}},
  };
  for (const Row& row : rows) {
    ClearLogs();
    Do([&](CBrixVDecoderTVP7002& t) { t.SetFineGainOffset(row.which, row.value); });
    EXPECT_EQ(Writes(), row.writes) << "which " << row.which << " value " << row.value;
  }
}

// ---- detection ------------------------------------------------------------------------

struct DetectCase {
  const char* name;
  sim::InputSignal input;
  LONG mode;
  ULONG fiftyHz;
  ULONG rgb;
  // How far the row's window moves the picture (pixels, lines).
  int32_t shiftX = 0;
  int32_t shiftY = 0;
};
void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

const DetectCase kDetectCases[] = {
    // Component: the table holds lines per field for the interlaced rows (the raw count
    // of a 480i frame, 525, halved to 262).
    {"component_480i", Component(720, 480, true), 0, 0, 0},
    {"component_480p", Component(720, 480), 1, 0, 0},
    {"component_576i", Component(720, 576, true, 50), 2, 0, 0},
    {"component_576p", Component(720, 576, false, 50), 3, 0, 0},
    {"component_720p60", Component(1280, 720), 4, 0, 0},
    {"component_720p50", Component(1280, 720, false, 50), 4, 1, 0},
    {"component_1080i60", Component(1920, 1080, true), 5, 0, 0},
    {"component_1080i50", Component(1920, 1080, true, 50), 5, 1, 0},
    {"component_1080p60", Component(1920, 1080), 6, 0, 0},
    {"component_1080p50", Component(1920, 1080, false, 50), 6, 1, 0},
    // VGA: separate syncs, RGB, never halved.
    {"vga_640x480_60", Vga(640, 480, 60), 7, 0, 1},
    // The row counts VESA's 8-pixel borders as porch on the wrong side: the window
    // starts 8 pixels and 8 lines late, and the picture arrives moved.
    {"vga_640x480_72", Vga(640, 480, 72), 8, 0, 1, 8, 8},
    {"vga_640x480_75", Vga(640, 480, 75), 9, 0, 1},
    {"vga_640x480_85", Vga(640, 480, 85), 10, 0, 1},
    {"vga_800x600_56", Vga(800, 600, 56), 12, 0, 1},
    {"vga_800x600_60", Vga(800, 600, 60), 13, 0, 1},
    {"vga_800x600_72", Vga(800, 600, 72), 15, 0, 1},
    {"vga_800x600_75", Vga(800, 600, 75), 16, 0, 1},
    {"vga_800x600_85", Vga(800, 600, 85), 17, 0, 1},
    {"vga_720x400_85", Vga(720, 400, 85), 11, 0, 1},
    {"vga_832x624_75", Vga(832, 624, 75), 18, 0, 1},
    {"vga_1024x768_60", Vga(1024, 768, 60), 19, 0, 1},
    {"vga_1024x768_70", Vga(1024, 768, 70), 20, 0, 1},
    {"vga_1024x768_75", Vga(1024, 768, 75), 21, 0, 1},
    {"vga_1024x768_85", Vga(1024, 768, 85), 23, 0, 1},
    {"vga_1152x864_75", Vga(1152, 864, 75), 32, 0, 1},
    {"vga_1366x768_60", Vga(1366, 768, 60), 37, 0, 1},
    {"vga_1280x768_60", Vga(1280, 768, 60), 26, 0, 1},
    {"vga_1280x800_60", Vga(1280, 800, 60), 29, 0, 1},
    {"vga_1280x960_60", Vga(1280, 960, 60), 33, 0, 1},
    {"vga_1280x1024_60", Vga(1280, 1024, 60), 38, 0, 1},
    {"vga_1360x768_60", Vga(1360, 768, 60), 36, 0, 1},
    {"vga_1440x900_60", Vga(1440, 900, 60), 41, 0, 1},
    {"vga_1600x1200_60", Vga(1600, 1200, 60), 50, 0, 1},
    {"vga_1680x1050_60", Vga(1680, 1050, 60), 44, 0, 1},
};

class Tvp7002Detect : public Tvp7002Rig, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(Tvp7002Detect, FindsTheRowProgramsItAndKeepsIt) {
  const DetectCase& c = GetParam();
  Plug(c.input);
  PowerOnAndTick();
  EXPECT_EQ(tvp->m_Mode, c.mode);
  EXPECT_EQ(tvp->m_Is50Hz, c.fiftyHz);
  EXPECT_EQ(tvp->m_IsRgb, c.rgb);
  EXPECT_EQ(Amp().Setting(), c.input.kind);
  const sim::DigitizerTvp7002::Picture p = Model().Output();
  EXPECT_TRUE(p.synced);
  EXPECT_TRUE(p.clockLocked) << Model().SamplingClockHz();
  EXPECT_EQ(p.windowRight, c.shiftX == 0 && c.shiftY == 0);
  EXPECT_TRUE(p.Good());
  EXPECT_EQ(p.shiftX, c.shiftX);
  EXPECT_EQ(p.shiftY, c.shiftY);

  // Later ticks keep the row and write nothing.
  ClearLogs();
  kx::clock::Advance(kx::sec(3));
  EXPECT_EQ(tvp->m_Mode, c.mode);
  EXPECT_TRUE(Writes().empty()) << Show(Writes());
  EXPECT_TRUE(AmpWrites().empty());
  EXPECT_EQ(ReadsOf(0x14), 3u);
}

INSTANTIATE_TEST_SUITE_P(Table, Tvp7002Detect, ::testing::ValuesIn(kDetectCases),
                         [](const ::testing::TestParamInfo<DetectCase>& info) { return info.param.name; });

// Inputs no row takes: each tick sets mode 55 and programs nothing.
struct NoRowCase {
  const char* name;
  sim::InputSignal input;
};
void PrintTo(const NoRowCase& c, std::ostream* os) { *os << c.name; }
const NoRowCase kNoRowCases[] = {
    {"no_input", {}},
    // The digitizer is not on the HDMI path.
    {"hdmi", AnalogInput(InputKind::Hdmi, 1920, 1080, false, 60)},
    // An interlaced frame on the VGA connector is not halved: 525 lines with VSYNC 3.
    {"vga_interlaced_not_halved", AnalogInput(InputKind::Vga, 720, 480, true, 60000, 1001)},
    // 1920x1200 reduced blanking: 1235 lines with VSYNC 6 is in no row.
    {"vga_1920x1200_rb", Vga(1920, 1200)},
};

class Tvp7002NoRow : public Tvp7002Rig, public ::testing::WithParamInterface<NoRowCase> {};

TEST_P(Tvp7002NoRow, EveryTickSetsNoModeAndProgramsNothing) {
  Plug(GetParam().input);
  PowerSet(1);
  ClearLogs();
  kx::clock::Advance(kx::ms(500));
  EXPECT_EQ(tvp->m_Mode, TVP7002_NO_MODE);
  EXPECT_TRUE(Writes().empty()) << Show(Writes());
  kx::clock::Advance(kx::sec(2));
  EXPECT_EQ(tvp->m_Mode, TVP7002_NO_MODE);
  EXPECT_TRUE(Writes().empty()) << Show(Writes());
  EXPECT_EQ(ReadsOf(0x14), 3u);
}

INSTANTIATE_TEST_SUITE_P(Table, Tvp7002NoRow, ::testing::ValuesIn(kNoRowCases),
                         [](const ::testing::TestParamInfo<NoRowCase>& info) { return info.param.name; });

// A source of 240 lines or fewer: from no mode the row after it is taken without a
// match (row 1) and kept while the count stays low; a current row is kept as it is.
TEST_F(Tvp7002Test, FewLinesTakeTheNextRowFromNoModeAndKeepACurrentOne) {
  sim::InputSignal low = Vga(640, 180);
  low.timing = {.pixelClockHz = 9600000, .hTotal = 800, .hFront = 16, .hSync = 96, .vTotal = 200, .vFront = 3,
                .vSync = 2};
  // Mode 19 from the power-on stays.
  Plug(low);
  PowerSet(1);
  ClearLogs();
  kx::clock::Advance(kx::ms(500));
  EXPECT_EQ(tvp->m_Mode, 19);
  EXPECT_TRUE(Writes().empty());

  Plug({});
  kx::clock::Advance(kx::sec(1));
  ASSERT_EQ(tvp->m_Mode, TVP7002_NO_MODE);
  Plug(low);
  ClearLogs();
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(tvp->m_Mode, 1);
  EXPECT_EQ(Reg(0x01), 858 >> 4);  // row 1 programmed
  ClearLogs();
  kx::clock::Advance(kx::sec(2));
  EXPECT_EQ(tvp->m_Mode, 1);
  EXPECT_TRUE(Writes().empty());
}

// Rows 19 and 20 share 806 lines and VSYNC width 6; the measured clocks per line tell
// a 70 Hz source from a 60 Hz one, from no mode, from the power-on row 19 and from
// each other. A failed read of the clocks ends the tick.
TEST_F(Tvp7002Test, RowsSharingLinesAreToldApartByTheLinePeriod) {
  // From the power-on row (19): a 70 Hz source is not kept on it.
  Plug(Vga(1024, 768, 70));
  PowerOnAndTick();
  EXPECT_EQ(tvp->m_Mode, 20);
  EXPECT_TRUE(Model().Output().Good());
  EXPECT_NEAR(Model().SamplingClockHz(), 75e6, 1000);
  Plug(Vga(1024, 768, 60));
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(tvp->m_Mode, 19);
  EXPECT_TRUE(Model().Output().Good());
  ClearLogs();
  kx::clock::Advance(kx::sec(2));
  EXPECT_EQ(tvp->m_Mode, 19);
  EXPECT_TRUE(Writes().empty()) << "a matched row is kept";
  // From no mode.
  Plug({});
  kx::clock::Advance(kx::sec(1));
  ASSERT_EQ(tvp->m_Mode, TVP7002_NO_MODE);
  Plug(Vga(1024, 768, 70));
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(tvp->m_Mode, 20);
  EXPECT_TRUE(Model().Output().Good());

  // A clocks-per-line read that fails: the tick ends with the row and the chip as they were.
  Plug(Vga(1024, 768, 60));
  ClearLogs();
  FailDigitizer(0x39, 1);
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(tvp->m_Mode, 20);
  EXPECT_TRUE(Writes().empty()) << Show(Writes());
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(tvp->m_Mode, 19);
}

// A source that changes its rate while the current row still holds it within 2 lines
// and 1 VSYNC line: the line period leaves that row for the source's own, both ways,
// and the new row is kept.
TEST_F(Tvp7002Test, ARateChangeWithinTheRowsToleranceFindsTheNewRow) {
  struct Row {
    const char* name;
    sim::InputSignal from, to;
    LONG fromRow, toRow;
  };
  const Row rows[] = {
      // 625 lines both, VSYNC 2 and 3.
      {"800x600 56 to 75 Hz", Vga(800, 600, 56), Vga(800, 600, 75), 12, 16},
      {"800x600 75 to 56 Hz", Vga(800, 600, 75), Vga(800, 600, 56), 16, 12},
      // 800 and 798 lines, VSYNC 3 both.
      {"1024x768 75 Hz to 1366x768 60 Hz", Vga(1024, 768, 75), Vga(1366, 768, 60), 21, 37},
      {"1366x768 60 Hz to 1024x768 75 Hz", Vga(1366, 768, 60), Vga(1024, 768, 75), 37, 21},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Plug(row.from);
    PowerOnAndTick();
    ASSERT_EQ(tvp->m_Mode, row.fromRow);
    Plug(row.to);
    kx::clock::Advance(kx::sec(1));
    EXPECT_EQ(tvp->m_Mode, row.toRow);
    EXPECT_TRUE(Model().Output().Good());
    ClearLogs();
    kx::clock::Advance(kx::sec(2));
    EXPECT_EQ(tvp->m_Mode, row.toRow);
    EXPECT_TRUE(Writes().empty()) << "the new row is kept";
  }
}

// Only rows that share the lines look at the line period: a source of another row is
// matched and kept as before, without reading the clocks, whatever its line period.
TEST_F(Tvp7002Test, TheLinePeriodIsReadOnlyForRowsThatShareTheirLines) {
  Plug(Vga(1280, 1024));
  PowerOnAndTick();
  ASSERT_EQ(tvp->m_Mode, 38);
  EXPECT_EQ(ReadsOf(0x39), 0u);
  // Row 21's lines and VSYNC width at a clock far from its own: still row 21.
  sim::InputSignal odd = Vga(1024, 768, 75);
  odd.timing = {.pixelClockHz = 60000000, .hTotal = 1312, .hFront = 16, .hSync = 96, .vTotal = 800, .vFront = 1,
                .vSync = 3};
  Plug(odd);
  ClearLogs();
  kx::clock::Advance(kx::sec(2));
  EXPECT_EQ(tvp->m_Mode, 21);
  EXPECT_EQ(ReadsOf(0x39), 0u);
}

// A 720p source going from 59.94 to 50 Hz keeps its lines: the register 0x39 test flips,
// the search runs and row 4 is programmed again in its 50 Hz variant; and back.
TEST_F(Tvp7002Test, FiftyHzDiscriminatorReprogramsTheSameRow) {
  Plug(Component(1280, 720));
  PowerOnAndTick();
  ASSERT_EQ(tvp->m_Mode, 4);
  ASSERT_EQ(tvp->m_Is50Hz, 0u);
  EXPECT_EQ(Reg(0x01), 0x67);  // 1650 pixels
  EXPECT_EQ(Reg(0x02), 0x20);

  Plug(Component(1280, 720, false, 50));
  ClearLogs();
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(tvp->m_Mode, 4);
  EXPECT_EQ(tvp->m_Is50Hz, 1u);
  EXPECT_EQ(Reg(0x01), 0x7B);  // 1980 pixels
  EXPECT_EQ(Reg(0x02), 0xC0);
  EXPECT_EQ(Reg(0x03), 0x98);
  EXPECT_TRUE(Model().Output().Good());
  ClearLogs();
  kx::clock::Advance(kx::sec(1));
  EXPECT_TRUE(Writes().empty());

  Plug(Component(1280, 720));
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(tvp->m_Mode, 4);
  EXPECT_EQ(tvp->m_Is50Hz, 0u);
  EXPECT_EQ(Reg(0x01), 0x67);
  EXPECT_EQ(Reg(0x03), 0xA0);
  EXPECT_TRUE(Model().Output().Good());
}

// A drift beyond the current row's tolerance searches again; within it the row stays.
TEST_F(Tvp7002Test, CurrentRowToleratesTwoLinesAndOneVsyncLine) {
  struct Row {
    uint32_t vTotal, vSync;
    LONG mode;
  };
  // Row 19: 806 lines, VSYNC 6 (1344 pixels at 65 MHz).
  const Row rows[] = {
      {808, 7, 19}, {804, 5, 19}, {809, 6, TVP7002_NO_MODE}, {806, 8, TVP7002_NO_MODE},
      // Beyond the tolerance but a new row's: row 21 (800 lines, VSYNC 3).
      {800, 3, 21},
  };
  for (const Row& row : rows) {
    Plug(Vga(1024, 768));
    PowerOnAndTick();
    ASSERT_EQ(tvp->m_Mode, 19);
    sim::InputSignal in = Vga(1024, 768);
    in.timing = {.pixelClockHz = 65000000, .hTotal = 1344, .hFront = 24, .hSync = 136, .vTotal = row.vTotal,
                 .vFront = 3, .vSync = row.vSync};
    Plug(in);
    kx::clock::Advance(kx::sec(1));
    EXPECT_EQ(tvp->m_Mode, row.mode) << row.vTotal << " lines, VSYNC " << row.vSync;
  }
}

TEST_F(Tvp7002Test, SignalLossSetsNoModeAndTheSourceIsFoundAgain) {
  Plug(Component(1920, 1080, true));
  PowerOnAndTick();
  ASSERT_EQ(tvp->m_Mode, 5);
  Plug({});
  ClearLogs();
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(tvp->m_Mode, TVP7002_NO_MODE);
  EXPECT_TRUE(Writes().empty());
  Plug(Component(1920, 1080, true));
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(tvp->m_Mode, 5);
  EXPECT_TRUE(Model().Output().Good());
}

// ---- programming ----------------------------------------------------------------------

struct ProgramCase {
  const char* name;
  sim::InputSignal input;
  LONG mode;
  Pairs registers;  // after the tick, as stored
};
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

const ProgramCase kProgramCases[] = {
    {"component_720p60_row4", Component(1280, 720), 4,
     {{0x01, 0x67}, {0x02, 0x20}, {0x03, 0xA0}, {0x04, 0x20}, {0x07, 0x28}, {0x40, 0x04}, {0x41, 0x01}, {0x42, 0x04},
      {0x43, 0x06}, {0x44, 0x05}, {0x45, 0x05}, {0x46, 0x1E}, {0x47, 0x1E}, {0x18, 0x01}, {0x48, 0x00}, {0x49, 0x00},
      {0x05, 0x32}, {0x06, 0x20}, {0x10, 0x5D}, {0x12, 0x01}, {0x13, 0x00}, {0x1A, 0xC2}, {0x22, 0x00}, {0x34, 0x07},
      {0x2A, 0x07}, {0x31, 0x5A}, {0x36, 0x00}, {0x0E, 0x5B}, {0x21, 0x5B}, {0x3F, 0x0F}, {0x2C, 0x50}}},
    {"component_480i_row0", Component(720, 480, true), 0,
     {{0x01, 0x35}, {0x02, 0xA0}, {0x03, 0x18}, {0x04, 0x80}, {0x07, 0x3E}, {0x40, 0x77}, {0x41, 0x00}, {0x42, 0x47},
      {0x43, 0x03}, {0x44, 0x04}, {0x45, 0x04}, {0x46, 0x16}, {0x47, 0x16}, {0x18, 0x01}, {0x48, 0x02}, {0x49, 0x01},
      {0x05, 0x06}, {0x06, 0x10}, {0x10, 0x5D}, {0x12, 0x03}, {0x13, 0x03}, {0x1A, 0x52}, {0x22, 0x08}, {0x34, 0x24},
      {0x2A, 0x07}, {0x31, 0x18}, {0x36, 0x00}, {0x0E, 0x5B}, {0x21, 0x0F}, {0x3F, 0x0F}, {0x2C, 0x50}}},
    {"component_1080p60_row6", Component(1920, 1080), 6,
     {{0x01, 0x89}, {0x02, 0x80}, {0x03, 0xF0}, {0x04, 0xC0}, {0x07, 0x2C}, {0x40, 0xC0}, {0x41, 0x00}, {0x42, 0x40},
      {0x43, 0x08}, {0x44, 0x04}, {0x45, 0x04}, {0x46, 0x2D}, {0x47, 0x2D}, {0x18, 0x01}, {0x48, 0x00}, {0x49, 0x00},
      {0x05, 0x32}, {0x06, 0x20}, {0x10, 0x5D}, {0x12, 0x01}, {0x13, 0x00}, {0x1A, 0xC2}, {0x22, 0x00}, {0x34, 0x03},
      {0x2A, 0x07}, {0x31, 0x5A}, {0x36, 0x00}, {0x0E, 0x5B}, {0x21, 0x61}, {0x3F, 0x00}, {0x2C, 0x80}}},
    {"vga_640x480_row7", Vga(640, 480), 7,
     {{0x01, 0x32}, {0x02, 0x00}, {0x03, 0x20}, {0x04, 0x80}, {0x07, 0x60}, {0x40, 0x90}, {0x41, 0x00}, {0x42, 0x10},
      {0x43, 0x03}, {0x44, 0x0A}, {0x45, 0x0A}, {0x46, 0x2D}, {0x47, 0x2D}, {0x18, 0x11}, {0x48, 0x00}, {0x49, 0x00},
      {0x05, 0x06}, {0x06, 0x10}, {0x10, 0x80}, {0x12, 0x01}, {0x13, 0x00}, {0x1A, 0xC2}, {0x22, 0x00}, {0x2A, 0x87},
      {0x31, 0x18}, {0x36, 0x03}, {0x0E, 0x26}, {0x21, 0x26}, {0x3F, 0x0F}, {0x2C, 0x50}}},
    {"vga_1280x1024_row38", Vga(1280, 1024), 38,
     {{0x01, 0x69}, {0x02, 0x80}, {0x03, 0xA0}, {0x04, 0x18}, {0x07, 0x70}, {0x40, 0x68}, {0x41, 0x01}, {0x42, 0x68},
      {0x43, 0x06}, {0x44, 0x01}, {0x45, 0x01}, {0x46, 0x2A}, {0x47, 0x2A}, {0x18, 0x11}, {0x48, 0x00}, {0x49, 0x00},
      {0x05, 0x06}, {0x06, 0x10}, {0x10, 0x80}, {0x12, 0x01}, {0x13, 0x00}, {0x1A, 0xC2}, {0x22, 0x00}, {0x2A, 0x87},
      {0x31, 0x18}, {0x36, 0x03}, {0x0E, 0x26}, {0x21, 0x26}, {0x3F, 0x00}, {0x2C, 0x50}}},
    {"vga_1680x1050_row44", Vga(1680, 1050), 44,
     {{0x01, 0x8C}, {0x02, 0x00}, {0x03, 0xF0}, {0x04, 0x80}, {0x07, 0xB0}, {0x3F, 0x00}, {0x2C, 0x80}}},
};

class Tvp7002Program : public Tvp7002Rig, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(Tvp7002Program, RegistersReachTheDigitizer) {
  const ProgramCase& c = GetParam();
  Plug(c.input);
  PowerSet(1);
  ClearLogs();
  kx::clock::Advance(kx::ms(500));
  ASSERT_EQ(tvp->m_Mode, c.mode);
  for (const RegValue& r : c.registers) EXPECT_EQ(Reg(r.first), r.second) << "register " << Show(r);
  // Its low nibble is kept: read once, before the write.
  EXPECT_EQ(ReadsOf(0x1A), 1u);
  EXPECT_TRUE(Model().Output().Good());
}

INSTANTIATE_TEST_SUITE_P(Table, Tvp7002Program, ::testing::ValuesIn(kProgramCases),
                         [](const ::testing::TestParamInfo<ProgramCase>& info) { return info.param.name; });

// RGB (VGA, separate syncs): amplifier 0x06 and conversion on, BT.709 from 1280 active
// pixels, BT.601 below; component: amplifier 0x04, conversion off and no coefficients.
TEST_F(Tvp7002Test, RgbIsConvertedAndComponentIsNot) {
  struct Row {
    sim::InputSignal input;
    uint8_t amp;
    uint8_t cscControl;
    sim::DigitizerTvp7002::Conversion conversion;
  };
  using Conversion = sim::DigitizerTvp7002::Conversion;
  const Row rows[] = {
      {Vga(640, 480), 0x06, 0x11, Conversion::Bt601},
      {Vga(1280, 1024), 0x06, 0x11, Conversion::Bt709},
      {Vga(1024, 768), 0x06, 0x11, Conversion::Bt601},
      {Component(1280, 720), 0x04, 0x01, Conversion::None},
      {Component(720, 576, true, 50), 0x04, 0x01, Conversion::None},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.input.width) + "x" + std::to_string(row.input.height));
    Plug({});
    PowerSet(1);
    kx::clock::Advance(kx::ms(500));
    ASSERT_EQ(tvp->m_Mode, TVP7002_NO_MODE);
    Plug(row.input);
    ClearLogs();
    kx::clock::Advance(kx::sec(1));
    for (uint8_t reg : {1, 2, 3}) EXPECT_EQ(Amp().Get(reg), row.amp);
    EXPECT_EQ(Amp().Get(4), 0x61);
    EXPECT_EQ(Reg(0x18), row.cscControl);
    EXPECT_EQ(Model().Output().conversion, row.conversion);
    const Pairs writes = Writes();
    const bool coefficients = std::any_of(writes.begin(), writes.end(), [](const RegValue& w) {
      return w.first >= 0x4A && w.first <= 0x5B;
    });
    EXPECT_EQ(coefficients, row.conversion != Conversion::None);
    if (row.conversion == Conversion::Bt709) {
      const Pairs want = Csc(kBt709);
      const size_t at = IndexOf(writes, 0x4A);
      ASSERT_LE(at + want.size(), writes.size());
      EXPECT_EQ(Pairs(writes.begin() + at, writes.begin() + at + want.size()), want);
    }
  }
}

// The amplifier follows the sync kind once, at the first tick that sees the other kind.
TEST_F(Tvp7002Test, ChangingSourceKindSwitchesTheAmplifierOnce) {
  Plug(Vga(640, 480));
  PowerOnAndTick();
  ASSERT_EQ(tvp->m_Mode, 7);
  ClearLogs();
  kx::clock::Advance(kx::sec(1));
  EXPECT_TRUE(AmpWrites().empty());

  Plug(Component(1280, 720));
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(AmpWrites(), (Pairs{{0x01, 0x04}, {0x02, 0x04}, {0x03, 0x04}, {0x04, 0x61}}));
  EXPECT_EQ(tvp->m_Mode, 4);
  EXPECT_TRUE(Model().Output().Good());
  ClearLogs();
  kx::clock::Advance(kx::sec(2));
  EXPECT_TRUE(AmpWrites().empty());
  // No signal switches nothing.
  Plug({});
  kx::clock::Advance(kx::sec(1));
  EXPECT_TRUE(AmpWrites().empty());

  Plug(Vga(1280, 1024));
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(AmpWrites(), (Pairs{{0x01, 0x06}, {0x02, 0x06}, {0x03, 0x06}, {0x04, 0x61}}));
  EXPECT_EQ(tvp->m_Mode, 38);
  EXPECT_EQ(Amp().Setting(), InputKind::Vga);
}

// Power-on sets the amplifier for RGB: a component source seen before it is switched
// back to at the first tick, not left on the RGB setting.
TEST_F(Tvp7002Test, PowerOnAfterAComponentSourceSwitchesTheAmplifierAgain) {
  Plug(Component(1280, 720));
  PowerOnAndTick();
  ASSERT_EQ(Amp().Setting(), InputKind::Component);
  PowerSet(0);
  PowerSet(1);
  EXPECT_EQ(Amp().Setting(), InputKind::Vga);
  EXPECT_EQ(tvp->m_IsRgb, 1u);
  kx::clock::Advance(kx::ms(500));
  EXPECT_EQ(Amp().Setting(), InputKind::Component);
  EXPECT_EQ(tvp->m_Mode, 4);
  EXPECT_TRUE(Model().Output().Good());
}

// A component 720p and a VGA 1280x1024 source, end to end: detected, programmed, and
// the digitizer samples them right.
TEST_F(Tvp7002Test, Component720pAndVga1280x1024EndToEnd) {
  Plug(Component(1280, 720));
  PowerOnAndTick();
  EXPECT_EQ(tvp->m_Mode, 4);
  EXPECT_EQ(Amp().Setting(), InputKind::Component);
  EXPECT_TRUE(Model().Output().Good());
  EXPECT_NEAR(Model().SamplingClockHz(), 74250000.0 * 1000 / 1001, 1000);

  Plug(Vga(1280, 1024));
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(tvp->m_Mode, 38);
  EXPECT_EQ(Amp().Setting(), InputKind::Vga);
  const sim::DigitizerTvp7002::Picture p = Model().Output();
  EXPECT_TRUE(p.Good());
  EXPECT_EQ(p.conversion, sim::DigitizerTvp7002::Conversion::Bt709);
  EXPECT_NEAR(Model().SamplingClockHz(), 108e6, 1000);
}

// ---- bus failures ----------------------------------------------------------------------

// A failed line-count read ends the tick: no count of 0 taken for a source of few lines
// (which, from no mode, would program row 1).
TEST_F(Tvp7002Test, AFailedLineCountReadSkipsTheTick) {
  PowerSet(1);
  kx::clock::Advance(kx::ms(500));
  ASSERT_EQ(tvp->m_Mode, TVP7002_NO_MODE);
  Plug(Vga(1280, 1024));
  for (int reg : {0x37, 0x38, 0x3C}) {
    SCOPED_TRACE(reg);
    FailDigitizer(reg, 1);
    ClearLogs();
    kx::clock::Advance(kx::sec(1));
    EXPECT_EQ(tvp->m_Mode, TVP7002_NO_MODE);
    EXPECT_TRUE(Writes().empty()) << Show(Writes());
  }
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(tvp->m_Mode, 38);
}

// A failed sync-status read is no signal; a failed read of 0x1A leaves that register as
// it was instead of writing its nibble over a 0.
TEST_F(Tvp7002Test, FailedStatusIsNoSignalAndAFailedMuxReadWritesNothing) {
  Plug(Vga(1280, 1024));
  PowerOnAndTick();
  ASSERT_EQ(tvp->m_Mode, 38);
  FailDigitizer(0x14, 1);
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(tvp->m_Mode, TVP7002_NO_MODE);

  FailDigitizer(0x1A, 1);
  ClearLogs();
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(tvp->m_Mode, 38);
  EXPECT_EQ(IndexOf(Writes(), 0x1A), Writes().size());
  EXPECT_EQ(Reg(0x1A), 0xC2);
  EXPECT_TRUE(Model().Output().Good());
}

// ---- mends: the mode index, ticks against power changes ---------------------------------

TEST_F(Tvp7002Test, AModeOutsideTheTableIsNeverProgrammed) {
  Plug(Vga(640, 480));
  PowerSet(1);
  for (LONG mode : {TVP7002_NO_MODE, 56, -1, 0x7FFFFFFF, static_cast<LONG>(0x80000000)}) {
    ClearLogs();
    const NTSTATUS status = Do([&](CBrixVDecoderTVP7002& t) {
      t.m_Mode = mode;
      return t.ProgramMode();
    });
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_STATE) << mode;
    EXPECT_TRUE(Model().AccessLog().empty()) << mode;
  }
  // A tick from such a mode searches from row 1.
  for (LONG mode : {-1, 56, 1000}) {
    const LONG found = Do([&](CBrixVDecoderTVP7002& t) {
      t.m_Mode = mode;
      return t.DetectMode();
    });
    EXPECT_EQ(found, 7) << mode;
  }
}

// A power change waits for the tick in progress: none of its writes lands between the
// tick's, and the tick writes nothing after it.
TEST_F(Tvp7002Test, APowerChangeNeverOverlapsARunningTick) {
  for (ULONG on : {0u, 1u}) {
    SCOPED_TRACE(on ? "power on" : "power off");
    Plug({});
    PowerOnAndTick();
    ASSERT_EQ(tvp->m_Mode, TVP7002_NO_MODE);
    // The next tick finds the source and stops at the read of 0x1A in its programming.
    Plug(Vga(1280, 1024));
    board->HoldI2cRead(0, sim::kDigitizerAddress, 0x1A);
    ASSERT_TRUE(kx::clock::RunUntil([&] { return board->I2cReadHeld(); }, kx::sec(2)));
    ClearLogs();
    auto done = Begin([on](CBrixVDecoderTVP7002& t) { t.PowerSet(on, nullptr); });
    kx::clock::Advance(kx::ms(100));
    EXPECT_FALSE(done->load());
    EXPECT_TRUE(Writes().empty()) << Show(Writes());
    board->ReleaseI2cRead();
    ASSERT_TRUE(kx::clock::RunUntil([&] { return done->load(); }, kx::sec(2)));

    const Pairs writes = Writes();
    // The tick's last write (0x2C of its programming), then the power change.
    const size_t tickEnd = IndexOf(writes, 0x2C, 0x50);
    ASSERT_LT(tickEnd, writes.size()) << Show(writes);
    for (size_t i = 0; i < tickEnd; ++i) EXPECT_NE(writes[i].first, 0x0F) << Show(writes);
    if (on) {
      EXPECT_EQ(IndexOf(writes, 0x01, 0x67), tickEnd + 1) << Show(writes);  // the initialisation begins
      EXPECT_EQ(tvp->m_Mode, 19);
    } else {
      EXPECT_EQ(Pairs(writes.begin() + tickEnd + 1, writes.end()), (Pairs{{0x0F, 0x2C}, {0x17, 0x01}}));
      kx::clock::Advance(kx::sec(3));
      EXPECT_EQ(Writes().size(), writes.size());
    }
    PowerSet(0);
  }
}

// Stopping right after power-on waits for nothing: no tick is running.
TEST_F(Tvp7002Test, StoppingRightAfterPowerOnReturnsAtOnce) {
  Plug(Vga(640, 480));
  PowerSet(1);
  const kx::Ticks before = kx::clock::Now();
  Do([](CBrixVDecoderTVP7002& t) { t.StopTimer(); });
  EXPECT_EQ(kx::clock::Now(), before);
  ClearLogs();
  kx::clock::Advance(kx::sec(3));
  EXPECT_TRUE(Model().AccessLog().empty());

  PowerSet(1);
  const kx::Ticks again = kx::clock::Now();
  PowerSet(0);
  EXPECT_EQ(kx::clock::Now(), again);
}

// An expiry that came while a tick was held, still pending when the timer is stopped,
// runs no tick afterwards.
TEST_F(Tvp7002Test, AnExpiryPendingAtStopRunsNoTick) {
  Plug(Vga(640, 480));
  PowerOnAndTick();
  ASSERT_EQ(tvp->m_Mode, 7);
  board->HoldI2cRead(0, sim::kDigitizerAddress, 0x14);
  ASSERT_TRUE(kx::clock::RunUntil([&] { return board->I2cReadHeld(); }, kx::sec(2)));
  kx::clock::Advance(kx::sec(1));  // the next expiry, while the tick waits on the bus
  ClearLogs();
  auto done = Begin([](CBrixVDecoderTVP7002& t) { t.StopTimer(); });
  kx::clock::Advance(kx::ms(10));
  board->ReleaseI2cRead();
  ASSERT_TRUE(kx::clock::RunUntil([&] { return done->load(); }, kx::sec(2)));
  kx::clock::Advance(kx::sec(3));
  EXPECT_EQ(ReadsOf(0x14), 0u);
}

// An expiry the thread took while a power-on waited for the object belongs to the old
// arming: the first tick still comes 500 ms after the power-on.
TEST_F(Tvp7002Test, AnExpiryTakenWhileAPowerOnWaitedRunsNoEarlyTick) {
  Plug(Vga(640, 480));
  PowerOnAndTick();
  ASSERT_EQ(tvp->m_Mode, 7);
  kx::clock::Advance(kx::ms(600));  // 400 ms before the next tick
  // A detection called directly holds the object, stopped at its status read; a
  // power-on waits for it, then the tick's expiry comes and waits behind the power-on.
  board->HoldI2cRead(0, sim::kDigitizerAddress, 0x14);
  auto detected = Begin([](CBrixVDecoderTVP7002& t) { t.DetectMode(); });
  ASSERT_TRUE(kx::clock::RunUntil([&] { return board->I2cReadHeld(); }, kx::ms(10)));
  auto powered = Begin([](CBrixVDecoderTVP7002& t) { t.PowerSet(1, nullptr); });
  kx::clock::Advance(kx::ms(400));
  EXPECT_FALSE(powered->load());
  ClearLogs();
  board->ReleaseI2cRead();
  ASSERT_TRUE(kx::clock::RunUntil([&] { return powered->load() && detected->load(); }, kx::sec(1)));
  EXPECT_EQ(ReadsOf(0x14), 0u);
  kx::clock::Advance(kx::ms(499));
  EXPECT_EQ(ReadsOf(0x14), 0u);
  kx::clock::Advance(kx::ms(1));
  EXPECT_EQ(ReadsOf(0x14), 1u);
}

// Destroying the object during a tick waits for the tick; nothing runs afterwards.
TEST_F(Tvp7002Test, DestructionWaitsForTheTickInProgress) {
  Plug(Vga(640, 480));
  PowerOnAndTick();
  board->HoldI2cRead(0, sim::kDigitizerAddress, 0x37);
  ASSERT_TRUE(kx::clock::RunUntil([&] { return board->I2cReadHeld(); }, kx::sec(2)));
  CBrixVDecoderTVP7002* object = tvp;
  tvp = nullptr;
  auto done = std::make_shared<std::atomic<bool>>(false);
  kx::StartThread("delete", [object, done] {
    delete object;
    *done = true;
  });
  kx::clock::Advance(kx::ms(100));
  EXPECT_FALSE(done->load());
  board->ReleaseI2cRead();
  ASSERT_TRUE(kx::clock::RunUntil([&] { return done->load(); }, kx::sec(2)));
  ClearLogs();
  kx::clock::Advance(kx::sec(3));
  EXPECT_TRUE(Model().AccessLog().empty());
}

}  // namespace
}  // namespace drivertest
