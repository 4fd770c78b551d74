// Reading the driver's files from the host directory behind the drivers directory.

#define _FILE_OFFSET_BITS 64  // 64-bit offsets in the 32-bit build too

#include "platform/kernel/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/internal.h"
#include "platform/kernel/kx_files.h"
#include "platform/kernel/kx_text.h"

namespace {

// Guards g_directory, which SetDriversDirectory writes and DriversDirectory copies out; an empty
// value makes every HostPath lookup fail with STATUS_OBJECT_PATH_NOT_FOUND.
std::mutex g_directoryLock;
std::string g_directory;

// An open host file behind a kernel handle. The handle table holds it by shared_ptr, so the
// descriptor is closed only when the last reference goes.
struct FileHandle : kx::internal::HandleObject {
  FileHandle(int f, bool sync) : fd(f), synchronous(sync) {}
  ~FileHandle() override { ::close(fd); }
  const int fd;
  const bool synchronous;
  // Only read and written under `lock`. ZwReadFile moves it only for synchronous handles, so for
  // the others it stays at 0.
  std::mutex lock;       // guards the position
  int64_t position = 0;
};

// Rights that would change the file: data, attributes, extended attributes (0x10),
// delete (0x10000), security (0x40000, 0x80000), and the generic forms.
constexpr ACCESS_MASK kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | 0x00000010u |
                                     0x00010000u | 0x00040000u | 0x00080000u | GENERIC_WRITE | GENERIC_ALL;

// Both prefixes lead to the same host directory and are matched without regard to case.
const char16_t* const kDriverPrefixes[] = {
    u"\\SystemRoot\\System32\\drivers",
    u"\\??\\C:\\Windows\\System32\\drivers",
};

// A part of a name that stays inside its directory.
bool SafePart(std::u16string_view part) {
  // A backslash never reaches here because HostPath has already split on it, so rejecting "." and
  // ".." keeps each step within the directory it is looked up in.
  if (part.empty() || part == u"." || part == u"..") return false;
  for (char16_t c : part)
    if (c < 0x20 || std::u16string_view(u"<>:\"/|?*").find(c) != std::u16string_view::npos) return false;
  return true;
}

// The entry of `directory` named `part` without regard to case.
bool FindEntry(const std::string& directory, std::u16string_view part, std::string* path) {
  // The exact spelling is tried first; only when stat fails is the directory scanned. The scan
  // takes the first case-insensitive match in readdir order.
  std::string exact = directory + "/" + kx::Utf16ToUtf8(part);
  struct stat info;
  if (::stat(exact.c_str(), &info) == 0) {
    *path = exact;
    return true;
  }
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (kx::internal::EqualNoCase(kx::Utf8ToUtf16(entry->d_name), part)) {
      *path = directory + "/" + entry->d_name;
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Maps a kernel file name to the host file it stands for.
NTSTATUS HostPath(const std::u16string& name, std::string* path) {
  // A forward slash is refused outright, so a name cannot carry host separators past the backslash
  // split below.
  if (name.find(u'/') != std::u16string::npos) return STATUS_OBJECT_NAME_INVALID;  // a host path
  std::string directory = kx::files::DriversDirectory();
  std::u16string_view rest;
  bool known = false;
  for (const char16_t* prefix : kDriverPrefixes) {
    std::u16string_view p(prefix);
    // The character after the prefix must be a backslash (or nothing), so
    // "\SystemRoot\System32\driversX" matches neither prefix.
    if (name.size() >= p.size() && kx::internal::EqualNoCase(std::u16string_view(name).substr(0, p.size()), p) &&
        (name.size() == p.size() || name[p.size()] == u'\\')) {
      // Skips the prefix and its backslash: "\SystemRoot\System32\drivers\a.sys" gives "a.sys";
      // the bare prefix gives an empty rest.
      rest = std::u16string_view(name).substr(std::min(name.size(), p.size() + 1));
      known = true;
      break;
    }
  }
  if (!known || directory.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
  if (rest.empty()) return STATUS_FILE_IS_A_DIRECTORY;
  std::vector<std::u16string_view> parts;
  // Splits on backslashes: "sub\a.sys" gives "sub" and "a.sys". A doubled or trailing backslash
  // yields an empty part, which SafePart rejects.
  for (size_t start = 0;;) {
    size_t end = rest.find(u'\\', start);
    parts.push_back(rest.substr(start, end == std::u16string_view::npos ? end : end - start));
    if (!SafePart(parts.back())) return STATUS_OBJECT_NAME_INVALID;
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  std::string current = directory;
  // Each part is resolved inside the directory found for the previous part, so case is ignored at
  // every level.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!FindEntry(current, parts[i], &current))
      return i + 1 == parts.size() ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
  }
  *path = current;
  return STATUS_SUCCESS;
}

// STATUS_INVALID_HANDLE for an unknown handle, STATUS_OBJECT_TYPE_MISMATCH for a handle that is
// not a file.
NTSTATUS FileOfHandle(HANDLE handle, std::shared_ptr<FileHandle>* file) {
  return kx::internal::LookupHandleAs(handle, file);
}

// Returns the status it records, so callers can fill the I/O status block and return in one step;
// a null block is skipped.
NTSTATUS Complete(PIO_STATUS_BLOCK ioStatus, NTSTATUS status, ULONG_PTR information) {
  if (ioStatus) {
    ioStatus->Status = status;
    ioStatus->Information = information;
  }
  return status;
}

}  // namespace

namespace kx::files {

void SetDriversDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> guard(g_directoryLock);
  g_directory = directory;
}

std::string DriversDirectory() {
  std::lock_guard<std::mutex> guard(g_directoryLock);
  return g_directory;
}

bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string* out, std::string* error) {
  out->clear();
  // Opened without blocking, so a FIFO at the path cannot stall the caller before fstat rejects
  // it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info;
  bool ok = true;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = path + " is not a regular file";
    ok = false;
  }
  // Read up to one byte past the bound, so a file that grows while it is read is
  // caught as well.
  while (ok) {
    if (out->size() > maxBytes) {
      *error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
      ok = false;
      break;
    }
    char buffer[65536];
    // With maxBytes 10 and nothing read yet, 11 bytes are asked for; if all 11 arrive, the check
    // at the top of the next pass reports the file as too large.
    size_t want = std::min(sizeof(buffer), maxBytes + 1 - out->size());
    ssize_t n = ::read(fd, buffer, want);
    // A read interrupted by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      ok = false;
    }
    if (n <= 0) break;
    out->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // On any failure the caller never sees a partial file.
  if (!ok) out->clear();
  return ok;
}

}  // namespace kx::files

