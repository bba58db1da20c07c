#include "support/joining_thread.h"
#include "support/test_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <utility>
#include <vector>

namespace qel::test {
namespace {

// A scope left early (as by a failed assertion) still waits for its thread, which therefore
// never runs on locals that are gone.
TEST(JoiningThread, LeavingTheScopeWaitsForTheBody)
{
    std::atomic<bool> finished{false};
    TestEvent started;
    {
        JoiningThread thread([&] {
            started.set();
            Sleep(100);
            finished = true;
        });
        ASSERT_TRUE(thread.started());
        ASSERT_TRUE(started.wait());
    }
    EXPECT_TRUE(finished.load());
}

TEST(JoiningThread, MovesHandOverTheThreadAndJoinsOnce)
{
    std::atomic<int> runs{0};
    std::vector<JoiningThread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { ++runs; });
    JoiningThread moved = std::move(threads.front());
    EXPECT_FALSE(threads.front().joinable());
    EXPECT_TRUE(moved.joinable());
    EXPECT_NE(moved.id(), 0u);
    moved.join();
    moved.join();
    EXPECT_FALSE(moved.joinable());
    threads.clear();
    EXPECT_EQ(runs.load(), 4);
}

TEST(TestEvent, WaitsAreBoundedAndAnAutoResetEventServesOneWait)
{
    TestEvent manual;
    EXPECT_FALSE(manual.wait(0));
    manual.set();
    EXPECT_TRUE(manual.wait(0));
    EXPECT_TRUE(manual.wait(0)) << "a manual-reset event stays set";
    manual.reset();
    EXPECT_FALSE(manual.wait(10));

    TestEvent automatic(TestEvent::Reset::Auto);
    automatic.set();
    EXPECT_TRUE(automatic.wait(0));
    EXPECT_FALSE(automatic.wait(0)) << "one wait takes an auto-reset event back";

    TestEvent fromThread;
    JoiningThread setter([&] { fromThread.set(); });
    EXPECT_TRUE(fromThread.wait());
}

} // namespace
} // namespace qel::test
