// The video and VBI pins' format rules: geometry, the ranges a format fits, the
// sixteen frame intervals of intersection, biSizeImage, top-down and target
// rectangles, a format change on a pin with frames out, the blank fill and the
// extended headers.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/driver/capture_pin_rig.h"

namespace drivertest {
namespace {

using kshost::Handle;

// ---- geometry ---------------------------------------------------------------------------

struct GeometryRow {
  const char* name;
  LONG width, height;
  WORD bitCount;
  RECT target;
  LONG expectWidth, expectStride;
};
void PrintTo(const GeometryRow& row, std::ostream* os) { *os << row.name; }
const GeometryRow kGeometry[] = {
    {"yuy2_even", 640, 480, 16, {0, 0, 0, 0}, 640, 1280},
    {"yuy2_odd_width_rounds_up", 721, 480, 16, {0, 0, 0, 0}, 721, 1444},
    {"rgb24", 641, 480, 24, {0, 0, 0, 0}, 641, 1924},
    {"target_gives_the_width", 640, 480, 16, {0, 0, 320, 480}, 320, 1280},
    {"empty_target_ignored", 640, 480, 16, {10, 0, 10, 480}, 640, 1280},
    {"huge_width_clamped", 0x7FFFFFFF, 1, 24, {0, 0, 0, 0}, 0x7FFFFFFF, 0x7FFFFFFF},
};

class Geometry : public ::testing::TestWithParam<GeometryRow> {};

TEST_P(Geometry, StrideFromTheBitmapAndWidthFromTheTarget) {
  const GeometryRow& row = GetParam();
  KS_VIDEOINFOHEADER vih = VideoFormat(row.width, row.height, 333667, row.bitCount,
                                       row.bitCount == 24 ? 0 : kFourccYuy2)
                               .VideoInfoHeader;
  vih.rcTarget = row.target;
  const FrameGeometry g = GetFrameGeometry(vih);
  EXPECT_EQ(g.Width, row.expectWidth);
  EXPECT_EQ(g.Stride, row.expectStride);
  EXPECT_EQ(g.Height, row.height);
  EXPECT_EQ(g.BitCount, row.bitCount);
}

INSTANTIATE_TEST_SUITE_P(Rows, Geometry, ::testing::ValuesIn(kGeometry),
                         [](const auto& info) { return std::string(info.param.name); });

// What the device records of a format's pixels: RGB takes 3 bytes once it has a size.
TEST(FormatBytesPerPixel, ThreeForSizedRgbElseTwo) {
  const struct {
    const char* name;
    LONG width, height;
    WORD bitCount;
    DWORD compression;
    ULONG bytes;
  } rows[] = {
      {"rgb24", 640, 480, 24, 0, 3},
      {"rgb24_top_down", 640, -480, 24, 0, 3},
      {"rgb24_no_width", 0, 480, 24, 0, 2},
      {"rgb24_no_height", 640, 0, 24, 0, 2},
      {"yuy2", 640, 480, 16, kFourccYuy2, 2},
  };
  for (const auto& row : rows) {
    KS_BITMAPINFOHEADER bmi = VideoFormat(640, 480, 333667, row.bitCount, row.compression).VideoInfoHeader.bmiHeader;
    bmi.biWidth = row.width;
    bmi.biHeight = row.height;
    EXPECT_EQ(FormatBytesPerPixel(bmi), row.bytes) << row.name;
  }
}

// A format fits a range by its size on the range's granularity and by its pixel type.
TEST(FormatFitsCaps, SizeOnTheGranularityAndThePixelType) {
  const struct {
    const KS_DATARANGE_VIDEO* range;
    LONG width, height;
    WORD bitCount;
    DWORD compression;
    bool fits;
  } rows[] = {
      {&VideoRangeRows[0], 640, 480, 16, kFourccYuy2, true},
      {&VideoRangeRows[0], 640, -480, 16, kFourccYuy2, true},  // top-down: |height|
      {&VideoRangeRows[0], 641, 480, 16, kFourccYuy2, false},
      {&VideoRangeRows[0], 640, 480, 24, 0, false},
      {&VideoRangeRows[0], 640, 480, 16, kFourccUyvy, false},
      {&VideoRangeCrop625, 88, 72, 16, kFourccYuy2, true},
      {&VideoRangeCrop625, 92, 74, 16, kFourccYuy2, true},   // granularity 4 x 2
      {&VideoRangeCrop625, 90, 72, 16, kFourccYuy2, false},  // off the 4-pixel steps
      {&VideoRangeCrop625, 88, 73, 16, kFourccYuy2, false},
      {&VideoRangeCrop625, 724, 576, 16, kFourccYuy2, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.width << "x" << row.height << " bits " << row.bitCount);
    const KS_VIDEOINFOHEADER vih =
        VideoFormat(row.width, row.height, 400000, row.bitCount, row.compression).VideoInfoHeader;
    EXPECT_EQ(FormatFitsCaps(vih, row.range->VideoInfoHeader, row.range->ConfigCaps) != FALSE, row.fits);
  }
}

// ---- intersection -------------------------------------------------------------------------

// The caller range of a row at a frame interval.
KS_DATARANGE_VIDEO CallerRange(const KS_DATARANGE_VIDEO& row, LONGLONG interval) {
  KS_DATARANGE_VIDEO caller = row;
  caller.VideoInfoHeader.AvgTimePerFrame = interval;
  return caller;
}

NTSTATUS Intersect(const KS_DATARANGE_VIDEO& caller, const KS_DATARANGE_VIDEO& ours, ULONG bufferSize,
                   std::vector<uint8_t>* out, ULONG* size) {
  out->assign(bufferSize, 0xCC);
  *size = 0;
  return VideoPinIntersect(nullptr, nullptr, nullptr, const_cast<PKSDATARANGE>(&caller.DataRange),
                           const_cast<PKSDATARANGE>(&ours.DataRange), bufferSize, out->data(), size);
}

// Every row at each of the sixteen listed intervals and at the analog table's rates
// (56 Hz) gives its format, whatever the row's own interval range.
TEST(VideoIntersect, TheListedAndAnalogIntervalsAtEveryRow) {
  const LONGLONG accepted[] = {117647, 133333, 136986, 138888, 138889, 142857, 166666, 166667, 166833,
                               166834, 200000, 333333, 333667, 400000, 416666, 416667, 178571, 178572};
  for (ULONG r = 0; r < kVideoRowCount; ++r) {
    const KS_DATARANGE_VIDEO& row = VideoRangeRows[r];
    const LONG width = row.VideoInfoHeader.bmiHeader.biWidth, height = row.VideoInfoHeader.bmiHeader.biHeight;
    SCOPED_TRACE(::testing::Message() << "row " << r << " " << width << "x" << height);
    std::vector<uint8_t> out;
    ULONG size = 0;
    for (LONGLONG interval : accepted) {
      ASSERT_EQ(Intersect(CallerRange(row, interval), row, 152, &out, &size), STATUS_SUCCESS) << interval;
      EXPECT_EQ(size, 152u);
      KS_DATAFORMAT_VIDEOINFOHEADER format;
      memcpy(&format, out.data(), sizeof(format));
      EXPECT_EQ(format.DataFormat.FormatSize, 152u);
      EXPECT_EQ(format.VideoInfoHeader.AvgTimePerFrame, interval);
      EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biSizeImage, static_cast<DWORD>(width * 2 * height));
      EXPECT_EQ(format.DataFormat.SampleSize, static_cast<ULONG>(width * 2 * height));
      EXPECT_EQ(memcmp(&format.DataFormat.Specifier, &FORMAT_VideoInfo, sizeof(GUID)), 0);
    }
  }
}

// What a row's caps advertise (MinFrameInterval to MaxFrameInterval) is taken, its
// ends too; beyond them only the listed and analog rates are.
TEST(VideoIntersect, TheIntervalsARowAdvertisesAreTaken) {
  struct Row {
    ULONG row;
    LONGLONG interval;
    bool taken;
  };
  const Row rows[] = {
      // 800x600, 117647 - 666666 (85 to 15 fps)
      {3, 666666, true}, {3, 117647, true}, {3, 333334, true}, {3, 500000, true}, {3, 177777, true},
      {3, 666667, false}, {3, 117646, false}, {3, 100000, false}, {3, 0, false}, {3, -333667, false},
      // 1280x720, 166666 - 666666: 85 Hz is a listed rate, 66.7 Hz none
      {5, 666666, true}, {5, 117647, true}, {5, 150000, false}, {5, 166665, false}, {5, 700000, false},
      // 720x480, 166666 - 333333: 29.97 and 25 Hz are listed
      {1, 250000, true}, {1, 333667, true}, {1, 400000, true}, {1, 333334, false}, {1, 500000, false},
      // 720x576, 200000 - 400000
      {2, 300000, true}, {2, 416667, true}, {2, 500000, false}, {2, 190000, false},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> out;
    ULONG size = 0;
    const KS_DATARANGE_VIDEO& range = VideoRangeRows[row.row];
    EXPECT_EQ(Intersect(CallerRange(range, row.interval), range, 152, &out, &size),
              row.taken ? STATUS_SUCCESS : STATUS_NO_MATCH)
        << "row " << row.row << " at " << row.interval;
  }
}

// The caller's range is checked for size before its fields are read, and its own
// size must be its header's; the buffer is sized before anything is written.
TEST(VideoIntersect, SizesAndMismatches) {
  const KS_DATARANGE_VIDEO& row = VideoRangeRows[5];
  const KS_DATARANGE_VIDEO good = CallerRange(row, 333667);
  std::vector<uint8_t> out;
  ULONG size = 0;
  EXPECT_EQ(Intersect(good, row, 0, &out, &size), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 152u);
  EXPECT_EQ(Intersect(good, row, 151, &out, &size), STATUS_BUFFER_TOO_SMALL);
  for (uint8_t byte : out) ASSERT_EQ(byte, 0xCC);

  KS_DATARANGE_VIDEO caller = good;
  caller.DataRange.FormatSize = 295;
  EXPECT_EQ(Intersect(caller, row, 152, &out, &size), STATUS_INVALID_PARAMETER);
  caller = good;
  caller.VideoInfoHeader.bmiHeader.biSize = 0xFFFFFF80;  // biSize + 256 would wrap to 128
  EXPECT_EQ(Intersect(caller, row, 152, &out, &size), STATUS_INVALID_PARAMETER);
  caller = good;
  caller.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VBI;
  EXPECT_EQ(Intersect(caller, row, 152, &out, &size), STATUS_NO_MATCH);
  caller = good;
  caller.ConfigCaps.MaxFrameInterval += 1;
  EXPECT_EQ(Intersect(caller, row, 152, &out, &size), STATUS_NO_MATCH);
  caller = good;
  caller.bTemporalCompression = 0;
  EXPECT_EQ(Intersect(caller, row, 152, &out, &size), STATUS_NO_MATCH);
  caller = good;
  caller.VideoInfoHeader.bmiHeader.biWidth = 1282;
  EXPECT_EQ(Intersect(caller, row, 152, &out, &size), STATUS_NO_MATCH);
  // A descriptor range too short to be a video range is none.
  KS_DATARANGE_VIDEO shortRange = row;
  shortRange.DataRange.FormatSize = 64;
  EXPECT_EQ(Intersect(good, shortRange, 152, &out, &size), STATUS_NO_MATCH);
}

// Through the layer: a client's range list meets the pin's 13 rows.
TEST_F(CapturePinTest, IntersectionThroughThePinSet) {
  StartRig();
  for (ULONG r : {0u, 5u, 12u}) {
    KS_DATARANGE_VIDEO caller = CallerRange(VideoRangeRows[r], 166667);
    KSP_PIN request{};
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = kRigVideoPin;
    std::vector<uint8_t> property(sizeof(request) + sizeof(KSMULTIPLE_ITEM) + sizeof(caller));
    const KSMULTIPLE_ITEM list = {static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + sizeof(caller)), 1};
    memcpy(property.data(), &request, sizeof(request));
    memcpy(property.data() + sizeof(request), &list, sizeof(list));
    memcpy(property.data() + sizeof(request) + sizeof(list), &caller, sizeof(caller));
    std::vector<uint8_t> data(152);
    uint32_t returned = 0;
    ASSERT_EQ(host->Property(filter, property.data(), static_cast<uint32_t>(property.size()), data.data(),
                             static_cast<uint32_t>(data.size()), &returned, requester),
              STATUS_SUCCESS)
        << "row " << r;
    ASSERT_EQ(returned, 152u);
    // The format it gives makes a pin.
    Handle pin = Create(Connect(kRigVideoPin, data.data(), data.size()));
    EXPECT_NE(pin, 0u);
    EXPECT_EQ(device->m_NegotiatedWidth, static_cast<ULONG>(VideoRangeRows[r].VideoInfoHeader.bmiHeader.biWidth));
    host->Close(pin, requester);
  }
}

