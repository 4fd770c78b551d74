// A small scriptable device for the bus's own tests: descriptors built from a table,
// IN data that becomes readable at set instants, one-shot faults per endpoint, and a
// log of what the bus asked of it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/kx_usb.h"
#include "platform/usb/usb.h"
#include "tests/usb/urb_client.h"

namespace usbtest {

using kx::Ticks;
using kx::usb::BulkInResult;
using kx::usb::Result;
using kx::usb::SetupPacket;

// ---- descriptor bytes -------------------------------------------------------------

struct EndpointSpec {
  // Endpoint address, with bit 7 set for IN, as in kIn = 0x81.
  uint8_t address;
  uint8_t attributes;  // transfer type bits
  // Written little-endian as wMaxPacketSize; 0 gives the endpoint no bandwidth.
  uint16_t maxPacket;
  uint8_t interval;
};

// One interface descriptor's number and alternate setting, followed by its endpoints in the order
// given.
struct SettingSpec {
  uint8_t number;
  uint8_t alternate;
  uint8_t subclass;
  std::vector<EndpointSpec> endpoints;
};

// Appends v least significant byte first, as USB descriptors store 16-bit fields: 0x0203 becomes
// 0x03, 0x02.
inline void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Builds the 18-byte device descriptor: vendor class 0xFF with zero subclass and protocol,
// endpoint-zero packet field 9, device release 0x0203, string indices 1, 2 and serialIndex, and
// one configuration.
inline std::vector<uint8_t> DeviceBytes(uint16_t vendor, uint16_t product, uint16_t bcdUsb, uint8_t serialIndex) {
  std::vector<uint8_t> d = {18, USB_DEVICE_DESCRIPTOR_TYPE};
  Put16(d, bcdUsb);
  d.insert(d.end(), {0xFF, 0, 0, 9});
  Put16(d, vendor);
  Put16(d, product);
  Put16(d, 0x0203);
  d.insert(d.end(), {1, 2, serialIndex, 1});
  return d;
}

// A configuration (value 1) of the settings in order; bNumInterfaces counts the
// distinct interface numbers.
inline std::vector<uint8_t> ConfigurationBytes(const std::vector<SettingSpec>& settings) {
  uint8_t interfaces = 0;
  // Counts interfaces as the highest interface number plus one; the default settings, numbered 0,
  // 0 and 1, give 2.
  for (const SettingSpec& s : settings) interfaces = std::max<uint8_t>(interfaces, s.number + 1);
  // Bytes 2 and 3 hold wTotalLength and stay zero until the whole descriptor is built.
  std::vector<uint8_t> c = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, interfaces, 1, 0, 0x80, 0x70};
  for (const SettingSpec& s : settings) {
    // Each setting adds a 9-byte interface descriptor with vendor class 0xFF, then a 7-byte
    // descriptor for each endpoint.
    c.insert(c.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, s.number, s.alternate,
                       static_cast<uint8_t>(s.endpoints.size()), 0xFF, s.subclass, 0, 0});
    for (const EndpointSpec& e : s.endpoints) {
      c.insert(c.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, e.address, e.attributes});
      Put16(c, e.maxPacket);
      c.push_back(e.interval);
    }
  }
  // Patches wTotalLength little-endian; the default settings give 9 + (9 + 4 × 7) × 2 + 9 = 92
  // bytes.
  c[2] = static_cast<uint8_t>(c.size());
  c[3] = static_cast<uint8_t>(c.size() >> 8);
  return c;
}

inline std::vector<uint8_t> StringBytes(const std::u16string& text) {
  // bLength counts the 2 header bytes plus two per UTF-16 unit, so the 12-character serial makes
  // 26 bytes.
  std::vector<uint8_t> s = {static_cast<uint8_t>(2 + 2 * text.size()), USB_STRING_DESCRIPTOR_TYPE};
  for (char16_t ch : text) Put16(s, static_cast<uint16_t>(ch));
  return s;
}

// The fake's endpoints: a command pair, a bulk stream, and an isochronous pipe that
// has bandwidth only in alternate setting 1. Interface 1 has none.
constexpr uint8_t kOut = 0x01;
constexpr uint8_t kIn = 0x81;
constexpr uint8_t kStream = 0x82;
constexpr uint8_t kIso = 0x83;
// The isochronous packet size offered in alternate setting 1, and the default number of bytes
// IsochIn puts in each packet.
constexpr uint16_t kIsoPacket = 1024;

