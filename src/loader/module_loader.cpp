#include "loader/module_loader.h"

#include "base/native/critical_section_lock.h"
#include "base/text/wide_string.h"

#include <atomic>
#include <new>
#include <set>

namespace qel {

namespace {

constexpr const wchar_t* kLogSource = SourceId::kModuleRegistry;

// Holds the registry lock; release() leaves it early.
class RegistryGuard
{
public:
    explicit RegistryGuard(ModuleRegistry& registry) : m_registry(&registry)
    {
        m_registry->enterLock();
    }
    ~RegistryGuard() { release(); }
    RegistryGuard(const RegistryGuard&) = delete;
    RegistryGuard& operator=(const RegistryGuard&) = delete;

    void release()
    {
        if (m_registry != nullptr) {
            m_registry->leaveLock();
            m_registry = nullptr;
        }
    }

private:
    ModuleRegistry* m_registry;
};

class ModuleLoaderImpl final : public ModuleLoader
{
public:
    ModuleLoaderImpl() = default;
    ModuleLoaderImpl(const ModuleLoaderImpl&) = delete;
    ModuleLoaderImpl& operator=(const ModuleLoaderImpl&) = delete;

    ~ModuleLoaderImpl()
    {
        // A loader whose creation failed may have no registry to give anything back to.
        if (m_lock.isInitialized() && m_registry != nullptr)
            releaseAll(1);
        m_lock.destroy();
        if (m_registry != nullptr)
            m_registry->releaseShared();
    }

    [[nodiscard]] QelStatus attachRegistry()
    {
        QelStatus status = ModuleRegistry::acquireShared(&m_registry);
        if (status < 0)
            return status;
        return m_lock.isInitialized() ? 0 : QEL_E_OUT_OF_MEMORY;
    }

    QelStatus setBaseDirectory(const wchar_t* path) override
    {
        CriticalSectionGuard guard(m_lock);
        // The new text is built aside and swapped in once complete, so a failed copy leaves
        // m_baseDirectory as it was. A null path skips the copy and swaps in the empty string.
        WideString directory;
        if (path != nullptr) {
            QelStatus status = directory.assign(StringView(path));
            if (status < 0)
                return status;
        }
        m_baseDirectory.swap(directory);
        return 0;
    }

    QelStatus getModuleObject(StringView directory, StringView module,
                              const InterfaceId* identifier, void** out) override
    {
        if (identifier == nullptr || out == nullptr || module.empty())
            return QEL_E_INVALID_ARGUMENT;
        CriticalSectionGuard guard(m_lock);
        Logger* logger = getLogger();
        LoadedModule* loaded = nullptr;
        RegistryGuard registry(*m_registry);
        QelStatus status = m_registry->acquireModule(directory, module, logger, &loaded);
        // Must happen before the registry lock is left: holdModule may drop a duplicate reference,
        // which changes a count that this lock guards. Afterwards the reference in m_modules,
        // together with the loader lock, keeps loaded valid while its factory runs.
        if (status >= 0)
            status = holdModule(loaded);
        registry.release();
        if (status < 0)
            return status;
        // The module's factory runs under the loader lock only.
        return loaded->getObject(*identifier, out, logger);
    }

    QelStatus getComponentObject(const ComponentRequest* request, void** out) override
    {
        if (request == nullptr || request->identifier == nullptr || out == nullptr ||
            StringView(request->module).empty())
            return QEL_E_INVALID_ARGUMENT;
        CriticalSectionGuard guard(m_lock);
        Logger* logger = getLogger();
        RegistryGuard registry(*m_registry);
        ComponentRecord* record = nullptr;
        LoadedModule* loaded = nullptr;
        // componentStatus runs through three steps: resolving the component, holding its record
        // and loading the module from its directory. A failure in one skips the rest and leads to
        // the base directory. It is kept apart from the later status so that the component's own
        // failure is returned when both places fail.
        QelStatus componentStatus =
            m_registry->acquireComponent(request->component, request->version, logger, &record);
        if (componentStatus >= 0)
            componentStatus = holdComponent(record);
        if (componentStatus >= 0)
            componentStatus = m_registry->acquireModule(ModuleRegistry::directoryOf(*record),
                                                        request->module, logger, &loaded);
        if (componentStatus < 0) {
            QelStatus status =
                m_registry->acquireModule(m_baseDirectory, request->module, logger, &loaded);
            if (status < 0) {
                registry.release();
                QEL_LOG(Warning, logger, 592);
                return componentStatus;
            }
        }
        // One call serves both routes, since loaded was set by whichever acquireModule succeeded.
        // A record held on the way stays in m_components even if the module then came from the
        // base directory.
        QelStatus status = holdModule(loaded);
        registry.release();
        if (status < 0)
            return status;
        return loaded->getObject(*request->identifier, out, logger);
    }

