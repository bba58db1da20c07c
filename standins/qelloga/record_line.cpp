/*
 * Decodes a caller's tagged argument slots into typed items and prints a record as one line of
 * UTF-8. The slots are decoded first; the line formatter then takes that result by pointer and
 * appends time, level, logger, catalogue text and the arguments in order. Logger names, source
 * identifiers and text arguments pass through one escaping function, which keeps their line breaks
 * out. A list that cannot be decoded to its end is no failure: the items read so far are kept, and
 * a flag makes the line end with a note about it.
 */
#include "record_line.h"

#include <cstdio>

namespace qelloga {
namespace {

struct StatusName
{
    uint32_t value;
    const char* name;
};

// Generated from the module's list of status codes.
const StatusName kStatusNames[] = {
#include "qelloga_status_names.inc"
};

// Needs a non-null, NUL-terminated text. Keeps at most kMaxTextUnits units but reports the full
// length: a text of 3000 units gives 2048 kept and 3000 in units.
std::wstring readText(const wchar_t* text, uint64_t* units)
{
    size_t n = 0;
    while (n < kMaxTextUnits && text[n] != 0)
        ++n;
    // Past the cut only the length is looked for; no more text is kept.
    uint64_t full = n;
    if (n == kMaxTextUnits) {
        while (text[full] != 0)
            ++full;
    }
    *units = full;
    return std::wstring(text, n);
}

// Matches exact values only; for any other level the caller prints the number instead.
const char* levelName(int32_t level)
{
    switch (level) {
    case 100000:
        return "Trace";
    case 150000:
        return "Detail";
    case 200000:
        return "Info";
    case 300000:
        return "Warning";
    case 400000:
        return "Error";
    default:
        return nullptr;
    }
}

// Expects a code point up to 0x10FFFF that is no surrogate; escapedText sees to both. For example,
// 0xE9 becomes the bytes C3 A9.
void appendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

} // namespace

DecodedArguments decodeArguments(const uint64_t* slots)
{
    DecodedArguments result;
    for (size_t item = 0; item < kMaxArguments; ++item) {
        // A tag takes one slot and its value the next; counted text takes a third for its count.
        // Each case must consume exactly its own slots, or the next value would be read as a tag.
        const int32_t tag = static_cast<int32_t>(*slots++ & 0xFFFFFFFFu);
        Argument argument;
        argument.tag = tag;
        switch (tag) {
        case kTagEnd:
            return result;
        case kTagInt32:
            argument.int32 = static_cast<int32_t>(*slots++ & 0xFFFFFFFFu);
            break;
        case kTagByte:
            argument.byte = static_cast<uint8_t>(*slots++ & 0xFFu);
            break;
        case kTagWideText: {
            const auto* text = reinterpret_cast<const wchar_t*>(*slots++);
            if (text == nullptr)
                argument.nullText = true;
            else
                argument.text = readText(text, &argument.units);
            break;
        }
        case kTagCountedWideText: {
            const auto* text = reinterpret_cast<const wchar_t*>(*slots++);
            // The count is read even when the pointer is null, so that slots moves on to the next
            // tag. A null pointer with count 0 is an empty text, not a null one.
            argument.units = *slots++;
            if (text == nullptr && argument.units != 0)
                argument.nullText = true;
            else if (text != nullptr)
                argument.text.assign(text, argument.units < kMaxTextUnits ? argument.units
                                                                          : kMaxTextUnits);
            break;
        }
        default:
            // How many slots follow an unknown tag cannot be told, so decoding has to stop here.
            result.unknownTag = true;
            result.badTag = tag;
            return result;
        }
        result.items.push_back(std::move(argument));
    }
    // Reached after kMaxArguments items; the slot behind the last of them is not read.
    result.noEnd = true;
    return result;
}

const char* statusName(int32_t status)
{
    for (const StatusName& row : kStatusNames) {
        if (row.value == static_cast<uint32_t>(status))
            return row.name;
    }
    return nullptr;
}

std::string escapedText(const std::wstring& text)
{
    std::string out;
    char buffer[16];
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t code = static_cast<uint16_t>(text[i]);
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() &&
            static_cast<uint16_t>(text[i + 1]) >= 0xDC00 &&
            static_cast<uint16_t>(text[i + 1]) <= 0xDFFF) {
            // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600. The extra ++i then skips the second half.
            code =
                0x10000 + ((code - 0xD800) << 10) + (static_cast<uint16_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form, so the replacement
            // character is written.
            code = 0xFFFD;
        }
        // Each continue goes on to the next character of the text; only the default case reaches
        // the checks below.
        switch (code) {
        case '"':
            out += "\\\"";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        // Control characters and the line and paragraph separators would break the line.
        if (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0) || code == 0x2028 ||
            code == 0x2029) {
            // Four digits are enough, as the largest code that gets here is 0x2029.
            std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(code));
            out += buffer;
            continue;
        }
        appendUtf8(out, code);
    }
    return out;
}

