#include "base/folders/numbered_folders.h"

#include "base/folders/folder_answer.h"
#include "base/folders/numbered_folder_table.h"
#include "base/folders/scoped_environment.h"
#include "base/folders/scratch_sources.h"
#include "base/native/native_runtime.h"
#include "base/native/path.h"
#include "base/native/win32_path.h"
#include "base/registry/registry_roots.h"
#include "base/text/wide_string.h"
#include "support/joining_thread.h"
#include "support/watchdog.h"
#include "support/wide_text.h"

#include <knownfolders.h>
#include <shlobj.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace {

using test::Answer;
using test::FolderSourcesTest;
using test::folderOf;
using test::freshTable;
using test::lower;
using test::narrow;
using test::ScopedVariable;
using test::textOf;

Answer folderOf(SpecialFolderId id)
{
    WideString out;
    TextSink sink = out.sink();
    QelStatus status = getSpecialFolder(id, sink);
    return {status, textOf(out)};
}

SpecialFolderId idOf(int32_t number)
{
    return static_cast<SpecialFolderId>(number);
}

std::wstring knownFolder(REFKNOWNFOLDERID id)
{
    PWSTR path = nullptr;
    std::wstring text;
    if (SHGetKnownFolderPath(id, 0, nullptr, &path) == S_OK)
        text = path;
    CoTaskMemFree(path);
    return text;
}

std::wstring systemDirectory()
{
    wchar_t buffer[MAX_PATH];
    UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    return std::wstring(buffer, n);
}

std::wstring windowsDirectory()
{
    wchar_t buffer[MAX_PATH];
    UINT n = GetWindowsDirectoryW(buffer, MAX_PATH);
    return std::wstring(buffer, n);
}

bool keyPresent(HKEY root, const wchar_t* path)
{
    return test::keyPresent(root, path, KEY_WOW64_64KEY);
}

class SpecialFoldersTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initNativeRuntime(), 0); }
    static void TearDownTestSuite() { finishNativeRuntime(); }
};

TEST_F(SpecialFoldersTest, TheModulesTableAgreesWithTheSystem)
{
    ASSERT_TRUE(is64BitSystem()) << "the suite runs in a 64-bit prefix";
    struct Row
    {
        const char* name;
        SpecialFolderId id;
        std::wstring expected;
    };
    const std::wstring windows = windowsDirectory();
    const Row rows[] = {
        {"0 from USERPROFILE", SpecialFolderId::UserProfile,
         test::readVariable(L"USERPROFILE").value_or(L"")},
        {"3 the system directory", SpecialFolderId::SystemDirectory, systemDirectory()},
        {"4 beside it for 32-bit programs", SpecialFolderId::SystemDirectory32,
         windows + L"\\SysWOW64"},
        {"5 System32 below the Windows directory", SpecialFolderId::SystemDirectoryNative,
         windows + L"\\System32"},
        {"6 the Windows directory", SpecialFolderId::WindowsDirectory, windows},
        {"18 the system's drive", SpecialFolderId::SystemDrive, systemDirectory().substr(0, 2)},
        {"1 desktop", SpecialFolderId::UserDesktop, knownFolder(FOLDERID_Desktop)},
        {"2 roaming application data", SpecialFolderId::RoamingAppData,
         knownFolder(FOLDERID_RoamingAppData)},
        {"13 all users' startup", SpecialFolderId::CommonStartup,
         knownFolder(FOLDERID_CommonStartup)},
        {"14 startup", SpecialFolderId::UserStartup, knownFolder(FOLDERID_Startup)},
        {"15 documents", SpecialFolderId::UserDocuments, knownFolder(FOLDERID_Documents)},
        {"16 all users' documents", SpecialFolderId::CommonDocuments,
         knownFolder(FOLDERID_PublicDocuments)},
        {"20 all users' application data", SpecialFolderId::CommonAppData,
         knownFolder(FOLDERID_ProgramData)},
        {"21 local application data", SpecialFolderId::LocalAppData,
         knownFolder(FOLDERID_LocalAppData)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.expected.empty()) << "the system knows this folder";
        Answer ours = folderOf(row.id);
        EXPECT_EQ(ours.status, 0);
        EXPECT_EQ(lower(ours.text), lower(row.expected));
    }
    EXPECT_EQ(folderTableBuildStatus(specialFolderTable()), 0);
}

