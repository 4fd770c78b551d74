// The receiver's resolution detection on the simulated chip: the measured input's row
// reaches the device (detected input, settle timer), the output colour processing
// per source, size, scaler decision and ColorRange, the input report the device
// thread polls, and the smaller operations (interlace query, free run, sync output).

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "driver/source/avs_capture/os_services.h"
#include "tests/driver/test_rx_adv7604_rig.h"

namespace drivertest {
namespace {

// Fixture for detection tests. Lock puts a signal on the simulated chip and brings the receiver to
// the state detection expects. Io02 reads back the register that the colour tests decode.
class RxDetect : public RxTest {
 protected:
  // The chip receives the input in the mode, with the lock the interrupt service
  // would have reported, and the aux input selected.
  void Lock(const sim::InputSignal& input, ULONG mode, UCHAR aux) {
    // The signal is plugged before any receiver call, so that every register the receiver programs
    // or measures below sees this input.
    Plug(input);
    Do([&](CRXADV7604& r) {
      // The maps are initialised first, so that the mode and port writes after it reach the
      // simulated chip.
      r.InitRxMaps();
      r.m_CurrAuxInputId = aux;
      // HDMI inputs always use port 0. Its registers are applied before the port is selected.
      if (mode == kRxOpModeHdmi) {
        r.m_SelectedHdmiPort = 0;
        r.ApplyOpModeRegisters(mode);
        r.SelectHdmiPort(0, 1);
      }
      if (mode == kRxOpModeHdmi) {
        r.SetOperatingMode(mode);
      } else {
        r.ADIAPI_TvSetInterface(AnalogRow(mode));  // the mode, then the analog path
      }
      if (mode != kRxOpModeHdmi) {
        // Only the analog paths get this one-byte payload of 1 through the notification entry. The
        // entry takes a non-const pointer, hence the cast of the local constant.
        const UCHAR locked = 1;
        r.Tv_RxNotification(43, 0, const_cast<UCHAR*>(&locked));
      }
    });
  }
  // IO map register 0x02 holds the output range code in bits 7:4 and the bits 0, 2 and 3 that the
  // colour cases check.
  UCHAR Io02() { return Model().Get(RxMap::Io, 0x02); }
};

// ---- detection ----

struct DetectCase {
  // Names the case for SCOPED_TRACE, so a failure shows which input it came from.
  const char* what;
  sim::InputSignal input;
  ULONG mode;
  // The auxiliary input id given to Lock: 0 for HDMI, 5 for component and 4 for VGA in these rows.
  UCHAR aux;
  // Expected results. Interlaced is 0 or 1, and refresh is in whole Hz. A 59.94 Hz source rounds
  // to 60, and 29.97 rounds to 30.
  ULONG width, height, interlaced, refresh;
};
const DetectCase kDetectCases[] = {
    {"HDMI 1080p60", Hdmi(1920, 1080), kRxOpModeHdmi, 0, 1920, 1080, 0, 60},
    {"HDMI 1080p59.94 reports 60 Hz", Hdmi(1920, 1080, false, 60000, 1001), kRxOpModeHdmi, 0, 1920, 1080, 0, 60},
    {"HDMI 1080i60", Hdmi(1920, 1080, true, 60), kRxOpModeHdmi, 0, 1920, 1080, 1, 60},
    {"HDMI 720p50", Hdmi(1280, 720, false, 50), kRxOpModeHdmi, 0, 1280, 720, 0, 50},
    {"HDMI 720p29.97 reports 30 Hz", Hdmi(1280, 720, false, 30000, 1001), kRxOpModeHdmi, 0, 1280, 720, 0, 30},
    {"component 720p", Analog(sim::InputKind::Component, 1280, 720), kRxOpModeComponent, 5, 1280, 720, 0, 60},
    {"component 480i59.94", Analog(sim::InputKind::Component, 720, 480, true, 60000, 1001), kRxOpModeComponent, 5,
     720, 480, 1, 60},
    {"VGA 1280x1024", Analog(sim::InputKind::Vga, 1280, 1024), kRxOpModeGraphics, 4, 1280, 1024, 0, 60},
};

// Runs every case on one fixture, so each iteration first clears what the previous one left
// behind.
TEST_F(RxDetect, TheFoundRowReachesTheDeviceAndArmsTheSettleTimer) {
  for (const DetectCase& c : kDetectCases) {
    SCOPED_TRACE(c.what);
    // The timer is cancelled and the detected info zeroed, so the later Inserted check and the
    // field checks can only pass if this detection set them.
    KeCancelTimer(&dev->m_ModeSettleTimer);
    dev->m_DetectedInputInfo = {};
    Lock(c.input, c.mode, c.aux);
    // 0xEE is a sentinel. The call must overwrite it with a valid row index below kRxTimingRows.
    UCHAR index = 0xEE;
    ASSERT_EQ(Do([&](CRXADV7604& r) { return r.GetInputResolution(&index); }), 1);
    ASSERT_LT(index, kRxTimingRows);
    EXPECT_EQ(RxVideoTimingTable[index].ActiveWidth, c.width);
    EXPECT_EQ(dev->m_DetectedInputInfo.Width, c.width);
    EXPECT_EQ(dev->m_DetectedInputInfo.Height, c.height);
    EXPECT_EQ(dev->m_DetectedInputInfo.Interlaced, c.interlaced);
    EXPECT_EQ(dev->m_DetectedInputInfo.Refresh, c.refresh);
    EXPECT_NE(dev->m_ModeSettleTimer.Header.Inserted, 0);
    // The report the device thread polls follows the row; heights per field.
    EXPECT_EQ(rx->GetInfo(2), c.width);
    // Code 3 reports lines per field. For example, 1080i gives 1080 / 2 = 540, while 1080p stays
    // 1080.
    EXPECT_EQ(rx->GetInfo(3), c.height / (c.interlaced ? 2 : 1));
    EXPECT_EQ(rx->GetInfo(4), c.interlaced);
    // i starts at 9, so that an expected 0 proves GetInputTiming wrote it. Unlike code 3, this
    // call returns the full frame height.
    ULONG w = 0, h = 0, i = 9;
    rx->GetInputTiming(&w, &h, &i);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_EQ(i, c.interlaced);
  }
}

// Each row's published clock agrees with the row: its MHz to within rounding, its
// field rate to 1/100 Hz over the row's totals (fields counting twice); and the rows'
// rates are what the frames are timed by.
TEST(RxTimingTable, PublishedClocksGiveEachRowsOwnRate) {
  // Each row is checked three ways. The published clock must be within 0.5 MHz of the row's
  // figure. The denominator must be the frame total in pixels. The numerator must be the clock,
  // doubled for interlaced rows, because fields come twice per frame.
  for (ULONG i = 0; i < kRxTimingRows; ++i) {
    const RxVideoTimingRow& row = RxVideoTimingTable[i];
    SCOPED_TRACE(i);
    const double clock = RxTimingPixelClockHz[i];
    EXPECT_LE(std::abs(clock / 1e6 - row.PixelClock), 0.5);
    ULONG num = 0, den = 0;
    RxTimingRowRate(i, &num, &den);
    ASSERT_NE(den, 0u);
    EXPECT_EQ(den, static_cast<ULONG>(row.TotalPixels) * row.TotalLines);
    EXPECT_EQ(num, RxTimingPixelClockHz[i] * (row.Interlaced ? 2u : 1u));
    // FieldRate is in hundredths of Hz. For example, 31,500,000 / (832 × 520) = 72.809 Hz, which
    // gives 7280.9, within 0.6 of the row's stored value.
    EXPECT_LE(std::abs(100.0 * num / den - row.FieldRate), 0.6);
  }
  // An index one past the table gives 0 over 0. Both outputs start at 1, so that the zeroing is
  // observable.
  ULONG num = 1, den = 1;
  RxTimingRowRate(kRxTimingRows, &num, &den);
  EXPECT_EQ(num, 0u);
  EXPECT_EQ(den, 0u);
}

// The frame interval follows the detected row's own timing (the rate to 1/100 Hz is
// reported beside it): a 59.94 Hz source is not timed as 60, nor a 60 Hz one as 59.94
// (the first matching row of a 60 Hz CEA source is the 59.94 Hz one), nor a 59.954 Hz
// one as 59.94; the FPGA scaler's halved rate gives the interval of half the rate.
TEST_F(RxDetect, TheFrameIntervalFollowsTheRowsOwnTiming) {
  struct Case {
    const char* what;
    sim::InputSignal input;
    ULONG mode;
    UCHAR aux;
    // The expected RefreshCentiHz, in hundredths of Hz. For example, 60000/1001 Hz gives 5994.
    USHORT centiHz;
    // The value written to the FPGA scaler register before detection. 1 halves the rate, so the
    // expected interval doubles.
    uint8_t fpgaScaler;
    // The frame interval in 100 ns units, 10,000,000 per second. For example, 10^7 × 1001 / 60000
    // gives 166833 for 59.94 Hz, and 60 Hz gives 166666.
    LONGLONG interval;
  };
  const Case cases[] = {
      {"HDMI 1080p59.94", Hdmi(1920, 1080, false, 60000, 1001), kRxOpModeHdmi, 0, 5994, 0, 166833},
      {"HDMI 1080p60", Hdmi(1920, 1080), kRxOpModeHdmi, 0, 6000, 0, 166666},
      {"HDMI 1080p29.97", Hdmi(1920, 1080, false, 30000, 1001), kRxOpModeHdmi, 0, 2997, 0, 333667},
      {"HDMI 720p59.94", Hdmi(1280, 720, false, 60000, 1001), kRxOpModeHdmi, 0, 5994, 0, 166833},
      {"HDMI 1080i59.94 fields", Hdmi(1920, 1080, true, 60000, 1001), kRxOpModeHdmi, 0, 5994, 0, 166833},
      {"HDMI 1080i60 fields", Hdmi(1920, 1080, true), kRxOpModeHdmi, 0, 6000, 0, 166666},
      {"HDMI 480i59.94 fields", Hdmi(720, 480, true, 60000, 1001), kRxOpModeHdmi, 0, 5994, 0, 166833},
      {"HDMI 640x480p60", Hdmi(640, 480), kRxOpModeHdmi, 0, 6000, 0, 166666},
      {"HDMI 640x480p59.94", Hdmi(640, 480, false, 60000, 1001), kRxOpModeHdmi, 0, 5994, 0, 166833},
      // The DMT timing of 640x480 "72 Hz" runs at 72.809 (31.5 MHz over 832 x 520), of
      // 1680x1050 "60" at 59.954, of 1360x768 at 60.015: each gets its own period.
      {"HDMI 640x480 at 72.81", Hdmi(640, 480, false, 72), kRxOpModeHdmi, 0, 7281, 0, 137346},
      {"HDMI 1680x1050 at 59.954", Hdmi(1680, 1050), kRxOpModeHdmi, 0, 5995, 0, 166794},
      {"HDMI 1360x768 at 60.015", Hdmi(1360, 768), kRxOpModeHdmi, 0, 6002, 0, 166625},
      // Rows that share a size differ in rate: each is told its own, the nearest.
      {"HDMI 1600x1200 at 65", Hdmi(1600, 1200, false, 65), kRxOpModeHdmi, 0, 6500, 0, 153846},
      {"HDMI 1366x768 at 59.79", Hdmi(1366, 768), kRxOpModeHdmi, 0, 5979, 0, 167253},
      {"HDMI 1080p59.94, FPGA scaler", Hdmi(1920, 1080, false, 60000, 1001), kRxOpModeHdmi, 0, 5994, 1, 333667},
      {"HDMI 1080p60, FPGA scaler", Hdmi(1920, 1080), kRxOpModeHdmi, 0, 6000, 1, 333333},
      {"HDMI 640x480 at 72.81, FPGA scaler", Hdmi(640, 480, false, 72), kRxOpModeHdmi, 0, 7281, 1, 274692},
      {"component 720p59.94", Analog(sim::InputKind::Component, 1280, 720, false, 60000, 1001), kRxOpModeComponent,
       5, 5994, 0, 166833},
      {"component 720p60", Analog(sim::InputKind::Component, 1280, 720), kRxOpModeComponent, 5, 6000, 0, 166666},
      {"component 480i59.94 fields", Analog(sim::InputKind::Component, 720, 480, true, 60000, 1001),
       kRxOpModeComponent, 5, 5994, 0, 166833},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both the detected info and the frame duration are zeroed, so that a value carried over from
    // the previous case cannot satisfy the checks.
    dev->m_DetectedInputInfo = {};
    dev->m_FrameDuration = 0;
    // The scaler register is set before Lock and detection, because detection reads it when it
    // computes the interval.
    Board().FpgaChip().Set(sim::Fpga::kScaler, c.fpgaScaler);
    Lock(c.input, c.mode, c.aux);
    ASSERT_EQ(Do([&](CRXADV7604& r) { return r.GetInputResolution(nullptr); }), 1);
    EXPECT_EQ(dev->m_DetectedInputInfo.RefreshCentiHz, c.centiHz);
    // The whole rate stays what every other reader takes.
    EXPECT_EQ(dev->m_DetectedInputInfo.Refresh, (c.centiHz + 50) / 100);
    EXPECT_EQ(dev->m_FrameDuration, c.interval);
  }
  // The scaler register is restored to 0, so that later tests detect without the halved rate.
  Board().FpgaChip().Set(sim::Fpga::kScaler, 0);
}

// A report in whole Hz alone (callers other than the receiver) keeps the whole-rate
// table, and leaves no finer rate of an earlier detection behind; so does a rate the
// lock loss cleared.
TEST_F(RxDetect, WholeHzReportsKeepTheWholeRateTable) {
  // A 59.94 Hz detection comes first, so that RefreshCentiHz holds 5994 before the whole-Hz
  // reports. Each report must then clear it.
  Lock(Hdmi(1920, 1080, false, 60000, 1001), kRxOpModeHdmi, 0);
  ASSERT_EQ(Do([&](CRXADV7604& r) { return r.GetInputResolution(nullptr); }), 1);
  ASSERT_EQ(dev->m_DetectedInputInfo.RefreshCentiHz, 5994);
  struct Case {
    ULONG refresh;
    LONGLONG interval;
  };
  // The whole-Hz table gives 10^7 / 60 = 166666, 10^7 / 50 = 200000 and 10^7 / 72 = 138888. A rate
  // of 59 gets 10000000, the same one-second value the unknown rate gets at the end.
  for (const Case& c : {Case{60, 166666}, Case{50, 200000}, Case{59, 10000000}, Case{72, 138888}}) {
    SCOPED_TRACE(c.refresh);
    LONGLONG interval = 0;
    kx::Call([&] {
      dev->UpdateInputResolution(1920, 1080, 0, c.refresh);
      interval = dev->GetInputFrameInterval();
    });
    EXPECT_EQ(interval, c.interval);
    // After a whole-Hz report the finer rate is 0, so the interval cannot come from the earlier
    // 59.94 Hz detection.
    EXPECT_EQ(dev->m_DetectedInputInfo.RefreshCentiHz, 0);
  }
  // Detected again, then the lock goes: the whole rate is cleared, the interval unknown.
  ASSERT_EQ(Do([&](CRXADV7604& r) { return r.GetInputResolution(nullptr); }), 1);
  // Only the whole rate is zeroed here, after a fresh detection. The interval still falls to one
  // second rather than using the fractional rate.
  dev->m_DetectedInputInfo.Refresh = 0;
  LONGLONG interval = 0;
  kx::Call([&] { interval = dev->GetInputFrameInterval(); });
  EXPECT_EQ(interval, 10000000);
}

// The timeline is 600 ms, then a re-detection, then 900 ms more. That is 1.5 s after the first
// arming, yet the timer is still pending. After another 150 ms it is 1050 ms from the second
// arming, so it has fired.
TEST_F(RxDetect, TheSettleTimerRunsOneSecondFromEachDetection) {
  Lock(Hdmi(1920, 1080), kRxOpModeHdmi, 0);
  ASSERT_EQ(Do([](CRXADV7604& r) { return r.GetInputResolution(nullptr); }), 1);
  kx::clock::Advance(kx::ms(600));
  // Detected again: the period starts over.
  ASSERT_EQ(Do([](CRXADV7604& r) { return r.GetInputResolution(nullptr); }), 1);
  kx::clock::Advance(kx::ms(900));
  EXPECT_NE(dev->m_ModeSettleTimer.Header.Inserted, 0);
  kx::clock::Advance(kx::ms(150));
  EXPECT_EQ(dev->m_ModeSettleTimer.Header.Inserted, 0);
}

// Detection of a lost HDMI lock must return 0, leave the index untouched and clear the device's
// size, rate, presence flag and settle timer.
TEST_F(RxDetect, AnUnlockedHdmiInputClearsTheDevicesInputAndFindsNothing) {
  Lock(Hdmi(1920, 1080), kRxOpModeHdmi, 0);
  ASSERT_EQ(Do([](CRXADV7604& r) { return r.GetInputResolution(nullptr); }), 1);
  // The presence flag is raised first, so that the later expectation of 0 shows detection cleared
  // it.
  InterlockedExchange(&dev->m_SignalPresent, 1);
  // The source goes; the events report the lost lock.
  Plug({});
  Do([](CRXADV7604& r) {
    const UCHAR zero = 0;
    r.Tv_RxNotification(26, 0, const_cast<UCHAR*>(&zero));
  });
  // The timer armed by the first detection is cancelled, so the final check proves the failed
  // detection did not re-arm it.
  KeCancelTimer(&dev->m_ModeSettleTimer);
  UCHAR index = 0xEE;
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetInputResolution(&index); }), 0);
  EXPECT_EQ(index, 0xEE);  // returned before any measurement
  EXPECT_EQ(dev->m_DetectedInputInfo.Width, 0u);
  EXPECT_EQ(dev->m_DetectedInputInfo.Height, 0u);
  EXPECT_EQ(dev->m_DetectedInputInfo.Refresh, 0);
  EXPECT_EQ(dev->m_SignalPresent, 0);
  EXPECT_EQ(dev->m_ModeSettleTimer.Header.Inserted, 0);
}

