// Run-time library: counted strings, GUID strings, bounded formatted printing, and
// the layer's text helpers.

#include "platform/kernel/rtl.h"

#include <cstdarg>
#include <cstdint>
#include <type_traits>

#include "platform/kernel/kx_text.h"

namespace {

// Example: 32766 characters are 65532 bytes of Length, and the terminator brings MaximumLength to
// 65534.
constexpr size_t kMaxCountedChars = 0xFFFC / sizeof(WCHAR);  // keeps Length + terminator in a USHORT

// Narrow text is one byte per character: bytes map to code units of the same value.
WCHAR ToUnit(WCHAR c) { return c; }
// Goes through unsigned char, so byte 0xE9 becomes unit 0x00E9 rather than a sign-extended 0xFFE9.
WCHAR ToUnit(char c) { return static_cast<unsigned char>(c); }
template <class C>
C FromUnit(WCHAR unit) {
  // A narrow target cannot hold a unit above 0xFF, so such a unit becomes '?': 0x00E9 stays, while
  // 0x20AC becomes '?'.
  if constexpr (sizeof(C) == 1) return static_cast<C>(unit <= 0xFF ? unit : '?');
  else return unit;
}

template <class C>
size_t BoundedLength(const C* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

// Length must be even and within MaximumLength. A null Buffer is allowed only with MaximumLength
// 0, which forces Length to 0 as well.
bool ValidCounted(const UNICODE_STRING* s) {
  return (s->Length % 2) == 0 && s->Length <= s->MaximumLength && (s->Buffer || s->MaximumLength == 0);
}

const char kHexDigits[] = "0123456789ABCDEF";

// ---- formatted printing ------------------------------------------------------------
// Collects output up to a capacity and remembers whether anything was cut.
template <class C>
struct Sink {
  // `count` units have been written, at most `capacity`. `cut` is set by the first unit that did
  // not fit, and it stops Repeat and the Format loop.
  C* out;
  size_t capacity;
  size_t count = 0;
  bool cut = false;

  bool Full() const { return count >= capacity; }
  void Put(WCHAR unit) {
    if (Full()) {
      cut = true;
      return;
    }
    out[count++] = FromUnit<C>(unit);
  }
  void Repeat(WCHAR unit, int64_t n) {
    for (; n > 0 && !cut; --n) Put(unit);
  }
};

enum class Size { kDefault, kChar, kShort, kLong, kLongLong, kInt32, kPointer, kWide };

// A precision of -1 means none was given. Width is never negative: a negative * width becomes
// `left`.
struct Spec {
  bool left = false, plus = false, space = false, alternate = false, zero = false;
  int64_t width = 0;
  int64_t precision = -1;
  Size size = Size::kDefault;
};

template <class C>
void PutPadded(Sink<C>& sink, const Spec& spec, int64_t length, auto&& emit) {
  if (!spec.left) sink.Repeat(' ', spec.width - length);
  emit();
  if (spec.left) sink.Repeat(' ', spec.width - length);
}

// Digits are collected least significant first and emitted in reverse, after the sign or 0x prefix
// and the zeros. Example: %#06x with 0x1F gives digits f,1, prefix 0x and length 4; the zero flag
// and width 6 add two zeros, giving 0x001f.
template <class C>
void PutInteger(Sink<C>& sink, Spec spec, uint64_t magnitude, bool negative, unsigned base, bool upper,
                bool signedType) {
  char digits[24];
  int n = 0;
  const char* set = upper ? kHexDigits : "0123456789abcdef";
  for (uint64_t v = magnitude; v; v /= base) digits[n++] = set[v % base];
  // Precision is a minimum count of digits. With precision 0, a zero value prints no digits at
  // all.
  int64_t zeros = spec.precision > n ? spec.precision - n : 0;
  if (spec.precision < 0 && n == 0) zeros = 1;  // a plain 0 still prints one digit
  char prefix[2];
  int prefixLength = 0;
  if (signedType && negative) prefix[prefixLength++] = '-';
  else if (signedType && spec.plus) prefix[prefixLength++] = '+';
  else if (signedType && spec.space) prefix[prefixLength++] = ' ';
  // The 0x or 0X prefix is added only for a nonzero value.
  if (spec.alternate && base == 16 && magnitude != 0) {
    prefix[prefixLength++] = '0';
    prefix[prefixLength++] = upper ? 'X' : 'x';
  }
  // The octal # form needs a leading 0. For 8, the digits are 1,0 with digits[n-1] equal to '1',
  // so one zero is added and the output is 010. A value already led by a zero, or a precision that
  // adds zeros, gets none.
  if (spec.alternate && base == 8 && zeros == 0 && (n == 0 || digits[n - 1] != '0')) zeros = 1;
  int64_t length = prefixLength + zeros + n;
  // The zero flag counts only without '-' and without a precision. The zeros go after the prefix,
  // so a sign stays in front.
  if (spec.zero && !spec.left && spec.precision < 0 && spec.width > length) {
    zeros += spec.width - length;
    length = spec.width;
  }
  PutPadded(sink, spec, length, [&] {
    for (int i = 0; i < prefixLength; ++i) sink.Put(prefix[i]);
    sink.Repeat('0', zeros);
    while (n > 0) sink.Put(digits[--n]);
  });
}

template <class C, class S>
void PutString(Sink<C>& sink, const Spec& spec, const S* text) {
  // A null pointer prints as (null), in the string's own character width.
  static const S kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
  if (!text) text = kNull;
  // A precision caps the characters read as well as those written, so a buffer without a
  // terminator can be printed with %.*s.
  size_t max = spec.precision >= 0 ? static_cast<size_t>(spec.precision) : SIZE_MAX;
  int64_t length = static_cast<int64_t>(BoundedLength(text, max));
  PutPadded(sink, spec, length, [&] {
    for (int64_t i = 0; i < length && !sink.cut; ++i) sink.Put(ToUnit(text[i]));
  });
}

// Formats `format` into `sink`. Returns STATUS_INVALID_PARAMETER for a conversion
// it does not know, STATUS_BUFFER_OVERFLOW when the sink cut the result.
template <class C>
NTSTATUS Format(Sink<C>& sink, const C* format, va_list args) {
  // Plain %s and %c mean the format's own character width, and %S and %C mean the other one,
  // unless an h, l or w size says otherwise.
  constexpr bool kWideDefault = sizeof(C) == sizeof(WCHAR);
  va_list ap;
  // Arguments are read from a copy, so the caller's va_list is left as it was.
  va_copy(ap, args);
  auto digitsAt = [](const C*& p) {
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      // Digits past 2^40 are consumed but no longer added, so a huge width cannot overflow.
      if (v < (int64_t{1} << 40)) v = v * 10 + (*p - '0');
      ++p;
    }
    return v;
  };
  NTSTATUS status = STATUS_SUCCESS;
  for (const C* p = format; *p && !sink.cut; ++p) {
    if (*p != '%') {
      sink.Put(ToUnit(*p));
      continue;
    }
    ++p;
    Spec spec;
    for (;; ++p) {
      if (*p == '-') spec.left = true;
      else if (*p == '+') spec.plus = true;
      else if (*p == ' ') spec.space = true;
      else if (*p == '#') spec.alternate = true;
      else if (*p == '0') spec.zero = true;
      else break;
    }
    if (*p == '*') {
      // %*d with -5 left-justifies in a width of 5.
      int w = va_arg(ap, int);
      if (w < 0) spec.left = true;
      spec.width = w < 0 ? -static_cast<int64_t>(w) : w;
      ++p;
    } else {
      spec.width = digitsAt(p);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        int v = va_arg(ap, int);
        // A negative * precision counts as none given.
        spec.precision = v < 0 ? -1 : v;
        ++p;
      } else {
        spec.precision = digitsAt(p);
      }
    }
    // Size prefixes are hh, h, ll, l, w, I64 and I32, and I, z or t for pointer size; j reads as
    // long long. Any other letter is left for the conversion switch.
    if (p[0] == 'h' && p[1] == 'h') spec.size = Size::kChar, p += 2;
    else if (p[0] == 'h') spec.size = Size::kShort, p += 1;
    else if (p[0] == 'l' && p[1] == 'l') spec.size = Size::kLongLong, p += 2;
    else if (p[0] == 'l') spec.size = Size::kLong, p += 1;
    else if (p[0] == 'w') spec.size = Size::kWide, p += 1;
    else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') spec.size = Size::kLongLong, p += 3;
    else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') spec.size = Size::kInt32, p += 3;
    else if (p[0] == 'I' || p[0] == 'z' || p[0] == 't') spec.size = Size::kPointer, p += 1;
    else if (p[0] == 'j') spec.size = Size::kLongLong, p += 1;

    // l or w forces wide text and h forces narrow. Otherwise the result is `defaultWide`, which
    // the cases below work out from the letter's case and the format's width.
    auto wideText = [&](bool defaultWide) {
      if (spec.size == Size::kLong || spec.size == Size::kWide) return true;
      if (spec.size == Size::kShort) return false;
      return defaultWide;
    };
    auto fetchSigned = [&]() -> int64_t {
      switch (spec.size) {
        case Size::kChar: return static_cast<signed char>(va_arg(ap, int));
        case Size::kShort: return static_cast<short>(va_arg(ap, int));
        case Size::kLongLong: return va_arg(ap, long long);
        case Size::kPointer: return va_arg(ap, intptr_t);
        default: return va_arg(ap, int);  // the kernel's long is 32 bits
      }
    };
    auto fetchUnsigned = [&]() -> uint64_t {
      switch (spec.size) {
        case Size::kChar: return static_cast<unsigned char>(va_arg(ap, unsigned));
        case Size::kShort: return static_cast<unsigned short>(va_arg(ap, unsigned));
        case Size::kLongLong: return va_arg(ap, unsigned long long);
        case Size::kPointer: return va_arg(ap, uintptr_t);
        default: return va_arg(ap, unsigned);
      }
    };

    switch (*p) {
      case '%':
        sink.Put('%');
        break;
      case 'd':
      case 'i': {
        int64_t v = fetchSigned();
        // 0 - (uint64_t)v gives the magnitude of the most negative value, 2^63, without signed
        // overflow.
        uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        PutInteger(sink, spec, magnitude, v < 0, 10, false, true);
        break;
      }
      case 'u': PutInteger(sink, spec, fetchUnsigned(), false, 10, false, false); break;
      case 'o': PutInteger(sink, spec, fetchUnsigned(), false, 8, false, false); break;
      case 'x': PutInteger(sink, spec, fetchUnsigned(), false, 16, false, false); break;
      case 'X': PutInteger(sink, spec, fetchUnsigned(), false, 16, true, false); break;
      case 'p': {
        // Pointers print as upper-case hex, padded to the pointer's full width with no 0x: 16
        // digits on a 64-bit build.
        Spec pointer = spec;
        pointer.precision = 2 * sizeof(void*);
        pointer.alternate = false;
        PutInteger(sink, pointer, reinterpret_cast<uintptr_t>(va_arg(ap, void*)), false, 16, true, false);
        break;
      }
      case 'c':
      case 'C': {
        int v = va_arg(ap, int);
        // In a narrow format, %c is narrow and %C is wide. In a wide format, %c is wide and %C is
        // narrow. A wide unit is taken as is, and a narrow one goes through ToUnit.
        WCHAR unit = wideText((*p == 'c') == kWideDefault) ? static_cast<WCHAR>(v)
                                                           : ToUnit(static_cast<char>(v));
        PutPadded(sink, spec, 1, [&] { sink.Put(unit); });
        break;
      }
      case 's':
      case 'S':
        if (wideText((*p == 's') == kWideDefault)) PutString(sink, spec, va_arg(ap, const WCHAR*));
        else PutString(sink, spec, va_arg(ap, const char*));
        break;
      default:  // also a format that ends inside a conversion
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    if (status != STATUS_SUCCESS) break;
  }
  va_end(ap);
  // STATUS_BUFFER_OVERFLOW is reported only when no conversion failed. Output written up to the
  // failure or the cut stays in the sink.
  if (status == STATUS_SUCCESS && sink.cut) status = STATUS_BUFFER_OVERFLOW;
  return status;
}

// A capacity of zero leaves no room even for the terminator. The upper bound is NTSTRSAFE_MAX_CCH.
bool ValidCch(const void* destination, size_t characters) {
  return destination && characters != 0 && characters <= NTSTRSAFE_MAX_CCH;
}

template <class C>
NTSTATUS PrintTerminated(C* destination, size_t characters, const C* format, va_list args) {
  if (!ValidCch(destination, characters)) return STATUS_INVALID_PARAMETER;
  if (!format) {
    destination[0] = 0;
    return STATUS_INVALID_PARAMETER;
  }
  // One unit is held back for the terminator. Example: 4 characters and %d with 12345 give 123, a
  // terminator and STATUS_BUFFER_OVERFLOW. An unknown conversion leaves an empty string.
  Sink<C> sink{destination, characters - 1};
  NTSTATUS status = Format(sink, format, args);
  destination[status == STATUS_INVALID_PARAMETER ? 0 : sink.count] = 0;
  return status;
}

NTSTATUS PrintCounted(PUNICODE_STRING destination, const WCHAR* format, va_list args) {
  if (!destination || !ValidCounted(destination) || !format) return STATUS_INVALID_PARAMETER;
  // The counted form reserves no terminator. Output may fill MaximumLength, Length is set in
  // bytes, and the buffer is not terminated.
  Sink<WCHAR> sink{destination->Buffer, destination->MaximumLength / sizeof(WCHAR)};
  NTSTATUS status = Format(sink, format, args);
  destination->Length = status == STATUS_INVALID_PARAMETER ? 0 : static_cast<USHORT>(sink.count * sizeof(WCHAR));
  return status;
}

template <class C>
NTSTATUS CopyTerminated(C* destination, size_t characters, const C* source) {
  if (!ValidCch(destination, characters)) return STATUS_INVALID_PARAMETER;
  if (!source) {
    destination[0] = 0;
    return STATUS_INVALID_PARAMETER;
  }
  size_t i = 0;
  for (; i + 1 < characters && source[i]; ++i) destination[i] = source[i];
  bool cut = source[i] != 0;
  destination[i] = 0;
  return cut ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

template <class C>
NTSTATUS TerminatedLength(const C* string, size_t maxBytes, size_t* length) {
  if (length) *length = 0;
  size_t characters = maxBytes / sizeof(C);
  if (!ValidCch(string, characters)) return STATUS_INVALID_PARAMETER;
  size_t n = BoundedLength(string, characters);
  if (n == characters) return STATUS_INVALID_PARAMETER;
  if (length) *length = n * sizeof(C);
  return STATUS_SUCCESS;
}

template <class C>
void PutHex(C* out, uint64_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i, value >>= 4) out[i] = static_cast<C>(kHexDigits[value & 0xF]);
}

int HexValue(WCHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Converts between the two counted forms, one character for one.
template <class To, class From>
NTSTATUS ConvertCounted(To* destination, const From* source, BOOLEAN allocate) {
  if (!destination || !source) return STATUS_INVALID_PARAMETER;
  constexpr size_t kFromUnit = sizeof(*source->Buffer), kToUnit = sizeof(*destination->Buffer);
  if (source->Length % kFromUnit || source->Length > source->MaximumLength ||
      (!source->Buffer && source->Length))
    return STATUS_INVALID_PARAMETER;
  size_t characters = source->Length / kFromUnit;
  size_t bytes = characters * kToUnit;
  // The converted text plus its terminator must fit a USHORT. An ANSI source of 32767 bytes needs
  // 65534 + 2 bytes and fails, while one of 32766 bytes needs 65534 and fits.
  if (bytes + kToUnit > 0xFFFF) return STATUS_INVALID_PARAMETER_2;
  if (allocate) {
    auto* buffer = static_cast<decltype(destination->Buffer)>(
        ExAllocatePoolWithTag(PagedPool, bytes + kToUnit, KX_RTL_STRING_TAG));
    if (!buffer) return STATUS_NO_MEMORY;
    destination->Buffer = buffer;
    destination->MaximumLength = static_cast<USHORT>(bytes + kToUnit);
  } else if (destination->MaximumLength < bytes || (!destination->Buffer && bytes)) {
    return STATUS_BUFFER_OVERFLOW;
  }
  using ToChar = std::remove_pointer_t<decltype(destination->Buffer)>;
  // Unicode to ANSI maps units above 0xFF to '?'. ANSI to Unicode keeps each byte's value.
  for (size_t i = 0; i < characters; ++i) destination->Buffer[i] = FromUnit<ToChar>(ToUnit(source->Buffer[i]));
  destination->Length = static_cast<USHORT>(bytes);
  if (destination->MaximumLength >= bytes + kToUnit) destination->Buffer[characters] = 0;
  return STATUS_SUCCESS;
}

// memmove lets `units` overlap the destination's buffer, as when a string is appended to itself.
// The terminator is added only when a unit of room is left after the new Length.
NTSTATUS AppendUnits(PUNICODE_STRING destination, const WCHAR* units, size_t bytes) {
  if (!destination || !ValidCounted(destination)) return STATUS_INVALID_PARAMETER;
  if (bytes == 0) return STATUS_SUCCESS;
  if (destination->Length + bytes > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  memmove(destination->Buffer + destination->Length / 2, units, bytes);
  destination->Length = static_cast<USHORT>(destination->Length + bytes);
  if (destination->Length + 2u <= destination->MaximumLength) destination->Buffer[destination->Length / 2] = 0;
  return STATUS_SUCCESS;
}

}  // namespace

// ---- memory and counted strings ----------------------------------------------------

KX_API SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T bytes) {
  // Returns the count of leading bytes that match, so a result equal to `bytes` means the blocks
  // are equal.
  auto* x = static_cast<const UCHAR*>(a);
  auto* y = static_cast<const UCHAR*>(b);
  SIZE_T n = 0;
  while (n < bytes && x[n] == y[n]) ++n;
  return n;
}

KX_API void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  // The string points at `source` and owns nothing. A null source gives an empty string with a
  // null Buffer. A longer source is counted only up to kMaxCountedChars.
  if (!destination) return;
  size_t n = source ? BoundedLength(source, kMaxCountedChars) : 0;
  destination->Buffer = const_cast<PWSTR>(source);
  destination->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  destination->MaximumLength = source ? static_cast<USHORT>((n + 1) * sizeof(WCHAR)) : 0;
}

