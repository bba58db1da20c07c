#pragma once
// Tools for feeding hostile bytes to parsers: bytes placed right in front of an inaccessible
// page (a read past them faults at once), a watchdog that ends the process when one case
// hangs, a check of every heap after a case, and a seeded generator so that a failing case can
// be replayed from the seed its run prints (support/fuzz_run.h).

#include "support/fuzz_run.h"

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
                printRunningReplayCommand();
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

} // namespace qel::test
