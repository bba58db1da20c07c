#include "loglib/log_binding_fixture.h"

#include "base/folders/numbered_folders.h"
#include "module/module_entry.h"
#include "plugin/counted_ref.h"
#include "plugin/listener_registry.h"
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
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

class LogConfigurationTest : public LogBindingTest
{
protected:
    void SetUp() override
    {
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
        return m_folder + L"\\" + std::to_wstring(static_cast<int>(folder)) + L"\\Qel\\log\\vor1";
    }

    Logger* logger(const wchar_t* name = L"VOR.VPN.Plugin")
    {
        Logger* out = reinterpret_cast<Logger*>(uintptr_t{1});
        EXPECT_EQ(m_configuration->getLogger(name, &out), 0);
        return out;
    }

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

    EXPECT_EQ(logger(), plugin);
    EXPECT_NE(logger(L"Other"), plugin);
    counts = m_standin.counts();
    EXPECT_EQ(counts.setDirectories, 1);
    EXPECT_EQ(counts.loadConfiguration, 1) << "the configuration was read again";
    EXPECT_EQ(counts.getLogger, 3);
}

TEST_F(LogConfigurationTest, AnExistingLogDirectoryIsPassed)
{
    const std::wstring logDirectory = productDirectory(SpecialFolderId::CommonAppData);
    ASSERT_TRUE(makeDirectories(logDirectory));
    ASSERT_NE(logger(), nullptr);
    EXPECT_EQ(std::wstring(m_standin.counts().logDirectory), logDirectory);
}

TEST_F(LogConfigurationTest, AVersionOneLibraryFailsEveryConfigurationButHandsOutLoggers)
{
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

TEST_F(LogConfigurationTest, ALibraryThatIsConfiguredAlreadyOnlyReadsTheFile)
{
    QelStandinLogSettings settings{};
    settings.configured = 1;
    setup(settings);
    ASSERT_EQ(m_library->ensureLoaded(), 0);
    ASSERT_NE(logger(), nullptr);
    QelStandinLogCounts counts = m_standin.counts();
    EXPECT_EQ(counts.isConfigured, 1);
    EXPECT_EQ(counts.setDirectories, 0);
    EXPECT_EQ(counts.loadConfiguration, 1);
}

// Nothing on either route: every logger is null, records are skipped, nothing fails.
TEST_F(LogConfigurationTest, WithoutALibraryLoggersAreNullAndRecordsAreSkipped)
{
    removeTree(HKEY_LOCAL_MACHINE, m_libraryKey, KEY_WOW64_32KEY);
    Counted<LogLibrary> library = newLogLibrary();
    Counted<LogConfiguration> configuration = newLogConfiguration(library.get());
    for (int call = 0; call < 2; ++call) {
        Logger* out = reinterpret_cast<Logger*>(uintptr_t{1});
        EXPECT_EQ(configuration->getLogger(L"VOR.VPN.Plugin", &out), 0);
        EXPECT_EQ(out, nullptr);
        EXPECT_FALSE(configuration->configured());
    }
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
    ASSERT_TRUE(testing_support::createFile(logDirectory));
    ASSERT_EQ(computeLogDirectory(directory), 0);
    EXPECT_EQ(lower(textOf(directory)), lower(executableDirectory()));
}

TEST_F(LogConfigurationTest, ProductPathsFollowTheSpecialFolders)
{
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
    EXPECT_EQ(productDataPath(static_cast<SpecialFolderId>(17), StringView(L"log"),
                              StringView(L"vor1"), path),
              QEL_E_PATH_NOT_FOUND);
}

// The directory is made with its parents and opened to restricted code and low-integrity
// writers, merged into what it has.
TEST_F(LogConfigurationTest, TheConfigurationDirectoryIsMadeAndOpenedToSandboxedWriters)
{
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
    EXPECT_GE(prepareConfigDirectory(kConfigAllowRestricted | kConfigLowIntegrity, counted), 0);

    // The system's own reading of what the directory allows.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    const std::wstring directory = productDirectory(SpecialFolderId::LocalAppData);
    ASSERT_EQ(GetNamedSecurityInfoW(directory.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
              ERROR_SUCCESS);
    LPWSTR text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                         DACL_SECURITY_INFORMATION, &text, nullptr);
    const std::wstring sddl = text != nullptr ? text : L"";
    LocalFree(text);
    LocalFree(descriptor);
    if (sddl.find(L";RC)") == std::wstring::npos)
        GTEST_SKIP() << "Wine keeps a file's access list as Unix permission bits and reads back a "
                        "generated one ("
                     << narrow(sddl)
                     << "), so the entry for restricted "
                        "code cannot be seen";
    EXPECT_NE(sddl.find(L"(A;OICI;0x1301bf;;;RC)"), std::wstring::npos) << narrow(sddl);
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
