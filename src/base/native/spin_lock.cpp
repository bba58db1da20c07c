#include "base/native/spin_lock.h"

#include "nt/nt_sync.h"

namespace qel {

void SpinLock::acquire()
{
    for (uint32_t free = 0; !m_state.compare_exchange_strong(free, 1u, std::memory_order_acquire,
                                                             std::memory_order_relaxed);
         free = 0) {
        if (m_delay == kNoInterval) {
            // A delay call without an interval would wait forever rather than not at all.
            __builtin_ia32_pause();
        } else {
            LARGE_INTEGER interval;
            interval.QuadPart = -static_cast<LONGLONG>(m_delay) * 10000;
            nt::ZwDelayExecution(FALSE, &interval);
        }
    }
}

void SpinLock::release()
{
    uint32_t held = 1;
    (void)m_state.compare_exchange_strong(held, 0u, std::memory_order_release,
                                          std::memory_order_relaxed);
}

void SpinLockGuard::acquire(SpinLock& lock)
{
    lock.acquire();
    if (m_held && m_lock != nullptr)
        m_lock->release();
    m_lock = &lock;
    m_held = true;
}

void SpinLockGuard::release()
{
    if (m_held && m_lock != nullptr) {
        m_lock->release();
        m_held = false;
    }
}

} // namespace qel
