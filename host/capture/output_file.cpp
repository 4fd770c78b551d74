#include "host/capture/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace kxcapture {
namespace {

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder, locked shared while a temporary file is created and locked, and
// exclusive while stale ones are looked for: a file is never taken for stale in the
// moment between its creation and its lock.
class FolderLock {
 public:
  FolderLock(const std::string& dir, int how) {
    fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) ::flock(fd_, how);
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// Writes `bytes` whole through `put` (one call a part, given what is left), again where
// a signal broke in. 0, or the errno of the part that failed (ENOSPC for one that
// wrote nothing).
template <typename Put>
int WriteWhole(const void* data, size_t bytes, Put put) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (bytes > 0) {
    const ssize_t n = put(p, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    p += n;
    bytes -= static_cast<size_t>(n);
  }
  return 0;
}

// ".NAME." + 8 hex digits + ".part"
bool IsPartOf(const std::string& entry, const std::string& name) {
  const std::string head = "." + name + ".";
  if (entry.size() != head.size() + 8 + 5 || entry.compare(0, head.size(), head) != 0 ||
      entry.compare(entry.size() - 5, 5, ".part") != 0) {
    return false;
  }
  for (size_t i = head.size(); i < head.size() + 8; ++i) {
    const char c = entry[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Open(const std::string& path, std::string* error) {
  Discard();
  const std::string dir = DirOf(path);
  const std::string name = NameOf(path);
  // A new file under a name nobody can guess: never one that is there already, nor
  // what a symbolic link planted in the folder points to.
  std::random_device random;
  int fd = -1;
  {
    FolderLock folder(dir, LOCK_SH);
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      char tag[16];
      std::snprintf(tag, sizeof(tag), "%08x", static_cast<unsigned>(random()));
      temp_ = dir + "." + name + "." + tag + ".part";
      fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) break;
    }
    // Held until the descriptor closes: the file is this process's while it lives.
    if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
  }
  if (fd < 0) {
    *error = "cannot create " + temp_ + ": " + std::strerror(errno);
    temp_.clear();
    return false;
  }
  fd_ = fd;
  path_ = path;
  size_ = 0;
  failed_ = false;
  errno_ = 0;
  return true;
}

bool OutputFile::Write(const void* data, size_t bytes) {
  if (fd_ < 0 || failed_) return false;
  return Ended(WriteWhole(data, bytes, [this](const uint8_t* p, size_t left) {
    const ssize_t n = ::write(fd_, p, left);
    if (n > 0) size_ += static_cast<uint64_t>(n);
    return n;
  }));
}

bool OutputFile::WriteAt(uint64_t offset, const void* data, size_t bytes) {
  if (fd_ < 0 || failed_) return false;
  if (offset > size_ || bytes > size_ - offset) return Ended(EINVAL);
  return Ended(WriteWhole(data, bytes, [this, &offset](const uint8_t* p, size_t left) {
    const ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(offset));
    if (n > 0) offset += static_cast<uint64_t>(n);
    return n;
  }));
}

bool OutputFile::Ended(int error) {
  if (error == 0) return true;
  failed_ = true;
  errno_ = error;
  return false;
}

bool OutputFile::Salvage(uint64_t bytes) {
  if (fd_ < 0 || bytes > size_) return false;
  if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) return false;
  size_ = bytes;
  failed_ = false;
  return true;
}

std::string OutputFile::failure() const { return errno_ ? std::strerror(errno_) : std::string(); }

bool OutputFile::Commit(std::string* error) {
  if (fd_ < 0) {
    *error = "nothing to commit";
    return false;
  }
  bool ok = !failed_;
  if (::close(fd_) != 0 && ok) {
    ok = false;
    errno_ = errno;
  }
  fd_ = -1;
  if (ok && std::rename(temp_.c_str(), path_.c_str()) != 0) {
    ok = false;
    errno_ = errno;
  }
  if (!ok) {
    *error = "writing " + path_ + " failed: " + std::strerror(errno_);
    std::remove(temp_.c_str());
  }
  temp_.clear();
  return ok;
}

void OutputFile::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    std::remove(temp_.c_str());
    temp_.clear();
  }
}

size_t RemoveStaleParts(const std::string& dir, const std::vector<std::string>& names) {
  const std::string folder = dir.empty() ? "." : dir;
  FolderLock lock(folder + "/", LOCK_EX);
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  size_t removed = 0;
  while (dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    bool ours = false;
    for (const std::string& n : names) ours = ours || IsPartOf(name, n);
    if (!ours) continue;
    const std::string path = folder + "/" + name;
    // Never through a link, never blocking on a planted pipe: a plain file only.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info;
    // Locked by a live capture: it is that capture's file.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlink(path.c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

}  // namespace kxcapture
