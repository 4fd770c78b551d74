// The audio sink and the audio queue: chunk limit, carry, the 10 ms drain into 1280,
// 1764 and 1920-byte frames, resynchronisation and the busy count, in virtual time.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "driver/source/avs_capture/audio_sink.h"
#include "platform/kernel/kx.h"
#include "tests/driver/test_pin.h"

namespace drivertest {
namespace {

constexpr ULONG kAudioKind = 1;

std::vector<UCHAR> Pattern(size_t n, size_t start = 0) {
  std::vector<UCHAR> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<UCHAR>(((start + i) * 7 + (start + i) / 251) & 0xFF);
  return bytes;
}

class AudioQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { kx::clock::UseVirtualTime(); }
  void TearDown() override {
    if (queue) {
      kx::Call([&] { queue->Destroy(); });
      SetTestAudioQueue(pin->AsCapturePin(), nullptr);
    }
  }

  // A running audio pin with `frames` frames of `extent` bytes and its queue.
  void MakePin(ULONG frames, ULONG extent) {
    pin = std::make_unique<TestPin>(frames, extent, kAudioKind);
    queue = CAudioQueue::Create(pin->AsCapturePin());
    ASSERT_NE(queue, nullptr);
    SetTestAudioQueue(pin->AsCapturePin(), queue);
  }
  void Run() { queue->StartDrain(); }
  void Push(const std::vector<UCHAR>& bytes) { ASSERT_TRUE(queue->Push(bytes.data(), (ULONG)bytes.size())); }
  void Tick(int n = 1) { kx::clock::Advance(kx::ms(10) * n); }

  std::vector<UCHAR> Delivered() const {
    std::vector<UCHAR> all;
    for (const auto& frame : pin->completed) all.insert(all.end(), frame.data.begin(), frame.data.end());
    return all;
  }

