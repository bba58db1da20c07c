#include "base/text/wide_string.h"

#include "base/text/text_case.h"
#include "support/import_slot.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qel {
namespace {

using test::textOf;

TEST(WideString, ShortTextStaysInlineAndGrowsToTheHeap)
{
    WideString s;
    EXPECT_TRUE(s.empty());
    EXPECT_STREQ(s.text(), L"");
    // Fifteen characters and the terminator fill the 16 inline units exactly. One more character
    // needs 17 units, and the first heap block is then 129 units, not 17.
    ASSERT_EQ(s.assign(StringView(L"0123456789abcde")), 0);
    EXPECT_TRUE(s.usesInlineArea());
    EXPECT_EQ(s.capacity(), 16u);
    EXPECT_EQ(s.length(), 15u);
    ASSERT_EQ(s.appendUnit(L'f'), 0);
    EXPECT_FALSE(s.usesInlineArea());
    EXPECT_EQ(s.capacity(), 129u);
    EXPECT_EQ(textOf(s), L"0123456789abcdef");
    EXPECT_EQ(s.text()[16], 0);
}

TEST(WideString, AppendGrowsByHalfOrInPlace)
{
    WideString s;
    std::wstring expected(128, L'x');
    ASSERT_EQ(s.assign(StringView(expected.c_str())), 0);
    EXPECT_EQ(s.capacity(), 129u);
    std::wstring more(72, L'y');
    // 128 + 72 characters and a terminator make the 201 units. Which capacity results depends on
    // whether the heap can extend the block, so both outcomes are accepted.
    ASSERT_EQ(s.append(StringView(more.c_str())), 0);
    expected += more;
    EXPECT_EQ(textOf(s), expected);
    // 201 units needed: the block grew in place to exactly that, or moved to 201 + 100.
    EXPECT_TRUE(s.capacity() == 201u || s.capacity() == 301u) << s.capacity();
}

// Stands in for RtlReAllocateHeap through this executable's import slot, which the library calls
// through as well: records each request and refuses to grow in place.
extern "C" void* __imp_RtlReAllocateHeap;
int g_reallocCalls = 0;
ULONG g_reallocFlags = 0;
SIZE_T g_reallocSize = 0;

// Returning null reports that the block could not be extended, which pushes the string onto its
// path of allocating a new block and copying.
PVOID NTAPI refusingReAllocate(HANDLE, ULONG flags, PVOID, SIZE_T size)
{
    ++g_reallocCalls;
    g_reallocFlags = flags;
    g_reallocSize = size;
    return nullptr;
}

// Replaces the import slot for the lifetime of the object and puts the saved pointer back on
// destruction, so a test that leaves early through an ASSERT still restores it. The real pointer
// has to be saved before the slot is overwritten, which the member initializer ensures.
class RefusingReAllocate
{
public:
    RefusingReAllocate() : m_real(__imp_RtlReAllocateHeap)
    {
        g_reallocCalls = 0;
        test::setImportSlot(__imp_RtlReAllocateHeap, reinterpret_cast<void*>(&refusingReAllocate));
    }
    ~RefusingReAllocate() { test::setImportSlot(__imp_RtlReAllocateHeap, m_real); }

private:
    void* m_real;
};

TEST(WideString, HeapBlockIsAskedToGrowInPlaceBeforeMoving)
{
    WideString s;
    std::wstring expected(128, L'x');
    ASSERT_EQ(s.assign(StringView(expected.c_str())), 0);
    ASSERT_EQ(s.capacity(), 129u);
    // Installed after the first assign, so the count covers just the growth from 129 units.
    RefusingReAllocate standIn;
    std::wstring more(72, L'y');
    ASSERT_EQ(s.append(StringView(more.c_str())), 0);
    EXPECT_EQ(g_reallocCalls, 1);
    EXPECT_EQ(g_reallocFlags, 0x10u);
    // The in-place request is for the exact need in bytes: 201 units of two bytes. After the
    // refusal the new block gets half as much again, 201 + 100 = 301 units.
    EXPECT_EQ(g_reallocSize, 201u * 2);
    EXPECT_EQ(s.capacity(), 301u);
    EXPECT_EQ(textOf(s), expected + more);

    // Sizes beyond 32 bits are never asked for in place.
    g_reallocCalls = 0;
    // The counter was cleared because the append above had already raised it to 1.
    EXPECT_EQ(s.reserve(size_t(1) << 60), QEL_E_OUT_OF_MEMORY);
    EXPECT_EQ(g_reallocCalls, 0);
    EXPECT_EQ(textOf(s), expected + more);
}

TEST(WideString, EmptyRangeEmptiesAndKeepsTextValid)
{
    WideString s;
    ASSERT_EQ(s.assign(StringView(L"some text longer than sixteen")), 0);
    const wchar_t* p = L"";
    // Equal pointers form an empty range. The earlier text was on the heap, so this also shows
    // that text() still yields a terminated string after shrinking to nothing.
    ASSERT_EQ(s.assign(p, p), 0);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.length(), 0u);
    EXPECT_STREQ(s.text(), L"");
}

