#pragma once
// Small text helpers for test expectations and failure messages.

#include <string>

namespace qel::test {

// ASCII text for messages and comparisons; every other unit becomes '?'.
inline std::string narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// ASCII letters in lower case, for comparing paths the system may spell in either case.
inline std::wstring lower(std::wstring text)
{
    for (wchar_t& c : text) {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c + 32);
    }
    return text;
}

// The characters of one of the library's strings or buffers (anything with text() and length()).
template <typename Text> std::wstring textOf(const Text& text)
{
    return std::wstring(text.text(), text.length());
}

} // namespace qel::test
