/*
 * Checks what a listener registry keeps and for how long. A ListenerSource adds listeners and
 * makes snapshots; a registration keeps its listener in the table until its last release. While a
 * snapshot is held, the thread holding it is refused further adds and snapshots but may release
 * registrations, and other threads' changes wait. The fixture's registry has a counted owner,
 * whose count shows when the registry dies, and a recording logger, whose record numbers show
 * which path ran. Snapshots must be dropped before the same thread adds again, so the tests keep
 * them in small scopes.
 */
#include "plugin/listener_registry.h"

#include "base/registry/registry_key_factory.h"

#include "log/recording_logger.h"
#include "support/joining_thread.h"
#include "support/test_event.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <vector>

namespace qel {
namespace {

using test::LogRecord;
using test::RecordingLogger;

// Stands for the event source's owner; it is never deleted, so its count shows whether the
// registry still holds it.
class TestOwner final : public CountedObject
{
public:
    // Only counts, since the owner is a member or a local of the test and must not be deleted.
    void destroy() override { ++m_destroyed; }
    // Atomic, and returns the count after the change, as release does. The one caller whose
    // release reaches 0 is the one that runs destroy.
    int32_t addRef() override { return __atomic_add_fetch(&m_count, 1, __ATOMIC_SEQ_CST); }
    int32_t release() override
    {
        int32_t count = __atomic_sub_fetch(&m_count, 1, __ATOMIC_SEQ_CST);
        if (count == 0)
            destroy();
        return count;
    }
    int32_t count() const { return __atomic_load_n(&m_count, __ATOMIC_SEQ_CST); }

private:
    // The first reference is the test's own. A live registry adds one, so the tests read 2 as
    // "alive" and 1 as "gone".
    int32_t m_count = 1;
    int32_t m_destroyed = 0;
};

// Only the addresses matter: they serve as distinct listener pointers for indexes 0 to 7. Being in
// one array they are also ordered, which lets the concurrent test check a range.
int g_listeners[8];
void* listenerAt(int index)
{
    return &g_listeners[index];
}

// Copies the pointers in table order, so the result may be compared after the snapshot is gone.
std::vector<void*> listenersOf(ListenerSnapshot* snapshot)
{
    std::vector<void*> result;
    for (const ListenerItem& item : snapshot->items())
        result.push_back(item.listener);
    return result;
}

bool hasRecord(const RecordingLogger& logger, int32_t recordNumber, LogLevel level)
{
    for (const LogRecord& r : logger.records()) {
        // Number, level and source must all match. The source is wrapped in std::wstring so that
        // its text is compared and not its address.
        if (r.recordNumber == recordNumber && r.level == static_cast<int32_t>(level) &&
            std::wstring(r.sourceId) == SourceId::kListenerRegistry)
            return true;
    }
    return false;
}

class ListenerRegistryTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(createListenerRegistry(m_source.put(), &m_owner, &m_logger), 0);
        ASSERT_TRUE(m_source);
        EXPECT_EQ(m_owner.count(), 2);
    }
    // Every test ends with the registry gone: its owner is back to the test's own reference.
    void TearDown() override
    {
        // Drops the fixture's own reference to the registry. The registrations are locals of the
        // test body and are gone by now, so nothing else should keep it alive.
        m_source.reset();
        EXPECT_EQ(m_owner.count(), 1) << "registry still alive";
    }

    // Uses EXPECT because ASSERT returns without a value and does not compile in a function that
    // returns one. After a failure the returned reference is what add left in it.
    CountedRef<ListenerRegistration> add(int listener, uintptr_t option = 0)
    {
        CountedRef<ListenerRegistration> registration;
        EXPECT_EQ(m_source->add(registration.put(), listenerAt(listener), option), 0);
        return registration;
    }
    // Holds its snapshot only for this call, so the caller may add again afterwards. It must not
    // be called while this thread holds another snapshot: the nested one would be refused and the
    // table would look empty.
    std::vector<void*> current()
    {
        CountedRef<ListenerSnapshot> snapshot;
        EXPECT_EQ(m_source->snapshot(snapshot.put()), 0);
        return snapshot ? listenersOf(snapshot.get()) : std::vector<void*>{};
    }

