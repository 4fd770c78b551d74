/*
 * Derives pin directions and levels from the output and configuration registers. Reads of the
 * input registers rebuild a port's levels through its polarity bits. Writes to the output or
 * configuration registers log each pin of that port that differs from the state last logged, then
 * notify the pin listener.
 */
#include "sim/gpio_expander.h"

namespace sim {

// Power-on state: every pin an input, outputs latched high, no inversion.
GpioExpander::GpioExpander()
    : RegisterChip(8, {{kOutput0, 0xFF}, {kOutput1, 0xFF}, {kConfig0, 0xFF}, {kConfig1, 0xFF}}) {
  // Input registers get write mask 0; OnRead computes what they read.
  SetWritable(kInput0, 0);
  SetWritable(kInput1, 0);
}

namespace {
uint8_t Bit(int pin) { return static_cast<uint8_t>(1u << (pin % 8)); }
}  // namespace

bool GpioExpander::PinDriven(int pin) const {
  return pin >= 0 && pin <= 15 && (Get(static_cast<uint8_t>(kConfig0 + pin / 8)) & Bit(pin)) == 0;
}

bool GpioExpander::PinLevel(int pin) const {
  if (!PinDriven(pin)) return true;  // an input: the board pulls it up
  return (Get(static_cast<uint8_t>(kOutput0 + pin / 8)) & Bit(pin)) != 0;
}

uint8_t GpioExpander::OnRead(uint8_t reg, Ticks now) {
  if (reg > kInput1) return Get(reg);
  uint8_t levels = 0;
  for (int i = 0; i < 8; ++i) {
    if (PinLevel(reg * 8 + i)) levels |= static_cast<uint8_t>(1u << i);
  }
  // A polarity bit of 1 inverts that pin's reading, so an undriven pin with its polarity bit set
  // reads 0.
  return levels ^ Get(static_cast<uint8_t>(kPolarity0 + reg));
}

void GpioExpander::OnWrite(uint8_t reg, uint8_t value, Ticks now) {
  if (reg != kOutput0 && reg != kOutput1 && reg != kConfig0 && reg != kConfig1) return;
  const int port = reg & 1;
  for (int pin = port * 8; pin < port * 8 + 8; ++pin) {
    const uint16_t bit = static_cast<uint16_t>(1u << pin);
    const bool driven = PinDriven(pin);
    const bool level = PinLevel(pin);
    if (driven == ((driven_ & bit) != 0) && level == ((levels_ & bit) != 0)) continue;
    driven_ = static_cast<uint16_t>(driven ? driven_ | bit : driven_ & ~bit);
    levels_ = static_cast<uint16_t>(level ? levels_ | bit : levels_ & ~bit);
    log_.push_back({now, static_cast<uint8_t>(pin), driven, level});
  }
  // The listener runs after every output or configuration write, even when no pin changed.
  if (listener_) listener_(now);
}

}  // namespace sim
