#pragma once
// Scratch registry keys for tests: each fixture works below keys of its own with unique names,
// made and removed through advapi32 (the oracle), removed again in TearDown also on failure.

#include "nt/nt_registry.h"
#include "nt/nt_rtl.h"

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qel::test {

// A unique key name for this process and call: QelTest-<pid>-<counter>-<ticks>.
inline std::wstring uniqueKeyName(const wchar_t* stem = L"QelTest")
{
    static LONG counter = 0;
    LARGE_INTEGER ticks;
    QueryPerformanceCounter(&ticks);
    wchar_t buffer[96];
    std::swprintf(buffer, 96, L"%ls-%lu-%ld-%llx", stem, GetCurrentProcessId(),
                  InterlockedIncrement(&counter), static_cast<unsigned long long>(ticks.QuadPart));
    return buffer;
}

// The native path of the current user's key, as the system forms it ("\REGISTRY\USER\<SID>").
inline std::wstring currentUserPath()
{
    nt::UnicodeString path{};
    if (nt::RtlFormatCurrentUserKeyPath(&path) != 0)
        return L"<no user>";
    std::wstring result(path.Buffer, path.Length / sizeof(wchar_t));
    nt::RtlFreeUnicodeString(&path);
    return result;
}

// Removes root\path and everything below it, in the given view (0, KEY_WOW64_32KEY or
// KEY_WOW64_64KEY). Missing keys are fine.
inline void removeTree(HKEY root, const std::wstring& path, REGSAM view = 0)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS | view, &key) != ERROR_SUCCESS)
        return;
    RegDeleteTreeW(key, nullptr);
    RegCloseKey(key);
    RegDeleteKeyExW(root, path.c_str(), view, 0);
}

inline bool keyPresent(HKEY root, const std::wstring& path, REGSAM view = 0)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

inline HKEY createKey(HKEY root, const std::wstring& path, REGSAM view = 0)
{
    HKEY key = nullptr;
    LONG error = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr,
                                 &key, nullptr);
    EXPECT_EQ(error, ERROR_SUCCESS) << "creating scratch key";
    return error == ERROR_SUCCESS ? key : nullptr;
}

inline void makeKey(HKEY root, const std::wstring& path, REGSAM view = 0)
{
    if (HKEY key = createKey(root, path, view))
        RegCloseKey(key);
}

// Stores exactly these bytes: Wine's RegSetValueExW adds a terminator to string data that
// lacks one, so the value is written with the native call on the key advapi32 opened.
inline void setRaw(HKEY root, const std::wstring& path, const wchar_t* name, DWORD type,
                   const void* data, DWORD size, REGSAM view = 0)
{
    HKEY key = createKey(root, path, view);
    if (key == nullptr)
        return;
    nt::UnicodeString valueName;
    nt::RtlInitUnicodeString(&valueName, name);
    EXPECT_EQ(nt::ZwSetValueKey(key, &valueName, 0, type, const_cast<void*>(data), size), 0);
    RegCloseKey(key);
}

inline void setText(HKEY root, const std::wstring& path, const wchar_t* name,
                    const std::wstring& text, REGSAM view = 0)
{
    setRaw(root, path, name, REG_SZ, text.c_str(),
           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)), view);
}

struct RawValue
{
    LONG error = ERROR_FILE_NOT_FOUND;
    DWORD type = 0;
    std::string bytes;

    bool operator==(const RawValue& other) const
    {
        return error == other.error && type == other.type && bytes == other.bytes;
    }
};

inline RawValue getRaw(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view = 0)
{
    RawValue value;
    HKEY key = nullptr;
    value.error = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key);
    if (value.error != ERROR_SUCCESS)
        return value;
    DWORD size = 0;
    value.error = RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size);
    if (value.error == ERROR_SUCCESS) {
        value.bytes.resize(size);
        value.error = RegQueryValueExW(key, name, nullptr, &value.type,
                                       reinterpret_cast<BYTE*>(value.bytes.data()), &size);
        value.bytes.resize(size);
    }
    RegCloseKey(key);
    return value;
}

// Gives a key a DACL that lets everyone read it and nothing more, and puts the old one back.
class ReadOnlyKey
{
public:
    ReadOnlyKey(HKEY root, const std::wstring& path)
    {
        EXPECT_EQ(RegOpenKeyExW(root, path.c_str(), 0, READ_CONTROL | WRITE_DAC, &m_key),
                  ERROR_SUCCESS);
        DWORD size = sizeof(m_saved);
        EXPECT_EQ(RegGetKeySecurity(m_key, DACL_SECURITY_INFORMATION, m_saved, &size),
                  ERROR_SUCCESS);
        PSECURITY_DESCRIPTOR readOnly = nullptr;
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;;KR;;;WD)", SDDL_REVISION_1, &readOnly, nullptr));
        EXPECT_EQ(RegSetKeySecurity(m_key, DACL_SECURITY_INFORMATION, readOnly), ERROR_SUCCESS);
        LocalFree(readOnly);
        HKEY probe = nullptr;
        m_enforced = RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, &probe) ==
                     ERROR_ACCESS_DENIED;
        if (probe != nullptr)
            RegCloseKey(probe);
    }
    ~ReadOnlyKey()
    {
        EXPECT_EQ(RegSetKeySecurity(m_key, DACL_SECURITY_INFORMATION, m_saved), ERROR_SUCCESS);
        RegCloseKey(m_key);
    }
    ReadOnlyKey(const ReadOnlyKey&) = delete;
    ReadOnlyKey& operator=(const ReadOnlyKey&) = delete;

    // False when the system grants full access anyway (it does to a privileged user).
    bool enforced() const { return m_enforced; }

private:
    HKEY m_key = nullptr;
    alignas(8) unsigned char m_saved[4096];
    bool m_enforced = false;
};

// Holds unique scratch keys below HKLM\SOFTWARE and HKCU\Software (and, for the 32-bit view,
// their place below SOFTWARE\Wow6432Node) and removes all of them when done.
class ScratchKeyTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_name = uniqueKeyName();
        m_machinePath = L"SOFTWARE\\" + m_name;
        m_userPath = L"Software\\" + m_name;
        makeKey(HKEY_LOCAL_MACHINE, m_machinePath);
        makeKey(HKEY_CURRENT_USER, m_userPath);
    }

    void TearDown() override
    {
        removeTree(HKEY_LOCAL_MACHINE, m_machinePath);
        removeTree(HKEY_LOCAL_MACHINE, m_machinePath, KEY_WOW64_32KEY);
        removeTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Wow6432Node\\" + m_name);
        removeTree(HKEY_CURRENT_USER, m_userPath);
        removeTree(HKEY_CURRENT_USER, m_userPath, KEY_WOW64_32KEY);
        for (const std::wstring& extra : m_extraMachine)
            removeTree(HKEY_LOCAL_MACHINE, extra);
        for (const std::wstring& extra : m_extraUser)
            removeTree(HKEY_CURRENT_USER, extra);
        EXPECT_FALSE(keyPresent(HKEY_LOCAL_MACHINE, m_machinePath));
        EXPECT_FALSE(keyPresent(HKEY_CURRENT_USER, m_userPath));
    }

    // Further keys outside the two scratch keys that TearDown must remove.
    void alsoRemoveMachine(const std::wstring& path) { m_extraMachine.push_back(path); }
    void alsoRemoveUser(const std::wstring& path) { m_extraUser.push_back(path); }

    std::wstring m_name;
    std::wstring m_machinePath;
    std::wstring m_userPath;
    std::vector<std::wstring> m_extraMachine;
    std::vector<std::wstring> m_extraUser;
};

} // namespace qel::test
