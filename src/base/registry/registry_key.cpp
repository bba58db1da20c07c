#include "base/registry/registry_key.h"

#include <new>

namespace qel {

// The ref closes its key as it goes.
RegistryKey::~RegistryKey() = default;

// The gate that makes dereferencing m_ref valid: callers must return on a negative status before
// touching it. It is not a plain check, since ensureNode runs on each call and its failure becomes
// the caller's result.
QelStatus RegistryKey::ready()
{
    if (m_bound == 0 || m_ref == nullptr)
        return QEL_E_NOT_INITIALIZED;
    return m_ref->ensureNode();
}

QelStatus RegistryKey::setRoot(uint32_t root)
{
    if (m_bound != 0)
        return QEL_E_INVALID_OPERATION;
    m_ref.reset(new (std::nothrow) RegistryKeyRef(root));
    if (m_ref == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    m_bound = 1;
    return 0;
}

bool RegistryKey::is64BitSystem()
{
    // The qualification is needed: an unqualified call would find this member first and recurse
    // without end.
    return qel::is64BitSystem();
}

QelStatus RegistryKey::setView(const int32_t* view)
{
    QelStatus status = ready();
    if (status < 0)
        return status;
    if (view == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    return m_ref->setView(*view);
}

bool RegistryKey::keyExists(StringView path)
{
    // A failure in ready also reads as false, so false does not prove that the key is absent. The
    // short circuit keeps m_ref from being used while null.
    return ready() >= 0 && m_ref->keyExists(path);
}

bool RegistryKey::valueExists(StringView name)
{
    return ready() >= 0 && m_ref->valueExists(name);
}

QelStatus RegistryKey::open(StringView path)
{
    QelStatus status = ready();
    return status < 0 ? status : m_ref->open(path);
}

QelStatus RegistryKey::openOrCreate(StringView path, uint64_t)
{
    QelStatus status = ready();
    return status < 0 ? status : m_ref->openOrCreate(path);
}

QelStatus RegistryKey::deleteKey(StringView path, uint8_t recursive)
{
    QelStatus status = ready();
    return status < 0 ? status : m_ref->deleteKey(path, recursive != 0);
}

QelStatus RegistryKey::deleteValue(StringView name)
{
    QelStatus status = ready();
    return status < 0 ? status : m_ref->deleteValue(name);
}

// Goes through ready, so it can fail before the ref is closed; the destructor closes the ref
// directly instead. The key stays bound afterwards, and setRoot still refuses.
QelStatus RegistryKey::close()
{
    QelStatus status = ready();
    if (status < 0)
        return status;
    m_ref->close();
    return 0;
}

QelStatus RegistryKey::queryDword(uint32_t* out, StringView name)
{
    QelStatus status = ready();
    if (status < 0)
        return status;
    // Checked after ready, so an unbound key reports QEL_E_NOT_INITIALIZED even when out is null.
    // The check must precede the dereference that forms the reference argument.
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    return m_ref->queryDword(*out, name);
}

QelStatus RegistryKey::queryString(WideString* out, StringView name)
{
    QelStatus status = ready();
    if (status < 0)
        return status;
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    return m_ref->queryString(*out, name);
}

QelStatus RegistryKey::setString(StringView text, StringView name)
{
    QelStatus status = ready();
    return status < 0 ? status : m_ref->setString(text, name);
}

QelStatus RegistryKey::setDword(uint32_t value, StringView name, uint8_t bigEndian)
{
    QelStatus status = ready();
    return status < 0 ? status : m_ref->setDword(value, name, bigEndian != 0);
}

// Skips ready on purpose of a pure query: asking does not trigger ensureNode.
bool RegistryKey::isOpen()
{
    return m_bound != 0 && m_ref != nullptr && m_ref->isOpen();
}

} // namespace qel
