// Reference counting and interface lookup for the COM objects of this library.
#pragma once

#include <atomic>

#include "platform/user/dshow.h"

namespace kx::user {

template <typename I>
struct IidOf;
template <> struct IidOf<IPropertyBag> { static constexpr const IID& value = IID_IPropertyBag; };
template <> struct IidOf<IMoniker> { static constexpr const IID& value = IID_IMoniker; };
template <> struct IidOf<IEnumMoniker> { static constexpr const IID& value = IID_IEnumMoniker; };
template <> struct IidOf<ICreateDevEnum> { static constexpr const IID& value = IID_ICreateDevEnum; };
template <> struct IidOf<IBaseFilter> { static constexpr const IID& value = IID_IBaseFilter; };
template <> struct IidOf<IKsPropertySet> { static constexpr const IID& value = IID_IKsPropertySet; };
template <> struct IidOf<IAMVideoProcAmp> { static constexpr const IID& value = IID_IAMVideoProcAmp; };

// An object implementing `First` and `Rest`; IUnknown is reached through `First`.
// Created with one reference, which the creator hands out.
template <typename First, typename... Rest>
class ComObject : public First, public Rest... {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (riid == IID_IUnknown) {
      *object = static_cast<IUnknown*>(static_cast<First*>(this));
    } else if (!(Match<First>(riid, object) || (Match<Rest>(riid, object) || ...))) {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG Release() override {
    ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  template <typename I>
  bool Match(REFIID riid, void** object) {
    if (riid != IidOf<I>::value) return false;
    *object = static_cast<I*>(this);
    return true;
  }

  std::atomic<ULONG> refs_{1};
};

// Hands out an object's first reference as the interface asked for.
template <typename T>
HRESULT HandOut(T* object, REFIID riid, void** out) {
  HRESULT hr = object->QueryInterface(riid, out);
  object->Release();
  return hr;
}

}  // namespace kx::user
