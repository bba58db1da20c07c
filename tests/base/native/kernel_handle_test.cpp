#include "base/native/kernel_handle.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

HANDLE startThread(LPTHREAD_START_ROUTINE routine, void* context)
{
    return CreateThread(nullptr, 0, routine, context, 0, nullptr);
}

TEST(KernelHandle, WaitOnAThreadTimesOutWhileItRunsAndSucceedsWhenItEnded)
{
    Event release;
    ASSERT_EQ(release.create(true, false), 0);
    KernelHandle thread(startThread(
        [](void* p) -> DWORD { return static_cast<Event*>(p)->wait(KernelHandle::kInfinite); },
        &release));
    ASSERT_TRUE(thread.isOwned());
    EXPECT_EQ(thread.wait(0), QEL_W_TIMEOUT);
    ASSERT_EQ(release.set(), 0);
    EXPECT_EQ(thread.wait(10000), 0);
    EXPECT_EQ(thread.wait(0), 0);
}

TEST(KernelHandle, WaitOnAnAbandonedMutantIsASuccessWithARemark)
{
    HANDLE mutant = nullptr;
    KernelHandle owner(startThread(
        [](void* p) -> DWORD {
            *static_cast<HANDLE*>(p) = CreateMutexW(nullptr, TRUE, nullptr);
            return 0; // ends while owning it
        },
        &mutant));
    ASSERT_EQ(owner.wait(10000), 0);
    ASSERT_NE(mutant, nullptr);
    KernelHandle handle(mutant);
    EXPECT_EQ(handle.wait(1000), QEL_I_ABANDONED);
    EXPECT_GE(QEL_I_ABANDONED, 0);
}

TEST(KernelHandle, EmptyAliasAndCustomKinds)
{
    KernelHandle empty;
    EXPECT_EQ(empty.wait(0), 0);
    EXPECT_EQ(empty.close(), 0);
    EXPECT_EQ(empty.close(), 0);

    Event event;
    ASSERT_EQ(event.create(true, false), 0);
    KernelHandle alias;
    ASSERT_EQ(alias.attachAlias(&event), 0);
    EXPECT_EQ(alias.wait(0), QEL_W_TIMEOUT);
    ASSERT_EQ(event.set(), 0);
    EXPECT_EQ(alias.wait(0), 0);
    EXPECT_EQ(alias.close(), 0);
    EXPECT_TRUE(event.isOwned()) << "closing an alias leaves the object alone";

    struct Recorder : CustomWaitable
    {
        uint32_t ms = 0;
        LONGLONG interval = 1;
        KernelHandle* handle = nullptr;
        QelStatus wait(uint32_t waitMs, LARGE_INTEGER* timeout, KernelHandle* from) override
        {
            ms = waitMs;
            interval = timeout == nullptr ? 1 : timeout->QuadPart;
            handle = from;
            return QEL_I_INTERRUPTED;
        }
    } recorder;
    KernelHandle custom;
    ASSERT_EQ(custom.attachCustom(&recorder), 0);
    EXPECT_EQ(custom.wait(25), QEL_I_INTERRUPTED);
    EXPECT_EQ(recorder.ms, 25u);
    EXPECT_EQ(recorder.interval, -250000);
    EXPECT_EQ(recorder.handle, &custom);
    EXPECT_EQ(custom.wait(KernelHandle::kInfinite), QEL_I_INTERRUPTED);
    EXPECT_EQ(recorder.interval, 1) << "no interval for an infinite wait";
}

TEST(KernelHandle, CloseReleasesTheKernelObject)
{
    Event event;
    ASSERT_EQ(event.create(false, true), 0);
    HANDLE raw = event.get();
    HANDLE duplicate = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), raw, GetCurrentProcess(), &duplicate, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    CloseHandle(duplicate);
    EXPECT_EQ(event.close(), 0);
    EXPECT_EQ(event.kind(), 0u);
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), raw, GetCurrentProcess(), &duplicate, 0,
                                 FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(event.close(), 0);
}

TEST(Event, CallsOnAnEmptyEventFailWithAStatus)
{
    Event empty;
    EXPECT_LT(empty.set(), 0);
    EXPECT_LT(empty.reset(), 0);
}

TEST(Event, AutoResetEventWakesOneWait)
{
    Event event;
    ASSERT_EQ(event.create(false, false), 0);
    ASSERT_EQ(event.set(), 0);
    EXPECT_EQ(event.wait(0), 0);
    EXPECT_EQ(event.wait(0), QEL_W_TIMEOUT);
}

} // namespace
} // namespace qel
