#include "loader/module_registry.h"

#include "base/native/path.h"
#include "base/native/spin_lock.h"
#include "base/registry/registry_key_ref.h"

#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace qel {

namespace {

constexpr const wchar_t* kLogSource = SourceId::kModuleRegistry;

constexpr wchar_t kSoftwareRoot[] = L"\\Registry\\Machine\\SOFTWARE\\Qel";
constexpr wchar_t kServicesRoot[] =
    L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Qel";

const wchar_t* g_softwareRoot = kSoftwareRoot;
const wchar_t* g_servicesRoot = kServicesRoot;

SpinLock g_sharedLock;
ModuleRegistry* g_shared = nullptr;

std::wstring_view viewOf(StringView text)
{
    return std::wstring_view(text.data(), text.length());
}

bool sameText(StringView a, const wchar_t* b)
{
    return viewOf(a) == std::wstring_view(b);
}

// Map keys compare as exact UTF-16 strings; lookups take views, so finding and removing never
// allocate.
struct ComponentKey
{
    std::wstring version;
    std::wstring name;
};

struct ComponentKeyView
{
    std::wstring_view version;
    std::wstring_view name;
};

struct ComponentKeyLess
{
    using is_transparent = void;

    static ComponentKeyView view(const ComponentKey& key) { return {key.version, key.name}; }
    static ComponentKeyView view(const ComponentKeyView& key) { return key; }

    template <typename A, typename B> bool operator()(const A& a, const B& b) const
    {
        ComponentKeyView x = view(a);
        ComponentKeyView y = view(b);
        // Version decides first and name breaks the tie, so ("1", "B") sorts before ("2", "A").
        // Both key kinds go through view, which keeps a lookup by view in the same order as the
        // stored keys. Case counts: names that differ in case get separate records.
        int order = x.version.compare(y.version);
        return order != 0 ? order < 0 : x.name.compare(y.name) < 0;
    }
};

// A module is loaded only from a path that names its place completely: a relative directory
// (a "Dir" value of ".", say) would resolve against the host's current directory, where anyone
// who can write could plant a module, and a NUL inside would cut the path that the system sees
// short of the module's own name.
bool isUsableModulePath(StringView directory, StringView path)
{
    return isFullyQualifiedPath(directory) &&
           std::wmemchr(path.data(), L'\0', path.length()) == nullptr;
}

QelStatus componentKeyPath(const wchar_t* root, StringView name, StringView version,
                           WideString& out)
{
    // With root R, name "Player" and version "2" the result is R\Player\2; an empty version ends
    // it at R\Player. The first failing step stops the chain and can leave out partly built.
    QelStatus status = out.assign(StringView(root));
    if (status >= 0)
        status = out.appendBackslash();
    if (status >= 0)
        status = out.append(name);
    if (status >= 0 && !version.empty()) {
        status = out.appendBackslash();
        if (status >= 0)
            status = out.append(version);
    }
    return status;
}

} // namespace

struct DirectoryEntry
{
    explicit DirectoryEntry(const std::wstring& directory) : path(directory) {}

    std::wstring path;
    std::map<std::wstring, std::unique_ptr<LoadedModule>, std::less<>> modules;
    // Records that point here, not loader references: two loaders holding one component give its
    // record a count of 2 but add 1 here.
    int32_t componentCount = 0;
};

struct ModuleRegistry::Maps
{
    std::map<std::wstring, DirectoryEntry, std::less<>> directories;
    std::map<ComponentKey, ComponentRecord, ComponentKeyLess> components;
};

namespace {

// Leaves the registry lock for the life of the guard, so that sibling code runs without it.
class RegistryLockLeft
{
public:
    explicit RegistryLockLeft(ModuleRegistry& registry) : m_registry(registry)
    {
        m_registry.leaveLock();
    }
    ~RegistryLockLeft() { m_registry.enterLock(); }
    RegistryLockLeft(const RegistryLockLeft&) = delete;
    RegistryLockLeft& operator=(const RegistryLockLeft&) = delete;

private:
    ModuleRegistry& m_registry;
};

} // namespace

bool operator==(const InterfaceId& a, const InterfaceId& b)
{
    return std::memcmp(a.bytes, b.bytes, sizeof(a.bytes)) == 0;
}

StringView LoadedModule::directory() const
{
    if (entry == nullptr)
        return StringView();
    return StringView(entry->path.c_str(), static_cast<int64_t>(entry->path.size()));
}

