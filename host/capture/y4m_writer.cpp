#include "host/capture/y4m_writer.h"

#include <cstdio>

#include "host/capture/picture.h"

namespace kxcapture {

bool Y4mWriter::Open(const std::string& path, uint32_t width, uint32_t height, uint32_t rateNum, uint32_t rateDen,
                     bool interlaced, std::string* error) {
  if (width == 0 || width % 2 != 0 || height == 0 || rateNum == 0 || rateDen == 0) {
    *error = "cannot write a " + std::to_string(width) + "x" + std::to_string(height) + " 4:2:2 video file";
    return false;
  }
  if (!file_.Open(path, error)) return false;
  char header[128];
  int n = std::snprintf(header, sizeof(header), "YUV4MPEG2 W%u H%u F%u:%u I%c A1:1 C422\n", width, height, rateNum,
                        rateDen, interlaced ? 't' : 'p');
  width_ = width;
  height_ = height;
  planes_.resize(size_t{width} * height * 2);
  frames_ = 0;
  return file_.Write(header, static_cast<size_t>(n));
}

bool Y4mWriter::WriteYuy2(const uint8_t* frame, size_t stride) {
  if (!file_.is_open() || stride < size_t{width_} * 2) return false;
  const size_t luma = size_t{width_} * height_;
  uint8_t* y = planes_.data();
  Yuy2ToPlanar422(frame, stride, width_, height_, y, y + luma, y + luma + luma / 2);
  static const char kFrame[] = "FRAME\n";
  if (!file_.Write(kFrame, sizeof(kFrame) - 1) || !file_.Write(planes_.data(), planes_.size())) return false;
  ++frames_;
  return true;
}

bool Y4mWriter::Finish(std::string* error) { return file_.Commit(error); }

}  // namespace kxcapture
