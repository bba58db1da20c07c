#pragma once
// Path conversion and current-directory exports of ntdll. Sizes and lengths are in bytes.

#include "nt/nt_base.h"

namespace qel::nt {

extern "C" {
// Converts a Win32 path to an NT path allocated on the process heap (RtlFreeUnicodeString).
BOOLEAN NTAPI RtlDosPathNameToNtPathName_U(PCWSTR dosName, UnicodeString* ntName, PWSTR* filePart,
                                           PVOID relativeName);
// As RtlDosPathNameToNtPathName_U, with the reason of a failure; looked up by name (Vista and
// later).
using RtlDosPathNameToNtPathNameWithStatusFn = NtStatus(NTAPI*)(PCWSTR dosName,
                                                                UnicodeString* ntName,
                                                                PWSTR* filePart,
                                                                PVOID relativeName);
// Returns the bytes written without the terminator, or the bytes needed with it when the
// buffer is too small; 0 on failure.
ULONG NTAPI RtlGetFullPathName_U(PCWSTR fileName, ULONG bufferBytes, PWSTR buffer, PWSTR* filePart);
// Same convention as RtlGetFullPathName_U.
ULONG NTAPI RtlGetCurrentDirectory_U(ULONG bufferBytes, PWSTR buffer);
// Non-zero when the last element is a reserved device name: offset << 16 | length, in bytes.
ULONG NTAPI RtlIsDosDeviceName_U(PCWSTR dosName);
BOOLEAN NTAPI RtlCreateUnicodeString(UnicodeString* destination, PCWSTR source);
}

} // namespace qel::nt
