#include "base/registry/registry_roots.h"

#include "base/native/native_runtime.h"
#include "base/registry/scratch_keys.h"
#include "nt/nt_registry.h"
#include "nt/nt_rtl.h"
#include "nt/nt_sync.h"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

// Asks the kernel which key a handle really stands for. The failure text equals no registry path,
// so a failed query makes the caller's comparison fail.
std::wstring nativeName(HANDLE key)
{
    // Read below through a structure pointer, hence the alignment. After the four-byte length
    // there is room for 1022 characters; a longer name gives a nonzero status.
    alignas(8) unsigned char buffer[2048];
    ULONG needed = 0;
    if (nt::ZwQueryKey(key, nt::KeyNameInformation, buffer, sizeof(buffer), &needed) != 0)
        return L"<query failed>";
    auto* info = reinterpret_cast<nt::KeyNameInfo*>(buffer);
    // NameLength counts bytes and the name has no terminator, so the length must be passed in
    // characters.
    return std::wstring(info->Name, info->NameLength / sizeof(wchar_t));
}

// Registry names ignore case, and the system may report other capitals than the expected text. A
// failed comparison returns 0, which is not CSTR_EQUAL, and so counts as different.
bool sameNoCase(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

using test::currentUserPath;

TEST(RootHandleCache, ZeroIsAnInvalidHandle)
{
    RootHandleCache cache;
    HANDLE value = nullptr;
    EXPECT_EQ(cache.resolveRoot(value), QEL_E_INVALID_HANDLE);
    EXPECT_EQ(value, nullptr);
}

TEST(RootHandleCache, OpenKeyHandlePassesThroughWithoutTouchingTheCache)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
    RootHandleCache cache;
    HANDLE value = key;
    EXPECT_EQ(cache.resolveRoot(value), 0);
    EXPECT_EQ(value, static_cast<HANDLE>(key));
    // A handle that is no predefined root must fill no slot; it still belongs to the caller, who
    // closes it below.
    for (size_t i = 0; i < kRegistryRootCount; ++i)
        EXPECT_EQ(cache.slot(i), nullptr) << "slot " << i;
    RegCloseKey(key);
}

// The native name each root opens, as the system reports it for the handle we got.
TEST(RootHandleCache, RootsOpenTheirNativeKeysOnceAndCacheThem)
{
    struct Row
    {
        const char* name;
        uint32_t root;
        size_t slot;
        std::wstring expected;
    };
    // The slots jump from 3 to 7 because 4 to 6 belong to the three performance roots, as the
    // order table further down shows.
    const Row rows[] = {
        {"classes root", kHkeyClassesRoot, 0, L"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes"},
        {"current user", kHkeyCurrentUser, 1, currentUserPath()},
        {"local machine", kHkeyLocalMachine, 2, L"\\REGISTRY\\MACHINE"},
        {"users", kHkeyUsers, 3, L"\\REGISTRY\\USER"},
        {"current config", kHkeyCurrentConfig, 7,
         L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"},
    };
    RootHandleCache cache;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HANDLE value = rootHandleValue(row.root);
        ASSERT_EQ(cache.resolveRoot(value), 0);
        EXPECT_NE(value, rootHandleValue(row.root));
        EXPECT_EQ(cache.slot(row.slot), value);
        // Current Config is a link on Windows: its handle names the profile it points to.
        if (row.root != kHkeyCurrentConfig) {
            EXPECT_TRUE(sameNoCase(nativeName(value), row.expected));
        }
        // Starts again from the predefined value. The first handle is still open, so a second open
        // would give a different one; an equal handle proves it came from the slot.
        HANDLE again = rootHandleValue(row.root);
        ASSERT_EQ(cache.resolveRoot(again), 0);
        EXPECT_EQ(again, value);
    }
}

// A root this process may only read is opened for reading and kept so: reads through it work,
// writes fail with the system's access error (a standard user's view of the machine root).
// Every real root lets this test's user write, so the machine root stands here on a read-only
// key of the test's own.
TEST(RootHandleCache, ARootThatMayOnlyBeReadIsCachedForReading)
{
    const std::wstring path = L"Software\\" + test::uniqueKeyName();
    test::makeKey(HKEY_CURRENT_USER, path);
    struct Removal
    {
        std::wstring path;
        ~Removal() { test::removeTree(HKEY_CURRENT_USER, path); }
    } removal{path};
    test::setText(HKEY_CURRENT_USER, path, L"v", L"readable");
    const std::wstring native = currentUserPath() + L"\\" + path;
    const wchar_t* names[kRegistryRootCount] = {};
    names[rootSlot(rootHandleValue(kHkeyLocalMachine))] = native.c_str();

    test::ReadOnlyKey locked(HKEY_CURRENT_USER, path);
    if (!locked.enforced())
        GTEST_SKIP() << "this user is granted full access to a key whose DACL says read-only";
    RootHandleCache cache(names);
    HANDLE value = rootHandleValue(kHkeyLocalMachine);
    ASSERT_EQ(cache.resolveRoot(value), 0);
    EXPECT_EQ(cache.slot(2), value);
    EXPECT_TRUE(sameNoCase(nativeName(value), native));

    nt::UnicodeString name;
    nt::RtlInitUnicodeString(&name, L"v");
    alignas(8) unsigned char buffer[64];
    ULONG needed = 0;
    EXPECT_EQ(nt::ZwQueryValueKey(value, &name, nt::KeyValuePartialInformation, buffer,
                                  sizeof(buffer), &needed),
              0)
        << "read through the cached handle";
    DWORD data = 1;
    nt::NtStatus write = nt::ZwSetValueKey(value, &name, 0, REG_DWORD, &data, sizeof(data));
    EXPECT_EQ(statusFromNtStatus(write), QEL_E_ACCESS_DENIED);

    HANDLE again = rootHandleValue(kHkeyLocalMachine);
    ASSERT_EQ(cache.resolveRoot(again), 0);
    EXPECT_EQ(again, value) << "kept, not opened again";
}

