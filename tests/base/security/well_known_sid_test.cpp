#include "base/security/well_known_sid.h"

#include "base/native/native_runtime.h"
#include "base/text/wide_string.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

namespace qel {
namespace {

// The two text helpers return different marker strings on failure, so a SID that both sides refuse
// still compares unequal instead of passing.
std::wstring oracleText(PSID sid)
{
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return L"<ConvertSidToStringSidW failed>";
    // The text is copied first because the system allocates it and LocalFree ends its life.
    std::wstring result(text);
    LocalFree(text);
    return result;
}

std::wstring ourText(PSID sid)
{
    WideStringLarge text;
    TextSink sink = text.sink();
    if (sidToString(sid, sink) < 0)
        return L"<sidToString failed>";
    EXPECT_EQ(text.length(), std::wcslen(text.text()));
    return text.text();
}

// Drops each wide character to one byte, which loses nothing here because SID text and the failure
// markers are plain ASCII.
std::string narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// SID bytes laid out by hand (Wine's InitializeSid refuses 15 sub-authorities, which Windows
// allows); the system then judges and formats them.
struct OracleSid
{
    // Points into bytes, so it stays valid only while that vector lives and is not reallocated.
    PSID sid = nullptr;
    std::vector<uint8_t> bytes;

    OracleSid(const uint8_t authority[6], const std::vector<uint32_t>& subs)
    {
        // A SID is an 8-byte header plus 4 bytes per sub-authority, so fifteen of them take 68
        // bytes.
        bytes.resize(8 + 4 * subs.size());
        bytes[0] = 1;
        bytes[1] = static_cast<uint8_t>(subs.size());
        std::memcpy(&bytes[2], authority, 6);
        // With no sub-authorities the vector ends at index 8, so there is no element to take the
        // address of.
        if (!subs.empty())
            std::memcpy(&bytes[8], subs.data(), 4 * subs.size());
        sid = bytes.data();
        EXPECT_TRUE(IsValidSid(sid));
    }
};

class WellKnownSidTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_GE(initNativeRuntime(), 0); }
};

// Every defined number of the table, with its text form taken from the table itself.
struct TableRow
{
    WellKnownSid number;
    const wchar_t* text;
};

// Number 21 has no row and is tested as undefined below. The last component is not a plain offset
// either: 34 ends in 552 but 35 in 554.
const TableRow kTableRows[] = {
    {0, L"S-1-0-0"},       {1, L"S-1-1-0"},       {2, L"S-1-2-0"},       {3, L"S-1-3-0"},
    {4, L"S-1-3-1"},       {5, L"S-1-3-2"},       {6, L"S-1-3-3"},       {7, L"S-1-5"},
    {8, L"S-1-5-1"},       {9, L"S-1-5-2"},       {10, L"S-1-5-3"},      {11, L"S-1-5-4"},
    {12, L"S-1-5-6"},      {13, L"S-1-5-7"},      {14, L"S-1-5-8"},      {15, L"S-1-5-9"},
    {16, L"S-1-5-10"},     {17, L"S-1-5-11"},     {18, L"S-1-5-12"},     {19, L"S-1-5-13"},
    {20, L"S-1-5-14"},     {22, L"S-1-5-18"},     {23, L"S-1-5-19"},     {24, L"S-1-5-20"},
    {25, L"S-1-5-32"},     {26, L"S-1-5-32-544"}, {27, L"S-1-5-32-545"}, {28, L"S-1-5-32-546"},
    {29, L"S-1-5-32-547"}, {30, L"S-1-5-32-548"}, {31, L"S-1-5-32-549"}, {32, L"S-1-5-32-550"},
    {33, L"S-1-5-32-551"}, {34, L"S-1-5-32-552"}, {35, L"S-1-5-32-554"}, {36, L"S-1-5-32-555"},
    {37, L"S-1-5-32-556"}, {38, L"S-1-5-32-500"}, {39, L"S-1-5-32-501"}, {40, L"S-1-5-32-502"},
    {41, L"S-1-5-32-512"}, {42, L"S-1-5-32-513"}, {43, L"S-1-5-32-514"}, {44, L"S-1-5-32-515"},
    {45, L"S-1-5-32-516"}, {46, L"S-1-5-32-517"}, {47, L"S-1-5-32-518"}, {48, L"S-1-5-32-519"},
    {49, L"S-1-5-32-520"},
};

