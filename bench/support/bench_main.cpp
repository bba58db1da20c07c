#include "support/bench.h"

#include <cstdio>
#include <cstring>

namespace qel::bench {
namespace {

struct Entry
{
    const char* name;
    BenchFunction fn;
};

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

// Runs every benchmark, or those named on the command line (exact names); 2 when a name is
// not one of this program's.
int runAll(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        bool known = false;
        for (const Entry& entry : entries())
            known = known || std::strcmp(entry.name, argv[i]) == 0;
        if (!known) {
            std::fprintf(stderr, "no benchmark '%s' in this program\n", argv[i]);
            return 2;
        }
    }
    for (const Entry& entry : entries()) {
        bool chosen = argc == 1;
        for (int i = 1; i < argc; ++i)
            chosen = chosen || std::strcmp(entry.name, argv[i]) == 0;
        if (chosen)
            entry.fn();
    }
    return 0;
}

} // namespace qel::bench

int main(int argc, char** argv)
{
    return qel::bench::runAll(argc, argv);
}
