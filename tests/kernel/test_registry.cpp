// The registry: key handles, value and key queries with the kernel's length rules,
// RtlQueryRegistryValues and the other run-time library routines, and the text file.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/kernel/internal.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kx.h"
#include "platform/kernel/kx_registry.h"
#include "platform/kernel/kx_text.h"

namespace {

namespace reg = kx::registry;

const std::u16string kServices = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
// The key most tests use; it is made on demand through OpenKeyHandle with create set, since SetUp
// empties the registry.
const std::u16string kParameters = kServices + u"\\KXCAP\\Parameters\\B5E2";

// RtlInitUnicodeString points the result at s without copying, so s must outlive every use; Length
// is in bytes, two per character.
UNICODE_STRING Us(const char16_t* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return u;
}

// Case-insensitive read-only open; with a root handle the path is taken relative to that key.
NTSTATUS Open(const std::u16string& path, HANDLE* handle, HANDLE root = nullptr) {
  UNICODE_STRING name = Us(path.c_str());
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
  return ZwOpenKey(handle, KEY_READ, &oa);
}

// Creates only the last part of the path; disposition, when passed, tells a new key from an
// existing one.
NTSTATUS Create(const std::u16string& path, HANDLE* handle, ULONG* disposition = nullptr, HANDLE root = nullptr) {
  UNICODE_STRING name = Us(path.c_str());
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
  return ZwCreateKey(handle, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
}

// Stores a four-byte REG_DWORD and returns ZwSetValueKey's status, so handle errors come back
// unchanged.
NTSTATUS SetDwordValue(HANDLE key, const char16_t* name, ULONG value) {
  UNICODE_STRING n = Us(name);
  return ZwSetValueKey(key, &n, 0, REG_DWORD, &value, sizeof(value));
}

// One directory per process id keeps concurrent test runs apart; it is created on every call, so
// the returned path always has an existing parent.
std::string TempPath(const std::string& leaf) {
  auto dir = std::filesystem::temp_directory_path() / ("kx-registry-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / leaf).string();
}

// Binary mode keeps CR and every other byte as written; a missing file reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Registry : public ::testing::Test {
 protected:
  // Every test starts from an empty registry, whatever earlier tests in the process created.
  void SetUp() override { reg::Clear(); }
  void TearDown() override {
    std::error_code ignored;
    // TempPath is called only for its directory; the error_code form keeps a missing directory
    // from throwing.
    std::filesystem::remove_all(std::filesystem::path(TempPath("x")).parent_path(), ignored);
  }
};

// ---- keys -----------------------------------------------------------------------------

TEST_F(Registry, CreateReportsDispositionAndOpenIgnoresCase) {
  HANDLE software, kestrano, again, opened;
  ULONG disposition = 0;
  ASSERT_EQ(Create(u"\\Registry\\Machine\\Software", &software, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // Created relative to the Software handle, so the name is a single part.
  ASSERT_EQ(Create(u"Kestrano", &kestrano, &disposition, software), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // The same key in another case: the disposition shows it was opened, not created again.
  ASSERT_EQ(Create(u"\\REGISTRY\\machine\\SOFTWARE\\kestrano", &again, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  ASSERT_EQ(Open(u"\\Registry\\Machine\\Software\\KESTRANO", &opened), STATUS_SUCCESS);
  EXPECT_EQ(Create(u"\\Registry\\Machine\\Missing\\Child", &again), STATUS_OBJECT_NAME_NOT_FOUND)
      << "ZwCreateKey creates only the last key";
  EXPECT_EQ(reg::Subkeys(u"\\Registry\\Machine\\Software"), std::vector<std::u16string>{u"Kestrano"})
      << "the name keeps the case it was created with";
  for (HANDLE h : {software, kestrano, opened}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  // kestrano was closed in the loop above, so its handle is no longer valid.
  EXPECT_EQ(SetDwordValue(kestrano, u"x", 1), STATUS_INVALID_HANDLE) << "a closed handle";
}

TEST_F(Registry, BadKeyNamesGetClearStatuses) {
  // The parent exists, so each row fails for its name alone: an empty part, a trailing backslash,
  // a control character, a 256-character part and a path with no leading backslash are invalid
  // names; a root other than \Registry gives path-not-found; a missing last key gives
  // name-not-found.
  reg::CreateKey(u"\\Registry\\Machine\\Software");
  struct {
    std::u16string name;
    NTSTATUS status;
  } cases[] = {
      {u"\\Registry\\Machine\\\\Software", STATUS_OBJECT_NAME_INVALID},
      {u"\\Registry\\Machine\\Software\\", STATUS_OBJECT_NAME_INVALID},
      {u"\\Registry\\Machine\\Soft\x0001ware", STATUS_OBJECT_NAME_INVALID},
      {u"\\Registry\\Machine\\" + std::u16string(256, u'k'), STATUS_OBJECT_NAME_INVALID},
      {u"Machine\\Software", STATUS_OBJECT_NAME_INVALID},
      {u"\\Device\\Software", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\Registry\\Machine\\Nope", STATUS_OBJECT_NAME_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kx::Utf16ToUtf8(c.name));
    HANDLE h = nullptr;
    EXPECT_EQ(Open(c.name, &h), c.status);
    // A failed open leaves the handle null.
    EXPECT_EQ(h, nullptr);
  }
  WCHAR text[] = u"\\Registry\\Machine";
  // UNICODE_STRING is {Length, MaximumLength, Buffer} in bytes: 3 is an odd byte count, and 40
  // exceeds its maximum of 20; both are refused, as are absent object attributes below.
  UNICODE_STRING odd{3, sizeof(text), text}, longer{40, 20, text};
  for (UNICODE_STRING* name : {&odd, &longer}) {
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, name, 0, nullptr, nullptr);
    HANDLE h;
    EXPECT_EQ(ZwOpenKey(&h, KEY_READ, &oa), STATUS_INVALID_PARAMETER);
  }
  HANDLE h;
  EXPECT_EQ(ZwOpenKey(&h, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(Registry, HandlesOfDeletedKeysAndOtherObjects) {
  HANDLE key, child;
  ASSERT_EQ(Create(u"\\Registry\\Machine\\Gone", &key), STATUS_SUCCESS);
  ASSERT_EQ(Create(u"Child", &child, nullptr, key), STATUS_SUCCESS);
  // Deleting by path ignores case and removes the whole subtree; handles opened before the delete
  // still resolve but report STATUS_KEY_DELETED.
  ASSERT_TRUE(reg::DeleteKey(u"\\Registry\\Machine\\GONE"));
  EXPECT_FALSE(reg::KeyExists(u"\\Registry\\Machine\\Gone\\Child"));
  EXPECT_EQ(SetDwordValue(key, u"x", 1), STATUS_KEY_DELETED);
  EXPECT_EQ(SetDwordValue(child, u"x", 1), STATUS_KEY_DELETED) << "everything below goes too";
  ULONG length;
  EXPECT_EQ(ZwQueryKey(key, KeyFullInformation, nullptr, 0, &length), STATUS_KEY_DELETED);
  // A handle whose object is not a key gives a type mismatch; a value never handed out as a handle
  // gives STATUS_INVALID_HANDLE.
  HANDLE other = kx::internal::InsertHandle(std::make_shared<kx::internal::HandleObject>());
  EXPECT_EQ(SetDwordValue(other, u"x", 1), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(SetDwordValue(reinterpret_cast<HANDLE>(0x7777), u"x", 1), STATUS_INVALID_HANDLE);

  NTSTATUS status = STATUS_SUCCESS;
  // Without create, a missing path only sets status; with create, the keys along the path are made
  // and a usable handle is returned.
  EXPECT_EQ(reg::OpenKeyHandle(u"\\Registry\\Machine\\Enum\\USB", false, &status), nullptr);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
  HANDLE created = reg::OpenKeyHandle(u"\\Registry\\Machine\\Enum\\USB", true, &status);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(SetDwordValue(created, u"x", 1), STATUS_SUCCESS);
  reg::Clear();
  EXPECT_EQ(SetDwordValue(created, u"x", 1), STATUS_KEY_DELETED) << "Clear leaves no key behind";
  for (HANDLE h : {key, child, other, created}) ZwClose(h);
}

TEST_F(Registry, CallsAbovePassiveLevelStop) {
  // The threadsafe style runs each death test in a freshly started copy of the test program
  // instead of a fork of this one, which may already be running the layer's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the layer may have started its threads
  HANDLE key = reg::OpenKeyHandle(kParameters, true, nullptr);
  // The raise happens only in the death test's child, which dies inside call(), so nothing lowers
  // the IRQL again.
  auto atDispatch = [](auto call) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    call();
  };
  EXPECT_DEATH(atDispatch([&] {
                 HANDLE h;
                 Open(kParameters, &h);
               }),
               "ZwOpenKey called at IRQL 2");
  EXPECT_DEATH(atDispatch([&] { SetDwordValue(key, u"x", 1); }), "ZwSetValueKey called at IRQL 2");
  EXPECT_DEATH(atDispatch([&] {
                 RTL_QUERY_REGISTRY_TABLE table[2] = {};
                 RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParameters.c_str(), table, nullptr, nullptr);
               }),
               "RtlQueryRegistryValues called at IRQL 2");
  ZwClose(key);
}

// ---- values and key information --------------------------------------------------------

TEST_F(Registry, QueryValueKeyReportsLengthsAsTheKernelDoes) {
  HANDLE key = reg::OpenKeyHandle(kParameters, true, nullptr);
  ASSERT_EQ(SetDwordValue(key, u"TVol", 0x12345678), STATUS_SUCCESS);
  // The header is TitleIndex, Type and DataLength, 12 bytes before Data. Under 12 bytes gives
  // STATUS_BUFFER_TOO_SMALL and writes nothing; 12 to 15 gives STATUS_BUFFER_OVERFLOW with the
  // header filled; 16 and up gives the DWORD as well.
  const ULONG header = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
  struct {
    ULONG length;
    NTSTATUS status;
    bool headerFilled, dataFilled;
  } cases[] = {
      {0, STATUS_BUFFER_TOO_SMALL, false, false},
      {header - 1, STATUS_BUFFER_TOO_SMALL, false, false},
      {header, STATUS_BUFFER_OVERFLOW, true, false},
      {header + 3, STATUS_BUFFER_OVERFLOW, true, false},
      {header + 4, STATUS_SUCCESS, true, true},
      {4 * 2 + 28, STATUS_SUCCESS, true, true},  // the driver's "name length + 28" buffer
  };
  UNICODE_STRING name = Us(u"tvol");  // names ignore case
  for (const auto& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    alignas(8) UCHAR buffer[64];
    // The 0xEE fill shows which bytes a call wrote: both the header and anything past the given
    // length.
    memset(buffer, 0xEE, sizeof(buffer));
    ULONG result = 0;
    // A zero length goes with a null buffer; whatever the status, result holds the 16 bytes the
    // full record needs.
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, c.length ? buffer : nullptr, c.length, &result),
              c.status);
    EXPECT_EQ(result, header + 4);
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    if (c.headerFilled) {
      EXPECT_EQ(info->Type, ULONG{REG_DWORD});
      EXPECT_EQ(info->DataLength, 4u);
    } else {
      EXPECT_EQ(buffer[0], 0xEE);
    }
    ULONG data;
    memcpy(&data, info->Data, 4);
    EXPECT_EQ(data == 0x12345678u, c.dataFilled);
    // ASSERT ends the loop at the first stray byte rather than reporting each one.
    for (ULONG i = c.length; i < sizeof(buffer); ++i) ASSERT_EQ(buffer[i], 0xEE) << "written past the length";
  }
  ULONG result;
  UNICODE_STRING missing = Us(u"Missing");
  EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, nullptr, 0, &result),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // A null result-length pointer and an unknown information class are both parameter errors.
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwQueryValueKey(key, &name, static_cast<KEY_VALUE_INFORMATION_CLASS>(9), nullptr, 0, &result),
            STATUS_INVALID_PARAMETER);
  ZwClose(key);
}

TEST_F(Registry, FullAndBasicValueRecordsCarryNameAndData) {
  reg::SetString(kParameters, u"Name", u"abc");
  HANDLE key = reg::OpenKeyHandle(kParameters, false, nullptr);
  UNICODE_STRING name = Us(u"NAME");
  ULONG result = 0;
  // The bytes before the name. One byte less is too small, while exactly this much gives
  // STATUS_BUFFER_OVERFLOW with the lengths filled, so a caller can size the next buffer.
  ULONG fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
  alignas(8) UCHAR buffer[128];
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer, fixed - 1, &result), STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer, fixed, &result), STATUS_BUFFER_OVERFLOW);
  auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
  // "Name" is 4 UTF-16 units, 8 bytes; "abc" with its terminator is also 8 bytes.
  EXPECT_EQ(full->NameLength, 8u);
  EXPECT_EQ(full->DataLength, 8u);
  ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer, sizeof(buffer), &result), STATUS_SUCCESS);
  // The data follows the name at an 8-byte aligned offset, and result ends exactly at the end of
  // the data.
  EXPECT_EQ(full->DataOffset % 8, 0u);
  EXPECT_GE(full->DataOffset, fixed + full->NameLength);
  EXPECT_EQ(result, full->DataOffset + full->DataLength);
  // Looked up as "NAME", the record returns the name in the case it was stored with.
  EXPECT_EQ(std::u16string(full->Name, full->NameLength / 2), u"Name") << "the name as it was set";
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer + full->DataOffset)), u"abc");

  ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValueBasicInformation, buffer, sizeof(buffer), &result), STATUS_SUCCESS);
  auto* basic = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
  EXPECT_EQ(basic->Type, ULONG{REG_SZ});
  // The basic record carries no data: only the name's 8 bytes after the fixed part.
  EXPECT_EQ(result, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name) + 8u);

  // The default value has no name; deleting twice finds nothing the second time.
  ULONG v = 5;
  // A null name addresses the default value, which reads back under the empty name.
  ASSERT_EQ(ZwSetValueKey(key, nullptr, 0, REG_DWORD, &v, sizeof(v)), STATUS_SUCCESS);
  EXPECT_EQ(reg::GetDword(kParameters, u""), 5u);
  EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_OBJECT_NAME_NOT_FOUND);
  // Null data with a nonzero length is refused.
  EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, nullptr, 4), STATUS_INVALID_PARAMETER);
  ZwClose(key);
}

