// The shipped DLL under load, faults and bad input, driven as the dashboard drives it (the
// stand-in host's view, standins/host/plugin_host.h): the product key churned while host threads
// start, stop and release plug-in objects; thousands of object and DLL lifetimes with handles,
// heap and threads counted; the app-API and log libraries missing, incomplete, old, failing or
// arriving late. What "should" be shown is worked out from the registry and the file system
// alone (support/product_oracle.h).
//
// These tests use the real product key and the real registrations of both libraries; they run
// in a prefix of their own (tests/e2e/local.cmake) and put every key back as they found it.
// Long variants are DISABLED_ (README: "Long runs").

#include "base/files/scratch_directory.h"
#include "e2e/dashboard_environment.h"
#include "e2e/process_footprint.h"
#include "host/log_standin.h"
#include "host/plugin_host.h"
#include "host/product_key.h"
#include "host/standin_install.h"
#include "support/hostile_input.h"
#include "support/joining_thread.h"
#include "support/product_oracle.h"
#include "support/watchdog.h"
#include "support/wide_text.h"
#include "vappapia/vappapia_client.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qel {
namespace {

namespace product = standin::product;
using e2e::describeJournal;
using e2e::documentFor;
using e2e::expectedGuiPath;
using e2e::pluginPath;
using e2e::removeRegistration;
using e2e::standInDirectory;
using standin::AppApiStandIn;
using standin::Call;
using standin::Plugin;
using standin::PluginModule;
using standin::PluginObject;
using test::narrow;

// A change arrives in milliseconds; on a loaded machine the worker may need seconds to catch up
// with a burst.
constexpr DWORD kConvergeMs = 60000;
// A test that has not ended by then hangs.
constexpr DWORD kTestLimitMs = 300000;
constexpr int32_t kDashboardFailure = static_cast<int32_t>(0x80004005);
constexpr int32_t kLogInfo = 200000;

using LoadEnvironment = e2e::LoggingDashboardEnvironment;

LoadEnvironment* const g_environment = static_cast<LoadEnvironment*>(
    testing::AddGlobalTestEnvironment(new LoadEnvironment(L"QelLoad")));

std::wstring appApiPath()
{
    return g_environment->place().appApiLibrary;
}

bool registerAppApi(const std::wstring& path)
{
    return standin::registerAppApiLibrary(path);
}

bool createProductKey()
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, product::kKey, 0, nullptr, 0,
                        KEY_SET_VALUE | product::kView, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

class LoadTest : public e2e::HostTest
{
public:
    void SetUp() override
    {
        armWatchdog(kTestLimitMs);
        HostTest::SetUp();
        ASSERT_TRUE(product::removeKey());
        testing_support::removeTree(g_environment->program(L"Tavelin"));
        ASSERT_TRUE(standin::copyInto(standInDirectory() + L"\\vappapia.dll", appApiPath()));
        ASSERT_TRUE(registerAppApi(appApiPath()));
        ASSERT_TRUE(standin::registerLogDirectory(g_environment->place().logDirectory));
        m_program = g_environment->program(L"Tavelin\\Gui.exe");
        m_otherProgram = g_environment->program(L"Tavelin\\Gui 2.exe");
        ASSERT_TRUE(product::makeProgram(m_program));
        ASSERT_TRUE(product::makeProgram(m_otherProgram));
    }
    void TearDown() override
    {
        HostTest::TearDown();
        EXPECT_TRUE(product::removeKey());
        testing_support::removeTree(g_environment->program(L"Tavelin"));
        m_watchdog.reset();
    }

    void armWatchdog(DWORD limitMs)
    {
        m_watchdog.reset();
        m_watchdog.emplace(testing::UnitTest::GetInstance()->current_test_info()->name(),
                           limitMs);
    }

    // The helpers below drive the fixture from outside it.
    using HostTest::loadModule;
    using HostTest::m_dashboard;
    using HostTest::m_module;
    using HostTest::m_signal;
    void watchDashboard() { HostTest::watchDashboard(appApiPath()); }

