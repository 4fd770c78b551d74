/*
 * Routes transactions by 7-bit address to attached devices, and fails them when a fault matches or
 * no device answers; every attempt is counted.
 */
#include "sim/i2c.h"

namespace sim {

I2cBus::I2cBus() : devices_(128, nullptr) {}

void I2cBus::Attach(uint8_t address8, I2cDevice* device) { devices_[address8 >> 1] = device; }

I2cDevice* I2cBus::DeviceAt(uint8_t address8) const { return devices_[address8 >> 1]; }

void I2cBus::AddFault(const I2cFault& fault) { faults_.push_back(fault); }

void I2cBus::ClearFaults() { faults_.clear(); }

bool I2cBus::Faulted(uint8_t address7, const uint8_t* write, size_t writeLength) {
  bool hit = false;
  for (size_t i = 0; i < faults_.size();) {
    I2cFault& f = faults_[i];
    const bool matches = (f.address < 0 || (f.address >> 1) == address7) &&
                         (f.reg < 0 || (writeLength > 0 && write[0] == f.reg));
    // A counted fault counts down on every match, whether or not another fault already hit. With
    // nth = 2 the first match only lowers it to 1; the second fails and removes it.
    if (matches && f.nth > 0) {
      // A counted fault fires once, on its n-th match, then is gone.
      if (--f.nth == 0) {
        faults_.erase(faults_.begin() + static_cast<std::ptrdiff_t>(i));
        hit = true;
        continue;
      }
    } else if (matches) {
      hit = true;
    }
    ++i;
  }
  return hit;
}

bool I2cBus::Transfer(uint8_t address7, const uint8_t* write, size_t writeLength, uint8_t* read,
                      size_t readLength, Ticks now) {
  ++accesses_;
  if (address7 >= devices_.size()) return false;
  if (Faulted(address7, write, writeLength)) return false;
  I2cDevice* device = devices_[address7];
  if (device == nullptr) return false;
  // A transfer with neither write nor read bytes goes out as an empty write (a probe); a read-only
  // transfer skips the write part.
  if ((writeLength > 0 || readLength == 0) && !device->Write(write, writeLength, now)) {
    return false;
  }
  return readLength == 0 || device->Read(read, readLength, now);
}

}  // namespace sim
