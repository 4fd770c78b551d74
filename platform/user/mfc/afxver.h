// Version resources: the version-info calls, and the block a program embeds.
//
// A file's version resource is a version block stored in the file's bytes: the
// UTF-16LE key "VS_VERSION_INFO" with its fixed file information. A bare name
// ("qmtool.exe") is looked up as the system's module search would find a program
// in its own directory: it means the running program's own file when the program
// carries that name (without ".exe"); any other bare name has no resource. A name
// with a '/' is taken as a path.
#pragma once

#include <array>
#include <cstdint>

#include "platform/user/mfc/afxwin.h"

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

// The size of the file's version block, 0 when it has none (or cannot be read).
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle);
// Copies the block into `data` (at most `length` bytes); FALSE when the file has
// none or `length` is short of it.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, void* data);
// Sub-block "\" gives the VS_FIXEDFILEINFO inside `block`; FALSE for any other
// sub-block or a block that does not hold one.
BOOL VerQueryValueW(const void* block, LPCWSTR subBlock, void** buffer, UINT* length);

namespace afx {

// The version block of file and product version a.b.c.d: wLength, wValueLength,
// wType, the key "VS_VERSION_INFO" (UTF-16LE, NUL-terminated), padding to 32 bits,
// then the fixed information.
inline constexpr size_t kVersionBlockSize = 40 + sizeof(VS_FIXEDFILEINFO);
constexpr std::array<uint8_t, kVersionBlockSize> VersionBlock(WORD a, WORD b, WORD c, WORD d) {
  std::array<uint8_t, kVersionBlockSize> out{};
  auto put16 = [&](size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  put16(0, kVersionBlockSize);
  put16(2, sizeof(VS_FIXEDFILEINFO));
  put16(4, 0);  // binary value
  const char key[] = "VS_VERSION_INFO";
  for (size_t i = 0; i < sizeof(key); ++i) put16(6 + 2 * i, static_cast<uint8_t>(key[i]));
  const uint32_t ms = (uint32_t{a} << 16) | b, ls = (uint32_t{c} << 16) | d;
  const uint32_t fixed[13] = {VS_FFI_SIGNATURE, VS_FFI_STRUCVERSION, ms, ls, ms, ls, 0x3F, 0, 0x40004, 1, 0, 0, 0};
  for (size_t i = 0; i < 13; ++i) put32(40 + 4 * i, fixed[i]);
  return out;
}

}  // namespace afx
