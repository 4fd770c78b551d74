// The chip service objects on the simulated board: the bus adapter's and the I2C
// access object's length checks (each length and their sum, before any traffic),
// the packets they produce, the access object's reference count, the OS services'
// delays in virtual time and their counters, the bridge factory and the
// content-protection detector's start values.

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "driver/source/avs_capture/bridge_factory.h"
#include "driver/source/avs_capture/bus_adapter.h"
#include "driver/source/avs_capture/content_protection_detector.h"
#include "driver/source/avs_capture/i2c_access.h"
#include "driver/source/avs_capture/os_services.h"
#include "tests/driver/usb_board_rig.h"

namespace drivertest {
namespace {

using Bytes = std::vector<uint8_t>;

// Plugs and opens the simulated board, builds the I2C access object over the rig's usb and bridge,
// then the bus adapter over that access object. Tests that free either object themselves set its
// pointer to null, so TearDown skips it.
class ChipServicesTest : public UsbBoardRig {
 protected:
  void SetUp() override {
    UsbBoardRig::SetUp();
    PlugAndOpen();
    // An ASSERT failing here only leaves SetUp early, and TearDown still runs. That is why both
    // pointers start null and TearDown checks them before use.
    access = new (NonPagedPool, kKrel) CI2CAccess(usb, bridge, nullptr);
    ASSERT_NE(access, nullptr);
    adapter = new (NonPagedPool, kKrel) CBusAdapter(access);
    ASSERT_NE(adapter, nullptr);
  }
  void TearDown() override {
    // The adapter was built over the access object, so it is destroyed first. Release then drops
    // the fixture's own reference to the access object.
    if (adapter) adapter->Destroy(1);
    if (access) access->Release();
    UsbBoardRig::TearDown();
  }
  CI2CAccess* access = nullptr;
  CBusAdapter* adapter = nullptr;
};

// ---- I2CSubSend ---------------------------------------------------------------------

struct SendCase {
  const char* name;
  // Both lengths are signed LONGs, so the table can pass negative values straight to the length
  // checks.
  LONG prefixLength;
  LONG dataLength;
  NTSTATUS status;
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

// The cases 1+59 accepted and 1+60 refused put the limit on the sum of both lengths. The case
// -4+62 sums to 58 and would pass a sum-only check, so each length must be checked on its own. The
// case 0x7FFFFFFF+2 overflows a LONG sum.
const SendCase kSends[] = {
    {"register_and_value", 1, 1, STATUS_SUCCESS},
    {"sixty_bytes_in_one_write", 1, 59, STATUS_SUCCESS},
    {"no_prefix", 0, 4, STATUS_SUCCESS},
    {"sixty_one_refused", 1, 60, STATUS_INVALID_PARAMETER},
    {"zero_data_refused", 1, 0, STATUS_INVALID_PARAMETER},
    {"negative_data_refused", 1, -1, STATUS_INVALID_PARAMETER},
    // A negative prefix must not make room for more data.
    {"negative_prefix_refused", -4, 62, STATUS_INVALID_PARAMETER},
    {"negative_prefix_small_data_refused", -1, 2, STATUS_INVALID_PARAMETER},
    {"huge_prefix_refused", 0x7FFFFFFF, 2, STATUS_INVALID_PARAMETER},
};

class SubSendTest : public ChipServicesTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SubSendTest, LengthsCheckedThenOneWrite) {
  const SendCase& c = GetParam();
  // Prefix bytes (0x80+i) and data bytes (i) differ, so the packet comparison shows which buffer
  // each byte came from and in what order.
  uint8_t prefix[64], data[64];
  for (int i = 0; i < 64; ++i) {
    prefix[i] = (uint8_t)(0x80 + i);
    data[i] = (uint8_t)i;
  }
  // STATUS_PENDING is never a result of the call, so it shows whether Run actually executed the
  // lambda and assigned the status.
  NTSTATUS status = STATUS_PENDING;
  Run([&] { status = adapter->I2CSubSend(sim::kFpgaAddress, prefix, c.prefixLength, data, c.dataLength, 0); });
  EXPECT_EQ(status, c.status);
  // Refused lengths must be rejected before any traffic, so the board's command log stays empty.
  if (c.status != STATUS_SUCCESS) {
    EXPECT_TRUE(board->CommandLog().empty());
    return;
  }
  // A whole write is one packet. It holds three leading bytes, the second being the address
  // shifted right by one, then the prefix bytes, then the data bytes.
  Bytes expected = {1, sim::kFpgaAddress >> 1, 1};
  expected.insert(expected.end(), prefix, prefix + c.prefixLength);
  expected.insert(expected.end(), data, data + c.dataLength);
  EXPECT_EQ(Packets(), std::vector<Bytes>{expected});
}

INSTANTIATE_TEST_SUITE_P(Sends, SubSendTest, ::testing::ValuesIn(kSends),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- I2CSubRecv ---------------------------------------------------------------------

struct RecvCase {
  const char* name;
  LONG writeLength;
  LONG readLength;
  NTSTATUS status;
  Bytes packet;  // empty: nothing sent
};

void PrintTo(const RecvCase& c, std::ostream* os) { *os << c.name; }

// Each packet reads as 2, the shifted address (0x10), the write length, the read length, then the
// written bytes. Zero or negative lengths are refused as invalid parameters, while lengths above
// 64 are refused as unsuccessful. Neither kind sends anything.
const RecvCase kRecvs[] = {
    {"register_read", 1, 1, STATUS_SUCCESS, {2, 0x10, 1, 1, 0x00}},
    {"plain_read", 0, 2, STATUS_SUCCESS, {2, 0x10, 0, 2}},
    {"read_64", 1, 64, STATUS_SUCCESS, {2, 0x10, 1, 64, 0x00}},
    {"zero_read_refused", 1, 0, STATUS_INVALID_PARAMETER, {}},
    {"negative_read_refused", 1, -1, STATUS_INVALID_PARAMETER, {}},
    {"negative_write_refused", -1, 1, STATUS_INVALID_PARAMETER, {}},
    {"read_65_refused", 1, 65, STATUS_UNSUCCESSFUL, {}},
    {"write_65_refused", 65, 1, STATUS_UNSUCCESSFUL, {}},
};

class SubRecvTest : public ChipServicesTest, public ::testing::WithParamInterface<RecvCase> {};

TEST_P(SubRecvTest, LengthsCheckedThenOneRead) {
  const RecvCase& c = GetParam();
  // The first byte names the FPGA's version register and the rest are zero. At 80 bytes, the
  // buffer stays large enough for the 65-byte cases.
  uint8_t write[80] = {sim::Fpga::kVersion};
  uint8_t read[80];
  // The 0xAA fill shows whether read[0] was actually overwritten by the reply.
  memset(read, 0xAA, sizeof(read));
  NTSTATUS status = STATUS_PENDING;
  Run([&] { status = adapter->I2CSubRecv(sim::kFpgaAddress, write, c.writeLength, read, c.readLength, 0); });
  EXPECT_EQ(status, c.status);
  if (c.packet.empty()) {
    EXPECT_TRUE(board->CommandLog().empty());
  } else {
    EXPECT_EQ(Packets(), std::vector<Bytes>{c.packet});
  }
  // Only when the register byte was sent is the reply compared with the simulated board's
  // configured FPGA version.
  if (c.status == STATUS_SUCCESS && c.writeLength == 1) {
    EXPECT_EQ(read[0], board->Config().fpgaVersion);
  }
}

INSTANTIATE_TEST_SUITE_P(Recvs, SubRecvTest, ::testing::ValuesIn(kRecvs),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing answers at 0x7E: the read gets an empty reply and the write stalls. Both calls must
// return failure, the failed read must leave 0 in its output, and the access mutex must not stay
// held afterwards.
TEST_F(ChipServicesTest, FailedAccessReportsFailureAndReleasesTheMutex) {
  const uint8_t reg = 0;
  uint8_t value = 0xAA;
  NTSTATUS recv = STATUS_PENDING, send = STATUS_PENDING;
  BOOLEAN locked = FALSE;
  Run([&] {
    recv = adapter->I2CSubRecv(0x7E, &reg, 1, &value, 1, 0);      // no chip: empty reply
    send = adapter->I2CSubSend(0x7E, &reg, 1, &reg, 1, 1);         // no chip: stalled write
    LARGE_INTEGER poll{};
    // A zero timeout makes the wait a poll, which returns at once rather than blocking when the
    // mutex is held. A successful poll is released straight away.
    locked = KeWaitForSingleObject(&access->AccessMutex, Executive, KernelMode, FALSE, &poll) == STATUS_SUCCESS;
    if (locked) KeReleaseMutex(&access->AccessMutex, FALSE);
  });
  EXPECT_EQ(recv, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(send, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(locked);
}

TEST_F(ChipServicesTest, AccessReferenceCountFreesOnTheLastRelease) {
  // AddRef returning 2 means the fixture's reference is the only one. The pool count falls by two
  // only after the adapter is destroyed and the last Release frees the access object. Nulling both
  // pointers keeps TearDown from freeing them again.
  const int64_t before = kx::pool::Stats(kKrel).live;
  EXPECT_EQ(access->AddRef(), 2);
  EXPECT_EQ(access->Release(), 1);
  EXPECT_EQ(kx::pool::Stats(kKrel).live, before);
  adapter->Destroy(1);
  adapter = nullptr;
  EXPECT_EQ(access->Release(), 0);
  access = nullptr;
  EXPECT_EQ(kx::pool::Stats(kKrel).live, before - 2);
}

// ---- OS services ----------------------------------------------------------------------

class OsServicesTest : public ::testing::Test {
 protected:
  // Virtual time lets delays advance a simulated clock instead of sleeping.
  void SetUp() override {
    kx::clock::UseVirtualTime();
    os = new (NonPagedPool, kKrel) COsServices();
    ASSERT_NE(os, nullptr);
  }
  void TearDown() override { os->Destroy(1); }
  COsServices* os = nullptr;
};

TEST_F(OsServicesTest, DelaysFollowTheClock) {
  // The test passes both values of the second argument. Each must take at least 1 ms and less than
  // 2 ms of virtual time for a 1000 µs delay.
  for (ULONG busy : {1u, 0u}) {
    SCOPED_TRACE(busy);
    kx::Ticks elapsed = 0;
    ASSERT_TRUE(kx::Call([&] {
      const kx::Ticks start = kx::clock::Now();
      os->DelayMicroseconds(1000, busy);
      elapsed = kx::clock::Now() - start;
    }));
    EXPECT_GE(elapsed, kx::ms(1));
    EXPECT_LT(elapsed, kx::ms(2));
  }
}

// The mutex comes from the kKrel pool, so freeing it must bring the live count back to its start.
// FailAllocation(1, kKrel) then makes the next such allocation fail, and AllocMutex must return
// null.
TEST_F(OsServicesTest, MutexesAndCountersAndMemory) {
  const int64_t before = kx::pool::Stats(kKrel).live;
  ASSERT_TRUE(kx::Call([&] {
    PKMUTEX mutex = os->AllocMutex();
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(os->LockMutex(mutex), STATUS_SUCCESS);
    EXPECT_EQ(os->LockMutex(mutex), STATUS_SUCCESS);  // recursive for its owner
    os->UnlockMutex(mutex);
    os->UnlockMutex(mutex);
    EXPECT_EQ(os->FreeMutex(mutex), 0);
    EXPECT_EQ(os->FreeMutex(nullptr), 0);
  }));
  EXPECT_EQ(kx::pool::Stats(kKrel).live, before);
  kx::pool::FailAllocation(1, kKrel);
  EXPECT_EQ(os->AllocMutex(), nullptr);

  // Increment and decrement return the new value, while exchange returns the old one. MemSet
  // returns its destination and MemCopy returns 0.
  volatile LONG counter = 5;
  EXPECT_EQ(os->AtomicIncrement(&counter), 6);
  EXPECT_EQ(os->AtomicDecrement(&counter), 5);
  EXPECT_EQ(os->AtomicExchange(&counter, 9), 5);
  EXPECT_EQ(counter, 9);
  uint8_t bytes[4] = {1, 2, 3, 4}, copy[4] = {};
  EXPECT_EQ(os->MemSet(bytes, 0x5A, 2), bytes);
  EXPECT_EQ(os->MemCopy(copy, bytes, 4), 0);
  EXPECT_EQ(Bytes(copy, copy + 4), (Bytes{0x5A, 0x5A, 3, 4}));
  EXPECT_EQ(os->Trace("%s +", "CLFE3::CLFE3"), 0);
  // Under virtual time, the clock does not move between the two reads, so the values must match
  // exactly.
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  EXPECT_EQ(os->GetSystemTime100ns(), now.QuadPart);
}

// ---- bridge factory and detector ---------------------------------------------------------

TEST_F(ChipServicesTest, BridgeFactoryCreatesAndDestroysTheBridge) {
  auto* factory = new (NonPagedPool, kKrel) CBridgeFactory();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory->GpioI2CEnable, 1u);
  EXPECT_EQ(factory->DecoderGpioI2c, 1u);
  EXPECT_EQ(factory->ReadGpioSettings(nullptr), STATUS_INVALID_PARAMETER);
  CFx3Bridge* made = reinterpret_cast<CFx3Bridge*>(1);
  EXPECT_EQ(factory->CreateBridge(nullptr, nullptr, &made), STATUS_INVALID_PARAMETER);

  // With the next allocation failed, CreateBridge is expected to return success but a null bridge.
  // The second call builds one that starts unopened with no speed test running. DestroyBridge
  // nulls the pointer and returns the pool to its start.
  const int64_t before = kx::pool::Stats(kKrel).live;
  kx::pool::FailAllocation(1, kKrel);
  EXPECT_EQ(factory->CreateBridge(usb, nullptr, &made), STATUS_SUCCESS);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(factory->CreateBridge(usb, nullptr, &made), STATUS_SUCCESS);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->Opened, 0);
  EXPECT_FALSE(made->IsSpeedTestRunning());
  EXPECT_EQ(factory->DestroyBridge(&made), STATUS_SUCCESS);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(kx::pool::Stats(kKrel).live, before);

  // The value 99 shows that GetStreamState writes its output. BRIDGE_STREAM_STREAMING reads back
  // as 6.
  ULONG state = 99;
  EXPECT_EQ(factory->GetStreamState(nullptr), STATUS_INVALID_PARAMETER);
  factory->SetStreamState(BRIDGE_STREAM_STREAMING);
  EXPECT_EQ(factory->GetStreamState(&state), STATUS_SUCCESS);
  EXPECT_EQ(state, 6u);
  factory->Destroy(1);
}

TEST_F(ChipServicesTest, DetectorStartsWithItsFixedValues) {
  const int64_t before = kx::pool::Stats(kKrel).live;
  // The detector is given the fixture's address cast to a device pointer, and the test only
  // compares it with the stored Device.
  auto* device = reinterpret_cast<CCaptureDevice*>(this);
  CContentProtectionDetector* detector = CContentProtectionDetector::Create(device);
  ASSERT_NE(detector, nullptr);
  EXPECT_EQ(detector->MacrovisionDetectEnable, 1u);
  EXPECT_EQ(detector->CgmsaDetectEnable, 0u);
  EXPECT_EQ(detector->AutoScreenControl, 0u);
  EXPECT_EQ(detector->FirstDetected, 0);
  EXPECT_EQ(detector->SecondDetected, 0);
  EXPECT_EQ(detector->Device, device);
  EXPECT_EQ(detector->MonitorThread, nullptr);
  EXPECT_EQ(detector->Mode, 4u);
  // StopEvent starts unsignalled. Because MonitorThread is null, Stop has no thread to wait for,
  // and Free must bring the pool back to its start.
  EXPECT_EQ(KeReadStateEvent(&detector->StopEvent), 0);
  Run([&] {
    detector->Stop();  // no thread: nothing to wait for
    CContentProtectionDetector::Free(detector);
  });
  EXPECT_EQ(kx::pool::Stats(kKrel).live, before);
}

}  // namespace
}  // namespace drivertest
