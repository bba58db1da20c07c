#include "base/folders/user_shell_folders.h"

#include "base/folders/folder_answer.h"
#include "base/folders/fuzz_support.h"
#include "base/folders/numbered_folder_table.h"
#include "base/folders/scoped_environment.h"
#include "base/folders/scratch_sources.h"
#include "base/registry/registry_roots.h"
#include "base/text/wide_string.h"
#include "nt/nt_security.h"
#include "support/import_slot.h"
#include "support/joining_thread.h"
#include "support/wide_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace qel {
namespace {

using test::Answer;
using test::FolderSourcesTest;
using test::folderOf;
using test::freshTable;
using test::narrow;
using test::ScopedVariable;
using test::textOf;

// The known-folder ids of roaming and local application data, in the text form that names their
// subkeys below the descriptions key.
constexpr const wchar_t* kRoamingGuid = L"{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}";
constexpr const wchar_t* kLocalGuid = L"{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}";

// Looks at the entry itself instead of asking for the folder, because a request would try to fill
// an empty entry and so change what the test wants to see. The text is cut at the entry's recorded
// length, so units already written but not yet counted do not show.
std::wstring entryOf(const SpecialFolderTable& table, SpecialFolderId id)
{
    return std::wstring(table.entries[static_cast<int32_t>(id)].text,
                        folderEntryLength(table, id));
}

class UserShellFoldersTest : public FolderSourcesTest
{
protected:
    void SetUp() override
    {
        FolderSourcesTest::SetUp();
        // None of the fallback variables leaks in from the machine unless a test sets it.
        for (const wchar_t* name :
             {L"USERPROFILE", L"APPDATA", L"LOCALAPPDATA", L"ALLUSERSPROFILE"})
            m_variables.emplace_back(std::make_unique<ScopedVariable>(name, nullptr));
    }
    // The order matters when a name is held twice: SetUp removes APPDATA and a test may then set
    // it. Undoing the older change first would bring back the machine's value, and undoing the
    // newer one would then remove it again.
    void TearDown() override
    {
        // Newest first, so each variable ends as it was before the test.
        while (!m_variables.empty())
            m_variables.pop_back();
        FolderSourcesTest::TearDown();
    }

    // The change lasts until TearDown, unlike a local ScopedVariable, which ends with its block.
    void setVariable(const wchar_t* name, const wchar_t* value)
    {
        m_variables.emplace_back(std::make_unique<ScopedVariable>(name, value));
    }

    // Values that should count for the build must be planted before this call. Values planted
    // later can still reach entries the build left empty.
    std::unique_ptr<SpecialFolderTable> built()
    {
        auto table = freshTable();
        EXPECT_EQ(ensureFolderTable(*table), 0);
        return table;
    }

    // Runs the lookup alone, without a table. The output starts with known text, so a lookup that
    // succeeds without storing anything can be recognized.
    Answer shellFolder(const std::wstring& profile, const wchar_t* name)
    {
        RegistryKeyRef user(kHkeyCurrentUser);
        WideString out;
        EXPECT_EQ(out.assign(StringView(L"untouched")), 0);
        QelStatus status =
            shellFolderPath(user, StringView(profile.c_str()), StringView(name), out, kViewDefault);
        return {status, textOf(out)};
    }

    // The text is relative to the user's profile; the fallback joins the two.
    void setDescription(const wchar_t* guid, const std::wstring& relative)
    {
        setString(HKEY_LOCAL_MACHINE, m_descriptions + L"\\" + guid, L"RelativePath", relative,
                  REG_SZ);
    }

