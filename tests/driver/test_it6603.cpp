// The first board's HDMI receiver on a started device of the first board variant, with
// the board's receiver model behind the bus, in virtual time: the state countdowns,
// the timing identification against the model's published timings, the match
// tolerances, the colour conversion, the audio recovery, the InfoFrames and the power
// operations.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "driver/source/avs_capture/audio_pin.h"
#include "driver/source/avs_capture/chips/it6603.h"
#include "sim/it6603.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/on_layer.h"

namespace drivertest {
namespace {

sim::InputSignal HdmiSource(uint32_t width, uint32_t height, bool interlaced = false, uint32_t refresh = 60,
                            uint32_t audioRate = 48000) {
  sim::InputSignal input;
  input.kind = sim::InputKind::Hdmi;
  input.width = width;
  input.height = height;
  input.interlaced = interlaced;
  input.refreshNum = refresh;
  input.audioRate = audioRate;
  return input;
}

kshost::RegistryPreset Service(const std::u16string& name, uint32_t value) {
  return kshost::RegistryPreset::Dword(
      kshost::RegistryPreset::Base::Absolute,
      u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\KXCAP\\Parameters\\B5E2", name, value);
}

class It6603Test : public DriverTest {
 protected:
  // A started first-variant device whose receiver is stopped again: each test starts
  // the ticks itself from a freshly initialised chip.
  void Start(const sim::InputSignal& input, const std::vector<kshost::RegistryPreset>& extra = {}) {
    sim::BoardConfig config;
    config.variant = sim::BoardVariant::First;
    rig = AddBoard(config, kshost::InstallOptions{.boardIndex = 0}, extra);
    rig.board->SetInput(input, kx::clock::Now());
    ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
    dev = Context(rig.id);
    ASSERT_NE(dev, nullptr);
    rx = dev->m_pHdmiReceiver1;
    ASSERT_NE(rx, nullptr);
    // Whether or not the start's first tick took the plug-in interrupts, they are
    // taken now: each test begins from the same latched state.
    CBrixVDecoderIT6603* r = rx;
    kx::Call([r] {
      r->PowerChipSel(0, nullptr);
      r->ClearInterrupt(0x01);
      r->ClearInterrupt(0xC2);
    });
  }
  template <typename Fn>
  auto Do(Fn fn) {
    return OnLayer([&] { return fn(*rx); });
  }
  sim::HdmiReceiverIt6603& Model() { return *rig.board->FirstReceiver(); }
  void Plug(const sim::InputSignal& input) { rig.board->SetInput(input, kx::clock::Now()); }
  // Initialises the chip and starts the ticks; the first tick runs at t0.
  void Begin() {
    Do([](CBrixVDecoderIT6603& r) { r.HardwareInit(); });
    t0 = kx::clock::Now();
    Do([](CBrixVDecoderIT6603& r) { r.PowerChipSel(1, nullptr); });
  }
  // Halfway between tick k (from 0) and the next.
  void AfterTick(int k) {
    const kx::Ticks at = t0 + kx::ms(200) * k + kx::ms(100);
    if (at > kx::clock::Now()) kx::clock::Advance(at - kx::clock::Now());
  }

  Rig rig;
  CCaptureDevice* dev = nullptr;
  CBrixVDecoderIT6603* rx = nullptr;
  kx::Ticks t0 = 0;
};

// ---- the video states --------------------------------------------------------------

TEST_F(It6603Test, ALockedSourceReachesVideoOnThroughTheCountdowns) {
  Start(HdmiSource(1920, 1080));
  Begin();
  // PwrOff sees +5 V, SyncWait sees the lock; Reserved for 3 ticks, SyncChecking for
  // 2, then ModeDetecting goes on to VideoOn within its tick.
  const ULONG expected[] = {VSTATE_SyncWait,     VSTATE_Reserved,     VSTATE_Reserved, VSTATE_Reserved,
                            VSTATE_SyncChecking, VSTATE_SyncChecking, VSTATE_VideoOn,  VSTATE_VideoOn};
  for (int k = 0; k < static_cast<int>(std::size(expected)); ++k) {
    AfterTick(k);
    EXPECT_EQ(rx->m_VideoState, expected[k]) << "after tick " << k;
  }
  EXPECT_EQ(rx->m_AudioState, static_cast<ULONG>(ASTATE_AudioOn));
  EXPECT_EQ(rx->GetInfo(1), 1920u);
  EXPECT_EQ(rx->GetInfo(2), 1080u);
  EXPECT_EQ(rx->GetInfo(6), 60u);
  EXPECT_TRUE(Model().VideoOut());
  EXPECT_TRUE(Model().AudioOut());
}

TEST_F(It6603Test, FivePowerWithoutSyncWaitsFortyOneTicksThenResets) {
  // A size no standard knows: +5 V but no clock the chip can lock to.
  Start(HdmiSource(1000, 1000));
  Begin();
  // 41 ticks (8.2 s) of SyncWait, 3 of SWReset, PwrOff, SyncWait again.
  for (int k = 0; k < 41; ++k) {
    AfterTick(k);
    ASSERT_EQ(rx->m_VideoState, static_cast<ULONG>(VSTATE_SyncWait)) << "after tick " << k;
  }
  const ULONG after[] = {VSTATE_SWReset, VSTATE_SWReset, VSTATE_SWReset, VSTATE_PwrOff, VSTATE_SyncWait};
  for (int i = 0; i < 5; ++i) {
    AfterTick(41 + i);
    EXPECT_EQ(rx->m_VideoState, after[i]) << "after tick " << 41 + i;
  }
  EXPECT_FALSE(Model().VideoOut());
}

TEST_F(It6603Test, ADviSourceIsShownWithoutAudioInTheDefaultColour) {
  sim::InputSignal input = HdmiSource(1280, 720);
  input.dvi = true;
  Start(input);
  Begin();
  AfterTick(6);
  ASSERT_EQ(rx->m_VideoState, static_cast<ULONG>(VSTATE_VideoOn));
  EXPECT_EQ(rx->m_AudioState, static_cast<ULONG>(ASTATE_AudioOff));
  EXPECT_EQ(rx->NewAVIInfoFrameF, 0u);
  EXPECT_EQ(rx->m_InputColourFlags & 0x33, 0x10) << "RGB, BT.709 for 1280x720";
  EXPECT_TRUE(Model().VideoOut());
  EXPECT_FALSE(Model().AudioOut());
}

TEST_F(It6603Test, WrongPathSettingsBreakDetectionOrPicture) {
  struct Case {
    const char* name;
    void (*spoil)(CBrixVDecoderIT6603&);
  };
  const Case cases[] = {
      {"port B selected", [](CBrixVDecoderIT6603& r) { r.ModifyRegister(0x07, 0xFF, 0x10); }},
      {"termination off", [](CBrixVDecoderIT6603& r) { r.Terminator_Off(); }},
      {"HDMI core held in reset", [](CBrixVDecoderIT6603& r) { r.WriteRegister(0x05, 0x21); }},
      {"conversion to YCbCr for an RGB bus", [](CBrixVDecoderIT6603& r) { r.ModifyRegister(0x20, 0xFC, 0x02); }},
      {"video muted", [](CBrixVDecoderIT6603& r) { r.SetVideoMute(1); }},
  };
  Start(HdmiSource(1280, 720));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Begin();
    AfterTick(6);
    ASSERT_TRUE(Model().VideoOut());
    // The ticks stop without muting anything; then one setting goes wrong.
    Do([&](CBrixVDecoderIT6603& r) { r.StopTimer(); });
    ASSERT_TRUE(Model().VideoOut());
    Do([&](CBrixVDecoderIT6603& r) { c.spoil(r); });
    EXPECT_FALSE(Model().VideoOut());
  }
}

TEST_F(It6603Test, EncryptedContentNeedsTheKeyRomRead) {
  sim::InputSignal input = HdmiSource(1280, 720);
  input.hdcp = true;
  Start(input);
  Begin();
  AfterTick(6);
  EXPECT_TRUE(Model().KeysLoaded());
  EXPECT_EQ(rx->m_VideoState, static_cast<ULONG>(VSTATE_VideoOn));
  EXPECT_TRUE(Model().VideoOut());
  // A whole-chip reset without the key ROM read: ECC errors, the picture is lost and
  // the receiver leaves VideoOn.
  Do([](CBrixVDecoderIT6603& r) {
    r.WriteRegister(0x05, 0x10);
    r.WriteRegister(0x05, 0x20);
  });
  kx::clock::Advance(kx::ms(600));
  EXPECT_FALSE(Model().KeysLoaded());
  EXPECT_FALSE(Model().VideoOut());
  EXPECT_NE(rx->m_VideoState, static_cast<ULONG>(VSTATE_VideoOn));
  // The HDCP reset's ticks run out; the software reset reads the key ROM again.
  kx::clock::Advance(kx::sec(10));
  EXPECT_TRUE(Model().KeysLoaded());
  EXPECT_EQ(rx->m_VideoState, static_cast<ULONG>(VSTATE_VideoOn));
  EXPECT_TRUE(Model().VideoOut());
}

// ---- while the receiver shows video ----------------------------------------------------

class It6603ShowingVideo : public It6603Test {
 protected:
  // The source shown, its audio on: VideoOn and AudioOn after tick 7.
  void Show(const sim::InputSignal& input) {
    Start(input);
    Begin();
    AfterTick(7);
    ASSERT_EQ(rx->m_VideoState, static_cast<ULONG>(VSTATE_VideoOn));
    ASSERT_EQ(rx->m_AudioState, static_cast<ULONG>(ASTATE_AudioOn));
    ASSERT_TRUE(Model().VideoOut());
    ASSERT_TRUE(Model().AudioOut());
    tick = 7;
  }
  // The next tick (or `n`), and halfway to the one after.
  void Ticks(int n = 1) {
    tick += n;
    AfterTick(tick);
  }
  // Ticks until `done`, at most `limit`; true when it came.
  bool TicksUntil(const std::function<bool()>& done, int limit) {
    for (int i = 0; i < limit; ++i) {
      if (done()) return true;
      Ticks();
    }
    return done();
  }
  bool ShowingWithSound() {
    return rx->m_VideoState == VSTATE_VideoOn && rx->m_AudioState == ASTATE_AudioOn && Model().VideoOut() &&
           Model().AudioOut();
  }
  int tick = 0;
};

// AV mute from the source mutes picture and sound at the next tick and keeps them muted
// while it lasts; its clearing brings both back, whether it came while the receiver
// showed video or before.
TEST_F(It6603ShowingVideo, AvMuteSetAndClearedMutesAndRestoresPictureAndSound) {
  Show(HdmiSource(1920, 1080));
  Model().SetAvMute(true, kx::clock::Now());
  Ticks();
  EXPECT_EQ(rx->m_AVMuteFlag, 1);
  EXPECT_FALSE(Model().VideoOut());
  EXPECT_FALSE(Model().AudioOut());
  Ticks(10);
  EXPECT_EQ(rx->m_VideoState, static_cast<ULONG>(VSTATE_VideoOn));
  EXPECT_FALSE(Model().VideoOut()) << "still muted";
  EXPECT_FALSE(Model().AudioOut());
  Model().SetAvMute(false, kx::clock::Now());
  Ticks();
  EXPECT_EQ(rx->m_AVMuteFlag, 0);
  EXPECT_TRUE(ShowingWithSound());

  // Set before the picture came: VideoOn begins muted, the clearing lets both out.
  Do([](CBrixVDecoderIT6603& r) { r.PowerChipSel(0, nullptr); });
  ASSERT_EQ(host->RemoveDevice(rig.id), STATUS_SUCCESS);
  Start(HdmiSource(1920, 1080));
  Model().SetAvMute(true, kx::clock::Now());
  Begin();
  tick = 0;
  ASSERT_TRUE(TicksUntil([&] { return rx->m_AudioState == ASTATE_AudioOn; }, 20));
  EXPECT_EQ(rx->m_VideoState, static_cast<ULONG>(VSTATE_VideoOn));
  EXPECT_FALSE(Model().VideoOut());
  EXPECT_FALSE(Model().AudioOut());
  Model().SetAvMute(false, kx::clock::Now());
  Ticks();
  EXPECT_TRUE(ShowingWithSound());
}

// +5 V lost while showing video: a software reset, then PwrOff for as long as it stays
// away; back, the source is shown again with its sound.
TEST_F(It6603ShowingVideo, FivePowerLostResetsAndTheSourceReturns) {
  const sim::InputSignal source = HdmiSource(1280, 720);
  Show(source);
  Plug({});
  Ticks();
  EXPECT_EQ(rx->m_VideoState, static_cast<ULONG>(VSTATE_SWReset));
  EXPECT_EQ(rx->m_AudioState, static_cast<ULONG>(ASTATE_AudioOff));
  EXPECT_FALSE(Model().VideoOut());
  Ticks(3);
  EXPECT_EQ(rx->m_VideoState, static_cast<ULONG>(VSTATE_PwrOff));
  Ticks(20);
  EXPECT_EQ(rx->m_VideoState, static_cast<ULONG>(VSTATE_PwrOff));
  EXPECT_EQ(rx->GetInfo(0), 0u);
  Plug(source);
  EXPECT_TRUE(TicksUntil([&] { return ShowingWithSound(); }, 20));
  EXPECT_EQ(rx->GetInfo(0), 1u);
}

// A source that turns from HDMI to DVI while shown: no sound, the picture in the
// default colour; back to HDMI: its sound and its InfoFrame's colour again.
TEST_F(It6603ShowingVideo, HdmiToDviAndBackFollowsTheSource) {
  sim::InputSignal source = HdmiSource(1920, 1080);
  source.colour = sim::SourceColour::YCbCr709;
  Show(source);
  ASSERT_EQ(rx->m_InputColourFlags & 0x03, kIt6603ColourYuv444);
  sim::InputSignal dvi = source;
  dvi.dvi = true;
  Plug(dvi);
  Ticks();
  EXPECT_EQ(rx->m_VideoState, static_cast<ULONG>(VSTATE_VideoOn));
  EXPECT_EQ(rx->m_AudioState, static_cast<ULONG>(ASTATE_AudioOff));
  EXPECT_EQ(rx->NewAVIInfoFrameF, 0u);
  EXPECT_EQ(rx->m_InputColourFlags & 0x33, 0x10) << "RGB, BT.709 for 1920 wide";
  EXPECT_TRUE(Model().VideoOut());
  EXPECT_FALSE(Model().AudioOut());
  Ticks(5);
  EXPECT_EQ(rx->m_AudioState, static_cast<ULONG>(ASTATE_AudioOff));
  EXPECT_TRUE(Model().VideoOut());

  Plug(source);
  EXPECT_TRUE(TicksUntil([&] { return ShowingWithSound(); }, 10));
  EXPECT_EQ(rx->m_InputColourFlags & 0x03, kIt6603ColourYuv444);
  EXPECT_EQ(rx->NewAVIInfoFrameF, 1u);
}

// A new mode while shown: the mode-change interrupt sends the receiver back to
// SyncWait and it shows the new mode; where the interrupt is missed, the stability
// check sees the changed line total or clock and does the same.
TEST_F(It6603ShowingVideo, AModeChangeIsDetectedAgain) {
  struct Case {
    const char* name;
    sim::InputSignal to;
    bool interruptMissed;
    ULONG width, refresh;
  };
  const Case cases[] = {
      {"interrupt_1080p_to_720p", HdmiSource(1280, 720), false, 1280, 60},
      {"stability_line_total", HdmiSource(1280, 720), true, 1280, 60},
      {"stability_clock_1080p60_to_1080p30", HdmiSource(1920, 1080, false, 30), true, 1920, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Show(HdmiSource(1920, 1080));
    Plug(c.to);
    if (c.interruptMissed) Do([](CBrixVDecoderIT6603& r) { r.ClearInterrupt(0x01); });
    Ticks();
    // The interrupt is taken first and SyncWait, seeing the lock, goes on within the
    // tick; found by the stability check, SyncWait begins at the next one.
    EXPECT_EQ(rx->m_VideoState, static_cast<ULONG>(c.interruptMissed ? VSTATE_SyncWait : VSTATE_Reserved));
    EXPECT_FALSE(Model().VideoOut()) << "muted while the mode is found";
    EXPECT_TRUE(TicksUntil([&] { return ShowingWithSound(); }, 12));
    EXPECT_EQ(rx->GetInfo(1), c.width);
    EXPECT_EQ(rx->GetInfo(6), c.refresh);
    // And it stays.
    Ticks(20);
    EXPECT_TRUE(ShowingWithSound());
    Do([](CBrixVDecoderIT6603& r) { r.PowerChipSel(0, nullptr); });
    ASSERT_EQ(host->RemoveDevice(rig.id), STATUS_SUCCESS);
  }
}

// A source whose sync keeps dropping (+5 V kept): each loss sends the receiver to
// SyncWait and counts; the fifteenth forces a software reset, which clears the count;
// a steady source is then shown again.
TEST_F(It6603ShowingVideo, FifteenSyncLossesForceAReset) {
  const sim::InputSignal source = HdmiSource(1280, 720);
  const sim::InputSignal noSync = HdmiSource(1000, 1000);  // +5 V, no timing to lock to
  Show(source);
  for (int loss = 1; loss <= 15; ++loss) {
    SCOPED_TRACE(testing::Message() << "loss " << loss);
    Plug(noSync);
    Ticks();
    if (loss < 15) {
      EXPECT_EQ(rx->m_VideoState, static_cast<ULONG>(VSTATE_SyncWait));
      EXPECT_EQ(rx->m_ScdtOffCount, loss);
    } else {
      EXPECT_EQ(rx->m_VideoState, static_cast<ULONG>(VSTATE_SWReset));
      EXPECT_EQ(rx->m_ScdtOffCount, 0);
    }
    Plug(source);
    Ticks();
  }
  EXPECT_TRUE(TicksUntil([&] { return ShowingWithSound(); }, 20));
  // Shown steadily, the count is cleared again.
  Ticks(20);
  EXPECT_EQ(rx->m_ScdtOffCount, 0);
  EXPECT_TRUE(ShowingWithSound());
}

// ---- timing identification -----------------------------------------------------------

struct IdentifyCase {
  const char* name;
  sim::InputSignal input;
  ULONG width, height, refresh, interlaced;
};

class It6603Identify : public It6603Test, public ::testing::WithParamInterface<IdentifyCase> {};

TEST_P(It6603Identify, TheModelsPublishedTimingIsFoundInTheTable) {
  const IdentifyCase& c = GetParam();
  Start(c.input);
  Do([](CBrixVDecoderIT6603& r) { r.HardwareInit(); });
  ASSERT_TRUE(Do([](CBrixVDecoderIT6603& r) { return r.bGetSyncInfo(); }));
  EXPECT_EQ(rx->GetInfo(1), c.width);
  EXPECT_EQ(rx->GetInfo(2), c.height);
  EXPECT_EQ(rx->GetInfo(6), c.refresh);
  EXPECT_EQ(rx->GetInfo(5), c.interlaced);
  EXPECT_EQ(rx->GetInfo(7), 0u);
}

// Shown, each timing holds still for the stability check: the receiver stays on it.
TEST_P(It6603Identify, IsShownSteadily) {
  Start(GetParam().input);
  Begin();
  AfterTick(6);
  ASSERT_EQ(rx->m_VideoState, static_cast<ULONG>(VSTATE_VideoOn));
  for (int k = 7; k < 40; ++k) {
    AfterTick(k);
    ASSERT_EQ(rx->m_VideoState, static_cast<ULONG>(VSTATE_VideoOn)) << "after tick " << k;
  }
  EXPECT_TRUE(Model().VideoOut());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, It6603Identify,
    ::testing::Values(IdentifyCase{"p1080_60", HdmiSource(1920, 1080), 1920, 1080, 60, 0},
                      IdentifyCase{"i1080_60", HdmiSource(1920, 1080, true), 1920, 540, 30, 1},
                      IdentifyCase{"i1080_50", HdmiSource(1920, 1080, true, 50), 1920, 540, 25, 1},
                      IdentifyCase{"p1080_24", HdmiSource(1920, 1080, false, 24), 1920, 1080, 24, 0},
                      IdentifyCase{"p1080_30", HdmiSource(1920, 1080, false, 30), 1920, 1080, 30, 0},
                      IdentifyCase{"p1080_50", HdmiSource(1920, 1080, false, 50), 1920, 1080, 50, 0},
                      IdentifyCase{"p720_60", HdmiSource(1280, 720), 1280, 720, 60, 0},
                      IdentifyCase{"p720_50", HdmiSource(1280, 720, false, 50), 1280, 720, 50, 0},
                      IdentifyCase{"p720_30", HdmiSource(1280, 720, false, 30), 1280, 720, 30, 0},
                      IdentifyCase{"i480_60", HdmiSource(720, 480, true), 1440, 240, 30, 1},
                      IdentifyCase{"i576_50", HdmiSource(720, 576, true, 50), 1440, 288, 25, 1},
                      IdentifyCase{"p480_60", HdmiSource(720, 480), 720, 480, 60, 0},
                      IdentifyCase{"p576_50", HdmiSource(720, 576, false, 50), 720, 576, 50, 0},
                      IdentifyCase{"vga60", HdmiSource(640, 480), 640, 480, 60, 0},
                      IdentifyCase{"vga75", HdmiSource(640, 480, false, 75), 640, 480, 75, 0},
                      IdentifyCase{"svga60", HdmiSource(800, 600), 800, 600, 60, 0},
                      IdentifyCase{"xga60", HdmiSource(1024, 768), 1024, 768, 60, 0},
                      IdentifyCase{"xga75", HdmiSource(1024, 768, false, 75), 1024, 768, 75, 0},
                      IdentifyCase{"wxga768", HdmiSource(1280, 768), 1280, 768, 60, 0},
                      IdentifyCase{"wxga800", HdmiSource(1280, 800), 1280, 800, 60, 0},
                      IdentifyCase{"sxga60", HdmiSource(1280, 1024), 1280, 1024, 60, 0},
                      IdentifyCase{"sxga75", HdmiSource(1280, 1024, false, 75), 1280, 1024, 75, 0},
                      IdentifyCase{"w1360", HdmiSource(1360, 768), 1360, 768, 60, 0},
                      IdentifyCase{"wxga_plus", HdmiSource(1440, 900), 1440, 900, 60, 0},
                      IdentifyCase{"uxga", HdmiSource(1600, 1200), 1600, 1200, 60, 0},
                      IdentifyCase{"wsxga_plus", HdmiSource(1680, 1050), 1680, 1050, 60, 0},
                      IdentifyCase{"wuxga_rb", HdmiSource(1920, 1200), 1920, 1200, 60, 0}),
    [](const ::testing::TestParamInfo<IdentifyCase>& info) { return info.param.name; });

TEST_F(It6603Test, NoClockGivesNoMatchAndThePlaceholderClock) {
  Start(HdmiSource(1000, 1000));
  Do([](CBrixVDecoderIT6603& r) { r.HardwareInit(); });
  EXPECT_FALSE(Do([](CBrixVDecoderIT6603& r) { return r.bGetSyncInfo(); }));
  EXPECT_EQ(rx->m_CurrentTiming.PixelClock, 1234u);
}

// The tolerances of the match, each row a measured timing near a table row.
TEST(It6603Match, Tolerances) {
  auto near = [](ULONG row, LONG clockPercent, LONG total, LONG height, LONG lines, bool flipScan) {
    It6603Timing t = It6603TimingTable[row];
    t.PixelClock = static_cast<ULONG>(static_cast<LONGLONG>(t.PixelClock) * (100 + clockPercent) / 100);
    t.TotalPixels = static_cast<USHORT>(t.TotalPixels + total);
    t.ActiveHeight = static_cast<USHORT>(t.ActiveHeight + height);
    t.TotalLines = static_cast<USHORT>(t.TotalLines + lines);
    if (flipScan) t.Flags ^= kIt6603Progressive;
    return t;
  };
  struct Row {
    const char* name;
    It6603Timing measured;
    LONG expected;
  };
  const Row rows[] = {
      {"1080i exact", near(3, 0, 0, 0, 0, false), 3},
      {"clock 3% above", near(6, 3, 0, 0, 0, false), 6},
      {"clock 3% below", near(6, -3, 0, 0, 0, false), 6},
      {"clock 4% above", near(6, 4, 0, 0, 0, false), -1},
      {"clock 5% below", near(6, -5, 0, 0, 0, false), -1},
      {"total 4 off", near(6, 0, 4, 0, 0, false), 6},
      {"total 5 off", near(6, 0, 5, 0, 0, false), -1},
      {"1280 total 7 off", near(2, 0, 7, 0, 0, false), 2},
      {"1280 total 8 off", near(2, 0, -8, 0, 0, false), 2},
      {"1280 total 9 off", near(2, 0, -9, 0, 0, false), -1},
      {"height 10 off", near(6, 0, 0, -10, 0, false), 6},
      {"height 11 off", near(6, 0, 0, 11, 0, false), -1},
      {"lines 40 off", near(6, 0, 0, 0, 40, false), 6},
      {"lines 41 off", near(6, 0, 0, 0, -41, false), -1},
      {"1080p read as interlaced", near(6, 0, 0, 0, 0, true), -1},
      {"240p is not 480i", near(12, 0, 0, 0, 0, false), 12},
  };
  for (const Row& row : rows) EXPECT_EQ(CBrixVDecoderIT6603::MatchTiming(row.measured), row.expected) << row.name;
  // Every row is found, at its place or at an earlier row within the tolerances.
  for (ULONG i = 0; i < kIt6603TimingRows; ++i) {
    const LONG found = CBrixVDecoderIT6603::MatchTiming(It6603TimingTable[i]);
    EXPECT_GE(found, 0) << "row " << i;
    EXPECT_LE(found, static_cast<LONG>(i)) << "row " << i;
  }
}

TEST(It6603Match, ClockCountDifferenceInFullWidth) {
  struct Row {
    UCHAR reference, count;
    bool changed;
  };
  const Row rows[] = {
      {23, 23, false}, {23, 24, false}, {23, 25, true},  {46, 48, false}, {46, 49, true},
      {100, 104, false}, {100, 105, true}, {200, 206, false}, {200, 207, true},
      // Differences of 128 and more, which an 8-bit difference wraps to small ones.
      {23, 151, true},  {151, 23, true},  {255, 0, true},   {0, 255, true},
  };
  for (const Row& r : rows)
    EXPECT_EQ(CBrixVDecoderIT6603::ClockCountChanged(r.reference, r.count), r.changed)
        << int(r.reference) << " -> " << int(r.count);
}

// ---- colour conversion -----------------------------------------------------------------

struct CscCase {
  const char* name;
  UCHAR input, output;  // the flag bytes
  UCHAR mode;           // register 0x20 bits 1-0 (0x13: the invalid case's value)
  UCHAR x;              // register 0x1C bits 7, 5, 4
  const USHORT* matrix; // null: none written
  const UCHAR* offsets;
};

class It6603CscTest : public It6603Test, public ::testing::WithParamInterface<CscCase> {};

TEST_P(It6603CscTest, ProgramsTheTableRow) {
  const CscCase& c = GetParam();
  Start(HdmiSource(1920, 1080));
  for (UCHAR reg = 0x21; reg <= 0x35; ++reg) Model().Set(reg, 0xEE);
  Model().Set(0x20, 0x80);
  Model().Set(0x1C, 0x4F);
  Do([&](CBrixVDecoderIT6603& r) {
    r.m_InputColourFlags = c.input;
    r.m_OutputColourFlags = c.output;
    r.SetColorSpaceConvert();
  });
  EXPECT_EQ(Model().Get(0x20), static_cast<uint8_t>(0x80 | c.mode));
  EXPECT_EQ(Model().Get(0x1C), static_cast<uint8_t>(0x4F | c.x));
  if (!c.matrix) {
    EXPECT_EQ(Model().Get(0x24), 0xEE);
    return;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Model().Get(0x21 + i), c.offsets[i]) << "offset " << i;
  for (int i = 0; i < 9; ++i) {
    const USHORT got = static_cast<USHORT>(Model().Get(0x24 + 2 * i) | Model().Get(0x25 + 2 * i) << 8);
    EXPECT_EQ(got, c.matrix[i]) << "coefficient " << i;
  }
}

const It6603CscTables& T = It6603Csc;
INSTANTIATE_TEST_SUITE_P(
    Table, It6603CscTest,
    ::testing::Values(
        CscCase{"RgbToRgb", 0x20, 0xD0, 0, 0, nullptr, nullptr},
        CscCase{"RgbToYuv422Limited709", 0x10, 0xD1, 2, 0x10, T.RgbToYuv[1][0], T.Offsets[1]},
        CscCase{"RgbToYuv444Full601", 0x20, 0xD2, 2, 0, T.RgbToYuv[0][1], T.Offsets[0]},
        CscCase{"RgbToYuv422NoOption", 0x30, 0x11, 2, 0, T.RgbToYuv[0][0], T.Offsets[0]},
        CscCase{"Yuv422ToRgb709", 0x11, 0xD0, 3, 0x90, T.YuvToRgb[1][0], T.Offsets[1]},
        CscCase{"Yuv422ToRgbOutputRange", 0x01, 0xF0, 3, 0x90, T.YuvToRgb[0][1], T.Offsets[0]},
        CscCase{"Yuv422ToYuv422", 0x01, 0xD1, 0, 0x90, nullptr, nullptr},
        CscCase{"Yuv422ToYuv444", 0x01, 0xD2, 0, 0x90, nullptr, nullptr},
        CscCase{"Yuv422ToYuv444OnlyBit6", 0x01, 0x52, 0, 0x10, nullptr, nullptr},
        CscCase{"Yuv444ToRgb601", 0x02, 0xD0, 3, 0, T.YuvToRgb[1][1], T.Offsets[1]},
        CscCase{"Yuv444ToYuv422", 0x02, 0xD1, 0, 0x10, nullptr, nullptr},
        CscCase{"Yuv444ToYuv444", 0x02, 0xD2, 0, 0, nullptr, nullptr},
        CscCase{"InvalidInput", 0x03, 0xD0, 0x13, 0, nullptr, nullptr},
        CscCase{"InvalidOutput", 0x00, 0xD3, 0x13, 0, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<CscCase>& info) { return info.param.name; });

TEST_F(It6603Test, TheSourcesColourReachesTheOutputClass) {
  struct Case {
    sim::SourceColour colour;
    uint32_t ltcs;
    UCHAR inputClass;
  };
  const Case cases[] = {
      {sim::SourceColour::RgbLimited, 0, kIt6603ColourRgb},
      {sim::SourceColour::YCbCr709, 0, kIt6603ColourYuv444},
      {sim::SourceColour::RgbFull, 2, kIt6603ColourRgb},
      {sim::SourceColour::YCbCr601, 1, kIt6603ColourYuv444},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ltcs " << c.ltcs << " colour " << int(c.colour));
    sim::InputSignal input = HdmiSource(1920, 1080);
    input.colour = c.colour;
    Start(input, {Service(u"LTCS", c.ltcs)});
    Begin();
    AfterTick(6);
    ASSERT_EQ(rx->m_VideoState, static_cast<ULONG>(VSTATE_VideoOn));
    EXPECT_EQ(rx->m_InputColourFlags & 0x03, c.inputClass);
    EXPECT_TRUE(Model().VideoOut()) << "the conversion makes the output class";
    Do([](CBrixVDecoderIT6603& r) { r.PowerChipSel(0, nullptr); });
    ASSERT_EQ(host->RemoveDevice(rig.id), STATUS_SUCCESS);
  }
}

TEST_F(It6603Test, TheOutputClassFollowsLtcsAsTheChipTookIt) {
  // 3 to 5 are 4:2:2 buses, which the transmitter must follow; unknown values 4:4:4.
  const struct {
    uint32_t ltcs;
    UCHAR colourClass;
  } rows[] = {{0, 0}, {1, 1}, {2, 2}, {3, 1}, {4, 1}, {5, 1}, {7, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "LTCS " << row.ltcs);
    Start(HdmiSource(1280, 720), {Service(u"LTCS", row.ltcs)});
    EXPECT_EQ(rx->GetOutputColourClass(), row.colourClass);
    EXPECT_EQ(Model().Get(0x3D) >> 6, row.colourClass);
    ASSERT_EQ(host->RemoveDevice(rig.id), STATUS_SUCCESS);
  }
}

// ---- audio -----------------------------------------------------------------------------

TEST_F(It6603Test, AudioRecoveryFindsTheRateTheChannelStatusMisnames) {
  struct Case {
    uint32_t rate;
    UCHAR forcedCode;
    uint32_t ticks;  // long enough for the series of 11 runs it takes
  };
  for (const Case& c : {Case{44100, 0, 20}, Case{32000, 3, 42}}) {
    SCOPED_TRACE(c.rate);
    Start(HdmiSource(1280, 720, false, 60, c.rate));
    Model().SetChannelStatusRate(48000, kx::clock::Now());
    Begin();
    AfterTick(6);
    ASSERT_EQ(rx->m_VideoState, static_cast<ULONG>(VSTATE_VideoOn));
    EXPECT_FALSE(Model().AudioOut()) << "the channel status's rate is wrong";
    AfterTick(6 + static_cast<int>(c.ticks));
    EXPECT_EQ(rx->m_ForcedRateCode, c.forcedCode);
    EXPECT_NE(Model().Get(0x77) & 0x40, 0) << "forcing";
    EXPECT_EQ(rx->m_AudioState, static_cast<ULONG>(ASTATE_AudioOn));
    EXPECT_TRUE(Model().AudioOut());
    EXPECT_EQ(Do([](CBrixVDecoderIT6603& r) { return r.GetInputAudioRate(); }), c.rate);
    Do([](CBrixVDecoderIT6603& r) { r.PowerChipSel(0, nullptr); });
    ASSERT_EQ(host->RemoveDevice(rig.id), STATUS_SUCCESS);
  }
}

TEST_F(It6603Test, ElevenRunsStepTheForcedCodeEveryOtherSeries) {
  Start(HdmiSource(1280, 720, false, 60, 96000));
  Do([](CBrixVDecoderIT6603& r) { r.HardwareInit(); });
  std::vector<std::pair<UCHAR, bool>> seen;  // forced code and force bit after each series
  for (int series = 0; series < 4; ++series) {
    for (int run = 0; run < 11; ++run) Do([](CBrixVDecoderIT6603& r) { r.SetupAudio(); });
    seen.push_back({rx->m_ForcedRateCode, (Model().Get(0x77) & 0x40) != 0});
  }
  const std::vector<std::pair<UCHAR, bool>> expected = {{0, true}, {0, false}, {3, true}, {3, false}};
  EXPECT_EQ(seen, expected);
}

TEST_F(It6603Test, TheFirstBoardsAudioPinTakesTheReceiversRate) {
  struct Case {
    uint32_t sourceRate;
    ULONG required;  // 0: every rate of the three
  };
  for (const Case& c : {Case{44100, 44100}, Case{32000, 32000}, Case{48000, 48000}, Case{0, 0}, Case{96000, 0}}) {
    SCOPED_TRACE(c.sourceRate);
    Start(HdmiSource(1280, 720, false, 60, c.sourceRate));
    Begin();
    AfterTick(8);
    ULONG required = ~0u;
    dev->m_InputType = kInputTypeHdmi;
    kx::Call([&] { required = RequiredAudioRate(dev); });
    EXPECT_EQ(required, c.required);
    // The analog input's audio is not the receiver's: the line-in codec digitises it
    // at 48 kHz, the rate the stream is timed by, so no other rate is taken.
    dev->m_InputType = kInputTypeAnalog;
    kx::Call([&] { required = RequiredAudioRate(dev); });
    EXPECT_EQ(required, 48000u);
    Do([](CBrixVDecoderIT6603& r) { r.PowerChipSel(0, nullptr); });
    ASSERT_EQ(host->RemoveDevice(rig.id), STATUS_SUCCESS);
  }
}

// ---- InfoFrames ------------------------------------------------------------------------

TEST_F(It6603Test, InfoFramesWithGoodChecksumsReachTheDevice) {
  sim::InputSignal input = HdmiSource(1920, 1080);
  input.colour = sim::SourceColour::YCbCr709;
  Start(input);
  Begin();
  AfterTick(7);
  ReceivedInfoFrames got{};
  dev->CopyReceivedInfoFrames(&got);
  const std::vector<uint8_t> avi = Model().AviInfoFrame();
  const std::vector<uint8_t> audio = Model().AudioInfoFrame();
  EXPECT_EQ(got.AviType, 0x82);
  EXPECT_EQ(got.AviVersion, avi[1]);
  EXPECT_EQ(got.AviLength, 13);
  EXPECT_EQ(std::vector<uint8_t>(got.AviPayload, got.AviPayload + 13), std::vector<uint8_t>(avi.begin() + 4, avi.end()));
  EXPECT_EQ(got.AudioType, 0x84);
  EXPECT_EQ(got.AudioLength, 10);
  EXPECT_EQ(std::vector<uint8_t>(got.AudioPayload, got.AudioPayload + 5),
            std::vector<uint8_t>(audio.begin() + 4, audio.end()));

  // A changed AVI InfoFrame with a wrong checksum leaves the record as it was.
  input.colour = sim::SourceColour::YCbCr601;
  Model().BreakAviChecksum(true, kx::clock::Now());
  Plug(input);
  AfterTick(10);
  ReceivedInfoFrames after{};
  dev->CopyReceivedInfoFrames(&after);
  EXPECT_EQ(std::memcmp(&after, &got, sizeof(got)), 0);
  EXPECT_NE(Model().AviInfoFrame()[5], got.AviPayload[1]) << "the source did change its colorimetry";
}

// ---- power -----------------------------------------------------------------------------

TEST_F(It6603Test, PowerOnStopsTheTicksBeforeItInitialisesTheChip) {
  Start(HdmiSource(1280, 720));
  Begin();
  AfterTick(6);
  const uint64_t before = Model().Reads(0x13);
  Do([](CBrixVDecoderIT6603& r) { r.PowerSet(1, nullptr); });
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(Model().Reads(0x13), before) << "a tick ran into or after the initialisation";
  EXPECT_EQ(rx->m_VideoState, static_cast<ULONG>(VSTATE_PwrOff));
  Do([](CBrixVDecoderIT6603& r) { r.PowerChipSel(1, nullptr); });
  kx::clock::Advance(kx::ms(300));
  EXPECT_GT(Model().Reads(0x13), before);
}

TEST_F(It6603Test, OptionalOutputPointersMayBeNull) {
  Start(HdmiSource(1280, 720));
  Do([](CBrixVDecoderIT6603& r) { r.HardwareInit(); });
  const uint64_t reads = Model().Reads(0x8A);
  Do([](CBrixVDecoderIT6603& r) {
    r.GetInputAudioInfo(nullptr);
    r.PowerSet(0, nullptr);
    r.PowerChipSel(1, nullptr);
    r.PowerChipSel(0, nullptr);
  });
  EXPECT_EQ(Model().Reads(0x8A), reads + 4) << "the status is still read";
  ULONG out = 7;
  Do([&](CBrixVDecoderIT6603& r) { r.PowerChipSel(0, &out); });
  EXPECT_EQ(out, 200u);
  Do([&](CBrixVDecoderIT6603& r) { r.PowerSet(0, &out); });
  EXPECT_EQ(out, 0u);
}

TEST_F(It6603Test, StopRightAfterPowerUpDoesNotWait) {
  Start(HdmiSource(1280, 720));
  const kx::Ticks before = kx::clock::Now();
  Do([](CBrixVDecoderIT6603& r) {
    r.PowerChipSel(1, nullptr);
    r.StopTimer();
  });
  EXPECT_LT(kx::clock::Now() - before, kx::sec(1));
}

TEST_F(It6603Test, PowerDownMutesTheOutputsAndStopsTheTicks) {
  Start(HdmiSource(1280, 720));
  Begin();
  AfterTick(6);
  ASSERT_TRUE(Model().VideoOut());
  Do([](CBrixVDecoderIT6603& r) { r.PowerChipSel(0, nullptr); });
  EXPECT_EQ(Model().Get(0x89) & 0x61, 0x61);
  EXPECT_FALSE(Model().VideoOut());
  const uint64_t reads = Model().Reads(0x13);
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(Model().Reads(0x13), reads);
}

}  // namespace
}  // namespace drivertest
