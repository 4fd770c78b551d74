// The wire protocol between kshost and its clients (platform/user and host/).
//
// One request and one reply per message on a SOCK_SEQPACKET Unix-domain socket, so a
// message keeps its boundary and an oversized one can be refused without losing the
// stream. Every record has explicit widths, little-endian fields and one layout in
// the 32- and 64-bit builds (checked below), so a client of either bitness talks to a
// host of either bitness. Standard and POSIX headers only: both sides include it.
//
// A request: RequestHeader, then its payload. A reply: ReplyHeader (the request's code
// and sequence echoed, the NTSTATUS of the operation), then its payload. Frame buffers
// live in a sealed memfd that the host creates per pin and passes with SCM_RIGHTS in
// the reply to AllocateFrames; the client maps it and reads completed frames in place.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace kx::wire {

static_assert(std::endian::native == std::endian::little,
              "records are written in memory order, which is the wire's little-endian order");

constexpr uint32_t kMagic = 0x3148584B;  // "KXH1" in memory
constexpr uint16_t kVersion = 1;

// Limits the host enforces before anything reaches the core; a request beyond them is
// answered with STATUS_INVALID_BUFFER_SIZE (or STATUS_INVALID_PARAMETER for a count).
constexpr uint32_t kMaxPropertyBytes = 4096;          // KSPROPERTY header + instance data
constexpr uint32_t kMaxDataBytes = 64 * 1024;         // property data buffer
constexpr uint32_t kMaxFormatBytes = 4096;            // KSDATAFORMAT and what follows it
constexpr uint32_t kMaxBoardControlBytes = 16 * 1024; // opaque board-control record
constexpr uint32_t kMaxPathChars = 260;               // UTF-16 units, with the terminator
constexpr uint32_t kMaxNameChars = 256;               // UTF-16 units, with the terminator
constexpr uint32_t kMaxImageNameBytes = 32;           // with the terminator
constexpr uint32_t kMaxInterfaces = 64;               // records in one enumeration reply
constexpr uint32_t kMaxFramesPerPin = 64;
constexpr uint64_t kMaxFrameBytes = 64ull << 20;
constexpr uint64_t kMaxFrameMemory = 256ull << 20;    // per pin
constexpr uint32_t kMaxHeaderBytes = 1024;            // stream header and its extension
constexpr uint32_t kMaxWaitMs = 60'000;
constexpr uint32_t kMaxExchangeReturns = 256;  // frames one Exchange queues again
constexpr uint32_t kMaxExchangePins = 64;      // pins one Exchange takes from
constexpr uint32_t kMaxExchangeFrames = 48;    // frames one Exchange reply carries
constexpr uint32_t kMaxDevicePins = 64;        // records in one DevicePins reply
// What a wait (WaitFrame, Exchange) answers, once every frame that came is taken, when
// its pins' device has stopped streaming for good: STATUS_UNSUCCESSFUL. Not
// STATUS_DEVICE_DATA_ERROR, which the bus gives each failed transfer and the client API
// a reply it cannot read.
constexpr int32_t kStreamFailedStatus = static_cast<int32_t>(0xC0000001);

enum class Code : uint16_t {
  EnumInterfaces = 1,  // EnumInterfacesRequest -> EnumInterfacesReply + InterfaceRecord[count]
  OpenFilter = 2,      // OpenFilterRequest -> HandleReply
  Close = 3,           // HandleRequest -> (empty); a filter's pins are closed with it
  Property = 4,        // PropertyRequest + property bytes + data bytes -> PropertyReply + data
  CreatePin = 5,       // CreatePinRequest + format bytes -> HandleReply
  SetState = 6,        // StateRequest -> StateReply (the state the pin is in afterwards)
  GetState = 7,        // HandleRequest -> StateReply
  AllocateFrames = 8,  // AllocateFramesRequest -> AllocateFramesReply, memfd attached
  QueueFrame = 9,      // FrameRequest: hands one empty frame of the pool to the pin
  WaitFrame = 10,      // WaitFrameRequest -> FrameReply + extended header bytes
  BoardControl = 11,   // BoardControlRequest + bytes -> BoardControlReply + bytes
  DeviceControl = 12,  // DeviceControlRequest: PnP and power of a device (privileged)
  // ExchangeRequest + FrameRequest[returnCount] + ExchangePin[pinCount] -> ExchangeReply +
  // (ExchangeFrame + header bytes)[count]: queues frames again and takes completed
  // ones of several pins in one request
  Exchange = 13,
  // HandleRequest (a filter) -> DevicePinsReply + DevicePinRecord[count]: the pins other
  // opens hold on the filter's device, their state and who made them
  DevicePins = 14,
};
constexpr uint16_t kLastCode = static_cast<uint16_t>(Code::DevicePins);

