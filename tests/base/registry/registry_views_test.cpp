// The 32-bit view and the merged classes view, checked against what advapi32 shows.

#include "base/registry/registry_key_ref.h"

#include "base/native/native_runtime.h"
#include "base/registry/scratch_keys.h"
#include "nt/nt_registry.h"
#include "nt/nt_rtl.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

using test::currentUserPath;
using test::ScratchKeyTest;

using test::textOf;
StringView view(const std::wstring& s)
{
    return StringView(s.c_str());
}

std::wstring systemText(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM flags)
{
    test::RawValue value = test::getRaw(root, path, name, flags);
    if (value.error != ERROR_SUCCESS || value.type != REG_SZ || value.bytes.size() < 2)
        return L"<absent>";
    return std::wstring(reinterpret_cast<const wchar_t*>(value.bytes.data()),
                        value.bytes.size() / 2 - 1);
}

// The value as found by the key's absolute native name, opened by the system directly.
std::wstring nativeText(const std::wstring& absolute, const wchar_t* name)
{
    nt::UnicodeString keyName;
    nt::RtlInitUnicodeString(&keyName, absolute.c_str());
    nt::ObjectAttributes attributes = nt::makeObjectAttributes(&keyName, nt::kObjCaseInsensitive);
    HANDLE key = nullptr;
    if (nt::ZwOpenKey(&key, KEY_READ, &attributes) != 0)
        return L"<no key>";
    wchar_t buffer[64] = {};
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    DWORD type = 0;
    LONG error = RegQueryValueExW(static_cast<HKEY>(key), name, nullptr, &type,
                                  reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(static_cast<HKEY>(key));
    return error == ERROR_SUCCESS && type == REG_SZ ? std::wstring(buffer) : L"<absent>";
}

class RegistryViews : public ScratchKeyTest
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initNativeRuntime(), 0); }
    static void TearDownTestSuite() { finishNativeRuntime(); }

    void SetUp() override
    {
        ScratchKeyTest::SetUp();
        m_userWowExisted = test::keyPresent(HKEY_CURRENT_USER, kUserWow);
        m_machineWowExisted = test::keyPresent(HKEY_LOCAL_MACHINE, kMachineWow);
    }

    void TearDown() override
    {
        test::removeTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Wow6432Node\\Classes\\" + m_name);
        test::removeTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\" + m_name);
        test::removeTree(HKEY_CURRENT_USER, L"Software\\Classes\\Wow6432Node\\" + m_name);
        test::removeTree(HKEY_CURRENT_USER, L"Software\\Classes\\" + m_name);
        // The 32-bit classes keys the tests made on the way, if they are left empty.
        if (!m_userWowExisted)
            RegDeleteKeyW(HKEY_CURRENT_USER, kUserWow);
        if (!m_machineWowExisted)
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, kMachineWow);
        ScratchKeyTest::TearDown();
    }

    static constexpr const wchar_t* kUserWow = L"Software\\Classes\\Wow6432Node";
    static constexpr const wchar_t* kMachineWow = L"SOFTWARE\\Wow6432Node\\Classes";
    bool m_userWowExisted = false;
    bool m_machineWowExisted = false;
};

struct ViewRow
{
    const char* name;
    uint32_t root;
    HKEY hkey;
    std::wstring path;   // as the caller names it
    std::wstring native; // the absolute native name of the 32-bit key
};

