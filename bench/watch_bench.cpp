// Registry watch: latency from a value write on another thread to the listener, against a bare
// native notify-and-wait loop on the same key in the same run; and the cost of an idle watch.

#include "support/watch_support.h"
#include "support/bench.h"

#include "base/native/native_runtime.h"
#include "base/registry/registry_roots.h"
#include "nt/nt_thread.h"
#include "plugin/registry_key_watcher.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace qel::bench {
namespace {

constexpr int kChanges = 2000;
// Alternating rounds, so both loops see the same machine state.
constexpr int kRounds = 10;
// 2000 / 10 = 200 changes a round. The division must stay exact, because notifyLatency compares
// the summed samples with kChanges.
constexpr int kChangesPerRound = kChanges / kRounds;
constexpr int32_t kDefaultView = kViewDefault;

// A key of this run's own: process id and tick count in the name keep concurrent runs from waking
// each other's watches.
struct ScratchKey
{
    std::wstring path;
    HKEY key = nullptr;

    explicit ScratchKey(const wchar_t* stem)
    {
        wchar_t name[96];
        std::swprintf(name, 96, L"Software\\%ls-%lu-%llu", stem, GetCurrentProcessId(),
                      static_cast<unsigned long long>(GetTickCount64()));
        path = name;
        RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr);
    }
    ~ScratchKey()
    {
        if (key != nullptr)
            RegCloseKey(key);
        RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
    }
    // Wine reports no change for a write of the data already there: every write differs.
    void write(uint32_t counter)
    {
        RegSetValueExW(key, L"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&counter),
                       sizeof(counter));
    }
};

// Every callback ends in note(), so a reopened, lost or stopped key counts as a delivery just as a
// change does.
class TimingListener : public RegistryWatchListener
{
public:
    // Auto-reset: one wait consumes one signal, and signals raised before the wait merge into one.
    HANDLE delivered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<double> deliveredAt{0};
    std::atomic<int> calls{0};

    ~TimingListener() { CloseHandle(delivered); }
    QelStatus onKeyChanged(RegistryKeyReader*) override { return note(); }
    QelStatus onKeyReopened(RegistryKeyReader*) override { return note(); }
    QelStatus onKeyLost() override { return note(); }
    QelStatus onWatchStopped(QelStatus) override { return note(); }

private:
    QelStatus note()
    {
        // Stored before the event is set, so the thread it wakes reads this delivery's time and
        // its own wake-up is not part of the latency.
        deliveredAt = nowNs();
        ++calls;
        SetEvent(delivered);
        return 0;
    }
};

std::vector<double> measureBare(ScratchKey& scratch)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, scratch.path.c_str(), 0, KEY_NOTIFY, &key) !=
        ERROR_SUCCESS)
        return {};
    // measureBareLoop takes over the handle, so it is not closed here. Counters run from 0x10000
    // to 0x100C7 and the watcher's from 0x20000 to 0x200C7, so the first write after a switch
    // between the loops also changes the data.
    return measureBareLoop(key, kChangesPerRound, [&](int i) {
        scratch.write(0x10000u + static_cast<uint32_t>(i));
    });
}

// Builds a new watcher for each round and tears it down again, so no watch of ours is active while
// the bare loop is timed. If a step before the writes fails, the result is empty and notifyLatency
// reports the shortfall.
std::vector<double> measureWatcher(ScratchKey& scratch)
{
    std::vector<double> samples;
    RegistryKeyWatcher* watcher = nullptr;
    if (RegistryKeyWatcher::create(nullptr, nullptr, &watcher) < 0)
        return samples;
    TimingListener listener;
    CountedRef<ListenerRegistration> registration;
    if (watcher->addListener(&listener, registration.put()) >= 0 &&
        watcher->start(kHkeyCurrentUser, StringView(scratch.path.c_str()), &kDefaultView, 0) >= 0) {
        // Each write waits for its delivery before the next one starts, so changes cannot merge. A
        // delivery that times out ends the round with the samples taken so far.
        samples = timeDeliveries(kChangesPerRound, listener.delivered, listener.deliveredAt,
                                 [&](int i) { scratch.write(0x20000u + static_cast<uint32_t>(i)); });
        (void)watcher->stop();
    }
    // The listener lives on this stack frame, so its registration is given up while both the
    // listener and the watcher still exist.
    registration.reset();
    watcher->release();
    return samples;
}

