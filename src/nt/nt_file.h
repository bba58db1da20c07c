/*
 * Declares what is needed to open files, directories and devices through ntdll, send device
 * requests, list directories, and read or change file attributes. An open call yields a handle,
 * which the query, set, listing and control calls then take. For the query and set calls, a
 * FileInformationClass value tells the system which structure the untyped buffer holds, so the two
 * must match. The static asserts pin the layouts that the system reads and writes.
 */
#pragma once
// File and device I/O exports of ntdll.

#include "nt/nt_base.h"

#include <cstddef>

namespace qel::nt {

constexpr ULONG kFileShareRead = 0x00000001;
constexpr ULONG kFileShareWrite = 0x00000002;
constexpr ULONG kFileShareDelete = 0x00000004;

// A create disposition, not an option: kFileDirectoryFile and kFileShareRead are also 1, and all
// of them are ULONG, so swapped arguments compile without complaint.
constexpr ULONG kFileOpen = 0x00000001;

// An open with this option must also ask for kSynchronize access, or it is refused as an invalid
// parameter.
constexpr ULONG kFileSynchronousIoNonalert = 0x00000020;

constexpr ACCESS_MASK kFileReadAttributes = 0x0080;
constexpr ACCESS_MASK kSynchronize = 0x00100000;

extern "C" {
NtStatus NTAPI ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK access, ObjectAttributes* attributes,
                            IoStatusBlock* ioStatus, PLARGE_INTEGER allocationSize,
                            ULONG fileAttributes, ULONG shareAccess, ULONG createDisposition,
                            ULONG createOptions, PVOID eaBuffer, ULONG eaLength);
NtStatus NTAPI ZwDeviceIoControlFile(HANDLE fileHandle, HANDLE event, IoApcRoutine apcRoutine,
                                     PVOID apcContext, IoStatusBlock* ioStatus, ULONG ioControlCode,
                                     PVOID inputBuffer, ULONG inputLength, PVOID outputBuffer,
                                     ULONG outputLength);
}

// Directory and file operations.

constexpr NtStatus kStatusNoMoreFiles = static_cast<NtStatus>(0x80000006);
// A listing whose pattern matches nothing ends with this on its first query; kStatusNoMoreFiles
// ends one that has already returned records.
constexpr NtStatus kStatusNoSuchFile = static_cast<NtStatus>(0xC000000F);
constexpr NtStatus kStatusObjectNameCollision = static_cast<NtStatus>(0xC0000035);
constexpr NtStatus kStatusDirectoryNotEmpty = static_cast<NtStatus>(0xC0000101);
constexpr NtStatus kStatusIoReparseTagNotHandled = static_cast<NtStatus>(0xC0000279);

constexpr ULONG kFileCreate = 0x00000002;

constexpr ULONG kFileDirectoryFile = 0x00000001;
constexpr ULONG kFileNonDirectoryFile = 0x00000040;
constexpr ULONG kFileOpenForBackupIntent = 0x00004000;
// Opens the link or mount point itself instead of following it to its target, as is needed to read
// its tag or to delete just the link.
constexpr ULONG kFileOpenReparsePoint = 0x00200000;

constexpr ACCESS_MASK kFileListDirectory = 0x0001;
constexpr ACCESS_MASK kFileWriteEa = 0x0010;
constexpr ACCESS_MASK kFileWriteAttributes = 0x0100;

constexpr ULONG kFileAttributeDirectory = 0x00000010;
constexpr ULONG kFileAttributeNormal = 0x00000080;
constexpr ULONG kFileAttributeReparsePoint = 0x00000400;

constexpr ULONG kIoReparseTagMountPoint = 0xA0000003;
constexpr ULONG kIoReparseTagSymlink = 0xA000000C;

enum FileInformationClass : ULONG
{
    FileBothDirectoryInformation = 3,
    FileBasicInformation = 4,
    FileDispositionInformation = 13,
    FileAttributeTagInformation = 35,
};

// FileBasicInformation (40 bytes). A time of -1 leaves that time unchanged when set.
struct FileBasicInfo
{
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    // When set, 0 leaves the attributes unchanged; kFileAttributeNormal is the value that clears
    // the others.
    ULONG FileAttributes;
};
// Four 8-byte times and a 4-byte ULONG make 36 bytes; 8-byte alignment pads them to 40.
static_assert(sizeof(FileBasicInfo) == 40);

struct FileDispositionInfo
{
    // Setting this needs a handle opened with kDelete access; the file goes away once its handles
    // are closed, not at the call.
    BOOLEAN DeleteFile;
};

struct FileAttributeTagInfo
{
    ULONG FileAttributes;
    // Meaningful only when FileAttributes contains kFileAttributeReparsePoint.
    ULONG ReparseTag;
};
static_assert(sizeof(FileAttributeTagInfo) == 8);

// One record of a FileBothDirectoryInformation listing; FileName has FileNameLength bytes
// and no terminator. Records are chained by NextEntryOffset (0 for the last).
struct FileBothDirInfo
{
    // Counted in bytes from the start of this record, not from the start of the buffer.
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    CCHAR ShortNameLength;
    WCHAR ShortName[12];
    WCHAR FileName[1];
};
// ShortName starts at 70 and takes 24 bytes, so the name starts at 94, while sizeof is padded to
// 96. Sizes must therefore be worked out from this offset: a FileNameLength of 10 means five
// characters in bytes 94 to 103.
static_assert(offsetof(FileBothDirInfo, FileName) == 94);

extern "C" {
NtStatus NTAPI ZwOpenFile(PHANDLE fileHandle, ACCESS_MASK access, ObjectAttributes* attributes,
                          IoStatusBlock* ioStatus, ULONG shareAccess, ULONG openOptions);
NtStatus NTAPI ZwQueryAttributesFile(ObjectAttributes* attributes, FileBasicInfo* information);
NtStatus NTAPI ZwQueryDirectoryFile(HANDLE fileHandle, HANDLE event, IoApcRoutine apcRoutine,
                                    PVOID apcContext, IoStatusBlock* ioStatus, PVOID buffer,
                                    ULONG length, FileInformationClass informationClass,
                                    BOOLEAN returnSingleEntry, UnicodeString* fileName,
                                    BOOLEAN restartScan);
NtStatus NTAPI ZwQueryInformationFile(HANDLE fileHandle, IoStatusBlock* ioStatus, PVOID buffer,
                                      ULONG length, FileInformationClass informationClass);
NtStatus NTAPI ZwSetInformationFile(HANDLE fileHandle, IoStatusBlock* ioStatus, PVOID buffer,
                                    ULONG length, FileInformationClass informationClass);
}

} // namespace qel::nt
