// Text conversions user-mode programs share: UTF-16 (the host's strings) to this
// platform's wide strings and back, and wide strings to UTF-8 for files and the
// terminal. A lone surrogate (or a value beyond U+10FFFF) becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kx::user {

std::wstring WideFromUtf16(std::u16string_view text);
std::u16string Utf16FromWide(std::wstring_view text);
std::string Utf8FromWide(std::wstring_view text);

}  // namespace kx::user
