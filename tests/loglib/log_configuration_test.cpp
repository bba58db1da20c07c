#include "loglib/log_binding_fixture.h"

#include "base/counted_ref.h"
#include "base/folders/numbered_folders.h"
#include "base/security/secured_object.h"
#include "module/module_entry.h"
#include "plugin/listener_registry.h"
#include "support/import_slot.h"
#include "support/junction.h"
#include "support/privilege.h"
#include "support/sddl_oracle.h"
#include "support/wide_text.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <string>

namespace qel {
namespace {

using namespace test;

// Creates path and its missing parents.
bool makeDirectories(const std::wstring& path)
{
    // The search starts at index 3 to skip the root of a drive path. For C:\a\b the loop creates
    // C:\a, and the call after it creates C:\a\b. Failures in the loop are ignored because a
    // parent that already exists fails too; the last call decides the result.
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

class LogConfigurationTest : public LogBindingTest
{
protected:
    void SetUp() override
    {
        // The base must run first: it chooses the scratch key that setLibraryDirectory writes to.
        LogBindingTest::SetUp();
        setLibraryDirectory(standinDirectory());
        m_library = newLogLibrary();
        m_configuration = newLogConfiguration(m_library.get());
    }
    void TearDown() override
    {
        m_configuration.reset();
        m_library.reset();
        LogBindingTest::TearDown();
    }

    // Where the binding puts folder\Qel\log\vor1 while the folders are this test's own.
    std::wstring productDirectory(SpecialFolderId folder) const
    {
        // The redirected folders are told apart by their numeric id, so each special folder has
        // its own subdirectory of m_folder.
        return m_folder + L"\\" + std::to_wstring(static_cast<int>(folder)) + L"\\Qel\\log\\vor1";
    }

    Logger* logger(const wchar_t* name = L"VOR.VPN.Plugin")
    {
        // Starting from a non-null value makes a null result proof that getLogger wrote it.
        Logger* out = reinterpret_cast<Logger*>(uintptr_t{1});
        EXPECT_EQ(m_configuration->getLogger(name, &out), 0);
        return out;
    }

    // Declared before m_configuration, so that implicit destruction also releases the
    // configuration first.
    Counted<LogLibrary> m_library;
    Counted<LogConfiguration> m_configuration;
};

TEST_F(LogConfigurationTest, TheFirstLoggerConfiguresTheLibraryAndLaterOnesDoNot)
{
    Logger* plugin = logger();
    ASSERT_NE(plugin, nullptr);
    EXPECT_TRUE(m_configuration->configured());
    QelStandinLogCounts counts = m_standin.counts();
    EXPECT_EQ(counts.setDirectories, 1);
    EXPECT_EQ(counts.loadConfiguration, 1);
    EXPECT_STREQ(counts.configurationFile, L"vvpnlog.cfg");
    // No log directory yet: the directory of the module's own file (here the test program's).
    EXPECT_EQ(lower(counts.logDirectory), lower(executableDirectory()));
    EXPECT_EQ(std::wstring(counts.configDirectory),
              productDirectory(SpecialFolderId::LocalAppData));
    EXPECT_TRUE(testing_support::exists(productDirectory(SpecialFolderId::LocalAppData)));

    // The same name gives the same pointer and another name a different one. All three requests
    // still reach the library, hence getLogger is 3 while the configuration calls stay at 1.
    EXPECT_EQ(logger(), plugin);
    EXPECT_NE(logger(L"Other"), plugin);
    counts = m_standin.counts();
    EXPECT_EQ(counts.setDirectories, 1);
    EXPECT_EQ(counts.loadConfiguration, 1) << "the configuration was read again";
    EXPECT_EQ(counts.getLogger, 3);
}

constexpr wchar_t kInstallerService[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The owner as the system reads it, in text form, or empty.
std::wstring ownerOf(const std::wstring& path)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return L"";
    LPWSTR text = nullptr;
    std::wstring result;
    if (ConvertSidToStringSidW(owner, &text))
        result = text;
    LocalFree(text);
    LocalFree(descriptor);
    return result;
}

// The shared folder as an installer leaves it, and as any other user could plant it: only the
// first is taken. Each owner is set through the system and read back by it.
TEST_F(LogConfigurationTest, TheSharedLogFolderIsTakenOnlyWhenAnInstallerOwnsIt)
{
    // Giving a folder another user's SID as its owner takes the restore privilege on Windows.
    testing_support::enablePrivilege(SE_RESTORE_NAME);
    const std::wstring shared = productDirectory(SpecialFolderId::CommonAppData);
    ASSERT_TRUE(makeDirectories(shared));
    const struct
    {
        const char* name;
        const wchar_t* owner; // null: as this test made it
        bool taken;
    } rows[] = {
        {"made by this test's user", nullptr, false},
        {"another user", L"S-1-5-21-1-2-3-1001", false},
        {"LocalSystem", L"S-1-5-18", true},
        {"the administrators", L"S-1-5-32-544", true},
        {"the installer service", kInstallerService, true},
    };
    std::string unstored;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.owner != nullptr) {
            SystemSid sid(row.owner);
            SetNamedSecurityInfoW(const_cast<wchar_t*>(shared.c_str()), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION, sid.sid, nullptr, nullptr, nullptr);
        }
        const std::wstring owner = ownerOf(shared);
        bool taken = row.taken;
        if (row.owner == nullptr) {
            // Elevated on Windows, a new folder belongs to the administrators.
            taken = owner == L"S-1-5-32-544" || owner == L"S-1-5-18";
        } else if (owner != row.owner) {
            unstored += std::string(unstored.empty() ? "" : ", ") + row.name;
            continue;
        }
        WideString directory;
        ASSERT_EQ(computeLogDirectory(directory), 0);
        EXPECT_EQ(lower(textOf(directory)), lower(taken ? shared : executableDirectory()))
            << "owner " << narrow(owner);
    }
    if (!unstored.empty())
        GTEST_SKIP() << "the folder could not be given these owners (" << unstored
                     << "): Wine, as root or not, accepts a new owner but keeps none of its own "
                        "and reads back the SID of the folder's Unix owner ("
                     << narrow(ownerOf(shared)) << ")";
}

// What the choice knows, in; the folder chosen, out.
TEST(LogFolderChoiceTest, OnlyADirectoryAnInstallerOwnsIsShared)
{
    constexpr uint32_t kDirectory = FILE_ATTRIBUTE_DIRECTORY;
    const struct
    {
        const char* name;
        bool found;
        uint32_t attributes;
        const wchar_t* owner; // null: could not be read
        bool shared;
    } rows[] = {
        {"LocalSystem", true, kDirectory, L"S-1-5-18", true},
        {"the administrators", true, kDirectory, L"S-1-5-32-544", true},
        {"the installer service", true, kDirectory, kInstallerService, true},
        {"with further attributes", true, kDirectory | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
         L"S-1-5-18", true},
        {"a user", true, kDirectory, L"S-1-5-21-0-0-0-1000", false},
        {"another user", true, kDirectory, L"S-1-5-21-1-2-3-1001", false},
        {"the users", true, kDirectory, L"S-1-5-32-545", false},
        {"everyone", true, kDirectory, L"S-1-1-0", false},
        {"every service", true, kDirectory, L"S-1-5-80-0", false},
        {"another service", true, kDirectory,
         L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478465", false},
        {"LocalSystem with one more sub-authority", true, kDirectory, L"S-1-5-18-1", false},
        {"LocalSystem's number under another authority", true, kDirectory, L"S-1-16-18", false},
        {"the builtin domain alone", true, kDirectory, L"S-1-5-32", false},
        {"owner unknown", true, kDirectory, nullptr, false},
        {"missing", false, 0, L"S-1-5-18", false},
        {"a file", true, FILE_ATTRIBUTE_ARCHIVE, L"S-1-5-18", false},
        {"a junction", true, kDirectory | FILE_ATTRIBUTE_REPARSE_POINT, L"S-1-5-18", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SidBuffer owner{};
        SharedLogFolderFacts facts;
        facts.found = row.found;
        facts.attributes = row.attributes;
        if (row.owner != nullptr) {
            SystemSid sid(row.owner);
            ASSERT_EQ(copySid(owner, sid.sid), 0);
            facts.owner = &owner;
        }
        EXPECT_EQ(chooseLogFolder(facts),
                  row.shared ? LogFolderChoice::Shared : LogFolderChoice::ModuleDirectory);
    }
}

// Only a directory, never a reparse point, is opened to sandboxed writers.
TEST(ConfigFolderVerdictTest, OnlyADirectoryThatIsNoReparsePointMayBeRelaxed)
{
    const struct
    {
        const char* name;
        uint32_t attributes;
        QelStatus verdict;
    } rows[] = {
        {"directory", FILE_ATTRIBUTE_DIRECTORY, 0},
        {"directory, not indexed", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
         0},
        {"junction", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT,
         kStatusReparsePointRefused},
        {"link to a file", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT,
         kStatusReparsePointRefused},
        {"file", FILE_ATTRIBUTE_ARCHIVE, QEL_E_ALREADY_EXISTS},
        {"plain file", FILE_ATTRIBUTE_NORMAL, QEL_E_ALREADY_EXISTS},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(configFolderVerdict(row.attributes), row.verdict);
    }
}

// A junction planted at the configuration folder's name: what it leads to keeps its security,
// the library is told no directories, and one warning says why. A junction at the shared
// folder's name is not taken as the log directory either.
TEST_F(LogConfigurationTest, AJunctionAtAFoldersNameIsLeftAsItIs)
{
    const std::wstring target = m_folder + L"\\elsewhere";
    ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
    const std::string before = test::fileSecurityText(target);
    const std::wstring config = productDirectory(SpecialFolderId::LocalAppData);
    ASSERT_TRUE(makeDirectories(config.substr(0, config.rfind(L'\\'))));
    if (!testing_support::makeJunction(config, target))
        GTEST_SKIP() << testing_support::junctionSkipReason();

    WideString directory;
    EXPECT_EQ(prepareConfigDirectory(kConfigDefaultOptions, directory), kStatusReparsePointRefused);
    EXPECT_EQ(test::fileSecurityText(target), before);
    // Met twice, reported once.
    ASSERT_NE(logger(), nullptr);
    ASSERT_NE(logger(), nullptr);
    EXPECT_FALSE(m_configuration->configured());
    QelStandinLogCounts counts = m_standin.counts();
    EXPECT_EQ(counts.setDirectories, 0);
    EXPECT_EQ(counts.loadConfiguration, 0);
    std::vector<std::string> lines = fileLines(m_logFile);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(withoutTime(lines[0]).rfind("Warning VOR.VPN.Plugin log_configuration.cpp #201 ", 0),
              0u)
        << lines[0];

    const std::wstring shared = productDirectory(SpecialFolderId::CommonAppData);
    ASSERT_TRUE(makeDirectories(shared.substr(0, shared.rfind(L'\\'))));
    ASSERT_TRUE(testing_support::makeJunction(shared, target));
    ASSERT_EQ(computeLogDirectory(directory), 0);
    EXPECT_EQ(lower(textOf(directory)), lower(executableDirectory()));
}

// A file of the folder's name is no folder: nothing is relaxed and no directory is set.
TEST_F(LogConfigurationTest, AFileAtTheConfigurationFoldersNameIsNoFolder)
{
    const std::wstring config = productDirectory(SpecialFolderId::LocalAppData);
    ASSERT_TRUE(makeDirectories(config.substr(0, config.rfind(L'\\'))));
    ASSERT_TRUE(testing_support::createFile(config));
    WideString directory;
    EXPECT_EQ(prepareConfigDirectory(kConfigDefaultOptions, directory), QEL_E_ALREADY_EXISTS);
    ASSERT_NE(logger(), nullptr);
    EXPECT_EQ(m_standin.counts().setDirectories, 0);
    EXPECT_FALSE(m_configuration->configured());
}

TEST_F(LogConfigurationTest, AVersionOneLibraryFailsEveryConfigurationButHandsOutLoggers)
{
    // This still takes effect although SetUp has already made m_library, because the library is
    // loaded on first use.
    setupVersion(1);
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        EXPECT_NE(logger(), nullptr);
        EXPECT_FALSE(m_configuration->configured());
        EXPECT_EQ(m_configuration->configure(L"vvpnlog.cfg"), QEL_E_NOT_SUPPORTED);
    }
    QelStandinLogCounts counts = m_standin.counts();
    EXPECT_EQ(counts.getLogger, 3);
    EXPECT_EQ(counts.loadConfiguration, 0);
    EXPECT_EQ(counts.setDirectories, 0);
    EXPECT_EQ(counts.strayCalls, 0);
    EXPECT_EQ(counts.getLogObject[1], 1) << "the load ran more than once";
}

// Another module of the process configured the library: its directories stay, whether this
// module finds the library loaded already or loads it itself on first use.
TEST_F(LogConfigurationTest, ALibraryThatIsConfiguredAlreadyOnlyReadsTheFile)
{
    for (bool loadedFirst : {true, false}) {
        SCOPED_TRACE(loadedFirst ? "loaded before" : "first use");
        Counted<LogLibrary> library = newLogLibrary();
        Counted<LogConfiguration> configuration = newLogConfiguration(library.get());
        QelStandinLogSettings settings{};
        settings.configured = 1;
        setup(settings);
        if (loadedFirst) {
            ASSERT_EQ(library->ensureLoaded(), 0);
        }
        Logger* plugin = nullptr;
        ASSERT_EQ(configuration->getLogger(L"VOR.VPN.Plugin", &plugin), 0);
        EXPECT_NE(plugin, nullptr);
        EXPECT_TRUE(configuration->configured());
        QelStandinLogCounts counts = m_standin.counts();
        EXPECT_EQ(counts.isConfigured, 1);
        EXPECT_EQ(counts.setDirectories, 0);
        EXPECT_EQ(counts.loadConfiguration, 1);
    }
}

extern "C" void* __imp_ZwQueryAttributesFile;
int g_attributeQueries = 0;
void* g_realQueryAttributes = nullptr;

LONG NTAPI countAttributeQuery(void* attributes, void* information)
{
    ++g_attributeQueries;
    return reinterpret_cast<LONG(NTAPI*)(void*, void*)>(g_realQueryAttributes)(attributes,
                                                                              information);
}

// Nothing on either route: every logger is null, records are skipped, nothing fails, and no
// folder is looked at for a library that is not there.
TEST_F(LogConfigurationTest, WithoutALibraryLoggersAreNullAndRecordsAreSkipped)
{
    removeTree(HKEY_LOCAL_MACHINE, m_libraryKey, KEY_WOW64_32KEY);
    Counted<LogLibrary> library = newLogLibrary();
    Counted<LogConfiguration> configuration = newLogConfiguration(library.get());
    g_attributeQueries = 0;
    test::ScopedImportSlot counting(__imp_ZwQueryAttributesFile,
                                    reinterpret_cast<void*>(&countAttributeQuery));
    g_realQueryAttributes = counting.saved();
    for (int call = 0; call < 2; ++call) {
        Logger* out = reinterpret_cast<Logger*>(uintptr_t{1});
        EXPECT_EQ(configuration->getLogger(L"VOR.VPN.Plugin", &out), 0);
        EXPECT_EQ(out, nullptr);
        EXPECT_FALSE(configuration->configured());
    }
    EXPECT_EQ(g_attributeQueries, 0) << "folders were looked at for a missing library";
    CountedRef<ListenerSource> registry;
    ASSERT_EQ(createListenerRegistry(registry.put(), nullptr, nullptr), 0);
    CountedRef<ListenerRegistration> registration;
    EXPECT_EQ(registry->add(registration.put(), nullptr, 0), QEL_E_INVALID_ARGUMENT);
    EXPECT_EQ(m_standin.counts().getLogObject[3], 0);
    EXPECT_TRUE(fileLines(m_logFile).empty());
}

// A record written by the module's own code through the logger the binding handed out.
TEST_F(LogConfigurationTest, ARecordWrittenThroughTheLoggerIsOneReadableLine)
{
    Logger* plugin = logger();
    ASSERT_NE(plugin, nullptr);
    CountedRef<ListenerSource> registry;
    ASSERT_EQ(createListenerRegistry(registry.put(), nullptr, plugin), 0);
    CountedRef<ListenerRegistration> registration;
    // The refusal is used here to make the module write exactly one record. The expected text
    // includes the source name and number 53, so changing that record means changing this test.
    EXPECT_EQ(registry->add(registration.put(), nullptr, 0), QEL_E_INVALID_ARGUMENT);
    std::vector<std::string> lines = fileLines(m_logFile);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(withoutTime(lines[0]),
              "Error   VOR.VPN.Plugin listener_registry.cpp #53 A null listener was refused");
}

TEST_F(LogConfigurationTest, TheLogDirectoryFallsBackToTheModulesOwnDirectory)
{
    WideString directory;
    ASSERT_EQ(computeLogDirectory(directory), 0);
    EXPECT_EQ(lower(textOf(directory)), lower(executableDirectory()));
    const std::wstring logDirectory = productDirectory(SpecialFolderId::CommonAppData);
    // A file of that name is no directory.
    ASSERT_TRUE(makeDirectories(m_folder + L"\\20\\Qel\\log"));
    // The 20 in the path above must equal the number of CommonAppData, or the parent of
    // logDirectory would be missing and the file could not be created.
    ASSERT_TRUE(testing_support::createFile(logDirectory));
    ASSERT_EQ(computeLogDirectory(directory), 0);
    EXPECT_EQ(lower(textOf(directory)), lower(executableDirectory()));
}

TEST_F(LogConfigurationTest, ProductPathsFollowTheSpecialFolders)
{
    // Removes the fixture's redirection, so the real special folders are used. Expected paths are
    // built from getSpecialFolder and therefore hold for any user or machine.
    setProductDataRootForTest(nullptr);
    const struct
    {
        SpecialFolderId folder;
        const wchar_t* middle;
        const wchar_t* last;
    } cases[] = {{SpecialFolderId::LocalAppData, L"log", L"vor1"},
                 {SpecialFolderId::CommonAppData, L"log", L"vor1"},
                 {SpecialFolderId::RoamingAppData, L"a", L"b"}};
    for (const auto& c : cases) {
        WideString folder;
        TextSink sink = folder.sink();
        ASSERT_EQ(getSpecialFolder(c.folder, sink), 0);
        WideString path;
        ASSERT_EQ(productDataPath(c.folder, StringView(c.middle), StringView(c.last), path), 0);
        EXPECT_EQ(textOf(path), textOf(folder) + L"\\Qel\\" + c.middle + L"\\" + c.last);
    }
    WideString path;
    // An id that is not supported must give an error rather than a path.
    EXPECT_EQ(productDataPath(static_cast<SpecialFolderId>(17), StringView(L"log"),
                              StringView(L"vor1"), path),
              QEL_E_PATH_NOT_FOUND);
}

// The directory is made with its parents and opened to restricted code and low-integrity
// writers, merged into what it has.
TEST_F(LogConfigurationTest, TheConfigurationDirectoryIsMadeAndOpenedToSandboxedWriters)
{
    // Adding kConfigRoaming moves the directory from the local to the roaming folder.
    const struct
    {
        uint32_t options;
        SpecialFolderId folder;
    } cases[] = {{kConfigDefaultOptions, SpecialFolderId::LocalAppData},
                 {kConfigDefaultOptions | kConfigRoaming, SpecialFolderId::RoamingAppData}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        WideString directory;
        ASSERT_EQ(prepareConfigDirectory(c.options, directory), 0);
        EXPECT_EQ(textOf(directory), productDirectory(c.folder));
        EXPECT_TRUE(testing_support::exists(productDirectory(c.folder)));
        // A second time the directory is there already, which is fine.
        ASSERT_EQ(prepareConfigDirectory(c.options, directory), 0);
    }
    // The security step itself succeeds too when its failure would count.
    WideString counted;
    // Any non-negative status counts as success here, not just 0.
    EXPECT_GE(prepareConfigDirectory(kConfigAllowRestricted | kConfigLowIntegrity, counted), 0);

    // The system's own reading of what the directory allows.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Points into descriptor, so only descriptor is freed.
    PACL dacl = nullptr;
    const std::wstring directory = productDirectory(SpecialFolderId::LocalAppData);
    ASSERT_EQ(GetNamedSecurityInfoW(directory.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
              ERROR_SUCCESS);
    LPWSTR text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                         DACL_SECURITY_INFORMATION, &text, nullptr);
    // Copied before the buffer is freed. If the conversion failed, the text is empty and the test
    // is skipped below.
    const std::wstring sddl = text != nullptr ? text : L"";
    LocalFree(text);
    LocalFree(descriptor);
    // Skips only when there is no entry at all for restricted code; an entry with other rights
    // goes on to fail the check below.
    if (sddl.find(L";RC)") == std::wstring::npos)
        GTEST_SKIP() << "Wine keeps a file's access list as Unix permission bits and reads back a "
                        "generated one ("
                     << narrow(sddl)
                     << "), so the entry for restricted "
                        "code cannot be seen";
    // An allow entry for restricted code that files and subdirectories inherit, with exactly this
    // access mask.
    EXPECT_NE(sddl.find(L"(A;OICI;0x1301bf;;;RC)"), std::wstring::npos) << narrow(sddl);
}

// A stand-in for ZwSetSecurityObject, in this program's import slot (which the library calls
// through too), that refuses every change: on Wine, as root, no real object refuses one.
extern "C" void* __imp_ZwSetSecurityObject;
int g_securityRefusals = 0;

LONG NTAPI refuseSecurity(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR)
{
    ++g_securityRefusals;
    return static_cast<LONG>(0xC0000022);
}

// A security step that fails fails the preparation, and the directory is not handed out; with
// "ignore security" the same failure is no failure.
TEST_F(LogConfigurationTest, IgnoringSecurityTakesTheDirectoryWhoseSecurityCouldNotBeSet)
{
    const uint32_t security = kConfigAllowRestricted | kConfigLowIntegrity;
    g_securityRefusals = 0;
    test::ScopedImportSlot refusal(__imp_ZwSetSecurityObject,
                                   reinterpret_cast<void*>(&refuseSecurity));
    WideString directory;
    ASSERT_EQ(directory.assign(StringView(L"untouched")), 0);
    EXPECT_EQ(prepareConfigDirectory(security, directory), QEL_E_ACCESS_DENIED);
    EXPECT_EQ(textOf(directory), L"untouched");
    EXPECT_GE(g_securityRefusals, 1) << "the security step was never tried";

    g_securityRefusals = 0;
    EXPECT_EQ(prepareConfigDirectory(security | kConfigIgnoreSecurity, directory), 0);
    EXPECT_EQ(textOf(directory), productDirectory(SpecialFolderId::LocalAppData));
    EXPECT_GE(g_securityRefusals, 1) << "the security step was never tried";
}

// The module's last finish gives the log object back; a later start configures and loads anew.
TEST_F(LogConfigurationTest, TheLastModuleFinishGivesTheSharedLibraryBack)
{
    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(moduleEntry().init(), 0);
        SharedInstanceHandle<LogConfiguration> shared = acquireLogConfiguration();
        ASSERT_TRUE(shared);
        Logger* plugin = nullptr;
        EXPECT_EQ(shared.get()->getLogger(L"VOR.VPN.Plugin", &plugin), 0);
        EXPECT_NE(plugin, nullptr);
        EXPECT_EQ(m_standin.counts().releaseLogObject, cycle - 1);
        // The handle is still held here, so it is the finish that gives the log object back, not
        // the handle's release. The object stays usable through the handle and must then report
        // that it is no longer configured.
        ASSERT_EQ(moduleEntry().finish(), 0);
        QelStandinLogCounts counts = m_standin.counts();
        EXPECT_EQ(counts.releaseLogObject, cycle);
        EXPECT_EQ(counts.getLogObject[3], cycle);
        EXPECT_EQ(counts.setDirectories, cycle);
        EXPECT_FALSE(shared.get()->configured());
    }
}

} // namespace
} // namespace qel
