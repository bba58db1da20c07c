#include "base/native/lazy_event_lock.h"

#include "support/handle_count.h"
#include "support/joining_thread.h"
#include "support/test_event.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <vector>

namespace qel {
namespace {

constexpr DWORD kWaitMs = 20000;

// Polls a condition another thread brings about; bounded so that a fault fails the test.
HANDLE eventOf(uint64_t state)
{
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(state & LazyEventLock::kEventMask));
}

template <typename Condition> bool eventually(Condition condition)
{
    const ULONGLONG deadline = GetTickCount64() + kWaitMs;
    while (!condition()) {
        if (GetTickCount64() > deadline)
            return false;
        Sleep(1);
    }
    return true;
}

TEST(LazyEventLock, AnUncontendedLockCreatesNoEventAndEndsFree)
{
    LazyEventLock lock;
    const ULONG handles = test::openHandleCount();
    ASSERT_EQ(lock.acquire(), 0);
    EXPECT_EQ(lock.state(), LazyEventLock::kHeld);
    EXPECT_EQ(lock.users(), 1);
    lock.release();
    EXPECT_EQ(lock.state(), 0u);
    EXPECT_EQ(lock.users(), 0);
    EXPECT_EQ(test::openHandleCount(), handles);
}

TEST(LazyEventLock, AWaiterInstallsAnEventAndIsHandedTheLock)
{
    test::Watchdog watchdog("a hand-over between two threads", 60000);
    LazyEventLock lock;
    ASSERT_EQ(lock.acquire(), 0);

    std::atomic<bool> entered{false};
    test::TestEvent releaseWaiter;
    test::JoiningThread waiter([&] {
        if (lock.acquire() != 0)
            return;
        entered = true;
        releaseWaiter.wait();
        lock.release();
    });

    ASSERT_TRUE(eventually([&] { return (lock.state() & LazyEventLock::kWaiting) != 0; }));
    const uint64_t waiting = lock.state();
    EXPECT_NE(waiting & LazyEventLock::kHeld, 0u);
    ASSERT_NE(waiting & LazyEventLock::kEventMask, 0u) << "no event installed";
    HANDLE event = test::duplicateHandle(eventOf(waiting));
    EXPECT_EQ(test::objectHandleCount(event), 2u);
    EXPECT_EQ(lock.users(), 2);
    EXPECT_FALSE(entered.load());

    lock.release();
    EXPECT_TRUE(eventually([&] { return entered.load(); }));
    // Handed over, not freed: the waiter holds it with the same event.
    EXPECT_EQ(lock.state(), waiting);
    EXPECT_EQ(lock.users(), 1);

    releaseWaiter.set();
    waiter.join();
    EXPECT_EQ(lock.state(), 0u);
    EXPECT_EQ(lock.users(), 0);
    EXPECT_EQ(test::objectHandleCount(event), 1u) << "the lock did not close its event";
    CloseHandle(event);
}

struct ArrivalProbe
{
    LazyEventLock* target = nullptr;
    std::atomic<bool> fired{false};
    std::atomic<bool> entered{false};
    test::JoiningThread arrival;
};
ArrivalProbe* g_probe = nullptr;

// Runs on the releasing thread between its count and its look at the state.
void arriveNow(LazyEventLock* lock, int32_t remaining)
{
    ArrivalProbe* probe = g_probe;
    if (probe == nullptr || lock != probe->target || remaining != 0 || probe->fired.exchange(true))
        return;
    probe->arrival = test::JoiningThread([probe] {
        if (probe->target->acquire() != 0)
            return;
        probe->entered = true;
        probe->target->release();
    });
    (void)eventually([&] { return lock->users() == 1; });
}

// After a hand-over the waiting bit stays set. When its holder, the last user, leaves just as
// another thread arrives, that thread must be handed the lock; a release that keeps the count
// it read first sees nobody to hand over to and spins for ever.
TEST(LazyEventLock, AThreadArrivingAsTheLastHolderLeavesIsHandedTheLock)
{
    test::Watchdog watchdog("a release racing an arrival", 60000);
    LazyEventLock lock;
    ASSERT_EQ(lock.acquire(), 0);
    test::TestEvent leave;
    std::atomic<bool> holding{false};
    test::JoiningThread holder([&] {
        if (lock.acquire() != 0)
            return;
        holding = true;
        leave.wait();
        lock.release();
    });
    ASSERT_TRUE(eventually([&] { return (lock.state() & LazyEventLock::kWaiting) != 0; }));
    HANDLE event = test::duplicateHandle(eventOf(lock.state()));
    lock.release();
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    ASSERT_NE(lock.state() & LazyEventLock::kWaiting, 0u);
    ASSERT_EQ(lock.users(), 1);

    ArrivalProbe probe;
    probe.target = &lock;
    g_probe = &probe;
    setLazyEventLockReleaseProbe(arriveNow);
    leave.set();
    holder.join();
    ASSERT_TRUE(probe.fired.load());
    probe.arrival.join();
    setLazyEventLockReleaseProbe(nullptr);
    g_probe = nullptr;

    EXPECT_TRUE(probe.entered.load());
    EXPECT_EQ(lock.state(), 0u);
    EXPECT_EQ(lock.users(), 0);
    EXPECT_EQ(test::objectHandleCount(event), 1u) << "the lock did not close its event";
    CloseHandle(event);
}

// Eight threads take the lock in turn many times. Every acquire must return holding the lock
// alone; a release that never hands over (or spins) ends the run through the watchdog.
struct ContentionResult
{
    int failures = 0;
    int overlaps = 0;
    int acquired = 0;
    int heldWithWaiters = 0;
};

ContentionResult contend(LazyEventLock& lock, int threadCount, int rounds)
{
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> failures{0};
    std::atomic<int> acquired{0};
    std::atomic<int> heldWithWaiters{0};
    test::TestEvent start;
    std::vector<test::JoiningThread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            start.wait(kWaitMs);
            for (int round = 0; round < rounds; ++round) {
                if (lock.acquire() != 0) {
                    ++failures;
                    continue;
                }
                if (inside.fetch_add(1) != 0)
                    ++overlaps;
                ++acquired;
                if ((lock.state() & LazyEventLock::kWaiting) != 0)
                    ++heldWithWaiters;
                // Give the others a chance to queue up behind this holder.
                if ((round + t) % 4 == 0)
                    SwitchToThread();
                inside.fetch_sub(1);
                lock.release();
            }
        });
    }
    // A first holder that keeps the lock until another thread queues behind it makes the
    // contention certain, however the scheduler runs the threads; a loaded machine may
    // otherwise run them one after another.
    if (lock.acquire() != 0)
        ++failures;
    start.set();
    bool queued = false;
    for (ULONGLONG deadline = GetTickCount64() + kWaitMs; !queued && GetTickCount64() < deadline;
         Sleep(1))
        queued = (lock.state() & LazyEventLock::kWaiting) != 0;
    if (queued)
        ++heldWithWaiters;
    lock.release();
    for (test::JoiningThread& thread : threads)
        thread.join();
    return {failures.load(), overlaps.load(), acquired.load(), heldWithWaiters.load()};
}

TEST(LazyEventLock, EightContendingThreadsAreEachHandedTheLock)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    test::Watchdog watchdog("eight threads contending for a lazy event lock", 120000);
    LazyEventLock lock;
    ContentionResult result = contend(lock, kThreads, kRounds);
    EXPECT_EQ(result.failures, 0);
    EXPECT_EQ(result.overlaps, 0);
    EXPECT_EQ(result.acquired, kThreads * kRounds);
    EXPECT_GT(result.heldWithWaiters, 0) << "the threads never queued behind one another";
    EXPECT_EQ(lock.state(), 0u);
    EXPECT_EQ(lock.users(), 0);
}

} // namespace
} // namespace qel
