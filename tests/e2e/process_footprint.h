#pragma once
// What a process holds of the system at one moment: open handles, heap bytes in use (a walk of
// every heap of the process, each locked while it is walked) and threads. Leak checks compare
// two of them taken while nothing else runs.

#include "e2e/process_threads.h"
#include "support/handle_count.h"

#include <windows.h>

#include <cstddef>
#include <sstream>
#include <string>

namespace qel::test {

struct HeapUse
{
    size_t bytes = 0;
    size_t blocks = 0;
};

inline HeapUse heapInUse()
{
    HeapUse use;
    HANDLE heaps[256];
    DWORD count = GetProcessHeaps(256, heaps);
    if (count > 256)
        count = 256;
    for (DWORD i = 0; i < count; ++i) {
        if (!HeapLock(heaps[i]))
            continue;
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[i], &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
                use.bytes += entry.cbData;
                ++use.blocks;
            }
        }
        HeapUnlock(heaps[i]);
    }
    return use;
}

struct Footprint
{
    ULONG handles = 0;
    HeapUse heap;
    size_t threads = 0;

    static Footprint now()
    {
        Footprint footprint;
        footprint.handles = openHandleCount();
        footprint.heap = heapInUse();
        footprint.threads = processThreads().size();
        return footprint;
    }
};

// "handles +2, heap bytes -16 (blocks +0), threads +0" from before to after.
inline std::string footprintChange(const Footprint& before, const Footprint& after)
{
    std::ostringstream text;
    text << "handles " << std::showpos
         << static_cast<long long>(after.handles) - static_cast<long long>(before.handles)
         << ", heap bytes "
         << static_cast<long long>(after.heap.bytes) - static_cast<long long>(before.heap.bytes)
         << " (blocks "
         << static_cast<long long>(after.heap.blocks) - static_cast<long long>(before.heap.blocks)
         << "), threads "
         << static_cast<long long>(after.threads) - static_cast<long long>(before.threads);
    return text.str();
}

} // namespace qel::test
