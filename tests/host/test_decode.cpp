// The host's request checks: every malformed or oversized request is refused with
// the right status before anything reaches the core.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/wire/protocol.h"
#include "host/server.h"
#include "host/server_decode.h"

namespace kx::host {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the `sizeof(T)` bytes of `record` exactly as they lie in memory, padding included, so
// each message is laid out the way a sender copying its structs would send it.
template <typename T>
void Put(Bytes* out, const T& record) {
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  out->insert(out->end(), p, p + sizeof(T));
}

// A well-formed message of `code` with `payload`; `tweak` may spoil its header.
Bytes Message(wire::Code code, const Bytes& payload,
              const std::function<void(wire::RequestHeader*)>& tweak = nullptr) {
  // The value-initialised header leaves every unset field and the unused tail of `imageName` zero.
  // `payloadLength` is the true payload size, so a tweak of plus or minus one produces the length
  // mismatches. Sequence 77 is what the decoder test expects back once a header has been accepted.
  // The tweak runs last, so it can overwrite any field set here.
  wire::RequestHeader header{};
  header.magic = wire::kMagic;
  header.version = wire::kVersion;
  header.code = static_cast<uint16_t>(code);
  header.sequence = 77;
  header.payloadLength = static_cast<uint32_t>(payload.size());
  // The name is terminated here. The "image name without terminator" case overwrites all of
  // `imageName` with 'a', so no zero is left in it.
  std::strcpy(header.imageName, "skype.exe");
  if (tweak) tweak(&header);
  Bytes out;
  Put(&out, header);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The record's bytes followed by `extra` filler bytes of 0xAB. Filler either makes a payload
// longer than its fixed record or supplies a variable tail sized to match a declared length.
template <typename T>
Bytes Record(const T& record, size_t extra = 0) {
  Bytes out;
  Put(&out, record);
  out.resize(out.size() + extra, 0xAB);
  return out;
}

// Every character of `devicePath` is set to 'x' first, so the only zero is the one written at
// `path.size()`. With `terminate` false and a path of `kMaxPathChars` characters, the record holds
// no zero at all. `memcpy` copies two bytes per `char16_t`.
Bytes PathRecord(const std::u16string& path, bool terminate = true) {
  wire::OpenFilterRequest request{};
  for (char16_t& c : request.devicePath) c = u'x';
  std::memcpy(request.devicePath, path.data(), path.size() * 2);
  if (terminate) request.devicePath[path.size()] = 0;
  return Record(request);
}

// An exchange's fixed record with its counts, then `actualTail` bytes of records.
Bytes ExchangeRecord(uint32_t returns, uint32_t pins, size_t actualTail, uint32_t flags = 0) {
  // The tail is laid out as `returns` 8-byte records followed by `pins` 8-byte records. For
  // `ExchangeRecord(0, 2, 16, flags)`, `flags` lands 4 and 12 bytes past the fixed record. The
  // loop bound stops at the first pin record that would run past the tail, so a short tail or a
  // huge count writes nothing beyond the buffer.
  Bytes out = Record(wire::ExchangeRequest{0, returns, pins, 0});
  out.resize(out.size() + actualTail, 0);
  // Each pin record's flags are its second word.
  for (uint32_t i = 0; i < pins && out.size() >= sizeof(wire::ExchangeRequest) + returns * 8 + (i + 1) * 8; ++i) {
    std::memcpy(out.data() + sizeof(wire::ExchangeRequest) + returns * 8 + i * 8 + 4, &flags, 4);
  }
  return out;
}

// The fixed record names handle 1 and declares the two part lengths, then `actualTail` bytes of
// 0x11 follow. The decoder should accept only when `actualTail` equals their sum. With (24, 8), a
// tail of 31 is one byte short of 32 and a tail of 33 is one byte over.
Bytes PropertyRecord(uint32_t propertyLength, uint32_t dataLength, size_t actualTail) {
  Bytes out = Record(wire::PropertyRequest{1, propertyLength, dataLength, 0});
  out.resize(out.size() + actualTail, 0x11);
  return out;
}

// One malformed message and its expected outcome. `code` is what the decoded request holds
// afterwards: 0 when the header itself is refused (magic, version, code range, too short), and the
// header's own code once the header has been accepted.
struct Case {
  const char* name;
  Bytes message;
  NTSTATUS status;
  uint16_t code;  // what the error reply carries
};

// The cases are ordered roughly as a decoder meets them: first the header, then the image name and
// `payloadLength` against the bytes received, then the fixed record's size, then each code's own
// limits on lengths, counts, states and actions.
std::vector<Case> Cases() {
  // Wraps each generic header tweak in the `std::function` type that `Message` takes.
  auto header = [](auto f) { return std::function<void(wire::RequestHeader*)>(f); };
  const uint16_t property = static_cast<uint16_t>(wire::Code::Property);
  // "a property length near 4 GiB" declares 0xFFFFFFFF + 25. In 32-bit arithmetic that sum wraps
  // to 24, which is exactly the bytes sent, so it must still be refused. "a return count near 4
  // GiB" must fail on the count limit, which gives INVALID_PARAMETER. The exchange size cases
  // declare 2 + 1 records (24 bytes) against 16 sent, and 1 + 1 (16 bytes) against 20. The
  // pin-flag case has matching sizes, so only the unknown flag bit 2 is at fault.
  return {
      {"shorter than a header", Bytes(10, 0), STATUS_INVALID_BUFFER_SIZE, 0},
      {"wrong magic", Message(wire::Code::Close, Record(wire::HandleRequest{}), header([](auto* h) { h->magic ^= 1; })),
       STATUS_INVALID_PARAMETER, 0},
      {"wrong version",
       Message(wire::Code::Close, Record(wire::HandleRequest{}), header([](auto* h) { h->version = 9; })),
       STATUS_INVALID_PARAMETER, 0},
      {"code 0", Message(wire::Code::Close, Record(wire::HandleRequest{}), header([](auto* h) { h->code = 0; })),
       STATUS_INVALID_PARAMETER, 0},
      {"code past the last",
       Message(wire::Code::Close, Record(wire::HandleRequest{}), header([](auto* h) { h->code = wire::kLastCode + 1; })),
       STATUS_INVALID_PARAMETER, 0},
      {"image name without terminator",
       Message(wire::Code::Close, Record(wire::HandleRequest{}),
               header([](auto* h) { std::memset(h->imageName, 'a', sizeof(h->imageName)); })),
       STATUS_INVALID_PARAMETER, static_cast<uint16_t>(wire::Code::Close)},
      {"payload length above the message",
       Message(wire::Code::Close, Record(wire::HandleRequest{}), header([](auto* h) { h->payloadLength += 1; })),
       STATUS_INVALID_BUFFER_SIZE, static_cast<uint16_t>(wire::Code::Close)},
      {"payload length below the message",
       Message(wire::Code::Close, Record(wire::HandleRequest{}), header([](auto* h) { h->payloadLength -= 1; })),
       STATUS_INVALID_BUFFER_SIZE, static_cast<uint16_t>(wire::Code::Close)},
      {"fixed record cut short", Message(wire::Code::SetState, Bytes(7, 0)), STATUS_INVALID_BUFFER_SIZE,
       static_cast<uint16_t>(wire::Code::SetState)},
      {"bytes after a fixed record", Message(wire::Code::Close, Record(wire::HandleRequest{}, 1)),
       STATUS_INVALID_BUFFER_SIZE, static_cast<uint16_t>(wire::Code::Close)},
      {"empty device path", Message(wire::Code::OpenFilter, PathRecord(u"")), STATUS_INVALID_PARAMETER,
       static_cast<uint16_t>(wire::Code::OpenFilter)},
      {"device path without terminator",
       Message(wire::Code::OpenFilter, PathRecord(std::u16string(wire::kMaxPathChars, u'a'), false)),
       STATUS_INVALID_PARAMETER, static_cast<uint16_t>(wire::Code::OpenFilter)},
      {"property bytes above the limit",
       Message(wire::Code::Property, PropertyRecord(wire::kMaxPropertyBytes + 1, 0, wire::kMaxPropertyBytes + 1)),
       STATUS_INVALID_BUFFER_SIZE, property},
      {"data bytes above the limit", Message(wire::Code::Property, PropertyRecord(24, wire::kMaxDataBytes + 1, 24)),
       STATUS_INVALID_BUFFER_SIZE, property},
      {"a property length near 4 GiB", Message(wire::Code::Property, PropertyRecord(0xFFFFFFFF, 25, 24)),
       STATUS_INVALID_BUFFER_SIZE, property},
      {"lengths above the bytes sent", Message(wire::Code::Property, PropertyRecord(24, 8, 31)),
       STATUS_INVALID_BUFFER_SIZE, property},
      {"lengths below the bytes sent", Message(wire::Code::Property, PropertyRecord(24, 8, 33)),
       STATUS_INVALID_BUFFER_SIZE, property},
      {"format above the limit",
       Message(wire::Code::CreatePin, Record(wire::CreatePinRequest{1, 0, wire::kMaxFormatBytes + 1, 0},
                                             wire::kMaxFormatBytes + 1)),
       STATUS_INVALID_BUFFER_SIZE, static_cast<uint16_t>(wire::Code::CreatePin)},
      {"board control above the limit",
       Message(wire::Code::BoardControl,
               Record(wire::BoardControlRequest{1, wire::kMaxBoardControlBytes + 1}, wire::kMaxBoardControlBytes + 1)),
       STATUS_INVALID_BUFFER_SIZE, static_cast<uint16_t>(wire::Code::BoardControl)},
      {"state past RUN", Message(wire::Code::SetState, Record(wire::StateRequest{1, 4})), STATUS_INVALID_PARAMETER,
       static_cast<uint16_t>(wire::Code::SetState)},
      {"no frames", Message(wire::Code::AllocateFrames, Record(wire::AllocateFramesRequest{1, 0, 0, 0})),
       STATUS_INVALID_PARAMETER, static_cast<uint16_t>(wire::Code::AllocateFrames)},
      {"too many frames",
       Message(wire::Code::AllocateFrames, Record(wire::AllocateFramesRequest{1, wire::kMaxFramesPerPin + 1, 0, 0})),
       STATUS_INVALID_PARAMETER, static_cast<uint16_t>(wire::Code::AllocateFrames)},
      {"frame above the limit",
       Message(wire::Code::AllocateFrames,
               Record(wire::AllocateFramesRequest{1, 1, static_cast<uint32_t>(wire::kMaxFrameBytes + 1), 0})),
       STATUS_INVALID_BUFFER_SIZE, static_cast<uint16_t>(wire::Code::AllocateFrames)},
      {"device action 0", Message(wire::Code::DeviceControl, Record(wire::DeviceControlRequest{1, 0})),
       STATUS_INVALID_PARAMETER, static_cast<uint16_t>(wire::Code::DeviceControl)},
      {"device action past the last",
       Message(wire::Code::DeviceControl, Record(wire::DeviceControlRequest{1, wire::kLastDeviceAction + 1})),
       STATUS_INVALID_PARAMETER, static_cast<uint16_t>(wire::Code::DeviceControl)},
      {"more returns than an exchange takes",
       Message(wire::Code::Exchange, ExchangeRecord(wire::kMaxExchangeReturns + 1, 0, (wire::kMaxExchangeReturns + 1) * 8)),
       STATUS_INVALID_PARAMETER, static_cast<uint16_t>(wire::Code::Exchange)},
      {"more pins than an exchange takes",
       Message(wire::Code::Exchange, ExchangeRecord(0, wire::kMaxExchangePins + 1, (wire::kMaxExchangePins + 1) * 8)),
       STATUS_INVALID_PARAMETER, static_cast<uint16_t>(wire::Code::Exchange)},
      {"a return count near 4 GiB", Message(wire::Code::Exchange, ExchangeRecord(0xFFFFFFFF, 1, 8)),
       STATUS_INVALID_PARAMETER, static_cast<uint16_t>(wire::Code::Exchange)},
      {"exchange records above the bytes sent", Message(wire::Code::Exchange, ExchangeRecord(2, 1, 16)),
       STATUS_INVALID_BUFFER_SIZE, static_cast<uint16_t>(wire::Code::Exchange)},
      {"exchange records below the bytes sent", Message(wire::Code::Exchange, ExchangeRecord(1, 1, 20)),
       STATUS_INVALID_BUFFER_SIZE, static_cast<uint16_t>(wire::Code::Exchange)},
      {"a pin flag the protocol does not have",
       Message(wire::Code::Exchange, ExchangeRecord(0, 2, 16, wire::kExchangeWakes | 2)), STATUS_INVALID_PARAMETER,
       static_cast<uint16_t>(wire::Code::Exchange)},
  };
}

TEST(RequestDecoder, RefusesEveryMalformedRequestWithItsStatus) {
  for (const Case& c : Cases()) {
    Request request;
    EXPECT_EQ(DecodeRequest(c.message, &request), c.status) << c.name;
    EXPECT_EQ(request.code, c.code) << c.name;
    // The sequence is checked only where a code is expected. Once the header has been accepted,
    // both its code and its sequence reach the request, so the error reply can carry them.
    if (c.code != 0) {
      EXPECT_EQ(request.sequence, 77u) << c.name;
    }
  }
}

TEST(RequestDecoder, SplitsAPropertyRequestIntoItsParts) {
  // A fixed record declaring 28 property bytes and 8 data bytes, then 36 counting bytes 0..35.
  // `first` should get bytes 0..27 and `second` bytes 28..35, which is why `second[0]` is 28.
  Bytes tail = PropertyRecord(28, 8, 0);
  for (int i = 0; i < 36; ++i) tail.push_back(static_cast<uint8_t>(i));
  Bytes message = Message(wire::Code::Property, tail);
  Request request;
  ASSERT_EQ(DecodeRequest(message, &request), STATUS_SUCCESS);
  EXPECT_EQ(request.imageName, "skype.exe");
  EXPECT_EQ(request.property.handle, 1u);
  ASSERT_EQ(request.first.size(), 28u);
  ASSERT_EQ(request.second.size(), 8u);
  EXPECT_EQ(request.first[0], 0);
  EXPECT_EQ(request.second[0], 28);
  // This pointer comparison expects `second` to refer into the message buffer itself and to end
  // exactly at the message's last byte.
  EXPECT_EQ(request.second.data() + 8, message.data() + message.size());
}

TEST(RequestDecoder, SplitsAnExchangeIntoItsReturnsAndPins) {
  // Both counts at their maxima with a tail of 8 bytes per record. The final check shows that the
  // largest exchange still fits within `kMaxRequestBytes`.
  Bytes tail = ExchangeRecord(wire::kMaxExchangeReturns, wire::kMaxExchangePins,
                              (wire::kMaxExchangeReturns + wire::kMaxExchangePins) * 8, wire::kExchangeWakes);
  Bytes message = Message(wire::Code::Exchange, tail);
  Request request;
  ASSERT_EQ(DecodeRequest(message, &request), STATUS_SUCCESS);
  EXPECT_EQ(request.first.size(), wire::kMaxExchangeReturns * sizeof(wire::FrameRequest));
  EXPECT_EQ(request.second.size(), wire::kMaxExchangePins * sizeof(wire::ExchangePin));
  EXPECT_EQ(request.second.data() + request.second.size(), message.data() + message.size());
  EXPECT_LE(message.size(), wire::kMaxRequestBytes);
}

TEST(RequestDecoder, TakesAPathOfTheLongestLength) {
  // `kMaxPathChars - 1` characters plus the terminator written by `PathRecord` leave no spare
  // element in `devicePath`.
  std::u16string path(wire::kMaxPathChars - 1, u'p');
  Request request;
  ASSERT_EQ(DecodeRequest(Message(wire::Code::OpenFilter, PathRecord(path)), &request), STATUS_SUCCESS);
  EXPECT_EQ(request.devicePath, path);
}

// Per the row names, a peer whose user is 0 or the host's own user is privileged with or without a
// group option. Without `admitGroup`, any other user is refused, even one in group 50. With it,
// group 50 as either the primary or a supplementary group admits the peer unprivileged, and any
// other groups are refused.
TEST(Admission, PrivilegeFollowsTheUserAndTheGroupAdmitsUnprivileged) {
  const uid_t host = 1000;
  ServerOptions withGroup;
  withGroup.admitGroup = true;
  withGroup.group = 50;
  ServerOptions noGroup;
  struct Row {
    const char* name;
    PeerCredentials peer;
    const ServerOptions* options;
    Admission expected;
  } rows[] = {
      {"root", {1, 0, 0, {}}, &noGroup, Admission::Privileged},
      {"the host's own user", {1, host, 7, {}}, &noGroup, Admission::Privileged},
      {"another user", {1, 1001, 50, {50}}, &noGroup, Admission::Refused},
      {"a member by primary group", {1, 1001, 50, {}}, &withGroup, Admission::Unprivileged},
      {"a member by a supplementary group", {1, 1001, 7, {3, 50}}, &withGroup, Admission::Unprivileged},
      {"a non-member", {1, 1001, 7, {3, 51}}, &withGroup, Admission::Refused},
      {"the host's user in the group stays privileged", {1, host, 50, {50}}, &withGroup, Admission::Privileged},
  };
  for (const Row& row : rows) EXPECT_EQ(Admit(row.peer, host, *row.options), row.expected) << row.name;
}

}  // namespace
}  // namespace kx::host
