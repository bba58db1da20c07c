#include "plugin/vpn_state_provider.h"

#include "base/files/scratch_directory.h"
#include "base/native/native_runtime.h"
#include "base/registry/scratch_keys.h"
#include "log/recording_logger.h"
#include "support/hostile_input.h"
#include "support/joining_thread.h"
#include "support/json_text.h"
#include "support/product_oracle.h"
#include "support/test_event.h"
#include "support/watchdog.h"
#include "support/wide_text.h"
#include "vappapia/vappapia_client.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cwchar>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qel {
namespace {

using standin::Call;
using test::narrow;

// Generous: a change normally arrives within milliseconds, a busy machine may take seconds.
constexpr DWORD kWaitMs = 15000;
// The tests write the product key through this view. The same value in the 64-bit view must count
// as absent, which a row of the refresh table checks.
constexpr REGSAM kProductView = KEY_WOW64_32KEY;
// The cast makes the value negative, and start() is expected to hand it back unchanged when the
// connection is refused.
constexpr int32_t kDashboardFailure = static_cast<int32_t>(0x80004005);
constexpr wchar_t kApplication[] = L"VPN";
// The watcher's record just before its worker waits for a change.
constexpr int32_t kWatcherWaits = 355;

bool underWine()
{
    // Wine's ntdll exports this function and the one in Windows does not. The module is loaded in
    // every process, so a handle lookup is enough and nothing has to be freed.
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

using test::documentFor;

int64_t performanceFrequency()
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

bool isPublication(const Call& call)
{
    // Connecting and disconnecting are journaled too; an update or a delete is what changes the
    // document shown.
    return call.function() == StandInUpdate || call.function() == StandInDelete;
}

std::string describe(const std::vector<Call>& calls)
{
    // Used in failure messages. Each text is cut to 120 characters, because some rows register
    // paths of many thousands.
    std::string text;
    for (const Call& call : calls)
        text += "\n  #" + std::to_string(call.function()) + " result " +
                std::to_string(call.call.result) + " " + narrow(call.text.substr(0, 120));
    return text.empty() ? " (none)" : text;
}

// The real key factory, whose readers can be made to run out of memory on their next reads.
class ReaderFailingKeys final : public RegistryKeyFactory
{
public:
    std::atomic<int> failReads{0};

    QelStatus createReader(RegistryKey* key, CriticalSectionLock* lock,
                           RegistryKeyReader** out) override
    {
        *out = new (std::nothrow) Reader(key, lock, failReads);
        return *out != nullptr ? 0 : QEL_E_OUT_OF_MEMORY;
    }

private:
    class Reader final : public RegistryKeyReader
    {
    public:
        Reader(RegistryKey* key, CriticalSectionLock* lock, std::atomic<int>& failReads)
            : RegistryKeyReader(key, lock), m_failReads(failReads)
        {
        }
        QelStatus queryString(TextSink* out, StringView name) override
        {
            if (m_failReads.fetch_sub(1) > 0)
                return QEL_E_OUT_OF_MEMORY;
            m_failReads = 0;
            return RegistryKeyReader::queryString(out, name);
        }

    private:
        std::atomic<int>& m_failReads;
    };
};

// The real service factory, with a failure a test can switch on.
class SwitchableFactory final : public ServiceFactory
{
public:
    // The real factory is borrowed, never released here, and must outlive this wrapper.
    explicit SwitchableFactory(ServiceFactory* real) : m_real(real) {}
    ~SwitchableFactory() override = default;

    QelStatus createAppApiBinder(AppApiBinder** out) override
    {
        return m_real->createAppApiBinder(out);
    }
    QelStatus createRegistryWatcher(RegistryKeyWatcher** out, Logger* logger) override
    {
        return RegistryKeyWatcher::create(logger, &keys, out);
    }
    ReaderFailingKeys keys;
    QelStatus createFileService(FileService** out) override
    {
        if (QelStatus failure = fileServiceFailure.load())
            return failure;
        return m_real->createFileService(out);
    }

    // Stays in force until a test sets it back to 0, so each start in between fails in the same
    // way.
    std::atomic<QelStatus> fileServiceFailure{0};

private:
    ServiceFactory* m_real;
};

struct ProviderDeleter
{
    // Providers are ended through destroy(), so a plain unique_ptr with its delete would not do.
    void operator()(VpnStateProvider* provider) const { provider->destroy(); }
};
using ProviderPtr = std::unique_ptr<VpnStateProvider, ProviderDeleter>;

// Each test has its own product key (32-bit view) and app-API registration below its scratch
// machine key, its own folder with two program files, and the stand-in dashboard loaded from the
// registered path, so the provider and the test share one copy.
class VpnStateProviderTest : public test::ScratchKeyTest
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initNativeRuntime(), 0); }
    static void TearDownTestSuite() { finishNativeRuntime(); }

    void SetUp() override
    {
        if (underWine() && !osVersion().isWindows8OrLater())
            GTEST_SKIP() << "Wine aborts in CsrClientCallServer: run with a Windows 8+ prefix";
        ScratchKeyTest::SetUp();
        m_ready = true;
        m_productPath = m_machinePath + L"\\QEL Tavelin";
        test::makeKey(HKEY_LOCAL_MACHINE, m_machinePath, kProductView);
        ASSERT_EQ(setProductKeyPathForTesting(StringView(m_productPath.c_str())), 0);
        m_registration = m_machinePath + L"\\Vor";
        ASSERT_EQ(setAppApiRegistrationForTesting(StringView(m_registration.c_str())), 0);
        registerAppApi(standin::appApiPath());
        ASSERT_TRUE(m_dashboard.load(standin::appApiPath()));
        m_dashboard.setSignal(m_dashboardSignal.handle());

        m_scratch = testing_support::makeScratchDirectory(L"QelProvider");
        m_gui = m_scratch + L"\\gui.exe";
        m_otherGui = m_scratch + L"\\other gui.exe";
        ASSERT_TRUE(testing_support::createFile(m_gui));
        ASSERT_TRUE(testing_support::createFile(m_otherGui));

        m_logger.setObserver([this](const test::LogRecord& record) {
            m_logSignal.set();
            if (m_recordHook)
                m_recordHook(record);
        });
        ServiceFactory* shared = nullptr;
        ASSERT_EQ(acquireServiceFactory(&shared), 0);
        m_factory = std::make_unique<SwitchableFactory>(shared);
        m_provider = newProvider();
    }

    void TearDown() override
    {
        if (!m_ready)
            return;
        // The provider has to go first. Until it is destroyed its worker may read the key, log and
        // call the dashboard, so the signal, the library reference, the path overrides and the
        // folder are taken away only afterwards.
        m_provider.reset();
        m_dashboard.setSignal(nullptr);
        m_dashboard.unload();
        EXPECT_EQ(setProductKeyPathForTesting(StringView()), 0);
        EXPECT_EQ(setAppApiRegistrationForTesting(StringView()), 0);
        testing_support::removeTree(m_scratch);
        ScratchKeyTest::TearDown();
    }

