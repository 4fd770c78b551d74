// The capture pins' frames: the clone a writer filled is the one completed, frames
// cancelled at STOP come back padded (video) or empty, the clone queue of
// STREAMINGMODE 1 and its failed entry, and ten seconds of 1080p60 without a drop.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "tests/driver/capture_pin_rig.h"

namespace drivertest {
namespace {

using kshost::Handle;

size_t Clones(PKSPIN pin) {
  size_t count = 0;
  for (PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(pin); clone;
       clone = KsStreamPointerGetNextClone(clone)) {
    ++count;
  }
  return count;
}

// A writer that detached left its clone behind; the frame completed next is the
// one the new writer filled, not that older clone.
TEST_F(CapturePinTest, TheFilledCloneIsTheOneCompleted) {
  StartRig();
  Handle pin = Create(ConnectVideo(640, 480));
  ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(pin, 3);
  CCapturePin* object = Object(pin);
  PKSSTREAM_POINTER left = nullptr, filled = nullptr;
  kx::Call([&] {
    left = object->GetNextFrame();
    filled = object->GetNextFrame();
  });
  ASSERT_NE(left, nullptr);
  ASSERT_NE(filled, nullptr);
  filled->StreamHeader->DataUsed = 1234;
  kx::Call([&] { object->CompleteFrame(kFrameComplete); });
  auto frames = host->TakeCompletedFrames(pin);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].cookie, 2u);  // the second frame queued
  EXPECT_EQ(frames[0].Header().DataUsed, 1234u);
  EXPECT_EQ(Clones(KsPin(pin)), 1u);
  // Nothing in progress: a second completion completes nothing.
  kx::Call([&] { object->CompleteFrame(kFrameComplete); });
  EXPECT_TRUE(host->TakeCompletedFrames(pin).empty());
  ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
  frames = host->TakeCompletedFrames(pin);
  ASSERT_EQ(frames.size(), 2u);  // the one left behind, cancelled, and the unused one
}

// A STOP from ACQUIRE cancels every outstanding clone: video frames full of the pad
// value, audio and VBI frames with nothing used.
TEST_F(CapturePinTest, AStopFromAcquireCancelsEveryClone) {
  StartRig();
  const struct {
    const char* name;
    std::vector<uint8_t> connect;
    bool padded;
  } pins[] = {
      {"video", ConnectVideo(640, 480), true},
      {"audio", ConnectAudio(48000), false},
      {"vbi", ConnectVbi(), false},
  };
  for (const auto& p : pins) {
    SCOPED_TRACE(p.name);
    Handle pin = Create(p.connect);
    ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    Queue(pin, 2);
    CCapturePin* object = Object(pin);
    kx::Call([&] {
      for (int i = 0; i < 2; ++i) {
        PKSSTREAM_POINTER clone = object->GetNextFrame();
        ASSERT_NE(clone, nullptr);
        clone->StreamHeader->DataUsed = 16;
      }
    });
    ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(Clones(KsPin(pin)), 0u);
    const auto frames = host->TakeCompletedFrames(pin);
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& frame : frames) {
      const KSSTREAM_HEADER& header = frame.Header();
      if (!p.padded) {
        EXPECT_EQ(header.DataUsed, 0u);
        continue;
      }
      ASSERT_EQ(header.DataUsed, header.FrameExtent);
      const auto* data = static_cast<const uint8_t*>(frame.buffer);
      for (ULONG at = 0; at + 4 <= header.FrameExtent; at += 4) {
        uint32_t word;
        memcpy(&word, data + at, 4);
        ASSERT_EQ(word, kVideoPadValue) << "byte " << at;
      }
    }
    host->Close(pin, requester);
  }
}

