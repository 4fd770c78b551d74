// The first board's HDMI receiver (an IT6603 at 8-bit address 0x90 on bus 0) as the
// driver sees it over I2C.
//
// What it reports comes from the configured HDMI input, along the path the driver
// programs: the source's +5 V shows on its port's bit (0x10 bit 0 port A, bit 3 port
// B); the TMDS clock, sync and the timing registers only while the port is selected
// (0x07 bit 4 set: port B), its termination is on (0x07 bits 2/3 clear), and neither
// the chip (0x05 bit 4) nor its HDMI core (0x05 bit 0) is held in reset. The timing
// registers (0x58 to 0x64) carry the input's figures (its own, or the CEA-861 / VESA
// DMT timing of its size and refresh) in TMDS clocks, vertical figures per field; the
// clock counter 0x64 is 3456000 / TMDS kHz. HDCP-encrypted content decrypts only once
// the key ROM was read (the 0x9B pulses of an RDROM reset; 0x92 low nibble reads 9):
// before, ECC errors latch and the picture is lost. The audio (0x8A, 0x84) and the
// AVI and audio InfoFrames (0xAC.., 0xDC..) come on an HDMI (not DVI) link; the audio
// path runs at the channel status's rate, or at the code forced in 0x7E while 0x77
// bit 6 is set, and a rate that is not the source's latches audio errors (0x15 bit 4).
//
// Interrupt status 0x13, 0x14, 0x15 latches on changes whatever the masks (0x16 to
// 0x18 only drive the interrupt pin, which the board does not wire); a 1 written to
// 0x19 bit 0 clears 0x13, bit 1 clears 0x14, bit 2 the ECC bit, bit 3 the audio error
// bits; conditions that last latch again at once.
//
// The output: the picture leaves the chip when the link is locked, nothing mutes it
// (0x89 bits 5 to 7, 0x20 bit 7) and the colour conversion (0x20 bits 1-0 and the
// matrix at 0x24) turns the source's colour into the output class 0x3D bits 7-6 (a
// wrong one gives no usable picture); the audio when group 0 is unmuted (0x89 bit 0)
// and the audio path runs without errors. The board feeds the FPGA from them.
//
// Its reset input is held only by the board's power-on reset: the driver resets the
// chip through register 0x05.
//
// Threads: the board calls every method with its mutex held.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/input_signal.h"
#include "sim/register_chip.h"

namespace sim {

constexpr uint8_t kIt6603Address = 0x90;

class HdmiReceiverIt6603 : public RegisterChip {
 public:
  HdmiReceiverIt6603();

  bool Write(const uint8_t* data, size_t length, Ticks now) override;
  bool Read(uint8_t* data, size_t length, Ticks now) override;

  void SetInput(const InputSignal& input, Ticks now);

  // What leaves the chip for the FPGA.
  bool VideoOut() const { return videoOut_; }
  bool AudioOut() const { return audioOut_; }
  // Called (board mutex held) when VideoOut or AudioOut changes.
  void SetOutputListener(std::function<void(Ticks)> listener) { listener_ = std::move(listener); }

  // What a source may do besides its picture: AV mute; a channel status that names
  // another sampling rate than it sends (0: the true rate); a wrong AVI checksum.
  void SetAvMute(bool on, Ticks now);
  void SetChannelStatusRate(uint32_t rate, Ticks now);
  void BreakAviChecksum(bool on, Ticks now);
  // What the model sends: header, checksum and payload as the chip holds them.
  std::vector<uint8_t> AviInfoFrame() const;
  std::vector<uint8_t> AudioInfoFrame() const;

  // Bus reads of a register since the model was built (tests).
  uint64_t Reads(uint8_t reg) const { return reads_[reg]; }
  bool KeysLoaded() const { return keysLoaded_; }

 protected:
  uint8_t OnRead(uint8_t reg, Ticks now) override;
  void OnWrite(uint8_t reg, uint8_t value, Ticks now) override;
  void OnReset() override;

 private:
  struct Link;
  Link Measure() const;
  void Update(Ticks now);
  bool ColourConversionRight(const Link& link) const;

  InputSignal input_;
  uint32_t channelStatusRate_ = 0;
  bool avMute_ = false;
  bool badAviChecksum_ = false;
  bool keysLoaded_ = false;
  uint8_t last9B_ = 0;
  // Raw conditions as last seen, for the latches.
  bool was5V_ = false, wasLocked_ = false, wasHdmi_ = false, wasMute_ = false;
  uint64_t lastMode_ = 0;
  std::vector<uint8_t> lastAvi_, lastAudio_;
  uint8_t status_[3] = {};  // 0x13, 0x14, 0x15
  bool videoOut_ = false, audioOut_ = false;
  bool updating_ = false;
  Ticks lastNow_ = 0;
  std::function<void(Ticks)> listener_;
  uint64_t reads_[256] = {};
};

}  // namespace sim
