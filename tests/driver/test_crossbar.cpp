// The crossbar model built on a started simulated board: its entries by video input
// count and codec, its queries, its connector registration, and the crossbar
// filter's fixed descriptor.

#include <cstring>
#include <vector>

#include "driver/source/avs_capture/crossbar.h"
#include "driver/source/avs_capture/filter_descriptors.h"
#include "platform/kernel/kx_io.h"
#include "platform/kernel/kx_registry.h"
#include "tests/driver/filter_rig.h"

namespace drivertest {
namespace {

struct Entry {
  ULONG type;
  LONG related;
};

struct ModelRow {
  const char* name;
  uint32_t selection;  // AnalogVidInputPinSelection
  bool codec;
  std::vector<Entry> entries;
};

constexpr ULONG kHdmi = KS_PhysConn_Video_SerialDigital;
constexpr ULONG kComponent = KS_PhysConn_Video_YRYBY;
constexpr ULONG kVga = KS_PhysConn_Video_RGB;
constexpr ULONG kDigitalAudio = KS_PhysConn_Audio_SPDIFDigital;
constexpr ULONG kLine = KS_PhysConn_Audio_Line;

const ModelRow kModels[] = {
    {"OneInput", 0, false, {{kHdmi, 1}, {kDigitalAudio, 0}}},
    // One video input leaves no place for the line input.
    {"OneInputCodec", 0, true, {{kHdmi, 1}, {kDigitalAudio, 0}}},
    {"TwoInputs", 1, false, {{kHdmi, 2}, {kComponent, -1}, {kDigitalAudio, 0}}},
    {"TwoInputsCodec", 1, true, {{kHdmi, 2}, {kComponent, 3}, {kDigitalAudio, 0}, {kLine, -1}}},
    {"TwoInputsVga", 2, true, {{kHdmi, 2}, {kVga, 3}, {kDigitalAudio, 0}, {kLine, -1}}},
    {"ThreeInputs", 3, false, {{kHdmi, 3}, {kComponent, -1}, {kVga, -1}, {kDigitalAudio, 0}}},
    {"ThreeInputsCodec", 3, true, {{kHdmi, 3}, {kComponent, 4}, {kVga, 4}, {kDigitalAudio, 0}, {kLine, -1}}},
};

class CrossbarModel : public FilterRig, public ::testing::WithParamInterface<ModelRow> {
 protected:
  CCrossbarModel* Build(const ModelRow& row) {
    sim::BoardConfig config;
    config.boardFlags = row.codec ? 0x01 : 0x00;
    StartBoard(config, {DriverData(u"AnalogVidInputPinSelection", row.selection)});
    kx::clock::Quiesce();
    beforeModel = kx::pool::LiveTotal();
    CCrossbarModel* model = nullptr;
    Run([&] { model = CCrossbarModel::Create(device, device->m_pKsDevice->PhysicalDeviceObject); });
    return model;
  }
  static void Destroy(CCrossbarModel* model) {
    Run([&] { model->Destroy(1); });
  }
  int64_t beforeModel = 0;
};

TEST_P(CrossbarModel, EntriesFollowTheInputCountAndTheCodec) {
  const ModelRow& row = GetParam();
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
    const bool audio = row.entries[i].type >= 0x1000;
    EXPECT_EQ(model->IsAudioPin(static_cast<LONG>(i)), audio);
    EXPECT_EQ(model->IsVideoPin(static_cast<LONG>(i)), !audio);
    EXPECT_EQ(model->GetEntry(static_cast<LONG>(i))->Reserved, -1);
  }
  const LONG beyond = static_cast<LONG>(row.entries.size());
  CrossbarPinInfo info{};
  EXPECT_EQ(model->GetPinInfo(beyond, &info), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(model->IsAudioPin(beyond));
  EXPECT_FALSE(model->IsVideoPin(beyond));
  EXPECT_TRUE(model->IsAudioForcedWithVideo());
  Destroy(model);
  EXPECT_EQ(kx::pool::LiveTotal(), beforeModel) << kx::pool::LiveReport();
}

INSTANTIATE_TEST_SUITE_P(Rows, CrossbarModel, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<ModelRow>& info) { return std::string(info.param.name); });

class Crossbar : public CrossbarModel {};

TEST_F(Crossbar, RoutesTakeKnownInputsToTheTwoOutputs) {
  CCrossbarModel* model = Build(kModels[3]);  // HDMI, component, digital audio, line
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
  const CrossbarPinInfo* audio = CrossbarOutputInfo(kCrossbarOutputAudio);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->PinType, static_cast<ULONG>(KS_PhysConn_Audio_AudioDecoder));
  EXPECT_EQ(audio->RelatedPinIndex, 0);
  EXPECT_TRUE(IsEqualGUID(audio->Medium.Set, KrelAnalogAudioMedium));
  EXPECT_EQ(CrossbarOutputInfo(kCrossbarOutputVideo)->PinType, static_cast<ULONG>(KS_PhysConn_Video_VideoDecoder));
  EXPECT_EQ(CrossbarOutputInfo(2), nullptr);
  Destroy(model);
}

