// The board-parameter property set through the capture filter's property path on a
// started simulated board, in virtual time: PARAM_VALUE by selector (get and set),
// PARAM_VIDEO_INFO, the board variants that do not answer, the device outside D0, the
// board powered down, missing chip objects and buffers too short for their records.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/source/avs_capture/board_parameters.h"
#include "driver/source/avs_capture/chips/lfe3.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/filter_descriptors.h"
#include "platform/kernel/kx_io.h"
#include "platform/kernel/kx_registry.h"
#include "platform/user/com.h"
#include "tests/driver/filter_rig.h"

namespace drivertest {
namespace {

// A value no handler writes: a reply that keeps it wrote nothing there.
constexpr ULONG kUntouched = 0xA5A5A5A5u;
// The byte every helper presets into whole buffers, so a byte-by-byte compare shows which bytes a
// handler wrote and which it left alone.
constexpr UCHAR kUntouchedByte = 0xEE;

// The outcome of one PARAM_VALUE request. The record is both the instance and the data buffer, so
// it shows both what the handler wrote and what it left as the client sent it. `returned` is the
// byte count the host reports.
struct ParamReply {
  // Stays unsuccessful only if Param never assigns it; Param always overwrites it with the host's
  // answer.
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ParamRequest record{};
  uint32_t returned = 0;
};

// Fixture shared by every test here. Start must run first, because `filter` is 0 until then. The
// request helpers go through the host's property path with the fixture's requester, so a test that
// changes `requester.privileged` changes every later request. Device fields are changed inside
// Run, on a layer thread.
class BoardParameters : public FilterRig {
 protected:
  // A started board with its capture filter open. The receiver's own tick is stopped,
  // so that only the test moves what it reports.
  void Start(const sim::BoardConfig& config = {}, const std::vector<kshost::RegistryPreset>& extra = {},
             bool receiverTicks = false) {
    // The extra presets are the DriverData and ServiceParameter entries a test needs, such as
    // ENABLE_PS or VideoInputPin, written before the board starts.
    StartBoard(config, extra);
    // A fatal failure while starting leaves no usable device, so the capture filter is not opened.
    if (HasFatalFailure()) return;
    filter = OpenCapture();
    ASSERT_NE(filter, 0u);
    // This receiver pointer may be null, and the check on the next line covers that. Stopping its
    // timer keeps m_DetectedInputInfo at what Detect writes, instead of what the receiver would
    // detect later.
    CRXADV7604* rx = device->m_pHdmiReceiver2;
    if (rx && !receiverTicks) Run([rx] { rx->StopTimer(); });
  }

  // One record as instance and data, as the engineering tool sends it.
  ParamReply Param(ULONG flags, ULONG selector, ULONG value = kUntouched) {
    // The record goes in as both instance and data buffer, 8 bytes each. With `value` left at
    // kUntouched, a get that writes nothing leaves kUntouched at offset 4.
    ParamReply reply;
    reply.record = {selector, value};
    reply.status = host->Property(filter, PROPSETID_KrelParameter, PARAM_VALUE, flags, &reply.record,
                                  sizeof(reply.record), &reply.record, sizeof(reply.record), &reply.returned,
                                  requester);
    return reply;
  }
  // The value argument defaults to kUntouched, so a get reply that still holds kUntouched had
  // nothing written into it.
  ParamReply Get(ULONG selector) { return Param(KSPROPERTY_TYPE_GET, selector); }
  // The client's value rides in the same record and so stays visible in the reply when the set is
  // refused.
  ParamReply Set(ULONG selector, ULONG value) { return Param(KSPROPERTY_TYPE_SET, selector, value); }

  // A video-information poll into a buffer preset to kUntouchedByte.
  NTSTATUS Video(VideoInfo* info, uint32_t* returned = nullptr) {
    // The whole struct is preset, reserved bytes included, so the rows can compare every byte
    // against an expected image built from E.
    memset(info, kUntouchedByte, sizeof(*info));
    // The count is taken on every call, but handed back only when the caller asks for it.
    uint32_t got = 0;
    const NTSTATUS status = host->Property(filter, PROPSETID_KrelParameter, PARAM_VIDEO_INFO, KSPROPERTY_TYPE_GET,
                                           info, sizeof(*info), info, sizeof(*info), &got, requester);
    if (returned) *returned = got;
    return status;
  }

  // What the receiver hands the device at a detection, and the mode it then runs in.
  void Detect(ULONG width, ULONG height, ULONG interlaced, ULONG refresh, ULONG mode = kRxOpModeHdmi) {
    // The device pointer is copied so the lambda captures it by value rather than through `this`.
    CCaptureDevice* d = device;
    Run([=] {
      // This is the same entry point the receiver calls on a detection: width, height, interlaced
      // flag and refresh.
      d->UpdateInputResolution(width, height, interlaced, refresh);
      // The mode is stored after the resolution. kRxOpModeOff here makes the video-information
      // poll answer as powered off (row ReceiverPoweredDown).
      d->m_pHdmiReceiver2->m_OperatingMode = mode;
    });
  }

  // Reads one DWORD under the device's driver key, in its DriverData subkey. It gives nullopt when
  // the value is absent, which is how the analog colour-range row shows that nothing was saved.
  std::optional<uint32_t> SavedDriverData(const std::u16string& name) const {
    return kx::registry::GetDword(kx::io::DriverKeyPath(host->Pdo(rig.id)) + u"\\DriverData", name);
  }