inline std::vector<SettingSpec> DefaultSettings() {
  // Both alternates of interface 0 carry the same four endpoints; only the isochronous one's max
  // packet differs, 0 in setting 0 and kIsoPacket in setting 1.
  auto interface0 = [](uint8_t alternate) {
    return SettingSpec{0, alternate, 0, {{kOut, USB_ENDPOINT_TYPE_BULK, 512, 0},
                                         {kIn, USB_ENDPOINT_TYPE_BULK, 512, 0},
                                         {kStream, USB_ENDPOINT_TYPE_BULK, 512, 0},
                                         {kIso, USB_ENDPOINT_TYPE_ISOCHRONOUS,
                                          static_cast<uint16_t>(alternate ? kIsoPacket : 0), 1}}};
  };
  return {interface0(0), interface0(1), SettingSpec{1, 0, 1, {}}};
}

class FakeDevice : public kx::usb::Backend {
 public:
  // Serial index 3 matches the key under which the constructor stores the serial string.
  FakeDevice()
      : device_(DeviceBytes(0x3E1D, 0xB5E2, USB_SUPERSPEED_BCD, 3)), configuration_(ConfigurationBytes(DefaultSettings())) {
    // String 0 is the language list, stored under language 0 and naming only 0x0409.
    strings_[{0, 0}] = {4, USB_STRING_DESCRIPTOR_TYPE, 0x09, 0x04};
    strings_[{3, 0x0409}] = StringBytes(u"123456789012");
  }

  // ---- test side (each takes the lock; the ones that may unblock a transfer notify)

