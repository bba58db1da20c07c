#pragma once
// Thread and process environment blocks: only the x64 offsets the module reads.
// Offsets are those of the documented x64 TEB/PEB layouts.

#include "nt/nt_base.h"

namespace qel::nt {

constexpr size_t kTebSelfOffset = 0x30;
constexpr size_t kTebClientIdOffset = 0x40;
constexpr size_t kTebPebOffset = 0x60;
constexpr size_t kTebLastErrorOffset = 0x68;

constexpr size_t kPebLdrOffset = 0x18;
constexpr size_t kPebProcessParametersOffset = 0x20;
constexpr size_t kPebProcessHeapOffset = 0x30;

// The shared user data page and the fields read from it.
constexpr uintptr_t kUserSharedData = 0x7FFE0000;
constexpr size_t kUsdTickCountMultiplierOffset = 0x004;
constexpr size_t kUsdNtMajorVersionOffset = 0x26C;
constexpr size_t kUsdNtMinorVersionOffset = 0x270;
constexpr size_t kUsdTickCountQuadOffset = 0x320;

// The TEB's self pointer at gs:0x30; read with asm because GCC 12 misreports the intrinsic.
inline BYTE* currentTeb()
{
    BYTE* teb;
    __asm__("movq %%gs:0x30, %0" : "=r"(teb));
    return teb;
}

inline BYTE* currentPeb()
{
    BYTE* teb = currentTeb();
    return teb == nullptr ? nullptr : *reinterpret_cast<BYTE**>(teb + kTebPebOffset);
}

inline ClientId currentClientId()
{
    return *reinterpret_cast<ClientId*>(currentTeb() + kTebClientIdOffset);
}

// The process heap as recorded in the process environment block.
inline HANDLE processHeap()
{
    return *reinterpret_cast<HANDLE*>(currentPeb() + kPebProcessHeapOffset);
}

template <typename T> inline T readUserSharedData(size_t offset)
{
    return *reinterpret_cast<const volatile T*>(kUserSharedData + offset);
}

} // namespace qel::nt
