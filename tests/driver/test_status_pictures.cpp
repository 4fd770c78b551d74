// Status pictures: the BMP checks, the conversion to packed 4:2:2, loading from the
// drivers directory (the project's own pictures included), and drawing a picture
// centred into frames of each format.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/kernel/kx_files.h"
#include "tests/driver/test_pin.h"

namespace drivertest {
namespace {

namespace fs = std::filesystem;

const char* const kFileNames[kStatusPictureFiles] = {
    "krel_custom_no_signal.bmp",
    "krel_custom_out_of_range.bmp",
    "krel_custom_hdcp_protection.bmp",
    "krel_custom_content_protection.bmp",
};

// Writes x little-endian, as every BMP header field is stored: 0x12345678 at `at` becomes the
// bytes 78 56 34 12.
void Put32(std::vector<UCHAR>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<UCHAR>(x >> (8 * i));
}
void Put16(std::vector<UCHAR>& v, size_t at, uint16_t x) {
  v[at] = static_cast<UCHAR>(x);
  v[at + 1] = static_cast<UCHAR>(x >> 8);
}

// A BMP file: header as stated, `offset` bytes before the pixels, each pixel's
// B, G, R from `pixel(x, y)` with y counted in stored (bottom-up) order.
struct BmpSpec {
  // Written into the header as is, so a negative height gives a top-down BMP and lets the loader's
  // refusal of those be tested.
  int32_t width = 640;
  int32_t height = 480;
  uint16_t bits = 24;
  uint32_t compression = 0;
  // The default 54 is the 14-byte file header plus the 40-byte info header; a larger value leaves
  // a gap that MakeBmp fills with 0xA5.
  uint32_t offset = 54;         // written at byte 10 and used for the layout
  // -1 writes `offset` itself; any other value lies about where the pixels are while they stay at
  // `offset`.
  int64_t statedOffset = -1;    // header value when it differs from the layout
  int64_t truncateTo = -1;      // cut the file to this many bytes
};

// A distinct triple per position lets a check tell which stored pixel a loaded byte came from: (1,
// 0) gives B 1, G 0, R 1, and only the low bytes are kept.
std::vector<UCHAR> PixelValue(int x, int y) {
  return {static_cast<UCHAR>(x), static_cast<UCHAR>(y), static_cast<UCHAR>(x ^ y)};
}

std::vector<UCHAR> MakeBmp(const BmpSpec& s) {
  const size_t bytesPerPixel = s.bits / 8;
  // BMP rows are padded to a multiple of 4 bytes: 640 * 3 = 1920 needs none, while a width of 641
  // would give 1923, rounded up to 1924.
  const size_t rowBytes = (static_cast<size_t>(std::abs(s.width)) * bytesPerPixel + 3) & ~size_t{3};
  const size_t rows = static_cast<size_t>(std::abs(s.height));
  // Bytes the header and pixels do not write keep 0xA5, so a loader reading from the wrong offset
  // gets non-pixel values.
  std::vector<UCHAR> file(s.offset + rowBytes * rows, 0xA5);
  file[0] = 'B';
  file[1] = 'M';
  // The stated file size is the untruncated one, so a cut file still claims its full length.
  Put32(file, 2, static_cast<uint32_t>(file.size()));
  Put32(file, 10, s.statedOffset >= 0 ? static_cast<uint32_t>(s.statedOffset) : s.offset);
  Put32(file, 14, 40);
  Put32(file, 18, static_cast<uint32_t>(s.width));
  Put32(file, 22, static_cast<uint32_t>(s.height));
  Put16(file, 26, 1);
  Put16(file, 28, s.bits);
  Put32(file, 30, s.compression);
  for (size_t y = 0; y < rows; ++y) {
    for (size_t x = 0; x < static_cast<size_t>(std::abs(s.width)); ++x) {
      const auto p = PixelValue(static_cast<int>(x), static_cast<int>(y));
      // With 32 bits the fourth byte repeats B (c % 3 == 0); with 16 bits only B and G are
      // written.
      for (size_t c = 0; c < bytesPerPixel; ++c) file[s.offset + y * rowBytes + x * bytesPerPixel + c] = p[c % 3];
    }
  }
  // Cutting comes last, so the header written above is kept whenever truncateTo is at least 54.
  if (s.truncateTo >= 0) file.resize(static_cast<size_t>(s.truncateTo));
  return file;
}

class StatusPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test runs out of each other's directories; TearDown clears
    // the setting before removing the directory.
    dir = fs::temp_directory_path() / ("kx-pictures-" + std::to_string(getpid()));
    fs::create_directories(dir);
    kx::files::SetDriversDirectory(dir.string());
  }
  void TearDown() override {
    kx::files::SetDriversDirectory("");
    fs::remove_all(dir);
  }
  void Write(const char* name, const std::vector<UCHAR>& bytes) {
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
  }
  void Load() {
    kx::Call([&] { LoadStatusImages(device.get()); });
  }
  PUCHAR Picture(ULONG code, ULONG form) {
    // Pictures are kept flat, kPictureForms slots per status code, so code 2 form 1 is slot 2 *
    // kPictureForms + 1.
    return static_cast<PUCHAR>(device->m_StatusPictures[code * kPictureForms + form]);
  }

