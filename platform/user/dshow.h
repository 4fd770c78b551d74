// The DirectShow side of device discovery and binding, in the shape the engineering
// tool uses it: the system device enumerator and its class enumerators, device
// monikers with their property bags ("DevicePath", "FriendlyName"), and the capture
// filter bound as IBaseFilter with IKsPropertySet and IAMVideoProcAmp, whose
// requests travel to the driver through kshost.
#pragma once

#include "platform/ks/ks.h"
#include "platform/user/com.h"

struct IErrorLog;  // accepted and ignored by IPropertyBag::Read
struct IBindCtx;   // accepted and ignored by the monikers

struct IPropertyBag : IUnknown {
  // VT_BSTR values; the caller frees them with VariantClear. E_FAIL for a value the
  // device does not have.
  virtual HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* log) = 0;
  // The bag is read-only: E_NOTIMPL.
  virtual HRESULT Write(LPCOLESTR name, VARIANT* value) = 0;
};

struct IMoniker : IUnknown {
  // Opens the device's filter (IBaseFilter, IKsPropertySet, IAMVideoProcAmp).
  virtual HRESULT BindToObject(IBindCtx* context, IMoniker* left, REFIID riid, void** object) = 0;
  // The device's IPropertyBag.
  virtual HRESULT BindToStorage(IBindCtx* context, IMoniker* left, REFIID riid, void** object) = 0;
};

struct IEnumMoniker : IUnknown {
  // S_OK when `count` monikers were returned, S_FALSE when fewer were left.
  virtual HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumMoniker** out) = 0;
};

struct ICreateDevEnum : IUnknown {
  // S_OK with an enumerator of the category's devices; S_FALSE and no enumerator when
  // the category is empty; a failure when kshost cannot be reached.
  virtual HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD flags) = 0;
};

// The bound capture filter. Streaming goes through the capture client API
// (platform/user/capture.h); the filter object serves binding and properties.
struct IBaseFilter : IUnknown {};

#define KSPROPERTY_SUPPORT_GET 1
#define KSPROPERTY_SUPPORT_SET 2

struct IKsPropertySet : IUnknown {
  virtual HRESULT Set(REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data,
                      DWORD dataLength) = 0;
  // `returned` (optional) gets the handler's byte count.
  virtual HRESULT Get(REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength,
                      DWORD* returned) = 0;
  // KSPROPERTY_SUPPORT_GET and/or KSPROPERTY_SUPPORT_SET for an item the filter has.
  virtual HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) = 0;
};

enum VideoProcAmpProperty {
  VideoProcAmp_Brightness = 0,
  VideoProcAmp_Contrast = 1,
  VideoProcAmp_Hue = 2,
  VideoProcAmp_Saturation = 3,
};
enum VideoProcAmpFlags {
  VideoProcAmp_Flags_Auto = 1,
  VideoProcAmp_Flags_Manual = 2,
};

// The picture controls of PROPSETID_VIDCAP_VIDEOPROCAMP. Values are 32-bit, as the
// property records carry them.
struct IAMVideoProcAmp : IUnknown {
  virtual HRESULT GetRange(LONG property, LONG* minimum, LONG* maximum, LONG* step, LONG* defaultValue,
                           LONG* capsFlags) = 0;
  virtual HRESULT Set(LONG property, LONG value, LONG flags) = 0;
  virtual HRESULT Get(LONG property, LONG* value, LONG* flags) = 0;
};

inline constexpr IID IID_IPropertyBag = {0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
inline constexpr IID IID_IMoniker = {0x0000000F, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IEnumMoniker = {0x00000102, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_ICreateDevEnum = {0x29840822, 0x5B84, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
inline constexpr IID IID_IBaseFilter = {0x56A86895, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IKsPropertySet = {0x31EFAC30, 0x515C, 0x11D0, {0xA9, 0xAA, 0x00, 0xAA, 0x00, 0x61, 0xBE, 0x93}};
inline constexpr IID IID_IAMVideoProcAmp = {0xC6E13360, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};

inline constexpr CLSID CLSID_SystemDeviceEnum = {0x62BE5D10, 0x60EB, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
// The categories a program enumerates come with the kernel-streaming records
// (platform/ks/ks.h): CLSID_VideoInputDeviceCategory lists the filters registered in
// both KSCATEGORY_CAPTURE and KSCATEGORY_VIDEO; any other category, such as
// KSCATEGORY_BDA_RECEIVER_COMPONENT, lists its own interfaces.
