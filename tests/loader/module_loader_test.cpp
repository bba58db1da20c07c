/*
 * Exercises the module loader through its interface, against small sibling modules that count how
 * often they are attached, started, finished and detached. A test creates one or more loaders,
 * asks them for objects by directory or by component, then calls releaseAll or destroy and
 * compares the counters, the mapped files and the logged record numbers. Loaders share one
 * registry, which lives as long as a reference to it is held, so several tests end by checking
 * that it is empty or gone. The last part runs loaders on several threads to check locking and
 * racing loads.
 */
#include "loader/module_loader.h"

#include "loader/sibling_support.h"
#include "support/joining_thread.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

namespace qel {
namespace {

using test::kAttach;
using test::kDetach;
using test::kFinish;
using test::kInit;
using test::LogRecord;
using test::objectName;
using test::RecordingLogger;
using test::recordsNumbered;
using test::siblingDirectory;
using test::siblingMapped;
using test::testIdentifier;

// The loader as a caller built by another compiler sees it: a table of plain functions that
// take the object first, one slot per operation.
void* const* slotsOf(ModuleLoader* loader)
{
    // The first pointer-sized field of a polymorphic object holds the address of its function
    // table, so reading the object as a pointer to such a table yields the slots. This relies on
    // the platform's object layout, not on standard C++.
    return *reinterpret_cast<void* const* const*>(loader);
}

template <typename F> F slot(ModuleLoader* loader, int index)
{
    // F must match the operation's real signature, with the object pointer as its first parameter.
    // Nothing checks this, and a wrong index or type calls the wrong function or passes wrong
    // arguments.
    return reinterpret_cast<F>(slotsOf(loader)[index]);
}

// Owns a loader for a test; destroy() through the interface at the end.
class LoaderHolder
{
public:
    // A constructor cannot use the ASSERT macros because they return from the function, so a
    // failed creation is recorded here and the test body goes on.
    LoaderHolder() { EXPECT_EQ(createModuleLoader(kModuleLoaderVersion, &m_loader), 0); }
    ~LoaderHolder() { reset(); }
    LoaderHolder(const LoaderHolder&) = delete;
    LoaderHolder& operator=(const LoaderHolder&) = delete;

    ModuleLoader* operator->() const { return m_loader; }
    ModuleLoader* get() const { return m_loader; }
    // May be called more than once: the pointer is cleared after destroy(), so the destructor does
    // nothing for a loader the test has already reset.
    void reset()
    {
        if (m_loader != nullptr)
            m_loader->destroy();
        m_loader = nullptr;
    }

private:
    ModuleLoader* m_loader = nullptr;
};

// Gives the tests a logger that records every level, the siblings' directory, and shorthands for
// asking a loader for a module and for counting what the registry still holds.
class ModuleLoaderTest : public test::SiblingTest
{
protected:
    void SetUp() override
    {
        // The base fixture is set up first, then the directory is looked up once for the whole
        // test.
        SiblingTest::SetUp();
        m_directory = siblingDirectory();
    }

    // The number of component records and directory entries in the shared registry (which
    // the loaders of the test keep alive).
    static size_t registryComponents()
    {
        // Takes a reference of its own for the length of the count. If the test holds no loader,
        // this creates a fresh registry and the result is 0.
        ModuleRegistry* registry = nullptr;
        // 999 is a value no test expects, so a registry that cannot be obtained fails the
        // comparison with 0 instead of looking empty.
        if (ModuleRegistry::acquireShared(&registry) < 0)
            return 999;
        // Both counts are read under one lock so that they belong to the same moment. The lock is
        // left before the reference goes, since the registry may end with that reference.
        registry->enterLock();
        size_t count = registry->componentCount() + registry->directoryCount();
        registry->leaveLock();
        registry->releaseShared();
        return count;
    }

    // Asks for a module in the siblings' directory. The identifier is a local, so its address is
    // valid only during the call; tests pass another value only where they need to tell requests
    // apart.
    QelStatus getModule(ModuleLoader* loader, const wchar_t* module, void** out,
                        uint8_t identifier = 0x21)
    {
        InterfaceId id = testIdentifier(identifier);
        return loader->getModuleObject(m_directory.c_str(), module, &id, out);
    }

