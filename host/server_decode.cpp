/*
 * Turns one received message into a checked Request, and builds reply messages. DecodeRequest
 * copies out the header, checks magic, version, code and image name, and requires the header's
 * payload length to equal the bytes received. It then copies the code's fixed record into the
 * Request's union and checks that code's values. The bytes after the fixed record become the spans
 * first and second. These point into the caller's message, so the message must outlive the
 * Request. EncodeReply lays a reply header and its payload parts into one new buffer.
 */
#include "host/server_decode.h"

#include <cstring>

namespace kx::host {
namespace {

// The fixed record each code starts with.
size_t FixedSize(wire::Code code) {
  // A code with no case here gets 0, meaning no fixed record.
  switch (code) {
    case wire::Code::EnumInterfaces: return sizeof(wire::EnumInterfacesRequest);
    case wire::Code::OpenFilter: return sizeof(wire::OpenFilterRequest);
    case wire::Code::Close:
    case wire::Code::GetState:
    case wire::Code::DevicePins: return sizeof(wire::HandleRequest);
    case wire::Code::Property: return sizeof(wire::PropertyRequest);
    case wire::Code::CreatePin: return sizeof(wire::CreatePinRequest);
    case wire::Code::SetState: return sizeof(wire::StateRequest);
    case wire::Code::AllocateFrames: return sizeof(wire::AllocateFramesRequest);
    case wire::Code::QueueFrame: return sizeof(wire::FrameRequest);
    case wire::Code::WaitFrame: return sizeof(wire::WaitFrameRequest);
    case wire::Code::BoardControl: return sizeof(wire::BoardControlRequest);
    case wire::Code::DeviceControl: return sizeof(wire::DeviceControlRequest);
    case wire::Code::Exchange: return sizeof(wire::ExchangeRequest);
  }
  return 0;
}

// Splits the bytes behind the fixed record into parts of the given lengths, which
// must each stay within their limit and together fill the message exactly.
NTSTATUS SplitTail(std::span<const uint8_t> tail, uint32_t firstLength, uint32_t firstLimit, uint32_t secondLength,
                   uint32_t secondLimit, Request* out) {
  // Each length is held to its limit before the sum is taken. The sum is in 64 bits, so two large
  // 32-bit lengths cannot wrap around and match a short tail. For example, lengths 8 and 16 need a
  // 24-byte tail: first is bytes 0–7 and second is bytes 8–23, while a 25-byte tail is refused.
  if (firstLength > firstLimit || secondLength > secondLimit) return STATUS_INVALID_BUFFER_SIZE;
  if (uint64_t{firstLength} + secondLength != tail.size()) return STATUS_INVALID_BUFFER_SIZE;
  out->first = tail.subspan(0, firstLength);
  out->second = tail.subspan(firstLength);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DecodeRequest(std::span<const uint8_t> message, Request* out) {
  *out = Request();
  wire::RequestHeader header;
  if (message.size() < sizeof(header)) return STATUS_INVALID_BUFFER_SIZE;
  // The header is copied out rather than cast, because the message bytes need not be aligned for
  // it.
  std::memcpy(&header, message.data(), sizeof(header));
  if (header.magic != wire::kMagic || header.version != wire::kVersion) return STATUS_INVALID_PARAMETER;
  out->sequence = header.sequence;
  // The sequence is already filled, so an error reply for a bad code still answers the right
  // request, with code 0.
  if (header.code == 0 || header.code > wire::kLastCode) return STATUS_INVALID_PARAMETER;
  out->code = header.code;
  auto code = static_cast<wire::Code>(header.code);

  size_t nameLength = strnlen(header.imageName, sizeof(header.imageName));
  // The name must end in a NUL inside its field; a field filled to the end without one is refused.
  if (nameLength == sizeof(header.imageName)) return STATUS_INVALID_PARAMETER;
  out->imageName.assign(header.imageName, nameLength);

  std::span<const uint8_t> payload = message.subspan(sizeof(header));
  size_t fixed = FixedSize(code);
  if (header.payloadLength != payload.size() || payload.size() < fixed) return STATUS_INVALID_BUFFER_SIZE;
  // Copying into the union's first bytes fills whichever member the code uses; only `fixed` bytes
  // are copied, and the rest stays zeroed by the Request constructor.
  std::memcpy(&out->openFilter, payload.data(), fixed);  // the union's largest member
  std::span<const uint8_t> tail = payload.subspan(fixed);

  switch (code) {
    case wire::Code::OpenFilter: {
      size_t n = wire::FieldLength(out->openFilter.devicePath, wire::kMaxPathChars);
      // An empty path is refused, and so is one that reaches kMaxPathChars.
      if (n == 0 || n == wire::kMaxPathChars) return STATUS_INVALID_PARAMETER;
      out->devicePath.assign(out->openFilter.devicePath, n);
      break;
    }
    case wire::Code::Property:
      return SplitTail(tail, out->property.propertyLength, wire::kMaxPropertyBytes, out->property.dataLength,
                       wire::kMaxDataBytes, out);
    case wire::Code::CreatePin:
      return SplitTail(tail, out->createPin.formatLength, wire::kMaxFormatBytes, 0, 0, out);
    case wire::Code::BoardControl:
      return SplitTail(tail, out->board.length, wire::kMaxBoardControlBytes, 0, 0, out);
    case wire::Code::SetState:
      // Only 0 through 3 are accepted, the KSSTATE values the session casts this to.
      if (out->state.state > 3) return STATUS_INVALID_PARAMETER;
      break;
    case wire::Code::AllocateFrames:
      if (out->allocate.count == 0 || out->allocate.count > wire::kMaxFramesPerPin) return STATUS_INVALID_PARAMETER;
      // A frame size of 0 passes here; the session then takes the size from the pin's framing.
      if (out->allocate.frameSize > wire::kMaxFrameBytes) return STATUS_INVALID_BUFFER_SIZE;
      break;
    case wire::Code::DeviceControl:
      if (out->device.action == 0 || out->device.action > wire::kLastDeviceAction) return STATUS_INVALID_PARAMETER;
      break;
    case wire::Code::Exchange: {
      const wire::ExchangeRequest& exchange = out->exchange;
      if (exchange.returnCount > wire::kMaxExchangeReturns || exchange.pinCount > wire::kMaxExchangePins) {
        return STATUS_INVALID_PARAMETER;
      }
      // The counts were bounded just above, so these 32-bit products stay within their limits. For
      // example, 2 returns and 1 pin need exactly 2 × sizeof(FrameRequest) + sizeof(ExchangePin)
      // tail bytes.
      NTSTATUS status = SplitTail(tail, exchange.returnCount * uint32_t{sizeof(wire::FrameRequest)},
                                  wire::kMaxExchangeReturns * uint32_t{sizeof(wire::FrameRequest)},
                                  exchange.pinCount * uint32_t{sizeof(wire::ExchangePin)},
                                  wire::kMaxExchangePins * uint32_t{sizeof(wire::ExchangePin)}, out);
      if (!NT_SUCCESS(status)) return status;
      for (uint32_t i = 0; i < exchange.pinCount; ++i) {
        wire::ExchangePin pin;
        // Pin records are copied out one by one, since the tail has no alignment.
        std::memcpy(&pin, out->second.data() + i * sizeof(pin), sizeof(pin));
        if (pin.flags & ~wire::kExchangeFlags) return STATUS_INVALID_PARAMETER;
      }
      return STATUS_SUCCESS;
    }
    default:
      break;
  }
  // Codes with no variable part must end at their fixed record; OpenFilter's path is inside that
  // record.
  return tail.empty() ? STATUS_SUCCESS : STATUS_INVALID_BUFFER_SIZE;
}

std::vector<uint8_t> EncodeReply(uint16_t code, uint32_t sequence, NTSTATUS status, uint32_t flags,
                                 std::initializer_list<std::span<const uint8_t>> payload) {
  size_t length = 0;
  for (auto part : payload) length += part.size();
  wire::ReplyHeader header{wire::kMagic, wire::kVersion, code, sequence, static_cast<uint32_t>(length), status, flags};
  std::vector<uint8_t> message(sizeof(header) + length);
  std::memcpy(message.data(), &header, sizeof(header));
  size_t at = sizeof(header);
  for (auto part : payload) {
    // An empty part is skipped, because its data pointer may be null.
    if (!part.empty()) std::memcpy(message.data() + at, part.data(), part.size());
    at += part.size();
  }
  return message;
}

}  // namespace kx::host
