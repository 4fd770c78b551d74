// Numbers typed into the service pages' edit fields: blanks around them, in base 16 an
// optional 0x or 0X prefix, then only digits of the base. Text without digits, with
// any other character, or a value outside the field's range gives no value.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/user/mfc/afxwin.h"

std::optional<int64_t> TypedValue(const CString& text, int base, int64_t minimum, int64_t maximum);

// A box's text as a hexadecimal byte (00 to FF); without one, `problem` says so,
// naming the box by `label`.
std::optional<uint8_t> TypedHexByte(const CString& text, LPCWSTR label, CString* problem);
