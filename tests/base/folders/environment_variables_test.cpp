#include "base/folders/environment_variables.h"

#include "base/folders/folder_answer.h"
#include "base/folders/fuzz_support.h"
#include "base/folders/scoped_environment.h"
#include "base/text/wide_string.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace qel {
namespace {

using test::Answer;
using test::narrow;
using test::ScopedVariable;
using test::textOf;

// The name goes in as a terminated pointer, so it ends at its first null unit, unlike the counted
// text in expanded.
Answer variable(const std::wstring& name)
{
    WideString out;
    TextSink sink = out.sink();
    QelStatus status = getEnvironmentVariable(StringView(name.c_str()), sink);
    return {status, textOf(out)};
}

Answer expanded(const std::wstring& text)
{
    WideString out;
    TextSink sink = out.sink();
    QelStatus status =
        expandEnvironmentStrings(sink, StringView(text.data(), static_cast<int64_t>(text.size())));
    return {status, textOf(out)};
}

// kernel32's expansion, without the terminator it counts.
std::wstring systemExpansion(const std::wstring& text)
{
    // The sizing call counts the terminator, so "D:" gives 3; the second call's count is then cut
    // by one. A failed call returns 0 and yields an empty string rather than wrapping around.
    DWORD size = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    std::wstring out(size, L'\0');
    DWORD written = ExpandEnvironmentStringsW(text.c_str(), out.data(), size);
    out.resize(written > 0 ? written - 1 : 0);
    return out;
}

TEST(EnvironmentVariable, ValuesMissingAndEmpty)
{
    const std::wstring long1000(1000, L'v');
    const std::wstring longest(32766, L'w');
    ScopedVariable shortOne(L"QEL_ENV_SHORT", L"C:\\short");
    ScopedVariable longOne(L"QEL_ENV_LONG", long1000);
    ScopedVariable longestOne(L"QEL_ENV_LONGEST", longest);
    ScopedVariable empty(L"QEL_ENV_EMPTY", L"");
    ScopedVariable missing(L"QEL_ENV_MISSING", nullptr);
    struct Row
    {
        const char* name;
        const wchar_t* variable;
        QelStatus status;
    };
    // An empty value is expected to give the same status as a missing variable, so callers cannot
    // tell the two apart by status.
    const Row rows[] = {
        {"a short value", L"QEL_ENV_SHORT", 0},
        {"a value beyond the first buffer", L"QEL_ENV_LONG", 0},
        {"the longest value the environment holds", L"QEL_ENV_LONGEST", 0},
        {"an empty value", L"QEL_ENV_EMPTY", QEL_I_NOT_PRESENT},
        {"a missing variable", L"QEL_ENV_MISSING", QEL_I_NOT_PRESENT},
        {"names are compared without case", L"qel_env_short", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Answer ours = variable(row.variable);
        EXPECT_EQ(ours.status, row.status);
        // readVariable separates missing (nullopt) from empty; value_or folds both into the empty
        // text that the sink should hold.
        EXPECT_TRUE(ours.text == test::readVariable(row.variable).value_or(L""));
    }
}

TEST(EnvironmentVariable, AbsentVariableEmptiesTheSinkAndFailuresLeaveIt)
{
    ScopedVariable missing(L"QEL_ENV_MISSING", nullptr);
    WideString out;
    // Earlier text makes the difference visible: absence must clear the sink, whereas a rejected
    // name must leave it alone.
    ASSERT_EQ(out.assign(StringView(L"before")), 0);
    TextSink sink = out.sink();
    EXPECT_EQ(getEnvironmentVariable(StringView(L"QEL_ENV_MISSING"), sink), QEL_I_NOT_PRESENT);
    EXPECT_TRUE(out.empty());

    // Refilled because the lookup above has just emptied it.
    ASSERT_EQ(out.assign(StringView(L"before")), 0);
    std::wstring hugeName(40000, L'N');
    EXPECT_EQ(getEnvironmentVariable(StringView(hugeName.c_str()), sink), QEL_E_INVALID_ARGUMENT);
    EXPECT_EQ(textOf(out), L"before");
}

TEST(EnvironmentVariable, ASinkThatCannotTakeTheValueGivesItsStatus)
{
    ScopedVariable value(L"QEL_ENV_SHORT", L"C:\\a longer value");
    // The value has 17 units, so four cannot hold it even without a terminator.
    wchar_t array[4];
    FixedTextSink sink(array, 4);
    EXPECT_EQ(getEnvironmentVariable(StringView(L"QEL_ENV_SHORT"), sink), QEL_E_INSUFFICIENT_BUFFER);
}

TEST(EnvironmentExpansion, AgreesWithTheSystem)
{
    ScopedVariable drive(L"QEL_ENV_DRIVE", L"D:");
    ScopedVariable big(L"QEL_ENV_BIG", std::wstring(3000, L'b'));
    ScopedVariable empty(L"QEL_ENV_EMPTY", L"");
    ScopedVariable missing(L"QEL_ENV_MISSING", nullptr);
    struct Row
    {
        const char* name;
        std::wstring text;
    };
    // The expected text comes from systemExpansion at run time, so a row needs only its input. For
    // example, "%QEL_ENV_DRIVE%\x" becomes "D:\x", and the two big references with their separator
    // make 6001 units.
    const Row rows[] = {
        {"plain text", L"C:\\plain"},
        {"a defined variable", L"%QEL_ENV_DRIVE%\\x"},
        {"an undefined one stays", L"%QEL_ENV_MISSING%\\x"},
        {"an empty one", L"a%QEL_ENV_EMPTY%b"},
        {"an unterminated reference", L"x%QEL_ENV_DRIVE"},
        {"doubled percent signs", L"%%QEL_ENV_DRIVE%%"},
        {"511 units", std::wstring(511, L'a')},
        {"512 units", std::wstring(512, L'a')},
        {"513 units", std::wstring(513, L'a')},
        {"a result that outgrows the first buffer", L"%QEL_ENV_BIG%\\%QEL_ENV_BIG%"},
        {"empty", L""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Answer ours = expanded(row.text);
        // Undefined and unterminated references also count as success; they are not errors.
        EXPECT_EQ(ours.status, 0);
        EXPECT_TRUE(ours.text == systemExpansion(row.text))
            << narrow(ours.text.substr(0, 80)) << " (" << ours.text.size() << " units)";
    }
}

TEST(EnvironmentExpansion, LimitsOfTheCountedStrings)
{
    // A result and its terminator must fit 0xFFFE bytes; the source alone may take 32767 units.
    EXPECT_EQ(expanded(std::wstring(32766, L'a')).status, 0);
    // 32766 units and a terminator take 65534 bytes, exactly 0xFFFE. One more unit still fits as a
    // source but not as a result with its terminator.
    EXPECT_EQ(expanded(std::wstring(32767, L'a')).status, QEL_E_INSUFFICIENT_BUFFER);
    // Now the source itself is too long at 65536 bytes, which gives a different status from an
    // oversized result.
    EXPECT_EQ(expanded(std::wstring(32768, L'a')).status, QEL_E_INVALID_ARGUMENT);

    // The source is only 26 units but expands to 40000, so the result limit alone is tested here.
    ScopedVariable big(L"QEL_ENV_BIG", std::wstring(20000, L'b'));
    WideString out;
    ASSERT_EQ(out.assign(StringView(L"before")), 0);
    TextSink sink = out.sink();
    EXPECT_EQ(expandEnvironmentStrings(sink, StringView(L"%QEL_ENV_BIG%%QEL_ENV_BIG%")),
              QEL_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(textOf(out), L"before");
}

// Seeded random texts and names against an inaccessible page: nothing may read past a view, and
// every answer is a status and a text no longer than the counted strings allow.
void fuzzEnvironment(test::FuzzRun& run)
{
    ASSERT_TRUE(run.ready());
    ScopedVariable drive(L"QEL_FUZZ_A", L"C:\\a");
    ScopedVariable big(L"QEL_FUZZ_B", std::wstring(700, L'b'));
    test::GuardedText guarded;
    ASSERT_TRUE(guarded.ready());
    const std::wstring alphabet = L"%%%=QEL_FUZZ_AB\\:aZ \x0000\xD800\xDC00";
    test::FuzzRandom random(run.seed());
    test::Watchdog watchdog("the environment fuzz loop", 120000);
    for (uint32_t round = 0; round < run.cases(); ++round) {
        std::wstring text = test::randomText(random, alphabet, random.below(8) == 0 ? 1200 : 40);
        const wchar_t* placed = guarded.place(text);
        WideString out;
        TextSink sink = out.sink();
        QelStatus status =
            expandEnvironmentStrings(sink, StringView(placed, static_cast<int64_t>(text.size())));
        ASSERT_TRUE(status == 0 || status == QEL_E_INSUFFICIENT_BUFFER) << run.describe(round);
        ASSERT_LE(out.length(), 32767u) << run.describe(round);

        std::wstring name = test::randomText(random, alphabet, 20);
        placed = guarded.place(name);
        status = getEnvironmentVariable(StringView(placed, static_cast<int64_t>(name.size())), sink);
        ASSERT_TRUE(status == 0 || status == QEL_I_NOT_PRESENT) << run.describe(round);
    }
}

TEST(EnvironmentFuzz, RandomTextsAndNamesShortPass)
{
    test::FuzzRun run = test::FuzzRun::fixed(1, 5000);
    fuzzEnvironment(run);
}

TEST(EnvironmentFuzz, DISABLED_RandomTextsAndNames)
{
    test::FuzzRun run = test::FuzzRun::fromEnvironment(GetTickCount64(), 20000);
    fuzzEnvironment(run);
}

} // namespace
} // namespace qel
