#pragma once
// Pieces of the fuzz loops: texts that end exactly where an inaccessible page begins and a
// seeded generator. A loop also holds a Watchdog (support/watchdog.h).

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

// Deterministic 64-bit generator (splitmix64); the seed is printed by the loop so a failure
// can be replayed.
class FuzzRandom
{
public:
    explicit FuzzRandom(uint64_t seed) : m_state(seed) {}
    uint64_t next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }

    // A text of up to maxUnits units drawn from alphabet, with an occasional unit of any value.
    std::wstring text(const std::wstring& alphabet, size_t maxUnits)
    {
        std::wstring out(below(maxUnits + 1), L'\0');
        for (wchar_t& unit : out)
            unit = below(16) == 0 ? static_cast<wchar_t>(next() & 0xFFFF)
                                  : alphabet[below(alphabet.size())];
        return out;
    }

private:
    uint64_t m_state;
};

} // namespace qel::test
