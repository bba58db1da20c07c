/*
 * Keeps the dashboard in step with the ExePath value of the product key. start builds the watcher,
 * the app-API connection and the file service; refresh then arms the watch and reports the current
 * value, and the watcher's worker thread reports later changes through the listener methods. The
 * state lock serialises starting, refreshing and stopping, while the publish lock guards what was
 * last reported. Listener methods take only the publish lock, because a stopping thread holds the
 * state lock while it waits for the worker.
 */
#include "plugin/vpn_state_provider.h"

#include "base/native/test_override.h"
#include "base/registry/registry_roots.h"
#include "plugin/vpn_document.h"

namespace qel {
namespace {

constexpr const wchar_t* kLogSource = SourceId::kVpnStateProvider;

constexpr wchar_t kProductKeyPath[] = L"SOFTWARE\\QEL\\QEL Tavelin";
constexpr uint32_t kProductKeyRoot = kHkeyLocalMachine;
// 64-bit Windows keeps separate 32-bit and 64-bit views of HKLM\SOFTWARE. Naming the view makes
// the result independent of the bitness of the process.
constexpr int32_t kProductKeyView = kView32Bit;
constexpr uint8_t kWatchSubtree = 0;
constexpr wchar_t kGuiPathValueName[] = L"ExePath";
constexpr wchar_t kAppApiName[] = L"VPN";

TextOverride g_productKeyOverride;

LogText logText(StringView text)
{
    return LogText{text.data(), text.length()};
}

} // namespace

QelStatus setProductKeyPathForTesting(StringView keyPath)
{
    return g_productKeyOverride.set(keyPath);
}

VpnStateProvider::VpnStateProvider(Logger* logger, ServiceFactory* factory)
    : m_logger(logger), m_factory(factory)
{
    // Initialising a critical section fails only when the system is out of memory.
    if (!m_stateLock.isInitialized() || !m_publishLock.isInitialized())
        m_constructionStatus = QEL_E_OUT_OF_MEMORY;
    else if (m_factory == nullptr)
        m_constructionStatus = QEL_E_INVALID_ARGUMENT;
}

VpnStateProvider::~VpnStateProvider()
{
    QEL_LOG(Trace, m_logger, 61);
    if (isStarted())
        shutdown();
    else
        QEL_LOG(Detail, m_logger, 64);
    // This also covers a start that failed after storing its binder: m_started is still 0 then, so
    // shutdown was skipped.
    destroyBinder();
    // Dropping the registration waits for a dispatch in progress; releasing the watcher then
    // joins its worker, so no listener call reaches what follows.
    m_registration.reset();
    m_watcher.reset();
    if (m_fileService != nullptr) {
        m_fileService->destroy();
        m_fileService = nullptr;
    }
}

void VpnStateProvider::destroy()
{
    delete this;
}

// Members filled by a start that failed halfway stay in place; the next start replaces them or the
// destructor frees them.
QelStatus VpnStateProvider::start()
{
    if (isStarted()) {
        QEL_LOG(Detail, m_logger, 76);
        return 0;
    }
    CriticalSectionGuard state(m_stateLock);
    QEL_LOG(Trace, m_logger, 83);
    // Another host thread may have started the provider while this one waited for the lock.
    if (isStarted()) {
        QEL_LOG(Detail, m_logger, 76);
        return 0;
    }

    RegistryKeyWatcher* watcher = nullptr;
    QelStatus status = m_factory->createRegistryWatcher(&watcher, m_logger);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 87, status);
        return status;
    }
    m_watcher = CountedRef<RegistryKeyWatcher>(watcher);

    m_registration.reset();
    status = m_watcher->addListener(this, m_registration.put());
    if (status < 0) {
        QEL_LOG(Error, m_logger, 93, status);
        return status;
    }

    AppApiBinder* binder = nullptr;
    status = m_factory->createAppApiBinder(&binder);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 99, status);
        return status;
    }
    // Frees the binder of an earlier failed start and clears the function table, which must happen
    // before bind fills the table again.
    destroyBinder();
    m_binder = binder;

    status = m_binder->bind(&m_appApi);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 105, status);
        return status;
    }

    status = m_appApi.initialize()(&m_appApiHandle, kAppApiName);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 111, status);
        // No connection was made, so there is nothing to end.
        m_appApiHandle = nullptr;
        return status;
    }

    FileService* fileService = nullptr;
    status = m_factory->createFileService(&fileService);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 117, status);
        // The connection already exists here, so it is ended; otherwise the next start would
        // overwrite its handle.
        disconnect();
        return status;
    }
    if (m_fileService != nullptr)
        m_fileService->destroy();
    m_fileService = fileService;

    // Set last, so a failure at any earlier step leaves the provider unstarted and refresh refuses
    // to run.
    __atomic_store_n(&m_started, 1, __ATOMIC_RELEASE);
    return 0;
}

