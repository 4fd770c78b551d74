// The capture client's file writers: the video file's header and planes, the audio
// file's header keeping up with its sound, the picture read back by libpng's reader
// and compressed, the colour conversion and the planes' split; that no file appears
// under its name before it is complete, no other capture's sweep ever takes a live
// capture's part, and what a killed capture left is kept as files a player opens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <png.h>

#include "host/capture/output_file.h"
#include "host/capture/picture.h"
#include "host/capture/png_writer.h"
#include "host/capture/wav_writer.h"
#include "host/capture/y4m_writer.h"
#include "tests/host/capture_run.h"
#include "tests/host/host_process.h"

namespace kxcapture {
namespace {

using Bytes = std::vector<uint8_t>;

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/capture-writers-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
  static Bytes Read(const std::string& path) { return kx::test::ReadFile(path); }
  // Every name in the folder (temporary files included).
  size_t Entries() const {
    auto entries = std::filesystem::directory_iterator(dir_);
    return static_cast<size_t>(std::distance(begin(entries), end(entries)));
  }

  std::string dir_;
};

// A YUY2 picture whose every byte tells where it came from: Y = x + 16 * y, U and V
// mark the pixel pair; lines `stride` bytes apart, the padding 0xEE.
Bytes TestYuy2(uint32_t width, uint32_t height, size_t stride) {
  Bytes frame(stride * height, 0xEE);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; x += 2) {
      uint8_t* p = &frame[y * stride + x * 2];
      p[0] = static_cast<uint8_t>(x + 16 * y);
      p[1] = static_cast<uint8_t>(0x80 + x / 2 + y);
      p[2] = static_cast<uint8_t>(x + 1 + 16 * y);
      p[3] = static_cast<uint8_t>(0x20 + x / 2 + y);
    }
  }
  return frame;
}

TEST_F(WriterTest, VideoFileHeaderAndPlanarFramesFollowTheFormat) {
  const struct Row {
    uint32_t width, height, num, den;
    bool interlaced;
    size_t stride;
    const char* header;
  } rows[] = {
      {8, 4, 60, 1, false, 16, "YUV4MPEG2 W8 H4 F60:1 Ip A1:1 C422\n"},
      {6, 2, 30000, 1001, true, 16, "YUV4MPEG2 W6 H2 F30000:1001 It A1:1 C422\n"},  // padded lines
      {2, 1, 25, 1, false, 4, "YUV4MPEG2 W2 H1 F25:1 Ip A1:1 C422\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    std::string path = Path("v.y4m");
    Y4mWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, row.width, row.height, row.num, row.den, row.interlaced, &error)) << error;
    Bytes frame = TestYuy2(row.width, row.height, row.stride);
    ASSERT_TRUE(writer.WriteYuy2(frame.data(), row.stride));
    ASSERT_TRUE(writer.WriteYuy2(frame.data(), row.stride));
    EXPECT_FALSE(Exists(path)) << "not under its name before it is finished";
    ASSERT_TRUE(writer.Finish(&error)) << error;
    EXPECT_EQ(writer.frames(), 2u);

    Bytes file = Read(path);
    const std::string header = row.header;
    ASSERT_GE(file.size(), header.size());
    EXPECT_EQ(std::string(file.begin(), file.begin() + header.size()), header);
    const size_t luma = size_t{row.width} * row.height;
    const size_t frameBytes = 6 + 2 * luma;
    ASSERT_EQ(file.size(), header.size() + 2 * frameBytes);
    for (int f = 0; f < 2; ++f) {
      const uint8_t* p = file.data() + header.size() + f * frameBytes;
      ASSERT_EQ(std::string(p, p + 6), "FRAME\n");
      const uint8_t* y = p + 6;
      const uint8_t* u = y + luma;
      const uint8_t* v = u + luma / 2;
      for (uint32_t line = 0; line < row.height; ++line) {
        for (uint32_t x = 0; x < row.width; ++x) {
          ASSERT_EQ(y[line * row.width + x], static_cast<uint8_t>(x + 16 * line)) << "Y " << x << "," << line;
        }
        for (uint32_t pair = 0; pair < row.width / 2; ++pair) {
          ASSERT_EQ(u[line * row.width / 2 + pair], static_cast<uint8_t>(0x80 + pair + line));
          ASSERT_EQ(v[line * row.width / 2 + pair], static_cast<uint8_t>(0x20 + pair + line));
        }
      }
    }
    ::unlink(path.c_str());
  }
  std::string error;
  Y4mWriter odd;
  EXPECT_FALSE(odd.Open(Path("odd.y4m"), 7, 4, 60, 1, false, &error)) << "4:2:2 needs an even width";
  EXPECT_FALSE(odd.Open(Path("none.y4m"), 8, 4, 0, 1, false, &error));
  EXPECT_EQ(Entries(), 0u);
}

uint32_t Le32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

