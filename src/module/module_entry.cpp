/*
 * Turns counted module starts and finishes into one real start and one real finish. ModuleEntry
 * counts the calls and, under its lock, runs startModule on the first successful init and
 * finishModule on the last finish. Between those two the lock counter exists, for plug-in objects
 * to count themselves in and out. Other units leave their cleanup in a slot table, which
 * finishModule works through before it takes down the counter and the native runtime.
 */
#include "module/module_entry.h"

#include "base/native/native_runtime.h"

#include <new>

namespace qel {
namespace {

constexpr ModuleCallbacks kModuleCallbacks = {
    nullptr,
    startModule,
    finishModule,
    nullptr,
};

ModuleEntry g_moduleEntry(&kModuleCallbacks);
ModuleLockCounter* g_moduleLockCounter = nullptr;

constexpr uint32_t kFinishSlotCount = static_cast<uint32_t>(ModuleFinishSlot::Count);
// Zeroed before any static initialiser runs, so a registration made by another unit's initialiser
// isn't wiped afterwards, whatever the initialisation order.
ModuleFinishStep g_finishSteps[kFinishSlotCount] = {};
bool g_processTerminating = false;

} // namespace

void ModuleLockCounter::destroy()
{
    delete this;
}

void ModuleLockCounter::lock()
{
    __atomic_add_fetch(&m_count, 1, __ATOMIC_SEQ_CST);
}

void ModuleLockCounter::unlock()
{
    __atomic_sub_fetch(&m_count, 1, __ATOMIC_SEQ_CST);
}

void ModuleEntry::processAttach()
{
    SpinLockGuard guard(m_lock);
    if (m_callbacks->onProcessAttach != nullptr && m_attachCount == 0)
        m_callbacks->onProcessAttach();
    ++m_attachCount;
}

void ModuleEntry::processDetach()
{
    SpinLockGuard guard(m_lock);
    --m_attachCount;
    if (m_callbacks->onProcessDetach != nullptr && m_attachCount == 0)
        m_callbacks->onProcessDetach();
}

QelStatus ModuleEntry::init()
{
    SpinLockGuard guard(m_lock);
    // Two inits and two finishes take the count through 1, 2, 1, 0: the callbacks run in the first
    // init and the last finish. After a failed start the count is still 0, so the next init tries
    // again.
    if (m_callbacks->onModuleInit == nullptr || m_initCount != 0) {
        ++m_initCount;
        return 0;
    }
    QelStatus status = m_callbacks->onModuleInit();
    if (status >= 0)
        ++m_initCount;
    return status;
}

QelStatus ModuleEntry::finish()
{
    SpinLockGuard guard(m_lock);
    // Going below zero would make the next init count instead of start.
    if (m_initCount <= 0)
        return QEL_E_NOT_INITIALIZED;
    // Counted down before the callback runs, so a finish that reports failure still leaves the
    // module finished.
    --m_initCount;
    if (m_callbacks->onModuleFinish != nullptr && m_initCount == 0)
        return m_callbacks->onModuleFinish();
    return 0;
}

ModuleEntry& moduleEntry()
{
    return g_moduleEntry;
}

QelStatus startModuleWith(QelStatus (*initRuntime)())
{
    g_moduleLockCounter = new (std::nothrow) ModuleLockCounter;
    if (g_moduleLockCounter == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    QelStatus status = initRuntime();
    // A failed start isn't counted, so no finishModule follows it; the counter has to go here, or
    // the next start would overwrite the pointer and leak it.
    if (status < 0) {
        g_moduleLockCounter->destroy();
        g_moduleLockCounter = nullptr;
        return status;
    }
    return 0;
}

QelStatus startModule()
{
    return startModuleWith(initNativeRuntime);
}

QelStatus finishModule()
{
    // The test reads i before the decrement, so the unsigned index stops after slot 0. The steps
    // run while the counter and the native runtime still exist.
    for (uint32_t i = kFinishSlotCount; i-- > 0;) {
        if (ModuleFinishStep step = g_finishSteps[i])
            step();
    }
    if (g_moduleLockCounter != nullptr) {
        g_moduleLockCounter->destroy();
        g_moduleLockCounter = nullptr;
    }
    finishNativeRuntime();
    return 0;
}

ModuleLockCounter* moduleLockCounter()
{
    return g_moduleLockCounter;
}

void registerModuleFinishStep(ModuleFinishSlot slot, ModuleFinishStep step)
{
    uint32_t index = static_cast<uint32_t>(slot);
    // A slot out of range, Count included, is ignored; a second step for the same slot replaces
    // the first.
    if (index < kFinishSlotCount)
        g_finishSteps[index] = step;
}

void noteProcessTermination()
{
    __atomic_store_n(&g_processTerminating, true, __ATOMIC_SEQ_CST);
}

bool processTerminating()
{
    return __atomic_load_n(&g_processTerminating, __ATOMIC_SEQ_CST);
}

int32_t lockCount()
{
    ModuleLockCounter* counter = g_moduleLockCounter;
    return counter == nullptr ? 0 : counter->count();
}

} // namespace qel