// Checks run cheapest first: parameters, disposition and options, then write access, all before
// the name is read or the host file system is touched.
KX_API NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                             PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER, ULONG, ULONG, ULONG createDisposition,
                             ULONG createOptions, PVOID, ULONG) {
  kx::internal::RequirePassive("ZwCreateFile");
  if (!fileHandle || !ioStatus || !attributes || !attributes->ObjectName) return STATUS_INVALID_PARAMETER;
  *fileHandle = nullptr;
  if (createDisposition != FILE_OPEN || (createOptions & FILE_DIRECTORY_FILE) || attributes->RootDirectory)
    return Complete(ioStatus, STATUS_NOT_SUPPORTED, 0);
  if (access & kWriteAccess) return Complete(ioStatus, STATUS_ACCESS_DENIED, 0);
  std::u16string name;
  std::string path;
  NTSTATUS status = kx::internal::ReadCountedString(attributes->ObjectName, &name);
  if (NT_SUCCESS(status)) status = HostPath(name, &path);
  if (!NT_SUCCESS(status)) return Complete(ioStatus, status, 0);
  // Opened without waiting, so that a FIFO (or a device) in its place cannot hold
  // the caller; only a regular file is taken.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Only a permission error is told apart; every other open failure reads as a missing file.
  if (fd < 0) return Complete(ioStatus, errno == EACCES ? STATUS_ACCESS_DENIED : STATUS_OBJECT_NAME_NOT_FOUND, 0);
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    bool directory = S_ISDIR(info.st_mode);
    ::close(fd);
    return Complete(ioStatus, directory ? STATUS_FILE_IS_A_DIRECTORY : STATUS_OBJECT_NAME_NOT_FOUND, 0);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Either synchronous option makes the handle keep a position; nothing else distinguishes the two
  // here.
  bool synchronous = createOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT);
  *fileHandle = kx::internal::InsertHandle(std::make_shared<FileHandle>(fd, synchronous));
  return Complete(ioStatus, STATUS_SUCCESS, FILE_OPENED);
}

