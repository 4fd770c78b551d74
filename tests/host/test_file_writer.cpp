// The capture's file writer: while the disk takes nothing, the capture goes on handing
// it frames and sound without waiting; the pin buffers it was given stay with it until
// written, the sound waits in its queue, and once the disk takes writes again every
// byte goes into the files in order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "host/capture/file_writer.h"
#include "tests/host/capture_run.h"

namespace kxcapture {
namespace {

using kx::test::Bytes;

constexpr uint32_t kWidth = 16, kHeight = 8;
constexpr uint64_t kFrameBytes = 6 + kWidth * kHeight * 2;
constexpr size_t kChunk = 480 * 4;  // 10 ms of 48 kHz stereo

// A gate the writer's stall waits on until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable opened;
  bool open = false;
  bool reached = false;
  void Wait() {
    std::unique_lock<std::mutex> lock(m);
    reached = true;
    opened.notify_all();
    opened.wait(lock, [&] { return open; });
  }
  void WaitReached() {
    std::unique_lock<std::mutex> lock(m);
    opened.wait(lock, [&] { return reached; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    opened.notify_all();
  }
};

class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kx-file-writer.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    std::string error;
    ASSERT_TRUE(y4m_.Create(dir_ + "/v.y4m", kWidth, kHeight, false, &error)) << error;
    ASSERT_TRUE(wav_.Open(dir_ + "/a.wav", 48000, 2, 16, &error)) << error;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  Y4mWriter y4m_;
  WavWriter wav_;
};

// Thirty seconds of a disk that takes nothing: every frame and sample handed over
// meanwhile goes in afterwards, the buffers come back only once written, in order.
TEST_F(FileWriterTest, ThirtySecondsOfAStalledDiskLoseNoSampleAndHoldTheBuffers) {
  Gate gate;
  constexpr uint64_t kSeconds = 30;
  const uint64_t soundBytes = kSeconds * 48000 * 4;
  FileWriter writer(&y4m_, dir_ + "/v.y4m", &wav_, dir_ + "/a.wav", kWidth * 2, kFrameBytes, soundBytes,
                    {0, 0, [&] { gate.Wait(); }});
  writer.Header(60, 1, false);
  gate.WaitReached();
  // Pictures numbered by their first byte, in buffers the test keeps.
  constexpr uint32_t kBuffers = 22;
  std::vector<Bytes> buffers(kBuffers, Bytes(kWidth * kHeight * 2));
  for (uint32_t i = 0; i < kBuffers; ++i) {
    buffers[i].assign(buffers[i].size(), static_cast<uint8_t>(i + 1));
    writer.Frame(buffers[i].data(), i);
  }
  const uint64_t repeats = kSeconds * 60 - kBuffers;
  for (uint64_t i = 0; i < repeats; ++i) writer.Repeat();
  // The sound counts its bytes.
  Bytes sound(soundBytes);
  for (size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<uint8_t>(i * 7 + i / 251);
  for (size_t at = 0; at < sound.size(); at += kChunk) ASSERT_TRUE(writer.Sound(sound.data() + at, kChunk)) << at;
  // A queue that holds its most refuses more: what is queued stays whole.
  EXPECT_FALSE(writer.Sound(sound.data(), kChunk));
  std::vector<uint32_t> written;
  writer.Written(&written);
  EXPECT_EQ(written, std::vector<uint32_t>{});
  EXPECT_EQ(writer.buffersHeld(), kBuffers);

  gate.Open();
  writer.Close();
  EXPECT_EQ(writer.failure(), "");
  writer.Written(&written);
  std::vector<uint32_t> order(kBuffers);
  for (uint32_t i = 0; i < kBuffers; ++i) order[i] = i;
  EXPECT_EQ(written, order);
  EXPECT_EQ(writer.buffersHeld(), 0u);
  EXPECT_EQ(writer.bytesWritten(), kSeconds * 60 * kFrameBytes + soundBytes);

  std::string error;
  ASSERT_TRUE(wav_.Finish(&error)) << error;
  ASSERT_TRUE(y4m_.Finish(&error)) << error;
  const Bytes wav = kx::test::ReadFile(dir_ + "/a.wav");
  ASSERT_EQ(wav.size(), 44 + sound.size());
  EXPECT_TRUE(std::equal(sound.begin(), sound.end(), wav.begin() + 44));
  const Bytes y4m = kx::test::ReadFile(dir_ + "/v.y4m");
  const size_t header = y4m.size() - kSeconds * 60 * kFrameBytes;
  ASSERT_LT(header, 64u);
  // Each frame's luma starts 6 bytes in ("FRAME\n"); the last picture repeats.
  for (uint64_t f = 0; f < kSeconds * 60; ++f) {
    const uint8_t expect = static_cast<uint8_t>(std::min<uint64_t>(f, kBuffers - 1) + 1);
    ASSERT_EQ(y4m[header + f * kFrameBytes + 6], expect) << "frame " << f;
  }
}

// A cut keeps what came before it in each file, whatever came after.
TEST_F(FileWriterTest, CutsApplyInTheOrderAsked) {
  FileWriter writer(&y4m_, dir_ + "/v.y4m", &wav_, dir_ + "/a.wav", kWidth * 2, kFrameBytes, 1 << 20, {});
  writer.Header(60, 1, false);
  Bytes picture(kWidth * kHeight * 2, 0x40);
  for (int i = 0; i < 5; ++i) writer.Frame(Bytes(picture));
  writer.CutVideo(3);
  Bytes sound(kChunk, 0x11);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer.Sound(sound.data(), sound.size()));
  writer.CutSound(2 * kChunk);
  writer.Close();
  EXPECT_EQ(writer.failure(), "");
  EXPECT_EQ(y4m_.frames(), 3u);
  EXPECT_EQ(wav_.dataBytes(), 2 * kChunk);
}

}  // namespace
}  // namespace kxcapture
