// Driver and device objects, device stacks, PDOs and their registry keys.

#include <cstdio>
#include <new>

#include "platform/kernel/internal.h"
#include "platform/kernel/io_private.h"
#include "platform/kernel/kx_registry.h"
#include "platform/kernel/kx_text.h"

namespace {

// Object types only need to be told apart from the lead's; their address is the type.
char g_driverTypeToken;
char g_deviceTypeToken;
POBJECT_TYPE DriverType() { return reinterpret_cast<POBJECT_TYPE>(&g_driverTypeToken); }
POBJECT_TYPE DeviceType() { return reinterpret_cast<POBJECT_TYPE>(&g_deviceTypeToken); }

// Driver extensions beyond this are a caller's bug, not a size to try to allocate.
const ULONG kMaxExtensionBytes = 16u << 20;
const size_t kMaxDriverNameCharacters = 256;
// The instance ID is pasted into the hardware key path and into every interface link of the PDO.
const size_t kMaxInstanceIdCharacters = 64;

// Rounds n up to a multiple of a, e.g. AlignUp(13, 8) = (13 + 7) / 8 * 8 = 16.
constexpr size_t AlignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }
// The layer's record follows DEVICE_OBJECT at its own alignment, and the driver's extension
// follows the record at a 16-byte boundary.
const size_t kExtOffset = AlignUp(sizeof(DEVICE_OBJECT), alignof(_DEVOBJ_EXTENSION));
const size_t kDriverExtensionOffset = AlignUp(kExtOffset + sizeof(_DEVOBJ_EXTENSION), 16);

// Every major function of a new driver object starts here, so a request the driver does not handle
// is completed at once with an error and never stays pending.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Destroy callback given to CreateObject. Only the record's destructor runs, because the record
// was constructed in place inside the object's own allocation.
void DestroyDevice(void* body) {
  static_cast<PDEVICE_OBJECT>(body)->DeviceObjectExtension->~_DEVOBJ_EXTENSION();
}

// Accepts 1 to 64 printable ASCII characters other than space, '\', '/' and '#'. Those characters
// separate the parts of the registry paths and interface links that the ID is built into.
bool ValidInstanceId(const std::u16string& id) {
  if (id.empty() || id.size() > kMaxInstanceIdCharacters) return false;
  for (char16_t c : id) {
    if (c <= u' ' || c > u'~' || c == u'\\' || c == u'/' || c == u'#') return false;
  }
  return true;
}

std::u16string Format(const char* format, unsigned a, unsigned b, unsigned c) {
  char text[64];
  std::snprintf(text, sizeof(text), format, a, b, c);
  return kx::Utf8ToUtf16(text);
}

const char16_t kMachineControlSet[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\";

}  // namespace

namespace kx::io::detail {

std::mutex& TreeLock() {
  static std::mutex lock;
  return lock;
}

// Passes true so that a missing key is created. *key is written only on success, so a failure
// leaves the caller's handle untouched.
NTSTATUS OpenKey(const std::u16string& path, PHANDLE key) {
  NTSTATUS status = STATUS_SUCCESS;
  HANDLE handle = kx::registry::OpenKeyHandle(path, true, &status);
  if (!NT_SUCCESS(status)) return status;
  *key = handle;
  return STATUS_SUCCESS;
}

}  // namespace kx::io::detail

using kx::io::detail::Ext;
using kx::io::detail::IsPdo;
using kx::io::detail::OpenKey;
using kx::io::detail::TreeLock;

// The name argument is ignored. The device starts with StackSize 1 and DO_DEVICE_INITIALIZING, and
// is pushed at the head of the driver's list, so that list runs newest first.
KX_API NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING, DEVICE_TYPE type,
                               ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device) {
  kx::internal::RequirePassive("IoCreateDevice");
  if (!driver || !device) return STATUS_INVALID_PARAMETER;
  if (extensionSize > kMaxExtensionBytes) return STATUS_INSUFFICIENT_RESOURCES;
  // One allocation: the object, the layer's record, then the driver's extension.
  void* body = kx::internal::CreateObject(kDriverExtensionOffset + extensionSize, DeviceType(), DestroyDevice);
  auto* object = static_cast<PDEVICE_OBJECT>(body);  // zeroed by CreateObject
  object->Type = IO_TYPE_DEVICE;
  object->Size = (USHORT)sizeof(DEVICE_OBJECT);
  object->DriverObject = driver;
  object->DeviceType = type;
  object->Characteristics = characteristics;
  object->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  object->StackSize = 1;
  object->DeviceObjectExtension = new (static_cast<char*>(body) + kExtOffset) _DEVOBJ_EXTENSION();
  object->DeviceExtension = extensionSize ? static_cast<char*>(body) + kDriverExtensionOffset : nullptr;
  {
    std::lock_guard<std::mutex> guard(TreeLock());
    object->NextDevice = driver->DeviceObject;
    driver->DeviceObject = object;
  }
  *device = object;
  return STATUS_SUCCESS;
}