public:
    ProviderPtr newProvider()
    {
        // The provider gets bare pointers to the fixture's logger and factory, so it must not
        // outlive the fixture.
        auto* provider = new VpnStateProvider(&m_logger, m_factory.get());
        EXPECT_EQ(provider->constructionStatus(), 0);
        return ProviderPtr(provider);
    }

    void registerAppApi(const std::wstring& path)
    {
        test::setText(HKEY_LOCAL_MACHINE, m_registration, L"AppApi1_x64", path, KEY_WOW64_64KEY);
    }
    void setExePath(const std::wstring& text)
    {
        // This also brings the product key into being when it is absent, so a test may call it
        // straight after removeProductKey().
        test::setText(HKEY_LOCAL_MACHINE, m_productPath, L"ExePath", text, kProductView);
    }
    void deleteExePath()
    {
        HKEY key = nullptr;
        // The key must exist, or the assertion fails the test; a caller that cannot be sure checks
        // first, as the stress writer does. A missing value is tolerated, since the result of the
        // deletion is not looked at.
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_productPath.c_str(), 0,
                                KEY_SET_VALUE | kProductView, &key),
                  ERROR_SUCCESS);
        RegDeleteValueW(key, L"ExePath");
        RegCloseKey(key);
    }
    // A change of the key that leaves "ExePath" as it is (Wine reports no change for a write of
    // the data already there, so every touch writes a new number).
    void touch()
    {
        DWORD number = ++m_touches;
        test::setRaw(HKEY_LOCAL_MACHINE, m_productPath, L"Other", REG_DWORD, &number,
                     sizeof(number), kProductView);
    }
    void removeProductKey() { test::removeTree(HKEY_LOCAL_MACHINE, m_productPath, kProductView); }

    void startAndRefresh()
    {
        // start() makes the connection; refresh() takes the first decision and begins the watch.
        // The first publication is made before refresh() returns, so callers read publications()
        // without waiting. A failed assertion leaves only this helper, not the test that called
        // it.
        ASSERT_EQ(m_provider->start(), 0);
        ASSERT_EQ(m_provider->refresh(), 0);
    }

    std::vector<Call> publications() const
    {
        // The journal's order is kept, so the first entry is the oldest publication since the last
        // clearJournal().
        std::vector<Call> calls;
        for (Call& call : m_dashboard.journal()) {
            if (isPublication(call))
                calls.push_back(std::move(call));
        }
        return calls;
    }

    // Waits, bounded, for done to hold; rechecked whenever the dashboard or the log sees
    // something, and every 50 ms.
    bool waitUntil(const std::function<bool()>& done, DWORD limitMs = kWaitMs)
    {
        const ULONGLONG start = GetTickCount64();
        HANDLE events[2] = {m_dashboardSignal.handle(), m_logSignal.handle()};
        for (;;) {
            if (done())
                return true;
            if (GetTickCount64() - start > limitMs)
                return done();
            WaitForMultipleObjects(2, events, FALSE, 50);
        }
    }
    bool waitForPublications(size_t count)
    {
        return waitUntil([&] { return publications().size() >= count; });
    }

    size_t providerRecords(int32_t number) const
    {
        // Counts since the logger was last cleared. The source is compared as well as the number,
        // because other components log to the same recorder.
        size_t count = 0;
        for (const test::LogRecord& record : m_logger.records()) {
            if (std::wcscmp(record.sourceId, SourceId::kVpnStateProvider) == 0 &&
                record.recordNumber == number)
                ++count;
        }
        return count;
    }
    // Makes a change and waits until the provider has decided on a reading made after it (its
    // decision record), so that whatever it sends for it is in the journal before the next step.
    void changeAndLetDecide(const std::function<void()>& change)
    {
        // The count must be taken before the change: the worker may write its record before
        // change() returns, and a count taken later would include it and wait for one that never
        // comes. With 1 record before, the wait ends at 2. The watch must be running, or nothing
        // decides.
        const size_t decided = providerRecords(384);
        change();
        ASSERT_TRUE(waitUntil([&] { return providerRecords(384) > decided; }));
    }

    bool m_ready = false;
    std::wstring m_productPath;
    std::wstring m_registration;
    std::wstring m_scratch;
    std::wstring m_gui;
    std::wstring m_otherGui;
    DWORD m_touches = 0;
    test::TestEvent m_dashboardSignal{test::TestEvent::Reset::Auto};
    test::TestEvent m_logSignal{test::TestEvent::Reset::Auto};
    standin::AppApiStandIn m_dashboard;
    test::RecordingLogger m_logger{static_cast<int32_t>(LogLevel::Trace)};
    std::function<void(const test::LogRecord&)> m_recordHook;
    std::unique_ptr<SwitchableFactory> m_factory;
    ProviderPtr m_provider;
};

TEST_F(VpnStateProviderTest, AnAbsentKeyIsWithdrawnOnceAndRefreshSucceeds)
{
    // The absent key still leads to one call: a new provider has published nothing yet, so it
    // sends the withdrawal instead of assuming that the dashboard is already empty.
    startAndRefresh();
    const std::vector<Call> calls = publications();
    ASSERT_EQ(calls.size(), 1u) << describe(calls);
    EXPECT_EQ(calls[0].function(), StandInDelete);
    EXPECT_EQ(calls[0].text, L"{}");
    EXPECT_EQ(m_dashboard.view(kApplication), std::nullopt);
}

