// Board power levels, the delayed power-down and device power, on the simulated board
// in virtual time.

#include <string>
#include <vector>

#include "driver/source/avs_capture/chips/lfe3.h"
#include "driver/source/avs_capture/chips/vx8897.h"
#include "driver/source/avs_capture/fx3_bridge.h"
#include "tests/driver/driver_fixture.h"

namespace drivertest {
namespace {

using kshost::InstallOptions;
using kshost::RegistryPreset;

// Builds an absolute DWORD registry preset under the service's Parameters\B5E2 key. The driver
// reads board settings such as ENABLE_PS and GPIO_RESET_FPGA from there.
RegistryPreset Service(const std::u16string& name, uint32_t value) {
  return RegistryPreset::Dword(RegistryPreset::Base::Absolute,
                               u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\KXCAP\\Parameters\\B5E2",
                               name, value);
}

// The FPGA's PWM register is set only by its initialisation: cleared before a call,
// it shows whether the board was powered up.
constexpr uint8_t kPwmRegister = 0x87;

// The fixture keeps the rig of the last started board in rig_, so the helpers below can reach both
// the device and its simulated board.
class DevicePower : public DriverTest {
 protected:
  // Starts a device on a board of the variant with the given BoardIndex.
  CCaptureDevice* StartBoard(uint32_t boardIndex, std::vector<RegistryPreset> extra = {},
                             sim::BoardConfig config = {}) {
    // Board index 0 selects the first board variant; any other index, including 2, selects the
    // second.
    config.variant = boardIndex == 0 ? sim::BoardVariant::First : sim::BoardVariant::Second;
    // Each call replaces rig_, so the helpers only ever act on the most recent board.
    rig_ = AddBoard(config, InstallOptions{.boardIndex = boardIndex}, extra);
    // The device context is returned even when the start fails, so callers assert it is non-null
    // before use.
    EXPECT_EQ(host->StartDevice(rig_.id), STATUS_SUCCESS);
    return Context(rig_.id);
  }
  // The PWM register reads 3 only after the FPGA's initialisation has run since the last
  // ForgetPowerUp.
  bool BoardPoweredUp() { return rig_.board->FpgaChip().Get(kPwmRegister) == 3; }
  // Clears the PWM register and the board's logs, so the next call's power-up check and GPIO log
  // reflect only that call.
  void ForgetPowerUp() {
    rig_.board->FpgaChip().Set(kPwmRegister, 0);
    rig_.board->ClearLogs();
  }
  // Runs RaisePowerLevel inside kx::Call. The status starts as STATUS_PENDING, which no test
  // expects, so a call that never ran shows up as a mismatch.
  NTSTATUS Raise(CCaptureDevice* device, ULONG target) {
    NTSTATUS status = STATUS_PENDING;
    kx::Call([&] { status = device->RaisePowerLevel(target); });
    return status;
  }
  // Same as Raise, but for LowerPowerLevel.
  NTSTATUS Lower(CCaptureDevice* device, ULONG target) {
    NTSTATUS status = STATUS_PENDING;
    kx::Call([&] { status = device->LowerPowerLevel(target); });
    return status;
  }
  Rig rig_;
};

// Every pair of levels: what the change does (board power-up, recorded level) or
// that it is refused and changes nothing.
struct TransitionRow {
  // from is the level forced before the call and to is the target. raise picks RaisePowerLevel or
  // LowerPowerLevel. result is the expected status, level is m_PowerLevel afterwards, and
  // boardPowerUp says whether the FPGA was initialised.
  ULONG from, to;
  bool raise;
  NTSTATUS result;
  ULONG level;
  bool boardPowerUp;
};
// Level numbers fall as power rises. Raising to the same or a higher number, or lowering to the
// same or a lower one, is refused and leaves the level unchanged. The board powers up only when a
// raise starts at 2 or 3 and ends at 1 or 0.
const TransitionRow kTransitions[] = {
    // raising
    {3, 0, true, STATUS_SUCCESS, 0, true},
    {3, 1, true, STATUS_SUCCESS, 1, true},
    {3, 2, true, STATUS_SUCCESS, 2, false},
    {2, 0, true, STATUS_SUCCESS, 0, true},
    {2, 1, true, STATUS_SUCCESS, 1, true},
    {1, 0, true, STATUS_SUCCESS, 0, false},
    {0, 0, true, STATUS_UNSUCCESSFUL, 0, false},
    {1, 2, true, STATUS_UNSUCCESSFUL, 1, false},
    {2, 3, true, STATUS_UNSUCCESSFUL, 2, false},
    {0, 3, true, STATUS_UNSUCCESSFUL, 0, false},
    // lowering
    {0, 1, false, STATUS_SUCCESS, 1, false},
    {0, 2, false, STATUS_SUCCESS, 2, false},
    {0, 3, false, STATUS_SUCCESS, 3, false},
    {1, 2, false, STATUS_SUCCESS, 2, false},
    {1, 3, false, STATUS_SUCCESS, 3, false},
    {2, 3, false, STATUS_SUCCESS, 3, false},
    {1, 0, false, STATUS_UNSUCCESSFUL, 1, false},
    {2, 2, false, STATUS_UNSUCCESSFUL, 2, false},
    {3, 2, false, STATUS_UNSUCCESSFUL, 3, false},
};

// The parameter is the board index handed to StartBoard.
class EveryTransition : public DevicePower, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(EveryTransition, FollowsTheLevelTable) {
  CCaptureDevice* device = StartBoard(GetParam());
  ASSERT_NE(device, nullptr);
  // All rows run on one device. Each row forces m_PowerLevel to its starting level, so no row
  // depends on the one before it.
  for (const TransitionRow& row : kTransitions) {
    SCOPED_TRACE(testing::Message() << "board " << GetParam() << (row.raise ? " raise " : " lower ") << row.from
                                    << " -> " << row.to);
    device->m_PowerLevel = row.from;
    ForgetPowerUp();
    const NTSTATUS status = row.raise ? Raise(device, row.to) : Lower(device, row.to);
    EXPECT_EQ(status, row.result);
    EXPECT_EQ(device->m_PowerLevel, row.level);
    EXPECT_EQ(BoardPoweredUp(), row.boardPowerUp);
    // When no power-up is expected, no GPIO line may have moved either.
    if (!row.boardPowerUp) EXPECT_TRUE(rig_.board->GpioLog().empty());
  }
}

// Index 0 is the first variant; indexes 1 and 2 both run the second.
INSTANTIATE_TEST_SUITE_P(BoardIndexes, EveryTransition, ::testing::Values(0u, 1u, 2u));

// First forces alternate setting 1 on interface 0 and asserts it took effect, so the final check
// proves the raise from off put it back to 0.
TEST_F(DevicePower, RaisingFromOffSelectsAlternateSettingZeroFirst) {
  CCaptureDevice* device = StartBoard(1);
  ASSERT_NE(device, nullptr);
  kx::Call([&] { device->m_pBridge->SelectAltSetting(0, 1); });
  ASSERT_EQ(rig_.board->AlternateSetting(0), 1);
  device->m_PowerLevel = kPowerOff;
  ASSERT_EQ(Raise(device, kPowerBoardDown), STATUS_SUCCESS);
  EXPECT_EQ(rig_.board->AlternateSetting(0), 0);
}

// The first board's FPGA reset and input-select lines, in virtual time.
struct GpioRow {
  // resetGpio is the GPIO_RESET_FPGA setting; input is the current input forced before the raise;
  // expected is the GPIO log the raise must produce.
  uint32_t resetGpio;
  uint32_t input;
  std::vector<sim::GpioEvent> expected;  // `at` relative to the first event
};

TEST_F(DevicePower, FirstBoardPowerUpDrivesTheResetAndInputLines) {
  const kx::Ticks half = kx::ms(500);
  const std::vector<GpioRow> rows = {
      {0, 1, {{0, 45, true, 1}}},
      {0, 0, {{0, 45, true, 0}}},
      {45, 0, {{0, 45, true, 1}, {half, 45, true, 0}, {2 * half, 45, true, 1}}},
      {12, 0, {{0, 45, true, 0}, {0, 12, true, 1}, {half, 12, true, 0}, {2 * half, 12, true, 1}}},
      {12, 2, {{0, 45, true, 1}, {0, 12, true, 1}, {half, 12, true, 0}, {2 * half, 12, true, 1}}},
  };
  for (const GpioRow& row : rows) {
    SCOPED_TRACE(testing::Message() << "GPIO_RESET_FPGA " << row.resetGpio << " input " << row.input);
    // Each row tears down and rebuilds the host with the driver reloaded, so the row's registry
    // preset is read by a fresh driver.
    TearDown();
    host = std::make_unique<kshost::Host>();
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    CCaptureDevice* device = StartBoard(0, {Service(u"GPIO_RESET_FPGA", row.resetGpio)});
    ASSERT_NE(device, nullptr);
    device->m_CurrentInput = row.input;
    // Starting from board-down makes the raise cross into the levels that power up the board.
    device->m_PowerLevel = kPowerBoardDown;
    ForgetPowerUp();
    ASSERT_EQ(Raise(device, kPowerRunning), STATUS_SUCCESS);
    std::vector<sim::GpioEvent> log = rig_.board->GpioLog();
    ASSERT_EQ(log.size(), row.expected.size());
    for (size_t i = 0; i < log.size(); ++i) {
      // Times become relative to the first event. The offset is re-read from the board's log,
      // because log[0].at is already zero after the first pass.
      log[i].at -= rig_.board->GpioLog()[0].at;
      EXPECT_EQ(log[i], row.expected[i]) << "event " << i;
    }
    EXPECT_TRUE(BoardPoweredUp());
  }
}

// Bridge firmware 0x0202 must spend at least two seconds of virtual time in the raise; 0x0203 must
// spend less.
TEST_F(DevicePower, OldBridgeFirmwareWaitsTwoSecondsBeforeTheFpga) {
  for (const uint16_t version : {uint16_t{0x0202}, uint16_t{0x0203}}) {
    SCOPED_TRACE(version);
    TearDown();
    host = std::make_unique<kshost::Host>();
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    sim::BoardConfig config;
    config.usb.bcdDevice = version;
    CCaptureDevice* device = StartBoard(2, {}, config);
    ASSERT_NE(device, nullptr);
    device->m_PowerLevel = kPowerBoardDown;
    ForgetPowerUp();
    // The virtual clock measures how long the raise itself took.
    const kx::Ticks before = kx::clock::Now();
    ASSERT_EQ(Raise(device, kPowerRunning), STATUS_SUCCESS);
    const kx::Ticks took = kx::clock::Now() - before;
    EXPECT_TRUE(BoardPoweredUp());
    if (version < 0x0203) {
      EXPECT_GE(took, kx::sec(2));
    } else {
      EXPECT_LT(took, kx::sec(2));
    }
  }
}

TEST_F(DevicePower, SecondBoardPowerUpDrivesExpanderPortOnePinSevenLow) {
  CCaptureDevice* device = StartBoard(1);
  ASSERT_NE(device, nullptr);
  sim::GpioExpander* expander = rig_.board->Expander();
  ASSERT_NE(expander, nullptr);
  // Setting output and config of port 1 to 0xFF first means the expected 0x7F shows that only bit
  // 7 was cleared.
  expander->Set(sim::GpioExpander::kOutput1, 0xFF);
  expander->Set(sim::GpioExpander::kConfig1, 0xFF);
  device->m_PowerLevel = kPowerBoardDown;
  ASSERT_EQ(Raise(device, kPowerRunning), STATUS_SUCCESS);
  EXPECT_EQ(expander->Get(sim::GpioExpander::kOutput1), 0x7F);
  EXPECT_EQ(expander->Get(sim::GpioExpander::kConfig1), 0x7F);
  EXPECT_FALSE(expander->PinLevel(sim::ExpanderPin(1, 7)));

  // A register whose read fails is not written back: its value is unknown.
  expander->Set(sim::GpioExpander::kOutput1, 0xFF);
  expander->Set(sim::GpioExpander::kConfig1, 0xFF);
  // With the read of output register 1 failing, that register keeps 0xFF while config register 1
  // is still cleared to 0x7F, and the raise still succeeds.
  rig_.board->FailI2c(0, sim::I2cFault{.address = sim::kExpanderAddress, .reg = sim::GpioExpander::kOutput1});
  device->m_PowerLevel = kPowerBoardDown;
  ASSERT_EQ(Raise(device, kPowerRunning), STATUS_SUCCESS);
  EXPECT_EQ(expander->Get(sim::GpioExpander::kOutput1), 0xFF);
  EXPECT_EQ(expander->Get(sim::GpioExpander::kConfig1), 0x7F);
}

TEST_F(DevicePower, SecondBoardDownHoldsTheReceiverInReset) {
  CCaptureDevice* device = StartBoard(1);
  ASSERT_NE(device, nullptr);
  sim::GpioExpander* expander = rig_.board->Expander();
  ASSERT_NE(expander, nullptr);
  ASSERT_EQ(Lower(device, kPowerChipsStandby), STATUS_SUCCESS);
  // At chips-standby the receiver's reset pin (port 0, pin 6) must not yet be driven low.
  EXPECT_FALSE(expander->PinDriven(sim::ExpanderPin(0, 6)) && !expander->PinLevel(sim::ExpanderPin(0, 6)));
  ASSERT_EQ(Lower(device, kPowerBoardDown), STATUS_SUCCESS);
  // Going down to board-down drives that pin low, holding the receiver in reset.
  EXPECT_TRUE(expander->PinDriven(sim::ExpanderPin(0, 6)));
  EXPECT_FALSE(expander->PinLevel(sim::ExpanderPin(0, 6)));

  // The reset line cannot be driven: the change fails, and the level is recorded.
  device->m_PowerLevel = kPowerRunning;
  // Every expander access now fails: the lowering returns STATUS_UNSUCCESSFUL, yet m_PowerLevel is
  // set to the target level.
  rig_.board->FailI2c(0, sim::I2cFault{.address = sim::kExpanderAddress});
  EXPECT_EQ(Lower(device, kPowerOff), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerOff));
}

// Each board index in a process of its own: the registry the host keeps is shared.
class ChipObjects : public DevicePower, public ::testing::WithParamInterface<uint32_t> {};

// Index 2 also runs the second variant but gets neither the expander nor the receiver, so these
// objects follow the board index. Every board gets the FPGA object, and stopping the device frees
// all three.
TEST_P(ChipObjects, OnlyTheSecondBoardHasTheExpanderAndTheReceiver) {
  const uint32_t boardIndex = GetParam();
  CCaptureDevice* device = StartBoard(boardIndex);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->m_pExpander != nullptr, boardIndex == 1);
  EXPECT_EQ(device->m_pHdmiReceiver2 != nullptr, boardIndex == 1);
  EXPECT_NE(device->m_pFpga, nullptr);
  ASSERT_EQ(host->StopDevice(rig_.id), STATUS_SUCCESS);
  EXPECT_EQ(device->m_pExpander, nullptr);
  EXPECT_EQ(device->m_pHdmiReceiver2, nullptr);
  EXPECT_EQ(device->m_pFpga, nullptr);
}

