#pragma once
// What the dashboard should show for the VPN product, worked out from the registry and the file
// system alone (advapi32 and the Win32 file functions), never with the module's code: the
// program's path when "ExePath" is a readable string naming an existing file, else nothing.
// And what a document the dashboard holds says, read with the strict JSON reader.
//
// The rules: only REG_SZ and REG_EXPAND_SZ (taken as stored, unexpanded) are text; an odd last
// byte is the low half of a last unit; the text ends at its first NUL, as the system's string
// readers see it; when it both begins and ends with a double quote, every leading and then
// every trailing quote goes; the rest must name a file that exists and is not a directory.

#include "support/json_text.h"

#include <windows.h>

#include <optional>
#include <string>

namespace qel::test {

// The path a string value's data names, before the file is looked for; nothing for data that
// is not text.
inline std::optional<std::wstring> exePathText(DWORD type, const std::string& bytes)
{
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return std::nullopt;
    std::wstring text;
    for (size_t at = 0; at < bytes.size(); at += 2) {
        unsigned low = static_cast<unsigned char>(bytes[at]);
        unsigned high = at + 1 < bytes.size() ? static_cast<unsigned char>(bytes[at + 1]) : 0;
        wchar_t unit = static_cast<wchar_t>(low | high << 8);
        if (unit == L'\0')
            break;
        text += unit;
    }
    if (text.size() >= 1 && text.front() == L'"' && text.back() == L'"') {
        size_t first = text.find_first_not_of(L'"');
        text = first == std::wstring::npos
                   ? std::wstring()
                   : text.substr(first, text.find_last_not_of(L'"') - first + 1);
    }
    return text;
}

// True when a file that is not a directory lies at path. A long drive path with nothing for the
// system to normalise goes with the \\?\ prefix, which lifts the MAX_PATH limit of the Win32
// functions on Windows.
inline bool programFileExists(const std::wstring& path)
{
    if (path.empty())
        return false;
    std::wstring asked = path;
    const bool drivePath = path.size() > 3 && path[1] == L':' && path[2] == L'\\';
    if (drivePath && path.size() >= MAX_PATH && path.find(L"\\.") == std::wstring::npos &&
        path.find(L'/') == std::wstring::npos)
        asked = L"\\\\?\\" + path;
    DWORD attributes = GetFileAttributesW(asked.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program path for a value of this type and data; nothing when the product counts as absent.
inline std::optional<std::wstring> expectedGuiPath(DWORD type, const std::string& bytes)
{
    std::optional<std::wstring> text = exePathText(type, bytes);
    if (!text || !programFileExists(*text))
        return std::nullopt;
    return text;
}

// The same for "ExePath" of the key root\keyPath in view (KEY_WOW64_32KEY for the product).
inline std::optional<std::wstring> expectedGuiPath(HKEY root, const std::wstring& keyPath,
                                                   REGSAM view)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0;
    DWORD size = 0;
    std::string bytes;
    LONG error = RegQueryValueExW(key, L"ExePath", nullptr, &type, nullptr, &size);
    // The value may change between the two queries: read until one read sees all of it.
    while (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
        bytes.resize(size);
        error = RegQueryValueExW(key, L"ExePath", nullptr, &type,
                                 reinterpret_cast<BYTE*>(bytes.data()), &size);
        if (error == ERROR_SUCCESS) {
            bytes.resize(size);
            break;
        }
    }
    RegCloseKey(key);
    if (error != ERROR_SUCCESS)
        return std::nullopt;
    return expectedGuiPath(type, bytes);
}

// The document the dashboard receives for a product whose program lies at path, written out by
// hand for a path whose only character JSON escapes is the backslash.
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

// What a document the dashboard holds says.
struct ShownDocument
{
    bool valid = false;  // strict JSON with version "0" and state "100"
    std::wstring guiPath; // local_data.guiPath, decoded
};

inline ShownDocument readDocument(const std::wstring& text)
{
    ShownDocument shown;
    std::optional<JsonValue> document = JsonReader::parse(text);
    if (!document)
        return shown;
    const JsonValue* version = document->find({L"version"});
    const JsonValue* guiPath = document->find({L"local_data", L"guiPath"});
    const JsonValue* state = document->find({L"components", L"global", L"static_data", L"state"});
    if (version == nullptr || !version->isString || version->text != L"0" || guiPath == nullptr ||
        !guiPath->isString || state == nullptr || !state->isString || state->text != L"100")
        return shown;
    shown.valid = true;
    shown.guiPath = guiPath->text;
    return shown;
}

// True when the dashboard's view (nothing, or a document) shows exactly the expected path (or
// nothing).
inline bool viewShows(const std::optional<std::wstring>& view,
                      const std::optional<std::wstring>& expected)
{
    if (!view || !expected)
        return !view && !expected;
    ShownDocument shown = readDocument(*view);
    return shown.valid && shown.guiPath == *expected;
}

} // namespace qel::test
