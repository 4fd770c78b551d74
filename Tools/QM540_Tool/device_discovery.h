// Finding the maker's capture device among the system's video capture devices, and
// the program-wide interfaces of the bound capture filter.
#pragma once

#include <functional>
#include <string>

#include "platform/user/dshow.h"

// Path and name limits: a DevicePath is kept to 255 characters and a FriendlyName
// to 127, as the tool has always held them; both stay wide strings.
inline constexpr size_t kMaxDevicePath = 255;
inline constexpr size_t kMaxFriendlyName = 127;

// Whether an upper-cased device path names one of the maker's devices: by the USB
// vendor identifier 8 characters after the first "USB", or, for a path without
// "USB", by the PCI subsystem vendor 11 characters after the first "SUBSYS".
bool IsMakerDevicePath(const std::wstring& upperPath);

// Reads a string value of a device's property bag, cut to `limit` characters; false
// when the value cannot be read.
bool ReadBagString(IPropertyBag* bag, LPCOLESTR name, size_t limit, std::wstring* out);

// Walks the devices of `category` in enumeration order, calling `visit` with each
// device whose property bag binds, until it returns false. A failing enumeration
// call's result, S_FALSE for an empty category, else S_OK.
HRESULT ForEachDevice(REFCLSID category, const std::function<bool(IMoniker*, IPropertyBag*)>& visit);

// Where the pages get the system device enumerator: CoCreateInstance, unless a test
// installs another source (nullptr puts CoCreateInstance back).
using DeviceEnumSource = HRESULT (*)(ICreateDevEnum** out);
void SetDeviceEnumSource(DeviceEnumSource source);
HRESULT CreateSystemDeviceEnum(ICreateDevEnum** out);

// The bound capture filter's interfaces every service page sends through. Set only by
// the binders below; replacing one releases the one before.
extern CComPtr<IKsPropertySet> g_pKsPropertySet;
extern CComPtr<IAMVideoProcAmp> g_pVideoProcAmp;

// Bind the last device in enumeration order whose FriendlyName is one of the
// capture names (video input category) or the BDA receiver's name; 1 when both
// global interfaces were obtained, else 0 (the globals stay as they were when no
// device matched).
int BindCaptureDeviceByName();
int BindBdaReceiverByName();