INSTANTIATE_TEST_SUITE_P(BoardIndexes, ChipObjects, ::testing::Values(0u, 1u, 2u));

// The frame-rate converter when the descriptor says it is fitted, on any board, with
// the expander where the board has one.
struct ConverterRow {
  // flags becomes the descriptor's board-flags byte; converter says whether m_pScaler must exist.
  uint32_t boardIndex;
  uint8_t flags;
  bool converter;
};
class ConverterObject : public DevicePower, public ::testing::WithParamInterface<ConverterRow> {};

TEST_P(ConverterObject, ComesWithTheDescriptorBit) {
  const ConverterRow row = GetParam();
  sim::BoardConfig config;
  config.boardFlags = row.flags;
  CCaptureDevice* device = StartBoard(row.boardIndex, {}, config);
  ASSERT_NE(device, nullptr);
  // ASSERT stops the test before the member checks could dereference a missing scaler.
  ASSERT_EQ(device->m_pScaler != nullptr, row.converter);
  if (row.converter) {
    EXPECT_EQ(device->m_pScaler->Address, VX8897_I2C_ADDRESS);
    // The scaler shares the device's expander pointer, which is null on boards without an
    // expander.
    EXPECT_EQ(device->m_pScaler->Expander, device->m_pExpander);
    EXPECT_EQ(device->m_pScaler->Device, device);
    EXPECT_EQ(device->m_pScaler->Param, 0);
  }
  // Stopping the device frees the scaler object.
  ASSERT_EQ(host->StopDevice(rig_.id), STATUS_SUCCESS);
  EXPECT_EQ(device->m_pScaler, nullptr);
}

