// The receiver's measurement layer: the timing table's rows, HDMI and analog timing
// matches (given measurements and the simulator's, which derives its registers from
// the input's published timing, not from the driver's table), and the audio sample
// rate with its CTS spread rule.

#include <cmath>
#include <vector>

#include "tests/driver/test_rx_adv7604_rig.h"

namespace drivertest {
namespace {

// ---- the table ----

TEST(RxVideoTimingTable, EveryRowIsConsistentInItself) {
  // The table ends in a sentinel row whose PixelClock is kRxTableEnd, sitting exactly at index
  // kRxTimingRows. The check at 22 then makes sure no earlier row carries that marker, so code
  // that walks the table up to the sentinel sees every row.
  ASSERT_EQ(RxVideoTimingTable[kRxTimingRows].PixelClock, kRxTableEnd);
  for (size_t i = 0; i < kRxTimingRows; ++i) {
    const RxVideoTimingRow& row = RxVideoTimingTable[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.ActiveWidth << "x" << row.ActiveHeight);
    ASSERT_NE(row.PixelClock, kRxTableEnd);
    EXPECT_LT(row.ActiveWidth, row.TotalPixels);
    EXPECT_LT(row.ActiveHeight, row.TotalLines);
    // The clock is rounded to whole MHz: the line frequency gives it within half a MHz.
    const double line = row.LineFrequency * 10.0;
    EXPECT_NEAR(line * row.TotalPixels / 1e6, row.PixelClock, 0.51);
    // ... and the field rate within the line frequency's rounding (5 Hz in 15.73 kHz).
    EXPECT_NEAR(line * (row.Interlaced ? 2 : 1) / row.TotalLines * 100, row.FieldRate, row.FieldRate * 0.0004 + 0.5);
    // Block length: inversely proportional to the line frequency, as row 0 has it.
    EXPECT_NEAR(row.BlockLength[1], 14522.0 * 15734.27 / line, row.BlockLength[1] * 0.001 + 1);
    // The three block lengths form a strictly rising range: lower bound, nominal and upper bound.
    EXPECT_LT(row.BlockLength[0], row.BlockLength[1]);
    EXPECT_LT(row.BlockLength[1], row.BlockLength[2]);
    // The upper bound must fit in 14 bits.
    EXPECT_LE(row.BlockLength[2], 0x3FFF);
    // An interlaced row counts lines per field, which is half the frame, using integer division:
    // 525 becomes 262.
    const USHORT lines = static_cast<USHORT>(row.Interlaced ? row.TotalLines / 2 : row.TotalLines);
    for (const auto& range : row.LineCount) {
      // Each line-count range is centred on that per-field count, with its bounds on either side.
      EXPECT_EQ(range[1], lines);
      EXPECT_TRUE(range[0] < range[1] && range[1] < range[2]);
    }
    // Sync-width ranges may have an equal lower and nominal value, but the upper bound must be
    // higher and fit in 5 bits.
    for (const auto& range : row.SyncWidth) EXPECT_TRUE(range[0] <= range[1] && range[1] < range[2] && range[2] <= 31);
    // ConfigCode is 12 on exactly the rows from 14 onward, and on no earlier row.
    EXPECT_EQ(row.ConfigCode == 12, i >= 14);
  }
}

TEST(RxVideoTimingTable, RowsNamedByIndexHoldTheirFormats) {
  // Expected values for selected rows; a VIC of 0 means the row has no code for that aspect ratio.
  struct Row {
    size_t index;
    USHORT clock, width, height;
    UCHAR interlaced;
    USHORT totalPixels, totalLines, fieldRate;
    UCHAR vic43, vic169;
  };
  const Row rows[] = {
      {0, 14, 720, 480, 1, 858, 525, 5994, 6, 7},     {1, 14, 720, 480, 1, 858, 525, 5994, 6, 7},
      {3, 14, 720, 480, 1, 858, 525, 5994, 6, 7},     {20, 74, 1280, 720, 0, 3300, 750, 3000, 0, 62},
      {25, 148, 1920, 1080, 0, 2200, 1125, 5994, 0, 16}, {30, 74, 1920, 1080, 0, 2640, 1125, 2500, 0, 33},
      {31, 25, 640, 480, 0, 800, 525, 5994, 1, 0},    {93, 27, 1440, 240, 0, 1716, 262, 6011, 8, 9},
      {107, 25, 640, 480, 0, 800, 525, 6000, 1, 0},   {113, 148, 1920, 1080, 0, 2200, 1125, 6000, 0, 16},
      {115, 148, 1920, 1080, 0, 2640, 1125, 5000, 0, 31}, {127, 32, 640, 480, 0, 832, 520, 7281, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "row " << r.index);
    const RxVideoTimingRow& t = RxVideoTimingTable[r.index];
    EXPECT_EQ(t.PixelClock, r.clock);
    EXPECT_EQ(t.ActiveWidth, r.width);
    EXPECT_EQ(t.ActiveHeight, r.height);
    EXPECT_EQ(t.Interlaced, r.interlaced);
    EXPECT_EQ(t.TotalPixels, r.totalPixels);
    EXPECT_EQ(t.TotalLines, r.totalLines);
    EXPECT_EQ(t.FieldRate, r.fieldRate);
    EXPECT_EQ(t.Vic4x3, r.vic43);
    EXPECT_EQ(t.Vic16x9, r.vic169);
  }
  const RxVideoTimingRow& row0 = RxVideoTimingTable[0];
  EXPECT_EQ(row0.LineFrequency, 1573);
  EXPECT_EQ(row0.BlockLength[0], 14452);
  EXPECT_EQ(row0.BlockLength[1], 14522);
  EXPECT_EQ(row0.BlockLength[2], 14652);
  const USHORT codes[4] = {1, 3, 5, 6};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(RxVideoTimingTable[i].ConfigCode, codes[i]);
  // Rows 69 and 76 are the same size at about the same rate as rows 46 and 60.
  for (auto [first, second] : {std::pair{46, 69}, std::pair{60, 76}}) {
    EXPECT_EQ(RxVideoTimingTable[first].ActiveWidth, RxVideoTimingTable[second].ActiveWidth);
    EXPECT_EQ(RxVideoTimingTable[first].TotalLines, RxVideoTimingTable[second].TotalLines);
    EXPECT_NEAR(RxVideoTimingTable[first].FieldRate, RxVideoTimingTable[second].FieldRate, 30);
  }
}

// ---- HDMI matches on given measurements ----

// An HDMI measurement: TMDS clock, deep colour, repetition, totals as the registers
// count them (field-0 and field-1 lines).
RxHdmiSyncInfo Measurement(USHORT mhz, UCHAR fraction, ULONG deep, UCHAR repetition, USHORT tmdsPixels,
                           USHORT field0, USHORT field1, bool interlaced) {
  // The struct is zero-initialised, so every field this helper does not set, such as the active
  // sizes and porches, reads as 0.
  RxHdmiSyncInfo info = {};
  info.TmdsMhz = mhz;
  info.TmdsFraction = fraction;
  info.DeepColor = deep;
  info.PixelRepetition = repetition;
  info.Hsync.TotalPixels = tmdsPixels;
  info.Vsync.TotalLines = field0;
  info.Vsync.Field1TotalLines = field1;
  info.Vsync.Interlaced = interlaced;
  return info;
}

using RxMeasure = RxTest;

// TmdsFraction is in 1/128 MHz, so 148 + 64/128 gives 148.5 MHz. DeepColor codes 0 to 3 scale the
// TMDS clock by 1, 1.25, 1.5 and 2: 222.75, 185.5 and 297 MHz all come back to about 148.5 MHz of
// pixel clock. LineFrequency is then in 10 Hz units: 148.5e6 / 2200 = 67500 Hz, stored as 6750.
// FieldRate is in 0.01 Hz: 67500 / 1125 = 60, stored as 6000.
TEST_F(RxMeasure, HdmiTimingsMatchTheFirstRowWithinTolerance) {
  struct Row {
    const char* what;
    RxHdmiSyncInfo info;
    NTSTATUS result;
    UCHAR index;
    ULONG lineFrequency, fieldRate;
  };
  // Two worked rows. At 10 bits, 185.5 / 1.25 = 148.4 MHz gives 67454.5 Hz and then 59.959 Hz,
  // which read as 6745 and 5995. With 6 extra lines, 67500 / 1131 ≈ 59.68 Hz, stored as 5968,
  // which is too far from every 1080-line row to match.
  const Row rows[] = {
      {"1080p60", Measurement(148, 64, 0, 1, 2200, 1125, 0, false), STATUS_SUCCESS, 25, 6750, 6000},
      {"1080p60 at 12 bits", Measurement(222, 96, 2, 1, 2200, 1125, 0, false), STATUS_SUCCESS, 25, 6750, 6000},
      {"1080p60 at 10 bits", Measurement(185, 64, 1, 1, 2200, 1125, 0, false), STATUS_SUCCESS, 25, 6745, 5995},
      {"1080p60 at 16 bits", Measurement(297, 0, 3, 1, 2200, 1125, 0, false), STATUS_SUCCESS, 25, 6750, 6000},
      {"480i, pixels repeated", Measurement(27, 0, 0, 2, 1716, 262, 262, true), STATUS_SUCCESS, 0, 1573, 6002},
      {"720p50", Measurement(74, 32, 0, 1, 1980, 750, 0, false), STATUS_SUCCESS, 17, 3750, 5000},
      {"1080i60", Measurement(74, 32, 0, 1, 2200, 562, 562, true), STATUS_SUCCESS, 21, 3375, 6004},
      // 65.00 Hz is 5.00 Hz above row 113 and 54.94 Hz 5.00 Hz below row 25; 65.01 Hz
      // and 54.93 Hz are more than 5 Hz from every 2200 x 1125 row.
      {"1080p at 65.00 Hz", Measurement(160, 114, 0, 1, 2200, 1125, 0, false), STATUS_SUCCESS, 113, 7313, 6500},
      {"1080p at 65.01 Hz", Measurement(160, 117, 0, 1, 2200, 1125, 0, false), STATUS_UNSUCCESSFUL, 0, 7314, 6501},
      {"1080p at 54.94 Hz", Measurement(135, 126, 0, 1, 2200, 1125, 0, false), STATUS_SUCCESS, 25, 6181, 5494},
      {"1080p at 54.93 Hz", Measurement(135, 123, 0, 1, 2200, 1125, 0, false), STATUS_UNSUCCESSFUL, 0, 6180, 5493},
      {"6 lines too many", Measurement(148, 64, 0, 1, 2200, 1131, 0, false), STATUS_UNSUCCESSFUL, 0, 6750, 5968},
      {"16 pixels too many", Measurement(148, 64, 0, 1, 2216, 1125, 0, false), STATUS_UNSUCCESSFUL, 0, 6701, 5956},
  };
  // Both calls run through Do on the same measurement. The index is checked only when a match is
  // expected; 0xEE is a marker that a successful lookup must overwrite.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RxHdmiTiming timing = {};
    ASSERT_EQ(Do([&](CRXADV7604& r) { return r.HAL_MwRxGetHdmiSyncInfoMsmt(&timing, &row.info); }), STATUS_SUCCESS);
    EXPECT_EQ(timing.LineFrequency, row.lineFrequency);
    EXPECT_EQ(timing.FieldRate, row.fieldRate);
    UCHAR index = 0xEE;
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.FindVideoFormat(&index, &row.info); }), row.result);
    if (NT_SUCCESS(row.result)) {
      EXPECT_EQ(index, row.index);
    }
  }
}

