// The capture filter's picture controls, decoder and copy-protection properties and
// the audio filter's volume and mute nodes, through the host core on a started
// simulated board in virtual time: what reaches the receiver's CP registers and the
// codec's, what is saved per input, what a new start restores, the values refused,
// and the board variants and power levels that answer otherwise.

#include <climits>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/source/avs_capture/audio_node_properties.h"
#include "driver/source/avs_capture/board_parameters.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/content_protection_detector.h"
#include "driver/source/avs_capture/data_ranges.h"
#include "driver/source/avs_capture/filter_descriptors.h"
#include "driver/source/avs_capture/picture_properties.h"
#include "platform/kernel/kx_io.h"
#include "platform/kernel/kx_registry.h"
#include "tests/driver/filter_rig.h"

namespace drivertest {
namespace {

using Map = sim::AdvReceiver::Map;

// Get sends this value, and ProcAmp copies the request into the reply buffer before the call, so a
// reply still holding 77 shows that the handler wrote no Value.
constexpr LONG kSent = 77;  // a Value the handler leaves when it answers nothing

// One proc-amp round trip. The status starts as a failure, and the record is the output buffer,
// pre-filled with the request.
struct ProcAmpReply {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  KSPROPERTY_VIDEOPROCAMP_S record{};
};

// Drives the capture filter's properties through the host core. It checks results on the board
// model directly: the receiver's CP map, the device's DriverData registry key and the receiver's
// own offsets.
class PictureProperties : public FilterRig {
 protected:
  // What these tests save and preset must reach no other test, and what others left
  // must not reach these.
  void SetUp() override {
    // Cleared before the base set-up, so values another test left under the service key are gone
    // before any board starts here.
    ForgetServiceParameters();
    FilterRig::SetUp();
  }
  void TearDown() override {
    // Only when a board was started (host and device id present). It runs before the base
    // tear-down, because the key path needs host->Pdo(rig.id).
    if (host && rig.id) kx::registry::DeleteKey(kx::io::DriverKeyPath(host->Pdo(rig.id)) + u"\\DriverData");
    FilterRig::TearDown();
    ForgetServiceParameters();
  }
  static void ForgetServiceParameters() {
    // Only these three values are deleted; the key itself and any other values under it stay.
    const std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kxcap\\Parameters\\B5E2";
    for (const char16_t* name : {u"COLOR_ADJ_EN", u"ENABLE_AUDIO_CAP", u"ENABLE_PS"}) kx::registry::DeleteValue(key, name);
  }

  // A started board (codec fitted, colour adjustment on unless said) with its capture
  // filter open; the receiver's own tick is stopped so only the test moves it.
  void Start(std::vector<kshost::RegistryPreset> extra = {}, bool colourAdjust = true,
             sim::BoardConfig config = Codec()) {
    // Appended after the caller's presets, so every start carries an explicit 1 or 0 for colour
    // adjustment.
    extra.push_back(ServiceParameter(u"COLOR_ADJ_EN", colourAdjust ? 1 : 0));
    StartBoard(config, extra);
    // A failed start leaves no device to open a filter on, so the test stops here with the fatal
    // failure already recorded.
    if (HasFatalFailure()) return;
    OpenAndHold();
  }
  void OpenAndHold() {
    filter = OpenCapture();
    ASSERT_NE(filter, 0u);
    // A board without this receiver gives null, and then there is no tick to stop. StopTimer runs
    // through Run, on the driver's side of the rig.
    CRXADV7604* rx = device->m_pHdmiReceiver2;
    if (rx) Run([rx] { rx->StopTimer(); });
  }
  static sim::BoardConfig Codec() {
    sim::BoardConfig config;
    config.boardFlags = 0x01;
    return config;
  }

  // Builds the record, then copies it into reply.record so the output buffer starts equal to the
  // input. Input and output have the same size, so a handler that answers nothing leaves Value as
  // sent, for example kSent.
  ProcAmpReply ProcAmp(ULONG flags, ULONG id, LONG value) {
    ProcAmpReply reply;
    KSPROPERTY_VIDEOPROCAMP_S record{};
    record.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    record.Property.Id = id;
    record.Property.Flags = flags;
    record.Value = value;
    reply.record = record;
    reply.status = host->Property(filter, &record, sizeof(record), &reply.record, sizeof(reply.record), nullptr,
                                  requester);
    return reply;
  }
  ProcAmpReply Set(ULONG id, LONG value) { return ProcAmp(KSPROPERTY_TYPE_SET, id, value); }
  // A get sends kSent by default, which lets tests tell an untouched reply from a value written by
  // the driver.
  ProcAmpReply Get(ULONG id, LONG sent = kSent) { return ProcAmp(KSPROPERTY_TYPE_GET, id, sent); }

