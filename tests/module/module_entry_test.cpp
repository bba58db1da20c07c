/*
 * Checks the promises of ModuleEntry: nested inits and finishes are counted, a finish is put off
 * while uses are left, and calls from its own callbacks or from other threads are refused or made
 * to wait. It then checks that startModule and finishModule pair the native runtime's start count
 * with the module's lock counter. The callbacks are lambdas without captures, so they report
 * through globals or function statics. The StartModule tests work on process-wide state: one that
 * left the module started would break the first of them, which expects no counter.
 */
#include "module/module_entry.h"

#include "base/native/native_runtime.h"
#include "support/joining_thread.h"
#include "support/test_event.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <vector>

namespace qel {
namespace {

// Counts the runs of each callback of kRecording. initResult goes the other way: a test sets it to
// choose what the next init callback returns, and so whether the start succeeds.
struct Calls
{
    int attach = 0;
    int init = 0;
    int finish = 0;
    int detach = 0;
    QelStatus initResult = 0;
};
Calls g_calls;

const ModuleCallbacks kRecording = {
    [] { ++g_calls.attach; },
    [] {
        ++g_calls.init;
        return g_calls.initResult;
    },
    [] {
        ++g_calls.finish;
        return QelStatus{0};
    },
    [] { ++g_calls.detach; },
};

class ModuleEntryTest : public testing::Test
{
protected:
    // Each test gets its own fixture object and so a fresh m_entry, but g_calls is global: without
    // this reset, counts and a failing initResult would carry over to the next test.
    void SetUp() override { g_calls = Calls{}; }
    ModuleEntry m_entry{&kRecording};
};

TEST_F(ModuleEntryTest, NestedInitAndFinishStartAndFinishOnce)
{
    EXPECT_EQ(m_entry.init(), 0);
    EXPECT_EQ(m_entry.init(), 0);
    // The second init only raised the count from 1 to 2, so two finishes are needed: the first
    // takes it back to 1 and must not run the callback.
    EXPECT_EQ(g_calls.init, 1);
    EXPECT_EQ(m_entry.finish(), 0);
    EXPECT_EQ(g_calls.finish, 0);
    EXPECT_EQ(m_entry.finish(), 0);
    EXPECT_EQ(g_calls.finish, 1);
    // A restart after the last finish starts again.
    EXPECT_EQ(m_entry.init(), 0);
    EXPECT_EQ(g_calls.init, 2);
    EXPECT_EQ(m_entry.finish(), 0);
}

TEST_F(ModuleEntryTest, AFailedFirstInitIsRetriedByTheNext)
{
    g_calls.initResult = QEL_E_OUT_OF_MEMORY;
    EXPECT_EQ(m_entry.init(), QEL_E_OUT_OF_MEMORY);
    // A failed start is not counted, so the next init again finds 0 and runs the callback. That
    // makes two runs below: the failed one and the good one.
    EXPECT_EQ(m_entry.initCount(), 0);
    g_calls.initResult = 0;
    EXPECT_EQ(m_entry.init(), 0);
    EXPECT_EQ(g_calls.init, 2);
    EXPECT_EQ(m_entry.finish(), 0);
}

TEST_F(ModuleEntryTest, AnUnmatchedFinishChangesNothing)
{
    // A finish at count 0 must be refused without taking the count to -1, from where the next init
    // would only bring it back to 0.
    EXPECT_EQ(m_entry.finish(), QEL_E_NOT_INITIALIZED);
    EXPECT_EQ(m_entry.initCount(), 0);
    EXPECT_EQ(g_calls.finish, 0);
    // The next init still starts the module rather than only counting.
    EXPECT_EQ(m_entry.init(), 0);
    EXPECT_EQ(g_calls.init, 1);
    EXPECT_EQ(m_entry.finish(), 0);
    EXPECT_EQ(m_entry.finish(), QEL_E_NOT_INITIALIZED);
}

// What a finish gives back is used by objects and workers that may outlive it: the finish waits
// for the last use to end, and an init meanwhile takes the module back as it is.
TEST_F(ModuleEntryTest, AFinishWithUsesLeftWaitsForTheLastUse)
{
    ASSERT_EQ(m_entry.init(), 0);
    m_entry.enterUse();
    m_entry.enterUse();
    EXPECT_EQ(m_entry.finish(), QEL_I_PENDING) << "put off, not done";
    EXPECT_EQ(g_calls.finish, 0);
    EXPECT_TRUE(m_entry.finishDue());
    m_entry.leaveUse();
    // One of the two uses is still open, so the finish stays put off.
    EXPECT_EQ(g_calls.finish, 0);
    m_entry.leaveUse();
    EXPECT_EQ(g_calls.finish, 1) << "the last use carries out the finish";
    EXPECT_FALSE(m_entry.finishDue());
    m_entry.enterUse();
    m_entry.leaveUse();
    EXPECT_EQ(g_calls.finish, 1) << "a use after the finish finishes nothing";

    ASSERT_EQ(m_entry.init(), 0);
    EXPECT_EQ(g_calls.init, 2);
    m_entry.enterUse();
    EXPECT_EQ(m_entry.finish(), QEL_I_PENDING);
    // This init cancels the finish that is due, so the leaveUse below ends the last use without
    // finishing anything. The finish after that finds no uses and runs at once, which makes the
    // second one.
    EXPECT_EQ(m_entry.init(), 0);
    EXPECT_EQ(g_calls.init, 2) << "the module never stopped: no second start";
    EXPECT_FALSE(m_entry.finishDue());
    m_entry.leaveUse();
    EXPECT_EQ(g_calls.finish, 1);
    EXPECT_EQ(m_entry.finish(), 0);
    EXPECT_EQ(g_calls.finish, 2);
}

// Code that a start or finish runs (another module, the loader) may call init or finish again
// on the same thread: it is told, never left spinning.
ModuleEntry* g_reentered = nullptr;
// The value 1 marks "not called yet": it differs from the refusal the tests expect, so a callback
// that never ran is noticed. The test sets it again before a step that must write it anew.
QelStatus g_reentryInit = 1;
QelStatus g_reentryFinish = 1;

const ModuleCallbacks kCallingBack = {
    nullptr,
    [] {
        g_reentryInit = g_reentered->init();
        return QelStatus{0};
    },
    [] {
        g_reentryInit = g_reentered->init();
        g_reentryFinish = g_reentered->finish();
        return QelStatus{0};
    },
    nullptr,
};

TEST(ModuleEntry, InitOrFinishFromInsideTheirOwnCallbacksWouldDeadlock)
{
    ModuleEntry entry(&kCallingBack);
    // Must be set before the first init, because the callbacks call through this pointer.
    g_reentered = &entry;
    EXPECT_EQ(entry.init(), 0);
    EXPECT_EQ(g_reentryInit, QEL_E_WOULD_DEADLOCK);
    // The outer init counts and the refused inner one does not: 1, not 2.
    EXPECT_EQ(entry.initCount(), 1);
    g_reentryInit = 1;
    EXPECT_EQ(entry.finish(), 0);
    EXPECT_EQ(g_reentryInit, QEL_E_WOULD_DEADLOCK);
    EXPECT_EQ(g_reentryFinish, QEL_E_WOULD_DEADLOCK);
    EXPECT_EQ(entry.initCount(), 0);
    // Nothing stays claimed: the next init starts the module again.
    g_reentryInit = 1;
    EXPECT_EQ(entry.init(), 0);
    EXPECT_EQ(g_reentryInit, QEL_E_WOULD_DEADLOCK);
    g_reentered = nullptr;
}

// Another thread's init waits while a finish runs, instead of counting on a half-finished module.
TEST(ModuleEntry, AnotherThreadsInitWaitsForAFinishInProgress)
{
    test::TestEvent finishingEvent;
    test::TestEvent mayFinishEvent;
    // Static pointers, because the lambdas below capture nothing and can reach only statics. They
    // are pointed at this run's local events before the entry is used.
    static test::TestEvent* finishing = nullptr;
    static test::TestEvent* mayFinish = nullptr;
    static std::atomic<int> starts{0};
    finishing = &finishingEvent;
    mayFinish = &mayFinishEvent;
    static const ModuleCallbacks slowFinish = {
        nullptr,
        [] {
            ++starts;
            return QelStatus{0};
        },
        [] {
            finishing->set();
            mayFinish->wait();
            return QelStatus{0};
        },
        nullptr,
    };
    ModuleEntry entry(&slowFinish);
    ASSERT_EQ(entry.init(), 0);
    test::JoiningThread finisher([&] { EXPECT_EQ(entry.finish(), 0); });
    // The finish must already be inside its callback before the starter runs. Otherwise the
    // starter's init could come first and raise the count to 2, and the finish would only count
    // down.
    ASSERT_TRUE(finishingEvent.wait());
    std::atomic<bool> initReturned{false};
    test::JoiningThread starter([&] {
        EXPECT_EQ(entry.init(), 0);
        initReturned = true;
    });
    // The starter is blocked until the finish ends, however long that takes here.
    EXPECT_FALSE(mayFinishEvent.wait(200));
    // Nobody has set that event yet, so waiting on it is only a pause of 200 ms, time enough for
    // an init that does not wait to return and set the flag.
    EXPECT_FALSE(initReturned);
    mayFinishEvent.set();
    finisher.join();
    starter.join();
    EXPECT_EQ(starts, 2) << "the init after the finish started the module again";
    EXPECT_EQ(entry.finish(), 0);
}

// Two attaches need two detaches: the first detach only counts down from 2 to 1.
TEST_F(ModuleEntryTest, AttachAndDetachCallbacksRunAtTheFirstAndLast)
{
    m_entry.processAttach();
    m_entry.processAttach();
    m_entry.processDetach();
    EXPECT_EQ(g_calls.attach, 1);
    EXPECT_EQ(g_calls.detach, 0);
    m_entry.processDetach();
    EXPECT_EQ(g_calls.detach, 1);
}

TEST(ModuleEntry, EmptyCallbacksOnlyCount)
{
    const ModuleCallbacks none = {nullptr, nullptr, nullptr, nullptr};
    ModuleEntry entry(&none);
    EXPECT_EQ(entry.init(), 0);
    EXPECT_EQ(entry.init(), 0);
    EXPECT_EQ(entry.initCount(), 2);
    EXPECT_EQ(entry.finish(), 0);
    EXPECT_EQ(entry.finish(), 0);
}

TEST(StartModule, AFailedNativeStartLeavesNoCounterBehind)
{
    ASSERT_EQ(moduleLockCounter(), nullptr);
    EXPECT_EQ(startModuleWith([] { return QEL_E_UNEXPECTED; }), QEL_E_UNEXPECTED);
    EXPECT_EQ(moduleLockCounter(), nullptr);
    EXPECT_EQ(lockCount(), 0);
}

TEST(StartModule, StartCountsTheRuntimeAndFinishUndoesBoth)
{
    // Compared with the count found here rather than with zero, so a runtime already started by
    // others does not matter.
    int32_t before = nativeRuntimeStartCount();
    ASSERT_EQ(startModule(), 0);
    ASSERT_NE(moduleLockCounter(), nullptr);
    EXPECT_EQ(nativeRuntimeStartCount(), before + 1);
    moduleLockCounter()->lock();
    moduleLockCounter()->lock();
    EXPECT_EQ(lockCount(), 2);
    moduleLockCounter()->unlock();
    moduleLockCounter()->unlock();
    EXPECT_EQ(lockCount(), 0);
    EXPECT_EQ(finishModule(), 0);
    EXPECT_EQ(moduleLockCounter(), nullptr);
    EXPECT_EQ(nativeRuntimeStartCount(), before);
}

// Plug-in objects are made and destroyed on any thread: no lock or unlock may be lost.
TEST(StartModule, LockCountStaysExactWhenThreadsLockAndUnlockAtOnce)
{
    ASSERT_EQ(startModule(), 0);
    ModuleLockCounter* counter = moduleLockCounter();
    ASSERT_NE(counter, nullptr);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 1000000;
    // Runs one counter method on all threads and joins them before returning, so the count read
    // afterwards is final. Each thread spins until all eight are ready, which makes the calls
    // overlap rather than run one thread after another.
    auto together = [&](void (ModuleLockCounter::*step)()) {
        std::atomic<int> ready{0};
        std::vector<test::JoiningThread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                ++ready;
                while (ready.load() < kThreads) {
                }
                for (int i = 0; i < kPerThread; ++i)
                    (counter->*step)();
            });
        }
        for (test::JoiningThread& thread : threads)
            thread.join();
    };
    together(&ModuleLockCounter::lock);
    // 8 threads times 1000000 calls is 8000000; a single lost update would show as a smaller
    // number.
    EXPECT_EQ(lockCount(), kThreads * kPerThread);
    together(&ModuleLockCounter::unlock);
    EXPECT_EQ(lockCount(), 0);
    EXPECT_EQ(finishModule(), 0);
}

} // namespace
} // namespace qel
