// The receiver's configuration interface and input selection on the simulated board:
// the software reset, the selection transitions (reset pulse, EDID, hot plug), the
// selection against a running tick, colour range, event enables, the output path,
// the auxiliary interface, the status record and the format configuration table.

#include <algorithm>
#include <vector>

#include "tests/driver/test_rx_adv7604_rig.h"

namespace drivertest {
namespace {

// Expander port 0 pin 2. The selection test filters the expander log by this pin to time the hot
// plug pulse.
constexpr int kHotPlugPin = sim::ExpanderPin(0, 2);

class RxConfig : public RxTest {
 protected:
  // Reads a repeater-map register straight from the chip model, not through the driver, so the
  // check sees what the chip actually holds.
  UCHAR Repeater(UCHAR reg) { return Model().Get(RxMap::Repeater, reg); }
  // Runs APP_SelectInput on the driver thread and passes back its result. In these tests ids 0 to
  // 2 are HDMI ports, 4 is VGA and 5 is component, and ids 7 and 255 are refused.
  BOOLEAN Select(UCHAR aux) {
    return Do([aux](CRXADV7604& r) { return r.APP_SelectInput(aux); });
  }
  // Starts a "from" state in operating mode `mode` with the maps programmed.
  void InMode(ULONG mode) {
    // The maps must answer at their addresses before the mode's register set is written, because
    // that set writes to the HDMI, CP and AFE maps as well as the IO map.
    ProgramMaps();
    Do([mode](CRXADV7604& r) { r.ADIAPI_TvSetOperatingMode(mode); });
  }
  // Keeps the log order of the events. The expander log records only changes, so a pin that is
  // already at a level logs nothing when it is driven to that level again.
  std::vector<sim::PinEvent> PinEvents(int pin) {
    std::vector<sim::PinEvent> events;
    for (const sim::PinEvent& e : Board().ExpanderLog())
      if (e.pin == pin) events.push_back(e);
    return events;
  }
  // Writes that reached the EDID memory since the log was cleared, in time order.
  std::vector<sim::AdvReceiver::Write> EdidWrites() {
    // Filters the model's write log to the EDID map, so an empty result means the EDID was not
    // rewritten.
    std::vector<sim::AdvReceiver::Write> writes;
    for (const auto& w : Model().WriteLog())
      if (w.map == RxMap::Edid) writes.push_back(w);
    return writes;
  }
  // The board's EDID in the chip as the source reads it from port A, with the ports'
  // addresses and every port's EDID enabled.
  void ExpectEdidInPlace() {
    std::vector<uint8_t> expected(RxEdidImage, RxEdidImage + kRxEdidBytes);
    expected[kRxEdidPhysicalAddressOffset] = 0x10;
    expected[kRxEdidPhysicalAddressOffset + 1] = 0x00;
    const std::vector<uint8_t>& memory = Model().EdidMemory();
    // Compares only the image's length, because the EDID memory can be larger than one image.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), memory.begin()));
    // Bits 3:0 of repeater 0x77 are the per-port EDID enables, so 0x0F means all four ports are
    // on.
    EXPECT_EQ(Repeater(0x77) & 0x0F, 0x0F);
    // Repeater 0x70 to 0x75 hold the addresses of ports B, C and D, each as a high byte then a low
    // byte. Here they are 0x2000, 0x3000 and 0x4000.
    const UCHAR ports[] = {Repeater(0x70), Repeater(0x71), Repeater(0x72), Repeater(0x73), Repeater(0x74),
                           Repeater(0x75)};
    EXPECT_EQ(std::vector<UCHAR>(ports, ports + 6), (std::vector<UCHAR>{0x20, 0x00, 0x30, 0x00, 0x40, 0x00}));
  }
};

// ---- software reset ----

TEST_F(RxConfig, TvInitClearsTheStateAndPowersTheChipDownWithItsMapsProgrammed) {
  // Clears bit 5 beforehand, so the final check shows that TvInit itself powered the chip down.
  Model().Set(RxMap::Io, 0x0C, 0x00);
  // Every field below is first set away from its expected value, so each check proves that TvInit
  // reset it.
  rx->m_OperatingMode = kRxOpModeHdmi;
  rx->m_SelectedHdmiPort = 1;
  rx->m_TvEventEnable = ~0ULL;
  rx->m_ResSearchDelayMs = 250;
  rx->m_HpdDelayMs[2] = 1000;
  rx->m_PortPllToggle[3] = 1;
  rx->m_MuteState = 0;
  rx->m_MuteHoldMs = 7;
  rx->m_RxOptionFlags = 0;
  rx->m_OutputColorSpace = kRxCsRgb;
  rx->m_OutputRangeCode = 0;
  rx->m_AudioInterfaceId = 7;
  rx->m_VideoDetected = 1;
  rx->m_RepeaterCapableOff = 1;
  rx->m_AudioChanged = 1;
  rx->m_ConfigurationChanged = 0;
  rx->m_DeviceRecord.EventEnable[1] = 5;
  rx->m_DeviceRecord.CurrentMode = kRxOpModeHdmi;
  rx->m_AuxHdmiPortRecord.Port = 3;

  EXPECT_EQ(Do([](CRXADV7604& r) { return r.ADIAPI_TvInit(); }), STATUS_SUCCESS);

  // All values are widened to uint64_t, so fields of different widths share one EXPECT_EQ. The
  // `what` text names the field that failed.
  const struct {
    const char* what;
    uint64_t actual, expected;
  } checks[] = {
      {"operating mode", rx->m_OperatingMode, kRxOpModeOff},
      {"selected HDMI port", rx->m_SelectedHdmiPort, 0xFE},
      {"TV event bitmap", rx->m_TvEventEnable, 0},
      {"search delay", rx->m_ResSearchDelayMs, 0},
      {"hot-plug delay of port C", rx->m_HpdDelayMs[2], 0},
      {"PLL toggle of port D", rx->m_PortPllToggle[3], 0},
      {"mute state", rx->m_MuteState, 2},
      {"mute hold", rx->m_MuteHoldMs, 100},
      {"option flags", rx->m_RxOptionFlags, 0x0F17},
      {"output colour space", rx->m_OutputColorSpace, kRxCsFollowInput},
      {"output range code", rx->m_OutputRangeCode, 1},
      {"audio interface", rx->m_AudioInterfaceId, 0},
      {"video detected", rx->m_VideoDetected, 0},
      {"repeater-capable off", rx->m_RepeaterCapableOff, 0},
      {"audio changed", rx->m_AudioChanged, 0},
      {"configuration changed", rx->m_ConfigurationChanged, 1},
      {"RX event bitmap", rx->m_DeviceRecord.EventEnable[1], 0},
      {"record's second word", rx->m_DeviceRecord.AudioMode, 5},
      {"record's mode", rx->m_DeviceRecord.CurrentMode, 0},
      {"aux port copy", rx->m_AuxHdmiPortRecord.Port, 0},
      // Registers: the maps answer at their addresses, and the chip is powered down.
      {"CP map address", static_cast<uint64_t>(Model().AddressOf(RxMap::Cp)), 0x44},
      {"EDID map address", static_cast<uint64_t>(Model().AddressOf(RxMap::Edid)), 0x6C},
      {"IO 0x0C bit 5", static_cast<uint64_t>((Io(0x0C) >> 5) & 1), 1},
  };
  for (const auto& c : checks) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// ---- input selection ----

TEST_F(RxConfig, SelectionTransitionsResetLoadTheEdidAndPulseHotPlugAsTheInputsNeed) {
  // kKept means the EDID must already be in place and is not written again. kWritten means it must
  // be written during this selection. kNone means there are no EDID writes and no content check.
  enum Edid { kKept, kWritten, kNone };
  struct Row {
    const char* what;
    int from;  // aux input selected before, -1 none
    bool forced, factory;
    UCHAR to;
    bool reset, hotPlug;
    Edid edid;  // kKept: in place from before, not written again
    ULONG mode;
    ULONG port;
    UCHAR analog;
  };
  // Port 0xFE is the "no HDMI port" value that TvInit also leaves. The analog value is 1 only for
  // component. For example, "VGA to HDMI" first selects 4, then 0, and expects a reset, a hot plug
  // pulse and a fresh EDID.
  const Row rows[] = {
      {"HDMI A to HDMI A", 0, false, false, 0, false, false, kKept, kRxOpModeHdmi, 0, 0},
      {"HDMI A to HDMI B", 0, false, false, 1, false, false, kKept, kRxOpModeHdmi, 1, 0},
      {"HDMI to VGA", 0, false, false, 4, true, false, kNone, kRxOpModeGraphics, 0xFE, 0},
      {"HDMI to component", 0, false, false, 5, true, false, kNone, kRxOpModeComponent, 0xFE, 1},
      {"VGA to HDMI", 4, false, false, 0, true, true, kWritten, kRxOpModeHdmi, 0, 0},
      {"component to HDMI", 5, false, false, 0, true, true, kWritten, kRxOpModeHdmi, 0, 0},
      {"forced HDMI", -1, true, false, 0, true, true, kWritten, kRxOpModeHdmi, 0, 0},
      {"forced HDMI in factory mode", -1, true, true, 0, true, false, kWritten, kRxOpModeHdmi, 0, 0},
      {"forced VGA", 0, true, false, 4, true, false, kWritten, kRxOpModeGraphics, 0xFE, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Factory mode is off for the "from" selection, so the setup always runs normally. The row's
    // value applies only to the selection under test.
    dev->m_FactoryMode = 0;
    // A row with from = -1 starts from whatever state the previous row left behind. The forced
    // flag then makes the selection run in full anyway.
    if (row.from >= 0) ASSERT_TRUE(Select(static_cast<UCHAR>(row.from)));
    rx->m_ForceReselect = row.forced ? 1 : 0;
    dev->m_FactoryMode = row.factory ? 1 : 0;
    // Set to 1 so the final check shows that every selection clears it.
    rx->m_SyncLockReport = 1;
    // These are the baselines: the reset count, empty pin and write logs, and the start time for
    // the duration check.
    const uint32_t resets = Model().ResetCount();
    Board().ClearLogs();
    Model().ClearWriteLog();
    const kx::Ticks start = kx::clock::Now();

    EXPECT_TRUE(Select(row.to));

    EXPECT_EQ(Model().ResetCount() - resets, row.reset ? 1u : 0u);
    const std::vector<sim::PinEvent> hotPlug = PinEvents(kHotPlugPin);
    const std::vector<sim::AdvReceiver::Write> edid = EdidWrites();
    // A pulse needs its rising and falling edges. A third, leading event appears only if the pin
    // was not already low.
    if (row.hotPlug) {
      // Low (logged unless it already was), 10 ms, high, 100 ms, low.
      ASSERT_GE(hotPlug.size(), 2u);
      ASSERT_LE(hotPlug.size(), 3u);
      // The last two events are always high then low, whether or not a leading low was logged.
      const sim::PinEvent& high = hotPlug[hotPlug.size() - 2];
      const sim::PinEvent& low = hotPlug.back();
      EXPECT_TRUE(high.output && high.level);
      EXPECT_TRUE(low.output && !low.level);
      EXPECT_EQ(low.at - high.at, kx::ms(100));
      if (hotPlug.size() == 3) EXPECT_EQ(high.at - hotPlug[0].at, kx::ms(10));
      // The source re-reads the EDID on the pulse: it is written before.
      ASSERT_FALSE(edid.empty());
      // The last EDID write happens no later than the rising edge, so the source reads the new
      // image.
      EXPECT_LE(edid.back().at, high.at);
    } else {
      EXPECT_TRUE(hotPlug.empty());
    }
    // EDID writes happen exactly in kWritten rows. For example, "HDMI A to HDMI B" keeps the EDID
    // that HDMI A loaded.
    EXPECT_EQ(!edid.empty(), row.edid == kWritten);
    // In kKept rows this checks that the image from the earlier selection is still intact.
    if (row.edid != kNone) ExpectEdidInPlace();
    if (row.reset) {
      // The reset pulse takes 30 ms before anything else of the selection.
      EXPECT_GE(kx::clock::Now() - start, kx::ms(30));
    }
    EXPECT_EQ(rx->m_OperatingMode, row.mode);
    EXPECT_EQ(rx->m_SelectedHdmiPort, row.port);
    // Bits 1:0 of HDMI 0x00 hold the selected port. The check is skipped for 0xFE, where no HDMI
    // port is selected.
    if (row.port < 4) EXPECT_EQ(Model().Get(RxMap::Hdmi, 0x00) & 3, row.port);
    EXPECT_EQ(rx->m_AnalogInput, row.analog);
    EXPECT_EQ(rx->m_CurrAuxInputId, row.to);
    EXPECT_EQ(rx->m_LastSelectedAuxInputId, row.to);
    EXPECT_EQ(rx->m_ForceReselect, 0);
    EXPECT_EQ(rx->m_SyncLockReport, 0);
    EXPECT_EQ(rx->m_ReceiverActive, 1);
  }
}

// Switches from port A to port C, so only index 2 of the hot plug delays changes.
TEST_F(RxConfig, AnHdmiPortChangeHandsTheNewPortItsHotPlugDelay) {
  ASSERT_TRUE(Select(0));
  EXPECT_TRUE(Select(2));
  EXPECT_EQ(rx->m_HpdDelayMs[2], 1u);  // 1 ms plus the interface change's delay (none)
  EXPECT_EQ(rx->m_HpdDelayMs[0], 0u);
  EXPECT_EQ(rx->m_HpdDelayMs[1], 0u);
  EXPECT_EQ(rx->m_HpdDelayMs[3], 0u);
  // Only the new port is terminated (a set bit turns a port's termination off).
  EXPECT_EQ(Model().Get(RxMap::Hdmi, 0x01) & 0x78, 0x78 & ~(1 << (3 + 2)));
}

// Starts from HDMI A, so an unchanged current id of 0 shows the refused ids did not take effect.
TEST_F(RxConfig, AnIdBeyondTheTableIsRefusedAndOnlyClearsTheLockReport) {
  ASSERT_TRUE(Select(0));
  rx->m_SyncLockReport = 1;
  Board().ClearLogs();
  Model().ClearWriteLog();
  const uint32_t resets = Model().ResetCount();
  for (UCHAR id : {UCHAR(7), UCHAR(255)}) {
    SCOPED_TRACE(int(id));
    EXPECT_FALSE(Select(id));
    EXPECT_EQ(rx->m_SyncLockReport, 0);
    EXPECT_EQ(rx->m_CurrAuxInputId, 0);
  }
  // A refused id leaves no trace on the chip: no reset, no register write and no pin change.
  EXPECT_EQ(Model().ResetCount(), resets);
  EXPECT_TRUE(Model().WriteLog().empty());
  EXPECT_TRUE(Board().ExpanderLog().empty());
}

TEST_F(RxConfig, ASelectionHoldsTheTickOffUntilItEnds) {
  // Selecting VGA first makes the later HDMI selection a full transition, with a reset pulse, an
  // EDID load and a hot plug pulse.
  ASSERT_TRUE(Select(4));
  Do([](CRXADV7604& r) { r.PowerChipSel(1, nullptr); });
  // The first tick is due 500 ms after power-on: 10 ms into an HDMI selection, which
  // then runs through its reset pulse and its 110 ms hot-plug pulse.
  kx::clock::Advance(kx::ms(490));
  // At 490 ms after power-on no tick has run yet, so the stamp is still 0.
  const ULONGLONG before = rx->m_HousekeepingStamp;
  const kx::Ticks start = kx::clock::Now();
  kx::Ticks end = 0;
  Do([&](CRXADV7604& r) {
    r.APP_SelectInput(0);
    end = kx::clock::Now();
  });
  // At least 30 ms of reset pulse plus 110 ms of hot plug pulse (10 ms low and 100 ms high).
  ASSERT_GE(end - start, kx::ms(140));
  EXPECT_EQ(before, 0u);
  // The tick ran once the selection let go, not at its due time.
  EXPECT_GE(rx->m_HousekeepingStamp, static_cast<ULONGLONG>(end) / 10000);
  // Stops the ticks, so no timer keeps running after the test.
  Do([](CRXADV7604& r) { r.PowerChipSel(0, nullptr); });
}

// ---- colour space and range ----

TEST_F(RxConfig, OutputRangeCodesByOperatingMode) {
  struct Row {
    ULONG mode;
    bool given;
    ULONG code;
    NTSTATUS result;
    UCHAR bit2;      // IO 0x02 bit 2 after; -1 nothing written
    ULONG stored;    // output range code after (from 9)
  };
  // No row passes code 9, so a stored 9 shows the call stored nothing.
  constexpr ULONG kUnchanged = 9;
  const Row rows[] = {
      {kRxOpModeHdmi, true, 0, STATUS_SUCCESS, 1, 0},
      {kRxOpModeHdmi, true, 1, STATUS_SUCCESS, 0, 1},
      {kRxOpModeHdmi, true, 3, STATUS_SUCCESS, 0, 3},
      {kRxOpModeHdmi, true, 2, STATUS_INVALID_PARAMETER, 0, kUnchanged},
      {kRxOpModeHdmi, false, 0, STATUS_SUCCESS, 0, 1},
      {kRxOpModeComponent, true, 0, STATUS_SUCCESS, 1, 0},
      {kRxOpModeComponent, true, 1, STATUS_SUCCESS, 1, 1},
      {kRxOpModeComponent, true, 3, STATUS_INVALID_PARAMETER, 0, kUnchanged},
      {kRxOpModeComponent, false, 0, STATUS_SUCCESS, 0, 1},
      {kRxOpModeGraphics, true, 1, STATUS_SUCCESS, 1, 1},
      {kRxOpModeGraphics, false, 0, STATUS_SUCCESS, 0, 1},
      {kRxOpModeOff, false, 0, STATUS_UNSUCCESSFUL, 0xFF, kUnchanged},
      {kRxOpModeOff, true, 0, STATUS_UNSUCCESSFUL, 0xFF, kUnchanged},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << row.mode << " code " << row.code << (row.given ? "" : " (none)"));
    InMode(row.mode);
    // Bit 2 starts opposite to the expected result, so a matching bit proves it was written. Rows
    // with 0xFF start from 0xF7.
    Model().Set(RxMap::Io, 0x02, row.bit2 == 1 ? 0xF3 : 0xF7);  // bit 2 the other way round; bit 0 set
    rx->m_OutputRangeCode = kUnchanged;
    const ULONG code = row.code;
    // A null range pointer stands for "no code given". In HDMI, component and graphics modes the
    // stored code then becomes 1.
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ADIAPI_TvSetColorSpace(nullptr, nullptr, row.given ? &code : nullptr); }),
              row.result);
    // When powered down, IO 0x02 must keep its preset value exactly, which shows nothing was
    // written.
    if (row.bit2 == 0xFF) {
      EXPECT_EQ(Io(0x02), 0xF7);
    } else {
      EXPECT_EQ((Io(0x02) >> 2) & 1, row.bit2);
      EXPECT_EQ(Io(0x02) & 1, 0);  // the range mode ends 0 either way
    }
    EXPECT_EQ(rx->m_OutputRangeCode, row.stored);
  }
}

