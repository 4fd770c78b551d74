// The HDMI transmitter's EDID: the parse on bytes alone, and the displays of a table
// plugged on the simulated board's output.
#include <cstring>
#include <vector>

#include "tests/driver/it6613_rig.h"

namespace drivertest {
namespace {

// ---- the CEA walk on bytes ----

// The last data block header sits on the checksum byte and would take its payload
// from past the block, where an HDMI identifier waits.
TEST(It6613CeaWalk, NeverReadsPastTheBlock) {
  std::vector<uint8_t> bytes(256, 0);
  uint8_t* block = bytes.data();
  block[0] = 0x02;
  block[1] = 0x03;
  block[2] = 0xFF;  // data blocks "up to" byte 255
  for (int at : {4, 36, 68}) block[at] = 0x5F;  // other tag, 31 bytes: to 100
  block[100] = 0x5A;                           // 26 bytes: to 127
  block[127] = 0x63;                           // a vendor block header on the checksum
  block[128] = 0x03;
  block[129] = 0x0C;
  block[130] = 0x00;
  It6613SinkInfo sink{};
  EXPECT_EQ(It6613ParseCeaExtension(block, &sink), 1u);
  EXPECT_EQ(sink.VendorId, 0u);
}

struct CeaRow {
  const char* name;
  std::vector<uint8_t> block;  // padded to 128 bytes
  ULONG walked;
  ULONG vendor;
  UCHAR deepColour;
};

std::vector<uint8_t> Padded(std::vector<uint8_t> b) {
  b.resize(sim::kEdidBlock, 0);
  return b;
}

const std::vector<CeaRow>& CeaRows() {
  static const std::vector<CeaRow> rows = {
      {"hdmi_vsdb", CeaBlock(Join({AudioDb(), HdmiVsdb(7, 0x30)})), 1, kHdmiIeeeOui, 0x30},
      {"vsdb_of_length_5_has_no_deep_colour", CeaBlock(HdmiVsdb(5)), 1, kHdmiIeeeOui, 0},
      // Every block is stepped over by its own length: an empty speaker allocation
      // block is one byte, and an audio block's stray fourth byte is still its own.
      {"speaker_block_steps_its_length", CeaBlock(Join({SpeakerDb(), HdmiVsdb()})), 1, kHdmiIeeeOui, 0x30},
      {"empty_speaker_block_before_hdmi", CeaBlock(Join({AudioDb(), EmptySpeakerDb(), HdmiVsdb(7, 0x30)})), 1,
       kHdmiIeeeOui, 0x30},
      {"empty_blocks_before_hdmi", CeaBlock(Join({{0x40}, {0x20}, EmptySpeakerDb(), HdmiVsdb(6, 0x10)})), 1,
       kHdmiIeeeOui, 0x10},
      {"audio_block_steps_its_length", CeaBlock(Join({{0x24, 1, 2, 3, 0x63}, {0x03, 0x0C, 0x00}})), 1, 0, 0},
      {"other_vendor_only", CeaBlock(Join({VideoDb(), OtherVsdb()})), 1, 0xC45DD8, 0},
      // The HDMI identifier, once seen, stays, and so do the deep-colour bits of its block.
      {"hdmi_then_forum_block", CeaBlock(Join({VideoDb(), HdmiVsdb(7, 0x30), ForumVsdb()})), 1, kHdmiIeeeOui, 0x30},
      {"forum_block_then_hdmi", CeaBlock(Join({ForumVsdb(), HdmiVsdb(7, 0x10)})), 1, kHdmiIeeeOui, 0x10},
      {"hdmi_then_forum_then_freesync", CeaBlock(Join({HdmiVsdb(7, 0x30), ForumVsdb(), FreesyncVsdb()})), 1,
       kHdmiIeeeOui, 0x30},
      {"forum_block_alone_has_no_deep_colour", CeaBlock(ForumVsdb()), 1, 0xC45DD8, 0},
      {"offset_past_block_ends_at_checksum", CeaBlock(HdmiVsdb(), 0xFF), 1, kHdmiIeeeOui, 0x30},
      {"offset_below_data_area", CeaBlock(HdmiVsdb(), 2), 1, 0, 0},
      // A block that begins before the offset is read where it lies within the block.
      {"vsdb_cut_by_offset", CeaBlock(HdmiVsdb(7), 6), 1, kHdmiIeeeOui, 0x30},
      {"vsdb_cut_by_offset_after_other_blocks", CeaBlock(Join({VideoDb(), AudioDb(), HdmiVsdb(7, 0x30)}), 13), 1,
       kHdmiIeeeOui, 0x30},
      {"block_after_the_offset_is_not_read", CeaBlock(Join({VideoDb(), HdmiVsdb(7, 0x30)}), 8), 1, 0, 0},
      // Up to the checksum: the identifier before it is read, the deep-colour byte past it is not.
      {"vsdb_crossing_the_checksum",
       Padded(Join({{0x02, 0x03, 0x7F, 0x00}, std::vector<uint8_t>(118, 0), {0x67, 0x03, 0x0C, 0x00, 0x10}})), 1,
       kHdmiIeeeOui, 0},
      {"vsdb_too_short_for_identifier", CeaBlock({0x62, 0x03, 0x0C}), 1, 0, 0},
      {"block_running_past_the_end",
       Padded(Join({{0x02, 0x03, 0x7F, 0x00}, std::vector<uint8_t>(96, 0), {0x7F}})), 1, 0, 0},
      {"all_ff", std::vector<uint8_t>(128, 0xFF), 0, 0, 0},
      {"revision_2", Padded({0x02, 0x02, 0x0A, 0x00, 0x65, 0x03, 0x0C, 0x00, 0x10, 0x00}), 0, 0, 0},
      {"block_map", Padded({0xF0, 0x02, 0x02}), 0, 0, 0},
  };
  return rows;
}

class It6613CeaTable : public ::testing::TestWithParam<CeaRow> {};

TEST_P(It6613CeaTable, WalksTheDataBlocks) {
  const CeaRow& row = GetParam();
  ASSERT_EQ(row.block.size(), sim::kEdidBlock);
  // Exactly the block's bytes on the heap: a read past it is a sanitizer error.
  std::unique_ptr<uint8_t[]> block(new uint8_t[sim::kEdidBlock]);
  memcpy(block.get(), row.block.data(), sim::kEdidBlock);
  It6613SinkInfo sink{};
  EXPECT_EQ(It6613ParseCeaExtension(block.get(), &sink), row.walked);
  EXPECT_EQ(sink.VendorId, row.vendor);
  EXPECT_EQ(sink.DeepColourBits, row.deepColour);
}

INSTANTIATE_TEST_SUITE_P(Blocks, It6613CeaTable, ::testing::ValuesIn(CeaRows()),
                         [](const ::testing::TestParamInfo<CeaRow>& info) { return info.param.name; });

// ---- the EDID procedure with a reader double ----

struct FakeDisplay {
  std::vector<uint8_t> edid;
  std::vector<ULONG> failing;  // these blocks fail without touching the buffer
  std::vector<ULONG> reads;
};

ULONG ReadFake(PVOID context, ULONG n, PUCHAR buffer) {
  FakeDisplay* d = static_cast<FakeDisplay*>(context);
  d->reads.push_back(n);
  for (ULONG f : d->failing) {
    if (f == n) return 0;
  }
  if ((n + 1) * sim::kEdidBlock > d->edid.size()) return 0;
  memcpy(buffer, d->edid.data() + n * sim::kEdidBlock, sim::kEdidBlock);
  return 1;
}

// The same buffer serves one display after the other, as in the transmitter: a base
// block that cannot be read must not be taken from the display before.
TEST(It6613SinkEdid, AFailedBaseReadMeansDvi) {
  UCHAR buffer[kEdidBlockBytes] = {};
  It6613SinkInfo sink{};
  FakeDisplay first{Join({BaseBlock(1), CeaBlock(HdmiVsdb())}), {1}, {}};
  It6613ReadSinkEdid(ReadFake, &first, buffer, &sink);
  EXPECT_EQ(sink.Flags & kSinkFlagHdmi, 0);

  FakeDisplay second{Join({BaseBlock(1), CeaBlock(HdmiVsdb())}), {0}, {}};
  It6613ReadSinkEdid(ReadFake, &second, buffer, &sink);
  EXPECT_EQ(sink.Flags & kSinkFlagHdmi, 0);
  EXPECT_EQ(second.reads, (std::vector<ULONG>{0})) << "no extension is read after a failed base block";
}

TEST(It6613SinkEdid, TheBufferIsZeroedBeforeEachRead) {
  UCHAR buffer[kEdidBlockBytes];
  memset(buffer, 0xAA, sizeof(buffer));
  It6613SinkInfo sink{};
  FakeDisplay broken{{}, {0}, {}};
  It6613ReadSinkEdid(ReadFake, &broken, buffer, &sink);
  for (UCHAR b : buffer) ASSERT_EQ(b, 0);

  // An extension that fails leaves zeros, not the base block, behind.
  FakeDisplay partial{Join({BaseBlock(1)}), {1}, {}};
  It6613ReadSinkEdid(ReadFake, &partial, buffer, &sink);
  for (UCHAR b : buffer) ASSERT_EQ(b, 0);
}

// ---- the measured audio rate ----

TEST(It6613AudioRate, CodesFromTheMeasuredCts) {
  struct Row {
    ULONGLONG tmds;
    ULONG n;
    ULONG cts;
    UCHAR code;
  };
  const Row rows[] = {
      {148500000, 6144, 148500, 2},  {148500000, 6144, 161632, 0}, {148500000, 6144, 222750, 3},
      {148500000, 6144, 80816, 8},   {148500000, 6144, 74250, 10}, {148500000, 6144, 40408, 12},
      {148500000, 6144, 37125, 14},  {148500000, 6144, 12375, 9},  {185625000, 6144, 185625, 2},
      {148500000, 6144, 0, kIt6613NoRate},
      // 32-bit arithmetic would give 176.4 kHz; the true figure is 67 MHz.
      {148500000, 6144, 106, kIt6613NoRate},
      {148500000, 6144, 1, kIt6613NoRate},
      {148500000, 6144, 0xFFFFF, kIt6613NoRate},  // below 31 kHz
      {0xFFFFFFFFull * 3 / 2, 0xFFFFF, 1, kIt6613NoRate},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(It6613RateCodeFromCts(row.tmds, row.n, row.cts), row.code) << row.cts;
  }
}

// ---- displays on the simulated output ----

std::vector<uint8_t> Corrupt(std::vector<uint8_t> edid, size_t at, uint8_t value) {
  edid[at] = value;
  return edid;
}

std::vector<uint8_t> PlainCea() { return CeaBlock(Join({AudioDb(), VideoDb(), OtherVsdb()})); }

struct DisplayRow {
  const char* name;
  sim::Display display;
  bool hdmi;
  std::vector<int> blocksRead;
  bool hangDdc = false;
};

const std::vector<DisplayRow>& DisplayRows() {
  static const std::vector<DisplayRow> rows = {
      {"hdmi_vsdb_in_first_extension", HdmiDisplay(), true, {0, 1}},
      {"hdmi_vsdb_after_a_plain_cea_block", {Join({BaseBlock(2), PlainCea(), CeaBlock(HdmiVsdb())}), {}}, true,
       {0, 1, 2}},
      {"dvi_without_extensions", DviDisplay(), false, {0}},
      {"dvi_with_a_cea_block_without_vsdb", {Join({BaseBlock(1), PlainCea()}), {}}, false, {0, 1}},
      {"base_checksum_wrong", {Join({Corrupt(BaseBlock(1), 20, 0x55), CeaBlock(HdmiVsdb())}), {}}, false, {0}},
      {"base_header_wrong", {Join({Corrupt(BaseBlock(1), 0, 0x01), CeaBlock(HdmiVsdb())}), {}}, false, {0}},
      {"base_read_fails", {Join({BaseBlock(1), CeaBlock(HdmiVsdb())}), {0}}, false, {0}},
      {"five_extensions_hdmi_in_the_fifth",
       {Join({BaseBlock(5), PlainCea(), PlainCea(), PlainCea(), PlainCea(), CeaBlock(HdmiVsdb())}), {}}, false,
       {0, 1, 2, 3, 4}},
      {"five_extensions_hdmi_in_the_first",
       {Join({BaseBlock(5), CeaBlock(HdmiVsdb()), PlainCea(), PlainCea(), PlainCea(), PlainCea()}), {}}, true,
       {0, 1, 2, 3, 4}},
      {"extension_count_beyond_the_blocks_there", {Join({BaseBlock(200), CeaBlock(HdmiVsdb())}), {}}, true,
       {0, 1, 2, 3, 4}},
      {"failed_extension_then_hdmi", {Join({BaseBlock(2), PlainCea(), CeaBlock(HdmiVsdb())}), {1}}, true, {0, 1, 2}},
      {"block_map_then_hdmi", {Join({BaseBlock(2), Padded({0xF0, 0x02}), CeaBlock(HdmiVsdb())}), {}}, true,
       {0, 1, 2}},
      {"cea_offset_past_the_block", {Join({BaseBlock(1), CeaBlock(HdmiVsdb(), 0xFF)}), {}}, true, {0, 1}},
      {"cea_vsdb_running_past_the_block",
       {Join({BaseBlock(1), Padded(Join({{0x02, 0x03, 0xFF, 0x00}, std::vector<uint8_t>(120, 0), {0x7F, 3, 0x0C}}))}),
        {}},
       false,
       {0, 1}},
      {"ddc_hung_at_plug", HdmiDisplay(), true, {0, 1}, true},
  };
  return rows;
}

class TxDisplay : public TxTest, public ::testing::WithParamInterface<DisplayRow> {};

TEST_P(TxDisplay, GetsTheModeItsEdidAsksFor) {
  const DisplayRow& row = GetParam();
  rig.board->SetInput({.kind = sim::InputKind::Hdmi, .width = 1920, .height = 1080}, kx::clock::Now());
  PowerOnAndTick(0);
  if (row.hangDdc) Model().HangDdc();
  Model().PlugDisplay(row.display);
  Ticks(3);
  const sim::TransmitterOutput out = Out();
  EXPECT_TRUE(out.linkOn);
  EXPECT_EQ(out.hdmi, row.hdmi);
  EXPECT_EQ(!out.avi.empty(), row.hdmi);
  EXPECT_EQ(out.audioOn, row.hdmi);
  EXPECT_EQ(Model().BlocksRead(), row.blocksRead);
  EXPECT_EQ(tx->m_Sink.Flags & kSinkFlagHdmi, row.hdmi ? kSinkFlagHdmi : 0);
}

INSTANTIATE_TEST_SUITE_P(Edid, TxDisplay, ::testing::ValuesIn(DisplayRows()),
                         [](const ::testing::TestParamInfo<DisplayRow>& info) { return info.param.name; });

// The EDIDs of the displays one meets: an HDMI display is driven as HDMI (AVI
// InfoFrame, audio, the deep colour its HDMI block gives) whatever vendor blocks follow
// its HDMI block; a display without one is a DVI display.
struct TypicalDisplay {
  const char* name;
  std::vector<uint8_t> edid;
  bool hdmi;
  uint8_t depthCode;  // bits 4-6 of 0xC1: 0x40 24-bit kept, 0 dropped
};

const std::vector<TypicalDisplay>& TypicalDisplays() {
  static const std::vector<TypicalDisplay> rows = {
      {"hdmi_1_4_tv", Join({BaseBlock(1), CeaBlock(Join({VideoDb(), AudioDb(), SpeakerDb(), HdmiVsdb(7, 0x30)}))}),
       true, 0x40},
      {"hdmi_2_0_tv", Join({BaseBlock(1), CeaBlock(Join({VideoDb(), AudioDb(), HdmiVsdb(7, 0x30), ForumVsdb()}))}),
       true, 0x40},
      {"hdmi_2_0_monitor_with_variable_refresh",
       Join({BaseBlock(1), CeaBlock(Join({VideoDb(), HdmiVsdb(7, 0x30), ForumVsdb(), FreesyncVsdb()}))}), true, 0x40},
      {"hdmi_2_0_tv_without_deep_colour", Join({BaseBlock(1), CeaBlock(Join({VideoDb(), HdmiVsdb(5), ForumVsdb()}))}),
       true, 0x00},
      {"forum_block_alone", Join({BaseBlock(1), CeaBlock(Join({VideoDb(), AudioDb(), ForumVsdb()}))}), false, 0x00},
      // Monitors with HDMI inputs that give an empty speaker allocation block just
      // before their HDMI block.
      {"hdmi_monitor_with_an_empty_speaker_block",
       Join({BaseBlock(1), CeaBlock(Join({VideoDb(), AudioDb(), EmptySpeakerDb(), HdmiVsdb(5)}))}), true, 0x00},
      {"hdmi_tv_with_an_empty_speaker_block",
       Join({BaseBlock(1), CeaBlock(Join({VideoDb(), AudioDb(), EmptySpeakerDb(), HdmiVsdb(7, 0x30)}))}), true, 0x40},
      // A TV whose DTD offset points into its HDMI block (just past the identifier).
      {"hdmi_tv_with_the_offset_inside_its_vsdb",
       Join({BaseBlock(1), CeaBlock(Join({VideoDb(), AudioDb(), SpeakerDb(), HdmiVsdb(7, 0x30)}), 20)}), true, 0x40},
      {"dvi_monitor", BaseBlock(0), false, 0x00},
  };
  return rows;
}

class TxTypicalDisplay : public TxTest, public ::testing::WithParamInterface<TypicalDisplay> {};

TEST_P(TxTypicalDisplay, IsDrivenAsItsEdidSays) {
  const TypicalDisplay& row = GetParam();
  rig.board->SetInput({.kind = sim::InputKind::Hdmi, .width = 1920, .height = 1080}, kx::clock::Now());
  PowerOnAndTick(0);
  Model().PlugDisplay({row.edid, {}});
  Ticks(3);
  const sim::TransmitterOutput out = Out();
  EXPECT_TRUE(out.linkOn);
  EXPECT_EQ(out.hdmi, row.hdmi);
  EXPECT_EQ(!out.avi.empty(), row.hdmi) << "AVI InfoFrame";
  EXPECT_EQ(out.audioOn, row.hdmi);
  EXPECT_EQ(Model().Bank0(0xC1) & 0x70, row.depthCode);
}

INSTANTIATE_TEST_SUITE_P(Displays, TxTypicalDisplay, ::testing::ValuesIn(TypicalDisplays()),
                         [](const ::testing::TestParamInfo<TypicalDisplay>& info) { return info.param.name; });

// A display without 30- or 36-bit deep colour drops the colour depth code; each display
// plugged after it starts from the default again, on the same transmitter.
TEST_F(TxTest, DeepColourFollowsTheDisplayPlugged) {
  const std::vector<uint8_t> deepColourTv = Join({BaseBlock(1), CeaBlock(Join({VideoDb(), HdmiVsdb(7, 0x30)}))});
  struct Row {
    const char* name;
    std::vector<uint8_t> edid;
    uint8_t depthCode;
  };
  const Row rows[] = {
      {"deep-colour tv", deepColourTv, 0x40},
      {"dvi monitor", BaseBlock(0), 0x00},
      {"deep-colour tv after the dvi monitor", deepColourTv, 0x40},
      {"30-bit only", Join({BaseBlock(1), CeaBlock(HdmiVsdb(7, 0x10))}), 0x40},
      {"48-bit only", Join({BaseBlock(1), CeaBlock(HdmiVsdb(7, 0x40))}), 0x00},
      {"no deep-colour byte", Join({BaseBlock(1), CeaBlock(HdmiVsdb(5))}), 0x00},
      {"empty edid", {}, 0x00},
      {"deep-colour tv after the empty edid", deepColourTv, 0x40},
  };
  PowerOnAndTick(0);
  for (const Row& row : rows) {
    Model().PlugDisplay({row.edid, {}});
    Ticks(2);
    EXPECT_EQ(Model().Bank0(0xC1) & 0x70, row.depthCode) << row.name;
    Model().UnplugDisplay();
    Ticks(1);
  }
}

}  // namespace
}  // namespace drivertest
