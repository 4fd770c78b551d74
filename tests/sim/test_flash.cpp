// The two SPI NOR flashes: erase, program and protection semantics, the buffer pins
// that route the bridge's flash commands, and the board descriptor and serial page.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/spi_flash.h"
#include "tests/sim/board_host.h"

namespace {

using sim::SpiFlash;
using sim::UsbResult;
using Bytes = std::vector<uint8_t>;

// Copies n bytes from address into a fresh vector through SpiFlash::Read; addresses past the top
// wrap, as AddressesWrapAtTheEnd shows.
Bytes ReadAt(const SpiFlash& f, uint32_t address, size_t n) {
  Bytes b(n);
  f.Read(address, b.data(), n);
  return b;
}

// Both parts use 64 KiB sectors: 512 KiB / 8 = 0x10000 and 8 MiB / 128 = 0x10000. The read of the
// last 16 bytes checks that a new part starts fully erased (0xFF).
TEST(Flash, GeometryAndErasedState) {
  SpiFlash bridge(sim::kBridgeFlash);
  SpiFlash fpga(sim::kFpgaFlash);
  EXPECT_EQ(bridge.Size(), 512u * 1024);
  EXPECT_EQ(bridge.Sectors(), 8u);
  EXPECT_EQ(fpga.Size(), 8u * 1024 * 1024);
  EXPECT_EQ(fpga.Sectors(), 128u);
  EXPECT_EQ(ReadAt(fpga, 0x7FFFF0, 16), Bytes(16, 0xFF));
}

TEST(Flash, ProgrammingOnlyClearsBitsAndEraseSetsThem) {
  SpiFlash f(sim::kBridgeFlash);
  const uint8_t first[] = {0xF0, 0x0F, 0x00, 0xAA};
  const uint8_t second[] = {0x3C, 0xFF, 0xFF, 0x55};
  // The write at 0x10000 - 2 straddles the sector 0/1 boundary: two bytes fall in sector 0 and two
  // in sector 1.
  ASSERT_TRUE(f.Program(0x10000 - 2, first, 4));
  ASSERT_TRUE(f.Program(0x10000 - 2, second, 4));
  // A second program ANDs into the cells: 0xF0 & 0x3C = 0x30, 0x0F & 0xFF = 0x0F, 0x00 & 0xFF =
  // 0x00, 0xAA & 0x55 = 0x00.
  EXPECT_EQ(ReadAt(f, 0x10000 - 2, 4), (Bytes{0x30, 0x0F, 0x00, 0x00}));
  // Erasing sector 0 leaves sector 1's bytes.
  ASSERT_TRUE(f.EraseSector(0));
  EXPECT_EQ(ReadAt(f, 0x10000 - 2, 4), (Bytes{0xFF, 0xFF, 0x00, 0x00}));
  ASSERT_TRUE(f.EraseChip());
  EXPECT_EQ(ReadAt(f, 0x10000 - 2, 4), Bytes(4, 0xFF));
}

TEST(Flash, AddressesWrapAtTheEnd) {
  SpiFlash f(sim::kBridgeFlash);
  const uint8_t data[] = {1, 2, 3, 4};
  // Bytes 1 and 2 land at 0x7FFFE and 0x7FFFF; bytes 3 and 4 wrap to addresses 0 and 1.
  ASSERT_TRUE(f.Program(0x7FFFE, data, 4));
  EXPECT_EQ(ReadAt(f, 0, 2), (Bytes{3, 4}));
  // 0x7FFFE + 0x80000 = 0xFFFFE, which reduces modulo the 0x80000 part size back to 0x7FFFE.
  EXPECT_EQ(ReadAt(f, 0x7FFFE + 0x80000, 4), (Bytes{1, 2, 3, 4}));
  // Sector 9 of an eight-sector part is sector 1.
  ASSERT_TRUE(f.Program(0x10000, data, 1));
  // The sector index wraps too: 9 mod 8 = 1, so the byte programmed at 0x10000 is erased.
  ASSERT_TRUE(f.EraseSector(9));
  EXPECT_EQ(ReadAt(f, 0x10000, 1), Bytes{0xFF});
}

// One case: a part, a status value written to it, and the lowest protected sector.
struct ProtectRow {
  const sim::FlashGeometry* geometry;
  uint8_t status;
  size_t firstProtected;  // sectors from here to the top are protected; == count: none
};

TEST(Flash, BlockProtectBitsGuardTheTopSectors) {
  // Worked cases on the 8-sector part: 0x04 guards the top 1 sector, 0x08 the top 2, 0x0C the top
  // 4, and 0x10 or 0x1C guards all 8. On the 128-sector part, 0x04 guards 2, 0x14 guards 32, 0x18
  // guards 64 and 0x1C guards all. Bit 0x80 alone guards nothing.
  const ProtectRow rows[] = {
      {&sim::kBridgeFlash, 0x00, 8},   {&sim::kBridgeFlash, 0x04, 7}, {&sim::kBridgeFlash, 0x08, 6},
      {&sim::kBridgeFlash, 0x0C, 4},   {&sim::kBridgeFlash, 0x10, 0}, {&sim::kBridgeFlash, 0x1C, 0},
      {&sim::kFpgaFlash, 0x04, 126},   {&sim::kFpgaFlash, 0x14, 96},  {&sim::kFpgaFlash, 0x18, 64},
      {&sim::kFpgaFlash, 0x1C, 0},     {&sim::kFpgaFlash, 0x80, 128},
  };
  for (const ProtectRow& row : rows) {
    SCOPED_TRACE(testing::Message() << row.geometry->pages << " pages, status 0x" << std::hex
                                    << int(row.status));
    SpiFlash f(*row.geometry);
    ASSERT_TRUE(f.WriteStatus(row.status));
    const uint8_t zero = 0;
    for (size_t s = 0; s < f.Sectors(); ++s) {
      const bool guarded = s >= row.firstProtected;
      EXPECT_EQ(f.SectorProtected(s), guarded) << "sector " << s;
      // A byte 100 in from the start of sector s, so each check stays inside one sector.
      const uint32_t at = static_cast<uint32_t>(s * sim::kFlashSector + 100);
      // A refused program must leave the byte erased; an accepted one clears it to 0x00. The erase
      // that follows then restores it before the next sector.
      EXPECT_EQ(f.Program(at, &zero, 1), !guarded) << "sector " << s;
      EXPECT_EQ(ReadAt(f, at, 1), Bytes{static_cast<uint8_t>(guarded ? 0xFF : 0x00)});
      EXPECT_EQ(f.EraseSector(static_cast<uint32_t>(s)), !guarded) << "sector " << s;
    }
    // Chip erase succeeds only when no sector is guarded.
    EXPECT_EQ(f.EraseChip(), row.firstProtected == f.Sectors());
  }
}

TEST(Flash, AProgramTouchingAProtectedSectorChangesNothing) {
  SpiFlash f(sim::kBridgeFlash);
  ASSERT_TRUE(f.WriteStatus(0x04));  // sector 7
  const Bytes zeros(8, 0);
  // The 8 bytes run from sector 6 into guarded sector 7. The whole program is refused, so even the
  // four bytes in sector 6 stay 0xFF.
  EXPECT_FALSE(f.Program(0x70000 - 4, zeros.data(), zeros.size()));
  EXPECT_EQ(ReadAt(f, 0x70000 - 4, 4), Bytes(4, 0xFF));
}

TEST(Flash, StatusRegister) {
  SpiFlash f(sim::kBridgeFlash);
  // Busy and write-enable bits always read clear: the firmware waits them out.
  ASSERT_TRUE(f.WriteStatus(0xFF));
  // 0xFF reads back as 0x9C: only bits 7, 4, 3 and 2 are kept. Bits 0 and 1 read clear, and so do
  // bits 5 and 6.
  EXPECT_EQ(f.Status(), 0x9C);
  // The write-disable bit bites only with the write-protect pin asserted.
  ASSERT_TRUE(f.WriteStatus(0x9C));
  // With the pin released, a write succeeds even though bit 7 was set.
  ASSERT_TRUE(f.WriteStatus(0x80));
  EXPECT_EQ(f.Status(), 0x80);
  f.SetWriteProtectPin(true);
  // Bit 7 set and pin asserted together: the write is refused and the status keeps 0x80.
  EXPECT_FALSE(f.WriteStatus(0x00));
  EXPECT_EQ(f.Status(), 0x80);
  f.SetWriteProtectPin(false);
  EXPECT_TRUE(f.WriteStatus(0x00));
  EXPECT_EQ(f.Status(), 0x00);
}

// ---- through the bridge ---------------------------------------------------------

enum class Reaches { Bridge, Fpga, None };

// One combination of bridge GPIO 57 and expander pins P0.7 and P1.1, with the flash it should
// reach.
struct RouteRow {
  bool gpio57, p07, p11;
  Reaches reaches;
};

// Every state of the three buffer pins, set the way the tool sets them: the bridge
// GPIO command and read-modify-writes of the expander.
TEST(FlashRouting, BufferPinsChooseTheFlash) {
  // Pattern of the table: a flash is reached only when GPIO57 and P0.7 differ. P1.1 high then
  // picks the bridge flash and P1.1 low picks the FPGA flash. For example, true, false, false
  // reaches the FPGA flash.
  const RouteRow rows[] = {
      {false, true, true, Reaches::Bridge},  {true, false, true, Reaches::Bridge},
      {true, false, false, Reaches::Fpga},   {false, true, false, Reaches::Fpga},
      {false, false, true, Reaches::None},   {true, true, true, Reaches::None},
      {false, false, false, Reaches::None},  {true, true, false, Reaches::None},
  };
  for (const RouteRow& row : rows) {
    SCOPED_TRACE(testing::Message() << "GPIO57 " << row.gpio57 << " P0.7 " << row.p07
                                    << " P1.1 " << row.p11);
    sim::Board board;
    const uint8_t fpgaMark = 0x5A;
    // A distinct byte at FPGA-flash address 0 tells the two flashes apart, since the bridge flash
    // reads 0xFF there.
    board.FpgaFlash().Load(0, &fpgaMark, 1);
    simtest::BoardHost host(board);
    // Drives GPIO 57 as an output at the row's level; a second argument of 0 releases the pin
    // instead, as in ResetLineOnABridgeGpio.
    ASSERT_TRUE(host.SetGpio(57, 1, row.gpio57));
    host.DriveExpanderPin(0, 7, row.p07);
    host.DriveExpanderPin(1, 1, row.p11);

    const Bytes got = host.FlashRead(0, 1);
    // Command 22 reads the status register, so exactly one returned byte counts as success.
    const UsbResult status = host.Exchange({22}).bytes.size() == 1 ? UsbResult::Ok : UsbResult::Stall;
    const UsbResult program = host.FlashWrite(0x10, {0x00});
    switch (row.reaches) {
      case Reaches::Bridge:
        EXPECT_EQ(got, Bytes{0xFF});
        EXPECT_EQ(board.RoutedFlash(), &board.BridgeFlash());
        break;
      case Reaches::Fpga:
        EXPECT_EQ(got, Bytes{fpgaMark});
        EXPECT_EQ(board.RoutedFlash(), &board.FpgaFlash());
        break;
      case Reaches::None:
        // No flash answers: a read gets no bytes, a write or status command fails.
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(board.RoutedFlash(), nullptr);
        break;
    }
    EXPECT_EQ(status, row.reaches == Reaches::None ? UsbResult::Stall : UsbResult::Ok);
    EXPECT_EQ(program, row.reaches == Reaches::None ? UsbResult::Stall : UsbResult::Ok);
    // The {15, 2, 0} erase and the {16, 2} command must stall exactly when no flash is routed.
    EXPECT_EQ(host.Send({15, 2, 0}), row.reaches == Reaches::None ? UsbResult::Stall : UsbResult::Ok);
    EXPECT_EQ(host.Send({16, 2}), row.reaches == Reaches::None ? UsbResult::Stall : UsbResult::Ok);
  }
}

TEST(FlashRouting, PowerOnReachesTheBridgeFlash) {
  // Both board variants must come up routed to the bridge flash.
  for (sim::BoardVariant variant : {sim::BoardVariant::First, sim::BoardVariant::Second}) {
    SCOPED_TRACE(static_cast<int>(variant));
    sim::BoardConfig config;
    config.variant = variant;
    sim::Board board(config);
    EXPECT_EQ(board.RoutedFlash(), &board.BridgeFlash());
  }
}

TEST(FlashRouting, WithoutTheExpanderOnlyGpio57Counts) {
  sim::BoardConfig config;
  config.variant = sim::BoardVariant::First;
  sim::Board board(config);
  simtest::BoardHost host(board);
  // The tool's expander writes find no chip.
  EXPECT_FALSE(host.I2cWrite(0, sim::kExpanderAddress, {sim::GpioExpander::kConfig0, 0x7F}));
  ASSERT_TRUE(host.SetGpio(57, 1, 1));
  // The results match the routing table's rows with P0.7 and P1.1 both high: GPIO57 high reaches
  // nothing, and GPIO57 low reaches the bridge flash.
  EXPECT_EQ(board.RoutedFlash(), nullptr);
  ASSERT_TRUE(host.SetGpio(57, 1, 0));
  EXPECT_EQ(board.RoutedFlash(), &board.BridgeFlash());
}

TEST(FlashCommands, ProgramAndEraseThroughTheBridge) {
  sim::Board board;
  simtest::BoardHost host(board);
  // A 300-byte write covers page 3 and part of page 4.
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(host.FlashWrite(3, data), UsbResult::Ok);
  // Pages are 256 bytes, so page 3 starts at 0x300. Byte 300 of the read is the first byte past
  // the written data and is still erased.
  const Bytes back = host.FlashRead(3, 512);
  ASSERT_EQ(back.size(), 512u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  EXPECT_EQ(back[300], 0xFF);
  // Programming again clears further bits only.
  ASSERT_EQ(host.FlashWrite(3, {0x0F}), UsbResult::Ok);
  // 0x00 & 0x0F = 0x00.
  EXPECT_EQ(host.FlashRead(3, 1), Bytes{0x00});
  ASSERT_EQ(host.FlashWrite(3, Bytes(2, 0xF1)), UsbResult::Ok);
  // 0x00 & 0xF1 = 0x00 and 0x01 & 0xF1 = 0x01.
  EXPECT_EQ(host.FlashRead(3, 2), (Bytes{0x00, 0x01}));
  // Erasing sector 0 takes page 3 with it.
  ASSERT_EQ(host.Send({15, 2, 0}), UsbResult::Ok);
  EXPECT_EQ(host.FlashRead(3, 2), (Bytes{0xFF, 0xFF}));
  // A read past the end wraps to page 0.
  ASSERT_EQ(host.FlashWrite(0, {0x42}), UsbResult::Ok);
  // Page 0x7FF is the last of 2048 pages in 512 KiB. Of the 257 bytes read, byte 256 is address 0,
  // which holds 0x42.
  const Bytes wrap = host.FlashRead(0x07FF, 257);
  ASSERT_EQ(wrap.size(), 257u);
  EXPECT_EQ(wrap[256], 0x42);
}

TEST(FlashCommands, ProtectionThroughTheStatusRegister) {
  sim::Board board;
  simtest::BoardHost host(board);
  // The tool's software protection: every block protected.
  ASSERT_EQ(host.Send({21, 0x1C}), UsbResult::Ok);
  EXPECT_EQ(host.Exchange({22}).bytes, Bytes{0x1C});
  EXPECT_EQ(host.FlashWrite(0, {0x00}), UsbResult::Stall);
  EXPECT_EQ(host.Send({15, 2, 0}), UsbResult::Stall);
  EXPECT_EQ(host.Send({16, 2}), UsbResult::Stall);
  EXPECT_EQ(host.FlashRead(0, 1), Bytes{0xFF});
  // Hardware protection holds only while the pin is asserted.
  ASSERT_EQ(host.Send({21, 0x9C}), UsbResult::Ok);
  board.BridgeFlash().SetWriteProtectPin(true);
  // 0x9C keeps bit 7 set, so with the pin asserted the status write stalls and the status stays
  // 0x9C.
  EXPECT_EQ(host.Send({21, 0x00}), UsbResult::Stall);
  EXPECT_EQ(host.Exchange({22}).bytes, Bytes{0x9C});
  board.BridgeFlash().SetWriteProtectPin(false);
  // Once the pin is released, clearing the status lifts all protection, so the program at page 0
  // succeeds.
  ASSERT_EQ(host.Send({21, 0x00}), UsbResult::Ok);
  EXPECT_EQ(host.FlashWrite(0, {0x00}), UsbResult::Ok);
}

TEST(BoardDescriptor, DescriptorAndSerialShareTheLastPage) {
  sim::BoardConfig config;
  config.serial = "210987654321";
  config.boardFlags = 0x02;
  sim::Board board(config);
  simtest::BoardHost host(board);

  // The read from page 0x7FE spans the last two pages. Bytes 480 to 511 are the last 32 bytes of
  // the part: offsets 224 to 255 of page 0x7FF.
  const Bytes descriptorRead = host.FlashRead(0x07FE, 512);
  // The read from page 0x7FF wraps after its first 256 bytes, so offset 224 is still inside the
  // last page.
  const Bytes serialRead = host.FlashRead(0x07FF, 512);
  ASSERT_EQ(descriptorRead.size(), 512u);
  ASSERT_EQ(serialRead.size(), 512u);
  const Bytes descriptor(descriptorRead.begin() + 480, descriptorRead.end());
  const sim::BoardDescriptor expected = board.Descriptor();
  EXPECT_EQ(descriptor, Bytes(expected.begin(), expected.end()));
  // The serial fills descriptor bytes 0 to 11, and the board flags sit at byte 19.
  EXPECT_EQ(std::string(descriptor.begin(), descriptor.begin() + 12), "210987654321");
  EXPECT_EQ(descriptor[19], 0x02);
  EXPECT_EQ(std::string(serialRead.begin() + 224, serialRead.begin() + 236), "210987654321");
  EXPECT_EQ(board.Serial(), "210987654321");

  // One backing store: a new serial is the descriptor's first bytes, and the tool's
  // erase of the last sector takes both.
  board.SetSerial("000000000042");
  // Byte 11 is the serial's last character. Byte 19 is untouched because only bytes 0 to 11
  // change.
  EXPECT_EQ(board.Descriptor()[11], '2');
  EXPECT_EQ(board.Descriptor()[19], 0x02);
  // Sector 7 is the top sector and holds the descriptor, so the erase leaves all its bytes at
  // 0xFF.
  ASSERT_EQ(host.Send({15, 2, 7}), UsbResult::Ok);
  sim::BoardDescriptor erased;
  erased.fill(0xFF);
  EXPECT_EQ(board.Descriptor(), erased);
}

}  // namespace
