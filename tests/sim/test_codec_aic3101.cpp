// The first board's codec between its line input and the FPGA: the analog source's
// sound reaches the FPGA only while the codec is set up to pass it, and any one
// setting that stops it (its clocks, its PLL, a muted channel, a reset) takes the
// sound away from the picture, which stays.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/codec_aic3101.h"
#include "tests/sim/analog_path.h"
#include "tests/sim/board_host.h"

namespace {

using Codec = sim::CodecAic3101;

sim::InputSignal Component720p() {
  sim::InputSignal in;
  in.kind = sim::InputKind::Component;
  in.width = 1280;
  in.height = 720;
  in.audioRate = 48000;
  return in;
}

class FirstBoardLineIn : public ::testing::Test {
 protected:
  FirstBoardLineIn() : board_({.variant = sim::BoardVariant::First}), host_(board_) {
    board_.SetInput(Component720p(), host_.now);
  }
  uint32_t FpgaAudio() { return board_.FpgaChip().Input().audioRate; }
  bool CodecWrite(uint8_t reg, uint8_t value) { return host_.I2cWrite(1, sim::kCodecAddress, {reg, value}); }

  sim::Board board_;
  simtest::BoardHost host_;
};

TEST_F(FirstBoardLineIn, TheSoundNeedsTheCodecSetUp) {
  // The picture's path alone, with the codec as it powers up: picture, no sound.
  ASSERT_TRUE(simtest::FitAnalogPath(host_, Component720p()));
  ASSERT_TRUE(CodecWrite(Codec::kSoftwareReset, 0x80));
  EXPECT_TRUE(board_.FpgaChip().Input().Present());
  EXPECT_FALSE(board_.Codec()->SendsAudio());
  EXPECT_EQ(FpgaAudio(), 0u);
  EXPECT_EQ(board_.FpgaChip().Wanted().audio_rate, 0u);

  // Set up as the driver does: the source's sound at its rate.
  ASSERT_TRUE(simtest::SetUpLineInCodec(host_));
  EXPECT_TRUE(board_.Codec()->SendsAudio());
  EXPECT_EQ(FpgaAudio(), 48000u);
  EXPECT_EQ(board_.FpgaChip().Wanted().audio_rate, 48000u);
}

TEST_F(FirstBoardLineIn, AnySettingThatStopsTheCodecTakesTheSoundAway) {
  struct Row {
    const char* name;
    uint8_t reg, value;
  };
  const Row rows[] = {
      {"pll_off", Codec::kPllA, 0x11},
      {"clocks_taken_from_outside", Codec::kInterfaceA, 0x00},
      {"only_the_bit_clock_driven", Codec::kInterfaceA, 0x80},
      {"left_channel_muted", Codec::kLeftAdcPga, 0x8D},
      {"right_channel_muted", Codec::kRightAdcPga, 0x8D},
      {"software_reset", Codec::kSoftwareReset, 0x80},
  };
  ASSERT_TRUE(simtest::FitAnalogPath(host_, Component720p()));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(FpgaAudio(), 48000u);
    ASSERT_TRUE(CodecWrite(row.reg, row.value));
    EXPECT_EQ(FpgaAudio(), 0u);
    EXPECT_TRUE(board_.FpgaChip().Input().Present()) << "the picture went with the sound";
    ASSERT_TRUE(simtest::SetUpLineInCodec(host_));
  }
  // A register the set-up does not depend on leaves the sound as it is.
  ASSERT_TRUE(CodecWrite(0x0C, 0x00));
  EXPECT_EQ(FpgaAudio(), 48000u);
}

// The board samples the line input at the codec's rate, not at the rate the source's
// sound had: the driver's set-up gives 48 kHz; the reference rate and the ADC divider
// give the others.
TEST_F(FirstBoardLineIn, TheSoundComesAtTheCodecsRateWhateverTheSources) {
  struct Row {
    const char* name;
    uint8_t datapath, sampleRate;
    uint32_t rate;
  };
  const Row rows[] = {
      {"as_set_up", 0x00, 0x00, 48000},       {"44k1_reference", 0x80, 0x00, 44100},
      {"divided_by_1_5", 0x00, 0x10, 32000},  {"44k1_divided_by_2", 0x80, 0x20, 22050},
      {"divided_by_6", 0x00, 0xA0, 8000},     {"reserved_divider", 0x00, 0xF0, 8000},
      {"dac_divider_only", 0x00, 0x0A, 48000},
  };
  for (uint32_t sourceRate : {44100u, 32000u, 48000u}) {
    sim::InputSignal in = Component720p();
    in.audioRate = sourceRate;
    board_.SetInput(in, host_.now);
    ASSERT_TRUE(simtest::FitAnalogPath(host_, in));
    ASSERT_TRUE(simtest::SetUpLineInCodec(host_));
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " from " + std::to_string(sourceRate));
      ASSERT_TRUE(CodecWrite(Codec::kDatapath, row.datapath));
      ASSERT_TRUE(CodecWrite(Codec::kSampleRate, row.sampleRate));
      EXPECT_EQ(board_.Codec()->AdcRate(), row.rate);
      EXPECT_EQ(FpgaAudio(), row.rate);
      EXPECT_EQ(board_.FpgaChip().Wanted().audio_rate, row.rate);
    }
    ASSERT_TRUE(CodecWrite(Codec::kDatapath, 0x00));
    ASSERT_TRUE(CodecWrite(Codec::kSampleRate, 0x00));
  }
  // A source without sound has none at any rate.
  sim::InputSignal silent = Component720p();
  silent.audioRate = 0;
  board_.SetInput(silent, host_.now);
  EXPECT_EQ(FpgaAudio(), 0u);
}

// The second board's component and VGA inputs take their sound from the line input
// too, at its codec's rate; its HDMI sound is the source's.
TEST(SecondBoardLineIn, TheAnalogSoundComesAtTheCodecsRate) {
  sim::Board board({.variant = sim::BoardVariant::Second});
  simtest::BoardHost host(board);
  host.DriveExpanderPin(0, 5, true);  // the codec out of reset
  for (sim::InputKind kind : {sim::InputKind::Component, sim::InputKind::Vga, sim::InputKind::Hdmi}) {
    SCOPED_TRACE(static_cast<int>(kind));
    sim::InputSignal in = Component720p();
    in.kind = kind;
    in.audioRate = 44100;
    board.SetInput(in, host.now);
    const bool analog = kind != sim::InputKind::Hdmi;
    EXPECT_EQ(board.FpgaChip().Input().audioRate, analog ? 48000u : 44100u);
    ASSERT_TRUE(host.I2cWrite(1, sim::kCodecAddress, {Codec::kSampleRate, 0x10}));
    EXPECT_EQ(board.FpgaChip().Input().audioRate, analog ? 32000u : 44100u);
    ASSERT_TRUE(host.I2cWrite(1, sim::kCodecAddress, {Codec::kSampleRate, 0x00}));
  }
}

}  // namespace
