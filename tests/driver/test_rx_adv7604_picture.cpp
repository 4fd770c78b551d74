// The receiver's picture side on the simulated board: brightness and contrast offsets
// by input, source colour space, size, scaler and colour range as the CP registers
// they leave; the RGB colour range; the picture position with its sign extension and
// limits; the video-standard lookups; and the software reset.

#include <string>
#include <vector>

#include "tests/driver/test_rx_adv7604_rig.h"

namespace drivertest {
namespace {

// Aux input ids: 0 and 1 are the two HDMI ports, 4 is VGA and 5 is component.
constexpr UCHAR kAuxHdmi = 0, kAuxHdmiB = 1, kAuxVga = 4, kAuxComponent = 5;

class RxPicture : public RxTest {
 protected:
  // Maps are programmed after the base setup so that every picture test starts with the receiver's
  // register maps in place.
  void SetUp() override {
    RxTest::SetUp();
    ProgramMaps();
  }

  // The receiver on `aux`; an HDMI source sends `colour` at the detected size.
  void Input(UCHAR aux, sim::SourceColour colour, ULONG width, ULONG height) {
    // Only an HDMI aux sends a real signal. For component and VGA, no source is received, and the
    // offsets depend only on the aux id and the size written below.
    if (aux == kAuxHdmi || aux == kAuxHdmiB) {
      sim::InputSignal input = Hdmi(width, height);
      input.colour = colour;
      Receive(input, kRxOpModeHdmi);
      // The source's colour space as the chip reports it (a size the model knows).
      EXPECT_EQ(Model().Get(RxMap::Hdmi, 0x53), static_cast<uint8_t>(colour));
    }
    // The aux id and detected size are written straight into the receiver and device state, which
    // is what the offset functions read.
    rx->m_CurrAuxInputId = aux;
    dev->m_DetectedInputInfo.Width = width;
    dev->m_DetectedInputInfo.Height = height;
  }
};

using Colour = sim::SourceColour;

// Offsets observed in the rows below. HDMI RGB limited: range 1 adds 14 to brightness; range 2
// adds 2 to contrast, but only at 480 lines. HDMI RGB full: range 0 gives −16 and range 2 gives
// −2. YCbCr 601: range 2 adds 2 to contrast at any size. Component at HD with range 2: brightness
// +1, contrast −4. Port B, 709 and VGA have no offset in these rows. Scaling does not change the
// offset.
TEST_F(RxPicture, OffsetsByInputColourSpaceSizeAndRangeReachTheRegisters) {
  struct Row {
    const char* what;
    UCHAR aux;
    Colour colour;
    ULONG width, height;
    bool scaled;  // captured through the scaler at 720x480
    ULONG colorRange;
    LONG brightness, contrast;  // the offsets
  };
  const Row rows[] = {
      {"HDMI RGB limited SD", kAuxHdmi, Colour::RgbLimited, 720, 480, false, 0, 0, 0},
      {"HDMI RGB limited SD", kAuxHdmi, Colour::RgbLimited, 720, 480, false, 1, 14, 0},
      {"HDMI RGB limited SD", kAuxHdmi, Colour::RgbLimited, 720, 480, false, 2, 0, 2},
      {"HDMI RGB limited SD", kAuxHdmi, Colour::RgbLimited, 720, 480, false, 3, 0, 0},
      {"HDMI RGB limited HD", kAuxHdmi, Colour::RgbLimited, 1280, 720, false, 0, 0, 0},
      {"HDMI RGB limited HD", kAuxHdmi, Colour::RgbLimited, 1280, 720, false, 1, 14, 0},
      {"HDMI RGB limited HD", kAuxHdmi, Colour::RgbLimited, 1280, 720, false, 2, 0, 0},
      {"HDMI RGB limited HD", kAuxHdmi, Colour::RgbLimited, 1280, 720, false, 7, 0, 0},
      {"HDMI RGB full HD", kAuxHdmi, Colour::RgbFull, 1920, 1080, false, 0, -16, 0},
      {"HDMI RGB full HD", kAuxHdmi, Colour::RgbFull, 1920, 1080, false, 1, 0, 0},
      {"HDMI RGB full HD", kAuxHdmi, Colour::RgbFull, 1920, 1080, false, 2, -2, 0},
      {"HDMI RGB full HD", kAuxHdmi, Colour::RgbFull, 1920, 1080, false, 3, 0, 0},
      {"HDMI RGB full SD", kAuxHdmi, Colour::RgbFull, 640, 480, false, 2, -2, 0},
      {"HDMI YCbCr 601 SD", kAuxHdmi, Colour::YCbCr601, 720, 480, false, 0, 0, 0},
      {"HDMI YCbCr 601 SD", kAuxHdmi, Colour::YCbCr601, 720, 480, false, 1, 0, 0},
      {"HDMI YCbCr 601 SD", kAuxHdmi, Colour::YCbCr601, 720, 480, false, 2, 0, 2},
      {"HDMI YCbCr 601 HD", kAuxHdmi, Colour::YCbCr601, 1920, 1080, false, 2, 0, 2},
      {"HDMI YCbCr 601 HD", kAuxHdmi, Colour::YCbCr601, 1920, 1080, false, 3, 0, 0},
      {"HDMI YCbCr 709", kAuxHdmi, Colour::YCbCr709, 1920, 1080, false, 1, 0, 0},
      {"HDMI YCbCr 709", kAuxHdmi, Colour::YCbCr709, 1920, 1080, false, 2, 0, 0},
      {"HDMI scaled RGB full HD", kAuxHdmi, Colour::RgbFull, 1920, 1080, true, 0, -16, 0},
      {"HDMI port B RGB full", kAuxHdmiB, Colour::RgbFull, 1920, 1080, false, 0, 0, 0},
      {"component SD 1024x576", kAuxComponent, {}, 1024, 576, false, 0, 0, 0},
      {"component SD 1024x576", kAuxComponent, {}, 1024, 576, false, 1, 0, 0},
      {"component SD 1024x576", kAuxComponent, {}, 1024, 576, false, 2, 0, 0},
      {"component SD 1024x576", kAuxComponent, {}, 1024, 576, false, 5, 0, 0},
      {"component HD 720p", kAuxComponent, {}, 1280, 720, false, 0, 0, 0},
      {"component HD 720p", kAuxComponent, {}, 1280, 720, false, 1, 0, 0},
      {"component HD 720p", kAuxComponent, {}, 1280, 720, false, 2, 1, -4},
      {"component HD 720p", kAuxComponent, {}, 1280, 720, false, 3, 0, 0},
      {"component scaled HD 1080i", kAuxComponent, {}, 1920, 1080, true, 2, 1, -4},
      {"VGA", kAuxVga, {}, 1280, 1024, false, 2, 0, 0},
      {"VGA", kAuxVga, {}, 640, 480, false, 1, 0, 0},
  };
  // With user brightness 10 and contrast 128, CP 0x3C must read the signed sum 10 + offset and CP
  // 0x3A must read 128 + offset.
  const LONG kUserBrightness = 10;
  const UCHAR kUserContrast = 128;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.what << ", ColorRange " << row.colorRange);
    Input(row.aux, row.colour, row.width, row.height);
    dev->m_ColorRange = row.colorRange;
    dev->m_ScalerNeeded = row.scaled ? 1 : 0;
    dev->m_NegotiatedWidth = row.scaled ? 720 : row.width;
    dev->m_NegotiatedHeight = row.scaled ? 480 : static_cast<LONG>(row.height);
    EXPECT_EQ(Do([](CRXADV7604& r) { return r.GetBrightnessOffset(); }), row.brightness);
    EXPECT_EQ(Do([](CRXADV7604& r) { return r.GetContrastOffset(); }), row.contrast);
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ADIAPI_RxCpSetBrightness(static_cast<UCHAR>(kUserBrightness)); }),
              STATUS_SUCCESS);
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ADIAPI_RxCpSetContrast(kUserContrast); }), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<signed char>(Cp(0x3C)), kUserBrightness + row.brightness);
    EXPECT_EQ(Cp(0x3A), kUserContrast + row.contrast);
    // The user's values are what the device keeps.
    EXPECT_EQ(dev->m_BrightnessOffset, kUserBrightness);
    EXPECT_EQ(dev->m_ContrastOffset, kUserContrast);
  }
}

