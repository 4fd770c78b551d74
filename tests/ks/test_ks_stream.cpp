// Streaming: the leading edge and its clones, when frames complete, when Process is
// called, what STOP and close do to queued frames, the reference clock, and frames
// produced by the driver's timer with increasing presentation times.

#include <atomic>

#include "platform/kernel/kx.h"
#include "tests/ks/ks_fixture.h"

namespace kstest {
namespace {

// Each test starts with the device started and one filter that can stream without an input pin.
class KsStreamTest : public KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    StartDevice();
    // This host does not need the input pin.
    filter_ = OpenFilter(TESTDRV_OPTIONAL_INPUT_HOST ".exe");
  }
  // The queue pin in ACQUIRE with frames 1..count queued.
  Handle QueuePinWithFrames(uint64_t count, PKSPIN* pin) {
    // The pin is moved to ACQUIRE before frames are queued, because QueueFrame is refused in STOP.
    // The cookies 1 to count identify the frames when they complete, and the driver's pin object
    // is returned through pin.
    Handle queue = CreateQueuePin(filter_);
    EXPECT_EQ(SetState(queue, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    for (uint64_t cookie = 1; cookie <= count; ++cookie) {
      EXPECT_EQ(host_->QueueFrame(queue, nullptr, 0, cookie), STATUS_SUCCESS);
    }
    *pin = static_cast<PKSPIN>(host_->ObjectOf(queue));
    // The handle is what the host calls take, while the pin pointer is what the KS stream-pointer
    // calls take.
    return queue;
  }
  // Cookies in the order the frames completed.
  std::vector<uint64_t> Cookies(const std::vector<kshost::CompletedFrame>& frames) {
    std::vector<uint64_t> cookies;
    for (const auto& frame : frames) cookies.push_back(frame.cookie);
    return cookies;
  }
  Handle filter_ = 0;
};

// Checks that a frame completes once the leading edge has moved past it and its last clone is
// deleted. Completion order follows the order of the deletions, not the order the frames were
// queued.
TEST_F(KsStreamTest, FrameCompletesWhenTheLeadingEdgeHasPassedAndItsLastCloneGoes) {
  PKSPIN pin = nullptr;
  Handle queue = QueuePinWithFrames(3, &pin);

  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  ASSERT_NE(leading, nullptr);
  // The leading edge starts on frame 1, with its offset pointing at OffsetOut and the whole frame
  // remaining.
  EXPECT_EQ(leading->StreamHeader->FrameExtent, kTestQueueFrameBytes);
  EXPECT_EQ(leading->Offset, &leading->OffsetOut);
  EXPECT_EQ(leading->OffsetOut.Remaining, kTestQueueFrameBytes);
  PKSSTREAM_POINTER first = nullptr, second = nullptr;
  // The clone on frame 1 asks for 16 bytes of context, which come back zero-filled.
  ASSERT_EQ(KsStreamPointerClone(leading, nullptr, 16, &first), STATUS_SUCCESS);
  ASSERT_NE(first->Context, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(first->Context)[15], 0);
  ASSERT_EQ(KsStreamPointerAdvance(leading), STATUS_SUCCESS);
  // The clone on frame 2 has no context, so its Context is null.
  ASSERT_EQ(KsStreamPointerClone(leading, nullptr, 0, &second), STATUS_SUCCESS);
  EXPECT_EQ(second->Context, nullptr);
  // This advance puts the leading edge on frame 3.
  ASSERT_EQ(KsStreamPointerAdvance(leading), STATUS_SUCCESS);
  // The third frame had no clone: it completes as the leading edge leaves it.
  EXPECT_EQ(KsStreamPointerAdvance(leading), STATUS_DEVICE_NOT_READY);
  // Frames 1 and 2 are held by their clones, so only frame 3 completes.
  EXPECT_EQ(Cookies(host_->TakeCompletedFrames(queue)), (std::vector<uint64_t>{3}));
  // With no frame left, asking for the leading edge returns null.
  EXPECT_EQ(KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_UNLOCKED), nullptr);

  // Clones are listed in the order they were made.
  EXPECT_EQ(KsPinGetFirstCloneStreamPointer(pin), first);
  EXPECT_EQ(KsStreamPointerGetNextClone(first), second);
  EXPECT_EQ(KsStreamPointerGetNextClone(second), nullptr);
  // Written through the clone, this DataUsed comes back in the host's copy of frame 1's header.
  first->StreamHeader->DataUsed = 10;
  // The later clone goes first, so its frame completes first.
  KsStreamPointerDelete(second);
  // Deleting the last clone of frame 1 completes it, after frame 2.
  KsStreamPointerDelete(first);
  auto frames = host_->TakeCompletedFrames(queue);
  ASSERT_EQ(Cookies(frames), (std::vector<uint64_t>{2, 1}));
  // frames[1] is frame 1, completed successfully with its whole buffer.
  EXPECT_EQ(frames[1].Header().DataUsed, 10u);
  EXPECT_EQ(frames[1].status, STATUS_SUCCESS);
  EXPECT_EQ(frames[1].Header().DataSlot, 0u) << "the host's copy carries no pointer";
  EXPECT_EQ(frames[1].bufferBytes, kTestQueueFrameBytes);
  EXPECT_EQ(KsPinGetFirstCloneStreamPointer(pin), nullptr);

  // The next arrival becomes the leading edge again.
  ASSERT_EQ(host_->QueueFrame(queue, nullptr, 0, 4), STATUS_SUCCESS);
  // A frame queued into an empty queue gives the leading edge a frame again.
  EXPECT_NE(KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_UNLOCKED), nullptr);
}