struct RequestHeader {
  uint32_t magic;
  uint16_t version;
  uint16_t code;           // Code
  uint32_t sequence;       // echoed in the reply
  uint32_t payloadLength;  // bytes after this header; must match the message
  // The requesting program's image name, as the driver's host recognition sees it
  // (the kernel keeps its first 15 characters). NUL-terminated, NUL-padded.
  char imageName[kMaxImageNameBytes];
};
static_assert(sizeof(RequestHeader) == 48);
static_assert(offsetof(RequestHeader, imageName) == 16);

// ReplyHeader.flags
constexpr uint32_t kReplyHasFd = 1;  // one file descriptor came with the message

struct ReplyHeader {
  uint32_t magic;
  uint16_t version;
  uint16_t code;
  uint32_t sequence;
  uint32_t payloadLength;
  int32_t status;  // NTSTATUS
  uint32_t flags;
};
static_assert(sizeof(ReplyHeader) == 24);

constexpr uint32_t kMaxRequestBytes =
    sizeof(RequestHeader) + 16 + kMaxPropertyBytes + kMaxDataBytes;

// ---- payloads ------------------------------------------------------------------

// GUIDs travel as their 16 bytes in memory order (Data1..Data3 little-endian).
struct WireGuid {
  uint8_t bytes[16];
};
static_assert(sizeof(WireGuid) == 16);

struct EnumInterfacesRequest {
  WireGuid category;
};
static_assert(sizeof(EnumInterfacesRequest) == 16);

struct EnumInterfacesReply {
  uint32_t count;      // InterfaceRecord entries that follow
  uint32_t truncated;  // 1 when more interfaces exist than one reply carries
};
static_assert(sizeof(EnumInterfacesReply) == 8);

struct InterfaceRecord {
  WireGuid category;
  char16_t devicePath[kMaxPathChars];    // Windows form, NUL-terminated
  char16_t friendlyName[kMaxNameChars];  // empty when the key has none
};
static_assert(sizeof(InterfaceRecord) == 16 + 2 * 260 + 2 * 256);

struct OpenFilterRequest {
  char16_t devicePath[kMaxPathChars];  // NUL-terminated
};
static_assert(sizeof(OpenFilterRequest) == 520);

struct HandleRequest {
  uint32_t handle;
  uint32_t reserved;
};
static_assert(sizeof(HandleRequest) == 8);

struct HandleReply {
  uint32_t handle;  // per connection; 0 is never a handle
  uint32_t reserved;
};
static_assert(sizeof(HandleReply) == 8);

// Followed by propertyLength bytes (KSPROPERTY header, 24 bytes, then instance data)
// and dataLength bytes (the data buffer as the caller holds it: a set's input, a
// get's initial contents).
struct PropertyRequest {
  uint32_t handle;  // a filter or a pin
  uint32_t propertyLength;
  uint32_t dataLength;
  uint32_t reserved;
};
static_assert(sizeof(PropertyRequest) == 16);

// Followed by dataLength bytes: the whole data buffer after the handler ran.
struct PropertyReply {
  uint32_t bytesReturned;  // the handler's byte count (the needed size on a size query)
  uint32_t dataLength;
};
static_assert(sizeof(PropertyReply) == 8);

// Followed by formatLength bytes: KSDATAFORMAT and its specifier-specific tail.
struct CreatePinRequest {
  uint32_t filter;
  uint32_t pinId;
  uint32_t formatLength;
  uint32_t reserved;
};
static_assert(sizeof(CreatePinRequest) == 16);

