// The first board's HDMI transmitter on the simulated board: power and its ticks, hot
// plug, the HDMI or DVI output, the InfoFrames, audio and N for the rate, and the
// colour class of its input.
#include <atomic>
#include <memory>

#include "tests/driver/it6613_rig.h"

namespace drivertest {
namespace {

sim::InputSignal Hdmi1080p(uint32_t audioRate = 48000) {
  return {.kind = sim::InputKind::Hdmi, .width = 1920, .height = 1080, .refreshNum = 60, .audioRate = audioRate};
}

// ---- power and the tick ----

// The tick-done event starts signalled: a StopTimer before the first tick has
// nothing to wait for.
TEST_F(TxTest, StopTimerRightAfterPowerUpReturnsAtOnce) {
  PowerOn();
  const kx::Ticks before = kx::clock::Now();
  Do([](CTXIT6613& t) { t.StopTimer(); });
  EXPECT_LT(kx::clock::Now() - before, kx::sec(1));
  const uint64_t reads = Model().StatusReads();
  Ticks(5);
  EXPECT_EQ(Model().StatusReads(), reads) << "no tick after StopTimer";
}

TEST_F(TxTest, TicksStartHalfASecondAfterPowerUpAndComeEverySecond) {
  PowerOn();
  const uint64_t atPowerUp = Model().StatusReads();
  kx::clock::Advance(kx::ms(499));
  EXPECT_EQ(Model().StatusReads(), atPowerUp);
  kx::clock::Advance(kx::ms(1));
  EXPECT_EQ(Model().StatusReads(), atPowerUp + 1);  // no display: one status read a tick
  Ticks(3);
  EXPECT_EQ(Model().StatusReads(), atPowerUp + 4);
}

// An expiry that came while a tick was still running is left in the timer; once
// StopTimer has run it must not start another tick.
TEST_F(TxTest, AnExpiryPendingAtStopTimerRunsNoTick) {
  PowerOn();
  rig.board->HoldI2cRead(0, IT6613_I2C_ADDRESS, 0x0E);
  ASSERT_TRUE(kx::clock::RunUntil([&] { return rig.board->I2cReadHeld(); }, kx::sec(2)));
  const uint64_t reads = Model().StatusReads();
  kx::clock::Advance(kx::sec(1));  // the next expiry comes while the tick is held

  auto done = std::make_shared<std::atomic<bool>>(false);
  CTXIT6613* t = tx;
  kx::StartThread("stop", [t, done] {
    t->StopTimer();
    *done = true;
  });
  kx::clock::Advance(kx::ms(10));
  EXPECT_FALSE(done->load()) << "StopTimer waits for the tick in progress";
  rig.board->ReleaseI2cRead();
  ASSERT_TRUE(kx::clock::RunUntil([&] { return done->load(); }, kx::sec(20)));
  Ticks(5);
  EXPECT_EQ(Model().StatusReads(), reads) << "the pending expiry ran a tick";
}

TEST_F(TxTest, PowerOffOnlyReportsItsSettleTime) {
  ULONG settle = 0;
  const uint64_t reads = Model().StatusReads();
  Do([&](CTXIT6613& t) { t.PowerSet(0, &settle); });
  EXPECT_EQ(settle, 200u);
  EXPECT_EQ(Model().StatusReads(), reads);
  Do([&](CTXIT6613& t) { t.PowerSet(1, &settle); });
  EXPECT_EQ(settle, 0u);
}

// ---- hot plug ----

void ExpectHdmiOutput(const sim::TransmitterOutput& out) {
  EXPECT_TRUE(out.linkOn);
  EXPECT_TRUE(out.hdmi);
  EXPECT_FALSE(out.avMute);
  // Type 0x82 version 2 length 13: RGB, BT.709, 16:9, VIC 16.
  ASSERT_EQ(out.avi.size(), 17u);
  EXPECT_EQ(out.avi[4], 0x10);
  EXPECT_EQ(out.avi[5], 0xA8);
  EXPECT_EQ(out.avi[6], 0x00);
  EXPECT_EQ(out.avi[7], 16);
  EXPECT_EQ(FrameSum(out.avi), 0) << "AVI checksum";
  ASSERT_EQ(out.audio.size(), 14u);
  EXPECT_EQ(FrameSum(out.audio), 0) << "audio InfoFrame checksum";
  EXPECT_TRUE(out.audioOn);
}

void ExpectDviOutput(const sim::TransmitterOutput& out) {
  EXPECT_TRUE(out.linkOn);
  EXPECT_FALSE(out.hdmi);
  EXPECT_TRUE(out.avi.empty());
  EXPECT_TRUE(out.audio.empty());
  EXPECT_FALSE(out.audioOn);
}

TEST_F(TxTest, DisplaysPluggedAndUnpluggedGetTheirMode) {
  rig.board->SetInput(Hdmi1080p(), kx::clock::Now());
  PowerOnAndTick(1);
  EXPECT_FALSE(Out().linkOn);

  Model().PlugDisplay(HdmiDisplay());
  Ticks(3);  // EDID, programming, audio restart
  {
    SCOPED_TRACE("HDMI display");
    ExpectHdmiOutput(Out());
  }

  Model().UnplugDisplay();
  Ticks(1);
  EXPECT_FALSE(Out().linkOn);
  EXPECT_EQ(Model().Bank0(0x61), 0x30) << "the TMDS driver is off";

  Model().PlugDisplay(DviDisplay());
  Ticks(3);
  {
    SCOPED_TRACE("DVI display after the HDMI one");
    ExpectDviOutput(Out());
  }

  Model().UnplugDisplay();
  Ticks(1);
  Model().PlugDisplay(HdmiDisplay());
  Ticks(3);
  {
    SCOPED_TRACE("HDMI display again");
    ExpectHdmiOutput(Out());
  }
}

// No interrupt is pending at the first tick (initialisation cleared it): the tick sees
// the hot-plug state differ from the cleared one.
TEST_F(TxTest, ADisplayConnectedBeforePowerUpIsFoundAtTheFirstTick) {
  rig.board->SetInput(Hdmi1080p(), kx::clock::Now());
  Model().PlugDisplay(HdmiDisplay());
  PowerOn();
  kx::clock::Advance(kx::ms(600));
  EXPECT_EQ(Model().BlocksRead(), (std::vector<int>{0, 1}));
  EXPECT_FALSE(Out().linkOn);
  Ticks(2);
  ExpectHdmiOutput(Out());
}

// ---- InfoFrames ----

TEST_F(TxTest, TheAudioInfoFrameRepeatsTheReceivedOneAndFollowsItsChanges) {
  rig.board->SetInput(Hdmi1080p(), kx::clock::Now());
  Received({0x01, 0x00, 0x00, 0x00, 0x00});
  Model().PlugDisplay(HdmiDisplay());
  PowerOnAndTick(2);
  sim::TransmitterOutput out = Out();
  ASSERT_EQ(out.audio.size(), 14u);
  EXPECT_EQ(std::vector<uint8_t>(out.audio.begin(), out.audio.begin() + 9),
            (std::vector<uint8_t>{0x84, 0x01, 0x0A, 0x70, 0x01, 0x00, 0x00, 0x00, 0x00}));

  // 2 channels, 48 kHz, 16 bit, front left and right; level shift 0; PB3 is not sent.
  Received({0x01, 0x0D, 0x00, 0x13, 0x08});
  Ticks(1);
  out = Out();
  ASSERT_EQ(out.audio.size(), 14u);
  EXPECT_EQ(out.audio[4], 0x01);
  EXPECT_EQ(out.audio[5], 0x0D);
  EXPECT_EQ(out.audio[7], 0x13);
  EXPECT_EQ(out.audio[8], 0x08);
  EXPECT_EQ(FrameSum(out.audio), 0);
  EXPECT_FALSE(out.avMute) << "the reprogramming ends with AV mute off";
  EXPECT_TRUE(out.linkOn);
}

// The tick copies the received frame whole once and sends that copy: a frame stored
// while the tick programs the output goes out whole at the next tick.
TEST_F(TxTest, AReceivedFrameChangedDuringProgrammingIsSentWhole) {
  rig.board->SetInput(Hdmi1080p(), kx::clock::Now());
  Model().PlugDisplay(HdmiDisplay());
  Received({0x01, 0x0D, 0x00, 0x13, 0x08});
  PowerOnAndTick(0);  // EDID read; the next tick programs
  // The programming tick's first status read (the hot-plug check, before the copy) is
  // let through; its second (the video-stable wait, after the copy) is held.
  rig.board->HoldI2cRead(0, IT6613_I2C_ADDRESS, 0x0E);
  kx::clock::Advance(kx::sec(1));
  ASSERT_TRUE(kx::clock::RunUntil([&] { return rig.board->I2cReadHeld(); }, kx::sec(2)));
  rig.board->ReleaseI2cRead();
  rig.board->HoldI2cRead(0, IT6613_I2C_ADDRESS, 0x0E);
  ASSERT_TRUE(kx::clock::RunUntil([&] { return rig.board->I2cReadHeld(); }, kx::sec(2)));
  ReceivedInfoFrames frames{};
  frames.AudioType = 0x84;
  frames.AudioPayload[0] = 0x03;
  frames.AudioPayload[1] = 0x11;
  frames.AudioPayload[3] = 0x1F;
  frames.AudioPayload[4] = 0x10;
  kx::Call([&] { dev->StoreReceivedInfoFrames(frames); });
  rig.board->ReleaseI2cRead();
  kx::clock::Advance(kx::ms(100));
  sim::TransmitterOutput out = Out();
  ASSERT_EQ(out.audio.size(), 14u);
  EXPECT_EQ(std::vector<uint8_t>(out.audio.begin() + 4, out.audio.begin() + 9),
            (std::vector<uint8_t>{0x01, 0x0D, 0x00, 0x13, 0x08}));
  Ticks(1);
  out = Out();
  EXPECT_EQ(std::vector<uint8_t>(out.audio.begin() + 4, out.audio.begin() + 9),
            (std::vector<uint8_t>{0x03, 0x11, 0x00, 0x1F, 0x10}));
  EXPECT_EQ(FrameSum(out.audio), 0);
}

// ---- audio: channel status and N for the rate ----

TEST_F(TxTest, ChannelStatusSaysTwoChannelsAt48kHz) {
  rig.board->SetInput(Hdmi1080p(), kx::clock::Now());
  Model().PlugDisplay(HdmiDisplay());
  PowerOnAndTick(3);
  EXPECT_EQ(Out().channelStatus, (std::array<uint8_t, 6>{0x00, 0x00, 0x01, 0x00, 0x02, 0xD2}));
  EXPECT_EQ(Model().Bank0(0xE0) & 0x0F, 0x01) << "one channel pair enabled";
  EXPECT_EQ(Model().Bank0(0xE1), 0x01);
}

struct RateRow {
  const char* name;
  uint32_t rate;
  uint32_t n;     // HDMI N for the measured rate
  uint8_t code;   // IEC 60958-3 sampling-frequency code
};
const RateRow kRateRows[] = {
    {"r32000", 32000, 4096, 3},      {"r44100", 44100, 6272, 0},   {"r48000", 48000, 6144, 2},
    {"r88200", 88200, 12544, 8},     {"r96000", 96000, 12288, 10}, {"r176400", 176400, 25088, 12},
    {"r192000", 192000, 24576, 14},
};

class TxRate : public TxTest, public ::testing::WithParamInterface<RateRow> {};

TEST_P(TxRate, NFollowsTheMeasuredAudioRate) {
  const RateRow& row = GetParam();
  rig.board->SetInput(Hdmi1080p(row.rate), kx::clock::Now());
  Model().PlugDisplay(HdmiDisplay());
  PowerOnAndTick(3);
  const sim::TransmitterOutput out = Out();
  EXPECT_TRUE(out.audioOn);
  EXPECT_EQ(out.n, row.n);
  EXPECT_EQ(Model().Bank1(0x98), row.code) << "channel-status sampling frequency";
  EXPECT_EQ(Model().Bank1(0x99) >> 4, (~row.code) & 0x0F) << "original sampling frequency";
  EXPECT_EQ(tx->m_Config[kTxConfigRateCode], row.code);
}

INSTANTIATE_TEST_SUITE_P(Rates, TxRate, ::testing::ValuesIn(kRateRows),
                         [](const ::testing::TestParamInfo<RateRow>& info) { return info.param.name; });

TEST_F(TxTest, NWithoutAVideoCodeIs128TimesTheRate) {
  struct Row {
    UCHAR code;
    ULONG hdmiN;
    ULONG plainN;
  };
  const Row rows[] = {{0, 6272, 5644},   {2, 6144, 6144},   {3, 4096, 4096},   {8, 12544, 11289},
                      {10, 12288, 12288}, {12, 25088, 22579}, {14, 24576, 24576}, {9, 6144, 98304}};
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.code));
    Do([&](CTXIT6613& t) {
      t.WriteBank1(0x5B, 16);
      t.SetNCTS(0, row.code);
    });
    EXPECT_EQ(Out().n, row.hdmiN);
    Do([&](CTXIT6613& t) {
      t.WriteBank1(0x5B, 0x80);  // bit 7 is not part of the code
      t.SetNCTS(0, row.code);
    });
    EXPECT_EQ(Out().n, row.plainN);
  }
}

