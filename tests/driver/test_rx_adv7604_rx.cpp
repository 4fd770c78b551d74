// The receiver's single-purpose register operations on the simulated board's maps:
// colour codes, CP colour-conversion state, pixel port, drive strength, sync sources,
// analog input pins, anti-alias filters, audio output, sync output scripts and the
// graphics timing.

#include <vector>

#include "tests/driver/test_rx_adv7604_rig.h"

namespace drivertest {
namespace {

// Each test here starts with InitRxMaps already run once on a layer thread, so every receiver call
// below reaches the map registers that Io, Cp and Afe read back from the model.
class RxOps : public RxTest {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    ProgramMaps();
  }
};

// Each row sets one input colour space and range, checks the code the receiver stored in IO 0x02
// bits 7:4, and then decodes that same code again with GetInputColorSpace.
TEST_F(RxOps, InputColourCodesWriteAndReadBack) {
  struct Row {
    ULONG space, range;
    NTSTATUS written;
    UCHAR code;          // IO 0x02 bits 7:4 after
    NTSTATUS readBack;   // GetInputColorSpace
    ULONG readSpace, readRange;
  };
  // RGB with range 5 stores code 0, the same as range 0. The sYCC row is refused, and its expected
  // code 9 is the high nibble of the seed, so a refusal must leave IO 0x02 as it was.
  const Row rows[] = {
      {kRxCsRgb, 0, STATUS_SUCCESS, 0, STATUS_SUCCESS, kRxCsRgb, 0},
      {kRxCsRgb, 1, STATUS_SUCCESS, 1, STATUS_SUCCESS, kRxCsRgb, 1},
      {kRxCsRgb, 5, STATUS_SUCCESS, 0, STATUS_SUCCESS, kRxCsRgb, 0},
      {kRxCsYCrCb601, 0, STATUS_SUCCESS, 2, STATUS_SUCCESS, kRxCsYCrCb601, 0},
      {kRxCsYCrCb601, 1, STATUS_SUCCESS, 6, STATUS_SUCCESS, kRxCsYCrCb601, 1},
      {kRxCsYCrCb709, 0, STATUS_SUCCESS, 3, STATUS_SUCCESS, kRxCsYCrCb709, 0},
      {kRxCsYCrCb709, 1, STATUS_SUCCESS, 7, STATUS_UNSUCCESSFUL, 0, 0},  // code 7 has no row to read back
      {kRxCsXvYcc601, 0, STATUS_SUCCESS, 4, STATUS_SUCCESS, kRxCsXvYcc601, 1},
      {kRxCsXvYcc709, 1, STATUS_SUCCESS, 5, STATUS_SUCCESS, kRxCsXvYcc709, 1},
      {kRxCsSYcc601, 0, STATUS_INVALID_PARAMETER, 9, STATUS_UNSUCCESSFUL, 0, 0},  // nothing written
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "space " << row.space << " range " << row.range);
    // The seed 0x95 is reset on every row. Its high nibble 9 shows whether a write happened, and
    // its low nibble 5 must survive, because only bits 7:4 may change.
    Model().Set(RxMap::Io, 0x02, 0x95);
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.HAL_RxSetAutoIpColorSpace(row.space, row.range); }), row.written);
    // For example, YCrCb601 with range 1 stores code 6, so IO 0x02 reads (6 << 4) | 0x05 = 0x65.
    EXPECT_EQ(Io(0x02), (row.code << 4) | 0x05);
    ULONG space = 0, range = 0;
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetInputColorSpace(&space, &range); }), row.readBack);
    if (NT_SUCCESS(row.readBack)) {
      EXPECT_EQ(space, row.readSpace);
      EXPECT_EQ(range, row.readRange);
    }
  }
}

