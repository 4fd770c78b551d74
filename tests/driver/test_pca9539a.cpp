// The second board's GPIO expander object on the simulated board: the register traffic
// of one pin change (direction before level, only the addressed bit), the board's pin
// sequences with their timings in virtual time, both initialisation forms and the
// shadows, out-of-range pins refused without traffic, and where a bus failure stops
// each operation.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/driver/pca9539a_rig.h"

namespace sim {
// Found by argument lookup for the pin log's failure messages.
static void PrintTo(const PinEvent& e, std::ostream* os) {
  *os << "{" << e.at << ", P" << e.pin / 8 << "." << e.pin % 8 << (e.output ? " out " : " in ")
      << (e.level ? "high" : "low") << "}";
}
}  // namespace sim

namespace drivertest {
namespace {

using Accesses = std::vector<ExpanderAccess>;

// A pin as the board sees it after a change: pin index (port * 8 + pin), driven or
// an input, level.
struct Pin {
  uint8_t pin;
  bool output;
  bool level;
};
constexpr bool kOut = true, kIn = false, kHigh = true, kLow = false;

std::vector<sim::PinEvent> Events(sim::Ticks at, const std::vector<Pin>& pins) {
  std::vector<sim::PinEvent> events;
  for (const Pin& p : pins) events.push_back({at, p.pin, p.output, p.level});
  return events;
}

class Pca9539aTest : public ExpanderRig {
 protected:
  // Brings the chip to the given registers (levels first) and forgets the traffic.
  void Preset(uint8_t cfg0, uint8_t cfg1, uint8_t out0, uint8_t out1) {
    ASSERT_EQ(Do([=](CPCA9539A& e) { return e.HardwareInit(cfg0, cfg1, out0, out1); }), STATUS_SUCCESS);
    tap->Take();
    board->ClearLogs();
  }
  void ExpectShadows(uint8_t cfg0, uint8_t cfg1, uint8_t out0, uint8_t out1) {
    EXPECT_EQ(expander->CfgP0, cfg0);
    EXPECT_EQ(expander->CfgP1, cfg1);
    EXPECT_EQ(expander->OutputP0, out0);
    EXPECT_EQ(expander->OutputP1, out1);
  }
};

// ---- one pin change ----------------------------------------------------------------------

struct PinCase {
  const char* name;
  uint8_t cfg0, cfg1, out0, out1;  // before
  ULONG port, number, direction, value;
  uint8_t cfgAfter, outAfter;      // the addressed port's registers
  std::vector<Pin> pins;           // the board's pin changes, in order
};

void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

const PinCase kPinCases[] = {
    // From power-on (all inputs, outputs latched high): the pin is driven with its
    // old output bit (high) until the level write pulls it low.
    {"p0_6_low_from_power_on", 0xFF, 0xFF, 0xFF, 0xFF, 0, 6, 0, 0, 0xBF, 0xBF, {{6, kOut, kHigh}, {6, kOut, kLow}}},
    {"input_becomes_output_high_others_kept", 0x5A, 0x00, 0xA5, 0x00, 0, 3, 0, 1, 0x52, 0xAD,
     {{3, kOut, kLow}, {3, kOut, kHigh}}},
    {"value_2_drives_low", 0x00, 0x00, 0xFF, 0xFF, 0, 2, 0, 2, 0x00, 0xFB, {{2, kOut, kLow}}},
    {"direction_1_makes_an_input", 0x00, 0x00, 0x00, 0x00, 0, 7, 1, 1, 0x80, 0x80, {{7, kIn, kHigh}}},
    {"any_other_direction_is_output", 0xFF, 0xFF, 0x00, 0x00, 0, 0, 5, 1, 0xFE, 0x01,
     {{0, kOut, kLow}, {0, kOut, kHigh}}},
    {"p1_7_receivers_power", 0xFF, 0xFF, 0xFF, 0xFF, 1, 7, 0, 0, 0x7F, 0x7F, {{15, kOut, kHigh}, {15, kOut, kLow}}},
    {"any_nonzero_port_is_port_1", 0xFF, 0xFF, 0x00, 0x00, 9, 1, 0, 1, 0xFD, 0x02, {{9, kOut, kLow}, {9, kOut, kHigh}}},
    {"pin_already_set_still_written", 0x00, 0x00, 0x40, 0x00, 0, 6, 0, 1, 0x00, 0x40, {}},
};

class Pca9539aPinTest : public Pca9539aTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(Pca9539aPinTest, DirectionThenLevelOnlyTheAddressedBit) {
  const PinCase& c = GetParam();
  Preset(c.cfg0, c.cfg1, c.out0, c.out1);
  const sim::Ticks at = kx::clock::Now();
  EXPECT_EQ(SetGpio(c.port, c.number, c.direction, c.value), STATUS_SUCCESS);