// Brightness in CP 0x3C is clamped to the signed range −128..127 and contrast in 0x3A to 0..255.
// For example, 120 + 14 = 134 becomes 127, −120 − 16 = −136 becomes 0x80, 254 + 2 becomes 255, and
// 2 − 4 becomes 0, while −128 + 1 stays −127.
TEST_F(RxPicture, OffsetSumsAreClampedToTheRegisterRange) {
  struct Row {
    const char* what;
    UCHAR aux;
    Colour colour;
    ULONG width, height;
    ULONG colorRange;
    UCHAR brightness, contrast;  // the user's
    UCHAR cp3c, cp3a;
  };
  const Row rows[] = {
      {"120 + 14", kAuxHdmi, Colour::RgbLimited, 720, 480, 1, 120, 128, 127, 128},
      {"-120 - 16", kAuxHdmi, Colour::RgbFull, 720, 480, 0, static_cast<UCHAR>(-120), 128, 0x80, 128},
      {"254 - 4", kAuxComponent, {}, 1280, 720, 2, 0, 254, 1, 250},
      {"254 + 0", kAuxComponent, {}, 1280, 720, 1, 0, 254, 0, 254},
      {"254 + 2", kAuxHdmi, Colour::RgbLimited, 720, 480, 2, 127, 254, 127, 255},
      {"2 - 4", kAuxComponent, {}, 1920, 1080, 2, static_cast<UCHAR>(-128), 2, static_cast<UCHAR>(-127), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Input(row.aux, row.colour, row.width, row.height);
    dev->m_ColorRange = row.colorRange;
    Do([&](CRXADV7604& r) {
      r.ADIAPI_RxCpSetBrightness(row.brightness);
      r.ADIAPI_RxCpSetContrast(row.contrast);
    });
    EXPECT_EQ(Cp(0x3C), row.cp3c);
    EXPECT_EQ(Cp(0x3A), row.cp3a);
  }
}

TEST_F(RxPicture, UpdatesRewriteTheStoredValuesWithTheOffsetOfTheInputAsItIsNow) {
  // At 720x480, component input with range 2 has no offset, so the registers first hold the user's
  // values unchanged.
  Input(kAuxComponent, {}, 720, 480);
  dev->m_ColorRange = 2;
  Do([](CRXADV7604& r) {
    r.ADIAPI_RxCpSetBrightness(static_cast<UCHAR>(-20));
    r.ADIAPI_RxCpSetContrast(100);
  });
  EXPECT_EQ(Cp(0x3C), static_cast<UCHAR>(-20));
  EXPECT_EQ(Cp(0x3A), 100);
  // The detection finds an HD input: the same user values, the HD offsets.
  dev->m_DetectedInputInfo.Height = 720;
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.UpdateBrightness(); }), STATUS_SUCCESS);
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.UpdateContrast(); }), STATUS_SUCCESS);
  EXPECT_EQ(Cp(0x3C), static_cast<UCHAR>(-19));
  EXPECT_EQ(Cp(0x3A), 96);
  EXPECT_EQ(dev->m_BrightnessOffset, -20);
  EXPECT_EQ(dev->m_ContrastOffset, 100);
  // A failed write is the update's result.
  Board().FailI2c(0, {0x44, 0x3C, 0});
  EXPECT_FALSE(NT_SUCCESS(Do([](CRXADV7604& r) { return r.UpdateBrightness(); })));
  Board().ClearI2cFaults();
}

