/*
 * Reads a typed number of any base up to 36, within the caller's range; TypedHexByte applies it
 * with base 16 and range 00 to FF, and on failure writes a message for the caller.
 */
#include "Tools/QM540_Tool/typed_value.h"

std::optional<int64_t> TypedValue(const CString& text, int base, int64_t minimum, int64_t maximum) {
  const wchar_t* p = text.GetString();
  while (*p == L' ' || *p == L'\t') ++p;
  if (base == 16 && p[0] == L'0' && (p[1] == L'x' || p[1] == L'X')) p += 2;
  int64_t value = 0;
  bool digits = false;
  for (; *p; ++p) {
    // Letters count from 10 in either case, and any other character maps to `base`, so the digit
    // test ends the scan: in base 16, 'g' is 16 and stops it.
    int digit = *p >= L'0' && *p <= L'9'   ? *p - L'0'
                : *p >= L'a' && *p <= L'z' ? *p - L'a' + 10
                : *p >= L'A' && *p <= L'Z' ? *p - L'A' + 10
                                           : base;
    if (digit >= base) break;
    digits = true;
    // Past the range already: more digits only make it larger.
    if (value <= maximum) value = value * base + digit;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  // "12zz" or "0x" is no number, and "1,5" not a whole one.
  if (!digits || *p || value < minimum || value > maximum) return std::nullopt;
  return value;
}

std::optional<uint8_t> TypedHexByte(const CString& text, LPCWSTR label, CString* problem) {
  std::optional<int64_t> value = TypedValue(text, 16, 0, 0xFF);
  if (!value) {
    // `problem` must not be null; it is written only on failure.
    problem->Format(L"%ls: \"%ls\" is not a hexadecimal byte (00 to FF)", label, text.GetString());
    return std::nullopt;
  }
  return static_cast<uint8_t>(*value);
}
