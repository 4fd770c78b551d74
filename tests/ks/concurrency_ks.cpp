// The layer under concurrent use, in real time: streaming from the driver's timer
// while other threads send property requests and ask for processing, power requests
// from several threads, and clones made and deleted on many threads at once. What is
// asserted is what happened, never how fast; waits have generous bounds.

#include <atomic>
#include <set>
#include <thread>

#include "platform/kernel/kx.h"
#include "tests/ks/ks_fixture.h"

namespace kstest {
namespace {

// Runs the driver in real time (VirtualTime returns false), so its timer and the layer's work run
// alongside the test's own threads. SetUp starts the device and opens one filter as a requester
// that does not need the input pin, and every test uses that filter; TearDown ends with
// ShutDownClean. Test threads share host_, count failures in atomics, are told to stop through an
// atomic flag where needed, and are joined before results are checked or handles are closed.
class KsConcurrencyTest : public KsTest {
 protected:
  bool VirtualTime() const override { return false; }
  void SetUp() override {
    KsTest::SetUp();
    // This host does not need the input pin.
    requester_ = {TESTDRV_OPTIONAL_INPUT_HOST ".exe", true};
    StartDevice();
    filter_ = OpenFilter(requester_.imageName);
  }
  void TearDown() override { ShutDownClean(); }
  Handle filter_ = 0;
};

TEST_F(KsConcurrencyTest, StreamingWhileOtherThreadsSendRequestsAndAskForProcessing) {
  Handle video = CreateVideoPin(filter_);
  // The pin must be running before frames are queued, so that the driver's timer completes them.
  ASSERT_EQ(host_->SetPinState(video, KSSTATE_RUN, requester_), STATUS_SUCCESS);
  auto* pin = static_cast<PKSPIN>(host_->ObjectOf(video));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Each thread sends an echo request for the instance (i, t) and expects (i + 1, 2t) back. It
  // also asks the pin instance count and expects exactly one video pin throughout.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200 && !done; ++i) {
        ULONG instance[2] = {(ULONG)i, (ULONG)t};
        std::vector<uint8_t> bytes(sizeof(instance));
        memcpy(bytes.data(), instance, sizeof(instance));
        ULONG out[2] = {};
        uint32_t returned = 0;
        if (host_->Property(filter_, TESTPROPSETID_Test, TESTPROP_ECHO, KSPROPERTY_TYPE_GET, bytes.data(), 8, out, 8,
                            &returned, requester_) != STATUS_SUCCESS ||
            out[0] != (ULONG)i + 1 || out[1] != (ULONG)t * 2) {
          ++failures;
        }
        KSP_PIN cinstances{};
        cinstances.Property = {{{KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, KSPROPERTY_TYPE_GET}}};
        cinstances.PinId = TESTPIN_VIDEO;
        KSPIN_CINSTANCES counts{};
        if (host_->Property(filter_, &cinstances, sizeof(cinstances), &counts, sizeof(counts), &returned, requester_) !=
                STATUS_SUCCESS ||
            counts.CurrentCount != 1) {
          ++failures;
        }
      }
    });
  }
  threads.emplace_back([&] {
    // The argument alternates between FALSE and TRUE.
    for (int i = 0; i < 200 && !done; ++i) KsPinAttemptProcessing(pin, (BOOLEAN)(i & 1));
  });

  const size_t frames = 12;
  size_t queued = 0;
  std::vector<kshost::CompletedFrame> received;
  while (received.size() < frames) {
    // At most two frames are kept outstanding beyond those already received.
    while (queued < frames && queued < received.size() + 2) {
      ASSERT_EQ(host_->QueueFrame(video, nullptr, 0, queued), STATUS_SUCCESS);
      ++queued;
    }
    // Each round waits for at least one completion, with a 30-second bound.
    ASSERT_TRUE(host_->WaitForFrames(video, 1, kx::sec(30)));
    for (auto& frame : host_->TakeCompletedFrames(video)) received.push_back(std::move(frame));
  }
  // The helpers may still be running; the flag cuts their loops short, and the join must come
  // before `failures` is read.
  done = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  for (size_t i = 0; i < received.size(); ++i) {
    // Frames complete in queue order, and their presentation times strictly increase.
    EXPECT_EQ(received[i].cookie, i);
    if (i > 0) EXPECT_GT(received[i].Header().PresentationTime.Time, received[i - 1].Header().PresentationTime.Time);
  }
  ASSERT_EQ(host_->SetPinState(video, KSSTATE_STOP, requester_), STATUS_SUCCESS);
  ASSERT_EQ(host_->Close(filter_, requester_), STATUS_SUCCESS);
}

TEST_F(KsConcurrencyTest, PowerRequestsFromSeveralThreadsReachTheDispatchOneAtATime) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads make 25 requests each, and each thread's D0/D3 alternation is offset by t.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        DEVICE_POWER_STATE state = ((i + t) & 1) ? PowerDeviceD3 : PowerDeviceD0;
        if (host_->SetDevicePower(device_, state) != STATUS_SUCCESS) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // The driver's log counts any time the power dispatch was entered while another call was inside
  // it.
  EXPECT_EQ(TestDriverGetLog()->overlaps, 0);
  // 4 × 25 = 100 requests, one query each.
  EXPECT_EQ(Events(TE_QUERYPOWER).size(), 100u);
  // Each set power starts from the state the one before left.
  auto sets = Events(TE_SETPOWER);
  for (size_t i = 1; i < sets.size(); ++i) EXPECT_EQ(sets[i].b, sets[i - 1].a);
}

TEST_F(KsConcurrencyTest, ClonesMadeAndDeletedOnManyThreadsCompleteEveryFrameOnce) {
  Handle queue = CreateQueuePin(filter_);
  ASSERT_EQ(host_->SetPinState(queue, KSSTATE_ACQUIRE, requester_), STATUS_SUCCESS);
  auto* pin = static_cast<PKSPIN>(host_->ObjectOf(queue));
  const uint64_t frames = 200;
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // Each worker clones the leading edge, advances the leading edge past its frame, then deletes
    // the clone.
    workers.emplace_back([&] {
      while (!done) {
        PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_UNLOCKED);
        // No frame is queued yet, so the loop polls again.
        if (!leading) continue;
        PKSSTREAM_POINTER clone = nullptr;
        if (!NT_SUCCESS(KsStreamPointerClone(leading, nullptr, 8, &clone))) continue;
        KsStreamPointerAdvance(leading);
        KsStreamPointerDelete(clone);
      }
    });
  }
  for (uint64_t cookie = 0; cookie < frames; ++cookie) ASSERT_EQ(host_->QueueFrame(queue, nullptr, 0, cookie), STATUS_SUCCESS);
  std::set<uint64_t> seen;
  ASSERT_TRUE(kx::clock::RunUntil(
      [&] {
        // insert returns false for a cookie already seen, so a frame completed twice fails here.
        for (auto& frame : host_->TakeCompletedFrames(queue)) EXPECT_TRUE(seen.insert(frame.cookie).second);
        return seen.size() == frames;
      },
      kx::sec(30)));
  done = true;
  for (auto& worker : workers) worker.join();
  // After the workers are joined, every clone they made has been deleted.
  EXPECT_EQ(KsPinGetFirstCloneStreamPointer(pin), nullptr);
  ASSERT_EQ(host_->Close(queue, requester_), STATUS_SUCCESS);
}

}  // namespace
}  // namespace kstest
