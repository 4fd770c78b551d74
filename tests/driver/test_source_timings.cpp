// The simulated sources against the driver's timing tables: every size, scan and rate
// a table names can be sent, asked for at a whole rate as modes are named (60 for
// 59.94, 72 for the 72.81 Hz of 640x480), at a published timing whose rate is within
// 1.5 % of the row's (640x480 at "72" runs at 72.81), so each row can be shown on the
// simulated board (kshost refuses the rest). And every such mode streamed on both
// boards through the driver and the simulator in virtual time: the frames' Duration is
// the period of the source's published timing (pixel clock over totals, per field when
// interlaced) within 50 ppm, and exactly today's interval for a whole or NTSC rate. The
// second board times the frames by the detected row, which the stream's own blocks
// check, the first by those blocks alone.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "driver/source/avs_capture/capture_format.h"
#include "driver/source/avs_capture/chips/it6603.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/chips/tvp7002.h"
#include "sim/standard_timings.h"
#include "tests/driver/capture_pin_rig.h"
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

// ---- the sweep ----------------------------------------------------------------------

// A source of a mode: its signal (at the published timing of the mode's size, scan and
// the rate nearest the row's) and the rate its blocks come at.
struct SweepSource {
  std::string rows;  // the table rows it stands for
  sim::InputSignal input;
  uint32_t num = 0, den = 1;
};

// The Duration the frames must carry for blocks at num / den Hz: a whole or NTSC rate
// keeps its interval (166666 for 60, 166833 for 59.94), any other is checked within
// 50 ppm (returned 0).
LONGLONG ExactInterval(uint32_t num, uint32_t den) {
  if (num % den == 0) return InputFrameIntervalCentiHz(num / den * 100, FALSE);
  const uint64_t n = num, d = den;
  if ((n * 1001) % (d * 1000) == 0) {
    const uint64_t whole = n * 1001 / (d * 1000);
    return static_cast<LONGLONG>((10000000ull * 1001 + whole * 500) / (whole * 1000));
  }
  return 0;
}

// The input of the size and scan whose published rate lies nearest `rate` Hz, asked
// for at a whole or NTSC rate as sources are.
bool NearestSource(sim::InputSignal input, double rate, SweepSource* out) {
  bool found = false;
  double best = 0;
  for (uint32_t whole = static_cast<uint32_t>(rate) - 1; whole <= static_cast<uint32_t>(rate) + 2; ++whole) {
    for (uint32_t ntsc = 0; ntsc <= 1; ++ntsc) {
      input.refreshNum = ntsc ? whole * 1000 : whole;
      input.refreshDen = ntsc ? 1001 : 1;
      uint32_t num = 0, den = 0;
      if (!sim::TimingRate(input, &num, &den)) continue;
      const double off = std::abs(static_cast<double>(num) / den - rate);
      if (found && off >= best) continue;
      found = true;
      best = off;
      out->input = input;
      out->num = num;
      out->den = den;
    }
  }
  return found && best <= rate * 0.015;
}

enum class Group { FirstHdmi, FirstAnalog, SecondHdmi, SecondComponent, SecondVga };
struct SweepGroup {
  const char* name;
  Group group;
};
void PrintTo(const SweepGroup& g, std::ostream* os) { *os << g.name; }

sim::InputSignal Signal(sim::InputKind kind, uint32_t width, uint32_t height, bool interlaced) {
  return AnalogInput(kind, width, height, interlaced, 60);
}

// A source with a second-board row's own figures: its published clock and totals,
// the vertical sync its analog match expects, the rest of the blanking shared alike.
sim::VideoTiming RowTiming(ULONG r) {
  const RxVideoTimingRow& m = RxVideoTimingTable[r];
  sim::VideoTiming t;
  t.pixelClockHz = RxTimingPixelClockHz[r];
  t.hTotal = m.TotalPixels;
  t.hFront = (m.TotalPixels - m.ActiveWidth) / 4;
  t.hSync = (m.TotalPixels - m.ActiveWidth) / 4;
  t.vTotal = m.TotalLines;
  t.vFront = 3;
  t.vSync = m.SyncWidth[0][1];
  t.hPositive = m.HsyncPolarity != 0;
  t.vPositive = m.VsyncPolarity != 0;
  t.vic = m.Vic16x9 ? m.Vic16x9 : m.Vic4x3;
  return t;
}

