/*
 * Compares the record numbers written in the source with the catalogue of their texts and returns
 * the differences as messages. checkRecordCatalogue reads both inputs, then has scanCallSites
 * collect the numbers of each source file from a copy that codeOnly has blanked, so that comments
 * and literals cannot look like calls. A number is identified together with its source identifier,
 * which comes from the file's kLogSource by way of the table sourceIdNames builds from logger.h.
 * The collected sites are then matched against the catalogue, and what no site has claimed is
 * reported last.
 */
#pragma once
// The record catalogue check: every QEL_LOG call site under <root>/src must have its line in
// <root>/src/log/record_texts.txt, and every line there must belong to a call site. Each problem
// is one message that names the place and says what to add or remove.

#include "qelloga/record_catalogue.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qel::test {

// Used for messages; checkRecordCatalogue spells the path again with backslashes to open the file,
// so a move has to change both.
inline const char kCatalogueName[] = "src/log/record_texts.txt";

// One entry stands for one number, not one call: a call that chooses between 21 and 22 gives two
// entries with the same line.
struct RecordCallSite
{
    std::string file; // relative to the root, with '/'
    int line = 0;
    // The identifier text itself, not the name it has in SourceId.
    std::string sourceId;
    int32_t number = 0;
};

// out keeps its old content when the open fails. Sharing is for reading alone, so a file that
// another program holds open for writing counts as unreadable.
inline bool readWholeFile(const std::wstring& path, std::string& out)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    out.clear();
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got != 0)
        out.append(buffer, got);
    CloseHandle(file);
    return true;
}

// Meant for messages and comparisons, not for opening files: "src\a\first.cpp" becomes
// "src/a/first.cpp", and each unit outside ASCII becomes '?'.
inline std::string narrowPath(const std::wstring& path)
{
    std::string out;
    for (wchar_t c : path)
        out += c == L'\\' ? '/' : (c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Source files below directory, as paths relative to root.
inline void listSources(const std::wstring& root, const std::wstring& relative,
                        std::vector<std::wstring>& out)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((root + L"\\" + relative + L"\\*").c_str(), &data);
    // A directory that cannot be listed adds nothing to out.
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        std::wstring name = data.cFileName;
        // Following these two entries would recurse into the same directory or its parent without
        // end.
        if (name == L"." || name == L"..")
            continue;
        std::wstring child = relative + L"\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            listSources(root, child, out);
        } else if (name.size() > 4 && (name.substr(name.size() - 4) == L".cpp" ||
                                       name.substr(name.size() - 2) == L".h")) {
            out.push_back(child);
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

// Plain range comparisons keep the answer independent of the locale, and bytes of UTF-8 sequences,
// negative where char is signed, are simply not identifier characters.
inline bool isIdentifierChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The text with comments, string and character literals and preprocessor lines blanked out
// (newlines kept, so offsets keep their line numbers).
inline std::string codeOnly(const std::string& text)
{
    // Decisions are read from text and blanks written to out, so blanking cannot disturb the scan.
    // Both keep the same length, which makes an offset in one valid in the other.
    std::string out = text;
    size_t i = 0;
    // Stays true across leading spaces and tabs, so an indented '#' still opens a directive while
    // one in the middle of a line does not.
    bool lineStart = true;
    // The bound on out.size() is needed: stepping over an escape at the end of the text can leave
    // the end of a literal one past it.
    auto blank = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < out.size(); ++k) {
            if (out[k] != '\n')
                out[k] = ' ';
        }
    };
    while (i < text.size()) {
        char c = text[i];
        if (lineStart && (c == ' ' || c == '\t')) {
            ++i;
            continue;
        }
        if (lineStart && c == '#') {
            // A directive, with its continuation lines.
            size_t end = i;
            // Each turn looks at one physical line. For "#define A \", "  b", "int x;" the
            // backslash leads on to the second line, which has none, so two lines are blanked and
            // the third is kept. The '\r' of a CRLF end is stepped over first, as it would hide
            // the backslash.
            for (;;) {
                size_t newline = text.find('\n', end);
                if (newline == std::string::npos) {
                    end = text.size();
                    break;
                }
                size_t last = newline;
                while (last > end && text[last - 1] == '\r')
                    --last;
                if (last > end && text[last - 1] == '\\') {
                    end = newline + 1;
                    continue;
                }
                end = newline;
                break;
            }
            blank(i, end);
            // This is the newline or the end of the text; the newline branch then starts the next
            // line.
            i = end;
            continue;
        }
        lineStart = false;
        if (c == '\n') {
            lineStart = true;
            ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            size_t end = text.find('\n', i);
            end = end == std::string::npos ? text.size() : end;
            blank(i, end);
            i = end;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            size_t end = text.find("*/", i + 2);
            end = end == std::string::npos ? text.size() : end + 2;
            blank(i, end);
            i = end;
        } else if (c == '"' || c == '\'') {
            // A backslash takes the next character with it, so \" does not close the literal. The
            // quotes stay and the content goes, which keeps commas, brackets and digits inside
            // strings away from the argument splitting.
            size_t end = i + 1;
            while (end < text.size() && text[end] != c && text[end] != '\n')
                end += text[end] == '\\' ? 2 : 1;
            blank(i + 1, end);
            i = end + 1;
        } else {
            ++i;
        }
    }
    return out;
}

