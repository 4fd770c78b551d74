// The frame-rate converter model: its commit register and the 50 ms it needs, what it
// hands on for an input, and the board around it (address, reset line, path switch)
// deciding what the FPGA streams.
#include <gtest/gtest.h>

#include <vector>

#include "sim/board.h"
#include "sim/vx8897.h"
#include "tests/sim/analog_path.h"
#include "tests/sim/board_host.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::Vx8897;

constexpr sim::Ticks kMs = 10'000;

bool Write(sim::I2cDevice& chip, const Bytes& bytes, sim::Ticks now) {
  return chip.Write(bytes.data(), bytes.size(), now);
}

// The registers the model reads, as a configuration writes them.
struct Config {
  uint32_t width, height;
  bool rgb, halve;
};
std::vector<Bytes> ConfigWrites(const Config& c) {
  return {{Vx8897::kColour, static_cast<uint8_t>(c.rgb ? 0x80 : 0x00)},
          {Vx8897::kWidthLow, static_cast<uint8_t>(c.width), static_cast<uint8_t>(c.width >> 8),
           static_cast<uint8_t>(c.height), static_cast<uint8_t>(c.height >> 8)},
          {Vx8897::kRate, static_cast<uint8_t>(c.halve ? 0x31 : 0x30)}};
}

// Opens at `at`, writes the configuration 1 ms apart; returns the last write's time.
sim::Ticks Configure(Vx8897& chip, const Config& c, sim::Ticks at) {
  EXPECT_TRUE(Write(chip, {Vx8897::kCommit, Vx8897::kOpen}, at));
  for (const Bytes& w : ConfigWrites(c)) EXPECT_TRUE(Write(chip, w, at += kMs));
  return at;
}

sim::InputSignal Input(uint32_t width, uint32_t height, uint32_t refresh, bool interlaced = false) {
  sim::InputSignal in;
  in.kind = sim::InputKind::Hdmi;
  in.width = width;
  in.height = height;
  in.refreshNum = refresh;
  in.interlaced = interlaced;
  return in;
}

const Config k1080Halve = {1920, 1080, false, true};

TEST(Vx8897, ACommitTakesEffectOnly50msAfterTheLastWrite) {
  Vx8897 chip;
  const sim::InputSignal in = Input(1920, 1080, 60);
  EXPECT_FALSE(chip.Output(in, false).Present()) << "nothing committed at power-on";

  sim::Ticks last = Configure(chip, k1080Halve, 0);
  // 49.9 ms: too early, ignored; the configuration stays open.
  ASSERT_TRUE(Write(chip, {Vx8897::kCommit, Vx8897::kDone}, last + 50 * kMs - 1000));
  EXPECT_EQ(chip.IgnoredCommits(), 1u);
  EXPECT_FALSE(chip.Committed().valid);
  EXPECT_FALSE(chip.Output(in, false).Present());
  // A later write moves the point from which the 50 ms count.
  ASSERT_TRUE(Write(chip, {0x40, 0x12}, last += 10 * kMs));
  ASSERT_TRUE(Write(chip, {Vx8897::kCommit, Vx8897::kDone}, last + 49 * kMs));
  EXPECT_EQ(chip.IgnoredCommits(), 2u);
  ASSERT_TRUE(Write(chip, {Vx8897::kCommit, Vx8897::kDone}, last + 50 * kMs));
  EXPECT_EQ(chip.Commits(), 1u);
  EXPECT_EQ(chip.Committed(), (Vx8897::Program{true, 1920, 1080, false, true}));
  const sim::InputSignal out = chip.Output(in, false);
  EXPECT_TRUE(out.Present());
  EXPECT_EQ(out.refreshNum, 60u);
  EXPECT_EQ(out.refreshDen, 2u);

  // Writes after the commit change nothing until the next one; a commit with nothing
  // open is ignored.
  ASSERT_TRUE(Write(chip, {Vx8897::kRate, 0x30}, last += 100 * kMs));
  ASSERT_TRUE(Write(chip, {Vx8897::kCommit, Vx8897::kDone}, last += 100 * kMs));
  EXPECT_EQ(chip.IgnoredCommits(), 3u);
  EXPECT_TRUE(chip.Committed().halve);
  // Opening stops the program in effect.
  ASSERT_TRUE(Write(chip, {Vx8897::kCommit, Vx8897::kOpen}, last += kMs));
  EXPECT_FALSE(chip.Committed().valid);
  EXPECT_FALSE(chip.Output(in, false).Present());
}

