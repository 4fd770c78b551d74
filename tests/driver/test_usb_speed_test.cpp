// The USB throughput test through the capture filter's hardware-access item, on the
// simulated board in virtual time: the FPGA's test pattern feeds the stream pipe.

#include <utility>
#include <vector>

#include "driver/source/avs_capture/chips/lfe3.h"
#include "driver/source/avs_capture/filter_descriptors.h"
#include "driver/source/avs_capture/fx3_bridge.h"
#include "driver/source/avs_capture/hw_access.h"
#include "driver/source/avs_capture/usb_device.h"
#include "tests/driver/driver_fixture.h"

namespace drivertest {
namespace {

using kshost::RegistryPreset;

RegistryPreset Service(const std::u16string& name, uint32_t value) {
  return RegistryPreset::Dword(RegistryPreset::Base::Absolute,
                               u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\KXCAP\\Parameters\\B5E2",
                               name, value);
}

struct Result {
  NTSTATUS status = STATUS_PENDING;
  ULONG packetSize = 0, good = 0, bad = 0;
  UCHAR running = 0xFF;
};

class UsbSpeedTest : public DriverTest {
 protected:
  // A board without input chips: only the FPGA and the bridge take part.
  void StartDevice(std::vector<RegistryPreset> extra = {}) {
    rig = AddBoard({}, kshost::InstallOptions{.boardIndex = 2}, extra);
    ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
    device = Context(rig.id);
    ASSERT_NE(device, nullptr);
    ASSERT_NE(device->m_pBridge, nullptr);
    // A small pattern (640x480 60p) keeps the reads few; the start's work-mode write
    // applies it.
    rig.board->FpgaChip().Set(sim::Fpga::kResolution, 0);
    // The capture filter carries the item.
    for (const kshost::InterfaceEntry& entry : host->EnumerateInterfaces(KSCATEGORY_CAPTURE)) {
      if (entry.device != rig.id || filter) continue;
      ASSERT_EQ(host->OpenFilter(entry.devicePath, requester, &filter), STATUS_SUCCESS);
      if (Get().status != STATUS_SUCCESS) {
        host->Close(filter, requester);
        filter = 0;
      }
    }
    ASSERT_NE(filter, 0u);
    rig.board->ClearLogs();
  }
  void TearDown() override {
    if (filter) host->Close(filter, requester);
    DriverTest::TearDown();
  }
  // HWACCESS_USB_XFER_TEST set and get, one record as instance and data.
  NTSTATUS Ask(ULONG flags, UsbXferTest* record) {
    UsbXferTest data = *record;
    uint32_t returned = 0;
    const NTSTATUS status = host->Property(filter, PROPSETID_HwAccess, HWACCESS_USB_XFER_TEST, flags, record,
                                           sizeof(*record), &data, sizeof(data), &returned, requester);
    *record = data;
    return status;
  }
  NTSTATUS Start(ULONG seconds = 60) {
    UsbXferTest record{};
    record.Run = 1;
    record.Seconds = seconds;
    return Ask(KSPROPERTY_TYPE_SET, &record);
  }
  NTSTATUS Stop() {
    UsbXferTest record{};
    return Ask(KSPROPERTY_TYPE_SET, &record);
  }
  Result Get() {
    UsbXferTest record{};
    record.Run = 0xFF;
    Result r;
    r.status = Ask(KSPROPERTY_TYPE_GET, &record);
    r.packetSize = record.PacketSize;
    r.good = record.Good;
    r.bad = record.Bad;
    r.running = record.Run;
    return r;
  }
  NTSTATUS Lower(ULONG level) {
    NTSTATUS status = STATUS_PENDING;
    EXPECT_TRUE(kx::Call([&] { status = device->LowerPowerLevel(level); }));
    return status;
  }
  LONG ReadsInFlight() const { return device->m_pUsbDevice->TestTransfersOutstanding; }
  uint8_t Pattern() const { return rig.board->FpgaChip().Get(sim::Fpga::kPattern); }
  // The writes to the FPGA's pattern and system-control registers, in order.
  std::vector<std::pair<uint8_t, uint8_t>> FpgaWrites() const {
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    for (const sim::CommandRecord& r : rig.board->CommandLog()) {
      const auto& p = r.packet;
      if (p.size() == 5 && p[0] == 1 && p[1] == (LFE3_I2C_ADDRESS >> 1) &&
          (p[3] == REG_LFE_INTER_PATTERN || p[3] == REG_LFE_SYS_CTL))
        writes.emplace_back(p[3], p[4]);
    }
    return writes;
  }
  // The first read of the test waits until the stop aborts it, and the others queue
  // behind it: long runs cost nothing.
  void HoldTheReads() { rig.board->InjectTransferFault(sim::Pipe::Stream, sim::TransferFault::Hang); }