// Each measurement breaks exactly one input the computation needs: an out-of-range deep colour
// code, zero total pixels, a pixel repetition of 0, or zero lines. Both the timing derivation and
// the table lookup must refuse it.
TEST_F(RxMeasure, AnUninterpretableMeasurementMatchesNothing) {
  const RxHdmiSyncInfo rows[] = {
      Measurement(148, 64, 4, 1, 2200, 1125, 0, false),  // no such deep colour mode
      Measurement(148, 64, 0, 1, 0, 1125, 0, false),
      Measurement(148, 64, 0, 0, 2200, 1125, 0, false),
      Measurement(148, 64, 0, 1, 2200, 0, 0, false),
  };
  for (const RxHdmiSyncInfo& info : rows) {
    UCHAR index = 0;
    RxHdmiTiming timing = {};
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.HAL_MwRxGetHdmiSyncInfoMsmt(&timing, &info); }), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.FindVideoFormat(&index, &info); }), STATUS_UNSUCCESSFUL);
  }
}

// ---- analog matches on given measurements ----

RxCompSyncInfo Stdi(USHORT blockLength, USHORT lines, UCHAR vsync, bool interlaced, UCHAR type) {
  // In BlockLength, LinesPerField, VsyncLines, Interlaced and SyncType, the rows below use sync
  // type 1 for separate syncs and 3 for embedded sync, the values the simulator reports for VGA
  // and component at 261.
  RxCompSyncInfo info = {};
  info.BlockLength = blockLength;
  info.LinesPerField = lines;
  info.VsyncLines = vsync;
  info.Interlaced = interlaced;
  info.SyncType = type;
  return info;
}

