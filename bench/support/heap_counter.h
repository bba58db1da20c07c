#pragma once
// Counts the module's own heap allocations while fn runs. The module's heap calls go through
// this executable's import slot of RtlAllocateHeap; the system's allocations inside ntdll do
// not, so counting through the slot counts only ours. Its general allocations (new) reach the
// C runtime's malloc through that slot of this executable, and can be counted there as well.

#include <windows.h>

#include <cstddef>

extern "C" void* __imp_RtlAllocateHeap;
extern "C" void* __imp_malloc;

namespace qel::bench {

using AllocateHeap = PVOID(NTAPI*)(HANDLE, ULONG, SIZE_T);

using Malloc = void* (*)(size_t);

inline AllocateHeap g_realAllocate = nullptr;
inline Malloc g_realMalloc = nullptr;
inline size_t g_allocations = 0;

inline PVOID NTAPI countingAllocate(HANDLE heap, ULONG flags, SIZE_T size)
{
    ++g_allocations;
    return g_realAllocate(heap, flags, size);
}

inline void* countingMalloc(size_t size)
{
    ++g_allocations;
    return g_realMalloc(size);
}

inline void setSlot(void*& slot, void* value)
{
    DWORD old;
    VirtualProtect(&slot, sizeof(void*), PAGE_READWRITE, &old);
    slot = value;
    VirtualProtect(&slot, sizeof(void*), old, &old);
}

// The heap allocations, and with general also the general ones.
template <typename F> size_t ownAllocations(F&& fn, bool general = false)
{
    g_realAllocate = reinterpret_cast<AllocateHeap>(__imp_RtlAllocateHeap);
    g_realMalloc = reinterpret_cast<Malloc>(__imp_malloc);
    g_allocations = 0;
    setSlot(__imp_RtlAllocateHeap, reinterpret_cast<void*>(&countingAllocate));
    if (general)
        setSlot(__imp_malloc, reinterpret_cast<void*>(&countingMalloc));
    fn();
    setSlot(__imp_RtlAllocateHeap, reinterpret_cast<void*>(g_realAllocate));
    if (general)
        setSlot(__imp_malloc, reinterpret_cast<void*>(g_realMalloc));
    return g_allocations;
}

} // namespace qel::bench
