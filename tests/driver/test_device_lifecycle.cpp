// Device add, start, stop, surprise removal and removal in the host core with the
// simulated board.

#include <cstring>
#include <string>
#include <tuple>

#include "tests/driver/driver_fixture.h"

namespace drivertest {
namespace {

using kshost::InstallOptions;

struct LifecycleModelRow {
  uint16_t productId;
  const char16_t* model;
};
const LifecycleModelRow kLifecycleModels[] = {
    {0x0D4E, u"vid_3e1d&pid_0d4e"}, {0x1D4E, u"vid_3e1d&pid_1d4e"}, {0x2E5F, u"vid_3e1d&pid_2e5f"},
    {0x3D4E, u"vid_3e1d&pid_3d4e"}, {0xB5E2, u"vid_3e1d&pid_b5e2"}, {0x6B3C, u"vid_3e1d&pid_b5e2"},
};
const sim::PipeLayout kLayouts[] = {sim::PipeLayout::SingleInterface, sim::PipeLayout::SubclassOne,
                                    sim::PipeLayout::Plain};

std::u16string Model(const CCaptureDevice* device) {
  std::u16string text;
  for (const WCHAR* p = device->m_ModelString; *p; ++p) text.push_back(static_cast<char16_t>(*p));
  return text;
}

class StartEveryModel : public DriverTest,
                        public ::testing::WithParamInterface<std::tuple<LifecycleModelRow, sim::PipeLayout>> {};

TEST_P(StartEveryModel, StartsAndReadsTheBoardDescriptor) {
  const auto [row, layout] = GetParam();
  sim::BoardConfig config;
  config.usb.productId = row.productId;
  config.usb.layout = layout;
  config.boardFlags = 0x03;
  Rig rig = AddBoard(config);
  ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
  CCaptureDevice* device = Context(rig.id);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->m_Started, 1u);
  EXPECT_EQ(Model(device), row.model);
  EXPECT_EQ(device->m_SuperSpeed, 1);
  EXPECT_EQ(device->m_BridgeFirmwareVersion, config.usb.bcdDevice);
  EXPECT_EQ(device->m_BoardIndex, 1u);  // the installer's preset
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerRunning));
  ASSERT_NE(device->m_pBoardDescriptor, nullptr);
  const sim::BoardDescriptor expected = rig.board->Descriptor();
  EXPECT_EQ(0, memcmp(device->m_pBoardDescriptor->Bytes, expected.data(), expected.size()));
  EXPECT_EQ(device->m_pBoardDescriptor->Bytes[kBoardFlagsByte], 0x03);
  EXPECT_NE(device->m_pBridge, nullptr);
  EXPECT_NE(device->m_pI2CAccess, nullptr);
  EXPECT_NE(device->m_pBusAdapter, nullptr);
  EXPECT_NE(device->m_pOsServices, nullptr);
  EXPECT_NE(device->m_pCpDetector, nullptr);
}

INSTANTIATE_TEST_SUITE_P(ModelsAndLayouts, StartEveryModel,
                         ::testing::Combine(::testing::ValuesIn(kLifecycleModels), ::testing::ValuesIn(kLayouts)));

class Lifecycle : public DriverTest {};

TEST_F(Lifecycle, AddBuildsTheContextAtLevelThreeFromTheSettings) {
  Rig rig = AddBoard({}, InstallOptions{.boardIndex = 1, .videoInputPin = 2},
                     {DriverData(u"AnalogVidInputPinSelection", 3), DriverData(u"StandardDetectEnable", 1)});
  CCaptureDevice* device = Context(rig.id);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->m_Started, 0u);
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerOff));
  EXPECT_EQ(device->m_CurrentInput, 2u);
  EXPECT_EQ(device->m_InputType, 4);
  EXPECT_EQ(device->m_ActiveInputType, 4);
  EXPECT_EQ(device->m_VideoInputCount, 3u);
  EXPECT_EQ(device->m_StandardDetectEnable, 1u);
  EXPECT_EQ(device->m_DeviceSupportedMode, 3);
  EXPECT_EQ(device->m_SignalState, 3);
  EXPECT_EQ(device->m_VbiPinIndex, 4);
  EXPECT_EQ(device->m_DetectedInputInfo.LastWidth, 1920u);
  EXPECT_EQ(device->m_DetectedInputInfo.LastHeight, 1080u);
  EXPECT_EQ(device->m_DetectedInputInfo.LastRefresh, 60);
  EXPECT_EQ(device->m_HostControllerVendorId, 0xFFFF);
  EXPECT_EQ(Model(device), u"unknown");

  // Instance numbers count every construction and never go back.
  Rig second = AddBoard();
  EXPECT_EQ(Context(second.id)->m_InstanceNumber, device->m_InstanceNumber + 1);
}

