// The second board's audio codec through the receiver object, on the simulated codec
// at 0x30 on bus 1: volume levels and mute as the registers they write, the getters,
// the reset and defaults, and the descriptor's codec bit gating every access.

#include <functional>
#include <utility>
#include <vector>

#include "tests/driver/test_rx_adv7604_rig.h"

namespace drivertest {
namespace {

using Writes = std::vector<std::pair<int, int>>;  // {register, value} in bus order

// Channel codes as the receiver's codec methods take them. The setters apply kBoth to both
// channels and reject kUndefined or any larger code; the getters answer the left channel for every
// code but kRight.
constexpr ULONG kLeft = 0, kRight = 1, kBoth = 2, kUndefined = 3;

class RxCodec : public RxTest {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    // The board was started without the codec bit, so each test begins by setting it. Because the
    // methods read the bit on every call, flipping it between calls changes what they do.
    Fit(true);
  }
  // Byte 19 bit 0 of the device's descriptor, as read at start.
  void Fit(bool fitted) {
    ASSERT_NE(dev->m_pBoardDescriptor, nullptr);
    // A reference into the device's own descriptor, so the change reaches the receiver without a
    // restart. Only bit kBoardFlagCodec changes; the other flags keep their value.
    UCHAR& flags = dev->m_pBoardDescriptor->Bytes[kBoardFlagsByte];
    flags = static_cast<UCHAR>(fitted ? flags | kBoardFlagCodec : flags & ~kBoardFlagCodec);
  }
  sim::CodecAic3101& Codec() { return *Board().Codec(); }
  // Returns the codec's write log as {register, value} pairs in bus order and empties it. A call
  // made before an action throws away earlier writes, so the next call returns only what that
  // action wrote.
  Writes TakeWrites() {
    Writes taken;
    for (const auto& w : Codec().WriteLog()) taken.emplace_back(w.reg, w.value);
    Codec().ClearWriteLog();
    return taken;
  }
  NTSTATUS SetVolume(UCHAR level, ULONG channel) {
    return Do([&](CRXADV7604& r) { return r.TI3101SetVolume(&level, &channel); });
  }
  NTSTATUS SetMute(ULONG mute, ULONG channel) {
    return Do([&](CRXADV7604& r) { return r.TI3101SetMute(&mute, &channel); });
  }
  UCHAR GetVolume(ULONG channel) {
    return Do([&](CRXADV7604& r) { return r.TI3101GetVolume(&channel); });
  }
  ULONG GetMute(ULONG channel) {
    return Do([&](CRXADV7604& r) { return r.TI3101GetMute(&channel); });
  }
};

TEST_F(RxCodec, VolumeLevelsWriteGainThenRoute) {
  struct Row {
    UCHAR level;
    ULONG channel;
    bool muted;  // the channel's mute flag before
    NTSTATUS result;
    Writes writes;
  };
  // Worked values from these rows: level 6 writes PGA 13 and level 7 writes 16. The route of an
  // unmuted channel is 4 above its muted form: level 0 left gives route 68 unmuted and 64 muted.
  // kBoth writes the left pair and then the right pair.
  const Row rows[] = {
      {6, kLeft, false, STATUS_SUCCESS, {{15, 13}, {19, 20}}},
      {7, kLeft, false, STATUS_SUCCESS, {{15, 16}, {19, 20}}},
      {40, kRight, false, STATUS_SUCCESS, {{16, 88}, {22, 20}}},
      {0, kLeft, false, STATUS_SUCCESS, {{15, 13}, {19, 68}}},
      {30, kRight, false, STATUS_SUCCESS, {{16, 85}, {22, 20}}},
      {31, kLeft, false, STATUS_SUCCESS, {{15, 88}, {19, 20}}},
      {5, kBoth, false, STATUS_SUCCESS, {{15, 13}, {19, 28}, {16, 13}, {22, 28}}},
      // A muted channel keeps its route with bit 2 clear; the PGA write drops its mute bit.
      {0, kLeft, true, STATUS_SUCCESS, {{15, 13}, {19, 64}}},
      {10, kRight, true, STATUS_SUCCESS, {{16, 25}, {22, 16}}},
      {9, kUndefined, false, STATUS_INVALID_PARAMETER, {}},
      {9, 7, false, STATUS_INVALID_PARAMETER, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "level " << int(row.level) << " channel " << row.channel
                                    << (row.muted ? " muted" : ""));
    // Each row starts from stored level 1 on both channels, so a channel the call must not touch
    // still reads 1 afterwards.
    rx->m_CodecVolume[0] = rx->m_CodecVolume[1] = 1;
    rx->m_CodecMute[0] = rx->m_CodecMute[1] = row.muted ? 1 : 0;
    TakeWrites();
    EXPECT_EQ(SetVolume(row.level, row.channel), row.result);
    EXPECT_EQ(TakeWrites(), row.writes);
    for (ULONG c : {kLeft, kRight}) {
      // A channel takes the new level only when the call succeeds and names it or kBoth. A
      // rejected call leaves both channels at 1.
      const bool set = row.result == STATUS_SUCCESS && (row.channel == c || row.channel == kBoth);
      EXPECT_EQ(GetVolume(c), set ? row.level : 1) << "channel " << c;
    }
    // The simulated registers must hold the values written. No row writes the same register twice,
    // so each pair is also the register's final value.
    for (const auto& [reg, value] : row.writes) EXPECT_EQ(Codec().Get(static_cast<uint8_t>(reg)), value);
  }
}

TEST_F(RxCodec, MuteCutsTheRouteAndMutesThePgaUnmuteRestoresTheLevel) {
  struct Row {
    ULONG mute, channel;
    UCHAR levels[2];  // stored before
    UCHAR pga[2];     // registers 15 and 16 before
    NTSTATUS result;
    Writes writes;
    ULONG flags[2];  // after
  };
  const Row rows[] = {
      {1, kBoth, {5, 5}, {0x0D, 0x10}, STATUS_SUCCESS, {{19, 0}, {15, 0x8D}, {22, 0}, {16, 0x90}}, {1, 1}},
      {1, kRight, {5, 5}, {0x0D, 0x10}, STATUS_SUCCESS, {{22, 0}, {16, 0x90}}, {0, 1}},
      // Unmute: the PGA bit cleared first, then gain and route of the stored level.
      {0, kLeft, {12, 3}, {0xA3, 0x8D}, STATUS_SUCCESS, {{15, 0x23}, {15, 31}, {19, 20}}, {0, 1}},
      {0, kBoth, {2, 40}, {0x8D, 0x8D}, STATUS_SUCCESS, {{15, 0x0D}, {15, 13}, {19, 52}, {16, 0x0D}, {16, 88}, {22, 20}},
       {0, 0}},
      {1, kUndefined, {5, 5}, {0x0D, 0x0D}, STATUS_INVALID_PARAMETER, {}, {0, 1}},
      {1, 0x80000000u, {5, 5}, {0x0D, 0x0D}, STATUS_INVALID_PARAMETER, {}, {0, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "mute " << row.mute << " channel " << row.channel);
    // Left starts unmuted and right starts muted. So {1, kRight} leaves the flags at {0, 1}, and a
    // rejected call leaves them unchanged.
    rx->m_CodecVolume[0] = row.levels[0];
    rx->m_CodecVolume[1] = row.levels[1];
    rx->m_CodecMute[0] = 0;
    rx->m_CodecMute[1] = 1;
    // The PGA registers are preset so the bit-7 handling shows. Muting turns 0x0D into 0x8D, and
    // unmuting turns 0xA3 into 0x23 before the gain of the stored level (31 for level 12) is
    // written.
    Codec().Set(15, row.pga[0]);
    Codec().Set(16, row.pga[1]);
    TakeWrites();
    EXPECT_EQ(SetMute(row.mute, row.channel), row.result);
    EXPECT_EQ(TakeWrites(), row.writes);
    EXPECT_EQ(GetMute(kLeft), row.flags[0]);
    EXPECT_EQ(GetMute(kRight), row.flags[1]);
  }
}

TEST_F(RxCodec, GettersAnswerTheLeftChannelForAnyOtherCode) {
  rx->m_CodecVolume[0] = 9;
  rx->m_CodecVolume[1] = 21;
  rx->m_CodecMute[0] = 0;
  rx->m_CodecMute[1] = 1;
  struct Row {
    ULONG channel;
    UCHAR volume;
    ULONG mute;
  };
  // kBoth, kUndefined and 1000 all answer with the left channel's 9 and 0.
  const Row rows[] = {{kLeft, 9, 0}, {kRight, 21, 1}, {kBoth, 9, 0}, {kUndefined, 9, 0}, {1000, 9, 0}};
  for (const Row& row : rows) {
    EXPECT_EQ(GetVolume(row.channel), row.volume) << row.channel;
    EXPECT_EQ(GetMute(row.channel), row.mute) << row.channel;
  }
  // Neither getter writes to the codec.
  EXPECT_TRUE(TakeWrites().empty());
  // A null channel pointer gets the left level from the getter. The setter rejects null pointers.
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.TI3101GetVolume(nullptr); }), 9);
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.TI3101SetVolume(nullptr, nullptr); }), STATUS_INVALID_PARAMETER);
}

