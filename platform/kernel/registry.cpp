// The registry: the tree, key handles, the Zw* calls, the run-time library's
// routines and the control API.

#include "platform/kernel/registry.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/kernel/internal.h"
#include "platform/kernel/kx_text.h"
#include "platform/kernel/registry_tree.h"

namespace kx::registry::tree {

namespace {

// Builds a fresh tree: a root named Registry with two empty hives, Machine and User. Each subkey
// map is keyed by the upcased name, so lookups ignore case while the Key keeps the caller's
// spelling; for example, "Machine" is stored under the key "MACHINE".
std::shared_ptr<Key> FreshRoot() {
  auto root = std::make_shared<Key>();
  root->name = u"Registry";
  for (const char16_t* hive : {u"Machine", u"User"}) {
    auto key = std::make_shared<Key>();
    key->name = hive;
    root->subkeys.emplace(internal::Upcase(hive), key);
  }
  return root;
}

// Holds the tree's current root. Clear assigns a new root into this slot, so anyone still holding
// the old shared_ptr keeps the old tree alive, but only as a tree that has been marked deleted.
std::shared_ptr<Key>& RootSlot() {
  static auto* root = new std::shared_ptr<Key>(FreshRoot());  // never destroyed: threads may outlive main
  return *root;
}

}  // namespace

// Searches the values one by one, ignoring case, and returns the first match or nullptr. The
// pointer refers into the key's own values, so every caller here uses it while holding the tree's
// lock and before anything else changes the values.
Value* Key::FindValue(std::u16string_view valueName) {
  for (auto& v : values)
    if (internal::EqualNoCase(v.name, valueName)) return &v;
  return nullptr;
}

// One mutex guards the whole tree: subkeys, values, lastWrite and the deleted flags. It is not
// recursive, so functions named Locked expect the caller to hold it, and nothing that takes it may
// be called while it is held.
std::mutex& TreeLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Returns a copy of the current root pointer. Every caller in this code calls it with the tree's
// lock held, so a concurrent Clear cannot swap the slot during a walk.
std::shared_ptr<Key> Root() { return RootSlot(); }

// Uses the system time as a 64-bit count of 100 ns intervals. It is stamped on keys as lastWrite
// and reported as LastWriteTime.
LONGLONG Now() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return now.QuadPart;
}

// Splits on backslashes. An empty path yields no parts and success, which names the starting key
// itself. Each component must be 1 to 255 units long and contain no unit below 0x20, so "a\\\\b"
// (an empty middle component) and a trailing backslash both fail. On failure, parts may already
// hold the components before the bad one.
NTSTATUS SplitRelative(std::u16string_view path, std::vector<std::u16string>* parts) {
  parts->clear();
  if (path.empty()) return STATUS_SUCCESS;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(u'\\', start);
    // When no backslash remains, substr with npos takes the rest of the path.
    std::u16string_view part = path.substr(start, end == std::u16string_view::npos ? end : end - start);
    if (part.empty() || part.size() > 255 ||
        std::any_of(part.begin(), part.end(), [](char16_t c) { return c < 0x20; }))
      return STATUS_OBJECT_NAME_INVALID;
    parts->emplace_back(part);
    if (end == std::u16string_view::npos) return STATUS_SUCCESS;
    start = end + 1;
  }
}

// Requires a leading backslash and a first component of REGISTRY in any case, then drops it so the
// parts are relative to Root(). For example, "\\Registry\\Machine\\Software" becomes {Machine,
// Software}, while "\\Registry" alone becomes no parts, which names the root. A bare "\\" has no
// parts and fails with PATH_NOT_FOUND.
NTSTATUS SplitAbsolute(std::u16string_view path, std::vector<std::u16string>* parts) {
  parts->clear();
  if (path.empty() || path[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
  if (NTSTATUS s = SplitRelative(path.substr(1), parts); !NT_SUCCESS(s)) return s;
  if (parts->empty() || !internal::EqualNoCase((*parts)[0], u"REGISTRY")) return STATUS_OBJECT_PATH_NOT_FOUND;
  parts->erase(parts->begin());
  return STATUS_SUCCESS;
}

// Walks from `from` one component at a time, matching upcased names. kOpen fails at the first
// missing component. kCreateLast may create only the final component, so a missing intermediate
// key fails. Any other mode, such as kCreateAll, creates every missing component. `created`
// reports whether at least one key was made. Only the starting key's deleted flag is checked, and
// *out is left untouched on failure.
NTSTATUS WalkLocked(std::shared_ptr<Key> from, const std::vector<std::u16string>& parts, Walk mode,
                    std::shared_ptr<Key>* out, bool* created) {
  if (created) *created = false;
  if (from->deleted) return STATUS_KEY_DELETED;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::u16string upper = internal::Upcase(parts[i]);
    auto it = from->subkeys.find(upper);
    if (it == from->subkeys.end()) {
      bool last = i + 1 == parts.size();
      if (mode == Walk::kOpen || (mode == Walk::kCreateLast && !last)) return STATUS_OBJECT_NAME_NOT_FOUND;
      auto key = std::make_shared<Key>();
      key->name = parts[i];
      // A new key and its parent get the same timestamp, because adding a subkey counts as a write
      // to the parent.
      key->lastWrite = from->lastWrite = Now();
      it = from->subkeys.emplace(std::move(upper), std::move(key)).first;
      if (created) *created = true;
    }
    from = it->second;
  }
  *out = std::move(from);
  return STATUS_SUCCESS;
}

// Reads the bytes as UTF-16 units and drops an odd trailing byte; for example, 5 bytes give 2
// units. memcpy is used so the byte buffer needs no particular alignment.
std::u16string UnitsOf(const std::vector<uint8_t>& data) {
  std::u16string units(data.size() / sizeof(WCHAR), u'\0');
  if (!units.empty()) memcpy(units.data(), data.data(), units.size() * sizeof(WCHAR));
  return units;
}

// The inverse of UnitsOf: each unit becomes two bytes, and no terminator is added.
std::vector<uint8_t> BytesOf(std::u16string_view units) {
  std::vector<uint8_t> bytes(units.size() * sizeof(WCHAR));
  if (!bytes.empty()) memcpy(bytes.data(), units.data(), bytes.size());
  return bytes;
}

// Parses REG_MULTI_SZ data. Strings run to the next null unit, and the list ends at an empty
// string or at the end of the data, so a last string with no terminator is still taken. Returns
// true only when rejoining gives back the exact bytes. For example, units "a\0b\0\0" give {a,b}
// and true, while "a\0b" gives {a,b} and false. Empty data gives no strings and false, because
// JoinList adds a null. Callers here ignore the result.
bool SplitList(const std::vector<uint8_t>& data, std::vector<std::u16string>* strings) {
  strings->clear();
  std::u16string units = UnitsOf(data);
  for (size_t at = 0; at < units.size() && units[at];) {
    // min turns npos, meaning no terminator was found, into the end of the data.
    size_t end = std::min(units.find(u'\0', at), units.size());
    strings->push_back(units.substr(at, end - at));
    at = end + 1;
  }
  return JoinList(*strings) == data;
}

// Writes each string followed by a null unit, then one extra null. For example, {"a","bc"} becomes
// a\0bc\0\0, which is 12 bytes, and an empty list becomes a single null unit of 2 bytes.
std::vector<uint8_t> JoinList(const std::vector<std::u16string>& strings) {
  std::u16string units;
  for (const auto& s : strings) units += s + u'\0';
  return BytesOf(units + u'\0');
}

// Overwrites the type and data of a value whose name matches ignoring case. The value keeps its
// position and its original spelling; a new name is appended at the end. Either way the key's
// lastWrite is stamped.
void SetValueLocked(Key& key, const std::u16string& name, ULONG type, std::vector<uint8_t> data) {
  Value* value = key.FindValue(name);
  if (!value) value = &key.values.emplace_back(Value{name, type, {}});
  value->type = type;
  value->data = std::move(data);
  key.lastWrite = Now();
}

}  // namespace kx::registry::tree

