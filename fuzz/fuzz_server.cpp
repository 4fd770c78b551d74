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
// Device 1 in a device or board control is the rig's device, whatever id a restore
// (below) gave it; that id in turn names device 1, which is gone.
//
// After each input the session is gone: every filter, pin and frame pool must be
// closed. The device is then restored (started, in D0, added again when removed)
// rather than the host built anew: a new host costs the time of dozens of inputs and
// leaves the input's allocations unbalanced, which makes libFuzzer run a leak check.
// Then the layer's pool must be back where it was.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/server_session.h"
#include "platform/kernel/kx.h"
#include "tests/host/host_rig.h"
#include "tests/ks/testdriver/testdriver.h"

namespace {

// Never destroyed at exit: by then the main thread's record in the layer is gone, and
// taking the host down needs it.
kx::test::HostRig* g_rig = nullptr;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_server: %s\n", what.c_str());
  std::abort();
}

uint16_t ChunkCode(const std::vector<uint8_t>& message) {
  uint16_t code = 0;
  if (message.size() >= offsetof(kx::wire::RequestHeader, sequence)) {
    std::memcpy(&code, message.data() + offsetof(kx::wire::RequestHeader, code), sizeof(code));
  }
  return code;
}

// Swaps device 1 and the rig's device id in a device or board control (both payloads
// start with the device).
void MapDevice(std::vector<uint8_t>* message) {
  using kx::wire::Code;
  uint16_t code = ChunkCode(*message);
  if (code != static_cast<uint16_t>(Code::DeviceControl) && code != static_cast<uint16_t>(Code::BoardControl)) return;
  constexpr size_t at = sizeof(kx::wire::RequestHeader);
  if (message->size() < at + sizeof(uint32_t)) return;
  uint32_t device;
  std::memcpy(&device, message->data() + at, sizeof(device));
  const uint32_t current = g_rig->device();
  if (device == 1) {
    device = current;
  } else if (device == current) {
    device = 1;
  }
  std::memcpy(message->data() + at, &device, sizeof(device));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_rig) {
    kx::clock::UseVirtualTime();
    g_rig = new kx::test::HostRig();
    std::string error;
    if (!g_rig->Start(&error)) Fail(error);
  }
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  size_t at = 1;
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
      MapDevice(&message);
      int fd = -1;
      session.Handle(message, &fd);
      if (fd >= 0) ::close(fd);
    }
  }
  std::string error;
  if (!g_rig->RestoreDevice(&error)) Fail(error);
  if (kx::pool::LiveTotal() != poolBefore) Fail("pool not back after the session:\n" + kx::pool::LiveReport());
  return 0;
}
