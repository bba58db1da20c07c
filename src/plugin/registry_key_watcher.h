#pragma once
// RegistryKeyWatcher: keeps a change notification armed on a registry key from a worker thread
// of its own and tells its listeners. While the key is missing it watches the nearest existing
// ancestor and retries the key whenever that ancestor changes.
//
// Listeners are called on the worker thread, one change (or several folded together) per call;
// they re-read what they need through the reader they get, which holds the watcher's inner lock
// for its life. Listener code is the owner's, and may take as long as it likes (the owner's
// listener talks to another library): the watcher never waits for it without a bound.
//
// The loop ends only when stop asks it to. A failure (a watch that cannot be armed, a wait, a
// reader or a snapshot that cannot be made) is followed by a pause on the stop event (1 s,
// doubling up to 60 s while failures go on), after which the key is opened again and, when it is
// there, the listeners hear onKeyReopened: no single failure ends the watch for good.
//
// Lifetimes: the worker holds a reference to the watcher, to the object given to
// keepAliveWhileWatching and a module use from each start until its thread ends, so a stop that
// does not wait for the worker leaves nothing it uses to be freed under it.
//
// Lock order: the outer lock, then the inner lock (which every reader holds for its life), then
// the listener registry's lock (held by a dispatch). The worker takes the inner lock, then the
// registry's lock; it never takes the outer lock. No lock of the watcher is held while stop or
// start waits for the worker.

#include "base/counted_ref.h"
#include "base/native/critical_section_lock.h"
#include "base/native/kernel_handle.h"
#include "base/native/worker_thread.h"
#include "base/qel_status.h"
#include "base/registry/registry_key.h"
#include "base/registry/registry_key_factory.h"
#include "base/registry/registry_key_reader.h"
#include "base/text/string_view.h"
#include "base/text/wide_string.h"
#include "log/logger.h"
#include "plugin/listener_registry.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qel {

class RegistryChangeWatch;

// Implemented by the watcher's users; results are not looked at. Called on the worker thread.
class RegistryWatchListener
{
public:
    // The watched key changed, or a listener asked to hear its state again (requestRetry);
    // reader reads it (valid during the call).
    virtual QelStatus onKeyChanged(RegistryKeyReader* reader) = 0;
    // The watch was set up again on the target key (for example, it was created after start, or
    // it was opened again after a failure).
    virtual QelStatus onKeyReopened(RegistryKeyReader* reader) = 0;
    // The notification on the target failed (typically the key was deleted), or a listener asked
    // to hear the state again while the key is missing; an ancestor or the key itself is tried
    // next.
    virtual QelStatus onKeyLost() = 0;
    // The watch ended on its own with status and the watcher is no longer started. This watcher's
    // loop ends only through stop, so it never calls it.
    virtual QelStatus onWatchStopped(QelStatus status) = 0;

protected:
    ~RegistryWatchListener() = default;
};

class RegistryKeyWatcher final : public CountedObject
{
public:
    // A new watcher (count 1) in out. factory may be null (the shared one is used); logger is
    // borrowed and may be null. The construction status, when negative.
    [[nodiscard]] static QelStatus create(Logger* logger, RegistryKeyFactory* factory,
                                          RegistryKeyWatcher** out);

    RegistryKeyWatcher(Logger* logger, RegistryKeyFactory* factory);
    QelStatus constructionStatus() const { return m_constructionStatus; }

    void destroy() override;
    int32_t addRef() override;
    int32_t release() override;

