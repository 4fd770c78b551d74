// The capture filter of a started simulated board (second variant) behind the real
// capture driver, in process and in virtual time, with the two interfaces a service
// page sends through. Every request is kept with what was sent, what came back and
// its result, so a test can hold them against a table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/user/dshow.h"

namespace kx::test {

struct SimRequest {
  enum class Kind { Get, Set, ProcAmpGet, ProcAmpSet };
  Kind kind = Kind::Get;
  GUID set{};    // property requests
  DWORD id = 0;  // item, or the picture control
  bool shared = false;  // one buffer as instance and data, of the same length
  std::vector<uint8_t> sent;    // the instance (property requests)
  std::vector<uint8_t> answer;  // the data after the call (property requests)
  LONG value = 0, flags = 0;    // picture controls: sent by a set, answered by a get
  HRESULT result = E_FAIL;
};

class SimDevice {
 public:
  SimDevice();
  ~SimDevice();
  // Plugs and starts the board (colour adjustment on, power saving as asked), opens
  // its capture filter; the receiver's own ticks
  // are stopped so that only the test moves what it reports. Call inside a test.
  void Start(bool powerSaving = false);
  // New references to the filter's interfaces (the page's globals take them).
  CComPtr<IKsPropertySet> PropertySet();
  CComPtr<IAMVideoProcAmp> ProcAmp();
  // What the receiver hands the driver at a detection of an HDMI input.
  void Detect(uint32_t width, uint32_t height, bool interlaced, uint32_t refresh);
  // Every request since the last call, oldest first.
  std::vector<SimRequest> TakeRequests();
  // Called after each request has reached the driver: may change its result and the
  // answer written into the caller's data (a device that fails or answers otherwise).
  std::function<void(SimRequest& request, void* data, DWORD length)> after;

  struct Rig;

 private:
  std::unique_ptr<Rig> rig_;
  CComPtr<IKsPropertySet> filter_;
};

}  // namespace kx::test
