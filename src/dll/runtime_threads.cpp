// The thread library calls that the C++ runtime of the posix-thread toolchain makes, answered with
// the system's own primitives. The runtime asks winpthreads for a mutex (its emergency exception
// memory, the per-thread data of exceptions), for run-once and for one thread key whose
// destructor frees a thread's exception data when the thread ends; linking winpthreads for these
// nine calls brings its whole thread implementation, about a tenth of the DLL. They keep that
// library's types: a mutex is a pointer-sized word (-1 when statically initialised), a run-once
// word a long, a key an unsigned index.
//
// - A mutex is a slim reader-writer lock in its word, taken exclusively.
// - Run-once is a three-state word: the first caller runs the function, later ones wait for it.
// - A key is a fiber-local slot whose callback is the key's destructor: the system calls it with
//   a thread's value when the thread ends, and for every thread when the slot is freed, which
//   the DLL does as it is unloaded (finishRuntimeThreads).

#include "dll/runtime_threads.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

constexpr intptr_t kStaticallyInitialised = -1;

enum : long
{
    kOnceNotRun = 0,
    kOnceRunning = 1,
    kOnceDone = 2,
};

// The runtime makes one key; a few more cost nothing.
constexpr int kMaxKeys = 8;
DWORD g_keys[kMaxKeys];
std::atomic<int> g_keyCount{0};

SRWLOCK* lockIn(intptr_t* mutex)
{
    // A statically initialised mutex is a free lock from its first use on.
    intptr_t expected = kStaticallyInitialised;
    __atomic_compare_exchange_n(mutex, &expected, intptr_t{0}, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    static_assert(sizeof(SRWLOCK) == sizeof(intptr_t));
    return reinterpret_cast<SRWLOCK*>(mutex);
}

} // namespace

extern "C" {

int pthread_mutex_init(intptr_t* mutex, const unsigned*)
{
    __atomic_store_n(mutex, intptr_t{0}, __ATOMIC_RELEASE);
    return 0;
}

int pthread_mutex_destroy(intptr_t*)
{
    return 0;
}

int pthread_mutex_lock(intptr_t* mutex)
{
    AcquireSRWLockExclusive(lockIn(mutex));
    return 0;
}

int pthread_mutex_unlock(intptr_t* mutex)
{
    ReleaseSRWLockExclusive(lockIn(mutex));
    return 0;
}

int pthread_once(long* once, void (*run)(void))
{
    long expected = kOnceNotRun;
    if (__atomic_compare_exchange_n(once, &expected, kOnceRunning, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        run();
        __atomic_store_n(once, kOnceDone, __ATOMIC_RELEASE);
        return 0;
    }
    while (__atomic_load_n(once, __ATOMIC_ACQUIRE) != kOnceDone)
        SwitchToThread();
    return 0;
}

int pthread_key_create(unsigned* key, void (*destructor)(void*))
{
    const int slot = g_keyCount.fetch_add(1, std::memory_order_acq_rel);
    if (slot >= kMaxKeys) {
        g_keyCount.fetch_sub(1, std::memory_order_acq_rel);
        return EAGAIN;
    }
    // The same calling convention: the destructor is the slot's callback as it is.
    const DWORD index = FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(destructor));
    g_keys[slot] = index;
    if (index == FLS_OUT_OF_INDEXES)
        return EAGAIN;
    *key = index;
    return 0;
}

void* pthread_getspecific(unsigned key)
{
    // The thread's last error is the caller's, as the library keeps it.
    const DWORD lastError = GetLastError();
    void* value = FlsGetValue(key);
    SetLastError(lastError);
    return value;
}

int pthread_setspecific(unsigned key, const void* value)
{
    return FlsSetValue(key, const_cast<void*>(value)) ? 0 : ENOMEM;
}

} // extern "C"

namespace qel {

void finishRuntimeThreads()
{
    const int count = g_keyCount.exchange(0, std::memory_order_acq_rel);
    for (int i = 0; i < count && i < kMaxKeys; ++i) {
        if (g_keys[i] != FLS_OUT_OF_INDEXES)
            FlsFree(g_keys[i]);
    }
}

} // namespace qel