// The group's sources, one per distinct signal, in table order. The HDMI sources take
// 48, 44.1 and 32 kHz sound in turn; the analog ones 44.1 kHz (the analog inputs'
// codecs sample at 48 kHz whatever the source's rate).
// The first board measures any source: a row is sent at the published timing of its
// size nearest its rate. A second-board row is sent at its own rate: at the published
// timing of its size and rate, else with the row's own figures (`own` gets those
// rows); one the receiver cannot measure goes to `unsent`.
std::vector<SweepSource> SourcesOf(Group group, std::vector<std::string>* own, std::vector<std::string>* unsent) {
  std::vector<SweepSource> sources;
  std::map<std::tuple<int, uint32_t, uint32_t, bool, uint32_t, uint32_t>, size_t> seen;
  auto add = [&](const std::string& row, const sim::InputSignal& signal, double rate, uint32_t audioRate,
                 ULONG rxRow = kRxTimingRows) {
    SweepSource s;
    const bool found = NearestSource(signal, rate, &s);
    // The second board names the row's own rate: where the simulator publishes no
    // timing at it (another timing of the size, or a rate no standard has), the source
    // sends the row's own figures.
    if (rxRow < kRxTimingRows && (!found || std::abs(static_cast<double>(s.num) / s.den - rate) > rate * 50e-6)) {
      s.input = signal;
      s.input.timing = RowTiming(rxRow);
      ULONG num = 0, den = 0;
      RxTimingRowRate(rxRow, &num, &den);
      s.num = num;
      s.den = den;
      own->push_back(row);
    } else {
      EXPECT_TRUE(found) << row << " has no published timing near its rate";
    }
    const auto key = std::make_tuple(static_cast<int>(signal.kind), signal.width, signal.height, signal.interlaced,
                                     s.num, s.den);
    const auto at = seen.find(key);
    if (at != seen.end()) {
      sources[at->second].rows += ", " + row;
      return;
    }
    s.rows = row;
    s.input.audioRate = audioRate;
    seen[key] = sources.size();
    sources.push_back(s);
  };
  const uint32_t hdmiRates[] = {48000, 44100, 32000};
  switch (group) {
    case Group::FirstHdmi:
      for (size_t r = 0; r < kIt6603TimingRows; ++r) {
        const It6603Timing& m = It6603TimingTable[r];
        const bool interlaced = (m.Flags & kIt6603Progressive) == 0;
        ULONG num = 0, den = 0;
        It6603RowRate(m, &num, &den);
        add("first board HDMI row " + std::to_string(r),
            Signal(sim::InputKind::Hdmi, m.ActiveWidth, m.ActiveHeight * (interlaced ? 2u : 1u), interlaced),
            static_cast<double>(num) / den, hdmiRates[sources.size() % 3]);
      }
      break;
    case Group::FirstAnalog:
      // The rows of 480i, 576i and 1080i hold one field; the table gives rates only.
      for (int r = 0; r < TVP7002_MODE_COUNT; ++r) {
        const Tvp7002Mode& m = Tvp7002ModeTable[r];
        const bool interlaced = r == 0 || r == 2 || r == 5;
        const sim::InputKind kind = r <= 6 ? sim::InputKind::Component : sim::InputKind::Vga;
        add("analog row " + std::to_string(r),
            Signal(kind, m.ActivePixels, m.ActiveLines * (interlaced ? 2u : 1u), interlaced),
            m.RateX100 / 100.0 * (interlaced ? 2 : 1), 44100);
      }
      break;
    case Group::SecondHdmi:
    case Group::SecondComponent:
    case Group::SecondVga:
      for (ULONG r = 0; r < kRxTimingRows && RxVideoTimingTable[r].PixelClock != kRxTableEnd; ++r) {
        const RxVideoTimingRow& m = RxVideoTimingTable[r];
        // The television rows on the component input, the graphics rows on VGA.
        const bool television = m.Vic4x3 != 0 || m.Vic16x9 != 0;
        if (group == Group::SecondComponent && !television) continue;
        if (group == Group::SecondVga && television) continue;
        const sim::InputKind kind = group == Group::SecondHdmi      ? sim::InputKind::Hdmi
                                    : group == Group::SecondComponent ? sim::InputKind::Component
                                                                      : sim::InputKind::Vga;
        ULONG num = 0, den = 0;
        RxTimingRowRate(r, &num, &den);
        // The receiver measures an HDMI link's clock to 255 MHz.
        if (group == Group::SecondHdmi && RxTimingPixelClockHz[r] > 255000000) {
          unsent->push_back("second board row " + std::to_string(r) + " (above the HDMI clock it measures)");
          continue;
        }
        add("second board row " + std::to_string(r), Signal(kind, m.ActiveWidth, m.ActiveHeight, m.Interlaced != 0),
            static_cast<double>(num) / den, group == Group::SecondHdmi ? hdmiRates[sources.size() % 3] : 44100, r);
      }
      break;
  }
  return sources;
}

