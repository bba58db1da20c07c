/*
 * Turns the catalogue text into a flat list of records and finds records in it. The parser walks
 * the text line by line, remembers the last accepted section heading and copies its identifier and
 * file name into the records below it. A line that breaks a rule is reported and skipped, and
 * parsing goes on. Lookup is a linear search that the parser also uses for its duplicate check, so
 * both agree on what counts as the same record.
 */
#include "record_catalogue.h"

namespace qelloga {
namespace {

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

std::string_view trim(std::string_view text)
{
    size_t first = 0;
    while (first < text.size() && (text[first] == ' ' || text[first] == '\t'))
        ++first;
    size_t last = text.size();
    // Lines are split at '\n' alone, so cutting a trailing '\r' here lets text with CRLF line ends
    // parse like text with LF.
    while (last > first &&
           (text[last - 1] == ' ' || text[last - 1] == '\t' || text[last - 1] == '\r'))
        --last;
    return text.substr(first, last - first);
}

// A decimal record number that fits in 32 bits, and what follows it.
bool splitNumber(std::string_view line, int32_t& number, std::string_view& rest)
{
    size_t i = 0;
    int64_t value = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        value = value * 10 + (line[i] - '0');
        // Checked after every digit, so the 64-bit value cannot overflow however long the digit
        // run is: 2147483647 passes, 2147483648 fails.
        if (value > INT32_MAX)
            return false;
        ++i;
    }
    // Needs at least one digit and then a blank, so "12abc", "-5" and a bare "12" all fail. The
    // outputs are written only after this check.
    if (i == 0 || i == line.size() || (line[i] != ' ' && line[i] != '\t'))
        return false;
    number = static_cast<int32_t>(value);
    rest = trim(line.substr(i));
    return true;
}

} // namespace

bool isSourceIdText(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The dashes follow groups of 8, 4, 4 and 4 digits; with the last 12 digits that makes the
        // 36 characters.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i]))
            return false;
    }
    return true;
}

std::vector<RecordText> parseRecordCatalogue(std::string_view text,
                                             std::vector<CatalogueProblem>* problems)
{
    std::vector<RecordText> records;
    auto problem = [&](int line, std::string message) {
        if (problems != nullptr)
            problems->push_back({line, std::move(message)});
    };
    std::string sourceId;
    std::string fileName;
    bool inSection = false;
    int lineNumber = 0;
    size_t position = 0;
    // Position may equal the size once, for empty text or text ending in '\n'; that pass sees an
    // empty line and then moves position past the end.
    while (position <= text.size()) {
        size_t end = text.find('\n', position);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = trim(text.substr(position, end - position));
        position = end + 1;
        ++lineNumber;
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // Cleared before the heading is checked, so records under a bad heading are reported
            // as outside any section instead of joining the previous one.
            inSection = false;
            size_t space = line.find(' ');
            if (line.back() != ']' || space == std::string_view::npos) {
                problem(lineNumber, "a section is written [<source identifier> <file name>]");
                continue;
            }
            std::string_view id = line.substr(1, space - 1);
            // The length leaves out the closing bracket: "[ab c.cpp]" has 10 characters and its
            // space at 3, so 10 - 3 - 2 = 5 gives "c.cpp".
            std::string_view file = trim(line.substr(space + 1, line.size() - space - 2));
            if (!isSourceIdText(id)) {
                problem(lineNumber, "\"" + std::string(id) +
                                        "\" is not a source identifier (8-4-4-4-12 hex digits)");
                continue;
            }
            if (file.empty() || file.find_first_of(" \t/\\") != std::string_view::npos) {
                problem(lineNumber, "a section names one file, without its folder");
                continue;
            }
            sourceId.assign(id);
            fileName.assign(file);
            inSection = true;
            continue;
        }
        int32_t number = 0;
        std::string_view message;
        if (!splitNumber(line, number, message) || message.empty()) {
            problem(lineNumber, "a record line is written <record number> <what happened>");
            continue;
        }
        if (!inSection) {
            problem(lineNumber, "record " + std::to_string(number) + " is outside any section");
            continue;
        }
        // Searches everything read so far, so a repeat in a later section with the same identifier
        // is caught too. The first entry wins.
        if (const RecordText* earlier = findRecordText(records, sourceId, number)) {
            problem(lineNumber, "record " + std::to_string(number) + " of " + sourceId +
                                    " is listed already at line " + std::to_string(earlier->line));
            continue;
        }
        records.push_back({sourceId, fileName, number, std::string(message), lineNumber});
    }
    return records;
}

// The result points into the catalogue, so it holds only until that vector is changed or
// destroyed.
const RecordText* findRecordText(const std::vector<RecordText>& catalogue,
                                 std::string_view sourceId, int32_t number)
{
    for (const RecordText& record : catalogue) {
        if (record.number == number && sameIgnoringCase(record.sourceId, sourceId))
            return &record;
    }
    return nullptr;
}

} // namespace qelloga
