#pragma once
// Watchdog: ends the test process with a message when a scope is not left in time, so that a
// hang fails the run instead of stalling it. Generous limits only: it catches deadlocks, it
// measures nothing.

#include "support/fuzz_run.h"
#include "support/joining_thread.h"
#include "support/test_event.h"

#include <windows.h>

#include <cstdio>

namespace qel::test {

class Watchdog
{
public:
    Watchdog(const char* what, DWORD limitMs)
        : m_thread([this, what, limitMs] {
              if (m_done.wait(limitMs))
                  return;
              std::fprintf(stderr, "watchdog: %s did not finish within %lu ms\n", what,
                           static_cast<unsigned long>(limitMs));
              printRunningReplayCommand();
              std::fflush(stderr);
              TerminateProcess(GetCurrentProcess(), 3);
          })
    {
    }
    ~Watchdog()
    {
        m_done.set();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    // Made before the thread that waits on it.
    TestEvent m_done;
    JoiningThread m_thread;
};

} // namespace qel::test