  // 0 until Start opens the capture filter. Every helper passes it to the host.
  Handle filter = 0;
};

// A buffer of kUntouchedByte of the given size, compared against what a handler was handed to show
// it wrote nothing.
std::vector<uint8_t> Untouched(size_t bytes) { return std::vector<uint8_t>(bytes, kUntouchedByte); }

// ---- PARAM_VALUE get, by selector ---------------------------------------------------------

// Prepares what the selector reports; runs on a layer thread.
using Prepare = void (*)(CCaptureDevice*, sim::Board*);

// The HDMI source carries audio at `Rate`; the device routes `Type` with `Active` as
// the active input type.
template <uint32_t Rate, LONG Type, LONG Active>
void Audio(CCaptureDevice* device, sim::Board* board) {
  // Only the kind and the audio rate matter to selector 11. The size just gives the receiver a
  // signal to lock to.
  sim::InputSignal input{.kind = sim::InputKind::Hdmi, .width = 1920, .height = 1080};
  input.audioRate = Rate;
  // The signal starts at the current virtual time.
  board->SetInput(input, kx::clock::Now());
  CRXADV7604* rx = device->m_pHdmiReceiver2;
  // Maps, HDMI operating mode and port are set up so the receiver can read the source's audio
  // rate. The rows' expected values rely on this receiver state.
  rx->InitRxMaps();
  rx->ApplyOpModeRegisters(kRxOpModeHdmi);
  rx->SelectHdmiPort(0, 1);
  // Selector 11 goes by these two fields. Per the rows: type 3 reports the HDMI rate (44100 gives
  // 44), and type 4 gives 48 whatever the source sends. Type -1 falls back to the active type (-1
  // and 3 gives 32), both -1 give 0, and type 9 gives 0.
  device->m_InputType = Type;
  device->m_ActiveInputType = Active;
}
// Selector 13 reports m_ProtectedContent as it stands: 1 encrypted, 0 clear.
template <UCHAR Flag>
void Protected(CCaptureDevice* device, sim::Board*) {
  device->m_ProtectedContent = Flag;
}
// Selector 35 reports m_InputColorPathCode unchanged; the row sets 3 and expects 3.
template <ULONG Code>
void ColourPath(CCaptureDevice* device, sim::Board*) {
  device->m_InputColorPathCode = Code;
}

// One PARAM_VALUE get case. A refused row expects the status and kUntouched, because the client's
// bytes must come back as sent.
struct GetRow {
  const char* name;
  ULONG selector;
  // Selector 36 rows expect 0x23 to read 23, 0x3A to read 30 and 0xA7 to read 7.
  UCHAR fpgaVersion;  // the board's FPGA version byte
  Prepare setup;        // null: the started board as it is
  NTSTATUS status;
  ULONG value;  // at data offset 4; kUntouched: the client's bytes stay
};

// The version byte for rows that do not test selector 36. Its value affects no other selector's
// expected value.
constexpr UCHAR kFpga = 0x21;
constexpr NTSTATUS kOk = STATUS_SUCCESS;
constexpr NTSTATUS kRefused = STATUS_UNSUCCESSFUL;

// clang-format off
const GetRow kGetRows[] = {
    //  name                              selector fpga  setup                  status    value
    {"AudioRate_Hdmi32k",                 11,      kFpga, Audio<32000, 3, 3>,    kOk,      32},
    {"AudioRate_Hdmi44k",                 11,      kFpga, Audio<44100, 3, 3>,    kOk,      44},
    {"AudioRate_Hdmi48k",                 11,      kFpga, Audio<48000, 3, 3>,    kOk,      48},
    {"AudioRate_HdmiWithoutAudio",        11,      kFpga, Audio<0, 3, 3>,        kOk,      0},
    {"AudioRate_LineInput",               11,      kFpga, Audio<32000, 4, 3>,    kOk,      48},
    {"AudioRate_NoneRouted_ActiveHdmi",   11,      kFpga, Audio<32000, -1, 3>,   kOk,      32},
    {"AudioRate_NoneRouted_ActiveLine",   11,      kFpga, Audio<32000, -1, 4>,   kOk,      48},
    {"AudioRate_NoneRouted_NoneActive",   11,      kFpga, Audio<32000, -1, -1>,  kOk,      0},
    {"AudioRate_OtherInputType",          11,      kFpga, Audio<32000, 9, 3>,    kOk,      0},
    {"Selector12_WritesNothing",          12,      kFpga, nullptr,               kOk,      kUntouched},
    {"Hdcp_Encrypted",                    13,      kFpga, Protected<1>,          kOk,      1},
    {"Hdcp_Clear",                        13,      kFpga, Protected<0>,          kOk,      0},
    {"InputColourPath",                   35,      kFpga, ColourPath<3>,         kOk,      3},
    {"FpgaVersion_0x23",                  36,      0x23,  nullptr,               kOk,      23},
    {"FpgaVersion_0x3A",                  36,      0x3A,  nullptr,               kOk,      30},
    {"FpgaVersion_0xA7",                  36,      0xA7,  nullptr,               kOk,      7},
    {"ColourRange_Default",               77,      kFpga, nullptr,               kOk,      2},
    {"PowerLevel_WithoutPowerSaving",     200,     kFpga, nullptr,               kOk,      0},
    {"Refused_FpgaScaler",                79,      kFpga, nullptr,               kRefused, kUntouched},
    {"Refused_0",                         0,       kFpga, nullptr,               kRefused, kUntouched},
    {"Refused_201",                       201,     kFpga, nullptr,               kRefused, kUntouched},
    {"Refused_AllOnes",                   0xFFFFFFFFu, kFpga, nullptr,           kRefused, kUntouched},
};
// clang-format on

class ParamGet : public BoardParameters, public ::testing::WithParamInterface<GetRow> {};

// Each row starts its own board with its FPGA version byte and applies its setup on a layer thread
// before the single get. The selector must come back unchanged, and the returned count is the full
// record on success and 0 on refusal.
TEST_P(ParamGet, AnswersTheSelectorAtOffset4) {
  const GetRow& row = GetParam();
  sim::BoardConfig config;
  config.fpgaVersion = row.fpgaVersion;
  Start(config);
  if (row.setup) {
    // Locals are copied so the lambda captures plain values; rig.board stays owned by the rig.
    CCaptureDevice* d = device;
    sim::Board* board = rig.board.get();
    Prepare setup = row.setup;
    Run([=] { setup(d, board); });
  }
  const ParamReply reply = Get(row.selector);
  EXPECT_EQ(reply.status, row.status);
  // Holds for refused selectors too: the handler never rewrites the selector half of the record.
  EXPECT_EQ(reply.record.Selector, row.selector);
  EXPECT_EQ(reply.record.Value, row.value);
  // Selector 12 succeeds and still reports 8 bytes returned, although its value stays kUntouched.
  EXPECT_EQ(reply.returned, NT_SUCCESS(row.status) ? sizeof(ParamRequest) : 0u);
}

// Test names come from the rows' names, which use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ParamGet, ::testing::ValuesIn(kGetRows),
                         [](const ::testing::TestParamInfo<GetRow>& info) { return std::string(info.param.name); });

// ---- PARAM_VALUE set --------------------------------------------------------------------------

TEST_F(BoardParameters, SetRefusesEverySelectorButVolumeColourRangeAndPowerLevel) {
  // The started board as is, with no presets. For these selectors a set is refused outright.
  Start();
  for (ULONG selector : {0u, 11u, 12u, 13u, 35u, 36u, 79u, 201u}) {
    SCOPED_TRACE(selector);
    // Value 1 is sent; the reply's value must still be 1 because nothing was written back into the
    // record.
    const ParamReply reply = Set(selector, 1);
    EXPECT_EQ(reply.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reply.record.Value, 1u);
  }
}

// Bit 0x01 of the board flags marks the codec as fitted. The volume selector is used with it set.
TEST_F(BoardParameters, VolumeSetTakesTheLowByteAndGetReadsItBack) {
  sim::BoardConfig config;
  config.boardFlags = 0x01;  // codec fitted
  Start(config);
  // 0x1234 is stored as 0x34 and read back as 0x34. 0x00 and 0xFF check both ends of the byte.
  for (ULONG value : {0x1234u, 0x00u, 0xFFu}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Set(PARAMSEL_TI3101_VOLUME, value).status, STATUS_SUCCESS);
    const ParamReply reply = Get(PARAMSEL_TI3101_VOLUME);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.record.Value, value & 0xFF);
  }
}

