/*
 * Runs the bridge's command packets. Command drops any unread reply, dispatches on the first byte
 * through Execute to the I2C, GPIO, flash and GPIF handlers, then logs the packet with whether it
 * stalled. Handlers that answer store their bytes with Reply, and TakeReply hands them to the
 * response pipe over as many reads as needed. I2C goes to the wired buses, flash commands reach
 * whichever flash routedFlash returns at that moment, and every GPIO change is reported through
 * linesChanged.
 */
#include "sim/bridge_firmware.h"

#include <algorithm>
#include <utility>

namespace sim {
namespace {

// Big-endian: bytes {0x01, 0x02} give 0x0102.
uint32_t Be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

}  // namespace

BridgeFirmware::BridgeFirmware(uint16_t revision, Wiring wiring)
    : revision_(revision), wiring_(std::move(wiring)) {}

bool BridgeFirmware::Command(const uint8_t* packet, size_t length, Ticks now) {
  reply_.clear();
  replyRead_ = 0;
  hasReply_ = false;
  // An empty packet never reaches Execute, which reads p[0]; it is logged as stalled.
  const bool ok = length > 0 && Execute(packet, length, now);
  // A full log loses its oldest half in one erase: at 65536 entries, 32768 go and the new record
  // makes 32769.
  if (commandLog_.size() >= kCommandLogLimit) {
    commandLog_.erase(commandLog_.begin(), commandLog_.begin() + kCommandLogLimit / 2);
  }
  commandLog_.push_back({now, std::vector<uint8_t>(packet, packet + length), !ok});
  return ok;
}

bool BridgeFirmware::Execute(const uint8_t* p, size_t n, Ticks now) {
  switch (p[0]) {
    case kCmdI2cWrite0: return I2cWrite(0, p, n, now);
    case kCmdI2cWrite1: return I2cWrite(1, p, n, now);
    // Reads never stall: a failed or malformed read answers with an empty reply instead.
    case kCmdI2cRead0: I2cRead(0, p, n, now); return true;
    case kCmdI2cRead1: I2cRead(1, p, n, now); return true;
    case kCmdSetGpio: return SetGpio(p, n, now);
    case kCmdFlashWrite: return FlashWrite(p, n);
    case kCmdFlashRead: FlashRead(p, n); return true;
    case kCmdFlashEraseSector: return Code15(p, n);
    case kCmdFlashEraseChip: return FlashEraseChip(p, n);
    case kCmdGpifReset:
      if (n != 1) return false;
      // Restarts the bridge's parallel-port state machine; the stream itself comes
      // from the FPGA and goes on.
      ++gpifResets_;
      return true;
    case kCmdFlashWriteStatus: {
      SpiFlash* flash = Flash(kFlashSelector);
      return n == 2 && flash != nullptr && flash->WriteStatus(p[1]);
    }
    case kCmdFlashReadStatus: {
      SpiFlash* flash = Flash(kFlashSelector);
      if (n == 1 && flash != nullptr) {
        Reply({flash->Status()});
      } else {
        Reply({});
      }
      return true;
    }
    default: return false;
  }
}

bool BridgeFirmware::I2cWrite(int bus, const uint8_t* p, size_t n, Ticks now) {
  // The mode byte (p[2]) picks the firmware's addressing style; the bytes go out as
  // they are either way.
  if (n < 3 || p[1] > 0x7F || wiring_.buses[bus] == nullptr) return false;
  // Only the bytes after the mode byte go out, as a pure write with no read phase.
  return wiring_.buses[bus]->Transfer(p[1], p + 3, n - 3, nullptr, 0, now);
}

void BridgeFirmware::I2cRead(int bus, const uint8_t* p, size_t n, Ticks now) {
  // The length must match the write length exactly: write length 1 with read length 2 needs n = 5.
  // A zero read length is refused.
  if (n < 4 || n != 4u + p[2] || p[3] == 0 || p[1] > 0x7F || wiring_.buses[bus] == nullptr) {
    Reply({});
    return;
  }
  std::vector<uint8_t> data(p[3]);
  if (wiring_.buses[bus]->Transfer(p[1], p + 4, p[2], data.data(), data.size(), now)) {
    Reply(std::move(data));
  } else {
    Reply({});
  }
}

bool BridgeFirmware::SetGpio(const uint8_t* p, size_t n, Ticks now) {
  if (n != 4 || p[1] >= kGpioLines || p[2] > 1) return false;
  // Direction 1 makes the line an output; the value byte is kept as sent, and GpioLevel treats any
  // nonzero value as high.
  lines_[p[1]] = {p[2] == 1, p[3]};
  gpioLog_.push_back({now, p[1], p[2] == 1, p[3]});
  if (wiring_.linesChanged) wiring_.linesChanged(now);
  return true;
}

bool BridgeFirmware::FlashWrite(const uint8_t* p, size_t n) {
  // The count field must equal the payload length, and n >= 7 refuses an empty write.
  if (n < 7 || n != 6 + Be16(p + 4)) return false;
  SpiFlash* flash = Flash(p[1]);
  return flash != nullptr && flash->Program(Be16(p + 2) * uint32_t{kFlashPage}, p + 6, n - 6);
}

void BridgeFirmware::FlashRead(const uint8_t* p, size_t n) {
  // Any length other than 6, or a zero count, gets an empty reply.
  SpiFlash* flash = n == 6 ? Flash(p[1]) : nullptr;
  const uint32_t count = n == 6 ? Be16(p + 4) : 0;
  if (flash == nullptr || count == 0) {
    Reply({});
    return;
  }
  std::vector<uint8_t> data(count);
  flash->Read(Be16(p + 2) * uint32_t{kFlashPage}, data.data(), count);
  Reply(std::move(data));
}

// Length tells the two forms apart: three bytes erase a sector; anything else is a register table.
bool BridgeFirmware::Code15(const uint8_t* p, size_t n) {
  if (n == 3) {
    SpiFlash* flash = Flash(p[1]);
    return flash != nullptr && flash->EraseSector(p[2]);
  }
  // The register table: the firmware acknowledges it with one byte; its entries only
  // matter to the firmware, and the command log keeps them.
  if (revision_ < kRegisterTableRevision) return false;
  // The table needs exactly five bytes per entry: a count of 2 needs n = 12.
  if (n >= 2 && p[1] <= kRegisterTableMax && n == 2 + 5u * p[1]) {
    Reply({0});
  } else {
    Reply({});
  }
  return true;
}

bool BridgeFirmware::FlashEraseChip(const uint8_t* p, size_t n) {
  SpiFlash* flash = n == 2 ? Flash(p[1]) : nullptr;
  return flash != nullptr && flash->EraseChip();
}

SpiFlash* BridgeFirmware::Flash(uint8_t selector) const {
  // Only this one selector reaches a flash, and which flash depends on the buffer routing when the
  // command runs.
  if (selector != kFlashSelector || !wiring_.routedFlash) return nullptr;
  return wiring_.routedFlash();
}

void BridgeFirmware::Reply(std::vector<uint8_t> bytes) {
  reply_ = std::move(bytes);
  replyRead_ = 0;
  hasReply_ = true;
}

size_t BridgeFirmware::TakeReply(uint8_t* out, size_t max) {
  if (!hasReply_) return 0;
  // A 10-byte reply read with max 4 comes out as 4, 4 and 2 bytes; after the last read HasReply
  // turns false.
  const size_t n = std::min(max, reply_.size() - replyRead_);
  std::copy_n(reply_.begin() + static_cast<std::ptrdiff_t>(replyRead_), n, out);
  replyRead_ += n;
  if (replyRead_ == reply_.size()) {
    hasReply_ = false;
    reply_.clear();
    replyRead_ = 0;
  }
  return n;
}

bool BridgeFirmware::GpioLevel(int gpio) const {
  return gpio >= 0 && gpio < kGpioLines && lines_[gpio].output && lines_[gpio].value != 0;
}

bool BridgeFirmware::GpioDriven(int gpio) const {
  return gpio >= 0 && gpio < kGpioLines && lines_[gpio].output;
}

void BridgeFirmware::ClearLogs() {
  gpioLog_.clear();
  commandLog_.clear();
}

}  // namespace sim
