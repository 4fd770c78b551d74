// The capture-format, scaler and frame-interval decisions: their tables, and what
// applying a format does to the FPGA and the stream receiver on the simulated board.

#include <string>
#include <vector>

#include "driver/source/avs_capture/capture_format.h"
#include "driver/source/avs_capture/chips/lfe3.h"
#include "driver/source/avs_capture/chips/vx8897.h"
#include "platform/kernel/kx_registry.h"
#include "tests/driver/driver_fixture.h"

namespace drivertest {
namespace {

using kshost::InstallOptions;
using kshost::RegistryPreset;

// Compression codes the negotiated format can carry. In the format rows below they give 2 bytes
// per pixel, while a compression of 0 gives 3.
constexpr ULONG kYuy2 = 0x32595559;
constexpr ULONG kUyvy = 0x59565955;

// Builds a DWORD registry preset at an absolute path under the driver service's parameters key.
// Tests hand it to StartBoard so the value is in place before the device starts.
RegistryPreset Service(const std::u16string& name, uint32_t value) {
  return RegistryPreset::Dword(RegistryPreset::Base::Absolute,
                               u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\KXCAP\\Parameters\\B5E2",
                               name, value);
}

// The key whose "Rate" value holds the measured USB rate in KB/s, which the scaler decision reads.
// Only 32-bit builds use the native software path; other builds use the Wow6432Node branch.
std::u16string RateKey() {
#if KXCAP_BUILD_32BIT
  return u"\\REGISTRY\\Machine\\Software\\Kestrano\\USB3.0\\vid_3e1d&pid_b5e2";
#else
  return u"\\REGISTRY\\Machine\\Software\\Wow6432Node\\Kestrano\\USB3.0\\vid_3e1d&pid_b5e2";
#endif
}

// ---- tables ----

TEST(ScalerTables, ConverterProgramsForTheNegotiatedFormat) {
  // Each row pairs the LTCS setting and a negotiated size and interval with the converter program
  // expected; 0 means no program fits.
  struct Row {
    ULONG ltcs, width, height;
    LONGLONG avg;
    UCHAR program;
  };
  // At 1080, 166666 and 166667 both give program 1. 200000 (50 Hz unhalved) has no program. LTCS 0
  // has a program only for 720p at 333333 (program 6), and LTCS 2 has none at all.
  const Row rows[] = {
      {1, 1920, 1080, 166666, 1}, {1, 1920, 1080, 166667, 1}, {1, 1920, 1080, 333333, 2},
      {1, 1920, 1080, 400000, 3}, {1, 1920, 1080, 200000, 0}, {1, 1280, 720, 333333, 4},
      {1, 1280, 720, 400000, 5},  {1, 1280, 720, 166666, 0},  {1, 1680, 1050, 333333, 7},
      {1, 1440, 900, 333333, 8},  {1, 1360, 768, 333333, 9},  {1, 1280, 1024, 333333, 10},
      {1, 1280, 800, 333333, 11}, {1, 1280, 768, 333333, 12}, {1, 1024, 768, 333333, 13},
      {1, 800, 600, 333333, 14},  {1, 800, 600, 400000, 0},   {1, 720, 480, 333333, 0},
      {0, 1280, 720, 333333, 6},  {0, 1920, 1080, 333333, 0}, {2, 1280, 720, 333333, 0},
  };
  // Rows are independent, so one wrong row reports its own values and the rest still run.
  for (const Row& row : rows) {
    EXPECT_EQ(ScalerProgramForFormat(row.ltcs, row.width, row.height, row.avg), row.program)
        << "LTCS " << row.ltcs << " " << row.width << "x" << row.height << " @" << row.avg;
  }
}

// The same programs chosen from what the receiver detected rather than from the negotiated format.
TEST(ScalerTables, ConverterProgramsForTheDetectedInput) {
  struct Row {
    ULONG width, height, refresh;
    UCHAR program;
  };
  // Here 1080 at 60 Hz maps to program 2, the halving one, not program 1. Rates and sizes off the
  // table, such as 1080 at 30 Hz, 800x600 at 50 Hz and 1920x1200, give 0.
  const Row rows[] = {
      {1920, 1080, 60, 2}, {1920, 1080, 50, 3},  {1920, 1080, 30, 0}, {1280, 720, 60, 4},
      {1280, 720, 50, 5},  {1680, 1050, 60, 7},  {1440, 900, 60, 8},  {1360, 768, 60, 9},
      {1280, 1024, 60, 10}, {1280, 800, 60, 11}, {1280, 768, 60, 12}, {1024, 768, 60, 13},
      {800, 600, 60, 14},  {800, 600, 50, 0},    {1920, 1200, 60, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ScalerProgramForInput(row.width, row.height, row.refresh), row.program)
        << row.width << "x" << row.height << " @" << row.refresh;
  }
}

TEST(ScalerTables, FrameIntervalsOfProgramsAndRefreshRates) {
  // Indexed by program number, in 100 ns units. Program 0 (pass-through) has no interval. Program
  // 1 keeps 60 Hz (166666), programs 3 and 5 halve 50 Hz (400000), and the rest halve 60 Hz
  // (333333).
  const LONGLONG programs[15] = {0, 166666, 333333, 400000, 333333, 400000, 333333, 333333,
                                 333333, 333333, 333333, 333333, 333333, 333333, 333333};
  for (UCHAR p = 0; p < 15; ++p) EXPECT_EQ(ScalerProgramFrameInterval(p), programs[p]) << "program " << int(p);
  // One past the table's end gives 0, the same as pass-through.
  EXPECT_EQ(ScalerProgramFrameInterval(15), 0);

  struct Row {
    ULONG refresh;
    LONGLONG plain, halved;
  };
  // The plain interval is 10000000 / refresh truncated, e.g. 73 Hz gives 136986. The halved
  // interval is the period at half the rate, e.g. 73 Hz gives 273972. Rates missing from the
  // table, such as 0 and 59, fall back to one second.
  const Row rows[] = {
      {24, 416666, 833333}, {25, 400000, 800000}, {30, 333333, 666666}, {50, 200000, 400000},
      {60, 166666, 333333}, {70, 142857, 285714}, {72, 138888, 277777}, {73, 136986, 273972},
      {75, 133333, 266666}, {85, 117647, 235294}, {0, 10000000, 10000000}, {59, 10000000, 10000000},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(InputFrameInterval(row.refresh, FALSE), row.plain) << row.refresh << " Hz";
    EXPECT_EQ(InputFrameInterval(row.refresh, TRUE), row.halved) << row.refresh << " Hz, FPGA scaler";
  }
}

// To 1/100 Hz: the table's whole rates, the NTSC family (within 0.01 Hz of
// N x 1000/1001), any other rate by its own period; the FPGA scaler halves the rate.
TEST(ScalerTables, FrameIntervalsToAHundredthOfAHertz) {
  struct Row {
    ULONG centiHz;
    LONGLONG plain, halved;
  };
  // The table's whole rates stay truncated (6000 gives 166666). Other rates are rounded: 5996
  // gives 1e9 / 5996 = 166777.85, so 166778. 12000 halved gives 166666.67, so 166667, not the
  // 166666 of 60 Hz.
  const Row rows[] = {
      {6000, 166666, 333333}, {5000, 200000, 400000},  {2400, 416666, 833333}, {7200, 138888, 277777},
      {5994, 166833, 333667}, {2997, 333667, 667333},  {2398, 417083, 834167}, {11988, 83417, 166833},
      {5995, 166833, 333667},  // 59.95 is within 0.01 Hz of 59.94006
      {5996, 166778, 333556},   {6002, 166611, 333222}, {7281, 137344, 274688}, {12000, 83333, 166667},
      {0, 10000000, 10000000},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(InputFrameIntervalCentiHz(row.centiHz, FALSE), row.plain) << row.centiHz;
    EXPECT_EQ(InputFrameIntervalCentiHz(row.centiHz, TRUE), row.halved) << row.centiHz << ", FPGA scaler";
  }
}

// A timing's own rate (pixel clock over totals): whole and NTSC rates keep their
// intervals (a clock given to the kHz lands within 10 ppm of them), any other rate gets
// its own period.
TEST(ScalerTables, FrameIntervalsOfATimingsRate) {
  struct Row {
    const char* name;
    ULONG num, den;
    LONGLONG plain, halved;
  };
  // The rate is num / den in Hz. For "640x480 at 25.175 MHz", 25175000 / 420000 is about 59.9405
  // Hz, close enough to 59.94006 to take the NTSC interval 166833. For "1680x1050", about 59.9546
  // Hz gives its own rounded period, 166794.
  const Row rows[] = {
      {"1080p60", 148500000, 2200 * 1125, 166666, 333333},
      {"1080p59.94 at 148.352 MHz", 148352000, 2200 * 1125, 166833, 333667},
      {"640x480 at 25.175 MHz", 25175000, 800 * 525, 166833, 333667},
      {"1080i60 fields", 2 * 74250000, 2200 * 1125, 166666, 333333},
      {"576p50", 27000000, 864 * 625, 200000, 400000},
      {"1680x1050 at 59.954", 146250000, 2240 * 1089, 166794, 333588},
      {"1360x768 at 60.015", 85500000, 1792 * 795, 166625, 333249},
      {"1280x1024 at 60.020", 108000000, 1688 * 1066, 166612, 333224},
      {"no clock", 0, 1000, 10000000, 10000000},
      {"no totals", 1000, 0, 10000000, 10000000},
      {"below 1 Hz", 999, 1000, 10000000, 10000000},
  };
  // Each rate is checked both plain and with the FPGA scaler halving it.
  for (const Row& row : rows) {
    EXPECT_EQ(InputFrameIntervalOfRate(row.num, row.den, FALSE), row.plain) << row.name;
    EXPECT_EQ(InputFrameIntervalOfRate(row.num, row.den, TRUE), row.halved) << row.name << ", FPGA scaler";
  }
}

// The period of blocks from the bounds their audio allows on the samples per block: a
// published rate between them once they lie within 50 ppm, the middle within 25 ppm
// where none is, nothing while two rates further apart than 25 ppm lie between them.
TEST(ScalerTables, StreamPeriodsFromTheBoundsOfTheirAudio) {
  struct Row {
    const char* name;
    ULONGLONG loNum, loDen, hiNum, hiDen;
    ULONG rate;
    LONGLONG period;
  };
  // Bounds are samples per block as num / den; M turns the numerators into millionths of a sample.
  // In "60", 48000 samples/s over 800 samples per block gives 60 blocks/s, so the period is
  // 166666. In "60 and 60.004 not told apart", the bounds span about 59.9995 to 60.0043 Hz and
  // hold both rates, so the answer is 0.
  constexpr ULONGLONG M = 1000000;
  const Row rows[] = {
      {"60", 799992000, M, 800008001, M, 48000, 166666},
      {"59.94", 800791992, M, 800808009, M, 48000, 166833},
      {"59.94 at 44.1 kHz", 735727642, M, 735742358, M, 44100, 166833},
      {"29.97", 1601591992, M, 1601608009, M, 48000, 333667},
      {"1280x1024 at 60.020", 799728891, M, 799744887, M, 48000, 166612},
      {"1024x768 at 60.004, 32 kHz", 533293867, M, 533304533, M, 32000, 166656},
      {"60 and 60.004 not told apart", 799942668, M, 800006667, M, 48000, 0},
      {"60 within 60 ppm is not yet 60", 799952000, M, 800048001, M, 48000, 0},
      {"61.5 is no published rate", 780480000, M, 780495610, M, 48000, 162602},
      {"61.5 within 40 ppm is not yet told", 780456585, M, 780519025, M, 48000, 0},
      {"no rate", 799992000, M, 800008001, M, 0, 0},
      {"no lower bound", 0, 0, 800008001, M, 48000, 0},
      {"no upper bound", 799992000, M, 0, 0, 48000, 0},
      {"bounds apart", 800008001, M, 799992000, M, 48000, 0},
      {"no samples", 0, 1, 1, 1000, 48000, 0},
      {"more than a second's samples", 48000, 1, 48000, 1, 44100, 0},
  };
  // Expected 0 means no period is decided from these bounds yet.
  for (const Row& row : rows)
    EXPECT_EQ(StreamPeriodOfBounds(row.loNum, row.loDen, row.hiNum, row.hiDen, row.rate), row.period) << row.name;
}

TEST(ScalerTables, AStreamPeriodHoldsWithin50PpmOfTheBounds) {
  // Same million-based denominator as the bounds table above.
  constexpr ULONGLONG M = 1000000;
  // 60 Hz at 48 kHz: 800 samples per block, bounds 10 ppm either side.
  EXPECT_TRUE(StreamPeriodWithinBounds(166666, 799992000, M, 800008001, M, 48000));
  // 40 ppm beyond the upper bound, then 54.
  EXPECT_TRUE(StreamPeriodWithinBounds(166675, 799992000, M, 800008001, M, 48000));
  // 166678 lies past the 50 ppm margin that 166675 still falls inside.
  EXPECT_FALSE(StreamPeriodWithinBounds(166678, 799992000, M, 800008001, M, 48000));
  // The NTSC period of 59.94 Hz is well outside bounds around exactly 60 Hz.
  EXPECT_FALSE(StreamPeriodWithinBounds(166833, 799992000, M, 800008001, M, 48000));
  // Off the short-period side as well: 166656 is about 60.004 Hz.
  EXPECT_FALSE(StreamPeriodWithinBounds(166656, 799992000, M, 800008001, M, 48000));
  // With no audio rate, no period can be tested against samples per block.
  EXPECT_FALSE(StreamPeriodWithinBounds(166666, 799992000, M, 800008001, M, 0));
  // The one-second fallback interval never fits.
  EXPECT_FALSE(StreamPeriodWithinBounds(10000000, 799992000, M, 800008001, M, 48000));
}

TEST(ScalerTables, UsbRatesAndFpgaCodes) {
  // KB/s the USB link must carry for the input unconverted. The DecideScaler rows compare the
  // measured rate against these figures.
  EXPECT_EQ(ScalerUsbRateNeeded(1920, 1080, 60), 241000u);
  EXPECT_EQ(ScalerUsbRateNeeded(1280, 720, 50), 92353u);
  EXPECT_EQ(ScalerUsbRateNeeded(800, 600, 60), 57793u);
  // 1920x1200 has no row, and 0 is what makes the scaler decision report it as not needed.
  EXPECT_EQ(ScalerUsbRateNeeded(1920, 1200, 60), 0u);

  struct Size {
    ULONG width, height, index;
  };
  // Sizes off the list still get an index: 720x240 shares 720x480's, 1280x960 shares 720p's, and
  // 1920x1200 and 352x288 share 1080's.
  const Size sizes[] = {{640, 480, 0},    {720, 480, 1},   {720, 576, 2},   {720, 240, 1},  {800, 600, 3},
                        {1024, 768, 4},   {1280, 720, 5},  {1280, 768, 6},  {1280, 800, 7}, {1280, 1024, 8},
                        {1280, 960, 5},   {1360, 768, 9},  {1440, 900, 10}, {1680, 1050, 11}, {1920, 1080, 12},
                        {1920, 1200, 12}, {352, 288, 12}};
  // Each size is printed on failure so the failing row is named.
  for (const Size& s : sizes) EXPECT_EQ(FpgaResolutionIndex(s.width, s.height), s.index) << s.width << "x" << s.height;
  // Rate codes for the intervals the converter programs produce.
  EXPECT_EQ(FpgaRateCode(400000), 5u);
  EXPECT_EQ(FpgaRateCode(333333), 2u);
  EXPECT_EQ(FpgaRateCode(200000), 3u);
  EXPECT_EQ(FpgaRateCode(166666), 0u);
  // The NTSC 29.97 interval gets the same code as 60 Hz.
  EXPECT_EQ(FpgaRateCode(333667), 0u);
  // The colour code for no compression is 0. These codes differ from the colour register values
  // the format test below reads back from the FPGA.
  EXPECT_EQ(FpgaColourCode(0), 0u);
  EXPECT_EQ(FpgaColourCode(kUyvy), 3u);
  EXPECT_EQ(FpgaColourCode(kYuy2), 2u);
}

// ---- the device's decisions ----

class CaptureFormat : public DriverTest {
 protected:
  // Board 0 is built as the first board variant and any other index as the second. The device is
  // started and its context returned. EXPECT rather than ASSERT lets a failed start return null
  // for the caller to check.
  CCaptureDevice* StartBoard(uint32_t boardIndex, std::vector<RegistryPreset> extra = {}, uint8_t boardFlags = 0) {
    sim::BoardConfig config;
    config.variant = boardIndex == 0 ? sim::BoardVariant::First : sim::BoardVariant::Second;
    config.boardFlags = boardFlags;
    // Extra presets go in with the install, so they exist when the driver first reads its
    // settings.
    rig_ = AddBoard(config, InstallOptions{.boardIndex = boardIndex}, extra);
    EXPECT_EQ(host->StartDevice(rig_.id), STATUS_SUCCESS);
    return Context(rig_.id);
  }
  // Writes the negotiated format fields directly, standing in for what a pin's negotiation leaves
  // on the device. Height is signed, so a negative height passes through unchanged.
  void Negotiate(CCaptureDevice* device, ULONG width, LONG height, ULONG compression, LONGLONG avg) {
    device->m_NegotiatedWidth = width;
    device->m_NegotiatedHeight = height;
    device->m_NegotiatedCompression = compression;
    device->m_AvgTimePerFrame = avg;
  }
  // Kept so tests can reach the simulated board's chips and logs after start.
  Rig rig_;
};

// Each row needs its own registry presets at start, so every row tears down and reloads the
// driver.
TEST_F(CaptureFormat, ScalerIsNeededByModeUserEnableAndUsbRate) {
  struct Row {
    uint32_t mode, userEnable, rate;
    ULONG width, height, interlaced, refresh;
    BOOLEAN needed;
  };
  // Rows mix the operating mode (0 off, 1 always, 2 by measured rate), the user's enable and the
  // measured rate with the detected input.
  const Row rows[] = {
      {2, 1, 200000, 1920, 1080, 0, 60, TRUE},   // 200000 KB/s < 241000
      {2, 1, 250000, 1920, 1080, 0, 60, FALSE},  // the link carries the full rate
      {2, 1, 200000, 1920, 1200, 0, 60, FALSE},  // no row in the rate table
      {2, 1, 200000, 1920, 1080, 1, 60, FALSE},  // interlaced: never
      {2, 0, 200000, 1920, 1080, 0, 60, FALSE},  // the user's preference is off
      {2, 1, 0, 1920, 1080, 0, 60, FALSE},       // no measured rate
      {2, 1, 50000, 720, 480, 0, 60, FALSE},     // 720 wide and below: never
      {2, 1, 50000, 1920, 1080, 0, 30, FALSE},   // 30 Hz and below: never
      {1, 0, 0, 1920, 1200, 1, 24, TRUE},        // always
      {0, 1, 200000, 1920, 1080, 0, 60, FALSE},  // off
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << row.mode << " user " << row.userEnable << " rate " << row.rate << " "
                                    << row.width << "x" << row.height << (row.interlaced ? "i" : "p") << row.refresh);
    // Drops the previous row's host and device before a fresh host loads the driver again.
    TearDown();
    host = std::make_unique<kshost::Host>();
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    CCaptureDevice* device =
        StartBoard(1, {Service(u"SCALER_OP_MODE", row.mode), DriverData(u"UserEnableScaler", row.userEnable)});
    ASSERT_NE(device, nullptr);
    // The rate is written after the device has started, so the value DecideScaler reads is the one
    // set here.
    ASSERT_EQ(kx::registry::SetDword(RateKey(), u"Rate", row.rate), STATUS_SUCCESS);
    // 2 is neither TRUE nor FALSE, so a call that never assigned the value would fail the check.
    BOOLEAN needed = 2;
    kx::Call([&] { needed = device->DecideScaler(row.width, row.height, row.interlaced, row.refresh); });
    EXPECT_EQ(needed, row.needed);
    // The decision is also stored on the device, where SelectScalerMode later reads it.
    EXPECT_EQ(device->m_ScalerNeeded, row.needed);
    // Only mode 2 is expected to copy the user preference onto the device.
    if (row.mode == 2) EXPECT_EQ(device->m_UserEnableScaler, row.userEnable);
  }
}

// Mode "always" on a board built without the scaler flag, so no converter object exists.
TEST_F(CaptureFormat, WithoutAConverterEveryFrameIsPassedThrough) {
  CCaptureDevice* device = StartBoard(1, {Service(u"SCALER_OP_MODE", 1)});
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->m_pScaler, nullptr);
  // 123 is a marker value, so any write to the duration shows.
  device->m_FrameDuration = 123;
  UCHAR mode = 0;
  BOOLEAN updated = TRUE;
  kx::Call([&] {
    mode = device->SelectScalerMode();
    updated = device->UpdateOutputFrameInterval();
  });
  // The mode is still reported as 1, but no output interval is computed and the duration stays as
  // set.
  EXPECT_EQ(mode, 1);
  EXPECT_FALSE(updated);
  EXPECT_EQ(device->m_FrameDuration, 123);
}