    // Declared before m_source, as is the logger, so both are destroyed after it and are still
    // there if the source reference is released by its destructor.
    TestOwner m_owner;
    RecordingLogger m_logger{0};
    CountedRef<ListenerSource> m_source;
};

TEST_F(ListenerRegistryTest, SnapshotListsListenersInOrderOfAddWithTheirOptions)
{
    CountedRef<ListenerRegistration> a = add(0);
    CountedRef<ListenerRegistration> b = add(1, 7);
    // All bits set: the option must come back whole, with no value reserved or cut short.
    CountedRef<ListenerRegistration> c = add(2, ~uintptr_t{0});
    EXPECT_EQ(a->listener(), listenerAt(0));
    EXPECT_EQ(b->option(), 7u);

    CountedRef<ListenerSnapshot> snapshot;
    ASSERT_EQ(m_source->snapshot(snapshot.put()), 0);
    ListenerItems items = snapshot->items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].listener, listenerAt(0));
    EXPECT_EQ(items[0].option, 0u);
    EXPECT_EQ(items[1].listener, listenerAt(1));
    EXPECT_EQ(items[1].option, 7u);
    EXPECT_EQ(items[2].listener, listenerAt(2));
    EXPECT_EQ(items[2].option, ~uintptr_t{0});
    EXPECT_TRUE(hasRecord(m_logger, 145, LogLevel::Trace));
}

TEST_F(ListenerRegistryTest, OnlyTheLastReleaseOfARegistrationRemovesItsListener)
{
    CountedRef<ListenerRegistration> a = add(0);
    CountedRef<ListenerRegistration> b = add(1);
    // A second reference to the same registration, not a second entry in the table: listener 0
    // stays until both a and a2 are released.
    CountedRef<ListenerRegistration> a2 = CountedRef<ListenerRegistration>::share(a.get());

    a.reset();
    EXPECT_EQ(current(), (std::vector<void*>{listenerAt(0), listenerAt(1)}));
    a2.reset();
    EXPECT_EQ(current(), (std::vector<void*>{listenerAt(1)}));
    // The same listener may be added again; it goes to the end.
    CountedRef<ListenerRegistration> again = add(0);
    EXPECT_EQ(current(), (std::vector<void*>{listenerAt(1), listenerAt(0)}));
}

TEST_F(ListenerRegistryTest, NullListenerIsRefusedAndChangesNothing)
{
    CountedRef<ListenerRegistration> a = add(0);
    // A made-up address that is only compared, never followed. If it is still in place after the
    // call, the refused add did not write its out parameter, not even with null.
    ListenerRegistration* const untouched = reinterpret_cast<ListenerRegistration*>(0x1234);
    ListenerRegistration* out = untouched;
    // The status is a signed number and negative on failure, so it is cast to compare with the
    // unsigned constant.
    EXPECT_EQ(static_cast<uint32_t>(m_source->add(&out, nullptr, 0)), 0xE0010002u);
    EXPECT_EQ(out, untouched);
    EXPECT_EQ(current(), (std::vector<void*>{listenerAt(0)}));
    EXPECT_TRUE(hasRecord(m_logger, 53, LogLevel::Error));
}

TEST_F(ListenerRegistryTest, ListenerReleasingItsOwnRegistrationInACallbackLeavesAtOnce)
{
    CountedRef<ListenerRegistration> regs[3] = {add(0), add(1), add(2)};
    std::vector<void*> called;
    {
        CountedRef<ListenerSnapshot> snapshot;
        ASSERT_EQ(m_source->snapshot(snapshot.put()), 0);
        for (const ListenerItem& item : snapshot->items()) {
            called.push_back(item.listener);
            // The release comes from the thread that holds the snapshot, so it must not wait for
            // that snapshot. Nor may it disturb the walk: all three listeners are still visited,
            // and only the next snapshot lacks listener 0.
            if (item.listener == listenerAt(0))
                regs[0].reset();
        }
    }
    EXPECT_EQ(called, (std::vector<void*>{listenerAt(0), listenerAt(1), listenerAt(2)}));
    EXPECT_EQ(current(), (std::vector<void*>{listenerAt(1), listenerAt(2)}));
}