TEST_F(RegistryViews, ThirtyTwoBitViewAgreesWithTheSystem)
{
    const ViewRow rows[] = {
        {"machine software key", kHkeyLocalMachine, HKEY_LOCAL_MACHINE, m_machinePath,
         L"\\REGISTRY\\MACHINE\\SOFTWARE\\Wow6432Node\\" + m_name},
        {"deeper machine key", kHkeyLocalMachine, HKEY_LOCAL_MACHINE,
         m_machinePath + L"\\QEL\\QEL Tavelin",
         L"\\REGISTRY\\MACHINE\\SOFTWARE\\Wow6432Node\\" + m_name + L"\\QEL\\QEL Tavelin"},
        {"user software is shared", kHkeyCurrentUser, HKEY_CURRENT_USER, m_userPath,
         currentUserPath() + L"\\" + m_userPath},
    };
    for (const ViewRow& row : rows) {
        SCOPED_TRACE(row.name);
        {
            RegistryKeyRef key(row.root);
            ASSERT_EQ(key.setView(kView32Bit), 0);
            ASSERT_EQ(key.openOrCreate(view(row.path)), 0);
            ASSERT_EQ(key.setString(StringView(L"ours"), StringView(L"written")), 0);
        }
        EXPECT_EQ(systemText(row.hkey, row.path, L"written", KEY_WOW64_32KEY), L"ours");
        EXPECT_EQ(nativeText(row.native, L"written"), L"ours");

        test::setText(row.hkey, row.path, L"theirs", L"system", KEY_WOW64_32KEY);
        RegistryKeyRef key(row.root);
        ASSERT_EQ(key.setView(kView32Bit), 0);
        ASSERT_EQ(key.open(view(row.path)), 0);
        WideString out;
        ASSERT_EQ(key.queryString(out, StringView(L"theirs")), 0);
        EXPECT_EQ(textOf(out), L"system");
    }
    // The 64-bit view keeps its own machine key.
    EXPECT_EQ(systemText(HKEY_LOCAL_MACHINE, m_machinePath, L"written", KEY_WOW64_64KEY),
              L"<absent>");
    RegistryKeyRef wide(kHkeyLocalMachine);
    ASSERT_EQ(wide.setView(kView64Bit), 0);
    ASSERT_EQ(wide.open(view(m_machinePath)), 0);
    EXPECT_FALSE(wide.valueExists(StringView(L"written")));
}

TEST_F(RegistryViews, ThirtyTwoBitViewKeepsSharedMachineKeysInPlace)
{
    // SYSTEM is not redirected: both views name the same key.
    RegistryKeyRef key(kHkeyLocalMachine);
    ASSERT_EQ(key.setView(kView32Bit), 0);
    ASSERT_EQ(key.open(StringView(L"SYSTEM\\CurrentControlSet")), 0);
    EXPECT_TRUE(key.keyExists(StringView(L"Control")));
}

TEST_F(RegistryViews, ThirtyTwoBitViewRedirectsMachineClassesToo)
{
    // Windows shares most of SOFTWARE\Classes between the views; this library redirects all of
    // SOFTWARE, so a 32-bit write lands in Wow6432Node\Classes, where the system finds it by
    // its 32-bit name only if it redirects Classes as well.
    std::wstring path = L"SOFTWARE\\Classes\\" + m_name;
    {
        RegistryKeyRef key(kHkeyLocalMachine);
        ASSERT_EQ(key.setView(kView32Bit), 0);
        ASSERT_EQ(key.openOrCreate(view(path)), 0);
        ASSERT_EQ(key.setString(StringView(L"ours"), StringView(L"written")), 0);
    }
    EXPECT_EQ(
        systemText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Wow6432Node\\Classes\\" + m_name, L"written", 0),
        L"ours");
    EXPECT_FALSE(test::keyPresent(HKEY_LOCAL_MACHINE, path, KEY_WOW64_64KEY));
}

TEST_F(RegistryViews, ThirtyTwoBitViewRedirectsUserClasses)
{
    std::wstring path = L"Software\\Classes\\" + m_name;
    {
        RegistryKeyRef key(kHkeyCurrentUser);
        ASSERT_EQ(key.setView(kView32Bit), 0);
        ASSERT_EQ(key.openOrCreate(view(path)), 0);
        ASSERT_EQ(key.setString(StringView(L"ours"), StringView(L"written")), 0);
    }
    EXPECT_EQ(
        systemText(HKEY_CURRENT_USER, L"Software\\Classes\\Wow6432Node\\" + m_name, L"written", 0),
        L"ours");
    EXPECT_FALSE(test::keyPresent(HKEY_CURRENT_USER, path, KEY_WOW64_64KEY));
}

