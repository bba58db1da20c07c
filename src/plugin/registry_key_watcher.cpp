#include "plugin/registry_key_watcher.h"

#include "base/native/native_runtime.h"
#include "base/registry/registry_change_watch.h"
#include "base/registry/wait_set.h"
#include "module/module_entry.h"

#include <new>
#include <utility>

namespace qel {
namespace {

constexpr const wchar_t* kLogSource = SourceId::kRegistryKeyWatcher;

// stop waits for the worker in slices, so it can tell a listener call that goes on (the owner's
// code, which may wait for anything) from the watcher's own short work.
constexpr uint32_t kStopSliceMs = 50;
constexpr uint32_t kStopWaitLimitMs = 30000;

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

// Receives a new watch from RegistryKey::watch and stores it in the pointer that context refers
// to. That pointer is a local of armWatch or armParentWatch, so the delivery has to happen before
// the watch call returns.
QelStatus takeOverWatch(RegistryChangeWatch* watch, void* context)
{
    *static_cast<RegistryChangeWatch**>(context) = watch;
    return 0;
}

const ChangeSinkTable kLocalWatchSink = {nullptr, &takeOverWatch};

} // namespace

// What the worker keeps between wake-ups; only the worker touches it.
struct RegistryKeyWatcher::LoopState
{
    WatchPtr watch;
    WatchPtr parentWatch;
    // Failures in a row, and whether the key is to be opened again after the pause they ask for.
    uint32_t failures = 0;
    bool reopenDue = false;
    // The first pass over a newly armed watch looks once for a target made meanwhile.
    bool freshWatch = false;
    // When the listeners are to hear the state again (0: not asked).
    uint64_t retryAt = 0;
    // The parent's watch: failures in a row, and when to try again (0: at the next pass).
    uint32_t partFailures = 0;
    uint64_t partRetryAt = 0;
};

void RegistryKeyWatcher::WatchDeleter::operator()(RegistryChangeWatch* watch) const
{
    watch->destroy();
}

uint32_t RegistryKeyWatcher::pauseAfterFailures(uint32_t failures)
{
    uint32_t ms = kFirstPauseMs;
    for (uint32_t i = 1; i < failures && ms < kLongestPauseMs; ++i)
        ms *= 2;
    return ms < kLongestPauseMs ? ms : kLongestPauseMs;
}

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
    if (!m_outerLock.isInitialized() || !m_innerLock.isInitialized()) {
        m_constructionStatus = QEL_E_OUT_OF_MEMORY;
        return;
    }
    QelStatus eventStatus = m_wakeEvent.create(false, false);
    if (eventStatus < 0) {
        m_constructionStatus = eventStatus;
        return;
    }
    if (m_factory == nullptr) {
        QelStatus status = acquireRegistryKeyFactory(&m_factory);
        if (status < 0) {
            m_constructionStatus = status;
            return;
        }
    }
    QelStatus status = m_factory->createListenerRegistry(m_listeners.put(), nullptr, logger);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 26, status);
        m_constructionStatus = status;
    }
}

// The worker holds a reference while it runs, so the last one goes either after it ended or on
// the worker itself, as its last act: there is nothing to stop or wait for here.
RegistryKeyWatcher::~RegistryKeyWatcher() = default;

void RegistryKeyWatcher::destroy()
{
    delete this;
}

int32_t RegistryKeyWatcher::addRef()
{
    return m_refs.increment();
}

int32_t RegistryKeyWatcher::release()
{
    int32_t count = m_refs.decrement();
    if (count == 0)
        destroy();
    return count;
}

QelStatus RegistryKeyWatcher::addListener(RegistryWatchListener* listener,
                                          ListenerRegistration** out)
{
    if (!m_listeners)
        return QEL_E_NOT_INITIALIZED;
    return m_listeners->add(out, listener, 0);
}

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
            if (!m_worker.isRunning())
                return startLocked(root, path, view, subtree);
            // The worker of a stop that did not wait may still be in a listener call, which may
            // call isTargetPresent or openReader: wait for it without the lock they need, on a
            // handle of our own, since a start on another thread may replace the worker's.
            QelStatus status = m_worker.duplicateTo(&endingWorker);
            if (status < 0)
                return status;
        }
        QelStatus status = endingWorker.wait(KernelHandle::kInfinite);
        if (status < 0)
            return status;
    }
}

