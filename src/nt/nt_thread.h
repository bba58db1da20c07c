#pragma once
// Threads, process termination, vectored exception handlers and the subsystem-server call.

#include "nt/nt_base.h"

namespace qel::nt {

using UserThreadStartRoutine = NtStatus(NTAPI*)(PVOID parameter);
using VectoredHandler = LONG(NTAPI*)(EXCEPTION_POINTERS* pointers);

enum ThreadInformationClass : ULONG
{
    ThreadBasicInformation = 0,
    ThreadTimes = 1,
    // PVOID: the start routine the thread was created with.
    ThreadQuerySetWin32StartAddress = 9,
};

// ThreadTimes: 100 ns units; kernel and user times are CPU time used by the thread.
struct KernelUserTimes
{
    LARGE_INTEGER CreateTime;
    LARGE_INTEGER ExitTime;
    LARGE_INTEGER KernelTime;
    LARGE_INTEGER UserTime;
};

// The message header that CsrClientCallServer fills in before the API data (x64: 64 bytes).
struct CsrApiMessageHeader
{
    BYTE Reserved[64];
};

extern "C" {
NtStatus NTAPI RtlCreateUserThread(HANDLE process, PVOID securityDescriptor,
                                   BOOLEAN createSuspended, ULONG stackZeroBits,
                                   SIZE_T maximumStackSize, SIZE_T committedStackSize,
                                   UserThreadStartRoutine startAddress, PVOID parameter,
                                   PHANDLE threadHandle, ClientId* clientId);
NtStatus NTAPI ZwResumeThread(HANDLE thread, PULONG previousSuspendCount);
NtStatus NTAPI ZwTerminateThread(HANDLE thread, NtStatus exitStatus);
NtStatus NTAPI ZwTerminateProcess(HANDLE process, NtStatus exitStatus);
__declspec(noreturn) void NTAPI RtlExitUserThread(NtStatus exitStatus);
NtStatus NTAPI ZwQueryInformationThread(HANDLE thread, ThreadInformationClass informationClass,
                                        PVOID buffer, ULONG length, PULONG returnLength);

PVOID NTAPI RtlAddVectoredExceptionHandler(ULONG first, VectoredHandler handler);
ULONG NTAPI RtlRemoveVectoredExceptionHandler(PVOID handle);

NtStatus NTAPI CsrClientCallServer(PVOID message, PVOID captureBuffer, ULONG apiNumber,
                                   ULONG dataLength);
}

// Process environment block: the being-debugged flag (x64 offset).
constexpr size_t kPebBeingDebuggedOffset = 0x2;

constexpr ULONG kCsrCreateThreadApi = 0x00010001;

constexpr DWORD kExceptionNoncontinuable = 0x1;
constexpr DWORD kExceptionUnwinding = 0x2;
constexpr DWORD kExceptionExitUnwind = 0x4;

constexpr DWORD kExceptionStackOverflow = 0xC00000FD;
constexpr DWORD kExceptionInPageError = 0xC0000006;

} // namespace qel::nt