// A profile whose classes have no 32-bit subtree yet, nor even the classes key (a fresh user):
// creating through the 32-bit view makes what the redirection needs. A user of its own below
// HKEY_USERS stands for that profile.
TEST_F(RegistryViews, ThirtyTwoBitCreateInAFreshUsersClassesMakesTheSubtree)
{
    const std::wstring user = m_name + L"-FreshUser";
    struct Row
    {
        const char* name;
        bool classesKey;
    };
    for (const Row& row : {Row{"no classes key", false}, Row{"classes without a subtree", true}}) {
        SCOPED_TRACE(row.name);
        test::makeKey(HKEY_USERS, user + L"\\Software");
        if (row.classesKey)
            test::makeKey(HKEY_USERS, user + L"\\Software\\Classes");
        {
            RegistryKeyRef key(kHkeyUsers);
            ASSERT_EQ(key.setView(kView32Bit), 0);
            ASSERT_EQ(key.openOrCreate(view(user + L"\\Software\\Classes\\Made")), 0);
            ASSERT_EQ(key.setString(StringView(L"ours"), StringView(L"written")), 0);
        }
        EXPECT_EQ(
            systemText(HKEY_USERS, user + L"\\Software\\Classes\\Wow6432Node\\Made", L"written", 0),
            L"ours");
        EXPECT_FALSE(test::keyPresent(HKEY_USERS, user + L"\\Software\\Classes\\Made", 0));
        test::removeTree(HKEY_USERS, user);
    }
}

struct ClassesRow
{
    const char* name;
    const wchar_t* machine; // value in the machine's classes, or null
    const wchar_t* user;    // value in the user's classes, or null
    bool userKey;           // the user's key exists even without the value
    const wchar_t* expected;
};

const ClassesRow kClassesRows[] = {
    {"machine only", L"machine", nullptr, false, L"machine"},
    {"user only", nullptr, L"user", true, L"user"},
    {"both", L"machine", L"user", true, L"user"},
    {"user key without the value", L"machine", nullptr, true, L"machine"},
};

class MergedClasses : public RegistryViews
{
protected:
    // Makes the keys of one row below a sub-key of its own; returns the classes-relative path.
    std::wstring prepare(const ClassesRow& row)
    {
        std::wstring sub = m_name + L"\\" + std::to_wstring(&row - kClassesRows);
        if (row.machine != nullptr)
            test::setText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\" + sub, L"v", row.machine);
        if (row.user != nullptr)
            test::setText(HKEY_CURRENT_USER, L"Software\\Classes\\" + sub, L"v", row.user);
        else if (row.userKey)
            test::makeKey(HKEY_CURRENT_USER, L"Software\\Classes\\" + sub);
        return sub;
    }
};

TEST_F(MergedClasses, ReadsPreferTheUsersValues)
{
    for (const ClassesRow& row : kClassesRows) {
        SCOPED_TRACE(row.name);
        std::wstring sub = prepare(row);
        RegistryKeyRef key(kHkeyClassesRoot);
        ASSERT_EQ(key.open(view(sub)), 0);
        EXPECT_TRUE(key.valueExists(StringView(L"v")));
        EXPECT_FALSE(key.valueExists(StringView(L"absent")));
        WideString out;
        ASSERT_EQ(key.queryString(out, StringView(L"v")), 0);
        EXPECT_EQ(textOf(out), row.expected);
        EXPECT_EQ(key.queryString(out, StringView(L"absent")), QEL_E_FILE_NOT_FOUND);
    }
}