// What a completion writes by pin and device: the video duration follows the device
// (10,000,000 while the rate is unknown, also before any is decided), an audio frame
// of protected content leaves empty and zeroed.
TEST(CompleteFrame, DurationAndProtectionByPin) {
  kx::clock::UseVirtualTime();
  const struct {
    const char* name;
    ULONG kind;
    LONGLONG deviceDuration;
    UCHAR protectedContent;
    ULONG dataUsed;  // after completion
    LONGLONG duration;
    bool zeroed;
  } rows[] = {
      {"video_known_rate", kPinKindVideo, 166833, 0, 100, 166833, false},
      {"video_unknown_rate", kPinKindVideo, kFrameDurationUnknown, 0, 100, kFrameDurationUnknown, false},
      {"video_rate_not_decided", kPinKindVideo, 0, 0, 100, kFrameDurationUnknown, false},
      {"video_protected_keeps_data", kPinKindVideo, 166833, 1, 100, 166833, false},
      {"audio_plain", kPinKindAudio, 166833, 0, 100, 100000, false},
      {"audio_protected", kPinKindAudio, 166833, 1, 0, 100000, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestPin pin(1, 256, row.kind);
    pin.keepWhole = true;
    CCapturePin* object = pin.AsCapturePin();
    CCaptureDevice* device = object->m_pDevice;
    device->m_FrameDuration = row.deviceDuration;
    device->m_ProtectedContent = row.protectedContent;
    kx::Call([&] {
      PKSSTREAM_POINTER frame = object->GetNextFrame();
      ASSERT_NE(frame, nullptr);
      memset(frame->StreamHeader->Data, 0x5A, 100);
      frame->StreamHeader->DataUsed = 100;
      object->CompleteFrame(kFrameComplete);
    });
    device->m_ProtectedContent = 0;
    ASSERT_EQ(pin.completed.size(), 1u);
    const auto& done = pin.completed[0];
    const auto* header = reinterpret_cast<const KSSTREAM_HEADER*>(done.header.data());
    EXPECT_EQ(done.dataUsed, row.dataUsed);
    EXPECT_EQ(header->Duration, row.duration);
    EXPECT_EQ(done.data[0], row.zeroed ? 0 : 0x5A);
    EXPECT_EQ(done.data[255], row.zeroed ? 0 : pin.fill);
  }
}

// ---- STREAMINGMODE 1 ------------------------------------------------------------------------

// The clone queue is filled at RUN and topped up by Process: the frames come back
// consecutive; an empty queue gives no frame and asks for Process.
TEST_F(CapturePinTest, TheCloneQueueCarriesTheStream) {
  StartRig(2, {Service(u"STREAMINGMODE", 1)});
  ASSERT_EQ(device->m_STREAMINGMODE, 1u);
  rig.board->SetInput(HdmiInput(640, 480), kx::clock::Now());
  Handle pin = Create(ConnectVideo(640, 480));
  CCapturePin* object = Object(pin);
  EXPECT_EQ(object->TakeQueuedFrame(), nullptr);  // empty: none
  ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(pin, 60);
  ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  kx::clock::Advance(kx::ms(1000));
  ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  uint32_t last = ~0u;
  size_t whole = 0;
  for (const auto& frame : host->TakeCompletedFrames(pin)) {
    const std::vector<uint8_t> bytes(static_cast<const uint8_t*>(frame.buffer),
                                     static_cast<const uint8_t*>(frame.buffer) + frame.Header().DataUsed);
    const uint32_t number = FrameNumber(bytes);
    if (number == ~0u) continue;  // returned at PAUSE
    if (whole++) {
      EXPECT_EQ(number, last + 1);
    }
    last = number;
  }
  EXPECT_GE(whole, 20u);
  EXPECT_EQ(object->m_QueuedClones, 0u);
  ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

// A queue entry that cannot be had gives its clone up at once: the frame stays at
// the leading edge, no clone is left outstanding outside the queue, and nothing is
// lost.
TEST_F(CapturePinTest, AFailedQueueEntryGivesItsFrameBack) {
  StartRig(2, {Service(u"STREAMINGMODE", 1)});
  Handle pin = Create(ConnectVideo(640, 480));
  CCapturePin* object = Object(pin);
  ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(pin, 4);
  kx::pool::FailAllocation(2, KRLV_POOL_TAG);  // the second entry
  ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  kx::pool::FailAllocation(0);
  // One clone queued; the frame of the failed entry is still the leading edge's.
  EXPECT_EQ(Clones(KsPin(pin)), object->m_QueuedClones);
  EXPECT_NE(KsPinGetLeadingEdgeStreamPointer(KsPin(pin), KSSTREAM_POINTER_STATE_UNLOCKED), nullptr);
  ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
  std::set<uint64_t> cookies;
  for (const auto& frame : host->TakeCompletedFrames(pin)) EXPECT_TRUE(cookies.insert(frame.cookie).second);
  EXPECT_EQ(cookies.size(), 4u);
}

// ---- endurance --------------------------------------------------------------------------------

// Ten seconds of 1080p60 with the client handing every frame back at once: every
// picture arrives, in order, and the pin counts no drop.
TEST_F(CapturePinTest, TenSecondsOf1080p60WithoutADrop) {
  StartRig();
  rig.board->SetInput(HdmiInput(1920, 1080), kx::clock::Now());
  Handle pin = Create(ConnectVideo(1920, 1080));
  ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(pin, 10);
  ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  size_t whole = 0;
  uint32_t last = ~0u;
  for (int tick = 0; tick < 105; ++tick) {  // 10.5 s: the settle period, then 10 s
    kx::clock::Advance(kx::ms(100));
    for (auto& frame : host->TakeCompletedFrames(pin)) {
      const auto* data = static_cast<const uint8_t*>(frame.buffer);
      uint32_t number = 0;
      uint16_t line = 0;
      ASSERT_TRUE(sim::stream::ReadStamp(data, &number, &line));
      if (whole++) {
        ASSERT_EQ(number, last + 1) << "after " << whole << " frames";
      }
      last = number;
      const auto* info = reinterpret_cast<const KS_FRAME_INFO*>(frame.header.data() + sizeof(KSSTREAM_HEADER));
      ASSERT_EQ(info->DropCount, 0);
      ASSERT_EQ(host->QueueFrame(pin, nullptr, 1920 * 1080 * 2, cookie++), STATUS_SUCCESS);
    }
  }
  EXPECT_GE(whole, 595u);
  EXPECT_EQ(Object(pin)->DropCount(), 0);
  ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

}  // namespace
}  // namespace drivertest