TEST_F(Lifecycle, VideoInputCountFollowsTheSelectionSetting) {
  const struct {
    uint32_t selection;
    ULONG count;
  } rows[] = {{0, 1}, {1, 2}, {2, 2}, {3, 3}, {7, 2}};
  for (const auto& row : rows) {
    Rig rig = AddBoard({}, {}, {DriverData(u"AnalogVidInputPinSelection", row.selection)});
    EXPECT_EQ(Context(rig.id)->m_VideoInputCount, row.count) << "selection " << row.selection;
    EXPECT_EQ(host->RemoveDevice(rig.id), STATUS_SUCCESS);
  }
}

TEST_F(Lifecycle, SecondStartRebuildsTheDevice) {
  Rig rig = AddBoard();
  ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
  CCaptureDevice* device = Context(rig.id);
  const void* firstBridge = device->m_pBridge;
  rig.board->ClearLogs();
  ASSERT_EQ(kx::Call([&] { EXPECT_EQ(device->Start(), STATUS_SUCCESS); }), true);
  EXPECT_EQ(device->m_Started, 1u);
  EXPECT_NE(device->m_pBridge, nullptr);
  (void)firstBridge;
  EXPECT_FALSE(rig.board->CommandLog().empty());  // the descriptor was read again
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerRunning));
}

TEST_F(Lifecycle, WithoutSupportedModeTheDeviceStillStartsItsBoard) {
  Rig rig = AddBoard({}, InstallOptions{.deviceSupportedMode = 0});
  ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
  CCaptureDevice* device = Context(rig.id);
  EXPECT_EQ(device->m_Started, 1u);
  EXPECT_EQ(device->m_pCaptureFilterFactory, nullptr);
  EXPECT_EQ(device->m_pCrossbar, nullptr);
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerRunning));
}

TEST_F(Lifecycle, UnknownProductIdStartsOnlyWithDrvProcTypeZero) {
  sim::BoardConfig config;
  config.usb.productId = sim::kUnknownProductId;
  Rig refused = AddBoard(config);
  EXPECT_EQ(host->StartDevice(refused.id), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Context(refused.id)->m_Started, 0u);

  Rig accepted = AddBoard(config, {}, {DriverData(u"DrvProcType", 0)});
  EXPECT_EQ(host->StartDevice(accepted.id), STATUS_SUCCESS);
  EXPECT_EQ(Model(Context(accepted.id)), u"unknown");
}

TEST_F(Lifecycle, DisableAudioOutPinMovesTheVbiPin) {
  Rig rig = AddBoard({}, {}, {DriverData(u"DisableAudioOutPin", 1)});
  ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
  EXPECT_EQ(Context(rig.id)->m_VbiPinIndex, 3);
}

// Stop, surprise removal and removal: concurrency_lifecycle.cpp (also under TSan).

TEST_F(Lifecycle, TwoHundredCyclesLeakNothing) {
  const int64_t before = kx::pool::LiveTotal();
  for (int cycle = 0; cycle < 200; ++cycle) {
    Rig rig = AddBoard();
    ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS) << "cycle " << cycle;
    ASSERT_EQ(host->StopDevice(rig.id), STATUS_SUCCESS) << "cycle " << cycle;
    ASSERT_EQ(host->RemoveDevice(rig.id), STATUS_SUCCESS) << "cycle " << cycle;
  }
  EXPECT_EQ(kx::pool::Stats(KREL_POOL_TAG).live, 0) << kx::pool::LiveReport();
  EXPECT_EQ(kx::pool::LiveTotal(), before) << kx::pool::LiveReport();
}

// A failing start returns its status, leaves the device not started, frees all that
// the start built (the context and its thread stay) and lets a later start succeed.
struct FailureRow {
  const char* name;
  NTSTATUS status;
  void (*configure)(sim::BoardConfig* config);
  void (*arm)(sim::Board& board);
};

