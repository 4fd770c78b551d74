// The I2C side of the board: the register-file chip model, the GPIO expander, reset
// lines, injected bus failures and the FPGA's control registers.
#include <gtest/gtest.h>

#include <vector>

#include "sim/board.h"
#include "sim/fpga.h"
#include "sim/gpio_expander.h"
#include "sim/register_chip.h"
#include "tests/sim/board_host.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::UsbResult;

// The first byte is the register pointer and any further bytes are data; the time is fixed at 0.
// Read returns an empty vector when the chip does not acknowledge.
bool Write(sim::I2cDevice& chip, const Bytes& bytes) { return chip.Write(bytes.data(), bytes.size(), 0); }
Bytes Read(sim::I2cDevice& chip, size_t n) {
  Bytes b(n);
  if (!chip.Read(b.data(), n, 0)) b.clear();
  return b;
}

// A chip with a computed register and a side effect, as later models build them.
class CountingChip : public sim::RegisterChip {
 public:
  // 16 registers, all 0 except register 3 at 0x5A. Register 0x0F keeps only its low nibble on
  // writes.
  CountingChip() : RegisterChip(16, {{0x03, 0x5A}}) { SetWritable(0x0F, 0x0F); }
  int writes = 0;
  uint8_t lastWritten = 0;

 protected:
  uint8_t OnRead(uint8_t reg, sim::Ticks now) override {
    // Register 0x0E reads the count of data bytes written instead of its stored value.
    return reg == 0x0E ? static_cast<uint8_t>(writes) : Get(reg);
  }
  void OnWrite(uint8_t reg, uint8_t value, sim::Ticks now) override {
    ++writes;
    // Receives the value after masking: a write of 0xAB to 0x0F arrives as 0x0B.
    lastWritten = value;
  }
};

TEST(RegisterChip, PointerDefaultsAndAutoIncrement) {
  CountingChip chip;
  EXPECT_EQ((Write(chip, {0x02})), true);
  // The pointer at 2 auto-increments, returning registers 2, 3 and 4.
  EXPECT_EQ(Read(chip, 3), (Bytes{0x00, 0x5A, 0x00}));
  ASSERT_TRUE(Write(chip, {0x04, 1, 2, 3}));
  // Three data bytes give three hook calls; a pointer-only write calls no hook.
  EXPECT_EQ(chip.writes, 3);
  ASSERT_TRUE(Write(chip, {0x04}));
  EXPECT_EQ(Read(chip, 3), (Bytes{1, 2, 3}));
  // A read continues where the last one stopped.
  ASSERT_TRUE(Write(chip, {0x03}));
  EXPECT_EQ(Read(chip, 1), Bytes{0x5A});
  // The previous read left the pointer at 4, which holds 1.
  EXPECT_EQ(Read(chip, 1), Bytes{1});
  // Hooks: a computed register and a masked one.
  ASSERT_TRUE(Write(chip, {0x0E}));
  // Reads 3: the pointer-only writes since the data write did not count.
  EXPECT_EQ(Read(chip, 1), Bytes{3});
  ASSERT_TRUE(Write(chip, {0x0F, 0xAB}));
  EXPECT_EQ(chip.Get(0x0F), 0x0B);
  EXPECT_EQ(chip.lastWritten, 0x0B);
}

TEST(RegisterChip, MissingRegistersAreNotAcknowledged) {
  CountingChip chip;
  // 0x10 is one past the last of the 16 registers.
  EXPECT_FALSE(Write(chip, {0x10}));
  EXPECT_FALSE(Write(chip, {0x10, 0x01}));
  // A write running past the end stores what fits and then stops answering.
  EXPECT_FALSE(Write(chip, {0x0E, 7, 8, 9}));
  EXPECT_EQ(chip.Get(0x0E), 7);
  ASSERT_TRUE(Write(chip, {0x0F}));
  // A 2-byte read from 0x0F runs past the end, and the whole read fails.
  EXPECT_TRUE(Read(chip, 2).empty());
  // An address-only write is a probe.
  EXPECT_TRUE(Write(chip, {}));
}

