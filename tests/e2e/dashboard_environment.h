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
#include "vappapia/vappapia_client.h"

#include <windows.h>

#include <gtest/gtest.h>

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