// What one refresh sends for what the key holds.
TEST_F(VpnStateProviderTest, RefreshPublishesAnExistingProgramFileAndOtherwiseWithdraws)
{
    std::wstring deep = m_scratch;
    for (int i = 0; i < 6; ++i) {
        deep += L"\\" + std::wstring(100, static_cast<wchar_t>(L'a' + i));
        ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr));
    }
    const std::wstring deepGui = deep + L"\\gui.exe";
    ASSERT_GT(deepGui.size(), 512u);
    ASSERT_TRUE(testing_support::createFile(L"\\\\?\\" + deepGui));
    ASSERT_TRUE(CreateDirectoryW((m_scratch + L"\\dir.exe").c_str(), nullptr));

    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::wstring> published; // nothing: a withdrawal
    };
    // The withdrawing rows fail at different points: the half-quoted text keeps its quote and so
    // names no file, the directory exists but is not a file, and the last two offer a value of the
    // wrong type or in the wrong view.
    const Case cases[] = {
        {"plain path", [&] { setExePath(m_gui); }, m_gui},
        {"quoted path", [&] { setExePath(L"\"" + m_gui + L"\""); }, m_gui},
        {"path over 512 characters", [&] { setExePath(deepGui); }, deepGui},
        {"quoted at one end only", [&] { setExePath(L"\"" + m_gui); }, std::nullopt},
        {"directory", [&] { setExePath(m_scratch + L"\\dir.exe"); }, std::nullopt},
        {"missing file", [&] { setExePath(m_scratch + L"\\none.exe"); }, std::nullopt},
        {"missing directory", [&] { setExePath(m_scratch + L"\\none\\gui.exe"); }, std::nullopt},
        {"empty value", [&] { setExePath(L""); }, std::nullopt},
        {"no value", [&] { touch(); }, std::nullopt},
        {"not a string",
         [&] {
             DWORD number = 1;
             test::setRaw(HKEY_LOCAL_MACHINE, m_productPath, L"ExePath", REG_DWORD, &number,
                          sizeof(number), kProductView);
         },
         std::nullopt},
        {"only in the 64-bit view",
         [&] { test::setText(HKEY_LOCAL_MACHINE, m_productPath, L"ExePath", m_gui); },
         std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The last row's provider goes first: on Windows it would report the key's deletion.
        m_provider.reset();
        removeProductKey();
        // The last row writes outside the 32-bit view, so that view is cleared too, or a leftover
        // would spoil the start of another row.
        test::removeTree(HKEY_LOCAL_MACHINE, m_productPath);
        row.arrange();
        // Each row needs a new provider. One that had already withdrawn would send nothing for the
        // next withdrawing row, and the count of exactly one call would fail.
        m_provider = newProvider();
        m_dashboard.clearJournal();
        startAndRefresh();
        const std::vector<Call> calls = publications();
        ASSERT_EQ(calls.size(), 1u) << describe(calls);
        if (row.published) {
            EXPECT_EQ(calls[0].function(), StandInUpdate);
            EXPECT_EQ(calls[0].text, documentFor(*row.published));
            EXPECT_EQ(m_dashboard.view(kApplication), documentFor(*row.published));
        } else {
            EXPECT_EQ(calls[0].function(), StandInDelete);
            EXPECT_EQ(calls[0].text, L"{}");
            EXPECT_EQ(m_dashboard.view(kApplication), std::nullopt);
        }
    }
}

TEST_F(VpnStateProviderTest, PathsWithQuotesAndControlCharactersStillGiveValidJson)
{
    // ".." drops the odd component before the file is looked for, so each names the real file.
    const std::wstring tricky[] = {
        m_scratch + L"\\a\"b\\..\\gui.exe",
        m_scratch + L"\\tab\there\\..\\gui.exe",
        m_scratch + L"\\line\nbreak\\..\\gui.exe",
        m_scratch + L"\\" + std::wstring(L"\x01\x1f") + L"\\..\\gui.exe",
        m_scratch + L"\\x\\\"\\..\\..\\gui.exe",
        m_scratch + L"\\lone\xd800\\..\\gui.exe",
    };
    // One provider serves all rows, so each path arrives as a change while watching, not through
    // refresh(). The withdrawal sent for the key that does not exist yet is cleared from the
    // journal before the first row.
    startAndRefresh();
    for (const std::wstring& path : tricky) {
        SCOPED_TRACE(narrow(path));
        m_dashboard.clearJournal();
        setExePath(path);
        ASSERT_TRUE(waitForPublications(1)) << describe(publications());
        const std::vector<Call> calls = publications();
        ASSERT_EQ(calls[0].function(), StandInUpdate) << describe(calls);
        std::optional<test::JsonValue> document = test::JsonReader::parse(calls[0].text);
        ASSERT_TRUE(document.has_value()) << narrow(calls[0].text);
        const test::JsonValue* guiPath = document->find({L"local_data", L"guiPath"});
        ASSERT_NE(guiPath, nullptr);
        // The document carries the registered text as it stands, ".." included, not the resolved
        // path of the file.
        EXPECT_EQ(guiPath->text, path);
        const test::JsonValue* state = document->find({L"components", L"global", L"static_data",
                                                       L"state"});
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->text, L"100");
        // Back to a plain path, so the next one is a change again.
        m_dashboard.clearJournal();
        setExePath(m_gui);
        ASSERT_TRUE(waitForPublications(1));
    }
}

// The bytes of text as UTF-16, with a terminator when asked.
std::string bytesOf(const std::wstring& text, bool terminated = true)
{
    // The string serves as a byte buffer, two bytes to a UTF-16 unit, so "C" gives 2 bytes bare
    // and 4 with the terminator. Tests can then cut or pad at odd byte counts.
    std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    if (terminated)
        bytes.append(2, '\0');
    return bytes;
}

