#include "loglib/log_library.h"

#include "base/native/native_runtime.h"
#include "base/native/path.h"
#include "base/registry/registry_key_ref.h"
#include "base/registry/registry_roots.h"
#include "module/module_entry.h"

#include <new>
#include <utility>

namespace qel {
namespace {

constexpr wchar_t kLibraryKey[] = L"SOFTWARE\\Qel\\Qel1";
const wchar_t* g_libraryKey = kLibraryKey;

const ComponentRequest kFrameworkRequest = {L"Framework", L"1", L"qelloga", &kFrameworkComponentId};

SharedInstance<LogLibrary> g_sharedLibrary;

// At process termination other modules may be gone already, or wait for the loader lock that
// this detach holds: the library and its objects are left as they are, for the process to drop.
const TeardownRegistration g_teardown(TeardownSlot::LogLibrary, [] {
    if (!processTerminating())
        g_sharedLibrary.teardown();
});

// The directory "QelDir" names, as stored.
QelStatus readLibraryDirectory(WideString& out)
{
    RegistryKeyRef key(kHkeyLocalMachine);
    if (is64BitSystem()) {
        QelStatus status = key.setView(kView32Bit);
        if (status < 0)
            return status;
    }
    QelStatus status = key.open(StringView(g_libraryKey));
    if (status < 0)
        return status;
    return key.queryString(out, StringView(L"QelDir"));
}

} // namespace

QelStatus LogLibrary::createInstance(LogLibrary** out)
{
    auto* library = new (std::nothrow) LogLibrary;
    if (library == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    *out = library;
    return 0;
}

int32_t LogLibrary::addRef()
{
    return m_refs.increment();
}

int32_t LogLibrary::release()
{
    int32_t count = m_refs.decrement();
    if (count == 0)
        delete this;
    return count;
}

LogLibrary::~LogLibrary()
{
    releaseLogObject();
}

QelStatus LogLibrary::ensureLoaded()
{
    if (m_loadedOnce.load(std::memory_order_acquire) != 0)
        return m_loadStatus;
    // Before the module's start nothing can be looked up; that says nothing of the library, so
    // it is not remembered: the first load after the start decides.
    if (nativeRuntimeStartCount() <= 0)
        return QEL_E_NOT_INITIALIZED;
    // Without the lock the load still runs, unguarded.
    const bool locked = m_loadLock.acquire() >= 0;
    if (m_loadedOnce.load(std::memory_order_acquire) == 0) {
        m_loadStatus = loadLogObject();
        m_loadedOnce.store(1u, std::memory_order_release);
    }
    QelStatus status = m_loadStatus;
    if (locked)
        m_loadLock.release();
    return status;
}

QelStatus LogLibrary::loadLogObject()
{
    QelStatus status = m_frameworkSource.initialise();
    if (status < 0)
        return status;
    if (loadThroughFramework())
        return 0;

    status = loadDirect();
    if (status < 0)
        return status;
    void* getLogObject = nullptr;
    void* releaseLogObject = nullptr;
    status = m_library.getProcAddress("QelGetLogObject", &getLogObject);
    if (status >= 0)
        status = m_library.getProcAddress("QelReleaseLogObject", &releaseLogObject);
    if (status < 0) {
        m_library.unloadLibrary();
        return status;
    }
    status = getLogObjectDirect(reinterpret_cast<QelGetLogObjectFunction>(getLogObject));
    if (status < 0) {
        m_library.unloadLibrary();
        return status;
    }
    m_releaseFunction = reinterpret_cast<QelReleaseLogObjectFunction>(releaseLogObject);
    return 0;
}

// A component that hands out no handle or no log object counts as not found, so that the
// direct route is still tried and no null object is ever called.
bool LogLibrary::loadThroughFramework()
{
    void* object = nullptr;
    if (m_frameworkSource.getComponentObject(kFrameworkRequest, &object) < 0 || object == nullptr)
        return false;
    auto* component = static_cast<FrameworkComponent*>(object);
    FrameworkHandleRef handle(component->frameworkHandle(), component->frameworkRelease());
    LogObject* logObject = handle.get() != nullptr ? handle.get()->logObject() : nullptr;
    (void)component->release();
    if (logObject == nullptr)
        return false;
    m_frameworkHandle = std::move(handle);
    m_interfaceVersion.store(3u, std::memory_order_release);
    m_logObject.store(logObject, std::memory_order_release);
    return true;
}

QelStatus LogLibrary::getLogObjectDirect(QelGetLogObjectFunction getLogObject)
{
    struct Version
    {
        const InterfaceId* identifier;
        uint32_t number;
    };
    static const Version kVersions[] = {
        {&kLogObjectV3Id, 3}, {&kLogObjectV2Id, 2}, {&kLogObjectV1Id, 1}};
    // Only "not supported" lets an older identifier be tried; any other answer decides.
    QelStatus status = QEL_E_NOT_SUPPORTED;
    for (const Version& version : kVersions) {
        void* object = nullptr;
        status = getLogObject(version.identifier, &object);
        if (status == QEL_E_NOT_SUPPORTED)
            continue;
        if (status < 0)
            return status;
        if (object == nullptr)
            return QEL_E_UNEXPECTED;
        m_interfaceVersion.store(version.number, std::memory_order_release);
        m_logObject.store(static_cast<LogObject*>(object), std::memory_order_release);
        return 0;
    }
    return status;
}

// Only a fully qualified directory is used. The current directory, and a bare name that the
// loader would look for along its search path, are places that whoever starts the host
// chooses: code loaded from there would run inside the host.
QelStatus LogLibrary::loadDirect()
{
    if (m_libraryDirectory.empty()) {
        QelStatus status = readLibraryDirectory(m_libraryDirectory);
        if (status < 0)
            return status;
    }
    if (!isFullyQualifiedPath(m_libraryDirectory.view()))
        return QEL_E_INVALID_NAME;
    return loadFromDirectory(m_libraryDirectory.view());
}

QelStatus LogLibrary::loadFromDirectory(StringView directory)
{
    PathBuffer path;
    TextSink sink = path.sink();
    QelStatus status = joinPath(directory, StringView(L"qelloga.dll"), sink);
    if (status < 0)
        return status;
    return m_library.loadLibrary(path.text());
}

QelStatus LogLibrary::loadedLogObject(LogObject** out)
{
    LogObject* object = logObject();
    if (object == nullptr) {
        QelStatus status = ensureLoaded();
        if (status < 0)
            return status;
        object = logObject();
        if (object == nullptr)
            return QEL_E_NOT_INITIALIZED;
    }
    *out = object;
    return 0;
}

QelStatus LogLibrary::loadConfiguration(const wchar_t* fileName)
{
    LogObject* object = nullptr;
    QelStatus status = loadedLogObject(&object);
    if (status < 0)
        return status;
    return object->loadConfiguration(fileName);
}

QelStatus LogLibrary::setDirectories(const wchar_t* logDirectory, const wchar_t* configDirectory)
{
    LogObject* object = nullptr;
    QelStatus status = loadedLogObject(&object);
    if (status < 0)
        return status;
    if (interfaceVersion() < 2)
        return QEL_E_NOT_SUPPORTED;
    return object->setDirectories(logDirectory, configDirectory);
}

// The direct route reads the directory while it loads; emptying it then, unguarded, could pull
// the text out from under that read.
void LogLibrary::clearLibraryDirectory()
{
    const bool locked = m_loadLock.acquire() >= 0;
    if (locked && m_loadedOnce.load(std::memory_order_acquire) == 0)
        (void)m_libraryDirectory.assign(StringView());
    if (locked)
        m_loadLock.release();
}

void LogLibrary::unload()
{
    const bool locked = m_loadLock.acquire() >= 0;
    releaseLogObject();
    m_loadStatus = 0;
    m_interfaceVersion.store(0u, std::memory_order_release);
    m_loadedOnce.store(0u, std::memory_order_release);
    if (locked)
        m_loadLock.release();
}

void LogLibrary::releaseLogObject()
{
    LogObject* object = m_logObject.exchange(nullptr, std::memory_order_acq_rel);
    if (m_releaseFunction != nullptr) {
        if (object != nullptr)
            (void)m_releaseFunction(&kReleaseLogObjectId, object);
        m_library.unloadLibrary();
        m_releaseFunction = nullptr;
    }
    m_frameworkHandle.reset();
    (void)m_libraryDirectory.assign(StringView());
    m_library.unloadLibrary();
    // Finishes and unloads what the framework route loaded (the source stays usable: the next
    // load initialises it afresh).
    m_frameworkSource.releaseAll(1);
}

SharedInstanceHandle<LogLibrary> acquireLogLibrary()
{
    return g_sharedLibrary.acquire();
}

void unloadSharedLogLibrary()
{
    const uint32_t state = g_sharedLibrary.state();
    if (state == SharedInstance<LogLibrary>::Absent ||
        state == SharedInstance<LogLibrary>::Finished)
        return;
    SharedInstanceHandle<LogLibrary> library = g_sharedLibrary.acquire();
    if (library && !library.isPrivate())
        library.get()->unload();
}

void setLogLibraryKeyForTest(const wchar_t* path)
{
    g_libraryKey = path != nullptr ? path : kLibraryKey;
}

} // namespace qel
