#pragma once
// Loader exports of ntdll.

#include "nt/nt_base.h"

#include <cstddef>

namespace qel::nt {

extern "C" {
NtStatus NTAPI LdrLoadDll(PCWSTR searchPath, PULONG flags, UnicodeString* name, PVOID* handle);
NtStatus NTAPI LdrUnloadDll(PVOID handle);
NtStatus NTAPI LdrGetDllHandle(PCWSTR searchPath, PULONG flags, UnicodeString* name, PVOID* handle);
NtStatus NTAPI LdrGetProcedureAddress(PVOID module, AnsiString* name, ULONG ordinal,
                                      PVOID* address);
// Adds a load reference to a loaded module; given back with LdrUnloadDll (or kernel32's
// FreeLibraryAndExitThread). flags 0: an ordinary, releasable reference.
NtStatus NTAPI LdrAddRefDll(ULONG flags, PVOID module);
}

} // namespace qel::nt

namespace qel::nt {

// The loader's module list (x64 layouts of PEB_LDR_DATA and LDR_DATA_TABLE_ENTRY).
constexpr size_t kPebLoaderLockOffset = 0x110;
constexpr size_t kLdrInLoadOrderListOffset = 0x10;

struct LdrDataTableEntry
{
    // Being the first member, a link of this list has the same address as its entry; a link of
    // InMemoryOrderLinks lies 0x10 bytes into it.
    LIST_ENTRY InLoadOrderLinks;
    LIST_ENTRY InMemoryOrderLinks;
    LIST_ENTRY InInitializationOrderLinks;
    PVOID DllBase;
    PVOID EntryPoint;
    ULONG SizeOfImage;
    UnicodeString FullDllName;
    UnicodeString BaseDllName;
};
static_assert(offsetof(LdrDataTableEntry, DllBase) == 0x30);
static_assert(offsetof(LdrDataTableEntry, FullDllName) == 0x48);
static_assert(offsetof(LdrDataTableEntry, BaseDllName) == 0x58);

} // namespace qel::nt