// With IO 0x02 bits 7:4 set to 0xF, the colour space follows the input. Component (primary 1)
// decodes by the standard in IO 0x00, HDMI (primary 5 or 6) decodes by the colour the source
// sends, and graphics (primary 2) is refused.
TEST_F(RxOps, FollowInputReadsThePrimaryModeAndTheSource) {
  struct Row {
    const char* what;
    UCHAR primary, standard;
    sim::SourceColour source;  // for the HDMI rows
    NTSTATUS result;
    ULONG space, range;
  };
  // Primary 5 and primary 6 split HDMI RGB into range 1 and range 0. The two component standards,
  // 0x12 and 0x11, give 709 and 601, both with range 1.
  const Row rows[] = {
      {"component, standard 0x12", 1, 0x12, {}, STATUS_SUCCESS, kRxCsYCrCb709, 1},
      {"component, standard 0x11", 1, 0x11, {}, STATUS_SUCCESS, kRxCsYCrCb601, 1},
      {"HDMI, RGB limited", 6, 0, sim::SourceColour::RgbLimited, STATUS_SUCCESS, kRxCsRgb, 0},
      {"HDMI, RGB full", 5, 0, sim::SourceColour::RgbFull, STATUS_SUCCESS, kRxCsRgb, 1},
      {"HDMI, YCbCr 601", 6, 0, sim::SourceColour::YCbCr601, STATUS_SUCCESS, kRxCsYCrCb601, 0},
      {"HDMI, YCbCr 709", 6, 0, sim::SourceColour::YCbCr709, STATUS_SUCCESS, kRxCsYCrCb709, 0},
      {"graphics", 2, 0, {}, STATUS_UNSUCCESSFUL, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sim::InputSignal input = Hdmi(1920, 1080);
    input.colour = row.source;
    // Receive plugs in the row's source colour and applies the HDMI mode first. The three register
    // writes that follow then override whatever that setup left in IO 0x00 to 0x02.
    Receive(input, kRxOpModeHdmi);
    Model().Set(RxMap::Io, 0x02, 0xF0);
    Model().Set(RxMap::Io, 0x01, row.primary);
    Model().Set(RxMap::Io, 0x00, row.standard);
    ULONG space = 0, range = 0;
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetInputColorSpace(&space, &range); }), row.result);
    if (NT_SUCCESS(row.result)) {
      EXPECT_EQ(space, row.space);
      EXPECT_EQ(range, row.range);
    }
  }
}

// IO 0x02 is seeded with the input code in bits 7:4 and 0x7 below it, and only bits 3 and 1 may
// change. Kind 2 with code 3 turns 0x37 into 0x3D (bit 3 set, bit 1 cleared). Refused rows, such
// as kind 2 with code 4 or kind 4, keep the seed.
TEST_F(RxOps, OutputColourSpaceByInput) {
  struct Row {
    ULONG kind;
    UCHAR inputCode;  // IO 0x02 bits 7:4
    NTSTATUS result;
    UCHAR io02;  // after, from 0x?5 (bits 1 and 3 are the ones written)
  };
  const Row rows[] = {
      {1, 0x3, STATUS_SUCCESS, 0x37},          {2, 0x3, STATUS_SUCCESS, 0x3D}, {2, 0x0, STATUS_SUCCESS, 0x05},
      {2, 0x2, STATUS_SUCCESS, 0x25},          {2, 0x4, STATUS_UNSUCCESSFUL, 0x47},
      {3, 0x2, STATUS_SUCCESS, 0x2D},          {3, 0x3, STATUS_SUCCESS, 0x35}, {3, 0x5, STATUS_UNSUCCESSFUL, 0x57},
      {4, 0x0, STATUS_INVALID_PARAMETER, 0x07},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << row.kind << " input code " << int(row.inputCode));
    // The seed is rewritten on every row, so each expectation depends only on that row's single
    // call.
    Model().Set(RxMap::Io, 0x02, static_cast<uint8_t>(row.inputCode << 4 | 0x07));
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.SetOutputColorSpace(row.kind); }), row.result);
    EXPECT_EQ(Io(0x02), row.io02);
  }
  // Range and range mode: bit 0 ends as NOT bit 2 (mode 0) or as bit 2 (mode 1).
  for (ULONG code : {0u, 1u}) {
    for (ULONG mode : {0u, 1u}) {
      Model().Set(RxMap::Io, 0x02, 0x00);
      Do([&](CRXADV7604& r) {
        r.SetOutputRange(code);
        return r.SetOutputRangeMode(mode);
      });
      // bit2 is 1 for code 0. Code 0 therefore gives 0x04 in mode 0 and 0x05 in mode 1, and code 1
      // gives 0x01 and 0x00.
      const UCHAR bit2 = code == 0 ? 1 : 0;
      EXPECT_EQ(Io(0x02), (bit2 << 2) | (mode == 0 ? bit2 ^ 1 : bit2)) << code << "/" << mode;
    }
  }
  // A value of 2 is refused by both the range setter and the range-mode setter.
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.SetOutputRange(2); }), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.SetOutputRangeMode(2); }), STATUS_INVALID_PARAMETER);
}

