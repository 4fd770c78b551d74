// Stop, surprise removal and removal while the device's threads run (the worker
// thread, the bus's completion thread, DPCs), and removal of the board while a bridge
// request hangs in a start or in a bridge call. Run under TSan as well.

#include <atomic>
#include <memory>
#include <string>

#include "driver/source/avs_capture/chips/lfe3.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/fx3_bridge.h"
#include "tests/driver/driver_fixture.h"

namespace drivertest {
namespace {

class LifecycleConcurrency : public DriverTest {};

TEST_F(LifecycleConcurrency, StopTearsDownAndRecordsLevelThreeThenStartsAgain) {
  Rig rig = AddBoard();
  ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
  ASSERT_EQ(host->StopDevice(rig.id), STATUS_SUCCESS);
  CCaptureDevice* device = Context(rig.id);
  EXPECT_EQ(device->m_Started, 0u);
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerOff));
  EXPECT_EQ(device->m_pUsbDevice, nullptr);
  EXPECT_EQ(device->m_pBridge, nullptr);
  EXPECT_EQ(device->m_pBridgeFactory, nullptr);
  EXPECT_EQ(device->m_pI2CAccess, nullptr);
  EXPECT_EQ(device->m_pBusAdapter, nullptr);
  EXPECT_EQ(device->m_pOsServices, nullptr);
  EXPECT_EQ(device->m_pCpDetector, nullptr);
  EXPECT_EQ(device->m_pBoardDescriptor, nullptr);
  EXPECT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
  EXPECT_EQ(device->m_Started, 1u);
}

TEST_F(LifecycleConcurrency, SurpriseRemovalKeepsTheObjectsUntilRemoval) {
  const ULONG tag = KREL_POOL_TAG;
  const int64_t before = kx::pool::Stats(tag).live;
  Rig rig = AddBoard();
  ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
  rig.board->Remove();
  ASSERT_EQ(host->SurpriseRemoveDevice(rig.id), STATUS_SUCCESS);
  CCaptureDevice* device = Context(rig.id);
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerOff));
  EXPECT_NE(device->m_pBridge, nullptr);
  ASSERT_EQ(host->RemoveDevice(rig.id), STATUS_SUCCESS);
  EXPECT_EQ(kx::pool::Stats(tag).live, before) << kx::pool::LiveReport();
}

TEST_F(LifecycleConcurrency, RemovalFreesEveryAllocation) {
  const int64_t before = kx::pool::LiveTotal();
  const std::string report = kx::pool::LiveReport();
  Rig rig = AddBoard();
  ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
  ASSERT_EQ(host->RemoveDevice(rig.id), STATUS_SUCCESS);
  EXPECT_EQ(kx::pool::Stats(KREL_POOL_TAG).live, 0);
  EXPECT_EQ(kx::pool::LiveTotal(), before) << "before:\n" << report << "after:\n" << kx::pool::LiveReport();
}

// A bridge request whose reply never comes, in a start or in a bridge call of a
// started device, ended by pulling the board or by the request's 5 s time-out; the
// host then runs surprise removal and removal.
struct StallRow {
  const char* name;
  bool duringStart;  // else a bridge call of the started device
  bool pullBoard;    // else the request times out
};
const StallRow kStalls[] = {
    {"start, board pulled", true, true},
    {"start, time out", true, false},
    {"bridge call, board pulled", false, true},
    {"bridge call, time out", false, false},
};

class StalledRequest : public DriverTest, public ::testing::WithParamInterface<StallRow> {};

TEST_P(StalledRequest, CompletesAndRemovalFreesEverything) {
  const StallRow& row = GetParam();
  const int64_t before = kx::pool::LiveTotal();
  const std::string report = kx::pool::LiveReport();
  Rig rig = AddBoard();
  CCaptureDevice* device = Context(rig.id);
  ASSERT_NE(device, nullptr);
  if (!row.duringStart) ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
  rig.board->InjectTransferFault(sim::Pipe::Response, sim::TransferFault::Hang);

  // The request runs on a layer thread the test does not wait on, so nothing moves
  // the clock until the test does.
  struct Flight {
    std::atomic<bool> done{false};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
  };
  auto flight = std::make_shared<Flight>();
  const bool duringStart = row.duringStart;
  kx::StartThread("in flight", [flight, device, duringStart] {
    NTSTATUS status;
    if (duringStart) {
      status = device->Start();
    } else {
      UCHAR page[0x200];
      status = device->m_pBridge->ReadFlash(2, 0x07, 0xFE, 0x02, 0x00, page, 0);
    }
    flight->status = status;
    flight->done = true;
  });
  kx::clock::Quiesce();
  const kx::Ticks hungAt = kx::clock::Now();
  ASSERT_FALSE(flight->done) << "the request did not hang";
  ASSERT_FALSE(rig.board->CommandLog().empty());

  if (row.pullBoard) {
    rig.board->Remove();
    // Surprise removal races the failing request as it unwinds, except during a
    // start: the framework delivers it only after the start returned.
    if (row.duringStart) EXPECT_TRUE(kx::clock::RunUntil([&] { return flight->done.load(); }, kx::sec(1)));
    EXPECT_EQ(host->SurpriseRemoveDevice(rig.id), STATUS_SUCCESS);
    EXPECT_TRUE(kx::clock::RunUntil([&] { return flight->done.load(); }, kx::sec(1)));
  } else {
    // No removal yet: the request is cancelled at its time-out, and the surprise
    // removal that meets it waits for the bridge.
    if (row.duringStart) EXPECT_TRUE(kx::clock::RunUntil([&] { return flight->done.load(); }, kx::sec(10)));
    EXPECT_EQ(host->SurpriseRemoveDevice(rig.id), STATUS_SUCCESS);
    EXPECT_TRUE(kx::clock::RunUntil([&] { return flight->done.load(); }, kx::sec(10)));
    rig.board->Remove();
  }
  // Pulling the board ends the request at once; else only the time-out does.
  const kx::Ticks waited = kx::clock::Now() - hungAt;
  if (row.pullBoard) {
    EXPECT_LT(waited, kx::sec(5));
  } else {
    EXPECT_GE(waited, kx::sec(5));
  }
  EXPECT_FALSE(NT_SUCCESS(flight->status.load()));
  EXPECT_NE(flight->status.load(), STATUS_PENDING);
  if (row.duringStart) EXPECT_EQ(device->m_Started, 0u);
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerOff));

  ASSERT_EQ(host->RemoveDevice(rig.id), STATUS_SUCCESS);
  EXPECT_EQ(kx::pool::Stats(KREL_POOL_TAG).live, 0) << kx::pool::LiveReport();
  EXPECT_EQ(kx::pool::LiveTotal(), before) << "before:\n" << report << "after:\n" << kx::pool::LiveReport();
}

