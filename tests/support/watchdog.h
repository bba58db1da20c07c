#pragma once
// Watchdog: ends the test process with a message when a scope is not left in time, so that a
// hang fails the run instead of stalling it. Generous limits only: it catches deadlocks, it
// measures nothing.

#include "support/fuzz_run.h"

#include <windows.h>

#include <cstdio>

namespace qel::test {

class Watchdog
{
public:
    Watchdog(const char* what, DWORD limitMs) : m_what(what), m_limitMs(limitMs)
    {
        m_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_thread = CreateThread(nullptr, 0, &Watchdog::run, this, 0, nullptr);
    }
    ~Watchdog()
    {
        SetEvent(m_done);
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
        CloseHandle(m_done);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    static DWORD WINAPI run(void* context)
    {
        auto* self = static_cast<Watchdog*>(context);
        if (WaitForSingleObject(self->m_done, self->m_limitMs) == WAIT_TIMEOUT) {
            std::fprintf(stderr, "watchdog: %s did not finish within %lu ms\n", self->m_what,
                         static_cast<unsigned long>(self->m_limitMs));
            printRunningReplayCommand();
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
        return 0;
    }

    const char* m_what;
    DWORD m_limitMs;
    HANDLE m_done = nullptr;
    HANDLE m_thread = nullptr;
};

} // namespace qel::test
