/*
 * Tests the registry behind the loaders directly: finding a component's directory through its
 * keys, counting component records and directory entries, loading and starting modules, and
 * fetching objects from them. Most tests take a reference and the lock through RegistryHold,
 * acquire records or modules, and drop each one as often as it was acquired. The sibling modules
 * count their own events, which shows what was really called, while a recording logger shows which
 * records each path writes. Table tests clear the state they compare between rows, so that one row
 * does not affect the next.
 */
#include "loader/module_registry.h"

#include "loader/sibling_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace {

using test::kAttach;
using test::kDetach;
using test::kFinish;
using test::kGetObject;
using test::kGetObject2;
using test::kInit;
using test::LogRecord;
using test::narrow;
using test::RecordingLogger;
using test::siblingDirectory;
using test::siblingFile;
using test::siblingMapped;
using test::testIdentifier;

// Records keep their level as a plain number, so the expected levels are converted once here.
constexpr int32_t kInfo = static_cast<int32_t>(LogLevel::Info);
constexpr int32_t kWarning = static_cast<int32_t>(LogLevel::Warning);

// Holds a reference to the shared registry and its lock, as a loader does around each call.
class RegistryHold
{
public:
    // The lock belongs to the registry object, so the reference has to come first. Acquiring and
    // dropping records or modules below happens while this object lives.
    RegistryHold()
    {
        EXPECT_EQ(ModuleRegistry::acquireShared(&m_registry), 0);
        m_registry->enterLock();
    }
    // The reverse order of the constructor: the last reference may end the registry, and with it
    // the lock that would still have to be left.
    ~RegistryHold()
    {
        m_registry->leaveLock();
        m_registry->releaseShared();
    }
    ModuleRegistry* operator->() const { return m_registry; }

private:
    ModuleRegistry* m_registry = nullptr;
};

// Adds a logger that keeps every level, so that an unexpected low-level record is noticed too.
class ModuleRegistryTest : public test::SiblingTest
{
protected:
    RecordingLogger m_logger{static_cast<int32_t>(LogLevel::Trace)};
};

// One lookup: what is registered beforehand, what is asked for, and the status, directory and
// records that must result. A null directory means that the output must keep its earlier text.
struct ResolveCase
{
    const char* name;
    const wchar_t* component;
    const wchar_t* version;
    // Registered before the lookup: under Software (true) or Services, sub-path, value, data.
    struct Value
    {
        bool software;
        const wchar_t* subPath;
        const wchar_t* valueName;
        const wchar_t* data;
    };
    std::vector<Value> values;
    QelStatus status;
    const wchar_t* directory;
    // Expected records: number, level and the key paths they carry (relative to the roots).
    struct Record
    {
        int32_t number;
        int32_t level;
        std::vector<std::wstring> keys;
    };
    std::vector<Record> records;
};

