#include "sim/it6613.h"

#include <algorithm>

#include "sim/standard_timings.h"

namespace sim {
namespace {

constexpr uint8_t kBankSelect = 0x0F;
// DDC status bits.
constexpr uint8_t kDdcDone = 0x80;
constexpr uint8_t kDdcNoAck = 0x20;
constexpr uint8_t kDdcBusError = 0x08;
// Interrupt bits of 0x06.
constexpr uint8_t kIntHotPlug = 0x01;
constexpr uint8_t kIntDdcHang = 0x04;

}  // namespace

HdmiTransmitter::HdmiTransmitter() = default;

bool HdmiTransmitter::Write(const uint8_t* data, size_t length, Ticks) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (length == 0) return true;
  pointer_ = data[0];
  for (size_t i = 1; i < length; ++i) {
    WriteReg(pointer_, data[i]);
    // The DDC FIFO is one register read or written many times.
    if (pointer_ != 0x17 || bank0_[kBankSelect] & 1) ++pointer_;
  }
  return true;
}

bool HdmiTransmitter::Read(uint8_t* data, size_t length, Ticks) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < length; ++i) {
    data[i] = ReadReg(pointer_);
    if (pointer_ != 0x17 || bank0_[kBankSelect] & 1) ++pointer_;
  }
  return true;
}

void HdmiTransmitter::SetInput(const InputSignal& input) {
  std::lock_guard<std::mutex> lock(mutex_);
  const VideoTiming timing = TimingOf(input);
  pixelClock_ = timing.pixelClockHz ? timing.pixelClockHz : 148500000;
  audioRate_ = input.kind == InputKind::Hdmi && !input.dvi ? input.audioRate : 0;
}

bool HdmiTransmitter::VideoStable() const { return connected_ && !(bank0_[0x04] & 0x08); }

uint8_t HdmiTransmitter::ReadReg(uint8_t reg) {
  if (reg == kBankSelect) return bank0_[kBankSelect];
  if (bank0_[kBankSelect] & 1) {
    const uint32_t cts = Cts();
    switch (reg) {
      case 0x35: return static_cast<uint8_t>((cts & 0x0F) << 4 | (bank1_[0x35] & 0x0F));
      case 0x36: return static_cast<uint8_t>(cts >> 4);
      case 0x37: return static_cast<uint8_t>(cts >> 12);
      default: return bank1_[reg];
    }
  }
  switch (reg) {
    case 0x06: return interrupts_;
    case 0x0E: {
      ++statusReads_;
      uint8_t status = bank0_[0x0E] & 0x2F;
      if (interrupts_) status |= 0x80;
      if (connected_) status |= 0x40;
      if (VideoStable()) status |= 0x10;
      return status;
    }
    case 0x16:
    case 0x1C: return ddcStatus_;
    case 0x17: {
      if (fifo_.empty()) return 0;
      const uint8_t byte = fifo_.front();
      fifo_.pop_front();
      return byte;
    }
    default: return bank0_[reg];
  }
}

void HdmiTransmitter::WriteReg(uint8_t reg, uint8_t value) {
  if (reg == kBankSelect) {
    bank0_[kBankSelect] = value & 0x01;
    return;
  }
  if (bank0_[kBankSelect] & 1) {
    bank1_[reg] = value;
    return;
  }
  switch (reg) {
    case 0x06:
    case 0x16:
    case 0x17:
    case 0x1C: return;  // read only
    case 0x0E:
      bank0_[0x0E] = value & 0x2F;
      // Bit 0 commits the clear of the interrupts selected in 0x0C.
      if (value & 0x01) interrupts_ &= static_cast<uint8_t>(~bank0_[0x0C] | (ddcHung_ ? kIntDdcHang : 0));
      return;
    case 0x15:
      bank0_[0x15] = value;
      DdcCommand(value);
      return;
    default: bank0_[reg] = value;
  }
}

void HdmiTransmitter::DdcCommand(uint8_t command) {
  switch (command) {
    case 0x09:  // FIFO clear
      fifo_.clear();
      ddcStatus_ = ddcHung_ ? kDdcBusError : kDdcDone;
      return;
    case 0x0F:  // abort: the hung bus is free again
      ddcHung_ = false;
      interrupts_ &= static_cast<uint8_t>(~kIntDdcHang);
      fifo_.clear();
      ddcStatus_ = kDdcDone;
      return;
    case 0x03: {  // EDID read: segment 0x14, offset 0x12, count 0x13, to the FIFO
      fifo_.clear();
      if (!(bank0_[0x05] & 0x02) || !(bank0_[0x10] & 0x01) || ddcHung_ || !connected_) {
        ddcStatus_ = kDdcNoAck;
        return;
      }
      const size_t start = static_cast<size_t>(bank0_[0x14]) * 256 + bank0_[0x12];
      const size_t count = bank0_[0x13];
      if (start % kEdidBlock == 0) blocksRead_.push_back(static_cast<int>(start / kEdidBlock));
      for (size_t i = 0; i < count; ++i) {
        const size_t at = start + i;
        const int block = static_cast<int>(at / kEdidBlock);
        const auto& failing = display_.failingBlocks;
        if (at >= display_.edid.size() || std::find(failing.begin(), failing.end(), block) != failing.end()) {
          fifo_.clear();
          ddcStatus_ = kDdcNoAck;
          return;
        }
        fifo_.push_back(display_.edid[at]);
      }
      ddcStatus_ = kDdcDone;
      return;
    }
    default:  // the probe's burst read and anything else: done at once
      ddcStatus_ = ddcHung_ ? kDdcBusError : kDdcDone;
      return;
  }
}

