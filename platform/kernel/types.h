// Basic kernel types, status codes and list helpers.
// Widths follow the kernel's LLP64 model in both builds: LONG and ULONG are 32-bit,
// pointer-sized values use the *_PTR types.
#pragma once

#include <cstddef>
#include <cstdint>

// Gives C linkage and default visibility, so the function is exported by name even from a library
// built with hidden visibility.
#define KX_API extern "C" __attribute__((visibility("default")))

typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef char* PCHAR;
typedef const char* PCSTR;
typedef char* PSTR;
typedef uint8_t UCHAR;
typedef uint8_t* PUCHAR;
typedef uint8_t BYTE;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint16_t* PUSHORT;
typedef uint16_t WORD;
// Fixed at 32 bits, unlike C long, which is 64 bits on LP64 targets.
typedef int32_t LONG;
typedef int32_t* PLONG;
typedef uint32_t ULONG;
typedef uint32_t* PULONG;
typedef uint32_t DWORD;
typedef int32_t INT;
typedef uint32_t UINT;
// 64-bit values keep 8-byte alignment in the 32-bit build too, as the kernel's do,
// so interlocked 64-bit operations and record layouts agree between the builds.
typedef int64_t __attribute__((aligned(8))) LONGLONG;
typedef uint64_t __attribute__((aligned(8))) ULONGLONG;
typedef LONGLONG LONG64;
typedef LONGLONG* PLONG64;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG ULONG64;
typedef ULONGLONG* PULONGLONG;
// Pointer-sized in both builds; use this, not ULONG, to hold an address as an integer.
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef SIZE_T* PSIZE_T;
// One byte. TRUE is 1, but any nonzero value reads as true in a test.
typedef uint8_t BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef int32_t NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
// 16-bit code units, so a character outside the BMP takes two of them.
typedef char16_t WCHAR;  // UTF-16 code unit, as the kernel's strings are
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
// Compared numerically by KeRaiseIrql and KeLowerIrql; see PASSIVE_LEVEL through HIGH_LEVEL below.
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef LONG KPRIORITY;
// Holds the MODE values KernelMode and UserMode.
typedef CHAR KPROCESSOR_MODE;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// The same 8 bytes seen whole or as halves. On a little-endian target, a QuadPart of -1 gives
// LowPart 0xFFFFFFFF and HighPart -1.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
static_assert(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER is 8 bytes");

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Data1 to Data3 are stored in host byte order.
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

// A byte compare. The struct has no padding, as the size assert shows.
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
  return __builtin_memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }

// ---- status codes --------------------------------------------------------------
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
// Casting through uint32_t turns a code of 0x80000000 or above into a negative NTSTATUS without
// narrowing. For example, 0xC0000001 becomes negative, and NT_SUCCESS reports false.
#define KX_STATUS(v) ((NTSTATUS)(uint32_t)(v))

