// The receiver's register access on the simulated board: the failure count and the
// "cmd fail" latch, block transfers in chunks of 32 registers, the codec address's
// rules, the field helpers and register scripts.

#include <string>
#include <vector>

#include "tests/driver/test_rx_adv7604_rig.h"

namespace drivertest {
namespace {

// A register file at an address the receiver never programs, and the codec's place.
constexpr UCHAR kPlain = 0x22;

class RxHal : public RxTest {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    Board().AttachChip(0, kPlain, &plain);
    Board().AttachChip(1, RX_CODEC_ADDRESS, &codec);
  }
  RecordingChip plain;
  RecordingChip codec;
};

// ---- failure latch ----

enum class Access { ReadByte, WriteByte, ReadBlock64, WriteBlock70 };

NTSTATUS Perform(CRXADV7604& r, Access access, UCHAR map) {
  UCHAR buffer[70] = {};
  switch (access) {
    case Access::ReadByte: return r.HAL_I2CReadByte(map, 0x10, buffer);
    case Access::WriteByte: return r.HAL_I2CWriteByte(map, 0x10, 0x5A);
    case Access::ReadBlock64: return r.HAL_I2CReadBlock(map, 0x00, buffer, 64);
    case Access::WriteBlock70: return r.HAL_I2CWriteBlock(map, 0x00, buffer, 70);
  }
  return STATUS_UNSUCCESSFUL;
}

struct LatchRow {
  const char* what;
  Access access;
  int calls;         // each against a chip that refuses every transfer
  LONG failures;     // counted
  bool latched;
};
const LatchRow kLatchRows[] = {
    {"10 failed byte reads", Access::ReadByte, 10, 10, false},
    {"11 failed byte reads", Access::ReadByte, 11, 11, true},
    {"11 failed byte writes", Access::WriteByte, 11, 11, true},
    // A failed chunk ends the whole chunks: one failure per call.
    {"10 failed 64-register reads", Access::ReadBlock64, 10, 10, false},
    {"11 failed 64-register reads", Access::ReadBlock64, 11, 11, true},
    // The partial chunk still goes after a failed whole chunk: two failures per call,
    // until the latch stops the eleventh's second half.
    {"5 failed 70-register writes", Access::WriteBlock70, 5, 10, false},
    {"6 failed 70-register writes", Access::WriteBlock70, 6, 11, true},
};

TEST_F(RxHal, TheEleventhFailureLatchesAndPowerDownClearsIt) {
  for (const LatchRow& row : kLatchRows) {
    SCOPED_TRACE(row.what);
    Board().FailI2c(0, {kPlain, -1, 0});
    for (int i = 0; i < row.calls; ++i) Do([&](CRXADV7604& r) { return Perform(r, row.access, kPlain); });
    Board().ClearI2cFaults();
    EXPECT_EQ(rx->m_I2CFailureCount, row.failures);
    EXPECT_EQ(rx->m_CmdFailLatch != 0, row.latched);

    // Latched: every kind of access, the codec's too, returns without bus traffic.
    const uint64_t before0 = BusAccesses(0);
    const uint64_t before1 = BusAccesses(1);
    for (Access access : {Access::ReadByte, Access::WriteByte, Access::ReadBlock64, Access::WriteBlock70}) {
      const NTSTATUS status = Do([&](CRXADV7604& r) { return Perform(r, access, kPlain); });
      EXPECT_EQ(NT_SUCCESS(status), !row.latched);
    }
    UCHAR value = 0;
    Do([&](CRXADV7604& r) { return r.HAL_I2CReadByte(RX_CODEC_ADDRESS, 0x0F, &value); });
    if (row.latched) {
      EXPECT_EQ(BusAccesses(0), before0);
      EXPECT_EQ(BusAccesses(1), before1);
    } else {
      EXPECT_GT(BusAccesses(0), before0);
    }

    // Power-down clears count and latch; access works again.
    Do([](CRXADV7604& r) { return r.PowerChipSel(0, nullptr); });
    EXPECT_EQ(rx->m_I2CFailureCount, 0);
    EXPECT_EQ(rx->m_CmdFailLatch, 0);
    EXPECT_EQ(Do([](CRXADV7604& r) { return r.HAL_I2CWriteByte(kPlain, 0x10, 1); }), STATUS_SUCCESS);
    plain.Take();
  }
}

// ---- chunks ----

struct ChunkRow {
  UCHAR first;
  USHORT length;
  std::vector<std::string> reads;  // what reaches the chip for a block read
};
const ChunkRow kChunkRows[] = {
    {0x00, 64, {"r 00 32", "r 20 32"}},
    {0x00, 70, {"r 00 32", "r 20 32", "r 40 6"}},
    {0x10, 5, {"r 10 5"}},
    {0x00, 32, {"r 00 32"}},
    {0xF0, 40, {"r f0 32", "r 10 8"}},  // register numbers wrap at 8 bits
    {0x00, 0, {}},
};

TEST_F(RxHal, BlocksGoInChunksOf32Registers) {
  for (const ChunkRow& row : kChunkRows) {
    SCOPED_TRACE(testing::Message() << "first " << int(row.first) << " length " << row.length);
    std::vector<UCHAR> buffer(row.length + 1);
    for (USHORT i = 0; i < row.length; ++i) plain.Set(static_cast<uint8_t>(row.first + i), static_cast<uint8_t>(i ^ 0x5A));
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.HAL_I2CReadBlock(kPlain, row.first, buffer.data(), row.length); }),
              STATUS_SUCCESS);
    EXPECT_EQ(plain.Take(), row.reads);
    for (USHORT i = 0; i < row.length; ++i) ASSERT_EQ(buffer[i], (i ^ 0x5A) & 0xFF) << "byte " << i;

    std::vector<std::string> writes;
    for (const std::string& line : row.reads) writes.push_back("w" + line.substr(1));
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.HAL_I2CWriteBlock(kPlain, row.first, buffer.data(), row.length); }),
              STATUS_SUCCESS);
    EXPECT_EQ(plain.Take(), writes);
  }
}