// A measured timing with no matching row must fail, without changing the device's detected input
// or starting the settle timer.
TEST_F(RxDetect, AnInputWithoutARowKeepsTheLastRowAndTellsTheDeviceNothing) {
  Lock(Hdmi(1280, 720, false, 50), kRxOpModeHdmi, 0);
  ASSERT_EQ(Do([](CRXADV7604& r) { return r.GetInputResolution(nullptr); }), 1);
  const DetectedInputInfo before = dev->m_DetectedInputInfo;
  // A measurable timing that no row has.
  sim::InputSignal odd = Hdmi(1000, 700, false, 75);
  odd.timing = {.pixelClockHz = 70000000, .hTotal = 1200, .hFront = 40, .hSync = 40, .vTotal = 777, .vFront = 3,
                .vSync = 5};
  Lock(odd, kRxOpModeHdmi, 0);
  KeCancelTimer(&dev->m_ModeSettleTimer);
  UCHAR index = 0xEE;
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetInputResolution(&index); }), 0);
  // The index and the current row index read 0. The published width still reports the earlier 720p
  // row's 1280.
  EXPECT_EQ(index, 0);
  EXPECT_EQ(rx->m_CurrentTimingRow.Index, 0);
  EXPECT_EQ(rx->GetInfo(2), 1280u);
  EXPECT_EQ(dev->m_DetectedInputInfo.Width, before.Width);
  EXPECT_EQ(dev->m_DetectedInputInfo.Height, before.Height);
  EXPECT_EQ(dev->m_ModeSettleTimer.Header.Inserted, 0);
}

