/*
 * Tests the path of a log record from the call site through the entry functions into a logger's
 * function table. QEL_LOG compares the level with the logger's threshold before it evaluates the
 * arguments; the entry functions do no such filtering and pick slot 3 or slot 7 by one flag bit.
 * The arguments travel as tagged values behind a va_list pointer and are decoded on the logger's
 * side. The layout tests replace one side at a time, first the logger and then the caller, with
 * plain functions to pin down the binary contract.
 */
#include "log/logger.h"

#include "log/build_identity.h"
#include "log/recording_logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwctype>
#include <string>

namespace qel {
namespace {

using test::LogRecord;
using test::LogValue;
using test::RecordingLogger;

constexpr const wchar_t* kLogSource = SourceId::kPluginObject;

// In ascending order; the threshold tests count on Trace coming first and the others following by
// rising value.
constexpr LogLevel kLevels[] = {LogLevel::Trace, LogLevel::Detail, LogLevel::Info,
                                LogLevel::Warning, LogLevel::Error};

int32_t value(LogLevel level)
{
    return static_cast<int32_t>(level);
}

// The call-site form at a level chosen at run time.
void logAt(LogLevel level, Logger* logger, int32_t recordNumber)
{
    // QEL_LOG takes the bare name of a level, not a value, so a level held in a variable needs one
    // expansion for each name.
    switch (level) {
    case LogLevel::Trace:
        QEL_LOG(Trace, logger, recordNumber);
        break;
    case LogLevel::Detail:
        QEL_LOG(Detail, logger, recordNumber);
        break;
    case LogLevel::Info:
        QEL_LOG(Info, logger, recordNumber);
        break;
    case LogLevel::Warning:
        QEL_LOG(Warning, logger, recordNumber);
        break;
    case LogLevel::Error:
        QEL_LOG(Error, logger, recordNumber);
        break;
    }
}

using EntryFunction = QelStatus (*)(const wchar_t*, int32_t, Logger*, ...);

struct EntryRow
{
    const char* name;
    EntryFunction entry;
    LogLevel level;
};

// The five entries share one signature, so the tests below can run the same checks over each of
// them and the level it must stamp on its record.
const EntryRow kEntries[] = {
    {"logTrace", &logTrace, LogLevel::Trace}, {"logDetail", &logDetail, LogLevel::Detail},
    {"logInfo", &logInfo, LogLevel::Info},    {"logWarning", &logWarning, LogLevel::Warning},
    {"logError", &logError, LogLevel::Error},
};

// The threshold is inclusive: a record passes when its level is equal to or above it. Raising the
// threshold by one is the smallest step that silences the level.
TEST(LogCallSite, RecordsAtTheThresholdAndNothingOneAbove)
{
    for (LogLevel level : kLevels) {
        SCOPED_TRACE(testing::Message() << "level " << value(level));
        RecordingLogger atLevel(value(level));
        logAt(level, &atLevel, 7);
        ASSERT_EQ(atLevel.count(), 1u);
        EXPECT_EQ(atLevel.records()[0].level, value(level));

        RecordingLogger above(value(level) + 1);
        logAt(level, &above, 7);
        EXPECT_EQ(above.count(), 0u);
    }
}

TEST(LogCallSite, DetailThresholdPassesEverythingButTrace)
{
    RecordingLogger logger(value(LogLevel::Detail));
    for (LogLevel level : kLevels)
        logAt(level, &logger, 1);
    std::vector<LogRecord> records = logger.records();
    // The first record is already Detail, 150000, so Trace is the one of the five that was
    // dropped.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].level, 150000);
    EXPECT_EQ(records[1].level, 200000);
    EXPECT_EQ(records[2].level, 300000);
    EXPECT_EQ(records[3].level, 400000);
}

TEST(LogCallSite, EvaluatesArgumentsOnlyWhenTheRecordPasses)
{
    int evaluations = 0;
    // Counts its calls, so an argument evaluated for a record that is not written would show.
    auto expensive = [&evaluations]() {
        ++evaluations;
        return int32_t{5};
    };

    // A null logger is allowed at the call site: nothing is written and the argument is left
    // alone.
    QEL_LOG(Error, nullptr, 1, expensive());
    RecordingLogger quiet(value(LogLevel::Error) + 1);
    QEL_LOG(Error, &quiet, 2, expensive());
    EXPECT_EQ(evaluations, 0);
    EXPECT_EQ(quiet.count(), 0u);

    RecordingLogger open(value(LogLevel::Error));
    QEL_LOG(Error, &open, 3, expensive());
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(open.count(), 1u);
}

TEST(LogCallSite, EvaluatesTheLoggerExpressionOnce)
{
    RecordingLogger logger(0);
    int reads = 0;
    // The logger expression may have side effects or be costly, so its threshold test and its call
    // must share one evaluation.
    auto holder = [&]() -> Logger* {
        ++reads;
        return &logger;
    };
    QEL_LOG(Info, holder(), 4, int32_t{1});
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(logger.count(), 1u);
}

TEST(LogCallSite, CarriesEveryTagInOrder)
{
    RecordingLogger logger(0);
    // Twelve characters followed by more text: the count, not a terminator, ends the argument.
    const wchar_t counted[] = L"twelve charsAND MORE";
    const wchar_t* path = L"C:\\Program Files\\x.exe";
    const uint8_t byteValue = 0xAB;
    // Mixes the argument types to show which tag each one gets: statuses and int32_t travel as
    // Int32, bool and uint8_t as Byte, a wide string as WideText and LogText as CountedWideText.
    QEL_LOG(Warning, &logger, 123, QEL_E_ACCESS_DENIED, true, byteValue, path, LogText{counted, 12},
            int32_t{-1}, false);

    std::vector<LogRecord> records = logger.records();
    ASSERT_EQ(records.size(), 1u);
    const LogRecord& r = records[0];
    EXPECT_FALSE(r.unknownTag);
    ASSERT_EQ(r.values.size(), 7u);
    EXPECT_EQ(r.values[0].tag, LogTag::Int32);
    // Compared as unsigned because the status has its top bit set and is negative as an int32_t.
    EXPECT_EQ(static_cast<uint32_t>(r.values[0].int32), 0xE0010058u);
    EXPECT_EQ(r.values[1].tag, LogTag::Byte);
    EXPECT_EQ(r.values[1].byte, 1);
    EXPECT_EQ(r.values[2].tag, LogTag::Byte);
    EXPECT_EQ(r.values[2].byte, 0xAB);
    EXPECT_EQ(r.values[3].tag, LogTag::WideText);
    EXPECT_EQ(r.values[3].text, path);
    EXPECT_EQ(r.values[4].tag, LogTag::CountedWideText);
    EXPECT_EQ(r.values[4].count, 12u);
    // The source array runs on after these twelve characters, so reading up to the terminator
    // would have given the longer text.
    EXPECT_EQ(r.values[4].text, L"twelve chars");
    EXPECT_EQ(r.values[5].tag, LogTag::Int32);
    EXPECT_EQ(r.values[5].int32, -1);
    EXPECT_EQ(r.values[6].tag, LogTag::Byte);
    EXPECT_EQ(r.values[6].byte, 0);
}

TEST(LogCallSite, RecordWithoutArgumentsCarriesJustEnd)
{
    RecordingLogger logger(0);
    QEL_LOG(Trace, &logger, 47);
    std::vector<LogRecord> records = logger.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].values.empty());
    EXPECT_FALSE(records[0].unknownTag);
}