KX_API void RtlInitAnsiString(PANSI_STRING destination, PCSTR source) {
  if (!destination) return;
  // A limit of 0xFFFE bytes of text leaves room for the terminator in the USHORT MaximumLength.
  size_t n = source ? BoundedLength(source, size_t{0xFFFE}) : 0;
  destination->Buffer = const_cast<PCHAR>(source);
  destination->Length = static_cast<USHORT>(n);
  destination->MaximumLength = source ? static_cast<USHORT>(n + 1) : 0;
}

KX_API void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (!destination || !destination->Buffer) {
    if (destination) destination->Length = 0;
    return;
  }
  size_t n = 0;
  // Copies as much as the destination holds, rounded down to whole units: a 10-byte source into
  // MaximumLength 7 copies 6 bytes. A null source or Buffer leaves the destination empty. The
  // terminator is added only if room is left.
  if (source && source->Buffer) n = (source->Length < destination->MaximumLength ? source->Length : destination->MaximumLength) & ~size_t{1};
  if (n) memmove(destination->Buffer, source->Buffer, n);
  destination->Length = static_cast<USHORT>(n);
  if (n + 2 <= destination->MaximumLength) destination->Buffer[n / 2] = 0;
}

KX_API NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
  size_t n = source ? BoundedLength(source, kMaxCountedChars + 1) : 0;
  return AppendUnits(destination, source, n * sizeof(WCHAR));
}

