// CFx3Bridge against the simulated bridge firmware: every command's packet as the
// firmware logged it, byte for byte, the replies, the checks that refuse a command
// before anything is sent, short replies, and the pipe choice of each layout.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

#include "tests/driver/usb_board_rig.h"

namespace drivertest {
namespace {

using Bytes = std::vector<uint8_t>;

// Drives CFx3Bridge over the simulated USB board of UsbBoardRig. Each test plugs in and opens a
// board, optionally with its own config, then runs bridge calls on a kernel thread through Run. It
// then compares the returned status and buffers, and what the firmware logged in Packets and
// CommandLog. Table-driven suites check the exact bytes of each command, calls that are refused
// before anything is sent, and the pipe indices of each endpoint layout. Single tests cover IRQL
// limits, the firmware version needed for register tables, the flash pages, chip replies, short
// and failed transfers, and alternate settings.
class BridgeTest : public UsbBoardRig {};

// ---- packets ---------------------------------------------------------------------

struct CommandCase {
  const char* name;
  // The call gets the opened bridge and a zeroed 512-byte reply buffer.
  std::function<NTSTATUS(CFx3Bridge*, uint8_t* out)> call;
  Bytes packet;
  // No chip answers at 0xA0 on the simulated board: the firmware stalls the write.
  NTSTATUS status = STATUS_SUCCESS;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

const uint8_t kWriteData[] = {0x10, 0x07};
const uint8_t kFlashData[4] = {0xDE, 0xAD, 0xBE, 0xEF};

// The rows show the packet layout: a command byte, then the 8-bit I2C address halved (0x20 becomes
// 0x10, 0xA0 becomes 0x50). Bus 1 changes the write command byte from 1 to 3. Flash commands carry
// the selector, page and count bytes, then the data.
const CommandCase kCommands[] = {
    {"i2c_write_bus0", [](CFx3Bridge* b, uint8_t*) { return b->I2CWrite(0x20, 2, kWriteData, 0); },
     {1, 0x10, 1, 0x10, 0x07}},
    {"i2c_write_eeprom_bus0_mode2", [](CFx3Bridge* b, uint8_t*) { return b->I2CWrite(0xA0, 2, kWriteData, 0); },
     {1, 0x50, 2, 0x10, 0x07}, STATUS_UNSUCCESSFUL},
    {"i2c_write_eeprom_bus1_mode1", [](CFx3Bridge* b, uint8_t*) { return b->I2CWrite(0xA0, 2, kWriteData, 1); },
     {3, 0x50, 1, 0x10, 0x07}, STATUS_UNSUCCESSFUL},
    {"i2c_read_register", [](CFx3Bridge* b, uint8_t* out) { return b->I2CRead(0x20, 1, kWriteData, 1, out, 0); },
     {2, 0x10, 1, 1, 0x10}},
    {"i2c_read_plain_is_four_bytes", [](CFx3Bridge* b, uint8_t* out) { return b->I2CRead(0x20, 0, nullptr, 2, out, 0); },
     {2, 0x10, 0, 2}},
    {"set_gpio", [](CFx3Bridge* b, uint8_t*) { return b->SetGpio(45, 1, 0); }, {11, 45, 1, 0}},
    {"flash_write_array", [](CFx3Bridge* b, uint8_t*) { return b->WriteFlash(2, 0x01, 0x02, 0, 4, kFlashData, 0); },
     {13, 2, 0x01, 0x02, 0, 4, 0xDE, 0xAD, 0xBE, 0xEF}},
    {"flash_write_status", [](CFx3Bridge* b, uint8_t*) { return b->WriteFlash(2, 0, 0, 0, 1, kFlashData, 1); },
     {21, 0xDE}},
    {"flash_read_array", [](CFx3Bridge* b, uint8_t* out) { return b->ReadFlash(2, 0x07, 0xFE, 0x02, 0x00, out, 0); },
     {14, 2, 0x07, 0xFE, 0x02, 0x00}},
    {"flash_read_status", [](CFx3Bridge* b, uint8_t* out) { return b->ReadFlash(2, 0, 0, 0, 1, out, 1); }, {22}},
    {"erase_sector_three_bytes", [](CFx3Bridge* b, uint8_t*) { return b->EraseFlash(2, 5, 0); }, {15, 2, 5}},
    {"erase_chip_two_bytes", [](CFx3Bridge* b, uint8_t*) { return b->EraseFlash(2, 5, 1); }, {16, 2}},
    {"reset_gpif", [](CFx3Bridge* b, uint8_t*) { return b->ResetGpif(); }, {20}},
    {"register_table", [](CFx3Bridge* b, uint8_t*) {
       // The register-table rows use five bytes per entry: two entries here make ten bytes after
       // the count, and 13 entries make 65 bytes below.
       const uint8_t entries[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
       return b->WriteRegisterTable(2, entries);
     },
     {15, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
};

class BridgeCommandTest : public BridgeTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(BridgeCommandTest, SendsExactlyThePacket) {
  PlugAndOpen();
  uint8_t out[512] = {};
  // Presetting STATUS_PENDING means a call that never ran fails the comparison instead of passing
  // by chance.
  NTSTATUS status = STATUS_PENDING;
  Run([&] { status = GetParam().call(bridge, out); });
  EXPECT_EQ(status, GetParam().status);
  // Exactly one packet must appear, so a retry or an extra command also fails the test.
  EXPECT_EQ(Packets(), std::vector<Bytes>{GetParam().packet});
}

// Case names become the test names, so each must be a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Commands, BridgeCommandTest, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- refused before anything is sent ----------------------------------------------

struct RefusedCase {
  const char* name;
  std::function<NTSTATUS(CFx3Bridge*, uint8_t* out)> call;
  NTSTATUS status;
  bool outputZeroed;  // the output buffer (preset 0xAA) is zero-filled
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// A null or zero-length write, bus 2, a read count of 0 or 513 (high 0x02, low 0x01), mode 2, or a
// 13-entry table are all refused with nothing sent. Only the I2C read on bus 2 and the flash read
// in mode 2 zero the caller's buffer.
const RefusedCase kRefused[] = {
    {"i2c_write_no_data", [](CFx3Bridge* b, uint8_t*) { return b->I2CWrite(0x20, 1, nullptr, 0); },
     STATUS_INVALID_PARAMETER, false},
    {"i2c_write_zero_length", [](CFx3Bridge* b, uint8_t*) { return b->I2CWrite(0x20, 0, kWriteData, 0); },
     STATUS_INVALID_PARAMETER, false},
    {"i2c_write_bus2", [](CFx3Bridge* b, uint8_t*) { return b->I2CWrite(0x20, 1, kWriteData, 2); },
     STATUS_UNSUCCESSFUL, false},
    {"i2c_read_zero_length", [](CFx3Bridge* b, uint8_t* out) { return b->I2CRead(0x20, 0, nullptr, 0, out, 0); },
     STATUS_INVALID_PARAMETER, false},
    {"i2c_read_bus2", [](CFx3Bridge* b, uint8_t* out) { return b->I2CRead(0x20, 1, kWriteData, 4, out, 2); },
     STATUS_UNSUCCESSFUL, true},
    {"flash_read_count0", [](CFx3Bridge* b, uint8_t* out) { return b->ReadFlash(2, 0, 0, 0, 0, out, 0); },
     STATUS_INVALID_PARAMETER, false},
    {"flash_read_count513", [](CFx3Bridge* b, uint8_t* out) { return b->ReadFlash(2, 0, 0, 0x02, 0x01, out, 0); },
     STATUS_INVALID_PARAMETER, false},
    {"flash_read_mode2", [](CFx3Bridge* b, uint8_t* out) { return b->ReadFlash(2, 0, 0, 0, 4, out, 2); },
     STATUS_INVALID_PARAMETER, true},
    {"flash_write_count513", [](CFx3Bridge* b, uint8_t*) { return b->WriteFlash(2, 0, 0, 0x02, 0x01, kFlashData, 0); },
     STATUS_INVALID_PARAMETER, false},
    {"flash_write_mode2", [](CFx3Bridge* b, uint8_t*) { return b->WriteFlash(2, 0, 0, 0, 4, kFlashData, 2); },
     STATUS_INVALID_PARAMETER, false},
    {"erase_mode2", [](CFx3Bridge* b, uint8_t*) { return b->EraseFlash(2, 0, 2); }, STATUS_INVALID_PARAMETER, false},
    {"register_table_13", [](CFx3Bridge* b, uint8_t*) {
       uint8_t entries[65] = {};
       return b->WriteRegisterTable(13, entries);
     },
     STATUS_UNSUCCESSFUL, false},
    // 0x52 and 0x53 are not codes the transport sends: 0, no traffic.
    {"command52", [](CFx3Bridge* b, uint8_t*) { return b->Command52(1); }, STATUS_SUCCESS, false},
    {"command53", [](CFx3Bridge* b, uint8_t* out) { return b->Command53(out); }, STATUS_SUCCESS, false},
};

class BridgeRefusedTest : public BridgeTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(BridgeRefusedTest, NothingReachesTheFirmware) {
  PlugAndOpen();
  uint8_t out[8];
  // The 0xAA preset tells a zero-filled buffer apart from an untouched one; bytes 0 and 3 are
  // checked for either.
  memset(out, 0xAA, sizeof(out));
  NTSTATUS status = STATUS_PENDING;
  Run([&] { status = GetParam().call(bridge, out); });
  EXPECT_EQ(status, GetParam().status);
  // An empty command log shows the refusal came before the transport sent anything.
  EXPECT_TRUE(board->CommandLog().empty());
  const uint8_t expected = GetParam().outputZeroed ? 0 : 0xAA;
  EXPECT_EQ(out[0], expected);
  EXPECT_EQ(out[3], expected);
}

INSTANTIATE_TEST_SUITE_P(Refused, BridgeRefusedTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// The transport waits on the bridge mutex and then on the USB request: neither may be
// waited for above PASSIVE_LEVEL, so a command from there is refused with nothing sent
// and the reply buffer zeroed.
TEST_F(BridgeTest, CommandsAbovePassiveLevelAreRefusedUnsent) {
  PlugAndOpen();
  // Both levels above PASSIVE_LEVEL are tried, each with a fresh reply buffer.
  for (KIRQL level : {(KIRQL)APC_LEVEL, (KIRQL)DISPATCH_LEVEL}) {
    SCOPED_TRACE(testing::Message() << "IRQL " << int(level));
    uint8_t reply[4];
    memset(reply, 0xAA, sizeof(reply));
    NTSTATUS direct = STATUS_PENDING, read = STATUS_PENDING, reset = STATUS_PENDING;
    Run([&] {
      KIRQL old;
      KeRaiseIrql(level, &old);
      // The single byte 20 is the same packet that ResetGpif sends, so the direct send and the
      // helper are refused alike.
      const UCHAR packet[] = {20};
      direct = bridge->SendCommand(packet, sizeof(packet), reply, sizeof(reply));
      // The read targets bytes 2 and 3 of the reply, so all four bytes turn zero only if both the
      // direct send and the read clear their buffers.
      read = bridge->I2CRead(0x20, 1, kWriteData, 2, reply + 2, 0);
      reset = bridge->ResetGpif();
      // The level is lowered inside the same Run, so the thread returns to PASSIVE_LEVEL before
      // the checks run.
      KeLowerIrql(old);
    });
    EXPECT_EQ(direct, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(read, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reset, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_TRUE(board->CommandLog().empty());
  }
  // At PASSIVE_LEVEL the same command goes out.
  NTSTATUS status = STATUS_PENDING;
  Run([&] { status = bridge->ResetGpif(); });
  EXPECT_EQ(status, STATUS_SUCCESS);
  // One reset after six refused calls shows that none of the refused calls reached the firmware.
  EXPECT_EQ(board->GpifResets(), 1u);
}

TEST_F(BridgeTest, RegisterTableNeedsFirmware0102) {
  sim::BoardConfig config;
  // A device release of 0x0101 makes the bridge refuse the register table without sending it.
  config.usb.bcdDevice = 0x0101;
  PlugAndOpen(config);
  const uint8_t entries[5] = {};
  NTSTATUS status = STATUS_PENDING;
  Run([&] { status = bridge->WriteRegisterTable(1, entries); });
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(board->CommandLog().empty());
}

// ---- replies -----------------------------------------------------------------------

TEST_F(BridgeTest, BoardDescriptorAndSerialComeFromTheirFlashPages) {
  sim::BoardConfig config;
  config.serial = "987654321098";
  // The board flags value is checked below in byte 19 of the descriptor.
  config.boardFlags = 0x03;
  PlugAndOpen(config);
  const sim::BoardDescriptor expected = board->Descriptor();
  uint8_t page[512] = {};
  uint8_t serialPage[512] = {};
  NTSTATUS descriptorStatus = STATUS_PENDING, serialStatus = STATUS_PENDING;
  Run([&] {
    // Count high 0x02 and low 0x00 read a whole 512-byte page for both the descriptor and the
    // serial.
    descriptorStatus = bridge->ReadFlash(FX3_BOARD_FLASH_SELECTOR, FX3_BOARD_DESCRIPTOR_PAGE_HIGH,
                                         FX3_BOARD_DESCRIPTOR_PAGE_LOW, 0x02, 0x00, page, 0);
    serialStatus = bridge->ReadFlash(FX3_BOARD_FLASH_SELECTOR, FX3_BOARD_SERIAL_PAGE_HIGH,
                                     FX3_BOARD_SERIAL_PAGE_LOW, 0x02, 0x00, serialPage, 0);
  });
  ASSERT_EQ(descriptorStatus, STATUS_SUCCESS);
  // The descriptor runs from its offset to the end of the page and must match the simulated board
  // byte for byte.
  EXPECT_EQ(Bytes(page + FX3_BOARD_DESCRIPTOR_OFFSET, page + 512), Bytes(expected.begin(), expected.end()));
  EXPECT_EQ(page[FX3_BOARD_DESCRIPTOR_OFFSET + 19] & 0x03, 0x03);
  ASSERT_EQ(serialStatus, STATUS_SUCCESS);
  // The serial page holds the digits as ASCII text, so the configured serial reads back unchanged.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(serialPage + FX3_BOARD_SERIAL_OFFSET), FX3_BOARD_SERIAL_DIGITS),
            "987654321098");
}

TEST_F(BridgeTest, I2cReadReturnsTheChipRegister) {
  PlugAndOpen();
  const uint8_t reg = sim::Fpga::kVersion;
  uint8_t value = 0;
  NTSTATUS status = STATUS_PENDING;
  // One write byte selects the FPGA version register, and one byte is read back.
  Run([&] { status = bridge->I2CRead(sim::kFpgaAddress, 1, &reg, 1, &value, 0); });
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(value, board->Config().fpgaVersion);
}

// An absent chip does not acknowledge: the firmware answers with no bytes, which is
// a failure with the caller's buffer zeroed, not a success with stale bytes.
TEST_F(BridgeTest, ShortReplyFailsWithTheOutputZeroed) {
  PlugAndOpen();
  const uint8_t reg = 0;
  uint8_t value[4];
  memset(value, 0xAA, sizeof(value));
  NTSTATUS status = STATUS_PENDING;
  // No chip on the simulated board answers at 0x7E.
  Run([&] { status = bridge->I2CRead(0x7E, 1, &reg, 4, value, 0); });
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_EQ(Bytes(value, value + 4), Bytes(4, 0));
  // Exactly one packet went out, so the failure comes from the reply and not from a refusal before
  // sending.
  EXPECT_EQ(Packets().size(), 1u);
}

TEST_F(BridgeTest, FailedTransfersFailTheCommand) {
  struct Row {
    const char* name;
    sim::Pipe pipe;
    sim::TransferFault fault;
    NTSTATUS status;
  };
  const Row rows[] = {
      {"command_stall", sim::Pipe::Command, sim::TransferFault::Stall, STATUS_UNSUCCESSFUL},
      {"reply_stall", sim::Pipe::Response, sim::TransferFault::Stall, STATUS_UNSUCCESSFUL},
      {"reply_short", sim::Pipe::Response, sim::TransferFault::Short, STATUS_UNSUCCESSFUL},
      {"reply_hang", sim::Pipe::Response, sim::TransferFault::Hang, STATUS_IO_TIMEOUT},
  };
  PlugAndOpen();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's fault is armed on its pipe before each read, so each row sees a fresh fault.
    board->InjectTransferFault(row.pipe, row.fault, 1, 100);
    uint8_t page[512];
    memset(page, 0xAA, sizeof(page));
    NTSTATUS status = STATUS_PENDING;
    Run([&] { status = bridge->ReadFlash(2, 0x07, 0xFE, 0x02, 0x00, page, 0); });
    EXPECT_EQ(status, row.status);
    // On every kind of failure the whole 512-byte page is zero-filled, not only the bytes that
    // arrived.
    EXPECT_EQ(Bytes(page, page + 512), Bytes(512, 0));
    // The channel stays usable after each failure.
    Run([&] { status = bridge->ReadFlash(2, 0x07, 0xFE, 0x02, 0x00, page, 0); });
    EXPECT_EQ(status, STATUS_SUCCESS);
  }
}

// ---- pipes ---------------------------------------------------------------------------

struct LayoutCase {
  const char* name;
  sim::PipeLayout layout;
  ULONG command, response, stream;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Each layout gives the pipe indices of command, response and stream that SelectPipes must find.
const LayoutCase kLayouts[] = {
    {"single_interface", sim::PipeLayout::SingleInterface, 0, 1, 5},
    {"subclass_one", sim::PipeLayout::SubclassOne, 0, 1, 2},
    {"plain", sim::PipeLayout::Plain, 3, 0, 1},
};

class BridgePipeTest : public BridgeTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(BridgePipeTest, PipesAreTheBoardsEndpoints) {
  sim::BoardConfig config;
  config.usb.layout = GetParam().layout;
  PlugAndOpen(config);
  EXPECT_EQ(bridge->CommandPipe, GetParam().command);
  EXPECT_EQ(bridge->ResponsePipe, GetParam().response);
  EXPECT_EQ(bridge->StreamPipe, GetParam().stream);
  // The indices are checked against the endpoint addresses the simulated board exposes, not just
  // against the table.
  EXPECT_EQ(usb->Pipe(bridge->CommandPipe, 0)->EndpointAddress, board->Face().Endpoint(sim::Pipe::Command));
  EXPECT_EQ(usb->Pipe(bridge->ResponsePipe, 0)->EndpointAddress, board->Face().Endpoint(sim::Pipe::Response));
  EXPECT_EQ(usb->Pipe(bridge->StreamPipe, 0)->EndpointAddress, board->Face().Endpoint(sim::Pipe::Stream));
  // The 9 presets show that GetStreamPipe writes both outputs.
  UCHAR streamInterface = 9;
  ULONG streamPipe = 9;
  EXPECT_EQ(bridge->GetStreamPipe(&streamInterface, &streamPipe), STATUS_SUCCESS);
  EXPECT_EQ(streamInterface, 0);
  EXPECT_EQ(streamPipe, GetParam().stream);
  // A command goes through on the chosen pipes.
  NTSTATUS status = STATUS_PENDING;
  Run([&] { status = bridge->ResetGpif(); });
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(board->GpifResets(), 1u);
  // A second selection keeps the first assignment.
  bridge->CommandPipe = 7;
  EXPECT_EQ(bridge->SelectPipes(), STATUS_SUCCESS);
  EXPECT_EQ(bridge->CommandPipe, 7u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, BridgePipeTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeTest, AlternateSettingSelectedOnTheStreamInterface) {
  PlugAndOpen();
  NTSTATUS status = STATUS_PENDING;
  // Selecting setting 1 on interface 0 must change both the board and the driver's copy of the
  // interface.
  Run([&] { status = bridge->SelectAltSetting(0, 1); });
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(board->AlternateSetting(0), 1);
  EXPECT_EQ(usb->InterfaceCopy(0)->AlternateSetting, 1);
  // Setting 0 is selected again so the board ends as it started.
  Run([&] { status = bridge->SelectAltSetting(0, 0); });
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(board->AlternateSetting(0), 0);
}

}  // namespace
}  // namespace drivertest
