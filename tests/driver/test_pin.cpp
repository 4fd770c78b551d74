// The test pin (test_pin.h) and the seam calls of frame_pin.h that reach it.

#include "tests/driver/test_pin.h"

#include <algorithm>
#include <cstring>

namespace drivertest {

TestPin::TestPin(ULONG frameCount, ULONG frameExtent, ULONG pinKind) : kind(pinKind) {
  for (ULONG i = 0; i < frameCount; ++i) {
    auto frame = std::make_unique<Frame>();
    frame->buffer.assign(frameExtent, 0);
    frame->index = i;
    frame->header.Size = sizeof(KSSTREAM_HEADER);
    frame->header.FrameExtent = frameExtent;
    frame->header.Data = frame->buffer.data();
    frame->pointer.StreamHeader = &frame->header;
    frame->pointer.Offset = &frame->pointer.OffsetOut;
    free_.push_back(frame.get());
    frames_.push_back(std::move(frame));
  }
}

TestPin::~TestPin() = default;

PKSSTREAM_POINTER TestPin::GetNextFrame() {
  if (headerlessFrames > 0) {
    --headerlessFrames;
    headerless_.pointer = {};
    return &headerless_.pointer;
  }
  if (framesLeft == 0 || free_.empty()) return nullptr;
  if (framesLeft > 0) --framesLeft;
  Frame* frame = free_.front();
  free_.pop_front();
  std::memset(frame->buffer.data(), fill, frame->buffer.size());
  frame->header.DataUsed = 0;
  frame->header.OptionsFlags = 0;
  outstanding_.push_back(frame);
  return &frame->pointer;
}

void TestPin::CompleteFrame(ULONG fieldFlag) {
  if (outstanding_.empty()) return;
  Frame* frame = outstanding_.front();
  outstanding_.pop_front();
  Completed done;
  done.dataUsed = frame->header.DataUsed;
  done.fieldFlag = fieldFlag;
  done.frameIndex = frame->index;
  const size_t keep = keepWhole ? frame->buffer.size() : std::min<size_t>(done.dataUsed, frame->buffer.size());
  done.data.assign(frame->buffer.begin(), frame->buffer.begin() + static_cast<std::ptrdiff_t>(keep));
  completed.push_back(std::move(done));
  free_.push_back(frame);
}

void TestPin::CancelFrames() {
  for (Frame* frame : outstanding_) free_.push_back(frame);
  outstanding_.clear();
}

}  // namespace drivertest

using drivertest::TestPin;

PKSSTREAM_POINTER CapturePinGetNextFrame(CCapturePin* pin) { return TestPin::From(pin)->GetNextFrame(); }
void CapturePinCompleteFrame(CCapturePin* pin, ULONG fieldFlag) { TestPin::From(pin)->CompleteFrame(fieldFlag); }
ULONG CapturePinGetPinKind(CCapturePin* pin) { return TestPin::From(pin)->kind; }
ULONG CapturePinGetStride(CCapturePin* pin) { return TestPin::From(pin)->stride; }
ULONG CapturePinGetBytesPerLine(CCapturePin* pin) { return TestPin::From(pin)->bytesPerLine; }
ULONG CapturePinGetLines(CCapturePin* pin) { return TestPin::From(pin)->lines; }
BOOLEAN CapturePinIsAcceptingData(CCapturePin* pin) { return TestPin::From(pin)->accepting ? TRUE : FALSE; }
void CapturePinCountDroppedPicture(CCapturePin* pin) {
  TestPin* p = TestPin::From(pin);
  ++p->pictureNumber;
  ++p->dropCount;
  p->discontinuity = true;
}
