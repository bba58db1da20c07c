#pragma once
// Tools for feeding hostile bytes to parsers: bytes placed right in front of an inaccessible
// page (a read past them faults at once), a watchdog that ends the process when one case
// hangs, a check of every heap after a case, and a seeded generator so that a failing case can
// be replayed from the seed it prints.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qel::test {

// Room for up to capacity bytes that end where an inaccessible page begins.
class GuardedBytes
{
public:
    explicit GuardedBytes(size_t capacity)
    {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        m_page = info.dwPageSize;
        m_usable = (capacity + m_page - 1) / m_page * m_page;
        if (m_usable == 0)
            m_usable = m_page;
        m_base = static_cast<uint8_t*>(
            VirtualAlloc(nullptr, m_usable + m_page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        if (m_base == nullptr ||
            !VirtualProtect(m_base + m_usable, m_page, PAGE_NOACCESS, &old)) {
            ADD_FAILURE() << "no guarded buffer: " << GetLastError();
            m_usable = 0;
        }
    }
    ~GuardedBytes()
    {
        if (m_base != nullptr)
            VirtualFree(m_base, 0, MEM_RELEASE);
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    // Copies size bytes so that the last one lies just before the inaccessible page; their
    // address, or null when they do not fit.
    uint8_t* place(const void* data, size_t size)
    {
        if (size > m_usable)
            return nullptr;
        uint8_t* at = m_base + m_usable - size;
        if (size != 0)
            std::memcpy(at, data, size);
        return at;
    }

    // UTF-16 units without a terminator, ending at the inaccessible page.
    wchar_t* placeUnits(const wchar_t* units, size_t count)
    {
        return reinterpret_cast<wchar_t*>(place(units, count * sizeof(wchar_t)));
    }

    size_t capacity() const { return m_usable; }

private:
    uint8_t* m_base = nullptr;
    size_t m_usable = 0;
    size_t m_page = 4096;
};

// True when every heap of the process passes the system's own consistency check.
inline bool heapsValid()
{
    HANDLE heaps[64];
    DWORD count = GetProcessHeaps(64, heaps);
    if (count == 0 || count > 64)
        return false;
    for (DWORD i = 0; i < count; ++i) {
        if (!HeapValidate(heaps[i], 0, nullptr))
            return false;
    }
    return true;
}

// Ends the process with a message naming the case when one case runs longer than limitMs.
// Cases are bracketed by begin and end on the fuzzing thread.
class CaseWatchdog
{
public:
    explicit CaseWatchdog(DWORD limitMs) : m_limitMs(limitMs)
    {
        m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_thread = CreateThread(nullptr, 0, &CaseWatchdog::run, this, 0, nullptr);
        if (m_stop == nullptr || m_thread == nullptr)
            ADD_FAILURE() << "no watchdog: " << GetLastError();
    }
    ~CaseWatchdog()
    {
        if (m_stop != nullptr)
            SetEvent(m_stop);
        if (m_thread != nullptr) {
            WaitForSingleObject(m_thread, INFINITE);
            CloseHandle(m_thread);
        }
        if (m_stop != nullptr)
            CloseHandle(m_stop);
    }
    CaseWatchdog(const CaseWatchdog&) = delete;
    CaseWatchdog& operator=(const CaseWatchdog&) = delete;

    // description must stay valid until end().
    void begin(const char* description)
    {
        m_description.store(description, std::memory_order_relaxed);
        m_started.store(GetTickCount64(), std::memory_order_release);
    }
    void end() { m_started.store(0, std::memory_order_release); }

private:
    static DWORD WINAPI run(void* self)
    {
        auto* dog = static_cast<CaseWatchdog*>(self);
        while (WaitForSingleObject(dog->m_stop, 100) == WAIT_TIMEOUT) {
            ULONGLONG started = dog->m_started.load(std::memory_order_acquire);
            if (started != 0 && GetTickCount64() - started > dog->m_limitMs) {
                std::fprintf(stderr, "watchdog: case hung for over %lu ms: %s\n",
                             static_cast<unsigned long>(dog->m_limitMs),
                             dog->m_description.load(std::memory_order_relaxed));
                std::fflush(stderr);
                TerminateProcess(GetCurrentProcess(), 3);
            }
        }
        return 0;
    }

    DWORD m_limitMs;
    HANDLE m_stop = nullptr;
    HANDLE m_thread = nullptr;
    std::atomic<ULONGLONG> m_started{0};
    std::atomic<const char*> m_description{""};
};

// A small seeded generator (splitmix64): the same seed gives the same cases.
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
    // Uniform in [0, bound); 0 for a bound of 0.
    uint32_t below(uint32_t bound) { return bound == 0 ? 0 : static_cast<uint32_t>(next() % bound); }
    bool oneIn(uint32_t n) { return below(n) == 0; }

private:
    uint64_t m_state;
};

// The seed of a fuzz run: QEL_FUZZ_SEED from the environment when set, else fallback.
inline uint64_t fuzzSeed(uint64_t fallback)
{
    char text[32] = {};
    DWORD length = GetEnvironmentVariableA("QEL_FUZZ_SEED", text, sizeof(text));
    if (length == 0 || length >= sizeof(text))
        return fallback;
    return std::strtoull(text, nullptr, 0);
}

// The number of cases of a fuzz run: QEL_FUZZ_CASES when set, else fallback.
inline uint32_t fuzzCases(uint32_t fallback)
{
    char text[32] = {};
    DWORD length = GetEnvironmentVariableA("QEL_FUZZ_CASES", text, sizeof(text));
    if (length == 0 || length >= sizeof(text))
        return fallback;
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
}

// One fuzz loop's seed and number of cases (from the environment, else the defaults), printed
// once, and the name of the case in hand for failure messages and the watchdog.
class FuzzLoop
{
public:
    FuzzLoop(uint64_t defaultSeed, uint32_t defaultCases)
        : m_seed(fuzzSeed(defaultSeed)), m_cases(fuzzCases(defaultCases))
    {
        std::printf("fuzz: seed 0x%llx, %u cases (QEL_FUZZ_SEED, QEL_FUZZ_CASES)\n",
                    static_cast<unsigned long long>(m_seed), m_cases);
    }

    uint64_t seed() const { return m_seed; }
    uint32_t cases() const { return m_cases; }

    // Valid until the next call.
    const char* describe(uint32_t index)
    {
        std::snprintf(m_description, sizeof(m_description), "seed 0x%llx case %u",
                      static_cast<unsigned long long>(m_seed), index);
        return m_description;
    }

private:
    uint64_t m_seed;
    uint32_t m_cases;
    char m_description[64] = {};
};

} // namespace qel::test
