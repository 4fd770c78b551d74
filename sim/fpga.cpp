#include "sim/fpga.h"

#include <iterator>

#include "sim/standard_timings.h"

namespace sim {
namespace {

// Sizes and rates of the resolution index and frame-rate code registers; the internal
// test pattern is sent in this format when no input is there.
struct Size {
  uint32_t width, height;
};
constexpr Size kResolutions[] = {
    {640, 480},   {720, 480},   {720, 576},  {800, 600},  {1024, 768}, {1280, 720}, {1280, 768},
    {1280, 800},  {1280, 1024}, {1360, 768}, {1440, 900}, {1680, 1050}, {1920, 1080},
};
struct Rate {
  uint32_t blocksPerSecond;  // fields per second when interlaced
  bool interlaced;
};
constexpr Rate kRates[] = {{60, false}, {60, true}, {30, false}, {50, false},
                           {50, true},  {25, false}, {24, false}};

ColourFormat ColourOf(uint8_t code) {
  switch (code & ~0x04) {
    case 0x08: return ColourFormat::kRgb24;
    case 0x01: return ColourFormat::kYuy2;
    default: return ColourFormat::kUyvy;  // 0x00, and the packing for codes it does not know
  }
}

}  // namespace

Fpga::Fpga(uint8_t version)
    : RegisterChip(256, {{kVersion, version}, {kPattern, 0x01}}) {
  SetWritable(kVersion, 0);
  generator_.Configure(Wanted(), 0);
}

StreamConfig Fpga::Wanted() const {
  StreamConfig c;
  c.input_present = input_.Present();
  c.test_pattern = (Get(kPattern) & 0x02) != 0;
  c.colour = ColourOf(Get(kColour));
  // The register names the byte order of the audio arriving at the FPGA. The board's
  // source sends it big-endian (0x00), and the FPGA then streams little-endian PCM;
  // declared little-endian (0x0F), the FPGA turns it round and the stream is swapped.
  c.audio_order = Get(kAudioFormat) == 0x0F ? AudioByteOrder::kBig : AudioByteOrder::kLittle;
  c.halve_frame_rate = (Get(kScaler) & 0x01) != 0;
  if (c.input_present) {
    c.width = input_.width;
    c.height = input_.height;
    c.interlaced = input_.interlaced;
    c.refresh_num = input_.refreshNum;
    c.refresh_den = input_.refreshDen;
    // On a timing (published, or the source's own figures) the blocks come at the
    // timing's own rate (its clock over its totals), the one the receiver models
    // measure, not at the nominal refresh.
    TimingRate(input_, &c.refresh_num, &c.refresh_den);
    c.audio_rate = input_.audioRate;
    c.shift_x = input_.shiftX;
    c.shift_y = input_.shiftY;
    return c;
  }
  const uint8_t res = Get(kResolution);
  const uint8_t rate = Get(kRate);
  // An index the FPGA does not know leaves it without a format: width 0 is refused.
  c.width = res < std::size(kResolutions) ? kResolutions[res].width : 0;
  c.height = res < std::size(kResolutions) ? kResolutions[res].height : 0;
  c.interlaced = rate < std::size(kRates) && kRates[rate].interlaced;
  c.refresh_num = rate < std::size(kRates) ? kRates[rate].blocksPerSecond : 0;
  c.refresh_den = 1;
  c.audio_rate = 0;
  return c;
}

size_t Fpga::TestPatternBurst() const {
  // A digit above 9 reads as 0, as the driver reads the version.
  auto digit = [](uint8_t d) { return d > 9 ? 0 : d; };
  const uint8_t bcd = Get(kVersion);
  return digit(bcd >> 4) * 10 + digit(bcd & 0x0F) > 38 ? 0 : kSmallTestBurst;
}

void Fpga::SetInput(const InputSignal& input, Ticks now) {
  input_ = input;
  Apply(now);
}

void Fpga::OnWrite(uint8_t reg, uint8_t value, Ticks now) {
  switch (reg) {
    case kResolution:
    case kRate:
    case kSysCtl:
    case kColour:
    case kAudioFormat:
    case kPattern:
    case kScaler: Apply(now); break;
    default: break;  // LED and PWM registers drive nothing the host sees
  }
}

void Fpga::Apply(Ticks now) {
  const StreamConfig wanted = Wanted();
  if (!(wanted == generator_.config())) generator_.Configure(wanted, now);
  if (WorkMode() && !generator_.running()) generator_.Start(now);
  if (!WorkMode() && generator_.running()) generator_.Stop(now);
}

}  // namespace sim