// ---- formats at pin creation ---------------------------------------------------------------

struct FormatRow {
  const char* name;
  LONG width, height;
  LONGLONG interval;
  DWORD imageDelta;  // added to the right biSizeImage
  RECT target;
  ULONG formatSize;  // 0: the whole format
  NTSTATUS expect;
};
void PrintTo(const FormatRow& row, std::ostream* os) { *os << row.name; }
const FormatRow kFormats[] = {
    {"row_0", 640, 480, 166667, 0, {0, 0, 0, 0}, 0, STATUS_SUCCESS},
    {"top_down", 640, -480, 166667, 0, {0, 0, 0, 0}, 0, STATUS_SUCCESS},
    {"any_interval_at_creation", 1920, 1080, 5000000, 0, {0, 0, 0, 0}, 0, STATUS_SUCCESS},
    {"target_whole_frame", 1280, 720, 166667, 0, {0, 0, 1280, 720}, 0, STATUS_SUCCESS},
    {"top_down_target", 1280, -720, 166667, 0, {0, 0, 1280, 720}, 0, STATUS_SUCCESS},
    // 640 wide by its target, so it fits row 0, but its lines are 1280 pixels apart.
    {"target_narrower", 1280, 480, 166667, 0, {0, 0, 640, 480}, 0, STATUS_INVALID_PARAMETER},
    {"target_shorter", 1280, 720, 166667, 0, {0, 0, 1280, 360}, 0, STATUS_INVALID_PARAMETER},
    {"target_offset", 1280, 720, 166667, 0, {8, 0, 1288, 720}, 0, STATUS_INVALID_PARAMETER},
    {"image_too_small", 640, 480, 166667, static_cast<DWORD>(-1), {0, 0, 0, 0}, 0, STATUS_INVALID_PARAMETER},
    {"image_too_large", 640, 480, 166667, 2, {0, 0, 0, 0}, 0, STATUS_INVALID_PARAMETER},
    {"size_no_row_has", 641, 480, 166667, 0, {0, 0, 0, 0}, 0, STATUS_NO_MATCH},
    {"header_cut_short", 640, 480, 166667, 0, {0, 0, 0, 0}, 151, STATUS_INVALID_PARAMETER},
};