TEST_F(SpecialFoldersTest, ProgramFilesFromTheEnvironmentWithoutTheSystemValuesKey)
{
    if (keyPresent(HKEY_LOCAL_MACHINE, systemFolderSources().systemValuesKey))
        GTEST_SKIP() << "this machine has the product's system-values key, which takes precedence";
    struct Row
    {
        const char* name;
        SpecialFolderId id;
        const wchar_t* variable;
    };
    const Row rows[] = {
        {"8", SpecialFolderId::ProgramFiles32, L"ProgramFiles(x86)"},
        {"9", SpecialFolderId::ProgramFilesNative, L"ProgramFiles"},
        {"7 as 9", SpecialFolderId::ProcessProgramFiles, L"ProgramFiles"},
        {"11", SpecialFolderId::CommonFiles32, L"CommonProgramFiles(x86)"},
        {"12", SpecialFolderId::CommonFilesNative, L"CommonProgramFiles"},
        {"10 as 12", SpecialFolderId::ProcessCommonFiles, L"CommonProgramFiles"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Answer ours = folderOf(row.id);
        EXPECT_EQ(ours.status, 0);
        EXPECT_EQ(ours.text, test::readVariable(row.variable).value_or(L"<missing>"));
    }
}

TEST_F(SpecialFoldersTest, IdsWithoutAFolderAndOutOfRange)
{
    struct Row
    {
        int32_t id;
        QelStatus status;
    };
    const Row rows[] = {
        {17, QEL_E_PATH_NOT_FOUND},   {19, QEL_E_PATH_NOT_FOUND},
        {22, QEL_E_INVALID_ARGUMENT}, {-1, QEL_E_INVALID_ARGUMENT},
        {INT32_MIN, QEL_E_INVALID_ARGUMENT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        WideString out;
        ASSERT_EQ(out.assign(StringView(L"untouched")), 0);
        TextSink sink = out.sink();
        EXPECT_EQ(getSpecialFolder(idOf(row.id), sink), row.status);
        EXPECT_EQ(textOf(out), L"untouched");

        wchar_t array[8] = L"x";
        CharBuffer buffer = {5, 8, array};
        size_t needed = 0;
        EXPECT_EQ(copySpecialFolder(idOf(row.id), buffer, needed), row.status);
        if (row.status == QEL_E_PATH_NOT_FOUND) {
            EXPECT_EQ(buffer.length, 0u);
            EXPECT_EQ(array[0], L'\0');
        }
    }
}

TEST_F(SpecialFoldersTest, CopyIntoBuffersOfEverySize)
{
    auto table = freshTable();
    ASSERT_EQ(ensureFolderTable(*table), 0);
    const std::wstring path = L"C:\\twenty-characters";
    ASSERT_EQ(path.size(), 20u);
    ASSERT_EQ(storeFolderEntry(*table, SpecialFolderId::ProgramFiles32, StringView(path.c_str())),
              0);
    struct Row
    {
        const char* name;
        size_t capacity;
        QelStatus status;
    };
    const Row rows[] = {
        {"capacity 10", 10, QEL_E_INSUFFICIENT_BUFFER},
        {"no room for the terminator", 20, QEL_E_INSUFFICIENT_BUFFER},
        {"exactly enough", 21, 0},
        {"no array at all", 0, QEL_E_INSUFFICIENT_BUFFER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        wchar_t array[32];
        std::fill(std::begin(array), std::end(array), L'#');
        CharBuffer buffer = {7, row.capacity, row.capacity != 0 ? array : nullptr};
        size_t needed = 0;
        EXPECT_EQ(copySpecialFolder(*table, SpecialFolderId::ProgramFiles32, buffer, needed),
                  row.status);
        if (row.status == QEL_E_INSUFFICIENT_BUFFER) {
            EXPECT_EQ(needed, 21u);
            EXPECT_EQ(buffer.length, 7u) << "the buffer's length is left as it was";
            EXPECT_EQ(array[0], L'#');
        } else {
            EXPECT_EQ(buffer.length, 20u);
            EXPECT_EQ(std::wstring(array), path);
        }
    }
}

TEST_F(SpecialFoldersTest, AnEntryTakes258CharactersAndEmptiesFor259)
{
    auto table = freshTable();
    ASSERT_EQ(ensureFolderTable(*table), 0);
    const std::wstring longest = L"C:\\" + std::wstring(255, L'a');
    const std::wstring tooLong = longest + L"b";
    ASSERT_EQ(storeFolderEntry(*table, SpecialFolderId::ProgramFiles32,
                               StringView(longest.c_str())),
              0);
    Answer whole = folderOf(*table, SpecialFolderId::ProgramFiles32);
    EXPECT_EQ(whole.status, 0);
    EXPECT_TRUE(whole.text == longest);

    EXPECT_EQ(storeFolderEntry(*table, SpecialFolderId::ProgramFiles32,
                               StringView(tooLong.c_str())),
              QEL_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(folderEntryLength(*table, SpecialFolderId::ProgramFiles32), 0u);
    EXPECT_EQ(folderOf(*table, SpecialFolderId::ProgramFiles32).status, QEL_E_PATH_NOT_FOUND);
}

TEST_F(SpecialFoldersTest, StoringAnEntrysOwnTextKeepsIt)
{
    auto table = freshTable();
    ASSERT_EQ(ensureFolderTable(*table), 0);
    ASSERT_EQ(storeFolderEntry(*table, SpecialFolderId::ProgramFiles32, StringView(L"C:\\abc\\d")),
              0);
    const FolderEntry& entry = table->entries[8];
    ASSERT_EQ(storeFolderEntry(*table, SpecialFolderId::ProgramFiles32,
                               StringView(entry.text + 3, 5)),
              0);
    EXPECT_EQ(folderOf(*table, SpecialFolderId::ProgramFiles32).text, L"abc\\d");
}

TEST_F(SpecialFoldersTest, UserProfileIsReadOnceAtTheBuild)
{
    auto table = freshTable();
    {
        ScopedVariable missing(L"USERPROFILE", nullptr);
        ASSERT_EQ(ensureFolderTable(*table), 0);
        EXPECT_EQ(folderOf(*table, SpecialFolderId::UserProfile).status, QEL_E_PATH_NOT_FOUND);
        ScopedVariable later(L"USERPROFILE", L"C:\\users\\later");
        EXPECT_EQ(folderOf(*table, SpecialFolderId::UserProfile).status, QEL_E_PATH_NOT_FOUND);
    }
    auto empty = freshTable();
    ScopedVariable blank(L"USERPROFILE", L"");
    ASSERT_EQ(ensureFolderTable(*empty), 0);
    EXPECT_EQ(folderOf(*empty, SpecialFolderId::UserProfile).status, QEL_E_PATH_NOT_FOUND);
}

TEST_F(SpecialFoldersTest, ABuiltTableIsNotBuiltAgain)
{
    auto table = freshTable();
    EXPECT_EQ(folderTableBuildStatus(*table), QEL_E_NOT_INITIALIZED);
    ASSERT_EQ(ensureFolderTable(*table), 0);
    ASSERT_EQ(storeFolderEntry(*table, SpecialFolderId::WindowsDirectory, StringView(L"C:\\mark")),
              0);
    EXPECT_EQ(ensureFolderTable(*table), 0);
    EXPECT_EQ(folderOf(*table, SpecialFolderId::WindowsDirectory).text, L"C:\\mark");
}

// Threads that each ask a fresh table for another folder at once get what a whole build gives,
// the system drive (which stands on the system directory) and per-user folders included.
TEST_F(SpecialFoldersTest, FirstRequestsFromSeveralThreadsAgreeWithAWholeBuild)
{
    auto whole = freshTable();
    ASSERT_EQ(ensureFolderTable(*whole), 0);
    const SpecialFolderId asked[] = {
        SpecialFolderId::SystemDrive,         SpecialFolderId::SystemDirectory,
        SpecialFolderId::WindowsDirectory,    SpecialFolderId::ProcessProgramFiles,
        SpecialFolderId::ProgramFiles32,      SpecialFolderId::CommonFilesNative,
        SpecialFolderId::UserProfile,         SpecialFolderId::LocalAppData,
        SpecialFolderId::CommonAppData,       SpecialFolderId::SystemDirectory32,
    };
    test::Watchdog watchdog("concurrent first requests", 60000);
    for (int round = 0; round < 5; ++round) {
        auto table = freshTable();
        std::vector<Answer> answers(std::size(asked));
        std::vector<test::JoiningThread> threads;
        for (size_t i = 0; i < std::size(asked); ++i)
            threads.emplace_back([&, i] { answers[i] = folderOf(*table, asked[i]); });
        for (test::JoiningThread& thread : threads)
            thread.join();
        for (size_t i = 0; i < std::size(asked); ++i) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", folder "
                                            << static_cast<int>(asked[i]));
            Answer expected = folderOf(*whole, asked[i]);
            EXPECT_EQ(answers[i].status, expected.status);
            EXPECT_EQ(lower(answers[i].text), lower(expected.text));
        }
        EXPECT_EQ(folderTableBuildStatus(*table), 0);
        if (HasFailure())
            break;
    }
}

TEST_F(SpecialFoldersTest, ModuleOwnDirectoryIsTheExecutablesDirectory)
{
    // The core is linked into this executable, so its own file is the test program.
    wchar_t file[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, file, MAX_PATH);
    ASSERT_GT(n, 0u);
    std::wstring expected(file, n);
    expected.resize(expected.rfind(L'\\'));
    WideString out;
    TextSink sink = out.sink();
    ASSERT_EQ(moduleOwnDirectory(sink), 0);
    EXPECT_EQ(lower(textOf(out)), lower(expected));
}

// Builds of tables of the test's own, reading scratch keys in place of the system's.
class SpecialFolderBuildTest : public FolderSourcesTest
{
protected:
    void setSystemValue(const wchar_t* name, const std::wstring& text)
    {
        setString(HKEY_LOCAL_MACHINE, m_systemValues, name, text, REG_SZ);
    }

    std::unique_ptr<SpecialFolderTable> built()
    {
        auto table = freshTable();
        EXPECT_EQ(ensureFolderTable(*table), 0);
        return table;
    }
};

TEST_F(SpecialFolderBuildTest, ProgramAndCommonFilesFromTheSystemValuesKey)
{
    ScopedVariable pf86(L"ProgramFiles(x86)", L"C:\\env\\pf86");
    ScopedVariable pf(L"ProgramFiles", L"C:\\env\\pf");
    ScopedVariable cf86(L"CommonProgramFiles(x86)", L"C:\\env\\cf86");
    ScopedVariable cf(L"CommonProgramFiles", L"C:\\env\\cf");
    {
        SCOPED_TRACE("an empty key: every value from the environment");
        auto table = built();
        EXPECT_EQ(folderOf(*table, SpecialFolderId::ProgramFiles32).text, L"C:\\env\\pf86");
        EXPECT_EQ(folderOf(*table, SpecialFolderId::ProgramFilesNative).text, L"C:\\env\\pf");
        EXPECT_EQ(folderOf(*table, SpecialFolderId::CommonFiles32).text, L"C:\\env\\cf86");
        EXPECT_EQ(folderOf(*table, SpecialFolderId::CommonFilesNative).text, L"C:\\env\\cf");
    }
    setSystemValue(L"ProgramFilesDir (x86)", L"D:\\reg\\pf86");
    setSystemValue(L"ProgramFilesDir", L"D:\\reg\\pf");
    setSystemValue(L"CommonFilesDir (x86)", L"");
    setSystemValue(L"CommonFilesDir", L"D:\\reg\\cf");
    {
        SCOPED_TRACE("values in the key win; an empty one stays empty");
        auto table = built();
        EXPECT_EQ(folderOf(*table, SpecialFolderId::ProgramFiles32).text, L"D:\\reg\\pf86");
        EXPECT_EQ(folderOf(*table, SpecialFolderId::ProgramFilesNative).text, L"D:\\reg\\pf");
        EXPECT_EQ(folderOf(*table, SpecialFolderId::ProcessProgramFiles).text, L"D:\\reg\\pf");
        EXPECT_EQ(folderOf(*table, SpecialFolderId::CommonFiles32).status, QEL_E_PATH_NOT_FOUND);
        EXPECT_EQ(folderOf(*table, SpecialFolderId::CommonFilesNative).text, L"D:\\reg\\cf");
        EXPECT_EQ(folderOf(*table, SpecialFolderId::ProcessCommonFiles).text, L"D:\\reg\\cf");
    }
}

// A folder is worked out at its own first request, not at the table's: what the registry holds
// then is what it keeps for good. The system drive asked for first still stands on the system
// directory.
TEST_F(SpecialFolderBuildTest, EachFolderIsWorkedOutAtItsFirstRequest)
{
    ScopedVariable pf86(L"ProgramFiles(x86)", L"C:\\env\\pf86");
    auto table = freshTable();
    ASSERT_EQ(folderOf(*table, SpecialFolderId::SystemDirectory).status, 0);
    setSystemValue(L"ProgramFilesDir (x86)", L"D:\\reg\\pf86");
    EXPECT_EQ(folderOf(*table, SpecialFolderId::ProgramFiles32).text, L"D:\\reg\\pf86");
    setSystemValue(L"ProgramFilesDir (x86)", L"D:\\reg\\later");
    EXPECT_EQ(folderOf(*table, SpecialFolderId::ProgramFiles32).text, L"D:\\reg\\pf86");

    auto driveFirst = freshTable();
    EXPECT_EQ(narrow(folderOf(*driveFirst, SpecialFolderId::SystemDrive).text),
              narrow(systemDirectory().substr(0, 2)));
    EXPECT_EQ(lower(folderOf(*driveFirst, SpecialFolderId::SystemDirectory).text),
              lower(systemDirectory()));
}

TEST_F(SpecialFolderBuildTest, TheLengthLimitHoldsForValuesReadAtTheBuild)
{
    const std::wstring longest = L"D:\\" + std::wstring(255, L'p');
    setSystemValue(L"ProgramFilesDir (x86)", longest);
    setSystemValue(L"ProgramFilesDir", longest + L"q");
    auto table = built();
    EXPECT_TRUE(folderOf(*table, SpecialFolderId::ProgramFiles32).text == longest);
    EXPECT_EQ(folderOf(*table, SpecialFolderId::ProgramFilesNative).status, QEL_E_PATH_NOT_FOUND);
    EXPECT_EQ(folderOf(*table, SpecialFolderId::ProcessProgramFiles).status,
              QEL_E_PATH_NOT_FOUND);
}

std::wstring win32Of(const std::wstring& ntPath)
{
    PathBuffer out;
    TextSink sink = out.sink();
    if (ntToWin32Path(StringView(ntPath.c_str()), sink) < 0)
        return L"<fails>";
    return textOf(out);
}

TEST_F(SpecialFolderBuildTest, SystemPartitionGivesTheDriveOnlyWhenItHasALetter)
{
    const std::wstring ownDrive = systemDirectory().substr(0, 2);
    const std::wstring volume = L"\\??\\Volume{51a3b1c4-0000-4000-8000-00000000e1f0}";
    // The oracle for the form: a volume without a letter converts to \\.\Volume{...}.
    ASSERT_EQ(lower(win32Of(volume)).rfind(L"\\\\.\\volume{", 0), 0u) << narrow(win32Of(volume));
    struct Row
    {
        const char* name;
        const wchar_t* partition; // null: no value
        std::wstring expected;
    };
    const Row rows[] = {
        {"no value: the drive of the system directory", nullptr, ownDrive},
        {"a volume with letter D", L"\\??\\D:", L"D:"},
        {"reached through a link", L"\\DosDevices\\D:", L"D:"},
        {"a path on that volume", L"\\??\\D:\\boot", L"D:"},
        {"a volume without a letter", volume.c_str(), ownDrive},
        {"two characters are too few", L"\\a", ownDrive},
        {"not an NT path", L"D:\\x", ownDrive},
        {"a device nothing maps", L"\\Device\\QelNoSuchVolume9", ownDrive},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.partition != nullptr)
            setString(HKEY_LOCAL_MACHINE, m_setup, L"SystemPartition", row.partition, REG_SZ);
        else
            RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, m_setup.c_str(), L"SystemPartition");
        auto table = built();
        Answer drive = folderOf(*table, SpecialFolderId::SystemDrive);
        EXPECT_EQ(drive.status, 0);
        EXPECT_EQ(narrow(drive.text), narrow(row.expected));
    }
}

TEST_F(SpecialFolderBuildTest, ReadMachineStringRepositionsTheKey)
{
    setSystemValue(L"v", L"machine text");
    RegistryKeyRef parent(kHkeyCurrentUser);
    ASSERT_EQ(parent.open(StringView(m_userPath.c_str())), 0);
    RegistryKeyRef key(&parent);
    WideString out;
    ASSERT_EQ(readMachineString(key, StringView(m_systemValues.c_str()), StringView(L"v"), out,
                                kViewDefault),
              0);
    EXPECT_EQ(textOf(out), L"machine text");
    EXPECT_EQ(key.parent(), nullptr);
    EXPECT_EQ(readMachineString(key, StringView(L"SOFTWARE\\QelNoSuchKeyHere"), StringView(L"v"),
                                out, kView64Bit),
              QEL_E_NOT_FOUND);
    EXPECT_EQ(textOf(out), L"machine text");
}

} // namespace
} // namespace qel
