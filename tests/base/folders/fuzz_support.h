#pragma once
// Pieces of the fuzz loops: texts that end exactly where an inaccessible page begins, and
// random texts from the seeded generator (support/fuzz_run.h). A loop also holds a Watchdog
// (support/watchdog.h).

#include "support/fuzz_run.h"
#include "support/watchdog.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace qel::test {

// Holds a text whose last unit is the last one before a PAGE_NOACCESS page, so any read past
// its length faults at once. No terminator follows it.
class GuardedText
{
public:
    GuardedText()
    {
        m_base = static_cast<uint8_t*>(
            VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        if (m_base != nullptr)
            VirtualProtect(m_base + kPage, kPage, PAGE_NOACCESS, &old);
    }
    ~GuardedText()
    {
        if (m_base != nullptr)
            VirtualFree(m_base, 0, MEM_RELEASE);
    }
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    static constexpr size_t kMaxUnits = 2048;

    // Places text (at most kMaxUnits units) against the guard page; returns its first unit.
    const wchar_t* place(const std::wstring& text)
    {
        size_t units = text.size() < kMaxUnits ? text.size() : kMaxUnits;
        auto* end = reinterpret_cast<wchar_t*>(m_base + kPage);
        wchar_t* first = end - units;
        std::memcpy(first, text.data(), units * sizeof(wchar_t));
        return first;
    }
    bool ready() const { return m_base != nullptr; }

private:
    static constexpr size_t kPage = 4096;
    uint8_t* m_base = nullptr;
};

// A text of up to maxUnits units drawn from alphabet, with an occasional unit of any value.
inline std::wstring randomText(FuzzRandom& random, const std::wstring& alphabet, uint32_t maxUnits)
{
    std::wstring out(random.below(maxUnits + 1), L'\0');
    for (wchar_t& unit : out)
        unit = random.oneIn(16) ? static_cast<wchar_t>(random.next() & 0xFFFF)
                                : alphabet[random.below(static_cast<uint32_t>(alphabet.size()))];
    return out;
}

} // namespace qel::test
