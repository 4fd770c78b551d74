// The crossbar model built on a started simulated board: its entries by video input
// count and codec, its queries, its connector registration, the crossbar filter's
// fixed descriptor, and its property set: pin information, routes and what a route
// does to the board (receiver input, expander pins, bridge line, saved input).

#include <cstring>
#include <vector>

#include "driver/source/avs_capture/capture_filter.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/crossbar.h"
#include "driver/source/avs_capture/device_settings.h"
#include "driver/source/avs_capture/filter_descriptors.h"
#include "platform/kernel/kx_io.h"
#include "platform/kernel/kx_registry.h"
#include "sim/gpio_expander.h"
#include "tests/driver/capture_pin_rig.h"
#include "tests/driver/filter_rig.h"

namespace drivertest {
namespace {

// One expected crossbar entry: its physical connector type and the index of its related entry, or
// -1 where the row has none.
struct Entry {
  ULONG type;
  LONG related;
};

// One parameter row: the test name, the AnalogVidInputPinSelection value written to the driver
// data, whether the board carries the codec, and the entries expected in index order.
struct CrossbarModelRow {
  const char* name;
  uint32_t selection;  // AnalogVidInputPinSelection
  bool codec;
  std::vector<Entry> entries;
};

// Short names for the KS physical connector types the rows expect.
constexpr ULONG kHdmi = KS_PhysConn_Video_SerialDigital;
constexpr ULONG kComponent = KS_PhysConn_Video_YRYBY;
constexpr ULONG kVga = KS_PhysConn_Video_RGB;
constexpr ULONG kDigitalAudio = KS_PhysConn_Audio_SPDIFDigital;
constexpr ULONG kLine = KS_PhysConn_Audio_Line;

// In every row the digital audio at the end of the video entries relates to entry 0, the HDMI
// input, and HDMI relates back to the digital audio. The codec adds a line entry at the end with
// no related pin, and the analog video entries then relate to it (index 3 with two inputs, 4 with
// three). Without the codec the analog video entries have -1. Selection 2 puts VGA where selection
// 1 has component.
const CrossbarModelRow kCrossbarModels[] = {
    {"OneInput", 0, false, {{kHdmi, 1}, {kDigitalAudio, 0}}},
    // One video input leaves no place for the line input.
    {"OneInputCodec", 0, true, {{kHdmi, 1}, {kDigitalAudio, 0}}},
    {"TwoInputs", 1, false, {{kHdmi, 2}, {kComponent, -1}, {kDigitalAudio, 0}}},
    {"TwoInputsCodec", 1, true, {{kHdmi, 2}, {kComponent, 3}, {kDigitalAudio, 0}, {kLine, -1}}},
    {"TwoInputsVga", 2, true, {{kHdmi, 2}, {kVga, 3}, {kDigitalAudio, 0}, {kLine, -1}}},
    {"ThreeInputs", 3, false, {{kHdmi, 3}, {kComponent, -1}, {kVga, -1}, {kDigitalAudio, 0}}},
    {"ThreeInputsCodec", 3, true, {{kHdmi, 3}, {kComponent, 4}, {kVga, 4}, {kDigitalAudio, 0}, {kLine, -1}}},
};

// Builds the crossbar model directly from the device context rather than through a filter open, so
// its tables can be checked one by one.
class CrossbarModel : public FilterRig, public ::testing::WithParamInterface<CrossbarModelRow> {
 protected:
  // Starts the board with the row's codec flag and input selection, then creates the model inside
  // Run. It returns whatever Create gives, which may be null; callers assert on that.
  CCrossbarModel* Build(const CrossbarModelRow& row) {
    sim::BoardConfig config;
    config.boardFlags = row.codec ? 0x01 : 0x00;
    StartBoard(config, {DriverData(u"AnalogVidInputPinSelection", row.selection)});
    // The clock is quiesced before the pool baseline is taken, so the later leak check compares
    // two totals taken with nothing pending.
    kx::clock::Quiesce();
    beforeModel = kx::pool::LiveTotal();
    CCrossbarModel* model = nullptr;
    Run([&] { model = CCrossbarModel::Create(device, device->m_pKsDevice->PhysicalDeviceObject); });
    return model;
  }
  // Destroy(1) is called inside Run, like Create, and the tests then compare the pool total
  // against beforeModel.
  static void Destroy(CCrossbarModel* model) {
    Run([&] { model->Destroy(1); });
  }
  // Pool bytes live just before the model exists; after Destroy the total must return to this
  // value.
  int64_t beforeModel = 0;
};

// For each row, every entry's type and related index must match, its medium set must be null, and
// it must count as exactly one of audio or video. The first index past the end is rejected and is
// neither.
TEST_P(CrossbarModel, EntriesFollowTheInputCountAndTheCodec) {
  const CrossbarModelRow& row = GetParam();
  CCrossbarModel* model = Build(row);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->GetPinCount(), row.entries.size());
  for (ULONG i = 0; i < row.entries.size(); ++i) {
    SCOPED_TRACE(i);
    CrossbarPinInfo info{};
    ASSERT_EQ(model->GetPinInfo(static_cast<LONG>(i), &info), STATUS_SUCCESS);
    EXPECT_EQ(info.PinType, row.entries[i].type);
    EXPECT_EQ(info.RelatedPinIndex, row.entries[i].related);
    EXPECT_TRUE(IsEqualGUID(info.Medium.Set, GUID_NULL));
    // KS physical connector types for audio start at 0x1000 and video types lie below, so this
    // derives the expected class from the type alone.
    const bool audio = row.entries[i].type >= 0x1000;
    EXPECT_EQ(model->IsAudioPin(static_cast<LONG>(i)), audio);
    EXPECT_EQ(model->IsVideoPin(static_cast<LONG>(i)), !audio);
    // Every entry's Reserved field is expected to hold -1.
    EXPECT_EQ(model->GetEntry(static_cast<LONG>(i))->Reserved, -1);
  }
  // One past the last entry, for example 4 in TwoInputsCodec, is the smallest index that must be
  // refused.
  const LONG beyond = static_cast<LONG>(row.entries.size());
  CrossbarPinInfo info{};
  EXPECT_EQ(model->GetPinInfo(beyond, &info), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(model->IsAudioPin(beyond));
  EXPECT_FALSE(model->IsVideoPin(beyond));
  // Every row expects audio to be forced to follow video.
  EXPECT_TRUE(model->IsAudioForcedWithVideo());
  Destroy(model);
  // LiveReport is streamed only when the totals differ, so a leak shows which allocations remain.
  EXPECT_EQ(kx::pool::LiveTotal(), beforeModel) << kx::pool::LiveReport();
}

// Test names come from each row's name field.
INSTANTIATE_TEST_SUITE_P(Rows, CrossbarModel, ::testing::ValuesIn(kCrossbarModels),
                         [](const ::testing::TestParamInfo<CrossbarModelRow>& info) { return std::string(info.param.name); });

// Reuses Build for single cases that need only one row.
class Crossbar : public CrossbarModel {};

// Row 3 has the codec and two inputs. Here the model's Route only checks the indices and the
// no-pin case: -1 may go only to the audio output, and 3 (line) to output 0 is accepted. The
// property path, by contrast, refuses audio to video (see AudioToVideoOutput).
TEST_F(Crossbar, RoutesTakeKnownInputsToTheTwoOutputs) {
  CCrossbarModel* model = Build(kCrossbarModels[3]);  // HDMI, component, digital audio, line
  ASSERT_NE(model, nullptr);
  EXPECT_TRUE(model->IsAudioPin(kCrossbarNoPin));
  EXPECT_FALSE(model->IsVideoPin(kCrossbarNoPin));
  const struct {
    LONG input;
    ULONG output;
    NTSTATUS status;
  } routes[] = {
      {-1, 1, STATUS_SUCCESS}, {-1, 0, STATUS_INVALID_PARAMETER}, {0, 0, STATUS_SUCCESS},
      {2, 1, STATUS_SUCCESS},  {3, 0, STATUS_SUCCESS},            {0, 2, STATUS_INVALID_PARAMETER},
      {4, 0, STATUS_INVALID_PARAMETER}, {-2, 1, STATUS_INVALID_PARAMETER},
  };
  for (const auto& route : routes) {
    EXPECT_EQ(model->Route(route.input, route.output), route.status) << route.input << " to " << route.output;
  }
  // The output descriptions are static. The audio output relates to output 0 and carries the
  // analog audio medium, and any index past the two outputs gives null.
  const CrossbarPinInfo* audio = CrossbarOutputInfo(kCrossbarOutputAudio);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->PinType, static_cast<ULONG>(KS_PhysConn_Audio_AudioDecoder));
  EXPECT_EQ(audio->RelatedPinIndex, 0);
  EXPECT_TRUE(IsEqualGUID(audio->Medium.Set, KrelAnalogAudioMedium));
  EXPECT_EQ(CrossbarOutputInfo(kCrossbarOutputVideo)->PinType, static_cast<ULONG>(KS_PhysConn_Video_VideoDecoder));
  EXPECT_EQ(CrossbarOutputInfo(2), nullptr);
  Destroy(model);
}

// Reads back the FilterData the crossbar interface registered for this device's PDO and checks
// that it lays out each input and output as a connector. Inputs carry a null medium set; outputs
// carry the video and then the audio medium, all with the device's instance number as Id.
TEST_F(Crossbar, RegistersTheInputsAndOutputsAsConnectorsWithTheInstanceNumber) {
  CCrossbarModel* model = Build(kCrossbarModels[3]);
  ASSERT_NE(model, nullptr);
  PDEVICE_OBJECT pdo = device->m_pKsDevice->PhysicalDeviceObject;
  std::vector<uint8_t> data;
  for (const auto& info : kx::io::EnabledInterfaces(&KSCATEGORY_CROSSBAR)) {
    // Only the interface with an empty reference string is taken; value_or keeps earlier data if a
    // key has no value, and a later match replaces an earlier one.
    if (info.pdo == pdo && info.reference.empty()) data = kx::registry::GetBinary(info.keyPath, u"FilterData").value_or(data);
  }
  // Version, count, then per connector: direction, medium, category.
  constexpr size_t kConnector = sizeof(ULONG) + sizeof(KSPIN_MEDIUM) + sizeof(GUID);
  // The four inputs of row 3 followed by the outputs.
  const ULONG count = 4 + kCrossbarOutputCount;
  // With KSPIN_MEDIUM at 24 bytes, each connector is 4 + 24 + 16 = 44 bytes; with two outputs that
  // is 8 + 6 * 44 = 272 bytes.
  ASSERT_EQ(data.size(), 2 * sizeof(ULONG) + count * kConnector);
  ULONG header[2];
  // memcpy reads from the byte buffer without relying on its alignment; header[0], the version, is
  // not checked.
  memcpy(header, data.data(), sizeof(header));
  EXPECT_EQ(header[1], count);
  for (ULONG i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    const uint8_t* at = data.data() + sizeof(header) + i * kConnector;
    ULONG direction;
    KSPIN_MEDIUM medium;
    memcpy(&direction, at, sizeof(direction));
    memcpy(&medium, at + sizeof(direction), sizeof(medium));
    // Direction 0 for the four inputs and 1 for the outputs.
    EXPECT_EQ(direction, i < 4 ? 0u : 1u);
    EXPECT_EQ(medium.Id, device->m_InstanceNumber);
    const GUID& set = i < 4 ? GUID_NULL : i == 4 ? KrelAnalogVideoMedium : KrelAnalogAudioMedium;
    EXPECT_TRUE(IsEqualGUID(medium.Set, set));
  }
  Destroy(model);
}

// The filter descriptor is fixed at four inputs and two outputs whatever the model's entry count.
// Create is the device-wide filter create; Close is the crossbar's own. No pin has data ranges, a
// dispatch or the standard transport, and each output needs one instance.
TEST(CrossbarFilterDescriptor, FourInputsTwoOutputsAndTheirConnections) {
  const KSFILTER_DESCRIPTOR& d = CrossbarFilterDescriptor;
  // Counted among the open filters; the route a filter set holds against others while
  // it is open.
  ASSERT_NE(d.Dispatch, nullptr);
  // The create is shared with the other filters; the close is where the crossbar releases what its
  // open holds.
  EXPECT_EQ(d.Dispatch->Create, &DeviceFilterCreate);
  EXPECT_EQ(d.Dispatch->Close, &CrossbarFilterClose);
  EXPECT_TRUE(IsEqualGUID(*d.ReferenceGuid, KrelCrossbarFilterReference));
  ASSERT_EQ(d.CategoriesCount, 1u);
  EXPECT_TRUE(IsEqualGUID(d.Categories[0], KSCATEGORY_CROSSBAR));
  EXPECT_EQ(d.NodeDescriptorsCount, 0u);
  ASSERT_EQ(d.PinDescriptorsCount, 6u);
  for (ULONG i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const KSPIN_DESCRIPTOR_EX& pin = d.PinDescriptors[i];
    EXPECT_EQ(pin.PinDescriptor.DataFlow, i < 4 ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(pin.PinDescriptor.DataRangesCount, 0u);
    EXPECT_EQ(pin.Dispatch, nullptr);
    EXPECT_EQ(pin.Flags, static_cast<ULONG>(KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT));
    EXPECT_EQ(pin.InstancesNecessary, i < 4 ? 0u : 1u);
  }
  // Pin 4 is the video output and pin 5 the audio output, matching the registered connector order.
  EXPECT_TRUE(IsEqualGUID(d.PinDescriptors[4].PinDescriptor.Mediums[0].Set, KrelAnalogVideoMedium));
  EXPECT_TRUE(IsEqualGUID(d.PinDescriptors[5].PinDescriptor.Mediums[0].Set, KrelAnalogAudioMedium));
  // PROPSETID_VIDCAP_CROSSBAR: CAPS, PININFO, CAN_ROUTE get; ROUTE get and set.
  ASSERT_NE(d.AutomationTable, nullptr);
  // Each MinProperty and MinData equals the record's size: the 24-byte KSPROPERTY header plus the
  // record's fields. The route record's 36 bytes round up to 40 because the header is 8-byte
  // aligned.
  ASSERT_EQ(d.AutomationTable->PropertySetsCount, 1u);
  const KSPROPERTY_SET& set = d.AutomationTable->PropertySets[0];
  EXPECT_TRUE(IsEqualGUID(*set.Set, PROPSETID_VIDCAP_CROSSBAR));
  const struct {
    ULONG id, size;
    bool set;
  } items[] = {{KSPROPERTY_CROSSBAR_CAPS, 32, false},
               {KSPROPERTY_CROSSBAR_PININFO, 64, false},
               {KSPROPERTY_CROSSBAR_CAN_ROUTE, 40, false},
               {KSPROPERTY_CROSSBAR_ROUTE, 40, true}};
  ASSERT_EQ(set.PropertiesCount, RTL_NUMBER_OF(items));
  for (ULONG i = 0; i < set.PropertiesCount; ++i) {
    SCOPED_TRACE(i);
    const KSPROPERTY_ITEM& item = set.PropertyItem[i];
    EXPECT_EQ(item.PropertyId, items[i].id);
    EXPECT_EQ(item.MinProperty, items[i].size);
    EXPECT_EQ(item.MinData, items[i].size);
    EXPECT_NE(item.GetPropertyHandler, nullptr);
    // Only the route item takes a set; the other three are get-only.
    EXPECT_EQ(item.SetPropertyHandler != nullptr, items[i].set);
  }
  // Inputs 0 and 1 connect to the video output (pin 4), and inputs 2 and 3 to the audio output
  // (pin 5).
  const ULONG to[] = {4, 4, 5, 5};
  ASSERT_EQ(d.ConnectionsCount, 4u);
  for (ULONG i = 0; i < 4; ++i) {
    EXPECT_EQ(d.Connections[i].FromNodePin, i);
    EXPECT_EQ(d.Connections[i].ToNodePin, to[i]);
  }
}

// ---- the property set and routing ----------------------------------------------------

struct BoardSetup {
  // Selection 1 gives two inputs: HDMI and component.
  uint32_t selection = 1;  // AnalogVidInputPinSelection
  bool codec = true;
  // The VideoInputPin written to the driver data, that is, the saved device input the board starts
  // on.
  uint32_t videoInputPin = 0;
  // 1 selects the second board variant in Start; any other value selects the first.
  uint32_t boardIndex = 1;
};

// Presets used by the route rows. kTwoCodecOnComponent starts on device input 1, and kVgaOnly uses
// selection 2, where crossbar input 1 is VGA.
constexpr BoardSetup kTwoCodec{1, true, 0};
constexpr BoardSetup kTwoCodecOnComponent{1, true, 1};
constexpr BoardSetup kVgaOnly{2, true, 0};
constexpr BoardSetup kThreeCodec{3, true, 0};
constexpr BoardSetup kThree{3, false, 0};
constexpr BoardSetup kOne{0, false, 0};

// The expander's input-type pins (port 0) and the receiver's reset line.
constexpr uint8_t kTypePinHdmi = sim::ExpanderPin(0, 0);
// Values of the pins column: an analog sequence ends with the HDMI pin low and the analog pin
// high, and an HDMI sequence the other way round. kNoPins means the route must leave the expander
// untouched.
constexpr uint8_t kTypePinAnalog = sim::ExpanderPin(0, 1);
constexpr int kAnalogPins = 0;
constexpr int kHdmiPins = 1;
constexpr int kNoPins = -1;
// The receiver's aux inputs and the primary mode each programs (IO 0x01 bits 3:0).
constexpr int kUntouched = -1;
// Aux input ids the receiver is expected to end on after a route.
constexpr int kAuxHdmi = 0;
constexpr int kAuxVga = 4;
constexpr int kAuxComponent = 5;
// The low nibble of IO 0x01 each aux input is expected to program: component 1, VGA 2, and any
// other aux (HDMI here) 6.
int PrimaryModeOf(int aux) { return aux == kAuxComponent ? 1 : aux == kAuxVga ? 2 : 6; }

// Opens the crossbar as a filter and drives it only through its property set, then checks the
// device context, the simulated expander, the receiver, the bridge GPIOs and the saved settings.
class CrossbarProperties : public FilterRig {
 protected:
  // The setup's three driver values are appended after any extra presets the caller passes. The
  // board starts, the receiver's timer is stopped, and the crossbar is opened.
  void Start(const BoardSetup& setup, std::vector<kshost::RegistryPreset> extra = {}) {
    // Routing is a control of every user of the device.
    requester.privileged = false;
    sim::BoardConfig config;
    config.variant = setup.boardIndex == 1 ? sim::BoardVariant::Second : sim::BoardVariant::First;
    config.boardFlags = setup.codec ? 0x01 : 0x00;
    extra.push_back(DriverData(u"AnalogVidInputPinSelection", setup.selection));
    extra.push_back(DriverData(u"VideoInputPin", setup.videoInputPin));
    extra.push_back(DriverData(u"BoardIndex", setup.boardIndex));
    StartBoard(config, extra);
    // StartBoard reports failures through assertions, so a fatal failure there stops Start before
    // the device is used.
    if (HasFatalFailure()) return;
    // The receiver's own tick stays out of the logs: only the routes write to it.
    if (CRXADV7604* rx = device->m_pHdmiReceiver2) Run([rx] { rx->StopTimer(); });
    OpenCrossbar();
  }
  // Opens the first crossbar interface carrying the crossbar reference; ASSERT here only returns
  // from this function, so callers check HasFatalFailure.
  void OpenCrossbar() {
    auto entries = Interfaces(KSCATEGORY_CROSSBAR, kCrossbarReference);
    ASSERT_FALSE(entries.empty());
    ASSERT_EQ(host->OpenFilter(entries[0].devicePath, requester, &crossbar), STATUS_SUCCESS);
  }

  // Works for any record that begins with a KSPROPERTY. The record is sent as both the input and
  // the output buffer of sizeof(T), so the handler's answer lands in place. The returned byte
  // count is passed back only when asked for.
  template <class T>
  NTSTATUS Ask(ULONG id, ULONG flags, T* record, uint32_t* returned = nullptr) {
    record->Property.Set = PROPSETID_VIDCAP_CROSSBAR;
    record->Property.Id = id;
    record->Property.Flags = flags;
    uint32_t got = 0;
    const NTSTATUS status = host->Property(crossbar, record, sizeof(T), record, sizeof(T), &got, requester);
    if (returned) *returned = got;
    return status;
  }
  // A -1 input becomes 0xFFFFFFFF in the unsigned field, which is how the no-pin route reaches the
  // driver.
  NTSTATUS SetRoute(LONG input, ULONG output) {
    KSPROPERTY_CROSSBAR_ROUTE_S route{};
    route.IndexInputPin = static_cast<ULONG>(input);
    route.IndexOutputPin = output;
    return Ask(KSPROPERTY_CROSSBAR_ROUTE, KSPROPERTY_TYPE_SET, &route);
  }
  // Input and CanRoute are pre-filled with 0xAAAAAAAA so a handler that leaves them unwritten
  // fails the comparison. Without a status pointer the get must succeed.
  KSPROPERTY_CROSSBAR_ROUTE_S GetRoute(ULONG output, NTSTATUS* status = nullptr) {
    KSPROPERTY_CROSSBAR_ROUTE_S route{};
    route.IndexInputPin = 0xAAAAAAAA;
    route.IndexOutputPin = output;
    route.CanRoute = 0xAAAAAAAA;
    const NTSTATUS got = Ask(KSPROPERTY_CROSSBAR_ROUTE, KSPROPERTY_TYPE_GET, &route);
    if (status) *status = got;
    else EXPECT_EQ(got, STATUS_SUCCESS);
    return route;
  }
  // CanRoute always expects the request itself to succeed; a refused pair is reported as CanRoute
  // 0, not as an error status.
  ULONG CanRoute(LONG input, ULONG output) {
    KSPROPERTY_CROSSBAR_ROUTE_S route{};
    route.IndexInputPin = static_cast<ULONG>(input);
    route.IndexOutputPin = output;
    route.CanRoute = 0xAAAAAAAA;
    EXPECT_EQ(Ask(KSPROPERTY_CROSSBAR_CAN_ROUTE, KSPROPERTY_TYPE_GET, &route), STATUS_SUCCESS);
    return route.CanRoute;
  }
  // Reads the saved video input through the driver's own settings class, inside Run. ~0u remains
  // only if the lambda never runs.
  ULONG SavedVideoInput() {
    ULONG value = ~0u;
    Run([&] {
      CDeviceSettings settings(device->m_pKsDevice->PhysicalDeviceObject);
      value = settings.Read(KrelVideoInputPin);
    });
    return value;
  }

  // The board's state a route may change, taken before it.
  struct Snapshot {
    bool hdmiPin, analogPin;
    uint32_t resets;
  };
  // Quiesces first so that work left from the start lands before the levels and the reset count
  // are taken. The logs are then cleared, so afterwards they hold only what the route did.
  Snapshot Take() {
    kx::clock::Quiesce();
    Snapshot snapshot{rig.board->Expander()->PinLevel(kTypePinHdmi), rig.board->Expander()->PinLevel(kTypePinAnalog),
                      rig.board->Receiver()->ResetCount()};
    rig.board->ClearLogs();
    rig.board->Receiver()->ClearWriteLog();
    return snapshot;
  }
  // The input-type pins' changes the expander logs for a sequence (both high, then
  // the type's levels), from the levels before.
  static std::vector<std::pair<uint8_t, bool>> PinChanges(const Snapshot& before, int pins) {
    std::vector<std::pair<uint8_t, bool>> changes;
    if (pins == kNoPins) return changes;
    // levels is indexed by the pin value itself; only the two type pins are ever written.
    bool levels[2] = {before.hdmiPin, before.analogPin};
    // Example: before, HDMI is high and analog low, and pins is kAnalogPins. HDMI stays true (no
    // event), analog goes true (event), HDMI goes false (event), and analog stays true, giving
    // [(analog, true), (HDMI, false)].
    const std::pair<uint8_t, bool> steps[] = {
        {kTypePinHdmi, true}, {kTypePinAnalog, true}, {kTypePinHdmi, pins == kHdmiPins},
        {kTypePinAnalog, pins != kHdmiPins}};
    for (const auto& [pin, level] : steps) {
      // Only level changes are expected, so writing a pin's current level must leave no expander
      // event.
      if (levels[pin] != level) changes.emplace_back(pin, level);
      levels[pin] = level;
    }
    return changes;
  }
  // The expander log filtered to the two type pins, in the order logged.
  std::vector<std::pair<uint8_t, bool>> LoggedTypePins() const {
    std::vector<std::pair<uint8_t, bool>> changes;
    for (const sim::PinEvent& event : rig.board->ExpanderLog()) {
      if (event.pin == kTypePinHdmi || event.pin == kTypePinAnalog) changes.emplace_back(event.pin, event.level);
    }
    return changes;
  }
  // Each write to the EDID map adds 1 through the bool-to-integer conversion.
  size_t EdidWrites() const {
    size_t writes = 0;
    for (const auto& write : rig.board->Receiver()->WriteLog()) writes += write.map == sim::AdvReceiver::Map::Edid;
    return writes;
  }

  kshost::Handle crossbar = 0;
};

// One route case and the state it must leave: the device context values, the receiver's aux input,
// and the expander sequence.
struct RouteRow {
  const char* name;
  BoardSetup setup;
  LONG input;
  ULONG output;
  NTSTATUS status;
  ULONG current;  // the device's video input after the route
  LONG type;      // its input type
  LONG active;    // its active input type
  int aux;        // the receiver's aux input after the route, or kUntouched
  int pins;       // the input-type sequence on the expander
};

// clang-format off
const RouteRow kRoutes[] = {
    // name                         setup                  in  out  status                current type active aux            pins
    // The component entry's related pin is 3: the line audio, input type 4.
    {"ComponentTakesTheLineAudio",  kTwoCodec,             1,  0,   STATUS_SUCCESS,       1,      4,   3,     kAuxComponent, kAnalogPins},
    {"HdmiAgainLeavesTheReceiver",  kTwoCodec,             0,  0,   STATUS_SUCCESS,       0,      3,   3,     kUntouched,    kHdmiPins},
    {"HdmiFromComponent",           kTwoCodecOnComponent,  0,  0,   STATUS_SUCCESS,       0,      4,   4,     kAuxHdmi,      kAnalogPins},
    {"ComponentAgain",              kTwoCodecOnComponent,  1,  0,   STATUS_SUCCESS,       1,      4,   4,     kUntouched,    kAnalogPins},
    // With selection 2 crossbar input 1 is the VGA input.
    {"VgaAsInputOne",               kVgaOnly,              1,  0,   STATUS_SUCCESS,       2,      4,   3,     kAuxVga,       kAnalogPins},
    {"VgaOfThreeInputs",            kThreeCodec,           2,  0,   STATUS_SUCCESS,       2,      4,   3,     kAuxVga,       kAnalogPins},
    {"ComponentOfThreeInputs",      kThreeCodec,           1,  0,   STATUS_SUCCESS,       1,      4,   3,     kAuxComponent, kAnalogPins},
    // Without the codec the analog inputs have no audio.
    {"ComponentWithoutCodec",       kThree,                1,  0,   STATUS_SUCCESS,       1,      -1,  3,     kAuxComponent, kAnalogPins},
    // An audio route always becomes the active input type.
    {"LineAudio",                   kTwoCodec,             3,  1,   STATUS_SUCCESS,       0,      4,   4,     kUntouched,    kAnalogPins},
    {"LineAudioOfThreeInputs",      kThreeCodec,           4,  1,   STATUS_SUCCESS,       0,      4,   4,     kUntouched,    kAnalogPins},
    // The HDMI audio brings the HDMI video.
    {"HdmiAudioFromComponent",      kTwoCodecOnComponent,  2,  1,   STATUS_SUCCESS,       0,      3,   3,     kAuxHdmi,      kHdmiPins},
    {"HdmiAudioOnHdmi",             kTwoCodec,             2,  1,   STATUS_SUCCESS,       0,      3,   3,     kUntouched,    kHdmiPins},
    {"HdmiAudioOfOneInput",         kOne,                  1,  1,   STATUS_SUCCESS,       0,      3,   3,     kUntouched,    kHdmiPins},
    {"NoAudio",                     kTwoCodec,             -1, 1,   STATUS_SUCCESS,       0,      -1,  3,     kUntouched,    kAnalogPins},
    // Refused before any change.
    {"NoAudioToVideo",              kTwoCodec,             -1, 0,   STATUS_UNSUCCESSFUL,  0,      3,   3,     kUntouched,    kNoPins},
    {"VideoToAudioOutput",          kTwoCodec,             1,  1,   STATUS_UNSUCCESSFUL,  0,      3,   3,     kUntouched,    kNoPins},
    {"AudioToVideoOutput",          kTwoCodec,             3,  0,   STATUS_UNSUCCESSFUL,  0,      3,   3,     kUntouched,    kNoPins},
    {"InputBeyondTheEntries",       kTwoCodec,             4,  0,   STATUS_UNSUCCESSFUL,  0,      3,   3,     kUntouched,    kNoPins},
    {"HugeInput",                   kTwoCodec,             0x7FFFFFFF, 0, STATUS_UNSUCCESSFUL, 0, 3,   3,     kUntouched,    kNoPins},
    {"NegativeInput",               kTwoCodec,             -2, 1,   STATUS_UNSUCCESSFUL,  0,      3,   3,     kUntouched,    kNoPins},
    {"ThirdOutput",                 kTwoCodec,             0,  2,   STATUS_UNSUCCESSFUL,  0,      3,   3,     kUntouched,    kNoPins},
    {"HugeOutput",                  kTwoCodec,             0,  0xFFFFFFFF, STATUS_UNSUCCESSFUL, 0, 3,  3,     kUntouched,    kNoPins},
};
// clang-format on

class CrossbarRoute : public CrossbarProperties, public ::testing::WithParamInterface<RouteRow> {};

// Each row starts its own board, routes once, and checks all of it. On success the saved input
// follows the route. On a refusal nothing changes: no expander events, no receiver writes or
// reset, the saved input as before, and the context still as started.
TEST_P(CrossbarRoute, ReachesTheBoardAsTheRowSays) {
  const RouteRow& row = GetParam();
  Start(row.setup);
  if (HasFatalFailure()) return;
  // Read before Take so the settings read does not fall within the route's logs.
  const ULONG savedBefore = SavedVideoInput();
  const Snapshot before = Take();
  EXPECT_EQ(SetRoute(row.input, row.output), row.status);
  // Lets deferred work from the route finish before the state is read.
  kx::clock::Quiesce();
  EXPECT_EQ(device->m_CurrentInput, row.current);
  EXPECT_EQ(device->m_InputType, row.type);
  EXPECT_EQ(device->m_ActiveInputType, row.active);
  EXPECT_EQ(LoggedTypePins(), PinChanges(before, row.pins));
  // A route that runs the sequence leaves the type pins at the levels its type ends on, even where
  // no event was logged.
  if (row.pins != kNoPins) {
    EXPECT_EQ(rig.board->Expander()->PinLevel(kTypePinHdmi), row.pins == kHdmiPins);
    EXPECT_EQ(rig.board->Expander()->PinLevel(kTypePinAnalog), row.pins != kHdmiPins);
  } else {
    EXPECT_TRUE(rig.board->ExpanderLog().empty());
  }
  sim::AdvReceiver* receiver = rig.board->Receiver();
  // A route that keeps the receiver's input, such as HDMI again or any audio route on HDMI, must
  // not write to or reset it.
  if (row.aux == kUntouched) {
    EXPECT_TRUE(receiver->WriteLog().empty()) << receiver->WriteLog().size() << " writes";
    EXPECT_EQ(receiver->ResetCount(), before.resets);
  } else {
    // Switching to another aux input resets the receiver and programs the primary mode shown by
    // PrimaryModeOf. For example, kAuxComponent expects 1 in IO 0x01 bits 3:0.
    EXPECT_EQ(device->m_pHdmiReceiver2->m_CurrAuxInputId, row.aux);
    EXPECT_GT(receiver->ResetCount(), before.resets) << "the receiver is reset for another kind of input";
    EXPECT_EQ(receiver->Get(sim::AdvReceiver::Map::Io, 0x01) & 0x0F, PrimaryModeOf(row.aux));
    // Going to HDMI also loads the EDID. An EDID's fixed header begins 0x00 0xFF, which is checked
    // as a sign that a real image was written.
    if (row.aux == kAuxHdmi) {
      EXPECT_GT(EdidWrites(), 0u);
      const std::vector<uint8_t>& edid = receiver->EdidMemory();
      ASSERT_GE(edid.size(), 8u);
      EXPECT_EQ(edid[0], 0x00);
      EXPECT_EQ(edid[1], 0xFF);
    }
    // The detection starts over on the new input.
    EXPECT_EQ(device->m_DetectedInputInfo.Width, 0u);
  }
  // The saved value is the device input, not the crossbar index: VgaAsInputOne saves 2.
  EXPECT_EQ(SavedVideoInput(), NT_SUCCESS(row.status) ? row.current : savedBefore);
}

INSTANTIATE_TEST_SUITE_P(Rows, CrossbarRoute, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<RouteRow>& info) { return std::string(info.param.name); });

// With two inputs and the codec the caps report 4 inputs and 2 outputs. The pin info repeats the
// model's entries. CanRoute accepts HDMI and component on the video output and digital audio, line
// or no pin on the audio output; anything else is 0. The declared minimum sizes are also checked.
TEST_F(CrossbarProperties, CapsPinInfoAndCanRouteAnswerAsTheEntriesSay) {
  Start(kTwoCodec);  // HDMI, component, digital audio, line
  if (HasFatalFailure()) return;
  KSPROPERTY_CROSSBAR_CAPS_S caps{};
  uint32_t returned = 0;
  // The returned count must be the whole record, not just the header.
  ASSERT_EQ(Ask(KSPROPERTY_CROSSBAR_CAPS, KSPROPERTY_TYPE_GET, &caps, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, sizeof(caps));
  EXPECT_EQ(caps.NumberOfInputs, 4u);
  EXPECT_EQ(caps.NumberOfOutputs, 2u);

  const struct {
    ULONG direction;
    ULONG index;
    NTSTATUS status;
    ULONG type;
    ULONG related;
  } pins[] = {
      {KSPIN_DATAFLOW_IN, 0, STATUS_SUCCESS, kHdmi, 2},
      {KSPIN_DATAFLOW_IN, 1, STATUS_SUCCESS, kComponent, 3},
      {KSPIN_DATAFLOW_IN, 2, STATUS_SUCCESS, kDigitalAudio, 0},
      {KSPIN_DATAFLOW_IN, 3, STATUS_SUCCESS, kLine, 0xFFFFFFFF},
      {KSPIN_DATAFLOW_IN, 4, STATUS_INVALID_PARAMETER, 0, 0},
      {KSPIN_DATAFLOW_IN, 0xFFFFFFFF, STATUS_INVALID_PARAMETER, 0, 0},
      {KSPIN_DATAFLOW_OUT, 0, STATUS_SUCCESS, KS_PhysConn_Video_VideoDecoder, 1},
      {KSPIN_DATAFLOW_OUT, 1, STATUS_SUCCESS, KS_PhysConn_Audio_AudioDecoder, 0},
      {KSPIN_DATAFLOW_OUT, 2, STATUS_INVALID_PARAMETER, 0, 0},
      {KSPIN_DATAFLOW_OUT, 0x80000000, STATUS_INVALID_PARAMETER, 0, 0},
  };
  for (const auto& row : pins) {
    SCOPED_TRACE(testing::Message() << "direction " << row.direction << " index " << row.index);
    KSPROPERTY_CROSSBAR_PININFO_S info{};
    info.Direction = static_cast<KSPIN_DATAFLOW>(row.direction);
    info.Index = row.index;
    // A pin that is refused is not looked at further; the others must return the whole record and
    // echo back the direction and index asked for.
    ASSERT_EQ(Ask(KSPROPERTY_CROSSBAR_PININFO, KSPROPERTY_TYPE_GET, &info, &returned), row.status);
    if (row.status != STATUS_SUCCESS) continue;
    EXPECT_EQ(returned, sizeof(info));
    EXPECT_EQ(static_cast<ULONG>(info.Direction), row.direction);
    EXPECT_EQ(info.Index, row.index);
    EXPECT_EQ(info.PinType, row.type);
    EXPECT_EQ(info.RelatedPinIndex, row.related);
    EXPECT_EQ(info.Medium.Id, device->m_InstanceNumber);
    // Input pins have a null medium set; output 0 carries the video medium and output 1 the audio
    // medium.
    const GUID& set = row.direction == KSPIN_DATAFLOW_IN ? GUID_NULL
                      : row.index == 0                    ? KrelAnalogVideoMedium
                                                          : KrelAnalogAudioMedium;
    EXPECT_TRUE(IsEqualGUID(info.Medium.Set, set));
  }

  const struct {
    LONG input;
    ULONG output;
    ULONG can;
  } routes[] = {
      {0, 0, 1}, {1, 0, 1}, {2, 0, 0}, {3, 0, 0}, {-1, 0, 0}, {4, 0, 0},
      {0, 1, 0}, {1, 1, 0}, {2, 1, 1}, {3, 1, 1}, {-1, 1, 1}, {4, 1, 0}, {-2, 1, 0},
      {0, 2, 0}, {2, 2, 0}, {-1, 0xFFFFFFFF, 0},
  };
  for (const auto& row : routes) {
    EXPECT_EQ(CanRoute(row.input, row.output), row.can) << row.input << " to " << row.output;
  }

  // The sizes the items declare are checked before the handlers run.
  uint8_t shortRecord[24] = {};
  // Only the 24-byte header goes in, well under PININFO's 64, so the host rejects it with
  // STATUS_INVALID_BUFFER_SIZE before any handler runs.
  KSPROPERTY header{PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_PININFO, KSPROPERTY_TYPE_GET};
  memcpy(shortRecord, &header, sizeof(header));
  EXPECT_EQ(host->Property(crossbar, shortRecord, sizeof(shortRecord), shortRecord, sizeof(shortRecord), &returned,
                           requester),
            STATUS_INVALID_BUFFER_SIZE);
}

// The route get after each route, and the input type -1 of the audio output.
TEST_F(CrossbarProperties, TheRouteGetFollowsTheRoutes) {
  // The audio output starts on the HDMI audio (2). Routing component brings the line audio (3),
  // and routing the HDMI audio brings video back to 0. No pin leaves the audio output at
  // 0xFFFFFFFF with CanRoute 0 and video untouched, and a third output is an invalid parameter.
  Start(kTwoCodec);
  if (HasFatalFailure()) return;
  auto expect = [&](ULONG output, ULONG input, ULONG can) {
    const KSPROPERTY_CROSSBAR_ROUTE_S route = GetRoute(output);
    EXPECT_EQ(route.IndexOutputPin, output);
    EXPECT_EQ(route.IndexInputPin, input) << "output " << output;
    EXPECT_EQ(route.CanRoute, can) << "output " << output;
  };
  expect(0, 0, 1);
  expect(1, 2, 1);
  ASSERT_EQ(SetRoute(1, 0), STATUS_SUCCESS);
  expect(0, 1, 1);
  expect(1, 3, 1);
  // The HDMI audio brings the HDMI video back.
  ASSERT_EQ(SetRoute(2, 1), STATUS_SUCCESS);
  expect(0, 0, 1);
  expect(1, 2, 1);
  // No audio input: no pin and no route on the audio output.
  ASSERT_EQ(SetRoute(-1, 1), STATUS_SUCCESS);
  expect(1, 0xFFFFFFFF, 0);
  expect(0, 0, 1);
  ASSERT_EQ(SetRoute(3, 1), STATUS_SUCCESS);
  expect(1, 3, 1);
  NTSTATUS status = STATUS_SUCCESS;
  GetRoute(2, &status);
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
}

// With selection 2, crossbar input 1 is device input 2, and the route get maps it back to 1.
// Routing it again while it is current writes nothing to the receiver, does not reset it, and
// keeps 2 saved.
TEST_F(CrossbarProperties, VgaAsInputOneReportsInputOneAndIsNotRoutedAgain) {
  Start(kVgaOnly);
  if (HasFatalFailure()) return;
  ASSERT_EQ(SetRoute(1, 0), STATUS_SUCCESS);
  EXPECT_EQ(device->m_CurrentInput, 2u);
  const KSPROPERTY_CROSSBAR_ROUTE_S route = GetRoute(0);
  EXPECT_EQ(route.IndexInputPin, 1u);
  EXPECT_EQ(route.CanRoute, 1u);
  const Snapshot before = Take();
  ASSERT_EQ(SetRoute(1, 0), STATUS_SUCCESS);
  kx::clock::Quiesce();
  EXPECT_TRUE(rig.board->Receiver()->WriteLog().empty());
  EXPECT_EQ(rig.board->Receiver()->ResetCount(), before.resets);
  EXPECT_EQ(SavedVideoInput(), 2u);
}

// The picture settings saved for the routed input reach the receiver's CP map.
TEST_F(CrossbarProperties, TheRoutedInputsPictureSettingsAreRestored) {
  // COLOR_ADJ_EN turns the adjustment on, and each input has its own hue and saturation values.
  // All six values differ, so one input's values appearing on another would fail.
  Start(kThreeCodec, {ServiceParameter(u"COLOR_ADJ_EN", 1), DriverData(u"CMP_Hue", 0x11),
                      DriverData(u"CMP_Saturation", 0x99), DriverData(u"VGA_Hue", 0x22),
                      DriverData(u"VGA_Saturation", 0x66), DriverData(u"HDMI_Hue", 0x33),
                      DriverData(u"HDMI_Saturation", 0x77)});
  if (HasFatalFailure()) return;
  ASSERT_EQ(device->m_COLOR_ADJ_EN, 1);
  const struct {
    LONG input;
    uint8_t hue, saturation;
  } steps[] = {{1, 0x11, 0x99}, {2, 0x22, 0x66}, {0, 0x33, 0x77}};
  // Component, then VGA, then HDMI: each step changes the input, so each must write its own values
  // to CP 0x3D (hue) and 0x3B (saturation).
  for (const auto& step : steps) {
    ASSERT_EQ(SetRoute(step.input, 0), STATUS_SUCCESS);
    kx::clock::Quiesce();
    EXPECT_EQ(rig.board->Receiver()->Get(sim::AdvReceiver::Map::Cp, 0x3D), step.hue) << "input " << step.input;
    EXPECT_EQ(rig.board->Receiver()->Get(sim::AdvReceiver::Map::Cp, 0x3B), step.saturation) << "input " << step.input;
  }
}

// The first board has no receiver to switch: the bridge's input-select line does it.
TEST_F(CrossbarProperties, TheFirstBoardSwitchesItsInputSelectLine) {
  // Board index 0 selects the first variant, which switches inputs through GPIO 45 and has no
  // expander.
  BoardSetup setup = kTwoCodec;
  setup.boardIndex = 0;
  Start(setup);
  if (HasFatalFailure()) return;
  // Collects the values written to GPIO 45 as an output, then clears the logs, so each call sees
  // only the last route's writes.
  auto line45 = [&] {
    std::vector<uint8_t> values;
    for (const sim::GpioEvent& event : rig.board->GpioLog()) {
      if (event.gpio == 45 && event.output) values.push_back(event.value);
    }
    rig.board->ClearLogs();
    return values;
  };
  rig.board->ClearLogs();
  ASSERT_EQ(SetRoute(1, 0), STATUS_SUCCESS);
  // An analog input drives the line to 1 and HDMI drives it to 0; a repeated route writes nothing.
  EXPECT_EQ(line45(), std::vector<uint8_t>{1});
  EXPECT_EQ(device->m_InputType, kInputTypeAnalog);
  ASSERT_EQ(SetRoute(1, 0), STATUS_SUCCESS);
  EXPECT_TRUE(line45().empty()) << "the input already taken";
  ASSERT_EQ(SetRoute(0, 0), STATUS_SUCCESS);
  EXPECT_EQ(line45(), std::vector<uint8_t>{0});
  // The first board has no expander to set.
  EXPECT_TRUE(rig.board->ExpanderLog().empty());
  // The last route, to HDMI, is what remains saved.
  EXPECT_EQ(SavedVideoInput(), 0u);
}

// A device started again on the same driver key starts on the routed input.
TEST_F(CrossbarProperties, TheRouteSurvivesARestartAsVideoInputPin) {
  // Routes VGA on the three-input board, tears the device down, and adds it again on the same
  // driver key, where the start must pick up VGA from the saved VideoInputPin.
  Start(kThreeCodec);
  if (HasFatalFailure()) return;
  ASSERT_EQ(SetRoute(2, 0), STATUS_SUCCESS);
  // The crossbar handle is closed before stop and remove.
  Close(crossbar);
  const kshost::DeviceId first = rig.id;
  ASSERT_EQ(host->StopDevice(first), STATUS_SUCCESS);
  ASSERT_EQ(host->RemoveDevice(first), STATUS_SUCCESS);

  // The same board and driver key; the installer's presets do not overwrite the value.
  kshost::DeviceConfig again;
  again.identity.productId = rig.board->Config().usb.productId;
  again.identity.instanceId = u"kx0001";
  // The driver key index is derived as first - 1 so the new device finds the same key.
  again.identity.driverKeyIndex = first - 1;
  kshost::InstallOptions install;
  kshost::AddInstallerPresets(&again, install);
  PDEVICE_OBJECT usbPdo = rig.usbPdo;
  // IRPs below the new device are passed straight to the same simulated USB PDO.
  again.lowerEdge = [usbPdo](PDEVICE_OBJECT, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(usbPdo, irp);
  };
  ASSERT_EQ(host->AddDevice(again, &rig.id), STATUS_SUCCESS);
  ASSERT_EQ(host->StartDevice(rig.id), STATUS_SUCCESS);
  // The device context changes with the new device, so it is fetched again before use.
  device = Context(rig.id);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->m_CurrentInput, 2u);
  EXPECT_EQ(device->m_InputType, kInputTypeAnalog);
  EXPECT_EQ(device->m_pHdmiReceiver2->m_CurrAuxInputId, kAuxVga);
  OpenCrossbar();
  // In the three-input layout VGA is crossbar input 2, the same as the device input.
  EXPECT_EQ(GetRoute(0).IndexInputPin, 2u);
}

// ---- routes under a running capture ----------------------------------------------------

// The pin rig's device (the second board: HDMI and component) with its crossbar open
// for a second, unprivileged connection; the rig's own filter is the capture's.
class CrossbarUnderCapture : public CapturePinTest {
 protected:
  // Starts the pin rig's second board on HDMI with selection 1. It creates the filter factories if
  // the rig has not, opens the crossbar for the unprivileged member, and sets a 1280x720 HDMI
  // source.
  void Start() {
    StartRig(1, {DriverData(u"AnalogVidInputPinSelection", 1), DriverData(u"VideoInputPin", 0)});
    if (!device->m_pCrossbarFilterFactory) {
      NTSTATUS status = STATUS_UNSUCCESSFUL;
      ASSERT_TRUE(kx::Call([&] { status = device->CreateFilterFactories(); }));
      ASSERT_EQ(status, STATUS_SUCCESS);
    }
    crossbar = OpenCrossbar(member);
    ASSERT_NE(crossbar, 0u);
    rig.board->SetInput(HdmiInput(1280, 720), kx::clock::Now());
  }
  // Opens every crossbar interface of this device with the crossbar reference; the last handle
  // opened is returned, or 0 if none matched.
  kshost::Handle OpenCrossbar(const kshost::Requester& who) {
    kshost::Handle handle = 0;
    for (const auto& entry : host->EnumerateInterfaces(KSCATEGORY_CROSSBAR)) {
      if (entry.device == rig.id && SameText(entry.reference, kCrossbarReference))
        EXPECT_EQ(host->OpenFilter(entry.devicePath, who, &handle), STATUS_SUCCESS);
    }
    return handle;
  }
  // The fixture's crossbar is closed before the rig's own teardown.
  void TearDown() override {
    if (crossbar) host->Close(crossbar, member);
    crossbar = 0;
    CapturePinTest::TearDown();
  }
  NTSTATUS Route(const kshost::Requester& who, LONG input, ULONG output) { return Route(crossbar, who, input, output); }
  // Builds the route set by hand so any handle can be paired with any requester.
  NTSTATUS Route(kshost::Handle through, const kshost::Requester& who, LONG input, ULONG output) {
    KSPROPERTY_CROSSBAR_ROUTE_S route{};
    route.Property.Set = PROPSETID_VIDCAP_CROSSBAR;
    route.Property.Id = KSPROPERTY_CROSSBAR_ROUTE;
    route.Property.Flags = KSPROPERTY_TYPE_SET;
    route.IndexInputPin = static_cast<ULONG>(input);
    route.IndexOutputPin = output;
    uint32_t returned = 0;
    return host->Property(through, &route, sizeof(route), &route, sizeof(route), &returned, who);
  }