TEST(RegisterChip, ResetRestoresDefaultsAndSilencesTheChip) {
  CountingChip chip;
  ASSERT_TRUE(Write(chip, {0x03, 0x11}));
  chip.SetReset(true);
  EXPECT_TRUE(chip.InReset());
  EXPECT_FALSE(Write(chip, {0x03}));
  EXPECT_TRUE(Read(chip, 1).empty());
  chip.SetReset(false);
  ASSERT_TRUE(Write(chip, {0x03}));
  // Reset put register 3 back to its default, discarding 0x11.
  EXPECT_EQ(Read(chip, 1), Bytes{0x5A});
}

TEST(GpioExpander, RegistersOfPca9539) {
  sim::GpioExpander e;
  // Power-on: all inputs, pulled high; outputs latched high; no inversion.
  const Bytes pairs[] = {{0xFF, 0xFF}, {0xFF, 0xFF}, {0x00, 0x00}, {0xFF, 0xFF}};
  for (uint8_t reg = 0; reg < 8; reg += 2) {
    ASSERT_TRUE(Write(e, {reg}));
    EXPECT_EQ(Read(e, 2), pairs[reg / 2]) << "register " << int(reg);
  }
  // Port 0 pins 0-3 outputs driving 0x05; the input register shows the pin levels,
  // through the polarity inversion.
  ASSERT_TRUE(Write(e, {sim::GpioExpander::kOutput0, 0x05}));
  ASSERT_TRUE(Write(e, {sim::GpioExpander::kConfig0, 0xF0}));
  ASSERT_TRUE(Write(e, {sim::GpioExpander::kPolarity0, 0x81}));
  ASSERT_TRUE(Write(e, {sim::GpioExpander::kInput0}));
  // Config 0xF0 makes pins 0 to 3 outputs. They drive 0101 while pins 4 to 7 float high, giving
  // 0xF5. Polarity 0x81 flips bits 7 and 0, giving 0x74.
  EXPECT_EQ(Read(e, 1), Bytes{0xF5 ^ 0x81});
  // PinLevel reports the level before inversion: pin 1 is driven low and pin 7 is pulled high.
  EXPECT_FALSE(e.PinLevel(sim::ExpanderPin(0, 1)));
  EXPECT_TRUE(e.PinLevel(sim::ExpanderPin(0, 2)));
  EXPECT_TRUE(e.PinLevel(sim::ExpanderPin(0, 7)));
  EXPECT_TRUE(e.PinDriven(sim::ExpanderPin(0, 3)));
  EXPECT_FALSE(e.PinDriven(sim::ExpanderPin(0, 4)));
  // Input registers do not take writes; a pair is written and read in turn.
  ASSERT_TRUE(Write(e, {sim::GpioExpander::kInput0, 0x00}));
  // Within a pair the pointer toggles: after Output1 (register 3) comes Output0 (register 2).
  ASSERT_TRUE(Write(e, {sim::GpioExpander::kOutput1, 0x7F, 0x3C}));
  EXPECT_EQ(e.Get(sim::GpioExpander::kOutput1), 0x7F);
  EXPECT_EQ(e.Get(sim::GpioExpander::kOutput0), 0x3C);
  ASSERT_TRUE(Write(e, {sim::GpioExpander::kOutput0}));
  // Reading from Output0 alternates 2, 3, 2.
  EXPECT_EQ(Read(e, 3), (Bytes{0x3C, 0x7F, 0x3C}));
  EXPECT_FALSE(Write(e, {0x08}));
}

TEST(GpioExpander, ResetLineHoldsTheChipItDrives) {
  sim::Board board;
  CountingChip receiver;
  board.AttachChip(0, 0x40, &receiver);
  // The chip is held in reset while expander pin 0.6 is low.
  board.WireReset(&receiver, {sim::ResetLine::Source::Expander, sim::ExpanderPin(0, 6), true});
  simtest::BoardHost host(board);
  // At power-on the pin is an input, pulled up: the chip runs.
  EXPECT_EQ(host.I2cRead(0, 0x40, 0x03, 1), Bytes{0x5A});
  ASSERT_TRUE(host.I2cWrite(0, 0x40, {0x03, 0x77}));
  // The driver's reset pulse: high, low, high, as output.
  host.DriveExpanderPin(0, 6, true);
  EXPECT_EQ(host.I2cRead(0, 0x40, 0x03, 1), Bytes{0x77});
  host.DriveExpanderPin(0, 6, false);
  EXPECT_TRUE(receiver.InReset());
  EXPECT_TRUE(host.I2cRead(0, 0x40, 0x03, 1).empty());
  EXPECT_FALSE(host.I2cWrite(0, 0x40, {0x03, 0x11}));
  host.DriveExpanderPin(0, 6, true);
  // Releasing reset restores register 3's default, so the earlier 0x77 is gone.
  EXPECT_EQ(host.I2cRead(0, 0x40, 0x03, 1), Bytes{0x5A});
}

