#include "loglib/log_binding_fixture.h"

#include "support/hostile_input.h"
#include "support/joining_thread.h"
#include "support/test_event.h"
#include "support/watchdog.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace qel {
namespace {

using namespace test;

// Stands for a failure other than QEL_E_NOT_SUPPORTED, the answer that makes the direct route try
// an older version.
constexpr QelStatus kAccessDenied = QEL_E_ACCESS_DENIED;

using LogLibraryTest = LogBindingTest;

// The direct route asks for version 3 first and steps down one version at a time. With a library
// that offers 2, version 3 is asked once and refused, version 2 is asked once and taken, and
// version 1 is not asked: {0, 0, 1, 1}.
TEST_F(LogLibraryTest, TheDirectRouteTakesTheNewestVersionTheLibraryOffers)
{
    struct Case
    {
        const char* name;
        int32_t offered;
        uint32_t version;
        // Indexed by version number, so element 0 has no meaning and the loop below starts at 1.
        int32_t asked[4];
    };
    const Case cases[] = {
        {"version 3", 3, 3, {0, 0, 0, 1}},
        {"version 2", 2, 2, {0, 0, 1, 1}},
        {"version 1", 1, 1, {0, 1, 1, 1}},
    };
    setLibraryDirectory(standinDirectory());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setupVersion(c.offered);
        Counted<LogLibrary> library = newLogLibrary();
        ASSERT_EQ(library->ensureLoaded(), 0);
        EXPECT_EQ(library->interfaceVersion(), c.version);
        ASSERT_NE(library->logObject(), nullptr);
        QelStandinLogCounts counts = m_standin.counts();
        for (int v = 1; v <= 3; ++v)
            EXPECT_EQ(counts.getLogObject[v], c.asked[v]) << "version " << v << " asked";
        EXPECT_EQ(counts.frameworkObjects, 0);
        StringView read = library->libraryDirectory();
        EXPECT_EQ(std::wstring(read.data(), read.length()), standinDirectory());
    }
}

TEST_F(LogLibraryTest, AVersionThreeFailureOtherThanNotSupportedEndsTheLoad)
{
    setLibraryDirectory(standinDirectory());
    QelStandinLogSettings settings{};
    settings.version3Failure = kAccessDenied;
    setup(settings);
    Counted<LogLibrary> library = newLogLibrary();
    EXPECT_EQ(library->ensureLoaded(), kAccessDenied);
    EXPECT_EQ(library->logObject(), nullptr);
    // The load ran once: a later call gives its status without asking again.
    EXPECT_EQ(library->ensureLoaded(), kAccessDenied);
    QelStandinLogCounts counts = m_standin.counts();
    EXPECT_EQ(counts.getLogObject[3], 1);
    // Zero for versions 2 and 1 shows that the refusal was not mistaken for an older library,
    // which would have led to a step down.
    EXPECT_EQ(counts.getLogObject[2], 0);
    EXPECT_EQ(counts.getLogObject[1], 0);
}

TEST_F(LogLibraryTest, WithoutALibraryOnEitherRouteNothingIsLoaded)
{
    struct Case
    {
        const char* name;
        bool setValue;
        std::wstring directory;
    };
    const Case cases[] = {
        {"no QelDir value", false, L""},
        {"a directory without the library", true, m_folder},
    };
    // The rows share one scratch key, so the row without a value has to run first: once "QelDir"
    // is written it stays until TearDown.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setValue)
            setLibraryDirectory(c.directory);
        Counted<LogLibrary> library = newLogLibrary();
        const QelStatus status = library->ensureLoaded();
        EXPECT_LT(status, 0);
        EXPECT_EQ(library->logObject(), nullptr);
        EXPECT_EQ(library->interfaceVersion(), 0u);
        // A forwarded call hands on the status of the failed load itself, not a general error, so
        // a caller can tell why there is no library.
        EXPECT_EQ(library->loadConfiguration(L"vvpnlog.cfg"), status);
        EXPECT_EQ(library->setDirectories(L"C:\\a", L"C:\\b"), status);
    }
    EXPECT_EQ(m_standin.counts().getLogObject[3], 0);
}

