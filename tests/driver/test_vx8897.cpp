// The frame-rate converter object on the simulated board, through the real bus
// adapter, I2C access object and bridge: the skip rule of ENABLE_SCALER, the fourteen
// register programs as they reach the chip (order, values, the commit 50 ms after the
// last write in virtual time, and the converter model taking them), the expander pin
// sequences of each mode, and what a failure reports. Then a capture through the
// converter on a started device, in virtual time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "driver/source/avs_capture/bus_adapter.h"
#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/chips/pca9539a.h"
#include "driver/source/avs_capture/chips/vx8897.h"
#include "driver/source/avs_capture/i2c_access.h"
#include "driver/source/avs_capture/os_services.h"
#include "tests/driver/capture_pin_rig.h"
#include "tests/driver/chip_tap.h"
#include "tests/driver/on_layer.h"
#include "tests/driver/usb_board_rig.h"

namespace drivertest {
namespace {

std::string Text(const std::vector<TappedAccess>& log) {
  std::string text;
  for (const TappedAccess& a : log) {
    char item[16];
    std::snprintf(item, sizeof item, "%s%c %02x %02x", text.empty() ? "" : ", ", a.write ? 'w' : 'r', a.reg,
                  a.value);
    text += item;
  }
  return text;
}

// A pin change the expander made, without its time.
struct Pin {
  uint8_t pin;
  bool output, level;
  bool operator==(const Pin&) const = default;
};
void PrintTo(const Pin& p, std::ostream* os) {
  *os << "P0." << int(p.pin) << (p.output ? " out " : " in ") << (p.level ? "high" : "low");
}

class Vx8897Test : public UsbBoardRig {
 protected:
  void SetUp() override {
    UsbBoardRig::SetUp();
    sim::BoardConfig config;
    config.boardFlags = sim::kBoardFlagConverter;
    PlugAndOpen(config);
    ASSERT_NE(board->Converter(), nullptr);
    tap = std::make_unique<ChipTap>(board->Converter());
    board->AttachChip(0, sim::kConverterAddress, tap.get());
    Run([&] {
      access = new (NonPagedPool, kKrel) CI2CAccess(usb, bridge, nullptr);
      adapter = new (NonPagedPool, kKrel) CBusAdapter(access);
      services = new (NonPagedPool, kKrel) COsServices();
      device = new (NonPagedPool, kKrel) CCaptureDevice(nullptr);
      ASSERT_TRUE(access && adapter && services && device);
      device->m_ENABLE_SCALER = 1;
      expander = new (NonPagedPool, kKrel)
          CPCA9539A(services, adapter, PCA9539A_I2C_ADDRESS, 0xFF, 0xFF, 0xFF, 0xFF);
      ASSERT_NE(expander, nullptr);
      scaler = new (NonPagedPool, kKrel) CVX8897(services, adapter, device, VX8897_I2C_ADDRESS, expander);
      ASSERT_NE(scaler, nullptr);
    });
    board->ClearLogs();
  }
  void TearDown() override {
    Run([&] {
      if (scaler) scaler->Destroy(1);
      if (expander) expander->Destroy(1);
      if (device) delete device;
      if (services) services->Destroy(1);
      if (adapter) adapter->Destroy(1);
      if (access) access->Release();
    });
    UsbBoardRig::TearDown();
  }

  template <typename Fn>
  auto Do(Fn fn) {
    return OnLayer([&] { return fn(*scaler); });
  }
  // The converter's pins as the board saw them change.
  std::vector<Pin> ConverterPins() const {
    std::vector<Pin> pins;
    for (const sim::PinEvent& e : board->ExpanderLog()) {
      if (e.pin == sim::kConverterPathPin || e.pin == sim::kConverterResetPin)
        pins.push_back({e.pin, e.output, e.level});
    }
    return pins;
  }
  uint64_t BusAccesses() { return board->I2c(0).Accesses(); }

