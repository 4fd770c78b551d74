// The first board's codec between its line input and the FPGA: the analog source's
// sound reaches the FPGA only while the codec is set up to pass it, and any one
// setting that stops it (its clocks, its PLL, a muted channel, a reset) takes the
// sound away from the picture, which stays.
#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
