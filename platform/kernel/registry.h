// The registry: a tree of keys with typed values, in memory. Key and value names
// compare without regard to case. Paths are kernel paths below "\Registry"
// ("\Registry\Machine\System\CurrentControlSet\Services\..."). Every call here runs
// at PASSIVE_LEVEL only (a call at a higher IRQL stops the process with a message)
// and may block briefly on the registry's lock. Access masks are accepted and not
// enforced. Key handles are closed with ZwClose.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/ke.h"
#include "platform/kernel/rtl.h"

#define STATUS_KEY_DELETED KX_STATUS(0xC000017C)

// ---- value types ------------------------------------------------------------------
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

// ---- key rights, options and dispositions --------------------------------------------
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_EXECUTE KEY_READ
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define STANDARD_RIGHTS_READ 0x00020000u
#define STANDARD_RIGHTS_WRITE 0x00020000u
#define MAXIMUM_ALLOWED 0x02000000u

#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_OPTION_VOLATILE 0x00000001u
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

// ---- information records -------------------------------------------------------------
// The class enums have a fixed width so that any number a caller passes is a value
// the layer can refuse.
// A query whose buffer is shorter than the record's fixed part fails with
// STATUS_BUFFER_TOO_SMALL; one that holds the fixed part but not the rest gets the
// fixed part and STATUS_BUFFER_OVERFLOW. *ResultLength is the whole record's size
// in every case.
typedef enum _KEY_VALUE_INFORMATION_CLASS : ULONG {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

// The data follows the name at DataOffset, aligned to 8 bytes.
typedef struct _KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;
  ULONG DataLength;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

typedef enum _KEY_INFORMATION_CLASS : ULONG {
  KeyBasicInformation = 0,
  KeyNodeInformation = 1,  // not supported: STATUS_INVALID_PARAMETER
  KeyFullInformation = 2,
} KEY_INFORMATION_CLASS;

// Name is the key's own name (the last part of its path).
typedef struct _KEY_BASIC_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

// Keys carry no class: ClassOffset is 0xFFFFFFFF and ClassLength 0. The maxima are
// in bytes.
typedef struct _KEY_FULL_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG ClassOffset;
  ULONG ClassLength;
  ULONG SubKeys;
  ULONG MaxNameLen;
  ULONG MaxClassLen;
  ULONG Values;
  ULONG MaxValueNameLen;
  ULONG MaxValueDataLen;
  WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;

// ---- key handles ---------------------------------------------------------------------
// The name is absolute ("\Registry\...") or, with RootDirectory set, relative to that
// key. Missing key: STATUS_OBJECT_NAME_NOT_FOUND; a name outside "\Registry":
// STATUS_OBJECT_PATH_NOT_FOUND; an empty part, a part longer than 255 characters or
// one with a control character: STATUS_OBJECT_NAME_INVALID.
KX_API NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
// Opens the key, or creates it when its parent exists (parent missing:
// STATUS_OBJECT_NAME_NOT_FOUND). `disposition` (may be NULL) tells which happened.
// Class, title index and options are accepted and not kept.
KX_API NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                            ULONG titleIndex, PUNICODE_STRING keyClass, ULONG createOptions,
                            PULONG disposition);

// ---- values on a key handle ------------------------------------------------------------
// A NULL or empty name is the key's default value. Missing value:
// STATUS_OBJECT_NAME_NOT_FOUND. A handle of a key deleted meanwhile: STATUS_KEY_DELETED.
KX_API NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                                KEY_VALUE_INFORMATION_CLASS informationClass, PVOID information,
                                ULONG length, PULONG resultLength);
// The data is stored as given, whatever the type (the registry does not check it).
// Data above 1 MiB: STATUS_INSUFFICIENT_RESOURCES.
KX_API NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type,
                              PVOID data, ULONG dataSize);
KX_API NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName);
KX_API NTSTATUS ZwQueryKey(HANDLE keyHandle, KEY_INFORMATION_CLASS informationClass, PVOID information,
                           ULONG length, PULONG resultLength);
