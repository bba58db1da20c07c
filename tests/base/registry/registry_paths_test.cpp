/*
 * Checks how key handles and sub-paths become native names, how those are rewritten for the 32-bit
 * view, and how raw open and create calls use the result. A rewrite has three outcomes: nothing
 * changes, the sub-path is trimmed but stays relative to its parent, or it becomes a full native
 * path with a null parent and no 32-bit flag. Each test has its own node, whose root table
 * resolves predefined roots. Where possible, expected names are taken from the system's own answer
 * for an open handle. Failed calls must leave their outputs as they were.
 */
#include "base/registry/registry_paths.h"

#include "base/registry/registry_key_ref.h"

#include "base/registry/scratch_keys.h"
#include "nt/nt_object.h"
#include "nt/nt_registry.h"
#include "nt/nt_rtl.h"
#include "nt/nt_sync.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace {

using test::currentUserPath;
using test::ScratchKeyTest;

using test::textOf;

std::wstring upper(std::wstring s)
{
    // CharUpperW converts a single character when the pointer's high bits are zero, and returns it
    // the same way. Going through uint16_t keeps those bits clear; otherwise the value would be
    // taken for the address of a string.
    for (wchar_t& c : s)
        c = static_cast<wchar_t>(reinterpret_cast<uintptr_t>(CharUpperW(
            reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(static_cast<uint16_t>(c))))));
    return s;
}

// The native name the system reports for an open handle: the oracle for keyNativePath.
std::wstring systemName(HANDLE key)
{
    // A vector of ULONG gives the buffer the alignment the structure needs. At 131072 bytes it is
    // larger than a 16-bit byte count can describe, so there is no retry with a bigger one.
    std::vector<ULONG> buffer(0x20000 / sizeof(ULONG));
    ULONG needed = 0;
    if (nt::ZwQueryKey(key, nt::KeyNameInformation, buffer.data(), 0x20000, &needed) != 0)
        return L"<query failed>";
    auto* info = reinterpret_cast<nt::KeyNameInfo*>(buffer.data());
    // NameLength counts bytes and the name has no terminator, so 20 bytes become 10 characters.
    return std::wstring(info->Name, info->NameLength / sizeof(wchar_t));
}

class RegistryPaths : public ScratchKeyTest
{
protected:
    void TearDown() override
    {
        // The hive key lies under HKEY_USERS and is removed here. When no hive was made the name
        // is empty, and an empty path must not reach a tree removal that starts at HKEY_USERS.
        if (!m_usersKey.empty())
            test::removeTree(HKEY_USERS, m_usersKey);
        ScratchKeyTest::TearDown();
    }

    // A key below HKEY_USERS named like a per-user classes hive (Wine has none of its own).
    std::wstring makeClassesHive()
    {
        // The name is stored before the key is created, so TearDown can clean up even if the test
        // stops early.
        m_usersKey = L"S-1-5-21-1-2-3-" + m_name + L"_Classes";
        test::makeKey(HKEY_USERS, m_usersKey + L"\\CLSID");
        return m_usersKey;
    }

    std::wstring m_usersKey;
    RegistryKeyNode m_node{nullptr};
};

TEST_F(RegistryPaths, KeyNativePathMatchesTheSystemsName)
{
    // One component may hold up to 255 units, so 200 is legal and by itself pushes the full name
    // past 128 units, which forces the query to be repeated with a larger buffer.
    HKEY key = test::createKey(HKEY_LOCAL_MACHINE, m_machinePath + L"\\" + std::wstring(200, 'n'));
    ASSERT_NE(key, nullptr);
    WideString path;
    ASSERT_EQ(keyNativePath(m_node.roots, key, path), 0);
    EXPECT_EQ(textOf(path), systemName(key));
    EXPECT_GT(path.length(), 128u) << "longer than the first query buffer";
    RegCloseKey(key);

    ASSERT_EQ(keyNativePath(m_node.roots, rootHandleValue(kHkeyCurrentUser), path), 0);
    EXPECT_EQ(upper(textOf(path)), upper(currentUserPath()));
}

