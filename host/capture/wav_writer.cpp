#include "host/capture/wav_writer.h"

#include <cstring>

namespace kxcapture {
namespace {

constexpr size_t kHeaderBytes = 44;
constexpr uint64_t kMaxData = 0xFFFFFFFFull - (kHeaderBytes - 8);

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

}  // namespace

bool WavWriter::Open(const std::string& path, uint32_t rate, uint16_t channels, uint16_t bitsPerSample,
                     std::string* error) {
  if (rate == 0 || channels == 0 || bitsPerSample == 0 || bitsPerSample % 8 != 0) {
    *error = "cannot write PCM of " + std::to_string(channels) + " channels, " + std::to_string(bitsPerSample) +
             " bits at " + std::to_string(rate) + " Hz";
    return false;
  }
  if (!file_.Open(path, error)) return false;
  blockAlign_ = channels * (bitsPerSample / 8u);
  uint8_t h[kHeaderBytes];
  std::memcpy(h, "RIFF\0\0\0\0WAVEfmt ", 16);
  Put32(h + 4, kHeaderBytes - 8);  // what an empty file holds, until the sound comes
  Put32(h + 16, 16);
  Put16(h + 20, 1);  // PCM
  Put16(h + 22, channels);
  Put32(h + 24, rate);
  Put32(h + 28, rate * blockAlign_);
  Put16(h + 32, blockAlign_);
  Put16(h + 34, bitsPerSample);
  std::memcpy(h + 36, "data\0\0\0\0", 8);
  data_ = 0;
  stated_ = 0;
  secondBytes_ = rate * blockAlign_;
  return file_.Write(h, sizeof(h));
}

bool WavWriter::Write(const void* samples, size_t bytes) {
  if (bytes > kMaxData - data_) return false;
  if (!file_.Write(samples, bytes)) return false;
  data_ += bytes;
  // The header keeps up with the sound to within a second, so that a file cut short
  // (its capture killed, the power gone) opens with all but its last second.
  return data_ - stated_ < secondBytes_ || StateSizes();
}

bool WavWriter::StateSizes() {
  // Whole sample frames, an even count of bytes (no pad byte is there yet).
  uint64_t data = data_ - data_ % blockAlign_;
  if (data % 2 != 0) data -= blockAlign_;
  uint8_t size[4];
  Put32(size, static_cast<uint32_t>(kHeaderBytes - 8 + data));
  if (!file_.WriteAt(4, size, 4)) return false;
  Put32(size, static_cast<uint32_t>(data));
  if (!file_.WriteAt(40, size, 4)) return false;
  stated_ = data;
  return true;
}

bool WavWriter::Truncate(uint64_t bytes) {
  if (bytes >= data_) return true;
  if (file_.failed()) return false;  // a failed file is cut by Finish, which says why
  if (!file_.is_open() || !file_.Salvage(kHeaderBytes + bytes)) return false;
  data_ = bytes;
  // The header never says more than the file holds.
  return stated_ <= data_ || StateSizes();
}

bool WavWriter::Finish(std::string* error) {
  std::string why;
  if (file_.failed()) {
    why = "writing " + file_.path() + " failed: " + file_.failure();
    // The whole sample frames that reached the file, an even count of bytes so no pad
    // byte needs room.
    uint64_t data = file_.size() > kHeaderBytes ? file_.size() - kHeaderBytes : 0;
    data -= data % (blockAlign_ ? blockAlign_ : 1);
    if (data % 2 != 0) data -= blockAlign_;
    if (file_.size() < kHeaderBytes || !file_.Salvage(kHeaderBytes + data)) {
      file_.Discard();
      *error = why;
      return false;
    }
    data_ = data;
  }
  uint8_t size[4];
  // The data chunk is padded to an even length, as RIFF chunks are.
  if (data_ % 2 != 0) {
    const uint8_t pad = 0;
    if (!file_.Write(&pad, 1)) return file_.Commit(error);
  }
  Put32(size, static_cast<uint32_t>(kHeaderBytes - 8 + data_ + data_ % 2));
  bool ok = file_.WriteAt(4, size, 4);
  Put32(size, static_cast<uint32_t>(data_));
  ok = ok && file_.WriteAt(40, size, 4);
  // A failed write leaves the file failed, and Commit then removes it.
  ok = file_.Commit(error) && ok;
  if (ok && !why.empty()) *error = why;
  return ok;
}

}  // namespace kxcapture
