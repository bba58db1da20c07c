#pragma once
// Processes: opening by identifier, reading their memory, and the x64 layouts read from it.

#include "nt/nt_base.h"

namespace qel::nt {

constexpr ACCESS_MASK kProcessVmRead = 0x0010;
constexpr ACCESS_MASK kProcessQueryInformation = 0x0400;
constexpr ACCESS_MASK kProcessQueryLimitedInformation = 0x1000;

// ProcessBasicInformation (class 0), x64 layout.
struct ProcessBasicInfo
{
    NtStatus ExitStatus;
    PVOID PebBaseAddress;
    ULONG_PTR AffinityMask;
    LONG BasePriority;
    ULONG_PTR UniqueProcessId;
    ULONG_PTR InheritedFromUniqueProcessId;
};
static_assert(sizeof(ProcessBasicInfo) == 48);

// ProcessDeviceMap (class 23) as queried: the drive bit map (bit 0 = A) and one type per drive.
struct ProcessDeviceMapQuery
{
    ULONG DriveMap;
    UCHAR DriveType[32];
};
static_assert(sizeof(ProcessDeviceMapQuery) == 36);

constexpr ULONG kProcessDeviceMapClass = 23;

// Offsets in RTL_USER_PROCESS_PARAMETERS (x64).
constexpr size_t kParamsCurrentDirectoryOffset = 0x38;
constexpr size_t kParamsDllPathOffset = 0x50;
constexpr size_t kParamsImagePathOffset = 0x60;

extern "C" {
NtStatus NTAPI ZwOpenProcess(PHANDLE processHandle, ACCESS_MASK access,
                             ObjectAttributes* attributes, ClientId* clientId);
NtStatus NTAPI ZwReadVirtualMemory(HANDLE process, PVOID baseAddress, PVOID buffer, SIZE_T size,
                                   PSIZE_T bytesRead);
}

} // namespace qel::nt
