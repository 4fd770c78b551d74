// Files: the drivers directory mapping, names that would leave it, reads with and
// without offsets up to the end of the file, and file information.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kx_files.h"
#include "platform/kernel/kx_text.h"

namespace {

// Names starting with this prefix resolve inside the host directory given to
// kx::files::SetDriversDirectory.
const std::u16string kDrivers = u"\\SystemRoot\\System32\\drivers\\";
// The test file holds the bytes 0 to 99, and each byte equals its own offset. The read checks rely
// on this to verify contents by position.
constexpr size_t kFileBytes = 100;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree is unique per process. It holds drivers/ with a sub/ directory and the 100-byte
    // file, plus outside.bmp beside drivers/ as a target that names must never reach.
    root_ = std::filesystem::temp_directory_path() / ("kx-files-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "drivers" / "sub");
    std::ofstream((root_ / "outside.bmp").string()) << "secret";
    std::ofstream out((root_ / "drivers" / "krel_custom_no_signal.bmp").string(), std::ios::binary);
    for (size_t i = 0; i < kFileBytes; ++i) out.put(static_cast<char>(i));
    kx::files::SetDriversDirectory((root_ / "drivers").string());
  }
  void TearDown() override {
    // Clears the mapping before removing the tree, so no later test resolves names into a deleted
    // directory.
    kx::files::SetDriversDirectory("");
    std::filesystem::remove_all(root_);
  }

  // The handle is set to null first, so after a failure callers can tell from it that nothing was
  // opened. On success, the open must report FILE_OPENED. The default synchronous option gives the
  // handle a file position.
  static NTSTATUS Open(const std::u16string& name, HANDLE* handle, ULONG disposition = FILE_OPEN,
                       ACCESS_MASK access = GENERIC_READ, ULONG options = FILE_SYNCHRONOUS_IO_NONALERT) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, name.c_str());
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    *handle = nullptr;
    NTSTATUS status = ZwCreateFile(handle, access, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, 0, disposition,
                                   options, nullptr, 0);
    if (NT_SUCCESS(status)) {
      EXPECT_EQ(io.Information, ULONG_PTR{FILE_OPENED});
    }
    return status;
  }

  std::filesystem::path root_;
};