// One colour-range set on a chosen input. The instance and data values differ in one row, to show
// which buffer the handler reads.
struct ColourRangeRow {
  const char* name;
  ULONG input;  // VideoInputPin: 0 HDMI
  // Only the data value counts: instance 0 with data 1 stores 1.
  ULONG instanceValue, dataValue;
  // Value 5 is stored and saved as 2; the analog row keeps the default 2.
  ULONG range;                  // the device's range afterwards
  std::optional<uint32_t> saved;  // "ColorRange" in DriverData afterwards
};

// clang-format off
const ColourRangeRow kColourRangeRows[] = {
    //  name                          input instance data  range  saved
    {"Hdmi_Limited",                  0,    0,       0,    0,     0},
    {"Hdmi_Full",                     0,    1,       1,    1,     1},
    {"Hdmi_5_IsAutomatic",            0,    5,       5,    2,     2},
    {"Hdmi_ValueFromTheDataBuffer",   0,    0,       1,    1,     1},
    {"Analog_NothingHappens",         1,    1,       1,    2,     std::nullopt},
};
// clang-format on

class ParamColourRange : public BoardParameters, public ::testing::WithParamInterface<ColourRangeRow> {};

// After the set, the row's range must be the device field, the saved DriverData value and the get
// reply, all alike.
TEST_P(ParamColourRange, SetStoresSavesAndReportsTheRangeOnHdmiOnly) {
  const ColourRangeRow& row = GetParam();
  // VideoInputPin picks the current input: 0 HDMI, 1 in the analog row.
  Start({}, {DriverData(u"VideoInputPin", row.input)});
  ASSERT_EQ(device->m_CurrentInput, row.input);
  // No ColorRange is saved before the set, so any saved value afterwards came from this request.
  ASSERT_FALSE(SavedDriverData(u"ColorRange").has_value());
  // Instance and data in separate buffers: the value is taken from the data.
  struct {
    KSPROPERTY header;
    ParamRequest record;
  } property{};
  property.header = {PROPSETID_KrelParameter, PARAM_VALUE, KSPROPERTY_TYPE_SET};
  property.record = {PARAMSEL_RGB_COLOR_RANGE, row.instanceValue};
  ParamRequest data{PARAMSEL_RGB_COLOR_RANGE, row.dataValue};
  uint32_t returned = 0;
  // The analog row still answers success although nothing changes.
  EXPECT_EQ(host->Property(filter, &property, sizeof(property), &data, sizeof(data), &returned, requester),
            STATUS_SUCCESS);
  EXPECT_EQ(device->m_ColorRange, row.range);
  // nullopt in the analog row: nothing was written to DriverData.
  EXPECT_EQ(SavedDriverData(u"ColorRange"), row.saved);
  const ParamReply reply = Get(PARAMSEL_RGB_COLOR_RANGE);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.record.Value, row.range);
}