// The macro closes the argument list itself, so an explicit LogEnd gives two end tags. Reading
// stops at the first one, and the second must be neither an extra value nor an unknown tag.
TEST(LogCallSite, DoubleEndReadsLikeASingleEnd)
{
    RecordingLogger logger(0);
    QEL_LOG(Error, &logger, 9, int32_t{42});
    QEL_LOG(Error, &logger, 9, int32_t{42}, LogEnd{});
    // Called directly, an entry needs tags and values spelled out in pairs and at least one
    // closing End.
    ASSERT_EQ(logInfo(kLogSource, 9, &logger, LogTag::Int32, 42, LogTag::End, LogTag::End), 0);
    ASSERT_EQ(logInfo(kLogSource, 10, &logger, LogTag::End, LogTag::End), 0);

    std::vector<LogRecord> records = logger.records();
    ASSERT_EQ(records.size(), 4u);
    // The first three records must come out the same. The fourth had nothing but end tags and is
    // checked on its own after the loop.
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(records[i].unknownTag);
        ASSERT_EQ(records[i].values.size(), 1u);
        EXPECT_EQ(records[i].values[0].tag, LogTag::Int32);
        EXPECT_EQ(records[i].values[0].int32, 42);
    }
    EXPECT_TRUE(records[3].values.empty());
}

