#include "base/shared_instance.h"

#include "support/joining_thread.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <vector>

namespace qel {
namespace {

// A counted object that records how often it was made and destroyed; creation can be made
// to fail to stand for exhausted memory.
class Counted
{
public:
    static QelStatus createInstance(Counted** out)
    {
        // The exchange clears the flag as it reads it, so one creation throws and the following
        // one goes ahead without the test resetting anything. The failure flag below is only
        // loaded, so it holds until the test clears it.
        if (s_throwOnCreation.exchange(false))
            throw CreationThrew{};
        if (s_failCreation.load()) {
            *out = nullptr;
            return QEL_E_OUT_OF_MEMORY;
        }
        *out = new (std::nothrow) Counted;
        if (*out == nullptr)
            return QEL_E_OUT_OF_MEMORY;
        ++s_created;
        return 0;
    }
    int32_t addRef() { return __atomic_add_fetch(&m_count, 1, __ATOMIC_SEQ_CST); }
    // Decides from the value the atomic subtraction returned. Once the count has dropped, another
    // thread may delete the object, so m_count must not be read again. The destroyed counter is
    // static and the result a local, so both outlive the delete.
    int32_t release()
    {
        int32_t count = __atomic_sub_fetch(&m_count, 1, __ATOMIC_SEQ_CST);
        if (count == 0) {
            ++s_destroyed;
            delete this;
        }
        return count;
    }

    static inline std::atomic<int> s_created{0};
    static inline std::atomic<int> s_destroyed{0};
    static inline std::atomic<bool> s_failCreation{false};
    // The next creation throws, as a standard container inside one may.
    static inline std::atomic<bool> s_throwOnCreation{false};
    struct CreationThrew
    {
    };

private:
    // The first reference belongs to whoever called createInstance, so a single release without an
    // addRef destroys the object.
    int32_t m_count = 1;
};

class SharedInstanceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        Counted::s_created = 0;
        Counted::s_destroyed = 0;
        Counted::s_failCreation = false;
        Counted::s_throwOnCreation = false;
    }
};

TEST_F(SharedInstanceTest, ThreadsRacingAtFirstUseShareOneInstance)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        SetUp();
        SharedInstance<Counted> instance;
        constexpr int kThreads = 8;
        std::vector<Counted*> seen(kThreads, nullptr);
        std::atomic<int> ready{0};
        std::vector<test::JoiningThread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kThreads) {
                }
                SharedInstanceHandle<Counted> handle = instance.acquire();
                seen[i] = handle.get();
            });
        }
        for (test::JoiningThread& t : threads)
            t.join();
        EXPECT_EQ(Counted::s_created.load(), 1);
        for (Counted* p : seen)
            EXPECT_EQ(p, seen[0]);
        EXPECT_NE(seen[0], nullptr);
        EXPECT_EQ(instance.state(), SharedInstance<Counted>::Ready);
        instance.teardown();
        EXPECT_EQ(Counted::s_destroyed.load(), 1);
    }
}

TEST_F(SharedInstanceTest, AfterTeardownEveryAcquireGetsAFreshPrivateCopy)
{
    SharedInstance<Counted> instance;
    Counted* shared = nullptr;
    ASSERT_EQ(instance.acquirePointer(&shared), 0);
    instance.teardown();
    EXPECT_EQ(instance.state(), SharedInstance<Counted>::Finished);
    EXPECT_EQ(Counted::s_destroyed.load(), 1);

    SharedInstanceHandle<Counted> first = instance.acquire();
    SharedInstanceHandle<Counted> second = instance.acquire();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_TRUE(first.isPrivate());
    first.reset();
    second.reset();
    // One shared object and two private copies make three. The private ones die with their
    // handles, not with the teardown.
    EXPECT_EQ(Counted::s_created.load(), 3);
    EXPECT_EQ(Counted::s_destroyed.load(), 3);

    // A bare pointer to a private copy would dangle as soon as the handle is dropped.
    Counted* bare = nullptr;
    EXPECT_EQ(instance.acquirePointer(&bare), QEL_E_NOT_AVAILABLE);
    EXPECT_EQ(bare, nullptr);
}

