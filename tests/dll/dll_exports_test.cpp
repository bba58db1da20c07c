// The built DLL, used the way a host uses it: loaded by path, driven through its exports.

#include "e2e/process_footprint.h"
#include "host/plugin_host.h"
#include "support/joining_thread.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

namespace {

using StatusFn = int32_t (*)();
using LockCountFn = int32_t (*)();
using EntryFn = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

// Builds the path from the directory of the running executable, so the result does not depend on
// the current directory. Without a separator, npos + 1 wraps to 0 and the bare file name remains.
std::wstring dllPath()
{
    wchar_t exe[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring path(exe, length);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"vvpnplugina.dll";
}

// Module names in an import table may be spelled in either case, so they are folded before being
// compared as a set.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Takes one reference to the DLL per test and resolves the three exports the tests call. The
// pointers are valid only until TearDown releases the module.
class DllExportsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_module = LoadLibraryW(dllPath().c_str());
        ASSERT_NE(m_module, nullptr) << "error " << GetLastError();
        m_init = reinterpret_cast<StatusFn>(GetProcAddress(m_module, "QelModuleInit"));
        m_finish = reinterpret_cast<StatusFn>(GetProcAddress(m_module, "QelModuleFinish"));
        m_lockCount = reinterpret_cast<LockCountFn>(GetProcAddress(m_module, "GetLockCount"));
        ASSERT_NE(m_init, nullptr);
        ASSERT_NE(m_finish, nullptr);
        ASSERT_NE(m_lockCount, nullptr);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when SetUp stopped at a fatal assertion, so the module may
        // be null here.
        if (m_module != nullptr) {
            EXPECT_TRUE(FreeLibrary(m_module));
        }
    }

    const IMAGE_NT_HEADERS64* headers() const
    {
        // A module handle is the address where the image is mapped, so offsets stored in its
        // headers can be added to it directly.
        auto base = reinterpret_cast<const BYTE*>(m_module);
        auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        return reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    }

    HMODULE m_module = nullptr;
    StatusFn m_init = nullptr;
    StatusFn m_finish = nullptr;
    LockCountFn m_lockCount = nullptr;
};

TEST_F(DllExportsTest, NestedInitAndFinishAndARestart)
{
    EXPECT_EQ(m_lockCount(), 0);
    EXPECT_EQ(m_init(), 0);
    EXPECT_EQ(m_init(), 0);
    // Two initializations are outstanding at this point, yet the lock count is 0: the two are
    // counted separately.
    EXPECT_EQ(m_lockCount(), 0);
    EXPECT_EQ(m_finish(), 0);
    EXPECT_EQ(m_finish(), 0);
    EXPECT_EQ(m_lockCount(), 0);
    // Two finishes have balanced the two inits, so the third has nothing to match. The cast is
    // needed because the status is negative as a signed value.
    EXPECT_EQ(static_cast<uint32_t>(m_finish()), 0xE0010078u) << "unmatched finish";
    EXPECT_EQ(m_init(), 0) << "restart after the last finish";
    EXPECT_EQ(m_finish(), 0);
}

TEST_F(DllExportsTest, EntryFunctionAcceptsThreadAttachAndDetach)
{
    auto entry = reinterpret_cast<EntryFn>(reinterpret_cast<BYTE*>(m_module) +
                                           headers()->OptionalHeader.AddressOfEntryPoint);
    EXPECT_TRUE(entry(reinterpret_cast<HINSTANCE>(m_module), DLL_THREAD_ATTACH, nullptr));
    EXPECT_TRUE(entry(reinterpret_cast<HINSTANCE>(m_module), DLL_THREAD_DETACH, nullptr));
    // And through the loader, with a real thread.
    qel::test::JoiningThread thread([] {});
    EXPECT_TRUE(thread.started());
    EXPECT_EQ(WaitForSingleObject(thread.handle(), 10000), WAIT_OBJECT_0);
    thread.join();
    EXPECT_EQ(m_init(), 0);
    EXPECT_EQ(m_finish(), 0);
}

