/*
 * Watches one registry key on a worker thread and tells the listeners when it changes, is lost,
 * comes back or can no longer be watched. start opens the key, or its nearest existing ancestor
 * while it is missing, arms a first watch and starts watchLoop, which waits on the stop event, the
 * key's watch and a watch on the parent key. When the open key no longer fits, reopen walks the
 * path again. start, isTargetPresent and openReader take the outer lock before the inner one,
 * under which the keys are replaced. A loop that fails tears down its keys itself; one told to
 * stop leaves that to stopWatching.
 */
#include "plugin/registry_key_watcher.h"

#include "base/registry/registry_change_watch.h"
#include "base/registry/wait_set.h"
#include "nt/nt_teb.h"

#include <new>

namespace qel {
namespace {

constexpr const wchar_t* kLogSource = SourceId::kRegistryKeyWatcher;

// A watch or wait that keeps failing is retried with a growing pause on the stop event, and
// after this many failures in a row the loop ends and the listeners are told.
constexpr uint32_t kMaxConsecutiveFailures = 5;
constexpr uint32_t kFirstBackOffMs = 50;
constexpr uint32_t kMaxBackOffMs = 1000;

bool isSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// The text before the last separator, without trailing separators; empty without a separator.
size_t parentLength(StringView path)
{
    const wchar_t* text = path.data();
    size_t length = path.length();
    // For "Software\Vendor\App" this loop stops at 16, just behind the last separator, and the
    // next one drops the separator, giving 15. "Software" alone gives 0.
    while (length > 0 && !isSeparator(text[length - 1]))
        --length;
    while (length > 0 && isSeparator(text[length - 1]))
        --length;
    return length;
}

uint32_t currentThreadId()
{
    // Narrowed to 32 bits to compare with the id the worker reports.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(nt::currentClientId().UniqueThread));
}

// Receives a new watch from RegistryKey::watch and stores it in the pointer that context refers
// to. That pointer is a local of armWatch or armParentWatch, so the delivery has to happen before
// the watch call returns.
QelStatus takeOverWatch(RegistryChangeWatch* watch, void* context)
{
    *static_cast<RegistryChangeWatch**>(context) = watch;
    return 0;
}

const ChangeSinkTable kLocalWatchSink = {nullptr, &takeOverWatch};

// Accepts an empty pointer and leaves it null, so the loop can use null as the sign that a watch
// must be armed.
void destroyWatch(RegistryChangeWatch** watch)
{
    if (*watch != nullptr) {
        (*watch)->destroy();
        *watch = nullptr;
    }
}

} // namespace

QelStatus RegistryKeyWatcher::create(Logger* logger, RegistryKeyFactory* factory,
                                     RegistryKeyWatcher** out)
{
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    // The constructor cannot return a status, so it leaves one in constructionStatus. A watcher
    // that failed there is destroyed again, and out is written only on success.
    auto* watcher = new (std::nothrow) RegistryKeyWatcher(logger, factory);
    if (watcher == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    QelStatus status = watcher->constructionStatus();
    if (status < 0) {
        watcher->destroy();
        return status;
    }
    *out = watcher;
    return 0;
}

RegistryKeyWatcher::RegistryKeyWatcher(Logger* logger, RegistryKeyFactory* factory)
    : m_worker(*this), m_logger(logger), m_factory(factory)
{
    // Each failing step ends the construction early. The destructor therefore runs on a partly
    // built object too, which is why it tests m_listeners for null.
    if (!m_outerLock.isInitialized() || !m_innerLock.isInitialized()) {
        m_constructionStatus = QEL_E_OUT_OF_MEMORY;
        return;
    }
    if (m_factory == nullptr) {
        QelStatus status = acquireRegistryKeyFactory(&m_factory);
        if (status < 0) {
            m_constructionStatus = status;
            return;
        }
    }
    QelStatus status = m_factory->createListenerRegistry(&m_listeners, nullptr, logger);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 26, status);
        m_constructionStatus = status;
    }
}

RegistryKeyWatcher::~RegistryKeyWatcher()
{
    // Lets a public operation in progress on another thread finish first.
    m_outerLock.enter();
    m_outerLock.leave();
    (void)stopWatching(false);
    // The loop uses the listeners and the keys until it ends, so they are released only after
    // stopWatching.
    if (m_listeners != nullptr)
        m_listeners->release();
    destroyWatch(&m_firstWatch);
    delete m_key;
    delete m_parentKey;
}