namespace {

using kx::registry::Value;
using kx::registry::tree::Key;
using kx::registry::tree::Walk;
using Guard = std::lock_guard<std::mutex>;

// Caps value data at 1 MiB, for both SetValue and query-table defaults.
constexpr ULONG kMaxValueData = 1u << 20;
// The longest terminated value name that ReadValueName accepts.
constexpr size_t kMaxValueNameChars = 16383;

// The handle table's object for a key. It holds a shared_ptr, so the Key outlives a DeleteKey or
// Clear, and later calls detect this through the deleted flag.
struct KeyHandle : kx::internal::HandleObject {
  explicit KeyHandle(std::shared_ptr<Key> k) : key(std::move(k)) {}
  std::shared_ptr<Key> key;
};

// The key behind a handle. Call with the tree's lock held.
NTSTATUS KeyOfHandleLocked(HANDLE handle, std::shared_ptr<Key>* key) {
  std::shared_ptr<KeyHandle> keyHandle;
  NTSTATUS status = kx::internal::LookupHandleAs(handle, &keyHandle);
  if (!NT_SUCCESS(status)) return status;
  // A handle to a key that was deleted, or whose ancestor or tree was deleted, stays valid as a
  // handle but reports KEY_DELETED.
  if (keyHandle->key->deleted) return STATUS_KEY_DELETED;
  *key = keyHandle->key;
  return STATUS_SUCCESS;
}

// Always succeeds. Failure paths earlier in the callers have already left *handle null.
NTSTATUS InsertKeyHandle(std::shared_ptr<Key> key, PHANDLE handle) {
  *handle = kx::internal::InsertHandle(std::make_shared<KeyHandle>(std::move(key)));
  return STATUS_SUCCESS;
}

// ---- information records ----------------------------------------------------------------

struct Record {
  // Holds the whole record: the fixed header followed by the variable-length name and/or data.
  std::vector<uint8_t> bytes;
  size_t fixed = 0;  // the part a short buffer still gets
};

// Copies the first `fixed` bytes of a header struct. `fixed` is the offset of its trailing array,
// so the one-element placeholder array is not part of the record.
template <class T>
Record StartRecord(const T& header, size_t fixed) {
  Record r;
  r.fixed = fixed;
  r.bytes.resize(fixed);
  memcpy(r.bytes.data(), &header, fixed);
  return r;
}

// Appends raw bytes to the end of the record.
void Append(Record& r, const void* data, size_t bytes) {
  auto* p = static_cast<const uint8_t*>(data);
  r.bytes.insert(r.bytes.end(), p, p + bytes);
}

// Has three outcomes once the pointers are valid, and *resultLength always receives the full size.
// If length is below the fixed part, the result is BUFFER_TOO_SMALL and nothing is written. If
// length is between the fixed part and the full size, only the header is copied and the result is
// BUFFER_OVERFLOW. Otherwise everything is copied. For example, basic value info for the name "Ab"
// has a fixed part of 12 bytes and a full size of 16: a length of 12 overflows, and a length of 8
// is too small.
NTSTATUS Deliver(const Record& r, PVOID information, ULONG length, PULONG resultLength) {
  if (!resultLength || (!information && length)) return STATUS_INVALID_PARAMETER;
  *resultLength = static_cast<ULONG>(r.bytes.size());
  if (length < r.fixed) return STATUS_BUFFER_TOO_SMALL;
  if (length < r.bytes.size()) {
    memcpy(information, r.bytes.data(), r.fixed);
    return STATUS_BUFFER_OVERFLOW;
  }
  memcpy(information, r.bytes.data(), r.bytes.size());
  return STATUS_SUCCESS;
}

// Builds a record from the key behind `keyHandle` under the tree's lock and hands
// it to the caller's buffer.
template <class Build>
NTSTATUS DeliverFromKey(HANDLE keyHandle, Build build, PVOID information, ULONG length, PULONG resultLength) {
  Record record;
  {
    Guard guard(kx::registry::tree::TreeLock());
    std::shared_ptr<Key> key;
    if (NTSTATUS s = KeyOfHandleLocked(keyHandle, &key); !NT_SUCCESS(s)) return s;
    // The record is built while the lock is held, because the builder reads the live key. Copying
    // into the caller's buffer then happens after the lock is released.
    if (NTSTATUS s = build(*key, &record); !NT_SUCCESS(s)) return s;
  }
  return Deliver(record, information, length, resultLength);
}

// Gives the byte length of a name without any terminator, which is what the information structures
// report.
ULONG NameBytes(const std::u16string& name) { return static_cast<ULONG>(name.size() * sizeof(WCHAR)); }

NTSTATUS ValueRecord(const Value& v, KEY_VALUE_INFORMATION_CLASS cls, Record* out) {
  ULONG dataLength = static_cast<ULONG>(v.data.size());
  switch (cls) {
    case KeyValueBasicInformation: {
      // TitleIndex is always 0, and NameLength is in bytes.
      KEY_VALUE_BASIC_INFORMATION h{0, v.type, NameBytes(v.name), {}};
      *out = StartRecord(h, offsetof(KEY_VALUE_BASIC_INFORMATION, Name));
      Append(*out, v.name.data(), NameBytes(v.name));
      return STATUS_SUCCESS;
    }
    case KeyValueFullInformation: {
      // Data starts at the end of the name, rounded up to 8 bytes. The name starts at offset 20,
      // so the name "A" ends at 22 and "Ab" ends at 24; both give a DataOffset of 24.
      size_t nameEnd = offsetof(KEY_VALUE_FULL_INFORMATION, Name) + NameBytes(v.name);
      size_t dataOffset = (nameEnd + 7) & ~size_t{7};
      KEY_VALUE_FULL_INFORMATION h{0, v.type, static_cast<ULONG>(dataOffset), dataLength, NameBytes(v.name), {}};
      *out = StartRecord(h, offsetof(KEY_VALUE_FULL_INFORMATION, Name));
      Append(*out, v.name.data(), NameBytes(v.name));
      // Zero-fills the padding between the name and the data.
      out->bytes.resize(dataOffset);
      Append(*out, v.data.data(), v.data.size());
      return STATUS_SUCCESS;
    }
    case KeyValuePartialInformation: {
      KEY_VALUE_PARTIAL_INFORMATION h{0, v.type, dataLength, {}};
      *out = StartRecord(h, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data));
      Append(*out, v.data.data(), v.data.size());
      return STATUS_SUCCESS;
    }
  }
  // Reached for any information class not listed above.
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS KeyRecord(const Key& key, KEY_INFORMATION_CLASS cls, Record* out) {
  LARGE_INTEGER written;
  written.QuadPart = key.lastWrite;
  switch (cls) {
    case KeyBasicInformation: {
      // TitleIndex is 0, and the record carries only the key's own name, not its path.
      KEY_BASIC_INFORMATION h{written, 0, NameBytes(key.name), {}};
      *out = StartRecord(h, offsetof(KEY_BASIC_INFORMATION, Name));
      Append(*out, key.name.data(), NameBytes(key.name));
      return STATUS_SUCCESS;
    }
    case KeyFullInformation: {
      KEY_FULL_INFORMATION h{};
      h.LastWriteTime = written;
      // Keys here have no class, so ClassOffset is all ones and ClassLength and MaxClassLen stay
      // 0.
      h.ClassOffset = 0xFFFFFFFFu;
      h.SubKeys = static_cast<ULONG>(key.subkeys.size());
      h.Values = static_cast<ULONG>(key.values.size());
      // The maxima are byte lengths measured over the current subkeys and values, and they are 0
      // for an empty key.
      for (const auto& [upper, sub] : key.subkeys) h.MaxNameLen = std::max(h.MaxNameLen, NameBytes(sub->name));
      for (const auto& v : key.values) {
        h.MaxValueNameLen = std::max(h.MaxValueNameLen, NameBytes(v.name));
        h.MaxValueDataLen = std::max(h.MaxValueDataLen, static_cast<ULONG>(v.data.size()));
      }
      *out = StartRecord(h, offsetof(KEY_FULL_INFORMATION, Class));
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// ---- names and paths ---------------------------------------------------------------------

NTSTATUS ReadValueName(const UNICODE_STRING* name, std::u16string* out) {
  return kx::internal::ReadCountedString(name, out);
}

// A null name reads as the empty name, which is the key's default value.
NTSTATUS ReadValueName(PCWSTR name, std::u16string* out) {
  if (!name) {
    out->clear();
    return STATUS_SUCCESS;
  }
  return kx::internal::ReadTerminatedString(name, out, kMaxValueNameChars);
}

// Opens or creates the key that object attributes name.
NTSTATUS KeyOfAttributes(POBJECT_ATTRIBUTES attributes, Walk mode, std::shared_ptr<Key>* key, bool* created) {
  // With a RootDirectory, ObjectName is relative to that key handle; without one, it must be an
  // absolute \\Registry path. The name is parsed before the lock is taken. The lock is then held
  // from resolving the handle through the whole walk, so a concurrent DeleteKey cannot come in
  // between.
  if (!attributes || !attributes->ObjectName) return STATUS_INVALID_PARAMETER;
  std::u16string name;
  if (NTSTATUS s = kx::internal::ReadCountedString(attributes->ObjectName, &name); !NT_SUCCESS(s)) return s;
  std::vector<std::u16string> parts;
  NTSTATUS s = attributes->RootDirectory ? kx::registry::tree::SplitRelative(name, &parts)
                                         : kx::registry::tree::SplitAbsolute(name, &parts);
  if (!NT_SUCCESS(s)) return s;
  Guard guard(kx::registry::tree::TreeLock());
  std::shared_ptr<Key> base = kx::registry::tree::Root();
  if (attributes->RootDirectory) {
    if (s = KeyOfHandleLocked(attributes->RootDirectory, &base); !NT_SUCCESS(s)) return s;
  }
  return kx::registry::tree::WalkLocked(base, parts, mode, key, created);
}

// The key that a run-time library routine's RelativeTo and Path name.
NTSTATUS KeyOfRelative(ULONG relativeTo, PCWSTR path, Walk mode, std::shared_ptr<Key>* key) {
  // The OPTIONAL bit is stripped only in this local copy; RtlQueryRegistryValues checks the
  // caller's original value.
  relativeTo &= ~RTL_REGISTRY_OPTIONAL;
  if (relativeTo == RTL_REGISTRY_HANDLE) {
    Guard guard(kx::registry::tree::TreeLock());
    // In RTL_REGISTRY_HANDLE mode, the path pointer carries a key handle, and `mode` is not used.
    return KeyOfHandleLocked(reinterpret_cast<HANDLE>(const_cast<PWSTR>(path)), key);
  }
  std::u16string text;
  // A null path reads as empty. For SERVICES that names the Services key itself; for ABSOLUTE it
  // fails as an invalid name.
  if (path) {
    if (NTSTATUS s = kx::internal::ReadTerminatedString(path, &text); !NT_SUCCESS(s)) return s;
  }
  std::vector<std::u16string> parts;
  NTSTATUS s;
  if (relativeTo == RTL_REGISTRY_ABSOLUTE) {
    s = kx::registry::tree::SplitAbsolute(text, &parts);
  } else if (relativeTo == RTL_REGISTRY_SERVICES) {
    s = kx::registry::tree::SplitRelative(text, &parts);
    // The prefix is also inserted when the split failed, but the status check below returns before
    // the parts are used.
    parts.insert(parts.begin(), {u"Machine", u"System", u"CurrentControlSet", u"Services"});
  } else {
    // Any other RelativeTo value, apart from OPTIONAL, is rejected.
    return STATUS_INVALID_PARAMETER;
  }
  if (!NT_SUCCESS(s)) return s;
  Guard guard(kx::registry::tree::TreeLock());
  return kx::registry::tree::WalkLocked(kx::registry::tree::Root(), parts, mode, key);
}

// Resolves a control-API path, which must be absolute and start with \\Registry.
NTSTATUS KeyOfPath(const std::u16string& path, Walk mode, std::shared_ptr<Key>* key) {
  std::vector<std::u16string> parts;
  if (NTSTATUS s = kx::registry::tree::SplitAbsolute(path, &parts); !NT_SUCCESS(s)) return s;
  Guard guard(kx::registry::tree::TreeLock());
  return kx::registry::tree::WalkLocked(kx::registry::tree::Root(), parts, mode, key);
}

NTSTATUS SetValue(const std::shared_ptr<Key>& key, const std::u16string& name, ULONG type, const void* data,
                  ULONG bytes) {
  // Null data with zero bytes is allowed and stores an empty value.
  if (!data && bytes) return STATUS_INVALID_PARAMETER;
  if (bytes > kMaxValueData) return STATUS_INSUFFICIENT_RESOURCES;
  auto* p = static_cast<const uint8_t*>(data);
  // The caller's data is copied before the lock is taken. The deleted check then happens under the
  // lock, because the key was found in an earlier, separately locked step.
  std::vector<uint8_t> copy(p, p + bytes);
  Guard guard(kx::registry::tree::TreeLock());
  if (key->deleted) return STATUS_KEY_DELETED;
  kx::registry::tree::SetValueLocked(*key, name, type, std::move(copy));
  return STATUS_SUCCESS;
}

NTSTATUS DeleteValue(const std::shared_ptr<Key>& key, const std::u16string& name) {
  Guard guard(kx::registry::tree::TreeLock());
  if (key->deleted) return STATUS_KEY_DELETED;
  // Removes the first value whose name matches ignoring case. Later values move down one place, so
  // value enumeration indices change.
  auto it = std::find_if(key->values.begin(), key->values.end(),
                         [&](const Value& v) { return kx::internal::EqualNoCase(v.name, name); });
  if (it == key->values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  key->values.erase(it);
  key->lastWrite = kx::registry::tree::Now();
  return STATUS_SUCCESS;
}

// Returns a copy so the caller can use it after the lock is released. A null key, as for a missing
// optional key or subkey, reads as having no values.
std::optional<Value> FindValue(const std::shared_ptr<Key>& key, const std::u16string& name) {
  Guard guard(kx::registry::tree::TreeLock());
  if (!key || key->deleted) return std::nullopt;
  Value* v = key->FindValue(name);
  return v ? std::optional<Value>(*v) : std::nullopt;
}

// Flags the whole subtree without unlinking anything, so handles to the key or any descendant
// report KEY_DELETED. Callers hold the tree's lock, and recursion depth equals the subtree's
// depth.
void MarkDeleted(Key& key) {
  key.deleted = true;
  for (auto& [upper, sub] : key.subkeys) MarkDeleted(*sub);
}

// ---- RtlQueryRegistryValues ------------------------------------------------------------

bool IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

using kx::registry::tree::BytesOf;
using kx::registry::tree::UnitsOf;

// The value a default stands for.
NTSTATUS DefaultValue(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, Value* out) {
  // Builds the value that stands in for a missing value, using the entry's DefaultData and
  // DefaultLength.
  out->type = type;
  ULONG length = entry.DefaultLength;
  if (!entry.DefaultData) {
    // A null DefaultData with a nonzero length is rejected; with a zero length it gives empty
    // data.
    if (length) return STATUS_INVALID_PARAMETER;
    out->data.clear();
    return STATUS_SUCCESS;
  }
  // A zero length for a string type means "measure it". For REG_MULTI_SZ, the scan stops at a null
  // that follows a null, or at a null at index 0. For example, "a\0b\0\0" stops at n=4, so the
  // length is (4+1)*2 = 10 bytes, including both terminators. An empty list "\0" gives 2 bytes.
  if (length == 0 && IsStringType(type)) {
    auto* text = static_cast<const WCHAR*>(entry.DefaultData);
    size_t n = 0;
    constexpr size_t kMax = 0xFFFF / sizeof(WCHAR);
    if (type == REG_MULTI_SZ) {
      while (n < kMax && (text[n] || (n > 0 && text[n - 1]))) ++n;  // up to the empty string that ends the list
    } else {
      while (n < kMax && text[n]) ++n;
    }
    // Text longer than 32767 units is rejected rather than measured further.
    if (n >= kMax) return STATUS_INVALID_PARAMETER;
    length = static_cast<ULONG>((n + 1) * sizeof(WCHAR));
  }
  if (length > kMaxValueData) return STATUS_INVALID_PARAMETER;
  auto* p = static_cast<const uint8_t*>(entry.DefaultData);
  out->data.assign(p, p + length);
  return STATUS_SUCCESS;
}

NTSTATUS StoreDirect(const RTL_QUERY_REGISTRY_TABLE& entry, const Value& v) {
  // A direct entry must name where the value is stored.
  if (!entry.EntryContext) return STATUS_INVALID_PARAMETER;
  // Strings go into a UNICODE_STRING. REG_SZ and REG_EXPAND_SZ are cut at the first null.
  // REG_MULTI_SZ keeps its inner nulls, so "a\0b\0\0" is stored as "a\0b\0" with a Length of 8.
  if (IsStringType(v.type)) {
    auto* target = static_cast<PUNICODE_STRING>(entry.EntryContext);
    std::u16string units = UnitsOf(v.data);
    if (v.type == REG_MULTI_SZ) {
      if (!units.empty() && units.back() == 0) units.pop_back();  // the list's last terminator
    } else {
      units.resize(std::min(units.size(), units.find(u'\0')));
    }
    size_t needed = (units.size() + 1) * sizeof(WCHAR);
    // The size includes a terminator and must fit the USHORT MaximumLength.
    if (needed > 0xFFFE) return STATUS_BUFFER_TOO_SMALL;
    // A null Buffer is allocated here from paged pool with the tag. A non-null Buffer must already
    // have room.
    if (!target->Buffer) {
      auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, needed, KX_RTL_STRING_TAG));
      if (!buffer) return STATUS_NO_MEMORY;
      target->Buffer = buffer;
      target->MaximumLength = static_cast<USHORT>(needed);
    } else if (target->MaximumLength < needed) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    if (!units.empty()) memcpy(target->Buffer, units.data(), units.size() * sizeof(WCHAR));
    target->Buffer[units.size()] = 0;
    target->Length = static_cast<USHORT>(units.size() * sizeof(WCHAR));
    return STATUS_SUCCESS;
  }
  // Non-string data of 4 bytes or less is copied raw over the start of EntryContext, and
  // EntryContext is not checked for size.
  if (v.data.size() <= sizeof(ULONG)) {
    if (!v.data.empty()) memcpy(entry.EntryContext, v.data.data(), v.data.size());
    return STATUS_SUCCESS;
  }
  // Longer data goes into a buffer that starts with its own size.
  LONG declared;
  memcpy(&declared, entry.EntryContext, sizeof(declared));
  auto* out = static_cast<uint8_t*>(entry.EntryContext);
  // A negative first LONG gives the buffer size as its magnitude, and the data is copied raw. For
  // example, -6 takes up to 6 bytes.
  if (declared < 0) {
    if (-static_cast<int64_t>(declared) < static_cast<int64_t>(v.data.size())) return STATUS_BUFFER_TOO_SMALL;
    memcpy(out, v.data.data(), v.data.size());
    return STATUS_SUCCESS;
  }
  // A non-negative first LONG is the buffer size, and the buffer receives the length, the type,
  // then the data. For example, 6 bytes of data need 14, so a declared 16 fits and a declared 12
  // is too small.
  if (static_cast<uint64_t>(declared) < 2 * sizeof(ULONG) + v.data.size()) return STATUS_BUFFER_TOO_SMALL;
  ULONG length = static_cast<ULONG>(v.data.size());
  memcpy(out, &length, sizeof(length));
  memcpy(out + sizeof(ULONG), &v.type, sizeof(ULONG));
  memcpy(out + 2 * sizeof(ULONG), v.data.data(), v.data.size());
  return STATUS_SUCCESS;
}

NTSTATUS CallRoutine(const RTL_QUERY_REGISTRY_TABLE& entry, const Value& v, PVOID context) {
  std::u16string name = v.name;  // the routine gets a terminated, writable copy
  auto call = [&](ULONG type, std::vector<uint8_t> data) {
    ULONG length = static_cast<ULONG>(data.size());
    data.push_back(0);  // so that empty data still has a valid pointer
    return entry.QueryRoutine(name.data(), type, data.data(), length, context, entry.EntryContext);
  };
  // With expansion on, which is the default, each REG_MULTI_SZ string is passed separately as
  // REG_SZ with its terminator, stopping at the first failure. Because SplitList stops at an empty
  // string, strings after one are never passed.
  bool expand = !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND);
  if (v.type == REG_MULTI_SZ && expand) {
    std::vector<std::u16string> strings;
    kx::registry::tree::SplitList(v.data, &strings);
    for (const auto& one : strings)
      if (NTSTATUS s = call(REG_SZ, BytesOf(one + u'\0')); !NT_SUCCESS(s)) return s;
    return STATUS_SUCCESS;
  }
  std::vector<uint8_t> data = v.data;
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) {
    // String data is trimmed to an even length, and a null unit is appended when it does not
    // already end in one. For example, "ab" as 4 unterminated bytes becomes 6, and the reported
    // length includes the terminator.
    data.resize(data.size() & ~size_t{1});
    if (data.size() < 2 || data[data.size() - 1] || data[data.size() - 2]) data.insert(data.end(), {0, 0});
  }
  // With expansion on, REG_EXPAND_SZ is reported to the routine as REG_SZ.
  return call(v.type == REG_EXPAND_SZ && expand ? REG_SZ : v.type, std::move(data));
}

NTSTATUS RunEntry(const RTL_QUERY_REGISTRY_TABLE& entry, const std::shared_ptr<Key>& key, PVOID context) {
  bool direct = entry.Flags & RTL_QUERY_REGISTRY_DIRECT;
  // With no name, the routine is called once per value. The values are copied under the lock and
  // the routine runs without it, so the routine can call registry functions without locking the
  // non-recursive mutex a second time.
  if (!entry.Name) {
    if (direct || !entry.QueryRoutine) return STATUS_INVALID_PARAMETER;
    std::vector<Value> values;
    {
      Guard guard(kx::registry::tree::TreeLock());
      if (key && !key->deleted) values = key->values;
    }
    for (const auto& v : values)
      if (NTSTATUS s = CallRoutine(entry, v, context); !NT_SUCCESS(s)) return s;
    return STATUS_SUCCESS;
  }
  if (!direct && !entry.QueryRoutine) return STATUS_INVALID_PARAMETER;
  std::u16string name;
  if (NTSTATUS s = ReadValueName(entry.Name, &name); !NT_SUCCESS(s)) return s;
  // Type checks apply only to direct entries. The high bits of DefaultType, shifted down, give the
  // expected type, and the low bits give the default's type.
  bool typecheck = direct && (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK);
  ULONG defaultType = typecheck ? entry.DefaultType & ~RTL_QUERY_REGISTRY_TYPECHECK_MASK : entry.DefaultType;
  std::optional<Value> found = FindValue(key, name);
  if (found) {
    if (typecheck && found->type != entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)
      return STATUS_OBJECT_TYPE_MISMATCH;
  } else {
    // For a missing value, REQUIRED fails the query, and a REG_NONE default does nothing and
    // succeeds. Otherwise the default is built and handled exactly like a found value, without the
    // type check.
    if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (defaultType == REG_NONE) return STATUS_SUCCESS;
    found.emplace();
    found->name = name;
    if (NTSTATUS s = DefaultValue(entry, defaultType, &*found); !NT_SUCCESS(s)) return s;
  }
  return direct ? StoreDirect(entry, *found) : CallRoutine(entry, *found, context);
}

}  // namespace