// Each row seeds CP 0x69, 0xBD and 0x68, reads the colour-conversion state, and then tries
// SetCpCscAuto. The three seeds are rewritten first on every row, so the writes made by one row's
// auto call do not reach the next row.
TEST_F(RxOps, CpColourConversionState) {
  struct Row {
    UCHAR cp69, cpBd, cp68;
    NTSTATUS state;
    ULONG value;
    NTSTATUS automatic;  // SetCpCscAuto
  };
  // A CP 0x68 of 0xF0 reads as state 1 and 0x0F as 2. 0x80 is refused unless CP 0x69 bit 3 is set,
  // in which case it reads as 2.
  const Row rows[] = {
      {0x00, 0x10, 0xF0, STATUS_SUCCESS, 1, STATUS_SUCCESS},        // f1 1, f2 3
      {0x00, 0x10, 0x0F, STATUS_SUCCESS, 2, STATUS_SUCCESS},
      {0x00, 0x10, 0x80, STATUS_UNSUCCESSFUL, 0, STATUS_SUCCESS},   // between 15 and 240
      {0x08, 0x10, 0x80, STATUS_SUCCESS, 2, STATUS_SUCCESS},        // CP 0x69 bit 3
      {0x30, 0x00, 0xF5, STATUS_SUCCESS, 1, STATUS_SUCCESS},        // f1 2, f2 2
      {0x20, 0x10, 0xF0, STATUS_UNSUCCESSFUL, 0, STATUS_UNSUCCESSFUL},  // f1 3
      {0x00, 0x00, 0xF0, STATUS_UNSUCCESSFUL, 0, STATUS_UNSUCCESSFUL},  // f1 1, f2 2
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << int(row.cp69) << " " << int(row.cpBd) << " " << int(row.cp68));
    Model().Set(RxMap::Cp, 0x69, row.cp69);
    Model().Set(RxMap::Cp, 0xBD, row.cpBd);
    Model().Set(RxMap::Cp, 0x68, row.cp68);
    ULONG state = 0;
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.GetCpCscState(&state); }), row.state);
    if (NT_SUCCESS(row.state)) {
      EXPECT_EQ(state, row.value);
    }
    // A successful auto call must leave CP 0x69 bit 3 clear and CP 0x68 bits 7:4 at 0xF. A refused
    // call must leave CP 0x68 exactly as seeded.
    EXPECT_EQ(Do([](CRXADV7604& r) { return r.SetCpCscAuto(); }), row.automatic);
    if (NT_SUCCESS(row.automatic)) {
      EXPECT_EQ(Cp(0x69) & 0x08, 0);
      EXPECT_EQ(Cp(0x68) >> 4, 0xF);
    } else {
      EXPECT_EQ(Cp(0x68), row.cp68);
    }
  }
}

// IO 0x04 is seeded 0xFF, so a channel order left unwritten reads 7 in bits 7:5, and bits 4:0 must
// stay 0x1F on every row. IO 0x30 and IO 0x05 are not reseeded, so the 0 expectations after the
// options row show those bits being cleared again, even on refused rows.
TEST_F(RxOps, PixelPortRecords) {
  struct Row {
    const char* what;
    RxPixelPortConfig config;
    NTSTATUS result;
    UCHAR io03, order;  // IO 0x03; IO 0x04 bits 7:5 (from 7)
    UCHAR io30bit4, io05bit0;
  };
  // The two refused rows differ. The bus-width row still stores IO 0x03 = 0x09 and order 1. The
  // channel-order row stores IO 0x03 but leaves the order at 7.
  const Row rows[] = {
      {"4:2:2", {0, 4, 0, 2, 0, 0, 0}, STATUS_SUCCESS, 0x80, 2, 0, 0},
      {"4:4:4", {0, 2, 0, 3, 0, 0, 0}, STATUS_SUCCESS, 0x40, 3, 0, 0},
      {"options", {2, 1, 1, 0, 1, 1, 0}, STATUS_SUCCESS, 0x26, 0, 1, 1},
      {"bus width 5 is written as 0", {1, 5, 2, 1, 0, 0, 0}, STATUS_INVALID_PARAMETER, 0x09, 1, 0, 0},
      {"channel order 6 is not written", {0, 4, 0, 6, 0, 0, 0}, STATUS_INVALID_PARAMETER, 0x80, 7, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Model().Set(RxMap::Io, 0x04, 0xFF);
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.SetPixelPort(&row.config); }), row.result);
    EXPECT_EQ(Io(0x03), row.io03);
    EXPECT_EQ(Io(0x04) >> 5, row.order);
    EXPECT_EQ(Io(0x04) & 0x1F, 0x1F);
    EXPECT_EQ((Io(0x30) >> 4) & 1, row.io30bit4);
    EXPECT_EQ(Io(0x05) & 1, row.io05bit0);
  }
}