    // Registers listener (option 0); it stays registered while out is held.
    [[nodiscard]] virtual QelStatus addListener(RegistryWatchListener* listener,
                                                ListenerRegistration** out);
    // The worker of each later start holds a reference to owner (null: none) until its thread
    // ends, so listener code that owner provides outlives every call into it. Set before start.
    void keepAliveWhileWatching(CountedObject* owner) { m_keepAlive = owner; }
    // Opens root\path (or its nearest existing ancestor) and starts watching it. 0 and nothing
    // changed when already started; QEL_E_INVALID_NAME when not even the first component of the
    // path exists; view (may be null) is applied on 64-bit systems. A worker that a stop did
    // not wait for is first waited for, with no lock held (it may be inside a listener call);
    // QEL_E_WOULD_DEADLOCK when that worker is the calling thread.
    [[nodiscard]] virtual QelStatus start(uint32_t root, StringView path, const int32_t* view,
                                          uint8_t subtree);
    // out = 1 while the target itself is open, 0 while an ancestor is. QEL_E_NOT_INITIALIZED
    // when not started.
    [[nodiscard]] virtual QelStatus isTargetPresent(uint8_t* out);
    // A reader of the target (count 1, holding the inner lock until released).
    // QEL_E_NOT_INITIALIZED when not started, QEL_E_NOT_FOUND while the target is missing.
    // Waits while the worker dispatches (its reader holds the inner lock).
    [[nodiscard]] virtual QelStatus openReader(RegistryKeyReader** out);
    // Stops watching; the worker closes the key as it ends. 0 when the worker has ended (or none
    // ran): no listener call is running or to come. QEL_I_PENDING when it could not be waited
    // for: called on the worker itself (from a listener), under the loader lock, or while the
    // worker has been inside one listener call for a while; it then ends as soon as that call
    // returns and calls no listener again. The owner releases its readers first: the worker
    // needs the inner lock to end.
    [[nodiscard]] virtual QelStatus stop();
    // After delayMs the listeners hear the key's state again, as onKeyChanged while the target is
    // open and as onKeyLost while it is missing; a later request replaces an earlier one.
    // cancelRetry drops a request not yet carried out. Any thread; nothing wakes without one.
    void requestRetry(uint32_t delayMs);
    void cancelRetry();

    // Called by the watcher itself and its worker.
    [[nodiscard]] virtual QelStatus notifyChanged(RegistryKey* key);
    [[nodiscard]] virtual QelStatus notifyReopened(RegistryKey* key);
    [[nodiscard]] virtual QelStatus notifyLost();
    [[nodiscard]] virtual QelStatus openTarget(RegistryKey* key, uint8_t* missing);

    // Whether the calling thread is the worker (inside a listener call, when it asks).
    bool onWorkerThread() const { return m_worker.isCurrentThread(); }
    // The worker's thread id while one has been started (0xFFFFFFFF before), for diagnostics.
    uint32_t workerThreadId() const { return m_worker.threadId(); }

    // The first pause after a failure, and the longest.
    static constexpr uint32_t kFirstPauseMs = 1000;
    static constexpr uint32_t kLongestPauseMs = 60000;
    // The pause after the given number of failures in a row (counted from 1).
    static uint32_t pauseAfterFailures(uint32_t failures);

private:
    class Worker final : public WorkerThread
    {
    public:
        explicit Worker(RegistryKeyWatcher& owner) : m_owner(owner) {}

    protected:
        uint32_t run() override { return static_cast<uint32_t>(m_owner.watchLoop()); }
        void onExit() override;

    private:
        RegistryKeyWatcher& m_owner;
    };

    struct WatchDeleter
    {
        void operator()(RegistryChangeWatch* watch) const;
    };
    using WatchPtr = std::unique_ptr<RegistryChangeWatch, WatchDeleter>;

    // Why the worker woke.
    enum class Wake
    {
        Stop,
        TargetChanged,
        AncestorChanged,
        ParentChanged,
        TargetLost,
        RetryDue,
        PartRetryDue,
        Requested,
        Failed,
    };
    struct LoopState;

    ~RegistryKeyWatcher();

    QelStatus watchLoop();
    // Arms the target's watch when the loop has none, and has the listeners read an open target
    // once; false (recorded, the listeners told of a loss when the target was open) when it
    // cannot be armed or read.
    [[nodiscard]] bool armTargetWatch(LoopState& state);
    // What the next pass is for: a nearer key or a deletion found at once, else the wait's.
    [[nodiscard]] Wake nextWake(LoopState& state, QelStatus* failure);
    [[nodiscard]] Wake waitForWake(LoopState& state, QelStatus* failure);
    // Does what the wake-up asks for; a failure is the caller's to follow with failed().
    [[nodiscard]] QelStatus onWake(LoopState& state, Wake wake, QelStatus failure);
    // After a failure: the watches go, and the key is opened again after a pause.
    void failed(LoopState& state);
    // The paused reopen; false when a stop came during the pause.
    [[nodiscard]] bool reopenAfterPause(LoopState& state);
    // A change of the target: re-armed first, so that nothing made while the listeners run is
    // lost, then told; a watch that cannot be armed again has lost its key.
    [[nodiscard]] QelStatus onTargetChanged(LoopState& state);
    // The target's loss is told (while it was open) and the key is opened again.
    [[nodiscard]] QelStatus onTargetLost(LoopState& state);
    // The parent key's watch, made again when it is missing and its pause is over; a part that
    // cannot be made is a recorded failure tried again later, the main watch going on meanwhile.
    // True when it finds the open key deleted.
    bool ensureParentWatch(LoopState& state);
    void teardownAfterLoop(LoopState& state);

