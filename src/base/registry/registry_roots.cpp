#include "base/registry/registry_roots.h"

#include "base/native/kernel_handle.h"
#include "base/native/native_runtime.h"
#include "nt/nt_registry.h"
#include "nt/nt_rtl.h"
#include "nt/nt_sync.h"

#include <atomic>

namespace qel {
namespace {

// The native key each root is opened as. Three roots have no native counterpart: their long
// name is not a rooted path, so opening them fails with the system's status.
constexpr const wchar_t* kRootNativeNames[kRegistryRootCount] = {
    L"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes",
    nullptr,
    L"\\REGISTRY\\MACHINE",
    L"\\REGISTRY\\USER",
    L"HKEY_PERFORMANCE_DATA",
    L"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib\\009",
    L"HKEY_PERFORMANCE_NLSTEXT",
    L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current",
    L"HKEY_DYN_DATA",
};

constexpr ULONG kKeyObjectAttributes = nt::kObjCaseInsensitive | nt::kObjKernelHandle;

// 0 not yet known, 1 a 64-bit system, 2 a 32-bit system.
std::atomic<uint8_t> g_is64BitSystem{0};

constexpr bool kBuiltFor64Bit = sizeof(void*) == 8;

} // namespace

// The position of a row is its slot, so the order must match kRootNativeNames. The slot is not the
// low digits of the value: HKCC is 0x80000005 but sits in slot 7.
const RegistryRootName kRegistryRootNames[kRegistryRootCount] = {
    {kHkeyClassesRoot, L"HKCR", L"HKEY_CLASSES_ROOT"},
    {kHkeyCurrentUser, L"HKCU", L"HKEY_CURRENT_USER"},
    {kHkeyLocalMachine, L"HKLM", L"HKEY_LOCAL_MACHINE"},
    {kHkeyUsers, L"HKU", L"HKEY_USERS"},
    {kHkeyPerformanceData, L"HKPD", L"HKEY_PERFORMANCE_DATA"},
    {kHkeyPerformanceText, L"HKPT", L"HKEY_PERFORMANCE_TEXT"},
    {kHkeyPerformanceNlsText, L"HKPN", L"HKEY_PERFORMANCE_NLSTEXT"},
    {kHkeyCurrentConfig, L"HKCC", L"HKEY_CURRENT_CONFIG"},
    {kHkeyDynData, L"HKDD", L"HKEY_DYN_DATA"},
};

int rootSlot(HANDLE value)
{
    for (size_t i = 0; i < kRegistryRootCount; ++i) {
        // The values compared are sign-extended, so in a 64-bit build a plain 0x80000002 without
        // the upper bits set matches no root and gives -1.
        if (value == rootHandleValue(kRegistryRootNames[i].value))
            return static_cast<int>(i);
    }
    return -1;
}

uint32_t accessForView(int32_t view, uint32_t keyFlags)
{
    uint32_t bits = 0;
    if ((view & kViewOption10) != 0)
        bits |= kAccessViewOption10;
    if ((view & kViewOption20) != 0 && !osVersion().isWindows7OrLater())
        bits |= kAccessViewOption20;
    // The mode is compared as a whole number, not bit by bit, so 3 adds nothing. View 0x12 gives
    // 0x10000100: option 10 plus the 64-bit key bit.
    switch (view & kViewModeMask) {
    case kView32Bit:
        bits |= nt::kKeyWow64_32Key;
        break;
    case kView64Bit:
        bits |= nt::kKeyWow64_64Key;
        break;
    case kViewNative:
        if ((keyFlags & kKeyFlagWow64Process) != 0)
            bits |= nt::kKeyWow64_64Key;
        break;
    default:
        break;
    }
    return bits;
}

ProcessRegistryFlags ProcessRegistryFlags::current()
{
    const OsVersionInfo& os = osVersion();
    if (os.valid != 1)
        return ProcessRegistryFlags{0, kBuiltFor64Bit ? uint8_t{1} : uint8_t{0}};
    bool module64 = os.moduleArchitecture == CpuX64 || os.moduleArchitecture == CpuIa64;
    // A 32-bit module on a 64-bit system gives {1, 0}, a 64-bit module {0, 1}, and a 32-bit system
    // {0, 0}.
    return ProcessRegistryFlags{uint8_t(!module64 && os.is64BitSystem() ? 1 : 0),
                                uint8_t(module64 ? 1 : 0)};
}

bool is64BitSystem()
{
    uint8_t known = g_is64BitSystem.load(std::memory_order_acquire);
    if (known != 0)
        return known == 1;
    const OsVersionInfo& os = osVersion();
    if (os.valid != 1)
        return kBuiltFor64Bit;
    bool answer = os.is64BitSystem();
    g_is64BitSystem.store(uint8_t(answer ? 1 : 2), std::memory_order_release);
    return answer;
}

RootHandleCache::RootHandleCache() : m_names(kRootNativeNames) {}

RootHandleCache::RootHandleCache(const wchar_t* const (&nativeNames)[kRegistryRootCount])
    : m_names(nativeNames)
{
}

RootHandleCache::~RootHandleCache()
{
    for (std::atomic<HANDLE>& slot : m_slots) {
        if (HANDLE handle = slot.exchange(nullptr, std::memory_order_acq_rel))
            (void)nt::ZwClose(handle);
    }
}

QelStatus RootHandleCache::resolveRoot(HANDLE& value)
{
    if (value == nullptr)
        return QEL_E_INVALID_HANDLE;
    int slot = rootSlot(value);
    if (slot < 0)
        return 0;
    HANDLE cached = m_slots[slot].load(std::memory_order_acquire);
    if (cached != nullptr) {
        value = cached;
        return 0;
    }
    HANDLE original = value;
    QelStatus status = openRootHandle(value, nt::kKeyAllAccess);
    if (status != QEL_E_ACCESS_DENIED)
        return status;
    // A root this process may only read is cached read-only; writes through it then fail
    // with the system's own access error.
    value = original;
    return openRootHandle(value, nt::kKeyRead);
}

QelStatus RootHandleCache::openRootHandle(HANDLE& value, ACCESS_MASK access)
{
    int slot = rootSlot(value);
    if (slot < 0)
        return QEL_E_INVALID_HANDLE;
    KernelHandle handle;
    if (kRegistryRootNames[slot].value == kHkeyCurrentUser) {
        nt::NtStatus ntStatus = nt::RtlOpenCurrentUser(access, handle.out());
        if (!nt::ntSuccess(ntStatus))
            return statusFromNtStatus(ntStatus);
    } else {
        nt::UnicodeString name;
        nt::RtlInitUnicodeString(&name, m_names[slot]);
        nt::ObjectAttributes attributes = nt::makeObjectAttributes(&name, kKeyObjectAttributes);
        nt::NtStatus ntStatus = nt::ZwOpenKey(handle.out(), access, &attributes);
        if (!nt::ntSuccess(ntStatus)) {
            nt::NtStatus createStatus = nt::ZwCreateKey(
                handle.out(), access, &attributes, 0, nullptr, nt::kRegOptionNonVolatile, nullptr);
            if (!nt::ntSuccess(createStatus))
                return statusFromNtStatus(ntStatus);
        }
    }
    // Two first users may race: the first handle stored is the one every caller uses.
    HANDLE cached = nullptr;
    if (!m_slots[slot].compare_exchange_strong(cached, handle.get(), std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
        value = cached;
        return 0;
    }
    value = handle.detach();
    return 0;
}

} // namespace qel
