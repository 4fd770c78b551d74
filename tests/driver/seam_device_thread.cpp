// The device worker thread's status poll and no-signal timer, in virtual time, with a
// double of the second-board receiver's input report and of the stream receiver's
// no-signal frame. Built as its own test program: the doubles replace the driver's
// own functions for every test linked with them.

#include <atomic>
#include <memory>
#include <vector>

#include "tests/driver/driver_fixture.h"

namespace {

// The receiver double: the signal answer of each poll in turn (then the last one).
struct ReceiverDouble {
  std::vector<ULONG> signal;
  size_t polls = 0;
  ULONG interlaced = 0;
  ULONG width = 1920;
  ULONG height = 1080;  // per frame
  // When set, the next poll stays in the report until the event is set.
  PKEVENT hold = nullptr;
  std::atomic<bool> held{false};
} g_receiver;
int g_noSignalFrames = 0;

}  // namespace

ULONG ReceiverGetInfo(CRXADV7604*, ULONG item) {
  switch (item) {
    case kRxInfoSignal: {
      if (PKEVENT hold = g_receiver.hold) {
        g_receiver.hold = nullptr;
        g_receiver.held = true;
        KeWaitForSingleObject(hold, Executive, KernelMode, FALSE, nullptr);
      }
      const size_t i = g_receiver.polls++;
      if (g_receiver.signal.empty()) return 1;
      return g_receiver.signal[i < g_receiver.signal.size() ? i : g_receiver.signal.size() - 1];
    }
    default:
      return 0;
  }
}

void ReceiverGetInputTiming(CRXADV7604*, PULONG width, PULONG height, PULONG interlaced) {
  *width = g_receiver.width;
  *height = g_receiver.height;
  *interlaced = g_receiver.interlaced;
}

void StreamReceiverShowNoSignal(CStreamReceiver*) { ++g_noSignalFrames; }

namespace drivertest {
namespace {

class DeviceThread : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    g_receiver.signal.clear();
    g_receiver.polls = 0;
    g_receiver.interlaced = 0;
    g_receiver.width = 1920;
    g_receiver.height = 1080;
    g_receiver.hold = nullptr;
    g_receiver.held = false;
    g_noSignalFrames = 0;
    rig = AddBoard();
    ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
    device = Context(rig.id);
    // The device's own receiver steps aside for the double while a test runs.
    realReceiver = device->m_pHdmiReceiver2;
  }
  void TearDown() override {
    if (device) {
      KeCancelTimer(&device->m_StatusPollTimer);
      KeCancelTimer(&device->m_NoSignalTimer);
      kx::clock::Quiesce();
      device->m_pHdmiReceiver2 = realReceiver;
    }
    DriverTest::TearDown();
  }
  // What the video pin's attach does: the poll timer at 0.5 s, then every 50 ms.
  void AttachVideo(bool withReceiver = true) {
    device->m_pHdmiReceiver2 = withReceiver ? reinterpret_cast<CRXADV7604*>(&g_receiver) : nullptr;
    InterlockedOr(&device->m_StreamingPinMask, kStreamingVideo);
    LARGE_INTEGER due;
    due.QuadPart = kStatusPollDueTime;
    KeSetTimerEx(&device->m_StatusPollTimer, due, kStatusPollPeriodMs, nullptr);
    KeSetTimerEx(&device->m_NoSignalTimer, due, kStatusPollPeriodMs, nullptr);
  }
  // Runs the clock to the n-th poll after the attach.
  void RunToPoll(int n) {
    kx::clock::Advance(n == 1 ? kx::ms(500) : kx::ms(50));
  }

  Rig rig;
  CCaptureDevice* device = nullptr;
  CRXADV7604* realReceiver = nullptr;
};

// After each poll: the signal state and the no-signal flag the debounce must show.
struct PollStep {
  ULONG signal;
  LONG state;
  LONG flag;
};

struct DebounceCase {
  const char* name;
  std::vector<PollStep> steps;
};