TEST_F(RxHal, AFailedChunkEndsTheWholeChunksButNotTheRest) {
  UCHAR buffer[100] = {};
  // The second of three whole chunks fails: the third is skipped, the partial one goes.
  Board().FailI2c(0, {kPlain, 0x20, 1});
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.HAL_I2CWriteBlock(kPlain, 0x00, buffer, 100); }), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(plain.Take(), (std::vector<std::string>{"w 00 32", "w 60 4"}));
  EXPECT_EQ(rx->m_I2CFailureCount, 1);
}

// ---- the codec's address ----

TEST_F(RxHal, TheCodecTakesBytesOnTheSecondBusAndNoBlocks) {
  UCHAR value = 0;
  codec.Set(0x0F, 0x77);
  const uint64_t first = BusAccesses(0);
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.HAL_I2CReadByte(RX_CODEC_ADDRESS, 0x0F, &value); }), STATUS_SUCCESS);
  EXPECT_EQ(value, 0x77);
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.HAL_I2CWriteByte(RX_CODEC_ADDRESS, 0x13, 0x14); }), STATUS_SUCCESS);
  EXPECT_EQ(codec.Get(0x13), 0x14);
  EXPECT_EQ(BusAccesses(0), first);

  const uint64_t before1 = BusAccesses(1);
  UCHAR block[4] = {};
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.HAL_I2CReadBlock(RX_CODEC_ADDRESS, 0, block, 4); }),
            STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.HAL_I2CWriteBlock(RX_CODEC_ADDRESS, 0, block, 4); }),
            STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(BusAccesses(0), first);
  EXPECT_EQ(BusAccesses(1), before1);
  EXPECT_EQ(rx->m_I2CFailureCount, 0);
}

// ---- field helpers ----

struct FieldRow {
  UCHAR old;
  UCHAR mask;
  UCHAR shift;
  UCHAR value;
  UCHAR written;
};
const FieldRow kFieldRows[] = {
    {0xA5, 0xFE, 1, 0x20, 0x41},  // a map address: bit 0 kept
    {0xFF, 0x30, 4, 0x02, 0xEF},
    {0x00, 0x0F, 0, 0x16, 0x06},  // value bits outside the mask are dropped
    {0x5A, 0x80, 7, 0x01, 0xDA},
    {0x5A, 0x02, 1, 0x00, 0x58},
};

TEST_F(RxHal, WriteRegisterFieldChangesOnlyTheMaskedBits) {
  for (const FieldRow& row : kFieldRows) {
    SCOPED_TRACE(testing::Message() << "mask " << int(row.mask) << " shift " << int(row.shift));
    plain.Set(0x30, row.old);
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.WriteRegisterField(kPlain, 0x30, row.mask, row.shift, row.value); }),
              STATUS_SUCCESS);
    EXPECT_EQ(plain.Get(0x30), row.written);
    EXPECT_EQ(plain.Take(), (std::vector<std::string>{"r 30 1", "w 30 1"}));
  }
}

