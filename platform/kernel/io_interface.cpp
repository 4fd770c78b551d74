// Device interfaces: registration on a PDO, enable and disable, enumeration, and the
// per-interface registry key.

#include <cstdio>
#include <vector>

#include "platform/kernel/internal.h"
#include "platform/kernel/io_private.h"
#include "platform/kernel/kx_text.h"
#include "platform/kernel/rtl.h"

namespace {

const ULONG kListTag = KX_TAG('I', 'o', 'L', 's');
const size_t kMaxReferenceCharacters = 128;

// One entry per distinct link, and the link is the lookup key. The enabled flag starts false at
// registration.
struct Registration {
  std::u16string link;
  GUID category;
  std::u16string reference;
  PDEVICE_OBJECT pdo;
  bool enabled;
};

// Guarded by TreeLock(), in registration order.
std::vector<Registration> g_interfaces;

// Only ASCII A to Z are changed; every other character passes through.
std::u16string Lower(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = (char16_t)(c - u'A' + u'a');
  }
  return text;
}

// "usb#vid_3e1d&pid_b5e2&mi_00#<instance>#{category}": the link without its prefix
// and reference, and (with '\' turned to '#') the interface's key name.
std::u16string LinkBody(const kx::io::PdoIdentity& id, const GUID& category) {
  char text[64];
  std::snprintf(text, sizeof(text), "usb#vid_%04x&pid_%04x&mi_%02x#", id.vendorId, id.productId,
                id.interfaceNumber);
  return Lower(kx::Utf8ToUtf16(text) + id.instanceId + u"#" + kx::io::detail::GuidText(category));
}

std::u16string MakeLink(const kx::io::PdoIdentity& id, const GUID& category, const std::u16string& reference) {
  std::u16string link = u"\\\\?\\" + LinkBody(id, category);
  if (!reference.empty()) link += u"\\" + Lower(reference);
  return link;
}

// With an empty reference, the key component before Device Parameters is a bare '#'.
std::u16string MakeKeyPath(const kx::io::PdoIdentity& id, const GUID& category, const std::u16string& reference) {
  std::u16string guid = kx::io::detail::GuidText(category);
  return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\" + guid + u"\\##?#" +
         LinkBody(id, category) + u"\\#" + Lower(reference) + u"\\Device Parameters";
}

// A case-insensitive linear scan. The caller holds TreeLock, and the returned pointer is good only
// until the lock is released or the table grows.
Registration* FindLocked(const std::u16string& link) {
  for (Registration& r : g_interfaces) {
    if (kx::internal::EqualNoCase(r.link, link)) return &r;
  }
  return nullptr;
}

// A link the caller names: a missing string is a bad parameter, not an empty name.
NTSTATUS ReadLink(PUNICODE_STRING symbolicLink, std::u16string* link) {
  if (!symbolicLink) return STATUS_INVALID_PARAMETER;
  return kx::internal::ReadCountedString(symbolicLink, link);
}

}  // namespace

namespace kx::io::detail {

// Produces 38 lower-case characters, which fit the 40-character buffer together with the
// terminator.
std::u16string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", (unsigned)g.Data1,
                (unsigned)g.Data2, (unsigned)g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return kx::Utf8ToUtf16(text);
}

// The byte count includes the terminator and must fit MaximumLength's USHORT. So 32766 characters
// need 65534 bytes and pass, while 32767 need 65536 and fail.
NTSTATUS ToPoolUnicodeString(const std::u16string& text, PUNICODE_STRING out) {
  size_t bytes = (text.size() + 1) * sizeof(WCHAR);
  if (bytes > 0xFFFF) return STATUS_INVALID_PARAMETER;
  // RtlFreeUnicodeString frees it, so it carries the run-time library's tag.
  auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, KX_RTL_STRING_TAG));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  text.copy(buffer, text.size());
  buffer[text.size()] = 0;
  out->Buffer = buffer;
  out->Length = (USHORT)(text.size() * sizeof(WCHAR));
  out->MaximumLength = (USHORT)bytes;
  return STATUS_SUCCESS;
}

// Removes every entry of the PDO, so its links then give STATUS_OBJECT_NAME_NOT_FOUND.
void DropInterfacesLocked(PDEVICE_OBJECT pdo) {
  std::erase_if(g_interfaces, [pdo](const Registration& r) { return r.pdo == pdo; });
}

size_t ResetInterfaces() {
  std::lock_guard<std::mutex> guard(TreeLock());
  size_t left = g_interfaces.size();
  g_interfaces.clear();
  return left;
}

}  // namespace kx::io::detail

using kx::io::detail::Ext;
using kx::io::detail::IsPdo;
using kx::io::detail::TreeLock;