KX_API NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatus, PVOID information,
                                       ULONG length, FILE_INFORMATION_CLASS informationClass) {
  kx::internal::RequirePassive("ZwQueryInformationFile");
  std::shared_ptr<FileHandle> file;
  // The handle is checked before the other parameters, so a bad handle returns its status without
  // writing to ioStatus.
  if (NTSTATUS s = FileOfHandle(fileHandle, &file); !NT_SUCCESS(s)) return s;
  if (!ioStatus || (!information && length)) return STATUS_INVALID_PARAMETER;
  switch (informationClass) {
    case FileStandardInformation: {
      if (length < sizeof(FILE_STANDARD_INFORMATION)) return Complete(ioStatus, STATUS_INFO_LENGTH_MISMATCH, 0);
      struct stat st;
      if (::fstat(file->fd, &st) != 0) return Complete(ioStatus, STATUS_UNSUCCESSFUL, 0);
      FILE_STANDARD_INFORMATION result{};
      result.EndOfFile.QuadPart = st.st_size;
      // Rounds up to a whole 4096: 5000 gives 8192, 4096 stays 4096, and 0 stays 0.
      result.AllocationSize.QuadPart = (st.st_size + 4095) & ~LONGLONG{4095};
      // The value-initialised record leaves DeletePending and Directory at zero.
      result.NumberOfLinks = 1;
      memcpy(information, &result, sizeof(result));
      return Complete(ioStatus, STATUS_SUCCESS, sizeof(result));
    }
    case FilePositionInformation: {
      if (length < sizeof(FILE_POSITION_INFORMATION)) return Complete(ioStatus, STATUS_INFO_LENGTH_MISMATCH, 0);
      FILE_POSITION_INFORMATION result{};
      {
        // Taken so the value is not read while a read on the same handle is moving the position.
        std::lock_guard<std::mutex> guard(file->lock);
        result.CurrentByteOffset.QuadPart = file->position;
      }
      memcpy(information, &result, sizeof(result));
      return Complete(ioStatus, STATUS_SUCCESS, sizeof(result));
    }
  }
  return Complete(ioStatus, STATUS_INVALID_INFO_CLASS, 0);
}

KX_API NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID, PIO_STATUS_BLOCK ioStatus,
                           PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset, PULONG) {
  kx::internal::RequirePassive("ZwReadFile");
  std::shared_ptr<FileHandle> file;
  if (NTSTATUS s = FileOfHandle(fileHandle, &file); !NT_SUCCESS(s)) return s;
  if (!ioStatus || (!buffer && length)) return STATUS_INVALID_PARAMETER;
  if (event || apcRoutine) return Complete(ioStatus, STATUS_NOT_SUPPORTED, 0);
  // A null offset and the FILE_USE_FILE_POINTER_POSITION marker both mean the file's own position.
  bool atPosition = !byteOffset || (byteOffset->u.LowPart == FILE_USE_FILE_POINTER_POSITION && byteOffset->u.HighPart == -1);
  // A handle without a position cannot be read at its position, and an explicit offset must not be
  // negative.
  if ((atPosition && !file->synchronous) || (!atPosition && byteOffset->QuadPart < 0))
    return Complete(ioStatus, STATUS_INVALID_PARAMETER, 0);
  // Held for the whole read, so reads at the position on one handle run one after another and each
  // starts where the last ended.
  std::lock_guard<std::mutex> guard(file->lock);
  int64_t offset = atPosition ? file->position : byteOffset->QuadPart;
  size_t done = 0;
  // pread may return fewer bytes than asked; the loop keeps going until the buffer is full, end of
  // file is reached, or an error occurs.
  while (done < length) {
    ssize_t n = ::pread(file->fd, static_cast<uint8_t*>(buffer) + done, length - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Complete(ioStatus, STATUS_UNSUCCESSFUL, 0);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // A zero-length read succeeds with 0 bytes even past the end.
  if (done == 0 && length != 0) return Complete(ioStatus, STATUS_END_OF_FILE, 0);  // the position stays
  // Synchronous handles move even after a read at an explicit offset: reading 50 bytes at 990 of a
  // 1000-byte file returns 10 and leaves the position at 1000.
  if (file->synchronous) file->position = offset + static_cast<int64_t>(done);
  return Complete(ioStatus, STATUS_SUCCESS, done);
}
