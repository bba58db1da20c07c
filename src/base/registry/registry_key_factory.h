#pragma once
// RegistryKeyFactory: the module-wide maker of registry key objects and their readers, a shared
// instance created on first use and torn down at unload. Stateless; any thread.

#include "base/native/critical_section_lock.h"
#include "base/qel_status.h"
#include "base/registry/registry_key.h"
#include "base/registry/registry_key_reader.h"

#include <cstdint>

namespace qel {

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
    // The third operation, which makes a listener registry, is declared by that unit.

private:
    int32_t m_refs = 1;
};

// The shared factory; the pointer stays valid until unload. QEL_E_OUT_OF_MEMORY when it cannot
// be made, QEL_E_NOT_AVAILABLE after the teardown.
[[nodiscard]] QelStatus acquireRegistryKeyFactory(RegistryKeyFactory** out);

} // namespace qel