INSTANTIATE_TEST_SUITE_P(Rows, ParamColourRange, ::testing::ValuesIn(kColourRangeRows),
                         [](const ::testing::TestParamInfo<ColourRangeRow>& info) {
                           return std::string(info.param.name);
                         });

// ---- selector 200 and the board powered down ----------------------------------------------------

TEST_F(BoardParameters, PowerLevelMovesOnlyToTheLevelsItMayAskFor) {
  // ENABLE_PS 1 turns power saving on; without it selector 200 neither reports nor moves the level
  // (see WithoutPowerSaving).
  Start({}, {ServiceParameter(u"ENABLE_PS", 1)});
  ASSERT_EQ(device->m_PowerLevel, kPowerRunning);
  // One set of selector 200. `level` is compared with both m_PowerLevel and the get reply, so the
  // stored level and the reported level must agree.
  struct Step {
    ULONG value;
    NTSTATUS status;
    ULONG level;  // afterwards, as selector 200 reads it
  };
  // clang-format off
  const Step steps[] = {
      {3, STATUS_UNSUCCESSFUL, 0},  // off is not a level to lower to
      {2, STATUS_SUCCESS,      2},
      {2, STATUS_SUCCESS,      2},  // no move
      {1, STATUS_SUCCESS,      1},
      {2, STATUS_SUCCESS,      2},
      {0, STATUS_SUCCESS,      0},
      {1, STATUS_SUCCESS,      1},
      {0, STATUS_SUCCESS,      0},
      {7, STATUS_UNSUCCESSFUL, 0},
  };
  // clang-format on
  for (const Step& step : steps) {
    // Per the steps: 0, 1 and 2 can be reached from one another in any order, a repeat is
    // accepted, and 3 and 7 are refused with the level kept.
    SCOPED_TRACE(testing::Message() << "set " << step.value);
    EXPECT_EQ(Set(PARAMSEL_POWER_LEVEL, step.value).status, step.status);
    EXPECT_EQ(device->m_PowerLevel, step.level);
    const ParamReply reply = Get(PARAMSEL_POWER_LEVEL);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.record.Value, step.level);
  }
}

