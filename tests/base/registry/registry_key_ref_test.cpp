#include "base/registry/registry_key_ref.h"

#include "base/native/native_runtime.h"
#include "base/registry/scratch_keys.h"
#include "nt/nt_registry.h"
#include "nt/nt_rtl.h"
#include "nt/nt_sync.h"
#include "support/hostile_input.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace qel {
namespace {

using test::RawValue;
using test::ScratchKeyTest;

using test::textOf;
StringView view(const std::wstring& s)
{
    // The view is built from the pointer alone, so the string must live as long as the view is
    // used. A temporary passed straight into a call lasts until that call has returned.
    return StringView(s.c_str());
}

std::string bytesOf(const void* data, size_t size)
{
    // The length is given explicitly because registry data may contain zero bytes, where a plain C
    // string would end.
    return std::string(static_cast<const char*>(data), size);
}

// Every value of a key as advapi32 reports it, to show that a failed operation changed nothing.
std::map<std::wstring, RawValue> snapshot(HKEY root, const std::wstring& path)
{
    // A key that cannot be opened gives an empty map, the same as a key without values.
    std::map<std::wstring, RawValue> values;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return values;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // Both an input and an output of RegEnumValueW: the call replaces the capacity with the
        // length of the name. It is therefore set again for each value.
        DWORD nameLength = 256;
        // Ends the loop at the first failure, which is normally the end of the list. The data is
        // read separately by getRaw, so this call needs just the name.
        if (RegEnumValueW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        values[name] = test::getRaw(root, path, name);
    }
    RegCloseKey(key);
    return values;
}

class RegistryKeyRefTest : public ScratchKeyTest
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initNativeRuntime(), 0); }
    static void TearDownTestSuite() { finishNativeRuntime(); }

    void setRaw(const wchar_t* name, DWORD type, const void* data, DWORD size)
    {
        // The qualifier is needed, since inside the class the plain name would find this method
        // again.
        test::setRaw(HKEY_LOCAL_MACHINE, m_machinePath, name, type, data, size);
    }
};

TEST_F(RegistryKeyRefTest, OpenDescendsAndCloseReturnsToTheRoot)
{
    // Two keys named B with different texts show which one was reached: A\B while the key stands
    // in A, and the outer B when the path starts from the root.
    test::setText(HKEY_LOCAL_MACHINE, m_machinePath + L"\\A\\B", L"where", L"A\\B");
    test::setText(HKEY_LOCAL_MACHINE, m_machinePath + L"\\B", L"where", L"B");
    RegistryKeyRef key(kHkeyLocalMachine);
    EXPECT_FALSE(key.isOpen());
    ASSERT_EQ(key.open(view(m_machinePath + L"\\A")), 0);
    EXPECT_TRUE(key.isOpen());
    ASSERT_EQ(key.open(StringView(L"B")), 0);
    WideString where;
    ASSERT_EQ(key.queryString(where, StringView(L"where")), 0);
    EXPECT_EQ(textOf(where), L"A\\B");

    // Close goes back to the root and not one level up. That is why the short name B, which worked
    // from A, fails afterwards.
    key.close();
    EXPECT_FALSE(key.isOpen());
    ASSERT_EQ(key.open(StringView(L"B")), QEL_E_NOT_FOUND) << "B does not exist below the root";
    ASSERT_EQ(key.open(view(m_machinePath + L"\\B")), 0);
    ASSERT_EQ(key.queryString(where, StringView(L"where")), 0);
    EXPECT_EQ(textOf(where), L"B");
}

TEST_F(RegistryKeyRefTest, FailedOpenLeavesTheKeyWhereItWas)
{
    test::setText(HKEY_LOCAL_MACHINE, m_machinePath, L"where", L"here");
    RegistryKeyRef key(kHkeyLocalMachine);
    ASSERT_EQ(key.open(view(m_machinePath)), 0);
    EXPECT_EQ(key.open(StringView(L"missing\\deeper")), QEL_E_NOT_FOUND);
    EXPECT_EQ(key.open(StringView(L"missing")), QEL_E_NOT_FOUND);
    // 40000 units are 80000 bytes, more than the 16-bit byte length of an NT string can hold. The
    // test asks for some failure and not for a particular code.
    std::wstring huge(40000, L'x');
    EXPECT_LT(key.open(view(huge)), 0);
    WideString where;
    ASSERT_EQ(key.queryString(where, StringView(L"where")), 0);
    EXPECT_EQ(textOf(where), L"here");
}

