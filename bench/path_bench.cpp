// toNtPath against a bare RtlDosPathNameToNtPathName_U call, and the heap allocations of our own
// per conversion (none are expected below 260 characters).

#include "base/native/nt/nt_path.h"
#include "base/native/nt/nt_rtl.h"
#include "base/native/path.h"
#include "support/bench.h"

#include <string>

namespace {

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

// The module's own heap calls go through this executable's import slot of RtlAllocateHeap;
// the system's allocations inside ntdll do not, so counting through the slot counts only ours.
extern "C" void* __imp_RtlAllocateHeap;
using AllocateHeap = PVOID(NTAPI*)(HANDLE, ULONG, SIZE_T);
AllocateHeap g_realAllocate = nullptr;
size_t g_allocations = 0;

PVOID NTAPI countingAllocate(HANDLE heap, ULONG flags, SIZE_T size)
{
    ++g_allocations;
    return g_realAllocate(heap, flags, size);
}

void setAllocateSlot(void* value)
{
    DWORD old;
    VirtualProtect(&__imp_RtlAllocateHeap, sizeof(void*), PAGE_READWRITE, &old);
    __imp_RtlAllocateHeap = value;
    VirtualProtect(&__imp_RtlAllocateHeap, sizeof(void*), old, &old);
}

template <typename F> size_t ownAllocations(F&& fn)
{
    g_realAllocate = reinterpret_cast<AllocateHeap>(__imp_RtlAllocateHeap);
    g_allocations = 0;
    setAllocateSlot(reinterpret_cast<void*>(&countingAllocate));
    fn();
    setAllocateSlot(reinterpret_cast<void*>(g_realAllocate));
    return g_allocations;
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
            qel::nt::RtlFreeUnicodeString(&result);
        },
        iterations);
    qel::bench::report(name, ours, ref);

    size_t own = ownAllocations([&] {
        qel::NtPath result;
        (void)qel::toNtPath(qel::StringView(path.c_str()), result);
    });
    std::printf("HEAP %s length=%zu own_heap_allocations=%zu\n", name, path.size(), own);
    std::fflush(stdout);
}

} // namespace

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
    heapOnly("to_nt_path_rooted_259", drivePath(261).substr(2));
    heapOnly("to_nt_path_unc_259", L"\\\\srv\\share" + drivePath(248).substr(2));
}
