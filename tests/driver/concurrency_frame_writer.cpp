// The video frame writer under concurrent use (run under TSan): writes from a
// completion-like thread and no-signal frames from a device-thread-like one, while
// the pin attaches and detaches, as a stopping and restarting pin does.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "driver/source/avs_capture/frame_writer.h"
#include "tests/driver/test_pin.h"

namespace drivertest {
namespace {

TEST(FrameWriterConcurrency, WritesRaceAttachAndDetach) {
  BareDevice device;
  constexpr ULONG kSize = 64 * 32;
  device->m_NegotiatedWidth = 32;
  device->m_NegotiatedHeight = 32;
  device->m_FrameSize = kSize;
  InterlockedExchange(&device->m_NoSignalFlag, 1);
  CVideoFrameWriter writer(device.get(), 1440, 288);
  TestPin pin(4, kSize);
  pin.bytesPerLine = 64;
  pin.lines = 32;
  pin.stride = 64;

  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::vector<UCHAR> block(kSize, 0x5A);
  std::thread writes([&] {
    while (!done) {
      writer.WriteProgressiveTopDown(block.data(), kSize / 2, TRUE, FALSE);
      writer.WriteProgressiveTopDown(block.data() + kSize / 2, kSize / 2, FALSE, TRUE);
      writer.WriteInterlacedTopDown(block.data(), kSize / 2, kFieldCodeEven, TRUE, TRUE);
      writer.WriteInterlacedTopDown(block.data(), kSize / 2, kFieldCodeOdd, TRUE, TRUE);
      ++rounds;
      // A thread that takes the writer's lock again at once would keep it from the
      // others on a machine with fewer cores than threads.
      std::this_thread::yield();
    }
  });
  std::thread noSignal([&] {
    while (!done) {
      writer.PaintNoSignalFrame();
      std::this_thread::yield();
    }
  });
  // Run the cycles while the writes run, whatever the scheduling.
  for (int i = 0; i < 300 || rounds < 300; ++i) {
    writer.Attach(pin.AsCapturePin());
    std::this_thread::yield();
    writer.Detach();
    pin.CancelFrames();
  }
  writer.Attach(pin.AsCapturePin());
  const int attachedAt = rounds;
  while (rounds < attachedAt + 10) std::this_thread::yield();
  done = true;
  writes.join();
  noSignal.join();
  writer.Detach();
  EXPECT_GT(pin.completed.size(), 0u);

  EXPECT_EQ(writer.GetBusyCount(), 0);
  EXPECT_LE(pin.Outstanding(), 4u);
  for (const auto& frame : pin.completed) EXPECT_LE(frame.dataUsed, kSize);
}

}  // namespace
}  // namespace drivertest
