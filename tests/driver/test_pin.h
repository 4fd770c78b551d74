// Capture pins for the writers', the audio sink's and the stream receiver's tests: a
// TestPin is a real capture pin (CVideoCapturePin, CAudioPin or CVbiPin, made by the
// pins' own Create on a kernel-streaming pin) whose frames are buffers the test owns.
// It queues them, records every completion and queues each buffer again, and lets a
// test set the line geometry, the running flag and how many frames the pin gives.
//
// The pins live on a small filter of a device of their own (PinHarness): a host with
// a test driver whose device context is the capture driver's own, made by its
// DeviceAdd and never started, so nothing but the test drives the pins.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/source/avs_capture/audio_sink.h"
#include "driver/source/avs_capture/capture_device.h"
#include "driver/source/avs_capture/capture_pin.h"
#include "driver/source/avs_capture/status_pictures.h"
#include "host/kshost_core.h"
#include "platform/kernel/kx.h"

namespace drivertest {

constexpr ULONG kFourccYuy2 = 0x32595559;
constexpr ULONG kFourccUyvy = 0x59565955;

// ---- formats a client sends ------------------------------------------------------
// A YUY2 (or, with bitCount 24 and compression 0, RGB) video format of the size; the
// interval and target rectangle as given, biSizeImage the DWORD-aligned stride x |h|.
KS_DATAFORMAT_VIDEOINFOHEADER VideoFormat(LONG width, LONG height, LONGLONG interval = 333667, WORD bitCount = 16,
                                          DWORD compression = kFourccYuy2);
// 16-bit stereo PCM at `rate`.
KSDATAFORMAT_WAVEFORMATEX AudioFormat(ULONG rate);
// The VBI format of a VBI range (its header, BufferSize as SampleSize).
KS_DATAFORMAT_VBIINFOHEADER VbiFormat(const KS_DATARANGE_VIDEO_VBI& range);
// KSPIN_CONNECT for `pinId` followed by `format`.
std::vector<uint8_t> Connect(ULONG pinId, const void* format, size_t formatBytes);
template <class T>
std::vector<uint8_t> Connect(ULONG pinId, const T& format) {
  return Connect(pinId, &format, sizeof(T));
}

// An output pin descriptor of a test filter (category and name PINNAME_VIDEO_CAPTURE).
KSPIN_DESCRIPTOR_EX OutputPinDescriptor(const KSPIN_DISPATCH* dispatch, const KSAUTOMATION_TABLE* automation,
                                        ULONG rangeCount, const PKSDATARANGE* ranges,
                                        PFNKSINTERSECTHANDLEREX intersect, ULONG flags, ULONG instances,
                                        const KSALLOCATOR_FRAMING_EX* framing);

// A device of the test driver with one filter of three pin types (0 video, 1 audio,
// 2 VBI), each made and closed by the capture pins' own dispatch; their state walks
// do nothing, so a pin stays where the test puts it. In virtual time.
class PinHarness {
 public:
  PinHarness();
  ~PinHarness();
  PinHarness(const PinHarness&) = delete;
  PinHarness& operator=(const PinHarness&) = delete;

  // The device context (the capture driver's, never started).
  CCaptureDevice* Device() const { return device_; }
  // A pin of `kind` with `format`, walked to PAUSE so frames can be queued.
  kshost::Handle CreatePin(ULONG kind, const std::vector<uint8_t>& connect);
  PKSPIN KsPin(kshost::Handle pin) const;
  void Walk(kshost::Handle pin, KSSTATE state);
  void ClosePin(kshost::Handle pin);

  // One harness serves every TestPin alive at a time.
  static std::shared_ptr<PinHarness> Shared();

 private:
  std::unique_ptr<kshost::Host> host_;
  kshost::DeviceId id_ = 0;
  kshost::Handle filter_ = 0;
  CCaptureDevice* device_ = nullptr;
};

class TestPin {
 public:
  struct Completed {
    ULONG dataUsed = 0;
    // kFrameDropped for a frame completed as a dropped picture (it carries the
    // data-discontinuity flag), else kFrameComplete.
    ULONG fieldFlag = 0;
    ULONG frameIndex = 0;     // which of the pin's buffers
    std::vector<UCHAR> data;  // the first DataUsed bytes (all FrameExtent with keepWhole)
    std::vector<uint8_t> header;  // the stream header and its extension
  };

  // `frames` buffers of `frameExtent` bytes, queued on a pin of `kind` and queued
  // again after each completion; a buffer is filled with `fill` before it is queued.
  // An audio pin's format has the rate whose 10 ms frame is `frameExtent` bytes.
  TestPin(ULONG frames, ULONG frameExtent, ULONG kind = kPinKindVideo);
  ~TestPin();
  TestPin(const TestPin&) = delete;
  TestPin& operator=(const TestPin&) = delete;

  // The pin object, with the geometry below applied (call it when attaching).
  CCapturePin* AsCapturePin();
  CCapturePin* Object() const { return object_; }

  // Geometry the video pin reports (bytesPerLine even: YUY2 lines).
  ULONG kind;
  ULONG stride = 1440;
  ULONG bytesPerLine = 720;
  ULONG lines = 480;
  // Keep the whole buffer of each completed frame, not only DataUsed bytes.
  bool keepWhole = false;
  UCHAR fill = 0xEE;  // see SetFill

  std::vector<Completed> completed;

  // The running (accepting-data) flag; a new pin accepts.
  void SetAccepting(bool accepting);
  // Frames the pin still gives before it has none (-1: every buffer, always). Takes
  // back every queued frame that no writer holds.
  void SetFramesLeft(long frames);
  // The byte every buffer is filled with before it is queued; the frames queued and
  // not yet taken are queued again with it.
  void SetFill(UCHAR value);
  // Clones the writers hold.
  size_t Outstanding() const;
  // What a stopping pin does after its writers have let go: every outstanding frame
  // comes back empty (not recorded as completed).
  void CancelFrames();

  // The picture number, drop count and discontinuity flag of the pin.
  int64_t PictureNumber() const;
  int64_t DropCount() const;
  bool Discontinuity() const;

 private:
  struct Buffer {
    std::vector<UCHAR> bytes;
    ULONG index = 0;
  };
  void OnCompletions();
  // Queues free buffers while frames are left; with `lock` held.
  void QueueFree();

  std::shared_ptr<PinHarness> harness_;
  kshost::Handle handle_ = 0;
  PKSPIN ksPin_ = nullptr;
  CCapturePin* object_ = nullptr;
  std::vector<std::unique_ptr<Buffer>> buffers_;
  std::deque<Buffer*> free_;
  long framesLeft_ = -1;
  bool cancelling_ = false;
  mutable std::recursive_mutex lock_;
};

// The rate whose 10 ms frames of 16-bit stereo are `frameExtent` bytes; 48 kHz for a
// size no rate has.
ULONG AudioRateOfFrame(ULONG frameExtent);

// The audio queue a pin uses in place of its own (null: none). The pin's own queue
// is destroyed; a queue set here is the test's to destroy.
void SetTestAudioQueue(CCapturePin* pin, CAudioQueue* queue);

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

}  // namespace drivertest
