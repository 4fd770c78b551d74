// A started device on the simulated board for the tool's page tests: the host core
// with the driver linked in, one board behind the USB bus, its capture filter open
// for a privileged "qmtool.exe", all in virtual time. The filter's property interface
// is what the pages' bound interface would be; it keeps every request with its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/user/dshow.h"
#include "sim/board.h"

namespace kx::test {

// One request as the filter saw it.
struct PropertyRequest {
  bool set = false;  // else a get
  GUID propertySet{};
  DWORD id = 0;
  std::vector<uint8_t> sent;    // the instance data as it came
  std::vector<uint8_t> answer;  // the property data after the call
  HRESULT result = E_FAIL;
  bool oneBuffer = false;  // instance and data were one buffer of one length
};

class BoardDevice {
 public:
  // Switches to virtual time, loads the driver and starts a board of `config` with
  // the installer's presets for board `boardIndex`. started() tells whether it came up.
  explicit BoardDevice(const sim::BoardConfig& config = {}, uint32_t boardIndex = 1);
  ~BoardDevice();
  BoardDevice(const BoardDevice&) = delete;
  BoardDevice& operator=(const BoardDevice&) = delete;

  bool started() const;
  // The capture filter's property interface (a new reference).
  CComPtr<IKsPropertySet> PropertySet() const;
  // Every request since the last call, oldest first.
  std::vector<PropertyRequest> TakeRequests();
  // Runs after the driver answered a get and may change the answer and result (a
  // test's scripted counts); null removes it.
  using AnswerHook = std::function<void(DWORD id, void* data, DWORD length, HRESULT* result)>;
  void SetAnswerHook(AnswerHook hook);

  sim::Board& board();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kx::test
