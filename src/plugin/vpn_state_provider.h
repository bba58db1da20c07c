#pragma once
// VpnStateProvider: keeps the dashboard told whether the VPN product is installed. It connects to
// the dashboard's app-API library as "VPN", reads "ExePath" of the product key
// ("SOFTWARE\QEL\QEL Tavelin", local machine, 32-bit view), checks that the program file
// exists, and publishes the installed document or withdraws it; while watching, every change of
// the key is published again. Destruction ends the connection and leaves the published document
// in place.
//
// Host threads call start, refresh, stopMonitoring and destroy (serialised among themselves);
// the watcher's worker thread calls the listener operations, and from inside them (a callback of
// the dashboard's library during Update or Delete) a host may call stopMonitoring, destroy and
// start again. Failures come back as statuses and log records; nothing throws.
//
// Waits: start and refresh publish under the lock that every Update and Delete holds, so they
// wait while the worker is inside one. stopMonitoring and destroy never wait for the worker's
// listener call: when it goes on they return at once and the worker ends as soon as it returns.
// From inside a listener call, refresh while not watching gives QEL_E_WOULD_DEADLOCK.
//
// A failed Update or Delete is tried again from the worker after a pause (1 s, doubling up to
// 60 s) until one succeeds or a newer state has been published; nothing is retried when nothing
// failed.

#include "appapi/app_api_binder.h"
#include "appapi/app_api_function_table.h"
#include "base/counted_ref.h"
#include "base/native/critical_section_lock.h"
#include "base/qel_status.h"
#include "base/registry/registry_key_reader.h"
#include "base/text/string_view.h"
#include "base/text/wide_string.h"
#include "log/logger.h"
#include "plugin/file_service.h"
#include "plugin/listener_registry.h"
#include "plugin/registry_key_watcher.h"
#include "plugin/service_factory.h"

#include <atomic>
#include <cstdint>

namespace qel {

// What the dashboard last received from the provider.
enum class PublishedState : int32_t
{
    NotReported = 0, // nothing since the last refresh began
    Published = 1,   // the installed document was accepted
    Withdrawn = -1,  // the withdrawal was accepted
};

class VpnStateProvider : public RegistryWatchListener
{
public:
    // Borrows logger (may be null) and factory (the shared one, valid until unload). Read
    // constructionStatus at once and destroy the provider when it is negative.
    VpnStateProvider(Logger* logger, ServiceFactory* factory);
    QelStatus constructionStatus() const { return m_constructionStatus; }

    // Slot 0, the owner's end: stops the watch and gives up the owner's hold. The connection,
    // the app-API library and everything else go with the last hold: at once when the watcher's
    // worker has ended, else as its last act (a listener call still running, a call from inside
    // one, or under the loader lock).
    virtual void destroy();
    // Creates the watcher, registers with it, binds the app-API library, connects as "VPN" and
    // creates the file service. 0 at once when already started; a failing step's status, after
    // which nothing is connected and a later start tries again.
    [[nodiscard]] virtual QelStatus start();
    // Starts watching the product key, reads it and publishes or withdraws. 0 and nothing sent
    // while watching; QEL_E_NOT_INITIALIZED before start; the watch's failure when it cannot be
    // started or the key cannot be read.
    [[nodiscard]] virtual QelStatus refresh();
    // Stops watching. 0 when the worker has ended (nothing more is sent); QEL_I_PENDING when it
    // is inside a listener call, which may still send its Update or Delete: it ends as soon as
    // that returns, and sends nothing after it. A failure of the watch's stop as it is.
    [[nodiscard]] virtual QelStatus stopMonitoring();

    // The watcher's listener operations, on its worker thread.
    QelStatus onKeyChanged(RegistryKeyReader* reader) override;
    QelStatus onKeyReopened(RegistryKeyReader* reader) override;
    QelStatus onKeyLost() override;
    QelStatus onWatchStopped(QelStatus status) override;

protected:
    virtual ~VpnStateProvider();

private:
    // The hold the watcher's worker keeps on the provider while it runs.
    class WorkerHold final : public CountedObject
    {
    public:
        explicit WorkerHold(VpnStateProvider& provider) : m_provider(provider) {}
        void destroy() override {}
        int32_t addRef() override { return m_provider.addHold(); }
        int32_t release() override { return m_provider.releaseHold(); }