// SetRGBColorRange writes IO 0x02 bits 7:4 only for an RGB source on HDMI: code 0 for range 0, 1
// for range 1, and 0xF for 2 or any other value, keeping the low nibble (0x56 becomes 0x06 plus
// the code). It then rewrites brightness as 10 plus the new range's offset at 1920x1080. For
// example, RGB full with range 0 gives 10 − 16 = −6. Every other source leaves both registers
// alone and still returns success.
TEST_F(RxPicture, ColourRangeOnlyForAnRgbHdmiSource) {
  struct Row {
    const char* what;
    UCHAR aux;
    Colour colour;
    ULONG range;   // what the caller stored in ColorRange
    int code;      // IO 0x02 bits 7:4 after; -1: untouched
    UCHAR cp3c;    // brightness 10 + the offset of the new range; untouched 0x55
  };
  const Row rows[] = {
      {"RGB limited to limited", kAuxHdmi, Colour::RgbLimited, 0, 0x0, 10},
      {"RGB limited to full", kAuxHdmi, Colour::RgbLimited, 1, 0x1, 24},
      {"RGB limited to auto", kAuxHdmi, Colour::RgbLimited, 2, 0xF, 10},
      {"RGB full to limited", kAuxHdmi, Colour::RgbFull, 0, 0x0, static_cast<UCHAR>(-6)},
      {"RGB full to auto", kAuxHdmi, Colour::RgbFull, 2, 0xF, 8},
      {"RGB full, any other value", kAuxHdmi, Colour::RgbFull, 9, 0xF, 10},
      {"YCbCr 601", kAuxHdmi, Colour::YCbCr601, 1, -1, 0x55},
      {"YCbCr 709", kAuxHdmi, Colour::YCbCr709, 0, -1, 0x55},
      {"component", kAuxComponent, {}, 0, -1, 0x55},
      {"VGA", kAuxVga, {}, 1, -1, 0x55},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Input(row.aux, row.colour, 1920, 1080);
    dev->m_BrightnessOffset = 10;
    dev->m_ColorRange = row.range;
    Model().Set(RxMap::Io, 0x02, 0x56);
    Model().Set(RxMap::Cp, 0x3C, 0x55);
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.SetRGBColorRange(row.range); }), STATUS_SUCCESS);
    EXPECT_EQ(Io(0x02), row.code < 0 ? 0x56 : (row.code << 4) | 0x06);
    EXPECT_EQ(Cp(0x3C), row.cp3c);
  }
}

