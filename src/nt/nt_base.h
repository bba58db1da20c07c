/*
 * Gives the other native headers the common vocabulary for calling ntdll directly: status codes
 * with their success test, counted strings, and the structures that name an object and receive an
 * I/O result. A caller typically wraps a path in a UnicodeString, passes it through
 * makeObjectAttributes to an open call, and tests the returned status with ntSuccess.
 */
#pragma once
// Native types and status values shared by every native declaration header.
// Layouts follow the documented x64 structures of ntdll.

#include <windows.h>

#include <cstdint>

namespace qel::nt {

using NtStatus = LONG;

constexpr NtStatus kStatusSuccess = 0;
constexpr NtStatus kStatusWait0 = 0x00000000;
constexpr NtStatus kStatusAbandonedWait0 = 0x00000080;
constexpr NtStatus kStatusUserApc = 0x000000C0;
constexpr NtStatus kStatusAlerted = 0x00000101;
constexpr NtStatus kStatusTimeout = 0x00000102;
constexpr NtStatus kStatusPending = 0x00000103;
// From 0x80000000 up the literals don't fit a signed LONG, hence the casts. This one becomes
// -2147483643, so a warning such as this counts as a failure in ntSuccess.
constexpr NtStatus kStatusBufferOverflow = static_cast<NtStatus>(0x80000005);
constexpr NtStatus kStatusNoMoreEntries = static_cast<NtStatus>(0x8000001A);
constexpr NtStatus kStatusUnsuccessful = static_cast<NtStatus>(0xC0000001);
constexpr NtStatus kStatusNotImplemented = static_cast<NtStatus>(0xC0000002);
constexpr NtStatus kStatusInfoLengthMismatch = static_cast<NtStatus>(0xC0000004);
constexpr NtStatus kStatusAccessViolation = static_cast<NtStatus>(0xC0000005);
constexpr NtStatus kStatusInvalidHandle = static_cast<NtStatus>(0xC0000008);
constexpr NtStatus kStatusInvalidParameter = static_cast<NtStatus>(0xC000000D);
constexpr NtStatus kStatusNoMemory = static_cast<NtStatus>(0xC0000017);
constexpr NtStatus kStatusAccessDenied = static_cast<NtStatus>(0xC0000022);
constexpr NtStatus kStatusBufferTooSmall = static_cast<NtStatus>(0xC0000023);
constexpr NtStatus kStatusObjectNameNotFound = static_cast<NtStatus>(0xC0000034);
constexpr NtStatus kStatusObjectPathNotFound = static_cast<NtStatus>(0xC000003A);
constexpr NtStatus kStatusDllNotFound = static_cast<NtStatus>(0xC0000135);
constexpr NtStatus kStatusProcedureNotFound = static_cast<NtStatus>(0xC000007A);
constexpr NtStatus kStatusKeyDeleted = static_cast<NtStatus>(0xC000017C);

// Standard access right shared by files and keys.
constexpr ACCESS_MASK kDelete = 0x00010000;

inline bool ntSuccess(NtStatus status)
{
    // Tests the sign only: kStatusTimeout (0x102) and kStatusPending (0x103) pass as success, so a
    // caller that cares about them must compare explicitly.
    return status >= 0;
}

// Counted UTF-16 string; Length and MaximumLength are in bytes.
struct UnicodeString
{
    // Excludes any terminator: "abc" has Length 6, and a buffer with room for its terminator has
    // MaximumLength 8.
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};

// Counted narrow string.
struct AnsiString
{
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};

constexpr ULONG kObjInherit = 0x00000002;
constexpr ULONG kObjCaseInsensitive = 0x00000040;
constexpr ULONG kObjOpenIf = 0x00000080;
constexpr ULONG kObjKernelHandle = 0x00000200;

struct ObjectAttributes
{
    ULONG Length;
    HANDLE RootDirectory;
    UnicodeString* ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};

inline ObjectAttributes makeObjectAttributes(UnicodeString* name, ULONG attributes,
                                             HANDLE root = nullptr,
                                             PVOID securityDescriptor = nullptr)
{
    // Only the pointer to name is stored, so the UnicodeString and its buffer must outlive the
    // native call. With a root handle, the name is taken relative to it.
    return ObjectAttributes{sizeof(ObjectAttributes), root,   name, attributes,
                            securityDescriptor,       nullptr};
}

struct IoStatusBlock
{
    union
    {
        // Shares its storage with the 8-byte Pointer, so only the low 4 bytes hold the status.
        NtStatus Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};

using IoApcRoutine = void(NTAPI*)(PVOID apcContext, IoStatusBlock* ioStatus, ULONG reserved);

struct ClientId
{
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};

} // namespace qel::nt
