// The version-info calls over the version block a file carries.
#include <unistd.h>

#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/user/mfc/afx_internal.h"
#include "platform/user/mfc/afxver.h"

namespace {

// The file a name means (see afxver.h); empty when none.
std::string ResolveFile(LPCWSTR fileName) {
  if (!fileName || !*fileName) return {};
  std::string name = afx::internal::Utf8(fileName);
  if (name.find('/') != std::string::npos) return name;
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  if (name != afx::internal::ProgramName()) return {};
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

uint32_t Read16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }
uint32_t Read32(const uint8_t* p) { return Read16(p) | (Read16(p + 2) << 16); }

// The first well-formed version block in the file: its key, sizes and signature
// must all agree, so stray bytes that spell the key do not count.
bool FindBlock(const std::string& path, std::vector<uint8_t>* block) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The key is spelled out at run time so that this code's own bytes never hold it.
  const char* narrow = "VS_VERSION_INFO";
  uint8_t key[32] = {};
  for (size_t i = 0; narrow[i]; ++i) key[2 * i] = static_cast<uint8_t>(narrow[i]);
  const size_t keyBytes = 32;  // 15 characters and the terminator
  for (size_t at = 6; at + keyBytes + 2 + sizeof(VS_FIXEDFILEINFO) <= file.size(); ++at) {
    if (file[at] != 'V' || std::memcmp(&file[at], key, keyBytes) != 0) continue;
    const uint8_t* start = &file[at - 6];
    uint32_t length = Read16(start), valueLength = Read16(start + 2);
    if (valueLength != sizeof(VS_FIXEDFILEINFO) || length < afx::kVersionBlockSize ||
        static_cast<size_t>(start - file.data()) + length > file.size() || Read32(start + 40) != VS_FFI_SIGNATURE) {
      continue;
    }
    block->assign(start, start + length);
    return true;
  }
  return false;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle) {
  if (handle) *handle = 0;
  std::vector<uint8_t> block;
  std::string path = ResolveFile(fileName);
  return !path.empty() && FindBlock(path, &block) ? static_cast<DWORD>(block.size()) : 0;
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD length, void* data) {
  std::vector<uint8_t> block;
  std::string path = ResolveFile(fileName);
  if (!data || path.empty() || !FindBlock(path, &block) || length < block.size()) return FALSE;
  std::memcpy(data, block.data(), block.size());
  return TRUE;
}

BOOL VerQueryValueW(const void* block, LPCWSTR subBlock, void** buffer, UINT* length) {
  if (!block || !subBlock || !buffer || !length || std::wcscmp(subBlock, L"\\") != 0) return FALSE;
  const auto* bytes = static_cast<const uint8_t*>(block);
  if (Read16(bytes) < afx::kVersionBlockSize || Read16(bytes + 2) != sizeof(VS_FIXEDFILEINFO) ||
      Read32(bytes + 40) != VS_FFI_SIGNATURE) {
    return FALSE;
  }
  *buffer = const_cast<uint8_t*>(bytes + 40);
  *length = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}
