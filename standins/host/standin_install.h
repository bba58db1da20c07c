#pragma once
// Puts the stand-in libraries where a machine with the dashboard has its own: the app-API
// library in the dashboard's folder, registered as "Software\Qel\Vor" value "AppApi1_x64"
// (local machine, 64-bit view, the file's full path), and the log library in the maker's common
// folder, registered as "SOFTWARE\Qel\Qel1" value "QelDir" (local machine, 32-bit view, the
// directory). Used by the stand-in host and by the end-to-end tests; needs advapi32.

#include <windows.h>

#include <string>

namespace qel::standin {

inline constexpr const wchar_t* kAppApiKey = L"Software\\Qel\\Vor";
inline constexpr const wchar_t* kAppApiValue = L"AppApi1_x64";
inline constexpr const wchar_t* kLogLibraryKey = L"SOFTWARE\\Qel\\Qel1";
inline constexpr const wchar_t* kLogLibraryValue = L"QelDir";

// Where the stand-ins go: below the 64-bit Program Files of the machine.
struct InstallPlace
{
    std::wstring appApiLibrary; // full path of vappapia.dll
    std::wstring logDirectory;  // the directory that holds qelloga.dll

    std::wstring logLibrary() const { return logDirectory + L"\\qelloga.dll"; }
};

inline std::wstring programFiles()
{
    wchar_t path[MAX_PATH];
    DWORD length = ExpandEnvironmentStringsW(L"%ProgramW6432%", path, MAX_PATH);
    if (length == 0 || length > MAX_PATH || path[0] == L'%')
        return L"C:\\Program Files";
    return path;
}

inline InstallPlace defaultInstallPlace()
{
    const std::wstring root = programFiles() + L"\\Qel";
    return InstallPlace{root + L"\\Vor\\vappapia.dll", root + L"\\Qel1"};
}

// The directory of the running executable (bin/ or bin/standins/ of the build).
inline std::wstring executableDirectory()
{
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring exe(path, length);
    return exe.substr(0, exe.find_last_of(L"\\/"));
}

// Creates every missing directory of path's parent.
inline bool makeParentDirectories(const std::wstring& path)
{
    size_t end = path.find_last_of(L'\\');
    if (end == std::wstring::npos)
        return false;
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos && at <= end;
         at = path.find(L'\\', at + 1)) {
        std::wstring directory = path.substr(0, at);
        if (!CreateDirectoryW(directory.c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return true;
}

// "error <n>: <the system's words for it>".
inline std::wstring errorText(DWORD error)
{
    wchar_t* words = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
    std::wstring text = L"error " + std::to_wstring(error);
    if (length != 0 && words != nullptr) {
        std::wstring said(words, length);
        while (!said.empty() && (said.back() == L'\n' || said.back() == L'\r' ||
                                 said.back() == L' ' || said.back() == L'.'))
            said.pop_back();
        if (!said.empty())
            text += L": " + said;
    }
    if (words != nullptr)
        LocalFree(words);
    return text;
}

// Also a file that another holder keeps open for writing (the log library's record file).
inline bool readWholeFile(const std::wstring& path, std::string* bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bytes->clear();
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0)
        bytes->append(buffer, read);
    CloseHandle(file);
    return true;
}

// Copies from to to, unless to already holds the same bytes (it may be loaded by a running host).
inline bool copyInto(const std::wstring& from, const std::wstring& to)
{
    std::string source;
    std::string target;
    if (readWholeFile(from, &source) && readWholeFile(to, &target) && source == target)
        return true;
    return makeParentDirectories(to) && CopyFileW(from.c_str(), to.c_str(), FALSE);
}

inline bool writeText(HKEY root, const wchar_t* keyPath, REGSAM view, const wchar_t* name,
                      const std::wstring& text)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, keyPath, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    LONG result = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

inline bool registerAppApiLibrary(const std::wstring& path)
{
    return writeText(HKEY_LOCAL_MACHINE, kAppApiKey, KEY_WOW64_64KEY, kAppApiValue, path);
}

inline bool registerLogDirectory(const std::wstring& directory)
{
    return writeText(HKEY_LOCAL_MACHINE, kLogLibraryKey, KEY_WOW64_32KEY, kLogLibraryValue,
                     directory);
}

// Copies both stand-ins from standInDirectory (bin/standins of the build) to place and
// registers them. On failure, error names the step that failed.
inline bool installStandIns(const std::wstring& standInDirectory, const InstallPlace& place,
                            std::wstring* error)
{
    auto fail = [error](const wchar_t* what) {
        if (error != nullptr)
            *error = std::wstring(what) + L" failed (" + errorText(GetLastError()) + L")";
        return false;
    };
    if (!copyInto(standInDirectory + L"\\vappapia.dll", place.appApiLibrary))
        return fail(L"copying vappapia.dll");
    if (!registerAppApiLibrary(place.appApiLibrary))
        return fail(L"registering the app-API library");
    if (!copyInto(standInDirectory + L"\\qelloga.dll", place.logLibrary()))
        return fail(L"copying qelloga.dll");
    if (!registerLogDirectory(place.logDirectory))
        return fail(L"registering the log library");
    return true;
}

} // namespace qel::standin
