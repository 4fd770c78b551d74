// A system device enumerator of made-up devices for the tool's headless tests: each
// device has a path, maybe a FriendlyName, and a capture filter that may refuse to
// bind or have no property interface. The filter answers the video-information
// request from the table's answer and counts what it was sent.
#pragma once

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "Tools/QM540_Tool/krel_parameter.h"
#include "platform/user/dshow.h"

namespace kx::test {

struct FakeDevice {
  std::wstring path;
  std::optional<std::wstring> friendlyName;
  bool bindable = true;
  bool propertySet = true;
};

struct FakeSystem {
  std::vector<FakeDevice> devices;
  HRESULT createResult = S_OK;  // of creating the system device enumerator
  HRESULT enumResult = S_OK;    // of CreateClassEnumerator (S_FALSE: empty category)
  // The filters' answer to a video-information Get.
  HRESULT getResult = S_OK;
  VideoInfo info{};
  // What the filters saw.
  int requests = 0;
  int sharedBuffer = 0;  // requests that passed one 14-byte buffer as both parts
  std::wstring lastRequestPath;  // the device of the filter that was asked last
  static inline int liveFilters = 0;
};

// Installs `system` as the tool's device enumerator source (null puts the real one back).
void UseFakeSystem(FakeSystem* system);

// A path of the maker's USB form for a device number.
std::wstring MakerUsbPath(int n);

}  // namespace kx::test
