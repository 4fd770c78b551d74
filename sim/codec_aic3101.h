// The second board's audio codec (a TI AIC3101) as the driver sees it: page-0
// registers at 8-bit address 0x30 on I2C bus 1, the software-reset register and a
// reset input (expander pin 0.5, active low). Only page 0 is modelled: the driver
// never selects another page. Every register write is logged in order.
//
// The first board carries the same kind at the same place, without a reset line; its
// line-in audio reaches the FPGA only through it (SendsAudio): the codec must clock
// the audio bus itself, from its PLL, and pass both ADC channels unmuted. The PLL
// ratios and the line-input routes are not modelled (that board's driver leaves the
// routes at their defaults: the line input is taken to reach the ADC by wiring).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sim/register_chip.h"

namespace sim {

constexpr uint8_t kCodecAddress = 0x30;

class CodecAic3101 : public RegisterChip {
 public:
  enum : uint8_t {
    kSoftwareReset = 1,  // bit 7 resets every register; reads back 0
    kPllA = 3,           // bit 7 PLL enabled
    kInterfaceA = 8,     // bits 7:6 bit and word clocks driven by the codec
    kLeftAdcPga = 15,    // bit 7 mute, bits 6:0 gain
    kRightAdcPga = 16,
    kLine1LToLeftAdc = 19,  // line-input route and input level
    kLine1RToRightAdc = 22,
  };
  static constexpr size_t kRegisters = 128;
  static constexpr uint8_t kPllEnable = 0x80;
  static constexpr uint8_t kClocksOut = 0xC0;
  static constexpr uint8_t kPgaMute = 0x80;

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

  // Whether line-in audio leaves the codec for the FPGA: out of reset, the PLL on, the
  // bit and word clocks driven, both ADC PGAs unmuted. A muted channel would carry
  // silence; the model, which has no silent stream, sends no audio then.
  bool SendsAudio() const;
  // Called after every register write that changes SendsAudio (a reset by the
  // reset register among them; the reset line is wired only where nobody listens).
  void SetChangeListener(std::function<void(Ticks)> listener) { listener_ = std::move(listener); }

 protected:
  void OnWrite(uint8_t reg, uint8_t value, Ticks now) override;
  void OnReset() override { ++resets_; }

 private:
  void Changed(Ticks now);

  std::vector<Write> writes_;
  uint32_t resets_ = 0;
  bool sends_ = false;
  std::function<void(Ticks)> listener_;
};

}  // namespace sim