KX_API NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  // A null source appends nothing and succeeds.
  if (!source) return STATUS_SUCCESS;
  if (!ValidCounted(source)) return STATUS_INVALID_PARAMETER;
  return AppendUnits(destination, source->Buffer, source->Length);
}

KX_API WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
  // Only ASCII letters and Latin-1 units 0xE0 to 0xFE, except 0xF7, change. Every other unit, 0xFF
  // included, is returned as is.
  if (c >= 'a' && c <= 'z') return static_cast<WCHAR>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 0x20);
  return c;
}

KX_API LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  // Returns the difference of the first differing units (after upcasing when asked), and otherwise
  // the difference in length: "ab" against "abc" gives -1. A null string or Buffer counts as
  // empty.
  size_t na = a && a->Buffer ? a->Length / 2 : 0;
  size_t nb = b && b->Buffer ? b->Length / 2 : 0;
  for (size_t i = 0; i < na && i < nb; ++i) {
    WCHAR x = a->Buffer[i], y = b->Buffer[i];
    if (caseInsensitive) x = RtlUpcaseUnicodeChar(x), y = RtlUpcaseUnicodeChar(y);
    if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
  }
  return static_cast<LONG>(na) - static_cast<LONG>(nb);
}

KX_API BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  size_t na = a && a->Buffer ? a->Length / 2 : 0;
  size_t nb = b && b->Buffer ? b->Length / 2 : 0;
  // Lengths are compared first, so strings of different lengths are unequal without a scan.
  return na == nb && RtlCompareUnicodeString(a, b, caseInsensitive) == 0;
}