TEST_F(CaptureFormat, InputResolutionReportsKeepTheLastChange) {
  CCaptureDevice* device = StartBoard(1);
  ASSERT_NE(device, nullptr);
  const DetectedInputInfo& in = device->m_DetectedInputInfo;
  kx::Call([&] { device->UpdateInputResolution(1280, 720, 0, 60); });
  EXPECT_EQ(in.Width, 1280u);
  EXPECT_EQ(in.Height, 720u);
  EXPECT_EQ(in.LastWidth, 1280u);
  EXPECT_EQ(in.LastRefresh, 60);

  // A report without a size keeps the size and the interlace flag; only the rate
  // changes, and the last change becomes 0x0, so the old size counts as new again.
  kx::Call([&] { device->UpdateInputResolution(0, 0, 1, 50); });
  EXPECT_EQ(in.Width, 1280u);
  EXPECT_EQ(in.Height, 720u);
  EXPECT_EQ(in.Interlaced, 0);
  EXPECT_EQ(in.Refresh, 50);
  EXPECT_EQ(in.LastWidth, 0u);
  EXPECT_EQ(in.LastHeight, 0u);
  EXPECT_EQ(in.LastRefresh, 50);
  EXPECT_EQ(in.LastInterlaced, 1);
  kx::Call([&] { device->UpdateInputResolution(1280, 720, 0, 60); });
  EXPECT_EQ(in.LastWidth, 1280u);
  EXPECT_EQ(in.LastRefresh, 60);
  // Values wider than the report's fields are cut to them.
  kx::Call([&] { device->UpdateInputResolution(0x10000 + 1920, 1080, 0, 0x100 + 50); });
  EXPECT_EQ(in.Width, 1920u);
  EXPECT_EQ(in.Refresh, 50);
}