    bool waitForConvergence(std::string* message, DWORD limitMs = kConvergeMs) const
    {
        return e2e::waitForConvergence(m_dashboard, m_signal, limitMs, message);
    }
    // Waits, bounded, until the journal holds count entries of function from index from on.
    bool waitForCalls(uint32_t function, size_t count, size_t from) const
    {
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            std::vector<Call> journal = m_dashboard.journal();
            size_t seen = 0;
            for (size_t i = from; i < journal.size(); ++i)
                seen += journal[i].function() == function ? 1 : 0;
            if (seen >= count)
                return true;
            if (GetTickCount64() - start > kConvergeMs)
                return false;
            WaitForSingleObject(m_signal, 250);
        }
    }

    std::optional<test::Watchdog> m_watchdog;
    std::wstring m_program;
    std::wstring m_otherProgram;
};

// ---------------------------------------------------------------------------------------------
// Convergence under churn

// The ExePath texts the writer chooses from, and the files they name.
struct ChurnTexts
{
    std::vector<std::wstring> texts;

    explicit ChurnTexts(const std::wstring& program, const std::wstring& otherProgram)
    {
        const std::wstring folder = g_environment->program(L"Tavelin");
        std::wstring deep = folder;
        while (deep.size() < 990) {
            deep += L"\\" + std::wstring(60, static_cast<wchar_t>(L'a' + deep.size() % 26));
            EXPECT_TRUE(CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr) ||
                        GetLastError() == ERROR_ALREADY_EXISTS);
        }
        const std::wstring deepProgram = deep + L"\\Gui.exe";
        EXPECT_TRUE(testing_support::createFile(L"\\\\?\\" + deepProgram));
        EXPECT_GE(deepProgram.size(), 1000u);
        texts = {
            program,
            otherProgram,
            L"\"" + program + L"\"",
            L"\"" + otherProgram + L"\"",
            folder + L"\\Missing.exe",
            folder,
            deepProgram,
            deep + L"\\Missing.exe",
            folder + L"\\a\"b\\..\\Gui.exe",  // a quote inside, the path still names the file
            program + L"\"",                  // a quote at one end only
            folder + L"\\tab\there\\..\\Gui 2.exe", // a control character inside
            program + L"\x01",
            L"",
        };
    }
};

enum class Mutation
{
    CreateKey,
    SetValue,
    DeleteValue,
    DeleteKey,
    Touch, // another value changes, ExePath stays
};

void mutate(test::FuzzRandom& random, const ChurnTexts& texts, DWORD& touches)
{
    static const Mutation kWeighted[] = {
        Mutation::CreateKey, Mutation::SetValue,  Mutation::SetValue, Mutation::SetValue,
        Mutation::SetValue,  Mutation::SetValue,  Mutation::SetValue, Mutation::DeleteValue,
        Mutation::DeleteKey, Mutation::DeleteKey, Mutation::Touch,
    };
    switch (kWeighted[random.below(std::size(kWeighted))]) {
    case Mutation::CreateKey:
        createProductKey();
        break;
    case Mutation::SetValue:
        product::writeExePath(texts.texts[random.below(static_cast<uint32_t>(texts.texts.size()))]);
        break;
    case Mutation::DeleteValue:
        product::removeValue();
        break;
    case Mutation::DeleteKey:
        product::removeKey();
        break;
    case Mutation::Touch:
        product::touch(++touches);
        break;
    }
}

// A borrowed call on the dashboard's own object: the calling host thread holds a reference of
// its own across it.
int32_t callHeld(PluginObject* object, int32_t (*operation)(void*))
{
    object->table->addRef(object);
    int32_t status = operation(object);
    object->table->release(object);
    return status;
}

struct ChurnFigures
{
    uint64_t mutations = 0;
    uint64_t rounds = 0;
    uint64_t reloads = 0;     // rounds after which another object had published last
    uint64_t hostCalls = 0;
    uint64_t objectsMade = 0;
    ULONGLONG slowestQuietMs = 0;
};

