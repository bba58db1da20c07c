/*
 * Checks directory enumeration by listing a scratch directory and comparing names, sizes, times
 * and paths with what Win32 reports. A walk is opened with a directory, a pattern and selection
 * flags; a successful open already stands on the first match, so a caller reads the current record
 * or entry and then steps on until QEL_I_NO_MORE_ITEMS. Entries taken from the walk belong to the
 * caller, who has to release them. The fixture makes the same six files and two directories for
 * each test, and the literal lists below count on them.
 */
#include "base/files/directory_find.h"

#include "base/files/scratch_directory.h"
#include "base/native/native_runtime.h"
#include "base/native/path.h"

#include <gtest/gtest.h>

#include <winioctl.h>

#include <cstring>
#include <set>
#include <string>

namespace qel {
namespace {

using testing_support::createFile;
using testing_support::systemListing;

// Right for ASCII names only; other characters lose their high bits.
std::string narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// A set is sorted by code unit, so the text does not depend on the order in which the system
// lists: a.txt and b give "a.txt|b|". A bar cannot occur in a Windows file name, so it separates
// the names without doubt.
std::string joined(const std::set<std::wstring>& names)
{
    std::string out;
    for (const std::wstring& name : names)
        out += narrow(name) + "|";
    return out;
}

class DirectoryFindTest : public testing::Test
{
protected:
    // Errors are negative, so a positive, informational status passes as well.
    static void SetUpTestSuite() { ASSERT_GE(initNativeRuntime(), 0); }

