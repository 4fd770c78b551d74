// Text helpers for the layer and the host (not for the driver): UTF-8 <-> UTF-16,
// and reading the kernel's counted and terminated strings with their lengths checked.
#pragma once

#include <string>
#include <string_view>

#include "platform/kernel/types.h"

namespace kx {

// A lone surrogate is carried through as its three-byte form, so any UTF-16 text
// survives the round trip; a byte sequence that is not UTF-8 reads as U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace kx

namespace kx::internal {

// A counted string the caller handed in: NULL reads as empty; an odd length, a
// length above the maximum, or a NULL buffer with a length gives
// STATUS_INVALID_PARAMETER.
NTSTATUS ReadCountedString(const UNICODE_STRING* string, std::u16string* out);
// A terminated string: STATUS_INVALID_PARAMETER when no terminator comes within
// `maxCharacters` (the longest a counted string can be, by default).
NTSTATUS ReadTerminatedString(PCWSTR string, std::u16string* out, size_t maxCharacters = 32767);

std::u16string Upcase(std::u16string_view text);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace kx::internal