std::vector<PollStep> Repeat(ULONG signal, LONG state, LONG flag, int times) {
  return std::vector<PollStep>(static_cast<size_t>(times), PollStep{signal, state, flag});
}
std::vector<PollStep> Join(std::initializer_list<std::vector<PollStep>> parts) {
  std::vector<PollStep> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const DebounceCase kDebounce[] = {
    // No input from the start: no signal on the 12th absent poll.
    {"absent_from_start", Join({Repeat(0, 3, 0, 11), Repeat(0, 0, 1, 3)})},
    // Signal back after the decision: cleared on the 3rd present poll.
    {"signal_returns", Join({Repeat(0, 3, 0, 11), Repeat(0, 0, 1, 1), Repeat(1, 0, 1, 2), Repeat(1, 3, 0, 2)})},
    // Alternating before any decision: both counts grow, the present side decides at
    // its 3rd poll.
    {"alternating", {{0, 3, 0}, {1, 3, 0}, {0, 3, 0}, {1, 3, 0}, {0, 3, 0}, {1, 3, 0}}},
    // A present decision resets the absent count: 12 more absent polls are needed.
    {"reset_by_decision",
     Join({Repeat(0, 3, 0, 5), Repeat(1, 3, 0, 3), Repeat(0, 3, 0, 11), Repeat(0, 0, 1, 1)})},
};

class Debounce : public DeviceThread, public ::testing::WithParamInterface<DebounceCase> {};

TEST_P(Debounce, FollowsThePolls) {
  const DebounceCase& c = GetParam();
  for (const PollStep& step : c.steps) g_receiver.signal.push_back(step.signal);
  AttachVideo();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    RunToPoll(static_cast<int>(i + 1));
    ASSERT_EQ(g_receiver.polls, i + 1);
    EXPECT_EQ(device->m_SignalState, c.steps[i].state) << "poll " << i + 1;
    EXPECT_EQ(device->m_NoSignalFlag, c.steps[i].flag) << "poll " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Debounce, ::testing::ValuesIn(kDebounce),
                         [](const ::testing::TestParamInfo<DebounceCase>& info) { return info.param.name; });

TEST_F(DeviceThread, PollRecordsTheReceiversTiming) {
  g_receiver.interlaced = 1;
  g_receiver.width = 1920;
  g_receiver.height = 1080;
  AttachVideo();
  RunToPoll(1);
  EXPECT_EQ(device->m_PolledStreaming, 1u);
  EXPECT_EQ(device->m_PolledInterlaced, 1u);
  EXPECT_EQ(device->m_PolledSignal, 1u);
  EXPECT_EQ(device->m_PolledWidth, 1920u);
  EXPECT_EQ(device->m_PolledHeight, 1080u);
}

TEST_F(DeviceThread, NothingStreamingCountsAsSignal) {
  g_receiver.signal = {0};
  AttachVideo();
  InterlockedAnd(&device->m_StreamingPinMask, 0);
  for (int i = 1; i <= 15; ++i) RunToPoll(i);
  EXPECT_EQ(device->m_SignalState, 3);
  EXPECT_EQ(device->m_NoSignalFlag, 0);
  EXPECT_EQ(device->m_PolledStreaming, 0u);
}

TEST_F(DeviceThread, FirstBoardPollChangesNothing) {
  g_receiver.signal = {0};
  AttachVideo(/*withReceiver=*/false);
  for (int i = 1; i <= 15; ++i) RunToPoll(i);
  EXPECT_EQ(g_receiver.polls, 0u);
  EXPECT_EQ(device->m_SignalState, 3);
  EXPECT_EQ(device->m_NoSignalFlag, 0);
}

TEST_F(DeviceThread, NoSignalTimerShowsOneFramePerExpiry) {
  AttachVideo();
  RunToPoll(1);
  EXPECT_EQ(g_noSignalFrames, 1);
  for (int i = 2; i <= 10; ++i) RunToPoll(i);
  EXPECT_EQ(g_noSignalFrames, 10);
}

TEST_F(DeviceThread, StopCancelsTheThreadsTimers) {
  AttachVideo();
  RunToPoll(1);
  device->m_pHdmiReceiver2 = realReceiver;  // the double is not a chip object to delete
  realReceiver = nullptr;
  ASSERT_EQ(host->StopDevice(rig.id), STATUS_SUCCESS);
  const size_t polls = g_receiver.polls;
  const int frames = g_noSignalFrames;
  device->m_pHdmiReceiver2 = reinterpret_cast<CRXADV7604*>(&g_receiver);
  kx::clock::Advance(kx::sec(1));
  EXPECT_EQ(g_receiver.polls, polls);
  EXPECT_EQ(g_noSignalFrames, frames);
}

// A PnP stop while a poll is in progress (held in the receiver's report): the
// teardown waits for the poll before it deletes what the poll reads, and completes
// once the poll has returned.
TEST_F(DeviceThread, AStopWaitsForAPollInProgress) {
  KEVENT release;
  kx::Call([&] { KeInitializeEvent(&release, NotificationEvent, FALSE); });
  g_receiver.hold = &release;
  AttachVideo();
  RunToPoll(1);
  ASSERT_TRUE(g_receiver.held);
  // The poll has taken the double already; the device's own receiver is deleted at stop.
  device->m_pHdmiReceiver2 = realReceiver;
  realReceiver = nullptr;
  CRXADV7604* const receiver = device->m_pHdmiReceiver2;

  // The handler runs on a layer thread, so that the clock moves only when the test
  // moves it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  const PKSDEVICE ksDevice = host->KsDevice(rig.id);
  kx::StartThread("stop", [done, ksDevice] {
    DeviceStop(ksDevice, nullptr);
    *done = true;
  });
  EXPECT_FALSE(kx::clock::RunUntil([&] { return done->load(); }, kx::sec(2)));
  EXPECT_EQ(device->m_pHdmiReceiver2, receiver);
  EXPECT_NE(device->m_pStreamReceiver, nullptr);

  kx::Call([&] { KeSetEvent(&release, 0, FALSE); });
  EXPECT_TRUE(kx::clock::RunUntil([&] { return done->load(); }, kx::sec(2)));
  EXPECT_EQ(g_receiver.polls, 1u);
  EXPECT_EQ(device->m_Started, 0u);
  EXPECT_EQ(device->m_pHdmiReceiver2, nullptr);
  EXPECT_EQ(device->m_pStreamReceiver, nullptr);
}

}  // namespace
}  // namespace drivertest