TEST_F(RxDetect, ModesWithoutDetectionFindNothing) {
  // Detection in each of these operating modes returns 0 before writing the index, so the 0xEE
  // sentinel survives.
  for (ULONG mode : {0ul, 1ul, 5ul, 6ul, 10ul, 11ul}) {
    SCOPED_TRACE(mode);
    rx->m_OperatingMode = mode;
    UCHAR index = 0xEE;
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetInputResolution(&index); }), 0);
    EXPECT_EQ(index, 0xEE);
  }
}

// ---- output colour processing ----

// IO 0x02 starts at 0x00 (range code 0); the row's source, size and scaler decision.
struct ColourCase {
  const char* what;
  UCHAR aux;
  // The 0 to 3 values map to the sim::SourceColour enum by a cast. The cases read as RGB limited,
  // RGB full, YUV 601 and YUV 709.
  UCHAR space;  // the HDMI source's colour (HDMI 0x53[2:0])
  bool hd;
  bool scaler;
  // The device's ColorRange setting. In these cases 2 and 7 give the automatic range code 0xF for
  // RGB, while 0 and 1 select codes 0x0 and 0x1.
  ULONG colorRange;
  UCHAR rangeCode;  // IO 0x02[7:4] after
  UCHAR bit2, bit3, bit0;
  // The expected colour path code. In these cases it is 0 whenever the scaler is used. It is 1 or
  // 3 for RGB bypass at full range, and 2 for the limited or YUV 709 HD bypass.
  ULONG code;  // InputColorPathCode
};
const ColourCase kColourCases[] = {
    {"RGB limited SD bypass, auto", 0, 0, false, false, 2, 0xF, 1, 0, 1, 0},
    {"RGB limited SD bypass, full", 0, 0, false, false, 1, 0x1, 1, 0, 0, 1},
    {"RGB limited HD bypass, limited", 0, 0, true, false, 0, 0x0, 1, 1, 0, 2},
    {"RGB limited HD bypass, full", 0, 0, true, false, 1, 0x1, 1, 1, 0, 3},
    {"RGB limited HD scaler, auto", 0, 0, true, true, 2, 0xF, 1, 0, 1, 0},
    {"RGB limited HD scaler, full", 0, 0, true, true, 1, 0x1, 1, 0, 0, 0},
    {"RGB full HD bypass", 0, 1, true, false, 2, 0xF, 1, 1, 0, 3},
    {"RGB full SD bypass", 0, 1, false, false, 2, 0xF, 1, 0, 0, 1},
    {"RGB full HD scaler", 0, 1, true, true, 2, 0xF, 0, 0, 0, 0},
    {"RGB full, ColorRange 7 is automatic", 0, 1, true, false, 7, 0xF, 1, 1, 0, 3},
    {"YUV 601 HD bypass", 0, 2, true, false, 0, 0xF, 1, 0, 1, 0},
    {"YUV 601 HD scaler", 0, 2, true, true, 0, 0xF, 1, 1, 1, 0},
    {"YUV 601 SD scaler", 0, 2, false, true, 0, 0xF, 1, 0, 1, 0},
    {"YUV 709 HD bypass", 0, 3, true, false, 1, 0xF, 1, 0, 1, 2},
    {"YUV 709 HD scaler", 0, 3, true, true, 1, 0xF, 1, 1, 1, 0},
    {"component SD bypass", 5, 0, false, false, 1, 0xF, 1, 0, 0, 0},
    {"component HD bypass", 5, 0, true, false, 1, 0xF, 1, 0, 0, 2},
    {"component HD scaler", 5, 0, true, true, 1, 0xF, 1, 1, 0, 0},
    {"VGA SD bypass", 4, 0, false, false, 1, 0x0, 1, 0, 0, 1},
    {"VGA HD bypass", 4, 0, true, false, 1, 0x0, 1, 1, 0, 3},
    {"VGA HD scaler", 4, 0, true, true, 1, 0x0, 1, 1, 0, 0},
};