  const bool port1 = c.port != 0;
  const uint8_t cfgReg = port1 ? PCA9539A_CFG_P1 : PCA9539A_CFG_P0;
  const uint8_t outReg = port1 ? PCA9539A_OUTPUT_P1 : PCA9539A_OUTPUT_P0;
  const uint8_t cfgBefore = port1 ? c.cfg1 : c.cfg0;
  const uint8_t outBefore = port1 ? c.out1 : c.out0;
  EXPECT_EQ(tap->Take(), (Accesses{Rd(cfgReg, cfgBefore), Wr(cfgReg, c.cfgAfter), Rd(outReg, outBefore),
                                   Wr(outReg, c.outAfter)}));
  EXPECT_EQ(Reg(cfgReg), c.cfgAfter);
  EXPECT_EQ(Reg(outReg), c.outAfter);
  // The other port is not touched.
  EXPECT_EQ(Reg(port1 ? PCA9539A_CFG_P0 : PCA9539A_CFG_P1), port1 ? c.cfg0 : c.cfg1);
  EXPECT_EQ(Reg(port1 ? PCA9539A_OUTPUT_P0 : PCA9539A_OUTPUT_P1), port1 ? c.out0 : c.out1);
  EXPECT_EQ(board->ExpanderLog(), Events(at, c.pins));
  // A pin change leaves the shadows of the last initialisation.
  ExpectShadows(c.cfg0, c.cfg1, c.out0, c.out1);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pca9539aPinTest, ::testing::ValuesIn(kPinCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the board's pin sequences, in virtual time --------------------------------------------

struct Step {
  ULONG port, number, value;
  ULONG waitUs;  // after the pin change
};
struct TimedPin {
  sim::Ticks after;  // since the sequence began
  Pin pin;
};
struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<TimedPin> pins;  // from power-on: every pin an input, pulled high
  uint8_t cfg0, out0;          // afterwards
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

constexpr ULONG k1ms = 1000, k10ms = 10000, k100ms = 100000;
constexpr sim::Ticks T0 = 0;

const SequenceCase kSequences[] = {
    {"converter_reset",
     {{0, 4, 1, k1ms}, {0, 4, 0, k1ms}, {0, 4, 1, k1ms}},
     {{T0, {4, kOut, kHigh}}, {kx::ms(1), {4, kOut, kLow}}, {kx::ms(2), {4, kOut, kHigh}}},
     0xEF, 0xFF},
    {"converter_power_down",
     {{0, 4, 0, 0}, {0, 3, 1, 0}},
     {{T0, {4, kOut, kHigh}}, {T0, {4, kOut, kLow}}, {T0, {3, kOut, kHigh}}},
     0xE7, 0xEF},
    {"converter_pass_through", {{0, 3, 0, 0}}, {{T0, {3, kOut, kHigh}}, {T0, {3, kOut, kLow}}}, 0xF7, 0xF7},
    {"converter_conversion", {{0, 3, 1, 0}}, {{T0, {3, kOut, kHigh}}}, 0xF7, 0xFF},
    {"codec_reset",
     {{0, 5, 1, k10ms}, {0, 5, 0, k10ms}, {0, 5, 1, k10ms}},
     {{T0, {5, kOut, kHigh}}, {kx::ms(10), {5, kOut, kLow}}, {kx::ms(20), {5, kOut, kHigh}}},
     0xDF, 0xFF},
    {"receiver_reset",
     {{0, 6, 1, k10ms}, {0, 6, 0, k10ms}, {0, 6, 1, k10ms}},
     {{T0, {6, kOut, kHigh}}, {kx::ms(10), {6, kOut, kLow}}, {kx::ms(20), {6, kOut, kHigh}}},
     0xBF, 0xFF},
    {"receiver_held_in_reset", {{0, 6, 0, k10ms}}, {{T0, {6, kOut, kHigh}}, {T0, {6, kOut, kLow}}}, 0xBF, 0xBF},
    {"input_type_hdmi",
     {{0, 0, 1, 0}, {0, 1, 1, 0}, {0, 0, 1, 0}, {0, 1, 0, 0}},
     {{T0, {0, kOut, kHigh}}, {T0, {1, kOut, kHigh}}, {T0, {1, kOut, kLow}}},
     0xFC, 0xFD},
    {"input_type_analog",
     {{0, 0, 1, 0}, {0, 1, 1, 0}, {0, 0, 0, 0}, {0, 1, 1, 0}},
     {{T0, {0, kOut, kHigh}}, {T0, {1, kOut, kHigh}}, {T0, {0, kOut, kLow}}},
     0xFC, 0xFE},
    {"hdmi_hot_plug",
     {{0, 2, 0, k10ms}, {0, 2, 1, k100ms}, {0, 2, 0, 0}},
     {{T0, {2, kOut, kHigh}}, {T0, {2, kOut, kLow}}, {kx::ms(10), {2, kOut, kHigh}}, {kx::ms(110), {2, kOut, kLow}}},
     0xFB, 0xFB},
};

class Pca9539aSequenceTest : public Pca9539aTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(Pca9539aSequenceTest, PinChangesAtTheirTimes) {
  const SequenceCase& c = GetParam();
  const sim::Ticks start = kx::clock::Now();
  Run([&] {
    for (const Step& s : c.steps) {
      ASSERT_EQ(expander->SetGPIO(s.port, s.number, kPca9539aOutput, s.value), STATUS_SUCCESS);
      if (s.waitUs) services->DelayMicroseconds(s.waitUs, 0);
    }
  });
  std::vector<sim::PinEvent> expected;
  for (const TimedPin& t : c.pins) expected.push_back({start + t.after, t.pin.pin, t.pin.output, t.pin.level});
  EXPECT_EQ(board->ExpanderLog(), expected);
  EXPECT_EQ(Reg(PCA9539A_CFG_P0), c.cfg0);
  EXPECT_EQ(Reg(PCA9539A_OUTPUT_P0), c.out0);
  EXPECT_EQ(Reg(PCA9539A_CFG_P1), 0xFF);
  EXPECT_EQ(Reg(PCA9539A_OUTPUT_P1), 0xFF);
}

INSTANTIATE_TEST_SUITE_P(Board, Pca9539aSequenceTest, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// The board power-up's step: the receivers' power-down pin P1.7 turns into an output
// driven low with no high glitch (level first, then direction), the shadows untouched.
TEST_F(Pca9539aTest, ReceiversPoweredLevelBeforeDirection) {
  const sim::Ticks at = kx::clock::Now();
  EXPECT_EQ(Do([](CPCA9539A& e) { return e.UpdateRegister(PCA9539A_OUTPUT_P1, 0x80, 0); }), STATUS_SUCCESS);
  EXPECT_EQ(Do([](CPCA9539A& e) { return e.UpdateRegister(PCA9539A_CFG_P1, 0x80, 0); }), STATUS_SUCCESS);
  EXPECT_EQ(tap->Take(), (Accesses{Rd(3, 0xFF), Wr(3, 0x7F), Rd(7, 0xFF), Wr(7, 0x7F)}));
  EXPECT_EQ(board->ExpanderLog(), Events(at, {{15, kOut, kLow}}));
  ExpectShadows(0xFF, 0xFF, 0xFF, 0xFF);
}

// ---- out-of-range pins -----------------------------------------------------------------------

class Pca9539aBadPinTest : public Pca9539aTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(Pca9539aBadPinTest, RefusedWithoutBusAccess) {
  const uint64_t before = board->I2c(0).Accesses();
  for (ULONG port : {0u, 1u}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(SetGpio(port, GetParam(), kPca9539aOutput, 0), STATUS_INVALID_PARAMETER);
  }
  EXPECT_EQ(board->I2c(0).Accesses(), before);
  EXPECT_TRUE(board->ExpanderLog().empty());
}

// 0x100 and 0x106 would reach pins 0 and 6 if the number were cut to a byte.
INSTANTIATE_TEST_SUITE_P(Numbers, Pca9539aBadPinTest, ::testing::Values(8u, 9u, 255u, 0x100u, 0x106u, 0xFFFFFFFFu));

// ---- bus failures in a pin change --------------------------------------------------------

struct PinFailCase {
  const char* name;
  uint8_t reg;   // the register whose access fails
  uint32_t nth;  // 1: its read, 2: its write
  size_t reached;  // accesses that reached the chip before the failure
  uint8_t cfgAfter, outAfter;
};

void PrintTo(const PinFailCase& c, std::ostream* os) { *os << c.name; }

// SetGPIO(0.6, output, low) from power-on.
const PinFailCase kPinFails[] = {
    {"direction_read", PCA9539A_CFG_P0, 1, 0, 0xFF, 0xFF},
    {"direction_write", PCA9539A_CFG_P0, 2, 1, 0xFF, 0xFF},
    // The pin has its new direction but still its old level.
    {"level_read", PCA9539A_OUTPUT_P0, 1, 2, 0xBF, 0xFF},
    {"level_write", PCA9539A_OUTPUT_P0, 2, 3, 0xBF, 0xFF},
};

class Pca9539aPinFailTest : public Pca9539aTest, public ::testing::WithParamInterface<PinFailCase> {};

TEST_P(Pca9539aPinFailTest, StopsAtTheFailingStepAndReleasesTheBus) {
  const PinFailCase& c = GetParam();
  FailExpander(c.reg, c.nth);
  EXPECT_EQ(SetGpio(0, 6, kPca9539aOutput, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(tap->Take().size(), c.reached);
  EXPECT_EQ(Reg(PCA9539A_CFG_P0), c.cfgAfter);
  EXPECT_EQ(Reg(PCA9539A_OUTPUT_P0), c.outAfter);

  // Another thread gets the bus at once: the failure left the access mutex free.
  EXPECT_EQ(SetGpio(0, 6, kPca9539aOutput, 0), STATUS_SUCCESS);
  EXPECT_EQ(Reg(PCA9539A_CFG_P0), 0xBF);
  EXPECT_EQ(Reg(PCA9539A_OUTPUT_P0), 0xBF);
}

INSTANTIATE_TEST_SUITE_P(Steps, Pca9539aPinFailTest, ::testing::ValuesIn(kPinFails),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the initialisation forms ------------------------------------------------------------

// Both forms take OUTPUT_P0, OUTPUT_P1, CFG_P0, CFG_P1 in this order; the parameter is
// the index of the register whose access fails (4: none).
constexpr uint8_t kInitRegs[4] = {PCA9539A_OUTPUT_P0, PCA9539A_OUTPUT_P1, PCA9539A_CFG_P0, PCA9539A_CFG_P1};
constexpr uint8_t kInitValues[4] = {0x12, 0x34, 0x56, 0x78};

std::string FailName(const ::testing::TestParamInfo<int>& info) {
  static const char* const names[] = {"fail_output_p0", "fail_output_p1", "fail_cfg_p0", "fail_cfg_p1", "all"};
  return names[info.param];
}

class Pca9539aInitTest : public Pca9539aTest, public ::testing::WithParamInterface<int> {
 protected:
  // What the shadows hold afterwards: the values up to the failing register, 0xFF after.
  uint8_t Expected(int index) const { return index < GetParam() ? kInitValues[index] : 0xFF; }
  void ExpectInitShadows() { ExpectShadows(Expected(2), Expected(3), Expected(0), Expected(1)); }
  NTSTATUS ExpectedStatus() const { return GetParam() == 4 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; }
};

TEST_P(Pca9539aInitTest, ReadBackFillsTheShadowsInOrder) {
  Run([&] {
    for (int i = 0; i < 4; ++i) ASSERT_EQ(expander->WriteRegister(kInitRegs[i], kInitValues[i]), STATUS_SUCCESS);
  });
  tap->Take();
  board->ClearLogs();
  if (GetParam() < 4) FailExpander(kInitRegs[GetParam()], 1);

  EXPECT_EQ(Do([](CPCA9539A& e) { return e.HardwareInit(); }), ExpectedStatus());
  Accesses reads;
  for (int i = 0; i < GetParam(); ++i) reads.push_back(Rd(kInitRegs[i], kInitValues[i]));
  EXPECT_EQ(tap->Take(), reads);
  ExpectInitShadows();
  EXPECT_TRUE(board->ExpanderLog().empty());
}

TEST_P(Pca9539aInitTest, WriteFormLevelsBeforeDirections) {
  if (GetParam() < 4) FailExpander(kInitRegs[GetParam()], 1);
  EXPECT_EQ(Do([](CPCA9539A& e) {
              return e.HardwareInit(kInitValues[2], kInitValues[3], kInitValues[0], kInitValues[1]);
            }),
            ExpectedStatus());
  Accesses writes;
  for (int i = 0; i < GetParam(); ++i) writes.push_back(Wr(kInitRegs[i], kInitValues[i]));
  EXPECT_EQ(tap->Take(), writes);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Reg(kInitRegs[i]), Expected(i)) << "register " << int(kInitRegs[i]);
  ExpectInitShadows();
}

INSTANTIATE_TEST_SUITE_P(Failures, Pca9539aInitTest, ::testing::Range(0, 5), FailName);

}  // namespace
}  // namespace drivertest