// A name that cannot name a key is not found in every view: the key's promise, whichever way
// the path is finally opened (relative, merged below the classes, absolute for the 32-bit view).
TEST_F(RegistryKeyRefTest, BadNamesAreNotFoundInEveryView)
{
    // The child exists in the ordinary place and below Wow6432Node, so the rows with two
    // separators fail because of the name and not because there is nothing to find.
    test::makeKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Wow6432Node\\" + m_name + L"\\Child");
    test::makeKey(HKEY_LOCAL_MACHINE, m_machinePath + L"\\Child");
    struct Row
    {
        const char* name;
        uint32_t root;
        int32_t view;
        std::wstring path;
    };
    const Row rows[] = {
        {"leading separator", kHkeyLocalMachine, kViewDefault, L"\\Software"},
        {"leading separator, 32-bit view", kHkeyLocalMachine, kView32Bit, L"\\Software"},
        {"leading separator below the classes", kHkeyClassesRoot, kViewDefault, L"\\Software"},
        {"leading separator below the user", kHkeyCurrentUser, kViewDefault, L"\\Software"},
        {"a lone separator below the classes", kHkeyClassesRoot, kViewDefault, L"\\"},
        {"two separators", kHkeyLocalMachine, kViewDefault, m_machinePath + L"\\\\Child"},
        {"two separators, 32-bit view", kHkeyLocalMachine, kView32Bit,
         m_machinePath + L"\\\\Child"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RegistryKeyRef key(row.root);
        // The view is chosen before the open, because an open key refuses a change of mode, as
        // SetViewRules shows.
        ASSERT_EQ(key.setView(row.view), 0);
        EXPECT_EQ(key.open(view(row.path)), QEL_E_NOT_FOUND);
        EXPECT_FALSE(key.isOpen()) << "the key stays where it was";
        // keyExists has no status to return, so a bad name is simply a key that does not exist.
        EXPECT_FALSE(key.keyExists(view(row.path)));
    }
}

TEST_F(RegistryKeyRefTest, ChildKeyStartsAtItsParentsLocation)
{
    test::setText(HKEY_CURRENT_USER, m_userPath + L"\\Child", L"v", L"child");
    RegistryKeyRef parent(kHkeyCurrentUser);
    ASSERT_EQ(parent.open(view(m_userPath)), 0);
    // The child refers to its parent, so the parent is declared first and destroyed last.
    RegistryKeyRef child(&parent);
    EXPECT_TRUE(child.keyExists(StringView(L"Child")));
    EXPECT_FALSE(child.keyExists(StringView(L"Other")));
    ASSERT_EQ(child.open(StringView(L"Child")), 0);
    WideString value;
    ASSERT_EQ(child.queryString(value, StringView(L"v")), 0);
    EXPECT_EQ(textOf(value), L"child");
    child.close();
    EXPECT_TRUE(child.keyExists(StringView(L"Child"))) << "closed, it stands at the parent again";
}

TEST_F(RegistryKeyRefTest, RepositionAtRootLeavesTheParentAndKeepsTheView)
{
    test::setText(HKEY_CURRENT_USER, m_userPath + L"\\Child", L"v", L"user");
    test::setText(HKEY_LOCAL_MACHINE, m_machinePath, L"v", L"machine");
    RegistryKeyRef parent(kHkeyCurrentUser);
    ASSERT_EQ(parent.open(view(m_userPath)), 0);
    RegistryKeyRef key(&parent);
    ASSERT_EQ(key.open(StringView(L"Child")), 0);

    // The key gives up both its position and its parent, but not its view. From here on close
    // leads to the new root, and the path that follows is read from HKEY_LOCAL_MACHINE.
    key.repositionAtRoot(kHkeyLocalMachine);
    EXPECT_FALSE(key.isOpen());
    EXPECT_EQ(key.parent(), nullptr);
    EXPECT_EQ(key.root(), kHkeyLocalMachine);
    EXPECT_EQ(key.view(), parent.view());
    ASSERT_EQ(key.open(view(m_machinePath)), 0);
    WideString value;
    ASSERT_EQ(key.queryString(value, StringView(L"v")), 0);
    EXPECT_EQ(textOf(value), L"machine");

    RegistryKeyRef classes(kHkeyLocalMachine);
    classes.repositionAtRoot(kHkeyClassesRoot);
    // The flag follows the root in both directions. If it stayed set after the move back, the key
    // would still be marked as one below the classes.
    EXPECT_EQ(classes.flags() & kKeyFlagClassesRoot, kKeyFlagClassesRoot);
    classes.repositionAtRoot(kHkeyLocalMachine);
    EXPECT_EQ(classes.flags() & kKeyFlagClassesRoot, 0u);
}

struct StringRow
{
    const char* name;
    DWORD type;
    // The exact bytes to store, which may be of odd length or lack a terminator.
    std::string data;
    QelStatus status;
    // Used just in rows whose status is 0. In the other rows the output must keep its earlier
    // text.
    std::wstring expected;
};

std::string units(const std::wstring& s, bool terminator)
{
    // wchar_t has two bytes on Windows, so "abc" gives 8 bytes with the terminator and 6 without
    // it.
    return bytesOf(s.c_str(), (s.size() + (terminator ? 1 : 0)) * sizeof(wchar_t));
}

TEST_F(RegistryKeyRefTest, QueryStringHandlesTerminatorsTypesAndSizes)
{
    std::wstring thousand(1000, L'w');
    // The odd rows, traced: "abc" without a terminator plus one byte is 7 bytes. A zero byte
    // completes the last unit, which gives "abcx". With the terminator it is 9 bytes, and the
    // result has five units, the old terminator now being an inner NUL. That is why its expected
    // text is built with an explicit length. The 1000 characters take 2002 bytes, far more than
    // the first query can hold.
    const StringRow rows[] = {
        {"terminated", REG_SZ, units(L"abc", true), 0, L"abc"},
        {"not terminated", REG_SZ, units(L"abc", false), 0, L"abc"},
        {"empty data", REG_SZ, std::string(), 0, L""},
        {"only a terminator", REG_SZ, units(L"", true), 0, L""},
        {"odd length: the stray byte completes a unit", REG_SZ, units(L"abc", false) + "x", 0,
         L"abcx"},
        {"odd length after the terminator", REG_SZ, units(L"abc", true) + "x", 0,
         std::wstring(L"abc\0x", 5)},
        {"expand string stays unexpanded", REG_EXPAND_SZ, units(L"%SystemRoot%\\x", true), 0,
         L"%SystemRoot%\\x"},
        {"1000 characters need the second query", REG_SZ, units(thousand, true), 0, thousand},
        {"multi string is refused", REG_MULTI_SZ, units(L"a", true) + std::string(2, '\0'),
         QEL_E_WRONG_TYPE, L""},
        {"dword is refused", REG_DWORD, std::string(4, '\1'), QEL_E_WRONG_TYPE, L""},
        {"binary is refused", REG_BINARY, units(L"abc", true), QEL_E_WRONG_TYPE, L""},
    };
    for (const StringRow& row : rows) {
        SCOPED_TRACE(row.name);
        setRaw(L"value", row.type, row.data.data(), static_cast<DWORD>(row.data.size()));
        auto before = snapshot(HKEY_LOCAL_MACHINE, m_machinePath);
        RegistryKeyRef key(kHkeyLocalMachine);
        ASSERT_EQ(key.open(view(m_machinePath)), 0);
        WideString out;
        // Text from before the call, so that a failed query which clears or partly fills the
        // output is noticed.
        ASSERT_EQ(out.assign(StringView(L"untouched")), 0);
        EXPECT_EQ(key.queryString(out, StringView(L"value")), row.status);
        EXPECT_EQ(textOf(out), row.status == 0 ? row.expected : L"untouched");
        // Compared through EXPECT_TRUE, because the map holds RawValue entries that have no useful
        // printed form. The check shows that reading wrote nothing.
        EXPECT_TRUE(snapshot(HKEY_LOCAL_MACHINE, m_machinePath) == before);
    }
}

TEST_F(RegistryKeyRefTest, QueryStringOfAMissingValueIsTheSystemsNotFound)
{
    RegistryKeyRef key(kHkeyLocalMachine);
    ASSERT_EQ(key.open(view(m_machinePath)), 0);
    WideString out;
    // An absent value has a code of its own. Opening an absent key reports QEL_E_NOT_FOUND
    // instead, and callers that tell the two apart depend on the difference.
    EXPECT_EQ(key.queryString(out, StringView(L"absent")), QEL_E_FILE_NOT_FOUND);
}

TEST_F(RegistryKeyRefTest, QueryStringIntoATextSink)
{
    test::setText(HKEY_LOCAL_MACHINE, m_machinePath, L"s", L"sink text");
    RegistryKeyRef key(kHkeyLocalMachine);
    ASSERT_EQ(key.open(view(m_machinePath)), 0);
    wchar_t buffer[32];
    size_t length = 0;
    FixedTextSink sink(buffer, 32, &length);
    ASSERT_EQ(key.queryString(sink, StringView(L"s")), 0);
    // The text is taken by the reported length, so the check does not depend on a terminator in
    // the buffer.
    EXPECT_EQ(std::wstring(buffer, length), L"sink text");
    wchar_t tiny[4];
    // The nine characters of the text cannot fit into four units. The query has to report this and
    // not deliver a shortened text as a success.
    FixedTextSink small(tiny, 4);
    EXPECT_EQ(key.queryString(small, StringView(L"s")), QEL_E_INSUFFICIENT_BUFFER);
}

TEST_F(RegistryKeyRefTest, AMegabyteValueRoundTrips)
{
    // One character less than 512 * 1024 leaves room for the terminator: 524288 units of two bytes
    // are exactly the 1048576 bytes checked below.
    std::wstring big(512 * 1024 - 1, L'm');
    RegistryKeyRef key(kHkeyLocalMachine);
    ASSERT_EQ(key.open(view(m_machinePath)), 0);
    ASSERT_EQ(key.setString(view(big), StringView(L"big")), 0);
    RawValue stored = test::getRaw(HKEY_LOCAL_MACHINE, m_machinePath, L"big");
    ASSERT_EQ(stored.error, ERROR_SUCCESS);
    EXPECT_EQ(stored.bytes.size(), 1024u * 1024u);
    WideString out;
    ASSERT_EQ(key.queryString(out, StringView(L"big")), 0);
    // A plain truth check keeps a failure from printing a megabyte of text.
    EXPECT_TRUE(textOf(out) == big);

    std::string binary(1024 * 1024, '\x5a');
    ASSERT_EQ(key.setValue(REG_BINARY, binary.data(), static_cast<uint32_t>(binary.size()),
                           StringView(L"bin")),
              0);
    RegistryValue value;
    ASSERT_EQ(key.readValue(value, StringView(L"bin")), 0);
    EXPECT_EQ(value.type, REG_BINARY);
    // Binary data must come back with its exact length. The terminator that readValue adds belongs
    // to string types and would be wrong here.
    EXPECT_TRUE(bytesOf(value.data.data(), value.data.size()) == binary);
}

struct DwordRow
{
    const char* name;
    DWORD type;
    // Given with an explicit length where zero bytes occur, since the constructor for C strings
    // would stop at the first one.
    std::string data;
    QelStatus status;
    uint32_t expected;
};

TEST_F(RegistryKeyRefTest, QueryDwordChecksTypeAndLength)
{
    // The type decides before the length: four binary bytes would fit a number and are still the
    // wrong type, while a REG_DWORD of 8, 2 or 0 bytes has the right type and a bad length. The
    // two good rows differ in byte order: 04 03 02 01 is read as 0x01020304, and the big-endian
    // bytes 00 00 01 02 as 0x102.
    const DwordRow rows[] = {
        {"machine order", REG_DWORD, std::string("\x04\x03\x02\x01", 4), 0, 0x01020304},
        {"big endian", REG_DWORD_BIG_ENDIAN, std::string("\x00\x00\x01\x02", 4), 0, 0x102},
        {"binary is refused", REG_BINARY, std::string(4, '\1'), QEL_E_WRONG_TYPE, 0},
        {"qword is refused", REG_QWORD, std::string(8, '\1'), QEL_E_WRONG_TYPE, 0},
        {"string is refused", REG_SZ, units(L"1", true), QEL_E_WRONG_TYPE, 0},
        {"dword of 8 bytes", REG_DWORD, std::string(8, '\1'), QEL_E_BAD_LENGTH, 0},
        {"dword of 2 bytes", REG_DWORD, std::string(2, '\1'), QEL_E_BAD_LENGTH, 0},
        {"empty dword", REG_DWORD, std::string(), QEL_E_BAD_LENGTH, 0},
    };
    for (const DwordRow& row : rows) {
        SCOPED_TRACE(row.name);
        setRaw(L"n", row.type, row.data.data(), static_cast<DWORD>(row.data.size()));
        auto before = snapshot(HKEY_LOCAL_MACHINE, m_machinePath);
        RegistryKeyRef key(kHkeyLocalMachine);
        ASSERT_EQ(key.open(view(m_machinePath)), 0);
        // A marker that no row expects as a result, so a failing query that writes to the output
        // is seen.
        uint32_t out = 0xDEADBEEF;
        EXPECT_EQ(key.queryDword(out, StringView(L"n")), row.status);
        EXPECT_EQ(out, row.status == 0 ? row.expected : 0xDEADBEEF);
        EXPECT_TRUE(snapshot(HKEY_LOCAL_MACHINE, m_machinePath) == before);
    }
}

TEST_F(RegistryKeyRefTest, SettersStoreWhatTheSystemReadsBack)
{
    RegistryKeyRef key(kHkeyCurrentUser);
    ASSERT_EQ(key.open(view(m_userPath)), 0);
    // The last argument picks the big-endian form. It changes both the stored type and the order
    // of the bytes, so the same number is stored as 01 02 03 04 here and as 04 03 02 01 in the
    // next line.
    ASSERT_EQ(key.setDword(0x01020304, StringView(L"big"), true), 0);
    ASSERT_EQ(key.setDword(0x01020304, StringView(L"little"), false), 0);
    const wchar_t longer[] = L"abcdef";
    // The view covers three of the six characters, and the unit after them is "d" and no
    // terminator. Writing straight from this memory with room for a terminator would store "abcd".
    ASSERT_EQ(key.setString(StringView(longer, 3), StringView(L"cut")), 0);
    // An empty view as the name means the key's default value, which the check below reads by
    // passing a null name.
    ASSERT_EQ(key.setString(StringView(L"default"), StringView()), 0);
    ASSERT_EQ(key.setString(StringView(L"", 0), StringView(L"empty")), 0);

    RawValue big = test::getRaw(HKEY_CURRENT_USER, m_userPath, L"big");
    EXPECT_EQ(big.type, static_cast<DWORD>(REG_DWORD_BIG_ENDIAN));
    EXPECT_EQ(big.bytes, std::string("\x01\x02\x03\x04", 4));
    RawValue little = test::getRaw(HKEY_CURRENT_USER, m_userPath, L"little");
    EXPECT_EQ(little.type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(little.bytes, std::string("\x04\x03\x02\x01", 4));
    RawValue cut = test::getRaw(HKEY_CURRENT_USER, m_userPath, L"cut");
    EXPECT_EQ(cut.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(cut.bytes, units(L"abc", true)) << "a view with a length gets its own terminator";
    RawValue defaultValue = test::getRaw(HKEY_CURRENT_USER, m_userPath, nullptr);
    EXPECT_EQ(defaultValue.bytes, units(L"default", true));
    RawValue empty = test::getRaw(HKEY_CURRENT_USER, m_userPath, L"empty");
    // An empty text is stored as one terminator unit and not as data of length zero.
    EXPECT_EQ(empty.bytes, units(L"", true));

    uint32_t value = 0;
    // The reader takes the byte order from the stored type, so the caller does not have to know
    // which form was written.
    ASSERT_EQ(key.queryDword(value, StringView(L"big")), 0);
    EXPECT_EQ(value, 0x01020304u);
}

TEST_F(RegistryKeyRefTest, ValueExistsAndDeleteValue)
{
    // 300 characters and the zero-length value below are the two extremes: a value exists whether
    // its data is large or there is none.
    test::setText(HKEY_CURRENT_USER, m_userPath, L"here", std::wstring(300, L'h'));
    test::setRaw(HKEY_CURRENT_USER, m_userPath, L"empty", REG_BINARY, "", 0);
    RegistryKeyRef key(kHkeyCurrentUser);
    ASSERT_EQ(key.open(view(m_userPath)), 0);
    EXPECT_TRUE(key.valueExists(StringView(L"here")));
    EXPECT_TRUE(key.valueExists(StringView(L"empty")));
    EXPECT_FALSE(key.valueExists(StringView(L"absent")));
    ASSERT_EQ(key.deleteValue(StringView(L"here")), 0);
    EXPECT_EQ(test::getRaw(HKEY_CURRENT_USER, m_userPath, L"here").error, ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(key.valueExists(StringView(L"here")));
    // A second delete is an error with the code for an absent value. It is not treated as already
    // done.
    EXPECT_EQ(key.deleteValue(StringView(L"here")), QEL_E_FILE_NOT_FOUND);
}

TEST_F(RegistryKeyRefTest, OpenOrCreateMakesTheMissingKeysAndStandsThere)
{
    struct Row
    {
        const char* name;
        uint32_t root;
        HKEY hkey;
        std::wstring path;
    };
    // The rows cover one new component, several at once and none. The last row must succeed as
    // well, because an existing key is simply opened.
    const Row rows[] = {
        {"one missing key", kHkeyCurrentUser, HKEY_CURRENT_USER, m_userPath + L"\\One"},
        {"several missing keys", kHkeyCurrentUser, HKEY_CURRENT_USER, m_userPath + L"\\A\\B\\C"},
        {"machine keys", kHkeyLocalMachine, HKEY_LOCAL_MACHINE, m_machinePath + L"\\X\\Y"},
        {"an existing key", kHkeyLocalMachine, HKEY_LOCAL_MACHINE, m_machinePath},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RegistryKeyRef key(row.root);
        ASSERT_EQ(key.openOrCreate(view(row.path)), 0);
        EXPECT_TRUE(test::keyPresent(row.hkey, row.path));
        EXPECT_TRUE(key.isOpen());
        // Writing a value proves more than isOpen: the key stands in the new place and may write
        // there.
        ASSERT_EQ(key.setString(StringView(L"made"), StringView(L"v")), 0);
        EXPECT_EQ(test::getRaw(row.hkey, row.path, L"v").bytes, units(L"made", true));
    }
    RegistryKeyRef parent(kHkeyCurrentUser);
    ASSERT_EQ(parent.open(view(m_userPath)), 0);
    // The key object itself moves into Single. The number set next therefore lands there and not
    // in the key it was opened at.
    ASSERT_EQ(parent.openOrCreate(StringView(L"Single")), 0);
    EXPECT_TRUE(test::keyPresent(HKEY_CURRENT_USER, m_userPath + L"\\Single"));
    ASSERT_EQ(parent.setDword(7, StringView(L"d"), false), 0);
    EXPECT_EQ(test::getRaw(HKEY_CURRENT_USER, m_userPath + L"\\Single", L"d").bytes,
              std::string("\x07\0\0\0", 4));
}

TEST_F(RegistryKeyRefTest, DeleteKeyPlainAndRecursive)
{
    test::makeKey(HKEY_LOCAL_MACHINE, m_machinePath + L"\\Tree\\A\\A1");
    test::makeKey(HKEY_LOCAL_MACHINE, m_machinePath + L"\\Tree\\B");
    test::makeKey(HKEY_LOCAL_MACHINE, m_machinePath + L"\\Leaf");
    RegistryKeyRef key(kHkeyLocalMachine);
    ASSERT_EQ(key.open(view(m_machinePath)), 0);

    // The system's own answer for a key with sub-keys.
    LONG refused = RegDeleteKeyW(HKEY_LOCAL_MACHINE, (m_machinePath + L"\\Tree").c_str());
    // The refusal of the system is recorded and not written down as a constant. The plain delete
    // must report this same error in converted form.
    ASSERT_NE(refused, ERROR_SUCCESS);
    EXPECT_EQ(key.deleteKey(StringView(L"Tree"), false), statusFromWin32Error(refused));
    // A refused delete must not have removed part of the tree.
    EXPECT_TRUE(test::keyPresent(HKEY_LOCAL_MACHINE, m_machinePath + L"\\Tree\\A\\A1"));

    // The system deletes a key only when it has no sub-keys, so the recursive form has to take A1,
    // A and B away before Tree itself.
    EXPECT_EQ(key.deleteKey(StringView(L"Tree"), true), 0);
    EXPECT_FALSE(test::keyPresent(HKEY_LOCAL_MACHINE, m_machinePath + L"\\Tree"));

    // The plain delete removes a leaf; the recursive pass must not turn that into not-found.
    EXPECT_EQ(key.deleteKey(StringView(L"Leaf"), true), 0);
    EXPECT_FALSE(test::keyPresent(HKEY_LOCAL_MACHINE, m_machinePath + L"\\Leaf"));

    // With nothing to delete, both forms report the code for an absent file, although open uses
    // QEL_E_NOT_FOUND for an absent key.
    EXPECT_EQ(key.deleteKey(StringView(L"Leaf"), false), QEL_E_FILE_NOT_FOUND);
    EXPECT_EQ(key.deleteKey(StringView(L"Leaf"), true), QEL_E_FILE_NOT_FOUND);
    // Deletion by name works below the key's position and must leave that key alone.
    EXPECT_TRUE(test::keyPresent(HKEY_LOCAL_MACHINE, m_machinePath));
}

// A key deleted by someone else while this key stands in it: deleting it, or anything below
// it, is done and not an error.
TEST_F(RegistryKeyRefTest, DeletingAKeyAlreadyMarkedForDeletionSucceeds)
{
    const std::wstring doomed = m_machinePath + L"\\Doomed";
    // The two rounds reach the same state with different handles. The second one relies on the
    // first having removed the key, so that openOrCreate really creates it.
    for (bool opened : {true, false}) {
        SCOPED_TRACE(opened ? "opened for reading" : "created, so held with full access");
        if (opened)
            test::makeKey(HKEY_LOCAL_MACHINE, doomed);
        RegistryKeyRef key(kHkeyLocalMachine);
        ASSERT_EQ(key.open(view(m_machinePath)), 0);
        // One new component is created and held with full access; a path ends opened for reading.
        ASSERT_EQ(opened ? key.open(StringView(L"Doomed")) : key.openOrCreate(StringView(L"Doomed")),
                  0);
        // The name disappears at once, but the key object still holds its handle, which now refers
        // to a deleted key.
        ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, doomed.c_str()), ERROR_SUCCESS);
        for (bool recursive : {false, true}) {
            SCOPED_TRACE(recursive ? "recursive" : "plain");
            // An empty name stands for the key's own position.
            EXPECT_EQ(key.deleteKey(StringView(L""), recursive), 0) << "the key itself";
            EXPECT_EQ(key.deleteKey(StringView(L"Inner"), recursive), 0) << "a key below it";
        }
        EXPECT_FALSE(test::keyPresent(HKEY_LOCAL_MACHINE, doomed));
    }
}

TEST_F(RegistryKeyRefTest, SetViewRules)
{
    RegistryKeyRef user(kHkeyCurrentUser);
    // The native view is refused below the current user and accepted for the machine and the users
    // roots further down.
    EXPECT_EQ(user.setView(kViewNative), QEL_E_INVALID_COMBINATION);
    EXPECT_EQ(user.setView(kView32Bit), 0);
    EXPECT_EQ(user.view(), kView32Bit);

    RegistryKeyRef machine(kHkeyLocalMachine);
    EXPECT_EQ(machine.setView(kViewNative | kViewOption10), 0);
    // The view is a mode combined with option bits. Both must come back, so a comparison with the
    // mode alone would fail here.
    EXPECT_EQ(machine.view(), kViewNative | kViewOption10) << "option bits are kept";
    RegistryKeyRef users(kHkeyUsers);
    EXPECT_EQ(users.setView(kViewNative), 0);

    RegistryKeyRef opened(kHkeyLocalMachine);
    ASSERT_EQ(opened.open(view(m_machinePath)), 0);
    // Once a key is open its mode is fixed, since the handle was obtained through that mode. The
    // option bits can still change, as the next line shows.
    EXPECT_EQ(opened.setView(kView32Bit), QEL_E_NOT_SUPPORTED);
    EXPECT_EQ(opened.setView(kViewDefault | kViewOption20), 0) << "same mode, new options";

    RegistryKeyRef child(&opened);
    // A child takes over the view of its parent. It then accepts just that same mode, even though
    // the child itself has not been opened.
    EXPECT_EQ(child.view(), opened.view());
    EXPECT_EQ(child.setView(kView64Bit), QEL_E_NOT_SUPPORTED);
    EXPECT_EQ(child.setView(kViewNative), QEL_E_NOT_SUPPORTED);
    EXPECT_EQ(child.setView(kViewDefault), 0);
}

TEST_F(RegistryKeyRefTest, AKeyWithoutRootReportsAnInvalidHandle)
{
    RegistryKeyRef key(0u);
    EXPECT_EQ(key.open(StringView(L"SOFTWARE")), QEL_E_INVALID_HANDLE);
    WideString out;
    EXPECT_EQ(key.queryString(out, StringView(L"x")), QEL_E_INVALID_HANDLE);
    // The two yes-or-no questions cannot report the invalid handle, so they answer no.
    EXPECT_FALSE(key.valueExists(StringView(L"x")));
    EXPECT_FALSE(key.keyExists(StringView(L"SOFTWARE")));
}

TEST_F(RegistryKeyRefTest, ReadStringValueByAbsoluteName)
{
    nt::UnicodeString user{};
    ASSERT_EQ(nt::RtlFormatCurrentUserKeyPath(&user), 0);
    // Length counts bytes, so it is divided to get characters. The text is copied before the
    // system's buffer is freed in the next line.
    std::wstring path(user.Buffer, user.Length / sizeof(wchar_t));
    nt::RtlFreeUnicodeString(&user);
    path += L"\\" + m_userPath;
    test::setText(HKEY_CURRENT_USER, m_userPath, L"s", std::wstring(400, L'r'));
    std::string bare = units(L"abc", false);
    // Six bytes are the three characters without a terminator.
    test::setRaw(HKEY_CURRENT_USER, m_userPath, L"bare", REG_SZ, bare.data(), 6);
    // Four bytes are "x" with its terminator, so the type alone is what makes this value
    // unacceptable.
    test::setRaw(HKEY_CURRENT_USER, m_userPath, L"expand", REG_EXPAND_SZ, L"x", 4);

    WideString out;
    TextSink sink = out.sink();
    // This function takes the full NT path and needs no key object. It is also stricter than
    // queryString: an unterminated REG_SZ and a REG_EXPAND_SZ, which queryString both accepts, are
    // reported as the wrong type.
    ASSERT_EQ(readStringValue(view(path), StringView(L"s"), sink), 0);
    EXPECT_EQ(textOf(out), std::wstring(400, L'r'));
    EXPECT_EQ(readStringValue(view(path), StringView(L"bare"), sink), QEL_E_WRONG_TYPE);
    EXPECT_EQ(readStringValue(view(path), StringView(L"expand"), sink), QEL_E_WRONG_TYPE);
    EXPECT_EQ(readStringValue(view(path), StringView(L"absent"), sink), QEL_E_FILE_NOT_FOUND);
    // An absent key and an absent value give the same code here, unlike with a key object, where a
    // failed open has its own.
    EXPECT_EQ(readStringValue(view(path + L"\\missing"), StringView(L"s"), sink),
              QEL_E_FILE_NOT_FOUND);
    std::wstring huge(40000, L'x');
    EXPECT_EQ(readStringValue(view(huge), StringView(L"s"), sink), QEL_E_INVALID_ARGUMENT);
    // Still the text of the first call, so none of the failures in between wrote to the sink.
    EXPECT_EQ(textOf(out), std::wstring(400, L'r'));
}

} // namespace
} // namespace qel

