// The second board's input reaching the pins, end to end on the simulator in virtual
// time: the device's own receiver ticks, its interrupt service turns the chip's status
// into events, the event side searches the mode and the detection hands it to the
// device while the video pin streams. A source is plugged, changed, unplugged, and
// sends protected content.

#include "driver/source/avs_capture/board_parameters.h"
#include "driver/source/avs_capture/chips/lfe3.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/content_protection_detector.h"
#include "driver/source/avs_capture/filter_descriptors.h"
#include "driver/source/avs_capture/picture_properties.h"
#include "driver/source/avs_capture/status_pictures.h"
#include "tests/driver/capture_pin_rig.h"

namespace drivertest {
namespace {

class ReceiverInput : public CapturePinTest {
 protected:
  // Board index 1 with smart capture; `analog` presets the component input.
  void Start(bool analog = false) {
    std::vector<kshost::RegistryPreset> extra = {Service(u"ENABLE_SMART_VIDEO_CAP", 1)};
    // Always named: a value an earlier test saved must not choose the input.
    extra.push_back(DriverTest::DriverData(u"VideoInputPin", analog ? 1 : 0));
    StartRig(1, extra);
    rx = device->m_pHdmiReceiver2;
    ASSERT_NE(rx, nullptr);
    MarkPictures();
  }
  void Plug(const sim::InputSignal& input) { rig.board->SetInput(input, kx::clock::Now()); }
  // The video pin streams at the size with frames queued.
  void Stream(LONG width, LONG height, LONGLONG interval = 166667) {
    pin = Create(ConnectVideo(width, height, interval));
    ASSERT_NE(pin, 0u);
    ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
    Queue(pin, 16);
  }
  bool RunUntil(const std::function<bool()>& done, kx::Ticks limit = kx::sec(5)) {
    return kx::clock::RunUntil(done, limit);
  }
  ULONG DetectedWidth() const { return device->m_DetectedInputInfo.Width; }
  ULONG DetectedHeight() const { return device->m_DetectedInputInfo.Height; }
  // Pictures whose bytes name their code, where the drivers directory gave none (the
  // device frees them with its own).
  void MarkPictures() {
    for (ULONG code = 0; code < kStatusPictureFiles; ++code) {
      PVOID& slot = device->m_StatusPictures[code * kPictureForms + kPictureYuy2];
      if (slot) continue;
      slot = ExAllocatePoolZero(NonPagedPool, kStatusPictureYuvBytes, KREL_POOL_TAG);
      ASSERT_NE(slot, nullptr);
      memset(slot, 0x40 + static_cast<int>(code), kStatusPictureYuvBytes);
    }
  }
  // The status picture centred in a completed YUY2 frame of the size, or -1.
  int PictureIn(const kshost::CompletedFrame& frame, ULONG width, ULONG height) const {
    const size_t row = 2 * ((width - kStatusPictureWidth) / 2 + width * ((height - kStatusPictureHeight) / 2 + 240));
    const auto* bytes = static_cast<const uint8_t*>(frame.buffer);
    if (!bytes || frame.bufferBytes < row + 2 * kStatusPictureWidth) return -1;
    for (ULONG code = 0; code < kStatusPictureFiles; ++code) {
      const auto* picture = static_cast<const uint8_t*>(device->m_StatusPictures[code * kPictureForms + kPictureYuy2]);
      if (picture && memcmp(bytes + row, picture + 2 * kStatusPictureWidth * 240, 2 * kStatusPictureWidth) == 0)
        return static_cast<int>(code);
    }
    return -1;
  }
  // Plugs 1080p60 on port A, streams 1080p and runs until the mode is detected.
  void Detect1080p60() {
    Plug(HdmiInput(1920, 1080));
    Stream(1920, 1080);
    ASSERT_TRUE(RunUntil([&] { return DetectedWidth() == 1920; }));
  }