void RegistryKeyWatcher::destroy()
{
    delete this;
}

int32_t RegistryKeyWatcher::addRef()
{
    return __atomic_add_fetch(&m_refs, 1, __ATOMIC_ACQ_REL);
}

int32_t RegistryKeyWatcher::release()
{
    // The local count is what may still be read after destroy.
    int32_t count = __atomic_sub_fetch(&m_refs, 1, __ATOMIC_ACQ_REL);
    if (count == 0)
        destroy();
    return count;
}

QelStatus RegistryKeyWatcher::addListener(RegistryWatchListener* listener,
                                          ListenerRegistration** out)
{
    if (m_listeners == nullptr)
        return QEL_E_NOT_INITIALIZED;
    // The option is 0 because the dispatch loops here use only item.listener.
    return m_listeners->add(out, listener, 0);
}

// A watcher already started reports success and keeps its present path, view and subtree; watching
// another key needs a stop first. The loop is there because the wait below runs without the outer
// lock: another thread may start the watcher meanwhile, so each condition is tested again under
// the lock.
QelStatus RegistryKeyWatcher::start(uint32_t root, StringView path, const int32_t* view,
                                    uint8_t subtree)
{
    QEL_LOG(Trace, m_logger, 47);
    for (;;) {
        KernelHandle endingWorker;
        {
            CriticalSectionGuard outer(m_outerLock);
            if (isStarted())
                return 0;
            // Waiting for our own thread would never end.
            if (onWorkerThread())
                return QEL_E_WOULD_DEADLOCK;
            // Anything but a timeout from the zero wait is taken to mean that the earlier loop is
            // over. Only then may startLocked replace the members that loop was using.
            if (m_worker.kind() == 0 || m_worker.wait(0) != QEL_W_TIMEOUT)
                return startLocked(root, path, view, subtree);
            // A loop that ended on its own is still telling its listeners, which may call
            // isTargetPresent, openReader or start: wait for it without the lock they need, on
            // a handle of our own, since a start on another thread may replace the worker's.
            QelStatus status = m_worker.duplicateTo(&endingWorker);
            if (status < 0)
                return status;
        }
        QelStatus status = endingWorker.wait(KernelHandle::kInfinite);
        if (status < 0)
            return status;
    }
}

bool RegistryKeyWatcher::onWorkerThread() const
{
    // The thread id is compared only when there is a worker to compare with.
    return m_worker.kind() != 0 && currentThreadId() == m_worker.threadId();
}

