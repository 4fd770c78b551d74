/*
 * Models the flash array as a byte vector that starts erased at 0xFF, and reduces every address
 * modulo the array size so a range running past the end continues at offset 0. The block-protect
 * field of the status register picks, from the geometry's table, how many sectors at the top are
 * locked. Program, EraseSector and EraseChip check that before changing anything, while Load
 * bypasses it.
 */
#include "sim/spi_flash.h"

#include <algorithm>

namespace sim {

SpiFlash::SpiFlash(const FlashGeometry& geometry)
    : geometry_(geometry), bytes_(geometry.pages * kFlashPage, 0xFF) {}

void SpiFlash::Read(uint32_t address, uint8_t* out, size_t length) const {
  size_t at = Wrap(address);
  while (length > 0) {
    const size_t n = std::min(length, bytes_.size() - at);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at), n, out);
    out += n;
    length -= n;
    at = 0;
  }
}

bool SpiFlash::SectorProtected(size_t sector) const {
  const size_t count = geometry_.protectedSectors[(status_ >> 2) & 7];
  // A table count above the sector total is capped, so every sector locks. With the bridge flash's
  // 8 sectors, field value 3 (table entry 4) locks sectors 4 to 7, and field 0 locks none.
  return sector % Sectors() >= Sectors() - std::min(count, Sectors());
}

bool SpiFlash::RangeProtected(uint32_t address, size_t length) const {
  if (length == 0) return false;
  // Counts the sectors touched, rounding up from the offset inside the first one: offset 0xFFF0
  // with length 0x20 gives (0x10010 + 0xFFFF) / 0x10000 = 2. first + i may pass the last sector,
  // and SectorProtected wraps it.
  const size_t sectors = std::min(Sectors(), (Wrap(address) % kFlashSector + length +
                                              kFlashSector - 1) / kFlashSector);
  const size_t first = Wrap(address) / kFlashSector;
  for (size_t i = 0; i < sectors; ++i) {
    if (SectorProtected(first + i)) return true;
  }
  return false;
}

bool SpiFlash::Program(uint32_t address, const uint8_t* data, size_t length) {
  if (RangeProtected(address, length)) return false;
  size_t at = Wrap(address);
  for (size_t i = 0; i < length; ++i) {
    bytes_[at] &= data[i];
    at = at + 1 == bytes_.size() ? 0 : at + 1;
  }
  return true;
}

bool SpiFlash::EraseSector(uint32_t sector) {
  const size_t s = sector % Sectors();
  if (SectorProtected(s)) return false;
  std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(s * kFlashSector), kFlashSector, 0xFF);
  return true;
}

bool SpiFlash::EraseChip() {
  if (geometry_.protectedSectors[(status_ >> 2) & 7] != 0) return false;
  std::fill(bytes_.begin(), bytes_.end(), 0xFF);
  return true;
}

bool SpiFlash::WriteStatus(uint8_t value) {
  if ((status_ & kStatusWriteDisable) && writeProtectPin_) return false;
  status_ = value & kStatusWritable;
  return true;
}

void SpiFlash::Load(uint32_t address, const uint8_t* data, size_t length) {
  size_t at = Wrap(address);
  for (size_t i = 0; i < length; ++i) {
    bytes_[at] = data[i];
    at = at + 1 == bytes_.size() ? 0 : at + 1;
  }
}

}  // namespace sim
