/*
 * Gives file tests a uniquely named directory, files to put in it, and the system's own answers to
 * compare with. A test calls makeScratchDirectory first, builds paths below the result for
 * createFile, exists and systemListing, and hands the same path to removeTree at the end. Nothing
 * here cleans up by itself, and removeTree reports no failure, so a file still held open can leave
 * part of the tree behind.
 */
#pragma once
// A scratch directory of its own below the temporary directory, removed with everything in it
// by the system's own calls (read-only files included) when the test ends.

#include <windows.h>

#include <set>
#include <string>
#include <vector>

namespace qel::testing_support {

// Removes a tree through "\\?\" paths so that names with trailing dots and long paths go too.
inline void removeTree(const std::wstring& path)
{
    // The check lets recursive calls pass their already prefixed child paths. Windows does not
    // normalise prefixed paths, so the path must be absolute and use backslashes.
    std::wstring longPath = path.rfind(L"\\\\?\\", 0) == 0 ? path : L"\\\\?\\" + path;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((longPath + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = data.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring child = longPath + L"\\" + name;
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                // Only real directories are descended into; a junction or directory link is
                // removed as a link, so its target keeps its contents.
                removeTree(child);
            } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveDirectoryW(child.c_str());
            } else {
                // DeleteFileW refuses read-only files, so the attributes are reset first.
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    // Works only on an empty directory, hence after the loop and after the search handle is
    // closed.
    RemoveDirectoryW(longPath.c_str());
}

inline std::wstring makeScratchDirectory(const wchar_t* tag)
{
    static unsigned counter = 0;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring path = std::wstring(temp) + tag + L"-" + std::to_wstring(GetCurrentProcessId()) +
                        L"-" + std::to_wstring(GetTickCount64()) + L"-" +
                        std::to_wstring(++counter);
    CreateDirectoryW(path.c_str(), nullptr);
    return path;
}

inline bool createFile(const std::wstring& path, DWORD attributes = FILE_ATTRIBUTE_NORMAL,
                       size_t size = 0)
{
    // CREATE_NEW makes an existing file a failure. A read-only attribute does not stop the write
    // below, which uses the handle already opened.
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    std::vector<char> bytes(size, 'x');
    DWORD written = 0;
    if (size != 0)
        WriteFile(file, bytes.data(), static_cast<DWORD>(size), &written, nullptr);
    CloseHandle(file);
    return true;
}

inline bool exists(const std::wstring& path)
{
    std::wstring longPath = path.rfind(L"\\\\?\\", 0) == 0 ? path : L"\\\\?\\" + path;
    return GetFileAttributesW(longPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The names FindFirstFileW/FindNextFileW list for directory and pattern.
inline std::set<std::wstring> systemListing(const std::wstring& directory,
                                            const std::wstring& pattern, DWORD* error = nullptr)
{
    std::set<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((directory + L"\\" + pattern).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        // Written only on failure, so the caller's variable keeps its old value after a successful
        // listing.
        if (error != nullptr)
            *error = GetLastError();
        return names;
    }
    do {
        names.insert(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

} // namespace qel::testing_support