// The current directory holds a planted qelloga.dll and "QelDir" names no place completely: a
// relative path, a bare name the loader would look for, a drive without its root. None of them
// may lead to a load; the planted library marks a load with a file beside it.
TEST_F(LogLibraryTest, ADirectoryThatIsNotFullyQualifiedIsNeverLoadedFrom)
{
    const std::wstring planted = m_folder + L"\\cwd";
    ASSERT_TRUE(CreateDirectoryW(planted.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW((executableDirectory() + L"\\loglibtest\\planted\\qelloga.dll").c_str(),
                          (planted + L"\\qelloga.dll").c_str(), FALSE));
    // The previous directory is put back before the test ends, because Windows does not remove a
    // folder that is some process's current directory and TearDown deletes this one. The checks in
    // the loop are EXPECT, not ASSERT, so a failing value does not skip that step.
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(planted.c_str()));
    // Several of these would reach the planted copy if they were resolved against the current
    // directory: "..\cwd" goes up to the scratch folder and back down, and "C:" means the current
    // directory of that drive.
    const wchar_t* values[] = {L"", L".", L".\\", L"..\\cwd", L"cwd", L"C:", L"\\cwd", L"/cwd"};
    for (const wchar_t* value : values) {
        SCOPED_TRACE(narrow(value));
        setLibraryDirectory(value);
        Counted<LogLibrary> library = newLogLibrary();
        EXPECT_EQ(library->ensureLoaded(), QEL_E_INVALID_NAME);
        EXPECT_EQ(library->logObject(), nullptr);
    }
    SetCurrentDirectoryW(previous);
    EXPECT_FALSE(testing_support::exists(planted + L"\\qelloga-was-loaded"))
        << "the planted library was loaded";
    // The marker file also betrays a library that was loaded and freed again; this check sees only
    // one that is still in the process.
    EXPECT_EQ(GetModuleHandleW((planted + L"\\qelloga.dll").c_str()), nullptr);
}

// Both routes are open here, so a count of zero for getLogObject shows that the framework was
// preferred rather than that the direct route had nothing to offer.
TEST_F(LogLibraryTest, TheFrameworkRouteComesFirstAndNeedsNoDirectRoute)
{
    registerFramework(standinDirectory());
    setLibraryDirectory(standinDirectory());
    Counted<LogLibrary> library = newLogLibrary();
    ASSERT_EQ(library->ensureLoaded(), 0);
    EXPECT_EQ(library->interfaceVersion(), 3u);
    ASSERT_NE(library->logObject(), nullptr);
    QelStandinLogCounts counts = m_standin.counts();
    EXPECT_EQ(counts.frameworkObjects, 1);
    EXPECT_EQ(counts.frameworkReleases, 1) << "the component object was kept";
    EXPECT_EQ(counts.moduleInit, 1);
    EXPECT_EQ(counts.getLogObject[3], 0);

    // Dropping the only reference gives things back the way they came: the framework's handle is
    // released and its module finished, while releaseLogObject, the direct route's counterpart to
    // getLogObject, stays at zero.
    library.reset();
    counts = m_standin.counts();
    EXPECT_EQ(counts.frameworkHandleReleases, 1);
    EXPECT_EQ(counts.moduleFinish, 1);
    EXPECT_EQ(counts.releaseLogObject, 0);
    EXPECT_EQ(counts.strayCalls, 0);
}

