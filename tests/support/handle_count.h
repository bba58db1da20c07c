#pragma once
// Counts the process's open handles. Wine answers ProcessHandleCount with 0, so when the system
// gives no count the handle table is probed: every value up to well past a freshly made handle.

#include "nt/nt_object.h"

#include <windows.h>

#include <cstdint>

namespace qel::test {

inline ULONG openHandleCount()
{
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0)
        return count;
    HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (fresh == nullptr)
        return 0;
    uintptr_t last = reinterpret_cast<uintptr_t>(fresh) + 4 * 4096;
    CloseHandle(fresh);
    ULONG open = 0;
    for (uintptr_t value = 4; value <= last; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
            ++open;
    }
    return open;
}

// How many handles refer to the object behind handle (this one included), or 0 when the system
// does not say. Unlike the process-wide count, it ignores objects the system makes for itself.
inline ULONG objectHandleCount(HANDLE handle)
{
    nt::ObjectBasicInformation info{};
    if (nt::ZwQueryObject(handle, nt::kObjectBasicInformation, &info, sizeof info, nullptr) != 0)
        return 0;
    return info.HandleCount;
}

// A handle of this process's own to the object behind handle; the caller closes it.
inline HANDLE duplicateHandle(HANDLE handle)
{
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

} // namespace qel::test
