// The device side: DriverEntry, the KSDEVICE dispatch as the host's PnP and power
// requests reach it, filter factories with their interfaces, and the installer.

#include "platform/kernel/kx_io.h"
#include "platform/kernel/kx_registry.h"
#include "tests/ks/ks_fixture.h"

namespace kstest {
namespace {

using kshost::DeviceConfig;
using kshost::RegistryPreset;

// The factory's allocation tag. Its live count tells whether a filter factory currently exists.
constexpr ULONG kFactoryTag = KX_TAG('K', 's', 'F', 'f');

TEST_F(KsTest, StartedDeviceOffersItsFilterInEachCategoryWithTheInstalledName) {
  StartDevice();
  for (const GUID& category : {KSCATEGORY_CAPTURE, KSCATEGORY_VIDEO}) {
    auto interfaces = host_->EnumerateInterfaces(category);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].friendlyName, u"Kestrano Test Capture");
    EXPECT_EQ(interfaces[0].device, device_);
    // The Windows form the tool's discovery rule reads: vendor id 8 characters after "usb".
    EXPECT_EQ(interfaces[0].devicePath.rfind(u"\\\\?\\usb#vid_3e1d&pid_b5e2&mi_00#", 0), 0u);
    // The reference string appears in lowercase inside the device path.
    EXPECT_NE(interfaces[0].devicePath.find(u"\\{5d4c3b2a-1f0e-4d3c-9b8a-796857463524}"), std::u16string::npos);
  }
  // A crossbar interface is registered only when the driver config asks for a filter without KS
  // pins. Here that flag is unset.
  EXPECT_TRUE(host_->EnumerateInterfaces(KSCATEGORY_CROSSBAR).empty());
}

TEST_F(KsTest, FactoryCacheDataDescribesThePins) {
  StartDevice();
  auto key = kx::io::InterfaceKeyPath(host_->Pdo(device_), KSCATEGORY_CAPTURE, TestReference());
  // The registry key is found through the same reference string that `TestDeviceConfig` used for
  // its presets.
  auto data = kx::registry::GetBinary(key, u"FilterData");
  ASSERT_TRUE(data.has_value());
  ASSERT_GE(data->size(), 8u);
  ULONG header[2];
  memcpy(header, data->data(), sizeof(header));
  // The blob opens with two `ULONG`s; the second must equal the number of the test filter's pins.
  EXPECT_EQ(header[0], 2u);
  EXPECT_EQ(header[1], (ULONG)TESTPIN_COUNT);
  // Pin 0: in, one possible, one necessary, its category, one medium, one range.
  ULONG pin0[3];
  // Pin records start at offset 8, right after the two header `ULONG`s.
  memcpy(pin0, data->data() + 8, sizeof(pin0));
  EXPECT_EQ(pin0[0], (ULONG)KSPIN_DATAFLOW_IN);
  EXPECT_EQ(pin0[1], 1u);
  EXPECT_EQ(pin0[2], 1u);
  GUID category;
  // The category `GUID` sits at offset 20: 8 header bytes plus the pin record's three `ULONG`s (3
  // × 4 = 12).
  memcpy(&category, data->data() + 20, sizeof(category));
  EXPECT_TRUE(IsEqualGUID(category, PINNAME_VIDEO_ANALOGVIDEOIN));
}