KX_API void IoDeleteDevice(PDEVICE_OBJECT device) {
  kx::internal::RequirePassive("IoDeleteDevice");
  {
    std::lock_guard<std::mutex> guard(TreeLock());
    PDEVOBJ_EXTENSION ext = Ext(device);
    if (ext->deleted) kx::internal::Fatal("IoDeleteDevice on a device deleted before");
    if (ext->attachedTo) {
      kx::internal::Fatal("IoDeleteDevice on a device still attached to a stack (IoDetachDevice first)");
    }
    // Set under the lock, where IoAttachDeviceToDeviceStack and IoRegisterDeviceInterface test it,
    // so neither of them adopts the device afterwards.
    ext->deleted = true;
    // Walking pointers to links lets one assignment unhook either the list head or a middle
    // device. A device that is not found leaves the list unchanged.
    for (PDEVICE_OBJECT* link = &device->DriverObject->DeviceObject; *link; link = &(*link)->NextDevice) {
      if (*link == device) {
        *link = device->NextDevice;
        break;
      }
    }
    device->NextDevice = nullptr;
    if (ext->isPdo) kx::io::detail::DropInterfacesLocked(device);
  }
  ObDereferenceObject(device);
}

// Source goes on the current top of target's stack, not on target itself. The result is null when
// the top is deleted, when source already sits on a device, or when the top's StackSize is 127 or
// more. For example, a top of 126 gives source 127, the largest CCHAR.
KX_API PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
  kx::internal::RequirePassive("IoAttachDeviceToDeviceStack");
  if (!source || !target) return nullptr;
  std::lock_guard<std::mutex> guard(TreeLock());
  PDEVICE_OBJECT top = target;
  while (top->AttachedDevice) top = top->AttachedDevice;
  if (Ext(top)->deleted || Ext(source)->attachedTo || top->StackSize >= 127) return nullptr;
  top->AttachedDevice = source;
  Ext(source)->attachedTo = top;
  source->StackSize = (CCHAR)(top->StackSize + 1);
  return top;
}

// Unlinks only the device directly above target and leaves every StackSize as it was. With nothing
// above target, the call does nothing.
KX_API void IoDetachDevice(PDEVICE_OBJECT target) {
  kx::internal::RequirePassive("IoDetachDevice");
  std::lock_guard<std::mutex> guard(TreeLock());
  PDEVICE_OBJECT above = target->AttachedDevice;
  if (!above) return;
  Ext(above)->attachedTo = nullptr;
  target->AttachedDevice = nullptr;
}

// The walk and the reference happen under one lock, so no attach or detach can change the top
// between them. The caller must dereference the result.
KX_API PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device) {
  kx::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "IoGetAttachedDeviceReference");
  std::lock_guard<std::mutex> guard(TreeLock());
  PDEVICE_OBJECT top = device;
  while (top->AttachedDevice) top = top->AttachedDevice;
  ObReferenceObject(top);
  return top;
}

// Only PDOs carry the identity these paths are built from. The access mask is ignored, and any key
// type other than the two handled is rejected.
KX_API NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT physicalDevice, ULONG keyType, ACCESS_MASK, PHANDLE key) {
  kx::internal::RequirePassive("IoOpenDeviceRegistryKey");
  if (!key) return STATUS_INVALID_PARAMETER;
  if (!IsPdo(physicalDevice)) return STATUS_INVALID_DEVICE_REQUEST;
  if (keyType == PLUGPLAY_REGKEY_DEVICE) return OpenKey(kx::io::HardwareKeyPath(physicalDevice), key);
  if (keyType == PLUGPLAY_REGKEY_DRIVER) return OpenKey(kx::io::DriverKeyPath(physicalDevice), key);
  return STATUS_INVALID_PARAMETER;
}

