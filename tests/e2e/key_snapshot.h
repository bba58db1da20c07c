/*
 * Records the state of one registry key when constructed and brings it back when restore() is
 * called; the destructor restores nothing. If the key was missing, the constructor notes only the
 * topmost missing ancestor, and restore deletes from there down. Otherwise it keeps the values
 * with their data but only the names of the sub-keys, enough to tell which were added later. The
 * view is combined into the access rights of each open, create and delete, so capture and restore
 * meet the same 32-bit or 64-bit registry.
 */
#pragma once
// A registry key as a test found it, to be put back afterwards: whether it and its ancestors
// existed, its values and the names of its sub-keys. Through advapi32, in a given view.

#include <windows.h>

#include <set>
#include <string>
#include <vector>

namespace qel::test {

class KeySnapshot
{
public:
    KeySnapshot(HKEY root, std::wstring path, REGSAM view)
        : m_root(root), m_path(std::move(path)), m_view(view)
    {
        HKEY key = open(m_path);
        if (key == nullptr) {
            m_firstMissing = m_path;
            // Walks up until an ancestor opens, keeping the last one that did not. For A\B\C with
            // only A present, m_firstMissing goes from A\B\C to A\B, and restore later removes A\B
            // whole.
            for (std::wstring parent = parentOf(m_path); !parent.empty();
                 parent = parentOf(parent)) {
                HKEY found = open(parent);
                if (found != nullptr) {
                    RegCloseKey(found);
                    break;
                }
                m_firstMissing = parent;
            }
            return;
        }
        // Registry value names have at most 16383 characters, so this holds the longest with its
        // terminator; key names end at 255, hence the 256 below.
        wchar_t name[16384];
        for (DWORD i = 0;; ++i) {
            DWORD nameLength = 16384;
            DWORD type = 0;
            DWORD size = 0;
            // The first call asks for name, type and data size; the second, with nameLength set
            // again because the call overwrote it, reads the data into a buffer of that size.
            if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, nullptr, &size) !=
                ERROR_SUCCESS)
                break;
            Value value{std::wstring(name, nameLength), type, std::vector<BYTE>(size)};
            nameLength = 16384;
            if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, value.data.data(),
                              &size) == ERROR_SUCCESS) {
                value.data.resize(size);
                m_values.push_back(std::move(value));
            }
        }
        for (DWORD i = 0;; ++i) {
            DWORD nameLength = 256;
            if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            m_subKeys.insert(std::wstring(name, nameLength));
        }
        RegCloseKey(key);
    }

    // Removes what was created since (from the first missing ancestor down), or gives the key
    // back its values and removes sub-keys that were not there.
    void restore() const
    {
        // Non-empty only if the key did not exist at capture, so it also serves as the flag for
        // that case.
        if (!m_firstMissing.empty()) {
            removeTree(m_firstMissing);
            return;
        }
        HKEY key = open(m_path, KEY_ALL_ACCESS);
        // The key was there at capture and has been deleted since, so it is made again before its
        // values are written.
        if (key == nullptr) {
            if (RegCreateKeyExW(m_root, m_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | m_view,
                                nullptr, &key, nullptr) != ERROR_SUCCESS)
                return;
        }
        std::vector<std::wstring> names;
        wchar_t name[16384];
        for (DWORD i = 0;; ++i) {
            DWORD nameLength = 16384;
            if (RegEnumValueW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            names.emplace_back(name, nameLength);
        }
        // The names are gathered first because deleting a value during enumeration shifts the
        // indexes and would skip others. All go, so values added since vanish and changed ones are
        // written afresh.
        for (const std::wstring& valueName : names)
            RegDeleteValueW(key, valueName.c_str());
        for (const Value& value : m_values)
            RegSetValueExW(key, value.name.c_str(), 0, value.type, value.data.data(),
                           static_cast<DWORD>(value.data.size()));
        std::vector<std::wstring> added;
        for (DWORD i = 0;; ++i) {
            DWORD nameLength = 256;
            if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            if (m_subKeys.count(std::wstring(name, nameLength)) == 0)
                added.emplace_back(name, nameLength);
        }
        RegCloseKey(key);
        for (const std::wstring& subKey : added)
            removeTree(m_path + L"\\" + subKey);
    }

private:
    struct Value
    {
        std::wstring name;
        DWORD type;
        std::vector<BYTE> data;
    };

    // Returns an empty string for a path without a backslash, which ends the constructor's walk.
    static std::wstring parentOf(const std::wstring& path)
    {
        size_t at = path.find_last_of(L'\\');
        return at == std::wstring::npos ? std::wstring() : path.substr(0, at);
    }

    HKEY open(const std::wstring& path, REGSAM access = KEY_READ) const
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(m_root, path.c_str(), 0, access | m_view, &key) != ERROR_SUCCESS)
            return nullptr;
        return key;
    }

    void removeTree(const std::wstring& path) const
    {
        HKEY key = open(path, KEY_ALL_ACCESS);
        if (key == nullptr)
            return;
        // With a null sub-key this empties the key but leaves the key itself, so it is deleted by
        // path afterwards, in the right view.
        RegDeleteTreeW(key, nullptr);
        RegCloseKey(key);
        RegDeleteKeyExW(m_root, path.c_str(), m_view, 0);
    }

    HKEY m_root;
    std::wstring m_path;
    REGSAM m_view;
    std::wstring m_firstMissing;
    std::vector<Value> m_values;
    std::set<std::wstring> m_subKeys;
};

} // namespace qel::test
