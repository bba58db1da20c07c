// The shipped DLL, loaded and driven the way the dashboard does it: through its four exports and
// the plug-in object's raw table (standins/host/plugin_host.h), with the stand-in app-API and log
// libraries installed where the registry says. What the tests look at is what the dashboard
// sees: the app-API stand-in's journal and view, the lock count, the process's threads and
// libraries.
//
// These tests use the real product key and the real registrations of both libraries; they run
// in a prefix of their own (tests/e2e/local.cmake) and put every key back as they found it.

#include "base/files/scratch_directory.h"
#include "e2e/dashboard_environment.h"
#include "e2e/process_threads.h"
#include "host/dashboard_view.h"
#include "host/log_standin.h"
#include "host/plugin_host.h"
#include "host/product_key.h"
#include "host/standin_install.h"
#include "support/handle_count.h"
#include "vappapia/vappapia_client.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qel {
namespace {

namespace product = standin::product;
using standin::AppApiStandIn;
using standin::Call;
using standin::Plugin;
using standin::PluginModule;
using e2e::documentFor;
using e2e::pluginPath;
using e2e::standInDirectory;

// The module hands back signed 32-bit codes. These are kept unsigned so that they read as in the
// hexadecimal source, and the tests cast a result to uint32_t before comparing it.
constexpr uint32_t kInvalidArgument = 0xE0010002;
constexpr uint32_t kObjectNotFound = 0xE001004C;
constexpr int32_t kLogTrace = 100000;
constexpr int32_t kUpdateFailure = static_cast<int32_t>(0x80004005);
// Changes arrive in milliseconds; a loaded machine may take seconds.
constexpr DWORD kWaitMs = 20000;

// GoogleTest takes ownership of the environment and returns the same pointer, kept here for its
// paths. Registering during static initialisation puts it in place before the tests run. Its
// folder is filled in only by its SetUp, which is why the fixture's paths are functions called
// from within tests, not constants.
e2e::DashboardEnvironment* const g_environment = static_cast<e2e::DashboardEnvironment*>(
    testing::AddGlobalTestEnvironment(new e2e::DashboardEnvironment(L"QelDashboard")));

class DashboardTest : public e2e::HostTest
{
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        ASSERT_TRUE(product::removeKey());
        testing_support::removeTree(g_environment->program(L"Tavelin"));
        testing_support::removeTree(g_environment->program(L"Tavelin 2"));
        // Copied anew for each test because some tests delete this file to make start fail.
        ASSERT_TRUE(standin::copyInto(standInDirectory() + L"\\vappapia.dll", appApiPath()));
    }
    void TearDown() override
    {
        // The module is unloaded before the key goes, so no watcher of ours is left to react to
        // the removal. Plug-in objects are locals of the test body and are gone by then.
        HostTest::TearDown();
        EXPECT_TRUE(product::removeKey());
    }

    static std::wstring appApiPath() { return g_environment->place().appApiLibrary; }
    static std::wstring firstProgram() { return g_environment->program(L"Tavelin\\Gui.exe"); }
    static std::wstring movedProgram() { return g_environment->program(L"Tavelin 2\\Gui.exe"); }

    void watchDashboard() { HostTest::watchDashboard(appApiPath()); }

    // The product installed (its program present), the module loaded and one plug-in object
    // started, which has sent the document: the state most tests begin in.
    Plugin startInstalled()
    {
        // GoogleTest's ASSERT macros need a function returning void, so the checks here are
        // EXPECTs and do not stop the test. Callers ask HasFailure() before going on with a
        // plug-in that may not have started.
        Plugin plugin;
        // Before the module is loaded, so that the journal holds the plug-in's very first call and
        // index 0 means the beginning.
        watchDashboard();
        EXPECT_TRUE(product::makeProgram(firstProgram()));
        EXPECT_TRUE(product::writeExePath(firstProgram()));
        loadModule();
        plugin = newPlugin();
        EXPECT_EQ(plugin.start(), 0);
        expectUpdate(nextPublishing(0), firstProgram());
        return plugin;
    }

