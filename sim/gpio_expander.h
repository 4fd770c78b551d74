// The second board's 16-bit I2C GPIO expander (PCA9539 register set) at 8-bit
// address 0xE8: input, output, polarity and configuration registers per port.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/register_chip.h"

namespace sim {

constexpr uint8_t kExpanderAddress = 0xE8;

// Pin numbers as one 0..15 index: port 0 pins are 0-7, port 1 pins 8-15.
constexpr int ExpanderPin(int port, int pin) { return port * 8 + pin; }

class GpioExpander : public RegisterChip {
 public:
  enum : uint8_t { kInput0 = 0, kInput1, kOutput0, kOutput1, kPolarity0, kPolarity1, kConfig0, kConfig1 };

  GpioExpander();

  // Level on the pin: the output register's bit when the pin is an output, else what
  // the board drives onto it (the board pulls every line up).
  bool PinLevel(int pin) const;
  // Whether the pin is configured as an output.
  bool PinDriven(int pin) const;
  // Called after a write that may change a pin level.
  void SetPinListener(std::function<void(Ticks)> listener) { listener_ = std::move(listener); }

 protected:
  uint8_t OnRead(uint8_t reg, Ticks now) override;
  void OnWrite(uint8_t reg, uint8_t value, Ticks now) override;
  // Registers come in pairs; the pointer toggles within the pair.
  uint8_t NextRegister(uint8_t reg) const override { return reg ^ 1; }

 private:
  std::function<void(Ticks)> listener_;
};

}  // namespace sim
