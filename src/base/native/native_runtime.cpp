#include "base/native/native_runtime.h"

#include "base/native/spin_lock.h"
#include "nt/nt_loader.h"
#include "nt/nt_rtl.h"
#include "nt/nt_system.h"
#include "nt/nt_teb.h"

#include <cstring>

namespace qel {
namespace {

OptionalNtdllTable g_ntdll = {};
OsVersionInfo g_osVersion;
SystemFacts g_systemFacts = {};
Kernel32Table g_kernel32 = {};

SpinLock g_startLock;
int32_t g_startCount = 0;

SpinLock g_randomLock;
uint64_t g_randomState = 0x1330E;

// The first thread to look a slot up fills it; later ones leave it as it is.
template <typename T> bool storeIfStill(std::atomic<T>& slot, T expected, T value)
{
    return slot.compare_exchange_strong(expected, value, std::memory_order_acq_rel,
                                        std::memory_order_acquire);
}

constexpr uint64_t kLcgMultiplier = 0x5DEECE66Dull;
constexpr uint64_t kLcgMask = (1ull << 48) - 1;

constexpr const char* kOptionalNtdllNames[] = {
    "RtlGetVersion",
    "RtlGetProductInfo",
    "ZwCreateMutant",
    "RtlAddMandatoryAce",
    "ZwQueryDirectoryObject",
    "RtlGetUnloadEventTraceEx",
    "ZwCreateTransaction",
    "RtlGetCurrentTransaction",
    "RtlSetCurrentTransaction",
    "ZwCommitTransaction",
    "ZwRollbackTransaction",
    "RtlWow64EnableFsRedirectionEx",
    "ZwOpenKeyTransacted",
    "ZwCreateKeyTransacted",
    "EtwEventRegister",
    "EtwEventUnregister",
    "EtwEventWrite",
    "EtwEventWriteEx",
    "ZwCancelIoFileEx",
    "RtlEncodePointer",
    "RtlDecodePointer",
    "RtlDosPathNameToNtPathName_U_WithStatus",
};
// Checks the number of names against the slots after the leading module handle; it cannot check
// their order.
static_assert(sizeof(kOptionalNtdllNames) / sizeof(kOptionalNtdllNames[0]) ==
              (sizeof(OptionalNtdllTable) - sizeof(HMODULE)) / sizeof(FARPROC));

// Same rule as above: one name for each Kernel32Table slot, in field order, after the module word.
constexpr const char* kKernel32Names[] = {
    "CopyFileW",
    "CopyFileA",
    "ReadFile",
    "WriteFile",
    "UnhandledExceptionFilter",
    "SetUnhandledExceptionFilter",
    "GlobalMemoryStatusEx",
    "GetEnvironmentStringsA",
    "GetEnvironmentStringsW",
    "FreeEnvironmentStringsA",
    "FreeEnvironmentStringsW",
    "CreateProcessW",
    "CreateProcessA",
    "DefineDosDeviceW",
    "DefineDosDeviceA",
    "GetACP",
    "FindResourceExA",
    "FindResourceExW",
};
static_assert(sizeof(kKernel32Names) / sizeof(kKernel32Names[0]) ==
              (sizeof(Kernel32Table) - sizeof(uintptr_t)) / sizeof(FARPROC));

nt::UnicodeString constantName(const wchar_t* text)
{
    nt::UnicodeString name;
    nt::RtlInitUnicodeString(&name, text);
    return name;
}

// Length leaves out the terminator and MaximumLength includes it, so "GetACP" gives 6 and 7.
// Ordinal 0 asks for a lookup by name. A missing export gives null, which the tables use to mark
// it as unavailable.
PVOID procedureAddress(PVOID module, const char* name)
{
    nt::AnsiString ansi;
    size_t length = std::strlen(name);
    ansi.Length = static_cast<USHORT>(length);
    ansi.MaximumLength = static_cast<USHORT>(length + 1);
    ansi.Buffer = const_cast<PCHAR>(name);
    PVOID address = nullptr;
    if (nt::LdrGetProcedureAddress(module, &ansi, 0, &address) < 0)
        return nullptr;
    return address;
}

// The product may wrap at 64 bits without harm, since the mask keeps only the low 48 bits. A state
// of 0 steps to 11.
uint64_t lcgStep(uint64_t state)
{
    return (state * kLcgMultiplier + 11) & kLcgMask;
}

// The byte is added after the mask, so the state can briefly pass 48 bits; the next step masks it
// again.
void foldByte(uint64_t& state, uint8_t byte)
{
    state = lcgStep(state) + byte;
}

void foldBytes(uint64_t& state, const uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        foldByte(state, bytes[i]);
}

// Mirrors the bits, so a process id of 4 becomes 0x20000000. Small ids then fill the high bits and
// do not cancel against a small thread id in the exclusive or.
uint32_t reverseBits32(uint32_t value)
{
    uint32_t result = 0;
    for (int i = 0; i < 32; ++i) {
        result = (result << 1) | (value & 1u);
        value >>= 1;
    }
    return result;
}

// size must not exceed the 256-byte buffer. A query that fails adds nothing, so seeding goes on
// with the other sources.
void foldQuery(uint64_t& state, nt::SystemInformationClass infoClass, ULONG size)
{
    alignas(16) uint8_t buffer[256];
    if (nt::ZwQuerySystemInformation(infoClass, buffer, size, nullptr) == 0)
        foldBytes(state, buffer, size);
}

QelStatus seedRandom(uint64_t& state)
{
    uint32_t ms = static_cast<uint32_t>(tickCountMs());
    nt::ClientId client = nt::currentClientId();
    uint32_t pid = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(client.UniqueProcess));
    uint32_t tid = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(client.UniqueThread));
    volatile int local = 0;
    uint64_t addr = reinterpret_cast<uintptr_t>(&local);
    uint32_t w = reverseBits32(pid) ^ static_cast<uint32_t>(addr >> 32) ^ tid ^ ms ^
                 static_cast<uint32_t>(addr & 0xFFFFFFFFu);
    for (int i = 0; i < 4; ++i)
        foldByte(state, static_cast<uint8_t>(w >> (8 * i)));