TEST_F(RegistryPaths, KeyNativePathOfAnInvalidHandleFailsAndKeepsTheOutput)
{
    WideString path;
    ASSERT_EQ(path.assign(StringView(L"kept")), 0);
    EXPECT_EQ(keyNativePath(m_node.roots, nullptr, path), QEL_E_INVALID_HANDLE);
    // Only the sign is checked, since the exact status for a handle that isn't open comes from the
    // system.
    EXPECT_LT(keyNativePath(m_node.roots, reinterpret_cast<HANDLE>(uintptr_t{0x7FFC}), path), 0);
    EXPECT_EQ(textOf(path), L"kept");
}

TEST_F(RegistryPaths, ClassesRelativePathOfMachineUserAndHiveKeys)
{
    std::wstring hive = makeClassesHive();
    test::makeKey(HKEY_CURRENT_USER, L"Software\\Classes\\" + m_name);
    alsoRemoveUser(L"Software\\Classes\\" + m_name);
    struct Row
    {
        const char* name;
        HKEY root;
        std::wstring path;
        QelStatus status;
        std::wstring expected;
        bool machine;
    };
    // A hive named with the _Classes suffix stands for that user's Software\Classes, so its own
    // name is replaced: hive\CLSID gives SOFTWARE\CLASSES\CLSID. The HKEY_CURRENT_USER row gives
    // the same form whether the system stores those keys in such a hive or directly below the
    // user's key.
    const Row rows[] = {
        {"machine classes", HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes", 0, L"SOFTWARE\\Classes",
         true},
        {"per-user hive below its root", HKEY_USERS, hive + L"\\CLSID", 0,
         L"SOFTWARE\\CLASSES\\CLSID", false},
        {"per-user hive root", HKEY_USERS, hive, 0, L"SOFTWARE\\CLASSES", false},
        {"user's Software\\Classes", HKEY_CURRENT_USER, L"Software\\Classes\\" + m_name, 0,
         L"Software\\Classes\\" + m_name, false},
        {"the users root itself", HKEY_USERS, L"", QEL_E_INVALID_ARGUMENT, L"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(row.root, row.path.empty() ? nullptr : row.path.c_str(), 0,
                                KEY_READ, &key),
                  ERROR_SUCCESS);
        WideString out;
        // Starting from the opposite of the expected value makes the check fail if the function
        // never sets the flag.
        bool isMachine = !row.machine;
        EXPECT_EQ(classesRelativePath(m_node.roots, key, out, isMachine), row.status);
        if (row.status == 0) {
            // The part below the root keeps the system's own spelling.
            EXPECT_EQ(upper(textOf(out)), upper(row.expected));
            EXPECT_EQ(isMachine, row.machine);
        }
        // Opening a predefined root without a sub-path gives back the root handle itself, which
        // isn't this test's to close.
        if (key != HKEY_USERS)
            RegCloseKey(key);
    }
}

struct RewriteRow
{
    const char* name;
    // Read by the tests that resolve a predefined root. checkRewrite takes the parent handle and
    // ignores this field, so rows used with an already open key put 0 here.
    uint32_t root;
    std::wstring subPath;
    bool rewritten;
    std::wstring path; // compared without regard to case where the system spells the prefix
    bool relative;     // stays relative to the parent
};

// Runs one rewrite with the 32-bit flag set and checks all four outputs together. An unchanged
// result must leave handle and access alone, because the caller goes on to use them with the
// original sub-path.
void checkRewrite(RegistryKeyNode& node, HANDLE parent, const RewriteRow& row)
{
    SCOPED_TRACE(row.name);
    HANDLE handle = parent;
    bool rewritten = !row.rewritten;
    WideString path;
    ACCESS_MASK access = KEY_READ | KEY_WOW64_32KEY;
    ASSERT_EQ(
        rewriteFor32BitView(node, handle, StringView(row.subPath.c_str()), rewritten, path, access),
        0);
    EXPECT_EQ(rewritten, row.rewritten);
    if (!row.rewritten) {
        EXPECT_EQ(handle, parent);
        EXPECT_EQ(access, static_cast<ACCESS_MASK>(KEY_READ | KEY_WOW64_32KEY));
        return;
    }
    EXPECT_EQ(textOf(path), row.path);
    // A trimmed path still needs its parent and the flag. A full path starts at \REGISTRY, so the
    // parent must be null, and the flag goes because the path already names the 32-bit subtree.
    if (row.relative) {
        EXPECT_EQ(handle, parent);
        EXPECT_EQ(access, static_cast<ACCESS_MASK>(KEY_READ | KEY_WOW64_32KEY));
    } else {
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(access, static_cast<ACCESS_MASK>(KEY_READ));
    }
}

