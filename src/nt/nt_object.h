#pragma once
// Object manager namespace: symbolic links and directory objects; what a handle refers to.

#include "nt/nt_base.h"

namespace qel::nt {

constexpr ACCESS_MASK kSymbolicLinkQuery = 0x0001;
constexpr ACCESS_MASK kDirectoryQuery = 0x0001;
constexpr ACCESS_MASK kDirectoryTraverse = 0x0002;

// One entry of ZwQueryDirectoryObject; the strings point into the caller's buffer.
struct ObjectDirectoryInformation
{
    UnicodeString Name;
    UnicodeString TypeName;
};

// ZwQueryObject class 0 (ObjectBasicInformation), layout as documented for the public part.
constexpr ULONG kObjectBasicInformation = 0;

struct ObjectBasicInformation
{
    ULONG Attributes;
    ACCESS_MASK GrantedAccess;
    ULONG HandleCount;
    ULONG PointerCount;
    ULONG Reserved[10];
};

extern "C" {
NtStatus NTAPI ZwQueryObject(HANDLE handle, ULONG informationClass, PVOID information, ULONG length,
                             PULONG returnedLength);
NtStatus NTAPI ZwOpenSymbolicLinkObject(PHANDLE linkHandle, ACCESS_MASK access,
                                        ObjectAttributes* attributes);
// Fills target (up to its MaximumLength); returnedLength receives the bytes the full target
// needs, which may include a terminator.
NtStatus NTAPI ZwQuerySymbolicLinkObject(HANDLE linkHandle, UnicodeString* target,
                                         PULONG returnedLength);
NtStatus NTAPI ZwCreateSymbolicLinkObject(PHANDLE linkHandle, ACCESS_MASK access,
                                          ObjectAttributes* attributes, UnicodeString* target);
NtStatus NTAPI ZwOpenDirectoryObject(PHANDLE directoryHandle, ACCESS_MASK access,
                                     ObjectAttributes* attributes);
NtStatus NTAPI ZwCreateDirectoryObject(PHANDLE directoryHandle, ACCESS_MASK access,
                                       ObjectAttributes* attributes);
}

} // namespace qel::nt