// Each host action and the dispatch calls it makes, in order.
TEST_F(KsTest, HostActionsReachTheDispatchInOrderAtPassiveLevel) {
  ASSERT_EQ(host_->UseDriver(TestDriverEntry), STATUS_SUCCESS);
  struct Step {
    const char* action;
    std::function<NTSTATUS()> run;
    std::vector<ULONG> events;
  };
  std::vector<Step> steps = {
      {"add", [&] { return host_->AddDevice(TestDeviceConfig(), &device_); }, {TE_ADD}},
      {"start", [&] { return host_->StartDevice(device_); }, {TE_CAPABILITIES, TE_START, TE_POSTSTART}},
      {"D3", [&] { return host_->SetDevicePower(device_, PowerDeviceD3); }, {TE_QUERYPOWER, TE_SETPOWER}},
      {"D0", [&] { return host_->SetDevicePower(device_, PowerDeviceD0); }, {TE_QUERYPOWER, TE_SETPOWER}},
      {"stop", [&] { return host_->StopDevice(device_); }, {TE_QUERYSTOP, TE_STOP}},
      {"restart", [&] { return host_->StartDevice(device_); }, {TE_CAPABILITIES, TE_START, TE_POSTSTART}},
      {"remove", [&] { return host_->RemoveDevice(device_); }, {TE_QUERYREMOVE, TE_STOP, TE_REMOVE}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.action);
    // Taking the log count before each step isolates that step's events. The comparison is exact,
    // so an extra, missing or reordered dispatch call fails the step.
    LONG before = TestDriverGetLog()->count;
    ASSERT_EQ(step.run(), STATUS_SUCCESS);
    std::vector<ULONG> kinds = EventKinds();
    EXPECT_EQ(std::vector<ULONG>(kinds.begin() + before, kinds.end()), step.events);
  }
  for (const auto& event : Events(TE_SETPOWER)) EXPECT_EQ(event.irql, PASSIVE_LEVEL);
  // Checked once over the whole sequence, so any overlap recorded during any step fails the test.
  EXPECT_EQ(TestDriverGetLog()->overlaps, 0);
  auto power = Events(TE_SETPOWER);
  ASSERT_EQ(power.size(), 2u);
  // In each power event `a` is the new state and `b` the old one: D3 entered from D0, then D0
  // entered from D3.
  EXPECT_EQ(power[0].a, (ULONG)PowerDeviceD3);
  EXPECT_EQ(power[0].b, (ULONG)PowerDeviceD0);
  EXPECT_EQ(power[1].a, (ULONG)PowerDeviceD0);
  EXPECT_EQ(power[1].b, (ULONG)PowerDeviceD3);
  EXPECT_EQ(Events(TE_CAPABILITIES)[0].a, 1u) << "the bus fills the capabilities before the driver sees them";
  ShutDownClean();
}

