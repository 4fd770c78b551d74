/*
 * Builds the descriptors a simulated capture board shows the host, and answers which interfaces,
 * alternate settings and endpoints it has. A table of layouts fixes each layout's interface count
 * and interface 0's endpoints in order, each tagged with the pipe it serves. The constructor
 * builds the device and configuration descriptors once from that table and the config. The lookups
 * read the same table, so they agree with what the descriptors announce. String descriptors are
 * built on each request.
 */
#include "sim/usb_face.h"

#include <algorithm>

#include "sim/usb_device.h"

namespace sim {
namespace {

constexpr uint8_t kNoRole = 0xFF;

struct EndpointRow {
  uint8_t address;
  uint8_t role;  // a Pipe, or kNoRole for an endpoint the driver never uses
};

constexpr uint8_t Role(Pipe p) { return static_cast<uint8_t>(p); }

// Interface 0's endpoints per layout, in descriptor order (the order gives the pipe
// indexes), and the subclass of interface 1 when there is one.
struct LayoutRow {
  PipeLayout layout;
  uint8_t interfaces;
  uint8_t interface1Subclass;
  uint8_t endpointCount;
  EndpointRow endpoints[6];
};

constexpr LayoutRow kLayouts[] = {
    {PipeLayout::SingleInterface, 1, 0, 6,
     {{0x01, Role(Pipe::Command)},
      {0x81, Role(Pipe::Response)},
      {0x02, kNoRole},
      {0x82, kNoRole},
      {0x03, kNoRole},
      {0x83, Role(Pipe::Stream)}}},
    {PipeLayout::SubclassOne, 2, 1, 3,
     {{0x01, Role(Pipe::Command)}, {0x81, Role(Pipe::Response)}, {0x82, Role(Pipe::Stream)}}},
    {PipeLayout::Plain, 2, 0, 4,
     {{0x81, Role(Pipe::Response)},
      {0x82, Role(Pipe::Stream)},
      {0x02, kNoRole},
      {0x01, Role(Pipe::Command)}}},
    {PipeLayout::NoEndpoints, 1, 0, 0, {}},
};

// A layout missing from the table falls back to the first row, the single-interface one.
const LayoutRow& LayoutOf(PipeLayout layout) {
  for (const LayoutRow& row : kLayouts) {
    if (row.layout == layout) return row;
  }
  return kLayouts[0];
}

// Writes little-endian, low byte first, as USB descriptor fields are laid out.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

constexpr uint8_t kVendorClass = 0xFF;
constexpr uint8_t kBulk = 0x02;
constexpr uint8_t kIsochronousAsync = 0x05;
constexpr uint16_t kIsoPacket = 1024;
// Bytes of class-specific padding per descriptor in the long configuration.
constexpr uint8_t kPaddingLength = 64;
constexpr size_t kLongTotal = 300;

}  // namespace

UsbFace::UsbFace(const UsbFaceConfig& config) : config_(config) {
  // For USB 3 the ep0 size byte is an exponent, so 9 means 512 bytes; below USB 3 it is 64 bytes.
  const bool superSpeed = config_.bcdUsb >= kUsb3;
  device_ = {18, kDescDevice};
  Put16(device_, config_.bcdUsb);
  device_.insert(device_.end(), {0x00, 0x00, 0x00, static_cast<uint8_t>(superSpeed ? 9 : 64)});
  Put16(device_, kVendorId);
  Put16(device_, config_.productId);
  Put16(device_, config_.bcdDevice);
  // A serial string index of 0 tells the host there is no serial string; the last byte announces
  // one configuration.
  device_.insert(device_.end(), {kManufacturerString, kProductString,
                                 static_cast<uint8_t>(config_.serial.empty() ? 0 : kSerialString),
                                 1});

  const LayoutRow& layout = LayoutOf(config_.layout);
  std::vector<uint8_t>& c = configuration_;
  // wTotalLength, bytes 2 and 3, stays zero until the whole configuration is built. MaxPower
  // counts 8 mA units at SuperSpeed (0x70 is 896 mA) and 2 mA units otherwise (0xFA is 500 mA).
  c = {9, kDescConfiguration, 0, 0, layout.interfaces, 1, 0, 0x80,
       static_cast<uint8_t>(superSpeed ? 0x70 : 0xFA)};
  // Alternate setting 1 repeats interface 0's endpoints; HasAlternateSetting applies the same
  // condition.
  const int settings = (config_.alternateSetting1 && layout.endpointCount > 0) ? 2 : 1;
  for (int alt = 0; alt < settings; ++alt) {
    c.insert(c.end(), {9, kDescInterface, 0, static_cast<uint8_t>(alt), layout.endpointCount,
                       kVendorClass, 0, 0, 0});
    for (uint8_t i = 0; i < layout.endpointCount; ++i) {
      const EndpointRow& ep = layout.endpoints[i];
      const bool stream = ep.role == Role(Pipe::Stream);
      const bool iso = stream && StreamIsochronous();
      const uint16_t size = iso ? StreamPacketSize(static_cast<uint8_t>(alt))
                                : static_cast<uint16_t>(superSpeed ? 1024 : 512);
      c.insert(c.end(), {7, kDescEndpoint, ep.address, iso ? kIsochronousAsync : kBulk});
      Put16(c, size);
      // bInterval is 1 for the isochronous stream and 0 for bulk endpoints.
      c.push_back(iso ? 1 : 0);
      if (superSpeed) {
        // The stream bursts; an isochronous packet stays one 1024-byte packet per interval.
        c.insert(c.end(), {6, kDescSsEndpointCompanion,
                           static_cast<uint8_t>(stream && !iso ? 15 : 0), 0});
        Put16(c, iso ? size : 0);
      }
    }
  }
  // Interface 1 carries no endpoints; only its subclass differs between layouts.
  if (layout.interfaces > 1) {
    c.insert(c.end(), {9, kDescInterface, 1, 0, 0, kVendorClass, layout.interface1Subclass, 0, 0});
  }
  if (config_.longConfiguration) {
    // Each pass adds one 64-byte descriptor until the total passes 300 bytes. For example, a
    // single-interface USB 2 configuration without setting 1 starts at 60 bytes and grows 124,
    // 188, 252, 316.
    while (c.size() <= kLongTotal) {
      c.push_back(kPaddingLength);
      c.push_back(0x24);  // class-specific interface descriptor, opaque to the host
      c.resize(c.size() + kPaddingLength - 2, 0);
    }
  }
  // The final size goes into wTotalLength, low byte first.
  c[2] = static_cast<uint8_t>(c.size());
  c[3] = static_cast<uint8_t>(c.size() >> 8);
}

std::vector<uint8_t> UsbFace::StringDescriptor(uint8_t index, uint16_t language) const {
  // Index 0 lists only US English, so any other language gets an empty answer and the request
  // stalls.
  if (index == 0) return {4, kDescString, static_cast<uint8_t>(kEnglishUs),
                          static_cast<uint8_t>(kEnglishUs >> 8)};
  if (language != kEnglishUs) return {};
  std::string text;
  switch (index) {
    case kManufacturerString: text = "Kestrano"; break;
    case kProductString: text = "USB3.0 Capture"; break;
    case kSerialString:
      if (config_.serial.empty()) return {};
      text = config_.serial;
      break;
    default: return {};
  }
  // bLength is one byte: at most 126 characters fit.
  text.resize(std::min<size_t>(text.size(), 126));
  std::vector<uint8_t> out = {static_cast<uint8_t>(2 + 2 * text.size()), kDescString};
  // Each byte becomes one UTF-16 unit with a zero high byte.
  for (char ch : text) Put16(out, static_cast<uint8_t>(ch));
  return out;
}

uint8_t UsbFace::InterfaceCount() const { return LayoutOf(config_.layout).interfaces; }

bool UsbFace::HasAlternateSetting(uint8_t interfaceNumber, uint8_t alternateSetting) const {
  const LayoutRow& layout = LayoutOf(config_.layout);
  if (interfaceNumber >= layout.interfaces) return false;
  if (alternateSetting == 0) return true;
  return interfaceNumber == 0 && alternateSetting == 1 && config_.alternateSetting1 &&
         layout.endpointCount > 0;
}

// Returns 0 when no endpoint row of the layout carries that pipe's role, for example in the layout
// without endpoints.
uint8_t UsbFace::Endpoint(Pipe pipe) const {
  const LayoutRow& layout = LayoutOf(config_.layout);
  for (uint8_t i = 0; i < layout.endpointCount; ++i) {
    if (layout.endpoints[i].role == Role(pipe)) return layout.endpoints[i].address;
  }
  return 0;
}

bool UsbFace::HasEndpoint(uint8_t address) const {
  const LayoutRow& layout = LayoutOf(config_.layout);
  for (uint8_t i = 0; i < layout.endpointCount; ++i) {
    if (layout.endpoints[i].address == address) return true;
  }
  return false;
}

uint16_t UsbFace::StreamPacketSize(uint8_t alternateSetting) const {
  if (StreamIsochronous()) {
    // An isochronous endpoint reserves no bandwidth in the default setting.
    return alternateSetting == 0 && config_.alternateSetting1 ? 0 : kIsoPacket;
  }
  // Matches the bulk packet size the constructor writes into the endpoint descriptors.
  return config_.bcdUsb >= kUsb3 ? 1024 : 512;
}

}  // namespace sim
