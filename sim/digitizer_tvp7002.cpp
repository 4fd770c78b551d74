#include "sim/digitizer_tvp7002.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "sim/standard_timings.h"

namespace sim {
namespace {

// Registers only the chip writes.
constexpr uint8_t kReadOnly[] = {0x00, DigitizerTvp7002::kSyncStatus, DigitizerTvp7002::kLinesLow,
                                 DigitizerTvp7002::kLinesHigh, DigitizerTvp7002::kClocksLow,
                                 DigitizerTvp7002::kClocksHigh, 0x3B, DigitizerTvp7002::kVsyncWidth};
constexpr uint8_t kPowerOn = 0x02;      // 0x0F bit 1: the chip runs
constexpr uint8_t kOutputsOff = 0x01;   // 0x17 bit 0
constexpr uint8_t kCscOn = 0x10;        // 0x18 bit 4
constexpr uint8_t kConnectorSyncs = 2;  // 0x1A bits 1:0: the connector's HSYNC / VSYNC pair

// The sampling clock each VCO range (0x03 bits 7:6) runs at, in MHz; the ranges
// overlap as the chip's do.
struct VcoRange {
  double lowMhz, highMhz;
};
constexpr VcoRange kVcoRanges[4] = {{10, 40}, {30, 80}, {60, 125}, {110, 165}};

// RGB to full-range YCbCr from the luma weights, in units of 1/8192, in the chip's
// order: G, B, R for Y, then Cb, then Cr.
std::vector<int> Matrix(double kr, double kb) {
  const double kg = 1.0 - kr - kb;
  const double y[3] = {kg, kb, kr};
  const double cb[3] = {-kg / (2 * (1 - kb)), 0.5, -kr / (2 * (1 - kb))};
  const double cr[3] = {-kg / (2 * (1 - kr)), -kb / (2 * (1 - kr)), 0.5};
  std::vector<int> m;
  for (const double* row : {y, cb, cr})
    for (int i = 0; i < 3; ++i) m.push_back(static_cast<int>(std::lround(row[i] * 8192)));
  return m;
}

}  // namespace

DigitizerTvp7002::DigitizerTvp7002(std::function<InputSignal()> input)
    : RegisterChip(kRegisters, {{kPowerControl, 0x2C}, {kOutputControl, kOutputsOff}}), input_(std::move(input)) {
  for (uint8_t reg : kReadOnly) SetWritable(reg, 0);
}

bool DigitizerTvp7002::Running() const {
  return (Get(kPowerControl) & kPowerOn) != 0 && (Get(kOutputControl) & kOutputsOff) == 0;
}

InputKind DigitizerTvp7002::SyncSeen() const {
  if ((Get(kPowerControl) & kPowerOn) == 0) return InputKind::None;
  const InputSignal in = input_();
  // Both connectors' video and the sync-on-green comparator sit on channel A.
  if (Get(kInputMux1) != 0) return InputKind::None;
  if (in.kind == InputKind::Component) return in.kind;
  if (in.kind == InputKind::Vga && (Get(kInputMux2) & 0x03) == kConnectorSyncs) return in.kind;
  return InputKind::None;
}

uint8_t DigitizerTvp7002::Measured(uint8_t reg) const {
  const InputKind seen = SyncSeen();
  if (seen == InputKind::None) return 0;
  const InputSignal in = input_();
  if (reg == kSyncStatus) return seen == InputKind::Vga ? kHsyncActive | kVsyncActive : kSogActive;
  const VideoTiming t = TimingOf(in);
  // A source of no known timing shows activity but no figures.
  if (t.pixelClockHz == 0 || t.hTotal == 0) return 0;
  const uint32_t lines = t.vTotal & 0x0FFF;
  const auto clocks = static_cast<uint32_t>(std::lround(t.hTotal * kMeasureClockHz / t.pixelClockHz)) & 0x0FFF;
  switch (reg) {
    case kLinesLow: return static_cast<uint8_t>(lines);
    case kLinesHigh: return static_cast<uint8_t>((lines >> 8) | (in.interlaced ? 0 : kProgressive));
    case kClocksLow: return static_cast<uint8_t>(clocks);
    case kClocksHigh: return static_cast<uint8_t>(clocks >> 8);
    case kVsyncWidth: return static_cast<uint8_t>(t.vSync);
    default: return 0;
  }
}

uint8_t DigitizerTvp7002::OnRead(uint8_t reg, Ticks now) {
  uint8_t value = Get(reg);
  switch (reg) {
    case kSyncStatus:
    case kLinesLow:
    case kLinesHigh:
    case kClocksLow:
    case kClocksHigh:
    case kVsyncWidth: value = Measured(reg); break;
    default: break;
  }
  log_.push_back({now, false, reg, value});
  return value;
}

void DigitizerTvp7002::OnWrite(uint8_t reg, uint8_t value, Ticks now) {
  log_.push_back({now, true, reg, value});
  if (listener_) listener_(now);
}

double DigitizerTvp7002::SamplingClockHz() const {
  if (SyncSeen() == InputKind::None) return 0;
  const VideoTiming t = TimingOf(input_());
  if (t.hTotal == 0) return 0;
  const uint32_t divider = (static_cast<uint32_t>(Get(kPllDividerHigh)) << 4) | (Get(kPllDividerLow) >> 4);
  // The PLL makes `divider` clocks per input line.
  return static_cast<double>(t.pixelClockHz) * divider / t.hTotal;
}

DigitizerTvp7002::Conversion DigitizerTvp7002::ConversionNow() const {
  if ((Get(kCscControl) & kCscOn) == 0) return Conversion::None;
  std::vector<int> programmed;
  for (int i = 0; i < 9; ++i) {
    const uint8_t low = Get(static_cast<uint8_t>(kCscCoefficients + 2 * i));
    const uint8_t high = Get(static_cast<uint8_t>(kCscCoefficients + 2 * i + 1));
    programmed.push_back(static_cast<int16_t>(low | (high << 8)));
  }
  const auto near = [&](const std::vector<int>& m) {
    for (size_t i = 0; i < m.size(); ++i)
      if (std::abs(m[i] - programmed[i]) > 2) return false;
    return true;
  };
  if (near(Matrix(0.299, 0.114))) return Conversion::Bt601;
  if (near(Matrix(0.2126, 0.0722))) return Conversion::Bt709;
  return Conversion::Other;
}

DigitizerTvp7002::Picture DigitizerTvp7002::Output() const {
  Picture p;
  const InputKind seen = SyncSeen();
  const InputSignal in = input_();
  const VideoTiming t = TimingOf(in);
  p.synced = seen != InputKind::None && t.hTotal != 0;
  p.outputs = Running();
  p.conversion = ConversionNow();
  if (!p.synced) return p;

  const uint32_t divider = (static_cast<uint32_t>(Get(kPllDividerHigh)) << 4) | (Get(kPllDividerLow) >> 4);
  const VcoRange& vco = kVcoRanges[Get(kPllControl) >> 6];
  const double mhz = SamplingClockHz() / 1e6;
  p.clockLocked = divider == t.hTotal && mhz >= vco.lowMhz && mhz <= vco.highMhz;

  const auto word = [&](uint8_t reg) { return static_cast<uint32_t>(Get(reg) | (Get(static_cast<uint8_t>(reg + 1)) << 8)); };
  const uint32_t start = word(kWindowStartLow);
  const uint32_t stop = word(kWindowStartLow + 2);
  const uint32_t wantStart = t.hTotal - t.hFront - in.width;
  const uint32_t fieldBlank = (t.vTotal - in.height) / (in.interlaced ? 2 : 1);
  p.windowRight = start == wantStart && stop == wantStart + in.width && Get(kVblankOffset) == t.vFront &&
                  Get(kVblankOffset + 1) == t.vFront && Get(kVblankLines) == fieldBlank &&
                  Get(kVblankLines + 1) == fieldBlank;
  // The window's first column and line against the picture's: both counted from the
  // syncs' leading edges, the line as blanking less the offset before VSYNC.
  const int64_t dx = int64_t{start} - wantStart;
  const int64_t dy = (int64_t{Get(kVblankLines)} - Get(kVblankOffset)) - (int64_t{fieldBlank} - t.vFront);
  const int64_t fieldLines = in.interlaced ? in.height / 2 : in.height;
  const bool fieldsAlike = Get(kVblankOffset) == Get(kVblankOffset + 1) && Get(kVblankLines) == Get(kVblankLines + 1);
  p.windowFits = stop == start + in.width && stop <= t.hTotal && Get(kVblankLines) == fieldBlank && fieldsAlike &&
                 std::llabs(dx) < in.width && std::llabs(dy) < fieldLines;
  if (p.windowFits) {
    p.shiftX = static_cast<int32_t>(dx);
    p.shiftY = static_cast<int32_t>(in.interlaced ? 2 * dy : dy);
  }

  // The output is YCbCr: an RGB source needs converting, a component source must not be.
  p.coloursRight = seen == InputKind::Vga ? (p.conversion == Conversion::Bt601 || p.conversion == Conversion::Bt709)
                                          : p.conversion == Conversion::None;
  return p;
}

}  // namespace sim
