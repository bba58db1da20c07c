#include "base/files/file_operations.h"

#include "base/files/scratch_directory.h"
#include "base/native/native_runtime.h"
#include "nt/nt_base.h"
#include "support/import_slot.h"
#include "support/junction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace qel {
namespace {

using testing_support::createFile;
using testing_support::exists;
using testing_support::systemListing;

// The results go into traces and failure messages only, so it does not matter that characters
// outside ASCII lose their high bits.
std::string narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// STATUS_DIRECTORY_NOT_EMPTY and STATUS_NOT_A_DIRECTORY have Win32 equivalents outside the own
// code list (145 and 267), so they travel as carried Win32 errors.
constexpr QelStatus kDirectoryNotEmpty = makeStatus(0xC0070091);
// 0x10B is 267, and 0x91 above is 145.
constexpr QelStatus kNotADirectory = makeStatus(0xC007010B);

// Clearing a read-only file's attributes needs it opened for FILE_WRITE_ATTRIBUTES, which
// Windows grants. Wine, run as an ordinary user rather than root, keeps the read-only attribute
// as Unix permission bits and then refuses that open (root ignores the bits).
bool systemOpensReadOnlyFileToClearIt(const std::wstring& file)
{
    // Asks the system directly, so the answer does not depend on the functions under test. The
    // file is opened and closed again and stays as it was.
    HANDLE handle = CreateFileW(file.c_str(), DELETE | FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(handle);
    return true;
}

// Given to GTEST_SKIP after the checks that need no clearing, so those still count on such a
// system.
constexpr const char* kReadOnlySkip =
    "the system itself cannot open a read-only file for FILE_WRITE_ATTRIBUTES: Wine, run as an "
    "ordinary user, keeps the read-only attribute as Unix permission bits that deny it (Windows "
    "and root grant it)";

class FileOperationsTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_GE(initNativeRuntime(), 0); }
    void SetUp() override { m_dir = testing_support::makeScratchDirectory(L"qel-files"); }
    void TearDown() override { testing_support::removeTree(m_dir); }

    std::wstring path(const wchar_t* relative) const { return m_dir + L"\\" + relative; }

    std::wstring m_dir;
};