TEST(WideString, SelfAppendAndSelfAssignSurviveReallocation)
{
    WideString s;
    ASSERT_EQ(s.assign(StringView(L"abcdefghij")), 0);
    // Doubling ten characters needs 21 units, more than the inline 16, so the source view points
    // into storage that is left behind during the append.
    ASSERT_EQ(s.append(s.view()), 0);
    EXPECT_EQ(textOf(s), L"abcdefghijabcdefghij");
    // Source and destination overlap here: characters 5 to 7 move to the front of the same
    // storage.
    ASSERT_EQ(s.assign(s.text() + 5, s.text() + 8), 0);
    EXPECT_EQ(textOf(s), L"fgh");
    // Inserting "fgh" at 1 gives f + fgh + gh. Opening the gap shifts part of the source, so it
    // has to be read as it was before the shift.
    ASSERT_EQ(s.insert(1, s.view()), 0);
    EXPECT_EQ(textOf(s), L"ffghgh");
}

TEST(WideString, EraseInsertSubstring)
{
    struct Row
    {
        const char* name;
        size_t position;
        int64_t count;
        const wchar_t* expected;
    };
    const Row rows[] = {
        {"cut at 3", 3, -1, L"012"},      {"past the end", 20, 5, L"0123456789"},
        {"middle", 2, 3, L"0156789"},     {"count clamped", 8, 50, L"01234567"},
        {"nothing", 4, 0, L"0123456789"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WideString s;
        ASSERT_EQ(s.assign(StringView(L"0123456789")), 0);
        ASSERT_EQ(s.erase(row.position, row.count), 0);
        EXPECT_EQ(textOf(s), row.expected);
    }
    WideString s;
    ASSERT_EQ(s.assign(StringView(L"C:\\dir")), 0);
    const wchar_t* piece = L"\\x";
    ASSERT_EQ(s.insert(s.text() + 2, piece, piece + 2), 0);
    EXPECT_EQ(textOf(s), L"C:\\x\\dir");
    WideString out;
    ASSERT_EQ(s.substring(out, 2, 2), 0);
    EXPECT_EQ(textOf(out), L"\\x");
    ASSERT_EQ(s.substring(s, 4, -1), 0);
    EXPECT_EQ(textOf(s), L"\\dir");
    ASSERT_EQ(s.substring(out, 10, 3), 0);
    EXPECT_TRUE(out.empty());
}

TEST(WideString, FindCases)
{
    struct Row
    {
        const char* name;
        const wchar_t* text;
        const wchar_t* what;
        size_t from;
        int64_t expected;
    };
    // Results are positions in the whole text, not relative to the start: searching from 2 skips
    // the match at 1 and reports 4. An empty search matches right at the start position, while a
    // start past the end finds nothing.
    const Row rows[] = {
        {"first", L"abcabc", L"bc", 0, 1},
        {"after from", L"abcabc", L"bc", 2, 4},
        {"absent", L"abcabc", L"x", 0, -1},
        {"empty search gives from", L"abcabc", L"", 3, 3},
        {"from past the end", L"abc", L"a", 4, -1},
        {"longer than the text", L"ab", L"abc", 0, -1},
        {"empty string", L"", L"a", 0, -1},
        {"at the very end", L"abc", L"c", 2, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WideString s;
        ASSERT_EQ(s.assign(StringView(row.text)), 0);
        EXPECT_EQ(s.find(StringView(row.what), row.from), row.expected);
    }
}

TEST(WideString, ReplaceAllCases)
{
    struct Row
    {
        const char* name;
        const wchar_t* text;
        const wchar_t* what;
        const wchar_t* with;
        QelStatus status;
        const wchar_t* expected;
    };
    // Matches are taken left to right without overlap, so "aaaa" holds two of "aa". The search
    // goes on behind the inserted text; otherwise replacing "a" by "aa" would keep matching its
    // own output. No match has its own status, distinct from the error for an empty search, and
    // both leave the text alone.
    const Row rows[] = {
        {"removes both", L"\\REGISTRY\\Machine\\SOFTWARE\\WOW6432NODE\\A\\WOW6432NODE",
         L"\\WOW6432NODE", L"", 0, L"\\REGISTRY\\Machine\\SOFTWARE\\A"},
        {"doubles backslashes", L"C:\\a b\\c.exe", L"\\", L"\\\\", 0, L"C:\\\\a b\\\\c.exe"},
        {"resumes after the replacement", L"aaa", L"a", L"aa", 0, L"aaaaaa"},
        {"nothing to replace", L"C:/x", L"\\", L"\\\\", QEL_I_OBJECT_NOT_FOUND, L"C:/x"},
        {"empty search", L"abc", L"", L"x", QEL_E_INVALID_ARGUMENT, L"abc"},
        {"whole text", L"%USERPROFILE%", L"%USERPROFILE%", L"C:\\users\\me", 0, L"C:\\users\\me"},
        {"overlapping", L"aaaa", L"aa", L"b", 0, L"bb"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WideString s;
        ASSERT_EQ(s.assign(StringView(row.text)), 0);
        EXPECT_EQ(s.replaceAll(StringView(row.what), StringView(row.with)), row.status);
        EXPECT_EQ(textOf(s), row.expected);
    }
}

TEST(WideString, TrimLeftAndRight)
{
    WideString s;
    ASSERT_EQ(s.assign(StringView(L"\"\"\"")), 0);
    // Trimming repeats until the end no longer matches, so three quotes leave an empty string. It
    // works on one side: the closing quote below survives trimLeft.
    ASSERT_EQ(s.trimLeft(StringView(L"\"")), 0);
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(s.assign(StringView(L"\"C:\\a b\\c.exe\"")), 0);
    ASSERT_EQ(s.trimLeft(StringView(L"\"")), 0);
    EXPECT_EQ(textOf(s), L"C:\\a b\\c.exe\"");
    ASSERT_EQ(s.trimRight(StringView(L"\"")), 0);
    EXPECT_EQ(textOf(s), L"C:\\a b\\c.exe");
    ASSERT_EQ(s.assign(StringView(L"C:\\\\")), 0);
    ASSERT_EQ(s.trimRight(StringView(L"\\")), 0);
    EXPECT_EQ(textOf(s), L"C:");
    ASSERT_EQ(s.appendBackslash(), 0);
    EXPECT_EQ(textOf(s), L"C:\\");
}

TEST(WideString, OrdinalComparisonIsByteWise)
{
    WideString a;
    ASSERT_EQ(a.assign(StringView(L"\x0100")), 0);
    // In memory U+0100 is the bytes 00 01 and U+00FF is FF 00. Comparing bytes puts U+0100 first,
    // the reverse of comparing code units, so this order must not be mistaken for a numeric one.
    EXPECT_TRUE(a.lessOrdinal(StringView(L"\x00FF")));
    ASSERT_EQ(a.assign(StringView(L"abc")), 0);
    EXPECT_TRUE(a.lessOrdinal(StringView(L"abcd")));
    EXPECT_FALSE(a.lessOrdinal(StringView(L"abc")));
    EXPECT_TRUE(a.equalsOrdinal(StringView(L"abc")));
    EXPECT_FALSE(a.equalsOrdinal(StringView(L"ABC")));
    EXPECT_FALSE(a.equalsOrdinal(StringView(L"abc", 2)));
}

TEST(WideString, SwapHandlesInlineAndHeapTexts)
{
    const wchar_t* shortText = L"short";
    const wchar_t* longText = L"a text that lives on the heap";
    // Bit 0 chooses a long text for a and bit 1 for b, which covers the four pairings of inline
    // and heap storage.
    for (int combination = 0; combination < 4; ++combination) {
        SCOPED_TRACE(combination);
        WideString a;
        WideString b;
        const wchar_t* ta = combination & 1 ? longText : shortText;
        const wchar_t* tb = combination & 2 ? longText : L"x";
        ASSERT_EQ(a.assign(StringView(ta)), 0);
        ASSERT_EQ(b.assign(StringView(tb)), 0);
        a.swap(b);
        EXPECT_EQ(textOf(a), tb);
        EXPECT_EQ(textOf(b), ta);
        // Writing after the swap shows that the string works on storage of its own; a data pointer
        // left aimed at the other object's inline area would show up here.
        ASSERT_EQ(a.appendUnit(L'!'), 0);
        EXPECT_EQ(textOf(a), std::wstring(tb) + L"!");
        WideString moved(std::move(b));
        EXPECT_EQ(textOf(moved), ta);
        EXPECT_TRUE(b.empty());
    }
}

TEST(WideString, FailedAllocationLeavesTheStringAsItWas)
{
    WideString s;
    ASSERT_EQ(s.assign(StringView(L"a text that lives on the heap")), 0);
    const wchar_t* before = s.text();
    size_t capacity = s.capacity();
    EXPECT_EQ(s.reserve(size_t(1) << 60, true), QEL_E_OUT_OF_MEMORY);
    EXPECT_EQ(s.setLength(int64_t(1) << 61), QEL_E_OUT_OF_MEMORY);
    // This count cannot be turned into bytes within size_t, since doubling it wraps around. It
    // must be refused before a small wrapped size reaches the allocator.
    EXPECT_EQ(s.reserve(SIZE_MAX - 2), QEL_E_OUT_OF_MEMORY);
    // Comparing the pointer, not just the text, shows that the old block was neither released nor
    // replaced.
    EXPECT_EQ(s.text(), before);
    EXPECT_EQ(s.capacity(), capacity);
    EXPECT_EQ(textOf(s), L"a text that lives on the heap");

    WideString inlineText;
    ASSERT_EQ(inlineText.assign(StringView(L"inline")), 0);
    EXPECT_EQ(inlineText.reserve(size_t(1) << 60), QEL_E_OUT_OF_MEMORY);
    EXPECT_TRUE(inlineText.usesInlineArea());
    EXPECT_EQ(textOf(inlineText), L"inline");
}

TEST(WideString, SinkResizesAndAdopts)
{
    WideString s;
    TextSink sink = s.sink();
    ASSERT_EQ(sinkAppend(sink, StringView(L"abc")), 0);
    // 3 + 16 characters outgrow the inline area, so the sink must pick up the new data pointer as
    // well as the new length.
    ASSERT_EQ(sinkAppend(sink, StringView(L"0123456789012345")), 0);
    EXPECT_EQ(textOf(s), L"abc0123456789012345");
    EXPECT_EQ(sink.length, 19);
    EXPECT_EQ(sink.data, s.text());
    uint32_t kind = 9;
    EXPECT_EQ(sink.ops->describe(&kind, sink.context), 19);
    EXPECT_EQ(kind, kSinkKindGrowable);

    // A producer that writes into reserved room and then asks for the NUL-terminated length.
    wchar_t* room = nullptr;
    ASSERT_EQ(sink.ops->reserve(&room, 40, sink.context), 0);
    wcscpy(room, L"written directly");
    // Writing through the reserved pointer does not tell the sink how much was written; the
    // terminator placed by wcscpy is what the -1 relies on.
    ASSERT_EQ(sink.resize(-1), 0);
    EXPECT_EQ(textOf(s), L"written directly");

    WideString other;
    ASSERT_EQ(other.assign(StringView(L"xy")), 0);
    TextSink otherSink = other.sink();
    // The transfer exchanges the two texts, and the source's sink is updated too: its length
    // becomes 16, the size of the text it received.
    ASSERT_EQ(sinkTransfer(sink, otherSink), 0);
    EXPECT_EQ(textOf(s), L"xy");
    EXPECT_EQ(textOf(other), L"written directly");
    EXPECT_EQ(otherSink.length, 16);

    WideStringLarge large;
    TextSink largeSink = large.sink();
    EXPECT_EQ(largeSink.ops->describe(&kind, largeSink.context), 1024);
    // The two string types have different inline areas, so adopting across their operation tables
    // is refused.
    EXPECT_EQ(sink.ops->adopt(&sink, largeSink.ops, largeSink.context, &largeSink, sink.context),
              QEL_E_NOT_SUPPORTED);
}

TEST(WideString, UpcaseIntoItsOwnSink)
{
    WideString s;
    // The t after the hexadecimal escape also ends it; a letter from a to f there would be read as
    // part of the number.
    ASSERT_EQ(s.assign(StringView(L"\\Registry\\Machine\\software\\\x00e9t\x00e9")), 0);
    TextSink sink = s.sink();
    // The view being read and the sink being written share one buffer, so the conversion must not
    // clear or move the text before reading it.
    ASSERT_EQ(upcase(s.view(), sink), 0);
    EXPECT_EQ(textOf(s), L"\\REGISTRY\\MACHINE\\SOFTWARE\\\x00c9T\x00c9");
}

TEST(WideStringLarge, GrowsExactlyBeyondItsInlineArea)
{
    WideStringLarge s;
    // 1023 characters and the terminator fill the 1024 inline units. The next character leads to
    // 1025 units, exactly the need, unlike the smaller string's jump to 129.
    std::wstring text(1023, L'q');
    ASSERT_EQ(s.assign(StringView(text.c_str())), 0);
    EXPECT_TRUE(s.usesInlineArea());
    ASSERT_EQ(s.appendUnit(L'r'), 0);
    EXPECT_FALSE(s.usesInlineArea());
    EXPECT_EQ(s.capacity(), 1025u);
    EXPECT_EQ(s.length(), 1024u);
}

} // namespace
} // namespace qel
