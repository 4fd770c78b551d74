// The capture pins on a started device: a simulated board behind the USB bus, the
// device started in the host core, and a filter of the test's own whose pins are the
// capture pins with their real dispatch tables, intersection handlers and ranges
// (0 video, 1 audio, 2 VBI, 3 the audio filter's pin). In virtual time.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/source/avs_capture/audio_pin.h"
#include "driver/source/avs_capture/bridge_factory.h"
#include "driver/source/avs_capture/capture_pin.h"
#include "driver/source/avs_capture/content_protection_detector.h"
#include "driver/source/avs_capture/data_ranges.h"
#include "driver/source/avs_capture/filter_descriptors.h"
#include "driver/source/avs_capture/stream_receiver.h"
#include "driver/source/avs_capture/video_pin.h"
#include "platform/ks/kx_ks.h"
#include "sim/stream_format.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/test_pin.h"

namespace drivertest {

enum : ULONG { kRigVideoPin = 0, kRigAudioPin = 1, kRigVbiPin = 2, kRigCodecAudioPin = 3, kRigPinCount = 4 };

// The interface category and reference string of the test's filter.
KX_GUID(kPinRigCategory, 0x7E57C0DE, 0x51A7, 0x4F00, 0x9A, 0x11, 0x0B, 0xAD, 0xF0, 0x0D, 0x00, 0x02);

// A board input of the size with 48 kHz audio: the FPGA's stream then carries it.
inline sim::InputSignal HdmiInput(uint32_t width, uint32_t height, uint32_t refresh = 60, uint32_t audioRate = 48000) {
  sim::InputSignal input;
  input.kind = sim::InputKind::Hdmi;
  input.width = width;
  input.height = height;
  input.refreshNum = refresh;
  input.audioRate = audioRate;
  return input;
}

// The frame number the simulator stamped into a frame's first line (or ~0u).
inline uint32_t FrameNumber(const std::vector<uint8_t>& frame) {
  uint32_t number = ~0u;
  uint16_t line = 0;
  if (frame.size() < sim::stream::kStampBytes || !sim::stream::ReadStamp(frame.data(), &number, &line)) return ~0u;
  return number;
}

class CapturePinTest : public DriverTest {
 protected:
  // Board index 2: a board without input chips, so the pins see only the FPGA and the
  // bridge. The host-controller report is in, so ACQUIRE does not wait, unless a test
  // asks for the wait.
  // ENABLE_PS is on unless `extra` says otherwise. `config` is the board's.
  void StartRig(uint32_t boardIndex = 2, std::vector<kshost::RegistryPreset> extra = {}, bool hostReport = true,
                const sim::BoardConfig& config = {});
  // A service parameter of the board's model.
  static kshost::RegistryPreset Service(const std::u16string& name, uint32_t value) {
    return kshost::RegistryPreset::Dword(
        kshost::RegistryPreset::Base::Absolute,
        u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\KXCAP\\Parameters\\B5E2", name, value);
  }
  void TearDown() override;

  std::vector<uint8_t> ConnectVideo(LONG width, LONG height, LONGLONG interval = 166667) const;
  std::vector<uint8_t> ConnectAudio(ULONG rate, ULONG pinId = kRigAudioPin) const;
  std::vector<uint8_t> ConnectVbi() const;
  kshost::Handle Create(const std::vector<uint8_t>& connect, NTSTATUS expect = STATUS_SUCCESS,
                        const kshost::PinOptions& options = {});
  // Walks the pin to `state`; the status of the walk.
  NTSTATUS Walk(kshost::Handle pin, KSSTATE state);
  // Queues `count` frames of the pin's framing size (host-owned buffers).
  void Queue(kshost::Handle pin, int count, uint32_t bytes = 0);
  // Of the frames the pin completed since the last call, the whole `width` x `height`
  // YUY2 frames that carry the source's picture; in `others` how many others came.
  // Each buffer is queued again.
  size_t SourceFrames(kshost::Handle pin, uint32_t width, uint32_t height, size_t* others);
  // Runs the clock until the running pin completes pictures of the `width` x `height`
  // source: the device has detected it, the stream settled, and what came before is
  // taken away. In `others` the frames of the last 300 ms that were not the source's.
  void UntilSourcePictures(kshost::Handle pin, uint32_t width, uint32_t height, size_t* others);
  CCapturePin* Object(kshost::Handle pin) const;
  PKSPIN KsPin(kshost::Handle pin) const { return static_cast<PKSPIN>(host->ObjectOf(pin)); }

  // What the device shows of the streams.
  LONG Mask() const { return InterlockedCompareExchange(&device->m_StreamingPinMask, 0, 0); }
  LONG Transfers() const { return device->m_pStreamReceiver ? device->m_pStreamReceiver->m_Outstanding : -1; }
  ULONG StreamState() const { return device->m_pBridgeFactory ? device->m_pBridgeFactory->StreamState : ~0u; }
  bool PollTimerArmed() const { return device->m_StatusPollTimer.Header.Inserted != 0; }
  bool PowerDownArmed() const { return device->m_PowerDownTimer.Header.Inserted != 0; }
  uint8_t AltSetting() const;

  Rig rig;
  CCaptureDevice* device = nullptr;
  kshost::Handle filter = 0;
  kshost::Requester requester{"capture.exe", true};
  PKSFILTERFACTORY factory = nullptr;
  uint64_t cookie = 1;
};

// A video pin of the test's that streams with its buffers queued; stopped and closed at
// the end.
class StreamingPinTest : public CapturePinTest {
 protected:
  // The pin streams the format with `kBuffers` frames queued.
  void Stream(LONG width, LONG height, LONGLONG interval) {
    pin = Create(ConnectVideo(width, height, interval));
    ASSERT_NE(pin, 0u);
    ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
    Queue(pin, kBuffers);
  }
  // The frames completed over `span`, in steps of `step`, each buffer queued again as it
  // comes back.
  std::vector<kshost::CompletedFrame> TakeFrames(kx::Ticks span, kx::Ticks step) {
    std::vector<kshost::CompletedFrame> frames;
    for (kx::Ticks done = 0; done < span; done += step) {
      kx::clock::Advance(step);
      std::vector<kshost::CompletedFrame> completed = host->TakeCompletedFrames(pin);
      Queue(pin, static_cast<int>(completed.size()));
      for (auto& f : completed) frames.push_back(std::move(f));
    }
    return frames;
  }
  void TearDown() override {
    if (pin) {
      Walk(pin, KSSTATE_STOP);
      host->TakeCompletedFrames(pin);
      host->Close(pin, requester);
    }
    CapturePinTest::TearDown();
  }

