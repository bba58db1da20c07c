#pragma once
// Counted module start and finish, process attach counting and the module lock count behind
// the exports QelModuleInit, QelModuleFinish, GetLockCount and the DLL entry function.
//
// What a finish gives back (the log library, the lock counter) is used by every plug-in object
// and by every worker thread still running the module's code. Those hold a module use
// (enterModuleUse); a last finish that finds uses left only marks the finish as due, and the last
// use to leave carries it out. An init in between takes the module back as it is.

#include "base/native/spin_lock.h"
#include "base/qel_status.h"

#include <atomic>
#include <cstdint>

namespace qel {

// Counts live plug-in objects: each locks once when built and unlocks once when destroyed.
class ModuleLockCounter
{
public:
    virtual void destroy();
    virtual void lock();
    virtual void unlock();

    int32_t count() const { return m_count.load(std::memory_order_seq_cst); }

protected:
    virtual ~ModuleLockCounter() = default;

private:
    std::atomic<int32_t> m_count{0};
};

struct ModuleCallbacks
{
    void (*onProcessAttach)();
    QelStatus (*onModuleInit)();
    QelStatus (*onModuleFinish)();
    void (*onProcessDetach)();
};

// The counting rules, over one set of callbacks. The module has one instance (moduleEntry());
// tests build their own with other callbacks.
//
// The counts are kept under a spin lock that no callback runs under: onModuleInit and
// onModuleFinish call into other modules (the log library, siblings, the loader), which may call
// back. One thread at a time runs them; a second thread waits until it is done, and the thread
// running one that calls init or finish again (from such a callback) gets QEL_E_WOULD_DEADLOCK.
class ModuleEntry
{
public:
    constexpr explicit ModuleEntry(const ModuleCallbacks* callbacks) : m_callbacks(callbacks) {}

    void processAttach();
    void processDetach();
    // Only the first successful call runs onModuleInit; a failure leaves the count at 0. A call
    // that finds a finish still due (uses left) cancels it instead: the module never stopped.
    [[nodiscard]] QelStatus init();
    // The call that brings the count to 0 runs onModuleFinish, at once when no module use is
    // left (its status), else when the last one leaves (QEL_I_PENDING now). A finish without a
    // matching init changes nothing and gives QEL_E_NOT_INITIALIZED.
    [[nodiscard]] QelStatus finish();

    // A use of what the module's start made; every enterUse is matched by one leaveUse, which
    // may run a finish that was due (on the calling thread).
    void enterUse();
    void leaveUse();

    int64_t attachCount() const { return m_attachCount; }
    int64_t initCount() const { return m_initCount; }
    int64_t useCount() const { return m_useCount.load(std::memory_order_seq_cst); }
    bool finishDue() const { return m_finishDue.load(std::memory_order_seq_cst) != 0; }

private:
    enum class Claim
    {
        Claimed,
        Reentered,
    };
    // Under m_lock: waits (leaving the lock meanwhile) until no other thread runs a callback,
    // then claims the right to run one for this thread.
    [[nodiscard]] Claim claimCallbacks(SpinLockGuard& guard);
    // Runs onModuleFinish with the lock left; the caller has claimed the callbacks.
    QelStatus runFinish(SpinLockGuard& guard);

    const ModuleCallbacks* m_callbacks;
    SpinLock m_lock;
    int64_t m_attachCount = 0;
    int64_t m_initCount = 0;
    std::atomic<int64_t> m_useCount{0};
    uint32_t m_callbackThread = 0;
    std::atomic<uint8_t> m_finishDue{0};
};

ModuleEntry& moduleEntry();

// The module's own uses (moduleEntry()).
void enterModuleUse();
void leaveModuleUse();

// Publishes the lock counter and starts the native runtime; on failure nothing stays behind.
[[nodiscard]] QelStatus startModule();
// Withdraws the lock counter and counts the native runtime down, after the finish steps.
[[nodiscard]] QelStatus finishModule();

// The counter of the started module, or null. It lives in static storage: an object that locked
// it may unlock it whenever it ends.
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