    void SetUp() override
    {
        m_dir = testing_support::makeScratchDirectory(L"qel-find");
        // The names differ in what patterns look at: b and noext have no dot, Mixed.TXT differs in
        // case, and a.txt.bak has .txt in the middle.
        for (const wchar_t* name : {L"a.txt", L"b", L"c.dat", L"noext", L"Mixed.TXT", L"a.txt.bak"})
            ASSERT_TRUE(createFile(m_dir + L"\\" + name, FILE_ATTRIBUTE_NORMAL, 3));
        ASSERT_TRUE(CreateDirectoryW((m_dir + L"\\sub").c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW((m_dir + L"\\sub.d").c_str(), nullptr));
    }
    void TearDown() override { testing_support::removeTree(m_dir); }

    // Walks to the end and collects the names. An open that returns 0 already stands on an entry,
    // so the loop reads before it steps. An empty listing returns QEL_I_NO_MORE_ITEMS from open
    // and skips the loop; any other status fails the check after it.
    std::set<std::wstring> ourListing(const std::wstring& pattern, FindFlags flags,
                                      QelStatus* openStatus = nullptr)
    {
        std::set<std::wstring> names;
        DirectoryEnumerator enumerator;
        QelStatus status =
            enumerator.open(StringView(m_dir.c_str()), StringView(pattern.c_str()), flags);
        if (openStatus != nullptr)
            *openStatus = status;
        while (status == 0) {
            // insert gives false for a name that is already present, which catches an entry
            // returned twice. The set alone would hide it.
            EXPECT_TRUE(names.insert(enumerator.find().record().name).second) << "listed twice";
            status = enumerator.next();
        }
        EXPECT_EQ(status, QEL_I_NO_MORE_ITEMS);
        return names;
    }

    std::wstring m_dir;
};

// Every entry, "." and ".." included, exactly as the system's own listing gives them.
TEST_F(DirectoryFindTest, ListsWhatTheSystemListsForEachPattern)
{
    for (const wchar_t* pattern :
         {L"*", L"*.*", L"*.txt", L"a*", L"?", L"*.TXT", L"sub*", L"*.", L"no*t"}) {
        SCOPED_TRACE(narrow(pattern));
        // The dot entries, directories, files and reparse points are all asked for, so a
        // difference comes from the pattern and not from the selection.
        std::set<std::wstring> ours = ourListing(
            pattern, kFindSelf | kFindParent | kFindDirectories | kFindFiles | kFindReparsePoints);
        EXPECT_EQ(joined(ours), joined(systemListing(m_dir, pattern)));
    }
}

TEST_F(DirectoryFindTest, EmptyPatternAndStarDotStarListEverything)
{
    std::set<std::wstring> all = systemListing(m_dir, L"*");
    // 0xFF sets the low eight flag bits at once, so that no kind of entry is left out.
    EXPECT_EQ(joined(ourListing(L"", 0xFF)), joined(all));
    std::set<std::wstring> starDotStar = ourListing(L"*.*", 0xFF);
    EXPECT_EQ(joined(starDotStar), joined(all));
    EXPECT_EQ(starDotStar.count(L"noext"), 1u) << "names without a dot are listed";
}

struct SelectionRow
{
    const char* name;
    FindFlags flags;
    const char* expected;
};

TEST_F(DirectoryFindTest, SelectionFlagsChooseTheKindsOfEntries)
{
    // kFindSelf and kFindParent only add to a directory listing; without kFindDirectories they
    // bring nothing. The expected texts follow the order of joined, where upper case sorts before
    // lower, hence Mixed.TXT comes first.
    const SelectionRow rows[] = {
        {"directories only", kFindDirectories, "sub|sub.d|"},
        {"directories with dots", kFindDirectories | kFindSelf | kFindParent, ".|..|sub|sub.d|"},
        {"dot only", kFindDirectories | kFindSelf, ".|sub|sub.d|"},
        {"dots without directories", kFindSelf | kFindParent, ""},
        {"files only", kFindFiles, "Mixed.TXT|a.txt|a.txt.bak|b|c.dat|noext|"},
        {"nothing", 0, ""},
    };
    for (const SelectionRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(joined(ourListing(L"*", row.flags)), row.expected);
    }
}

// Enough entries with long names to need many 4096-byte listings.
TEST_F(DirectoryFindTest, LongListingsMatchTheSystemListing)
{
    for (int i = 0; i < 400; ++i) {
        // The names run from 67 units (i = 0) to 218 (i = 149). At two bytes a unit the longest
        // take 436 bytes, so at most nine of those fit into one listing.
        std::wstring name =
            m_dir + L"\\entry-" + std::to_wstring(i) + std::wstring(60 + i % 150, L'n');
        ASSERT_TRUE(createFile(name));
    }
    EXPECT_EQ(joined(ourListing(L"*", 0xFF)), joined(systemListing(m_dir, L"*")));
    // Matches 1, 10 to 19 and 100 to 199, 111 names in all, so the pattern has to hold across the
    // later listings too.
    EXPECT_EQ(joined(ourListing(L"entry-1*", kFindFiles)),
              joined(systemListing(m_dir, L"entry-1*")));
}

TEST_F(DirectoryFindTest, RecordCarriesTheSystemsEntryData)
{
    // Hidden and 12345 bytes long, so neither the attributes nor the size can pass by being those
    // of the fixture's own files.
    ASSERT_TRUE(createFile(m_dir + L"\\sized", FILE_ATTRIBUTE_HIDDEN, 12345));
    WIN32_FIND_DATAW data;
    HANDLE handle = FindFirstFileW((m_dir + L"\\sized").c_str(), &data);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    FindClose(handle);

    DirectoryFind find;
    ASSERT_EQ(find.openFind(StringView(m_dir.c_str()), L"sized", kFindFiles), 0);
    const FindRecord& record = find.record();
    EXPECT_EQ(std::wstring(record.name), L"sized");
    EXPECT_EQ(record.attributes, data.dwFileAttributes);
    EXPECT_EQ(record.sizeHigh, data.nFileSizeHigh);
    EXPECT_EQ(record.sizeLow, data.nFileSizeLow);
    // Win32 splits a time into two 32-bit halves. The high half is shifted up and joined with the
    // low one to compare with the record's single value.
    EXPECT_EQ(static_cast<uint64_t>(record.lastWriteTime),
              static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32 |
                  data.ftLastWriteTime.dwLowDateTime);
    EXPECT_EQ(static_cast<uint64_t>(record.creationTime),
              static_cast<uint64_t>(data.ftCreationTime.dwHighDateTime) << 32 |
                  data.ftCreationTime.dwLowDateTime);
    EXPECT_EQ(std::wstring(record.shortName), data.cAlternateFileName);

    FindEntry* entry = nullptr;
    ASSERT_EQ(find.currentEntry(&entry), 0);
    EXPECT_EQ(entry->size(), 12345u);
    EXPECT_EQ(entry->attributes(), data.dwFileAttributes);
    EXPECT_EQ(std::wstring(entry->name().data()), L"sized");
    uint32_t kind = 0;
    EXPECT_EQ(entry->queryInterface(5, 2, &kind), entry);
    EXPECT_EQ(kind, 2u);
    EXPECT_EQ(entry->queryInterface(5, 3, &kind), nullptr);
    EXPECT_EQ(entry->queryInterface(4, 0, &kind), nullptr);
    WideString full;
    TextSink sink = full.sink();
    ASSERT_EQ(entry->fullPath(sink), 0);
    EXPECT_EQ(std::wstring(full.text()), m_dir + L"\\sized");
    entry->release();
}

// live rises with an allocation and falls with a free, so 0 at the end means that the memory went
// back to the allocator it came from.
class CountingAllocator : public EntryAllocator
{
public:
    int live = 0;
    void* allocate(size_t size) override
    {
        ++live;
        return ::operator new(size);
    }
    void free(void* block) override
    {
        --live;
        ::operator delete(block);
    }
};

TEST_F(DirectoryFindTest, EntriesComeFromTheCallersAllocator)
{
    // Has to live until the entry is released, because the release hands the block back to it.
    CountingAllocator allocator;
    DirectoryFind find;
    ASSERT_EQ(find.openFind(StringView(m_dir.c_str()), L"b", kFindFiles), 0);
    FindEntry* entry = nullptr;
    ASSERT_EQ(find.currentEntry(&entry, &allocator), 0);
    EXPECT_EQ(allocator.live, 1);
    // Closing the find must leave the entry whole. Its name and directory are read afterwards, so
    // neither may point into storage that goes away with the find.
    find.closeFind();
    EXPECT_EQ(std::wstring(entry->name().data()), L"b") << "an entry outlives its find";
    EXPECT_EQ(std::wstring(entry->directory().data()), m_dir);
    entry->release();
    EXPECT_EQ(allocator.live, 0);
}

TEST_F(DirectoryFindTest, WalkEndsAndStartsOver)
{
    DirectoryFind find;
    // Case is ignored, so this matches a.txt and Mixed.TXT. The step to a different second entry
    // further down needs both.
    ASSERT_EQ(find.openFind(StringView(m_dir.c_str()), L"*.txt", kFindFiles), 0);
    std::wstring first = find.record().name;
    QelStatus status = 0;
    while (status == 0)
        status = find.nextEntry();
    EXPECT_EQ(status, QEL_I_NO_MORE_ITEMS);
    // The end is a lasting state: stepping again neither wraps round nor turns into an error.
    EXPECT_EQ(find.nextEntry(), QEL_I_NO_MORE_ITEMS);
    EXPECT_EQ(find.nextEntry(), QEL_I_NO_MORE_ITEMS);
    FindEntry* entry = nullptr;
    // Stepping at the end is informational, but asking for an entry there is an error: QEL_E_ in
    // place of QEL_I_.
    EXPECT_EQ(find.currentEntry(&entry), QEL_E_NO_MORE_ITEMS);
    ASSERT_EQ(find.firstEntry(), 0);
    EXPECT_EQ(std::wstring(find.record().name), first);
    ASSERT_EQ(find.nextEntry(), 0);
    EXPECT_NE(std::wstring(find.record().name), first);
    // The restart works from the middle of a walk as well as from its end.
    ASSERT_EQ(find.firstEntry(), 0);
    EXPECT_EQ(std::wstring(find.record().name), first);
}

TEST_F(DirectoryFindTest, NoMatchIsAnEmptyListing)
{
    DirectoryFind find;
    // Nothing found is an informational status and not an error, so a caller that tests for
    // negative values sees success and has to ask hasEntry.
    EXPECT_EQ(find.openFind(StringView(m_dir.c_str()), L"zzz*", 0xFF), QEL_I_NO_MORE_ITEMS);
    EXPECT_FALSE(find.hasEntry());
    EXPECT_EQ(find.nextEntry(), QEL_I_NO_MORE_ITEMS);
    EXPECT_EQ(find.firstEntry(), QEL_I_NO_MORE_ITEMS);
    // Only directories asked for, and only files exist under that pattern.
    EXPECT_EQ(find.openFind(StringView(m_dir.c_str()), L"*.dat", kFindDirectories),
              QEL_I_NO_MORE_ITEMS);
}

struct BadDirectoryRow
{
    const char* name;
    std::wstring path;
    QelStatus expected;
};

// A path below directory whose "\??\" form is 65 536 bytes longer than directory's.
std::wstring beyondCountedString(const std::wstring& directory)
{
    std::wstring path = directory;
    // A counted string keeps its length in bytes in 16 bits. 32768 more units are 65536 bytes, one
    // full turn, which leaves the wrapped length equal to that of the directory's own path.
    while (path.size() < directory.size() + 32768) {
        path += L'\\';
        // Components stay within 200 units, below the usual limit of 255 for a name, so the length
        // of the whole path is what gets refused. 32768 is 163 * 201 + 5, so the last turn adds a
        // backslash and four letters.
        size_t room = directory.size() + 32768 - path.size();
        path.append(room < 200 ? room : 200, L'm');
    }
    return path;
}

TEST_F(DirectoryFindTest, UnusableDirectoriesGiveTheMappedStatus)
{
    // A missing last component and a missing parent give different statuses. 0x10B in the third
    // row is 267.
    const BadDirectoryRow rows[] = {
        {"missing directory", m_dir + L"\\missing", QEL_E_FILE_NOT_FOUND},
        {"in a missing directory", m_dir + L"\\missing\\deeper", QEL_E_PATH_NOT_FOUND},
        // STATUS_NOT_A_DIRECTORY: Win32 267, carried as it is.
        {"a file", m_dir + L"\\a.txt", makeStatus(0xC007010B)},
        // Longer than a counted string: it wrapped to a prefix, and the scratch directory was
        // listed in its place.
        {"beyond a counted string", beyondCountedString(m_dir), QEL_E_BAD_LENGTH},
    };
    for (const BadDirectoryRow& row : rows) {
        SCOPED_TRACE(row.name);
        DirectoryFind find;
        EXPECT_EQ(find.openFind(StringView(row.path.c_str()), L"*", 0xFF), row.expected);
        // After a failed open there is no current entry, and stepping reports the end and not the
        // error from the open.
        EXPECT_FALSE(find.hasEntry());
        EXPECT_EQ(find.nextEntry(), QEL_I_NO_MORE_ITEMS);
    }
}

// Only "." and ".." are the dot entries; other names that begin with dots are ordinary ones.
TEST_F(DirectoryFindTest, NamesThatBeginWithDotsAreOrdinaryEntries)
{
    std::wstring longDir = L"\\\\?\\" + m_dir;
    for (const wchar_t* file : {L"..x", L"...", L".x"})
        ASSERT_TRUE(createFile(longDir + L"\\" + file));
    for (const wchar_t* dir : {L"..d", L".e", L"...."})
        ASSERT_TRUE(CreateDirectoryW((longDir + L"\\" + dir).c_str(), nullptr));
    EXPECT_EQ(joined(ourListing(L".*", kFindDirectories | kFindFiles)), "...|....|..d|..x|.e|.x|");
    EXPECT_EQ(joined(ourListing(L".*", kFindDirectories)), "....|..d|.e|");
    EXPECT_EQ(joined(ourListing(L".*", kFindDirectories | kFindSelf | kFindParent | kFindFiles)),
              joined(systemListing(m_dir, L".*")));
}

// Names that Win32 normalisation would alter are listed and get full paths that keep them.
TEST_F(DirectoryFindTest, FullPathsKeepTrailingDotsAndSpaces)
{
    std::wstring longDir = L"\\\\?\\" + m_dir;
    ASSERT_TRUE(createFile(longDir + L"\\dot."));
    ASSERT_TRUE(createFile(longDir + L"\\space "));
    DirectoryEnumerator enumerator;
    ASSERT_EQ(enumerator.open(StringView(m_dir.c_str()), L"*", kFindFiles | kFindFullPaths), 0);
    std::set<std::wstring> paths;
    QelStatus status = 0;
    while (status == 0) {
        FindEntry* entry = nullptr;
        ASSERT_EQ(enumerator.current(&entry), 0);
        WideString full;
        TextSink sink = full.sink();
        ASSERT_EQ(entry->fullPath(sink), 0);
        paths.insert(full.text());
        entry->release();
        status = enumerator.next();
    }
    // The two names that normalisation would alter come back with the long prefix, the ordinary
    // a.txt without it.
    EXPECT_EQ(paths.count(longDir + L"\\dot."), 1u);
    EXPECT_EQ(paths.count(longDir + L"\\space "), 1u);
    EXPECT_EQ(paths.count(m_dir + L"\\a.txt"), 1u);
    // Win32 must find the file by the path it is given. Without the prefix "dot." would be looked
    // up as "dot", which does not exist.
    for (const std::wstring& path : paths) {
        SCOPED_TRACE(narrow(path));
        EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    }
}

// A junction is skipped unless reparse points are asked for.
TEST_F(DirectoryFindTest, ReparsePointsNeedTheirFlag)
{
    std::wstring link = m_dir + L"\\link";
    ASSERT_TRUE(CreateDirectoryW(link.c_str(), nullptr));
    // Backup semantics are what lets CreateFileW open a directory, and the reparse flag makes it
    // open the link itself and not follow it.
    HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    std::wstring target = L"\\??\\" + m_dir + L"\\sub";
    // A mount-point reparse buffer: substitute name and print name, both NUL-terminated.
    std::vector<uint8_t> buffer(8 + 8 + (target.size() + 1 + 1) * 2 + 16);
    // The fields are little-endian, so the low byte goes first. The vector starts zeroed, which
    // also supplies the terminators of both names.
    auto put16 = [&](size_t at, size_t value) {
        buffer[at] = static_cast<uint8_t>(value);
        buffer[at + 1] = static_cast<uint8_t>(value >> 8);
    };
    uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, 4);
    size_t nameBytes = target.size() * 2;
    // Counts what follows the 8-byte header: 8 bytes of offsets and lengths, the target, and two
    // terminators of 2 bytes. With the header this makes the 16 + nameBytes + 4 passed to
    // DeviceIoControl.
    put16(4, 8 + nameBytes + 2 + 2);
    put16(8, 0);
    put16(10, nameBytes);
    // The print name is empty: it begins behind the target's terminator and has length 0.
    put16(12, nameBytes + 2);
    put16(14, 0);
    std::memcpy(buffer.data() + 16, target.c_str(), nameBytes);
    DWORD returned = 0;
    BOOL set =
        DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                        static_cast<DWORD>(16 + nameBytes + 4), nullptr, 0, &returned, nullptr);
    CloseHandle(handle);
    if (!set)
        GTEST_SKIP() << "no mount point could be made (error " << GetLastError()
                     << "): Wine does not implement FSCTL_SET_REPARSE_POINT";
    EXPECT_EQ(joined(ourListing(L"*", kFindDirectories)), "sub|sub.d|");
    EXPECT_EQ(joined(ourListing(L"*", kFindDirectories | kFindReparsePoints)), "link|sub|sub.d|");
}

} // namespace
} // namespace qel