TEST(LogEntry, NullLoggerGivesInvalidDataForEveryEntry)
{
    for (const EntryRow& row : kEntries) {
        SCOPED_TRACE(row.name);
        // Unlike the call site, which skips a null logger quietly, the entry reports it as a
        // status.
        EXPECT_EQ(static_cast<uint32_t>(row.entry(kLogSource, 1, nullptr, LogTag::End)),
                  0xE0010045u);
    }
}

TEST(LogEntry, PassesTheFixedFieldsAndIgnoresTheThreshold)
{
    for (const EntryRow& row : kEntries) {
        SCOPED_TRACE(row.name);
        // No level reaches this threshold, yet the record arrives: filtering belongs to the call
        // site, and whoever calls an entry directly bypasses it.
        RecordingLogger logger(INT32_MAX);
        // A result other than zero shows that the entry hands back the logger's own answer and not
        // a fixed success.
        logger.setResult(QEL_I_NOT_PRESENT);
        EXPECT_EQ(row.entry(kLogSource, 321, &logger, LogTag::End), QEL_I_NOT_PRESENT);
        std::vector<LogRecord> records = logger.records();
        ASSERT_EQ(records.size(), 1u);
        const LogRecord& r = records[0];
        EXPECT_EQ(r.slot, 3u);
        EXPECT_EQ(r.level, value(row.level));
        EXPECT_EQ(r.reserved, 0);
        EXPECT_EQ(r.sourceId, kLogSource);
        EXPECT_EQ(r.recordNumber, 321);
        EXPECT_EQ(r.buildNumber, buildNumber());
        EXPECT_EQ(r.three, 3);
        EXPECT_EQ(r.one, 1);
        // Counts calls to slots other than the two for writing records.
        EXPECT_EQ(logger.strayCalls(), 0u);
    }
}

TEST(LogEntry, PassesTheLoggersFailureBack)
{
    RecordingLogger logger(0);
    logger.setResult(QEL_E_WRITE_FAULT);
    EXPECT_EQ(logError(kLogSource, 1, &logger, LogTag::End), QEL_E_WRITE_FAULT);
}

struct FlagRow
{
    const char* name;
    uint32_t flags;
    bool revisionText;
};

TEST(LogEntry, FlagSixteenAloneChoosesTheRevisionText)
{
    // Bit 0x10 decides alone. The row with ~0x10 sets the other 31 bits and must still take slot 3
    // with the revision number, while all bits together take slot 7 with the revision text.
    const FlagRow rows[] = {
        {"no flags", 0, false},
        {"revision text", 0x10, true},
        {"every other bit", ~0x10u, false},
        {"every bit", ~0u, true},
    };
    for (const FlagRow& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingLogger logger(0, row.flags);
        QEL_LOG(Info, &logger, 5, int32_t{8});
        std::vector<LogRecord> records = logger.records();
        ASSERT_EQ(records.size(), 1u);
        const LogRecord& r = records[0];
        ASSERT_EQ(r.values.size(), 1u);
        EXPECT_EQ(r.values[0].int32, 8);
        if (row.revisionText) {
            EXPECT_EQ(r.slot, 7u);
            EXPECT_EQ(r.revisionText, sourceRevisionText());
        } else {
            EXPECT_EQ(r.slot, 3u);
            EXPECT_EQ(r.revisionNumber, sourceRevisionNumber());
        }
    }
}

// A logger as another compiler lays it out: a table of plain functions taking the object first,
// then threshold and flags. The module's entries and call sites must find slots 3 and 7 and the
// two fields at offsets 8 and 12.
struct ForeignLogger
{
    // With 8-byte pointers the table fills offsets 0 to 7, which puts threshold at 8 and flags at
    // 12. The order and sizes of these three fields are the contract; what follows is the test's
    // own.
    void* const* table;
    int32_t threshold;
    uint32_t flags;
    int32_t calls[8];
    LogRecord last;
};

