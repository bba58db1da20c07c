#pragma once
// StringView: a UTF-16 text the caller keeps alive; pointer and length in units. A length of
// kToNul (-1) means up to the first NUL and is resolved each time the view is measured; a null
// pointer is the empty text. Views never own their text.

#include <cstddef>
#include <cstdint>
#include <cwchar>

namespace qel {

class StringView
{
public:
    static constexpr int64_t kToNul = -1;

    constexpr StringView() = default;
    // A NUL-terminated text (or null for the empty text).
    constexpr StringView(const wchar_t* text) : m_text(text), m_length(kToNul) {}
    constexpr StringView(const wchar_t* text, int64_t length) : m_text(text), m_length(length) {}

    // Never null: the empty text for a null pointer.
    const wchar_t* data() const { return m_text != nullptr ? m_text : L""; }
    // The length in units with kToNul resolved.
    size_t length() const
    {
        if (m_text == nullptr)
            return 0;
        if (m_length < 0)
            return std::wcslen(m_text);
        return static_cast<size_t>(m_length);
    }
    bool empty() const { return length() == 0; }
    // As given, kToNul included.
    const wchar_t* rawText() const { return m_text; }
    int64_t rawLength() const { return m_length; }

    // The same text with its length resolved.
    StringView resolved() const { return StringView(data(), static_cast<int64_t>(length())); }
    const wchar_t* begin() const { return data(); }
    const wchar_t* end() const { return data() + length(); }

private:
    const wchar_t* m_text = nullptr;
    int64_t m_length = 0;
};

// A narrow (8-bit) text: pointer and length in bytes, kToNul meaning up to the first NUL byte.
class NarrowView
{
public:
    static constexpr int64_t kToNul = -1;

    constexpr NarrowView() = default;
    constexpr NarrowView(const char* text) : m_text(text), m_length(kToNul) {}
    constexpr NarrowView(const char* text, int64_t length) : m_text(text), m_length(length) {}

    const char* data() const { return m_text != nullptr ? m_text : ""; }
    size_t length() const
    {
        if (m_text == nullptr)
            return 0;
        if (m_length < 0) {
            size_t n = 0;
            while (m_text[n] != 0)
                ++n;
            return n;
        }
        return static_cast<size_t>(m_length);
    }
    bool empty() const { return length() == 0; }

private:
    const char* m_text = nullptr;
    int64_t m_length = 0;
};

} // namespace qel