TEST_F(RxDetect, OutputColourFollowsSourceSizeScalerAndColorRange) {
  // Rows of 720x480 (SD) and 1920x1080 (HD).
  const RxVideoTimingRow& sd = RxVideoTimingTable[0];
  // Row 25 is the 1920x1080 row. Only the chosen row's size decides SD or HD here, while the
  // source signal itself is always 1080p.
  const RxVideoTimingRow& hd = RxVideoTimingTable[25];
  for (const ColourCase& c : kColourCases) {
    SCOPED_TRACE(c.what);
    sim::InputSignal input = Hdmi(1920, 1080);
    input.colour = static_cast<sim::SourceColour>(c.space);
    Receive(input, kRxOpModeHdmi);
    // Register 0x02 is cleared before each case, so every set bit comes from ApplyOutputColour.
    Model().Set(RxMap::Io, 0x02, 0x00);
    dev->m_ColorRange = c.colorRange;
    // 9 is outside every expected code, so each case proves the call stored its own code.
    dev->m_InputColorPathCode = 9;
    rx->m_CurrAuxInputId = c.aux;
    Do([&](CRXADV7604& r) { r.ApplyOutputColour(c.hd ? hd : sd, c.scaler); });
    const UCHAR io02 = Io02();
    EXPECT_EQ(io02 >> 4, c.rangeCode);
    EXPECT_EQ((io02 >> 2) & 1, c.bit2);
    EXPECT_EQ((io02 >> 3) & 1, c.bit3);
    EXPECT_EQ(io02 & 1, c.bit0);
    EXPECT_EQ(dev->m_InputColorPathCode, c.code);
  }
}