TEST_F(Crossbar, RegistersTheInputsAndOutputsAsConnectorsWithTheInstanceNumber) {
  CCrossbarModel* model = Build(kModels[3]);
  ASSERT_NE(model, nullptr);
  PDEVICE_OBJECT pdo = device->m_pKsDevice->PhysicalDeviceObject;
  std::vector<uint8_t> data;
  for (const auto& info : kx::io::EnabledInterfaces(&KSCATEGORY_CROSSBAR)) {
    if (info.pdo == pdo && info.reference.empty()) data = kx::registry::GetBinary(info.keyPath, u"FilterData").value_or(data);
  }
  // Version, count, then per connector: direction, medium, category.
  constexpr size_t kConnector = sizeof(ULONG) + sizeof(KSPIN_MEDIUM) + sizeof(GUID);
  const ULONG count = 4 + kCrossbarOutputCount;
  ASSERT_EQ(data.size(), 2 * sizeof(ULONG) + count * kConnector);
  ULONG header[2];
  memcpy(header, data.data(), sizeof(header));
  EXPECT_EQ(header[1], count);
  for (ULONG i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    const uint8_t* at = data.data() + sizeof(header) + i * kConnector;
    ULONG direction;
    KSPIN_MEDIUM medium;
    memcpy(&direction, at, sizeof(direction));
    memcpy(&medium, at + sizeof(direction), sizeof(medium));
    EXPECT_EQ(direction, i < 4 ? 0u : 1u);
    EXPECT_EQ(medium.Id, device->m_InstanceNumber);
    const GUID& set = i < 4 ? GUID_NULL : i == 4 ? KrelAnalogVideoMedium : KrelAnalogAudioMedium;
    EXPECT_TRUE(IsEqualGUID(medium.Set, set));
  }
  Destroy(model);
}

TEST(CrossbarFilterDescriptor, FourInputsTwoOutputsAndTheirConnections) {
  const KSFILTER_DESCRIPTOR& d = CrossbarFilterDescriptor;
  EXPECT_EQ(d.Dispatch, nullptr);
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
  EXPECT_TRUE(IsEqualGUID(d.PinDescriptors[4].PinDescriptor.Mediums[0].Set, KrelAnalogVideoMedium));
  EXPECT_TRUE(IsEqualGUID(d.PinDescriptors[5].PinDescriptor.Mediums[0].Set, KrelAnalogAudioMedium));
  const ULONG to[] = {4, 4, 5, 5};
  ASSERT_EQ(d.ConnectionsCount, 4u);
  for (ULONG i = 0; i < 4; ++i) {
    EXPECT_EQ(d.Connections[i].FromNodePin, i);
    EXPECT_EQ(d.Connections[i].ToNodePin, to[i]);
  }
}

}  // namespace
}  // namespace drivertest
