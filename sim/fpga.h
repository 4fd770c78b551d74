// The board FPGA's control registers at 8-bit address 0x20 on bus 0. They tell the
// stream generator what to send and switch it between work and idle.
#pragma once

#include <cstdint>

#include "sim/input_signal.h"
#include "sim/register_chip.h"
#include "sim/stream_generator.h"

namespace sim {

constexpr uint8_t kFpgaAddress = 0x20;

class Fpga : public RegisterChip {
 public:
  enum : uint8_t {
    kVersion = 0x00,
    kResolution = 0x01,  // input resolution index
    kRate = 0x02,        // input frame-rate code
    kSysCtl = 0x05,      // bit 1: work (streaming) / idle
    kColour = 0x06,      // colour-format code; bit 2 a flag of the capture path
    kAudioFormat = 0x07, // byte order of the audio input: 0x0F little-endian, else big
    kPattern = 0x08,     // 0x03 internal test pattern on, 0x01 off
    kScaler = 0x22,      // bit 0: frame-rate halving
  };
  static constexpr uint8_t kWorkBit = 0x02;

  explicit Fpga(uint8_t version = 0x21);

  void SetInput(const InputSignal& input, Ticks now);
  const InputSignal& Input() const { return input_; }
  bool WorkMode() const { return (Get(kSysCtl) & kWorkBit) != 0; }
  // The bytes the FPGA sends its test pattern in, each burst one transfer of the
  // bridge: 16376 before version 39 (the version register holds two BCD digits), from
  // then on as many as the host's transfer takes (0).
  size_t TestPatternBurst() const;
  static constexpr size_t kSmallTestBurst = 16376;
  // What the registers and the input ask the generator for.
  StreamConfig Wanted() const;
  StreamGenerator& Generator() { return generator_; }
  const StreamGenerator& Generator() const { return generator_; }

 protected:
  void OnWrite(uint8_t reg, uint8_t value, Ticks now) override;

 private:
  void Apply(Ticks now);

  InputSignal input_;
  StreamGenerator generator_;
};

}  // namespace sim