// 720x576 still counts as SD. One more pixel in either dimension makes the row HD, which bit 3 of
// IO 0x02 shows.
TEST_F(RxDetect, TheSdLimitIs720x576Inclusive) {
  sim::InputSignal input = Hdmi(1920, 1080);
  input.colour = sim::SourceColour::RgbFull;
  Receive(input, kRxOpModeHdmi);
  struct Size {
    USHORT width, height;
    UCHAR bit3;
  };
  // RGB full range, bypass: bit 3 is 0 for SD, 1 for HD.
  for (const Size& s : {Size{720, 576, 0}, Size{721, 576, 1}, Size{720, 577, 1}}) {
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
    // A copy of the HD row is resized, so that only the active size differs between the three
    // cases.
    RxVideoTimingRow row = RxVideoTimingTable[25];
    row.ActiveWidth = s.width;
    row.ActiveHeight = s.height;
    rx->m_CurrAuxInputId = 0;
    Do([&](CRXADV7604& r) { r.ApplyOutputColour(row, FALSE); });
    EXPECT_EQ((Io02() >> 3) & 1, s.bit3);
  }
}

// Port B has no colour row. The register must stay at 0x5A, and the code is kept in bypass but
// becomes 0 with the scaler.
TEST_F(RxDetect, AnInputWithoutAColourPathChangesOnlyTheScalersCode) {
  ProgramMaps();
  Model().Set(RxMap::Io, 0x02, 0x5A);
  rx->m_CurrAuxInputId = 1;  // HDMI port B: no colour row
  dev->m_InputColorPathCode = 3;
  Do([](CRXADV7604& r) { r.ApplyOutputColour(RxVideoTimingTable[25], FALSE); });
  EXPECT_EQ(dev->m_InputColorPathCode, 3u);
  Do([](CRXADV7604& r) { r.ApplyOutputColour(RxVideoTimingTable[25], TRUE); });
  EXPECT_EQ(dev->m_InputColorPathCode, 0u);
  EXPECT_EQ(Io02(), 0x5A);
}

