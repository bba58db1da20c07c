#include "plugin/vpn_plugin.h"

#include "appapi/app_api_binder.h"
#include "base/native/native_runtime.h"
#include "base/registry/scratch_keys.h"
#include "vappapia/vappapia_client.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace qel {
namespace {

bool underWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The plug-in object made as GetQelObject makes it, its product key and app-API registration
// below the test's scratch key, and the stand-in dashboard shared with the module.
class VpnPluginTest : public test::ScratchKeyTest
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initNativeRuntime(), 0); }
    static void TearDownTestSuite() { finishNativeRuntime(); }

    void SetUp() override
    {
        if (underWine() && !osVersion().isWindows8OrLater())
            GTEST_SKIP() << "Wine aborts in CsrClientCallServer: run with a Windows 8+ prefix";
        ScratchKeyTest::SetUp();
        m_ready = true;
        test::makeKey(HKEY_LOCAL_MACHINE, m_machinePath, KEY_WOW64_32KEY);
        m_productPath = m_machinePath + L"\\QEL Tavelin";
        const std::wstring registration = m_machinePath + L"\\Vor";
        ASSERT_EQ(setAppApiRegistrationForTesting(StringView(registration.c_str())), 0);
        test::setText(HKEY_LOCAL_MACHINE, registration, L"AppApi1_x64", standin::appApiPath(),
                      KEY_WOW64_64KEY);
        ASSERT_TRUE(m_dashboard.load(standin::appApiPath()));
    }
    void TearDown() override
    {
        if (!m_ready)
            return;
        m_dashboard.unload();
        EXPECT_EQ(setProductKeyPathForTesting(StringView()), 0);
        EXPECT_EQ(setAppApiRegistrationForTesting(StringView()), 0);
        ScratchKeyTest::TearDown();
    }

    std::vector<uint32_t> functionsCalled() const
    {
        std::vector<uint32_t> functions;
        for (const standin::Call& call : m_dashboard.journal())
            functions.push_back(call.function());
        return functions;
    }

    bool m_ready = false;
    std::wstring m_productPath;
    standin::AppApiStandIn m_dashboard;
};

// A watch that cannot start fails the start after the connection was made; the object stays
// usable, and a start once the key can be watched publishes.
TEST_F(VpnPluginTest, AStartWhoseRefreshFailsReturnsItsStatusAndALaterStartWorks)
{
    const std::wstring unreachable = L"QelNoSuchRoot-" + m_name + L"\\QEL Tavelin";
    ASSERT_EQ(setProductKeyPathForTesting(StringView(unreachable.c_str())), 0);
    void* out = nullptr;
    ASSERT_EQ(getQelObject(PluginInterfaceId, &out), 0);
    auto* plugin = static_cast<PluginInterface*>(out);
    EXPECT_EQ(plugin->start(), QEL_E_INVALID_NAME);
    EXPECT_EQ(functionsCalled(), std::vector<uint32_t>{StandInInitialize}) << "nothing published";

    ASSERT_EQ(setProductKeyPathForTesting(StringView(m_productPath.c_str())), 0);
    EXPECT_EQ(plugin->start(), 0);
    EXPECT_EQ(functionsCalled(), (std::vector<uint32_t>{StandInInitialize, StandInDelete}))
        << "the same connection, and the absent key withdrawn";
    EXPECT_EQ(plugin->stop(), 0);
    EXPECT_EQ(plugin->release(), 0);
}

} // namespace
} // namespace qel