TEST_F(CaptureFormat, InterlacedSdAndMacrovision) {
  CCaptureDevice* device = StartBoard(1);
  ASSERT_NE(device, nullptr);
  struct Row {
    UCHAR interlaced, refresh;
    ULONG width, height, input;
    UCHAR macrovision;
    BOOLEAN sd, level;
  };
  // Interlaced SD needs interlace, 720x480 or 720x576, and a refresh above 30. The macrovision
  // level needs a nonzero input, the detected flag and an SD size with a refresh. A progressive SD
  // source still has a level.
  const Row rows[] = {
      {1, 60, 720, 480, 1, 1, TRUE, TRUE},    {1, 50, 720, 576, 2, 1, TRUE, TRUE},
      {0, 60, 720, 480, 1, 1, FALSE, TRUE},   {1, 30, 720, 480, 1, 1, FALSE, TRUE},
      {1, 60, 720, 480, 0, 1, TRUE, FALSE},   {1, 60, 720, 480, 1, 0, TRUE, FALSE},
      {1, 0, 720, 480, 1, 1, FALSE, FALSE},   {1, 60, 1920, 1080, 1, 1, FALSE, FALSE},
  };
  for (const Row& row : rows) {
    device->m_DetectedInputInfo.Interlaced = row.interlaced;
    device->m_DetectedInputInfo.Refresh = row.refresh;
    device->m_DetectedInputInfo.Width = row.width;
    device->m_DetectedInputInfo.Height = row.height;
    device->m_CurrentInput = row.input;
    device->m_MacrovisionDetected = row.macrovision;
    // The two predicates read the same detected fields, so each row checks both.
    EXPECT_EQ(device->IsInterlacedSd(), row.sd) << row.width << "x" << row.height << " @" << int(row.refresh);
    EXPECT_EQ(device->GetMacrovisionLevel(), row.level) << row.width << "x" << row.height << " input " << row.input;
  }
}

