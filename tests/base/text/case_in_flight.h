#pragma once
// What the text fuzz loops add to the shared hostile-input tools: the case in flight is named
// when a fault ends the process (and before every case with QEL_FUZZ_TRACE=1), a hang ends it
// through the watchdog, and case texts are written escaped.

#include "support/hostile_input.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qel::test {

class CaseInFlight
{
public:
    CaseInFlight(const char* loop, uint64_t seed, DWORD hangMs) : m_watchdog(hangMs)
    {
        std::snprintf(m_loop, sizeof m_loop, "%s seed %llu", loop,
                      static_cast<unsigned long long>(seed));
        char trace[8] = {};
        m_trace =
            GetEnvironmentVariableA("QEL_FUZZ_TRACE", trace, sizeof trace) != 0 && trace[0] != '0';
        s_current = this;
        m_handler = AddVectoredExceptionHandler(1, &onException);
    }
    ~CaseInFlight()
    {
        RemoveVectoredExceptionHandler(m_handler);
        s_current = nullptr;
    }
    CaseInFlight(const CaseInFlight&) = delete;
    CaseInFlight& operator=(const CaseInFlight&) = delete;

    void begin(uint64_t index, const std::string& description)
    {
        std::snprintf(m_case, sizeof m_case, "%s, case %llu: %s\n", m_loop,
                      static_cast<unsigned long long>(index), description.c_str());
        if (m_trace) {
            std::fputs(m_case, stderr);
            std::fflush(stderr);
        }
        m_active = true;
        m_watchdog.begin(m_case);
    }
    void end()
    {
        m_watchdog.end();
        m_active = false;
    }
    const char* description() const { return m_case; }

private:
    // First chance: the process may still handle it; the line names the case either way.
    static LONG CALLBACK onException(EXCEPTION_POINTERS* info)
    {
        DWORD code = info->ExceptionRecord->ExceptionCode;
        CaseInFlight* self = s_current;
        if (self != nullptr && self->m_active &&
            (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_STACK_OVERFLOW ||
             code == EXCEPTION_ILLEGAL_INSTRUCTION || code == 0xC0000374)) {
            static const char kPrefix[] = "fuzz: fault (first chance) during ";
            HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
            DWORD written = 0;
            WriteFile(err, kPrefix, sizeof kPrefix - 1, &written, nullptr);
            WriteFile(err, self->m_case, static_cast<DWORD>(std::strlen(self->m_case)), &written,
                      nullptr);
            if (const char* replay = runningReplayCommand().load()) {
                static const char kReplay[] = "fuzz: replay with: ";
                WriteFile(err, kReplay, sizeof kReplay - 1, &written, nullptr);
                WriteFile(err, replay, static_cast<DWORD>(std::strlen(replay)), &written, nullptr);
                WriteFile(err, "\n", 1, &written, nullptr);
            }
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }

    static inline CaseInFlight* s_current = nullptr;
    CaseWatchdog m_watchdog;
    bool m_trace = false;
    volatile bool m_active = false;
    void* m_handler = nullptr;
    char m_loop[64] = {};
    char m_case[8192] = {};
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

// The first unit after a guarded area: room for count units ends there.
template <typename Unit> Unit* endingAtGuard(GuardedBytes& bytes, size_t count)
{
    return reinterpret_cast<Unit*>(bytes.place(nullptr, 0)) - count;
}

// Copies count units (a terminator included if it is to be there) to end at the guard page.
template <typename Unit> const Unit* atGuard(GuardedBytes& bytes, const Unit* units, size_t count)
{
    return reinterpret_cast<const Unit*>(bytes.place(units, count * sizeof(Unit)));
}

} // namespace qel::test