  std::unique_ptr<ChipTap> tap;
  CI2CAccess* access = nullptr;
  CBusAdapter* adapter = nullptr;
  COsServices* services = nullptr;
  CCaptureDevice* device = nullptr;
  CPCA9539A* expander = nullptr;
  CVX8897* scaler = nullptr;
};

constexpr uint8_t kReset = sim::kConverterResetPin;
constexpr uint8_t kPath = sim::kConverterPathPin;

// ---- register access and the skip rule ----

TEST_F(Vx8897Test, RegistersGoToAddress30OnTheFirstBus) {
  EXPECT_EQ(Do([](CVX8897& c) { return c.WriteRegister(0x8A, 0x5A); }), STATUS_SUCCESS);
  UCHAR value = 0;
  EXPECT_EQ(Do([&](CVX8897& c) { return c.ReadRegister(0x8A, &value); }), STATUS_SUCCESS);
  EXPECT_EQ(value, 0x5A);
  EXPECT_EQ(Text(tap->Take()), "w 8a 5a, r 8a 5a");
  // A refused read leaves the caller's byte alone.
  board->FailI2c(0, {sim::kConverterAddress, -1, 0});
  value = 0x33;
  EXPECT_NE(Do([&](CVX8897& c) { return c.ReadRegister(0x8A, &value); }), STATUS_SUCCESS);
  EXPECT_NE(Do([](CVX8897& c) { return c.WriteRegister(0x8A, 0); }), STATUS_SUCCESS);
  EXPECT_EQ(value, 0x33);
}

TEST_F(Vx8897Test, WithEnableScalerOffNothingReachesTheBusAndEveryAccessSucceeds) {
  device->m_ENABLE_SCALER = 0;
  const uint64_t before = BusAccesses();
  EXPECT_EQ(Do([](CVX8897& c) { return c.WriteRegister(0x02, 0xF1); }), STATUS_SUCCESS);
  // A skipped read gives a defined 0, not what the byte held.
  UCHAR value = 0x5A;
  EXPECT_EQ(Do([&](CVX8897& c) { return c.ReadRegister(0x8A, &value); }), STATUS_SUCCESS);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(Do([](CVX8897& c) { return c.SetAllOutputMode(1); }), STATUS_SUCCESS);
  EXPECT_EQ(Do([](CVX8897& c) { return c.SetParam(2); }), 1);
  EXPECT_EQ(BusAccesses(), before);
  EXPECT_TRUE(tap->Take().empty());
  EXPECT_EQ(board->Converter()->Commits(), 0u);
  // The pins are not gated: the converter is still reset and switched.
  EXPECT_EQ(Do([](CVX8897& c) { return c.SetMode(kVx8897Convert); }), STATUS_SUCCESS);
  EXPECT_EQ(scaler->Mode, kVx8897Convert);
  EXPECT_FALSE(ConverterPins().empty());
  EXPECT_TRUE(tap->Take().empty());
  // Without a device there is no gate.
  scaler->Device = nullptr;
  EXPECT_EQ(Do([](CVX8897& c) { return c.WriteRegister(0x02, 0xF1); }), STATUS_SUCCESS);
  EXPECT_EQ(Text(tap->Take()), "w 02 f1");
}

TEST_F(Vx8897Test, AllOutputModeSetsAndClearsBothBits) {
  board->Converter()->Set(0x8A, 0x41);
  board->Converter()->Set(0x0D, 0x07);
  EXPECT_EQ(Do([](CVX8897& c) { return c.SetAllOutputMode(1); }), STATUS_SUCCESS);
  EXPECT_EQ(Text(tap->Take()), "r 8a 41, w 8a 43, r 0d 07, w 0d 87");
  EXPECT_EQ(Do([](CVX8897& c) { return c.SetAllOutputMode(0); }), STATUS_SUCCESS);
  EXPECT_EQ(Text(tap->Take()), "r 8a 43, w 8a 41, r 0d 87, w 0d 07");
  // The first failing access ends it.
  board->FailI2c(0, {sim::kConverterAddress, 0x0D, 0});
  EXPECT_NE(Do([](CVX8897& c) { return c.SetAllOutputMode(1); }), STATUS_SUCCESS);
  EXPECT_EQ(Text(tap->Take()), "r 8a 41, w 8a 43");
}

// ---- the register programs ----

// What one program wrote, by register, and when.
struct Written {
  std::vector<TappedAccess> log;
  std::map<uint8_t, uint8_t> values;  // configuration registers 0x02..0xFF
};

class Vx8897Programs : public Vx8897Test {
 protected:
  Written Run(LONG program) {
    Written w;
    EXPECT_EQ(Do([=](CVX8897& c) { return c.SetParam(program); }), 1) << "program " << program;
    w.log = tap->Take();
    for (size_t i = 1; i + 1 < w.log.size(); ++i) w.values[w.log[i].reg] = w.log[i].value;
    return w;
  }
};

TEST_F(Vx8897Programs, EachWrites251RegistersInOrderAndCommits50msAfterTheLast) {
  const std::set<uint8_t> left = {0x15, 0x1C, 0x74, 0xB9, 0xBA};
  std::vector<uint8_t> order;
  for (int reg = 0x02; reg <= 0xFF; ++reg) {
    if (!left.count(static_cast<uint8_t>(reg))) order.push_back(static_cast<uint8_t>(reg));
  }
  ASSERT_EQ(order.size(), 249u);
  for (LONG program = 1; program <= 14; ++program) {
    SCOPED_TRACE(testing::Message() << "program " << program);
    const uint32_t commits = board->Converter()->Commits();
    const Written w = Run(program);
    ASSERT_EQ(w.log.size(), 251u);
    EXPECT_EQ(scaler->Param, program);
    EXPECT_TRUE(std::all_of(w.log.begin(), w.log.end(), [](const TappedAccess& a) { return a.write; }));
    EXPECT_EQ(w.log.front().reg, 0x01);
    EXPECT_EQ(w.log.front().value, 0x00);
    EXPECT_EQ(w.log.back().reg, 0x01);
    EXPECT_EQ(w.log.back().value, 0xA5);
    std::vector<uint8_t> regs;
    for (size_t i = 1; i + 1 < w.log.size(); ++i) regs.push_back(w.log[i].reg);
    EXPECT_EQ(regs, order);
    // The commit comes 50 ms after the last configuration write, and the model takes it.
    const sim::Ticks gap = w.log.back().at - w.log[w.log.size() - 2].at;
    EXPECT_GE(gap, kx::ms(50));
    EXPECT_LT(gap, kx::ms(51));
    EXPECT_EQ(board->Converter()->Commits(), commits + 1);
    // Both all-output bits end clear.
    EXPECT_EQ(w.values.at(0x0D), 0x07);
    EXPECT_EQ(w.values.at(0x8A), 0x00);
  }
}

TEST_F(Vx8897Programs, ValuesKeepTheTellingRowsTheSharedValuesAndTheDifferences) {
  std::map<LONG, std::map<uint8_t, uint8_t>> v;
  for (LONG program = 1; program <= 14; ++program) v[program] = Run(program).values;

  struct Row {
    std::vector<uint8_t> regs;
    uint8_t values[14];
  };
  const Row telling[] = {
      {{0x07}, {0xC7, 0xC8, 0x96, 0xC8, 0x96, 0xC8, 0xC8, 0xC8, 0xC8, 0xC8, 0xD2, 0xC8, 0xC8, 0xC8}},
      {{0x08, 0x0A}, {0x20, 0x60, 0x60, 0x62, 0x62, 0x62, 0x6A, 0x67, 0x61, 0x60, 0x66, 0x67, 0x67, 0x67}},
      {{0x09, 0x0B}, {0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x80, 0x45, 0x24, 0x0E, 0x61, 0x68, 0x80, 0x4E}},
      {{0x11}, {0xE0, 0xE0, 0xE0, 0x40, 0x40, 0xE0, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40}},
      {{0x17}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {{0x82}, {0x40, 0x40, 0x40, 0x40, 0x40, 0x00, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40}},
      {{0xA5}, {0x7F, 0x80, 0x7F, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
      {{0xA6}, {0xFF, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Row& row : telling) {
    for (uint8_t reg : row.regs) {
      for (LONG p = 1; p <= 14; ++p)
        EXPECT_EQ(v[p].at(reg), row.values[p - 1]) << "register " << int(reg) << " program " << p;
    }
  }
  // Values of the same register in every program.
  const std::pair<uint8_t, uint8_t> shared[] = {{0x02, 0xF1}, {0x04, 0x1C}, {0x05, 0x80}, {0x06, 0x2E},
                                                {0xFD, 0x70}, {0xFE, 0x6C}, {0xFF, 0x0C}};
  for (const auto& [reg, value] : shared) {
    for (LONG p = 1; p <= 14; ++p) EXPECT_EQ(v[p].at(reg), value) << "register " << int(reg) << " program " << p;
  }

  // 188 registers are the same in all fourteen; these 61 are not.
  std::set<uint8_t> varying;
  for (const auto& [reg, value] : v[1]) {
    for (LONG p = 2; p <= 14; ++p) {
      if (v[p].at(reg) != value) varying.insert(reg);
    }
  }
  std::set<uint8_t> expected;
  for (int r : {0x07, 0x08, 0x09, 0x0A, 0x0B, 0x10, 0x11, 0x12, 0x13, 0x14, 0x16, 0x17, 0x18, 0x1A, 0x1B, 0x1D,
                0x35, 0x3A, 0x45, 0x7E, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8C, 0x8D, 0x8F,
                0x90, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9E, 0x9F, 0xA1, 0xA2, 0xA3, 0xA5, 0xA6, 0xAA,
                0xAC, 0xAD, 0xAE, 0xAF, 0xB7, 0xB8, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xF0})
    expected.insert(static_cast<uint8_t>(r));
  EXPECT_EQ(expected.size(), 61u);
  EXPECT_EQ(varying, expected);
  EXPECT_EQ(v[1].size() - varying.size(), 188u);

  // Registers that always agree.
  const std::vector<std::vector<uint8_t>> groups = {{0x08, 0x0A}, {0x09, 0x0B}, {0x94, 0xA2, 0xDB},
                                                    {0x96, 0x9F, 0xAD, 0xAE}};
  for (const auto& group : groups) {
    for (LONG p = 1; p <= 14; ++p) {
      for (uint8_t reg : group)
        EXPECT_EQ(v[p].at(reg), v[p].at(group[0])) << "register " << int(reg) << " program " << p;
    }
  }

  // Same input, 60p kept against halved; the same size and rates in RGB against 4:2:2.
  struct Pair {
    LONG a, b;
    std::set<uint8_t> differ;
  };
  const Pair pairs[] = {
      {1, 2, {0x07, 0x08, 0x0A, 0x10, 0x3A, 0x45, 0x81, 0x8C, 0x98, 0xA5, 0xA6, 0xAA, 0xAF, 0xF0}},
      {6, 4, {0x11, 0x13, 0x16, 0x17, 0x35, 0x3A, 0x45, 0x81, 0x82, 0x85, 0xA1, 0xA3, 0xDA, 0xDC, 0xDE}},
  };
  for (const Pair& pair : pairs) {
    std::set<uint8_t> differ;
    for (const auto& [reg, value] : v[pair.a]) {
      if (v[pair.b].at(reg) != value) differ.insert(reg);
    }
    EXPECT_EQ(differ, pair.differ) << "programs " << pair.a << " and " << pair.b;
  }
}

// The model reads the size, pixel format and rate the programs carry.
TEST_F(Vx8897Programs, TheConverterTakesEachProgramsSizeFormatAndRate) {
  struct Row {
    LONG program;
    uint32_t width, height;
    bool rgb, halve;
  };
  const Row rows[] = {
      {1, 1920, 1080, false, false}, {2, 1920, 1080, false, true}, {3, 1920, 1080, false, true},
      {4, 1280, 720, false, true},   {5, 1280, 720, false, true},  {6, 1280, 720, true, true},
      {7, 1680, 1050, false, true},  {8, 1440, 900, false, true},  {9, 1360, 768, false, true},
      {10, 1280, 1024, false, true}, {11, 1280, 800, false, true}, {12, 1280, 768, false, true},
      {13, 1024, 768, false, true},  {14, 800, 600, false, true},
  };
  for (const Row& row : rows) {
    Run(row.program);
    EXPECT_EQ(board->Converter()->Committed(), (sim::Vx8897::Program{true, row.width, row.height, row.rgb, row.halve}))
        << "program " << row.program;
  }
}

TEST_F(Vx8897Programs, UnknownNumbersWriteNothingAndAreRemembered) {
  for (LONG program : {0L, 15L, -1L}) {
    EXPECT_EQ(Do([=](CVX8897& c) { return c.SetParam(program); }), 0);
    EXPECT_EQ(scaler->Param, program);
  }
  EXPECT_TRUE(tap->Take().empty());
}

TEST_F(Vx8897Programs, FailedWritesReportFailureAfterAllAreTried) {
  // The chip refuses one configuration register: the rest and the commit still go out.
  board->FailI2c(0, {sim::kConverterAddress, 0x40, 0});
  const uint64_t before = BusAccesses();
  EXPECT_EQ(Do([](CVX8897& c) { return c.SetParam(2); }), 0);
  EXPECT_EQ(scaler->Param, 2);
  EXPECT_EQ(BusAccesses() - before, 251u);
  const std::vector<TappedAccess> log = tap->Take();
  ASSERT_EQ(log.size(), 250u);
  EXPECT_EQ(log.back().value, 0xA5);
  EXPECT_EQ(Do([](CVX8897& c) { return c.RunProgram(2); }), STATUS_UNSUCCESSFUL);
  // A failed commit fails the program too.
  board->ClearI2cFaults();
  board->FailI2c(0, {sim::kConverterAddress, 0x01, 2});
  EXPECT_EQ(Do([](CVX8897& c) { return c.SetParam(4); }), 0);
  board->ClearI2cFaults();
  EXPECT_EQ(Do([](CVX8897& c) { return c.SetParam(4); }), 1);
}

// ---- modes ----

struct ModeCase {
  const char* name;
  ULONG mode;
  std::vector<Pin> pins;
  const char* registers;
  ULONG modeAfter;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// From power-on (every expander pin an input, pulled high). Setting a pin as output
// first drives the level its latch holds (high), then the one asked for.
const ModeCase kConverterModes[] = {
    {"power_down", kVx8897PowerDown,
     {{kReset, true, true}, {kReset, true, false}, {kPath, true, true}},
     "", kVx8897PowerDown},
    {"pass_through", kVx8897PassThrough,
     {{kReset, true, true}, {kReset, true, false}, {kReset, true, true}, {kPath, true, true}, {kPath, true, false}},
     "r 8a 00, w 8a 02, r 0d 00, w 0d 80", kVx8897PassThrough},
    {"convert", kVx8897Convert,
     {{kReset, true, true}, {kReset, true, false}, {kReset, true, true}, {kPath, true, true}},
     "r 8a 00, w 8a 00, r 0d 00, w 0d 00", kVx8897Convert},
    {"other_value_stored", 7, {}, "", 7},
};

class Vx8897Modes : public Vx8897Test, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Vx8897Modes, PinSequence) {
  const ModeCase& c = GetParam();
  scaler->Mode = 9;
  EXPECT_EQ(Do([&](CVX8897& s) { return s.SetMode(c.mode); }), STATUS_SUCCESS);
  EXPECT_EQ(scaler->Mode, c.modeAfter);
  EXPECT_EQ(ConverterPins(), c.pins);
  EXPECT_EQ(Text(tap->Take()), c.registers);
  // The reset pulse: each level held 1 ms.
  const std::vector<sim::PinEvent> log = board->ExpanderLog();
  for (size_t i = 1; i < log.size(); ++i) {
    if (log[i].pin == kReset && log[i - 1].pin == kReset && !log[i - 1].level) {
      EXPECT_GE(log[i].at - log[i - 1].at, kx::ms(1));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Vx8897Modes, ::testing::ValuesIn(kConverterModes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Vx8897Test, WithoutAnExpanderModesDoNothingButProgramsStillRun) {
  scaler->Expander = nullptr;
  const ULONG modes[] = {kVx8897Convert, kVx8897PassThrough, kVx8897PowerDown, 7};
  for (ULONG mode : modes) {
    EXPECT_EQ(Do([=](CVX8897& c) { return c.SetMode(mode); }), STATUS_SUCCESS);
    EXPECT_EQ(scaler->Mode, kVx8897PowerDown);
  }
  EXPECT_EQ(Do([](CVX8897& c) { return c.HWReset(); }), STATUS_SUCCESS);
  EXPECT_TRUE(board->ExpanderLog().empty());
  EXPECT_TRUE(tap->Take().empty());
  EXPECT_EQ(Do([](CVX8897& c) { return c.SetParam(2); }), 1);
  EXPECT_EQ(tap->Take().size(), 251u);
}

// The video past a converter that keeps its program: the path pin only, no reset
// pulse, no register access; a refused pin write keeps the mode.
TEST_F(Vx8897Test, PassingBySwitchesOnlyThePath) {
  ASSERT_EQ(Do([](CVX8897& c) { return c.SetMode(kVx8897Convert); }), STATUS_SUCCESS);
  ASSERT_EQ(Do([](CVX8897& c) { return c.SetParam(4); }), 1);
  kx::clock::Advance(kx::ms(100));
  ASSERT_TRUE(board->Converter()->Committed().valid);
  board->ClearLogs();
  tap->Take();
  EXPECT_EQ(Do([](CVX8897& c) { return c.PassBy(); }), STATUS_SUCCESS);
  EXPECT_EQ(scaler->Mode, kVx8897PassThrough);
  EXPECT_EQ(ConverterPins(), (std::vector<Pin>{{kPath, true, false}}));
  EXPECT_TRUE(tap->Take().empty());
  EXPECT_FALSE(board->ThroughConverter());
  EXPECT_TRUE(board->Converter()->Committed().valid) << "the program was lost";

  scaler->Mode = kVx8897Convert;
  board->FailI2c(0, {sim::kExpanderAddress, PCA9539A_OUTPUT_P0, 0});
  EXPECT_NE(Do([](CVX8897& c) { return c.PassBy(); }), STATUS_SUCCESS);
  EXPECT_EQ(scaler->Mode, kVx8897Convert);
  board->ClearI2cFaults();
  scaler->Expander = nullptr;
  board->ClearLogs();
  EXPECT_EQ(Do([](CVX8897& c) { return c.PassBy(); }), STATUS_SUCCESS);
  EXPECT_EQ(scaler->Mode, kVx8897Convert);
  EXPECT_TRUE(board->ExpanderLog().empty());
}

TEST_F(Vx8897Test, AFailedStepOfModesOneAndTwoKeepsTheMode) {
  scaler->Mode = kVx8897PowerDown;
  // The path pin's level write is refused: reset and output mode went, the mode stays.
  // (Each pin step reads and writes the register: the path pin's write is its eighth.)
  board->FailI2c(0, {sim::kExpanderAddress, PCA9539A_OUTPUT_P0, 8});
  EXPECT_NE(Do([](CVX8897& c) { return c.SetMode(kVx8897PassThrough); }), STATUS_SUCCESS);
  EXPECT_EQ(scaler->Mode, kVx8897PowerDown);
  EXPECT_EQ(tap->Take().size(), 4u);
  board->ClearI2cFaults();
  // A refused all-output access ends it before the path pin.
  board->FailI2c(0, {sim::kConverterAddress, 0x8A, 0});
  board->ClearLogs();
  EXPECT_NE(Do([](CVX8897& c) { return c.SetMode(kVx8897Convert); }), STATUS_SUCCESS);
  EXPECT_EQ(scaler->Mode, kVx8897PowerDown);
  for (const Pin& p : ConverterPins()) EXPECT_NE(p.pin, kPath);
}

TEST_F(Vx8897Test, PowerDownReportsAFailedPinStepAndStillSwitchesThePath) {
  scaler->Mode = kVx8897Convert;
  // The reset pin's level write is refused; the path pin's step still runs.
  board->FailI2c(0, {sim::kExpanderAddress, PCA9539A_OUTPUT_P0, 2});
  EXPECT_NE(Do([](CVX8897& c) { return c.SetMode(kVx8897PowerDown); }), STATUS_SUCCESS);
  EXPECT_EQ(scaler->Mode, kVx8897Convert);
  EXPECT_TRUE(board->ThroughConverter());
  EXPECT_TRUE(board->Expander()->PinDriven(kPath));
  board->ClearI2cFaults();
  EXPECT_EQ(Do([](CVX8897& c) { return c.SetMode(kVx8897PowerDown); }), STATUS_SUCCESS);
  EXPECT_EQ(scaler->Mode, kVx8897PowerDown);
  EXPECT_TRUE(board->Converter()->InReset());
}

// ---- a capture through the converter ----

// The second board with the converter fitted, 1080p60 on HDMI, the converter always
// on (SCALER_OP_MODE 1, LTCS 1), and the video pin negotiated at 1080p with 30 frames
// a second.
class ConverterCapture : public StreamingPinTest {
 protected:
  void Start(uint32_t enableScaler) {
    sim::BoardConfig config;
    config.boardFlags = sim::kBoardFlagConverter;
    StartRig(1,
             {Service(u"SCALER_OP_MODE", 1), Service(u"LTCS", 1), Service(u"ENABLE_SCALER", enableScaler),
              DriverTest::DriverData(u"VideoInputPin", 0)},
             true, config);
    ASSERT_NE(device->m_pScaler, nullptr);
    rig.board->SetInput(HdmiInput(1920, 1080, 60), kx::clock::Now());
    Stream(1920, 1080, 333333);
  }
  struct Frame {
    uint32_t number;  // the simulator's stamp; ~0u for a frame without one
    LONGLONG duration;
  };
  // The frames completed over `span`, each buffer queued again as it comes back.
  std::vector<Frame> Capture(kx::Ticks span) {
    std::vector<Frame> frames;
    for (const kshost::CompletedFrame& f : TakeFrames(span, kx::ms(100))) {
      const auto* bytes = static_cast<const uint8_t*>(f.buffer);
      const std::vector<uint8_t> head(bytes, bytes + std::min<size_t>(f.Header().DataUsed, 64));
      frames.push_back({FrameNumber(head), f.Header().Duration});
    }
    return frames;
  }
};

TEST_F(ConverterCapture, A1080p60InputComesOutAt30FramesASecond) {
  Start(1);
  // Detection, the signal's settle (which applies the format and programs the
  // converter once more) and the format settle come first.
  Capture(kx::sec(4));
  EXPECT_EQ(device->m_pScaler->Mode, kVx8897Convert);
  EXPECT_EQ(device->m_pScaler->Param, 2);
  EXPECT_EQ(device->m_DetectedInputInfo.Refresh, 60);
  EXPECT_EQ(rig.board->FpgaChip().Wanted().refresh_den, 2u);

  const std::vector<Frame> frames = Capture(kx::sec(2));
  EXPECT_GE(frames.size(), 59u);
  EXPECT_LE(frames.size(), 61u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].duration, 333333) << "frame " << i;
    ASSERT_NE(frames[i].number, ~0u) << "frame " << i << " carries no picture";
    if (i > 0) {
      EXPECT_EQ(frames[i].number, frames[i - 1].number + 1) << "frame " << i;
    }
  }
}

// ENABLE_SCALER 0 keeps every write from the converter's registers: the video goes
// past it at the input's own rate, and the device reports the converter unused.
TEST_F(ConverterCapture, WithoutEnableScalerTheVideoPassesTheUnprogrammedConverter) {
  Start(0);
  Capture(kx::sec(4));
  EXPECT_EQ(device->m_pScaler->Mode, kVx8897PassThrough);
  EXPECT_FALSE(rig.board->ThroughConverter());
  EXPECT_EQ(rig.board->Converter()->Commits(), 0u) << "a register reached the converter";
  EXPECT_EQ(InterlockedCompareExchange(&device->m_ScalerNeeded, 0, 0), 0) << "reported as converting";
  EXPECT_EQ(device->m_ScalerModeApplied, 1u) << "the choice is settled";
  EXPECT_TRUE(rig.board->FpgaChip().Input().Present());
  EXPECT_EQ(rig.board->FpgaChip().Wanted().refresh_den, 1u);

  const std::vector<Frame> frames = Capture(kx::sec(2));
  EXPECT_GE(frames.size(), 100u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].duration, 166666) << "frame " << i;
    ASSERT_NE(frames[i].number, ~0u) << "frame " << i << " carries no picture";
    if (i > 0) {
      EXPECT_EQ(frames[i].number, frames[i - 1].number + 1) << "frame " << i;
    }
  }
}

}  // namespace
}  // namespace drivertest