// ---- key handles and values ----------------------------------------------------------

KX_API NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES attributes) {
  kx::internal::RequirePassive("ZwOpenKey");
  if (!keyHandle) return STATUS_INVALID_PARAMETER;
  *keyHandle = nullptr;
  std::shared_ptr<Key> key;
  // The access mask is not examined.
  if (NTSTATUS s = KeyOfAttributes(attributes, Walk::kOpen, &key, nullptr); !NT_SUCCESS(s)) return s;
  return InsertKeyHandle(std::move(key), keyHandle);
}

KX_API NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES attributes, ULONG, PUNICODE_STRING,
                            ULONG, PULONG disposition) {
  kx::internal::RequirePassive("ZwCreateKey");
  if (!keyHandle) return STATUS_INVALID_PARAMETER;
  *keyHandle = nullptr;
  std::shared_ptr<Key> key;
  bool created = false;
  // kCreateLast creates only the final component, so a missing intermediate key gives
  // OBJECT_NAME_NOT_FOUND. The class and options are not examined.
  if (NTSTATUS s = KeyOfAttributes(attributes, Walk::kCreateLast, &key, &created); !NT_SUCCESS(s)) return s;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return InsertKeyHandle(std::move(key), keyHandle);
}

KX_API NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                                KEY_VALUE_INFORMATION_CLASS informationClass, PVOID information, ULONG length,
                                PULONG resultLength) {
  kx::internal::RequirePassive("ZwQueryValueKey");
  std::u16string name;
  // The name is read before the lock is taken. A missing value gives OBJECT_NAME_NOT_FOUND, and
  // resultLength is left unset.
  if (NTSTATUS s = ReadValueName(valueName, &name); !NT_SUCCESS(s)) return s;
  auto build = [&](Key& key, Record* record) {
    Value* v = key.FindValue(name);
    return v ? ValueRecord(*v, informationClass, record) : STATUS_OBJECT_NAME_NOT_FOUND;
  };
  return DeliverFromKey(keyHandle, build, information, length, resultLength);
}

