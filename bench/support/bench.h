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
    Registration(const char* name, BenchFunction fn);
};

int runAll(int argc, char** argv);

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
