// COM basics for user-mode programs: HRESULT and its codes, IUnknown, interface
// identifiers, a reference-holding pointer, BSTR and VARIANT, and object creation.
// Only what the programs of this system call; objects live in this process.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/kernel/types.h"

typedef LONG HRESULT;
typedef GUID IID;
typedef GUID CLSID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_FAIL ((HRESULT)0x80004005)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0)

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

// An NTSTATUS as an HRESULT of the NT facility. A failing status (warnings such as
// STATUS_DEVICE_POWERED_OFF included) keeps its sign bit, so it stays a failure.
#define FACILITY_NT_BIT 0x10000000u
#define HRESULT_FROM_NT(status) ((HRESULT)((uint32_t)(status) | FACILITY_NT_BIT))

// The result a caller of a driver request sees: S_OK for a successful status, the
// status in the NT facility otherwise.
inline HRESULT HResultFromStatus(NTSTATUS status) {
  return NT_SUCCESS(status) ? S_OK : HRESULT_FROM_NT(status);
}

#define CLSCTX_INPROC_SERVER 0x1u

// Interfaces have no virtual destructor: an object frees itself in its last Release.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000,
                                     {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Holds one reference to an interface; `&p` hands an out-pointer to a call that
// fills it (any reference held before is released first).
template <typename T>
class CComPtr {
 public:
  CComPtr() = default;
  CComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  CComPtr(const CComPtr& other) : CComPtr(other.p_) {}
  CComPtr(CComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ~CComPtr() { Release(); }
  CComPtr& operator=(const CComPtr& other) {
    if (other.p_) other.p_->AddRef();
    Release();
    p_ = other.p_;
    return *this;
  }
  CComPtr& operator=(CComPtr&& other) noexcept {
    if (this != std::addressof(other)) {  // operator& is the out-pointer's
      Release();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  CComPtr& operator=(T* p) { return *this = CComPtr(p); }

  void Release() {
    if (p_) {
      T* p = p_;
      p_ = nullptr;
      p->Release();
    }
  }
  // Takes over a reference the caller owns.
  void Attach(T* p) {
    Release();
    p_ = p;
  }
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  template <typename Q>
  HRESULT QueryInterface(REFIID riid, Q** out) const {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!p_) return E_POINTER;
    return p_->QueryInterface(riid, reinterpret_cast<void**>(out));
  }

  T** operator&() {
    Release();
    return &p_;
  }
  T* operator->() const { return p_; }
  operator T*() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Strings of the COM side are wide strings of this platform's wchar_t.
typedef wchar_t OLECHAR;
typedef OLECHAR* BSTR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* LPOLESTR;

// A BSTR carries its length in front of its characters and a terminator behind
// them. nullptr when memory is short (or for a null source).
BSTR SysAllocString(LPCOLESTR text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

typedef uint16_t VARTYPE;
// Spelled as the kernel-streaming header spells those it shares, so either may come first.
#define VT_EMPTY 0
#define VT_I4 3
#define VT_BSTR 8
#define VT_BOOL 11
#define VT_UI4 19
typedef int16_t VARIANT_BOOL;

struct VARIANT {
  VARTYPE vt;
  uint16_t wReserved1;
  uint16_t wReserved2;
  uint16_t wReserved3;
  union {
    LONG lVal;
    ULONG ulVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
  };
};

void VariantInit(VARIANT* v);
// Frees what the variant owns and leaves it VT_EMPTY.
HRESULT VariantClear(VARIANT* v);

// Per thread, as COM is: the first call on a thread gives S_OK, later ones S_FALSE.
// Each call is matched by one CoUninitialize.
HRESULT CoInitialize(void* reserved);
void CoUninitialize();
// Creates an object of a class this process serves (the system device enumerator).
// CO_E_NOTINITIALIZED on a thread that has not called CoInitialize.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object);