const SweepGroup kGroups[] = {
    {"first_board_hdmi", Group::FirstHdmi},           {"first_board_analog", Group::FirstAnalog},
    {"second_board_hdmi", Group::SecondHdmi},         {"second_board_component", Group::SecondComponent},
    {"second_board_vga", Group::SecondVga},
};

// The pin's format for a source: its size where the pin offers it, else the largest
// offered one it holds (its frames then carry the out-of-range picture), else the
// smallest; the Duration does not depend on it.
const KS_DATARANGE_VIDEO& FormatFor(const sim::InputSignal& in) {
  const auto width = [](const KS_DATARANGE_VIDEO& r) { return r.VideoInfoHeader.bmiHeader.biWidth; };
  const auto height = [](const KS_DATARANGE_VIDEO& r) { return r.VideoInfoHeader.bmiHeader.biHeight; };
  const auto area = [&](const KS_DATARANGE_VIDEO& r) { return static_cast<int64_t>(width(r)) * height(r); };
  const KS_DATARANGE_VIDEO* inside = nullptr;
  const KS_DATARANGE_VIDEO* smallest = &VideoRangeRows[0];
  for (const KS_DATARANGE_VIDEO& row : VideoRangeRows) {
    if (width(row) == static_cast<LONG>(in.width) && height(row) == static_cast<LONG>(in.height)) return row;
    if (area(row) < area(*smallest)) smallest = &row;
    if (width(row) > static_cast<LONG>(in.width) || height(row) > static_cast<LONG>(in.height)) continue;
    if (!inside || area(row) > area(*inside)) inside = &row;
  }
  return inside ? *inside : *smallest;
}

class RateSweep : public StreamingPinTest, public ::testing::WithParamInterface<SweepGroup> {
 protected:
  bool First() const { return GetParam().group == Group::FirstHdmi || GetParam().group == Group::FirstAnalog; }

  void Start() {
    switch (GetParam().group) {
      case Group::FirstHdmi:
        StartRig(0, {DriverData(u"VideoInputPin", 0)});
        break;
      case Group::FirstAnalog:
        StartRig(0, {DriverData(u"VideoInputPin", 1)});
        break;
      case Group::SecondHdmi:
        StartRig(1, {DriverData(u"VideoInputPin", 0)});
        break;
      case Group::SecondComponent:
        StartRig(1, {DriverData(u"AnalogVidInputPinSelection", 3), DriverData(u"VideoInputPin", 1)});
        break;
      case Group::SecondVga:
        StartRig(1, {DriverData(u"AnalogVidInputPinSelection", 3), DriverData(u"VideoInputPin", 2)});
        break;
    }
  }