TEST(GpioExpander, ResetLineOnABridgeGpio) {
  sim::Board board;
  CountingChip chip;
  board.AttachChip(1, 0x30, &chip);
  board.WireReset(&chip, {sim::ResetLine::Source::BridgeGpio, 12, true});
  simtest::BoardHost host(board);
  EXPECT_EQ(host.I2cRead(1, 0x30, 0x03, 1), Bytes{0x5A});
  ASSERT_TRUE(host.SetGpio(12, 1, 0));
  EXPECT_TRUE(host.I2cRead(1, 0x30, 0x03, 1).empty());
  // A pin driven low holds the chip in reset; a second argument of 0 releases the pin.
  ASSERT_TRUE(host.SetGpio(12, 0, 0));  // released: the line floats to inactive
  EXPECT_EQ(host.I2cRead(1, 0x30, 0x03, 1), Bytes{0x5A});
}

// Fault fields are address, register and count. A value of -1 matches any. Count 0 fails every
// matching access; count n fails only the nth matching access, counted across both rounds.
struct I2cFaultRow {
  const char* name;
  sim::I2cFault fault;
  // Outcome of six accesses in turn: FPGA reg 0 read, FPGA reg 8 write, expander reg 6
  // read, FPGA reg 0 read, FPGA reg 8 write, expander reg 6 read.
  bool ok[6];
};

TEST(I2cFaults, ByAddressRegisterAndCount) {
  const I2cFaultRow rows[] = {
      {"FPGA address", {sim::kFpgaAddress, -1, 0}, {false, false, true, false, false, true}},
      {"FPGA register 8", {sim::kFpgaAddress, 0x08, 0}, {true, false, true, true, false, true}},
      {"any address, register 6", {-1, 0x06, 0}, {true, true, false, true, true, false}},
      {"third access", {-1, -1, 3}, {true, true, false, true, true, true}},
      {"second FPGA access", {sim::kFpgaAddress, -1, 2}, {true, false, true, true, true, true}},
      {"second write of register 8", {sim::kFpgaAddress, 0x08, 2}, {true, true, true, true, false, true}},
  };
  for (const I2cFaultRow& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Board board;
    simtest::BoardHost host(board);
    board.FailI2c(0, row.fault);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(host.I2cRead(0, sim::kFpgaAddress, 0x00, 1).size(), row.ok[3 * round] ? 1u : 0u);
      EXPECT_EQ(host.I2cWrite(0, sim::kFpgaAddress, {0x08, 0x01}), row.ok[3 * round + 1]);
      EXPECT_EQ(host.I2cRead(0, sim::kExpanderAddress, 0x06, 1).size(),
                row.ok[3 * round + 2] ? 1u : 0u);
    }
    board.ClearI2cFaults();
    // With the faults cleared, register 0 reads its normal value again.
    EXPECT_EQ(host.I2cRead(0, sim::kFpgaAddress, 0x00, 1), Bytes{0x21});
  }
}

TEST(I2cFaults, OnlyTheNamedBus) {
  sim::Board board;
  CountingChip codec;
  board.AttachChip(1, 0x30, &codec);
  simtest::BoardHost host(board);
  // The fault is on bus 1, so bus 0 keeps answering.
  board.FailI2c(1, {-1, -1, 0});
  EXPECT_TRUE(host.I2cRead(1, 0x30, 0x03, 1).empty());
  EXPECT_EQ(host.I2cRead(0, sim::kFpgaAddress, 0x00, 1), Bytes{0x21});
}

// writes are applied in order. The fields after running give the expected wanted configuration,
// and running is whether the generator runs.
struct FpgaRow {
  const char* name;
  std::vector<Bytes> writes;  // register, value
  bool input;                 // a 1280x720 input is plugged in
  bool running;
  bool inputPresent, pattern, halve;
  sim::ColourFormat colour;
  sim::AudioByteOrder order;
  uint32_t width, height;
  bool interlaced;
  uint32_t refresh;
};

