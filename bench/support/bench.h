#pragma once
// Minimal benchmark harness: each benchmark registers itself and reports comparisons as
//   BENCH <name> ours_ns=<n> ref_ns=<n> ratio=<ours/ref>
// where the figures are nanoseconds per operation (the median of several rounds).

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace qel::bench {

using BenchFunction = void (*)();

struct Registration
{
    // byNameOnly: runs only when named on the command line (a child process's part, say).
    Registration(const char* name, BenchFunction fn, bool byNameOnly = false);
};

int runAll(int argc, char** argv);

// For a benchmark run by name only: the words after its name on the command line.
const std::vector<const char*>& benchArguments();

inline double nowNs()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1e9 / static_cast<double>(frequency.QuadPart);
}

// Median over rounds of the mean time per iteration of fn(), in nanoseconds.
template <typename F> double measureNs(F&& fn, int iterations, int rounds = 7)
{
    std::vector<double> samples;
    for (int r = 0; r < rounds; ++r) {
        double start = nowNs();
        for (int i = 0; i < iterations; ++i)
            fn();
        samples.push_back((nowNs() - start) / iterations);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// The process's CPU time as the system counts it (in clock ticks under Wine).
inline double processTimesNs()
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

// The sample at fraction (0.5: the median) of the sorted samples; 0 when there are none.
inline double percentile(std::vector<double> samples, double fraction)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    size_t index = static_cast<size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[index];
}

// How long one change may take to arrive before a run gives up on it.
constexpr DWORD kDeliveryTimeoutMs = 10000;

// Times count changes, each from just before write(i) to its delivery: deliveredAt (nowNs time)
// is stored before delivered is set. Ends early at a delivery that does not come.
template <typename Write, typename Stamp>
std::vector<double> timeDeliveries(int count, HANDLE delivered, const Stamp& deliveredAt,
                                   Write write)
{
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        double start = nowNs();
        write(i);
        if (WaitForSingleObject(delivered, kDeliveryTimeoutMs) != WAIT_OBJECT_0)
            break;
        samples.push_back(deliveredAt - start);
    }
    return samples;
}

inline void report(const char* name, double oursNs, double refNs)
{
    std::printf("BENCH %s ours_ns=%.1f ref_ns=%.1f ratio=%.3f\n", name, oursNs, refNs,
                refNs > 0 ? oursNs / refNs : 0.0);
    std::fflush(stdout);
}

} // namespace qel::bench

#define QEL_BENCH(name)                                                                            \
    static void name();                                                                            \
    static ::qel::bench::Registration name##Registration(#name, name);                             \
    static void name()

// A benchmark that runs only when named exactly (for instance in a child process).
#define QEL_BENCH_BY_NAME(name)                                                                    \
    static void name();                                                                            \
    static ::qel::bench::Registration name##Registration(#name, name, true);                       \
    static void name()
