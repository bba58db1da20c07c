#pragma once
// Module-wide facts about the system and the optional ntdll exports, bound by
// initNativeRuntime at module start. Readers run only after a start has completed and read
// the records without a lock.

#include "base/qel_status.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace qel {

enum CpuArchitecture : uint32_t
{
    CpuX86 = 1,
    CpuX64 = 2,
    CpuIa64 = 3,
};

struct OsVersionInfo
{
    uint32_t valid = 0;
    uint32_t majorVersion = 0xFFFFFFFFu;
    uint32_t minorVersion = 0xFFFFFFFFu;
    uint32_t nativeArchitecture = 0;
    uint32_t moduleArchitecture = 0;

    bool isXpOrLater() const
    {
        return valid == 1 && (majorVersion > 5 || (majorVersion == 5 && minorVersion >= 1));
    }
    bool isVistaOrLater() const { return valid == 1 && majorVersion > 5; }
    bool isWindows7OrLater() const
    {
        return valid == 1 && (majorVersion > 6 || (majorVersion == 6 && minorVersion >= 1));
    }
    bool isWindows8OrLater() const
    {
        return valid == 1 && (majorVersion > 6 || (majorVersion == 6 && minorVersion >= 2));
    }
    bool is64BitSystem() const
    {
        return nativeArchitecture == CpuX64 || nativeArchitecture == CpuIa64;
    }
};

// Optional ntdll exports, null when missing. Callers decide whether they may call one.
struct OptionalNtdllTable
{
    HMODULE ntdll;
    FARPROC RtlGetVersion;
    FARPROC RtlGetProductInfo;
    FARPROC ZwCreateMutant;
    FARPROC RtlAddMandatoryAce;
    FARPROC ZwQueryDirectoryObject;
    FARPROC RtlGetUnloadEventTraceEx;
    FARPROC ZwCreateTransaction;
    FARPROC RtlGetCurrentTransaction;
    FARPROC RtlSetCurrentTransaction;
    FARPROC ZwCommitTransaction;
    FARPROC ZwRollbackTransaction;
    FARPROC RtlWow64EnableFsRedirectionEx;
    FARPROC ZwOpenKeyTransacted;
    FARPROC ZwCreateKeyTransacted;
    FARPROC EtwEventRegister;
    FARPROC EtwEventUnregister;
    FARPROC EtwEventWrite;
    FARPROC EtwEventWriteEx;
    FARPROC ZwCancelIoFileEx;
    FARPROC RtlEncodePointer;
    FARPROC RtlDecodePointer;
    // Reports why a conversion failed, so that a lack of memory is not taken for a bad path.
    FARPROC RtlDosPathNameToNtPathName_U_WithStatus;
};

// Functions of kernel32, looked up only when the process already has it loaded. Filled by
// whichever thread asks first; every field is read and written atomically.
struct Kernel32Table
{
    // 0: not looked up; kKernel32Absent: not in the process; otherwise its module handle.
    std::atomic<uintptr_t> module;
    std::atomic<FARPROC> CopyFileW;
    std::atomic<FARPROC> CopyFileA;
    std::atomic<FARPROC> ReadFile;
    std::atomic<FARPROC> WriteFile;
    std::atomic<FARPROC> UnhandledExceptionFilter;
    std::atomic<FARPROC> SetUnhandledExceptionFilter;
    std::atomic<FARPROC> GlobalMemoryStatusEx;
    std::atomic<FARPROC> GetEnvironmentStringsA;
    std::atomic<FARPROC> GetEnvironmentStringsW;
    std::atomic<FARPROC> FreeEnvironmentStringsA;
    std::atomic<FARPROC> FreeEnvironmentStringsW;
    std::atomic<FARPROC> CreateProcessW;
    std::atomic<FARPROC> CreateProcessA;
    std::atomic<FARPROC> DefineDosDeviceW;
    std::atomic<FARPROC> DefineDosDeviceA;
    std::atomic<FARPROC> GetACP;
    std::atomic<FARPROC> FindResourceExA;
    std::atomic<FARPROC> FindResourceExW;
};

constexpr uintptr_t kKernel32Absent = ~static_cast<uintptr_t>(0);

struct SystemFacts
{
    uint64_t pageSize;
};

// Counted start: the first call binds ntdll, seeds the generator and records the system facts;
// later calls only count. A failed first start is not counted, so a retry repeats the work.
[[nodiscard]] QelStatus initNativeRuntime();
// initNativeRuntime with other work for a first start (for tests of the failure path).
[[nodiscard]] QelStatus initNativeRuntimeWith(QelStatus (*work)());
// Counts a start down; never below zero. Nothing is unbound.
void finishNativeRuntime();
// Number of starts not yet finished (for diagnostics and tests).
int32_t nativeRuntimeStartCount();

[[nodiscard]] QelStatus bindOptionalNtdll();
// Fills the kernel32 table if kernel32 is already loaded; otherwise marks it absent.
[[nodiscard]] QelStatus lookupKernel32();
// True when kernel32 is in the process, looking it up first if that was never done.
bool kernel32Present();

const OsVersionInfo& osVersion();
const OptionalNtdllTable& optionalNtdll();
const Kernel32Table& kernel32Table();
const SystemFacts& systemFacts();

// Fills [first, last) from a 48-bit linear congruential generator state.
void randomBytes(uint64_t& state, uint8_t* first, uint8_t* last);
// 16 random bytes from the module's generator.
void randomUuidBytes(uint8_t out[16]);

// Milliseconds since the system started, read from the shared user data page (no system call);
// for intervals, not for the time of day.
uint64_t tickCountMs();

// Maps a SystemProcessorInformation architecture to a CpuArchitecture code.
uint32_t cpuArchitectureFromProcessor(uint16_t processorArchitecture);

} // namespace qel
