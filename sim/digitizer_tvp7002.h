// The first board's analog video digitizer (a TI TVP7002) as the driver sees it: 0x60
// registers at 8-bit address 0xB8 on I2C bus 0. The component and VGA connectors reach
// it through the video amplifier.
//
// What the driver reads is derived from the configured input's timing figures (the
// input's own, or the CEA-861 / VESA DMT timing of its size and refresh, as
// sim::TimingOf gives them) and from what the driver programmed:
// - sync status 0x14: bit 7 HSYNC and bit 4 VSYNC activity (a VGA source's separate
//   syncs), bit 1 sync-on-green activity (a component source's sync on Y);
// - lines per frame 0x37 (low) and 0x38 bits 3:0 (high), 0x38 bit 5 set for a
//   progressive input; VSYNC width 0x3C in lines; clocks per line 0x39 (low) and 0x3A
//   bits 3:0 (high), counted at 6.44 MHz, the measuring clock that the driver's
//   figures for the 50 Hz television lines imply.
// Each is seen only along the path the driver sets up, as on the board: the chip
// powered (0x0F bit 1), the video and sync-on-green inputs on channel A where the
// board wires the connectors (0x19 all fields 0), and for VGA the HSYNC / VSYNC pair of
// the connector selected (0x1A bits 1:0 = 2). Otherwise nothing is measured.
//
// The picture is judged, not generated: Output() says whether the sampling clock (PLL
// divider 0x01/0x02 and VCO range 0x03 bits 7:6), the active window (0x40..0x43 from
// HSYNC, 0x44..0x47 vertical offsets and blanking per field), the outputs (0x17 bit 0
// clear) and the colour conversion (0x18 bit 4 with the coefficients at 0x4A..0x5B,
// compared with BT.601 / BT.709 computed from their luma weights) fit the input. The
// model reads no other register. A window of the input's size placed elsewhere than
// its timing puts the active picture samples the picture moved, as the chip does: its
// first column is `start` pixels after HSYNC, its first line (blanking - offset) lines
// after VSYNC, against HSYNC + back porch and VSYNC + back porch of the timing; the
// rest of the line or field it takes in is blanking, black. The board hands the FPGA
// the input's picture, moved so, while the verdict is good (and the analog path is
// selected), and no video otherwise; the change listener tells it when a register was
// written.
//
// Power-on values: powered down (0x0F = 0x2C) with the outputs off (0x17 = 0x01), so
// nothing shows before the driver initialises the chip.
//
// Threads: the board calls the bus side with its mutex held; a test reads the
// registers and logs only while the board is still.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sim/input_signal.h"
#include "sim/register_chip.h"

namespace sim {

constexpr uint8_t kDigitizerAddress = 0xB8;

class DigitizerTvp7002 : public RegisterChip {
 public:
  enum : uint8_t {
    kPllDividerHigh = 0x01,  // divider bits 11:4
    kPllDividerLow = 0x02,   // bits 7:4: divider bits 3:0
    kPllControl = 0x03,      // bits 7:6 VCO range
    kPowerControl = 0x0F,
    kSyncStatus = 0x14,
    kOutputControl = 0x17,
    kCscControl = 0x18,
    kInputMux1 = 0x19,
    kInputMux2 = 0x1A,
    kLinesLow = 0x37,
    kLinesHigh = 0x38,
    kClocksLow = 0x39,
    kClocksHigh = 0x3A,
    kVsyncWidth = 0x3C,
    kWindowStartLow = 0x40,  // 0x40/0x41 start, 0x42/0x43 stop (pixels from HSYNC)
    kVblankOffset = 0x44,    // 0x44/0x45: fields 0 and 1
    kVblankLines = 0x46,     // 0x46/0x47: fields 0 and 1
    kCscCoefficients = 0x4A, // 18 bytes
  };
  static constexpr size_t kRegisters = 0x60;
  static constexpr double kMeasureClockHz = 6.44e6;
  enum : uint8_t { kHsyncActive = 0x80, kVsyncActive = 0x10, kSogActive = 0x02, kProgressive = 0x20 };

  // What the colour conversion does with the picture.
  enum class Conversion { None, Bt601, Bt709, Other };
  struct Picture {
    bool synced = false;       // powered, input on the path, syncs seen
    bool outputs = false;      // outputs enabled
    bool clockLocked = false;  // divider = the input's total pixels, VCO range covers the clock
    bool windowRight = false;  // active window and vertical blanking as the input's timing
    // A window of the input's size, both fields alike, within the line and taking in
    // part of the picture; it samples the picture moved by (shiftX, shiftY): pixels and
    // frame lines it starts late (negative: early).
    bool windowFits = false;
    int32_t shiftX = 0;
    int32_t shiftY = 0;
    Conversion conversion = Conversion::None;
    bool coloursRight = false; // VGA converted by a standard matrix, component not converted
    bool Good() const { return synced && outputs && clockLocked && windowFits && coloursRight; }
  };

  struct Access {
    Ticks at;
    bool write;
    uint8_t reg;
    uint8_t value;  // written, or what the chip answered
  };

  // `input` gives the signal on the board's connectors when the chip looks at it.
  explicit DigitizerTvp7002(std::function<InputSignal()> input);

  Picture Output() const;
  // The sampling clock the PLL makes for the input as programmed (0 without sync).
  double SamplingClockHz() const;
  // True when the chip is powered and its outputs are on.
  bool Running() const;
  // Called (board mutex held) after every register write over the bus.
  void SetChangeListener(std::function<void(Ticks)> listener) { listener_ = std::move(listener); }

  const std::vector<Access>& AccessLog() const { return log_; }
  void ClearAccessLog() { log_.clear(); }

 protected:
  uint8_t OnRead(uint8_t reg, Ticks now) override;
  void OnWrite(uint8_t reg, uint8_t value, Ticks now) override;

 private:
  // The kind of sync the chip sees with the input as routed; InputKind::None when none.
  InputKind SyncSeen() const;
  uint8_t Measured(uint8_t reg) const;
  Conversion ConversionNow() const;

  std::function<InputSignal()> input_;
  std::function<void(Ticks)> listener_;
  std::vector<Access> log_;
};

}  // namespace sim