KX_API NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value) {
  // Leading units up to the space are skipped and one sign is taken. Base 0 reads a 0x, 0o or 0b
  // prefix in either case, and otherwise uses decimal. Parsing stops at the first unit that is not
  // a digit of the base, and no digits at all give 0 with success. Example: "  -0x1F" with base 0
  // gives 31, stored negated as 0xFFFFFFE1.
  if (!value || (base != 0 && base != 2 && base != 8 && base != 10 && base != 16)) return STATUS_INVALID_PARAMETER;
  std::u16string text;
  if (NTSTATUS s = kx::internal::ReadCountedString(string, &text); !NT_SUCCESS(s)) return s;
  size_t i = 0;
  while (i < text.size() && text[i] <= ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (base == 0) {
    base = 10;
    if (i + 1 < text.size() && text[i] == '0') {
      WCHAR p = RtlUpcaseUnicodeChar(text[i + 1]);
      base = p == 'X' ? 16 : p == 'O' ? 8 : p == 'B' ? 2 : 10;
      if (base != 10) i += 2;
    }
  }
  ULONG result = 0;
  for (; i < text.size(); ++i) {
    int digit = HexValue(text[i]);
    if (digit < 0 || static_cast<ULONG>(digit) >= base) break;
    result = result * base + static_cast<ULONG>(digit);  // wraps, as the kernel's does
  }
  *value = negative ? 0u - result : result;
  return STATUS_SUCCESS;
}

KX_API NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string) {
  if (base == 0) base = 10;
  if ((base != 2 && base != 8 && base != 10 && base != 16) || !string || !ValidCounted(string))
    return STATUS_INVALID_PARAMETER;
  // Digits come out least significant first and are copied back reversed: 255 in base 16 gives FF.
  // Only the digits must fit MaximumLength; the terminator is added when room is left.
  WCHAR digits[33];
  size_t n = 0;
  do {
    digits[n++] = static_cast<WCHAR>(kHexDigits[value % base]);
    value /= base;
  } while (value);
  if (n * 2 > string->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (size_t i = 0; i < n; ++i) string->Buffer[i] = digits[n - 1 - i];
  string->Length = static_cast<USHORT>(n * 2);
  if (string->Length + 2u <= string->MaximumLength) string->Buffer[n] = 0;
  return STATUS_SUCCESS;
}

KX_API NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source,
                                             BOOLEAN allocate) {
  return ConvertCounted(destination, source, allocate);
}

