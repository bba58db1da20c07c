/*
 * Queries fill a caller's buffer with the record that the information class selects, and the
 * asserts pin two of those layouts to the sizes the system expects. The two inline helpers supply
 * the handle arguments for the calling process and thread.
 */
#pragma once
// System and process information queries.

#include "nt/nt_base.h"

namespace qel::nt {

enum SystemInformationClass : ULONG
{
    SystemBasicInformation = 0,
    SystemProcessorInformation = 1,
    SystemTimeOfDayInformation = 3,
    SystemInterruptInformation = 23,
    SystemExceptionInformation = 33,
    SystemLookasideInformation = 45,
};

// SystemBasicInformation, x64 layout (64 bytes).
struct SystemBasicInfo
{
    ULONG Reserved;
    ULONG TimerResolution;
    ULONG PageSize;
    ULONG NumberOfPhysicalPages;
    ULONG LowestPhysicalPageNumber;
    ULONG HighestPhysicalPageNumber;
    ULONG AllocationGranularity;
    // Aligned to 8, so it sits at offset 32 after seven ULONGs (28 bytes) and 4 of padding.
    ULONG_PTR MinimumUserModeAddress;
    ULONG_PTR MaximumUserModeAddress;
    ULONG_PTR ActiveProcessorsAffinityMask;
    // At offset 56; tail padding brings the struct from 57 to 64 bytes.
    CCHAR NumberOfProcessors;
};
static_assert(sizeof(SystemBasicInfo) == 64);

// SystemProcessorInformation (12 bytes); the first field is the processor architecture.
struct SystemProcessorInfo
{
    USHORT ProcessorArchitecture;
    USHORT ProcessorLevel;
    USHORT ProcessorRevision;
    USHORT MaximumProcessors;
    ULONG ProcessorFeatureBits;
};
static_assert(sizeof(SystemProcessorInfo) == 12);

enum ProcessInformationClass : ULONG
{
    ProcessBasicInformation = 0,
    ProcessHandleCount = 20,
    // The answer is a counted string followed by its characters in the same buffer, so the buffer
    // needs room for both.
    ProcessImageFileName = 27,
};

extern "C" {
NtStatus NTAPI ZwQuerySystemInformation(SystemInformationClass informationClass, PVOID buffer,
                                        ULONG length, PULONG returnLength);
NtStatus NTAPI RtlGetNativeSystemInformation(SystemInformationClass informationClass, PVOID buffer,
                                             ULONG length, PULONG returnLength);
NtStatus NTAPI ZwQueryInformationProcess(HANDLE process, ProcessInformationClass informationClass,
                                         PVOID buffer, ULONG length, PULONG returnLength);
}

// A pseudo handle: it means whichever process uses it and needs no close.
inline HANDLE currentProcess()
{
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}
// Refers to the thread that uses it, so another thread needs a duplicated handle instead.
inline HANDLE currentThread()
{
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}

} // namespace qel::nt