// Each slot gets its own instance, so a call through a wrong slot is counted under the number it
// reached.
template <int Slot> QelStatus foreignStray(ForeignLogger* self)
{
    ++self->calls[Slot];
    return QEL_E_UNEXPECTED;
}

QelStatus foreignWriteRecord(ForeignLogger* self, int32_t level, int32_t reserved,
                             const wchar_t* sourceId, int32_t recordNumber, int32_t build,
                             int32_t revision, int32_t three, int32_t one, va_list* cursor)
{
    ++self->calls[3];
    // Filled by position, so it depends on the field order of LogRecord: the empty braces after
    // the revision number stand for the revision text, which this slot does not receive.
    self->last = {3,        level, reserved, sourceId, recordNumber, build,
                  revision, {},    three,    one,      {},           false};
    // The cursor points into the caller's arguments, which are gone once the call returns, so they
    // are decoded into the record here.
    test::decodeArguments(cursor, self->last);
    // The two writing functions return different values, so a caller can tell from the status
    // which slot answered.
    return 0x60010001;
}

QelStatus foreignWriteRecordWithText(ForeignLogger* self, int32_t level, int32_t reserved,
                                     const wchar_t* sourceId, int32_t recordNumber, int32_t build,
                                     const wchar_t* revision, int32_t three, int32_t one,
                                     va_list* cursor)
{
    ++self->calls[7];
    // The mirror image of the slot 3 record: the revision number is 0 and the text is filled in.
    self->last = {7, level,    reserved, sourceId, recordNumber, build,
                  0, revision, three,    one,      {},           false};
    test::decodeArguments(cursor, self->last);
    return 0x60010002;
}

// The position in the array is the slot number. The writing functions must stay at 3 and 7, and
// each stray function must sit at its own template number.
void* const kForeignTable[8] = {
    reinterpret_cast<void*>(&foreignStray<0>), reinterpret_cast<void*>(&foreignStray<1>),
    reinterpret_cast<void*>(&foreignStray<2>), reinterpret_cast<void*>(&foreignWriteRecord),
    reinterpret_cast<void*>(&foreignStray<4>), reinterpret_cast<void*>(&foreignStray<5>),
    reinterpret_cast<void*>(&foreignStray<6>), reinterpret_cast<void*>(&foreignWriteRecordWithText),
};

TEST(LoggerLayout, ModuleReachesSlotsThreeAndSevenOfAForeignObject)
{
    ForeignLogger foreign{kForeignTable, value(LogLevel::Warning), 0, {}, {}};
    // Works because a member function on 64-bit Windows receives its object as the first argument,
    // just as these plain functions expect it.
    Logger* logger = reinterpret_cast<Logger*>(&foreign);
    EXPECT_EQ(logger->threshold(), value(LogLevel::Warning));

    // Info lies below the Warning threshold, so the call is dropped only if the threshold is read
    // from the right offset.
    QEL_LOG(Info, logger, 1, int32_t{1});
    EXPECT_EQ(foreign.calls[3], 0) << "threshold at offset 8 not honoured";

    QEL_LOG(Warning, logger, 2, L"abc");
    EXPECT_EQ(foreign.calls[3], 1);
    EXPECT_EQ(foreign.last.level, value(LogLevel::Warning));
    EXPECT_EQ(foreign.last.recordNumber, 2);
    EXPECT_EQ(foreign.last.three, 3);
    EXPECT_EQ(foreign.last.one, 1);
    ASSERT_EQ(foreign.last.values.size(), 1u);
    EXPECT_EQ(foreign.last.values[0].text, L"abc");

    // Changed on the live object: the flags are looked at on each call, so the next record goes to
    // slot 7 without further setup.
    foreign.flags = 0x10;
    EXPECT_EQ(logError(kLogSource, 3, logger, LogTag::Int32, -7, LogTag::End), 0x60010002);
    EXPECT_EQ(foreign.calls[7], 1);
    EXPECT_EQ(foreign.last.revisionText, sourceRevisionText());
    ASSERT_EQ(foreign.last.values.size(), 1u);
    EXPECT_EQ(foreign.last.values[0].int32, -7);

    for (int slot : {0, 1, 2, 4, 5, 6})
        EXPECT_EQ(foreign.calls[slot], 0) << "slot " << slot;
}

