// The hardware-access property set through the capture filter's property path on a
// started simulated board, in virtual time: every item's access and minimum sizes, the
// check order (buffers, privilege, device, factory, D0, ranges, hardware), results and
// what reached the board (I2C and GPIO traffic, flash contents, FPGA registers, GPIF
// resets), and the refusal of the hardware-changing items to an unprivileged requester.

#include <cstring>
#include <string>
#include <vector>

#include "driver/source/avs_capture/bridge_factory.h"
#include "driver/source/avs_capture/chips/lfe3.h"
#include "driver/source/avs_capture/chips/rx_adv7604.h"
#include "driver/source/avs_capture/filter_descriptors.h"
#include "driver/source/avs_capture/fx3_bridge.h"
#include "driver/source/avs_capture/chips/it6603.h"
#include "driver/source/avs_capture/chips/it6613.h"
#include "driver/source/avs_capture/chips/tvp7002.h"
#include "driver/source/avs_capture/hw_access.h"
#include "platform/kernel/kx_io.h"
#include "platform/kernel/kx_registry.h"
#include "tests/driver/filter_rig.h"

namespace drivertest {
namespace {

using Bytes = std::vector<uint8_t>;
// Exercises the hardware-access property set of the capture filter on a started simulated board in
// virtual time. The HwAccess fixture starts the board and opens the capture filter. It stops the
// second receiver's timer and clears the logs, so that each Ask, one property request sent through
// the host with its instance and data buffers, leaves only its own traffic. Table-driven suites
// give each item's verbs and sizes and, per handler, whether it needs privilege, the bridge
// factory or D0. CallHandler bypasses the layer to call a handler with a hand-built IRP. The other
// tests check each item's results and its I2C, GPIO, flash, FPGA, timer and registry effects. Data
// buffers are preset with kFill so that untouched bytes stand out.
constexpr uint8_t kFill = 0xEE;  // a byte no handler writes
constexpr ULONG GET = KSPROPERTY_TYPE_GET;
constexpr ULONG SET = KSPROPERTY_TYPE_SET;
constexpr uint8_t kFpga8 = 0x20;  // the FPGA's 8-bit I2C address

// Yields the raw bytes of a request struct, the form the tool sends.
template <class T>
Bytes Record(const T& value) {
  return BytesOf(value);
}
Bytes Value32(uint32_t value) { return BytesOf(value); }
// A buffer with fewer than four bytes at `at` reads as 0, so a short reply fails a comparison
// instead of reading past the end.
uint32_t Read32(const Bytes& bytes, size_t at = 0) {
  uint32_t value = 0;
  if (bytes.size() >= at + 4) memcpy(&value, bytes.data() + at, 4);
  return value;
}

// WriteCount is the full size of the vector even when the copy stops at the capacity of
// WriteBytes, and the cast truncates sizes above 255.
I2cRequest I2c(uint8_t address, std::vector<uint8_t> writes, uint8_t readCount = 0, uint8_t bus = 0) {
  I2cRequest request{};
  request.Bus = bus;
  request.Address = address;
  request.WriteCount = static_cast<UCHAR>(writes.size());
  for (size_t i = 0; i < writes.size() && i < sizeof(request.WriteBytes); ++i) request.WriteBytes[i] = writes[i];
  request.ReadCount = readCount;
  return request;
}

// Page and count are split into high and low bytes: page 0x0100 gives 0x01 and 0x00, count 512
// gives 0x02 and 0x00, and 513 gives 0x02 and 0x01.
SpiFlashRequest Flash(uint32_t page, uint32_t count, uint8_t registerMode = 0) {
  SpiFlashRequest request{};
  request.Selector = FX3_BOARD_FLASH_SELECTOR;
  request.PageHigh = static_cast<UCHAR>(page >> 8);
  request.PageLow = static_cast<UCHAR>(page);
  request.CountHigh = static_cast<UCHAR>(count >> 8);
  request.CountLow = static_cast<UCHAR>(count);
  request.RegisterMode = registerMode;
  return request;
}

struct Reply {
  // Status defaults to a failure, so a request that was never answered cannot pass as a success.
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  Bytes data;
  uint32_t returned = 0;
};

class HwAccess : public FilterRig {
 protected:
  // A started board with its capture filter open; the receiver's ticks are stopped so
  // that the command log holds only what a request sent.
  void Start(const sim::BoardConfig& config = {}, const std::vector<kshost::RegistryPreset>& extra = {}) {
    StartBoard(config, extra);
    // The return stops the setup when StartBoard failed an assertion, instead of opening a filter
    // on a board that did not start.
    if (HasFatalFailure()) return;
    filter = OpenCapture();
    ASSERT_NE(filter, 0u);
    // Only the second board has this receiver; its timer would otherwise add periodic traffic to
    // the logs.
    if (CRXADV7604* rx = device->m_pHdmiReceiver2) Run([rx] { rx->StopTimer(); });
    // Clearing after start-up means any logged traffic comes from the request under test.
    rig.board->ClearLogs();
  }

  // One request: `instance` behind the header, `data` (preset by the caller) as data.
  Reply Ask(ULONG flags, ULONG item, const Bytes& instance, Bytes data) {
    Reply reply;
    reply.data = std::move(data);
    // Empty buffers are passed as null with length 0. The fixture's requester decides the
    // privilege the handler sees.
    reply.status = host->Property(filter, PROPSETID_HwAccess, item, flags, instance.empty() ? nullptr : instance.data(),
                                  static_cast<uint32_t>(instance.size()), reply.data.empty() ? nullptr : reply.data.data(),
                                  static_cast<uint32_t>(reply.data.size()), &reply.returned, requester);
    return reply;
  }
  // The tool's way: one buffer as instance and data.
  Reply Ask(ULONG flags, ULONG item, const Bytes& record) { return Ask(flags, item, record, record); }

  // The I2C writes that reached the FPGA, as "w reg value".
  std::vector<std::string> FpgaWrites() const {
    // Picks out five-byte I2C write packets (command 1) to the FPGA's 7-bit address 0x10. For
    // example {1, 0x10, 1, 0x80, 0x42} becomes "w 80 42".
    std::vector<std::string> writes;
    for (const sim::CommandRecord& command : rig.board->CommandLog()) {
      const Bytes& p = command.packet;
      if (p.size() == 5 && p[0] == 1 && p[1] == kFpga8 >> 1) {
        char text[16];
        snprintf(text, sizeof(text), "w %02x %02x", p[3], p[4]);
        writes.push_back(text);
      }
    }
    return writes;
  }
  // Reads the simulated FPGA's register directly, not through the bridge, so the check adds no
  // traffic.
  uint8_t FpgaRegister(uint8_t reg) { return rig.board->FpgaChip().Get(reg); }

