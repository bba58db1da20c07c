// Hosts that bend the rules as far as a host can, driving the shipped DLL as the dashboard does
// (standins/host/plugin_host.h): a finish while an object lives, stop and release from inside
// the module's own call into the dashboard's library, the last release from a DLL entry
// function, stops that meet an Update that goes on, an object made before the module started,
// code of the finish calling back into the module, an Update refused once. One table: each row
// plays one host, asserts what the module must do, and the process must end as it began (the
// DLL gone, threads and handles back where they were).
//
// These tests use the real product key and the real registrations of both libraries; they run
// in a prefix of their own (tests/e2e/local.cmake) and put every key back as they found it.

#include "e2e/dashboard_environment.h"
#include "e2e/process_footprint.h"
#include "host/plugin_host.h"
#include "host/product_key.h"
#include "host/standin_install.h"
#include "qelloga/qelloga_control.h"
#include "support/joining_thread.h"
#include "support/product_oracle.h"
#include "support/test_event.h"
#include "support/watchdog.h"
#include "support/wide_text.h"
#include "vappapia/vappapia_client.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qel {
namespace {

namespace product = standin::product;
using e2e::documentFor;
using e2e::pluginPath;
using e2e::standInDirectory;
using standin::Call;
using standin::Plugin;
using standin::PluginObject;
using test::narrow;

constexpr int32_t kPending = 0x60010103;
constexpr int32_t kWouldDeadlock = static_cast<int32_t>(0xE0010072);
constexpr int32_t kNotInitialized = static_cast<int32_t>(0xE0010078);
constexpr int32_t kDashboardFailure = static_cast<int32_t>(0x80004005);
// Everything asynchronous arrives in milliseconds; a loaded machine may take seconds, and a
// retry comes after a pause of a second.
constexpr DWORD kArrivalMs = 30000;
constexpr DWORD kRowLimitMs = 120000;
// A stop that waits for the worker where it must not gives up after 30 s; one that does not
// wait returns in milliseconds. This tells the two apart on the busiest machine.
constexpr ULONGLONG kNoWaitMs = 10000;

// Runs call and says how long it took.
template <typename Call> ULONGLONG elapsedMs(Call call)
{
    const ULONGLONG start = GetTickCount64();
    call();
    return GetTickCount64() - start;
}

class HostEnvironment : public e2e::DashboardEnvironment
{
public:
    HostEnvironment() : DashboardEnvironment(L"QelHost") {}

    // The first DLL lifetime and the first thread make what the system keeps for good once
    // they have been; the rows compare what they leave with what was there before them.
    void SetUp() override
    {
        DashboardEnvironment::SetUp();
        ASSERT_TRUE(standin::product::writeExePath(L"C:\\warm-up.exe"));
        ASSERT_NO_FATAL_FAILURE(e2e::runDllLifetime());
        ASSERT_TRUE(standin::product::removeKey());
    }
};

HostEnvironment* const g_environment =
    static_cast<HostEnvironment*>(testing::AddGlobalTestEnvironment(new HostEnvironment));

// The stand-in log library's counts, read without a reference of our own (nothing when the
// module has let it go).
std::optional<QelStandinLogCounts> logCounts()
{
    HMODULE library = GetModuleHandleW(g_environment->place().logLibrary().c_str());
    if (library == nullptr)
        return std::nullopt;
    auto read = reinterpret_cast<QelStandinLogReadCountsFunction>(
        reinterpret_cast<void*>(GetProcAddress(library, "QelStandinLogReadCounts")));
    if (read == nullptr)
        return std::nullopt;
    QelStandinLogCounts counts{};
    read(&counts);
    return counts;
}

class HostBehaviourTest;

struct HostRow
{
    const char* name;
    void (*play)(HostBehaviourTest& t);
};

class HostBehaviourTest : public e2e::HostTest, public testing::WithParamInterface<HostRow>
{
public:
    using HostTest::initModule;
    using HostTest::loadModule;
    using HostTest::m_dashboard;
    using HostTest::m_initialised;
    using HostTest::m_module;
    using HostTest::mark;
    using HostTest::newPlugin;
    using HostTest::unloadModule;
    using HostTest::view;