class PinFormat : public CapturePinTest, public ::testing::WithParamInterface<FormatRow> {};

TEST_P(PinFormat, TheVideoPinTakesOnlyAFormatItCanFill) {
  const FormatRow& row = GetParam();
  StartRig();
  KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormat(row.width, row.height, row.interval);
  format.VideoInfoHeader.bmiHeader.biSizeImage += row.imageDelta;
  format.VideoInfoHeader.rcTarget = row.target;
  if (row.formatSize) format.DataFormat.FormatSize = row.formatSize;
  Handle pin = Create(Connect(kRigVideoPin, &format, row.formatSize ? row.formatSize : sizeof(format)), row.expect);
  if (row.expect != STATUS_SUCCESS) return;
  ASSERT_NE(pin, 0u);
  // The device records the size as negotiated (a top-down height negative), and the
  // pin's frames are the format's size.
  EXPECT_EQ(device->m_NegotiatedHeight, row.height);
  EXPECT_EQ(device->m_BytesPerPixel, 2u);
  kshost::Framing framing;
  ASSERT_EQ(host->PinFraming(pin, &framing), STATUS_SUCCESS);
  EXPECT_EQ(framing.frameBytes, format.VideoInfoHeader.bmiHeader.biSizeImage);
  EXPECT_EQ(framing.frames, device->m_VIDEO_IN_QUEUE);
  // RUN records the absolute size, and the bytes per pixel again.
  device->m_BytesPerPixel = 0;
  ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(device->m_NegotiatedHeight, row.height < 0 ? -row.height : row.height);
  EXPECT_EQ(device->m_BytesPerPixel, 2u);
  ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Rows, PinFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// A format change on an existing pin: refused with frames out, refused when size or
// rate change, taken when only the orientation does; the receiver hears of it.
TEST_F(CapturePinTest, AFormatChangeOnAnExistingPin) {
  StartRig();
  Handle handle = Create(ConnectVideo(640, 480));
  PKSPIN pin = KsPin(handle);
  auto* video = static_cast<CVideoCapturePin*>(Object(handle));
  ASSERT_EQ(Walk(handle, KSSTATE_PAUSE), STATUS_SUCCESS);
  auto change = [&](const KS_DATAFORMAT_VIDEOINFOHEADER& format) {
    KS_DATAFORMAT_VIDEOINFOHEADER old;
    memcpy(&old, pin->ConnectionFormat, sizeof(old));
    memcpy(pin->ConnectionFormat, &format, sizeof(format));
    NTSTATUS status = STATUS_PENDING;
    kx::Call([&] {
      status = VideoPinSetDataFormat(pin, &old.DataFormat, nullptr, pin->Descriptor->PinDescriptor.DataRanges[0],
                                     nullptr);
    });
    if (status != STATUS_SUCCESS) memcpy(pin->ConnectionFormat, &old, sizeof(old));
    return status;
  };

  constexpr LONGLONG kInterval = 166667;  // the pin's
  device->m_pStreamReceiver->m_VideoWriter.m_GeometryChanged = 0;
  EXPECT_EQ(change(VideoFormat(640, 480, kInterval)), STATUS_SUCCESS);
  EXPECT_EQ(device->m_pStreamReceiver->m_VideoWriter.m_GeometryChanged, 1);
  EXPECT_EQ(change(VideoFormat(640, -480, kInterval)), STATUS_SUCCESS);
  EXPECT_EQ(video->m_Geometry.Height, -480);
  const struct {
    const char* name;
    KS_DATAFORMAT_VIDEOINFOHEADER format;
  } refused[] = {
      {"width", VideoFormat(720, 480, kInterval)},
      {"height", VideoFormat(640, 576, kInterval)},
      {"interval", VideoFormat(640, 480, 333667)},
      {"bits", VideoFormat(640, 480, kInterval, 24, 0)},
  };
  for (const auto& row : refused) EXPECT_EQ(change(row.format), STATUS_NO_MATCH) << row.name;
  EXPECT_EQ(video->m_Geometry.Height, -480);

  // A frame out in a writer's hands: no change at all.
  Queue(handle, 1);
  PKSSTREAM_POINTER clone = nullptr;
  kx::Call([&] { clone = video->GetNextFrame(); });
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(change(VideoFormat(640, 480, kInterval)), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(video->m_Geometry.Height, -480);
  ASSERT_EQ(Walk(handle, KSSTATE_STOP), STATUS_SUCCESS);
}

// ---- two connections on one device ------------------------------------------------------------

// A second connection on the rig's device: its own filter, so its own video pin, and an
// unprivileged requester. The board is the second one, whose receiver reports the
// input's size, so a frame whose format the device does not record shows it.
class SharedDevice : public CapturePinTest {
 protected:
  void Start() {
    StartRig(1, {DriverData(u"VideoInputPin", 0)});
    rig.board->SetInput(HdmiInput(1280, 720), kx::clock::Now());
    const auto interfaces = host->EnumerateInterfaces(kPinRigCategory);
    ASSERT_EQ(interfaces.size(), 1u);
    ASSERT_EQ(host->OpenFilter(interfaces[0].devicePath, other, &otherFilter), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (otherFilter) host->Close(otherFilter, other);
    otherFilter = 0;
    CapturePinTest::TearDown();
  }
  NTSTATUS CreateOther(const KS_DATAFORMAT_VIDEOINFOHEADER& format, Handle* pin) {
    const std::vector<uint8_t> connect = Connect(kRigVideoPin, format);
    *pin = 0;
    return host->CreatePin(otherFilter, connect.data(), static_cast<uint32_t>(connect.size()), other, pin);
  }
  // The device's record is the 1280x720 YUY2 format at 60 Hz.
  void ExpectRecordOf720p() const {
    EXPECT_EQ(device->m_NegotiatedWidth, 1280u);
    EXPECT_EQ(device->m_NegotiatedHeight, 720);
    EXPECT_EQ(device->m_NegotiatedCompression, kFourccYuy2);
    EXPECT_EQ(device->m_AvgTimePerFrame, 166667);
    EXPECT_EQ(device->m_BytesPerPixel, 2u);
  }

  kshost::Requester other{"other.exe", false};
  Handle otherFilter = 0;
};

// While one connection's pin streams 720p60, another connection's pin of any other
// size, rate or compression is refused before the device's record changes, and the
// stream goes on with the source's pictures; the same format (in either orientation)
// still makes a pin, which the device then keeps out of its slot.
TEST_F(SharedDevice, AnotherConnectionCannotChangeTheFormatOfARunningStream) {
  Start();
  Handle pin = Create(ConnectVideo(1280, 720));
  ASSERT_NE(pin, 0u);
  ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  Queue(pin, 16);
  size_t others = 0;
  ASSERT_NO_FATAL_FAILURE(UntilSourcePictures(pin, 1280, 720, &others));
  ASSERT_EQ(others, 0u);

  const struct {
    const char* name;
    KS_DATAFORMAT_VIDEOINFOHEADER format;
    NTSTATUS expect;
  } rows[] = {
      {"another_size", VideoFormat(1920, 1080, 166667), STATUS_DEVICE_BUSY},
      {"a_smaller_size", VideoFormat(640, 480, 166667), STATUS_DEVICE_BUSY},
      {"another_rate", VideoFormat(1280, 720, 333667), STATUS_DEVICE_BUSY},
      {"the_same_format", VideoFormat(1280, 720, 166667), STATUS_SUCCESS},
      {"the_same_format_top_down", VideoFormat(1280, -720, 166667), STATUS_SUCCESS},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Handle second = 0;
    EXPECT_EQ(CreateOther(row.format, &second), row.expect);
    ExpectRecordOf720p();
    if (second) {
      // The device has one video slot, and it is taken.
      EXPECT_EQ(host->SetPinState(second, KSSTATE_PAUSE, other), STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(host->Close(second, other), STATUS_SUCCESS);
    }
    kx::clock::Advance(kx::ms(300));
    const size_t source = SourceFrames(pin, 1280, 720, &others);
    EXPECT_GT(source, 0u);
    EXPECT_EQ(others, 0u) << "frames that are not the source's picture";
  }
  ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

// The slot is held from ACQUIRE: a paused pin keeps its format too. Once it stops, the
// other connection's format is taken and recorded.
TEST_F(SharedDevice, APausedPinHoldsItsFormatUntilItStops) {
  Start();
  Handle pin = Create(ConnectVideo(1280, 720));
  ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  Handle second = 0;
  EXPECT_EQ(CreateOther(VideoFormat(1920, 1080, 166667), &second), STATUS_DEVICE_BUSY);
  ExpectRecordOf720p();
  ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(CreateOther(VideoFormat(1920, 1080, 166667), &second), STATUS_SUCCESS);
  EXPECT_EQ(device->m_NegotiatedWidth, 1920u);
  EXPECT_EQ(device->m_NegotiatedHeight, 1080);
  // Now the other connection holds the device: the first one's pin is refused the slot,
  // and the record stays the other one's.
  EXPECT_EQ(host->SetPinState(second, KSSTATE_PAUSE, other), STATUS_SUCCESS);
  EXPECT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(device->m_NegotiatedWidth, 1920u);
  EXPECT_EQ(host->SetPinState(second, KSSTATE_STOP, other), STATUS_SUCCESS);
}

// ---- the blank fill -------------------------------------------------------------------------

struct PadRow {
  const char* name;
  ULONG extent, dataUsed, width;
  ULONG fillFrom;  // the first byte filled
};
void PrintTo(const PadRow& row, std::ostream* os) { *os << row.name; }
const PadRow kPad[] = {
    {"empty_frame", 4096, 0, 64, 0},
    {"backs_up_four_lines", 4096, 2048, 64, 2048 - 512},
    {"unaligned_used_rounds_down", 4096, 2051, 64, 2048 - 512},
    {"near_start_not_backed", 4096, 512, 64, 512},
    {"extent_not_whole_words", 1002, 0, 64, 0},
    {"full_frame_untouched", 4096, 4096, 64, 4096},
    {"used_beyond_extent", 4096, 5000, 64, 4096},
};

class PadFrame : public ::testing::TestWithParam<PadRow> {};

// The fill never writes past FrameExtent (ASan watches the exact buffer), leaves what
// was written before its start and ends with DataUsed = FrameExtent.
TEST_P(PadFrame, FillsFromTheLastLinesToTheEnd) {
  const PadRow& row = GetParam();
  kx::clock::UseVirtualTime();
  TestPin pin(1, 16, kPinKindVideo);
  auto* video = static_cast<CVideoCapturePin*>(pin.Object());
  video->m_Geometry.Width = static_cast<LONG>(row.width);
  std::vector<UCHAR> buffer(row.extent, 0x33);
  KSSTREAM_HEADER header{};
  header.FrameExtent = row.extent;
  header.DataUsed = row.dataUsed;
  header.Data = buffer.data();
  KSSTREAM_POINTER frame{};
  frame.StreamHeader = &header;
  video->PadFrame(&frame);
  EXPECT_EQ(header.DataUsed, row.extent);
  const UCHAR pattern[4] = {0x15, 0x80, 0x15, 0x80};
  for (ULONG i = 0; i < row.extent; ++i) {
    const UCHAR want = i < row.fillFrom ? 0x33 : pattern[(i - row.fillFrom) % 4];
    ASSERT_EQ(buffer[i], want) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PadFrame, ::testing::ValuesIn(kPad),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- extended headers -------------------------------------------------------------------------

// A header too short for the extension gets none and takes no picture number.
TEST(ExtendedHeader, WrittenOnlyIntoAHeaderThatHoldsIt) {
  kx::clock::UseVirtualTime();
  TestPin video(1, 16, kPinKindVideo), vbi(1, 16, kPinKindVbi);
  const struct {
    CCapturePin* pin;
    ULONG size;
    bool written;
  } rows[] = {
      {video.Object(), kVideoStreamHeaderSize - 1, false}, {video.Object(), kVideoStreamHeaderSize, true},
      {vbi.Object(), kVbiStreamHeaderSize - 1, false},     {vbi.Object(), kVbiStreamHeaderSize, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    std::vector<uint8_t> bytes(kVbiStreamHeaderSize, 0xAB);
    auto* header = reinterpret_cast<PKSSTREAM_HEADER>(bytes.data());
    header->Size = row.size;
    const LONGLONG before = row.pin->PictureNumber();
    row.pin->FillExtendedHeader(header, kFrameComplete);
    EXPECT_EQ(row.pin->PictureNumber(), before + (row.written ? 1 : 0));
    ULONG extension;
    memcpy(&extension, bytes.data() + sizeof(KSSTREAM_HEADER), sizeof(extension));
    EXPECT_EQ(extension, row.written ? row.size - sizeof(KSSTREAM_HEADER) : 0xABABABABu);
  }
}

// A tuner change is reported once, with the VBI header of the decoder's standard; the
// frames after it carry the plain field flag.
TEST(ExtendedHeader, ATunerChangeIsReportedOnce) {
  kx::clock::UseVirtualTime();
  TestPin pin(1, 16, kPinKindVbi);
  auto* vbi = static_cast<CVbiPin*>(pin.Object());
  EXPECT_EQ(vbi->m_LinesPerFrame, 24u);
  EXPECT_EQ(vbi->GetLines(), 24u);
  auto fill = [&](ULONG fieldFlag) {
    std::vector<uint8_t> bytes(kVbiStreamHeaderSize, 0);
    reinterpret_cast<PKSSTREAM_HEADER>(bytes.data())->Size = kVbiStreamHeaderSize;
    vbi->FillExtendedHeader(reinterpret_cast<PKSSTREAM_HEADER>(bytes.data()), fieldFlag);
    KS_VBI_FRAME_INFO info;
    memcpy(&info, bytes.data() + sizeof(KSSTREAM_HEADER), sizeof(info));
    return info;
  };
  // A new pin reports its first tuner info.
  KS_VBI_FRAME_INFO info = fill(kFrameComplete);
  EXPECT_EQ(info.dwFrameFlags, 0x32u);
  EXPECT_EQ(info.TvTunerChangeInfo.dwChannel, 4u);
  EXPECT_EQ(info.dwSamplingFrequency, 27000000u);
  EXPECT_EQ(fill(kFrameComplete).dwFrameFlags, KS_VBI_FLAG_FIELD2);
  EXPECT_EQ(fill(0).dwFrameFlags, KS_VBI_FLAG_FIELD1);

  const struct {
    ULONG standard;
    const KS_DATARANGE_VIDEO_VBI* header;
  } standards[] = {{KS_AnalogVideo_PAL_B, &VbiRange625}, {KS_AnalogVideo_NTSC_M, &VbiRange525}};
  for (const auto& s : standards) {
    pin.Object()->m_pDevice->m_DecoderVideoStandard = s.standard;
    vbi->SetTunerChange({1, 44, s.standard, 9});
    info = fill(0);
    EXPECT_EQ(info.dwFrameFlags, 0x31u);
    EXPECT_EQ(info.TvTunerChangeInfo.dwChannel, 9u);
    EXPECT_EQ(info.VBIInfoHeader.StartLine, s.header->VBIInfoHeader.StartLine);
    EXPECT_EQ(info.VBIInfoHeader.BufferSize, s.header->VBIInfoHeader.BufferSize);
    EXPECT_EQ(fill(0).dwFrameFlags, KS_VBI_FLAG_FIELD1);
  }
}

// ---- the VBI pin's formats -----------------------------------------------------------------------

TEST_F(CapturePinTest, TheVbiPinTakesItsRangesLines) {
  StartRig();
  const struct {
    const char* name;
    void (*edit)(KS_DATAFORMAT_VBIINFOHEADER*);
    NTSTATUS expect;
  } rows[] = {
      {"as_the_range", [](KS_DATAFORMAT_VBIINFOHEADER*) {}, STATUS_SUCCESS},
      {"start_line", [](KS_DATAFORMAT_VBIINFOHEADER* f) { f->VBIInfoHeader.StartLine += 1; }, STATUS_NO_MATCH},
      {"samples", [](KS_DATAFORMAT_VBIINFOHEADER* f) { f->VBIInfoHeader.SamplesPerLine = 720; }, STATUS_NO_MATCH},
      {"sample_size", [](KS_DATAFORMAT_VBIINFOHEADER* f) { f->DataFormat.SampleSize += 4; }, STATUS_NO_MATCH},
      {"buffer", [](KS_DATAFORMAT_VBIINFOHEADER* f) { f->VBIInfoHeader.BufferSize += 4; }, STATUS_NO_MATCH},
      {"cut_short", [](KS_DATAFORMAT_VBIINFOHEADER* f) { f->DataFormat.FormatSize = 111; },
       STATUS_INVALID_PARAMETER},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KS_DATAFORMAT_VBIINFOHEADER format = VbiFormat(VbiRange525);
    row.edit(&format);
    Handle pin = Create(Connect(kRigVbiPin, &format, format.DataFormat.FormatSize), row.expect);
    if (pin) {
      kshost::Framing framing;
      ASSERT_EQ(host->PinFraming(pin, &framing), STATUS_SUCCESS);
      EXPECT_EQ(framing.frames, 8u);
      EXPECT_EQ(framing.frameBytes, VbiRange525.VBIInfoHeader.BufferSize);
      EXPECT_EQ(framing.headerBytes, kVbiStreamHeaderSize);
      host->Close(pin, requester);
    }
  }
}

TEST(VbiIntersect, OnlyTheRangeItselfGivesTheFormat) {
  std::vector<uint8_t> out(112, 0xCC);
  ULONG size = 0;
  auto intersect = [&](const KS_DATARANGE_VIDEO_VBI& caller, ULONG buffer) {
    return VbiPinIntersect(nullptr, nullptr, nullptr, const_cast<PKSDATARANGE>(&caller.DataRange),
                           const_cast<PKSDATARANGE>(&VbiRange525.DataRange), buffer, out.data(), &size);
  };
  EXPECT_EQ(intersect(VbiRange525, 0), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 112u);
  EXPECT_EQ(intersect(VbiRange525, 111), STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(intersect(VbiRange525, 112), STATUS_SUCCESS);
  KS_DATAFORMAT_VBIINFOHEADER format;
  memcpy(&format, out.data(), sizeof(format));
  EXPECT_EQ(format.DataFormat.FormatSize, 112u);
  EXPECT_EQ(memcmp(&format.VBIInfoHeader, &VbiRange525.VBIInfoHeader, sizeof(KS_VBIINFOHEADER)), 0);
  EXPECT_EQ(intersect(VbiRange625, 112), STATUS_NO_MATCH);
  KS_DATARANGE_VIDEO_VBI caller = VbiRange525;
  caller.DataRange.FormatSize = 255;
  EXPECT_EQ(intersect(caller, 112), STATUS_NO_MATCH);
  caller = VbiRange525;
  caller.ConfigCaps.OutputGranularityY = 1;
  EXPECT_EQ(intersect(caller, 112), STATUS_NO_MATCH);
}

}  // namespace
}  // namespace drivertest