    // start once no earlier loop is running; the caller holds the outer lock.
    [[nodiscard]] QelStatus startLocked(uint32_t root, StringView path, const int32_t* view,
                                        uint8_t subtree);
    // The worker of a stopped watch may still be finishing; see stop.
    [[nodiscard]] QelStatus awaitWorkerEnd();
    // Arms a watch on the key object's current location; the caller holds the inner lock.
    [[nodiscard]] QelStatus armWatch(WatchPtr& out);
    // Closes and reopens the key after a wake-up that was not a plain change of the target and,
    // when the target is open again, arms its watch before the listeners hear of it.
    // tellLoss: a target found missing is told as onKeyLost as well.
    [[nodiscard]] QelStatus reopen(LoopState& state, bool tellLoss);
    // While an ancestor is open: whether the next key on the way to the target exists by now.
    // One made between the open and the arming of the ancestor's watch brings no notification,
    // so the loop asks once a watch on an ancestor is armed. The caller holds the inner lock.
    bool nearerKeyExists();
    // Makes the parent key object when there is none; the caller holds the inner lock.
    [[nodiscard]] QelStatus makeParentKey();
    // Opens the parent of the key object's location in the parent key, when it has one; the
    // caller holds the inner lock.
    [[nodiscard]] QelStatus openParent();
    // Whether the key object's location was deleted, in *deleted; QEL_E_OUT_OF_MEMORY when that
    // could not be told. The caller holds the inner lock.
    [[nodiscard]] QelStatus openKeyDeleted(bool* deleted);
    // The parent's watch could not be made or checked: it goes, and is made again after a pause.
    void partFailed(LoopState& state, QelStatus status);
    // Waits on the stop event; true when stopped.
    bool pause(uint32_t ms);
    [[nodiscard]] QelStatus notifyWithReader(RegistryKey* key, bool reopened);
    // Calls each listener under a snapshot, unless a stop came first; the snapshot's failure.
    template <typename Call> [[nodiscard]] QelStatus dispatch(Call call);

    bool isStarted() const { return m_started.load(std::memory_order_acquire) != 0; }
    bool stopping() const { return m_stopping.load(std::memory_order_seq_cst) != 0; }
    bool targetMissing() const { return m_targetMissing.load(std::memory_order_acquire) != 0; }

    RefCount m_refs;
    Worker m_worker;
    QelStatus m_constructionStatus = 0;
    Logger* m_logger;
    RegistryKeyFactory* m_factory;
    uint8_t m_watchSubtree = 0;
    // Set by start, cleared by stop (as the owner sees it); m_stopping tells the worker.
    std::atomic<uint8_t> m_started{0};
    std::atomic<uint8_t> m_stopping{0};
    std::atomic<uint8_t> m_targetMissing{0};
    // Set while the worker calls listeners, with a count of such calls, so stop can tell one
    // call that goes on from several short ones.
    std::atomic<uint8_t> m_dispatching{0};
    std::atomic<uint32_t> m_dispatches{0};
    // 0: nothing asked; kRetryCancel; otherwise the delay plus kRetryBias.
    std::atomic<uint64_t> m_retryRequest{0};
    static constexpr uint64_t kRetryCancel = 1;
    static constexpr uint64_t kRetryBias = 2;
    // Wakes the worker when another thread asks for a retry.
    Event m_wakeEvent;
    CriticalSectionLock m_outerLock;
    CriticalSectionLock m_innerLock;
    WideString m_targetPath;
    // Length of the part of targetPath that the key object has open (all of it, or an ancestor).
    size_t m_openLength = 0;
    std::unique_ptr<RegistryKey> m_key;
    // The parent of the key object's location. A deleted key does not always complete the watch
    // armed on it (seen under Wine), but its parent's names change, so the loop watches the
    // parent too and then looks whether its own key is still there. Not made by the factory: it
    // is never read, and without it only the system's own report of a deletion remains.
    std::unique_ptr<RegistryKey> m_parentKey;
    uint32_t m_root = 0;
    int32_t m_view = 0;
    bool m_hasView = false;
    CountedRef<ListenerSource> m_listeners;
    // Armed by start and handed to the new worker, so a change right after start is reported.
    WatchPtr m_firstWatch;
    CountedObject* m_keepAlive = nullptr;
    // The reference the running worker holds on m_keepAlive's object.
    CountedRef<CountedObject> m_heldKeepAlive;
};

} // namespace qel
