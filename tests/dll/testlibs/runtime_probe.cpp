// A DLL built with the module's replacements for the C++ runtime's thread library calls
// (src/dll/runtime_threads.cpp), and the module's way of giving them back at unload: what its
// exports do exercises them through the runtime itself (exceptions thrown and caught on many
// threads at once) and directly (a statically initialised mutex).

#include "dll/runtime_threads.h"

#include <windows.h>

#include <pthread.h>

#include <cstdint>

namespace {

struct Thrown
{
    int value;
};

// Throws and catches, a second exception inside the first handler, rounds times.
int throwAndCatch(int rounds)
{
    int caught = 0;
    for (int round = 0; round < rounds; ++round) {
        try {
            throw Thrown{round};
        } catch (const Thrown& outer) {
            try {
                throw Thrown{outer.value + 1};
            } catch (const Thrown& inner) {
                if (inner.value == round + 1)
                    ++caught;
            }
        }
    }
    return caught;
}

struct Work
{
    HANDLE start;
    int rounds;
    int caught;
};

DWORD WINAPI worker(void* context)
{
    auto* work = static_cast<Work*>(context);
    WaitForSingleObject(work->start, INFINITE);
    work->caught = throwAndCatch(work->rounds);
    return 0;
}

pthread_mutex_t g_counterLock = PTHREAD_MUTEX_INITIALIZER;
int64_t g_counter = 0;

struct Counting
{
    HANDLE start;
    int rounds;
};

DWORD WINAPI countUnderLock(void* context)
{
    auto* counting = static_cast<Counting*>(context);
    WaitForSingleObject(counting->start, INFINITE);
    for (int i = 0; i < counting->rounds; ++i) {
        pthread_mutex_lock(&g_counterLock);
        // Read, yield now and then, write: lost updates show unless the lock holds.
        int64_t value = g_counter;
        if ((i & 63) == 0)
            SwitchToThread();
        g_counter = value + 1;
        pthread_mutex_unlock(&g_counterLock);
    }
    return 0;
}

template <typename Data> int runThreads(int count, DWORD (*routine)(void*), Data* data)
{
    HANDLE threads[64];
    if (count > 64)
        count = 64;
    for (int i = 0; i < count; ++i) {
        threads[i] = CreateThread(nullptr, 0, routine, &data[i], 0, nullptr);
        if (threads[i] == nullptr)
            return -1;
    }
    SetEvent(data[0].start);
    WaitForMultipleObjects(static_cast<DWORD>(count), threads, TRUE, INFINITE);
    for (int i = 0; i < count; ++i)
        CloseHandle(threads[i]);
    return 0;
}

} // namespace

extern "C" {

// Caught exceptions in all, from count threads that all start at once (their first exceptions
// meet the runtime's one-time set-up together).
int ProbeThrowOnThreads(int count, int rounds)
{
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Work work[64];
    for (Work& w : work)
        w = Work{start, rounds, 0};
    int status = runThreads(count, &worker, work);
    CloseHandle(start);
    if (status < 0)
        return -1;
    int caught = 0;
    for (int i = 0; i < count && i < 64; ++i)
        caught += work[i].caught;
    return caught;
}

// Exceptions on the calling thread, which keeps the runtime's data for it afterwards.
int ProbeThrowHere(int rounds)
{
    return throwAndCatch(rounds);
}

// The total count threads reach under the statically initialised mutex.
int64_t ProbeCountUnderLock(int count, int rounds)
{
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Counting counting[64];
    for (Counting& c : counting)
        c = Counting{start, rounds};
    g_counter = 0;
    int status = runThreads(count, &countUnderLock, counting);
    CloseHandle(start);
    return status < 0 ? -1 : g_counter;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr)
        qel::finishRuntimeThreads();
    return TRUE;
}

} // extern "C"