  // The board shows the source, before any pin streams: the first board's path gives
  // the FPGA its picture (and the HDMI receiver object has its sound); the second
  // board's driver has detected it and its mode has settled (a timing two rows share,
  // as 640x350 and 640x400 at 85 Hz do, may be detected as the other's size).
  bool Show(const SweepSource& s) {
    rig.board->SetInput(s.input, kx::clock::Now());
    const sim::InputSignal& in = s.input;
    if (First()) {
      CBrixVDecoderIT6603* rx = device->m_pHdmiReceiver1;
      const bool hdmi = in.kind == sim::InputKind::Hdmi;
      const auto shown = [&] {
        const sim::InputSignal& fpga = rig.board->FpgaChip().Input();
        if (!fpga.Present() || fpga.width != in.width || fpga.height != in.height ||
            fpga.refreshNum != in.refreshNum || fpga.refreshDen != in.refreshDen || fpga.audioRate == 0)
          return false;
        return !hdmi || (rx && rx->m_VideoState == VSTATE_VideoOn && rx->m_AudioState == ASTATE_AudioOn &&
                         fpga.audioRate == in.audioRate);
      };
      // The receiver object takes the new timing for a while yet before it shows it
      // for good: still shown a second and a half later.
      if (!kx::clock::RunUntil(shown, kx::sec(10))) return false;
      kx::clock::Advance(kx::ms(1500));
      return kx::clock::RunUntil(shown, kx::sec(10));
    }
    // Unplugged first, so that a source of the last one's size is detected afresh.
    const DetectedInputInfo& d = device->m_DetectedInputInfo;
    rig.board->SetInput(sim::InputSignal{}, kx::clock::Now());
    if (!kx::clock::RunUntil([&] { return d.Refresh == 0 && device->m_SignalPresent == 0; }, kx::sec(10)))
      return false;
    rig.board->SetInput(s.input, kx::clock::Now());
    return kx::clock::RunUntil(
        [&] {
          return d.Refresh != 0 && device->m_SignalPresent != 0 && !IsSettleTimerPending(&device->m_ModeSettleTimer);
        },
        kx::sec(10));
  }
};

