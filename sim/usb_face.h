// The board's USB descriptors: one device, one configuration, the interface layouts
// the driver's pipe selection tells apart, bulk or isochronous stream pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr uint16_t kVendorId = 0x3E1D;
// Product ids of the models the driver knows (0x6b3c is a second id of the b5e2
// model), and one that no model matches.
constexpr uint16_t kModelProductIds[] = {0x0D4E, 0x1D4E, 0x2E5F, 0x3D4E, 0xB5E2, 0x6B3C};
constexpr uint16_t kUnknownProductId = 0x7A01;

constexpr uint16_t kUsb3 = 0x0300;
constexpr uint16_t kUsb2 = 0x0210;

constexpr uint16_t kEnglishUs = 0x0409;
constexpr uint8_t kManufacturerString = 1;
constexpr uint8_t kProductString = 2;
constexpr uint8_t kSerialString = 3;

// Interface layouts, named by what pipe selection sees (pipe indexes are positions
// among interface 0's endpoints).
enum class PipeLayout {
  SingleInterface,  // one interface: command pipe 0, response 1, stream 5
  SubclassOne,      // interface 1 has subclass 1: command 0, response 1, stream 2
  Plain,            // interface 1 has subclass 0: command 3, response 0, stream 1
  NoEndpoints,      // one interface without any endpoint
};

enum class StreamTransport { Bulk, Isochronous };

// The bridge's three pipes.
enum class Pipe { Command, Response, Stream };

struct UsbFaceConfig {
  uint16_t productId = 0xB5E2;
  uint16_t bcdUsb = kUsb3;       // kUsb3 (SuperSpeed sizes) or kUsb2 (high-speed sizes)
  uint16_t bcdDevice = 0x0203;   // bridge firmware revision
  PipeLayout layout = PipeLayout::SingleInterface;
  StreamTransport stream = StreamTransport::Bulk;
  bool alternateSetting1 = true;    // interface 0 also has alternate setting 1
  bool longConfiguration = false;   // class-specific padding makes wTotalLength > 265
  std::string serial;               // serial number string; empty: none (iSerialNumber 0)
};

class UsbFace {
 public:
  explicit UsbFace(const UsbFaceConfig& config);

  const UsbFaceConfig& Config() const { return config_; }
  const std::vector<uint8_t>& DeviceDescriptor() const { return device_; }
  const std::vector<uint8_t>& ConfigurationDescriptor() const { return configuration_; }
  // Empty for an unknown index or language.
  std::vector<uint8_t> StringDescriptor(uint8_t index, uint16_t language) const;

  uint8_t InterfaceCount() const;
  bool HasAlternateSetting(uint8_t interfaceNumber, uint8_t alternateSetting) const;
  // Endpoint address of a pipe; 0 when the layout has none.
  uint8_t Endpoint(Pipe pipe) const;
  // Whether the address is one of the configuration's endpoints.
  bool HasEndpoint(uint8_t address) const;
  bool StreamIsochronous() const { return config_.stream == StreamTransport::Isochronous; }
  // wMaxPacketSize of the stream endpoint in an alternate setting of interface 0.
  uint16_t StreamPacketSize(uint8_t alternateSetting) const;

 private:
  UsbFaceConfig config_;
  std::vector<uint8_t> device_;
  std::vector<uint8_t> configuration_;
};

}  // namespace sim