QelStatus VpnStateProvider::refresh()
{
    QEL_LOG(Trace, m_logger, 172);
    CriticalSectionGuard state(m_stateLock);
    if (!isStarted()) {
        QEL_LOG(Error, m_logger, 178);
        return QEL_E_NOT_INITIALIZED;
    }
    if (isWatching()) {
        QEL_LOG(Info, m_logger, 183);
        return 0;
    }

    // Tells whether a listener reported during this refresh. If the count is 4 here and the worker
    // reports the key's appearance, it becomes 5, and the withdrawal below is skipped as outdated.
    uint32_t reportsBefore;
    {
        CriticalSectionGuard publishing(m_publishLock);
        // Changes made while nothing was watching went unseen, so the old state is forgotten and
        // the first finding is sent even if it equals the last one.
        m_publishedState = PublishedState::NotReported;
        (void)m_publishedPath.setLength(0);
        reportsBefore = m_listenerReports;
    }

    WideString keyPath;
    QelStatus status = g_productKeyOverride.read(StringView(kProductKeyPath), keyPath);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 197, status);
        return status;
    }
    const int32_t view = kProductKeyView;
    // Watching begins before the value is read; the other way round, a change between the read and
    // the arming would be missed.
    status = m_watcher->start(kProductKeyRoot, keyPath.view(), &view, kWatchSubtree);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 197, status);
        return status;
    }
    // Set before the first read: a loop that ends from here on clears it again through
    // onWatchStopped, and one that has already ended makes openReader fail below.
    setWatching(true);

    // The reader holds the watcher's inner lock, and the publish lock is taken after it. Listener
    // calls take the two in the same order, so the threads cannot block each other.
    CountedRef<RegistryKeyReader> reader;
    status = m_watcher->openReader(reader.put());
    if (status >= 0) {
        CriticalSectionGuard publishing(m_publishLock);
        publishFromReader(reader.get());
    } else if (status == QEL_E_NOT_FOUND) {
        CriticalSectionGuard publishing(m_publishLock);
        // The worker may have seen the key appear since openReader looked and published what it
        // read; that is newer than our finding that the key was missing.
        if (m_listenerReports == reportsBefore)
            publishState(false, StringView());
    } else {
        // The worker needs the reader's lock to finish.
        reader.reset();
        (void)endWatch();
        return status;
    }
    return 0;
}

// Only the watch ends. Nothing is withdrawn, so the dashboard keeps the last document it was
// given.
QelStatus VpnStateProvider::stopMonitoring()
{
    QEL_LOG(Trace, m_logger, 231);
    CriticalSectionGuard state(m_stateLock);
    if (isWatching())
        (void)endWatch();
    else
        QEL_LOG(Info, m_logger, 236);
    return 0;
}