  // A get or set of a fixed-size record whose header is filled here.
  template <class Record>
  NTSTATUS Request(kshost::Handle object, const GUID& set, ULONG id, ULONG flags, Record* record) {
    // The header is filled in the caller's record, then copied into a separate input buffer. The
    // handler reads the request from the copy while it writes its answer into *record, so the two
    // buffers never alias.
    record->Property.Set = set;
    record->Property.Id = id;
    record->Property.Flags = flags;
    Record property = *record;
    return host->Property(object, &property, sizeof(property), record, sizeof(*record), nullptr, requester);
  }

  ULONG Copy(const GUID& set, ULONG id, NTSTATUS* status) {
    KSPROPERTY property{};
    property.Set = set;
    property.Id = id;
    property.Flags = KSPROPERTY_TYPE_GET;
    // A fill pattern the handler must overwrite: a result of 0 can then only come from the
    // handler.
    ULONG value = 0xA5A5A5A5u;
    *status = host->Property(filter, &property, sizeof(property), &value, sizeof(value), nullptr, requester);
    return value;
  }

  // Read from the board model, not through the driver, so what the driver last wrote shows without
  // the driver's help.
  uint8_t Cp(uint8_t reg) const { return rig.board->Receiver()->Get(Map::Cp, reg); }
  void SetInput(ULONG input) {
    // The pointer is copied so the lambda captures it by value when Run executes it on the
    // driver's side.
    CCaptureDevice* d = device;
    Run([=] { d->m_CurrentInput = input; });
  }
  // nullopt when the value is absent from the device's DriverData key. The key exists only once
  // the device is started, because its path comes from the device's PDO.
  std::optional<uint32_t> Saved(const std::u16string& name) const {
    return kx::registry::GetDword(kx::io::DriverKeyPath(host->Pdo(rig.id)) + u"\\DriverData", name);
  }
  // The receiver's current offsets, read on the driver's side. The tests add them to a requested
  // value to predict the register: with an offset of 5, a brightness of 127 clamps to 127.
  LONG BrightnessOffset() {
    LONG offset = 0;
    CRXADV7604* rx = device->m_pHdmiReceiver2;
    Run([&] { offset = rx->GetBrightnessOffset(); });
    return offset;
  }
  LONG ContrastOffset() {
    LONG offset = 0;
    CRXADV7604* rx = device->m_pHdmiReceiver2;
    Run([&] { offset = rx->GetContrastOffset(); });
    return offset;
  }