TEST_F(CaptureFormat, ApplyingAFormatProgramsTheFpgaAndSettlesTheStream) {
  struct Row {
    ULONG width;
    LONG height;
    ULONG compression;
    LONGLONG avg;
    uint8_t resolution, rate, colour;
    ULONG frameSize;
  };
  // Frame size is width times the absolute height times 2, or times 3 for compression 0. The
  // resolution and rate registers match FpgaResolutionIndex and FpgaRateCode, e.g. 1280x720 gives
  // index 5 and 333333 gives code 2.
  const Row rows[] = {
      {1280, 720, kYuy2, 333333, 5, 2, 0x01, 1280 * 720 * 2},
      {720, -576, kUyvy, 400000, 2, 5, 0x00, 720 * 576 * 2},
      {1024, 768, 0, 200000, 4, 3, 0x0C, 1024 * 768 * 3},
      {1920, 1080, kYuy2, 166666, 12, 0, 0x01, 1920 * 1080 * 2},
  };
  CCaptureDevice* device = StartBoard(2);
  ASSERT_NE(device, nullptr);
  sim::Fpga& fpga = rig_.board->FpgaChip();
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.width << "x" << row.height);
    Negotiate(device, row.width, row.height, row.compression, row.avg);
    // STATUS_PENDING is not a result ApplyCaptureFormat is expected to give, so a skipped call
    // shows.
    NTSTATUS status = STATUS_PENDING;
    kx::Call([&] { status = device->ApplyCaptureFormat(); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(device->m_FrameSize, row.frameSize);
    EXPECT_EQ(fpga.Get(sim::Fpga::kResolution), row.resolution);
    EXPECT_EQ(fpga.Get(sim::Fpga::kRate), row.rate);
    EXPECT_EQ(fpga.Get(sim::Fpga::kColour), row.colour);
    EXPECT_TRUE(fpga.WorkMode());
    // The FPGA streams the new size (no input: its own picture in the asked format).
    EXPECT_EQ(fpga.Wanted().width, row.width);
    // The negative height of the 720x576 row is expected as a positive line count.
    EXPECT_EQ(fpga.Wanted().height, static_cast<uint32_t>(row.height < 0 ? -row.height : row.height));
    // A board without the measuring receiver takes the negotiated interval.
    EXPECT_EQ(device->m_FrameDuration, row.avg);
    // Stream data is dropped for 0.5 s.
    EXPECT_TRUE(device->m_FormatSettleTimer.Header.Inserted);
    // 499 ms in, the 500 ms settle timer is still queued; 2 ms later it has fired.
    kx::clock::Advance(kx::ms(499));
    EXPECT_TRUE(device->m_FormatSettleTimer.Header.Inserted);
    kx::clock::Advance(kx::ms(2));
    EXPECT_FALSE(device->m_FormatSettleTimer.Header.Inserted);
  }
}