// The caller holds the state lock but must not hold the publish lock: stop waits for a running
// listener, which may itself be waiting for that lock. A failed stop is only logged, and the
// provider counts as not watching either way.
QelStatus VpnStateProvider::endWatch()
{
    QEL_LOG(Trace, m_logger, 246);
    QelStatus status = m_watcher ? m_watcher->stop() : 0;
    if (status < 0)
        QEL_LOG(Warning, m_logger, 252, status);
    setWatching(false);
    return 0;
}

// The watch ends first because listener calls use the connection and the file service that are
// released next.
void VpnStateProvider::shutdown()
{
    QEL_LOG(Trace, m_logger, 130);
    CriticalSectionGuard state(m_stateLock);
    if (isWatching()) {
        QEL_LOG(Warning, m_logger, 138);
        (void)endWatch();
    }
    disconnect();
    if (m_fileService != nullptr) {
        m_fileService->destroy();
        m_fileService = nullptr;
    }
    destroyBinder();
    __atomic_store_n(&m_started, 0, __ATOMIC_RELEASE);
}

// May be called repeatedly: a null handle means there is no connection. A failure to switch off
// connection waiting does not prevent Terminate.
void VpnStateProvider::disconnect()
{
    if (m_appApiHandle == nullptr)
        return;
    if (VAppApiSetConnectionWaitingFn setWaiting = m_appApi.setConnectionWaiting()) {
        QelStatus status = setWaiting(m_appApiHandle, 0);
        if (status < 0)
            QEL_LOG(Error, m_logger, 151, status);
    }
    if (VAppApiTerminateFn terminate = m_appApi.terminate()) {
        QelStatus status = terminate(&m_appApiHandle);
        if (status < 0)
            QEL_LOG(Error, m_logger, 155, status);
    }
    // Ended either way: a handle is never passed to the library again after Terminate.
    m_appApiHandle = nullptr;
}

void VpnStateProvider::destroyBinder()
{
    // Terminate lies in the library that the binder unloads, so the connection must end while the
    // binder still exists.
    disconnect();
    if (m_binder != nullptr) {
        m_binder->destroy();
        m_binder = nullptr;
    }
    // The slots pointed into the library the binder has just unloaded.
    m_appApi = AppApiFunctionTable{};
}

QelStatus VpnStateProvider::readExePath(RegistryKeyReader* reader, WideString& out)
{
    WideString text;
    TextSink sink = text.sink();
    QelStatus status = reader->queryString(&sink, StringView(kGuiPathValueName));
    if (status < 0) {
        QEL_LOG(Detail, m_logger, 271, status);
        return status;
    }
    // The trimmed path points into text, so it is assigned to out before text goes away.
    return out.assign(pathFromExePath(text.view()));
}

// A missing value, a missing file and a failed existence check all give false, which the caller
// reports as not installed. out can still hold a path then, but publishState ignores it.
bool VpnStateProvider::readGuiPath(RegistryKeyReader* reader, WideString& out)
{
    if (out.setLength(0) < 0)
        return false;
    QelStatus status = readExePath(reader, out);
    if (status < 0) {
        QEL_LOG(Info, m_logger, 296, status);
        return false;
    }
    status = m_fileService->fileExists(out.text());
    if (status >= 0) {
        QEL_LOG(Info, m_logger, 311, logText(out.view()));
        return true;
    }
    if (status == QEL_E_FILE_NOT_FOUND) {
        QEL_LOG(Info, m_logger, 303, logText(out.view()));
        return false;
    }
    QEL_LOG(Error, m_logger, 306, logText(out.view()), status);
    return false;
}

// The caller holds the publish lock, so the read and the report made from it are not interleaved
// with another thread's.
void VpnStateProvider::publishFromReader(RegistryKeyReader* reader)
{
    WideString path;
    const bool present = readGuiPath(reader, path);
    publishState(present, path.view());
}