TEST_F(WellKnownSidTest, EveryTableSidMatchesTheSystemTextAndClassifiesBack)
{
    for (const TableRow& row : kTableRows) {
        SCOPED_TRACE(row.number);
        SidBuffer sid;
        ASSERT_EQ(sidFromWellKnown(row.number, sid), 0);
        EXPECT_EQ(oracleText(sid.sid()), row.text);
        EXPECT_EQ(ourText(sid.sid()), oracleText(sid.sid()));
        WellKnownSid number = kSidNone;
        // Row 26 must come back as 26, while row 38, S-1-5-32-500, must come back as kSidOther
        // although sidFromWellKnown can build it.
        ASSERT_EQ(classifySid(number, sid.sid()), 0);
        // The numbers 38 to 49 are never a classification result.
        EXPECT_EQ(number, row.number < 38 ? row.number : kSidOther);
    }
}

TEST_F(WellKnownSidTest, UndefinedNumbersAreNotImplemented)
{
    // Covers a negative value, the gap at 21, and 50, the first number past the table.
    for (WellKnownSid number : {-1, 21, 50, 55, 60, 61, 65, 1000}) {
        SCOPED_TRACE(number);
        SidBuffer sid;
        EXPECT_EQ(sidFromWellKnown(number, sid), QEL_E_NOT_IMPLEMENTED);
    }
}

TEST_F(WellKnownSidTest, TokenSidsMatchTheSystemsTokenQuery)
{
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // The query writes the structure and the SID it points to into the same buffer, so both arrays
    // must outlive userSid and ownerSid. The largest SID is 68 bytes, so 256 leaves ample room.
    alignas(8) uint8_t user[256];
    alignas(8) uint8_t owner[256];
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof(user), &size));
    ASSERT_TRUE(GetTokenInformation(token, TokenOwner, owner, sizeof(owner), &size));
    CloseHandle(token);
    PSID userSid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
    PSID ownerSid = reinterpret_cast<TOKEN_OWNER*>(owner)->Owner;

    SidBuffer sid;
    ASSERT_EQ(sidFromWellKnown(kSidTokenUser, sid), 0);
    EXPECT_EQ(oracleText(sid.sid()), oracleText(userSid));
    WellKnownSid number = kSidNone;
    ASSERT_EQ(classifySid(number, sid.sid()), 0);
    // A well-known owner (such as the administrators group) keeps its table number.
    EXPECT_EQ(number, kSidTokenUser);

    // Only the text is compared, since the class of the owner depends on the account running the
    // test.
    ASSERT_EQ(sidFromWellKnown(kSidTokenOwner, sid), 0);
    EXPECT_EQ(oracleText(sid.sid()), oracleText(ownerSid));
}

TEST_F(WellKnownSidTest, ThreadWithoutTokenGivesTheMappedNoTokenStatus)
{
    SidBuffer sid;
    // STATUS_NO_TOKEN has the Win32 equivalent 1008, which is carried as it is.
    EXPECT_EQ(static_cast<uint32_t>(sidFromWellKnown(kSidThreadUser, sid)), 0xC00703F0u);
}

struct OtherSidRow
{
    const char* name;
    uint8_t authority[6];
    std::vector<uint32_t> subs;
    WellKnownSid expected;
};

