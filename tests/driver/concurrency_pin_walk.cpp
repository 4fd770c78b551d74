// A random walk of the video, audio and VBI pins' states while the board streams and
// the layer's threads complete transfers, fill frames and run the audio drain (run
// under TSan too): the device's stream follows the pins at every step, no frame comes
// back twice, and nothing is left allocated after the device is removed.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "tests/driver/capture_pin_rig.h"

namespace drivertest {
namespace {

using kshost::Handle;

TEST_F(CapturePinTest, AThousandRandomStepsLeaveNothingBehind) {
  const int64_t before = kx::pool::LiveTotal();
  StartRig();
  rig.board->SetInput(HdmiInput(640, 480, 60, 48000), kx::clock::Now());
  const struct {
    ULONG kind;
    std::vector<uint8_t> connect;
    ULONG bit;
  } kinds[] = {
      {kPinKindVideo, ConnectVideo(640, 480), kStreamingVideo},
      {kPinKindAudio, ConnectAudio(48000), kStreamingAudio},
      {kPinKindVbi, ConnectVbi(), kStreamingVbi},
  };
  Handle pins[3];
  KSSTATE states[3] = {KSSTATE_STOP, KSSTATE_STOP, KSSTATE_STOP};
  for (int i = 0; i < 3; ++i) pins[i] = Create(kinds[i].connect);

  const unsigned seed = 20240611;
  std::mt19937 random(seed);
  std::set<uint64_t> returned;
  auto collect = [&](int i) {
    for (const auto& frame : host->TakeCompletedFrames(pins[i]))
      ASSERT_TRUE(returned.insert(frame.cookie).second) << "frame " << frame.cookie << " came back twice";
  };
  for (int step = 0; step < 1000; ++step) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step);
    const int i = static_cast<int>(random() % 3);
    const auto target = static_cast<KSSTATE>(random() % 4);
    KSSTATE reached = KSSTATE_STOP;
    const NTSTATUS status = host->SetPinState(pins[i], target, requester, &reached);
    ASSERT_EQ(status, STATUS_SUCCESS) << "pin " << i << " to " << target;
    states[i] = reached;
    if (reached != KSSTATE_STOP && random() % 2) {
      for (int n = 0; n < 2; ++n) ASSERT_EQ(host->QueueFrame(pins[i], nullptr, 0, cookie++), STATUS_SUCCESS);
    }
    if (random() % 3 == 0) kx::clock::Advance(kx::ms(random() % 40));
    // The stream follows the pins: a bit for each pin in RUN; the receiver runs
    // while video or audio streams, at most two starts' worth, and stops with the
    // last stream.
    LONG mask = 0;
    for (int k = 0; k < 3; ++k)
      if (states[k] == KSSTATE_RUN) mask |= static_cast<LONG>(kinds[k].bit);
    ASSERT_EQ(Mask(), mask);
    if (mask & (kStreamingVideo | kStreamingAudio)) {
      ASSERT_GE(Transfers(), 8);
    }
    ASSERT_LE(Transfers(), 16);
    if (!mask) {
      ASSERT_EQ(Transfers(), 0);
    }
    ASSERT_EQ(StreamState(), mask ? 6u : 0u);
    for (int k = 0; k < 3; ++k) collect(k);
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Walk(pins[i], KSSTATE_STOP), STATUS_SUCCESS);
    collect(i);
  }
  EXPECT_EQ(returned.size(), cookie - 1);
  for (Handle pin : pins) EXPECT_EQ(host->Close(pin, requester), STATUS_SUCCESS);
  host->Close(filter, requester);
  filter = 0;
  ASSERT_EQ(host->RemoveDevice(rig.id), STATUS_SUCCESS);
  EXPECT_EQ(kx::pool::Stats(KREL_POOL_TAG).live, 0) << kx::pool::LiveReport();
  EXPECT_EQ(kx::pool::LiveTotal(), before) << kx::pool::LiveReport();
}

}  // namespace
}  // namespace drivertest