TEST_F(KsTest, FreeOnStopFactoryAndItsInterfacesGoAtStopAndComeBackAtStart) {
  struct Case {
    bool persistent;
    int64_t factoriesAfterStop;
  };
  // `SetUp` ran only once, so each case resets the driver and builds its own host. The previous
  // case's `ShutDownClean` has already released the old one. The factory flag is set after the
  // reset so the reset does not undo it.
  for (Case c : {Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(c.persistent ? "persistent factory" : "free-on-stop factory");
    TestDriverReset();
    host_ = std::make_unique<kshost::Host>();
    TestDriverGetConfig()->persistentFactory = c.persistent;
    StartDevice();
    EXPECT_EQ(kx::pool::Stats(kFactoryTag).live, 1);
    ASSERT_EQ(host_->StopDevice(device_), STATUS_SUCCESS);
    // A free-on-stop factory is gone after stop (0), while a persistent one stays (1). Either way
    // its interfaces disappear until the next start.
    EXPECT_EQ(kx::pool::Stats(kFactoryTag).live, c.factoriesAfterStop);
    EXPECT_TRUE(host_->EnumerateInterfaces(KSCATEGORY_CAPTURE).empty());
    ASSERT_EQ(host_->StartDevice(device_), STATUS_SUCCESS);
    EXPECT_EQ(host_->EnumerateInterfaces(KSCATEGORY_CAPTURE).size(), 1u);
    ShutDownClean();
  }
}

TEST_F(KsTest, FilterStaysUsableAfterItsFactoryIsFreedAtStop) {
  StartDevice();
  Handle filter = OpenFilter();
  ASSERT_EQ(host_->StopDevice(device_), STATUS_SUCCESS);
  // The factory waits for its last filter; the filter still answers.
  EXPECT_EQ(kx::pool::Stats(kFactoryTag).live, 1);
  ULONG value = 0;
  EXPECT_EQ(Request(filter, TESTPROPSETID_Test, TESTPROP_COUNTER, KSPROPERTY_TYPE_GET, {}, &value, 4), STATUS_SUCCESS);
  EXPECT_EQ(host_->Close(filter, requester_), STATUS_SUCCESS);
  EXPECT_EQ(kx::pool::Stats(kFactoryTag).live, 0);
  Handle again = 0;
  // After the stop no interface exists, so even a path in the device's form is not found.
  EXPECT_EQ(host_->OpenFilter(u"\\\\?\\usb#vid_3e1d&pid_b5e2&mi_00#kx0001#whatever\\x", requester_, &again),
            STATUS_OBJECT_NAME_NOT_FOUND);
  ShutDownClean();
}

// The PnP manager never starts a started device; a client asking for it gets a
// refusal, and the driver no second filter factory.
TEST_F(KsTest, StartOfAStartedDeviceIsRefusedAndBuildsNothing) {
  StartDevice();
  // A snapshot of the pool report and the log count taken before the second start. Both must come
  // back unchanged, proving the driver was not called and nothing was allocated.
  const std::string pool = kx::pool::LiveReport();
  const LONG events = TestDriverGetLog()->count;
  EXPECT_EQ(host_->StartDevice(device_), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(TestDriverGetLog()->count, events);
  EXPECT_EQ(kx::pool::LiveReport(), pool);
  EXPECT_EQ(host_->EnumerateInterfaces(KSCATEGORY_CAPTURE).size(), 1u);
  ShutDownClean();
}

TEST_F(KsTest, FailedStartLeavesNoFilterAndNoFactory) {
  // The driver's start handler is configured to fail, so `StartDevice` must report that failure
  // and undo the interface and factory setup.
  TestDriverGetConfig()->startStatus = STATUS_UNSUCCESSFUL;
  ASSERT_EQ(host_->UseDriver(TestDriverEntry), STATUS_SUCCESS);
  ASSERT_EQ(host_->AddDevice(TestDeviceConfig(), &device_), STATUS_SUCCESS);
  EXPECT_EQ(host_->StartDevice(device_), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(host_->EnumerateInterfaces(KSCATEGORY_CAPTURE).empty());
  EXPECT_EQ(kx::pool::Stats(kFactoryTag).live, 0);
  EXPECT_TRUE(Events(TE_POSTSTART).empty());
  ShutDownClean();
}

TEST_F(KsTest, RefusedQueriesLeaveTheDeviceAsItWas) {
  TestDriverGetConfig()->queryStopStatus = STATUS_UNSUCCESSFUL;
  TestDriverGetConfig()->queryPowerStatus = STATUS_INVALID_DEVICE_STATE;
  StartDevice();
  EXPECT_EQ(host_->StopDevice(device_), STATUS_UNSUCCESSFUL);
  // A refused stop query is followed by a cancel, and the device keeps its interface.
  EXPECT_EQ(Events(TE_CANCELSTOP).size(), 1u);
  EXPECT_TRUE(Events(TE_STOP).empty());
  EXPECT_EQ(host_->EnumerateInterfaces(KSCATEGORY_CAPTURE).size(), 1u);

  EXPECT_EQ(host_->SetDevicePower(device_, PowerDeviceD1), STATUS_INVALID_DEVICE_STATE);
  EXPECT_TRUE(Events(TE_SETPOWER).empty());
  // The refused power query leaves the device at D0, and the driver never receives a set-power
  // call.
  EXPECT_EQ(host_->KsDevice(device_)->DevicePowerState, PowerDeviceD0);
  // `queryStopStatus` is returned to success before `ShutDownClean` tears the device down.
  TestDriverGetConfig()->queryStopStatus = STATUS_SUCCESS;
  ShutDownClean();
}

TEST_F(KsTest, SurpriseRemovalHidesTheFiltersAndRemovalFollowsWithoutStop) {
  StartDevice();
  ASSERT_EQ(host_->SurpriseRemoveDevice(device_), STATUS_SUCCESS);
  EXPECT_TRUE(host_->EnumerateInterfaces(KSCATEGORY_CAPTURE).empty());
  ASSERT_EQ(host_->RemoveDevice(device_), STATUS_SUCCESS);
  std::vector<ULONG> kinds = EventKinds();
  // The last two events must be surprise removal then removal. Together with the empty stop list,
  // this shows no stop was dispatched in between.
  std::vector<ULONG> tail(kinds.end() - 2, kinds.end());
  EXPECT_EQ(tail, (std::vector<ULONG>{TE_SURPRISE, TE_REMOVE}));
  EXPECT_TRUE(Events(TE_STOP).empty());
  ShutDownClean();
}

TEST_F(KsTest, FilterWithoutKsPinsIsRegisteredWithItsMediums) {
  TestDriverGetConfig()->registerNoKsPins = true;
  StartDevice();
  auto interfaces = host_->EnumerateInterfaces(KSCATEGORY_CROSSBAR);
  ASSERT_EQ(interfaces.size(), 1u);
  auto key = kx::io::InterfaceKeyPath(host_->Pdo(device_), KSCATEGORY_CROSSBAR, u"");
  auto data = kx::registry::GetBinary(key, u"FilterData");
  ASSERT_TRUE(data.has_value());
  struct PinRecord {
    ULONG direction;
    KSPIN_MEDIUM medium;
    GUID category;
  } __attribute__((packed));
  ASSERT_EQ(data->size(), 8 + 2 * sizeof(PinRecord));
  for (ULONG i = 0; i < 2; ++i) {
    PinRecord pin;
    memcpy(&pin, data->data() + 8 + i * sizeof(PinRecord), sizeof(pin));
    // The direction fields read 0 then 1, and the medium ids 7 then 8, in pin order.
    EXPECT_EQ(pin.direction, i);
    EXPECT_TRUE(IsEqualGUID(pin.medium.Set, TESTDRV_INPUT_MEDIUM));
    EXPECT_EQ(pin.medium.Id, 7 + i);
  }
  // Nothing streams behind it: it cannot be opened as a filter.
  Handle filter = 0;
  EXPECT_EQ(host_->OpenFilter(interfaces[0].devicePath, requester_, &filter), STATUS_OBJECT_NAME_NOT_FOUND);
  ShutDownClean();
}

TEST_F(KsTest, DriverLoadedByPathRunsLikeTheLinkedOne) {
  // A missing file is reported as not found, and a second load of a driver that is already loaded
  // is refused.
  EXPECT_EQ(host_->LoadDriver("/nonexistent/kstestdriver.so"), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(host_->LoadDriver(KS_TEST_DRIVER_PATH), STATUS_SUCCESS);
  EXPECT_EQ(host_->LoadDriver(KS_TEST_DRIVER_PATH), STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(host_->AddDevice(TestDeviceConfig(u"Loaded Capture"), &device_), STATUS_SUCCESS);
  ASSERT_EQ(host_->StartDevice(device_), STATUS_SUCCESS);
  auto interfaces = host_->EnumerateInterfaces(KSCATEGORY_CAPTURE);
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].friendlyName, u"Loaded Capture");
  Handle filter = OpenFilter();
  ULONG value = 5;
  EXPECT_EQ(Request(filter, TESTPROPSETID_Test, TESTPROP_COUNTER, KSPROPERTY_TYPE_SET, {}, &value, 4), STATUS_SUCCESS);
  value = 0;
  EXPECT_EQ(Request(filter, TESTPROPSETID_Test, TESTPROP_COUNTER, KSPROPERTY_TYPE_GET, {}, &value, 4), STATUS_SUCCESS);
  EXPECT_EQ(value, 5u);
  // The linked copy of the driver saw none of it.
  EXPECT_EQ(TestDriverGetLog()->count, 0);
  ShutDownClean();
}

TEST_F(KsTest, InstallerPresetsKeepValuesTheDriverWroteBack) {
  ASSERT_EQ(host_->UseDriver(TestDriverEntry), STATUS_SUCCESS);
  struct Case {
    bool overwrite;
    uint32_t expected;
  };
  for (Case c : {Case{false, 7}, Case{true, 1}}) {
    SCOPED_TRACE(c.overwrite ? "overwriting preset" : "installer preset");
    DeviceConfig config = TestDeviceConfig();
    // A fixed instance id makes the re-added device resolve to the same driver key, so the value
    // written below is still there when the presets run again.
    config.identity.instanceId = u"fixed1";
    config.presets.push_back(
        RegistryPreset::Dword(RegistryPreset::Base::DriverKey, u"DriverData", u"BoardIndex", 1, c.overwrite));
    ASSERT_EQ(host_->AddDevice(config, &device_), STATUS_SUCCESS);
    std::u16string key = kx::io::DriverKeyPath(host_->Pdo(device_)) + u"\\DriverData";
    EXPECT_EQ(kx::registry::GetDword(key, u"BoardIndex"), 1u);
    // What the driver (or a kept registry file) wrote since.
    ASSERT_EQ(kx::registry::SetDword(key, u"BoardIndex", 7), STATUS_SUCCESS);
    ASSERT_EQ(host_->RemoveDevice(device_), STATUS_SUCCESS);
    ASSERT_EQ(host_->AddDevice(config, &device_), STATUS_SUCCESS);
    // Without overwrite the preset keeps the written-back 7. With overwrite the preset's 1
    // replaces it.
    EXPECT_EQ(kx::registry::GetDword(key, u"BoardIndex"), c.expected);
    ASSERT_EQ(host_->RemoveDevice(device_), STATUS_SUCCESS);
    // The value is deleted so the next case starts from a key without it.
    kx::registry::DeleteValue(key, u"BoardIndex");
  }
}

// Boards named by the configuration each get a driver key of their own (their settings,
// their board index), and a board that comes back finds its own again.
TEST_F(KsTest, EveryBoardHasADriverKeyOfItsOwnWhateverItsInstanceId) {
  ASSERT_EQ(host_->UseDriver(TestDriverEntry), STATUS_SUCCESS);
  std::vector<std::u16string> keys;
  std::vector<kshost::DeviceId> ids;
  // The empty instance id is included to show it also gets a key distinct from the named ones.
  for (const char16_t* instance : {u"kxA", u"kxB", u""}) {
    DeviceConfig config = TestDeviceConfig();
    config.identity.instanceId = instance;
    kshost::DeviceId id = 0;
    ASSERT_EQ(host_->AddDevice(config, &id), STATUS_SUCCESS);
    ids.push_back(id);
    keys.push_back(kx::io::DriverKeyPath(host_->Pdo(id)));
  }
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[0], keys[2]);
  EXPECT_NE(keys[1], keys[2]);
  ASSERT_EQ(host_->RemoveDevice(ids[0]), STATUS_SUCCESS);
  DeviceConfig again = TestDeviceConfig();
  again.identity.instanceId = u"kxA";
  ASSERT_EQ(host_->AddDevice(again, &ids[0]), STATUS_SUCCESS);
  // Re-adding `kxA` after its removal yields the same driver key it had before.
  EXPECT_EQ(kx::io::DriverKeyPath(host_->Pdo(ids[0])), keys[0]);
  for (kshost::DeviceId id : ids) ASSERT_EQ(host_->RemoveDevice(id), STATUS_SUCCESS);
}

TEST_F(KsTest, BdaReceiverAliasOpensTheCaptureFilterWhileItExists) {
  ASSERT_EQ(host_->UseDriver(TestDriverEntry), STATUS_SUCCESS);
  DeviceConfig config = TestDeviceConfig();
  config.aliases.push_back({KSCATEGORY_BDA_RECEIVER_COMPONENT, TestReference()});
  config.presets.push_back(RegistryPreset::InterfaceString(KSCATEGORY_BDA_RECEIVER_COMPONENT, TestReference(),
                                                           u"FriendlyName", u"Receiver"));
  ASSERT_EQ(host_->AddDevice(config, &device_), STATUS_SUCCESS);
  // The alias is listed only while the device is started: absent after add, present after start,
  // and gone again after stop.
  EXPECT_TRUE(host_->EnumerateInterfaces(KSCATEGORY_BDA_RECEIVER_COMPONENT).empty());
  ASSERT_EQ(host_->StartDevice(device_), STATUS_SUCCESS);
  auto interfaces = host_->EnumerateInterfaces(KSCATEGORY_BDA_RECEIVER_COMPONENT);
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].friendlyName, u"Receiver");
  Handle filter = 0;
  ASSERT_EQ(host_->OpenFilter(interfaces[0].devicePath, requester_, &filter), STATUS_SUCCESS);
  // Opening through the alias path reaches the driver's own filter create exactly once.
  EXPECT_EQ(Events(TE_FILTERCREATE).size(), 1u);
  ASSERT_EQ(host_->StopDevice(device_), STATUS_SUCCESS);
  EXPECT_TRUE(host_->EnumerateInterfaces(KSCATEGORY_BDA_RECEIVER_COMPONENT).empty());
  ShutDownClean();
}

}  // namespace
}  // namespace kstest
