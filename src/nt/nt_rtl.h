#pragma once
// Run-time library exports of ntdll: status conversion, critical sections, strings, heap.

#include "nt/nt_base.h"

namespace qel::nt {

extern "C" {
ULONG NTAPI RtlNtStatusToDosError(NtStatus status);

NtStatus NTAPI RtlInitializeCriticalSection(RTL_CRITICAL_SECTION* section);
NtStatus NTAPI RtlEnterCriticalSection(RTL_CRITICAL_SECTION* section);
NtStatus NTAPI RtlLeaveCriticalSection(RTL_CRITICAL_SECTION* section);
NtStatus NTAPI RtlDeleteCriticalSection(RTL_CRITICAL_SECTION* section);
// TRUE when the calling thread owns section.
ULONG NTAPI RtlIsCriticalSectionLockedByThread(RTL_CRITICAL_SECTION* section);

PVOID NTAPI RtlAllocateHeap(HANDLE heap, ULONG flags, SIZE_T size);
BOOLEAN NTAPI RtlFreeHeap(HANDLE heap, ULONG flags, PVOID block);
PVOID NTAPI RtlReAllocateHeap(HANDLE heap, ULONG flags, PVOID block, SIZE_T size);
SIZE_T NTAPI RtlSizeHeap(HANDLE heap, ULONG flags, PVOID block);

// Points destination at source without copying, so source must outlive it and the result must not
// go to RtlFreeUnicodeString.
void NTAPI RtlInitUnicodeString(UnicodeString* destination, PCWSTR source);
void NTAPI RtlFreeUnicodeString(UnicodeString* string);
}

// Makes a reallocation fail rather than move the block.
constexpr ULONG kHeapReallocInPlaceOnly = 0x00000010;
constexpr ULONG kHeapZeroMemory = 0x00000008;

} // namespace qel::nt
