// Run-time library: bounded printing and copying, counted strings, GUID strings and
// the layer's UTF-8 helpers.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kx.h"
#include "platform/kernel/kx_text.h"

namespace {

// Runs the run-time library's string routines through gtest cases and checks each status, each
// result and that nothing is written past the size the call was given. The printing and copying
// tables prefill a larger array with a marker, pass the call only part of it, and then check that
// the rest still holds the marker. The counted-string, integer, ANSI and GUID tests check Length
// and MaximumLength bookkeeping. Calls that allocate are checked by comparing the pool's live
// count for KX_RTL_STRING_TAG before and after, and one GUID case makes an allocation fail. The
// UTF-8 helpers used to label traces are tested last. Elements from `chars` up to kSlack act as a
// guard region.
constexpr size_t kSlack = 80;      // destination array; the call gets only `chars` of it
// Any element still holding this value after a call was never written by it.
constexpr WCHAR kUntouched = 0xCCCC;

// Reads up to the first terminator and maps null to an empty string, so a buffer with no
// terminator inside the array must not be passed here.
std::u16string Text(const WCHAR* s) { return s ? std::u16string(s) : std::u16string(); }

// One table row; `line` is the table line, reported through SCOPED_TRACE so a failing row can be
// found.
struct WideCase {
  int line;
  size_t chars;  // characters the call may use
  // The size is always chars * sizeof(WCHAR); Cch rows divide it by two to get back to characters.
  std::function<NTSTATUS(WCHAR*, size_t)> call;  // destination, its size in bytes
  // Used for rows that fail before writing anything, where the buffer may hold only markers and no
  // terminator.
  const char16_t* expected;                      // nullptr: no terminated result to compare
  NTSTATUS status;
};

// The lambda captures nothing, so `expr` may use only d, cb and globals; `(void)cb` keeps rows
// that pass a literal size or nullptr from warning about an unused parameter.
#define WIDE(chars, expr, expected, status) \
  WideCase { __LINE__, chars, [](WCHAR* d, size_t cb) { (void)cb; return expr; }, expected, status }

// %p prints zero-padded upper-case hex as wide as a pointer: 0x1234 becomes 16 digits on 64-bit
// builds and 8 on 32-bit ones.
const char16_t* PointerText() { return sizeof(void*) == 8 ? u"0000000000001234" : u"00001234"; }

TEST(RtlPrint, WideFormatsCutsAndTerminates) {
  // In the cut rows, a size of 8 characters holds 7 of text plus the terminator, so "0123456789"
  // becomes "0123456". A size of 7 bytes gives only 3 whole characters, so the result is "ab". A
  // size of 1 leaves room for the terminator alone. A zero size, a null destination, or a
  // destination with no terminator inside its size (the last Cat row) is rejected.
  const WideCase cases[] = {
      WIDE(64, RtlStringCbPrintfW(d, cb, u"%d|%i|%u", -5, 12, 4000000000u), u"-5|12|4000000000", STATUS_SUCCESS),
      WIDE(64, RtlStringCbPrintfW(d, cb, u"%x|%X|%08X|%#x", 255u, 255u, 0xBEEFu, 26u), u"ff|FF|0000BEEF|0x1a",
           STATUS_SUCCESS),
      WIDE(64, RtlStringCbPrintfW(d, cb, u"%5d|%-5d|%05d|%+d|%.4d", 42, 42, 42, 42, 42), u"   42|42   |00042|+42|0042",
           STATUS_SUCCESS),
      WIDE(64, RtlStringCbPrintfW(d, cb, u"%*d|%-*d|", 4, 7, 3, 8), u"   7|8  |", STATUS_SUCCESS),
      // The kernel's long is 32 bits: %ld of a LONG -1 is -1 in both builds.
      WIDE(64, RtlStringCbPrintfW(d, cb, u"%ld|%lu|%d", LONG(-1), ULONG(4294967295u), 9), u"-1|4294967295|9",
           STATUS_SUCCESS),
      WIDE(64, RtlStringCbPrintfW(d, cb, u"%I64u|%llx|%I64X", 123456789012ULL, 0x1234567890abcdefULL, 0xABCULL),
           u"123456789012|1234567890abcdef|ABC", STATUS_SUCCESS),
      // In a wide format %s takes a wide string, as the driver's "%s\%s" rate-key path does.
      WIDE(96, RtlStringCbPrintfW(d, cb, u"%s\\%s", u"\\REGISTRY\\Machine\\Software\\Kestrano\\USB3.0", u"vid_3e1d&pid_0d4e"),
           u"\\REGISTRY\\Machine\\Software\\Kestrano\\USB3.0\\vid_3e1d&pid_0d4e", STATUS_SUCCESS),
      WIDE(64, RtlStringCbPrintfW(d, cb, u"%ws|%ls|%S|%hs", u"w", u"l", "narrow", "h"), u"w|l|narrow|h", STATUS_SUCCESS),
      WIDE(64, RtlStringCbPrintfW(d, cb, u"%c%C%wc%hc", u'W', 'n', u'x', 'y'), u"Wnxy", STATUS_SUCCESS),
      WIDE(64, RtlStringCbPrintfW(d, cb, u"[%6.2s]|[%-4s]", u"abcdef", u"ab"), u"[    ab]|[ab  ]", STATUS_SUCCESS),
      WIDE(64, RtlStringCbPrintfW(d, cb, u"%s|%S", static_cast<const WCHAR*>(nullptr), static_cast<const char*>(nullptr)),
           u"(null)|(null)", STATUS_SUCCESS),
      WIDE(64, RtlStringCbPrintfW(d, cb, u"100%%|%S", "\xE9t\xE9"), u"100%|\u00E9t\u00E9", STATUS_SUCCESS),
      WIDE(64, RtlStringCbPrintfW(d, cb, u"%p", reinterpret_cast<void*>(0x1234)), PointerText(), STATUS_SUCCESS),
      WIDE(64, RtlStringCchPrintfW(d, cb / 2, u"%u-%u", 1u, 2u), u"1-2", STATUS_SUCCESS),
      // Cut results: never past the size, always terminated.
      WIDE(8, RtlStringCbPrintfW(d, cb, u"%s", u"0123456789"), u"0123456", STATUS_BUFFER_OVERFLOW),
      WIDE(4, RtlStringCbPrintfW(d, cb, u"%05d", 42), u"000", STATUS_BUFFER_OVERFLOW),
      WIDE(1, RtlStringCbPrintfW(d, cb, u"x"), u"", STATUS_BUFFER_OVERFLOW),
      WIDE(4, RtlStringCchPrintfW(d, cb / 2, u"%d", 123456), u"123", STATUS_BUFFER_OVERFLOW),
      WIDE(3, RtlStringCbPrintfW(d, 7, u"abcdef"), u"ab", STATUS_BUFFER_OVERFLOW),  // an odd byte is not used
      WIDE(64, RtlStringCbPrintfW(d, cb, u"ok %q", 1), u"", STATUS_INVALID_PARAMETER),
      WIDE(64, RtlStringCbPrintfW(d, cb, u"abc%"), u"", STATUS_INVALID_PARAMETER),
      WIDE(0, RtlStringCbPrintfW(d, cb, u"x"), nullptr, STATUS_INVALID_PARAMETER),
      WIDE(0, RtlStringCbPrintfW(nullptr, 16, u"x"), nullptr, STATUS_INVALID_PARAMETER),
      // Copy and concatenation follow the same rules.
      WIDE(64, RtlStringCbCopyW(d, cb, u"hello"), u"hello", STATUS_SUCCESS),
      WIDE(3, RtlStringCbCopyW(d, cb, u"hello"), u"he", STATUS_BUFFER_OVERFLOW),
      WIDE(64, (RtlStringCbCopyW(d, cb, u"ab"), RtlStringCbCatW(d, cb, u"cdef")), u"abcdef", STATUS_SUCCESS),
      WIDE(5, (RtlStringCbCopyW(d, cb, u"ab"), RtlStringCbCatW(d, cb, u"cdef")), u"abcd", STATUS_BUFFER_OVERFLOW),
      WIDE(2, (d[0] = d[1] = u'x', RtlStringCbCatW(d, cb, u"a")), nullptr, STATUS_INVALID_PARAMETER),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("row at line " + std::to_string(c.line));
    WCHAR buffer[kSlack];
    std::fill(std::begin(buffer), std::end(buffer), kUntouched);
    // The byte size handed to the call is derived from `chars`, so the marker check below covers
    // exactly the part the call was not given.
    EXPECT_EQ(c.call(buffer, c.chars * sizeof(WCHAR)), c.status);
    // ASSERT stops at the first overrun instead of reporting every guard element.
    for (size_t i = c.chars; i < kSlack; ++i) ASSERT_EQ(buffer[i], kUntouched) << "written past the size at " << i;
    // Only rows that end in a terminated result are compared; the others may have left only
    // markers.
    if (c.expected) {
      EXPECT_EQ(Text(buffer), c.expected);
    }
  }
}

// Narrow formats swap the string widths: %s takes a narrow string, while %S and %ws take wide
// ones. A %C character that has no narrow form comes out as '?'. Because a char is one byte,
// `chars` is both the byte count and the character count here.
TEST(RtlPrint, NarrowFormatsSwapTheStringWidths) {
  struct {
    int line;
    size_t chars;
    std::function<NTSTATUS(char*, size_t)> call;
    const char* expected;
    NTSTATUS status;
  } cases[] = {
      {__LINE__, 32, [](char* d, size_t n) { return RtlStringCbPrintfA(d, n, "%s|%S|%ws", "abc", u"wide", u"w2"); },
       "abc|wide|w2", STATUS_SUCCESS},
      {__LINE__, 32, [](char* d, size_t n) { return RtlStringCbPrintfA(d, n, "%C|%c", u'\u20AC', 'k'); }, "?|k",
       STATUS_SUCCESS},
      {__LINE__, 32, [](char* d, size_t n) { return RtlStringCchPrintfA(d, n, "%08X|%ld", 0xBEEFu, LONG(-7)); },
       "0000BEEF|-7", STATUS_SUCCESS},
      {__LINE__, 4, [](char* d, size_t n) { return RtlStringCbPrintfA(d, n, "%s", "abcdef"); }, "abc",
       STATUS_BUFFER_OVERFLOW},
      {__LINE__, 4, [](char* d, size_t n) { return RtlStringCbCopyA(d, n, "abcdef"); }, "abc", STATUS_BUFFER_OVERFLOW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("row at line " + std::to_string(c.line));
    char buffer[kSlack];
    // '#' is the narrow guard marker.
    std::fill(std::begin(buffer), std::end(buffer), '#');
    EXPECT_EQ(c.call(buffer, c.chars), c.status);
    for (size_t i = c.chars; i < kSlack; ++i) ASSERT_EQ(buffer[i], '#') << "written past the size at " << i;
    // Every narrow row writes a terminator, overflow rows included, so every row is compared.
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(RtlPrint, LengthNeedsATerminatorWithinTheLimit) {
  size_t length = 99;
  // The length is returned in bytes without the terminator: "abc" takes 6 bytes plus 2 for the
  // terminator, which fits exactly in 8.
  EXPECT_EQ(RtlStringCbLengthW(u"abc", 8, &length), STATUS_SUCCESS);
  EXPECT_EQ(length, 6u);
  // "abcd" needs 10 bytes, so no terminator falls within 8; the out length is reset to 0 rather
  // than left stale.
  EXPECT_EQ(RtlStringCbLengthW(u"abcd", 8, &length), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(RtlStringCbLengthA("abc", 4, &length), STATUS_SUCCESS);
  EXPECT_EQ(length, 3u);
  // Three bytes hold "abc" but not its terminator, so the call fails even though no length pointer
  // is given.
  EXPECT_EQ(RtlStringCbLengthA("abc", 3, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlStringCbLengthA(nullptr, 3, &length), STATUS_INVALID_PARAMETER);
}

TEST(RtlPrint, UnicodeStringPrintfSetsLengthAndStaysInsideMaximumLength) {
  WCHAR buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), kUntouched);
  // MaximumLength is 8 bytes, that is 4 characters; the other 4 elements are a guard.
  UNICODE_STRING s{0, 4 * sizeof(WCHAR), buffer};
  EXPECT_EQ(RtlUnicodeStringPrintf(&s, u"%s%d", u"ab", 7), STATUS_SUCCESS);
  // Length counts bytes without a terminator: "ab7" is 6.
  EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"ab7");
  EXPECT_EQ(RtlUnicodeStringPrintf(&s, u"%s", u"abcdef"), STATUS_BUFFER_OVERFLOW);
  // The cut result fills all 4 characters, leaving no room for a terminator, so it is read through
  // Length.
  EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"abcd");
  for (size_t i = 4; i < 8; ++i) EXPECT_EQ(buffer[i], kUntouched);
  UNICODE_STRING bad{6, 4, buffer};  // Length above MaximumLength
  EXPECT_EQ(RtlUnicodeStringPrintf(&bad, u"x"), STATUS_INVALID_PARAMETER);
}

// ---- counted strings ---------------------------------------------------------------

TEST(RtlString, InitAppendAndCopyRespectMaximumLength) {
  // Length is 6 bytes and MaximumLength is 8, which counts the terminator.
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, u"abc");
  EXPECT_EQ(s.Length, 6);
  EXPECT_EQ(s.MaximumLength, 8);
  RtlInitUnicodeString(&s, nullptr);
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.Buffer, nullptr);

