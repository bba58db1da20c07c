#include "base/registry/registry_change_watch.h"

#include "base/native/scoped_handle.h"
#include "base/registry/registry_key.h"
#include "nt/nt_notify.h"
#include "nt/nt_sync.h"

#include <new>
#include <utility>

namespace qel {

void* RegistryChangeWatch::castTo(uint32_t id, uint32_t version, uint32_t* known)
{
    if (known != nullptr)
        *known = id == kInterfaceId ? 1 : 0;
    return id == kInterfaceId && version < 2 ? this : nullptr;
}

void RegistryChangeWatch::destroy()
{
    disarm();
    m_registration.reset();
    (void)m_event.close();
    delete this;
}

WaitRegistration* RegistryChangeWatch::waitRegistration()
{
    return &m_registration;
}

QelStatus RegistryChangeWatch::start(const ChangeSink& sink, HANDLE notifyKey, bool subtree)
{
    ScopedHandle key(notifyKey);
    if (sink.kind > 1 || sink.table == nullptr || sink.table->takeOver == nullptr)
        return sink.kind > 1 ? QEL_E_NOT_SUPPORTED : QEL_E_INVALID_ARGUMENT;
    auto* watch = new (std::nothrow) RegistryChangeWatch;
    if (watch == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    // Created signalled: a watch whose request never started has nothing left to wait for.
    QelStatus status = watch->m_event.create(true, true);
    if (status >= 0)
        status = watch->m_registration.registerHandle(&watch->m_event, false);
    if (status >= 0)
        status = watch->arm(key.get(), subtree);
    if (status < 0) {
        watch->destroy();
        return status;
    }
    // The watch owns the key from here; its destruction closes it.
    (void)key.release();
    status = sink.table->takeOver(watch, sink.context);
    if (status < 0) {
        watch->destroy();
        return status;
    }
    return 0;
}

QelStatus RegistryChangeWatch::arm(HANDLE key, bool subtree)
{
    m_keyHandle = key;
    m_watchSubtree = subtree ? 1 : 0;
    nt::NtStatus status =
        nt::ZwNotifyChangeKey(key, m_event.get(), nullptr, nullptr, &m_ioStatus, nt::kRegNotifyAll,
                              subtree ? TRUE : FALSE, nullptr, 0, TRUE);
    if (status < 0) {
        m_keyHandle = nullptr;
        return statusFromNtStatus(status);
    }
    return 0;
}

QelStatus RegistryChangeWatch::rearm()
{
    if (m_keyHandle == nullptr)
        return QEL_E_INVALID_HANDLE;
    // A key that cannot be re-armed is closed: it will never report again.
    ScopedHandle key(std::exchange(m_keyHandle, nullptr));
    QelStatus status = arm(key.get(), m_watchSubtree != 0);
    if (status >= 0)
        (void)key.release();
    return status;
}

QelStatus RegistryKey::watch(const ChangeSink& sink, int32_t subtree, uint64_t)
{
    if (sink.kind > 1)
        return QEL_E_NOT_SUPPORTED;
    if (!isBound() || ref() == nullptr)
        return QEL_E_NOT_INITIALIZED;
    QelStatus status = ref()->ensureNode();
    if (status < 0)
        return status;
    // A handle of the watch's own, so it goes on reporting for this location whatever the key
    // object does next.
    HANDLE notifyKey = nullptr;
    status = ref()->openCurrent(nt::kKeyNotify, &notifyKey);
    if (status < 0)
        return status;
    return RegistryChangeWatch::start(sink, notifyKey, subtree != 0);
}

void RegistryChangeWatch::disarm()
{
    if (m_keyHandle == nullptr)
        return;
    (void)nt::ZwClose(m_keyHandle);
    m_keyHandle = nullptr;
    // Closing ends a pending request; the system may still write the status block until the
    // event is signalled.
    (void)nt::ZwWaitForSingleObject(m_event.get(), FALSE, nullptr);
}

} // namespace qel