// IO 0x14 starts at 0xC0 and bits 7:6 are kept. 0xD5, 0xEA and 0xFF repeat the 2-bit value 1, 2 or
// 3 in each of the three low bit pairs. The steps fall between 44 and 45 MHz and between 100 and
// 101 MHz.
TEST_F(RxOps, DriveStrengthFollowsThePixelClock) {
  struct Row {
    ULONG clock, mode;
    const ULONG* level;
    NTSTATUS result;
    UCHAR io14;  // from 0xC0
  };
  static const ULONG zero = 0;
  static const ULONG three = 3;
  // An explicit level 0 at 150 MHz gives 0xD5, the same as 44 MHz, while level 3 is refused. Modes
  // 0 and 7 succeed without changing the register, and modes 1 and 8 are refused.
  const Row rows[] = {
      {44, 2, nullptr, STATUS_SUCCESS, 0xD5},  {45, 2, nullptr, STATUS_SUCCESS, 0xEA},
      {100, 3, nullptr, STATUS_SUCCESS, 0xEA}, {101, 4, nullptr, STATUS_SUCCESS, 0xFF},
      {150, 4, &zero, STATUS_SUCCESS, 0xD5},   {150, 2, &three, STATUS_INVALID_PARAMETER, 0xC0},
      {50, 0, nullptr, STATUS_SUCCESS, 0xC0},  {50, 7, nullptr, STATUS_SUCCESS, 0xC0},
      {50, 8, nullptr, STATUS_INVALID_PARAMETER, 0xC0}, {50, 1, nullptr, STATUS_INVALID_PARAMETER, 0xC0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.clock << " MHz, mode " << row.mode);
    Model().Set(RxMap::Io, 0x14, 0xC0);
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.WriteDriveStrength(row.clock, row.mode, row.level); }), row.result);
    EXPECT_EQ(Io(0x14), row.io14);
  }
  Model().Set(RxMap::Io, 0x14, 0x00);
  // SetDriveStrength at 21 MHz in mode 2 writes all six low bits from 0x00, giving 0x3F. Unlike
  // WriteDriveStrength, it refuses mode 0.
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.SetDriveStrength(21, 2); }), STATUS_SUCCESS);
  EXPECT_EQ(Io(0x14), 0x3F);
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.SetDriveStrength(25, 0); }), STATUS_INVALID_PARAMETER);
}

