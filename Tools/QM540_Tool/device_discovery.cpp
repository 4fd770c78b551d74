/*
 * Walks DirectShow device categories and binds named filters into the process-wide
 * g_pKsPropertySet and g_pVideoProcAmp. ForEachDevice gets its enumerator from
 * CreateSystemDeviceEnum, which uses a source installed by SetDeviceEnumSource when one is set. It
 * then hands each device's moniker and property bag to a callback until the callback returns
 * false.
 */
#include "Tools/QM540_Tool/device_discovery.h"

#include <algorithm>
#include <cwchar>
#include <iterator>

CComPtr<IKsPropertySet> g_pKsPropertySet;
CComPtr<IAMVideoProcAmp> g_pVideoProcAmp;

namespace {

DeviceEnumSource g_source = nullptr;

// compare reads at most the word's length from `at`, and fewer remaining characters make the
// result unequal.
bool Matches(const std::wstring& path, size_t at, const wchar_t* word) {
  return path.compare(at, std::wcslen(word), word) == 0;
}

// The walk both binders share: the last device of `category` named one of `names`
// is bound and its interfaces go into the globals.
int BindByName(REFCLSID category, const wchar_t* const* names, size_t count) {
  CComPtr<IBaseFilter> candidate;
  bool bindFailed = false;
  HRESULT hr = ForEachDevice(category, [&](IMoniker* moniker, IPropertyBag* bag) {
    std::wstring name;
    if (!ReadBagString(bag, L"FriendlyName", kMaxFriendlyName, &name)) return true;
    for (size_t i = 0; i < count; ++i) {
      if (name != names[i]) continue;
      bindFailed =
          FAILED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&candidate)));
      // After a successful bind the walk goes on, so a later listed device rebinds candidate and
      // the last match wins. A failed bind ends the walk.
      return !bindFailed;
    }
    return true;
  });
  // S_FALSE, an empty category, counts as failure here.
  if (hr != S_OK || bindFailed || !candidate) return 0;
  if (FAILED(candidate.QueryInterface(IID_IKsPropertySet, &g_pKsPropertySet))) return 0;
  // Returns 1 only when both interfaces were obtained; g_pKsPropertySet can already be set when
  // this returns 0 because IAMVideoProcAmp is missing.
  return SUCCEEDED(candidate.QueryInterface(IID_IAMVideoProcAmp, &g_pVideoProcAmp)) ? 1 : 0;
}

}  // namespace

bool IsMakerDevicePath(const std::wstring& upperPath) {
  size_t usb = upperPath.find(L"USB");
  // Only the first "USB" is tested, and a path containing "USB" anywhere is never tested for
  // SUBSYS. The size checks keep compare's start inside the string.
  if (usb != std::wstring::npos) return usb + 8 <= upperPath.size() && Matches(upperPath, usb + 8, L"3E1D");
  size_t subsys = upperPath.find(L"SUBSYS");
  if (subsys != std::wstring::npos) return subsys + 11 <= upperPath.size() && Matches(upperPath, subsys + 11, L"2C9E");
  return false;
}

bool ReadBagString(IPropertyBag* bag, LPCOLESTR name, size_t limit, std::wstring* out) {
  VARIANT value;
  VariantInit(&value);
  // A null bag, a failed read or a non-string value returns false and leaves *out untouched.
  if (!bag || FAILED(bag->Read(name, &value, nullptr)) || value.vt != VT_BSTR) {
    VariantClear(&value);
    return false;
  }
  out->assign(value.bstrVal, std::min<size_t>(SysStringLen(value.bstrVal), limit));
  VariantClear(&value);
  return true;
}

HRESULT ForEachDevice(REFCLSID category, const std::function<bool(IMoniker*, IPropertyBag*)>& visit) {
  CComPtr<ICreateDevEnum> devEnum;
  HRESULT hr = CreateSystemDeviceEnum(&devEnum);
  if (FAILED(hr)) return hr;
  CComPtr<IEnumMoniker> monikers;
  hr = devEnum->CreateClassEnumerator(category, &monikers, 0);
  devEnum.Release();
  if (FAILED(hr)) return hr;
  // A category with no devices gives S_FALSE and no enumerator, which is passed on as S_FALSE.
  if (hr != S_OK || !monikers) return S_FALSE;
  monikers->Reset();
  for (;;) {
    CComPtr<IMoniker> moniker;
    if (monikers->Next(1, &moniker, nullptr) != S_OK) break;
    CComPtr<IPropertyBag> bag;
    // A device whose property bag cannot be opened is skipped, and the walk continues.
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) continue;
    if (!visit(moniker, bag)) break;
  }
  return S_OK;
}

void SetDeviceEnumSource(DeviceEnumSource source) { g_source = source; }

HRESULT CreateSystemDeviceEnum(ICreateDevEnum** out) {
  if (g_source) return g_source(out);
  return CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                          reinterpret_cast<void**>(out));
}

int BindCaptureDeviceByName() {
  static const wchar_t* const kNames[] = {L"Kestrano CYU3 Video Capture", L"Kestrano U3 Video Capture",
                                          L"Kestrano HD Capture"};
  return BindByName(CLSID_VideoInputDeviceCategory, kNames, std::size(kNames));
}

int BindBdaReceiverByName() {
  static const wchar_t* const kNames[] = {L"Kestrano USB Velonis Digital Capture"};
  return BindByName(KSCATEGORY_BDA_RECEIVER_COMPONENT, kNames, std::size(kNames));
}