TEST_F(RegistryPaths, RewritesBelowMachineSoftwareOnly)
{
    // Wow6432Node goes in right after SOFTWARE and keeps its mixed case, while the caller's
    // remaining components come back in upper case: SOFTWARE\Foo ends in SOFTWARE\Wow6432Node\FOO.
    // Sub-paths outside SOFTWARE, or already inside the subtree, are left alone.
    const RewriteRow rows[] = {
        {"software sub-key", kHkeyLocalMachine, L"SOFTWARE\\Foo", true,
         L"\\REGISTRY\\MACHINE\\SOFTWARE\\Wow6432Node\\FOO", false},
        {"software itself", kHkeyLocalMachine, L"Software", true,
         L"\\REGISTRY\\MACHINE\\SOFTWARE\\Wow6432Node", false},
        {"classes are redirected too", kHkeyLocalMachine, L"SOFTWARE\\Classes\\.txt", true,
         L"\\REGISTRY\\MACHINE\\SOFTWARE\\Wow6432Node\\CLASSES\\.TXT", false},
        {"system is shared", kHkeyLocalMachine, L"SYSTEM\\Foo", false, L"", true},
        {"a longer component is not software", kHkeyLocalMachine, L"SOFTWAREX\\Foo", false, L"",
         true},
        {"already the 32-bit subtree", kHkeyLocalMachine, L"SOFTWARE\\Wow6432Node\\Foo", false, L"",
         true},
        {"the machine root itself", kHkeyLocalMachine, L"", false, L"", true},
    };
    for (const RewriteRow& row : rows) {
        HANDLE root = rootHandleValue(row.root);
        // The rewrite is given a resolved root, and rows that stay relative expect this same
        // handle back.
        ASSERT_EQ(m_node.roots.resolveRoot(root), 0);
        checkRewrite(m_node, root, row);
    }
}

TEST_F(RegistryPaths, RewritesPerUserClassesOnly)
{
    std::wstring hive = upper(makeClassesHive());
    // The test creates no key under this SID, so the rewrite has to work from the names alone.
    const std::wstring sid = L"S-1-5-21-1-2-3-1000";
    // The component is inserted straight after the classes root, not after the user's key:
    // hive\CLSID becomes hive\Wow6432Node\CLSID. The rest of a user's Software key has no separate
    // 32-bit copy, so Software\Foo is untouched.
    const RewriteRow rows[] = {
        {"hive root", kHkeyUsers, hive, true, L"\\REGISTRY\\USER\\" + hive + L"\\Wow6432Node",
         false},
        {"below the hive root", kHkeyUsers, hive + L"\\CLSID", true,
         L"\\REGISTRY\\USER\\" + hive + L"\\Wow6432Node\\CLSID", false},
        {"user's Software\\Classes", kHkeyUsers, sid + L"\\Software\\Classes\\CLSID", true,
         L"\\REGISTRY\\USER\\" + sid + L"\\SOFTWARE\\CLASSES\\Wow6432Node\\CLSID", false},
        {"user's Software\\Classes itself", kHkeyUsers, sid + L"\\Software\\Classes", true,
         L"\\REGISTRY\\USER\\" + sid + L"\\SOFTWARE\\CLASSES\\Wow6432Node", false},
        {"a longer component is not Classes", kHkeyUsers, sid + L"\\Software\\ClassesX", false, L"",
         true},
        {"user's Software is shared", kHkeyUsers, sid + L"\\Software\\Foo", false, L"", true},
        {"the users root itself", kHkeyUsers, L"", false, L"", true},
    };
    for (const RewriteRow& row : rows) {
        HANDLE root = rootHandleValue(row.root);
        ASSERT_EQ(m_node.roots.resolveRoot(root), 0);
        checkRewrite(m_node, root, row);
    }
}