  // Zero until OpenAndHold opens the capture filter.
  Handle filter = 0;
};

const char16_t* const kInputPrefix[] = {u"HDMI_", u"CMP_", u"VGA_"};
const char16_t* const kControlName[] = {u"Brightness", u"Contrast", u"Hue", u"Saturation"};
// Indexes both tables directly, the control name by property id: ids 0 to 3 are brightness,
// contrast, hue and saturation, and inputs 0 to 2 are HDMI, CMP and VGA. For example, input 1 with
// id 2 gives "CMP_Hue". Larger inputs or ids would index past the tables.
std::u16string SettingName(ULONG input, ULONG id) { return std::u16string(kInputPrefix[input]) + kControlName[id]; }

// For example, Clamp(130, -128, 127) gives 127 and Clamp(-5, 0, 255) gives 0.
LONG Clamp(LONG value, LONG low, LONG high) { return value < low ? low : value > high ? high : value; }

// ---- picture controls -----------------------------------------------------------------------

struct ControlRow {
  ULONG id;
  LONG value;
};
// clang-format off
const ControlRow kControlRows[] = {
    {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, -40}, {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 127},
    {KSPROPERTY_VIDEOPROCAMP_CONTRAST,   200}, {KSPROPERTY_VIDEOPROCAMP_CONTRAST,   0},
    {KSPROPERTY_VIDEOPROCAMP_HUE,        -128}, {KSPROPERTY_VIDEOPROCAMP_HUE,       33},
    {KSPROPERTY_VIDEOPROCAMP_SATURATION, 255}, {KSPROPERTY_VIDEOPROCAMP_SATURATION, 90},
};
// clang-format on

TEST_F(PictureProperties, SetsReachTheCpRegistersAndAreSavedAndReadBackPerInput) {
  Start();
  // Each of the three inputs gets the whole table, so every control is set twice per input and the
  // second row is the last one saved.
  for (ULONG input = 0; input < 3; ++input) {
    SetInput(input);
    for (const ControlRow& row : kControlRows) {
      SCOPED_TRACE(testing::Message() << "input " << input << " id " << row.id << " value " << row.value);
      ASSERT_EQ(Set(row.id, row.value).status, STATUS_SUCCESS);
      switch (row.id) {
        case KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS:
          // Brightness lands in register 0x3C as a signed byte. It holds the requested value plus
          // the receiver's offset, clamped to the signed byte range.
          EXPECT_EQ(static_cast<int8_t>(Cp(0x3C)), Clamp(row.value + BrightnessOffset(), -128, 127));
          break;
        case KSPROPERTY_VIDEOPROCAMP_CONTRAST:
          // Contrast in 0x3A is unsigned: the value plus the offset, clamped to 0..255.
          EXPECT_EQ(Cp(0x3A), Clamp(row.value + ContrastOffset(), 0, 255));
          break;
        case KSPROPERTY_VIDEOPROCAMP_HUE:
          // Hue is stored as a raw byte with no offset: -128 becomes 0x80 and 33 becomes 0x21.
          EXPECT_EQ(Cp(0x3D), static_cast<uint8_t>(row.value));
          break;
        default:
          EXPECT_EQ(Cp(0x3B), static_cast<uint8_t>(row.value));
      }
      // The registry keeps the LONG's bits as a DWORD: -40 is saved as 0xFFFFFFD8.
      EXPECT_EQ(Saved(SettingName(input, row.id)), static_cast<uint32_t>(row.value));
      const ProcAmpReply got = Get(row.id);
      EXPECT_EQ(got.status, STATUS_SUCCESS);
      EXPECT_EQ(got.record.Value, row.value);
      EXPECT_EQ(got.record.Flags, 2u);
      EXPECT_EQ(got.record.Capabilities, 2u);
    }
  }
  // Each input kept its own last values.
  EXPECT_EQ(Saved(u"CMP_Hue"), 33u);
  EXPECT_EQ(Saved(u"HDMI_Brightness"), 127u);
}

// The picture controls are each user's own: an unprivileged requester sets and reads
// them (only the board's power level asks for privilege).
TEST_F(PictureProperties, AnUnprivilegedRequesterSetsAndReadsThePictureControls) {
  Start();
  // Changed only after Start, so the board start and the filter open were made by the privileged
  // requester.
  requester.privileged = false;
  for (ULONG id = 0; id < 4; ++id) {
    SCOPED_TRACE(id);
    // 12 lies within every control's range, so the same value serves all four ids.
    EXPECT_EQ(Set(id, 12).status, STATUS_SUCCESS);
    const ProcAmpReply got = Get(id);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.record.Value, 12);
  }
}

// A write the receiver does not take fails the set, and neither the device nor the
// registry keeps the value: the get still answers the last value that was written.
TEST_F(PictureProperties, ASetWhoseWriteFailsReturnsTheFailureAndKeepsNothing) {
  Start();
  const uint8_t registers[] = {0x3C, 0x3A, 0x3D, 0x3B};  // by id
  // The fault needs the CP map's bus address, so the test stops if the receiver reports none.
  const int cp = rig.board->Receiver()->AddressOf(Map::Cp);
  ASSERT_GE(cp, 0);
  for (ULONG id = 0; id < 4; ++id) {
    SCOPED_TRACE(id);
    // A known good value first, so the saved value and the get have something to be compared
    // against.
    ASSERT_EQ(Set(id, 10).status, STATUS_SUCCESS);
    const uint8_t before = Cp(registers[id]);
    // Only writes to this one CP register on bus 0 fail, so the set of 50 fails at the write
    // itself.
    rig.board->FailI2c(0, sim::I2cFault{.address = cp, .reg = registers[id]});
    EXPECT_EQ(Set(id, 50).status, STATUS_UNSUCCESSFUL);
    // Cleared before the checks, so the get that follows reaches the receiver normally.
    rig.board->ClearI2cFaults();
    EXPECT_EQ(Cp(registers[id]), before);
    EXPECT_EQ(Saved(SettingName(0, id)), 10u);
    const ProcAmpReply got = Get(id);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.record.Value, 10);
    // Checked again after the get: answering a get does not save the refused 50 or anything else.
    EXPECT_EQ(Saved(SettingName(0, id)), 10u);
  }
}