// All four registers are reseeded on every row. Main rows (auxiliary 0) change IO 0x07 and the AFE
// registers, while the row with auxiliary 1 and ids 1 1 4 changes IO 0x08 instead. Every refused
// row must leave all four seeds untouched.
TEST_F(RxOps, SyncSourcesAndAnalogPins) {
  struct Row {
    const char* what;
    ULONG a, b, c, auxiliary;
    NTSTATUS result;
    UCHAR io07, io08, afe02, afe15;  // from 0xFF, 0xFF, 0x00, 0x00
  };
  const Row rows[] = {
      {"main 1 1 2", 1, 1, 2, 0, STATUS_SUCCESS, 0xD5, 0xFF, 0x40, 0x40},
      {"main 0 0 0", 0, 0, 0, 0, STATUS_SUCCESS, 0xC0, 0xFF, 0x00, 0x00},
      {"auxiliary 3 3 7", 3, 3, 7, 1, STATUS_SUCCESS, 0xFF, 0xFF, 0x00, 0x00},
      {"auxiliary 1 1 4", 1, 1, 4, 1, STATUS_SUCCESS, 0xFF, 0xD4, 0x40, 0x30},
      {"auxiliary with id 0 (no auxiliary value)", 0, 1, 1, 1, STATUS_INVALID_PARAMETER, 0xFF, 0xFF, 0x00, 0x00},
      {"unknown id", 1, 1, 5, 0, STATUS_INVALID_PARAMETER, 0xFF, 0xFF, 0x00, 0x00},
      {"channel 2", 1, 1, 1, 2, STATUS_INVALID_PARAMETER, 0xFF, 0xFF, 0x00, 0x00},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Model().Set(RxMap::Io, 0x07, 0xFF);
    Model().Set(RxMap::Io, 0x08, 0xFF);
    Model().Set(RxMap::Afe, 0x02, 0x00);
    Model().Set(RxMap::Afe, 0x15, 0x00);
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.SetSyncSources(row.a, row.b, row.c, row.auxiliary); }), row.result);
    EXPECT_EQ(Io(0x07), row.io07);
    EXPECT_EQ(Io(0x08), row.io08);
    EXPECT_EQ(Afe(0x02), row.afe02);
    EXPECT_EQ(Afe(0x15), row.afe15);
  }

  // Each channel owns one nibble: channel 0 is AFE 0x03 bits 7:4, channel 1 is AFE 0x03 bits 3:0,
  // and channel 2 is AFE 0x04 bits 7:4. For example, pin 9 on channel 2 gives 0x9F. Channel 3 and
  // pin 13 are refused.
  struct MuxRow {
    ULONG channel, pin;
    NTSTATUS result;
    UCHAR afe03, afe04;  // from 0xFF, 0xFF
  };
  const MuxRow mux[] = {{0, 4, STATUS_SUCCESS, 0x4F, 0xFF},  {1, 6, STATUS_SUCCESS, 0xF0, 0xFF},
                        {2, 9, STATUS_SUCCESS, 0xFF, 0x9F},  {2, 12, STATUS_SUCCESS, 0xFF, 0xCF},
                        {3, 1, STATUS_INVALID_PARAMETER, 0xFF, 0xFF}, {0, 13, STATUS_INVALID_PARAMETER, 0xFF, 0xFF}};
  for (const MuxRow& row : mux) {
    SCOPED_TRACE(testing::Message() << "channel " << row.channel << " pin " << row.pin);
    Model().Set(RxMap::Afe, 0x03, 0xFF);
    Model().Set(RxMap::Afe, 0x04, 0xFF);
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.SetAfeInputMux(row.channel, row.pin); }), row.result);
    EXPECT_EQ(Afe(0x03), row.afe03);
    EXPECT_EQ(Afe(0x04), row.afe04);
  }

  // The final values, 0xE7 in CP 0x85 (from 0xFF) and 0x18 in CP 0x41 (from 0x00), are the
  // combined result of the first two calls. The refused call with 5 must add nothing.
  Model().Set(RxMap::Cp, 0x85, 0xFF);
  Model().Set(RxMap::Cp, 0x41, 0x00);
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.SetSyncChannelSource(4, 0); }), STATUS_SUCCESS);
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.SetSyncChannelSource(3, 1); }), STATUS_SUCCESS);
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.SetSyncChannelSource(5, 0); }), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Cp(0x85), 0xE7);
  EXPECT_EQ(Cp(0x41), 0x18);
}

