#include "loader/framework_source.h"

#include "loader/sibling_support.h"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

using test::kAttach;
using test::kFinish;
using test::kInit;
using test::objectName;
using test::siblingFromExecutableDirectory;
using test::siblingMapped;
using test::testIdentifier;

class FrameworkSourceTest : public test::SiblingTest
{
protected:
    // Identifiers of the test table, naming stand-ins below the executable's directory (which
    // is the base directory: the core is linked into the test executable).
    const InterfaceId m_first = testIdentifier(0x31);
    const InterfaceId m_second = testIdentifier(0x32);
    const std::wstring m_firstModule = siblingFromExecutableDirectory(L"qelsib_object2");
    const std::wstring m_secondModule = siblingFromExecutableDirectory(L"qelsib_object1");
    // The rows keep raw pointers to the identifiers and into the path strings. Members are
    // initialised in declaration order, so the rows must stay below those members, and m_table
    // below the rows.
    const ModuleTableRow m_rows[2] = {{&m_first, m_firstModule.c_str()},
                                      {&m_second, m_secondModule.c_str()}};
    const ModuleTable m_table{m_rows, 2};
};

TEST_F(FrameworkSourceTest, TheShippedTableNamesNoInterface)
{
    EXPECT_EQ(shippedModuleTable().count, 0u);
    FrameworkSource source;
    ASSERT_EQ(source.initialise(), 0);
    // The value 1 is a marker and is not dereferenced: it shows that a refused lookup leaves the
    // caller's pointer as it was, which a null start value could not tell.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(source.getObjectByIid(testIdentifier(0x31), &object), QEL_E_INVALID_ARGUMENT);
    EXPECT_EQ(object, reinterpret_cast<void*>(1));
}

TEST_F(FrameworkSourceTest, TheBaseDirectoryHoldsThisModulesFile)
{
    FrameworkSource source;
    EXPECT_FALSE(source.isInitialised());
    EXPECT_TRUE(source.baseDirectory().empty());
    ASSERT_EQ(source.initialise(), 0);
    EXPECT_TRUE(source.isInitialised());
    EXPECT_EQ(test::lower(std::wstring(source.baseDirectory().data())),
              test::lower(test::executableDirectory()));

    // An unregistered component's module is found there, by a name relative to it.
    InterfaceId id = testIdentifier(0x33);
    ComponentRequest request{L"QelNoSuchComponent", L"1", m_firstModule.c_str(), &id};
    void* object = nullptr;
    ASSERT_EQ(source.getComponentObject(request, &object), 0);
    EXPECT_EQ(objectName(object), L"qelsib_object2");
}

TEST_F(FrameworkSourceTest, IdentifiersAreLookedUpInTheTable)
{
    FrameworkSource source(m_table);
    void* object = nullptr;
    // Not in the table: refused before the loader, initialised or not.
    EXPECT_EQ(source.getObjectByIid(testIdentifier(0x39), &object), QEL_E_INVALID_ARGUMENT);
    // A known identifier passes the table and is stopped by the missing initialise(), hence a
    // status different from the one above.
    EXPECT_EQ(source.getObjectByIid(m_first, &object), QEL_E_NOT_INITIALIZED);
    ASSERT_EQ(source.initialise(), 0);

    ASSERT_EQ(source.getObjectByIid(m_second, &object), 0);
    EXPECT_EQ(objectName(object), L"qelsib_object1");
    ASSERT_EQ(source.getObjectByIid(m_first, &object), 0);
    EXPECT_EQ(objectName(object), L"qelsib_object2");
    InterfaceId nearly = m_first;
    // One flipped bit in byte 15 must miss the row, so the comparison has to reach that byte.
    nearly.bytes[15] ^= 1;
    EXPECT_EQ(source.getObjectByIid(nearly, &object), QEL_E_INVALID_ARGUMENT);
    EXPECT_EQ(counter().count(L"qelsib_object2", kInit), 1);

    source.releaseAll(0);
    EXPECT_TRUE(siblingMapped(L"qelsib_object2"));
    source.releaseAll(1);
    EXPECT_FALSE(siblingMapped(L"qelsib_object2"));
    EXPECT_FALSE(siblingMapped(L"qelsib_object1"));
    EXPECT_EQ(counter().count(L"qelsib_object1", kFinish), 1);
}

TEST_F(FrameworkSourceTest, NothingIsForwardedBeforeInitialise)
{
    FrameworkSource source;
    InterfaceId id = testIdentifier(0x34);
    ComponentRequest request{L"QelNoSuchComponent", L"1", L"qelsib_object2", &id};
    void* object = nullptr;
    EXPECT_EQ(source.getComponentObject(request, &object), QEL_E_NOT_INITIALIZED);
    EXPECT_EQ(source.getModuleObject(request, test::siblingDirectory().c_str(), &object),
              QEL_E_NOT_INITIALIZED);
    source.releaseAll(1);
    EXPECT_EQ(object, nullptr);
    // A source that was not initialised holds no reference on the shared registry, even after
    // refused requests and a release.
    EXPECT_EQ(ModuleRegistry::sharedReferences(), 0);
}

TEST_F(FrameworkSourceTest, ANewInitialiseReleasesWhatTheOldLoaderHeld)
{
    const std::wstring directory = test::siblingDirectory();
    FrameworkSource source;
    ASSERT_EQ(source.initialise(), 0);
    InterfaceId id = testIdentifier(0x35);
    ComponentRequest request{nullptr, nullptr, L"qelsib_object2", &id};
    void* object = nullptr;
    ASSERT_EQ(source.getModuleObject(request, directory.c_str(), &object), 0);
    EXPECT_EQ(objectName(object), L"qelsib_object2");
    EXPECT_EQ(ModuleRegistry::sharedReferences(), 1);

    ASSERT_EQ(source.initialise(), 0);
    EXPECT_EQ(counter().count(L"qelsib_object2", kFinish), 1);
    EXPECT_FALSE(siblingMapped(L"qelsib_object2"));
    // Still 1, not 2: the old loader's reference went away with it and the new loader holds its
    // own.
    EXPECT_EQ(ModuleRegistry::sharedReferences(), 1);

    // The file was unmapped along with the old loader, so the same request maps it again and the
    // attach count goes from 1 to 2.
    ASSERT_EQ(source.getModuleObject(request, directory.c_str(), &object), 0);
    EXPECT_EQ(counter().count(L"qelsib_object2", kAttach), 2);
}

TEST_F(FrameworkSourceTest, DestructionReleasesEverything)
{
    {
        // The inner block ends the source's life before the counts are read. releaseAll is not
        // called, so the release comes from the destructor.
        FrameworkSource source;
        ASSERT_EQ(source.initialise(), 0);
        InterfaceId id = testIdentifier(0x36);
        ComponentRequest request{nullptr, nullptr, L"qelsib_object1", &id};
        void* object = nullptr;
        ASSERT_EQ(source.getModuleObject(request, test::siblingDirectory().c_str(), &object), 0);
    }
    EXPECT_EQ(counter().count(L"qelsib_object1", kFinish), 1);
    EXPECT_FALSE(siblingMapped(L"qelsib_object1"));
    EXPECT_EQ(ModuleRegistry::sharedReferences(), 0);
}

} // namespace
} // namespace qel
