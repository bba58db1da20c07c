#pragma once
// RegistryKeyReader: a counted read-only view of a RegistryKey that holds its owner's lock
// from creation until the last release, so the owner cannot move or close the key meanwhile.
// The key must outlive the reader. Counts change atomically; reads run on the holder's thread.

#include "base/counted_ref.h"
#include "base/native/critical_section_lock.h"
#include "base/qel_status.h"
#include "base/registry/registry_key.h"
#include "base/text/string_view.h"
#include "base/text/text_sink.h"

#include <cstdint>

namespace qel {

class RegistryKeyReader
{
public:
    // Enters lock (when given and usable; otherwise the reader holds none). Count 1.
    RegistryKeyReader(RegistryKey* key, CriticalSectionLock* lock);
    RegistryKeyReader(const RegistryKeyReader&) = delete;
    RegistryKeyReader& operator=(const RegistryKeyReader&) = delete;

    // Slot 0: leaves the lock if held.
    virtual ~RegistryKeyReader();
    // Slots 1, 2: the new count; release destroys the reader at 0.
    virtual int32_t addRef();
    virtual int32_t release();
    // Slots 3-5 read through the key.
    virtual bool valueExists(StringView name);
    [[nodiscard]] virtual QelStatus queryDword(uint32_t* out, StringView name);
    [[nodiscard]] virtual QelStatus queryString(TextSink* out, StringView name);

    bool holdsLock() const { return m_lock != nullptr; }

private:
    RefCount m_refs;
    CriticalSectionLock* m_lock = nullptr;
    RegistryKey* m_key;
};

} // namespace qel