QelStatus LoadedModule::getObject(const InterfaceId& identifier, void** out, Logger* logger) const
{
    // Received aside, so a module that writes an object and then reports failure does not change
    // the caller's *out.
    void* object = nullptr;
    QelStatus status = QEL_E_NOT_IMPLEMENTED;
    if (getQelObject2 != nullptr) {
        status = getQelObject2(&identifier, sizeof(InterfaceId), &object);
    } else if (getQelObject != nullptr) {
        // This export receives an identifier of its own: older modules may write to it.
        InterfaceId copy = identifier;
        status = getQelObject(&copy, &object);
    }
    // A success without an object would reach the caller as a null object to call into.
    if (status >= 0 && object == nullptr)
        status = QEL_E_UNEXPECTED;
    if (status >= 0) {
        *out = object;
        return 0;
    }
    if (status == QEL_E_NOT_SUPPORTED)
        return status;
    QEL_LOG(Warning, logger, 655, entry != nullptr ? entry->path.c_str() : L"", name.text(),
            status);
    return status;
}

QelStatus ModuleRegistry::acquireShared(ModuleRegistry** out)
{
    SpinLockGuard guard(g_sharedLock);
    if (g_shared == nullptr) {
        auto* registry = new (std::nothrow) ModuleRegistry;
        if (registry == nullptr)
            return QEL_E_OUT_OF_MEMORY;
        registry->m_maps.reset(new (std::nothrow) Maps);
        if (registry->m_maps == nullptr || !registry->m_lock.isInitialized()) {
            delete registry;
            return QEL_E_OUT_OF_MEMORY;
        }
        g_shared = registry;
    }
    ++g_shared->m_references;
    *out = g_shared;
    return 0;
}

void ModuleRegistry::releaseShared()
{
    ModuleRegistry* doomed = nullptr;
    {
        SpinLockGuard guard(g_sharedLock);
        // Count and g_shared change in one hold of the spin lock: a concurrent acquireShared
        // either raises the count before this or finds null and makes a new registry. The delete
        // waits until the spin lock is free, so freeing the maps does not keep others spinning.
        if (--m_references == 0) {
            doomed = this;
            g_shared = nullptr;
        }
    }
    delete doomed;
}

int32_t ModuleRegistry::sharedReferences()
{
    SpinLockGuard guard(g_sharedLock);
    return g_shared != nullptr ? g_shared->m_references : 0;
}

// Users release their modules before the last reference goes, so the maps are empty here. A
// module left behind regardless stays loaded: unloading it unfinished would be worse.
ModuleRegistry::~ModuleRegistry() = default;

size_t ModuleRegistry::componentCount() const
{
    return m_maps->components.size();
}

size_t ModuleRegistry::directoryCount() const
{
    return m_maps->directories.size();
}

StringView ModuleRegistry::directoryOf(const ComponentRecord& record)
{
    if (record.entry == nullptr)
        return StringView();
    return StringView(record.entry->path.c_str(), static_cast<int64_t>(record.entry->path.size()));
}

QelStatus ModuleRegistry::acquireComponent(StringView name, StringView version, Logger* logger,
                                           ComponentRecord** out)
{
    if (name.empty())
        return QEL_E_INVALID_ARGUMENT;
    ComponentKeyView key{viewOf(version), viewOf(name)};
    auto found = m_maps->components.find(key);
    if (found != m_maps->components.end()) {
        ++found->second.count;
        *out = &found->second;
        return 0;
    }

    WideString directory;
    QelStatus status = resolveComponentDirectory(name, version, logger, directory);
    if (status < 0)
        return status;

    ComponentRecord* record = nullptr;
    try {
        // A new record starts with count 1, which is the caller's reference, so nothing is added
        // here. The lock was not left since the find above, so the key is still absent.
        record = &m_maps->components
                      .try_emplace(ComponentKey{std::wstring(key.version), std::wstring(key.name)})
                      .first->second;
    } catch (const std::bad_alloc&) {
        return QEL_E_OUT_OF_MEMORY;
    }
    status = record->name.assign(name);
    if (status >= 0)
        status = record->version.assign(version);
    if (status >= 0) {
        try {
            std::wstring path(directory.text(), directory.length());
            // Components installed in one directory share an entry. The count and the record's
            // pointer change after the last step that can throw, so a null entry tells
            // releaseComponent that there is no count to take back.
            DirectoryEntry& entry = m_maps->directories.try_emplace(path, path).first->second;
            ++entry.componentCount;
            record->entry = &entry;
        } catch (const std::bad_alloc&) {
            status = QEL_E_OUT_OF_MEMORY;
        }
    }
    if (status < 0) {
        // The new record goes again: its count falls from 1 to 0.
        releaseComponent(name, version);
        return status;
    }
    *out = record;
    return 0;
}