TEST(Vx8897, ResetForgetsTheProgramAndSilencesTheChip) {
  Vx8897 chip;
  const sim::Ticks last = Configure(chip, k1080Halve, 0);
  ASSERT_TRUE(Write(chip, {Vx8897::kCommit, Vx8897::kDone}, last + 50 * kMs));
  ASSERT_TRUE(chip.Committed().valid);
  chip.SetReset(true);
  EXPECT_FALSE(chip.Committed().valid);
  EXPECT_FALSE(Write(chip, {Vx8897::kCommit, Vx8897::kOpen}, last + 60 * kMs));
  chip.SetReset(false);
  EXPECT_EQ(chip.Get(Vx8897::kWidthLow), 0);
  EXPECT_FALSE(chip.Output(Input(1920, 1080, 60), false).Present());
}

TEST(Vx8897, OutputFollowsTheProgramWhenSizeAndPixelFormatMatch) {
  struct Row {
    const char* name;
    Config program;
    sim::InputSignal input;
    bool fullBus;
    bool present;
    uint32_t den;  // refreshDen of the output
  };
  const Row rows[] = {
      {"1080p60 halved", k1080Halve, Input(1920, 1080, 60), false, true, 2},
      {"1080p60 kept", {1920, 1080, false, false}, Input(1920, 1080, 60), false, true, 1},
      {"1080p50 halved", k1080Halve, Input(1920, 1080, 50), false, true, 2},
      {"720p RGB halved", {1280, 720, true, true}, Input(1280, 720, 60), true, true, 2},
      {"other width", k1080Halve, Input(1280, 1080, 60), false, false, 0},
      {"other height", k1080Halve, Input(1920, 1200, 60), false, false, 0},
      {"4:4:4 into a 4:2:2 program", k1080Halve, Input(1920, 1080, 60), true, false, 0},
      {"4:2:2 into an RGB program", {1280, 720, true, true}, Input(1280, 720, 60), false, false, 0},
      {"interlaced", k1080Halve, Input(1920, 1080, 60, true), false, false, 0},
      {"no input", k1080Halve, sim::InputSignal{}, false, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Vx8897 chip;
    const sim::Ticks last = Configure(chip, row.program, 0);
    ASSERT_TRUE(Write(chip, {Vx8897::kCommit, Vx8897::kDone}, last + 50 * kMs));
    const sim::InputSignal out = chip.Output(row.input, row.fullBus);
    EXPECT_EQ(out.Present(), row.present);
    if (!row.present) continue;
    EXPECT_EQ(out.width, row.input.width);
    EXPECT_EQ(out.height, row.input.height);
    EXPECT_EQ(out.refreshNum, row.input.refreshNum);
    EXPECT_EQ(out.refreshDen, row.den);
  }
}

// ---- on the board ----

sim::BoardConfig WithConverter(sim::BoardVariant variant = sim::BoardVariant::Second) {
  sim::BoardConfig config;
  config.variant = variant;
  config.boardFlags = sim::kBoardFlagConverter;
  return config;
}

// Programs the converter over the bridge as the driver does: open, the configuration,
// the commit once the host's clock has moved 50 ms on.
void Program(simtest::BoardHost& host, const Config& c) {
  ASSERT_TRUE(host.I2cWrite(0, sim::kConverterAddress, {Vx8897::kCommit, Vx8897::kOpen}));
  for (const Bytes& w : ConfigWrites(c)) ASSERT_TRUE(host.I2cWrite(0, sim::kConverterAddress, w));
  host.now += 50 * kMs;
  ASSERT_TRUE(host.I2cWrite(0, sim::kConverterAddress, {Vx8897::kCommit, Vx8897::kDone}));
}

TEST(Vx8897Board, FittedByTheBoardFlagBesideTheCodec) {
  sim::Board plain;
  EXPECT_EQ(plain.Converter(), nullptr);
  simtest::BoardHost plainHost(plain);
  EXPECT_TRUE(plainHost.I2cRead(0, sim::kConverterAddress, 0x02, 1).empty());

  sim::Board board(WithConverter());
  ASSERT_NE(board.Converter(), nullptr);
  simtest::BoardHost host(board);
  ASSERT_TRUE(host.I2cWrite(0, sim::kConverterAddress, {0x02, 0xF1}));
  EXPECT_EQ(host.I2cRead(0, sim::kConverterAddress, 0x02, 1), Bytes{0xF1});
  // The codec keeps 0x30 on the other bus.
  ASSERT_TRUE(host.I2cWrite(1, sim::kCodecAddress, {0x0F, 0x11}));
  EXPECT_EQ(board.Codec()->Get(0x0F), 0x11);
  EXPECT_EQ(board.Converter()->Get(0x0F), 0x00);
  EXPECT_EQ(host.I2cRead(0, sim::kConverterAddress, 0xFF, 1), Bytes{0x00});
}

TEST(Vx8897Board, ExpanderPinsResetAndSwitchIt) {
  sim::Board board(WithConverter());
  simtest::BoardHost host(board);
  board.SetInput(Input(1920, 1080, 60), host.now);
  // At power-on the path switch floats high: the video goes into a converter with
  // nothing committed, and the FPGA sees no video.
  EXPECT_TRUE(board.ThroughConverter());
  EXPECT_FALSE(board.FpgaChip().Input().Present());
  EXPECT_TRUE(board.Input().Present());

  // Past the converter: the input as it comes.
  host.DriveExpanderPin(0, sim::kConverterPathPin, false);
  EXPECT_FALSE(board.ThroughConverter());
  EXPECT_EQ(board.FpgaChip().Input(), board.Input());

  // Programmed and switched through: half the rate.
  Program(host, k1080Halve);
  host.DriveExpanderPin(0, sim::kConverterPathPin, true);
  EXPECT_EQ(board.FpgaChip().Wanted().refresh_num, 60u);
  EXPECT_EQ(board.FpgaChip().Wanted().refresh_den, 2u);
  EXPECT_TRUE(board.FpgaChip().Wanted().input_present);

  // A new input that the program does not fit: no video again.
  board.SetInput(Input(1280, 720, 60), host.now);
  EXPECT_FALSE(board.FpgaChip().Input().Present());
  board.SetInput(Input(1920, 1080, 60), host.now);
  EXPECT_TRUE(board.FpgaChip().Input().Present());

  // Held in reset: it answers nothing and forgets the program.
  host.DriveExpanderPin(0, sim::kConverterResetPin, false);
  EXPECT_TRUE(board.Converter()->InReset());
  EXPECT_TRUE(host.I2cRead(0, sim::kConverterAddress, 0x02, 1).empty());
  EXPECT_FALSE(board.FpgaChip().Input().Present());
  host.DriveExpanderPin(0, sim::kConverterResetPin, true);
  EXPECT_FALSE(board.Converter()->Committed().valid);
  EXPECT_FALSE(board.FpgaChip().Input().Present());
}

TEST(Vx8897Board, TheReceiversPixelBusDecidesThePixelFormat) {
  sim::Board board(WithConverter());
  simtest::BoardHost host(board);
  board.SetInput(Input(1280, 720, 60), host.now);
  Program(host, {1280, 720, true, true});
  // Reset default of the receiver's output format: its 4:2:2 bus; the RGB program does
  // not fit.
  EXPECT_FALSE(board.FpgaChip().Input().Present());
  // The receiver's IO map: output format 0x40, the 24-bit 4:4:4 bus.
  ASSERT_TRUE(host.I2cWrite(0, sim::kReceiverIoAddress, {0x03, 0x40}));
  EXPECT_TRUE(board.FpgaChip().Input().Present());
  EXPECT_EQ(board.FpgaChip().Wanted().refresh_den, 2u);
}

TEST(Vx8897Board, WithoutAnExpanderTheVideoPassesItBy) {
  sim::Board board(WithConverter(sim::BoardVariant::First));
  ASSERT_NE(board.Converter(), nullptr);
  simtest::BoardHost host(board);
  // A component source on the analog path set up to fit it: the first board's HDMI
  // receiver stands between an HDMI one and the FPGA.
  sim::InputSignal input = Input(1920, 1080, 60);
  input.kind = sim::InputKind::Component;
  board.SetInput(input, host.now);
  ASSERT_TRUE(simtest::FitAnalogPath(host, input));
  EXPECT_FALSE(board.ThroughConverter());
  EXPECT_EQ(board.FpgaChip().Input(), board.Input());
  // It can still be programmed.
  Program(host, k1080Halve);
  EXPECT_TRUE(board.Converter()->Committed().valid);
  EXPECT_EQ(board.FpgaChip().Input(), board.Input());
}

}  // namespace