TEST(RootHandleCache, RootsWithoutNativeKeyFailWithTheSystemsStatus)
{
    struct Row
    {
        const char* name;
        uint32_t root;
        const wchar_t* longName;
    };
    const Row rows[] = {
        {"performance data", kHkeyPerformanceData, L"HKEY_PERFORMANCE_DATA"},
        {"performance nls text", kHkeyPerformanceNlsText, L"HKEY_PERFORMANCE_NLSTEXT"},
        {"dyn data", kHkeyDynData, L"HKEY_DYN_DATA"},
    };
    RootHandleCache cache;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nt::UnicodeString name;
        nt::RtlInitUnicodeString(&name, row.longName);
        nt::ObjectAttributes attributes =
            nt::makeObjectAttributes(&name, nt::kObjCaseInsensitive | nt::kObjKernelHandle);
        HANDLE direct = nullptr;
        nt::NtStatus expected = nt::ZwOpenKey(&direct, nt::kKeyRead, &attributes);
        ASSERT_LT(expected, 0);
        HANDLE value = rootHandleValue(row.root);
        EXPECT_EQ(cache.resolveRoot(value), statusFromNtStatus(expected));
        EXPECT_EQ(value, rootHandleValue(row.root));
    }
    for (size_t i = 0; i < kRegistryRootCount; ++i)
        EXPECT_EQ(cache.slot(i), nullptr) << "slot " << i;
}

TEST(RegistryRootNames, TableFollowsTheSlotOrder)
{
    const uint32_t order[] = {
        kHkeyClassesRoot,     kHkeyCurrentUser,     kHkeyLocalMachine,       kHkeyUsers,
        kHkeyPerformanceData, kHkeyPerformanceText, kHkeyPerformanceNlsText, kHkeyCurrentConfig,
        kHkeyDynData};
    for (size_t i = 0; i < kRegistryRootCount; ++i) {
        EXPECT_EQ(kRegistryRootNames[i].value, order[i]);
        EXPECT_EQ(rootSlot(rootHandleValue(order[i])), static_cast<int>(i));
    }
    EXPECT_EQ(rootHandleValue(kHkeyLocalMachine), reinterpret_cast<HANDLE>(HKEY_LOCAL_MACHINE));
    // Predefined roots are sign-extended: in a 64-bit process the machine root is
    // 0xFFFFFFFF80000002. The zero-extended 0x80000002 is therefore another handle and has no
    // slot.
    EXPECT_EQ(rootSlot(reinterpret_cast<HANDLE>(uintptr_t{0x80000002u})), -1);
}

TEST(AccessForView, AddsTheViewBits)
{
    // Must come before osVersion is read below, since the expected bits for option 0x20 depend on
    // the Windows version.
    ASSERT_EQ(initNativeRuntime(), 0);
    struct Row
    {
        const char* name;
        int32_t view;
        uint32_t flags;
        uint32_t expected;
    };
    const bool win7 = osVersion().isWindows7OrLater();
    // Options add to the mode's bits: 32-bit with option 0x10 gives 0x200 | 0x10000000 =
    // 0x10000200. An unknown mode adds nothing, and the stray 0x40 is ignored.
    const Row rows[] = {
        {"default", kViewDefault, 0, 0},
        {"32-bit", kView32Bit, 0, KEY_WOW64_32KEY},
        {"64-bit", kView64Bit, 0, KEY_WOW64_64KEY},
        {"native in a 64-bit process", kViewNative, 0, 0},
        {"native in a 32-bit process", kViewNative, kKeyFlagWow64Process, KEY_WOW64_64KEY},
        {"unknown mode", 3, 0, 0},
        {"option 0x10", kView32Bit | kViewOption10, 0, KEY_WOW64_32KEY | 0x10000000u},
        {"option 0x20", kViewOption20, 0, win7 ? 0u : 0x20000000u},
        {"mode bits only", 0x40 | kView64Bit, 0, KEY_WOW64_64KEY},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(accessForView(row.view, row.flags), row.expected);
    }
    finishNativeRuntime();
}

} // namespace
} // namespace qel