// One host thread's share of a round: start, stop and start again on the dashboard's object;
// other objects made, started, stopped and released. Failures are counted.
void hostThread(PluginModule& module, PluginObject* dashboardObject, uint64_t seed,
                const std::atomic<bool>& churning, std::atomic<int>& failures,
                std::atomic<uint64_t>& calls, std::atomic<uint64_t>& made)
{
    test::FuzzRandom random(seed);
    while (churning.load()) {
        const uint32_t pick = random.below(20);
        int32_t status = 0;
        if (pick < 8) {
            status = callHeld(dashboardObject, dashboardObject->table->start);
        } else if (pick < 13) {
            status = callHeld(dashboardObject, dashboardObject->table->stop);
        } else {
            Plugin other;
            status = module.getObject(other);
            ++made;
            if (status >= 0 && pick < 18) {
                status = other.start();
                if (status >= 0 && random.oneIn(2))
                    status = other.stop();
            } else if (status >= 0) {
                other.addRef();
                other.get()->table->release(other.get());
            }
        }
        ++calls;
        if (status < 0)
            ++failures;
        if (random.oneIn(8))
            Sleep(random.below(3));
    }
}

void runChurn(LoadTest& t, test::FuzzRun& run)
{
    ASSERT_TRUE(run.ready());
    const uint64_t totalMutations = run.cases();
    const uint64_t seed = run.seed();
    PluginModule& module = t.m_module;
    AppApiStandIn& dashboard = t.m_dashboard;
    ChurnFigures figures;
    auto converge = [&](std::string* message) { return t.waitForConvergence(message); };
    ChurnTexts texts(t.m_program, t.m_otherProgram);
    test::FuzzRandom random(seed);
    DWORD touches = 0;

    dashboard.clearJournal();
    Plugin dashboardObject;
    ASSERT_EQ(module.getObject(dashboardObject), 0);
    ASSERT_EQ(dashboardObject.start(), 0);
    std::vector<Call> first = dashboard.journal();
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first.front().function(), static_cast<uint32_t>(StandInInitialize));
    const uint64_t dashboardHandle = first.front().call.handle;

    while (figures.mutations < totalMutations) {
        const uint64_t round = figures.rounds++;
        SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round);
        dashboard.clearJournal();
        const uint64_t inRound =
            std::min<uint64_t>(20 + random.below(120), totalMutations - figures.mutations);

        std::atomic<bool> churning{true};
        std::atomic<int> failures{0};
        std::atomic<uint64_t> calls{0};
        std::atomic<uint64_t> made{0};
        std::vector<test::JoiningThread> hosts;
        for (int h = 0; h < 4; ++h)
            hosts.emplace_back(hostThread, std::ref(module), dashboardObject.get(),
                               seed * 7919 + round * 4 + h, std::cref(churning),
                               std::ref(failures), std::ref(calls), std::ref(made));
        for (uint64_t i = 0; i < inRound; ++i) {
            mutate(random, texts, touches);
            if (random.oneIn(4))
                Sleep(random.below(3));
        }
        churning = false;
        for (test::JoiningThread& host : hosts)
            host.join();
        figures.mutations += inRound;
        run.progress(figures.mutations);
        figures.hostCalls += calls;
        figures.objectsMade += made;
        EXPECT_EQ(failures.load(), 0) << "host calls failed";
        EXPECT_EQ(module.lockCount(), 1) << "only the dashboard's object is alive";

        // The quiet period: the dashboard resumes its object. When another object published
        // last, the dashboard's object cannot know what is shown: the host starts it afresh.
        const ULONGLONG quietStart = GetTickCount64();
        ASSERT_EQ(dashboardObject.start(), 0);
        const std::vector<Call> journal = dashboard.journal();
        const Call* lastPublished = nullptr;
        for (const Call& call : journal) {
            if ((call.function() == StandInUpdate || call.function() == StandInDelete) &&
                call.call.result == 0)
                lastPublished = &call;
        }
        if (lastPublished != nullptr && lastPublished->call.handle != dashboardHandle) {
            ++figures.reloads;
            ASSERT_EQ(dashboardObject.stop(), 0);
            ASSERT_EQ(dashboardObject.start(), 0);
        }
        std::string message;
        ASSERT_TRUE(converge(&message)) << message;
        figures.slowestQuietMs =
            std::max<ULONGLONG>(figures.slowestQuietMs, GetTickCount64() - quietStart);
        for (const Call& call : dashboard.journal()) {
            if (call.function() == StandInUpdate) {
                EXPECT_TRUE(test::readDocument(call.text).valid)
                    << "not a valid document: " << narrow(call.text.substr(0, 300));
            }
            if (call.function() == StandInDelete) {
                EXPECT_EQ(call.text, L"{}");
            }
        }

        // Aftershocks with only the dashboard's object alive: its watch still follows the key.
        for (int k = 0; k < 2; ++k) {
            const bool shown = expectedGuiPath().has_value();
            if (shown ? random.oneIn(2) : false)
                product::removeKey();
            else if (shown)
                product::writeExePath(texts.texts[4]);
            else
                product::writeExePath(texts.texts[random.below(4)]);
            ASSERT_TRUE(converge(&message)) << "after an aftershock: " << message;
        }
    }
    EXPECT_EQ(dashboardObject.reset(), 0);
    std::printf("churn: seed %llu, %llu mutations in %llu rounds, %llu host calls, %llu other "
                "objects, %llu fresh starts after another object published last, slowest quiet "
                "period %llu ms\n",
                static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(figures.mutations),
                static_cast<unsigned long long>(figures.rounds),
                static_cast<unsigned long long>(figures.hostCalls),
                static_cast<unsigned long long>(figures.objectsMade),
                static_cast<unsigned long long>(figures.reloads),
                static_cast<unsigned long long>(figures.slowestQuietMs));
    std::fflush(stdout);
}