TEST_F(ListenerRegistryTest, NestedAddAndSnapshotOnTheDispatchingThreadAreRefused)
{
    CountedRef<ListenerRegistration> a = add(0);
    {
        CountedRef<ListenerSnapshot> snapshot;
        ASSERT_EQ(m_source->snapshot(snapshot.put()), 0);

        ListenerRegistration* const untouchedReg = reinterpret_cast<ListenerRegistration*>(0x10);
        ListenerRegistration* reg = untouchedReg;
        EXPECT_EQ(static_cast<uint32_t>(m_source->add(&reg, listenerAt(1), 0)), 0xE0010058u);
        EXPECT_EQ(reg, untouchedReg);

        ListenerSnapshot* const untouchedSnap = reinterpret_cast<ListenerSnapshot*>(0x20);
        ListenerSnapshot* nested = untouchedSnap;
        EXPECT_EQ(static_cast<uint32_t>(m_source->snapshot(&nested)), 0xE0010058u);
        EXPECT_EQ(nested, untouchedSnap);

        // The refused snapshot must not have ended the dispatch that is still going on.
        EXPECT_EQ(static_cast<uint32_t>(m_source->add(&reg, listenerAt(1), 0)), 0xE0010058u);
        // The held snapshot still reads as before: none of the refused calls changed its items.
        EXPECT_EQ(listenersOf(snapshot.get()), (std::vector<void*>{listenerAt(0)}));
    }
    EXPECT_TRUE(hasRecord(m_logger, 59, LogLevel::Error));
    EXPECT_TRUE(hasRecord(m_logger, 126, LogLevel::Error));
    EXPECT_TRUE(hasRecord(m_logger, 103, LogLevel::Trace));

    // The snapshot went with its block, so the same thread may add again.
    CountedRef<ListenerRegistration> b = add(1);
    EXPECT_EQ(current(), (std::vector<void*>{listenerAt(0), listenerAt(1)}));
}

struct CrossThreadRow
{
    const char* name;
    int32_t enteredRecord; // written by the other thread just before it takes the lock
    std::vector<void*> after;
};

// The other thread's add or remove must not finish while the snapshot is held. Its entry record
// proves that it reached the operation before the release; the flag proves it finished after.
TEST_F(ListenerRegistryTest, AddAndRemoveFromAnotherThreadWaitForTheDispatch)
{
    // Both rows start from listeners 0 and 1. Adding listener 2 leaves all three; releasing the
    // first registration leaves only listener 1.
    const CrossThreadRow rows[] = {
        {"add", 47, {listenerAt(0), listenerAt(1), listenerAt(2)}},
        {"remove", 85, {listenerAt(1)}},
    };
    for (const CrossThreadRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared inside the loop, so the registrations of one row are released before the next
        // row begins with an empty table.
        CountedRef<ListenerRegistration> a = add(0);
        CountedRef<ListenerRegistration> b = add(1);
        CountedRef<ListenerRegistration> c;

        test::TestEvent entered;
        // Stays 0 until the other thread stores its own id, and lets the observer ignore records
        // that the test's thread writes.
        std::atomic<DWORD> otherThread{0};
        m_logger.setObserver([&](const LogRecord& r) {
            if (r.recordNumber == row.enteredRecord && GetCurrentThreadId() == otherThread.load())
                entered.set();
        });

        std::atomic<bool> released{false};
        std::atomic<bool> finishedBeforeRelease{false};
        QelStatus otherStatus = -1;
        {
            CountedRef<ListenerSnapshot> snapshot;
            ASSERT_EQ(m_source->snapshot(snapshot.put()), 0);
            test::JoiningThread other([&] {
                otherThread = GetCurrentThreadId();
                if (row.enteredRecord == 47)
                    otherStatus = m_source->add(c.put(), listenerAt(2), 0);
                else {
                    a.reset();
                    otherStatus = 0;
                }
                // Reads the flag right after the operation returns: if it is still false, the add
                // or remove did not wait.
                finishedBeforeRelease = !released.load();
            });
            // Checked with EXPECT so that the test goes on to release the snapshot. A return here
            // would destroy the thread object first, because it is declared later, while the
            // thread may still be waiting for that snapshot.
            bool reached = entered.wait();
            EXPECT_TRUE(reached);
            // Set before the reset. The other way round, the other thread could finish between the
            // two steps and be blamed for not waiting.
            released = true;
            // Must come before the join: the other thread waits for this snapshot, so joining
            // first would deadlock.
            snapshot.reset();
            other.join();
        }
        // The observer refers to locals of this loop round, so it is taken out before they go.
        m_logger.setObserver(nullptr);
        EXPECT_EQ(otherStatus, 0);
        EXPECT_FALSE(finishedBeforeRelease.load());
        EXPECT_EQ(current(), row.after);
    }
}

