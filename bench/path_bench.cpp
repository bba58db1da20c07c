// toNtPath against a bare RtlDosPathNameToNtPathName_U call, and the heap allocations of our own
// per conversion (none are expected below 260 characters).

#include "base/native/path.h"
#include "nt/nt_path.h"
#include "nt/nt_rtl.h"
#include "support/bench.h"
#include "support/heap_counter.h"

#include <string>

namespace {

using qel::bench::g_allocations;
using qel::bench::ownAllocations;

// Builds a path of exactly the given length, provided that is at least 8, the length of the
// prefix. Components have at most 20 characters: for 40, the size goes from 8 to 29, then a
// backslash and 10 more reach 40. If one character is left, the path ends in a backslash.
std::wstring drivePath(size_t total)
{
    std::wstring path = L"C:\\bench";
    while (path.size() < total) {
        path += L'\\';
        size_t room = total - path.size();
        path.append(room > 20 ? 20 : room, L'p');
    }
    return path;
}

void compare(const char* name, size_t length, int iterations)
{
    std::wstring path = drivePath(length);
    double ours = qel::bench::measureNs(
        [&] {
            qel::NtPath result;
            if (qel::toNtPath(qel::StringView(path.c_str()), result) < 0)
                std::abort();
        },
        iterations);
    double ref = qel::bench::measureNs(
        [&] {
            qel::nt::UnicodeString result = {};
            if (!qel::nt::RtlDosPathNameToNtPathName_U(path.c_str(), &result, nullptr, nullptr))
                std::abort();
            // The system call allocates the result's buffer, so freeing it belongs to the measured
            // cost and keeps the loop from leaking.
            qel::nt::RtlFreeUnicodeString(&result);
        },
        iterations);
    qel::bench::report(name, ours, ref);

    // Counted in a separate single call with a new NtPath, so no buffer is carried over from the
    // timed loop.
    size_t own = ownAllocations([&] {
        qel::NtPath result;
        (void)qel::toNtPath(qel::StringView(path.c_str()), result);
    });
    std::printf("HEAP %s length=%zu own_heap_allocations=%zu\n", name, path.size(), own);
    std::fflush(stdout);
}

} // namespace

// Does no timing and discards the status, so a failed conversion prints a line too.
void heapOnly(const char* name, const std::wstring& path)
{
    size_t own = ownAllocations([&] {
        qel::NtPath result;
        (void)qel::toNtPath(qel::StringView(path.c_str()), result);
    });
    std::printf("HEAP %s length=%zu own_heap_allocations=%zu\n", name, path.size(), own);
    std::fflush(stdout);
}

QEL_BENCH(toNtPathShortAndLong)
{
    compare("to_nt_path_short", 40, 200000);
    compare("to_nt_path_long", 300, 100000);
    heapOnly("to_nt_path_259", drivePath(259));
    // Cutting "C:" off 261 characters leaves 259 that start, and here also end, with a backslash.
    heapOnly("to_nt_path_rooted_259", drivePath(261).substr(2));
    heapOnly("to_nt_path_unc_259", L"\\\\srv\\share" + drivePath(248).substr(2));
}
