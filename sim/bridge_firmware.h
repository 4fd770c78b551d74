// The USB bridge's firmware: command packets from the command pipe, replies for the
// response pipe, I2C on two buses, GPIO lines, SPI flash and GPIF reset.
//
// Failure policy (ours; the host cannot tell a NAK from other failures anyway): a
// command that fails, is malformed or unknown stalls its command-pipe transfer,
// except a command that has a reply, which gets a zero-length reply instead. A
// failed I2C write therefore stalls; a failed I2C read answers with no bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/i2c.h"
#include "sim/spi_flash.h"
#include "sim/usb_device.h"

namespace sim {

enum BridgeCommand : uint8_t {
  kCmdI2cWrite0 = 1,         // code, address >> 1, mode, data...
  kCmdI2cRead0 = 2,          // code, address >> 1, write length, read length, write data...
  kCmdI2cWrite1 = 3,
  kCmdI2cRead1 = 4,
  kCmdSetGpio = 11,          // code, gpio, direction, value
  kCmdFlashWrite = 13,       // code, selector, page high, page low, count high, count low, data
  kCmdFlashRead = 14,        // code, selector, page high, page low, count high, count low
  kCmdFlashEraseSector = 15, // code, selector, sector; also code, count, count x 5 table bytes
  kCmdFlashEraseChip = 16,   // code, selector
  kCmdGpifReset = 20,
  kCmdFlashWriteStatus = 21, // code, value
  kCmdFlashReadStatus = 22,
};

// Both flashes answer at this selector; the buffer pins decide which one it reaches.
constexpr uint8_t kFlashSelector = 2;
// The FX3's GPIO lines are 0..60.
constexpr int kGpioLines = 61;
// Firmware revisions from this one on know the register table form of code 15.
constexpr uint16_t kRegisterTableRevision = 0x0102;
constexpr size_t kRegisterTableMax = 12;

struct GpioEvent {
  Ticks at;
  uint8_t gpio;
  bool output;
  uint8_t value;
  bool operator==(const GpioEvent&) const = default;
};

struct CommandRecord {
  Ticks at;
  std::vector<uint8_t> packet;
  bool stalled;  // the command-pipe transfer was stalled
};

class BridgeFirmware {
 public:
  struct Wiring {
    I2cBus* buses[2] = {nullptr, nullptr};
    std::function<SpiFlash*()> routedFlash;    // the flash the selector reaches now, or null
    std::function<void(Ticks)> linesChanged;   // a GPIO line changed direction or level
  };

  BridgeFirmware(uint16_t revision, Wiring wiring);

  // A packet arrived on the command pipe; false stalls the transfer. Any reply not
  // yet read is dropped first: the firmware keeps one reply buffer.
  bool Command(const uint8_t* packet, size_t length, Ticks now);

  // The reply waiting for the response pipe.
  bool HasReply() const { return hasReply_; }
  // Moves up to `max` reply bytes out; the reply is gone once all of it was read.
  size_t TakeReply(uint8_t* out, size_t max);

  // A line that is not driven reads low.
  bool GpioLevel(int gpio) const;
  bool GpioDriven(int gpio) const;
  const std::vector<GpioEvent>& GpioLog() const { return gpioLog_; }
  // The most recent commands, oldest first: a long capture polls the receivers about
  // 400 times a second, so the log keeps at most kCommandLogLimit of them (the older
  // half goes when it is full).
  static constexpr size_t kCommandLogLimit = size_t{1} << 16;
  const std::vector<CommandRecord>& CommandLog() const { return commandLog_; }
  void ClearLogs();
  uint32_t GpifResets() const { return gpifResets_; }

 private:
  bool Execute(const uint8_t* p, size_t n, Ticks now);
  bool I2cWrite(int bus, const uint8_t* p, size_t n, Ticks now);
  void I2cRead(int bus, const uint8_t* p, size_t n, Ticks now);
  bool SetGpio(const uint8_t* p, size_t n, Ticks now);
  bool FlashWrite(const uint8_t* p, size_t n);
  void FlashRead(const uint8_t* p, size_t n);
  bool Code15(const uint8_t* p, size_t n);
  bool FlashEraseChip(const uint8_t* p, size_t n);
  SpiFlash* Flash(uint8_t selector) const;
  void Reply(std::vector<uint8_t> bytes);

  uint16_t revision_;
  Wiring wiring_;
  struct Line {
    bool output = false;
    uint8_t value = 0;
  };
  Line lines_[kGpioLines];
  std::vector<GpioEvent> gpioLog_;
  std::vector<CommandRecord> commandLog_;
  std::vector<uint8_t> reply_;
  size_t replyRead_ = 0;
  bool hasReply_ = false;
  uint32_t gpifResets_ = 0;
};

}  // namespace sim