  // The second connection's requester, which has no privilege.
  kshost::Requester member{"other.exe", false};
  kshost::Handle crossbar = 0;
};

// From ACQUIRE to STOP a pin holds the device: a route from another, unprivileged
// requester is refused before anything changes, and the capture goes on with its
// input; a privileged requester still routes. Once the pin stops, anyone routes.
TEST_F(CrossbarUnderCapture, OnlyAPrivilegedRequesterRoutesWhileACaptureHoldsTheDevice) {
  // The capture runs on HDMI input 0 and must deliver source pictures before the hold is tested.
  Start();
  if (HasFatalFailure()) return;
  const uint8_t aux = device->m_pHdmiReceiver2->m_CurrAuxInputId;
  kshost::Handle pin = Create(ConnectVideo(1280, 720));
  ASSERT_NE(pin, 0u);
  ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(pin, 16);
  ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  size_t others = 0;
  ASSERT_NO_FATAL_FAILURE(UntilSourcePictures(pin, 1280, 720, &others));

  // In both RUN and PAUSE the member's video route and its no-pin audio route are refused as busy,
  // and input, type and aux stay as they were.
  for (KSSTATE state : {KSSTATE_RUN, KSSTATE_PAUSE}) {
    SCOPED_TRACE(state);
    ASSERT_EQ(Walk(pin, state), STATUS_SUCCESS);
    EXPECT_EQ(Route(member, 1, kCrossbarOutputVideo), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Route(member, kCrossbarNoPin, kCrossbarOutputAudio), STATUS_DEVICE_BUSY);
    EXPECT_EQ(device->m_CurrentInput, 0u);
    EXPECT_EQ(device->m_InputType, kInputTypeHdmi);
    EXPECT_EQ(device->m_pHdmiReceiver2->m_CurrAuxInputId, aux);
  }
  ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
  // The first frame count after the wait is discarded; only frames from the second 500 ms must
  // arrive, and none may differ from the source.
  kx::clock::Advance(kx::ms(500));
  SourceFrames(pin, 1280, 720, &others);
  kx::clock::Advance(kx::ms(500));
  EXPECT_GT(SourceFrames(pin, 1280, 720, &others), 0u);
  EXPECT_EQ(others, 0u) << "frames that are not the source's picture";
  // A privileged requester may switch the input under the capture.
  EXPECT_EQ(Route(requester, 0, kCrossbarOutputVideo), STATUS_SUCCESS);

  ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS);
  // After STOP the member routes component and the device follows to input 1.
  EXPECT_EQ(Route(member, 1, kCrossbarOutputVideo), STATUS_SUCCESS);
  EXPECT_EQ(device->m_CurrentInput, 1u);
}