TEST_F(WriterTest, AudioFileCarriesItsSizesOnceFinished) {
  const struct Row {
    uint32_t rate;
    uint16_t channels, bits;
    std::vector<size_t> writes;
  } rows[] = {
      {48000, 2, 16, {1920, 1920, 640}},
      {44100, 2, 16, {1764}},
      {32000, 1, 8, {3}},  // odd data: the chunk is padded, its size is not
      {48000, 2, 16, {}},  // no sample at all still makes a readable file
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    std::string path = Path("a.wav");
    WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, row.rate, row.channels, row.bits, &error)) << error;
    Bytes expected;
    for (size_t n : row.writes) {
      Bytes samples(n);
      for (size_t i = 0; i < n; ++i) samples[i] = static_cast<uint8_t>(expected.size() + i);
      ASSERT_TRUE(writer.Write(samples.data(), samples.size()));
      expected.insert(expected.end(), samples.begin(), samples.end());
    }
    EXPECT_FALSE(Exists(path));
    ASSERT_TRUE(writer.Finish(&error)) << error;

    Bytes file = Read(path);
    const size_t padded = expected.size() + expected.size() % 2;
    ASSERT_EQ(file.size(), 44 + padded);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
    EXPECT_EQ(Le32(file, 4), 36 + padded);
    EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(Le32(file, 16), 16u);
    EXPECT_EQ(Le16(file, 20), 1u);
    EXPECT_EQ(Le16(file, 22), row.channels);
    EXPECT_EQ(Le32(file, 24), row.rate);
    const uint32_t align = row.channels * row.bits / 8u;
    EXPECT_EQ(Le32(file, 28), row.rate * align);
    EXPECT_EQ(Le16(file, 32), align);
    EXPECT_EQ(Le16(file, 34), row.bits);
    EXPECT_EQ(std::string(file.begin() + 36, file.begin() + 40), "data");
    EXPECT_EQ(Le32(file, 40), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + 44));
    ::unlink(path.c_str());
  }
}

// A capture that ends earlier than it wrote (the source changed under it) cuts both
// files back: the video to its first frames, the sound to its first bytes, each
// finished with its header right and nothing of the cut part left, whatever is
// written after the cut (the sound's pad byte goes at the new end).
TEST_F(WriterTest, FilesCutBackKeepTheirFirstFramesAndSamples) {
  std::string error;
  Y4mWriter video;
  ASSERT_TRUE(video.Open(Path("v.y4m"), 4, 2, 60, 1, false, &error)) << error;
  Bytes frame = TestYuy2(4, 2, 8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(video.WriteYuy2(frame.data(), 8));
  ASSERT_TRUE(video.Truncate(2));
  EXPECT_EQ(video.frames(), 2u);
  EXPECT_FALSE(video.RepeatLast()) << "the frame it holds is no longer the file's last";
  ASSERT_TRUE(video.Truncate(7)) << "nothing to cut";
  ASSERT_TRUE(video.Finish(&error)) << error;
  const std::string header = "YUV4MPEG2 W4 H2 F60:1 Ip A1:1 C422\n";
  EXPECT_EQ(Read(Path("v.y4m")).size(), header.size() + 2 * (6 + 16));

  WavWriter audio;
  ASSERT_TRUE(audio.Open(Path("a.wav"), 8000, 1, 8, &error)) << error;
  Bytes samples(100);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i + 1);
  ASSERT_TRUE(audio.Write(samples.data(), samples.size()));
  ASSERT_TRUE(audio.Truncate(31));
  EXPECT_EQ(audio.dataBytes(), 31u);
  ASSERT_TRUE(audio.Finish(&error)) << error;
  const Bytes wav = Read(Path("a.wav"));
  ASSERT_EQ(wav.size(), 44u + 32) << "31 bytes and the chunk's pad";
  EXPECT_EQ(Le32(wav, 4), 36u + 32);
  EXPECT_EQ(Le32(wav, 40), 31u);
  EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + 31, wav.begin() + 44));
  EXPECT_EQ(wav.back(), 0) << "the pad byte";
}

// ---- the picture read back -----------------------------------------------------

// The RGB pixels of a PNG as libpng's reader gives them; empty with `fault` when it
// cannot read the file.
Bytes DecodePng(const Bytes& file, uint32_t* width, uint32_t* height, std::string* fault) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return *fault = image.message, Bytes{};
  image.format = PNG_FORMAT_RGB;
  Bytes rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return *fault = image.message, Bytes{};
  *width = image.width;
  *height = image.height;
  return rgb;
}

