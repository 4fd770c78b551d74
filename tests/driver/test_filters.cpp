// The capture and audio filters through the host core on a started simulated board:
// the descriptor each start chooses, the ranges and mediums each capture filter
// offers, the smart-capture thread, pin 0 by host, the analog-video-in pin, and
// FilterCreate's failure paths, in virtual time.

#include <cstring>
#include <string>
#include <vector>

#include "driver/source/avs_capture/audio_node_properties.h"
#include "driver/source/avs_capture/board_parameters.h"
#include "driver/source/avs_capture/capture_filter.h"
#include "driver/source/avs_capture/data_ranges.h"
#include "driver/source/avs_capture/filter_descriptors.h"
#include "driver/source/avs_capture/hw_access.h"
#include "driver/source/avs_capture/picture_properties.h"
#include "driver/source/avs_capture/video_pin.h"
#include "platform/kernel/kx_io.h"
#include "platform/kernel/kx_registry.h"
#include "tests/driver/filter_rig.h"

namespace drivertest {
namespace {

// ---- the descriptors as the start chooses them ------------------------------------------

struct ChoiceRow {
  const char* name;
  // The link speed the simulated board reports, either sim::kUsb3 or sim::kUsb2; the test writes
  // it into the board config's bcdUsb.
  uint16_t bcdUsb;
  // The two product ids 0x2E5F and 0x3D4E make the test pass qm540 as true to every
  // ServiceParameter call for the row.
  uint16_t productId;
  // The test gives smart, u2 and audioCapture to the start as service parameters, and
  // disableAudioOut as driver data.
  bool smart, u2, disableAudioOut, audioCapture;
  // The factory's descriptor is compared by address, so it must point at this exact table object
  // and not at a copy.
  const KSFILTER_DESCRIPTOR* expected;  // null: no capture filter
};

// clang-format off
const ChoiceRow kChoices[] = {
    //  name                    link          product smart  u2     no aud out audio cap  descriptor
    {"U3",                     sim::kUsb3,   0xB5E2, false, false, false,     false,     &CaptureFilterDescriptorU3},
    {"U3Smart",                sim::kUsb3,   0xB5E2, true,  false, false,     false,     &CaptureFilterDescriptorU3Smart},
    {"U3Alt_2e5f",             sim::kUsb3,   0x2E5F, false, false, false,     false,     &CaptureFilterDescriptorU3Alt},
    {"U3AltSmart_3d4e",        sim::kUsb3,   0x3D4E, true,  false, false,     false,     &CaptureFilterDescriptorU3AltSmart},
    {"U3_with_U2_set",         sim::kUsb3,   0x0D4E, false, true,  false,     false,     &CaptureFilterDescriptorU3},
    {"U2",                     sim::kUsb2,   0xB5E2, false, true,  false,     false,     &CaptureFilterDescriptorU2},
    {"U2_smart_alt",           sim::kUsb2,   0x2E5F, true,  true,  false,     false,     &CaptureFilterDescriptorU2},
    {"U2NoCapture",            sim::kUsb2,   0xB5E2, false, false, false,     false,     &CaptureFilterDescriptorU2NoCapture},
    {"DisableAudioOutPin",     sim::kUsb3,   0xB5E2, false, false, true,      true,      nullptr},
    {"AudioFilter",            sim::kUsb3,   0x3D4E, false, false, false,     true,      &CaptureFilterDescriptorU3Alt},
};
// clang-format on

class DescriptorChoice : public FilterRig, public ::testing::WithParamInterface<ChoiceRow> {};

// Starts one board per row and checks which factories the start made and which interfaces it
// registered. For example, "U3_with_U2_set" on a USB 3 link with ENABLE_U2 still gets the U3
// descriptor, and "U2NoCapture" on USB 2 without ENABLE_U2 gets the descriptor without capture.
TEST_P(DescriptorChoice, StartCreatesTheFactoriesTheLinkAndSettingsCallFor) {
  const ChoiceRow& row = GetParam();
  sim::BoardConfig config;
  config.usb.bcdUsb = row.bcdUsb;
  config.usb.productId = row.productId;
  // Set only for the two product ids above; it is passed as the third argument of each
  // ServiceParameter.
  const bool qm540 = row.productId == 0x2E5F || row.productId == 0x3D4E;
  StartBoard(config, {ServiceParameter(u"ENABLE_SMART_VIDEO_CAP", row.smart, qm540),
                      ServiceParameter(u"ENABLE_U2", row.u2, qm540),
                      ServiceParameter(u"ENABLE_AUDIO_CAP", row.audioCapture, qm540),
                      DriverData(u"DisableAudioOutPin", row.disableAudioOut)});
  // The ASSERT ends the row on a null factory, so the descriptor is never read through a null
  // pointer.
  if (row.expected) {
    ASSERT_NE(device->m_pCaptureFilterFactory, nullptr);
    EXPECT_EQ(device->m_pCaptureFilterFactory->FilterDescriptor, row.expected);
  } else {
    EXPECT_EQ(device->m_pCaptureFilterFactory, nullptr);
  }
  // A capture factory registers exactly one interface under the capture category and one under the
  // video category, both with the same reference; without the factory there are none.
  EXPECT_EQ(Interfaces(KSCATEGORY_CAPTURE, kCaptureReference).size(), row.expected ? 1u : 0u);
  EXPECT_EQ(Interfaces(KSCATEGORY_VIDEO, kCaptureReference).size(), row.expected ? 1u : 0u);
  // The audio factory follows only the audioCapture flag. In "DisableAudioOutPin" it exists even
  // though no capture factory does.
  EXPECT_EQ(device->m_pAudioFilterFactory != nullptr, row.audioCapture);
  EXPECT_EQ(Interfaces(KSCATEGORY_AUDIO, kAudioReference).size(), row.audioCapture ? 1u : 0u);
  // Every row, whatever its link and settings, has a crossbar factory with one registered
  // interface.
  EXPECT_NE(device->m_pCrossbarFilterFactory, nullptr);
  EXPECT_EQ(Interfaces(KSCATEGORY_CROSSBAR, kCrossbarReference).size(), 1u);
}

// Each instance is named after its row, so row names must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, DescriptorChoice, ::testing::ValuesIn(kChoices),
                         [](const ::testing::TestParamInfo<ChoiceRow>& info) { return std::string(info.param.name); });

// The shape each of the six capture filter descriptors must have, checked field by field in the
// next test.
struct ShapeRow {
  const char* name;
  const KSFILTER_DESCRIPTOR* descriptor;
  // Five for the full descriptors and two for U2NoCapture. With fewer than five pins, only pin 0
  // is checked.
  ULONG pins;
  bool dispatch;
  const KSAUTOMATION_TABLE* automation;
  // The number of ranges on video pin 2: 13 for the full tables, 1 for smart capture, 2 for U2.
  ULONG videoRanges;
  // Compared by address. The smart variants start at row 12, the row smart capture offers for a
  // 1920x1080 input.
  const KSDATARANGE* firstVideoRange;
  // The raw Flags value all three output pins (2 to 4) must carry.
  ULONG outputFlags;
  // Whether pin 0 has an intersect handler. Only the four U3 variants have one.
  bool inputIntersects;
};

// clang-format off
const ShapeRow kShapes[] = {
    {"U3",          &CaptureFilterDescriptorU3,          5, true,  &CaptureFilterAutomation,    13, &VideoRangeRows[0].DataRange,  0x10011, true},
    {"U3Smart",     &CaptureFilterDescriptorU3Smart,     5, true,  &CaptureFilterAutomation,     1, &VideoRangeRows[12].DataRange, 0x10011, true},
    {"U3Alt",       &CaptureFilterDescriptorU3Alt,       5, true,  &CaptureFilterAutomationAlt, 13, &VideoRangeRows[0].DataRange,  0x10011, true},
    {"U3AltSmart",  &CaptureFilterDescriptorU3AltSmart,  5, true,  &CaptureFilterAutomationAlt,  1, &VideoRangeRows[12].DataRange, 0x10011, true},
    {"U2",          &CaptureFilterDescriptorU2,          5, true,  &CaptureFilterAutomation,     2, &VideoRangeSd480.DataRange,    0x10,    false},
    {"U2NoCapture", &CaptureFilterDescriptorU2NoCapture, 2, false, &CaptureFilterAutomation,     0, nullptr,                       0,       false},
};
// clang-format on

TEST(CaptureFilterDescriptors, SixVariantsShareEverythingButPinsDispatchAndTableCopy) {
  // SCOPED_TRACE adds the row's name to every failure inside this iteration.
  for (const ShapeRow& row : kShapes) {
    SCOPED_TRACE(row.name);
    const KSFILTER_DESCRIPTOR& d = *row.descriptor;
    EXPECT_EQ(d.Version, 0xFFFFFFFFu);
    EXPECT_EQ(d.Flags, 0u);
    EXPECT_TRUE(IsEqualGUID(*d.ReferenceGuid, KrelCaptureFilterReference));
    // The count is asserted before the array is indexed, so a short array is never read past its
    // end.
    ASSERT_EQ(d.CategoriesCount, 2u);
    EXPECT_TRUE(IsEqualGUID(d.Categories[0], KSCATEGORY_CAPTURE));
    EXPECT_TRUE(IsEqualGUID(d.Categories[1], KSCATEGORY_VIDEO));
    ASSERT_EQ(d.NodeDescriptorsCount, 1u);
    EXPECT_TRUE(IsEqualGUID(*d.NodeDescriptors[0].Type, KSNODETYPE_VOLUME));
    ASSERT_EQ(d.ConnectionsCount, 2u);
    // Connection 0 runs from filter pin 1 to node pin 1, and connection 1 ends at pin 3.
    EXPECT_EQ(d.Connections[0].FromNode, KSFILTER_NODE);
    EXPECT_EQ(d.Connections[0].FromNodePin, 1u);
    EXPECT_EQ(d.Connections[0].ToNodePin, 1u);
    EXPECT_EQ(d.Connections[1].ToNodePin, 3u);
    // Compared by address. The U3, U3Smart, U2 and U2NoCapture rows expect
    // CaptureFilterAutomation, and the two Alt rows expect the Alt copy.
    EXPECT_EQ(d.AutomationTable, row.automation);
    EXPECT_EQ(d.Dispatch != nullptr, row.dispatch);
    ASSERT_EQ(d.PinDescriptorsCount, row.pins);
    const KSPIN_DESCRIPTOR_EX* pins = d.PinDescriptors;
    // Pin 0 is the analog video input with the analog video medium, and pin 1 carries the analog
    // audio medium. At run time the filter sets the Id of these mediums to the board's instance
    // number.
    EXPECT_TRUE(IsEqualGUID(*pins[0].PinDescriptor.Category, PINNAME_VIDEO_ANALOGVIDEOIN));
    EXPECT_TRUE(IsEqualGUID(pins[0].PinDescriptor.Mediums[0].Set, KrelAnalogVideoMedium));
    EXPECT_TRUE(IsEqualGUID(pins[1].PinDescriptor.Mediums[0].Set, KrelAnalogAudioMedium));
    // The static descriptor requires one instance of pin 0. The per-host test shows some hosts get
    // 0 once a filter is open.
    EXPECT_EQ(pins[0].InstancesNecessary, 1u);
    EXPECT_EQ(pins[0].IntersectHandler != nullptr, row.inputIntersects);
    // U2NoCapture's pin 0 has neither ranges nor dispatch, and it has no output pins to check.
    if (row.pins < 5) {
      EXPECT_EQ(pins[0].PinDescriptor.DataRangesCount, 0u);
      EXPECT_EQ(pins[0].Dispatch, nullptr);
      continue;
    }
    EXPECT_EQ(pins[2].PinDescriptor.DataRangesCount, row.videoRanges);
    EXPECT_EQ(pins[2].PinDescriptor.DataRanges[0], row.firstVideoRange);
    // Pins 2 to 4 are the output pins; they share one set of flags, the same framing object and
    // the out data flow.
    for (ULONG pin = 2; pin < 5; ++pin) {
      EXPECT_EQ(pins[pin].Flags, row.outputFlags) << pin;
      EXPECT_EQ(pins[pin].AllocatorFraming, &CapturePinFraming) << pin;
      EXPECT_EQ(pins[pin].PinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT) << pin;
    }
    // The audio output pin has three ranges, and pin 4 is the VBI pin.
    EXPECT_EQ(pins[3].PinDescriptor.DataRangesCount, 3u);
    EXPECT_TRUE(IsEqualGUID(*pins[4].PinDescriptor.Category, PINNAME_VIDEO_VBI));
  }
  // The framing every capture pin starts from: 2 frames of 8192 bytes.
  EXPECT_EQ(CapturePinFraming.FramingItem[0].Frames, 2u);
  EXPECT_EQ(CapturePinFraming.FramingItem[0].FramingRange.Range.MinFrameSize, 8192u);
  // The upper bound of the physical range is all ones, so frames are not capped at the 8192-byte
  // minimum.
  EXPECT_EQ(CapturePinFraming.FramingItem[0].PhysicalRange.MaxFrameSize, 0xFFFFFFFFu);
}

// Property set positions are fixed, and both tables must keep the same order.
TEST(CaptureFilterDescriptors, AutomationTableKeepsTheEightSetsInOrder) {
  const GUID* order[] = {&PROPSETID_VIDCAP_VIDEOPROCAMP, &PROPSETID_VIDCAP_VIDEODECODER, &PROPSETID_HwAccess,
                         &KSPROPSETID_CopyProt,          &PROPSETID_CpDetect2,           &PROPSETID_CpDetect,
                         &PROPSETID_KrelParameter,       &PROPSETID_EmptyMarker};
  for (const KSAUTOMATION_TABLE* table : {&CaptureFilterAutomation, &CaptureFilterAutomationAlt}) {
    // RTL_NUMBER_OF(order) is 8. The ASSERT keeps the loop from reading past a shorter table.
    ASSERT_EQ(table->PropertySetsCount, RTL_NUMBER_OF(order));
    for (ULONG i = 0; i < table->PropertySetsCount; ++i) {
      EXPECT_TRUE(IsEqualGUID(*table->PropertySets[i].Set, *order[i])) << i;
    }
  }
}

// One item as the tables must carry it; a value list is one stepped range (step 1)
// and one default of the general type `variant` (0: no list).
struct ItemRow {
  // Compared with KSPROPERTY_ITEM::PropertyId at the same position, so items must be in table
  // order.
  ULONG id;
  // Handlers are compared by address; null means the item has no get (or set) handler.
  PFNKSHANDLER get;
  PFNKSHANDLER set;
  ULONG minProperty;
  ULONG minData;
  // A value of 0 requires Values to be null, and minimum, maximum and defaultValue are then not
  // read.
  ULONG variant;
  LONG minimum, maximum, defaultValue;
};
// One property set's GUID with its items, listed in table order.
struct SetRow {
  const GUID* set;
  std::vector<ItemRow> items;
};

// Walks a table set by set and item by item against the rows. For an item with values, it requires
// exactly two member lists: a single stepped range of step 1 and a single LONG flagged as the
// default.
void ExpectItems(const KSAUTOMATION_TABLE* table, const std::vector<SetRow>& sets) {
  ASSERT_EQ(table->PropertySetsCount, sets.size());
  // PropertyItem[i] is indexed as a plain array, so the declared item size must equal
  // sizeof(KSPROPERTY_ITEM).
  ASSERT_EQ(table->PropertyItemSize, sizeof(KSPROPERTY_ITEM));
  for (size_t s = 0; s < sets.size(); ++s) {
    SCOPED_TRACE(testing::Message() << "set " << s);
    const KSPROPERTY_SET& set = table->PropertySets[s];
    EXPECT_TRUE(IsEqualGUID(*set.Set, *sets[s].set));
    ASSERT_EQ(set.PropertiesCount, sets[s].items.size());
    for (size_t i = 0; i < sets[s].items.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "item " << i);
      const KSPROPERTY_ITEM& item = set.PropertyItem[i];
      const ItemRow& row = sets[s].items[i];
      EXPECT_EQ(item.PropertyId, row.id);
      EXPECT_EQ(item.GetPropertyHandler, row.get);
      EXPECT_EQ(item.SetPropertyHandler, row.set);
      EXPECT_EQ(item.MinProperty, row.minProperty);
      EXPECT_EQ(item.MinData, row.minData);
      // An item without a value type must carry no value lists.
      if (!row.variant) {
        EXPECT_EQ(item.Values, nullptr);
        continue;
      }
      ASSERT_NE(item.Values, nullptr);
      EXPECT_TRUE(IsEqualGUID(item.Values->PropTypeSet.Set, KSPROPTYPESETID_General));
      EXPECT_EQ(item.Values->PropTypeSet.Id, row.variant);
      // Asserted before MembersList[0] and [1] are read.
      ASSERT_EQ(item.Values->MembersListCount, 2u);
      const KSPROPERTY_MEMBERSLIST& range = item.Values->MembersList[0];
      EXPECT_EQ(range.MembersHeader.MembersFlags, KSPROPERTY_MEMBER_STEPPEDRANGES);
      // The size is checked before Members is cast to a KSPROPERTY_STEPPING_LONG.
      ASSERT_EQ(range.MembersHeader.MembersSize, sizeof(KSPROPERTY_STEPPING_LONG));
      EXPECT_EQ(range.MembersHeader.MembersCount, 1u);
      const auto* stepping = static_cast<const KSPROPERTY_STEPPING_LONG*>(range.Members);
      EXPECT_EQ(stepping->SteppingDelta, 1u);
      EXPECT_EQ(stepping->Bounds.SignedMinimum, row.minimum);
      EXPECT_EQ(stepping->Bounds.SignedMaximum, row.maximum);
      const KSPROPERTY_MEMBERSLIST& fallback = item.Values->MembersList[1];
      EXPECT_EQ(fallback.MembersHeader.MembersFlags, KSPROPERTY_MEMBER_VALUES);
      EXPECT_EQ(fallback.MembersHeader.Flags, KSPROPERTY_MEMBER_FLAG_DEFAULT);
      // The size is checked before Members is read as a LONG.
      ASSERT_EQ(fallback.MembersHeader.MembersSize, sizeof(LONG));
      EXPECT_EQ(*static_cast<const LONG*>(fallback.Members), row.defaultValue);
    }
  }
}

