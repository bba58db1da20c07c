#pragma once
// SpinLock: a lock for module-wide state touched briefly; zero-initialised storage is a free lock
// that yields (a zero-length delay) between attempts. Never hold one across a wait on another
// thread.

#include <atomic>
#include <cstdint>

namespace qel {

class SpinLock
{
public:
    constexpr SpinLock() = default;
    // delayMs: milliseconds between attempts; kNoInterval retries at once, without a delay call.
    constexpr explicit SpinLock(uint32_t delayMs) : m_delay(delayMs) {}
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    static constexpr uint32_t kNoInterval = 0xFFFFFFFFu;

    void acquire();
    void release();

private:
    std::atomic<uint32_t> m_state{0};
    uint32_t m_delay = 0;
};

// Holds at most one SpinLock; moving to another lock takes the new one before releasing the old.
class SpinLockGuard
{
public:
    SpinLockGuard() = default;
    explicit SpinLockGuard(SpinLock& lock) { acquire(lock); }
    ~SpinLockGuard() { release(); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

    void acquire(SpinLock& lock);
    void release();

private:
    SpinLock* m_lock = nullptr;
    bool m_held = false;
};

} // namespace qel