  Rig rig;
  CCaptureDevice* device = nullptr;
  kshost::Handle filter = 0;
  kshost::Requester requester{"qmtool.exe", true};
};

TEST_F(UsbSpeedTest, SwitchesThePatternInOrderAndRestoresThePowerLevel) {
  StartDevice({Service(u"ENABLE_PS", 1)});
  ASSERT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerRunning));
  EXPECT_EQ(Get().running, 0);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerChipsStandby));
  EXPECT_EQ(Pattern(), 0x03);
  EXPECT_TRUE(rig.board->FpgaChip().WorkMode());
  EXPECT_EQ(ReadsInFlight(), 8);
  kx::clock::Advance(kx::ms(200));
  Result during = Get();
  EXPECT_EQ(during.status, STATUS_SUCCESS);
  EXPECT_EQ(during.running, 1);
  EXPECT_EQ(during.packetSize, 1024u);  // SuperSpeed bulk stream pipe
  EXPECT_GT(during.good, 0u);

  ASSERT_EQ(Stop(), STATUS_SUCCESS);
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerRunning));
  EXPECT_EQ(Pattern(), 0x01);
  EXPECT_FALSE(rig.board->FpgaChip().WorkMode());  // the recovery check idles the FPGA
  EXPECT_EQ(ReadsInFlight(), 0);
  Result after = Get();
  EXPECT_EQ(after.running, 0);
  EXPECT_GE(after.good, during.good);  // the last counts stay

  const auto writes = FpgaWrites();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0], std::make_pair(uint8_t(REG_LFE_INTER_PATTERN), uint8_t(0x03)));
  EXPECT_EQ(writes[1].first, REG_LFE_SYS_CTL);
  EXPECT_NE(writes[1].second & LFE_SYS_CTL_WORK, 0);
  EXPECT_EQ(writes[2], std::make_pair(uint8_t(REG_LFE_INTER_PATTERN), uint8_t(0x01)));
  EXPECT_EQ(writes[3].first, REG_LFE_SYS_CTL);
  EXPECT_EQ(writes[3].second & LFE_SYS_CTL_WORK, 0);

  // With power saving the stop arms the delayed power-down.
  kx::clock::Advance(kx::ms(19900));
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerRunning));
  kx::clock::Advance(kx::ms(200));
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerBoardDown));
}

TEST_F(UsbSpeedTest, CountsAreTheSimulatorsPatternReadsAndAbortedReadsAreNotBad) {
  StartDevice();
  // Two reads of the run end empty.
  rig.board->InjectTransferFault(sim::Pipe::Stream, sim::TransferFault::Short, 5, 0);
  rig.board->InjectTransferFault(sim::Pipe::Stream, sim::TransferFault::Short, 9, 0);
  const sim::Board::StreamReads before = rig.board->StreamReadCounts();
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  kx::clock::Advance(kx::ms(300));
  ASSERT_EQ(Stop(), STATUS_SUCCESS);  // aborts the eight reads in flight
  const sim::Board::StreamReads reads = rig.board->StreamReadCounts();
  const Result r = Get();
  EXPECT_GT(r.good, 100u);
  EXPECT_EQ(r.good, reads.withData - before.withData);
  EXPECT_EQ(r.bad, reads.empty - before.empty);
  EXPECT_EQ(r.bad, 2u);
}