// Each source streams until a few frames carry a known Duration: every known one is
// the source's period, and the frames before the first known one last little. On the
// second board, whose frames carry the detected row's period while the stream's own
// counts allow it, a source streams half a second at least and until those counts
// tell the row's period within 50 ppm: a steady source's frames all carry it, none
// unknown. A source no format of the pin shows (no frame comes) is checked by the
// duration the device would give its frames.
TEST_P(RateSweep, EveryModeCarriesItsPublishedPeriod) {
  std::vector<std::string> own, unsent;
  const std::vector<SweepSource> sources = SourcesOf(GetParam().group, &own, &unsent);
  ASSERT_FALSE(sources.empty());
  Start();
  double worstUnknown = 0;  // seconds of frames before the first known Duration
  std::string worstRows, frameless, otherSize;
  for (const SweepSource& s : sources) {
    const sim::InputSignal& in = s.input;
    SCOPED_TRACE(s.rows + ": " + std::to_string(in.width) + "x" + std::to_string(in.height) +
                 (in.interlaced ? "i at " : " at ") + std::to_string(s.num) + "/" + std::to_string(s.den) + " Hz, " +
                 std::to_string(in.audioRate) + " Hz sound");
    ASSERT_TRUE(Show(s)) << "the board did not show the source: " << device->m_DetectedInputInfo.Width << "x"
                         << device->m_DetectedInputInfo.Height << " at " << int(device->m_DetectedInputInfo.Refresh)
                         << " signal " << device->m_SignalPresent << " settle "
                         << int(IsSettleTimerPending(&device->m_ModeSettleTimer));
    const DetectedInputInfo& d = device->m_DetectedInputInfo;
    if (!First() && (d.Width != in.width || d.Height != in.height))
      otherSize += (otherSize.empty() ? "" : "; ") + s.rows + " as " + std::to_string(d.Width) + "x" +
                   std::to_string(d.Height);
    const KS_DATARANGE_VIDEO& format = FormatFor(in);
    Stream(format.VideoInfoHeader.bmiHeader.biWidth, format.VideoInfoHeader.bmiHeader.biHeight,
           format.VideoInfoHeader.AvgTimePerFrame);
    const double period = 1e7 * s.den / s.num;
    const LONGLONG exact = ExactInterval(s.num, s.den);
    const auto check = [&](LONGLONG duration, size_t frame) {
      if (exact != 0) {
        EXPECT_EQ(duration, exact) << "frame " << frame;
      } else {
        EXPECT_LE(std::abs(duration - period), period * 50e-6) << "frame " << frame << ": " << duration;
      }
    };
    // The stream's counts tell the row's period: their bounds lie within 50 ppm of it.
    const StreamParserState& parsed = device->m_pStreamReceiver->m_Parser;
    const auto countsTellRow = [&] {
      StreamPeriodBound lo, hi;
      CStreamParser::PeriodBounds(parsed, &lo, &hi);
      return StreamBoundsHoldPeriod(parsed.RowInterval, lo.Num, lo.Den, hi.Num, hi.Den, parsed.AudioRate) != 0;
    };
    const bool rowChecked = !First();
    bool told = false;
    size_t frames = 0, unknown = 0, known = 0;
    for (int step = 0; step < 150 && (known < 3 || (rowChecked && (step < 50 || !told))); ++step) {
      if (rowChecked && !told) told = countsTellRow();
      for (const auto& frame : TakeFrames(kx::ms(10), kx::ms(10))) {
        const LONGLONG duration = frame.Header().Duration;
        ++frames;
        if (duration == 10000000 && known == 0) {
          ++unknown;
          continue;
        }
        ++known;
        check(duration, frames);
      }
    }
    if (frames == 0) {
      check(device->m_FrameDuration, 0);
      frameless += (frameless.empty() ? "" : "; ") + s.rows;
    } else {
      EXPECT_GE(known, 3u) << "no known Duration after " << frames << " frames";
    }
    if (rowChecked) EXPECT_TRUE(told || countsTellRow()) << "the stream's counts never told the row's period";
    const double unknownSeconds = unknown * period * (in.interlaced ? 2 : 1) / 1e7;
    if (unknownSeconds > worstUnknown) {
      worstUnknown = unknownSeconds;
      worstRows = s.rows;
    }
    ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
    host->TakeCompletedFrames(pin);
    host->Close(pin, requester);
    pin = 0;
  }
  // The second board knows the period before the first frame. The first board counts
  // it while the format settles: a rate of its table is told by then or a few frames
  // later; a rate it does not name, with a whole number of samples per block, takes
  // up to a second of counting.
  EXPECT_LE(worstUnknown, First() ? 0.5 : 0.0) << worstRows;
  RecordProperty("sources", static_cast<int>(sources.size()));
  RecordProperty("worst_unknown_ms", static_cast<int>(worstUnknown * 1000));
  RecordProperty("worst_unknown_rows", worstRows);
  RecordProperty("without_frames", frameless);
  RecordProperty("detected_as_another_size", otherSize);
  std::string skipped, figures;
  for (const std::string& row : unsent) skipped += (skipped.empty() ? "" : "; ") + row;
  for (const std::string& row : own) figures += (figures.empty() ? "" : "; ") + row;
  RecordProperty("not_sent", skipped);
  RecordProperty("own_figures", figures);
}

INSTANTIATE_TEST_SUITE_P(Boards, RateSweep, ::testing::ValuesIn(kGroups),
                         [](const ::testing::TestParamInfo<SweepGroup>& info) { return info.param.name; });

}  // namespace
}  // namespace drivertest
