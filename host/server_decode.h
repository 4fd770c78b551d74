// Decoding and checking of kshost's requests: every length, count and string of a
// message is checked here, against the message and the protocol's limits, before
// any of it reaches the host core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/wire/protocol.h"
#include "platform/kernel/types.h"

namespace kx::host {

struct Request {
  uint16_t code = 0;  // a wire::Code once decoding got that far, 0 before
  uint32_t sequence = 0;
  std::string imageName;
  // The code's fixed record.
  union {
    wire::EnumInterfacesRequest enumInterfaces;
    wire::OpenFilterRequest openFilter;
    wire::HandleRequest handle;  // Close, GetState, DevicePins
    wire::PropertyRequest property;
    wire::CreatePinRequest createPin;
    wire::StateRequest state;
    wire::AllocateFramesRequest allocate;
    wire::FrameRequest frame;
    wire::WaitFrameRequest wait;
    wire::BoardControlRequest board;
    wire::DeviceControlRequest device;
    wire::ExchangeRequest exchange;
  };
  std::u16string devicePath;  // OpenFilter
  // The variable parts, inside the message: property bytes and data bytes
  // (Property), format bytes (CreatePin), control bytes (BoardControl), the return
  // records and the pin records (Exchange; their flags checked).
  std::span<const uint8_t> first;
  std::span<const uint8_t> second;

  Request() : openFilter{} {}
};

// STATUS_SUCCESS for a well-formed request. Otherwise the status its error reply
// carries: STATUS_INVALID_PARAMETER for a bad header, code, value or string,
// STATUS_INVALID_BUFFER_SIZE for lengths that do not match the message or exceed a
// limit. `code` and `sequence` are filled as far as the header could be read.
NTSTATUS DecodeRequest(std::span<const uint8_t> message, Request* out);

// One reply message: the header and the concatenated payload parts.
std::vector<uint8_t> EncodeReply(uint16_t code, uint32_t sequence, NTSTATUS status, uint32_t flags,
                                 std::initializer_list<std::span<const uint8_t>> payload);

template <typename T>
std::span<const uint8_t> AsBytes(const T& record) {
  return {reinterpret_cast<const uint8_t*>(&record), sizeof(T)};
}

}  // namespace kx::host
