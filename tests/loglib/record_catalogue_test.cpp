/*
 * Runs the catalogue check on the real source tree, where each problem becomes a test failure, and
 * on a small planted tree whose problems are known in advance. The remaining tests feed short
 * texts straight to the catalogue parser and the lookup that the check relies on. Both trees are
 * addressed through sourceRoot, which builds the Win32 path from QEL_SOURCE_ROOT.
 */
#include "loglib/record_catalogue_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qel {
namespace {

// below is appended as it stands, so it has to begin with a slash: "D:/qel" and "/tests" give
// "D:\qel\tests".
std::wstring sourceRoot(const char* below = "")
{
    std::wstring root;
    for (const char* c = QEL_SOURCE_ROOT; *c != 0; ++c)
        root += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    for (const char* c = below; *c != 0; ++c)
        root += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    return root;
}

// The suite's check: a failure names each record without a text and each text without a record,
// with the line to add or remove.
TEST(RecordCatalogue, EveryRecordLoggedInTheSourceHasATextAndEveryTextARecord)
{
    // Starts at 0 because the check leaves it unwritten when it returns early.
    size_t callSites = 0;
    for (const std::string& problem : test::checkRecordCatalogue(sourceRoot(), &callSites))
        ADD_FAILURE() << problem;
    // A wrong root or a scan that recognises nothing could otherwise pass with no problems to
    // report.
    EXPECT_NE(callSites, 0u) << "no QEL_LOG call site found below " << QEL_SOURCE_ROOT;
}

TEST(RecordCatalogue, TheCheckNamesEachProblemOfAPlantedTree)
{
    const std::string section = "[11111111-2222-3333-4444-555555555555 first.cpp]";
    std::vector<std::string> expected = {
        "src/log/record_texts.txt:8: a record line is written <record number> <what happened>",
        "src/a/first.cpp:7: record 21 has no text. Add the line \"21  <what happened, in one "
        "line>\" to src/log/record_texts.txt under " +
            section + " (start that section if it is missing)",
        "src/log/record_texts.txt:7: record 30 is listed under other.cpp but logged in "
        "src/a/first.cpp:10; move the line under " +
            section,
        "src/b/second.cpp:4: kLogSource is not defined from SourceId",
        "src/b/third.cpp:5: record 10 of 11111111-2222-3333-4444-555555555555 is logged in "
        "src/a/first.cpp as well; give one of them another record number",
        "src/log/record_texts.txt:5: record 40 of " + section +
            " is logged nowhere in src/; remove the line",
    };
    // The planted tree has a src folder of its own and so serves as a complete root. It lies below
    // tests, outside the src that the check of the real tree scans.
    std::vector<std::string> found =
        test::checkRecordCatalogue(sourceRoot("/tests/loglib/planted_records"));
    // The check reports in phases, parse problems first and unused texts last; sorting both lists
    // lets expected ignore that order.
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    // Comparing whole lists also catches a surplus message, such as record 30 being reported as
    // unused besides being misplaced.
    EXPECT_EQ(found, expected);
}

TEST(RecordCatalogue, MalformedLinesAreRefusedWithTheirLine)
{
    struct Case
    {
        const char* name;
        const char* text;
        const char* problem;
    };
    // Each text holds exactly one fault. 4294967296 is 2 to the power of 32, the first value that
    // no longer fits. The last case repeats record 12 in the section of another file, showing that
    // numbers are unique per source identifier and not per file.
    const Case cases[] = {
        {"section without a file", "[11111111-2222-3333-4444-555555555555]\n",
         "a section is written [<source identifier> <file name>]"},
        {"identifier of the wrong form", "[1111-2222 a.cpp]\n",
         "\"1111-2222\" is not a source identifier (8-4-4-4-12 hex digits)"},
        {"file with a folder", "[11111111-2222-3333-4444-555555555555 src/a.cpp]\n",
         "a section names one file, without its folder"},
        {"record before any section", "12 Text\n", "record 12 is outside any section"},
        {"record without text", "[11111111-2222-3333-4444-555555555555 a.cpp]\n12\n",
         "a record line is written <record number> <what happened>"},
        {"number beyond 32 bits", "[11111111-2222-3333-4444-555555555555 a.cpp]\n4294967296 x\n",
         "a record line is written <record number> <what happened>"},
        {"record listed twice",
         "[11111111-2222-3333-4444-555555555555 a.cpp]\n12 One\n"
         "[11111111-2222-3333-4444-555555555555 b.cpp]\n12 Two\n",
         "record 12 of 11111111-2222-3333-4444-555555555555 is listed already at line 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<qelloga::CatalogueProblem> problems;
        (void)qelloga::parseRecordCatalogue(c.text, &problems);
        // Stops here unless there is exactly one problem, as the next line reads the first
        // element.
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].text, c.problem);
    }
}

TEST(RecordCatalogue, LookupIgnoresTheCaseOfTheIdentifier)
{
    std::vector<qelloga::CatalogueProblem> problems;
    std::vector<qelloga::RecordText> catalogue = qelloga::parseRecordCatalogue(
        "# comment\n\n[df30408e-9de4-40d0-a5be-9cb77752d758 w.cpp]\r\n26   Made no registry\r\n",
        &problems);
    EXPECT_TRUE(problems.empty());
    const qelloga::RecordText* text =
        qelloga::findRecordText(catalogue, "DF30408E-9DE4-40D0-A5BE-9CB77752D758", 26);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->fileName, "w.cpp");
    EXPECT_EQ(text->message, "Made no registry");
    EXPECT_EQ(text->line, 4);
    // The identifier alone is not enough: the number has to match as well.
    EXPECT_EQ(qelloga::findRecordText(catalogue, "df30408e-9de4-40d0-a5be-9cb77752d758", 27),
              nullptr);
}

} // namespace
} // namespace qel
