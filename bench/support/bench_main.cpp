#include "support/bench.h"

#include <cstdio>
#include <cstring>

namespace qel::bench {
namespace {

struct Entry
{
    const char* name;
    BenchFunction fn;
    bool byNameOnly;
};

// Built on first use, so a registration in another source file can append before this file's own
// statics exist.
std::vector<Entry>& entries()
{
    static std::vector<Entry> list;
    return list;
}

std::vector<const char*>& arguments()
{
    static std::vector<const char*> list;
    return list;
}

const Entry* find(const char* name)
{
    for (const Entry& entry : entries()) {
        if (std::strcmp(entry.name, name) == 0)
            return &entry;
    }
    return nullptr;
}

} // namespace

Registration::Registration(const char* name, BenchFunction fn, bool byNameOnly)
{
    entries().push_back({name, fn, byNameOnly});
}

const std::vector<const char*>& benchArguments()
{
    return arguments();
}

// Runs every benchmark but those run by name only, or those named on the command line (exact
// names); the words after the name of one run by name only are its arguments. 2 when a name is
// not one of this program's.
int runAll(int argc, char** argv)
{
    std::vector<const Entry*> named;
    for (int i = 1; i < argc; ++i) {
        const Entry* entry = find(argv[i]);
        if (entry == nullptr) {
            std::fprintf(stderr, "no benchmark '%s' in this program\n", argv[i]);
            return 2;
        }
        named.push_back(entry);
        if (entry->byNameOnly) {
            for (int j = i + 1; j < argc; ++j)
                arguments().push_back(argv[j]);
            break;
        }
    }
    for (const Entry& entry : entries()) {
        bool chosen = named.empty() && !entry.byNameOnly;
        for (const Entry* name : named)
            chosen = chosen || name == &entry;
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