// Runs with the outer lock held and no loop running, so the path and the subtree flag are set
// without the inner lock. The keys are swapped under it, since readers are created with that lock.
QelStatus RegistryKeyWatcher::startLocked(uint32_t root, StringView path, const int32_t* view,
                                          uint8_t subtree)
{
    QelStatus status = m_targetPath.assign(path);
    if (status < 0)
        return status;
    m_watchSubtree = subtree != 0 ? 1 : 0;

    RegistryKey* key = nullptr;
    status = m_factory->createKey(&key);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 64, status);
        return status;
    }
    {
        CriticalSectionGuard inner(m_innerLock);
        delete m_key;
        m_key = key;
        delete m_parentKey;
        // The parent key is optional: when it cannot be allocated the pointer is null and the
        // start goes on without it.
        m_parentKey = new (std::nothrow) RegistryKey;
    }

    // From here on a failure is only recorded in status. The later steps test it and are skipped,
    // and one exit at the end removes both keys.
    status = key->setRoot(root);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 74, status);
    } else if (view != nullptr && key->is64BitSystem()) {
        // The view is applied on a 64-bit system only; elsewhere it is ignored without an error.
        status = key->setView(view);
        if (status < 0)
            QEL_LOG(Error, m_logger, 81, status);
    }
    if (status >= 0 && m_parentKey != nullptr) {
        // Binding the parent key can fail only where the key's own binding did not.
        if (m_parentKey->setRoot(root) < 0 ||
            (view != nullptr && m_parentKey->is64BitSystem() && m_parentKey->setView(view) < 0)) {
            CriticalSectionGuard inner(m_innerLock);
            // Without a parent key the watch still works, but a deletion then shows only through
            // the key's own watch.
            delete m_parentKey;
            m_parentKey = nullptr;
        }
    }
    if (status >= 0) {
        uint8_t missing = 0;
        status = openTarget(key, &missing);
        if (status < 0) {
            QEL_LOG(Error, m_logger, 88, status);
        } else {
            // Both results of openTarget are needed next: openParent derives the parent from
            // m_openLength, and armWatch reads m_targetMissing to decide about the subtree.
            __atomic_store_n(&m_targetMissing, missing, __ATOMIC_RELEASE);
            CriticalSectionGuard inner(m_innerLock);
            openParent();
        }
    }
    if (status >= 0) {
        // A failure here is met again, and handled, by the loop's first pass.
        destroyWatch(&m_firstWatch);
        (void)armWatch(&m_firstWatch);
        const uint32_t flags = 0;
        // The first watch is armed before the worker starts, so a change made right after start
        // returns is not missed. The worker takes m_firstWatch over; if it cannot start, the watch
        // is destroyed here.
        status = m_worker.start(&flags);
        if (status < 0) {
            QEL_LOG(Error, m_logger, 97, status);
            destroyWatch(&m_firstWatch);
        }
    }
    if (status < 0) {
        // Cleared with the destruction, so nothing destroys this key a second time.
        CriticalSectionGuard inner(m_innerLock);
        delete m_key;
        m_key = nullptr;
        delete m_parentKey;
        m_parentKey = nullptr;
        return status;
    }
    __atomic_store_n(&m_started, 1, __ATOMIC_RELEASE);
    return 0;
}

// Opens the target or, while it does not exist, the nearest ancestor that does. With only
// "Software" present, "Software\Vendor\App" is tried at lengths 19, 15 and 8; the last opens,
// missing becomes 1 and m_openLength 8. A failure other than QEL_E_NOT_FOUND ends the walk at
// once.
QelStatus RegistryKeyWatcher::openTarget(RegistryKey* key, uint8_t* missing)
{
    QEL_LOG(Trace, m_logger, 156);
    *missing = 0;
    StringView path = m_targetPath.view();
    for (;;) {
        QelStatus status = key->open(path);
        if (status >= 0) {
            QEL_LOG(Trace, m_logger, 188, LogText{path.data(), path.length()}, *missing);
            // Each fallback is a prefix of m_targetPath, so this length alone tells openParent and
            // nearerKeyExists where the open key lies.
            m_openLength = path.length();
            return 0;
        }
        if (status != QEL_E_NOT_FOUND)
            return status;
        size_t length = parentLength(path);
        // Nothing usable is left above the path. A missing "Software" gives a parent length of 0
        // and ends here instead of opening the root.
        if (length <= 1) {
            QEL_LOG(Error, m_logger, 176, LogText{path.data(), path.length()});
            return QEL_E_INVALID_NAME;
        }
        path = StringView(path.data(), static_cast<int64_t>(length));
        QEL_LOG(Trace, m_logger, 180, LogText{path.data(), path.length()});
        *missing = 1;
    }
}

QelStatus RegistryKeyWatcher::isTargetPresent(uint8_t* out)
{
    CriticalSectionGuard outer(m_outerLock);
    CriticalSectionGuard inner(m_innerLock);
    if (!isStarted())
        return QEL_E_NOT_INITIALIZED;
    // A null out is allowed; the call then only tells whether the watcher is started.
    if (out != nullptr)
        *out = m_targetMissing == 0 ? 1 : 0;
    return 0;
}

QelStatus RegistryKeyWatcher::openReader(RegistryKeyReader** out)
{
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    CriticalSectionGuard outer(m_outerLock);
    CriticalSectionGuard inner(m_innerLock);
    if (!isStarted() || m_key == nullptr)
        return QEL_E_NOT_INITIALIZED;
    // While the target is missing, m_key is open on an ancestor, and a reader on it would show
    // another key's values.
    if (m_targetMissing != 0)
        return QEL_E_NOT_FOUND;
    QelStatus status = m_factory->createReader(m_key, &m_innerLock, out);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 139, status);
        *out = nullptr;
    }
    return status;
}

