#include "host/capture/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <tuple>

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

// Whether `path` still names the file `held` describes (not through a link).
bool NameIs(const std::string& path, const struct stat& held) {
  struct stat named;
  return ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

PartCreation g_partCreation = PartCreation::Unnamed;

// The tag a process tries first for its parts, drawn once.
unsigned ProcessTag() {
  static const unsigned tag = static_cast<unsigned>(std::random_device()());
  return tag;
}

}  // namespace

void SetPartCreation(PartCreation how) { g_partCreation = how; }

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Open(const std::string& path, std::string* error) {
  Discard();
  const std::string dir = DirOf(path);
  const std::string name = NameOf(path);
  const std::string folder = dir.empty() ? "." : dir;
  // Locked before it has a name, where the file system makes files without one: no
  // other capture sees it unlocked and takes it for stale, and no lock on the folder,
  // which another user could hold, is needed.
  int fd = -1;
  int why = 0;
  if (g_partCreation == PartCreation::Unnamed) {
    fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    why = fd >= 0 ? 0 : errno;
    if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
  }
  bool unnamed = fd >= 0;
  // Where it makes none (a kernel without them says EISDIR or EINVAL), or such a file
  // cannot be named, the file is created under its name and locked at once.
  const bool creates = unnamed || g_partCreation == PartCreation::Named || why == EOPNOTSUPP || why == EISDIR ||
                       why == EINVAL;
  // A new name nobody can guess: never one that is there already, nor what a symbolic
  // link planted in the folder points to. The first try is the process's own tag, so
  // that the files of one capture share it.
  std::random_device random;
  bool named = false;
  for (int attempt = 0; creates && attempt < 100 && !named; ++attempt) {
    char tag[16];
    std::snprintf(tag, sizeof(tag), "%08x", attempt == 0 ? ProcessTag() : static_cast<unsigned>(random()));
    temp_ = dir + "." + name + "." + tag + ".part";
    if (unnamed) {
      char self[32];
      std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
      named = ::linkat(AT_FDCWD, self, AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW) == 0;
      why = named ? 0 : errno;
      if (!named && why != EEXIST) {
        ::close(fd);
        fd = -1;
        unnamed = false;
      }
      continue;
    }
    fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    why = fd >= 0 ? 0 : errno;
    if (fd < 0) {
      if (why != EEXIST) break;
      continue;
    }
    // Named before it is locked: a sweep that took it in that instant found it empty
    // and removed it (or is about to), and another is made.
    struct stat info;
    named = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &info) == 0 && NameIs(temp_, info);
    if (!named) {
      ::close(fd);
      fd = -1;
      why = EEXIST;
    }
  }
  if (!named) {
    if (fd >= 0) ::close(fd);
    *error = "cannot create a file in " + folder + ": " + std::strerror(why);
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
  // What is appended next goes at the new end, not where the cut bytes ended.
  if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0 || ::lseek(fd_, static_cast<off_t>(bytes), SEEK_SET) < 0) {
    return false;
  }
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
  if (failed_) {
    *error = "writing " + path_ + " failed: " + std::strerror(errno_);
    Discard();
    return false;
  }
  // Renamed while it is still locked: a sweep by another capture never finds it unlocked
  // under its temporary name, which it would take for a killed capture's.
  bool ok = true;
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
    // The name is taken (a folder another user made there, say): what was written is
    // kept beside it, under a name of its own, and the error says where.
    const int why = errno;
    const std::string kept = KeepBeside();
    *error = kept.empty() ? "writing " + path_ + " failed: " + std::strerror(why)
                          : "cannot put " + path_ + " in place (" + std::strerror(why) + "): it is kept as " + kept;
    ok = false;
  }
  // A write the file system reports only now: the file stays where it is, and the
  // error says so.
  if (::close(fd_) != 0 && ok) {
    *error = "writing " + path_ + " failed: " + std::strerror(errno);
    ok = false;
  }
  fd_ = -1;
  temp_.clear();
  return ok;
}

namespace {

// NAME.EXT as its stem and extension ("capture", ".y4m"); a leading dot is no extension.
void SplitName(const std::string& name, std::string* stem, std::string* extension) {
  const size_t dot = name.rfind('.');
  *stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  *extension = stem->size() == name.size() ? "" : name.substr(dot);
}

// Moves `from` to DIR/STEM-TAG.EXT (then -TAG-1 ...), never over a file that is there:
// the name it got, or empty when none could be had (`from` then stays).
std::string RenameBeside(const std::string& from, const std::string& to, const std::string& tag) {
  const std::string dir = DirOf(to);
  std::string stem, extension;
  SplitName(NameOf(to), &stem, &extension);
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::string kept =
        dir + stem + "-" + tag + (attempt ? "-" + std::to_string(attempt) : std::string()) + extension;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno == EINVAL && ::link(from.c_str(), kept.c_str()) == 0) {
      // A file system without that rename: a link, then the old name goes.
      ::unlink(from.c_str());
      return kept;
    }
    if (errno != EEXIST) break;
  }
  return "";
}