TEST_F(WriterTest, PictureDecodesToThePixelsItWasGiven) {
  // 1x1, small, and past what one deflate block or IDAT chunk of libpng holds.
  const struct Row {
    uint32_t width, height;
  } rows[] = {{1, 1}, {17, 5}, {200, 120}, {1920, 36}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    Bytes rgb(size_t{row.width} * row.height * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::string path = Path("p.png"), error;
    ASSERT_TRUE(WritePng(path, row.width, row.height, rgb.data(), &error)) << error;
    uint32_t width = 0, height = 0;
    std::string fault;
    Bytes decoded = DecodePng(Read(path), &width, &height, &fault);
    EXPECT_EQ(fault, "");
    EXPECT_EQ(width, row.width);
    EXPECT_EQ(height, row.height);
    EXPECT_TRUE(decoded == rgb);
    ::unlink(path.c_str());
  }
  uint8_t pixel[3] = {};
  EXPECT_TRUE(EncodePng(0, 1, pixel).empty());
  EXPECT_TRUE(EncodePng(70000, 1, pixel).empty());
  std::string error;
  EXPECT_FALSE(WritePng(Path("none.png"), 0, 0, pixel, &error));
  EXPECT_EQ(Entries(), 0u);
}

TEST(PictureFile, AFrameOfBarsIsCompressed) {
  // Vertical colour bars at 1920x1080, as the board sends: stored uncompressed they
  // take 6.2 MB.
  const uint32_t width = 1920, height = 1080;
  Bytes rgb(size_t{width} * height * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>((i / 3 % width) / 240 * 32 + i % 3 * 64);
  Bytes png = EncodePng(width, height, rgb.data());
  ASSERT_FALSE(png.empty());
  EXPECT_LT(png.size(), rgb.size() / 20);
  uint32_t w = 0, h = 0;
  std::string fault;
  EXPECT_TRUE(DecodePng(png, &w, &h, &fault) == rgb) << fault;
}

TEST(PictureConversion, StudioRangeColoursBecomeTheirRgb) {
  // BT.601 studio-range codes of full colours.
  const struct Row {
    const char* name;
    uint8_t y, u, v;
    uint8_t r, g, b;
  } rows[] = {
      {"black", 16, 128, 128, 0, 0, 0},     {"white", 235, 128, 128, 255, 255, 255},
      {"grey", 126, 128, 128, 128, 128, 128}, {"red", 81, 90, 240, 255, 0, 0},
      {"green", 145, 54, 34, 0, 255, 0},    {"blue", 41, 240, 110, 0, 0, 255},
      {"below black clamps", 0, 128, 128, 0, 0, 0}, {"above white clamps", 255, 128, 128, 255, 255, 255},
  };
  for (const Row& row : rows) {
    // Two pixels of the colour, then a line of padding that must be skipped.
    const uint8_t yuy2[8] = {row.y, row.u, row.y, row.v, 1, 2, 3, 4};
    uint8_t rgb[6];
    Yuy2ToRgb24(yuy2, sizeof(yuy2), 2, 1, rgb);
    for (int px = 0; px < 2; ++px) {
      EXPECT_NEAR(rgb[px * 3], row.r, 2) << row.name;
      EXPECT_NEAR(rgb[px * 3 + 1], row.g, 2) << row.name;
      EXPECT_NEAR(rgb[px * 3 + 2], row.b, 2) << row.name;
    }
  }
}

TEST(PictureConversion, PlanesSplitFastAsByteByByte) {
  // Widths on and off the vector lengths, lines packed and padded, against the scalar
  // split; nothing is written past a plane's end.
  const struct Row {
    uint32_t width, height;
    size_t pad;  // bytes after each source line
  } rows[] = {{2, 1, 0},  {6, 3, 2},   {14, 2, 0},  {30, 5, 4},   {32, 4, 0},     {34, 3, 12},
              {62, 2, 0}, {66, 7, 64}, {130, 3, 0}, {720, 9, 32}, {1918, 4, 640}, {1920, 6, 0}};
  std::mt19937 rng(5);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height) + " pad " + std::to_string(row.pad));
    const size_t stride = size_t{row.width} * 2 + row.pad;
    Bytes yuy2(stride * row.height);
    for (auto& b : yuy2) b = static_cast<uint8_t>(rng());
    const size_t luma = size_t{row.width} * row.height, guard = 64;
    Bytes fast(2 * luma + guard, 0xA5), scalar(2 * luma + guard, 0xA5);
    Yuy2ToPlanar422(yuy2.data(), stride, row.width, row.height, fast.data(), fast.data() + luma,
                    fast.data() + luma + luma / 2);
    Yuy2ToPlanar422Scalar(yuy2.data(), stride, row.width, row.height, scalar.data(), scalar.data() + luma,
                          scalar.data() + luma + luma / 2);
    EXPECT_TRUE(fast == scalar);
    EXPECT_EQ(std::count(fast.end() - guard, fast.end(), 0xA5), static_cast<long>(guard));
  }
}