TEST_F(Registry, QueryKeyCountsAndEnumerationOrder) {
  // Subkeys are made in the order b, A, c. The values are "one" and "LongerName", then "ONE",
  // which is the same value as "one": it overwrites the data while keeping the first name and
  // place.
  for (const char16_t* sub : {u"b", u"A", u"c"}) reg::CreateKey(kParameters + u"\\" + sub);
  reg::SetDword(kParameters, u"one", 1);
  reg::SetBinary(kParameters, u"LongerName", std::vector<uint8_t>(10, 7));
  reg::SetDword(kParameters, u"ONE", 2);  // same value: keeps its place
  HANDLE key = reg::OpenKeyHandle(kParameters, false, nullptr);

  alignas(8) UCHAR buffer[128];
  ULONG result = 0;
  const ULONG fixed = FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
  EXPECT_EQ(ZwQueryKey(key, KeyFullInformation, buffer, fixed - 1, &result), STATUS_BUFFER_TOO_SMALL);
  // On a short buffer, result still reports the fixed size, which is enough here since the key has
  // no class.
  EXPECT_EQ(result, fixed);
  ASSERT_EQ(ZwQueryKey(key, KeyFullInformation, buffer, fixed, &result), STATUS_SUCCESS);
  auto* full = reinterpret_cast<KEY_FULL_INFORMATION*>(buffer);
  EXPECT_EQ(full->SubKeys, 3u);
  EXPECT_EQ(full->Values, 2u);
  // Lengths are in bytes: one-character subkey names give 2, "LongerName" gives 20, and the
  // 10-byte binary value is the longest data.
  EXPECT_EQ(full->MaxNameLen, 2u);
  EXPECT_EQ(full->MaxValueNameLen, 20u);
  EXPECT_EQ(full->MaxValueDataLen, 10u);
  EXPECT_EQ(full->ClassLength, 0u);

  ASSERT_EQ(ZwQueryKey(key, KeyBasicInformation, buffer, sizeof(buffer), &result), STATUS_SUCCESS);
  auto* basic = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
  EXPECT_EQ(std::u16string(basic->Name, basic->NameLength / 2), u"B5E2");
  // Only the full and basic classes are answered; node information is refused.
  EXPECT_EQ(ZwQueryKey(key, KeyNodeInformation, buffer, sizeof(buffer), &result), STATUS_INVALID_PARAMETER);

  std::vector<std::u16string> subkeys, values;
  // Enumeration runs until the first non-success. Subkeys come sorted ignoring case (A, b, c),
  // while values keep their order of creation.
  for (ULONG i = 0; ZwEnumerateKey(key, i, KeyBasicInformation, buffer, sizeof(buffer), &result) == STATUS_SUCCESS; ++i)
    subkeys.emplace_back(basic->Name, basic->NameLength / 2);
  EXPECT_EQ(subkeys, (std::vector<std::u16string>{u"A", u"b", u"c"}));
  EXPECT_EQ(ZwEnumerateKey(key, 3, KeyBasicInformation, buffer, sizeof(buffer), &result), STATUS_NO_MORE_ENTRIES);
  auto* value = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
  for (ULONG i = 0; ZwEnumerateValueKey(key, i, KeyValueBasicInformation, buffer, sizeof(buffer), &result) == STATUS_SUCCESS; ++i)
    values.emplace_back(value->Name, value->NameLength / 2);
  EXPECT_EQ(values, (std::vector<std::u16string>{u"one", u"LongerName"}));
  EXPECT_EQ(ZwEnumerateValueKey(key, 2, KeyValueBasicInformation, buffer, sizeof(buffer), &result),
            STATUS_NO_MORE_ENTRIES);
  ZwClose(key);
}