    foldQuery(state, nt::SystemExceptionInformation, 16);
    ULONG interruptSize = 0;
    nt::NtStatus probe =
        nt::ZwQuerySystemInformation(nt::SystemInterruptInformation, nullptr, 0, &interruptSize);
    if (probe == nt::kStatusInfoLengthMismatch && interruptSize < 256) {
        alignas(16) uint8_t buffer[256];
        if (nt::ZwQuerySystemInformation(nt::SystemInterruptInformation, buffer, 256, nullptr) == 0)
            foldBytes(state, buffer, interruptSize);
    }
    foldQuery(state, nt::SystemLookasideInformation, 32);
    foldQuery(state, nt::SystemTimeOfDayInformation, 48);
    return 0;
}

// The work of a first start; runs under the start lock.
QelStatus firstStart()
{
    if (g_ntdll.ntdll == nullptr || g_ntdll.ZwCreateMutant == nullptr) {
        QelStatus status = bindOptionalNtdll();
        if (status < 0)
            return status;
    }
    (void)seedRandom(g_randomState);

    alignas(8) uint8_t basic[64] = {};
    nt::NtStatus query =
        nt::ZwQuerySystemInformation(nt::SystemBasicInformation, basic, sizeof(basic), nullptr);
    if (query < 0)
        return statusFromNtStatus(query);
    g_systemFacts.pageSize = reinterpret_cast<nt::SystemBasicInfo*>(basic)->PageSize;

    if (nt::currentTeb() == nullptr || nt::currentPeb() == nullptr)
        return QEL_E_OBJECT_NOT_FOUND;

    uint32_t major = nt::readUserSharedData<uint32_t>(nt::kUsdNtMajorVersionOffset);
    uint32_t minor = nt::readUserSharedData<uint32_t>(nt::kUsdNtMinorVersionOffset);

    nt::SystemProcessorInfo processor = {};
    query = nt::RtlGetNativeSystemInformation(nt::SystemProcessorInformation, &processor,
                                              sizeof(processor), nullptr);
    if (query < 0)
        return statusFromNtStatus(query);

    g_osVersion.nativeArchitecture = cpuArchitectureFromProcessor(processor.ProcessorArchitecture);
    g_osVersion.moduleArchitecture = CpuX64;
    g_osVersion.majorVersion = major;
    g_osVersion.minorVersion = minor;
    g_osVersion.valid = 1;
    return 0;
}

} // namespace

uint32_t cpuArchitectureFromProcessor(uint16_t processorArchitecture)
{
    switch (processorArchitecture) {
    case 6:
        return CpuIa64;
    case 9:
        return CpuX64;
    // Every other value, including 0 for Intel x86, ends up here.
    default:
        return CpuX86;
    }
}

uint64_t tickCountMs()
{
    uint64_t tickQuad = nt::readUserSharedData<uint64_t>(nt::kUsdTickCountQuadOffset);
    uint32_t multiplier = nt::readUserSharedData<uint32_t>(nt::kUsdTickCountMultiplierOffset);
    // The product of a 56-bit count and a 32-bit multiplier keeps its upper bits this way.
    return static_cast<uint64_t>((static_cast<unsigned __int128>(tickQuad) * multiplier) >> 24);
}