struct StateRequest {
  uint32_t handle;
  uint32_t state;  // KSSTATE: 0 STOP, 1 ACQUIRE, 2 PAUSE, 3 RUN
};
static_assert(sizeof(StateRequest) == 8);

struct StateReply {
  uint32_t state;
  uint32_t reserved;
};
static_assert(sizeof(StateReply) == 8);

struct AllocateFramesRequest {
  uint32_t pin;
  uint32_t count;      // 1..kMaxFramesPerPin
  uint32_t frameSize;  // bytes per frame; 0 takes the pin's allocator framing
  uint32_t reserved;
};
static_assert(sizeof(AllocateFramesRequest) == 16);

// Frame i occupies bytes [i * frameStride, i * frameStride + frameSize) of the memfd.
struct AllocateFramesReply {
  uint32_t count;
  uint32_t frameSize;
  uint64_t frameStride;
  uint64_t mappingSize;
};
static_assert(sizeof(AllocateFramesReply) == 24);

struct FrameRequest {
  uint32_t pin;
  uint32_t frameIndex;
};
static_assert(sizeof(FrameRequest) == 8);

struct WaitFrameRequest {
  uint32_t pin;
  uint32_t timeoutMs;  // 0 polls; the host caps it at kMaxWaitMs
};
static_assert(sizeof(WaitFrameRequest) == 8);

// Followed by headerLength bytes: the frame's KSSTREAM_HEADER (56 bytes, its data
// slot zeroed; one layout in both builds) and the extension the pin wrote behind it
// (KS_FRAME_INFO and the like).
struct FrameReply {
  uint32_t frameIndex;
  uint32_t headerLength;
  int32_t frameStatus;  // NTSTATUS of the frame: STATUS_CANCELLED for one flushed unfilled
  uint32_t reserved;
};
static_assert(sizeof(FrameReply) == 16);

// Followed by returnCount FrameRequest records (frames of this session's pins handed
// back to them, each at most once) and pinCount ExchangePin records (the pins to take
// completed frames from, each once). The returns are queued in order; then the host
// waits until a pin marked kExchangeWakes has a completed frame or the time-out has
// passed, and takes every completed frame of the pins that one reply carries.
struct ExchangeRequest {
  uint32_t timeoutMs;    // 0 polls; the host caps it at kMaxWaitMs
  uint32_t returnCount;  // at most kMaxExchangeReturns
  uint32_t pinCount;     // at most kMaxExchangePins
  uint32_t reserved;
};
static_assert(sizeof(ExchangeRequest) == 16);

// ExchangePin.flags
constexpr uint32_t kExchangeWakes = 1;  // a completion of the pin ends the wait
constexpr uint32_t kExchangeFlags = kExchangeWakes;

struct ExchangePin {
  uint32_t pin;
  uint32_t flags;
};
static_assert(sizeof(ExchangePin) == 8);

constexpr uint32_t kNoRecord = 0xFFFFFFFF;

// Followed by count records, each an ExchangeFrame and its headerLength header bytes
// (as a FrameReply's). On a refusal nothing is taken: `refused` names the record, and
// the returns before `returned` are queued, the others are still the client's.
struct ExchangeReply {
  uint32_t returned;  // return records queued, from the first
  uint32_t refused;   // the refused record: a return's index, or returnCount + a pin's index; else kNoRecord
  uint32_t count;     // at most kMaxExchangeFrames
  uint32_t reserved;
};
static_assert(sizeof(ExchangeReply) == 16);

struct ExchangeFrame {
  uint32_t pin;
  uint32_t frameIndex;
  int32_t frameStatus;  // as FrameReply's
  uint32_t headerLength;
};
static_assert(sizeof(ExchangeFrame) == 16);

// Followed by length bytes; the host hands them to the board-control hook of the
// device as they are.
struct BoardControlRequest {
  uint32_t device;  // index of the board in the host's configuration
  uint32_t length;
};
static_assert(sizeof(BoardControlRequest) == 8);

struct BoardControlReply {
  uint32_t length;  // bytes that follow
  uint32_t reserved;
};
static_assert(sizeof(BoardControlReply) == 8);

