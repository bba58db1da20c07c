// The stand-in log library, driven as the module drives it: through its exports and raw tables.

#include "loglib/qelloga_tables.h"

#include "base/files/scratch_directory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace {

using namespace test;

// The casts keep the bit pattern and make these values negative, the sign by which callers
// recognise a failure.
constexpr int32_t kNotSupported = static_cast<int32_t>(0xE0010054u);
constexpr int32_t kAccessDenied = static_cast<int32_t>(0xE0010058u);
constexpr int32_t kInvalidArgument = static_cast<int32_t>(0xE0010002u);
// The tests use this source with record 53, which the catalogue knows, and with 9999, which it
// does not.
const wchar_t kListenerRegistrySource[] = L"F537CF31-0A5B-4227-9388-885490797780";

class QellogaStandinTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
        // exports without checking them again.
        ASSERT_TRUE(m_library.loaded()) << "no stand-in at " << narrowPath(standinLibraryPath());
        m_folder = testing_support::makeScratchDirectory(L"qelloga");
        m_logFile = m_folder + L"\\records.log";
        setup({});
        m_getLogObject = m_library.exported<GetLogObjectFn>("QelGetLogObject");
        m_release = m_library.exported<ReleaseLogObjectFn>("QelReleaseLogObject");
        ASSERT_NE(m_getLogObject, nullptr);
        ASSERT_NE(m_release, nullptr);
    }
    void TearDown() override
    {
        m_library.setup({});
        testing_support::removeTree(m_folder);
    }

    // Adds the fixture's log file unless the test names one. The settings carry a bare pointer
    // into m_logFile, so that string must not change after SetUp.
    void setup(QelStandinLogSettings settings)
    {
        if (settings.logFile == nullptr)
            settings.logFile = m_logFile.c_str();
        m_library.setup(settings);
    }

    // Cuts each unit to one char, which is right for ASCII only; it serves the failure message
    // alone.
    static std::string narrowPath(const std::wstring& path)
    {
        return std::string(path.begin(), path.end());
    }

    void* logObject(const Identifier& identifier = kLogObjectV3)
    {
        void* object = nullptr;
        EXPECT_EQ(m_getLogObject(&identifier, &object), 0);
        return object;
    }

    // Slot 0 of the log object's table hands out loggers by name.
    void* logger(void* object, const wchar_t* name)
    {
        void* out = nullptr;
        EXPECT_EQ(slotOf<GetLoggerFn>(object, 0)(object, &out, name), 0);
        return out;
    }

    StandinLibrary m_library;
    std::wstring m_folder;
    std::wstring m_logFile;
    GetLogObjectFn m_getLogObject = nullptr;
    ReleaseLogObjectFn m_release = nullptr;
};

