// The audio file: RIFF WAVE, PCM. The header's sizes are written when the file is
// finished, so until then it carries none and is kept under its temporary name.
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
  bool Finish(std::string* error);
  uint64_t dataBytes() const { return data_; }
  uint32_t blockAlign() const { return blockAlign_; }

 private:
  OutputFile file_;
  uint64_t data_ = 0;
  uint32_t blockAlign_ = 0;
};

}  // namespace kxcapture