TEST_F(LoadTest, TheDashboardShowsWhatTheRegistrySaysAfterEveryQuietPeriodOfChurn)
{
    watchDashboard();
    loadModule();
    test::FuzzRun run = test::FuzzRun::fixed(1, 300);
    runChurn(*this, run);
}

// Long variant: 10 000 mutations (QEL_FUZZ_CASES changes the number, QEL_FUZZ_SEED replays).
TEST_F(LoadTest, DISABLED_ChurnForLong)
{
    armWatchdog(3600000);
    watchDashboard();
    loadModule();
    test::FuzzRun run = test::FuzzRun::fromEnvironment(GetTickCount64(), 10000);
    runChurn(*this, run);
}

// ---------------------------------------------------------------------------------------------
// Lifetimes: nothing left behind

// Heap bytes may move by what the system and the C runtime keep for themselves (a grown table
// here, a cache there), but not by anything per cycle: the limit is far below one byte a cycle.
constexpr long long kHeapSlackBytes = 4096;

void expectNothingLeftBehind(const test::Footprint& before, const test::Footprint& after,
                             int cycles)
{
    const std::string change = test::footprintChange(before, after);
    std::printf("after %d cycles: %s\n", cycles, change.c_str());
    std::fflush(stdout);
    EXPECT_EQ(after.handles, before.handles) << change;
    EXPECT_EQ(after.threads, before.threads) << change;
    EXPECT_LE(static_cast<long long>(after.heap.bytes) - static_cast<long long>(before.heap.bytes),
              kHeapSlackBytes)
        << change;
}

// One use of a plug-in object: made, started (it connects and publishes), stopped, released
// (the connection ends, the app-API library is given back).
void objectCycle(LoadTest& t)
{
    Plugin plugin;
    ASSERT_EQ(t.m_module.getObject(plugin), 0);
    ASSERT_EQ(plugin.start(), 0);
    ASSERT_EQ(plugin.stop(), 0);
    ASSERT_EQ(plugin.reset(), 0);
}

void expectObjectCyclesLeaveNothing(LoadTest& t, int cycles)
{
    ASSERT_TRUE(product::writeExePath(t.m_program));
    t.watchDashboard();
    t.loadModule();
    // The first cycles make what the system keeps for good once a thread or a library has been.
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_FATAL_FAILURE(objectCycle(t));
    t.m_dashboard.clearJournal();
    const test::Footprint before = test::Footprint::now();
    const std::wstring document = documentFor(t.m_program);
    for (int i = 0; i < cycles; ++i) {
        ASSERT_NO_FATAL_FAILURE(objectCycle(t)) << "cycle " << i;
        // Connected, published, ended: the stand-in's journal is emptied every time, so that it
        // does not grow either.
        const std::vector<Call> journal = t.m_dashboard.journal();
        ASSERT_EQ(journal.size(), 4u) << "cycle " << i << describeJournal(journal);
        ASSERT_EQ(journal[1].function(), static_cast<uint32_t>(StandInUpdate)) << "cycle " << i;
        ASSERT_EQ(journal[1].text, document) << "cycle " << i;
        t.m_dashboard.clearJournal();
    }
    EXPECT_EQ(t.m_module.lockCount(), 0);
    expectNothingLeftBehind(before, test::Footprint::now(), cycles);
}