TEST_F(LogLibraryTest, AFrameworkThatRefusesTheComponentLeavesTheDirectRoute)
{
    registerFramework(standinDirectory());
    setLibraryDirectory(standinDirectory());
    QelStandinLogSettings settings{};
    settings.refuseFramework = 1;
    setup(settings);
    Counted<LogLibrary> library = newLogLibrary();
    ASSERT_EQ(library->ensureLoaded(), 0);
    EXPECT_EQ(library->interfaceVersion(), 3u);
    QelStandinLogCounts counts = m_standin.counts();
    EXPECT_EQ(counts.frameworkObjects, 0);
    EXPECT_EQ(counts.getLogObject[3], 1);

    // The log object came from the direct route this time, so it has to go back through
    // releaseLogObject.
    library.reset();
    counts = m_standin.counts();
    EXPECT_EQ(counts.releaseLogObject, 1);
    EXPECT_EQ(counts.strayCalls, 0) << "given back with the wrong identifier or object";
}

// A component that hands out no handle, or a handle without a log object, is not a log object:
// the handle goes back at once and the direct route loads the library.
TEST_F(LogLibraryTest, AFrameworkComponentWithoutALogObjectLeavesTheDirectRoute)
{
    struct Case
    {
        const char* name;
        int32_t without;
        // A handle that was received must be released even though it is useless; where none was
        // received there is nothing to release.
        int32_t handleReleases;
    };
    const Case cases[] = {
        {"a handle without a log object", 1, 1},
        {"no handle", 2, 0},
    };
    registerFramework(standinDirectory());
    setLibraryDirectory(standinDirectory());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QelStandinLogSettings settings{};
        settings.frameworkWithout = c.without;
        setup(settings);
        Counted<LogLibrary> library = newLogLibrary();
        ASSERT_EQ(library->ensureLoaded(), 0);
        EXPECT_NE(library->logObject(), nullptr);
        QelStandinLogCounts counts = m_standin.counts();
        EXPECT_EQ(counts.frameworkObjects, 1);
        EXPECT_EQ(counts.frameworkReleases, 1) << "the component object was kept";
        EXPECT_EQ(counts.frameworkHandleReleases, c.handleReleases);
        EXPECT_EQ(counts.getLogObject[3], 1) << "the direct route was not tried";

        // Destroying the library must return only the direct route's object. The handle count is
        // compared again because the rejected handle already went back during the load.
        library.reset();
        counts = m_standin.counts();
        EXPECT_EQ(counts.releaseLogObject, 1);
        EXPECT_EQ(counts.frameworkHandleReleases, c.handleReleases) << "a handle went back twice";
        EXPECT_EQ(counts.strayCalls, 0);
    }
}

// Every call loads first; the directories go to objects of version 2 and 3 only.
TEST_F(LogLibraryTest, ForwardedCallsLoadFirstAndKeepTheVersionRule)
{
    struct Case
    {
        const char* name;
        int32_t offered;
        QelStatus directories;
    };
    const Case cases[] = {
        {"version 3", 3, 0},
        {"version 2", 2, 0},
        {"version 1", 1, QEL_E_NOT_SUPPORTED},
    };
    setLibraryDirectory(standinDirectory());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setupVersion(c.offered);
        Counted<LogLibrary> library = newLogLibrary();
        // No ensureLoaded comes before this, so the call has to load the library itself. The next
        // call finds it loaded, which is why getLogObject stays at 1 for the offered version.
        EXPECT_EQ(library->setDirectories(L"C:\\log", L"C:\\config"), c.directories);
        EXPECT_EQ(library->loadConfiguration(L"vvpnlog.cfg"), 0);
        QelStandinLogCounts counts = m_standin.counts();
        EXPECT_EQ(counts.getLogObject[c.offered], 1);
        EXPECT_EQ(counts.loadConfiguration, 1);
        EXPECT_EQ(counts.strayCalls, 0) << "a version 1 object was asked for slot 35";
        if (c.directories == 0) {
            EXPECT_EQ(counts.setDirectories, 1);
            EXPECT_STREQ(counts.logDirectory, L"C:\\log");
            EXPECT_STREQ(counts.configDirectory, L"C:\\config");
        } else {
            EXPECT_EQ(counts.setDirectories, 0);
        }
    }
}

