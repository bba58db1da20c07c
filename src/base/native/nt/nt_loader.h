/*
 * Declares the loader calls that load, find and release modules and look up their exports, by name
 * or by ordinal.
 */
#pragma once
// Loader exports of ntdll.

#include "base/native/nt/nt_base.h"

namespace qel::nt {

extern "C" {
NtStatus NTAPI LdrLoadDll(PCWSTR searchPath, PULONG flags, UnicodeString* name, PVOID* handle);
NtStatus NTAPI LdrUnloadDll(PVOID handle);
NtStatus NTAPI LdrGetDllHandle(PCWSTR searchPath, PULONG flags, UnicodeString* name, PVOID* handle);
NtStatus NTAPI LdrGetProcedureAddress(PVOID module, AnsiString* name, ULONG ordinal,
                                      PVOID* address);
}

} // namespace qel::nt
