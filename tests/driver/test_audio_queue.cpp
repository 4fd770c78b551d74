// The audio sink and the audio queue: the byte limit, carry, the 10 ms drain into
// 1280, 1764 and 1920-byte frames and its catching up, the frames' times on the
// sample timeline, resynchronisation and the busy count, in virtual time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "driver/source/avs_capture/audio_sink.h"
#include "platform/kernel/kx.h"
#include "platform/ks/kx_ks.h"
#include "tests/driver/test_pin.h"

namespace drivertest {
namespace {

constexpr ULONG kAudioKind = 1;

std::vector<UCHAR> Pattern(size_t n, size_t start = 0) {
  std::vector<UCHAR> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<UCHAR>(((start + i) * 7 + (start + i) / 251) & 0xFF);
  return bytes;
}

// Samples that carry their own index (32 bits, little-endian): where samples go
// missing, the indices of what arrives say exactly how many.
std::vector<UCHAR> Indexed(uint32_t first, size_t count) {
  std::vector<UCHAR> bytes(count * 4);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t index = first + static_cast<uint32_t>(i);
    memcpy(&bytes[i * 4], &index, 4);
  }
  return bytes;
}
uint32_t IndexAt(const std::vector<UCHAR>& bytes, size_t at) {
  uint32_t index = 0;
  memcpy(&index, &bytes[at], 4);
  return index;
}

LONGLONG TimeOf(const TestPin::Completed& frame) {
  return reinterpret_cast<const KSSTREAM_HEADER*>(frame.header.data())->PresentationTime.Time;
}

class AudioQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { kx::clock::UseVirtualTime(); }
  void TearDown() override {
    if (queue) {
      kx::Call([&] { queue->Destroy(); });
      SetTestAudioQueue(pin->AsCapturePin(), nullptr);
    }
    if (device) {
      device->m_FrameTimeBaseFromSystem = 1;
      device->m_LATENCY = 0;
      device->m_AudioPinRunning = 0;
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
  // The pin gets the layer's clock (`origin` before the interrupt time), so its frames
  // carry times; the pin releases it when it closes. The device is the pin's.
  void GiveClock(kx::Ticks origin = 0) {
    pin->Object()->m_pClock = kx::ks::CreateLayerClock(origin);
    device = pin->Object()->m_pDevice;
    ASSERT_NE(device, nullptr);
  }

  std::vector<UCHAR> Delivered() const {
    std::vector<UCHAR> all;
    for (const auto& frame : pin->completed) all.insert(all.end(), frame.data.begin(), frame.data.end());
    return all;
  }

  std::unique_ptr<TestPin> pin;
  CAudioQueue* queue = nullptr;
  CCaptureDevice* device = nullptr;  // with GiveClock: restored at the end
};

struct QueueRate {
  ULONG rate;
  ULONG frameBytes;  // 10 ms of 16-bit stereo
};
const QueueRate kQueueRates[] = {{48000, 1920}, {44100, 1764}, {32000, 1280}};

// A stream pushed in chunks that straddle frames comes out in order, one frame per
// tick while at least 1920 bytes are queued, with the frame size of the pin's rate.
TEST_F(AudioQueueTest, FramesOfEachRateCarryTheBytesInOrder) {
  for (const QueueRate& c : kQueueRates) {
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
    Tick(5);

    ASSERT_EQ(pin->completed.size(), expectedFrames);
    for (const auto& frame : pin->completed) {
      EXPECT_EQ(frame.dataUsed, c.frameBytes);
      EXPECT_EQ(frame.fieldFlag, kFrameComplete);
    }
    std::vector<UCHAR> delivered = Delivered();
    EXPECT_EQ(delivered, std::vector<UCHAR>(stream.begin(), stream.begin() + delivered.size()));
    EXPECT_EQ(queue->QueuedBytes, queued);

    // Once nothing has come for 100 ms the sound has stopped: the rest goes out, short.
    Tick(5);
    ASSERT_EQ(pin->completed.size(), expectedFrames + (queued ? 1 : 0));
    if (queued) EXPECT_EQ(pin->completed.back().dataUsed, queued);
    EXPECT_EQ(Delivered(), stream);
    EXPECT_EQ(queue->QueuedBytes, 0u);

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

// A push that would take the queue past its second of audio (192000 bytes) drops the
// oldest whole chunks, as many as it needs, and counts their bytes lost while the pin
// runs; the next read starts at the oldest chunk kept, at its place on the timeline.
TEST_F(AudioQueueTest, APushPastTheByteLimitDropsTheOldestWholeChunks) {
  struct Row {
    const char* name;
    std::vector<std::pair<size_t, ULONG>> pushes;  // (chunks, bytes each), in order
    bool running;
    size_t dropped;  // of the oldest chunks
  };
  const Row rows[] = {
      {"a second of frames fits", {{100, 1920}}, true, 0},
      {"one frame more drops the oldest", {{101, 1920}}, true, 1},
      {"a large chunk drops two", {{3, 50000}, {1, 100000}}, true, 2},
      {"a chunk just over the room drops one", {{3, 64000}, {1, 4}}, true, 1},
      {"dropped out of run, nothing counted", {{3, 50000}, {1, 100000}}, false, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MakePin(4, 1920);
    if (row.running) Run();
    std::vector<ULONG> sizes;
    for (const auto& [chunks, bytes] : row.pushes) sizes.insert(sizes.end(), chunks, bytes);
    const size_t total = std::accumulate(sizes.begin(), sizes.end(), size_t{0});
    const std::vector<UCHAR> stream = Pattern(total);
    size_t at = 0;
    for (ULONG size : sizes) {
      Push(std::vector<UCHAR>(stream.begin() + at, stream.begin() + at + size));
      at += size;
    }
    const size_t lost = std::accumulate(sizes.begin(), sizes.begin() + row.dropped, size_t{0});
    EXPECT_EQ(queue->ChunkCount, sizes.size() - row.dropped);
    EXPECT_EQ(queue->QueuedBytes, total - lost);
    EXPECT_LE(queue->QueuedBytes, kAudioQueueByteLimit);
    EXPECT_EQ(queue->LostBytes, row.running ? lost : 0u);

    // The oldest chunk kept, read whole.
    queue->Running = 1;
    const ULONG kept = sizes[row.dropped];
    std::vector<UCHAR> out(kept);
    ULONG got = 0;
    ULONGLONG position = ~0ull;
    EXPECT_TRUE(queue->Read(out.data(), kept, &got, &position));
    EXPECT_EQ(position, lost);
    EXPECT_EQ(out, std::vector<UCHAR>(stream.begin() + lost, stream.begin() + lost + kept));

    kx::Call([&] { queue->Destroy(); });
    SetTestAudioQueue(pin->AsCapturePin(), nullptr);
    queue = nullptr;
  }
}

// A tick that comes late (or after ticks the timer skipped) finds many frames queued
// and completes every one the threshold lets it take, at once, in order.
TEST_F(AudioQueueTest, ALateTickCompletesEveryQueuedFrame) {
  for (const QueueRate& c : kQueueRates) {
    SCOPED_TRACE(c.rate);
    MakePin(40, c.frameBytes);
    Run();
    const std::vector<UCHAR> stream = Pattern(20 * c.frameBytes);
    for (size_t at = 0; at < stream.size(); at += 3200)
      Push(std::vector<UCHAR>(stream.begin() + at, stream.begin() + std::min(stream.size(), at + 3200)));
    ULONG queued = static_cast<ULONG>(stream.size()), expectedFrames = 0;
    while (queued >= kAudioDrainThreshold) queued -= c.frameBytes, ++expectedFrames;
    ASSERT_GE(expectedFrames, 18u);

    Tick();
    ASSERT_EQ(pin->completed.size(), expectedFrames);
    EXPECT_EQ(Delivered(), std::vector<UCHAR>(stream.begin(), stream.begin() + expectedFrames * c.frameBytes));
    EXPECT_EQ(queue->QueuedBytes, queued);
    Tick(3);
    EXPECT_EQ(pin->completed.size(), expectedFrames);

    kx::Call([&] { queue->Destroy(); });
    SetTestAudioQueue(pin->AsCapturePin(), nullptr);
    queue = nullptr;
  }
}

// The client gives no frames for 1.5 s while the audio goes on: the queue keeps its
// newest second and drops the oldest chunks. Once frames come again, the frames'
// times follow their samples: every frame is 100000 after the one before, except the
// one that begins after the lost samples, which is later by exactly their duration
// and carries the discontinuity flag; the queue counts exactly the bytes whose samples
// never arrived.
TEST_F(AudioQueueTest, AStallPastTheLimitMovesTheNextFrameByTheLostSpan) {
  for (ULONG chunkBytes : {1920u, 3200u}) {
    SCOPED_TRACE(chunkBytes);
    MakePin(120, 1920);
    GiveClock();
    Run();
    const size_t chunkSamples = chunkBytes / 4;
    uint32_t next = 0;
    auto pushChunk = [&] {
      Push(Indexed(next, chunkSamples));
      next += static_cast<uint32_t>(chunkSamples);
    };
    for (int i = 0; i < 10; ++i) pushChunk(), Tick();
    const size_t before = pin->completed.size();
    ASSERT_GE(before, 8u);
    pin->SetFramesLeft(0);
    // 1.5 s of audio, a chunk per 10 ms tick.
    const size_t stallChunks = 288000 / chunkBytes;
    for (size_t i = 0; i < stallChunks; ++i) pushChunk(), Tick();
    EXPECT_LE(queue->QueuedBytes, kAudioQueueByteLimit);
    pin->SetFramesLeft(-1);
    Tick();
    ASSERT_GE(pin->completed.size(), before + 95);

    const std::vector<UCHAR> delivered = Delivered();
    // The samples missing from the frames: each is 4 bytes lost.
    uint64_t missing = 0;
    for (size_t at = 4; at < delivered.size(); at += 4) missing += IndexAt(delivered, at) - IndexAt(delivered, at - 4) - 1;
    EXPECT_GE(missing * 4, 288000u - kAudioQueueByteLimit);
    EXPECT_EQ(queue->LostBytes, missing * 4);

    size_t moved = 0;
    for (size_t i = 1; i < pin->completed.size(); ++i) {
      SCOPED_TRACE(i);
      const uint32_t first = IndexAt(pin->completed[i].data, 0), previous = IndexAt(pin->completed[i - 1].data, 0);
      const LONGLONG step = TimeOf(pin->completed[i]) - TimeOf(pin->completed[i - 1]);
      if (first == previous + 480) {
        EXPECT_EQ(step, 100000);
        EXPECT_EQ(pin->completed[i].fieldFlag, kFrameComplete);
        continue;
      }
      ++moved;
      // The samples between the two frames' first ones, at 48 kHz, within one unit.
      const LONGLONG span = static_cast<LONGLONG>(first - previous) * 10000000 / 48000;
      EXPECT_LE(std::abs(step - span), 1) << step << " for " << first - previous << " samples";
      EXPECT_EQ(pin->completed[i].fieldFlag, kFrameDropped);
    }
    EXPECT_EQ(moved, 1u);

    kx::Call([&] { queue->Destroy(); });
    SetTestAudioQueue(pin->AsCapturePin(), nullptr);
    queue = nullptr;
  }
}

// The client stalls while the source's periods keep coming (a chunk of 800 or 801
// samples every 1/60 s, or of other sizes), so the queue overflows and drops its oldest
// chunks. Placed as the client places them, by the frames' samples and, after a frame
// flagged with the discontinuity, by its stamp (the silence its stamp says goes before
// it), every sample that reached the frames lands at its own position: a frame that
// reaches the loss ends there, with what it holds, and the frame after it begins after
// the loss and is flagged.
TEST_F(AudioQueueTest, AfterAnOverflowEverySampleLandsAtItsOwnPlace) {
  struct Row {
    const char* name;
    std::vector<uint32_t> chunkSamples;  // in turn
  };
  const Row rows[] = {
      {"60 Hz periods", {800}},
      {"59.94 Hz periods", {800, 801, 801, 800, 801}},
      {"chunks of a frame", {480}},
      {"odd chunks", {333, 1001, 17}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MakePin(200, 1920);
    GiveClock();
    Run();
    uint32_t next = 0;
    size_t turn = 0;
    // The source's time line: a chunk whenever its first sample is due.
    auto pushUntil = [&](kx::Ticks span) {
      const kx::Ticks end = kx::clock::Now() + span;
      while (kx::clock::Now() < end) {
        const uint32_t n = row.chunkSamples[turn++ % row.chunkSamples.size()];
        Push(Indexed(next, n));
        next += n;
        kx::clock::Advance(static_cast<kx::Ticks>(n) * 10000000 / 48000);
      }
    };
    pushUntil(kx::ms(200));
    pin->SetFramesLeft(0);
    pushUntil(kx::ms(1500));  // past the byte limit
    pin->SetFramesLeft(-1);
    pushUntil(kx::ms(300));
    ASSERT_GT(queue->LostBytes, 0u) << "the queue overflowed";

    ASSERT_GT(pin->completed.size(), 60u);
    const uint32_t origin = IndexAt(pin->completed[0].data, 0);
    const LONGLONG originTime = TimeOf(pin->completed[0]);
    uint64_t place = 0;        // of the frame's first sample
    LONGLONG lastTime = 0;     // the frame before
    uint64_t lastSamples = 0;  // its samples
    size_t flagged = 0, short_ = 0;
    for (size_t i = 0; i < pin->completed.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "frame " << i);
      const auto& frame = pin->completed[i];
      ASSERT_EQ(frame.dataUsed % 4, 0u);
      ASSERT_GT(frame.dataUsed, 0u);
      ASSERT_LE(frame.dataUsed, 1920u);
      const bool discontinuity = i > 0 && frame.fieldFlag == kFrameDropped;
      const LONGLONG time = TimeOf(frame);
      if (i > 0) {
        place += lastSamples;
        if (discontinuity) {
          // The client's silence: the samples the two stamps say lie between, less those
          // that came.
          const double said = static_cast<double>(time - lastTime) * 48000 / 1e7;
          const double silence = std::round(said - static_cast<double>(lastSamples));
          ASSERT_GT(silence, 0.0);
          place += static_cast<uint64_t>(silence);
          ++flagged;
        }
      }
      // Each frame's stamp is its first sample's place on the source's time line.
      EXPECT_NEAR(static_cast<double>(time - originTime) * 48000 / 1e7, static_cast<double>(place), 0.5);
      const size_t samples = frame.dataUsed / 4;
      for (size_t k = 0; k < samples; ++k)
        ASSERT_EQ(IndexAt(frame.data, 4 * k) - origin, place + k) << "sample " << k << " of " << samples;
      if (samples < 480) ++short_;
      lastTime = time;
      lastSamples = samples;
    }
    EXPECT_GE(flagged, 1u);
    // A short frame ends only where samples were lost.
    EXPECT_LE(short_, flagged);

    kx::Call([&] { queue->Destroy(); });
    SetTestAudioQueue(pin->AsCapturePin(), nullptr);
    queue = nullptr;
  }
}

// Audio that comes as the source's 60 Hz periods (800, 735 or 533 to 534 samples) while
// the drain ticks every 10 ms: the frames' times are exactly 100000 apart at every
// rate, the first frame's time as the pin gives it (0 in system-time mode, the clock's
// time otherwise) and LATENCY added as for every frame.
TEST_F(AudioQueueTest, FrameTimesAre100000ApartAtEachRate) {
  constexpr LONG kLatency = 777;
  for (const QueueRate& c : kQueueRates) {
    for (bool fromSystem : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.rate << (fromSystem ? " system time" : " clock time"));
      MakePin(120, c.frameBytes);
      GiveClock(kx::ms(3));
      device->m_FrameTimeBaseFromSystem = fromSystem ? 1 : 0;
      device->m_LATENCY = kLatency;
      device->m_AudioPinRunning = 1;
      Run();
      const kx::Ticks start = kx::clock::Now();
      uint32_t sent = 0;
      for (uint64_t period = 0; period < 60; ++period) {
        const uint32_t samples = static_cast<uint32_t>((period + 1) * c.rate / 60) - sent;
        Push(Indexed(sent, samples));
        sent += samples;
        const kx::Ticks end = start + static_cast<kx::Ticks>((period + 1) * 10000000 / 60);
        kx::clock::Advance(end - kx::clock::Now());
      }
      ASSERT_GE(pin->completed.size(), 90u);
      const size_t frameSamples = c.frameBytes / 4;
      const LONGLONG first = TimeOf(pin->completed[0]);
      if (fromSystem) {
        EXPECT_EQ(first, 0);
      }
      for (size_t i = 0; i < pin->completed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(IndexAt(pin->completed[i].data, 0), i * frameSamples);
        // System time: the first frame carries no LATENCY (its time is the time base).
        const LONGLONG latency = fromSystem && i == 0 ? 0 : kLatency;
        EXPECT_EQ(TimeOf(pin->completed[i]) - (fromSystem ? 0 : first - kLatency),
                  static_cast<LONGLONG>(i) * 100000 + latency);
        if (i > 0) {
          EXPECT_EQ(pin->completed[i].fieldFlag, kFrameComplete);
        }
      }
      kx::Call([&] { queue->Destroy(); });
      SetTestAudioQueue(pin->AsCapturePin(), nullptr);
      queue = nullptr;
    }
  }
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
  EXPECT_EQ(queue->LostBytes, 10000u);
  // The frame holds the chunk's first bytes and is finished at the next tick; no
  // further frame is taken for the bytes that are gone.
  Tick(3);
  ASSERT_EQ(pin->completed.size(), 1u);
  EXPECT_EQ(pin->completed[0].data, std::vector<UCHAR>(big.begin(), big.begin() + 1920));
  EXPECT_EQ(pin->Outstanding(), 0u);
}

// A chunk whose entry or data cannot be allocated is lost: counted, and its bytes keep
// their place on the timeline, after the bytes queued before it and before the next.
TEST_F(AudioQueueTest, AChunkThatCannotBeQueuedIsCountedAndKeepsItsPlace) {
  for (uint64_t failing : {1u, 2u}) {  // the entry, then the data
    SCOPED_TRACE(failing);
    MakePin(4, 1920);
    Run();
    const std::vector<UCHAR> stream = Pattern(4000);
    Push(std::vector<UCHAR>(stream.begin(), stream.begin() + 1000));
    kx::pool::FailAllocation(failing, AUDIO_QUEUE_POOL_TAG);
    EXPECT_FALSE(queue->Push(stream.data() + 1000, 2000));
    kx::pool::FailAllocation(0);
    Push(std::vector<UCHAR>(stream.begin() + 3000, stream.end()));
    EXPECT_EQ(queue->LostBytes, 2000u);
    EXPECT_EQ(queue->QueuedBytes, 2000u);
    std::vector<UCHAR> out(1000);
    ULONG got = 0;
    ULONGLONG position = ~0ull;
    for (size_t at : {0u, 3000u}) {
      EXPECT_TRUE(queue->Read(out.data(), 1000, &got, &position));
      EXPECT_EQ(position, at);
      EXPECT_EQ(out, std::vector<UCHAR>(stream.begin() + at, stream.begin() + at + 1000));
    }
    kx::Call([&] { queue->Destroy(); });
    SetTestAudioQueue(pin->AsCapturePin(), nullptr);
    queue = nullptr;
  }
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

// A step of a resynchronisation script: push `samples` through the sink, a 10 ms tick,
// a resync, or a check that everything pushed before the last resync has come out.
struct ResyncStep {
  enum What { kPush, kTick, kResync, kOut } what;
  uint32_t samples = 0;
};
constexpr ResyncStep PushOf(uint32_t samples) { return {ResyncStep::kPush, samples}; }
constexpr ResyncStep kTickStep{ResyncStep::kTick};
constexpr ResyncStep kResyncStep{ResyncStep::kResync};
constexpr ResyncStep kOutStep{ResyncStep::kOut};

struct ResyncCase {
  const char* name;
  ULONG frameBytes;
  std::vector<ResyncStep> steps;
};
// The samples of the stretch between two resyncs start at a multiple of this.
constexpr uint32_t kStretch = 1000000;

// The sound queued before a resynchronisation (the carry, chunks, the frame in
// progress) is delivered, in order, nothing of it counted lost: the last frame before
// the point is complete with what it holds (short) at the next tick, whether or not
// sound after the point has come; the first frame after it begins exactly at the point
// and carries the data and time discontinuities; no frame mixes sound from both sides
// and no other frame is flagged or short.
TEST_F(AudioSinkTest, ResyncDeliversWhatWasQueuedBeforeIt) {
  const ResyncCase cases[] = {
      {"the carry", 1920, {PushOf(800), kTickStep, kResyncStep, PushOf(800), PushOf(800), kTickStep, kOutStep}},
      {"the carry and a chunk",
       1920,
       {PushOf(800), kTickStep, PushOf(200), kResyncStep, PushOf(800), PushOf(800), kTickStep, kOutStep, kTickStep}},
      {"at 44.1 kHz", 1764, {PushOf(800), kTickStep, kResyncStep, PushOf(800), PushOf(800), kTickStep, kOutStep}},
      {"at 32 kHz", 1280, {PushOf(800), kTickStep, kResyncStep, PushOf(800), PushOf(800), kTickStep, kOutStep}},
      {"a frame in progress",
       2500,
       {PushOf(480), kTickStep, kResyncStep, PushOf(800), PushOf(800), kTickStep, kOutStep}},
      {"a frame in progress, alone", 2500, {PushOf(480), kTickStep, kResyncStep, kTickStep, kOutStep}},
      {"the tail alone, at the next tick",
       1920,
       {PushOf(800), kTickStep, kResyncStep, kTickStep, kOutStep, PushOf(800), PushOf(800), kTickStep, kTickStep}},
      {"a tail of several frames",
       1920,
       {PushOf(700), PushOf(700), PushOf(700), kResyncStep, PushOf(800), kTickStep, kOutStep}},
      {"a second resync before the first tail is out",
       1920,
       {PushOf(800), kTickStep, kResyncStep, PushOf(300), kResyncStep, PushOf(800), PushOf(800), kTickStep, kOutStep,
        kTickStep}},
      {"two resyncs with nothing between",
       1920,
       {PushOf(800), kTickStep, kResyncStep, kResyncStep, PushOf(800), PushOf(800), kTickStep, kOutStep}},
      {"nothing queued", 1920, {PushOf(480), kTickStep, kResyncStep, PushOf(800), PushOf(800), kTickStep, kTickStep}},
      {"a new sound below a frame", 1920, {PushOf(800), kTickStep, kResyncStep, PushOf(300), kTickStep, kOutStep}},
  };
  for (const ResyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    MakePin(40, c.frameBytes);
    GiveClock();
    sink->Attach(pin->AsCapturePin());
    Run();
    // The samples pushed, by stretch.
    std::vector<std::vector<uint32_t>> stretches(1);
    for (const ResyncStep& step : c.steps) {
      switch (step.what) {
        case ResyncStep::kPush: {
          const uint32_t first = static_cast<uint32_t>((stretches.size() - 1) * kStretch + stretches.back().size());
          const std::vector<UCHAR> bytes = Indexed(first, step.samples);
          sink->Push(bytes.data(), static_cast<ULONG>(bytes.size()), static_cast<ULONG>(bytes.size()));
          for (uint32_t i = 0; i < step.samples; ++i) stretches.back().push_back(first + i);
          break;
        }
        case ResyncStep::kTick:
          Tick();
          break;
        case ResyncStep::kResync:
          sink->RequestResync();
          if (!stretches.back().empty()) stretches.emplace_back();
          break;
        case ResyncStep::kOut: {
          size_t before = 0;
          for (size_t k = 0; k + 1 < stretches.size(); ++k) before += stretches[k].size();
          EXPECT_GE(Delivered().size() / 4, before) << "sound before the last resync still held back";
          break;
        }
      }
    }

    std::vector<uint32_t> expected;
    for (const auto& stretch : stretches) expected.insert(expected.end(), stretch.begin(), stretch.end());
    const std::vector<UCHAR> delivered = Delivered();
    ASSERT_EQ(delivered.size() % 4, 0u);
    ASSERT_LE(delivered.size() / 4, expected.size());
    for (size_t i = 0; i < delivered.size() / 4; ++i)
      ASSERT_EQ(IndexAt(delivered, 4 * i), expected[i]) << "sample " << i;
    EXPECT_GE(delivered.size() / 4, expected.size() - stretches.back().size()) << "sound before a resync lost";
    EXPECT_EQ(queue->LostBytes, 0u);

    for (size_t i = 0; i < pin->completed.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "frame " << i);
      const auto& frame = pin->completed[i];
      ASSERT_GT(frame.dataUsed, 0u);
      const uint32_t first = IndexAt(frame.data, 0), last = IndexAt(frame.data, frame.dataUsed - 4);
      const size_t stretch = first / kStretch;
      EXPECT_EQ(last / kStretch, stretch) << "sound from both sides of a resync";
      const bool begins = stretch > 0 && first == stretches[stretch].front();
      const bool ends = stretch + 1 < stretches.size() && last == stretches[stretch].back();
      const ULONG options = reinterpret_cast<const KSSTREAM_HEADER*>(frame.header.data())->OptionsFlags;
      EXPECT_EQ((options & KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY) != 0, begins);
      EXPECT_EQ((options & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) != 0, begins);
      if (!ends) {
        EXPECT_EQ(frame.dataUsed, c.frameBytes) << "short, not before a resync";
      }
    }
    // Every stretch after a resync begins a frame.
    size_t at = 0;
    std::vector<size_t> starts;
    for (const auto& frame : pin->completed) starts.push_back(at), at += frame.dataUsed / 4;
    size_t stretchStart = 0;
    for (size_t k = 0; k < stretches.size(); ++k) {
      if (k > 0 && stretchStart < at) {
        EXPECT_NE(std::find(starts.begin(), starts.end(), stretchStart), starts.end()) << "stretch " << k;
      }
      stretchStart += stretches[k].size();
    }

    sink->Detach();
    kx::Call([&] { queue->Destroy(); });
    SetTestAudioQueue(pin->AsCapturePin(), nullptr);
    queue = nullptr;
    sink = std::make_unique<CAudioSink>(nullptr);
  }
}

// The client gives no frames while sound after a resync fills the queue past its byte
// limit: the chunk that began at the resync point is dropped for room, and the point
// passes to the oldest chunk kept. What was before it goes out ending at the loss, and
// the frame after is timed afresh.
TEST_F(AudioSinkTest, APointDroppedForRoomPassesToTheOldestChunkKept) {
  MakePin(120, 1920);
  GiveClock();
  sink->Attach(pin->AsCapturePin());
  Run();
  const std::vector<UCHAR> old = Indexed(0, 800);
  sink->Push(old.data(), 3200, 3200);
  Tick();
  ASSERT_EQ(pin->completed.size(), 1u);
  pin->SetFramesLeft(0);
  sink->RequestResync();
  // With the 1280 bytes of the carry, one chunk more than the limit lets in.
  const uint32_t chunks = (kAudioQueueByteLimit - 1280) / 3200 + 1;
  for (uint32_t chunk = 0; chunk < chunks; ++chunk) {
    const std::vector<UCHAR> fresh = Indexed(kStretch + chunk * 800, 800);
    sink->Push(fresh.data(), 3200, 3200);
  }
  ASSERT_EQ(queue->LostBytes, 3200u) << "the resync point's chunk dropped";
  pin->SetFramesLeft(-1);
  Tick();
  ASSERT_GE(pin->completed.size(), 3u);
  EXPECT_EQ(pin->completed[1].data, std::vector<UCHAR>(old.begin() + 1920, old.end()));
  EXPECT_EQ(IndexAt(pin->completed[2].data, 0), kStretch + 800);
  for (size_t i = 1; i < pin->completed.size(); ++i) {
    SCOPED_TRACE(i);
    const ULONG options = reinterpret_cast<const KSSTREAM_HEADER*>(pin->completed[i].header.data())->OptionsFlags;
    EXPECT_EQ((options & KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY) != 0, i == 2);
    EXPECT_EQ((options & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) != 0, i == 2);
  }
}

// Out of RUN a resync drops what was queued, chunks and carry, as the pin gives no
// frame for it; the first frame of the next run carries the discontinuities.
TEST_F(AudioSinkTest, ResyncOutOfRunFlushesChunksAndCarry) {
  MakePin(4, 1920);
  GiveClock();
  sink->Attach(pin->AsCapturePin());
  Run();
  const std::vector<UCHAR> old = Pattern(3200);
  sink->Push(old.data(), 3200, 3200);
  Tick();
  ASSERT_EQ(queue->CarryLeft, 1280u);
  sink->Push(old.data(), 1000, 1000);
  kx::Call([&] { queue->StopDrain(); });

  sink->RequestResync();
  Run();
  const std::vector<UCHAR> fresh = Pattern(2000, 5000);
  sink->Push(fresh.data(), 2000, 2000);
  EXPECT_EQ(queue->CarryLeft, 0u);
  EXPECT_EQ(queue->ChunkCount, 1u);
  EXPECT_EQ(queue->QueuedBytes, 2000u);
  Tick();
  ASSERT_EQ(pin->completed.size(), 2u);
  EXPECT_EQ(pin->completed[1].data, std::vector<UCHAR>(fresh.begin(), fresh.begin() + 1920));
  const ULONG options = reinterpret_cast<const KSSTREAM_HEADER*>(pin->completed[1].header.data())->OptionsFlags;
  EXPECT_NE(options & KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY, 0u);
  EXPECT_NE(options & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY, 0u);
}

// Sample `index` of a test stream, 16-bit stereo little-endian: the right channel
// counts, the left is a function of the count, so a pair is one whole sample only
// when its halves agree.
void PutSample(UCHAR* at, uint16_t index) {
  const uint16_t left = static_cast<uint16_t>(0x4000 + (index * 37 & 0x1FFF));
  const uint16_t right = index;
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
// frames (a client late to return them) for longer than the queue's second of audio:
// the queue drops its oldest chunks for room. A dropped span takes whole samples with
// it: what reaches the frames is whole samples in order, never shifted by the part of
// a sample a span ended in.
TEST_F(AudioSinkTest, SpansDroppedForRoomLeaveWholeSamples) {
  for (ULONG split : {999u, 1602u, 2201u, 3u}) {
    SCOPED_TRACE(split);
    MakePin(40, 1920);
    sink->Attach(pin->AsCapturePin());
    pin->SetFramesLeft(0);
    Run();
    constexpr size_t kBlockSamples = 800;
    for (uint16_t block = 0; block < 80; ++block) {
      const std::vector<UCHAR> bytes = Samples(static_cast<uint16_t>(block * kBlockSamples), kBlockSamples);
      const ULONG size = static_cast<ULONG>(bytes.size());
      sink->Push(bytes.data(), split, size);
      sink->Push(bytes.data() + split, size - split, size - split);
      // 224000 bytes have come by then.
      if (block == 69) pin->SetFramesLeft(-1);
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