// Both capture tables must carry the same rows, item for item. For example, ProcAmp item 1 is a
// VT_I4 stepped from 0 to 255 by 1 with default 128, and takes 40 bytes of property and 40 of
// data.
TEST(CaptureFilterDescriptors, AutomationTableCarriesEachSetsItemsHandlersSizesAndValues) {
  // A null PFNKSHANDLER, typed so it compares with the handler pointers. In the HwAccess rows,
  // item 2's MinProperty of 124 is the 24-byte header plus its MinData of 100.
  const PFNKSHANDLER none = nullptr;
  // clang-format off
  const std::vector<SetRow> sets = {
      {&PROPSETID_VIDCAP_VIDEOPROCAMP, {
          {1, H(ProcAmpGet), H(ProcAmpSet), 40, 40, VT_I4, 0, 255, 128},
          {0, H(ProcAmpGet), H(ProcAmpSet), 40, 40, VT_I4, -128, 127, 0},
          {2, H(ProcAmpGet), H(ProcAmpSet), 40, 40, VT_I4, -128, 127, 0},
          {3, H(ProcAmpGet), H(ProcAmpSet), 40, 40, VT_I4, 0, 255, 128}}},
      {&PROPSETID_VIDCAP_VIDEODECODER, {
          {0, H(DecoderGet), none,          40, 40, 0, 0, 0, 0},
          {1, H(DecoderGet), H(DecoderSet), 32, 32, 0, 0, 0, 0},
          {2, H(DecoderGet), none,          32, 32, 0, 0, 0, 0}}},
      // The header's 24 bytes plus the record: the request is read from behind the header.
      {&PROPSETID_HwAccess, {
          {1,  none,                    H(HwStoreOptionSet),     28,  4,   0, 0, 0, 0},
          {2,  H(HwI2cGet),             H(HwI2cSet),             124, 100, 0, 0, 0, 0},
          {3,  H(HwFx3GpioGet),         H(HwFx3GpioSet),         27,  3,   0, 0, 0, 0},
          {32, H(HwSpiFlashGet),        H(HwSpiFlashSet),        544, 520, 0, 0, 0, 0},
          {33, none,                    H(HwSpiEraseSet),        544, 520, 0, 0, 0, 0},
          {35, H(HwUsbXferTestGet),     H(HwUsbXferTestSet),     44,  20,  0, 0, 0, 0},
          {4,  H(HwDriverVersionGet),   none,                    44,  20,  0, 0, 0, 0},
          {8,  none,                    H(HwNopSet),             28,  4,   0, 0, 0, 0},
          {19, none,                    H(HwIdleHoldSet),        28,  4,   0, 0, 0, 0},
          {20, H(HwStandardDetectGet),  H(HwStandardDetectSet),  28,  4,   0, 0, 0, 0},
          {21, H(HwVideoStandardGet),   none,                    28,  4,   0, 0, 0, 0},
          {24, H(HwInputVolumeGet),     none,                    44,  20,  0, 0, 0, 0},
          {25, H(HwCheckSubIdGet),      H(HwCheckSubIdSet),      32,  8,   0, 0, 0, 0},
          {30, H(HwBridgeOptionGet),    H(HwBridgeOptionSet),    28,  4,   0, 0, 0, 0},
          {31, none,                    H(HwLedModeSet),         25,  1,   0, 0, 0, 0},
          {34, H(HwAudioSampleRateGet), none,                    28,  4,   0, 0, 0, 0},
          {36, H(HwUserScalerGet),      H(HwUserScalerSet),      28,  4,   0, 0, 0, 0},
          {37, H(HwLtcsGet),            H(HwLtcsSet),            28,  4,   0, 0, 0, 0},
          {38, H(HwScalerModeGet),      H(HwScalerModeSet),      28,  4,   0, 0, 0, 0},
          {39, H(HwScalerNeededGet),    none,                    28,  4,   0, 0, 0, 0},
          {40, H(HwUsb3StatusGet),      none,                    28,  4,   0, 0, 0, 0},
          {41, H(HwHwInfoGet),          none,                    28,  32,  0, 0, 0, 0},
          {42, none,                    H(HwGpifResetSet),       24,  0,   0, 0, 0, 0},
          {43, H(HwU3HostInfoGet),      H(HwU3HostInfoSet),      30,  6,   0, 0, 0, 0},
          {44, H(HwXferSizeGet),        none,                    28,  4,   0, 0, 0, 0},
          {45, H(HwPicturePositionGet), H(HwPicturePositionSet), 32,  4,   0, 0, 0, 0}}},
      {&KSPROPSETID_CopyProt, {{5, H(CopyProtGetMacrovision), none, 4, 4, 0, 0, 0, 0}}},
      {&PROPSETID_CpDetect2, {{100, H(CpDetect2GetDetected), none, 4, 4, 0, 0, 0, 0}}},
      {&PROPSETID_CpDetect, {{0, H(CpDetectGetDetected), none, 4, 4, 0, 0, 0, 0}}},
      {&PROPSETID_KrelParameter, {
          {5, H(ParamValueGet), H(ParamValueSet), 8, 8, 0, 0, 0, 0},
          {20, H(ParamVideoInfoGet), none, 14, 14, 0, 0, 0, 0}}},
      {&PROPSETID_EmptyMarker, {}},
  };
  // clang-format on
  for (const KSAUTOMATION_TABLE* table : {&CaptureFilterAutomation, &CaptureFilterAutomationAlt}) {
    // Labels failures with the table being checked, since both are run against the same rows.
    SCOPED_TRACE(table == &CaptureFilterAutomation ? "main" : "alt");
    ExpectItems(table, sets);
  }
}