TEST_F(PictureProperties, ValuesOutsideTheAdvertisedRangesChangeNothing) {
  Start();
  const uint8_t registers[] = {0x3C, 0x3A, 0x3D, 0x3B};  // by id
  struct Refused {
    ULONG id;
    LONG value;
  };
  // clang-format off
  const Refused rows[] = {
      {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, -129}, {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 128},
      {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, INT_MIN},
      {KSPROPERTY_VIDEOPROCAMP_CONTRAST,   -1},   {KSPROPERTY_VIDEOPROCAMP_CONTRAST,   256},
      {KSPROPERTY_VIDEOPROCAMP_HUE,        -129}, {KSPROPERTY_VIDEOPROCAMP_HUE,        0x100},
      {KSPROPERTY_VIDEOPROCAMP_SATURATION, -1},   {KSPROPERTY_VIDEOPROCAMP_SATURATION, INT_MAX},
  };
  // clang-format on
  for (const Refused& row : rows) {
    SCOPED_TRACE(testing::Message() << "id " << row.id << " value " << row.value);
    // Reset to 10 before each row, so the register, the saved value and the get all have a known
    // value to stay at.
    ASSERT_EQ(Set(row.id, 10).status, STATUS_SUCCESS);
    const uint8_t before = Cp(registers[row.id]);
    const LONG kept = Get(row.id).record.Value;
    EXPECT_EQ(Set(row.id, row.value).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Cp(registers[row.id]), before);
    EXPECT_EQ(Saved(SettingName(0, row.id)), 10u);
    EXPECT_EQ(Get(row.id).record.Value, kept);
  }
}

TEST_F(PictureProperties, ANewStartFromTheSameRegistryRestoresTheInputsControls) {
  Start();
  ASSERT_EQ(Set(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, -20).status, STATUS_SUCCESS);
  ASSERT_EQ(Set(KSPROPERTY_VIDEOPROCAMP_CONTRAST, 150).status, STATUS_SUCCESS);
  ASSERT_EQ(Set(KSPROPERTY_VIDEOPROCAMP_HUE, -7).status, STATUS_SUCCESS);
  ASSERT_EQ(Set(KSPROPERTY_VIDEOPROCAMP_SATURATION, 99).status, STATUS_SUCCESS);
  // The filter is closed and the device stopped. The four CP registers are then overwritten with
  // 0x55, so matching values after the new start must have been written by that start.
  Close(filter);
  ASSERT_EQ(host->StopDevice(rig.id), STATUS_SUCCESS);
  for (uint8_t reg : {0x3A, 0x3B, 0x3C, 0x3D}) rig.board->Receiver()->Set(Map::Cp, reg, 0x55);

  ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
  // The device context is fetched again after the restart and not reused from before the stop.
  device = Context(rig.id);
  ASSERT_NE(device, nullptr);
  // Reopens the filter and stops the receiver's tick again, as Start did for the first start.
  OpenAndHold();
  EXPECT_EQ(static_cast<int8_t>(Cp(0x3C)), Clamp(-20 + BrightnessOffset(), -128, 127));
  EXPECT_EQ(Cp(0x3A), Clamp(150 + ContrastOffset(), 0, 255));
  // -7 written as a byte is 0xF9.
  EXPECT_EQ(Cp(0x3D), static_cast<uint8_t>(-7));
  EXPECT_EQ(Cp(0x3B), 99);
  EXPECT_EQ(Get(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS).record.Value, -20);
  EXPECT_EQ(Get(KSPROPERTY_VIDEOPROCAMP_HUE).record.Value, -7);
}

TEST_F(PictureProperties, WithoutColourAdjustHueAndSaturationAreRefusedAndGetsAnswerNothing) {
  // Colour adjustment is off and no other presets are added.
  Start({}, false);
  ASSERT_EQ(device->m_COLOR_ADJ_EN, 0);
  const uint8_t hue = Cp(0x3D);
  const uint8_t saturation = Cp(0x3B);
  EXPECT_EQ(Set(KSPROPERTY_VIDEOPROCAMP_HUE, 20).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Set(KSPROPERTY_VIDEOPROCAMP_SATURATION, 20).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Cp(0x3D), hue);
  EXPECT_EQ(Cp(0x3B), saturation);
  EXPECT_EQ(Saved(u"HDMI_Hue"), std::nullopt);
  for (ULONG id = 0; id < 4; ++id) {
    SCOPED_TRACE(id);
    const ProcAmpReply got = Get(id);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    // Every id, brightness and contrast included, leaves Value as sent, while the status, flags
    // and capabilities still report success.
    EXPECT_EQ(got.record.Value, kSent);
    EXPECT_EQ(got.record.Flags, 2u);
    EXPECT_EQ(got.record.Capabilities, 2u);
  }
}

