// Pieces the library's sources share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/user/capture.h"
#include "platform/user/dshow.h"
#include "platform/user/text.h"

namespace kx::user {

// The system device enumerator (CLSID_SystemDeviceEnum).
HRESULT CreateSystemDeviceEnum(REFIID riid, void** object);
// The COM face of an open filter: IBaseFilter, IKsPropertySet, IAMVideoProcAmp.
HRESULT CreateFilterObject(std::unique_ptr<Filter> filter, REFIID riid, void** object);

}  // namespace kx::user
