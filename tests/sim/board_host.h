// Drives a simulated board through its device backend the way the host does: bridge
// commands on the command pipe, replies from the response pipe, reads of the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/board.h"

namespace simtest {

struct Reply {
  sim::UsbResult result = sim::UsbResult::Ok;
  bool pending = false;  // nothing to read: the transfer would wait
  std::vector<uint8_t> bytes;
};

class BoardHost {
 public:
  explicit BoardHost(sim::Board& board, bool configure = true) : board_(board) {
    if (configure) board_.SetConfiguration(1, now);
  }

  uint8_t Endpoint(sim::Pipe pipe) const { return board_.Face().Endpoint(pipe); }

  sim::UsbResult Send(const std::vector<uint8_t>& packet) {
    return board_.BulkOut(Endpoint(sim::Pipe::Command), packet.data(), packet.size(), now);
  }

  // One transfer on the response pipe, taken as far as it goes without time passing.
  Reply Read(size_t max = 512) {
    Reply r;
    r.bytes.resize(max);
    const sim::BulkInResult in =
        board_.BulkIn(Endpoint(sim::Pipe::Response), r.bytes.data(), max, true, now);
    r.result = in.result;
    r.pending = in.result == sim::UsbResult::Ok && !in.complete;
    r.bytes.resize(in.length);
    return r;
  }

  // A command and, when it went through, its reply.
  Reply Exchange(const std::vector<uint8_t>& packet, size_t max = 512) {
    const sim::UsbResult sent = Send(packet);
    if (sent != sim::UsbResult::Ok) return {sent, false, {}};
    return Read(max);
  }

  bool I2cWrite(int bus, uint8_t address8, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> p = {static_cast<uint8_t>(bus == 0 ? 1 : 3),
                              static_cast<uint8_t>(address8 >> 1), 1};
    p.insert(p.end(), bytes.begin(), bytes.end());
    return Send(p) == sim::UsbResult::Ok;
  }
  // Register read as the driver does it: write the index, read `count` bytes.
  std::vector<uint8_t> I2cRead(int bus, uint8_t address8, uint8_t reg, uint8_t count) {
    return Exchange({static_cast<uint8_t>(bus == 0 ? 2 : 4), static_cast<uint8_t>(address8 >> 1),
                     1, count, reg})
        .bytes;
  }
  bool SetGpio(uint8_t gpio, uint8_t direction, uint8_t value) {
    return Send({11, gpio, direction, value}) == sim::UsbResult::Ok;
  }
  // A pin of the expander made an output at `level`, as the tool's read-modify-writes
  // leave it.
  void DriveExpanderPin(int port, int pin, bool level) {
    const uint8_t bit = static_cast<uint8_t>(1u << pin);
    const uint8_t out = static_cast<uint8_t>(sim::GpioExpander::kOutput0 + port);
    const uint8_t cfg = static_cast<uint8_t>(sim::GpioExpander::kConfig0 + port);
    const uint8_t o = I2cRead(0, sim::kExpanderAddress, out, 1).at(0);
    I2cWrite(0, sim::kExpanderAddress, {out, static_cast<uint8_t>(level ? o | bit : o & ~bit)});
    const uint8_t c = I2cRead(0, sim::kExpanderAddress, cfg, 1).at(0);
    I2cWrite(0, sim::kExpanderAddress, {cfg, static_cast<uint8_t>(c & ~bit)});
  }
  std::vector<uint8_t> FlashRead(uint16_t page, uint16_t count) {
    return Exchange({14, sim::kFlashSelector, static_cast<uint8_t>(page >> 8),
                     static_cast<uint8_t>(page), static_cast<uint8_t>(count >> 8),
                     static_cast<uint8_t>(count)},
                    count)
        .bytes;
  }
  sim::UsbResult FlashWrite(uint16_t page, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> p = {13, sim::kFlashSelector, static_cast<uint8_t>(page >> 8),
                              static_cast<uint8_t>(page), static_cast<uint8_t>(data.size() >> 8),
                              static_cast<uint8_t>(data.size())};
    p.insert(p.end(), data.begin(), data.end());
    return Send(p);
  }

  sim::Board& board() { return board_; }
  sim::Ticks now = 0;

 private:
  sim::Board& board_;
};

}  // namespace simtest
