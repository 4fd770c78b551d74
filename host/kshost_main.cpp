// kshost: plays the operating system for a capture driver in real time. Loads the
// driver, plugs one simulated board per board spec into the USB bus, installs and
// starts a device for it, serves the socket (with the privileged board-control
// request), and on SIGINT or SIGTERM stops and removes the devices and saves the
// registry.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/wire/board_control.h"
#include "host/host_controller_report.h"
#include "host/kshost_core.h"
#include "platform/wire/protocol.h"
#include "host/server.h"
#include "host/sim_usb_adapter.h"
#include "host/usb_hub.h"
#include "platform/kernel/kx.h"
#include "platform/kernel/kx_files.h"
#include "platform/kernel/kx_text.h"
#include "platform/usb/kx_usb.h"
#include "sim/board.h"
#include "sim/standard_timings.h"

namespace {

// Printed for --help, and after the error line when the arguments are refused.
const char kUsage[] =
    "usage: kshost --driver PATH [options]\n"
    "  --driver PATH       driver binary to load (exports DriverEntry)\n"
    "  --registry FILE     registry file: loaded at start when it exists, saved at shutdown\n"
    "  --drivers-dir DIR   directory of the files the driver reads\n"
    "  --board SPEC        one board: key=value pairs separated by commas or spaces\n"
    "                      (variant=N model=HEX vendor=HEX interface=N instance=ID\n"
    "                       video-input-pin=N bda=0|1 name=TEXT input=TEXT descriptor=HEX\n"
    "                       host-controller=VID:PID)\n"
    "                      variant: the BoardIndex, 0 or first: the first board, 1 or second:\n"
    "                        the second, 2 one without input chips (default 1)\n"
    "                      input: none, or KIND:WxH{p|i}RATE[:AUDIORATE][:hdcp][:macrovision]\n"
    "                        with KIND hdmi, component or vga (e.g. hdmi:1920x1080p60,\n"
    "                        component:720x480i59.94:48000); default none\n"
    "                      descriptor: the board descriptor's 32 bytes in hex (missing\n"
    "                        bytes 0); default serial 123456789012, flags 0\n"
    "                      host-controller: the vendor and product id (hex) of the\n"
    "                        USB host controller the board hangs on, which the host\n"
    "                        reports to the device once it starts (default 8086:1E31)\n"
    "  --config FILE       boards and what the installer writes for them, one per line\n"
    "                      (# starts a comment):\n"
    "                        board key=value ...               a board, as --board\n"
    "                        name CATEGORY REFERENCE TEXT      FriendlyName of an interface\n"
    "                        dword SUBKEY NAME VALUE           a value under the driver key\n"
    "                        string SUBKEY NAME TEXT           likewise\n"
    "                      (CATEGORY: capture, video, audio, crossbar, bda or a {GUID};\n"
    "                       these lines apply to the board above them)\n"
    "  --socket PATH       socket to serve (default $KSHOST_SOCKET, else for root\n"
    "                      /run/kshost/kshost.sock, for another user\n"
    "                      $XDG_RUNTIME_DIR/kshost.sock)\n"
    "  --group NAME|GID    admit the group's members as unprivileged requesters\n"
    "  --service NAME      service name of the driver (default kxcap)\n"
    "  --verbose           trace every connection and request\n"
    "  --modes             list the modes a board's input takes (WxH{p|i}RATE, one a line)\n"
    "                      and exit\n";

// A board the host plays the installer for, and the simulated board it plugs for it.
struct BoardSpec {
  // What the device is created as: the product id defaults to 0xB5E2 in ParseBoard.
  kx::io::PdoIdentity identity;
  kshost::InstallOptions install;
  // The source the board sees when it is plugged; ParseBoard starts it at "none".
  kx::wire::board::InputRecord input{};
  // Without a descriptor, the board keeps the one the simulator gives it.
  bool hasDescriptor = false;
  sim::BoardDescriptor descriptor{};
  // Values the configuration sets over the installer's.
  std::vector<kshost::RegistryPreset> presets;
  // Passed to the device by ReportHostController once the device starts.
  kshost::HostController controller;
};

struct Options {
  std::string driver;
  std::string registry;
  std::string driversDir;
  // Empty when no default path can be formed; ParseArguments then refuses to go on.
  std::string socket = kx::wire::DefaultSocketPath();
  std::string service;
  bool admitGroup = false;
  // Used only when admitGroup is set.
  gid_t group = 0;
  bool verbose = false;
  std::vector<BoardSpec> boards;
};

// Host events, the server's log and the signal thread all print through Print, so each line is
// written whole.
std::mutex g_outputMutex;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_outputMutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Accepts only text that is wholly a number no larger than `limit`. A leading '-' is refused,
// because strtoul would turn "-1" into a huge value. Base 0 accepts 0x and leading-0 forms. For
// example, "FFFF" in base 16 with limit 0xFFFF passes, while "10000" gives 65536 and fails.
bool ParseNumber(const std::string& text, int base, unsigned long limit, unsigned long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text.c_str(), &end, base);
  if (errno != 0 || *end != 0 || value > limit || text[0] == '-') return false;
  *out = value;
  return true;
}

