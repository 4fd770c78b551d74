// libFuzzer target: the HDMI transmitter's EDID parse on any bytes. The input is a
// byte of failing-block bits (bit n: block n cannot be read) and then the display's
// blocks, 128 bytes each; a last partial block cannot be read. Every block the parse
// sees is a heap copy of exactly 128 bytes, so a read past it is a sanitizer error.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/source/avs_capture/chips/it6613.h"

namespace {

struct Display {
  const uint8_t* bytes;
  size_t size;
  uint8_t failing;
  ULONG reads;
};

ULONG ReadBlock(PVOID context, ULONG n, PUCHAR buffer) {
  Display* d = static_cast<Display*>(context);
  ++d->reads;
  if (n < 8 && (d->failing >> n & 1)) return 0;
  if ((n + 1) * kEdidBlockBytes > d->size) return 0;
  memcpy(buffer, d->bytes + n * kEdidBlockBytes, kEdidBlockBytes);
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Display display{data + 1, size - 1, data[0], 0};

  std::unique_ptr<UCHAR[]> block(new UCHAR[kEdidBlockBytes]);
  for (size_t at = 0; at + kEdidBlockBytes <= display.size; at += kEdidBlockBytes) {
    memcpy(block.get(), display.bytes + at, kEdidBlockBytes);
    It6613SinkInfo sink{};
    It6613EdidBaseValid(block.get());
    It6613ParseCeaExtension(block.get(), &sink);
    if (sink.DeepColourBits & ~0x70) abort();
  }

  It6613SinkInfo sink{};
  It6613ReadSinkEdid(ReadBlock, &display, block.get(), &sink);
  // The base block and at most four extensions; HDMI only with the HDMI identifier.
  if (display.reads > 1 + kIt6613MaxExtensions) abort();
  if ((sink.Flags & kSinkFlagHdmi) && sink.VendorId != kHdmiIeeeOui) abort();
  if (sink.Flags & ~kSinkFlagHdmi) abort();

  // The measured-rate arithmetic on the first bytes as figures.
  if (size >= 17) {
    ULONGLONG tmds;
    ULONG n, cts;
    memcpy(&tmds, data + 1, sizeof(tmds));
    memcpy(&n, data + 9, sizeof(n));
    memcpy(&cts, data + 13, sizeof(cts));
    const UCHAR code = It6613RateCodeFromCts(tmds, n & 0xFFFFF, cts & 0xFFFFF);
    if (code != kIt6613NoRate && code > 14) abort();
  }
  return 0;
}
