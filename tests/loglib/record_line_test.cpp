// The stand-in log library's decoder of tagged arguments and its line format.

#include "qelloga/record_line.h"

#include "support/hostile_input.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qel {
namespace {

using qelloga::decodeArguments;
using qelloga::DecodedArguments;

// The slot carries just the address, so the text has to outlive the reading of the list.
uint64_t pointer(const wchar_t* text)
{
    return reinterpret_cast<uintptr_t>(text);
}

// Everything but the arguments is fixed, so the results differ only in what follows the message.
// The line points to the local decoded list, which lives until the text has been built.
std::string formatted(const std::vector<uint64_t>& slots)
{
    DecodedArguments decoded = decodeArguments(slots.data());
    qelloga::RecordLine line;
    // The third value is the day of the week, as in SYSTEMTIME: 2 January 2025 was a Thursday, 4.
    // The day of the month is the 2 after it.
    line.time = {2025, 1, 4, 2, 13, 14, 15, 123};
    line.level = 400000;
    line.logger = L"VOR.VPN.Plugin";
    line.fileName = "file.cpp";
    line.message = "Something failed";
    line.number = 12;
    line.arguments = &decoded;
    return qelloga::formatRecordLine(line);
}

TEST(RecordLine, ArgumentsReadAsAPersonWouldWriteThem)
{
    static const wchar_t kQuoted[] = L"say \"hi\"\tC:\\dir\x2028";
    // The first two units are a valid pair and come out as one four-byte UTF-8 sequence. 0xD800
    // has no partner, since an x follows, and is replaced by U+FFFD, the bytes EF BF BD.
    static const wchar_t kSurrogates[] = {0xD83D, 0xDE00, 0xD800, L'x', 0};
    // Has no terminator, so its length can come only from the count in the slot after the pointer.
    static const wchar_t kWithNul[] = {L'a', 0, L'b'};
    static const std::wstring kLong(3000, L'y');
    struct Case
    {
        const char* name;
        // Tags and their values in turn: 0, 11 and 14 take one value, 16 takes a pointer and a
        // count, and 17 ends the list.
        std::vector<uint64_t> slots;
        std::string expected;
    };
    const std::string prefix = "Something failed";
    // Values are narrower than their slots: 0xFFFFFFFF0000000C prints as 12 from its lower half,
    // and the flag 0xFFFFFF07 as 7 from its lowest byte. In the null texts, a null pointer with
    // count 0 reads as an empty text, but with count 5 as (null). After the unknown tag 9 nobody
    // can tell how many values belong to it, so the 1 and the 17 behind it are not interpreted.
    const Case cases[] = {
        {"no arguments", {17}, ""},
        {"known error status", {0, 0xE0010058, 17}, ": 0xE0010058 QEL_E_ACCESS_DENIED"},
        {"known remark status", {0, 0x60010054, 17}, ": 0x60010054 QEL_I_NOT_SUPPORTED"},
        {"unknown negative value", {0, 0xC0000022, 17}, ": 0xC0000022"},
        {"plain number, upper half ignored", {0, 0xFFFFFFFF0000000Cull, 17}, ": 12"},
        {"flags", {11, 0, 11, 1, 11, 0xFFFFFF07ull, 17}, ": false, true, 7"},
        {"quotes, tabs and separators escaped",
         {14, pointer(kQuoted), 17},
         ": \"say \\\"hi\\\"\\tC:\\dir\\u2028\""},
        {"surrogate pair and a lone one",
         {14, pointer(kSurrogates), 17},
         ": \"\xF0\x9F\x98\x80\xEF\xBF\xBDx\""},
        {"counted text with a NUL inside", {16, pointer(kWithNul), 3, 17}, ": \"a\\u0000b\""},
        {"null texts", {14, 0, 16, 0, 0, 16, 0, 5, 17}, ": (null), \"\", (null)"},
        {"long text cut",
         {14, pointer(kLong.c_str()), 17},
         ": \"" + std::string(2048, 'y') + "\"... (3000 units in all)"},
        {"two ends read as one", {0, 5, 17, 17}, ": 5"},
        {"unknown tag stops the list", {0, 5, 9, 1, 17}, ": 5, <argument of unknown tag 9>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatted(c.slots),
                  "2025-01-02 13:14:15.123 Error   VOR.VPN.Plugin file.cpp #12 " + prefix +
                      c.expected);
    }
}

TEST(RecordLine, AListWithoutEndStopsAfterItsLimit)
{
    // The slot after the last item lies on an inaccessible page: reading it would fault.
    std::vector<uint64_t> slots;
    // Fills the list with pairs of tag 11 and value 1 up to the limit, and puts no 17 behind them.
    for (size_t i = 0; i < qelloga::kMaxArguments; ++i) {
        slots.push_back(11);
        slots.push_back(1);
    }
    test::GuardedBytes guarded(slots.size() * 8);
    const auto* placed =
        reinterpret_cast<const uint64_t*>(guarded.place(slots.data(), slots.size() * 8));
    DecodedArguments decoded = decodeArguments(placed);
    // noEnd tells a list cut off at the limit from one closed by its end tag; the items read up to
    // there are kept.
    EXPECT_TRUE(decoded.noEnd);
    EXPECT_EQ(decoded.items.size(), qelloga::kMaxArguments);
}

TEST(RecordLine, LevelsAndRecordsWithoutText)
{
    // A lone end tag makes an empty list, so nothing follows the text in the expected lines.
    const uint64_t end[] = {17};
    DecodedArguments decoded = decodeArguments(end);
    // fileName and message stay unset, which gives the "?" and the bracketed note naming the
    // source identifier. The line break in the logger's name has to come out escaped, or the
    // record would take two lines.
    qelloga::RecordLine line;
    line.time = {2025, 1, 4, 2, 3, 4, 5, 6};
    line.logger = L"Line\nbreak";
    line.sourceId = L"5fa9ef08-03d5-4881-8fa2-01f3a75140f2";
    line.number = 592;
    line.arguments = &decoded;
    // Known names are padded to seven characters so that the columns line up. 250000 lies between
    // two known levels and is printed as a number, not rounded to either.
    const struct
    {
        int32_t level;
        const char* name;
    } levels[] = {{100000, "Trace  "}, {150000, "Detail "}, {200000, "Info   "},
                  {300000, "Warning"}, {400000, "Error  "}, {250000, "Level(250000)"}};
    for (const auto& level : levels) {
        SCOPED_TRACE(level.name);
        line.level = level.level;
        EXPECT_EQ(qelloga::formatRecordLine(line),
                  std::string("2025-01-02 03:04:05.006 ") + level.name +
                      " Line\\nbreak ? #592 (no text for this record of "
                      "5fa9ef08-03d5-4881-8fa2-01f3a75140f2)");
    }
}

// Checks the form of the sequences, lead byte and continuation bytes, and not which code points
// they encode.
bool validUtf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the number of bytes to follow: 110 one, 1110 two, 11110
        // three. The 9 marks bytes that cannot begin a sequence, among them a stray continuation
        // byte.
        size_t extra = c < 0x80         ? 0
                       : (c >> 5) == 6  ? 1
                       : (c >> 4) == 14 ? 2
                       : (c >> 3) == 30 ? 3
                                        : 9;
        // For a sequence of several bytes the last one must lie inside the text: a single 0xC3 at
        // the end has i + 1 equal to the size and fails. With extra 0 the bound is one higher, so
        // a final ASCII byte passes.
        if (extra == 9 || i + extra >= text.size() + (extra == 0 ? 1 : 0))
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            // Continuation bytes have 10 as their top bits.
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2)
                return false;
        }
        i += extra + 1;
    }
    return true;
}