// Up to 32 bytes as hex digits, two per byte; the bytes not given are 0.
bool ParseDescriptor(const std::string& text, sim::BoardDescriptor* out) {
  *out = {};
  // Odd lengths and more than 64 digits are refused. Each pair is checked with isxdigit, because
  // strtoul alone would take a sign or a leading space. For example, "0aff" gives bytes 0x0A and
  // 0xFF, and the other 30 bytes stay 0.
  if (text.size() % 2 != 0 || text.size() > 2 * out->size()) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned long byte = 0;
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 1])) || !ParseNumber(text.substr(i, 2), 16, 0xFF, &byte)) {
      return false;
    }
    (*out)[i / 2] = static_cast<uint8_t>(byte);
  }
  return true;
}

// Declared here because ParseBoard checks inputs with it.
bool Sendable(const kx::wire::board::InputRecord& in, std::string* why);

// Words are key=value, and commas count as spaces. A later key overrides an earlier one. The first
// error fills *error and ends the parse. For example, "variant=second,model=b5e3" gives boardIndex
// 1 and product 0xB5E3.
bool ParseBoard(const std::string& spec, BoardSpec* board, std::string* error) {
  board->identity.productId = 0xB5E2;
  std::string why;
  kx::wire::board::ParseInput("none", &board->input, &why);
  std::string text = spec;
  for (char& c : text) {
    if (c == ',') c = ' ';
  }
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    size_t eq = word.find('=');
    // A word with no '=' or with an empty key is refused.
    if (eq == std::string::npos || eq == 0) {
      *error = "'" + word + "' is not key=value";
      return false;
    }
    std::string key = word.substr(0, eq);
    std::string value = word.substr(eq + 1);
    // The words "first" and "second" are turned into 0 and 1 before the numeric table reads them.
    if (key == "variant" && (value == "first" || value == "second")) value = value == "first" ? "0" : "1";
    // Numeric keys: their base, their largest value and where they go.
    static const struct {
      const char* key;
      int base;
      unsigned long limit;
      void (*store)(BoardSpec*, unsigned long);
    } kNumbers[] = {
        {"variant", 10, 0xFFFFFFFF,
         [](BoardSpec* b, unsigned long n) { b->install.boardIndex = static_cast<uint32_t>(n); }},
        {"model", 16, 0xFFFF, [](BoardSpec* b, unsigned long n) { b->identity.productId = static_cast<uint16_t>(n); }},
        {"vendor", 16, 0xFFFF, [](BoardSpec* b, unsigned long n) { b->identity.vendorId = static_cast<uint16_t>(n); }},
        {"interface", 10, 0xFF,
         [](BoardSpec* b, unsigned long n) { b->identity.interfaceNumber = static_cast<uint8_t>(n); }},
        {"video-input-pin", 10, 0xFFFFFFFF,
         [](BoardSpec* b, unsigned long n) { b->install.videoInputPin = static_cast<uint32_t>(n); }},
        {"bda", 10, 1, [](BoardSpec* b, unsigned long n) { b->install.bdaReceiver = n != 0; }},
    };
    // `ok` is cleared only by the numeric keys, host-controller and descriptor. `known` keeps a
    // numeric key out of the chain below.
    bool ok = true;
    bool known = false;
    for (const auto& row : kNumbers) {
      if (key != row.key) continue;
      unsigned long n = 0;
      known = true;
      ok = ParseNumber(value, row.base, row.limit, &n);
      if (ok) row.store(board, n);
    }
    if (known) {
      // a numeric key, taken above
    } else if (key == "instance") {
      board->identity.instanceId = kx::Utf8ToUtf16(value);
    } else if (key == "name") {
      // Spaces cannot stand in a word; '_' stands for one.
      for (char& c : value) {
        if (c == '_') c = ' ';
      }
      board->install.captureName = kx::Utf8ToUtf16(value);
    } else if (key == "input") {
      // ParseInput writes its own error. An input that parses but has no timing is refused with
      // Sendable's reason.
      if (!kx::wire::board::ParseInput(value, &board->input, error)) return false;
      std::string why;
      if (!Sendable(board->input, &why)) {
        *error = "input '" + value + "': " + why;
        return false;
      }
    } else if (key == "host-controller") {
      // The value is VID:PID in hex. For example, "8086:1E31" gives vendor 0x8086 and product
      // 0x1E31. A missing colon or a bad half fails through `ok` below.
      const size_t colon = value.find(':');
      unsigned long vendor = 0, product = 0;
      ok = colon != std::string::npos && ParseNumber(value.substr(0, colon), 16, 0xFFFF, &vendor) &&
           ParseNumber(value.substr(colon + 1), 16, 0xFFFF, &product);
      board->controller.vendorId = static_cast<uint16_t>(vendor);
      board->controller.productId = static_cast<uint16_t>(product);
    } else if (key == "descriptor") {
      // A bad descriptor fails through `ok` below, which ends the whole parse.
      ok = ParseDescriptor(value, &board->descriptor);
      board->hasDescriptor = true;
    } else {
      *error = "unknown board key '" + key + "'";
      return false;
    }
    if (!ok) {
      *error = "bad value for " + key + ": '" + value + "'";
      return false;
    }
  }
  return true;
}

// Reads the braced 8-4-4-4-12 hex form. The fixed length of 38 and the %n count together make sure
// the whole text was read and nothing follows the closing brace.
bool ParseGuid(const std::string& text, GUID* guid) {
  unsigned d1, d2, d3, b[8];
  int used = 0;
  if (text.size() != 38 ||
      std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                  &b[4], &b[5], &b[6], &b[7], &used) != 11 ||
      used != 38) {
    return false;
  }
  *guid = {d1, static_cast<uint16_t>(d2), static_cast<uint16_t>(d3), {}};
  for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<uint8_t>(b[i]);
  return true;
}