TEST_F(RxConfig, TheOutputFollowsLtcsWithTheScalerAndOnWake) {
  struct Row {
    const char* what;
    bool wake;  // APP_SetOutputCS, else the video path of the HDMI interface
    ULONG enableScaler, ltcs;
    ULONG space;
    UCHAR io03, channelOrder;
  };
  // With the scaler on, IO 0x03 and the channel order alternate with the LTCS value, and RGB comes
  // only from LTCS 0. Without the scaler the path always gives YCrCb. On wake IO 0x03 is always
  // 0x40, while the space still follows LTCS.
  const Row rows[] = {
      {"path, scaler, LTCS 0", false, 1, 0, kRxCsRgb, 0x40, 3},
      {"path, scaler, LTCS 1", false, 1, 1, kRxCsYCrCb601, 0x80, 2},
      {"path, scaler, LTCS 2", false, 1, 2, kRxCsYCrCb601, 0x40, 3},
      {"path, scaler, LTCS 7", false, 1, 7, kRxCsYCrCb601, 0x80, 2},
      {"path, no scaler, LTCS 0", false, 0, 0, kRxCsYCrCb601, 0x80, 2},
      {"path, no scaler, LTCS 2", false, 0, 2, kRxCsYCrCb601, 0x80, 2},
      {"wake, no scaler, LTCS 0", true, 0, 0, kRxCsRgb, 0x40, 3},
      {"wake, no scaler, LTCS 2", true, 0, 2, kRxCsYCrCb601, 0x40, 3},
  };
  InMode(kRxOpModeHdmi);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    dev->m_ENABLE_SCALER = row.enableScaler;
    dev->m_LTCS = row.ltcs;
    // Zeroes the registers and the stored space before each row, so every row's values are written
    // fresh.
    Model().Set(RxMap::Io, 0x03, 0);
    Model().Set(RxMap::Io, 0x04, 0);
    rx->m_OutputColorSpace = 0;
    Do([&](CRXADV7604& r) {
      if (row.wake) r.APP_SetOutputCS();
      else r.APP_ConfigureVideoPath(kTvHdmiIf, kAppDispHdmi);
    });
    EXPECT_EQ(Io(0x03), row.io03);
    EXPECT_EQ(Io(0x04) >> 5, row.channelOrder);
    EXPECT_EQ(rx->m_OutputColorSpace, row.space);
    // IO 0x02 bit 1 is set exactly when the output space is RGB.
    EXPECT_EQ((Io(0x02) >> 1) & 1, row.space == kRxCsRgb ? 1 : 0);
  }
}

