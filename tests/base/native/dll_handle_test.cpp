#include "base/native/dll_handle.h"

#include "base/native/native_runtime.h"
#include "nt/nt_process.h"
#include "nt/nt_rtl.h"
#include "nt/nt_system.h"
#include "nt/nt_teb.h"
#include "support/hostile_input.h"
#include "support/import_slot.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qel {
namespace {

using test::lower;
using test::narrow;
using test::textOf;

// A null module means the running program. The returned count leaves out the terminator and sets
// the string's length, so a failed call (count 0) gives an empty string.
std::wstring moduleFileName(HMODULE module)
{
    wchar_t buffer[MAX_PATH];
    DWORD n = GetModuleFileNameW(module, buffer, MAX_PATH);
    return std::wstring(buffer, n);
}

// Cuts at the last backslash and drops it: C:\app\m.dll gives C:\app. A path without a backslash
// comes back whole, because rfind then returns npos.
std::wstring directoryOf(const std::wstring& path)
{
    return path.substr(0, path.rfind(L'\\'));
}

// Builds an absolute path below the test program's own directory, so that loading a test library
// does not depend on the current directory.
std::wstring testLibrary(const wchar_t* name)
{
    return directoryOf(moduleFileName(nullptr)) + L"\\qeltestlibs\\" + name;
}

using ValueFunction = int (*)();

class DllHandleTest : public testing::Test
{
protected:
    // A fatal failure here makes the framework skip the test body, so no test runs on a runtime
    // that failed to start; TearDown is still called.
    void SetUp() override { ASSERT_EQ(initNativeRuntime(), 0); }
    void TearDown() override { finishNativeRuntime(); }
};

// The inner scope ends the handle's life before the last two checks, which then see the effect of
// its destructor.
TEST_F(DllHandleTest, LoadsALibraryWithItsDependencyFromItsOwnDirectory)
{
    std::wstring path = testLibrary(L"qeltest_library.dll");
    {
        DllHandle library;
        ASSERT_EQ(library.loadLibrary(path.c_str()), 0);
        ASSERT_NE(library.handle(), nullptr);
        // Compared in lower case because the loader may report a path in other letter case than
        // the one it was given.
        EXPECT_EQ(lower(moduleFileName(library.handle())), lower(path));
        void* address = nullptr;
        ASSERT_EQ(library.getProcAddress("qelLibraryValue", &address), 0);
        ASSERT_NE(address, nullptr);
        // Calling through the address shows that it is the real entry point and that the library's
        // code is mapped and ready to run.
        EXPECT_EQ(reinterpret_cast<ValueFunction>(address)(), 42);
        // With a null result pointer the call just tells whether the export exists.
        EXPECT_EQ(library.getProcAddress("qelLibraryValue", nullptr), 0);
    }
    // Destruction unloaded it, and with it the dependency.
    EXPECT_EQ(GetModuleHandleW(L"qeltest_library.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleW(L"qeltest_dependency.dll"), nullptr);
}

// A failed load leaves the held module and its handle alone but replaces the recorded status, and
// later lookups return that status although a module is still held.
TEST_F(DllHandleTest, FailuresKeepThePreviousLibrary)
{
    DllHandle library;
    std::wstring noExport = testLibrary(L"qeltest_no_export.dll");
    ASSERT_EQ(library.loadLibrary(noExport.c_str()), 0);
    HMODULE held = library.handle();

    // A marker that is no real address: if it is unchanged after the call, the failed lookup did
    // not write to its output.
    void* address = reinterpret_cast<void*>(1);
    EXPECT_EQ(library.getProcAddress("qelLibraryValue", &address), statusFromNtStatus(0xC000007A));
    EXPECT_EQ(address, reinterpret_cast<void*>(1));
    EXPECT_EQ(library.getProcAddress(nullptr, &address), QEL_E_INVALID_ARGUMENT);

    std::wstring missing = testLibrary(L"qeltest_missing.dll");
    EXPECT_EQ(library.loadLibrary(missing.c_str()), statusFromNtStatus(0xC0000135));
    EXPECT_EQ(library.handle(), held);
    EXPECT_EQ(GetModuleHandleW(L"qeltest_no_export.dll"), held);
    // The recorded failure answers for the library.
    EXPECT_EQ(library.getProcAddress("anything", &address), statusFromNtStatus(0xC0000135));

    // A null path is refused with the same effect as a missing file: the status is recorded and
    // the held module stays.
    EXPECT_EQ(library.loadLibrary(nullptr), QEL_E_INVALID_ARGUMENT);
    EXPECT_EQ(library.lastStatus(), QEL_E_INVALID_ARGUMENT);
    EXPECT_EQ(library.handle(), held);

    // This handle had the sole reference, so giving it up takes the module out of the process.
    library.unloadLibrary();
    EXPECT_EQ(library.handle(), nullptr);
    EXPECT_EQ(GetModuleHandleW(L"qeltest_no_export.dll"), nullptr);
}

// One DllHandle holds one module at a time, so a successful second load gives up the first.
TEST_F(DllHandleTest, ASecondLoadUnloadsTheFirstAfterTheSecondIsIn)
{
    DllHandle library;
    ASSERT_EQ(library.loadLibrary(testLibrary(L"qeltest_no_export.dll").c_str()), 0);
    ASSERT_NE(GetModuleHandleW(L"qeltest_no_export.dll"), nullptr);
    ASSERT_EQ(library.loadLibrary(testLibrary(L"qeltest_library.dll").c_str()), 0);
    EXPECT_EQ(GetModuleHandleW(L"qeltest_no_export.dll"), nullptr);
    EXPECT_EQ(library.handle(), GetModuleHandleW(L"qeltest_library.dll"));

    // The loader counts holders: a second holder keeps the library in.
    DllHandle other;
    // The count for the library is now two. Unloading through the first handle brings it to one,
    // and the module stays until the second handle is destroyed.
    ASSERT_EQ(other.loadLibrary(testLibrary(L"qeltest_library.dll").c_str()), 0);
    library.unloadLibrary();
    EXPECT_NE(GetModuleHandleW(L"qeltest_library.dll"), nullptr);
}

// Expected order: the library's own directory if it is absolute, the program's directory, the
// system directory, the Windows directory, then the DLL path of the process.
TEST_F(DllHandleTest, SearchPathLeavesTheCurrentDirectoryOut)
{
    wchar_t system[MAX_PATH];
    wchar_t windows[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    std::wstring hostDirectory = directoryOf(moduleFileName(nullptr));
    // Ends with a separator so that a prefix match stops at the end of an element, not in the
    // middle of a longer directory name.
    std::wstring common =
        hostDirectory + L";" + std::wstring(system) + L";" + std::wstring(windows) + L";";

    // Make a current directory of its own, so that it can be recognised in the result.
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    // The temp path already ends with a backslash. The process ID keeps test programs running at
    // the same time from using the same directory.
    std::wstring current = std::wstring(temp) + L"qeldll-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(current.c_str(), nullptr));
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(SetCurrentDirectoryW(current.c_str()));

    // The prefix is the expected start of the list. What follows it depends on how the process was
    // started and is just searched for the current directory.
    struct Row
    {
        const char* name;
        const wchar_t* library;
        std::wstring prefix;
    };
    // A rooted path has no drive, so it takes the current one: with the current directory on C:,
    // \app\plugins\x.dll adds C:\app\plugins. That result is absolute, while the relative forms
    // add nothing.
    const Row rows[] = {
        {"library with a directory", L"C:\\app\\plugins\\x.dll", L"C:\\app\\plugins;" + common},
        {"library on a share", L"\\\\srv\\share\\x.dll", L"\\\\srv\\share;" + common},
        {"bare name", L"x.dll", common},
        // A relative directory would be searched below the current directory: left out.
        {"relative library path", L"plugins\\x.dll", common},
        {"dot-relative library path", L".\\x.dll", common},
        {"drive-relative library path", L"C:plugins\\x.dll", common},
        {"rooted library path takes the current drive", L"\\app\\plugins\\x.dll",
         current.substr(0, 2) + L"\\app\\plugins;" + common},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WideString out;
        TextSink sink = out.sink();
        ASSERT_EQ(buildDllSearchPath(row.library, sink), 0);
        std::wstring list = textOf(out);
        EXPECT_EQ(lower(list.substr(0, row.prefix.size())), lower(row.prefix)) << narrow(list);
        // Separators around both texts make the search match whole elements: ;C:\t; is not found
        // in ;C:\t\sub;, so a directory below the current one would not count as a hit.
        EXPECT_EQ(lower(L";" + list + L";").find(lower(L";" + current + L";")), std::wstring::npos)
            << narrow(list);
        // A single dot is another spelling of the current directory, which the search by full name
        // above would miss.
        EXPECT_EQ((L";" + list + L";").find(L";.;"), std::wstring::npos) << narrow(list);
    }

    // The order matters: Windows keeps the current directory open, so it cannot be removed until
    // the process has moved elsewhere.
    SetCurrentDirectoryW(saved);
    RemoveDirectoryW(current.c_str());
}

extern "C" void* __imp_ZwQueryInformationProcess;
int g_imageNameQueries = 0;
void* g_realQueryProcess = nullptr;

LONG NTAPI countImageNameQuery(HANDLE process, ULONG which, void* buffer, ULONG size,
                               ULONG* needed)
{
    if (which == nt::ProcessImageFileName)
        ++g_imageNameQueries;
    return reinterpret_cast<LONG(NTAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*)>(
        g_realQueryProcess)(process, which, buffer, size, needed);
}

// The process's image cannot move while it runs: its directory is asked for once, and every
// later list begins with the same directory.
TEST_F(DllHandleTest, TheImageDirectoryIsAskedForOnce)
{
    WideString first;
    TextSink firstSink = first.sink();
    ASSERT_EQ(buildDllSearchPath(L"x.dll", firstSink), 0);
    g_imageNameQueries = 0;
    test::ScopedImportSlot counting(__imp_ZwQueryInformationProcess,
                                    reinterpret_cast<void*>(&countImageNameQuery));
    g_realQueryProcess = counting.saved();
    for (int load = 0; load < 3; ++load) {
        WideString again;
        TextSink sink = again.sink();
        ASSERT_EQ(buildDllSearchPath(L"x.dll", sink), 0);
        EXPECT_EQ(textOf(again), textOf(first));
    }
    EXPECT_EQ(g_imageNameQueries, 0);
    const std::wstring host = directoryOf(moduleFileName(nullptr)) + L";";
    EXPECT_EQ(lower(textOf(first).substr(0, host.size())), lower(host));
}

// The DLL path of the process parameters ends the list, without the elements that would
// resolve against the current directory.
TEST_F(DllHandleTest, SearchPathTakesOnlyAbsoluteElementsOfTheDllPathField)
{
    // The first offset leads to a pointer, which is read; the second is a position inside the
    // block it points to, so it is just added. The field is the live one of this process.
    BYTE* parameters =
        *reinterpret_cast<BYTE**>(nt::currentPeb() + nt::kPebProcessParametersOffset);
    auto* field = reinterpret_cast<nt::UnicodeString*>(parameters + nt::kParamsDllPathOffset);
    struct Row
    {
        const char* name;
        std::wstring field;
        std::wstring tail;
    };
    // In the mixed row C:\one, \\srv\share\two and D:/three/ stay. The relative, dot, empty,
    // drive-relative and rooted elements go; unlike the library's own path, a rooted element is
    // not completed with the current drive.
    const Row rows[] = {
        {"mixed elements", L"C:\\one;rel;.;;\\\\srv\\share\\two;C:drel;\\rooted;D:/three/",
         L"C:\\one;\\\\srv\\share\\two;D:/three/"},
        {"relative elements only", L".;rel;..\\up", L""},
        {"empty field", L"", L""},
        {"one absolute element", L"E:\\only", L"E:\\only"},
        {"trailing separator", L"E:\\a;", L"E:\\a"},
    };
    // Copies the lengths and the buffer pointer, not the characters. That is enough, because the
    // test swaps the whole structure and leaves the original buffer untouched.
    nt::UnicodeString saved = *field;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A copy, because the field needs a writable pointer and the row is const. It must live
        // until the path is built. The field's lengths count bytes: E:\only has 7 characters, so
        // 14.
        std::wstring text = row.field;
        *field = {static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                  text.empty() ? nullptr : text.data()};
        WideString out;
        TextSink sink = out.sink();
        QelStatus status = buildDllSearchPath(L"x.dll", sink);
        *field = saved;
        // Checked after the field is restored, because a fatal failure leaves the test at once and
        // would otherwise leave the process pointing at a destroyed string.
        ASSERT_EQ(status, 0);
        std::wstring list = textOf(out);
        wchar_t windows[MAX_PATH];
        ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
        std::wstring afterWindows = std::wstring(windows) + L";";
        // The separator belongs to the searched text: C:\Windows; does not match inside
        // C:\Windows\System32;, so the tail starts after the Windows directory itself.
        size_t at = lower(list).find(lower(afterWindows));
        ASSERT_NE(at, std::wstring::npos) << narrow(list);
        // Compared without lowering the case: accepted elements must be copied as they stand,
        // forward slashes included.
        EXPECT_EQ(narrow(list.substr(at + afterWindows.size())), narrow(row.tail));
    }
}

// Before the native start no search path can be built: the load fails instead of letting the
// loader search by default, current directory included. The start is once per process, so the
// check runs in a child process of its own that never started it.
int loadBeforeTheNativeStart()
{
    // A loaded ntdll table means the native start already ran here, so the check would prove
    // nothing. Exit code 2 tells this apart from a failed check, which gives 1.
    if (optionalNtdll().ntdll != nullptr)
        return 2;
    WideString out;
    TextSink sink = out.sink();
    QelStatus built = buildDllSearchPath(L"x.dll", sink);
    DllHandle library;
    QelStatus status = library.loadLibrary(testLibrary(L"qeltest_no_export.dll").c_str());
    // The child's exit code tells just pass or fail; this line shows which of the values was
    // wrong.
    std::fprintf(stderr, "build %08x load %08x last %08x handle %p loaded %p\n",
                 static_cast<unsigned>(built), static_cast<unsigned>(status),
                 static_cast<unsigned>(library.lastStatus()), static_cast<void*>(library.handle()),
                 static_cast<void*>(GetModuleHandleW(L"qeltest_no_export.dll")));
    // The status alone is not enough: the handle must stay null and the library must not be
    // mapped, which shows that the loader did not bring it in by a default search.
    bool refused = built == QEL_E_NOT_INITIALIZED && status == QEL_E_NOT_INITIALIZED &&
                   library.lastStatus() == QEL_E_NOT_INITIALIZED && library.handle() == nullptr &&
                   GetModuleHandleW(L"qeltest_no_export.dll") == nullptr;
    return refused ? 0 : 1;
}

// A plain TEST, because the fixture's SetUp would start the runtime that has to be absent here.
TEST(DllHandleBeforeTheNativeStart, LoadFails)
{
    // The statement runs in a child process, and std::exit turns the function's result into the
    // exit code that is compared with 0.
    EXPECT_EXIT(std::exit(loadBeforeTheNativeStart()), testing::ExitedWithCode(0), "");
}

// Without a module the loader would look up the name in the main image.
TEST_F(DllHandleTest, GetProcAddressWithoutALibraryIsAnInvalidHandle)
{
    DllHandle never;
    void* address = reinterpret_cast<void*>(1);
    EXPECT_EQ(never.getProcAddress("qelLibraryValue", &address), QEL_E_INVALID_HANDLE);
    EXPECT_EQ(address, reinterpret_cast<void*>(1));

    // The earlier load and lookup succeeded, so a recorded success must not stand in for the
    // missing module after the unload.
    DllHandle unloaded;
    ASSERT_EQ(unloaded.loadLibrary(testLibrary(L"qeltest_library.dll").c_str()), 0);
    ASSERT_EQ(unloaded.getProcAddress("qelLibraryValue", nullptr), 0);
    unloaded.unloadLibrary();
    EXPECT_EQ(unloaded.getProcAddress("qelLibraryValue", &address), QEL_E_INVALID_HANDLE);
    EXPECT_EQ(address, reinterpret_cast<void*>(1));
}

// An address inside an image is enough to find its module. Base and size are reported even with no
// flags; the flags select the names.
TEST_F(DllHandleTest, ModuleInformationByAddress)
{
    HMODULE self = GetModuleHandleW(nullptr);
    // The image's own header gives its size.
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(self);
    // A module handle is the address where the image starts, and e_lfanew is the distance from
    // there to the NT headers.
    auto headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const BYTE*>(self) +
                                                             dos->e_lfanew);
    struct
    {
        DWORD SizeOfImage;
    } system = {headers->OptionalHeader.SizeOfImage};
    // An address in the middle, so that a lookup which just compares base addresses would fail.
    auto inside = reinterpret_cast<const BYTE*>(self) + system.SizeOfImage / 2;

    ModuleInfo info;
    ASSERT_EQ(moduleInfoByAddress(info, kModuleInfoBaseName | kModuleInfoFullName, inside), 0);
    EXPECT_EQ(info.base, reinterpret_cast<uint64_t>(self));
    EXPECT_EQ(info.size, system.SizeOfImage);
    std::wstring full = moduleFileName(self);
    EXPECT_EQ(lower(textOf(info.fullName)), lower(full));
    EXPECT_EQ(lower(textOf(info.baseName)), lower(full.substr(full.rfind(L'\\') + 1)));

    ModuleInfo bare;
    ASSERT_EQ(moduleInfoByAddress(bare, 0, inside), 0);
    EXPECT_EQ(bare.base, info.base);
    EXPECT_EQ(bare.fullName.length(), 0u);
    EXPECT_EQ(bare.baseName.length(), 0u);

    // The last byte belongs to the image, the one after it does not.
    auto last = reinterpret_cast<const BYTE*>(self) + system.SizeOfImage - 1;
    ASSERT_EQ(moduleInfoByAddress(bare, 0, last), 0);
    EXPECT_EQ(bare.base, info.base);

    // Freshly allocated private memory belongs to no module, so the lookup has to report a failure
    // instead of a nearby image.
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(moduleInfoByAddress(bare, kModuleInfoFullName, page), QEL_E_INVALID_DATA);
    VirtualFree(page, 0, MEM_RELEASE);

    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    WideString ntdllName;
    TextSink sink = ntdllName.sink();
    ASSERT_EQ(moduleFullNameByAddress(reinterpret_cast<const BYTE*>(ntdll) + 16, sink), 0);
    EXPECT_EQ(lower(textOf(ntdllName)), lower(moduleFileName(ntdll)));
}

TEST_F(DllHandleTest, ModulePathAndDirectory)
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    WideString path;
    TextSink sink = path.sink();
    ASSERT_EQ(modulePathOf(ntdll, sink), 0);
    EXPECT_EQ(lower(textOf(path)), lower(moduleFileName(ntdll)));
    // A value that is no loaded module's handle gives an error status.
    EXPECT_EQ(modulePathOf(reinterpret_cast<HMODULE>(0x10000), sink), QEL_E_INVALID_ARGUMENT);

    std::wstring expected = directoryOf(moduleFileName(ntdll));
    wchar_t small[4];
    CharBuffer tooSmall = {0, 4, small};
    size_t needed = 0;
    // The needed size includes the terminator: C:\Windows\System32 has 19 characters, so 20 is
    // reported. A caller can allocate that many units and call again, as the next lines do.
    EXPECT_EQ(moduleDirectoryOf(ntdll, tooSmall, &needed), QEL_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, expected.size() + 1);
    // Filled with a visible character, so that the terminator checked below must have been written
    // by the call.
    std::wstring room(needed, L'#');
    CharBuffer exact = {0, needed, room.data()};
    ASSERT_EQ(moduleDirectoryOf(ntdll, exact, nullptr), 0);
    EXPECT_EQ(lower(room.substr(0, exact.length)), lower(expected));
    EXPECT_EQ(room[exact.length], L'\0');

    // Room for the characters but not the terminator: the buffer ends where an inaccessible
    // page begins, so a terminator written past it faults.
    std::wstring hashes(expected.size(), L'#');
    test::GuardedBytes guard(hashes.size() * sizeof(wchar_t));
    wchar_t* noRoom = guard.placeUnits(hashes.data(), hashes.size());
    ASSERT_NE(noRoom, nullptr);
    CharBuffer tight = {0, expected.size(), noRoom};
    // Cleared, so that the value from the first call cannot satisfy the check below.
    needed = 0;
    EXPECT_EQ(moduleDirectoryOf(ntdll, tight, &needed), QEL_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, expected.size() + 1);
    EXPECT_EQ(tight.length, 0u);
}

// Drive and share paths lose a native prefix; names that lead to neither are refused.
TEST(LoaderNames, InWin32Form)
{
    struct Row
    {
        const wchar_t* name;
        QelStatus status;
        const wchar_t* expected;
    };
    const Row rows[] = {
        {L"C:\\app\\m.dll", 0, L"C:\\app\\m.dll"},
        {L"\\??\\C:\\app\\m.dll", 0, L"C:\\app\\m.dll"},
        {L"\\\\?\\d:\\m.dll", 0, L"d:\\m.dll"},
        {L"\\DosDevices\\C:\\m.dll", 0, L"C:\\m.dll"},
        {L"\\\\srv\\share\\m.dll", 0, L"\\\\srv\\share\\m.dll"},
        {L"\\\\?\\UNC\\srv\\share\\m.dll", 0, L"\\\\srv\\share\\m.dll"},
        {L"\\??\\unc\\srv\\share\\m.dll", 0, L"\\\\srv\\share\\m.dll"},
        {L"\\dosdevices\\UNC\\srv\\s\\m.dll", 0, L"\\\\srv\\s\\m.dll"},
        {L"", 0, L""},
        {L"\\??\\Volume{x}\\m.dll", QEL_E_INVALID_ARGUMENT, L""},
        {L"\\Device\\HarddiskVolume1\\m.dll", QEL_E_INVALID_ARGUMENT, L""},
        {L"\\\\?\\Volume{x}\\m.dll", QEL_E_INVALID_ARGUMENT, L""},
        {L"m.dll", QEL_E_INVALID_ARGUMENT, L""},
        {L"C:m.dll", QEL_E_INVALID_ARGUMENT, L""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(narrow(row.name));
        WideString out;
        TextSink sink = out.sink();
        EXPECT_EQ(loaderNameToWin32(StringView(row.name), sink), row.status);
        // The text is compared on success alone; a failing row says nothing about what the output
        // then holds.
        if (row.status == 0) {
            EXPECT_EQ(narrow(textOf(out)), narrow(row.expected));
        }
    }
}

} // namespace
} // namespace qel
