// The module's whole path: from a write of "ExePath" to the stand-in dashboard's VAppApi_Update
// (worker wake-up, re-arm, reader, value read, existence test, document, Update), against a bare
// native notify-and-wait loop on the same key in the same run.

#include "support/bench.h"
#include "support/watch_support.h"

#include "appapi/app_api_binder.h"
#include "base/native/native_runtime.h"
#include "plugin/service_factory.h"
#include "plugin/vpn_state_provider.h"
#include "vappapia/vappapia_client.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace qel::bench {
namespace {

constexpr int kChanges = 1000;
// Alternating rounds, so both loops see the same machine state.
constexpr int kRounds = 10;
constexpr int kChangesPerRound = kChanges / kRounds;
static_assert(kChangesPerRound % 2 == 0);
constexpr REGSAM kProductView = KEY_WOW64_32KEY;

// A product key, an app-API registration and two program files of the benchmark's own, removed
// afterwards.
struct Scratch
{
    std::wstring root;
    std::wstring product;
    std::wstring registration;
    std::wstring folder;
    std::wstring programs[2];
    HKEY key = nullptr;

    Scratch()
    {
        wchar_t name[96];
        std::swprintf(name, 96, L"SOFTWARE\\QelBenchPlugin-%lu-%llu", GetCurrentProcessId(),
                      static_cast<unsigned long long>(GetTickCount64()));
        root = name;
        product = root + L"\\QEL Tavelin";
        registration = root + L"\\Vor";
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, product.c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS | kProductView, nullptr, &key, nullptr);
        HKEY vor = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, registration.c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &vor, nullptr);
        const std::wstring library = standin::appApiPath();
        RegSetValueExW(vor, L"AppApi1_x64", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(library.c_str()),
                       static_cast<DWORD>((library.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(vor);

        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        folder = std::wstring(temp) + (name + 9);
        CreateDirectoryW(folder.c_str(), nullptr);
        for (int i = 0; i < 2; ++i) {
            programs[i] = folder + L"\\gui" + std::to_wstring(i) + L".exe";
            CloseHandle(CreateFileW(programs[i].c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        }
    }
    ~Scratch()
    {
        if (key != nullptr)
            RegCloseKey(key);
        for (REGSAM view : {kProductView, static_cast<REGSAM>(KEY_WOW64_64KEY)}) {
            HKEY top = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, root.c_str(), 0, KEY_ALL_ACCESS | view, &top) ==
                ERROR_SUCCESS) {
                RegDeleteTreeW(top, nullptr);
                RegCloseKey(top);
                RegDeleteKeyExW(HKEY_LOCAL_MACHINE, root.c_str(), view, 0);
            }
        }
        for (const std::wstring& program : programs)
            DeleteFileW(program.c_str());
        RemoveDirectoryW(folder.c_str());
    }
    void write(int i)
    {
        const std::wstring& path = programs[i & 1];
        RegSetValueExW(key, L"ExePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                       static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    }
};

// The time each Update reached the stand-in (its entry stamp, so the stand-in's own journal work
// is not counted), on the clock of nowNs.
struct UpdateClock
{
    HANDLE delivered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<double> deliveredAt{0};
    double nsPerTick = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return 1e9 / static_cast<double>(frequency.QuadPart);
    }();

    ~UpdateClock() { CloseHandle(delivered); }
    static void observe(const StandInCall* call, const wchar_t*, void* context)
    {
        if (call->function != StandInUpdate)
            return;
        auto* self = static_cast<UpdateClock*>(context);
        self->deliveredAt = static_cast<double>(call->time) * self->nsPerTick;
        SetEvent(self->delivered);
    }
};

std::vector<double> measureBare(Scratch& scratch)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, scratch.product.c_str(), 0, KEY_NOTIFY | kProductView,
                      &key) != ERROR_SUCCESS)
        return {};
    return measureBareLoop(key, kChangesPerRound, [&](int i) { scratch.write(i); });
}

std::vector<double> measureProvider(Scratch& scratch, VpnStateProvider& provider,
                                    UpdateClock& clock)
{
    // The refresh publishes what is there now; its Update is not a sample.
    if (provider.refresh() < 0)
        return {};
    ResetEvent(clock.delivered);
    std::vector<double> samples = timeDeliveries(kChangesPerRound, clock.delivered,
                                                 clock.deliveredAt,
                                                 [&](int i) { scratch.write(i); });
    (void)provider.stopMonitoring();
    return samples;
}

QEL_BENCH(pluginLatency)
{
    if (!canStartWorkers())
        return;
    Scratch scratch;
    standin::AppApiStandIn dashboard;
    ServiceFactory* factory = nullptr;
    if (!dashboard.load(standin::appApiPath()) || acquireServiceFactory(&factory) < 0 ||
        setProductKeyPathForTesting(StringView(scratch.product.c_str())) < 0 ||
        setAppApiRegistrationForTesting(StringView(scratch.registration.c_str())) < 0) {
        std::printf("plugin latency: no stand-in dashboard or scratch keys\n");
        return;
    }
    UpdateClock clock;
    dashboard.setObserver(&UpdateClock::observe, &clock);
    auto* provider = new VpnStateProvider(nullptr, factory);
    std::vector<double> ours;
    std::vector<double> bare;
    if (provider->constructionStatus() >= 0 && provider->start() >= 0) {
        for (int round = 0; round < kRounds; ++round) {
            // An even number of writes per round: each round's first write names the other file
            // than the last one before it, so every write is a change.
            std::vector<double> b = measureBare(scratch);
            std::vector<double> o = measureProvider(scratch, *provider, clock);
            bare.insert(bare.end(), b.begin(), b.end());
            ours.insert(ours.end(), o.begin(), o.end());
        }
    }
    provider->destroy();
    dashboard.setObserver(nullptr, nullptr);
    (void)setProductKeyPathForTesting(StringView());
    (void)setAppApiRegistrationForTesting(StringView());
    if (ours.size() != static_cast<size_t>(kChanges) ||
        bare.size() != static_cast<size_t>(kChanges))
        std::printf("plugin latency: missed deliveries (ours %zu, bare %zu of %d)\n", ours.size(),
                    bare.size(), kChanges);
    report("plugin_latency_p50", percentile(ours, 0.50), percentile(bare, 0.50));
    report("plugin_latency_p99", percentile(ours, 0.99), percentile(bare, 0.99));
    finishNativeRuntime();
}

} // namespace
} // namespace qel::bench
