/*
 * Gathers the benchmarks that QEL_BENCH registers during static initialization, then runs them one
 * after another from main.
 */
#include "support/bench.h"

#include <cstring>

namespace qel::bench {
namespace {

struct Entry
{
    const char* name;
    BenchFunction fn;
};

// Built on first use, so a registration in another source file can append before this file's own
// statics exist.
std::vector<Entry>& entries()
{
    static std::vector<Entry> list;
    return list;
}

} // namespace

Registration::Registration(const char* name, BenchFunction fn)
{
    entries().push_back({name, fn});
}

// Runs every benchmark, or only those whose name contains argv[1].
int runAll(int argc, char** argv)
{
    const char* filter = argc > 1 ? argv[1] : nullptr;
    for (const Entry& entry : entries()) {
        if (filter == nullptr || std::strstr(entry.name, filter) != nullptr)
            entry.fn();
    }
    return 0;
}

} // namespace qel::bench

int main(int argc, char** argv)
{
    return qel::bench::runAll(argc, argv);
}