  WCHAR buffer[6];
  std::fill(std::begin(buffer), std::end(buffer), kUntouched);
  // MaximumLength allows 5 characters of the 6-element array; the sixth is a guard.
  UNICODE_STRING d{0, 5 * sizeof(WCHAR), buffer};
  EXPECT_EQ(RtlAppendUnicodeToString(&d, u"ab"), STATUS_SUCCESS);
  EXPECT_EQ(RtlAppendUnicodeToString(&d, u"cd"), STATUS_SUCCESS);
  EXPECT_EQ(Text(buffer), u"abcd") << "terminated while there is room";
  // "e" fills the 10 bytes exactly and still succeeds, with no terminator written.
  EXPECT_EQ(RtlAppendUnicodeToString(&d, u"e"), STATUS_SUCCESS);
  EXPECT_EQ(d.Length, 10);
  UNICODE_STRING f;
  RtlInitUnicodeString(&f, u"f");
  // A full destination gives STATUS_BUFFER_TOO_SMALL here, not the overflow status the printf
  // routines return, and the contents are left as they were.
  EXPECT_EQ(RtlAppendUnicodeStringToString(&d, &f), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::u16string(buffer, 5), u"abcde");
  EXPECT_EQ(buffer[5], kUntouched);

  UNICODE_STRING source;
  RtlInitUnicodeString(&source, u"xyz123");
  // This reuses the same array; the copy is cut to the 6-byte MaximumLength.
  UNICODE_STRING small{0, 3 * sizeof(WCHAR), buffer};
  RtlCopyUnicodeString(&small, &source);
  EXPECT_EQ(std::u16string(small.Buffer, small.Length / 2), u"xyz");
  // The 'd' left by the earlier appends shows that nothing was written after the cut copy.
  EXPECT_EQ(buffer[3], u'd') << "no terminator without room for it";
}