#define STATUS_SUCCESS KX_STATUS(0x00000000)
// Same value as STATUS_SUCCESS, so a wait satisfied by its first object reads as success.
#define STATUS_WAIT_0 KX_STATUS(0x00000000)
#define STATUS_WAIT_1 KX_STATUS(0x00000001)
#define STATUS_WAIT_2 KX_STATUS(0x00000002)
#define STATUS_WAIT_3 KX_STATUS(0x00000003)
#define STATUS_WAIT_63 KX_STATUS(0x0000003F)
#define STATUS_ABANDONED_WAIT_0 KX_STATUS(0x00000080)
#define STATUS_USER_APC KX_STATUS(0x000000C0)
#define STATUS_ALERTED KX_STATUS(0x00000101)
// Positive, so NT_SUCCESS counts a timeout as success. Compare against it directly.
#define STATUS_TIMEOUT KX_STATUS(0x00000102)
// Also positive: NT_SUCCESS is true for a pending request.
#define STATUS_PENDING KX_STATUS(0x00000103)
#define STATUS_REPARSE KX_STATUS(0x00000104)
#define STATUS_MORE_ENTRIES KX_STATUS(0x00000105)
#define STATUS_NOT_ALL_ASSIGNED KX_STATUS(0x00000106)
#define STATUS_SOME_NOT_MAPPED KX_STATUS(0x00000107)
// 0x8 codes are warnings. They are negative, so NT_SUCCESS is false, yet the request may still
// have produced data.
#define STATUS_BUFFER_OVERFLOW KX_STATUS(0x80000005)
#define STATUS_NO_MORE_ENTRIES KX_STATUS(0x8000001A)
#define STATUS_UNSUCCESSFUL KX_STATUS(0xC0000001)
#define STATUS_NOT_IMPLEMENTED KX_STATUS(0xC0000002)
#define STATUS_INVALID_INFO_CLASS KX_STATUS(0xC0000003)
#define STATUS_INFO_LENGTH_MISMATCH KX_STATUS(0xC0000004)
#define STATUS_ACCESS_VIOLATION KX_STATUS(0xC0000005)
#define STATUS_INVALID_HANDLE KX_STATUS(0xC0000008)
#define STATUS_INVALID_PARAMETER KX_STATUS(0xC000000D)
#define STATUS_NO_SUCH_DEVICE KX_STATUS(0xC000000E)
#define STATUS_NO_SUCH_FILE KX_STATUS(0xC000000F)
#define STATUS_INVALID_DEVICE_REQUEST KX_STATUS(0xC0000010)
#define STATUS_END_OF_FILE KX_STATUS(0xC0000011)
#define STATUS_NO_MEMORY KX_STATUS(0xC0000017)
#define STATUS_ACCESS_DENIED KX_STATUS(0xC0000022)
#define STATUS_BUFFER_TOO_SMALL KX_STATUS(0xC0000023)
#define STATUS_OBJECT_TYPE_MISMATCH KX_STATUS(0xC0000024)
#define STATUS_OBJECT_NAME_INVALID KX_STATUS(0xC0000033)
#define STATUS_OBJECT_NAME_NOT_FOUND KX_STATUS(0xC0000034)
#define STATUS_OBJECT_NAME_COLLISION KX_STATUS(0xC0000035)
#define STATUS_OBJECT_PATH_NOT_FOUND KX_STATUS(0xC000003A)
#define STATUS_QUOTA_EXCEEDED KX_STATUS(0xC0000044)
#define STATUS_MUTANT_NOT_OWNED KX_STATUS(0xC0000046)
#define STATUS_PRIVILEGE_NOT_HELD KX_STATUS(0xC0000061)
#define STATUS_SEMAPHORE_LIMIT_EXCEEDED KX_STATUS(0xC0000047)
#define STATUS_INSUFFICIENT_RESOURCES KX_STATUS(0xC000009A)
#define STATUS_DEVICE_NOT_READY KX_STATUS(0xC00000A3)
#define STATUS_IO_TIMEOUT KX_STATUS(0xC00000B5)
#define STATUS_NOT_SUPPORTED KX_STATUS(0xC00000BB)
#define STATUS_INTERNAL_ERROR KX_STATUS(0xC00000E5)
#define STATUS_INVALID_PARAMETER_1 KX_STATUS(0xC00000EF)
#define STATUS_INVALID_PARAMETER_2 KX_STATUS(0xC00000F0)
#define STATUS_CANCELLED KX_STATUS(0xC0000120)
#define STATUS_NOT_FOUND KX_STATUS(0xC0000225)
#define STATUS_DEVICE_REMOVED KX_STATUS(0xC00002B6)
#define STATUS_DEVICE_POWERED_OFF KX_STATUS(0x8000000F)  // a warning: negative, so not a success
#define STATUS_DEVICE_NOT_CONNECTED KX_STATUS(0xC000009D)
#define STATUS_DEVICE_DATA_ERROR KX_STATUS(0xC000009C)
#define STATUS_DEVICE_BUSY KX_STATUS(0x80000011)
#define STATUS_INVALID_DEVICE_STATE KX_STATUS(0xC0000184)
#define STATUS_INVALID_BUFFER_SIZE KX_STATUS(0xC0000206)
#define STATUS_POWER_STATE_INVALID KX_STATUS(0xC00002D3)
#define STATUS_DRIVER_INTERNAL_ERROR KX_STATUS(0xC0000183)
#define STATUS_INVALID_USER_BUFFER KX_STATUS(0xC00000E8)

