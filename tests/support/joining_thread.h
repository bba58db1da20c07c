#pragma once
// JoiningThread: the one thread of the tests. It starts at once and is joined by join() or, at
// the latest, by its destruction, so an assertion that returns early neither ends the program
// (as a joinable std::thread would) nor leaves a thread running on the test's locals. Bodies
// wait only with bounds (TestEvent::wait), so the join at an early return ends too.

#include <windows.h>

#include <functional>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qel::test {

class JoiningThread
{
public:
    JoiningThread() = default;
    // As std::thread: args are copied (std::ref passes a reference) and given to body.
    template <typename Body, typename... Args> explicit JoiningThread(Body&& body, Args&&... args)
    {
        auto* run = new std::function<void()>(
            [call = std::decay_t<Body>(std::forward<Body>(body)),
             bound = std::make_tuple(std::forward<Args>(args)...)]() mutable {
                std::apply(call, bound);
            });
        m_handle = CreateThread(nullptr, 0, &JoiningThread::entry, run, 0, &m_id);
        if (m_handle == nullptr)
            delete run;
    }
    ~JoiningThread() { join(); }
    JoiningThread(const JoiningThread&) = delete;
    JoiningThread& operator=(const JoiningThread&) = delete;
    JoiningThread(JoiningThread&& other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr)), m_id(std::exchange(other.m_id, 0))
    {
    }
    JoiningThread& operator=(JoiningThread&& other) noexcept
    {
        if (this != &other) {
            join();
            m_handle = std::exchange(other.m_handle, nullptr);
            m_id = std::exchange(other.m_id, 0);
        }
        return *this;
    }

    // False when the thread could not be created (the body never runs).
    bool started() const { return m_handle != nullptr; }
    bool joinable() const { return m_handle != nullptr; }
    HANDLE handle() const { return m_handle; }
    DWORD id() const { return m_id; }

    // Waits for the body to return; nothing when it was joined already.
    void join()
    {
        if (m_handle == nullptr)
            return;
        WaitForSingleObject(m_handle, INFINITE);
        CloseHandle(m_handle);
        m_handle = nullptr;
    }

private:
    static DWORD WINAPI entry(void* context)
    {
        auto* run = static_cast<std::function<void()>*>(context);
        (*run)();
        delete run;
        return 0;
    }

    HANDLE m_handle = nullptr;
    DWORD m_id = 0;
};

} // namespace qel::test