QelStatus RegistryKeyWatcher::stop()
{
    QEL_LOG(Trace, m_logger, 149);
    return stopWatching(false);
}

// fromWorker is true only when the loop itself has failed: it cannot join its own thread and goes
// straight to the teardown. Other callers go through stopAndJoin first, because the loop uses
// m_key until it ends.
QelStatus RegistryKeyWatcher::stopWatching(bool fromWorker)
{
    QEL_LOG(Trace, m_logger, 194);
    if (!fromWorker) {
        if (onWorkerThread())
            return QEL_E_WOULD_DEADLOCK;
        if (!isStarted()) {
            // The loop may have ended on its own and still be telling the listeners.
            if (m_worker.kind() != 0) {
                QelStatus status = m_worker.wait(KernelHandle::kInfinite);
                if (status < 0)
                    return status;
            }
            // No teardown is needed: a loop that failed did it in onWorkerFailed before it told
            // the listeners.
            return 0;
        }
        QelStatus status = m_worker.stopAndJoin();
        if (status < 0)
            QEL_LOG(Warning, m_logger, 213, status);
    }
    tearDownKey();
    return 0;
}

// Under the inner lock: a reader the owner still holds keeps the key alive until it is
// released, whichever thread tears down.
void RegistryKeyWatcher::tearDownKey()
{
    CriticalSectionGuard inner(m_innerLock);
    (void)m_targetPath.setLength(0);
    if (m_key != nullptr) {
        (void)m_key->close();
        delete m_key;
        m_key = nullptr;
    }
    delete m_parentKey;
    m_parentKey = nullptr;
    // Cleared under the same inner lock as the keys, so isTargetPresent and openReader cannot find
    // a started watcher whose key has just been deleted.
    __atomic_store_n(&m_started, 0, __ATOMIC_RELEASE);
}

// The last act of a failing loop, on the worker thread. The teardown comes first, so a listener
// that calls isTargetPresent from onWatchStopped already gets QEL_E_NOT_INITIALIZED. If no
// snapshot can be taken, the listeners are not told and only the log shows it.
void RegistryKeyWatcher::onWorkerFailed(QelStatus status)
{
    QEL_LOG(Trace, m_logger, 234);
    (void)stopWatching(true);
    CountedRef<ListenerSnapshot> snapshot;
    QelStatus snapshotStatus = m_listeners->snapshot(snapshot.put());
    if (snapshotStatus < 0) {
        QEL_LOG(Error, m_logger, 244, snapshotStatus);
        return;
    }
    QEL_LOG(Error, m_logger, 249, status);
    for (const ListenerItem& item : snapshot->items())
        (void)static_cast<RegistryWatchListener*>(item.listener)->onWatchStopped(status);
}

QelStatus RegistryKeyWatcher::notifyChanged(RegistryKey* key)
{
    QEL_LOG(Trace, m_logger, 258);
    return notifyWithReader(key, false);
}

QelStatus RegistryKeyWatcher::notifyReopened(RegistryKey* key)
{
    QEL_LOG(Trace, m_logger, 287);
    return notifyWithReader(key, true);
}

// One reader is made for the whole round and lent to each listener in turn; it is released at the
// end here. A failure to make the reader or the snapshot goes back to the loop, which then ends.
QelStatus RegistryKeyWatcher::notifyWithReader(RegistryKey* key, bool reopened)
{
    RegistryKeyReader* reader = nullptr;
    QelStatus status = m_factory->createReader(key, &m_innerLock, &reader);
    if (status < 0) {
        QEL_LOG(Error, m_logger, reopened ? 294 : 265, status);
        return status;
    }
    CountedRef<ListenerSnapshot> snapshot;
    status = m_listeners->snapshot(snapshot.put());
    if (status < 0) {
        QEL_LOG(Error, m_logger, reopened ? 301 : 272, status);
        reader->release();
        return status;
    }
    // What a listener returns is discarded, so one that fails does not keep the later ones from
    // being told.
    for (const ListenerItem& item : snapshot->items()) {
        auto* listener = static_cast<RegistryWatchListener*>(item.listener);
        if (reopened)
            (void)listener->onKeyReopened(reader);
        else
            (void)listener->onKeyChanged(reader);
    }
    // Dropped before the reader, in the reverse order of their creation, so adding and removing
    // listeners can go on again first.
    snapshot.reset();
    reader->release();
    return 0;
}