TEST(RtlString, CompareAndEqualWithAndWithoutCase) {
  struct {
    const char16_t *a, *b;
    bool caseInsensitive;
    int sign;
  } cases[] = {
      {u"DriverData", u"driverdata", true, 0}, {u"DriverData", u"driverdata", false, -1},
      {u"ab", u"abc", true, -1},                {u"abd", u"ABC", true, 1},
      {u"\u00E9t\u00E9", u"\u00C9T\u00C9", true, 0}, {u"", u"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kx::Utf16ToUtf8(c.a) + " vs " + kx::Utf16ToUtf8(c.b));
    UNICODE_STRING a, b;
    RtlInitUnicodeString(&a, c.a);
    RtlInitUnicodeString(&b, c.b);
    LONG r = RtlCompareUnicodeString(&a, &b, c.caseInsensitive);
    // Only the sign of the comparison is specified, so it is reduced to -1, 0 or 1 before
    // comparing.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.caseInsensitive), c.sign == 0);
  }
}

TEST(RtlString, IntegerConversions) {
  struct {
    const char16_t* text;
    ULONG base;
    NTSTATUS status;
    ULONG value;
  } cases[] = {
      {u"  -12", 10, STATUS_SUCCESS, 0u - 12u}, {u"0x1F", 0, STATUS_SUCCESS, 31},  {u"0b101", 0, STATUS_SUCCESS, 5},
      {u"777", 8, STATUS_SUCCESS, 511},         {u"12ab", 10, STATUS_SUCCESS, 12}, {u"ff", 16, STATUS_SUCCESS, 255},
      {u"+4294967295", 0, STATUS_SUCCESS, 4294967295u}, {u"12", 7, STATUS_INVALID_PARAMETER, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kx::Utf16ToUtf8(c.text));
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, c.text);
    ULONG value = 0;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), c.status);
    // The value is checked only for rows that succeed.
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(value, c.value);
    }
  }

  // 8 bytes hold four characters.
  WCHAR buffer[4];
  UNICODE_STRING out{0, sizeof(buffer), buffer};
  EXPECT_EQ(RtlIntegerToUnicodeString(255, 16, &out), STATUS_SUCCESS);
  EXPECT_EQ(Text(buffer), u"FF");
  EXPECT_EQ(RtlIntegerToUnicodeString(1234, 0, &out), STATUS_SUCCESS);
  // "1234" uses all 8 bytes and leaves no room for a terminator, so it is read through Length;
  // base 0 gave decimal.
  EXPECT_EQ(std::u16string(buffer, out.Length / 2), u"1234");
  // 12345 needs 10 bytes, more than the 8 available.
  EXPECT_EQ(RtlIntegerToUnicodeString(12345, 10, &out), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(RtlIntegerToUnicodeString(1, 3, &out), STATUS_INVALID_PARAMETER);
}

