/*
 * Checks the handle owner and the event type against real kernel objects: threads, an abandoned
 * mutant, events made through the wrapper and events made by direct NT calls. Most tests put an
 * object into a known state, poll it with a zero wait and compare the status, so that they don't
 * depend on timing. Closing is proved from outside, by trying to duplicate the raw handle value
 * afterwards. The remaining cases cover handles that refer to something else, namely aliases and
 * custom waitables, and the rules for who owns a handle after a failed call or a hand-over.
 */
#include "base/native/kernel_handle.h"

#include "nt/nt_sync.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qel {
namespace {

// The thread starts at once with default security and stack size. The caller owns the returned
// handle, which is null when the thread could not be created.
HANDLE startThread(LPTHREAD_START_ROUTINE routine, void* context)
{
    return CreateThread(nullptr, 0, routine, context, 0, nullptr);
}

TEST(KernelHandle, WaitOnAThreadTimesOutWhileItRunsAndSucceedsWhenItEnded)
{
    Event release;
    // The first argument chooses manual reset and the second the initial state, so this event
    // starts unset and stays set once set.
    ASSERT_EQ(release.create(true, false), 0);
    // The thread gets the address of the local event, so the event must live until the thread has
    // ended; the ten second wait below sees to that.
    KernelHandle thread(startThread(
        [](void* p) -> DWORD { return static_cast<Event*>(p)->wait(KernelHandle::kInfinite); },
        &release));
    ASSERT_TRUE(thread.isOwned());
    EXPECT_EQ(thread.wait(0), QEL_W_TIMEOUT);
    ASSERT_EQ(release.set(), 0);
    EXPECT_EQ(thread.wait(10000), 0);
    // An ended thread stays signalled, so a second wait succeeds too and the first has consumed
    // nothing.
    EXPECT_EQ(thread.wait(0), 0);
}

TEST(KernelHandle, WaitOnAnAbandonedMutantIsASuccessWithARemark)
{
    HANDLE mutant = nullptr;
    // The thread hands its mutex back through the context pointer and ends without releasing it,
    // which makes the kernel mark the mutex as abandoned.
    KernelHandle owner(startThread(
        [](void* p) -> DWORD {
            *static_cast<HANDLE*>(p) = CreateMutexW(nullptr, TRUE, nullptr);
            return 0; // ends while owning it
        },
        &mutant));
    // This wait must come before the first look at mutant: only the thread's end guarantees that
    // the handle was written and the mutex abandoned.
    ASSERT_EQ(owner.wait(10000), 0);
    ASSERT_NE(mutant, nullptr);
    KernelHandle handle(mutant);
    EXPECT_EQ(handle.wait(1000), QEL_I_ABANDONED);
    // Callers that test for a negative status must see an abandoned mutant as acquired, since the
    // wait did give them ownership.
    EXPECT_GE(QEL_I_ABANDONED, 0);
}

TEST(KernelHandle, EmptyAliasAndCustomKinds)
{
    KernelHandle empty;
    // An empty handle has nothing to wait for, so the wait succeeds at once, and closing it any
    // number of times succeeds as well.
    EXPECT_EQ(empty.wait(0), 0);
    EXPECT_EQ(empty.close(), 0);
    EXPECT_EQ(empty.close(), 0);

    Event event;
    ASSERT_EQ(event.create(true, false), 0);
    KernelHandle alias;
    // The alias refers to the event by address and owns nothing, so it follows each state change
    // made through the event itself.
    ASSERT_EQ(alias.attachAlias(&event), 0);
    EXPECT_EQ(alias.wait(0), QEL_W_TIMEOUT);
    ASSERT_EQ(event.set(), 0);
    EXPECT_EQ(alias.wait(0), 0);
    EXPECT_EQ(alias.close(), 0);
    EXPECT_TRUE(event.isOwned()) << "closing an alias leaves the object alone";

    struct Recorder : CustomWaitable
    {
        uint32_t ms = 0;
        // A relative interval is negative, so 1 can stand for "no interval was passed" without
        // being mistaken for a real one.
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
    // 25 ms are 250000 units of 100 ns, and the minus sign marks the interval as relative to now.
    EXPECT_EQ(recorder.interval, -250000);
    EXPECT_EQ(recorder.handle, &custom);
    EXPECT_EQ(custom.wait(KernelHandle::kInfinite), QEL_I_INTERRUPTED);
    EXPECT_EQ(recorder.interval, 1) << "no interval for an infinite wait";
}

// A wait follows as many aliases as resolveAlias does and no more, so a cycle is a status
// rather than a stack overflow.
TEST(KernelHandle, WaitFollowsAliasChainsUpToTheirLimitAndRefusesCycles)
{
    Event event;
    ASSERT_EQ(event.create(true, true), 0);
    struct Row
    {
        const char* name;
        int hops;
        QelStatus expected;
    };
    const Row rows[] = {
        {"one alias", 1, 0},
        {"the longest chain", KernelHandle::kMaxAliasHops, 0},
        {"one alias too many", KernelHandle::kMaxAliasHops + 1, QEL_E_TOO_MANY_LINKS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each element aliases the next and the last one aliases the event, so the number of
        // elements equals the number of hops. With one element, chain[0] points straight at the
        // event.
        std::vector<KernelHandle> chain(static_cast<size_t>(row.hops));
        for (size_t i = 0; i < chain.size(); ++i)
            ASSERT_EQ(chain[i].attachAlias(i + 1 < chain.size() ? &chain[i + 1] : &event), 0);
        EXPECT_EQ(chain[0].wait(0), row.expected);
        // The event is manual-reset and set from the start, so the zero wait before did not use it
        // up and an infinite wait returns at once.
        EXPECT_EQ(chain[0].wait(KernelHandle::kInfinite), row.expected);
    }

    KernelHandle first;
    KernelHandle second;
    ASSERT_EQ(first.attachAlias(&second), 0);
    ASSERT_EQ(second.attachAlias(&first), 0);
    // No time limit would end this wait, so the status can only come from counting the hops.
    EXPECT_EQ(first.wait(KernelHandle::kInfinite), QEL_E_TOO_MANY_LINKS);
    KernelHandle self;
    ASSERT_EQ(self.attachAlias(&self), 0);
    EXPECT_EQ(self.wait(0), QEL_E_TOO_MANY_LINKS);
}

TEST(KernelHandle, DuplicateIsASecondHandleToTheSameObject)
{
    Event event;
    ASSERT_EQ(event.create(true, false), 0);
    KernelHandle copy;
    ASSERT_EQ(event.duplicateTo(&copy), 0);
    ASSERT_TRUE(copy.isOwned());
    EXPECT_NE(copy.get(), event.get());
    EXPECT_EQ(copy.wait(0), QEL_W_TIMEOUT);
    ASSERT_EQ(event.set(), 0);
    // The event is set before its own handle goes; the state belongs to the kernel object, which
    // lives as long as the copy's handle is open.
    ASSERT_EQ(event.close(), 0);
    EXPECT_EQ(copy.wait(0), 0) << "the copy outlives the original handle";

    KernelHandle empty;
    EXPECT_EQ(empty.duplicateTo(&copy), QEL_E_INVALID_HANDLE);
    EXPECT_TRUE(copy.isOwned()) << "a failed duplicate leaves the target alone";
}

TEST(KernelHandle, CloseReleasesTheKernelObject)
{
    Event event;
    ASSERT_EQ(event.create(false, true), 0);
    HANDLE raw = event.get();
    HANDLE duplicate = nullptr;
    // This first duplicate proves that the raw value is good while the event is open, so the
    // failure after close() can be put down to the close.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), raw, GetCurrentProcess(), &duplicate, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    CloseHandle(duplicate);
    EXPECT_EQ(event.close(), 0);
    EXPECT_EQ(event.kind(), HandleKind::None);
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), raw, GetCurrentProcess(), &duplicate, 0,
                                 FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(event.close(), 0);
}

// A handle an operation opens lives in a local owner until it is handed on: the slot a failed
// call left empty holds nothing, a hand-over takes the handle only when it succeeds, and whatever
// out() or discard() replaces is closed.
TEST(KernelHandle, OutSlotsAndHandOvers)
{
    KernelHandle failed;
    // 7 is neither of the two event types, so the call fails without storing a handle in the slot.
    EXPECT_LT(nt::ZwCreateEvent(failed.out(), nt::kEventAllAccess, nullptr,
                                static_cast<nt::EventType>(7), FALSE),
              0);
    EXPECT_EQ(failed.kind(), HandleKind::None) << "a call that stored nothing leaves it empty";
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.close(), 0);
    EXPECT_EQ(failed.wait(0), 0);

    KernelHandle opened;
    ASSERT_EQ(nt::ZwCreateEvent(opened.out(), nt::kEventAllAccess, nullptr,
                                nt::EventType::Notification, FALSE),
              0);
    ASSERT_TRUE(opened.isOwned());
    HANDLE first = opened.get();
    // The slot already holds an event here, so out() has to close that one first. The new event
    // starts set, which lets the zero wait on target succeed later.
    ASSERT_EQ(nt::ZwCreateEvent(opened.out(), nt::kEventAllAccess, nullptr,
                                nt::EventType::Notification, TRUE),
              0);
    HANDLE copy = nullptr;
    // The value may come back for the new event, which only a closed handle allows.
    if (opened.get() != first) {
        EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), first, GetCurrentProcess(), &copy, 0,
                                     FALSE, DUPLICATE_SAME_ACCESS))
            << "out() closes what it replaces";
    }

    Event target;
    KernelHandle empty;
    EXPECT_EQ(target.attach(std::move(empty)), QEL_E_INVALID_HANDLE);
    HANDLE second = opened.get();
    ASSERT_EQ(target.attach(std::move(opened)), 0);
    // Reading the moved-from owner is intended: attach() takes the handle out of it only on
    // success.
    EXPECT_FALSE(opened.isOwned()) << "a hand-over empties the giver";
    EXPECT_EQ(target.get(), second);
    EXPECT_EQ(target.wait(0), 0);

    target.discard();
    EXPECT_EQ(target.kind(), HandleKind::None);
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), second, GetCurrentProcess(), &copy, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS));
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
    // The first wait reset the event as it returned, so one set() lets exactly one wait through.
    EXPECT_EQ(event.wait(0), QEL_W_TIMEOUT);
}

} // namespace
} // namespace qel