TEST_F(ModuleRegistryTest, ResolvesComponentDirectoriesThroughTheirKeys)
{
    // Short marks for the two roots, which are only known when the test runs. The comparison below
    // replaces them with the real paths.
    const std::wstring soft = L"S:";
    const std::wstring serv = L"V:";
    // The software key is tried first and the services key second. A miss on the first alone is an
    // info record, 860; a miss on both adds the warning 872, which names both keys. Framework with
    // version 0 reads a single services value instead, so the Dir value registered for it under
    // Software must be ignored, and its failure has a record of its own, 843.
    const std::vector<ResolveCase> cases = {
        {"software key",
         L"Comp",
         L"2",
         {{true, L"Comp\\2", L"Dir", L"C:\\soft"}},
         0,
         L"C:\\soft",
         {}},
        {"services key after a miss",
         L"Comp",
         L"2",
         {{false, L"Comp\\2", L"Dir", L"C:\\serv"}},
         0,
         L"C:\\serv",
         {{860, kInfo, {soft + L"Comp\\2"}}}},
        {"software key wins over services",
         L"Comp",
         L"2",
         {{true, L"Comp\\2", L"Dir", L"C:\\soft"}, {false, L"Comp\\2", L"Dir", L"C:\\serv"}},
         0,
         L"C:\\soft",
         {}},
        {"empty version reads the key named after the component",
         L"Comp",
         L"",
         {{true, L"Comp", L"Dir", L"C:\\plain"}, {true, L"Comp\\1", L"Dir", L"C:\\one"}},
         0,
         L"C:\\plain",
         {}},
        {"registered nowhere",
         L"Comp",
         L"2",
         {{true, L"Comp\\3", L"Dir", L"C:\\other"}},
         QEL_E_FILE_NOT_FOUND,
         nullptr,
         {{860, kInfo, {soft + L"Comp\\2"}},
          {872, kWarning, {soft + L"Comp\\2", serv + L"Comp\\2"}}}},
        {"a value of another name is no registration",
         L"Comp",
         L"2",
         {{true, L"Comp\\2", L"Path", L"C:\\x"}},
         QEL_E_FILE_NOT_FOUND,
         nullptr,
         {{860, kInfo, {soft + L"Comp\\2"}},
          {872, kWarning, {soft + L"Comp\\2", serv + L"Comp\\2"}}}},
        {"framework version 0 reads QelDir of the services key's Qel1",
         L"Framework",
         L"0",
         {{false, L"Qel1", L"QelDir", L"C:\\fw"}, {true, L"Framework\\0", L"Dir", L"C:\\no"}},
         0,
         L"C:\\fw",
         {}},
        {"framework version 0 missing",
         L"Framework",
         L"0",
         {{true, L"Framework\\0", L"Dir", L"C:\\no"}},
         QEL_E_FILE_NOT_FOUND,
         nullptr,
         {{843, kWarning, {serv + L"Qel1"}}}},
        {"framework version 1 is an ordinary component",
         L"Framework",
         L"1",
         {{true, L"Framework\\1", L"Dir", L"C:\\fw1"}, {false, L"Qel1", L"QelDir", L"C:\\no"}},
         0,
         L"C:\\fw1",
         {}},
    };
    for (const ResolveCase& row : cases) {
        SCOPED_TRACE(row.name);
        for (const auto& value : row.values)
            registerComponent(value.software, value.subPath, value.valueName, value.data);
        m_logger.clear();

        WideString directory;
        // The output starts with known text, so that a failed lookup that clears or changes it is
        // caught.
        ASSERT_EQ(directory.assign(StringView(L"untouched")), 0);
        EXPECT_EQ(resolveComponentDirectory(row.component, row.version, &m_logger, directory),
                  row.status);
        EXPECT_EQ(test::textOf(directory), row.directory != nullptr ? row.directory : L"untouched");

        std::vector<LogRecord> records = m_logger.records();
        // The counts must agree before the loop, which indexes the expected and the actual records
        // together.
        ASSERT_EQ(records.size(), row.records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            const auto& expected = row.records[i];
            EXPECT_EQ(records[i].recordNumber, expected.number);
            EXPECT_EQ(records[i].level, expected.level);
            EXPECT_EQ(std::wstring(records[i].sourceId), SourceId::kModuleRegistry);
            // Each record carries its key paths in order and, after them, the status of the failed
            // lookup, hence one value more than there are keys.
            ASSERT_EQ(records[i].values.size(), expected.keys.size() + 1);
            for (size_t k = 0; k < expected.keys.size(); ++k) {
                std::wstring key = expected.keys[k];
                // Cuts off the two-character mark and puts the matching root in front: S:Comp\2
                // becomes the software root followed by \Comp\2.
                key = (key.compare(0, 2, soft) == 0 ? m_softwareRoot : m_servicesRoot) + L"\\" +
                      key.substr(2);
                EXPECT_EQ(records[i].values[k].tag, LogTag::WideText);
                EXPECT_EQ(narrow(records[i].values[k].text), narrow(key));
            }
            EXPECT_EQ(records[i].values.back().tag, LogTag::Int32);
            // Every miss in these rows is a key or value that does not exist.
            EXPECT_EQ(records[i].values.back().int32, QEL_E_FILE_NOT_FOUND);
        }
        // Takes out the registered sub-paths first and then the component's own key under both
        // roots, since a key such as Comp\2 can only exist below a key Comp.
        for (const auto& value : row.values)
            unregisterComponent(value.software, value.subPath);
        unregisterComponent(true, row.component);
        unregisterComponent(false, row.component);
    }
}