// The audio filter has two nodes, a volume node and a mute node, found through the index
// constants. Each node has its own table with one KSPROPSETID_Audio item.
TEST(AudioFilterDescriptor, TheVolumeAndMuteNodesCarryTheirItems) {
  ASSERT_EQ(AudioFilterDescriptor.NodeDescriptorsCount, 2u);
  const KSNODE_DESCRIPTOR* nodes = AudioFilterDescriptor.NodeDescriptors;
  EXPECT_EQ(nodes[kAudioFilterNodeVolume].AutomationTable, &AudioVolumeNodeAutomation);
  EXPECT_EQ(nodes[kAudioFilterNodeMute].AutomationTable, &AudioMuteNodeAutomation);
  {
    SCOPED_TRACE("volume");
    // Volume is property 4, a VT_I4 stepped from 1 to 11 with default 5. It takes a 40-byte
    // property and 4 bytes of data.
    ExpectItems(&AudioVolumeNodeAutomation,
                {{&KSPROPSETID_Audio, {{4, H(AudioVolumeGet), H(AudioVolumeSet), 40, 4, VT_I4, 1, 11, 5}}}});
  }
  {
    SCOPED_TRACE("mute");
    // Mute is property 13, a VT_BOOL from 0 to 1 with default 0.
    ExpectItems(&AudioMuteNodeAutomation,
                {{&KSPROPSETID_Audio, {{13, H(AudioMuteGet), H(AudioMuteSet), 40, 4, VT_BOOL, 0, 1, 0}}}});
  }
  // The capture filter's own volume node answers nothing.
  const KSAUTOMATION_TABLE* captureNode = CaptureFilterDescriptorU3.NodeDescriptors[0].AutomationTable;
  // The capture node must still have a table, not a null one.
  ASSERT_NE(captureNode, nullptr);
  EXPECT_EQ(captureNode->PropertySetsCount, 0u);
}