  // `bytes` become readable on `endpoint` at `at`, ending with a short packet: one
  // read takes at most one such chunk.
  void Feed(uint8_t endpoint, std::vector<uint8_t> bytes, Ticks at = 0) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Chunks on one endpoint are served in the order fed; taken starts at 0.
      in_[endpoint].push_back({at, std::move(bytes), 0});
    }
    // Notify takes lock_ itself, so it runs only after the guard's scope has released the lock.
    Notify();
  }
  // The next transfer started on `endpoint` ends with `result`.
  void FailNext(uint8_t endpoint, Result result) {
    std::lock_guard<std::mutex> guard(lock_);
    // Faults queue per endpoint and are used first in, first out by BulkOut, by IsochIn, and by
    // BulkIn only on a transfer's first call; Control never fails this way.
    faults_[endpoint].push_back(result);
  }
  void Remove() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Once set, every descriptor comes back empty and every transfer returns NotConnected; the
      // Notify below wakes whatever the bus has waiting.
      removed_ = true;
    }
    Notify();
  }
  void SetConfigurationBytes(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    configuration_ = std::move(bytes);
  }
  void SetIsochPacketBytes(uint32_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    isoBytes_ = bytes;
  }
  // Each getter returns by value while holding the lock, so the test can read the logs while bus
  // threads keep adding to them.
  std::vector<std::vector<uint8_t>> Written(uint8_t endpoint) {
    std::lock_guard<std::mutex> guard(lock_);
    return out_[endpoint];
  }
  std::vector<uint8_t> Aborted() {
    std::lock_guard<std::mutex> guard(lock_);
    return aborted_;
  }
  std::vector<Ticks> IsochCalls() {
    std::lock_guard<std::mutex> guard(lock_);
    return isoCalls_;
  }
  std::vector<SetupPacket> Setups() {
    std::lock_guard<std::mutex> guard(lock_);
    return setups_;
  }
  std::vector<std::pair<uint8_t, uint8_t>> InterfaceSelections() {
    std::lock_guard<std::mutex> guard(lock_);
    return selections_;
  }
  uint8_t ConfigurationValue() {
    std::lock_guard<std::mutex> guard(lock_);
    return configurationValue_;
  }
  bool HasListener() {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<bool>(listener_);
  }
  // What the hub told the port, in order (true: suspend).
  std::vector<bool> PortChanges() {
    std::lock_guard<std::mutex> guard(lock_);
    return portChanges_;
  }
  // Copies the listener under the lock and calls it without the lock; with no listener set, it
  // does nothing.
  void Notify() {
    std::function<void()> listener;
    {
      std::lock_guard<std::mutex> guard(lock_);
      listener = listener_;
    }
    if (listener) listener();
  }

  // ---- kx::usb::Backend ----------------------------------------------------------------

  bool Removed() const override {
    std::lock_guard<std::mutex> guard(lock_);
    return removed_;
  }
  std::vector<uint8_t> DeviceDescriptor() const override {
    std::lock_guard<std::mutex> guard(lock_);
    return removed_ ? std::vector<uint8_t>{} : device_;
  }
  std::vector<uint8_t> ConfigurationDescriptor(uint8_t index) const override {
    std::lock_guard<std::mutex> guard(lock_);
    // Only configuration index 0 exists; any other index, like a removed device, yields empty
    // bytes.
    return removed_ || index != 0 ? std::vector<uint8_t>{} : configuration_;
  }
  std::vector<uint8_t> StringDescriptor(uint8_t index, uint16_t language) const override {
    std::lock_guard<std::mutex> guard(lock_);
    // Index 0, the language list, is looked up under language 0 whatever language is asked for;
    // other indices need an exact language match.
    auto it = strings_.find({index, index == 0 ? 0 : language});
    return removed_ || it == strings_.end() ? std::vector<uint8_t>{} : it->second;
  }
  Result Control(const SetupPacket& setup, uint8_t* data, size_t* transferred, Ticks) override {
    std::lock_guard<std::mutex> guard(lock_);
    // Every setup is logged, even one refused after removal.
    setups_.push_back(setup);
    *transferred = 0;
    if (removed_) return Result::NotConnected;
    // Bit 7 of bmRequestType marks a device-to-host request, which gets min(length, 3) bytes
    // counting up from 0, so a 2-byte request reads {0, 1}; a host-to-device request is taken in
    // full and its data ignored.
    if (setup.requestType & 0x80) {
      // Answers an IN request with 0, 1, 2, ... up to 3 bytes.
      *transferred = std::min<size_t>(setup.length, 3);
      for (size_t i = 0; i < *transferred; ++i) data[i] = static_cast<uint8_t>(i);
    } else {
      *transferred = setup.length;
    }
    return Result::Ok;
  }
  Result SetConfiguration(uint8_t value, Ticks) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (removed_) return Result::NotConnected;
    configurationValue_ = value;
    return Result::Ok;
  }
  Result SetInterface(uint8_t interfaceNumber, uint8_t alternateSetting, Ticks) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (removed_) return Result::NotConnected;
    selections_.push_back({interfaceNumber, alternateSetting});
    return Result::Ok;
  }
  Result BulkOut(uint8_t endpoint, const uint8_t* data, size_t length, Ticks) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (removed_) return Result::NotConnected;
    Result fault;
    // A queued fault ends the write before it is logged, so Written shows only writes that
    // succeeded.
    if (TakeFault(endpoint, &fault)) return fault;
    out_[endpoint].emplace_back(data, data + length);
    return Result::Ok;
  }
  // Returns the result, the bytes copied, a flag set only on the path that copies bytes, and the
  // instant at which data next becomes readable, or kNever.
  BulkInResult BulkIn(uint8_t endpoint, uint8_t* data, size_t length, bool first, Ticks now) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (removed_) return {Result::NotConnected, 0, false, kx::usb::kNever};
    Result fault;
    // Faults are taken only on a transfer's first call, so a fault never cuts into a transfer
    // already receiving data.
    if (first && TakeFault(endpoint, &fault)) return {fault, 0, false, kx::usb::kNever};
    std::deque<Chunk>& chunks = in_[endpoint];
    // Nothing fed: Ok with no bytes and kNever, leaving the bus waiting for a Notify.
    if (chunks.empty()) return {Result::Ok, 0, false, kx::usb::kNever};
    Chunk& c = chunks.front();
    // A chunk not yet due returns its instant so the bus can wait until then; chunks queued behind
    // it wait too.
    if (c.at > now) return {Result::Ok, 0, false, c.at};
    // Copies what fits and never spans two chunks. A 100-byte chunk read with length 64 gives 64
    // bytes and stays at the front with taken 64; the next call gives the last 36 and pops it.
    const size_t n = std::min(length, c.bytes.size() - c.taken);
    std::copy_n(c.bytes.begin() + static_cast<std::ptrdiff_t>(c.taken), n, data);
    c.taken += n;
    if (c.taken == c.bytes.size()) chunks.pop_front();
    return {Result::Ok, n, true, kx::usb::kNever};
  }
  Result IsochIn(uint8_t endpoint, uint8_t* data, size_t packetSize, size_t packetCount, uint32_t* packetLengths,
                 Ticks now) override {
    std::lock_guard<std::mutex> guard(lock_);
    // Every call is logged with its time, even after removal.
    isoCalls_.push_back(now);
    if (removed_) return Result::NotConnected;
    Result fault;
    if (TakeFault(endpoint, &fault)) return fault;
    // Each packet carries its running number in every byte.
    for (size_t i = 0; i < packetCount; ++i) {
      // Each packet is min(packetSize, isoBytes_) long and filled with an 8-bit running count that
      // wraps after 255; with 1024-byte packets and isoBytes_ at 100, every packet reports 100.
      packetLengths[i] = static_cast<uint32_t>(std::min<size_t>(packetSize, isoBytes_));
      std::fill_n(data + i * packetSize, packetLengths[i], static_cast<uint8_t>(isoPackets_++));
    }
    return Result::Ok;
  }
  // Only logs the endpoint; pending chunks and faults stay queued.
  void Abort(uint8_t endpoint, Ticks) override {
    std::lock_guard<std::mutex> guard(lock_);
    aborted_.push_back(endpoint);
  }
  void SetChangeListener(std::function<void()> listener) override {
    std::lock_guard<std::mutex> guard(lock_);
    listener_ = std::move(listener);
  }
  // Logs each suspend (true) or resume (false) for PortChanges.
  void SetSuspended(bool suspended, Ticks) override {
    std::lock_guard<std::mutex> guard(lock_);
    portChanges_.push_back(suspended);
  }

 private:
  // at is the instant the chunk becomes readable; taken counts the bytes BulkIn has already handed
  // out.
  struct Chunk {
    Ticks at;
    std::vector<uint8_t> bytes;
    size_t taken;
  };

  // Called with lock_ held; moves the endpoint's oldest fault into fault, or returns false when
  // none is queued.
  bool TakeFault(uint8_t endpoint, Result* fault) {
    auto it = faults_.find(endpoint);
    if (it == faults_.end() || it->second.empty()) return false;
    *fault = it->second.front();
    it->second.pop_front();
    return true;
  }

  // mutable so the const Backend overrides can lock it.
  mutable std::mutex lock_;
  std::vector<uint8_t> device_;
  std::vector<uint8_t> configuration_;
  std::map<std::pair<uint8_t, uint16_t>, std::vector<uint8_t>> strings_;
  bool removed_ = false;
  std::vector<bool> portChanges_;
  uint8_t configurationValue_ = 0;
  std::map<uint8_t, std::deque<Chunk>> in_;
  std::map<uint8_t, std::deque<Result>> faults_;
  std::map<uint8_t, std::vector<std::vector<uint8_t>>> out_;
  std::vector<uint8_t> aborted_;
  std::vector<Ticks> isoCalls_;
  std::vector<SetupPacket> setups_;
  std::vector<std::pair<uint8_t, uint8_t>> selections_;
  // Bytes per isochronous packet, kIsoPacket until SetIsochPacketBytes changes it.
  uint32_t isoBytes_ = kIsoPacket;
  // Running packet count across all IsochIn calls.
  uint32_t isoPackets_ = 0;
  std::function<void()> listener_;
};