QelStatus RegistryKeyWatcher::startLocked(uint32_t root, StringView path, const int32_t* view,
                                          uint8_t subtree)
{
    WideString targetPath;
    QelStatus status = targetPath.assign(path);
    if (status < 0)
        return status;

    RegistryKey* made = nullptr;
    status = m_factory->createKey(&made);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 64, status);
        return status;
    }
    std::unique_ptr<RegistryKey> key(made);
    status = key->setRoot(root);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 74, status);
        return status;
    }
    if (view != nullptr && key->is64BitSystem()) {
        status = key->setView(view);
        if (status < 0) {
            QEL_LOG(Error, m_logger, 81, status);
            return status;
        }
    }

    // No worker runs and the watcher is not started: nothing else looks at these until the
    // worker starts, and a failure below puts them back as they were.
    CriticalSectionGuard inner(m_innerLock);
    m_targetPath.swap(targetPath);
    m_watchSubtree = subtree != 0 ? 1 : 0;
    m_root = root;
    m_hasView = view != nullptr;
    m_view = view != nullptr ? *view : 0;
    m_key = std::move(key);
    m_parentKey.reset();
    uint8_t missing = 0;
    status = openTarget(m_key.get(), &missing);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 88, status);
    } else {
        m_targetMissing.store(missing, std::memory_order_release);
        // The parent key is made, opened and watched by the loop's first pass, off the caller's
        // thread; a deletion before its watch is armed shows in that pass's look at the key.
        // A failure here is met again, and handled, by the loop's first pass.
        m_firstWatch.reset();
        (void)armWatch(m_firstWatch);

        m_heldKeepAlive = CountedRef<CountedObject>::share(m_keepAlive);
        addRef();
        enterModuleUse();
        m_stopping.store(0, std::memory_order_seq_cst);
        (void)m_retryRequest.exchange(0);
        const uint32_t flags = 0;
        status = m_worker.start(&flags);
        if (status < 0) {
            QEL_LOG(Error, m_logger, 97, status);
            leaveModuleUse();
            // The caller's reference keeps this from being the last.
            (void)release();
            m_heldKeepAlive.reset();
        }
    }
    if (status < 0) {
        m_firstWatch.reset();
        m_parentKey.reset();
        m_key.reset();
        (void)m_targetPath.setLength(0);
        m_targetMissing.store(0, std::memory_order_release);
        return status;
    }
    m_started.store(1, std::memory_order_release);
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
    // A stopped watch is told without the inner lock, which a listener call may hold for long.
    if (!isStarted())
        return QEL_E_NOT_INITIALIZED;
    CriticalSectionGuard outer(m_outerLock);
    CriticalSectionGuard inner(m_innerLock);
    if (!isStarted())
        return QEL_E_NOT_INITIALIZED;
    if (out != nullptr)
        *out = targetMissing() ? 0 : 1;
    return 0;
}

QelStatus RegistryKeyWatcher::openReader(RegistryKeyReader** out)
{
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    if (!isStarted())
        return QEL_E_NOT_INITIALIZED;
    CriticalSectionGuard outer(m_outerLock);
    CriticalSectionGuard inner(m_innerLock);
    if (!isStarted() || m_key == nullptr)
        return QEL_E_NOT_INITIALIZED;
    if (targetMissing())
        return QEL_E_NOT_FOUND;
    QelStatus status = m_factory->createReader(m_key.get(), &m_innerLock, out);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 139, status);
        *out = nullptr;
    }
    return status;
}

QelStatus RegistryKeyWatcher::stop()
{
    QEL_LOG(Trace, m_logger, 149);
    QEL_LOG(Trace, m_logger, 194);
    if (m_started.exchange(0, std::memory_order_acq_rel) != 0) {
        // Seen by the worker before its next listener call.
        m_stopping.store(1, std::memory_order_seq_cst);
        QelStatus status = m_worker.requestStop();
        if (status < 0)
            QEL_LOG(Warning, m_logger, 213, status);
    }
    return awaitWorkerEnd();
}