// ---- event enables ----

TEST_F(RxConfig, EnabledEventsByListAndMode) {
  struct Row {
    const char* what;
    ULONG mode;
    std::vector<ULONG> list;  // empty: the defaults
    NTSTATUS result;
    uint64_t tvBits;
    std::vector<ULONG> rxEvents;  // enabled in the record's bitmap
  };
  const Row rows[] = {
      {"HDMI, sync lock and hot plug", kRxOpModeHdmi, {1, 27}, STATUS_SUCCESS, (1ULL << 1) | (1ULL << 27),
       {43, 23, 26, 27, 25}},
      {"HDMI, an id without a row", kRxOpModeHdmi, {6, 29}, STATUS_UNSUCCESSFUL, 1ULL << 6, {23}},
      {"component, Macrovision", kRxOpModeComponent, {47, 26}, STATUS_SUCCESS, (1ULL << 47) | (1ULL << 26),
       {51, 52, 53, 24}},
      {"graphics, an HDMI-only id", kRxOpModeGraphics, {1, 6}, STATUS_UNSUCCESSFUL, 1ULL << 1, {43}},
      {"HDMI defaults", kRxOpModeHdmi, {}, STATUS_SUCCESS, 0, {35, 0, 22, 43, 52}},
      {"graphics defaults", kRxOpModeGraphics, {}, STATUS_SUCCESS, 0, {43, 24, 51}},
      {"powered down", kRxOpModeOff, {1}, STATUS_UNSUCCESSFUL, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    InMode(row.mode);
    // Clears both bitmaps, so each row shows only what its own call enabled.
    rx->m_TvEventEnable = 0;
    memset(rx->m_DeviceRecord.EventEnable, 0, sizeof(rx->m_DeviceRecord.EventEnable));
    EXPECT_EQ(Do([&](CRXADV7604& r) {
                // An empty list is passed as a null pointer with a count of 0, which selects the
                // mode's defaults.
                return r.ADIAPI_TvSetEnabledEvents(row.list.empty() ? nullptr : row.list.data(),
                                                   static_cast<ULONG>(row.list.size()));
              }),
              row.result);
    EXPECT_EQ(rx->m_TvEventEnable, row.tvBits);
    // Those the event table has a mask for (it skips the others).
    for (ULONG event : row.rxEvents) {
      const RxEventRow* known = RxEventTable;
      while (known->Id != kRxEventNone && known->Id != event) ++known;
      // RxEventTable ends at kRxEventNone. Events the table has no row for are not checked.
      if (known->Id == kRxEventNone) continue;
      SCOPED_TRACE(event);
      // The record's bitmap is an array of 32-bit words, and event e is bit e % 32 of word e / 32.
      // For example, event 43 is bit 11 of word 1.
      EXPECT_NE(rx->m_DeviceRecord.EventEnable[event / 32] & (1u << (event % 32)), 0u);
    }
  }
}

TEST_F(RxConfig, AnHdmiSelectionEnablesItsTvEvents) {
  ASSERT_TRUE(Select(0));
  // An HDMI selection enables event 1 and events 6 to 28, except 23.
  uint64_t expected = 1ULL << 1;
  for (int id = 6; id <= 28; ++id)
    if (id != 23) expected |= 1ULL << id;
  EXPECT_EQ(rx->m_TvEventEnable, expected);
}

// ---- auxiliary interface ----

TEST_F(RxConfig, AuxInterfaceByModeAndRow) {
  struct Row {
    const char* what;
    ULONG mode;
    UCHAR aux;
    NTSTATUS result;
    UCHAR cp41;  // CP 0x41 bits 4:3 after (from 2); 0xFF unchanged
    UCHAR io08;  // IO 0x08 bits 5:0 after (from 0x3F)
  };
  const Row rows[] = {
      {"VGA in HDMI mode", kRxOpModeHdmi, 4, STATUS_SUCCESS, 0, 0x00},
      {"component in graphics mode", kRxOpModeGraphics, 5, STATUS_SUCCESS, 3, 0x14},
      {"HDMI B in component mode", kRxOpModeComponent, 1, STATUS_SUCCESS, 1, 0x3F},
      {"HDMI A in HDMI mode (the kept port)", kRxOpModeHdmi, 0, STATUS_INVALID_PARAMETER, 1, 0x3F},
      {"HDMI B in HDMI mode", kRxOpModeHdmi, 1, STATUS_INVALID_PARAMETER, 0xFF, 0x3F},
      {"VGA powered down", kRxOpModeOff, 4, STATUS_INVALID_PARAMETER, 0xFF, 0x3F},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    InMode(row.mode);
    // Resets the aux port record so its port is 0, which is the "kept port" that the HDMI-mode row
    // with aux 0 refers to.
    rx->m_AuxHdmiPortRecord = {0, 1};
    // CP 0x41 bits 4:3 start at 2 and IO 0x08 bits 5:0 start at 0x3F, so any write shows up.
    Model().Set(RxMap::Cp, 0x41, 2 << 3);
    Model().Set(RxMap::Io, 0x08, 0x3F);
    const UCHAR aux = row.aux;
    // Passes the table's own entry for the aux id, not a copy.
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ADIAPI_TvSetAuxInterface(&RxAuxInputTable[aux]); }), row.result);
    // 0xFF in the row means CP 0x41 must still read 2. Note that the refused "HDMI A in HDMI mode"
    // row still sets 1.
    EXPECT_EQ((Cp(0x41) >> 3) & 3, row.cp41 == 0xFF ? 2 : row.cp41);
    EXPECT_EQ(Io(0x08) & 0x3F, row.io08);
  }
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.ADIAPI_TvSetAuxInterface(nullptr); }), STATUS_INVALID_PARAMETER);
}