    // Waits up to kWaitMs for a publishing call at or after journal index `from`; the result is
    // empty when none came. Calls such as StandInInitialize are passed over.
    std::optional<Call> nextPublishing(size_t from) const
    {
        return standin::waitForPublishing(m_dashboard, m_signal, from, kWaitMs);
    }
    // Looks without waiting, so it suits only calls known to be finished, such as those start
    // makes before it returns.
    std::vector<Call> publishingSince(size_t from) const
    {
        return standin::publishingSince(m_dashboard, from);
    }
    void expectUpdate(const std::optional<Call>& call, const std::wstring& program) const
    {
        // A failed ASSERT leaves only this helper, which is enough to keep the empty optional from
        // being read below; the calling test runs on.
        ASSERT_TRUE(call.has_value()) << "nothing arrived within " << kWaitMs << " ms";
        EXPECT_EQ(call->function(), static_cast<uint32_t>(StandInUpdate));
        EXPECT_EQ(call->text, documentFor(program));
        EXPECT_EQ(call->call.result, 0);
        // The journal entry shows what was sent, the view what the dashboard holds now. A failed
        // update has the first without the second.
        EXPECT_EQ(view(), documentFor(program));
    }
    void expectWithdrawal(const std::optional<Call>& call) const
    {
        ASSERT_TRUE(call.has_value()) << "nothing arrived within " << kWaitMs << " ms";
        EXPECT_EQ(call->function(), static_cast<uint32_t>(StandInDelete));
        // A withdrawal is a delete carrying the empty document, after which the dashboard has no
        // VPN view at all, not an empty one.
        EXPECT_EQ(call->text, L"{}");
        EXPECT_FALSE(view().has_value());
    }
};

TEST_F(DashboardTest, GetQelObjectRefusesEveryIdentifierThatDiffersInOneByte)
{
    loadModule();
    uint8_t sentinel = 0;
    // Flipping the lowest and the highest bit of each of the 16 bytes gives 32 near misses, so a
    // comparison that skips a byte or stops early accepts at least one. A byte 0x5A, for example,
    // becomes 0x5B and then 0xDA.
    for (size_t at = 0; at < 16; ++at) {
        for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
            SCOPED_TRACE(testing::Message() << "byte " << at << " xor " << int(flip));
            uint8_t id[16];
            std::memcpy(id, standin::kPluginInterfaceId, sizeof id);
            id[at] ^= flip;
            // A non-null address that no object can have: a refusal that cleared or overwrote the
            // out pointer would show.
            void* out = &sentinel;
            EXPECT_EQ(static_cast<uint32_t>(m_module.getObjectRaw(id, &out)), kInvalidArgument);
            EXPECT_EQ(out, &sentinel) << "out must stay untouched";
        }
    }
    void* out = &sentinel;
    EXPECT_EQ(static_cast<uint32_t>(m_module.getObjectRaw(nullptr, &out)), kInvalidArgument);
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(static_cast<uint32_t>(m_module.getObjectRaw(standin::kPluginInterfaceId, nullptr)),
              kInvalidArgument);
    EXPECT_EQ(m_module.lockCount(), 0) << "nothing was made";
    Plugin plugin;
    EXPECT_EQ(m_module.getObject(plugin), 0) << "the identifier itself";
    EXPECT_EQ(m_module.lockCount(), 1);
}

TEST_F(DashboardTest, AnObjectMadeBeforeQelModuleInitHoldsNoLock)
{
    loadModule(false);
    // The module makes objects before its init, but such an object takes no lock. It has to
    // remember that until its release: otherwise releasing it below, with the late object alive,
    // would bring the count from 1 to 0 and the DLL would look free to unload.
    Plugin early = newPlugin();
    ASSERT_TRUE(early);
    EXPECT_EQ(m_module.lockCount(), 0);
    initModule();
    EXPECT_EQ(m_module.lockCount(), 0) << "the early object locked nothing";
    Plugin late = newPlugin();
    EXPECT_EQ(m_module.lockCount(), 1);
    EXPECT_EQ(early.reset(), 0);
    EXPECT_EQ(m_module.lockCount(), 1) << "releasing the early object unlocks nothing";
    EXPECT_EQ(late.reset(), 0);
    EXPECT_EQ(m_module.lockCount(), 0);
}

