#pragma once
// Pieces of the seeded fuzz loops: a small seeded generator, buffers that end at an inaccessible
// page, a watchdog that ends the process when one case hangs, a report of the case in flight
// when a fault ends it, and a check of every heap of the process.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qel::test {

// The number in an environment variable, or fallback when it is not set.
inline uint64_t environmentNumber(const char* name, uint64_t fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == 0)
        return fallback;
    return std::strtoull(text, nullptr, 0);
}

class Random
{
public:
    explicit Random(uint64_t seed) : m_state(seed) {}

    uint64_t next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. n - 1 (0 for n = 0).
    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
    bool percent(unsigned chance) { return below(100) < chance; }
    template <typename T, size_t N> const T& pick(const T (&items)[N]) { return items[below(N)]; }

private:
    uint64_t m_state;
};

// Read-write pages followed by one inaccessible page: what is placed at the edge ends exactly
// where reading on faults.
class GuardedPages
{
public:
    explicit GuardedPages(size_t usableBytes)
    {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        m_page = info.dwPageSize;
        m_usable = (usableBytes + m_page - 1) / m_page * m_page;
        m_base = static_cast<uint8_t*>(
            VirtualAlloc(nullptr, m_usable + m_page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        if (m_base == nullptr || !VirtualProtect(m_base + m_usable, m_page, PAGE_NOACCESS, &old))
            std::abort();
    }
    ~GuardedPages() { VirtualFree(m_base, 0, MEM_RELEASE); }
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;

    size_t usable() const { return m_usable; }
    uint8_t* edge() const { return m_base + m_usable; }
    bool guards(uintptr_t address) const
    {
        auto first = reinterpret_cast<uintptr_t>(edge());
        return address >= first && address < first + m_page;
    }
    // Copies count units so that the last one ends at the edge; null when they do not fit.
    template <typename Unit> Unit* atEdge(const Unit* units, size_t count)
    {
        if (count * sizeof(Unit) > m_usable)
            return nullptr;
        Unit* first = reinterpret_cast<Unit*>(edge()) - count;
        if (count != 0)
            std::memcpy(first, units, count * sizeof(Unit));
        return first;
    }

private:
    uint8_t* m_base = nullptr;
    size_t m_usable = 0;
    size_t m_page = 0;
};

// Every heap of the process passes the system's own validation.
inline bool heapsAreValid()
{
    HANDLE heaps[128];
    DWORD count = GetProcessHeaps(128, heaps);
    for (DWORD i = 0; i < count && i < 128; ++i) {
        if (!HeapValidate(heaps[i], 0, nullptr))
            return false;
    }
    return true;
}

// Names the case in flight. A case that runs longer than hangSeconds ends the process with
// exit code 3 after writing its description; a fault writes it before the process dies of it.
// QEL_FUZZ_TRACE=1 writes every case before it runs.
class CaseWatch
{
public:
    CaseWatch(const char* loop, uint64_t seed, unsigned hangSeconds)
        : m_hangMs(hangSeconds * 1000ull), m_trace(environmentNumber("QEL_FUZZ_TRACE", 0) != 0)
    {
        std::snprintf(m_loop, sizeof m_loop, "%s seed %llu", loop,
                      static_cast<unsigned long long>(seed));
        s_current = this;
        m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_handler = AddVectoredExceptionHandler(1, &onException);
        m_thread = CreateThread(nullptr, 0, &watch, this, 0, nullptr);
    }
    ~CaseWatch()
    {
        SetEvent(m_stop);
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
        CloseHandle(m_stop);
        RemoveVectoredExceptionHandler(m_handler);
        s_current = nullptr;
    }
    CaseWatch(const CaseWatch&) = delete;
    CaseWatch& operator=(const CaseWatch&) = delete;

    void begin(uint64_t index, const std::string& description)
    {
        m_active.store(false);
        std::snprintf(m_case, sizeof m_case, "%s, case %llu: %s\n", m_loop,
                      static_cast<unsigned long long>(index), description.c_str());
        if (m_trace) {
            std::fputs(m_case, stderr);
            std::fflush(stderr);
        }
        m_started.store(GetTickCount64());
        m_sequence.fetch_add(1);
        m_active.store(true);
    }
    void end() { m_active.store(false); }
    const char* description() const { return m_case; }

private:
    static void report(const char* what)
    {
        HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
        DWORD written = 0;
        WriteFile(err, what, static_cast<DWORD>(std::strlen(what)), &written, nullptr);
        if (s_current != nullptr)
            WriteFile(err, s_current->m_case, static_cast<DWORD>(std::strlen(s_current->m_case)),
                      &written, nullptr);
    }
    static LONG CALLBACK onException(EXCEPTION_POINTERS* info)
    {
        DWORD code = info->ExceptionRecord->ExceptionCode;
        if (s_current != nullptr && s_current->m_active.load() &&
            (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_STACK_OVERFLOW ||
             code == EXCEPTION_ILLEGAL_INSTRUCTION || code == 0xC0000374))
            report("fuzz: fault (first chance) during ");
        return EXCEPTION_CONTINUE_SEARCH;
    }
    static DWORD WINAPI watch(void* parameter)
    {
        auto* self = static_cast<CaseWatch*>(parameter);
        while (WaitForSingleObject(self->m_stop, 250) == WAIT_TIMEOUT) {
            // The start is read before the clock, so a case begun in between is never late.
            uint64_t sequence = self->m_sequence.load();
            uint64_t started = self->m_started.load();
            uint64_t now = GetTickCount64();
            if (self->m_active.load() && now > started && now - started > self->m_hangMs &&
                self->m_sequence.load() == sequence) {
                report("fuzz: hang during ");
                TerminateProcess(GetCurrentProcess(), 3);
            }
        }
        return 0;
    }

    static inline CaseWatch* s_current = nullptr;
    uint64_t m_hangMs;
    bool m_trace;
    char m_loop[64] = {};
    char m_case[8192] = {};
    std::atomic<bool> m_active{false};
    std::atomic<uint64_t> m_started{0};
    std::atomic<uint64_t> m_sequence{0};
    HANDLE m_stop = nullptr;
    HANDLE m_thread = nullptr;
    void* m_handler = nullptr;
};

// Printable ASCII for a case description; other units as \x{...}.
inline std::string escaped(const wchar_t* text, size_t count)
{
    std::string out;
    char unit[16];
    for (size_t i = 0; i < count && out.size() < 2000; ++i) {
        if (text[i] >= 0x20 && text[i] < 0x7F && text[i] != L'\\') {
            out += static_cast<char>(text[i]);
        } else {
            std::snprintf(unit, sizeof unit, "\\x{%X}", static_cast<unsigned>(text[i]));
            out += unit;
        }
    }
    return out;
}

inline std::string escaped(const char* text, size_t count)
{
    std::string out;
    char unit[8];
    for (size_t i = 0; i < count && out.size() < 2000; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            std::snprintf(unit, sizeof unit, "\\x%02X", byte);
            out += unit;
        }
    }
    return out;
}

} // namespace qel::test