namespace qel {
namespace {

// The number of open handles: the system's count, or, where the system reports none (Wine),
// the key handles found by asking every handle value up to well beyond the highest in use.
uintptr_t openHandleCount()
{
    DWORD count = 0;
    // A count of zero cannot be right for a running process, so it is taken as not reported.
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0)
        return count;
    nt::UnicodeString name;
    nt::RtlInitUnicodeString(&name, L"\\REGISTRY\\MACHINE");
    nt::ObjectAttributes attributes =
        nt::makeObjectAttributes(&name, nt::kObjCaseInsensitive | nt::kObjKernelHandle);
    HANDLE probe = nullptr;
    EXPECT_EQ(nt::ZwOpenKey(&probe, KEY_READ, &attributes), 0);
    // Closed before the counting starts, so that the probe is not counted itself.
    nt::ZwClose(probe);
    uintptr_t keys = 0;
    // Handle values go up in steps of four, so this adds 4096 further slots above the probe.
    uintptr_t last = reinterpret_cast<uintptr_t>(probe) + 4 * 4096;
    for (uintptr_t value = 4; value <= last; value += 4) {
        ULONG needed = 0;
        // The query has no buffer, so a key handle answers with an error about the size. What
        // matters is that the answer is neither of the two excluded ones, and any other status
        // counts the value as a key.
        nt::NtStatus status = nt::ZwQueryKey(reinterpret_cast<HANDLE>(value),
                                             nt::KeyNameInformation, nullptr, 0, &needed);
        if (status != nt::kStatusInvalidHandle && status != static_cast<nt::NtStatus>(0xC0000024))
            ++keys;
    }
    return keys;
}

// Every handle opened on the way is closed again, on success and on failure.
TEST_F(RegistryKeyRefTest, LeavesNoHandleBehind)
{
    test::setText(HKEY_LOCAL_MACHINE, m_machinePath + L"\\A", L"v", L"a");
    test::makeKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\" + m_name);
    // This key lies outside the two scratch paths, so the fixture is told to remove it as well.
    alsoRemoveMachine(L"SOFTWARE\\Classes\\" + m_name);
    auto cycle = [&] {
        RegistryKeyRef key(kHkeyLocalMachine);
        WideString out;
        EXPECT_EQ(key.open(view(m_machinePath + L"\\A")), 0);
        EXPECT_EQ(key.queryString(out, StringView(L"v")), 0);
        EXPECT_EQ(key.queryString(out, StringView(L"absent")), QEL_E_FILE_NOT_FOUND);
        EXPECT_EQ(key.setString(StringView(L"w"), StringView(L"w")), 0);
        EXPECT_EQ(key.open(StringView(L"missing")), QEL_E_NOT_FOUND);
        // Made below A, because the failed open before it left the key standing there.
        EXPECT_EQ(key.openOrCreate(StringView(L"B\\C")), 0);
        // The delete that follows gives the full path from the root, so the key must first be back
        // at the root.
        key.close();
        // Takes B and C away again, so that the next round creates them anew and runs the same
        // steps.
        EXPECT_EQ(key.deleteKey(view(m_machinePath + L"\\A\\B"), true), 0);
        EXPECT_EQ(key.deleteKey(view(m_machinePath + L"\\A\\B"), true), QEL_E_FILE_NOT_FOUND);
        EXPECT_TRUE(key.keyExists(view(m_machinePath)));

        RegistryKeyRef wow(kHkeyLocalMachine);
        // Adds the path for a key with another view, which has to open and close handles of its
        // own.
        EXPECT_EQ(wow.setView(kView32Bit), 0);
        EXPECT_EQ(wow.openOrCreate(view(m_machinePath + L"\\W")), 0);
        EXPECT_EQ(wow.setDword(1, StringView(L"d"), false), 0);

        RegistryKeyRef classes(kHkeyClassesRoot);
        EXPECT_EQ(classes.open(view(m_name)), 0);
        EXPECT_FALSE(classes.valueExists(StringView(L"absent")));
        EXPECT_EQ(classes.queryString(out, StringView(L"absent")), QEL_E_FILE_NOT_FOUND);
        EXPECT_EQ(classes.openOrCreate(StringView(L"Sub")), 0);
        classes.close();
        // Restores the state before the next round, after close has put the key back at the
        // classes root.
        EXPECT_EQ(classes.deleteKey(view(m_name + L"\\Sub"), true), 0);
    };
    cycle(); // the first round may load what the process keeps for good
    uintptr_t before = openHandleCount();
    // Fifty rounds turn a single handle lost per round into a difference of fifty.
    for (int i = 0; i < 50; ++i)
        cycle();
    EXPECT_EQ(openHandleCount(), before);
}

// What readValue promises for string data: a stray odd byte completed to a unit, then a NUL
// unit when the last one is not.
std::string completedString(std::string bytes)
{
    // Empty data stays empty and gets no terminator.
    if (bytes.empty())
        return bytes;
    if (bytes.size() % 2 != 0)
        bytes.push_back('\0');
    // Two bytes at least are present here, as a single byte has just been completed, so the index
    // cannot go below zero. Traced for "abc" without a terminator plus a stray "x": 7 bytes become
    // 8, the last unit is "x", and a NUL unit makes it 10. If the stray byte is zero, the
    // completed unit is itself the terminator and nothing is added.
    if (bytes[bytes.size() - 2] != '\0' || bytes[bytes.size() - 1] != '\0')
        bytes.append(2, '\0');
    return bytes;
}

// Random value data read back from a key of the test's own, the value names (and the key's
// absolute name) placed against an inaccessible page, under a watchdog, with every heap checked
// after each case: types, odd lengths, missing or inner terminators, sizes on both sides of the
// first query's buffer. The system's own bytes are the oracle. Run on demand (README).
class ValueDataFuzz : public RegistryKeyRefTest
{
protected:
    void fuzzValueData(test::FuzzRun& loop);
};

void ValueDataFuzz::fuzzValueData(test::FuzzRun& loop)
{
    ASSERT_TRUE(loop.ready());
    HKEY scratch = test::createKey(HKEY_LOCAL_MACHINE, m_machinePath);
    ASSERT_NE(scratch, nullptr);
    RegistryKeyRef key(kHkeyLocalMachine);
    ASSERT_EQ(key.open(view(m_machinePath)), 0);
    const std::wstring absolute = L"\\REGISTRY\\MACHINE\\" + m_machinePath;
    test::GuardedBytes nameArea(2 * 64);
    test::GuardedBytes pathArea(2 * absolute.size());
    const wchar_t* placedPath = pathArea.placeUnits(absolute.data(), absolute.size());
    const DWORD types[] = {REG_NONE,  REG_SZ,        REG_EXPAND_SZ, REG_BINARY, REG_DWORD,
                           REG_DWORD_BIG_ENDIAN, REG_LINK, REG_MULTI_SZ, REG_QWORD};
    test::CaseWatchdog watchdog(10000);
    test::FuzzRandom random(loop.seed());
    for (uint32_t index = 0; index < loop.cases(); ++index) {
        const char* description = loop.describe(index);
        DWORD type = random.oneIn(16) ? static_cast<DWORD>(random.next()) : types[random.below(9)];
        size_t length;
        switch (random.below(8)) {
        case 0:
        case 1:
        case 2:
            length = random.below(9);
            break;
        case 3:
        case 4:
            length = 232 + random.below(32); // around the first query's 256-byte buffer
            break;
        case 5:
            length = random.below(2048);
            break;
        case 6:
            length = random.oneIn(8) ? 70000 + random.below(8) : 4;
            break;
        default:
            length = random.below(64);
            break;
        }
        std::string data(length, '\0');
        bool text = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
        for (size_t i = 0; i < length; ++i) {
            bool high = i % 2 != 0;
            data[i] = text && !random.oneIn(8) ? (high ? '\0' : static_cast<char>('a' + i % 26))
                                               : static_cast<char>(random.next());
        }
        if (text && length >= 2 && random.oneIn(2))
            data[length - 1] = data[length - 2] = '\0';
        std::wstring name;
        for (uint32_t n = random.below(20); n > 0; --n)
            name += static_cast<wchar_t>(random.oneIn(4) ? 1 + random.below(0xFFFE) : L'a' + n);
        nt::UnicodeString valueName{static_cast<USHORT>(name.size() * 2),
                                    static_cast<USHORT>(name.size() * 2),
                                    const_cast<wchar_t*>(name.c_str())};
        if (nt::ZwSetValueKey(scratch, &valueName, 0, type, data.data(),
                              static_cast<ULONG>(length)) != 0)
            continue;
        StringView placedName(nameArea.placeUnits(name.data(), name.size()),
                              static_cast<int64_t>(name.size()));
        watchdog.begin(description);

        RegistryValue value;
        ASSERT_EQ(key.readValue(value, placedName), 0) << description;
        ASSERT_EQ(static_cast<DWORD>(value.type), type) << description;
        std::string expected = type == REG_SZ || type == REG_EXPAND_SZ ? completedString(data) : data;
        ASSERT_EQ(bytesOf(value.data.data(), value.data.size()), expected) << description;
        EXPECT_TRUE(key.valueExists(placedName)) << description;

        WideString string;
        QelStatus status = key.queryString(string, placedName);
        if (type == REG_SZ || type == REG_EXPAND_SZ) {
            ASSERT_EQ(status, 0) << description;
            size_t units = expected.size() / 2;
            ASSERT_EQ(bytesOf(string.text(), string.length() * 2),
                      expected.substr(0, units == 0 ? 0 : (units - 1) * 2))
                << description;
        } else {
            ASSERT_EQ(status, QEL_E_WRONG_TYPE) << description;
        }

        uint32_t number = 0;
        status = key.queryDword(number, placedName);
        if (type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) {
            ASSERT_EQ(status, length == 4 ? 0 : QEL_E_BAD_LENGTH) << description;
            if (length == 4) {
                uint32_t raw;
                std::memcpy(&raw, data.data(), 4);
                ASSERT_EQ(number, type == REG_DWORD ? raw : __builtin_bswap32(raw)) << description;
            }
        } else {
            ASSERT_EQ(status, QEL_E_WRONG_TYPE) << description;
        }

        WideString byPath;
        TextSink sink = byPath.sink();
        status = readStringValue(StringView(placedPath, static_cast<int64_t>(absolute.size())),
                                 placedName, sink);
        bool terminated = type == REG_SZ && length >= 2 && length % 2 == 0 &&
                          data[length - 1] == '\0' && data[length - 2] == '\0';
        ASSERT_EQ(status, terminated ? 0 : QEL_E_WRONG_TYPE) << description;
        if (terminated) {
            ASSERT_EQ(bytesOf(byPath.text(), byPath.length() * 2), data.substr(0, length - 2))
                << description;
        }

        watchdog.end();
        ASSERT_TRUE(test::heapsValid()) << description;
        nt::ZwDeleteValueKey(scratch, &valueName);
    }
    RegCloseKey(scratch);
}

TEST_F(ValueDataFuzz, FuzzValueDataShortPass)
{
    test::FuzzRun run = test::FuzzRun::fixed(1, 300);
    fuzzValueData(run);
}

TEST_F(ValueDataFuzz, DISABLED_FuzzValueData)
{
    test::FuzzRun run = test::FuzzRun::fromEnvironment(0x7E61A1DEull, 20000);
    fuzzValueData(run);
}

} // namespace
} // namespace qel
