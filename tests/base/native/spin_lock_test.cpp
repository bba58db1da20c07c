#include "base/native/spin_lock.h"

#include "support/joining_thread.h"
#include "support/test_event.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <vector>

namespace qel {
namespace {

constexpr DWORD kLongMs = 10000;
// Long enough for a thread that is not blocked to take a free lock; waiting this long and seeing
// nothing never fails a correct lock, however busy the machine.
constexpr DWORD kBlockedMs = 200;

struct Contention
{
    uint64_t counter = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
};

// Every thread starts at once and spins as hard as it can, so that releases meet several
// waiters that all see the lock free at the same moment.
void hammer(SpinLock& lock, Contention& contention, int threads, int perThread)
{
    std::atomic<int> ready{0};
    std::vector<test::JoiningThread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            ++ready;
            while (ready.load() < threads) {
            }
            for (int i = 0; i < perThread; ++i) {
                SpinLockGuard guard(lock);
                if (contention.inside.fetch_add(1) != 0)
                    ++contention.overlaps;
                // A plain read-modify-write that loses updates without the lock.
                uint64_t value = contention.counter;
                contention.counter = value + 1;
                contention.inside.fetch_sub(1);
            }
        });
    }
    for (test::JoiningThread& w : workers)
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
        Contention contention;
        hammer(lock, contention, 8, 20000);
        EXPECT_EQ(contention.counter, 8u * 20000u);
        EXPECT_EQ(contention.overlaps, 0);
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
        test::JoiningThread other([&] { SpinLockGuard inner(second); });
        guard.release();
        other.join();
        guard.release();
    }
    SpinLockGuard again(second);
}

// Takes a lock on a thread of its own and holds it until it is destroyed.
class Holder
{
public:
    explicit Holder(SpinLock& lock)
        : m_thread([this, &lock] {
              lock.acquire();
              m_got.set();
              m_letGo.wait();
              lock.release();
          })
    {
    }
    ~Holder()
    {
        letGo();
        m_thread.join();
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool got(DWORD ms) { return m_got.wait(ms); }
    void letGo() { m_letGo.set(); }

private:
    test::TestEvent m_got;
    test::TestEvent m_letGo;
    test::JoiningThread m_thread;
};

// A guard that moves holds the new lock, and holds the old one until it has the new one.
TEST(SpinLockGuard, MoveHoldsTheNewLockAndLeavesNoGapBetweenThem)
{
    SpinLock first;
    SpinLock second;
    auto holdsSecond = std::make_unique<Holder>(second);
    ASSERT_TRUE(holdsSecond->got(kLongMs));

    test::TestEvent moving;
    test::TestEvent moved;
    test::TestEvent mayRelease;
    test::JoiningThread mover([&] {
        SpinLockGuard guard(first);
        moving.set();
        guard.acquire(second);
        moved.set();
        mayRelease.wait();
    });
    ASSERT_TRUE(moving.wait(kLongMs));
    {
        // The mover waits for the second lock and still holds the first.
        Holder wantsFirst(first);
        EXPECT_FALSE(wantsFirst.got(kBlockedMs)) << "the old lock was let go before the new one";
        EXPECT_FALSE(moved.wait(0));
        holdsSecond.reset();
        EXPECT_TRUE(moved.wait(kLongMs));
        EXPECT_TRUE(wantsFirst.got(kLongMs)) << "the old lock is let go once the new one is held";
    }
    {
        Holder wantsSecond(second);
        EXPECT_FALSE(wantsSecond.got(kBlockedMs)) << "the guard does not hold the lock it moved to";
        mayRelease.set();
        mover.join();
        EXPECT_TRUE(wantsSecond.got(kLongMs));
    }
}

} // namespace
} // namespace qel