// A fake device plugged in under a PDO; Configure() selects its configuration the
// way a client driver does.
class FakeDeviceTest : public UsbTest {
 protected:
  // Plugs a fresh fake under a new PDO before each test.
  void SetUp() override {
    UsbTest::SetUp();
    fake = std::make_shared<FakeDevice>();
    kx::io::PdoIdentity id;
    id.instanceId = u"fake1";
    ASSERT_EQ(kx::usb::PlugDevice(fake, id, &pdo), STATUS_SUCCESS);
  }
  // The bus forgets the device (nothing when the test already deleted it).
  void TearDown() override {
    if (pdo) kx::usb::DeleteDevice(pdo);
  }
  // Reads and selects the configuration into c; alternate1 also selects setting 1 of interface 0,
  // the only setting in which kIso has bandwidth.
  void Configure(bool alternate1 = false) {
    ASSERT_EQ(ReadConfiguration(pdo, &c), STATUS_SUCCESS);
    ASSERT_EQ(SelectConfiguration(pdo, &c), STATUS_SUCCESS);
    if (alternate1) {
      ASSERT_EQ(SelectAlternate(pdo, &c, 0, 1), STATUS_SUCCESS);
    }
  }

  std::shared_ptr<FakeDevice> fake;
  PDEVICE_OBJECT pdo = nullptr;
  Configured c;
};

}  // namespace usbtest