KX_API NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG, ULONG type, PVOID data,
                              ULONG dataSize) {
  kx::internal::RequirePassive("ZwSetValueKey");
  std::u16string name;
  if (NTSTATUS s = ReadValueName(valueName, &name); !NT_SUCCESS(s)) return s;
  std::shared_ptr<Key> key;
  {
    Guard guard(kx::registry::tree::TreeLock());
    // The handle is resolved under one lock and SetValue takes the lock again. SetValue's deleted
    // check catches a key deleted in between.
    if (NTSTATUS s = KeyOfHandleLocked(keyHandle, &key); !NT_SUCCESS(s)) return s;
  }
  return SetValue(key, name, type, data, dataSize);
}

KX_API NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName) {
  kx::internal::RequirePassive("ZwDeleteValueKey");
  std::u16string name;
  if (NTSTATUS s = ReadValueName(valueName, &name); !NT_SUCCESS(s)) return s;
  std::shared_ptr<Key> key;
  {
    Guard guard(kx::registry::tree::TreeLock());
    // The handle is resolved the same way as in ZwSetValueKey, with DeleteValue checking the
    // deleted flag again under its own lock.
    if (NTSTATUS s = KeyOfHandleLocked(keyHandle, &key); !NT_SUCCESS(s)) return s;
  }
  return DeleteValue(key, name);
}

