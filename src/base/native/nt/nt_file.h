/*
 * Declares the native calls and flag values for opening a file or device and sending it control
 * codes.
 */
#pragma once
// File and device I/O exports of ntdll.

#include "base/native/nt/nt_base.h"

namespace qel::nt {

constexpr ULONG kFileShareRead = 0x00000001;
constexpr ULONG kFileShareWrite = 0x00000002;
constexpr ULONG kFileShareDelete = 0x00000004;

// Opens only what already exists; this is a single choice, not a flag to combine.
constexpr ULONG kFileOpen = 0x00000001;

// Makes I/O calls wait for completion without being interrupted by alerts. The handle must also be
// opened with kSynchronize access.
constexpr ULONG kFileSynchronousIoNonalert = 0x00000020;

constexpr ACCESS_MASK kFileReadAttributes = 0x0080;
constexpr ACCESS_MASK kSynchronize = 0x00100000;

extern "C" {
NtStatus NTAPI ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK access, ObjectAttributes* attributes,
                            IoStatusBlock* ioStatus, PLARGE_INTEGER allocationSize,
                            ULONG fileAttributes, ULONG shareAccess, ULONG createDisposition,
                            ULONG createOptions, PVOID eaBuffer, ULONG eaLength);
NtStatus NTAPI ZwDeviceIoControlFile(HANDLE fileHandle, HANDLE event, IoApcRoutine apcRoutine,
                                     PVOID apcContext, IoStatusBlock* ioStatus, ULONG ioControlCode,
                                     PVOID inputBuffer, ULONG inputLength, PVOID outputBuffer,
                                     ULONG outputLength);
}

} // namespace qel::nt
