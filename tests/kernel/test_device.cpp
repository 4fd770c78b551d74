// Device objects and stacks, the registry keys PnP gives a PDO, the reported driver
// model, and the requesting process's image name.

#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/kx.h"
#include "platform/kernel/kx_registry.h"
#include "platform/kernel/kx_text.h"
#include "tests/kernel/io_stack.h"

using namespace kxtest;

namespace {

// Each test gets a driver object of its own; TearDown deletes it, which stops the process if
// devices remain, so every test deletes the devices it made.
class DeviceObjects : public ::testing::Test {
 protected:
  void SetUp() override { driver = kx::io::CreateDriverObject(u"\\Driver\\devices"); }
  void TearDown() override { kx::io::DeleteDriverObject(driver); }

  // EXPECT rather than ASSERT, since ASSERT cannot return a value; on failure the test is marked
  // failed and the returned device is null.
  PDEVICE_OBJECT Create(ULONG extension = 0) {
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, extension, nullptr, FILE_DEVICE_KS, 0, FALSE, &device), STATUS_SUCCESS);
    return device;
  }

  PDRIVER_OBJECT driver = nullptr;
};

// A new device goes to the head of the driver's list, so with first then second the chain runs
// second, first, null; deleting one unlinks it at once.
TEST_F(DeviceObjects, CreatedWithAZeroedExtensionAndListedNewestFirst) {
  PDEVICE_OBJECT first = Create(200);
  PDEVICE_OBJECT second = Create(0);
  EXPECT_EQ(driver->DeviceObject, second);
  EXPECT_EQ(second->NextDevice, first);
  EXPECT_EQ(first->NextDevice, nullptr);
  ASSERT_NE(first->DeviceExtension, nullptr);
  const auto* bytes = static_cast<const unsigned char*>(first->DeviceExtension);
  EXPECT_EQ(std::string(bytes, bytes + 200), std::string(200, '\0'));
  EXPECT_EQ(first->DriverObject, driver);
  EXPECT_EQ(first->StackSize, 1);
  EXPECT_EQ(first->DeviceType, (DEVICE_TYPE)FILE_DEVICE_KS);
  // The flag stays set until the driver clears it, as DeviceStack does for its function devices.
  EXPECT_TRUE(first->Flags & DO_DEVICE_INITIALIZING);

  IoDeleteDevice(second);
  EXPECT_EQ(driver->DeviceObject, first);
  IoDeleteDevice(first);
  EXPECT_EQ(driver->DeviceObject, nullptr);
}

// Deleting unlinks the device from the driver straight away, but its memory stays valid until the
// last reference is dropped.
TEST_F(DeviceObjects, AReferenceKeepsADeletedDeviceAlive) {
  PDEVICE_OBJECT device = Create(16);
  ObReferenceObject(device);
  IoDeleteDevice(device);
  EXPECT_EQ(driver->DeviceObject, nullptr);
  memset(device->DeviceExtension, 0xA5, 16);  // still ours until the reference goes
  ObDereferenceObject(device);
}

TEST_F(DeviceObjects, AttachGoesOnTopOfTheStackAndDetachUnwindsIt) {
  PDEVICE_OBJECT bottom = Create();
  PDEVICE_OBJECT middle = Create();
  PDEVICE_OBJECT top = Create();
  EXPECT_EQ(IoAttachDeviceToDeviceStack(middle, bottom), bottom);
  EXPECT_EQ(IoAttachDeviceToDeviceStack(top, bottom), middle);  // onto the top, not the target
  // Each attach sets StackSize to one more than the device it lands on: bottom 1, middle 2, top 3.
  EXPECT_EQ(top->StackSize, 3);
  EXPECT_EQ(middle->AttachedDevice, top);
  // This returns a referenced device, which must be dereferenced.
  PDEVICE_OBJECT seen = IoGetAttachedDeviceReference(bottom);
  EXPECT_EQ(seen, top);
  ObDereferenceObject(seen);

  // Detaching middle takes top off it, so the stack's top seen from bottom becomes middle.
  IoDetachDevice(middle);
  EXPECT_EQ(middle->AttachedDevice, nullptr);
  seen = IoGetAttachedDeviceReference(bottom);
  EXPECT_EQ(seen, middle);
  ObDereferenceObject(seen);

  // A stack whose top is gone takes nobody on.
  ObReferenceObject(top);
  IoDeleteDevice(top);
  PDEVICE_OBJECT late = Create();
  // Top is deleted but still referenced, so its memory can be read; attaching onto it is refused
  // with null.
  EXPECT_EQ(IoAttachDeviceToDeviceStack(late, top), nullptr);
  ObDereferenceObject(top);

  // Middle is still on bottom; bottom is detached first so that none of the deletes below finds a
  // device still attached.
  IoDetachDevice(bottom);
  IoDeleteDevice(late);
  IoDeleteDevice(middle);
  IoDeleteDevice(bottom);
}