TEST_F(ListenerRegistryTest, RegistryOutlivesItsSourceWhileRegistrationsHoldIt)
{
    CountedRef<ListenerRegistration> a = add(3, 9);
    m_source.reset();
    // The source is gone, but the registration a still holds the registry, which holds the owner:
    // 2. Releasing a ends the registry and brings the count to 1.
    EXPECT_EQ(m_owner.count(), 2) << "registry died with its source";
    EXPECT_EQ(a->listener(), listenerAt(3));
    EXPECT_EQ(a->option(), 9u);
    a.reset();
    EXPECT_EQ(m_owner.count(), 1);
    EXPECT_TRUE(hasRecord(m_logger, 95, LogLevel::Trace));
}

TEST(ListenerRegistry, WorksWithoutOwnerOrLoggerAndSharesOneEntryFactory)
{
    CountedRef<ListenerSource> first;
    CountedRef<ListenerSource> second;
    ASSERT_EQ(createListenerRegistry(first.put(), nullptr, nullptr), 0);
    ASSERT_EQ(createListenerRegistry(second.put(), nullptr, nullptr), 0);
    CountedRef<ListenerRegistration> reg;
    ASSERT_EQ(first->add(reg.put(), listenerAt(0), 0), 0);
    ListenerRegistration* refused = nullptr;
    // Takes the error path with a null logger, which must not be needed to refuse the call.
    EXPECT_EQ(first->add(&refused, nullptr, 0), QEL_E_INVALID_ARGUMENT);

    ListenerEntryFactory* entries[2] = {};
    ListenerTableFactory* tables[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(sharedListenerEntryFactory(&entries[i]), 0);
        ASSERT_EQ(sharedListenerTableFactory(&tables[i]), 0);
    }
    // Two calls give the same pointer for each kind of factory, so the registries do not each make
    // their own.
    EXPECT_EQ(entries[0], entries[1]);
    EXPECT_EQ(tables[0], tables[1]);
}

// Four threads add and release registrations while a fifth takes snapshots. A deadlock fails the
// test through the watchdog instead of hanging the run.
// The registry key factory sits below this unit and reaches it only through the registration
// made at load.
TEST(ListenerRegistry, RegistryKeyFactoryMakesRegistriesThroughTheRegistration)
{
    RegistryKeyFactory* factory = nullptr;
    ASSERT_EQ(acquireRegistryKeyFactory(&factory), 0);
    TestOwner owner;
    {
        // At the end of this block the snapshot goes first, then the registration, then the
        // source, in reverse order of declaration. The owner outlives them all, so its count can
        // be read after the registry is gone.
        CountedRef<ListenerSource> source;
        ASSERT_EQ(factory->createListenerRegistry(source.put(), &owner, nullptr), 0);
        ASSERT_TRUE(source);
        EXPECT_EQ(owner.count(), 2);
        CountedRef<ListenerRegistration> registration;
        ASSERT_EQ(source->add(registration.put(), listenerAt(3), 0), 0);
        CountedRef<ListenerSnapshot> snapshot;
        ASSERT_EQ(source->snapshot(snapshot.put()), 0);
        EXPECT_EQ(listenersOf(snapshot.get()), std::vector<void*>{listenerAt(3)});
    }
    EXPECT_EQ(owner.count(), 1);
    EXPECT_EQ(factory->createListenerRegistry(nullptr, &owner, nullptr), QEL_E_INVALID_ARGUMENT);
}

