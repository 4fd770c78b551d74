// The second board's 16-bit I2C GPIO expander (PCA9539 register set) at 8-bit
// address 0xE8: input, output, polarity and configuration registers per port.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/register_chip.h"

namespace sim {

constexpr uint8_t kExpanderAddress = 0xE8;

// Pin numbers as one 0..15 index: port 0 pins are 0-7, port 1 pins 8-15.
constexpr int ExpanderPin(int port, int pin) { return port * 8 + pin; }

// One change of a pin as the board sees it: its direction, its level or both.
struct PinEvent {
  Ticks at;
  uint8_t pin;  // ExpanderPin(port, pin)
  bool output;  // driven by the expander; else an input (pulled up)
  bool level;
  bool operator==(const PinEvent&) const = default;
};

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
  // Every pin change since construction (or the last clear), in order; a write that
  // changes several pins logs them in pin order. Registers changed with Set() bypass
  // it: the next bus write to that port logs the difference at its own time.
  const std::vector<PinEvent>& PinLog() const { return log_; }
  void ClearPinLog() { log_.clear(); }

 protected:
  uint8_t OnRead(uint8_t reg, Ticks now) override;
  void OnWrite(uint8_t reg, uint8_t value, Ticks now) override;
  // Registers come in pairs; the pointer toggles within the pair.
  uint8_t NextRegister(uint8_t reg) const override { return reg ^ 1; }

 private:
  std::function<void(Ticks)> listener_;
  // The pins as last logged (bit = pin); the expander is never reset on this board,
  // so only bus writes change them.
  uint16_t driven_ = 0;
  uint16_t levels_ = 0xFFFF;
  std::vector<PinEvent> log_;
};

}  // namespace sim
