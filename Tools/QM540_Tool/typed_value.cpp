#include "Tools/QM540_Tool/typed_value.h"

#include <cwctype>

std::optional<int64_t> TypedValue(const CString& text, int base, int64_t minimum, int64_t maximum) {
  const wchar_t* p = text.GetString();
  while (*p && std::iswspace(static_cast<wint_t>(*p))) ++p;
  // Base 16 takes a "0x" or "0X" before its digits, as wcstol does; a prefix with no
  // hex digit after it is the number 0 followed by other text.
  if (base == 16 && p[0] == L'0' && (p[1] == L'x' || p[1] == L'X') && std::iswxdigit(static_cast<wint_t>(p[2]))) {
    p += 2;
  }
  int64_t value = 0;
  bool digits = false;
  for (; *p; ++p) {
    int digit = *p >= L'0' && *p <= L'9'   ? *p - L'0'
                : *p >= L'a' && *p <= L'z' ? *p - L'a' + 10
                : *p >= L'A' && *p <= L'Z' ? *p - L'A' + 10
                                           : base;
    if (digit >= base) break;
    digits = true;
    // Past the range already: more digits only make it larger.
    if (value <= maximum) value = value * base + digit;
  }
  if (!digits || value < minimum || value > maximum) return std::nullopt;
  return value;
}