TEST_F(UsbSpeedTest, ZeroSecondsStopsTheTestAfterSixtySecondsThroughTheWorkItem) {
  StartDevice();
  HoldTheReads();
  ASSERT_EQ(Start(0), STATUS_SUCCESS);  // returns 100 ms after the timer was armed
  kx::clock::Advance(kx::ms(59800));
  EXPECT_EQ(Get().running, 1);
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerChipsStandby));
  kx::clock::Advance(kx::ms(200));
  EXPECT_EQ(Get().running, 0);
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerRunning));
  EXPECT_EQ(Pattern(), 0x01);
  EXPECT_EQ(ReadsInFlight(), 0);
}

TEST_F(UsbSpeedTest, ATimeOutBeyondThirtyTwoBitsOfTicksIsExact) {
  StartDevice();
  HoldTheReads();
  ASSERT_EQ(Start(500), STATUS_SUCCESS);  // 5e9 ticks; returns 100 ms after the arming
  kx::clock::Advance(kx::ms(499800));
  EXPECT_EQ(Get().running, 1);
  kx::clock::Advance(kx::ms(200));
  EXPECT_EQ(Get().running, 0);
}

TEST_F(UsbSpeedTest, AStartWhileRunningChangesNothing) {
  StartDevice();
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  kx::clock::Advance(kx::ms(100));
  const ULONG goodBefore = Get().good;
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_EQ(ReadsInFlight(), 8);
  EXPECT_EQ(device->m_pBridge->SavedPowerLevel, static_cast<ULONG>(kPowerRunning));
  EXPECT_GE(Get().good, goodBefore);  // not reset
  ASSERT_EQ(Stop(), STATUS_SUCCESS);
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerRunning));
}

TEST_F(UsbSpeedTest, AStopWithoutAStartLeavesThePowerLevelAlone) {
  StartDevice({Service(u"ENABLE_PS", 1)});
  ASSERT_EQ(Lower(kPowerBoardDown), STATUS_SUCCESS);
  ASSERT_EQ(Stop(), STATUS_SUCCESS);
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerBoardDown));
  EXPECT_EQ(Pattern(), 0x01);
}

TEST_F(UsbSpeedTest, OtherRunFlagsDoNothing) {
  StartDevice();
  EXPECT_EQ(kx::Call([&] { EXPECT_EQ(device->m_pBridge->RunSpeedTest(2), STATUS_SUCCESS); }), true);
  EXPECT_EQ(Get().running, 0);
  EXPECT_TRUE(FpgaWrites().empty());
}

TEST_F(UsbSpeedTest, SurpriseRemovalStopsARunningTestAndItsTimeOut) {
  StartDevice();
  HoldTheReads();
  ASSERT_EQ(Start(30), STATUS_SUCCESS);
  rig.board->Remove();
  ASSERT_EQ(host->SurpriseRemoveDevice(rig.id), STATUS_SUCCESS);
  EXPECT_EQ(Get().running, 0);
  EXPECT_EQ(ReadsInFlight(), 0);
  EXPECT_FALSE(KeCancelTimer(&device->m_UsbTestTimer));  // no time-out left to fire
}

TEST_F(UsbSpeedTest, AStopOfTheDeviceWaitsForTheTimeOutItemAlreadyStoppingTheTest) {
  StartDevice();
  HoldTheReads();
  ASSERT_EQ(Start(1), STATUS_SUCCESS);
  // The time-out's work item has aborted the reads and waits its 100 ms settle (the
  // start returned 100 ms after the arming).
  kx::clock::Advance(kx::ms(950));
  ASSERT_EQ(Pattern(), 0x03);
  ASSERT_EQ(host->StopDevice(rig.id), STATUS_SUCCESS);
  EXPECT_EQ(Pattern(), 0x01);  // the item's stop ran whole before the teardown
}

TEST_F(UsbSpeedTest, AStopOfTheDeviceEndsARunningTest) {
  StartDevice();
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  kx::clock::Advance(kx::ms(100));
  ASSERT_EQ(host->StopDevice(rig.id), STATUS_SUCCESS);
  EXPECT_EQ(Pattern(), 0x01);
  EXPECT_EQ(device->m_pBridge, nullptr);
}

}  // namespace
}  // namespace drivertest
