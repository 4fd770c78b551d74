// The FPGA's stream as the host pulls it through the board: bulk reads that complete
// full or short, isochronous packets, the throughput-test pattern, the stream pipe's
// faults and replay. The generator itself is tested with its own files; here it is
// the board's plumbing around it, driven the way the bus drives it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/stream_decoder.h"
#include "sim/stream_format.h"
#include "tests/sim/board_host.h"

namespace {

using sim::Pipe;
using sim::Ticks;
using sim::TransferFault;
using sim::UsbResult;
using Bytes = std::vector<uint8_t>;

constexpr Ticks kMs = 10'000;

sim::InputSignal Vga640(uint32_t audioRate = 48000) {
  sim::InputSignal in;
  in.kind = sim::InputKind::Vga;
  in.width = 640;
  in.height = 480;
  in.audioRate = audioRate;
  return in;
}

// The board set up as the driver's power-up and format code leave it: YUY2,
// little-endian audio, work mode.
void StartStreaming(simtest::BoardHost& host) {
  ASSERT_TRUE(host.I2cWrite(0, sim::kFpgaAddress, {sim::Fpga::kColour, 0x01}));
  ASSERT_TRUE(host.I2cWrite(0, sim::kFpgaAddress, {sim::Fpga::kAudioFormat, 0x00}));
  ASSERT_TRUE(host.I2cWrite(0, sim::kFpgaAddress, {sim::Fpga::kSysCtl, sim::Fpga::kWorkBit}));
}

struct Transfer {
  UsbResult result = UsbResult::Ok;
  bool complete = false;  // false: still waiting at the time limit
  Bytes bytes;
  Ticks doneAt = 0;
};

// One bulk IN transfer on the stream pipe as the bus runs it: call, wait until retryAt,
// call again, until it completes or `limit` passes.
Transfer BulkRead(sim::Board& board, size_t size, Ticks& now, Ticks limit) {
  Transfer t;
  t.bytes.resize(size);
  size_t done = 0;
  bool first = true;
  const uint8_t ep = board.Face().Endpoint(Pipe::Stream);
  while (true) {
    const sim::BulkInResult r = board.BulkIn(ep, t.bytes.data() + done, size - done, first, now);
    first = false;
    done += r.length;
    t.result = r.result;
    if (r.result != UsbResult::Ok || r.complete) {
      t.complete = r.result == UsbResult::Ok;
      break;
    }
    EXPECT_GT(r.retryAt, now);
    if (r.retryAt > limit) break;
    now = r.retryAt;
  }
  t.bytes.resize(done);
  t.doneAt = now;
  return t;
}

// A read of `size` that completes full within `wait` from `now`.
::testing::AssertionResult ReadsFull(sim::Board& board, size_t size, Ticks& now, Ticks wait) {
  const Transfer t = BulkRead(board, size, now, now + wait);
  if (t.complete && t.bytes.size() == size) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "complete " << t.complete << " with " << t.bytes.size()
                                       << " of " << size << " bytes";
}

class StreamReads : public ::testing::TestWithParam<size_t> {};

// Reads of any size complete full while the stream has bytes, and short when a
// period's blocks are all read (the bridge commits what it holds); what they carry
// decodes into consecutive frames with an unbroken audio counter.
TEST_P(StreamReads, CompleteFullOrAtAPeriodsEndAndDecode) {
  const size_t size = GetParam();
  sim::Board board;
  simtest::BoardHost host(board);
  board.SetInput(Vga640(), 0);
  StartStreaming(host);
  sim::StreamDecoder decoder(sim::BytesPerLine(board.FpgaChip().Generator().config()),
                             sim::AudioByteOrder::kLittle);
  Ticks now = 0;
  size_t reads = 0, shortReads = 0;
  while (decoder.video().size() < 8) {
    const Transfer t = BulkRead(board, size, now, 2'000 * kMs);
    ASSERT_TRUE(t.complete) << "read " << reads;
    ASSERT_GT(t.bytes.size(), 0u) << "read " << reads;
    ASSERT_LE(t.bytes.size(), size) << "read " << reads;
    decoder.Feed(t.bytes.data(), t.bytes.size());
    if (t.bytes.size() < size) {
      // Short: the period's blocks are whole, and it ends when its period does.
      ++shortReads;
      EXPECT_EQ(decoder.pending_bytes(), 0u) << "read " << reads;
      const double periods = static_cast<double>(t.doneAt) / (1e7 / 60);
      EXPECT_NEAR(periods, std::round(periods), 1e-4) << t.doneAt;
    }
    ++reads;
  }
  // A period is 617 KB: every read of less ends one period short, a larger one holds
  // one period.
  EXPECT_GE(shortReads, 7u);
  uint32_t expected = decoder.video()[0].frame_number;
  for (const sim::DecodedVideo& v : decoder.video()) {
    EXPECT_TRUE(v.header_ok && v.trailer_ok && v.lines_consistent);
    EXPECT_EQ(v.frame_number, expected++);
    EXPECT_EQ(v.lines, 480u);
  }
  const std::vector<sim::stream::AudioSample> samples = decoder.AllSamples();
  ASSERT_GE(samples.size(), 800u * 7);
  for (size_t i = 1; i < samples.size(); ++i) {
    ASSERT_EQ((samples[i].right - samples[i - 1].right) & sim::stream::kCounterMask, 1) << i;
  }
  // Eight frames at 60 Hz take at least seven periods.
  EXPECT_GE(now, 7 * 10'000'000 / 60);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StreamReads,
                         ::testing::Values(size_t{1021}, size_t{16384}, size_t{65536},
                                           size_t{1 << 20}));

// A source on a published timing streams at that timing's own rate, the one the
// receiver model measures (pixel clock over its totals): 640x480 at "72 Hz" runs at
// 72.81. The CEA rates, 59.94 through the 1000/1001 clock included, pace exactly as
// their refresh says. A source with figures of its own streams at theirs, whatever
// refresh it is named by (1280x768 at "60" on the reduced-blanking figures runs at
// 59.995).
TEST(StreamPacing, ASourceStreamsAtItsTimingsOwnRate) {
  struct Row {
    const char* name;
    sim::InputKind kind;
    uint32_t width, height;
    bool interlaced;
    uint32_t num, den;
    double period;  // 100 ns, of a block
    bool asGiven;   // the stream's rate is the refresh as given
    sim::VideoTiming own{};
  };
  const Row rows[] = {
      {"vga_640x480_72", sim::InputKind::Vga, 640, 480, false, 72, 1, 1e7 * 832 * 520 / 31.5e6, false},
      {"vga_1280x1024_60", sim::InputKind::Vga, 1280, 1024, false, 60, 1, 1e7 * 1688 * 1066 / 108e6, false},
      {"hdmi_1080p60", sim::InputKind::Hdmi, 1920, 1080, false, 60, 1, 1e7 / 60, true},
      {"hdmi_720p50", sim::InputKind::Hdmi, 1280, 720, false, 50, 1, 1e7 / 50, true},
      {"hdmi_1080p59_94", sim::InputKind::Hdmi, 1920, 1080, false, 60000, 1001, 1e7 * 1001 / 60000, true},
      {"hdmi_1080i59_94_fields", sim::InputKind::Hdmi, 1920, 1080, true, 60000, 1001, 1e7 * 1001 / 60000, true},
      {"hdmi_1280x768_own_figures", sim::InputKind::Hdmi, 1280, 768, false, 60, 1, 1e7 * 1440 * 790 / 68.25e6, false,
       {68250000, 1440, 48, 32, 790, 3, 7, true, false, 0}},
      {"hdmi_1080i_own_figures_fields", sim::InputKind::Hdmi, 1920, 1080, true, 60, 1, 1e7 * 2200 * 1125 / 2 / 74e6,
       false, {74000000, 2200, 88, 44, 1125, 2, 5, true, true, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Board board;
    simtest::BoardHost host(board);
    sim::InputSignal in;
    in.kind = row.kind;
    in.width = row.width;
    in.height = row.height;
    in.interlaced = row.interlaced;
    in.refreshNum = row.num;
    in.refreshDen = row.den;
    in.timing = row.own;
    board.SetInput(in, 0);
    StartStreaming(host);
    // The receiver model's timing gives the same period.
    const sim::VideoTiming timing = sim::TimingOf(in);
    EXPECT_NEAR(1e7 * timing.hTotal * timing.vTotal / (row.interlaced ? 2 : 1) / timing.pixelClockHz, row.period,
                row.period * 1e-7);
    const sim::StreamConfig config = board.FpgaChip().Wanted();
    if (row.asGiven) {
      EXPECT_EQ(config.refresh_num, row.num);
      EXPECT_EQ(config.refresh_den, row.den);
    }
    // The end of each period: the instant its blocks become readable.
    sim::StreamGenerator& stream = board.FpgaChip().Generator();
    std::vector<uint8_t> sink(1 << 20);
    Ticks now = 0;
    std::vector<Ticks> ends;
    while (ends.size() < 200) {
      while (stream.Read(sink.data(), sink.size(), now) != 0) {
      }
      const Ticks next = stream.NextDataTime(now);
      ASSERT_GT(next, now);
      ASSERT_NE(next, sim::StreamGenerator::kNever);
      ends.push_back(next);
      now = next;
    }
    const double period = static_cast<double>(ends.back() - ends.front()) / (ends.size() - 1);
    EXPECT_NEAR(period, row.period, 0.01);
  }
}

TEST(StreamPause, AReadCompletesShortWhenTheStreamStopsAndAnEmptyOneWaits) {
  sim::Board board;
  simtest::BoardHost host(board);
  int changes = 0;
  board.SetChangeListener([&] { ++changes; });
  board.SetInput(Vga640(), 0);
  EXPECT_EQ(changes, 1);
  StartStreaming(host);

  // A read larger than a whole period of the stream gets that period, short.
  Ticks now = 0;
  const uint8_t ep = host.Endpoint(Pipe::Stream);
  Bytes buffer(8 << 20);
  Transfer partial = BulkRead(board, buffer.size(), now, 20 * kMs);
  ASSERT_TRUE(partial.complete);
  ASSERT_GT(partial.bytes.size(), 0u);
  ASSERT_LT(partial.bytes.size(), buffer.size());
  // The next one waits for the next period.
  sim::BulkInResult r = board.BulkIn(ep, buffer.data(), buffer.size(), true, now);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.length, 0u);
  EXPECT_GT(r.retryAt, now);

  // Idle mode: it waits for a change, however long.
  host.now = now;
  ASSERT_TRUE(host.I2cWrite(0, sim::kFpgaAddress, {sim::Fpga::kSysCtl, 0x00}));
  r = board.BulkIn(ep, buffer.data(), buffer.size(), false, now + 10 * kMs);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.retryAt, sim::kNever);
  // A new transfer finds nothing and waits for a change, however long.
  now += 5'000 * kMs;
  r = board.BulkIn(ep, buffer.data(), buffer.size(), true, now);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.retryAt, sim::kNever);

  // Work mode with the input unplugged is silent too; plugging it in lets data come.
  host.now = now;
  ASSERT_TRUE(host.I2cWrite(0, sim::kFpgaAddress, {sim::Fpga::kSysCtl, sim::Fpga::kWorkBit}));
  board.SetInput(sim::InputSignal{}, now);
  now += 100 * kMs;
  r = board.BulkIn(ep, buffer.data(), buffer.size(), true, now);
  EXPECT_EQ(r.retryAt, sim::kNever);
  board.SetInput(Vga640(), now);
  EXPECT_EQ(changes, 3);
  EXPECT_TRUE(ReadsFull(board, 65536, now, 100 * kMs));
}

// The pattern comes in the FPGA's bursts, one to a transfer and only whole ones, also
// where a burst spans two periods: 16376 bytes before version 39 (BCD; a digit above
// 9 reads as 0), from then on the host's whole transfer.
TEST(StreamPause, ThroughputTestReadsThePatternWithoutAnInputInTheFpgasBursts) {
  const struct {
    uint8_t version;
    size_t burst;
  } kRows[] = {{0x21, 16376}, {0x38, 16376}, {0x39, 65536}, {0x40, 65536}, {0x3A, 16376}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::Message() << std::hex << int(row.version));
    sim::BoardConfig config;
    config.fpgaVersion = row.version;
    sim::Board board(config);
    simtest::BoardHost host(board);
    ASSERT_TRUE(host.I2cWrite(0, sim::kFpgaAddress, {sim::Fpga::kPattern, 0x03}));
    ASSERT_TRUE(host.I2cWrite(0, sim::kFpgaAddress, {sim::Fpga::kSysCtl, sim::Fpga::kWorkBit}));
    // The pattern at 640x480 60p: more than two periods' worth.
    Ticks now = 0;
    const size_t reads = 2 * 640 * 480 * 2 / row.burst + 2;
    for (size_t i = 0; i < reads; ++i) {
      const Transfer t = BulkRead(board, 65536, now, now + 1'000 * kMs);
      ASSERT_TRUE(t.complete) << i;
      ASSERT_EQ(t.bytes.size(), row.burst) << i;
    }
    EXPECT_GT(now, 2 * kMs * 1000 / 60);
    // Pattern off: without an input the stream stops once the block in progress is out.
    host.now = now;
    ASSERT_TRUE(host.I2cWrite(0, sim::kFpgaAddress, {sim::Fpga::kPattern, 0x01}));
    Transfer rest;
    for (int i = 0; i < 3; ++i) {
      rest = BulkRead(board, 64 << 20, now, now + 1'000 * kMs);
      if (!rest.complete) break;
      EXPECT_LT(rest.bytes.size(), size_t{64 << 20});
    }
    EXPECT_FALSE(rest.complete);
    EXPECT_TRUE(rest.bytes.empty());
  }
}

struct StreamFaultRow {
  const char* name;
  TransferFault fault;
  size_t shortLength;
  UsbResult result;
  bool complete;
  size_t bytes;
};

TEST(StreamTransferFaults, HitOneTransfer) {
  const StreamFaultRow rows[] = {
      {"short", TransferFault::Short, 1000, UsbResult::Ok, true, 1000},
      {"zero-length", TransferFault::Short, 0, UsbResult::Ok, true, 0},
      {"fail", TransferFault::Fail, 0, UsbResult::Error, false, 0},
      {"stall", TransferFault::Stall, 0, UsbResult::Stall, false, 0},
      {"hang", TransferFault::Hang, 0, UsbResult::Ok, false, 0},
  };
  for (const StreamFaultRow& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Board board;
    simtest::BoardHost host(board);
    board.SetInput(Vga640(), 0);
    StartStreaming(host);
    Ticks now = 0;
    ASSERT_TRUE(ReadsFull(board, 4096, now, 100 * kMs));
    board.InjectTransferFault(Pipe::Stream, row.fault, 1, row.shortLength);
    const Transfer t = BulkRead(board, 4096, now, now + 100 * kMs);
    EXPECT_EQ(t.result, row.result);
    EXPECT_EQ(t.complete, row.complete);
    EXPECT_EQ(t.bytes.size(), row.bytes);
    EXPECT_TRUE(ReadsFull(board, 4096, now, 100 * kMs));
  }
}

TEST(StreamTransferFaults, StreamFaultsReachTheGenerator) {
  sim::Board board;
  simtest::BoardHost host(board);
  board.SetInput(Vga640(), 0);
  StartStreaming(host);
  board.InjectStreamFault(sim::StreamFault::kHeaderChecksum);
  sim::StreamDecoder decoder(sim::BytesPerLine(board.FpgaChip().Generator().config()),
                             sim::AudioByteOrder::kLittle);
  Ticks now = 0;
  while (decoder.video().size() < 2) {
    const Transfer t = BulkRead(board, 1 << 20, now, 1'000 * kMs);
    ASSERT_TRUE(t.complete);
    decoder.Feed(t.bytes.data(), t.bytes.size());
  }
  EXPECT_FALSE(decoder.video()[0].header_ok);
  EXPECT_TRUE(decoder.video()[1].header_ok);
}

TEST(StreamReplay, AFileTakesThePlaceOfTheGenerator) {
  const std::string path = ::testing::TempDir() + "sim_board_replay.raw";
  Bytes recorded(100000);
  for (size_t i = 0; i < recorded.size(); ++i) recorded[i] = static_cast<uint8_t>(i * 7);
  // A file is played when it holds a block at least.
  sim::stream::WriteVideoHead(recorded.data() + 1000, 1, 0);
  sim::stream::WriteVideoTail(recorded.data() + 50000, 1);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(recorded.data()),
              static_cast<std::streamsize>(recorded.size()));
  }
  sim::Board board;
  simtest::BoardHost host(board);
  EXPECT_FALSE(board.ReplayFile(path + ".missing"));
  ASSERT_TRUE(board.ReplayFile(path));
  board.SetInput(Vga640(), 0);
  StartStreaming(host);
  Bytes got;
  Ticks now = 0;
  while (got.size() < recorded.size()) {
    const Transfer t = BulkRead(board, 65536, now, 1'000 * kMs);
    got.insert(got.end(), t.bytes.begin(), t.bytes.end());
    if (!t.complete) break;
  }
  // Played out, the board goes on with its own stream.
  ASSERT_GE(got.size(), recorded.size());
  EXPECT_TRUE(Bytes(got.begin(), got.begin() + recorded.size()) == recorded);
  std::remove(path.c_str());
}

TEST(StreamIsochronous, PacketsCarryTheStreamInTheStreamingSetting) {
  sim::BoardConfig config;
  config.usb.stream = sim::StreamTransport::Isochronous;
  sim::Board board(config);
  simtest::BoardHost host(board);
  board.SetInput(Vga640(), 0);
  StartStreaming(host);
  const uint8_t ep = host.Endpoint(Pipe::Stream);
  Bytes buffer(64 * 2048);
  uint32_t lengths[64];
  // No bandwidth in setting 0, and no bulk reads of an isochronous endpoint.
  EXPECT_EQ(board.IsochIn(ep, buffer.data(), 1024, 64, lengths, 20 * kMs), UsbResult::Stall);
  EXPECT_EQ(board.BulkIn(ep, buffer.data(), 1024, true, 20 * kMs).result, UsbResult::Stall);
  ASSERT_EQ(board.SetInterface(0, 1, 0), UsbResult::Ok);

  sim::StreamDecoder decoder(sim::BytesPerLine(board.FpgaChip().Generator().config()),
                             sim::AudioByteOrder::kLittle);
  // Packets the bus sizes larger than wMaxPacketSize still carry at most 1024 bytes.
  Ticks now = 0;
  size_t empty = 0;
  while (decoder.video().size() < 3 && now < 1'000 * kMs) {
    now += kMs;
    ASSERT_EQ(board.IsochIn(ep, buffer.data(), 2048, 64, lengths, now), UsbResult::Ok);
    for (size_t i = 0; i < 64; ++i) {
      ASSERT_LE(lengths[i], 1024u);
      if (lengths[i] == 0) ++empty;
      decoder.Feed(buffer.data() + i * 2048, lengths[i]);
    }
  }
  ASSERT_EQ(decoder.video().size(), 3u);
  EXPECT_EQ(decoder.video()[1].frame_number, decoder.video()[0].frame_number + 1);
  EXPECT_GT(empty, 0u);  // between periods there is nothing to send

  board.InjectTransferFault(Pipe::Stream, TransferFault::Short, 1, 1500);
  now += 20 * kMs;
  ASSERT_EQ(board.IsochIn(ep, buffer.data(), 1024, 4, lengths, now), UsbResult::Ok);
  EXPECT_EQ(lengths[0] + lengths[1] + lengths[2] + lengths[3], 1500u);
  board.InjectTransferFault(Pipe::Stream, TransferFault::Fail);
  EXPECT_EQ(board.IsochIn(ep, buffer.data(), 1024, 4, lengths, now), UsbResult::Error);
}

}  // namespace
