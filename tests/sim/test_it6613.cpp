// The first board's HDMI transmitter model on bus 0: banks, hot plug and its
// interrupt, the DDC master reading the display's EDID, and the measured CTS.
#include <gtest/gtest.h>

#include <vector>

#include "sim/board.h"
#include "sim/it6613.h"

namespace {

using Bytes = std::vector<uint8_t>;

class TransmitterModel : public ::testing::Test {
 protected:
  // Only the First variant carries a transmitter, as the first test below checks.
  TransmitterModel() : board(sim::BoardConfig{.variant = sim::BoardVariant::First}) {}

  bool Write(uint8_t reg, uint8_t value) {
    const uint8_t bytes[2] = {reg, value};
    // A write-only transfer with no read buffer; the transmitter's address constant is shifted
    // right by one before use.
    return board.I2c(0).Transfer(sim::kTransmitterAddress >> 1, bytes, 2, nullptr, 0, 0);
  }
  Bytes Read(uint8_t reg, size_t n = 1) {
    Bytes out(n);
    // The register address and the read share one transfer, so n bytes come back starting at reg.
    EXPECT_TRUE(board.I2c(0).Transfer(sim::kTransmitterAddress >> 1, &reg, 1, out.data(), n, 0));
    return out;
  }
  uint8_t Reg(uint8_t reg) { return Read(reg)[0]; }
  // An EDID read of `count` bytes at segment/offset with the master held.
  uint8_t DdcRead(uint8_t segment, uint8_t offset, uint8_t count) {
    // The order matters: the master is held first, 0xA0 is the EDID's DDC address, and 0x12 to
    // 0x14 take offset, count and segment. The 0x15 = 0x03 write starts the read last, once every
    // parameter is set. 0x16 is then the status, 0x80 on success.
    Write(0x05, 0x02);
    Write(0x10, 0x01);
    Write(0x11, 0xA0);
    Write(0x12, offset);
    Write(0x13, count);
    Write(0x14, segment);
    Write(0x15, 0x03);
    return Reg(0x16);
  }
  sim::HdmiTransmitter& Tx() { return *board.Transmitter(); }