TEST_F(Files, NamesMapIntoTheDriversDirectoryOnly) {
  struct {
    std::u16string name;
    NTSTATUS status;
  } cases[] = {
      {kDrivers + u"krel_custom_no_signal.bmp", STATUS_SUCCESS},
      {u"\\??\\C:\\Windows\\System32\\drivers\\krel_custom_no_signal.bmp", STATUS_SUCCESS},
      {u"\\SYSTEMROOT\\system32\\DRIVERS\\KREL_Custom_No_Signal.BMP", STATUS_SUCCESS},
      {kDrivers + u"..\\outside.bmp", STATUS_OBJECT_NAME_INVALID},
      {kDrivers + u"sub\\..\\..\\outside.bmp", STATUS_OBJECT_NAME_INVALID},
      {kDrivers + u".\\krel_custom_no_signal.bmp", STATUS_OBJECT_NAME_INVALID},
      {kDrivers + u"/etc/passwd", STATUS_OBJECT_NAME_INVALID},
      {u"/etc/passwd", STATUS_OBJECT_NAME_INVALID},
      {kDrivers + u"sub\\\\krel.bmp", STATUS_OBJECT_NAME_INVALID},
      {kDrivers + u"krel.bmp:stream", STATUS_OBJECT_NAME_INVALID},
      {u"\\Device\\HarddiskVolume1\\krel_custom_no_signal.bmp", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\SystemRoot\\System32\\driversX\\krel_custom_no_signal.bmp", STATUS_OBJECT_PATH_NOT_FOUND},
      {kDrivers + u"krel_custom_out_of_range.bmp", STATUS_OBJECT_NAME_NOT_FOUND},
      {kDrivers + u"missing\\krel.bmp", STATUS_OBJECT_PATH_NOT_FOUND},
      {kDrivers + u"sub", STATUS_FILE_IS_A_DIRECTORY},
      {u"\\SystemRoot\\System32\\drivers", STATUS_FILE_IS_A_DIRECTORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kx::Utf16ToUtf8(c.name));
    HANDLE h;
    EXPECT_EQ(Open(c.name, &h), c.status);
    // A handle must be returned exactly when the expected status is a success.
    EXPECT_EQ(h != nullptr, NT_SUCCESS(c.status));
    if (h) {
      EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    }
  }
  // Once the mapping is cleared, even a valid name resolves to no path.
  kx::files::SetDriversDirectory("");
  HANDLE h;
  EXPECT_EQ(Open(kDrivers + u"krel_custom_no_signal.bmp", &h), STATUS_OBJECT_PATH_NOT_FOUND) << "no directory set";
}

TEST_F(Files, AFifoOrADeviceInPlaceOfAFileIsRefusedWithoutWaiting) {
  const std::string fifo = (root_ / "drivers" / "krel_custom_out_of_range.bmp").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO and a symlink to /dev/zero stand in place of the driver files. Both must be refused as
  // not found.
  std::filesystem::create_symlink("/dev/zero", root_ / "drivers" / "krel_custom_hdcp.bmp");
  for (const char16_t* leaf : {u"krel_custom_out_of_range.bmp", u"krel_custom_hdcp.bmp"}) {
    SCOPED_TRACE(kx::Utf16ToUtf8(leaf));
    // The open runs on another thread, so an open that blocks on the FIFO shows up as a 30 s
    // time-out instead of hanging the test.
    auto opened = std::async(std::launch::async, [&] {
      HANDLE h = nullptr;
      NTSTATUS status = Open(kDrivers + leaf, &h);
      if (h) ZwClose(h);
      return status;
    });
    if (opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the open waits for a writer";
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets it go
    }
    EXPECT_EQ(opened.get(), STATUS_OBJECT_NAME_NOT_FOUND);
  }
}

TEST_F(Files, OnlyReadingAnExistingFileIsSupported) {
  const std::u16string name = kDrivers + u"krel_custom_no_signal.bmp";
  HANDLE h;
  // Only FILE_OPEN is accepted. Every other disposition fails as not supported.
  for (ULONG disposition : {FILE_SUPERSEDE, FILE_CREATE, FILE_OPEN_IF, FILE_OVERWRITE, FILE_OVERWRITE_IF})
    EXPECT_EQ(Open(name, &h, disposition), STATUS_NOT_SUPPORTED) << disposition;
  // Any access that includes writing is denied, while FILE_GENERIC_READ alone is accepted.
  for (ACCESS_MASK access : {GENERIC_WRITE, GENERIC_ALL, ACCESS_MASK{FILE_WRITE_DATA}, ACCESS_MASK{FILE_APPEND_DATA}})
    EXPECT_EQ(Open(name, &h, FILE_OPEN, access), STATUS_ACCESS_DENIED) << access;
  EXPECT_EQ(Open(name, &h, FILE_OPEN, FILE_GENERIC_READ), STATUS_SUCCESS);
  ZwClose(h);
}

TEST_F(Files, ReadsAtOffsetsAndAtThePositionUpToTheEnd) {
  HANDLE h;
  ASSERT_EQ(Open(kDrivers + u"krel_custom_no_signal.bmp", &h), STATUS_SUCCESS);
  struct {
    int line;
    // Row trace: the first read takes bytes 0 to 57, and the second gets only the 42 bytes from 58
    // to 99. An explicit offset also moves the position, so offset 5 with length 3 leaves it at 8.
    // A zero-length read at offset 7 moves the position to 7. Reads that fail leave the position
    // unchanged.
    int64_t offset;  // -1: at the file's position
    ULONG length;
    NTSTATUS status;
    ULONG_PTR read;
    uint8_t first;
    int64_t positionAfter;
  } cases[] = {
      {__LINE__, -1, 58, STATUS_SUCCESS, 58, 0, 58},  // a status picture's header
      {__LINE__, -1, 58, STATUS_SUCCESS, 42, 58, 100},  // short at the end
      {__LINE__, -1, 10, STATUS_END_OF_FILE, 0, 0, 100},
      {__LINE__, 90, 20, STATUS_SUCCESS, 10, 90, 100},
      {__LINE__, 5, 3, STATUS_SUCCESS, 3, 5, 8},
      {__LINE__, 100, 1, STATUS_END_OF_FILE, 0, 0, 8},
      {__LINE__, 1 << 20, 1, STATUS_END_OF_FILE, 0, 0, 8},
      {__LINE__, 7, 0, STATUS_SUCCESS, 0, 0, 7},
      {__LINE__, -5, 1, STATUS_INVALID_PARAMETER, 0, 0, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("row at line " + std::to_string(c.line));
    // The buffer is one byte longer than the request and filled with 0xEE, so buffer[c.read] shows
    // whether anything was written past the reported count.
    std::vector<uint8_t> buffer(c.length + 1, 0xEE);
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER offset;
    offset.QuadPart = c.offset;
    PLARGE_INTEGER at = c.offset == -1 ? nullptr : &offset;
    EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &io, buffer.data(), c.length, at, nullptr), c.status);
    EXPECT_EQ(io.Information, c.read);
    if (c.read) {
      EXPECT_EQ(buffer[0], c.first);
      // Because each byte equals its offset, the last byte read must be first + read - 1.
      EXPECT_EQ(buffer[c.read - 1], static_cast<uint8_t>(c.first + c.read - 1));
    }
    EXPECT_EQ(buffer[c.read], 0xEE) << "nothing past what was read";
    FILE_POSITION_INFORMATION position{};
    ASSERT_EQ(ZwQueryInformationFile(h, &io, &position, sizeof(position), FilePositionInformation), STATUS_SUCCESS);
    EXPECT_EQ(position.CurrentByteOffset.QuadPart, c.positionAfter);
  }
  LARGE_INTEGER current;
  // This special offset asks for a read at the file position. The last row left the position at 7,
  // so the byte read is 7.
  current.u.LowPart = FILE_USE_FILE_POINTER_POSITION;
  current.u.HighPart = -1;
  IO_STATUS_BLOCK io{};
  uint8_t byte = 0;
  EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &io, &byte, 1, &current, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(byte, 7);
  ZwClose(h);
  // Reads through a closed handle fail as an invalid handle.
  EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &io, &byte, 1, nullptr, nullptr), STATUS_INVALID_HANDLE);
}