// ---- status ----

TEST_F(RxConfig, StatusRecordByMode) {
  TvStatus status{};
  // A powered-down chip and a null record pointer are both refused.
  InMode(kRxOpModeOff);
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ADIAPI_TvGetStatus(&status); }), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.ADIAPI_TvGetStatus(nullptr); }), STATUS_INVALID_PARAMETER);

  struct Row {
    ULONG mode;
    UCHAR repeaterOff;
    UCHAR audioType;
    USHORT packets;
  };
  // Component with the repeater-capable-off flag reports audio type 4 and graphics reports 5. HDMI
  // reports the driver's own audio type, 3. The HDMI packet count 0xFFFE is the bitwise complement
  // of the 0x0001 stored below.
  const Row rows[] = {{kRxOpModeComponent, 1, 4, 0}, {kRxOpModeGraphics, 0, 5, 0}, {kRxOpModeHdmi, 0, 3, 0xFFFE}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    InMode(row.mode);
    rx->m_RepeaterCapableOff = row.repeaterOff;
    rx->m_AudioType = 3;
    rx->m_StoppedPackets = 0x0001;
    rx->m_OutputColorSpace = kRxCsRgb;
    status = {};
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ADIAPI_TvGetStatus(&status); }), STATUS_SUCCESS);
    // Every mode reports interface kind 9, and an RGB output space gives OutputIsRgb = 1.
    EXPECT_EQ(status.InterfaceKind, 9);
    EXPECT_EQ(status.AudioType, row.audioType);
    EXPECT_EQ(status.ReceivedPackets, row.packets);
    EXPECT_EQ(status.OutputIsRgb, 1);
    EXPECT_EQ(status.FreeRun, 0);
  }
}