uint32_t HdmiTransmitter::Cts() const {
  if (ctsOverride_) return ctsOverride_ & 0xFFFFF;
  const bool audioRuns = (bank0_[0x04] & 0x14) == 0 && (bank0_[0xC0] & 0x01);
  const uint64_t n = (bank1_[0x35] & 0x0Fu) << 16 | static_cast<uint64_t>(bank1_[0x34]) << 8 | bank1_[0x33];
  if (!audioRuns || audioRate_ == 0 || n == 0) return 0;
  uint64_t tmds = pixelClock_;
  const uint8_t depth = bank0_[0xC1] & 0x70;
  if (depth == 0x50) tmds = tmds * 5 / 4;
  if (depth == 0x60) tmds = tmds * 3 / 2;
  return static_cast<uint32_t>(std::min<uint64_t>(tmds * n / (128ull * audioRate_), 0xFFFFF));
}

void HdmiTransmitter::PlugDisplay(const Display& display) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool was = connected_;
  display_ = display;
  connected_ = true;
  if (!was && !(bank0_[0x09] & 0x01)) interrupts_ |= kIntHotPlug;
}

void HdmiTransmitter::UnplugDisplay() {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool was = connected_;
  connected_ = false;
  display_ = {};
  if (was && !(bank0_[0x09] & 0x01)) interrupts_ |= kIntHotPlug;
}

bool HdmiTransmitter::DisplayConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

void HdmiTransmitter::HangDdc() {
  std::lock_guard<std::mutex> lock(mutex_);
  ddcHung_ = true;
  interrupts_ |= kIntDdcHang;
}

void HdmiTransmitter::SetCtsOverride(uint32_t cts) {
  std::lock_guard<std::mutex> lock(mutex_);
  ctsOverride_ = cts;
}

TransmitterOutput HdmiTransmitter::Output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  TransmitterOutput out;
  out.linkOn = connected_ && !(bank0_[0x61] & 0x20) && !(bank0_[0x04] & 0x08);
  out.hdmi = bank0_[0xC0] & 0x01;
  out.avMute = bank0_[0xC1] & 0x01;
  if (out.hdmi && bank0_[0xCD] == 0x03) {
    out.avi = {0x82, 0x02, 0x0D, bank1_[0x5D]};
    for (uint8_t r = 0x58; r <= 0x5C; ++r) out.avi.push_back(bank1_[r]);
    for (uint8_t r = 0x5E; r <= 0x65; ++r) out.avi.push_back(bank1_[r]);
  }
  if (out.hdmi && bank0_[0xCE] == 0x03) {
    out.audio = {0x84, 0x01, 0x0A, bank1_[0x6D]};
    for (uint8_t r = 0x68; r <= 0x6C; ++r) out.audio.push_back(bank1_[r]);
    out.audio.resize(4 + 10, 0);
  }
  out.audioOn = out.hdmi && (bank0_[0x04] & 0x14) == 0 && (bank0_[0xE0] & 0x0F) != 0;
  out.n = (bank1_[0x35] & 0x0Fu) << 16 | static_cast<uint32_t>(bank1_[0x34]) << 8 | bank1_[0x33];
  out.channelStatus = {bank1_[0x91], bank1_[0x92], bank1_[0x93], bank1_[0x94], bank1_[0x98], bank1_[0x99]};
  out.inputClass = static_cast<uint8_t>(bank0_[0x70] >> 6);
  out.cscKind = bank0_[0x72] & 0x03;
  out.cscMatrixFirst = bank0_[0x76];
  return out;
}

uint8_t HdmiTransmitter::Bank0(uint8_t reg) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bank0_[reg];
}

uint8_t HdmiTransmitter::Bank1(uint8_t reg) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bank1_[reg];
}

std::vector<int> HdmiTransmitter::BlocksRead() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocksRead_;
}

uint64_t HdmiTransmitter::StatusReads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statusReads_;
}

}  // namespace sim
