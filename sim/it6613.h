// The first board's HDMI output transmitter (IT6613 registers, bus 0 at 0x98) and the
// display a test plugs on its output.
//
// Register 0x0F selects bank 0 or 1 for every other register. What the driver reads
// comes from the display and from what it programmed: the hot-plug bit (0x0E.6) and
// its latched change (0x06.0, unless masked by 0x09.0), the video-stable bit (0x0E.4:
// a display, and the video reset 0x04.3 released), the DDC master (0x10 to 0x17: an
// EDID read only while the driver holds the master, 0x05.1, from the display's bytes
// at segment x 256 + offset; a display that is absent, or a block it fails, gives an
// error status), and the measured CTS (bank 1 0x35.7-4, 0x36, 0x37) from the TMDS
// clock, the N the driver wrote and the audio rate at the chip's input, while the
// audio runs (HDMI mode, audio reset 0x04 bits 2 and 4 released).
//
// Shortcut: the audio rate and the pixel clock at the chip's input are the board
// input's (SetInput); the first board's receiver, which sends them on, is not asked.
//
// Threads: the board calls it with its mutex held; the test-facing calls take the
// model's own mutex, so a test may call them at quiescence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "sim/i2c.h"
#include "sim/input_signal.h"

namespace sim {

constexpr uint8_t kTransmitterAddress = 0x98;
constexpr size_t kEdidBlock = 128;

// A display on the HDMI output.
struct Display {
  std::vector<uint8_t> edid;       // the blocks as the display stores them, 128 bytes each
  std::vector<int> failingBlocks;  // a DDC read that touches one of these blocks fails
};

// What the transmitter sends to the display.
struct TransmitterOutput {
  bool linkOn = false;  // TMDS driver on and video reset released
  bool hdmi = false;    // HDMI signalling (else DVI)
  bool avMute = false;
  // Type, version, length, checksum, then the payload (13 and 10 bytes); empty when
  // the frame is not sent (DVI, or its packet not enabled).
  std::vector<uint8_t> avi;
  std::vector<uint8_t> audio;
  bool audioOn = false;  // audio reset released and a channel enabled
  uint32_t n = 0;
  // Bank-1 registers 0x91, 0x92, 0x93, 0x94, 0x98, 0x99.
  std::array<uint8_t, 6> channelStatus{};
  uint8_t inputClass = 0;  // 0x70 bits 7-6: 0 RGB, 1 4:2:2, 2 4:4:4
  uint8_t cscKind = 0;     // 0x72 bits 1-0: 0 bypass, 2 RGB to YCbCr, 3 YCbCr to RGB
  uint8_t cscMatrixFirst = 0;  // 0x76, the matrix's first byte
};

class HdmiTransmitter : public I2cDevice {
 public:
  HdmiTransmitter();

  bool Write(const uint8_t* data, size_t length, Ticks now) override;
  bool Read(uint8_t* data, size_t length, Ticks now) override;

  // The board's input: its pixel clock and audio rate reach the chip.
  void SetInput(const InputSignal& input);

  // ---- test API (own mutex) ----
  void PlugDisplay(const Display& display);
  void UnplugDisplay();
  bool DisplayConnected() const;
  // The DDC bus hangs (0x06.2) until the driver aborts it.
  void HangDdc();
  // A nonzero value replaces the measured CTS (a wandering or broken audio clock).
  void SetCtsOverride(uint32_t cts);
  TransmitterOutput Output() const;
  uint8_t Bank0(uint8_t reg) const;
  uint8_t Bank1(uint8_t reg) const;
  // EDID blocks whose reads began, in order (segment x 2 + offset / 128).
  std::vector<int> BlocksRead() const;
  // Reads of the system status register 0x0E (each tick reads it first).
  uint64_t StatusReads() const;

 private:
  uint8_t ReadReg(uint8_t reg);
  void WriteReg(uint8_t reg, uint8_t value);
  void DdcCommand(uint8_t command);
  uint32_t Cts() const;
  bool VideoStable() const;

  mutable std::mutex mutex_;
  std::array<uint8_t, 256> bank0_{};
  std::array<uint8_t, 256> bank1_{};
  uint8_t pointer_ = 0;
  bool connected_ = false;
  Display display_;
  uint8_t interrupts_ = 0;  // 0x06
  uint8_t ddcStatus_ = 0x80;
  std::deque<uint8_t> fifo_;
  bool ddcHung_ = false;
  uint32_t ctsOverride_ = 0;
  uint64_t pixelClock_ = 148500000;
  uint32_t audioRate_ = 48000;
  std::vector<int> blocksRead_;
  uint64_t statusReads_ = 0;
};

}  // namespace sim