// ---- what each capture filter offers ---------------------------------------------------

class CaptureFilter : public FilterRig {};

// Opens one capture filter on a default board and checks the ranges of its video, VBI and audio
// pins, the mediums of both analog inputs and the necessary count of pin 0. After the close, the
// pool must be back at its earlier total.
TEST_F(CaptureFilter, OffersTheThirteenRowsTheVbiRangeAndItsInstanceMediums) {
  StartBoard();
  // Taken after StartBoard, so the comparison at the end counts only what the filter allocated.
  const int64_t live = kx::pool::LiveTotal();
  Handle filter = OpenCapture();
  const auto video = Ranges(filter, kCapturePinVideo);
  ASSERT_EQ(video.size(), kVideoRowCount);
  // Under the default standard, the video pin offers the stored rows in their stored order.
  for (ULONG i = 0; i < kVideoRowCount; ++i) EXPECT_TRUE(SameRange(video[i], VideoRangeRows[i])) << i;
  const auto vbi = Ranges(filter, kCapturePinVbi);
  ASSERT_EQ(vbi.size(), 1u);
  EXPECT_TRUE(SameRange(vbi[0], VbiRange525));
  const auto audio = Ranges(filter, kCapturePinAudio);
  ASSERT_EQ(audio.size(), kAudioRangeCount);
  // Only the third audio range is compared by content.
  EXPECT_TRUE(SameRange(audio[2], AudioRanges[2]));
  for (ULONG pin : {kCapturePinAnalogVideoIn, kCapturePinAnalogAudioIn}) {
    const auto mediums = Mediums(filter, pin);
    ASSERT_EQ(mediums.size(), 1u) << pin;
    // The medium Id is the board's instance number, so the analog inputs of two boards never share
    // a medium.
    EXPECT_EQ(mediums[0].Id, device->m_InstanceNumber) << pin;
    EXPECT_EQ(mediums[0].Flags, 0u) << pin;
  }
  EXPECT_EQ(NecessaryInstances(filter, kCapturePinAnalogVideoIn), 1u);
  Close(filter);
  // Work queued by the close runs in virtual time before the pool totals are compared.
  kx::clock::Quiesce();
  EXPECT_EQ(kx::pool::LiveTotal(), live) << kx::pool::LiveReport();
}