// Flags 0x02 and 0x03 give a converter on any board index; 0x01 and 0x00 give none.
INSTANTIATE_TEST_SUITE_P(Boards, ConverterObject,
                         ::testing::Values(ConverterRow{0, 0x02, true}, ConverterRow{1, 0x02, true},
                                           ConverterRow{1, 0x03, true}, ConverterRow{1, 0x01, false},
                                           ConverterRow{2, 0x02, true}, ConverterRow{2, 0x00, false}));

TEST_F(DevicePower, ChipsGoingDownHoldTheConverterInResetAndReportItsFailure) {
  sim::BoardConfig config;
  config.boardFlags = kBoardFlagScaler;
  CCaptureDevice* device = StartBoard(1, {}, config);
  ASSERT_NE(device, nullptr);
  ASSERT_NE(device->m_pScaler, nullptr);
  // Starting in convert mode makes the switch to power-down visible.
  device->m_pScaler->Mode = kVx8897Convert;
  ASSERT_EQ(Lower(device, kPowerChipsStandby), STATUS_SUCCESS);
  EXPECT_EQ(device->m_pScaler->Mode, kVx8897PowerDown);
  // Going to chips-standby holds the converter in reset, and the board reports its video as
  // passing through the converter.
  EXPECT_TRUE(rig_.board->Converter()->InReset());
  EXPECT_TRUE(rig_.board->ThroughConverter());

  // The expander refuses its output register: the converter's failure is the result,
  // and the level is recorded.
  device->m_PowerLevel = kPowerRunning;
  device->m_pScaler->Mode = kVx8897Convert;
  // With output register 0 refused, lowering returns the converter's failure. The level is still
  // recorded and the scaler keeps its convert mode.
  rig_.board->FailI2c(0, sim::I2cFault{.address = sim::kExpanderAddress, .reg = sim::GpioExpander::kOutput0});
  EXPECT_EQ(Lower(device, kPowerChipsStandby), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerChipsStandby));
  EXPECT_EQ(device->m_pScaler->Mode, kVx8897Convert);
}

