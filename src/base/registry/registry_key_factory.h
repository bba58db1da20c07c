#pragma once
// RegistryKeyFactory: the module-wide maker of registry key objects and their readers, a shared
// instance created on first use and torn down at unload. Stateless; any thread.

#include "base/counted_ref.h"
#include "base/native/critical_section_lock.h"
#include "base/qel_status.h"
#include "base/registry/registry_key.h"
#include "base/registry/registry_key_reader.h"

#include <cstdint>

namespace qel {

// Defined by the listener registry, a layer above; the factory only passes them through.
class CountedObject;
class ListenerSource;
class Logger;

// Makes a listener registry (count 1) in out, keeping owner alive and borrowing logger.
using ListenerRegistryMaker = QelStatus (*)(ListenerSource** out, CountedObject* owner,
                                            Logger* logger);

// The listener registry's unit registers its maker here at load.
void registerListenerRegistryMaker(ListenerRegistryMaker maker);

class RegistryKeyFactory
{
public:
    // For SharedInstance: a new factory with count 1.
    [[nodiscard]] static QelStatus createInstance(RegistryKeyFactory** out);

    RegistryKeyFactory() = default;
    RegistryKeyFactory(const RegistryKeyFactory&) = delete;
    RegistryKeyFactory& operator=(const RegistryKeyFactory&) = delete;

    virtual ~RegistryKeyFactory() = default;
    virtual int32_t addRef();
    virtual int32_t release();
    // A new unbound key, owned by the caller; QEL_E_OUT_OF_MEMORY.
    [[nodiscard]] virtual QelStatus createKey(RegistryKey** out);
    // A new reader on key holding lock (count 1, owned by the caller); QEL_E_OUT_OF_MEMORY.
    [[nodiscard]] virtual QelStatus createReader(RegistryKey* key, CriticalSectionLock* lock,
                                                 RegistryKeyReader** out);
    // A new listener registry from the registered maker; QEL_E_NOT_AVAILABLE when none is
    // registered, else the maker's status (QEL_E_OUT_OF_MEMORY).
    [[nodiscard]] virtual QelStatus createListenerRegistry(ListenerSource** out,
                                                           CountedObject* owner, Logger* logger);

private:
    RefCount m_refs;
};

// The shared factory; the pointer stays valid until unload. QEL_E_OUT_OF_MEMORY when it cannot
// be made, QEL_E_NOT_AVAILABLE after the teardown.
[[nodiscard]] QelStatus acquireRegistryKeyFactory(RegistryKeyFactory** out);

} // namespace qel
