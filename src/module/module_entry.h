#pragma once
// Counted module start and finish, process attach counting and the module lock count behind
// the exports QelModuleInit, QelModuleFinish, GetLockCount and the DLL entry function.

#include "base/native/spin_lock.h"
#include "base/qel_status.h"

#include <cstdint>

namespace qel {

// Counts live plug-in objects: each locks once when built and unlocks once when destroyed.
class ModuleLockCounter
{
public:
    virtual void destroy();
    virtual void lock();
    virtual void unlock();

    int32_t count() const { return __atomic_load_n(&m_count, __ATOMIC_SEQ_CST); }

protected:
    virtual ~ModuleLockCounter() = default;

private:
    int32_t m_count = 0;
};

struct ModuleCallbacks
{
    void (*onProcessAttach)();
    QelStatus (*onModuleInit)();
    QelStatus (*onModuleFinish)();
    void (*onProcessDetach)();
};

// The counting rules, over one set of callbacks. The module has one instance (moduleEntry());
// tests build their own with other callbacks. Every operation runs under one spin lock, the
// callbacks included.
class ModuleEntry
{
public:
    constexpr explicit ModuleEntry(const ModuleCallbacks* callbacks) : m_callbacks(callbacks) {}

    void processAttach();
    void processDetach();
    // Only the first successful call runs onModuleInit; a failure leaves the count at 0.
    [[nodiscard]] QelStatus init();
    // The call that brings the count to 0 runs onModuleFinish. A finish without a matching
    // init changes nothing and gives QEL_E_NOT_INITIALIZED.
    [[nodiscard]] QelStatus finish();

    int64_t attachCount() const { return m_attachCount; }
    int64_t initCount() const { return m_initCount; }

private:
    const ModuleCallbacks* m_callbacks;
    SpinLock m_lock;
    int64_t m_attachCount = 0;
    int64_t m_initCount = 0;
};

ModuleEntry& moduleEntry();

// Creates the lock counter and starts the native runtime; on failure nothing stays behind.
[[nodiscard]] QelStatus startModule();
// Destroys the lock counter and counts the native runtime down.
[[nodiscard]] QelStatus finishModule();

// The counter of the started module, or null.
ModuleLockCounter* moduleLockCounter();
// The count of live plug-in objects, 0 when the module is not started. Takes no lock.
int32_t lockCount();

// startModule with another native start (for tests of the failure path).
[[nodiscard]] QelStatus startModuleWith(QelStatus (*initRuntime)());

// Work of higher units that must run when the module finishes, not at unload: unload runs under
// the loader lock, where giving back libraries and finishing sibling modules can deadlock the
// host. finishModule runs the registered steps, last slot first, before anything else.
enum class ModuleFinishSlot : uint32_t
{
    LogLibrary = 0,
    Count = 1,
};

using ModuleFinishStep = void (*)();

// Records step for slot; registrations come from static initialisers, before any host thread.
void registerModuleFinishStep(ModuleFinishSlot slot, ModuleFinishStep step);

struct ModuleFinishRegistration
{
    ModuleFinishRegistration(ModuleFinishSlot slot, ModuleFinishStep step)
    {
        registerModuleFinishStep(slot, step);
    }
};

// Set by the entry function when the process detach comes from process termination: other
// modules may be gone already or hold the loader lock, so teardowns then call into none of them.
void noteProcessTermination();
bool processTerminating();

} // namespace qel