// ---- RtlQueryRegistryValues ---------------------------------------------------------------

TEST_F(Registry, QueryDirectDwordWithDefaultsFlagsAndBases) {
  reg::SetDword(kParameters, u"ENABLE_PS", 1);
  reg::SetString(kParameters, u"Text", u"abc");
  HANDLE handle = reg::OpenKeyHandle(kParameters, false, nullptr);
  const ULONG kOptional = RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL;
  const ULONG kCheckDword = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
  // The type check reads the expected type from the bits above RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
  // the low bits still give the default's own type, REG_DWORD.
  const ULONG kDwordChecked = REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT | REG_DWORD;
  struct {
    int line;
    ULONG relativeTo;
    std::u16string path;
    ULONG flags;
    const char16_t* name;
    ULONG defaultType;
    NTSTATUS status;
    ULONG value;  // the caller presets 99; the default is 7
  } cases[] = {
      {__LINE__, kOptional, kParameters, RTL_QUERY_REGISTRY_DIRECT, u"ENABLE_PS", REG_DWORD, STATUS_SUCCESS, 1},
      {__LINE__, kOptional, kParameters, RTL_QUERY_REGISTRY_DIRECT, u"enable_ps", REG_DWORD, STATUS_SUCCESS, 1},
      {__LINE__, kOptional, kParameters, RTL_QUERY_REGISTRY_DIRECT, u"VIDEO_IN_QUEUE", REG_DWORD, STATUS_SUCCESS, 7},
      {__LINE__, kOptional, kParameters, RTL_QUERY_REGISTRY_DIRECT, u"VIDEO_IN_QUEUE", REG_NONE, STATUS_SUCCESS, 99},
      {__LINE__, kOptional, kParameters, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, u"VIDEO_IN_QUEUE",
       REG_DWORD, STATUS_OBJECT_NAME_NOT_FOUND, 99},
      {__LINE__, kOptional, kParameters, kCheckDword, u"ENABLE_PS", kDwordChecked, STATUS_SUCCESS, 1},
      {__LINE__, kOptional, kParameters, kCheckDword, u"Text", kDwordChecked, STATUS_OBJECT_TYPE_MISMATCH, 99},
      {__LINE__, kOptional, kParameters, kCheckDword, u"Absent", kDwordChecked, STATUS_SUCCESS, 7},
      {__LINE__, RTL_REGISTRY_SERVICES, u"KXCAP\\Parameters\\B5E2", RTL_QUERY_REGISTRY_DIRECT, u"ENABLE_PS", REG_DWORD,
       STATUS_SUCCESS, 1},
      {__LINE__, RTL_REGISTRY_ABSOLUTE, kServices + u"\\KXCAP\\Parameters\\QM540", RTL_QUERY_REGISTRY_DIRECT,
       u"ENABLE_PS", REG_DWORD, STATUS_OBJECT_NAME_NOT_FOUND, 99},
      {__LINE__, kOptional, kServices + u"\\KXCAP\\Parameters\\QM540", RTL_QUERY_REGISTRY_DIRECT, u"ENABLE_PS",
       REG_DWORD, STATUS_SUCCESS, 7},
      {__LINE__, kOptional, u"\\Device\\Parameters", RTL_QUERY_REGISTRY_DIRECT, u"ENABLE_PS", REG_DWORD,
       STATUS_OBJECT_PATH_NOT_FOUND, 99},
      {__LINE__, 2, u"Control", RTL_QUERY_REGISTRY_DIRECT, u"ENABLE_PS", REG_DWORD, STATUS_INVALID_PARAMETER, 99},
  };
  // Each row starts the target at 99 with a default of 7. A missing value takes the default unless
  // the default type is REG_NONE; REQUIRED and a type mismatch leave 99; a missing key fails
  // unless RTL_REGISTRY_OPTIONAL is set, in which case the default applies; RTL_REGISTRY_SERVICES
  // resolves a relative path under Services; 2 is not an accepted base.
  for (const auto& c : cases) {
    SCOPED_TRACE("row at line " + std::to_string(c.line));
    ULONG value = 99, fallback = 7;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    // The fields in order are QueryRoutine, Flags, Name, EntryContext, DefaultType, DefaultData
    // and DefaultLength; the zeroed second entry ends the table.
    table[0] = {nullptr, c.flags, const_cast<PWSTR>(c.name), &value, c.defaultType, &fallback, sizeof(fallback)};
    EXPECT_EQ(RtlQueryRegistryValues(c.relativeTo, c.path.c_str(), table, nullptr, nullptr), c.status);
    EXPECT_EQ(value, c.value);
  }
  ULONG value = 0;
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  // With RTL_REGISTRY_HANDLE, the path argument carries the key handle.
  table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"ENABLE_PS"), &value, REG_NONE, nullptr, 0};
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(handle), table, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(value, 1u);
  ZwClose(handle);
}

