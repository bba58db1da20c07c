#pragma once
// One log record as one line a person can read: decoding the tagged argument slots a caller
// hands over, and formatting the line (UTF-8, no line break in it, whatever the texts hold).

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qelloga {

// Argument tags, as callers write them.
enum : int32_t
{
    kTagInt32 = 0,
    kTagByte = 11,
    kTagWideText = 14,
    kTagCountedWideText = 16,
    kTagEnd = 17,
};

// A list without End stops here; longer texts are cut to this many units.
constexpr size_t kMaxArguments = 32;
constexpr size_t kMaxTextUnits = 2048;

struct Argument
{
    int32_t tag = kTagEnd;
    int32_t int32 = 0;
    uint8_t byte = 0;
    bool nullText = false;
    std::wstring text;
    uint64_t units = 0; // the text's full length in units (it may be cut)
};

struct DecodedArguments
{
    std::vector<Argument> items;
    bool unknownTag = false; // stopped at a tag of no known kind
    int32_t badTag = 0;
    bool noEnd = false; // kMaxArguments items without End
};

// Reads the slots from the first one up to the first End, never a slot beyond it. Each slot is
// 64 bits; tags, Int32 and Byte values are in the low half. Texts are read up to their NUL (or
// their count) but at most kMaxTextUnits units.
DecodedArguments decodeArguments(const uint64_t* slots);

struct RecordLine
{
    SYSTEMTIME time{};
    int32_t level = 0;
    std::wstring logger;
    // From the record catalogue; null when it has no text for the record.
    const char* fileName = nullptr;
    const char* message = nullptr;
    std::wstring sourceId;
    int32_t number = 0;
    const DecodedArguments* arguments = nullptr;
};

// "2025-01-02 13:14:15.123 Error   VOR.VPN.Plugin listener_registry.cpp #53 The text: args".
std::string formatRecordLine(const RecordLine& record);

// The readable form of one argument: statuses in hex with their QEL_ name, flags as true or
// false, texts quoted with control characters escaped.
std::string formatArgument(const Argument& argument);

// The QEL_ name of a status code, or null.
const char* statusName(int32_t status);

// UTF-8 of a UTF-16 text; control characters, quotes and lone surrogates escaped.
std::string escapedText(const std::wstring& text);

} // namespace qelloga
