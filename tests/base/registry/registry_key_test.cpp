#include "base/registry/registry_key.h"

#include "base/native/critical_section_lock.h"
#include "base/native/kernel_handle.h"
#include "base/native/native_runtime.h"
#include "base/registry/registry_key_factory.h"
#include "base/registry/registry_key_reader.h"
#include "base/registry/scratch_keys.h"
#include "support/joining_thread.h"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

using test::ScratchKeyTest;

StringView view(const std::wstring& s)
{
    // Treat the result as usable only while s exists. A temporary such as m_userPath + L"\\Made"
    // lasts until the end of the full expression, which covers a direct call.
    return StringView(s.c_str());
}

class RegistryKeyTest : public ScratchKeyTest
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initNativeRuntime(), 0); }
    static void TearDownTestSuite() { finishNativeRuntime(); }
};

TEST_F(RegistryKeyTest, UnboundKeyRefusesEveryOperation)
{
    // No root is set, so calls that return a status must report the unbound state, and the bool
    // queries, having no status to return, answer false.
    RegistryKey key;
    EXPECT_FALSE(key.isBound());
    EXPECT_FALSE(key.isOpen());
    int32_t viewWord = kViewDefault;
    EXPECT_EQ(key.setView(&viewWord), QEL_E_NOT_INITIALIZED);
    EXPECT_FALSE(key.keyExists(StringView(L"SOFTWARE")));
    EXPECT_FALSE(key.valueExists(StringView(L"x")));
    EXPECT_EQ(key.open(StringView(L"SOFTWARE")), QEL_E_NOT_INITIALIZED);
    EXPECT_EQ(key.openOrCreate(StringView(L"x"), 0), QEL_E_NOT_INITIALIZED);
    EXPECT_EQ(key.deleteKey(StringView(L"x"), 1), QEL_E_NOT_INITIALIZED);
    EXPECT_EQ(key.deleteValue(StringView(L"x")), QEL_E_NOT_INITIALIZED);
    EXPECT_EQ(key.close(), QEL_E_NOT_INITIALIZED);
    uint32_t number = 0;
    EXPECT_EQ(key.queryDword(&number, StringView(L"x")), QEL_E_NOT_INITIALIZED);
    WideString out;
    EXPECT_EQ(key.queryString(&out, StringView(L"x")), QEL_E_NOT_INITIALIZED);
    EXPECT_EQ(key.setString(StringView(L"t"), StringView(L"x")), QEL_E_NOT_INITIALIZED);
    EXPECT_EQ(key.setDword(1, StringView(L"x"), 0), QEL_E_NOT_INITIALIZED);
    EXPECT_TRUE(key.is64BitSystem()) << "needs no binding";
}

TEST_F(RegistryKeyTest, BindsOnceAndForwardsToItsKey)
{
    RegistryKey key;
    ASSERT_EQ(key.setRoot(kHkeyCurrentUser), 0);
    // The refused second bind must leave the first in force: the key created next is later found
    // under HKEY_CURRENT_USER.
    EXPECT_EQ(key.setRoot(kHkeyLocalMachine), QEL_E_INVALID_OPERATION);
    EXPECT_FALSE(key.isOpen());
    ASSERT_EQ(key.openOrCreate(view(m_userPath + L"\\Made"), 0), 0);
    EXPECT_TRUE(key.isOpen());
    ASSERT_EQ(key.setString(StringView(L"text"), StringView(L"s")), 0);
    // The last argument 1 selects big-endian storage, as the type check below confirms. All four
    // bytes differ, so a byte swap done on only one side would change the number read back.
    ASSERT_EQ(key.setDword(0x0A0B0C0D, StringView(L"d"), 1), 0);
    EXPECT_TRUE(key.valueExists(StringView(L"s")));
    WideString out;
    ASSERT_EQ(key.queryString(&out, StringView(L"s")), 0);
    EXPECT_EQ(std::wstring(out.text()), L"text");
    uint32_t number = 0;
    ASSERT_EQ(key.queryDword(&number, StringView(L"d")), 0);
    EXPECT_EQ(number, 0x0A0B0C0Du);
    EXPECT_EQ(test::getRaw(HKEY_CURRENT_USER, m_userPath + L"\\Made", L"d").type,
              static_cast<DWORD>(REG_DWORD_BIG_ENDIAN));
    ASSERT_EQ(key.deleteValue(StringView(L"s")), 0);
    EXPECT_FALSE(key.valueExists(StringView(L"s")));
    ASSERT_EQ(key.close(), 0);
    EXPECT_FALSE(key.isOpen());
    // Closing drops the open key but not the binding, so paths are again looked up from the root.
    EXPECT_TRUE(key.keyExists(view(m_userPath + L"\\Made")));
    int32_t viewWord = kViewNative;
    EXPECT_EQ(key.setView(&viewWord), QEL_E_INVALID_COMBINATION);
    EXPECT_EQ(key.setView(nullptr), QEL_E_INVALID_ARGUMENT);
    ASSERT_EQ(key.deleteKey(view(m_userPath + L"\\Made"), 0), 0);
    EXPECT_FALSE(test::keyPresent(HKEY_CURRENT_USER, m_userPath + L"\\Made"));
    EXPECT_EQ(key.open(view(m_userPath + L"\\Made")), QEL_E_NOT_FOUND);
}