TEST_F(WellKnownSidTest, OtherSidsMatchTheSystemTextAndAreOther)
{
    // Values run from 4294967280 to 4294967294, ten digits each, giving a 170-character string
    // that also exposes signed formatting.
    std::vector<uint32_t> fifteen;
    for (uint32_t i = 0; i < 15; ++i)
        fifteen.push_back(0xFFFFFFF0u + i);
    // Extra sub-authorities are judged differently by authority: {0, 0} under authority 0 still
    // yields 0, but {0, 1} under authority 1 yields kSidOther. Authority 0x7FFFFFFF stays below
    // the range where Wine's text differs, so these rows can be compared on either system.
    const OtherSidRow rows[] = {
        {"no sub-authority, authority 1", {0, 0, 0, 0, 0, 1}, {}, kSidOther},
        {"null authority with two", {0, 0, 0, 0, 0, 0}, {0, 0}, 0},
        {"mandatory low label", {0, 0, 0, 0, 0, 16}, {0x1000}, kSidOther},
        {"domain user", {0, 0, 0, 0, 0, 5}, {21, 1, 2, 3, 1013}, kSidOther},
        {"skipped 553", {0, 0, 0, 0, 0, 5}, {32, 553}, kSidOther},
        {"skipped 5", {0, 0, 0, 0, 0, 5}, {5}, kSidOther},
        {"builtin 500 is outside the classification", {0, 0, 0, 0, 0, 5}, {32, 500}, kSidOther},
        {"fifteen sub-authorities", {0, 0, 0, 0, 0, 5}, fifteen, kSidOther},
        {"authority 0x7FFFFFFF", {0, 0, 0x7F, 0xFF, 0xFF, 0xFF}, {1, 2}, kSidOther},
        {"world with extra sub-authority", {0, 0, 0, 0, 0, 1}, {0, 1}, kSidOther},
    };
    for (const OtherSidRow& row : rows) {
        SCOPED_TRACE(row.name);
        OracleSid sid(row.authority, row.subs);
        EXPECT_EQ(narrow(ourText(sid.sid)), narrow(oracleText(sid.sid)));
        WellKnownSid number = kSidNone;
        ASSERT_EQ(classifySid(number, sid.sid), 0);
        EXPECT_EQ(number, row.expected);
    }
    // Tries each permitted count, including none. The sub-authorities are distinct and soon fill
    // both 16-bit halves, so a swapped or truncated one shows: a count of 2 gives S-1-5-7-65544.
    for (uint32_t count = 0; count <= 15; ++count) {
        SCOPED_TRACE(testing::Message() << count << " sub-authorities");
        const uint8_t authority[6] = {0, 0, 0, 0, 0, 5};
        std::vector<uint32_t> subs;
        for (uint32_t i = 0; i < count; ++i)
            subs.push_back(i * 0x10001u + 7);
        OracleSid sid(authority, subs);
        EXPECT_EQ(narrow(ourText(sid.sid)), narrow(oracleText(sid.sid)));
    }
}

bool runningOnWine()
{
    // Wine's ntdll exports this function and the Windows one does not. The module is loaded in
    // every process, so the handle needs no release.
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

struct LargeAuthorityRow
{
    const char* name;
    uint8_t authority[6];
    std::vector<uint32_t> subs;
    const char* text;
};

// The documented text form: decimal below 2^32, otherwise "0x" and twelve hexadecimal digits.
TEST_F(WellKnownSidTest, LargeAuthoritiesFollowTheDocumentedForm)
{
    const LargeAuthorityRow rows[] = {
        {"authority of 32 bits", {0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {1, 2}, "S-1-4294967295-1-2"},
        {"large authority ending in 5",
         {0x12, 0x34, 0x56, 0x78, 0x9A, 0x05},
         {18},
         "S-1-0x123456789A05-18"},
        {"large authority, top byte only", {0x01, 0, 0, 0, 0, 0}, {7}, "S-1-0x010000000000-7"},
        {"authority of 2^32", {0, 0x01, 0, 0, 0, 0}, {1}, "S-1-0x000100000000-1"},
        {"authority just below 2^40", {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}, "S-1-0x00FFFFFFFFFF"},
    };
    for (const LargeAuthorityRow& row : rows) {
        SCOPED_TRACE(row.name);
        OracleSid sid(row.authority, row.subs);
        EXPECT_EQ(narrow(ourText(sid.sid)), row.text);
        WellKnownSid number = kSidNone;
        ASSERT_EQ(classifySid(number, sid.sid), 0);
        EXPECT_EQ(number, kSidOther) << "a large authority is never a well-known one";
        if (!runningOnWine()) {
            EXPECT_EQ(narrow(ourText(sid.sid)), narrow(oracleText(sid.sid)));
        }
    }
    if (runningOnWine())
        GTEST_SKIP() << "Wine's ConvertSidToStringSidW prints authorities above 2^31 as signed "
                        "numbers and refuses those of 2^32 and above; checked against the "
                        "documented form only";
}

TEST_F(WellKnownSidTest, InvalidSidsAreRejected)
{
    // Apart from the revision this is S-1-5-1, table number 8, so a rejection can only come from
    // the revision check.
    uint8_t bad[kSidBytes] = {2, 1, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0}; // revision 2
    WellKnownSid number = kSidNone;
    EXPECT_EQ(classifySid(number, bad), QEL_E_INVALID_ARGUMENT);
    EXPECT_EQ(classifySid(number, nullptr), QEL_E_INVALID_ARGUMENT);
    wchar_t text[kSidTextCapacity];
    size_t length = 0;
    // Unlike sidToString, formatSid takes a plain character array and reports the length
    // separately, so its rejection is tested on its own.
    EXPECT_EQ(formatSid(bad, text, length), QEL_E_INVALID_ARGUMENT);
    SidBuffer copy;
    EXPECT_EQ(copySid(copy, bad), QEL_E_INVALID_ARGUMENT);
}

} // namespace
} // namespace qel
