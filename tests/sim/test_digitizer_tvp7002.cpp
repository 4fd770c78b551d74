// The first board's analog front end on the simulated board: where the digitizer, the
// amplifier and the codec answer, what the digitizer measures from the input's timing,
// how a wrong power, input mux, sync source or clock setting breaks detection or the
// picture, and the picture the analog path gives the FPGA.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/digitizer_tvp7002.h"
#include "sim/stream_format.h"
#include "sim/stream_generator.h"
#include "tests/sim/analog_path.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::DigitizerTvp7002;
using sim::InputKind;
using sim::InputSignal;

InputSignal Input(InputKind kind, uint32_t w, uint32_t h, bool interlaced, uint32_t num, uint32_t den = 1) {
  InputSignal in;
  in.kind = kind;
  in.width = w;
  in.height = h;
  in.interlaced = interlaced;
  in.refreshNum = num;
  in.refreshDen = den;
  return in;
}

class AnalogFrontEnd : public ::testing::Test {
 protected:
  AnalogFrontEnd() : board_(Config()) {}
  static sim::BoardConfig Config() {
    sim::BoardConfig c;
    c.variant = sim::BoardVariant::First;
    return c;
  }

  bool Write(int bus, uint8_t address8, const Bytes& bytes) {
    return board_.I2c(bus).Transfer(address8 >> 1, bytes.data(), bytes.size(), nullptr, 0, 0);
  }
  Bytes Read(uint8_t reg, size_t n) {
    Bytes b(n);
    if (!board_.I2c(0).Transfer(sim::kDigitizerAddress >> 1, &reg, 1, b.data(), n, 0)) b.clear();
    return b;
  }
  void Set(uint8_t reg, uint8_t value) { ASSERT_TRUE(Write(0, sim::kDigitizerAddress, {reg, value})); }
  uint8_t Status() { return Read(DigitizerTvp7002::kSyncStatus, 1).at(0); }
  uint32_t Lines() {
    const Bytes b = Read(DigitizerTvp7002::kLinesLow, 2);
    return b.at(0) | ((b.at(1) & 0x0F) << 8);
  }

  // The settings the digitizer needs for any input: powered, outputs on, both inputs
  // on channel A, the connector's sync pair.
  void Wake() {
    Set(0x0F, 0x2E);
    Set(0x17, 0x00);
    Set(0x19, 0x00);
    Set(0x1A, 0xC2);
  }
  // Clock and window for `total` pixels per line, `start`..`start + width`, and the
  // vertical offset and blanking per field.
  void Window(uint32_t total, uint8_t vco, uint32_t start, uint32_t width, uint8_t vFront, uint8_t blank) {
    Set(0x01, static_cast<uint8_t>(total >> 4));
    Set(0x02, static_cast<uint8_t>((total & 0x0F) << 4));
    Set(0x03, static_cast<uint8_t>(vco << 6));
    Set(0x40, static_cast<uint8_t>(start));
    Set(0x41, static_cast<uint8_t>(start >> 8));
    Set(0x42, static_cast<uint8_t>(start + width));
    Set(0x43, static_cast<uint8_t>((start + width) >> 8));
    for (uint8_t reg : {0x44, 0x45}) Set(reg, vFront);
    for (uint8_t reg : {0x46, 0x47}) Set(reg, blank);
  }
  void Coefficients(const Bytes& bytes) {
    Bytes w = {DigitizerTvp7002::kCscCoefficients};
    w.insert(w.end(), bytes.begin(), bytes.end());
    ASSERT_TRUE(Write(0, sim::kDigitizerAddress, w));
  }

  DigitizerTvp7002& Chip() { return *board_.Digitizer(); }
  sim::Board board_;
};

using simtest::kBt601;
using simtest::kBt709;

TEST_F(AnalogFrontEnd, ChipsAnswerWhereTheFirstBoardHasThem) {
  EXPECT_TRUE(Write(0, sim::kDigitizerAddress, {0x01, 0x67}));
  EXPECT_TRUE(Write(0, sim::kAmplifierAddress, {0x01, 0x06}));
  EXPECT_TRUE(Write(1, sim::kCodecAddress, {0x03, 0x91}));
  EXPECT_EQ(board_.Codec()->WriteLog().size(), 1u);
  // Past the chips' last registers nothing answers.
  EXPECT_FALSE(Write(0, sim::kDigitizerAddress, {0x60, 0x00}));
  EXPECT_FALSE(Write(0, sim::kAmplifierAddress, {0x08, 0x00}));

  sim::Board second;  // the second variant has neither the digitizer nor the amplifier
  EXPECT_EQ(second.Digitizer(), nullptr);
  EXPECT_EQ(second.Amplifier(), nullptr);
  const uint8_t probe[2] = {0x01, 0x00};
  EXPECT_FALSE(second.I2c(0).Transfer(sim::kDigitizerAddress >> 1, probe, 2, nullptr, 0, 0));
}