// Asks another thread whether it can take the section right now (no waiting involved).
bool otherThreadCanEnter(CriticalSectionLock& lock)
{
    // The section is the lock's first and only non-trivial member.
    auto* section = reinterpret_cast<CRITICAL_SECTION*>(&lock);
    struct Probe
    {
        CRITICAL_SECTION* section;
        bool entered;
    } probe{section, false};
    test::JoiningThread thread([&probe] {
        probe.entered = TryEnterCriticalSection(probe.section) != 0;
        if (probe.entered)
            LeaveCriticalSection(probe.section);
    });
    EXPECT_TRUE(thread.started());
    thread.join();
    return probe.entered;
}

TEST_F(RegistryKeyTest, ReaderHoldsTheLockUntilItsLastRelease)
{
    test::setText(HKEY_LOCAL_MACHINE, m_machinePath, L"ExePath", L"C:\\x.exe");
    // The four bytes are little-endian, so 2a 00 00 00 reads back as 42.
    test::setRaw(HKEY_LOCAL_MACHINE, m_machinePath, L"n", REG_DWORD, "\x2a\0\0\0", 4);
    RegistryKeyFactory* factory = nullptr;
    ASSERT_EQ(acquireRegistryKeyFactory(&factory), 0);
    RegistryKey* key = nullptr;
    ASSERT_EQ(factory->createKey(&key), 0);
    ASSERT_EQ(key->setRoot(kHkeyLocalMachine), 0);
    ASSERT_EQ(key->open(view(m_machinePath)), 0);

    CriticalSectionLock lock;
    ASSERT_TRUE(lock.isInitialized());
    RegistryKeyReader* reader = nullptr;
    ASSERT_EQ(factory->createReader(key, &lock, &reader), 0);
    EXPECT_TRUE(reader->holdsLock());
    EXPECT_FALSE(otherThreadCanEnter(lock));

    EXPECT_TRUE(reader->valueExists(StringView(L"ExePath")));
    EXPECT_FALSE(reader->valueExists(StringView(L"other")));
    uint32_t number = 0;
    ASSERT_EQ(reader->queryDword(&number, StringView(L"n")), 0);
    EXPECT_EQ(number, 42u);
    WideString out;
    TextSink sink = out.sink();
    ASSERT_EQ(reader->queryString(&sink, StringView(L"ExePath")), 0);
    EXPECT_EQ(std::wstring(out.text()), L"C:\\x.exe");
    EXPECT_EQ(reader->queryString(&sink, StringView(L"n")), QEL_E_WRONG_TYPE);

    // The reader starts with one reference. Going to 2 and back to 1 must not give up the lock;
    // only the drop to 0 does.
    EXPECT_EQ(reader->addRef(), 2);
    EXPECT_EQ(reader->release(), 1);
    EXPECT_FALSE(otherThreadCanEnter(lock));
    EXPECT_EQ(reader->release(), 0);
    EXPECT_TRUE(otherThreadCanEnter(lock)) << "left exactly as often as entered";
    // The reader never owned the key, so the test deletes it, after the reader is gone.
    delete key;
}

TEST_F(RegistryKeyTest, ReaderWithoutAUsableLockHoldsNone)
{
    RegistryKey key;
    ASSERT_EQ(key.setRoot(kHkeyLocalMachine), 0);
    CriticalSectionLock lock;
    // A lock that is already destroyed must be treated like a null one: the reader doesn't enter
    // it and has nothing to leave on release.
    lock.destroy();
    RegistryKeyReader* reader = new RegistryKeyReader(&key, &lock);
    EXPECT_FALSE(reader->holdsLock());
    EXPECT_EQ(reader->release(), 0);
    reader = new RegistryKeyReader(&key, nullptr);
    EXPECT_FALSE(reader->holdsLock());
    EXPECT_EQ(reader->release(), 0);
}

// A plain TEST gets no runtime setup from the fixture above, so it only creates a key and never
// opens one.
TEST(RegistryKeyFactory, IsOneSharedInstance)
{
    RegistryKeyFactory* first = nullptr;
    RegistryKeyFactory* second = nullptr;
    ASSERT_EQ(acquireRegistryKeyFactory(&first), 0);
    ASSERT_EQ(acquireRegistryKeyFactory(&second), 0);
    EXPECT_EQ(first, second);
    RegistryKey* key = nullptr;
    ASSERT_EQ(first->createKey(&key), 0);
    EXPECT_FALSE(key->isBound());
    delete key;
}

} // namespace
} // namespace qel
