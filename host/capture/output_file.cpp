#include "host/capture/output_file.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace kxcapture {

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Open(const std::string& path, std::string* error) {
  Discard();
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A new file under a name nobody can guess: never one that is there already, nor
  // what a symbolic link planted in the folder points to.
  std::random_device random;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char tag[16];
    std::snprintf(tag, sizeof(tag), "%08x", static_cast<unsigned>(random()));
    temp_ = dir + "." + name + "." + tag + ".part";
    fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd >= 0) file_ = ::fdopen(fd, "wb");
  if (!file_) {
    *error = "cannot create " + temp_ + ": " + std::strerror(errno);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(temp_.c_str());
    }
    temp_.clear();
    return false;
  }
  // Large writes (a frame at a time) go straight through a big buffer.
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  path_ = path;
  size_ = 0;
  failed_ = false;
  errno_ = 0;
  return true;
}

bool OutputFile::Write(const void* data, size_t bytes) {
  if (!file_ || failed_) return false;
  if (bytes && std::fwrite(data, 1, bytes, file_) != bytes) {
    failed_ = true;
    errno_ = errno;
    return false;
  }
  size_ += bytes;
  return true;
}

bool OutputFile::WriteAt(uint64_t offset, const void* data, size_t bytes) {
  if (!file_ || failed_) return false;
  if (offset > size_ || bytes > size_ - offset) {
    failed_ = true;
    errno_ = EINVAL;
    return false;
  }
  bool ok = ::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0 &&
            std::fwrite(data, 1, bytes, file_) == bytes && ::fseeko(file_, 0, SEEK_END) == 0;
  if (!ok) {
    failed_ = true;
    errno_ = errno;
  }
  return ok;
}

bool OutputFile::Commit(std::string* error) {
  if (!file_) {
    *error = "nothing to commit";
    return false;
  }
  bool ok = !failed_;
  if (std::fflush(file_) != 0 && ok) {
    ok = false;
    errno_ = errno;
  }
  if (std::fclose(file_) != 0 && ok) {
    ok = false;
    errno_ = errno;
  }
  file_ = nullptr;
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
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temp_.empty()) {
    std::remove(temp_.c_str());
    temp_.clear();
  }
}

}  // namespace kxcapture
