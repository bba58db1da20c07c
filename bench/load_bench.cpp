// The whole provider at rest and under a burst, each against the least a program could do:
//   idle_cost               a started provider left alone for 10 s: the process's CPU time and
//                           the worker's wake-ups (target: none), against a bare waiting thread;
//   start_to_first_document a plug-in object's start until its document reaches the stand-in
//                           dashboard, against one registry read and one Update call;
//   burst_converge          1000 writes of "ExePath" until the dashboard shows the last one,
//                           against a bare notify-and-read loop that sees the last value.

#include "support/bench.h"
#include "support/product_scratch.h"
#include "support/watch_support.h"

#include "appapi/app_api_binder.h"
#include "base/native/native_runtime.h"
#include "log/logger.h"
#include "plugin/service_factory.h"
#include "plugin/vpn_document.h"
#include "plugin/vpn_plugin.h"
#include "plugin/vpn_state_provider.h"
#include "vappapia/vappapia_client.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qel::bench {
namespace {

constexpr DWORD kIdleMs = 10000;
constexpr int kStarts = 200;
constexpr int kBurst = 1000;
constexpr int kBurstRounds = 5;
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

double processCpuNs()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    auto ticks = [](FILETIME t) {
        return static_cast<double>(static_cast<uint64_t>(t.dwHighDateTime) << 32 |
                                   t.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) * 100.0;
}

// The process's CPU time while this thread waits kIdleMs for nothing.
double idleCpuNs()
{
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const double before = processCpuNs();
    WaitForSingleObject(never, kIdleMs);
    const double spent = processCpuNs() - before;
    CloseHandle(never);
    return spent;
}

std::wstring documentFor(const std::wstring& path)
{
    WideString document;
    if (formatInstalledDocument(StringView(path.c_str()), document) < 0)
        return std::wstring();
    return std::wstring(document.text(), document.length());
}

// What every benchmark here shares: the scratch product, the stand-in dashboard the module
// shares, the overrides that point the provider at them.
struct Bench
{
    ProductScratch scratch{L"QelBenchLoad"};
    standin::AppApiStandIn dashboard;
    UpdateClock clock;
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
        dashboard.setObserver(&UpdateClock::observe, &clock);
    }
    ~Bench()
    {
        dashboard.setObserver(nullptr, nullptr);
        (void)setProductKeyPathForTesting(StringView());
        (void)setAppApiRegistrationForTesting(StringView());
        finishNativeRuntime();
    }
    // Makes the clock wait for this document; then await gives the time it arrived.
    void expect(const std::wstring& document)
    {
        ResetEvent(clock.delivered);
        clock.awaited = document.c_str();
    }
    bool await(double* at)
    {
        bool arrived = WaitForSingleObject(clock.delivered, kConvergeTimeoutMs) == WAIT_OBJECT_0;
        clock.awaited = nullptr;
        if (arrived && at != nullptr)
            *at = clock.deliveredAt;
        return arrived;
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

QEL_BENCH(startToFirstDocument)
{
    Bench bench;
    if (!bench.ready)
        return;
    bench.scratch.write(0);
    const std::wstring document = documentFor(bench.scratch.programs[0]);

    // The reference: a connection of its own, then per sample one registry read and one Update.
    auto initialize = reinterpret_cast<VAppApiInitializeFn>(
        reinterpret_cast<void*>(GetProcAddress(bench.dashboard.module(), "VAppApi_Initialize")));
    auto update = reinterpret_cast<VAppApiUpdateFn>(
        reinterpret_cast<void*>(GetProcAddress(bench.dashboard.module(), "VAppApi_Update")));
    auto terminate = reinterpret_cast<VAppApiTerminateFn>(
        reinterpret_cast<void*>(GetProcAddress(bench.dashboard.module(), "VAppApi_Terminate")));
    AppApiHandle handle = nullptr;
    if (initialize == nullptr || update == nullptr || terminate == nullptr ||
        initialize(&handle, L"VPN bench") < 0) {
        std::printf("start to first document: no connection of its own\n");
        return;
    }

    std::vector<double> ours;
    std::vector<double> bare;
    for (int i = 0; i < kStarts; ++i) {
        void* out = nullptr;
        if (getQelObject(PluginInterfaceId, &out) < 0)
            break;
        auto* plugin = static_cast<PluginInterface*>(out);
        bench.expect(document);
        double start = nowNs();
        QelStatus status = plugin->start();
        double at = 0;
        if (status >= 0 && bench.await(&at))
            ours.push_back(at - start);
        (void)plugin->stop();
        plugin->release();

        bench.expect(document);
        start = nowNs();
        HKEY key = nullptr;
        wchar_t value[MAX_PATH];
        DWORD size = sizeof(value);
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, bench.scratch.product.c_str(), 0,
                          KEY_QUERY_VALUE | kProductView, &key) == ERROR_SUCCESS) {
            RegQueryValueExW(key, L"ExePath", nullptr, nullptr, reinterpret_cast<BYTE*>(value),
                             &size);
            RegCloseKey(key);
        }
        if (update(handle, document.c_str()) >= 0 && bench.await(&at))
            bare.push_back(at - start);
    }
    (void)terminate(&handle);
    if (ours.size() != kStarts || bare.size() != kStarts)
        std::printf("start to first document: missed documents (ours %zu, bare %zu of %d)\n",
                    ours.size(), bare.size(), kStarts);
    report("start_to_first_document", percentile(ours, 0.5), percentile(bare, 0.5));
}