TEST_F(RxMeasure, AnalogMatchesAndThePairedRows) {
  struct Row {
    const char* what;
    RxCompSyncInfo info;
    NTSTATUS result;
    UCHAR index;
  };
  // 14516 is 6 from row 0's nominal 14522 and 9 from 14507, so it goes to row 0. With embedded
  // sync (type 3), even 14507 matches row 0, so only separate syncs bring row 4 into play. Types 0
  // and 4 are rejected as parameters rather than failing to match.
  const Row rows[] = {
      // 480i at 59.94 Hz and at 60 Hz: with separate syncs the nearer nominal block
      // length tells them from 1440x240 at 60 Hz.
      {"480i 59.94", Stdi(14522, 262, 3, true, 1), STATUS_SUCCESS, 0},
      {"480i 60", Stdi(14507, 262, 3, true, 1), STATUS_SUCCESS, 4},
      {"480i between, nearer 59.94", Stdi(14516, 262, 3, true, 1), STATUS_SUCCESS, 0},
      {"480i 60, embedded sync", Stdi(14507, 262, 3, true, 3), STATUS_SUCCESS, 0},
      {"640x480 59.94", Stdi(7261, 525, 2, false, 1), STATUS_SUCCESS, 31},
      {"640x480 60", Stdi(7254, 525, 2, false, 1), STATUS_SUCCESS, 107},
      {"1024x768 65 MHz", Stdi(4725, 806, 6, false, 1), STATUS_SUCCESS, 46},
      {"1024x768 94.5 MHz", Stdi(4739, 806, 6, false, 1), STATUS_SUCCESS, 69},
      {"1280x1024 60", Stdi(3571, 1066, 3, false, 1), STATUS_SUCCESS, 60},
      {"1280x1024 59.97", Stdi(3574, 1066, 3, false, 1), STATUS_SUCCESS, 76},
      {"720p 59.94, embedded sync", Stdi(5083, 750, 5, false, 3), STATUS_SUCCESS, 16},
      {"720p, sync type 2", Stdi(5083, 750, 5, false, 2), STATUS_SUCCESS, 16},
      {"block length out of every range", Stdi(9000, 750, 5, false, 3), STATUS_UNSUCCESSFUL, 0},
      {"interlace differs", Stdi(5083, 750, 5, true, 3), STATUS_UNSUCCESSFUL, 0},
      {"vertical sync too long", Stdi(5083, 750, 9, false, 3), STATUS_UNSUCCESSFUL, 0},
      {"sync type 0", Stdi(5083, 750, 5, false, 0), STATUS_INVALID_PARAMETER, 0},
      {"sync type 4", Stdi(5083, 750, 5, false, 4), STATUS_INVALID_PARAMETER, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    UCHAR index = 0xEE;
    EXPECT_EQ(Do([&](CRXADV7604& r) {
                return r.HAL_MwRxGetCompVideoFormatFromTable(&index, RxVideoTimingTable, &row.info);
              }),
              row.result);
    if (NT_SUCCESS(row.result)) {
      EXPECT_EQ(index, row.index);
    }
  }
}

// ---- the simulator's measurements ----

struct SimRow {
  const char* what;
  sim::InputSignal input;
  ULONG mode;
  UCHAR index;
};

// Takes the signal by value, so the caller's copy keeps its own deep colour setting.
sim::InputSignal Deep(sim::InputSignal input, uint8_t bits) {
  input.deepColorBits = bits;
  return input;
}

const SimRow kSimRows[] = {
    {"HDMI 1080p60 on port A", Hdmi(1920, 1080), kRxOpModeHdmi, 25},
    {"HDMI 1080p60 at 12 bits", Deep(Hdmi(1920, 1080), 12), kRxOpModeHdmi, 25},
    {"HDMI 1080p59.94", Hdmi(1920, 1080, false, 60000, 1001), kRxOpModeHdmi, 25},
    {"HDMI 1080p50", Hdmi(1920, 1080, false, 50), kRxOpModeHdmi, 26},
    {"HDMI 1080i60", Hdmi(1920, 1080, true, 60), kRxOpModeHdmi, 21},
    {"HDMI 720p50", Hdmi(1280, 720, false, 50), kRxOpModeHdmi, 17},
    {"HDMI 480i59.94", Hdmi(720, 480, true, 60000, 1001), kRxOpModeHdmi, 0},
    {"HDMI 1024x768", Hdmi(1024, 768), kRxOpModeHdmi, 46},
    {"component 720p", Analog(sim::InputKind::Component, 1280, 720), kRxOpModeComponent, 16},
    {"component 1080i50", Analog(sim::InputKind::Component, 1920, 1080, true, 50), kRxOpModeComponent, 22},
    {"component 480i59.94", Analog(sim::InputKind::Component, 720, 480, true, 60000, 1001), kRxOpModeComponent, 0},
    {"VGA 640x480 at 59.94", Analog(sim::InputKind::Vga, 640, 480, false, 60000, 1001), kRxOpModeGraphics, 31},
    {"VGA 640x480 at 60", Analog(sim::InputKind::Vga, 640, 480), kRxOpModeGraphics, 107},
    {"VGA 1024x768", Analog(sim::InputKind::Vga, 1024, 768), kRxOpModeGraphics, 46},
    {"VGA 1280x1024", Analog(sim::InputKind::Vga, 1280, 1024), kRxOpModeGraphics, 60},
};

TEST_F(RxMeasure, TheSimulatorsInputsAreMeasuredAndMatchedToTheirRows) {
  for (const SimRow& row : kSimRows) {
    SCOPED_TRACE(row.what);
    Receive(row.input, row.mode);
    UCHAR index = 0xEE;
    if (row.mode == kRxOpModeHdmi) {
      RxHdmiSyncInfo info = {};
      ASSERT_EQ(Do([&](CRXADV7604& r) { return r.HAL_MwRxHdmiGetSyncInfo(&info); }), STATUS_SUCCESS);
      // DeepColor reads code 2 for a 12-bit source and 0 for every other row in kSimRows.
      EXPECT_EQ(info.DeepColor, row.input.deepColorBits == 12 ? 2u : 0u);
      EXPECT_EQ(Do([&](CRXADV7604& r) { return r.FindVideoFormat(&index, nullptr); }), STATUS_SUCCESS);
    } else {
      RxCompSyncInfo info = {};
      ASSERT_EQ(Do([&](CRXADV7604& r) { return r.HAL_MwRxGetCompSyncInfo(&info); }), STATUS_SUCCESS);
      // The chip's SSPD reports sync type 3 for component input and 1 for VGA, and that result is
      // handed straight back to the table lookup.
      EXPECT_EQ(info.SyncType, row.input.kind == sim::InputKind::Component ? 3 : 1);
      EXPECT_EQ(Do([&](CRXADV7604& r) {
                  return r.HAL_MwRxGetCompVideoFormatFromTable(&index, RxVideoTimingTable, &info);
                }),
                STATUS_SUCCESS);
    }
    EXPECT_EQ(index, row.index);
    // The matched row must also carry the source's own active size, so a right index with a wrong
    // size in the table would still fail here.
    EXPECT_EQ(RxVideoTimingTable[index].ActiveWidth, row.input.width);
    EXPECT_EQ(RxVideoTimingTable[index].ActiveHeight, row.input.height);
  }
}

TEST_F(RxMeasure, A1080p60SourceOnPortAReadsAsItsStandardTiming) {
  Receive(Hdmi(1920, 1080), kRxOpModeHdmi);
  RxHdmiSyncInfo info = {};
  ASSERT_EQ(Do([&](CRXADV7604& r) { return r.HAL_MwRxHdmiGetSyncInfo(&info); }), STATUS_SUCCESS);
  EXPECT_EQ(info.TmdsMhz, 148);
  EXPECT_EQ(info.TmdsFraction, 64);
  EXPECT_EQ(info.PixelRepetition, 1);
  // Total pixels must equal active pixels plus front porch, sync and back porch: 1920 + 88 + 44 +
  // 148 = 2200.
  EXPECT_EQ(info.Hsync.TotalPixels, 2200);
  EXPECT_EQ(info.Hsync.ActivePixels, 1920);
  EXPECT_EQ(info.Hsync.FrontPorch, 88);
  EXPECT_EQ(info.Hsync.SyncWidth, 44);
  EXPECT_EQ(info.Hsync.BackPorch, 148);
  EXPECT_EQ(info.Hsync.Polarity, 1);
  EXPECT_EQ(info.Vsync.TotalLines, 1125);
  EXPECT_EQ(info.Vsync.ActiveLines, 1080);
  EXPECT_EQ(info.Vsync.Interlaced, 0);

  // Without lock nothing is measured: the port not selected, or the chip powered down.
  Do([](CRXADV7604& r) { return r.SelectHdmiPort(1, 1); });
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.HAL_MwRxHdmiGetSyncInfo(&info); }), STATUS_UNSUCCESSFUL);
  // The port is restored first, so the failure that follows is caused only by the operating mode
  // being off.
  Do([](CRXADV7604& r) {
    r.SelectHdmiPort(0, 1);
    return r.ApplyOpModeRegisters(kRxOpModeOff);
  });
  UCHAR index = 0;
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.FindVideoFormat(&index, nullptr); }), STATUS_UNSUCCESSFUL);
}

