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
std::atomic<RefreshMissingProbe> g_refreshMissingProbe{nullptr};

LogText logText(StringView text)
{
    return LogText{text.data(), text.length()};
}

} // namespace

QelStatus setProductKeyPathForTesting(StringView keyPath)
{
    return g_productKeyOverride.set(keyPath);
}

void setRefreshMissingProbeForTesting(RefreshMissingProbe probe)
{
    g_refreshMissingProbe.store(probe, std::memory_order_release);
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
    destroyBinder();
    // No worker runs any more (its hold is gone), so no listener call can reach what follows.
    m_registration.reset();
    m_watcher.reset();
    m_fileService.reset();
}

void VpnStateProvider::destroy()
{
    if (isWatching()) {
        QEL_LOG(Warning, m_logger, 138);
        (void)endWatch();
    }
    (void)releaseHold();
}

int32_t VpnStateProvider::releaseHold()
{
    int32_t holds = m_holds.decrement();
    if (holds == 0)
        delete this;
    return holds;
}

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

    CountedRef<RegistryKeyWatcher> watcher;
    QelStatus status = m_factory->createRegistryWatcher(watcher.put(), m_logger);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 87, status);
        return status;
    }
    watcher->keepAliveWhileWatching(&m_workerHold);

    CountedRef<ListenerRegistration> registration;
    status = watcher->addListener(this, registration.put());
    if (status < 0) {
        QEL_LOG(Error, m_logger, 93, status);
        return status;
    }

    AppApiBinder* made = nullptr;
    status = m_factory->createAppApiBinder(&made);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 99, status);
        return status;
    }
    OwnedPtr<AppApiBinder> binder(made);
    AppApiFunctionTable appApi;
    status = binder->bind(&appApi);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 105, status);
        return status;
    }

    AppApiHandle handle = nullptr;
    status = appApi.initialize()(&handle, kAppApiName);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 111, status);
        // No connection was made, so there is nothing to end.
        return status;
    }

    FileService* service = nullptr;
    status = m_factory->createFileService(&service);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 117, status);
        disconnect(appApi, handle);
        return status;
    }

    // Nothing fails after this: the provider takes over what it has made.
    m_fileService.reset(service);
    m_binder = std::move(binder);
    m_appApi = appApi;
    m_appApiHandle = handle;
    m_registration = std::move(registration);
    m_watcher = std::move(watcher);
    m_started.store(1, std::memory_order_release);
    return 0;
}