TEST(RtlString, AnsiConversionsAllocateFromPoolOrFitTheBuffer) {
  // Live allocations under the tag, used to show that each conversion allocates exactly one block
  // and that the matching free releases it.
  auto before = kx::pool::Stats(KX_RTL_STRING_TAG).live;
  ANSI_STRING a;
  RtlInitAnsiString(&a, "TVol\xE9");
  UNICODE_STRING u{};
  // With TRUE the destination buffer comes from the pool; 5 characters make a Length of 10 bytes.
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&u, &a, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(Text(u.Buffer), u"TVol\u00E9");
  EXPECT_EQ(u.Length, 10);
  EXPECT_EQ(kx::pool::Stats(KX_RTL_STRING_TAG).live - before, 1);

  ANSI_STRING back{};
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &u, TRUE), STATUS_SUCCESS);
  EXPECT_STREQ(back.Buffer, "TVol\xE9");
  RtlFreeAnsiString(&back);
  RtlFreeUnicodeString(&u);
  // Freeing also clears Buffer.
  EXPECT_EQ(u.Buffer, nullptr);
  EXPECT_EQ(kx::pool::Stats(KX_RTL_STRING_TAG).live, before);

  WCHAR small[4];
  UNICODE_STRING fixed{0, sizeof(small), small};
  // With FALSE the caller's 8 bytes cannot hold 10, and Length stays 0.
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&fixed, &a, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(fixed.Length, 0) << "unchanged when it does not fit";
  UNICODE_STRING euro;
  RtlInitUnicodeString(&euro, u"\u20AC1");
  char narrow[4];
  ANSI_STRING n{0, sizeof(narrow), narrow};
  // A character with no narrow form becomes '?'; "?1" and its terminator fit in the 4 bytes.
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&n, &euro, FALSE), STATUS_SUCCESS);
  EXPECT_STREQ(narrow, "?1");
}

