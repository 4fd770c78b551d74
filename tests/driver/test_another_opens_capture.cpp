// One device, two opens: the test's video pin captures the second board's HDMI input
// while another open of the device's filters, a requester without the privilege, sets
// what that capture runs on: the stored preferences of the hardware-access set, the
// picture controls, the decoder standard, the colour range, the volume and mute. What
// a running stream follows waits for the device or is refused with STATUS_DEVICE_BUSY,
// the capture keeps every picture, and every get stays open. In virtual time.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/source/avs_capture/audio_node_properties.h"
#include "driver/source/avs_capture/board_parameters.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/hw_access.h"
#include "platform/kernel/kx_io.h"
#include "platform/kernel/kx_registry.h"
#include "tests/driver/capture_pin_rig.h"
#include "tests/driver/filter_rig.h"

namespace drivertest {
namespace {

using Bytes = std::vector<uint8_t>;
using Map = sim::AdvReceiver::Map;
constexpr uint32_t kWidth = 1280, kHeight = 720;
constexpr const char16_t* kServiceParameters[] = {u"COLOR_ADJ_EN", u"ENABLE_AUDIO_CAP"};

class AnotherOpensCapture : public CapturePinTest {
 protected:
  void SetUp() override {
    ForgetSettings();
    CapturePinTest::SetUp();
  }
  void TearDown() override {
    for (kshost::Handle* handle : {&memberCapture, &memberAudio, &ownCapture}) {
      if (*handle) host->Close(*handle, member);
      *handle = 0;
    }
    if (pin) {
      Walk(pin, KSSTATE_STOP);
      host->TakeCompletedFrames(pin);
      host->Close(pin, requester);
      pin = 0;
    }
    if (host && rig.id) kx::registry::DeleteKey(kx::io::DriverKeyPath(host->Pdo(rig.id)) + u"\\DriverData");
    CapturePinTest::TearDown();
    ForgetSettings();
  }
  static void ForgetSettings() {
    const std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kxcap\\Parameters\\B5E2";
    for (const char16_t* name : kServiceParameters) kx::registry::DeleteValue(key, name);
  }

  // The second board (HDMI and component inputs, codec fitted) with colour adjustment
  // and the audio filter; the member has the device's capture and audio filters open.
  void Start() {
    sim::BoardConfig config;
    config.boardFlags = 0x01;
    StartRig(1,
             {DriverData(u"AnalogVidInputPinSelection", 1), DriverData(u"VideoInputPin", 0),
              Service(u"COLOR_ADJ_EN", 1), Service(u"ENABLE_AUDIO_CAP", 1)},
             true, config);
    if (HasFatalFailure()) return;
    if (!device->m_pCaptureFilterFactory) {
      NTSTATUS status = STATUS_UNSUCCESSFUL;
      ASSERT_TRUE(kx::Call([&] { status = device->CreateFilterFactories(); }));
      ASSERT_EQ(status, STATUS_SUCCESS);
    }
    memberCapture = Open(KSCATEGORY_CAPTURE, kCaptureReference, member);
    memberAudio = Open(KSCATEGORY_AUDIO, kAudioReference, member);
    ASSERT_NE(memberCapture, 0u);
    ASSERT_NE(memberAudio, 0u);
    rig.board->SetInput(HdmiInput(kWidth, kHeight), kx::clock::Now());
  }
  kshost::Handle Open(const GUID& category, const char16_t* reference, const kshost::Requester& who) {
    kshost::Handle handle = 0;
    for (const auto& entry : host->EnumerateInterfaces(category)) {
      if (entry.device == rig.id && SameText(entry.reference, reference)) {
        EXPECT_EQ(host->OpenFilter(entry.devicePath, who, &handle), STATUS_SUCCESS);
      }
    }
    return handle;
  }

