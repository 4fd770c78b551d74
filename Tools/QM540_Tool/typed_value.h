// Numbers typed into the service pages' edit fields, read as wcstol reads them
// (leading blanks, in base 16 an optional 0x prefix, then the leading digits of the
// base) but checked: no digits, or a value outside the field's range, gives no value.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/user/mfc/afxwin.h"

std::optional<int64_t> TypedValue(const CString& text, int base, int64_t minimum, int64_t maximum);