KX_API NTSTATUS ZwQueryKey(HANDLE keyHandle, KEY_INFORMATION_CLASS informationClass, PVOID information,
                           ULONG length, PULONG resultLength) {
  kx::internal::RequirePassive("ZwQueryKey");
  auto build = [&](Key& key, Record* record) { return KeyRecord(key, informationClass, record); };
  return DeliverFromKey(keyHandle, build, information, length, resultLength);
}

KX_API NTSTATUS ZwEnumerateKey(HANDLE keyHandle, ULONG index, KEY_INFORMATION_CLASS informationClass,
                               PVOID information, ULONG length, PULONG resultLength) {
  kx::internal::RequirePassive("ZwEnumerateKey");
  auto build = [&](Key& key, Record* record) {
    // The index counts along the subkey map's iteration order, which adding or deleting subkeys
    // can shift.
    if (index >= key.subkeys.size()) return STATUS_NO_MORE_ENTRIES;
    return KeyRecord(*std::next(key.subkeys.begin(), index)->second, informationClass, record);
  };
  return DeliverFromKey(keyHandle, build, information, length, resultLength);
}

KX_API NTSTATUS ZwEnumerateValueKey(HANDLE keyHandle, ULONG index, KEY_VALUE_INFORMATION_CLASS informationClass,
                                    PVOID information, ULONG length, PULONG resultLength) {
  kx::internal::RequirePassive("ZwEnumerateValueKey");
  auto build = [&](Key& key, Record* record) {
    // Values are indexed in the order they were added, and deleting a value shifts every later
    // index down by one.
    if (index >= key.values.size()) return STATUS_NO_MORE_ENTRIES;
    return ValueRecord(key.values[index], informationClass, record);
  };
  return DeliverFromKey(keyHandle, build, information, length, resultLength);
}