// Registering the same link again keeps the existing entry and its enabled state, and returns the
// same link. A reference containing '\' or '/' is refused, since the reference becomes a single
// path component.
KX_API NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDevice, const GUID* category,
                                          PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLink) {
  kx::internal::RequirePassive("IoRegisterDeviceInterface");
  if (!category || !symbolicLink) return STATUS_INVALID_PARAMETER;
  if (!IsPdo(physicalDevice)) return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string reference;
  NTSTATUS status = kx::internal::ReadCountedString(referenceString, &reference);
  if (!NT_SUCCESS(status)) return status;
  if (reference.size() > kMaxReferenceCharacters || reference.find_first_of(u"\\/") != std::u16string::npos) {
    return STATUS_INVALID_PARAMETER;
  }
  std::u16string link = MakeLink(Ext(physicalDevice)->identity, *category, reference);
  {
    std::lock_guard<std::mutex> guard(TreeLock());
    // Tested under the same lock IoDeleteDevice holds while it drops interfaces, so a PDO deleted
    // concurrently never gains an entry afterwards.
    if (Ext(physicalDevice)->deleted) return STATUS_NO_SUCH_DEVICE;
    if (!FindLocked(link)) g_interfaces.push_back({link, *category, reference, physicalDevice, false});
  }
  // The pool copy is made after the lock is released. The link is returned even when its entry
  // already existed.
  return kx::io::detail::ToPoolUnicodeString(link, symbolicLink);
}

// Only flips the flag, so enabling an already enabled link succeeds again.
KX_API NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLink, BOOLEAN enable) {
  kx::internal::RequirePassive("IoSetDeviceInterfaceState");
  std::u16string link;
  NTSTATUS status = ReadLink(symbolicLink, &link);
  if (!NT_SUCCESS(status)) return status;
  std::lock_guard<std::mutex> guard(TreeLock());
  Registration* r = FindLocked(link);
  if (!r) return STATUS_OBJECT_NAME_NOT_FOUND;
  r->enabled = enable != FALSE;
  return STATUS_SUCCESS;
}

// A null physicalDevice matches every PDO. The links form a multi-string: each ends in NUL and one
// more NUL closes the list, so no match yields a single NUL.
KX_API NTSTATUS IoGetDeviceInterfaces(const GUID* category, PDEVICE_OBJECT physicalDevice, ULONG flags,
                                      PWSTR* symbolicLinkList) {
  kx::internal::RequirePassive("IoGetDeviceInterfaces");
  if (!category || !symbolicLinkList) return STATUS_INVALID_PARAMETER;
  std::u16string list;
  {
    std::lock_guard<std::mutex> guard(TreeLock());
    for (const Registration& r : g_interfaces) {
      if (!(r.category == *category) || (physicalDevice && r.pdo != physicalDevice)) continue;
      if (!r.enabled && !(flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE)) continue;
      list += r.link;
      list += u'\0';
    }
  }
  list += u'\0';
  // list.size() already counts every terminator, including the closing one.
  auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, list.size() * sizeof(WCHAR), kListTag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  list.copy(buffer, list.size());
  *symbolicLinkList = buffer;
  return STATUS_SUCCESS;
}

// The key path is built under the lock because r points into the table. The key itself is opened
// only after the lock is released.
KX_API NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING symbolicLink, ACCESS_MASK, PHANDLE key) {
  kx::internal::RequirePassive("IoOpenDeviceInterfaceRegistryKey");
  if (!key) return STATUS_INVALID_PARAMETER;
  std::u16string link;
  NTSTATUS status = ReadLink(symbolicLink, &link);
  if (!NT_SUCCESS(status)) return status;
  std::u16string path;
  {
    std::lock_guard<std::mutex> guard(TreeLock());
    Registration* r = FindLocked(link);
    if (!r) return STATUS_OBJECT_NAME_NOT_FOUND;
    path = MakeKeyPath(Ext(r->pdo)->identity, r->category, r->reference);
  }
  return kx::io::detail::OpenKey(path, key);
}

namespace kx::io {

// Gives the same strings that registration would produce, without touching the table. Both helpers
// return an empty string for a non-PDO.
std::u16string InterfaceLink(PDEVICE_OBJECT pdo, const GUID& category, const std::u16string& reference) {
  return IsPdo(pdo) ? MakeLink(Ext(pdo)->identity, category, reference) : std::u16string();
}

std::u16string InterfaceKeyPath(PDEVICE_OBJECT pdo, const GUID& category, const std::u16string& reference) {
  return IsPdo(pdo) ? MakeKeyPath(Ext(pdo)->identity, category, reference) : std::u16string();
}

// A snapshot copied under the lock. A null category selects every enabled entry.
std::vector<InterfaceInfo> EnabledInterfaces(const GUID* category) {
  std::vector<InterfaceInfo> result;
  std::lock_guard<std::mutex> guard(TreeLock());
  for (const Registration& r : g_interfaces) {
    if (!r.enabled || (category && !(r.category == *category))) continue;
    std::u16string keyPath = MakeKeyPath(Ext(r.pdo)->identity, r.category, r.reference);
    result.push_back({r.link, r.category, r.reference, r.pdo, keyPath});
  }
  return result;
}

}  // namespace kx::io
