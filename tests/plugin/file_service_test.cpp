/*
 * Checks which paths FileService::fileExists reports as present, using real entries in a scratch
 * directory made anew for each test. The answer for a file is 0, and a directory counts as not
 * found just as a missing entry does. The native runtime is started once before the suite's tests
 * and finished after them.
 */
#include "plugin/file_service.h"

#include "base/files/scratch_directory.h"
#include "base/native/native_runtime.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace qel {
namespace {

struct ServiceDeleter
{
    // The service is ended through its own destroy(), so unique_ptr must not use plain delete.
    void operator()(FileService* service) const { service->destroy(); }
};

class FileServiceTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initNativeRuntime(), 0); }
    static void TearDownTestSuite() { finishNativeRuntime(); }

    void SetUp() override { m_scratch = testing_support::makeScratchDirectory(L"QelFileService"); }
    void TearDown() override { testing_support::removeTree(m_scratch); }

    std::unique_ptr<FileService, ServiceDeleter> m_service{new FileService};
    std::wstring m_scratch;
};

TEST_F(FileServiceTest, OnlyAnExistingEntryThatIsNotADirectoryExists)
{
    ASSERT_TRUE(testing_support::createFile(m_scratch + L"\\gui.exe"));
    ASSERT_TRUE(testing_support::createFile(m_scratch + L"\\hidden.exe",
                                            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(CreateDirectoryW((m_scratch + L"\\dir.exe").c_str(), nullptr));
    // Beyond MAX_PATH, through directories of real names.
    std::wstring deep = m_scratch;
    // Three names of 100 characters with their separators add 303 characters, which passes
    // MAX_PATH (260) however short the scratch path is.
    for (int i = 0; i < 3; ++i) {
        deep += L"\\" + std::wstring(100, static_cast<wchar_t>(L'a' + i));
        // The prefix lets Windows create a directory beyond the usual length limit. The table
        // below passes the path without it, so the service has to handle the length itself.
        ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr));
    }
    ASSERT_TRUE(testing_support::createFile(L"\\\\?\\" + deep + L"\\gui.exe"));

    struct Case
    {
        const char* name;
        std::wstring path;
        QelStatus expected;
    };
    const Case cases[] = {
        {"file", m_scratch + L"\\gui.exe", 0},
        {"hidden read-only file", m_scratch + L"\\hidden.exe", 0},
        {"long path", deep + L"\\gui.exe", 0},
        {"directory", m_scratch + L"\\dir.exe", QEL_E_FILE_NOT_FOUND},
        {"directory with a trailing separator", m_scratch + L"\\", QEL_E_FILE_NOT_FOUND},
        {"missing file", m_scratch + L"\\none.exe", QEL_E_FILE_NOT_FOUND},
        {"file in a missing directory", m_scratch + L"\\none\\gui.exe", QEL_E_FILE_NOT_FOUND},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(m_service->fileExists(row.path.c_str()), row.expected);
    }
}

TEST_F(FileServiceTest, TheEmptyPathAndNullAreNoFile)
{
    const QelStatus empty = m_service->fileExists(L"");
    // Only the sign of the status is fixed here; null must then give the very same status as the
    // empty path.
    EXPECT_LT(empty, 0);
    EXPECT_EQ(m_service->fileExists(nullptr), empty);
}

} // namespace
} // namespace qel
