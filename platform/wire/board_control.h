// The board-control records: what a privileged client (a test, the capture client)
// sends in a BoardControl request to change the simulated board behind a device at
// run time. Fixed layout, little-endian, one layout in the 32- and 64-bit builds;
// standard headers only, as both sides include it.
//
// A control is a ControlHeader followed by the action's record:
//   SetInput  InputRecord             plugs in, changes or unplugs (kind None) the input
//   Fault     FaultRecord             arms a fault (transfer, stream, request, I2C)
//   Replay    path bytes (UTF-8)      the stream plays the file's bytes instead of the generator
//   Remove    nothing                 surprise removal, then the device is removed
//   Locate    LocateRecord            STATUS_SUCCESS when this device serves the interface path
//   Plug      nothing                 a board Remove took is plugged back, as the same instance;
//                                     sent to the device number it had, the reply is a PlugReply
// Every other reply is empty; the reply's status says how it went.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/wire/protocol.h"

namespace kx::wire::board {

enum class Action : uint32_t {
  SetInput = 1,
  Fault = 2,
  Replay = 3,
  Remove = 4,
  Locate = 5,
  EndReplay = 6,  // no record: the board goes back to its own picture
  Plug = 7,
};

struct ControlHeader {
  uint32_t action;  // Action
  uint32_t length;  // bytes of the action's record that follow
};
static_assert(sizeof(ControlHeader) == 8);

enum class InputKind : uint32_t { None = 0, Hdmi = 1, Component = 2, Vga = 3 };

// InputRecord.flags
constexpr uint32_t kInputInterlaced = 1;
constexpr uint32_t kInputHdcp = 2;
constexpr uint32_t kInputMacrovision = 4;
constexpr uint32_t kInputFlags = kInputInterlaced | kInputHdcp | kInputMacrovision;

struct InputRecord {
  uint32_t kind;        // InputKind
  uint32_t width;
  uint32_t height;
  uint32_t refreshNum;  // frames per second (fields when interlaced) as refreshNum / refreshDen
  uint32_t refreshDen;
  uint32_t audioRate;   // samples per second; 0: no audio
  uint32_t flags;       // kInput*
  uint32_t reserved;
};
static_assert(sizeof(InputRecord) == 32);

// The limits an input must keep to be taken (the stream the board sends can carry it).
constexpr uint32_t kMaxInputSide = 4096;
constexpr uint32_t kMaxAudioRate = 192000;
constexpr uint32_t kMaxReplayPathBytes = 4096;

enum class FaultKind : uint32_t {
  TransferShort = 1,   // the nth IN transfer on `pipe` ends after `length` bytes
  TransferFail = 2,    // the nth transfer on `pipe` fails
  TransferStall = 3,   // the nth transfer on `pipe` stalls
  TransferHang = 4,    // the nth IN transfer on `pipe` never completes
  StreamHeaderChecksum = 5,  // the next video block's header checksum is wrong
  StreamTrailerId = 6,       // the next trailer carries another block id
  StreamTrailerChecksum = 7, // the next trailer's checksum is wrong
  StreamLostChunk = 8,       // the next video block loses a chunk
  StallDeviceDescriptor = 9, // the nth device-descriptor read stalls
  StallSetConfiguration = 10,// the nth SET_CONFIGURATION stalls
  I2cFail = 11,        // accesses on `bus` matching `address` / `reg` (-1: any) fail; nth 0: all
  I2cClear = 12,       // every I2C fault is cleared
  StreamLate = 13,     // after `nth` more periods the stream waits `length` ms (1 to
                       // kMaxStreamLateMs), as if the host were late: the board's buffer
                       // keeps its newest two periods
  TransferFailAlways = 14,  // from the nth transfer on `pipe` on, every one fails: the
                            // pipe has stopped for good (until the board is plugged back)
};
constexpr uint32_t kLastFaultKind = static_cast<uint32_t>(FaultKind::TransferFailAlways);
constexpr uint32_t kMaxStreamLateMs = 60000;

// FaultRecord.pipe
enum class Pipe : uint32_t { Command = 0, Response = 1, Stream = 2 };

struct FaultRecord {
  uint32_t kind;     // FaultKind
  uint32_t pipe;     // Pipe, for the transfer faults
  uint32_t nth;      // which one from now (transfer faults, stalls: 0 is taken as 1)
  uint32_t length;   // TransferShort: bytes the transfer still carries
  uint32_t bus;      // I2cFail: 0 or 1
  int32_t address;   // I2cFail: 8-bit address, -1 any
  int32_t reg;       // I2cFail: register index, -1 any
  uint32_t reserved;
};
static_assert(sizeof(FaultRecord) == 32);

// The device number the board that came back has (numbers are never reused).
struct PlugReply {
  uint32_t device;
};
static_assert(sizeof(PlugReply) == 4);

struct LocateRecord {
  char16_t devicePath[kMaxPathChars];  // NUL-terminated
};
static_assert(sizeof(LocateRecord) == 520);

// ---- the text form of an input ----------------------------------------------------
// "none", or KIND:WxH{p|i}RATE with options after further colons:
//   hdmi:1920x1080p60  component:720x480i59.94:48000  vga:1280x1024p60:0  hdmi:1280x720p60:hdcp
// RATE is frames per second (fields per second for i), an integer or one of the
// NTSC-style rates (59.94, 29.97, 23.976: N * 1000 / 1001). A number option is the
// audio rate (default 48000, 0 for none); "hdcp" and "macrovision" set those flags.
namespace detail {

inline bool ParseUnsigned(const std::string& text, uint32_t limit, uint32_t* out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > limit) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// "60" -> 60/1; "59.94" -> 60000/1001; other fractions are refused.
inline bool ParseRate(const std::string& text, uint32_t* num, uint32_t* den) {
  size_t dot = text.find('.');
  uint32_t whole = 0;
  if (dot == std::string::npos) {
    if (!ParseUnsigned(text, 1000, &whole) || whole == 0) return false;
    *num = whole;
    *den = 1;
    return true;
  }
  std::string decimals = text.substr(dot + 1);
  uint32_t fraction = 0;
  if (decimals.empty() || decimals.size() > 3 || !ParseUnsigned(text.substr(0, dot), 1000, &whole) ||
      !ParseUnsigned(decimals, 999, &fraction)) {
    return false;
  }
  // In thousandths: the integer rate N whose N * 1000 / 1001 the text gives to its last digit.
  int64_t step = decimals.size() == 1 ? 100 : decimals.size() == 2 ? 10 : 1;
  int64_t milli = int64_t{whole} * 1000 + int64_t{fraction} * step;
  int64_t n = (milli * 1001 + 500'000) / 1'000'000;
  int64_t ntsc = n * 1'000'000 / 1001;
  if (n == 0 || ntsc - milli > step || milli - ntsc > step) return false;
  *num = static_cast<uint32_t>(n * 1000);
  *den = 1001;
  return true;
}

}  // namespace detail

inline bool ParseInput(const std::string& text, InputRecord* out, std::string* error) {
  *out = InputRecord{};
  out->refreshNum = 60;
  out->refreshDen = 1;
  out->audioRate = 48000;
  if (text == "none") return true;
  auto fail = [&](const std::string& why) {
    *error = "input '" + text + "': " + why;
    return false;
  };
  size_t colon = text.find(':');
  std::string kind = text.substr(0, colon);
  static const struct {
    const char* name;
    InputKind kind;
  } kKinds[] = {{"hdmi", InputKind::Hdmi}, {"component", InputKind::Component}, {"vga", InputKind::Vga}};
  bool known = false;
  for (const auto& row : kKinds) {
    if (kind == row.name) {
      out->kind = static_cast<uint32_t>(row.kind);
      known = true;
    }
  }
  if (!known) return fail("kind must be none, hdmi, component or vga");
  if (colon == std::string::npos) return fail("needs WxH{p|i}RATE");
  std::string rest = text.substr(colon + 1);
  colon = rest.find(':');
  std::string mode = rest.substr(0, colon);
  std::string options = colon == std::string::npos ? "" : rest.substr(colon + 1);

  size_t x = mode.find('x');
  size_t scan = mode.find_first_of("pi", x == std::string::npos ? 0 : x);
  if (x == std::string::npos || scan == std::string::npos) return fail("needs WxH{p|i}RATE");
  if (!detail::ParseUnsigned(mode.substr(0, x), kMaxInputSide, &out->width) ||
      !detail::ParseUnsigned(mode.substr(x + 1, scan - x - 1), kMaxInputSide, &out->height) || out->width == 0 ||
      out->height == 0) {
    return fail("width and height must be 1 to " + std::to_string(kMaxInputSide));
  }
  if (mode[scan] == 'i') out->flags |= kInputInterlaced;
  if (!detail::ParseRate(mode.substr(scan + 1), &out->refreshNum, &out->refreshDen)) {
    return fail("rate must be an integer or an NTSC rate such as 59.94");
  }
  while (!options.empty()) {
    colon = options.find(':');
    std::string option = options.substr(0, colon);
    options = colon == std::string::npos ? "" : options.substr(colon + 1);
    if (option == "hdcp") {
      out->flags |= kInputHdcp;
    } else if (option == "macrovision") {
      out->flags |= kInputMacrovision;
    } else if (!detail::ParseUnsigned(option, kMaxAudioRate, &out->audioRate)) {
      return fail("unknown option '" + option + "' (an audio rate, hdcp or macrovision)");
    }
  }
  return true;
}

}  // namespace kx::wire::board