const FailureRow kFailures[] = {
    // The USB device cannot read the device descriptor, so it has nothing to open.
    {"USB open", STATUS_UNSUCCESSFUL, nullptr,
     [](sim::Board& b) { b.StallRequest(sim::RequestFault::DeviceDescriptor); }},
    {"configuration", STATUS_UNSUCCESSFUL, nullptr,
     [](sim::Board& b) { b.StallRequest(sim::RequestFault::SetConfiguration); }},
    {"unknown product id", STATUS_UNSUCCESSFUL,
     [](sim::BoardConfig* c) { c->usb.productId = sim::kUnknownProductId; }, nullptr},
    {"no endpoints", STATUS_DEVICE_NOT_READY, [](sim::BoardConfig* c) { c->usb.layout = sim::PipeLayout::NoEndpoints; },
     nullptr},
    {"flash read", STATUS_UNSUCCESSFUL, nullptr,
     [](sim::Board& b) { b.InjectTransferFault(sim::Pipe::Response, sim::TransferFault::Stall); }},
};

class StartFailure : public DriverTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(StartFailure, ReturnsItsStatusAndFreesWhatTheStartBuilt) {
  const FailureRow& row = GetParam();
  sim::BoardConfig config;
  if (row.configure) row.configure(&config);
  Rig rig = AddBoard(config);
  // Per tag, allocations and bytes: the context and its thread live until removal.
  const std::string before = kx::pool::LiveReport();
  if (row.arm) row.arm(*rig.board);
  EXPECT_EQ(host->StartDevice(rig.id), row.status);
  CCaptureDevice* device = Context(rig.id);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->m_Started, 0u);
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerOff));
  EXPECT_EQ(kx::pool::LiveReport(), before);
  // A one-shot fault is gone: the next start succeeds. A board that cannot start
  // fails the same way again, with nothing left over from the first attempt.
  if (row.arm) {
    EXPECT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
    EXPECT_EQ(device->m_Started, 1u);
  } else {
    EXPECT_EQ(host->StartDevice(rig.id), row.status);
    EXPECT_EQ(kx::pool::LiveReport(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StartFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureRow>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

// Every pool allocation of the start, failed in turn: each failure is reported as a
// failure, frees what the start built, and the next start succeeds. A device without
// its physical device object fails after the status pictures are loaded: with no
// allocation failed and with each of the pictures' allocations failed in turn, it
// leaves nothing behind either.
struct StartRow {
  const char* name;
  bool withoutPdo;
};
const StartRow kStarts[] = {{"board_start", false}, {"no_physical_device_object", true}};

class StartAllocationFailure : public DriverTest, public ::testing::WithParamInterface<StartRow> {};

TEST_P(StartAllocationFailure, EachFailureFreesWhatTheStartBuilt) {
  const StartRow& row = GetParam();
  Rig rig = AddBoard();
  CCaptureDevice* device = Context(rig.id);
  const PKSDEVICE ksDevice = device->m_pKsDevice;
  // k = 0 fails no allocation: only the missing object fails that start.
  for (uint64_t k = row.withoutPdo ? 0 : 1; k < 200; ++k) {
    const int64_t before = kx::pool::LiveTotal();
    const int64_t made = kx::pool::Stats(KREL_POOL_TAG).total;
    if (row.withoutPdo) device->m_pKsDevice = nullptr;
    kx::pool::FailAllocation(k, KREL_POOL_TAG);
    const NTSTATUS status = host->StartDevice(rig.id);
    kx::pool::FailAllocation(0);
    device->m_pKsDevice = ksDevice;
    if (NT_SUCCESS(status)) {
      ASSERT_FALSE(row.withoutPdo);
      ASSERT_EQ(device->m_Started, 1u);
      SUCCEED() << k - 1 << " allocations failed in turn";
      return;
    }
    if (row.withoutPdo) {
      EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << k;
    }
    EXPECT_EQ(device->m_Started, 0u) << "allocation " << k;
    EXPECT_EQ(device->m_BlackFrame, nullptr) << "allocation " << k;
    EXPECT_EQ(kx::pool::LiveTotal(), before) << "allocation " << k << "\n" << kx::pool::LiveReport();
    // Every allocation of the start without its object has failed once.
    if (row.withoutPdo && kx::pool::Stats(KREL_POOL_TAG).total - made < static_cast<int64_t>(k)) return;
  }
  FAIL() << "the start never succeeded";
}

INSTANTIATE_TEST_SUITE_P(Table, StartAllocationFailure, ::testing::ValuesIn(kStarts),
                         [](const ::testing::TestParamInfo<StartRow>& info) { return info.param.name; });

}  // namespace
}  // namespace drivertest