// Follows the counts of records and directory entries. A record stands for one name and version,
// and several records can share one directory entry.
TEST_F(ModuleRegistryTest, TwoRequestsForTheSameComponentResolveOnceAndCountTwo)
{
    registerComponent(true, L"Comp\\2", L"Dir", L"C:\\comp");
    registerComponent(true, L"Comp\\3", L"Dir", L"C:\\comp");
    RegistryHold registry;
    ComponentRecord* first = nullptr;
    ASSERT_EQ(registry->acquireComponent(L"Comp", L"2", &m_logger, &first), 0);
    EXPECT_EQ(first->count, 1);
    EXPECT_EQ(test::textOf(first->name), L"Comp");
    EXPECT_EQ(test::textOf(first->version), L"2");

    // Gone from the registry: a second lookup of the key would fail.
    unregisterComponent(true, L"Comp\\2");
    ComponentRecord* second = nullptr;
    // Succeeds although the key is gone, which proves that the existing record was found and
    // counted again instead of being read from the registry a second time.
    ASSERT_EQ(registry->acquireComponent(L"Comp", L"2", &m_logger, &second), 0);
    EXPECT_EQ(second, first);
    EXPECT_EQ(first->count, 2);
    EXPECT_EQ(std::wstring(ModuleRegistry::directoryOf(*first).data()), L"C:\\comp");
    EXPECT_EQ(registry->componentCount(), 1u);
    EXPECT_EQ(registry->directoryCount(), 1u);
    EXPECT_EQ(m_logger.count(), 0u);

    // Another version is another record, here in the same directory entry.
    ComponentRecord* third = nullptr;
    // Version 3 points to the same directory text, so there is a new record but still one
    // directory entry.
    ASSERT_EQ(registry->acquireComponent(L"Comp", L"3", &m_logger, &third), 0);
    EXPECT_NE(third, first);
    EXPECT_EQ(registry->directoryCount(), 1u);
    // The key lookup ignores case; the registry's names and directories compare exactly.
    registerComponent(true, L"Comp\\2", L"Dir", L"C:\\Comp");
    ComponentRecord* fourth = nullptr;
    // The name comp finds the key Comp, but it does not match the existing record's name. It
    // becomes a third record, and the different case of its directory makes a second entry.
    ASSERT_EQ(registry->acquireComponent(L"comp", L"2", &m_logger, &fourth), 0);
    EXPECT_NE(fourth, first);
    EXPECT_EQ(std::wstring(ModuleRegistry::directoryOf(*fourth).data()), L"C:\\Comp");
    EXPECT_EQ(registry->componentCount(), 3u);
    EXPECT_EQ(registry->directoryCount(), 2u);

    // The first record was acquired twice, so one drop takes its count from 2 to 1 and it remains.
    // Its second drop and that of the third free the entry for C:\comp, which leaves one entry
    // until the fourth is dropped.
    registry->dropComponent(first);
    EXPECT_EQ(registry->componentCount(), 3u);
    registry->dropComponent(first);
    registry->dropComponent(third);
    EXPECT_EQ(registry->directoryCount(), 1u);
    registry->dropComponent(fourth);
    EXPECT_EQ(registry->componentCount(), 0u);
    EXPECT_EQ(registry->directoryCount(), 0u);

    ComponentRecord* none = nullptr;
    // An empty component name is refused before any lookup, unlike an empty version, which is
    // allowed. The out pointer stays null.
    EXPECT_EQ(registry->acquireComponent(L"", L"2", &m_logger, &none), QEL_E_INVALID_ARGUMENT);
    EXPECT_EQ(none, nullptr);
}