TEST_F(QellogaStandinTest, OffersTheSelectedVersionAndTheOlderOnes)
{
    struct Case
    {
        const char* name;
        int32_t version;
        int32_t version3Failure;
        const Identifier* asked;
        int32_t expected;
    };
    const Identifier unknown = {{1, 2, 3}};
    const Case cases[] = {
        {"version 3 asked for 3", 3, 0, &kLogObjectV3, 0},
        {"version 3 asked for 1", 3, 0, &kLogObjectV1, 0},
        {"version 2 asked for 3", 2, 0, &kLogObjectV3, kNotSupported},
        {"version 2 asked for 2", 2, 0, &kLogObjectV2, 0},
        {"version 1 asked for 2", 1, 0, &kLogObjectV2, kNotSupported},
        {"version 1 asked for 1", 1, 0, &kLogObjectV1, 0},
        {"failing version 3", 3, kAccessDenied, &kLogObjectV3, kAccessDenied},
        {"failing version 3 asked for 2", 3, kAccessDenied, &kLogObjectV2, 0},
        {"unknown identifier", 3, 0, &unknown, kNotSupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QelStandinLogSettings settings{};
        settings.version = c.version;
        settings.version3Failure = c.version3Failure;
        setup(settings);
        void* object = nullptr;
        EXPECT_EQ(m_getLogObject(c.asked, &object), c.expected);
        // The pointer starts as null, so this also checks that a refusal leaves it untouched or
        // null.
        EXPECT_EQ(object != nullptr, c.expected == 0);
    }
    EXPECT_EQ(m_getLogObject(&kLogObjectV3, nullptr), kInvalidArgument);
}

TEST_F(QellogaStandinTest, TheLogObjectAnswersAtItsFourSlots)
{
    void* object = logObject();
    ASSERT_NE(object, nullptr);
    void* first = logger(object, L"VOR.VPN.Plugin");
    ASSERT_NE(first, nullptr);
    // Asking for the same name again gives the same logger, yet it counts as a call: with "Other"
    // that makes the 3 checked below.
    EXPECT_EQ(logger(object, L"VOR.VPN.Plugin"), first);
    EXPECT_NE(logger(object, L"Other"), first);

    EXPECT_EQ(slotOf<IsConfiguredFn>(object, 2)(object), 0);
    EXPECT_EQ(slotOf<LoadConfigurationFn>(object, 24)(object, L"vvpnlog.cfg"), 0);
    EXPECT_EQ(slotOf<SetDirectoriesFn>(object, 35)(object, L"C:\\log", L"C:\\config"), 0);
    m_release(&kReleaseLogObject, object);

    QelStandinLogCounts counts = m_library.counts();
    EXPECT_EQ(counts.getLogObject[3], 1);
    EXPECT_EQ(counts.getLogger, 3);
    EXPECT_EQ(counts.isConfigured, 1);
    EXPECT_EQ(counts.loadConfiguration, 1);
    EXPECT_EQ(counts.setDirectories, 1);
    EXPECT_EQ(counts.releaseLogObject, 1);
    EXPECT_EQ(counts.strayCalls, 0);
    EXPECT_STREQ(counts.configurationFile, L"vvpnlog.cfg");
    EXPECT_STREQ(counts.logDirectory, L"C:\\log");
    EXPECT_STREQ(counts.configDirectory, L"C:\\config");

    QelStandinLogSettings configured{};
    configured.configured = 1;
    setup(configured);
    EXPECT_EQ(slotOf<IsConfiguredFn>(object, 2)(object), 1);
}

TEST_F(QellogaStandinTest, AVersionOneObjectHasNoDirectoriesSlot)
{
    QelStandinLogSettings settings{};
    settings.version = 1;
    setup(settings);
    void* object = logObject(kLogObjectV1);
    ASSERT_NE(object, nullptr);
    // The slot can be called even on a version 1 object: it answers with a failure and raises
    // strayCalls. This lets a test of the module detect a forbidden call by its count instead of
    // by a crash.
    EXPECT_LT(slotOf<SetDirectoriesFn>(object, 35)(object, L"C:\\log", L"C:\\config"), 0);
    EXPECT_EQ(m_library.counts().strayCalls, 1);
    EXPECT_EQ(m_library.counts().setDirectories, 0);
}

TEST_F(QellogaStandinTest, ALoggerWritesEachRecordAsOneReadableLine)
{
    QelStandinLogSettings settings{};
    settings.threshold = 150000;
    settings.flags = 0x10;
    setup(settings);
    void* object = logObject();
    void* plugin = logger(object, L"VOR.VPN.Plugin");
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(loggerThreshold(plugin), 150000);
    EXPECT_EQ(loggerFlags(plugin), 0x10u);

    // Slot 3 with a status; slot 7 (revision as text) with a flag and a counted text.
    uint64_t withStatus[] = {0, static_cast<uint32_t>(kInvalidArgument), 17};
    // The arguments are passed as a cursor over 8-byte slots, each value behind a tag for its
    // kind. Here tag 0 announces a status and 17 ends the list.
    char* cursor = reinterpret_cast<char*>(withStatus);
    EXPECT_EQ(slotOf<WriteRecordFn>(plugin, 3)(plugin, 400000, 0, kListenerRegistrySource, 53, 7,
                                               0x1234567, 3, 1, &cursor),
              0);
    // The line break in the text is deliberate: it must come out as the two characters \n, or the
    // record would take two lines in the file.
    const wchar_t path[] = L"SOFTWARE\\QEL\nnext";
    // Tag 11 brings the flag 1, and tag 16 a pointer with a length. The first 17 is that length (8
    // + 1 + 3 + 1 + 4 units of the path), the second is the end tag.
    uint64_t withText[] = {11, 1, 16, reinterpret_cast<uintptr_t>(path), 17, 17};
    cursor = reinterpret_cast<char*>(withText);
    EXPECT_EQ(slotOf<WriteRecordTextFn>(plugin, 7)(
                  plugin, 100000, 0, L"df30408e-9de4-40d0-a5be-9cb77752d758", 188, 7,
                  L"0123456789abcdef0123456789abcdef01234567", 3, 1, &cursor),
              0);
    // A record the catalogue does not know still gives a line.
    uint64_t none[] = {17};
    // A list without arguments still needs its end tag.
    cursor = reinterpret_cast<char*>(none);
    EXPECT_EQ(slotOf<WriteRecordFn>(plugin, 3)(plugin, 300000, 0, kListenerRegistrySource, 9999, 7,
                                               1, 3, 1, &cursor),
              0);

    std::vector<std::string> lines = fileLines(m_logFile);
    // Three records, three lines: a fourth would mean that the line break inside the path was
    // written as it is.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(withoutTime(lines[0]), "Error   VOR.VPN.Plugin listener_registry.cpp #53 A null "
                                     "listener was refused: 0xE0010002 QEL_E_INVALID_ARGUMENT");
    EXPECT_EQ(withoutTime(lines[1]),
              "Trace   VOR.VPN.Plugin registry_key_watcher.cpp #188 Opened a key to watch (the "
              "path, and whether it is a parent of the missing target): true, "
              "\"SOFTWARE\\QEL\\nnext\"");
    EXPECT_EQ(withoutTime(lines[2]), "Warning VOR.VPN.Plugin ? #9999 (no text for this record "
                                     "of F537CF31-0A5B-4227-9388-885490797780)");
    // The time is left out of the comparisons above, so only its shape is checked: in a form like
    // 2000-01-01 00:00:00.000 the first dash is at 4, the space at 10 and the point at 19.
    EXPECT_EQ(lines[0][4], '-');
    EXPECT_EQ(lines[0][10], ' ');
    EXPECT_EQ(lines[0][19], '.');
    EXPECT_EQ(m_library.counts().records, 3);
}