// Lines count from 1. Blanked code gives the same result as the original text, because codeOnly
// keeps the newlines.
inline int lineOf(const std::string& text, size_t offset)
{
    int line = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i)
        line += text[i] == '\n';
    return line;
}

inline std::string trimmed(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// SourceId names and their identifiers, from the declarations in log/logger.h.
inline std::map<std::string, std::string> sourceIdNames(const std::string& loggerHeader)
{
    std::map<std::string, std::string> names;
    const std::string marker = "inline constexpr wchar_t ";
    size_t at = 0;
    // Reads lines such as: inline constexpr wchar_t kSetup[] = L"1111"; which maps kSetup to 1111.
    // A declaration not completed on its own line is passed over.
    while ((at = loggerHeader.find(marker, at)) != std::string::npos) {
        at += marker.size();
        size_t bracket = loggerHeader.find("[] = L\"", at);
        size_t lineEnd = loggerHeader.find('\n', at);
        // On a last line without a newline lineEnd is npos, the largest value, so this comparison
        // and the one below still hold.
        if (bracket == std::string::npos || bracket > lineEnd)
            continue;
        std::string name = loggerHeader.substr(at, bracket - at);
        // The searched text [] = L" is seven characters long.
        size_t valueStart = bracket + 7;
        size_t valueEnd = loggerHeader.find('"', valueStart);
        if (valueEnd != std::string::npos && valueEnd < lineEnd)
            names[name] = loggerHeader.substr(valueStart, valueEnd - valueStart);
    }
    return names;
}

// The call sites of one file; problems for call sites the check cannot read.
inline void scanCallSites(const std::string& relative, const std::string& text,
                          const std::map<std::string, std::string>& sourceIds,
                          std::vector<RecordCallSite>& sites, std::vector<std::string>& problems)
{
    // Everything below searches the blanked copy. A #define of QEL_LOG is gone from it, so the
    // macro itself does not count as a call.
    const std::string code = codeOnly(text);
    std::string sourceId;
    std::string sourceProblem = "kLogSource is not defined from SourceId";
    size_t definition = code.find("kLogSource");
    // Uses of the name are skipped until one is followed by '='; that first one decides. Both
    // "kLogSource" and "SourceId::" are 10 characters long, hence the two tens.
    while (definition != std::string::npos) {
        size_t equals = code.find_first_not_of(" \t", definition + 10);
        if (equals != std::string::npos && code[equals] == '=') {
            std::string value =
                trimmed(code.substr(equals + 1, code.find(';', equals) - equals - 1));
            if (value.rfind("SourceId::", 0) == 0) {
                auto found = sourceIds.find(value.substr(10));
                if (found != sourceIds.end())
                    sourceId = found->second;
                else
                    sourceProblem = value + " is not declared in src/log/logger.h";
            }
            break;
        }
        definition = code.find("kLogSource", definition + 10);
    }

    size_t at = 0;
    const std::string name = "QEL_LOG";
    while ((at = code.find(name, at)) != std::string::npos) {
        size_t start = at;
        at += name.size();
        // Whole words only: QEL_LOG_X and MY_QEL_LOG are passed over.
        if ((start > 0 && isIdentifierChar(code[start - 1])) ||
            (at < code.size() && isIdentifierChar(code[at])))
            continue;
        size_t open = code.find_first_not_of(" \t\r\n", at);
        if (open == std::string::npos || code[open] != '(')
            continue;
        // Taken from the macro's name, so a call spread over several lines is reported at its
        // first.
        const int line = lineOf(code, start);
        const std::string where = relative + ":" + std::to_string(line);
        // Split the arguments at the commas outside brackets.
        std::vector<std::string> arguments(1);
        // Counts the brackets opened inside the call; a closing one at depth 0 is the call's own.
        // "(log, pick(a, b), bad ? 21 : 22)" splits into three arguments, since the comma in pick
        // lies at depth 1.
        int depth = 0;
        size_t i = open + 1;
        for (; i < code.size(); ++i) {
            char c = code[i];
            if (c == '(' || c == '{' || c == '[') {
                ++depth;
            } else if (c == ')' || c == '}' || c == ']') {
                if (depth == 0)
                    break;
                --depth;
            } else if (c == ',' && depth == 0) {
                arguments.emplace_back();
                continue;
            }
            arguments.back() += c;
        }
        // The search for the next call goes on behind the arguments just read.
        at = i;
        if (arguments.size() < 3) {
            problems.push_back(where + ": a QEL_LOG call without a record number");
            continue;
        }
        if (sourceId.empty()) {
            problems.push_back(where + ": " + sourceProblem);
            continue;
        }
        // A record number is a literal, or a choice between literals.
        const std::string& expression = arguments[2];
        bool any = false;
        // Picks out each run of digits that does not continue an identifier: " bad2 ? 21 : 22"
        // gives 21 and 22, while the 2 of bad2 is skipped.
        for (size_t k = 0; k < expression.size(); ++k) {
            if (expression[k] < '0' || expression[k] > '9' ||
                (k > 0 && isIdentifierChar(expression[k - 1])))
                continue;
            size_t digits = k;
            while (digits < expression.size() && expression[digits] >= '0' &&
                   expression[digits] <= '9')
                ++digits;
            sites.push_back(
                {relative, line, sourceId, std::stoi(expression.substr(k, digits - k))});
            any = true;
            // The loop's own step then passes the character after the run, which is known not to
            // be a digit.
            k = digits;
        }
        // A named constant ends up here, because its value cannot be seen from the call.
        if (!any)
            problems.push_back(where + ": the record number \"" + trimmed(expression) +
                               "\" is not a number written out");
    }
}

// Catalogue sections name a file without its folder, so comparisons with them use this form.
inline std::string shortName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Every problem of the tree at root (a Win32 path): call sites without a text, texts without a
// call site, call sites the check cannot read, and malformed catalogue lines.
inline std::vector<std::string> checkRecordCatalogue(const std::wstring& root,
                                                     size_t* callSiteCount = nullptr)
{
    std::vector<std::string> problems;
    std::string loggerHeader;
    // Without either input no comparison is possible, so the one message is returned and
    // callSiteCount is left as the caller set it.
    if (!readWholeFile(root + L"\\src\\log\\logger.h", loggerHeader)) {
        problems.push_back("src/log/logger.h cannot be read below " + narrowPath(root));
        return problems;
    }
    std::string catalogueText;
    if (!readWholeFile(root + L"\\src\\log\\record_texts.txt", catalogueText)) {
        problems.push_back(std::string(kCatalogueName) + " cannot be read below " +
                           narrowPath(root));
        return problems;
    }
    std::vector<qelloga::CatalogueProblem> parseProblems;
    std::vector<qelloga::RecordText> catalogue =
        qelloga::parseRecordCatalogue(catalogueText, &parseProblems);
    // Malformed lines do not stop the check; the entries that could be parsed are still compared.
    for (const qelloga::CatalogueProblem& problem : parseProblems)
        problems.push_back(std::string(kCatalogueName) + ":" + std::to_string(problem.line) + ": " +
                           problem.text);

    const std::map<std::string, std::string> sourceIds = sourceIdNames(loggerHeader);
    std::vector<std::wstring> files;
    listSources(root, L"src", files);
    // Directory order depends on the file system. Sorting makes the messages repeatable and
    // settles which of two files sharing a number counts as the earlier one.
    std::sort(files.begin(), files.end());
    std::vector<RecordCallSite> sites;
    for (const std::wstring& file : files) {
        std::string text;
        if (readWholeFile(root + L"\\" + file, text))
            scanCallSites(narrowPath(file), text, sourceIds, sites, problems);
    }
    if (callSiteCount != nullptr)
        *callSiteCount = sites.size();

    // Both containers hold addresses of vector elements, so sites and catalogue must not change
    // from here on.
    std::map<std::pair<std::string, int32_t>, const RecordCallSite*> firstSite;
    std::set<const qelloga::RecordText*> used;
    for (const RecordCallSite& site : sites) {
        const std::string file = shortName(site.file);
        const std::string where = site.file + ":" + std::to_string(site.line);
        const std::string section = "[" + site.sourceId + " " + file + "]";
        // emplace leaves an existing entry alone, so earlier points to the first site with this
        // identifier and number, and first is false for later ones.
        auto [earlier, first] =
            firstSite.emplace(std::make_pair(site.sourceId, site.number), &site);
        // Repeating a number within one file is allowed. Short names are compared, so files of the
        // same name in two folders count as one here.
        if (!first && shortName(earlier->second->file) != file) {
            problems.push_back(where + ": record " + std::to_string(site.number) + " of " +
                               site.sourceId + " is logged in " + earlier->second->file +
                               " as well; give one of them another record number");
            // Skipping the lookup keeps a shared number to one message per later site.
            continue;
        }
        const qelloga::RecordText* text =
            qelloga::findRecordText(catalogue, site.sourceId, site.number);
        if (text == nullptr) {
            problems.push_back(where + ": record " + std::to_string(site.number) +
                               " has no text. Add the line \"" + std::to_string(site.number) +
                               "  <what happened, in one line>\" to " + kCatalogueName + " under " +
                               section + " (start that section if it is missing)");
            continue;
        }
        // Marked before the file is compared, so that a text in the wrong section is reported as
        // one to move and not also as one to remove.
        used.insert(text);
        if (text->fileName != file) {
            problems.push_back(std::string(kCatalogueName) + ":" + std::to_string(text->line) +
                               ": record " + std::to_string(site.number) + " is listed under " +
                               text->fileName + " but logged in " + where +
                               "; move the line under " + section);
        }
    }
    // What is left was found by no call site; the test compares addresses, so it relies on
    // findRecordText returning elements of catalogue itself.
    for (const qelloga::RecordText& text : catalogue) {
        if (used.count(&text) == 0) {
            problems.push_back(std::string(kCatalogueName) + ":" + std::to_string(text.line) +
                               ": record " + std::to_string(text.number) + " of [" + text.sourceId +
                               " " + text.fileName +
                               "] is logged nowhere in src/; remove the line");
        }
    }
    return problems;
}

} // namespace qel::test