// ---- picture position ----

class RxPosition : public RxPicture {
 protected:
  // Vertical bases 100 and 90 (10-bit), horizontal -3 and 5 (4-bit).
  void Configure() {
    // GetPosition's limits follow from these bases: minimum = field minimum − smaller base,
    // maximum = field maximum − larger base. Horizontally that is −8 − (−3) = −5 and 7 − 5 = 2;
    // vertically −512 − 90 = −602 and 511 − 100 = 411. Both fields, base plus offset, then stay in
    // range.
    RxGraphicsConfig config = {};
    config.PllDivider = 0x800;
    config.Timing[0] = 0x100;
    config.Timing[2] = 0x100;
    config.PositionMode = 1;
    config.Base10[0] = 100;
    config.Base10[1] = 90;
    config.Base4[0] = -3;
    config.Base4[1] = 5;
    ASSERT_EQ(Do([&](CRXADV7604& r) { return r.ConfigureAutoGraphics(&config); }), STATUS_SUCCESS);
  }
  // Items read: 0 is the minimum offset, 1 the maximum and 3 the current one.
  LONG Get(ULONG axis, ULONG item) {
    return Do([&](CRXADV7604& r) { return r.GetPosition(axis, item); });
  }
  NTSTATUS Set(ULONG axis, LONG value) {
    return Do([&](CRXADV7604& r) { return r.SetPosition(axis, 3, value); });
  }
  // The two 10-bit vertical fields: A in CP 0x8B[3:2] and 0x8D, B in 0x8B[1:0] and 0x8C.
  int VerticalA() { return ((Cp(0x8B) >> 2) & 3) << 8 | Cp(0x8D); }
  int VerticalB() { return (Cp(0x8B) & 3) << 8 | Cp(0x8C); }
};

