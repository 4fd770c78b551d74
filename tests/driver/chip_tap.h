// Sits at a chip's address on the simulated bus in front of its model and records
// every access that reaches the chip: a register write, or the write of a register
// number followed by a one-byte read. The board calls it under its own lock; the log
// has a lock of its own for the test thread that reads it.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/i2c.h"

namespace drivertest {

// One access that reached the chip (`value` is what was written or what the chip
// answered), with the bus's time.
struct TappedAccess {
  bool write;
  uint8_t reg;
  uint8_t value;
  sim::Ticks at;
};

class ChipTap : public sim::I2cDevice {
 public:
  explicit ChipTap(sim::I2cDevice* inner) : inner_(inner) {}
  bool Write(const uint8_t* data, size_t length, sim::Ticks now) override {
    std::lock_guard lock(mutex_);
    if (length == 1) pending_ = data[0];
    if (length == 2) log_.push_back({true, data[0], data[1], now});
    return inner_->Write(data, length, now);
  }
  bool Read(uint8_t* data, size_t length, sim::Ticks now) override {
    std::lock_guard lock(mutex_);
    const bool ok = inner_->Read(data, length, now);
    if (ok && length == 1) log_.push_back({false, pending_, data[0], now});
    return ok;
  }
  // Every access since the last call, oldest first.
  std::vector<TappedAccess> Take() {
    std::lock_guard lock(mutex_);
    std::vector<TappedAccess> taken;
    taken.swap(log_);
    return taken;
  }

 private:
  std::mutex mutex_;
  sim::I2cDevice* inner_;
  uint8_t pending_ = 0;
  std::vector<TappedAccess> log_;
};

}  // namespace drivertest
