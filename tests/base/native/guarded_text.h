#pragma once
// Text placed so that it ends exactly where an inaccessible page begins: reading one unit past
// its end faults at once instead of reading whatever lies beyond.

#include <windows.h>

#include <cstring>
#include <string>

namespace qel::test {

class GuardedText
{
public:
    // terminated: a NUL follows the text (and is the last readable unit).
    GuardedText(const std::wstring& text, bool terminated)
    {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        size_t page = info.dwPageSize;
        size_t units = text.size() + (terminated ? 1 : 0);
        size_t bytes = (units * sizeof(wchar_t) + page - 1) / page * page;
        if (bytes == 0)
            bytes = page;
        m_base = static_cast<BYTE*>(
            VirtualAlloc(nullptr, bytes + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (m_base == nullptr)
            return;
        DWORD old;
        VirtualProtect(m_base + bytes, page, PAGE_NOACCESS, &old);
        m_text = reinterpret_cast<wchar_t*>(m_base + bytes) - units;
        std::memcpy(m_text, text.data(), text.size() * sizeof(wchar_t));
        if (terminated)
            m_text[text.size()] = 0;
        m_length = text.size();
    }
    ~GuardedText()
    {
        if (m_base != nullptr)
            VirtualFree(m_base, 0, MEM_RELEASE);
    }
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    bool valid() const { return m_base != nullptr; }
    const wchar_t* text() const { return m_text; }
    size_t length() const { return m_length; }

private:
    BYTE* m_base = nullptr;
    wchar_t* m_text = nullptr;
    size_t m_length = 0;
};

} // namespace qel::test
