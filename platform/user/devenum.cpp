// The system device enumerator over kshost's device interfaces.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <vector>

#include "platform/user/com_object.h"
#include "platform/user/internal.h"

namespace kx::user {
namespace {

// A DirectShow category is the set of filters registered in every kernel-streaming
// category of its row; any other category is taken as a kernel-streaming one.
struct CategoryRow {
  const GUID* directShow;
  const GUID* first;
  const GUID* also;
};
// ListCategory scans these rows in order and uses the first whose directShow GUID equals the
// requested category, so a further DirectShow category needs its own row here.
const CategoryRow kCategories[] = {
    {&CLSID_VideoInputDeviceCategory, &KSCATEGORY_CAPTURE, &KSCATEGORY_VIDEO},
};

// Two interfaces of one filter differ only in the category part of their paths: the
// path without it, in lower case, names the filter.
std::u16string FilterKey(const std::u16string& path, const GUID& category) {
  // The braced GUID text is 38 characters (32 hex digits, 4 dashes, 2 braces), so with its
  // terminator it fits in 40.
  char text[40];
  // Lower-case hex digits, so the text can match inside the lowered path.
  std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", category.Data1,
                category.Data2, category.Data3, category.Data4[0], category.Data4[1], category.Data4[2],
                category.Data4[3], category.Data4[4], category.Data4[5], category.Data4[6], category.Data4[7]);
  std::u16string key = path;
  for (char16_t& c : key) {
    // Only ASCII letters are lowered, which is enough for the GUID text to match whatever case the
    // path spells it in.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  std::u16string part(text, text + std::strlen(text));
  // Only the first occurrence is removed; a path without the category's text stays whole (lowered)
  // as its own key. A path ending "#{CAT}\global", where {CAT} is the category's text, gives the
  // key "#\global" with the rest of the path lowered.
  size_t at = key.find(part);
  if (at != std::u16string::npos) key.erase(at, part.size());
  return key;
}

// For a category in kCategories, the interfaces of `first` are enumerated into `out` and every
// entry of `out` whose filter key has no equal among the `also` interfaces is removed. Any other
// category goes to EnumerateInterfaces unchanged.
NTSTATUS ListCategory(Connection& connection, const GUID& category, std::vector<InterfaceEntry>* out) {
  for (const CategoryRow& row : kCategories) {
    if (category != *row.directShow) continue;
    NTSTATUS status = EnumerateInterfaces(connection, *row.first, out);
    // On a failure the status goes back to the caller, and whatever the first enumeration put in
    // `out` stays there.
    if (!NT_SUCCESS(status)) return status;
    std::vector<InterfaceEntry> also;
    status = EnumerateInterfaces(connection, *row.also, &also);
    if (!NT_SUCCESS(status)) return status;
    // Each remaining entry is compared with every `also` entry, and both keys are rebuilt on each
    // comparison, so the work grows with the product of the two counts.
    std::erase_if(*out, [&](const InterfaceEntry& entry) {
      std::u16string key = FilterKey(entry.devicePath, *row.first);
      return std::none_of(also.begin(), also.end(), [&](const InterfaceEntry& other) {
        return FilterKey(other.devicePath, *row.also) == key;
      });
    });
    // The first matching row settles the request; later rows are never looked at.
    return STATUS_SUCCESS;
  }
  return EnumerateInterfaces(connection, category, out);
}

// A read-only bag over its own copy of the entry, so it stays usable after the moniker that made
// it is released.
class PropertyBag final : public ComObject<IPropertyBag> {
 public:
  explicit PropertyBag(const InterfaceEntry& entry) : entry_(entry) {}

  HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
    if (!name || !value) return E_POINTER;
    const std::u16string* text = nullptr;
    // Names are compared exactly and case-sensitively; any other name gives E_FAIL.
    if (std::wcscmp(name, L"DevicePath") == 0) {
      text = &entry_.devicePath;
    } else if (std::wcscmp(name, L"FriendlyName") == 0 && !entry_.friendlyName.empty()) {
      text = &entry_.friendlyName;
    } else {
      return E_FAIL;
    }
    std::wstring wide = WideFromUtf16(*text);
    // The BSTR's length comes from the wide string's size, not from a terminator search.
    BSTR bstr = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (!bstr) return E_OUTOFMEMORY;
    // The variant is touched only once the string exists, so on E_OUTOFMEMORY `value` is left as
    // the caller passed it.
    VariantInit(value);
    value->vt = VT_BSTR;
    value->bstrVal = bstr;
    return S_OK;
  }
  HRESULT Write(LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }

 private:
  InterfaceEntry entry_;
};

// Each moniker carries one device entry and shares the enumerator's connection, which keeps the
// connection alive for as long as any moniker does.
class DeviceMoniker final : public ComObject<IMoniker> {
 public:
  DeviceMoniker(std::shared_ptr<Connection> connection, InterfaceEntry entry)
      : connection_(std::move(connection)), entry_(std::move(entry)) {}

  HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    std::unique_ptr<Filter> filter;
    // Every bind opens a fresh Filter on the device path, so two binds give two independent filter
    // objects.
    NTSTATUS status = Filter::Open(connection_, entry_.devicePath, &filter);
    if (!NT_SUCCESS(status)) return HRESULT_FROM_NT(status);
    // Ownership of the opened filter passes to the COM object built around it.
    return CreateFilterObject(std::move(filter), riid, object);
  }
  HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Each call makes a new bag with its own copy of the entry.
    return HandOut(new PropertyBag(entry_), riid, object);
  }

 private:
  std::shared_ptr<Connection> connection_;
  InterfaceEntry entry_;
};

// next_ is the index of the next entry Next hands out; it runs from 0 to entries_.size() and never
// past it.
class EnumMoniker final : public ComObject<IEnumMoniker> {
 public:
  EnumMoniker(std::shared_ptr<Connection> connection, std::vector<InterfaceEntry> entries, size_t next = 0)
      : connection_(std::move(connection)), entries_(std::move(entries)), next_(next) {}

  HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) override {
    // fetched is zeroed first, so it is valid even when the call fails on a null array.
    if (fetched) *fetched = 0;
    if (!monikers) return E_POINTER;
    // Several at once only with a place to say how many came, as COM asks.
    if (count > 1 && !fetched) return E_INVALIDARG;
    ULONG n = 0;
    while (n < count && next_ < entries_.size()) {
      // Every fetch makes a new moniker, so an entry fetched again after Reset gives a distinct
      // object.
      monikers[n++] = new DeviceMoniker(connection_, entries_[next_++]);
    }
    if (fetched) *fetched = n;
    // With 5 entries and next_ at 3, Next(4) hands out 2, sets fetched to 2 and returns S_FALSE;
    // Next(0) returns S_OK with nothing.
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    // next_ never exceeds the size, so `left` cannot wrap. With 5 entries and next_ at 3, Skip(4)
    // moves next_ to 5 and returns S_FALSE.
    size_t left = entries_.size() - next_;
    next_ += std::min<size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumMoniker** out) override {
    if (!out) return E_POINTER;
    *out = new EnumMoniker(connection_, entries_, next_);
    return S_OK;
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::vector<InterfaceEntry> entries_;
  size_t next_;
};

class SystemDeviceEnum final : public ComObject<ICreateDevEnum> {
 public:
  // The flags are ignored. On every failure, and when the category is empty, *out stays null.
  HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::shared_ptr<Connection> connection;
    NTSTATUS status = DefaultConnection(&connection);
    if (!NT_SUCCESS(status)) return HRESULT_FROM_NT(status);
    std::vector<InterfaceEntry> entries;
    status = ListCategory(*connection, category, &entries);
    if (!NT_SUCCESS(status)) return HRESULT_FROM_NT(status);
    // As the interface promises, an empty category gives S_FALSE and no enumerator rather than an
    // enumerator with nothing in it.
    if (entries.empty()) return S_FALSE;
    *out = new EnumMoniker(std::move(connection), std::move(entries));
    return S_OK;
  }
};

}  // namespace

// HandOut gives the caller the interface named by riid from the new enumerator object.
HRESULT CreateSystemDeviceEnum(REFIID riid, void** object) { return HandOut(new SystemDeviceEnum, riid, object); }

}  // namespace kx::user