TEST_F(LoadTest, ObjectLifetimesLeaveNoHandleHeapOrThreadBehind)
{
    expectObjectCyclesLeaveNothing(*this, 200);
}

TEST_F(LoadTest, DISABLED_TenThousandObjectLifetimesLeaveNothingBehind)
{
    armWatchdog(3600000);
    expectObjectCyclesLeaveNothing(*this, 10000);
}

// Nothing else holds the stand-in libraries here, so they come and go with the DLL.
void expectDllCyclesLeaveNothing(LoadTest& t, int cycles)
{
    ASSERT_TRUE(product::writeExePath(t.m_program));
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_FATAL_FAILURE(e2e::runDllLifetime());
    const test::Footprint before = test::Footprint::now();
    for (int i = 0; i < cycles; ++i)
        ASSERT_NO_FATAL_FAILURE(e2e::runDllLifetime()) << "cycle " << i;
    expectNothingLeftBehind(before, test::Footprint::now(), cycles);
    EXPECT_EQ(GetModuleHandleW(pluginPath().c_str()), nullptr);
    EXPECT_EQ(GetModuleHandleW(appApiPath().c_str()), nullptr);
    EXPECT_EQ(GetModuleHandleW(g_environment->place().logLibrary().c_str()), nullptr);
}

TEST_F(LoadTest, DllLifetimesLeaveNoHandleHeapOrThreadBehind)
{
    expectDllCyclesLeaveNothing(*this, 30);
}

TEST_F(LoadTest, DISABLED_AThousandDllLifetimesLeaveNothingBehind)
{
    armWatchdog(3600000);
    expectDllCyclesLeaveNothing(*this, 1000);
}

// ---------------------------------------------------------------------------------------------
// Faults through the stand-ins

// ERROR_PROC_NOT_FOUND carried as a Win32 error: what a missing export of the first two groups
// gives.
constexpr uint32_t kProcNotFound = 0xC007007F;
constexpr uint32_t kObjectNotFound = 0xE001004C;
constexpr uint32_t kProcNotFoundWarning = 0xA0010099;

// Each fault of the app-API library makes start fail with its status and send nothing; once the
// library is mended, a start of the same object connects and publishes.
TEST_F(LoadTest, AnAppApiLibraryMissingOrIncompleteFailsStartUntilItIsMended)
{
    struct Case
    {
        const char* name;
        std::function<void()> breakIt;
        bool fileGone; // the installed library itself is removed, and put back to mend
        uint32_t expected;
    };
    auto withoutExport = [](const wchar_t* name) {
        return [name] { ASSERT_TRUE(registerAppApi(standin::appApiPath(name))); };
    };
    const Case cases[] = {
        {"no library registered",
         [] {
             ASSERT_TRUE(removeRegistration(standin::kAppApiKey, KEY_WOW64_64KEY,
                                            standin::kAppApiValue));
         },
         false, kObjectNotFound},
        {"the registered file is missing",
         [] { ASSERT_TRUE(registerAppApi(g_environment->program(L"Vor\\Gone\\vappapia.dll"))); },
         false, kObjectNotFound},
        {"the installed library is gone until it is installed again",
         [] { ASSERT_TRUE(DeleteFileW(appApiPath().c_str())); }, true, kObjectNotFound},
        {"without VAppApi_Initialize", withoutExport(L"VAppApi_Initialize"), false,
         kProcNotFound},
        {"without VAppApi_Terminate", withoutExport(L"VAppApi_Terminate"), false, kProcNotFound},
        {"without VAppApi_SetConnectionWaiting", withoutExport(L"VAppApi_SetConnectionWaiting"),
         false, kProcNotFound},
        {"without VAppApi_ReportPossibleActions",
         withoutExport(L"VAppApi_ReportPossibleActions"), false, kProcNotFoundWarning},
        {"without VAppApi_SendResponseToMessage",
         withoutExport(L"VAppApi_SendResponseToMessage"), false, kProcNotFoundWarning},
        {"without VAppApi_GetData", withoutExport(L"VAppApi_GetData"), false,
         kProcNotFoundWarning},
    };
    ASSERT_TRUE(product::writeExePath(m_program));
    loadModule();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        if (!row.fileGone)
            watchDashboard();
        row.breakIt();
        Plugin plugin = newPlugin();
        EXPECT_EQ(static_cast<uint32_t>(plugin.start()), row.expected);
        EXPECT_EQ(m_dashboard.journalLength(), 0u) << "the dashboard was called";
        EXPECT_EQ(m_dashboard.liveConnections(), 0u);

        if (row.fileGone) {
            ASSERT_TRUE(standin::copyInto(standInDirectory() + L"\\vappapia.dll", appApiPath()));
        }
        ASSERT_TRUE(registerAppApi(appApiPath()));
        ASSERT_EQ(plugin.start(), 0) << "the object stays usable";
        if (row.fileGone) {
            ASSERT_TRUE(m_dashboard.attach(appApiPath()));
            m_dashboard.setSignal(m_signal);
        }
        std::string message;
        EXPECT_TRUE(waitForConvergence(&message)) << message;
        EXPECT_EQ(m_dashboard.liveConnections(), 1u);
        if (row.fileGone) {
            // The module holds the only reference: the stand-in goes with the object.
            m_dashboard.setSignal(nullptr);
            m_dashboard.unload();
        }
        EXPECT_EQ(plugin.reset(), 0);
        EXPECT_EQ(m_dashboard.liveConnections(), 0u);
        m_dashboard.unload();
    }
}