// "ExePath" data of every kind: whatever it holds, the provider publishes exactly when it is a
// readable string naming a file (read as the system's string readers read it, up to its first
// NUL), withdraws otherwise, and every document it sends is valid JSON. Each row is read once by
// refresh and once as a change while watching.
TEST_F(VpnStateProviderTest, ExePathDataOfEveryKindGivesTheDecisionForAStringNamingAFile)
{
    test::Watchdog watchdog("the ExePath data table", 180000);
    wchar_t temp[MAX_PATH];
    const DWORD tempLength = GetTempPathW(MAX_PATH, temp);
    // GetTempPathW returns a length that includes the closing backslash, so cutting that many
    // characters off the scratch path leaves the part to put behind "%TEMP%\". This holds only if
    // the scratch folder lies below the temporary folder, hence the check.
    ASSERT_EQ(m_scratch.compare(0, tempLength, temp), 0);
    const std::wstring unexpanded = L"%TEMP%\\" + m_scratch.substr(tempLength) + L"\\gui.exe";
    wchar_t expanded[MAX_PATH];
    ASSERT_GT(ExpandEnvironmentStringsW(unexpanded.c_str(), expanded, MAX_PATH), 0u);
    // The expanded name must really lead to a file. Otherwise the row that expects no publication
    // would pass because of a wrong path, and not because the provider leaves the variable
    // unexpanded.
    ASSERT_EQ(GetFileAttributesW(expanded), GetFileAttributesW(m_gui.c_str()));

    const std::string gui = bytesOf(m_gui);
    const std::string guiBare = bytesOf(m_gui, false);
    const uint32_t number = 1;
    const uint64_t wide = 1;
    // Three ways to reach 65536 bytes: the real path filled up with NULs, a path whose last name
    // alone has 32000 letters, and plain text of 32767 units plus its terminator, 32767 * 2 + 2.
    std::string padded64k = gui;
    padded64k.resize(65536, '\0');
    std::string long64k = bytesOf(m_scratch + L"\\" + std::wstring(32000, L'a'));
    long64k.resize(65536, '\0');
    std::string text64k = bytesOf(std::wstring(32767, L'a'));

    struct Case
    {
        const char* name;
        DWORD type;
        std::string bytes;
        bool published; // m_gui, or a withdrawal
    };
    // In the row with the missing high byte the path ends in "e", stored as 65 00, so the byte cut
    // off is a zero. The name is whole again if the reader supplies that zero, and the row
    // therefore expects a publication.
    const Case cases[] = {
        {"REG_DWORD", REG_DWORD, std::string(reinterpret_cast<const char*>(&number), 4), false},
        {"REG_QWORD", REG_QWORD, std::string(reinterpret_cast<const char*>(&wide), 8), false},
        {"REG_BINARY holding the path", REG_BINARY, gui, false},
        {"REG_NONE holding the path", REG_NONE, gui, false},
        {"REG_MULTI_SZ holding the path", REG_MULTI_SZ, gui + std::string(2, '\0'), false},
        {"REG_EXPAND_SZ of a plain path", REG_EXPAND_SZ, gui, true},
        {"REG_EXPAND_SZ that names the file only when expanded", REG_EXPAND_SZ,
         bytesOf(unexpanded), false},
        {"REG_SZ without terminator", REG_SZ, guiBare, true},
        {"REG_SZ of odd length: a stray byte after the terminator", REG_SZ, gui + "x", true},
        {"REG_SZ of odd length: the last unit's high byte missing", REG_SZ,
         guiBare.substr(0, guiBare.size() - 1), true},
        {"REG_SZ of one byte", REG_SZ, std::string("C"), false},
        {"REG_SZ of no bytes", REG_SZ, std::string(), false},
        {"REG_SZ of a terminator only", REG_SZ, std::string(2, '\0'), false},
        {"REG_SZ of a lone quote", REG_SZ, bytesOf(L"\""), false},
        {"REG_SZ with text after an embedded NUL", REG_SZ, gui + bytesOf(L"garbage.exe"), true},
        {"REG_SZ quoted and padded with NULs", REG_SZ,
         bytesOf(L"\"" + m_gui + L"\"") + std::string(8, '\0'), true},
        {"REG_SZ beginning with a NUL", REG_SZ, std::string(2, '\0') + gui, false},
        {"REG_SZ of 64 KB of text", REG_SZ, text64k, false},
        {"REG_SZ of 64 KB: a path that is too long", REG_SZ, long64k, false},
        {"REG_SZ of 64 KB: the path padded with NULs", REG_SZ, padded64k, true},
    };
    auto writeRow = [&](const Case& row) {
        test::setRaw(HKEY_LOCAL_MACHINE, m_productPath, L"ExePath", row.type, row.bytes.data(),
                     static_cast<DWORD>(row.bytes.size()), kProductView);
    };
    // Exactly one publication in calls, the one the row asks for, in valid JSON.
    auto expectDecision = [&](const Case& row, const std::vector<Call>& calls) {
        // A failed assertion leaves only the lambda, so the loop goes on, but no later line here
        // reads an entry that is not there.
        ASSERT_EQ(calls.size(), 1u) << describe(calls);
        if (!row.published) {
            EXPECT_EQ(calls[0].function(), StandInDelete);
            EXPECT_EQ(m_dashboard.view(kApplication), std::nullopt);
            return;
        }
        ASSERT_EQ(calls[0].function(), StandInUpdate);
        const test::ShownDocument shown = test::readDocument(calls[0].text);
        EXPECT_TRUE(shown.valid) << narrow(calls[0].text.substr(0, 300));
        EXPECT_EQ(shown.guiPath, m_gui) << narrow(calls[0].text.substr(0, 300));
        EXPECT_EQ(m_dashboard.view(kApplication), documentFor(m_gui));
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        m_provider.reset();
        removeProductKey();
        writeRow(row);
        // The support library's own reading of the key is compared with the table first. If they
        // differ the row is wrong or the oracle is, and the provider's result for it says little.
        const std::optional<std::wstring> oracle =
            test::expectedGuiPath(HKEY_LOCAL_MACHINE, m_productPath, kProductView);
        EXPECT_EQ(oracle.has_value(), row.published) << "the oracle disagrees with the row";
        m_provider = newProvider();
        m_dashboard.clearJournal();
        startAndRefresh();
        expectDecision(row, publications());

        // From the other state, the same data as a change while watching.
        m_dashboard.clearJournal();
        // Data that leads to the state already shown would send nothing, and the wait below would
        // run out. So the opposite state is set up first: a row that publishes starts from a
        // deleted value, one that withdraws starts from the other program file.
        if (row.published)
            deleteExePath();
        else
            setExePath(m_otherGui);
        ASSERT_TRUE(waitForPublications(1)) << describe(publications());
        // The publication for the opposite state has arrived and is dropped here, so what follows
        // belongs to the row alone.
        m_dashboard.clearJournal();
        writeRow(row);
        ASSERT_TRUE(waitForPublications(1)) << describe(publications());
        expectDecision(row, publications());
    }
}

TEST_F(VpnStateProviderTest, ASecondRefreshWhileWatchingSendsNothing)
{
    setExePath(m_gui);
    startAndRefresh();
    m_dashboard.clearJournal();
    EXPECT_EQ(m_provider->refresh(), 0);
    // The whole journal is counted, not just the publications, so a second connection attempt
    // would fail the test as well.
    EXPECT_EQ(m_dashboard.journalLength(), 0u);
    EXPECT_EQ(providerRecords(183), 1u);
}

