#pragma once
// Fails chosen allocations of one loaded DLL without changing the DLL: after LoadLibrary and
// before the DLL is used, its own import address table entries of every allocating function it
// imports are pointed at counting wrappers in this program. Each allocation is numbered from 1
// in the order the wrappers are entered, on any thread, and recorded with the host's step at
// the time, whether the host's thread made it, and the DLL's frames of its call stack as
// addresses relative to the DLL's base (for addr2line on the DLL's debug file).
//
// Modes: count only; fail exactly the k-th; fail every allocation from the k-th on. A failed
// allocation answers as the real function does when memory is exhausted. The first failures of
// a run are written, as they happen, to the sink handle (a line each, no heap use), so that a
// run that crashes or hangs right after still names them.

#include "support/import_slot.h"

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace qel::test {

enum class FailMode : uint8_t
{
    Count, // count only
    Once,  // fail exactly the k-th
    From,  // fail every allocation from the k-th on
};

inline const char* failModeName(FailMode mode)
{
    switch (mode) {
    case FailMode::Count:
        return "count";
    case FailMode::Once:
        return "once";
    case FailMode::From:
        return "from";
    }
    return "?";
}

inline bool parseFailMode(const char* text, FailMode* mode)
{
    for (FailMode candidate : {FailMode::Count, FailMode::Once, FailMode::From}) {
        if (std::strcmp(text, failModeName(candidate)) == 0) {
            *mode = candidate;
            return true;
        }
    }
    return false;
}

// Writes one formatted line to a handle with a single WriteFile and no heap: safe from inside
// an allocator, on any thread, under the loader lock.
inline void writeLine(HANDLE sink, const char* format, ...)
{
    if (sink == nullptr || sink == INVALID_HANDLE_VALUE)
        return;
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(line, sizeof line - 1, format, arguments);
    va_end(arguments);
    if (length < 0)
        return;
    size_t size = static_cast<size_t>(length) < sizeof line - 2 ? static_cast<size_t>(length)
                                                                 : sizeof line - 2;
    line[size++] = '\n';
    DWORD written = 0;
    WriteFile(sink, line, static_cast<DWORD>(size), &written, nullptr);
}

namespace allocation_injector {

// The wrapped functions, in the order of kWrapped below.
enum Function : uint8_t
{
    kMalloc,
    kCalloc,
    kRealloc,
    kStrdup,
    kRtlAllocateHeap,
    kRtlReAllocateHeap,
    kRtlCreateUnicodeString,
    kRtlAnsiStringToUnicodeString,
    kRtlOemStringToUnicodeString,
    kRtlDosPathNameToNtPathName,
    kFunctionCount,
};

constexpr unsigned kFrames = 10;
constexpr unsigned kRecords = 8192;
constexpr unsigned kReportedFailures = 8;

struct Record
{
    uint32_t frames[kFrames]; // return addresses inside the DLL, relative to its base
    uint32_t size;
    uint8_t frameCount;
    uint8_t function;
    uint8_t step;
    bool host;
    bool failed;
};

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using StrdupFn = char* (*)(const char*);
using HeapAllocFn = void*(WINAPI*)(void*, ULONG, SIZE_T);
using HeapReAllocFn = void*(WINAPI*)(void*, ULONG, void*, SIZE_T);
using CreateStringFn = BOOLEAN(WINAPI*)(void*, const wchar_t*);
using NarrowToWideFn = LONG(WINAPI*)(void*, const void*, BOOLEAN);
using DosToNtFn = BOOLEAN(WINAPI*)(const wchar_t*, void*, wchar_t**, void*);

struct State
{
    void* originals[kFunctionCount] = {};
    uintptr_t begin = 0; // the DLL's range
    uintptr_t end = 0;
    std::atomic<FailMode> mode{FailMode::Count};
    std::atomic<uint64_t> failAt{0};
    std::atomic<uint64_t> counter{0};
    std::atomic<uint64_t> failures{0};
    std::atomic<uint8_t> step{0};
    std::atomic<const char*> stepName{""};
    DWORD hostThread = 0;
    HANDLE sink = nullptr;
    Record records[kRecords] = {};
    // What each recorded allocation gave the DLL (null when it failed or gave nothing).
    std::atomic<void*> blocks[kRecords] = {};
};

inline State& state()
{
    static State instance;
    return instance;
}

inline const char* functionName(uint8_t function)
{
    static const char* const kNames[kFunctionCount] = {
        "malloc",
        "calloc",
        "realloc",
        "_strdup",
        "RtlAllocateHeap",
        "RtlReAllocateHeap",
        "RtlCreateUnicodeString",
        "RtlAnsiStringToUnicodeString",
        "RtlOemStringToUnicodeString",
        "RtlDosPathNameToNtPathName_U",
    };
    return function < kFunctionCount ? kNames[function] : "?";
}

// The return addresses of the calling thread's stack that lie inside the DLL, innermost first,
// relative to its base: at most capacity of them.
inline uint8_t captureFrames(uint32_t* frames, unsigned capacity)
{
    const State& s = state();
    void* stack[48];
    const USHORT captured = RtlCaptureStackBackTrace(0, 48, stack, nullptr);
    uint8_t count = 0;
    for (USHORT i = 0; i < captured && count < capacity; ++i) {
        const auto address = reinterpret_cast<uintptr_t>(stack[i]);
        if (address >= s.begin && address < s.end)
            frames[count++] = static_cast<uint32_t>(address - s.begin);
    }
    return count;
}

// " +0x1a2b +0x3c4d ..." for frames, into text.
inline void formatFrames(const uint32_t* frames, unsigned count, char* text, size_t size)
{
    size_t used = 0;
    text[0] = 0;
    for (unsigned i = 0; i < count && used + 12 < size; ++i) {
        int written = std::snprintf(text + used, size - used, " +0x%x",
                                    static_cast<unsigned>(frames[i]));
        if (written < 0)
            break;
        used += static_cast<size_t>(written);
    }
}

// Numbers one allocation, records it and decides it: its number when it may go ahead, 0 when it
// fails.
inline uint64_t admit(Function function, size_t size)
{
    State& s = state();
    const uint64_t index = s.counter.fetch_add(1) + 1;
    const FailMode mode = s.mode.load();
    const uint64_t failAt = s.failAt.load();
    const bool fail = (mode == FailMode::Once && index == failAt) ||
                      (mode == FailMode::From && index >= failAt);
    if (index > kRecords && !fail)
        return index;
    Record local{};
    Record& record = index <= kRecords ? s.records[index - 1] : local;
    record.frameCount = captureFrames(record.frames, kFrames);
    record.function = function;
    record.size = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    record.step = s.step.load();
    record.host = GetCurrentThreadId() == s.hostThread;
    record.failed = fail;
    if (fail && s.failures.fetch_add(1) < kReportedFailures) {
        char frames[160];
        formatFrames(record.frames, record.frameCount, frames, sizeof frames);
        writeLine(s.sink, "sweep: failed allocation #%llu %s(%u) during %s on the %s thread, at%s",
                  static_cast<unsigned long long>(index), functionName(function), record.size,
                  s.stepName.load(), record.host ? "host's" : "worker", frames);
    }
    return fail ? 0 : index;
}

// Notes what allocation index gave the DLL, for the leak check; passes block through.
template <typename T> inline T* gave(uint64_t index, T* block)
{
    if (index != 0 && index <= kRecords)
        state().blocks[index - 1] = const_cast<void*>(static_cast<const void*>(block));
    return block;
}

// The buffer a counted string holds (UNICODE_STRING: two lengths, then the buffer).
inline void* stringBuffer(void* string)
{
    return string != nullptr ? *reinterpret_cast<void**>(static_cast<char*>(string) + 8)
                             : nullptr;
}

inline void* wrapMalloc(size_t size)
{
    const uint64_t index = admit(kMalloc, size);
    return index != 0
               ? gave(index, reinterpret_cast<MallocFn>(state().originals[kMalloc])(size))
               : nullptr;
}

inline void* wrapCalloc(size_t count, size_t size)
{
    const uint64_t index = admit(kCalloc, count * size);
    return index != 0 ? gave(index, reinterpret_cast<CallocFn>(state().originals[kCalloc])(
                                        count, size))
                      : nullptr;
}

// realloc to size 0 frees: no allocation.
inline void* wrapRealloc(void* block, size_t size)
{
    if (size == 0)
        return reinterpret_cast<ReallocFn>(state().originals[kRealloc])(block, size);
    const uint64_t index = admit(kRealloc, size);
    if (index == 0)
        return nullptr;
    return gave(index, reinterpret_cast<ReallocFn>(state().originals[kRealloc])(block, size));
}

inline char* wrapStrdup(const char* text)
{
    if (text == nullptr)
        return reinterpret_cast<StrdupFn>(state().originals[kStrdup])(text);
    const uint64_t index = admit(kStrdup, std::strlen(text) + 1);
    if (index == 0)
        return nullptr;
    return gave(index, reinterpret_cast<StrdupFn>(state().originals[kStrdup])(text));
}

constexpr ULONG kHeapGenerateExceptions = 0x4;
constexpr DWORD kStatusNoMemory = 0xC0000017;

inline void* WINAPI wrapRtlAllocateHeap(void* heap, ULONG flags, SIZE_T size)
{
    const uint64_t index = admit(kRtlAllocateHeap, size);
    if (index == 0) {
        if (flags & kHeapGenerateExceptions)
            RaiseException(kStatusNoMemory, 0, 0, nullptr);
        return nullptr;
    }
    return gave(index, reinterpret_cast<HeapAllocFn>(state().originals[kRtlAllocateHeap])(
                           heap, flags, size));
}

inline void* WINAPI wrapRtlReAllocateHeap(void* heap, ULONG flags, void* block, SIZE_T size)
{
    const uint64_t index = admit(kRtlReAllocateHeap, size);
    if (index == 0) {
        if (flags & kHeapGenerateExceptions)
            RaiseException(kStatusNoMemory, 0, 0, nullptr);
        return nullptr;
    }
    return gave(index, reinterpret_cast<HeapReAllocFn>(state().originals[kRtlReAllocateHeap])(
                           heap, flags, block, size));
}

inline BOOLEAN WINAPI wrapRtlCreateUnicodeString(void* destination, const wchar_t* source)
{
    const uint64_t index =
        admit(kRtlCreateUnicodeString, source != nullptr ? (wcslen(source) + 1) * 2 : 0);
    if (index == 0)
        return FALSE;
    const BOOLEAN made = reinterpret_cast<CreateStringFn>(
        state().originals[kRtlCreateUnicodeString])(destination, source);
    if (made)
        (void)gave(index, stringBuffer(destination));
    return made;
}

// Narrow text to a UNICODE_STRING: allocates only when asked to.
inline LONG narrowToWide(Function function, void* destination, const void* source,
                         BOOLEAN allocate)
{
    if (!allocate)
        return reinterpret_cast<NarrowToWideFn>(state().originals[function])(destination, source,
                                                                             allocate);
    const uint64_t index = admit(function, 0);
    if (index == 0)
        return static_cast<LONG>(kStatusNoMemory);
    const LONG status = reinterpret_cast<NarrowToWideFn>(state().originals[function])(
        destination, source, allocate);
    if (status >= 0)
        (void)gave(index, stringBuffer(destination));
    return status;
}

inline LONG WINAPI wrapRtlAnsiStringToUnicodeString(void* destination, const void* source,
                                                    BOOLEAN allocate)
{
    return narrowToWide(kRtlAnsiStringToUnicodeString, destination, source, allocate);
}

inline LONG WINAPI wrapRtlOemStringToUnicodeString(void* destination, const void* source,
                                                   BOOLEAN allocate)
{
    return narrowToWide(kRtlOemStringToUnicodeString, destination, source, allocate);
}

// The NT form of a path is always a new buffer.
inline BOOLEAN WINAPI wrapRtlDosPathNameToNtPathName(const wchar_t* dosName, void* ntName,
                                                     wchar_t** filePart, void* relative)
{
    const uint64_t index =
        admit(kRtlDosPathNameToNtPathName, dosName != nullptr ? (wcslen(dosName) + 8) * 2 : 0);
    if (index == 0)
        return FALSE;
    const BOOLEAN made = reinterpret_cast<DosToNtFn>(
        state().originals[kRtlDosPathNameToNtPathName])(dosName, ntName, filePart, relative);
    if (made)
        (void)gave(index, stringBuffer(ntName));
    return made;
}

struct Wrapped
{
    const char* library;
    const char* name;
    Function function;
    void* wrapper;
};

inline const Wrapped kWrapped[] = {
    {"msvcrt.dll", "malloc", kMalloc, reinterpret_cast<void*>(&wrapMalloc)},
    {"msvcrt.dll", "calloc", kCalloc, reinterpret_cast<void*>(&wrapCalloc)},
    {"msvcrt.dll", "realloc", kRealloc, reinterpret_cast<void*>(&wrapRealloc)},
    {"msvcrt.dll", "_strdup", kStrdup, reinterpret_cast<void*>(&wrapStrdup)},
    {"ntdll.dll", "RtlAllocateHeap", kRtlAllocateHeap,
     reinterpret_cast<void*>(&wrapRtlAllocateHeap)},
    {"ntdll.dll", "RtlReAllocateHeap", kRtlReAllocateHeap,
     reinterpret_cast<void*>(&wrapRtlReAllocateHeap)},
    {"ntdll.dll", "RtlCreateUnicodeString", kRtlCreateUnicodeString,
     reinterpret_cast<void*>(&wrapRtlCreateUnicodeString)},
    {"ntdll.dll", "RtlAnsiStringToUnicodeString", kRtlAnsiStringToUnicodeString,
     reinterpret_cast<void*>(&wrapRtlAnsiStringToUnicodeString)},
    {"ntdll.dll", "RtlOemStringToUnicodeString", kRtlOemStringToUnicodeString,
     reinterpret_cast<void*>(&wrapRtlOemStringToUnicodeString)},
    {"ntdll.dll", "RtlDosPathNameToNtPathName_U", kRtlDosPathNameToNtPathName,
     reinterpret_cast<void*>(&wrapRtlDosPathNameToNtPathName)},
};

// Imports that allocate but have no wrapper here: a DLL that imports one would have failures
// the sweep never makes, so installing refuses it (add a wrapper above).
inline const char* const kUnwrappedAllocators[] = {
    "_wcsdup", "strdup", "wcsdup", "_aligned_malloc", "_aligned_realloc", "_aligned_recalloc",
    "_recalloc", "_expand", "_malloc_crt", "_calloc_crt", "_realloc_crt",
    "HeapAlloc", "HeapReAlloc", "HeapCreate", "LocalAlloc", "LocalReAlloc", "GlobalAlloc",
    "GlobalReAlloc", "VirtualAlloc", "VirtualAllocEx", "NtAllocateVirtualMemory",
    "ZwAllocateVirtualMemory", "RtlCreateHeap", "RtlDuplicateUnicodeString",
    "RtlUnicodeStringToAnsiString", "RtlUnicodeStringToOemString", "RtlUpcaseUnicodeString",
    "RtlDowncaseUnicodeString", "RtlDosPathNameToNtPathName_U_WithStatus",
    "RtlDosPathNameToRelativeNtPathName_U", "RtlDosPathNameToRelativeNtPathName_U_WithStatus",
    "RtlFormatCurrentUserKeyPath", "RtlCreateEnvironment", "RtlConvertSidToUnicodeString",
    "RtlCreateProcessParameters", "RtlCreateProcessParametersEx", "CoTaskMemAlloc",
    "SysAllocString",
};

} // namespace allocation_injector

class AllocationInjector
{
public:
    using Record = allocation_injector::Record;

    // Points the DLL's import slots of the wrapped functions at the wrappers, counting only.
    // False, with the reason, when the DLL imports an allocating function without a wrapper or
    // nothing could be wrapped. The wrappers stay until the DLL is unloaded; installing again on
    // a DLL that stayed loaded keeps the first originals.
    static bool install(HMODULE module, std::string* error)
    {
        namespace ai = allocation_injector;
        ai::State& s = ai::state();
        auto base = reinterpret_cast<BYTE*>(module);
        auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        auto headers = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
        const IMAGE_DATA_DIRECTORY& directory =
            headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        s.begin = reinterpret_cast<uintptr_t>(base);
        s.end = s.begin + headers->OptionalHeader.SizeOfImage;
        disarm();
        int wrapped = 0;
        for (auto descriptor =
                 reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
             directory.VirtualAddress != 0 && descriptor->Name != 0; ++descriptor) {
            const char* library = reinterpret_cast<const char*>(base + descriptor->Name);
            if (descriptor->OriginalFirstThunk == 0) {
                *error = std::string("no import names for ") + library;
                return false;
            }
            auto names =
                reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + descriptor->OriginalFirstThunk);
            // The address table: one function pointer per name, in the same order.
            auto slots = reinterpret_cast<void**>(base + descriptor->FirstThunk);
            for (size_t i = 0; names[i].u1.AddressOfData != 0; ++i) {
                if (IMAGE_SNAP_BY_ORDINAL64(names[i].u1.Ordinal))
                    continue;
                const char* name = reinterpret_cast<const char*>(
                    reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base +
                                                                  names[i].u1.AddressOfData)
                        ->Name);
                for (const char* unwrapped : ai::kUnwrappedAllocators) {
                    if (std::strcmp(name, unwrapped) == 0) {
                        *error = std::string("the DLL imports ") + library + "!" + name +
                                 ", which allocates and has no wrapper";
                        return false;
                    }
                }
                for (const ai::Wrapped& entry : ai::kWrapped) {
                    if (_stricmp(library, entry.library) != 0 || std::strcmp(name, entry.name) != 0)
                        continue;
                    void*& slot = slots[i];
                    if (slot != entry.wrapper) {
                        s.originals[entry.function] = slot;
                        setImportSlot(slot, entry.wrapper);
                    }
                    ++wrapped;
                }
            }
        }
        if (wrapped == 0) {
            *error = "the DLL imports none of the allocators";
            return false;
        }
        return true;
    }

    // Starts numbering afresh in mode, failing from (or at) failAt. The host's thread is the
    // calling one; first failures go to sink as lines.
    static void arm(FailMode mode, uint64_t failAt, HANDLE sink)
    {
        allocation_injector::State& s = allocation_injector::state();
        s.mode = FailMode::Count;
        s.counter = 0;
        s.failures = 0;
        std::memset(s.records, 0, sizeof s.records);
        for (std::atomic<void*>& block : s.blocks)
            block.store(nullptr);
        s.hostThread = GetCurrentThreadId();
        s.sink = sink;
        s.failAt = failAt;
        s.mode = mode;
    }
    // Counting only from now on (the numbering goes on).
    static void disarm() { allocation_injector::state().mode = FailMode::Count; }

    // The host's current step, recorded with each allocation; name must stay valid.
    static void setStep(uint8_t step, const char* name)
    {
        allocation_injector::State& s = allocation_injector::state();
        s.stepName = name;
        s.step = step;
    }

    static const char* stepName() { return allocation_injector::state().stepName.load(); }
    static bool onHostThread()
    {
        return GetCurrentThreadId() == allocation_injector::state().hostThread;
    }
    static uint64_t count() { return allocation_injector::state().counter.load(); }
    static uint64_t failures() { return allocation_injector::state().failures.load(); }
    // What the index-th allocation (from 1) of this run gave the DLL; null when it failed, gave
    // nothing, or was not recorded.
    static void* block(uint64_t index)
    {
        if (index == 0 || index > count() || index > allocation_injector::kRecords)
            return nullptr;
        return allocation_injector::state().blocks[index - 1].load();
    }
    // The index-th allocation (from 1) of this run, when it was recorded.
    static const Record* record(uint64_t index)
    {
        if (index == 0 || index > count() || index > allocation_injector::kRecords)
            return nullptr;
        return &allocation_injector::state().records[index - 1];
    }
};

} // namespace qel::test