TEST_F(RxCodec, InitPulsesTheResetLineThenWritesTheDefaultsAndLevelFive) {
  // A channel muted before the power cycle keeps its flag and its muted route form.
  rx->m_CodecMute[0] = 0;
  rx->m_CodecMute[1] = 1;
  // Register 40 is preset so the count check and the zero read prove the reset pulse really
  // reached the chip.
  Codec().Set(40, 0x55);  // a register the driver never writes: the reset clears it
  const uint32_t resets = Codec().ResetCount();
  Board().ClearLogs();
  TakeWrites();
  const kx::Ticks start = kx::clock::Now();
  Do([](CRXADV7604& r) { r.TI3101Init(); });
  // Init takes exactly 30 ms of virtual time: the reset line goes low at 10 ms and high again at
  // 20 ms.
  EXPECT_EQ(kx::clock::Now() - start, kx::ms(30));

  std::vector<sim::PinEvent> pin5;
  // Only expander port 0, pin 5 is kept. The last two events on it are the reset pulse.
  for (const sim::PinEvent& e : Board().ExpanderLog())
    if (e.pin == sim::ExpanderPin(0, 5)) pin5.push_back(e);
  ASSERT_GE(pin5.size(), 2u);
  const sim::PinEvent& low = pin5[pin5.size() - 2];
  const sim::PinEvent& high = pin5.back();
  EXPECT_TRUE(low.output && !low.level);
  EXPECT_TRUE(high.output && high.level);
  EXPECT_EQ(low.at - start, kx::ms(10));
  EXPECT_EQ(high.at - start, kx::ms(20));
  EXPECT_EQ(Codec().ResetCount(), resets + 1);
  EXPECT_EQ(Codec().Get(40), 0);

  // The register defaults come first, then level 5 on each channel. Left gets PGA 13 and the
  // unmuted route 28; right keeps its mute flag, so its route is 24. Both PGAs are written with 13
  // again at the end.
  const Writes expected = {{3, 0x90},  {4, 0x74},  {5, 0x13},  {6, 0xDC},  {11, 0x01}, {8, 0xC0}, {9, 0x30},
                           {12, 0x00}, {21, 0x78}, {24, 0x78}, {15, 13},   {19, 28},   {16, 13},  {22, 24},
                           {15, 13},   {16, 13}};
  EXPECT_EQ(TakeWrites(), expected);
  EXPECT_EQ(GetVolume(kLeft), 5);
  EXPECT_EQ(GetVolume(kRight), 5);
  EXPECT_EQ(GetMute(kRight), 1u);
}