QelStatus RegistryKeyWatcher::awaitWorkerEnd()
{
    if (!m_worker.isRunning())
        return 0;
    // The worker ends once the listener call that made this one returns; a thread that holds
    // the loader lock would wait for ever, since a thread's end needs that lock.
    if (onWorkerThread() || currentThreadHoldsLoaderLock()) {
        QEL_LOG(Info, m_logger, 216);
        return QEL_I_PENDING;
    }
    uint32_t sliceStartDispatch = 0;
    bool dispatchingAtSliceStart = false;
    for (uint32_t waited = 0; waited < kStopWaitLimitMs; waited += kStopSliceMs) {
        QelStatus status = m_worker.wait(kStopSliceMs);
        if (status == 0)
            return 0;
        if (status != QEL_W_TIMEOUT) {
            QEL_LOG(Warning, m_logger, 218, status);
            return status;
        }
        // The same listener call through a whole slice: it may wait for this very thread.
        const bool dispatching = m_dispatching.load(std::memory_order_seq_cst) != 0;
        const uint32_t dispatches = m_dispatches.load(std::memory_order_seq_cst);
        if (dispatching && dispatchingAtSliceStart && dispatches == sliceStartDispatch) {
            QEL_LOG(Info, m_logger, 224);
            return QEL_I_PENDING;
        }
        dispatchingAtSliceStart = dispatching;
        sliceStartDispatch = dispatches;
    }
    QEL_LOG(Warning, m_logger, 221);
    return QEL_I_PENDING;
}

void RegistryKeyWatcher::requestRetry(uint32_t delayMs)
{
    m_retryRequest.store(static_cast<uint64_t>(delayMs) + kRetryBias, std::memory_order_seq_cst);
    // The worker looks at requests before every wait; one made elsewhere must wake it.
    if (!onWorkerThread())
        (void)m_wakeEvent.set();
}

void RegistryKeyWatcher::cancelRetry()
{
    m_retryRequest.store(kRetryCancel, std::memory_order_seq_cst);
}

