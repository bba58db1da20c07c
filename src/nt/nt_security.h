#pragma once
// Security exports of ntdll: SIDs, access lists, security descriptors, tokens and the
// security of open objects. The SID, ACL, ACE and descriptor layouts are the documented Win32
// ones from <windows.h>.

#include "nt/nt_base.h"

namespace qel::nt {

constexpr NtStatus kStatusNoToken = static_cast<NtStatus>(0xC000007C);
constexpr NtStatus kStatusInvalidSecurityDescr = static_cast<NtStatus>(0xC0000079);

constexpr ULONG kSecurityDescriptorRevision = 1;
constexpr ULONG kAclRevision = 2;
constexpr ULONG kAclRevisionDs = 4;

constexpr UCHAR kAceTypeAccessAllowed = 0x00;
constexpr UCHAR kAceTypeAccessDenied = 0x01;
constexpr UCHAR kAceTypeCompound = 0x04;
constexpr UCHAR kAceTypeMandatoryLabel = 0x11;
constexpr UCHAR kAceFlagInherited = 0x10;

constexpr ACCESS_MASK kTokenQuery = 0x0008;
constexpr ACCESS_MASK kReadControl = 0x00020000;
constexpr ACCESS_MASK kWriteDac = 0x00040000;
constexpr ACCESS_MASK kWriteOwner = 0x00080000;
constexpr ACCESS_MASK kAccessSystemSecurity = 0x01000000;

// Optional transaction exports, bound by name at start.
using RtlGetCurrentTransactionFn = HANDLE(NTAPI*)();
using RtlSetCurrentTransactionFn = BOOLEAN(NTAPI*)(HANDLE transaction);

enum TokenInformationClass : ULONG
{
    TokenUser = 1,
    TokenOwner = 4,
};

// Header of every access entry.
struct AceHeader
{
    UCHAR AceType;
    UCHAR AceFlags;
    USHORT AceSize;
};

// Allow, deny and mandatory-label entries share this layout: the SID starts at SidStart.
struct KnownAce
{
    AceHeader Header;
    ACCESS_MASK Mask;
    ULONG SidStart;
};

extern "C" {
BOOLEAN NTAPI RtlValidSid(PSID sid);
ULONG NTAPI RtlLengthSid(PSID sid);
BOOLEAN NTAPI RtlEqualSid(PSID sid1, PSID sid2);
// RtlCopySid and RtlValidSecurityDescriptor are not declared: their return conventions differ
// between systems, so callers copy and validate with the functions above.

NtStatus NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, ULONG revision);
ULONG NTAPI RtlLengthSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);
NtStatus NTAPI RtlSetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PSID owner,
                                             BOOLEAN defaulted);
NtStatus NTAPI RtlSetGroupSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PSID group,
                                             BOOLEAN defaulted);
NtStatus NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, BOOLEAN present,
                                            PACL dacl, BOOLEAN defaulted);
NtStatus NTAPI RtlSetSaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, BOOLEAN present,
                                            PACL sacl, BOOLEAN defaulted);
NtStatus NTAPI RtlGetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PSID* owner,
                                             PBOOLEAN defaulted);
NtStatus NTAPI RtlGetGroupSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PSID* group,
                                             PBOOLEAN defaulted);
NtStatus NTAPI RtlGetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PBOOLEAN present,
                                            PACL* dacl, PBOOLEAN defaulted);
NtStatus NTAPI RtlGetSaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PBOOLEAN present,
                                            PACL* sacl, PBOOLEAN defaulted);
NtStatus NTAPI RtlGetControlSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                               PSECURITY_DESCRIPTOR_CONTROL control,
                                               PULONG revision);
// Sets the control bits named by bitsOfInterest to their values in bitsToSet.
NtStatus NTAPI RtlSetControlSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                               SECURITY_DESCRIPTOR_CONTROL bitsOfInterest,
                                               SECURITY_DESCRIPTOR_CONTROL bitsToSet);
NtStatus NTAPI RtlAbsoluteToSelfRelativeSD(PSECURITY_DESCRIPTOR absolute,
                                           PSECURITY_DESCRIPTOR selfRelative, PULONG length);

NtStatus NTAPI RtlCreateAcl(PACL acl, ULONG length, ULONG revision);
BOOLEAN NTAPI RtlValidAcl(PACL acl);

NtStatus NTAPI ZwOpenProcessToken(HANDLE process, ACCESS_MASK access, PHANDLE token);
NtStatus NTAPI ZwOpenThreadToken(HANDLE thread, ACCESS_MASK access, BOOLEAN openAsSelf,
                                 PHANDLE token);
NtStatus NTAPI ZwQueryInformationToken(HANDLE token, TokenInformationClass informationClass,
                                       PVOID buffer, ULONG length, PULONG returnLength);

NtStatus NTAPI ZwQuerySecurityObject(HANDLE handle, SECURITY_INFORMATION information,
                                     PSECURITY_DESCRIPTOR descriptor, ULONG length,
                                     PULONG lengthNeeded);
NtStatus NTAPI ZwSetSecurityObject(HANDLE handle, SECURITY_INFORMATION information,
                                   PSECURITY_DESCRIPTOR descriptor);
}

} // namespace qel::nt