// ---- GUIDs ---------------------------------------------------------------------------

TEST(RtlGuid, StringFormIsBracedUpperCaseInPoolAndParsesBack) {
  const GUID capture = {0x55F1B730, 0x0079, 0x47C5, {0xA1, 0x0E, 0xBB, 0xF3, 0xF2, 0x94, 0xB9, 0xEF}};
  auto before = kx::pool::Stats(KX_RTL_STRING_TAG).live;
  UNICODE_STRING s{};
  // The string is placed in a pool block under the tag, which the test frees itself.
  ASSERT_EQ(RtlStringFromGUID(capture, &s), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"{55F1B730-0079-47C5-A10E-BBF3F294B9EF}");
  // The 2 extra bytes hold the terminator checked on the next line.
  EXPECT_EQ(s.MaximumLength, s.Length + 2);
  EXPECT_EQ(s.Buffer[s.Length / 2], 0);
  EXPECT_EQ(kx::pool::Stats(KX_RTL_STRING_TAG).live - before, 1);
  GUID parsed{};
  EXPECT_EQ(RtlGUIDFromString(&s, &parsed), STATUS_SUCCESS);
  EXPECT_EQ(parsed, capture);
  RtlFreeUnicodeString(&s);
  EXPECT_EQ(kx::pool::Stats(KX_RTL_STRING_TAG).live, before);

  // Makes the next GUID string allocation fail, so the call must report STATUS_NO_MEMORY.
  kx::pool::FailAllocation(1, KX_RTL_STRING_TAG);
  EXPECT_EQ(RtlStringFromGUID(capture, &s), STATUS_NO_MEMORY);
}