// Each block runs in a child process, so the devices made there never reach the fixture's driver;
// the text given is matched against what the child prints as it stops.
TEST_F(DeviceObjects, MisuseStopsWithAMessage) {
  EXPECT_DEATH(
      {
        PDEVICE_OBJECT device = Create();
        ObReferenceObject(device);  // keeps the memory, so the second delete is seen
        IoDeleteDevice(device);
        IoDeleteDevice(device);
      },
      "deleted before");
  EXPECT_DEATH(
      {
        PDEVICE_OBJECT lower = Create();
        PDEVICE_OBJECT upper = Create();
        IoAttachDeviceToDeviceStack(upper, lower);
        IoDeleteDevice(upper);
      },
      "still attached");
  EXPECT_DEATH(
      {
        Create();
        kx::io::DeleteDriverObject(driver);
      },
      "still has devices");
  // Raising to DISPATCH_LEVEL, which is 2, makes IoCreateDevice stop the process with the IRQL in
  // its message.
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        Create();
      },
      "IoCreateDevice called at IRQL 2");
}

// ---- PDO identity and its registry keys --------------------------------------------

const char16_t kControlSet[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\";

// Refused: an empty ID, a backslash, a slash, '#', a space, a non-ASCII letter, 65 characters, and
// a driver key index of 10000; 9999 is accepted.
TEST(PdoIdentity, InstanceIdsThatCannotBePathPartsAreRefused) {
  PDRIVER_OBJECT bus = kx::io::CreateDriverObject(u"\\Driver\\bus");
  const struct {
    std::u16string instance;
    uint32_t driverKeyIndex;
    NTSTATUS status;
  } cases[] = {
      {u"6&1A2B3C&0&0000", 0, STATUS_SUCCESS},
      {u"ABC", 9999, STATUS_SUCCESS},
      {u"", 0, STATUS_INVALID_PARAMETER},
      {u"a\\b", 0, STATUS_INVALID_PARAMETER},
      {u"a/b", 0, STATUS_INVALID_PARAMETER},
      {u"a#b", 0, STATUS_INVALID_PARAMETER},
      {u"a b", 0, STATUS_INVALID_PARAMETER},
      {u"caf\u00e9", 0, STATUS_INVALID_PARAMETER},
      {std::u16string(65, u'x'), 0, STATUS_INVALID_PARAMETER},
      {u"ok", 10000, STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE takes narrow text, hence the UTF-8 conversion.
    SCOPED_TRACE(kx::Utf16ToUtf8(c.instance));
    kx::io::PdoIdentity id;
    id.instanceId = c.instance;
    id.driverKeyIndex = c.driverKeyIndex;
    PDEVICE_OBJECT pdo = nullptr;
    EXPECT_EQ(kx::io::CreatePdo(bus, id, 0, &pdo), c.status);
    // Only accepted cases produce a PDO; it keeps the instance ID and is marked as enumerated by a
    // bus.
    if (pdo) {
      EXPECT_EQ(kx::io::IdentityOf(pdo)->instanceId, c.instance);
      EXPECT_TRUE(pdo->Flags & DO_BUS_ENUMERATED_DEVICE);
      IoDeleteDevice(pdo);
    }
  }
  kx::io::DeleteDriverObject(bus);
}

TEST(DeviceRegistryKeys, HardwareAndDriverKeysMapToTheEnumAndClassEntries) {
  kx::io::PdoIdentity id;
  id.productId = 0x2E5F;
  id.interfaceNumber = 0;
  id.instanceId = u"7&2F00&0&0000";
  id.driverKeyIndex = 3;
  DeviceStack stack(2, id);
  // PID_2E5F, MI_00 and the instance come from the identity; its driverKeyIndex of 3 becomes the
  // four-digit class subkey 0003.
  const std::u16string hardware =
      kControlSet + std::u16string(u"Enum\\USB\\VID_3E1D&PID_2E5F&MI_00\\7&2F00&0&0000\\Device Parameters");
  const std::u16string software =
      kControlSet + std::u16string(u"Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0003");
  EXPECT_EQ(kx::io::HardwareKeyPath(stack.pdo()), hardware);
  EXPECT_EQ(kx::io::DriverKeyPath(stack.pdo()), software);
  // A function device has no driver key path; only the PDO has one.
  EXPECT_EQ(kx::io::DriverKeyPath(stack.top()), u"");

  // The installer presets a value; the driver finds it through its PDO, and what the
  // driver writes lands where the host saves it.
  ASSERT_EQ(kx::registry::SetDword(software + u"\\DriverData", u"BoardIndex", 1), STATUS_SUCCESS);
  const struct {
    ULONG keyType;
    std::u16string path;
  } keys[] = {{PLUGPLAY_REGKEY_DEVICE, hardware}, {PLUGPLAY_REGKEY_DRIVER, software}};
  // For each key type a value written through the opened handle reads back by path, proving the
  // handle opens that exact key; the values differ by key type so neither key type can pass with
  // the other's value.
  for (const auto& k : keys) {
    SCOPED_TRACE(k.keyType);
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(stack.pdo(), k.keyType, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Probe");
    ULONG value = 0x1234 + k.keyType;
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(kx::registry::GetDword(k.path, u"Probe"), value);
  }
  HANDLE driverKey = nullptr, dataKey = nullptr;
  ASSERT_EQ(IoOpenDeviceRegistryKey(stack.pdo(), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &driverKey), STATUS_SUCCESS);
  UNICODE_STRING sub;
  RtlInitUnicodeString(&sub, u"DriverData");
  OBJECT_ATTRIBUTES attributes;
  // DriverData, preset by the SetDword above, is opened relative to the driver key handle given as
  // the root.
  InitializeObjectAttributes(&attributes, &sub, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, driverKey, nullptr);
  EXPECT_EQ(ZwOpenKey(&dataKey, KEY_READ, &attributes), STATUS_SUCCESS);
  ZwClose(dataKey);
  ZwClose(driverKey);
}

// Each case names a device or key type the call must refuse.
TEST(DeviceRegistryKeys, BadRequestsAreRefused) {
  DeviceStack stack(2);
  const struct {
    const char* name;
    PDEVICE_OBJECT device;
    ULONG keyType;
    bool handle;
    NTSTATUS status;
  } cases[] = {
      {"function device", stack.top(), PLUGPLAY_REGKEY_DRIVER, true, STATUS_INVALID_DEVICE_REQUEST},
      {"no device", nullptr, PLUGPLAY_REGKEY_DRIVER, true, STATUS_INVALID_DEVICE_REQUEST},
      {"both kinds", stack.pdo(), PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_DRIVER, true, STATUS_INVALID_PARAMETER},
      {"no kind", stack.pdo(), 0, true, STATUS_INVALID_PARAMETER},
      {"hardware profile", stack.pdo(), PLUGPLAY_REGKEY_CURRENT_HWPROFILE, true, STATUS_INVALID_PARAMETER},
      {"no handle", stack.pdo(), PLUGPLAY_REGKEY_DEVICE, false, STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A sentinel: a refused call must leave the caller's handle as it was.
    HANDLE key = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(IoOpenDeviceRegistryKey(c.device, c.keyType, KEY_READ, c.handle ? &key : nullptr), c.status);
    EXPECT_EQ(key, reinterpret_cast<HANDLE>(1));
  }
}

// ---- the driver model --------------------------------------------------------------------

TEST(WdmVersion, EverythingUpToWindows7IsAvailable) {
  // Every major of 1 and 6 up to minor 0x10 is available; 6.0x11, 6.0x20 and major 7 are not.
  const struct {
    UCHAR major, minor;
    bool available;
  } cases[] = {
      {1, 0x00, true}, {1, 0x20, true}, {1, 0x30, true}, {6, 0x00, true},
      {6, 0x10, true}, {6, 0x11, false}, {6, 0x20, false}, {7, 0x00, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    EXPECT_EQ(IoIsWdmVersionAvailable(c.major, c.minor) != 0, c.available);
  }
}

// ---- the requesting process -------------------------------------------------------------

std::string CurrentImageName() { return PsGetProcessImageFileName(IoGetCurrentProcess()); }

// Names of up to 15 characters are kept whole; longer ones keep only their first 15, so
// "FlashMediaLiveEncoder.exe" becomes "FlashMediaLiveE".
TEST(RequestingProcess, ImageNameKeepsFifteenCharactersAsTheSystemDoes) {
  const struct {
    std::string given, kept;
  } cases[] = {
      {"graphedt.exe", "graphedt.exe"},
      {"FlashMediaLiveEncoder.exe", "FlashMediaLiveE"},
      {"123456789012345", "123456789012345"},
      {"1234567890123456", "123456789012345"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // The name is cut once, so the process's image name and the requester record agree.
    kx::io::RequesterScope scope(c.given, false);
    EXPECT_EQ(CurrentImageName(), c.kept);
    EXPECT_EQ(kx::io::CurrentRequester().imageName, c.kept);
  }
}

// Outside any scope the requester is System and privileged; an inner scope hides the outer only
// until it ends, and only on its own thread.
TEST(RequestingProcess, ScopesNestPerThreadAndTheSystemServesOutsideThem) {
  kx::clock::UseVirtualTime();
  EXPECT_EQ(CurrentImageName(), "System");
  EXPECT_TRUE(kx::io::CurrentRequester().privileged);
  {
    kx::io::RequesterScope outer("qmtool.exe", true);
    PEPROCESS client = IoGetCurrentProcess();
    {
      kx::io::RequesterScope inner("amcap.exe", false);
      EXPECT_EQ(CurrentImageName(), "amcap.exe");
      EXPECT_FALSE(kx::io::CurrentRequester().privileged);
      std::string elsewhere;
      // kx::Call runs on a system thread, outside this thread's scopes, so it sees System.
      ASSERT_TRUE(kx::Call([&] { elsewhere = CurrentImageName(); }));  // a system thread
      EXPECT_EQ(elsewhere, "System");
    }
    // The outer scope's process object comes back unchanged once the inner scope ends.
    EXPECT_EQ(IoGetCurrentProcess(), client);
    EXPECT_EQ(CurrentImageName(), "qmtool.exe");
    EXPECT_TRUE(kx::io::CurrentRequester().privileged);
  }
  EXPECT_EQ(CurrentImageName(), "System");
}

// A privilege is the requester's in user mode and always held in kernel mode.
TEST(RequestingProcess, APrivilegeIsHeldByAPrivilegedRequesterOrInKernelMode) {
  const LUID privilege = RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE);
  // With no scope, the requester is the privileged System, so even the user-mode check passes.
  EXPECT_TRUE(SeSinglePrivilegeCheck(privilege, UserMode)) << "the system serves outside any request";
  const struct {
    const char* what;
    bool privileged;
    LUID privilege;
    KPROCESSOR_MODE mode;
    BOOLEAN held;
  } rows[] = {
      {"privileged, user mode", true, privilege, UserMode, TRUE},
      {"unprivileged, user mode", false, privilege, UserMode, FALSE},
      {"unprivileged, kernel mode", false, privilege, KernelMode, TRUE},
      {"privileged, a privilege the system does not know", true, RtlConvertLongToLuid(99), UserMode, FALSE},
      {"privileged, a negative one", true, RtlConvertLongToLuid(-1), UserMode, FALSE},
  };
  // Kernel mode holds the privilege even for an unprivileged requester; a privileged one still
  // fails for 99 and -1, which the system does not know.
  for (const auto& row : rows) {
    kx::io::RequesterScope scope("client.exe", row.privileged);
    EXPECT_EQ(SeSinglePrivilegeCheck(row.privilege, row.mode), row.held) << row.what;
  }
}

}  // namespace
