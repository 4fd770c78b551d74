// The no-signal frames end to end: the device worker thread's debounce on its own
// thread, the stream receiver's ShowNoSignal on the no-signal timer and the writer
// painting into the test pin's frames, in virtual time.
//
// A program of its own: it gives the device thread a receiver report double that
// always says "no signal", which would take the real report's place in any other test.

#include <gtest/gtest.h>

#include <cstring>

#include "driver/source/avs_capture/status_pictures.h"
#include "driver/source/avs_capture/stream_receiver.h"
#include "tests/driver/test_pin.h"

// The second board's receiver with nothing on its input.
ULONG ReceiverGetInfo(CRXADV7604*, ULONG) { return 0; }
void ReceiverGetInputTiming(CRXADV7604*, PULONG width, PULONG height, PULONG interlaced) {
  *width = *height = *interlaced = 0;
}

namespace drivertest {
namespace {

TEST(NoSignalFrames, EveryFiftyMillisecondsOnceTheDebounceHasFired) {
  BareDevice device;
  constexpr ULONG kWidth = 640, kHeight = 480, kSize = kWidth * kHeight * 2;
  device->m_BoardIndex = 1;
  device->m_NegotiatedWidth = kWidth;
  device->m_NegotiatedHeight = kHeight;
  device->m_NegotiatedCompression = kFourccYuy2;
  device->m_FrameSize = kSize;
  kx::Call([&] { LoadStatusImages(device.get()); });
  auto* picture = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, kStatusPictureYuvBytes, KREL_POOL_TAG));
  memset(picture, 0x66, kStatusPictureYuvBytes);
  device->m_StatusPictures[kStatusNoSignal * kPictureForms + kPictureYuy2] = picture;

  CStreamReceiver* receiver = nullptr;
  kx::Call([&] { receiver = CStreamReceiver::Create(nullptr, nullptr, nullptr, device.get()); });
  ASSERT_NE(receiver, nullptr);
  device->m_pStreamReceiver = receiver;

  TestPin pin(3, kSize);
  pin.bytesPerLine = kWidth * 2;
  pin.lines = kHeight;
  pin.stride = kWidth * 2;
  pin.keepWhole = true;
  kx::Call([&] { receiver->AttachSink(pin.AsCapturePin()); });

  // What the video pin's attach does on the second board: the receiver (whose
  // report here says no signal) is there, and both timers run from 0.5 s.
  int receiverStandIn = 0;
  device->m_pHdmiReceiver2 = reinterpret_cast<CRXADV7604*>(&receiverStandIn);
  InterlockedOr(&device->m_StreamingPinMask, kStreamingVideo);
  LARGE_INTEGER due;
  due.QuadPart = kStatusPollDueTime;
  KeSetTimerEx(&device->m_StatusPollTimer, due, kStatusPollPeriodMs, nullptr);
  KeSetTimerEx(&device->m_NoSignalTimer, due, kStatusPollPeriodMs, nullptr);

  // Eleven absent polls (0.5 s, then every 50 ms) decide nothing; the twelfth, at
  // 1.05 s, sets NoSignalFlag and the no-signal timer of the same instant paints.
  kx::clock::Advance(kx::ms(1000));
  EXPECT_EQ(device->m_NoSignalFlag, 0);
  EXPECT_TRUE(pin.completed.empty());
  kx::clock::Advance(kx::ms(50));
  EXPECT_EQ(device->m_NoSignalFlag, 1);
  EXPECT_EQ(pin.completed.size(), 1u);
  kx::clock::Advance(kx::ms(200));
  ASSERT_EQ(pin.completed.size(), 5u);
  for (const auto& frame : pin.completed) {
    EXPECT_EQ(frame.dataUsed, kSize);
    EXPECT_EQ(frame.fieldFlag, kFrameComplete);
    EXPECT_EQ(frame.data[0], 0x66);
    EXPECT_EQ(frame.data[kSize - 1], 0x66);
  }

  // A pin that stops streaming gets no more.
  InterlockedAnd(&device->m_StreamingPinMask, ~static_cast<LONG>(kStreamingVideo));
  kx::clock::Advance(kx::ms(200));
  EXPECT_EQ(pin.completed.size(), 5u);

  KeCancelTimer(&device->m_StatusPollTimer);
  KeCancelTimer(&device->m_NoSignalTimer);
  kx::clock::Quiesce();
  device->m_pHdmiReceiver2 = nullptr;
  device->m_pStreamReceiver = nullptr;
  kx::Call([&] { receiver->Destroy(1); });
}

}  // namespace
}  // namespace drivertest
