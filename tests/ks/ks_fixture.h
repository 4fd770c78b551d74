// What the layer's tests share: a host with the test minidriver added and started in
// virtual time, and helpers that build the requests a client sends.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "host/kshost_core.h"
#include "tests/ks/testdriver/testdriver.h"

namespace kstest {

using kshost::Handle;

// The test filter's reference string as its interfaces carry it.
std::u16string TestReference();
// A device with the interface keys an installation of the test driver writes.
kshost::DeviceConfig TestDeviceConfig(const std::u16string& friendlyName = u"Kestrano Test Capture");

// KSPIN_CONNECT for `pinId` followed by `format`.
std::vector<uint8_t> Connect(ULONG pinId, const void* format, size_t formatBytes);
// The test video range as a caller would send it for intersection.
KS_DATARANGE_VIDEO VideoRange(LONG width = kTestWidth, LONG height = kTestHeight);
// KSP_PIN followed by a KSMULTIPLE_ITEM with the given ranges, each padded to 8 bytes.
std::vector<uint8_t> IntersectionRequest(ULONG pinId, const std::vector<std::vector<uint8_t>>& ranges);
template <class T>
std::vector<uint8_t> Bytes(const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  return std::vector<uint8_t>(p, p + sizeof(T));
}

// The events of one kind in the driver's log, in order.
std::vector<TestEventRecord> Events(ULONG event);
std::vector<ULONG> EventKinds();

class KsTest : public ::testing::Test {
 protected:
  // Virtual time unless a test runs the layer in real time (the concurrency tests).
  virtual bool VirtualTime() const { return true; }
  void SetUp() override;
  void TearDown() override;

  // Loads the statically linked test driver, adds a device and starts it.
  void StartDevice(const kshost::DeviceConfig& config = TestDeviceConfig());
  std::u16string CapturePath();
  Handle OpenFilter(const std::string& image = "capture.exe");
  // A property get or set with instance bytes after the header.
  NTSTATUS Request(Handle object, const GUID& set, ULONG id, ULONG flags, const std::vector<uint8_t>& instance,
                   void* data, ULONG dataBytes, uint32_t* returned = nullptr);
  // The negotiated video format (through intersection) and a pin made with it.
  std::vector<uint8_t> VideoFormat(Handle filter);
  Handle CreateVideoPin(Handle filter);
  Handle CreatePin(Handle filter, ULONG pinId, const void* format, size_t formatBytes);
  Handle CreateInputPin(Handle filter);
  Handle CreateQueuePin(Handle filter);
  NTSTATUS SetState(Handle pin, KSSTATE state, KSSTATE* reached = nullptr);
  // Removes the device and unloads the driver, then expects no pool left under the
  // layer's and the driver's tags.
  void ShutDownClean();

  std::unique_ptr<kshost::Host> host_;
  kshost::DeviceId device_ = 0;
  kshost::Requester requester_{"capture.exe", true};
};

// Live allocations under the kernel-streaming layer's and the test driver's tags.
int64_t LivePoolOfInterest();

}  // namespace kstest