// ---- run-time library routines ------------------------------------------------------------

KX_API NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable,
                                       PVOID context, PVOID) {
  kx::internal::RequirePassive("RtlQueryRegistryValues");
  if (!queryTable) return STATUS_INVALID_PARAMETER;
  std::shared_ptr<Key> top;
  NTSTATUS s = KeyOfRelative(relativeTo, path, Walk::kOpen, &top);
  // An OPTIONAL query of a missing key carries on with no key, so named entries see only their
  // defaults.
  if (s == STATUS_OBJECT_NAME_NOT_FOUND && (relativeTo & RTL_REGISTRY_OPTIONAL)) top = nullptr;  // reads as empty
  else if (!NT_SUCCESS(s)) return s;
  std::shared_ptr<Key> current = top;
  constexpr ULONG kEntryFlags = RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY | RTL_QUERY_REGISTRY_DIRECT;
  // The table ends at an entry with no routine, no name, and none of the SUBKEY, TOPKEY or DIRECT
  // flags.
  for (PRTL_QUERY_REGISTRY_TABLE entry = queryTable;
       entry->QueryRoutine || entry->Name || (entry->Flags & kEntryFlags); ++entry) {
    // TOPKEY and SUBKEY entries only switch the current key; they are not run themselves.
    if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) {
      current = top;
    } else if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
      std::u16string name;
      std::vector<std::u16string> parts;
      if (!entry->Name) return STATUS_INVALID_PARAMETER;
      if (s = ReadValueName(entry->Name, &name); !NT_SUCCESS(s)) return s;
      // A subkey path is always resolved from the top key, not from the current one.
      if (s = kx::registry::tree::SplitRelative(name, &parts); !NT_SUCCESS(s)) return s;
      current = nullptr;  // a missing subkey reads as empty
      if (top) {
        Guard guard(kx::registry::tree::TreeLock());
        // The walk's status is ignored on purpose: on failure, current stays null, so the entries
        // that follow read an empty key.
        if (!top->deleted) kx::registry::tree::WalkLocked(top, parts, Walk::kOpen, &current);
      }
    } else if (s = RunEntry(*entry, current, context); !NT_SUCCESS(s)) {
      return s;
    }
  }
  return STATUS_SUCCESS;
}

