// A chip whose I2C face is a file of 8-bit registers: a write sets the register
// pointer and stores the bytes that follow, a read returns registers from the pointer
// on; the pointer advances after each byte. Chip models derive from it and compute
// their own registers in the hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "sim/i2c.h"

namespace sim {

class RegisterChip : public I2cDevice {
 public:
  using Defaults = std::vector<std::pair<uint8_t, uint8_t>>;

  // Registers 0 .. count-1 exist (count at most 256); an access that starts at or
  // runs into a missing one is not acknowledged. Registers start at `fill`, then the
  // listed defaults.
  explicit RegisterChip(size_t count, const Defaults& defaults = {}, uint8_t fill = 0);

  bool Write(const uint8_t* data, size_t length, Ticks now) override;
  bool Read(uint8_t* data, size_t length, Ticks now) override;

  // The chip's reset input. Asserting it returns every register to its default;
  // while it is held the chip answers nothing.
  void SetReset(bool held);
  bool InReset() const { return inReset_; }

  // Register contents as stored, without hooks (for the model itself and tests).
  uint8_t Get(uint8_t reg) const { return regs_[reg]; }
  void Set(uint8_t reg, uint8_t value) { regs_[reg] = value; }
  // Bits a bus write may change (default all); a read-only register has mask 0.
  void SetWritable(uint8_t reg, uint8_t mask) { writable_[reg] = mask; }

 protected:
  // A register is read over the bus: returns the byte sent (default: as stored).
  virtual uint8_t OnRead(uint8_t reg, Ticks now) { return regs_[reg]; }
  // A bus write has stored `value` (after the writable mask) in `reg`.
  virtual void OnWrite(uint8_t reg, uint8_t value, Ticks now) {}
  // The registers have just returned to their defaults.
  virtual void OnReset() {}
  // The register the pointer moves to after `reg`.
  virtual uint8_t NextRegister(uint8_t reg) const { return static_cast<uint8_t>(reg + 1); }

  size_t Count() const { return count_; }

 private:
  size_t count_;
  std::vector<uint8_t> defaults_;
  std::vector<uint8_t> regs_;
  std::vector<uint8_t> writable_;
  uint8_t pointer_ = 0;
  bool inReset_ = false;
};

}  // namespace sim