// True when nobody else has path open (an exclusive open succeeds).
bool openByNobody(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

// As a real log library does, the stand-in keeps its record file open between lines (opening and
// closing it for every line made logging cost more than the change it reports); a setup naming
// another file lets the first one go.
TEST_F(QellogaStandinTest, TheRecordFileStaysOpenBetweenLines)
{
    void* plugin = logger(logObject(), L"VOR.VPN.Plugin");
    ASSERT_NE(plugin, nullptr);
    auto writeOne = [&] {
        uint64_t none[] = {17};
        char* cursor = reinterpret_cast<char*>(none);
        EXPECT_EQ(slotOf<WriteRecordFn>(plugin, 3)(plugin, 300000, 0, kListenerRegistrySource, 53,
                                                   7, 1, 3, 1, &cursor),
                  0);
    };
    writeOne();
    EXPECT_FALSE(openByNobody(m_logFile)) << "the file was closed after its line";
    writeOne();
    EXPECT_EQ(fileLines(m_logFile).size(), 2u) << "each line is in the file as it is written";

    const std::wstring next = m_folder + L"\\next.log";
    QelStandinLogSettings settings{};
    settings.logFile = next.c_str();
    setup(settings);
    EXPECT_TRUE(openByNobody(m_logFile));
    writeOne();
    EXPECT_EQ(fileLines(next).size(), 1u);
    EXPECT_EQ(fileLines(m_logFile).size(), 2u);
}

TEST_F(QellogaStandinTest, TheFrameworkComponentLeadsToTheLogObject)
{
    auto getObject = m_library.exported<GetQelObject2Fn>("GetQelObject2");
    ASSERT_NE(getObject, nullptr);
    void* component = nullptr;
    // The identifier of a log object is no component. The refusal must not count either, as
    // frameworkObjects is 1 at the end.
    EXPECT_EQ(getObject(&kLogObjectV3, 16, &component), kNotSupported);
    ASSERT_EQ(getObject(&kFrameworkComponent, 16, &component), 0);
    ASSERT_NE(component, nullptr);

    // The handle and the function that releases it both have to be fetched while the component is
    // alive.
    void* handle = slotOf<ComponentHandleFn>(component, 3)(component);
    FrameworkReleaseFn releaseHandle = slotOf<ComponentReleaseFunctionFn>(component, 4)(component);
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(releaseHandle, nullptr);
    void* object = slotOf<HandleLogObjectFn>(handle, 3)(handle);
    // Both routes lead to the same log object. The comparison itself makes a further request
    // through QelGetLogObject.
    EXPECT_EQ(object, logObject());
    // The component may go before the handle. The handle is given back through the function
    // fetched earlier, not through a slot of its own.
    slotOf<ComponentReleaseFn>(component, 2)(component);
    releaseHandle(handle);

    QelStandinLogCounts counts = m_library.counts();
    EXPECT_EQ(counts.frameworkObjects, 1);
    EXPECT_EQ(counts.frameworkReleases, 1);
    EXPECT_EQ(counts.frameworkHandleReleases, 1);
    EXPECT_EQ(counts.strayCalls, 0);

    QelStandinLogSettings refusing{};
    refusing.refuseFramework = 1;
    setup(refusing);
    EXPECT_EQ(getObject(&kFrameworkComponent, 16, &component), kNotSupported);
}

TEST_F(QellogaStandinTest, TheTraceFileNamesEachCallAsItHappens)
{
    const std::wstring traceFile = m_folder + L"\\trace.txt";
    QelStandinLogSettings settings{};
    settings.traceFile = traceFile.c_str();
    setup(settings);
    void* object = logObject();
    m_release(&kReleaseLogObject, object);
    EXPECT_EQ(fileLines(traceFile),
              (std::vector<std::string>{"QelGetLogObject", "QelReleaseLogObject"}));
}

} // namespace
} // namespace qel
