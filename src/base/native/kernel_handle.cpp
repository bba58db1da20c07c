#include "base/native/kernel_handle.h"

#include "nt/nt_sync.h"
#include "nt/nt_system.h"

#include <utility>

namespace qel {

KernelHandle::~KernelHandle()
{
    if (isOwned())
        (void)nt::ZwClose(m_handle);
}

KernelHandle::KernelHandle(KernelHandle&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)),
      m_kind(std::exchange(other.m_kind, HandleKind::None))
{
}

KernelHandle& KernelHandle::operator=(KernelHandle&& other) noexcept
{
    if (this != &other) {
        if (isOwned())
            (void)nt::ZwClose(m_handle);
        m_handle = std::exchange(other.m_handle, nullptr);
        m_kind = std::exchange(other.m_kind, HandleKind::None);
    }
    return *this;
}

QelStatus KernelHandle::close()
{
    switch (kind()) {
    case HandleKind::Owned: {
        nt::NtStatus status = nt::ZwClose(m_handle);
        if (status < 0)
            return statusFromNtStatus(status);
        setRaw(nullptr, HandleKind::None);
        return 0;
    }
    case HandleKind::None:
    case HandleKind::Alias:
    case HandleKind::Custom:
        setRaw(nullptr, HandleKind::None);
        return 0;
    default:
        return QEL_E_NOT_SUPPORTED;
    }
}

QelStatus KernelHandle::wait(uint32_t ms)
{
    // Followed here rather than by recursion, so a cycle of aliases ends in a status.
    KernelHandle* target = const_cast<KernelHandle*>(resolveAlias());
    if (target->kind() == HandleKind::Alias)
        return QEL_E_TOO_MANY_LINKS;
    LARGE_INTEGER interval;
    LARGE_INTEGER* timeout = nullptr;
    if (ms != kInfinite) {
        interval.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
        timeout = &interval;
    }
    switch (target->kind()) {
    case HandleKind::None:
        return 0;
    case HandleKind::Owned: {
        nt::NtStatus status = nt::ZwWaitForSingleObject(target->m_handle, FALSE, timeout);
        if (status == nt::kStatusWait0)
            return 0;
        if (status == nt::kStatusAbandonedWait0)
            return QEL_I_ABANDONED;
        if (status == nt::kStatusTimeout)
            return QEL_W_TIMEOUT;
        return statusFromNtStatus(status);
    }
    case HandleKind::Custom:
        return static_cast<CustomWaitable*>(target->m_handle)->wait(ms, timeout, target);
    default:
        return QEL_E_NOT_SUPPORTED;
    }
}

QelStatus KernelHandle::attach(HANDLE handle)
{
    QelStatus status = close();
    if (status < 0)
        return status;
    if (handle != nullptr)
        setRaw(handle, HandleKind::Owned);
    return 0;
}

QelStatus KernelHandle::attach(KernelHandle&& handle)
{
    if (&handle == this)
        return 0;
    if (!handle.isOwned())
        return QEL_E_INVALID_HANDLE;
    QelStatus status = attach(handle.get());
    if (status >= 0)
        (void)handle.detach();
    return status;
}

QelStatus KernelHandle::attachAlias(KernelHandle* other)
{
    QelStatus status = close();
    if (status < 0)
        return status;
    if (other != nullptr)
        setRaw(other, HandleKind::Alias);
    return 0;
}

QelStatus KernelHandle::attachCustom(CustomWaitable* object)
{
    QelStatus status = close();
    if (status < 0)
        return status;
    if (object != nullptr)
        setRaw(object, HandleKind::Custom);
    return 0;
}

HANDLE KernelHandle::detach()
{
    HANDLE handle = get();
    setRaw(nullptr, HandleKind::None);
    return handle;
}

void KernelHandle::discard()
{
    if (close() < 0)
        (void)detach();
}

HANDLE* KernelHandle::out()
{
    discard();
    setRaw(nullptr, HandleKind::Owned);
    return &m_handle;
}

const KernelHandle* KernelHandle::resolveAlias() const
{
    const KernelHandle* current = this;
    // A chain longer than this is a cycle: stop at an alias rather than loop forever.
    for (int hops = 0; current->kind() == HandleKind::Alias && current->m_handle != nullptr &&
                       hops < kMaxAliasHops;
         ++hops)
        current = static_cast<const KernelHandle*>(current->m_handle);
    return current;
}

QelStatus KernelHandle::duplicateTo(KernelHandle* out) const
{
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    if (!isOwned())
        return QEL_E_INVALID_HANDLE;
    KernelHandle copy;
    nt::NtStatus status =
        nt::ZwDuplicateObject(nt::currentProcess(), m_handle, nt::currentProcess(), copy.out(), 0,
                              0, nt::kDuplicateSameAccess);
    if (status < 0)
        return statusFromNtStatus(status);
    return out->attach(std::move(copy));
}

CustomWaitable* KernelHandle::customWaitable() const
{
    return kind() == HandleKind::Custom ? static_cast<CustomWaitable*>(m_handle) : nullptr;
}

HANDLE KernelHandle::nativeValue() const
{
    return isOwned() ? m_handle : reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}

QelStatus Event::create(bool manualReset, bool initialState)
{
    KernelHandle handle;
    nt::NtStatus status = nt::ZwCreateEvent(handle.out(), nt::kEventAllAccess, nullptr,
                                            manualReset ? nt::EventType::Notification
                                                        : nt::EventType::Synchronization,
                                            initialState ? TRUE : FALSE);
    if (status < 0)
        return statusFromNtStatus(status);
    return attach(std::move(handle));
}

QelStatus Event::set()
{
    nt::NtStatus status = nt::ZwSetEvent(nativeValue(), nullptr);
    return status < 0 ? statusFromNtStatus(status) : 0;
}

QelStatus Event::reset()
{
    nt::NtStatus status = nt::ZwResetEvent(nativeValue(), nullptr);
    return status < 0 ? statusFromNtStatus(status) : 0;
}

} // namespace qel