// What the register writes of the driver ask of the stream.
TEST(Fpga, RegistersConfigureTheStream) {
  using sim::AudioByteOrder;
  using sim::ColourFormat;
  // Cases from the rows: register 0x05 bit 1 starts the generator (0xFD does not). 0x08 = 0x03
  // enables the pattern and 0x01 disables it. Pattern indices 0x01 = 12 with 0x02 = 1 give
  // 1920x1080i60, and 2 with 5 give 720x576 at 25. Index 13 gives 0x0. Without an input, the size
  // is 640x480 at 60.
  const FpgaRow rows[] = {
      {"power-on", {}, false, false, false, false, false, ColourFormat::kUyvy, AudioByteOrder::kLittle, 640, 480, false, 60},
      {"work mode", {{0x05, 0x02}}, true, true, true, false, false, ColourFormat::kUyvy, AudioByteOrder::kLittle, 1280, 720, false, 50},
      {"other bits of 0x05", {{0x05, 0xFD}}, true, false, true, false, false, ColourFormat::kUyvy, AudioByteOrder::kLittle, 1280, 720, false, 50},
      {"YUY2, audio input declared little-endian (stream swapped)", {{0x06, 0x01}, {0x07, 0x0F}}, true, false, true, false, false, ColourFormat::kYuy2, AudioByteOrder::kBig, 1280, 720, false, 50},
      {"RGB with flag", {{0x06, 0x0C}}, true, false, true, false, false, ColourFormat::kRgb24, AudioByteOrder::kLittle, 1280, 720, false, 50},
      {"halving", {{0x22, 0x01}}, true, false, true, false, true, ColourFormat::kUyvy, AudioByteOrder::kLittle, 1280, 720, false, 50},
      {"pattern, 1080i", {{0x01, 12}, {0x02, 1}, {0x08, 0x03}, {0x05, 0x02}}, false, true, false, true, false, ColourFormat::kUyvy, AudioByteOrder::kLittle, 1920, 1080, true, 60},
      {"pattern off again", {{0x08, 0x03}, {0x08, 0x01}}, false, false, false, false, false, ColourFormat::kUyvy, AudioByteOrder::kLittle, 640, 480, false, 60},
      {"pattern, 720x576 25p", {{0x01, 2}, {0x02, 5}, {0x08, 0x03}}, false, false, false, true, false, ColourFormat::kUyvy, AudioByteOrder::kLittle, 720, 576, false, 25},
      {"pattern, unknown index", {{0x01, 13}, {0x08, 0x03}}, false, false, false, true, false, ColourFormat::kUyvy, AudioByteOrder::kLittle, 0, 0, false, 60},
      {"idle after work", {{0x05, 0x02}, {0x05, 0x00}}, true, false, true, false, false, ColourFormat::kUyvy, AudioByteOrder::kLittle, 1280, 720, false, 50},
  };
  for (const FpgaRow& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Board board;
    simtest::BoardHost host(board);
    if (row.input) {
      sim::InputSignal in;
      in.kind = sim::InputKind::Hdmi;
      in.width = 1280;
      in.height = 720;
      in.refreshNum = 50;
      board.SetInput(in, 0);
    }
    for (const Bytes& w : row.writes) ASSERT_TRUE(host.I2cWrite(0, sim::kFpgaAddress, w));
    sim::Fpga& fpga = board.FpgaChip();
    const sim::StreamConfig c = fpga.Wanted();
    // A valid wanted config must be exactly what the generator holds.
    if (sim::IsValid(c)) {
      EXPECT_EQ(fpga.Generator().config(), c);
    }
    EXPECT_EQ(fpga.Generator().running(), row.running);
    EXPECT_EQ(c.input_present, row.inputPresent);
    EXPECT_EQ(c.test_pattern, row.pattern);
    EXPECT_EQ(c.halve_frame_rate, row.halve);
    EXPECT_EQ(c.colour, row.colour);
    EXPECT_EQ(c.audio_order, row.order);
    EXPECT_EQ(c.width, row.width);
    EXPECT_EQ(c.height, row.height);
    EXPECT_EQ(c.interlaced, row.interlaced);
    EXPECT_EQ(c.refresh_num, row.refresh);
    // Audio rate is 48000 only when an input is present.
    EXPECT_EQ(c.audio_rate, row.input ? 48000u : 0u);
  }
}

}  // namespace