KX_API NTSTATUS RtlCheckRegistryKey(ULONG relativeTo, PWSTR path) {
  kx::internal::RequirePassive("RtlCheckRegistryKey");
  std::shared_ptr<Key> key;
  // Succeeds only if the key exists. In HANDLE mode it succeeds only if the handle names a live
  // key.
  return KeyOfRelative(relativeTo, path, Walk::kOpen, &key);
}

KX_API NTSTATUS RtlCreateRegistryKey(ULONG relativeTo, PWSTR path) {
  kx::internal::RequirePassive("RtlCreateRegistryKey");
  std::shared_ptr<Key> key;
  // Creates every missing component, so "A\\B" under Services creates both A and B.
  return KeyOfRelative(relativeTo, path, Walk::kCreateAll, &key);
}

KX_API NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType,
                                      PVOID valueData, ULONG valueLength) {
  kx::internal::RequirePassive("RtlWriteRegistryValue");
  std::u16string name;
  if (NTSTATUS s = ReadValueName(valueName, &name); !NT_SUCCESS(s)) return s;
  std::shared_ptr<Key> key;
  // Uses kOpen, so the key must already exist; writing never creates keys.
  if (NTSTATUS s = KeyOfRelative(relativeTo, path, Walk::kOpen, &key); !NT_SUCCESS(s)) return s;
  return SetValue(key, name, valueType, valueData, valueLength);
}

KX_API NTSTATUS RtlDeleteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName) {
  kx::internal::RequirePassive("RtlDeleteRegistryValue");
  std::u16string name;
  if (NTSTATUS s = ReadValueName(valueName, &name); !NT_SUCCESS(s)) return s;
  std::shared_ptr<Key> key;
  // The key must exist, and the value is matched by name ignoring case.
  if (NTSTATUS s = KeyOfRelative(relativeTo, path, Walk::kOpen, &key); !NT_SUCCESS(s)) return s;
  return DeleteValue(key, name);
}

// ---- control API ----------------------------------------------------------------------------