TEST_F(VpnStateProviderTest, ChangesArePublishedOnlyWhenWhatTheDashboardShowsWouldChange)
{
    setExePath(m_gui);
    startAndRefresh();
    ASSERT_EQ(publications().size(), 1u);

    struct Step
    {
        const char* name;
        std::function<void()> quiet;  // a change after which nothing is to be sent
        std::function<void()> change; // then the change that is
        uint32_t function;
        std::wstring text;
    };
    // The steps form a chain and cannot be reordered: each starts from what the one before left on
    // show. Beginning with m_gui the dashboard goes to m_otherGui, nothing, m_gui, nothing and
    // m_otherGui again, the last time from a quoted value.
    const Step steps[] = {
        {"same path, then another", [&] { touch(); }, [&] { setExePath(m_otherGui); },
         StandInUpdate, documentFor(m_otherGui)},
        {"another file gone", [&] { touch(); },
         [&] { setExePath(m_scratch + L"\\none.exe"); }, StandInDelete, L"{}"},
        {"still missing, then present", [&] { touch(); }, [&] { setExePath(m_gui); },
         StandInUpdate, documentFor(m_gui)},
        {"value deleted", [&] { touch(); }, [&] { deleteExePath(); }, StandInDelete, L"{}"},
        {"a directory while withdrawn, then a file",
         [&] { setExePath(m_scratch); }, [&] { setExePath(L"\"" + m_otherGui + L"\""); },
         StandInUpdate, documentFor(m_otherGui)},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        m_dashboard.clearJournal();
        // A quiet change leaves no publication to wait for, so the provider's decision record is
        // awaited instead. Anything sent for it would stay in the journal, and the count after the
        // real change would be 2 instead of 1.
        changeAndLetDecide(step.quiet);
        step.change();
        ASSERT_TRUE(waitForPublications(1));
        const std::vector<Call> calls = publications();
        ASSERT_EQ(calls.size(), 1u) << describe(calls);
        EXPECT_EQ(calls[0].function(), step.function);
        EXPECT_EQ(calls[0].text, step.text);
    }
}

TEST_F(VpnStateProviderTest, AFailedUpdateIsPublishedAgainAtTheNextChange)
{
    setExePath(m_gui);
    // The failure must be armed before the refresh, which makes the first update.
    // startAndRefresh() still expects 0 from refresh(): the failed update shows in the call's
    // result and in record 337, not in the returned status.
    ASSERT_TRUE(m_dashboard.failNext("VAppApi_Update", kDashboardFailure, 1));
    startAndRefresh();
    std::vector<Call> calls = publications();
    ASSERT_EQ(calls.size(), 1u) << describe(calls);
    EXPECT_EQ(calls[0].call.result, kDashboardFailure);
    EXPECT_EQ(m_dashboard.view(kApplication), std::nullopt);
    EXPECT_EQ(providerRecords(337), 1u);

    // The touch leaves "ExePath" alone, and after a successful update it would send nothing. A
    // second update here shows that a failed one is not remembered as being on show.
    touch();
    ASSERT_TRUE(waitForPublications(2)) << describe(publications());
    calls = publications();
    EXPECT_EQ(calls[1].function(), StandInUpdate);
    EXPECT_EQ(calls[1].call.result, 0);
    EXPECT_EQ(m_dashboard.view(kApplication), documentFor(m_gui));
}

// A refused send is tried again from the worker after a pause (1 s, then 2 s) with nothing
// changed. What the provider reports stays as it was until one is accepted, so what follows it
// is sent exactly once: the removal of a document accepted late, the return of a program whose
// withdrawal was.
TEST_F(VpnStateProviderTest, RefusedSendsAreTriedAgainAfterAPauseUntilOneIsAccepted)
{
    struct Case
    {
        const char* name;
        const char* refused;
        uint32_t refusals;
        std::function<void(VpnStateProviderTest&)> before; // after start, before the refusal
        std::function<void(VpnStateProviderTest&)> change; // what is refused
        uint32_t function;
        std::optional<std::wstring> shown;
        std::function<void(VpnStateProviderTest&)> next; // sent once
        uint32_t nextFunction;
    };
    const Case cases[] = {
        {"an Update at refresh, twice", "VAppApi_Update", 2,
         [](VpnStateProviderTest& t) { t.setExePath(t.m_gui); },
         [](VpnStateProviderTest& t) { ASSERT_EQ(t.m_provider->refresh(), 0); }, StandInUpdate,
         documentFor(m_gui), [](VpnStateProviderTest& t) { t.deleteExePath(); }, StandInDelete},
        {"a Delete after a change", "VAppApi_Delete", 1,
         [](VpnStateProviderTest& t) {
             t.setExePath(t.m_gui);
             ASSERT_EQ(t.m_provider->refresh(), 0);
         },
         [](VpnStateProviderTest& t) { t.deleteExePath(); }, StandInDelete, std::nullopt,
         [](VpnStateProviderTest& t) { t.setExePath(t.m_gui); }, StandInUpdate},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        m_provider = newProvider();
        ASSERT_EQ(m_provider->start(), 0);
        row.before(*this);
        m_dashboard.clearJournal();
        ASSERT_TRUE(m_dashboard.failNext(row.refused, kDashboardFailure, row.refusals));
        row.change(*this);
        ASSERT_TRUE(waitUntil([&] { return m_dashboard.view(kApplication) == row.shown; },
                              kWaitMs + 3000))
            << describe(publications());
        std::vector<Call> calls = publications();
        ASSERT_EQ(calls.size(), row.refusals + 1) << describe(calls);
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].function(), row.function) << i;
            EXPECT_EQ(calls[i].call.result, i < row.refusals ? kDashboardFailure : 0) << i;
        }
        // A pause of a second before the first try again, and twice that before the second.
        if (row.refusals == 2) {
            const double frequency = static_cast<double>(performanceFrequency());
            EXPECT_GE((calls[1].call.time - calls[0].call.time) / frequency, 0.9);
            EXPECT_GE((calls[2].call.time - calls[1].call.time) / frequency, 1.8);
        }

        m_dashboard.clearJournal();
        changeAndLetDecide([&] { row.next(*this); });
        changeAndLetDecide([&] { touch(); });
        calls = publications();
        ASSERT_EQ(calls.size(), 1u) << describe(calls);
        EXPECT_EQ(calls[0].function(), row.nextFunction);
        EXPECT_EQ(calls[0].call.result, 0);
    }
}