// A measured CTS that gives no plausible rate (here one that 32-bit arithmetic would
// turn into 176.4 kHz) leaves the rate and N as they are.
TEST_F(TxTest, AnAbsurdMeasuredCtsLeavesTheRate) {
  rig.board->SetInput(Hdmi1080p(), kx::clock::Now());
  Model().PlugDisplay(HdmiDisplay());
  Model().SetCtsOverride(106);
  PowerOnAndTick(3);
  EXPECT_TRUE(Out().audioOn);
  EXPECT_EQ(Out().n, 6144u);
  EXPECT_EQ(tx->m_Config[kTxConfigRateCode], 2);
}

// ---- the colour class of the input ----

UCHAR ReportedClass(PVOID receiver) { return *static_cast<const UCHAR*>(receiver); }

struct ColourRow {
  const char* name;
  ULONG ltcs;
  int receiverClass;  // -1: no receiver link
  uint8_t inputClass;
  uint8_t cscKind;
  uint8_t matrixFirst;  // 0x76 after the conversion was loaded
};
const ColourRow kColourRows[] = {
    {"ltcs0_rgb_bypass", 0, -1, 0, 0, 0x00},
    {"ltcs1_422_to_rgb_bt709", 1, -1, 1, 3, 0x4F},
    {"ltcs2_444_to_rgb_bt709", 2, -1, 2, 3, 0x4F},
    // The receiver sends 4:2:2 for these: the loop-through must take it as such.
    {"ltcs3_ccir656_is_422", 3, -1, 1, 3, 0x4F},
    {"ltcs4_embedded_sync_is_422", 4, -1, 1, 3, 0x4F},
    {"ltcs5_24bit_422_is_422", 5, -1, 1, 3, 0x4F},
    {"ltcs9_unknown_is_444", 9, -1, 2, 3, 0x4F},
    {"receiver_says_422", 2, 1, 1, 3, 0x4F},
    {"receiver_says_rgb", 5, 0, 0, 0, 0x00},
    {"receiver_value_out_of_range_ignored", 4, 7, 1, 3, 0x4F},
};