TEST_F(Registry, QueryDirectStringsAndLongData) {
  const std::u16string mediaCenter = u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center";
  reg::SetString(mediaCenter, u"Ident", u"10.0");
  reg::SetBinary(mediaCenter, u"Blob", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // DefaultLength is always 0 here; for a string default the length comes from the string, as a
  // case below shows.
  auto query = [&](const char16_t* name, void* target, ULONG defaultType = REG_NONE, PVOID fallback = nullptr) {
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(name), target, defaultType, fallback, 0};
    return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, mediaCenter.c_str(), table, nullptr, nullptr);
  };

  WCHAR ten[10];
  // A UNICODE_STRING with its own buffer gets the text copied and terminated. "10.0" needs 5 of
  // the 10 WCHARs, while 3 is too small and the call fails.
  UNICODE_STRING ident{0, sizeof(ten), ten};
  ASSERT_EQ(query(u"Ident", &ident), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(ident.Buffer, ident.Length / 2), u"10.0");
  EXPECT_EQ(ten[4], 0) << "terminated";
  WCHAR three[3];
  UNICODE_STRING small{0, sizeof(three), three};
  EXPECT_EQ(query(u"Ident", &small), STATUS_BUFFER_TOO_SMALL);

  auto before = kx::pool::Stats(KX_RTL_STRING_TAG).live;
  // A null buffer makes the routine allocate one under KX_RTL_STRING_TAG, which stays counted
  // until RtlFreeUnicodeString releases it.
  UNICODE_STRING allocated{};
  ASSERT_EQ(query(u"Ident", &allocated), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(allocated.Buffer), u"10.0");
  EXPECT_EQ(kx::pool::Stats(KX_RTL_STRING_TAG).live - before, 1);
  RtlFreeUnicodeString(&allocated);
  EXPECT_EQ(kx::pool::Stats(KX_RTL_STRING_TAG).live, before);

  WCHAR fallbackText[] = u"dflt";
  UNICODE_STRING fromDefault{0, sizeof(ten), ten};
  ASSERT_EQ(query(u"Absent", &fromDefault, REG_SZ, fallbackText), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(fromDefault.Buffer), u"dflt") << "a string default's length comes from the string";

  // Data longer than a ULONG goes into a buffer that starts with its size.
  struct {
    LONG size;
    NTSTATUS status;
    size_t dataAt;
  } sized[] = {{-16, STATUS_SUCCESS, 0}, {24, STATUS_SUCCESS, 8}, {17, STATUS_BUFFER_TOO_SMALL, 0},
               {-9, STATUS_BUFFER_TOO_SMALL, 0}};
  // The first LONG of the buffer decides the form. A negative value means the buffer holds -size
  // bytes and the 10 data bytes go at its start, so 16 fits and 9 does not. A positive value means
  // a length and type come before the data at offset 8, so 24 fits and 17, under 18, does not.
  for (const auto& c : sized) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    alignas(8) UCHAR buffer[24] = {};
    memcpy(buffer, &c.size, sizeof(c.size));
    EXPECT_EQ(query(u"Blob", buffer), c.status);
    if (c.status != STATUS_SUCCESS) continue;
    EXPECT_EQ(buffer[c.dataAt], 1);
    EXPECT_EQ(buffer[c.dataAt + 9], 10);
    if (c.dataAt) {
      ULONG length, type;
      memcpy(&length, buffer, 4);
      memcpy(&type, buffer + 4, 4);
      EXPECT_EQ(length, 10u);
      EXPECT_EQ(type, ULONG{REG_BINARY});
    }
  }
}

