/*
 * Checks the two steps that turn raw "ExePath" text into the dashboard's document: pathFromExePath
 * trims the text to a path, and formatInstalledDocument escapes that path into a fixed JSON
 * template. The table tests run trimming and escaping separately through small wrappers that
 * return plain strings, and one test compares a whole document with a hand-written copy. The fuzz
 * tests chain both steps on random text and parse the result back, so they rely on a JSON reader
 * rather than on the template's exact spacing.
 */
#include "plugin/vpn_document.h"

#include "support/hostile_input.h"
#include "support/json_text.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <optional>
#include <string>

namespace qel {
namespace {

using test::JsonReader;
using test::narrow;
using test::textOf;

// The document as the dashboard expects it, written out by hand around an escaped path.
std::wstring documentAround(const std::wstring& escapedPath)
{
    // The path goes in as given, so callers must pass it already escaped. The spacing matters,
    // because the result is compared with the formatter's output unit by unit.
    return L"{ \"version\" : \"0\", \"local_data\" : {  \"guiPath\" : \"" + escapedPath +
           L"\" }, \"components\" : {  \"global\" : {   \"static_data\" : {    \"state\" : "
           L"\"100\"   }  } }}";
}

std::wstring escaped(const std::wstring& text)
{
    // The length is passed explicitly, so a NUL inside the text reaches the escaper instead of
    // ending the input.
    WideString out;
    EXPECT_EQ(appendJsonEscaped(StringView(text.data(), static_cast<int64_t>(text.size())), out),
              0);
    return textOf(out);
}

std::wstring unquoted(const std::wstring& text)
{
    StringView view =
        pathFromExePath(StringView(text.data(), static_cast<int64_t>(text.size())));
    // Copied by length, so a NUL wrongly left in the path makes the comparison fail instead of
    // cutting the text short.
    return std::wstring(view.data(), view.length());
}

TEST(VpnDocument, AQuotedTextLosesEveryQuoteAtBothEndsAndAHalfQuotedOneStays)
{
    struct Case
    {
        const wchar_t* text;
        const wchar_t* expected;
    };
    // Quotes go only when both ends have one, and the counts may differ: two in front and three
    // behind all go. A quote in the middle stays, and an outer space means the text does not count
    // as quoted.
    const Case cases[] = {
        {L"", L""},
        {L"\"", L""},
        {L"\"\"\"", L""},
        {L"\"C:\\A\\b.exe\"", L"C:\\A\\b.exe"},
        {L"\"\"C:\\A\\b.exe\"\"\"", L"C:\\A\\b.exe"},
        {L"\"a\"b\"", L"a\"b"},
        {L"\"C:\\A\\b.exe", L"\"C:\\A\\b.exe"},
        {L"C:\\A\\b.exe\"", L"C:\\A\\b.exe\""},
        {L"C:\\A\\b.exe", L"C:\\A\\b.exe"},
        {L" \"C:\\A\\b.exe\" ", L" \"C:\\A\\b.exe\" "},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(narrow(row.text));
        EXPECT_EQ(unquoted(row.text), row.expected);
    }
}

// Registry text may hold NULs (padding, or data written past the string): the path is what the
// existence test sees, the text before the first one.
TEST(VpnDocument, ATextEndsAtItsFirstNulBeforeItsQuotesAreLookedAt)
{
    using namespace std::string_literals;
    struct Case
    {
        std::wstring text;
        std::wstring expected;
    };
    // The s suffix keeps the NULs, which a plain literal converted to a string would lose along
    // with what follows. Cutting comes first: a closing quote behind a NUL is gone, so the opening
    // one stays as half-quoted, while a lone quote left by the cut becomes empty.
    const Case cases[] = {
        {L"C:\\A\\b.exe\0garbage"s, L"C:\\A\\b.exe"},
        {L"C:\\A\\b.exe\0\0\0"s, L"C:\\A\\b.exe"},
        {L"\"C:\\A\\b.exe\"\0\0"s, L"C:\\A\\b.exe"},
        {L"\"C:\\A\\b.exe\0\""s, L"\"C:\\A\\b.exe"},
        {L"\0C:\\A\\b.exe"s, L""},
        {L"\"\0\""s, L""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(narrow(row.text));
        EXPECT_EQ(unquoted(row.text), row.expected);
    }
}

TEST(VpnDocument, EscapingDoublesBackslashesAndEscapesWhatJsonRequires)
{
    struct Case
    {
        const char* name;
        std::wstring text;
        std::wstring expected;
    };
    // Surrogates are judged in pairs from left to right. In D800 D800 DC00 the first unit has no
    // low half after it and is escaped, while the second pairs with DC00 and stays; in DC00 D800
    // neither pairs, so both are escaped. Control characters take the four-digit lowercase form,
    // even tab and newline.
    const Case cases[] = {
        {"ordinary path", L"C:\\Program Files\\Tv\\gui.exe", L"C:\\\\Program Files\\\\Tv\\\\gui.exe"},
        {"no backslash", L"gui.exe", L"gui.exe"},
        {"empty", L"", L""},
        {"double quote", L"a\"b", L"a\\\"b"},
        {"backslash before quote", L"a\\\"", L"a\\\\\\\""},
        {"tab and newline", L"a\tb\nc", L"a\\u0009b\\u000ac"},
        {"first and last control", std::wstring(L"\x01\x1f"), L"\\u0001\\u001f"},
        {"embedded NUL", std::wstring(L"a\0b", 3), L"a\\u0000b"},
        {"space, DEL and slash stay", L" \x7f/", L" \x7f/"},
        {"letters beyond ASCII stay", L"C:\\Pr\x00f8gram\\\x65e5.exe", L"C:\\\\Pr\x00f8gram\\\\\x65e5.exe"},
        {"surrogate pair stays", L"\xd83d\xde00", L"\xd83d\xde00"},
        {"lone high surrogate", L"a\xd800", L"a\\ud800"},
        {"lone low surrogate", L"\xdc00z", L"\\udc00z"},
        {"high high low", L"\xd800\xd800\xdc00", L"\\ud800\xd800\xdc00"},
        {"low high", L"\xdc00\xd800", L"\\udc00\\ud800"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(escaped(row.text), row.expected);
    }
}

TEST(VpnDocument, TheDocumentIsTheTemplateAroundTheEscapedPath)
{
    WideString document;
    ASSERT_EQ(formatInstalledDocument(StringView(L"C:\\Program Files\\Tv\\gui.exe"), document), 0);
    EXPECT_EQ(textOf(document), documentAround(L"C:\\\\Program Files\\\\Tv\\\\gui.exe"));

    // Longer than the formatter's first attempt of 512 units: still whole.
    const std::wstring longPath = L"C:\\" + std::wstring(300, L'p') + L"\\" +
                                  std::wstring(300, L'q') + L"\\gui.exe";
    // This path has 612 units before escaping. The document object still holds the first result,
    // so the call must replace its content, not append to it.
    ASSERT_EQ(formatInstalledDocument(StringView(longPath.c_str()), document), 0);
    EXPECT_EQ(textOf(document), documentAround(L"C:\\\\" + std::wstring(300, L'p') + L"\\\\" +
                                               std::wstring(300, L'q') + L"\\\\gui.exe"));
}

// Registry text is hostile: whatever "ExePath" holds, the document is valid JSON and carries the
// path exactly.
void fuzzDocuments(test::FuzzRun& run)
{
    ASSERT_TRUE(run.ready());
    test::FuzzRandom random(run.seed());
    test::CaseWatchdog watchdog(10000);
    constexpr size_t kMaxUnits = 1500;
    test::GuardedBytes area(kMaxUnits * sizeof(wchar_t));
    // Weighted towards units that need a decision: quotes, backslashes, control characters, NUL
    // and the first and last unit of each surrogate range.
    const wchar_t alphabet[] = {L'"',  L'\\', L' ',   L'C',   L':',   L'a',  L'.',
                                L'\t', L'\n',  0x01,   0x1F,   0x7F,   0xD800, 0xDBFF,
                                0xDC00, 0xDFFF, 0x00E9, L'/',   0x2028, 0xFFFF, 0};
    for (uint32_t n = 0; n < run.cases(); ++n) {
        const char* description = run.describe(n);
        watchdog.begin(description);
        // Mostly short texts of 0 to 39 units; the occasional long ones reach 1500, which is also
        // what the guarded area has room for.
        const size_t length = random.oneIn(8) ? random.below(kMaxUnits + 1) : random.below(40);
        std::wstring text;
        for (size_t k = 0; k < length; ++k)
            text += random.oneIn(4) ? static_cast<wchar_t>(random.below(0x10000))
                                    : alphabet[random.below(std::size(alphabet))];
        const wchar_t* placed = area.placeUnits(text.data(), text.size());
        // The trimmed path is also the expected value below, so this loop proves the escaping and
        // the template, while the trimming rules rest on the tables above.
        const StringView path =
            pathFromExePath(StringView(placed, static_cast<int64_t>(text.size())));
        WideString document;
        ASSERT_EQ(formatInstalledDocument(path, document), 0) << description;
        std::optional<test::JsonValue> parsed = JsonReader::parse(textOf(document));
        ASSERT_TRUE(parsed.has_value()) << description;
        const test::JsonValue* guiPath = parsed->find({L"local_data", L"guiPath"});
        ASSERT_NE(guiPath, nullptr) << description;
        ASSERT_EQ(guiPath->text, std::wstring(path.data(), path.length())) << description;
        watchdog.end();
    }
    EXPECT_TRUE(test::heapsValid());
}

TEST(VpnDocumentFuzz, AnyExePathTextGivesValidJsonThatCarriesItShortPass)
{
    test::FuzzRun run = test::FuzzRun::fixed(1, 30000);
    fuzzDocuments(run);
}

// QEL_FUZZ_SEED and QEL_FUZZ_CASES replay a run or change its length.
TEST(VpnDocumentFuzz, DISABLED_AnyExePathTextGivesValidJsonThatCarriesIt)
{
    // The tick count is the fallback seed, so runs without a chosen seed differ from each other.
    test::FuzzRun run = test::FuzzRun::fromEnvironment(GetTickCount64(), 200000);
    fuzzDocuments(run);
}

} // namespace
} // namespace qel
