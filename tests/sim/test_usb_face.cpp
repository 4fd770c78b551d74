// The board's USB face as a host reads it: device, configuration and string
// descriptors for every model, speed and interface layout, and the standard requests.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/board.h"
#include "tests/sim/board_host.h"

namespace {

using sim::Pipe;
using sim::PipeLayout;
using sim::UsbResult;

// Reads a little-endian 16-bit field as USB descriptors store it: bytes 0x34 then 0x12 at `at`
// give 0x1234. The caller must ensure at + 1 is inside `d`.
uint16_t Le16(const std::vector<uint8_t>& d, size_t at) {
  return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}

// One endpoint descriptor as Parse records it. `companion` starts false and is set only when a
// SuperSpeed companion descriptor follows this endpoint.
struct Endpoint {
  uint8_t address, attributes;
  uint16_t maxPacket;
  bool companion;  // followed by a SuperSpeed companion descriptor
};
// One interface descriptor (number, alternate setting, subclass) with the endpoints that follow
// it, up to the next interface descriptor.
struct Interface {
  uint8_t number, alternate, subclass;
  std::vector<Endpoint> endpoints;
};

// Walks the configuration by bLength, as a host's parser does; fails the test on a
// descriptor that runs past the end.
std::vector<Interface> Parse(const std::vector<uint8_t>& c) {
  // Descriptors other than interface, endpoint and companion are skipped by length alone.
  std::vector<Interface> out;
  size_t at = 0;
  while (at < c.size()) {
    const uint8_t len = c[at];
    EXPECT_GE(len, 2u) << "at " << at;
    EXPECT_LE(at + len, c.size()) << "at " << at;
    // Stops here after a failed check; a zero length would otherwise loop forever, and an overrun
    // would read past the buffer.
    if (len < 2 || at + len > c.size()) break;
    const uint8_t type = c[at + 1];
    if (type == sim::kDescInterface) {
      EXPECT_EQ(len, 9u);
      out.push_back({c[at + 2], c[at + 3], c[at + 6], {}});
      EXPECT_FALSE(out.empty());
    } else if (type == sim::kDescEndpoint) {
      EXPECT_EQ(len, 7u);
      out.back().endpoints.push_back({c[at + 2], c[at + 3], Le16(c, at + 4), false});
    } else if (type == sim::kDescSsEndpointCompanion) {
      EXPECT_EQ(len, 6u);
      out.back().endpoints.back().companion = true;
    }
    at += len;
  }
  return out;
}

// The driver's pipe selection, from the configuration alone.
struct PipeIndexes {
  size_t command, response, stream;
};
PipeIndexes SelectPipes(const std::vector<uint8_t>& config, const std::vector<Interface>& ifs) {
  // Byte 4 of a configuration descriptor is bNumInterfaces. The indexes point into interface 0's
  // endpoint list: one interface gives command 0, response 1, stream 5. Otherwise a subclass-1
  // interface gives 0, 1, 2, and any other layout gives 3, 0, 1.
  if (config[4] == 1) return {0, 1, 5};
  for (const Interface& i : ifs) {
    if (i.subclass == 1) return {0, 1, 2};
  }
  return {3, 0, 1};
}

// Per layout: the interface count the configuration must declare and the endpoint count of
// interface 0 in each alternate setting. The three rows match the three branches of SelectPipes.
struct LayoutRow {
  PipeLayout layout;
  uint8_t interfaces;
  size_t endpoints;
};
constexpr LayoutRow kLayoutRows[] = {
    {PipeLayout::SingleInterface, 1, 6},
    {PipeLayout::SubclassOne, 2, 3},
    {PipeLayout::Plain, 2, 4},
};

// Each case is one layout row, one bcdUSB and one choice of isochronous or bulk streaming: 3 × 2 ×
// 2 = 12 instantiations.
class LayoutTest : public ::testing::TestWithParam<std::tuple<LayoutRow, uint16_t, bool>> {};

// The pipes the driver would pick are the ones the firmware listens and answers on,
// with the packet sizes of the link speed, in both alternate settings.
TEST_P(LayoutTest, DriverPipeSelectionFindsTheBridge) {
  const auto [row, bcdUsb, iso] = GetParam();
  sim::BoardConfig config;
  config.usb.layout = row.layout;
  config.usb.bcdUsb = bcdUsb;
  config.usb.stream = iso ? sim::StreamTransport::Isochronous : sim::StreamTransport::Bulk;
  sim::Board board(config);
  const std::vector<uint8_t> c = board.ConfigurationDescriptor(0);
  ASSERT_GE(c.size(), 9u);
  // wTotalLength at offset 2 must match the bytes actually returned.
  EXPECT_EQ(Le16(c, 2), c.size());
  EXPECT_EQ(c[4], row.interfaces);
  const std::vector<Interface> ifs = Parse(c);

  const bool ss = bcdUsb == sim::kUsb3;
  const PipeIndexes pipes = SelectPipes(c, ifs);
  int settings = 0;
  for (const Interface& i : ifs) {
    // Only interface 0 carries the bridge's endpoints; the other interface, where present, has
    // none.
    if (i.number != 0) {
      EXPECT_TRUE(i.endpoints.empty());
      continue;
    }
    ++settings;
    ASSERT_EQ(i.endpoints.size(), row.endpoints);
    const Endpoint& cmd = i.endpoints[pipes.command];
    const Endpoint& resp = i.endpoints[pipes.response];
    const Endpoint& stream = i.endpoints[pipes.stream];
    EXPECT_EQ(cmd.address, board.Face().Endpoint(Pipe::Command));
    EXPECT_EQ(resp.address, board.Face().Endpoint(Pipe::Response));
    EXPECT_EQ(stream.address, board.Face().Endpoint(Pipe::Stream));
    // Bit 7 of an endpoint address marks IN, so commands go host-to-device and responses and
    // stream data come back.
    EXPECT_EQ(cmd.address & 0x80, 0);
    EXPECT_EQ(resp.address & 0x80, 0x80);
    EXPECT_EQ(stream.address & 0x80, 0x80);
    // The low two bits of bmAttributes give the transfer type: 2 is bulk, 1 is isochronous.
    EXPECT_EQ(cmd.attributes, 2);
    EXPECT_EQ(resp.attributes, 2);
    EXPECT_EQ(cmd.maxPacket, ss ? 1024 : 512);
    EXPECT_EQ(stream.attributes & 3, iso ? 1 : 2);
    // An isochronous stream reserves no bandwidth in alternate 0 and 1024 bytes in alternate 1. A
    // bulk stream has the speed's bulk size in both settings.
    const uint16_t streamPacket = iso ? (i.alternate == 0 ? 0 : 1024) : (ss ? 1024 : 512);
    EXPECT_EQ(stream.maxPacket, streamPacket) << "alternate " << int(i.alternate);
    for (const Endpoint& e : i.endpoints) EXPECT_EQ(e.companion, ss);
  }
  // Interface 0 must appear exactly twice, as alternates 0 and 1.
  EXPECT_EQ(settings, 2);

  simtest::BoardHost host(board);
  // The I2C read goes through the pipes found above. It must give the same byte before and after
  // switching to alternate 1, so the bridge answers in both settings.
  EXPECT_EQ(host.I2cRead(0, sim::kFpgaAddress, 0x00, 1), std::vector<uint8_t>{0x21});
  EXPECT_EQ(board.SetInterface(0, 1, 0), UsbResult::Ok);
  EXPECT_EQ(board.AlternateSetting(0), 1);
  EXPECT_EQ(host.I2cRead(0, sim::kFpgaAddress, 0x00, 1), std::vector<uint8_t>{0x21});
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest,
                         ::testing::Combine(::testing::ValuesIn(kLayoutRows),
                                            ::testing::Values(sim::kUsb3, sim::kUsb2),
                                            ::testing::Bool()));

TEST(UsbFace, DeviceDescriptorPerModel) {
  // Every known product id plus the unknown one, each at both bcdUSB values.
  std::vector<uint16_t> products(std::begin(sim::kModelProductIds), std::end(sim::kModelProductIds));
  products.push_back(sim::kUnknownProductId);
  for (uint16_t product : products) {
    for (uint16_t bcdUsb : {sim::kUsb3, sim::kUsb2}) {
      SCOPED_TRACE(testing::Message() << std::hex << "product " << product << " bcdUSB " << bcdUsb);
      sim::BoardConfig config;
      config.usb.productId = product;
      config.usb.bcdUsb = bcdUsb;
      config.usb.bcdDevice = 0x0101;
      sim::Board board(config);
      const std::vector<uint8_t> d = board.DeviceDescriptor();
      ASSERT_EQ(d.size(), 18u);
      EXPECT_EQ(d[0], 18);
      EXPECT_EQ(d[1], sim::kDescDevice);
      EXPECT_EQ(Le16(d, 2), bcdUsb);
      // bMaxPacketSize0 is stored as an exponent at SuperSpeed (9, meaning 512 bytes) and as a
      // byte count, 64, below it.
      EXPECT_EQ(d[7], bcdUsb == sim::kUsb3 ? 9 : 64);
      EXPECT_EQ(Le16(d, 8), sim::kVendorId);
      EXPECT_EQ(Le16(d, 10), product);
      EXPECT_EQ(Le16(d, 12), 0x0101);
      // iSerialNumber must name the serial string, and bNumConfigurations must be 1.
      EXPECT_EQ(d[16], sim::kSerialString);
      EXPECT_EQ(d[17], 1);
    }
  }
}

TEST(UsbFace, LongConfigurationExceedsTheFirstReadAndStaysWalkable) {
  sim::BoardConfig config;
  config.usb.longConfiguration = true;
  sim::Board board(config);
  const std::vector<uint8_t> c = board.ConfigurationDescriptor(0);
  // More than 265 bytes, so a host reading 265 bytes first must read again using wTotalLength. The
  // walk must still land exactly on the end.
  EXPECT_GT(c.size(), 265u);
  EXPECT_EQ(Le16(c, 2), c.size());
  const std::vector<Interface> ifs = Parse(c);
  ASSERT_FALSE(ifs.empty());
  EXPECT_EQ(ifs[0].endpoints.size(), 6u);
}

TEST(UsbFace, NoEndpointsVariant) {
  sim::BoardConfig config;
  config.usb.layout = PipeLayout::NoEndpoints;
  sim::Board board(config);
  const std::vector<Interface> ifs = Parse(board.ConfigurationDescriptor(0));
  ASSERT_EQ(ifs.size(), 1u);
  EXPECT_TRUE(ifs[0].endpoints.empty());
  // With no endpoints there is no alternate 1 to select, and a bulk write to 0x01 is refused even
  // once configured.
  ASSERT_EQ(board.SetConfiguration(1, 0), UsbResult::Ok);
  EXPECT_EQ(board.SetInterface(0, 1, 0), UsbResult::Stall);
  uint8_t packet[] = {20};
  EXPECT_EQ(board.BulkOut(0x01, packet, 1, 0), UsbResult::Stall);
}

TEST(UsbFace, StringDescriptors) {
  sim::Board board;
  // String index 0 is the language list, holding only LANGID 0x0409.
  EXPECT_EQ(board.StringDescriptor(0, 0), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
  const std::vector<uint8_t> serial = board.StringDescriptor(sim::kSerialString, sim::kEnglishUs);
  // 26 bytes are a 2-byte header plus 12 UTF-16LE characters; each high byte must be zero.
  ASSERT_EQ(serial.size(), 26u);
  EXPECT_EQ(serial[0], 26);
  EXPECT_EQ(serial[1], sim::kDescString);
  std::string text;
  for (size_t i = 2; i < serial.size(); i += 2) {
    EXPECT_EQ(serial[i + 1], 0);
    text.push_back(static_cast<char>(serial[i]));
  }
  EXPECT_EQ(text, "123456789012");
  // Other languages and unassigned indexes give an empty result rather than a fallback string.
  EXPECT_TRUE(board.StringDescriptor(sim::kSerialString, 0x0407).empty());
  EXPECT_TRUE(board.StringDescriptor(9, sim::kEnglishUs).empty());
  EXPECT_FALSE(board.StringDescriptor(sim::kManufacturerString, sim::kEnglishUs).empty());

  sim::BoardConfig config;
  config.usb.serial.clear();
  sim::Board bare(config);
  // With an empty serial, iSerialNumber is 0 and the serial string is not served.
  EXPECT_EQ(bare.DeviceDescriptor()[16], 0);
  EXPECT_TRUE(bare.StringDescriptor(sim::kSerialString, sim::kEnglishUs).empty());
}

TEST(UsbFace, WithoutAlternateSettingOne) {
  sim::BoardConfig config;
  config.usb.alternateSetting1 = false;
  config.usb.stream = sim::StreamTransport::Isochronous;
  sim::Board board(config);
  const std::vector<Interface> ifs = Parse(board.ConfigurationDescriptor(0));
  ASSERT_EQ(ifs.size(), 1u);
  // The only setting of an isochronous stream must carry its bandwidth.
  EXPECT_EQ(ifs[0].endpoints[5].maxPacket, 1024);
  ASSERT_EQ(board.SetConfiguration(1, 0), UsbResult::Ok);
  EXPECT_EQ(board.SetInterface(0, 0, 0), UsbResult::Ok);
  EXPECT_EQ(board.SetInterface(0, 1, 0), UsbResult::Stall);
}

// Marks rows whose expected count is the configuration's real size, since the request asks for
// more than it holds.
constexpr size_t kWhole = SIZE_MAX;  // the whole descriptor, shorter than asked for

struct ControlRow {
  const char* name;
  sim::SetupPacket setup;
  UsbResult result;
  size_t transferred;
};

// Standard requests through endpoint 0; nothing else is answered.
TEST(UsbFace, ControlRequests) {
  // Setup fields are bmRequestType, bRequest, wValue, wIndex, wLength. Request 6 is
  // GET_DESCRIPTOR, with the type in wValue's high byte and the index in its low byte. Request 9
  // is SET_CONFIGURATION and 11 is SET_INTERFACE.
  const ControlRow rows[] = {
      {"device descriptor", {0x80, 6, 0x0100, 0, 18}, UsbResult::Ok, 18},
      {"device descriptor, first 8", {0x80, 6, 0x0100, 0, 8}, UsbResult::Ok, 8},
      {"configuration, first 9", {0x80, 6, 0x0200, 0, 9}, UsbResult::Ok, 9},
      {"configuration, 265 of fewer", {0x80, 6, 0x0200, 0, 265}, UsbResult::Ok, kWhole},
      {"second configuration", {0x80, 6, 0x0201, 0, 9}, UsbResult::Stall, 0},
      {"string 4 bytes", {0x80, 6, 0x0303, 0x0409, 4}, UsbResult::Ok, 4},
      {"unknown descriptor type", {0x80, 6, 0x0F00, 0, 5}, UsbResult::Stall, 0},
      {"set configuration 1", {0x00, 9, 1, 0, 0}, UsbResult::Ok, 0},
      {"set configuration 2", {0x00, 9, 2, 0, 0}, UsbResult::Stall, 0},
      {"vendor request", {0xC0, 0x52, 0, 0, 1}, UsbResult::Stall, 0},
      {"set interface before configuration", {0x01, 11, 1, 0, 0}, UsbResult::Stall, 0},
  };
  for (const ControlRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh board per row keeps a row from seeing an earlier row's configuration, which the
    // "before configuration" row depends on.
    sim::Board board;
    uint8_t data[512] = {};
    // Starts at a value no row expects, so a call that leaves it unwritten fails. A stall must
    // report 0.
    size_t transferred = 99;
    EXPECT_EQ(board.Control(row.setup, data, &transferred, 0), row.result);
    const size_t expected =
        row.transferred == kWhole ? board.ConfigurationDescriptor(0).size() : row.transferred;
    EXPECT_EQ(transferred, expected);
    if (row.setup.request == 6 && row.result == UsbResult::Ok) {
      const uint8_t type = static_cast<uint8_t>(row.setup.value >> 8);
      // Byte 1 of any descriptor is its type, e.g. 0x0200 >> 8 = 2 for the configuration.
      EXPECT_EQ(data[1], type);
    }
  }
  sim::Board board;
  // These requests have no data stage, so a one-byte buffer suffices.
  uint8_t none[1];
  size_t transferred = 0;
  ASSERT_EQ(board.Control({0x00, 9, 1, 0, 0}, none, &transferred, 0), UsbResult::Ok);
  EXPECT_TRUE(board.Configured());
  EXPECT_EQ(board.Control({0x01, 11, 1, 0, 0}, none, &transferred, 0), UsbResult::Ok);
  EXPECT_EQ(board.AlternateSetting(0), 1);
  // Alternate 1 on interface 1 and alternate 2 on interface 0 are both refused, and neither
  // changes interface 0's setting.
  EXPECT_EQ(board.Control({0x01, 11, 1, 1, 0}, none, &transferred, 0), UsbResult::Stall);
  EXPECT_EQ(board.Control({0x01, 11, 2, 0, 0}, none, &transferred, 0), UsbResult::Stall);
  // Selecting the configuration again returns every interface to setting 0.
  ASSERT_EQ(board.Control({0x00, 9, 1, 0, 0}, none, &transferred, 0), UsbResult::Ok);
  EXPECT_EQ(board.AlternateSetting(0), 0);
}

TEST(UsbFace, TransfersNeedAConfiguration) {
  sim::Board board;
  // The host is built without configuring the board, so its transfers start out refused.
  simtest::BoardHost host(board, /*configure=*/false);
  EXPECT_EQ(host.Send({20}), UsbResult::Stall);
  EXPECT_EQ(host.Read().result, UsbResult::Stall);
  board.SetConfiguration(1, 0);
  EXPECT_EQ(host.Send({20}), UsbResult::Ok);
  // Configuration 0 returns the board to unconfigured, and transfers stall again.
  board.SetConfiguration(0, 0);
  EXPECT_EQ(host.Send({20}), UsbResult::Stall);
}

}  // namespace

// A request fault strikes the nth such request once, through either face of it (the
// backend call and the control request on endpoint 0); the others go through.
TEST(UsbFace, StalledRequestStrikesOnce) {
  struct Row {
    const char* name;
    sim::RequestFault fault;
    // The backend-side form of the request, with an empty device descriptor counted as a stall so
    // both forms report through UsbResult.
    std::function<UsbResult(sim::Board&)> direct;
    sim::SetupPacket control;
  };
  const Row rows[] = {
      {"device descriptor", sim::RequestFault::DeviceDescriptor,
       [](sim::Board& b) { return b.DeviceDescriptor().empty() ? UsbResult::Stall : UsbResult::Ok; },
       {0x80, 6, 0x0100, 0, 18}},
      {"set configuration", sim::RequestFault::SetConfiguration,
       [](sim::Board& b) { return b.SetConfiguration(1, 0); }, {0x00, 9, 1, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Board board;
    uint8_t data[64] = {};
    size_t transferred = 0;
    // Arms the fault for the second matching request. The direct call is the first, so the control
    // request is the one struck, and the third passes again.
    board.StallRequest(row.fault, 2);
    EXPECT_EQ(row.direct(board), UsbResult::Ok);
    EXPECT_EQ(board.Control(row.control, data, &transferred, 0), UsbResult::Stall);
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(row.direct(board), UsbResult::Ok);
    // Without a count, the very next matching request stalls; the control request after it passes,
    // showing the fault is spent.
    board.StallRequest(row.fault);
    EXPECT_EQ(row.direct(board), UsbResult::Stall);
    EXPECT_EQ(board.Control(row.control, data, &transferred, 0), UsbResult::Ok);
  }
  // A refused SET_CONFIGURATION leaves the board unconfigured.
  sim::Board board;
  board.StallRequest(sim::RequestFault::SetConfiguration);
  EXPECT_EQ(board.SetConfiguration(1, 0), UsbResult::Stall);
  // Unlike the armed-later cases, the first attempt is struck here, and the configuration must
  // remain unset.
  EXPECT_FALSE(board.Configured());
}