TEST_F(RxMeasure, SspdAndStdiFollowTheAnalogInputsLineFrequency) {
  Receive(Analog(sim::InputKind::Component, 1280, 720), kRxOpModeComponent);
  RxCompSyncInfo info = {};
  ASSERT_EQ(Do([&](CRXADV7604& r) { return r.HAL_MwRxGetCompSyncInfo(&info); }), STATUS_SUCCESS);
  // 74.25 MHz / 1650 = 45 kHz.
  EXPECT_NEAR(info.BlockLength, 14522 * 15734.27 / 45000, 1);
  EXPECT_EQ(info.LinesPerField, 750);
  EXPECT_EQ(info.VsyncLines, 5);
  EXPECT_EQ(info.Interlaced, 0);
  // With no source plugged in, SSPD/STDI cannot lock.
  Plug({});
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.HAL_MwRxGetCompSyncInfo(&info); }), STATUS_UNSUCCESSFUL);
  // Only the channel argument changes between this call and a valid one, and a value of 2 is
  // refused as a parameter.
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ReadStdi(&info, 2); }), STATUS_INVALID_PARAMETER);
}

// The analog input is seen only along the path the driver routes it: one register of
// the AFE input mux or of sync channel 1's sources set otherwise loses the sync (no
// SSPD/STDI lock, no CP lock), and setting it back brings it again.
TEST_F(RxMeasure, AWrongAnalogRouteLosesTheSignal) {
  // Each row names one register in one map, a mask, and the value that replaces the masked bits to
  // send the sync somewhere else.
  struct Row {
    const char* what;
    sim::InputKind kind;
    ULONG mode;
    RxMap map;
    UCHAR reg, mask, value;
  };
  const Row rows[] = {
      {"component, channel 0 on pin 1", sim::InputKind::Component, kRxOpModeComponent, RxMap::Afe, 0x03, 0xF0, 0x10},
      {"component, channels 1 and 2 swapped", sim::InputKind::Component, kRxOpModeComponent, RxMap::Afe, 0x03, 0x0F,
       0x06},
      {"component, slicer off", sim::InputKind::Component, kRxOpModeComponent, RxMap::Afe, 0x02, 0x40, 0x00},
      {"component, slicer on another input", sim::InputKind::Component, kRxOpModeComponent, RxMap::Afe, 0x15, 0xC0,
       0x00},
      {"component, HS from the pins", sim::InputKind::Component, kRxOpModeComponent, RxMap::Io, 0x07, 0x30, 0x20},
      {"component, separate syncs on the channel", sim::InputKind::Component, kRxOpModeComponent, RxMap::Cp, 0x85,
       0x18, 0x00},
      {"VGA, channel 2 on pin 3", sim::InputKind::Vga, kRxOpModeGraphics, RxMap::Afe, 0x04, 0xF0, 0x30},
      {"VGA, VS from the slicer", sim::InputKind::Vga, kRxOpModeGraphics, RxMap::Io, 0x07, 0x0C, 0x04},
      {"VGA, embedded sync on the channel", sim::InputKind::Vga, kRxOpModeGraphics, RxMap::Cp, 0x85, 0x18, 0x18},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const bool vga = row.kind == sim::InputKind::Vga;
    // VGA is exercised at 1280x1024 and component at 720p; both lock before the register is
    // changed.
    Receive(vga ? Analog(row.kind, 1280, 1024) : Analog(row.kind, 1280, 720), row.mode);
    RxCompSyncInfo info = {};
    ASSERT_EQ(Do([&](CRXADV7604& r) { return r.HAL_MwRxGetCompSyncInfo(&info); }), STATUS_SUCCESS);
    // IO 0x42 bit 4 is the lock bit tested here; it is set while the route is intact and cleared
    // at 350 after the change.
    EXPECT_NE(Io(0x42) & 0x10, 0);
    // The original register value is kept so that restoring it at 352 must bring the lock back
    // without any other setup.
    const UCHAR kept = Model().Get(row.map, row.reg);
    Model().Set(row.map, row.reg, static_cast<UCHAR>((kept & ~row.mask) | row.value));
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.HAL_MwRxGetCompSyncInfo(&info); }), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Io(0x42) & 0x10, 0);
    // IO 0x5B bit 1 is clear as well once the route is broken.
    EXPECT_EQ(Io(0x5B) & 0x02, 0);
    Model().Set(row.map, row.reg, kept);
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.HAL_MwRxGetCompSyncInfo(&info); }), STATUS_SUCCESS);
  }
}