TEST_F(DevicePower, StartStopStartReachesLevelZeroAgain) {
  CCaptureDevice* device = StartBoard(1);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerRunning));
  ASSERT_EQ(host->StopDevice(rig_.id), STATUS_SUCCESS);
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerOff));
  // Clearing the PWM register makes the final check prove that the second start powered the board
  // up again.
  ForgetPowerUp();
  ASSERT_EQ(host->StartDevice(rig_.id), STATUS_SUCCESS);
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerRunning));
  EXPECT_TRUE(BoardPoweredUp());
}

// ---- the delayed power-down ----

TEST_F(DevicePower, PowerSavingLowersTheBoardAfterTheDelayAndNotWhileCancelled) {
  // ENABLE_PS turns on the delayed power-down, and POWER_DOWN_LEVEL 2 makes it lower the board to
  // board-down.
  CCaptureDevice* device = StartBoard(1, {Service(u"ENABLE_PS", 1), Service(u"POWER_DOWN_LEVEL", 2)});
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->m_ENABLE_PS, 1);
  // Chip creation armed the timer: 20 s by default.
  kx::clock::Advance(kx::sec(20) - kx::ms(10));
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerRunning));
  // The receiver's power-down takes 200 ms of it.
  kx::clock::Advance(kx::ms(300));
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerBoardDown));

  // A stream starting cancels the power-down and raises the board; stopping arms it.
  kx::Call([&] {
    // The pending power-down is cancelled before the raise, so the timer cannot lower the board
    // again behind it.
    device->CancelPowerDown();
    device->RaisePowerLevel(kPowerRunning);
  });
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerRunning));
  kx::clock::Advance(kx::sec(60));
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerRunning));
  kx::Call([&] { device->ArmPowerDown(); });
  // Cancelled 10 s into the 20 s delay; the next 30 s take the clock 40 s past arming with the
  // board still running.
  kx::clock::Advance(kx::sec(10));
  kx::Call([&] { device->CancelPowerDown(); });
  kx::clock::Advance(kx::sec(30));
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerRunning));
}