  CRXADV7604* rx = nullptr;
  kshost::Handle pin = 0;
};

TEST_F(ReceiverInput, Plugging1080p60OnPortAIsDetectedAfterTheSearchDelay) {
  Start();
  Plug(HdmiInput(1920, 1080));
  Stream(1920, 1080);
  // The cable's hot-plug cycle may take the lock away once: the search follows the
  // last time the lock came.
  kx::Ticks locked = -1;
  LONG signal = 0;
  for (int step = 0; step < 500 && DetectedWidth() == 0; ++step) {
    kx::clock::Advance(kx::ms(10));
    const LONG now = InterlockedCompareExchange(&device->m_SignalPresent, 0, 0);
    if (now && !signal) locked = kx::clock::Now();
    signal = now;
  }
  ASSERT_NE(DetectedWidth(), 0u);
  ASSERT_GE(locked, 0);
  const kx::Ticks found = kx::clock::Now() - locked;
  // The search is due 250 ms after the lock: at the second 200 ms tick.
  EXPECT_GE(found, kx::ms(250));
  EXPECT_LE(found, kx::ms(410));
  EXPECT_EQ(DetectedWidth(), 1920u);
  EXPECT_EQ(DetectedHeight(), 1080u);
  EXPECT_EQ(device->m_DetectedInputInfo.Interlaced, 0);
  EXPECT_EQ(device->m_DetectedInputInfo.Refresh, 60);
  EXPECT_NE(device->m_ModeSettleTimer.Header.Inserted, 0);
  EXPECT_EQ(device->m_SignalPresent, 1);
  // RGB limited, HD, no scaler, ColorRange automatic: IO 0x02 bits 2 and 3, code 2.
  EXPECT_EQ(device->m_InputColorPathCode, 2u);
  EXPECT_EQ(rig.board->Receiver()->Get(sim::AdvReceiver::Map::Io, 0x02) & 0x0D, 0x0C);
  EXPECT_EQ(rx->m_MuteState, 2);
  EXPECT_TRUE(RunUntil([&] { return rx->m_MuteState == 0; }, kx::ms(450)));
  EXPECT_EQ(rx->GetInfo(0), 1u);
}

TEST_F(ReceiverInput, ChangingTo720p50FollowsTheNewSize) {
  Start();
  Detect1080p60();
  // The source switches its mode on the same cable: the receiver's locks drop and
  // come back, and the driver searches again.
  Plug(HdmiInput(1280, 720, 50));
  ASSERT_TRUE(RunUntil([&] { return DetectedWidth() == 1280; }));
  EXPECT_EQ(DetectedHeight(), 720u);
  EXPECT_EQ(device->m_DetectedInputInfo.Refresh, 50);
  // The size change is the one smart capture edits the range to.
  EXPECT_EQ(device->m_DetectedInputInfo.LastWidth, 1280u);
  EXPECT_EQ(device->m_DetectedInputInfo.LastHeight, 720u);
  host->TakeCompletedFrames(pin);
  Queue(pin, 8);
  kx::clock::Advance(kx::ms(1500));  // past the settle period
  const auto frames = host->TakeCompletedFrames(pin);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(PictureIn(frames.back(), 1920, 1080), static_cast<int>(kStatusOutOfRange));
}

TEST_F(ReceiverInput, UnpluggingZeroesTheInputAndShowsNoSignal) {
  Start();
  Detect1080p60();
  Plug({});
  ASSERT_TRUE(RunUntil([&] { return DetectedWidth() == 0; }, kx::ms(450)));
  EXPECT_EQ(DetectedHeight(), 0u);
  EXPECT_EQ(device->m_DetectedInputInfo.Refresh, 0);
  EXPECT_EQ(device->m_SignalPresent, 0);
  // The FPGA recovery put the FPGA back to idle.
  ULONG mode = kLfeModeUnknown;
  kx::Call([&] { mode = device->m_pFpga->GetMode(); });
  EXPECT_EQ(mode, kLfeModeIdle);
  host->TakeCompletedFrames(pin);
  Queue(pin, 16);
  ASSERT_TRUE(RunUntil([&] { return device->m_NoSignalFlag == 1; }, kx::ms(900)));
  host->TakeCompletedFrames(pin);
  kx::clock::Advance(kx::ms(200));
  const auto frames = host->TakeCompletedFrames(pin);
  EXPECT_GE(frames.size(), 3u);
  EXPECT_LE(frames.size(), 5u);
  for (const auto& frame : frames) EXPECT_EQ(PictureIn(frame, 1920, 1080), static_cast<int>(kStatusNoSignal));
}

TEST_F(ReceiverInput, HdcpContentIsFlaggedAndCarriesTheHdcpPicture) {
  Start();
  sim::InputSignal input = HdmiInput(1920, 1080);
  input.hdcp = true;
  Plug(input);
  Stream(1920, 1080);
  ASSERT_TRUE(RunUntil([&] { return DetectedWidth() == 1920 && device->m_ProtectedContent == 1; }));
  EXPECT_EQ(rx->m_AnyPortEncrypted, 1);
  kx::clock::Advance(kx::ms(1500));
  host->TakeCompletedFrames(pin);
  Queue(pin, 4);
  kx::clock::Advance(kx::ms(200));
  const auto frames = host->TakeCompletedFrames(pin);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(PictureIn(frames.back(), 1920, 1080), static_cast<int>(kStatusHdcp));
}

TEST_F(ReceiverInput, MacrovisionOnAnAnalog480iInputIsFlagged) {
  Start(true);
  sim::InputSignal input = HdmiInput(720, 480);
  input.kind = sim::InputKind::Component;
  input.interlaced = true;
  input.refreshNum = 60000;
  input.refreshDen = 1001;
  input.macrovision = true;
  Plug(input);
  Stream(720, 480, 333667);
  ASSERT_TRUE(RunUntil([&] { return DetectedWidth() == 720 && device->m_MacrovisionDetected == 1; }));
  EXPECT_EQ(DetectedHeight(), 480u);
  EXPECT_EQ(device->m_DetectedInputInfo.Interlaced, 1);
  EXPECT_TRUE(device->GetMacrovisionLevel());
  kx::clock::Advance(kx::ms(1500));
  host->TakeCompletedFrames(pin);
  Queue(pin, 4);
  kx::clock::Advance(kx::ms(300));
  const auto frames = host->TakeCompletedFrames(pin);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(PictureIn(frames.back(), 720, 480), static_cast<int>(kStatusContentProtect));
}

// The copy-protection gets on the device's own capture filter report the device's
// values while a pin streams and 0 once none does.
TEST_F(ReceiverInput, MacrovisionAndDetectionGetsFollowTheStreamingPin) {
  Start(true);
  kshost::Handle capture = 0;
  for (const auto& entry : host->EnumerateInterfaces(KSCATEGORY_CAPTURE)) {
    if (entry.device == rig.id && !capture) ASSERT_EQ(host->OpenFilter(entry.devicePath, requester, &capture), STATUS_SUCCESS);
  }
  ASSERT_NE(capture, 0u);
  auto get = [&](const GUID& set, ULONG id) {
    KSPROPERTY property{};
    property.Set = set;
    property.Id = id;
    property.Flags = KSPROPERTY_TYPE_GET;
    ULONG value = 0xA5A5A5A5u;
    EXPECT_EQ(host->Property(capture, &property, sizeof(property), &value, sizeof(value), nullptr, requester),
              STATUS_SUCCESS);
    return value;
  };
  sim::InputSignal input = HdmiInput(720, 480);
  input.kind = sim::InputKind::Component;
  input.interlaced = true;
  input.refreshNum = 60000;
  input.refreshDen = 1001;
  input.macrovision = true;
  Plug(input);
  Stream(720, 480, 333667);
  ASSERT_TRUE(RunUntil([&] { return DetectedWidth() == 720 && device->m_MacrovisionDetected == 1; }));
  EXPECT_EQ(get(KSPROPSETID_CopyProt, KSPROPERTY_COPY_MACROVISION), 1u);
  // The monitor thread clears the flags every second; between two passes they are
  // what the detector holds.
  EXPECT_EQ(get(PROPSETID_CpDetect, CPDETECT_DETECTED), 0u);
  device->m_pCpDetector->FirstDetected = 1;
  device->m_pCpDetector->SecondDetected = 1;
  EXPECT_EQ(get(PROPSETID_CpDetect, CPDETECT_DETECTED), 1u);
  EXPECT_EQ(get(PROPSETID_CpDetect2, CPDETECT2_DETECTED), 1u);

  ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
  kx::clock::Quiesce();
  ASSERT_EQ(device->m_StreamingPinMask, 0);
  EXPECT_EQ(device->m_pCpDetector->MonitorThread, nullptr);
  EXPECT_EQ(device->m_MacrovisionDetected, 1);
  EXPECT_EQ(get(KSPROPSETID_CopyProt, KSPROPERTY_COPY_MACROVISION), 0u);
  EXPECT_EQ(get(PROPSETID_CpDetect, CPDETECT_DETECTED), 0u);
  EXPECT_EQ(get(PROPSETID_CpDetect2, CPDETECT2_DETECTED), 0u);
  host->Close(capture, requester);
}

// Power saving takes the chips down under a streaming pin: the monitor thread stops
// with them, and the pin's later detach finds nothing left to stop.
TEST_F(ReceiverInput, PoweringTheChipsDownStopsTheMonitorThreadUnderAStreamingPin) {
  StartRig(1, {Service(u"ENABLE_SMART_VIDEO_CAP", 1), Service(u"ENABLE_PS", 1),
               DriverTest::DriverData(u"VideoInputPin", 0)});
  rx = device->m_pHdmiReceiver2;
  ASSERT_NE(rx, nullptr);
  Detect1080p60();
  ASSERT_NE(device->m_pCpDetector->MonitorThread, nullptr);
  kshost::Handle capture = 0;
  for (const auto& entry : host->EnumerateInterfaces(KSCATEGORY_CAPTURE)) {
    if (entry.device == rig.id && !capture) ASSERT_EQ(host->OpenFilter(entry.devicePath, requester, &capture), STATUS_SUCCESS);
  }
  ASSERT_NE(capture, 0u);
  ParamRequest level{PARAMSEL_POWER_LEVEL, kPowerBoardDown};
  ASSERT_EQ(host->Property(capture, PROPSETID_KrelParameter, PARAM_VALUE, KSPROPERTY_TYPE_SET, &level, sizeof(level),
                           &level, sizeof(level), nullptr, requester),
            STATUS_SUCCESS);
  kx::clock::Quiesce();
  EXPECT_EQ(device->m_PowerLevel, kPowerBoardDown);
  EXPECT_EQ(device->m_pCpDetector->MonitorThread, nullptr);
  ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(device->m_pCpDetector->MonitorThread, nullptr);
  host->Close(capture, requester);
}

}  // namespace
}  // namespace drivertest