// Short names are tried first; any other text must be a braced GUID.
bool ParseCategory(const std::string& text, GUID* category) {
  static const struct {
    const char* name;
    const GUID* guid;
  } kCategories[] = {{"capture", &KSCATEGORY_CAPTURE},
                     {"video", &KSCATEGORY_VIDEO},
                     {"audio", &KSCATEGORY_AUDIO},
                     {"crossbar", &KSCATEGORY_CROSSBAR},
                     {"bda", &KSCATEGORY_BDA_RECEIVER_COMPONENT}};
  for (const auto& row : kCategories) {
    if (text == row.name) {
      *category = *row.guid;
      return true;
    }
  }
  return ParseGuid(text, category);
}

// "name", "dword" and "string" lines: a value the installer writes for the board.
bool ParsePreset(const std::string& kind, std::istringstream& words, BoardSpec* board, std::string* error) {
  std::string first, second, rest;
  if (!(words >> first >> second)) {
    *error = "'" + kind + "' needs more words";
    return false;
  }
  std::getline(words >> std::ws, rest);
  if (kind == "name") {
    GUID category;
    if (!ParseCategory(first, &category)) {
      *error = "unknown category '" + first + "'";
      return false;
    }
    board->presets.push_back(kshost::RegistryPreset::InterfaceString(category, kx::Utf8ToUtf16(second),
                                                                      u"FriendlyName", kx::Utf8ToUtf16(rest)));
    return true;
  }
  using Base = kshost::RegistryPreset::Base;
  if (kind == "dword") {
    unsigned long value = 0;
    if (!ParseNumber(rest, 0, 0xFFFFFFFF, &value)) {
      *error = "bad dword '" + rest + "'";
      return false;
    }
    board->presets.push_back(kshost::RegistryPreset::Dword(Base::DriverKey, kx::Utf8ToUtf16(first),
                                                           kx::Utf8ToUtf16(second), static_cast<uint32_t>(value)));
    return true;
  }
  // Any kind other than name or dword lands here. ParseConfig sends only "string".
  board->presets.push_back(kshost::RegistryPreset::String(Base::DriverKey, kx::Utf8ToUtf16(first),
                                                          kx::Utf8ToUtf16(second), kx::Utf8ToUtf16(rest)));
  return true;
}

// The largest configuration taken: far more than any set of boards needs.
constexpr size_t kMaxConfigBytes = 1u << 20;

// Text from '#' to the end of a line is dropped, and blank lines are skipped. name, dword and
// string lines attach to the nearest board line above them. Boards are appended after any already
// given, so --board and --config boards keep command-line order.
bool ParseConfig(const std::string& file, Options* options, std::string* error) {
  std::string contents;
  if (!kx::files::ReadRegularFile(file, kMaxConfigBytes, &contents, error)) return false;
  std::istringstream in(contents);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    // Each error is prefixed "file:line: ", with lines counted from 1.
    std::string where = file + ":" + std::to_string(number) + ": ";
    if (first == "name" || first == "dword" || first == "string") {
      if (options->boards.empty()) {
        *error = where + "'" + first + "' before any board";
        return false;
      }
      std::string why;
      if (!ParsePreset(first, words, &options->boards.back(), &why)) {
        *error = where + why;
        return false;
      }
      continue;
    }
    if (first != "board") {
      *error = where + "expected board, name, dword or string";
      return false;
    }
    std::string rest;
    // The rest of the line after "board" is the board spec. ParseBoard splits on whitespace, so
    // the leading space is harmless.
    std::getline(words, rest);
    BoardSpec board;
    std::string why;
    if (!ParseBoard(rest, &board, &why)) {
      *error = where + why;
      return false;
    }
    options->boards.push_back(board);
  }
  return true;
}

// Text that reads as a decimal number is taken as a gid and never looked up as a name. 0xFFFFFFFF
// is refused. Names are looked up with a 16 KiB buffer, and any lookup failure, including a
// too-small buffer, is reported as no such group.
bool ParseGroup(const std::string& text, gid_t* group, std::string* error) {
  unsigned long n = 0;
  if (ParseNumber(text, 10, 0xFFFFFFFE, &n)) {
    *group = static_cast<gid_t>(n);
    return true;
  }
  std::vector<char> buffer(16384);
  struct group entry;
  struct group* found = nullptr;
  if (::getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    *error = "no group '" + text + "'";
    return false;
  }
  *group = found->gr_gid;
  return true;
}

// Options are read left to right. --help and --modes exit as soon as they are reached, but only if
// nothing before them has failed. --driver is required, and an empty socket path is refused at the
// end.
bool ParseArguments(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as the value and moves `i` past it, so the loop goes on after the
    // value.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--driver") {
      if (!value(&options->driver)) return false;
    } else if (arg == "--registry") {
      if (!value(&options->registry)) return false;
    } else if (arg == "--drivers-dir") {
      if (!value(&options->driversDir)) return false;
    } else if (arg == "--socket") {
      if (!value(&options->socket)) return false;
    } else if (arg == "--service") {
      if (!value(&options->service)) return false;
    } else if (arg == "--board") {
      BoardSpec board;
      if (!value(&text)) return false;
      if (!ParseBoard(text, &board, error)) return false;
      options->boards.push_back(board);
    } else if (arg == "--config") {
      if (!value(&text) || !ParseConfig(text, options, error)) return false;
    } else if (arg == "--group") {
      if (!value(&text) || !ParseGroup(text, &options->group, error)) return false;
      options->admitGroup = true;
    } else if (arg == "--verbose") {
      options->verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--modes") {
      // The simulated sources' table: what Sendable lets through.
      for (const sim::StandardMode& mode : sim::StandardModes()) {
        std::printf("%ux%u%c%u\n", mode.width, mode.height, mode.interlaced ? 'i' : 'p', mode.rate);
      }
      std::exit(0);
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }
  if (options->driver.empty()) {
    *error = "--driver is required";
    return false;
  }
  if (options->socket.empty()) {
    *error = "no default socket ($XDG_RUNTIME_DIR is not set): name one with --socket";
    return false;
  }
  return true;
}