class TxColour : public TxTest, public ::testing::WithParamInterface<ColourRow> {};

TEST_P(TxColour, TheInputClassIsTheReceiversOutput) {
  const ColourRow& row = GetParam();
  dev->m_LTCS = row.ltcs;
  Make();
  UCHAR reported = static_cast<UCHAR>(row.receiverClass);
  if (row.receiverClass >= 0) tx->SetReceiverLink({ReportedClass, &reported});
  rig.board->SetInput(Hdmi1080p(), kx::clock::Now());
  Model().PlugDisplay(HdmiDisplay());
  PowerOnAndTick(1);
  const sim::TransmitterOutput out = Out();
  EXPECT_EQ(out.inputClass, row.inputClass);
  EXPECT_EQ(out.cscKind, row.cscKind);
  EXPECT_EQ(out.cscMatrixFirst, row.matrixFirst);
  EXPECT_EQ(out.avi[4], 0x10) << "the output stays RGB";
}

INSTANTIATE_TEST_SUITE_P(Classes, TxColour, ::testing::ValuesIn(kColourRows),
                         [](const ::testing::TestParamInfo<ColourRow>& info) { return info.param.name; });

// An analog input loops through with the timing generator's registers.
TEST_F(TxTest, AnAnalogInputProgramsTheTimingGenerator) {
  dev->m_CurrentInput = 1;
  PowerOn();
  EXPECT_EQ(Model().Bank0(0x90), 0x7F);
  EXPECT_EQ(Model().Bank0(0xA3), 0x4F);
  dev->m_CurrentInput = 0;
}

}  // namespace
}  // namespace drivertest
