#pragma once
// What an end-to-end program sets up once for all its tests: the product key and the
// registrations of both libraries as they were (put back at the end), and a folder of the run's
// own with the stand-in app-API and log libraries installed and registered where the module
// looks for them. Also the paths and texts the tests share.

#include "base/files/scratch_directory.h"
#include "e2e/key_snapshot.h"
#include "host/plugin_host.h"
#include "host/product_key.h"
#include "host/standin_install.h"
#include "support/product_oracle.h"
#include "support/wide_text.h"
#include "vappapia/vappapia_client.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::e2e {

inline std::wstring pluginPath()
{
    return standin::executableDirectory() + L"\\vvpnplugina.dll";
}

inline std::wstring standInDirectory()
{
    return standin::executableDirectory() + L"\\standins";
}

inline bool runningUnderWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

using test::documentFor;

// The dashboard's whole use of the DLL once: loaded, started, stopped, released, finished,
// unloaded.
inline void runDllLifetime()
{
    standin::PluginModule module;
    ASSERT_TRUE(module.load(pluginPath()));
    ASSERT_EQ(module.init(), 0);
    {
        standin::Plugin plugin;
        ASSERT_EQ(module.getObject(plugin), 0);
        ASSERT_EQ(plugin.start(), 0);
        ASSERT_EQ(plugin.stop(), 0);
        ASSERT_EQ(plugin.reset(), 0);
    }
    ASSERT_EQ(module.lockCount(), 0);
    ASSERT_EQ(module.finish(), 0);
    ASSERT_TRUE(module.unload()) << "the DLL stayed loaded";
}

class DashboardEnvironment : public testing::Environment
{
public:
    explicit DashboardEnvironment(const wchar_t* folderStem) : m_folderStem(folderStem) {}

    void SetUp() override
    {
        m_snapshots.emplace_back(HKEY_LOCAL_MACHINE, standin::product::kKey,
                                 standin::product::kView);
        m_snapshots.emplace_back(HKEY_LOCAL_MACHINE, standin::kAppApiKey, KEY_WOW64_64KEY);
        m_snapshots.emplace_back(HKEY_LOCAL_MACHINE, standin::kLogLibraryKey, KEY_WOW64_32KEY);
        // A plug-in object configures the log binding in the user's own folder.
        wchar_t localAppData[MAX_PATH] = {};
        GetEnvironmentVariableW(L"LOCALAPPDATA", localAppData, MAX_PATH);
        if (localAppData[0] != 0) {
            m_userFolder = std::wstring(localAppData) + L"\\Qel";
            m_userFolderExisted =
                GetFileAttributesW(m_userFolder.c_str()) != INVALID_FILE_ATTRIBUTES;
        }
        m_folder = testing_support::makeScratchDirectory(m_folderStem);
        m_place = standin::InstallPlace{m_folder + L"\\Vor\\vappapia.dll", m_folder + L"\\Qel1"};
        std::wstring error;
        ASSERT_TRUE(standin::installStandIns(standInDirectory(), m_place, &error))
            << std::string(error.begin(), error.end());
    }
    void TearDown() override
    {
        for (auto snapshot = m_snapshots.rbegin(); snapshot != m_snapshots.rend(); ++snapshot)
            snapshot->restore();
        testing_support::removeTree(m_folder);
        if (!m_userFolder.empty() && !m_userFolderExisted)
            testing_support::removeTree(m_userFolder);
    }

    const standin::InstallPlace& place() const { return m_place; }
    std::wstring program(const wchar_t* name) const { return m_folder + L"\\" + name; }
    const std::wstring& folder() const { return m_folder; }

private:
    const wchar_t* m_folderStem;
    std::vector<test::KeySnapshot> m_snapshots;
    std::wstring m_folder;
    std::wstring m_userFolder;
    bool m_userFolderExisted = true;
    standin::InstallPlace m_place;
};

// The dashboard's environment, and a log directory of the machine's so the log library writes
// into a folder the run removes (without it the module names its own directory).
class LoggingDashboardEnvironment : public DashboardEnvironment
{
public:
    explicit LoggingDashboardEnvironment(const wchar_t* folderStem)
        : DashboardEnvironment(folderStem)
    {
    }

