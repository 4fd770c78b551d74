// The capture pins' state walk on a started device: slots, attach and detach, the
// receiver's starts, the status timers, the bridge's stream state, the power-down,
// the refused RUN, and the frames that come back (consecutive, with their times), in
// virtual time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/source/avs_capture/usb_device.h"
#include "host/host_controller_report.h"
#include "tests/driver/capture_pin_rig.h"

namespace drivertest {
namespace {

using kshost::Handle;

// What the device shows after one step of a pin's walk.
struct StepRow {
  KSSTATE to;
  bool slotHeld;
  LONG mask;
  LONG transfers;
  ULONG streamState;
  bool pollTimer;
  uint8_t altSetting;
  bool powerDown;
};

class PinWalk : public CapturePinTest {
 protected:
  void Check(const StepRow& row, Handle pin, ULONG kind, size_t index) {
    SCOPED_TRACE(::testing::Message() << "step " << index << " to " << row.to);
    EXPECT_EQ(device->m_PinSlots[kind] == Object(pin), row.slotHeld);
    EXPECT_EQ(Mask(), row.mask);
    EXPECT_EQ(Transfers(), row.transfers);
    EXPECT_EQ(StreamState(), row.streamState);
    EXPECT_EQ(PollTimerArmed(), row.pollTimer);
    EXPECT_EQ(AltSetting(), row.altSetting);
    EXPECT_EQ(PowerDownArmed(), row.powerDown);
  }
};

// STOP-ACQUIRE-PAUSE-RUN-PAUSE-RUN-PAUSE-STOP of the video pin alone, step by step.
TEST_F(PinWalk, TheVideoPinsStepsInOrder) {
  StartRig();
  rig.board->SetInput(HdmiInput(640, 480), kx::clock::Now());
  Handle pin = Create(ConnectVideo(640, 480));
  ASSERT_NE(pin, 0u);
  Queue(pin, 0);
  const StepRow rows[] = {
      {KSSTATE_ACQUIRE, true, 0, 0, 0, false, 0, true},
      {KSSTATE_PAUSE, true, 0, 0, 0, false, 0, true},
      {KSSTATE_RUN, true, kStreamingVideo, 8, 6, true, 1, false},
      {KSSTATE_PAUSE, true, 0, 0, 0, false, 0, true},
      {KSSTATE_RUN, true, kStreamingVideo, 8, 6, true, 1, false},
      {KSSTATE_PAUSE, true, 0, 0, 0, false, 0, true},
      {KSSTATE_ACQUIRE, true, 0, 0, 0, false, 0, true},
      {KSSTATE_STOP, false, 0, 0, 0, false, 0, true},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    ASSERT_EQ(Walk(pin, rows[i].to), STATUS_SUCCESS) << "step " << i;
    Check(rows[i], pin, kPinKindVideo, i);
    // The content-protection monitor runs with the video stream.
    EXPECT_EQ(device->m_pCpDetector->MonitorThread != nullptr, rows[i].to == KSSTATE_RUN) << "step " << i;
  }
}

// Audio first, then video: the receiver starts for each (sixteen transfers), the
// timers only with video; video leaving keeps the receiver and the board up for the
// audio pin; the last detach ends the stream and only then arms the power-down.
TEST_F(PinWalk, AudioThenVideoShareTheStream) {
  StartRig();
  rig.board->SetInput(HdmiInput(640, 480), kx::clock::Now());
  Handle audio = Create(ConnectAudio(48000));
  Handle video = Create(ConnectVideo(640, 480));
  ASSERT_NE(audio, 0u);
  ASSERT_NE(video, 0u);
  ASSERT_EQ(Walk(audio, KSSTATE_RUN), STATUS_SUCCESS);
  Check({KSSTATE_RUN, true, kStreamingAudio, 8, 6, false, 1, false}, audio, kPinKindAudio, 0);
  ASSERT_EQ(Walk(video, KSSTATE_RUN), STATUS_SUCCESS);
  Check({KSSTATE_RUN, true, kStreamingAudio | kStreamingVideo, 16, 6, true, 1, false}, video, kPinKindVideo, 1);
  // Video back and forth while audio streams: no eight more each time.
  ASSERT_EQ(Walk(video, KSSTATE_PAUSE), STATUS_SUCCESS);
  Check({KSSTATE_PAUSE, true, kStreamingAudio, 16, 6, false, 1, false}, video, kPinKindVideo, 2);
  ASSERT_EQ(Walk(video, KSSTATE_RUN), STATUS_SUCCESS);
  Check({KSSTATE_RUN, true, kStreamingAudio | kStreamingVideo, 16, 6, true, 1, false}, video, kPinKindVideo, 3);
  ASSERT_EQ(Walk(video, KSSTATE_STOP), STATUS_SUCCESS);
  Check({KSSTATE_STOP, false, kStreamingAudio, 16, 6, false, 1, false}, video, kPinKindVideo, 4);
  // The board stays up under the running audio pin however long it runs.
  kx::clock::Advance(kx::sec(30));
  EXPECT_EQ(device->m_PowerLevel, static_cast<ULONG>(kPowerRunning));
  ASSERT_EQ(Walk(audio, KSSTATE_PAUSE), STATUS_SUCCESS);
  Check({KSSTATE_PAUSE, true, 0, 0, 0, false, 0, true}, audio, kPinKindAudio, 5);
}

// A video pin joining a running audio pin applies its capture format (and the settle
// period) as the first pin would; the parser then has the video format, not the one
// the audio pin's start applied.
TEST_F(PinWalk, AVideoPinJoiningAudioAppliesItsFormat) {
  StartRig();
  rig.board->SetInput(HdmiInput(640, 480), kx::clock::Now());
  Handle audio = Create(ConnectAudio(48000));
  ASSERT_EQ(Walk(audio, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(device->m_FrameSize, 0u);  // no video format yet
  kx::clock::Advance(kx::sec(1));      // the settle period is over
  EXPECT_FALSE(device->m_FormatSettleTimer.Header.Inserted);
  Handle video = Create(ConnectVideo(640, 480));
  ASSERT_EQ(Walk(video, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(device->m_FrameSize, 640u * 480 * 2);
  EXPECT_TRUE(device->m_FormatSettleTimer.Header.Inserted);
  ASSERT_EQ(Walk(video, KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(Walk(audio, KSSTATE_STOP), STATUS_SUCCESS);
}

// The VBI pin alone never starts the receiver or the timers, but streams (state 6).
TEST_F(PinWalk, TheVbiPinAloneStartsNothing) {
  StartRig();
  Handle vbi = Create(ConnectVbi());
  ASSERT_NE(vbi, 0u);
  ASSERT_EQ(Walk(vbi, KSSTATE_RUN), STATUS_SUCCESS);
  Check({KSSTATE_RUN, true, kStreamingVbi, 0, 6, false, 1, false}, vbi, kPinKindVbi, 0);
  Queue(vbi, 2);
  ASSERT_EQ(Walk(vbi, KSSTATE_STOP), STATUS_SUCCESS);
  Check({KSSTATE_STOP, false, 0, 0, 0, false, 0, true}, vbi, kPinKindVbi, 1);
  // Its frames come back empty at STOP.
  const auto frames = host->TakeCompletedFrames(vbi);
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& frame : frames) EXPECT_EQ(frame.Header().DataUsed, 0u);
}

// A second pin of a kind cannot leave STOP while the first holds the slot; the two
// audio pins share one.
TEST_F(PinWalk, OnePinOfAKindAtATime) {
  StartRig();
  Handle audio = Create(ConnectAudio(48000));
  Handle codec = Create(ConnectAudio(48000, kRigCodecAudioPin));
  ASSERT_EQ(Walk(audio, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(Walk(codec, KSSTATE_ACQUIRE), STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(Walk(audio, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(Walk(codec, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(Walk(codec, KSSTATE_STOP), STATUS_SUCCESS);
}

// A RUN the receiver cannot start is undone, at once: nothing streams, alternate
// setting 0, the stream state 0 and the power-down armed as after a last detach; the
// pin's frames come back and a later RUN works. With STREAMINGMODE 1 the clones
// queued at RUN are cancelled only after the stream has ended: the cancel's wait for
// the receiver must not run into a receiver nobody stopped.
struct RefusedRunRow {
  const char* name;
  uint32_t streamingMode;
};
void PrintTo(const RefusedRunRow& row, std::ostream* os) { *os << row.name; }
const RefusedRunRow kRefusedRuns[] = {
    {"frames_on_demand", 0},
    {"clones_queued", 1},
};

class RefusedRun : public PinWalk, public ::testing::WithParamInterface<RefusedRunRow> {};

TEST_P(RefusedRun, IsUndoneAtOnce) {
  const RefusedRunRow& row = GetParam();
  StartRig(2, {Service(u"STREAMINGMODE", row.streamingMode)});
  ASSERT_EQ(device->m_STREAMINGMODE, row.streamingMode);
  rig.board->SetInput(HdmiInput(640, 480), kx::clock::Now());
  Handle pin = Create(ConnectVideo(640, 480));
  ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  // Failing the driver's k-th allocation from RUN on, the first k that refuses the
  // RUN is one of the receiver's transfers: every step before the attach ignores
  // its failures.
  uint32_t resetsBefore = 0;
  NTSTATUS run = STATUS_SUCCESS;
  kx::Ticks took = 0;
  for (uint64_t k = 1; k < 400 && run == STATUS_SUCCESS; ++k) {
    Queue(pin, 4);
    resetsBefore = rig.board->GpifResets();
    kx::pool::FailAllocation(k, KREL_POOL_TAG);
    const kx::Ticks at = kx::clock::Now();
    run = Walk(pin, KSSTATE_RUN);
    took = kx::clock::Now() - at;
    kx::pool::FailAllocation(0);
    if (run == STATUS_SUCCESS) {
      ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    }
  }
  ASSERT_EQ(run, STATUS_UNSUCCESSFUL);
  EXPECT_LT(took, kx::sec(1));
  Check({KSSTATE_PAUSE, true, 0, 0, 0, false, 0, true}, pin, kPinKindVideo, 0);
  EXPECT_FALSE(Object(pin)->IsAcceptingData());
  EXPECT_EQ(KsPinGetFirstCloneStreamPointer(KsPin(pin)), nullptr);
  // The FPGA was put back to idle and the GPIF reset.
  EXPECT_FALSE(rig.board->FpgaChip().WorkMode());
  EXPECT_GT(rig.board->GpifResets(), resetsBefore);
  ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(Mask(), static_cast<LONG>(kStreamingVideo));
  ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Modes, RefusedRun, ::testing::ValuesIn(kRefusedRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// A data error on the stream pipe under a running audio pin latches the pipe: every
// later transfer on it is refused and the audio stream's transfers die out. A video
// pin joining then starts no transfer at all: its RUN is refused (not a RUN on a
// dead stream), and the audio pin still streams. Its stop aborts the pipe, which
// releases the latch for the next RUN.
TEST_F(PinWalk, AVideoPinJoiningAStreamWhosePipeRefusesIsRefused) {
  StartRig();
  rig.board->SetInput(HdmiInput(640, 480), kx::clock::Now());
  Handle audio = Create(ConnectAudio(48000));
  Handle video = Create(ConnectVideo(640, 480));
  ASSERT_EQ(Walk(audio, KSSTATE_RUN), STATUS_SUCCESS);
  rig.board->InjectTransferFault(sim::Pipe::Stream, sim::TransferFault::Fail);
  kx::clock::Advance(kx::ms(100));
  ASSERT_EQ(Transfers(), 0);
  ASSERT_EQ(device->m_pUsbDevice->DeviceError, 1);
  EXPECT_EQ(Walk(video, KSSTATE_RUN), STATUS_UNSUCCESSFUL);
  Check({KSSTATE_RUN, true, kStreamingAudio, 0, 6, false, 1, false}, video, kPinKindVideo, 0);
  EXPECT_EQ(device->m_pStreamReceiver->m_VideoWriter.Pin(), nullptr);
  ASSERT_EQ(Walk(video, KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(Walk(audio, KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(Walk(video, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(Transfers(), 8);
  ASSERT_EQ(Walk(video, KSSTATE_STOP), STATUS_SUCCESS);
}

// ---- waits of ACQUIRE and RUN ------------------------------------------------------------

struct HostReportRow {
  const char* name;
  bool factoryMode;
  bool reportArrives;  // the report comes in after 1.05 s
  kx::Ticks firstWait;
};
void PrintTo(const HostReportRow& row, std::ostream* os) { *os << row.name; }
const HostReportRow kHostReport[] = {
    {"no_report_waits_3s", false, false, kx::sec(3)},
    {"report_after_1_05s_ends_the_wait_at_the_next_poll", false, true, kx::ms(1100)},
    {"factory_mode_does_not_wait", true, false, 0},
};

class HostReportWait : public CapturePinTest, public ::testing::WithParamInterface<HostReportRow> {};

// Only the first ACQUIRE after the device context was made waits; the flag is never
// cleared, so no later ACQUIRE (another pin, the same pin again) waits.
TEST_P(HostReportWait, OnlyTheFirstAcquireWaits) {
  const HostReportRow& row = GetParam();
  std::vector<kshost::RegistryPreset> extra;
  if (row.factoryMode) extra.push_back(DriverData(u"FactoryMode", 1));
  StartRig(2, extra, false);
  ASSERT_EQ(device->m_FactoryMode, row.factoryMode ? 1 : 0);
  Handle video = Create(ConnectVideo(640, 480));
  Handle audio = Create(ConnectAudio(48000));
  if (row.reportArrives) {
    kx::StartThread("report", [this] {
      LARGE_INTEGER due;
      due.QuadPart = -static_cast<LONGLONG>(kx::ms(1050));
      KeDelayExecutionThread(KernelMode, FALSE, &due);
      InterlockedExchange(&device->m_HostInfoReceived, 1);
    });
  }
  kx::Ticks at = kx::clock::Now();
  ASSERT_EQ(Walk(video, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(kx::clock::Now() - at, row.firstWait);
  EXPECT_EQ(device->m_HostInfoReceived, 1);
  for (Handle pin : {audio, video}) {
    if (pin == video) {
      ASSERT_EQ(Walk(video, KSSTATE_STOP), STATUS_SUCCESS);
    }
    at = kx::clock::Now();
    ASSERT_EQ(Walk(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(kx::clock::Now() - at, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostReportWait, ::testing::ValuesIn(kHostReport),
                         [](const auto& info) { return std::string(info.param.name); });

// What kshost does as the system: the controller report right after the start, through
// the capture filter's own property, so the first ACQUIRE does not wait; a controller
// of the vendors with short transfers gives 64-packet transfers.
class SystemHostReport : public CapturePinTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(SystemHostReport, EndsTheFirstAcquiresWaitAndSizesTheTransfers) {
  const uint16_t vendor = GetParam();
  StartRig(2, {Service(u"PKC", 0)}, false);
  ASSERT_EQ(kshost::ReportHostController(*host, rig.id, {vendor, 0x1242, true}), STATUS_SUCCESS);
  EXPECT_EQ(device->m_HostControllerVendorId, vendor);
  EXPECT_EQ(device->m_HostControllerProductId, 0x1242);
  EXPECT_EQ(device->m_HostControllerDriverFlag, 1);
  Handle video = Create(ConnectVideo(1920, 1080));
  const kx::Ticks at = kx::clock::Now();
  ASSERT_EQ(Walk(video, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(kx::clock::Now() - at, 0);
  ASSERT_EQ(Walk(video, KSSTATE_RUN), STATUS_SUCCESS);
  if (vendor == 0x1B21 || vendor == 0x1106) {
    EXPECT_EQ(device->m_PacketsPerTransfer, 64u);
  } else {
    EXPECT_GT(device->m_PacketsPerTransfer, 64u);
  }
  ASSERT_EQ(Walk(video, KSSTATE_STOP), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Vendors, SystemHostReport, ::testing::Values(0x8086, 0x1B21, 0x1106));

// RUN waits for D0 and gives up after 60 s; D0 arriving meanwhile lets it go on; a
// removed device fails at once.
TEST_F(PinWalk, RunWaitsForD0AtMostSixtySeconds) {
  StartRig();
  Handle pin = Create(ConnectVideo(640, 480));
  ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);

  device->m_DevicePowerState = PowerDeviceD3;
  kx::Ticks at = kx::clock::Now();
  EXPECT_EQ(Walk(pin, KSSTATE_RUN), STATUS_UNSUCCESSFUL);
  EXPECT_GE(kx::clock::Now() - at, kx::sec(60));
  EXPECT_LT(kx::clock::Now() - at, kx::sec(61));
  EXPECT_EQ(Mask(), 0);

  kx::StartThread("d0", [this] {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(kx::sec(5));
    KeDelayExecutionThread(KernelMode, FALSE, &due);
    device->m_DevicePowerState = PowerDeviceD0;
  });
  at = kx::clock::Now();
  EXPECT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_GE(kx::clock::Now() - at, kx::sec(5));
  EXPECT_LT(kx::clock::Now() - at, kx::sec(6));
  ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);

  device->m_DevicePowerState = PowerDeviceD3;
  InterlockedExchange(&device->m_pUsbDevice->DeviceRemoved, 1);
  at = kx::clock::Now();
  EXPECT_EQ(Walk(pin, KSSTATE_RUN), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(kx::clock::Now() - at, 0);
}

// ---- frames ---------------------------------------------------------------------------------

// The video pin's frames carry consecutive pictures of the board, with the system
// time since the first frame (0 for it) and the device's frame duration; frames
// outstanding at PAUSE come back whole (padded), none twice and none lost.
TEST_F(PinWalk, FramesComeBackConsecutiveWithTheirTimes) {
  StartRig();
  rig.board->SetInput(HdmiInput(640, 480), kx::clock::Now());
  Handle pin = Create(ConnectVideo(640, 480));
  kshost::Framing framing;
  ASSERT_EQ(host->PinFraming(pin, &framing), STATUS_SUCCESS);
  EXPECT_EQ(framing.frameBytes, 640u * 480 * 2);
  EXPECT_EQ(framing.headerBytes, kVideoStreamHeaderSize);
  ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(pin, 40);
  ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  // Past the 0.5 s the format takes to settle, then half a second of pictures.
  kx::clock::Advance(kx::ms(1000));
  ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  std::vector<kshost::CompletedFrame> frames = host->TakeCompletedFrames(pin);
  ASSERT_GE(frames.size(), 20u);
  size_t whole = 0;
  uint32_t last = 0;
  LONGLONG lastTime = -1;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& frame = frames[i];
    const KSSTREAM_HEADER& header = frame.Header();
    ASSERT_EQ(header.DataUsed, framing.frameBytes);
    const std::vector<uint8_t> bytes(static_cast<const uint8_t*>(frame.buffer),
                                     static_cast<const uint8_t*>(frame.buffer) + header.DataUsed);
    const uint32_t number = FrameNumber(bytes);
    if (number == ~0u) {
      // A frame returned at PAUSE: filled with the pad value.
      uint32_t word;
      memcpy(&word, bytes.data() + bytes.size() - 4, 4);
      EXPECT_EQ(word, kVideoPadValue);
      continue;
    }
    ++whole;
    if (whole > 1) {
      EXPECT_EQ(number, last + 1);
    }
    last = number;
    EXPECT_EQ(header.Duration, 166667);
    EXPECT_TRUE(header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
    EXPECT_TRUE(header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DURATIONVALID);
    EXPECT_EQ((header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) != 0, whole == 1);
    if (whole == 1) {
      EXPECT_EQ(header.PresentationTime.Time, 0);
    } else {
      EXPECT_GE(header.PresentationTime.Time, lastTime);
    }
    lastTime = header.PresentationTime.Time;
    const auto* info = reinterpret_cast<const KS_FRAME_INFO*>(frame.header.data() + sizeof(KSSTREAM_HEADER));
    EXPECT_EQ(info->ExtendedHeaderSize, sizeof(KS_FRAME_INFO));
    EXPECT_EQ(info->PictureNumber, static_cast<LONGLONG>(whole));
    EXPECT_EQ(info->DropCount, 0);
  }
  EXPECT_GE(whole, 20u);
  // The times are the board's: a frame period apart on average (a transfer may end
  // two pictures at one instant).
  EXPECT_GE(lastTime, static_cast<LONGLONG>(whole - 3) * 166667);
  EXPECT_LE(lastTime, static_cast<LONGLONG>(whole + 1) * 166667);
  // Every frame queued came back once: the rest are still queued.
  EXPECT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
  const size_t rest = host->TakeCompletedFrames(pin).size();
  EXPECT_EQ(frames.size() + rest, 40u);
}

// A pin without a reference clock: time 0 without the time-valid flag, and the device
// in clock-time mode until the last pin stops.
TEST_F(PinWalk, APinWithoutAClockSendsNoTimes) {
  StartRig();
  rig.board->SetInput(HdmiInput(640, 480), kx::clock::Now());
  kshost::PinOptions options;
  options.clock = kshost::PinOptions::Clock::None;
  Handle pin = Create(ConnectVideo(640, 480), STATUS_SUCCESS, options);
  ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(device->m_FrameTimeBaseFromSystem, 0);
  Queue(pin, 8);
  ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  kx::clock::Advance(kx::ms(700));
  const auto frames = host->TakeCompletedFrames(pin);
  ASSERT_FALSE(frames.empty());
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.Header().PresentationTime.Time, 0);
    EXPECT_FALSE(frame.Header().OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
  }
  ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(device->m_FrameTimeBaseFromSystem, 1);
}

// A reference clock that counts its references.
struct CountingClock : IKsReferenceClock {
  LONG refs = 1;
  ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs)); }
  ULONG Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs)); }
  LONGLONG GetTime() override { return static_cast<LONGLONG>(KeQueryInterruptTime()); }
  LONGLONG GetPhysicalTime() override { return GetTime(); }
  LONGLONG GetCorrelatedTime(PLONGLONG system) override {
    *system = static_cast<LONGLONG>(KeQueryInterruptTime());
    return *system;
  }
  LONGLONG GetCorrelatedPhysicalTime(PLONGLONG system) override { return GetCorrelatedTime(system); }
  NTSTATUS GetResolution(PKSRESOLUTION) override { return STATUS_SUCCESS; }
  NTSTATUS GetState(PKSSTATE state) override {
    *state = KSSTATE_RUN;
    return STATUS_SUCCESS;
  }
};

// Every reference the pin takes on its clock it gives back once, over any number of
// walks and the close.
TEST_F(PinWalk, TheClockIsReleasedOnce) {
  StartRig();
  CountingClock clock;
  kshost::PinOptions options;
  options.clock = kshost::PinOptions::Clock::Custom;
  options.custom = &clock;
  Handle pin = Create(ConnectVideo(640, 480), STATUS_SUCCESS, options);
  const LONG held = clock.refs;  // ours and the layer's
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(clock.refs, held + 1);
    ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(clock.refs, held);
  }
  ASSERT_EQ(Walk(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(host->Close(pin, requester), STATUS_SUCCESS);
  EXPECT_EQ(clock.refs, 1);
}

// The dropped-frames property of a pin: picture number, drop count and frame size.
TEST_F(PinWalk, TheDroppedFramesPropertyReportsThePin) {
  StartRig();
  Handle pin = Create(ConnectVideo(640, 480));
  CCapturePin* object = Object(pin);
  object->m_PictureNumber = 77;
  object->m_DropCount = 5;
  // The record is both the property (48 bytes) and its data.
  KSPROPERTY_DROPPEDFRAMES_CURRENT_S data{};
  data.Property.Set = PROPSETID_VIDCAP_DROPPEDFRAMES;
  data.Property.Id = KSPROPERTY_DROPPEDFRAMES_CURRENT;
  data.Property.Flags = KSPROPERTY_TYPE_GET;
  uint32_t returned = 0;
  ASSERT_EQ(host->Property(pin, &data, sizeof(data), &data, sizeof(data), &returned, requester), STATUS_SUCCESS);
  EXPECT_EQ(returned, sizeof(data));
  EXPECT_EQ(data.PictureNumber, 77);
  EXPECT_EQ(data.DropCount, 5);
  EXPECT_EQ(data.AverageFrameSize, 640u * 480 * 2);
}

}  // namespace
}  // namespace drivertest