// Lookups are keyed by frequency, type and mode. With type 0 and mode 3, 109 gives 2 and 110 gives
// 15. Past the last frequency (41 for type 2 mode 4, 28 for type 5 mode 10) the lookup is refused,
// as are type 6 and type 0 with mode 5.
TEST_F(RxOps, AntiAliasFilters) {
  struct LookupRow {
    ULONG frequency, type, mode;
    NTSTATUS result;
    UCHAR value;
  };
  const LookupRow lookups[] = {
      {109, 0, 3, STATUS_SUCCESS, 2},       {110, 0, 3, STATUS_SUCCESS, 15},     {55, 1, 3, STATUS_SUCCESS, 15},
      {40, 2, 4, STATUS_SUCCESS, 15},       {41, 2, 4, STATUS_UNSUCCESSFUL, 0},  {13, 3, 6, STATUS_SUCCESS, 19},
      {27, 5, 10, STATUS_SUCCESS, 19},      {28, 5, 10, STATUS_UNSUCCESSFUL, 0}, {27, 6, 3, STATUS_UNSUCCESSFUL, 0},
      {27, 0, 5, STATUS_UNSUCCESSFUL, 0},
  };
  for (const LookupRow& row : lookups) {
    SCOPED_TRACE(testing::Message() << row.frequency << " type " << row.type << " mode " << row.mode);
    UCHAR value = 0;
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.LookupAAFilterConfig(row.frequency, row.type, row.mode, &value); }),
              row.result);
    if (NT_SUCCESS(row.result)) {
      EXPECT_EQ(value, row.value);
    }
  }

  // Bandwidth id = 4a + b: a's high bit in AFE 0x06 bit 5, its low bit in AFE 0x07
  // bit 7, b in AFE 0x07 bits 6:5.
  for (ULONG id = 0; id < 16; ++id) {
    SCOPED_TRACE(id);
    Model().Set(RxMap::Afe, 0x06, 0x00);
    Model().Set(RxMap::Afe, 0x07, 0x00);
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.SetAaFilterBandwidth(id); }), STATUS_SUCCESS);
    // For example, id 13 gives a = 3 and b = 1, so AFE 0x06 = 0x20 and AFE 0x07 = 0x80 | 0x20 =
    // 0xA0.
    const ULONG a = id / 4, b = id & 3;
    EXPECT_EQ(Afe(0x06), (a >> 1) << 5);
    EXPECT_EQ(Afe(0x07), ((a & 1) << 7) | (b << 5));
  }
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.SetAaFilterBandwidth(16); }), STATUS_INVALID_PARAMETER);
  // From 0xF0, enabling sets bits 2:0 (giving 0xF7) and disabling clears them again, while bits
  // 7:4 are kept.
  Model().Set(RxMap::Afe, 0x05, 0xF0);
  Do([](CRXADV7604& r) { return r.SetAaFilterEnable(1); });
  EXPECT_EQ(Afe(0x05), 0xF7);
  Do([](CRXADV7604& r) { return r.SetAaFilterEnable(0); });
  EXPECT_EQ(Afe(0x05), 0xF0);
}

// Both HDMI registers are reset to 0 on every row, and only bits 1:0 are expected to change. Mode
// 4 succeeds and writes zeros, while mode 3 is refused and leaves both at 0.
TEST_F(RxOps, AudioOutputModes) {
  struct Row {
    ULONG mode;
    NTSTATUS result;
    UCHAR hdmi02, hdmi01;  // bits 1:0 of each, from 0
  };
  const Row rows[] = {{0, STATUS_SUCCESS, 0x2, 0x2}, {1, STATUS_SUCCESS, 0x2, 0x3}, {2, STATUS_SUCCESS, 0x3, 0x2},
                      {4, STATUS_SUCCESS, 0x0, 0x0}, {3, STATUS_INVALID_PARAMETER, 0x0, 0x0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    Model().Set(RxMap::Hdmi, 0x01, 0x00);
    Model().Set(RxMap::Hdmi, 0x02, 0x00);
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.SetAudioOutputMode(row.mode); }), row.result);
    EXPECT_EQ(Model().Get(RxMap::Hdmi, 0x02), row.hdmi02);
    EXPECT_EQ(Model().Get(RxMap::Hdmi, 0x01), row.hdmi01);
  }
}

