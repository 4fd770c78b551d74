// Analog sources captured through the driver on the first board: the digitizer object
// detects each source on the simulated digitizer, programs its row, and the video pin
// delivers the source's picture, moved where the row's window lies off the source's
// timing. In virtual time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "driver/source/avs_capture/chips/tvp7002.h"
#include "sim/stream_generator.h"
#include "tests/driver/capture_pin_rig.h"

namespace drivertest {
namespace {

struct AnalogMode {
  const char* name;
  sim::InputKind kind;
  uint32_t width, height;
  uint32_t rateNum, rateDen;
  LONG row;            // the digitizer object's mode
  int32_t shiftX = 0;  // how far the row's window moves the picture
  int32_t shiftY = 0;
};
void PrintTo(const AnalogMode& m, std::ostream* os) { *os << m.name; }

const AnalogMode kModes[] = {
    {"component_720p59_94", sim::InputKind::Component, 1280, 720, 60000, 1001, 4},
    {"component_720p50", sim::InputKind::Component, 1280, 720, 50, 1, 4},
    {"component_1080p59_94", sim::InputKind::Component, 1920, 1080, 60000, 1001, 6},
    {"vga_640x480_60", sim::InputKind::Vga, 640, 480, 60, 1, 7},
    // The row's window starts 8 pixels and 8 lines after the standard timing's active
    // picture: the picture arrives moved up and left, black at its right and bottom.
    {"vga_640x480_72", sim::InputKind::Vga, 640, 480, 72, 1, 8, 8, 8},
    {"vga_800x600_56", sim::InputKind::Vga, 800, 600, 56, 1, 12},
    {"vga_800x600_60", sim::InputKind::Vga, 800, 600, 60, 1, 13},
    {"vga_800x600_85", sim::InputKind::Vga, 800, 600, 85, 1, 17},
    {"vga_1024x768_60", sim::InputKind::Vga, 1024, 768, 60, 1, 19},
    // Row 20 shares its lines and VSYNC width with row 19: the line period tells it.
    {"vga_1024x768_70", sim::InputKind::Vga, 1024, 768, 70, 1, 20},
    {"vga_1024x768_75", sim::InputKind::Vga, 1024, 768, 75, 1, 21},
    {"vga_1024x768_85", sim::InputKind::Vga, 1024, 768, 85, 1, 23},
    {"vga_1280x1024_60", sim::InputKind::Vga, 1280, 1024, 60, 1, 38},
};

class Tvp7002Capture : public CapturePinTest, public ::testing::WithParamInterface<AnalogMode> {};

// Line `y` of frame `frame` as the source's picture (`source`, unmoved) looks through
// a window that moves it by (dx, dy): black beyond the source's edges. The stamp bytes
// at the line's start are left out of the comparison.
std::vector<uint8_t> MovedLine(const sim::StreamConfig& source, uint32_t frame, int32_t y, int32_t dx, int32_t dy) {
  const size_t bytes = sim::BytesPerLine(source);
  std::vector<uint8_t> line(bytes);
  for (size_t i = 0; i + 4 <= bytes; i += 4) {
    const uint8_t black[4] = {16, 128, 16, 128};  // YUY2
    std::memcpy(&line[i], black, 4);
  }
  const int32_t from = y + dy;
  if (from < 0 || from >= static_cast<int32_t>(source.height)) return line;
  const std::vector<uint8_t> picture = sim::PictureLine(source, frame, static_cast<uint32_t>(from));
  for (int32_t x = 0; x < static_cast<int32_t>(source.width); ++x) {
    const int32_t q = x + dx;
    if (q < 0 || q >= static_cast<int32_t>(source.width)) continue;
    // YUY2: the luma of each pixel, the chroma of the even pixel of each pair.
    line[2 * x] = picture[2 * q];
    if (x % 2 == 0) {
      line[2 * x + 1] = picture[2 * (q & ~1) + 1];
      line[2 * x + 3] = picture[2 * (q & ~1) + 3];
    }
  }
  return line;
}

TEST_P(Tvp7002Capture, ThePictureArrives) {
  const AnalogMode& m = GetParam();
  StartRig(0, {DriverData(u"VideoInputPin", 1)});
  ASSERT_NE(device->m_pDigitizer, nullptr);
  sim::InputSignal source = HdmiInput(m.width, m.height, 60, 48000);
  source.kind = m.kind;
  source.refreshNum = m.rateNum;
  source.refreshDen = m.rateDen;
  rig.board->SetInput(source, kx::clock::Now());
  // The first detection tick comes half a second after power-up.
  ASSERT_TRUE(kx::clock::RunUntil([&] { return rig.board->FpgaChip().Input().Present(); }, kx::sec(5)))
      << "no picture; the digitizer object is on row " << device->m_pDigitizer->m_Mode;
  EXPECT_EQ(device->m_pDigitizer->m_Mode, m.row);
  EXPECT_EQ(rig.board->FpgaChip().Input().shiftX, m.shiftX);
  EXPECT_EQ(rig.board->FpgaChip().Input().shiftY, m.shiftY);

  const LONGLONG interval = static_cast<LONGLONG>(10000000ULL * m.rateDen / m.rateNum);
  kshost::Handle pin = Create(ConnectVideo(static_cast<LONG>(m.width), static_cast<LONG>(m.height), interval));
  ASSERT_NE(pin, 0u);
  ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(pin, 30);
  ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  kx::clock::Advance(kx::ms(1000));
  sim::StreamConfig unmoved = rig.board->FpgaChip().Wanted();
  ASSERT_EQ(unmoved.colour, sim::ColourFormat::kYuy2);
  unmoved.shift_x = unmoved.shift_y = 0;
  ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);

  const size_t lineBytes = m.width * 2;
  size_t whole = 0;
  for (const auto& frame : host->TakeCompletedFrames(pin)) {
    const auto* data = static_cast<const uint8_t*>(frame.buffer);
    const std::vector<uint8_t> bytes(data, data + frame.Header().DataUsed);
    const uint32_t number = FrameNumber(bytes);
    if (number == ~0u) continue;  // padded while the stream settles
    ++whole;
    ASSERT_EQ(bytes.size(), lineBytes * m.height);
    for (uint32_t y : {0u, m.height / 2, m.height - 5, m.height - 1}) {
      const std::vector<uint8_t> want = MovedLine(unmoved, number, static_cast<int32_t>(y), m.shiftX, m.shiftY);
      const uint8_t* got = bytes.data() + y * lineBytes;
      ASSERT_TRUE(std::equal(want.begin() + sim::stream::kStampBytes, want.end(), got + sim::stream::kStampBytes))
          << "frame " << number << " line " << y;
    }
  }
  EXPECT_GE(whole, 20u);
  EXPECT_EQ(host->Close(pin, requester), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Modes, Tvp7002Capture, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<AnalogMode>& info) { return info.param.name; });

}  // namespace
}  // namespace drivertest
