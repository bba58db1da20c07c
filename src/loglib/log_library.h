#pragma once
// LogLibrary: finds and loads the log library once, obtains its log object in the newest
// interface version it offers, and gives everything back at the module's last finish (or when
// the module is unloaded without one). A module-wide shared instance; reference counted.
//
// The library is looked for in two places only, both named completely: as the framework
// component "Framework" through a FrameworkSource (the registered component's directory or the
// directory of this module's own file), then in the directory that "QelDir" of
// HKLM\SOFTWARE\Qel\Qel1 names when that is a fully qualified path. Never the current
// directory, never a bare name for the loader to search: without the library the module runs
// without logging.

#include "base/counted_ref.h"
#include "base/native/dll_handle.h"
#include "base/native/lazy_event_lock.h"
#include "base/qel_status.h"
#include "base/shared_instance.h"
#include "base/text/wide_string.h"
#include "loader/framework_source.h"
#include "loglib/log_interfaces.h"

#include <atomic>
#include <cstdint>

namespace qel {

class LogLibrary
{
public:
    // A new library binding, count 1 (for the shared instance, and for tests that want one of
    // their own).
    [[nodiscard]] static QelStatus createInstance(LogLibrary** out);

    int32_t addRef();
    int32_t release();

    // Runs the load once; every later call returns the status of that one load, also when it
    // failed (a failed load is not retried). Before the module's start it loads nothing and
    // gives QEL_E_NOT_INITIALIZED, which is not remembered. Any thread; a second caller waits
    // for the first.
    [[nodiscard]] QelStatus ensureLoaded();

    // Null until a load succeeded.
    LogObject* logObject() const { return m_logObject.load(std::memory_order_acquire); }
    // 1, 2 or 3 once loaded; 0 before.
    uint32_t interfaceVersion() const { return m_interfaceVersion.load(std::memory_order_acquire); }

    // Forwarded to the log object, loading it first if needed (its failure is returned).
    [[nodiscard]] QelStatus loadConfiguration(const wchar_t* fileName);
    // As loadConfiguration; QEL_E_NOT_SUPPORTED for a version 1 log object.
    [[nodiscard]] QelStatus setDirectories(const wchar_t* logDirectory,
                                           const wchar_t* configDirectory);

    // Forgets the directory the direct route read, so that a load still to come reads "QelDir"
    // again. Under the load lock; nothing once the load has run.
    void clearLibraryDirectory();

    // Gives back the log object, the framework handle and every library, and makes the next
    // ensureLoaded load again. For the module's last finish: no logger handed out before may be
    // used afterwards.
    void unload();

    // The directory the direct route read from "QelDir" (for tests).
    StringView libraryDirectory() const { return m_libraryDirectory.view(); }
    // The load lock (for tests that need to see a second caller wait).
    const LazyEventLock& loadLock() const { return m_loadLock; }

private:
    LogLibrary() = default;
    ~LogLibrary();
    LogLibrary(const LogLibrary&) = delete;
    LogLibrary& operator=(const LogLibrary&) = delete;

    [[nodiscard]] QelStatus loadLogObject();
    [[nodiscard]] bool loadThroughFramework();
    [[nodiscard]] QelStatus loadDirect();
    [[nodiscard]] QelStatus loadFromDirectory(StringView directory);
    [[nodiscard]] QelStatus getLogObjectDirect(QelGetLogObjectFunction getLogObject);
    [[nodiscard]] QelStatus loadedLogObject(LogObject** out);
    void releaseLogObject();

    RefCount m_refs;
    std::atomic<uint32_t> m_interfaceVersion{0};
    std::atomic<LogObject*> m_logObject{nullptr};
    FrameworkSource m_frameworkSource;
    FrameworkHandleRef m_frameworkHandle;
    DllHandle m_library;
    QelReleaseLogObjectFunction m_releaseFunction = nullptr;
    WideString m_libraryDirectory;
    std::atomic<uint32_t> m_loadedOnce{0};
    LazyEventLock m_loadLock;
    QelStatus m_loadStatus = 0;
};

// A reference to the module's shared LogLibrary (empty only when memory ran out).
SharedInstanceHandle<LogLibrary> acquireLogLibrary();

// The module's last finish: unload() on the shared LogLibrary, if one was ever made.
void unloadSharedLogLibrary();

// Tests only: the key below HKLM (32-bit view) whose "QelDir" the direct route reads; null
// restores "SOFTWARE\Qel\Qel1". Not thread-safe: set it before anything loads.
void setLogLibraryKeyForTest(const wchar_t* path);

} // namespace qel
