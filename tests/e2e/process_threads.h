#pragma once
// The threads of this process as the system lists them, and where each one started: enough to
// tell whether a module left a thread of its own behind.

#include "nt/nt_thread.h"

#include <windows.h>

#include <tlhelp32.h>

#include <cstdint>
#include <set>

namespace qel::test {

inline std::set<DWORD> processThreads()
{
    std::set<DWORD> threads;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return threads;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            threads.insert(entry.th32ThreadID);
    CloseHandle(snapshot);
    return threads;
}

// The address range an image occupies in this process.
struct ImageRange
{
    uintptr_t begin = 0;
    uintptr_t end = 0;

    bool contains(uintptr_t address) const { return address >= begin && address < end; }
};

inline ImageRange imageRange(HMODULE module)
{
    auto base = reinterpret_cast<const BYTE*>(module);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto headers = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    uintptr_t begin = reinterpret_cast<uintptr_t>(base);
    return ImageRange{begin, begin + headers->OptionalHeader.SizeOfImage};
}

// The start routine of a thread of this process; 0 when it cannot be read.
inline uintptr_t threadStartAddress(DWORD threadId)
{
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
    if (thread == nullptr)
        return 0;
    void* start = nullptr;
    nt::NtStatus status = nt::ZwQueryInformationThread(
        thread, nt::ThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr);
    CloseHandle(thread);
    return status == 0 ? reinterpret_cast<uintptr_t>(start) : 0;
}

// Threads of this process that started inside range.
inline std::set<DWORD> threadsStartedIn(const ImageRange& range)
{
    std::set<DWORD> found;
    for (DWORD id : processThreads())
        if (range.contains(threadStartAddress(id)))
            found.insert(id);
    return found;
}

} // namespace qel::test