  static constexpr int kBuffers = 8;
  kshost::Handle pin = 0;
};

// ---- the test's filter ----------------------------------------------------------------

inline KSPIN_DESCRIPTOR_EX RigPin(const KSPIN_DISPATCH* dispatch, const KSAUTOMATION_TABLE* automation,
                                  ULONG rangeCount, const PKSDATARANGE* ranges, PFNKSINTERSECTHANDLEREX intersect) {
  // As the capture filter's pins: one instance, the capture pins' flags and framing.
  return OutputPinDescriptor(dispatch, automation, rangeCount, ranges, intersect, kCapturePinFlags, 1,
                             &CapturePinFraming);
}

inline const KSPIN_DESCRIPTOR_EX kRigPins[kRigPinCount] = {
    RigPin(&VideoPinDispatch, &DroppedFramesAutomationTable, kVideoRowCount, VideoDataRanges, VideoPinIntersect),
    RigPin(&AudioPinDispatch, nullptr, kAudioRangeCount, AudioDataRanges, AudioPinIntersect),
    RigPin(&VbiPinDispatch, &DroppedFramesAutomationTable, 1, VbiDataRanges, VbiPinIntersect),
    RigPin(&CodecAudioPinDispatch, nullptr, kAudioRangeCount, AudioDataRanges, AudioPinIntersect),
};
inline const GUID kRigCategories[] = {kPinRigCategory};
inline const KSFILTER_DESCRIPTOR kRigFilter = {
    nullptr, nullptr, KSFILTER_DESCRIPTOR_VERSION, 0, nullptr, DEFINE_KSFILTER_PIN_DESCRIPTORS(kRigPins),
    DEFINE_KSFILTER_CATEGORIES(kRigCategories), DEFINE_KSFILTER_NODE_DESCRIPTORS_NULL,
    DEFINE_KSFILTER_DEFAULT_CONNECTIONS, nullptr,
};

inline void CapturePinTest::StartRig(uint32_t boardIndex, std::vector<kshost::RegistryPreset> extra, bool hostReport,
                                     const sim::BoardConfig& given) {
  sim::BoardConfig config = given;
  if (boardIndex == 0) config.variant = sim::BoardVariant::First;
  kshost::InstallOptions install;
  install.boardIndex = boardIndex;
  extra.insert(extra.begin(), Service(u"ENABLE_PS", 1));
  rig = AddBoard(config, install, extra);
  ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
  device = Context(rig.id);
  ASSERT_NE(device, nullptr);
  if (hostReport) InterlockedExchange(&device->m_HostInfoReceived, 1);
  PKSDEVICE ksDevice = host->KsDevice(rig.id);
  static WCHAR reference[] = u"pinrig";
  NTSTATUS created = STATUS_UNSUCCESSFUL;
  ASSERT_TRUE(kx::Call([&] {
    created = KsCreateFilterFactory(ksDevice->FunctionalDeviceObject, &kRigFilter, reference, nullptr,
                                    KSCREATE_ITEM_FREEONSTOP, nullptr, nullptr, &factory);
  }));
  ASSERT_EQ(created, STATUS_SUCCESS);
  const auto interfaces = host->EnumerateInterfaces(kPinRigCategory);
  ASSERT_EQ(interfaces.size(), 1u);
  ASSERT_EQ(host->OpenFilter(interfaces[0].devicePath, requester, &filter), STATUS_SUCCESS);
}

inline void CapturePinTest::TearDown() {
  if (filter) host->Close(filter, requester);
  filter = 0;
  DriverTest::TearDown();
}

inline std::vector<uint8_t> CapturePinTest::ConnectVideo(LONG width, LONG height, LONGLONG interval) const {
  return Connect(kRigVideoPin, VideoFormat(width, height, interval));
}
inline std::vector<uint8_t> CapturePinTest::ConnectAudio(ULONG rate, ULONG pinId) const {
  return Connect(pinId, AudioFormat(rate));
}
inline std::vector<uint8_t> CapturePinTest::ConnectVbi() const { return Connect(kRigVbiPin, VbiFormat(VbiRange525)); }

inline kshost::Handle CapturePinTest::Create(const std::vector<uint8_t>& connect, NTSTATUS expect,
                                             const kshost::PinOptions& options) {
  kshost::Handle pin = 0;
  EXPECT_EQ(host->CreatePin(filter, connect.data(), static_cast<uint32_t>(connect.size()), requester, &pin, options),
            expect);
  return pin;
}

inline NTSTATUS CapturePinTest::Walk(kshost::Handle pin, KSSTATE state) {
  return host->SetPinState(pin, state, requester);
}

inline void CapturePinTest::Queue(kshost::Handle pin, int count, uint32_t bytes) {
  kshost::Framing framing;
  ASSERT_EQ(host->PinFraming(pin, &framing), STATUS_SUCCESS);
  for (int i = 0; i < count; ++i)
    ASSERT_EQ(host->QueueFrame(pin, nullptr, bytes ? bytes : framing.frameBytes, cookie++), STATUS_SUCCESS);
}

inline size_t CapturePinTest::SourceFrames(kshost::Handle pin, uint32_t width, uint32_t height, size_t* others) {
  const uint32_t frameBytes = width * height * 2;
  size_t source = 0;
  *others = 0;
  for (const auto& frame : host->TakeCompletedFrames(pin)) {
    const ULONG used = frame.Header().DataUsed;
    const std::vector<uint8_t> bytes(static_cast<const uint8_t*>(frame.buffer),
                                     static_cast<const uint8_t*>(frame.buffer) + used);
    if (used == frameBytes && FrameNumber(bytes) != ~0u) {
      ++source;
    } else {
      ++*others;
    }
    EXPECT_EQ(host->QueueFrame(pin, nullptr, frameBytes, cookie++), STATUS_SUCCESS);
  }
  return source;
}

inline void CapturePinTest::UntilSourcePictures(kshost::Handle pin, uint32_t width, uint32_t height, size_t* others) {
  ASSERT_TRUE(kx::clock::RunUntil([&] { return device->m_DetectedInputInfo.Width == width; }, kx::sec(5)));
  kx::clock::Advance(kx::ms(1500));          // past the settle period
  SourceFrames(pin, width, height, others);  // the no-signal pictures before the lock
  kx::clock::Advance(kx::ms(300));
  ASSERT_GT(SourceFrames(pin, width, height, others), 0u);
}

inline CCapturePin* CapturePinTest::Object(kshost::Handle pin) const {
  PKSPIN ks = static_cast<PKSPIN>(host->ObjectOf(pin));
  return ks ? CapturePinOf(ks) : nullptr;
}

inline uint8_t CapturePinTest::AltSetting() const {
  return rig.board->AlternateSetting(device->m_pBridge ? device->m_pBridge->StreamInterface : 0);
}

}  // namespace drivertest