// ---- the format configuration table ----

TEST_F(RxConfig, EveryFormatRecordConfiguresTheChip) {
  ProgramMaps();
  // The format configuration table and the video timing table are indexed in step, so entry i
  // configures timing row i.
  for (size_t i = 0; i < kRxTimingRows; ++i) {
    SCOPED_TRACE(testing::Message() << "timing row " << i);
    const RxFormatConfigEntry& entry = RxFormatConfigTable[i];
    const RxVideoTimingRow& timing = RxVideoTimingTable[i];
    ASSERT_NE(entry.Records, nullptr);
    bool graphicsMode = false;
    // Each entry's record list ends at a record of type 0.
    for (const RxFormatRecord* r = entry.Records; r->Type != 0; ++r) {
      SCOPED_TRACE(testing::Message() << "mode " << r->Type);
      graphicsMode |= r->Type == kRxOpModeGraphics;
      // A manual record points to the entry's own graphics configuration. That configuration must
      // match the timing row (PLL divider = total pixels, Timing[2] = total lines) before it is
      // applied.
      if (r->Value[0] == kRxFormatManual) {
        ASSERT_NE(entry.Manual, nullptr);
        EXPECT_EQ(entry.Manual->PllDivider, timing.TotalPixels);
        EXPECT_EQ(entry.Manual->Timing[2], timing.TotalLines);
        EXPECT_EQ(entry.Manual->Interlaced, timing.Interlaced);
        EXPECT_NE(entry.Manual->Timing[0], 0u);
        const RxGraphicsConfig manual = *entry.Manual;
        EXPECT_EQ(Do([&](CRXADV7604& rr) { return rr.ConfigureAutoGraphics(&manual); }), STATUS_SUCCESS);
      } else {
        // A non-manual record passes its mode and its three values to HAL_RxSetInpVidCfg.
        EXPECT_EQ(Do([&](CRXADV7604& rr) { return rr.HAL_RxSetInpVidCfg(r->Type, r->Value[0], r->Value[1], r->Value[2]); }),
                  STATUS_SUCCESS);
      }
    }
    // A graphics timing (no video code) can always be configured from the VGA input.
    if (timing.Vic4x3 == 0 && timing.Vic16x9 == 0) EXPECT_TRUE(graphicsMode);
  }
  // The table carries one extra entry with null records as its end marker.
  EXPECT_EQ(RxFormatConfigTable[kRxTimingRows].Records, nullptr);
}