QelStatus RegistryKeyWatcher::notifyLost()
{
    QEL_LOG(Trace, m_logger, 316);
    CountedRef<ListenerSnapshot> snapshot;
    QelStatus status = m_listeners->snapshot(snapshot.put());
    if (status < 0) {
        QEL_LOG(Error, m_logger, 323, status);
        return status;
    }
    for (const ListenerItem& item : snapshot->items())
        (void)static_cast<RegistryWatchListener*>(item.listener)->onKeyLost();
    return 0;
}

// Leaves out untouched on failure, so a null pointer stays null and the loop's next pass tries
// again.
QelStatus RegistryKeyWatcher::armWatch(RegistryChangeWatch** out)
{
    RegistryChangeWatch* watch = nullptr;
    ChangeSink sink = {&kLocalWatchSink, &watch, 0};
    // An ancestor is watched without its subtree: only its own change can mean the target came.
    int32_t subtree = m_watchSubtree != 0 && m_targetMissing == 0 ? 1 : 0;
    QelStatus status = m_key->watch(sink, subtree, 0);
    if (status >= 0)
        *out = watch;
    return status;
}

void RegistryKeyWatcher::openParent()
{
    if (m_parentKey == nullptr)
        return;
    (void)m_parentKey->close();
    // The parent is that of the key really open, not of the target. With "Software\Vendor" open
    // for a missing "Software\Vendor\App", the parent is "Software".
    StringView location(m_targetPath.view().data(), static_cast<int64_t>(m_openLength));
    size_t length = parentLength(location);
    // A root has no parent of ours to watch; a parent that cannot be opened is not watched.
    if (length > 1)
        (void)m_parentKey->open(StringView(location.data(), static_cast<int64_t>(length)));
}

QelStatus RegistryKeyWatcher::armParentWatch(RegistryChangeWatch** out)
{
    // Having no parent to watch counts as success with out unchanged, so the caller must also test
    // the pointer.
    if (m_parentKey == nullptr || !m_parentKey->isOpen())
        return 0;
    RegistryChangeWatch* watch = nullptr;
    ChangeSink sink = {&kLocalWatchSink, &watch, 0};
    QelStatus status = m_parentKey->watch(sink, 0, 0);
    if (status >= 0)
        *out = watch;
    return status;
}

bool RegistryKeyWatcher::openKeyDeleted()
{
    // A handle stays open when its key is deleted, so isOpen alone proves nothing; the key is
    // asked through its own handle whether it still exists.
    return m_key != nullptr && m_key->isOpen() && !m_key->keyExists(StringView());
}

// Tells whether the next key on the way to the target has appeared below the open ancestor. With
// m_openLength 8 in "Software\Vendor\App", begin moves to 9 and end to 15, and "Vendor" is looked
// up. This catches a key created between openTarget and the arming of the watch, which would cause
// no notification.
bool RegistryKeyWatcher::nearerKeyExists()
{
    if (m_targetMissing == 0 || m_key == nullptr)
        return false;
    const wchar_t* text = m_targetPath.view().data();
    size_t length = m_targetPath.length();
    size_t begin = m_openLength;
    while (begin < length && isSeparator(text[begin]))
        ++begin;
    size_t end = begin;
    while (end < length && !isSeparator(text[end]))
        ++end;
    return end > begin &&
           m_key->keyExists(StringView(text + begin, static_cast<int64_t>(end - begin)));
}

