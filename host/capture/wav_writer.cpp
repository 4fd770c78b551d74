#include "host/capture/wav_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
uint32_t Get16(const uint8_t* p) { return p[0] | p[1] << 8u; }
uint32_t Get32(const uint8_t* p) { return Get16(p) | Get16(p + 2) << 16u; }

// The whole sample frames of `bytes`, an even count of bytes so no pad byte needs room.
uint64_t WholeFrames(uint64_t bytes, uint32_t blockAlign) {
  if (blockAlign == 0) return 0;
  bytes -= bytes % blockAlign;
  return bytes % 2 != 0 ? bytes - blockAlign : bytes;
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
  // No pad byte is there yet.
  const uint64_t data = WholeFrames(data_, blockAlign_);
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
    // The whole sample frames that reached the file.
    const uint64_t data = WholeFrames(file_.size() > kHeaderBytes ? file_.size() - kHeaderBytes : 0, blockAlign_);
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

Mended WavWriter::MendPart(int fd) {
  struct stat info;
  uint8_t h[kHeaderBytes];
  if (::fstat(fd, &info) != 0 || info.st_size < 0) return Mended::Failed;
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size < kHeaderBytes) return Mended::Empty;
  if (::pread(fd, h, sizeof(h), 0) != static_cast<ssize_t>(sizeof(h))) return Mended::Failed;
  // The header Open writes: PCM, its block and byte rate agreeing with its format.
  const uint32_t channels = Get16(h + 22), rate = Get32(h + 24), blockAlign = Get16(h + 32), bits = Get16(h + 34);
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVEfmt ", 8) != 0 || Get32(h + 16) != 16 ||
      Get16(h + 20) != 1 || channels == 0 || rate == 0 || bits == 0 || bits % 8 != 0 ||
      blockAlign != channels * (bits / 8) || Get32(h + 28) != uint64_t{rate} * blockAlign ||
      std::memcmp(h + 36, "data", 4) != 0) {
    return Mended::Empty;
  }
  const uint64_t data = WholeFrames(std::min(size - kHeaderBytes, kMaxData), blockAlign);
  if (data == 0) return Mended::Empty;
  uint8_t sizes[4];
  Put32(sizes, static_cast<uint32_t>(kHeaderBytes - 8 + data));
  if (::ftruncate(fd, static_cast<off_t>(kHeaderBytes + data)) != 0 || ::pwrite(fd, sizes, 4, 4) != 4) {
    return Mended::Failed;
  }
  Put32(sizes, static_cast<uint32_t>(data));
  return ::pwrite(fd, sizes, 4, 40) == 4 ? Mended::Whole : Mended::Failed;
}

}  // namespace kxcapture
