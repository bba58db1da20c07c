#pragma once
// Predefined registry roots, registry views and the per-key cache of native root handles.
// Callers name keys the Win32 way (root, relative path, view); this layer maps a root to the
// native key it stands for and a view to the access bits that select it.

#include "base/qel_status.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qel {

// Predefined roots: 32-bit values with bit 31 set, sign-extended wherever a handle is expected.
constexpr uint32_t kHkeyClassesRoot = 0x80000000u;
constexpr uint32_t kHkeyCurrentUser = 0x80000001u;
constexpr uint32_t kHkeyLocalMachine = 0x80000002u;
constexpr uint32_t kHkeyUsers = 0x80000003u;
constexpr uint32_t kHkeyPerformanceData = 0x80000004u;
constexpr uint32_t kHkeyCurrentConfig = 0x80000005u;
constexpr uint32_t kHkeyDynData = 0x80000006u;
constexpr uint32_t kHkeyPerformanceText = 0x80000050u;
constexpr uint32_t kHkeyPerformanceNlsText = 0x80000060u;

constexpr size_t kRegistryRootCount = 9;

struct RegistryRootName
{
    uint32_t value;
    const wchar_t* shortName;
    const wchar_t* longName;
};

// The nine roots in cache-slot order.
extern const RegistryRootName kRegistryRootNames[kRegistryRootCount];

// The handle value a root stands for (HKEY_LOCAL_MACHINE is 0xFFFFFFFF80000002).
inline HANDLE rootHandleValue(uint32_t root)
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(root)));
}

// Cache slot of a predefined handle value, or -1 for any other value (an open key handle).
int rootSlot(HANDLE value);

// View word of a key: bits 0-3 the mode, bits 4 and 5 options that matter only to a 32-bit
// process on a 64-bit system.
constexpr int32_t kViewDefault = 0;
constexpr int32_t kView32Bit = 1;
constexpr int32_t kView64Bit = 2;
constexpr int32_t kViewNative = 4;
constexpr int32_t kViewModeMask = 0xF;
constexpr int32_t kViewOption10 = 0x10;
constexpr int32_t kViewOption20 = 0x20;

// Key flags word: bit 0 a 32-bit process on a 64-bit system, bit 1 the merged classes view.
constexpr uint32_t kKeyFlagWow64Process = 0x1;
constexpr uint32_t kKeyFlagClassesRoot = 0x2;

// Access bits 28-31 carry view options; they never reach the system.
constexpr uint32_t kAccessViewOption10 = 0x10000000u;
constexpr uint32_t kAccessViewOption20 = 0x20000000u;
constexpr uint32_t kAccessOptionMask = 0xF0000000u;

// The bits a view adds to an access mask.
uint32_t accessForView(int32_t view, uint32_t keyFlags);

// The process kind as the registry layer needs it. Before the system facts are recorded the
// answer comes from this build's own architecture, so a key made early is not mistaken for
// one of a 32-bit process.
struct ProcessRegistryFlags
{
    uint8_t wow64Process;
    uint8_t is64BitProcess;

    static ProcessRegistryFlags current();
};

// True on a 64-bit system. Kept once known; never kept while the system facts are not yet
// recorded (a 64-bit process then answers for itself).
bool is64BitSystem();

// One native handle per predefined root, opened on first use and closed with the cache.
// Belongs to one key object; not thread-safe beyond the atomic store into a slot.
class RootHandleCache
{
public:
    RootHandleCache();
    // A cache whose roots are these native keys, in slot order (the current user's slot is
    // opened through the system's own call and ignores its name). The names must outlive the
    // cache.
    explicit RootHandleCache(const wchar_t* const (&nativeNames)[kRegistryRootCount]);
    ~RootHandleCache();
    RootHandleCache(const RootHandleCache&) = delete;
    RootHandleCache& operator=(const RootHandleCache&) = delete;

    // Replaces a predefined value by its native handle (opening it on first use: full access,
    // else read access); leaves an open key handle unchanged. 0 gives QEL_E_INVALID_HANDLE.
    [[nodiscard]] QelStatus resolveRoot(HANDLE& value);

    HANDLE slot(size_t index) const { return m_slots[index].load(std::memory_order_acquire); }

private:
    [[nodiscard]] QelStatus openRootHandle(HANDLE& value, ACCESS_MASK access);

    const wchar_t* const* m_names;
    // Each owns its root's handle, closed with the cache.
    std::atomic<HANDLE> m_slots[kRegistryRootCount] = {};
};

} // namespace qel