// All eight CP registers start at 0x77, so a register left unwritten still reads 0x77. When a
// script is written, IO 0x06 goes from 0xFF to 0xF9, with bits 2:1 cleared. The refused mode 5
// writes nothing at all.
TEST_F(RxOps, SyncOutputScriptBySizeAndMode) {
  using Script = std::vector<uint8_t>;  // CP 0x7C, 0x7D, 0x8B, 0x8C, 0x8D, 0x8E, 0xBE, 0xBF
  const Script standard = {0xC0, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x12};
  const Script one = {0xC3, 0xFE, 0x40, 0x00, 0x00, 0xD0, 0x00, 0x12};
  const Script two = {0xC3, 0xFE, 0x4F, 0xFD, 0xFD, 0x00, 0x00, 0x12};
  const Script four = {0xC3, 0xFF, 0x40, 0x00, 0x00, 0x00, 0x00, 0x12};
  struct Row {
    ULONG id, mode;
    NTSTATUS result;
    const Script* script;
  };
  // The script depends on both the id and the mode. Id 2 gets script one in mode 3 but the
  // standard script in mode 2, and ids 5 and 17 get the standard script.
  const Row rows[] = {{2, 3, STATUS_SUCCESS, &one},      {3, 4, STATUS_SUCCESS, &one},     {7, 3, STATUS_SUCCESS, &two},
                      {17, 4, STATUS_SUCCESS, &standard}, {22, 3, STATUS_SUCCESS, &four},  {5, 3, STATUS_SUCCESS, &standard},
                      {2, 2, STATUS_SUCCESS, &standard},  {2, 5, STATUS_INVALID_PARAMETER, nullptr}};
  const UCHAR regs[8] = {0x7C, 0x7D, 0x8B, 0x8C, 0x8D, 0x8E, 0xBE, 0xBF};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "id " << row.id << " mode " << row.mode);
    for (UCHAR reg : regs) Model().Set(RxMap::Cp, reg, 0x77);
    Model().Set(RxMap::Io, 0x06, 0xFF);
    EXPECT_EQ(Do([&](CRXADV7604& r) { return r.WriteSyncOutputScript(row.id, row.mode); }), row.result);
    Script written;
    for (UCHAR reg : regs) written.push_back(Cp(reg));
    EXPECT_EQ(written, row.script ? *row.script : Script(8, 0x77));
    EXPECT_EQ(Io(0x06), row.script ? 0xF9 : 0xFF);
  }
}

