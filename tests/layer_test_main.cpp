// The main of a test program that uses the platform layer: GoogleTest's, plus a
// listener that resets the layer after every test. Tests of one program run in one
// process (shuffled, in CI) as well as one per process under CTest, so each must
// find the layer as a new process does: empty registry, real time not yet chosen,
// fresh pool accounting. What a test leaves that a reset cannot take back (a timer
// still queued, a device still plugged) fails that test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/kx.h"
#include "platform/ks/kx_ks.h"
#include "platform/usb/kx_usb.h"

namespace {

class LayerReset : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override {
    // Upper layers first: they only report, the kernel layer then clears.
    std::string left = kx::usb::ResetLayer() + kx::ks::ResetLayer() + kx::ResetLayer();
    if (!left.empty()) ADD_FAILURE() << "the test left behind in the platform layer:\n" << left;
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new LayerReset);
  return RUN_ALL_TESTS();
}
