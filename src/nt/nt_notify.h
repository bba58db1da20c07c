/*
 * Declares the ntdll call that reports changes to a registry key, with the filter bits that choose
 * which changes count and the access right the key handle needs.
 */
#pragma once
// Registry change notification.

#include "nt/nt_base.h"

namespace qel::nt {

constexpr ULONG kRegNotifyChangeName = 0x1;
constexpr ULONG kRegNotifyChangeAttributes = 0x2;
constexpr ULONG kRegNotifyChangeLastSet = 0x4;
constexpr ULONG kRegNotifyChangeSecurity = 0x8;
// All four filter bits together: 1 + 2 + 4 + 8 = 15.
constexpr ULONG kRegNotifyAll = 0xF;

constexpr ACCESS_MASK kKeyNotify = 0x0010;

extern "C" {
NtStatus NTAPI ZwNotifyChangeKey(HANDLE key, HANDLE event, IoApcRoutine apcRoutine,
                                 PVOID apcContext, IoStatusBlock* ioStatus, ULONG completionFilter,
                                 BOOLEAN watchTree, PVOID buffer, ULONG bufferSize,
                                 BOOLEAN asynchronous);
}

} // namespace qel::nt