// Subkeys come in name order (without regard to case), values in the order they were
// first set. An index past the end: STATUS_NO_MORE_ENTRIES.
KX_API NTSTATUS ZwEnumerateKey(HANDLE keyHandle, ULONG index, KEY_INFORMATION_CLASS informationClass,
                               PVOID information, ULONG length, PULONG resultLength);
KX_API NTSTATUS ZwEnumerateValueKey(HANDLE keyHandle, ULONG index,
                                    KEY_VALUE_INFORMATION_CLASS informationClass, PVOID information,
                                    ULONG length, PULONG resultLength);

// ---- the run-time library's registry routines -------------------------------------------
// `RelativeTo` names the base of `Path`: RTL_REGISTRY_ABSOLUTE (Path is a full path),
// RTL_REGISTRY_SERVICES (below \Registry\Machine\System\CurrentControlSet\Services),
// or RTL_REGISTRY_HANDLE (Path is a key handle), optionally with RTL_REGISTRY_OPTIONAL.
#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_HANDLE 0x40000000u
#define RTL_REGISTRY_OPTIONAL 0x80000000u

typedef NTSTATUS (*PRTL_QUERY_REGISTRY_ROUTINE)(PWSTR valueName, ULONG valueType, PVOID valueData,
                                                ULONG valueLength, PVOID context, PVOID entryContext);

typedef struct _RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  PWSTR Name;
  PVOID EntryContext;
  ULONG DefaultType;
  PVOID DefaultData;
  ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001u
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002u
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004u
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010u
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020u
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100u
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24
#define RTL_QUERY_REGISTRY_TYPECHECK_MASK (0xffu << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)

// Runs the table against the key, entry by entry, up to an entry with neither
// QueryRoutine nor Name (nor SUBKEY, TOPKEY or DIRECT).
// - SUBKEY: the subkey `Name` of the top key is the key of the following entries (a
//   missing subkey reads as an empty key); TOPKEY: back to the top key.
// - An entry with a Name takes that value; without one (and with a QueryRoutine) every
//   value of the key in turn.
// - An absent value: REQUIRED fails with STATUS_OBJECT_NAME_NOT_FOUND; otherwise a
//   DefaultType other than REG_NONE stands in (DefaultLength 0 for a string type: the
//   string's own length); otherwise the entry does nothing.
// - QueryRoutine gets the value; a failure it returns ends the call with that status.
//   Unless NOEXPAND is set, a REG_MULTI_SZ value comes as one REG_SZ call per string
//   and a REG_EXPAND_SZ value as REG_SZ (the layer has no environment to expand).
// - DIRECT stores into EntryContext: a string type into a UNICODE_STRING (an empty
//   Buffer gets a pool buffer to free with RtlFreeUnicodeString; a buffer too small:
//   STATUS_BUFFER_TOO_SMALL), REG_MULTI_SZ whole; other data of at most 4 bytes into
//   the ULONG there; longer data into a buffer that starts with its size as a LONG
//   (negative: only the data is stored; positive: length, type, then the data; too
//   small: STATUS_BUFFER_TOO_SMALL).
// - TYPECHECK (with DIRECT): the type in the high byte of DefaultType must match the
//   value's, else STATUS_OBJECT_TYPE_MISMATCH.
// A missing key fails with STATUS_OBJECT_NAME_NOT_FOUND unless RTL_REGISTRY_OPTIONAL
// is given; then the key reads as empty. Routines run without the registry's lock
// held, so they may call the registry.
KX_API NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable,
                                       PVOID context, PVOID environment);
// STATUS_SUCCESS when the key exists, else STATUS_OBJECT_NAME_NOT_FOUND.
KX_API NTSTATUS RtlCheckRegistryKey(ULONG relativeTo, PWSTR path);
// Creates the key and every missing key above it.
KX_API NTSTATUS RtlCreateRegistryKey(ULONG relativeTo, PWSTR path);
// The key must exist. A NULL or empty value name is the default value.
KX_API NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType,
                                      PVOID valueData, ULONG valueLength);
KX_API NTSTATUS RtlDeleteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName);
