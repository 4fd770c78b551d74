// The audio file: RIFF WAVE, PCM. While it is written (under its temporary name) the
// header's sizes keep up with the sound to within a second, and Finish makes them
// exact. A write that fails (a full disk) fails the file; Finish then keeps the whole
// sample frames that went in, with the header's sizes saying so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/capture/output_file.h"

namespace kxcapture {

class WavWriter {
 public:
  bool Open(const std::string& path, uint32_t rate, uint16_t channels, uint16_t bitsPerSample, std::string* error);
  // Appends sample bytes; false when the file would pass the 4 GiB a WAVE file can say.
  bool Write(const void* samples, size_t bytes);
  // Keeps the first `bytes` of sample data and cuts the rest; false when the file
  // could not be cut.
  bool Truncate(uint64_t bytes);
  // After a failed write: keeps what went in, says why in `error`, and returns true;
  // false when nothing could be kept.
  bool Finish(std::string* error);
  void Discard() { file_.Discard(); }
  // Mends the part of a capture that did not end (KeepInterruptedParts): keeps the
  // whole sample frames it holds and makes the header's sizes say so. Empty without a
  // PCM header of this writer's or a whole sample frame.
  static Mended MendPart(int fd);
  bool failed() const { return file_.failed(); }
  std::string failure() const { return file_.failure(); }
  uint64_t dataBytes() const { return data_; }
  uint32_t blockAlign() const { return blockAlign_; }

 private:
  // Writes the sizes of what the file holds into the header.
  bool StateSizes();

  OutputFile file_;
  uint64_t data_ = 0;
  uint64_t stated_ = 0;  // the sample bytes the header says
  uint32_t blockAlign_ = 0;
  uint32_t secondBytes_ = 0;
};

}  // namespace kxcapture