// Two requests for one module and directory must give the same object with a count of 2, one
// attach and one start.
TEST_F(ModuleRegistryTest, TheSameModuleInTheSameDirectoryIsLoadedAndStartedOnce)
{
    const std::wstring directoryText = siblingDirectory();
    const StringView directory(directoryText.c_str());
    {
        // The hold ends with this block, so the log check after it also covers what giving back
        // the registry might write.
        RegistryHold registry;
        LoadedModule* first = nullptr;
        LoadedModule* second = nullptr;
        ASSERT_EQ(registry->acquireModule(directory, L"qelsib_object2", &m_logger, &first), 0);
        ASSERT_EQ(registry->acquireModule(directory, L"qelsib_object2", &m_logger, &second), 0);
        EXPECT_EQ(first, second);
        EXPECT_EQ(first->count, 2);
        EXPECT_EQ(std::wstring(first->directory().data()), directoryText);
        EXPECT_EQ(counter().count(L"qelsib_object2", kAttach), 1);
        EXPECT_EQ(counter().count(L"qelsib_object2", kInit), 1);
        EXPECT_EQ(registry->directoryCount(), 1u);

        // Both pointers name the same module. The first drop only lowers the count; the second
        // finishes and unmaps the module and removes its directory entry, after which neither
        // pointer may be used.
        registry->dropModule(first);
        EXPECT_EQ(counter().count(L"qelsib_object2", kFinish), 0);
        EXPECT_TRUE(siblingMapped(L"qelsib_object2"));
        registry->dropModule(second);
        EXPECT_EQ(counter().count(L"qelsib_object2", kFinish), 1);
        EXPECT_EQ(counter().count(L"qelsib_object2", kDetach), 1);
        EXPECT_FALSE(siblingMapped(L"qelsib_object2"));
        EXPECT_EQ(registry->directoryCount(), 0u);
    }
    EXPECT_EQ(m_logger.count(), 0u);
}

// One sibling with a certain set of exports, the status its load must return, the record it must
// leave, and how often its start must have run.
struct LoadCase
{
    const char* name;
    const wchar_t* module;
    QelStatus status;
    int32_t record; // 0: none
    // Tells whether the record has the status as a second value after the file path.
    bool recordCarriesStatus;
    long inits;
};

