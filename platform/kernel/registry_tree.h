// The registry's tree, shared by the kernel calls (registry.cpp) and the text form
// (registry_text.cpp). Everything here is guarded by TreeLock().
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/kx_registry.h"

namespace kx::registry::tree {

struct Key {
  std::u16string name;  // as created
  std::map<std::u16string, std::shared_ptr<Key>> subkeys;  // by upper-case name
  std::vector<Value> values;                               // in the order first set
  LONGLONG lastWrite = 0;
  bool deleted = false;

  Value* FindValue(std::u16string_view valueName);
};

std::mutex& TreeLock();
// The "\Registry" key (locked).
std::shared_ptr<Key> Root();

// A path below "\Registry" as its parts; STATUS_OBJECT_NAME_INVALID for an empty
// part, one longer than 255 characters or one with a control character.
NTSTATUS SplitRelative(std::u16string_view path, std::vector<std::u16string>* parts);
// "\Registry\a\b" as {a, b}; a path outside "\Registry": STATUS_OBJECT_PATH_NOT_FOUND.
NTSTATUS SplitAbsolute(std::u16string_view path, std::vector<std::u16string>* parts);

enum class Walk { kOpen, kCreateLast, kCreateAll };
// Locked. Follows `parts` from `from`, creating keys as `mode` allows.
NTSTATUS WalkLocked(std::shared_ptr<Key> from, const std::vector<std::u16string>& parts, Walk mode,
                    std::shared_ptr<Key>* out, bool* created = nullptr);
// Locked.
void SetValueLocked(Key& key, const std::u16string& name, ULONG type, std::vector<uint8_t> data);

// The system time, for LastWriteTime.
LONGLONG Now();

// Value data as UTF-16 code units (an odd last byte is dropped) and back.
std::u16string UnitsOf(const std::vector<uint8_t>& data);
std::vector<uint8_t> BytesOf(std::u16string_view units);
// The strings of REG_MULTI_SZ data, up to the empty one that ends the list (or the
// end of the data); returns whether the data is exactly JoinList of them.
bool SplitList(const std::vector<uint8_t>& data, std::vector<std::u16string>* strings);
std::vector<uint8_t> JoinList(const std::vector<std::u16string>& strings);

}  // namespace kx::registry::tree
