// The stream parser's fuzz bodies, shared by the libFuzzer targets and the corpus
// replays: the fast sync search against the probe (differential), and ParseStream
// over any bytes cut anywhere, into doubles that check the write contract.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "driver/source/avs_capture/stream_parser.h"
#include "tests/driver/test_stream_parser_support.h"

namespace streamfuzz {

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "stream fuzz: %s\n", what);
  std::abort();
}

// The whole input, and every suffix and prefix near its ends, searched both ways.
inline int SyncDifferential(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<UCHAR> b(data, data + size);  // exact-size copy: a read past it shows under ASan
  const ULONG n = static_cast<ULONG>(size);
  for (ULONG cut = 0; cut <= n && cut < 8; ++cut) {
    for (ULONG from : {cut, ULONG{0}}) {
      ULONG len = from == 0 ? n - cut : n - from;
      std::vector<UCHAR> piece(b.begin() + from, b.begin() + from + len);
      ULONG fast = 0, ref = 0;
      UCHAR mf = FindStreamSync(piece.data(), len, &fast);
      UCHAR mr = streamtest::ReferenceFindStreamSync(piece.data(), len, &ref);
      if (mf != mr || fast != ref) Fail("FindStreamSync differs from the probe");
    }
  }
  return 0;
}

// Byte 0: format (bit 0 interlaced frame size halves, bit 1 RGB bottom-up); bytes 1-2:
// frame size; byte 3: seed of the transfer cuts (1 to 64 bytes, or 16384 bytes when
// bit 7 is set). The rest is the stream, parsed once whole and once cut.
inline int ParseAnything(const uint8_t* data, size_t size) {
  if (size < 4 || size > (1u << 20)) return 0;
  const ULONG frameSize = ((ULONG{data[1]} << 8) | data[2]) + 1;
  const ULONG topDown = (data[0] & 2) ? 0 : 1;
  std::vector<UCHAR> stream(data + 4, data + size);
  std::vector<size_t> cuts;
  uint32_t seed = data[3];
  for (size_t at = 0;;) {
    seed = seed * 1103515245u + 12345u;
    at += (data[3] & 0x80) ? 16384 : 1 + (seed >> 16) % 64;
    if (at >= stream.size()) break;
    cuts.push_back(at);
  }
  for (const auto& c : {std::vector<size_t>{}, cuts}) {
    streamtest::ParseResult r = streamtest::Parse(stream, c, frameSize, topDown, 48000);
    if (!r.violation.empty()) Fail(r.violation.c_str());
    size_t video = 0;
    for (const auto& blk : r.closed) video += blk.bytes.size();
    if (video + r.audio.size() > stream.size()) Fail("more bytes handed on than the stream holds");
  }
  return 0;
}

}  // namespace streamfuzz