TEST(RtlGuid, ParsingAcceptsEitherCaseAndRefusesAnythingElse) {
  struct {
    const char16_t* text;
    NTSTATUS status;
  } cases[] = {
      {u"{2d7e9965-d630-4b0c-a98e-66dc47b6399a}", STATUS_SUCCESS},
      {u"2d7e9965-d630-4b0c-a98e-66dc47b6399a", STATUS_INVALID_PARAMETER},
      {u"{2d7e9965-d630-4b0c-a98e-66dc47b6399}", STATUS_INVALID_PARAMETER},
      {u"{2d7e9965-d630-4b0c-a98e-66dc47b6399g}", STATUS_INVALID_PARAMETER},
      {u"{2d7e9965-d6304-b0c-a98e-66dc47b6399a}", STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kx::Utf16ToUtf8(c.text));
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, c.text);
    GUID g{};
    EXPECT_EQ(RtlGUIDFromString(&s, &g), c.status);
    if (NT_SUCCESS(c.status)) {
      // The first field and the last byte are spot checks on where the parsed digits were stored.
      EXPECT_EQ(g.Data1, 0x2d7e9965u);
      EXPECT_EQ(g.Data4[7], 0x9a);
    }
  }
}

// ---- UTF-8 ---------------------------------------------------------------------------

TEST(KxText, Utf8RoundTripKeepsEveryCodeUnit) {
  // The lone high surrogate survives the round trip, so unpaired units are kept rather than
  // replaced.
  const std::u16string samples[] = {u"plain", u"\u00E9\u20AC", u"\U0001F600 pair", std::u16string(1, u'\xD800') + u"lone"};
  for (const auto& s : samples) EXPECT_EQ(kx::Utf8ToUtf16(kx::Utf16ToUtf8(s)), s);
  EXPECT_EQ(kx::Utf16ToUtf8(u"\u00E9\u20AC"), "\xC3\xA9\xE2\x82\xAC");
  // An invalid byte and a lead byte cut off at the end each become one U+FFFD.
  EXPECT_EQ(kx::Utf8ToUtf16("a\xFF" "b\xC3"), u"a\uFFFDb\uFFFD") << "bytes that are not UTF-8";
  // Each byte of an overlong form is replaced on its own, which gives two U+FFFD.
  EXPECT_EQ(kx::Utf8ToUtf16("\xC0\x80"), u"\uFFFD\uFFFD") << "an overlong form";
}

}  // namespace
