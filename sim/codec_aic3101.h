// The second board's audio codec (a TI AIC3101) as the driver sees it: page-0
// registers at 8-bit address 0x30 on I2C bus 1, the software-reset register and a
// reset input (expander pin 0.5, active low). Only page 0 is modelled: the driver
// never selects another page. Every register write is logged in order.
//
// The first board carries the same kind at the same place, without a reset line; its
// line-in audio reaches the FPGA only through it (SendsAudio): the codec must clock
// the audio bus itself, from its PLL, and pass both ADC channels unmuted. On both
// boards the line input is sampled at the ADC's rate (AdcRate), whatever rate the
// source's sound had. The PLL ratios and the line-input routes are not modelled (the
// PLL is taken to give the reference rate it is chosen for; that board's driver
// leaves the routes at their defaults: the line input is taken to reach the ADC by
// wiring).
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
    kSampleRate = 2,     // bits 7:4 the ADC's rate: the reference rate over 1, 1.5 ... 6
    kPllA = 3,           // bit 7 PLL enabled
    kDatapath = 7,       // bit 7 a 44.1 kHz reference rate (else 48 kHz)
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
  static constexpr uint8_t kReference44k1 = 0x80;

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
  // Samples per second of the ADC: the reference rate (48000, or 44100 with kDatapath
  // bit 7) over the divider register 2 bits 7:4 select (n: 1 + n / 2; the reserved
  // codes above 10 as 10).
  uint32_t AdcRate() const;
  // Called after every register write that changes SendsAudio or AdcRate (a reset by
  // the reset register among them; a reset by the line is not told).
  void SetChangeListener(std::function<void(Ticks)> listener) { listener_ = std::move(listener); }

 protected:
  void OnWrite(uint8_t reg, uint8_t value, Ticks now) override;
  void OnReset() override { ++resets_; }

 private:
  void Changed(Ticks now);

  std::vector<Write> writes_;
  uint32_t resets_ = 0;
  bool sends_ = false;
  uint32_t rate_ = 48000;
  std::function<void(Ticks)> listener_;
};

}  // namespace sim