TEST_F(RxCodec, EveryMethodLooksAtTheCodecBitFirst) {
  struct Op {
    const char* name;
    std::function<ULONG(CRXADV7604&)> call;
  };
  const UCHAR level = 12;
  const ULONG both = kBoth;
  const ULONG on = 1;
  const Op ops[] = {
      {"init", [](CRXADV7604& r) { r.TI3101Init(); return 0u; }},
      {"set volume", [&](CRXADV7604& r) { return static_cast<ULONG>(r.TI3101SetVolume(&level, &both)); }},
      {"get volume", [&](CRXADV7604& r) { return static_cast<ULONG>(r.TI3101GetVolume(&both)); }},
      {"set mute", [&](CRXADV7604& r) { return static_cast<ULONG>(r.TI3101SetMute(&on, &both)); }},
      {"get mute", [&](CRXADV7604& r) { return r.TI3101GetMute(&both); }},
  };
  // The loop runs without the codec first and then with it. Stored levels and flags are zeroed for
  // each pass, so the check after the loop sees only that pass's setters.
  for (bool fitted : {false, true}) {
    Fit(fitted);
    rx->m_CodecVolume[0] = rx->m_CodecVolume[1] = 0;
    rx->m_CodecMute[0] = rx->m_CodecMute[1] = 0;
    for (const Op& op : ops) {
      SCOPED_TRACE(testing::Message() << op.name << (fitted ? " with" : " without") << " the codec");
      Board().ClearLogs();
      const uint64_t before = BusAccesses(1);
      const ULONG result = Do(op.call);
      const bool touched = BusAccesses(1) != before;
      // A name not starting with 'g' marks init or a setter. Only these reach bus 1, and only when
      // the codec is fitted; getters never touch the bus.
      EXPECT_EQ(touched, fitted && op.name[0] != 'g');
      if (!fitted) {
        // Without the codec every call answers 0. No expander pin moves either, so init does not
        // pulse the reset line.
        EXPECT_EQ(result, 0u);  // getters 0, setters STATUS_SUCCESS
        EXPECT_TRUE(Board().ExpanderLog().empty());
      }
    }
    // The state the fitted setters left: level 12, muted.
    EXPECT_EQ(rx->m_CodecVolume[0], fitted ? 12 : 0);
    EXPECT_EQ(rx->m_CodecMute[1], fitted ? 1u : 0u);
  }
  // No descriptor at all: as without the codec.
  BoardDescriptor* kept = dev->m_pBoardDescriptor;
  // A missing descriptor is treated like an absent codec bit: the setter still succeeds but
  // nothing reaches the bus. The descriptor is put back afterwards for the rest of the fixture.
  dev->m_pBoardDescriptor = nullptr;
  const uint64_t before = BusAccesses(1);
  EXPECT_EQ(SetVolume(3, kLeft), STATUS_SUCCESS);
  EXPECT_EQ(BusAccesses(1), before);
  dev->m_pBoardDescriptor = kept;
}