namespace kx::io {

// One allocation holds the driver object, its extension and the name. For example, a 10-character
// name gives Length 20 and MaximumLength 22. The last WCHAR is the zeroed terminator, since copy
// writes only the characters.
PDRIVER_OBJECT CreateDriverObject(const std::u16string& name) {
  kx::internal::RequirePassive("CreateDriverObject");
  if (name.size() > kMaxDriverNameCharacters) return nullptr;
  size_t nameOffset = AlignUp(sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION), alignof(WCHAR));
  void* body = kx::internal::CreateObject(nameOffset + (name.size() + 1) * sizeof(WCHAR), DriverType(), nullptr);
  auto* driver = static_cast<PDRIVER_OBJECT>(body);
  auto* extension = reinterpret_cast<PDRIVER_EXTENSION>(driver + 1);
  auto* text = reinterpret_cast<PWSTR>(static_cast<char*>(body) + nameOffset);
  name.copy(text, name.size());
  driver->Type = IO_TYPE_DRIVER;
  driver->Size = (SHORT)sizeof(DRIVER_OBJECT);
  driver->DriverExtension = extension;
  extension->DriverObject = driver;
  driver->DriverName.Buffer = text;
  driver->DriverName.Length = (USHORT)(name.size() * sizeof(WCHAR));
  driver->DriverName.MaximumLength = (USHORT)(driver->DriverName.Length + sizeof(WCHAR));
  for (PDRIVER_DISPATCH& entry : driver->MajorFunction) entry = InvalidDeviceRequest;
  return driver;
}

void DeleteDriverObject(PDRIVER_OBJECT driver) {
  kx::internal::RequirePassive("DeleteDriverObject");
  // Every device must be deleted first, because each one points back to this driver object.
  if (driver->DeviceObject) kx::internal::Fatal("DeleteDriverObject on a driver that still has devices");
  ObDereferenceObject(driver);
}

// Validation runs before anything is created. The 9999 cap keeps the '%04u' driver key name at
// four digits.
NTSTATUS CreatePdo(PDRIVER_OBJECT busDriver, const PdoIdentity& identity, ULONG extensionSize,
                   PDEVICE_OBJECT* pdo) {
  if (!pdo || !ValidInstanceId(identity.instanceId) || identity.driverKeyIndex > 9999) {
    return STATUS_INVALID_PARAMETER;
  }
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(busDriver, extensionSize, nullptr, FILE_DEVICE_BUS_EXTENDER,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  Ext(device)->isPdo = true;
  Ext(device)->identity = identity;
  // Adds DO_BUS_ENUMERATED_DEVICE and clears DO_DEVICE_INITIALIZING, so the PDO comes back ready.
  device->Flags = (device->Flags | DO_BUS_ENUMERATED_DEVICE) & ~DO_DEVICE_INITIALIZING;
  *pdo = device;
  return STATUS_SUCCESS;
}

const PdoIdentity* IdentityOf(PDEVICE_OBJECT pdo) { return IsPdo(pdo) ? &Ext(pdo)->identity : nullptr; }

// For vendor 0x1234, product 0xABCD, interface 1 and instance "5", the tail is
// Enum\USB\VID_1234&PID_ABCD&MI_01\5\Device Parameters. A non-PDO yields an empty string.
std::u16string HardwareKeyPath(PDEVICE_OBJECT pdo) {
  const PdoIdentity* id = IdentityOf(pdo);
  if (!id) return {};
  return kMachineControlSet + std::u16string(u"Enum\\USB\\") +
         Format("VID_%04X&PID_%04X&MI_%02X", id->vendorId, id->productId, id->interfaceNumber) + u"\\" +
         id->instanceId + u"\\Device Parameters";
}

// Driver index 7 gives Control\Class\{guid}\0007. A non-PDO yields an empty string.
std::u16string DriverKeyPath(PDEVICE_OBJECT pdo) {
  const PdoIdentity* id = IdentityOf(pdo);
  if (!id) return {};
  return kMachineControlSet + std::u16string(u"Control\\Class\\") + detail::GuidText(id->classGuid) + u"\\" +
         Format("%04u", id->driverKeyIndex, 0, 0);
}

}  // namespace kx::io