// The power level is the board's, for every user: an unprivileged requester may not
// move it, while the per-user values (volume, colour range) stay theirs to set.
TEST_F(BoardParameters, OnlyAPrivilegedRequesterMovesThePowerLevel) {
  // Power saving is on, so a refused set shows up as a level that did not move.
  Start({}, {ServiceParameter(u"ENABLE_PS", 1)});
  ASSERT_EQ(device->m_PowerLevel, kPowerRunning);
  requester.privileged = false;
  for (ULONG value : {2u, 1u, 0u, 3u}) {
    SCOPED_TRACE(testing::Message() << "unprivileged set " << value);
    // 3 is refused for privilege here, before its value is ever judged.
    EXPECT_EQ(Set(PARAMSEL_POWER_LEVEL, value).status, STATUS_PRIVILEGE_NOT_HELD);
    EXPECT_EQ(device->m_PowerLevel, kPowerRunning);
  }
  // Reading the level needs no privilege.
  EXPECT_EQ(Get(PARAMSEL_POWER_LEVEL).status, STATUS_SUCCESS);
  EXPECT_EQ(Set(PARAMSEL_TI3101_VOLUME, 0x30).status, STATUS_SUCCESS);
  EXPECT_EQ(Set(PARAMSEL_RGB_COLOR_RANGE, 1).status, STATUS_SUCCESS);
  EXPECT_EQ(device->m_ColorRange, 1u);

  // The same requests now succeed: 2 moves to kPowerBoardDown and 0 back to kPowerRunning.
  requester.privileged = true;
  EXPECT_EQ(Set(PARAMSEL_POWER_LEVEL, 2).status, STATUS_SUCCESS);
  EXPECT_EQ(device->m_PowerLevel, kPowerBoardDown);
  EXPECT_EQ(Set(PARAMSEL_POWER_LEVEL, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(device->m_PowerLevel, kPowerRunning);
}

TEST_F(BoardParameters, ARaiseCancelsThePendingPowerDown) {
  // DriverData DelayPowerDownSec 20 makes the start arm a power-down 20 s later.
  Start({}, {ServiceParameter(u"ENABLE_PS", 1), DriverData(u"DelayPowerDownSec", 20)});
  // The start armed the delayed power-down; a move down and back up cancels it.
  ASSERT_EQ(Set(PARAMSEL_POWER_LEVEL, 2).status, STATUS_SUCCESS);
  ASSERT_EQ(Set(PARAMSEL_POWER_LEVEL, 0).status, STATUS_SUCCESS);
  // 30 s of virtual time goes past the 20 s delay. Had the pending power-down survived the raise,
  // the level would no longer be kPowerRunning.
  kx::clock::Advance(kx::sec(30));
  EXPECT_EQ(device->m_PowerLevel, kPowerRunning);
}

TEST_F(BoardParameters, WithoutPowerSavingTheLevelIsNeitherReportedNorMoved) {
  // With ENABLE_PS 0, every set of selector 200 answers success but leaves the level where it is.
  Start({}, {ServiceParameter(u"ENABLE_PS", 0)});
  for (ULONG value : {2u, 1u, 3u}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Set(PARAMSEL_POWER_LEVEL, value).status, STATUS_SUCCESS);
    EXPECT_EQ(device->m_PowerLevel, kPowerRunning);
  }
  // The level is forced directly: even kPowerChipsStandby reads as 0 without power saving.
  Run([this] { device->m_PowerLevel = kPowerChipsStandby; });
  EXPECT_EQ(Get(PARAMSEL_POWER_LEVEL).record.Value, 0u);
  // Running is put back before the test ends.
  Run([this] { device->m_PowerLevel = kPowerRunning; });
}

// The board is powered down through selector 200 after a detection, so the refused requests have
// data they could have reported.
TEST_F(BoardParameters, ABoardPoweredDownAnswersPoweredOffWithNoData) {
  Start({}, {ServiceParameter(u"ENABLE_PS", 1)});
  Detect(1920, 1080, 0, 60);
  ASSERT_EQ(Set(PARAMSEL_POWER_LEVEL, 2).status, STATUS_SUCCESS);

  // Each get answers powered off, with nothing written (Value stays kUntouched) and 0 bytes
  // returned.
  for (ULONG selector : {11u, 12u, 13u}) {
    SCOPED_TRACE(selector);
    const ParamReply reply = Get(selector);
    EXPECT_EQ(reply.status, STATUS_DEVICE_POWERED_OFF);
    EXPECT_EQ(reply.record.Value, kUntouched);
    EXPECT_EQ(reply.returned, 0u);
  }
  // Selector 200 still answers while powered down and reports 2.
  EXPECT_EQ(Get(PARAMSEL_POWER_LEVEL).record.Value, 2u);

  VideoInfo info;
  // Preset to all ones so that a 0 afterwards shows the host set it.
  uint32_t returned = ~0u;
  const NTSTATUS status = Video(&info, &returned);
  EXPECT_EQ(status, STATUS_DEVICE_POWERED_OFF);
  // A warning, and so a failed result for the client that polls.
  EXPECT_TRUE(FAILED(HResultFromStatus(status)));
  // Status is written as 0; from byte 2 on nothing is written, as the compare below shows.
  EXPECT_EQ(info.Status, 0);
  const std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(&info), reinterpret_cast<uint8_t*>(&info) + sizeof(info));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 2, bytes.end()), Untouched(sizeof(info) - 2));
  EXPECT_EQ(returned, 0u);

  // Set 0 brings the board back, and the same requests answer.
  ASSERT_EQ(Set(PARAMSEL_POWER_LEVEL, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(device->m_PowerLevel, kPowerRunning);
  Detect(1920, 1080, 0, 60);
  EXPECT_EQ(Video(&info), STATUS_SUCCESS);
  EXPECT_EQ(info.Status, 2);
  EXPECT_EQ(Get(12).status, STATUS_SUCCESS);
}

// ---- PARAM_VIDEO_INFO -----------------------------------------------------------------------------

struct VideoRow {
  // One poll case: what Detect hands the device, and the whole VideoInfo image expected back.
  const char* name;
  ULONG width, height, interlaced, refresh;  // as the receiver reports the input
  // kRxOpModeOff makes the poll answer powered off and leave the preset bytes.
  ULONG mode;                                // the receiver's operating mode
  NTSTATUS status;
  VideoInfo expected;  // Reserved: kUntouchedByte
};

// Short alias so the expected images in the rows line up with the preset byte.
constexpr UCHAR E = kUntouchedByte;
// clang-format off
const VideoRow kVideoRows[] = {
    //  name                 width height int refresh mode                status                     status refresh width height progressive
    {"1080i60",              1920, 1080,  1,  60,     kRxOpModeHdmi,      STATUS_SUCCESS,            {2,     60,     1920, 1080,  0, {E, E, E, E}}},
    {"720p50",               1280, 720,   0,  50,     kRxOpModeHdmi,      STATUS_SUCCESS,            {2,     50,     1280, 720,   1, {E, E, E, E}}},
    {"Graphics1024x768",     1024, 768,   0,  75,     kRxOpModeGraphics,  STATUS_SUCCESS,            {2,     75,     1024, 768,   1, {E, E, E, E}}},
    {"NothingDetected",      0,    0,     0,  0,      kRxOpModeHdmi,      STATUS_SUCCESS,            {0,     0,      0,    0,     1, {E, E, E, E}}},
    {"SizeWithoutRefresh",   1920, 1080,  0,  0,      kRxOpModeHdmi,      STATUS_SUCCESS,            {0,     0,      1920, 1080,  1, {E, E, E, E}}},
    {"ReceiverPoweredDown",  1920, 1080,  0,  60,     kRxOpModeOff,       STATUS_DEVICE_POWERED_OFF, {0,     0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE, {E, E, E, E}}},
};
// clang-format on

class ParamVideoInfo : public BoardParameters, public ::testing::WithParamInterface<VideoRow> {};

// The poll must match the row's image byte for byte and also rerun the scaler decision when it
// reports an input.
TEST_P(ParamVideoInfo, ReportsTheDetectedInputAndRepeatsTheScalerDecision) {
  const VideoRow& row = GetParam();
  // The scaler is always needed in operating mode 1: a decision that ran shows.
  Start({}, {ServiceParameter(u"SCALER_OP_MODE", 1)});
  Detect(row.width, row.height, row.interlaced, row.refresh, row.mode);
  // Cleared after Detect so that a 1 afterwards can only come from the poll.
  device->m_ScalerNeeded = 0;
  VideoInfo info;
  uint32_t returned = 0;
  EXPECT_EQ(Video(&info, &returned), row.status);
  EXPECT_EQ(memcmp(&info, &row.expected, sizeof(info)), 0)
      << "status " << info.Status << " refresh " << info.RefreshRate << " " << info.Width << "x" << info.Height
      << " progressive " << info.Progressive;
  EXPECT_EQ(returned, NT_SUCCESS(row.status) ? sizeof(VideoInfo) : 0u);
  // With SCALER_OP_MODE 1 the decision always sets 1, so a 1 shows that the decision ran, which
  // happens only on the rows reporting status 2.
  EXPECT_EQ(device->m_ScalerNeeded, row.expected.Status == 2 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, ParamVideoInfo, ::testing::ValuesIn(kVideoRows),
                         [](const ::testing::TestParamInfo<VideoRow>& info) { return std::string(info.param.name); });

// The receiver's timer is left running, so detection comes from the receiver, not from Detect.
TEST_F(BoardParameters, TheReceiversOwnDetectionReachesThePoll) {
  Start({}, {}, true);
  const DetectedInputInfo& detected = device->m_DetectedInputInfo;
  sim::InputSignal input{.kind = sim::InputKind::Hdmi, .width = 1920, .height = 1080, .interlaced = true};
  rig.board->SetInput(input, kx::clock::Now());
  // Waits up to 10 s of virtual time for the width and a non-zero refresh, since the poll reports
  // status 2 only with both.
  ASSERT_TRUE(kx::clock::RunUntil([&] { return detected.Width == 1920 && detected.Refresh != 0; }, kx::sec(10)));
  VideoInfo info;
  EXPECT_EQ(Video(&info), STATUS_SUCCESS);
  EXPECT_EQ(info.Status, 2);
  EXPECT_EQ(info.Width, 1920);
  EXPECT_EQ(info.Height, 1080);
  EXPECT_EQ(info.RefreshRate, 60);
  EXPECT_EQ(info.Progressive, 0);

  // An empty signal makes the receiver clear the detection; the poll then reports status 0.
  rig.board->SetInput({}, kx::clock::Now());
  ASSERT_TRUE(kx::clock::RunUntil([&] { return detected.Width == 0; }, kx::sec(10)));
  EXPECT_EQ(Video(&info), STATUS_SUCCESS);
  EXPECT_EQ(info.Status, 0);
}

// The receiver's tick writes the detected input under its service mutex: a poll while
// a detection is half written waits for it and reports the whole new input.
TEST_F(BoardParameters, APollWaitsForADetectionHalfWritten) {
  // Detect leaves 1920x1080p60 as the detection the thread half overwrites.
  Start();
  Detect(1920, 1080, 0, 60);
  CRXADV7604* rx = device->m_pHdmiReceiver2;
  DetectedInputInfo* in = &device->m_DetectedInputInfo;
  // The thread holds the receiver's service mutex across both writes, as the receiver's tick does.
  kx::StartThread("half a detection", [rx, in] {
    KeWaitForSingleObject(&rx->m_ServiceMutex, Executive, KernelMode, FALSE, nullptr);
    in->Width = 1280;
    // The rest of the detection is 100 ms of I2C away.
    LARGE_INTEGER delay;
    // A negative time is relative for KeDelayExecutionThread; the wait passes in virtual time.
    delay.QuadPart = -kx::ms(100);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    in->Height = 720;
    KeReleaseMutex(&rx->m_ServiceMutex, FALSE);
  });
  // Runs until the thread is blocked in its delay: the width is new and the height is still old.
  kx::clock::Quiesce();
  ASSERT_EQ(in->Width, 1280u);
  ASSERT_EQ(in->Height, 1080u);

  VideoInfo info;
  // The poll can only report 1280x720 if it took the same mutex and waited for the release.
  EXPECT_EQ(Video(&info), STATUS_SUCCESS);
  EXPECT_EQ(info.Width, 1280);
  EXPECT_EQ(info.Height, 720);
}

// ---- who answers at all ------------------------------------------------------------------------------

// Every request of the set, with what it answers when refused before any selector.
struct Request {
  // `selector` is used only for PARAM_VALUE requests, copied into the record's first 4 bytes.
  const char* what;
  ULONG item, flags, selector;
};
// A get, a set that would power the board down, and a poll, so a refusal that came after any
// selector work would show.
const Request kRequests[] = {
    {"value get", PARAM_VALUE, KSPROPERTY_TYPE_GET, PARAMSEL_FPGA_VERSION},
    {"value set", PARAM_VALUE, KSPROPERTY_TYPE_SET, PARAMSEL_POWER_LEVEL},
    {"video info", PARAM_VIDEO_INFO, KSPROPERTY_TYPE_GET, 0},
};

// A board variant and the board index it is preset with.
struct VariantRow {
  const char* name;
  sim::BoardVariant variant;
  ULONG boardIndex;
};
// Both rows use the first variant; they differ only in BoardIndex.
const VariantRow kVariantRows[] = {
    {"FirstBoard", sim::BoardVariant::First, 0},
    {"BoardWithoutInputChips", sim::BoardVariant::First, 2},
};

class ParamOtherBoards : public BoardParameters, public ::testing::WithParamInterface<VariantRow> {};

TEST_P(ParamOtherBoards, AnswerNotSupportedAndWriteNothing) {
  const VariantRow& row = GetParam();
  sim::BoardConfig config;
  config.variant = row.variant;
  // ENABLE_PS 1 makes the power-level set one that would move the level if it were carried out.
  Start(config, {DriverData(u"BoardIndex", row.boardIndex), ServiceParameter(u"ENABLE_PS", 1)});
  ASSERT_EQ(device->m_BoardIndex, row.boardIndex);
  for (const Request& request : kRequests) {
    SCOPED_TRACE(request.what);
    const bool value = request.item == PARAM_VALUE;
    // Sized for the larger record; a value request uses only its first 8 bytes.
    std::vector<uint8_t> record = Untouched(sizeof(VideoInfo));
    if (value) memcpy(record.data(), &request.selector, sizeof(ULONG));
    // Preset to all ones so that the 0 afterwards shows the host set it.
    uint32_t returned = ~0u;
    const uint32_t size = value ? sizeof(ParamRequest) : sizeof(VideoInfo);
    EXPECT_EQ(host->Property(filter, PROPSETID_KrelParameter, request.item, request.flags, record.data(), size,
                             record.data(), size, &returned, requester),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(returned, 0u);
    if (value) {
      // Only the value half is compared; the selector half holds what was copied in.
      EXPECT_EQ(std::vector<uint8_t>(record.begin() + 4, record.begin() + 8), Untouched(4));
    } else {
      // The first two bytes are not compared, only the rest of the video-information record.
      EXPECT_EQ(std::vector<uint8_t>(record.begin() + 2, record.end()), Untouched(sizeof(VideoInfo) - 2));
    }
  }
  // The set of level 2 was refused before it ran.
  EXPECT_EQ(device->m_PowerLevel, kPowerRunning);
}

INSTANTIATE_TEST_SUITE_P(Rows, ParamOtherBoards, ::testing::ValuesIn(kVariantRows),
                         [](const ::testing::TestParamInfo<VariantRow>& info) { return std::string(info.param.name); });

TEST_F(BoardParameters, OutsideD0TheGetsAreRefusedUntilTheDeviceReturns) {
  Start();
  Detect(1920, 1080, 0, 60);
  // The device goes to D3 through the host, so the driver's own power path runs.
  ASSERT_EQ(host->SetDevicePower(rig.id, PowerDeviceD3), STATUS_SUCCESS);
  VideoInfo info;
  EXPECT_EQ(Get(PARAMSEL_FPGA_VERSION).status, STATUS_UNSUCCESSFUL);
  // Outside D0 the poll answers STATUS_UNSUCCESSFUL and still writes Status 0.
  EXPECT_EQ(Video(&info), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(info.Status, 0);
  ASSERT_EQ(host->SetDevicePower(rig.id, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(Get(PARAMSEL_FPGA_VERSION).status, STATUS_SUCCESS);
  // Detect runs again after the return to D0 before the poll expects success.
  Detect(1920, 1080, 0, 60);
  EXPECT_EQ(Video(&info), STATUS_SUCCESS);
}

TEST_F(BoardParameters, MissingChipObjectsAreReportedNotTouched) {
  Start();
  Detect(1920, 1080, 0, 60);
  // A request made with one of the two chip pointers cleared.
  struct Row {
    const char* what;
    bool noReceiver;  // else no FPGA
    ULONG item, flags, selector;
  };
  // clang-format off
  const Row rows[] = {
      {"no receiver: get",              true,  PARAM_VALUE,      KSPROPERTY_TYPE_GET, PARAMSEL_FPGA_VERSION},
      {"no receiver: volume set",       true,  PARAM_VALUE,      KSPROPERTY_TYPE_SET, PARAMSEL_TI3101_VOLUME},
      {"no receiver: colour range set", true,  PARAM_VALUE,      KSPROPERTY_TYPE_SET, PARAMSEL_RGB_COLOR_RANGE},
      {"no receiver: video info",       true,  PARAM_VIDEO_INFO, KSPROPERTY_TYPE_GET, 0},
      {"no FPGA: get",                  false, PARAM_VALUE,      KSPROPERTY_TYPE_GET, PARAMSEL_FPGA_VERSION},
  };
  // clang-format on
  CRXADV7604* rx = device->m_pHdmiReceiver2;
  // Both pointers are kept so that each row can clear one and the loop's end can restore them.
  CLFE3* fpga = device->m_pFpga;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Run([&] {
      // Exactly one pointer is null per row, swapped on a layer thread.
      device->m_pHdmiReceiver2 = row.noReceiver ? nullptr : rx;
      device->m_pFpga = row.noReceiver ? fpga : nullptr;
    });
    // The value bytes stay kUntouchedByte, so the colour-range set carries no value the handler
    // could have stored.
    std::vector<uint8_t> record = Untouched(sizeof(VideoInfo));
    memcpy(record.data(), &row.selector, sizeof(ULONG));
    const uint32_t size = row.item == PARAM_VALUE ? sizeof(ParamRequest) : sizeof(VideoInfo);
    uint32_t returned = ~0u;
    // Every row answers STATUS_INSUFFICIENT_RESOURCES with 0 bytes returned.
    EXPECT_EQ(host->Property(filter, PROPSETID_KrelParameter, row.item, row.flags, record.data(), size,
                             record.data(), size, &returned, requester),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(returned, 0u);
  }
  Run([&] {
    device->m_pHdmiReceiver2 = rx;
    device->m_pFpga = fpga;
  });
  // Still the default 2: the colour-range set made without a receiver stored nothing.
  EXPECT_EQ(device->m_ColorRange, 2u);
}

// ---- buffers too short for their records ------------------------------------------------------------

struct ShortRow {
  // One request with buffers shorter than their records. `instanceBytes` and `dataBytes` are the
  // sizes handed to the host.
  const char* name;
  ULONG item, flags;
  uint32_t instanceBytes, dataBytes;
  NTSTATUS status;
};

// clang-format off
const ShortRow kShortRows[] = {
    //  name                        item              flags                 instance data  status
    {"ValueGet_NoInstance",         PARAM_VALUE,      KSPROPERTY_TYPE_GET,  0,       8,    STATUS_INVALID_BUFFER_SIZE},
    {"ValueGet_HalfInstance",       PARAM_VALUE,      KSPROPERTY_TYPE_GET,  4,       8,    STATUS_INVALID_BUFFER_SIZE},
    {"ValueGet_ShortData",          PARAM_VALUE,      KSPROPERTY_TYPE_GET,  8,       4,    STATUS_BUFFER_TOO_SMALL},
    {"ValueGet_NoData",             PARAM_VALUE,      KSPROPERTY_TYPE_GET,  8,       0,    STATUS_BUFFER_OVERFLOW},
    {"ValueSet_NoInstance",         PARAM_VALUE,      KSPROPERTY_TYPE_SET,  0,       8,    STATUS_INVALID_BUFFER_SIZE},
    {"ValueSet_HalfInstance",       PARAM_VALUE,      KSPROPERTY_TYPE_SET,  7,       8,    STATUS_INVALID_BUFFER_SIZE},
    {"ValueSet_ShortData",          PARAM_VALUE,      KSPROPERTY_TYPE_SET,  8,       7,    STATUS_BUFFER_TOO_SMALL},
    {"VideoInfo_ShortData",         PARAM_VIDEO_INFO, KSPROPERTY_TYPE_GET,  14,      13,   STATUS_BUFFER_TOO_SMALL},
    {"VideoInfo_NoData",            PARAM_VIDEO_INFO, KSPROPERTY_TYPE_GET,  14,      0,    STATUS_BUFFER_OVERFLOW},
};
// clang-format on

class ParamShortBuffers : public BoardParameters, public ::testing::WithParamInterface<ShortRow> {};

// Each row starts a powered-saving board with a detection, so a request that was read would leave
// traces.
TEST_P(ParamShortBuffers, AreRefusedBeforeAnythingIsReadOrWritten) {
  const ShortRow& row = GetParam();
  Start({}, {ServiceParameter(u"ENABLE_PS", 1)});
  Detect(1920, 1080, 0, 60);
  // Requests that would move the board or write a value if they were read.
  const ParamRequest request{row.flags == KSPROPERTY_TYPE_SET ? ULONG(PARAMSEL_POWER_LEVEL)
                                                              : ULONG(PARAMSEL_FPGA_VERSION),
                             2};
  // The instance holds as much of the request as fits; a zero-length instance stays empty.
  std::vector<uint8_t> instance(row.instanceBytes, 0);
  // memcpy is skipped for an empty vector, whose data() need not point to storage.
  if (!instance.empty()) memcpy(instance.data(), &request, std::min<size_t>(instance.size(), sizeof(request)));
  std::vector<uint8_t> data = Untouched(row.dataBytes);
  uint32_t returned = 0;
  EXPECT_EQ(host->Property(filter, PROPSETID_KrelParameter, row.item, row.flags, instance.data(), row.instanceBytes,
                           data.data(), row.dataBytes, &returned, requester),
            row.status);
  // The data buffer must keep its preset bytes, and a set to level 2 must not have lowered the
  // power level.
  EXPECT_EQ(data, Untouched(row.dataBytes));
  EXPECT_EQ(device->m_PowerLevel, kPowerRunning);
}

INSTANTIATE_TEST_SUITE_P(Rows, ParamShortBuffers, ::testing::ValuesIn(kShortRows),
                         [](const ::testing::TestParamInfo<ShortRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drivertest