void ModuleRegistry::releaseComponent(StringView name, StringView version)
{
    auto found = m_maps->components.find(ComponentKeyView{viewOf(version), viewOf(name)});
    if (found == m_maps->components.end())
        return;
    // Read before the erase, which frees the record. When dropComponent calls, name and version
    // are that record's own texts, so they too are gone after it.
    DirectoryEntry* entry = found->second.entry;
    m_maps->components.erase(found);
    if (entry != nullptr) {
        --entry->componentCount;
        removeEntryIfUnused(entry);
    }
}

void ModuleRegistry::removeEntryIfUnused(DirectoryEntry* entry)
{
    if (!entry->modules.empty() || entry->componentCount != 0)
        return;
    // Erasing frees entry, so callers must not touch it after this call. The address check keeps
    // the erase to the very entry that was passed in.
    auto found = m_maps->directories.find(std::wstring_view(entry->path));
    if (found != m_maps->directories.end() && &found->second == entry)
        m_maps->directories.erase(found);
}

QelStatus ModuleRegistry::acquireModule(StringView directory, StringView name, Logger* logger,
                                        LoadedModule** out)
{
    if (name.empty())
        return QEL_E_INVALID_ARGUMENT;
    auto entryFound = m_maps->directories.find(viewOf(directory));
    if (entryFound != m_maps->directories.end()) {
        auto moduleFound = entryFound->second.modules.find(viewOf(name));
        if (moduleFound != entryFound->second.modules.end()) {
            ++moduleFound->second->count;
            *out = moduleFound->second.get();
            return 0;
        }
    }

    std::unique_ptr<LoadedModule> module(new (std::nothrow) LoadedModule);
    if (module == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    // The caller's text may live in an entry that changes while the lock is left.
    WideString path;
    QelStatus status = path.assign(directory);
    if (status >= 0)
        status = module->name.assign(name);
    if (status >= 0)
        status = loadModule(path, *module, logger);
    if (status < 0)
        return status;

    // Another thread may have loaded the same module while the lock was left: the first copy
    // in the map wins and this one is discarded.
    LoadedModule* winner = nullptr;
    DirectoryEntry* entry = nullptr;
    try {
        std::wstring key(path.text(), path.length());
        entry = &m_maps->directories.try_emplace(key, key).first->second;
        auto moduleFound = entry->modules.find(viewOf(name));
        if (moduleFound != entry->modules.end()) {
            winner = moduleFound->second.get();
            ++winner->count;
        } else {
            LoadedModule* loaded = module.get();
            entry->modules.emplace(std::wstring(viewOf(name)), std::move(module));
            loaded->entry = entry;
            *out = loaded;
            return 0;
        }
    } catch (const std::bad_alloc&) {
        status = QEL_E_OUT_OF_MEMORY;
        if (entry != nullptr)
            removeEntryIfUnused(entry);
    }
    discard(std::move(module));
    if (winner == nullptr)
        return status;
    *out = winner;
    return 0;
}

QelStatus ModuleRegistry::loadModule(StringView directory, LoadedModule& module, Logger* logger)
{
    // The lock is entered again on each return below. Other threads run while module is being
    // filled in, so it must not be in the maps yet.
    RegistryLockLeft unlocked(*this);

    PathBuffer path;
    TextSink pathSink = path.sink();
    QelStatus status = joinPath(directory, module.name, pathSink);
    if (status >= 0)
        status = path.append(StringView(L".dll"));
    if (status < 0)
        return status;

    status = isUsableModulePath(directory, path) ? module.library.loadLibrary(path.text())
                                                 : QEL_E_INVALID_ARGUMENT;
    if (status < 0) {
        QEL_LOG(Warning, logger, 355, path.text(), status);
        return status;
    }

    void* address = nullptr;
    status = module.library.getProcAddress("GetQelObject2", &address);
    // GetQelObject is looked up only when GetQelObject2 is missing, so a loaded module has one of
    // the two pointers set.
    if (status >= 0) {
        module.getQelObject2 = reinterpret_cast<GetQelObject2Function>(address);
    } else {
        status = module.library.getProcAddress("GetQelObject", &address);
        if (status < 0) {
            QEL_LOG(Warning, logger, 374, path.text());
            module.library.unloadLibrary();
            return status;
        }
        module.getQelObject = reinterpret_cast<GetQelObjectFunction>(address);
    }

    // Start and finish come as a pair: a module that could not be finished is never started.
    void* init = nullptr;
    void* finish = nullptr;
    if (module.library.getProcAddress("QelModuleInit", &init) >= 0 &&
        module.library.getProcAddress("QelModuleFinish", &finish) >= 0) {
        module.qelModuleInit = reinterpret_cast<QelModuleInitFunction>(init);
        module.qelModuleFinish = reinterpret_cast<QelModuleFinishFunction>(finish);
    }

    if (module.qelModuleInit != nullptr) {
        status = module.qelModuleInit();
        if (status < 0) {
            QEL_LOG(Warning, logger, 392, path.text(), status);
            // A module whose start failed is not finished. It is unloaded here, and acquireModule
            // then just deletes it without going through discard.
            module.qelModuleInit = nullptr;
            module.qelModuleFinish = nullptr;
            module.library.unloadLibrary();
            return status;
        }
    }
    return 0;
}

void ModuleRegistry::discard(std::unique_ptr<LoadedModule> module)
{
    {
        RegistryLockLeft unlocked(*this);
        if (module->qelModuleFinish != nullptr)
            (void)module->qelModuleFinish();
        module->library.unloadLibrary();
    }
}

void ModuleRegistry::releaseModule(DirectoryEntry* entry, StringView name)
{
    auto found = entry->modules.find(viewOf(name));
    if (found == entry->modules.end())
        return;
    std::unique_ptr<LoadedModule> module = std::move(found->second);
    entry->modules.erase(found);
    module->entry = nullptr;
    removeEntryIfUnused(entry);
    discard(std::move(module));
}

void ModuleRegistry::dropComponent(ComponentRecord* record)
{
    if (--record->count == 0)
        releaseComponent(record->name, record->version);
}

void ModuleRegistry::dropModule(LoadedModule* module)
{
    // At 0 the lock is left and entered again inside this call, so map state the caller read
    // earlier may be stale.
    if (--module->count == 0)
        releaseModule(module->entry, module->name);
}

QelStatus resolveComponentDirectory(StringView name, StringView version, Logger* logger,
                                    WideString& out)
{
    WideString directory;
    TextSink directorySink = directory.sink();
    // Both texts must match exactly: "Framework" with version "1" takes the general route below.
    // This case has no second place to look.
    if (sameText(name, L"Framework") && sameText(version, L"0")) {
        WideString key;
        QelStatus status = componentKeyPath(g_servicesRoot, L"Qel1", StringView(), key);
        if (status < 0)
            return status;
        status = readStringValue(key, L"QelDir", directorySink);
        if (status < 0) {
            QEL_LOG(Warning, logger, 843, key.text(), status);
            return status;
        }
    } else {
        WideString first;
        QelStatus status = componentKeyPath(g_softwareRoot, name, version, first);
        if (status < 0)
            return status;
        status = readStringValue(first, L"Dir", directorySink);
        // Any failure, not just a missing value, leads to the second key. It is logged as Info
        // since the lookup can still succeed.
        if (status < 0) {
            QEL_LOG(Info, logger, 860, first.text(), status);
            WideString second;
            status = componentKeyPath(g_servicesRoot, name, version, second);
            if (status < 0)
                return status;
            status = readStringValue(second, L"Dir", directorySink);
            if (status < 0) {
                QEL_LOG(Warning, logger, 872, first.text(), second.text(), status);
                return status;
            }
        }
    }
    // Swapped in last, so out keeps its old text when the lookup fails.
    out.swap(directory);
    return 0;
}

void setComponentKeyRootsForTesting(const wchar_t* softwareRoot, const wchar_t* servicesRoot)
{
    // Each root is chosen on its own: null for the first and a text for the second restores one
    // and replaces the other.
    g_softwareRoot = softwareRoot != nullptr ? softwareRoot : kSoftwareRoot;
    g_servicesRoot = servicesRoot != nullptr ? servicesRoot : kServicesRoot;
}

} // namespace qel