// A full detection of RGB full 1080p60 with automatic range reaches the same result as the "RGB
// full HD bypass" case. Forcing the scaler then matches "RGB full HD scaler".
TEST_F(RxDetect, A1080p60HdmiDetectionSetsTheColourPath) {
  sim::InputSignal input = Hdmi(1920, 1080);
  input.colour = sim::SourceColour::RgbFull;
  dev->m_ColorRange = 2;
  Lock(input, kRxOpModeHdmi, 0);
  ASSERT_EQ(Do([](CRXADV7604& r) { return r.GetInputResolution(nullptr); }), 1);
  EXPECT_EQ(dev->m_InputColorPathCode, 3u);
  EXPECT_EQ(Io02() & 0x0D, 0x0C);  // bits 2, 3 set; bit 0 clear
  // The second detection differs only in this device setting, so the changed code and bits come
  // from the scaler decision.
  dev->m_SCALER_OP_MODE = 1;  // the scaler always needed
  ASSERT_EQ(Do([](CRXADV7604& r) { return r.GetInputResolution(nullptr); }), 1);
  EXPECT_EQ(dev->m_InputColorPathCode, 0u);
  EXPECT_EQ(Io02() & 0x0D, 0x00);
}

// ---- the input report ----

TEST_F(RxDetect, TheInputReportsCodes) {
  RxVideoTimingRow interlaced = RxVideoTimingTable[0];  // 720x480i, 858x525
  RxVideoTimingRow progressive = RxVideoTimingTable[25];  // 1920x1080p, 2200x1125
  // The sync lock report is set to 1 before each publish. Code 0 reads 1 for both rows.
  rx->m_SyncLockReport = 1;
  struct Code {
    ULONG code;
    ULONG interlacedValue, progressiveValue;
  };
  // Codes 2 to 6 follow the row. Heights and totals are per field for the interlaced row: 480 / 2
  // = 240 and 525 / 2 = 262 by integer division. The progressive row's 1080 and 1125 are
  // unchanged, and code 8 reads 0.
  const Code codes[] = {
      {0, 1, 1}, {1, 0, 0}, {2, 720, 1920}, {3, 240, 1080}, {4, 1, 0},
      {5, 858, 2200}, {6, 262, 1125}, {7, interlaced.FieldRate, progressive.FieldRate}, {8, 0, 0},
  };
  for (const Code& c : codes) {
    SCOPED_TRACE(c.code);
    // The rows are published alternately before each read, so each value must come from the latest
    // PublishTiming call and not a cached one.
    rx->PublishTiming(0, &interlaced);
    EXPECT_EQ(rx->GetInfo(c.code), c.interlacedValue);
    rx->PublishTiming(25, &progressive);
    EXPECT_EQ(rx->GetInfo(c.code), c.progressiveValue);
  }
}