// Moves the watch to wherever the path leads now. The old watch goes first, as it belongs to the
// key about to be closed. If the target is still missing, watch stays null for the loop to arm;
// otherwise the new watch is armed before onKeyReopened, so changes made while listeners read are
// noticed.
QelStatus RegistryKeyWatcher::reopen(RegistryChangeWatch** watch)
{
    destroyWatch(watch);
    bool missing;
    {
        CriticalSectionGuard inner(m_innerLock);
        QelStatus status = m_key->close();
        if (status < 0) {
            QEL_LOG(Error, m_logger, 432, status);
            return status;
        }
        uint8_t nowMissing = 0;
        status = openTarget(m_key, &nowMissing);
        if (status < 0) {
            QEL_LOG(Error, m_logger, 438, status);
            return status;
        }
        __atomic_store_n(&m_targetMissing, nowMissing, __ATOMIC_RELEASE);
        openParent();
        missing = nowMissing != 0;
        // A failure here is met again, and handled, by the loop's next pass.
        if (!missing)
            (void)armWatch(watch);
    }
    if (!missing) {
        // Called after the inner guard has ended. A reopen that follows a failed wait comes here
        // too, so onKeyReopened can arrive without an onKeyLost before it.
        QelStatus status = notifyReopened(m_key);
        if (status < 0) {
            QEL_LOG(Error, m_logger, 445, status);
            return status;
        }
    }
    return 0;
}

// Pauses 50, 100, 200 and 400 ms for failures 1 to 4, with 1000 ms as the limit. Waiting on the
// stop event instead of sleeping lets a stop cut the pause short; true means it was signalled.
bool RegistryKeyWatcher::backOff(uint32_t failures)
{
    uint32_t ms = kFirstBackOffMs;
    for (uint32_t i = 1; i < failures && ms < kMaxBackOffMs; ++i)
        ms *= 2;
    if (ms > kMaxBackOffMs)
        ms = kMaxBackOffMs;
    return m_worker.stopEvent()->wait(ms) == 0;
}

