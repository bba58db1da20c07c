#include "base/registry/registry_key_reader.h"

#include "base/text/wide_string.h"

namespace qel {

RegistryKeyReader::RegistryKeyReader(RegistryKey* key, CriticalSectionLock* lock) : m_key(key)
{
    // m_lock is set only after enter, so the destructor leaves exactly what was entered.
    if (lock != nullptr && lock->isInitialized()) {
        lock->enter();
        m_lock = lock;
    }
}

RegistryKeyReader::~RegistryKeyReader()
{
    if (m_lock != nullptr)
        m_lock->leave();
}

int32_t RegistryKeyReader::addRef()
{
    return m_refs.increment();
}

int32_t RegistryKeyReader::release()
{
    int32_t count = m_refs.decrement();
    if (count == 0)
        delete this;
    return count;
}

bool RegistryKeyReader::valueExists(StringView name)
{
    return m_key != nullptr && m_key->valueExists(name);
}

QelStatus RegistryKeyReader::queryDword(uint32_t* out, StringView name)
{
    if (m_key == nullptr)
        return QEL_E_NOT_INITIALIZED;
    return m_key->queryDword(out, name);
}

QelStatus RegistryKeyReader::queryString(TextSink* out, StringView name)
{
    if (m_key == nullptr)
        return QEL_E_NOT_INITIALIZED;
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    // The text goes through a local string, so a failed query leaves the caller's sink untouched.
    WideString text;
    QelStatus status = m_key->queryString(&text, name);
    if (status < 0)
        return status;
    return sinkAssign(*out, text.view());
}

} // namespace qel
