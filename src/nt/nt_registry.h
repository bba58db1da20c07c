/*
 * Registry work starts by opening or creating a key for a handle, which the query, enumerate, set
 * and delete calls then take. The information class passed to a query selects the record written
 * into the caller's buffer. Those records end in a one-element array that stands for text or data
 * of any length, so a buffer is sized as header plus payload, and the length field, not a
 * terminator, marks the end.
 */
#pragma once
// Configuration manager (registry) exports of ntdll, the key and value information layouts they
// fill, and the function types of the transacted variants, which are bound at run time.

#include "nt/nt_base.h"

namespace qel::nt {

constexpr ACCESS_MASK kKeyQueryValue = 0x0001;
constexpr ACCESS_MASK kKeySetValue = 0x0002;
constexpr ACCESS_MASK kKeyCreateSubKey = 0x0004;
constexpr ACCESS_MASK kKeyEnumerateSubKeys = 0x0008;
constexpr ACCESS_MASK kKeyNotify = 0x0010;
// This and the next flag select a registry view rather than grant a right; at most one of them is
// OR-ed into the access mask.
constexpr ACCESS_MASK kKeyWow64_64Key = 0x0100;
constexpr ACCESS_MASK kKeyWow64_32Key = 0x0200;
// The standard read right 0x20000 plus query value 0x1, enumerate 0x8 and notify 0x10.
constexpr ACCESS_MASK kKeyRead = 0x00020019;
// The standard rights 0xF0000 plus the six key-specific bits 0x3F; the view flags are not included
// and must be added separately.
constexpr ACCESS_MASK kKeyAllAccess = 0x000F003F;

constexpr ULONG kRegOptionNonVolatile = 0;

constexpr ULONG kRegNone = 0;
constexpr ULONG kRegSz = 1;
constexpr ULONG kRegExpandSz = 2;
constexpr ULONG kRegBinary = 3;
constexpr ULONG kRegDword = 4;
// Most significant byte first: the value 1 is stored as 00 00 00 01, while kRegDword stores 01 00
// 00 00.
constexpr ULONG kRegDwordBigEndian = 5;
constexpr ULONG kRegMultiSz = 7;
constexpr ULONG kRegQword = 11;

constexpr ULONG kRegNotifyChangeName = 0x1;
constexpr ULONG kRegNotifyChangeAttributes = 0x2;
constexpr ULONG kRegNotifyChangeLastSet = 0x4;
constexpr ULONG kRegNotifyChangeSecurity = 0x8;

enum KeyInformationClass : ULONG
{
    KeyBasicInformation = 0,
    KeyNodeInformation = 1,
    KeyFullInformation = 2,
    KeyNameInformation = 3,
};

enum KeyValueInformationClass : ULONG
{
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
};

// KeyBasicInformation: 16-byte header, then the name (not terminated).
struct KeyBasicInfo
{
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    // Counted in bytes: a four-letter name gives 8.
    ULONG NameLength;
    WCHAR Name[1];
};

// KeyNodeInformation: 24-byte header, then the name; the class follows at ClassOffset.
struct KeyNodeInfo
{
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG NameLength;
    WCHAR Name[1];
};

// KeyNameInformation: the full native name of the key, NameLength bytes, not terminated.
struct KeyNameInfo
{
    ULONG NameLength;
    WCHAR Name[1];
};

// KeyValuePartialInformation: 12-byte header, then DataLength bytes of data.
struct KeyValuePartialInfo
{
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};

// Offset of Name, not sizeof: 8 + 4 * 4 = 24, while alignment pads the struct itself to 32.
constexpr ULONG kKeyNodeInfoHeaderSize = 24;
// Offset of Data. The padded struct is 16 bytes, so subtracting sizeof from a result length would
// lose 4 bytes of data; a DWORD value takes 12 + 4 = 16.
constexpr ULONG kKeyValuePartialInfoHeaderSize = 12;

extern "C" {
NtStatus NTAPI ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK access, ObjectAttributes* attributes);
NtStatus NTAPI ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK access, ObjectAttributes* attributes,
                           ULONG titleIndex, UnicodeString* className, ULONG createOptions,
                           PULONG disposition);
// When the buffer is too short, resultLength receives the size needed, so a caller can grow the
// buffer and ask again.
NtStatus NTAPI ZwQueryKey(HANDLE keyHandle, KeyInformationClass informationClass, PVOID buffer,
                          ULONG length, PULONG resultLength);
// Indexes start at 0 and run until the call reports no more entries; deleting subkeys during the
// walk shifts the rest and can skip some.
NtStatus NTAPI ZwEnumerateKey(HANDLE keyHandle, ULONG index, KeyInformationClass informationClass,
                              PVOID buffer, ULONG length, PULONG resultLength);
NtStatus NTAPI ZwQueryValueKey(HANDLE keyHandle, UnicodeString* valueName,
                               KeyValueInformationClass informationClass, PVOID buffer,
                               ULONG length, PULONG resultLength);
NtStatus NTAPI ZwSetValueKey(HANDLE keyHandle, UnicodeString* valueName, ULONG titleIndex,
                             ULONG type, PVOID data, ULONG dataSize);
NtStatus NTAPI ZwDeleteValueKey(HANDLE keyHandle, UnicodeString* valueName);
NtStatus NTAPI ZwDeleteKey(HANDLE keyHandle);
NtStatus NTAPI ZwFlushKey(HANDLE keyHandle);
NtStatus NTAPI ZwLoadKey(ObjectAttributes* targetKey, ObjectAttributes* sourceFile);
NtStatus NTAPI ZwUnloadKey(ObjectAttributes* targetKey);
// In asynchronous mode ioStatus must stay valid until the change is signalled. One call reports
// one change, so watching on needs another call.
NtStatus NTAPI ZwNotifyChangeKey(HANDLE keyHandle, HANDLE event, IoApcRoutine apcRoutine,
                                 PVOID apcContext, IoStatusBlock* ioStatus, ULONG completionFilter,
                                 BOOLEAN watchTree, PVOID buffer, ULONG bufferSize,
                                 BOOLEAN asynchronous);

NtStatus NTAPI RtlOpenCurrentUser(ACCESS_MASK access, PHANDLE keyHandle);
// Allocates the string's buffer; the caller frees it with RtlFreeUnicodeString.
NtStatus NTAPI RtlFormatCurrentUserKeyPath(UnicodeString* keyPath);
}

// Missing before Vista (and under Wine): looked up by name through the optional ntdll table.
using ZwOpenKeyTransactedFn = NtStatus(NTAPI*)(PHANDLE keyHandle, ACCESS_MASK access,
                                               ObjectAttributes* attributes, HANDLE transaction);
using ZwCreateKeyTransactedFn = NtStatus(NTAPI*)(PHANDLE keyHandle, ACCESS_MASK access,
                                                 ObjectAttributes* attributes, ULONG titleIndex,
                                                 UnicodeString* className, ULONG createOptions,
                                                 HANDLE transaction, PULONG disposition);

} // namespace qel::nt