QelStatus RegistryKeyWatcher::watchLoop()
{
    QEL_LOG(Trace, m_logger, 338);
    Event* stopEvent = m_worker.stopEvent();
    // The loop owns the first watch from here on; clearing the member keeps the destructor from
    // destroying it again.
    RegistryChangeWatch* watch = m_firstWatch;
    m_firstWatch = nullptr;
    RegistryChangeWatch* parentWatch = nullptr;
    uint32_t failures = 0;
    QelStatus exitStatus = 0;
    bool stopRequested = false;
    // The parent's watch belongs to the location being left.
    auto moveOn = [&] {
        destroyWatch(&parentWatch);
        return reopen(&watch);
    };

    // The first watch comes armed from start.
    bool freshWatch = watch != nullptr;
    for (;;) {
        if (watch == nullptr) {
            // Every pass that cannot wait looks at the stop event, so no failure path can keep
            // the loop from ending; the wait below covers the others.
            if (stopEvent->wait(0) == 0) {
                stopRequested = true;
                break;
            }
            QelStatus status;
            bool missing;
            {
                // The flag is read in the same locked step as the arming, so it describes the key
                // that was tried.
                CriticalSectionGuard inner(m_innerLock);
                status = armWatch(&watch);
                missing = m_targetMissing != 0;
            }
            freshWatch = status >= 0;
            if (status < 0) {
                QEL_LOG(Warning, m_logger, 414, status);
                if (!missing) {
                    QelStatus lost = notifyLost();
                    if (lost < 0) {
                        QEL_LOG(Error, m_logger, 418, lost);
                        exitStatus = lost;
                        break;
                    }
                }
                // Failures to arm and failures to wait share this counter. Five in a row end the
                // loop after pauses of 50 + 100 + 200 + 400 = 750 ms.
                if (++failures >= kMaxConsecutiveFailures) {
                    exitStatus = status;
                    break;
                }
                if (backOff(failures)) {
                    stopRequested = true;
                    break;
                }
                // The handle itself may be what fails, so the retry uses a newly opened key. On
                // success the loop starts over, with or without an armed watch.
                exitStatus = moveOn();
                if (exitStatus < 0)
                    break;
                continue;
            }
        }

        bool ancestorChanged = false;
        bool keyLost = false;
        // Needed once for each new watch: what appeared before it was armed has to be looked for,
        // what comes later signals the watch.
        if (freshWatch) {
            freshWatch = false;
            CriticalSectionGuard inner(m_innerLock);
            ancestorChanged = nearerKeyExists();
        }
        if (parentWatch == nullptr && !ancestorChanged) {
            // A deletion between the open and this watch shows in no notification.
            CriticalSectionGuard inner(m_innerLock);
            if (armParentWatch(&parentWatch) >= 0 && parentWatch != nullptr)
                keyLost = openKeyDeleted();
        }
        // With either flag set there is already something to do, and a wait could last for good
        // since no notification is due.
        if (!ancestorChanged && !keyLost) {
            QEL_LOG(Trace, m_logger, 355);
            WaitSet set;
            QelStatus status = set.addHandle(stopEvent);
            if (status >= 0)
                status = set.addRegistration(watch->waitRegistration());
            if (status >= 0 && parentWatch != nullptr)
                status = set.addRegistration(parentWatch->waitRegistration());
            WaitResult result;
            if (status >= 0)
                status = waitAny(set, &result);
            if (status < 0 || status == QEL_W_TIMEOUT) {
                QEL_LOG(Error, m_logger, 371, status);
                if (++failures >= kMaxConsecutiveFailures) {
                    // QEL_W_TIMEOUT is not negative, so it is turned into an error before it
                    // becomes the loop's exit status.
                    exitStatus = status < 0 ? status : QEL_E_UNEXPECTED;
                    break;
                }
                if (backOff(failures)) {
                    stopRequested = true;
                    break;
                }
                exitStatus = moveOn();
                if (exitStatus < 0)
                    break;
                continue;
            }
            // Only a completed wait clears the count. A watch that arms but then cannot be waited
            // on still reaches the limit.
            failures = 0;
            // The stop event comes first in the set: it wins whenever it is signalled.
            if (result.member == stopEvent) {
                stopRequested = true;
                break;
            }
            if (parentWatch != nullptr && result.member == parentWatch->waitRegistration()) {
                // Most changes of the parent concern other keys: only a deletion of ours counts.
                CriticalSectionGuard inner(m_innerLock);
                // Armed again before the deletion test, so a deletion just after the test signals
                // the parent's watch once more. If arming fails, the next pass makes a new watch
                // and repeats the test.
                if (parentWatch->rearm() < 0)
                    destroyWatch(&parentWatch);
                keyLost = openKeyDeleted();
                // The key's own watch has not been used up by this wait, so the next pass can wait
                // on it again as it is.
                if (!keyLost)
                    continue;
            } else {
                // The key's own watch fired. On the target that is an ordinary change; on an
                // ancestor only a new walk along the path can tell whether the target has come.
                ancestorChanged = __atomic_load_n(&m_targetMissing, __ATOMIC_ACQUIRE) != 0;
            }
        }
        // No loss is reported here, because the target was missing already. If the whole path
        // opens now, reopen calls onKeyReopened; otherwise the loop goes on from the nearest
        // ancestor.
        if (ancestorChanged) {
            QEL_LOG(Trace, m_logger, 386);
            exitStatus = moveOn();
            if (exitStatus < 0)
                break;
            continue;
        }
        if (!keyLost) {
            // Armed again before the listeners read, so a change made while they run is not
            // lost. A watch that cannot be armed again has lost its key.
            if (watch->rearm() >= 0) {
                QelStatus status = notifyChanged(m_key);
                if (status < 0) {
                    QEL_LOG(Error, m_logger, 403, status);
                    exitStatus = status;
                    break;
                }
                continue;
            }
            keyLost = true;
        }
        // Only a target that was present can be lost. When a watched ancestor is deleted, the
        // listeners hear nothing and reopen moves further up the path.
        if (__atomic_load_n(&m_targetMissing, __ATOMIC_ACQUIRE) == 0) {
            QelStatus lost = notifyLost();
            if (lost < 0) {
                QEL_LOG(Error, m_logger, 393, lost);
                exitStatus = lost;
                break;
            }
        }
        exitStatus = moveOn();
        if (exitStatus < 0)
            break;
    }

    // The watches are destroyed before the keys they were made from are closed, on both ways out.
    destroyWatch(&watch);
    destroyWatch(&parentWatch);
    // After a stop request the keys are only closed here; the thread that asked for the stop
    // deletes them in tearDownKey once the worker has been joined.
    if (stopRequested) {
        CriticalSectionGuard inner(m_innerLock);
        (void)m_key->close();
        if (m_parentKey != nullptr)
            (void)m_parentKey->close();
        return 0;
    }
    // Nobody is joining this thread, so it has to tear down the keys and report the end itself.
    onWorkerFailed(exitStatus);
    return exitStatus;
}

} // namespace qel
