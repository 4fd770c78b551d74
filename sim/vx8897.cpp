/*
 * Models the converter's commit handshake and the video it passes on. OnWrite tracks an open
 * configuration and the time of its last write, and takes a commit only after the settle period;
 * Decode then snapshots size, pixel format and rate into committed_, which Output matches against
 * the input.
 */
#include "sim/vx8897.h"

namespace sim {

// The colour registers start in the middle of their ranges (no change to the picture):
// brightness, contrast and saturation 128, hue 32 in bits 5..0.
Vx8897::Vx8897()
    : RegisterChip(256, {{kBrightness, 0x80}, {kContrast, 0x80}, {kSaturation, 0x80}, {kHue, 0x20}}) {}

Vx8897::Program Vx8897::Decode() const {
  Program p;
  p.valid = true;
  // Low byte first: 0x80 in kWidthLow and 0x07 in kWidthHigh give 0x0780, 1920.
  p.width = Get(kWidthLow) | uint32_t{Get(kWidthHigh)} << 8;
  p.height = Get(kHeightLow) | uint32_t{Get(kHeightHigh)} << 8;
  p.rgb = (Get(kColour) & kColourRgbBit) != 0;
  p.halve = (Get(kRate) & kRateHalveBit) != 0;
  return p;
}

void Vx8897::OnWrite(uint8_t reg, uint8_t value, Ticks now) {
  if (reg != kCommit) {
    // Writes made while nothing is open do not restart the settle wait.
    if (open_) lastWrite_ = now;
    return;
  }
  if (value == kOpen) {
    open_ = true;
    lastWrite_ = now;
    // Clearing the program makes Output give no video until the next accepted commit.
    committed_ = {};
  } else if (value == kDone) {
    // A kDone with nothing open, or within kSettle of the last write, counts as ignored and leaves
    // the configuration open.
    if (open_ && now - lastWrite_ >= kSettle) {
      committed_ = Decode();
      open_ = false;
      ++commits_;
    } else {
      ++ignored_;
    }
  }
}

void Vx8897::OnReset() {
  committed_ = {};
  open_ = false;
}

InputSignal Vx8897::Output(const InputSignal& input, bool fullPixelBus) const {
  const Program& p = committed_;
  const bool fits = p.valid && !InReset() && input.Present() && !input.interlaced && input.width == p.width &&
                    input.height == p.height && fullPixelBus == p.rgb;
  if (!fits) return InputSignal{};
  InputSignal out = input;
  // Doubling the denominator halves the rate, so 60/1 becomes 60/2.
  if (p.halve) out.refreshDen *= 2;
  return out;
}

}  // namespace sim