    void releaseAll(uint8_t flag) override
    {
        if (flag == 0)
            return;
        CriticalSectionGuard guard(m_lock);
        // Taken out first: a module's finish runs while the registry lock is left and may
        // come back to this loader on the same thread.
        std::set<ComponentRecord*> components;
        components.swap(m_components);
        std::set<LoadedModule*> modules;
        modules.swap(m_modules);
        RegistryGuard registry(*m_registry);
        // Each pointer still to be visited carries its own reference, so it stays valid even
        // though dropModule may leave the registry lock and let other threads change the maps
        // between two steps.
        for (ComponentRecord* record : components)
            m_registry->dropComponent(record);
        for (LoadedModule* module : modules)
            m_registry->dropModule(module);
    }

    void destroy() override { delete this; }

    void setLoadObserver(void* observer) override
    {
        CriticalSectionGuard guard(m_lock);
        m_loadObserver = observer;
        m_loadObserver2 = nullptr;
    }

    void setLoadObserver2(void* observer) override
    {
        CriticalSectionGuard guard(m_lock);
        m_loadObserver2 = observer;
        m_loadObserver = nullptr;
    }

    ModuleLoader* queryInterface(uint32_t number, uint32_t version, uint32_t* current) override
    {
        bool known = number == kModuleLoaderInterface;
        if (current != nullptr)
            *current = known ? kModuleLoaderVersion : 0;
        return known && version <= kModuleLoaderVersion ? this : nullptr;
    }

    void setLogger(Logger* logger) override { m_logger.store(logger, std::memory_order_release); }

    Logger* getLogger() override { return m_logger.load(std::memory_order_acquire); }

    void deletingDestructor(uint32_t flags) override
    {
        if ((flags & 1) != 0)
            delete this;
        else
            this->~ModuleLoaderImpl();
    }

private:
    // The loader keeps exactly one reference per record and per module: a second one taken
    // for something already held is dropped again. Under both locks.
    [[nodiscard]] QelStatus holdComponent(ComponentRecord* record)
    {
        return hold(m_components, record, &ModuleRegistry::dropComponent);
    }
    [[nodiscard]] QelStatus holdModule(LoadedModule* module)
    {
        return hold(m_modules, module, &ModuleRegistry::dropModule);
    }

    template <typename T>
    [[nodiscard]] QelStatus hold(std::set<T*>& held, T* item, void (ModuleRegistry::*drop)(T*))
    {
        try {
            // The set tells a first reference from a repeat. When a loader that alone holds a
            // module asks for it again, the registry count goes from 1 to 2, insert reports the
            // duplicate and the drop brings it back to 1.
            if (!held.insert(item).second)
                (m_registry->*drop)(item);
            return 0;
        } catch (const std::bad_alloc&) {
            (m_registry->*drop)(item);
            // The reference is already given back, which may have freed item, so callers must not
            // use the pointer after this status.
            return QEL_E_OUT_OF_MEMORY;
        }
    }

    std::set<ComponentRecord*> m_components;
    WideString m_baseDirectory;
    ModuleRegistry* m_registry = nullptr;
    CriticalSectionLock m_lock;
    std::set<LoadedModule*> m_modules;
    void* m_loadObserver = nullptr;
    void* m_loadObserver2 = nullptr;
    std::atomic<Logger*> m_logger{nullptr};
};

QelStatus storeInto(void* destination, ModuleLoader* loader)
{
    *static_cast<ModuleLoader**>(destination) = loader;
    return 0;
}

} // namespace

QelStatus createModuleLoader(const ModuleLoaderRequest& request)
{
    // Checked first, so version 6 without a store function gives QEL_E_NOT_SUPPORTED rather than
    // QEL_E_INVALID_ARGUMENT.
    if (request.version > kModuleLoaderVersion)
        return QEL_E_NOT_SUPPORTED;
    if (request.store == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    auto* loader = new (std::nothrow) ModuleLoaderImpl;
    if (loader == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    QelStatus status = loader->attachRegistry();
    if (status >= 0)
        status = request.store(request.destination, loader);
    if (status < 0)
        loader->destroy();
    return status;
}

QelStatus createModuleLoader(uint32_t version, ModuleLoader** out)
{
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    return createModuleLoader(ModuleLoaderRequest{&storeInto, out, version});
}

} // namespace qel