TEST_F(FileOperationsTest, AttributesAreTheSystemsWithNormalAdded)
{
    ASSERT_TRUE(createFile(path(L"archive"), FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_TRUE(createFile(path(L"hidden"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    for (const wchar_t* name : {L"archive", L"hidden", L""}) {
        SCOPED_TRACE(narrow(name));
        // The empty name stands for the scratch directory itself, so a directory is covered along
        // with the two files.
        std::wstring target = *name ? path(name) : m_dir;
        uint32_t attributes = 0;
        ASSERT_EQ(fileAttributes(attributes, StringView(target.c_str())), 0);
        // Win32 reports FILE_ATTRIBUTE_NORMAL only when no other attribute is set, while
        // fileAttributes adds it to whatever is there. A caller therefore cannot take the bit as
        // the sign of a plain file.
        EXPECT_EQ(attributes, GetFileAttributesW(target.c_str()) | FILE_ATTRIBUTE_NORMAL);
    }
    uint32_t attributes = 0;
    ASSERT_EQ(fileAttributes(attributes, StringView(path(L"archive").c_str())), 0);
    // FILE_ATTRIBUTE_ARCHIVE is 0x20 and FILE_ATTRIBUTE_NORMAL is 0x80, together 0xA0.
    EXPECT_EQ(attributes, 0xA0u);
}

TEST_F(FileOperationsTest, MissingEntriesGiveFileOrPathNotFound)
{
    uint32_t attributes = 7;
    // The status tells which part is absent: the last component gives file not found, a parent
    // gives path not found.
    EXPECT_EQ(fileAttributes(attributes, StringView(path(L"missing").c_str())),
              QEL_E_FILE_NOT_FOUND);
    EXPECT_EQ(fileAttributes(attributes, StringView(path(L"missing\\deeper").c_str())),
              QEL_E_PATH_NOT_FOUND);
    EXPECT_EQ(attributes, 7u) << "the output is untouched on failure";
}

TEST_F(FileOperationsTest, CreateDirectoryAloneAndItsFailures)
{
    ASSERT_EQ(createDirectory(StringView(path(L"one\\").c_str()), false, nullptr), 0)
        << "a trailing separator is dropped";
    EXPECT_TRUE(GetFileAttributesW(path(L"one").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(createDirectory(StringView(path(L"one").c_str()), false, nullptr),
              QEL_E_ALREADY_EXISTS);
    // Without the recursive flag a missing parent is an error, and it is not made on the way.
    EXPECT_EQ(createDirectory(StringView(path(L"none\\two").c_str()), false, nullptr),
              QEL_E_PATH_NOT_FOUND);
    EXPECT_FALSE(exists(path(L"none")));
    ASSERT_TRUE(createFile(path(L"file")));
    // A file in the leaf's place gives the same status as an existing directory, so a caller
    // cannot conclude from it that the directory is there.
    EXPECT_EQ(createDirectory(StringView(path(L"file").c_str()), true, nullptr),
              QEL_E_ALREADY_EXISTS);
}

TEST_F(FileOperationsTest, RecursiveCreateMakesEveryMissingParent)
{
    ASSERT_TRUE(CreateDirectoryW(path(L"a").c_str(), nullptr));
    // The doubled backslash and the forward slash each count as one separator, so b, c and d are
    // made below the existing a.
    ASSERT_EQ(createDirectory(StringView(path(L"a\\b\\\\c/d").c_str()), true, nullptr), 0);
    EXPECT_TRUE(GetFileAttributesW(path(L"a\\b\\c\\d").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(createDirectory(StringView(path(L"a\\b\\c\\d").c_str()), true, nullptr),
              QEL_E_ALREADY_EXISTS)
        << "an existing leaf is reported";
}

TEST_F(FileOperationsTest, TrailingSeparatorsAreDropped)
{
    const wchar_t* rows[] = {L"a\\b\\", L"c\\d\\\\", L"e/f//", L"g\\h/\\", L"i\\j\\\\\\"};
    for (bool recursive : {true, false}) {
        for (const wchar_t* row : rows) {
            SCOPED_TRACE(narrow(row) + (recursive ? " recursive" : " alone"));
            std::wstring target = path(row);
            std::wstring parent = target.substr(0, target.find_first_of(L"\\/", m_dir.size() + 1));
            // Without recursion only the leaf is made, so its parent has to be there first.
            if (!recursive) {
                ASSERT_TRUE(CreateDirectoryW(parent.c_str(), nullptr));
            }
            ASSERT_EQ(createDirectory(StringView(target.c_str()), recursive, nullptr), 0);
            std::wstring made = target;
            while (made.back() == L'\\' || made.back() == L'/')
                made.pop_back();
            EXPECT_TRUE(GetFileAttributesW(made.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
            // The same text, separators included, must find the directory that it has just made.
            EXPECT_EQ(createDirectory(StringView(target.c_str()), recursive, nullptr),
                      QEL_E_ALREADY_EXISTS);
            // The second round uses the same rows. If a parent stayed behind from the first, its
            // CreateDirectoryW would fail.
            testing_support::removeTree(parent);
        }
    }
}

// The leaf cannot be made: the parents made on the way are removed again, older ones stay.
TEST_F(FileOperationsTest, RecursiveCreateUndoesItsParentsWhenTheLeafFails)
{
    ASSERT_TRUE(CreateDirectoryW(path(L"a").c_str(), nullptr));
    ASSERT_TRUE(createFile(path(L"a\\file")));
    QelStatus status =
        createDirectory(StringView(path(L"a\\new1\\new2\\bad|name").c_str()), true, nullptr);
    EXPECT_LT(status, 0);
    EXPECT_FALSE(exists(path(L"a\\new1")));
    EXPECT_TRUE(exists(path(L"a\\file")));
    EXPECT_TRUE(exists(path(L"a")));

    // A parent in the middle that cannot be made: those made before it go, and nothing else.
    status = createDirectory(StringView(path(L"a\\new1\\bad|name\\leaf").c_str()), true, nullptr);
    EXPECT_LT(status, 0);
    EXPECT_FALSE(exists(path(L"a\\new1")));
    EXPECT_TRUE(exists(path(L"a\\file")));

    // A parent that is a file: the walk passes it, its creation collides, nothing stays.
    status = createDirectory(StringView(path(L"a\\file\\x\\y").c_str()), true, nullptr);
    EXPECT_LT(status, 0);
    EXPECT_FALSE(exists(path(L"a\\file\\x")));
    EXPECT_TRUE(exists(path(L"a\\file")));
}

// A descriptor source that cannot answer: the leaf is not made and the parents go again.
class FailingSource : public SecurityObject
{
public:
    QelStatus clone(SecurityObject**) const override { return QEL_E_NOT_SUPPORTED; }
    // The object lives on the test's stack, so there is nothing to free.
    void release() override {}
    // createDirectory has to pass this very error on, which is how the test knows that the failure
    // came from the source.
    QelStatus getDescriptor(PSECURITY_DESCRIPTOR*) override { return QEL_E_ACCESS_DENIED; }
    QelStatus presentMask(uint32_t* out) const override
    {
        *out = 0;
        return 0;
    }
    QelStatus setFromDescriptor(PSECURITY_DESCRIPTOR, uint32_t) override
    {
        return QEL_E_NOT_SUPPORTED;
    }
    QelStatus serialise(ByteWriter&) override { return QEL_E_NOT_SUPPORTED; }
    QelStatus deserialise(ByteReader&) override { return QEL_E_NOT_SUPPORTED; }
};

TEST_F(FileOperationsTest, FailingDescriptorSourceLeavesNothingBehind)
{
    FailingSource source;
    EXPECT_EQ(createDirectory(StringView(path(L"m\\n\\leaf").c_str()), true, &source),
              QEL_E_ACCESS_DENIED);
    EXPECT_FALSE(exists(path(L"m")));
    EXPECT_EQ(createDirectory(StringView(path(L"alone").c_str()), false, &source),
              QEL_E_ACCESS_DENIED);
    EXPECT_FALSE(exists(path(L"alone")));

    // The descriptor grants the token's user as well: Wine turns it into Unix permission bits,
    // and a directory nobody may open could not be made or removed by an ordinary user.
    SecurityDescriptor descriptor;
    // The inherit flags hand the entry on to files and directories that are later created below.
    ASSERT_EQ(descriptor.addAllowedForRestricted(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), 0);
    SidBuffer user;
    ASSERT_EQ(sidFromWellKnown(kSidTokenUser, user), 0);
    ASSERT_EQ(descriptor.addAllowed(AceListKind::Discretionary,
                                    OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS,
                                    user.sid()),
              0);
    // The path that failed before now succeeds, with both parents made anew.
    EXPECT_EQ(createDirectory(StringView(path(L"m\\n\\leaf").c_str()), true, &descriptor), 0);
    EXPECT_TRUE(exists(path(L"m\\n\\leaf")));
}

// A parent that turns out to exist when its turn comes (here the same directory named twice,
// "x" and "x\."): it is success for that parent, and the undo removes only what was made.
TEST_F(FileOperationsTest, RecursiveCreateAcceptsAParentThatAppearedMeanwhile)
{
    ASSERT_EQ(createDirectory(StringView(path(L"x\\.\\y").c_str()), true, nullptr), 0);
    EXPECT_TRUE(exists(path(L"x\\y")));

    // p is made once and then met again as p\. before the leaf fails. The caller must get the
    // leaf's error and not the collision with p, and the undo still has to remove p.
    QelStatus status = createDirectory(StringView(path(L"p\\.\\bad|name").c_str()), true, nullptr);
    EXPECT_LT(status, 0);
    EXPECT_NE(status, QEL_E_ALREADY_EXISTS);
    EXPECT_FALSE(exists(path(L"p")));
}

// Another creator at work: a stand-in for ZwQueryAttributesFile, in this program's import slot
// (which the library calls through too), answers the query for one directory as the system does
// and then makes that directory, as if someone else made it just after the look.
extern "C" void* __imp_ZwQueryAttributesFile;
using QueryAttributesFunction = LONG(NTAPI*)(void*, void*);
QueryAttributesFunction g_realQueryAttributes = nullptr;
std::wstring g_madeAfterTheLook;

LONG NTAPI queryThenMake(void* attributes, void* information)
{
    LONG status = g_realQueryAttributes(attributes, information);
    const nt::UnicodeString* name =
        static_cast<const nt::ObjectAttributes*>(attributes)->ObjectName;
    std::wstring asked(name->Buffer, name->Length / sizeof(wchar_t));
    if (!g_madeAfterTheLook.empty() && asked.size() >= g_madeAfterTheLook.size() &&
        _wcsicmp(asked.c_str() + asked.size() - g_madeAfterTheLook.size(),
                 g_madeAfterTheLook.c_str()) == 0) {
        CreateDirectoryW(g_madeAfterTheLook.c_str(), nullptr);
        g_madeAfterTheLook.clear();
    }
    return status;
}

// The parent someone else made between the walk and its creation is theirs: when the leaf then
// fails, the undo removes what this call made and leaves that one.
TEST_F(FileOperationsTest, RecursiveCreateUndoLeavesAParentMadeByAnother)
{
    g_madeAfterTheLook = path(L"theirs");
    QelStatus status = 0;
    {
        test::ScopedImportSlot another(__imp_ZwQueryAttributesFile,
                                       reinterpret_cast<void*>(&queryThenMake));
        g_realQueryAttributes = reinterpret_cast<QueryAttributesFunction>(another.saved());
        status =
            createDirectory(StringView(path(L"theirs\\ours\\bad|name").c_str()), true, nullptr);
    }
    EXPECT_LT(status, 0);
    EXPECT_TRUE(g_madeAfterTheLook.empty()) << "the walk never looked at the parent";
    EXPECT_FALSE(exists(path(L"theirs\\ours")));
    EXPECT_TRUE(exists(path(L"theirs")));
}

// Names with trailing dots and spaces, given in the long-path form, name their own entries;
// the plain name next to them is left alone.
TEST_F(FileOperationsTest, TrailingDotsAndSpacesNameTheirOwnEntries)
{
    // Behind this prefix Win32 does not normalise names, so "f" and "f." can lie side by side as
    // two files.
    std::wstring longDir = L"\\\\?\\" + m_dir;
    ASSERT_TRUE(createFile(longDir + L"\\f"));
    ASSERT_TRUE(createFile(longDir + L"\\f."));
    ASSERT_TRUE(createFile(longDir + L"\\g "));
    ASSERT_EQ(createDirectory(StringView((longDir + L"\\d. ").c_str()), false, nullptr), 0);
    // Here "e." is a missing parent and not the leaf, so the parents made on the way have to keep
    // their trailing dots too.
    ASSERT_EQ(createDirectory(StringView((longDir + L"\\e.\\f ").c_str()), true, nullptr), 0);
    std::set<std::wstring> made = systemListing(longDir, L"*");
    EXPECT_EQ(made.count(L"d. "), 1u);
    EXPECT_EQ(made.count(L"e."), 1u);
    EXPECT_EQ(systemListing(longDir + L"\\e.", L"*").count(L"f "), 1u);

    for (const wchar_t* name : {L"\\f.", L"\\g ", L"\\d. ", L"\\e.\\f "}) {
        SCOPED_TRACE(narrow(name));
        uint32_t attributes = 0;
        EXPECT_EQ(fileAttributes(attributes, StringView((longDir + name).c_str())), 0);
    }
    // Must take "f." and leave "f". A conversion that stripped the dot would delete the neighbour,
    // which the count of "f" below would show.
    ASSERT_EQ(deleteFile(StringView((longDir + L"\\f.").c_str()), 0), 0);
    ASSERT_EQ(deleteFile(StringView((longDir + L"\\g ").c_str()), 0), 0);
    ASSERT_EQ(removeDirectory(StringView((longDir + L"\\d. ").c_str()), false, 0), 0);
    // The recursive walk has to reach "f " inside under its exact name, or "e." would not be empty
    // when its turn comes.
    ASSERT_EQ(removeDirectory(StringView((longDir + L"\\e.").c_str()), true, 0), 0);
    std::set<std::wstring> left = systemListing(longDir, L"*");
    EXPECT_EQ(left.count(L"f"), 1u);
    EXPECT_EQ(left.count(L"f."), 0u);
    EXPECT_EQ(left.count(L"g "), 0u);
    EXPECT_EQ(left.count(L"d. "), 0u);
    EXPECT_EQ(left.count(L"e."), 0u);
}

// A plain drive path names what the system's full path names: the full-path step strips a
// trailing dot (on Windows as well, for "\\?\" paths handed to it), so "f." names "f".
TEST_F(FileOperationsTest, PlainDrivePathNamesWhatTheSystemsFullPathNames)
{
    std::wstring longDir = L"\\\\?\\" + m_dir;
    ASSERT_TRUE(createFile(longDir + L"\\f"));
    ASSERT_TRUE(createFile(longDir + L"\\f."));
    wchar_t full[MAX_PATH * 2];
    // Asks the system what the plain name means, because its answer decides which of the two files
    // the delete is expected to take.
    DWORD length = GetFullPathNameW((m_dir + L"\\f.").c_str(), MAX_PATH * 2, full, nullptr);
    ASSERT_GT(length, 0u);
    // Cuts off the scratch directory and its separator, which leaves the bare file name.
    std::wstring named = std::wstring(full, length).substr(m_dir.size() + 1);
    ASSERT_EQ(deleteFile(StringView((m_dir + L"\\f.").c_str()), 0), 0);
    std::set<std::wstring> left = systemListing(longDir, L"*");
    EXPECT_EQ(left.count(named), 0u);
    // The file that was not named has to remain: if the system says "f", then "f." must still be
    // there, and the other way round.
    EXPECT_EQ(left.count(named == L"f" ? L"f." : L"f"), 1u);
}

// dotdots(2) gives "..\..\". The separator at the end lets the next part follow directly.
std::wstring dotdots(size_t count)
{
    std::wstring out;
    for (size_t i = 0; i < count; ++i)
        out += L"..\\";
    return out;
}

// ".." stops at the drive's root, as the system's own conversion does.
TEST_F(FileOperationsTest, PathsThatClimbAboveTheRootStayOnTheDrive)
{
    // The rows split the path after its first three characters, so it has to begin with a letter,
    // a colon and a backslash.
    ASSERT_EQ(m_dir.substr(1, 2), L":\\");
    ASSERT_TRUE(createFile(path(L"file")));
    // For C:\tmp\x the first row is C:\..\tmp\x. The third climbs twenty levels from C:\tmp\x, far
    // more than it has, and then goes down to tmp\x again. A climb that stops at the root makes
    // each row name an entry that exists.
    const std::wstring rows[] = {
        m_dir.substr(0, 3) + L"..\\" + m_dir.substr(3),
        m_dir.substr(0, 3) + L"..\\..\\.\\" + m_dir.substr(3) + L"\\file",
        m_dir + L"\\" + dotdots(20) + m_dir.substr(3),
    };
    for (const std::wstring& row : rows) {
        SCOPED_TRACE(narrow(row));
        // Win32's answer for the same text is the measure. It has to be valid, or the comparison
        // would show nothing.
        DWORD expected = GetFileAttributesW(row.c_str());
        ASSERT_NE(expected, INVALID_FILE_ATTRIBUTES);
        uint32_t attributes = 0;
        ASSERT_EQ(fileAttributes(attributes, StringView(row.c_str())), 0);
        EXPECT_EQ(attributes, expected | FILE_ATTRIBUTE_NORMAL);
    }
    std::wstring above = m_dir.substr(0, 3) + L"..\\" + m_dir.substr(3) + L"\\file";
    ASSERT_EQ(deleteFile(StringView(above.c_str()), 0), 0);
    EXPECT_FALSE(exists(path(L"file")));
}

// A path longer than a counted string used to wrap in the system's conversion to a prefix of
// itself: here the file it lies below.
TEST_F(FileOperationsTest, PathsBeyondACountedStringLeaveTheirAncestorsAlone)
{
    std::wstring victim = path(L"victim.txt");
    ASSERT_TRUE(createFile(victim));
    // "\??\" + 32 768 more units than the victim's path wraps to exactly "\??\" + that path.
    std::wstring beyond = victim;
    // A turn adds a backslash and then up to 200 letters, or fewer when less is left, so no
    // component is too long by itself and the total comes out exactly.
    while (beyond.size() < victim.size() + 32768) {
        beyond += L'\\';
        beyond.append(std::min<size_t>(200, victim.size() + 32768 - beyond.size()), L'x');
    }
    // One unit more or less would wrap to a length other than the victim's, and its survival would
    // then show nothing.
    ASSERT_EQ(beyond.size(), victim.size() + 32768);
    uint32_t attributes = 0;
    // All four operations have to refuse by length. The victim's survival alone would not reveal a
    // read that had gone to its attributes.
    EXPECT_EQ(fileAttributes(attributes, StringView(beyond.c_str())), QEL_E_BAD_LENGTH);
    EXPECT_EQ(deleteFile(StringView(beyond.c_str()), kDeleteClearAttributes), QEL_E_BAD_LENGTH);
    EXPECT_EQ(removeDirectory(StringView(beyond.c_str()), false, 0), QEL_E_BAD_LENGTH);
    EXPECT_EQ(createDirectory(StringView(beyond.c_str()), true, nullptr), QEL_E_BAD_LENGTH);
    EXPECT_TRUE(exists(victim));
}

TEST_F(FileOperationsTest, LongPathsWork)
{
    std::wstring deep = m_dir;
    // 300 units are past MAX_PATH, which is 260. A turn adds 39 with the backslash, so no single
    // name is long; only the whole path is.
    while (deep.size() < 300)
        deep += L"\\segment-of-forty-characters-long-xxxxx";
    ASSERT_GT(deep.size(), 300u);
    ASSERT_EQ(createDirectory(StringView(deep.c_str()), true, nullptr), 0);
    EXPECT_TRUE(exists(deep));
    std::wstring file = deep + L"\\file";
    // CreateFileW needs the prefix for a path of this length, while the functions under test are
    // given the plain one.
    ASSERT_TRUE(createFile(L"\\\\?\\" + file));
    uint32_t attributes = 0;
    EXPECT_EQ(fileAttributes(attributes, StringView(file.c_str())), 0);
    std::wstring top = m_dir + L"\\segment-of-forty-characters-long-xxxxx";
    // Starts at the first segment, so the walk itself has to go down past MAX_PATH to reach the
    // file.
    ASSERT_EQ(removeDirectory(StringView(top.c_str()), true, 0), 0);
    EXPECT_FALSE(exists(top));
}

TEST_F(FileOperationsTest, RemoveDirectoryAloneRefusesWhatItMustNotRemove)
{
    ASSERT_TRUE(CreateDirectoryW(path(L"full").c_str(), nullptr));
    ASSERT_TRUE(createFile(path(L"full\\keep")));
    ASSERT_TRUE(createFile(path(L"file")));
    ASSERT_TRUE(CreateDirectoryW(path(L"empty").c_str(), nullptr));
    struct Row
    {
        const char* name;
        std::wstring target;
        QelStatus expected;
    };
    // Without recursion a directory that holds something is refused and not emptied, and a file is
    // not removed through this call.
    const Row rows[] = {
        {"not empty", path(L"full"), kDirectoryNotEmpty},
        {"a file", path(L"file"), kNotADirectory},
        {"missing", path(L"missing"), QEL_E_FILE_NOT_FOUND},
        {"in a missing directory", path(L"missing\\x"), QEL_E_PATH_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(removeDirectory(StringView(row.target.c_str()), false, 0), row.expected);
    }
    EXPECT_TRUE(exists(path(L"full\\keep")));
    EXPECT_TRUE(exists(path(L"file")));
    EXPECT_EQ(removeDirectory(StringView(path(L"empty").c_str()), false, 0), 0);
    EXPECT_FALSE(exists(path(L"empty")));
}

TEST_F(FileOperationsTest, RecursiveRemoveTakesEverythingItCan)
{
    for (const wchar_t* dir : {L"t", L"t\\a", L"t\\a\\b", L"t\\c"})
        ASSERT_TRUE(CreateDirectoryW(path(dir).c_str(), nullptr));
    for (const wchar_t* file : {L"t\\1", L"t\\a\\2", L"t\\a\\b\\3", L"t\\c\\4"})
        ASSERT_TRUE(createFile(path(file)));
    ASSERT_TRUE(createFile(path(L"t\\a\\ro"), FILE_ATTRIBUTE_READONLY));
    // The long prefix is needed to create "dot.". The removal below is given a plain path and
    // still has to delete the file under the name that the listing returns.
    ASSERT_TRUE(createFile(L"\\\\?\\" + path(L"t\\c\\dot.")));

    // Without clearing attributes the read-only file stays, and so do its parents.
    EXPECT_EQ(removeDirectory(StringView(path(L"t").c_str()), true, 0), kDirectoryNotEmpty);
    // The walk carries on past what it cannot delete: ro holds a and t in place, while b, c and
    // file 1 are gone. The status is that of the top directory, which is not empty, and not the
    // read-only file's own error.
    EXPECT_TRUE(exists(path(L"t\\a\\ro")));
    EXPECT_FALSE(exists(path(L"t\\a\\b")));
    EXPECT_FALSE(exists(path(L"t\\c")));
    EXPECT_FALSE(exists(path(L"t\\1")));

    if (!systemOpensReadOnlyFileToClearIt(path(L"t\\a\\ro")))
        GTEST_SKIP() << kReadOnlySkip;
    // A tree that an earlier call removed in part can be finished by a second one.
    EXPECT_EQ(removeDirectory(StringView(path(L"t").c_str()), true, kDeleteClearAttributes), 0);
    EXPECT_FALSE(exists(path(L"t")));
    // The recursive flag does not turn a missing directory into success.
    EXPECT_EQ(removeDirectory(StringView(path(L"t").c_str()), true, 0), QEL_E_FILE_NOT_FOUND);
}

// Only "." and ".." are skipped: names that merely begin with dots are removed like others.
TEST_F(FileOperationsTest, RecursiveRemoveTakesNamesThatBeginWithDots)
{
    std::wstring longTree = L"\\\\?\\" + path(L"t");
    ASSERT_TRUE(CreateDirectoryW(longTree.c_str(), nullptr));
    // A check of the first character or two would take several of these for dot entries and leave
    // them behind, so t could not be removed.
    for (const wchar_t* file : {L"..x", L"...", L".x", L"x..", L"..x.", L". x"})
        ASSERT_TRUE(createFile(longTree + L"\\" + file)) << narrow(file);
    for (const wchar_t* dir : {L"..dd", L"...d"})
        ASSERT_TRUE(CreateDirectoryW((longTree + L"\\" + dir).c_str(), nullptr));
    // A file inside "..dd" makes sure that the directory is entered and not just deleted as an
    // empty one.
    ASSERT_TRUE(createFile(longTree + L"\\..dd\\..inner"));
    EXPECT_EQ(removeDirectory(StringView(path(L"t").c_str()), true, 0), 0);
    EXPECT_FALSE(exists(path(L"t")));
}

// 512 levels below the path are removed. A directory deeper than that stays, and so does every
// directory above it: the result is the path's "not empty", and only what lies within the
// bound and outside that chain goes.
TEST_F(FileOperationsTest, RecursiveRemoveDescendsAtMost512Levels)
{
    std::wstring tree = path(L"deep");
    std::wstring deepest = L"\\\\?\\" + tree;
    ASSERT_TRUE(CreateDirectoryW(deepest.c_str(), nullptr));
    ASSERT_TRUE(createFile(deepest + L"\\file"));
    for (int level = 1; level <= 513; ++level) {
        deepest += L"\\d";
        ASSERT_TRUE(CreateDirectoryW(deepest.c_str(), nullptr)) << level;
    }
    EXPECT_EQ(removeDirectory(StringView(tree.c_str()), true, 0), kDirectoryNotEmpty);
    EXPECT_TRUE(exists(deepest));
    EXPECT_FALSE(exists(tree + L"\\file"));

    ASSERT_TRUE(RemoveDirectoryW(deepest.c_str()));
    EXPECT_EQ(removeDirectory(StringView(tree.c_str()), true, 0), 0);
    EXPECT_FALSE(exists(tree));
}

TEST_F(FileOperationsTest, RecursiveRemoveTakesAJunctionButNotWhatIsBehindIt)
{
    ASSERT_TRUE(CreateDirectoryW(path(L"target").c_str(), nullptr));
    ASSERT_TRUE(createFile(path(L"target\\precious")));
    ASSERT_TRUE(CreateDirectoryW(path(L"tree").c_str(), nullptr));
    if (!testing_support::makeJunction(path(L"tree\\link"), path(L"target")))
        GTEST_SKIP() << testing_support::junctionSkipReason();
    ASSERT_TRUE(exists(path(L"tree\\link\\precious")));
    EXPECT_EQ(removeDirectory(StringView(path(L"tree").c_str()), true, 0), 0);
    EXPECT_FALSE(exists(path(L"tree")));
    EXPECT_TRUE(exists(path(L"target\\precious")));
}

TEST_F(FileOperationsTest, DeleteFileAndItsFailures)
{
    ASSERT_TRUE(createFile(path(L"plain")));
    ASSERT_TRUE(createFile(path(L"readonly"), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(CreateDirectoryW(path(L"dir").c_str(), nullptr));

    EXPECT_EQ(deleteFile(StringView(path(L"plain").c_str()), 0), 0);
    EXPECT_FALSE(exists(path(L"plain")));
    // Without kDeleteClearAttributes a read-only file is refused and stays.
    EXPECT_EQ(deleteFile(StringView(path(L"readonly").c_str()), 0), QEL_E_ACCESS_DENIED);
    EXPECT_TRUE(exists(path(L"readonly")));
    // Clearing attributes does not help with a directory: deleteFile refuses it with the same
    // status.
    EXPECT_EQ(deleteFile(StringView(path(L"dir").c_str()), kDeleteClearAttributes),
              QEL_E_ACCESS_DENIED);
    EXPECT_TRUE(exists(path(L"dir")));
    EXPECT_EQ(deleteFile(StringView(path(L"missing").c_str()), 0), QEL_E_FILE_NOT_FOUND);
    EXPECT_EQ(deleteFile(StringView(path(L"missing\\x").c_str()), 0), QEL_E_PATH_NOT_FOUND);

    // The probe comes this late so that the checks above have run whatever it answers.
    if (!systemOpensReadOnlyFileToClearIt(path(L"readonly")))
        GTEST_SKIP() << kReadOnlySkip;
    EXPECT_EQ(deleteFile(StringView(path(L"readonly").c_str()), kDeleteClearAttributes), 0);
    EXPECT_FALSE(exists(path(L"readonly")));
}

TEST_F(FileOperationsTest, ExclusiveDeleteFailsWhileTheFileIsOpen)
{
    ASSERT_TRUE(createFile(path(L"busy")));
    // This handle shares deletion too, so the sharing violation below comes from the exclusive
    // flag and not from the way the file was opened here.
    HANDLE open = CreateFileW(path(L"busy").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(open, INVALID_HANDLE_VALUE);
    EXPECT_EQ(deleteFile(StringView(path(L"busy").c_str()), kDeleteExclusive),
              QEL_E_SHARING_VIOLATION);
    // A delete left pending would take effect with this close, so finding the file afterwards
    // shows that the refused call had marked nothing.
    CloseHandle(open);
    EXPECT_TRUE(exists(path(L"busy")));
    EXPECT_EQ(deleteFile(StringView(path(L"busy").c_str()), kDeleteExclusive), 0);
    EXPECT_FALSE(exists(path(L"busy")));
}

} // namespace
} // namespace qel