TEST_F(PictureProperties, OnTheFirstBoardBrightnessFailsAndTheOthersSucceedWithoutEffect) {
  sim::BoardConfig config;
  config.variant = sim::BoardVariant::First;
  // The first board variant, with BoardIndex preset to 0 in DriverData.
  Start({DriverData(u"BoardIndex", 0)}, true, config);
  ASSERT_EQ(device->m_BoardIndex, 0u);
  EXPECT_EQ(Set(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 5).status, STATUS_UNSUCCESSFUL);
  for (ULONG id : {1u, 2u, 3u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Set(id, 5).status, STATUS_SUCCESS);
    // These sets report success but save nothing for input 0.
    EXPECT_EQ(Saved(SettingName(0, id)), std::nullopt);
  }
  for (ULONG id = 0; id < 4; ++id) {
    SCOPED_TRACE(id);
    const ProcAmpReply got = Get(id);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.record.Value, kSent);
    EXPECT_EQ(got.record.Flags, 2u);
    EXPECT_EQ(got.record.Capabilities, 2u);
  }
}

TEST_F(PictureProperties, ABrightnessGetOnVgaSavesTheCurrentOffsetUnderVga) {
  Start();
  // Set while on input 0, so the value is saved only under HDMI.
  ASSERT_EQ(Set(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 20).status, STATUS_SUCCESS);
  SetInput(2);
  EXPECT_EQ(Saved(u"VGA_Brightness"), std::nullopt);
  // Switching to VGA saves nothing. The get answers the 20 set on HDMI and only then saves it
  // under VGA.
  EXPECT_EQ(Get(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS).record.Value, 20);
  EXPECT_EQ(Saved(u"VGA_Brightness"), 20u);
  // Input 3 has no entry in the prefix table, and both the set and the get fail there.
  SetInput(3);
  EXPECT_EQ(Set(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 1).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Get(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS).status, STATUS_UNSUCCESSFUL);
}

