// Feeds arbitrary bytes to kshost's request decoder and, through a session, to the
// class driver's property dispatch with the test minidriver behind it.
//
// Input: one flags byte, then chunks of [mode byte][16-bit length][message bytes].
// Flags bit 0 makes the session privileged; bit 1 opens every capture interface of
// the device first (handles 1, 2, ...), so property requests reach a filter at once;
// bit 2 opens them as the host for which the test filter's input pin is optional,
// so its video pin can run.
// Mode bit 0 repairs the chunk's header (magic, version, payload length), so the
// mutations land in the payload; without it the header is taken as it is.
//
// After each input the session is gone: every filter, pin and frame pool must be
// closed and the layer's pool back where it was.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/server_session.h"
#include "platform/kernel/kx.h"
#include "tests/host/host_rig.h"
#include "tests/ks/testdriver/testdriver.h"

namespace {

// Never destroyed at exit: by then the main thread's record in the layer is gone, and
// taking the host down needs it. A rebuild (after a device control) destroys it.
kx::test::HostRig* g_rig = nullptr;

void StartRig() {
  g_rig = new kx::test::HostRig();
  std::string error;
  if (!g_rig->Start(&error)) {
    std::fprintf(stderr, "fuzz_server: %s\n", error.c_str());
    std::abort();
  }
}

uint16_t ChunkCode(const std::vector<uint8_t>& message) {
  uint16_t code = 0;
  if (message.size() >= offsetof(kx::wire::RequestHeader, sequence)) {
    std::memcpy(&code, message.data() + offsetof(kx::wire::RequestHeader, code), sizeof(code));
  }
  return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_rig) {
    kx::clock::UseVirtualTime();
    StartRig();
  }
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  size_t at = 1;
  bool touchedDevices = false;
  int64_t poolBefore = kx::pool::LiveTotal();
  {
    kx::host::SessionOptions options;
    options.privileged = (flags & 1) != 0;
    options.maxWaitMs = 0;  // nothing moves in virtual time while a request waits
    // KX_FUZZ_TRACE=1 shows what each request of an input came to.
    if (std::getenv("KX_FUZZ_TRACE")) options.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    kx::host::Session session(g_rig->host(), options);
    if (flags & 2) g_rig->OpenAll(&session, (flags & 4) ? TESTDRV_OPTIONAL_INPUT_HOST ".exe" : "capture.exe");
    while (size - at >= 3) {
      uint8_t mode = data[at];
      size_t length = data[at + 1] | size_t{data[at + 2]} << 8;
      at += 3;
      length = std::min(length, size - at);
      std::vector<uint8_t> message(data + at, data + at + length);
      at += length;
      if ((mode & 1) && message.size() >= sizeof(kx::wire::RequestHeader)) {
        kx::wire::RequestHeader header;
        std::memcpy(&header, message.data(), sizeof(header));
        header.magic = kx::wire::kMagic;
        header.version = kx::wire::kVersion;
        header.payloadLength = static_cast<uint32_t>(message.size() - sizeof(header));
        std::memcpy(message.data(), &header, sizeof(header));
      }
      if (ChunkCode(message) == static_cast<uint16_t>(kx::wire::Code::DeviceControl)) touchedDevices = true;
      int fd = -1;
      session.Handle(message, &fd);
      if (fd >= 0) ::close(fd);
    }
  }
  // A device control may have stopped or removed the device: the next input gets a
  // fresh host. Otherwise nothing the session did may stay behind.
  if (touchedDevices && (flags & 1)) {
    delete g_rig;
    StartRig();
  } else if (kx::pool::LiveTotal() != poolBefore) {
    std::fprintf(stderr, "fuzz_server: pool not back after the session:\n%s", kx::pool::LiveReport().c_str());
    std::abort();
  }
  return 0;
}
