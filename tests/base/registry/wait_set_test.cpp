/*
 * Exercises waitAny on sets that mix plain handles with registrations, and WaitRegistration on its
 * own. A test creates events, puts them into a WaitSet directly or behind a registration, signals
 * one, and checks that the result carries the address of the member that was added and the kind of
 * member it was. Sets that cannot be waited on must be refused by waitAny itself, since adding
 * their members succeeds. The registration tests check what is recorded for each sort of handle
 * and what happens to a handle the registration owns.
 */
#include "base/registry/wait_set.h"

#include "support/joining_thread.h"

#include <gtest/gtest.h>

#include <memory>

namespace qel {
namespace {

// A failed create is reported with EXPECT, because gtest's ASSERT macros cannot be used in a
// function that returns a value; the caller gets the event either way.
Event makeEvent(bool signalled)
{
    Event event;
    EXPECT_EQ(event.create(true, signalled), 0);
    return event;
}

TEST(WaitAny, ReportsTheMemberThatFiredAndWhereItCameFrom)
{
    Event stop = makeEvent(false);
    Event change = makeEvent(false);
    WaitRegistration registration;
    ASSERT_EQ(registration.registerHandle(&change, false), 0);
    WaitSet set;
    ASSERT_EQ(set.addHandle(&stop), 0);
    ASSERT_EQ(set.addRegistration(&registration), 0);

    // Only the registered event is signalled, and the answer has to be the registration, not the
    // Event behind it.
    ASSERT_EQ(change.set(), 0);
    WaitResult result;
    ASSERT_EQ(waitAny(set, &result), 0);
    EXPECT_EQ(result.member, &registration);
    EXPECT_EQ(result.source, WaitSource::Registration);

    // With the first event cleared, stop is the only signalled member, so the second wait has one
    // right answer.
    ASSERT_EQ(change.reset(), 0);
    ASSERT_EQ(stop.set(), 0);
    ASSERT_EQ(waitAny(set, &result), 0);
    EXPECT_EQ(result.member, &stop);
    EXPECT_EQ(result.source, WaitSource::Handle);
}

TEST(WaitAny, FollowsAliasesToTheirHandle)
{
    // Signalled from the start, so the wait can finish through the alias. The result must name the
    // alias, which is what was added to the set, and not the target.
    Event target = makeEvent(true);
    KernelHandle alias;
    ASSERT_EQ(alias.attachAlias(&target), 0);
    WaitSet set;
    ASSERT_EQ(set.addHandle(&alias), 0);
    WaitResult result;
    ASSERT_EQ(waitAny(set, &result), 0);
    EXPECT_EQ(result.member, &alias);
}

TEST(WaitAny, AbandonedMutantIsReportedAsSuch)
{
    // Written by the thread through the reference capture; join() returns before the value is
    // read, so there is no race on it.
    HANDLE mutant = nullptr;
    // The thread ends while owning the mutant.
    test::JoiningThread([&] { mutant = CreateMutexW(nullptr, TRUE, nullptr); }).join();
    ASSERT_NE(mutant, nullptr);

    KernelHandle owned(mutant);
    WaitSet set;
    ASSERT_EQ(set.addHandle(&owned), 0);
    WaitResult result;
    // An abandoned mutant still satisfies the wait, so the member is filled in although the status
    // is not 0.
    EXPECT_EQ(waitAny(set, &result), QEL_I_ABANDONED);
    EXPECT_EQ(result.member, &owned);
}

// The system waits on at most 64 handles: a full set works, and the index of the member that
// fired maps back across both kinds of member.
TEST(WaitAny, AFullSetOfSixtyFourMembersNamesEachMemberThatFires)
{
    // The split puts the border between the two kinds inside the set: members 0 to 39 are handles,
    // and the remaining 64 - 40 = 24 are registrations.
    constexpr size_t kHandles = 40;
    constexpr size_t kRegistrations = WaitSet::kMaxMembers - kHandles;
    std::unique_ptr<Event[]> events(new Event[WaitSet::kMaxMembers]);
    std::unique_ptr<WaitRegistration[]> registrations(new WaitRegistration[kRegistrations]);
    WaitSet set;
    // Handles are all added before the first registration, so the order of adding equals the event
    // index. For example, i = 63 goes in through registrations[23].
    for (size_t i = 0; i < WaitSet::kMaxMembers; ++i) {
        ASSERT_EQ(events[i].create(true, false), 0);
        if (i < kHandles) {
            ASSERT_EQ(set.addHandle(&events[i]), 0);
        } else {
            ASSERT_EQ(registrations[i - kHandles].registerHandle(&events[i], false), 0);
            ASSERT_EQ(set.addRegistration(&registrations[i - kHandles]), 0);
        }
    }
    ASSERT_EQ(set.memberCount(), 64u);

    // The index picks the event to signal and member is the pointer that must come back. From
    // index 40 on these are different objects.
    struct Row
    {
        const char* name;
        size_t index;
        void* member;
        WaitSource source;
    };
    const Row rows[] = {
        {"first handle", 0, &events[0], WaitSource::Handle},
        {"last handle", kHandles - 1, &events[kHandles - 1], WaitSource::Handle},
        {"first registration", kHandles, &registrations[0], WaitSource::Registration},
        {"last member", 63, &registrations[kRegistrations - 1], WaitSource::Registration},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(events[row.index].set(), 0);
        WaitResult result;
        EXPECT_EQ(waitAny(set, &result), 0);
        EXPECT_EQ(result.member, row.member);
        EXPECT_EQ(result.source, row.source);
        // Leaves no event signalled, so the next row's event is the only one that can be reported.
        ASSERT_EQ(events[row.index].reset(), 0);
    }
}

TEST(WaitAny, RefusesSetsItCannotWaitOn)
{
    WaitResult result;
    WaitSet empty;
    EXPECT_EQ(waitAny(empty, &result), QEL_W_NOTHING_TO_WAIT_FOR);

    // 65 members fail before any handle is looked at (these are not even events).
    std::unique_ptr<KernelHandle[]> many(new KernelHandle[65]);
    WaitSet tooMany;
    // The 65th member is accepted here as well; the limit of 64 is applied by waitAny.
    for (int i = 0; i < 65; ++i)
        ASSERT_EQ(tooMany.addHandle(&many[i]), 0);
    EXPECT_EQ(waitAny(tooMany, &result), QEL_E_TOO_MANY);

    KernelHandle nothing;
    WaitSet withEmptyHandle;
    ASSERT_EQ(withEmptyHandle.addHandle(&nothing), 0);
    EXPECT_EQ(waitAny(withEmptyHandle, &result), QEL_E_INVALID_ARGUMENT);

    WaitRegistration unregistered;
    WaitSet withEmptyRegistration;
    ASSERT_EQ(withEmptyRegistration.addRegistration(&unregistered), 0);
    EXPECT_EQ(waitAny(withEmptyRegistration, &result), QEL_E_INVALID_ARGUMENT);
}

// Gives attachCustom an object whose address can be compared. No test here waits on it, so wait
// answers with an error.
struct NeverWaited : CustomWaitable
{
    QelStatus wait(uint32_t, LARGE_INTEGER*, KernelHandle*) override { return QEL_E_UNEXPECTED; }
};

TEST(WaitRegistration, DescribesWhatIsRegistered)
{
    Event event = makeEvent(false);
    KernelHandle alias;
    ASSERT_EQ(alias.attachAlias(&event), 0);
    NeverWaited custom;
    KernelHandle customHandle;
    ASSERT_EQ(customHandle.attachCustom(&custom), 0);
    KernelHandle empty;

    // An alias is expected to record the handle of its target, and a custom waitable its own
    // address. The borrowed column is true for the custom and empty rows although each row
    // registers with false.
    struct Row
    {
        const char* name;
        KernelHandle* handle;
        uint32_t kind;
        void* object;
        bool borrowed;
    };
    const Row rows[] = {
        {"event", &event, 1, event.get(), false},
        {"alias of an event", &alias, 1, event.get(), false},
        {"custom waitable", &customHandle, 4, &custom, true},
        {"empty handle", &empty, 0, nullptr, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WaitRegistration registration;
        ASSERT_EQ(registration.registerHandle(row.handle, false), 0);
        EXPECT_EQ(registration.kind(), row.kind);
        EXPECT_EQ(registration.object(), row.object);
        EXPECT_EQ(registration.borrowed(), row.borrowed);
    }
    // Never registered, yet it has to describe itself like the empty handle above: kind 0 and no
    // object.
    WaitRegistration none;
    EXPECT_EQ(none.kind(), 0u);
    EXPECT_EQ(none.object(), nullptr);
}

TEST(WaitRegistration, OwnedHandleIsReleasedWithTheRegistration)
{
    // On the heap because ownership passes to the registration, which deletes it; a local event
    // would be destroyed twice.
    auto* event = new Event;
    ASSERT_EQ(event->create(true, false), 0);
    // A second handle to the same kernel object keeps that object alive after the event's own
    // handle is closed.
    HANDLE duplicate = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event->get(), GetCurrentProcess(), &duplicate,
                                0, FALSE, DUPLICATE_SAME_ACCESS));
    {
        WaitRegistration registration;
        ASSERT_EQ(registration.registerHandle(event, true), 0);
    }
    // The registration deleted the event object: only the duplicate is left, and the event
    // still works through it.
    EXPECT_TRUE(SetEvent(duplicate));
    CloseHandle(duplicate);
}

} // namespace
} // namespace qel