    void SetUp() override
    {
        DashboardEnvironment::SetUp();
        wchar_t data[MAX_PATH] = {};
        GetEnvironmentVariableW(L"ProgramData", data, MAX_PATH);
        ASSERT_NE(data[0], 0);
        m_qelData = std::wstring(data) + L"\\Qel";
        m_qelDataExisted = GetFileAttributesW(m_qelData.c_str()) != INVALID_FILE_ATTRIBUTES;
        ASSERT_TRUE(standin::makeParentDirectories(m_qelData + L"\\log\\vor1\\x"));
    }
    void TearDown() override
    {
        DashboardEnvironment::TearDown();
        if (!m_qelDataExisted)
            testing_support::removeTree(m_qelData);
    }

private:
    std::wstring m_qelData;
    bool m_qelDataExisted = true;
};

// Deletes one value of a registration (local machine, in view); true when it is gone.
inline bool removeRegistration(const wchar_t* keyPath, REGSAM view, const wchar_t* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_SET_VALUE | view, &key) != ERROR_SUCCESS)
        return false;
    LONG result = RegDeleteValueW(key, name);
    RegCloseKey(key);
    return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

// What the dashboard should show for the product key as it is now.
inline std::optional<std::wstring> expectedGuiPath()
{
    return test::expectedGuiPath(HKEY_LOCAL_MACHINE, standin::product::kKey,
                                 standin::product::kView);
}

inline std::string describeShown(const std::optional<std::wstring>& path)
{
    return path ? test::narrow(*path) : std::string("(nothing)");
}

// The last journal entries, for a failure message.
inline std::string describeJournal(const std::vector<standin::Call>& journal, size_t last = 12)
{
    std::string text;
    size_t from = journal.size() > last ? journal.size() - last : 0;
    for (size_t i = from; i < journal.size(); ++i) {
        const standin::Call& call = journal[i];
        text += "\n  #" + std::to_string(call.function()) + " handle " +
                std::to_string(call.call.handle) + " result " + std::to_string(call.call.result) +
                " " + test::narrow(call.text.substr(0, 160));
    }
    return text.empty() ? " (empty)" : text;
}

// Waits, bounded, until the dashboard shows what the registry and the file system say;
// rechecked after every call the stand-in receives (it sets signal). False (with message
// filled) on timeout.
inline bool waitForConvergence(const standin::AppApiStandIn& dashboard, HANDLE signal,
                               DWORD limitMs, std::string* message)
{
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        const std::optional<std::wstring> expected = expectedGuiPath();
        const std::optional<std::wstring> shown = dashboard.view(L"VPN");
        if (test::viewShows(shown, expected))
            return true;
        if (GetTickCount64() - start > limitMs) {
            *message = "the registry and the file system say " + describeShown(expected) +
                       ", the dashboard holds " +
                       (shown ? test::narrow(shown->substr(0, 300)) : std::string("nothing")) +
                       "; last calls:" + describeJournal(dashboard.journal());
            return false;
        }
        WaitForSingleObject(signal, 250);
    }
}

// The dashboard's side of a test: the DLL as the host loads it, and the copy of the app-API
// stand-in that the module binds, with a signal set after every call it receives. TearDown
// finishes and unloads the module and lets the stand-in go.
class HostTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_signal = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(m_signal, nullptr);
    }
    void TearDown() override
    {
        unloadModule();
        m_dashboard.unload();
        if (m_signal != nullptr)
            CloseHandle(m_signal);
        m_signal = nullptr;
    }

    // The stand-in at appApiPath with a reference of the test's own, so its journal outlives
    // the module's binder; reset, with the signal set after every call.
    void watchDashboard(const std::wstring& appApiPath)
    {
        ASSERT_TRUE(m_dashboard.load(appApiPath));
        m_dashboard.setSignal(m_signal);
    }
    void loadModule(bool init = true)
    {
        ASSERT_TRUE(m_module.load(pluginPath())) << "error " << GetLastError();
        if (init)
            initModule();
    }
    void initModule()
    {
        ASSERT_EQ(m_module.init(), 0);
        m_initialised = true;
    }
    // QelModuleFinish and FreeLibrary; true when the DLL is gone from the process.
    bool unloadModule()
    {
        if (m_initialised) {
            EXPECT_EQ(m_module.finish(), 0);
        }
        m_initialised = false;
        return m_module.unload();
    }
    standin::Plugin newPlugin()
    {
        standin::Plugin plugin;
        EXPECT_EQ(m_module.getObject(plugin), 0);
        return plugin;
    }

    std::optional<std::wstring> view() const { return m_dashboard.view(L"VPN"); }
    size_t mark() const { return m_dashboard.journalLength(); }

    standin::PluginModule m_module;
    bool m_initialised = false;
    standin::AppApiStandIn m_dashboard;
    HANDLE m_signal = nullptr;
};

} // namespace qel::e2e