TEST_F(RegistryPaths, HiveRootOpenedWithoutSubPathGetsOneSeparator)
{
    std::wstring hive = makeClassesHive();
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, hive.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    // With an empty sub-path the handle's own name is the whole input. One backslash must join it
    // to Wow6432Node, and none may follow.
    RewriteRow row{
        "hive root handle", 0, L"", true, upper(systemName(key)) + L"\\Wow6432Node", false};
    checkRewrite(m_node, key, row);
    RegCloseKey(key);
}

TEST_F(RegistryPaths, InsideTheSubtreeOnlyRepeatedComponentsAreDropped)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Wow6432Node", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    // The parent is already in the subtree, so no prefix is added and the result stays relative.
    // In the first row the leading component stays and the trailing one goes, leaving
    // WOW6432NODE\BAR. A sub-path that is just the component becomes empty, which means the parent
    // itself.
    const RewriteRow rows[] = {
        {"trailing component removed", 0, L"Wow6432Node\\Bar\\Wow6432Node", true,
         L"WOW6432NODE\\BAR", true},
        {"exactly the component: the parent itself", 0, L"Wow6432Node", true, L"", true},
        {"a plain sub-key", 0, L"Bar", false, L"", true},
        {"no sub-path", 0, L"", false, L"", true},
    };
    for (const RewriteRow& row : rows)
        checkRewrite(m_node, key, row);
    RegCloseKey(key);
}

// Whole components only: a parent whose name merely starts with Wow6432Node is not inside the
// 32-bit subtree, and a sub-key whose name does is not the subtree named again.
TEST_F(RegistryPaths, OnlyWholeComponentsNameTheSubtree)
{
    HKEY lookalike = test::createKey(HKEY_LOCAL_MACHINE, m_machinePath + L"\\Wow6432NodeX");
    ASSERT_NE(lookalike, nullptr);
    checkRewrite(m_node, lookalike,
                 {"a parent named Wow6432NodeX opens its child Wow6432Node", 0, L"Wow6432Node",
                  false, L"", true});
    RegCloseKey(lookalike);

    HKEY inside = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Wow6432Node", 0, KEY_READ, &inside),
              ERROR_SUCCESS);
    const RewriteRow rows[] = {
        {"a sub-key named Wow6432NodeX is kept", 0, L"A\\Wow6432NodeX", false, L"", true},
        {"only the whole component is dropped", 0, L"A\\Wow6432NodeX\\Wow6432Node\\B", true,
         L"A\\WOW6432NODEX\\B", true},
    };
    for (const RewriteRow& row : rows)
        checkRewrite(m_node, inside, row);
    RegCloseKey(inside);

    // What a caller sees: the open reaches the child, not its parent.
    test::setText(HKEY_LOCAL_MACHINE, m_machinePath + L"\\Wow6432NodeX\\Wow6432Node", L"v",
                  L"child");
    std::wstring parentPath = m_machinePath + L"\\Wow6432NodeX";
    HANDLE parent = nullptr;
    ASSERT_EQ(openKeyRaw(m_node, rootHandleValue(kHkeyLocalMachine), &parent,
                         StringView(parentPath.c_str()), KEY_READ),
              0);
    HANDLE child = nullptr;
    ASSERT_EQ(openKeyRaw(m_node, parent, &child, StringView(L"Wow6432Node"),
                         KEY_READ | KEY_WOW64_32KEY),
              0);
    // Had the component been dropped, the sub-path would be empty and the child would report the
    // parent's name.
    EXPECT_EQ(upper(systemName(child)), upper(systemName(parent) + L"\\Wow6432Node"));
    // These handles come from the raw native open, so they are closed with the native call.
    nt::ZwClose(child);
    nt::ZwClose(parent);
}