namespace kx::registry {

NTSTATUS SetValue(const std::u16string& path, const std::u16string& name, ULONG type,
                  const std::vector<uint8_t>& data) {
  std::shared_ptr<Key> key;
  // Creates the whole path before storing the value.
  if (NTSTATUS s = KeyOfPath(path, Walk::kCreateAll, &key); !NT_SUCCESS(s)) return s;
  return ::SetValue(key, name, type, data.data(), static_cast<ULONG>(data.size()));
}

NTSTATUS SetDword(const std::u16string& path, const std::u16string& name, uint32_t value) {
  std::vector<uint8_t> data(sizeof(value));
  // The value is stored in the machine's byte order as 4 bytes.
  memcpy(data.data(), &value, sizeof(value));
  return SetValue(path, name, REG_DWORD, data);
}

NTSTATUS SetString(const std::u16string& path, const std::u16string& name, const std::u16string& text, ULONG type) {
  // Adds the terminator, so "ab" is stored as 6 bytes.
  return SetValue(path, name, type, tree::BytesOf(text + u'\0'));
}

NTSTATUS SetMultiString(const std::u16string& path, const std::u16string& name,
                        const std::vector<std::u16string>& strings) {
  return SetValue(path, name, REG_MULTI_SZ, tree::JoinList(strings));
}

NTSTATUS SetBinary(const std::u16string& path, const std::u16string& name, const std::vector<uint8_t>& data) {
  return SetValue(path, name, REG_BINARY, data);
}

std::optional<Value> GetValue(const std::u16string& path, const std::u16string& name) {
  std::shared_ptr<Key> key;
  if (!NT_SUCCESS(KeyOfPath(path, Walk::kOpen, &key))) return std::nullopt;
  return FindValue(key, name);
}

std::optional<uint32_t> GetDword(const std::u16string& path, const std::u16string& name) {
  auto v = GetValue(path, name);
  // Only a REG_DWORD value of exactly 4 bytes is returned.
  if (!v || v->type != REG_DWORD || v->data.size() != sizeof(uint32_t)) return std::nullopt;
  uint32_t value;
  memcpy(&value, v->data.data(), sizeof(value));
  return value;
}

std::optional<std::u16string> GetString(const std::u16string& path, const std::u16string& name) {
  auto v = GetValue(path, name);
  if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
  std::u16string units = UnitsOf(v->data);
  // Cuts at the first null unit. An odd trailing byte was already dropped by UnitsOf.
  return units.substr(0, units.find(u'\0'));
}

std::optional<std::vector<std::u16string>> GetMultiString(const std::u16string& path, const std::u16string& name) {
  auto v = GetValue(path, name);
  if (!v || v->type != REG_MULTI_SZ) return std::nullopt;
  std::vector<std::u16string> strings;
  // Malformed lists are still returned, parsed as far as SplitList gets.
  tree::SplitList(v->data, &strings);
  return strings;
}

std::optional<std::vector<uint8_t>> GetBinary(const std::u16string& path, const std::u16string& name) {
  auto v = GetValue(path, name);
  if (!v || v->type != REG_BINARY) return std::nullopt;
  return v->data;
}

bool DeleteValue(const std::u16string& path, const std::u16string& name) {
  std::shared_ptr<Key> key;
  return NT_SUCCESS(KeyOfPath(path, Walk::kOpen, &key)) && NT_SUCCESS(::DeleteValue(key, name));
}

bool DeleteKey(const std::u16string& path) {
  std::vector<std::u16string> parts;
  // An empty parts list means the root itself, which cannot be deleted. The hives can be.
  if (!NT_SUCCESS(tree::SplitAbsolute(path, &parts)) || parts.empty()) return false;
  std::u16string last = internal::Upcase(parts.back());
  parts.pop_back();
  // The lock is held from the walk through the unlink, so no other caller sees the key half
  // removed.
  Guard guard(tree::TreeLock());
  std::shared_ptr<Key> parent;
  if (!NT_SUCCESS(tree::WalkLocked(tree::Root(), parts, Walk::kOpen, &parent))) return false;
  auto it = parent->subkeys.find(last);
  if (it == parent->subkeys.end()) return false;
  // The subtree is flagged before it is unlinked, so open handles to any of its keys start
  // reporting KEY_DELETED.
  MarkDeleted(*it->second);
  parent->subkeys.erase(it);
  parent->lastWrite = tree::Now();
  return true;
}

bool KeyExists(const std::u16string& path) {
  std::shared_ptr<Key> key;
  return NT_SUCCESS(KeyOfPath(path, Walk::kOpen, &key));
}

NTSTATUS CreateKey(const std::u16string& path) {
  std::shared_ptr<Key> key;
  return KeyOfPath(path, Walk::kCreateAll, &key);
}

std::vector<std::u16string> Subkeys(const std::u16string& path) {
  std::shared_ptr<Key> key;
  std::vector<std::u16string> names;
  if (!NT_SUCCESS(KeyOfPath(path, Walk::kOpen, &key))) return names;
  Guard guard(tree::TreeLock());
  // KeyOfPath released the lock, so the deleted flag is checked again now that the lock is held.
  if (key->deleted) return names;
  for (const auto& [upper, sub] : key->subkeys) names.push_back(sub->name);
  return names;
}

std::vector<Value> Values(const std::u16string& path) {
  std::shared_ptr<Key> key;
  if (!NT_SUCCESS(KeyOfPath(path, Walk::kOpen, &key))) return {};
  Guard guard(tree::TreeLock());
  // As in Subkeys, the deleted flag is checked again under the lock; a deleted key yields no
  // values.
  return key->deleted ? std::vector<Value>{} : key->values;
}

HANDLE OpenKeyHandle(const std::u16string& path, bool create, NTSTATUS* status) {
  std::shared_ptr<Key> key;
  HANDLE handle = nullptr;
  // On failure, the returned handle is null and *status, if given, holds the reason.
  NTSTATUS s = KeyOfPath(path, create ? Walk::kCreateAll : Walk::kOpen, &key);
  if (NT_SUCCESS(s)) s = InsertKeyHandle(std::move(key), &handle);
  if (status) *status = s;
  return handle;
}

void Clear() {
  Guard guard(tree::TreeLock());
  // Flags the whole old tree as deleted so outstanding handles fail, then installs a root with
  // empty Machine and User hives.
  MarkDeleted(*tree::Root());
  tree::RootSlot() = tree::FreshRoot();
}

}  // namespace kx::registry