// A dashboard that refuses documents for a while: every change meanwhile is tried and refused,
// and the first change (or start) after the fault has ended brings the dashboard to what the
// registry says.
TEST_F(LoadTest, UpdateOrDeleteFailingForAWhileConvergesOnceTheFaultIsGone)
{
    struct Case
    {
        const char* name;
        const char* failing;
        uint32_t function;
        bool mendByRestart; // else by the next change
    };
    const Case cases[] = {
        {"Update failing, then a change", "VAppApi_Update", StandInUpdate, false},
        {"Update failing, then a restart", "VAppApi_Update", StandInUpdate, true},
        {"Delete failing, then a change", "VAppApi_Delete", StandInDelete, false},
        {"Delete failing, then a restart", "VAppApi_Delete", StandInDelete, true},
    };
    watchDashboard();
    loadModule();
    DWORD touches = 0;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Nothing shown and nothing failing: no object is alive between rows.
        m_dashboard.reset();
        m_dashboard.setSignal(m_signal);
        const bool updating = row.function == StandInUpdate;
        // Updates fail from the first publication on; Deletes once the product is shown.
        ASSERT_TRUE(product::writeExePath(updating ? m_program : m_otherProgram));
        if (updating) {
            ASSERT_TRUE(m_dashboard.failNext(row.failing, kDashboardFailure, 0xFFFFFFFFu));
        }
        Plugin plugin = newPlugin();
        size_t from = mark();
        ASSERT_EQ(plugin.start(), 0) << "a refused document is no failure of start";
        if (!updating) {
            ASSERT_TRUE(m_dashboard.failNext(row.failing, kDashboardFailure, 0xFFFFFFFFu));
            from = mark();
            ASSERT_TRUE(product::writeExePath(g_environment->program(L"Tavelin\\Missing.exe")));
        }
        // Three attempts refused: the first publication and two more changes.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            ASSERT_TRUE(waitForCalls(row.function, attempt, from))
                << "attempt " << attempt << describeJournal(m_dashboard.journal());
            if (attempt < 3) {
                ASSERT_TRUE(product::touch(++touches));
            }
        }
        for (const Call& call : m_dashboard.journal()) {
            if (call.function() == row.function) {
                EXPECT_EQ(call.call.result, kDashboardFailure);
            }
        }
        if (updating) {
            EXPECT_FALSE(view().has_value()) << "no document was accepted";
        } else {
            EXPECT_TRUE(test::viewShows(view(), m_otherProgram)) << "the document stays";
        }

        ASSERT_TRUE(m_dashboard.failNext(row.failing, 0, 0));
        if (row.mendByRestart) {
            ASSERT_EQ(plugin.stop(), 0);
            ASSERT_EQ(plugin.start(), 0);
        } else {
            ASSERT_TRUE(product::touch(++touches));
        }
        std::string message;
        EXPECT_TRUE(waitForConvergence(&message)) << message;
        EXPECT_EQ(plugin.reset(), 0);
        m_dashboard.clearJournal();
    }
}