// Root's default socket directory: made when missing, and refused unless it is
// root's own directory that nobody else may write into.
bool PrepareRootSocketDirectory(const std::string& socket, std::string* error) {
  const std::string directory = kx::wire::kRootSocketDirectory;
  if (::geteuid() != 0 || socket.compare(0, directory.size() + 1, directory + "/") != 0) return true;
  // An existing directory is fine; its ownership and mode are checked below.
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = "cannot create " + directory + ": " + std::strerror(errno);
    return false;
  }
  struct stat info;
  if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *error = directory + " is not a directory of root's that only root may write into";
    return false;
  }
  return true;
}

// For example, STATUS_INVALID_PARAMETER prints as "0xC000000D".
std::string Hex(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<uint32_t>(status));
  return text;
}

// ---- the simulated boards ---------------------------------------------------------

namespace board = kx::wire::board;

// A record's input as the simulator takes it; false for one it cannot carry.
bool ToSignal(const board::InputRecord& in, sim::InputSignal* out) {
  // Kind, flag bits and audio rate are checked before the None case, so even a None record with
  // unknown flags is refused. A present input needs both sides in (0, kMaxInputSide] and a
  // non-zero rate numerator and denominator.
  if (in.kind > static_cast<uint32_t>(board::InputKind::Vga) || (in.flags & ~board::kInputFlags) != 0 ||
      in.audioRate > board::kMaxAudioRate) {
    return false;
  }
  *out = sim::InputSignal{};
  if (in.kind == static_cast<uint32_t>(board::InputKind::None)) return true;
  if (in.width == 0 || in.width > board::kMaxInputSide || in.height == 0 || in.height > board::kMaxInputSide ||
      in.refreshNum == 0 || in.refreshDen == 0) {
    return false;
  }
  static const sim::InputKind kKinds[] = {sim::InputKind::None, sim::InputKind::Hdmi, sim::InputKind::Component,
                                          sim::InputKind::Vga};
  // At this point the kind is at most Vga, so it indexes the four-entry table.
  out->kind = kKinds[in.kind];
  out->width = in.width;
  out->height = in.height;
  out->interlaced = (in.flags & board::kInputInterlaced) != 0;
  out->refreshNum = in.refreshNum;
  out->refreshDen = in.refreshDen;
  out->hdcp = (in.flags & board::kInputHdcp) != 0;
  out->macrovision = (in.flags & board::kInputMacrovision) != 0;
  out->audioRate = in.audioRate;
  return true;
}

// The board sends only what it can model: a source whose size, scan and rate have a
// published timing (CEA-861, VESA DMT and the others the board knows). `why` says
// what is wrong with one it cannot send.
bool Sendable(const board::InputRecord& in, std::string* why) {
  sim::InputSignal signal;
  if (!ToSignal(in, &signal)) {
    *why = "not an input the board can carry";
    return false;
  }
  if (sim::HasTiming(signal)) return true;
  char rate[32];
  if (signal.refreshDen == 1) {
    std::snprintf(rate, sizeof(rate), "%u", signal.refreshNum);
  } else {
    std::snprintf(rate, sizeof(rate), "%.2f", static_cast<double>(signal.refreshNum) / signal.refreshDen);
  }
  char text[160];
  std::snprintf(text, sizeof(text),
                "the simulated source has no published timing (CEA-861, VESA DMT) for %ux%u %s at %s Hz",
                signal.width, signal.height, signal.interlaced ? "interlaced" : "progressive", rate);
  *why = text;
  return false;
}

// For example, an HDMI 1080p input at 60/1 with 48000 Hz audio and HDCP prints "hdmi
// 1920x1080p60/1 audio 48000 hdcp".
std::string Describe(const sim::InputSignal& in) {
  if (!in.Present()) return "none";
  static const char* const kNames[] = {"none", "hdmi", "component", "vga"};
  char text[96];
  std::snprintf(text, sizeof(text), "%s %ux%u%c%u/%u audio %u%s%s", kNames[static_cast<int>(in.kind)], in.width,
                in.height, in.interlaced ? 'i' : 'p', in.refreshNum, in.refreshDen, in.audioRate,
                in.hdcp ? " hdcp" : "", in.macrovision ? " macrovision" : "");
  return text;
}

// A simulated board on the bus and the device in front of it.
struct Rig {
  std::shared_ptr<sim::Board> board;
  PDEVICE_OBJECT usbPdo = nullptr;
  // The hub port the board hangs on: it answers the driver's idle request and
  // suspends the port while the device is out of D0.
  std::shared_ptr<kshost::UsbHubPort> hub;
  // The device's id once it is added, for the port's lines.
  std::shared_ptr<std::atomic<kshost::DeviceId>> id = std::make_shared<std::atomic<kshost::DeviceId>>(0);
  kshost::HostController controller;
  // The --board line it was made from and the instance id the device got, so that a
  // board plugged back comes back as the same device.
  size_t index = 0;
  std::u16string instanceId;
};