TEST_F(PictureProperties, TheRangesAreAdvertisedAsSteppedRangesWithDefaults) {
  Start();
  struct Advertised {
    ULONG id;
    LONG minimum, maximum, defaultValue;
  };
  // Hue shares brightness's range -128..127 with default 0, and saturation shares contrast's range
  // 0..255 with default 128.
  const Advertised rows[] = {{0, -128, 127, 0}, {1, 0, 255, 128}, {2, -128, 127, 0}, {3, 0, 255, 128}};
  for (const Advertised& row : rows) {
    SCOPED_TRACE(row.id);
    KSPROPERTY_VIDEOPROCAMP_S record{};
    record.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    record.Property.Id = row.id;
    record.Property.Flags = KSPROPERTY_TYPE_BASICSUPPORT;
    // The reply layout expected for basic support: description, range header, one stepped range,
    // default header and the default LONG.
    struct {
      KSPROPERTY_DESCRIPTION description;
      KSPROPERTY_MEMBERSHEADER rangeHeader;
      KSPROPERTY_STEPPING_LONG range;
      KSPROPERTY_MEMBERSHEADER defaultHeader;
      LONG defaultValue;
    } reply{};
    ASSERT_EQ(host->Property(filter, &record, sizeof(record), &reply, sizeof(reply), nullptr, requester),
              STATUS_SUCCESS);
    EXPECT_EQ(reply.description.AccessFlags, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
    // The described size runs to the end of the default value, so padding after it does not count.
    EXPECT_EQ(reply.description.DescriptionSize, offsetof(decltype(reply), defaultValue) + sizeof(LONG));
    EXPECT_EQ(reply.description.PropTypeSet.Id, static_cast<ULONG>(VT_I4));
    EXPECT_EQ(reply.rangeHeader.MembersFlags, KSPROPERTY_MEMBER_STEPPEDRANGES);
    EXPECT_EQ(reply.range.SteppingDelta, 1u);
    EXPECT_EQ(reply.range.Bounds.SignedMinimum, row.minimum);
    EXPECT_EQ(reply.range.Bounds.SignedMaximum, row.maximum);
    EXPECT_EQ(reply.defaultHeader.Flags, KSPROPERTY_MEMBER_FLAG_DEFAULT);
    EXPECT_EQ(reply.defaultValue, row.defaultValue);
  }
}

// ---- decoder ------------------------------------------------------------------------------

class DecoderCaps : public PictureProperties, public ::testing::WithParamInterface<std::optional<uint32_t>> {};

TEST_P(DecoderCaps, OfferTheSavedStandardsWithinTheMask) {
  const std::optional<uint32_t> caps = GetParam();
  std::vector<kshost::RegistryPreset> extra;
  // Without a parameter no value is preset, and the full mask is expected.
  if (caps) extra.push_back(DriverData(u"DecoderVideoStandardCaps", *caps));
  Start(extra);
  KSPROPERTY_VIDEODECODER_CAPS_S record{};
  ASSERT_EQ(Request(filter, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_CAPS, KSPROPERTY_TYPE_GET, &record),
            STATUS_SUCCESS);
  // The saved caps are masked. 0xFFFF0011 & 0x1FFFF7 gives 0x1F0011, and 0x00000A07 passes
  // unchanged because it has no bit outside the mask.
  EXPECT_EQ(record.StandardsSupported, caps ? (*caps & 0x1FFFF7u) : 0x1FFFF7u);
  EXPECT_EQ(record.Capabilities, 4u);
  EXPECT_EQ(record.SettlingTime, 10u);
  EXPECT_EQ(record.HSyncPerVSync, 6u);
}

INSTANTIATE_TEST_SUITE_P(Saved, DecoderCaps,
                         ::testing::Values(std::nullopt, std::optional<uint32_t>{0xFFFF0011u},
                                           std::optional<uint32_t>{0x00000A07u}));

TEST_F(PictureProperties, TheDecoderStandardIsSavedAndChoosesTheNextFiltersVbiRange) {
  Start();
  KSPROPERTY_VIDEODECODER_S standard{};
  ASSERT_EQ(Request(filter, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, KSPROPERTY_TYPE_GET,
                    &standard),
            STATUS_SUCCESS);
  EXPECT_EQ(standard.Value, 1u);  // NTSC_M
  standard.Value = 0x10;          // PAL_B
  ASSERT_EQ(Request(filter, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, KSPROPERTY_TYPE_SET,
                    &standard),
            STATUS_SUCCESS);
  EXPECT_EQ(Saved(u"DecoderVideoStandard"), 0x10u);
  // Cleared before the get, so 0x10 in the reply can only come from the driver.
  standard.Value = 0;
  ASSERT_EQ(Request(filter, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, KSPROPERTY_TYPE_GET,
                    &standard),
            STATUS_SUCCESS);
  EXPECT_EQ(standard.Value, 0x10u);
  // A second capture filter, opened while the first is still open, offers a single VBI range
  // chosen by the standard just set.
  Handle second = OpenCapture();
  const auto vbi = Ranges(second, kCapturePinVbi);
  ASSERT_EQ(vbi.size(), 1u);
  EXPECT_TRUE(SameRange(vbi[0], VbiRange625));
  Close(second);
}

TEST_F(PictureProperties, DecoderStatusFollowsTheDetectedInputAndThePowerLevel) {
  // Started with ENABLE_PS set to 1 in the service parameters.
  Start({ServiceParameter(u"ENABLE_PS", 1)});
  struct Row {
    const char* what;
    ULONG width, height, refresh, mode;
    ULONG lines, locked;
  };
  // Lines follow the detected height. A refresh of 0 reads as unlocked while lines stay 576, and a
  // receiver in the off mode gives 0 lines and unlocked despite a 1080p60 detection.
  const Row rows[] = {
      {"1080p60", 1920, 1080, 60, kRxOpModeHdmi, 1080, 1},
      {"576i50", 720, 576, 50, kRxOpModeHdmi, 576, 1},
      {"NoRefresh", 720, 576, 0, kRxOpModeHdmi, 576, 0},
      {"NoInput", 0, 0, 0, kRxOpModeHdmi, 0, 0},
      {"ReceiverPoweredDown", 1920, 1080, 60, kRxOpModeOff, 0, 0},
  };
  CCaptureDevice* d = device;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Run([=] {
      d->m_DetectedInputInfo.Width = row.width;
      d->m_DetectedInputInfo.Height = row.height;
      d->m_DetectedInputInfo.Refresh = static_cast<UCHAR>(row.refresh);
      d->m_pHdmiReceiver2->m_OperatingMode = row.mode;
    });
    KSPROPERTY_VIDEODECODER_STATUS_S status{};
    ASSERT_EQ(Request(filter, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STATUS, KSPROPERTY_TYPE_GET,
                      &status),
              STATUS_SUCCESS);
    EXPECT_EQ(status.NumberOfLines, row.lines);
    EXPECT_EQ(status.SignalLocked, row.locked);
  }
  // Power-saving level 2: no lines, not locked, whatever the last detection said.
  ParamRequest level{PARAMSEL_POWER_LEVEL, kPowerBoardDown};
  // The power level is set through the parameter property set on the same filter.
  ASSERT_EQ(host->Property(filter, PROPSETID_KrelParameter, PARAM_VALUE, KSPROPERTY_TYPE_SET, &level, sizeof(level),
                           &level, sizeof(level), nullptr, requester),
            STATUS_SUCCESS);
  ASSERT_EQ(device->m_PowerLevel, kPowerBoardDown);
  // The detection is restored to a locked 1080p60 HDMI input, so only the power level can explain
  // the zeros.
  Run([=] {
    d->m_DetectedInputInfo.Width = 1920;
    d->m_DetectedInputInfo.Height = 1080;
    d->m_DetectedInputInfo.Refresh = 60;
    d->m_pHdmiReceiver2->m_OperatingMode = kRxOpModeHdmi;
  });
  KSPROPERTY_VIDEODECODER_STATUS_S status{};
  // Filled with 99 so the zeros below must have been written by the handler.
  status.NumberOfLines = 99;
  status.SignalLocked = 99;
  ASSERT_EQ(
      Request(filter, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STATUS, KSPROPERTY_TYPE_GET, &status),
      STATUS_SUCCESS);
  EXPECT_EQ(status.NumberOfLines, 0u);
  EXPECT_EQ(status.SignalLocked, 0u);
}