KX_API NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                             BOOLEAN allocate) {
  return ConvertCounted(destination, source, allocate);
}

KX_API void RtlFreeUnicodeString(PUNICODE_STRING string) {
  // The string is zeroed after freeing, so a second call sees a null Buffer and frees nothing.
  if (!string) return;
  if (string->Buffer) ExFreePoolWithTag(string->Buffer, KX_RTL_STRING_TAG);
  *string = UNICODE_STRING{};
}

KX_API void RtlFreeAnsiString(PANSI_STRING string) {
  if (!string) return;
  if (string->Buffer) ExFreePoolWithTag(string->Buffer, KX_RTL_STRING_TAG);
  *string = ANSI_STRING{};
}

// ---- GUIDs --------------------------------------------------------------------------

KX_API NTSTATUS RtlStringFromGUID(REFGUID guid, PUNICODE_STRING string) {
  // Allocates 39 units from paged pool, to be freed with RtlFreeUnicodeString. The template's
  // zeros are filled in place with upper-case hex: Data1 at 1, Data2 at 10, Data3 at 15, the first
  // two Data4 bytes at 20 and 22, and the other six from 25, past the dash at 24.
  if (!string) return STATUS_INVALID_PARAMETER;
  constexpr size_t kChars = 38;
  auto* text = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (kChars + 1) * sizeof(WCHAR), KX_RTL_STRING_TAG));
  if (!text) return STATUS_NO_MEMORY;
  const char16_t kShape[] = u"{00000000-0000-0000-0000-000000000000}";
  memcpy(text, kShape, sizeof(kShape));
  PutHex(text + 1, guid.Data1, 8);
  PutHex(text + 10, guid.Data2, 4);
  PutHex(text + 15, guid.Data3, 4);
  for (int i = 0; i < 8; ++i) PutHex(text + (i < 2 ? 20 + 2 * i : 21 + 2 * i), guid.Data4[i], 2);
  string->Buffer = text;
  string->Length = kChars * sizeof(WCHAR);
  string->MaximumLength = (kChars + 1) * sizeof(WCHAR);
  return STATUS_SUCCESS;
}

