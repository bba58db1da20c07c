#include "base/native/spin_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qel {
namespace {

void hammer(SpinLock& lock, uint64_t& counter, int threads, int perThread)
{
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                SpinLockGuard guard(lock);
                // A plain read-modify-write that loses updates without the lock.
                uint64_t value = counter;
                counter = value + 1;
            }
        });
    }
    for (std::thread& w : workers)
        w.join();
}

TEST(SpinLock, GuardsAPlainCounterUnderEightThreads)
{
    struct Row
    {
        const char* name;
        uint32_t delay;
    };
    const Row rows[] = {{"zero delay", 0}, {"no interval", SpinLock::kNoInterval}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SpinLock lock(row.delay);
        uint64_t counter = 0;
        hammer(lock, counter, 8, 20000);
        EXPECT_EQ(counter, 8u * 20000u);
    }
}

TEST(SpinLockGuard, MovesToAnotherLockAndReleasesBoth)
{
    SpinLock first;
    SpinLock second;
    {
        SpinLockGuard guard(first);
        guard.acquire(second);
        // The first lock is free again, the second held.
        first.acquire();
        first.release();
        std::thread other([&] { SpinLockGuard inner(second); });
        guard.release();
        other.join();
        guard.release();
    }
    SpinLockGuard again(second);
}

} // namespace
} // namespace qel