TEST_F(Files, StandardInformationAndItsLengthCheck) {
  HANDLE h;
  ASSERT_EQ(Open(kDrivers + u"krel_custom_no_signal.bmp", &h), STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(ZwQueryInformationFile(h, &io, &info, sizeof(info), FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(info.EndOfFile.QuadPart, LONGLONG{kFileBytes});
  // The 100-byte file reports an allocation size of 4096.
  EXPECT_EQ(info.AllocationSize.QuadPart, 4096);
  EXPECT_EQ(info.Directory, FALSE);
  EXPECT_EQ(io.Information, sizeof(info));
  // A buffer one byte short of the structure is rejected, and so is an information class that is
  // not supported.
  EXPECT_EQ(ZwQueryInformationFile(h, &io, &info, sizeof(info) - 1, FileStandardInformation),
            STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(ZwQueryInformationFile(h, &io, &info, sizeof(info), static_cast<FILE_INFORMATION_CLASS>(4)),
            STATUS_INVALID_INFO_CLASS);
  ZwClose(h);
}

TEST_F(Files, WithoutSynchronousIoEveryReadNeedsAnOffset) {
  HANDLE h;
  // Options 0 omit FILE_SYNCHRONOUS_IO_NONALERT. The handle then has no position, so a read
  // without an offset is rejected and one with offset 9 returns byte 9.
  ASSERT_EQ(Open(kDrivers + u"krel_custom_no_signal.bmp", &h, FILE_OPEN, GENERIC_READ, 0), STATUS_SUCCESS);
  IO_STATUS_BLOCK io{};
  uint8_t byte;
  EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &io, &byte, 1, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  LARGE_INTEGER offset;
  offset.QuadPart = 9;
  EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &io, &byte, 1, &offset, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(byte, 9);
  ZwClose(h);
}

TEST_F(Files, CallsAbovePassiveLevelStop) {
  // The threadsafe style runs the death statement in a fresh copy of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Opening a file at DISPATCH_LEVEL stops, and the message names the IRQL as 2.
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        HANDLE h;
        Open(kDrivers + u"krel_custom_no_signal.bmp", &h);
      },
      "ZwCreateFile called at IRQL 2");
}

}  // namespace