TEST_F(LogLibraryTest, UnloadGivesEverythingBackAndTheNextUseLoadsAgain)
{
    setLibraryDirectory(standinDirectory());
    Counted<LogLibrary> library = newLogLibrary();
    ASSERT_EQ(library->ensureLoaded(), 0);
    library->unload();
    EXPECT_EQ(library->logObject(), nullptr);
    EXPECT_EQ(library->interfaceVersion(), 0u);
    EXPECT_EQ(m_standin.counts().releaseLogObject, 1);
    EXPECT_TRUE(library->libraryDirectory().empty());

    ASSERT_EQ(library->ensureLoaded(), 0);
    EXPECT_NE(library->logObject(), nullptr);
    EXPECT_EQ(m_standin.counts().getLogObject[3], 2);
}

// Runs a load that the stand-in holds inside QelGetLogObject, starts second on another thread
// once it is held, and lets the load go on when second has reached the load lock.
class HeldLoadTest : public LogLibraryTest
{
protected:
    // Returns the status of the held load. The library must not be loaded yet, or the first thread
    // would return without entering QelGetLogObject and entered would not be signalled.
    template <typename Second> QelStatus whileTheLoadIsHeld(LogLibrary& library, Second second)
    {
        setLibraryDirectory(standinDirectory());
        test::TestEvent entered;
        test::TestEvent proceed;
        QelStandinLogSettings settings{};
        settings.entered = entered.handle();
        settings.proceed = proceed.handle();
        setup(settings);
        // Starts at a value that is not success, so a load that stored no result cannot pass for
        // one that returned 0.
        QelStatus first = 1;
        {
            Watchdog watchdog("a second caller while the load is held", 60000);
            test::JoiningThread one([&] { first = library.ensureLoaded(); });
            EXPECT_TRUE(entered.wait());
            test::JoiningThread two(second);
            const ULONGLONG deadline = GetTickCount64() + 30000;
            // The lock counts its holder and those waiting: 1 while only the held load is inside,
            // 2 once the second caller has arrived. Letting the load go earlier could let it
            // finish first, and the two would not overlap.
            while (library.loadLock().users() < 2 && GetTickCount64() < deadline)
                Sleep(1);
            // A failed check must not end the helper here, since the load waits for proceed and
            // the join below waits for the load.
            EXPECT_EQ(library.loadLock().users(), 2) << "the second caller never reached the lock";
            proceed.set();
            one.join();
            two.join();
        }
        return first;
    }
};

