/*
 * Checks the case rules for wide text: single-unit upper-casing against the system's for units 1
 * to 0xFFFF, and the result of the case-blind comparison for a table of string pairs.
 */
#include "base/text/text_case.h"

#include "nt/nt_teb.h"
#include "nt/nt_text.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

// The system's own upper-casing of a single unit is the oracle.
TEST(TextCase, UpcaseUnitAgreesWithTheSystemForEveryUnit)
{
    // Otherwise the comparison below would be with itself.
    ASSERT_NE(*reinterpret_cast<void**>(nt::currentPeb() + nt::kPebUnicodeCaseTableDataOffset),
              nullptr);
    int mismatches = 0;
    for (unsigned u = 1; u < 0x10000; ++u) {
        wchar_t ours = upcaseUnit(static_cast<wchar_t>(u));
        wchar_t rtl = nt::RtlUpcaseUnicodeChar(static_cast<wchar_t>(u));
        // Only the first nine mismatches are printed, since the increment runs just for a real
        // difference; the check after the loop still reports the total.
        if (ours != rtl && ++mismatches < 10)
            ADD_FAILURE() << std::hex << "unit " << u << " ours " << unsigned(ours) << " system "
                          << unsigned(rtl);
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(TextCase, CompareNoCase)
{
    struct Row
    {
        const char* name;
        const wchar_t* a;
        const wchar_t* b;
        int expected;
    };
    // The result is exactly -1, 0 or 1, not merely a sign, and a null string compares equal to an
    // empty one.
    const Row rows[] = {
        {"smaller", L"abc", L"ABD", -1}, {"equal", L"abc", L"ABC", 0},
        {"longer", L"abcd", L"ABC", 1},  {"shorter", L"ab", L"ABC", -1},
        {"greater", L"b", L"A", 1},      {"beyond ascii", L"\x00e9", L"\x00c9", 0},
        {"both empty", L"", nullptr, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(compareNoCase(StringView(row.a), StringView(row.b)), row.expected);
    }
}

} // namespace
} // namespace qel