// A bare loop on the product key: armed, woken, armed again, the value read, done when it reads
// last. The time of that reading, or 0 when it never came.
double bareReadsLast(ProductScratch& scratch, const std::wstring& last,
                     const std::function<void()>& writeBurst)
{
    BareLoop loop;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, scratch.product.c_str(), 0,
                      KEY_NOTIFY | KEY_QUERY_VALUE | kProductView, &key) != ERROR_SUCCESS)
        return 0;
    loop.key = key;
    if (!loop.arm())
        return 0;
    std::thread reader([&] {
        HANDLE handles[2] = {loop.stop, loop.changed};
        wchar_t value[MAX_PATH];
        for (;;) {
            if (WaitForMultipleObjectsEx(2, handles, FALSE, kConvergeTimeoutMs, FALSE) !=
                WAIT_OBJECT_0 + 1)
                return;
            if (!loop.arm())
                return;
            DWORD size = sizeof(value);
            if (RegQueryValueExW(key, L"ExePath", nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
                last == value) {
                loop.deliveredAt = nowNs();
                SetEvent(loop.delivered);
                return;
            }
        }
    });
    writeBurst();
    double at = 0;
    if (WaitForSingleObject(loop.delivered, kConvergeTimeoutMs) == WAIT_OBJECT_0)
        at = loop.deliveredAt;
    SetEvent(loop.stop);
    reader.join();
    return at;
}

QEL_BENCH(burstConverge)
{
    Bench bench;
    if (!bench.ready)
        return;
    ProductScratch& scratch = bench.scratch;
    const std::wstring first = documentFor(scratch.programs[0]);
    const std::wstring last = documentFor(scratch.programs[2]);
    // 999 writes alternating between two programs, the last naming a third.
    auto burst = [&] {
        for (int i = 1; i < kBurst; ++i)
            scratch.write(i & 1);
        scratch.write(2);
    };
    scratch.write(0);
    auto* provider = new VpnStateProvider(nullptr, bench.factory);
    if (provider->constructionStatus() < 0 || provider->start() < 0) {
        std::printf("burst: the provider did not start\n");
        provider->destroy();
        return;
    }
    std::vector<double> ours;
    std::vector<double> bare;
    for (int round = 0; round < kBurstRounds; ++round) {
        // The bare loop alone on the machine: nothing of ours watches meanwhile.
        (void)provider->stopMonitoring();
        scratch.write(0);
        double start = 0;
        double at = bareReadsLast(scratch, scratch.programs[2], [&] {
            start = nowNs();
            burst();
        });
        if (at > 0)
            bare.push_back(at - start);

        // Then ours, from the first program shown (a refresh sends what is there).
        scratch.write(0);
        bench.expect(first);
        if (provider->refresh() < 0 || !bench.await(nullptr))
            break;
        bench.expect(last);
        start = nowNs();
        burst();
        if (bench.await(&at))
            ours.push_back(at - start);
    }
    provider->destroy();
    if (ours.size() != kBurstRounds || bare.size() != kBurstRounds)
        std::printf("burst: missed the last value (ours %zu, bare %zu of %d)\n", ours.size(),
                    bare.size(), kBurstRounds);
    report("burst_converge", percentile(ours, 0.5), percentile(bare, 0.5));
}

} // namespace
} // namespace qel::bench
