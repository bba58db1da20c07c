#pragma once
// TestEvent: the one event of the tests, for one thread to tell another that something
// happened. Every wait is bounded (kEventWaitMs unless told otherwise: generous, only a hang
// comes near it), so a thread that waits on one ends even when the test that should have set it
// failed first, and a JoiningThread can always be joined.

#include <windows.h>

namespace qel::test {

constexpr DWORD kEventWaitMs = 30000;

class TestEvent
{
public:
    enum class Reset
    {
        Manual, // stays set until reset
        Auto,   // one successful wait takes it back
    };

    explicit TestEvent(Reset reset = Reset::Manual)
        : m_handle(CreateEventW(nullptr, reset == Reset::Manual, FALSE, nullptr))
    {
    }
    ~TestEvent()
    {
        if (m_handle != nullptr)
            CloseHandle(m_handle);
    }
    TestEvent(const TestEvent&) = delete;
    TestEvent& operator=(const TestEvent&) = delete;

    void set() const { SetEvent(m_handle); }
    void reset() const { ResetEvent(m_handle); }
    // True when the event was set within ms.
    bool wait(DWORD ms = kEventWaitMs) const
    {
        return m_handle != nullptr && WaitForSingleObject(m_handle, ms) == WAIT_OBJECT_0;
    }
    HANDLE handle() const { return m_handle; }

private:
    HANDLE m_handle;
};

} // namespace qel::test
