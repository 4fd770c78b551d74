// The second board's HDMI / analog receiver (ADV7604 register maps) as the driver
// sees it over I2C bus 0. The IO map answers at 0x40; every other map answers only
// once the driver has programmed its address into the IO map (bits 7:1 of IO 0xF3 to
// 0xFE), and none answers while the reset line is held.
//
// What the driver reads is derived from the configured input's timing figures
// (InputSignal::timing, or the CEA-861 / VESA DMT timing of its size and refresh):
// the HDMI port, +5 V, TMDS clock, PLL and lock bits, TMDS frequency, the horizontal
// and vertical timing registers (horizontal in un-repeated pixels, vertical totals in
// half lines), deep colour, audio N/CTS and channel status, the AVI and audio
// InfoFrames, the analog SSPD/STDI results from the line frequency, and the EDID
// memory the driver writes. An analog input is seen only along the path the driver
// routes it: the AFE input mux and sync channel 1's sources (IO 0x07, CP 0x85). Status bits are edge-latched in interrupt groups of
// {raw, latched, clear, mask line 1, mask line 0} registers; a change latches only
// the bits that one of the group's two masks enables, and a 1 written to the clear
// register clears its latched bit. The CP lock bit (IO 0x42.4) follows the sync
// channel IO 0x12 bit 7 selects (1, the measuring one, when set; set from reset).
//
// Threads: the board calls every method with its mutex held (bus transfers, the reset
// line, SetInput); a test reads the registers only while the board is still.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "sim/i2c.h"
#include "sim/input_signal.h"
#include "sim/register_chip.h"
#include "sim/standard_timings.h"

namespace sim {

constexpr uint8_t kReceiverIoAddress = 0x40;

class AdvReceiver {
 public:
  enum class Map : uint8_t { Io, Cec, InfoFrame, Esdp, Dpp, Afe, Repeater, Edid, Hdmi, Test, Cp, Vdp, Avlink };
  static constexpr int kMapCount = 13;

  // One register write that reached a map (a block write is one entry).
  struct Write {
    Ticks at;
    uint8_t address;  // 8-bit bus address it was sent to
    Map map;
    uint8_t reg;
    std::vector<uint8_t> bytes;
  };

  // Attaches the IO map to `bus`; the other maps follow their programmed addresses.
  explicit AdvReceiver(I2cBus* bus);
  ~AdvReceiver();

  // The chip the reset line acts on (holding it returns every map to its defaults and
  // forgets their addresses).
  RegisterChip* ResetInput();
  bool InReset() const;
  uint32_t ResetCount() const { return resets_; }

  void SetInput(const InputSignal& input, Ticks now);

  // The bus address a map answers on, -1 while unprogrammed.
  int AddressOf(Map map) const;
  // Registers as stored (for tests; hold the board still).
  uint8_t Get(Map map, uint8_t reg) const;
  void Set(Map map, uint8_t reg, uint8_t value);
  // The EDID memory (two 256-byte segments) as the driver wrote it.
  const std::vector<uint8_t>& EdidMemory() const { return edid_; }
  // What the model sends: the AVI and audio InfoFrames as header + checksum + payload,
  // N and CTS, and the 5 channel-status bytes.
  std::vector<uint8_t> AviInfoFrame() const;
  std::vector<uint8_t> AudioInfoFrame() const;
  uint32_t AudioN() const;
  uint32_t AudioCts() const;
  std::vector<uint8_t> ChannelStatus() const;
  // Successive CTS reads return CTS + offsets[k mod n] (an audio clock that wanders).
  void SetCtsJitter(std::vector<int32_t> offsets);
  // What an HDMI source may send besides its picture: AV mute (IO 0x65.5), and the
  // packets other than the AVI and audio InfoFrames, by HDMI packet type (0x81
  // vendor-specific, 0x83 SPD, 0x85 MPEG source, 0x04 ACP, 0x05 ISRC1, 0x06 ISRC2,
  // 0x0A gamut): 3 header bytes and the payload, placed where the InfoFrame map shows
  // them; empty stops it. Sent only on a locked HDMI (not DVI) link; the received
  // bit (IO 0x60, gamut IO 0x65.0) is set while it is sent, and new contents set the
  // new-packet bits (IO 0x75, gamut IO 0x7A.0; InfoFrames also IO 0x84).
  void SetAvMute(bool on);
  void SendPacket(uint8_t type, std::vector<uint8_t> bytes);

  const std::vector<Write>& WriteLog() const { return writes_; }
  void ClearWriteLog() { writes_.clear(); }

 private:
  class MapChip;
  struct Derived;

  void OnMapWrite(Map map, uint8_t reg, uint8_t value, Ticks now);
  uint8_t OnMapRead(Map map, uint8_t reg);
  void LogWrite(Map map, const uint8_t* data, size_t length, Ticks now);
  void OnReset();
  void Reattach(Map map, uint8_t value);
  // Recomputes every derived register from the input and the registers the driver set,
  // latching the status bits whose raw bits changed.
  void Update();
  void Latch(uint8_t statusReg, uint8_t bits);
  // The analog input reaches sync channel 1: the AFE channels on the board's analog
  // pins and the channel's sync sources as its kind of sync needs them.
  bool AnalogSeen() const;
  static bool SameMode(const VideoTiming& a, const VideoTiming& b, const InputSignal& x, const InputSignal& y);

  I2cBus* bus_;
  std::unique_ptr<MapChip> maps_[kMapCount];
  int addresses_[kMapCount];
  InputSignal input_;
  std::vector<uint8_t> edid_;
  std::vector<int32_t> ctsJitter_;
  bool avMute_ = false;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> packets_;  // by type, as sent
  size_t ctsReads_ = 0;
  uint32_t heldCts_ = 0;  // the CTS of the read in progress
  bool ctsHeld_ = false;
  uint32_t resets_ = 0;
  bool updating_ = false;
  bool retraining_ = false;  // a mode change in progress: no lock for one update
  std::unique_ptr<Derived> last_;
  std::vector<Write> writes_;
};

}  // namespace sim