// A time as a tag of a file's name: YYYYMMDD-HHMMSS, local time.
std::string TagOf(time_t when) {
  struct tm local {};
  char tag[32];
  if (!::localtime_r(&when, &local) || std::strftime(tag, sizeof(tag), "%Y%m%d-%H%M%S", &local) == 0) {
    std::snprintf(tag, sizeof(tag), "%lld", static_cast<long long>(when));
  }
  return tag;
}

}  // namespace

std::string OutputFile::KeepBeside() {
  // NAME.EXT as NAME-TAG.EXT, the tag the temporary file's.
  const std::string kept = RenameBeside(temp_, path_, temp_.substr(temp_.size() - 13, 8));
  if (kept.empty()) std::remove(temp_.c_str());
  return kept;
}

std::vector<std::string> KeepEarlierFiles(const std::string& dir, const std::vector<std::string>& names) {
  const std::string folder = dir.empty() ? "." : dir;
  // One tag for them all, so they stay together: when the earliest of them was written.
  time_t written = 0;
  std::vector<std::string> there;
  for (const std::string& name : names) {
    struct stat info;
    const std::string path = folder + "/" + name;
    // A plain file only, not through a link: a folder or link of that name stays as it
    // is (the new file is then kept beside it).
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    there.push_back(name);
    if (written == 0 || info.st_mtime < written) written = info.st_mtime;
  }
  std::vector<std::string> kept;
  if (there.empty()) return kept;
  const std::string tag = TagOf(written);
  for (const std::string& name : there) {
    const std::string path = folder + "/" + name;
    const std::string to = RenameBeside(path, path, tag);
    if (!to.empty()) kept.push_back(NameOf(to));
  }
  return kept;
}

void OutputFile::Discard() {
  // Removed while it is still locked, as Commit renames it.
  if (!temp_.empty()) {
    std::remove(temp_.c_str());
    temp_.clear();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::vector<std::string> KeepInterruptedParts(const std::string& dir, const std::vector<PartKind>& kinds) {
  const std::string folder = dir.empty() ? "." : dir;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return {};
  struct Part {
    std::string path, tag;
    size_t kind;
    int fd;
    time_t written;
  };
  std::vector<Part> parts;
  while (dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    size_t kind = 0;
    while (kind < kinds.size() && !IsPartOf(name, kinds[kind].name)) ++kind;
    if (kind == kinds.size()) continue;
    const std::string path = folder + "/" + name;
    // A plain file of one name only: never through a link, never another's file linked
    // in (mending cuts it), never blocking on a planted pipe or opening a device.
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // Locked by a live capture: it is that capture's file (or another user holds a
    // lock on it: it stays, and the capture goes on). Once locked, the name has to be
    // still the file opened: a capture that finished it in between renamed it (and may
    // have made a new part of that name since).
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && NameIs(path, info)) {
      parts.push_back({path, name.substr(name.size() - 13, 8), kind, fd, info.st_mtime});
    } else {
      ::close(fd);
    }
  }
  ::closedir(d);
  // The parts of one capture share its tag: they are kept under one time, when the
  // first of them was last written, and together.
  for (Part& part : parts) {
    for (const Part& other : parts) {
      if (other.tag == part.tag) part.written = std::min(part.written, other.written);
    }
  }
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) {
    return std::tie(a.written, a.tag, a.kind) < std::tie(b.written, b.tag, b.kind);
  });
  std::vector<std::string> kept;
  for (const Part& part : parts) {
    const PartKind& kind = kinds[part.kind];
    const Mended mended = kind.mend ? kind.mend(part.fd) : Mended::Empty;
    if (mended == Mended::Empty) {
      ::unlink(part.path.c_str());
    } else if (mended == Mended::Whole) {
      // On the disk before it has its name, so that a power cut leaves it mended.
      ::fsync(part.fd);
      const std::string to = RenameBeside(part.path, folder + "/" + kind.name, "interrupted-" + TagOf(part.written));
      if (!to.empty()) kept.push_back(NameOf(to));
    }
    ::close(part.fd);
  }
  return kept;
}

}  // namespace kxcapture
