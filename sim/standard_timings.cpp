/*
 * Turns an input's size, scan and refresh rate into full video timing, either from figures the
 * input carries or from a table of published CEA-861, VESA DMT and a few other modes. StandardOf
 * finds a table row by size, scan and a rate within 1 % of the row's nominal one. TimingOf scales
 * that row's clock to the input's actual rate. TimingRate derives the exact field rate the chosen
 * figures imply as a reduced fraction, and falls back to NearestFraction when a term exceeds
 * 100000. HasTiming and StandardModes report which inputs can be timed and which modes the table
 * holds.
 */
#include "sim/standard_timings.h"

#include <cmath>
#include <numeric>

namespace sim {
namespace {

// Published timings, one per size, scan and nominal rate. `rate` is the nominal field
// rate; an input at another rate within 1 % of it (59.94 for 60) gets the same totals
// at a clock scaled to its rate. Horizontal figures in pixels (SD television figures
// in un-repeated pixels), vertical totals per frame, porch and sync per field.
struct StandardTiming {
  uint32_t width, height;
  bool interlaced;
  uint32_t rate;
  uint64_t clockHz;
  // Totals include blanking, and sync begins after the active width plus the front porch: 720p60
  // starts horizontal sync 1280 + 110 pixels into the line and holds it for 40.
  uint32_t hTotal, hFront, hSync, vTotal, vFront, vSync;
  bool hPositive, vPositive;
  // TimingOf copies it into the VideoTiming it returns; most VESA rows carry 0.
  uint8_t vic;
};
constexpr bool P = true;  // positive sync
constexpr bool N = false;
// StandardOf returns the first row whose size, scan and 1 % rate window match. Row order therefore
// decides only between rows of one size and scan whose nominal rates lie within 1 % of each other.
const StandardTiming kStandards[] = {
    // CEA-861
    {720, 480, true, 60, 13513500, 858, 19, 62, 525, 4, 3, N, N, 6},
    {720, 576, true, 50, 13500000, 864, 12, 63, 625, 2, 3, N, N, 21},
    {720, 240, false, 60, 13513500, 858, 19, 62, 262, 4, 3, N, N, 8},
    {720, 288, false, 50, 13500000, 864, 12, 63, 312, 2, 3, N, N, 23},
    {720, 480, false, 60, 27027000, 858, 16, 62, 525, 9, 6, N, N, 2},
    {720, 576, false, 50, 27000000, 864, 12, 64, 625, 5, 5, N, N, 17},
    {1440, 480, false, 60, 54054000, 1716, 32, 124, 525, 9, 6, N, N, 14},
    {1440, 576, false, 50, 54000000, 1728, 24, 128, 625, 5, 5, N, N, 29},
    {1280, 720, false, 60, 74250000, 1650, 110, 40, 750, 5, 5, P, P, 4},
    {1280, 720, false, 50, 74250000, 1980, 440, 40, 750, 5, 5, P, P, 19},
    {1280, 720, false, 30, 74250000, 3300, 1760, 40, 750, 5, 5, P, P, 62},
    {1280, 720, false, 25, 74250000, 3960, 2420, 40, 750, 5, 5, P, P, 61},
    {1280, 720, false, 24, 59400000, 3300, 1760, 40, 750, 5, 5, P, P, 60},
    {1920, 1080, true, 60, 74250000, 2200, 88, 44, 1125, 2, 5, P, P, 5},
    {1920, 1080, true, 50, 74250000, 2640, 528, 44, 1125, 2, 5, P, P, 20},
    {1920, 1080, false, 60, 148500000, 2200, 88, 44, 1125, 4, 5, P, P, 16},
    {1920, 1080, false, 50, 148500000, 2640, 528, 44, 1125, 4, 5, P, P, 31},
    {1920, 1080, false, 30, 74250000, 2200, 88, 44, 1125, 4, 5, P, P, 34},
    {1920, 1080, false, 25, 74250000, 2640, 528, 44, 1125, 4, 5, P, P, 33},
    {1920, 1080, false, 24, 74250000, 2750, 638, 44, 1125, 4, 5, P, P, 32},
    // CEA-861: the SD formats sent without pixel repetition at 27 MHz (1440 pixels)
    {1440, 480, true, 60, 27027000, 1716, 38, 124, 525, 4, 3, N, N, 6},
    {1440, 576, true, 50, 27000000, 1728, 24, 126, 625, 2, 3, N, N, 21},
    {1440, 240, false, 60, 27027000, 1716, 38, 124, 262, 4, 3, N, N, 8},
    {1440, 288, false, 50, 27000000, 1728, 24, 126, 312, 2, 3, N, N, 23},
    // CEA-861: the 100 and 120 Hz formats, and SD at 200 and 240 Hz
    {720, 576, false, 100, 54000000, 864, 12, 64, 625, 5, 5, N, N, 42},
    {720, 480, false, 120, 54054000, 858, 16, 62, 525, 9, 6, N, N, 48},
    {720, 576, true, 100, 27000000, 864, 12, 63, 625, 2, 3, N, N, 44},
    {720, 480, true, 120, 27027000, 858, 19, 62, 525, 4, 3, N, N, 50},
    {720, 576, false, 200, 108000000, 864, 12, 64, 625, 5, 5, N, N, 52},
    {720, 576, true, 200, 54000000, 864, 12, 63, 625, 2, 3, N, N, 54},
    {720, 480, false, 240, 108108000, 858, 16, 62, 525, 9, 6, N, N, 56},
    {720, 480, true, 240, 54054000, 858, 19, 62, 525, 4, 3, N, N, 58},
    {1280, 720, false, 100, 148500000, 1980, 440, 40, 750, 5, 5, P, P, 41},
    {1280, 720, false, 120, 148500000, 1650, 110, 40, 750, 5, 5, P, P, 47},
    {1920, 1080, true, 100, 148500000, 2640, 528, 44, 1125, 2, 5, P, P, 40},
    {1920, 1080, true, 120, 148500000, 2200, 88, 44, 1125, 2, 5, P, P, 46},
    {1920, 1080, false, 100, 297000000, 2640, 528, 44, 1125, 4, 5, P, P, 64},
    {1920, 1080, false, 120, 297000000, 2200, 88, 44, 1125, 4, 5, P, P, 63},
    // VESA DMT
    {640, 350, false, 85, 31500000, 832, 32, 64, 445, 32, 3, P, N, 0},
    {640, 400, false, 85, 31500000, 832, 32, 64, 445, 1, 3, N, P, 0},
    {720, 400, false, 85, 35500000, 936, 36, 72, 446, 1, 3, N, P, 0},
    {640, 480, false, 60, 25200000, 800, 16, 96, 525, 10, 2, N, N, 1},
    {640, 480, false, 72, 31500000, 832, 24, 40, 520, 9, 3, N, N, 0},
    {640, 480, false, 75, 31500000, 840, 16, 64, 500, 1, 3, N, N, 0},
    {640, 480, false, 85, 36000000, 832, 56, 56, 509, 1, 3, N, N, 0},
    {800, 600, false, 56, 36000000, 1024, 24, 72, 625, 1, 2, P, P, 0},
    {800, 600, false, 60, 40000000, 1056, 40, 128, 628, 1, 4, P, P, 0},
    {800, 600, false, 72, 50000000, 1040, 56, 120, 666, 37, 6, P, P, 0},
    {800, 600, false, 75, 49500000, 1056, 16, 80, 625, 1, 3, P, P, 0},
    {800, 600, false, 85, 56250000, 1048, 32, 64, 631, 1, 3, P, P, 0},
    {848, 480, false, 60, 33750000, 1088, 16, 112, 517, 6, 8, P, P, 0},
    {1024, 768, true, 87, 44900000, 1264, 8, 176, 817, 0, 4, P, P, 0},  // 43 Hz frames
    {1024, 768, false, 60, 65000000, 1344, 24, 136, 806, 3, 6, N, N, 0},
    {1024, 768, false, 70, 75000000, 1328, 24, 136, 806, 3, 6, N, N, 0},
    {1024, 768, false, 75, 78750000, 1312, 16, 96, 800, 1, 3, P, P, 0},
    {1024, 768, false, 85, 94500000, 1376, 48, 96, 808, 1, 3, P, P, 0},
    {1152, 864, false, 75, 108000000, 1600, 64, 128, 900, 1, 3, P, P, 0},
    {1280, 768, false, 60, 79500000, 1664, 64, 128, 798, 3, 7, N, P, 0},
    {1280, 768, false, 75, 102250000, 1696, 80, 128, 805, 3, 7, N, P, 0},
    {1280, 768, false, 85, 117500000, 1712, 80, 136, 809, 3, 7, N, P, 0},
    {1280, 800, false, 60, 83500000, 1680, 72, 128, 831, 3, 6, N, P, 0},
    {1280, 800, false, 75, 106500000, 1696, 80, 128, 838, 3, 6, N, P, 0},
    {1280, 800, false, 85, 122500000, 1712, 80, 136, 843, 3, 6, N, P, 0},
    {1280, 960, false, 60, 108000000, 1800, 96, 112, 1000, 1, 3, P, P, 0},
    {1280, 960, false, 85, 148500000, 1728, 64, 160, 1011, 1, 3, P, P, 0},
    {1280, 1024, false, 60, 108000000, 1688, 48, 112, 1066, 1, 3, P, P, 0},
    {1280, 1024, false, 75, 135000000, 1688, 16, 144, 1066, 1, 3, P, P, 0},
    {1280, 1024, false, 85, 157500000, 1728, 64, 160, 1072, 1, 3, P, P, 0},
    {1360, 768, false, 60, 85500000, 1792, 64, 112, 795, 3, 6, P, P, 0},
    {1366, 768, false, 60, 85500000, 1792, 70, 143, 798, 3, 3, P, P, 0},
    {1400, 1050, false, 60, 121750000, 1864, 88, 144, 1089, 3, 4, N, P, 0},
    {1400, 1050, false, 75, 156000000, 1896, 104, 144, 1099, 3, 4, N, P, 0},
    {1400, 1050, false, 85, 179500000, 1912, 104, 152, 1105, 3, 4, N, P, 0},
    {1440, 900, false, 60, 106500000, 1904, 80, 152, 934, 3, 6, N, P, 0},
    {1440, 900, false, 75, 136750000, 1936, 96, 152, 942, 3, 6, N, P, 0},
    {1440, 900, false, 85, 157000000, 1952, 104, 152, 948, 3, 6, N, P, 0},
    {1600, 900, false, 60, 108000000, 1800, 24, 80, 1000, 1, 3, P, P, 0},  // reduced blanking
    {1600, 1200, false, 60, 162000000, 2160, 64, 192, 1250, 1, 3, P, P, 0},
    {1600, 1200, false, 65, 175500000, 2160, 64, 192, 1250, 1, 3, P, P, 0},
    {1600, 1200, false, 70, 189000000, 2160, 64, 192, 1250, 1, 3, P, P, 0},
    {1600, 1200, false, 75, 202500000, 2160, 64, 192, 1250, 1, 3, P, P, 0},
    {1600, 1200, false, 85, 229500000, 2160, 64, 192, 1250, 1, 3, P, P, 0},
    {1680, 1050, false, 60, 146250000, 2240, 104, 176, 1089, 3, 6, N, P, 0},
    {1680, 1050, false, 75, 187000000, 2272, 120, 176, 1099, 3, 6, N, P, 0},
    {1680, 1050, false, 85, 214750000, 2288, 128, 176, 1105, 3, 6, N, P, 0},
    {1920, 1200, false, 60, 154000000, 2080, 48, 32, 1235, 3, 6, P, N, 0},  // reduced blanking
    {1920, 1200, false, 75, 245250000, 2608, 136, 208, 1255, 3, 6, N, P, 0},
    {1920, 1200, false, 85, 281250000, 2624, 144, 208, 1262, 3, 6, N, P, 0},
    // IBM VGA text and graphics modes
    {640, 350, false, 70, 25175000, 800, 16, 96, 449, 37, 2, P, N, 0},
    {640, 400, false, 70, 25175000, 800, 16, 96, 449, 12, 2, N, P, 0},
    {720, 400, false, 70, 28322000, 900, 18, 108, 449, 12, 2, N, P, 0},
    // Apple's 832x624 at 75 Hz (the Macintosh 16-inch display)
    {832, 624, false, 75, 57283200, 1152, 32, 64, 667, 1, 3, N, N, 0},
};

// The published timing of an input's size, scan and refresh, or null.
const StandardTiming* StandardOf(const InputSignal& input) {
  // A zero denominator has no rate and matches nothing, which also keeps the division below
  // defined.
  if (input.refreshDen == 0) return nullptr;
  const double rate = static_cast<double>(input.refreshNum) / input.refreshDen;
  for (const StandardTiming& s : kStandards) {
    if (s.width != input.width || s.height != input.height || s.interlaced != input.interlaced) continue;
    // The window is 1 % of the nominal rate. For 60 it is ±0.6, so 60000/1001 (59.94) matches but
    // 59 does not.
    if (std::fabs(rate - s.rate) > s.rate * 0.01) continue;
    return &s;
  }
  return nullptr;
}

// The fraction nearest x (at least 1) whose terms are at most `limit`: the best
// approximation of 1/x with a denominator of at most `limit`, turned round.
void NearestFraction(double x, uint64_t limit, uint64_t* num, uint64_t* den) {
  // The expansion runs on y = 1/x, so the convergent's denominator q, which the loop keeps at most
  // `limit`, ends up as the returned numerator.
  const double y = 1.0 / x;
  // These seed the convergent recurrence: 0/1 and 1/0 stand before the first term.
  uint64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double rest = y;
  for (int step = 0; step < 64; ++step) {
    const double whole = std::floor(rest);
    const uint64_t a = static_cast<uint64_t>(whole);
    const uint64_t q2 = q0 + a * q1;
    // Stops before a convergent whose denominator would pass the limit, leaving the last one that
    // fits in p1/q1.
    if (q2 > limit) break;
    const uint64_t p2 = p0 + a * p1;
    p0 = p1, q0 = q1, p1 = p2, q1 = q2;
    const double fraction = rest - whole;
    // An expansion that ends (y exact in double precision) stops here. Trace for x = 2.5, limit
    // 10: terms 0, 2, 2 give convergents 0/1, 1/2 and 2/5, and the result is 5/2.
    if (fraction < 1e-12) break;
    rest = 1.0 / fraction;
  }
  // The last convergent, or the semiconvergent between it and the one before.
  const uint64_t k = q1 ? (limit - q0) / q1 : 0;
  const uint64_t ps = p0 + k * p1, qs = q0 + k * q1;
  const bool semi = q1 == 0 || (qs != 0 && std::fabs(static_cast<double>(ps) / qs - y) <
                                               std::fabs(static_cast<double>(p1) / q1 - y));
  const uint64_t p = semi ? ps : p1, q = semi ? qs : q1;
  *num = q;
  *den = p;
}

}  // namespace

bool TimingRate(const InputSignal& input, uint32_t* num, uint32_t* den) {
  constexpr uint64_t kLimit = 100000;
  uint64_t n = 0, d = 0;
  if (input.timing.pixelClockHz != 0) {
    // Figures of its own: their clock over their totals, fields counting twice (below
    // 2^31 and 2^32).
    const VideoTiming& t = input.timing;
    // vTotal counts a whole frame, so an interlaced clock is doubled to give the field rate.
    // Progressive 148500000 Hz over 2200 × 1125 gives 60/1.
    n = t.pixelClockHz * (input.interlaced ? 2 : 1);
    d = uint64_t{t.hTotal} * t.vTotal;
  } else {
    const StandardTiming* s = StandardOf(input);
    if (s == nullptr) return false;
    // refresh / nominal x clock / totals, fields counting twice: below 2^50 each.
    n = uint64_t{input.refreshNum} * s->clockHz * (s->interlaced ? 2 : 1);
    d = uint64_t{input.refreshDen} * s->rate * s->hTotal * s->vTotal;
  }
  // A zero clock, zero total or zero refresh numerator leaves no rate.
  if (n == 0 || d == 0) return false;
  const uint64_t g = std::gcd(n, d);
  n /= g;
  d /= g;
  // A timing that runs at its nominal rate keeps the refresh as it was given (60/2 for
  // a halved 60 is not made 30/1).
  if (n <= input.refreshNum && d <= input.refreshDen && n * input.refreshDen == d * input.refreshNum) {
    n = input.refreshNum;
    d = input.refreshDen;
  } else if (n > kLimit || d > kLimit) {
    NearestFraction(static_cast<double>(n) / static_cast<double>(d), kLimit, &n, &d);
    if (n == 0 || d == 0) return false;
  }
  *num = static_cast<uint32_t>(n);
  *den = static_cast<uint32_t>(d);
  return true;
}

VideoTiming TimingOf(const InputSignal& input) {
  // Figures of its own are returned unchanged, with no check against the size or rate.
  if (input.timing.pixelClockHz != 0) return input.timing;
  const StandardTiming* standard = StandardOf(input);
  // With no matching row, a value-initialized VideoTiming is returned.
  if (standard == nullptr) return {};
  const StandardTiming& s = *standard;
  // StandardOf has already refused a zero denominator, so this division is defined.
  const double rate = static_cast<double>(input.refreshNum) / input.refreshDen;
  // Keeps the row's totals and scales only the clock: 1080p at 60000/1001 gives 148500000 × 59.94…
  // / 60 ≈ 148351648 Hz.
  const uint64_t clock = static_cast<uint64_t>(std::llround(static_cast<double>(s.clockHz) * rate / s.rate));
  const VideoTiming t = {clock,    s.hTotal, s.hFront,    s.hSync,     s.vTotal,
                         s.vFront, s.vSync,  s.hPositive, s.vPositive, s.vic};
  return t;
}


bool HasTiming(const InputSignal& input) {
  // An absent input counts as timed; a present one needs figures of its own or a table row.
  return !input.Present() || input.timing.pixelClockHz != 0 || StandardOf(input) != nullptr;
}

std::vector<StandardMode> StandardModes() {
  std::vector<StandardMode> modes;
  // Gives one entry per table row, in table order, keeping only size, scan and nominal rate.
  for (const StandardTiming& s : kStandards) modes.push_back({s.width, s.height, s.interlaced, s.rate});
  return modes;
}

}  // namespace sim
