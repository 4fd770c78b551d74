// Pin slots and the FPGA recovery check on a started device: claims and releases by
// kind, attach and detach refused for a pin out of its slot, the detach of an idle
// device, and the recovery check's three outcomes.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "driver/source/avs_capture/chips/lfe3.h"
#include "tests/driver/capture_pin_rig.h"

namespace drivertest {
namespace {

using kshost::Handle;

// Holds `mutex` on a layer thread for `duration`; returns once it is held.
void HoldMutex(KMUTEX* mutex, kx::Ticks duration, std::atomic<bool>* released) {
  auto held = std::make_shared<std::atomic<bool>>(false);
  kx::StartThread("holder", [mutex, duration, held, released] {
    KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr);
    *held = true;
    LARGE_INTEGER wait;
    wait.QuadPart = -static_cast<LONGLONG>(duration);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    KeReleaseMutex(mutex, FALSE);
    if (released) *released = true;
  });
  ASSERT_TRUE(kx::clock::RunUntil([&] { return held->load(); }, kx::sec(1)));
}

class PinSlots : public CapturePinTest {
 public:
  BOOLEAN Claim(CCapturePin* pin) {
    BOOLEAN held = FALSE;
    kx::Call([&] { held = device->ClaimPinSlot(pin); });
    return held;
  }
  BOOLEAN Release(CCapturePin* pin) {
    BOOLEAN held = FALSE;
    kx::Call([&] { held = device->ReleasePinSlot(pin); });
    return held;
  }
};

// A slot takes the first pin of its kind and answers TRUE again only for it.
TEST_F(PinSlots, ASlotHoldsOnePinOfItsKind) {
  StartRig();
  CCapturePin* video = Object(Create(ConnectVideo(640, 480)));
  CCapturePin* audio = Object(Create(ConnectAudio(48000)));
  CCapturePin* codec = Object(Create(ConnectAudio(48000, kRigCodecAudioPin)));
  CCapturePin* vbi = Object(Create(ConnectVbi()));
  const struct {
    const char* name;
    BOOLEAN (PinSlots::*op)(CCapturePin*);
    CCapturePin* pin;
    BOOLEAN result;
  } steps[] = {
      {"claim video", &PinSlots::Claim, video, TRUE},   {"claim again", &PinSlots::Claim, video, TRUE},
      {"claim audio", &PinSlots::Claim, audio, TRUE},   {"codec shares slot 1", &PinSlots::Claim, codec, FALSE},
      {"claim vbi", &PinSlots::Claim, vbi, TRUE},       {"codec cannot release", &PinSlots::Release, codec, FALSE},
      {"release audio", &PinSlots::Release, audio, TRUE}, {"release again", &PinSlots::Release, audio, FALSE},
      {"codec now", &PinSlots::Claim, codec, TRUE},
  };
  for (const auto& step : steps) EXPECT_EQ((this->*step.op)(step.pin), step.result) << step.name;
  EXPECT_EQ(device->m_PinSlots[kPinKindVideo], video);
  EXPECT_EQ(device->m_PinSlots[kPinKindAudio], codec);
  EXPECT_EQ(device->m_PinSlots[kPinKindVbi], vbi);
  for (CCapturePin* pin : {video, codec, vbi}) EXPECT_TRUE(Release(pin));
}

// A pin that is not in its slot neither attaches nor detaches.
TEST_F(PinSlots, OutOfItsSlotAPinCannotAttachOrDetach) {
  StartRig();
  CCapturePin* audio = Object(Create(ConnectAudio(48000)));
  CCapturePin* codec = Object(Create(ConnectAudio(48000, kRigCodecAudioPin)));
  ASSERT_TRUE(Claim(audio));
  BOOLEAN attached = TRUE, detached = TRUE;
  kx::Call([&] { attached = device->AttachPin(codec); });
  EXPECT_FALSE(attached);
  EXPECT_EQ(Mask(), 0);
  EXPECT_EQ(Transfers(), 0);
  kx::Call([&] { attached = device->AttachPin(audio); });
  EXPECT_TRUE(attached);
  kx::Call([&] { detached = device->DetachPin(codec); });
  EXPECT_FALSE(detached);
  EXPECT_EQ(Mask(), static_cast<LONG>(kStreamingAudio));
  kx::Call([&] { detached = device->DetachPin(audio); });
  EXPECT_TRUE(detached);
  EXPECT_EQ(Mask(), 0);
  EXPECT_TRUE(Release(audio));
}

// With nothing streaming a detach answers at once, without the pin-slot mutex (held
// here by another thread the whole time).
TEST_F(PinSlots, ADetachWithNothingStreamingTakesNoLock) {
  StartRig();
  CCapturePin* video = Object(Create(ConnectVideo(640, 480)));
  std::atomic<bool> done{false};
  HoldMutex(&device->m_PinSlotMutex, kx::sec(10), &done);
  const kx::Ticks at = kx::clock::Now();
  BOOLEAN detached = FALSE;
  ASSERT_TRUE(kx::Call([&] { detached = device->DetachPin(video); }, kx::sec(1)));
  EXPECT_TRUE(detached);
  EXPECT_LT(kx::clock::Now() - at, kx::sec(1));
  ASSERT_TRUE(kx::clock::RunUntil([&] { return done.load(); }, kx::sec(20)));
}

// ---- the FPGA recovery check ------------------------------------------------------------------

struct RecoveryRow {
  const char* name;
  bool speedTest;    // a USB throughput test is running
  bool mutexHeld;    // someone holds the recovery mutex beyond 500 ms
  bool idleAfter;    // the FPGA was put into idle mode
  bool gpifReset;
  bool scalerModeCleared;
};
void PrintTo(const RecoveryRow& row, std::ostream* os) { *os << row.name; }
const RecoveryRow kRecovery[] = {
    {"streaming_fpga_goes_idle", false, false, true, true, true},
    {"speed_test_keeps_work_mode", true, false, false, false, true},
    {"busy_mutex_skips_everything", false, true, false, false, false},
};

class FpgaRecovery : public CapturePinTest, public ::testing::WithParamInterface<RecoveryRow> {};

TEST_P(FpgaRecovery, IdleModeAndGpifResetOnlyWhenItMay) {
  const RecoveryRow& row = GetParam();
  StartRig();
  ASSERT_NE(device->m_pFpga, nullptr);
  ASSERT_NE(device->m_pFpga->Version, 0);
  kx::Call([&] { device->m_pFpga->SetWorkMode(); });
  ASSERT_TRUE(rig.board->FpgaChip().WorkMode());
  device->m_ScalerModeApplied = 3;
  if (row.speedTest) device->m_pBridge->TestState = 0;
  if (row.mutexHeld) HoldMutex(&device->m_FpgaRecoveryMutex, kx::sec(2), nullptr);
  const uint32_t resets = rig.board->GpifResets();
  const kx::Ticks at = kx::clock::Now();
  kx::Call([&] { device->CheckFpgaRecovery(); });
  if (row.mutexHeld) {
    EXPECT_EQ(kx::clock::Now() - at, kx::ms(500));
  }
  EXPECT_EQ(!rig.board->FpgaChip().WorkMode(), row.idleAfter);
  EXPECT_EQ(rig.board->GpifResets() > resets, row.gpifReset);
  EXPECT_EQ(device->m_ScalerModeApplied == 0, row.scalerModeCleared);
  device->m_pBridge->TestState = 1;
  kx::clock::Advance(kx::sec(3));
}

INSTANTIATE_TEST_SUITE_P(Rows, FpgaRecovery, ::testing::ValuesIn(kRecovery),
                         [](const auto& info) { return std::string(info.param.name); });

// An FPGA that never answered (version 0) is left alone.
TEST_F(PinSlots, AnFpgaWithoutAVersionIsLeftAlone) {
  StartRig();
  kx::Call([&] { device->m_pFpga->SetWorkMode(); });
  const UCHAR version = device->m_pFpga->Version;
  device->m_pFpga->Version = 0;
  const uint32_t resets = rig.board->GpifResets();
  kx::Call([&] { device->CheckFpgaRecovery(); });
  EXPECT_TRUE(rig.board->FpgaChip().WorkMode());
  EXPECT_EQ(rig.board->GpifResets(), resets);
  device->m_pFpga->Version = version;
}

}  // namespace
}  // namespace drivertest