// Each module is released (when it loaded) or already unloaded (when it did not): either way
// its file is unmapped at the end, and a start without a finish never happens.
TEST_F(ModuleRegistryTest, LoadingFollowsTheModulesExports)
{
    // A start that fails has still been called, so its row expects one start and no finish. A
    // module with a start but no finish is loaded without being started, because the start could
    // never be undone. The record for a missing object export names only the file.
    const std::vector<LoadCase> cases = {
        {"start and finish", L"qelsib_object2", 0, 0, false, 1},
        {"a start without a finish is never called", L"qelsib_init_only", 0, 0, false, 0},
        {"a failing start refuses the load", L"qelsib_init_fails", QEL_E_UNEXPECTED, 392, true, 1},
        {"no object export", L"qelsib_no_object", statusFromNtStatus(0xC000007A), 374, false, 0},
        {"no such file", L"qelsib_missing", statusFromNtStatus(0xC0000135), 355, true, 0},
    };
    const std::wstring directoryText = siblingDirectory();
    const StringView directory(directoryText.c_str());
    for (const LoadCase& row : cases) {
        SCOPED_TRACE(row.name);
        m_logger.clear();
        RegistryHold registry;
        LoadedModule* module = nullptr;
        EXPECT_EQ(registry->acquireModule(directory, row.module, &m_logger, &module), row.status);
        if (row.status == 0) {
            ASSERT_NE(module, nullptr);
            EXPECT_TRUE(siblingMapped(row.module));
            // Drops the single hold, so that the checks below find the module unmapped, as they do
            // after a refused load.
            registry->dropModule(module);
        } else {
            EXPECT_EQ(module, nullptr);
        }
        EXPECT_FALSE(siblingMapped(row.module));
        EXPECT_EQ(counter().count(row.module, kInit), row.inits);
        // Only a start that succeeded is paired with a finish; after a refused load the expected
        // count is 0 even if the start ran.
        EXPECT_EQ(counter().count(row.module, kFinish), row.status == 0 ? row.inits : 0);
        // Compares the two counts with each other because a missing file never attaches at all: 0
        // and 0 is right there, 1 and 1 elsewhere.
        EXPECT_EQ(counter().count(row.module, kAttach), counter().count(row.module, kDetach));
        EXPECT_EQ(registry->directoryCount(), 0u);

        std::vector<LogRecord> records = m_logger.records();
        if (row.record == 0) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].recordNumber, row.record);
        EXPECT_EQ(records[0].level, kWarning);
        ASSERT_EQ(records[0].values.size(), row.recordCarriesStatus ? 2u : 1u);
        // Compared in lower case because Windows file names ignore case, and the logged path may
        // be spelled differently from the one built by the test.
        EXPECT_EQ(test::lower(records[0].values[0].text), test::lower(siblingFile(row.module)));
        if (row.recordCarriesStatus) {
            EXPECT_EQ(records[0].values[1].int32, row.status);
        }
    }
}

// Relative directories would resolve against the host's current directory: nothing is loaded
// from them, even with the module lying right there.
TEST_F(ModuleRegistryTest, ModulesLoadOnlyFromFullyQualifiedDirectories)
{
    wchar_t previous[MAX_PATH];
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
    // Makes the siblings' directory the current one, so that entries such as the empty text or a
    // single dot would really lead to the module if they were accepted.
    ASSERT_TRUE(SetCurrentDirectoryW(siblingDirectory().c_str()));
    // Besides plainly relative paths, this includes a path from the root of the current drive and
    // one relative to the current directory of drive C. Both still depend on the state of the
    // process, so they do not count as fully qualified.
    const wchar_t* const directories[] = {
        L"", L".", L".\\", L"..\\siblings", L"siblings", L"\\qel-missing", L"C:qel"};
    for (const wchar_t* directory : directories) {
        SCOPED_TRACE(narrow(directory));
        m_logger.clear();
        RegistryHold registry;
        LoadedModule* module = nullptr;
        EXPECT_EQ(registry->acquireModule(directory, L"qelsib_object2", &m_logger, &module),
                  QEL_E_INVALID_ARGUMENT);
        EXPECT_EQ(module, nullptr);
        // The status alone would not show that the system was never asked; a zero attach count
        // does.
        EXPECT_EQ(counter().count(L"qelsib_object2", kAttach), 0);
        EXPECT_EQ(registry->directoryCount(), 0u);
        std::vector<LogRecord> records = test::recordsNumbered(m_logger, 355);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].values[1].int32, QEL_E_INVALID_ARGUMENT);
    }
    // The current directory belongs to the whole process, so it is put back for the tests that
    // follow.
    ASSERT_TRUE(SetCurrentDirectoryW(previous));

    RegistryHold registry;
    LoadedModule* module = nullptr;
    // Here the directory is acceptable and only the module name is missing.
    EXPECT_EQ(registry->acquireModule(siblingDirectory().c_str(), L"", &m_logger, &module),
              QEL_E_INVALID_ARGUMENT);
}