TEST_F(DevicePower, LevelOnePowerDownLeavesTheBoardUp) {
  CCaptureDevice* device = StartBoard(1, {Service(u"ENABLE_PS", 1), Service(u"POWER_DOWN_LEVEL", 1)});
  ASSERT_NE(device, nullptr);
  // With POWER_DOWN_LEVEL 1 the timer stops at chips-standby, so returning to running does not
  // power the board up again.
  kx::clock::Advance(kx::sec(21));
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerChipsStandby));
  ForgetPowerUp();
  ASSERT_EQ(Raise(device, kPowerRunning), STATUS_SUCCESS);
  EXPECT_FALSE(BoardPoweredUp());
}

TEST_F(DevicePower, TheDelayIsExactBeyondThirtyTwoBitsOfTicks) {
  // 500 s is 5e9 ticks of 100 ns: more than 32 bits hold.
  CCaptureDevice* device = StartBoard(1, {Service(u"ENABLE_PS", 1), DriverData(u"DelayPowerDownSec", 500)});
  ASSERT_NE(device, nullptr);
  // One second before expiry the board is still running; one second after, it has left running.
  kx::clock::Advance(kx::sec(499));
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerRunning));
  kx::clock::Advance(kx::sec(2));
  // Only a departure from running is checked; the delay, not the level reached, is what this test
  // is about.
  EXPECT_NE(device->m_PowerLevel, static_cast<ULONG>(kPowerRunning));
}