TEST_F(RxPosition, OffsetsAreSignExtendedAndKeptWithinTheLimits) {
  Configure();
  EXPECT_EQ(Get(0, 0), -8 + 3);
  EXPECT_EQ(Get(0, 1), 7 - 5);
  EXPECT_EQ(Get(1, 0), -512 - 90);
  EXPECT_EQ(Get(1, 1), 511 - 100);
  struct Row {
    ULONG axis;
    LONG value;  // as the hardware-access request hands it over (4 or 10 bits)
    LONG offset;
    int fieldA, fieldB;  // in two's complement of the field's width
  };
  // A value with the field's top bit set is read as negative: 0xF is −1 and −5 & 0x3FF is −5. The
  // offset is then clamped to the limits and added to each base. For example, 0x8 is −8, which
  // clamps to −5, so field A is −3 − 5 = −8 = 0x8 and field B is 5 − 5 = 0.
  const Row rows[] = {
      {1, 5, 5, 105, 95},
      {1, -5 & 0x3FF, -5, 95, 85},
      {1, 411, 411, 511, 501},
      {1, 500, 411, 511, 501},                        // above the maximum
      {1, -512 & 0x3FF, -512, -412 & 0x3FF, -422 & 0x3FF},
      {1, -1, -1, 99, 89},                            // already signed
      {0, 2, 2, 0xF, 0x7},
      {0, 0xF, -1, 0xC, 0x4},
      {0, 0x8, -5, 0x8, 0x0},                         // -8: below the minimum
      {0, 7, 2, 0xF, 0x7},                            // above the maximum
      {0, 0, 0, 0xD, 0x5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "axis " << row.axis << " value " << row.value);
    Model().Set(RxMap::Cp, 0x8B, 0x40);
    EXPECT_EQ(Set(row.axis, row.value), STATUS_SUCCESS);
    EXPECT_EQ(Get(row.axis, 3), row.offset);
    if (row.axis == 1) {
      EXPECT_EQ(VerticalA(), row.fieldA);
      EXPECT_EQ(VerticalB(), row.fieldB);
      EXPECT_EQ(Cp(0x8B) >> 4, 4);  // the rest of CP 0x8B stays
    } else {
      // Horizontally, field A is in the high nibble of CP 0x8E and field B in the low nibble.
      EXPECT_EQ(Cp(0x8E) >> 4, row.fieldA);
      EXPECT_EQ(Cp(0x8E) & 0xF, row.fieldB);
    }
  }
  // The other axis keeps its offset; items 2 and above 3, and axes above 1, read 0.
  EXPECT_EQ(Get(1, 3), -1);
  EXPECT_EQ(Get(0, 2), 0);
  EXPECT_EQ(Get(1, 4), 0);
  EXPECT_EQ(Get(2, 0), 0);
  Model().ClearWriteLog();
  // An axis above 1 is refused before any register write, as the empty log shows.
  EXPECT_EQ(Set(2, 1), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Model().WriteLog().empty());
  // A failed write is the result.
  Board().FailI2c(0, {0x44, 0x8E, 0});
  EXPECT_FALSE(NT_SUCCESS(Set(0, 1)));
  Board().ClearI2cFaults();
}

TEST_F(RxPosition, BeforeTheGraphicsConfigurationEveryItemIsZeroAndNoOffsetFits) {
  // Before ConfigureAutoGraphics, both limits read 0 on both axes, so any requested offset clamps
  // to 0.
  for (ULONG axis : {0u, 1u})
    for (ULONG item : {0u, 1u, 3u}) EXPECT_EQ(Get(axis, item), 0) << axis << "/" << item;
  EXPECT_EQ(Set(1, 7), STATUS_SUCCESS);
  EXPECT_EQ(Get(1, 3), 0);
  EXPECT_EQ(VerticalA(), 0);
}

// ---- video standards ----