TEST_F(AnalogFrontEnd, PowersUpDownAndMeasuresNothingUntilWoken) {
  board_.SetInput(Input(InputKind::Vga, 1280, 1024, false, 60), 0);
  EXPECT_FALSE(Chip().Running());
  EXPECT_EQ(Status(), 0);
  EXPECT_EQ(Lines(), 0u);
  Wake();
  EXPECT_TRUE(Chip().Running());
  EXPECT_EQ(Status(), 0x90);
  EXPECT_EQ(Lines(), 1066u);
  // The measurement registers are the chip's own.
  Set(DigitizerTvp7002::kSyncStatus, 0x00);
  EXPECT_EQ(Status(), 0x90);
}

// Figures from the input's timing: lines per frame (bit 5 of 0x38 for a progressive
// input), VSYNC width, and clocks per line at the measuring clock.
TEST_F(AnalogFrontEnd, MeasuresTheInputsTiming) {
  struct Row {
    InputSignal input;
    uint8_t status;
    uint32_t lines;
    bool progressive;
    uint8_t vsync;
    uint32_t clocks;
  };
  const Row rows[] = {
      {Input(InputKind::Component, 720, 480, true, 60000, 1001), 0x02, 525, false, 3, 409},
      {Input(InputKind::Component, 720, 480, false, 60000, 1001), 0x02, 525, true, 6, 205},
      {Input(InputKind::Component, 1920, 1080, true, 60000, 1001), 0x02, 1125, false, 5, 191},
      // The 50 Hz television lines the driver tells by 0x39: 0xAC, 0xE5, 0x72.
      {Input(InputKind::Component, 1280, 720, false, 50), 0x02, 750, true, 5, 0xAC},
      {Input(InputKind::Component, 1920, 1080, true, 50), 0x02, 1125, false, 5, 0xE5},
      {Input(InputKind::Component, 1920, 1080, false, 50), 0x02, 1125, true, 5, 0x72},
      {Input(InputKind::Vga, 640, 480, false, 60), 0x90, 525, true, 2, 204},
      {Input(InputKind::Vga, 1280, 1024, false, 60), 0x90, 1066, true, 3, 101},
  };
  Wake();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.input.width) + "x" + std::to_string(row.input.height) + " at " +
                 std::to_string(row.input.refreshNum / row.input.refreshDen));
    board_.SetInput(row.input, 0);
    EXPECT_EQ(Status(), row.status);
    const Bytes b = Read(DigitizerTvp7002::kLinesLow, 2);
    EXPECT_EQ(b.at(0) | ((b.at(1) & 0x0F) << 8), row.lines);
    EXPECT_EQ((b.at(1) & 0x20) != 0, row.progressive);
    EXPECT_EQ(Read(DigitizerTvp7002::kVsyncWidth, 1).at(0), row.vsync);
    const Bytes c = Read(DigitizerTvp7002::kClocksLow, 2);
    EXPECT_EQ(c.at(0) | ((c.at(1) & 0x0F) << 8), row.clocks);
  }
  board_.SetInput({}, 0);
  EXPECT_EQ(Status(), 0);
  EXPECT_EQ(Lines(), 0u);
}