    void SetUp() override
    {
        m_watchdog.emplace(GetParam().name, kRowLimitMs);
        HostTest::SetUp();
        ASSERT_TRUE(product::removeKey());
        m_program = g_environment->program(L"Tavelin\\Gui.exe");
        m_otherProgram = g_environment->program(L"Tavelin\\Gui 2.exe");
        ASSERT_TRUE(product::makeProgram(m_program));
        ASSERT_TRUE(product::makeProgram(m_otherProgram));
        ASSERT_TRUE(product::writeExePath(m_program));
        watchDashboard(g_environment->place().appApiLibrary);
    }
    void TearDown() override
    {
        m_dashboard.setObserver(nullptr, nullptr);
        HostTest::TearDown();
        EXPECT_TRUE(product::removeKey());
        testing_support::removeTree(g_environment->program(L"Tavelin"));
        m_watchdog.reset();
    }

    // The last finish and FreeLibrary while the worker may still be ending on its own: the
    // finish is then put off until it has, and the DLL stays loaded until then (the row's end
    // waits for both).
    void finishWhileTheWorkerMayStillEnd()
    {
        const int32_t finished = m_module.finish();
        m_initialised = false;
        EXPECT_TRUE(finished == 0 || finished == kPending) << std::hex << finished;
        (void)m_module.unload();
    }

    // The module loaded and started, and an object made and started that shows the program.
    void startPublishing(Plugin& plugin)
    {
        loadModule();
        plugin = newPlugin();
        ASSERT_EQ(plugin.start(), 0);
        ASSERT_TRUE(waitForView(m_program));
    }

    // Waits, bounded, until the dashboard shows path (nothing: withdrawn).
    bool waitForView(const std::optional<std::wstring>& path, DWORD ms = kArrivalMs) const
    {
        const std::optional<std::wstring> wanted =
            path ? std::optional<std::wstring>(documentFor(*path)) : std::nullopt;
        return waitUntil([&] { return view() == wanted; }, ms);
    }
    // Waits, bounded, until test holds, looking again after every call the stand-in gets.
    bool waitUntil(const std::function<bool()>& test, DWORD ms = kArrivalMs) const
    {
        const ULONGLONG start = GetTickCount64();
        while (!test()) {
            if (GetTickCount64() - start > ms)
                return test();
            WaitForSingleObject(m_signal, 100);
        }
        return true;
    }
    size_t countCalls(uint32_t function, size_t from = 0) const
    {
        size_t seen = 0;
        std::vector<Call> journal = m_dashboard.journal();
        for (size_t i = from; i < journal.size(); ++i)
            seen += journal[i].function() == function ? 1 : 0;
        return seen;
    }
    // The connection the module made has been ended.
    bool waitForDisconnect() const
    {
        return waitUntil([&] { return countCalls(StandInTerminate) >= 1; });
    }

    // Calls action once, on the module's worker thread, from inside its next Update (the
    // stand-in's observer runs inside the export).
    void duringNextWorkerUpdate(std::function<void()> action)
    {
        m_duringUpdate = std::move(action);
        m_hostThread = GetCurrentThreadId();
        m_dashboard.setObserver(
            [](const StandInCall* call, const wchar_t*, void* context) {
                auto* self = static_cast<HostBehaviourTest*>(context);
                if (call->function != StandInUpdate || call->threadId == self->m_hostThread)
                    return;
                if (std::function<void()> run = std::exchange(self->m_duringUpdate, nullptr))
                    run();
            },
            this);
    }

    // The process as it was before the row, once what the module started has ended: the DLL's
    // worker may still be finishing when the host has let everything go.
    void expectEndedCleanly(const test::Footprint& before) const
    {
        EXPECT_TRUE(waitUntil([] { return GetModuleHandleW(pluginPath().c_str()) == nullptr; }))
            << "the DLL stayed loaded";
        EXPECT_TRUE(waitUntil([&] { return test::Footprint::now().threads == before.threads; }))
            << "threads: " << test::footprintChange(before, test::Footprint::now());
        const test::Footprint after = test::Footprint::now();
        EXPECT_EQ(after.handles, before.handles) << test::footprintChange(before, after);
        EXPECT_EQ(GetModuleHandleW(g_environment->place().logLibrary().c_str()), nullptr)
            << "the log library stayed loaded";
    }

