#include "base/registry/registry_change_watch.h"

#include "base/native/kernel_handle.h"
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

QelStatus RegistryChangeWatch::start(const ChangeSink& sink, KernelHandle notifyKey, bool subtree)
{
    if (sink.kind > 1 || sink.table == nullptr || sink.table->takeOver == nullptr)
        return sink.kind > 1 ? QEL_E_NOT_SUPPORTED : QEL_E_INVALID_ARGUMENT;
    auto* watch = new (std::nothrow) RegistryChangeWatch;
    if (watch == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    // Created signalled: a watch whose request never started has nothing left to wait for.
    QelStatus status = watch->m_event.create(true, true);
    if (status >= 0)
        status = watch->m_registration.registerHandle(&watch->m_event, false);
    // The watch owns the key from here; its destruction closes it.
    if (status >= 0)
        status = watch->m_key.attach(std::move(notifyKey));
    if (status >= 0)
        status = watch->arm(subtree);
    if (status < 0) {
        watch->destroy();
        return status;
    }
    status = sink.table->takeOver(watch, sink.context);
    if (status < 0) {
        watch->destroy();
        return status;
    }
    return 0;
}

QelStatus RegistryChangeWatch::arm(bool subtree)
{
    m_watchSubtree = subtree ? 1 : 0;
    nt::NtStatus status = nt::ZwNotifyChangeKey(m_key.get(), m_event.get(), nullptr, nullptr,
                                                &m_ioStatus, nt::kRegNotifyAll,
                                                subtree ? TRUE : FALSE, nullptr, 0, TRUE);
    if (status < 0) {
        // No request is pending on it: nothing is left to wait for before it goes.
        (void)m_key.close();
        return statusFromNtStatus(status);
    }
    return 0;
}

QelStatus RegistryChangeWatch::rearm()
{
    if (!m_key.isOwned())
        return QEL_E_INVALID_HANDLE;
    // A key that cannot be re-armed is closed: it will never report again.
    return arm(m_watchSubtree != 0);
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
    KernelHandle notifyKey;
    status = ref()->openCurrent(nt::kKeyNotify, notifyKey.out());
    if (status < 0)
        return status;
    return RegistryChangeWatch::start(sink, std::move(notifyKey), subtree != 0);
}

void RegistryChangeWatch::disarm()
{
    if (!m_key.isOwned())
        return;
    m_key.discard();
    // Closing ends a pending request; the system may still write the status block until the
    // event is signalled.
    (void)nt::ZwWaitForSingleObject(m_event.get(), FALSE, nullptr);
}

} // namespace qel
