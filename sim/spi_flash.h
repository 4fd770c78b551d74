// SPI NOR flash: 256-byte pages, 64 KB sectors, a status register with block-protect
// bits. Erasing sets bytes to 0xFF, programming only clears bits, addresses past the
// end wrap (the chip ignores the address bits above its size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

constexpr size_t kFlashPage = 256;
constexpr size_t kFlashSector = 64 * 1024;

struct FlashGeometry {
  size_t pages;
  // Sectors at the top of the array protected by each value of the block-protect
  // field (status bits 4..2).
  uint8_t protectedSectors[8];
};

// The bridge's 512 KB firmware flash and the FPGA's 8 MB configuration flash; their
// protect tables are those of the common 4 Mbit and 64 Mbit parts.
constexpr FlashGeometry kBridgeFlash = {2048, {0, 1, 2, 4, 8, 8, 8, 8}};
constexpr FlashGeometry kFpgaFlash = {32768, {0, 2, 4, 8, 16, 32, 64, 128}};

class SpiFlash {
 public:
  // Status register bits the host can set: block protect 2..4, status-register write
  // disable 7.
  static constexpr uint8_t kStatusWritable = 0x9C;
  static constexpr uint8_t kStatusWriteDisable = 0x80;

  explicit SpiFlash(const FlashGeometry& geometry);

  size_t Size() const { return bytes_.size(); }
  size_t Sectors() const { return bytes_.size() / kFlashSector; }

  void Read(uint32_t address, uint8_t* out, size_t length) const;
  // The whole range is refused (nothing changes) when any byte lies in a protected
  // sector.
  bool Program(uint32_t address, const uint8_t* data, size_t length);
  bool EraseSector(uint32_t sector);
  // Refused while any sector is protected.
  bool EraseChip();

  uint8_t Status() const { return status_; }
  // Refused while the status-register write disable bit is set and the write-protect
  // pin is asserted.
  bool WriteStatus(uint8_t value);
  void SetWriteProtectPin(bool asserted) { writeProtectPin_ = asserted; }
  bool WriteProtectPin() const { return writeProtectPin_; }

  bool SectorProtected(size_t sector) const;
  // Places bytes as they are, bypassing erase and protection (board manufacture).
  void Load(uint32_t address, const uint8_t* data, size_t length);

 private:
  size_t Wrap(uint64_t address) const { return static_cast<size_t>(address % bytes_.size()); }
  bool RangeProtected(uint32_t address, size_t length) const;

  FlashGeometry geometry_;
  std::vector<uint8_t> bytes_;
  uint8_t status_ = 0;
  bool writeProtectPin_ = false;
};

}  // namespace sim
