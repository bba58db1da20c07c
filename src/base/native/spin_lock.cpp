/*
 * Implements waiting for a SpinLock and its guard: both acquire and release swap m_state between 0
 * and 1 atomically, and waiters sleep or pause between attempts.
 */
#include "base/native/spin_lock.h"

#include "nt/nt_sync.h"

namespace qel {

void SpinLock::acquire()
{
    while (__sync_val_compare_and_swap(&m_state, 0u, 1u) != 0u) {
        if (m_delay == kNoInterval) {
            // A delay call without an interval would wait forever rather than not at all.
            __builtin_ia32_pause();
        } else {
            LARGE_INTEGER interval;
            // Negative means relative, in 100 ns units: a delay of 5 gives -50000, that is 5 ms.
            interval.QuadPart = -static_cast<LONGLONG>(m_delay) * 10000;
            nt::ZwDelayExecution(FALSE, &interval);
        }
    }
}

void SpinLock::release()
{
    __sync_val_compare_and_swap(&m_state, 1u, 0u);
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