// One call of the query routine as Record saw it; text is filled only for string types.
struct Call {
  std::u16string name;
  ULONG type;
  std::u16string text;  // string data
  ULONG length;
};

// failAt is the call count at which Record returns failure, -1 for never; writeBack makes each
// call write the count so far into "Seen".
struct Recorder {
  std::vector<Call> calls;
  int failAt = -1;
  bool writeBack = false;
};

NTSTATUS Record(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entryContext) {
  auto* r = static_cast<Recorder*>(context);
  // run sets every entry's EntryContext to the recorder's call list, so this checks that each call
  // gets its own entry's context.
  EXPECT_EQ(entryContext, &r->calls);
  std::u16string text;
  if (type == REG_SZ || type == REG_EXPAND_SZ) text = static_cast<const char16_t*>(data);
  r->calls.push_back({name, type, text, length});
  if (r->writeBack) {  // the registry's lock is not held while a routine runs
    ULONG seen = static_cast<ULONG>(r->calls.size());
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kParameters.c_str(), u"Seen", REG_DWORD, &seen, 4),
              STATUS_SUCCESS);
  }
  // The count includes this call, so failAt 1 fails the first call.
  return static_cast<int>(r->calls.size()) == r->failAt ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

TEST_F(Registry, QueryRoutinesSplitListsAndStopOnFailure) {
  reg::SetMultiString(kParameters, u"List", {u"a", u"bc"});
  reg::SetString(kParameters, u"Path", u"%SystemRoot%\\x", REG_EXPAND_SZ);
  reg::SetDword(kParameters, u"N", 5);
  reg::SetDword(kParameters + u"\\Sub", u"N", 6);
  // The entries are taken by value and a zeroed entry is appended to end the table; the recorder
  // goes in as the query's context.
  auto run = [&](std::vector<RTL_QUERY_REGISTRY_TABLE> entries, Recorder& r) {
    for (auto& e : entries) e.EntryContext = &r.calls;
    entries.push_back({});
    return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParameters.c_str(), entries.data(), &r, nullptr);
  };
  auto entry = [](const char16_t* name, ULONG flags = 0) {
    return RTL_QUERY_REGISTRY_TABLE{Record, flags, const_cast<PWSTR>(name), nullptr, REG_NONE, nullptr, 0};
  };

  Recorder split;
  // Without NOEXPAND, a multi-string comes as one REG_SZ call per element ("a" with length 4 for
  // the character and terminator), and the expandable string comes as REG_SZ with its text
  // unchanged.
  ASSERT_EQ(run({entry(u"List"), entry(u"Path")}, split), STATUS_SUCCESS);
  ASSERT_EQ(split.calls.size(), 3u);
  EXPECT_EQ(split.calls[0].text, u"a");
  EXPECT_EQ(split.calls[0].type, ULONG{REG_SZ});
  EXPECT_EQ(split.calls[0].length, 4u);
  EXPECT_EQ(split.calls[1].text, u"bc");
  EXPECT_EQ(split.calls[2].type, ULONG{REG_SZ}) << "an expandable string comes as REG_SZ";
  EXPECT_EQ(split.calls[2].text, u"%SystemRoot%\\x");

  Recorder whole;
  ASSERT_EQ(run({entry(u"List", RTL_QUERY_REGISTRY_NOEXPAND), entry(u"Path", RTL_QUERY_REGISTRY_NOEXPAND)}, whole),
            STATUS_SUCCESS);
  // With NOEXPAND, each value arrives once in its own type; 12 bytes are two-byte units for a, bc,
  // their terminators and the final one.
  ASSERT_EQ(whole.calls.size(), 2u);
  EXPECT_EQ(whole.calls[0].type, ULONG{REG_MULTI_SZ});
  EXPECT_EQ(whole.calls[0].length, 12u) << "a, bc and the list's end";
  EXPECT_EQ(whole.calls[1].type, ULONG{REG_EXPAND_SZ});

  Recorder all;
  all.writeBack = true;
  // A null name calls the routine for every value: the list as two calls, the expandable string,
  // then N, four in all. "Seen" ends at 4, the count at the last call, and the query succeeds
  // while the routine writes into the key being read.
  ASSERT_EQ(run({entry(nullptr)}, all), STATUS_SUCCESS);
  ASSERT_EQ(all.calls.size(), 4u) << "every value, the list split";
  EXPECT_EQ(all.calls[3].name, u"N");
  EXPECT_EQ(reg::GetDword(kParameters, u"Seen"), 4u);

  Recorder failing;
  failing.failAt = 1;
  // The first call fails, so List is never reached and the routine's status becomes the query's.
  EXPECT_EQ(run({entry(u"N"), entry(u"List")}, failing), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(failing.calls.size(), 1u) << "a failing routine ends the query";

  Recorder nested;
  RTL_QUERY_REGISTRY_TABLE sub{nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"Sub"), nullptr, REG_NONE, nullptr, 0};
  RTL_QUERY_REGISTRY_TABLE missingSub = sub;
  missingSub.Name = const_cast<PWSTR>(u"NoSuchSub");
  RTL_QUERY_REGISTRY_TABLE top{nullptr, RTL_QUERY_REGISTRY_TOPKEY, nullptr, nullptr, REG_NONE, nullptr, 0};
  // A SUBKEY entry moves the entries after it to that subkey, a missing subkey yields no calls,
  // and TOPKEY returns to the query's key: N is reported from Sub and from the top key, two calls
  // in all.
  ASSERT_EQ(run({sub, entry(u"N"), missingSub, entry(u"N"), top, entry(u"N")}, nested), STATUS_SUCCESS);
  ASSERT_EQ(nested.calls.size(), 2u) << "a missing subkey reads as empty";
}