void RegistryKeyWatcher::Worker::onExit()
{
    RegistryKeyWatcher* watcher = &m_owner;
    // Each release may be the last: the owner's object may go with the first, and this worker
    // object with the watcher in the second. Only locals are used after them.
    watcher->m_heldKeepAlive.reset();
    watcher->release();
    leaveModuleUse();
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

template <typename Call> QelStatus RegistryKeyWatcher::dispatch(Call call)
{
    CountedRef<ListenerSnapshot> snapshot;
    QelStatus status = m_listeners->snapshot(snapshot.put());
    if (status < 0)
        return status;
    // Set before stopping is looked at, as stop sets stopping before it looks at this: either
    // the worker sees the stop and calls nobody, or stop sees the call.
    m_dispatching.store(1, std::memory_order_seq_cst);
    m_dispatches.fetch_add(1, std::memory_order_seq_cst);
    if (!stopping()) {
        for (const ListenerItem& item : snapshot->items())
            (void)call(static_cast<RegistryWatchListener*>(item.listener));
    }
    m_dispatching.store(0, std::memory_order_seq_cst);
    return 0;
}

QelStatus RegistryKeyWatcher::notifyWithReader(RegistryKey* key, bool reopened)
{
    RegistryKeyReader* made = nullptr;
    QelStatus status = m_factory->createReader(key, &m_innerLock, &made);
    if (status < 0) {
        QEL_LOG(Error, m_logger, reopened ? 294 : 265, status);
        return status;
    }
    CountedRef<RegistryKeyReader> reader(made);
    status = dispatch([&](RegistryWatchListener* listener) {
        return reopened ? listener->onKeyReopened(reader.get())
                        : listener->onKeyChanged(reader.get());
    });
    if (status < 0)
        QEL_LOG(Error, m_logger, reopened ? 301 : 272, status);
    return status;
}

QelStatus RegistryKeyWatcher::notifyLost()
{
    QEL_LOG(Trace, m_logger, 316);
    QelStatus status =
        dispatch([](RegistryWatchListener* listener) { return listener->onKeyLost(); });
    if (status < 0)
        QEL_LOG(Error, m_logger, 323, status);
    return status;
}

QelStatus RegistryKeyWatcher::armWatch(WatchPtr& out)
{
    RegistryChangeWatch* watch = nullptr;
    ChangeSink sink = {&kLocalWatchSink, &watch, 0};
    // An ancestor is watched without its subtree: only its own change can mean the target came.
    int32_t subtree = m_watchSubtree != 0 && !targetMissing() ? 1 : 0;
    QelStatus status = m_key->watch(sink, subtree, 0);
    if (status >= 0)
        out.reset(watch);
    return status;
}

QelStatus RegistryKeyWatcher::makeParentKey()
{
    if (m_parentKey != nullptr)
        return 0;
    std::unique_ptr<RegistryKey> key(new (std::nothrow) RegistryKey);
    if (key == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    QelStatus status = key->setRoot(m_root);
    if (status >= 0 && m_hasView && key->is64BitSystem())
        status = key->setView(&m_view);
    if (status < 0)
        return status;
    m_parentKey = std::move(key);
    return 0;
}

QelStatus RegistryKeyWatcher::openParent()
{
    (void)m_parentKey->close();
    StringView location(m_targetPath.view().data(), static_cast<int64_t>(m_openLength));
    size_t length = parentLength(location);
    // A key just below the root has no parent of ours to watch.
    if (length <= 1)
        return 0;
    return m_parentKey->open(StringView(location.data(), static_cast<int64_t>(length)));
}

bool RegistryKeyWatcher::ensureParentWatch(LoopState& state)
{
    if (state.parentWatch != nullptr)
        return false;
    if (state.partRetryAt != 0 && tickCountMs() < state.partRetryAt)
        return false;
    CriticalSectionGuard inner(m_innerLock);
    QelStatus status = makeParentKey();
    if (status >= 0 && !m_parentKey->isOpen())
        status = openParent();
    if (status >= 0 && m_parentKey->isOpen()) {
        RegistryChangeWatch* watch = nullptr;
        ChangeSink sink = {&kLocalWatchSink, &watch, 0};
        status = m_parentKey->watch(sink, 0, 0);
        if (status >= 0)
            state.parentWatch.reset(watch);
    }
    // A deletion between the open and this watch shows in no notification.
    bool deleted = false;
    if (status >= 0 && state.parentWatch != nullptr)
        status = openKeyDeleted(&deleted);
    if (status < 0) {
        partFailed(state, status);
        return false;
    }
    state.partFailures = 0;
    state.partRetryAt = 0;
    return deleted;
}

void RegistryKeyWatcher::partFailed(LoopState& state, QelStatus status)
{
    state.parentWatch.reset();
    ++state.partFailures;
    const uint32_t pauseMs = pauseAfterFailures(state.partFailures);
    state.partRetryAt = tickCountMs() + pauseMs;
    QEL_LOG(Warning, m_logger, 460, status, static_cast<int32_t>(pauseMs));
}

QelStatus RegistryKeyWatcher::openKeyDeleted(bool* deleted)
{
    *deleted = false;
    if (m_key == nullptr || !m_key->isOpen() || m_key->ref() == nullptr)
        return 0;
    // Only the system's answer that the key is not there counts: a probe that could not be
    // made for lack of memory says nothing, and a loss told for it would be false.
    RegistryKeyRef probe(m_key->ref());
    QelStatus status = probe.open(StringView());
    if (status == QEL_E_OUT_OF_MEMORY)
        return status;
    *deleted = status < 0;
    return 0;
}

bool RegistryKeyWatcher::nearerKeyExists()
{
    if (!targetMissing() || m_key == nullptr)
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

QelStatus RegistryKeyWatcher::reopen(LoopState& state, bool tellLoss)
{
    state.watch.reset();
    // The parent's watch belongs to the location being left.
    state.parentWatch.reset();
    state.partRetryAt = 0;
    bool missing;
    {
        CriticalSectionGuard inner(m_innerLock);
        QelStatus status = m_key->close();
        if (status < 0) {
            QEL_LOG(Error, m_logger, 432, status);
            return status;
        }
        uint8_t nowMissing = 0;
        status = openTarget(m_key.get(), &nowMissing);
        if (status < 0) {
            QEL_LOG(Error, m_logger, 438, status);
            return status;
        }
        m_targetMissing.store(nowMissing, std::memory_order_release);
        if (m_parentKey != nullptr)
            (void)openParent();
        missing = nowMissing != 0;
        // A target that is there but cannot be watched is told as nothing new: the listeners
        // would otherwise hear it come back and go again at every try.
        if (!missing) {
            status = armWatch(state.watch);
            if (status < 0) {
                QEL_LOG(Warning, m_logger, 441, status);
                return status;
            }
        }
    }
    if (!missing) {
        QelStatus status = notifyReopened(m_key.get());
        if (status < 0) {
            QEL_LOG(Error, m_logger, 445, status);
            return status;
        }
    } else if (tellLoss) {
        QelStatus status = notifyLost();
        if (status < 0) {
            QEL_LOG(Error, m_logger, 418, status);
            return status;
        }
    }
    return 0;
}

bool RegistryKeyWatcher::pause(uint32_t ms)
{
    return m_worker.stopEvent()->wait(ms) == 0;
}

void RegistryKeyWatcher::failed(LoopState& state)
{
    state.watch.reset();
    state.parentWatch.reset();
    ++state.failures;
    state.reopenDue = true;
}

bool RegistryKeyWatcher::reopenAfterPause(LoopState& state)
{
    const uint32_t pauseMs = pauseAfterFailures(state.failures);
    QEL_LOG(Detail, m_logger, 470, static_cast<int32_t>(pauseMs));
    if (pause(pauseMs))
        return false;
    state.reopenDue = false;
    // A failure may have hidden any change, a deletion included: the listeners hear the state
    // as it is now, whatever it is.
    if (reopen(state, true) < 0)
        failed(state);
    return true;
}

RegistryKeyWatcher::Wake RegistryKeyWatcher::waitForWake(LoopState& state, QelStatus* failure)
{
    const uint64_t request = m_retryRequest.exchange(0, std::memory_order_seq_cst);
    if (request == kRetryCancel)
        state.retryAt = 0;
    else if (request >= kRetryBias)
        state.retryAt = tickCountMs() + (request - kRetryBias);

    uint64_t deadline = state.retryAt;
    if (state.parentWatch == nullptr && state.partRetryAt != 0 &&
        (deadline == 0 || state.partRetryAt < deadline))
        deadline = state.partRetryAt;
    uint32_t timeoutMs = KernelHandle::kInfinite;
    if (deadline != 0) {
        const uint64_t now = tickCountMs();
        if (deadline <= now)
            return state.retryAt != 0 && state.retryAt <= now ? Wake::RetryDue
                                                              : Wake::PartRetryDue;
        const uint64_t left = deadline - now;
        timeoutMs = left < KernelHandle::kInfinite ? static_cast<uint32_t>(left)
                                                   : KernelHandle::kInfinite - 1;
    }

    QEL_LOG(Trace, m_logger, 355);
    Event* stopEvent = m_worker.stopEvent();
    WaitSet set;
    QelStatus status = set.addHandle(stopEvent);
    if (status >= 0)
        status = set.addHandle(&m_wakeEvent);
    if (status >= 0)
        status = set.addRegistration(state.watch->waitRegistration());
    if (status >= 0 && state.parentWatch != nullptr)
        status = set.addRegistration(state.parentWatch->waitRegistration());
    WaitResult result;
    if (status >= 0)
        status = waitAnyFor(set, timeoutMs, &result);
    if (status == QEL_W_TIMEOUT) {
        const uint64_t now = tickCountMs();
        return state.retryAt != 0 && state.retryAt <= now ? Wake::RetryDue : Wake::PartRetryDue;
    }
    if (status < 0) {
        *failure = status;
        return Wake::Failed;
    }
    state.failures = 0;
    // The stop event comes first in the set: it wins whenever it is signalled.
    if (result.member == stopEvent)
        return Wake::Stop;
    if (result.member == &m_wakeEvent)
        return Wake::Requested;
    if (state.parentWatch != nullptr && result.member == state.parentWatch->waitRegistration())
        return Wake::ParentChanged;
    return targetMissing() ? Wake::AncestorChanged : Wake::TargetChanged;
}

QelStatus RegistryKeyWatcher::onTargetChanged(LoopState& state)
{
    // Armed again before the listeners read, so a change made while they run is not lost. A
    // watch that cannot be armed again has lost its key.
    if (state.watch->rearm() < 0)
        return onTargetLost(state);
    QelStatus status = notifyChanged(m_key.get());
    if (status < 0)
        QEL_LOG(Error, m_logger, 403, status);
    return status;
}

QelStatus RegistryKeyWatcher::onTargetLost(LoopState& state)
{
    if (!targetMissing()) {
        QelStatus status = notifyLost();
        if (status < 0) {
            QEL_LOG(Error, m_logger, 393, status);
            return status;
        }
    }
    return reopen(state, false);
}

QelStatus RegistryKeyWatcher::watchLoop()
{
    QEL_LOG(Trace, m_logger, 338);
    LoopState state;
    // The first watch comes armed from start.
    state.watch = std::move(m_firstWatch);
    state.freshWatch = state.watch != nullptr;
    while (!stopping()) {
        // The pass begins again after the reopen: one that failed is due again, after a longer
        // pause, and one that worked goes on with the watch it armed.
        if (state.reopenDue) {
            if (!reopenAfterPause(state))
                break;
            continue;
        }
        if (state.watch == nullptr && !armTargetWatch(state)) {
            failed(state);
            continue;
        }
        QelStatus failure = 0;
        const Wake wake = nextWake(state, &failure);
        if (wake == Wake::Stop)
            break;
        if (onWake(state, wake, failure) < 0)
            failed(state);
    }
    teardownAfterLoop(state);
    return 0;
}

bool RegistryKeyWatcher::armTargetWatch(LoopState& state)
{
    QelStatus status;
    bool missing;
    {
        CriticalSectionGuard inner(m_innerLock);
        status = armWatch(state.watch);
        missing = targetMissing();
    }
    if (status < 0) {
        QEL_LOG(Warning, m_logger, 414, status);
        // Whether the key went or only its watch, the listeners cannot rely on it.
        if (!missing)
            (void)notifyLost();
        return false;
    }
    state.freshWatch = true;
    // Only start's own watch failing leaves a target here without one: a change made since
    // start opened it is in no notification, so the listeners read it once now.
    return missing || notifyChanged(m_key.get()) >= 0;
}

RegistryKeyWatcher::Wake RegistryKeyWatcher::nextWake(LoopState& state, QelStatus* failure)
{
    bool nearer = false;
    if (state.freshWatch) {
        state.freshWatch = false;
        CriticalSectionGuard inner(m_innerLock);
        nearer = nearerKeyExists();
    }
    if (nearer)
        return Wake::AncestorChanged;
    if (ensureParentWatch(state))
        return Wake::TargetLost;
    return waitForWake(state, failure);
}

QelStatus RegistryKeyWatcher::onWake(LoopState& state, Wake wake, QelStatus failure)
{
    switch (wake) {
    case Wake::Failed:
        QEL_LOG(Error, m_logger, 371, failure);
        return failure;
    case Wake::AncestorChanged:
        QEL_LOG(Trace, m_logger, 386);
        return reopen(state, false);
    case Wake::TargetChanged:
        return onTargetChanged(state);
    case Wake::ParentChanged: {
        // Most changes of the parent concern other keys: only a deletion of ours counts.
        bool lost = false;
        {
            CriticalSectionGuard inner(m_innerLock);
            if (state.parentWatch->rearm() < 0)
                state.parentWatch.reset();
            QelStatus status = openKeyDeleted(&lost);
            if (status < 0)
                partFailed(state, status);
        }
        return lost ? onTargetLost(state) : 0;
    }
    case Wake::TargetLost:
        return onTargetLost(state);
    case Wake::RetryDue:
        state.retryAt = 0;
        QEL_LOG(Trace, m_logger, 480);
        return targetMissing() ? notifyLost() : notifyChanged(m_key.get());
    case Wake::Stop:
    case Wake::PartRetryDue:
    case Wake::Requested:
        break;
    }
    return 0;
}

// The worker closes the key itself: a stop may not have waited for it. A reader the owner still
// holds keeps the key until it is released.
void RegistryKeyWatcher::teardownAfterLoop(LoopState& state)
{
    state.watch.reset();
    state.parentWatch.reset();
    CriticalSectionGuard inner(m_innerLock);
    if (m_key != nullptr)
        (void)m_key->close();
    m_key.reset();
    m_parentKey.reset();
    (void)m_targetPath.setLength(0);
    m_targetMissing.store(0, std::memory_order_release);
}

} // namespace qel
