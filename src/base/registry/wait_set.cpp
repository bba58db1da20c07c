#include "base/registry/wait_set.h"

#include "nt/nt_loader.h"

#include <new>

namespace qel {

void* WaitRegistration::castTo(uint32_t id, uint32_t version, uint32_t* known)
{
    if (known != nullptr)
        *known = id == kInterfaceId ? 1 : 0;
    // Version 2 or higher gets null although known is set to 1 for the id.
    return id == kInterfaceId && version < 2 ? this : nullptr;
}

QelStatus WaitRegistration::handBack()
{
    reset();
    return 0;
}

uint32_t WaitRegistration::kind() const
{
    if (m_handle == nullptr)
        return 0;
    switch (m_handle->resolveAlias()->kind()) {
    case HandleKind::Owned:
        return kRegisteredHandle;
    case HandleKind::Custom:
        return kRegisteredCustom;
    default:
        return kRegisteredNothing;
    }
}

void* WaitRegistration::object() const
{
    if (m_handle == nullptr)
        return nullptr;
    const KernelHandle* target = m_handle->resolveAlias();
    if (target->isOwned())
        return target->get();
    return target->customWaitable();
}

bool WaitRegistration::borrowed() const
{
    return m_handle != nullptr && !m_handle->resolveAlias()->isOwned();
}

QelStatus WaitRegistration::registerHandle(KernelHandle* handle, bool owned)
{
    if (handle != nullptr) {
        HandleKind kind = handle->resolveAlias()->kind();
        if (kind == HandleKind::Alias || kind > HandleKind::ForeignLast)
            return QEL_E_NOT_SUPPORTED;
    }
    reset();
    m_handle = handle;
    if (owned)
        m_owned.reset(handle);
    return 0;
}

void WaitRegistration::reset()
{
    m_owned.reset();
    m_handle = nullptr;
}

WaitSet::~WaitSet()
{
    if (m_waitLibrary != nullptr)
        (void)nt::LdrUnloadDll(m_waitLibrary);
}

QelStatus WaitSet::addHandle(KernelHandle* handle)
{
    if (handle == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    return m_handles.pushBack(handle);
}

QelStatus WaitSet::addRegistration(WaitRegistration* registration)
{
    if (registration == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    return m_registrations.pushBack(registration);
}

void WaitSet::clear()
{
    m_handles.clear();
    m_registrations.clear();
}

QelStatus waitAny(const WaitSet& set, WaitResult* out)
{
    return waitAnyFor(set, INFINITE, out);
}

QelStatus waitAnyFor(const WaitSet& set, uint32_t timeoutMs, WaitResult* out)
{
    size_t count = set.memberCount();
    if (count == 0)
        return QEL_W_NOTHING_TO_WAIT_FOR;
    if (count > WaitSet::kMaxMembers)
        return QEL_E_TOO_MANY;

    std::unique_ptr<HANDLE[]> handles(new (std::nothrow) HANDLE[count]);
    if (!handles)
        return QEL_E_OUT_OF_MEMORY;
    size_t filled = 0;
    for (size_t i = 0; i < set.handleCount(); ++i) {
        const KernelHandle* target = set.handleAt(i)->resolveAlias();
        if (!target->isOwned())
            return QEL_E_INVALID_ARGUMENT;
        handles[filled++] = target->get();
    }
    for (size_t i = 0; i < set.registrationCount(); ++i) {
        const WaitRegistration* registration = set.registrationAt(i);
        if (registration->kind() != WaitRegistration::kRegisteredHandle)
            return QEL_E_INVALID_ARGUMENT;
        handles[filled++] = registration->object();
    }

    DWORD result =
        WaitForMultipleObjectsEx(static_cast<DWORD>(count), handles.get(), FALSE, timeoutMs, FALSE);
    DWORD lastError = result == WAIT_FAILED ? GetLastError() : 0;
    handles.reset();

    QelStatus status;
    size_t index;
    if (result < WAIT_OBJECT_0 + count) {
        index = result - WAIT_OBJECT_0;
        status = 0;
    } else if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count) {
        index = result - WAIT_ABANDONED_0;
        status = QEL_I_ABANDONED;
    } else if (result == WAIT_TIMEOUT) {
        return QEL_W_TIMEOUT;
    } else if (result == WAIT_IO_COMPLETION) {
        return QEL_I_INTERRUPTED;
    } else {
        return lastError != 0 ? statusFromWin32Error(lastError) : QEL_E_UNEXPECTED;
    }
    if (out != nullptr) {
        if (index < set.handleCount()) {
            out->member = set.handleAt(index);
            out->source = WaitSource::Handle;
        } else {
            out->member = set.registrationAt(index - set.handleCount());
            out->source = WaitSource::Registration;
        }
    }
    return status;
}

} // namespace qel
