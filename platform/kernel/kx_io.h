// Control of the I/O manager for the host, the class-driver and USB layers and tests
// (not for the driver): driver objects, PDOs with their PnP identity, the device
// interfaces the host serves, the registry paths it presets, and the requester on
// whose behalf a thread calls into the driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/io.h"

namespace kx::io {

// PASSIVE_LEVEL. A driver object named e.g. u"\\Driver\\kxcap", every MajorFunction
// entry set to a routine that fails the request with STATUS_INVALID_DEVICE_REQUEST.
// nullptr when pool refuses. The caller runs DriverEntry on it.
PDRIVER_OBJECT CreateDriverObject(const std::u16string& name);
// PASSIVE_LEVEL. The driver's devices must have been deleted (a layer bug check
// otherwise). DriverUnload is the caller's to run first.
void DeleteDriverObject(PDRIVER_OBJECT driver);

// What PnP knows of a physical device: its Enum entry
// USB\VID_vvvv&PID_pppp&MI_ii\<instanceId> and its driver key
// Control\Class\<classGuid>\<driverKeyIndex as 4 digits>.
struct PdoIdentity {
  uint16_t vendorId = 0x3E1D;
  uint16_t productId = 0;
  uint8_t interfaceNumber = 0;
  // Printable ASCII without '\', '/', '#' or spaces, 1..64 characters.
  std::u16string instanceId;
  uint32_t driverKeyIndex = 0;  // 0..9999
  // Setup class of the driver key; the media class unless the host says otherwise.
  GUID classGuid = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
};

// PASSIVE_LEVEL. Creates the PDO of a device that `busDriver` enumerates (its
// MajorFunction serves the IRPs sent to the bottom of the stack), with a zeroed
// extension of `extensionSize` bytes for the bus driver. An identity that fails the
// rules above: STATUS_INVALID_PARAMETER.
NTSTATUS CreatePdo(PDRIVER_OBJECT busDriver, const PdoIdentity& identity, ULONG extensionSize,
                   PDEVICE_OBJECT* pdo);
// The identity of a PDO made by CreatePdo, or nullptr for any other device.
const PdoIdentity* IdentityOf(PDEVICE_OBJECT pdo);

// Registry paths (kernel form, "\Registry\Machine\System\CurrentControlSet\...") that
// IoOpenDeviceRegistryKey opens for a PDO, so the host can preset what an
// installation writes. Empty for a device that is not a PDO.
std::u16string HardwareKeyPath(PDEVICE_OBJECT pdo);
std::u16string DriverKeyPath(PDEVICE_OBJECT pdo);

// The symbolic link IoRegisterDeviceInterface gives (or will give) the PDO for the
// category and reference string (empty: none), and the path of the interface key
// that IoOpenDeviceInterfaceRegistryKey opens for it (where "FriendlyName" lives).
// Both are known before the driver registers anything, as an installer knows them.
std::u16string InterfaceLink(PDEVICE_OBJECT pdo, const GUID& category, const std::u16string& reference);
std::u16string InterfaceKeyPath(PDEVICE_OBJECT pdo, const GUID& category, const std::u16string& reference);

struct InterfaceInfo {
  std::u16string symbolicLink;
  GUID category;
  std::u16string reference;  // as the driver passed it; empty when none
  PDEVICE_OBJECT pdo;        // owning physical device
  std::u16string keyPath;    // the interface key (InterfaceKeyPath)
};
// Any thread. The enabled interfaces, of one category when `category` is given, in
// registration order.
std::vector<InterfaceInfo> EnabledInterfaces(const GUID* category = nullptr);

// The client on whose behalf the current thread calls into the layers. The image name
// is kept as the system keeps it (first 15 characters).
struct Requester {
  std::string imageName;
  bool privileged = false;  // may do raw hardware writes
};
// Any thread. Outside any RequesterScope: the system process ("System", privileged).
Requester CurrentRequester();

// Makes the current thread work for a client until the scope ends (scopes nest; the
// outer requester comes back). IoGetCurrentProcess returns the client's process.
class RequesterScope {
 public:
  RequesterScope(const std::string& imageName, bool privileged);
  ~RequesterScope();
  RequesterScope(const RequesterScope&) = delete;
  RequesterScope& operator=(const RequesterScope&) = delete;

 private:
  PEPROCESS process_;
  PEPROCESS previous_;
};

}  // namespace kx::io
