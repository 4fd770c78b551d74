/*
 * Writes YUV4MPEG2 video with 4:2:2 planar frames converted from YUY2, and mends a partial file
 * left by an interrupted capture. Open is Create followed by SetRate. Create opens the file and
 * sizes frame_, a reused buffer that already holds the frame marker. SetRate writes the stream
 * header once; its length in headerBytes_ serves later calls both as the "header written" flag and
 * as the offset of frame 0. Every frame is the same size, so Truncate, Finish and MendPart find
 * frame boundaries by multiplication alone. haveLast_ tracks whether frame_ still matches the
 * file's last frame, which RepeatLast relies on.
 */
#include "host/capture/y4m_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/capture/picture.h"

namespace kxcapture {
namespace {

// What starts every frame, before its planes.
constexpr char kFrameHeader[] = "FRAME\n";
// sizeof counts the terminating NUL, so subtracting one leaves the 6 bytes the file holds.
constexpr size_t kFrameHeaderBytes = sizeof(kFrameHeader) - 1;
// The longest stream header this writer makes, and more.
constexpr size_t kMaxHeaderBytes = 256;
constexpr uint32_t kMaxSide = 65535;

// The size of a frame of the stream header `line` (without its line end), when it is
// one of this writer's (4:2:2, an even width); 0 when not.
uint64_t FrameBytesOf(const std::string& line) {
  const std::string magic = "YUV4MPEG2 ";
  if (line.compare(0, magic.size(), magic) != 0) return 0;
  unsigned long width = 0, height = 0;
  bool planar422 = false;
  for (size_t at = magic.size(); at < line.size();) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    const std::string token = line.substr(at, end - at);
    at = end + 1;
    // A bare letter has no value to read, and an empty token from doubled spaces is skipped here
    // too.
    if (token.size() < 2) continue;
    char* rest = nullptr;
    if (token[0] == 'W') width = std::strtoul(token.c_str() + 1, &rest, 10);
    if (token[0] == 'H') height = std::strtoul(token.c_str() + 1, &rest, 10);
    // strtoul leaves rest at the first non-digit, so a W or H with trailing characters, like
    // "W720x", rejects the whole line.
    if ((token[0] == 'W' || token[0] == 'H') && *rest != '\0') return 0;
    if (token[0] == 'C') planar422 = token == "C422";
  }
  if (width == 0 || width % 2 != 0 || width > kMaxSide || height == 0 || height > kMaxSide || !planar422) return 0;
  // W720 H480 gives 6 + 720 * 480 * 2 = 691206 bytes: a luma plane of width * height plus two
  // chroma planes of width / 2 * height each.
  return kFrameHeaderBytes + uint64_t{width} * height * 2;
}

}  // namespace

bool Y4mWriter::Open(const std::string& path, uint32_t width, uint32_t height, uint32_t rateNum, uint32_t rateDen,
                     bool interlaced, std::string* error) {
  if (rateNum == 0 || rateDen == 0) {
    *error = "cannot write a video file without a frame rate";
    return false;
  }
  if (!Create(path, width, height, interlaced, error)) return false;
  if (!SetRate(rateNum, rateDen)) {
    *error = "writing " + path + " failed: " + file_.failure();
    file_.Discard();
    return false;
  }
  return true;
}

bool Y4mWriter::Create(const std::string& path, uint32_t width, uint32_t height, bool interlaced, std::string* error) {
  if (width == 0 || width % 2 != 0 || height == 0) {
    *error = "cannot write a " + std::to_string(width) + "x" + std::to_string(height) + " 4:2:2 video file";
    return false;
  }
  if (!file_.Open(path, error)) return false;
  width_ = width;
  height_ = height;
  interlaced_ = interlaced;
  headerBytes_ = 0;
  // A frame goes out in one write: its header, then its planes.
  frame_.resize(kFrameHeaderBytes + size_t{width} * height * 2);
  std::memcpy(frame_.data(), kFrameHeader, kFrameHeaderBytes);
  frames_ = 0;
  haveLast_ = false;
  return true;
}

bool Y4mWriter::SetRate(uint32_t rateNum, uint32_t rateDen) {
  // A positive headerBytes_ means the header is already out; a second header would land inside the
  // stream.
  if (!file_.is_open() || headerBytes_ > 0 || rateNum == 0 || rateDen == 0) return false;
  char header[128];
  // 720x480 at 30000:1001 progressive gives "YUV4MPEG2 W720 H480 F30000:1001 Ip A1:1 C422\n", 45
  // bytes; 128 leaves room for ten-digit values in all four numeric fields.
  int n = std::snprintf(header, sizeof(header), "YUV4MPEG2 W%u H%u F%u:%u I%c A1:1 C422\n", width_, height_, rateNum,
                        rateDen, interlaced_ ? 't' : 'p');
  if (!file_.Write(header, static_cast<size_t>(n))) return false;
  headerBytes_ = static_cast<uint64_t>(n);
  return true;
}

