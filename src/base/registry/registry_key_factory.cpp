/*
 * Hands out registry keys, readers and listener registries through a reference-counted factory
 * kept in one shared instance. Callers get the factory from acquireRegistryKeyFactory, and a
 * registered teardown function clears the shared instance. Listener registries come from a maker
 * function installed at run time, so that operation depends on registration having happened first.
 */
#include "base/registry/registry_key_factory.h"

#include "base/shared_instance.h"

#include <new>

namespace qel {
namespace {

SharedInstance<RegistryKeyFactory> g_registryKeyFactory;
ListenerRegistryMaker g_listenerRegistryMaker;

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
    return __atomic_add_fetch(&m_refs, 1, __ATOMIC_ACQ_REL);
}

int32_t RegistryKeyFactory::release()
{
    // Only the caller whose decrement yields 0 deletes. The count is held in a local because
    // m_refs may be gone once the decrement is done.
    int32_t count = __atomic_sub_fetch(&m_refs, 1, __ATOMIC_ACQ_REL);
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
    // The release store pairs with the acquire load in createListenerRegistry, so whatever was
    // written before registering is visible to a thread that sees the maker. Storing null makes
    // the operation unavailable again.
    __atomic_store_n(&g_listenerRegistryMaker, maker, __ATOMIC_RELEASE);
}

QelStatus RegistryKeyFactory::createListenerRegistry(ListenerSource** out, CountedObject* owner,
                                                     Logger* logger)
{
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    // Loaded once into a local, so a registration running at the same time cannot change the
    // pointer between the null check and the call.
    ListenerRegistryMaker maker = __atomic_load_n(&g_listenerRegistryMaker, __ATOMIC_ACQUIRE);
    if (maker == nullptr)
        return QEL_E_NOT_AVAILABLE;
    return maker(out, owner, logger);
}

QelStatus acquireRegistryKeyFactory(RegistryKeyFactory** out)
{
    return g_registryKeyFactory.acquirePointer(out);
}

} // namespace qel