TEST_F(RxConfig, TheBoardsInputsGetTheirStandards) {
  struct Row {
    const char* what;
    ULONG timingRow, mode;
    // Each row checks IO 0x00 bits 5:0 (the standard), IO 0x01 bits 3:0 (the primary mode) and,
    // where it is not -1, IO 0x01 bits 6:4.
    UCHAR standard, primary;
    int frequency;  // IO 0x01 bits 6:4, -1 not looked at
  };
  const Row rows[] = {
      {"HDMI 1080p59.94", 25, kRxOpModeHdmi, 0x1E, 5, 0},
      {"HDMI 1080p60", 113, kRxOpModeHdmi, 0x1E, 5, 0},
      {"HDMI 720p50", 17, kRxOpModeHdmi, 0x19, 5, 1},
      {"HDMI 1080i59.94", 21, kRxOpModeHdmi, 0x14, 5, 0},
      {"HDMI 480i", 0, kRxOpModeHdmi, 0x04, 5, 0},
      {"HDMI 640x480", 31, kRxOpModeHdmi, 0x08, 6, -1},
      {"component 720p60", 16, kRxOpModeComponent, 0x19, 1, 0},
      {"component 1080p50", 26, kRxOpModeComponent, 0x1E, 1, 1},
      {"component 576i", 5, kRxOpModeComponent, 0x05, 1, 1},
      {"VGA 1280x1024@60", 60, kRxOpModeGraphics, 0x05, 2, -1},
      {"VGA 1024x768@75", 48, kRxOpModeGraphics, 0x0E, 2, -1},
      {"VGA 1280x960@60 by hand", 58, kRxOpModeGraphics, 0x07, 2, -1},
  };
  ProgramMaps();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Zeroes IO 0x00 and 0x01 before each row, so its values are written fresh.
    Model().Set(RxMap::Io, 0x00, 0);
    Model().Set(RxMap::Io, 0x01, 0);
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.HAL_MwRxSetInpVidCfg(row.timingRow, row.mode); }), STATUS_SUCCESS);
    EXPECT_EQ(Io(0x00) & 0x3F, row.standard);
    EXPECT_EQ(Io(0x01) & 0x0F, row.primary);
    if (row.frequency >= 0) EXPECT_EQ((Io(0x01) >> 4) & 7, row.frequency);
  }
  // The manual timing's PLL divider is the total pixels per line.
  EXPECT_EQ(((Io(0x16) & 0x1F) << 8) | Io(0x17), 1800);
}

}  // namespace
}  // namespace drivertest