TEST_F(PictureProperties, OnTheFirstBoardTheDecoderStatusIsNotSupported) {
  sim::BoardConfig config;
  config.variant = sim::BoardVariant::First;
  Start({DriverData(u"BoardIndex", 0)}, true, config);
  // The status request is refused outright on this variant.
  KSPROPERTY_VIDEODECODER_STATUS_S status{};
  EXPECT_EQ(
      Request(filter, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STATUS, KSPROPERTY_TYPE_GET, &status),
      STATUS_NOT_SUPPORTED);
}

// ---- copy protection while nothing streams ---------------------------------------------------

TEST_F(PictureProperties, MacrovisionAndBothDetectionSetsAnswerZeroWhileNothingStreams) {
  Start();
  CCaptureDevice* d = device;
  // Every detection flag is raised, on input 1 at 720x480 with a refresh of 60.
  Run([=] {
    d->m_MacrovisionDetected = 1;
    d->m_CurrentInput = 1;
    d->m_DetectedInputInfo.Width = 720;
    d->m_DetectedInputInfo.Height = 480;
    d->m_DetectedInputInfo.Refresh = 60;
    d->m_pCpDetector->FirstDetected = 1;
    d->m_pCpDetector->SecondDetected = 1;
  });
  // The device itself reports a Macrovision level, so the zeros below come from nothing streaming
  // and not from missing detection.
  ASSERT_TRUE(device->GetMacrovisionLevel());
  const struct {
    const GUID* set;
    ULONG id;
  } items[] = {{&KSPROPSETID_CopyProt, KSPROPERTY_COPY_MACROVISION},
               {&PROPSETID_CpDetect, CPDETECT_DETECTED},
               {&PROPSETID_CpDetect2, CPDETECT2_DETECTED}};
  for (const auto& item : items) {
    SCOPED_TRACE(item.id);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // Each reply replaces Copy's fill pattern with 0 and succeeds.
    EXPECT_EQ(Copy(*item.set, item.id, &status), 0u);
    EXPECT_EQ(status, STATUS_SUCCESS);
  }
}

// ---- audio nodes ---------------------------------------------------------------------------

class AudioNodes : public PictureProperties {
 protected:
  void StartAudio() {
    // Audio capture is enabled so the audio filter's interface appears. The first interface found
    // under the audio category with kAudioReference is opened.
    Start({ServiceParameter(u"ENABLE_AUDIO_CAP", 1)});
    if (HasFatalFailure()) return;
    auto entries = Interfaces(KSCATEGORY_AUDIO, kAudioReference);
    ASSERT_FALSE(entries.empty());
    ASSERT_EQ(host->OpenFilter(entries[0].devicePath, requester, &audio), STATUS_SUCCESS);
  }
  // Sets the device's input type on the driver's side. The node handlers answer differently for
  // analog and HDMI.
  void Route(LONG inputType) {
    CCaptureDevice* d = device;
    Run([=] { d->m_InputType = inputType; });
  }
  // The node property is the request, and the single LONG serves as the output buffer for a get
  // and as the data for a set.
  NTSTATUS Node(ULONG node, ULONG id, ULONG flags, LONG* value) {
    KSNODEPROPERTY_AUDIO_CHANNEL property = AudioNodeProperty(node, id, flags);
    return host->Property(audio, &property, sizeof(property), value, sizeof(*value), nullptr, requester);
  }
  NTSTATUS Volume(ULONG flags, LONG* value) {
    return Node(kAudioFilterNodeVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, flags, value);
  }
  NTSTATUS Mute(ULONG flags, LONG* value) { return Node(kAudioFilterNodeMute, KSPROPERTY_AUDIO_MUTE, flags, value); }
  // Reads the codec model's register directly.
  uint8_t CodecReg(uint8_t reg) const { return rig.board->Codec()->Get(reg); }

  Handle audio = 0;
};

