/*
 * Declares the calls that create, signal, wait on, duplicate and close kernel objects; each handle
 * they hand out is owned by the caller until ZwClose.
 */
#pragma once
// Objects, waits, events and delays.

#include "nt/nt_base.h"

namespace qel::nt {

// A notification event stays set until it is reset; a synchronization event releases one waiter
// and resets itself.
enum class EventType : ULONG
{
    Notification = 0,
    Synchronization = 1,
};

extern "C" {
NtStatus NTAPI ZwClose(HANDLE handle);
// Times are in 100 ns units, negative for relative: 50 ms is -500000. A null timeout waits without
// limit.
NtStatus NTAPI ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout);
NtStatus NTAPI ZwDelayExecution(BOOLEAN alertable, PLARGE_INTEGER interval);
NtStatus NTAPI ZwCreateEvent(PHANDLE eventHandle, ACCESS_MASK access, ObjectAttributes* attributes,
                             EventType type, BOOLEAN initialState);
NtStatus NTAPI ZwSetEvent(HANDLE eventHandle, PLONG previousState);
NtStatus NTAPI ZwResetEvent(HANDLE eventHandle, PLONG previousState);
NtStatus NTAPI ZwClearEvent(HANDLE eventHandle);
NtStatus NTAPI ZwCreateMutant(PHANDLE mutantHandle, ACCESS_MASK access,
                              ObjectAttributes* attributes, BOOLEAN initialOwner);
// Must be called by the owning thread, once for each wait it satisfied.
NtStatus NTAPI ZwReleaseMutant(HANDLE mutantHandle, PLONG previousCount);
NtStatus NTAPI ZwDuplicateObject(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                                 PHANDLE targetHandle, ACCESS_MASK access, ULONG attributes,
                                 ULONG options);
}

constexpr ACCESS_MASK kEventAllAccess = 0x001F0003;
constexpr ACCESS_MASK kMutantAllAccess = 0x001F0001;
// ZwDuplicateObject options: the copy gets the access of the source handle.
constexpr ULONG kDuplicateSameAccess = 0x2;

} // namespace qel::nt
