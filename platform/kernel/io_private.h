// Shared by the I/O manager's own files: the layer's record behind each device object.
#pragma once

#include <mutex>
#include <string>

#include "platform/kernel/kx_io.h"

struct _DEVOBJ_EXTENSION {
  PDEVICE_OBJECT attachedTo = nullptr;  // the device this one sits on
  bool deleted = false;
  bool isPdo = false;
  kx::io::PdoIdentity identity;         // valid when isPdo
  DEVICE_POWER_STATE devicePower = PowerDeviceD0;
  SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
};

namespace kx::io::detail {

// Guards the device tree (attachment, deletion, driver device lists) and the
// interface table. Held only for short bookkeeping, never across a driver call.
std::mutex& TreeLock();

// The layer record of a device object (never null for a device the layer made).
inline PDEVOBJ_EXTENSION Ext(PDEVICE_OBJECT device) { return device->DeviceObjectExtension; }
inline bool IsPdo(PDEVICE_OBJECT device) { return device && Ext(device)->isPdo; }

// Called by IoDeleteDevice with the tree lock held: forgets the PDO's interfaces.
void DropInterfacesLocked(PDEVICE_OBJECT pdo);
// Forgets every interface (kx::ResetLayer); returns how many were still registered.
size_t ResetInterfaces();

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case.
std::u16string GuidText(const GUID& guid);
// Opens (creating it when missing) a registry key for the caller to ZwClose.
NTSTATUS OpenKey(const std::u16string& path, PHANDLE key);
// A paged-pool copy of `text` for the caller to free with RtlFreeUnicodeString.
NTSTATUS ToPoolUnicodeString(const std::u16string& text, PUNICODE_STRING out);

}  // namespace kx::io::detail
