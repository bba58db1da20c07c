// A smoke comparison that keeps the harness honest: our spin lock against a critical section.

#include "base/native/spin_lock.h"
#include "support/bench.h"

QEL_BENCH(spinLockUncontended)
{
    qel::SpinLock lock;
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    double ours = qel::bench::measureNs(
        [&] {
            lock.acquire();
            lock.release();
        },
        1000000);
    double ref = qel::bench::measureNs(
        [&] {
            EnterCriticalSection(&section);
            LeaveCriticalSection(&section);
        },
        1000000);
    DeleteCriticalSection(&section);
    qel::bench::report("spin_lock_uncontended", ours, ref);
}
