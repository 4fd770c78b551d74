// The video file: YUV4MPEG2 with 4:2:2 planar frames ("C422"), each frame split from
// the YUY2 the pin delivers. An interlaced capture (woven frames, top field first) is
// flagged in the stream header. A write that fails (a full disk) fails the file; its
// Finish then keeps the frames written whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/capture/output_file.h"

namespace kxcapture {

class Y4mWriter {
 public:
  // `width` even and both sides nonzero; the rate is frames per second as num / den.
  bool Open(const std::string& path, uint32_t width, uint32_t height, uint32_t rateNum, uint32_t rateDen,
            bool interlaced, std::string* error);
  // The same in two steps: the file first, its header (with the rate) once the rate
  // is known, before the first frame.
  bool Create(const std::string& path, uint32_t width, uint32_t height, bool interlaced, std::string* error);
  bool SetRate(uint32_t rateNum, uint32_t rateDen);
  // Whether the frames are woven from fields (top field first); until the header is
  // written.
  void SetInterlaced(bool interlaced) {
    if (headerBytes_ == 0) interlaced_ = interlaced;
  }
  // One YUY2 frame of the opened size, lines `stride` bytes apart.
  bool WriteYuy2(const uint8_t* frame, size_t stride);
  // The last frame written, once more; false before the first and after a Truncate.
  bool RepeatLast();
  // Keeps the first `frames` frames and cuts the rest (a capture that ends at an
  // earlier point than it wrote); false when the file could not be cut.
  bool Truncate(uint64_t frames);
  // Completes the file under its name (OutputFile::Commit). After a failed write the
  // file keeps its header and the frames written whole, and `error` says why it was
  // cut short; false only when not even that could be kept.
  bool Finish(std::string* error);
  // Mends the part of a capture that did not end (KeepInterruptedParts): cuts it to its
  // header and the frames after it that are whole, up to the first that is not (cut
  // off, or its start not there). Empty without a header of this writer's or a whole
  // frame.
  static Mended MendPart(int fd);

  uint64_t frames() const { return frames_; }
  bool failed() const { return file_.failed(); }
  std::string failure() const { return file_.failure(); }

 private:
  OutputFile file_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool interlaced_ = false;
  uint64_t headerBytes_ = 0;
  std::vector<uint8_t> frame_;  // "FRAME\n" and the planes, as the file takes them
  uint64_t frames_ = 0;
  bool haveLast_ = false;  // frame_ holds the last frame of the file
};

}  // namespace kxcapture