// ---- smaller operations ----

TEST_F(RxDetect, InterlaceQueryFollowsTheMeasurement) {
  UCHAR interlaced = 9;
  // Operating mode 0 has no measurement, so the query fails.
  rx->m_OperatingMode = 0;
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetInterlaced(&interlaced); }), STATUS_UNSUCCESSFUL);
  Lock(Hdmi(1920, 1080, true), kRxOpModeHdmi, 0);
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetInterlaced(&interlaced); }), STATUS_SUCCESS);
  EXPECT_EQ(interlaced, 1);
  Lock(Analog(sim::InputKind::Component, 1280, 720), kRxOpModeComponent, 5);
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetInterlaced(&interlaced); }), STATUS_SUCCESS);
  EXPECT_EQ(interlaced, 0);
  // HDMI without lock.
  Lock({}, kRxOpModeHdmi, 0);
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetInterlaced(&interlaced); }), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.GetInterlaced(nullptr); }), STATUS_INVALID_PARAMETER);
}

// The device's services, writing down each trace of the receiver as it reads.
class TraceRecorder : public COsServices {
 public:
  explicit TraceRecorder(std::vector<std::string>* lines) : lines_(lines) {}
  // Both trace entries format the same way. Each call becomes one entry in the vector, so a packet
  // printed one byte per call appears as one entry per byte.
  LONG Trace(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Record(format, args);
    va_end(args);
    return 0;
  }
  LONG TraceValue(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Record(format, args);
    va_end(args);
    return 0;
  }

 private:
  void Record(const char* format, va_list args) {
    // Formatting goes into a 256-byte buffer. vsnprintf truncates longer output, so longer traces
    // are stored cut short.
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    lines_->push_back(text);
  }
  std::vector<std::string>* lines_;
};

