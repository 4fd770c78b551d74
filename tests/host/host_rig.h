// A host in process for the session tests and the fuzz target: the test minidriver
// linked in, one device added and started, its capture interface named as an
// installation would. The process must be in virtual time before Start.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/kshost_core.h"
#include "host/server_session.h"

namespace kx::test {

inline constexpr char16_t kTestCaptureName[] = u"Kestrano Test Capture";

class HostRig {
 public:
  bool Start(std::string* error);
  kshost::Host& host() { return *host_; }
  kshost::DeviceId device() const { return device_; }
  // The device's capture interfaces, in enumeration order.
  const std::vector<std::u16string>& paths() const { return paths_; }
  // Opens every capture interface in `session`, so its filters get handles 1, 2, ...
  void OpenAll(kx::host::Session* session, const std::string& imageName = "capture.exe");
  // After PnP or power requests: the device as Start left it, re-added when removed
  // (under the same instance, so its keys and paths stay; device() gives its new id),
  // started and in D0. Cheaper than a new rig.
  bool RestoreDevice(std::string* error);

 private:
  std::unique_ptr<kshost::Host> host_;
  kshost::DeviceId device_ = 0;
  std::vector<std::u16string> paths_;

  bool AddAndStart(std::string* error);
};

// What a client sends: a request message with the header filled in.
std::vector<uint8_t> RequestMessage(wire::Code code, const std::vector<uint8_t>& payload,
                                    const std::string& imageName = "capture.exe", uint32_t sequence = 1);

}  // namespace kx::test
