// The frame-rate converter (VX8897) that some boards carry between the receiver and
// the FPGA: 256 registers at 8-bit address 0x30 on bus 0, a reset input (expander pin
// 0.4, active low; held, the chip answers nothing and forgets its registers), and a
// commit register that makes a written configuration take effect.
//
// Commit (register 0x01): 0x00 opens a configuration, 0xA5 commits it, but only when
// at least 50 ms have passed since the last register write after the opening (the
// chip needs them to take the settings in); an earlier 0xA5 is ignored and the
// configuration stays open. Opening one stops the program in effect.
//
// Of the committed registers the model reads just what decides its output (the
// board's converter configuration places them there; the chip's other registers are
// taken as they come):
//   0x17 bit 7         the video is 24-bit 4:4:4 (RGB); clear, 4:2:2
//   0x86/0x87, 0x88/0x89  active width and height, low byte first
//   0xF0 bit 0         the output has half the input's frame rate; clear, the same
// The board's path switch (expander pin 0.3: 1 through the converter, 0 past it)
// decides whether the FPGA sees this output at all.
#pragma once

#include <cstdint>

#include "sim/input_signal.h"
#include "sim/register_chip.h"

namespace sim {

constexpr uint8_t kConverterAddress = 0x30;

class Vx8897 : public RegisterChip {
 public:
  enum : uint8_t {
    kCommit = 0x01,
    kColour = 0x17,
    kWidthLow = 0x86,
    kWidthHigh = 0x87,
    kHeightLow = 0x88,
    kHeightHigh = 0x89,
    kRate = 0xF0,
    // Colour adjustment, which the model does not apply to the picture.
    kBrightness = 0x31,
    kContrast = 0x32,
    kSaturation = 0x33,
    kHue = 0x34,  // bits 5..0
  };
  static constexpr uint8_t kOpen = 0x00;
  static constexpr uint8_t kDone = 0xA5;
  static constexpr uint8_t kColourRgbBit = 0x80;
  static constexpr uint8_t kRateHalveBit = 0x01;
  static constexpr Ticks kSettle = 500'000;  // 50 ms

  // What a commit put in effect.
  struct Program {
    bool valid = false;  // false: nothing committed since reset or the last opening
    uint32_t width = 0;
    uint32_t height = 0;
    bool rgb = false;
    bool halve = false;
    bool operator==(const Program&) const = default;
  };

  Vx8897();

  const Program& Committed() const { return committed_; }
  // Commits taken and commits ignored for coming too early (or with nothing open).
  uint32_t Commits() const { return commits_; }
  uint32_t IgnoredCommits() const { return ignored_; }

  // The video the converter hands on for `input`, which reaches it over a 24-bit
  // 4:4:4 pixel bus when `fullPixelBus`, else a 4:2:2 one. A committed program whose
  // size and pixel format match a progressive input gives that input at its rate,
  // halved or kept; anything else gives no video (kind None).
  InputSignal Output(const InputSignal& input, bool fullPixelBus) const;

 protected:
  void OnWrite(uint8_t reg, uint8_t value, Ticks now) override;
  void OnReset() override;

 private:
  Program Decode() const;

  Program committed_;
  bool open_ = false;
  Ticks lastWrite_ = 0;  // the opening or the last register write after it
  uint32_t commits_ = 0;
  uint32_t ignored_ = 0;
};

}  // namespace sim
