// A file that appears under its name only when it is complete: it is written under a
// hidden temporary name of its own beside the target (created new, never through a
// link) and renamed over the target at Commit, so an interrupted or failed capture
// never leaves a file that looks whole. Dropped without Commit, the temporary file
// is removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kxcapture {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file for `path`; false with `error` when it cannot.
  bool Open(const std::string& path, std::string* error);
  // Appends; false (and the file is then failed) when the write did not go through.
  bool Write(const void* data, size_t bytes);
  // Overwrites bytes already written (a header's sizes).
  bool WriteAt(uint64_t offset, const void* data, size_t bytes);
  // Flushes, closes and renames the file to its name. False with `error` when any
  // write failed or the rename did; the temporary file is then removed.
  bool Commit(std::string* error);
  // Closes and removes the temporary file.
  void Discard();

  bool is_open() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  std::string temp_;
  uint64_t size_ = 0;
  bool failed_ = false;
  int errno_ = 0;
};

}  // namespace kxcapture