// Each stored video row, used as the caller's range, must intersect to a VIDEOINFOHEADER format
// whose image size and SampleSize equal the row's biSizeImage. The VBI range and every audio range
// must also intersect to their own formats.
TEST_F(CaptureFilter, EveryStoredRangeIntersectsAsItsOwnCallerRange) {
  StartBoard();
  Handle filter = OpenCapture();
  for (ULONG i = 0; i < kVideoRowCount; ++i) {
    SCOPED_TRACE(i);
    NTSTATUS status;
    // RowFormat intersects the row on the video pin and reports the status through the out
    // parameter.
    const std::vector<uint8_t> format = RowFormat(filter, VideoRangeRows[i], &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(format.size(), sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
    KS_DATAFORMAT_VIDEOINFOHEADER result;
    memcpy(&result, format.data(), sizeof(result));
    const KS_BITMAPINFOHEADER& bmi = VideoRangeRows[i].VideoInfoHeader.bmiHeader;
    EXPECT_EQ(result.VideoInfoHeader.bmiHeader.biSizeImage, bmi.biSizeImage);
    EXPECT_EQ(result.DataFormat.SampleSize, bmi.biSizeImage);
  }
  std::vector<uint8_t> format;
  ASSERT_EQ(Intersect(filter, kCapturePinVbi, &VbiRange525, sizeof(VbiRange525), &format), STATUS_SUCCESS);
  EXPECT_EQ(format.size(), sizeof(KS_DATAFORMAT_VBIINFOHEADER));
  for (const KSDATARANGE_AUDIO& range : AudioRanges) {
    SCOPED_TRACE(range.MaximumSampleFrequency);
    ASSERT_EQ(Intersect(filter, kCapturePinAudio, &range, sizeof(range), &format), STATUS_SUCCESS);
    // 82 bytes is the 64-byte KSDATAFORMAT followed by the 18-byte WAVEFORMATEX, which is exactly
    // the size of the struct it is copied into.
    ASSERT_EQ(format.size(), 82u);
    KSDATAFORMAT_WAVEFORMATEX wave;
    memcpy(&wave, format.data(), format.size());
    // The result takes the range's maximum sample rate.
    EXPECT_EQ(wave.WaveFormatEx.nSamplesPerSec, range.MaximumSampleFrequency);
  }
  Close(filter);
}

// The first pin's first medium in a factory's cached pin data.
ULONG CachedInputMediumId(const std::u16string& devicePath) {
  // Reads the FilterData value of the enabled capture interface whose symbolic link matches. With
  // no match or no value, data stays empty.
  std::vector<uint8_t> data;
  for (const auto& info : kx::io::EnabledInterfaces(&KSCATEGORY_CAPTURE)) {
    if (info.symbolicLink == devicePath) data = kx::registry::GetBinary(info.keyPath, u"FilterData").value_or(data);
  }
  // Version and pin count, then pin 0: flow, possible, necessary, category, medium
  // count, range count, its mediums.
  constexpr size_t kMediumAt = 2 * sizeof(ULONG) + 3 * sizeof(ULONG) + sizeof(GUID) + 2 * sizeof(ULONG);
  KSPIN_MEDIUM medium{};
  // A blob too short leaves the medium zeroed, so the GUID check fails and the function returns Id
  // 0.
  if (data.size() >= kMediumAt + sizeof(medium)) memcpy(&medium, data.data() + kMediumAt, sizeof(medium));
  EXPECT_TRUE(IsEqualGUID(medium.Set, KrelAnalogVideoMedium));
  return medium.Id;
}

// Starts two boards in one test and checks that each board's registry cache and each opened filter
// carry that board's own instance number on both analog inputs.
TEST_F(CaptureFilter, EachBoardsFilterCarriesItsOwnInstanceNumber) {
  StartBoard();
  // The second StartBoard replaces rig and device, so the first board's pair is saved here.
  const Rig firstRig = rig;
  CCaptureDevice* const first = device;
  StartBoard();
  ASSERT_NE(first->m_InstanceNumber, device->m_InstanceNumber);
  // Each pair is written back into the fixture so Interfaces and OpenCapture act on that board.
  for (const auto& [r, d] : {std::pair{firstRig, first}, std::pair{rig, device}}) {
    rig = r;
    device = d;
    const auto entries = Interfaces(KSCATEGORY_CAPTURE, kCaptureReference);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(CachedInputMediumId(entries[0].devicePath), d->m_InstanceNumber);
    Handle filter = OpenCapture();
    EXPECT_EQ(Mediums(filter, kCapturePinAnalogVideoIn)[0].Id, d->m_InstanceNumber);
    EXPECT_EQ(Mediums(filter, kCapturePinAnalogAudioIn)[0].Id, d->m_InstanceNumber);
    Close(filter);
  }
}

// Under PAL_B, the crop row takes the first place among the video ranges and the VBI pin offers
// the 625 range. The standard is read from the device when a filter opens.
TEST_F(CaptureFilter, Standard625PutsTheCropRangeFirstAndTheVbi625Range) {
  StartBoard();
  device->m_DecoderVideoStandard = KS_AnalogVideo_PAL_B;
  Handle filter = OpenCapture();
  const auto video = Ranges(filter, kCapturePinVideo);
  ASSERT_EQ(video.size(), kVideoRowCount);
  EXPECT_TRUE(SameRange(video[0], VideoRangeCrop625));
  for (ULONG i = 1; i < kVideoRowCount; ++i) EXPECT_TRUE(SameRange(video[i], VideoRangeRows[i])) << i;
  const auto vbi = Ranges(filter, kCapturePinVbi);
  ASSERT_EQ(vbi.size(), 1u);
  EXPECT_TRUE(SameRange(vbi[0], VbiRange625));
  // A filter's choice is its own: the next one, opened under NTSC, offers row 0 again.
  device->m_DecoderVideoStandard = KS_AnalogVideo_NTSC_M;
  Handle second = OpenCapture();
  EXPECT_TRUE(SameRange(Ranges(second, kCapturePinVideo)[0], VideoRangeRows[0]));
  // The first filter still offers its crop row after the second one opened under NTSC.
  EXPECT_TRUE(SameRange(Ranges(filter, kCapturePinVideo)[0], VideoRangeCrop625));
  Close(second);
  Close(filter);
}

// On a USB 2 link with U2 and smart capture both enabled, a detected 1280x720 input does not
// change what is offered: exactly the two standard definition rows.
TEST_F(CaptureFilter, U2FilterOffersTheStandardDefinitionRowsEvenWithSmartCapture) {
  sim::BoardConfig config;
  config.usb.bcdUsb = sim::kUsb2;
  StartBoard(config, {ServiceParameter(u"ENABLE_U2", 1), ServiceParameter(u"ENABLE_SMART_VIDEO_CAP", 1)});
  Run([&] { device->UpdateInputResolution(1280, 720, 0, 60); });
  Handle filter = OpenCapture();
  // Any smart-capture update runs before the ranges are read, and the filter still offers only two
  // rows.
  kx::clock::Quiesce();
  const auto video = Ranges(filter, kCapturePinVideo);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_TRUE(SameRange(video[0], VideoRangeSd480));
  EXPECT_TRUE(SameRange(video[1], VideoRangeSd576));
  Close(filter);
}

// ---- smart capture ---------------------------------------------------------------------

class SmartCapture : public FilterRig {
 protected:
  // Every SmartCapture test starts on a board with smart capture enabled, so each filter offers a
  // single video row.
  void SetUp() override {
    FilterRig::SetUp();
    StartBoard({}, {ServiceParameter(u"ENABLE_SMART_VIDEO_CAP", 1)});
  }
  // Reports a new input size at refresh 60 through the device's UpdateInputResolution.
  void Detect(ULONG width, ULONG height) {
    Run([&] { device->UpdateInputResolution(width, height, 0, 60); });
  }
  // True only when the video pin offers exactly one range and that range equals row.
  bool Offers(Handle filter, const KS_DATARANGE_VIDEO& row) {
    const auto video = Ranges(filter, kCapturePinVideo);
    return video.size() == 1 && SameRange(video[0], row);
  }
};

// A 1280x720 input detected before the open maps to row 5. Intersecting with row 5 succeeds, and
// with row 12 it gives STATUS_NO_MATCH, because only the one row is offered.
TEST_F(SmartCapture, FirstPassOffersTheSizeDetectedBeforeTheFilterOpened) {
  Detect(1280, 720);
  Handle filter = OpenCapture();
  // The smart-capture thread runs before the ranges are read.
  kx::clock::Quiesce();
  EXPECT_TRUE(Offers(filter, VideoRangeRows[5]));
  NTSTATUS status;
  RowFormat(filter, VideoRangeRows[5], &status);
  EXPECT_EQ(status, STATUS_SUCCESS);
  RowFormat(filter, VideoRangeRows[12], &status);
  EXPECT_EQ(status, STATUS_NO_MATCH);
  Close(filter);
}

// Two filters follow each detected size. A size missing from the table, 1152x864, falls to row 12,
// the largest.
TEST_F(SmartCapture, EveryOpenFilterFollowsASizeChange) {
  // Taken before either filter opens, so the final check covers both filters and the thread.
  const int64_t live = kx::pool::LiveTotal();
  Handle first = OpenCapture();
  Handle second = OpenCapture();
  kx::clock::Quiesce();
  // The size at the last change starts as 1920x1080.
  EXPECT_TRUE(Offers(first, VideoRangeRows[12]));

  const struct {
    ULONG width, height;
    const KS_DATARANGE_VIDEO* row;
  } steps[] = {
      {1280, 720, &VideoRangeRows[5]},
      {1152, 864, &VideoRangeRows[12]},  // not in the table: the largest row
      {640, 480, &VideoRangeRows[0]},
      {1680, 1050, &VideoRangeRows[11]},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.width);
    Detect(step.width, step.height);
    EXPECT_TRUE(Offers(first, *step.row));
    EXPECT_TRUE(Offers(second, *step.row));
    NTSTATUS status;
    RowFormat(first, *step.row, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
  }
  Close(second);
  // A closed filter is out of the list: the next change reaches the other only.
  Detect(1280, 1024);
  // 1280x1024 maps to row 10, and only the filter still open is checked.
  EXPECT_TRUE(Offers(first, VideoRangeRows[10]));
  Close(first);
  kx::clock::Quiesce();
  // Once both filters are closed and the queued work has run, the pool is back at its starting
  // total.
  EXPECT_EQ(kx::pool::LiveTotal(), live) << kx::pool::LiveReport();
}

// Counts the allocations of one open and close, then fails each of them in turn. Every refused
// open must leave no filter in the device's list and no allocation behind.
TEST_F(SmartCapture, FailedCreationLeavesNothingAndNoThread) {
  Detect(1280, 720);
  const int64_t live = kx::pool::LiveTotal();
  // Every allocation a successful open makes is failed once in turn.
  const uint64_t start = kx::pool::AllocationCount();
  Handle filter = OpenCapture();
  Close(filter);
  kx::clock::Quiesce();
  // The loop bound comes from this count: N allocations in one open and close cycle give k = 1 to
  // N.
  const uint64_t allocations = kx::pool::AllocationCount() - start;
  ASSERT_EQ(kx::pool::LiveTotal(), live);
  uint64_t refused = 0;
  for (uint64_t k = 1; k <= allocations; ++k) {
    SCOPED_TRACE(k);
    // FailAllocation is armed only around the open. It is cleared with 0 before Quiesce and Close
    // run.
    kx::pool::FailAllocation(k);
    const NTSTATUS status = OpenCapture(&filter);
    kx::pool::FailAllocation(0);
    kx::clock::Quiesce();
    // The open survived the failed allocation, so the filter must still be fully working.
    if (NT_SUCCESS(status)) {
      // An allocation the filter can do without: it still offers the detected row.
      EXPECT_TRUE(Offers(filter, VideoRangeRows[5]));
      Close(filter);
      kx::clock::Quiesce();
    } else {
      ++refused;
      // Nothing made is left, and no update can reach a filter that was never made.
      EXPECT_TRUE(IsListEmpty(&device->m_FilterList));
    }
    EXPECT_EQ(kx::pool::LiveTotal(), live) << kx::pool::LiveReport();
  }
  // At least one injected failure must refuse the open, so the failure path is really exercised.
  EXPECT_GT(refused, 0u);
}

// ---- pin 0 by host ---------------------------------------------------------------------

TEST_F(CaptureFilter, HostsNineToThirteenMayLeaveTheAnalogInputUnconnected) {
  // Each listed image opens a filter and reads pin 0's necessary count. The spellings are matched
  // as listed: "skype.exe" and "Skype.exe" get 0, while "SKYPE.EXE" gets 1.
  StartBoard();
  const struct {
    const char* image;
    ULONG necessary;
  } hosts[] = {
      {"skype.exe", 0},    {"Skype.exe", 0},      {"ManyCam.exe", 0}, {"ffmpeg.exe", 0},
      {"Ventuz.exe", 0},   {"ventuz.exe", 0},     {"EDIUS.exe", 0},   {"SKYPE.EXE", 1},
      {"Wirecast.exe", 1}, {"FlashMediaLiveEncoder.exe", 1},           {"capture.exe", 1},
  };
  for (const auto& h : hosts) {
    // Opens the filter as a request from the named process image.
    Handle filter = OpenCapture(h.image);
    EXPECT_EQ(NecessaryInstances(filter, kCapturePinAnalogVideoIn), h.necessary) << h.image;
    Close(filter);
  }
}

// A video pin on a filter opened by ffmpeg.exe may go to ACQUIRE with pin 0 unconnected. Under
// capture.exe the same step fails with STATUS_DEVICE_NOT_CONNECTED.
TEST_F(CaptureFilter, AVideoPinLeavesStopWithoutPinZeroOnlyForThoseHosts) {
  StartBoard();
  for (const char* image : {"ffmpeg.exe", "capture.exe"}) {
    SCOPED_TRACE(image);
    // The state change comes from the same image that opened the filter.
    requester.imageName = image;
    Handle filter = OpenCapture(image);
    NTSTATUS status;
    // Row 12's format is used to create the video pin.
    const std::vector<uint8_t> format = RowFormat(filter, VideoRangeRows[12], &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    Handle pin = 0;
    ASSERT_EQ(CreatePin(filter, kCapturePinVideo, format, &pin), STATUS_SUCCESS);
    const bool optional = std::string(image) == "ffmpeg.exe";
    EXPECT_EQ(host->SetPinState(pin, KSSTATE_ACQUIRE, requester),
              optional ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED);
    Close(filter);
  }
}

// ---- the analog-video-in pin -----------------------------------------------------------

TEST_F(CaptureFilter, OnlyASixteenByteFrameReachesTheVbiPinsTunerInfo) {
  // Connects the analog video input and the VBI pin, then queues frames of 15, 17 and 16 bytes on
  // the input. Every frame completes, but only the 16-byte one copies the tuner change info into
  // the VBI pin and sets its changed flag.
  StartBoard();
  Handle filter = OpenCapture();
  std::vector<uint8_t> inFormat, vbiFormat;
  // The formats for both pins come from intersecting their own ranges, and are then used to create
  // the pins.
  ASSERT_EQ(Intersect(filter, kCapturePinAnalogVideoIn, &AnalogVideoRange, sizeof(AnalogVideoRange), &inFormat),
            STATUS_SUCCESS);
  ASSERT_EQ(Intersect(filter, kCapturePinVbi, &VbiRange525, sizeof(VbiRange525), &vbiFormat), STATUS_SUCCESS);
  Handle input = 0, vbiPin = 0;
  ASSERT_EQ(CreatePin(filter, kCapturePinAnalogVideoIn, inFormat, &input), STATUS_SUCCESS);
  ASSERT_EQ(CreatePin(filter, kCapturePinVbi, vbiFormat, &vbiPin), STATUS_SUCCESS);
  // The KSPIN's Context holds the CVbiPin.
  auto* vbi = static_cast<CVbiPin*>(static_cast<PKSPIN>(host->ObjectOf(vbiPin))->Context);
  ASSERT_NE(vbi, nullptr);
  // The flag is cleared and the info saved so each frame's effect can be compared with the state
  // before it.
  vbi->m_VbiInfoChanged = 0;
  const KS_TVTUNER_CHANGE_INFO before = vbi->m_TunerChangeInfo;
  // The input pin is in PAUSE before any frame is queued.
  ASSERT_EQ(host->SetPinState(input, KSSTATE_PAUSE, requester), STATUS_SUCCESS);

  // KS_TVTUNER_CHANGE_INFO is four ULONGs, 16 bytes, the one frame size that is taken.
  const KS_TVTUNER_CHANGE_INFO change = {1, 44, KS_AnalogVideo_PAL_B, 21};
  // 17 bytes hold the longest frame.
  uint8_t buffers[3][17] = {};
  const struct {
    uint32_t bytes;
    bool taken;
  } frames[] = {{15, false}, {17, false}, {16, true}};
  for (ULONG i = 0; i < RTL_NUMBER_OF(frames); ++i) {
    SCOPED_TRACE(frames[i].bytes);
    // The change info sits at the start of every buffer; only its size differs.
    memcpy(buffers[i], &change, sizeof(change));
    ASSERT_EQ(host->QueueFrame(input, buffers[i], frames[i].bytes, i + 1), STATUS_SUCCESS);
    kx::clock::Quiesce();
    // Each frame comes back completed, whether or not it was taken.
    EXPECT_EQ(host->TakeCompletedFrames(input).size(), 1u);
    const KS_TVTUNER_CHANGE_INFO& expected = frames[i].taken ? change : before;
    EXPECT_EQ(0, memcmp(&vbi->m_TunerChangeInfo, &expected, sizeof(expected)));
    // The taken frame is queued last, so the flag stays 0 through the 15- and 17-byte frames.
    EXPECT_EQ(vbi->m_VbiInfoChanged, frames[i].taken ? 1 : 0);
  }
  Close(filter);
}

// Calls the analog input's intersect handler directly with each case. The checks run in order:
// context, the caller's specifier and format size, a size query, the buffer, then the buffer size.
// Only the exact case writes, and it writes 112 bytes.
TEST(AnalogVideoInIntersect, ChecksTheCallersRangeAndBufferBeforeWriting) {
  KS_DATARANGE_ANALOGVIDEO caller = AnalogVideoRange;
  KS_DATARANGE_ANALOGVIDEO wrongSize = AnalogVideoRange;
  // One byte more than the 112-byte range, so the range does not match.
  wrongSize.DataRange.FormatSize = 113;
  KS_DATARANGE_ANALOGVIDEO wrongSpecifier = AnalogVideoRange;
  wrongSpecifier.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  int context = 0, irp = 0;
  KSP_PIN pin{};
  auto* range = &caller.DataRange;
  struct Row {
    const char* name;
    PVOID context;
    PKSDATARANGE callerRange;
    ULONG bufferSize;
    bool buffer;
    NTSTATUS status;
    ULONG dataSize;
  };
  // For example, a size query with a buffer size of 0 and no buffer gets STATUS_BUFFER_OVERFLOW
  // with dataSize 112. A 111-byte buffer gets STATUS_BUFFER_TOO_SMALL, also with dataSize 112.
  const Row rows[] = {
      {"no context", nullptr, range, 112, true, STATUS_UNSUCCESSFUL, 0},
      {"other specifier", &context, &wrongSpecifier.DataRange, 112, true, STATUS_NO_MATCH, 0},
      {"other size", &context, &wrongSize.DataRange, 112, true, STATUS_NO_MATCH, 0},
      {"size query", &context, range, 0, false, STATUS_BUFFER_OVERFLOW, 112},
      {"no buffer", &context, range, 112, false, STATUS_UNSUCCESSFUL, 112},
      {"short buffer", &context, range, 111, true, STATUS_BUFFER_TOO_SMALL, 112},
      {"exact buffer", &context, range, 112, true, STATUS_SUCCESS, 112},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint8_t buffer[128];
    // Filled with 0xEE so any byte the handler writes shows.
    memset(buffer, 0xEE, sizeof(buffer));
    ULONG dataSize = 0;
    const NTSTATUS status =
        AnalogVideoInIntersect(row.context, reinterpret_cast<PIRP>(&irp), &pin, row.callerRange,
                               AnalogVideoDataRanges[0], row.bufferSize, row.buffer ? buffer : nullptr, &dataSize);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(dataSize, row.dataSize);
    if (status == STATUS_SUCCESS) {
      EXPECT_EQ(0, memcmp(buffer, &AnalogVideoRange, sizeof(AnalogVideoRange)));
    } else {
      // A failing call must leave the buffer unwritten.
      EXPECT_EQ(buffer[0], 0xEE);
    }
    // Byte 112 stays 0xEE in every case, success included, so no write goes past the 112-byte
    // format.
    EXPECT_EQ(buffer[112], 0xEE);
  }
}

}  // namespace
}  // namespace drivertest