INSTANTIATE_TEST_SUITE_P(Table, StalledRequest, ::testing::ValuesIn(kStalls),
                         [](const ::testing::TestParamInfo<StallRow>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == ' ' || c == ',') c = '_';
                           }
                           return name;
                         });


// A PnP stop, a removal without a stop, and a new start on a started device, each
// while a tick of the second board's receiver is inside an I2C access (its reply held
// by the board): the teardown waits for the tick before it deletes a chip object (a
// tick's recovery path reads the FPGA object), then goes on once the reply comes.
// The handlers run on a layer thread, so that the clock moves only when the test
// moves it, well inside the bridge's 5 s reply time-out.
enum class After { Stopped, Removed, Started };
struct TickRow {
  const char* name;
  void (*run)(PKSDEVICE ksDevice, CCaptureDevice* device);
  After after;
};
const TickRow kTickRows[] = {
    {"pnp_stop", [](PKSDEVICE ksDevice, CCaptureDevice*) { DeviceStop(ksDevice, nullptr); }, After::Stopped},
    {"removal", [](PKSDEVICE ksDevice, CCaptureDevice*) { DeviceRemove(ksDevice, nullptr); }, After::Removed},
    {"new_start", [](PKSDEVICE, CCaptureDevice* device) { device->Start(); }, After::Started},
};

class TeardownDuringTick : public DriverTest, public ::testing::WithParamInterface<TickRow> {};

TEST_P(TeardownDuringTick, WaitsForTheTickBeforeDeletingAChip) {
  const TickRow& row = GetParam();
  Rig rig = AddBoard();
  ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
  CCaptureDevice* device = Context(rig.id);
  const PKSDEVICE ksDevice = host->KsDevice(rig.id);
  CLFE3* const fpga = device->m_pFpga;
  CRXADV7604* const receiver = device->m_pHdmiReceiver2;
  ASSERT_NE(fpga, nullptr);
  ASSERT_NE(receiver, nullptr);

  // The receiver ticks every 200 ms from 500 ms after power-up; its next read of the
  // IO map is held.
  rig.board->HoldI2cRead(0, sim::kReceiverIoAddress);
  ASSERT_TRUE(kx::clock::RunUntil([&] { return rig.board->I2cReadHeld(); }, kx::sec(2)));

  auto done = std::make_shared<std::atomic<bool>>(false);
  const auto run = row.run;
  kx::StartThread("teardown", [done, run, ksDevice, device] {
    run(ksDevice, device);
    *done = true;
  });
  kx::clock::Advance(kx::sec(1));
  EXPECT_FALSE(done->load());
  EXPECT_EQ(device->m_pFpga, fpga);
  EXPECT_EQ(device->m_pHdmiReceiver2, receiver);

  rig.board->ReleaseI2cRead();
  ASSERT_TRUE(kx::clock::RunUntil([&] { return done->load(); }, kx::sec(10)));
  if (row.after == After::Removed) {
    EXPECT_EQ(kx::pool::Stats(KREL_POOL_TAG).live, 0) << kx::pool::LiveReport();
  } else if (row.after == After::Stopped) {
    EXPECT_EQ(device->m_Started, 0u);
    EXPECT_EQ(device->m_pFpga, nullptr);
    EXPECT_EQ(device->m_pHdmiReceiver2, nullptr);
  } else {
    EXPECT_EQ(device->m_Started, 1u);
    EXPECT_NE(device->m_pHdmiReceiver2, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TeardownDuringTick, ::testing::ValuesIn(kTickRows),
                         [](const ::testing::TestParamInfo<TickRow>& info) { return info.param.name; });

}  // namespace
}  // namespace drivertest
