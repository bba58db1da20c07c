#include "base/registry/registry_change_watch.h"

#include "base/registry/registry_key.h"
#include "base/registry/registry_roots.h"
#include "base/registry/scratch_keys.h"
#include "nt/nt_system.h"
#include "support/handle_count.h"
#include "support/joining_thread.h"

#include <gtest/gtest.h>

#include <utility>

namespace qel {
namespace {

// The upper limit for a signal that must come. A passing test goes on as soon as the event fires,
// so a long limit costs time just in a failing run.
constexpr DWORD kSignalTimeoutMs = 10000;

// Collects the watches handed over, or refuses them.
struct TestSink
{
    RegistryChangeWatch* watch = nullptr;
    int calls = 0;
    // What takeOver returns. A negative value refuses the watch, and zero or more accepts it.
    QelStatus answer = 0;

    static QelStatus takeOver(RegistryChangeWatch* watch, void* context)
    {
        auto* self = static_cast<TestSink*>(context);
        ++self->calls;
        // Ownership moves only with an accepting answer. A refused watch is destroyed by the key
        // that made it, so keeping the pointer here would make the destructor destroy it a second
        // time.
        if (self->answer >= 0)
            self->watch = watch;
        return self->answer;
    }
    ChangeSink sink(uint32_t kind = 0)
    {
        // One table serves every TestSink, because it holds just the function. The object itself
        // travels as the context pointer, which takeOver casts back.
        static const ChangeSinkTable table = {nullptr, &TestSink::takeOver};
        return ChangeSink{&table, this, kind};
    }
    ~TestSink()
    {
        // Destroying the watch here lets a test leave early through an ASSERT without keeping
        // handles open.
        if (watch != nullptr)
            watch->destroy();
    }
};

HANDLE eventOf(RegistryChangeWatch* watch)
{
    // The tests wait on the raw event directly, so they can look at its state with a zero timeout
    // and no WaitSet.
    return static_cast<HANDLE>(watch->waitRegistration()->object());
}

class RegistryChangeWatchTest : public test::ScratchKeyTest
{
protected:
    void SetUp() override
    {
        ScratchKeyTest::SetUp();
        // The sub-key has to exist before a test starts its watch. Creating it later would itself
        // be a change below the watched key.
        test::makeKey(HKEY_CURRENT_USER, m_userPath + L"\\Sub");
        ASSERT_EQ(m_key.setRoot(kHkeyCurrentUser), 0);
        ASSERT_EQ(m_key.open(StringView(m_userPath.c_str())), 0);
    }

    void setValue(const std::wstring& path, const wchar_t* text)
    {
        test::setText(HKEY_CURRENT_USER, path, L"V", text);
    }