// ---- writing through the run-time library ---------------------------------------------------

TEST_F(Registry, MakerServicesWriteCreatesItsPath) {
  std::u16string maker = kServices + u"\\Kestrano";
  std::u16string full = maker + u"\\D1F6\\3\\DriverData";
  ULONG pin = 2;
  // Writing a value does not create its key; RtlCreateRegistryKey below also makes the missing
  // keys along the path.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, full.c_str(), u"VideoInputPin", REG_DWORD, &pin, 4),
            STATUS_OBJECT_NAME_NOT_FOUND)
      << "writing needs the key";
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, maker.data()), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, maker.data()), STATUS_SUCCESS);
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, maker.data()), STATUS_SUCCESS);
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, full.data()), STATUS_SUCCESS) << "keys on the way too";
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, full.c_str(), u"VideoInputPin", REG_DWORD, &pin, 4),
            STATUS_SUCCESS);
  // Value names are read back ignoring case.
  EXPECT_EQ(reg::GetDword(full, u"videoinputpin"), 2u);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, full.c_str(), u"VideoInputPin"), STATUS_SUCCESS);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, full.c_str(), u"VideoInputPin"),
            STATUS_OBJECT_NAME_NOT_FOUND);

  // The serial-number value: a REG_SZ written through a handle of the "Capabilities" key.
  HANDLE interfaceKey = reg::OpenKeyHandle(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\x",
                                           true, nullptr);
  HANDLE capabilities;
  // interfaceKey was opened with create set, so its path exists for this relative Create.
  ASSERT_EQ(Create(u"Capabilities", &capabilities, nullptr, interfaceKey), STATUS_SUCCESS);
  WCHAR text[] = u"{3E1DB5E2-3132-3334-3536-373839303132}";
  // With RTL_REGISTRY_HANDLE the handle stands in for the path. The length passed includes the
  // terminator, and the name is read back with upper-case letters.
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(capabilities),
                                  u"{2d7e9965-d630-4b0c-a98e-66dc47b6399a}", REG_SZ, text, sizeof(text)),
            STATUS_SUCCESS);
  EXPECT_EQ(reg::GetString(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\x\\Capabilities",
                           u"{2D7E9965-D630-4B0C-A98E-66DC47B6399A}"),
            std::u16string(text));
  ZwClose(capabilities);
  ZwClose(interfaceKey);
}