using RawWriteRecord = QelStatus (*)(void*, int32_t, int32_t, const wchar_t*, int32_t, int32_t,
                                     int32_t, int32_t, int32_t, va_list*);
using RawWriteRecordWithText = QelStatus (*)(void*, int32_t, int32_t, const wchar_t*, int32_t,
                                             int32_t, const wchar_t*, int32_t, int32_t, va_list*);

// Calls a slot of the object's table as a foreign module would, with a cursor into this call's
// own variable arguments.
QelStatus callSlot3(void* object, ...)
{
    // The object's first word is the address of its function table, so one dereference gives the
    // array to index.
    void* const* table = *static_cast<void* const* const*>(object);
    va_list cursor;
    va_start(cursor, object);
    // The fixed arguments are distinct small numbers, so that two swapped parameters would show up
    // in the record. The cursor is passed by address and stays valid until va_end, which must
    // follow the call.
    QelStatus status = reinterpret_cast<RawWriteRecord>(table[3])(object, 200000, 0, L"raw-source",
                                                                  11, 12, 13, 3, 1, &cursor);
    va_end(cursor);
    return status;
}

QelStatus callSlot7(void* object, ...)
{
    void* const* table = *static_cast<void* const* const*>(object);
    va_list cursor;
    va_start(cursor, object);
    // Differs from slot 3 in the seventh argument, a text in place of the revision number, so the
    // function type must match the slot.
    QelStatus status = reinterpret_cast<RawWriteRecordWithText>(table[7])(
        object, 300000, 0, L"raw-source", 21, 22, L"revision", 3, 1, &cursor);
    va_end(cursor);
    return status;
}

TEST(LoggerLayout, RecordingLoggerAnswersARawTableAndKeepsItsFieldsAtEightAndTwelve)
{
    RecordingLogger logger(123456, 0x10);
    // Converted to Logger first, because the offsets and the table are counted from the start of
    // the Logger part; once it is a void pointer, nothing can adjust the address.
    void* object = static_cast<Logger*>(&logger);
    const auto* bytes = static_cast<const unsigned char*>(object);
    EXPECT_EQ(*reinterpret_cast<const int32_t*>(bytes + 8), 123456);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(bytes + 12), 0x10u);

    // Two calls through the raw table must end in ordinary records, with the tagged arguments
    // decoded as if an entry had sent them.
    EXPECT_EQ(callSlot3(object, LogTag::Int32, 5, LogTag::End), 0);
    EXPECT_EQ(callSlot7(object, LogTag::WideText, L"x", LogTag::End), 0);

    std::vector<LogRecord> records = logger.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].slot, 3u);
    EXPECT_EQ(records[0].level, 200000);
    EXPECT_EQ(records[0].recordNumber, 11);
    EXPECT_EQ(records[0].buildNumber, 12);
    EXPECT_EQ(records[0].revisionNumber, 13);
    ASSERT_EQ(records[0].values.size(), 1u);
    EXPECT_EQ(records[0].values[0].int32, 5);
    EXPECT_EQ(records[1].slot, 7u);
    EXPECT_EQ(records[1].recordNumber, 21);
    EXPECT_EQ(records[1].revisionText, L"revision");
    ASSERT_EQ(records[1].values.size(), 1u);
    EXPECT_EQ(records[1].values[0].text, L"x");
    EXPECT_EQ(logger.strayCalls(), 0u);
}

TEST(BuildIdentity, RevisionIsFortyLowerHexDigitsAndItsNumberTheFirstSeven)
{
    const std::wstring revision = sourceRevisionText();
    // An ASSERT, because the prefix below is only meaningful on a full revision text.
    ASSERT_EQ(revision.size(), 40u);
    for (wchar_t c : revision)
        EXPECT_TRUE(std::iswxdigit(c) && !std::iswupper(c)) << static_cast<int>(c);
    // Seven hex digits hold 28 bits, at most 0xFFFFFFF or 268435455, so the number fits a positive
    // int32_t. A revision that begins "00000ff", for example, gives 255.
    const unsigned long prefix = std::wcstoul(revision.substr(0, 7).c_str(), nullptr, 16);
    EXPECT_EQ(static_cast<unsigned long>(sourceRevisionNumber()), prefix);
    EXPECT_GT(buildNumber(), 0);
}

} // namespace
} // namespace qel
