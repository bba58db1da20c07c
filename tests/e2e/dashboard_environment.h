#pragma once
// What an end-to-end program sets up once for all its tests: the product key and the
// registrations of both libraries as they were (put back at the end), and a folder of the run's
// own with the stand-in app-API and log libraries installed and registered where the module
// looks for them. Also the paths and texts the tests share.

#include "base/files/scratch_directory.h"
#include "e2e/key_snapshot.h"
#include "host/product_key.h"
#include "host/standin_install.h"

#include <windows.h>

#include <gtest/gtest.h>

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

// What the dashboard receives for a product whose program lies at path (a path whose only
// character JSON escapes is the backslash).
inline std::wstring documentFor(const std::wstring& path)
{
    std::wstring escaped;
    for (wchar_t c : path) {
        escaped += c;
        if (c == L'\\')
            escaped += L'\\';
    }
    return L"{ \"version\" : \"0\", \"local_data\" : {  \"guiPath\" : \"" + escaped +
           L"\" }, \"components\" : {  \"global\" : {   \"static_data\" : {    \"state\" : "
           L"\"100\"   }  } }}";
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

} // namespace qel::e2e
