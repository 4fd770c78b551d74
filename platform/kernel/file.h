// Reading files: the driver's own files in the drivers directory
// ("\SystemRoot\System32\drivers\<name>", also as "\??\C:\Windows\System32\drivers\<name>").
// Every call here runs at PASSIVE_LEVEL only (a call at a higher IRQL stops the process
// with a message). File handles are closed with ZwClose.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/ke.h"

#define STATUS_FILE_IS_A_DIRECTORY KX_STATUS(0xC00000BA)

// ---- access, sharing, attributes -----------------------------------------------------
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

// ---- dispositions, options, results ---------------------------------------------------
#define FILE_SUPERSEDE 0x00000000u
#define FILE_OPEN 0x00000001u
#define FILE_CREATE 0x00000002u
#define FILE_OPEN_IF 0x00000003u
#define FILE_OVERWRITE 0x00000004u
#define FILE_OVERWRITE_IF 0x00000005u

#define FILE_DIRECTORY_FILE 0x00000001u
#define FILE_WRITE_THROUGH 0x00000002u
#define FILE_SEQUENTIAL_ONLY 0x00000004u
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010u
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020u
#define FILE_NON_DIRECTORY_FILE 0x00000040u
#define FILE_RANDOM_ACCESS 0x00000800u

// IO_STATUS_BLOCK.Information after ZwCreateFile.
#define FILE_SUPERSEDED 0x00000000u
#define FILE_OPENED 0x00000001u
#define FILE_CREATED 0x00000002u

// A ByteOffset of {LowPart FILE_USE_FILE_POINTER_POSITION, HighPart -1} reads at the
// file's position, as a NULL ByteOffset does.
#define FILE_USE_FILE_POINTER_POSITION 0xfffffffeu

// ---- information ----------------------------------------------------------------------
typedef enum _FILE_INFORMATION_CLASS : ULONG {
  FileStandardInformation = 5,
  FilePositionInformation = 14,
} FILE_INFORMATION_CLASS, *PFILE_INFORMATION_CLASS;

typedef struct _FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;  // EndOfFile rounded up to 4096 bytes
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;

typedef struct _FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;

typedef void (*PIO_APC_ROUTINE)(PVOID apcContext, PIO_STATUS_BLOCK ioStatus, ULONG reserved);

// Opens an existing file for reading: FILE_OPEN only (other dispositions:
// STATUS_NOT_SUPPORTED), no write access (STATUS_ACCESS_DENIED), no RootDirectory.
// A name that leaves the drivers directory (a "." or ".." part, a '/' or ':'):
// STATUS_OBJECT_NAME_INVALID; any other place: STATUS_OBJECT_PATH_NOT_FOUND; a
// missing file: STATUS_OBJECT_NAME_NOT_FOUND (STATUS_OBJECT_PATH_NOT_FOUND for a
// missing directory on the way). Names compare without regard to case. Without
// FILE_SYNCHRONOUS_IO_* the file keeps no position and every read needs a ByteOffset.
KX_API NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                             PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                             ULONG shareAccess, ULONG createDisposition, ULONG createOptions, PVOID eaBuffer,
                             ULONG eaLength);
// FileStandardInformation and FilePositionInformation. A buffer shorter than the
// record: STATUS_INFO_LENGTH_MISMATCH; another class: STATUS_INVALID_INFO_CLASS.
KX_API NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatus, PVOID information,
                                       ULONG length, FILE_INFORMATION_CLASS informationClass);
// Reads synchronously (event and APC must be NULL: STATUS_NOT_SUPPORTED) at
// `byteOffset` or at the file's position, which moves past what was read.
// IoStatus.Information is the number of bytes read, which is short at the end of the
// file; a read that starts at or past the end gives STATUS_END_OF_FILE.
KX_API NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                           PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset,
                           PULONG key);