    RegistryKey m_key;
};

TEST_F(RegistryChangeWatchTest, SinkKindAboveOneIsRefusedBeforeAnythingIsMade)
{
    // Counted after SetUp, so the handle that m_key already holds is part of both numbers.
    ULONG before = test::openHandleCount();
    TestSink sink;
    EXPECT_EQ(m_key.watch(sink.sink(2), 0, 0), QEL_E_NOT_SUPPORTED);
    EXPECT_EQ(sink.calls, 0);
    EXPECT_EQ(test::openHandleCount(), before);
}

TEST_F(RegistryChangeWatchTest, UnboundKeyIsNotInitialised)
{
    // No setRoot call, so there is no location to watch. The sink must not be called in that case.
    RegistryKey unbound;
    TestSink sink;
    EXPECT_EQ(unbound.watch(sink.sink(), 0, 0), QEL_E_NOT_INITIALIZED);
    EXPECT_EQ(sink.calls, 0);
}

TEST_F(RegistryChangeWatchTest, RefusedWatchIsDestroyedAndReleasesItsHandles)
{
    ULONG before = test::openHandleCount();
    TestSink sink;
    sink.answer = QEL_E_ACCESS_DENIED;
    EXPECT_EQ(m_key.watch(sink.sink(), 0, 0), QEL_E_ACCESS_DENIED);
    EXPECT_EQ(sink.calls, 1);
    // The sink was asked once and took nothing, so the handle count below shows whether the key
    // cleaned up the refused watch.
    EXPECT_EQ(sink.watch, nullptr);
    EXPECT_EQ(test::openHandleCount(), before);
}

TEST_F(RegistryChangeWatchTest, ValueChangesSignalByTheSubtreeFlag)
{
    // A subtree watch on the same key is the control: once it has fired, the change has been
    // delivered, so the watch under test can be read without waiting.
    struct Row
    {
        const char* name;
        bool subtree;
        bool inSubKey;
        bool signalled;
    };
    const Row rows[] = {
        {"value of the key", false, false, true},
        {"value of a sub-key without the subtree flag", false, true, false},
        {"value of a sub-key with the subtree flag", true, true, true},
    };
    int round = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestSink tested;
        TestSink control;
        // Both sinks live for one row, so a watch from an earlier row cannot answer for this one.
        // The tested watch is set before the control and before the write, so it is armed when the
        // change happens.
        ASSERT_EQ(m_key.watch(tested.sink(), row.subtree ? 1 : 0, 0), 0);
        ASSERT_EQ(m_key.watch(control.sink(1), 1, 0), 0);
        ASSERT_NE(tested.watch, nullptr);
        EXPECT_TRUE(tested.watch->isArmed());
        // A new watch starts unsignalled. Without this check a signal seen later could be older
        // than the write.
        EXPECT_EQ(WaitForSingleObject(eventOf(tested.watch), 0), static_cast<DWORD>(WAIT_TIMEOUT));

        // A different text each round makes every write a real change of the stored data.
        std::wstring text = L"round " + std::to_wstring(++round);
        setValue(row.inSubKey ? m_userPath + L"\\Sub" : m_userPath, text.c_str());
        ASSERT_EQ(WaitForSingleObject(eventOf(control.watch), kSignalTimeoutMs), WAIT_OBJECT_0);
        DWORD expected = row.signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        EXPECT_EQ(WaitForSingleObject(eventOf(tested.watch), 0), expected);
    }
}

TEST_F(RegistryChangeWatchTest, RearmStartsAFreshRequest)
{
    TestSink sink;
    ASSERT_EQ(m_key.watch(sink.sink(), 0, 0), 0);
    setValue(m_userPath, L"first");
    ASSERT_EQ(WaitForSingleObject(eventOf(sink.watch), kSignalTimeoutMs), WAIT_OBJECT_0);
    // The event stays signalled until the owner rearms.
    EXPECT_EQ(WaitForSingleObject(eventOf(sink.watch), 0), WAIT_OBJECT_0);

    // Rearming clears the old signal and asks for the next change, so the wait below is answered
    // by the second write.
    ASSERT_EQ(sink.watch->rearm(), 0);
    setValue(m_userPath, L"second");
    EXPECT_EQ(WaitForSingleObject(eventOf(sink.watch), kSignalTimeoutMs), WAIT_OBJECT_0);
}

TEST_F(RegistryChangeWatchTest, WatchKeepsItsLocationWhenTheKeyObjectMovesOn)
{
    TestSink sink;
    ASSERT_EQ(m_key.watch(sink.sink(), 0, 0), 0);
    ASSERT_EQ(m_key.close(), 0); // back to the root: the watch holds its own handle
    setValue(m_userPath, L"moved");
    EXPECT_EQ(WaitForSingleObject(eventOf(sink.watch), kSignalTimeoutMs), WAIT_OBJECT_0);
}

TEST_F(RegistryChangeWatchTest, RearmOnADeletedKeyFailsAndLeavesTheWatchUnarmed)
{
    // Lives outside the block because the last check runs after the sink, and with it the watch,
    // is gone.
    ULONG armed = 0;
    {
        TestSink sink;
        ASSERT_EQ(m_key.open(StringView(L"Sub")), 0);
        ASSERT_EQ(m_key.watch(sink.sink(), 0, 0), 0);
        (void)m_key.close();
        // The watch still has its handle to the key, so deletion takes the key away beneath an
        // open watch, and the next request on that handle must fail.
        ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, (m_userPath + L"\\Sub").c_str()), ERROR_SUCCESS);
        // The watch holds its key and its event.
        armed = test::openHandleCount();
        EXPECT_LT(sink.watch->rearm(), 0);
        EXPECT_EQ(test::openHandleCount(), armed - 1) << "the failed re-arm closed the key";
        EXPECT_FALSE(sink.watch->isArmed());
        // The key was closed by the first failure. A further rearm has to report an error again
        // and must not use the closed handle.
        EXPECT_LT(sink.watch->rearm(), 0);
    }
    // Destroying the unarmed watch closed its event as well.
    EXPECT_EQ(test::openHandleCount(), armed - 2);
}

