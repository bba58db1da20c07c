#pragma once
// A fixture whose folder lookups read scratch keys of its own: the system-values key, the setup
// key, the profile list and the known-folder descriptions below HKLM\SOFTWARE\<name>, and the
// shell folder keys below both HKCU\Software\<name> and HKLM\SOFTWARE\<name>. Everything is
// removed, and the system's sources restored, in TearDown.

#include "base/folders/folder_sources.h"
#include "base/folders/numbered_folder_table.h"
#include "base/native/native_runtime.h"
#include "base/registry/scratch_keys.h"

#include <sddl.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qel::test {

// The process token's user SID in text form, from advapi32.
inline std::wstring tokenUserSidText()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return L"";
    unsigned char buffer[256];
    DWORD size = 0;
    std::wstring text;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size)) {
        wchar_t* converted = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &converted)) {
            text = converted;
            LocalFree(converted);
        }
    }
    CloseHandle(token);
    return text;
}

// A table of the test's own, zero like the module's at load.
inline std::unique_ptr<SpecialFolderTable> freshTable()
{
    return std::make_unique<SpecialFolderTable>();
}

class FolderSourcesTest : public ScratchKeyTest
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initNativeRuntime(), 0); }
    static void TearDownTestSuite() { finishNativeRuntime(); }

    void SetUp() override
    {
        ScratchKeyTest::SetUp();
        m_systemValues = m_machinePath + L"\\SystemValues";
        m_setup = m_machinePath + L"\\Setup";
        m_userShellFolders = m_machinePath + L"\\User Shell Folders";
        m_shellFolders = m_machinePath + L"\\Shell Folders";
        m_descriptions = m_machinePath + L"\\FolderDescriptions";
        m_profileList = m_machinePath + L"\\ProfileList";
        for (const std::wstring* key : {&m_systemValues, &m_setup, &m_userShellFolders,
                                        &m_shellFolders, &m_descriptions, &m_profileList})
            makeKey(HKEY_LOCAL_MACHINE, *key);
        makeKey(HKEY_CURRENT_USER, userKey(L"User Shell Folders"));
        makeKey(HKEY_CURRENT_USER, userKey(L"Shell Folders"));
        m_sources = {m_systemValues.c_str(),  m_setup.c_str(),        m_userShellFolders.c_str(),
                     m_shellFolders.c_str(),  m_descriptions.c_str(), m_profileList.c_str(),
                     kAskTheSystem};
        setFolderSourcesForTest(&m_sources);
    }

    void TearDown() override
    {
        setFolderSourcesForTest(nullptr);
        ScratchKeyTest::TearDown();
    }

    std::wstring userKey(const wchar_t* name) const { return m_userPath + L"\\" + name; }

    // A value of the user's (HKCU) or the machine's (HKLM) copy of a shell folder key.
    void setUserShellFolder(const wchar_t* name, const std::wstring& text, DWORD type = REG_EXPAND_SZ)
    {
        setString(HKEY_CURRENT_USER, userKey(L"User Shell Folders"), name, text, type);
    }
    void setMachineShellFolder(const wchar_t* name, const std::wstring& text,
                               DWORD type = REG_EXPAND_SZ)
    {
        setString(HKEY_LOCAL_MACHINE, m_userShellFolders, name, text, type);
    }
    void setShellFolder(HKEY root, const wchar_t* name, const std::wstring& text)
    {
        setString(root, root == HKEY_CURRENT_USER ? userKey(L"Shell Folders") : m_shellFolders,
                  name, text, REG_SZ);
    }
    void setProfile(const std::wstring& sid, const std::wstring& path, DWORD type = REG_EXPAND_SZ)
    {
        setString(HKEY_LOCAL_MACHINE, m_profileList + L"\\" + sid, L"ProfileImagePath", path,
                  type);
    }
    void setOwnProfile(const std::wstring& path) { setProfile(tokenUserSidText(), path); }

    static void setString(HKEY root, const std::wstring& key, const wchar_t* name,
                          const std::wstring& text, DWORD type)
    {
        setRaw(root, key, name, type, text.c_str(),
               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }

    std::wstring m_systemValues;
    std::wstring m_setup;
    std::wstring m_userShellFolders;
    std::wstring m_shellFolders;
    std::wstring m_descriptions;
    std::wstring m_profileList;
    FolderSources m_sources = {};
};

} // namespace qel::test
