// Hives: the test saves a scratch key to a file of its own, loads it through the key under test
// and unloads it again.

#include "base/registry/registry_key_ref.h"

#include "base/native/native_runtime.h"
#include "base/registry/scratch_keys.h"
#include "support/privilege.h"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

using test::ScratchKeyTest;

StringView view(const std::wstring& s)
{
    return StringView(s.c_str());
}

// Saving and loading hives needs the backup and restore privileges on Windows.
using testing_support::enablePrivilege;

class RegistryHive : public ScratchKeyTest
{
protected:
    static void SetUpTestSuite()
    {
        // The runtime is set up once for the suite, before a key is used, and taken down after the
        // last test. The privileges stay enabled in the process token.
        ASSERT_EQ(initNativeRuntime(), 0);
        enablePrivilege(SE_BACKUP_NAME);
        enablePrivilege(SE_RESTORE_NAME);
    }
    static void TearDownTestSuite() { finishNativeRuntime(); }

    void SetUp() override
    {
        ScratchKeyTest::SetUp();
        wchar_t directory[MAX_PATH];
        ASSERT_NE(GetTempPathW(MAX_PATH, directory), 0u);
        // GetTempPathW returns a path that ends in a backslash, so the name can follow directly.
        m_file = std::wstring(directory) + m_name + L".hive";
        m_hiveName = m_name + L"-hive";
    }

    void TearDown() override
    {
        // A loaded hive keeps its file open, so it must be unloaded before the file can be
        // deleted. The results are ignored because after a passing test there is nothing left to
        // unload.
        RegUnLoadKeyW(HKEY_LOCAL_MACHINE, m_hiveName.c_str());
        DeleteFileW(m_file.c_str());
        ScratchKeyTest::TearDown();
    }

    std::wstring m_file;
    std::wstring m_hiveName;
};

TEST_F(RegistryHive, LoadsASavedHiveAndUnloadsIt)
{
    // The value sits one level below the saved key. The saved key becomes the root of the hive, so
    // Inner is later found directly below the name the hive is loaded under.
    test::setText(HKEY_LOCAL_MACHINE, m_machinePath + L"\\Inner", L"saved", L"from the hive");
    HKEY source = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_machinePath.c_str(), 0, KEY_READ, &source),
              ERROR_SUCCESS);
    LONG saved = RegSaveKeyW(source, m_file.c_str(), nullptr);
    // Closed before the result is checked, so a failed save does not leave the handle open.
    RegCloseKey(source);
    ASSERT_EQ(saved, ERROR_SUCCESS);

    RegistryKeyRef machine(kHkeyLocalMachine);
    ASSERT_EQ(machine.loadHive(view(m_hiveName), view(m_file)), 0);
    EXPECT_EQ(test::getRaw(HKEY_LOCAL_MACHINE, m_hiveName + L"\\Inner", L"saved").error,
              ERROR_SUCCESS);
    {
        // The inner block closes this key before the unload, since Windows refuses to unload a
        // hive while a key in it is open.
        RegistryKeyRef loaded(kHkeyLocalMachine);
        ASSERT_EQ(loaded.open(view(m_hiveName + L"\\Inner")), 0);
        WideString out;
        ASSERT_EQ(loaded.queryString(out, StringView(L"saved")), 0);
        EXPECT_EQ(std::wstring(out.text()), L"from the hive");
    }
    machine.unloadHive(view(m_hiveName));
    // The unload returns nothing that is checked here, so the absence of the key is the proof.
    EXPECT_FALSE(test::keyPresent(HKEY_LOCAL_MACHINE, m_hiveName));
}

TEST_F(RegistryHive, MissingFileFailsWithTheSystemsStatus)
{
    RegistryKeyRef machine(kHkeyLocalMachine);
    // This test never writes m_file, so there is no hive to load and no key may appear.
    QelStatus status = machine.loadHive(view(m_hiveName), view(m_file));
    EXPECT_LT(status, 0);
    EXPECT_FALSE(test::keyPresent(HKEY_LOCAL_MACHINE, m_hiveName));
    machine.unloadHive(view(m_hiveName)); // nothing loaded: nothing happens
}

} // namespace
} // namespace qel
