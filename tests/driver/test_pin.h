// A small stand-in for a capture pin, for the frame writers' and the audio sink's
// tests until the capture pins are built: it hands out empty frames (stream-pointer
// records with a header and a buffer the test owns), records every completion, and
// reports the geometry, kind and running state a test sets. Pass it to the driver as
// `pin.AsCapturePin()`; the seam calls of frame_pin.h come back here.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/frame_pin.h"
#include "driver/source/avs_capture/status_pictures.h"
#include "platform/kernel/kx.h"

namespace drivertest {

class TestPin {
 public:
  struct Completed {
    ULONG dataUsed = 0;
    ULONG fieldFlag = 0;
    ULONG frameIndex = 0;        // which of the pin's buffers
    std::vector<UCHAR> data;     // the first DataUsed bytes (all FrameExtent with keepWhole)
  };

  // `frames` buffers of `frameExtent` bytes each, handed out in turn and reused after
  // completion; a buffer is filled with `fill` before it is handed out.
  TestPin(ULONG frames, ULONG frameExtent, ULONG kind = 0);
  ~TestPin();
  TestPin(const TestPin&) = delete;
  TestPin& operator=(const TestPin&) = delete;

  CCapturePin* AsCapturePin() { return reinterpret_cast<CCapturePin*>(this); }
  static TestPin* From(CCapturePin* pin) { return reinterpret_cast<TestPin*>(pin); }

  // Geometry and state the pin reports.
  ULONG kind;
  ULONG stride = 1440;
  ULONG bytesPerLine = 720;
  ULONG lines = 480;
  bool accepting = true;
  // Frames still to hand out before GetNextFrame returns none (-1: no limit).
  long framesLeft = -1;
  // Keep the whole buffer of each completed frame, not only DataUsed bytes.
  bool keepWhole = false;
  UCHAR fill = 0xEE;
  // A frame whose stream header is missing is handed out first this many times.
  int headerlessFrames = 0;

  int64_t pictureNumber = 0;
  int64_t dropCount = 0;
  bool discontinuity = false;
  std::vector<Completed> completed;

  // The seam calls.
  PKSSTREAM_POINTER GetNextFrame();
  void CompleteFrame(ULONG fieldFlag);
  size_t Outstanding() const { return outstanding_.size(); }
  // What a stopping pin does after its writers have let go: every outstanding frame
  // comes back empty (not recorded as completed).
  void CancelFrames();

 private:
  struct Frame {
    KSSTREAM_POINTER pointer{};
    KSSTREAM_HEADER header{};
    std::vector<UCHAR> buffer;
    ULONG index = 0;
  };
  std::vector<std::unique_ptr<Frame>> frames_;
  std::deque<Frame*> free_;
  std::deque<Frame*> outstanding_;
  Frame headerless_;
};

// A device context without a KS device or USB function, for tests that drive the
// writers and sinks directly: built and deleted on a layer thread, in virtual time.
// The fields the writers read are the test's to set.
class BareDevice {
 public:
  BareDevice() {
    kx::clock::UseVirtualTime();
    kx::Call([this] { device = new (NonPagedPool, KREL_POOL_TAG) CCaptureDevice(nullptr); });
  }
  ~BareDevice() {
    CCaptureDevice* d = device;
    kx::Call([d] {
      FreeStatusImages(d);
      delete d;
    });
  }
  BareDevice(const BareDevice&) = delete;
  BareDevice& operator=(const BareDevice&) = delete;
  CCaptureDevice* operator->() const { return device; }
  CCaptureDevice* get() const { return device; }

  CCaptureDevice* device = nullptr;
};

constexpr ULONG kFourccYuy2 = 0x32595559;
constexpr ULONG kFourccUyvy = 0x59565955;

}  // namespace drivertest