// Before any pin holds the device, a route stands for the crossbar filter that set it
// while that filter is open: another open without the privilege cannot switch the input
// between a capture's route and its pin; the routing open routes again, a privileged one
// routes and takes the hold over, and once the holder closes, anyone routes.
TEST_F(CrossbarUnderCapture, ARouteHoldsAgainstAnotherUnprivilegedOpenWhileItsCrossbarIsOpen) {
  // A privileged capture client opens its own crossbar and routes HDMI, and that open then holds
  // the route.
  Start();
  if (HasFatalFailure()) return;
  kshost::Handle capture = OpenCrossbar(requester);  // a capture client's, privileged
  ASSERT_NE(capture, 0u);
  ASSERT_EQ(Route(capture, requester, 0, kCrossbarOutputVideo), STATUS_SUCCESS);
  // Repeated attempts show the refusal lasts and is not spent by the first one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(Route(member, 1, kCrossbarOutputVideo), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Route(member, kCrossbarNoPin, kCrossbarOutputAudio), STATUS_DEVICE_BUSY);
  }
  EXPECT_EQ(device->m_CurrentInput, 0u);
  EXPECT_EQ(device->m_InputType, kInputTypeHdmi);
  // The holding open may route again.
  EXPECT_EQ(Route(capture, requester, 0, kCrossbarOutputVideo), STATUS_SUCCESS);

  // The hold is the open's, not the requester's: the same member's second crossbar, or
  // an unprivileged route through the holder's own, is another matter.
  kshost::Handle second = OpenCrossbar(member);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(Route(second, member, 1, kCrossbarOutputVideo), STATUS_DEVICE_BUSY);
  EXPECT_EQ(Route(capture, member, 0, kCrossbarOutputVideo), STATUS_SUCCESS);

  ASSERT_EQ(host->Close(capture, requester), STATUS_SUCCESS);
  // Closing the holder releases the hold, and the member's route through its first crossbar then
  // becomes the hold.
  EXPECT_EQ(Route(member, 1, kCrossbarOutputVideo), STATUS_SUCCESS);
  EXPECT_EQ(device->m_CurrentInput, 1u);
  // Now the member's route holds against the other member open; root routes all the same.
  EXPECT_EQ(Route(second, member, 0, kCrossbarOutputVideo), STATUS_DEVICE_BUSY);
  EXPECT_EQ(Route(second, requester, 0, kCrossbarOutputVideo), STATUS_SUCCESS);
  EXPECT_EQ(device->m_CurrentInput, 0u);
  EXPECT_EQ(Route(member, 1, kCrossbarOutputVideo), STATUS_DEVICE_BUSY);
  // The member's first crossbar is closed in TearDown.
  host->Close(second, member);
}

}  // namespace
}  // namespace drivertest