TEST_F(RxPicture, InputConfigurationFindsTheStandardOfAResolution) {
  struct Row {
    // HAL_RxSetInpVidCfg(mode, id, frequency code, oversampling code) sets IO 0x00 bits 5:0 to the
    // standard, IO 0x01 bits 3:0 to the primary mode and bits 6:4 to a value, and AFE 0x15 bits
    // 3:2. A failing row writes nothing. The seeds 0xFF, 0xF0 and 0xF3 show which bits are kept,
    // and a value of 7 means bits 6:4 keep the seed's ones.
    ULONG mode, id, frequency, oversampling;
    NTSTATUS result;
    UCHAR standard = 0;  // IO 0x00 bits 5:0; the rest of the row only on success
    UCHAR primary = 0;   // IO 0x01 bits 3:0
    UCHAR value = 0;     // IO 0x01 bits 6:4 (7: untouched)
    UCHAR afe = 0;       // AFE 0x15 bits 3:2
  };
  // Modes 3, 4 and 2 use the component, graphics and HDMI tables; the other modes shown are
  // rejected as parameters. A graphics id the graphics table lacks (ids 3 and 1 here) falls back
  // to the component standards with primary mode 1.
  const Row rows[] = {
      // component
      {3, 0, 5, 1, STATUS_SUCCESS, 0x02, 1, 0, 3},
      {3, 1, 3, 4, STATUS_SUCCESS, 0x07, 1, 1, 3},
      {3, 4, 2, 0, STATUS_SUCCESS, 0x13, 1, 2, 1},
      {3, 9, 0, 0, STATUS_SUCCESS, 0x1E, 1, 4, 1},
      {3, 9, 1, 0, STATUS_SUCCESS, 0x1E, 1, 3, 1},
      {3, 11, 5, 0, STATUS_SUCCESS, 0x34, 1, 0, 1},
      {3, 1, 5, 1, STATUS_UNSUCCESSFUL},   // frequency code not flagged for the row
      {3, 2, 5, 5, STATUS_UNSUCCESSFUL},   // no standard for the oversampling code
      {3, 0, 4, 1, STATUS_UNSUCCESSFUL},   // not a component frequency code
      {3, 0, 5, 3, STATUS_UNSUCCESSFUL},   // not an oversampling code
      {3, 12, 5, 0, STATUS_UNSUCCESSFUL},  // no such resolution
      // graphics, then the component standards for what the graphics table lacks
      {4, 0x0D, 4, 0, STATUS_SUCCESS, 0x00, 2, 7, 1},
      {4, 0x0C, 10, 0, STATUS_SUCCESS, 0x0B, 2, 7, 1},
      {4, 0x16, 8, 0, STATUS_SUCCESS, 0x15, 2, 7, 1},
      {4, 0x0F, 4, 2, STATUS_UNSUCCESSFUL},
      {4, 3, 5, 2, STATUS_SUCCESS, 0x0F, 1, 0, 1},
      {4, 1, 3, 1, STATUS_SUCCESS, 0x03, 1, 1, 3},
      // HDMI: graphics-style rows, then component-style rows
      {2, 0x0D, 7, 0, STATUS_SUCCESS, 0x02, 6, 7, 1},
      {2, 0x15, 5, 0, STATUS_SUCCESS, 0x14, 6, 7, 1},
      {2, 0x16, 5, 0, STATUS_UNSUCCESSFUL},  // the HDMI table carries 0x15 in its place
      {2, 0x1A, 8, 0, STATUS_SUCCESS, 0x15, 6, 7, 1},
      {2, 0, 5, 2, STATUS_SUCCESS, 0x04, 5, 0, 1},
      {2, 4, 2, 1, STATUS_SUCCESS, 0x19, 5, 2, 1},
      {2, 4, 0, 1, STATUS_UNSUCCESSFUL},
      // other operating modes
      {1, 0, 5, 1, STATUS_INVALID_PARAMETER},
      {5, 0, 5, 1, STATUS_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << row.mode << " id 0x" << std::hex << row.id << " frequency "
                                    << row.frequency << " oversampling " << row.oversampling);
    Model().Set(RxMap::Io, 0x00, 0xFF);
    Model().Set(RxMap::Io, 0x01, 0xF0);
    Model().Set(RxMap::Afe, 0x15, 0xF3);
    EXPECT_EQ(Do([&](CRXADV7604& r) {
                return r.HAL_RxSetInpVidCfg(row.mode, row.id, row.frequency, row.oversampling);
              }),
              row.result);
    if (row.result == STATUS_SUCCESS) {
      EXPECT_EQ(Io(0x00), 0xC0 | row.standard);
      EXPECT_EQ(Io(0x01), 0x80 | row.value << 4 | row.primary);
      EXPECT_EQ(Afe(0x15), 0xF3 | row.afe << 2);
    } else {
      EXPECT_EQ(Io(0x00), 0xFF);
      EXPECT_EQ(Io(0x01), 0xF0);
      EXPECT_EQ(Afe(0x15), 0xF3);
    }
  }
}

