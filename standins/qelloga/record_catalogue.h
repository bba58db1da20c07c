#pragma once
// The record catalogue: the text a person reads for each (source identifier, record number), kept
// in src/log/record_texts.txt. Parsed by the stand-in log library (built in) and by the suite's
// check against the call sites.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qelloga {

struct RecordText
{
    std::string sourceId;
    std::string fileName;
    int32_t number = 0;
    std::string message;
    int line = 0; // in the catalogue, from 1
};

struct CatalogueProblem
{
    int line = 0;
    std::string text;
};

// Reads every section and record line. Malformed lines and records listed twice become problems
// (with their line) and are left out; everything else is kept.
std::vector<RecordText> parseRecordCatalogue(std::string_view text,
                                             std::vector<CatalogueProblem>* problems);

// The entry for sourceId (compared without regard to case) and number, or null.
const RecordText* findRecordText(const std::vector<RecordText>& catalogue,
                                 std::string_view sourceId, int32_t number);

// True for the 8-4-4-4-12 hexadecimal form of a source identifier.
bool isSourceIdText(std::string_view text);

} // namespace qelloga