// A NUL inside the directory or the name would have the system load a shorter path: here the
// file of another module.
TEST_F(ModuleRegistryTest, APathWithANulInsideIsRefused)
{
    // Cut off at the NUL, this directory would read as the path of qelsib_object2, although the
    // module asked for is qelsib_object1.
    const std::wstring cut =
        siblingDirectory() + L"\\qelsib_object2" + std::wstring(1, L'\0') + L"\\elsewhere";
    const std::wstring name = std::wstring(L"qelsib_object2") + std::wstring(1, L'\0') + L"x";
    const std::wstring directory = siblingDirectory();
    // The views do not end at a NUL because their length is given explicitly. They refer to the
    // strings above, which therefore have to outlive the table.
    struct
    {
        StringView directory;
        StringView module;
    } const cases[] = {
        {StringView(cut.data(), static_cast<int64_t>(cut.size())), L"qelsib_object1"},
        {directory.c_str(), StringView(name.data(), static_cast<int64_t>(name.size()))},
    };
    for (const auto& row : cases) {
        RegistryHold registry;
        LoadedModule* module = nullptr;
        EXPECT_EQ(registry->acquireModule(row.directory, row.module, &m_logger, &module),
                  QEL_E_INVALID_ARGUMENT);
        EXPECT_EQ(counter().count(L"qelsib_object2", kAttach), 0);
        EXPECT_EQ(registry->directoryCount(), 0u);
    }
    // The logger is not cleared between the rows, so the two refusals add up to two records.
    EXPECT_EQ(test::recordsNumbered(m_logger, 355).size(), 2u);
}

TEST_F(ModuleRegistryTest, ADirectoryBeyondWhatTheSystemTakesIsALoadFailure)
{
    // 40003 characters, more than the 32767 or so that Windows accepts in a path. The path is
    // fully qualified, so it passes that test and is turned down for its length, with a status of
    // its own.
    const std::wstring huge = L"C:\\" + std::wstring(40000, L'a');
    RegistryHold registry;
    LoadedModule* module = nullptr;
    EXPECT_EQ(registry->acquireModule(huge.c_str(), L"qelsib_object2", &m_logger, &module),
              QEL_E_BAD_LENGTH);
    EXPECT_EQ(test::recordsNumbered(m_logger, 355).size(), 1u);
    // The failed load leaves no directory entry behind.
    EXPECT_EQ(registry->directoryCount(), 0u);
}

// One request for an object: the module and identifier, the export that must be called, how the
// identifier must arrive, and the status and record expected.
struct ObjectCase
{
    const char* name;
    const wchar_t* module;
    uint8_t identifier;
    QelStatus status;
    test::SiblingEvent asked; // the export that was called
    bool sameIdentifier;      // the module saw the caller's identifier itself, not a copy
    bool record655;
};