// Sends only what differs from the last successful report. After C:\a.exe was published, reading
// it again sends nothing, C:\b.exe sends an update, and an absent program sends one withdrawal
// that later absent findings do not repeat.
void VpnStateProvider::publishState(bool present, StringView path)
{
    QEL_LOG(Trace, m_logger, 384, present);
    switch (m_publishedState) {
    case PublishedState::NotReported:
        if (present)
            publish(path);
        else
            withdraw();
        break;
    case PublishedState::Published:
        if (!present)
            withdraw();
        else if (!m_publishedPath.equalsOrdinal(path))
            publish(path);
        break;
    case PublishedState::Withdrawn:
        if (present)
            publish(path);
        break;
    default:
        break;
    }
}

// The state moves on only after the library accepts the document. After a failure the old state
// and path remain, so the next report of this path tries again.
void VpnStateProvider::publish(StringView path)
{
    QEL_LOG(Info, m_logger, 322, logText(path));
    WideString document;
    QelStatus status = formatInstalledDocument(path, document);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 351, status);
        return;
    }
    VAppApiUpdateFn update = m_appApi.update();
    if (update == nullptr)
        return;
    status = update(m_appApiHandle, document.text());
    if (status < 0) {
        QEL_LOG(Error, m_logger, 337, status);
        return;
    }
    m_publishedState = PublishedState::Published;
    status = m_publishedPath.assign(path);
    if (status < 0) {
        // An empty path matches no path that exists, so the next report publishes again.
        (void)m_publishedPath.setLength(0);
        QEL_LOG(Error, m_logger, 351, status);
        return;
    }
    QEL_LOG(Info, m_logger, 345, logText(path));
}

// From NotReported this is sent even though nothing was published since the refresh, which clears
// what an earlier watch may have left. If the call fails the state is kept, so the next absent
// finding repeats it.
void VpnStateProvider::withdraw()
{
    QEL_LOG(Info, m_logger, 358);
    VAppApiDeleteFn remove = m_appApi.remove();
    if (remove == nullptr)
        return;
    QelStatus status = remove(m_appApiHandle, kWithdrawalDocument);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 364, status);
        return;
    }
    m_publishedState = PublishedState::Withdrawn;
    (void)m_publishedPath.setLength(0);
    QEL_LOG(Info, m_logger, 372);
}

void VpnStateProvider::reportFromReader(RegistryKeyReader* reader)
{
    CriticalSectionGuard publishing(m_publishLock);
    // Counted under the same lock as the publishing, so refresh sees both or neither.
    ++m_listenerReports;
    publishFromReader(reader);
}

QelStatus VpnStateProvider::onKeyChanged(RegistryKeyReader* reader)
{
    QEL_LOG(Trace, m_logger, 426);
    reportFromReader(reader);
    return 0;
}

// A key that appears after refresh (an installer creating it with its value in one step) is
// published here: no change inside it may follow.
QelStatus VpnStateProvider::onKeyReopened(RegistryKeyReader* reader)
{
    QEL_LOG(Trace, m_logger, 443);
    reportFromReader(reader);
    return 0;
}

// There is no reader for a lost key, so absence is reported directly. It counts as a report, and a
// withdrawal that already succeeded is not sent again.
QelStatus VpnStateProvider::onKeyLost()
{
    QEL_LOG(Trace, m_logger, 465);
    CriticalSectionGuard publishing(m_publishLock);
    ++m_listenerReports;
    QEL_LOG(Trace, m_logger, 384, false);
    if (m_publishedState == PublishedState::NotReported ||
        m_publishedState == PublishedState::Published)
        withdraw();
    return 0;
}

// Clearing the flag lets a later refresh arm a new watch; without it refresh would return early as
// already watching. The provider stays started and the last report stands.
QelStatus VpnStateProvider::onWatchStopped(QelStatus status)
{
    QEL_LOG(Trace, m_logger, 477, status);
    CriticalSectionGuard publishing(m_publishLock);
    setWatching(false);
    return 0;
}

} // namespace qel
