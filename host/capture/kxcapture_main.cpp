// kxcapture: captures video and audio from a capture device that kshost serves, to
// capture.y4m, capture.wav and frame-0001.png in a folder (or to nothing, --null).
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/capture/capture_client.h"
#include "host/capture/capture_formats.h"
#include "platform/wire/protocol.h"

namespace {

const char kUsage[] =
    "usage: kxcapture [options]\n"
    "  --list              print the capture devices with their pins and formats, and\n"
    "                      their crossbar's inputs and current route\n"
    "  --device NAME       the device by its name (or a part of it only one has);\n"
    "                      default the first\n"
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
    "  --replay FILE       the board plays this recorded stream (raw bytes of its\n"
    "                      stream pipe) instead of its own picture\n"
    "  --socket PATH       kshost's socket (default $KSHOST_SOCKET, else kshost's default for this user)\n"
    "  --quiet             no progress line\n";

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
  kxcapture::Options options;
  options.socket = kx::wire::DefaultSocketPath();
  if (const char* image = std::getenv("KX_IMAGE_NAME"); image && *image) options.imageName = image;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto bad = [&](const char* why) {
      std::fprintf(stderr, "kxcapture: %s %s\n%s", arg.c_str(), why, kUsage);
      return 2;
    };
    bool takesValue = arg == "--device" || arg == "--input" || arg == "--size" || arg == "--fps" || arg == "--seconds" || arg == "--wait" ||
                      arg == "--out" || arg == "--replay" || arg == "--socket";
    // A value never starts with "--": that is the next option, and the value is missing.
    if (takesValue && (!value || std::strncmp(value, "--", 2) == 0)) return bad("needs a value");
    if (takesValue) ++i;
    if (arg == "--list") {
      list = true;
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
      if (!*value) {
        std::fprintf(stderr, "kxcapture: --out needs a folder, not an empty path\n");
        return 2;
      }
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
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return bad("is not an option");
    }
  }
  if (list) return kxcapture::ListDevices(options);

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
