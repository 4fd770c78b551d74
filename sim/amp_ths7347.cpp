/*
 * Turns the amplifier's register settings into the source kind they suit, which the board compares
 * with its input.
 */
#include "sim/amp_ths7347.h"

namespace sim {

InputKind AmplifierThs7347::Setting() const {
  if (Get(4) != kSyncChannel) return InputKind::None;
  const uint8_t channel = Get(1);
  // Registers 2 and 3 must match register 1; a mixed setting gives None.
  if (Get(2) != channel || Get(3) != channel) return InputKind::None;
  if (channel == kChannelRgb) return InputKind::Vga;
  if (channel == kChannelComponent) return InputKind::Component;
  return InputKind::None;
}

}  // namespace sim