    // Oldest change first; TearDown depends on this order.
    std::vector<std::unique_ptr<ScopedVariable>> m_variables;
};

TEST_F(UserShellFoldersTest, UserProfileIsTheProfileListsPathNotTheEnvironments)
{
    setOwnProfile(L"C:\\Users\\ann");
    setVariable(L"USERPROFILE", L"C:\\Users\\bob");
    // The third value has the placeholder in the middle, so the replacement must not be limited to
    // the start of the text. Its result, E:\C:\Users\ann, is no sensible folder but begins like a
    // full path, and the entry takes it.
    setVariable(L"QEL_DRIVE", L"E:");
    setUserShellFolder(L"AppData", L"%USERPROFILE%\\AppData\\Roaming");
    setUserShellFolder(L"Desktop", L"%userprofile%\\Desktop");
    setUserShellFolder(L"Personal", L"%QEL_DRIVE%\\%USERPROFILE%");
    auto table = built();
    EXPECT_EQ(folderOf(*table, SpecialFolderId::RoamingAppData).text,
              L"C:\\Users\\ann\\AppData\\Roaming");
    EXPECT_EQ(folderOf(*table, SpecialFolderId::UserDesktop).text, L"C:\\Users\\bob\\Desktop")
        << "the placeholder is matched with its case; other spellings are the environment's";
    EXPECT_EQ(folderOf(*table, SpecialFolderId::UserDocuments).text, L"E:\\C:\\Users\\ann");
}

// The order of the two steps decides the result. Replacing the placeholder first gives
// %QEL_DRIVE%\Users\ann\AppData\Local, and expanding that gives E:\Users\ann\AppData\Local; the
// other order would leave %QEL_DRIVE% in the path.
TEST_F(UserShellFoldersTest, AnUnexpandedProfileIsExpandedAfterTheReplacement)
{
    setOwnProfile(L"%QEL_DRIVE%\\Users\\ann");
    setVariable(L"QEL_DRIVE", L"E:");
    setUserShellFolder(L"Local AppData", L"%USERPROFILE%\\AppData\\Local");
    WideString profile;
    ASSERT_EQ(currentUserProfilePath(profile), 0);
    EXPECT_EQ(textOf(profile), L"%QEL_DRIVE%\\Users\\ann") << "taken as stored";
    auto table = built();
    EXPECT_EQ(folderOf(*table, SpecialFolderId::LocalAppData).text,
              L"E:\\Users\\ann\\AppData\\Local");
}

TEST_F(UserShellFoldersTest, WhereEachValueIsLookedFor)
{
    setVariable(L"QEL_PART", L"expanded");
    struct Row
    {
        const char* name;
        HKEY root;         // where the value is stored
        bool userShell;    // the user shell folders key, else the shell folders key
        std::wstring text; // as stored
        std::wstring expected;
    };
    // The key decides about expansion, not the root: values from the user shell folders keys have
    // their variables expanded, those from the shell folders keys are returned as stored.
    const Row rows[] = {
        {"user shell folders of the user, expanded", HKEY_CURRENT_USER, true,
         L"C:\\%QEL_PART%\\u", L"C:\\expanded\\u"},
        {"shell folders of the user, as stored", HKEY_CURRENT_USER, false, L"C:\\%QEL_PART%\\s",
         L"C:\\%QEL_PART%\\s"},
        {"the machine's user shell folders", HKEY_LOCAL_MACHINE, true, L"D:\\%QEL_PART%",
         L"D:\\expanded"},
        {"the machine's shell folders", HKEY_LOCAL_MACHINE, false, L"D:\\%QEL_PART%",
         L"D:\\%QEL_PART%"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const wchar_t* name = L"Common Documents";
        // Clears the name in all four places, so the row's own value is the one left to find.
        // Deleting a value that does not exist fails, and that result is ignored.
        for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
            RegDeleteKeyValueW(root, (root == HKEY_CURRENT_USER ? userKey(L"User Shell Folders")
                                                                : m_userShellFolders)
                                         .c_str(),
                               name);
            RegDeleteKeyValueW(
                root,
                (root == HKEY_CURRENT_USER ? userKey(L"Shell Folders") : m_shellFolders).c_str(),
                name);
        }
        if (row.userShell && row.root == HKEY_CURRENT_USER)
            setUserShellFolder(name, row.text);
        else if (row.userShell)
            setMachineShellFolder(name, row.text);
        else
            setShellFolder(row.root, name, row.text);
        Answer answer = shellFolder(L"C:\\Users\\ann", name);
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(narrow(answer.text), narrow(row.expected));
    }
}

TEST_F(UserShellFoldersTest, WithoutTheUsersRegistryTheSystemValuesKeyIsRead)
{
    EXPECT_TRUE(registryHivesAvailable());
    // The flag belongs to the fixture's sources. With it cleared, the value is looked up under the
    // same name in the system values key.
    m_sources.hivesAvailable = 0;
    EXPECT_FALSE(registryHivesAvailable());
    setString(HKEY_LOCAL_MACHINE, m_systemValues, L"Common AppData", L"D:\\values\\common",
              REG_SZ);
    // A decoy: with the flag set this key would be a regular source, so finding its text in the
    // entry would mean that the flag was ignored.
    setMachineShellFolder(L"Common AppData", L"D:\\not\\this");
    auto table = built();
    EXPECT_EQ(folderOf(*table, SpecialFolderId::CommonAppData).text, L"D:\\values\\common");
}

TEST_F(UserShellFoldersTest, FallbacksWhenNoRegistryValueExists)
{
    setOwnProfile(L"C:\\Users\\ann");
    setVariable(L"ALLUSERSPROFILE", L"C:\\all users");
    {
        SCOPED_TRACE("no known-folder descriptions: the fixed paths below the profile");
        auto table = built();
        // The folder shared by all users comes straight from ALLUSERSPROFILE; the two below it are
        // joined to the profile path.
        EXPECT_EQ(folderOf(*table, SpecialFolderId::CommonAppData).text, L"C:\\all users");
        EXPECT_EQ(folderOf(*table, SpecialFolderId::RoamingAppData).text,
                  L"C:\\Users\\ann\\AppData\\Roaming");
        EXPECT_EQ(folderOf(*table, SpecialFolderId::LocalAppData).text,
                  L"C:\\Users\\ann\\AppData\\Local");
        // The request's fill tries the desktop again as the last empty row and answers with
        // its status.
        EXPECT_EQ(folderOf(*table, SpecialFolderId::UserDesktop).status, QEL_E_NOT_FOUND);
        EXPECT_EQ(entryOf(*table, SpecialFolderId::UserDesktop), L"");
    }
    // With descriptions present, their relative paths take the place of the fixed AppData\Roaming
    // and AppData\Local.
    setDescription(kRoamingGuid, L"Custom\\Roaming");
    setDescription(kLocalGuid, L"Custom\\Local");
    {
        SCOPED_TRACE("the descriptions' relative paths");
        // Built anew, since the first table's entries are filled and would keep the fixed paths.
        auto table = built();
        EXPECT_EQ(folderOf(*table, SpecialFolderId::RoamingAppData).text,
                  L"C:\\Users\\ann\\Custom\\Roaming");
        EXPECT_EQ(folderOf(*table, SpecialFolderId::LocalAppData).text,
                  L"C:\\Users\\ann\\Custom\\Local");
    }
    setVariable(L"APPDATA", L"C:\\from\\variable");
    // The value now exists in all four places but is empty in each. The variable then wins even
    // over the Custom\Roaming description, which is still in place.
    setUserShellFolder(L"AppData", L"");
    setShellFolder(HKEY_CURRENT_USER, L"AppData", L"");
    setMachineShellFolder(L"AppData", L"");
    setShellFolder(HKEY_LOCAL_MACHINE, L"AppData", L"");
    {
        SCOPED_TRACE("a value that is empty everywhere: the variable");
        auto table = built();
        EXPECT_EQ(folderOf(*table, SpecialFolderId::RoamingAppData).text, L"C:\\from\\variable");
    }
}

// A relative value would be resolved against the host's current directory: the application-data
// folders take their variable instead, as when there is no value.
TEST_F(UserShellFoldersTest, ARelativeValueFallsBackToTheVariable)
{
    struct Row
    {
        const char* name;
        const wchar_t* valueName;
        const wchar_t* variable;
        SpecialFolderId id;
    };
    const Row rows[] = {
        {"roaming", L"AppData", L"APPDATA", SpecialFolderId::RoamingAppData},
        {"local", L"Local AppData", L"LOCALAPPDATA", SpecialFolderId::LocalAppData},
        {"common", L"Common AppData", L"ALLUSERSPROFILE", SpecialFolderId::CommonAppData},
    };
    setOwnProfile(L"C:\\Users\\ann");
    for (const Row& row : rows) {
        setUserShellFolder(row.valueName, L"relative\\folder");
        setVariable(row.variable, (L"C:\\from\\" + std::wstring(row.variable)).c_str());
    }
    auto table = built();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Answer answer = folderOf(*table, row.id);
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(narrow(answer.text), narrow(L"C:\\from\\" + std::wstring(row.variable)));
    }
}