// Board index 1 measures the input, so the negotiated 333333 is not what sets the duration.
TEST_F(CaptureFormat, TheSecondBoardTakesTheDetectedRateAndTheFpgaScaler) {
  CCaptureDevice* device = StartBoard(1);
  ASSERT_NE(device, nullptr);
  Negotiate(device, 1920, 1080, kYuy2, 333333);
  struct Row {
    UCHAR refresh;
    uint8_t fpgaScaler;
    LONGLONG duration;
  };
  // The detected refresh sets the interval (60 Hz gives 166666), and the FPGA scaler register
  // halves it to 333333. 59 Hz and 0 Hz get the one-second fallback of InputFrameInterval.
  for (const Row& row : {Row{60, 0, 166666}, Row{60, 1, 333333}, Row{50, 0, 200000}, Row{59, 0, 10000000},
                         Row{0, 0, 10000000}}) {
    device->m_DetectedInputInfo.Refresh = row.refresh;
    rig_.board->FpgaChip().Set(sim::Fpga::kScaler, row.fpgaScaler);
    kx::Call([&] { device->ApplyCaptureFormat(); });
    EXPECT_EQ(device->m_FrameDuration, row.duration) << int(row.refresh) << " Hz, scaler " << int(row.fpgaScaler);
  }
}