TEST_F(RegistryPaths, OpenRawReachesTheRedirectedKey)
{
    // The same name exists in both branches, so an open that missed the redirection would still
    // succeed. Only the name reported for the handle tells the two apart.
    test::setText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Wow6432Node\\" + m_name, L"v", L"32");
    test::setText(HKEY_LOCAL_MACHINE, m_machinePath, L"v", L"64");
    HANDLE key = nullptr;
    ASSERT_EQ(openKeyRaw(m_node, rootHandleValue(kHkeyLocalMachine), &key,
                         StringView(m_machinePath.c_str()), KEY_READ | KEY_WOW64_32KEY),
              0);
    EXPECT_EQ(upper(systemName(key)),
              upper(L"\\REGISTRY\\MACHINE\\SOFTWARE\\Wow6432Node\\" + m_name));
    nt::ZwClose(key);
}

TEST_F(RegistryPaths, OpenRawOfAMissingKeyGivesTheSystemsStatusAndNoHandle)
{
    // A recognisable non-null value shows that a failed open doesn't write to the output handle,
    // not even a null.
    HANDLE key = reinterpret_cast<HANDLE>(uintptr_t{0x1234});
    std::wstring missing = m_machinePath + L"\\missing";
    EXPECT_EQ(openKeyRaw(m_node, rootHandleValue(kHkeyLocalMachine), &key,
                         StringView(missing.c_str()), KEY_READ),
              statusFromWin32Error(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(key, reinterpret_cast<HANDLE>(uintptr_t{0x1234}));
    EXPECT_EQ(openKeyRaw(m_node, nullptr, &key, StringView(L"x"), KEY_READ), QEL_E_INVALID_HANDLE);
}

// The top four bits carry the module's own options; as generic rights they would widen the
// access the system grants, so the handle must have exactly the specific rights asked for.
TEST_F(RegistryPaths, OptionBitsNeverReachTheSystem)
{
    // Asks the system which rights the handle really carries, instead of relying on the mask
    // passed in.
    auto grantedAccess = [](HANDLE handle) {
        nt::ObjectBasicInformation info{};
        EXPECT_EQ(
            nt::ZwQueryObject(handle, nt::kObjectBasicInformation, &info, sizeof info, nullptr), 0);
        return info.GrantedAccess;
    };
    HANDLE key = nullptr;
    // 0xF0000000 covers the four generic rights, from GENERIC_READ at 0x80000000 to GENERIC_ALL at
    // 0x10000000. GENERIC_ALL alone would map to full key access, so the granted mask is compared
    // for equality, not just tested for KEY_READ.
    ASSERT_EQ(openKeyRaw(m_node, rootHandleValue(kHkeyLocalMachine), &key,
                         StringView(m_machinePath.c_str()), KEY_READ | 0xF0000000u),
              0);
    EXPECT_EQ(grantedAccess(key), static_cast<ACCESS_MASK>(KEY_READ));
    nt::ZwClose(key);
    ASSERT_EQ(createKeyRaw(m_node, rootHandleValue(kHkeyCurrentUser), &key,
                           StringView((m_userPath + L"\\made").c_str()),
                           KEY_READ | KEY_SET_VALUE | 0xF0000000u),
              0);
    EXPECT_EQ(grantedAccess(key), static_cast<ACCESS_MASK>(KEY_READ | KEY_SET_VALUE));
    nt::ZwClose(key);
    EXPECT_TRUE(test::keyPresent(HKEY_CURRENT_USER, m_userPath + L"\\made"));
}

TEST_F(RegistryPaths, TransactedCallsNeedTheOptionalFunctions)
{
    // Nothing here bound the optional exports, so both transacted calls must refuse cleanly.
    HANDLE key = nullptr;
    // This is no real transaction. It only has to be non-null, because the refusal must come
    // before the handle is used.
    HANDLE transaction = reinterpret_cast<HANDLE>(uintptr_t{0x4});
    EXPECT_EQ(openKeyRaw(m_node, rootHandleValue(kHkeyLocalMachine), &key,
                         StringView(m_machinePath.c_str()), KEY_READ, transaction),
              QEL_E_NOT_AVAILABLE);
    EXPECT_EQ(createKeyRaw(m_node, rootHandleValue(kHkeyCurrentUser), &key,
                           StringView((m_userPath + L"\\tx").c_str()), KEY_ALL_ACCESS, transaction),
              QEL_E_NOT_AVAILABLE);
    EXPECT_EQ(key, nullptr);
    EXPECT_FALSE(test::keyPresent(HKEY_CURRENT_USER, m_userPath + L"\\tx"));
}

TEST_F(RegistryPaths, LongNamesAreCutTo32766Units)
{
    nt::UnicodeString name;
    std::wstring huge(40000, L'a');
    // 40000 units are 80000 bytes, which would wrap to 14464 in the 16-bit Length. The cut to
    // 32766 units gives 65532 bytes, or 0xFFFC, while five units simply give 10.
    countedName(StringView(huge.c_str()), name);
    EXPECT_EQ(name.Length, 0xFFFC);
    EXPECT_EQ(name.MaximumLength, 0xFFFC);
    countedName(StringView(huge.c_str(), 5), name);
    EXPECT_EQ(name.Length, 10);
    countedName(StringView(), name);
    EXPECT_EQ(name.Length, 0);
}

// A key path that a counted name cannot hold is refused: cut short, its first 32766 units
// could name an existing key, which would be opened, written or deleted in its place.
TEST_F(RegistryPaths, KeyPathsLongerThanACountedNameAreRefused)
{
    // Components stay within the system's 255 units.
    std::wstring path = m_machinePath;
    while (path.size() < 32766) {
        // Room is what remains after the separator. Taking 200 only when more than 250 is left
        // keeps the last component from being empty: with room 251, 200 are used and the next turn
        // has 50, which ends exactly at 32766.
        size_t room = 32766 - path.size() - 1;
        path += L'\\';
        path += std::wstring(room > 250 ? 200 : room, L'k');
    }
    ASSERT_EQ(path.size(), 32766u);
    HKEY made = nullptr;
    LONG error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                                 &made, nullptr);
    // Without the long key there is nothing a cut name could wrongly reach, so the test is skipped
    // instead of failed.
    if (error != ERROR_SUCCESS)
        GTEST_SKIP() << "the system refuses a key path of " << path.size() << " units (" << error
                     << ")";
    RegCloseKey(made);
    // The first 32766 of these 40000 units are exactly the key just created, so any silent cut
    // would land on it.
    std::wstring longer = path + L"\\" + std::wstring(40000 - path.size() - 1, L'z');
    HANDLE key = reinterpret_cast<HANDLE>(uintptr_t{0x1234});
    // Both views are tried because the 32-bit one passes through the rewrite first, and the length
    // must be refused on either route.
    for (ACCESS_MASK view : {ACCESS_MASK{0}, ACCESS_MASK{KEY_WOW64_32KEY}}) {
        SCOPED_TRACE(view != 0 ? "32-bit view" : "default view");
        EXPECT_EQ(openKeyRaw(m_node, rootHandleValue(kHkeyLocalMachine), &key,
                             StringView(longer.c_str()), KEY_READ | view),
                  QEL_E_BAD_LENGTH);
        EXPECT_EQ(createKeyRaw(m_node, rootHandleValue(kHkeyLocalMachine), &key,
                               StringView(longer.c_str()), KEY_ALL_ACCESS | view),
                  QEL_E_BAD_LENGTH);
        EXPECT_EQ(key, reinterpret_cast<HANDLE>(uintptr_t{0x1234}));
    }
    // A path that fits, below SOFTWARE, but outgrows a counted name once rewritten into the
    // 32-bit subtree.
    EXPECT_EQ(openKeyRaw(m_node, rootHandleValue(kHkeyLocalMachine), &key,
                         StringView(path.c_str()), KEY_READ | KEY_WOW64_32KEY),
              QEL_E_BAD_LENGTH);

    // What a caller sees: the key the cut name would reach stays.
    RegistryKeyRef ref(kHkeyLocalMachine);
    // If the path were cut, this call would delete the existing long key and report success.
    EXPECT_EQ(ref.deleteKey(StringView(longer.c_str()), true), QEL_E_BAD_LENGTH);
    // At this level open reports the overlong path as a key that isn't there, while deleteKey
    // passes the length error on.
    EXPECT_EQ(ref.open(StringView(longer.c_str())), QEL_E_NOT_FOUND);
    EXPECT_TRUE(test::keyPresent(HKEY_LOCAL_MACHINE, path));
}

} // namespace
} // namespace qel
