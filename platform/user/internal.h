// Pieces the library's sources share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/user/capture.h"
#include "platform/user/dshow.h"

namespace kx::user {

// UTF-16 (the host's strings) to this platform's wide strings and back; a lone
// surrogate becomes U+FFFD.
std::wstring WideFromUtf16(std::u16string_view text);
std::u16string Utf16FromWide(std::wstring_view text);

// The system device enumerator (CLSID_SystemDeviceEnum).
HRESULT CreateSystemDeviceEnum(REFIID riid, void** object);
// The COM face of an open filter: IBaseFilter, IKsPropertySet, IAMVideoProcAmp.
HRESULT CreateFilterObject(std::unique_ptr<Filter> filter, REFIID riid, void** object);

}  // namespace kx::user