// A reading that runs out of memory says nothing of the product: what the dashboard shows stays
// (no withdrawal), and the key is read again after a pause.
TEST_F(VpnStateProviderTest, AReadingThatRunsOutOfMemoryChangesNothingAndIsMadeAgain)
{
    setExePath(m_gui);
    startAndRefresh();
    ASSERT_EQ(m_dashboard.view(kApplication), documentFor(m_gui));
    m_dashboard.clearJournal();
    m_factory->keys.failReads = 1;
    setExePath(m_otherGui);
    EXPECT_TRUE(
        waitUntil([&] { return m_dashboard.view(kApplication) == documentFor(m_otherGui); },
                  kWaitMs + 2000))
        << describe(publications());
    std::vector<Call> calls = publications();
    ASSERT_EQ(calls.size(), 1u) << describe(calls);
    EXPECT_EQ(calls[0].function(), StandInUpdate);
    EXPECT_EQ(providerRecords(298), 1u);
}

// A refresh begins a new report: after a stop, the product still absent is withdrawn again.
TEST_F(VpnStateProviderTest, ARefreshAfterAStopReportsTheStateAgain)
{
    ASSERT_EQ(m_provider->start(), 0);
    ASSERT_EQ(m_provider->refresh(), 0);
    ASSERT_EQ(m_provider->stopMonitoring(), 0);
    ASSERT_EQ(m_provider->refresh(), 0);
    std::vector<Call> calls = publications();
    ASSERT_EQ(calls.size(), 2u) << describe(calls);
    EXPECT_EQ(calls[0].function(), StandInDelete);
    EXPECT_EQ(calls[1].function(), StandInDelete);
}

// A watch that ended on its own (as the watcher would tell) is no longer counted as one: the
// next refresh starts watching and reports again instead of saying it watches already.
TEST_F(VpnStateProviderTest, AWatchThatEndedOnItsOwnIsStartedAgainByTheNextRefresh)
{
    setExePath(m_gui);
    startAndRefresh();
    ASSERT_EQ(publications().size(), 1u);
    (void)m_provider->onWatchStopped(QEL_E_UNEXPECTED);
    EXPECT_EQ(m_provider->refresh(), 0);
    EXPECT_EQ(providerRecords(183), 0u) << "taken for a watch still running";
    EXPECT_EQ(publications().size(), 2u) << describe(publications());
    setExePath(m_otherGui);
    EXPECT_TRUE(
        waitUntil([&] { return m_dashboard.view(kApplication) == documentFor(m_otherGui); }));
}

// The key appears after refresh found it missing and before refresh decides to withdraw, and
// the worker publishes what it read first: that reading is newer than refresh's, and stays.
VpnStateProviderTest* g_probeTest = nullptr;

TEST_F(VpnStateProviderTest, AKeyThatAppearsAsRefreshFindsItMissingStaysPublished)
{
    g_probeTest = this;
    setRefreshMissingProbeForTesting([] {
        VpnStateProviderTest& t = *g_probeTest;
        setRefreshMissingProbeForTesting(nullptr);
        t.setExePath(t.m_gui);
        // The worker reads the new key and publishes it before refresh goes on.
        EXPECT_TRUE(t.waitUntil(
            [&] { return t.m_dashboard.view(kApplication) == documentFor(t.m_gui); }))
            << describe(t.publications());
    });
    ASSERT_EQ(m_provider->start(), 0);
    EXPECT_EQ(m_provider->refresh(), 0);
    setRefreshMissingProbeForTesting(nullptr);
    g_probeTest = nullptr;
    std::vector<Call> calls = publications();
    ASSERT_EQ(calls.size(), 1u) << describe(calls);
    EXPECT_EQ(calls[0].function(), StandInUpdate);
    EXPECT_EQ(m_dashboard.view(kApplication), documentFor(m_gui));
}

// An installer that creates the key with its value in one step leaves no later change inside it:
// the worker is held before its first wait until key and value both exist.
TEST_F(VpnStateProviderTest, AKeyCreatedAfterRefreshIsPublished)
{
    test::TestEvent held;
    test::TestEvent go;
    std::atomic<bool> holdOnce{true};
    m_recordHook = [&](const test::LogRecord& record) {
        if (std::wcscmp(record.sourceId, SourceId::kRegistryKeyWatcher) == 0 &&
            record.recordNumber == kWatcherWaits && holdOnce.exchange(false)) {
            held.set();
            go.wait(kWaitMs);
        }
    };
    startAndRefresh();
    ASSERT_TRUE(held.wait(kWaitMs));
    std::vector<Call> calls = publications();
    ASSERT_EQ(calls.size(), 1u) << describe(calls);
    EXPECT_EQ(calls[0].function(), StandInDelete);

    setExePath(m_gui);
    go.set();
    EXPECT_TRUE(waitUntil([&] { return m_dashboard.view(kApplication) == documentFor(m_gui); }))
        << describe(publications());
    // The hook refers to this test's locals: no record may reach it after they are gone.
    m_provider.reset();
    m_recordHook = nullptr;
}

TEST_F(VpnStateProviderTest, DestroyingAStartedProviderDisconnectsAndLeavesTheDocument)
{
    setExePath(m_gui);
    startAndRefresh();
    const std::vector<Call> before = m_dashboard.journal();
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(before.front().function(), StandInInitialize);
    // Taken from the connecting call, so that the calls made on destruction can be shown to end
    // this same connection.
    const uint64_t handle = before.front().call.handle;
    m_dashboard.clearJournal();

    m_provider.reset();
    const std::vector<Call> calls = m_dashboard.journal();
    // A count of two leaves no room for a delete: the connection is closed while the document
    // stays on show.
    ASSERT_EQ(calls.size(), 2u) << describe(calls);
    EXPECT_EQ(calls[0].function(), StandInSetConnectionWaiting);
    EXPECT_EQ(calls[0].call.number, 0);
    EXPECT_EQ(calls[0].call.handle, handle);
    EXPECT_EQ(calls[1].function(), StandInTerminate);
    EXPECT_EQ(calls[1].call.handle, handle);
    EXPECT_EQ(m_dashboard.liveConnections(), 0u);
    EXPECT_EQ(m_dashboard.view(kApplication), documentFor(m_gui));
    EXPECT_EQ(providerRecords(138), 1u);
}