// HDMI rows below kGrVidStdRows have primary mode 6 and must answer every graphics frequency code
// exactly as the graphics row of the same index does. The remaining rows have primary mode 5, with
// ResolutionId equal to the row minus kGrVidStdRows, and must match the component lookup for every
// frequency and oversampling pair.
TEST_F(RxPicture, HdmiRowsAnswerAsTheirGraphicsAndComponentRows) {
  const ULONG graphicsCodes[] = {4, 5, 6, 7, 8, 10};
  const ULONG componentCodes[] = {0, 1, 2, 3, 5};
  const ULONG oversampling[] = {0, 1, 2, 4, 5};
  const ULONG graphicsIds[] = {0x0D, 0x0F, 0x0C, 0x0E, 0x10, 0x11, 0x13, 0x14, 0x15, 0x17, 0x18, 0x19, 0x1A};
  for (ULONG row = 0; row < CRXADV7604::kHdmiVidStdRows; ++row) {
    SCOPED_TRACE(testing::Message() << "HDMI row " << row);
    const bool graphics = row < CRXADV7604::kGrVidStdRows;
    EXPECT_EQ(CRXADV7604::HdmiVidStdTable[row].PrimaryMode, graphics ? 6u : 5u);
    if (graphics) {
      EXPECT_EQ(CRXADV7604::HdmiVidStdTable[row].ResolutionId, graphicsIds[row]);
      for (ULONG f : graphicsCodes) {
        UCHAR hdmi = 0, own = 0, value = 0;
        const BOOLEAN found = Do([&](CRXADV7604& r) { return r.RxGetHdmiVidStdCfg(row, f, 0, &hdmi, &value); });
        EXPECT_EQ(found, Do([&](CRXADV7604& r) { return r.RxGetGrVidStdCfg(row, f, &own); })) << f;
        EXPECT_EQ(hdmi, own) << f;
      }
      continue;
    }
    const ULONG own = row - CRXADV7604::kGrVidStdRows;
    EXPECT_EQ(CRXADV7604::HdmiVidStdTable[row].ResolutionId, own);
    for (ULONG f : componentCodes) {
      for (ULONG o : oversampling) {
        UCHAR a = 0, av = 0, b = 0, bv = 0;
        const BOOLEAN found = Do([&](CRXADV7604& r) { return r.RxGetHdmiVidStdCfg(row, f, o, &a, &av); });
        EXPECT_EQ(found, Do([&](CRXADV7604& r) { return r.RxGetCmpVidStdCfg(own, f, o, &b, &bv); })) << f << "/" << o;
        EXPECT_EQ(a, b);
        EXPECT_EQ(av, bv);
      }
    }
  }
  // Rows past the tables and missing outputs are not found.
  UCHAR standard = 0, value = 0;
  // Row 12 is past the component table, 13 past the graphics table and 25 past the HDMI table. A
  // null standard pointer also returns false.
  EXPECT_FALSE(Do([&](CRXADV7604& r) { return r.RxGetCmpVidStdCfg(12, 5, 0, &standard, &value); }));
  EXPECT_FALSE(Do([&](CRXADV7604& r) { return r.RxGetGrVidStdCfg(13, 5, &standard); }));
  EXPECT_FALSE(Do([&](CRXADV7604& r) { return r.RxGetHdmiVidStdCfg(25, 5, 0, &standard, &value); }));
  EXPECT_FALSE(Do([&](CRXADV7604& r) { return r.RxGetCmpVidStdCfg(9, 5, 0, nullptr, &value); }));
}

TEST_F(RxPicture, AfeInputModeByPrimaryModeAndResolution) {
  struct Row {
    ULONG primary, id;
    UCHAR bits;
  };
  // Primary mode 1 with ids 0 or 1 puts 3 in AFE 0x15 bits 3:2; every other listed pair puts 1.
  // This matches the AFE field in the component rows at 768.
  const Row rows[] = {{1, 0, 3}, {1, 1, 3}, {1, 2, 1}, {2, 0, 1}, {5, 1, 1}, {6, 0, 1}};
  for (const Row& row : rows) {
    Model().Set(RxMap::Afe, 0x15, 0xF3);
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.SetAfeInputMode(row.primary, row.id); }), STATUS_SUCCESS);
    EXPECT_EQ(Afe(0x15), 0xF3 | row.bits << 2) << row.primary << "/" << row.id;
  }
}

