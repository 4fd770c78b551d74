/*
 * A fake DirectShow enumeration chain driven by one global FakeSystem: UseFakeSystem installs
 * CreateFake as the tool's enumerator source, which yields FakeDevEnum, then FakeEnum hands out a
 * FakeMoniker for each listed device, and each moniker binds to a property bag and a filter. Every
 * object reads g_system when called, so a test may change results between steps but must install a
 * system before the tool enumerates. FakePropertyFilter answers only the video-information get and
 * counts what it is sent into the system; liveFilters tracks filters not yet destroyed.
 */
#include "tests/tool/fake_devices.h"

#include <cstring>
#include <cwchar>

#include "Tools/QM540_Tool/device_discovery.h"
#include "platform/user/com_object.h"

namespace kx::test {
namespace {

using user::ComObject;
using user::HandOut;

FakeSystem* g_system = nullptr;

// A filter without a property interface.
class FakePlainFilter final : public ComObject<IBaseFilter> {
 public:
  // The live count lets a test check that every filter it bound was released.
  FakePlainFilter() { ++FakeSystem::liveFilters; }
  ~FakePlainFilter() override { --FakeSystem::liveFilters; }
};

class FakePropertyFilter final : public ComObject<IBaseFilter, IKsPropertySet> {
 public:
  explicit FakePropertyFilter(std::wstring path) : path_(std::move(path)) { ++FakeSystem::liveFilters; }
  ~FakePropertyFilter() override { --FakeSystem::liveFilters; }

  HRESULT Set(REFGUID, DWORD, void*, DWORD, void*, DWORD) override { return E_NOTIMPL; }
  HRESULT Get(REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength,
              DWORD* returned) override {
    ++g_system->requests;
    g_system->lastRequestPath = path_;
    // Counted before the argument checks, so a shared buffer is tallied even for a request that is
    // then refused.
    if (instance == data && instanceLength == sizeof(VideoInfo) && dataLength == sizeof(VideoInfo)) {
      ++g_system->sharedBuffer;
    }
    if (set != PROPSETID_KrelParameter || id != PARAM_VIDEO_INFO || dataLength < sizeof(VideoInfo)) return E_INVALIDARG;
    // Data is written only when getResult is S_OK; a failing result leaves the caller's buffer
    // untouched.
    if (g_system->getResult == S_OK) std::memcpy(data, &g_system->info, sizeof(VideoInfo));
    return g_system->getResult;
  }
  HRESULT QuerySupported(REFGUID, DWORD, DWORD*) override { return E_NOTIMPL; }

 private:
  std::wstring path_;
};

class FakeBag final : public ComObject<IPropertyBag> {
 public:
  explicit FakeBag(const FakeDevice& device) : device_(device) {}
  HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
    const std::wstring* text = nullptr;
    // An empty path reads as a missing DevicePath and an unset optional as a missing FriendlyName;
    // either gives E_FAIL.
    if (std::wcscmp(name, L"DevicePath") == 0 && !device_.path.empty()) text = &device_.path;
    if (std::wcscmp(name, L"FriendlyName") == 0 && device_.friendlyName) text = &*device_.friendlyName;
    if (!text) return E_FAIL;
    VariantInit(value);
    value->vt = VT_BSTR;
    // The caller owns the returned BSTR, as with any VARIANT filled by IPropertyBag::Read.
    value->bstrVal = SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
    return S_OK;
  }
  HRESULT Write(LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }

 private:
  FakeDevice device_;
};

class FakeMoniker final : public ComObject<IMoniker> {
 public:
  // Keeps its own copy of the device, so later edits to the table do not change a moniker already
  // handed out.
  explicit FakeMoniker(const FakeDevice& device) : device_(device) {}
  HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** object) override {
    *object = nullptr;
    if (!device_.bindable) return E_FAIL;
    // A non-bindable device gives E_FAIL with *object null; propertySet picks whether the filter
    // also exposes IKsPropertySet.
    if (device_.propertySet) return HandOut(new FakePropertyFilter(device_.path), riid, object);
    return HandOut(new FakePlainFilter, riid, object);
  }
  HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** object) override {
    return HandOut(new FakeBag(device_), riid, object);
  }

 private:
  FakeDevice device_;
};

class FakeEnum final : public ComObject<IEnumMoniker> {
 public:
  HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    // Only one-at-a-time fetches are served; asking for more, or reading past the table, returns
    // S_FALSE with nothing fetched.
    if (count != 1 || next_ >= g_system->devices.size()) return S_FALSE;
    *monikers = new FakeMoniker(g_system->devices[next_++]);
    if (fetched) *fetched = 1;
    return S_OK;
  }
  HRESULT Skip(ULONG) override { return E_NOTIMPL; }
  // next_ advances only on a successful fetch, so Reset lists the devices again from the first.
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumMoniker**) override { return E_NOTIMPL; }

 private:
  size_t next_ = 0;
};

class FakeDevEnum final : public ComObject<ICreateDevEnum> {
 public:
  HRESULT CreateClassEnumerator(REFCLSID, IEnumMoniker** out, DWORD) override {
    *out = nullptr;
    // Any result other than S_OK, including S_FALSE for an empty category, is returned with *out
    // null.
    if (g_system->enumResult != S_OK) return g_system->enumResult;
    *out = new FakeEnum;
    return S_OK;
  }
};

HRESULT CreateFake(ICreateDevEnum** out) {
  *out = nullptr;
  // Only a failing createResult stops creation; a success code other than S_OK still yields an
  // enumerator.
  if (FAILED(g_system->createResult)) return g_system->createResult;
  *out = new FakeDevEnum;
  return S_OK;
}

}  // namespace

void UseFakeSystem(FakeSystem* system) {
  g_system = system;
  SetDeviceEnumSource(system ? &CreateFake : nullptr);
}

std::wstring MakerUsbPath(int n) {
  return L"\\\\?\\usb#vid_3e1d&pid_b5e2&mi_00#" + std::to_wstring(n) +
         L"#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
}

}  // namespace kx::test