  // The test's video pin runs and completes the source's pictures.
  void Capture() {
    pin = Create(ConnectVideo(kWidth, kHeight));
    ASSERT_NE(pin, 0u);
    ASSERT_EQ(Walk(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    Queue(pin, 16);
    ASSERT_EQ(Walk(pin, KSSTATE_RUN), STATUS_SUCCESS);
    size_t others = 0;
    ASSERT_NO_FATAL_FAILURE(UntilSourcePictures(pin, kWidth, kHeight, &others));
  }
  // The source's pictures the pin completes over a second, in steps of 100 ms; in
  // `others` the frames that were not.
  size_t SecondOfPictures(size_t* others) {
    size_t pictures = 0;
    *others = 0;
    for (int step = 0; step < 10; ++step) {
      kx::clock::Advance(kx::ms(100));
      size_t more = 0;
      pictures += SourceFrames(pin, kWidth, kHeight, &more);
      *others += more;
    }
    return pictures;
  }
  void StopCapture() { ASSERT_EQ(Walk(pin, KSSTATE_STOP), STATUS_SUCCESS); }

  // A hardware-access item with one 32-bit value, as the tool sends it.
  NTSTATUS Hw(kshost::Handle filter, const kshost::Requester& who, ULONG flags, ULONG item, uint32_t* value) {
    uint32_t instance = *value;
    return host->Property(filter, PROPSETID_HwAccess, item, flags, &instance, sizeof(instance), value,
                          sizeof(*value), nullptr, who);
  }
  NTSTATUS HwSet(ULONG item, uint32_t value, const kshost::Requester* who = nullptr) {
    return Hw(memberCapture, who ? *who : member, KSPROPERTY_TYPE_SET, item, &value);
  }
  std::optional<uint32_t> HwGet(ULONG item) {
    uint32_t value = 0;
    if (Hw(memberCapture, member, KSPROPERTY_TYPE_GET, item, &value) != STATUS_SUCCESS) return std::nullopt;
    return value;
  }
  std::optional<uint32_t> Saved(const std::u16string& name) const {
    return kx::registry::GetDword(kx::io::DriverKeyPath(host->Pdo(rig.id)) + u"\\DriverData", name);
  }

  // The per-user sets, each through the filter that answers it.
  NTSTATUS ProcAmp(kshost::Handle filter, ULONG flags, ULONG id, LONG* value) {
    KSPROPERTY_VIDEOPROCAMP_S record{};
    record.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    record.Property.Id = id;
    record.Property.Flags = flags;
    record.Value = *value;
    KSPROPERTY_VIDEOPROCAMP_S reply = record;
    const NTSTATUS status = host->Property(filter, &record, sizeof(record), &reply, sizeof(reply), nullptr, member);
    *value = reply.Value;
    return status;
  }
  NTSTATUS Decoder(ULONG flags, LONG* value) {
    KSPROPERTY_VIDEODECODER_S record{};
    record.Property.Set = PROPSETID_VIDCAP_VIDEODECODER;
    record.Property.Id = KSPROPERTY_VIDEODECODER_STANDARD;
    record.Property.Flags = flags;
    record.Value = static_cast<ULONG>(*value);
    KSPROPERTY_VIDEODECODER_S reply = record;
    const NTSTATUS status =
        host->Property(memberCapture, &record, sizeof(record), &reply, sizeof(reply), nullptr, member);
    *value = static_cast<LONG>(reply.Value);
    return status;
  }
  NTSTATUS Parameter(ULONG flags, ULONG selector, LONG* value) {
    ParamRequest request{selector, static_cast<ULONG>(*value)};
    ParamRequest reply = request;
    const NTSTATUS status = host->Property(memberCapture, PROPSETID_KrelParameter, PARAM_VALUE, flags, &request,
                                           sizeof(request), &reply, sizeof(reply), nullptr, member);
    *value = static_cast<LONG>(reply.Value);
    return status;
  }
  NTSTATUS Node(ULONG flags, ULONG node, ULONG id, LONG* value) {
    KSNODEPROPERTY_AUDIO_CHANNEL property = AudioNodeProperty(node, id, flags);
    return host->Property(memberAudio, &property, sizeof(property), value, sizeof(*value), nullptr, member);
  }

  kshost::Requester member{"other.exe", false};
  kshost::Handle memberCapture = 0, memberAudio = 0, ownCapture = 0;
  kshost::Handle pin = 0;
};

// The stored preferences stay open to every user. Those a stream follows (the scaler
// preference, whose taking checks the input again and settles the stream anew, and the
// LTCS value the receivers' colour output takes) wait while another open's pin holds
// the device, their gets answering what waits; the ones nothing reads are taken at
// once. The capture loses no picture, and the device takes what waited once it is free.
TEST_F(AnotherOpensCapture, AnOpenPreferenceWaitsUntilAnotherOpensCaptureLetsTheDeviceGo) {
  Start();
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(Capture());
  const ULONG ltcs = device->m_LTCS;
  ASSERT_NE(ltcs, 2u);
  ASSERT_EQ(Saved(u"UserEnableScaler"), std::nullopt);

  struct Row {
    const char* name;
    ULONG item;
    uint32_t value;
  };
  const Row rows[] = {{"UserScaler", HWACCESS_USER_SCALER, 1},
                      {"Ltcs", HWACCESS_LTCS, 2},
                      {"StandardDetect", HWACCESS_STANDARD_DETECT, 5},
                      {"StoreOption", HWACCESS_STORE_OPTION, 9}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(HwSet(row.item, row.value), STATUS_SUCCESS);
    if (row.item != HWACCESS_STORE_OPTION) {
      EXPECT_EQ(HwGet(row.item), row.value);
    }
  }
  EXPECT_EQ(device->m_StandardDetectEnable, 5u);
  EXPECT_EQ(device->m_StoredOption, 9u);
  EXPECT_EQ(device->m_LTCS, ltcs);
  EXPECT_EQ(device->m_ResolutionRecheck, 0);
  EXPECT_EQ(Saved(u"UserEnableScaler"), std::nullopt);

  size_t others = 0;
  EXPECT_GE(SecondOfPictures(&others), 58u) << "the capture kept its pictures";
  EXPECT_EQ(others, 0u);
  EXPECT_EQ(device->m_LTCS, ltcs);

  ASSERT_NO_FATAL_FAILURE(StopCapture());
  EXPECT_EQ(device->m_LTCS, 2u);
  EXPECT_EQ(Saved(u"UserEnableScaler"), 1u);
  EXPECT_EQ(HwGet(HWACCESS_USER_SCALER), 1u);
  EXPECT_EQ(HwGet(HWACCESS_LTCS), 2u);
  // Nothing holds the device: the member's next set is taken at once.
  EXPECT_EQ(HwSet(HWACCESS_LTCS, 0), STATUS_SUCCESS);
  EXPECT_EQ(device->m_LTCS, 0u);
}

// A privileged requester's set is taken at once, under any capture, and replaces what
// waited: the device's free moment does not bring the older value back.
TEST_F(AnotherOpensCapture, APrivilegedPreferenceIsTakenAtOnceAndReplacesOneThatWaits) {
  Start();
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(Capture());
  ASSERT_EQ(HwSet(HWACCESS_LTCS, 2), STATUS_SUCCESS);
  ASSERT_EQ(HwSet(HWACCESS_USER_SCALER, 1), STATUS_SUCCESS);
  EXPECT_EQ(HwSet(HWACCESS_LTCS, 0, &requester), STATUS_SUCCESS);
  EXPECT_EQ(HwSet(HWACCESS_USER_SCALER, 0, &requester), STATUS_SUCCESS);
  EXPECT_EQ(device->m_LTCS, 0u);
  EXPECT_EQ(Saved(u"UserEnableScaler"), 0u);
  ASSERT_NO_FATAL_FAILURE(StopCapture());
  EXPECT_EQ(device->m_LTCS, 0u);
  EXPECT_EQ(Saved(u"UserEnableScaler"), 0u);
  EXPECT_EQ(HwGet(HWACCESS_USER_SCALER), 0u);
}

// The per-user controls change what another open's capture receives and what is saved
// for every user: while its pin holds the device they are refused with
// STATUS_DEVICE_BUSY before anything reaches the board or the registry; the gets still
// answer. Once the pin lets the device go, the same sets are taken.
TEST_F(AnotherOpensCapture, APerUserSetOfAnotherOpensRunningCaptureIsRefusedAndItsGetAnswers) {
  Start();
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(Capture());
  struct Row {
    const char* name;
    std::function<NTSTATUS(ULONG, LONG*)> ask;
    LONG value;
    const char16_t* setting;  // saved by the set, or null
  };
  auto procAmp = [this](ULONG id) {
    return [this, id](ULONG flags, LONG* value) { return ProcAmp(memberCapture, flags, id, value); };
  };
  auto node = [this](ULONG node, ULONG id) {
    return [this, node, id](ULONG flags, LONG* value) { return Node(flags, node, id, value); };
  };
  auto parameter = [this](ULONG selector) {
    return [this, selector](ULONG flags, LONG* value) { return Parameter(flags, selector, value); };
  };
  const Row rows[] = {
      {"Brightness", procAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS), -128, u"HDMI_Brightness"},
      {"Contrast", procAmp(KSPROPERTY_VIDEOPROCAMP_CONTRAST), 0, u"HDMI_Contrast"},
      {"Hue", procAmp(KSPROPERTY_VIDEOPROCAMP_HUE), 40, u"HDMI_Hue"},
      {"Saturation", procAmp(KSPROPERTY_VIDEOPROCAMP_SATURATION), 7, u"HDMI_Saturation"},
      {"DecoderStandard", [this](ULONG flags, LONG* value) { return Decoder(flags, value); }, 0x10,
       u"DecoderVideoStandard"},
      {"ColourRange", parameter(PARAMSEL_RGB_COLOR_RANGE), 1, u"ColorRange"},
      {"CodecVolume", parameter(PARAMSEL_TI3101_VOLUME), 3, nullptr},
      {"NodeVolume", node(kAudioFilterNodeVolume, KSPROPERTY_AUDIO_VOLUMELEVEL), 9, u"TVol"},
      {"NodeMute", node(kAudioFilterNodeMute, KSPROPERTY_AUDIO_MUTE), 1, u"Mute"},
  };
  const uint8_t cp[] = {0x3A, 0x3B, 0x3C, 0x3D};
  uint8_t before[4];
  for (int i = 0; i < 4; ++i) before[i] = rig.board->Receiver()->Get(Map::Cp, cp[i]);
  const ULONG range = device->m_ColorRange, standard = device->m_DecoderVideoStandard;
  const LONG brightness = device->m_BrightnessOffset, contrast = device->m_ContrastOffset;
  rig.board->ClearLogs();

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LONG value = row.value;
    EXPECT_EQ(row.ask(KSPROPERTY_TYPE_SET, &value), STATUS_DEVICE_BUSY);
    if (row.setting) {
      EXPECT_EQ(Saved(row.setting), std::nullopt);
    }
    // A get of the audio nodes saves what the codec holds, so it comes after the check.
    LONG got = 0;
    EXPECT_EQ(row.ask(KSPROPERTY_TYPE_GET, &got), STATUS_SUCCESS);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.board->Receiver()->Get(Map::Cp, cp[i]), before[i]) << int(cp[i]);
  EXPECT_EQ(device->m_ColorRange, range);
  EXPECT_EQ(device->m_DecoderVideoStandard, standard);
  EXPECT_EQ(device->m_BrightnessOffset, brightness);
  EXPECT_EQ(device->m_ContrastOffset, contrast);
  size_t others = 0;
  EXPECT_GE(SecondOfPictures(&others), 58u);
  EXPECT_EQ(others, 0u);