TEST_F(UserShellFoldersTest, AValueEmptyEverywhereLeavesTheEntryEmpty)
{
    setUserShellFolder(L"Personal", L"");
    setShellFolder(HKEY_CURRENT_USER, L"Personal", L"");
    setMachineShellFolder(L"Personal", L"");
    setShellFolder(HKEY_LOCAL_MACHINE, L"Personal", L"");
    Answer answer = shellFolder(L"C:\\Users\\ann", L"Personal");
    // Status 0 does not promise text here: the lookup found values, but none with content, and
    // left the output alone. A caller must look at the text as well.
    EXPECT_EQ(answer.status, 0) << "the values exist";
    EXPECT_EQ(answer.text, L"untouched");
    setOwnProfile(L"C:\\Users\\ann");
    auto table = built();
    // Documents get no help from the profile path, so the entry stays empty although a profile is
    // set.
    EXPECT_EQ(folderOf(*table, SpecialFolderId::UserDocuments).status, QEL_E_PATH_NOT_FOUND);
}

TEST_F(UserShellFoldersTest, ARequestAnswersWithTheLastRowTheFillTried)
{
    setOwnProfile(L"C:\\Users\\ann");
    // The drive and 300 letters make 303 characters, more than the 258 an entry takes, so this row
    // fails in every fill of this test.
    setUserShellFolder(L"Local AppData", L"C:\\" + std::wstring(300, L'l'));
    auto table = built();
    EXPECT_EQ(folderEntryLength(*table, SpecialFolderId::UserDesktop), 0u);
    EXPECT_EQ(folderEntryLength(*table, SpecialFolderId::LocalAppData), 0u);

    setUserShellFolder(L"Desktop", L"C:\\Users\\ann\\Desktop");
    wchar_t array[kFolderEntryUnits];
    CharBuffer buffer = {0, kFolderEntryUnits, array};
    // An arbitrary start value. It tells two causes of the same status apart: a caller's buffer
    // that is too small would overwrite it with the size needed.
    size_t needed = 12345;
    EXPECT_EQ(copySpecialFolder(*table, SpecialFolderId::UserDesktop, buffer, needed),
              QEL_E_INSUFFICIENT_BUFFER)
        << "the fill's last row, local application data, was too long for its entry";
    EXPECT_EQ(needed, 12345u) << "the caller's buffer was large enough";
    // The request reported a failure although its own folder was filled on the way, so the status
    // alone does not describe the entry.
    EXPECT_EQ(entryOf(*table, SpecialFolderId::UserDesktop), L"C:\\Users\\ann\\Desktop");
    // getSpecialFolder takes that status for its own buffer and asks once more, which now
    // finds the entry filled.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, userKey(L"User Shell Folders").c_str(), L"Desktop");
    // The desktop value was removed before this build, so the entry starts out empty and the
    // request has to fill it; otherwise there would be nothing to retry.
    auto other = built();
    setUserShellFolder(L"Desktop", L"C:\\Users\\ann\\Desktop");
    Answer retried = folderOf(*other, SpecialFolderId::UserDesktop);
    EXPECT_EQ(retried.status, 0);
    EXPECT_EQ(retried.text, L"C:\\Users\\ann\\Desktop");
}