TEST_F(RxCodec, APoweredUpBoardHasItsCodecInitialisedOnlyWhenFitted) {
  // The fixture's board started without the codec bit: nothing reached bus 1.
  EXPECT_EQ(Codec().ResetCount(), 0u);
  EXPECT_EQ(BusAccesses(1), 0u);
  // The PGA still holds 0x80, not the 13 that init writes, which proves init never ran.
  EXPECT_EQ(Codec().Get(sim::CodecAic3101::kLeftAdcPga), 0x80);

  sim::BoardConfig config;
  config.boardFlags = kBoardFlagCodec;
  // A second board at index 1, with the codec bit in its configuration. Starting it is what powers
  // it up and runs the codec init.
  Rig fitted = AddBoard(config, kshost::InstallOptions{.boardIndex = 1});
  ASSERT_EQ(host->StartDevice(fitted.id), STATUS_SUCCESS);
  sim::CodecAic3101& codec = *fitted.board->Codec();
  EXPECT_GT(codec.ResetCount(), 0u);
  // Level 5 on both channels, PGAs at their lowest gain and unmuted.
  EXPECT_EQ(codec.Get(sim::CodecAic3101::kLeftAdcPga), 13);
  EXPECT_EQ(codec.Get(sim::CodecAic3101::kRightAdcPga), 13);
  EXPECT_EQ(codec.Get(sim::CodecAic3101::kLine1LToLeftAdc), 28);
  EXPECT_EQ(codec.Get(sim::CodecAic3101::kLine1RToRightAdc), 28);
}

}  // namespace
}  // namespace drivertest