TEST_F(VpnStateProviderTest, StopMonitoringEndsPublishingUntilTheNextRefresh)
{
    // Nothing has been started yet, so the refresh is refused and leaves record 178 instead of
    // publishing.
    EXPECT_EQ(m_provider->refresh(), QEL_E_NOT_INITIALIZED);
    EXPECT_EQ(providerRecords(178), 1u);
    setExePath(m_gui);
    startAndRefresh();
    EXPECT_EQ(m_provider->stopMonitoring(), 0);
    EXPECT_EQ(m_provider->stopMonitoring(), 0);
    EXPECT_EQ(providerRecords(236), 1u);

    // Nothing watches now: the worker is joined, so no call can come for this change.
    m_dashboard.clearJournal();
    setExePath(m_otherGui);
    // There is no second start(): stopping the watch keeps the connection, so a refresh alone
    // reads the value written meanwhile and begins watching again.
    EXPECT_EQ(m_provider->refresh(), 0);
    const std::vector<Call> calls = publications();
    ASSERT_EQ(calls.size(), 1u) << describe(calls);
    EXPECT_EQ(calls[0].text, documentFor(m_otherGui));
}

// Two host threads starting at once connect once. The first start is held inside
// VAppApi_Initialize, holding the provider's lock; the second must not come back while it is
// held (it is watched for a while: if it is slow to get there, the test proves less).
TEST_F(VpnStateProviderTest, TwoHostThreadsStartingAtOnceConnectOnce)
{
    test::TestEvent entered;
    test::TestEvent release;
    ASSERT_TRUE(m_dashboard.holdNext("VAppApi_Initialize", entered.handle(), release.handle()));
    QelStatus first = -1;
    QelStatus second = -1;
    test::JoiningThread a([&] { first = m_provider->start(); });
    ASSERT_TRUE(entered.wait(kWaitMs));
    test::JoiningThread b([&] { second = m_provider->start(); });
    EXPECT_EQ(WaitForSingleObject(b.handle(), 200), static_cast<DWORD>(WAIT_TIMEOUT))
        << "a second start came back while the first one was connecting";
    release.set();
    a.join();
    b.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    size_t initializes = 0;
    for (const Call& call : m_dashboard.journal())
        initializes += call.function() == StandInInitialize ? 1 : 0;
    EXPECT_EQ(initializes, 1u) << describe(m_dashboard.journal());
    EXPECT_EQ(m_dashboard.liveConnections(), 1u);
}

TEST_F(VpnStateProviderTest, AFailedStartLeavesNoConnectionAndALaterStartConnects)
{
    struct Case
    {
        const char* name;
        std::function<void()> breakIt;
        std::function<void()> mendIt;
        QelStatus expected;
        int32_t record;
    };
    // The rows fail ever later in start(): loading the library, connecting, and getting the file
    // service once a connection exists. The last one checks that start() ends the connection it
    // made. The refused connection needs no mending, because its failure is armed for one call
    // only.
    const Case cases[] = {
        {"library without an export",
         [&] { registerAppApi(standin::appApiPath(L"VAppApi_GetData")); },
         [&] { registerAppApi(standin::appApiPath()); }, QEL_W_PROC_NOT_FOUND, 105},
        {"no library registered", [&] { registerAppApi(m_scratch + L"\\none.dll"); },
         [&] { registerAppApi(standin::appApiPath()); }, QEL_E_OBJECT_NOT_FOUND, 105},
        {"connection refused",
         [&] { ASSERT_TRUE(m_dashboard.failNext("VAppApi_Initialize", kDashboardFailure, 1)); },
         [] {}, kDashboardFailure, 111},
        {"no file service", [&] { m_factory->fileServiceFailure = QEL_E_OUT_OF_MEMORY; },
         [&] { m_factory->fileServiceFailure = 0; }, QEL_E_OUT_OF_MEMORY, 117},
    };
    setExePath(m_gui);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The assignment also ends the provider left from SetUp in the first round; later rounds
        // find the pointer empty.
        m_provider = newProvider();
        m_dashboard.clearJournal();
        row.breakIt();
        EXPECT_EQ(m_provider->start(), row.expected);
        EXPECT_EQ(providerRecords(row.record), 1u);
        // Without clearing, the second row would count the first one's record as well, since both
        // expect number 105.
        m_logger.clear();
        EXPECT_EQ(m_dashboard.liveConnections(), 0u) << describe(m_dashboard.journal());
        EXPECT_EQ(m_provider->refresh(), QEL_E_NOT_INITIALIZED);

        row.mendIt();
        m_dashboard.clearJournal();
        // The same provider is started again, so a failed start must leave it as ready to connect
        // as a new one.
        startAndRefresh();
        EXPECT_EQ(m_dashboard.liveConnections(), 1u);
        EXPECT_EQ(m_dashboard.view(kApplication), documentFor(m_gui));
        m_provider.reset();
        EXPECT_EQ(m_dashboard.liveConnections(), 0u);
    }
}

// Every connection is ended before the library it lives in goes: the test holds no reference of
// its own, and the stand-in's observer reports each call and its unload with the connections
// still live at that moment.
TEST_F(VpnStateProviderTest, AConnectionIsEndedBeforeItsLibraryIsUnloaded)
{
    struct Seen
    {
        std::mutex mutex;
        std::vector<StandInCall> calls;
    } seen;
    auto observer = [](const StandInCall* call, const wchar_t*, void* context) {
        auto* into = static_cast<Seen*>(context);
        std::lock_guard<std::mutex> guard(into->mutex);
        into->calls.push_back(*call);
    };
    const std::wstring path = standin::appApiPath();
    m_dashboard.setObserver(observer, &seen);
    m_factory->fileServiceFailure = QEL_E_OUT_OF_MEMORY;
    EXPECT_EQ(m_provider->start(), QEL_E_OUT_OF_MEMORY);
    // The failed start keeps no reference: the test's own is the last.
    m_dashboard.setSignal(nullptr);
    m_dashboard.unload();
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
    m_factory->fileServiceFailure = 0;
    // The next start loads a fresh copy, which has no observer yet.
    ASSERT_EQ(m_provider->start(), 0);
    ASSERT_TRUE(m_dashboard.attach(path));
    m_dashboard.setObserver(observer, &seen);
    m_provider.reset();
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
    m_dashboard.unload();

    std::string observed;
    {
        std::lock_guard<std::mutex> guard(seen.mutex);
        for (const StandInCall& call : seen.calls) {
            switch (call.function) {
            case StandInInitialize:
                observed += "connect ";
                break;
            case StandInSetConnectionWaiting:
                observed += "waiting(" + std::to_string(call.number) + ") ";
                break;
            case StandInTerminate:
                observed += "end ";
                break;
            case StandInUnload:
                observed += "unload(live " + std::to_string(call.number) + ") ";
                break;
            default:
                observed += "#" + std::to_string(call.function) + " ";
                break;
            }
        }
    }
    EXPECT_EQ(observed, "connect waiting(0) end unload(live 0) waiting(0) end unload(live 0) ");
}