// What the driver must set up for the syncs to be seen: a wrong power, input mux or
// sync pair shows no signal and no lines.
TEST_F(AnalogFrontEnd, AWrongPathShowsNoSync) {
  struct Row {
    const char* name;
    InputKind kind;
    uint8_t reg, value;
  };
  const Row rows[] = {
      {"vga_powered_down", InputKind::Vga, 0x0F, 0x2C},
      {"component_powered_down", InputKind::Component, 0x0F, 0x2C},
      {"vga_green_on_channel_b", InputKind::Vga, 0x19, 0x04},
      {"component_sog_on_channel_b", InputKind::Component, 0x19, 0x40},
      {"vga_other_sync_pair", InputKind::Vga, 0x1A, 0xC1},
      {"vga_no_sync_pair", InputKind::Vga, 0x1A, 0xC0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    board_.SetInput(Input(row.kind, 1280, 720, false, 60), 0);
    Wake();
    ASSERT_NE(Status(), 0);
    Set(row.reg, row.value);
    EXPECT_EQ(Status(), 0);
    EXPECT_EQ(Lines(), 0u);
    EXPECT_FALSE(Chip().Output().synced);
  }
  // Component sync rides on Y: the separate sync pair does not matter to it.
  board_.SetInput(Input(InputKind::Component, 1280, 720, false, 60), 0);
  Wake();
  Set(0x1A, 0xC0);
  EXPECT_EQ(Status(), 0x02);
}

// The picture needs the clock, the window, the outputs and the colour conversion right
// for the input; each wrong setting alone spoils it.
TEST_F(AnalogFrontEnd, APictureNeedsClockWindowOutputsAndConversion) {
  const InputSignal vga = Input(InputKind::Vga, 1280, 1024, false, 60);  // 1688 x 1066, 108 MHz
  struct Row {
    const char* name;
    uint8_t reg, value;
  };
  const Row rows[] = {
      {"divider_one_pixel_short", 0x02, 0x70},  // 1687
      {"vco_range_low", 0x03, 0x40},            // 108 MHz is above the low range
      {"vco_range_high", 0x03, 0xC0},           // and below the high one
      {"window_start_late", 0x40, 0x69},
      {"window_stop_early", 0x42, 0x67},
      {"vertical_offset_field_1", 0x45, 0x02},
      {"blanking_field_0", 0x46, 0x2B},
      {"outputs_off", 0x17, 0x01},
      {"conversion_off", 0x18, 0x01},
      {"coefficient_off_by_three", 0x4A, 0xE6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    board_.SetInput(vga, 0);
    Wake();
    Window(1688, 2, 360, 1280, 1, 42);
    Set(0x18, 0x11);
    Coefficients(kBt709);
    ASSERT_TRUE(Chip().Output().Good());
    EXPECT_EQ(Chip().Output().conversion, DigitizerTvp7002::Conversion::Bt709);
    EXPECT_NEAR(Chip().SamplingClockHz(), 108e6, 1);
    Set(row.reg, row.value);
    EXPECT_FALSE(Chip().Output().Good());
  }
  // BT.601 is a conversion too; a component source must not be converted.
  board_.SetInput(vga, 0);
  Coefficients(kBt601);
  EXPECT_EQ(Chip().Output().conversion, DigitizerTvp7002::Conversion::Bt601);
  board_.SetInput(Input(InputKind::Component, 1280, 720, false, 60000, 1001), 0);
  Window(1650, 2, 260, 1280, 5, 30);
  EXPECT_FALSE(Chip().Output().coloursRight);
  Set(0x18, 0x01);
  EXPECT_TRUE(Chip().Output().Good());
}

TEST_F(AnalogFrontEnd, AmplifierReportsTheKindItIsSetFor) {
  sim::AmplifierThs7347& amp = *board_.Amplifier();
  EXPECT_EQ(amp.Setting(), InputKind::None);
  for (uint8_t reg : {1, 2, 3}) ASSERT_TRUE(Write(0, sim::kAmplifierAddress, {reg, 0x06}));
  EXPECT_EQ(amp.Setting(), InputKind::None);  // the sync channel is not set yet
  ASSERT_TRUE(Write(0, sim::kAmplifierAddress, {0x04, 0x61}));
  EXPECT_EQ(amp.Setting(), InputKind::Vga);
  ASSERT_TRUE(Write(0, sim::kAmplifierAddress, {0x02, 0x04}));
  EXPECT_EQ(amp.Setting(), InputKind::None);  // channels disagree
  ASSERT_TRUE(Write(0, sim::kAmplifierAddress, {0x01, 0x04, 0x04, 0x04}));
  EXPECT_EQ(amp.Setting(), InputKind::Component);
  EXPECT_EQ(amp.WriteLog().size(), 8u);
}

// ---- the analog path to the FPGA --------------------------------------------------

class AnalogPath : public AnalogFrontEnd {
 protected:
  AnalogPath() : host_(board_) {}
  const InputSignal& Fpga() { return board_.FpgaChip().Input(); }
  simtest::BoardHost host_;
};

// Set up to fit, the path hands the FPGA the source's picture at its size and rate
// (the FPGA streams it); before the driver sets it up there is nothing.
TEST_F(AnalogPath, CarriesTheSourcesPictureOnceSetUpToFitIt) {
  struct Row {
    const char* name;
    InputSignal input;
    sim::SourceColour colour;  // what leaves the digitizer
  };
  const InputSignal component = Input(InputKind::Component, 1280, 720, false, 60);
  const Row rows[] = {
      {"component_720p60", component, component.colour},
      {"component_1080i59.94", Input(InputKind::Component, 1920, 1080, true, 60000, 1001), component.colour},
      {"vga_1280x1024_60", Input(InputKind::Vga, 1280, 1024, false, 60), sim::SourceColour::YCbCr709},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    board_.SetInput(row.input, host_.now);
    ASSERT_TRUE(host_.SetGpio(simtest::kInputSelectGpio, 1, 1));
    EXPECT_FALSE(Fpga().Present()) << "the digitizer and the amplifier are not set up yet";
    ASSERT_TRUE(simtest::FitAnalogPath(host_, row.input));
    ASSERT_TRUE(Chip().Output().Good());
    InputSignal want = row.input;
    want.colour = row.colour;
    EXPECT_EQ(Fpga(), want);
    const sim::StreamConfig stream = board_.FpgaChip().Wanted();
    EXPECT_EQ(stream.width, row.input.width);
    EXPECT_EQ(stream.height, row.input.height);
    EXPECT_EQ(stream.interlaced, row.input.interlaced);
    // At the rate of the source's timing, its clock over its totals (1280x1024 at
    // "60" Hz runs at 60.02), as the receivers measure it. The timing's clock is in
    // whole Hz, so a 59.94 Hz one gives that rate to within 1e-7.
    const sim::VideoTiming timing = sim::TimingOf(row.input);
    const double timingRate = static_cast<double>(timing.pixelClockHz) * (row.input.interlaced ? 2 : 1) /
                              (static_cast<double>(timing.hTotal) * timing.vTotal);
    EXPECT_NEAR(static_cast<double>(stream.refresh_num) / stream.refresh_den, timingRate, timingRate * 1e-7);
    // Powered down as the driver leaves it at power-down: the picture goes.
    Set(0x0F, 0x2C);
    EXPECT_FALSE(Fpga().Present());
  }
}

// Any one setting that does not fit the source stops the picture at once, whether it
// arrives through the bridge or straight on the bus; setting it right brings it back.
TEST_F(AnalogPath, GivesNoVideoWhileAnySettingMisfits) {
  enum class Target { Digitizer, Amplifier, InputSelect };
  struct Row {
    const char* name;
    InputSignal input;
    Target target;
    uint8_t reg, value;  // InputSelect: value is the line's level
  };
  const InputSignal component = Input(InputKind::Component, 1280, 720, false, 60);  // 1650 pixels per line
  const InputSignal vga = Input(InputKind::Vga, 1280, 1024, false, 60);
  const Row rows[] = {
      {"pll_divider_one_short", component, Target::Digitizer, 0x02, 0x10},
      {"pll_divider_high_byte", vga, Target::Digitizer, 0x01, 0x68},
      {"outputs_off", component, Target::Digitizer, 0x17, 0x01},
      {"powered_down", vga, Target::Digitizer, 0x0F, 0x2C},
      {"vga_other_sync_pair", vga, Target::Digitizer, 0x1A, 0xC1},
      {"component_sync_on_green_on_channel_b", component, Target::Digitizer, 0x19, 0x40},
      {"window_one_pixel_late", component, Target::Digitizer, 0x40, 0x05},
      {"vga_not_converted", vga, Target::Digitizer, 0x18, 0x01},
      {"amplifier_set_for_rgb", component, Target::Amplifier, 0x02, 0x06},
      {"amplifier_sync_channel", vga, Target::Amplifier, 0x04, 0x00},
      {"input_select_hdmi", component, Target::InputSelect, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    board_.SetInput(row.input, host_.now);
    ASSERT_TRUE(simtest::FitAnalogPath(host_, row.input));
    ASSERT_TRUE(Fpga().Present());
    switch (row.target) {
      case Target::Digitizer: Set(row.reg, row.value); break;
      case Target::Amplifier: ASSERT_TRUE(Write(0, sim::kAmplifierAddress, {row.reg, row.value})); break;
      case Target::InputSelect: ASSERT_TRUE(host_.SetGpio(simtest::kInputSelectGpio, 1, row.value)); break;
    }
    EXPECT_FALSE(Fpga().Present());
    EXPECT_FALSE(board_.FpgaChip().Wanted().input_present);
    ASSERT_TRUE(simtest::FitAnalogPath(host_, row.input));
    EXPECT_EQ(Fpga().width, row.input.width);
  }
}

// A window of the source's size placed off its timing samples the picture moved, as the
// chip does: the FPGA gets it moved by as many pixels and lines as the window starts
// late (negative: early). A window of another size, or one that leaves the line or
// misses the picture, gives none.
TEST_F(AnalogPath, AWindowOffTheTimingMovesThePicture) {
  const InputSignal vga = Input(InputKind::Vga, 1280, 1024, false, 60);  // 1688 x 1066, window 360, offset 1
  const InputSignal i1080 = Input(InputKind::Component, 1920, 1080, true, 60000, 1001);  // 2200, window 192, 2
  const InputSignal i480 = Input(InputKind::Component, 720, 480, true, 60000, 1001);  // 240 lines a field
  struct Row {
    const char* name;
    InputSignal input;
    uint32_t start;       // 0x40..0x43: start, start + width
    uint8_t offset;       // 0x44 and 0x45
    bool picture;
    int32_t dx, dy;
  };
  const Row rows[] = {
      {"as_the_timing", vga, 360, 1, true, 0, 0},
      {"eight_pixels_late", vga, 368, 1, true, 8, 0},
      {"three_pixels_early", vga, 357, 1, true, -3, 0},
      {"starting_in_the_sync", vga, 10, 1, true, -350, 0},
      {"a_line_late", vga, 360, 0, true, 0, 1},  // blanking begins a line later before VSYNC
      {"late_both_ways", vga, 368, 0, true, 8, 1},
      // Field lines count twice in the frame.
      {"interlaced_field_line_early", i1080, 192, 3, true, 0, -2},
      {"past_the_line_end", vga, 409, 1, false, 0, 0},
      {"missing_the_picture", i480, 119, 250, false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    board_.SetInput(row.input, host_.now);
    ASSERT_TRUE(simtest::FitAnalogPath(host_, row.input));
    ASSERT_EQ(Fpga().shiftX, 0);
    const uint32_t stop = row.start + row.input.width;
    ASSERT_TRUE(host_.I2cWrite(0, sim::kDigitizerAddress,
                               {DigitizerTvp7002::kWindowStartLow, static_cast<uint8_t>(row.start),
                                static_cast<uint8_t>(row.start >> 8), static_cast<uint8_t>(stop),
                                static_cast<uint8_t>(stop >> 8), row.offset, row.offset}));
    const DigitizerTvp7002::Picture p = Chip().Output();
    EXPECT_EQ(p.windowRight, row.dx == 0 && row.dy == 0 && row.picture);
    ASSERT_EQ(Fpga().Present(), row.picture);
    if (!row.picture) continue;
    EXPECT_EQ(Fpga().shiftX, row.dx);
    EXPECT_EQ(Fpga().shiftY, row.dy);
    const sim::StreamConfig stream = board_.FpgaChip().Wanted();
    EXPECT_EQ(stream.shift_x, row.dx);
    EXPECT_EQ(stream.shift_y, row.dy);
    EXPECT_EQ(stream.width, row.input.width) << "the picture keeps its size";
  }
}

// The FPGA streams a moved picture as the source's, moved: line y column x is the
// source's line y + dy column x + dx, black beyond its edges; 4:2:2 takes a pair's
// chroma from its even pixel. The internal test pattern is never moved.
TEST(MovedPicture, IsTheSourcesPictureMovedWithBlackEdges) {
  using sim::ColourFormat;
  struct Row {
    ColourFormat colour;
    int32_t dx, dy;
  };
  const Row rows[] = {{ColourFormat::kYuy2, 8, 8},    {ColourFormat::kYuy2, -3, 0}, {ColourFormat::kUyvy, 5, -2},
                      {ColourFormat::kRgb24, -7, 3},  {ColourFormat::kRgb24, 0, 1}, {ColourFormat::kYuy2, 700, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << int(row.colour) << " moved " << row.dx << ", " << row.dy);
    sim::StreamConfig source;
    source.width = 640;
    source.height = 48;
    source.colour = row.colour;
    source.input_present = true;
    sim::StreamConfig moved = source;
    moved.shift_x = row.dx;
    moved.shift_y = row.dy;
    const bool rgb = row.colour == ColourFormat::kRgb24;
    const size_t px = rgb ? 3 : 2;
    // The source's pixel x of a line as three bytes: B G R, or Y and the pair's chroma.
    auto pixel = [&](const Bytes& line, int32_t x) {
      if (rgb) return Bytes(line.begin() + 3 * x, line.begin() + 3 * x + 3);
      const size_t pair = static_cast<size_t>(x / 2) * 4;
      const bool yuy2 = row.colour == ColourFormat::kYuy2;
      const uint8_t y = line[pair + (yuy2 ? 0 : 1) + (x % 2) * 2];
      const uint8_t u = line[pair + (yuy2 ? 1 : 0)], v = line[pair + (yuy2 ? 3 : 2)];
      return Bytes{y, u, v};
    };
    const Bytes black = rgb ? Bytes{1, 1, 1} : Bytes{16, 128, 128};
    for (uint64_t frame : {0u, 5u}) {
      for (int32_t y = 0; y < static_cast<int32_t>(source.height); ++y) {
        const Bytes got = sim::PictureLine(moved, frame, static_cast<uint32_t>(y));
        ASSERT_EQ(got.size(), source.width * px);
        const int32_t from = y + row.dy;
        const bool lineInside = from >= 0 && from < static_cast<int32_t>(source.height);
        const Bytes want = lineInside ? sim::PictureLine(source, frame, static_cast<uint32_t>(from)) : Bytes{};
        // Past the stamp at the line's start, in either line.
        const int32_t stamped = static_cast<int32_t>(sim::stream::kStampBytes / px) + 1;
        const auto inStamp = [&](int32_t column) { return lineInside && column >= 0 && column < stamped; };
        for (int32_t x = stamped; x < 640; ++x) {
          if (inStamp(x + row.dx) || (!rgb && x % 2 == 1 && inStamp(x - 1 + row.dx))) continue;
          const auto at = [&](int32_t column) {
            const int32_t q = column + row.dx;
            return lineInside && q >= 0 && q < 640 ? pixel(want, q) : black;
          };
          Bytes expect = at(x);
          if (!rgb && x % 2 == 1) {
            const Bytes even = at(x - 1);
            expect[1] = even[1];
            expect[2] = even[2];
          }
          const Bytes seen = pixel(got, x);
          ASSERT_EQ(seen, expect) << "line " << y << " pixel " << x;
        }
      }
    }
  }
  sim::StreamConfig pattern;
  pattern.width = 640;
  pattern.height = 48;
  pattern.test_pattern = true;
  sim::StreamConfig movedPattern = pattern;
  movedPattern.shift_x = 8;
  EXPECT_EQ(sim::PictureLine(movedPattern, 3, 7), sim::PictureLine(pattern, 3, 7));
}

// A change of the source is judged against the programming as it stands.
TEST_F(AnalogPath, FollowsAChangeOfTheSource) {
  const InputSignal p720 = Input(InputKind::Component, 1280, 720, false, 60);
  board_.SetInput(p720, host_.now);
  ASSERT_TRUE(simtest::FitAnalogPath(host_, p720));
  ASSERT_TRUE(Fpga().Present());
  // Another mode: the clock and the window are those of 720p.
  board_.SetInput(Input(InputKind::Component, 1920, 1080, false, 60), host_.now);
  EXPECT_FALSE(Fpga().Present());
  // The same mode from the VGA connector: the amplifier and the colours are wrong.
  board_.SetInput(Input(InputKind::Vga, 1280, 720, false, 60), host_.now);
  EXPECT_FALSE(Fpga().Present());
  // An HDMI source does not reach the analog path.
  InputSignal hdmi = p720;
  hdmi.kind = InputKind::Hdmi;
  board_.SetInput(hdmi, host_.now);
  EXPECT_FALSE(Fpga().Present());
  board_.SetInput(p720, host_.now);
  EXPECT_EQ(Fpga(), p720);
  board_.SetInput({}, host_.now);
  EXPECT_FALSE(Fpga().Present());
}

}  // namespace
