// The byte-level face a simulated device shows to the platform's USB bus.
//
// The bus owns threads, timers and URBs; a device owns none. Every call carries the
// bus's "now" (100 ns units, the platform clock's Ticks), so a device is a pure
// function of the calls it has seen. A device serialises its own calls (the board
// takes a mutex), so the bus may call from any thread, but never from inside the
// change listener. The bus's "now" never goes back from one call to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace sim {

// Instants and durations in 100 ns units, as kx::Ticks.
using Ticks = int64_t;
constexpr Ticks kNever = std::numeric_limits<Ticks>::max();

// Outcome of one transfer or request as the bus sees it on the wire.
enum class UsbResult {
  Ok,
  Stall,         // the endpoint answered STALL: the transfer fails, the pipe stays usable
  Error,         // transaction error (CRC, babble): the transfer fails
  NotConnected,  // the device is gone
};

// Standard setup packet of a control transfer.
struct SetupPacket {
  uint8_t requestType = 0;  // bmRequestType: bit 7 device-to-host
  uint8_t request = 0;      // bRequest
  uint16_t value = 0;       // wValue
  uint16_t index = 0;       // wIndex
  uint16_t length = 0;      // wLength: the data stage's size
};

// Descriptor types and standard requests the devices answer.
constexpr uint8_t kDescDevice = 1;
constexpr uint8_t kDescConfiguration = 2;
constexpr uint8_t kDescString = 3;
constexpr uint8_t kDescInterface = 4;
constexpr uint8_t kDescEndpoint = 5;
constexpr uint8_t kDescSsEndpointCompanion = 0x30;
constexpr uint8_t kReqGetDescriptor = 6;
constexpr uint8_t kReqSetConfiguration = 9;
constexpr uint8_t kReqSetInterface = 11;

// One step of a bulk IN transfer.
struct BulkInResult {
  UsbResult result = UsbResult::Ok;
  size_t length = 0;      // bytes written into the buffer by this call
  bool complete = false;  // the transfer ends now: buffer full, or a short/zero-length packet
  // Not complete: the earliest instant at which another call may bring more data.
  // kNever: nothing arrives until the state changes (another call from the bus, or
  // the change listener firing).
  Ticks retryAt = kNever;
};

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;

  // True once the device has been unplugged; every later call fails with
  // NotConnected and the descriptor reads return nothing.
  virtual bool Removed() const = 0;

  // Whole descriptors as the device holds them; the bus copies as much as the request
  // asked for. Empty: the device stalls the request (unknown index or language, or
  // removed).
  virtual std::vector<uint8_t> DeviceDescriptor() const = 0;
  // The configuration with all its interface and endpoint descriptors (wTotalLength bytes).
  virtual std::vector<uint8_t> ConfigurationDescriptor(uint8_t index) const = 0;
  // Index 0 is the language table and ignores `language`.
  virtual std::vector<uint8_t> StringDescriptor(uint8_t index, uint16_t language) const = 0;

  // A control transfer on endpoint 0. `data` holds setup.length bytes; for an IN
  // request the device writes its answer there and sets *transferred; for an OUT
  // request *transferred is the byte count it accepted.
  virtual UsbResult Control(const SetupPacket& setup, uint8_t* data, size_t* transferred,
                            Ticks now) = 0;
  // SET_CONFIGURATION: 0 unconfigures, else bConfigurationValue. Every interface goes
  // back to alternate setting 0.
  virtual UsbResult SetConfiguration(uint8_t value, Ticks now) = 0;
  // SET_INTERFACE.
  virtual UsbResult SetInterface(uint8_t interfaceNumber, uint8_t alternateSetting,
                                 Ticks now) = 0;

  // A whole bulk OUT transfer, accepted at once or refused.
  virtual UsbResult BulkOut(uint8_t endpoint, const uint8_t* data, size_t length,
                            Ticks now) = 0;
  // A bulk IN transfer in steps. `data` and `length` are the part of the transfer's
  // buffer still free. `first` is true on the first call for a transfer and false on
  // every later call for the same one (the bus keeps a pipe's transfers in order and
  // starts the next only when this one has ended). The bus calls again at retryAt,
  // or after a change, until the result is complete or not Ok.
  virtual BulkInResult BulkIn(uint8_t endpoint, uint8_t* data, size_t length, bool first,
                              Ticks now) = 0;
  // An isochronous IN transfer of packetCount packets of packetSize bytes at
  // data + i * packetSize, called when the bus has scheduled all of them (at the end
  // of the last service interval). Each packet gets what the device has by then, up to
  // packetSize; packetLengths receives the byte count of each.
  virtual UsbResult IsochIn(uint8_t endpoint, uint8_t* data, size_t packetSize,
                            size_t packetCount, uint32_t* packetLengths, Ticks now) = 0;
  // The bus cancelled the endpoint's transfers (abort pipe).
  virtual void Abort(uint8_t endpoint, Ticks now) = 0;

  // Called by the device, from the thread of a test-side change (input, fault,
  // removal) and never from inside a bus call, when a pending transfer may now
  // proceed or must fail: the bus should call again for its pending transfers.
  virtual void SetChangeListener(std::function<void()> listener) = 0;

  // The hub suspended (true) or resumed (false) the port the device hangs on: USB
  // suspend, the device sleeps and expects no traffic. A device that models no power
  // state may leave it alone.
  virtual void SetSuspended(bool suspended, Ticks now) {
    (void)suspended;
    (void)now;
  }
};

}  // namespace sim