// Checks that a clone cannot move past the frame the leading edge is on, and that a frame left
// behind by the leading edge completes on that move.
TEST_F(KsStreamTest, CloneAdvancesOnlyOverFramesTheLeadingEdgeReached) {
  PKSPIN pin = nullptr;
  Handle queue = QueuePinWithFrames(2, &pin);
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  PKSSTREAM_POINTER clone = nullptr;
  ASSERT_EQ(KsStreamPointerClone(leading, nullptr, 0, &clone), STATUS_SUCCESS);
  // A failed advance leaves the clone with no frame, so its StreamHeader is null.
  EXPECT_EQ(KsStreamPointerAdvance(clone), STATUS_DEVICE_NOT_READY) << "frame 2 is still ahead of the leading edge";
  EXPECT_EQ(clone->StreamHeader, nullptr);
  EXPECT_TRUE(host_->TakeCompletedFrames(queue).empty()) << "the leading edge still holds frame 1";
  KsStreamPointerDelete(clone);
  // With the clone gone, moving the leading edge off frame 1 completes it.
  ASSERT_EQ(KsStreamPointerAdvance(leading), STATUS_SUCCESS);
  EXPECT_EQ(Cookies(host_->TakeCompletedFrames(queue)), (std::vector<uint64_t>{1}));
}

