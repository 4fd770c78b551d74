// Puts a simulated device (sim::UsbDevice) behind the platform's USB bus. The two
// interfaces mirror each other call for call; this only translates the types, so
// the platform layer never sees a simulator header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/usb/kx_usb.h"
#include "sim/usb_device.h"

namespace kx::usb {

// Forwards each call of the platform's USB Backend interface to one simulated device and hands
// back its answer. Only the types change: the setup packet and the bulk-in result are rebuilt
// field by field, and result codes are cast by their number. The checks here hold both numberings
// equal at compile time, so that cast keeps each code's meaning.
static_assert(static_cast<int>(Result::Ok) == static_cast<int>(sim::UsbResult::Ok) &&
                  static_cast<int>(Result::Stall) == static_cast<int>(sim::UsbResult::Stall) &&
                  static_cast<int>(Result::Error) == static_cast<int>(sim::UsbResult::Error) &&
                  static_cast<int>(Result::NotConnected) == static_cast<int>(sim::UsbResult::NotConnected),
              "bus and simulator results are numbered alike");
// BulkIn copies the simulator's retry time through unconverted, so the two "never" values must
// match for a transfer with no retry time to mean the same on both sides.
static_assert(kNever == sim::kNever, "both sides mean the same 'never'");

class SimUsbBackend : public Backend {
 public:
  // Every method dereferences device_ without a check, so the device passed in must not be null.
  explicit SimUsbBackend(std::shared_ptr<sim::UsbDevice> device) : device_(std::move(device)) {}

  bool Removed() const override { return device_->Removed(); }
  std::vector<uint8_t> DeviceDescriptor() const override { return device_->DeviceDescriptor(); }
  std::vector<uint8_t> ConfigurationDescriptor(uint8_t index) const override {
    return device_->ConfigurationDescriptor(index);
  }
  std::vector<uint8_t> StringDescriptor(uint8_t index, uint16_t language) const override {
    return device_->StringDescriptor(index, language);
  }
  Result Control(const SetupPacket& setup, uint8_t* data, size_t* transferred, Ticks now) override {
    // Aggregate initialization goes by position, so this order must follow the declaration order
    // of sim::SetupPacket's fields.
    sim::SetupPacket s{setup.requestType, setup.request, setup.value, setup.index, setup.length};
    return From(device_->Control(s, data, transferred, now));
  }
  Result SetConfiguration(uint8_t value, Ticks now) override {
    return From(device_->SetConfiguration(value, now));
  }
  Result SetInterface(uint8_t interfaceNumber, uint8_t alternateSetting, Ticks now) override {
    return From(device_->SetInterface(interfaceNumber, alternateSetting, now));
  }
  Result BulkOut(uint8_t endpoint, const uint8_t* data, size_t length, Ticks now) override {
    return From(device_->BulkOut(endpoint, data, length, now));
  }
  BulkInResult BulkIn(uint8_t endpoint, uint8_t* data, size_t length, bool first, Ticks now) override {
    sim::BulkInResult r = device_->BulkIn(endpoint, data, length, first, now);
    // The length and completion flag pass through as the simulator gave them. Only the result code
    // is converted.
    return {From(r.result), r.length, r.complete, r.retryAt};
  }
  Result IsochIn(uint8_t endpoint, uint8_t* data, size_t packetSize, size_t packetCount, uint32_t* packetLengths,
                 Ticks now) override {
    return From(device_->IsochIn(endpoint, data, packetSize, packetCount, packetLengths, now));
  }
  void Abort(uint8_t endpoint, Ticks now) override { device_->Abort(endpoint, now); }
  void SetChangeListener(std::function<void()> listener) override {
    device_->SetChangeListener(std::move(listener));
  }
  void SetSuspended(bool suspended, Ticks now) override { device_->SetSuspended(suspended, now); }

 private:
  // A plain cast is enough only because the static_asserts above fix the four codes to the same
  // numbers.
  static Result From(sim::UsbResult r) { return static_cast<Result>(r); }

  std::shared_ptr<sim::UsbDevice> device_;
};

}  // namespace kx::usb