    private:
        VpnStateProvider& m_provider;
    };

    int32_t addHold() { return m_holds.increment(); }
    // The last one deletes the provider.
    int32_t releaseHold();
    bool onWorkerThread() const { return m_watcher && m_watcher->onWorkerThread(); }

    [[nodiscard]] QelStatus endWatch();
    // stopMonitoring's work, under the state lock unless on the worker.
    [[nodiscard]] QelStatus stopLocked();
    void shutdown();
    // Ends the dashboard connection, if there is one, before its library may be unloaded.
    void disconnect(const AppApiFunctionTable& appApi, AppApiHandle handle);
    // Unloads the app-API library; the connection is ended first.
    void destroyBinder();

    [[nodiscard]] QelStatus readExePath(RegistryKeyReader* reader, WideString& out);
    // What the key says of the program: a path to an existing file, none, or nothing that can be
    // told (memory ran out while reading).
    enum class Reading
    {
        Present,
        Absent,
        Unknown,
    };
    Reading readGuiPath(RegistryKeyReader* reader, WideString& out);
    // Reads the key through reader and publishes what it says; the caller holds m_publishLock.
    void publishFromReader(RegistryKeyReader* reader);
    // The same for a listener operation, which takes m_publishLock and counts the report.
    void reportFromReader(RegistryKeyReader* reader);
    void publishState(bool present, StringView path);
    void publish(StringView path);
    void withdraw();
    // Under m_publishLock: a refused Update or Delete (or a reading that could not be made) asks
    // the worker to report again after a pause; an accepted send drops such a request.
    void sendFailed();
    void sendAccepted();

    bool isStarted() const { return m_started.load(std::memory_order_acquire) != 0; }
    bool isWatching() const { return m_watching.load(std::memory_order_acquire) != 0; }
    void setWatching(bool watching)
    {
        m_watching.store(watching ? 1 : 0, std::memory_order_release);
    }

    QelStatus m_constructionStatus = 0;
    Logger* m_logger;
    ServiceFactory* m_factory;
    // The owner's hold (1 from construction to destroy) and the worker's.
    RefCount m_holds;
    WorkerHold m_workerHold{*this};
    // Lock order: m_stateLock, then the watcher's locks (outer, then inner, which every reader
    // holds), then m_publishLock. The worker calls the listener operations holding the inner lock
    // (through its reader) and the listener registry's lock, and they take m_publishLock alone.
    // So nothing that holds m_publishLock calls the watcher (start, openReader, stop) or drops the
    // registration, and the worker is joined (in the watcher's start and stop) only under
    // m_stateLock, which it never takes. Every key read and every Update or Delete still happens
    // under m_publishLock, one at a time.
    CriticalSectionLock m_stateLock;
    std::atomic<uint8_t> m_started{0};
    std::atomic<uint8_t> m_watching{0};
    // Under m_publishLock: what the dashboard last accepted, and a count of the listener
    // operations that published, so refresh can tell that a fresher report came first.
    PublishedState m_publishedState = PublishedState::NotReported;
    WideString m_publishedPath;
    uint32_t m_listenerReports = 0;
    // Refused Updates and Deletes in a row.
    uint32_t m_sendFailures = 0;
    CriticalSectionLock m_publishLock;
    // Made by start and kept until the last hold goes: the worker reads through them.
    OwnedPtr<FileService> m_fileService;
    CountedRef<RegistryKeyWatcher> m_watcher;
    CountedRef<ListenerRegistration> m_registration;
    OwnedPtr<AppApiBinder> m_binder;
    AppApiFunctionTable m_appApi;
    AppApiHandle m_appApiHandle = nullptr;
};

// Tests only: the provider watches this key path (local machine, 32-bit view) instead of
// "SOFTWARE\QEL\QEL Tavelin"; the empty path restores it. Set it while no provider is watching.
[[nodiscard]] QelStatus setProductKeyPathForTesting(StringView keyPath);

// Tests only: called by refresh once it has found the key missing, before it decides whether to
// withdraw, so that a test can make the key appear exactly then. Null by default.
using RefreshMissingProbe = void (*)();
void setRefreshMissingProbeForTesting(RefreshMissingProbe probe);

} // namespace qel