// rigs_ holds the boards of live devices by device id. removed_ holds removed boards by the id
// they had, for PlugBack. specs_ refers to the options' board list, which main keeps alive longer
// than Boards.
class Boards {
 public:
  Boards(kshost::Host& host, const std::vector<BoardSpec>& specs) : host_(host), specs_(specs) {}

  // Plugs the board of --board line `index`, installs and starts its device (as the
  // instance `instanceId` when given). *id: the device, 0 when it could not be added.
  NTSTATUS Bring(size_t index, const std::u16string& instanceId, kshost::DeviceId* id) {
    *id = 0;
    const BoardSpec& board = specs_[index];
    kshost::DeviceConfig config;
    config.identity = board.identity;
    if (!instanceId.empty()) config.identity.instanceId = instanceId;
    // Installer presets go first and the configuration's after them, so a value set in both ends
    // up as the configuration's.
    kshost::AddInstallerPresets(&config, board.install);
    config.presets.insert(config.presets.end(), board.presets.begin(), board.presets.end());
    Rig rig;
    rig.controller = board.controller;
    rig.index = index;
    NTSTATUS status = Plug(board, index, &config, &rig);
    if (NT_SUCCESS(status)) status = host_.AddDevice(config, id);
    if (!NT_SUCCESS(status)) {
      Unplug(rig);
      return status;
    }
    const kx::io::PdoIdentity* identity = kx::io::IdentityOf(host_.Pdo(*id));
    // The instance id the host gave the PDO is kept when there is one, so PlugBack brings the same
    // instance back.
    rig.instanceId = identity ? identity->instanceId : config.identity.instanceId;
    // The rig is recorded before the start, because the started hook looks it up to report the
    // host controller.
    Add(*id, rig);
    return host_.StartDevice(*id);
  }

  // Plugs the board a --board line describes into the bus; the device's lower edge forwards to it.
  NTSTATUS Plug(const BoardSpec& spec, size_t index, kshost::DeviceConfig* config, Rig* rig) {
    sim::BoardConfig boardConfig;
    // The first board's chips on BoardIndex 0; a board without input chips the driver
    // touches is plugged as the second, whose stream needs no receiver programmed.
    boardConfig.variant = spec.install.boardIndex == 0 ? sim::BoardVariant::First : sim::BoardVariant::Second;
    boardConfig.usb.productId = spec.identity.productId;
    // The descriptor's flags byte says which chips the board carries (the converter).
    if (spec.hasDescriptor) boardConfig.boardFlags = spec.descriptor[19];
    rig->board = std::make_shared<sim::Board>(boardConfig);
    if (spec.hasDescriptor) rig->board->SetDescriptor(spec.descriptor);
    sim::InputSignal input;
    // A bad input returns before anything is on the bus, so Bring's Unplug has no PDO or port to
    // undo.
    if (!ToSignal(spec.input, &input)) return STATUS_INVALID_PARAMETER;
    rig->board->SetInput(input, kx::clock::Now());

    kx::io::PdoIdentity usbId;
    usbId.productId = spec.identity.productId;
    usbId.instanceId = kx::Utf8ToUtf16("usb" + std::to_string(index + 1));
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    kx::Call([&] {
      status = kx::usb::PlugDevice(std::make_shared<kx::usb::SimUsbBackend>(rig->board), usbId, &rig->usbPdo);
    });
    if (!NT_SUCCESS(status)) return status;
    // IRPs below the driver go on to the bus's PDO through the hub's port; the board
    // hears of the device's power changes there.
    std::shared_ptr<std::atomic<kshost::DeviceId>> id = rig->id;
    rig->hub = kshost::UsbHubPort::Create(rig->usbPdo, [id](bool suspended) {
      Print("board " + std::to_string(id->load()) + (suspended ? ": suspended" : ": resumed"));
    });
    config->lowerEdge = rig->hub->Edge();
    config->powerEdge = rig->hub->Power();
    std::shared_ptr<kshost::UsbHubPort> hub = rig->hub;
    // The probe keeps its own reference to the port, so the port lives as long as the host holds
    // the probe.
    config->streamProbe = [hub] { return hub->StreamFailed(); };
    return STATUS_SUCCESS;
  }

  // The id is stored first, so the port's lines name the device from here on.
  void Add(kshost::DeviceId id, const Rig& rig) {
    rig.id->store(id);
    std::lock_guard<std::mutex> lock(mutex_);
    rigs_[id] = rig;
  }