// A per-user folder is tried on its own at its first request: another one's value at that time
// is not what it keeps.
TEST_F(UserShellFoldersTest, APerUserFolderIsTriedAtItsOwnFirstRequest)
{
    setUserShellFolder(L"Local AppData", L"C:\\Users\\ann\\Local");
    setUserShellFolder(L"Desktop", L"C:\\first");
    auto table = freshTable();
    Answer local = folderOf(*table, SpecialFolderId::LocalAppData);
    EXPECT_EQ(local.status, 0);
    EXPECT_EQ(local.text, L"C:\\Users\\ann\\Local");
    setUserShellFolder(L"Desktop", L"C:\\second");
    EXPECT_EQ(folderOf(*table, SpecialFolderId::UserDesktop).text, L"C:\\second");
    setUserShellFolder(L"Desktop", L"C:\\third");
    EXPECT_EQ(folderOf(*table, SpecialFolderId::UserDesktop).text, L"C:\\second");
}

TEST_F(UserShellFoldersTest, AFilledEntryNeverChanges)
{
    setUserShellFolder(L"Desktop", L"C:\\first");
    auto table = built();
    EXPECT_EQ(folderOf(*table, SpecialFolderId::UserDesktop).text, L"C:\\first");
    setUserShellFolder(L"Desktop", L"C:\\second");
    // A fill run directly must skip entries that have text. Callers may therefore read a filled
    // entry without expecting it to change under them.
    EXPECT_EQ(fillUserFolders(*table, false), 0);
    EXPECT_EQ(folderOf(*table, SpecialFolderId::UserDesktop).text, L"C:\\first");
}