TEST_F(ListenerRegistryTest, ConcurrentAddReleaseAndSnapshotLeaveAnEmptyTable)
{
    constexpr int kAdders = 4;
    constexpr int kRounds = 2000;
    // The snapshot thread goes on until it has at least 50 even if the adders finish early, and
    // stops at 50000 even if they are still busy.
    constexpr int kMinSnapshots = 50;
    constexpr int kMaxSnapshots = 50000;
    // Only errors are recorded from here on, so the count of 0 at the end means that no operation
    // logged one.
    m_logger.setThreshold(static_cast<int32_t>(LogLevel::Error));

    std::atomic<int> running{kAdders + 1};
    std::atomic<int> addersLeft{kAdders};
    std::atomic<int> failures{0};
    std::atomic<int> snapshots{0};
    test::TestEvent start;
    test::TestEvent allDone;
    // Each thread calls this last. The decrement is atomic, so exactly one of the five sees 0 and
    // sets the event.
    auto finish = [&] {
        if (--running == 0)
            allDone.set();
    };

    std::vector<test::JoiningThread> threads;
    for (int t = 0; t < kAdders; ++t) {
        // t is captured by value because the loop changes it while the threads already run; the
        // rest is shared by reference and outlives the joins below.
        threads.emplace_back([&, t] {
            start.wait();
            for (int round = 0; round < kRounds; ++round) {
                CountedRef<ListenerRegistration> held[3];
                // Gives 1 to 3 registrations, shifted between the threads: in round 4, thread 1
                // takes 1 + 5 % 3 = 3 and thread 2 takes 1 + 6 % 3 = 1.
                const int count = 1 + (round + t) % 3;
                for (int i = 0; i < count; ++i) {
                    if (m_source->add(held[i].put(), listenerAt(t), uintptr_t(round)) < 0)
                        ++failures;
                }
                // Release in a varying order so that removal hits every table position.
                if (round % 2 == 0) {
                    for (int i = count; i-- > 0;)
                        held[i].reset();
                }
            }
            --addersLeft;
            finish();
        });
    }
    threads.emplace_back([&] {
        start.wait();
        while ((addersLeft.load() > 0 || snapshots.load() < kMinSnapshots) &&
               snapshots.load() < kMaxSnapshots) {
            // Dropped at the end of each pass, which lets the waiting adds and releases through
            // before the next snapshot.
            CountedRef<ListenerSnapshot> snapshot;
            if (m_source->snapshot(snapshot.put()) < 0) {
                ++failures;
                continue;
            }
            ++snapshots;
            for (const ListenerItem& item : snapshot->items()) {
                // The adders use only listeners 0 to 3, so an address outside that range means a
                // damaged entry.
                if (item.listener < listenerAt(0) || item.listener >= listenerAt(kAdders))
                    ++failures;
            }
        }
        finish();
    });

    start.set();
    // After 120 seconds the process is ended outright: returning would leave the stuck threads to
    // be joined, which could hang as well.
    if (!allDone.wait(120000)) {
        std::fprintf(stderr, "watchdog: listener registry threads did not finish\n");
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    for (test::JoiningThread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(snapshots.load(), 0);
    // Every registration was released in its round, so anything still listed is a lost removal.
    EXPECT_TRUE(current().empty());
    EXPECT_EQ(m_logger.count(), 0u) << "an error was logged";
}

} // namespace
} // namespace qel