// The result registers decoded, and the one-shot start pulse, on a register file in
// place of the CP map.
TEST_F(RxMeasure, SspdAndStdiResultsDecode) {
  // A recording register file is attached at bus 0, address 0x44, in place of the CP map. It logs
  // each access as a string such as "r 86 1".
  RecordingChip cp;
  Board().AttachChip(0, 0x44, &cp);
  struct Row {
    const char* what;
    UCHAR sspd;  // CP 0xB5
    NTSTATUS result;
    UCHAR type;
    UCHAR detected[4];
  };
  // Decoding shown by these rows: bit 7 is lock, bits 1:0 are the sync type, and bits 6 down to 3
  // fill Detected[0..3]. For example, 0xE1 gives lock, type 1 and bits 6 and 5. Without the lock
  // bit (0x61) the call fails but still fills SyncType and Detected; a type of 0 fails even when
  // locked.
  const Row rows[] = {
      {"locked, separate syncs", 0xE1, STATUS_SUCCESS, 1, {1, 1, 0, 0}},
      {"locked, embedded", 0x8B, STATUS_SUCCESS, 3, {0, 0, 0, 1}},
      {"sync type 0 with the lock bit", 0x80, STATUS_UNSUCCESSFUL, 0, {0, 0, 0, 0}},
      {"not locked", 0x61, STATUS_UNSUCCESSFUL, 1, {1, 1, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    cp.Set(0xB5, row.sspd);
    RxCompSyncInfo info = {};
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ReadSspd(&info, 0); }), row.result);
    EXPECT_EQ(info.SyncType, row.type);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(info.Detected[i], row.detected[i]) << i;
  }
  // Control bit 1 clear: bit 2 pulsed before the results are read.
  cp.Take();
  cp.Set(0x86, 0x00);
  // BlockLength is 0xB1 bits 5:0 joined with 0xB2, giving 0x12 and 0x34 = 0x1234. VsyncLines is
  // 0xB3 bits 7:3, giving 7. LinesPerField is 0xB3 bits 2:0 joined with 0xB4, giving 0x20A.
  // FieldLength is 0xB8 bits 2:0 joined with 0xB9, giving 0x745.
  cp.Set(0xB1, 0xC0 | 0x12);
  cp.Set(0xB2, 0x34);
  cp.Set(0xB3, 7 << 3 | 0x2);
  cp.Set(0xB4, 0x0A);
  cp.Set(0xB8, 0xE0 | 0x07);
  cp.Set(0xB9, 0x45);
  RxCompSyncInfo info = {};
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ReadStdi(&info, 0); }), STATUS_SUCCESS);
  EXPECT_EQ(info.BlockLength, 0x1234);
  EXPECT_EQ(info.VsyncLines, 7);
  EXPECT_EQ(info.LinesPerField, 0x20A);
  EXPECT_EQ(info.FieldLength, 0x745);
  EXPECT_EQ(info.Interlaced, 1);
  const std::vector<std::string> traffic = cp.Take();
  ASSERT_GE(traffic.size(), 5u);
  // CP 0x86 is read twice, then written, read and written again. The final check expects it back
  // at 0x00, so the start bit is raised and lowered before any result register is read.
  EXPECT_EQ(std::vector<std::string>(traffic.begin(), traffic.begin() + 5),
            (std::vector<std::string>{"r 86 1", "r 86 1", "w 86 1", "r 86 1", "w 86 1"}));
  EXPECT_EQ(cp.Get(0x86), 0x00);
  // Measuring continuously (bit 1 set): no pulse.
  cp.Set(0x86, 0x02);
  Do([&](CRXADV7604& r) { return r.ReadStdi(&info, 0); });
  const std::vector<std::string> continuous = cp.Take();
  ASSERT_FALSE(continuous.empty());
  EXPECT_EQ(continuous.front(), "r 86 1");
  // Continuous measuring must not write 0x86 at all.
  for (const std::string& line : continuous) EXPECT_NE(line.substr(0, 4), "w 86");
  // With 0xC0 removed from 0xB1 the lock bit is gone, so the same results are refused.
  cp.Set(0xB1, 0x12);  // lock bit clear
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ReadStdi(&info, 0); }), STATUS_UNSUCCESSFUL);
}