  // As the system's controller driver does for a device that started: tells it which
  // host controller it hangs on.
  void ReportHostController(kshost::DeviceId id) {
    kshost::HostController controller;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = rigs_.find(id);
      if (it == rigs_.end()) return;
      controller = it->second.controller;
    }
    const NTSTATUS status = kshost::ReportHostController(host_, id, controller);
    if (!NT_SUCCESS(status)) Print("device " + std::to_string(id) + ": host-controller report refused " + Hex(status));
  }

  // A rig whose device was never added (or is gone): only the bus forgets it.
  static void Unplug(const Rig& rig) {
    PDEVICE_OBJECT pdo = rig.usbPdo;
    std::shared_ptr<kshost::UsbHubPort> hub = rig.hub;
    kx::Call([pdo, hub] {
      if (hub) hub->Close();
      if (pdo) kx::usb::DeleteDevice(pdo);
    });
  }

  // Once the host's devices are gone.
  void UnplugAll() {
    std::map<kshost::DeviceId, Rig> rigs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rigs.swap(rigs_);
    }
    for (auto& [id, rig] : rigs) Unplug(rig);
  }

  // The board-control hook: one ControlHeader and its action's record.
  NTSTATUS Control(kshost::DeviceId id, const void* request, uint32_t bytes, std::vector<uint8_t>* reply) {
    board::ControlHeader head;
    if (bytes < sizeof(head)) return STATUS_INVALID_BUFFER_SIZE;
    std::memcpy(&head, request, sizeof(head));
    if (head.length != bytes - sizeof(head)) return STATUS_INVALID_BUFFER_SIZE;
    const uint8_t* record = static_cast<const uint8_t*>(request) + sizeof(head);
    // The one action for a device that is gone.
    if (static_cast<board::Action>(head.action) == board::Action::Plug) {
      if (head.length != 0) return STATUS_INVALID_BUFFER_SIZE;
      return PlugBack(id, reply);
    }
    Rig rig;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = rigs_.find(id);
      if (it == rigs_.end()) return STATUS_NO_SUCH_DEVICE;
      rig = it->second;
    }
    auto sized = [&](size_t size) { return head.length == size; };
    switch (static_cast<board::Action>(head.action)) {
      case board::Action::SetInput: {
        board::InputRecord in;
        sim::InputSignal signal;
        if (!sized(sizeof(in))) return STATUS_INVALID_BUFFER_SIZE;
        std::memcpy(&in, record, sizeof(in));
        // A malformed record gets STATUS_INVALID_PARAMETER. A well-formed mode without a timing
        // gets STATUS_NOT_SUPPORTED and a log line.
        if (!ToSignal(in, &signal)) return STATUS_INVALID_PARAMETER;
        std::string why;
        if (!Sendable(in, &why)) {
          Print("board " + std::to_string(id) + ": input refused: " + why);
          return STATUS_NOT_SUPPORTED;
        }
        rig.board->SetInput(signal, kx::clock::Now());
        Print("board " + std::to_string(id) + ": input " + Describe(signal));
        return STATUS_SUCCESS;
      }
      case board::Action::Fault: {
        board::FaultRecord fault;
        if (!sized(sizeof(fault))) return STATUS_INVALID_BUFFER_SIZE;
        std::memcpy(&fault, record, sizeof(fault));
        return InjectFault(*rig.board, fault);
      }
      case board::Action::Replay: {
        // The record is the path's bytes without a terminator. An empty path, an overlong one or
        // one containing NUL is refused.
        std::string path(reinterpret_cast<const char*>(record), head.length);
        if (path.empty() || path.size() > board::kMaxReplayPathBytes || path.find('\0') != std::string::npos) {
          return STATUS_OBJECT_NAME_INVALID;
        }
        // A regular file only, opened without waiting (a FIFO would hold the board's
        // stream until someone wrote to it); the board plays that same file.
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return STATUS_OBJECT_NAME_NOT_FOUND;
        struct stat info;
        // The board is given the descriptor's /proc path rather than the client's path, so the
        // file it plays is the one just checked as regular.
        bool played = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                      rig.board->ReplayFile("/proc/self/fd/" + std::to_string(fd));
        ::close(fd);
        if (!played) return STATUS_OBJECT_NAME_NOT_FOUND;
        // The path is the client's: escaped, it cannot forge a line of the log.
        Print("board " + std::to_string(id) + ": replaying " + kx::host::LogText(path));
        return STATUS_SUCCESS;
      }
      case board::Action::EndReplay:
        if (!sized(0)) return STATUS_INVALID_BUFFER_SIZE;
        rig.board->StopReplay();
        return STATUS_SUCCESS;
      case board::Action::Remove:
        if (!sized(0)) return STATUS_INVALID_BUFFER_SIZE;
        return Remove(id, rig);
      case board::Action::Plug:
        break;
      case board::Action::Locate: {
        board::LocateRecord locate;
        if (!sized(sizeof(locate))) return STATUS_INVALID_BUFFER_SIZE;
        std::memcpy(&locate, record, sizeof(locate));
        // The path field is scanned up to kMaxPathChars. A field filled to the end with no
        // terminator is refused as an invalid name.
        size_t length = kx::wire::FieldLength(locate.devicePath, kx::wire::kMaxPathChars);
        if (length == kx::wire::kMaxPathChars) return STATUS_OBJECT_NAME_INVALID;
        return Serves(id, std::u16string(locate.devicePath, length)) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
      }
    }
    return STATUS_INVALID_PARAMETER;
  }

 private:
  // Kind 0 and kinds past the last are refused. Transfer kinds index kTransfers by their offset
  // from TransferShort, so TransferShort+2 picks Stall. Stream kinds are offset from
  // StreamHeaderChecksum. Pipe numbers above Stream are refused.
  static NTSTATUS InjectFault(sim::Board& b, const board::FaultRecord& f) {
    using Kind = board::FaultKind;
    static const sim::TransferFault kTransfers[] = {sim::TransferFault::Short, sim::TransferFault::Fail,
                                                    sim::TransferFault::Stall, sim::TransferFault::Hang};
    static const sim::StreamFault kStreams[] = {sim::StreamFault::kHeaderChecksum, sim::StreamFault::kTrailerId,
                                                sim::StreamFault::kTrailerChecksum, sim::StreamFault::kLostChunk};
    static const sim::Pipe kPipes[] = {sim::Pipe::Command, sim::Pipe::Response, sim::Pipe::Stream};
    if (f.kind == 0 || f.kind > board::kLastFaultKind) return STATUS_INVALID_PARAMETER;
    auto kind = static_cast<Kind>(f.kind);
    if (kind <= Kind::TransferHang) {
      if (f.pipe > static_cast<uint32_t>(board::Pipe::Stream)) return STATUS_INVALID_PARAMETER;
      b.InjectTransferFault(kPipes[f.pipe], kTransfers[f.kind - static_cast<uint32_t>(Kind::TransferShort)], f.nth,
                            f.length);
    } else if (kind <= Kind::StreamLostChunk) {
      b.InjectStreamFault(kStreams[f.kind - static_cast<uint32_t>(Kind::StreamHeaderChecksum)]);
    } else if (kind == Kind::StallDeviceDescriptor) {
      b.StallRequest(sim::RequestFault::DeviceDescriptor, f.nth);
    } else if (kind == Kind::StallSetConfiguration) {
      b.StallRequest(sim::RequestFault::SetConfiguration, f.nth);
    } else if (kind == Kind::I2cFail) {
      // Only bus 0 or 1 is accepted, with address and register each in -1..0xFF.
      if (f.bus > 1 || f.address < -1 || f.address > 0xFF || f.reg < -1 || f.reg > 0xFF) {
        return STATUS_INVALID_PARAMETER;
      }
      b.FailI2c(static_cast<int>(f.bus), sim::I2cFault{f.address, f.reg, f.nth});
    } else if (kind == Kind::TransferFailAlways) {
      if (f.pipe > static_cast<uint32_t>(board::Pipe::Stream)) return STATUS_INVALID_PARAMETER;
      b.FailTransfersFrom(kPipes[f.pipe], f.nth);
    } else if (kind == Kind::StreamLate) {
      // The delay is f.length milliseconds, from 1 to kMaxStreamLateMs.
      if (f.length == 0 || f.length > board::kMaxStreamLateMs) return STATUS_INVALID_PARAMETER;
      b.DelayStream(f.nth, kx::ms(f.length));
    } else {
      // Every valid kind not matched above clears the board's I2C faults.
      b.ClearI2cFaults();
    }
    return STATUS_SUCCESS;
  }

  // The board goes away under the driver, then the PnP manager removes the device.
  NTSTATUS Remove(kshost::DeviceId id, const Rig& rig) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (rigs_.erase(id) == 0) return STATUS_NO_SUCH_DEVICE;
    }
    rig.board->Remove();
    host_.SurpriseRemoveDevice(id);
    NTSTATUS status = host_.RemoveDevice(id);
    Unplug(rig);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      removed_[id] = rig;
    }
    Print("board " + std::to_string(id) + ": removed");
    return status;
  }

  // The board removed from device `id` is plugged in again: a new board of the same
  // --board line, the same instance (so the same driver key and interface paths), on
  // a new device number.
  NTSTATUS PlugBack(kshost::DeviceId id, std::vector<uint8_t>* reply) {
    Rig gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = removed_.find(id);
      if (it == removed_.end()) return STATUS_NO_SUCH_DEVICE;
      gone = it->second;
      removed_.erase(it);
    }
    kshost::DeviceId plugged = 0;
    const NTSTATUS status = Bring(gone.index, gone.instanceId, &plugged);
    if (plugged == 0) {
      // Not added: the board may be tried again.
      std::lock_guard<std::mutex> lock(mutex_);
      removed_[id] = gone;
    }
    Print("board " + std::to_string(id) + ": plugged back as " + std::to_string(plugged) +
          (NT_SUCCESS(status) ? "" : ", failed " + Hex(status)));
    if (!NT_SUCCESS(status)) return status;
    const board::PlugReply record{plugged};
    reply->resize(sizeof(record));
    std::memcpy(reply->data(), &record, sizeof(record));
    return STATUS_SUCCESS;
  }

  // Case is folded for A to Z only. True when one of this device's interfaces, in any of the five
  // categories, has the path.
  bool Serves(kshost::DeviceId id, const std::u16string& path) const {
    auto lower = [](std::u16string text) {
      for (char16_t& c : text) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      }
      return text;
    };
    const std::u16string wanted = lower(path);
    for (const GUID* category : {&KSCATEGORY_CAPTURE, &KSCATEGORY_VIDEO, &KSCATEGORY_AUDIO, &KSCATEGORY_CROSSBAR,
                                 &KSCATEGORY_BDA_RECEIVER_COMPONENT}) {
      for (const kshost::InterfaceEntry& entry : host_.EnumerateInterfaces(*category)) {
        if (entry.device == id && lower(entry.devicePath) == wanted) return true;
      }
    }
    return false;
  }

  kshost::Host& host_;
  const std::vector<BoardSpec>& specs_;
  mutable std::mutex mutex_;
  std::map<kshost::DeviceId, Rig> rigs_;
  std::map<kshost::DeviceId, Rig> removed_;  // by the device number each had
};