std::string formatArgument(const Argument& argument)
{
    char buffer[48];
    switch (argument.tag) {
    case kTagInt32: {
        // The name lookup comes first, so a number that matches a listed status is shown as that
        // status. Other negative numbers appear in hex, -1 as 0xFFFFFFFF, and the rest in decimal.
        const char* name = statusName(argument.int32);
        if (name != nullptr) {
            std::snprintf(buffer, sizeof buffer, "0x%08X ", static_cast<unsigned>(argument.int32));
            return buffer + std::string(name);
        }
        if (argument.int32 < 0)
            std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(argument.int32));
        else
            std::snprintf(buffer, sizeof buffer, "%d", argument.int32);
        return buffer;
    }
    case kTagByte:
        // Only 0 and 1 read as flags; a byte of 2 is printed as "2".
        if (argument.byte <= 1)
            return argument.byte != 0 ? "true" : "false";
        std::snprintf(buffer, sizeof buffer, "%u", static_cast<unsigned>(argument.byte));
        return buffer;
    case kTagWideText:
    case kTagCountedWideText: {
        if (argument.nullText)
            return "(null)";
        std::string out = "\"" + escapedText(argument.text) + "\"";
        // True only when the text was cut on decoding; the note stands outside the quotes, so it
        // cannot be taken for part of the text.
        if (argument.units > argument.text.size()) {
            std::snprintf(buffer, sizeof buffer, "... (%llu units in all)",
                          static_cast<unsigned long long>(argument.units));
            out += buffer;
        }
        return out;
    }
    default:
        return "?";
    }
}

std::string formatRecordLine(const RecordLine& record)
{
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", record.time.wYear,
                  record.time.wMonth, record.time.wDay, record.time.wHour, record.time.wMinute,
                  record.time.wSecond, record.time.wMilliseconds);
    std::string line = buffer;
    // Names are padded to seven characters, the length of "Warning", so that the logger names line
    // up.
    if (const char* level = levelName(record.level))
        std::snprintf(buffer, sizeof buffer, "%-7s ", level);
    else
        std::snprintf(buffer, sizeof buffer, "Level(%d) ", record.level);
    line += buffer;
    line += escapedText(record.logger);
    line += ' ';
    // The message alone decides this branch, so fileName must be set whenever message is.
    if (record.message != nullptr) {
        std::snprintf(buffer, sizeof buffer, " #%d ", record.number);
        line += record.fileName;
        line += buffer;
        line += record.message;
    } else {
        std::snprintf(buffer, sizeof buffer, "? #%d (no text for this record of ", record.number);
        line += buffer;
        line += escapedText(record.sourceId);
        line += ')';
    }
    if (record.arguments == nullptr)
        return line;
    const DecodedArguments& arguments = *record.arguments;
    // The first thing appended follows a colon and later ones a comma. The notes below use the
    // same separator, so they read correctly even when no item was decoded.
    const char* separator = ": ";
    for (const Argument& argument : arguments.items) {
        line += separator;
        line += formatArgument(argument);
        separator = ", ";
    }
    if (arguments.unknownTag) {
        std::snprintf(buffer, sizeof buffer, "%s<argument of unknown tag %d>", separator,
                      arguments.badTag);
        line += buffer;
    } else if (arguments.noEnd) {
        line += separator;
        line += "<no end of arguments>";
    }
    return line;
}

} // namespace qelloga
