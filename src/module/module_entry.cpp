#include "module/module_entry.h"

#include "base/native/native_runtime.h"
#include "nt/nt_sync.h"
#include "nt/nt_teb.h"

#include <atomic>

namespace qel {
namespace {

constexpr ModuleCallbacks kModuleCallbacks = {
    nullptr,
    startModule,
    finishModule,
    nullptr,
};

// Never freed: an object made while the module ran unlocks it when it ends, whenever that is.
class StaticLockCounter final : public ModuleLockCounter
{
public:
    constexpr StaticLockCounter() = default;
    ~StaticLockCounter() override = default;
    void destroy() override {}
};

ModuleEntry g_moduleEntry(&kModuleCallbacks);
StaticLockCounter g_lockCounterStorage;
std::atomic<ModuleLockCounter*> g_moduleLockCounter{nullptr};

constexpr uint32_t kFinishSlotCount = static_cast<uint32_t>(ModuleFinishSlot::Count);
ModuleFinishStep g_finishSteps[kFinishSlotCount] = {};
std::atomic<bool> g_processTerminating{false};

uint32_t currentThreadId()
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(nt::currentClientId().UniqueThread));
}

} // namespace

void ModuleLockCounter::destroy()
{
    delete this;
}

void ModuleLockCounter::lock()
{
    m_count.fetch_add(1, std::memory_order_seq_cst);
}

void ModuleLockCounter::unlock()
{
    m_count.fetch_sub(1, std::memory_order_seq_cst);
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

ModuleEntry::Claim ModuleEntry::claimCallbacks(SpinLockGuard& guard)
{
    const uint32_t self = currentThreadId();
    for (;;) {
        if (m_callbackThread == 0) {
            m_callbackThread = self;
            return Claim::Claimed;
        }
        if (m_callbackThread == self)
            return Claim::Reentered;
        // The other thread's callback runs without the lock; it may take a while.
        guard.release();
        LARGE_INTEGER oneMs;
        oneMs.QuadPart = -10000;
        (void)nt::ZwDelayExecution(FALSE, &oneMs);
        guard.acquire(m_lock);
    }
}

QelStatus ModuleEntry::runFinish(SpinLockGuard& guard)
{
    guard.release();
    QelStatus status = m_callbacks->onModuleFinish();
    guard.acquire(m_lock);
    return status;
}

QelStatus ModuleEntry::init()
{
    SpinLockGuard guard(m_lock);
    if (claimCallbacks(guard) == Claim::Reentered)
        return QEL_E_WOULD_DEADLOCK;
    QelStatus status = 0;
    if (m_initCount != 0 || m_callbacks->onModuleInit == nullptr) {
        ++m_initCount;
    } else if (m_finishDue != 0) {
        // Uses outlived the last finish, so nothing was given back: the module still runs.
        m_finishDue.store(uint8_t{0}, std::memory_order_seq_cst);
        ++m_initCount;
    } else {
        guard.release();
        status = m_callbacks->onModuleInit();
        guard.acquire(m_lock);
        if (status >= 0)
            ++m_initCount;
    }
    m_callbackThread = 0;
    return status;
}

QelStatus ModuleEntry::finish()
{
    SpinLockGuard guard(m_lock);
    if (claimCallbacks(guard) == Claim::Reentered)
        return QEL_E_WOULD_DEADLOCK;
    QelStatus status = 0;
    // Going below zero would make the next init count instead of start.
    if (m_initCount <= 0) {
        status = QEL_E_NOT_INITIALIZED;
    } else if (--m_initCount == 0 && m_callbacks->onModuleFinish != nullptr) {
        // Put off, not done: the last use carries it out.
        if (m_useCount.load(std::memory_order_seq_cst) > 0) {
            m_finishDue.store(uint8_t{1}, std::memory_order_seq_cst);
            status = QEL_I_PENDING;
        } else {
            status = runFinish(guard);
        }
    }
    m_callbackThread = 0;
    return status;
}

void ModuleEntry::enterUse()
{
    SpinLockGuard guard(m_lock);
    m_useCount.fetch_add(1, std::memory_order_seq_cst);
}

void ModuleEntry::leaveUse()
{
    SpinLockGuard guard(m_lock);
    if (m_useCount.fetch_sub(1, std::memory_order_seq_cst) != 1 ||
        m_finishDue.load(std::memory_order_seq_cst) == 0)
        return;
    // A use that ends inside this thread's own init or finish leaves the finish due for the
    // next use or init.
    if (claimCallbacks(guard) == Claim::Reentered)
        return;
    // Another thread may have begun a use, or an init, while this one waited.
    if (m_useCount == 0 && m_finishDue != 0 && m_initCount == 0) {
        m_finishDue.store(uint8_t{0}, std::memory_order_seq_cst);
        (void)runFinish(guard);
    }
    m_callbackThread = 0;
}

ModuleEntry& moduleEntry()
{
    return g_moduleEntry;
}

void enterModuleUse()
{
    g_moduleEntry.enterUse();
}

void leaveModuleUse()
{
    g_moduleEntry.leaveUse();
}

QelStatus startModuleWith(QelStatus (*initRuntime)())
{
    QelStatus status = initRuntime();
    if (status < 0)
        return status;
    g_moduleLockCounter.store(static_cast<ModuleLockCounter*>(&g_lockCounterStorage),
                              std::memory_order_release);
    return 0;
}

QelStatus startModule()
{
    return startModuleWith(initNativeRuntime);
}

QelStatus finishModule()
{
    for (uint32_t i = kFinishSlotCount; i-- > 0;) {
        if (ModuleFinishStep step = g_finishSteps[i])
            step();
    }
    g_moduleLockCounter.store(static_cast<ModuleLockCounter*>(nullptr), std::memory_order_release);
    finishNativeRuntime();
    return 0;
}

ModuleLockCounter* moduleLockCounter()
{
    return g_moduleLockCounter.load(std::memory_order_acquire);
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
    g_processTerminating.store(true, std::memory_order_seq_cst);
}

bool processTerminating()
{
    return g_processTerminating.load(std::memory_order_seq_cst);
}

int32_t lockCount()
{
    ModuleLockCounter* counter = moduleLockCounter();
    return counter == nullptr ? 0 : counter->count();
}

} // namespace qel