// Logging is optional: without the log library, or with one that offers only the oldest
// interface, the plug-in starts and follows the key; the old library still receives records.
TEST_F(LoadTest, WithoutALogLibraryOrWithAnOldOneThePlugInWorks)
{
    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        int32_t version; // 0: the newest
        bool reached;    // the module reaches the library
    };
    const Case cases[] = {
        {"no log library registered",
         [] {
             ASSERT_TRUE(removeRegistration(standin::kLogLibraryKey, KEY_WOW64_32KEY,
                                            standin::kLogLibraryValue));
         },
         0, false},
        {"the registered folder holds no log library",
         [] { ASSERT_TRUE(standin::registerLogDirectory(g_environment->program(L"Vor"))); }, 0,
         false},
        {"a log library of version 1", [] {}, 1, true},
        {"a log library of version 2", [] {}, 2, true},
    };
    ASSERT_TRUE(product::writeExePath(m_program));
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(standin::registerLogDirectory(g_environment->place().logDirectory));
        row.arrange();
        standin::LogStandIn log;
        ASSERT_TRUE(log.load(g_environment->place().logLibrary(),
                             g_environment->program(L"records.log"), kLogInfo, row.version));
        watchDashboard();
        loadModule();
        Plugin plugin = newPlugin();
        ASSERT_EQ(plugin.start(), 0);
        std::string message;
        EXPECT_TRUE(waitForConvergence(&message)) << message;
        ASSERT_TRUE(product::writeExePath(m_otherProgram));
        EXPECT_TRUE(waitForConvergence(&message)) << message;
        const QelStandinLogCounts counts = log.counts();
        if (row.reached) {
            EXPECT_GE(counts.getLogger, 1);
            EXPECT_GE(counts.records, 1);
            EXPECT_GE(counts.getLogObject[row.version], 1);
        } else {
            EXPECT_EQ(counts.getLogger, 0);
            EXPECT_EQ(counts.records, 0);
        }
        if (row.version == 1) {
            EXPECT_EQ(counts.setDirectories, 0) << "version 1 has no setDirectories";
            EXPECT_EQ(counts.loadConfiguration, 0) << "configuring fails before it";
        }
        EXPECT_EQ(counts.strayCalls, 0);
        EXPECT_EQ(plugin.reset(), 0);
        EXPECT_TRUE(unloadModule());
        m_dashboard.unload();
        ASSERT_TRUE(product::writeExePath(m_program));
    }
}

// A log library installed while the module runs is not looked for again until the module is
// loaded anew (its first load decides); then records reach it.
TEST_F(LoadTest, ALogLibraryInstalledLaterIsUsedFromTheNextLoad)
{
    ASSERT_TRUE(
        removeRegistration(standin::kLogLibraryKey, KEY_WOW64_32KEY, standin::kLogLibraryValue));
    ASSERT_TRUE(product::writeExePath(m_program));
    standin::LogStandIn log;
    ASSERT_TRUE(log.load(g_environment->place().logLibrary(),
                         g_environment->program(L"records.log"), kLogInfo));
    watchDashboard();
    loadModule();
    Plugin first = newPlugin();
    ASSERT_EQ(first.start(), 0);
    std::string message;
    EXPECT_TRUE(waitForConvergence(&message)) << message;

    ASSERT_TRUE(standin::registerLogDirectory(g_environment->place().logDirectory));
    Plugin second = newPlugin();
    ASSERT_EQ(second.start(), 0);
    EXPECT_EQ(log.counts().getLogger, 0) << "the first load decided for this module's life";
    EXPECT_EQ(first.reset(), 0);
    EXPECT_EQ(second.reset(), 0);
    EXPECT_TRUE(unloadModule());

    loadModule();
    Plugin third = newPlugin();
    ASSERT_EQ(third.start(), 0);
    ASSERT_TRUE(product::writeExePath(m_otherProgram));
    EXPECT_TRUE(waitForConvergence(&message)) << message;
    EXPECT_GE(log.counts().getLogger, 1);
    EXPECT_GE(log.counts().records, 1);
    EXPECT_EQ(log.counts().strayCalls, 0);
}

} // namespace
} // namespace qel
