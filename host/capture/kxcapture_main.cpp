// kxcapture: captures video and audio from a capture device that kshost serves, to
// capture.y4m, capture.wav and frame-0001.png in a folder (or to nothing, --null).
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/capture/capture_client.h"
#include "host/capture/capture_formats.h"
#include "platform/wire/protocol.h"

namespace {

const char kUsage[] =
    "usage: kxcapture [options]\n"
    "  --list              print the capture devices with their pins and formats, and\n"
    "                      their crossbar's inputs and current route\n"
    "  --takes MODE[,MODE...]\n"
    "                      for each mode (WxH{p|i}RATE as kshost --modes writes it:\n"
    "                      1440x900p75, 1920x1080i60) whether the device's video pin\n"
    "                      takes it, asked as a capture of a source in that mode asks\n"
    "                      (woven frames of an interlaced one at half its rate): one\n"
    "                      line a mode, \"MODE taken\" or \"MODE refused\"\n"
    "  --device NAME       the device by the number --list gives it, its instance id\n"
    "                      or interface path, or its name (or a part of it only one\n"
    "                      has); default the first\n"
    "  --input KIND        the video input the crossbar routes: hdmi (default),\n"
    "                      component or vga (with that input's audio); none: no\n"
    "                      source, the device's no-signal picture is what is wanted\n"
    "  --force-route       route the input even while another capture holds the\n"
    "                      device (that capture's input switches)\n"
    "  --size WxH          picture size (default: the input's, else the pin's first)\n"
    "  --fps N             frames per second, e.g. 60 or 59.94 (default: the input's,\n"
    "                      else the format's own); below the input's rate the file\n"
    "                      keeps one frame per period of N\n"
    "  --seconds N         how long to capture (default 5)\n"
    "  --wait N            seconds to wait for the device to report its input signal\n"
    "                      before capturing (default 10; 0 does not wait)\n"
    "  --out DIR           where the files go (default .): capture.y4m, capture.wav,\n"
    "                      frame-0001.png\n"
    "  --null              capture and count, write nothing\n"
    "  --replay FILE       the board plays this recorded stream instead of its own\n"
    "                      picture: the raw bytes of its stream pipe, video blocks\n"
    "                      each followed by its audio block (sim/stream_format.h);\n"
    "                      sim::StreamGenerator writes them (a program reading it\n"
    "                      into a file, as tests/host/test_capture_e2e.cpp does)\n"
    "  --socket PATH       kshost's socket (default $KSHOST_SOCKET, else kshost's default for this user)\n"
    "  --quiet             no progress line\n"
    "  --check             check the options and end (scripts/capture does before it\n"
    "                      starts kshost)\n";

// Why `path` cannot hold the files, or null: it is there and no folder, or its
// parent folder is not there to make it in.
const char* OutFolderProblem(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? nullptr : "is not a folder";
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  if (::stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return nullptr;
  return "is no folder, and the folder to make it in is not there";
}

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
  kxcapture::Options options;
  options.socket = kx::wire::DefaultSocketPath();
  if (const char* image = std::getenv("KX_IMAGE_NAME"); image && *image) options.imageName = image;
  bool list = false;
  std::vector<kxcapture::VideoMode> takes;  // --takes
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // One line: the option, what is wrong with it (the value as typed, once taken) and
    // where the options are listed.
    const char* typed = nullptr;
    auto bad = [&](const char* why) {
      const std::string given = typed ? std::string(", not \"") + typed + "\"" : "";
      std::fprintf(stderr, "kxcapture: %s %s%s (--help lists the options)\n", arg.c_str(), why, given.c_str());
      return 2;
    };
    bool takesValue = arg == "--device" || arg == "--input" || arg == "--size" || arg == "--fps" || arg == "--seconds" || arg == "--wait" ||
                      arg == "--out" || arg == "--replay" || arg == "--socket" ||
                      arg == "--takes";
    // A value never starts with "--": that is the next option, and the value is missing.
    if (takesValue && (!value || std::strncmp(value, "--", 2) == 0)) return bad("needs a value");
    if (takesValue) {
      ++i;
      typed = value;
    }
    if (arg == "--list") {
      list = true;
    } else if (arg == "--takes") {
      takes.clear();
      const std::string modes = value;
      for (size_t from = 0; from <= modes.size();) {
        const size_t comma = std::min(modes.find(',', from), modes.size());
        kxcapture::VideoMode mode;
        if (!kxcapture::ParseMode(modes.substr(from, comma - from), &mode)) {
          return bad("takes modes WxH{p|i}RATE with a rate from 1 to 240, a comma between them (1440x900p75,1920x1080i60)");
        }
        takes.push_back(mode);
        from = comma + 1;
      }
    } else if (arg == "--device") {
      options.device = value;
    } else if (arg == "--input") {
      if (std::strcmp(value, "none") == 0) {
        options.inputNone = true;
      } else if (!kxcapture::ParseVideoInput(value, &options.input)) {
        return bad("takes hdmi, component, vga or none");
      } else {
        options.inputGiven = true;
      }
    } else if (arg == "--size") {
      if (!kxcapture::ParseSize(value, &options.width, &options.height)) return bad("takes WxH, e.g. 1920x1080");
    } else if (arg == "--fps") {
      if (!kxcapture::ParseDecimal(value, 1, 240, &options.fps)) return bad("takes a decimal number from 1 to 240");
    } else if (arg == "--seconds") {
      if (!kxcapture::ParseDecimal(value, 0.01, 24 * 3600, &options.seconds)) {
        return bad("takes a positive decimal number (at most 86400)");
      }
    } else if (arg == "--wait") {
      if (!kxcapture::ParseDecimal(value, 0, 600, &options.waitSeconds)) return bad("takes a decimal number from 0 to 600");
    } else if (arg == "--out") {
      // An empty path would put the files in the root folder.
      if (!*value) return bad("needs a folder");
      options.outDir = value;
    } else if (arg == "--force-route") {
      options.forceRoute = true;
    } else if (arg == "--null") {
      options.discard = true;
    } else if (arg == "--replay") {
      options.replay = value;
    } else if (arg == "--socket") {
      options.socket = value;
    } else if (arg == "--quiet") {
      options.progress = false;
    } else if (arg == "--check") {
      check = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return bad("is not an option");
    }
  }
  // The files' folder is made when the capture starts (one level): it must be a folder
  // or a name in one.
  if (list && !takes.empty()) {
    std::fprintf(stderr, "kxcapture: --list and --takes ask one at a time (--help lists the options)\n");
    return 2;
  }
  if (!list && takes.empty() && !options.discard) {
    if (const char* why = OutFolderProblem(options.outDir)) {
      std::fprintf(stderr, "kxcapture: --out takes a folder: %s %s (--help lists the options)\n",
                   options.outDir.c_str(), why);
      return 2;
    }
  }
  if (check) return 0;
  if (list) return kxcapture::ListDevices(options);
  if (!takes.empty()) return kxcapture::ListTaken(options, takes);

  // Ctrl-C, a closed terminal (SIGHUP), kill's default SIGTERM, a timer's SIGALRM
  // (`timeout -s ALRM`, an alarm set before exec) and the user signals end the capture
  // early; the files then hold what came. A file-size limit makes a write fail like a
  // full disk instead of killing the process.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  for (int signal : {SIGINT, SIGHUP, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2}) sigaction(signal, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  return kxcapture::Capture(options, g_stop);
}