TEST_F(DashboardTest, TheLockCountFollowsLiveObjects)
{
    loadModule();
    EXPECT_EQ(m_module.lockCount(), 0);
    Plugin first = newPlugin();
    Plugin second = newPlugin();
    EXPECT_EQ(m_module.lockCount(), 2);
    EXPECT_EQ(first.reset(), 0);
    EXPECT_EQ(m_module.lockCount(), 1);
    EXPECT_EQ(second.reset(), 0);
    EXPECT_EQ(m_module.lockCount(), 0);
}

TEST_F(DashboardTest, AddRefAndReleaseReturnTheNewCountAndTheLastReleaseDestroys)
{
    loadModule();
    Plugin plugin = newPlugin();
    ASSERT_TRUE(plugin);
    // The raw pointer allows a release through the table itself while `plugin` keeps its own
    // reference. The count goes 1, 2 with addRef, 1 with this release and 0 with reset. The lock
    // count stays at 1 meanwhile, as it counts objects and not references.
    standin::PluginObject* object = plugin.get();
    EXPECT_EQ(plugin.addRef(), 2);
    EXPECT_EQ(object->table->release(object), 1);
    EXPECT_EQ(m_module.lockCount(), 1) << "one reference still holds the object";
    EXPECT_EQ(plugin.reset(), 0);
    EXPECT_EQ(m_module.lockCount(), 0);
}

TEST_F(DashboardTest, StartTwiceSendsNothingNew)
{
    Plugin plugin = startInstalled();
    ASSERT_FALSE(HasFailure());
    size_t from = mark();
    EXPECT_EQ(plugin.start(), 0);
    // No wait is needed, since start publishes before it returns. The unchanged journal length
    // covers every kind of call, so a repeated initialise would show as well as a repeated
    // document.
    EXPECT_EQ(mark(), from) << "the second start called the dashboard";
    EXPECT_EQ(m_dashboard.liveConnections(), 1u);
}

TEST_F(DashboardTest, StopBeforeStartAndStopTwiceReturnZero)
{
    watchDashboard();
    loadModule();
    Plugin plugin = newPlugin();
    EXPECT_EQ(plugin.stop(), 0);
    // An empty journal means that not even the initialise call was made: the connection belongs to
    // start, not to the making of the object.
    EXPECT_EQ(mark(), 0u) << "stop before start reached the dashboard";
    ASSERT_EQ(plugin.start(), 0);
    EXPECT_EQ(plugin.stop(), 0);
    EXPECT_EQ(plugin.stop(), 0);
}

// While stopped nothing reaches the dashboard; the next start sends the key's state of then.
TEST_F(DashboardTest, AStartAfterStopSendsTheStateOfThen)
{
    watchDashboard();
    loadModule();
    Plugin plugin = newPlugin();
    ASSERT_EQ(plugin.start(), 0);
    // SetUp removed the product key, so the first start finds nothing installed and sends a
    // withdrawal.
    expectWithdrawal(nextPublishing(0));
    ASSERT_EQ(plugin.stop(), 0);
    size_t from = mark();
    ASSERT_TRUE(product::makeProgram(firstProgram()));
    ASSERT_TRUE(product::writeExePath(product::quoted(firstProgram())));
    ASSERT_EQ(plugin.start(), 0);
    // start publishes before it returns, and the stopped watch had joined its worker.
    std::vector<Call> sent = publishingSince(from);
    // Exactly one call: a second would mean that the changes made between stop and start were sent
    // as they happened, or that start published twice.
    ASSERT_EQ(sent.size(), 1u) << "something was sent while stopped";
    expectUpdate(sent.front(), firstProgram());
}

TEST_F(DashboardTest, WithoutTheAppApiLibraryStartFailsAndALaterStartWorks)
{
    ASSERT_TRUE(DeleteFileW(appApiPath().c_str()));
    loadModule();
    Plugin plugin = newPlugin();
    // The failed start must leave the object usable, as the same one is started again below once
    // the file is back.
    EXPECT_EQ(static_cast<uint32_t>(plugin.start()), kObjectNotFound);
    EXPECT_EQ(GetModuleHandleW(appApiPath().c_str()), nullptr);
    ASSERT_TRUE(standin::copyInto(standInDirectory() + L"\\vappapia.dll", appApiPath()));
    EXPECT_EQ(plugin.start(), 0);
    // Attached only now, because a reference held earlier would need the file that this test
    // deletes. The journal still holds what start did: one initialise and, with no product key,
    // one withdrawal, with no trace of the failed attempt.
    ASSERT_TRUE(m_dashboard.attach(appApiPath()));
    std::vector<Call> journal = m_dashboard.journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].function(), static_cast<uint32_t>(StandInInitialize));
    EXPECT_EQ(journal[0].text, L"VPN");
    EXPECT_EQ(journal[1].function(), static_cast<uint32_t>(StandInDelete));
    EXPECT_EQ(journal[1].text, L"{}");
}