bool Y4mWriter::WriteYuy2(const uint8_t* frame, size_t stride) {
  // The stride must cover a full line at 2 bytes per pixel; source lines may be padded past that.
  if (!file_.is_open() || headerBytes_ == 0 || stride < size_t{width_} * 2) return false;
  const size_t luma = size_t{width_} * height_;
  uint8_t* y = frame_.data() + kFrameHeaderBytes;
  // The planes follow the marker in Y, U, V order: U starts at luma and V at luma + luma / 2,
  // because each chroma plane is half the luma size.
  Yuy2ToPlanar422(frame, stride, width_, height_, y, y + luma, y + luma + luma / 2);
  // Cleared before the write, so that if the write fails RepeatLast refuses, since frame_ may no
  // longer match the file's last frame.
  haveLast_ = false;
  if (!file_.Write(frame_.data(), frame_.size())) return false;
  ++frames_;
  haveLast_ = true;
  return true;
}

bool Y4mWriter::RepeatLast() {
  if (!file_.is_open() || frames_ == 0 || !haveLast_) return false;
  if (!file_.Write(frame_.data(), frame_.size())) return false;
  ++frames_;
  return true;
}

bool Y4mWriter::Truncate(uint64_t frames) {
  if (frames >= frames_) return true;
  if (file_.failed()) return false;  // a failed file is cut by Finish, which says why
  // The file keeps its header plus `frames` whole frames; 2 frames of 691206 bytes after a 45-byte
  // header give 1382457 bytes.
  if (!file_.is_open() || headerBytes_ == 0 || !file_.Salvage(headerBytes_ + frames * uint64_t{frame_.size()})) {
    return false;
  }
  frames_ = frames;
  // The cut may have removed the frame that frame_ holds, so RepeatLast needs a new WriteYuy2
  // first.
  haveLast_ = false;
  return true;
}

bool Y4mWriter::Finish(std::string* error) {
  if (!file_.failed()) return file_.Commit(error);
  // Cut short: keep the header and the frames that went in whole.
  const std::string why = "writing " + file_.path() + " failed: " + file_.failure();
  // frames_ counts only writes that succeeded, so this length leaves out a frame whose write
  // failed partway.
  const uint64_t whole = headerBytes_ + frames_ * uint64_t{frame_.size()};
  std::string committed;
  // With headerBytes_ at 0 no readable stream was written, so there is nothing to keep.
  if (headerBytes_ == 0 || !file_.Salvage(whole) || !file_.Commit(&committed)) {
    file_.Discard();
    *error = committed.empty() ? why : why + "; " + committed;
    return false;
  }
  *error = why;
  return true;
}

Mended Y4mWriter::MendPart(int fd) {
  struct stat info;
  char head[kMaxHeaderBytes];
  if (::fstat(fd, &info) != 0 || info.st_size < 0) return Mended::Failed;
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  // At most kMaxHeaderBytes are read, so a header line longer than that is treated like one that
  // was cut off.
  const ssize_t n = ::pread(fd, head, static_cast<size_t>(std::min<uint64_t>(size, sizeof(head))), 0);
  if (n < 0) return Mended::Failed;
  const char* end = static_cast<const char*>(std::memchr(head, '\n', static_cast<size_t>(n)));
  if (!end) return Mended::Empty;  // the header was cut off
  // The header length includes its newline, which is where frame 0 begins.
  const uint64_t headerBytes = static_cast<uint64_t>(end - head) + 1;
  const uint64_t frameBytes = FrameBytesOf(std::string(static_cast<const char*>(head), end));
  if (frameBytes == 0) return Mended::Empty;
  // Each frame from its start: one whose start a power cut left unwritten (zeros) ends
  // the file there, with all after it.
  const uint64_t whole = (size - headerBytes) / frameBytes;
  uint64_t frames = 0;
  for (; frames < whole; ++frames) {
    char start[kFrameHeaderBytes];
    const ssize_t got = ::pread(fd, start, sizeof(start), static_cast<off_t>(headerBytes + frames * frameBytes));
    if (got < 0) return Mended::Failed;
    // A short read, or a start other than "FRAME\n", ends the count; the frames before it are
    // kept.
    if (static_cast<size_t>(got) != sizeof(start) || std::memcmp(start, kFrameHeader, sizeof(start)) != 0) break;
  }
  // When no frame is whole the file is left uncut and the caller gets Empty.
  if (frames == 0) return Mended::Empty;
  if (::ftruncate(fd, static_cast<off_t>(headerBytes + frames * frameBytes)) != 0) return Mended::Failed;
  return Mended::Whole;
}

}  // namespace kxcapture
