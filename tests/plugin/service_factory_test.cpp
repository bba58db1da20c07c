/*
 * Checks that acquiring the service factory twice gives one and the same pointer, while its create
 * calls give a new object each time that the caller must end itself. The suite brings the native
 * runtime up before the first test and takes it down after the last, and SetUp acquires the shared
 * factory for each test.
 */
#include "plugin/service_factory.h"

#include "base/native/native_runtime.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

class ServiceFactoryTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initNativeRuntime(), 0); }
    static void TearDownTestSuite() { finishNativeRuntime(); }

    void SetUp() override { ASSERT_EQ(acquireServiceFactory(&m_factory), 0); }

    ServiceFactory* m_factory = nullptr;
};

TEST_F(ServiceFactoryTest, IsOneSharedInstance)
{
    ServiceFactory* again = nullptr;
    ASSERT_EQ(acquireServiceFactory(&again), 0);
    EXPECT_EQ(again, m_factory);
}

TEST_F(ServiceFactoryTest, EveryCallMakesANewObjectForTheCaller)
{
    AppApiBinder* binders[2] = {};
    FileService* services[2] = {};
    RegistryKeyWatcher* watchers[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(m_factory->createAppApiBinder(&binders[i]), 0);
        ASSERT_EQ(m_factory->createFileService(&services[i]), 0);
        ASSERT_EQ(m_factory->createRegistryWatcher(&watchers[i], nullptr), 0);
    }
    EXPECT_NE(binders[0], binders[1]);
    EXPECT_NE(services[0], services[1]);
    EXPECT_NE(watchers[0], watchers[1]);
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(binders[i]->isLoaded());
        // Count 1: the caller's reference is the only one.
        EXPECT_EQ(watchers[i]->addRef(), 2);
        EXPECT_EQ(watchers[i]->release(), 1);
        // The release that returns 0 gives up the watcher's last reference, so nothing may touch
        // it afterwards; the binder and the file service are ended by destroy() instead.
        EXPECT_EQ(watchers[i]->release(), 0);
        binders[i]->destroy();
        services[i]->destroy();
    }
}

TEST_F(ServiceFactoryTest, ANullOutputIsRefused)
{
    EXPECT_EQ(m_factory->createAppApiBinder(nullptr), QEL_E_INVALID_ARGUMENT);
    EXPECT_EQ(m_factory->createFileService(nullptr), QEL_E_INVALID_ARGUMENT);
    EXPECT_EQ(m_factory->createRegistryWatcher(nullptr, nullptr), QEL_E_INVALID_ARGUMENT);
}

} // namespace
} // namespace qel
