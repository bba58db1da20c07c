#include "base/registry/registry_key_factory.h"

#include "base/shared_instance.h"

#include <atomic>
#include <new>

namespace qel {
namespace {

SharedInstance<RegistryKeyFactory> g_registryKeyFactory;
std::atomic<ListenerRegistryMaker> g_listenerRegistryMaker{};

void teardownRegistryKeyFactory()
{
    g_registryKeyFactory.teardown();
}

const TeardownRegistration g_registryKeyFactoryTeardown(TeardownSlot::RegistryKeyFactory,
                                                        &teardownRegistryKeyFactory);

} // namespace

// Writes out without checking it, so it must not be null; on failure *out is null, whereas
// createKey and createReader leave it untouched.
QelStatus RegistryKeyFactory::createInstance(RegistryKeyFactory** out)
{
    *out = new (std::nothrow) RegistryKeyFactory;
    return *out != nullptr ? 0 : QEL_E_OUT_OF_MEMORY;
}

int32_t RegistryKeyFactory::addRef()
{
    return m_refs.increment();
}

int32_t RegistryKeyFactory::release()
{
    int32_t count = m_refs.decrement();
    if (count == 0)
        delete this;
    return count;
}

// The new key is unbound: its registry operations fail until the caller has run setRoot. The
// caller owns it.
QelStatus RegistryKeyFactory::createKey(RegistryKey** out)
{
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    RegistryKey* key = new (std::nothrow) RegistryKey;
    if (key == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    *out = key;
    return 0;
}

// key and lock go to the reader as given, without a null check here.
QelStatus RegistryKeyFactory::createReader(RegistryKey* key, CriticalSectionLock* lock,
                                           RegistryKeyReader** out)
{
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    RegistryKeyReader* reader = new (std::nothrow) RegistryKeyReader(key, lock);
    if (reader == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    *out = reader;
    return 0;
}

void registerListenerRegistryMaker(ListenerRegistryMaker maker)
{
    g_listenerRegistryMaker.store(maker, std::memory_order_release);
}

QelStatus RegistryKeyFactory::createListenerRegistry(ListenerSource** out, CountedObject* owner,
                                                     Logger* logger)
{
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    ListenerRegistryMaker maker = g_listenerRegistryMaker.load(std::memory_order_acquire);
    if (maker == nullptr)
        return QEL_E_NOT_AVAILABLE;
    return maker(out, owner, logger);
}

QelStatus acquireRegistryKeyFactory(RegistryKeyFactory** out)
{
    return g_registryKeyFactory.acquirePointer(out);
}

} // namespace qel