TEST_F(RegistryChangeWatchTest, DestroyingAnArmedWatchReleasesItsHandles)
{
    ULONG before = test::openHandleCount();
    for (int i = 0; i < 20; ++i) {
        TestSink sink;
        // The odd rounds watch the subtree too. Nothing is written, so each destroy meets a
        // request that is still waiting for its change.
        ASSERT_EQ(m_key.watch(sink.sink(), i % 2, 0), 0);
    }
    EXPECT_EQ(test::openHandleCount(), before);
}

// Destroy ends the request and then waits for its completion signal, after which the system no
// longer writes into the watch. A request that has fired and whose event the test clears again
// stands for one whose end the system has not signalled yet.
TEST_F(RegistryChangeWatchTest, DestroyWaitsForTheEndOfTheRequest)
{
    TestSink sink;
    ASSERT_EQ(m_key.watch(sink.sink(), 0, 0), 0);
    setValue(m_userPath, L"fired");
    ASSERT_EQ(WaitForSingleObject(eventOf(sink.watch), kSignalTimeoutMs), WAIT_OBJECT_0);
    HANDLE event = test::duplicateHandle(eventOf(sink.watch));
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(ResetEvent(event));

    RegistryChangeWatch* watch = std::exchange(sink.watch, nullptr);
    test::JoiningThread destroyer([watch] { watch->destroy(); });
    ASSERT_TRUE(destroyer.started());
    // Never failing a correct watch: a destroy that waits is still waiting after any delay.
    EXPECT_EQ(WaitForSingleObject(destroyer.handle(), 200), static_cast<DWORD>(WAIT_TIMEOUT))
        << "destroy returned before the request had signalled its end";
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(destroyer.handle(), kSignalTimeoutMs), WAIT_OBJECT_0);
    destroyer.join();
    CloseHandle(event);
}

TEST_F(RegistryChangeWatchTest, WaitAnyOverAStopEventAndAWatchNamesWhatFired)
{
    // Declared before the set and the stop event, so it is destroyed after them and the set never
    // outlives the registration it refers to.
    TestSink sink;
    ASSERT_EQ(m_key.watch(sink.sink(), 0, 0), 0);
    Event stop;
    ASSERT_EQ(stop.create(true, false), 0);
    WaitSet set;
    ASSERT_EQ(set.addHandle(&stop), 0);
    ASSERT_EQ(set.addRegistration(sink.watch->waitRegistration()), 0);

    setValue(m_userPath, L"fired");
    WaitResult result;
    ASSERT_EQ(waitAny(set, &result), 0);
    EXPECT_EQ(result.source, WaitSource::Registration);
    EXPECT_EQ(result.member, sink.watch->waitRegistration());

    // Without the rearm the watch would still be signalled, and two members would be ready. After
    // it the stop event is the one that can be named.
    ASSERT_EQ(sink.watch->rearm(), 0);
    ASSERT_EQ(stop.set(), 0);
    ASSERT_EQ(waitAny(set, &result), 0);
    EXPECT_EQ(result.source, WaitSource::Handle);
    EXPECT_EQ(result.member, &stop);
}

TEST_F(RegistryChangeWatchTest, CastToAnswersOnlyItsOwnInterface)
{
    TestSink sink;
    ASSERT_EQ(m_key.watch(sink.sink(), 0, 0), 0);
    struct Row
    {
        const char* name;
        uint32_t id;
        uint32_t version;
        bool self;
        uint32_t known;
    };
    const Row rows[] = {
        {"id 31 version 0", 31, 0, true, 1},
        {"id 31 version 1", 31, 1, true, 1},
        {"id 31 version 2", 31, 2, false, 1},
        {"id 19", 19, 0, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts at 7, a value no row expects, so the check also shows that castTo writes the
        // output when it returns null. Id 31 with version 2 is the mixed case: the id is known, so
        // 1 is written, but the version is too high and the pointer is null.
        uint32_t known = 7;
        void* got = sink.watch->castTo(row.id, row.version, &known);
        EXPECT_EQ(got, row.self ? sink.watch : nullptr);
        EXPECT_EQ(known, row.known);
    }
    uint32_t known = 7;
    WaitRegistration* registration = sink.watch->waitRegistration();
    // The registration inside the watch is a separate interface with id 19, and neither object
    // answers for the other's id.
    EXPECT_EQ(registration->castTo(19, 1, &known), registration);
    EXPECT_EQ(known, 1u);
    EXPECT_EQ(registration->castTo(31, 1, &known), nullptr);
    EXPECT_EQ(registration->kind(), 1u);
    EXPECT_FALSE(registration->borrowed());
}

} // namespace
} // namespace qel