// SIGINT and SIGTERM. While the host starts (the driver's start may wait on what
// it reads) one ends the process at once: nothing has been served, nothing is saved.
// Once it serves, one stops it in order.
class StopSignal {
 public:
  void Wait(const sigset_t& signals) {
    int caught = 0;
    while (sigwait(&signals, &caught) != 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // _exit skips destructors and any registry save.
    if (!serving_) {
      Print(std::string("kshost: ") + Name(caught) + " while starting; stopped, the registry not saved");
      ::_exit(1);
    }
    caught_ = caught;
    changed_.notify_all();
  }
  void Serving() {
    std::lock_guard<std::mutex> lock(mutex_);
    serving_ = true;
  }
  int Caught() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return caught_ != 0; });
    return caught_;
  }
  // Only SIGINT and SIGTERM are waited for, so anything that is not SIGINT is SIGTERM.
  static const char* Name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool serving_ = false;
  int caught_ = 0;
};

}  // namespace

// Exits with 2 for bad arguments, 1 when the registry, driver, socket directory, server or
// registry save fails, and 0 after an orderly stop.
int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseArguments(argc, argv, &options, &error)) {
    std::fprintf(stderr, "kshost: %s\n%s", error.c_str(), kUsage);
    return 2;
  }

  // The signals are taken by one thread with sigwait; every thread started from here
  // on inherits the mask, so none of them is interrupted by one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // The mask is set before any thread starts, including the signal thread, whose sigwait needs the
  // signals blocked.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a client that has gone returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  StopSignal stop;
  std::thread([&stop, stopSignals] { stop.Wait(stopSignals); }).detach();

  kshost::Host host;
  host.SetEventSink(Print);
  if (!options.service.empty()) host.SetServiceName(kx::Utf8ToUtf16(options.service));
  if (!options.driversDir.empty()) host.SetDriversDirectory(options.driversDir);
  // A registry file that is not there yet is made at shutdown; one that is there
  // must be read.
  struct stat info;
  // The registry is loaded when the file exists, or when stat fails for any reason other than its
  // absence. LoadRegistry then reports that failure, rather than a file that could not be checked
  // being overwritten at shutdown.
  if (!options.registry.empty() && (::stat(options.registry.c_str(), &info) == 0 || errno != ENOENT) &&
      !host.LoadRegistry(options.registry, &error)) {
    std::fprintf(stderr, "kshost: registry %s: %s\n", options.registry.c_str(), error.c_str());
    return 1;
  }

  NTSTATUS status = host.LoadDriver(options.driver);
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "kshost: loading %s failed with %s\n", options.driver.c_str(), Hex(status).c_str());
    return 1;
  }

  Boards boards(host, options.boards);
  // The hook holds `boards` by reference; it is cleared at shutdown before the devices go.
  host.SetBoardControl([&boards](kshost::DeviceId id, const void* request, uint32_t bytes,
                                 std::vector<uint8_t>* reply) { return boards.Control(id, request, bytes, reply); });
  host.SetDeviceStartedHook([&boards](kshost::DeviceId id) { boards.ReportHostController(id); });
  std::string devices;
  // Boards are brought in the order given, and a failure does not stop the rest. Each adds a part
  // such as "1 vid_xxxx&pid_b5e2 started" or "… failed 0xC0000001" to the summary line.
  for (size_t index = 0; index < options.boards.size(); ++index) {
    const BoardSpec& board = options.boards[index];
    kshost::DeviceId id = 0;
    status = boards.Bring(index, u"", &id);
    char line[128];
    std::snprintf(line, sizeof(line), "%s%u vid_%04x&pid_%04x %s", devices.empty() ? "" : ", ", id,
                  board.identity.vendorId, board.identity.productId,
                  NT_SUCCESS(status) ? "started" : ("failed " + Hex(status)).c_str());
    devices += line;
  }

  // Started: from here on a signal stops the host in order.
  stop.Serving();
  // The directory is checked before the server creates its socket in it.
  if (!PrepareRootSocketDirectory(options.socket, &error)) {
    std::fprintf(stderr, "kshost: %s\n", error.c_str());
    return 1;
  }
  kx::host::ServerOptions serverOptions;
  serverOptions.socketPath = options.socket;
  serverOptions.admitGroup = options.admitGroup;
  serverOptions.group = options.group;
  serverOptions.verbose = options.verbose;
  serverOptions.log = Print;
  kx::host::Server server(host, serverOptions);
  if (!server.Start(&error)) {
    std::fprintf(stderr, "kshost: %s\n", error.c_str());
    return 1;
  }
  Print("kshost: driver " + options.driver + "; devices: " + (devices.empty() ? "none" : devices) + "; socket " +
        options.socket);

  // Blocks here until the signal thread records a signal.
  int caught = stop.Caught();
  Print(std::string("kshost: ") + StopSignal::Name(caught) + ", shutting down");

  // The server stops first, so no request arrives while devices are torn down. Board control is
  // dropped before the devices are stopped and removed. The boards are unplugged once no device
  // uses them. The registry is saved last, so it holds what the driver wrote while stopping.
  server.Stop();
  host.SetBoardControl(nullptr);
  for (kshost::DeviceId id : host.Devices()) {
    host.StopDevice(id);
    host.RemoveDevice(id);
  }
  boards.UnplugAll();
  if (!options.registry.empty() && !host.SaveRegistry(options.registry, &error)) {
    std::fprintf(stderr, "kshost: saving %s: %s\n", options.registry.c_str(), error.c_str());
    return 1;
  }
  Print("kshost: stopped");
  return 0;
}
