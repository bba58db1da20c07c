/*
 * Drives a sink over a caller's buffer, the free append and assign helpers, and a string that
 * allocates what it needs, checking returned statuses beside the resulting text. The fixed sink
 * runs both through its own methods and through its table of operations, which take the context
 * explicitly. Two conditions recur: the source may lie inside the text being changed, and a
 * refused request must leave text, length and capacity as they were.
 */
#include "base/text/text_sink.h"

#include "base/text/simple_wide_string.h"
#include "base/text/wide_string.h"
#include "moving_sink.h"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

TEST(FixedTextSink, AcceptsBelowItsCapacityAndRefusesAtIt)
{
    wchar_t buffer[5] = {L'z', L'z', L'z', L'z', L'z'};
    size_t mirrored = 99;
    FixedTextSink sink(buffer, 5, &mirrored);
    EXPECT_EQ(mirrored, 0u);
    // Four characters and the terminator use up the five units, so the longest text is one less
    // than the buffer size.
    ASSERT_EQ(sinkAppend(sink, StringView(L"abcd")), 0);
    EXPECT_EQ(sink.length, 4);
    EXPECT_EQ(mirrored, 4u);
    EXPECT_STREQ(buffer, L"abcd");
    EXPECT_EQ(sink.resize(5), QEL_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(sinkAppendUnit(sink, L'e'), QEL_E_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(buffer, L"abcd");
    EXPECT_EQ(sink.length, 4);

    // The count passed to reserve leaves out the terminator: 5 would need six units, while 4 fits
    // and yields the buffer itself.
    wchar_t* data = nullptr;
    EXPECT_EQ(sink.ops->reserve(&data, 5, sink.context), QEL_E_INSUFFICIENT_BUFFER);
    ASSERT_EQ(sink.ops->reserve(&data, 4, sink.context), 0);
    EXPECT_EQ(data, buffer);
    uint32_t kind = 7;
    EXPECT_EQ(sink.ops->describe(&kind, sink.context), 4);
    EXPECT_EQ(kind, kSinkKindFixed);
    EXPECT_EQ(sink.ops->adopt(&sink, sink.ops, sink.context, &sink, sink.context),
              QEL_E_NOT_SUPPORTED);

    buffer[0] = L'x';
    buffer[1] = 0;
    // A length of -1 means measure up to the first NUL; with 'x' and 0 in front that gives 1.
    ASSERT_EQ(sink.resize(-1), 0);
    EXPECT_EQ(sink.length, 1);
    ASSERT_EQ(sink.resize(0), 0);
    EXPECT_STREQ(buffer, L"");
}

// The sink's buffer moves while it grows: a source inside its own text is read where it is
// after the move.
TEST(SinkAppend, SourceInsideTheSinksOwnTextSurvivesAMove)
{
    struct Row
    {
        const char* name;
        size_t offset;
        size_t count;
        bool assign;
        std::wstring expected;
    };
    const Row rows[] = {
        {"whole text", 0, 6, false, L"abcdefabcdef"},
        {"middle", 2, 3, false, L"abcdefcde"},
        {"tail with the terminator's place", 4, 2, false, L"abcdefef"},
        {"assign a part", 1, 3, true, L"bcd"},
        {"assign the whole", 0, 6, true, L"abcdef"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::MovingSink sink(L"abcdef");
        // The pointer is taken before the call, so it refers to the old buffer once the sink has
        // moved.
        const wchar_t* source = sink.data + row.offset;
        QelStatus status = row.assign ? sinkAssign(sink, StringView(source, row.count))
                                      : sinkAppend(sink, source, row.count);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(sink.text(), row.expected);
    }
}

TEST(SimpleWideString, GrowsExactlyAndKeepsItsText)
{
    SimpleWideString s;
    EXPECT_STREQ(s.text(), L"");
    ASSERT_EQ(s.assign(StringView(L"abc")), 0);
    EXPECT_EQ(s.capacity(), 4u);
    ASSERT_EQ(s.append(StringView(L"def")), 0);
    ASSERT_EQ(s.appendUnit(L'g'), 0);
    EXPECT_STREQ(s.text(), L"abcdefg");
    // Seven characters plus the terminator: the appends allocate without spare room.
    EXPECT_EQ(s.capacity(), 8u);
    ASSERT_EQ(s.append(s.view()), 0);
    EXPECT_STREQ(s.text(), L"abcdefgabcdefg");
    ASSERT_EQ(s.setLength(20), 0);
    EXPECT_EQ(s.capacity(), 22u);
    EXPECT_EQ(s.text()[20], 0);
    ASSERT_EQ(s.setLength(3), 0);
    EXPECT_STREQ(s.text(), L"abc");
    s.data()[1] = 0;
    ASSERT_EQ(s.setLength(-1), 0);
    EXPECT_EQ(s.length(), 1u);
    // With the terminator overwritten too, measuring finds no NUL within the capacity, so the call
    // fails and the length stays 1.
    for (size_t i = 0; i < s.capacity(); ++i)
        s.data()[i] = L'x';
    EXPECT_EQ(s.setLength(-1), QEL_E_INVALID_DATA);
    EXPECT_EQ(s.length(), 1u);
}

TEST(SimpleWideString, FailedAllocationLeavesItAsItWas)
{
    SimpleWideString s;
    ASSERT_EQ(s.assign(StringView(L"keep")), 0);
    // 2^60 units are 2^61 bytes, which still fits in size_t, so it is the allocation that fails
    // here and not the arithmetic.
    EXPECT_EQ(s.reserve(size_t(1) << 60), QEL_E_OUT_OF_MEMORY);
    EXPECT_EQ(s.setLength(int64_t(1) << 60), QEL_E_OUT_OF_MEMORY);
    EXPECT_STREQ(s.text(), L"keep");
    EXPECT_EQ(s.capacity(), 5u);
}

} // namespace
} // namespace qel
