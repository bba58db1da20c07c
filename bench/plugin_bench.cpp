// The module's whole path: from a write of "ExePath" to the stand-in dashboard's VAppApi_Update
// (worker wake-up, re-arm, reader, value read, existence test, document, Update), against a bare
// native notify-and-wait loop on the same key in the same run.

#include "support/bench.h"
#include "support/product_scratch.h"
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

using Scratch = ProductScratch;

std::vector<double> measureBare(Scratch& scratch)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, scratch.product.c_str(), 0, KEY_NOTIFY | kProductView,
                      &key) != ERROR_SUCCESS)
        return {};
    return measureBareLoop(key, kChangesPerRound, [&](int i) { scratch.write(i & 1); });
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
                                                 [&](int i) { scratch.write(i & 1); });
    (void)provider.stopMonitoring();
    return samples;
}

QEL_BENCH(pluginLatency)
{
    if (!canStartWorkers())
        return;
    Scratch scratch(L"QelBenchPlugin");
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
