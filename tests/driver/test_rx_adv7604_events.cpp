// The receiver's event side on the simulated chip, in virtual time: what each RX event
// records, the lock procedure and the delayed resolution search, the mute hold, the
// hot-plug cycle on a cable plug, the forced lock check of a mode change and the TV
// events' results. Housekeeping passes are run by hand (the receiver does not tick).

#include "tests/driver/test_rx_adv7604_rig.h"

namespace drivertest {
namespace {

// Fixture whose helpers drive the receiver in virtual time. Housekeeping passes run only when a
// test calls Housekeeping() after kx::clock::Advance, so every delay below ends at an explicit
// pass.
class RxEvents : public RxTest {
 protected:
  // HDMI port A selected on the chip and in the receiver, in HDMI mode, with the
  // input's status copied; the change bits of the mode change consumed.
  void SelectHdmi(const sim::InputSignal& input) {
    // The input is plugged before the mode is set, so the chip model already reports the signal
    // when SetOperatingMode takes over the chip's status.
    Plug(input);
    Do([](CRXADV7604& r) {
      r.InitRxMaps();
      r.m_SelectedHdmiPort = 0;
      r.m_InterfaceType = kTvHdmiIf;
      r.m_CurrAuxInputId = 0;
      r.ApplyOpModeRegisters(kRxOpModeHdmi);
      r.SelectHdmiPort(0, 1);
      r.SetOperatingMode(kRxOpModeHdmi);
      // SetOperatingMode leaves change bits pending (see AModeChangeForcesTheLockCheck); clearing
      // them keeps the next Changed() from running a lock check the test did not ask for.
      r.m_ChangeMask = 0;
      // No search is pending before the test's own lock event, so any later 250 comes from that
      // event.
      r.m_ResSearchDelayMs = 0;
    });
  }
  // The one-byte value is passed by address as the event's data; the local copy lives for the
  // whole call.
  void Event(ULONG event, USHORT parameter, UCHAR value) {
    Do([&](CRXADV7604& r) { r.Tv_RxNotification(event, parameter, &value); });
  }
  void Changed() {
    Do([](CRXADV7604& r) { r.RxStateChanged(); });
  }
  void Housekeeping() {
    Do([](CRXADV7604& r) { r.Tv_RxHousekeeping(); });
  }
  // Locked on 1080p60: the search has run and the mute hold has passed.
  void LockAndUnmute() {
    // Event 26 with value 1 is the DE regeneration lock. Changed() runs the lock procedure and
    // arms the 250 ms search. The pass at 250 ms runs the search after its mute check, and the
    // pass 200 ms later releases the mute.
    SelectHdmi(Hdmi(1920, 1080));
    Event(26, 0, 1);
    Changed();
    kx::clock::Advance(kx::ms(250));
    Housekeeping();
    kx::clock::Advance(kx::ms(200));
    Housekeeping();
  }
  // HDMI 0x01 has one bit per port from bit 3 up, and a set bit means termination off; port C (2)
  // is bit 5, mask 0x20.
  bool TerminationOn(UCHAR port) { return (Model().Get(RxMap::Hdmi, 0x01) & (1u << (3 + port))) == 0; }
};

// ---- recording ----

TEST_F(RxEvents, PortEventsForPortsBeyondDAreRefused) {
  const ULONG events[] = {23, 24, 25, 28};
  // Ports 4 and 5 lie beyond D, 0xFE and 0xFF are the no-port and all-ports values, and 0xFFFF
  // fills the whole USHORT parameter.
  const USHORT ports[] = {4, 5, 0xFE, 0xFF, 0xFFFF};
  for (ULONG event : events) {
    for (USHORT port : ports) {
      SCOPED_TRACE(testing::Message() << "event " << event << " port " << port);
      // The mask is cleared for each combination, so a bit left by an earlier one cannot mask a
      // failure.
      rx->m_ChangeMask = 0;
      Event(event, port, 1);
      EXPECT_EQ(rx->m_ChangeMask, 0u);
      // All per-port change fields ORed together must stay zero: a refused event records nothing
      // at all.
      EXPECT_EQ(rx->m_PortTmdsChanges | rx->m_Port5VChanges | rx->m_PortPllChanges | rx->m_PortEncryptionChanges, 0);
      for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(rx->m_PortTmdsDetected[p] | rx->m_Port5VDetected[p] | rx->m_PortPllLocked[p] | rx->m_PortEncrypted[p],
                  0);
      }
    }
  }
}

// One event with the first byte of its data, the bit it must set in m_ChangeMask (0 for none) and
// a reader that packs the recorded fields into one number compared with expected.
struct RecordCase {
  const char* what;
  ULONG event;
  USHORT parameter;
  UCHAR value;
  ULONG change;
  // Per-port change bits are one bit per port, shifted above the detected flag. For example, TMDS
  // on port C gives 1 | 0x04 << 4 = 0x41, and +5 V on port D gives 1 | 0x08 << 4 = 0x81.
  std::function<ULONG(const CRXADV7604&)> recorded;
  ULONG expected;
};
// Packet rows also fold in the packet's stopped bit, which must stay clear when the packet
// arrives. Event 9's value names a stopped packet: 3 sets bit 0x02, while 4 sets nothing. Some
// events set a bit without a stored field, and others do the reverse.
const RecordCase kRecordCases[] = {
    {"STDI lock", 43, 0, 1, 0x00400000, [](const CRXADV7604& r) { return ULONG(r.m_StdiCh1Locked); }, 1},
    {"STDI channel 2", 45, 0, 1, 0x02000000, [](const CRXADV7604& r) { return ULONG(r.m_StdiCh2Locked); }, 1},
    {"TMDS on port C", 23, 2, 1, 0x00800000,
     [](const CRXADV7604& r) { return ULONG(r.m_PortTmdsDetected[2] | r.m_PortTmdsChanges << 4); }, 0x41},
    {"+5 V on port D", 24, 3, 1, 0x01000000,
     [](const CRXADV7604& r) { return ULONG(r.m_Port5VDetected[3] | r.m_Port5VChanges << 4); }, 0x81},
    {"PLL on port B", 25, 1, 1, 0x00080000,
     [](const CRXADV7604& r) { return ULONG(r.m_PortPllLocked[1] | r.m_PortPllChanges << 4); }, 0x21},
    {"encryption on port A", 28, 0, 1, 0x00008000,
     [](const CRXADV7604& r) { return ULONG(r.m_PortEncrypted[0] | r.m_AnyPortEncrypted << 1); }, 3},
    {"DE regeneration", 26, 0, 1, 0x00100000, [](const CRXADV7604& r) { return ULONG(r.m_DeRegenLocked); }, 1},
    {"vertical lock", 27, 0, 1, 0x00200000, [](const CRXADV7604& r) { return ULONG(r.m_VerticalLocked); }, 1},
    {"AV mute", 18, 0, 1, 0x00000800, [](const CRXADV7604& r) { return ULONG(r.m_AvMute); }, 1},
    {"internal mute", 19, 0, 1, 0x00001000, [](const CRXADV7604& r) { return ULONG(r.m_InternalMute); }, 1},
    {"AVI InfoFrame", 0, 0, 0x82, 0x00000001,
     [](const CRXADV7604& r) { return ULONG(r.m_AviInfoFrame[0] | (r.m_StoppedPackets & 0x01) << 8); }, 0x82},
    {"SPD", 2, 0, 0x83, 0x00000004,
     [](const CRXADV7604& r) { return ULONG(r.m_SpdPacket[0] | (r.m_StoppedPackets & 0x08) << 8); }, 0x83},
    {"ACP", 5, 0, 0x04, 0x00000008,
     [](const CRXADV7604& r) { return ULONG(r.m_AcpPacket[0] | (r.m_StoppedPackets & 0x04) << 8); }, 0x04},
    {"vendor-specific", 4, 0, 0x81, 0x40000000,
     [](const CRXADV7604& r) { return ULONG(r.m_VendorPacket[0] | (r.m_StoppedPackets & 0x200)); }, 0x81},
    {"audio InfoFrame stopped", 9, 0, 3, 0x00000080, [](const CRXADV7604& r) { return ULONG(r.m_StoppedPackets); },
     0x02},
    {"MPEG source stopped: no bit of its own", 9, 0, 4, 0x00000080,
     [](const CRXADV7604& r) { return ULONG(r.m_StoppedPackets); }, 0},
    {"channel mode", 17, 0, 1, 0x00000400, [](const CRXADV7604& r) { return ULONG(r.m_AudioMultichannel); }, 1},
    {"deep colour", 34, 0, 12, 0x00040000, [](const CRXADV7604& r) { return ULONG(r.m_DeepColorBits); }, 12},
    {"HDMI mode: recorded, no bit", 29, 0, 1, 0, [](const CRXADV7604& r) { return ULONG(r.m_HdmiMode); }, 1},
    {"Macrovision", 52, 0, 1, 0x08000000, [](const CRXADV7604&) { return 0ul; }, 0},
    {"MPEG source InfoFrame: not recorded", 3, 0, 1, 0, [](const CRXADV7604&) { return 0ul; }, 0},
    {"AKSV: not recorded", 32, 0, 1, 0, [](const CRXADV7604&) { return 0ul; }, 0},
};

TEST_F(RxEvents, EachEventRecordsItsDataAndSetsItsBit) {
  for (const RecordCase& c : kRecordCases) {
    SCOPED_TRACE(c.what);
    // The stopped bits and the AVI copy are zeroed each round, so a packet row cannot pass on an
    // earlier row's leftovers.
    Do([](CRXADV7604& r) {
      r.m_ChangeMask = 0;
      r.m_StoppedPackets = 0;
      memset(r.m_AviInfoFrame, 0, sizeof(r.m_AviInfoFrame));
    });
    // Packet events carry their bytes; the rest one byte.
    UCHAR data[31] = {c.value};
    // The full 31-byte array goes in for every event; single-byte events read only data[0].
    Do([&](CRXADV7604& r) { r.Tv_RxNotification(c.event, c.parameter, data); });
    EXPECT_EQ(rx->m_ChangeMask, c.change);
    EXPECT_EQ(c.recorded(*rx), c.expected);
  }
}

TEST_F(RxEvents, WideValuesAndChannelStatusAreRecordedWhole) {
  const ULONG n = 6144;
  // Event 10 carries a whole ULONG, so N (6144) must come back unchanged rather than cut to one
  // byte.
  Do([&](CRXADV7604& r) { r.Tv_RxNotification(10, 0, const_cast<ULONG*>(&n)); });
  EXPECT_EQ(rx->m_NValue, n);
  const ULONG dst = kRxAudioDst;
  // Event 16 also takes a ULONG, the audio type. With DST it also records the double-rate flag.
  Do([&](CRXADV7604& r) { r.Tv_RxNotification(16, 0, const_cast<ULONG*>(&dst)); });
  EXPECT_EQ(rx->m_AudioType, kRxAudioDst);
  EXPECT_EQ(rx->m_DstDoubleRate, 1u);  // parameter 0: HDMI 0x19 bit 2 set
  const UCHAR status[5] = {0x04, 0x00, 0x00, 0x02, 0x0B};
  // Parameter 1 marks the 5 channel-status bytes as valid; all five are stored.
  Do([&](CRXADV7604& r) { r.Tv_RxNotification(20, 1, const_cast<UCHAR*>(status)); });
  EXPECT_EQ(rx->m_ChannelStatusValid, 1);
  EXPECT_EQ(memcmp(rx->m_ChannelStatusBytes, status, 5), 0);
  // No data: nothing is read from it.
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.Tv_RxNotification(0, 0, nullptr); }), STATUS_SUCCESS);
  // With null data the N value is recorded as 0, replacing the 6144 set above.
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.Tv_RxNotification(10, 0, nullptr); }), STATUS_SUCCESS);
  EXPECT_EQ(rx->m_NValue, 0u);
}