// ---- doubly and singly linked lists ------------------------------------------------
typedef struct _LIST_ENTRY {
  // A circular list with the head as sentinel. An empty list's head points to itself both ways.
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
  struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// Subtracts the field's offset from the field's address. An entry 8 bytes into its record gives
// back the address 8 bytes lower.
#define CONTAINING_RECORD(address, type, field) \
  ((type*)((char*)(address) - offsetof(type, field)))
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Only for true arrays. With a pointer it divides the pointer's size by the element's size and
// yields no count.
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)
#define UNREFERENCED_PARAMETER(p) ((void)(p))

inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// On an empty list `last` is the head, so the entry becomes both first and last.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}
// Returns TRUE when the list is empty afterwards.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  // The removed entry keeps its old links. It must not be removed twice.
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  // TRUE when only the head remains. For example, removing A from head, A gives next = prev =
  // head.
  return next == prev;
}
// On an empty list this returns the head itself and leaves the list unchanged. Check IsListEmpty
// first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Blink;
  RemoveEntryList(entry);
  return entry;
}
// head->Next is the first entry; the new entry goes in front of it.
inline void PushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry) {
  entry->Next = head->Next;
  head->Next = entry;
}
// NULL on an empty list, with the head unchanged.
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY head) {
  PSINGLE_LIST_ENTRY first = head->Next;
  if (first) head->Next = first->Next;
  return first;
}

// ---- misc ----------------------------------------------------------------------
typedef enum _MODE { KernelMode = 0, UserMode = 1, MaximumMode } MODE;

// Numeric levels. DISPATCH_LEVEL is the ceiling for spin-lock and work-item calls in this layer.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

#define THREAD_ALL_ACCESS 0x001FFFFF
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_ALL 0x10000000u
#define SYNCHRONIZE 0x00100000u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu
#define FILE_READ_DATA 0x0001u
#define FILE_GENERIC_READ 0x00120089u

#define OBJ_CASE_INSENSITIVE 0x00000040u
#define OBJ_KERNEL_HANDLE 0x00000200u
#define OBJ_OPENIF 0x00000080u

// Lengths count bytes, not characters: 3 UTF-16 characters give Length 6. The buffer need not be
// terminated.
typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// Lengths in bytes, which for 8-bit text equal characters.
typedef struct _ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} ANSI_STRING, *PANSI_STRING, STRING, *PSTRING;

typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// Length is set to the structure's size. The quality-of-service pointer is always null.
inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES oa, PUNICODE_STRING name, ULONG attributes,
                                       HANDLE root, PVOID security) {
  oa->Length = sizeof(OBJECT_ATTRIBUTES);
  oa->RootDirectory = root;
  oa->ObjectName = name;
  oa->Attributes = attributes;
  oa->SecurityDescriptor = security;
  oa->SecurityQualityOfService = nullptr;
}

typedef struct _CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

// Status and Pointer share storage. Information is pointer-sized in both builds.
typedef struct _IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// A four-character pool tag whose bytes in memory read as written:
// KX_TAG('K','r','e','l') shows as "Krel" in a pool dump.
#define KX_TAG(a, b, c, d) ((ULONG)(d) << 24 | (ULONG)(c) << 16 | (ULONG)(b) << 8 | (ULONG)(a))