TEST_F(DashboardTest, ThePlugInsRecordsReachTheLogLibrary)
{
    standin::LogStandIn log;
    const std::wstring logFile = g_environment->program(L"records.log");
    ASSERT_TRUE(log.load(g_environment->place().logLibrary(), logFile, kLogTrace));
    ASSERT_TRUE(DeleteFileW(appApiPath().c_str()));
    loadModule();
    Plugin plugin = newPlugin();
    EXPECT_GE(log.counts().getLogger, 1) << "the plug-in asked for its logger";
    EXPECT_EQ(static_cast<uint32_t>(plugin.start()), kObjectNotFound);
    const std::string text = log.text();
    // The space after the number is part of the search: without it "#41" would also match a record
    // numbered #410.
    EXPECT_NE(text.find("VOR.VPN.Plugin vpn_plugin.cpp #41 "), std::string::npos) << text;
    EXPECT_NE(text.find("VOR.VPN.Plugin vpn_plugin.cpp #47 "), std::string::npos) << text;
    EXPECT_NE(text.find("0xE001004C"), std::string::npos) << text;
    EXPECT_EQ(log.counts().strayCalls, 0);
}

// What start sends for each state of the product key and its program.
TEST_F(DashboardTest, StartSendsWhatTheProductKeySays)
{
    // One state of the key. `arrange` starts from no key and no program and returns false if it
    // could not set the state up; `installed` says whether start must send the document or a
    // withdrawal.
    struct Case
    {
        const char* name;
        std::function<bool()> arrange;
        bool installed;
    };
    const std::wstring program = firstProgram();
    // The product counts as installed only when ExePath, bare or quoted at both ends, names an
    // existing file; a directory does not do. In the last row a value is written and then removed,
    // which leaves the key present without ExePath and so differs from the first row.
    const Case cases[] = {
        {"key absent", [] { return true; }, false},
        {"quoted path, program present",
         [&] { return product::makeProgram(program) && product::writeExePath(product::quoted(program)); },
         true},
        {"plain path, program present",
         [&] { return product::makeProgram(program) && product::writeExePath(program); }, true},
        {"program missing", [&] { return product::writeExePath(program); }, false},
        {"path names a directory",
         [] { return product::writeExePath(g_environment->folder()); }, false},
        {"empty path", [] { return product::writeExePath(L""); }, false},
        {"quote at one end only",
         [&] { return product::makeProgram(program) && product::writeExePath(L"\"" + program); },
         false},
        {"no ExePath value",
         [] { return product::writeExePath(L"x") && product::removeValue(); }, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(product::removeKey());
        ASSERT_TRUE(product::removeProgram(program));
        ASSERT_TRUE(row.arrange());
        watchDashboard();
        loadModule();
        {
            // The inner block releases the plug-in before unloadModule, which expects the module
            // to finish and leave the process.
            Plugin plugin = newPlugin();
            ASSERT_EQ(plugin.start(), 0);
            std::vector<Call> sent = publishingSince(0);
            ASSERT_EQ(sent.size(), 1u);
            if (row.installed)
                expectUpdate(sent.front(), program);
            else
                expectWithdrawal(sent.front());
        }
        EXPECT_TRUE(unloadModule());
        m_dashboard.unload();
    }
}

// The product's life while the dashboard watches. "Nothing new" is seen as the next call that
// arrives being the one of a later change.
TEST_F(DashboardTest, TheDashboardFollowsTheProductsLife)
{
    watchDashboard();
    loadModule();
    Plugin plugin = newPlugin();
    ASSERT_EQ(plugin.start(), 0);
    expectWithdrawal(nextPublishing(0));

    size_t from = mark();
    // The program comes before the path. The other way round, the notification could find the
    // named file missing, and creating the file afterwards changes nothing in the registry, so no
    // update might ever come.
    ASSERT_TRUE(product::makeProgram(firstProgram()));
    ASSERT_TRUE(product::writeExePath(product::quoted(firstProgram())));
    expectUpdate(nextPublishing(from), firstProgram());

    // The same path again (with a change the system reports), then a move.
    from = mark();
    ASSERT_TRUE(product::touch(1));
    ASSERT_TRUE(product::writeExePath(product::quoted(firstProgram())));
    // The old program goes only once the key names the new one: a notification handled in
    // between would otherwise find the named program missing and withdraw first.
    ASSERT_TRUE(product::makeProgram(movedProgram()));
    ASSERT_TRUE(product::writeExePath(movedProgram()));
    // The first call after the mark must already name the moved program. Had the touch or the
    // rewritten path sent the old document again, that call would be found first and fail the
    // check.
    expectUpdate(nextPublishing(from), movedProgram());
    ASSERT_TRUE(product::removeProgram(firstProgram()));

    from = mark();
    ASSERT_TRUE(product::removeProgram(movedProgram()));
    // Deleting a file raises no registry notification, so the key is touched to make the watcher
    // look again.
    ASSERT_TRUE(product::touch(2));
    expectWithdrawal(nextPublishing(from));

    // A change while withdrawn sends nothing; the program back, and its path is sent again.
    from = mark();
    ASSERT_TRUE(product::touch(3));
    ASSERT_TRUE(product::makeProgram(firstProgram()));
    ASSERT_TRUE(product::writeExePath(firstProgram()));
    expectUpdate(nextPublishing(from), firstProgram());
}

// A deleted product key while the dashboard watches, and a key created again with its value in
// one step.
TEST_F(DashboardTest, ADeletedKeyIsWithdrawnAndAKeyCreatedAgainIsPublished)
{
    struct Case
    {
        const char* name;
        bool programWithdrawnFirst; // the uninstaller removed the program before the key
    };
    const Case cases[] = {
        {"key deleted while published, created again", false},
        {"program removed, key deleted, created again", true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The previous row ended with the key created again; this one must begin without it.
        ASSERT_TRUE(product::removeKey());
        Plugin plugin = startInstalled();
        ASSERT_FALSE(HasFailure());
        size_t from = mark();
        if (row.programWithdrawnFirst) {
            ASSERT_TRUE(product::removeProgram(firstProgram()));
            ASSERT_TRUE(product::touch(1));
            expectWithdrawal(nextPublishing(from));
            from = mark();
            // The mark was taken before this removal. A second withdrawal for a product already
            // withdrawn would therefore be the next call found, and the expectUpdate below would
            // fail.
            ASSERT_TRUE(product::removeKey());
        } else {
            // Deleting the key is itself a change the watcher notices, so no touch is needed here.
            ASSERT_TRUE(product::removeKey());
            expectWithdrawal(nextPublishing(from));
            from = mark();
        }
        ASSERT_TRUE(product::makeProgram(firstProgram()));
        // The key appears together with its value, so there is no later write of the value to rely
        // on: the watcher has to notice the creation itself.
        ASSERT_TRUE(product::createWithExePath(product::quoted(firstProgram())));
        expectUpdate(nextPublishing(from), firstProgram());
        plugin.reset();
        EXPECT_TRUE(unloadModule());
        m_dashboard.unload();
    }
}

TEST_F(DashboardTest, AFailedUpdateIsSentAgainAtTheNextChange)
{
    watchDashboard();
    ASSERT_TRUE(m_dashboard.failNext("VAppApi_Update", kUpdateFailure));
    ASSERT_TRUE(product::makeProgram(firstProgram()));
    ASSERT_TRUE(product::writeExePath(firstProgram()));
    loadModule();
    Plugin plugin = newPlugin();
    ASSERT_EQ(plugin.start(), 0);
    std::vector<Call> sent = publishingSince(0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.front().function(), static_cast<uint32_t>(StandInUpdate));
    EXPECT_EQ(sent.front().call.result, kUpdateFailure);
    EXPECT_FALSE(view().has_value());
    size_t from = mark();
    // The path has not changed, and after a successful update such a touch sends nothing. That the
    // document comes again shows that the plug-in does not count a failed update as sent.
    ASSERT_TRUE(product::touch(1));
    expectUpdate(nextPublishing(from), firstProgram());
}

TEST_F(DashboardTest, TheLastReleaseEndsTheConnectionAndLeavesTheDocument)
{
    Plugin plugin = startInstalled();
    ASSERT_FALSE(HasFailure());
    size_t from = mark();
    EXPECT_EQ(plugin.reset(), 0);
    std::vector<Call> journal = m_dashboard.journal();
    // Released without a stop, the object makes exactly two more calls, both before reset returns:
    // from a journal of 2 entries it becomes 4. A withdrawal among them would break the count.
    ASSERT_EQ(journal.size(), from + 2);
    EXPECT_EQ(journal[from].function(), static_cast<uint32_t>(StandInSetConnectionWaiting));
    EXPECT_EQ(journal[from].call.number, 0);
    EXPECT_EQ(journal[from + 1].function(), static_cast<uint32_t>(StandInTerminate));
    EXPECT_EQ(m_dashboard.liveConnections(), 0u);
    EXPECT_EQ(view(), documentFor(firstProgram())) << "the document stays published";
}

TEST_F(DashboardTest, UnloadLeavesNoThreadOfOursAndGivesTheAppApiLibraryBack)
{
    // The first cycle lets the system start whatever it starts once per process.
    e2e::runDllLifetime();
    const std::set<DWORD> before = test::processThreads();

    // watchDashboard is not called here: the test's own reference would keep the app-API library
    // loaded, and the check that the plug-in gave it back could not succeed.
    loadModule();
    Plugin plugin = newPlugin();
    ASSERT_EQ(plugin.start(), 0);
    // Taken while the DLL is loaded; a thread counts as ours when its start address lies in this
    // range.
    const test::ImageRange dll = test::imageRange(m_module.module());
    EXPECT_EQ(test::threadsStartedIn(dll).size(), 1u) << "the key watcher's worker";
    EXPECT_NE(GetModuleHandleW(appApiPath().c_str()), nullptr);
    EXPECT_EQ(plugin.stop(), 0);
    EXPECT_TRUE(test::threadsStartedIn(dll).empty()) << "stop joins the worker";
    EXPECT_EQ(plugin.reset(), 0);
    EXPECT_EQ(GetModuleHandleW(appApiPath().c_str()), nullptr)
        << "the last release gives the app-API library back";
    EXPECT_EQ(m_module.lockCount(), 0);
    EXPECT_TRUE(unloadModule()) << "the DLL is still loaded";
    // The same thread ids and not just as many, so a thread that ended while another took its
    // place would show.
    EXPECT_EQ(test::processThreads(), before);
    EXPECT_EQ(GetModuleHandleW(g_environment->place().logLibrary().c_str()), nullptr)
        << "the last QelModuleFinish gives the log library back";
}

// After `cycles` more uses of the module, as many handles and threads as after the first.
void expectCyclesLeaveNothingBehind(int cycles)
{
    {
        // The first trace starts GoogleTest's thread-local watcher thread, for good.
        SCOPED_TRACE("first cycle");
        e2e::runDllLifetime();
    }
    // The baseline is taken after the first cycle, so what the process sets up once and keeps does
    // not count as left behind.
    const ULONG handles = test::openHandleCount();
    const size_t threads = test::processThreads().size();
    for (int i = 0; i < cycles; ++i) {
        SCOPED_TRACE(i);
        // Stops at the first cycle that fails, so that one fault is not reported once per
        // remaining cycle.
        ASSERT_NO_FATAL_FAILURE(e2e::runDllLifetime());
    }
    // Compared once, after all cycles, so a small loss adds up: one handle per cycle would be 20
    // too many after 20 cycles.
    EXPECT_EQ(test::openHandleCount(), handles);
    EXPECT_EQ(test::processThreads().size(), threads);
}

TEST_F(DashboardTest, RepeatedCyclesLeaveNoHandleOrThreadBehind)
{
    expectCyclesLeaveNothingBehind(20);
}

// GoogleTest skips tests with the DISABLED_ prefix unless asked to run them too, which keeps this
// long run out of the ordinary one.
TEST_F(DashboardTest, DISABLED_ThousandsOfCyclesLeaveNoHandleOrThreadBehind)
{
    expectCyclesLeaveNothingBehind(3000);
}

} // namespace
} // namespace qel
