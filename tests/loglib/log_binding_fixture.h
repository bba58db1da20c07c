#pragma once
// What the log binding's tests share: the stand-in log library loaded by path, and a place of
// their own for everything the binding reads and writes. "QelDir" is read from a scratch key
// (HKLM, 32-bit view), components are looked up below scratch keys, the special folders are a
// scratch folder, and record lines go to a file there. All of it is removed in TearDown.

#include "loglib/qelloga_tables.h"

#include "base/files/scratch_directory.h"
#include "base/native/native_runtime.h"
#include "base/registry/scratch_keys.h"
#include "loader/module_registry.h"
#include "loglib/log_configuration.h"
#include "loglib/log_library.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>

namespace qel::test {

// Drops one reference when it goes.
template <typename T> struct Releaser
{
    void operator()(T* object) const
    {
        if (object != nullptr)
            object->release();
    }
};
template <typename T> using Counted = std::unique_ptr<T, Releaser<T>>;

inline Counted<LogLibrary> newLogLibrary()
{
    LogLibrary* library = nullptr;
    EXPECT_EQ(LogLibrary::createInstance(&library), 0);
    return Counted<LogLibrary>(library);
}

inline Counted<LogConfiguration> newLogConfiguration(LogLibrary* library)
{
    LogConfiguration* configuration = nullptr;
    EXPECT_EQ(LogConfiguration::createFor(library, &configuration), 0);
    return Counted<LogConfiguration>(configuration);
}

class LogBindingTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(initNativeRuntime(), 0);
        ASSERT_TRUE(m_standin.loaded()) << "the stand-in log library is not built";
        m_folder = testing_support::makeScratchDirectory(L"loglib");
        m_logFile = m_folder + L"\\records.log";
        m_libraryKey = L"SOFTWARE\\" + uniqueKeyName(L"QelLogTest");
        m_componentKey = L"SOFTWARE\\" + uniqueKeyName(L"QelLogComponents");
        m_softwareRoot = L"\\Registry\\Machine\\" + m_componentKey + L"\\Software";
        m_servicesRoot = L"\\Registry\\Machine\\" + m_componentKey + L"\\Services";
        setLogLibraryKeyForTest(m_libraryKey.c_str());
        setComponentKeyRootsForTesting(m_softwareRoot.c_str(), m_servicesRoot.c_str());
        setProductDataRootForTest(m_folder.c_str());
        setup({});
    }
    void TearDown() override
    {
        m_standin.setup({});
        setLogLibraryKeyForTest(nullptr);
        setComponentKeyRootsForTesting(nullptr, nullptr);
        setProductDataRootForTest(nullptr);
        removeTree(HKEY_LOCAL_MACHINE, m_libraryKey, KEY_WOW64_32KEY);
        removeTree(HKEY_LOCAL_MACHINE, m_componentKey, KEY_WOW64_64KEY);
        testing_support::removeTree(m_folder);
        finishNativeRuntime();
    }

    // The stand-in's settings; record lines go to this test's file unless they say otherwise.
    void setup(QelStandinLogSettings settings)
    {
        if (settings.logFile == nullptr)
            settings.logFile = m_logFile.c_str();
        m_standin.setup(settings);
    }
    void setupVersion(int32_t version)
    {
        QelStandinLogSettings settings{};
        settings.version = version;
        setup(settings);
    }

    // "QelDir" as the direct route reads it.
    void setLibraryDirectory(const std::wstring& directory)
    {
        setText(HKEY_LOCAL_MACHINE, m_libraryKey, L"QelDir", directory, KEY_WOW64_32KEY);
    }
    // The stand-in's own directory.
    static std::wstring standinDirectory()
    {
        std::wstring path = standinLibraryPath();
        return path.substr(0, path.rfind(L'\\'));
    }
    // Component "Framework", version "1", registered in directory.
    void registerFramework(const std::wstring& directory)
    {
        setText(HKEY_LOCAL_MACHINE, m_componentKey + L"\\Software\\Framework\\1", L"Dir", directory,
                KEY_WOW64_64KEY);
    }

    StandinLibrary m_standin;
    std::wstring m_folder;
    std::wstring m_logFile;
    std::wstring m_libraryKey;
    std::wstring m_componentKey;
    std::wstring m_softwareRoot;
    std::wstring m_servicesRoot;
};

} // namespace qel::test
