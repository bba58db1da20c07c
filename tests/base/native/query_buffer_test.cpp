#include "base/native/query_buffer.h"

#include "nt/nt_process.h"
#include "nt/nt_system.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel {
namespace {

// One answer of a scripted attempt: its status and, when short, the size it asks for.
struct Answer
{
    QelStatus status;
    size_t needed;
};

struct GrowCase
{
    const char* name;
    size_t firstSize;
    std::vector<Answer> answers;
    std::vector<size_t> offered;
    QelStatus result;
};

TEST(GrowAndRetry, AsksAgainWithWhatWasAskedForUntilTheAnswerIsNotShort)
{
    const QelStatus kShort = QEL_E_INSUFFICIENT_BUFFER;
    const std::vector<GrowCase> cases = {
        {"fits at once", 16, {{0, 0}}, {16}, 0},
        {"grows to what it asks for", 16, {{kShort, 40}, {0, 0}}, {16, 40}, 0},
        {"an answer that does not say how much doubles the room",
         16,
         {{kShort, 0}, {kShort, 16}, {0, 0}},
         {16, 32, 64},
         0},
        {"no room at first", 0, {{kShort, 0}, {kShort, 6}, {0, 0}}, {0, 1, 6}, 0},
        {"a success with a remark ends it",
         8,
         {{kShort, 9}, {QEL_I_NOT_PRESENT, 0}},
         {8, 9},
         QEL_I_NOT_PRESENT},
        {"another failure ends it",
         8,
         {{kShort, 9}, {QEL_E_ACCESS_DENIED, 0}},
         {8, 9},
         QEL_E_ACCESS_DENIED},
    };
    for (const GrowCase& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<size_t> offered;
        QelStatus status = growAndRetry(row.firstSize, [&](size_t size, size_t* needed) {
            offered.push_back(size);
            const Answer& answer = row.answers.at(offered.size() - 1);
            *needed = answer.needed;
            return answer.status;
        });
        EXPECT_EQ(status, row.result);
        EXPECT_EQ(offered, row.offered);
    }
}

TEST(GrowAndRetry, GivesUpAfterItsBoundWhenEveryAnswerAsksForMore)
{
    int attempts = 0;
    QelStatus status = growAndRetry(4, [&](size_t size, size_t* needed) {
        ++attempts;
        *needed = size + 1;
        return QEL_E_INSUFFICIENT_BUFFER;
    });
    EXPECT_EQ(status, QEL_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(attempts, kQueryAttempts);
}

TEST(QueryBuffer, UsesItsRoomInPlaceThenAHeapBlockOfTheSizeAskedFor)
{
    InlineQueryBuffer<32> buffer;
    void* inPlace = buffer.data();
    ASSERT_NE(inPlace, nullptr);
    EXPECT_EQ(buffer.size(), 32u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(inPlace) % 8, 0u);
    ASSERT_EQ(buffer.reserve(32), 0);
    EXPECT_EQ(buffer.data(), inPlace) << "room enough: nothing moves";

    ASSERT_EQ(buffer.reserve(100), 0);
    EXPECT_NE(buffer.data(), inPlace);
    EXPECT_EQ(buffer.size(), 100u);
    void* block = buffer.data();
    ASSERT_EQ(buffer.reserve(50), 0);
    EXPECT_EQ(buffer.data(), block);

    EXPECT_EQ(buffer.reserve(size_t{1} << 62), QEL_E_OUT_OF_MEMORY);
    EXPECT_EQ(buffer.data(), block) << "a failed grow leaves the buffer as it was";
    EXPECT_EQ(buffer.size(), 100u);

    QueryBuffer none;
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_EQ(none.size(), 0u);
}

struct NativeCase
{
    const char* name;
    nt::NtStatus shortage;
};

// Each of the system's "too small" answers grows the buffer to the reported size; any other
// answer is the result, mapped.
TEST(QueryNative, GrowsOnEveryShortStatusToTheReportedSize)
{
    const std::vector<NativeCase> cases = {
        {"buffer overflow", nt::kStatusBufferOverflow},
        {"buffer too small", nt::kStatusBufferTooSmall},
        {"length mismatch", nt::kStatusInfoLengthMismatch},
    };
    for (const NativeCase& row : cases) {
        SCOPED_TRACE(row.name);
        InlineQueryBuffer<8> buffer;
        std::vector<ULONG> offered;
        QelStatus status = queryNative(buffer, [&](void* data, ULONG size, ULONG* needed) {
            offered.push_back(size);
            if (size < 24) {
                *needed = 24;
                return row.shortage;
            }
            static_cast<uint8_t*>(data)[23] = 0x5A;
            return nt::kStatusSuccess;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(offered, (std::vector<ULONG>{8, 24}));
        EXPECT_EQ(buffer.as<uint8_t>()[23], 0x5A);
    }

    InlineQueryBuffer<8> buffer;
    QelStatus status = queryNative(buffer, [](void*, ULONG, ULONG*) {
        return static_cast<nt::NtStatus>(nt::kStatusAccessDenied);
    });
    EXPECT_EQ(status, statusFromNtStatus(nt::kStatusAccessDenied));
}

TEST(QueryNative, ReadsASystemAnswerLongerThanItsRoomInPlace)
{
    InlineQueryBuffer<16> buffer;
    QelStatus status = queryNative(buffer, [](void* data, ULONG size, ULONG* needed) {
        return nt::ZwQueryInformationProcess(nt::currentProcess(), nt::ProcessImageFileName, data,
                                             size, needed);
    });
    ASSERT_EQ(status, 0);
    EXPECT_GT(buffer.size(), 16u);
    const auto* name = buffer.as<nt::UnicodeString>();
    std::wstring text(name->Buffer, name->Length / sizeof(wchar_t));
    EXPECT_NE(text.find(L"query_buffer_test.exe"), std::wstring::npos)
        << std::string(text.begin(), text.end());
}

} // namespace
} // namespace qel
