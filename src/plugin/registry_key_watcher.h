#pragma once
// RegistryKeyWatcher: keeps a change notification armed on a registry key from a worker thread
// of its own and tells its listeners. While the key is missing it watches the nearest existing
// ancestor and retries the key whenever that ancestor changes.
//
// Listeners are called on the worker thread, one change (or several folded together) per call;
// they re-read what they need through the reader they get, which holds the watcher's inner lock
// for its life. A listener must not call stop (QEL_E_WOULD_DEADLOCK). The owner releases every
// reader it took with openReader before it calls stop or drops its last reference: the worker
// needs the inner lock to finish. When stop returns, no listener call is running or to come.

#include "base/native/critical_section_lock.h"
#include "base/native/worker_thread.h"
#include "base/qel_status.h"
#include "base/registry/registry_key.h"
#include "base/registry/registry_key_factory.h"
#include "base/registry/registry_key_reader.h"
#include "base/text/string_view.h"
#include "base/text/wide_string.h"
#include "log/logger.h"
#include "plugin/counted_ref.h"
#include "plugin/listener_registry.h"

#include <cstdint>

namespace qel {

class RegistryChangeWatch;

// Implemented by the watcher's users; results are not looked at. Called on the worker thread.
class RegistryWatchListener
{
public:
    // The watched key changed; reader reads it (valid during the call).
    virtual QelStatus onKeyChanged(RegistryKeyReader* reader) = 0;
    // The watch was set up again on the target key (for example, it was created after start).
    virtual QelStatus onKeyReopened(RegistryKeyReader* reader) = 0;
    // The notification on the target failed (typically the key was deleted); an ancestor or the
    // key itself is tried next.
    virtual QelStatus onKeyLost() = 0;
    // The watch ended on its own with status; the watcher is no longer started.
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
    // Opens root\path (or its nearest existing ancestor) and starts watching it. 0 and nothing
    // changed when already started; QEL_E_WOULD_DEADLOCK from a listener after the loop ended
    // on its own; QEL_E_INVALID_NAME when not even the first component of the
    // path exists; view (may be null) is applied on 64-bit systems. A loop that ended on its
    // own is first waited for, with no lock held, while it tells its listeners.
    [[nodiscard]] virtual QelStatus start(uint32_t root, StringView path, const int32_t* view,
                                          uint8_t subtree);
    // out = 1 while the target itself is open, 0 while an ancestor is. QEL_E_NOT_INITIALIZED
    // when not started.
    [[nodiscard]] virtual QelStatus isTargetPresent(uint8_t* out);
    // A reader of the target (count 1, holding the inner lock until released).
    // QEL_E_NOT_INITIALIZED when not started, QEL_E_NOT_FOUND while the target is missing.
    [[nodiscard]] virtual QelStatus openReader(RegistryKeyReader** out);
    // Stops the worker and closes the key. 0 when not started; QEL_E_WOULD_DEADLOCK on the
    // worker thread.
    [[nodiscard]] virtual QelStatus stop();

    // Called by the watcher itself and its worker.
    virtual void onWorkerFailed(QelStatus status);
    [[nodiscard]] virtual QelStatus notifyChanged(RegistryKey* key);
    [[nodiscard]] virtual QelStatus notifyReopened(RegistryKey* key);
    [[nodiscard]] virtual QelStatus notifyLost();
    [[nodiscard]] virtual QelStatus openTarget(RegistryKey* key, uint8_t* missing);

    // The worker's thread id while one has been started (0xFFFFFFFF before), for diagnostics.
    uint32_t workerThreadId() const { return m_worker.threadId(); }

private:
    class Worker final : public WorkerThread
    {
    public:
        explicit Worker(RegistryKeyWatcher& owner) : m_owner(owner) {}

    protected:
        uint32_t run() override { return static_cast<uint32_t>(m_owner.watchLoop()); }

    private:
        RegistryKeyWatcher& m_owner;
    };

    ~RegistryKeyWatcher();

    QelStatus watchLoop();
    // start once no earlier loop is running; the caller holds the outer lock.
    [[nodiscard]] QelStatus startLocked(uint32_t root, StringView path, const int32_t* view,
                                        uint8_t subtree);
    bool onWorkerThread() const;
    // Arms a watch on the key object's current location; the caller holds the inner lock.
    [[nodiscard]] QelStatus armWatch(RegistryChangeWatch** out);
    // Closes and reopens the key after a wake-up that was not a plain change of the target and,
    // when the target is open again, arms its watch before the listeners hear of it.
    [[nodiscard]] QelStatus reopen(RegistryChangeWatch** watch);
    // While an ancestor is open: whether the next key on the way to the target exists by now.
    // One made between the open and the arming of the ancestor's watch brings no notification,
    // so the loop asks once a watch on an ancestor is armed. The caller holds the inner lock.
    bool nearerKeyExists();
    // Opens the parent of the key object's location in the parent key, when it has one; the
    // caller holds the inner lock.
    void openParent();
    // Arms a watch on the parent key when it is open (out stays null otherwise); the caller
    // holds the inner lock.
    [[nodiscard]] QelStatus armParentWatch(RegistryChangeWatch** out);
    // Whether the key object's location was deleted; the caller holds the inner lock.
    bool openKeyDeleted();
    // Waits on the stop event for the back-off of the given failure; true when stopped.
    bool backOff(uint32_t failures);
    [[nodiscard]] QelStatus notifyWithReader(RegistryKey* key, bool reopened);
    [[nodiscard]] QelStatus stopWatching(bool fromWorker);
    void tearDownKey();

    bool isStarted() const { return __atomic_load_n(&m_started, __ATOMIC_ACQUIRE) != 0; }

    int32_t m_refs = 1;
    Worker m_worker;
    QelStatus m_constructionStatus = 0;
    Logger* m_logger;
    RegistryKeyFactory* m_factory;
    uint8_t m_watchSubtree = 0;
    uint8_t m_started = 0;
    uint8_t m_targetMissing = 0;
    CriticalSectionLock m_outerLock;
    CriticalSectionLock m_innerLock;
    WideString m_targetPath;
    // Length of the part of targetPath that the key object has open (all of it, or an ancestor).
    size_t m_openLength = 0;
    RegistryKey* m_key = nullptr;
    // The parent of the key object's location. A deleted key does not always complete the watch
    // armed on it (seen under Wine), but its parent's names change, so the loop watches the
    // parent too and then looks whether its own key is still there. Not made by the factory: it
    // is never read, and without it only the system's own report of a deletion remains.
    RegistryKey* m_parentKey = nullptr;
    ListenerSource* m_listeners = nullptr;
    // Armed by start and handed to the new worker, so a change right after start is reported.
    RegistryChangeWatch* m_firstWatch = nullptr;
};

} // namespace qel
