/*
 * Backs the COM basics with in-process versions: BSTRs as malloc'd blocks with a byte-count header
 * in front of the characters, VARIANTs that free only a held BSTR, and a per-thread initialization
 * count that CoCreateInstance checks before it passes the system device enumerator class to
 * CreateSystemDeviceEnum. It also converts between UTF-16, wide strings holding one code point per
 * wchar_t, and UTF-8, turning unpaired surrogates and out-of-range values into U+FFFD.
 */
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/user/internal.h"

namespace {

// A BSTR's length (in bytes, without the terminator) sits in front of its text.
struct BstrHeader {
  uint32_t bytes;
};

// Nesting depth of CoInitialize on this thread; CoCreateInstance refuses while it is zero.
thread_local int t_comInitialized = 0;

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // Keeps the header plus (length + 1) characters within 32 bits, so neither the block size nor
  // the `bytes` field can wrap.
  if (length > (UINT32_MAX - sizeof(BstrHeader)) / sizeof(OLECHAR) - 1) return nullptr;
  auto* header = static_cast<BstrHeader*>(std::malloc(sizeof(BstrHeader) + (length + 1) * sizeof(OLECHAR)));
  if (!header) return nullptr;
  header->bytes = length * sizeof(OLECHAR);
  auto* chars = reinterpret_cast<OLECHAR*>(header + 1);
  // A null source gives a string of `length` zero characters.
  if (text) {
    std::memcpy(chars, text, length * sizeof(OLECHAR));
  } else {
    std::memset(chars, 0, length * sizeof(OLECHAR));
  }
  chars[length] = 0;
  // The caller gets the character pointer past the header; SysFreeString and SysStringLen step
  // back one header from it, so they take only pointers made here.
  return chars;
}

BSTR SysAllocString(LPCOLESTR text) {
  return text ? SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text))) : nullptr;
}

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<BstrHeader*>(text) - 1);
}

UINT SysStringLen(BSTR text) {
  return text ? (reinterpret_cast<BstrHeader*>(text) - 1)->bytes / sizeof(OLECHAR) : 0;
}

void VariantInit(VARIANT* v) {
  std::memset(v, 0, sizeof(*v));
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_POINTER;
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  VariantInit(v);
  return S_OK;
}

// Counts up on S_FALSE too, so each call needs its own CoUninitialize before the thread counts as
// uninitialized again.
HRESULT CoInitialize(void*) { return t_comInitialized++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  if (t_comInitialized > 0) --t_comInitialized;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (t_comInitialized == 0) return CO_E_NOTINITIALIZED;
  if (outer) return CLASS_E_NOAGGREGATION;
  if (clsid == CLSID_SystemDeviceEnum) return kx::user::CreateSystemDeviceEnum(riid, object);
  return REGDB_E_CLASSNOTREG;
}

namespace kx::user {

std::wstring WideFromUtf16(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one joins into one code point, e.g. D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the low unit is skipped.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

std::u16string Utf16FromWide(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    auto c = static_cast<char32_t>(w);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? u'\uFFFD' : static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string Utf8FromWide(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    auto c = static_cast<uint32_t>(w);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    // Encodes by range into one to four bytes, e.g. 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
    // 0xA9.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace kx::user