// ---- the text file -------------------------------------------------------------------------

TEST_F(Registry, SaveAndLoadGiveTheSameRegistryBack) {
  const std::u16string key = kParameters;
  reg::SetDword(key, u"ENABLE_PS", 1);
  // Quotes, a backslash and a newline in the name, and non-ASCII characters in the data (one
  // beyond the 16-bit range) must survive the file's escaping.
  reg::SetString(key, u"Name with \"quotes\", \\ and\nnewline", u"caf\u00E9 \u20AC \U0001F600");
  // A lone surrogate and a control character: text that is not well-formed must round-trip too.
  reg::SetString(key, u"Lone", std::u16string(1, u'\xDC00') + u"\x01", REG_EXPAND_SZ);
  reg::SetMultiString(key, u"List", {u"a", u"b c"});
  reg::SetMultiString(key, u"Empty", {});
  reg::SetBinary(key, u"Blob", {0, 0xFF, 0x10});
  reg::SetValue(key, u"Q", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
  reg::SetValue(key, u"Unterminated", REG_SZ, {'a', 0, 'b'});  // odd and unterminated: kept as raw bytes
  // A DWORD of three bytes and a type number with no name are kept as raw data as well.
  reg::SetValue(key, u"Short", REG_DWORD, {1, 2, 3});
  reg::SetValue(key, u"Custom", 0x1234, {9});
  reg::SetString(key, u"", u"default");
  reg::CreateKey(key + u"\\Empty Key");

  std::string first = TempPath("first.txt"), second = TempPath("second.txt"), error;
  ASSERT_TRUE(reg::Save(first, &error)) << error;
  std::string text = ReadFile(first);
  EXPECT_NE(text.find("\"ENABLE_PS\"=dword:00000001\n"), std::string::npos) << text;
  EXPECT_NE(text.find("@=sz:\"default\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"List\"=multi_sz:\"a\",\"b c\"\n"), std::string::npos) << text;

  reg::Clear();
  EXPECT_FALSE(reg::KeyExists(key));
  ASSERT_TRUE(reg::Load(first, &error)) << error;
  ASSERT_TRUE(reg::Save(second, &error)) << error;
  // Loading and saving again gives byte-identical text, so no value was altered or reordered on
  // the way.
  EXPECT_EQ(ReadFile(second), text);
  // Looked up in upper case, the escaped name still matches.
  EXPECT_EQ(reg::GetString(key, u"NAME WITH \"QUOTES\", \\ AND\nNEWLINE"), u"caf\u00E9 \u20AC \U0001F600");
  EXPECT_EQ(reg::GetValue(key, u"Unterminated")->data, (std::vector<uint8_t>{'a', 0, 'b'}));
  EXPECT_TRUE(reg::KeyExists(key + u"\\Empty Key"));
}

// Makes a symbolic link at `at` to `target`, as another user (nobody) when this
// process is root. 0 when it was made, 2 when nobody cannot write to the folder of
// `at` (the temporary folder lies in one closed to others), 1 otherwise.
int PlantLink(const std::string& target, const std::string& at) {
  // When not running as root, the link is made directly as this user, and any failure is reported
  // as 1.
  if (::geteuid() != 0) return ::symlink(target.c_str(), at.c_str()) == 0 ? 0 : 1;
  const std::string folder = std::filesystem::path(at).parent_path().string();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups and gid are dropped before uid, since after setuid the process could no longer change
    // them; any failure exits 1.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    // The user must be able to write to and enter the folder, or the link cannot be made there.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) ::_exit(2);
    ::_exit(::symlink(target.c_str(), at.c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that did not exit normally, for example one killed by a signal, counts as 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

TEST_F(Registry, SaveNeverWritesThroughALinkPlantedBesideTheFile) {
  const std::string file = TempPath("registry.txt"), victim = TempPath("victim.txt");
  // A directory others may write into.
  ::chmod(std::filesystem::path(file).parent_path().c_str(), 0777);
  std::ofstream(victim) << "victim\n";
  // The link sits where a ".tmp" beside the file would go and points at the victim file.
  const int planted = PlantLink(victim, file + ".tmp");
  if (planted == 2) {
    GTEST_SKIP() << "user nobody cannot reach " << std::filesystem::path(file).parent_path()
                 << " (a temporary folder inside one closed to others): no link of another user's to plant there";
  }
  ASSERT_EQ(planted, 0);

  reg::SetDword(kParameters, u"A", 1);
  std::string error;
  ASSERT_TRUE(reg::Save(file, &error)) << error;
  // The victim keeps its text, so Save did not write through the link.
  EXPECT_EQ(ReadFile(victim), "victim\n");
  struct stat info;
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode)) << "the registry is a file of its own";
  EXPECT_NE(ReadFile(file).find("\"A\"=dword:00000001"), std::string::npos);
  // The planted link is still a link: it was neither replaced nor removed.
  ASSERT_EQ(::lstat((file + ".tmp").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode)) << "what another user planted is left alone";
  // Only the three names may remain, so Save leaves no temporary file of its own behind.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(file).parent_path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "registry.txt" || name == "victim.txt" || name == "registry.txt.tmp") << "left behind: " << name;
  }
}

TEST_F(Registry, LoadMergesIntoTheRegistry) {
  reg::SetDword(kParameters, u"A", 1);
  reg::SetDword(kParameters, u"B", 2);
  std::string file = TempPath("merge.txt"), error;
  // The file has a comment, a blank line, the key path in another case, leading spaces, trailing
  // spaces with CR, and an unpadded hex number. Loading adds to the registry, so A stays, "b"
  // overwrites B and C is new.
  std::ofstream(file) << "# preset\n\n[\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\KXCAP\\Parameters\\B5E2]\n"
                         "  \"b\"=dword:3  \r\n\"C\"=dword:00000004\n";
  ASSERT_TRUE(reg::Load(file, &error)) << error;
  EXPECT_EQ(reg::GetDword(kParameters, u"A"), 1u);
  EXPECT_EQ(reg::GetDword(kParameters, u"B"), 3u);
  EXPECT_EQ(reg::GetDword(kParameters, u"C"), 4u);
  // A missing file fails, with an error that names the cause.
  EXPECT_FALSE(reg::Load(TempPath("absent.txt"), &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

TEST_F(Registry, KeysAreTakenUpTo512LevelsDeepAndDeepOnesSaveAndLoadBack) {
  // "\Registry\Machine\k\k..." with `levels` parts below \Registry.
  auto deep = [](size_t levels) {
    // Machine counts as the first level, so deep(512) holds Machine and 511 "k" parts.
    std::string path = "\\Registry\\Machine";
    for (size_t i = 1; i < levels; ++i) path += "\\k";
    return path;
  };
  std::string file = TempPath("deep.txt"), error;
  for (size_t levels : {513u, 100'000u}) {
    SCOPED_TRACE(levels);
    std::ofstream(file, std::ios::trunc) << "[" << deep(levels) << "]\n\"v\"=dword:1\n";
    EXPECT_FALSE(reg::Load(file, &error));
    EXPECT_NE(error.find(file + ":1: the key is " + std::to_string(levels) + " levels deep; the registry allows 512"),
              std::string::npos)
        << error.substr(0, 200);
    EXPECT_TRUE(reg::Subkeys(u"\\Registry\\Machine").empty()) << "nothing of it is applied";
  }
  std::ofstream(file, std::ios::trunc) << "[" << deep(512) << "]\n\"v\"=dword:1\n";
  ASSERT_TRUE(reg::Load(file, &error)) << error;
  std::string saved = TempPath("saved.txt");
  ASSERT_TRUE(reg::Save(saved, &error)) << error;
  // Save pads a DWORD to eight hex digits, so the loaded "dword:1" is written back as 00000001.
  EXPECT_NE(ReadFile(saved).find("[" + deep(512) + "]\n\"v\"=dword:00000001\n"), std::string::npos);
  reg::Clear();
  ASSERT_TRUE(reg::Load(saved, &error)) << error;
  // The deep key survives a save, a clear and a load.
  EXPECT_EQ(reg::GetDword(kx::Utf8ToUtf16(deep(512)), u"v"), 1u);
}

TEST_F(Registry, MalformedFileFailsWithItsLineAndChangesNothing) {
  reg::SetDword(kParameters, u"Marker", 1);
  const std::string good = "[\\Registry\\Machine\\Loaded]\n\"v\"=dword:1\n";
  struct {
    std::string line;
    std::string message;
  } cases[] = {
      {"\"x\"=dword:123456789", "hex number too long"},
      {"\"x\"=dword:", "expected a hex number"},
      {"\"x\"=qword:1g", "unexpected text"},
      {"\"x\"=sz:\"open", "unterminated string"},
      {"\"x\"=sz:\"bad \\q escape\"", "unknown escape"},
      {"\"x\"=sz:\"\\u12\"", "four hex digits"},
      {"\"x\"=multi_sz:\"a\",\"\"", "neither empty"},
      {"\"x\"=binary:01,2", "two hex digits"},
      {"\"x\"=hex(zz):01", "bad type"},
      {"\"x\"=word:1", "unknown value type"},
      {"\"x\"dword:1", "expected '='"},
      {"x=dword:1", "starts with @ or a quoted name"},
      {"\"x\"=dword", "expected type:data"},
      {"[\\Device\\Key]", "bad key path"},
      {"[\\Registry\\Machine\\\\Key]", "bad key path"},
      {"[\\Registry\\Machine", "ends with ']'"},
  };
  std::string file = TempPath("bad.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::ofstream(file, std::ios::trunc) << good << "# comment\n" << c.line << "\n";
    std::string error;
    EXPECT_FALSE(reg::Load(file, &error));
    EXPECT_NE(error.find(file + ":4: "), std::string::npos) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_FALSE(reg::KeyExists(u"\\Registry\\Machine\\Loaded")) << "nothing of a bad file is applied";
    EXPECT_EQ(reg::GetDword(kParameters, u"Marker"), 1u);
  }
  std::ofstream(file, std::ios::trunc) << "\"v\"=dword:1\n";
  std::string error;
  EXPECT_FALSE(reg::Load(file, &error));
  EXPECT_NE(error.find(":1: a value before the first key line"), std::string::npos) << error;
}

}  // namespace
