#pragma once
// The mount point manager's device and its points query (documented in mountmgr.h).

#include "nt/nt_base.h"

namespace qel::nt {

constexpr wchar_t kMountPointManagerDevice[] = L"\\Device\\MountPointManager";
constexpr ULONG kIoctlMountmgrQueryPoints = 0x006D0008;

// Input record of the points query: offsets and lengths into the record's own buffer. All zero
// asks for every mount point.
struct MountmgrMountPoint
{
    ULONG SymbolicLinkNameOffset;
    USHORT SymbolicLinkNameLength;
    USHORT Reserved1;
    ULONG UniqueIdOffset;
    USHORT UniqueIdLength;
    USHORT Reserved2;
    ULONG DeviceNameOffset;
    USHORT DeviceNameLength;
    USHORT Reserved3;
};
static_assert(sizeof(MountmgrMountPoint) == 24);

// Answer of the points query: the total size needed, the count, then the records; offsets are
// from the start of the answer.
struct MountmgrMountPoints
{
    ULONG Size;
    ULONG NumberOfMountPoints;
    MountmgrMountPoint MountPoints[1];
};

} // namespace qel::nt
