// The first board's HDMI receiver model on its own: what it reports follows the input
// along the path the registers set, and what it lets out follows the settings.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/board.h"
#include "sim/it6603.h"

namespace {

class It6603Model : public ::testing::Test {
 protected:
  // Sends one two-byte write, register address then value; ASSERT_TRUE in a void helper ends only
  // this helper on a failed write, not the calling test.
  void W(uint8_t reg, uint8_t value) {
    const uint8_t bytes[2] = {reg, value};
    ASSERT_TRUE(chip.Write(bytes, 2, now));
  }
  uint8_t R(uint8_t reg) {
    // Preset so that a failed read returns a fixed value rather than an uninitialised one.
    uint8_t value = 0xEE;
    // A one-byte write sets the register address, and the read that follows returns that register.
    EXPECT_TRUE(chip.Write(&reg, 1, now));
    EXPECT_TRUE(chip.Read(&value, 1, now));
    return value;
  }
  static sim::InputSignal Hdmi1080p() {
    sim::InputSignal input;
    input.kind = sim::InputKind::Hdmi;
    input.width = 1920;
    input.height = 1080;
    return input;
  }
  // Port A selected, its termination on, the chip running.
  void Open() {
    W(0x05, 0x20);
    W(0x07, 0x00);
  }

  sim::HdmiReceiverIt6603 chip;
  sim::Ticks now = 0;
};

TEST_F(It6603Model, TimingRegistersCarryTheInputOnlyAlongTheProgrammedPath) {
  chip.SetInput(Hdmi1080p(), now);
  EXPECT_EQ(R(0x10), 0x01) << "+5 V only: the termination is off from reset";
  Open();
  // Once the path is open, the status gains the 0xA6 and 0x10 bits on top of the +5 V bit 0x01,
  // which is 0xB7 in all.
  EXPECT_EQ(R(0x10), 0xA6 | 0x10 | 0x01);
  // The total width takes its high four bits from the low nibble of 0x5A and its low eight bits
  // from 0x59: 2200 is 0x898, so that nibble reads 8 and 0x59 reads 0x98.
  const unsigned total = ((R(0x5A) & 0x0F) << 8) | R(0x59);
  // The active width shares 0x5A: its bits 4 to 6, shifted up by four, become bits 8 to 10, so the
  // field holds 11 bits and 1920 (0x780) fits whole.
  const unsigned active = ((R(0x5A) & 0x70) << 4) | R(0x5B);
  EXPECT_EQ(total, 2200u);
  EXPECT_EQ(active, 1920u & 0x7FF);
  // The line count takes three high bits from 0x60 and eight from 0x5F: 1125 is 0x465.
  EXPECT_EQ(((R(0x60) & 0x07) << 8) | R(0x5F), 1125);
  // Integer division: 3456000 / 148500 is 23.27, which truncates to 23.
  EXPECT_EQ(R(0x64), 23) << "3456000 / 148500 kHz";
  EXPECT_EQ(R(0x58) & 0x02, 0);

  struct Spoil {
    const char* name;
    uint8_t reg, value;
  };
  // Each row breaks one link of the path and checks that the 0xA6 bits and 0x64 fall to zero; Open
  // then restores the path so the next row starts from a working one.
  for (const Spoil& s : {Spoil{"port B", 0x07, 0x10}, Spoil{"termination off", 0x07, 0x0C},
                         Spoil{"HDMI reset", 0x05, 0x21}, Spoil{"chip reset", 0x05, 0x10}}) {
    SCOPED_TRACE(s.name);
    W(s.reg, s.value);
    EXPECT_EQ(R(0x10) & 0xA6, 0);
    EXPECT_EQ(R(0x64), 0);
    Open();
  }
}

TEST_F(It6603Model, InterruptsLatchOnChangesAndClearThroughRegister19) {
  chip.SetInput(Hdmi1080p(), now);
  Open();
  EXPECT_EQ(R(0x13) & 0x05, 0x05) << "+5 V and sync came";
  W(0x19, 0x01);
  EXPECT_EQ(R(0x13), 0);
  // An empty InputSignal takes the link away.
  chip.SetInput({}, now);
  EXPECT_EQ(R(0x13) & 0x0A, 0x0A) << "+5 V and sync went";
  // The clear written to 0x19 left 0x14 alone, so the latch from the link's arrival still shows.
  EXPECT_NE(R(0x14) & 0x04, 0) << "the AVI InfoFrame arrived with the link";
}

TEST_F(It6603Model, InfoFramesCarryRightChecksums) {
  chip.SetInput(Hdmi1080p(), now);
  Open();
  for (const std::vector<uint8_t>& frame : {chip.AviInfoFrame(), chip.AudioInfoFrame()}) {
    ASSERT_GE(frame.size(), 4u);
    unsigned sum = 0;
    for (uint8_t b : frame) sum += b;
    EXPECT_EQ(sum & 0xFF, 0u);
  }
  // 0x82 and 13 are the AVI InfoFrame's type and length, which no register holds, so they are
  // added by hand; the 13 registers 0xAE to 0xBA match that length.
  unsigned sum = 0x82 + R(0xAC) + 13 + R(0xAD);
  for (uint8_t reg = 0xAE; reg <= 0xBA; ++reg) sum += R(reg);
  EXPECT_EQ(sum & 0xFF, 0u) << "as the registers show it";
  // 0xB1 is the fourth of those payload registers, the byte that carries the video code.
  EXPECT_EQ(R(0xB1), 16) << "the video code of 1080p60";
}

TEST_F(It6603Model, ThePictureLeavesOnlyUnmutedAndRightlyConverted) {
  chip.SetInput(Hdmi1080p(), now);
  Open();
  EXPECT_FALSE(chip.VideoOut()) << "muted from reset";
  // Clearing 0x89 lifts the mute that holds from reset.
  W(0x89, 0x00);
  EXPECT_TRUE(chip.VideoOut());
  EXPECT_TRUE(chip.AudioOut());
  W(0x20, 0x02);  // RGB to YCbCr for an RGB bus
  EXPECT_FALSE(chip.VideoOut());
  W(0x20, 0x80);
  EXPECT_FALSE(chip.VideoOut()) << "video mute";
  // Conversion and mute are cleared again first, so that only the audio settings can turn AudioOut
  // off.
  W(0x20, 0x00);
  W(0x77, 0x40);
  W(0x7E, 0x00);  // forced 44.1 kHz for a 48 kHz source
  EXPECT_FALSE(chip.AudioOut());
  // The refused audio leaves a flag in 0x15.
  EXPECT_NE(R(0x15) & 0x10, 0);
}

TEST(It6603Board, TheFpgaSeesTheHdmiInputThroughTheReceiver) {
  sim::BoardConfig config;
  config.variant = sim::BoardVariant::First;
  sim::Board board(config);
  ASSERT_NE(board.FirstReceiver(), nullptr);
  sim::InputSignal input;
  input.kind = sim::InputKind::Hdmi;
  input.width = 1280;
  input.height = 720;
  board.SetInput(input, 0);
  // The board sees the input, but nothing reaches the FPGA until the receiver's path is opened and
  // unmuted.
  EXPECT_FALSE(board.FpgaChip().Input().Present());
  EXPECT_TRUE(board.Input().Present());
  sim::HdmiReceiverIt6603& rx = *board.FirstReceiver();
  // These are the same writes as Open plus the unmute, made directly to the board's receiver at
  // time 0.
  for (const auto& [reg, value] : {std::pair<uint8_t, uint8_t>{0x05, 0x20}, {0x07, 0x00}, {0x89, 0x00}}) {
    const uint8_t bytes[2] = {reg, value};
    ASSERT_TRUE(rx.Write(bytes, 2, 0));
  }
  EXPECT_TRUE(board.FpgaChip().Input().Present());
  // The input here sets no audio rate, yet the FPGA reports 48000.
  EXPECT_EQ(board.FpgaChip().Input().audioRate, 48000u);
}

}  // namespace