    RecordingLogger m_logger{static_cast<int32_t>(LogLevel::Trace)};
    std::wstring m_directory;
};

// Calls the operations by slot number instead of by name, so that reordering, inserting or
// removing a virtual function in the interface breaks this test. Slots 0 to 10 are all used.
TEST_F(ModuleLoaderTest, ForeignCallersReachEverySlotInOrder)
{
    ModuleLoader* self = nullptr;
    ASSERT_EQ(createModuleLoader(kModuleLoaderVersion, &self), 0);

    uint32_t current = 0;
    using QuerySlot = ModuleLoader* (*)(ModuleLoader*, uint32_t, uint32_t, uint32_t*);
    // Slot 7 answers with the loader itself for interface 41, which shows that the object pointer
    // arrived as the first argument and the out pointer as the last.
    EXPECT_EQ(slot<QuerySlot>(self, 7)(self, 41, 5, &current), self);
    EXPECT_EQ(current, 5u);

    using SetLoggerSlot = void (*)(ModuleLoader*, Logger*);
    using GetLoggerSlot = Logger* (*)(ModuleLoader*);
    // The setter and the getter sit in neighbouring slots; reading back the same address proves
    // both at once.
    slot<SetLoggerSlot>(self, 8)(self, &m_logger);
    EXPECT_EQ(slot<GetLoggerSlot>(self, 9)(self), &m_logger);

    using SetBaseSlot = QelStatus (*)(ModuleLoader*, const wchar_t*);
    EXPECT_EQ(slot<SetBaseSlot>(self, 0)(self, m_directory.c_str()), 0);

    using ModuleSlot =
        QelStatus (*)(ModuleLoader*, StringView, StringView, const InterfaceId*, void**);
    InterfaceId id = testIdentifier(0x22);
    void* object = nullptr;
    EXPECT_EQ(slot<ModuleSlot>(self, 1)(self, m_directory.c_str(), L"qelsib_object2", &id, &object),
              0);
    EXPECT_EQ(objectName(object), L"qelsib_object2");

    // An unregistered component: its module comes from the base directory set through slot 0.
    using ComponentSlot = QelStatus (*)(ModuleLoader*, const ComponentRequest*, void**);
    ComponentRequest request{L"QelNoSuchComponent", L"1", L"qelsib_object1", &id};
    object = nullptr;
    EXPECT_EQ(slot<ComponentSlot>(self, 2)(self, &request, &object), 0);
    EXPECT_EQ(objectName(object), L"qelsib_object1");

    using ObserverSlot = void (*)(ModuleLoader*, void*);
    // The observer slots are only shown to be callable and to return. The address of a local
    // serves as an arbitrary pointer.
    slot<ObserverSlot>(self, 5)(self, &current);
    slot<ObserverSlot>(self, 6)(self, &current);

    using ReleaseAllSlot = void (*)(ModuleLoader*, uint8_t);
    // One release covers both the module obtained directly and the one that came through the
    // component request, so each has finished exactly once.
    slot<ReleaseAllSlot>(self, 3)(self, 1);
    EXPECT_EQ(counter().count(L"qelsib_object2", kFinish), 1);
    EXPECT_EQ(counter().count(L"qelsib_object1", kFinish), 1);
    EXPECT_FALSE(siblingMapped(L"qelsib_object2"));

    // The loader stays usable after a release. This loads the module anew, so that destroying the
    // loader has something to release and the finish count goes from 1 to 2.
    ASSERT_EQ(getModule(self, L"qelsib_object2", &object), 0);
    using DestroySlot = void (*)(ModuleLoader*);
    slot<DestroySlot>(self, 4)(self);
    EXPECT_EQ(counter().count(L"qelsib_object2", kFinish), 2);
    EXPECT_FALSE(siblingMapped(L"qelsib_object2"));
    EXPECT_EQ(ModuleRegistry::sharedReferences(), 0);

    // Slot 10, the other compiler's destructor, releases and frees with bit 0 set.
    ASSERT_EQ(createModuleLoader(kModuleLoaderVersion, &self), 0);
    ASSERT_EQ(getModule(self, L"qelsib_object2", &object), 0);
    using DestructorSlot = void (*)(ModuleLoader*, uint32_t);
    // The argument is the flag word in which bit 0 asks for the memory to be freed as well. The
    // loader must not be touched after this call or after slot 4.
    slot<DestructorSlot>(self, 10)(self, 1);
    EXPECT_EQ(counter().count(L"qelsib_object2", kFinish), 3);
    EXPECT_EQ(ModuleRegistry::sharedReferences(), 0);
}

// A requested version and the status creation must return for it.
struct VersionCase
{
    uint32_t version;
    QelStatus status;
};

TEST_F(ModuleLoaderTest, CreationAcceptsVersionsUpToFive)
{
    const VersionCase cases[] = {
        {0, 0}, {1, 0}, {5, 0}, {6, QEL_E_NOT_SUPPORTED}, {0xFFFFFFFF, QEL_E_NOT_SUPPORTED}};
    for (const VersionCase& row : cases) {
        SCOPED_TRACE(row.version);
        // The pointer starts as 1, an address no loader has. A refused version must leave it as it
        // is, while an accepted one must replace it.
        ModuleLoader* loader = reinterpret_cast<ModuleLoader*>(1);
        EXPECT_EQ(createModuleLoader(row.version, &loader), row.status);
        if (row.status == 0) {
            ASSERT_NE(loader, nullptr);
            // Each living loader holds one reference to the shared registry, so the count is 1
            // while it exists and 0 after destroy().
            EXPECT_EQ(ModuleRegistry::sharedReferences(), 1);
            loader->destroy();
        } else {
            EXPECT_EQ(loader, reinterpret_cast<ModuleLoader*>(1));
        }
        EXPECT_EQ(ModuleRegistry::sharedReferences(), 0);
    }
}

TEST_F(ModuleLoaderTest, CreationHandsTheLoaderToTheStoreOperation)
{
    // Stands for the caller's storage. The result field decides what the store operation answers,
    // and a negative one keeps the loader from being stored.
    struct Destination
    {
        ModuleLoader* loader = nullptr;
        QelStatus result = 0;
        int calls = 0;
    };
    // The lambda captures nothing, so that it converts to a plain function pointer; its state
    // travels through the destination argument instead.
    auto store = [](void* destination, ModuleLoader* loader) -> QelStatus {
        auto* d = static_cast<Destination*>(destination);
        ++d->calls;
        if (d->result >= 0)
            d->loader = loader;
        return d->result;
    };

    Destination taken;
    // Once the store operation has accepted the loader, it belongs to the destination, which is
    // why the test destroys it through taken.loader.
    ASSERT_EQ(createModuleLoader(ModuleLoaderRequest{store, &taken, 3}), 0);
    EXPECT_EQ(taken.calls, 1);
    ASSERT_NE(taken.loader, nullptr);
    EXPECT_EQ(ModuleRegistry::sharedReferences(), 1);
    taken.loader->destroy();

    // A refusing store gets its result back, and the loader is gone again.
    Destination refusing;
    refusing.result = QEL_E_ACCESS_DENIED;
    EXPECT_EQ(createModuleLoader(ModuleLoaderRequest{store, &refusing, 5}), QEL_E_ACCESS_DENIED);
    EXPECT_EQ(refusing.calls, 1);
    EXPECT_EQ(ModuleRegistry::sharedReferences(), 0);

    Destination unused;
    // Version 6 and a null store operation are both turned down before anything is handed over, so
    // the call count of this destination stays 0.
    EXPECT_EQ(createModuleLoader(ModuleLoaderRequest{store, &unused, 6}), QEL_E_NOT_SUPPORTED);
    EXPECT_EQ(createModuleLoader(ModuleLoaderRequest{nullptr, &unused, 5}), QEL_E_INVALID_ARGUMENT);
    EXPECT_EQ(unused.calls, 0);
    EXPECT_EQ(createModuleLoader(5, nullptr), QEL_E_INVALID_ARGUMENT);
}

// An interface number and version to ask for, whether the loader must answer with itself, and the
// version it must report as current.
struct QueryCase
{
    uint32_t number;
    uint32_t version;
    bool returnsLoader;
    uint32_t current;
};

TEST_F(ModuleLoaderTest, QueryInterfaceKnowsInterface41UpToVersion5)
{
    LoaderHolder loader;
    // The current version depends on the number alone: 41 reports 5 even when version 6 is
    // refused, while 40 and 42 report 0. Starting from 77 shows that the value is written in both
    // cases.
    const QueryCase cases[] = {
        {41, 5, true, 5}, {41, 0, true, 5}, {41, 6, false, 5}, {40, 5, false, 0}, {42, 1, false, 0},
    };
    for (const QueryCase& row : cases) {
        SCOPED_TRACE(testing::Message() << row.number << " version " << row.version);
        uint32_t current = 77;
        EXPECT_EQ(loader->queryInterface(row.number, row.version, &current),
                  row.returnsLoader ? loader.get() : nullptr);
        EXPECT_EQ(current, row.current);
    }
    // The out pointer for the current version is optional.
    EXPECT_EQ(loader->queryInterface(41, 5, nullptr), loader.get());
}

// Follows one module through two requests, releases with both flag values, a reload and the end of
// the loader, checking the counters after each step.
TEST_F(ModuleLoaderTest, AModuleIsHeldOnceAndReleasedOnce)
{
    LoaderHolder loader;
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(getModule(loader.get(), L"qelsib_object2", &first), 0);
    // The second request finds the module the loader already holds. If it took another hold, the
    // single release below would leave the file mapped.
    ASSERT_EQ(getModule(loader.get(), L"qelsib_object2", &second), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(counter().count(L"qelsib_object2", kInit), 1);

    // A flag of 0 releases nothing: the module stays mapped and is not finished.
    loader->releaseAll(0);
    EXPECT_TRUE(siblingMapped(L"qelsib_object2"));
    EXPECT_EQ(counter().count(L"qelsib_object2", kFinish), 0);

    loader->releaseAll(1);
    EXPECT_FALSE(siblingMapped(L"qelsib_object2"));
    EXPECT_EQ(counter().count(L"qelsib_object2", kFinish), 1);
    EXPECT_EQ(registryComponents(), 0u);

    // With nothing held any more, a further release must not finish or detach the module a second
    // time.
    loader->releaseAll(1);
    EXPECT_EQ(counter().count(L"qelsib_object2", kFinish), 1);
    EXPECT_EQ(counter().count(L"qelsib_object2", kDetach), 1);

    // Released means gone: the next request loads and starts it again.
    ASSERT_EQ(getModule(loader.get(), L"qelsib_object2", &first), 0);
    EXPECT_EQ(counter().count(L"qelsib_object2", kInit), 2);
    loader.reset();
    EXPECT_EQ(counter().count(L"qelsib_object2", kFinish), 2);
    EXPECT_FALSE(siblingMapped(L"qelsib_object2"));
}

// The first loader's release only gives up its own hold. The module finishes and is unmapped when
// the second loader, the last holder, is destroyed.
TEST_F(ModuleLoaderTest, TwoLoadersShareOneLoadedModule)
{
    LoaderHolder a;
    LoaderHolder b;
    void* object = nullptr;
    ASSERT_EQ(getModule(a.get(), L"qelsib_object1", &object), 0);
    ASSERT_EQ(getModule(b.get(), L"qelsib_object1", &object), 0);
    EXPECT_EQ(counter().count(L"qelsib_object1", kInit), 1);
    a->releaseAll(1);
    EXPECT_TRUE(siblingMapped(L"qelsib_object1"));
    EXPECT_EQ(counter().count(L"qelsib_object1", kFinish), 0);
    b.reset();
    EXPECT_EQ(counter().count(L"qelsib_object1", kFinish), 1);
    EXPECT_FALSE(siblingMapped(L"qelsib_object1"));
}

// The component is registered, so its directory comes from the key and no base directory is
// needed. The lookup succeeds at the first key, which is why the log stays empty.
TEST_F(ModuleLoaderTest, AComponentRequestedTwiceIsHeldOnce)
{
    registerComponent(true, L"QelTestComponent\\1", L"Dir", m_directory);
    LoaderHolder loader;
    loader->setLogger(&m_logger);
    InterfaceId id = testIdentifier(0x23);
    ComponentRequest request{L"QelTestComponent", L"1", L"qelsib_object2", &id};
    for (int i = 0; i < 2; ++i) {
        void* object = nullptr;
        ASSERT_EQ(loader->getComponentObject(&request, &object), 0);
        EXPECT_EQ(objectName(object), L"qelsib_object2");
    }
    EXPECT_EQ(counter().count(L"qelsib_object2", kInit), 1);
    EXPECT_EQ(m_logger.count(), 0u);
    EXPECT_NE(registryComponents(), 0u);
    // One release empties the registry: the loader held one reference to the record.
    loader->releaseAll(1);
    EXPECT_EQ(registryComponents(), 0u);
    EXPECT_EQ(counter().count(L"qelsib_object2", kFinish), 1);
}

// One way of failing to find a component's module, with the status and the record numbers expected
// in the order they are written.
struct FallbackCase
{
    const char* name;
    bool registered;              // the component points at a directory without the module
    const wchar_t* baseDirectory; // null: the siblings' directory
    QelStatus status;
    std::vector<int32_t> records;
};

TEST_F(ModuleLoaderTest, AComponentThatCannotBeResolvedFallsBackToTheBaseDirectory)
{
    const std::wstring elsewhere = test::executableDirectory();
    // Record 355 reports one failed load. A registered component that fails in both places
    // therefore gives 355 twice, then 592; an unregistered one gives 860 and 872 for the lookup,
    // then 355 for the base directory, then 592. When both attempts fail, the caller gets the
    // status of the first: the load failure if the component was registered, file not found if it
    // was not.
    const std::vector<FallbackCase> cases = {
        {"not registered, found in the base directory", false, nullptr, 0, {860, 872}},
        {"registered elsewhere, found in the base directory", true, nullptr, 0, {355}},
        {"not registered and not in the base directory",
         false,
         elsewhere.c_str(),
         QEL_E_FILE_NOT_FOUND,
         {860, 872, 355, 592}},
        {"registered elsewhere and not in the base directory",
         true,
         elsewhere.c_str(),
         statusFromNtStatus(0xC0000135),
         {355, 355, 592}},
        {"no base directory", false, L"", QEL_E_FILE_NOT_FOUND, {860, 872, 355, 592}},
    };
    for (const FallbackCase& row : cases) {
        SCOPED_TRACE(row.name);
        counter().reset();
        if (row.registered)
            registerComponent(true, L"QelTestComponent\\2", L"Dir", elsewhere);
        LoaderHolder loader;
        loader->setLogger(&m_logger);
        ASSERT_EQ(loader->setBaseDirectory(row.baseDirectory != nullptr ? row.baseDirectory
                                                                        : m_directory.c_str()),
                  0);
        // Cleared once the loader is set up, so that the list compared below holds only what the
        // request itself wrote.
        m_logger.clear();

        InterfaceId id = testIdentifier(0x24);
        ComponentRequest request{L"QelTestComponent", L"2", L"qelsib_object2", &id};
        void* object = nullptr;
        EXPECT_EQ(loader->getComponentObject(&request, &object), row.status);
        if (row.status == 0) {
            EXPECT_EQ(objectName(object), L"qelsib_object2");
        }
        std::vector<int32_t> numbers;
        for (const LogRecord& record : m_logger.records())
            numbers.push_back(record.recordNumber);
        EXPECT_EQ(numbers, row.records);
        // Record 592 appears only in the rows where the base directory did not help either; it is
        // a warning and carries no values.
        std::vector<LogRecord> fallback = recordsNumbered(m_logger, 592);
        if (!fallback.empty()) {
            EXPECT_EQ(fallback[0].level, static_cast<int32_t>(LogLevel::Warning));
            EXPECT_TRUE(fallback[0].values.empty());
        }
        loader.reset();
        // Holds for each row: both counts are 1 where the module was found and both are 0 where it
        // was not.
        EXPECT_EQ(counter().count(L"qelsib_object2", kInit),
                  counter().count(L"qelsib_object2", kFinish));
        EXPECT_FALSE(siblingMapped(L"qelsib_object2"));
        // Removes the component's key, so that the next row starts unregistered unless it
        // registers the component itself.
        unregisterComponent(true, L"QelTestComponent");
    }
}

// Passing null takes back the base directory set just before. The module does lie in that
// directory, so an attach count of 0 shows that the old value is no longer used.
TEST_F(ModuleLoaderTest, AnEmptiedBaseDirectoryIsNoFallback)
{
    LoaderHolder loader;
    loader->setLogger(&m_logger);
    ASSERT_EQ(loader->setBaseDirectory(m_directory.c_str()), 0);
    ASSERT_EQ(loader->setBaseDirectory(nullptr), 0);
    InterfaceId id = testIdentifier(0x25);
    ComponentRequest request{L"QelNoSuchComponent", L"", L"qelsib_object2", &id};
    void* object = nullptr;
    EXPECT_EQ(loader->getComponentObject(&request, &object), QEL_E_FILE_NOT_FOUND);
    EXPECT_EQ(recordsNumbered(m_logger, 592).size(), 1u);
    EXPECT_EQ(counter().count(L"qelsib_object2", kAttach), 0);
}

// Leaves out one required argument at a time. The file exists and would load, so the zero attach
// count and the empty registry show that arguments are checked before any work is done.
TEST_F(ModuleLoaderTest, BadRequestsAreRefusedWithoutLoading)
{
    LoaderHolder loader;
    ASSERT_EQ(loader->setBaseDirectory(m_directory.c_str()), 0);
    InterfaceId id = testIdentifier(0x26);
    void* object = nullptr;
    EXPECT_EQ(loader->getModuleObject(m_directory.c_str(), L"", &id, &object),
              QEL_E_INVALID_ARGUMENT);
    EXPECT_EQ(loader->getModuleObject(m_directory.c_str(), L"qelsib_object2", nullptr, &object),
              QEL_E_INVALID_ARGUMENT);
    EXPECT_EQ(loader->getModuleObject(m_directory.c_str(), L"qelsib_object2", &id, nullptr),
              QEL_E_INVALID_ARGUMENT);
    const ComponentRequest requests[] = {
        {L"C", L"1", nullptr, &id},
        {L"C", L"1", L"", &id},
        {L"C", L"1", L"qelsib_object2", nullptr},
    };
    for (const ComponentRequest& request : requests)
        EXPECT_EQ(loader->getComponentObject(&request, &object), QEL_E_INVALID_ARGUMENT);
    EXPECT_EQ(loader->getComponentObject(nullptr, &object), QEL_E_INVALID_ARGUMENT);
    // requests[0] also lacks a module name, so either missing argument is enough for this refusal.
    EXPECT_EQ(loader->getComponentObject(&requests[0], nullptr), QEL_E_INVALID_ARGUMENT);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(counter().count(L"qelsib_object2", kAttach), 0);
    EXPECT_EQ(registryComponents(), 0u);
}

// Separates two failures. A module that loads but does not know the interface stays held and
// writes no record, while a module whose start fails is unloaded at once and leaves record 392.
TEST_F(ModuleLoaderTest, TheModulesFailuresReachTheCaller)
{
    LoaderHolder loader;
    loader->setLogger(&m_logger);
    void* object = nullptr;
    EXPECT_EQ(getModule(loader.get(), L"qelsib_not_supported", &object), QEL_E_NOT_SUPPORTED);
    EXPECT_EQ(m_logger.count(), 0u);
    EXPECT_EQ(getModule(loader.get(), L"qelsib_init_fails", &object), QEL_E_UNEXPECTED);
    EXPECT_EQ(recordsNumbered(m_logger, 392).size(), 1u);
    EXPECT_EQ(object, nullptr);
    // The module that answered stays held until released; the refused one is gone.
    EXPECT_TRUE(siblingMapped(L"qelsib_not_supported"));
    EXPECT_FALSE(siblingMapped(L"qelsib_init_fails"));
    loader->releaseAll(1);
    EXPECT_FALSE(siblingMapped(L"qelsib_not_supported"));
}

// Runs the jobs on threads of their own, released together. A job that never returns ends the
// test process through the watchdog instead of hanging the run.
void runTogether(const std::vector<std::function<void()>>& jobs, DWORD watchdogMs)
{
    test::Watchdog watchdog("module loader threads", watchdogMs);
    test::TestEvent start;
    std::vector<test::JoiningThread> threads;
    for (const auto& job : jobs) {
        // Each thread refers to its job in the caller's vector, which stays unchanged until all of
        // them are joined. The threads wait on the event first, so that the early ones do not
        // finish before the last is created.
        threads.emplace_back([&start, &job, watchdogMs] {
            start.wait(watchdogMs);
            job();
        });
    }
    start.set();
    for (test::JoiningThread& thread : threads)
        thread.join();
}

// One minute for a single wait, far more than a load needs, so that a slow machine does not fail
// the test.
constexpr DWORD kGenerousMs = 60000;

// The start hook is a plain function that cannot capture anything, so the test passes its two
// events through these globals. They point to locals of the test and are valid only while it runs.
test::TestEvent* g_gateEntered = nullptr;
test::TestEvent* g_gateRelease = nullptr;

// The gating stand-in's start: tells the test it runs, then waits until another thread has
// obtained a module through another loader.
long gateHook(const wchar_t* module)
{
    // The hook runs for other modules too. They must start without waiting, or the second loader's
    // module would block as well.
    if (std::wcscmp(module, L"qelsib_gate") != 0)
        return 0;
    g_gateEntered->set();
    // If the release never comes, the start reports a failure after a minute instead of hanging
    // for good, and the load is refused.
    return g_gateRelease->wait(kGenerousMs) ? 0 : QEL_E_UNEXPECTED;
}

// Holds one module in the middle of its start while a second loader obtains another one. If the
// registry lock were kept during the start, the second request could not finish before the first.
TEST_F(ModuleLoaderTest, TheRegistryLockIsFreeWhileASiblingStarts)
{
    test::TestEvent entered;
    test::TestEvent release;
    test::TestEvent otherDone;
    g_gateEntered = &entered;
    g_gateRelease = &release;
    counter().setInitHook(&gateHook);

    // Three times the single limit, 180000 ms in all, which leaves room for the waits below to
    // time out and report first.
    test::Watchdog watchdog("module loader threads", 3 * kGenerousMs);
    LoaderHolder starting;
    LoaderHolder other;
    // 1 is not a status the test expects, so a thread that never stores its result is noticed by
    // the comparison with 0.
    QelStatus gateStatus = 1;
    QelStatus otherStatus = 1;
    test::JoiningThread starter([&] {
        void* object = nullptr;
        gateStatus = getModule(starting.get(), L"qelsib_gate", &object);
    });
    // The second thread may only begin once the start is known to be running; before that, its
    // success would say nothing about the lock.
    const bool started = entered.wait(kGenerousMs);
    EXPECT_TRUE(started) << "the gating module's start never ran";
    test::JoiningThread obtainer([&] {
        void* object = nullptr;
        // If the gate was never reached, the request is skipped, but otherDone is still set so
        // that the wait below does not run out as well.
        if (started) {
            otherStatus = getModule(other.get(), L"qelsib_object2", &object);
            release.set();
        }
        otherDone.set();
    });
    if (!otherDone.wait(kGenerousMs)) {
        ADD_FAILURE() << "obtaining a module waited for another module's start: the registry "
                         "lock was held while sibling code ran";
        // Let the start finish so that both threads can end.
        release.set();
    }
    // Set on every path, also when the second thread skipped its request. Otherwise the starting
    // thread could sit in the hook until its own limit and join() would wait for it.
    release.set();
    starter.join();
    obtainer.join();
    EXPECT_EQ(gateStatus, 0);
    EXPECT_EQ(otherStatus, 0);
    EXPECT_EQ(counter().count(L"qelsib_gate", kInit), 1);
    // Both threads have ended by now, so no loader is in use when it is destroyed, and each
    // destruction finishes the module that loader held.
    starting.reset();
    other.reset();
    EXPECT_EQ(counter().count(L"qelsib_gate", kFinish), 1);
    EXPECT_EQ(counter().count(L"qelsib_object2", kFinish), 1);
    // The hook reads the globals, which point to events about to go out of scope, so it is removed
    // before the test returns.
    counter().setInitHook(nullptr);
}

// Four loaders on four threads ask at once for one module they share and one of their own
// choice, then release at once. Whatever copies the races load, each file is mapped once
// while held, one loaded copy stays started, and everything is finished and unmapped at the end.
TEST_F(ModuleLoaderTest, FourThreadsAtOnceLoadEachLibraryOnce)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    // Threads 1 and 3 choose the same module, and thread 0 chooses the one that all of them share.
    // This mixes requests across loaders with a repeated request inside one loader.
    const wchar_t* const own[kThreads] = {L"qelsib_object2", L"qelsib_object1", L"qelsib_both",
                                          L"qelsib_object1"};
    const wchar_t* const modules[] = {L"qelsib_object2", L"qelsib_object1", L"qelsib_both"};
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        counter().reset();
        ModuleLoader* loaders[kThreads] = {};
        for (ModuleLoader*& loader : loaders)
            ASSERT_EQ(createModuleLoader(kModuleLoaderVersion, &loader), 0);

        std::atomic<int> failures{0};
        std::vector<std::function<void()>> acquire;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is copied because the loop variable changes; the rest is taken by
            // reference and lives until runTogether has joined the threads.
            acquire.push_back([&, t] {
                void* shared = nullptr;
                void* mine = nullptr;
                // Half the threads ask for their own module first.
                bool ownFirst = (t + round) % 2 == 0;
                // In round 0 threads 0 and 2 begin with their own module, in round 1 threads 1 and
                // 3 do. The opposite orders would bring out a deadlock between loads.
                if (getModule(loaders[t], ownFirst ? own[t] : L"qelsib_object2",
                              ownFirst ? &mine : &shared) < 0 ||
                    getModule(loaders[t], ownFirst ? L"qelsib_object2" : own[t],
                              ownFirst ? &shared : &mine) < 0)
                    ++failures;
                if (objectName(shared) != L"qelsib_object2" || objectName(mine) != own[t])
                    ++failures;
            });
        }
        runTogether(acquire, kGenerousMs);
        EXPECT_EQ(failures.load(), 0);
        for (const wchar_t* module : modules) {
            SCOPED_TRACE(test::narrow(module));
            EXPECT_TRUE(siblingMapped(module));
            EXPECT_EQ(counter().count(module, kAttach), 1);
            // A racing thread may start a copy and finish it again when another thread was
            // quicker. The difference therefore has to be 1, while the start count alone may be
            // higher.
            EXPECT_EQ(counter().count(module, kInit) - counter().count(module, kFinish), 1);
        }

        std::vector<std::function<void()>> release;
        for (int t = 0; t < kThreads; ++t)
            release.push_back([&, t] { loaders[t]->releaseAll(1); });
        runTogether(release, kGenerousMs);
        for (const wchar_t* module : modules) {
            SCOPED_TRACE(test::narrow(module));
            EXPECT_FALSE(siblingMapped(module));
            EXPECT_EQ(counter().count(module, kDetach), 1);
            EXPECT_EQ(counter().count(module, kInit), counter().count(module, kFinish));
        }
        // Checked while the loaders still exist, so an empty registry is due to the releases and
        // not to its own destruction.
        EXPECT_EQ(registryComponents(), 0u);
        for (ModuleLoader* loader : loaders)
            loader->destroy();
        // Stops after the first failing round instead of repeating the same failures up to twenty
        // times.
        if (HasFailure())
            break;
    }
}

} // namespace
} // namespace qel