// ---- audio ----

struct AudioRow {
  // Expected rate codes: 32 k → 1, 44.1 k → 2, 48 k → 3, 88.2 k → 4, 96 k → 5, 176.4 k → 6, 192 k
  // → 7. A rate of 0 leaves kRxAudioRateUnknown and fails. The deep colour rows keep their codes,
  // so the TMDS ratio does not change the derived rate.
  uint32_t rate;
  uint8_t bits;
  NTSTATUS result;
  USHORT code;
};
const AudioRow kAudioRows[] = {
    {48000, 8, STATUS_SUCCESS, 3},  {44100, 8, STATUS_SUCCESS, 2},  {32000, 8, STATUS_SUCCESS, 1},
    {88200, 8, STATUS_SUCCESS, 4},  {96000, 8, STATUS_SUCCESS, 5},  {176400, 8, STATUS_SUCCESS, 6},
    {192000, 8, STATUS_SUCCESS, 7}, {48000, 12, STATUS_SUCCESS, 3}, {44100, 10, STATUS_SUCCESS, 2},
    {0, 8, STATUS_UNSUCCESSFUL, kRxAudioRateUnknown},
};

TEST_F(RxMeasure, TheAudioRateCodeFollowsNAndCts) {
  for (const AudioRow& row : kAudioRows) {
    SCOPED_TRACE(testing::Message() << row.rate << " Hz at " << int(row.bits) << " bits");
    sim::InputSignal input = Deep(Hdmi(1920, 1080), row.bits);
    input.audioRate = row.rate;
    Receive(input, kRxOpModeHdmi);
    USHORT code = 0;
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.HAL_MwRxGetAudioSampFreq(&code); }), row.result);
    EXPECT_EQ(code, row.code);
  }
}