QEL_BENCH(notifyLatency)
{
    if (!canStartWorkers())
        return;
    ScratchKey scratch(L"QelBenchNotify");
    std::vector<double> ours;
    std::vector<double> bare;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<double> b = measureBare(scratch);
        std::vector<double> o = measureWatcher(scratch);
        bare.insert(bare.end(), b.begin(), b.end());
        ours.insert(ours.end(), o.begin(), o.end());
    }
    // A shortfall is only printed; the percentiles below then cover the samples that did arrive,
    // or are 0 if there are none.
    if (ours.size() != static_cast<size_t>(kChanges) ||
        bare.size() != static_cast<size_t>(kChanges))
        std::printf("notify latency: missed deliveries (ours %zu, bare %zu of %d)\n", ours.size(),
                    bare.size(), kChanges);
    // With all 2000 samples, p50 takes sorted index 0.50 * 1999 + 0.5 = 1000, and p99 takes index
    // 1979 (1979.51 cut down).
    report("notify_latency_p50", percentile(ours, 0.50), percentile(bare, 0.50));
    report("notify_latency_p99", percentile(ours, 0.99), percentile(bare, 0.99));
    finishNativeRuntime();
}

QEL_BENCH(watchIdleCost)
{
    if (!canStartWorkers())
        return;
    ScratchKey scratch(L"QelBenchIdle");
    RegistryKeyWatcher* watcher = nullptr;
    if (RegistryKeyWatcher::create(nullptr, nullptr, &watcher) < 0)
        return;
    TimingListener listener;
    CountedRef<ListenerRegistration> registration;
    if (watcher->addListener(&listener, registration.put()) >= 0 &&
        watcher->start(kHkeyCurrentUser, StringView(scratch.path.c_str()), &kDefaultView, 0) >= 0) {
        // Only the worker's times are queried, so the limited query right is enough.
        HANDLE thread =
            OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, watcher->workerThreadId());
        nt::KernelUserTimes before = {};
        nt::KernelUserTimes after = {};
        if (thread != nullptr)
            nt::ZwQueryInformationThread(thread, nt::ThreadTimes, &before, sizeof(before), nullptr);
        // Nothing writes to the scratch key during this sleep, so CPU time or listener calls seen
        // here are the cost of waiting alone.
        Sleep(10000);
        if (thread != nullptr) {
            // Read before stop(), which keeps the work of shutting the watch down out of the
            // figure.
            nt::ZwQueryInformationThread(thread, nt::ThreadTimes, &after, sizeof(after), nullptr);
            CloseHandle(thread);
        }
        // Thread times count units of 100 ns: 3 more kernel units and 2 more user units give 5 *
        // 100 = 500 ns.
        double cpuNs =
            static_cast<double>((after.KernelTime.QuadPart - before.KernelTime.QuadPart) +
                                (after.UserTime.QuadPart - before.UserTime.QuadPart)) *
            100.0;
        std::printf("BENCH watch_idle_10s worker_cpu_ns=%.0f kernel_100ns=%lld user_100ns=%lld "
                    "listener_wakeups=%d context_switches=unavailable\n",
                    cpuNs,
                    static_cast<long long>(after.KernelTime.QuadPart - before.KernelTime.QuadPart),
                    static_cast<long long>(after.UserTime.QuadPart - before.UserTime.QuadPart),
                    listener.calls.load());
        std::fflush(stdout);
        (void)watcher->stop();
    }
    registration.reset();
    watcher->release();
    finishNativeRuntime();
}

} // namespace
} // namespace qel::bench