// The second caller waits on the load lock and receives the first one's result; the library is
// asked once.
TEST_F(HeldLoadTest, TwoThreadsLoadingAtOnceLoadOnce)
{
    Counted<LogLibrary> library = newLogLibrary();
    QelStatus second = 1;
    EXPECT_EQ(whileTheLoadIsHeld(*library, [&] { second = library->ensureLoaded(); }), 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(m_standin.counts().getLogObject[3], 1);
    EXPECT_EQ(library->loadLock().users(), 0);
}

// Emptying the directory the load is reading waits for the load, and then leaves the directory
// it used alone.
TEST_F(HeldLoadTest, ClearingTheLibraryDirectoryWaitsForTheLoad)
{
    Counted<LogLibrary> library = newLogLibrary();
    EXPECT_EQ(whileTheLoadIsHeld(*library, [&] { library->clearLibraryDirectory(); }), 0);
    // Both threads have finished by now, so a clearing that ignored the successful load would show
    // up as an empty directory.
    StringView read = library->libraryDirectory();
    EXPECT_EQ(std::wstring(read.data(), read.length()), standinDirectory());
    EXPECT_EQ(library->loadLock().users(), 0);
}

// Seeded random "QelDir" values (any units, NULs and separators included, lengths up to past
// the path limit) read back through the registry: the load either fails with a status or, for
// the stand-in's own directory in some spelling, succeeds; nothing else is ever loaded.
class LibraryDirectoryFuzz : public LogLibraryTest
{
protected:
    void fuzzDirectories(test::FuzzRun& run);
};

// Each case builds a value, stores it raw, loads and releases. About a quarter start from the good
// directory, a quarter from a prefix of it and the rest from nothing; random units are then
// inserted at random places.
void LibraryDirectoryFuzz::fuzzDirectories(test::FuzzRun& run)
{
    ASSERT_TRUE(run.ready());
    FuzzRandom random(run.seed());
    test::CaseWatchdog watchdog(20000);
    const std::wstring good = standinDirectory();
    // The 16 entries must match the below(16) that picks from them. They include path separators,
    // characters Windows forbids in file names, a NUL and a lone surrogate.
    const wchar_t alphabet[] = {L'\\', L'/', L':', L'.', L'?', L'C', L'c',   L' ',
                                L'\0', L'*', L'"', L'<', L'|', L'a', 0xD800, 0xFFFF};
    for (uint32_t n = 0; n < run.cases(); ++n) {
        const char* description = run.describe(n);
        std::wstring value;
        switch (random.below(4)) {
        case 0:
            value = good;
            break;
        case 1:
            value = good.substr(0, random.below(static_cast<uint32_t>(good.size()) + 1));
            break;
        default:
            break;
        }
        // Usually 0 to 23 units are inserted, and in about one case of 16 between 300 and 40299.
        // With 0, the good directory can stay as it is, so successful loads do occur.
        const size_t extra = random.oneIn(16) ? 300 + random.below(40000) : random.below(24);
        for (size_t k = 0; k < extra; ++k)
            value.insert(value.begin() + random.below(static_cast<uint32_t>(value.size()) + 1),
                         random.oneIn(2) ? alphabet[random.below(16)]
                                         : static_cast<wchar_t>(random.below(0x10000)));
        // Exact bytes, odd lengths included; the reader adds what a string needs.
        const DWORD bytes = static_cast<DWORD>(value.size() * 2) - (random.oneIn(8) ? 1 : 0);
        // Five units are stored as 10 bytes, or 9 when the odd length is drawn. An empty value
        // needs its own 0, because taking 1 from a length of 0 would wrap to a huge DWORD.
        setRaw(HKEY_LOCAL_MACHINE, m_libraryKey, L"QelDir", REG_SZ, value.data(),
               value.empty() ? 0 : bytes, KEY_WOW64_32KEY);
        watchdog.begin(description);
        Counted<LogLibrary> library = newLogLibrary();
        const QelStatus status = library->ensureLoaded();
        // Released inside the watched span, so a hang while unloading is caught as well as one
        // while loading.
        library.reset();
        watchdog.end();
        if (status >= 0) {
            // Only a success restarts the counts, so an earlier failed load that had reached the
            // library's version 3 entry would make this more than 1.
            ASSERT_EQ(m_standin.counts().getLogObject[3], 1) << description;
            setup({});
        }
        // True for n = 0, 200, 400 and so on.
        if (n % 200 == 0) {
            ASSERT_TRUE(heapsValid()) << description;
        }
    }
}

TEST_F(LibraryDirectoryFuzz, RandomLibraryDirectoriesShortPass)
{
    // Constant arguments keep this pass the same from run to run.
    test::FuzzRun run = test::FuzzRun::fixed(1, 100);
    fuzzDirectories(run);
}

// GoogleTest skips names that begin with DISABLED_ unless it is told to run them too.
TEST_F(LibraryDirectoryFuzz, DISABLED_RandomLibraryDirectories)
{
    test::FuzzRun run = test::FuzzRun::fromEnvironment(GetTickCount64(), 3000);
    fuzzDirectories(run);
}

} // namespace
} // namespace qel