// True as the second argument tells the fill to leave userLock alone. This thread holds the lock,
// so an attempt to take it would wait forever, which the watchdog is there to end.
TEST_F(UserShellFoldersTest, TheBuildsFillTakesNoPerUserLock)
{
    setUserShellFolder(L"Desktop", L"C:\\built");
    auto table = freshTable();
    test::Watchdog watchdog("a fill with the lock held", 60000);
    // The build holds its own lock; the per-user lock is not re-entrant.
    table->userLock.acquire();
    // The table has not been built: the fill alone must produce the desktop entry.
    EXPECT_EQ(fillUserFolders(*table, true), 0);
    table->userLock.release();
    EXPECT_EQ(entryOf(*table, SpecialFolderId::UserDesktop), L"C:\\built");
}

// Without a profile path from the profile list or USERPROFILE, the fallbacks have no base: the
// entries stay empty instead of holding relative paths, which the log binding would resolve
// against the host's current directory.
TEST_F(UserShellFoldersTest, NoPerUserEntryIsEverRelative)
{
    WideString out;
    ASSERT_EQ(out.assign(StringView(L"untouched")), 0);
    // Two different failures: application data has a fixed path but no profile to join it to,
    // while the desktop has no fallback at all. Neither touches the output.
    EXPECT_EQ(knownFolderFallback(out, StringView(L""), StringView(L"AppData")),
              QEL_E_PATH_NOT_FOUND);
    EXPECT_EQ(knownFolderFallback(out, StringView(L""), StringView(L"Desktop")), QEL_E_NOT_FOUND);
    EXPECT_EQ(textOf(out), L"untouched");

    setUserShellFolder(L"Desktop", L"relative\\desktop");
    // With no profile and no USERPROFILE the placeholder cannot be replaced, so the text still
    // starts with a percent sign and is not a full path.
    setUserShellFolder(L"Personal", L"%USERPROFILE%\\Documents");
    // A drive without a separator after the colon is relative to the current directory of that
    // drive.
    setUserShellFolder(L"Startup", L"C:startup");
    setVariable(L"LOCALAPPDATA", L"relative\\local");
    auto table = built();
    struct Row
    {
        const char* name;
        SpecialFolderId id;
    };
    const Row rows[] = {
        {"no base for the fixed path", SpecialFolderId::RoamingAppData},
        {"a relative variable", SpecialFolderId::LocalAppData},
        {"a relative registry value", SpecialFolderId::UserDesktop},
        {"an unreplaced placeholder", SpecialFolderId::UserDocuments},
        {"a drive-relative value", SpecialFolderId::UserStartup},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Answer answer = folderOf(*table, row.id);
        // The exact status is left open, since a request answers for the last row its fill tried,
        // which need not be the folder asked for.
        EXPECT_LT(answer.status, 0);
        EXPECT_EQ(narrow(entryOf(*table, row.id)), "");
    }
    EXPECT_EQ(folderOf(*table, SpecialFolderId::RoamingAppData).status, QEL_E_PATH_NOT_FOUND);
}

// The profile list names its keys by this text, so a difference would make the lookup of the
// user's profile path miss.
TEST_F(UserShellFoldersTest, SidTextAgreesWithTheSystem)
{
    SimpleWideString sid;
    ASSERT_EQ(currentUserSidText(sid), 0);
    EXPECT_EQ(textOf(sid), test::tokenUserSidText());
}

