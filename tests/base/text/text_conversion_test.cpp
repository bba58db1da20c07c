/*
 * Checks narrow-to-wide conversion, its length functions and the place where long input is cut,
 * mostly as tables of rows run through one loop. Rows for the library's own decoders carry their
 * expected text, while ANSI and OEM results are compared with what MultiByteToWideChar gives for
 * the same bytes. Inputs whose bounds matter are first copied against an inaccessible page, so the
 * pages object has to outlive the views made over it. Two tests need multi-byte code pages and
 * skip themselves elsewhere; the chunk tests avoid that need by passing hand-made code-page
 * tables.
 */
#include "base/text/text_conversion.h"

#include "base/text/wide_string.h"
#include "case_in_flight.h"
#include "nt/nt_teb.h"
#include "nt/nt_text.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <iterator>
#include <string>
#include <vector>

namespace qel {
namespace {

using test::textOf;

// The input is a std::string so that a row can hold NUL bytes; such rows must pass an explicit
// length, or the constructor would stop at the first NUL.
struct DecodeRow
{
    const char* name;
    CodePageSelector selector;
    std::string input;
    QelStatus status;
    std::wstring expected;
};

TEST(NarrowToWide, OwnDecoders)
{
    // Four-byte UTF-8 and UTF-32 rows expect a surrogate pair: the little-endian bytes 00 F6 01 00
    // are 0x1F600, which becomes D83D DE00. Malformed input is refused as a whole, except that a
    // stray UTF-8 continuation byte is dropped, so a, 0x80, z gives az.
    const DecodeRow rows[] = {
        {"utf8 ascii", kCodePageUtf8, "abc", 0, L"abc"},
        {"utf8 two bytes", kCodePageUtf8, "\xC3\xA9", 0, L"\x00e9"},
        {"utf8 three bytes", kCodePageUtf8, "\xE2\x82\xAC", 0, L"\x20ac"},
        {"utf8 four bytes", kCodePageUtf8, "\xF0\x9F\x98\x80", 0, L"\xD83D\xDE00"},
        {"utf8 overlong NUL", kCodePageUtf8, std::string("\xC0\x80", 2), QEL_E_INVALID_DATA, L""},
        {"utf8 overlong three", kCodePageUtf8, "\xE0\x80\xAF", QEL_E_INVALID_DATA, L""},
        {"utf8 cut off", kCodePageUtf8, "a\xE2\x82", QEL_E_INVALID_DATA, L""},
        {"utf8 bad continuation", kCodePageUtf8, "\xC3\x41", QEL_E_INVALID_DATA, L""},
        {"utf8 five-byte lead", kCodePageUtf8, "\xF8\x88\x80\x80\x80", QEL_E_INVALID_DATA, L""},
        {"utf8 stray continuation skipped", kCodePageUtf8, "a\x80z", 0, L"az"},
        {"utf16le copied", kCodePageUtf16Le, std::string("a\0b\0", 4), 0, L"ab"},
        {"utf16le odd", kCodePageUtf16LeToo, std::string("a\0b", 3), QEL_E_INVALID_DATA, L""},
        {"utf16be", kCodePageUtf16Be, std::string("\0a\x20\xac", 4), 0, L"a\x20ac"},
        {"utf16be pair", kCodePageUtf16Be, std::string("\xD8\x3D\xDE\x00", 4), 0, L"\xD83D\xDE00"},
        {"utf16be lone low", kCodePageUtf16Be, std::string("\xDE\x00", 2), QEL_E_INVALID_DATA, L""},
        {"utf16be high at end", kCodePageUtf16Be, std::string("\0a\xD8\x3D", 4), QEL_E_INVALID_DATA,
         L""},
        {"utf16be lone high", kCodePageUtf16Be, std::string("\xDB\xFF", 2), QEL_E_INVALID_DATA,
         L""},
        {"utf32le", kCodePageUtf32Le, std::string("\x00\xF6\x01\x00", 4), 0, L"\xD83D\xDE00"},
        {"utf32le bmp", kCodePageUtf32LeToo, std::string("A\0\0\0", 4), 0, L"A"},
        {"utf32be", kCodePageUtf32Be, std::string("\0\0\0A\0\x01\xF6\x00", 8), 0, L"A\xD83D\xDE00"},
        {"utf32 not a multiple of 4", kCodePageUtf32Be, std::string("\0\0\0", 3),
         QEL_E_INVALID_DATA, L""},
        {"selector 3", 3, "abc", QEL_E_NOT_IMPLEMENTED, L""},
        {"selector 11", 11, "abc", QEL_E_NOT_IMPLEMENTED, L""},
    };
    // Each input ends at an inaccessible page: a decoder that reads past its bounds faults.
    test::GuardedBytes pages(4096);
    for (const DecodeRow& row : rows) {
        SCOPED_TRACE(row.name);
        const char* placed = test::atGuard(pages, row.input.data(), row.input.size());
        NarrowView input(placed, static_cast<int64_t>(row.input.size()));
        WideString out;
        // The string starts with a known text so that a failing conversion can be told apart from
        // one that cleared or partly overwrote the output.
        ASSERT_EQ(out.assign(StringView(L"previous")), 0);
        TextSink sink = out.sink();
        EXPECT_EQ(narrowToWide(input, row.selector, sink), row.status);
        // A growable sink is measured first, so malformed input never reaches it.
        EXPECT_EQ(textOf(out), row.status < 0 ? L"previous" : row.expected);
        // The odd start value makes a successful call that forgets to store its result fail the
        // comparison. After a failure the count is not looked at.
        size_t units = 12345;
        QelStatus lengthStatus = wideLengthOfNarrow(input, row.selector, &units);
        EXPECT_EQ(lengthStatus, row.status);
        if (row.status >= 0) {
            EXPECT_EQ(units, row.expected.size());
        }
    }
}

// The system's MultiByteToWideChar with the ANSI code page is the oracle.
std::wstring systemAnsi(const std::string& text, UINT codePage)
{
    // The first call only asks for the number of units, the second fills a string of that size.
    // The explicit byte count keeps a terminator out of both, and with flags 0 an unmapped byte
    // does not make the call fail.
    int n =
        MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

TEST(NarrowToWide, AnsiAndOemAgreeWithTheSystem)
{
    std::string text;
    // Starts at 1 because the views below are built from c_str() without a length, and a NUL would
    // end the text there.
    for (int i = 1; i < 256; ++i)
        text.push_back(static_cast<char>(i));
    struct Row
    {
        const char* name;
        CodePageSelector selector;
        UINT codePage;
    };
    const Row rows[] = {{"ansi", kCodePageAnsi, CP_ACP},
                        {"ansi too", kCodePageAnsiToo, CP_ACP},
                        {"oem", kCodePageOem, CP_OEMCP}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::wstring expected = systemAnsi(text, row.codePage);
        WideString out;
        TextSink sink = out.sink();
        ASSERT_EQ(narrowToWide(NarrowView(text.c_str()), row.selector, sink), 0);
        EXPECT_EQ(textOf(out), expected);
        size_t units = 0;
        ASSERT_EQ(wideLengthOfNarrow(NarrowView(text.c_str()), row.selector, &units), 0);
        EXPECT_EQ(units, expected.size());
    }
}

// A lead byte with nothing after it decodes to the code page's default character, as the Win32
// conversion has it; the native one would make it a NUL inside the text.
TEST(NarrowToWide, LoneLeadByteAtTheEndOfAMultiByteText)
{
    // Both flags are required because each input is converted with the ANSI and the OEM selector.
    if (!nt::NlsMbCodePageTag || !nt::NlsMbOemCodePageTag)
        GTEST_SKIP() << "needs multi-byte ANSI and OEM code pages (the suite runs this program "
                        "once more under LC_ALL=ja_JP.UTF-8)";
    std::string lead;
    // Takes the first lead byte the ANSI code page has, so the test is not tied to one particular
    // multi-byte page.
    for (int byte = 0x81; byte < 0x100 && lead.empty(); ++byte) {
        if (IsDBCSLeadByte(static_cast<BYTE>(byte)))
            lead = std::string(1, static_cast<char>(byte));
    }
    std::string pair = lead + "\x41";
    std::string longText(70000, 'a');
    longText.back() = lead[0];
    // The lone lead byte stands by itself, after plain letters, after a complete pair and at the
    // end of a text long enough to be converted in chunks. The input of two whole pairs is the
    // control: its last byte is a trail byte and must not be treated as a lone lead.
    const std::string inputs[] = {lead, "ab" + lead, pair + lead, pair + pair, longText};
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input.size());
        for (CodePageSelector selector : {kCodePageAnsi, kCodePageOem}) {
            std::wstring expected = systemAnsi(input, selector == kCodePageOem ? CP_OEMCP : CP_ACP);
            NarrowView view(input.data(), static_cast<int64_t>(input.size()));
            WideString out;
            TextSink sink = out.sink();
            ASSERT_EQ(narrowToWide(view, selector, sink), 0);
            EXPECT_EQ(textOf(out), expected);
            // One element more than the text, for the terminator, which the returned unit count
            // leaves out.
            std::vector<wchar_t> array(expected.size() + 1);
            size_t units = 0;
            ASSERT_EQ(narrowToWide(array.data(), array.size(), input.data(), selector,
                                   static_cast<int64_t>(input.size()), &units),
                      0);
            EXPECT_EQ(std::wstring(array.data(), units), expected);
        }
    }
}

// The units field is the limit given to the function, counted in UTF-16 units; bytes is how much
// of the narrow text those units take up.
struct LengthWithinRow
{
    const char* name;
    CodePageSelector selector;
    std::string text;
    size_t units;
    size_t bytes;
};

// Each text ends at an inaccessible page: any byte read past the units would fault.
void expectLengthsWithin(const LengthWithinRow* rows, size_t count)
{
    test::GuardedBytes pages(4096);
    for (size_t i = 0; i < count; ++i) {
        const LengthWithinRow& row = rows[i];
        SCOPED_TRACE(row.name);
        const char* text = test::atGuard(pages, row.text.data(), row.text.size());
        EXPECT_EQ(narrowLengthWithin(text, row.units, row.selector), row.bytes);
    }
}

TEST(NarrowLengthWithin, CountsUnitsWithoutReadingPastThem)
{
    // With a limit of 3, the first UTF-8 row takes 1 + 2 + 3 = 6 bytes. Stray continuation bytes
    // are passed over without using up the limit, so 0x80, 0xBF, z with a limit of 1 gives 3
    // bytes. A terminator stops the count before the limit and is not counted itself.
    const LengthWithinRow rows[] = {
        {"ansi, cut", kCodePageAnsi, "abcdef", 4, 4},
        {"ansi, to the end", kCodePageAnsi, "abc", 3, 3},
        {"ansi, terminated first", kCodePageAnsi, std::string("ab\0", 3), 5, 2},
        {"utf-8", kCodePageUtf8, "a\xC3\xA9\xE2\x82\xAC", 3, 6},
        {"utf-8 pair counts two", kCodePageUtf8, "\xF0\x9F\x98\x80z", 2, 4},
        {"utf-8 stray continuations count none", kCodePageUtf8, "\x80\xBFz", 1, 3},
        {"utf-8 cut off by the terminator", kCodePageUtf8, std::string("\xE2\x82\0", 3), 4, 2},
        {"utf-16", kCodePageUtf16Le, "a.b.c.", 2, 4},
        {"utf-32", kCodePageUtf32Be, "....x...", 1, 4},
    };
    expectLengthsWithin(rows, std::size(rows));
}

TEST(NarrowLengthWithin, DoubleByteCharactersCountOneUnit)
{
    // The rows below spell out bytes of code page 932, so another multi-byte page would not do;
    // the OEM flag matters because the mixed row uses the OEM selector.
    if (!nt::NlsMbCodePageTag || !nt::NlsMbOemCodePageTag || GetACP() != 932)
        GTEST_SKIP() << "needs code page 932 (the suite runs this program once more under "
                        "LC_ALL=ja_JP.UTF-8)";
    // 932's lead bytes are 0x81-0x9F and 0xE0-0xFC.
    const std::string pair = "\x82\xA0";
    // Two units of three pairs are 4 bytes, and a, pair, b is 1 + 2 + 1 = 4. In the last row the
    // terminator must not be swallowed as the trail byte of 0x82, which would carry the scan past
    // the end.
    const LengthWithinRow rows[] = {
        {"pairs", kCodePageAnsi, pair + pair + pair, 2, 4},
        {"mixed", kCodePageOem, "a" + pair + "b", 3, 4},
        {"lead byte before the terminator", kCodePageAnsi, std::string("a\x82\0", 3), 3, 2},
    };
    expectLengthsWithin(rows, std::size(rows));
}

TEST(NarrowToWide, LongAnsiTextIsConvertedInChunks)
{
    std::string text(70000, 'a');
    // Every seventh byte gets a varying capital, a pattern that repeats only after 182 bytes, so a
    // stretch lost or doubled between two chunks shifts it and shows in the comparison.
    for (size_t i = 0; i < text.size(); i += 7)
        text[i] = static_cast<char>('A' + i % 26);
    EXPECT_EQ(narrowChunkLength(text.data(), text.size(), false), kNarrowChunkBytes);
    EXPECT_EQ(narrowChunkLength(text.data(), 100, false), 100u);
    WideString out;
    TextSink sink = out.sink();
    ASSERT_EQ(narrowToWide(NarrowView(text.data(), 70000), kCodePageAnsi, sink), 0);
    EXPECT_EQ(textOf(out), systemAnsi(text, CP_ACP));
    size_t units = 0;
    ASSERT_EQ(wideLengthOfNarrow(NarrowView(text.data(), 70000), kCodePageAnsi, &units), 0);
    EXPECT_EQ(units, 70000u);
}

TEST(NarrowToWide, FixedArray)
{
    // Four elements hold abc and its terminator exactly, so abcd is one too many. The z filling
    // proves that the terminator is really written.
    wchar_t buffer[4] = {L'z', L'z', L'z', L'z'};
    size_t units = 99;
    ASSERT_EQ(narrowToWide(buffer, 4, "abc", kCodePageAnsi, -1, &units), 0);
    EXPECT_STREQ(buffer, L"abc");
    EXPECT_EQ(units, 3u);
    EXPECT_EQ(narrowToWide(buffer, 4, "abcd", kCodePageAnsi), QEL_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(narrowToWide(buffer, 4, "abcd", kCodePageUtf8), QEL_E_INSUFFICIENT_BUFFER);
    ASSERT_EQ(narrowToWide(buffer, 4, "\xE2\x82\xAC", kCodePageUtf8, -1, &units), 0);
    EXPECT_STREQ(buffer, L"\x20ac");
    EXPECT_EQ(units, 1u);
    EXPECT_EQ(narrowToWide(nullptr, 0, "a", kCodePageAnsi), QEL_E_INSUFFICIENT_BUFFER);
    // An empty text succeeds with no array at all, although there is no room for a terminator; one
    // character with the same arguments is refused.
    EXPECT_EQ(narrowToWide(nullptr, 0, "", kCodePageAnsi), 0);
}

// The chunk cut never splits a character of a multi-byte code page.
TEST(NarrowChunkLength, NeverSplitsAMultiByteCharacter)
{
    // Code-page table headers: size, code page, maximum character size, four defaults, then
    // lead-byte ranges. 932 has lead bytes 0x81-0x9F and 0xE0-0xFC.
    uint16_t dbcs[13] = {13, 932, 2, 0x3F, 0x30FB, 0x3F, 0x30FB, 0, 0, 0, 0, 0, 0};
    // The header takes 7 words, so the lead-byte ranges start at byte 14. They are pairs of single
    // bytes, first and last, hence the byte pointer; the unused pairs stay zero.
    uint8_t* ranges = reinterpret_cast<uint8_t*>(&dbcs[7]);
    ranges[0] = 0x81;
    ranges[1] = 0x9F;
    ranges[2] = 0xE0;
    ranges[3] = 0xFC;
    uint16_t utf8[13] = {13, 65001, 4, 0x3F, 0xFFFD, 0x3F, 0xFFFD, 0, 0, 0, 0, 0, 0};
    uint16_t single[13] = {13, 1252, 1, 0x3F, 0x3F, 0x3F, 0x3F, 0, 0, 0, 0, 0, 0};

    const size_t n = kNarrowChunkBytes;
    struct Row
    {
        const char* name;
        const uint16_t* table;
        std::string text;
        size_t expected;
    };
    // Double-byte characters from the start: the last whole one ends at an even offset.
    std::string pairs;
    while (pairs.size() < n + 10)
        pairs += "\x82\xA0";
    // Every pair now starts at an odd offset, so the one at n - 1 would straddle the cut and the
    // chunk has to end before it.
    std::string shifted = "a" + pairs;
    std::string mixed(n - 1, 'a');
    mixed += "\x88\x9F"
             "bbbb";
    // The last byte before the cut lies in the lead range but is a trail byte. Looking at that
    // byte alone would cut one too early; only its position among the preceding bytes tells what
    // it is.
    std::string trailLooksLikeLead(n - 2, 'a');
    trailLooksLikeLead += "\x81\x81"
                          "cc";
    std::string utf8Split(n - 1, 'a');
    utf8Split += "\xE2\x82\xAC"
                 "dd";
    std::string utf8Whole(n - 3, 'a');
    utf8Whole += "\xE2\x82\xAC"
                 "ee";
    // The last row shows that a text shorter than a chunk is returned whole, even with an
    // unfinished character at its end: there are no further bytes to move it to.
    const Row rows[] = {
        {"pairs end on the cut", dbcs, pairs, n},
        {"one byte shifts the pairs", dbcs, shifted, n - 1},
        {"lead byte last", dbcs, mixed, n - 1},
        {"trail byte in the lead range", dbcs, trailLooksLikeLead, n},
        {"utf-8 sequence across the cut", utf8, utf8Split, n - 1},
        {"utf-8 sequence ending on the cut", utf8, utf8Whole, n},
        {"single-byte code page", single, mixed, n},
        {"no table", nullptr, mixed, n},
        {"short text", dbcs, std::string("\x82\xA0\x82", 3), 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(narrowChunkLength(row.text.data(), row.text.size(), row.table), row.expected);
    }
}

// The code-page tables are found where the process environment block keeps them.
TEST(NarrowChunkLength, FindsTheSystemCodePageTables)
{
    BYTE* peb = nt::currentPeb();
    // The block holds pointers to the tables, so one more dereference is needed; word 1 of each
    // table is its code page number, which is compared below with the system's answer.
    auto* ansi = *reinterpret_cast<const uint16_t* const*>(peb + nt::kPebAnsiCodePageDataOffset);
    auto* oem = *reinterpret_cast<const uint16_t* const*>(peb + nt::kPebOemCodePageDataOffset);
    ASSERT_NE(ansi, nullptr);
    ASSERT_NE(oem, nullptr);
    EXPECT_EQ(ansi[1], GetACP());
    EXPECT_EQ(oem[1], GetOEMCP());
}

} // namespace
} // namespace qel