// Detection prints what it measured, and each received packet is printed byte by byte.
TEST_F(RxDetect, DetectionPrintsItsMeasurementsAndReceivedPackets) {
  std::vector<std::string> lines;
  TraceRecorder recorder(&lines);
  // The recorder lives on this test's stack. The receiver built on it is deleted at the end of the
  // test, before the recorder goes out of scope.
  TraceRecorder* services = &recorder;
  // The fixture's receiver is kept, so that it can be restored after the traced receiver is
  // deleted.
  CRXADV7604* plain = rx;
  kx::Call([&] { rx = new (NonPagedPool, KREL_POOL_TAG) CRXADV7604(services, dev->m_pBusAdapter, dev); });
  auto traced = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  const std::string msmt = "CRXADV7604::Tv_RxPrintVideoMsmtInfo ";

  Lock(Hdmi(1920, 1080), kRxOpModeHdmi, 0);
  UCHAR index = 0;
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetInputResolution(&index); }), 1);
  EXPECT_TRUE(traced(msmt + "Active Pixels per Line = 1920\r\n"));
  EXPECT_TRUE(traced(msmt + "Active Lines per Field = 1080\r\n"));
  EXPECT_TRUE(traced(msmt + "Interlaced = 0\r\n"));

  lines.clear();
  Lock(Analog(sim::InputKind::Component, 1280, 720), kRxOpModeComponent, 5);
  UCHAR interlaced = 9;
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetInterlaced(&interlaced); }), STATUS_SUCCESS);
  // The component 720p input reports 750 lines per field, which is the total and not the 720
  // active lines.
  EXPECT_TRUE(traced(msmt + "Lines per Field = 750\r\n"));
  EXPECT_TRUE(traced(msmt + "Interlaced = 0\r\n"));
  lines.clear();
  // Selector 7 with no buffer prints the unsupported message.
  Do([](CRXADV7604& r) { r.Tv_RxPrintVideoMsmtInfo(7, nullptr); });
  EXPECT_TRUE(traced(msmt + "not support fail!"));

  Lock(Hdmi(1920, 1080), kRxOpModeHdmi, 0);
  lines.clear();
  UCHAR avi[16];
  // Sixteen distinct bytes, 0xA0 to 0xAF, so every printed byte can be matched to its position.
  for (int i = 0; i < 16; ++i) avi[i] = static_cast<UCHAR>(0xA0 + i);
  Do([&](CRXADV7604& r) {
    r.Tv_RxNotification(RX_EVENT_HDMI_AVI_INFOFRAME, 0, avi);
    r.RxStateChanged();
  });
  const std::string print = "CRXADV7604::Tv_RxPrintPacketData ";
  auto first = std::find(lines.begin(), lines.end(), print + "Received AVI Info Frame Packet:\n\r             ");
  ASSERT_NE(first, lines.end());
  std::vector<std::string> expected;
  // Each byte is one "%02x " entry. A two-space gap follows the eighth byte, a newline with indent
  // follows the sixteenth, and a final newline ends the packet.
  for (int i = 0; i < 16; ++i) {
    char byte[64];
    std::snprintf(byte, sizeof byte, "%s%02x ", print.c_str(), 0xA0 + i);
    expected.push_back(byte);
    if (i == 7) expected.push_back(print + "  ");
    if (i == 15) expected.push_back(print + "\n\r             ");
  }
  expected.push_back(print + "\n\r");
  // The range after the header must hold the whole expected run before the slice is compared, so
  // the compare stays in bounds.
  ASSERT_GE(static_cast<size_t>(lines.end() - first), expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(first + 1, first + 1 + expected.size()), expected);

  DeleteReceiver(rx);
  rx = plain;
}

TEST_F(RxDetect, FreeRunIsWrittenOnlyInTheModesThatHaveIt) {
  ProgramMaps();
  // CP 0xBF is reset to 0x12 in each iteration. ForceFreeRun(1) sets bit 0, giving 0x13, only in
  // modes 2 to 4 among these.
  for (ULONG mode : {0ul, 2ul, 3ul, 4ul, 5ul, 11ul}) {
    SCOPED_TRACE(mode);
    Model().Set(RxMap::Cp, 0xBF, 0x12);
    rx->m_OperatingMode = mode;
    Do([](CRXADV7604& r) { r.ForceFreeRun(1); });
    EXPECT_EQ(Model().Get(RxMap::Cp, 0xBF), mode >= 2 && mode <= 4 ? 0x13 : 0x12);
  }
}

TEST_F(RxDetect, SyncOutputPolaritiesFollowTheRow) {
  ProgramMaps();
  struct Case {
    ULONG mode;
    UCHAR index;
    BOOLEAN result;
    bool writes;
  };
  // HDMI row 25 and component row 16 write. Wake and modes 8 and 11 fail without writing. Mode 5
  // succeeds without writing. A row index one past the table fails.
  const Case cases[] = {
      {kRxOpModeHdmi, 25, TRUE, true}, {kRxOpModeComponent, 16, TRUE, true}, {kRxOpModeWake, 25, FALSE, false},
      {8, 25, FALSE, false},           {11, 25, FALSE, false},               {5, 25, TRUE, false},
      {kRxOpModeHdmi, static_cast<UCHAR>(kRxTimingRows), FALSE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " row " << int(c.index));
    // Bits 1 and 2 start set, so a row with a cleared polarity shows up as a cleared bit. The
    // write log is emptied so the no-write cases can be checked.
    Model().Set(RxMap::Io, 0x06, 0x06);
    Model().ClearWriteLog();
    rx->m_OperatingMode = c.mode;
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.Output861Sync(c.index); }), c.result);
    if (!c.writes) {
      EXPECT_TRUE(Model().WriteLog().empty());
      continue;
    }
    const RxVideoTimingRow& row = RxVideoTimingTable[c.index];
    const UCHAR io06 = Model().Get(RxMap::Io, 0x06);
    // Bit 2 of IO 0x06 carries the row's vertical sync polarity, and bit 1 carries the horizontal
    // sync polarity.
    EXPECT_EQ((io06 >> 2) & 1, row.VsyncPolarity ? 1 : 0);
    EXPECT_EQ((io06 >> 1) & 1, row.HsyncPolarity ? 1 : 0);
  }
}

}  // namespace
}  // namespace drivertest
