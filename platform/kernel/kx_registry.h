// Control of the registry for the host, the layer's other parts and tests (not for
// the driver). Paths are absolute kernel paths ("\Registry\Machine\..."), names
// compare without regard to case, and every call is safe from any thread. Setters
// create the keys they need and return STATUS_SUCCESS or why the path was refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/registry.h"

namespace kx::registry {

struct Value {
  std::u16string name;  // empty: the key's default value
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
};

NTSTATUS SetValue(const std::u16string& path, const std::u16string& name, ULONG type,
                  const std::vector<uint8_t>& data);
NTSTATUS SetDword(const std::u16string& path, const std::u16string& name, uint32_t value);
// REG_SZ or REG_EXPAND_SZ; the stored data carries the terminator.
NTSTATUS SetString(const std::u16string& path, const std::u16string& name, const std::u16string& text,
                   ULONG type = REG_SZ);
NTSTATUS SetMultiString(const std::u16string& path, const std::u16string& name,
                        const std::vector<std::u16string>& strings);
NTSTATUS SetBinary(const std::u16string& path, const std::u16string& name, const std::vector<uint8_t>& data);

std::optional<Value> GetValue(const std::u16string& path, const std::u16string& name);
// Each getter reads only its own type: REG_DWORD of 4 bytes; REG_SZ or REG_EXPAND_SZ
// up to the first null; REG_MULTI_SZ; REG_BINARY.
std::optional<uint32_t> GetDword(const std::u16string& path, const std::u16string& name);
std::optional<std::u16string> GetString(const std::u16string& path, const std::u16string& name);
std::optional<std::vector<std::u16string>> GetMultiString(const std::u16string& path, const std::u16string& name);
std::optional<std::vector<uint8_t>> GetBinary(const std::u16string& path, const std::u16string& name);

// Returns false when there was nothing to delete.
bool DeleteValue(const std::u16string& path, const std::u16string& name);
// Deletes the key and everything below it; handles still open on them then get
// STATUS_KEY_DELETED. "\Registry" itself cannot be deleted.
bool DeleteKey(const std::u16string& path);
bool KeyExists(const std::u16string& path);
NTSTATUS CreateKey(const std::u16string& path);
// Subkey names in name order; values in the order they were first set. Empty for a
// missing key.
std::vector<std::u16string> Subkeys(const std::u16string& path);
std::vector<Value> Values(const std::u16string& path);

// A key handle for ZwClose and the Zw* calls, for the layer's own mappings (device
// and interface keys). With `create`, missing keys on the path are created. NULL
// with *status set when the key is missing or the path is refused. `status` may be
// NULL.
HANDLE OpenKeyHandle(const std::u16string& path, bool create, NTSTATUS* status);

// The registry as text, one line per key ("[\Registry\...]") and per value
// ("name"=type:data, @ for the default value; types dword, qword, sz, expand_sz,
// multi_sz, binary and hex(T) for data kept as raw bytes of type T). Load merges the file into the registry: its keys are created and its
// values set over any of the same name. A file that cannot be read or a malformed
// line leaves the registry as it was; `error` then says "file:line: what".
bool Save(const std::string& file, std::string* error = nullptr);
bool Load(const std::string& file, std::string* error = nullptr);
// Back to an empty tree (\Registry with Machine and User); open handles then get
// STATUS_KEY_DELETED.
void Clear();

}  // namespace kx::registry