KX_API NTSTATUS RtlGUIDFromString(PCUNICODE_STRING string, GUID* guid) {
  std::u16string text;
  // Accepts only the 38-character braced form with dashes at 9, 14, 19 and 24; the digits may be
  // either case. The last 12 digits hold Data4[2..7], most significant first, which is why each is
  // taken with a shift of 40 - 8i.
  if (!guid || !NT_SUCCESS(kx::internal::ReadCountedString(string, &text)) || text.size() != 38 ||
      text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-')
    return STATUS_INVALID_PARAMETER;
  auto field = [&](size_t at, int digits, uint64_t* out) {
    uint64_t v = 0;
    for (int i = 0; i < digits; ++i) {
      int h = HexValue(text[at + i]);
      if (h < 0) return false;
      v = v << 4 | static_cast<uint64_t>(h);
    }
    *out = v;
    return true;
  };
  uint64_t d1, d2, d3, d4a, d4b;
  if (!field(1, 8, &d1) || !field(10, 4, &d2) || !field(15, 4, &d3) || !field(20, 4, &d4a) || !field(25, 12, &d4b))
    return STATUS_INVALID_PARAMETER;
  guid->Data1 = static_cast<uint32_t>(d1);
  guid->Data2 = static_cast<uint16_t>(d2);
  guid->Data3 = static_cast<uint16_t>(d3);
  guid->Data4[0] = static_cast<uint8_t>(d4a >> 8);
  guid->Data4[1] = static_cast<uint8_t>(d4a);
  for (int i = 0; i < 6; ++i) guid->Data4[2 + i] = static_cast<uint8_t>(d4b >> (40 - 8 * i));
  return STATUS_SUCCESS;
}

// ---- bounded strings ----------------------------------------------------------------

// The body of a varargs printing form: `call` sees the arguments as `args`.
#define KX_PRINT_WITH_VARARGS(call) \
  va_list args;                      \
  va_start(args, format);            \
  NTSTATUS result_ = (call);         \
  va_end(args);                      \
  return result_

KX_API NTSTATUS RtlStringCbVPrintfA(char* destination, size_t bytes, const char* format, KX_VA_LIST args) {
  return PrintTerminated(destination, bytes, format, args);
}

// The Cb forms take a size in bytes, divided by sizeof(WCHAR) for wide text, so an odd byte count
// loses its last byte. The Cch forms take a count of characters.
KX_API NTSTATUS RtlStringCbVPrintfW(WCHAR* destination, size_t bytes, const WCHAR* format, KX_VA_LIST args) {
  return PrintTerminated(destination, bytes / sizeof(WCHAR), format, args);
}

KX_API NTSTATUS RtlStringCbPrintfA(char* destination, size_t bytes, const char* format, ...) {
  KX_PRINT_WITH_VARARGS(PrintTerminated(destination, bytes, format, args));
}

KX_API NTSTATUS RtlStringCbPrintfW(WCHAR* destination, size_t bytes, const WCHAR* format, ...) {
  KX_PRINT_WITH_VARARGS(PrintTerminated(destination, bytes / sizeof(WCHAR), format, args));
}

KX_API NTSTATUS RtlStringCchPrintfA(char* destination, size_t characters, const char* format, ...) {
  KX_PRINT_WITH_VARARGS(PrintTerminated(destination, characters, format, args));
}

KX_API NTSTATUS RtlStringCchPrintfW(WCHAR* destination, size_t characters, const WCHAR* format, ...) {
  KX_PRINT_WITH_VARARGS(PrintTerminated(destination, characters, format, args));
}

KX_API NTSTATUS RtlStringCbCopyA(char* destination, size_t bytes, const char* source) {
  return CopyTerminated(destination, bytes, source);
}

KX_API NTSTATUS RtlStringCbCopyW(WCHAR* destination, size_t bytes, const WCHAR* source) {
  return CopyTerminated(destination, bytes / sizeof(WCHAR), source);
}

KX_API NTSTATUS RtlStringCbCatW(WCHAR* destination, size_t bytes, const WCHAR* source) {
  // The destination must already be terminated within `bytes`. The source is copied after the
  // existing text into the space left, with the same cut and overflow rule as RtlStringCbCopyW.
  size_t characters = bytes / sizeof(WCHAR);
  if (!ValidCch(destination, characters)) return STATUS_INVALID_PARAMETER;
  size_t used = BoundedLength(destination, characters);
  if (used == characters) return STATUS_INVALID_PARAMETER;
  return CopyTerminated(destination + used, characters - used, source);
}

KX_API NTSTATUS RtlStringCbLengthA(const char* string, size_t maxBytes, size_t* length) {
  return TerminatedLength(string, maxBytes, length);
}

KX_API NTSTATUS RtlStringCbLengthW(const WCHAR* string, size_t maxBytes, size_t* length) {
  return TerminatedLength(string, maxBytes, length);
}

KX_API NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING destination, const WCHAR* format, ...) {
  KX_PRINT_WITH_VARARGS(PrintCounted(destination, format, args));
}