TEST_F(AudioNodes, LineInVolumeAndMuteReachTheCodecAndAreSaved) {
  StartAudio();
  Route(kInputTypeAnalog);
  struct Level {
    LONG level;
    uint8_t pga, route;  // left and right alike
  };
  // Level to register values as this table pairs them: for example, 11 gives a PGA of 28 with
  // route 20, while 3 and 1 share a PGA of 13 with routes 44 and 60. Left (15, 19) and right (16,
  // 22) are expected alike.
  const Level levels[] = {{8, 19, 20}, {11, 28, 20}, {3, 13, 44}, {1, 13, 60}};
  for (const Level& row : levels) {
    SCOPED_TRACE(row.level);
    LONG value = row.level;
    ASSERT_EQ(Volume(KSPROPERTY_TYPE_SET, &value), STATUS_SUCCESS);
    EXPECT_EQ(CodecReg(15), row.pga);
    EXPECT_EQ(CodecReg(16), row.pga);
    EXPECT_EQ(CodecReg(19), row.route);
    EXPECT_EQ(CodecReg(22), row.route);
    EXPECT_EQ(Saved(u"TVol"), static_cast<uint32_t>(row.level));
    value = 0;
    ASSERT_EQ(Volume(KSPROPERTY_TYPE_GET, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, row.level);
  }
  // Muting zeroes both route registers and sets bit 0x80 in both PGA registers.
  LONG mute = 1;
  ASSERT_EQ(Mute(KSPROPERTY_TYPE_SET, &mute), STATUS_SUCCESS);
  EXPECT_EQ(CodecReg(19), 0);
  EXPECT_EQ(CodecReg(22), 0);
  EXPECT_EQ(CodecReg(15) & 0x80, 0x80);
  EXPECT_EQ(CodecReg(16) & 0x80, 0x80);
  EXPECT_EQ(Saved(u"Mute"), 1u);
  mute = 0;
  ASSERT_EQ(Mute(KSPROPERTY_TYPE_GET, &mute), STATUS_SUCCESS);
  EXPECT_EQ(mute, 1);
  mute = 0;
  ASSERT_EQ(Mute(KSPROPERTY_TYPE_SET, &mute), STATUS_SUCCESS);
  // Unmuting restores level 1, the last level set: a PGA of 13 without bit 0x80 and a route of 60.
  EXPECT_EQ(CodecReg(15), 13);  // level 1 again, PGA unmuted
  EXPECT_EQ(CodecReg(19), 60);
  EXPECT_EQ(Saved(u"Mute"), 0u);
}

TEST_F(AudioNodes, LevelsAndMuteValuesOutsideTheAdvertisedRangesChangeNothing) {
  StartAudio();
  Route(kInputTypeAnalog);
  LONG value = 7;
  // Level 7 is the baseline every refused set must leave in place.
  ASSERT_EQ(Volume(KSPROPERTY_TYPE_SET, &value), STATUS_SUCCESS);
  const uint8_t pga = CodecReg(15);
  const uint8_t route = CodecReg(19);
  // 0 and 12 lie just outside the levels accepted above. 0x105 and INT_MIN must not wrap to a
  // valid level.
  for (LONG refused : {0, 12, -1, 255, 0x105, INT_MIN}) {
    SCOPED_TRACE(refused);
    value = refused;
    EXPECT_EQ(Volume(KSPROPERTY_TYPE_SET, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CodecReg(15), pga);
    EXPECT_EQ(CodecReg(19), route);
    EXPECT_EQ(Saved(u"TVol"), 7u);
  }
  // 0x100 cut to a byte would be 0. Mute stays unsaved because no mute set succeeds in this test.
  for (LONG refused : {2, -1, 0x100}) {
    SCOPED_TRACE(refused);
    value = refused;
    EXPECT_EQ(Mute(KSPROPERTY_TYPE_SET, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CodecReg(19), route);
    EXPECT_EQ(Saved(u"Mute"), std::nullopt);
  }
}

TEST_F(AudioNodes, HdmiAudioAnswersTheDefaultsAndClearsASetsData) {
  StartAudio();
  Route(kInputTypeHdmi);
  const uint8_t pga = CodecReg(15);
  LONG value = 0;
  // With HDMI routed, the get answers 5 although no level was saved.
  ASSERT_EQ(Volume(KSPROPERTY_TYPE_GET, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 5);
  value = 8;
  // The set succeeds but zeroes the caller's data, and the codec's PGA keeps its value.
  ASSERT_EQ(Volume(KSPROPERTY_TYPE_SET, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0);
  value = 3;
  ASSERT_EQ(Mute(KSPROPERTY_TYPE_GET, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0);
  value = 1;
  ASSERT_EQ(Mute(KSPROPERTY_TYPE_SET, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(CodecReg(15), pga);
  // No set made with HDMI routed saves anything.
  EXPECT_EQ(Saved(u"TVol"), std::nullopt);
  EXPECT_EQ(Saved(u"Mute"), std::nullopt);
}

}  // namespace
}  // namespace drivertest