// ---- the frame-rate converter's mode, program and output interval ----

class ConverterDecisions : public CaptureFormat {
 protected:
  void SetUp() override {
    CaptureFormat::SetUp();
    // The scaler board flag and both enables are needed for the device to create its converter
    // object, which every test here uses.
    device = StartBoard(1, {Service(u"ENABLE_SCALER", 1), DriverData(u"UserEnableScaler", 1)}, kBoardFlagScaler);
    ASSERT_NE(device, nullptr);
    ASSERT_NE(device->m_pScaler, nullptr);
  }
  struct Setting {
    ULONG opMode, ltcs;
    ULONG width, height;  // negotiated, YUY2
    LONGLONG avg;
    uint32_t rate;                       // the measured USB rate (KB/s)
    ULONG inWidth, inHeight, inRefresh;  // detected, progressive
  };
  // As a pin's RUN applies the format: the decision by rate (for mode 2), the mode
  // and program, then the output interval.
  UCHAR Decide(const Setting& s, BOOLEAN* updated) {
    // Sets the mode, LTCS, negotiated format and detected input directly, instead of through
    // registry and receiver, before one decision pass.
    device->m_SCALER_OP_MODE = s.opMode;
    device->m_LTCS = s.ltcs;
    Negotiate(device, s.width, s.height, kYuy2, s.avg);
    DetectedInputInfo& in = device->m_DetectedInputInfo;
    in.Width = s.inWidth;
    in.Height = s.inHeight;
    in.Refresh = static_cast<UCHAR>(s.inRefresh);
    in.Interlaced = 0;
    // The measured rate is read from the registry, so each setting writes its own.
    EXPECT_EQ(kx::registry::SetDword(RateKey(), u"Rate", s.rate), STATUS_SUCCESS);
    // kKept marks the duration, so an interval left unset is visible.
    device->m_FrameDuration = kKept;
    UCHAR result = 0xEE;
    kx::Call([&] {
      // Only mode 2 decides by rate first; the other modes go straight to SelectScalerMode.
      if (s.opMode == 2) device->DecideScaler(in.Width, in.Height, in.Interlaced, in.Refresh);
      result = device->SelectScalerMode();
      *updated = device->UpdateOutputFrameInterval();
    });
    return result;
  }
  // Times the converter's reset line went low in the expander's log from `from` on.
  size_t ResetPulsesSince(size_t from) const {
    // The log is copied whole; `from` lets a test count only what happened after it took the log's
    // size.
    const std::vector<sim::PinEvent> log = rig_.board->ExpanderLog();
    size_t pulses = 0;
    // Counts each low level on the reset pin as one pulse, since the bool adds 0 or 1.
    for (size_t i = from; i < log.size(); ++i) pulses += log[i].pin == sim::kConverterResetPin && !log[i].level;
    return pulses;
  }
  static constexpr LONGLONG kKept = 123;
  CCaptureDevice* device = nullptr;
};