TEST_F(RxHal, AHelperWhoseReadFailedWritesNothing) {
  struct Row {
    const char* what;
    std::function<NTSTATUS(CRXADV7604&)> call;
  };
  const RxFieldDescriptor descriptor[] = {{0x30, 0x0F, 0}};
  const Row rows[] = {
      {"WriteRegisterField", [](CRXADV7604& r) { return r.WriteRegisterField(kPlain, 0x30, 0x0F, 0, 5); }},
      {"WriteRegisterField16", [](CRXADV7604& r) { return r.WriteRegisterField16(kPlain, 0x30, 0x07, 0xFF, 0, 0x123); }},
      {"WriteScatteredField", [&](CRXADV7604& r) { return r.WriteScatteredField(kPlain, descriptor, 1, 5); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    plain.Set(0x30, 0xC3);
    plain.Set(0x31, 0x3C);
    Board().FailI2c(0, {kPlain, 0x30, 1});  // the read
    EXPECT_FALSE(NT_SUCCESS(Do(row.call)));
    EXPECT_EQ(plain.Get(0x30), 0xC3);
    EXPECT_EQ(plain.Get(0x31), 0x3C);
    EXPECT_EQ(plain.Take(), std::vector<std::string>{});
  }
}

TEST_F(RxHal, MultiRegisterFields) {
  // ReadRegisterField: {bytes, first mask, last mask, shift, count} -> value.
  struct ReadRow {
    std::vector<UCHAR> bytes;
    UCHAR first, last, shift;
    ULONG value;
  };
  const ReadRow reads[] = {
      {{0x12, 0x34, 0x56}, 0x0F, 0xFF, 0, 0x023456},  // a 20-bit N
      {{0xF2, 0x34}, 0x3F, 0xFF, 0, 0x3234},          // a 14-bit block length
      {{0x12, 0x3C}, 0xFF, 0xF0, 4, 0x123},           // a 12-bit field over a register and a half
      {{0xAB}, 0xF0, 0xF0, 4, 0x0A},
  };
  for (const ReadRow& row : reads) {
    for (size_t i = 0; i < row.bytes.size(); ++i) plain.Set(static_cast<uint8_t>(0x40 + i), row.bytes[i]);
    const UCHAR count = static_cast<UCHAR>(row.bytes.size());
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ReadRegisterField(kPlain, 0x40, row.first, row.last, row.shift, count); }),
              row.value);
  }
  Board().FailI2c(0, {kPlain, 0x40, 1});
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.ReadRegisterField(kPlain, 0x40, 0xFF, 0xFF, 0, 2); }), 0u);

  // WriteRegisterField16: an 11-bit value and a 12-bit one, with one block read and one
  // block write of 2 bytes each.
  plain.Take();
  plain.Set(0x50, 0xF8);
  plain.Set(0x51, 0x00);
  Do([](CRXADV7604& r) { return r.WriteRegisterField16(kPlain, 0x50, 0x07, 0xFF, 0, 0x5A3); });
  EXPECT_EQ(plain.Get(0x50), 0xFD);
  EXPECT_EQ(plain.Get(0x51), 0xA3);
  EXPECT_EQ(plain.Take(), (std::vector<std::string>{"r 50 2", "w 50 2"}));
  plain.Set(0x51, 0x0F);
  Do([](CRXADV7604& r) { return r.WriteRegisterField16(kPlain, 0x50, 0xFF, 0xF0, 4, 0xABC); });
  EXPECT_EQ(plain.Get(0x50), 0xAB);
  EXPECT_EQ(plain.Get(0x51), 0xCF);

  // WriteScatteredField: the 10-bit start position in CP 0x8B[3:2] and 0x8D, and a
  // left shift.
  const RxFieldDescriptor start[] = {{0x8B, 0x0C, 6}, {0x8D, 0xFF, 0}, {0x60, 0xF0, -4}};
  plain.Set(0x8B, 0xF3);
  Do([&](CRXADV7604& r) { return r.WriteScatteredField(kPlain, start, 3, 0x2A5); });
  EXPECT_EQ(plain.Get(0x8B), 0xFB);
  EXPECT_EQ(plain.Get(0x8D), 0xA5);
  EXPECT_EQ(plain.Get(0x60), 0x50);
}

TEST_F(RxHal, AScriptWritesEachTripleInOrderUntilMapZero) {
  const RxRegisterScript script[] = {{kPlain, 0x10, 1}, {kPlain, 0x05, 2}, {kPlain, 0x10, 3}, {0, 0x11, 4},
                                     {kPlain, 0x11, 5}};
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.WriteRegisterScript(script); }), STATUS_SUCCESS);
  EXPECT_EQ(plain.Take(), (std::vector<std::string>{"w 10 1", "w 05 1", "w 10 1"}));
  EXPECT_EQ(plain.Get(0x10), 3);
  EXPECT_EQ(plain.Get(0x11), 0);
}

}  // namespace
}  // namespace drivertest