TEST_F(VpnStateProviderTest, RecordsCarryTheirNumbersAndArguments)
{
    setExePath(m_gui);
    startAndRefresh();
    m_provider.reset();

    struct Expected
    {
        int32_t number;
        LogLevel level;
        std::vector<LogTag> tags;
    };
    const Expected sequence[] = {
        {83, LogLevel::Trace, {}},
        {172, LogLevel::Trace, {}},
        {311, LogLevel::Info, {LogTag::CountedWideText}},
        {384, LogLevel::Trace, {LogTag::Byte}},
        {322, LogLevel::Info, {LogTag::CountedWideText}},
        {345, LogLevel::Info, {LogTag::CountedWideText}},
        {138, LogLevel::Warning, {}},
        {246, LogLevel::Trace, {}},
        {61, LogLevel::Trace, {}},
        {130, LogLevel::Trace, {}},
    };
    std::vector<test::LogRecord> records;
    for (const test::LogRecord& record : m_logger.records()) {
        if (std::wcscmp(record.sourceId, SourceId::kVpnStateProvider) == 0)
            records.push_back(record);
    }
    size_t at = 0;
    for (const Expected& want : sequence) {
        SCOPED_TRACE(want.number);
        while (at < records.size() && records[at].recordNumber != want.number)
            ++at;
        ASSERT_LT(at, records.size()) << "record missing or out of order";
        const test::LogRecord& record = records[at];
        EXPECT_EQ(record.level, static_cast<int32_t>(want.level));
        ASSERT_EQ(record.values.size(), want.tags.size());
        for (size_t i = 0; i < want.tags.size(); ++i)
            EXPECT_EQ(record.values[i].tag, want.tags[i]);
        if (!want.tags.empty() && want.tags[0] == LogTag::CountedWideText) {
            EXPECT_EQ(record.values[0].text, m_gui);
            EXPECT_EQ(record.values[0].count, m_gui.size());
        }
        if (!want.tags.empty() && want.tags[0] == LogTag::Byte) {
            EXPECT_EQ(record.values[0].byte, 1);
        }
    }
}

// What the registry and the file system say the dashboard should show.
std::optional<std::wstring> truthOf(const std::wstring& productPath)
{
    // Nothing stands for a withdrawn document, the same form the dashboard's view has, so the two
    // can be compared directly.
    std::optional<std::wstring> path =
        test::expectedGuiPath(HKEY_LOCAL_MACHINE, productPath, kProductView);
    if (!path)
        return std::nullopt;
    return documentFor(*path);
}

// Host threads refresh and stop monitoring while a writer changes the key. Each round begins
// with the key gone, so refreshes race its creation as well as its changes. The watched key is
// never deleted: Wine does not report that (see README).
void runStress(VpnStateProviderTest& t, int rounds, int writesPerRound, uint64_t seed)
{
    test::Watchdog watchdog("the provider's stress run (a deadlock?)", 120000 + 2000u * rounds);
    ASSERT_EQ(t.m_provider->start(), 0);
    const std::wstring values[] = {t.m_gui, t.m_otherGui, L"\"" + t.m_gui + L"\"",
                                   t.m_scratch + L"\\none.exe", t.m_scratch};
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round);
        ASSERT_EQ(t.m_provider->stopMonitoring(), 0);
        t.removeProductKey();
        std::atomic<bool> writing{true};
        std::atomic<int> failures{0};
        test::JoiningThread writer([&] {
            test::FuzzRandom random(seed + round);
            for (int i = 0; i < writesPerRound; ++i) {
                size_t pick = random.below(std::size(values) + 2);
                if (pick < std::size(values))
                    t.setExePath(values[pick]);
                else if (pick == std::size(values))
                    t.touch();
                else if (test::keyPresent(HKEY_LOCAL_MACHINE, t.m_productPath, kProductView))
                    t.deleteExePath();
            }
            writing = false;
        });
        std::vector<test::JoiningThread> hosts;
        for (int h = 0; h < 2; ++h) {
            hosts.emplace_back([&, h] {
                test::FuzzRandom random(seed * 31 + round * 7 + h);
                while (writing) {
                    QelStatus status = random.below(3) == 0 ? t.m_provider->stopMonitoring()
                                                            : t.m_provider->refresh();
                    if (status < 0)
                        ++failures;
                }
            });
        }
        writer.join();
        for (test::JoiningThread& host : hosts)
            host.join();
        EXPECT_EQ(failures.load(), 0);
        ASSERT_EQ(t.m_provider->refresh(), 0);
        const std::optional<std::wstring> truth = truthOf(t.m_productPath);
        EXPECT_TRUE(t.waitUntil([&] { return t.m_dashboard.view(kApplication) == truth; }))
            << "view: " << narrow(t.m_dashboard.view(kApplication).value_or(L"(nothing)"))
            << "\nregistry says: " << narrow(truth.value_or(L"(nothing)"));
        for (const Call& call : t.publications())
            EXPECT_EQ(call.call.result, 0) << narrow(call.text);
        t.m_dashboard.clearJournal();
    }
}

TEST_F(VpnStateProviderTest, NotificationsDuringHostCallsNeverDeadlockAndEndInTheRegistrysState)
{
    test::FuzzRun run = test::FuzzRun::fixed(1, 12);
    runStress(*this, static_cast<int>(run.cases()), 300, run.seed());
}

// Long variant: --gtest_also_run_disabled_tests --gtest_filter='*Stress*' (QEL_FUZZ_CASES sets
// the rounds, QEL_FUZZ_SEED replays the writes).
TEST_F(VpnStateProviderTest, DISABLED_StressNotificationsDuringHostCallsForLong)
{
    test::FuzzRun run = test::FuzzRun::fromEnvironment(GetTickCount64(), 100);
    ASSERT_TRUE(run.ready());
    runStress(*this, static_cast<int>(run.cases()), 400, run.seed());
}

} // namespace
} // namespace qel