// ---- software reset ----

TEST_F(RxPicture, SoftwareResetRestoresTheApplicationStateWithoutTouchingTheChip) {
  struct Row {
    ULONG currentInput;
    LONG inputType;
    UCHAR aux;
    bool hdmiRoute;  // P0.0 high and P0.1 low; else the other way round
  };
  // The current input chooses the aux id: 0 and 7 give HDMI aux 0 with the HDMI route on the
  // expander, 1 gives component aux 5, and 2 gives VGA aux 4. Each row starts from deliberately
  // non-default state so that every reset field is visible.
  const Row rows[] = {{0, 3, 0, true}, {1, 4, 5, false}, {2, 4, 4, false}, {7, 3, 0, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "current input " << row.currentInput);
    dev->m_CurrentInput = row.currentInput;
    dev->m_InputType = row.inputType;
    rx->m_SelectedHdmiPort = 2;
    rx->m_SyncLockReport = 1;
    rx->m_AnalogInput = 1;
    rx->m_LastSelectedAuxInputId = 5;
    rx->m_ForceReselect = 0;
    rx->m_ReceiverActive = 0;
    rx->m_DisplayPath = kAppDispDac;
    rx->m_InterfaceType = rx->m_PreviousInterfaceType = kTvHdmiIf;
    rx->m_AudioInterfaceId = 3;
    rx->m_AppNValue = 6144;
    rx->m_AppAudioMode = 2;
    rx->m_TvStatus.InterfaceKind = 9;
    rx->m_FoundTimingRow.ActiveWidth = 1920;
    rx->m_AppAudioInfoFrame[0] = 4;
    rx->m_AppChannelStatusValid = 1;
    Model().ClearWriteLog();
    Do([](CRXADV7604& r) { r.SWReset(); });
    // The register model logs no writes, yet the expander pins at 924 are still driven, so the
    // route is set outside the receiver's register maps.
    EXPECT_TRUE(Model().WriteLog().empty());
    EXPECT_EQ(rx->m_CurrAuxInputId, row.aux);
    EXPECT_EQ(rx->m_CurrSecondaryInputId, row.aux);
    // SWReset sets the selected HDMI port to 0xFE rather than to any port number.
    EXPECT_EQ(rx->m_SelectedHdmiPort, 0xFEu);
    EXPECT_EQ(rx->m_SyncLockReport, 0);
    EXPECT_EQ(rx->m_AnalogInput, 0);
    EXPECT_EQ(rx->m_LastSelectedAuxInputId, 0);
    EXPECT_EQ(rx->m_ForceReselect, 1);
    EXPECT_EQ(rx->m_ReceiverActive, 1);
    EXPECT_EQ(rx->m_DisplayPath, kAppDispHdmi);
    EXPECT_EQ(rx->m_InterfaceType, kTvCvbsIf);
    EXPECT_EQ(rx->m_PreviousInterfaceType, kTvCvbsIf);
    EXPECT_EQ(rx->m_AudioInterfaceId, 0u);
    EXPECT_EQ(rx->m_AppNValue, 0u);
    EXPECT_EQ(rx->m_AppAudioMode, 0u);
    EXPECT_EQ(rx->m_TvStatus.InterfaceKind, 0);
    EXPECT_EQ(rx->m_FoundTimingRow.ActiveWidth, 0);
    EXPECT_EQ(rx->m_AppAudioInfoFrame[0], 0);
    EXPECT_EQ(rx->m_AppChannelStatusValid, 0);
    // P0.0 and P0.1 are always driven to opposite levels, with P0.0 high only on the HDMI route.
    EXPECT_EQ(Board().Expander()->PinLevel(sim::ExpanderPin(0, 0)), row.hdmiRoute);
    EXPECT_EQ(Board().Expander()->PinLevel(sim::ExpanderPin(0, 1)), !row.hdmiRoute);
  }
}

}  // namespace
}  // namespace drivertest
