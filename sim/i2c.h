// I2C buses of the board: per-address chip models and injected failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/usb_device.h"

namespace sim {

// A chip on an I2C bus. A transaction the chip does not acknowledge returns false.
class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // A write transaction: the bytes after the address byte (may be none: a probe).
  virtual bool Write(const uint8_t* data, size_t length, Ticks now) = 0;
  // A read transaction, after a write part in the same transaction or on its own.
  virtual bool Read(uint8_t* data, size_t length, Ticks now) = 0;
};

// Makes accesses fail as if the chip did not acknowledge. Addresses are 8-bit (write
// form), as the driver names them.
struct I2cFault {
  int address = -1;   // -1: any address
  int reg = -1;       // first byte of the write part (the register index); -1: any
  uint32_t nth = 0;   // 0: every matching access; n: only the n-th matching access from now
};

class I2cBus {
 public:
  I2cBus();
  // The device answers at the 8-bit address (bit 0 ignored); null detaches.
  void Attach(uint8_t address8, I2cDevice* device);
  I2cDevice* DeviceAt(uint8_t address8) const;

  // One transaction to a 7-bit address: an optional write part, then an optional read
  // part. False when nothing answers, the chip refuses, or a fault hits it; the read
  // bytes are then unspecified.
  bool Transfer(uint8_t address7, const uint8_t* write, size_t writeLength, uint8_t* read,
                size_t readLength, Ticks now);

  void AddFault(const I2cFault& fault);
  void ClearFaults();
  // Transactions seen since the bus was built (faulted ones included).
  uint64_t Accesses() const { return accesses_; }

 private:
  bool Faulted(uint8_t address7, const uint8_t* write, size_t writeLength);

  std::vector<I2cDevice*> devices_;  // by 7-bit address
  std::vector<I2cFault> faults_;
  uint64_t accesses_ = 0;
};

}  // namespace sim
