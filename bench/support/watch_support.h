#pragma once
// Shared by the benchmarks of change latency: whether worker threads can run here, the reference
// loop (a bare native notify-and-wait loop on one key that re-arms and time-stamps each change).

#include "support/bench.h"

#include "base/native/native_runtime.h"
#include "nt/nt_notify.h"
#include "nt/nt_sync.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace qel::bench {

// Starts the native runtime; false (with a line saying why) where worker threads cannot run.
inline bool canStartWorkers()
{
    if (initNativeRuntime() < 0)
        return false;
    bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (wine && !osVersion().isWindows8OrLater()) {
        std::printf("watch benchmarks need a Windows 8+ prefix under Wine\n");
        return false;
    }
    return true;
}

// Open key (KEY_NOTIFY), arm, then run on a thread of its own until stop is set.
struct BareLoop
{
    HANDLE key = nullptr;
    HANDLE changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE delivered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<double> deliveredAt{0};
    nt::IoStatusBlock io = {};

    bool arm()
    {
        return nt::ZwNotifyChangeKey(key, changed, nullptr, nullptr, &io, nt::kRegNotifyAll, FALSE,
                                     nullptr, 0, TRUE) >= 0;
    }
    void run()
    {
        HANDLE handles[2] = {stop, changed};
        for (;;) {
            if (WaitForMultipleObjectsEx(2, handles, FALSE, INFINITE, FALSE) != WAIT_OBJECT_0 + 1)
                return;
            // Re-armed before it reports, as the watcher does, so no change is lost between.
            if (!arm())
                return;
            deliveredAt = nowNs();
            SetEvent(delivered);
        }
    }
    ~BareLoop()
    {
        if (key != nullptr)
            nt::ZwClose(key);
        CloseHandle(changed);
        CloseHandle(stop);
        CloseHandle(delivered);
    }
};

// The bare loop on key (a KEY_NOTIFY handle it takes over), timing count changes.
template <typename Write> std::vector<double> measureBareLoop(HKEY key, int count, Write write)
{
    BareLoop loop;
    loop.key = key;
    if (key == nullptr || !loop.arm())
        return {};
    std::thread waiter([&] { loop.run(); });
    std::vector<double> samples = timeDeliveries(count, loop.delivered, loop.deliveredAt, write);
    SetEvent(loop.stop);
    waiter.join();
    return samples;
}

} // namespace qel::bench