TEST_F(ModuleRegistryTest, ObjectsComeThroughTheBoundExport)
{
    // The last two rows use identifiers for which the siblings misbehave: 0xEE makes the export
    // fail, and 0xEF makes it report success without giving an object, which must reach the caller
    // as a failure. An interface the module does not support is an ordinary answer and leaves no
    // record.
    const std::vector<ObjectCase> cases = {
        {"GetQelObject2 gets the identifier and its size", L"qelsib_object2", 0x11, 0, kGetObject2,
         true, false},
        {"GetQelObject gets a copy of the identifier", L"qelsib_object1", 0x12, 0, kGetObject,
         false, false},
        {"GetQelObject2 is preferred", L"qelsib_both", 0x13, 0, kGetObject2, true, false},
        {"an unknown interface writes no record", L"qelsib_not_supported", 0x14,
         QEL_E_NOT_SUPPORTED, kGetObject2, true, false},
        {"other failures are recorded", L"qelsib_object2", 0xEE, QEL_E_ACCESS_DENIED, kGetObject2,
         true, true},
        {"a success without an object is a failure", L"qelsib_object1", 0xEF, QEL_E_UNEXPECTED,
         kGetObject, false, true},
    };
    const std::wstring directoryText = siblingDirectory();
    const StringView directory(directoryText.c_str());
    for (const ObjectCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Some modules appear in several rows, so the counts start again for each row.
        counter().reset();
        RegistryHold registry;
        LoadedModule* module = nullptr;
        ASSERT_EQ(registry->acquireModule(directory, row.module, &m_logger, &module), 0);
        // Drops anything logged during the load; only records written by getObject are checked
        // below.
        m_logger.clear();

        const InterfaceId identifier = test::testIdentifier(row.identifier);
        // Starts as 1 so that a failure which writes null, or anything else, to the caller's
        // pointer is caught.
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(module->getObject(identifier, &object, &m_logger), row.status);
        if (row.status == 0) {
            EXPECT_EQ(test::objectName(object), row.module);
        } else {
            EXPECT_EQ(object, reinterpret_cast<void*>(1)) << "out is written only on success";
        }

        EXPECT_EQ(counter().count(row.module, row.asked), 1);
        // The other export must not have been called. This matters most for qelsib_both, where a
        // fallback from one export to the other would otherwise go unnoticed.
        EXPECT_EQ(counter().count(row.module, row.asked == kGetObject ? kGetObject2 : kGetObject),
                  0);
        test::SiblingCounter::Asked asked = counter().lastIdentifier(row.module);
        ASSERT_TRUE(asked.asked);
        EXPECT_EQ(asked.bytes, identifier);
        EXPECT_EQ(asked.size, 16u);
        // The contents are equal in every row; only the address tells whether the module was given
        // the caller's identifier or a copy of it.
        EXPECT_EQ(asked.address == &identifier, row.sameIdentifier);

        std::vector<LogRecord> records = m_logger.records();
        if (!row.record655) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].recordNumber, 655);
            EXPECT_EQ(records[0].level, kWarning);
            // The failure record names the directory, the module and the status, in that order.
            ASSERT_EQ(records[0].values.size(), 3u);
            EXPECT_EQ(records[0].values[0].text, directoryText);
            EXPECT_EQ(records[0].values[1].text, row.module);
            EXPECT_EQ(records[0].values[2].int32, row.status);
        }
        // The module was acquired once in this row, so this one drop has to unmap it, while the
        // registry lock is still held.
        registry->dropModule(module);
        EXPECT_FALSE(siblingMapped(row.module));
    }
}

TEST_F(ModuleRegistryTest, AModuleWithoutAnObjectExportAnswersNotImplemented)
{
    // Built directly, without a registry or a load, so no export is bound and no directory entry
    // is attached.
    LoadedModule bare;
    void* object = nullptr;
    EXPECT_EQ(bare.getObject(testIdentifier(1), &object, &m_logger), QEL_E_NOT_IMPLEMENTED);
    std::vector<LogRecord> records = test::recordsNumbered(m_logger, 655);
    ASSERT_EQ(records.size(), 1u);
    // Without a directory entry the record still has all its values, with an empty text in the
    // directory's place.
    EXPECT_EQ(records[0].values[0].text, L"");
    EXPECT_EQ(records[0].values[2].int32, QEL_E_NOT_IMPLEMENTED);
}

// Two references give the same registry. Each release lowers the shared count by one, from 2 to 1
// to 0, and no pointer to the registry may be used after the last.
TEST_F(ModuleRegistryTest, TheRegistryIsSharedAndGoesWithItsLastReference)
{
    ModuleRegistry* first = nullptr;
    ModuleRegistry* second = nullptr;
    ASSERT_EQ(ModuleRegistry::acquireShared(&first), 0);
    ASSERT_EQ(ModuleRegistry::acquireShared(&second), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(ModuleRegistry::sharedReferences(), 2);
    first->releaseShared();
    EXPECT_EQ(ModuleRegistry::sharedReferences(), 1);
    second->releaseShared();
    EXPECT_EQ(ModuleRegistry::sharedReferences(), 0);
}

} // namespace
} // namespace qel