  ASSERT_NO_FATAL_FAILURE(StopCapture());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LONG value = row.value;
    EXPECT_EQ(row.ask(KSPROPERTY_TYPE_SET, &value), STATUS_SUCCESS);
  }
  EXPECT_EQ(Saved(u"HDMI_Brightness"), static_cast<uint32_t>(-128));
  EXPECT_EQ(device->m_ColorRange, 1u);
}

// The open whose pin holds the device changes its own capture's picture; a second open
// of the same requester is another open, and is refused.
TEST_F(AnotherOpensCapture, TheOpenWhosePinHoldsTheDeviceSetsItsOwnPicture) {
  Start();
  if (HasFatalFailure()) return;
  kshost::Requester client{"ffmpeg.exe", false};  // a host that may leave the analog input unconnected
  ownCapture = Open(KSCATEGORY_CAPTURE, kCaptureReference, client);
  ASSERT_NE(ownCapture, 0u);
  const std::vector<uint8_t> connect = Connect(kCapturePinVideo, VideoFormat(kWidth, kHeight, 166667));
  kshost::Handle own = 0;
  ASSERT_EQ(host->CreatePin(ownCapture, connect.data(), static_cast<uint32_t>(connect.size()), client, &own),
            STATUS_SUCCESS);
  ASSERT_EQ(host->SetPinState(own, KSSTATE_PAUSE, client), STATUS_SUCCESS);

  LONG value = 30;
  EXPECT_EQ(ProcAmp(ownCapture, KSPROPERTY_TYPE_SET, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &value), STATUS_SUCCESS);
  EXPECT_EQ(Saved(u"HDMI_Brightness"), 30u);
  value = 31;
  EXPECT_EQ(ProcAmp(memberCapture, KSPROPERTY_TYPE_SET, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &value),
            STATUS_DEVICE_BUSY);
  EXPECT_EQ(Saved(u"HDMI_Brightness"), 30u);

  ASSERT_EQ(host->SetPinState(own, KSSTATE_STOP, client), STATUS_SUCCESS);
  host->Close(own, client);
}

}  // namespace
}  // namespace drivertest
