#pragma once
// Counts the module's own heap allocations while fn runs. The module's heap calls go through
// this executable's import slot of RtlAllocateHeap; the system's allocations inside ntdll do
// not, so counting through the slot counts only ours.

#include <windows.h>

#include <cstddef>

extern "C" void* __imp_RtlAllocateHeap;

namespace qel::bench {

using AllocateHeap = PVOID(NTAPI*)(HANDLE, ULONG, SIZE_T);

inline AllocateHeap g_realAllocate = nullptr;
// Also raised by a benchmark's own replacement of the general allocator, where it counts that.
inline size_t g_allocations = 0;

inline PVOID NTAPI countingAllocate(HANDLE heap, ULONG flags, SIZE_T size)
{
    ++g_allocations;
    return g_realAllocate(heap, flags, size);
}

inline void setAllocateSlot(void* value)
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

} // namespace qel::bench