// Checks that STOP completes frames no stream pointer has reached as CANCELLED, while a frame held
// by a clone waits for the driver.
TEST_F(KsStreamTest, StopCancelsUntouchedFramesAndRefusesNewOnes) {
  Handle queue = CreateQueuePin(filter_);
  // QueueFrame is refused while the pin is in STOP.
  EXPECT_EQ(host_->QueueFrame(queue, nullptr, 0, 1), STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(SetState(queue, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  for (uint64_t cookie = 1; cookie <= 3; ++cookie) ASSERT_EQ(host_->QueueFrame(queue, nullptr, 0, cookie), STATUS_SUCCESS);
  auto* pin = static_cast<PKSPIN>(host_->ObjectOf(queue));
  PKSSTREAM_POINTER held = nullptr;
  // The clone keeps frame 1 held through the state change.
  ASSERT_EQ(KsStreamPointerClone(KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED), nullptr, 0, &held),
            STATUS_SUCCESS);
  ASSERT_EQ(SetState(queue, KSSTATE_STOP), STATUS_SUCCESS);
  auto flushed = host_->TakeCompletedFrames(queue);
  // Frames 2 and 3 were never reached, so STOP completes them with STATUS_CANCELLED.
  ASSERT_EQ(Cookies(flushed), (std::vector<uint64_t>{2, 3}));
  for (const auto& frame : flushed) EXPECT_EQ(frame.status, STATUS_CANCELLED);
  EXPECT_EQ(host_->QueueFrame(queue, nullptr, 0, 9), STATUS_INVALID_DEVICE_STATE);
  // The frame the driver holds is its own to finish.
  KsStreamPointerDelete(held);
  // Frame 1 completes only when its clone is deleted, and with success, not cancelled.
  auto last = host_->TakeCompletedFrames(queue);
  ASSERT_EQ(Cookies(last), (std::vector<uint64_t>{1}));
  EXPECT_EQ(last[0].status, STATUS_SUCCESS);
}

// Tracks when Process runs through the driver's log of calls per pin. Processing starts when PAUSE
// is entered with a frame queued, and when a frame arrives at an empty leading edge. In ACQUIRE,
// or when the leading edge already has a frame, an arrival does not start it.
TEST_F(KsStreamTest, ProcessIsCalledWhenFramesArriveInTheStatesThePinProcessesIn) {
  Handle queue = CreateQueuePin(filter_);
  volatile LONG* calls = &TestDriverGetLog()->processCalls[TESTPIN_QUEUE];
  ASSERT_EQ(SetState(queue, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  ASSERT_EQ(host_->QueueFrame(queue, nullptr, 0, 1), STATUS_SUCCESS);
  EXPECT_EQ(*calls, 0) << "no processing in ACQUIRE";
  ASSERT_EQ(SetState(queue, KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(*calls, 1) << "entering PAUSE with a frame queued";
  ASSERT_EQ(host_->QueueFrame(queue, nullptr, 0, 2), STATUS_SUCCESS);
  EXPECT_EQ(*calls, 1) << "the leading edge already had a frame";
  auto* pin = static_cast<PKSPIN>(host_->ObjectOf(queue));
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  // Two advances take the leading edge past frames 1 and 2, leaving it empty.
  KsStreamPointerAdvance(leading);
  KsStreamPointerAdvance(leading);
  ASSERT_EQ(host_->QueueFrame(queue, nullptr, 0, 3), STATUS_SUCCESS);
  EXPECT_EQ(*calls, 2) << "a frame arriving at an empty leading edge";
  // Processing started by an arrival ran at PASSIVE_LEVEL.
  EXPECT_EQ(TestDriverGetLog()->processIrql[TESTPIN_QUEUE], PASSIVE_LEVEL);
  // Asked for asynchronously, it runs on a worker (which may be done before the call
  // returns, or not yet: only that it runs once is certain).
  KsPinAttemptProcessing(pin, TRUE);
  // Quiesce is waited on before reading the count, since the worker may not have run when
  // KsPinAttemptProcessing returns.
  kx::clock::Quiesce();
  EXPECT_EQ(*calls, 3);
}

// The video pin processes only when KsPinAttemptProcessing asks it to, and only in RUN. Both the
// direct and the worker call run Process at DISPATCH_LEVEL.
TEST_F(KsStreamTest, PinThatDoesNotInitiateProcessesOnlyWhenAskedInRunAtDispatchLevel) {
  Handle video = CreateVideoPin(filter_);
  volatile LONG* calls = &TestDriverGetLog()->processCalls[TESTPIN_VIDEO];
  auto* pin = static_cast<PKSPIN>(host_->ObjectOf(video));
  ASSERT_EQ(SetState(video, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(host_->QueueFrame(video, nullptr, 0, 1), STATUS_SUCCESS);
  // In PAUSE the request is ignored, not held back for later.
  KsPinAttemptProcessing(pin, FALSE);
  EXPECT_EQ(*calls, 0) << "processing in RUN only";
  ASSERT_EQ(SetState(video, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(*calls, 0) << "neither the arrival nor RUN starts it";
  KsPinAttemptProcessing(pin, FALSE);
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(TestDriverGetLog()->processIrql[TESTPIN_VIDEO], DISPATCH_LEVEL);
  // The worker path also ends at DISPATCH_LEVEL, once Quiesce has let it run.
  KsPinAttemptProcessing(pin, TRUE);
  kx::clock::Quiesce();
  EXPECT_EQ(*calls, 2);
  EXPECT_EQ(TestDriverGetLog()->processIrql[TESTPIN_VIDEO], DISPATCH_LEVEL);
}

// Checks the timer-driven frames the video pin fills in RUN. They come back in queue order, one
// interval apart, each with a KS_FRAME_INFO extension. Ticks that find no queued frame are counted
// as drops, and the dropped-frames property reports both counts.
TEST_F(KsStreamTest, TimerFramesCarryIncreasingPresentationTimesAndCounts) {
  Handle video = CreateVideoPin(filter_);
  ASSERT_EQ(SetState(video, KSSTATE_RUN), STATUS_SUCCESS);
  const int frames = 6;
  // Cookies 101 to 106, so frame i is expected back with cookie 101 + i.
  for (int i = 1; i <= frames; ++i) ASSERT_EQ(host_->QueueFrame(video, nullptr, 0, 100 + i), STATUS_SUCCESS);
  // WaitForFrames gives the timer up to one second to fill all six frames.
  ASSERT_TRUE(host_->WaitForFrames(video, frames, kx::sec(1)));
  auto done = host_->TakeCompletedFrames(video);
  ASSERT_EQ(done.size(), (size_t)frames);
  for (int i = 0; i < frames; ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    const KSSTREAM_HEADER& header = done[i].Header();
    EXPECT_EQ(done[i].cookie, 101u + i);
    EXPECT_EQ(done[i].status, STATUS_SUCCESS);
    EXPECT_EQ(header.DataUsed, kTestFrameBytes);
    EXPECT_EQ(header.Duration, kTestFrameInterval);
    EXPECT_EQ(header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID, KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
    // Each presentation time is exactly one frame interval after the previous one.
    if (i > 0) EXPECT_EQ(header.PresentationTime.Time - done[i - 1].Header().PresentationTime.Time, kTestFrameInterval);
    // The host's header copy is a KSSTREAM_HEADER followed by a KS_FRAME_INFO.
    ASSERT_EQ(done[i].header.size(), sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO));
    KS_FRAME_INFO info;
    memcpy(&info, done[i].header.data() + sizeof(KSSTREAM_HEADER), sizeof(info));
    EXPECT_EQ(info.ExtendedHeaderSize, sizeof(KS_FRAME_INFO));
    EXPECT_EQ(info.PictureNumber, i + 1);
    LONGLONG number;
    // The first 8 bytes of each frame's buffer hold its picture number, starting at 1.
    memcpy(&number, done[i].buffer, sizeof(number));
    EXPECT_EQ(number, i + 1);
  }
  // With nothing queued the ticks find no frame; the pin counts them as drops.
  kx::clock::Advance(kx::ms(100));
  // Advancing the clock 100 ms with the queue empty fires ticks that find no frame. The log's
  // framesMissed counts them.
  EXPECT_GE(TestDriverGetLog()->framesMissed, 2);
  KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
  // The same struct is both the request and the data buffer. PictureNumber counts delivered frames
  // and DropCount the ticks that found none.
  dropped.Property = {{{PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT, KSPROPERTY_TYPE_GET}}};
  uint32_t returned = 0;
  ASSERT_EQ(host_->Property(video, &dropped, sizeof(dropped), &dropped, sizeof(dropped), &returned, requester_),
            STATUS_SUCCESS);
  EXPECT_EQ(dropped.PictureNumber, frames);
  EXPECT_EQ(dropped.DropCount, TestDriverGetLog()->framesMissed);
  // The pin goes back to STOP before ShutDownClean.
  ASSERT_EQ(SetState(video, KSSTATE_STOP), STATUS_SUCCESS);
  ShutDownClean();
}

// A deterministic clock: every reading is 1000 later than the last.
class SteppingClock final : public IKsReferenceClock {
 public:
  // refs starts at 1, the test's own reference, so it returns to 1 once the pin and the driver
  // have released theirs.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  // The time is bumped before it is returned, so the first reading is 1000 and the second 2000.
  LONGLONG GetTime() override { return now += 1000; }
  LONGLONG GetPhysicalTime() override { return GetTime(); }
  // The system time is always 7; the clock time takes one step like GetTime.
  LONGLONG GetCorrelatedTime(PLONGLONG system) override {
    *system = 7;
    return GetTime();
  }
  LONGLONG GetCorrelatedPhysicalTime(PLONGLONG system) override { return GetCorrelatedTime(system); }
  NTSTATUS GetResolution(PKSRESOLUTION) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS GetState(PKSSTATE) override { return STATUS_NOT_IMPLEMENTED; }
  std::atomic<ULONG> refs{1};
  std::atomic<LONGLONG> now{0};
};

// A pin created with no clock sends frames without TIMEVALID and with time 0. With the custom
// clock, the first two frames get 1000 and 2000, so each frame takes exactly one reading. The
// no-clock case runs first and takes no reading, which is why the custom case still starts at
// 1000.
TEST_F(KsStreamTest, PinGetsTheClockTheClientGaveIt) {
  SteppingClock clock;
  struct Case {
    kshost::PinOptions::Clock kind;
    bool timed;
    LONGLONG firstTime;
  };
  for (Case c : {Case{kshost::PinOptions::Clock::None, false, 0}, Case{kshost::PinOptions::Clock::Custom, true, 1000}}) {
    SCOPED_TRACE(c.timed ? "custom clock" : "no clock");
    // Each case creates its own video pin from the format the filter offers.
    std::vector<uint8_t> format = VideoFormat(filter_);
    std::vector<uint8_t> connect = Connect(TESTPIN_VIDEO, format.data(), format.size());
    kshost::PinOptions options;
    options.clock = c.kind;
    options.custom = &clock;
    Handle video = 0;
    ASSERT_EQ(host_->CreatePin(filter_, connect.data(), (uint32_t)connect.size(), requester_, &video, options),
              STATUS_SUCCESS);
    ASSERT_EQ(SetState(video, KSSTATE_RUN), STATUS_SUCCESS);
    for (uint64_t i = 0; i < 2; ++i) ASSERT_EQ(host_->QueueFrame(video, nullptr, 0, i), STATUS_SUCCESS);
    ASSERT_TRUE(host_->WaitForFrames(video, 2, kx::sec(1)));
    auto done = host_->TakeCompletedFrames(video);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ((done[0].Header().OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) != 0, c.timed);
    EXPECT_EQ(done[0].Header().PresentationTime.Time, c.firstTime);
    EXPECT_EQ(done[1].Header().PresentationTime.Time, c.timed ? 2000 : 0);
    ASSERT_EQ(host_->Close(video, requester_), STATUS_SUCCESS);
    // Checked after every close, so a reference kept by either case shows up here.
    EXPECT_EQ(clock.refs, 1u) << "the pin and the driver gave back every reference";
  }
  // Only the no-clock case is logged by the driver as missing a clock.
  EXPECT_EQ(TestDriverGetLog()->clockMissing, 1);
}

// Checks that closing a pin calls the cancel callback of each clone the driver still holds, in the
// order the clones were made. This holds even when a callback deletes its own clone.
TEST_F(KsStreamTest, ClosingAPinCancelsTheClonesTheDriverStillHolds) {
  PKSPIN pin = nullptr;
  Handle queue = QueuePinWithFrames(2, &pin);
  // The callbacks are captureless lambdas passed as function pointers, so they can reach the list
  // only as a static. It is cleared so earlier runs leave nothing in it.
  static std::vector<PKSSTREAM_POINTER> cancelled;
  cancelled.clear();
  PKSSTREAM_POINTER kept = nullptr, deletedInCallback = nullptr;
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  // kept is on frame 1, and its callback only records it.
  ASSERT_EQ(KsStreamPointerClone(leading, [](PKSSTREAM_POINTER p) { cancelled.push_back(p); }, 0, &kept),
            STATUS_SUCCESS);
  KsStreamPointerAdvance(leading);
  // After one advance, this clone is on frame 2, and its callback deletes it while the close is
  // still under way.
  ASSERT_EQ(KsStreamPointerClone(leading,
                                 [](PKSSTREAM_POINTER p) {
                                   cancelled.push_back(p);
                                   KsStreamPointerDelete(p);
                                 },
                                 0, &deletedInCallback),
            STATUS_SUCCESS);
  ASSERT_EQ(host_->Close(queue, requester_), STATUS_SUCCESS);
  // Each clone is cancelled once, kept before deletedInCallback.
  EXPECT_EQ(cancelled, (std::vector<PKSSTREAM_POINTER>{kept, deletedInCallback}));
  // Checks that the host shuts down cleanly after the close.
  ShutDownClean();
}

}  // namespace
}  // namespace kstest
