// The whole provider at rest, against the least a program could do:
//   idle_cost  a started provider left alone for 10 s: the process's CPU time and the worker's
//              wake-ups (target: none), against a bare waiting thread.
// Start, change and burst figures against a hand-written watcher: host/start_bench.cpp.

#include "support/bench.h"
#include "support/product_scratch.h"
#include "support/watch_support.h"

#include "appapi/app_api_binder.h"
#include "base/native/native_runtime.h"
#include "log/logger.h"
#include "plugin/service_factory.h"
#include "plugin/vpn_state_provider.h"
#include "vappapia/vappapia_client.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <thread>

namespace qel::bench {
namespace {

constexpr DWORD kIdleMs = 10000;
constexpr DWORD kConvergeTimeoutMs = 60000;

// Counts the records written on threads other than the one that made it (the worker's), and
// among them the worker's "about to wait" record.
class CountingLogger final : public Logger
{
public:
    CountingLogger() : Logger(static_cast<int32_t>(LogLevel::Trace), 0) {}

    QelStatus reservedSlot0() override { return 0; }
    QelStatus reservedSlot1() override { return 0; }
    QelStatus reservedSlot2() override { return 0; }
    QelStatus writeRecord(int32_t, int32_t, const wchar_t* sourceId, int32_t recordNumber,
                          int32_t, int32_t, int32_t, int32_t, va_list*) override
    {
        note(sourceId, recordNumber);
        return 0;
    }
    QelStatus reservedSlot4() override { return 0; }
    QelStatus reservedSlot5() override { return 0; }
    QelStatus reservedSlot6() override { return 0; }
    QelStatus writeRecordWithRevisionText(int32_t, int32_t, const wchar_t* sourceId,
                                          int32_t recordNumber, int32_t, const wchar_t*, int32_t,
                                          int32_t, va_list*) override
    {
        note(sourceId, recordNumber);
        return 0;
    }

    void reset()
    {
        workerRecords = 0;
        workerWaits = 0;
    }

    std::atomic<uint64_t> workerRecords{0};
    std::atomic<uint64_t> workerWaits{0};

private:
    void note(const wchar_t* sourceId, int32_t recordNumber)
    {
        if (GetCurrentThreadId() == m_owner)
            return;
        ++workerRecords;
        if (recordNumber == 355 && std::wcscmp(sourceId, SourceId::kRegistryKeyWatcher) == 0)
            ++workerWaits;
    }

    DWORD m_owner = GetCurrentThreadId();
};

// The process's CPU time while this thread waits kIdleMs for nothing.
double idleCpuNs()
{
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const double before = processTimesNs();
    WaitForSingleObject(never, kIdleMs);
    const double spent = processTimesNs() - before;
    CloseHandle(never);
    return spent;
}

// The scratch product, the stand-in dashboard the module shares, the overrides that point the
// provider at them.
struct Bench
{
    ProductScratch scratch{L"QelBenchLoad"};
    standin::AppApiStandIn dashboard;
    ServiceFactory* factory = nullptr;
    bool ready = false;

    Bench()
    {
        if (!canStartWorkers())
            return;
        ready = dashboard.load(standin::appApiPath()) && acquireServiceFactory(&factory) >= 0 &&
                setProductKeyPathForTesting(StringView(scratch.product.c_str())) >= 0 &&
                setAppApiRegistrationForTesting(StringView(scratch.registration.c_str())) >= 0;
        if (!ready)
            std::printf("load benchmarks: no stand-in dashboard or scratch keys\n");
    }
    ~Bench()
    {
        (void)setProductKeyPathForTesting(StringView());
        (void)setAppApiRegistrationForTesting(StringView());
        finishNativeRuntime();
    }
};

QEL_BENCH(idleCost)
{
    Bench bench;
    if (!bench.ready)
        return;
    CountingLogger logger;
    bench.scratch.write(0);
    auto* provider = new VpnStateProvider(&logger, bench.factory);
    if (provider->constructionStatus() < 0 || provider->start() < 0 || provider->refresh() < 0) {
        std::printf("idle cost: the provider did not start\n");
        provider->destroy();
        return;
    }
    // The worker's first wait is what starting costs, not idling.
    const ULONGLONG settle = GetTickCount64();
    while (logger.workerWaits.load() == 0 && GetTickCount64() - settle < kConvergeTimeoutMs)
        Sleep(10);
    Sleep(200);
    logger.reset();
    const double ours = idleCpuNs();
    const uint64_t wakeUps = logger.workerWaits.load();
    const uint64_t records = logger.workerRecords.load();
    provider->destroy();

    // The same wait with a bare thread blocked on an event instead of the worker.
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread bare([&] { WaitForSingleObject(never, INFINITE); });
    Sleep(200);
    const double reference = idleCpuNs();
    SetEvent(never);
    bare.join();
    CloseHandle(never);

    std::printf("IDLE worker wake-ups %llu, worker records %llu, process CPU %.3f ms in %lu s "
                "(target: no wake-up)\n",
                static_cast<unsigned long long>(wakeUps),
                static_cast<unsigned long long>(records), ours / 1e6,
                static_cast<unsigned long>(kIdleMs / 1000));
    report("idle_cost", ours, reference);
}

} // namespace
} // namespace qel::bench