QelStatus VpnStateProvider::refresh()
{
    QEL_LOG(Trace, m_logger, 172);
    // Inside a listener call the publish lock is held by this thread, and other host threads
    // may hold the state lock while they wait for it: only what needs neither can be done.
    if (onWorkerThread()) {
        if (isWatching()) {
            QEL_LOG(Info, m_logger, 183);
            return 0;
        }
        QEL_LOG(Error, m_logger, 187);
        return QEL_E_WOULD_DEADLOCK;
    }
    CriticalSectionGuard state(m_stateLock);
    if (!isStarted()) {
        QEL_LOG(Error, m_logger, 178);
        return QEL_E_NOT_INITIALIZED;
    }
    if (isWatching()) {
        QEL_LOG(Info, m_logger, 183);
        return 0;
    }

    uint32_t reportsBefore;
    {
        CriticalSectionGuard publishing(m_publishLock);
        m_publishedState = PublishedState::NotReported;
        (void)m_publishedPath.setLength(0);
        reportsBefore = m_listenerReports;
    }

    WideString keyPath;
    QelStatus status = g_productKeyOverride.read(StringView(kProductKeyPath), keyPath);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 195, status);
        return status;
    }
    const int32_t view = kProductKeyView;
    status = m_watcher->start(kProductKeyRoot, keyPath.view(), &view, kWatchSubtree);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 197, status);
        return status;
    }
    // Set before the first read: a stop from now on clears it again.
    setWatching(true);

    CountedRef<RegistryKeyReader> reader;
    status = m_watcher->openReader(reader.put());
    if (status >= 0) {
        CriticalSectionGuard publishing(m_publishLock);
        publishFromReader(reader.get());
    } else if (status == QEL_E_NOT_FOUND) {
        if (RefreshMissingProbe probe = g_refreshMissingProbe.load(std::memory_order_acquire))
            probe();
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

QelStatus VpnStateProvider::stopMonitoring()
{
    QEL_LOG(Trace, m_logger, 231);
    // From inside a listener call: see refresh. The watcher's stop there takes no lock.
    if (!onWorkerThread()) {
        CriticalSectionGuard state(m_stateLock);
        return stopLocked();
    }
    return stopLocked();
}

QelStatus VpnStateProvider::stopLocked()
{
    if (isWatching())
        return endWatch();
    QEL_LOG(Info, m_logger, 236);
    // The worker of an earlier stop that could not wait may still be ending: the status says
    // whether it has.
    return m_watcher ? m_watcher->stop() : 0;
}

QelStatus VpnStateProvider::endWatch()
{
    QEL_LOG(Trace, m_logger, 246);
    QelStatus status = m_watcher ? m_watcher->stop() : 0;
    if (status < 0)
        QEL_LOG(Warning, m_logger, 252, status);
    setWatching(false);
    return status;
}

// Only once no worker runs (the last hold): the connection and the library are what it uses.
void VpnStateProvider::shutdown()
{
    QEL_LOG(Trace, m_logger, 130);
    CriticalSectionGuard state(m_stateLock);
    disconnect(m_appApi, m_appApiHandle);
    m_appApiHandle = nullptr;
    m_fileService.reset();
    destroyBinder();
    m_started.store(0, std::memory_order_release);
}

void VpnStateProvider::disconnect(const AppApiFunctionTable& appApi, AppApiHandle handle)
{
    if (handle == nullptr)
        return;
    if (VAppApiSetConnectionWaitingFn setWaiting = appApi.setConnectionWaiting()) {
        QelStatus status = setWaiting(handle, 0);
        if (status < 0)
            QEL_LOG(Error, m_logger, 151, status);
    }
    // Ended either way: a handle is never passed to the library again after Terminate.
    if (VAppApiTerminateFn terminate = appApi.terminate()) {
        QelStatus status = terminate(&handle);
        if (status < 0)
            QEL_LOG(Error, m_logger, 155, status);
    }
}

void VpnStateProvider::destroyBinder()
{
    disconnect(m_appApi, m_appApiHandle);
    m_appApiHandle = nullptr;
    m_binder.reset();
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

VpnStateProvider::Reading VpnStateProvider::readGuiPath(RegistryKeyReader* reader,
                                                        WideString& out)
{
    (void)out.setLength(0);
    QelStatus status = readExePath(reader, out);
    // Memory that ran out says nothing of the product: nothing is decided on it.
    if (status == QEL_E_OUT_OF_MEMORY) {
        QEL_LOG(Error, m_logger, 298, status);
        return Reading::Unknown;
    }
    if (status < 0) {
        QEL_LOG(Info, m_logger, 296, status);
        return Reading::Absent;
    }
    status = m_fileService->fileExists(out.text());
    if (status >= 0) {
        QEL_LOG(Info, m_logger, 311, logText(out.view()));
        return Reading::Present;
    }
    if (status == QEL_E_FILE_NOT_FOUND) {
        QEL_LOG(Info, m_logger, 303, logText(out.view()));
        return Reading::Absent;
    }
    QEL_LOG(Error, m_logger, 306, logText(out.view()), status);
    return status == QEL_E_OUT_OF_MEMORY ? Reading::Unknown : Reading::Absent;
}

void VpnStateProvider::publishFromReader(RegistryKeyReader* reader)
{
    WideString path;
    const Reading reading = readGuiPath(reader, path);
    // Read again after a pause, as after a refused send: what the dashboard shows stays.
    if (reading == Reading::Unknown) {
        sendFailed();
        return;
    }
    publishState(reading == Reading::Present, path.view());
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

void VpnStateProvider::publish(StringView path)
{
    QEL_LOG(Info, m_logger, 322, logText(path));
    WideString document;
    QelStatus status = formatInstalledDocument(path, document);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 351, status);
        sendFailed();
        return;
    }
    VAppApiUpdateFn update = m_appApi.update();
    if (update == nullptr)
        return;
    status = update(m_appApiHandle, document.text());
    if (status < 0) {
        QEL_LOG(Error, m_logger, 337, status);
        sendFailed();
        return;
    }
    sendAccepted();
    m_publishedState = PublishedState::Published;
    status = m_publishedPath.assign(path);
    if (status < 0) {
        // An empty path matches no path that exists, so the next report publishes again.
        (void)m_publishedPath.setLength(0);
        QEL_LOG(Error, m_logger, 353, status);
        return;
    }
    QEL_LOG(Info, m_logger, 345, logText(path));
}

void VpnStateProvider::withdraw()
{
    QEL_LOG(Info, m_logger, 358);
    VAppApiDeleteFn remove = m_appApi.remove();
    if (remove == nullptr)
        return;
    QelStatus status = remove(m_appApiHandle, kWithdrawalDocument);
    if (status < 0) {
        QEL_LOG(Error, m_logger, 364, status);
        sendFailed();
        return;
    }
    sendAccepted();
    m_publishedState = PublishedState::Withdrawn;
    (void)m_publishedPath.setLength(0);
    QEL_LOG(Info, m_logger, 372);
}

void VpnStateProvider::sendFailed()
{
    ++m_sendFailures;
    if (!m_watcher || !isWatching())
        return;
    // The report comes again as a change: the decision table then sends what is still owed,
    // or nothing when a newer state went through meanwhile.
    const uint32_t pauseMs = RegistryKeyWatcher::pauseAfterFailures(m_sendFailures);
    QEL_LOG(Detail, m_logger, 375, static_cast<int32_t>(pauseMs));
    m_watcher->requestRetry(pauseMs);
}

void VpnStateProvider::sendAccepted()
{
    if (m_sendFailures == 0)
        return;
    m_sendFailures = 0;
    if (m_watcher)
        m_watcher->cancelRetry();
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
