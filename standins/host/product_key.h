#pragma once
// The VPN product's registry key and program file, changed the way its installer and
// uninstaller change them: "SOFTWARE\QEL\QEL Tavelin" under the local machine, 32-bit view,
// value "ExePath". Used by the stand-in host and the end-to-end tests; needs advapi32.

#include "host/standin_install.h"

#include <windows.h>

#include <optional>
#include <string>

namespace qel::standin::product {

inline constexpr const wchar_t* kKey = L"SOFTWARE\\QEL\\QEL Tavelin";
inline constexpr const wchar_t* kParent = L"SOFTWARE\\QEL";
inline constexpr const wchar_t* kValue = L"ExePath";
inline constexpr REGSAM kView = KEY_WOW64_32KEY;

inline std::wstring quoted(const std::wstring& path)
{
    return L"\"" + path + L"\"";
}

// Creates the key if needed, then sets the value: two steps, as most installers do.
inline bool writeExePath(const std::wstring& value)
{
    return writeText(HKEY_LOCAL_MACHINE, kKey, kView, kValue, value);
}

// The key and its value in one call.
inline bool createWithExePath(const std::wstring& value)
{
    HKEY software = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0,
                      KEY_CREATE_SUB_KEY | KEY_SET_VALUE | kView, &software) != ERROR_SUCCESS)
        return false;
    LONG result = RegSetKeyValueW(software, L"QEL\\QEL Tavelin", kValue, REG_SZ, value.c_str(),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(software);
    return result == ERROR_SUCCESS;
}

// Sets another value of the key (an uninstaller's note): a change that leaves "ExePath" alone.
inline bool touch(DWORD step)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE | kView, &key) != ERROR_SUCCESS)
        return false;
    LONG result = RegSetValueExW(key, L"UninstallStep", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&step), sizeof(step));
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

inline bool removeValue()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE | kView, &key) != ERROR_SUCCESS)
        return false;
    LONG result = RegDeleteValueW(key, kValue);
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

// Deletes the key (it has no sub-keys); a missing key counts as deleted.
inline bool removeKey()
{
    LONG result = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kKey, kView, 0);
    return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

// "ExePath" as it is stored, or nothing when the key or the value is missing or not a string.
inline std::optional<std::wstring> readExePath()
{
    wchar_t value[2048];
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, kValue, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY,
                     nullptr, value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(value);
}

inline bool keyExists()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ | kView, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// When the key (or, while it is missing, its parent) last changed.
inline std::optional<FILETIME> lastWrite()
{
    for (const wchar_t* path : {kKey, kParent}) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE | kView, &key) !=
            ERROR_SUCCESS)
            continue;
        FILETIME written{};
        LONG result = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, &written);
        RegCloseKey(key);
        if (result == ERROR_SUCCESS)
            return written;
    }
    return std::nullopt;
}

inline bool exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// An empty file standing for the product's program, with any missing directories.
inline bool makeProgram(const std::wstring& path)
{
    if (!makeParentDirectories(path))
        return false;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

inline bool removeProgram(const std::wstring& path)
{
    return DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND ||
           GetLastError() == ERROR_PATH_NOT_FOUND;
}

} // namespace qel::standin::product
