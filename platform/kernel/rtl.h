// Run-time library: memory helpers, counted strings, GUID strings and bounded
// formatted printing.
// Strings are UTF-16 (WCHAR); UNICODE_STRING lengths are in bytes. The narrow
// ("ANSI") forms carry one byte per character: a conversion maps each byte to the
// code unit of the same value, and a code unit above 0xFF to '?'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/kernel/ke.h"

// ---- memory --------------------------------------------------------------------
// Any IRQL.
inline void RtlZeroMemory(void* destination, SIZE_T bytes) { memset(destination, 0, bytes); }
inline void RtlFillMemory(void* destination, SIZE_T bytes, UCHAR fill) { memset(destination, fill, bytes); }
inline void RtlCopyMemory(void* destination, const void* source, SIZE_T bytes) {
  memcpy(destination, source, bytes);
}
inline void RtlMoveMemory(void* destination, const void* source, SIZE_T bytes) {
  memmove(destination, source, bytes);
}
inline bool RtlEqualMemory(const void* a, const void* b, SIZE_T bytes) { return memcmp(a, b, bytes) == 0; }
// Any IRQL. The number of leading bytes that match.
KX_API SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T bytes);

// ---- counted strings -------------------------------------------------------------
typedef const ANSI_STRING* PCANSI_STRING;
typedef const STRING* PCSTRING;

// Tag of the pool buffers the run-time library hands out (RtlStringFromGUID, the
// allocating conversions, RtlQueryRegistryValues into an empty UNICODE_STRING);
// RtlFreeUnicodeString and RtlFreeAnsiString free them.
#define KX_RTL_STRING_TAG KX_TAG('R', 't', 'l', 'S')

// Any IRQL. Points the string at `source` (NULL: an empty string). A source longer
// than the counted form can hold is cut at 32766 characters.
KX_API void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
KX_API void RtlInitAnsiString(PANSI_STRING destination, PCSTR source);
#define RtlInitString RtlInitAnsiString

// Any IRQL. Copies as much of `source` (NULL: empty) as `destination` can hold and
// terminates it when there is room.
KX_API void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// Any IRQL. STATUS_BUFFER_TOO_SMALL (destination unchanged) when the result does not
// fit; the result is terminated when there is room.
KX_API NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
KX_API NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);

// Any IRQL. Upper case of one code unit (ASCII and Latin-1 letters).
KX_API WCHAR RtlUpcaseUnicodeChar(WCHAR c);
// Any IRQL. < 0, 0 or > 0 as a sorts before, equal to or after b.
KX_API LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
KX_API BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);

// Any IRQL. Leading blanks, an optional sign, then digits of `base` (2, 8, 10 or 16;
// 0: 10, or the base a 0x, 0o or 0b prefix names) up to the first other character.
KX_API NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value);
// Any IRQL. Base 0 means 10; hex digits are upper case. STATUS_BUFFER_OVERFLOW when
// the digits do not fit; the text is terminated when there is room.
KX_API NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string);

// With `allocate` (PASSIVE_LEVEL: paged pool) the destination gets a new terminated
// buffer to free with RtlFreeUnicodeString / RtlFreeAnsiString; without it the
// result goes into the destination's buffer (STATUS_BUFFER_OVERFLOW when it does not
// fit, destination unchanged).
KX_API NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source,
                                             BOOLEAN allocate);
KX_API NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                             BOOLEAN allocate);
// IRQL <= DISPATCH_LEVEL. Frees a buffer the library allocated; the string becomes empty.
KX_API void RtlFreeUnicodeString(PUNICODE_STRING string);
KX_API void RtlFreeAnsiString(PANSI_STRING string);

// ---- GUIDs -----------------------------------------------------------------------
// PASSIVE_LEVEL. "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, in a pool
// buffer to free with RtlFreeUnicodeString. STATUS_NO_MEMORY when pool refuses.
KX_API NTSTATUS RtlStringFromGUID(REFGUID guid, PUNICODE_STRING string);
// Any IRQL. The braced form, either case; STATUS_INVALID_PARAMETER for anything else.
KX_API NTSTATUS RtlGUIDFromString(PCUNICODE_STRING string, GUID* guid);

// ---- bounded strings and formatted printing ----------------------------------------
// Any IRQL. Destination sizes are in bytes (Cb) or characters (Cch) and count the
// terminator. Nothing is written past the destination; the result is always
// terminated; a cut result gives STATUS_BUFFER_OVERFLOW. A size of 0 or above
// NTSTRSAFE_MAX_CCH characters, or a NULL pointer, gives STATUS_INVALID_PARAMETER.
//
// Formats: %[flags][width][.precision][size]type with flags - 0 + space #, width
// and precision as digits or *, sizes hh h l w ll I64 I32 I z t j, types d i u o x
// X c C s S p %. As in the kernel, l means 32 bits (a LONG), ll and I64 64 bits, I,
// z and t pointer size. In the W functions %s and %c take UTF-16 (WCHAR) and %S, %C
// narrow; in the A functions the reverse. %ls, %ws, %lc and %wc always take UTF-16,
// %hs and %hc always narrow. NULL strings print as "(null)". An unknown type gives
// STATUS_INVALID_PARAMETER and an empty result.
#define NTSTRSAFE_MAX_CCH 2147483647
#define NTSTRSAFE_UNICODE_STRING_MAX_CCH 32767

typedef __builtin_va_list KX_VA_LIST;

KX_API NTSTATUS RtlStringCbPrintfA(char* destination, size_t bytes, const char* format, ...);
KX_API NTSTATUS RtlStringCbPrintfW(WCHAR* destination, size_t bytes, const WCHAR* format, ...);
KX_API NTSTATUS RtlStringCchPrintfA(char* destination, size_t characters, const char* format, ...);
KX_API NTSTATUS RtlStringCchPrintfW(WCHAR* destination, size_t characters, const WCHAR* format, ...);
KX_API NTSTATUS RtlStringCbVPrintfA(char* destination, size_t bytes, const char* format, KX_VA_LIST args);
KX_API NTSTATUS RtlStringCbVPrintfW(WCHAR* destination, size_t bytes, const WCHAR* format, KX_VA_LIST args);

KX_API NTSTATUS RtlStringCbCopyA(char* destination, size_t bytes, const char* source);
KX_API NTSTATUS RtlStringCbCopyW(WCHAR* destination, size_t bytes, const WCHAR* source);
// A destination that is not terminated within its size: STATUS_INVALID_PARAMETER.
KX_API NTSTATUS RtlStringCbCatW(WCHAR* destination, size_t bytes, const WCHAR* source);
// The length in bytes without the terminator; STATUS_INVALID_PARAMETER when there is
// no terminator within `maxBytes` (*length is then 0). `length` may be NULL.
KX_API NTSTATUS RtlStringCbLengthA(const char* string, size_t maxBytes, size_t* length);
KX_API NTSTATUS RtlStringCbLengthW(const WCHAR* string, size_t maxBytes, size_t* length);

// Any IRQL. Formats into the string's buffer (up to MaximumLength bytes) and sets
// Length; no terminator is added. STATUS_BUFFER_OVERFLOW when cut.
KX_API NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING destination, const WCHAR* format, ...);