// ---- the layer's text helpers -----------------------------------------------------------

namespace kx {

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // A high surrogate followed by a low one is combined first: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600, which is written as four bytes.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {  // a lone surrogate is kept in this form too
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  // Each sequence is checked for its continuation bytes, for overlong forms and for values above
  // 0x10FFFF. A failing one yields U+FFFD and advances a single byte, so the next byte is tried as
  // a new lead. Three-byte surrogate values are accepted, so a lone surrogate written by
  // Utf16ToUtf8 reads back as the same unit.
  while (i < text.size()) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned lead = byte(i);
    int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
    uint32_t c = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
    // The test i + extra < size makes sure every continuation byte exists before it is read. extra
    // is -1 for a stray continuation byte or a lead of 0xF8 or above, and that makes ok false.
    bool ok = extra >= 0 && i + static_cast<size_t>(extra) < text.size();
    for (int k = 1; ok && k <= extra; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) ok = false;
      else c = c << 6 | (byte(i + k) & 0x3F);
    }
    static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // Example: C0 80 decodes to 0, which is below the two-byte minimum of 0x80, so it is rejected
    // as overlong.
    if (ok && (c < kMinimum[extra] || c > 0x10FFFF)) ok = false;
    if (!ok) {
      out += u'\xFFFD';
      ++i;
      continue;
    }
    i += 1 + extra;
    // Values above 0xFFFF are split into a high and a low surrogate, the reverse of Utf16ToUtf8's
    // pairing.
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace kx

