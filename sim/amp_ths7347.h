// The first board's video amplifier (a TI THS7347) between the analog connectors and
// the digitizer: registers 0..7 at 8-bit address 0x58 on I2C bus 0. The model knows the
// channel settings the board uses, 0x06 for an RGB (VGA) source and 0x04 for a
// component one, on channels 1 to 3 (registers 1 to 3), and the sync channel's setting
// 0x61 (register 4). It passes the syncs whatever it is set to, so a wrong setting
// spoils only the picture's levels, which Setting() reports: the board gives the FPGA
// no analog picture while it is not set for the source's kind. Every write is logged
// and told to the change listener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sim/input_signal.h"
#include "sim/register_chip.h"

namespace sim {

constexpr uint8_t kAmplifierAddress = 0x58;

class AmplifierThs7347 : public RegisterChip {
 public:
  static constexpr size_t kRegisters = 8;
  enum : uint8_t { kChannelRgb = 0x06, kChannelComponent = 0x04, kSyncChannel = 0x61 };

  struct Write {
    Ticks at;
    uint8_t reg;
    uint8_t value;
  };

  AmplifierThs7347() : RegisterChip(kRegisters) {}

  // The source kind the three video channels and the sync channel are set for: Vga,
  // Component, or None when they are not all set for one kind.
  InputKind Setting() const;

  const std::vector<Write>& WriteLog() const { return writes_; }
  void ClearWriteLog() { writes_.clear(); }
  // Called (board mutex held) after every register write over the bus.
  void SetChangeListener(std::function<void(Ticks)> listener) { listener_ = std::move(listener); }

 protected:
  void OnWrite(uint8_t reg, uint8_t value, Ticks now) override {
    writes_.push_back({now, reg, value});
    if (listener_) listener_(now);
  }

 private:
  std::vector<Write> writes_;
  std::function<void(Ticks)> listener_;
};

}  // namespace sim