// Random argument lists against inaccessible pages: the slots end at a guard page with their
// last slot, and each text ends at one with its last unit (or its NUL). Nothing may be read
// beyond, and every line stays one line of UTF-8. Lists keep the callers' contract: an End
// closes them unless they reach the item limit, and a tag that takes values has them.
void fuzzArgumentLists(test::FuzzRun& run)
{
    ASSERT_TRUE(run.ready());
    test::FuzzRandom random(run.seed());
    test::CaseWatchdog watchdog(10000);
    test::GuardedBytes slotArea(8 * (3 * qelloga::kMaxArguments + 1));
    // One area per item, so that every text of a list is intact while the list is read.
    std::vector<std::unique_ptr<test::GuardedBytes>> textAreas;
    for (size_t i = 0; i < qelloga::kMaxArguments; ++i)
        textAreas.push_back(
            std::make_unique<test::GuardedBytes>(2 * (qelloga::kMaxTextUnits + 64)));
    const wchar_t alphabet[] = {L'a',   L'"', L'\\', L'\n', L'\r',  0x2028, 0xD800,
                                0xDC00, 0x7F, 0x85,  L'\t', 0xFFFF, 0xFEFF};
    for (uint32_t n = 0; n < run.cases(); ++n) {
        const char* description = run.describe(n);
        watchdog.begin(description);
        std::vector<uint64_t> slots;
        const uint32_t items = random.below(qelloga::kMaxArguments + 1);
        bool stopped = false;
        for (uint32_t i = 0; i < items && !stopped; ++i) {
            switch (random.below(5)) {
            case 0:
                slots.push_back(0 | (random.next() << 32));
                slots.push_back(random.next());
                break;
            case 1:
                slots.push_back(11 | (random.next() << 32));
                slots.push_back(random.next());
                break;
            case 2:
            case 3: {
                const bool counted = random.below(2) == 0;
                const size_t length =
                    random.oneIn(8) ? qelloga::kMaxTextUnits + random.below(40) : random.below(40);
                std::wstring text;
                for (size_t k = 0; k < length; ++k) {
                    wchar_t c = random.oneIn(3) ? alphabet[random.below(13)]
                                                : static_cast<wchar_t>(random.below(0x10000));
                    text += !counted && c == 0 ? L'z' : c;
                }
                if (!counted)
                    text += L'\0';
                const wchar_t* placed = textAreas[i]->placeUnits(text.data(), text.size());
                const bool null = random.oneIn(20) && (!counted || length == 0);
                slots.push_back(counted ? 16 : 14);
                slots.push_back(null ? 0 : reinterpret_cast<uintptr_t>(placed));
                if (counted)
                    slots.push_back(length);
                break;
            }
            default: {
                // A tag of no known kind ends what can be read.
                uint32_t tag = 18 + random.below(1000);
                slots.push_back(tag);
                stopped = true;
                break;
            }
            }
        }
        if (!stopped && (items < qelloga::kMaxArguments || random.below(2) == 0))
            slots.push_back(17);
        const auto* placed =
            reinterpret_cast<const uint64_t*>(slotArea.place(slots.data(), slots.size() * 8));
        DecodedArguments decoded = decodeArguments(placed);
        qelloga::RecordLine line;
        line.logger = L"fuzz";
        line.arguments = &decoded;
        const std::string text = qelloga::formatRecordLine(line);
        watchdog.end();
        ASSERT_EQ(text.find_first_of("\r\n"), std::string::npos) << description;
        ASSERT_TRUE(validUtf8(text)) << description;
        ASSERT_LE(decoded.items.size(), qelloga::kMaxArguments) << description;
        if (n % 1000 == 0) {
            ASSERT_TRUE(test::heapsValid()) << description;
        }
    }
}

TEST(RecordLineFuzz, RandomArgumentListsShortPass)
{
    test::FuzzRun run = test::FuzzRun::fixed(1, 10000);
    fuzzArgumentLists(run);
}

TEST(RecordLineFuzz, DISABLED_RandomArgumentLists)
{
    test::FuzzRun run = test::FuzzRun::fromEnvironment(GetTickCount64(), 200000);
    fuzzArgumentLists(run);
}

} // namespace
} // namespace qel