TEST_F(ConverterDecisions, ModeProgramAndIntervalFollowTheSettingAndTheFormat) {
  struct Row {
    const char* name;
    Setting setting;
    UCHAR result;
    LONG program;  // 0: pass-through
    LONGLONG duration;
  };
  // "off" and the rate-above-need rows pass through at the detected 60 Hz, 166666. "nothing
  // measured" returns 0 and the one-second fallback. 720p RGB (LTCS 0) picks program 6.
  const Row rows[] = {
      {"off", {0, 1, 1920, 1080, 333333, 0, 1920, 1080, 60}, 1, 0, 166666},
      {"always, 60p kept", {1, 1, 1920, 1080, 166667, 0, 1920, 1080, 60}, 1, 1, 166666},
      {"always, 60p halved", {1, 1, 1920, 1080, 333333, 0, 1920, 1080, 60}, 1, 2, 333333},
      {"always, 50p halved", {1, 1, 1920, 1080, 400000, 0, 1920, 1080, 50}, 1, 3, 400000},
      {"always, 720p50", {1, 1, 1280, 720, 400000, 0, 1280, 720, 50}, 1, 5, 400000},
      {"always, 720p RGB", {1, 0, 1280, 720, 333333, 0, 1280, 720, 60}, 1, 6, 333333},
      {"always, 1024x768", {1, 1, 1024, 768, 333333, 0, 1024, 768, 60}, 1, 13, 333333},
      {"by rate, rate below the need", {2, 1, 1920, 1080, 333333, 200000, 1920, 1080, 60}, 1, 2, 333333},
      {"by rate, rate above the need", {2, 1, 1920, 1080, 333333, 250000, 1920, 1080, 60}, 1, 0, 166666},
      {"by rate, 50 Hz below the need", {2, 1, 1920, 1080, 400000, 100000, 1920, 1080, 50}, 1, 3, 400000},
      {"by rate, 800x600 below the need", {2, 1, 800, 600, 333333, 50000, 800, 600, 60}, 1, 14, 333333},
      {"by rate, size outside the tables", {2, 1, 1920, 1200, 333333, 100000, 1920, 1200, 60}, 1, 0, 166666},
      {"by rate, nothing measured", {2, 1, 1920, 1080, 333333, 100000, 0, 0, 0}, 0, 0, 10000000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BOOLEAN updated = FALSE;
    EXPECT_EQ(Decide(row.setting, &updated), row.result);
    // Every row here is expected to produce an interval, including pass-through.
    EXPECT_TRUE(updated);
    EXPECT_EQ(device->m_FrameDuration, row.duration);
    const CVX8897* scaler = device->m_pScaler;
    sim::Vx8897* chip = rig_.board->Converter();
    if (row.program == 0) {
      EXPECT_EQ(scaler->Mode, kVx8897PassThrough);
      EXPECT_FALSE(rig_.board->ThroughConverter());
    } else {
      EXPECT_EQ(scaler->Mode, kVx8897Convert);
      EXPECT_EQ(scaler->Param, row.program);
      EXPECT_TRUE(rig_.board->ThroughConverter());
      // The converter took the program: the size the format asked for.
      EXPECT_TRUE(chip->Committed().valid);
      // In mode 1 the converter is sized from the negotiated format; in mode 2 it is sized from
      // the detected input.
      EXPECT_EQ(chip->Committed().width, row.setting.opMode == 1 ? row.setting.width : row.setting.inWidth);
      // Program 1 keeps the rate; every other program is expected to halve it.
      EXPECT_EQ(chip->Committed().halve, row.program != 1);
    }
  }
}

// A program number the converter does not know keeps the duration, and so does a
// converter that is not converting.
TEST_F(ConverterDecisions, TheOutputIntervalNeedsTheConvertingModeAndAKnownProgram) {
  // Mode "always", with the converter's mode and program then written directly.
  device->m_SCALER_OP_MODE = 1;
  struct Row {
    ULONG mode;
    LONG param;
    BOOLEAN updated;
    LONGLONG duration;
  };
  // Programs 1, 4 and 5 take ScalerProgramFrameInterval's values. Programs 0, 15 and 256 + 2 keep
  // the duration, so a program past a byte is not cut down to 2. Pass-through and power-down keep
  // it whatever the program.
  const Row rows[] = {{kVx8897Convert, 1, TRUE, 166666},    {kVx8897Convert, 4, TRUE, 333333},
                      {kVx8897Convert, 5, TRUE, 400000},    {kVx8897Convert, 0, FALSE, kKept},
                      {kVx8897Convert, 15, FALSE, kKept},   {kVx8897Convert, 256 + 2, FALSE, kKept},
                      {kVx8897PassThrough, 2, FALSE, kKept}, {kVx8897PowerDown, 2, FALSE, kKept}};
  for (const Row& row : rows) {
    device->m_pScaler->Mode = row.mode;
    device->m_pScaler->Param = row.param;
    device->m_FrameDuration = kKept;
    BOOLEAN updated = 2;
    kx::Call([&] { updated = device->UpdateOutputFrameInterval(); });
    EXPECT_EQ(updated, row.updated) << "mode " << row.mode << " program " << row.param;
    EXPECT_EQ(device->m_FrameDuration, row.duration) << "mode " << row.mode << " program " << row.param;
  }
}

// ENABLE_SCALER 0 keeps every program from the converter: wherever it would convert,
// the video passes it at the input's rate and the converter is reported not needed.
TEST_F(ConverterDecisions, WithoutEnableScalerTheVideoPassesTheConverter) {
  // Cleared after SetUp, so the converter object exists but no program may reach it.
  device->m_ENABLE_SCALER = 0;
  const Setting settings[] = {
      {1, 1, 1920, 1080, 333333, 0, 1920, 1080, 60},       // always, 60p halved
      {1, 0, 1280, 720, 333333, 0, 1280, 720, 60},         // always, 720p RGB
      {2, 1, 1920, 1080, 333333, 200000, 1920, 1080, 60},  // by rate, rate below the need
  };
  for (const Setting& s : settings) {
    SCOPED_TRACE(testing::Message() << "mode " << s.opMode << " " << s.width << "x" << s.height);
    // Put into convert first, so the switch to pass-through below is observable.
    kx::Call([&] { device->m_pScaler->SetMode(kVx8897Convert); });
    ASSERT_TRUE(rig_.board->ThroughConverter());
    BOOLEAN needed = 2;
    kx::Call([&] { needed = device->DecideScaler(s.inWidth, s.inHeight, 0, s.inRefresh); });
    EXPECT_FALSE(needed);
    BOOLEAN updated = FALSE;
    // The log size taken here makes the reset count cover only this setting's decision.
    const size_t pins = rig_.board->ExpanderLog().size();
    EXPECT_EQ(Decide(s, &updated), 1);
    EXPECT_EQ(ResetPulsesSince(pins), 0u) << "a converter that no program reaches was reset";
    EXPECT_EQ(device->m_ScalerNeeded, 0);
    EXPECT_EQ(device->m_pScaler->Mode, kVx8897PassThrough);
    EXPECT_FALSE(rig_.board->ThroughConverter());
    EXPECT_TRUE(updated);
    EXPECT_EQ(device->m_FrameDuration, 166666);
  }
  // Across all settings the converter never took a program.
  EXPECT_EQ(rig_.board->Converter()->Commits(), 0u);
}

// Where no program fits, the video passes the converter by instead of going into a
// converter just reset and left without a program; the choice is made again next time.
TEST_F(ConverterDecisions, WhereNoProgramFitsTheConverterPassesTheVideo) {
  struct Row {
    const char* name;
    Setting setting;
    bool forceNeeded;
  };
  // The first three rows find no program in mode 1. The last one is by rate with the decision
  // forced on, for a size the tables lack.
  const Row rows[] = {
      {"always, size outside the tables", {1, 1, 1920, 1200, 333333, 0, 1920, 1200, 60}, false},
      {"always, rate outside the tables", {1, 1, 1280, 720, 166667, 0, 1280, 720, 60}, false},
      {"always, LTCS 2", {1, 2, 1920, 1080, 333333, 0, 1920, 1080, 60}, false},
      {"by rate, needed for an input without a program", {2, 1, 1920, 1200, 333333, 0, 1920, 1200, 60}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The converter converts something else beforehand.
    kx::Call([&] {
      device->m_pScaler->SetMode(kVx8897Convert);
      device->m_pScaler->SetParam(4);
    });
    device->m_SCALER_OP_MODE = row.setting.opMode;
    device->m_LTCS = row.setting.ltcs;
    Negotiate(device, row.setting.width, row.setting.height, kYuy2, row.setting.avg);
    device->m_DetectedInputInfo.Width = row.setting.inWidth;
    device->m_DetectedInputInfo.Height = row.setting.inHeight;
    device->m_DetectedInputInfo.Refresh = static_cast<UCHAR>(row.setting.inRefresh);
    // DecideScaler is not called here, so the needed flag is set directly for the mode-2 row.
    if (row.forceNeeded) device->m_ScalerNeeded = 1;
    device->m_FrameDuration = kKept;
    UCHAR result = 0xEE;
    const size_t pins = rig_.board->ExpanderLog().size();
    // Only the mode selection runs; no interval is computed.
    kx::Call([&] { result = device->SelectScalerMode(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(device->m_pScaler->Mode, kVx8897PassThrough);
    EXPECT_FALSE(rig_.board->ThroughConverter());
    // Left as it was: neither reset nor written.
    EXPECT_EQ(ResetPulsesSince(pins), 0u);
    // The program committed by the SetParam(4) above is still held.
    EXPECT_TRUE(rig_.board->Converter()->Committed().valid) << "the converter lost its program";
  }
}

}  // namespace
}  // namespace drivertest
