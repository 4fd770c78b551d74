#include "host/capture/png_writer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "host/capture/output_file.h"

namespace kxcapture {
namespace {

constexpr uint32_t kMaxSide = 65535;
constexpr size_t kMaxStored = 65535;  // bytes one stored deflate block carries

const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

uint32_t Crc(const uint8_t* data, size_t bytes, uint32_t crc = 0) {
  const auto& table = CrcTable();
  crc = ~crc;
  for (size_t i = 0; i < bytes; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void PutBig32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

void Chunk(std::vector<uint8_t>* out, const char type[4], const std::vector<uint8_t>& data) {
  PutBig32(out, static_cast<uint32_t>(data.size()));
  size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data.begin(), data.end());
  PutBig32(out, Crc(out->data() + start, out->size() - start));
}

}  // namespace

std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, const uint8_t* rgb) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return {};
  // One IDAT chunk carries the image: its length must stay below 2^31.
  if ((uint64_t{width} * 3 + 1) * height > 0x7F000000u) return {};
  const size_t line = size_t{width} * 3;
  // The raw image: each line behind its filter byte (0, none).
  std::vector<uint8_t> raw;
  raw.reserve((line + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgb + y * line, rgb + (y + 1) * line);
  }

  std::vector<uint8_t> z;
  z.reserve(raw.size() + raw.size() / kMaxStored * 5 + 16);
  z.push_back(0x78);  // deflate, 32 KiB window
  z.push_back(0x01);  // check bits: 0x7801 is a multiple of 31
  uint32_t a = 1, b = 0;
  for (size_t at = 0; at < raw.size() || at == 0; at += kMaxStored) {
    const size_t n = std::min(kMaxStored, raw.size() - at);
    const bool last = at + n >= raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
    for (size_t i = at; i < at + n; ++i) {
      a = (a + raw[i]) % 65521;
      b = (b + a) % 65521;
    }
    if (last) break;
  }
  PutBig32(&z, (b << 16) | a);

  std::vector<uint8_t> header;
  PutBig32(&header, width);
  PutBig32(&header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, filter 0, no interlace

  static const uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> png(kSignature, kSignature + sizeof(kSignature));
  Chunk(&png, "IHDR", header);
  Chunk(&png, "IDAT", z);
  Chunk(&png, "IEND", {});
  return png;
}

bool WritePng(const std::string& path, uint32_t width, uint32_t height, const uint8_t* rgb, std::string* error) {
  std::vector<uint8_t> png = EncodePng(width, height, rgb);
  if (png.empty()) {
    *error = "cannot make a " + std::to_string(width) + "x" + std::to_string(height) + " picture";
    return false;
  }
  OutputFile file;
  if (!file.Open(path, error)) return false;
  file.Write(png.data(), png.size());
  return file.Commit(error);
}

}  // namespace kxcapture