QelStatus initNativeRuntime()
{
    return initNativeRuntimeWith(firstStart);
}

// work runs with the start lock held, so a second caller cannot return before the first start has
// ended. Only a negative status undoes the count; a positive one counts as success.
QelStatus initNativeRuntimeWith(QelStatus (*work)())
{
    SpinLockGuard guard(g_startLock);
    if (++g_startCount > 1)
        return 0;
    QelStatus status = work();
    if (status < 0)
        --g_startCount;
    return status;
}

// Once the count is back at 0, the next start runs the work again.
void finishNativeRuntime()
{
    SpinLockGuard guard(g_startLock);
    if (g_startCount != 0)
        --g_startCount;
}

int32_t nativeRuntimeStartCount()
{
    SpinLockGuard guard(g_startLock);
    return g_startCount;
}

QelStatus bindOptionalNtdll()
{
    nt::UnicodeString name = constantName(L"ntdll.dll");
    PVOID handle = nullptr;
    nt::NtStatus status = nt::LdrLoadDll(nullptr, nullptr, &name, &handle);
    if (status < 0)
        return statusFromNtStatus(status);
    if (g_ntdll.ntdll != nullptr) {
        (void)nt::LdrUnloadDll(g_ntdll.ntdll);
        g_ntdll = {};
    }
    g_ntdll.ntdll = static_cast<HMODULE>(handle);
    FARPROC* slots = &g_ntdll.RtlGetVersion;
    for (size_t i = 0; i < sizeof(kOptionalNtdllNames) / sizeof(kOptionalNtdllNames[0]); ++i)
        slots[i] = reinterpret_cast<FARPROC>(procedureAddress(handle, kOptionalNtdllNames[i]));
    return 0;
}

QelStatus lookupKernel32()
{
    nt::UnicodeString name = constantName(L"kernel32.dll");
    PVOID handle = nullptr;
    nt::NtStatus status = nt::LdrGetDllHandle(nullptr, nullptr, &name, &handle);
    if (status < 0) {
        (void)storeIfStill(g_kernel32.module, uintptr_t{0}, kKernel32Absent);
        return statusFromNtStatus(status);
    }
    std::atomic<FARPROC>* slots = &g_kernel32.CopyFileW;
    for (size_t i = 0; i < sizeof(kKernel32Names) / sizeof(kKernel32Names[0]); ++i) {
        if (PVOID address = procedureAddress(handle, kKernel32Names[i]))
            (void)storeIfStill(slots[i], FARPROC{nullptr}, reinterpret_cast<FARPROC>(address));
    }
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (!storeIfStill(g_kernel32.module, uintptr_t{0}, value))
        (void)storeIfStill(g_kernel32.module, kKernel32Absent, value);
    return 0;
}

bool kernel32Present()
{
    uintptr_t word = g_kernel32.module.load(std::memory_order_acquire);
    if (word == 0) {
        (void)lookupKernel32();
        word = g_kernel32.module.load(std::memory_order_acquire);
    }
    return word != 0 && word != kKernel32Absent;
}

const OsVersionInfo& osVersion()
{
    return g_osVersion;
}
const OptionalNtdllTable& optionalNtdll()
{
    return g_ntdll;
}
const Kernel32Table& kernel32Table()
{
    return g_kernel32;
}
const SystemFacts& systemFacts()
{
    return g_systemFacts;
}

// The odd bytes come first, taken from the top of one step's value: for 6 bytes, two come from
// bits 16 to 31, then four from the next step, lowest byte first. An empty range leaves the state
// unchanged.
void randomBytes(uint64_t& state, uint8_t* first, uint8_t* last)
{
    size_t n = static_cast<size_t>(last - first);
    size_t k = n % 4;
    uint8_t* out = first;
    if (k != 0) {
        state = lcgStep(state);
        // The shift drops the low bits, which repeat soonest in a generator with a power-of-two
        // modulus.
        uint32_t r = static_cast<uint32_t>(state >> 17);
        for (size_t i = 0; i < k; ++i)
            *out++ = static_cast<uint8_t>(r >> (8 * (4 - k + i)));
    }
    while (out < last) {
        state = lcgStep(state);
        uint32_t r = static_cast<uint32_t>(state >> 17);
        for (int i = 0; i < 4; ++i)
            *out++ = static_cast<uint8_t>(r >> (8 * i));
    }
}

// Takes four steps under the lock, so concurrent callers do not draw from the same state. No UUID
// version or variant bits are set.
void randomUuidBytes(uint8_t out[16])
{
    SpinLockGuard guard(g_randomLock);
    randomBytes(g_randomState, out, out + 16);
}

} // namespace qel