namespace kx::internal {

NTSTATUS ReadCountedString(const UNICODE_STRING* string, std::u16string* out) {
  // A null string reads as empty with success. An invalid one (odd Length, Length above
  // MaximumLength, or a null Buffer with room) fails.
  out->clear();
  if (!string) return STATUS_SUCCESS;
  if (!ValidCounted(string) || (!string->Buffer && string->Length)) return STATUS_INVALID_PARAMETER;
  if (string->Length) out->assign(string->Buffer, string->Length / sizeof(WCHAR));
  return STATUS_SUCCESS;
}

NTSTATUS ReadTerminatedString(PCWSTR string, std::u16string* out, size_t maxCharacters) {
  out->clear();
  if (!string) return STATUS_INVALID_PARAMETER;
  // Scans at most maxCharacters + 1 units. A string with no terminator within maxCharacters fails
  // instead of being cut.
  size_t n = BoundedLength(string, maxCharacters + 1);
  if (n > maxCharacters) return STATUS_INVALID_PARAMETER;
  out->assign(string, n);
  return STATUS_SUCCESS;
}

std::u16string Upcase(std::u16string_view text) {
  // Upcases each unit with RtlUpcaseUnicodeChar, so only ASCII and Latin-1 letters change.
  std::u16string out(text);
  for (auto& c : out) c = RtlUpcaseUnicodeChar(c);
  return out;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  // Compares unit by unit after upcasing, with the same limited case rule. Strings of different
  // lengths are never equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
  return true;
}

}  // namespace kx::internal
