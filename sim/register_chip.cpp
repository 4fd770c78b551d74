#include "sim/register_chip.h"

#include <algorithm>

namespace sim {

RegisterChip::RegisterChip(size_t count, const Defaults& defaults, uint8_t fill)
    : count_(std::min<size_t>(count, 256)), defaults_(256, fill), writable_(256, 0xFF) {
  for (const auto& [reg, value] : defaults) defaults_[reg] = value;
  regs_ = defaults_;
}

bool RegisterChip::Write(const uint8_t* data, size_t length, Ticks now) {
  if (inReset_) return false;
  if (length == 0) return true;
  if (data[0] >= count_) return false;
  pointer_ = data[0];
  for (size_t i = 1; i < length; ++i) {
    // The chip stops acknowledging past its last register; what came before stays.
    if (pointer_ >= count_) return false;
    const uint8_t reg = pointer_;
    regs_[reg] = static_cast<uint8_t>((regs_[reg] & ~writable_[reg]) | (data[i] & writable_[reg]));
    OnWrite(reg, regs_[reg], now);
    pointer_ = NextRegister(reg);
  }
  return true;
}

bool RegisterChip::Read(uint8_t* data, size_t length, Ticks now) {
  if (inReset_) return false;
  for (size_t i = 0; i < length; ++i) {
    if (pointer_ >= count_) return false;
    data[i] = OnRead(pointer_, now);
    pointer_ = NextRegister(pointer_);
  }
  return true;
}

void RegisterChip::SetReset(bool held) {
  if (held && !inReset_) {
    regs_ = defaults_;
    pointer_ = 0;
    OnReset();
  }
  inReset_ = held;
}

}  // namespace sim
