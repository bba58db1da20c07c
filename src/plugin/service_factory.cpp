#include "plugin/service_factory.h"

#include "base/registry/registry_key_factory.h"
#include "base/shared_instance.h"

#include <new>

namespace qel {
namespace {

SharedInstance<ServiceFactory> g_serviceFactory;

void teardownServiceFactory()
{
    g_serviceFactory.teardown();
}

const TeardownRegistration g_serviceFactoryTeardown(TeardownSlot::ServiceFactory,
                                                    &teardownServiceFactory);

} // namespace

QelStatus ServiceFactory::createInstance(ServiceFactory** out)
{
    *out = new (std::nothrow) ServiceFactory;
    return *out != nullptr ? 0 : QEL_E_OUT_OF_MEMORY;
}

int32_t ServiceFactory::addRef()
{
    return m_refs.increment();
}

int32_t ServiceFactory::release()
{
    int32_t count = m_refs.decrement();
    if (count == 0)
        delete this;
    return count;
}

QelStatus ServiceFactory::createAppApiBinder(AppApiBinder** out)
{
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    AppApiBinder* binder = new (std::nothrow) AppApiBinder;
    if (binder == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    *out = binder;
    return 0;
}

QelStatus ServiceFactory::createRegistryWatcher(RegistryKeyWatcher** out, Logger* logger)
{
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    RegistryKeyFactory* keys = nullptr;
    // The key factory is fetched first so that its own failure, such as after teardown, is
    // returned before a watcher is built.
    QelStatus status = acquireRegistryKeyFactory(&keys);
    if (status < 0)
        return status;
    return RegistryKeyWatcher::create(logger, keys, out);
}

QelStatus ServiceFactory::createFileService(FileService** out)
{
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    FileService* service = new (std::nothrow) FileService;
    if (service == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    *out = service;
    return 0;
}

QelStatus acquireServiceFactory(ServiceFactory** out)
{
    return g_serviceFactory.acquirePointer(out);
}

} // namespace qel
