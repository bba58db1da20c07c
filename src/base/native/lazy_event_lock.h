#pragma once
// LazyEventLock: a lock for rare, possibly long work (a first load) that owns no kernel object
// while nobody waits. Zero-initialised storage is a free lock. The first thread that finds it
// held creates an auto-reset event and installs it in the state word; release hands the lock
// straight to one waiter through that event, and the last user closes it again.

#include "base/qel_status.h"

#include <atomic>
#include <cstdint>

namespace qel {

class LazyEventLock
{
public:
    constexpr LazyEventLock() = default;
    LazyEventLock(const LazyEventLock&) = delete;
    LazyEventLock& operator=(const LazyEventLock&) = delete;

    // Takes the lock, waiting without time limit while another thread holds it. 0 when held;
    // a failure (no event could be created, the wait failed) means the lock is not held and
    // release must not be called.
    [[nodiscard]] QelStatus acquire();
    // Only after a successful acquire, on any thread.
    void release();

    // State bits: held, a thread waits (or is about to), and the event survives the last
    // user (never set here). Bits 2 to 62 hold the event handle, a multiple of 4.
    static constexpr uint64_t kHeld = 0x1;
    static constexpr uint64_t kWaiting = 0x2;
    static constexpr uint64_t kKeepEvent = 0x8000000000000000ull;
    static constexpr uint64_t kEventMask = ~(kHeld | kWaiting | kKeepEvent);

    int32_t users() const { return m_users.load(std::memory_order_seq_cst); }
    uint64_t state() const { return m_state.load(std::memory_order_seq_cst); }

private:
    bool exchangeState(uint64_t& expected, uint64_t desired);

    std::atomic<int32_t> m_users{0};
    std::atomic<uint64_t> m_state{0};
};

// Tests only: called by every release right after it has counted itself out, before it reads
// the state, so that a test can make another thread arrive exactly there. Null by default.
using LazyEventLockReleaseProbe = void (*)(LazyEventLock* lock, int32_t remaining);
void setLazyEventLockReleaseProbe(LazyEventLockReleaseProbe probe);

} // namespace qel