    std::optional<test::Watchdog> m_watchdog;
    std::wstring m_program;
    std::wstring m_otherProgram;
    std::function<void()> m_duringUpdate;
    DWORD m_hostThread = 0;
};

// What the host did, and in which order, for a row that runs work on two threads.
struct Statuses
{
    std::atomic<int32_t> first{1};
    std::atomic<int32_t> second{1};
};

// The last finish while a started object lives: the object keeps the log library and the lock
// count, its worker goes on publishing (and logging), and the object's end does what the finish
// put off.
void finishWhileAnObjectLives(HostBehaviourTest& t)
{
    Plugin plugin;
    ASSERT_NO_FATAL_FAILURE(t.startPublishing(plugin));
    ASSERT_EQ(t.m_module.finish(), kPending) << "put off until the object has ended";
    t.m_initialised = false;
    EXPECT_EQ(t.m_module.lockCount(), 1) << "the object still lives";
    std::optional<QelStandinLogCounts> atFinish = logCounts();
    ASSERT_TRUE(atFinish) << "the finish gave the log library back under a live object";
    EXPECT_EQ(atFinish->releaseLogObject, 0);

    ASSERT_TRUE(product::writeExePath(t.m_otherProgram));
    EXPECT_TRUE(t.waitForView(t.m_otherProgram));
    std::optional<QelStandinLogCounts> afterChange = logCounts();
    ASSERT_TRUE(afterChange);
    EXPECT_GT(afterChange->records, atFinish->records) << "the worker logs through the library";

    EXPECT_EQ(plugin.reset(), 0);
    EXPECT_EQ(t.m_module.lockCount(), 0);
    EXPECT_TRUE(t.waitForDisconnect());
    EXPECT_TRUE(t.waitUntil([] { return !logCounts().has_value(); }))
        << "the object's end gave the log library back";
    EXPECT_TRUE(t.m_module.unload());
}

// stop from inside Update: the watch ends once the call returns, says so, and nothing follows.
void stopFromInsideUpdate(HostBehaviourTest& t)
{
    Plugin plugin;
    ASSERT_NO_FATAL_FAILURE(t.startPublishing(plugin));
    Statuses seen;
    t.duringNextWorkerUpdate([&] { seen.first = plugin.stop(); });
    const size_t mark = t.mark();
    ASSERT_TRUE(product::writeExePath(t.m_otherProgram));
    ASSERT_TRUE(t.waitUntil([&] { return seen.first != 1; }));
    EXPECT_EQ(seen.first, kPending);
    // Once the host's own stop returns 0 the worker has ended: what it would still have sent
    // is in the journal by then.
    ASSERT_TRUE(product::writeExePath(t.m_program));
    EXPECT_EQ(plugin.stop(), 0);
    EXPECT_EQ(t.countCalls(StandInUpdate, mark), 1u) << "a change after the stop was published";
    EXPECT_TRUE(t.waitForView(t.m_otherProgram, 0));

    // Started again, it watches again.
    ASSERT_EQ(plugin.start(), 0);
    EXPECT_TRUE(t.waitForView(t.m_program));
    ASSERT_TRUE(product::writeExePath(t.m_otherProgram));
    EXPECT_TRUE(t.waitForView(t.m_otherProgram));
    EXPECT_EQ(plugin.reset(), 0);
    EXPECT_EQ(t.m_module.lockCount(), 0);
    EXPECT_TRUE(t.unloadModule());
}

// The last release from inside Update: the object goes once the worker has left the call, and
// the worker ends without anyone joining it.
void lastReleaseFromInsideUpdate(HostBehaviourTest& t)
{
    Plugin plugin;
    ASSERT_NO_FATAL_FAILURE(t.startPublishing(plugin));
    Statuses seen;
    t.duringNextWorkerUpdate([&] { seen.first = plugin.reset(); });
    ASSERT_TRUE(product::writeExePath(t.m_otherProgram));
    ASSERT_TRUE(t.waitUntil([&] { return seen.first != 1; }));
    EXPECT_EQ(seen.first, 0);
    EXPECT_EQ(t.m_module.lockCount(), 0);
    EXPECT_TRUE(t.waitForDisconnect());
    EXPECT_TRUE(t.waitForView(t.m_otherProgram, 0)) << "the document stays published";
    t.finishWhileTheWorkerMayStillEnd();
}

// The last release from a host DLL's entry function, while FreeLibrary holds the loader lock:
// nothing may wait there for the worker, which needs that lock to end.
void lastReleaseUnderTheLoaderLock(HostBehaviourTest& t)
{
    Plugin plugin;
    ASSERT_NO_FATAL_FAILURE(t.startPublishing(plugin));
    HMODULE host = LoadLibraryW((standInDirectory() + L"\\detach_host.dll").c_str());
    ASSERT_NE(host, nullptr);
    auto keep = reinterpret_cast<void (*)(void*, volatile LONG*)>(
        reinterpret_cast<void*>(GetProcAddress(host, "DetachHost_Keep")));
    ASSERT_NE(keep, nullptr);
    volatile LONG releaseMs = -1;
    keep(plugin.detach(), &releaseMs);
    ASSERT_TRUE(FreeLibrary(host));
    ASSERT_GE(releaseMs, 0) << "the entry function did not release the object";
    EXPECT_LT(static_cast<ULONGLONG>(releaseMs), kNoWaitMs)
        << "the release waited for the worker under the loader lock";
    EXPECT_EQ(t.m_module.lockCount(), 0);
    EXPECT_TRUE(t.waitForDisconnect());
    t.finishWhileTheWorkerMayStillEnd();
}

// Thread B stops while the worker is held inside Update, and the host stops again from inside
// that Update: neither waits for the other.
void stopsOnTwoThreadsAroundAHeldUpdate(HostBehaviourTest& t)
{
    Plugin plugin;
    ASSERT_NO_FATAL_FAILURE(t.startPublishing(plugin));
    test::TestEvent entered;
    test::TestEvent release;
    Statuses seen;
    ASSERT_TRUE(t.m_dashboard.holdNext("VAppApi_Update", entered.handle(), release.handle()));
    t.duringNextWorkerUpdate([&] { seen.second = plugin.stop(); });
    ASSERT_TRUE(product::writeExePath(t.m_otherProgram));
    ASSERT_TRUE(entered.wait());
    test::JoiningThread other([&] { seen.first = plugin.stop(); });
    // B's stop must come back while the Update is still held.
    const bool otherReturned = t.waitUntil([&] { return seen.first != 1; }, kNoWaitMs);
    release.set();
    other.join();
    EXPECT_TRUE(otherReturned) << "a stop waited for an Update that goes on";
    EXPECT_EQ(seen.first, kPending);
    ASSERT_TRUE(t.waitUntil([&] { return seen.second != 1; }));
    EXPECT_EQ(seen.second, kPending) << "the worker cannot have ended while it asks";
    EXPECT_EQ(plugin.stop(), 0);
    EXPECT_TRUE(t.waitForView(t.m_otherProgram, 0));
    EXPECT_EQ(plugin.reset(), 0);
    EXPECT_TRUE(t.unloadModule());
}

// stop and the last release while an Update goes on return at once; the Update completes, and
// nothing is sent after it; the connection ends once the worker has left the call.
void stopAndReleaseDuringAHeldUpdate(HostBehaviourTest& t)
{
    Plugin plugin;
    ASSERT_NO_FATAL_FAILURE(t.startPublishing(plugin));
    test::TestEvent entered;
    test::TestEvent release;
    ASSERT_TRUE(t.m_dashboard.holdNext("VAppApi_Update", entered.handle(), release.handle()));
    const size_t mark = t.mark();
    ASSERT_TRUE(product::writeExePath(t.m_otherProgram));
    ASSERT_TRUE(entered.wait());
    // The Update waits for this thread: neither stop nor release may wait for it.
    int32_t stopped = 1;
    EXPECT_LT(elapsedMs([&] { stopped = plugin.stop(); }), kNoWaitMs);
    EXPECT_EQ(stopped, kPending);
    ASSERT_TRUE(product::writeExePath(t.m_program));
    int32_t released = 1;
    EXPECT_LT(elapsedMs([&] { released = plugin.reset(); }), kNoWaitMs);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(t.m_module.lockCount(), 0);
    EXPECT_EQ(t.countCalls(StandInTerminate, mark), 0u) << "ended under a call in progress";
    release.set();
    EXPECT_TRUE(t.waitForDisconnect());
    EXPECT_EQ(t.countCalls(StandInUpdate, mark), 1u) << "sent after the stop";
    EXPECT_TRUE(t.waitForView(t.m_otherProgram, 0));
    t.finishWhileTheWorkerMayStillEnd();
}

// An object made before QelModuleInit: its start says so, the log library's load is tried
// again once the module runs, and the early object works from then on.
void objectMadeBeforeInit(HostBehaviourTest& t)
{
    t.loadModule(false);
    Plugin early = t.newPlugin();
    EXPECT_EQ(early.start(), kNotInitialized);
    EXPECT_FALSE(logCounts().has_value()) << "nothing could be loaded before the start";
    t.initModule();
    Plugin later = t.newPlugin();
    std::optional<QelStandinLogCounts> counts = logCounts();
    ASSERT_TRUE(counts) << "the first load after the start was not tried";
    EXPECT_GE(counts->getLogger, 1);
    ASSERT_EQ(later.start(), 0);
    EXPECT_TRUE(t.waitForView(t.m_program));
    EXPECT_GT(logCounts().value_or(QelStandinLogCounts{}).records, counts->records);
    EXPECT_EQ(early.start(), 0);
    EXPECT_EQ(early.reset(), 0);
    EXPECT_EQ(later.reset(), 0);
    EXPECT_EQ(t.m_module.lockCount(), 0);
    EXPECT_TRUE(t.unloadModule());
}

// Code that the finish runs (the log library's release) calls QelModuleInit and
// QelModuleFinish: they say they would deadlock, and the finish completes.
struct Reentry
{
    standin::ModuleInitFn init = nullptr;
    standin::ModuleFinishFn finish = nullptr;
    std::atomic<int32_t> initStatus{1};
    std::atomic<int32_t> finishStatus{1};
};

void finishThatIsCalledBackInto(HostBehaviourTest& t)
{
    Plugin plugin;
    ASSERT_NO_FATAL_FAILURE(t.startPublishing(plugin));
    EXPECT_EQ(plugin.reset(), 0);

    Reentry reentry;
    reentry.init = reinterpret_cast<standin::ModuleInitFn>(
        reinterpret_cast<void*>(GetProcAddress(t.m_module.module(), "QelModuleInit")));
    reentry.finish = reinterpret_cast<standin::ModuleFinishFn>(
        reinterpret_cast<void*>(GetProcAddress(t.m_module.module(), "QelModuleFinish")));
    HMODULE library = GetModuleHandleW(g_environment->place().logLibrary().c_str());
    ASSERT_NE(library, nullptr);
    auto setup = reinterpret_cast<QelStandinLogSetupFunction>(
        reinterpret_cast<void*>(GetProcAddress(library, "QelStandinLogSetup")));
    ASSERT_NE(setup, nullptr);
    QelStandinLogSettings settings{};
    settings.releaseHook = [](void* context) {
        auto* into = static_cast<Reentry*>(context);
        if (into->initStatus == 1) {
            into->initStatus = into->init();
            into->finishStatus = into->finish();
        }
    };
    settings.releaseHookContext = &reentry;
    setup(&settings);

    EXPECT_EQ(t.m_module.finish(), 0);
    t.m_initialised = false;
    EXPECT_EQ(reentry.initStatus, kWouldDeadlock);
    EXPECT_EQ(reentry.finishStatus, kWouldDeadlock);
    EXPECT_TRUE(t.m_module.unload());
}

// An Update (and then a Delete) refused once, the key left alone: tried again after a pause
// until it goes through.
void sendsRefusedOnceAreTriedAgain(HostBehaviourTest& t)
{
    t.loadModule();
    ASSERT_TRUE(t.m_dashboard.failNext("VAppApi_Update", kDashboardFailure, 1));
    Plugin plugin = t.newPlugin();
    ASSERT_EQ(plugin.start(), 0);
    EXPECT_TRUE(t.waitForView(t.m_program)) << "the refused document was never sent again";
    EXPECT_EQ(t.countCalls(StandInUpdate), 2u);

    ASSERT_TRUE(t.m_dashboard.failNext("VAppApi_Delete", kDashboardFailure, 1));
    ASSERT_TRUE(product::removeKey());
    EXPECT_TRUE(t.waitForView(std::nullopt)) << "the refused withdrawal was never sent again";
    EXPECT_EQ(t.countCalls(StandInDelete), 2u);
    EXPECT_EQ(plugin.reset(), 0);
    EXPECT_TRUE(t.unloadModule());
}

TEST_P(HostBehaviourTest, TheModuleDoesWhatItMustAndTheProcessEndsAsItBegan)
{
    const test::Footprint before = test::Footprint::now();
    GetParam().play(*this);
    if (HasFatalFailure())
        return;
    expectEndedCleanly(before);
}

const HostRow kRows[] = {
    {"FinishWhileAnObjectLives", finishWhileAnObjectLives},
    {"StopFromInsideUpdate", stopFromInsideUpdate},
    {"LastReleaseFromInsideUpdate", lastReleaseFromInsideUpdate},
    {"LastReleaseUnderTheLoaderLock", lastReleaseUnderTheLoaderLock},
    {"StopsOnTwoThreadsAroundAHeldUpdate", stopsOnTwoThreadsAroundAHeldUpdate},
    {"StopAndReleaseDuringAHeldUpdate", stopAndReleaseDuringAHeldUpdate},
    {"ObjectMadeBeforeInit", objectMadeBeforeInit},
    {"FinishThatIsCalledBackInto", finishThatIsCalledBackInto},
    {"SendsRefusedOnceAreTriedAgain", sendsRefusedOnceAreTriedAgain},
};

INSTANTIATE_TEST_SUITE_P(Hosts, HostBehaviourTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<HostRow>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
} // namespace qel
