// Keys made before the module has recorded the system facts (a plug-in object created before
// the module's start). This executable must not start the native runtime before its first test.

#include "base/registry/registry_key.h"

#include "base/native/native_runtime.h"
#include "base/registry/scratch_keys.h"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

using test::ScratchKeyTest;

// Gives an answer that does not depend on the library's recorded facts. GetNativeSystemInfo
// describes the real system even to a 32-bit process, where GetSystemInfo would report the
// emulated one.
bool systemIs64Bit()
{
    SYSTEM_INFO info;
    GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
           info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
}

class EarlyRegistryKey : public ScratchKeyTest
{
};

// Holds one key open across the runtime's start and compares it with a key made afterwards; both
// must read the 32-bit text.
TEST_F(EarlyRegistryKey, ThirtyTwoBitViewWorksBeforeAndAfterTheStart)
{
    ASSERT_EQ(osVersion().valid, 0u) << "this executable must start without the system facts";
    // The same path gets a different text in each view, so the text read back tells which view was
    // opened.
    test::setText(HKEY_LOCAL_MACHINE, m_machinePath, L"v", L"32-bit", KEY_WOW64_32KEY);
    test::setText(HKEY_LOCAL_MACHINE, m_machinePath, L"v", L"64-bit", KEY_WOW64_64KEY);

    RegistryKey early;
    ASSERT_EQ(early.setRoot(kHkeyLocalMachine), 0);
    EXPECT_EQ(early.is64BitSystem(), systemIs64Bit());
    int32_t viewWord = kView32Bit;
    ASSERT_EQ(early.setView(&viewWord), 0);
    ASSERT_EQ(early.open(StringView(m_machinePath.c_str())), 0);
    WideString out;
    ASSERT_EQ(early.queryString(&out, StringView(L"v")), 0);
    EXPECT_EQ(std::wstring(out.text()), L"32-bit");

    ASSERT_EQ(initNativeRuntime(), 0);
    // The answer given before the start must not change once the facts are recorded, and must
    // agree with them.
    EXPECT_EQ(early.is64BitSystem(), systemIs64Bit());
    EXPECT_EQ(early.is64BitSystem(), osVersion().is64BitSystem());
    RegistryKey later;
    ASSERT_EQ(later.setRoot(kHkeyLocalMachine), 0);
    ASSERT_EQ(later.setView(&viewWord), 0);
    ASSERT_EQ(later.open(StringView(m_machinePath.c_str())), 0);
    ASSERT_EQ(later.queryString(&out, StringView(L"v")), 0);
    EXPECT_EQ(std::wstring(out.text()), L"32-bit");
    // Reads again through the handle opened before the start, which must still work.
    ASSERT_EQ(early.queryString(&out, StringView(L"v")), 0);
    EXPECT_EQ(std::wstring(out.text()), L"32-bit");
    finishNativeRuntime();
}

} // namespace
} // namespace qel