  fs::path dir;
  BareDevice device;
};

// ---- reading: which files give a picture ----------------------------------------------

struct ReadCase {
  const char* name;
  BmpSpec spec;
  bool loaded;
  // The width and height the device holds after loading: the header's figures even when the file
  // is refused later, and 0 when it stops before reading them.
  ULONG lastWidth, lastHeight;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// A capture-less lambda converts to this function pointer, so each case names just the one field
// it changes from the defaults.
BmpSpec With(void (*change)(BmpSpec&)) {
  BmpSpec s;
  change(s);
  return s;
}

const ReadCase kRead[] = {
    {"usual_54_byte_header", BmpSpec{}, true, 640, 480},
    {"data_after_a_longer_header", With([](BmpSpec& s) { s.offset = 138; }), true, 640, 480},
    {"bits_32_refused", With([](BmpSpec& s) { s.bits = 32; }), false, 0, 0},
    {"bits_16_refused", With([](BmpSpec& s) { s.bits = 16; }), false, 0, 0},
    {"compressed_refused", With([](BmpSpec& s) { s.compression = 1; }), false, 0, 0},
    {"size_800x600_discarded", With([](BmpSpec& s) { s.width = 800, s.height = 600; }), false, 800, 600},
    {"top_down_refused", With([](BmpSpec& s) { s.height = -480; }), false, 640, static_cast<ULONG>(-480)},
    {"data_cut_short", With([](BmpSpec& s) { s.truncateTo = 54 + 921600 - 1; }), false, 640, 480},
    {"header_only", With([](BmpSpec& s) { s.truncateTo = 54; }), false, 640, 480},
    {"header_cut_short", With([](BmpSpec& s) { s.truncateTo = 53; }), false, 0, 0},
    {"data_offset_past_end", With([](BmpSpec& s) { s.statedOffset = 0x7FFFFFFF; }), false, 640, 480},
    {"data_offset_wraps", With([](BmpSpec& s) { s.statedOffset = 0xFFFFFFF0; }), false, 640, 480},
    {"data_offset_inside_header", With([](BmpSpec& s) { s.statedOffset = 20; }), false, 640, 480},
};

class Read : public StatusPictures, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Read, ChecksTheFileBeforeUsingIt) {
  const ReadCase& c = GetParam();
  Write(kFileNames[kStatusHdcp], MakeBmp(c.spec));
  // Taken before loading, so only what this load allocates under the BMP tag is counted.
  const auto bmpTag = kx::pool::Stats(KREL_BMP_POOL_TAG);
  Load();
  for (ULONG form = 0; form < kPictureForms; ++form) {
    EXPECT_EQ(Picture(kStatusHdcp, form) != nullptr, c.loaded) << "form " << form;
    EXPECT_EQ(Picture(kStatusNoSignal, form), nullptr) << "a missing file gives no picture";
  }
  EXPECT_EQ(device->m_StatusPictureWidth, c.lastWidth);
  EXPECT_EQ(device->m_StatusPictureHeight, c.lastHeight);
  // A refused file leaves nothing of the "PMB " tag behind, and no pixel buffer is
  // allocated before the checks pass (only the header's).
  const auto after = kx::pool::Stats(KREL_BMP_POOL_TAG);
  // A loaded file leaves exactly one live buffer under the BMP tag; a refused one leaves none.
  EXPECT_EQ(after.live - bmpTag.live, c.loaded ? 1 : 0);
  if (!c.loaded) {
    EXPECT_LE(after.total - bmpTag.total, 1);
  }
  if (c.loaded) {
    // The pixels come from the data offset: the first stored pixel is (0, 0).
    const PUCHAR rows = Picture(kStatusHdcp, kPictureBmpRows);
    // (y * 640 + x) * 3 reads the rows in stored, bottom-up order, so stored row y must land at
    // picture row y.
    for (int x : {0, 1, 639}) {
      for (int y : {0, 1, 479}) {
        const auto p = PixelValue(x, y);
        EXPECT_EQ(0, memcmp(rows + (y * 640 + x) * 3, p.data(), 3)) << x << "," << y;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Read, ::testing::ValuesIn(kRead),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusPictures, BlackFrameAndRepeatedLoadsFreeWhatCameBefore) {
  for (ULONG code = 0; code < kStatusPictureFiles; ++code) Write(kFileNames[code], MakeBmp({}));
  const auto before = kx::pool::Stats(KREL_POOL_TAG);
  Load();
  Load();  // a second start: the first start's buffers are freed, not leaked
  const auto* black = static_cast<const UCHAR*>(device->m_BlackFrame);
  ASSERT_NE(black, nullptr);
  // YUY2 black: Y 16 and both chroma 128 in each two-pixel group.
  const UCHAR pattern[4] = {0x10, 0x80, 0x10, 0x80};
  for (size_t at : {size_t{0}, size_t{4}, size_t{kBlackFrameBytes - 4}}) EXPECT_EQ(0, memcmp(black + at, pattern, 4));
  for (ULONG code = 0; code < kStatusPictureFiles; ++code) {
    for (ULONG form = 0; form < kPictureForms; ++form) EXPECT_NE(Picture(code, form), nullptr);
  }
  // Black frame plus three converted forms per picture.
  EXPECT_EQ(kx::pool::Stats(KREL_POOL_TAG).live - before.live, 1 + 3 * 4);
  kx::Call([&] { FreeStatusImages(device.get()); });
  EXPECT_EQ(kx::pool::Stats(KREL_POOL_TAG).live, before.live);
  EXPECT_EQ(kx::pool::Stats(KREL_BMP_POOL_TAG).live, 0);
  for (PVOID p : device->m_StatusPictures) EXPECT_EQ(p, nullptr);
  EXPECT_EQ(device->m_BlackFrame, nullptr);
}

// The file is present, yet at DISPATCH_LEVEL only the black frame is built and no picture is read.
TEST_F(StatusPictures, AbovePassiveOnlyTheBlackFrameIsBuilt) {
  Write(kFileNames[0], MakeBmp({}));
  kx::Call([&] {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LoadStatusImages(device.get());
    KeLowerIrql(old);
  });
  EXPECT_NE(device->m_BlackFrame, nullptr);
  EXPECT_EQ(Picture(0, kPictureYuy2), nullptr);
}

TEST_F(StatusPictures, FailedAllocationsLeaveThePictureAbsent) {
  Write(kFileNames[0], MakeBmp({}));
  // The black frame, then the header, the pixel rows and the three forms of picture 0.
  for (uint64_t k = 1; k <= 6; ++k) {
    SCOPED_TRACE(k);
    kx::pool::FailAllocation(k);
    Load();
    kx::pool::FailAllocation(0);
    const bool complete = Picture(0, kPictureBmpRows) && Picture(0, kPictureYuy2) && Picture(0, kPictureUyvy) &&
                          Picture(0, kPictureYvyu);
    const bool absent = !Picture(0, kPictureBmpRows) && !Picture(0, kPictureYuy2) && !Picture(0, kPictureUyvy) &&
                        !Picture(0, kPictureYvyu);
    // A failure at any step must leave either every form or none.
    EXPECT_TRUE(complete || absent);
    EXPECT_EQ(device->m_BlackFrame == nullptr, k == 1);
    // Frees between rounds so each round's Load starts with nothing allocated.
    kx::Call([&] { FreeStatusImages(device.get()); });
  }
}

// ---- conversion ---------------------------------------------------------------------

struct ColourCase {
  const char* name;
  UCHAR b, g, r;
  UCHAR y, u, v;
};

const ColourCase kColours[] = {
    {"white", 255, 255, 255, 235, 128, 128},
    {"red", 0, 0, 255, 82, 90, 240},
    {"black", 0, 0, 0, 16, 128, 128},
    {"green", 0, 255, 0, 144, 54, 34},
    {"blue", 255, 0, 0, 41, 240, 110},
};

TEST(StatusPictureConversion, Bt601InThreeByteOrders) {
  for (const ColourCase& c : kColours) {
    SCOPED_TRACE(c.name);
    // The first pixel of each pair is the colour, the second grey: its chroma is dropped.
    std::vector<UCHAR> rows(kStatusPictureBmpBytes);
    // A step of 6 covers one pixel pair; 1920 row bytes divide by 6, so no pair crosses a row.
    for (size_t i = 0; i < rows.size(); i += 6) {
      rows[i] = c.b, rows[i + 1] = c.g, rows[i + 2] = c.r;
      rows[i + 3] = rows[i + 4] = rows[i + 5] = 128;
    }
    // The top picture row comes from the last stored row: mark it.
    rows[kStatusPictureBmpBytes - kStatusPictureRowBytes + 3] = 0;
    rows[kStatusPictureBmpBytes - kStatusPictureRowBytes + 4] = 0;
    rows[kStatusPictureBmpBytes - kStatusPictureRowBytes + 5] = 0;
    std::vector<UCHAR> yuy2(kStatusPictureYuvBytes), uyvy(kStatusPictureYuvBytes), yvyu(kStatusPictureYuvBytes);
    StatusPictureYuv out{yuy2.data(), uyvy.data(), yvyu.data()};
    ASSERT_EQ(ConvertBmpToYuv(nullptr, rows.data(), 640, 480, &out), STATUS_SUCCESS);
    // Y of mid grey is about 16 + 219 * 128 / 255 = 125.9, which rounds to 126.
    const UCHAR grey = 126;  // Y of (128, 128, 128)
    // 640 * 2 bytes per row, so this is row 5, and byte 8 is its third four-byte pair.
    const size_t at = 640 * 2 * 5 + 8;  // some pair below the top row
    // Chroma comes from the pair's first pixel only, in the orders Y U Y V, U Y V Y and Y V Y U.
    EXPECT_EQ(std::vector<UCHAR>(yuy2.begin() + at, yuy2.begin() + at + 4), (std::vector<UCHAR>{c.y, c.u, grey, c.v}));
    EXPECT_EQ(std::vector<UCHAR>(uyvy.begin() + at, uyvy.begin() + at + 4), (std::vector<UCHAR>{c.u, c.y, c.v, grey}));
    EXPECT_EQ(std::vector<UCHAR>(yvyu.begin() + at, yvyu.begin() + at + 4), (std::vector<UCHAR>{c.y, c.v, grey, c.u}));
    EXPECT_EQ(yuy2[2], 16) << "top row from the last stored row";
  }
  std::vector<UCHAR> small(100);
  StatusPictureYuv out{small.data(), small.data(), small.data()};
  // The conversion accepts only 640x480; 320x240 is refused with STATUS_INVALID_PARAMETER.
  EXPECT_EQ(ConvertBmpToYuv(nullptr, small.data(), 320, 240, &out), STATUS_INVALID_PARAMETER);
}

// ---- drawing ------------------------------------------------------------------------

struct DrawCase {
  const char* name;
  ULONG width, height, compression;
  ULONG frameSize;      // 0: the format's own size
  ULONG code;
  size_t pictureAt;     // offset of the picture's first byte (SIZE_MAX: none drawn)
  int background;       // expected byte before the picture: -1 untouched
  ULONG form;
};
void PrintTo(const DrawCase& c, std::ostream* os) { *os << c.name; }

constexpr size_t kNone = SIZE_MAX;
const DrawCase kDraw[] = {
    {"yuy2_640x480_at_0", 640, 480, kFourccYuy2, 0, 0, 0, -1, kPictureYuy2},
    {"yuy2_720x480_centred", 720, 480, kFourccYuy2, 0, 1, 2 * 40, 0x80, kPictureYuy2},
    {"yuy2_1080p_centred", 1920, 1080, kFourccYuy2, 0, 2, 2 * (640 + 1920 * 300), 0x80, kPictureYuy2},
    {"rgb_1080p_zeroed_bmp_rows", 1920, 1080, 0, 0, 3, 3 * (640 + 1920 * 300), 0, kPictureBmpRows},
    {"uyvy_not_blacked_own_order", 1280, 720, kFourccUyvy, 0, 0, 2 * (320 + 1280 * 120), 0xEE, kPictureUyvy},
    {"below_640x480_nothing", 640, 360, kFourccYuy2, 0, 0, kNone, 0xEE, kPictureYuy2},
    {"unknown_code_black_only", 1280, 720, kFourccYuy2, 0, 7, kNone, 0x80, kPictureYuy2},
    // Frames smaller than their format: drawing stops at the frame's end.
    {"frame_shorter_than_format", 1920, 1080, kFourccYuy2, 1920 * 400 * 2, 0, 2 * (640 + 1920 * 300), 0x80,
     kPictureYuy2},
    {"frame_ends_inside_a_row", 1920, 1080, 0, 3 * (640 + 1920 * 300) + 100, 1, kNone, 0, kPictureBmpRows},
    // Larger than the black frame: blacked to its end all the same.
    {"yuy2_larger_than_black_frame", 2560, 1600, kFourccYuy2, 0, 0, 2 * (960 + 2560 * 560), 0x80, kPictureYuy2},
};

class Draw : public StatusPictures, public ::testing::WithParamInterface<DrawCase> {};

TEST_P(Draw, CentresThePictureInsideTheFrame) {
  const DrawCase& c = GetParam();
  // The fake pictures below are filled with 0x30 + code * 4 + form, distinct for each code and
  // each of the four forms, so the frame shows which one was drawn.
  Load();  // black frame only: no files
  for (ULONG code = 0; code < kStatusPictureFiles; ++code) {
    for (ULONG form = 0; form < kPictureForms; ++form) {
      const size_t bytes = form == kPictureBmpRows ? kStatusPictureBmpBytes : kStatusPictureYuvBytes;
      const ULONG tag = form == kPictureBmpRows ? KREL_BMP_POOL_TAG : KREL_POOL_TAG;
      auto* p = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, bytes, tag));
      memset(p, 0x30 + code * 4 + form, bytes);
      device->m_StatusPictures[code * kPictureForms + form] = p;
    }
  }
  device->m_NegotiatedWidth = c.width;
  device->m_NegotiatedHeight = c.height;
  device->m_NegotiatedCompression = c.compression;
  // RGB (compression 0) frames take 3 bytes a pixel; the YUV formats take 2.
  const ULONG bpp = c.compression ? 2 : 3;
  const ULONG size = c.frameSize ? c.frameSize : c.width * c.height * bpp;
  std::vector<UCHAR> frame(size, 0xEE);  // exactly the frame: ASan sees any overrun
  DrawStatusPicture(device.get(), frame.data(), size, c.code);

  const UCHAR mark = static_cast<UCHAR>(0x30 + c.code * 4 + c.form);
  if (c.pictureAt != kNone) {
    const size_t line = static_cast<size_t>(c.width) * bpp;
    for (size_t row = 0; row < 480; ++row) {
      const size_t at = c.pictureAt + row * line;
      // A frame shorter than its format ends the check at the last whole picture row.
      if (at + 640 * bpp > size) break;
      ASSERT_EQ(frame[at], mark) << "row " << row;
      ASSERT_EQ(frame[at + 640 * bpp - 1], mark) << "row " << row;
      // The byte just past the row must not carry the mark, so the picture is exactly 640 pixels
      // wide.
      if (c.width > 640 && at + 640 * bpp < size) {
        ASSERT_NE(frame[at + 640 * bpp], mark) << "row " << row;
      }
    }
    if (c.background >= 0) {
      EXPECT_EQ(frame[c.pictureAt - 1], c.background);
    }
  } else {
    for (UCHAR b : frame) ASSERT_NE(b, mark);
  }
  if (c.pictureAt == kNone && c.background >= 0) {
    // frame[1] is a chroma byte in YUY2: 0x80 when blacked, 0xEE when left untouched.
    EXPECT_EQ(frame[1], c.background);
  }
  if (c.compression == kFourccYuy2 && c.width > 640 && c.height >= 480) {  // the right margin is black
    // The last pixel pair of the frame lies in the right margin and must be blacked to Y 16, U
    // 0x80.
    EXPECT_EQ(frame[size - 4], 0x10);
    EXPECT_EQ(frame[size - 3], 0x80);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Draw, ::testing::ValuesIn(kDraw),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the project's own pictures ---------------------------------------------------------

// The build puts them in <build>/drivers; otherwise they are made here by the same script.
fs::path ShippedPictures(const fs::path& scratch) {
  // Three levels up from the test executable is the build directory; /proc/self/exe exists on
  // Linux.
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const fs::path built = exe.parent_path().parent_path().parent_path() / "drivers";
  // Only the first file is looked for; if it is there, the whole directory is used.
  if (fs::exists(built / kFileNames[0])) return built;
  const fs::path script = fs::path(KX_SOURCE_DIR) / "driver" /
                          "status_pictures" / "make_status_pictures.py";
  const std::string command = "python3 '" + script.string() + "' '" + scratch.string() + "'";
  // A failing script fails the test, yet the scratch directory is still returned and loaded.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return scratch;
}

TEST_F(StatusPictures, TheProjectsOwnPicturesLoad) {
  const fs::path from = ShippedPictures(dir);
  // Loading reads from this directory; it is set back to the scratch one before TearDown runs.
  kx::files::SetDriversDirectory(from.string());
  Load();
  for (ULONG code = 0; code < kStatusPictureFiles; ++code) {
    SCOPED_TRACE(kFileNames[code]);
    const PUCHAR yuy2 = Picture(code, kPictureYuy2);
    ASSERT_NE(yuy2, nullptr);
    // White text, a red frame round the edge, black elsewhere.
    int white = 0, black = 0;
    // A step of 4 reads only the first Y of each pair.
    for (size_t i = 0; i < kStatusPictureYuvBytes; i += 4) {
      if (yuy2[i] == 235) ++white;
      if (yuy2[i] == 16) ++black;
    }
    EXPECT_GT(white, 1000);
    EXPECT_GT(black, 100000);
    // The top-left pair must be the red of the border, the same Y 82, U 90, V 240 the conversion
    // test expects for red.
    EXPECT_EQ(yuy2[0], 82);
    EXPECT_EQ(yuy2[1], 90);
    EXPECT_EQ(yuy2[3], 240);
  }
  kx::files::SetDriversDirectory(dir.string());
}

}  // namespace
}  // namespace drivertest