TEST(IsFullPath, Forms)
{
    struct Row
    {
        const wchar_t* path;
        bool full;
    };
    // A full path starts with a drive letter, a colon and a separator, or with two separators;
    // slashes count like backslashes. C: and C:x depend on the drive's current directory and \x on
    // the current drive, so they are not full.
    const Row rows[] = {
        {L"C:\\x", true}, {L"c:/x", true},     {L"\\\\srv\\share", true}, {L"//srv/s", true},
        {L"C:", false},   {L"C:x", false},     {L"\\x", false},           {L"x\\y", false},
        {L"", false},     {L"%A%\\x", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(narrow(row.path));
        EXPECT_EQ(isFullPath(StringView(row.path)), row.full);
    }
}

// A token user with 15 sub-authorities (the most a SID has): its TOKEN_USER needs 84 bytes,
// more than room for 11 sub-authorities. The system cannot give this process such a user, so
// this stand-in answers the TokenUser query through the executable's import slot, which the
// library calls through as well, with the system's size rules.
extern "C" void* __imp_ZwQueryInformationToken;
using QueryTokenFunction = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
QueryTokenFunction g_realQueryToken = nullptr;

// Must agree with the numbers longUserQuery writes: after S-1-5 come 21 and then 1 to 14, which
// makes 15.
constexpr wchar_t kLongSidText[] = L"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14";

// Follows the usual pattern of two calls: the needed size is reported in each case, a buffer that
// is too small gets a failure status, and a second call with enough room gets the data. Queries
// for other classes go to the real function.
LONG NTAPI longUserQuery(HANDLE token, ULONG infoClass, PVOID buffer, ULONG length,
                         PULONG returned)
{
    if (infoClass != nt::TokenUser)
        return g_realQueryToken(token, infoClass, buffer, length, returned);
    // Eight bytes of header and 15 values of four bytes make 68. With the 16 bytes of a 64-bit
    // TOKEN_USER that is 84, where 11 values would need 16 + 8 + 44 = 68.
    constexpr ULONG kSidBytesNeeded = 8 + 15 * 4;
    constexpr ULONG kNeeded = sizeof(TOKEN_USER) + kSidBytesNeeded;
    if (returned != nullptr)
        *returned = kNeeded;
    if (length < kNeeded)
        return static_cast<LONG>(0xC0000023);
    auto* user = static_cast<TOKEN_USER*>(buffer);
    // The SID lies directly behind the structure in the caller's buffer, and the structure points
    // at it, so both last as long as that buffer.
    auto* sid = reinterpret_cast<uint8_t*>(user + 1);
    const uint8_t head[8] = {1, 15, 0, 0, 0, 0, 0, 5};
    std::memcpy(sid, head, 8);
    const uint32_t subs[15] = {21, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    std::memcpy(sid + 8, subs, sizeof(subs));
    user->User.Sid = sid;
    user->User.Attributes = 0;
    return 0;
}

// Redirects the query for the whole process while it lives. It cannot be copied, because each
// copy's destructor would write the slot again.
class LongUserStandIn
{
public:
    LongUserStandIn()
    {
        // The old address has to be saved before the slot is overwritten; a query arriving in
        // between would otherwise have nothing to be passed on to.
        g_realQueryToken = reinterpret_cast<QueryTokenFunction>(__imp_ZwQueryInformationToken);
        test::setImportSlot(__imp_ZwQueryInformationToken,
                            reinterpret_cast<void*>(&longUserQuery));
    }
    ~LongUserStandIn()
    {
        test::setImportSlot(__imp_ZwQueryInformationToken,
                            reinterpret_cast<void*>(g_realQueryToken));
    }
    LongUserStandIn(const LongUserStandIn&) = delete;
    LongUserStandIn& operator=(const LongUserStandIn&) = delete;
};

TEST_F(UserShellFoldersTest, AUserSidWithMoreThanElevenSubAuthoritiesKeepsItsProfile)
{
    setProfile(kLongSidText, L"C:\\Users\\long");
    setUserShellFolder(L"AppData", L"%USERPROFILE%\\AppData\\Roaming");
    // Placed after the registry values are written and destroyed at the end of the test body, so
    // the fixture's TearDown runs with the real function again.
    LongUserStandIn standIn;
    SimpleWideString sid;
    ASSERT_EQ(currentUserSidText(sid), 0);
    EXPECT_EQ(textOf(sid), kLongSidText);
    WideString profile;
    ASSERT_EQ(currentUserProfilePath(profile), 0);
    EXPECT_EQ(textOf(profile), L"C:\\Users\\long");
    auto table = built();
    EXPECT_EQ(folderOf(*table, SpecialFolderId::RoamingAppData).text,
              L"C:\\Users\\long\\AppData\\Roaming");
}

// Per-user fill and readers: a reader never copies an entry another thread is still writing.
class FillRaceTest : public UserShellFoldersTest
{
protected:
    // A built table whose only empty per-user entry is local application data, which the
    // registry then names (a path of the longest length an entry takes).
    std::unique_ptr<SpecialFolderTable> tableAwaitingLocalAppData()
    {
        // Names the other per-user folders, so that their entries are filled by the build and a
        // later fill has just one row left to try.
        const std::pair<const wchar_t*, const wchar_t*> values[] = {
            {L"Common Startup", L"C:\\s1"}, {L"Startup", L"C:\\s2"},
            {L"Common Documents", L"C:\\s3"}, {L"Personal", L"C:\\s4"},
            {L"Desktop", L"C:\\s5"},        {L"Common AppData", L"C:\\s6"},
            {L"AppData", L"C:\\s7"},
        };
        for (const auto& value : values)
            setUserShellFolder(value.first, value.second);
        // An earlier round of the same test has left this value behind, and the build would fill
        // the entry from it. No profile path or variable is planted either, so the fallbacks
        // cannot fill it.
        RegDeleteKeyValueW(HKEY_CURRENT_USER, userKey(L"User Shell Folders").c_str(),
                           L"Local AppData");
        auto table = built();
        EXPECT_EQ(folderEntryLength(*table, SpecialFolderId::LocalAppData), 0u);
        // Written after the build, so the first request has to do the fill.
        setUserShellFolder(L"Local AppData", m_local);
        return table;
    }

    // 3 + 255 = 258 characters, the limit of an entry; a long text gives a partial copy the best
    // chance to be noticed.
    const std::wstring m_local = L"C:\\" + std::wstring(255, L'L');
};

struct ReaderResult
{
    // Starts as a failure, so a reader that never stored its answer cannot pass for a successful
    // one.
    QelStatus status = QEL_E_UNEXPECTED;
    std::wstring text;
};

// The context points to the table and the result, which belong to the creating thread. They must
// stay alive until that thread has seen this one end.
DWORD WINAPI readLocalAppData(void* context)
{
    auto* args = static_cast<std::pair<SpecialFolderTable*, ReaderResult*>*>(context);
    Answer answer = folderOf(*args->first, SpecialFolderId::LocalAppData);
    args->second->status = answer.status;
    args->second->text = answer.text;
    return 0;
}

TEST_F(FillRaceTest, AReaderWaitsForAnEntryThatIsStillBeingWritten)
{
    auto table = tableAwaitingLocalAppData();
    // This thread plays a fill that has written half of the entry's text.
    table->userLock.acquire();
    FolderEntry& entry = table->entries[static_cast<int32_t>(SpecialFolderId::LocalAppData)];
    std::memcpy(entry.text, m_local.c_str(), 100 * sizeof(wchar_t));

    ReaderResult result;
    std::pair<SpecialFolderTable*, ReaderResult*> args(table.get(), &result);
    test::JoiningThread reader([&] { (void)readLocalAppData(&args); });
    ASSERT_TRUE(reader.started());
    // A reader that trusted the unpublished text would be done long before this.
    EXPECT_EQ(WaitForSingleObject(reader.handle(), 500), static_cast<DWORD>(WAIT_TIMEOUT))
        << "returned " << result.status << " with " << result.text.size() << " units";

    // Whatever the store says, the lock is let go, so the reader ends before the test does.
    EXPECT_EQ(storeFolderEntry(*table, SpecialFolderId::LocalAppData, StringView(m_local.c_str())),
              0);
    table->userLock.release();
    reader.join();
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.text == m_local) << result.text.size() << " units";
}

TEST_F(FillRaceTest, ReadersRacingTheFillSeeTheWholePathOrNothing)
{
    test::Watchdog watchdog("the per-user fill race", 120000);
    constexpr int kRounds = 30;
    constexpr int kReaders = 3;
    for (int round = 0; round < kRounds; ++round) {
        auto table = tableAwaitingLocalAppData();
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<ReaderResult> results(kReaders);
        std::vector<test::JoiningThread> readers;
        for (int i = 0; i < kReaders; ++i) {
            readers.emplace_back([&, i] {
                ready.fetch_add(1);
                while (!go.load())
                    std::this_thread::yield();
                // Until one of them has filled it, each reader finds the entry empty and fills.
                for (;;) {
                    Answer answer = folderOf(*table, SpecialFolderId::LocalAppData);
                    if (answer.status != QEL_E_PATH_NOT_FOUND || !answer.text.empty()) {
                        results[i] = {answer.status, answer.text};
                        return;
                    }
                }
            });
        }
        while (ready.load() < kReaders)
            std::this_thread::yield();
        go.store(true);
        for (test::JoiningThread& reader : readers)
            reader.join();
        for (int i = 0; i < kReaders; ++i) {
            SCOPED_TRACE(testing::Message() << "round " << round << " reader " << i);
            EXPECT_EQ(results[i].status, 0);
            EXPECT_TRUE(results[i].text == m_local) << results[i].text.size() << " units";
        }
        if (HasFailure())
            break;
    }
}

// Seeded random "SystemPartition" values against an inaccessible page, and random shell folder
// values, profile paths and variables through whole fills: nothing reads past its input, and
// every entry is empty or a full path the entry can hold.
void fuzzSystemPartition(test::FuzzRun& run)
{
    ASSERT_TRUE(run.ready());
    test::GuardedText guarded;
    ASSERT_TRUE(guarded.ready());
    test::FuzzRandom random(run.seed());
    test::Watchdog watchdog("the system partition fuzz loop", 120000);
    const std::wstring alphabet = L"\\\\\\??DGLOBAL:Device\\Volume{}Cz.";
    for (uint32_t round = 0; round < run.cases(); ++round) {
        std::wstring text = test::randomText(random, alphabet, 60);
        const wchar_t* placed = guarded.place(text);
        WideString drive;
        QelStatus status =
            systemPartitionDrive(StringView(placed, static_cast<int64_t>(text.size())), drive);
        if (status >= 0) {
            ASSERT_EQ(drive.length(), 2u) << run.describe(round);
            ASSERT_EQ(drive[1], L':') << run.describe(round);
        }
    }
}

TEST(FolderFuzz, SystemPartitionValuesShortPass)
{
    test::FuzzRun run = test::FuzzRun::fixed(1, 1000);
    fuzzSystemPartition(run);
}

TEST(FolderFuzz, DISABLED_SystemPartitionValues)
{
    test::FuzzRun run = test::FuzzRun::fromEnvironment(GetTickCount64(), 20000);
    fuzzSystemPartition(run);
}

class FolderFillFuzz : public UserShellFoldersTest
{
protected:
    void fuzzFills(test::FuzzRun& run)
    {
        ASSERT_TRUE(run.ready());
        test::FuzzRandom random(run.seed());
        test::Watchdog watchdog("the fill fuzz loop", 300000);
        const std::wstring alphabet = L"%%%USERPROFILE%QEL_F\\\\C:aZ. ";
        const wchar_t* names[] = {L"Common Startup", L"Startup",        L"Common Documents",
                                  L"Personal",       L"Desktop",        L"Common AppData",
                                  L"AppData",        L"Local AppData"};
        for (uint32_t round = 0; round < run.cases(); ++round) {
            for (const wchar_t* name : names) {
                if (random.below(3) == 0)
                    RegDeleteKeyValueW(HKEY_CURRENT_USER, userKey(L"User Shell Folders").c_str(),
                                       name);
                else
                    setUserShellFolder(name, test::randomText(random, alphabet,
                                                              random.below(4) == 0 ? 400 : 30));
            }
            setOwnProfile(test::randomText(random, alphabet, 30));
            std::wstring variable =
                test::randomText(random, alphabet, random.below(4) == 0 ? 300 : 20);
            ScopedVariable f(L"QEL_F", variable);
            ScopedVariable appData(L"APPDATA", test::randomText(random, alphabet, 20));
            auto table = built();
            for (int32_t id = 0; id < kSpecialFolderCount; ++id) {
                auto folder = static_cast<SpecialFolderId>(id);
                if (!isPerUserFolder(folder))
                    continue;
                std::wstring text = entryOf(*table, folder);
                ASSERT_LE(text.size(), kFolderEntryMaxLength) << run.describe(round);
                ASSERT_TRUE(text.empty() || isFullPath(StringView(text.c_str())))
                    << run.describe(round) << ": " << narrow(text);
            }
        }
    }
};

TEST_F(FolderFillFuzz, ShellFolderValuesProfilesAndVariablesShortPass)
{
    test::FuzzRun run = test::FuzzRun::fixed(1, 20);
    fuzzFills(run);
}

TEST_F(FolderFillFuzz, DISABLED_ShellFolderValuesProfilesAndVariables)
{
    test::FuzzRun run = test::FuzzRun::fromEnvironment(GetTickCount64(), 1000);
    fuzzFills(run);
}

} // namespace
} // namespace qel