  Handle filter = 0;
};

// ---- every item: access and minimum sizes, through the layer ------------------------------

struct SizeRow {
  const char* name;
  ULONG item;
  bool get, set;
  uint32_t instance, data;  // the records; the minimum property is 24 + instance
};
// clang-format off
const SizeRow kSizeRows[] = {
    {"StoreOption",     1,  false, true,  4,   4},
    {"I2c",             2,  true,  true,  100, 100},
    {"Fx3Gpio",         3,  true,  true,  3,   3},
    {"SpiFlash",        32, true,  true,  520, 520},
    {"SpiErase",        33, false, true,  520, 520},
    {"UsbXferTest",     35, true,  true,  20,  20},
    {"DriverVersion",   4,  true,  false, 20,  20},
    {"Nop",             8,  false, true,  4,   4},
    {"IdleHold",        19, false, true,  4,   4},
    {"StandardDetect",  20, true,  true,  4,   4},
    {"VideoStandard",   21, true,  false, 4,   4},
    {"InputVolume",     24, true,  false, 20,  20},
    {"CheckSubId",      25, true,  true,  8,   8},
    {"BridgeOption",    30, true,  true,  4,   4},
    {"LedMode",         31, false, true,  1,   1},
    {"AudioSampleRate", 34, true,  false, 4,   4},
    {"UserScaler",      36, true,  true,  4,   4},
    {"Ltcs",            37, true,  true,  4,   4},
    {"ScalerMode",      38, true,  true,  4,   4},
    {"ScalerNeeded",    39, true,  false, 4,   4},
    {"Usb3Status",      40, true,  false, 4,   4},
    {"HwInfo",          41, true,  false, 4,   32},
    {"GpifReset",       42, false, true,  0,   0},
    {"U3HostInfo",      43, true,  true,  6,   6},
    {"XferSize",        44, true,  false, 4,   4},
    {"PicturePosition", 45, true,  true,  8,   4},
};
// clang-format on

class HwAccessSizes : public HwAccess, public ::testing::WithParamInterface<SizeRow> {};

TEST_P(HwAccessSizes, ShortPropertiesAndDataAreRefusedBeforeTheHandlerAndMissingVerbsAnswerNothing) {
  const SizeRow& row = GetParam();
  Start();
  // An unprivileged requester makes any handler that got past the size checks stop at the
  // privilege check.
  requester.privileged = false;  // nothing here may change the board
  for (ULONG verb : {GET, SET}) {
    SCOPED_TRACE(verb == GET ? "get" : "set");
    const bool offered = verb == GET ? row.get : row.set;
    if (!offered) {
      // A verb the item does not offer is refused by the layer whatever the buffer sizes.
      EXPECT_EQ(Ask(verb, row.item, Bytes(row.instance, 0), Bytes(row.data, kFill)).status,
                STATUS_INVALID_DEVICE_REQUEST);
      continue;
    }
    if (row.instance > 0) {
      const Reply shortInstance = Ask(verb, row.item, Bytes(row.instance - 1, 0), Bytes(row.data, kFill));
      // An instance one byte short is refused before the handler, and the data buffer keeps its
      // fill.
      EXPECT_EQ(shortInstance.status, STATUS_INVALID_BUFFER_SIZE);
      EXPECT_EQ(shortInstance.data, Bytes(row.data, kFill));
    }
    if (row.data > 0) {
      const Reply shortData = Ask(verb, row.item, Bytes(row.instance, 0), Bytes(row.data - 1, kFill));
      // For the one-byte item the short buffer has zero length and is answered with
      // STATUS_BUFFER_OVERFLOW. Longer items answer STATUS_BUFFER_TOO_SMALL. Both report the
      // needed size in returned.
      EXPECT_EQ(shortData.status, row.data == 1 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL);
      EXPECT_EQ(shortData.returned, row.data);
    }
  }
  // Nothing in the log shows that every refusal came before a handler touched the board.
  EXPECT_TRUE(rig.board->CommandLog().empty());
}

INSTANTIATE_TEST_SUITE_P(Items, HwAccessSizes, ::testing::ValuesIn(kSizeRows),
                         [](const ::testing::TestParamInfo<SizeRow>& info) { return std::string(info.param.name); });

// ---- the check order, handler by handler ----------------------------------------------------

// A request whose record is as valid as the item allows, so that only the check under
// test can refuse it.
struct OrderRow {
  const char* name;
  PFNKSHANDLER handler;
  ULONG item;
  bool get;
  Bytes instance;  // whole record
  uint32_t data;
  bool privileged, factory, d0;
};

// A read of one byte after writing register pointer 0 needs no privilege; I2cWrite sets FPGA
// register 0x80 to 1.
Bytes I2cRead() { return Record(I2c(kFpga8, {0x00}, 1)); }
Bytes I2cWrite() { return Record(I2c(kFpga8, {0x80, 0x01})); }

// clang-format off
const OrderRow kOrderRows[] = {
    //  name                   handler                     item get    instance                          data priv   factory d0
    {"StoreOptionSet",         H(HwStoreOptionSet),        1,  false, Value32(7),                        4,   false, false, false},
    {"I2cGet_Read",            H(HwI2cGet),                2,  true,  I2cRead(),                         100, false, true,  false},
    {"I2cGet_WritesRegisters", H(HwI2cGet),                2,  true,  Record(I2c(kFpga8, {0x80, 1}, 1)), 100, true,  true,  false},
    {"I2cGet_PlainWrite",      H(HwI2cGet),                2,  true,  Record(I2c(kFpga8, {0x80})),       100, true,  true,  false},
    {"I2cSet",                 H(HwI2cSet),                2,  false, I2cWrite(),                        100, true,  true,  false},
    {"Fx3GpioGet",             H(HwFx3GpioGet),            3,  true,  Bytes{20, 1, 1},                   3,   false, false, true},
    {"Fx3GpioSet",             H(HwFx3GpioSet),            3,  false, Bytes{20, 1, 1},                   3,   true,  false, true},
    {"SpiFlashGet",            H(HwSpiFlashGet),           32, true,  Record(Flash(0x10, 16)),           520, false, true,  false},
    {"SpiFlashSet",            H(HwSpiFlashSet),           32, false, Record(Flash(0x10, 16)),           520, true,  true,  false},
    {"SpiEraseSet",            H(HwSpiEraseSet),           33, false, Record(Flash(0, 0)),               520, true,  true,  false},
    {"UsbXferTestGet",         H(HwUsbXferTestGet),        35, true,  Bytes(20, 0),                      20,  false, true,  false},
    {"UsbXferTestSet",         H(HwUsbXferTestSet),        35, false, Bytes(20, 0),                      20,  true,  true,  false},
    {"DriverVersionGet",       H(HwDriverVersionGet),      4,  true,  Bytes(20, 0),                      20,  false, false, false},
    {"NopSet",                 H(HwNopSet),                8,  false, Value32(0),                        4,   false, false, false},
    {"IdleHoldSet",            H(HwIdleHoldSet),           19, false, Value32(0),                        4,   true,  false, false},
    {"StandardDetectGet",      H(HwStandardDetectGet),     20, true,  Value32(0),                        4,   false, false, false},
    {"StandardDetectSet",      H(HwStandardDetectSet),     20, false, Value32(1),                        4,   false, false, false},
    {"VideoStandardGet",       H(HwVideoStandardGet),      21, true,  Value32(0),                        4,   false, false, false},
    {"InputVolumeGet",         H(HwInputVolumeGet),        24, true,  Record(InputVolumeInfo{1, 1, {}, 0}), 20, false, false, false},
    {"CheckSubIdGet",          H(HwCheckSubIdGet),         25, true,  Bytes{1, 0, 0, 0, 0, 0, 0, 0},     8,   false, false, false},
    {"CheckSubIdSet",          H(HwCheckSubIdSet),         25, false, Bytes{2, 0, 0, 0, 0, 0, 0, 0},     8,   false, false, false},
    {"BridgeOptionGet",        H(HwBridgeOptionGet),       30, true,  Value32(0),                        4,   false, true,  false},
    {"BridgeOptionSet",        H(HwBridgeOptionSet),       30, false, Value32(0),                        4,   true,  true,  false},
    {"LedModeSet",             H(HwLedModeSet),            31, false, Bytes{0x01},                       1,   true,  false, true},
    {"AudioSampleRateGet",     H(HwAudioSampleRateGet),    34, true,  Value32(1),                        4,   false, false, false},
    {"UserScalerGet",          H(HwUserScalerGet),         36, true,  Value32(0),                        4,   false, false, false},
    {"UserScalerSet",          H(HwUserScalerSet),         36, false, Value32(1),                        4,   false, false, false},
    {"LtcsGet",                H(HwLtcsGet),               37, true,  Value32(0),                        4,   false, false, false},
    {"LtcsSet",                H(HwLtcsSet),               37, false, Value32(2),                        4,   false, false, false},
    {"ScalerModeGet",          H(HwScalerModeGet),         38, true,  Value32(0),                        4,   false, false, false},
    {"ScalerModeSet",          H(HwScalerModeSet),         38, false, Value32(0),                        4,   true,  false, false},
    {"ScalerNeededGet",        H(HwScalerNeededGet),       39, true,  Value32(0),                        4,   false, false, false},
    {"Usb3StatusGet",          H(HwUsb3StatusGet),         40, true,  Value32(0),                        4,   false, false, false},
    {"HwInfoGet",              H(HwHwInfoGet),             41, true,  Value32(0),                        32,  false, true,  false},
    {"GpifResetSet",           H(HwGpifResetSet),          42, false, Bytes{},                           0,   true,  false, false},
    {"U3HostInfoGet",          H(HwU3HostInfoGet),         43, true,  Bytes(6, 0),                       6,   false, false, false},
    {"U3HostInfoSet",          H(HwU3HostInfoSet),         43, false, Bytes{0x21, 0x1B, 0x42, 0x11, 0, 0}, 6, true,  false, false},
    {"XferSizeGet",            H(HwXferSizeGet),           44, true,  Value32(0),                        4,   false, false, false},
    {"PicturePositionGet",     H(HwPicturePositionGet),    45, true,  Bytes(8, 0),                       4,   false, false, false},
    {"PicturePositionSet",     H(HwPicturePositionSet),    45, false, Bytes(8, 0),                       4,   true,  false, false},
};
// clang-format on

// Calls a handler directly with the IRP a layer would build: property and data
// lengths as given, the requester's mode and process.
struct DirectCall {
  NTSTATUS status;
  Bytes data;
};
// The property is built in full from the row, but the IRP states instanceBytes and dataBytes. A
// handler that checks lengths therefore sees a short buffer while the bytes stay readable. The
// data buffer has eight fill bytes to spare past row.data, so a write past the stated length
// shows.
DirectCall CallHandler(const OrderRow& row, uint32_t instanceBytes, bool withData, uint32_t dataBytes,
                       bool privileged) {
  Bytes property(sizeof(KSPROPERTY) + row.instance.size(), 0);
  KSPROPERTY header{PROPSETID_HwAccess, row.item, row.get ? GET : SET};
  memcpy(property.data(), &header, sizeof(header));
  if (!row.instance.empty()) memcpy(property.data() + sizeof(header), row.instance.data(), row.instance.size());
  DirectCall call{STATUS_PENDING, Bytes(row.data + 8, kFill)};
  kx::Call([&] {
    // The scope sets the requester's process and privilege only for the handler call.
    kx::io::RequesterScope scope("tool.exe", privileged);
    PIRP irp = IoAllocateIrp(1, FALSE);
    // The IRP is allocated without a current stack location; advancing to the next one makes
    // IoGetCurrentIrpStackLocation return it.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->Parameters.DeviceIoControl.InputBufferLength = sizeof(KSPROPERTY) + instanceBytes;
    stack->Parameters.DeviceIoControl.OutputBufferLength = dataBytes;
    // A user-mode requestor makes the handler apply its privilege check.
    irp->RequestorMode = UserMode;
    call.status = row.handler(irp, reinterpret_cast<PKSIDENTIFIER>(property.data()),
                              withData ? call.data.data() : nullptr);
    IoFreeIrp(irp);
  });
  return call;
}

class HwAccessOrder : public HwAccess, public ::testing::WithParamInterface<OrderRow> {};

// Steps 1 to 3 on an IRP that carries no filter, so that no device stands behind it.
TEST_P(HwAccessOrder, BuffersComeFirstThenThePrivilegeThenTheDevice) {
  const OrderRow& row = GetParam();
  const uint32_t instance = static_cast<uint32_t>(row.instance.size());
  // Gets, and the three sets that take their value from the data buffer, must refuse a missing or
  // short data buffer.
  const bool needsData = row.get || row.item == HWACCESS_BRIDGE_OPTION || row.item == HWACCESS_U3_HOST_INFO ||
                         row.item == HWACCESS_PICTURE_POSITION;
  const Bytes untouched(row.data + 8, kFill);
  if (needsData) {
    // Even a privileged requester is refused when the data pointer is null.
    const DirectCall missing = CallHandler(row, instance, false, row.data, true);
    EXPECT_EQ(missing.status, STATUS_INVALID_PARAMETER);
    // A short data buffer is refused with an unprivileged requester, so the size check comes
    // before privilege.
    const DirectCall shortData = CallHandler(row, instance, true, row.data - 1, false);
    EXPECT_EQ(shortData.status, STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(shortData.data, untouched);
  }
  if (instance > 0) {
    const DirectCall shortInstance = CallHandler(row, instance - 1, true, row.data, false);
    EXPECT_EQ(shortInstance.status, STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(shortInstance.data, untouched);
  }
  // Items that need no privilege get past that check and stop at the missing device instead.
  const DirectCall unprivileged = CallHandler(row, instance, true, row.data, false);
  EXPECT_EQ(unprivileged.status, row.privileged ? STATUS_PRIVILEGE_NOT_HELD : STATUS_INSUFFICIENT_RESOURCES);
  const DirectCall noDevice = CallHandler(row, instance, true, row.data, true);
  // With privilege held, every handler reaches the device check and stops there, because no filter
  // stands behind the IRP.
  EXPECT_EQ(noDevice.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(noDevice.data, untouched);
}

// Steps 4 and 5 on the started board: the factory before D0, both before any traffic.
TEST_P(HwAccessOrder, TheFactoryAndD0ComeBeforeAnyTraffic) {
  const OrderRow& row = GetParam();
  Start();
  const ULONG verb = row.get ? GET : SET;
  const Bytes data(row.data, kFill);
  auto nothingReachedTheBoard = [this] {
    EXPECT_TRUE(rig.board->CommandLog().empty());
    EXPECT_TRUE(rig.board->GpioLog().empty());
    rig.board->ClearLogs();
  };
  CBridgeFactory* factory = device->m_pBridgeFactory;
  // The factory is removed and the power state set to D3 together. A factory item must still
  // answer STATUS_INSUFFICIENT_RESOURCES, which shows the factory check comes before D0.
  device->m_pBridgeFactory = nullptr;
  device->m_DevicePowerState = PowerDeviceD3;
  const Reply noFactory = Ask(verb, row.item, row.instance, data);
  // The factory comes back before the second request, so only the D3 state can refuse it.
  device->m_pBridgeFactory = factory;
  if (row.factory) {
    EXPECT_EQ(noFactory.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(noFactory.data, data);
    nothingReachedTheBoard();
  }
  rig.board->ClearLogs();
  const Reply notD0 = Ask(verb, row.item, row.instance, data);
  device->m_DevicePowerState = PowerDeviceD0;
  if (row.d0) {
    EXPECT_EQ(notD0.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(notD0.data, data);
    nothingReachedTheBoard();
  }
  // Items that need neither check must not fail with the D0 status while the board is in D3.
  if (!row.d0 && !row.factory) {
    EXPECT_NE(notD0.status, STATUS_UNSUCCESSFUL) << "a D0 check where none belongs";
  }
}

// The same request from an unprivileged requester through the layer: refused without
// traffic when it changes the board, answered otherwise.
TEST_P(HwAccessOrder, OnlyAPrivilegedRequesterChangesTheBoard) {
  const OrderRow& row = GetParam();
  Start();
  requester.privileged = false;
  const Reply reply = Ask(row.get ? GET : SET, row.item, row.instance, Bytes(row.data, kFill));
  if (row.privileged) {
    EXPECT_EQ(reply.status, STATUS_PRIVILEGE_NOT_HELD);
    // A refused request reports no returned bytes and, as the log checks show, no I2C, GPIO or
    // GPIF traffic.
    EXPECT_EQ(reply.returned, 0u);
    EXPECT_TRUE(rig.board->CommandLog().empty());
    EXPECT_TRUE(rig.board->GpioLog().empty());
    EXPECT_EQ(rig.board->GpifResets(), 0u);
  } else {
    EXPECT_NE(reply.status, STATUS_PRIVILEGE_NOT_HELD);
  }
}

INSTANTIATE_TEST_SUITE_P(Items, HwAccessOrder, ::testing::ValuesIn(kOrderRows),
                         [](const ::testing::TestParamInfo<OrderRow>& info) { return std::string(info.param.name); });

// ---- I2C ---------------------------------------------------------------------------------------

TEST_F(HwAccess, I2cGetReadsAfterItsWritePartAndRefusesCountsOverTheRecord) {
  Start();
  Reply version = Ask(GET, HWACCESS_I2C, I2cRead());
  EXPECT_EQ(version.status, STATUS_SUCCESS);
  // On the default board, register 0 of the FPGA reads 0x21 into ReadBytes.
  EXPECT_EQ(version.data[offsetof(I2cRequest, ReadBytes)], 0x21);
  EXPECT_EQ(version.returned, sizeof(I2cRequest));

  const uint64_t before = rig.board->I2c(0).Accesses();
  // A read count of 65, and a write count raised to 33 on the second record, exceed what the
  // record holds. Both are refused with the record echoed unchanged.
  for (I2cRequest bad : {I2c(kFpga8, {0x00}, 65), I2c(kFpga8, std::vector<uint8_t>(32, 0), 1)}) {
    if (bad.ReadCount == 1) bad.WriteCount = 33;
    Bytes record = Record(bad);
    Reply reply = Ask(GET, HWACCESS_I2C, record);
    EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(reply.data, record);
  }
  // The bus access count is the same as before, so neither refused record touched the bus.
  EXPECT_EQ(rig.board->I2c(0).Accesses(), before);
}

// A get without a read part is a plain write: the bridge refuses a read of 0 bytes.
TEST_F(HwAccess, AnI2cGetWithReadCountZeroIsAPlainWrite) {
  Start();
  // With ReadCount 0 the get only writes 0x5A to register 0x81.
  EXPECT_EQ(Ask(GET, HWACCESS_I2C, Record(I2c(kFpga8, {0x81, 0x5A}))).status, STATUS_SUCCESS);
  EXPECT_EQ(FpgaRegister(0x81), 0x5A);
  EXPECT_EQ(FpgaWrites(), std::vector<std::string>{"w 81 5a"});
}

TEST_F(HwAccess, AFailedI2cReadAnswersZeros) {
  Start();
  // Bus 0 is made to fail the described FPGA access, so the read below fails.
  rig.board->FailI2c(0, {kFpga8, 0x00, 0});
  Bytes record = Record(I2c(kFpga8, {0x00}, 4));
  Reply reply = Ask(GET, HWACCESS_I2C, record, Bytes(sizeof(I2cRequest), kFill));
  EXPECT_EQ(reply.status, STATUS_UNSUCCESSFUL);
  // The four read bytes at offsets 36 to 39 are zeroed, while byte 40, past the read count, keeps
  // its fill.
  EXPECT_EQ(Bytes(reply.data.begin() + 36, reply.data.begin() + 40), Bytes(4, 0));
  EXPECT_EQ(reply.data[40], kFill);
  // A set to the same failing target fails as well.
  EXPECT_EQ(Ask(SET, HWACCESS_I2C, Record(I2c(kFpga8, {0x00, 1}))).status, STATUS_UNSUCCESSFUL);
}

TEST_F(HwAccess, I2cSetWritesEitherBusAndAnExpanderPort1WriteMovesTheReceiversOnce) {
  Start();
  EXPECT_EQ(Ask(SET, HWACCESS_I2C, Record(I2c(kFpga8, {0x80, 0x42}))).status, STATUS_SUCCESS);
  EXPECT_EQ(FpgaRegister(0x80), 0x42);
  // Bus 2 is refused as in the bridge's own check.
  EXPECT_EQ(Ask(SET, HWACCESS_I2C, Record(I2c(kFpga8, {0x80, 0x42}, 0, 2))).status, STATUS_UNSUCCESSFUL);

  struct Step {
    uint8_t port1;
    uint8_t heldDown;
  };
  // Port 1 of the expander (register 3 at 0xE8) holds the receivers down while bit 7 is set: 0x80
  // and 0xC0 give 1, and 0x00 and 0x7F give 0. The last step holds them down once more.
  for (const Step& step : {Step{0x80, 1}, Step{0xC0, 1}, Step{0x00, 0}, Step{0x7F, 0}, Step{0x80, 1}}) {
    SCOPED_TRACE(step.port1);
    EXPECT_EQ(Ask(SET, HWACCESS_I2C, Record(I2c(0xE8, {0x03, step.port1}))).status, STATUS_SUCCESS);
    EXPECT_EQ(device->m_ReceiversHeldDown, step.heldDown);
  }
  // Another register or length of the expander is only a write.
  EXPECT_EQ(Ask(SET, HWACCESS_I2C, Record(I2c(0xE8, {0x02, 0x00}))).status, STATUS_SUCCESS);
  EXPECT_EQ(device->m_ReceiversHeldDown, 1);
}

// The chips that stand for the input receivers go down and up with bit 7 of the
// expander's port 1, on either board: the first board's digitizer, HDMI receiver and
// transmitter, the second board's receiver.
class HwAccessReceiverPower : public HwAccess, public ::testing::WithParamInterface<sim::BoardVariant> {
 protected:
  // Whether each chip object runs (its tick or timer going) and, on the first board,
  // whether the digitizer and the HDMI receiver are in their power-down settings.
  struct Chips {
    bool digitizerRuns = false, digitizerDown = false, receiver1Runs = false, receiver1Down = false,
         transmitterRuns = false, receiver2Runs = false;
    bool operator==(const Chips&) const = default;
    friend void PrintTo(const Chips& c, std::ostream* os) {
      *os << "digitizer " << c.digitizerRuns << c.digitizerDown << ", receiver " << c.receiver1Runs << c.receiver1Down
          << ", transmitter " << c.transmitterRuns << ", second receiver " << c.receiver2Runs;
    }
  };
  Chips Now() {
    Chips c{};
    // Each field is read only when its object exists, so the other board's chips stay false.
    if (CBrixVDecoderTVP7002* d = device->m_pDigitizer) c.digitizerRuns = d->m_Timer.Header.Inserted != 0;
    if (sim::DigitizerTvp7002* d = rig.board->Digitizer())
      c.digitizerDown = d->Get(sim::DigitizerTvp7002::kPowerControl) == 0x2C;
    if (CBrixVDecoderIT6603* r = device->m_pHdmiReceiver1) c.receiver1Runs = r->m_Running != 0;
    // Register 0x89 of the first receiver counts as powered down only when all of bits 0x61 are
    // set.
    if (sim::HdmiReceiverIt6603* r = rig.board->FirstReceiver()) c.receiver1Down = (r->Get(0x89) & 0x61) == 0x61;
    if (CTXIT6613* t = device->m_pHdmiTransmitter) c.transmitterRuns = t->m_Running != 0;
    if (CRXADV7604* r = device->m_pHdmiReceiver2) c.receiver2Runs = r->m_Running != 0;
    return c;
  }
  NTSTATUS Port1(uint8_t value) {
    const NTSTATUS status = Ask(SET, HWACCESS_I2C, Record(I2c(0xE8, {0x03, value}))).status;
    // Quiesce lets the power change finish in virtual time before Now reads the chips.
    kx::clock::Quiesce();
    return status;
  }
};

TEST_P(HwAccessReceiverPower, APort1WritePowersTheReceiverChipsDownAndUp) {
  const bool first = GetParam() == sim::BoardVariant::First;
  sim::BoardConfig config;
  config.variant = GetParam();
  // BoardIndex selects the board variant the driver builds its chip objects for.
  Start(config, {DriverData(u"BoardIndex", first ? 0 : 1)});
  // The second board's receiver tick was stopped by the fixture; it runs as powered.
  if (!first) Run([this] { device->m_pHdmiReceiver2->StartTimer(); });
  const Chips up = first ? Chips{.digitizerRuns = true, .receiver1Runs = true, .transmitterRuns = true}
                          : Chips{.receiver2Runs = true};
  const Chips down = first ? Chips{.digitizerDown = true, .receiver1Down = true} : Chips{};
  ASSERT_EQ(Now(), up);

  // The first board has no expander: the write finds nobody, the chips move all the same.
  const NTSTATUS written = first ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  EXPECT_EQ(Port1(0x80), written);
  // 0x80 powers the chips down; 0xFF keeps them down; 0x00 brings them up and clears the hold.
  EXPECT_EQ(Now(), down);
  EXPECT_EQ(Port1(0xFF), written);
  EXPECT_EQ(Now(), down);
  EXPECT_EQ(Port1(0x00), written);
  EXPECT_EQ(Now(), up);
  EXPECT_EQ(device->m_ReceiversHeldDown, 0);
}

INSTANTIATE_TEST_SUITE_P(Boards, HwAccessReceiverPower,
                         ::testing::Values(sim::BoardVariant::First, sim::BoardVariant::Second),
                         [](const auto& info) { return info.param == sim::BoardVariant::First ? "first" : "second"; });

// ---- bridge GPIO -------------------------------------------------------------------------------

TEST_F(HwAccess, GpioSetDrivesTheLineAndTheGetThatReadsNothingIsNotSupported) {
  Start();
  // The record is GPIO 20, output, value 1; the log must hold one event with exactly these fields.
  EXPECT_EQ(Ask(SET, HWACCESS_FX3_GPIO, Bytes{20, 1, 1}).status, STATUS_SUCCESS);
  const std::vector<sim::GpioEvent> log = rig.board->GpioLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].gpio, 20);
  EXPECT_TRUE(log[0].output);
  EXPECT_EQ(log[0].value, 1);
  EXPECT_TRUE(rig.board->GpioLevel(20));

  // The get that reads nothing is not supported: it writes no data and reports no bytes.
  Reply get = Ask(GET, HWACCESS_FX3_GPIO, Bytes{20, 1, 0}, Bytes{kFill, kFill, kFill});
  EXPECT_EQ(get.status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(get.data, (Bytes{kFill, kFill, kFill}));
  EXPECT_EQ(get.returned, 0u);
}

// ---- SPI flash ---------------------------------------------------------------------------------

TEST_F(HwAccess, FlashEraseProgramAndReadGoThroughTheRoutedFlash) {
  Start();
  const sim::SpiFlash* flash = rig.board->RoutedFlash();
  ASSERT_NE(flash, nullptr);
  // Byte addresses are page times 256, so page 0x0100 starts at byte 0x10000.
  constexpr uint32_t kPage = 0x0100;  // sector 1
  SpiFlashRequest erase = Flash(0, 0);
  // Erase takes its sector from the Sector field, not from the page bytes.
  erase.Sector = 1;
  ASSERT_EQ(Ask(SET, HWACCESS_SPI_ERASE, Record(erase)).status, STATUS_SUCCESS);
  uint8_t byte = 0;
  // A byte inside the erased sector reads 0xFF.
  flash->Read(kPage * 256 + 7, &byte, 1);
  EXPECT_EQ(byte, 0xFF);

  // The data come from the instance copy; the data buffer's are ignored.
  SpiFlashRequest program = Flash(kPage, 256);
  for (int i = 0; i < 256; ++i) program.Data[i] = static_cast<UCHAR>(i);
  SpiFlashRequest other = program;
  memset(other.Data, 0x11, sizeof(other.Data));
  // The data buffer is filled with 0x11; the stored bytes 0 to 255 show that the instance copy was
  // written.
  ASSERT_EQ(Ask(SET, HWACCESS_SPI_FLASH, Record(program), Record(other)).status, STATUS_SUCCESS);
  Bytes stored(256);
  flash->Read(kPage * 256, stored.data(), stored.size());
  for (int i = 0; i < 256; ++i) ASSERT_EQ(stored[i], i) << i;

  // A 512-byte read copies data from offset 5 of the record. Byte 200 is programmed, byte 300 lies
  // in the next, erased page, and byte 517, one past the 512 bytes, keeps the fill.
  Reply read = Ask(GET, HWACCESS_SPI_FLASH, Record(Flash(kPage, 512)), Bytes(520, kFill));
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.data[5 + 200], 200);
  EXPECT_EQ(read.data[5 + 300], 0xFF);
  EXPECT_EQ(read.data[517], kFill);

  // Register mode 1 with count 1 returns the flash status byte at offset 5 and writes nothing
  // after it.
  Reply status = Ask(GET, HWACCESS_SPI_FLASH, Record(Flash(0, 1, 1)), Bytes(520, kFill));
  EXPECT_EQ(status.status, STATUS_SUCCESS);
  EXPECT_EQ(status.data[5], flash->Status());
  EXPECT_EQ(status.data[6], kFill);
}

// Counts outside 1..512, a status count other than 1 and unknown modes never reach the
// bridge, so nothing past the record is read or written.
TEST_F(HwAccess, FlashCountsAndModesOutsideTheRecordAreRefusedBeforeAnyTraffic) {
  Start();
  struct Bad {
    uint32_t count;
    uint8_t mode;
  };
  // The rows are count 0, 513 and 0xFFFF, status mode with counts 2 and 0, and the unknown mode 2.
  // Each is refused for set and get alike.
  for (const Bad& bad : {Bad{0, 0}, Bad{513, 0}, Bad{0xFFFF, 0}, Bad{2, 1}, Bad{0, 1}, Bad{1, 2}}) {
    SCOPED_TRACE(testing::Message() << bad.count << " mode " << int(bad.mode));
    Bytes record = Record(Flash(0x10, bad.count, bad.mode));
    EXPECT_EQ(Ask(SET, HWACCESS_SPI_FLASH, record).status, STATUS_INVALID_PARAMETER);
    Reply read = Ask(GET, HWACCESS_SPI_FLASH, record, Bytes(520, kFill));
    EXPECT_EQ(read.status, STATUS_INVALID_PARAMETER);
    // The refused get writes no byte of its data buffer.
    EXPECT_EQ(read.data, Bytes(520, kFill));
  }
  SpiFlashRequest erase = Flash(0, 0);
  // Erase mode 2 is unknown and refused with no command sent.
  erase.EraseMode = 2;
  EXPECT_EQ(Ask(SET, HWACCESS_SPI_ERASE, Record(erase)).status, STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(rig.board->CommandLog().empty());
}

// ---- the throughput test ----------------------------------------------------------------------

TEST_F(HwAccess, TheTestTimeOutIsArmedInSixtyFourBitsAndCancelledByAStop) {
  Start();
  struct Row {
    uint32_t seconds;
    int64_t expected;  // seconds of the time-out
  };
  // Zero seconds arms the default of 60 seconds. The due time is seconds times 10,000,000 ticks of
  // 100 ns, and 0xFFFFFFFF seconds gives about 4.3e16 ticks, which only fits in 64 bits.
  for (const Row& row : {Row{0, 60}, Row{600, 600}, Row{500000, 500000}, Row{0xFFFFFFFF, 0xFFFFFFFFll}}) {
    SCOPED_TRACE(row.seconds);
    UsbXferTest start{};
    start.Run = 1;
    start.Seconds = row.seconds;
    const kx::Ticks now = kx::clock::Now();
    // A start while the test runs changes nothing but the time-out.
    EXPECT_EQ(Ask(SET, HWACCESS_USB_XFER_TEST, Record(start)).status, STATUS_SUCCESS);
    EXPECT_TRUE(device->m_UsbTestTimer.Header.Inserted);
    // The due time is compared with the clock read before the request, and virtual time does not
    // move during it.
    EXPECT_EQ(static_cast<int64_t>(device->m_UsbTestTimer.DueTime) - now, row.expected * 10'000'000);
  }
  UsbXferTest stop{};
  // A record with Run 0 stops the test and removes the timer.
  EXPECT_EQ(Ask(SET, HWACCESS_USB_XFER_TEST, Record(stop)).status, STATUS_SUCCESS);
  EXPECT_FALSE(device->m_UsbTestTimer.Header.Inserted);
}

TEST_F(HwAccess, TheTestIsRefusedWhileAPinStreamsAndTheCheckWaitsForThePinSlots) {
  Start();
  UsbXferTest start{};
  start.Run = 1;
  // With the audio bit set in the streaming mask, a start is refused and arms no timer.
  InterlockedExchange(&device->m_StreamingPinMask, kStreamingAudio);
  EXPECT_EQ(Ask(SET, HWACCESS_USB_XFER_TEST, Record(start)).status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(device->m_UsbTestTimer.Header.Inserted);
  InterlockedExchange(&device->m_StreamingPinMask, 0);

  // A pin attaching holds the slots; its stream is on before they are free again.
  CCaptureDevice* d = device;
  // The thread holds the pin slot mutex for 100 ms and sets the video bit before releasing it.
  kx::StartThread("attaching pin", [d] {
    KeWaitForSingleObject(&d->m_PinSlotMutex, Executive, KernelMode, FALSE, nullptr);
    LARGE_INTEGER delay;
    delay.QuadPart = -kx::ms(100);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    InterlockedOr(&d->m_StreamingPinMask, kStreamingVideo);
    KeReleaseMutex(&d->m_PinSlotMutex, FALSE);
  });
  // Quiesce lets the thread take the mutex first, so the check must wait for it and then sees the
  // video bit.
  kx::clock::Quiesce();
  EXPECT_EQ(Ask(SET, HWACCESS_USB_XFER_TEST, Record(start)).status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(device->m_UsbTestTimer.Header.Inserted);
  // The mask is cleared so that teardown finds no pin streaming.
  InterlockedExchange(&device->m_StreamingPinMask, 0);
}

TEST_F(HwAccess, TheTestResultReportsPacketSizeCountsAndRunning) {
  Start();
  device->m_pBridge->TestGoodCount = 12;
  device->m_pBridge->TestBadCount = 3;
  // The record holds the good count at 0, the bad count at 4, the packet size at 8 and the running
  // flag at byte 12. Bytes 16 to 19 keep the fill.
  Reply idle = Ask(GET, HWACCESS_USB_XFER_TEST, Bytes(20, 0), Bytes(20, kFill));
  EXPECT_EQ(idle.status, STATUS_SUCCESS);
  EXPECT_EQ(Read32(idle.data, 0), 12u);
  EXPECT_EQ(Read32(idle.data, 4), 3u);
  EXPECT_EQ(Read32(idle.data, 8), 1024u);  // the SuperSpeed stream pipe
  EXPECT_EQ(idle.data[12], 0);
  EXPECT_EQ(Read32(idle.data, 16), 0xEEEEEEEEu);
  // TestState 0 reads as running, byte 12 set to 1; TestState is then set back to 1.
  device->m_pBridge->TestState = 0;
  EXPECT_EQ(Ask(GET, HWACCESS_USB_XFER_TEST, Bytes(20, 0), Bytes(20, kFill)).data[12], 1);
  device->m_pBridge->TestState = 1;
}

// ---- LED programs ------------------------------------------------------------------------------

struct LedRow {
  uint8_t mode;
  std::vector<std::string> writes;
};
// clang-format off
const LedRow kLedRows[] = {
    {0x00, {"w 80 f1", "w 81 00", "w 86 11"}},
    {0x01, {"w 80 31", "w 81 64", "w 86 11"}},
    {0x10, {"w 80 11", "w 81 64", "w 86 11"}},
    {0x11, {"w 80 21", "w 81 64", "w 86 11"}},
    {0x12, {"w 80 12", "w 81 00", "w 83 00", "w 84 c8", "w 86 21", "w 80 12", "w 81 46", "w 83 00", "w 84 c8", "w 86 22"}},
    {0x13, {"w 80 22", "w 81 00", "w 83 01", "w 84 f4", "w 86 21", "w 80 22", "w 81 64", "w 83 03", "w 84 e8", "w 86 22"}},
    {0x14, {"w 80 12", "w 81 00", "w 83 00", "w 84 32", "w 86 21", "w 80 12", "w 81 46", "w 83 00", "w 84 32", "w 86 22"}},
    {0x15, {"w 80 22", "w 81 00", "w 83 00", "w 84 32", "w 86 21", "w 80 22", "w 81 64", "w 83 00", "w 84 32", "w 86 22"}},
    {0x16, {"w 80 12", "w 81 00", "w 83 01", "w 84 f4", "w 86 41", "w 80 12", "w 81 1e", "w 83 00", "w 84 c8", "w 86 42",
            "w 80 22", "w 81 00", "w 83 01", "w 84 f4", "w 86 43", "w 80 22", "w 81 64", "w 83 00", "w 84 c8", "w 86 44"}},
    {0x17, {"w 80 13", "w 81 00", "w 82 46", "w 83 03", "w 84 e8", "w 85 02", "w 86 21",
            "w 80 13", "w 81 46", "w 82 00", "w 83 03", "w 84 e8", "w 85 02", "w 86 22"}},
    {0x18, {"w 80 23", "w 81 00", "w 82 64", "w 83 03", "w 84 e8", "w 85 02", "w 86 21",
            "w 80 23", "w 81 64", "w 82 00", "w 83 03", "w 84 e8", "w 85 02", "w 86 22"}},
    {0x02, {}},
    {0x20, {}},
    {0xFF, {}},
};
// clang-format on

class HwAccessLed : public HwAccess, public ::testing::WithParamInterface<LedRow> {};

TEST_P(HwAccessLed, EachModeWritesItsProgramInOrder) {
  Start();
  // Modes 0x02, 0x20 and 0xFF succeed without writing anything.
  EXPECT_EQ(Ask(SET, HWACCESS_LED_MODE, Bytes{GetParam().mode}).status, STATUS_SUCCESS);
  // The exact sequence is compared, so order and repeated writes matter.
  EXPECT_EQ(FpgaWrites(), GetParam().writes);
}

INSTANTIATE_TEST_SUITE_P(Modes, HwAccessLed, ::testing::ValuesIn(kLedRows),
                         [](const ::testing::TestParamInfo<LedRow>& info) {
                           char name[16];
                           // The mode in two hex digits names the case, for example "Mode12".
                           snprintf(name, sizeof(name), "Mode%02X", info.param.mode);
                           return std::string(name);
                         });

TEST_F(HwAccess, ALedProgramTriesEveryWriteAndReportsTheFirstFailure) {
  Start();
  // Bus 0 is made to fail the described write to FPGA register 0x81 while the ten-write program
  // for mode 0x12 runs.
  rig.board->FailI2c(0, {kFpga8, 0x81, 1});
  EXPECT_EQ(Ask(SET, HWACCESS_LED_MODE, Bytes{0x12}).status, STATUS_UNSUCCESSFUL);
  // The refused write is in the log as sent; every later one was still tried.
  EXPECT_EQ(FpgaWrites().size(), 10u);
  EXPECT_EQ(FpgaRegister(0x86), 0x22);
  // The registers hold the values from the program's second half, whose writes still ran after the
  // failure.
  EXPECT_EQ(FpgaRegister(0x81), 0x46);
}

// ---- GPIF reset ----------------------------------------------------------------------------------

TEST_F(HwAccess, GpifResetResetsIdlesAndRestartsTheFpga100msApart) {
  Start();
  const kx::Ticks start = kx::clock::Now();
  EXPECT_EQ(Ask(SET, HWACCESS_GPIF_RESET, Bytes{}, Bytes{}).status, STATUS_SUCCESS);
  EXPECT_EQ(rig.board->GpifResets(), 1u);
  // The reset, idle and restart are 100 ms apart, so at least 200 ms of virtual time pass.
  EXPECT_GE(kx::clock::Now() - start, kx::ms(200));
  EXPECT_TRUE(rig.board->FpgaChip().WorkMode());
}

TEST_F(HwAccess, GpifResetRunsEveryStepAndReportsTheFirstFailure) {
  Start();
  // A stalled command pipe fails the GPIF reset command itself, so no reset is counted.
  rig.board->InjectTransferFault(sim::Pipe::Command, sim::TransferFault::Stall);
  EXPECT_EQ(Ask(SET, HWACCESS_GPIF_RESET, Bytes{}, Bytes{}).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rig.board->GpifResets(), 0u);
  // The FPGA steps go over I2C and still run after the reset step failed.
  EXPECT_TRUE(rig.board->FpgaChip().WorkMode()) << "the FPGA was still idled and restarted";

  // A refused idle step leaves the restart to run.
  rig.board->FailI2c(0, {kFpga8, 0x05, 1});
  EXPECT_EQ(Ask(SET, HWACCESS_GPIF_RESET, Bytes{}, Bytes{}).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rig.board->GpifResets(), 1u);
  EXPECT_TRUE(rig.board->FpgaChip().WorkMode());
}

// ---- board descriptor ------------------------------------------------------------------------------

TEST_F(HwAccess, HwInfoIsTheBoardDescriptorAndAFailedReadIsAFailureWithZeros) {
  sim::BoardConfig config;
  config.boardFlags = 0x01;
  Start(config);
  const sim::BoardDescriptor descriptor = rig.board->Descriptor();
  // The 32-byte data buffer receives the whole board descriptor.
  Reply info = Ask(GET, HWACCESS_HW_INFO, Bytes(4, 0), Bytes(32, kFill));
  EXPECT_EQ(info.status, STATUS_SUCCESS);
  EXPECT_EQ(info.data, Bytes(descriptor.begin(), descriptor.end()));
  EXPECT_EQ(info.returned, 32u);

  // A failed response transfer returns 32 zero bytes with the failure.
  rig.board->InjectTransferFault(sim::Pipe::Response, sim::TransferFault::Fail);
  Reply failed = Ask(GET, HWACCESS_HW_INFO, Bytes(4, 0), Bytes(32, kFill));
  EXPECT_EQ(failed.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(failed.data, Bytes(32, 0));
}

// ---- stored values ---------------------------------------------------------------------------------

TEST_F(HwAccess, StoredValuesAreKeptAndReportedAsTheyWereSet) {
  // The registry preset supplies the initial StandardDetect value read back as 1.
  Start({}, {DriverData(u"StandardDetectEnable", 1)});
  EXPECT_EQ(Read32(Ask(GET, HWACCESS_STANDARD_DETECT, Value32(0)).data), 1u);
  EXPECT_EQ(Ask(SET, HWACCESS_STANDARD_DETECT, Value32(0)).status, STATUS_SUCCESS);
  // The instance value 5 is ignored; the get reports the stored 0.
  EXPECT_EQ(Read32(Ask(GET, HWACCESS_STANDARD_DETECT, Value32(5)).data), 0u);

  EXPECT_EQ(Ask(SET, HWACCESS_STORE_OPTION, Value32(0x1234)).status, STATUS_SUCCESS);
  EXPECT_EQ(device->m_StoredOption, 0x1234u);
  EXPECT_EQ(Ask(SET, HWACCESS_NOP, Value32(9)).status, STATUS_SUCCESS);

  for (uint32_t value : {1u, 2u}) {
    // Sub-ids 1 and 2 are accepted by the set; a get with 0, 3 or 0xFF is refused.
    EXPECT_EQ(Ask(SET, HWACCESS_CHECK_SUBID, Bytes{static_cast<uint8_t>(value), 0, 0, 0, 0, 0, 0, 0}).status,
              STATUS_SUCCESS);
  }
  for (uint8_t value : {0, 3, 0xFF}) {
    EXPECT_EQ(Ask(GET, HWACCESS_CHECK_SUBID, Bytes{value, 0, 0, 0, 0, 0, 0, 0}).status, STATUS_INVALID_PARAMETER);
  }

  struct Ltcs {
    uint32_t set, stored;
  };
  // 0 and 2 are stored as set, while 3 and 0xFFFFFFFF are stored as 1.
  for (const Ltcs& row : {Ltcs{0, 0}, Ltcs{2, 2}, Ltcs{3, 1}, Ltcs{0xFFFFFFFF, 1}, Ltcs{1, 1}}) {
    EXPECT_EQ(Ask(SET, HWACCESS_LTCS, Value32(row.set)).status, STATUS_SUCCESS);
    EXPECT_EQ(Read32(Ask(GET, HWACCESS_LTCS, Value32(0)).data), row.stored) << row.set;
  }

  EXPECT_EQ(Read32(Ask(GET, HWACCESS_BRIDGE_OPTION, Value32(0)).data), BRIDGE_STREAM_IDLE);
  EXPECT_EQ(Ask(SET, HWACCESS_BRIDGE_OPTION, Value32(BRIDGE_STREAM_STREAMING)).status, STATUS_SUCCESS);
  EXPECT_EQ(Read32(Ask(GET, HWACCESS_BRIDGE_OPTION, Value32(0)).data), BRIDGE_STREAM_STREAMING);
  // The stream state is reset through the factory so that later steps find the bridge idle.
  device->m_pBridgeFactory->SetStreamState(BRIDGE_STREAM_IDLE);

  device->m_DecoderVideoStandard = 0x10;
  EXPECT_EQ(Read32(Ask(GET, HWACCESS_VIDEO_STANDARD, Value32(0)).data), 0x10u);
  // The USB 3 status is 1 on this board; the instance value 7 is ignored.
  EXPECT_EQ(Read32(Ask(GET, HWACCESS_USB3_STATUS, Value32(7)).data), 1u);
  EXPECT_EQ(Read32(Ask(GET, HWACCESS_XFER_SIZE, Value32(0)).data), device->m_PacketsPerTransfer);
  InterlockedExchange(&device->m_ScalerNeeded, 1);
  EXPECT_EQ(Read32(Ask(GET, HWACCESS_SCALER_NEEDED, Value32(0)).data), 1u);

  Reply version = Ask(GET, HWACCESS_DRIVER_VERSION, Bytes(20, kFill));
  EXPECT_EQ(version.status, STATUS_SUCCESS);
  Bytes expected(20, 0);
  // The version text is copied and the rest of the 20 bytes is zero, so the reply is a terminated
  // string.
  memcpy(expected.data(), g_DriverVersionText, strlen(g_DriverVersionText));
  EXPECT_EQ(version.data, expected);
  EXPECT_STREQ(reinterpret_cast<const char*>(version.data.data()), sizeof(void*) == 8 ? "1.0.64.49" : "1.0.0.49");
}

TEST_F(HwAccess, TheHostControllerReportIsStoredAndEndsTheFirstCapturesWait) {
  Start();
  Reply initial = Ask(GET, HWACCESS_U3_HOST_INFO, Bytes(6, kFill));
  // Before any report the get answers four 0xFF bytes and a 0 flag, and leaves byte 5 untouched.
  EXPECT_EQ(initial.data, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, kFill}));
  ASSERT_EQ(device->m_HostInfoReceived, 0);
  EXPECT_EQ(Ask(SET, HWACCESS_U3_HOST_INFO, Bytes{0x21, 0x1B, 0x42, 0x11, 1, 0}).status, STATUS_SUCCESS);
  // Bytes 0 and 1 form the vendor id and bytes 2 and 3 the product id, each little-endian.
  EXPECT_EQ(device->m_HostControllerVendorId, 0x1B21);
  EXPECT_EQ(device->m_HostControllerProductId, 0x1142);
  // The received flag is what ends the first capture's wait for this report.
  EXPECT_EQ(device->m_HostInfoReceived, 1);
  EXPECT_EQ(Ask(GET, HWACCESS_U3_HOST_INFO, Bytes(6, 0)).data, (Bytes{0x21, 0x1B, 0x42, 0x11, 1, 0}));
}

TEST_F(HwAccess, InputVolumeAnswersTheSavedVolumeOfTheInputType) {
  // The presets give distinct volumes, so each type shows which saved volume it reads.
  Start({}, {DriverData(u"TVol", 11), DriverData(u"LVol", 22), DriverData(u"FVol", 33)});
  struct Row {
    uint32_t type, subId;
    NTSTATUS status;
    uint32_t volume;
  };
  // Type 1 reads TVol, types 2, 3 and 9 read LVol, and type 4 reads FVol. Type 5 leaves the volume
  // untouched, and sub-ids 0 and 3 are refused.
  for (const Row& row : {Row{1, 1, STATUS_SUCCESS, 11}, Row{2, 2, STATUS_SUCCESS, 22}, Row{3, 1, STATUS_SUCCESS, 22},
                         Row{9, 1, STATUS_SUCCESS, 22}, Row{4, 2, STATUS_SUCCESS, 33},
                         Row{5, 1, STATUS_SUCCESS, 0xEEEEEEEE}, Row{1, 0, STATUS_INVALID_PARAMETER, 0xEEEEEEEE},
                         Row{1, 3, STATUS_INVALID_PARAMETER, 0xEEEEEEEE}}) {
    SCOPED_TRACE(testing::Message() << row.type << "/" << row.subId);
    InputVolumeInfo in{row.type, row.subId, {5, 6}, 7};
    Reply reply = Ask(GET, HWACCESS_INPUT_VOLUME, Record(in), Bytes(20, kFill));
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(Read32(reply.data, 16), row.volume);
    if (NT_SUCCESS(row.status)) {
      EXPECT_EQ(Read32(reply.data, 0), row.type);
      EXPECT_EQ(Read32(reply.data, 4), row.subId);
      // A successful reply echoes type and sub-id and zeroes the two words between them and the
      // volume, which held 5 and 6.
      EXPECT_EQ(Read32(reply.data, 8) | Read32(reply.data, 12), 0u);
    }
  }
}

// Selective suspend's count: a release without a hold must not leave a debt that the
// next hold pays off.
TEST_F(HwAccess, TheIdleHoldCountNeverGoesBelowZero) {
  Start();
  device->m_SSEnable = 1;
  struct Step {
    uint32_t value;
    LONG count;
  };
  // Value 1 releases a hold, but never below zero; 0 and 7 each add a hold. The first two releases
  // therefore leave 0, and the rest counts 1, 2, 1, 0, 0.
  for (const Step& step : {Step{1, 0}, Step{1, 0}, Step{0, 1}, Step{7, 2}, Step{1, 1}, Step{1, 0}, Step{1, 0}}) {
    EXPECT_EQ(Ask(SET, HWACCESS_IDLE_HOLD, Value32(step.value)).status, STATUS_SUCCESS);
    EXPECT_EQ(device->m_IdleHoldCount, step.count) << step.value;
  }
  device->m_SSEnable = 0;
  // With selective suspend off, a hold request succeeds but leaves the count at 0.
  EXPECT_EQ(Ask(SET, HWACCESS_IDLE_HOLD, Value32(0)).status, STATUS_SUCCESS);
  EXPECT_EQ(device->m_IdleHoldCount, 0);
}

// ---- audio and scaler ------------------------------------------------------------------------------

TEST(HwAccessRates, ReceiverCodesGiveTheRatesInHertz) {
  const uint32_t expected[] = {0, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 0};
  // Codes 1 to 7 give the rates in order, and 0 and 8 give 0.
  for (USHORT code = 0; code < 9; ++code) EXPECT_EQ(AudioRateHzFromReceiverCode(code), expected[code]) << code;
  // The first board's receiver: the channel status's sampling code.
  const uint32_t status[16] = {44100, 0, 48000, 32000, 0, 0, 0, 0, 88200, 0, 96000, 0, 176400, 0, 192000, 0};
  for (UCHAR code = 0; code < 16; ++code) EXPECT_EQ(AudioRateHzFromChannelStatus(code), status[code]) << int(code);
}

TEST_F(HwAccess, TheAudioRateComesFromTheReceiverWhenAskedFor) {
  Start();
  // An HDMI source with 44100 Hz audio, set up through the receiver's maps, mode and port so that
  // it reports the rate.
  sim::InputSignal input{.kind = sim::InputKind::Hdmi, .width = 1920, .height = 1080};
  input.audioRate = 44100;
  rig.board->SetInput(input, kx::clock::Now());
  CRXADV7604* rx = device->m_pHdmiReceiver2;
  Run([rx] {
    rx->InitRxMaps();
    rx->ApplyOpModeRegisters(kRxOpModeHdmi);
    rx->SelectHdmiPort(0, 1);
  });
  // Instance value 1 asks the receiver and returns 44100.
  Reply rate = Ask(GET, HWACCESS_AUDIO_SAMPLE_RATE, Value32(1), Value32(0xEEEEEEEE));
  EXPECT_EQ(rate.status, STATUS_SUCCESS);
  EXPECT_EQ(Read32(rate.data), 44100u);
  Reply other = Ask(GET, HWACCESS_AUDIO_SAMPLE_RATE, Value32(2), Value32(0xEEEEEEEE));
  EXPECT_EQ(other.status, STATUS_SUCCESS);
  // Instance value 2 succeeds but leaves the data untouched.
  EXPECT_EQ(Read32(other.data), 0xEEEEEEEEu);
}

TEST_F(HwAccess, TheUserScalerIsSavedAndDecidedAgainWithASignal) {
  Start({}, {ServiceParameter(u"SCALER_OP_MODE", 2)});
  EXPECT_EQ(Ask(SET, HWACCESS_USER_SCALER, Value32(5)).status, STATUS_SUCCESS);
  // The nonzero value 5 is saved in DriverData as 1.
  EXPECT_EQ(kx::registry::GetDword(kx::io::DriverKeyPath(host->Pdo(rig.id)) + u"\\DriverData", u"UserEnableScaler"),
            std::optional<uint32_t>(1));
  Reply on = Ask(GET, HWACCESS_USER_SCALER, Value32(0));
  EXPECT_EQ(on.status, STATUS_SUCCESS);
  EXPECT_EQ(Read32(on.data), 1u);
  EXPECT_EQ(device->m_ResolutionRecheck, 0) << "no signal, no new decision";

  InterlockedExchange(&device->m_SignalPresent, 1);
  device->m_DetectedInputInfo.Width = 1920;
  device->m_DetectedInputInfo.Height = 1080;
  device->m_DetectedInputInfo.Refresh = 60;
  // With a signal present, a change of the user scaler asks for the resolution to be checked
  // again.
  EXPECT_EQ(Ask(SET, HWACCESS_USER_SCALER, Value32(0)).status, STATUS_SUCCESS);
  EXPECT_EQ(Read32(Ask(GET, HWACCESS_USER_SCALER, Value32(0)).data), 0u);
  EXPECT_EQ(device->m_ResolutionRecheck, 1);
  // The recheck flag and the signal are reset so that teardown finds the device idle.
  device->m_ResolutionRecheck = 0;
  InterlockedExchange(&device->m_SignalPresent, 0);
}

TEST_F(HwAccess, ScalerModeIsTheFpgaBitWithoutTheConverterAndTheOperatingModeWithIt) {
  Start();
  ASSERT_EQ(device->m_SCALER_OP_MODE, 0u);
  // Without the converter flag, values 0 and 1 set FPGA register 0x22, 3 leaves it as it was, and
  // 2 sets the operating mode.
  EXPECT_EQ(Ask(SET, HWACCESS_SCALER_MODE, Value32(1)).status, STATUS_SUCCESS);
  EXPECT_EQ(FpgaRegister(0x22), 1);
  EXPECT_EQ(Read32(Ask(GET, HWACCESS_SCALER_MODE, Value32(0)).data), 1u);
  EXPECT_EQ(Ask(SET, HWACCESS_SCALER_MODE, Value32(3)).status, STATUS_SUCCESS);
  EXPECT_EQ(FpgaRegister(0x22), 1);
  EXPECT_EQ(Ask(SET, HWACCESS_SCALER_MODE, Value32(2)).status, STATUS_SUCCESS);
  EXPECT_EQ(device->m_SCALER_OP_MODE, 2u);
  EXPECT_EQ(Ask(SET, HWACCESS_SCALER_MODE, Value32(0)).status, STATUS_SUCCESS);
  EXPECT_EQ(FpgaRegister(0x22), 0);

  // Setting the scaler flag in the descriptor makes value 1 set the operating mode with no FPGA
  // write. The flag is cleared again at the end.
  device->m_pBoardDescriptor->Bytes[kBoardFlagsByte] |= kBoardFlagScaler;
  rig.board->ClearLogs();
  EXPECT_EQ(Ask(SET, HWACCESS_SCALER_MODE, Value32(1)).status, STATUS_SUCCESS);
  EXPECT_EQ(device->m_SCALER_OP_MODE, 1u);
  EXPECT_EQ(Read32(Ask(GET, HWACCESS_SCALER_MODE, Value32(0)).data), 1u);
  EXPECT_TRUE(FpgaWrites().empty());
  device->m_pBoardDescriptor->Bytes[kBoardFlagsByte] &= ~kBoardFlagScaler;
}

// ---- picture position --------------------------------------------------------------------------------

TEST_F(HwAccess, PicturePositionMovesTheReceiversOffsetsWithTheValueFromTheData) {
  Start();
  // The ranges the graphics configuration leaves (bases 0).
  device->m_pHdmiReceiver2->m_Position.Axis[0] = {-8, 7, 0, 0, 0};
  device->m_pHdmiReceiver2->m_Position.Axis[1] = {-512, 511, 0, 0, 0};
  struct Row {
    uint32_t axis, value;
    NTSTATUS status;
    LONG offset;  // GetPosition(axis, 3) afterwards
  };
  // The rows fit the value being taken modulo the width of the axis range and read as signed. In
  // the 16-wide range 0x13 gives 3 and 0xE gives -2, and in the 1024-wide range 0x405 gives 5 and
  // 0x3FF gives -1. Axis 2 is refused.
  for (const Row& row : {Row{0, 0x13, STATUS_SUCCESS, 3}, Row{0, 0xE, STATUS_SUCCESS, -2}, Row{1, 0x405, STATUS_SUCCESS, 5},
                         Row{1, 0x3FF, STATUS_SUCCESS, -1}, Row{2, 1, STATUS_UNSUCCESSFUL, 0}}) {
    SCOPED_TRACE(row.axis);
    // The second field, 3, is the position the get reads back for the axis.
    PicturePositionRequest in{row.axis, 3};
    // The instance's value bytes are not the value.
    EXPECT_EQ(Ask(SET, HWACCESS_PICTURE_POSITION, Record(in), Value32(row.value)).status, row.status);
    Reply get = Ask(GET, HWACCESS_PICTURE_POSITION, Record(in), Value32(0xEEEEEEEE));
    EXPECT_EQ(get.status, row.status);
    EXPECT_EQ(static_cast<LONG>(Read32(get.data)), row.offset);
  }
}

// The first board has no receiver to place the picture, and its own HDMI receiver
// reports the audio rate from the channel status; a board with neither answers nothing.
TEST_F(HwAccess, TheFirstBoardHasNoReceiverForPositionAndItsOwnForTheAudioRate) {
  sim::BoardConfig config;
  config.variant = sim::BoardVariant::First;
  Start(config, {DriverData(u"BoardIndex", 0)});
  ASSERT_EQ(device->m_pHdmiReceiver2, nullptr);
  ASSERT_NE(device->m_pHdmiReceiver1, nullptr);
  // With no second receiver, both verbs of picture position answer STATUS_INSUFFICIENT_RESOURCES.
  EXPECT_EQ(Ask(SET, HWACCESS_PICTURE_POSITION, Bytes(8, 0), Value32(1)).status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Ask(GET, HWACCESS_PICTURE_POSITION, Bytes(8, 0), Value32(1)).status, STATUS_INSUFFICIENT_RESOURCES);
  Reply rate = Ask(GET, HWACCESS_AUDIO_SAMPLE_RATE, Value32(1), Value32(0xEEEEEEEE));
  EXPECT_EQ(rate.status, STATUS_SUCCESS);
  // No source: the receiver's channel status reads code 0.
  EXPECT_EQ(Read32(rate.data), 44100u);
  CBrixVDecoderIT6603* receiver = device->m_pHdmiReceiver1;
  // With the first receiver removed too, the audio rate has no source and is refused; the pointer
  // is restored for teardown.
  device->m_pHdmiReceiver1 = nullptr;
  EXPECT_EQ(Ask(GET, HWACCESS_AUDIO_SAMPLE_RATE, Value32(1)).status, STATUS_INSUFFICIENT_RESOURCES);
  device->m_pHdmiReceiver1 = receiver;
}

}  // namespace
}  // namespace drivertest
