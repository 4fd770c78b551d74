// A file that appears under its name only when it is complete: it is written under a
// hidden temporary name of its own beside the target (created new, never through a
// link) and renamed over the target at Commit, so an interrupted or failed capture
// never leaves a file that looks whole. Dropped without Commit, the temporary file
// is removed. While it is written its process holds a lock on it, taken before the
// file has a name where the file system allows, so another capture can tell a
// temporary file that a killed one left behind (KeepInterruptedParts). No lock is waited
// for: none that another user could hold stops a capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
  // What a failed write did write stays counted in size().
  bool Write(const void* data, size_t bytes);
  // Overwrites bytes already written (a header's sizes).
  bool WriteAt(uint64_t offset, const void* data, size_t bytes);
  // Renames the file to its name, then closes it (it stays locked until it has its
  // name). False with `error` when any write failed (the temporary file is then
  // removed) or the rename did: then what was written is kept beside it as NAME-TAG.EXT
  // (a name of its own, never over another file), and `error` says where.
  bool Commit(std::string* error);
  // Cuts the file to its first `bytes` (what holds together, after a failed write or
  // where a capture ends earlier than it wrote), clears a failure so the header can be
  // mended, and leaves the file open.
  bool Salvage(uint64_t bytes);
  // Removes the temporary file, then closes it.
  void Discard();

  bool is_open() const { return fd_ >= 0; }
  bool failed() const { return failed_; }
  // Why the first failed write failed ("No space left on device"); empty while none did.
  std::string failure() const;
  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

 private:
  // The outcome of a write that ended with `error` (0: none); a failed one fails the file.
  bool Ended(int error);
  // Moves the temporary file (still locked) to a visible name of its own beside the target:
  // that name, or empty (the file removed) when none could be had.
  std::string KeepBeside();

  int fd_ = -1;
  std::string path_;
  std::string temp_;
  uint64_t size_ = 0;
  bool failed_ = false;
  int errno_ = 0;
};

// How Open makes a part: without a name, locked, then named (what a capture does where
// the file system can), or under its name, then locked (where it cannot, and for
// tests of that way).
enum class PartCreation { Unnamed, Named };
void SetPartCreation(PartCreation how);

// Moves the plain files of `names` that are in `dir` (an earlier capture's) aside to
// NAME-TAG.EXT, one tag for all of them (when the earliest was written,
// YYYYMMDD-HHMMSS), never over another file. Returns their new names, in the order of
// `names`.
std::vector<std::string> KeepEarlierFiles(const std::string& dir, const std::vector<std::string>& names);

// What mending a part that a capture left made of it.
enum class Mended {
  Whole,   // it opens in a player: cut to what holds together, its header saying so
  Empty,   // it holds nothing usable (no header, nothing whole after it)
  Failed,  // it could not be read or cut: it stays as it is
};
// Mends the part `fd` (open to read and write, locked) in place.
using PartMender = Mended (*)(int fd);

// A file a capture writes, and how a part of it that a capture left is mended (none:
// such a part goes).
struct PartKind {
  std::string name;
  PartMender mend = nullptr;
};

// Keeps what captures that did not end (killed, crashed, cut by a power loss) left in
// `dir`: each temporary file of `kinds` (hidden ".NAME.xxxxxxxx.part") that no live
// process holds is mended and moved to STEM-interrupted-TAG.EXT (TAG when its capture
// last wrote, YYYYMMDD-HHMMSS, one for the parts of one capture; never over another
// file), or removed when it holds nothing usable. A part that is no plain file of one
// name, or that another user holds, stays. Returns the names given, each capture's
// together in the order of `kinds`.
std::vector<std::string> KeepInterruptedParts(const std::string& dir, const std::vector<PartKind>& kinds);

}  // namespace kxcapture