  std::unique_ptr<TestPin> pin;
  CAudioQueue* queue = nullptr;
};

struct RateCase {
  ULONG rate;
  ULONG frameBytes;  // 10 ms of 16-bit stereo
};
const RateCase kRates[] = {{48000, 1920}, {44100, 1764}, {32000, 1280}};

// A stream pushed in chunks that straddle frames comes out in order, one frame per
// tick while at least 1920 bytes are queued, with the frame size of the pin's rate.
TEST_F(AudioQueueTest, FramesOfEachRateCarryTheBytesInOrder) {
  for (const RateCase& c : kRates) {
    SCOPED_TRACE(c.rate);
    ASSERT_EQ(c.frameBytes, c.rate / 100 * 4);
    MakePin(8, c.frameBytes);
    Run();
    const std::vector<UCHAR> stream = Pattern(6000);
    for (size_t at = 0; at < stream.size(); at += 1500)
      Push(std::vector<UCHAR>(stream.begin() + at, stream.begin() + at + 1500));

    // What the drain rule gives: a frame per tick while 1920 bytes are queued.
    ULONG queued = 6000, expectedFrames = 0;
    while (queued >= kAudioDrainThreshold) queued -= c.frameBytes, ++expectedFrames;
    Tick(10);

    ASSERT_EQ(pin->completed.size(), expectedFrames);
    for (const auto& frame : pin->completed) {
      EXPECT_EQ(frame.dataUsed, c.frameBytes);
      EXPECT_EQ(frame.fieldFlag, kFrameComplete);
    }
    std::vector<UCHAR> delivered = Delivered();
    EXPECT_EQ(delivered, std::vector<UCHAR>(stream.begin(), stream.begin() + delivered.size()));
    EXPECT_EQ(queue->QueuedBytes, queued);

    kx::Call([&] { queue->Destroy(); });
    SetTestAudioQueue(pin->AsCapturePin(), nullptr);
    queue = nullptr;
  }
}

TEST_F(AudioQueueTest, NothingIsDeliveredBelow1920QueuedBytes) {
  MakePin(4, 1920);
  Run();
  const std::vector<UCHAR> stream = Pattern(1920);
  Push(std::vector<UCHAR>(stream.begin(), stream.end() - 1));
  Tick(3);
  EXPECT_TRUE(pin->completed.empty());
  Push(std::vector<UCHAR>(stream.end() - 1, stream.end()));
  Tick();
  ASSERT_EQ(pin->completed.size(), 1u);
  EXPECT_EQ(pin->completed[0].data, stream);
}

TEST_F(AudioQueueTest, A32kHzFrameWaitsFor1920BytesAndLeavesTheRest) {
  MakePin(4, 1280);
  Run();
  Push(Pattern(1920));
  Tick();
  ASSERT_EQ(pin->completed.size(), 1u);
  EXPECT_EQ(queue->QueuedBytes, 640u);
  Tick(3);
  EXPECT_EQ(pin->completed.size(), 1u);
}

TEST_F(AudioQueueTest, ASixthChunkDropsTheOldest) {
  MakePin(4, 1920);
  std::vector<std::vector<UCHAR>> chunks;
  size_t total = 0;
  for (size_t i = 0; i < 6; ++i) {
    chunks.push_back(Pattern(500 + 100 * i, total));
    total += chunks.back().size();
    Push(chunks.back());
  }
  EXPECT_EQ(queue->ChunkCount, 5u);
  EXPECT_EQ(queue->QueuedBytes, total - chunks[0].size());

  Run();
  Tick();
  ASSERT_EQ(pin->completed.size(), 1u);
  std::vector<UCHAR> rest = Pattern(total - chunks[0].size(), chunks[0].size());
  EXPECT_EQ(pin->completed[0].data, std::vector<UCHAR>(rest.begin(), rest.begin() + 1920));
}

TEST_F(AudioQueueTest, AChunkRemainderIsCarriedIntoTheNextFrame) {
  MakePin(4, 1920);
  Run();
  const std::vector<UCHAR> stream = Pattern(3200 + 1920);
  Push(std::vector<UCHAR>(stream.begin(), stream.begin() + 3200));
  Tick();
  ASSERT_EQ(pin->completed.size(), 1u);
  EXPECT_EQ(queue->CarryLeft, 1280u);
  EXPECT_EQ(queue->QueuedBytes, 1280u);
  Push(std::vector<UCHAR>(stream.begin() + 3200, stream.end()));
  Tick();
  ASSERT_EQ(pin->completed.size(), 2u);
  EXPECT_EQ(pin->completed[1].data, std::vector<UCHAR>(stream.begin() + 1920, stream.begin() + 3840));
}

// A remainder of 10000 bytes or more is dropped with its count, and that frame is
// not completed at that tick.
TEST_F(AudioQueueTest, ARemainderBeyondTheCarryIsDropped) {
  MakePin(4, 1920);
  Run();
  const std::vector<UCHAR> big = Pattern(1920 + 10000);
  Push(big);
  Tick();
  EXPECT_TRUE(pin->completed.empty());
  EXPECT_EQ(queue->CarryLeft, 0u);
  EXPECT_EQ(queue->QueuedBytes, 0u);
  // The frame holds the chunk's first bytes and is finished at the next tick; no
  // further frame is taken for the bytes that are gone.
  Tick(3);
  ASSERT_EQ(pin->completed.size(), 1u);
  EXPECT_EQ(pin->completed[0].data, std::vector<UCHAR>(big.begin(), big.begin() + 1920));
  EXPECT_EQ(pin->Outstanding(), 0u);
}

// A frame the queue could not fill is finished at a later tick with the bytes that
// follow, and no other frame is completed in its place.
TEST_F(AudioQueueTest, APartlyFilledFrameIsFinishedAtTheNextTick) {
  MakePin(4, 2500);
  Run();
  const std::vector<UCHAR> stream = Pattern(2500);
  Push(std::vector<UCHAR>(stream.begin(), stream.begin() + 1920));
  Tick();
  EXPECT_TRUE(pin->completed.empty());
  EXPECT_EQ(pin->Outstanding(), 1u);
  Push(std::vector<UCHAR>(stream.begin() + 1920, stream.end()));
  Tick();
  ASSERT_EQ(pin->completed.size(), 1u);
  EXPECT_EQ(pin->completed[0].data, stream);
  EXPECT_EQ(pin->Outstanding(), 0u);
}

// A tick at which the pin has no frame takes none and keeps the bytes; a later tick
// fills the frame the pin gives then.
TEST_F(AudioQueueTest, ATickWithoutAFrameLeavesTheBytesForALaterOne) {
  MakePin(2, 1920);
  pin->SetFramesLeft(0);
  Run();
  const std::vector<UCHAR> bytes = Pattern(1920);
  Push(bytes);
  Tick(2);
  EXPECT_TRUE(pin->completed.empty());
  EXPECT_EQ(pin->Outstanding(), 0u);
  EXPECT_EQ(queue->QueuedBytes, 1920u);
  pin->SetFramesLeft(-1);
  Tick();
  ASSERT_EQ(pin->completed.size(), 1u);
  EXPECT_EQ(pin->completed[0].data, bytes);
}

// Out of RUN a read takes the carry bytes and stops there.
TEST_F(AudioQueueTest, AReadOutOfRunStopsAfterTheCarry) {
  MakePin(4, 1920);
  queue->Running = 1;
  Push(Pattern(3200));
  std::vector<UCHAR> out(1920);
  ULONG got = 0;
  EXPECT_TRUE(queue->Read(out.data(), 1920, &got));
  Push(Pattern(2000));
  queue->Running = 0;
  EXPECT_FALSE(queue->Read(out.data(), 1920, &got));
  EXPECT_EQ(got, 1280u);
  EXPECT_EQ(queue->ChunkCount, 1u);
  EXPECT_EQ(queue->QueuedBytes, 2000u);
}

class AudioSinkTest : public AudioQueueTest {
 protected:
  void SetUp() override {
    AudioQueueTest::SetUp();
    sink = std::make_unique<CAudioSink>(nullptr);
  }
  std::unique_ptr<CAudioSink> sink;
};

// At most the block's remaining bytes, in whole samples: the part of a sample a span
// ends in goes with the block's next span, and a block's stray last bytes are dropped.
TEST_F(AudioSinkTest, ForwardsAtMostTheRemainingBytes) {
  MakePin(4, 1920);
  sink->Attach(pin->AsCapturePin());
  const std::vector<UCHAR> bytes = Pattern(3000);
  sink->Push(bytes.data(), 3000, 2500);
  EXPECT_EQ(queue->QueuedBytes, 2500u);
  sink->Push(bytes.data(), 1, 9);  // a one-byte span
  EXPECT_EQ(queue->QueuedBytes, 2500u);
  sink->Push(bytes.data() + 1, 6, 8);
  EXPECT_EQ(queue->QueuedBytes, 2504u);
  sink->Push(bytes.data() + 7, 2, 2);
  EXPECT_EQ(queue->QueuedBytes, 2508u);
  sink->Push(bytes.data(), 3, 3);
  EXPECT_EQ(queue->QueuedBytes, 2508u);
  sink->Detach();
  sink->Push(bytes.data(), 3000, 3000);
  EXPECT_EQ(queue->QueuedBytes, 2508u);
  std::vector<UCHAR> queued(2508);
  ULONG got = 0;
  queue->Running = 1;
  EXPECT_TRUE(queue->Read(queued.data(), 2508, &got));
  std::vector<UCHAR> expected(bytes.begin(), bytes.begin() + 2500);
  expected.insert(expected.end(), bytes.begin(), bytes.begin() + 8);
  EXPECT_EQ(queued, expected);
}

TEST_F(AudioSinkTest, ResyncFlushesChunksAndCarry) {
  MakePin(4, 1920);
  sink->Attach(pin->AsCapturePin());
  Run();
  const std::vector<UCHAR> old = Pattern(3200);
  sink->Push(old.data(), 3200, 3200);
  Tick();
  ASSERT_EQ(queue->CarryLeft, 1280u);
  sink->Push(old.data(), 1000, 1000);

  sink->Resync = 1;
  const std::vector<UCHAR> fresh = Pattern(2000, 5000);
  sink->Push(fresh.data(), 2000, 2000);
  EXPECT_EQ(sink->Resync, 0);
  EXPECT_EQ(queue->CarryLeft, 0u);
  EXPECT_EQ(queue->ChunkCount, 1u);
  EXPECT_EQ(queue->QueuedBytes, 2000u);
  Tick();
  ASSERT_EQ(pin->completed.size(), 2u);
  EXPECT_EQ(pin->completed[1].data, std::vector<UCHAR>(fresh.begin(), fresh.begin() + 1920));
}

// Sample `index` of a test stream, 16-bit stereo little-endian: the right channel
// counts, the left is a function of the count, so a pair is one whole sample only
// when its halves agree.
void PutSample(UCHAR* at, uint16_t index) {
  const uint16_t left = static_cast<uint16_t>(0x4000 + (index * 37 & 0x1FFF));
  const uint16_t right = static_cast<uint16_t>(index & 0x7FFF);
  at[0] = static_cast<UCHAR>(left), at[1] = static_cast<UCHAR>(left >> 8);
  at[2] = static_cast<UCHAR>(right), at[3] = static_cast<UCHAR>(right >> 8);
}
std::vector<UCHAR> Samples(uint16_t first, size_t count) {
  std::vector<UCHAR> bytes(count * 4);
  for (size_t i = 0; i < count; ++i) PutSample(&bytes[i * 4], static_cast<uint16_t>(first + i));
  return bytes;
}

// Whether every four-byte pair of `delivered` is a whole sample of the test stream,
// each later in the stream than the one before (samples may be missing, never cut or
// shifted); the message names the first pair that is not.
testing::AssertionResult WholeSamplesInOrder(const std::vector<UCHAR>& delivered) {
  if (delivered.size() % 4) return testing::AssertionFailure() << delivered.size() << " bytes: not whole pairs";
  long last = -1;
  for (size_t at = 0; at < delivered.size(); at += 4) {
    const uint16_t right = static_cast<uint16_t>(delivered[at + 2] | delivered[at + 3] << 8);
    UCHAR whole[4];
    PutSample(whole, right);
    if (memcmp(whole, &delivered[at], 4) != 0 || right <= last) {
      char bytes[16];
      std::snprintf(bytes, sizeof(bytes), "%02x %02x %02x %02x", delivered[at], delivered[at + 1], delivered[at + 2],
                    delivered[at + 3]);
      return testing::AssertionFailure() << "pair " << at / 4 << " (" << bytes << ") after sample " << last;
    }
    last = right;
  }
  return testing::AssertionSuccess();
}

// Audio blocks of 800 samples (3200 bytes, one 60 Hz period at 48 kHz) straddling
// transfers, each handed over in two spans split mid-sample, while the pin gives no
// frames (a client late to return them): the queue drops its oldest chunks for
// room. A dropped span takes whole samples with it: what reaches the frames is
// whole samples in order, never shifted by the part of a sample a span ended in.
TEST_F(AudioSinkTest, SpansDroppedForRoomLeaveWholeSamples) {
  for (ULONG split : {999u, 1602u, 2201u, 3u}) {
    SCOPED_TRACE(split);
    MakePin(40, 1920);
    sink->Attach(pin->AsCapturePin());
    pin->SetFramesLeft(0);
    Run();
    constexpr size_t kBlockSamples = 800;
    for (uint16_t block = 0; block < 30; ++block) {
      const std::vector<UCHAR> bytes = Samples(static_cast<uint16_t>(block * kBlockSamples), kBlockSamples);
      const ULONG size = static_cast<ULONG>(bytes.size());
      sink->Push(bytes.data(), split, size);
      sink->Push(bytes.data() + split, size - split, size - split);
      if (block == 10) pin->SetFramesLeft(-1);
      Tick(2);
    }
    Tick(20);
    ASSERT_GE(pin->completed.size(), 10u);
    const std::vector<UCHAR> delivered = Delivered();
    EXPECT_TRUE(WholeSamplesInOrder(delivered));
    EXPECT_NE(delivered[2] | delivered[3], 0) << "the oldest spans were dropped";
    sink->Detach();
    kx::Call([&] { queue->Destroy(); });
    SetTestAudioQueue(pin->AsCapturePin(), nullptr);
    queue = nullptr;
    sink = std::make_unique<CAudioSink>(nullptr);
  }
}

// The parser gives up a block part-way (its state reset by a format applied while
// audio streams) and the next block starts from its first byte; or a pin attaches
// while a block is half handed over. Either way the frames start on a whole sample
// and stay on whole samples.
TEST_F(AudioSinkTest, ABlockBrokenOffOrJoinedPartWayLeavesWholeSamples) {
  const std::vector<UCHAR> first = Samples(0, 800), second = Samples(800, 800), third = Samples(1600, 800);
  const ULONG size = static_cast<ULONG>(first.size());
  struct Row {
    const char* name;
    bool attachLate;  // the pin attaches between the first block's two spans
  };
  for (const Row& row : {Row{"block broken off", false}, Row{"pin attached part-way", true}}) {
    SCOPED_TRACE(row.name);
    MakePin(8, 1920);
    if (!row.attachLate) sink->Attach(pin->AsCapturePin());
    Run();
    sink->Push(first.data(), 1001, size);
    if (row.attachLate) {
      sink->Attach(pin->AsCapturePin());
      sink->Push(first.data() + 1001, size - 1001, size - 1001);
    }
    // The broken-off block's bytes that never came: its next block starts afresh.
    sink->Push(second.data(), size, size);
    sink->Push(third.data(), size, size);
    Tick(5);
    ASSERT_GE(pin->completed.size(), 2u);
    EXPECT_TRUE(WholeSamplesInOrder(Delivered()));
    sink->Detach();
    kx::Call([&] { queue->Destroy(); });
    SetTestAudioQueue(pin->AsCapturePin(), nullptr);
    queue = nullptr;
    sink = std::make_unique<CAudioSink>(nullptr);
  }
}

// A stopping pin detaches and waits for a busy count of 0: Push must hold the count
// while it can still reach the pin's queue.
// The queue's lock, held here, stops a Push inside the queue: the count must read 1
// while it waits there.
TEST_F(AudioSinkTest, PushHoldsTheBusyCountWhileItReachesTheQueue) {
  MakePin(4, 1920);
  sink->Attach(pin->AsCapturePin());
  const std::vector<UCHAR> bytes = Pattern(100);
  KIRQL irql;
  KeAcquireSpinLock(&queue->QueueLock, &irql);
  std::thread push([&] { sink->Push(bytes.data(), 100, 100); });
  while (InterlockedCompareExchange(&sink->BusyCount, 0, 0) == 0) std::this_thread::yield();
  EXPECT_EQ(InterlockedCompareExchange(&sink->BusyCount, 0, 0), 1);
  EXPECT_EQ(queue->ChunkCount, 0u);
  KeReleaseSpinLock(&queue->QueueLock, irql);
  push.join();
  EXPECT_EQ(sink->BusyCount, 0);
  EXPECT_EQ(queue->ChunkCount, 1u);
}

TEST_F(AudioQueueTest, DestroyFreesEveryChunkAndTheCarry) {
  const ULONG tag = AUDIO_QUEUE_POOL_TAG;
  const int64_t before = kx::pool::Stats(tag).live;
  MakePin(4, 1920);
  for (int i = 0; i < 7; ++i) Push(Pattern(700));
  kx::Call([&] { queue->Destroy(); });
  SetTestAudioQueue(pin->AsCapturePin(), nullptr);
  queue = nullptr;
  EXPECT_EQ(kx::pool::Stats(tag).live, before);
}

}  // namespace
}  // namespace drivertest
