#pragma once
// CriticalSectionLock: an operating-system critical section for locks held longer than a few
// instructions. Recursive on the owning thread, as critical sections are.

#include <windows.h>

namespace qel {

class CriticalSectionLock
{
public:
    CriticalSectionLock() { initialize(); }
    ~CriticalSectionLock() { destroy(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

    // A failed initialisation leaves the lock unusable; isInitialized tells.
    void initialize();
    void destroy();
    bool isInitialized() const { return m_initialized; }

    void enter();
    void leave();

private:
    RTL_CRITICAL_SECTION m_section{};
    bool m_initialized = false;
};

class CriticalSectionGuard
{
public:
    explicit CriticalSectionGuard(CriticalSectionLock& lock) : m_lock(&lock) { m_lock->enter(); }
    ~CriticalSectionGuard() { release(); }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

    void release()
    {
        if (m_lock != nullptr) {
            m_lock->leave();
            m_lock = nullptr;
        }
    }

private:
    CriticalSectionLock* m_lock;
};

} // namespace qel