TEST_F(SharedInstanceTest, TeardownOfAnUnusedInstanceCreatesNothing)
{
    SharedInstance<Counted> instance;
    instance.teardown();
    EXPECT_EQ(instance.state(), SharedInstance<Counted>::Finished);
    EXPECT_EQ(Counted::s_created.load(), 0);
}

TEST_F(SharedInstanceTest, ACallerStillHoldingAReferenceKeepsTheInstanceAlive)
{
    SharedInstance<Counted> instance;
    SharedInstanceHandle<Counted> held = instance.acquire();
    ASSERT_TRUE(held);
    instance.teardown();
    EXPECT_EQ(Counted::s_destroyed.load(), 0);
    held.reset();
    EXPECT_EQ(Counted::s_destroyed.load(), 1);
}

TEST_F(SharedInstanceTest, FailedCreationGivesAnEmptyHandleAndALaterCallRetries)
{
    SharedInstance<Counted> instance;
    Counted::s_failCreation = true;
    SharedInstanceHandle<Counted> empty = instance.acquire();
    EXPECT_FALSE(empty);
    EXPECT_EQ(instance.state(), SharedInstance<Counted>::Absent);
    // A value no creation returns, and one that is never dereferenced. createInstance nulls its
    // own output on this failure, so a caller's pointer handed straight through to it would show
    // here as null.
    Counted* bare = reinterpret_cast<Counted*>(0x1);
    EXPECT_EQ(instance.acquirePointer(&bare), QEL_E_OUT_OF_MEMORY);
    EXPECT_EQ(bare, reinterpret_cast<Counted*>(0x1)) << "output untouched on failure";

    Counted::s_failCreation = false;
    ASSERT_EQ(instance.acquirePointer(&bare), 0);
    EXPECT_EQ(instance.state(), SharedInstance<Counted>::Ready);
    Counted* again = nullptr;
    ASSERT_EQ(instance.acquirePointer(&again), 0);
    EXPECT_EQ(again, bare);
    EXPECT_EQ(Counted::s_created.load(), 1);
    instance.teardown();
}

TEST_F(SharedInstanceTest, ACreationThatThrowsLeavesTheInstanceAbsentAndALaterCallRetries)
{
    SharedInstance<Counted> instance;
    Counted::s_throwOnCreation = true;
    EXPECT_THROW((void)instance.acquire(), Counted::CreationThrew);
    EXPECT_EQ(instance.state(), SharedInstance<Counted>::Absent);

    // On another thread, so that an acquire spinning on a creation that never ends is seen.
    struct Attempt
    {
        SharedInstance<Counted>* instance;
        std::atomic<Counted*> got{nullptr};
    } attempt{&instance};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* context) -> DWORD {
            auto* self = static_cast<Attempt*>(context);
            Counted* bare = nullptr;
            if (self->instance->acquirePointer(&bare) == 0)
                self->got = bare;
            return 0;
        },
        &attempt, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    DWORD waited = WaitForSingleObject(thread, 10000);
    // The thread uses attempt and instance, which live on this stack frame, so it must not still
    // be running when the assertion below returns from the test.
    if (waited != WAIT_OBJECT_0)
        TerminateThread(thread, 1);
    CloseHandle(thread);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "acquire spun on a creation that had ended";
    EXPECT_NE(attempt.got.load(), nullptr);
    EXPECT_EQ(instance.state(), SharedInstance<Counted>::Ready);
    EXPECT_EQ(Counted::s_created.load(), 1);
    instance.teardown();
    EXPECT_EQ(Counted::s_destroyed.load(), 1);
}

std::vector<int> g_teardownOrder;

TEST(Teardowns, RunInReverseOrderOfTheirSlotsAndOnlyOnce)
{
    // Registered as 0, 5, 2 but expected as 5, 2, 0, so the slot decides the order and not the
    // time of registration. A second run that repeated the callbacks would leave six entries.
    registerTeardown(TeardownSlot::RegistryKeyFactory, [] { g_teardownOrder.push_back(0); });
    registerTeardown(TeardownSlot::LogLibrary, [] { g_teardownOrder.push_back(5); });
    registerTeardown(TeardownSlot::LogConfiguration, [] { g_teardownOrder.push_back(2); });
    runTeardowns();
    runTeardowns();
    EXPECT_EQ(g_teardownOrder, (std::vector<int>{5, 2, 0}));
}

} // namespace
} // namespace qel