TEST_F(WriterTest, AFileDroppedBeforeCommitLeavesNothingBehind) {
  std::string path = Path("x.bin"), error;
  {
    OutputFile file;
    ASSERT_TRUE(file.Open(path, &error)) << error;
    ASSERT_TRUE(file.Write("half", 4));
    EXPECT_EQ(Entries(), 1u) << "the temporary file";
    EXPECT_FALSE(Exists(path));
  }
  EXPECT_EQ(Entries(), 0u);
  {
    // A header rewritten in place, then committed.
    OutputFile file;
    ASSERT_TRUE(file.Open(path, &error));
    ASSERT_TRUE(file.Write("abcdef", 6));
    ASSERT_TRUE(file.WriteAt(2, "XY", 2));
    EXPECT_FALSE(file.WriteAt(5, "XY", 2)) << "past the end is refused";
    EXPECT_FALSE(file.Commit(&error)) << "a failed write fails the file";
  }
  EXPECT_EQ(Entries(), 0u);
  OutputFile file;
  ASSERT_TRUE(file.Open(path, &error));
  ASSERT_TRUE(file.Write("abcdef", 6));
  ASSERT_TRUE(file.WriteAt(2, "XY", 2));
  ASSERT_TRUE(file.Commit(&error)) << error;
  Bytes bytes = Read(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abXYef");
  EXPECT_EQ(Entries(), 1u);
  OutputFile nowhere;
  EXPECT_FALSE(nowhere.Open(Path("missing/dir/x.bin"), &error));
  EXPECT_NE(error.find("missing/dir"), std::string::npos) << error;
}

TEST_F(WriterTest, LinksPlantedInTheFolderAreNeverWrittenThrough) {
  // Another user's file that links in the capture folder point to.
  const std::string victim = Path("victim");
  std::ofstream(victim) << "keep";
  const struct Row {
    const char* name;
    const char* link;  // planted at this name, pointing to the victim
  } rows[] = {
      {"the temporary name", ".x.bin.part"},
      {"the target itself", "x.bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(::symlink(victim.c_str(), Path(row.link).c_str()), 0);
    std::string error;
    OutputFile file;
    ASSERT_TRUE(file.Open(Path("x.bin"), &error)) << error;
    ASSERT_TRUE(file.Write("new", 3));
    ASSERT_TRUE(file.Commit(&error)) << error;
    Bytes kept = Read(victim);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
    Bytes written = Read(Path("x.bin"));
    EXPECT_EQ(std::string(written.begin(), written.end()), "new");
    struct stat info;
    ASSERT_EQ(::lstat(Path("x.bin").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    ::unlink(Path("x.bin").c_str());
    ::unlink(Path(row.link).c_str());
  }
}

// A name another user took in a shared folder (a folder made there) blocks the rename:
// what was written is kept beside it under a name of its own, and the error says where.
TEST_F(WriterTest, ANameTakenByAFolderKeepsTheDataBesideItUnderAnotherName) {
  const struct Row {
    const char* name;
    const char* stem;       // the kept file's name starts so
    const char* extension;  // and ends so
  } rows[] = {
      {"x.bin", "x-", ".bin"},
      {"noext", "noext-", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(std::filesystem::create_directories(Path(row.name)));
    std::ofstream(Path(row.name) + "/theirs") << "theirs";
    std::string error;
    OutputFile file;
    ASSERT_TRUE(file.Open(Path(row.name), &error)) << error;
    ASSERT_TRUE(file.Write("frames", 6));
    EXPECT_FALSE(file.Commit(&error));
    const std::string says = "): it is kept as ";
    const size_t at = error.find(says);
    ASSERT_NE(at, std::string::npos) << error;
    EXPECT_EQ(error.rfind("cannot put " + Path(row.name) + " in place (", 0), 0u) << error;
    const std::string kept = error.substr(at + says.size());
    EXPECT_EQ(kept.rfind(Path(row.stem), 0), 0u) << kept;
    EXPECT_EQ(kept.size(), Path(row.stem).size() + 8 + std::strlen(row.extension)) << kept;
    EXPECT_EQ(kept.substr(kept.size() - std::strlen(row.extension)), row.extension);
    Bytes bytes = Read(kept);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "frames");
    EXPECT_EQ(Entries(), 2u) << "their folder and the kept file, no temporary one";
    EXPECT_TRUE(Exists(Path(row.name) + "/theirs"));
  }
}

// Locks another user holds on the capture's folder and on a part file a killed capture
// left never stop a capture: its files are made and committed, and the stale part that
// user holds stays. (Both waited before; the capture's side runs in a child, so that a
// wait fails the test instead of hanging it.)
TEST_F(WriterTest, LocksAnotherUserHoldsNeverStopAFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string stale = Path(".x.bin.0badc0de.part");
  std::ofstream(stale) << "killed";
  ASSERT_EQ(::chmod(stale.c_str(), 0644), 0);
  kx::test::ChildProcess other(kx::test::kNobody, kx::test::kNobody,
                               [&](const std::function<void()>& ready, const std::function<void()>& wait) {
                                 const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
                                 const int part = ::open(stale.c_str(), O_RDONLY);
                                 const bool held = folder >= 0 && part >= 0 && ::flock(folder, LOCK_EX) == 0 &&
                                                   ::flock(part, LOCK_SH) == 0;
                                 ready();
                                 wait();
                                 return held;
                               });
  ASSERT_TRUE(other.WaitReady(60'000));
  kx::test::ChildProcess capture([&](const std::function<void()>&, const std::function<void()>&) {
    if (!KeepInterruptedParts(dir_, {{"x.bin"}}).empty()) return false;
    std::string error;
    OutputFile file;
    return file.Open(Path("x.bin"), &error) && file.Write("new", 3) && file.Commit(&error);
  });
  EXPECT_TRUE(capture.Finish(60'000)) << "the capture's files went through without waiting";
  EXPECT_TRUE(other.Finish()) << "the other user held both locks";
  Bytes written = Read(Path("x.bin"));
  EXPECT_EQ(std::string(written.begin(), written.end()), "new");
  EXPECT_TRUE(Exists(stale)) << "a part another user holds is not taken for stale";
}

// A file-size limit makes every write past it fail as a full disk does (EFBIG instead
// of ENOSPC), for this process only, without a file system of its own.
class FullDisk {
 public:
  explicit FullDisk(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    old_ = ::signal(SIGXFSZ, SIG_IGN);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_ = SIG_DFL;
};

TEST_F(WriterTest, AFullDiskKeepsTheWholeFramesAndSamplesWrittenWithTheirHeaders) {
  const uint32_t width = 64, height = 48;
  const size_t frameBytes = 6 + size_t{width} * height * 2;
  const std::string header = "YUV4MPEG2 W64 H48 F60:1 Ip A1:1 C422\n";
  Bytes frame = TestYuy2(width, height, width * 2);
  std::string error;
  Y4mWriter video;
  WavWriter audio;
  size_t frames = 0, samples = 0;
  {
    // Room for a little more than 20 frames, and as much audio.
    FullDisk full(header.size() + 20 * frameBytes + frameBytes / 2);
    ASSERT_TRUE(video.Open(Path("v.y4m"), width, height, 60, 1, false, &error)) << error;
    while (frames < 100 && video.WriteYuy2(frame.data(), width * 2)) ++frames;
    ASSERT_TRUE(audio.Open(Path("a.wav"), 48000, 2, 16, &error)) << error;
    Bytes chunk(1922);  // not a whole number of sample frames per write
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i);
    while (samples < 1000 && audio.Write(chunk.data(), chunk.size())) ++samples;
  }
  EXPECT_EQ(frames, 20u);
  EXPECT_TRUE(video.failed());
  EXPECT_FALSE(video.WriteYuy2(frame.data(), width * 2)) << "nothing more after the first failure";
  EXPECT_LT(samples, 1000u);
  ASSERT_TRUE(video.Finish(&error));
  EXPECT_NE(error.find("v.y4m failed: File too large"), std::string::npos) << error;
  ASSERT_TRUE(audio.Finish(&error));
  EXPECT_NE(error.find("a.wav failed: File too large"), std::string::npos) << error;

  // The video file: its header and the frames written whole.
  Bytes file = Read(Path("v.y4m"));
  ASSERT_EQ(file.size(), header.size() + 20 * frameBytes);
  EXPECT_EQ(std::string(file.begin(), file.begin() + header.size()), header);
  for (size_t f = 0; f < 20; ++f) {
    ASSERT_EQ(std::string(file.begin() + header.size() + f * frameBytes, file.begin() + header.size() + f * frameBytes + 6),
              "FRAME\n");
  }
  // The audio file: whole sample frames, its sizes saying how many.
  Bytes wav = Read(Path("a.wav"));
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(Le32(wav, 4), wav.size() - 8);
  EXPECT_EQ(Le32(wav, 40), wav.size() - 44);
  EXPECT_EQ((wav.size() - 44) % 4, 0u);
  EXPECT_GE(wav.size() - 44, samples * 1922 - 4);
  for (size_t i = 44; i < wav.size(); ++i) ASSERT_EQ(wav[i], static_cast<uint8_t>((i - 44) % 1922)) << i;
  EXPECT_EQ(Entries(), 2u) << "no temporary file left";
}

// The kinds of files a capture writes, and how a part of each is mended.
const std::vector<PartKind> kCaptureKinds = {
    {"capture.y4m", Y4mWriter::MendPart}, {"capture.wav", WavWriter::MendPart}, {"frame-0001.png"}};

// A WAV header as WavWriter writes it, with the sizes given.
Bytes WavHeader(uint16_t channels, uint16_t bits, uint32_t riffSize, uint32_t dataSize, uint16_t format = 1) {
  const uint32_t rate = 48000, align = channels * bits / 8u;
  Bytes h(44);
  auto put = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  std::memcpy(h.data(), "RIFF", 4);
  put(4, riffSize, 4);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put(16, 16, 4);
  put(20, format, 2);
  put(22, channels, 2);
  put(24, rate, 4);
  put(28, rate * align, 4);
  put(32, align, 2);
  put(34, bits, 2);
  std::memcpy(h.data() + 36, "data", 4);
  put(40, dataSize, 4);
  return h;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// What a part holds where its capture stopped, and what mending makes of it: the video
// cut to its header and whole frames, up to a frame whose start is not there; the
// sound cut to whole sample frames (an even count of bytes), its header's sizes saying
// so; a part without a header of the writers' own, or with nothing whole after it,
// holds nothing usable.
TEST_F(WriterTest, APartIsMendedToWhatHoldsTogether) {
  const Bytes header = Text("YUV4MPEG2 W4 H2 F60:1 Ip A1:1 C422\n");
  Bytes frame = Text("FRAME\n");
  for (uint8_t i = 0; i < 16; ++i) frame.push_back(static_cast<uint8_t>(0x40 + i));
  const Bytes half(frame.begin(), frame.begin() + 10);
  const Bytes unwritten(frame.size(), 0);
  Bytes samples(1003);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 7 + 1);
  auto first = [&](size_t n) { return Bytes(samples.begin(), samples.begin() + n); };
  const struct Row {
    const char* name;
    PartMender mend;
    Bytes part;
    Mended mended;
    Bytes file;  // what a whole one holds after
  } rows[] = {
      {"an empty video part", Y4mWriter::MendPart, {}, Mended::Empty, {}},
      {"a header cut off", Y4mWriter::MendPart, Text("YUV4MPEG2 W4 H2 F60"), Mended::Empty, {}},
      {"a header and nothing whole", Y4mWriter::MendPart, Cat({header, half}), Mended::Empty, {}},
      {"frames and the start of one", Y4mWriter::MendPart, Cat({header, frame, frame, frame, half}), Mended::Whole,
       Cat({header, frame, frame, frame})},
      {"whole frames", Y4mWriter::MendPart, Cat({header, frame, frame}), Mended::Whole, Cat({header, frame, frame})},
      {"a frame whose start was not written", Y4mWriter::MendPart, Cat({header, frame, unwritten, frame}),
       Mended::Whole, Cat({header, frame})},
      {"another writer's 4:2:0", Y4mWriter::MendPart,
       Cat({Text("YUV4MPEG2 W4 H2 F60:1 Ip A1:1 C420jpeg\n"), frame}), Mended::Empty, {}},
      {"an odd width", Y4mWriter::MendPart, Cat({Text("YUV4MPEG2 W3 H2 F60:1 C422\n"), frame}), Mended::Empty, {}},
      {"a header cut off", WavWriter::MendPart, Bytes(20, 'R'), Mended::Empty, {}},
      {"a header only", WavWriter::MendPart, WavHeader(2, 16, 36, 0), Mended::Empty, {}},
      {"no sizes yet", WavWriter::MendPart, Cat({WavHeader(2, 16, 0, 0), first(1000)}), Mended::Whole,
       Cat({WavHeader(2, 16, 1036, 1000), first(1000)})},
      {"a sample frame cut off", WavWriter::MendPart, Cat({WavHeader(2, 16, 436, 400), first(1003)}), Mended::Whole,
       Cat({WavHeader(2, 16, 1036, 1000), first(1000)})},
      {"an odd count of single bytes", WavWriter::MendPart, Cat({WavHeader(1, 8, 36, 0), first(7)}), Mended::Whole,
       Cat({WavHeader(1, 8, 42, 6), first(6)})},
      {"not PCM", WavWriter::MendPart, Cat({WavHeader(2, 16, 0, 0, 3), first(1000)}), Mended::Empty, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = Path("part");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(row.part.data()), row.part.size());
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(row.mend(fd), row.mended);
    ::close(fd);
    EXPECT_TRUE(Read(path) == (row.mended == Mended::Whole ? row.file : row.part)) << "as it was, when not whole";
  }
}

// A name as a capture's tag gives it: when, in local time.
std::string TagAt(time_t when) {
  struct tm local {};
  char tag[32];
  ::localtime_r(&when, &local);
  std::strftime(tag, sizeof(tag), "%Y%m%d-%H%M%S", &local);
  return tag;
}

// The capture parts in `dir` (".capture.y4m.*.part" and the like), sorted.
std::vector<std::string> PartsIn(const std::string& dir) {
  std::vector<std::string> parts;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.size() == std::string(".capture.y4m.01234567.part").size() && name.rfind(".capture.", 0) == 0) {
      parts.push_back(name);
    }
  }
  std::sort(parts.begin(), parts.end());
  return parts;
}

// What captures killed in the middle of their files left is kept as files a player
// opens, each capture's under one tag (when it last wrote), never over another file,
// in the order the captures wrote; a part with nothing usable goes, as does a picture's
// (written at one go, the video holds it). A live capture's parts, in another process
// or in this one, stay, as do names that are no capture's parts, parts that are no
// plain file of one name (a link, a pipe, another file linked in) and what they lead
// to; the live one's are kept once its process is gone.
TEST_F(WriterTest, PartsOfKilledCapturesAreKeptThoseOfALiveOneStay) {
  auto make = [&](const std::string& name, const Bytes& bytes) {
    std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  const Bytes frame = TestYuy2(4, 2, 8);
  const Bytes samples(1002, 0x33);  // half a sample frame at the end
  // What a capture killed (SIGKILL) in the middle of its files leaves.
  const pid_t killed = ::fork();
  if (killed == 0) {
    Y4mWriter video;
    WavWriter audio;
    std::string error;
    if (!video.Open(Path("capture.y4m"), 4, 2, 60, 1, false, &error) ||
        !audio.Open(Path("capture.wav"), 48000, 2, 16, &error)) {
      ::_exit(1);
    }
    for (int i = 0; i < 3; ++i) video.WriteYuy2(frame.data(), 8);
    audio.Write(samples.data(), samples.size());
    ::kill(::getpid(), SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::vector<std::string> killedParts = PartsIn(dir_);
  ASSERT_EQ(killedParts.size(), 2u);
  const Bytes killedVideo = Read(Path(killedParts[1]));
  const time_t first = 1'700'000'000, later = first + 3600;
  for (const std::string& part : killedParts) {
    const timespec times[2] = {{first, 0}, {first, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path(part).c_str(), times, 0), 0);
  }
  // An earlier killed capture's: a video part with no frame, sound with a header a
  // second behind, a picture's part.
  const std::string header = "YUV4MPEG2 W4 H2 F60:1 Ip A1:1 C422\n";
  make(".capture.y4m.0000000b.part", Text(header));
  make(".capture.wav.0000000b.part", Cat({WavHeader(2, 16, 36, 0), Bytes(400, 0x44)}));
  make(".frame-0001.png.0000000b.part", Text("\x89PNG"));
  for (const char* part : {".capture.y4m.0000000b.part", ".capture.wav.0000000b.part"}) {
    const timespec times[2] = {{later, 0}, {later, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path(part).c_str(), times, 0), 0);
  }
  // Someone's file under the name the killed capture's sound would get.
  make("capture-interrupted-" + TagAt(first) + ".wav", Text("theirs"));
  // A capture that lives on in another process (until it is killed), and one in this
  // process.
  kx::test::ChildProcess live([&](const std::function<void()>& ready, const std::function<void()>& wait) {
    Y4mWriter video;
    std::string error;
    if (!video.Open(Path("capture.y4m"), 4, 2, 60, 1, false, &error) || !video.WriteYuy2(frame.data(), 8)) {
      return false;
    }
    ready();
    wait();
    return true;
  });
  ASSERT_TRUE(live.WaitReady()) << "the other process has its file open";
  OutputFile ours;
  std::string error;
  ASSERT_TRUE(ours.Open(Path("frame-0001.png"), &error)) << error;
  // Names that are not the capture's parts, and parts that are not plain files of one name.
  make(".capture.y4m.part", frame);
  make(".capture.y4m.0123abcdef.part", frame);
  make(".other.bin.0123abcd.part", frame);
  make("capture.y4m", frame);
  const Bytes victimSound = Cat({WavHeader(2, 16, 0, 0), Bytes(10, 1)});
  make("victim", victimSound);
  ASSERT_EQ(::symlink(Path("victim").c_str(), Path(".capture.wav.deadbeef.part").c_str()), 0);
  ASSERT_EQ(::link(Path("victim").c_str(), Path(".capture.wav.0badf00d.part").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path(".capture.wav.feedbeef.part").c_str(), 0600), 0);
  const size_t before = Entries();

  const std::string tag = TagAt(first), laterTag = TagAt(later);
  EXPECT_EQ(KeepInterruptedParts(dir_, kCaptureKinds),
            (std::vector<std::string>{"capture-interrupted-" + tag + ".y4m", "capture-interrupted-" + tag + "-1.wav",
                                      "capture-interrupted-" + laterTag + ".wav"}));
  EXPECT_EQ(Entries(), before - 2) << "the frameless video and the picture of the earlier one went";
  // The killed capture's video: its header and three frames, as they were.
  EXPECT_TRUE(Read(Path("capture-interrupted-" + tag + ".y4m")) == killedVideo);
  EXPECT_EQ(killedVideo.size(), header.size() + 3 * (6 + 16));
  const Bytes sound = Read(Path("capture-interrupted-" + tag + "-1.wav"));
  ASSERT_EQ(sound.size(), 44u + 1000);
  EXPECT_EQ(Le32(sound, 4), 36u + 1000);
  EXPECT_EQ(Le32(sound, 40), 1000u);
  EXPECT_EQ(Le32(Read(Path("capture-interrupted-" + laterTag + ".wav")), 40), 400u);
  EXPECT_EQ(Read(Path("capture-interrupted-" + tag + ".wav")), Text("theirs"));
  EXPECT_TRUE(Read(Path("victim")) == victimSound) << "not cut through the link";
  for (const char* stays : {".capture.y4m.part", ".capture.y4m.0123abcdef.part", ".other.bin.0123abcd.part",
                            "capture.y4m", ".capture.wav.deadbeef.part", ".capture.wav.0badf00d.part",
                            ".capture.wav.feedbeef.part"}) {
    EXPECT_TRUE(Exists(Path(stays))) << stays;
  }
  EXPECT_TRUE(ours.Write("png", 3));
  EXPECT_TRUE(ours.Commit(&error)) << "this process's own file is live: " << error;
  // The live one's part is the only capture part left that is a file; its process
  // gone, it is kept too.
  live.Kill();
  const std::vector<std::string> kept = KeepInterruptedParts(dir_, kCaptureKinds);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].rfind("capture-interrupted-", 0), 0u) << kept[0];
  EXPECT_EQ(Read(Path(kept[0])).size(), header.size() + 6 + 16);
  EXPECT_EQ(PartsIn(dir_), (std::vector<std::string>{".capture.wav.0badf00d.part", ".capture.wav.deadbeef.part",
                                                      ".capture.wav.feedbeef.part"}));
}

// ---- parts and the sweeps of other captures ----------------------------------

// Memory this process and its forked children share (a flag, a count).
template <typename T>
T* SharedWithChildren() {
  void* memory = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : new (memory) T();
}

// Runs `body` in a forked child that stops at each of its system calls, on the way in
// and out, and calls `atStop` at each stop while the child stands still. Whether the
// body returned true; *traced false (and nothing run) where this machine lets no
// process trace another.
constexpr int kCannotTrace = 77;
bool RunStoppingAtEachSystemCall(const std::function<bool()>& body, const std::function<void()>& atStop,
                                 bool* traced) {
  *traced = true;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kCannotTrace);
    ::raise(SIGSTOP);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotTrace) *traced = false;
  if (!WIFSTOPPED(status)) return false;
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  long deliver = 0;
  while (::ptrace(PTRACE_SYSCALL, child, nullptr, deliver) == 0 && ::waitpid(child, &status, 0) == child &&
         WIFSTOPPED(status)) {
    deliver = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      atStop();
    } else {
      deliver = WSTOPSIG(status);
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The parts in `dir` that another process can lock while they are still under their
// name: what a sweep takes for the parts of a capture that is gone. Each with its size.
std::vector<std::pair<std::string, off_t>> UnlockedParts(const std::string& dir) {
  std::vector<std::pair<std::string, off_t>> unlocked;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string path = entry.path();
    if (path.size() < 5 || path.compare(path.size() - 5, 5, ".part") != 0) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat held, named;
    if (fd >= 0 && ::fstat(fd, &held) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
      unlocked.emplace_back(entry.path().filename(), held.st_size);
    }
    if (fd >= 0) ::close(fd);
  }
  return unlocked;
}

// What a capture does with its files, each step's outcome checked: committed (the
// file holds what was written), committed beside a name a folder took, dropped.
bool WriteCommitAndDrop(const std::string& dir) {
  std::string error;
  for (int round = 0; round < 3; ++round) {
    const std::string written = "round " + std::to_string(round);
    OutputFile file;
    if (!file.Open(dir + "/x.bin", &error) || !file.Write(written.data(), written.size()) ||
        !file.WriteAt(0, "R", 1) || !file.Commit(&error)) {
      return false;
    }
    const Bytes bytes = kx::test::ReadFile(dir + "/x.bin");
    if (std::string(bytes.begin(), bytes.end()) != "R" + written.substr(1)) return false;
  }
  {
    OutputFile dropped;
    if (!dropped.Open(dir + "/x.bin", &error) || !dropped.Write("half", 4)) return false;
  }
  // A folder in the way: kept beside it.
  if (::mkdir((dir + "/taken").c_str(), 0777) != 0) return false;
  OutputFile beside;
  return beside.Open(dir + "/taken", &error) && beside.Write("frames", 6) && !beside.Commit(&error) &&
         error.find("it is kept as") != std::string::npos;
}

// At every system call a capture makes, from the moment a part is made until it is
// under its name or gone, another process finds it locked: no sweep can take a live
// capture's part for a killed one's. Where the file system makes no files without a
// name, a part is named before it is locked: a sweep in that instant finds it unlocked
// but empty, and takes it, and the capture makes another.
TEST_F(WriterTest, ASweepingProcessNeverFindsALiveCapturesPartUnlocked) {
  const struct Row {
    const char* name;
    PartCreation creation;
  } rows[] = {{"made without a name", PartCreation::Unnamed}, {"made under its name", PartCreation::Named}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(std::filesystem::create_directories(dir_));
    std::vector<std::pair<std::string, off_t>> found;
    bool swept = false;
    bool traced = true;
    const bool wrote = RunStoppingAtEachSystemCall(
        [&] {
          SetPartCreation(row.creation);
          return WriteCommitAndDrop(dir_);
        },
        [&] {
          for (const auto& part : UnlockedParts(dir_)) found.push_back(part);
          // The first time a part is found unlocked, a sweep takes it.
          if (!found.empty() && !swept) {
            swept = true;
            KeepInterruptedParts(dir_, {{"x.bin"}, {"taken"}});
          }
        },
        &traced);
    if (!traced) GTEST_SKIP() << "this machine lets no process trace another";
    EXPECT_TRUE(wrote) << "every file committed, dropped or kept beside as it should";
    if (row.creation == PartCreation::Unnamed) {
      for (const auto& [name, size] : found) ADD_FAILURE() << name << " (" << size << " bytes) unlocked";
    } else {
      EXPECT_FALSE(found.empty()) << "the instant between its name and its lock";
      for (const auto& [name, size] : found) EXPECT_EQ(size, 0) << name << " unlocked once written to";
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "taken");
    EXPECT_EQ(names[1].rfind("taken-", 0), 0u);
    EXPECT_EQ(names[2], "x.bin");
  }
}

// Two captures in one folder: one finishes its files over and over while the other
// sweeps the folder for killed captures' parts all along. Every file is committed
// under its name, holding what was written, and the sweep finds nothing to keep.
TEST_F(WriterTest, ASweepByAnotherCaptureNeverTakesAFileBeingFinished) {
  struct Sweeps {
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::atomic<long> taken{0};
  };
  Sweeps* sweeps = SharedWithChildren<Sweeps>();
  ASSERT_NE(sweeps, nullptr);
  kx::test::ChildProcess sweeper([&](const std::function<void()>& ready, const std::function<void()>&) {
    ready();
    while (!sweeps->stop) {
      sweeps->taken += KeepInterruptedParts(dir_, kCaptureKinds).size();
      ++sweeps->done;
    }
    return true;
  });
  ASSERT_TRUE(sweeper.WaitReady(60'000));
  constexpr int kRounds = 2'000;
  int lost = 0, wrong = 0;
  std::string error, firstError;
  for (int round = 0; round < kRounds; ++round) {
    // Each round's frame and samples tell it apart.
    const uint8_t mark[4] = {static_cast<uint8_t>(round), static_cast<uint8_t>(round >> 8), 0x80, 0x80};
    Y4mWriter video;
    WavWriter audio;
    bool ok = video.Open(Path("capture.y4m"), 2, 1, 60, 1, false, &error) && video.WriteYuy2(mark, 4) &&
              audio.Open(Path("capture.wav"), 48000, 2, 16, &error) && audio.Write(mark, 4);
    ok = ok && video.Finish(&error);
    ok = audio.Finish(&error) && ok;
    if (!ok) {
      if (lost++ == 0) firstError = error;
      continue;
    }
    const Bytes y4m = Read(Path("capture.y4m")), wav = Read(Path("capture.wav"));
    // The frame's planes: Y0 Y1 U V.
    const uint8_t planes[4] = {mark[0], mark[2], mark[1], mark[3]};
    wrong += y4m.size() < 4 || !std::equal(planes, planes + 4, y4m.end() - 4) || wav.size() != 48 ||
             !std::equal(mark, mark + 4, wav.end() - 4);
  }
  sweeps->stop = true;
  EXPECT_TRUE(sweeper.Finish(60'000));
  EXPECT_GT(sweeps->done, 0);
  EXPECT_EQ(lost, 0) << "of " << kRounds << " rounds; the first: " << firstError;
  EXPECT_EQ(wrong, 0) << "files that do not hold what was written";
  EXPECT_EQ(sweeps->taken, 0);
  EXPECT_EQ(Entries(), 2u) << "the two files, no part";
}

// While it is written the audio file's header says how much sound it holds, to within
// a second: a file cut there (a power cut) opens with all but its last second.
TEST_F(WriterTest, TheAudioFilesHeaderKeepsUpWithItsSound) {
  const struct Row {
    uint32_t rate;
    uint16_t channels, bits;
    size_t chunk;  // bytes a write
  } rows[] = {{48000, 2, 16, 19200}, {44100, 2, 16, 1764 * 3 + 2}, {32000, 1, 8, 3201}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(Path("a.wav"), row.rate, row.channels, row.bits, &error)) << error;
    const uint64_t second = uint64_t{row.rate} * row.channels * row.bits / 8;
    const Bytes samples(row.chunk, 0x11);
    std::string part;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) part = entry.path();
    for (uint64_t written = row.chunk; written < 3 * second; written += row.chunk) {
      ASSERT_TRUE(writer.Write(samples.data(), samples.size()));
      const Bytes file = Read(part);
      ASSERT_EQ(file.size(), 44 + written);
      const uint32_t stated = Le32(file, 40);
      ASSERT_LE(stated, written);
      ASSERT_LT(written - stated, second) << "after " << written << " bytes";
      ASSERT_EQ(stated % (row.channels * row.bits / 8), 0u);
      ASSERT_EQ(Le32(file, 4), 36 + stated + stated % 2);
    }
    writer.Discard();
  }
}

}  // namespace
}  // namespace kxcapture
