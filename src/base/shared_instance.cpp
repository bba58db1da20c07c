#include "base/shared_instance.h"

#include <cstdlib>

namespace qel {
namespace {

constexpr uint32_t kSlotCount = static_cast<uint32_t>(TeardownSlot::Count);

TeardownFunction g_teardowns[kSlotCount] = {};
bool g_exitHookInstalled = false;

} // namespace

// Registrations run from static initialisers, before any thread of the host can reach us, so
// they need no lock.
void registerTeardown(TeardownSlot slot, TeardownFunction fn)
{
    uint32_t index = static_cast<uint32_t>(slot);
    if (index >= kSlotCount)
        return;
    g_teardowns[index] = fn;
    if (!g_exitHookInstalled) {
        g_exitHookInstalled = true;
        std::atexit(runTeardowns);
    }
}

void runTeardowns()
{
    for (uint32_t i = kSlotCount; i-- > 0;) {
        if (TeardownFunction fn = g_teardowns[i]) {
            g_teardowns[i] = nullptr;
            fn();
        }
    }
}

} // namespace qel