// ---- lock and search ----

TEST_F(RxEvents, ALockStartsTheSearch250msLaterAndTheMuteIsReleasedAfterItsHold) {
  SelectHdmi(Hdmi(1920, 1080));
  Event(26, 0, 1);
  Changed();
  // The lock procedure runs at once on Changed(): it reports the lock, marks the signal present on
  // the device and holds the mute (state 2). Only the resolution search waits.
  EXPECT_EQ(rx->m_SyncLockReport, 1);
  EXPECT_EQ(rx->m_ResSearchDelayMs, 250u);
  EXPECT_EQ(dev->m_SignalPresent, 1);
  EXPECT_EQ(rx->m_MuteState, 2);
  // 200 ms is short of the 250 ms delay, so this pass leaves the detected size at 0.
  kx::clock::Advance(kx::ms(200));
  Housekeeping();
  EXPECT_EQ(dev->m_DetectedInputInfo.Width, 0u);  // not yet
  kx::clock::Advance(kx::ms(50));
  Housekeeping();
  // Once the search has run the delay reads 0 again; while pending it holds its length.
  EXPECT_EQ(rx->m_ResSearchDelayMs, 0u);
  EXPECT_EQ(rx->m_VideoDetected, 1);
  EXPECT_EQ(dev->m_DetectedInputInfo.Width, 1920u);
  EXPECT_EQ(dev->m_DetectedInputInfo.Height, 1080u);
  EXPECT_EQ(dev->m_DetectedInputInfo.Refresh, 60);
  EXPECT_EQ(rx->m_MuteState, 2);  // the search ran after this pass's mute check
  // The mute hold ends at the next pass, 200 ms after the search.
  kx::clock::Advance(kx::ms(200));
  Housekeeping();
  EXPECT_EQ(rx->m_MuteState, 0);
}