enum class DeviceAction : uint32_t {
  Start = 1,
  Stop = 2,
  SurpriseRemoval = 3,
  Remove = 4,
  PowerD0 = 5,
  PowerD1 = 6,
  PowerD3 = 7,
};
constexpr uint32_t kLastDeviceAction = static_cast<uint32_t>(DeviceAction::PowerD3);

struct DevicePinsReply {
  uint32_t count;      // DevicePinRecord entries that follow
  uint32_t truncated;  // 1 when more pins are open than one reply carries
};
static_assert(sizeof(DevicePinsReply) == 8);

struct DevicePinRecord {
  uint32_t pinId;     // the pin type on its filter
  uint32_t state;     // KSSTATE
  WireGuid category;  // the pin's category and name; zero when it has none
  WireGuid name;
  uint32_t uid;       // the user and process whose connection made it
  int32_t pid;        // 0 when the host does not know it
  char imageName[kMaxImageNameBytes];  // as that client named itself, NUL-terminated
};
static_assert(sizeof(DevicePinRecord) == 80);

struct DeviceControlRequest {
  uint32_t device;
  uint32_t action;  // DeviceAction
};
static_assert(sizeof(DeviceControlRequest) == 8);

constexpr uint32_t kMaxReplyBytes = [] {
  uint32_t property = sizeof(ReplyHeader) + sizeof(PropertyReply) + kMaxDataBytes;
  uint32_t enumeration =
      sizeof(ReplyHeader) + sizeof(EnumInterfacesReply) + kMaxInterfaces * sizeof(InterfaceRecord);
  uint32_t board = sizeof(ReplyHeader) + sizeof(BoardControlReply) + kMaxBoardControlBytes;
  uint32_t exchange =
      sizeof(ReplyHeader) + sizeof(ExchangeReply) + kMaxExchangeFrames * (sizeof(ExchangeFrame) + kMaxHeaderBytes);
  uint32_t pins = sizeof(ReplyHeader) + sizeof(DevicePinsReply) + kMaxDevicePins * sizeof(DevicePinRecord);
  uint32_t m = property > enumeration ? property : enumeration;
  m = m > pins ? m : pins;
  m = m > board ? m : board;
  return m > exchange ? m : exchange;
}();
static_assert(sizeof(RequestHeader) + sizeof(ExchangeRequest) + kMaxExchangeReturns * sizeof(FrameRequest) +
                  kMaxExchangePins * sizeof(ExchangePin) <=
              kMaxRequestBytes);

// ---- helpers -------------------------------------------------------------------

template <typename T>
inline WireGuid ToWire(const T& guid) {
  static_assert(sizeof(T) == 16);
  WireGuid w;
  std::memcpy(w.bytes, &guid, 16);
  return w;
}

template <typename T>
inline T FromWire(const WireGuid& w) {
  static_assert(sizeof(T) == 16);
  T guid;
  std::memcpy(&guid, w.bytes, 16);
  return guid;
}

// Where root's kshost serves by default; only root can create it.
constexpr char kRootSocketDirectory[] = "/run/kshost";

// The socket path kshost and its clients agree on unless told otherwise:
// $KSHOST_SOCKET; for root /run/kshost/kshost.sock; for another user
// $XDG_RUNTIME_DIR/kshost.sock. Each directory is one only its owner can create, so
// no other user can take the path first. Empty when a user has no $XDG_RUNTIME_DIR.
inline std::string DefaultSocketPath() {
  const char* path = std::getenv("KSHOST_SOCKET");
  if (path && *path) return path;
  if (::geteuid() == 0) return std::string(kRootSocketDirectory) + "/kshost.sock";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && runtime[0] == '/' ? std::string(runtime) + "/kshost.sock" : std::string();
}

// Puts `text` into a fixed UTF-16 field, cut to fit, NUL-terminated.
template <size_t N>
inline void CopyText(char16_t (&field)[N], const std::u16string& text) {
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n * sizeof(char16_t));
  field[n] = 0;
}

// Length of a NUL-terminated UTF-16 field, or `capacity` when it has no terminator
// (which the host refuses).
inline size_t FieldLength(const char16_t* field, size_t capacity) {
  size_t n = 0;
  while (n < capacity && field[n] != 0) ++n;
  return n;
}

}  // namespace kx::wire