TEST_F(DllExportsTest, ImportsOnlyNtdllKernel32AndTheRuntime)
{
    auto base = reinterpret_cast<const BYTE*>(m_module);
    const IMAGE_DATA_DIRECTORY& dir =
        headers()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::set<std::string> names;
    // The descriptor array has no count; an entry with a zero name ends it.
    for (auto d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         d->Name != 0; ++d)
        names.insert(lower(reinterpret_cast<const char*>(base + d->Name)));
    // Comparing the whole set makes an added dependency fail the test just as a missing one does.
    EXPECT_EQ(names, (std::set<std::string>{"kernel32.dll", "msvcrt.dll", "ntdll.dll"}));
}

TEST_F(DllExportsTest, ExportDirectoryCarriesTheModuleName)
{
    auto base = reinterpret_cast<const BYTE*>(m_module);
    const IMAGE_DATA_DIRECTORY& dir =
        headers()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    EXPECT_STREQ(reinterpret_cast<const char*>(base + exports->Name), "vvpnplugina.dll");
    std::set<std::string> names;
    // The table holds 32-bit offsets from the image base, not pointers, hence the addition for
    // each name. An export that has just an ordinal would not appear in it.
    auto nameTable = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        names.insert(reinterpret_cast<const char*>(base + nameTable[i]));
    EXPECT_EQ(names, (std::set<std::string>{"GetLockCount", "GetQelObject", "QelModuleFinish",
                                            "QelModuleInit"}));
}

// Does its own loading instead of using the fixture, whose reference would keep the module mapped
// throughout. The exports are looked up again in each round because addresses from an earlier load
// are no longer valid, and init is matched by finish before the module is freed.
TEST(DllLoad, LoadsAndUnloadsRepeatedly)
{
    for (int i = 0; i < 50; ++i) {
        HMODULE module = LoadLibraryW(dllPath().c_str());
        ASSERT_NE(module, nullptr);
        auto init = reinterpret_cast<StatusFn>(GetProcAddress(module, "QelModuleInit"));
        auto finish = reinterpret_cast<StatusFn>(GetProcAddress(module, "QelModuleFinish"));
        ASSERT_EQ(init(), 0);
        ASSERT_EQ(finish(), 0);
        ASSERT_TRUE(FreeLibrary(module));
    }
}


// Load, start, object and a start that makes the module-wide instances (the log binding, the
// service and key factories, the listener registry's factories) and fails for want of the
// dashboard's library, release, finish, unload.
void objectLifetime()
{
    qel::standin::PluginModule module;
    ASSERT_TRUE(module.load(dllPath()));
    ASSERT_EQ(module.init(), 0);
    qel::standin::Plugin plugin;
    ASSERT_EQ(module.getObject(plugin), 0);
    EXPECT_LT(plugin.start(), 0) << "this prefix registers no dashboard library";
    (void)plugin.stop();
    EXPECT_EQ(plugin.reset(), 0);
    ASSERT_EQ(module.finish(), 0);
    ASSERT_TRUE(module.unload());
}

// The teardowns that the DLL's static initialisers register give every module-wide instance back
// at each unload: lifetimes leave the heap where it was.
TEST(DllLoad, EveryLifetimeGivesItsModuleWideInstancesBack)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_FATAL_FAILURE(objectLifetime());
    const size_t before = qel::test::heapInUse().bytes;
    constexpr int kLifetimes = 100;
    for (int i = 0; i < kLifetimes; ++i)
        ASSERT_NO_FATAL_FAILURE(objectLifetime()) << "lifetime " << i;
    const size_t after = qel::test::heapInUse().bytes;
    // What the system keeps once for itself now and then (a grown table) stays far below what
    // one instance left behind each time would add up to (some 3 KB).
    EXPECT_LE(after, before + 1024) << "before " << before << ", after " << after;
}

} // namespace