TEST_F(RxMeasure, TheAudioRateNeedsAStableCtsAndAPlausibleRate) {
  Receive(Hdmi(1920, 1080), kRxOpModeHdmi);
  // A 1080p60 source at 148.5 MHz yields a CTS of 148500, which the jitter offsets below are
  // measured from.
  const int32_t cts = static_cast<int32_t>(Model().AudioCts());
  ASSERT_EQ(cts, 148500);
  struct Row {
    const char* what;
    std::vector<int32_t> jitter;
    UCHAR tolerance;
    NTSTATUS result;
    USHORT code;
  };
  // The spread is the largest offset minus the smallest, here 3 − 0 = 3. HDMI register 0x10 holds
  // the tolerance: a spread of 3 passes at 3 and fails at 2. Halving CTS to 74250 doubles the
  // derived rate from 48 k to 96 k, so the code becomes 5.
  const Row rows[] = {
      {"spread 3, tolerance 3", {0, 3, 1}, 3, STATUS_SUCCESS, 3},
      {"spread 3, tolerance 2", {0, 3, 1}, 2, STATUS_UNSUCCESSFUL, kRxAudioRateUnknown},
      {"CTS 0", {-cts}, 3, STATUS_UNSUCCESSFUL, kRxAudioRateUnknown},
      // CTS 1 makes a rate far past 16 bits: refused, not truncated into some code.
      {"CTS 1", {1 - cts}, 3, STATUS_UNSUCCESSFUL, kRxAudioRateUnknown},
      {"CTS of 96 kHz with N of 48 kHz", {-cts / 2}, 3, STATUS_SUCCESS, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Both the jitter pattern and the tolerance are set again for each row, so no row depends on
    // the one before it.
    Model().SetCtsJitter(row.jitter);
    Do([&](CRXADV7604& r) { return r.HAL_I2CWriteByte(r.Hdmi(), 0x10, row.tolerance); });
    USHORT code = 0;
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.HAL_MwRxGetAudioSampFreq(&code); }), row.result);
    EXPECT_EQ(code, row.code);
  }
}

}  // namespace
}  // namespace drivertest
