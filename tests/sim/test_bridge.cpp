// The bridge firmware's command channel, packet by packet: what each command packet
// does to the command-pipe transfer and what the response pipe then returns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "tests/sim/board_host.h"

namespace {

using sim::Pipe;
using sim::TransferFault;
using sim::UsbResult;
using Bytes = std::vector<uint8_t>;

// A register-table packet: code 15, a count, then `entries` five-byte entries.
Bytes Table(uint8_t count, size_t entries) {
  // Two header bytes plus five zeroed bytes per entry, so Table(12, 12) is 62 bytes. Passing a
  // count that differs from `entries`, as Table(2, 1) does, builds a packet whose length disagrees
  // with its own count byte.
  Bytes b(2 + 5 * entries, 0);
  b[0] = 15;
  b[1] = count;
  return b;
}

// One expectation per command packet. `stalls` picks the result expected from the send, and
// `reply` is compared only when `replies` is set.
struct CommandRow {
  const char* name;
  Bytes packet;
  bool stalls;
  bool replies;  // a reply waits on the response pipe afterwards
  // Compared exactly, so an empty vector with `replies` set means a read that completes and
  // carries no bytes.
  Bytes reply;
};

// One fresh second board per row: FPGA (version 0x21) at 0x20 and the expander at
// 0xE8 on bus 0, nothing on bus 1, the buffer pins routing the bridge flash.
const CommandRow kCommands[] = {
    {"I2C write, bus 0", {1, 0x10, 1, 0x08, 0x03}, false, false, {}},
    {"I2C write, bus 0, mode 2", {1, 0x10, 2, 0x08, 0x03}, false, false, {}},
    {"I2C write, address only", {1, 0x10, 1}, false, false, {}},
    {"I2C write, absent address", {1, 0x28, 1, 0x00, 0x00}, true, false, {}},
    {"I2C write, bus 1 empty", {3, 0x10, 1, 0x08, 0x03}, true, false, {}},
    {"I2C write, 8-bit address given", {1, 0x20, 1, 0x08, 0x03}, true, false, {}},
    {"I2C write, address byte above 0x7F", {1, 0x90, 1, 0x08, 0x03}, true, false, {}},
    {"I2C write, missing register", {1, 0x74, 1, 0x08, 0x00}, true, false, {}},
    {"I2C write, truncated", {1, 0x10}, true, false, {}},
    {"I2C read, FPGA version", {2, 0x10, 1, 1, 0x00}, false, true, {0x21}},
    {"I2C read, pure read", {2, 0x10, 0, 1}, false, true, {0x21}},
    {"I2C read, expander pair", {2, 0x74, 1, 2, 0x06}, false, true, {0xFF, 0xFF}},
    {"I2C read, absent address", {2, 0x28, 1, 1, 0x00}, false, true, {}},
    {"I2C read, bus 1 empty", {4, 0x10, 1, 1, 0x00}, false, true, {}},
    {"I2C read, missing register", {2, 0x74, 1, 1, 0x08}, false, true, {}},
    {"I2C read, read length 0", {2, 0x10, 1, 0, 0x00}, false, true, {}},
    {"I2C read, write length too long", {2, 0x10, 2, 1, 0x00}, false, true, {}},
    {"I2C read, truncated", {2, 0x10, 1}, false, true, {}},
    {"GPIO output", {11, 45, 1, 1}, false, false, {}},
    {"GPIO input", {11, 57, 0, 0}, false, false, {}},
    {"GPIO 60", {11, 60, 1, 0}, false, false, {}},
    {"GPIO 61", {11, 61, 1, 0}, true, false, {}},
    {"GPIO direction 2", {11, 45, 2, 1}, true, false, {}},
    {"GPIO truncated", {11, 45, 1}, true, false, {}},
    {"flash read, page 0", {14, 2, 0, 0, 0, 2}, false, true, {0xFF, 0xFF}},
    {"flash read, selector 1", {14, 1, 0, 0, 0, 2}, false, true, {}},
    {"flash read, count 0", {14, 2, 0, 0, 0, 0}, false, true, {}},
    {"flash read, trailing byte", {14, 2, 0, 0, 0, 2, 0}, false, true, {}},
    {"flash write", {13, 2, 0, 0, 0, 2, 0x12, 0x34}, false, false, {}},
    {"flash write, count 0", {13, 2, 0, 0, 0, 0}, true, false, {}},
    {"flash write, count above data", {13, 2, 0, 0, 0, 3, 0x12, 0x34}, true, false, {}},
    {"flash write, selector 0", {13, 0, 0, 0, 0, 1, 0x12}, true, false, {}},
    {"sector erase", {15, 2, 3}, false, false, {}},
    {"sector erase, selector 1", {15, 1, 3}, true, false, {}},
    {"chip erase", {16, 2}, false, false, {}},
    {"chip erase, with a sector byte", {16, 2, 0}, true, false, {}},
    {"GPIF reset", {20}, false, false, {}},
    {"GPIF reset, trailing byte", {20, 0}, true, false, {}},
    {"status write", {21, 0x1C}, false, false, {}},
    {"status write, truncated", {21}, true, false, {}},
    {"status read", {22}, false, true, {0x00}},
    {"status read, trailing byte", {22, 0}, false, true, {}},
    {"register table, one entry", {15, 1, 1, 2, 3, 4, 5}, false, true, {0x00}},
    {"register table, empty", Table(0, 0), false, true, {0x00}},
    {"register table, 12 entries", Table(12, 12), false, true, {0x00}},
    {"register table, 13 entries", Table(13, 13), false, true, {}},
    {"register table, count and length disagree", Table(2, 1), false, true, {}},
    {"code 12", {12, 0, 0}, true, false, {}},
    {"code 41", {41}, true, false, {}},
    {"code 42", {42}, true, false, {}},
    {"code 0x52", {0x52, 1}, true, false, {}},
    {"code 0", {0}, true, false, {}},
    {"empty packet", {}, true, false, {}},
};

// Each row gets its own board and host, so neither a leftover reply nor a log entry from one row
// can reach the next.
TEST(Bridge, EveryCommand) {
  for (const CommandRow& row : kCommands) {
    SCOPED_TRACE(row.name);
    // The second board's receiver answers at 8-bit 0x40, where the FPGA's address
    // given in its 8-bit form lands: that row runs on the first board.
    sim::BoardConfig config;
    // The row is matched by its name string, so renaming that row sends it back to the second
    // board without any error.
    if (std::string(row.name) == "I2C write, 8-bit address given") config.variant = sim::BoardVariant::First;
    sim::Board board(config);
    simtest::BoardHost host(board);
    EXPECT_EQ(host.Send(row.packet), row.stalls ? UsbResult::Stall : UsbResult::Ok);
    const simtest::Reply reply = host.Read();
    // The read itself completes Ok for every row. Whether a reply was waiting shows only in
    // `pending`, which must be set exactly when the row expects no reply.
    EXPECT_EQ(reply.result, UsbResult::Ok);
    EXPECT_EQ(reply.pending, !row.replies);
    if (row.replies) {
      EXPECT_EQ(reply.bytes, row.reply);
    }
    // Every packet is logged as it came, with its fate.
    const std::vector<sim::CommandRecord> log = board.CommandLog();
    // A fresh board has seen one packet, so there is exactly one record. A stalled packet is still
    // logged, with its bytes unchanged and `stalled` set.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].packet, row.packet);
    EXPECT_EQ(log[0].stalled, row.stalls);
  }
}

TEST(Bridge, RegisterTableNeedsFirmware0102) {
  sim::BoardConfig config;
  // The register-table packet is accepted only from firmware version 0x0102. With 0x0101 it stalls
  // and leaves nothing on the response pipe, while the sector-erase form of code 15 is still
  // accepted.
  config.usb.bcdDevice = 0x0101;
  sim::Board board(config);
  simtest::BoardHost host(board);
  EXPECT_EQ(host.Send({15, 1, 1, 2, 3, 4, 5}), UsbResult::Stall);
  EXPECT_TRUE(host.Read().pending);
  // The sector erase of the same code still works.
  EXPECT_EQ(host.Send({15, 2, 0}), UsbResult::Ok);
}

TEST(Bridge, I2cWriteReachesTheChipAndReadsBack) {
  sim::Board board;
  simtest::BoardHost host(board);
  // The payload is a start register followed by two values, which land in 0x80 and then 0x81.
  // Reading two bytes from 0x80 then returns both.
  ASSERT_TRUE(host.I2cWrite(0, sim::kFpgaAddress, {0x80, 0x22, 100}));
  EXPECT_EQ(board.FpgaChip().Get(0x80), 0x22);
  EXPECT_EQ(board.FpgaChip().Get(0x81), 100);
  EXPECT_EQ(host.I2cRead(0, sim::kFpgaAddress, 0x80, 2), (Bytes{0x22, 100}));
  // The version register does not take writes.
  ASSERT_TRUE(host.I2cWrite(0, sim::kFpgaAddress, {0x00, 0x99}));
  // The write to register 0x00 is acknowledged, yet the read still returns the version 0x21.
  EXPECT_EQ(host.I2cRead(0, sim::kFpgaAddress, 0x00, 1), Bytes{0x21});
}

// A long capture polls the receivers for hours: the log keeps the latest commands
// and stays bounded.
TEST(Bridge, CommandLogKeepsTheLatestCommandsWithinItsLimit) {
  sim::Board board;
  simtest::BoardHost host(board);
  // Sending 100 packets past the limit forces the log to drop entries. The bounds only require
  // between half the limit and the limit to remain, so the log may trim in batches, but the newest
  // packet must be last.
  const size_t sent = sim::BridgeFirmware::kCommandLogLimit + 100;
  for (size_t i = 0; i < sent; ++i) {
    // The loop index goes into the last two bytes, low byte first, so every packet differs and the
    // last one can be recognised. For example, i = 300 gives 0x2C, 0x01.
    ASSERT_EQ(host.Send({2, 0x10, 0x80, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}), UsbResult::Ok);
  }
  const std::vector<sim::CommandRecord> log = board.CommandLog();
  EXPECT_LE(log.size(), sim::BridgeFirmware::kCommandLogLimit);
  EXPECT_GE(log.size(), sim::BridgeFirmware::kCommandLogLimit / 2);
  const size_t last = sent - 1;
  // Rebuilt from `last` in the same byte order as the sends.
  EXPECT_EQ(log.back().packet, (Bytes{2, 0x10, 0x80, static_cast<uint8_t>(last), static_cast<uint8_t>(last >> 8)}));
}

TEST(Bridge, RepliesComeOnlyOnTheResponsePipe) {
  sim::Board board;
  simtest::BoardHost host(board);
  ASSERT_EQ(host.Send({2, 0x10, 1, 1, 0x00}), UsbResult::Ok);
  uint8_t buffer[16];
  // After an I2C read command, a read on the stream pipe completes nothing and returns zero bytes,
  // so the reply has not gone there.
  const sim::BulkInResult stream =
      board.BulkIn(host.Endpoint(Pipe::Stream), buffer, sizeof buffer, true, 0);
  EXPECT_EQ(stream.length, 0u);
  EXPECT_FALSE(stream.complete);
  EXPECT_EQ(host.Read().bytes, Bytes{0x21});
  // Read once: the next read waits.
  EXPECT_TRUE(host.Read().pending);
}

TEST(Bridge, ANewCommandDropsAnUnreadReply) {
  sim::Board board;
  simtest::BoardHost host(board);
  ASSERT_EQ(host.Send({22}), UsbResult::Ok);
  // The status reply left unread is discarded by the GPIF reset, which has no reply of its own, so
  // the read stays pending.
  ASSERT_EQ(host.Send({20}), UsbResult::Ok);
  EXPECT_TRUE(host.Read().pending);
  ASSERT_EQ(host.Send({22}), UsbResult::Ok);
  // With two replying commands in a row, only the second one's reply (version 0x21) comes back,
  // not the status byte.
  ASSERT_EQ(host.Send({2, 0x10, 1, 1, 0x00}), UsbResult::Ok);
  EXPECT_EQ(host.Read().bytes, Bytes{0x21});
}

TEST(Bridge, AReplyLongerThanTheBufferSpansTwoReads) {
  sim::Board board;
  simtest::BoardHost host(board);
  // The command asks for 256 bytes. In 240-byte reads that comes as 240 and then 16, after which a
  // third read waits.
  ASSERT_EQ(host.Send({14, 2, 0x07, 0xFF, 0x01, 0x00}), UsbResult::Ok);
  const simtest::Reply first = host.Read(240);
  const simtest::Reply rest = host.Read(240);
  ASSERT_EQ(first.bytes.size(), 240u);
  ASSERT_EQ(rest.bytes.size(), 16u);
  // Checking content at an offset inside the first chunk pins the bytes in place, so splitting the
  // reply cannot shift or reorder them.
  EXPECT_EQ(std::string(first.bytes.begin() + 224, first.bytes.begin() + 236), "123456789012");
  EXPECT_TRUE(host.Read().pending);
}

TEST(Bridge, GpioLinesAndTheirLog) {
  sim::Board board;
  simtest::BoardHost host(board);
  EXPECT_FALSE(board.GpioLevel(45));
  // `host.now` is the timestamp each GPIO event is logged with, so each SetGpio below is stamped
  // with the value set just before it.
  host.now = 100;
  ASSERT_TRUE(host.SetGpio(45, 1, 1));
  host.now = 5'000'100;
  ASSERT_TRUE(host.SetGpio(45, 1, 0));
  host.now = 10'000'100;
  // A value of 7 drives the line high, yet the log keeps the 7 as it was sent.
  ASSERT_TRUE(host.SetGpio(45, 1, 7));
  EXPECT_TRUE(board.GpioLevel(45));
  host.now = 10'000'200;
  // An input is not driven and reads low, whatever value came with it.
  ASSERT_TRUE(host.SetGpio(45, 0, 1));
  EXPECT_FALSE(board.GpioLevel(45));
  EXPECT_FALSE(host.SetGpio(61, 1, 1));
  const std::vector<sim::GpioEvent> expected = {
      {100, 45, true, 1}, {5'000'100, 45, true, 0}, {10'000'100, 45, true, 7}, {10'000'200, 45, false, 1}};
  EXPECT_EQ(board.GpioLog(), expected);
  // ClearLogs empties both the GPIO log and the command log.
  board.ClearLogs();
  EXPECT_TRUE(board.GpioLog().empty());
  EXPECT_TRUE(board.CommandLog().empty());
}

TEST(Bridge, GpifResetIsCounted) {
  sim::Board board;
  simtest::BoardHost host(board);
  ASSERT_EQ(host.Send({20}), UsbResult::Ok);
  ASSERT_EQ(host.Send({20}), UsbResult::Ok);
  // Each GPIF reset command adds one to the count, including repeated ones.
  EXPECT_EQ(board.GpifResets(), 2u);
}

// `nth` is which transfer on `pipe` the fault hits, 1 being the first. `shortLength` is the byte
// count a Short fault delivers. The read fields are checked only when `sendResult` is Ok.
struct FaultRow {
  const char* name;
  Pipe pipe;
  TransferFault fault;
  uint32_t nth;
  size_t shortLength;
  UsbResult sendResult;  // of the command that goes out with the fault armed
  UsbResult readResult;
  bool pending;
  size_t replyBytes;
};

// Faults armed on the bridge pipes hit the n-th transfer and only that one; a flash
// read of 16 bytes is the command under test.
TEST(Bridge, TransferFaults) {
  // Only "second command stalls" uses nth 2. Its first exchange goes through whole, and the fault
  // stays armed for the following command.
  const FaultRow rows[] = {
      {"command fails", Pipe::Command, TransferFault::Fail, 1, 0, UsbResult::Error, UsbResult::Ok, true, 0},
      {"command stalls", Pipe::Command, TransferFault::Stall, 1, 0, UsbResult::Stall, UsbResult::Ok, true, 0},
      {"second command stalls", Pipe::Command, TransferFault::Stall, 2, 0, UsbResult::Ok, UsbResult::Ok, false, 16},
      {"reply fails", Pipe::Response, TransferFault::Fail, 1, 0, UsbResult::Ok, UsbResult::Error, false, 0},
      {"reply stalls", Pipe::Response, TransferFault::Stall, 1, 0, UsbResult::Ok, UsbResult::Stall, false, 0},
      {"reply hangs", Pipe::Response, TransferFault::Hang, 1, 0, UsbResult::Ok, UsbResult::Ok, true, 0},
      {"reply short", Pipe::Response, TransferFault::Short, 1, 5, UsbResult::Ok, UsbResult::Ok, false, 5},
      {"reply empty", Pipe::Response, TransferFault::Short, 1, 0, UsbResult::Ok, UsbResult::Ok, false, 0},
  };
  for (const FaultRow& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Board board;
    simtest::BoardHost host(board);
    board.InjectTransferFault(row.pipe, row.fault, row.nth, row.shortLength);
    // Exchange sends the packet and then reads. When the send fails, `r` carries the send's
    // result.
    const simtest::Reply r = host.Exchange({14, 2, 0, 0, 0, 16});
    if (row.sendResult != UsbResult::Ok) {
      EXPECT_EQ(r.result, row.sendResult);
      EXPECT_TRUE(board.CommandLog().empty());  // the firmware never saw the packet
      // The packet never reached the firmware, so no reply waits.
      EXPECT_TRUE(host.Read().pending);
    } else {
      EXPECT_EQ(r.result, row.readResult);
      EXPECT_EQ(r.pending, row.pending);
      EXPECT_EQ(r.bytes.size(), row.replyBytes);
    }
    // The next exchange goes through untouched, unless the fault was for it.
    if (row.nth == 1) {
      // A hung transfer is aborted first, because otherwise the next read would still face it.
      if (row.fault == TransferFault::Hang) board.Abort(host.Endpoint(Pipe::Response), 0);
      EXPECT_EQ(host.Exchange({14, 2, 0, 0, 0, 16}).bytes.size(), 16u);
    } else {
      // The stall armed for the second transfer hits this GPIF reset instead.
      EXPECT_EQ(host.Send({20}), UsbResult::Stall);
    }
  }
}

TEST(Bridge, HangLastsUntilTheTransferEnds) {
  sim::Board board;
  simtest::BoardHost host(board);
  // Arms the hang with the default arguments, which the asserts show hits the first response
  // transfer.
  board.InjectTransferFault(Pipe::Response, TransferFault::Hang);
  ASSERT_EQ(host.Send({22}), UsbResult::Ok);
  uint8_t buffer[4];
  const uint8_t ep = host.Endpoint(Pipe::Response);
  // The hung transfer stays incomplete across both calls, at times 0 and 1000 and with either flag
  // value.
  EXPECT_FALSE(board.BulkIn(ep, buffer, 4, true, 0).complete);
  EXPECT_FALSE(board.BulkIn(ep, buffer, 4, false, 1000).complete);
  // The bus gave up on it (cancelled); the next transfer gets the reply.
  const sim::BulkInResult next = board.BulkIn(ep, buffer, 4, true, 2000);
  EXPECT_TRUE(next.complete);
  // One byte, the status reply, as in the command table.
  EXPECT_EQ(next.length, 1u);
}

TEST(Bridge, RemovalFailsEverythingAndTellsTheBus) {
  sim::Board board;
  simtest::BoardHost host(board);
  int changes = 0;
  // The listener counts change notifications, and removal must fire exactly one.
  board.SetChangeListener([&] { ++changes; });
  board.Remove();
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(board.Removed());
  // After removal every entry point reports NotConnected: the command and response pipes, stream
  // transfers, configuration and interface changes, and control requests.
  EXPECT_EQ(host.Send({20}), UsbResult::NotConnected);
  EXPECT_EQ(host.Read().result, UsbResult::NotConnected);
  uint8_t buffer[64];
  uint32_t lengths[2];
  EXPECT_EQ(board.BulkIn(host.Endpoint(Pipe::Stream), buffer, 64, true, 0).result,
            UsbResult::NotConnected);
  EXPECT_EQ(board.IsochIn(host.Endpoint(Pipe::Stream), buffer, 32, 2, lengths, 0),
            UsbResult::NotConnected);
  EXPECT_EQ(board.SetConfiguration(1, 0), UsbResult::NotConnected);
  EXPECT_EQ(board.SetInterface(0, 1, 0), UsbResult::NotConnected);
  size_t transferred = 0;
  // A standard GET_DESCRIPTOR request for the 18-byte device descriptor.
  EXPECT_EQ(board.Control({0x80, 6, 0x0100, 0, 18}, buffer, &transferred, 0),
            UsbResult::NotConnected);
  // The descriptor accessors return empty vectors instead of failing.
  EXPECT_TRUE(board.DeviceDescriptor().empty());
  EXPECT_TRUE(board.ConfigurationDescriptor(0).empty());
  EXPECT_TRUE(board.StringDescriptor(0, 0).empty());
}

}  // namespace