// Every configuration field is split across registers. The divider 0x1234 goes to IO 0x16 bits 4:0
// (0x12) and IO 0x17 (0x34), and IO 0x16 also gains bit 7 while keeping the seeded bit 6.
// Timing[0] = 0x5A3 goes to CP 0x8F bits 2:0 (5) and CP 0x90 (0xA3), and Timing[2] = 0xABC goes to
// CP 0xAB and CP 0xAC bits 7:4.
TEST_F(RxOps, GraphicsTimingConfiguration) {
  RxGraphicsConfig config = {};
  config.PllDivider = 0x1234;
  config.Timing[0] = 0x5A3;
  config.Timing[1] = 0x2C1;
  config.Timing[2] = 0xABC;
  config.Timing4 = 0x777;
  config.PositionMode = 1;
  config.Base10[0] = 100;
  config.Base10[1] = 90;
  config.Base4[0] = -3;
  config.Base4[1] = 5;
  config.SyncWindow[0] = 0x123;
  Model().Set(RxMap::Io, 0x16, 0x40);
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ConfigureAutoGraphics(&config); }), STATUS_SUCCESS);
  // Before timing is written, the primary mode becomes 2 in IO 0x01 and the standard becomes 7 in
  // IO 0x00.
  EXPECT_EQ(Io(0x01) & 0x0F, 2);
  EXPECT_EQ(Io(0x00) & 0x3F, 7);
  EXPECT_EQ(Io(0x16), 0x80 | 0x40 | 0x12);
  EXPECT_EQ(Io(0x17), 0x34);
  EXPECT_EQ(Cp(0x8F) & 0x07, 0x05);
  EXPECT_EQ(Cp(0x90), 0xA3);
  EXPECT_EQ(Cp(0xAB), 0xAB);
  EXPECT_EQ(Cp(0xAC) >> 4, 0xC);
  // The 10-bit bases (100 and 90): vertical; the 4-bit ones (-3 and 5): horizontal.
  EXPECT_EQ(Cp(0x8B) & 0x0F, 0x00);
  EXPECT_EQ(Cp(0x8D), 100);
  EXPECT_EQ(Cp(0x8C), 90);
  // The 4-bit bases share one byte: -3 in 4-bit two's complement is 0xD and 5 is 0x5, giving 0xD5.
  EXPECT_EQ(Cp(0x8E), 0xD5);
  EXPECT_EQ(Cp(0xA5), 0x12);
  EXPECT_EQ(Cp(0xA6) >> 4, 0x3);
  // The stored position limits are read straight from the receiver after the call. On both axes
  // the expectations fit Minimum = the low end (-512 or -8) minus the smaller base, and Maximum =
  // the high end (511 or 7) minus the larger base.
  const RxPositionAxis& vertical = rx->m_Position.Axis[1];
  const RxPositionAxis& horizontal = rx->m_Position.Axis[0];
  EXPECT_EQ(vertical.BaseA, 100);
  EXPECT_EQ(vertical.Minimum, -512 - 90);
  EXPECT_EQ(vertical.Maximum, 511 - 100);
  EXPECT_EQ(horizontal.BaseA, -3);
  EXPECT_EQ(horizontal.Minimum, -8 + 3);
  EXPECT_EQ(horizontal.Maximum, 7 - 5);

  // A negative 10-bit base is written in two's complement over CP 0x8B[3:2] and 0x8D.
  config.Base10[0] = -5;
  Do([&](CRXADV7604& r) { return r.ConfigureAutoGraphics(&config); });
  // -5 as 10 bits is 0x3FB, so bits 9:8 (3) go to CP 0x8B bits 3:2 and the low byte 0xFB goes to
  // CP 0x8D. The maximum then uses 90, the larger base.
  EXPECT_EQ((Cp(0x8B) >> 2) & 3, 3);
  EXPECT_EQ(Cp(0x8D), 0xFB);
  EXPECT_EQ(vertical.BaseA, -5);
  EXPECT_EQ(vertical.Maximum, 511 - 90);

  // Refusals: a divider of 8192 after the primary mode is set; a zero first timing
  // word before anything.
  config.PllDivider = 8192;
  // IO 0x01 is cleared first, so reading 2 afterwards shows that the primary mode was written
  // before the divider was refused. IO 0x16 stays 0.
  Model().Set(RxMap::Io, 0x01, 0x00);
  Model().Set(RxMap::Io, 0x16, 0x00);
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ConfigureAutoGraphics(&config); }), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Io(0x01) & 0x0F, 2);
  EXPECT_EQ(Io(0x16), 0x00);
  config.PllDivider = 100;
  config.Timing[0] = 0;
  // A zero Timing[0] is refused before anything is written, so IO 0x01 stays 0.
  Model().Set(RxMap::Io, 0x01, 0x00);
  EXPECT_EQ(Do([&](CRXADV7604& r) { return r.ConfigureAutoGraphics(&config); }), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Io(0x01), 0x00);

  // Off: graphics timing cleared.
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.ConfigureAutoGraphics(nullptr); }), STATUS_SUCCESS);
  // A null configuration turns graphics timing off. It clears IO 0x16 bit 7 and CP 0x8F and 0x90,
  // and sets CP 0x91 bit 6, CP 0x7B bit 2, and the upper fields of CP 0x8A and 0x8B to 4.
  EXPECT_EQ(Io(0x16) & 0x80, 0);
  EXPECT_EQ(Cp(0x91) & 0x40, 0x40);
  EXPECT_EQ(Cp(0x8F) & 0x07, 0);
  EXPECT_EQ(Cp(0x90), 0);
  EXPECT_EQ(Cp(0x7B) & 0x04, 0x04);
  EXPECT_EQ(Cp(0x8A) >> 3, 4);
  EXPECT_EQ(Cp(0x8B) >> 4, 4);
}

TEST_F(RxOps, PictureSettersStoreTheUsersValue) {
  // With limited range an RGB-limited source has no offsets: the register takes the value as given.
  dev->m_ColorRange = 0;
  // The brightness register takes 0x88 as given, and the device records -120, which is 0x88 read
  // as a signed byte (136 - 256).
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.ADIAPI_RxCpSetBrightness(0x88); }), STATUS_SUCCESS);
  EXPECT_EQ(Cp(0x3C), 0x88);
  EXPECT_EQ(dev->m_BrightnessOffset, -120);
  // Contrast 250 lands unchanged both in CP 0x3A and in the device's contrast offset.
  EXPECT_EQ(Do([](CRXADV7604& r) { return r.ADIAPI_RxCpSetContrast(250); }), STATUS_SUCCESS);
  EXPECT_EQ(Cp(0x3A), 250);
  EXPECT_EQ(dev->m_ContrastOffset, 250);
  Model().Set(RxMap::Cp, 0x3E, 0x00);
  // Enabling colour adjustment sets CP 0x3E bit 7 from 0x00.
  Do([](CRXADV7604& r) { return r.EnableColorAdjust(1); });
  EXPECT_EQ(Cp(0x3E), 0x80);
}

}  // namespace
}  // namespace drivertest