TEST_F(RxEvents, ASecondLockWithin250msRestartsTheDelay) {
  SelectHdmi(Hdmi(1920, 1080));
  Event(26, 0, 1);
  Changed();
  kx::clock::Advance(kx::ms(150));
  // A vertical lock (event 27) at 150 ms runs the lock procedure again and re-arms the full 250
  // ms.
  Event(27, 0, 1);
  Changed();
  kx::clock::Advance(kx::ms(200));  // 350 ms after the first, 200 after the second
  Housekeeping();
  // Still pending: the field keeps its 250 ms length rather than counting down.
  EXPECT_EQ(rx->m_ResSearchDelayMs, 250u);
  EXPECT_EQ(dev->m_DetectedInputInfo.Width, 0u);
  kx::clock::Advance(kx::ms(50));
  Housekeeping();
  EXPECT_EQ(dev->m_DetectedInputInfo.Width, 1920u);
}

TEST_F(RxEvents, LosingLockZeroesTheDevicesInputAtOnceAndMutes) {
  LockAndUnmute();
  ASSERT_EQ(rx->m_MuteState, 0);
  ASSERT_EQ(dev->m_DetectedInputInfo.Width, 1920u);
  // Event 26 with value 0 is the lock loss. It takes effect in Changed() itself, with no pass
  // needed, and the mute returns to the hold state.
  Event(26, 0, 0);
  Changed();
  EXPECT_EQ(dev->m_SignalPresent, 0);
  EXPECT_EQ(dev->m_DetectedInputInfo.Width, 0u);
  EXPECT_EQ(dev->m_DetectedInputInfo.Height, 0u);
  EXPECT_EQ(dev->m_DetectedInputInfo.Interlaced, 0);
  EXPECT_EQ(dev->m_DetectedInputInfo.Refresh, 0);
  EXPECT_EQ(rx->m_SyncLockReport, 0);
  EXPECT_EQ(rx->m_MuteState, 2);
  EXPECT_EQ(rx->m_VideoDetected, 0);
}