TEST_F(DevicePower, StopWhileThePowerDownIsDueRunsNoWorkItemIntoTheTeardown) {
  CCaptureDevice* device = StartBoard(1, {Service(u"ENABLE_PS", 1), DriverData(u"DelayPowerDownSec", 1)});
  ASSERT_NE(device, nullptr);
  // Offsets around the expiry: the stop meets the timer armed or the board already
  // lowered; after the teardown nothing lowers or raises it again.
  for (int step = 0; step < 6; ++step) {
    SCOPED_TRACE(step);
    // Across the steps the stop comes between 995 and 1005 ms into the 1 s delay, in 2 ms steps.
    kx::clock::Advance(kx::ms(995) + step * kx::ms(2));
    ASSERT_EQ(host->StopDevice(rig_.id), STATUS_SUCCESS);
    EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerOff));
    // No power-down work item may be left queued once the stop returns.
    EXPECT_EQ(device->m_PowerDownQueued, 0);
    kx::clock::Advance(kx::sec(2));
    EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerOff));
    // The restart re-arms the timer for the next step.
    ASSERT_EQ(host->StartDevice(rig_.id), STATUS_SUCCESS);
  }
}

// ---- device power ----

TEST_F(DevicePower, SetPowerFollowsTheDeviceStates) {
  struct Row {
    uint32_t enablePs;
    ULONG levelInD3;
    ULONG levelBackInD0;
  };
  // With ENABLE_PS 1 the board sits at board-down in D3 and stays there back in D0. With 0 it
  // keeps running throughout. The 3600 s delay keeps the timer's own power-down out of the test.
  for (const Row& row : {Row{1, kPowerBoardDown, kPowerBoardDown}, Row{0, kPowerRunning, kPowerRunning}}) {
    SCOPED_TRACE(row.enablePs);
    TearDown();
    host = std::make_unique<kshost::Host>();
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    CCaptureDevice* device = StartBoard(1, {Service(u"ENABLE_PS", row.enablePs), Service(u"POWER_DOWN_LEVEL", 2),
                                            DriverData(u"DelayPowerDownSec", 3600)});
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(host->SetDevicePower(rig_.id, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(device->m_DevicePowerState, static_cast<ULONG>(PowerDeviceD3));
    EXPECT_EQ(device->m_PowerLevel, row.levelInD3);
    ASSERT_EQ(host->SetDevicePower(rig_.id, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(device->m_DevicePowerState, static_cast<ULONG>(PowerDeviceD0));
    // With power saving the board stays down until a pin runs.
    EXPECT_EQ(device->m_PowerLevel, row.levelBackInD0);
  }
}

TEST_F(DevicePower, QueryPowerRefusesWhileAPinStreams) {
  CCaptureDevice* device = StartBoard(1);
  ASSERT_NE(device, nullptr);
  // With any streaming bit set, the change to D3 is refused and the device state stays D0; once
  // the mask is clear, D1 is accepted.
  device->m_StreamingPinMask = kStreamingAudio;
  EXPECT_EQ(host->SetDevicePower(rig_.id, PowerDeviceD3), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(device->m_DevicePowerState, static_cast<ULONG>(PowerDeviceD0));
  device->m_StreamingPinMask = 0;
  EXPECT_EQ(host->SetDevicePower(rig_.id, PowerDeviceD1), STATUS_SUCCESS);
}

TEST_F(DevicePower, CapabilitiesByProduct) {
  struct Row {
    uint16_t productId;
    ULONG surpriseRemovalOk, removable;
  };
  // Products 0x2E5F and 0x3D4E report surprise removal as OK and not removable; 0xB5E2 and 0x0D4E
  // report the opposite.
  for (const Row& row : {Row{0x2E5F, 1, 0}, Row{0x3D4E, 1, 0}, Row{0xB5E2, 0, 1}, Row{0x0D4E, 0, 1}}) {
    SCOPED_TRACE(row.productId);
    TearDown();
    host = std::make_unique<kshost::Host>();
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    sim::BoardConfig config;
    config.usb.productId = row.productId;
    CCaptureDevice* device = StartBoard(1, {}, config);
    ASSERT_NE(device, nullptr);
    DEVICE_CAPABILITIES caps{};
    // Both flags start at the opposite of the expected value, so the checks prove
    // DeviceQueryCapabilities writes each of them.
    caps.SurpriseRemovalOK = 1 - row.surpriseRemovalOk;
    caps.Removable = 1 - row.removable;
    EXPECT_EQ(DeviceQueryCapabilities(host->KsDevice(rig_.id), nullptr, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.SurpriseRemovalOK, row.surpriseRemovalOk);
    EXPECT_EQ(caps.Removable, row.removable);
  }
}

}  // namespace
}  // namespace drivertest
