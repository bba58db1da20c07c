#pragma once
// A strict reader of the JSON the module sends: objects and strings only (all its documents
// hold). Refuses anything RFC 8259 does not allow in them: raw control characters and unpaired
// surrogates in strings, unknown escapes, trailing text. An oracle written apart from the code
// under test.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::test {

struct JsonMember;

struct JsonValue
{
    bool isString = false;
    std::wstring text;               // a string's decoded text
    std::vector<JsonMember> members; // an object's, in order

    // The member reached by names, one level per name; null when there is none.
    const JsonValue* find(std::initializer_list<const wchar_t*> names) const;
};

// A named member of an object. Not a std::pair: a pair of an incomplete type is undefined, a
// vector of one is allowed until it is used.
struct JsonMember
{
    std::wstring name;
    JsonValue value;
};

inline const JsonValue* JsonValue::find(std::initializer_list<const wchar_t*> names) const
{
    const JsonValue* at = this;
    for (const wchar_t* name : names) {
        const JsonValue* next = nullptr;
        for (const JsonMember& member : at->members) {
            if (member.name == name)
                next = &member.value;
        }
        if (next == nullptr)
            return nullptr;
        at = next;
    }
    return at;
}

class JsonReader
{
public:
    static std::optional<JsonValue> parse(const std::wstring& text)
    {
        JsonReader reader(text);
        JsonValue value;
        reader.skipSpace();
        if (!reader.value(value, 0))
            return std::nullopt;
        reader.skipSpace();
        // Anything but white space after the root value fails the whole parse, as in {} {}.
        if (reader.m_at != text.size())
            return std::nullopt;
        return value;
    }

private:
    explicit JsonReader(const std::wstring& text) : m_text(text) {}

    static bool isHigh(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
    static bool isLow(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

    bool more() const { return m_at < m_text.size(); }
    wchar_t peek() const { return m_text[m_at]; }
    void skipSpace()
    {
        while (more() && (peek() == L' ' || peek() == L'\t' || peek() == L'\n' || peek() == L'\r'))
            ++m_at;
    }
    bool take(wchar_t c)
    {
        if (!more() || peek() != c)
            return false;
        ++m_at;
        return true;
    }

    bool value(JsonValue& out, int depth)
    {
        // The root has depth 0 and each object adds one, so a value at depth 32 is read and one at
        // 33 is refused. This bounds the recursion on deeply nested input.
        if (depth > 32 || !more())
            return false;
        if (peek() == L'"') {
            out.isString = true;
            return string(out.text);
        }
        // Numbers, arrays, true, false and null end up here too, and fail on the missing brace.
        return object(out, depth);
    }

    bool object(JsonValue& out, int depth)
    {
        if (!take(L'{'))
            return false;
        skipSpace();
        if (take(L'}'))
            return true;
        for (;;) {
            std::wstring name;
            JsonValue member;
            skipSpace();
            if (!string(name))
                return false;
            skipSpace();
            if (!take(L':'))
                return false;
            skipSpace();
            if (!value(member, depth + 1))
                return false;
            out.members.push_back(JsonMember{std::move(name), std::move(member)});
            skipSpace();
            if (take(L'}'))
                return true;
            if (!take(L','))
                return false;
        }
    }

    bool hex4(unsigned& out)
    {
        // m_at never passes the end of the text, so the subtraction cannot wrap.
        if (m_text.size() - m_at < 4)
            return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            wchar_t c = m_text[m_at++];
            unsigned digit;
            if (c >= L'0' && c <= L'9')
                digit = c - L'0';
            else if (c >= L'a' && c <= L'f')
                digit = c - L'a' + 10;
            else if (c >= L'A' && c <= L'F')
                digit = c - L'A' + 10;
            else
                return false;
            // The first digit is the highest: 0041 runs through 0, 0, 4 and 4 * 16 + 1 = 65, the
            // letter A.
            out = out * 16 + digit;
        }
        return true;
    }

    bool string(std::wstring& out)
    {
        if (!take(L'"'))
            return false;
        while (more()) {
            wchar_t c = m_text[m_at++];
            if (c == L'"')
                return true;
            if (c < 0x20)
                return false;
            if (isHigh(c)) {
                if (!more() || !isLow(peek()))
                    return false;
                // Both halves of a raw pair are copied together, so the low half never reaches the
                // isLow check below.
                out += c;
                out += m_text[m_at++];
                continue;
            }
            if (isLow(c))
                return false;
            if (c != L'\\') {
                out += c;
                continue;
            }
            if (!more())
                return false;
            wchar_t e = m_text[m_at++];
            switch (e) {
            case L'"':
            case L'\\':
            case L'/':
                out += e;
                break;
            case L'b':
                out += L'\b';
                break;
            case L'f':
                out += L'\f';
                break;
            case L'n':
                out += L'\n';
                break;
            case L'r':
                out += L'\r';
                break;
            case L't':
                out += L'\t';
                break;
            case L'u': {
                unsigned unit;
                if (!hex4(unit))
                    return false;
                out += static_cast<wchar_t>(unit);
                break;
            }
            default:
                return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    // A reference, not a copy: the text has to outlive the reader, which exists only within parse.
    const std::wstring& m_text;
    size_t m_at = 0;
};

} // namespace qel::test
