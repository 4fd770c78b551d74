// The simulated sources against the driver's timing tables: every size, scan and rate
// a table names can be sent, asked for at a whole rate as modes are named (60 for
// 59.94, 72 for the 72.81 Hz of 640x480), at a published timing whose rate is within
// 1.5 % of the row's (640x480 at "72" runs at 72.81), so each row can be shown on the
// simulated board (kshost refuses the rest).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/source/avs_capture/chips/it6603.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/chips/tvp7002.h"
#include "sim/standard_timings.h"
#include "tests/driver/tvp7002_rig.h"

namespace drivertest {
namespace {

struct NamedMode {
  std::string row;         // table and row, for the failure message
  sim::InputSignal input;  // its size and scan
  double rate;             // the row's field rate, Hz
};

std::vector<NamedMode> ModesTheTablesName() {
  std::vector<NamedMode> modes;
  // The analog table: the rows of 480i, 576i and 1080i hold one field (half the lines,
  // half the field rate).
  for (int r = 0; r < TVP7002_MODE_COUNT; ++r) {
    const Tvp7002Mode& m = Tvp7002ModeTable[r];
    const bool interlaced = r == 0 || r == 2 || r == 5;
    const double rate = m.RateX100 / 100.0 * (interlaced ? 2 : 1);
    const sim::InputKind kind = r <= 6 ? sim::InputKind::Component : sim::InputKind::Vga;
    modes.push_back({"analog row " + std::to_string(r),
                     AnalogInput(kind, m.ActivePixels, m.ActiveLines * (interlaced ? 2u : 1u), interlaced, 0),
                     rate});
  }
  for (size_t r = 0; r < kRxTimingRows && RxVideoTimingTable[r].PixelClock != kRxTableEnd; ++r) {
    const RxVideoTimingRow& m = RxVideoTimingTable[r];
    const double rate = m.FieldRate / 100.0;
    modes.push_back({"second board row " + std::to_string(r),
                     AnalogInput(sim::InputKind::Hdmi, m.ActiveWidth, m.ActiveHeight, m.Interlaced != 0, 0),
                     rate});
  }
  for (size_t r = 0; r < kIt6603TimingRows; ++r) {
    const It6603Timing& m = It6603TimingTable[r];
    const bool interlaced = (m.Flags & kIt6603Progressive) == 0;
    const double rate = m.Refresh * (interlaced ? 2.0 : 1.0);
    modes.push_back(
        {"first board HDMI row " + std::to_string(r),
         AnalogInput(sim::InputKind::Hdmi, m.ActiveWidth, m.ActiveHeight * (interlaced ? 2u : 1u), interlaced, 0),
         rate});
  }
  return modes;
}

TEST(SourceTimings, EveryModeTheDriverNamesHasAPublishedTimingAtItsRate) {
  for (const NamedMode& m : ModesTheTablesName()) {
    SCOPED_TRACE(m.row + ": " + std::to_string(m.input.width) + "x" + std::to_string(m.input.height) +
                 (m.input.interlaced ? "i at " : " at ") + std::to_string(m.rate));
    // At the whole rate nearest the row's, else the one below it.
    sim::InputSignal input = m.input;
    input.refreshNum = static_cast<uint32_t>(std::lround(m.rate));
    if (!sim::HasTiming(input)) input.refreshNum = static_cast<uint32_t>(m.rate);
    const sim::VideoTiming t = sim::TimingOf(input);
    EXPECT_TRUE(sim::HasTiming(input));
    if (t.pixelClockHz == 0) continue;
    const double fieldRate = static_cast<double>(t.pixelClockHz) * (input.interlaced ? 2 : 1) /
                             (static_cast<double>(t.hTotal) * t.vTotal);
    EXPECT_NEAR(fieldRate, m.rate, m.rate * 0.015);
  }
}

// A size or rate no published timing has is not sendable; no input, or one with its
// own figures, always is.
TEST(SourceTimings, OnlyInputsWithATimingAreSendable) {
  EXPECT_FALSE(sim::HasTiming(AnalogInput(sim::InputKind::Vga, 800, 600, false, 87)));
  EXPECT_FALSE(sim::HasTiming(AnalogInput(sim::InputKind::Hdmi, 4096, 2160, false, 60)));
  EXPECT_FALSE(sim::HasTiming(AnalogInput(sim::InputKind::Vga, 800, 600, true, 56)));
  EXPECT_TRUE(sim::HasTiming(sim::InputSignal{}));
  sim::InputSignal own = AnalogInput(sim::InputKind::Vga, 800, 600, false, 87);
  own.timing = {50000000, 1000, 20, 80, 640, 1, 3, true, true, 0};
  EXPECT_TRUE(sim::HasTiming(own));
}

}  // namespace
}  // namespace drivertest