TEST_F(MergedClasses, AgreesWithTheSystemsClassesRoot)
{
    std::wstring probe = m_name + L"\\probe";
    test::makeKey(HKEY_CURRENT_USER, L"Software\\Classes\\" + probe);
    if (!test::keyPresent(HKEY_CLASSES_ROOT, probe))
        GTEST_SKIP() << "Wine's HKEY_CLASSES_ROOT shows only the machine's classes; Windows "
                        "merges the user's classes over them";
    for (const ClassesRow& row : kClassesRows) {
        SCOPED_TRACE(row.name);
        std::wstring sub = prepare(row);
        RegistryKeyRef key(kHkeyClassesRoot);
        ASSERT_EQ(key.open(view(sub)), 0);
        WideString out;
        ASSERT_EQ(key.queryString(out, StringView(L"v")), 0);
        EXPECT_EQ(textOf(out), systemText(HKEY_CLASSES_ROOT, sub, L"v", 0));
    }
}

TEST_F(RegistryViews, CreateThroughClassesGoesToTheMachineAndDeleteRemovesBothCopies)
{
    std::wstring sub = m_name + L"\\Made";
    RegistryKeyRef key(kHkeyClassesRoot);
    ASSERT_EQ(key.openOrCreate(view(sub)), 0);
    EXPECT_TRUE(test::keyPresent(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\" + sub));
    EXPECT_FALSE(test::keyPresent(HKEY_CURRENT_USER, L"Software\\Classes\\" + sub));
    key.close();

    test::makeKey(HKEY_CURRENT_USER, L"Software\\Classes\\" + sub + L"\\Inner");
    test::makeKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\" + sub + L"\\Inner");
    ASSERT_EQ(key.deleteKey(view(sub), true), 0);
    EXPECT_FALSE(test::keyPresent(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\" + sub));
    EXPECT_FALSE(test::keyPresent(HKEY_CURRENT_USER, L"Software\\Classes\\" + sub));

    // Only the user's copy left: the missing machine copy does not stop the delete.
    test::makeKey(HKEY_CURRENT_USER, L"Software\\Classes\\" + sub);
    test::makeKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\" + m_name);
    ASSERT_EQ(key.deleteKey(view(sub), false), 0);
    EXPECT_FALSE(test::keyPresent(HKEY_CURRENT_USER, L"Software\\Classes\\" + sub));
}

// Deleting through the classes root reaches both copies; a copy this process may not open is a
// failure, never skipped as if it did not exist.
TEST_F(RegistryViews, DeleteThroughClassesFailsAtACopyItMayNotOpen)
{
    const std::wstring machine = L"SOFTWARE\\Classes\\" + m_name;
    const std::wstring user = L"Software\\Classes\\" + m_name;
    struct Row
    {
        const char* name;
        bool userFirst;   // the user's copy exists when the key opens, so the key stands there
        bool lockMachine; // else the user's copy is the one this process may only read
    };
    const Row rows[] = {
        {"standing in the user's copy, the machine's is read-only", true, true},
        {"standing in the machine's copy, the user's is read-only", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::makeKey(HKEY_LOCAL_MACHINE, machine + L"\\Victim");
        if (row.userFirst)
            test::makeKey(HKEY_CURRENT_USER, user + L"\\Victim");
        RegistryKeyRef key(kHkeyClassesRoot);
        ASSERT_EQ(key.open(view(m_name)), 0);
        if (!row.userFirst)
            test::makeKey(HKEY_CURRENT_USER, user + L"\\Victim");
        {
            test::ReadOnlyKey locked(row.lockMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                                     row.lockMachine ? machine : user);
            if (!locked.enforced())
                GTEST_SKIP() << "this user is granted full access to a key whose DACL says "
                                "read-only";
            EXPECT_EQ(key.deleteKey(StringView(L"Victim"), false), QEL_E_ACCESS_DENIED);
        }
        EXPECT_TRUE(test::keyPresent(row.lockMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                                     (row.lockMachine ? machine : user) + L"\\Victim"))
            << "the copy that could not be opened is still there";
        key.close();
        test::removeTree(HKEY_LOCAL_MACHINE, machine);
        test::removeTree(HKEY_CURRENT_USER, user);
    }
}

} // namespace
} // namespace qel
