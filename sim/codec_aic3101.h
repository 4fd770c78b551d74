// The second board's audio codec (a TI AIC3101) as the driver sees it: page-0
// registers at 8-bit address 0x30 on I2C bus 1, the software-reset register and a
// reset input (expander pin 0.5, active low). Only page 0 is modelled: the driver
// never selects another page. Every register write is logged in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/register_chip.h"

namespace sim {

constexpr uint8_t kCodecAddress = 0x30;

class CodecAic3101 : public RegisterChip {
 public:
  enum : uint8_t {
    kSoftwareReset = 1,  // bit 7 resets every register; reads back 0
    kLeftAdcPga = 15,    // bit 7 mute, bits 6:0 gain
    kRightAdcPga = 16,
    kLine1LToLeftAdc = 19,  // line-input route and input level
    kLine1RToRightAdc = 22,
  };
  static constexpr size_t kRegisters = 128;

  struct Write {
    Ticks at;
    uint8_t reg;
    uint8_t value;
  };

  CodecAic3101();

  const std::vector<Write>& WriteLog() const { return writes_; }
  void ClearWriteLog() { writes_.clear(); }
  // Resets by the reset line or the reset register since construction.
  uint32_t ResetCount() const { return resets_; }

 protected:
  void OnWrite(uint8_t reg, uint8_t value, Ticks now) override;
  void OnReset() override { ++resets_; }

 private:
  std::vector<Write> writes_;
  uint32_t resets_ = 0;
};

}  // namespace sim