TEST_F(RxEvents, TmdsOnAnotherPortIsReportedButStartsNoSearch) {
  SelectHdmi(Hdmi(1920, 1080));
  rx->m_SyncLockReport = 7;  // untouched unless the lock procedure runs
  // TMDS on port C while port A is selected: recorded, but no lock procedure.
  Event(23, 2, 1);
  Changed();
  EXPECT_EQ(rx->m_ResSearchDelayMs, 0u);
  EXPECT_EQ(rx->m_SyncLockReport, 7);
  // The pass consumes the per-port change bits even though no search was started.
  EXPECT_EQ(rx->m_PortTmdsChanges, 0);
  // The same event on the selected port runs the lock procedure.
  Event(23, 0, 1);
  Changed();
  EXPECT_EQ(rx->m_ResSearchDelayMs, 250u);
  EXPECT_EQ(rx->m_SyncLockReport, 1);
}

TEST_F(RxEvents, ThePllTestReadsOnlyTheSelectedPortsBytes) {
  SelectHdmi(Hdmi(1920, 1080));
  struct Case {
    const char* what;
    ULONG selected;
    UCHAR port;
    UCHAR toggleBefore;
    bool search;
  };
  const Case cases[] = {
      // A first lock sets the toggle; a repeated one clears it and checks the lock.
      {"first lock on the selected port", 0, 0, 0, false},
      {"repeated lock on the selected port", 0, 0, 1, true},
      {"lock on another port", 0, 1, 1, false},
      {"no port selected", 0xFE, 0, 1, false},
      {"all ports", 0xFF, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Do([&](CRXADV7604& r) {
      // 0xFE and 0xFF match no port, so even a repeated lock on port A starts no search.
      r.m_SelectedHdmiPort = c.selected;
      r.m_PortPllToggle[c.port] = c.toggleBefore;
      r.m_ResSearchDelayMs = 0;
      // 7 is a marker: any change shows that the lock procedure ran.
      r.m_SyncLockReport = 7;
    });
    Event(25, c.port, 1);
    Changed();
    EXPECT_EQ(rx->m_SyncLockReport != 7, c.search);
    // The toggle flips on every PLL event, whichever port it names and whether or not the lock
    // check runs.
    EXPECT_EQ(rx->m_PortPllToggle[c.port], c.toggleBefore ? 0 : 1);
  }
}

// ---- hot plug ----

struct HotPlugCase {
  const char* what;
  // Both cases run on port A selected; only that port gets its termination back.
  UCHAR port;
  bool reterminated;
};
const HotPlugCase kHotPlugCases[] = {
    {"the selected port", 0, true},
    {"a port not selected", 2, false},
};

TEST_F(RxEvents, ACablePlugTurnsTerminationOffAndBackOnAfterASecondOnlyWhenSelected) {
  for (const HotPlugCase& c : kHotPlugCases) {
    SCOPED_TRACE(c.what);
    SelectHdmi(Hdmi(1920, 1080));
    // All four ports are terminated first, so the plug's effect shows on one port alone.
    Do([](CRXADV7604& r) { r.SetTmdsTermination(kRxPortAll, 1); });
    // Event 24 with value 1 is a +5 V (cable) plug on that port.
    Event(24, c.port, 1);
    Changed();
    EXPECT_FALSE(TerminationOn(c.port));
    for (UCHAR p = 0; p < 4; ++p) {
      if (p != c.port) {
        EXPECT_TRUE(TerminationOn(p)) << "port " << int(p);
      }
    }
    EXPECT_EQ(rx->m_HpdDelayMs[c.port], 1000u);
    // At 990 ms the 1000 ms hot-plug delay has not ended, so termination stays off.
    kx::clock::Advance(kx::ms(990));
    Housekeeping();
    EXPECT_FALSE(TerminationOn(c.port));
    kx::clock::Advance(kx::ms(10));
    Housekeeping();
    EXPECT_EQ(rx->m_HpdDelayMs[c.port], 0u);
    // When the delay ends, only the selected port is re-terminated; a port not selected stays off.
    EXPECT_EQ(TerminationOn(c.port), c.reterminated);
  }
}

TEST_F(RxEvents, AnUnplugOrAnotherPortsCableChangesNoTermination) {
  SelectHdmi(Hdmi(1920, 1080));
  Do([](CRXADV7604& r) { r.SetTmdsTermination(kRxPortAll, 1); });
  // Value 0 is an unplug: no termination change and no hot-plug delay.
  Event(24, 1, 0);
  Changed();
  for (UCHAR p = 0; p < 4; ++p) EXPECT_TRUE(TerminationOn(p));
  EXPECT_EQ(rx->m_HpdDelayMs[1], 0u);
}

TEST_F(RxEvents, HotPlugRequestsNameAMaskOfPorts) {
  struct Case {
    UCHAR mask;
    BOOLEAN assert;
    ULONG delay;
    ULONG expected[4];
  };
  // Mask bit n names port n. For example, 0x05 delays ports A and C by 300 ms, and 0xF2 keeps only
  // bit 1, port B.
  const Case cases[] = {
      {0x05, FALSE, 300, {300, 0, 300, 0}},
      {0x0F, FALSE, 0, {0, 0, 0, 0}},  // de-assert without a delay starts none
      {0xF2, FALSE, 40, {0, 40, 0, 0}},  // bits above port D name no port
      {0x01, TRUE, 0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask " << int(c.mask));
    Do([](CRXADV7604& r) {
      for (auto& d : r.m_HpdDelayMs) d = 0;
    });
    // A pending delay is preset on port A so the assert row shows that asserting clears it to 0.
    if (c.assert) Do([](CRXADV7604& r) { r.m_HpdDelayMs[0] = 77; });
    Do([&](CRXADV7604& r) { r.AssertHpdAndTerm(c.mask, c.assert, c.delay); });
    for (int p = 0; p < 4; ++p) EXPECT_EQ(rx->m_HpdDelayMs[p], c.expected[p]) << "port " << p;
  }
}

// ---- mute ----

TEST_F(RxEvents, AvMuteMutesAndItsReleaseUnmutesAtTheNextPass) {
  LockAndUnmute();
  ASSERT_EQ(rx->m_MuteState, 0);
  Event(18, 0, 1);
  Changed();
  // AV mute sets mute state 1, distinct from the lock hold's state 2, without waiting for a pass.
  EXPECT_EQ(rx->m_MuteState, 1);
  Housekeeping();
  EXPECT_EQ(rx->m_MuteState, 1);
  Event(18, 0, 0);
  Changed();
  // The release is recorded, but the mute stays until a pass looks at it.
  EXPECT_EQ(rx->m_MuteState, 1);
  Housekeeping();
  EXPECT_EQ(rx->m_MuteState, 0);
}

// ---- mode changes ----

TEST_F(RxEvents, AModeChangeForcesTheLockCheck) {
  struct Case {
    ULONG mode;
    ULONG mask;
  };
  const Case cases[] = {
      {kRxOpModeHdmi, 0x02400080 | 0x01000000},
      {kRxOpModeComponent, 0x02400000 | 0x01000000},
      {kRxOpModeGraphics, 0x02400000 | 0x01000000},
  };
  ProgramMaps();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A pending cable change survives; every other pending bit is dropped.
    Do([](CRXADV7604& r) {
      // The +5 V bit is kept, while 0x100 and the AVI bit 0x1 must be gone afterwards.
      r.m_ChangeMask = 0x01000000 | 0x00000100 | 0x00000001;
      r.m_StoppedPackets = 0;
      r.m_ConfigurationChanged = 0;
    });
    EXPECT_TRUE(Do([&](CRXADV7604& r) { return r.SetOperatingMode(c.mode); }));
    EXPECT_EQ(rx->m_ChangeMask, c.mask);
    EXPECT_EQ(rx->m_OperatingMode, c.mode);
    // A mode change marks every packet as stopped (0xFFFF).
    EXPECT_EQ(rx->m_StoppedPackets, 0xFFFF);
    EXPECT_EQ(rx->m_ConfigurationChanged, 1);
  }
  // Mode 7 is refused.
  EXPECT_FALSE(Do([](CRXADV7604& r) { return r.SetOperatingMode(7); }));
}

TEST_F(RxEvents, HdmiModeCopiesTheChipsStatus) {
  SelectHdmi(Hdmi(1920, 1080));
  EXPECT_EQ(rx->m_PortTmdsDetected[0], 1);
  EXPECT_EQ(rx->m_Port5VDetected[0], 1);
  EXPECT_EQ(rx->m_PortPllLocked[0], 1);
  EXPECT_EQ(rx->m_DeRegenLocked, 1);
  EXPECT_EQ(rx->m_VerticalLocked, 1);
  // The copied deep-colour value is 8 for the default source.
  EXPECT_EQ(rx->m_DeepColorBits, 8);
  EXPECT_TRUE(Do([](CRXADV7604& r) { return r.RxVideoDetected(TRUE); }));
}

TEST_F(RxEvents, AfterAModeChangeThePassReportsEveryPacketAsStopped) {
  SelectHdmi(Hdmi(1920, 1080));
  Do([](CRXADV7604& r) {
    // A non-zero byte planted at index 5 shows that the pass rewrites the application's audio
    // InfoFrame copy.
    r.m_AppAudioInfoFrame[5] = 0x55;
    r.SetOperatingMode(kRxOpModeHdmi);
    r.RxStateChanged();
  });
  // The 13 bytes compared are {4, 1, 10} followed by zeros, so the planted 0x55 must be cleared;
  // the pass also consumes every change bit.
  const UCHAR reset[13] = {4, 1, 10};
  EXPECT_EQ(memcmp(rx->m_AppAudioInfoFrame, reset, sizeof(reset)), 0);
  EXPECT_EQ(rx->m_ChangeMask, 0u);
}

// ---- TV events ----

TEST_F(RxEvents, TvEventsGiveTheirDelays) {
  struct Case {
    const char* what;
    ULONG id;
    ULONG value;
    ULONG iface;         // the current interface before
    ULONG dataWord;      // the data's first word
    USHORT result;
  };
  // Switching to HDMI from another interface gives 1700 ms; staying on HDMI or leaving it gives 0.
  // A sync lock gives 250 ms on HDMI and component and 100 ms on CVBS and S-video, whatever the
  // value. A cable plug gives the 1000 ms hot-plug delay.
  const Case cases[] = {
      {"HDMI after VGA", 0, 0, kTvGrIf, kTvHdmiIf, 1700},
      {"HDMI after HDMI", 0, 0, kTvHdmiIf, kTvHdmiIf, 0},
      {"VGA after HDMI", 0, 0, kTvHdmiIf, kTvGrIf, 0},
      {"sync lock on HDMI", 1, 1, kTvHdmiIf, 0, 250},
      {"sync lock on component", 1, 1, kTvCmpIf, 0, 250},
      {"sync lock on CVBS", 1, 1, kTvCvbsIf, 0, 100},
      {"sync lock on S-video", 1, 0, kTvSvideoIf, 0, 100},
      {"cable plugged", 26, 1, kTvHdmiIf, 0, 1000},
      {"cable unplugged", 26, 0, kTvHdmiIf, 0, 0},
      {"unknown event", 99, 1, kTvHdmiIf, 0, 0},
  };
  ProgramMaps();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Do([&](CRXADV7604& r) {
      r.m_InterfaceType = c.iface;
      // Setting both the current and the previous interface keeps one case's history from reaching
      // the next.
      r.m_PreviousInterfaceType = c.iface;
    });
    ULONG word = c.dataWord;
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.App_TvNotificationEvent(c.id, c.value, &word); }), c.result);
  }
}

TEST_F(RxEvents, HotPlugRequestsForPortsBeyondDChangeNothing) {
  ProgramMaps();
  Do([](CRXADV7604& r) {
    r.SetTmdsTermination(kRxPortAll, 1);
    r.m_SelectedHdmiPort = 0;
  });
  // The log is cleared after the termination setup, so any write left must come from the refused
  // requests.
  Model().ClearWriteLog();
  for (UCHAR port : {UCHAR(4), UCHAR(0xFE), UCHAR(0xFF)}) {
    Do([&](CRXADV7604& r) {
      r.App_TvNotificationEvent(CRXADV7604::kTvEventHpdChangeReq, 0, &port);
      r.App_TvNotificationEvent(CRXADV7604::kTvEventHpdChangeReq, 1, &port);
    });
  }
  // A request with no data also writes nothing.
  Do([](CRXADV7604& r) { r.App_TvNotificationEvent(CRXADV7604::kTvEventHpdChangeReq, 0, nullptr); });
  EXPECT_TRUE(Model().WriteLog().empty());
}

}  // namespace
}  // namespace drivertest