  sim::Board board;
};

Bytes Edid(size_t blocks) {
  Bytes e(blocks * sim::kEdidBlock);
  // The i / 128 term shifts each 128-byte block, so blocks do not repeat the 256-byte cycle of i *
  // 7: byte 256 is 1794 mod 256, which is 2, not 0.
  for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<uint8_t>(i * 7 + i / 128);
  return e;
}

TEST(TransmitterBoard, OnlyTheFirstVariantHasOne) {
  EXPECT_NE(sim::Board(sim::BoardConfig{.variant = sim::BoardVariant::First}).Transmitter(), nullptr);
  EXPECT_EQ(sim::Board(sim::BoardConfig{.variant = sim::BoardVariant::Second}).Transmitter(), nullptr);
}

TEST_F(TransmitterModel, BankOneIsApartFromBankZero) {
  ASSERT_TRUE(Write(0x58, 0x11));
  // Writing 1 to 0x0F selects bank 1 for the writes that follow; writing 0 returns to bank 0.
  ASSERT_TRUE(Write(0x0F, 1));
  ASSERT_TRUE(Write(0x58, 0x22));
  EXPECT_EQ(Reg(0x58), 0x22);
  ASSERT_TRUE(Write(0x0F, 0));
  EXPECT_EQ(Reg(0x58), 0x11);
  EXPECT_EQ(Tx().Bank1(0x58), 0x22);
}

TEST_F(TransmitterModel, HotPlugLatchesItsInterruptUnlessMasked) {
  EXPECT_EQ(Reg(0x0E) & 0xC0, 0x00);
  Tx().PlugDisplay({Edid(1), {}});
  EXPECT_EQ(Reg(0x0E) & 0xC0, 0xC0) << "connected, interrupt pending";
  // Bit 0 of 0x06 is the pending hot-plug interrupt.
  EXPECT_EQ(Reg(0x06) & 0x01, 0x01);
  // The clear commits on bit 0 of 0x0E for the bits 0x0C selects.
  Write(0x0C, 0xFF);
  Write(0x0E, 0x01);
  EXPECT_EQ(Reg(0x06), 0x00);
  // The clear drops 0x80 of the pair, while 0x40 stays as long as the display remains plugged.
  EXPECT_EQ(Reg(0x0E) & 0xC0, 0x40);

  // With the mask set, the unplug clears both 0x0E bits but latches nothing in 0x06.
  Write(0x09, 0x01);  // hot-plug interrupt masked
  Tx().UnplugDisplay();
  EXPECT_EQ(Reg(0x0E) & 0xC0, 0x00);
  EXPECT_EQ(Reg(0x06), 0x00);
}

TEST_F(TransmitterModel, VideoIsStableWithADisplayOnceTheVideoResetIsReleased) {
  Tx().PlugDisplay({Edid(1), {}});
  Write(0x04, 0x1D);
  EXPECT_EQ(Reg(0x0E) & 0x10, 0);
  // 0x1D and 0x15 differ only in bit 0x08; with that bit clear, the stability bit 0x10 of 0x0E
  // rises.
  Write(0x04, 0x15);
  EXPECT_EQ(Reg(0x0E) & 0x10, 0x10);
}

TEST_F(TransmitterModel, TheDdcMasterReadsTheDisplaysEdid) {
  const Bytes edid = Edid(3);
  Tx().PlugDisplay({edid, {}});
  // Segment 1, offset 0: block 2.
  EXPECT_EQ(DdcRead(1, 0, 32), 0x80);
  // Segments are 256 bytes long, so segment 1, offset 0 is byte 256, the start of block 2.
  EXPECT_EQ(Read(0x17, 32), Bytes(edid.begin() + 256, edid.begin() + 288));
  // Offset 160 in segment 0 lies inside block 1.
  EXPECT_EQ(DdcRead(0, 160, 32), 0x80);
  EXPECT_EQ(Read(0x17, 32), Bytes(edid.begin() + 160, edid.begin() + 192));
  EXPECT_EQ(Tx().BlocksRead(), (std::vector<int>{2}));
}

TEST_F(TransmitterModel, DdcReadsFailAsTheBusWould) {
  struct Row {
    const char* name;
    bool display;
    std::vector<int> failing;
    uint8_t master;  // 0x05
    uint8_t segment, offset;
  };
  // Each row breaks one condition: no display; the master released (0x05 = 0x00); block 1 failing
  // at offset 128; or segment 1 of a two-block EDID, which starts at byte 256, past its end.
  const Row rows[] = {
      {"no_display", false, {}, 0x02, 0, 0},     {"master_not_held", true, {}, 0x00, 0, 0},
      {"failing_block", true, {1}, 0x02, 0, 128}, {"past_the_last_block", true, {}, 0x02, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.display) {
      Tx().PlugDisplay({Edid(2), row.failing});
    } else {
      Tx().UnplugDisplay();
    }
    // DdcRead always writes 0x02 to 0x05, so the row's own 0x05 value only governs the second read
    // started at 0x15.
    DdcRead(row.segment, row.offset, 16);
    Write(0x05, row.master);
    Write(0x15, 0x03);
    // Any of the bits 0x38 in the status marks the failed read.
    EXPECT_NE(Reg(0x16) & 0x38, 0);
    EXPECT_EQ(Reg(0x17), 0) << "nothing in the FIFO";
  }
}

TEST_F(TransmitterModel, AHungDdcBusErrsUntilAborted) {
  Tx().PlugDisplay({Edid(1), {}});
  Tx().HangDdc();
  // A hung bus shows at once as bit 0x04 of 0x06.
  EXPECT_EQ(Reg(0x06) & 0x04, 0x04);
  EXPECT_NE(DdcRead(0, 0, 8) & 0x38, 0);
  Write(0x0C, 0xFF);
  Write(0x0E, 0x01);
  EXPECT_EQ(Reg(0x06) & 0x04, 0x04) << "a clear does not free the bus";
  // Writing 0x0F to 0x15 aborts the transfer and frees the bus, which the interrupt clear did not.
  Write(0x15, 0x0F);
  EXPECT_EQ(Reg(0x06) & 0x04, 0x00);
  EXPECT_EQ(DdcRead(0, 0, 8), 0x80);
}

TEST_F(TransmitterModel, CtsIsMeasuredFromNAndTheAudioRateWhileTheAudioRuns) {
  board.SetInput({.kind = sim::InputKind::Hdmi, .width = 1920, .height = 1080, .audioRate = 44100}, 0);
  // The lambda switches to bank 1 for the three reads and back to bank 0 afterwards, so later
  // writes still land in bank 0.
  auto cts = [&] {
    Write(0x0F, 1);
    const uint32_t low = Reg(0x35) >> 4;
    const uint32_t mid = Reg(0x36);
    const uint32_t high = Reg(0x37);
    Write(0x0F, 0);
    // CTS is 20 bits: the top nibble of 0x35 gives bits 0 to 3, 0x36 gives bits 4 to 11, and 0x37
    // gives bits 12 to 19.
    return high << 12 | mid << 4 | low;
  };
  Write(0x0F, 1);
  // N is 0x1880, which is 6272, spread over 0x33 and 0x34, with 0x35 written as 0.
  Write(0x33, 0x80);  // N = 6272
  Write(0x34, 0x18);
  Write(0x35, 0x00);
  Write(0x0F, 0);
  // This is the same write that lifts DVI output in the last test.
  Write(0xC0, 0x01);
  Write(0x04, 0x15);
  EXPECT_EQ(cts(), 0u) << "audio held in reset";
  Write(0x04, 0x01);
  // 148,500,000 x 6272 = 931,392,000,000, and dividing by 128 x 44,100 = 5,644,800 gives 165,000.
  EXPECT_EQ(cts(), 165000u);  // 148.5 MHz x 6272 / (128 x 44,100)
  Write(0xC1, 0x50);          // 30-bit colour: the TMDS clock is 5/4 of the pixel clock
  // 165,000 x 5 / 4 = 206,250.
  EXPECT_EQ(cts(), 206250u);
  // The override replaces the measured value outright.
  Tx().SetCtsOverride(106);
  EXPECT_EQ(cts(), 106u);
}

TEST_F(TransmitterModel, TheOutputShowsTheFramesAsProgrammed) {
  Tx().PlugDisplay({Edid(1), {}});
  Write(0x0F, 1);
  // Bank 1 registers 0x58 to 0x65 take the values 1 to 14, so each frame byte shows which register
  // it came from.
  for (uint8_t r = 0x58; r <= 0x65; ++r) Write(r, static_cast<uint8_t>(r - 0x57));
  Write(0x0F, 0);
  EXPECT_TRUE(Tx().Output().avi.empty()) << "DVI";
  Write(0xC0, 0x01);
  EXPECT_TRUE(Tx().Output().avi.empty()) << "packet not enabled";
  // 0xCD enables the AVI packet, which the DVI check and the 0xC0 check left out.
  Write(0xCD, 0x03);
  const sim::TransmitterOutput out = Tx().Output();
  // The 17 bytes are a 3-byte header, the checksum and 13 payload bytes, matching the 14 registers
  // written.
  ASSERT_EQ(out.avi.size(), 17u);
  // 0x5D held 0x5D - 0x57, which is 6.
  EXPECT_EQ(out.avi[3], 6) << "checksum from 0x5D";
  EXPECT_EQ(out.avi[4], 1);
  // 0x5E held 7; since 0x58 gives PB1 and 0x5D gives the checksum, the payload steps over 0x5D.
  EXPECT_EQ(out.avi[9], 7) << "PB6 from 0x5E";
}

}  // namespace
