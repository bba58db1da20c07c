#include "base/text/formatter.h"

#include "base/text/wide_string.h"
#include "case_in_flight.h"
#include "moving_sink.h"
#include "nt/nt_base.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cwchar>
#include <limits>
#include <string>
#include <vector>

namespace qel {
namespace {

std::wstring str(const WideString& s)
{
    // Built from the stored length rather than up to a terminator, so a wrong length or an
    // embedded null shows in the comparison.
    return std::wstring(s.text(), s.length());
}

template <typename... Args> std::wstring ours(const wchar_t* format, Args... args)
{
    WideString out;
    TextSink sink = out.sink();
    QelStatus status = formatToSink(sink, format, args...);
    // A failure is recorded without stopping, and whatever text reached the sink is still
    // returned, so the caller's comparison reports it too.
    EXPECT_EQ(status, 0) << "format " << testing::PrintToString(std::wstring(format));
    return str(out);
}

// The C runtime's wide printf (the module's runtime) is the oracle.
template <typename... Args> std::wstring runtime(const wchar_t* format, Args... args)
{
    wchar_t buffer[512];
    // The count leaves one unit of the buffer unused. _snwprintf returns a negative number when
    // the text does not fit and writes no terminator when it fits exactly, so the result is built
    // from n and never by looking for a null.
    int n = _snwprintf(buffer, 511, format, args...);
    EXPECT_GE(n, 0) << "format " << testing::PrintToString(std::wstring(format));
    return std::wstring(buffer, n < 0 ? 0 : static_cast<size_t>(n));
}

template <typename... Args> void expectSameAsRuntime(const std::wstring& format, Args... args)
{
    std::wstring expected = runtime(format.c_str(), args...);
    std::wstring actual = ours(format.c_str(), args...);
    EXPECT_EQ(actual, expected) << "format " << testing::PrintToString(format);
}

const wchar_t* const kFlagSets[] = {L"",   L"-",  L"+",  L" ",  L"#",  L"0",  L"-0",
                                    L"+0", L" 0", L"#0", L"-+", L"+ ", L"-#", L"#-+0 "};
// The loops pick from these lists with fixed moduli, 5 for both width lists and 6 for the
// precisions, so adding or removing an entry means changing those numbers as well.
const wchar_t* const kWidths[] = {L"", L"1", L"5", L"12", L"25"};
const wchar_t* const kIntegerWidths[] = {L"", L"1", L"5", L"12", L"16"};
const wchar_t* const kPrecisions[] = {L"", L".0", L".1", L".3", L".12", L".20"};

TEST(FormatterOracle, IntegersMatchTheRuntime)
{
    const wchar_t* const modifiers[] = {L"", L"hh", L"h", L"l", L"ll", L"I32", L"I64"};
    const wchar_t* const conversions[] = {L"d", L"i", L"u", L"x", L"X", L"o"};
    const uint64_t values[] = {0,
                               1,
                               7,
                               8,
                               255,
                               0x1FF,
                               0x10001,
                               static_cast<uint64_t>(-1),
                               static_cast<uint64_t>(-42),
                               0x7F,
                               0x80,
                               0x7FFF,
                               0x8000,
                               0x7FFFFFFF,
                               0x80000000,
                               0xFFFFFFFF,
                               uint64_t(1) << 40,
                               0x7FFFFFFFFFFFFFFF,
                               0x8000000000000000};
    // Steps through widths and precisions instead of trying every combination with every flag set.
    // The width changes at each pick and the precision at every fifth: pick 7 takes width 7 % 5 =
    // 2, which is "5", and precision 7 / 5 = 1, which is ".0".
    size_t pick = 0;
    for (const wchar_t* conversion : conversions) {
        for (const wchar_t* modifier : modifiers) {
            for (const wchar_t* flags : kFlagSets) {
                // Wine's runtime overruns its own buffers on integer fields wider than about 20
                // units (a fault or a corrupted heap; Windows does not): wider fields are in the
                // design table.
                const wchar_t* width = kIntegerWidths[pick % 5];
                const wchar_t* precision = kPrecisions[(pick / 5) % 6];
                ++pick;
                // The runtime keeps zero padding when a precision is given, where the C
                // standard (and ours) drop it: those are checked against fixed texts below.
                if (std::wcschr(flags, L'0') != nullptr && precision[0] != 0)
                    precision = L"";
                // The runtime prints nothing for "%#.0o" of 0, where the C standard asks for "0".
                if (std::wcschr(flags, L'#') != nullptr && conversion[0] == L'o' &&
                    precision[0] == L'.' && precision[1] == L'0')
                    precision = L".1";
                // The brackets around the conversion make leading and trailing padding visible in
                // a failure message.
                std::wstring format =
                    std::wstring(L"<%") + flags + width + precision + modifier + conversion + L">";
                // For 0x1FF the low byte is -1 signed or 255 unsigned while the low 16 bits are
                // 511, so it is skipped. 255 is kept for the unsigned conversions only, since as a
                // signed byte it is -1, and 0x7F is kept for both.
                bool hh = modifier[0] == L'h' && modifier[1] == L'h';
                bool isSigned = conversion[0] == L'd' || conversion[0] == L'i';
                for (uint64_t value : values) {
                    // The runtime reads hh as h; keep to values where both agree.
                    if (hh &&
                        (isSigned ? static_cast<int8_t>(value) != static_cast<int16_t>(value)
                                  : static_cast<uint8_t>(value) != static_cast<uint16_t>(value)))
                        continue;
                    // The value is passed as 64 bits whatever the modifier says, so bits above the
                    // named size reach the formatter and must be cut off there. This works because
                    // a variadic argument takes an eight-byte slot on 64-bit Windows.
                    expectSameAsRuntime(format, value);
                }
            }
        }
    }
    // Width and precision from the arguments.
    const wchar_t* const starFormats[] = {L"%*d",     L"%-*d",  L"%.*d",    L"%*.*x",
                                          L"%0*I64d", L"%*.*s", L"%-*.*ls", L"%*hs"};
    for (int w = 0; w < 8; ++w) {
        for (int p = 0; p < 4; ++p) {
            for (const wchar_t* format : starFormats) {
                std::wstring f = format;
                // The kind of format decides how many arguments go along and in which order:
                // width, then precision, then the value. A new entry in starFormats must fall into
                // the right branch below, or both formatters would read the wrong arguments.
                bool isString = f.back() == L's';
                bool narrow = f.find(L"hs") != std::wstring::npos;
                bool twoStars = f.find(L"*.*") != std::wstring::npos;
                bool precisionOnly = f.find(L".*") != std::wstring::npos && !twoStars;
                // Negative values included: a negative width left-justifies, a negative
                // precision counts as none.
                int width = w * 3 - 6;
                // Widths run from -6 to 15 in steps of 3, and precisions take the values -2, 0, 2
                // and 4.
                int precision = p * 2 - 2;
                if (isString && narrow) {
                    expectSameAsRuntime(f, width, "narrow");
                } else if (isString) {
                    expectSameAsRuntime(f, width, precision, L"wide text");
                } else if (twoStars) {
                    expectSameAsRuntime(f, width, precision, uint64_t(0xBEEF));
                } else if (precisionOnly) {
                    expectSameAsRuntime(f, precision, uint64_t(-12345));
                } else {
                    expectSameAsRuntime(f, width, uint64_t(-12345));
                }
            }
        }
    }
}

TEST(FormatterOracle, FloatingPointMatchesTheRuntime)
{
    // e and E only where the exponent needs three digits, g where no exponent appears: the
    // two-digit exponent form is checked against fixed texts below.
    struct Family
    {
        const wchar_t* conversion;
        std::vector<double> values;
    };
    const Family families[] = {
        {L"f", {0.0, 1.5, -2.25, 123456.789, 1e20, 0.000123, -0.0, 2.5, 0.125, 999.9999}},
        {L"e", {1e100, -3.5e-150, 1.7976931348623157e308, 6.02e123}},
        {L"E", {1e100, -2.5e200}},
        {L"g", {0.0, 1.5, -2.25, 0.5, 1e100, 12.0}},
        {L"G", {0.0, -0.75, 3.0, 2.5e-300}},
    };
    size_t pick = 0;
    for (const Family& family : families) {
        for (const wchar_t* flags : kFlagSets) {
            // Two picks for each flag set, and pick is not reset between families, so a later
            // family meets the flags with other widths and precisions than the one before.
            for (int variant = 0; variant < 2; ++variant) {
                const wchar_t* width = kWidths[pick % 5];
                const wchar_t* precision = kPrecisions[(pick / 5) % 6];
                ++pick;
                std::wstring format =
                    std::wstring(L"[%") + flags + width + precision + family.conversion + L"]";
                for (double value : family.values) {
                    // %g switches to the exponent form where the precision is below the
                    // exponent; keep to values that print without one.
                    if (family.conversion[0] == L'g' || family.conversion[0] == L'G') {
                        double magnitude = value < 0 ? -value : value;
                        bool exponentForm =
                            magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e100 ||
                                               (magnitude >= 10 && precision[1] == L'0') ||
                                               (magnitude >= 10 && precision[1] == L'1'));
                        // 12.0 with precision .1 would print as 1e+01, whose two-digit exponent
                        // the runtime writes differently, so it is skipped. 1e100 and 2.5e-300
                        // also take the exponent form, but with three digits, where both sides
                        // agree, so they stay.
                        if (exponentForm && !(magnitude >= 1e100 || magnitude < 1e-99))
                            continue;
                    }
                    expectSameAsRuntime(format, value);
                }
            }
        }
    }
}

TEST(FormatterOracle, TextAndCharactersMatchTheRuntime)
{
    const wchar_t* const texts[] = {L"", L"a", L"abc", L"hello, world", L"C:\\Program Files\\x"};
    const char* const narrowTexts[] = {"a", "abc", "narrow text"};
    for (const wchar_t* flags : {L"", L"-"}) {
        for (const wchar_t* width : kWidths) {
            for (const wchar_t* precision : kPrecisions) {
                std::wstring conv = std::wstring(L"|%") + flags + width + precision;
                for (const wchar_t* text : texts) {
                    expectSameAsRuntime(conv + L"s|", text);
                    expectSameAsRuntime(conv + L"ls|", text);
                }
                for (const char* text : narrowTexts)
                    expectSameAsRuntime(conv + L"hs|", text);
            }
        }
    }
    for (wchar_t c : {L'A', L'z', L'\x00e9', L'\x20ac', L'%'}) {
        expectSameAsRuntime(L"%c", static_cast<int>(c));
        expectSameAsRuntime(L"x%cy", static_cast<int>(c));
    }
    expectSameAsRuntime(L"100%% sure %d%%", 5);
    expectSameAsRuntime(L"{\"a\":%d,\"b\":\"%s\",\"c\":%u}", 0, L"C:\\\\x", 100);
}

struct DesignRow
{
    const char* name;
    const wchar_t* format;
    std::wstring expected;
};

// Where the module's formatter deliberately differs from the C standard, and the design's own
// fixed examples.
TEST(Formatter, DesignTexts)
{
    nt::UnicodeString counted{6, 6, const_cast<PWSTR>(L"abcdef")};
    nt::AnsiString countedNarrow{4, 4, const_cast<PCHAR>("wxyzNOT")};
    StringView view(L"view text here", 9);
    struct Row
    {
        const char* name;
        std::wstring actual;
        std::wstring expected;
    };
    const Row rows[] = {
        {"signed", ours(L"%d", -42), L"-42"},
        {"plus width", ours(L"%+5d", 42), L"  +42"},
        {"left", ours(L"%-5d|", 42), L"42   |"},
        {"zero pad negative", ours(L"%05d", -42), L"-0042"},
        {"precision", ours(L"%.3d", 7), L"007"},
        {"precision 0 of 0", ours(L"%.0d", 0), L""},
        {"precision drops zero pad", ours(L"%05.3d", 7), L"  007"},
        {"precision drops zero pad, sign", ours(L"%+08.3d", -7), L"    -007"},
        {"precision drops zero pad, hex", ours(L"%#010.4x", 0xAB), L"    0x00ab"},
        {"wide alternate zero-padded hex", ours(L"%#025llx", uint64_t(0x7FFF)),
         L"0x00000000000000000007fff"},
        {"alternate octal of 0, precision 0", ours(L"%#.0o", 0), L"0"},
        {"wide alternate octal", ours(L"%#-25llo|", uint64_t(8)), L"010                      |"},
        {"wide field, precision 20", ours(L"[%-25.20d]", -42), L"[-00000000000000000042    ]"},
        {"wide field, 64-bit limit", ours(L"[% 25lld]", INT64_MIN), L"[     -9223372036854775808]"},
        {"wide field, alternate zero pad", ours(L"[%#025llo]", uint64_t(8)),
         L"[0000000000000000000000010]"},
        {"hh of 0x1FF unsigned", ours(L"%hhu", 0x1FF), L"255"},
        {"hh of 0x180", ours(L"%hhd", 0x180), L"-128"},
        {"hh hex", ours(L"%hhx", 0xFFFF), L"ff"},
        {"hex", ours(L"%x", 255), L"ff"},
        {"alternate upper hex", ours(L"%#X", 255), L"0XFF"},
        {"alternate octal", ours(L"%#o", 8), L"010"},
        {"alternate hex of 0", ours(L"%#x", 0), L"0"},
        {"hh", ours(L"%hhd", 0x1FF), L"-1"},
        {"h", ours(L"%hu", 0x10001), L"1"},
        {"I64", ours(L"%I64u", uint64_t(1) << 40), L"1099511627776"},
        {"I and z", ours(L"%Id %zu", int64_t(-5000000000), uint64_t(5000000000)),
         L"-5000000000 5000000000"},
        {"null", ours(L"%s", static_cast<const wchar_t*>(nullptr)), L"(null)"},
        {"null cut", ours(L"%.3s", static_cast<const wchar_t*>(nullptr)), L"(nu"},
        {"null padded", ours(L"%8s", static_cast<const wchar_t*>(nullptr)), L"  (null)"},
        {"width", ours(L"%5s", L"ab"), L"   ab"},
        {"narrow", ours(L"%hs", "abc"), L"abc"},
        {"empty narrow emits nothing", ours(L"[%5hs]", ""), L"[]"},
        {"empty narrow with precision 0 emits nothing",
         ours(L"[%5.hs|%5.0hs|%-5.0hs|%*.hs|%.hs]", "", "", "", 5, "", ""), L"[||||]"},
        {"null narrow", ours(L"%hs", static_cast<const char*>(nullptr)), L"(null)"},
        {"counted wide", ours(L"%wZ|", &counted), L"abc|"},
        {"counted wide width", ours(L"%5wZ|", &counted), L"  abc|"},
        {"counted narrow", ours(L"%Z|", &countedNarrow), L"wxyz|"},
        {"view", ours(L"%r|", &view), L"view text|"},
        {"view left", ours(L"%-10r|", &view), L"view text |"},
        {"w integer emits nothing", ours(L"a%wdb%d", 5, 6), L"ab6"},
        {"e two digits", ours(L"%e", 100000.0), L"1.000000e+05"},
        {"e width", ours(L"%14e", 100000.0), L"  1.000000e+05"},
        {"e exact width", ours(L"%13e", 100000.0), L" 1.000000e+05"},
        {"e left", ours(L"%-14e|", 100000.0), L"1.000000e+05  |"},
        {"e left exact", ours(L"%-13e|", 100000.0), L"1.000000e+05 |"},
        {"e zero pad", ours(L"%014e", 100000.0), L"001.000000e+05"},
        {"e zero pad sign", ours(L"%+014e", 100000.0), L"+01.000000e+05"},
        {"e negative exponent", ours(L"%E", 1.5e-7), L"1.500000E-07"},
        {"e three digits", ours(L"%e", 1e100), L"1.000000e+100"},
        {"g exponent", ours(L"%g", 1e-5), L"1e-05"},
        {"G exponent", ours(L"%G", 1.5e20), L"1.5E+20"},
        {"negative infinity", ours(L"%f", -std::numeric_limits<double>::infinity()), L"-inf"},
        {"infinity zero pad", ours(L"%05f", std::numeric_limits<double>::infinity()), L"00inf"},
        {"infinity plus", ours(L"%+6e", std::numeric_limits<double>::infinity()), L"  +inf"},
        {"infinity left", ours(L"%-5g|", std::numeric_limits<double>::infinity()), L"inf  |"},
        {"nan", ours(L"%f", std::numeric_limits<double>::quiet_NaN()), L"nan"},
        {"negative nan", ours(L"%E", -std::numeric_limits<double>::quiet_NaN()), L"nan"},
        {"precision capped", ours(L"%.25f", 0.1), L"0.10000000000000000555"},
        {"unknown conversion", ours(L"%k%d", 7), L"%k7"},
        {"unknown with flags", ours(L"%-5.2lr%d", 7), L"%-5.2lr7"},
        {"lone percent", ours(L"50%"), L"50%"},
        {"percent then non-ascii", ours(L"%\x00e9%d", 3),
         L"%\x00e9"
         L"3"},
        {"c ignores width", ours(L"[%5c]", L'A'), L"[A]"},
        {"pointer", ours(L"%p", reinterpret_cast<void*>(0xABCDEF)), L"abcdef"},
        {"pointer width", ours(L"%10p", reinterpret_cast<void*>(0xAB)), L"00000000ab"},
        {"modifier needs a following character", ours(L"%I64"), L"%I64"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.actual, row.expected);
    }
}

TEST(Formatter, ParseFormatSpec)
{
    // Parsing starts behind the percent sign. The 0 before 12 is read as the zero-padding flag,
    // not as part of the width.
    const wchar_t* text = L"-+ #012.5I64x tail";
    const wchar_t* next = nullptr;
    FormatSpec conv;
    ASSERT_TRUE(parseFormatSpec(text, text + std::wcslen(text), &next, &conv));
    EXPECT_TRUE(conv.leftJustify && conv.plus && conv.space && conv.alternate && conv.zeroPad);
    EXPECT_EQ(conv.width, 12u);
    EXPECT_TRUE(conv.precisionGiven);
    EXPECT_EQ(conv.precision, 5u);
    EXPECT_EQ(conv.lengthType, static_cast<uint32_t>(kLengthI64));
    EXPECT_EQ(conv.conversion, 'x');
    // The conversion letter is the thirteenth unit, so next points at the space after it, where
    // copying of literal text goes on.
    EXPECT_EQ(next, text + 13);
    const wchar_t* star = L"*.*hs";
    ASSERT_TRUE(parseFormatSpec(star, star + 5, &next, &conv));
    // The parser has no access to the arguments; it only notes that width and precision are to
    // come from there.
    EXPECT_TRUE(conv.widthFromArgument && conv.precisionFromArgument);
    EXPECT_EQ(conv.lengthType, static_cast<uint32_t>(kLengthShort));
    // The text ends before any conversion letter, which makes the specification incomplete.
    const wchar_t* cut = L"5";
    EXPECT_FALSE(parseFormatSpec(cut, cut + 1, &next, &conv));
}

TEST(Formatter, IntegerEmittersWithAFilledSpec)
{
    WideString out;
    TextSink sink = out.sink();
    FormatSpec conv;
    ASSERT_EQ(formatInteger(sink, uint32_t(5), 10, conv), 0);
    // A negative value in base 16 or 8 is written as the bits of its own type: int8_t(-1) gives
    // "ff" and int16_t(-1) gives "177777", not the digits of a widened 32-bit number.
    ASSERT_EQ(formatInteger(sink, int8_t(-1), 16, conv), 0);
    ASSERT_EQ(formatInteger(sink, int16_t(-1), 8, conv), 0);
    ASSERT_EQ(formatInteger(sink, uint64_t(UINT64_MAX), 0, conv), 0);
    conv.width = 4;
    conv.zeroPad = true;
    ASSERT_EQ(formatInteger(sink, uint8_t(0xAB), 16, conv), 0);
    // The calls append one after the other: "5", "ff", "177777", "18446744073709551615" and
    // "00ab", the last padded with zeros to width 4.
    EXPECT_EQ(str(out), L"5ff17777718446744073709551615"
                        L"00ab");
}

// Fails with QEL_E_OUT_OF_MEMORY once the text would pass its limit.
struct LimitedSink : TextSink
{
    // The sink points at itself and at its own buffer, so a copy would go on writing into the
    // object it was copied from. The limit has to stay below 64, because resizeOp puts a
    // terminator at the index of the new length.
    explicit LimitedSink(int64_t limit) : m_limit(limit)
    {
        static const TextSinkOps kOps = {2, &resizeOp, nullptr, nullptr, nullptr};
        ops = &kOps;
        context = this;
        data = m_buffer;
    }
    static QelStatus resizeOp(TextSink* sink, int64_t n, void* context)
    {
        auto* self = static_cast<LimitedSink*>(context);
        // Refuses before touching anything, so the length and the text written so far remain valid
        // after a failure.
        if (n > self->m_limit)
            return QEL_E_OUT_OF_MEMORY;
        self->m_buffer[n] = 0;
        sink->length = n;
        return 0;
    }
    int64_t m_limit;
    wchar_t m_buffer[64];
};

TEST(Formatter, SinkFailureEndsFormattingAndKeepsTheText)
{
    // "abc" takes 3 of the 6 units. The five digits of 12345 would bring the length to 8, so that
    // resize is refused, no part of the number is kept, and the %s after it is not reached.
    LimitedSink sink(6);
    EXPECT_EQ(formatToSink(sink, L"abc%d%s", 12345, L"zz"), QEL_E_OUT_OF_MEMORY);
    EXPECT_EQ(std::wstring(sink.data, static_cast<size_t>(sink.length)), L"abc");
    wchar_t buffer[8];
    // Ten characters do not fit into eight units. A fixed buffer reports this with its own status,
    // different from that of a sink which failed to grow.
    FixedTextSink fixed(buffer, 8);
    EXPECT_EQ(formatToSink(fixed, L"%s", L"0123456789"), QEL_E_INSUFFICIENT_BUFFER);
}

// A width or precision beyond what a counted string can hold (32767 units) is refused before
// anything is padded or measured, wherever it comes from.
TEST(Formatter, HugeFieldsAreRefusedBeforeAnythingIsFormatted)
{
    struct Row
    {
        const char* name;
        // A plain function pointer, so each row can be run twice, against a growing sink and
        // against a small fixed one.
        QelStatus (*run)(TextSink& sink);
        QelStatus status;
        size_t length;
    };
    // The last number is the length of text left in the growing sink. "ab%*s" keeps 2 units
    // because literal text before a refused field has already been written, and its INT_MIN has no
    // positive counterpart in int. "%.32767d" succeeds with only 32 units, so digits are capped
    // well below the accepted limit. "%99999c" ignores its width, and "%99999k" is copied as the 7
    // units it consists of.
    const Row rows[] = {
        {"width at the limit", [](TextSink& k) { return formatToSink(k, L"%32767d", 1); }, 0,
         32767},
        {"precision at the limit", [](TextSink& k) { return formatToSink(k, L"%.32767d", 1); }, 0,
         32},
        {"width past the limit", [](TextSink& k) { return formatToSink(k, L"%32768d", 1); },
         QEL_E_BAD_LENGTH, 0},
        {"width past 32 bits", [](TextSink& k) { return formatToSink(k, L"%7172366527d", 1); },
         QEL_E_BAD_LENGTH, 0},
        {"width past 64 bits",
         [](TextSink& k) { return formatToSink(k, L"%99999999999999999999d", 1); },
         QEL_E_BAD_LENGTH, 0},
        {"text precision", [](TextSink& k) { return formatToSink(k, L"%.40000s", L"x"); },
         QEL_E_BAD_LENGTH, 0},
        {"float width", [](TextSink& k) { return formatToSink(k, L"%100000000f", 1.0); },
         QEL_E_BAD_LENGTH, 0},
        {"float precision", [](TextSink& k) { return formatToSink(k, L"%.*e", 32768, 1.0); },
         QEL_E_BAD_LENGTH, 0},
        {"width argument", [](TextSink& k) { return formatToSink(k, L"%*x", 32768, 1); },
         QEL_E_BAD_LENGTH, 0},
        {"negative width argument",
         [](TextSink& k) { return formatToSink(k, L"ab%*s", INT_MIN, L"x"); }, QEL_E_BAD_LENGTH, 2},
        {"counted text",
         [](TextSink& k) {
             static nt::UnicodeString counted{2, 2, const_cast<PWSTR>(L"z")};
             return formatToSink(k, L"%-40000wZ", &counted);
         },
         QEL_E_BAD_LENGTH, 0},
        {"infinity",
         [](TextSink& k) {
             return formatToSink(k, L"%40000f", std::numeric_limits<double>::infinity());
         },
         QEL_E_BAD_LENGTH, 0},
        {"a width that is not applied",
         [](TextSink& k) { return formatToSink(k, L"%99999c", L'c'); }, 0, 1},
        {"copied literally", [](TextSink& k) { return formatToSink(k, L"%99999k"); }, 0, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WideString grown;
        TextSink growable = grown.sink();
        EXPECT_EQ(row.run(growable), row.status);
        EXPECT_EQ(grown.length(), row.length);
        wchar_t buffer[16];
        FixedTextSink fixed(buffer, 16);
        QelStatus fixedStatus = row.run(fixed);
        // Only the two rows that produce 32767 and 32 units outgrow the 16-unit buffer. For the
        // others the outcome must not depend on the kind of sink.
        EXPECT_EQ(fixedStatus, row.length < 16 ? row.status : QEL_E_INSUFFICIENT_BUFFER);
    }
    WideString s;
    ASSERT_EQ(s.assign(StringView(L"kept")), 0);
    // A refused format must leave the string's previous content in place, although a successful
    // one replaces it.
    EXPECT_EQ(s.format(L"%7172366527d", 1), QEL_E_BAD_LENGTH);
    EXPECT_EQ(s.format(L"%*.*s", 10, 1 << 20, L"x"), QEL_E_BAD_LENGTH);
    EXPECT_EQ(str(s), L"kept");

    TextSink sink = s.sink();
    // The sink already holds 4 units, and 4 + SIZE_MAX wraps to 3, so a check on the plain sum
    // would let this through.
    EXPECT_EQ(sinkAppendRepeated(sink, L' ', SIZE_MAX), QEL_E_OUT_OF_MEMORY);
    // The source has a single character, so the refusal has to come before any of the claimed
    // units are read.
    EXPECT_EQ(sinkAppend(sink, L"x", SIZE_MAX / 4), QEL_E_OUT_OF_MEMORY);
    EXPECT_EQ(sink.resize(int64_t(1) << 60), QEL_E_OUT_OF_MEMORY);
    EXPECT_EQ(str(s), L"kept");
}

// A filled conversion handed to an emitter directly meets the same limit, and an integer is written
// only in base 8, 10 or 16 (0 meaning 10).
TEST(Formatter, EmittersRefuseHugeFieldsAndOtherBases)
{
    struct Row
    {
        const char* name;
        uint32_t base;
        uint64_t width;
        uint64_t precision;
        QelStatus status;
        std::wstring expected;
    };
    // 35 is 4 * 8 + 3 and 2 * 16 + 3, hence "43" and "23". At the width limit, 32765 spaces and
    // two digits make exactly 32767 units.
    const Row rows[] = {
        {"base 0", 0, 0, 0, 0, L"35"},
        {"base 8", 8, 0, 0, 0, L"43"},
        {"base 10", 10, 0, 0, 0, L"35"},
        {"base 16", 16, 0, 0, 0, L"23"},
        {"base 1", 1, 0, 0, QEL_E_INVALID_ARGUMENT, L""},
        {"base 2", 2, 0, 0, QEL_E_INVALID_ARGUMENT, L""},
        {"base 17", 17, 0, 0, QEL_E_INVALID_ARGUMENT, L""},
        {"base 36", 36, 0, 0, QEL_E_INVALID_ARGUMENT, L""},
        {"base 2^32 - 1", UINT32_MAX, 0, 0, QEL_E_INVALID_ARGUMENT, L""},
        {"width at the limit", 10, 32767, 0, 0, std::wstring(32765, L' ') + L"35"},
        {"width past the limit", 10, 32768, 0, QEL_E_BAD_LENGTH, L""},
        {"width of 2^64 - 1", 16, UINT64_MAX, 0, QEL_E_BAD_LENGTH, L""},
        {"precision past the limit", 10, 0, 32768, QEL_E_BAD_LENGTH, L""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FormatSpec conv;
        conv.width = row.width;
        // A precision of 0 in the table means that none is given, so no row tests an explicit
        // precision of zero here.
        conv.precisionGiven = row.precision != 0;
        conv.precision = row.precision;
        for (int emitter = 0; emitter < 3; ++emitter) {
            WideString out;
            TextSink sink = out.sink();
            // 35 fits each of the three types, so 64-bit unsigned, signed byte and 16-bit unsigned
            // must give the same text and status.
            QelStatus status = emitter == 0   ? formatInteger(sink, uint64_t(35), row.base, conv)
                               : emitter == 1 ? formatInteger(sink, int8_t(35), row.base, conv)
                                              : formatInteger(sink, uint16_t(35), row.base, conv);
            EXPECT_EQ(status, row.status) << "emitter " << emitter;
            EXPECT_EQ(str(out), row.expected) << "emitter " << emitter;
        }
    }
    FormatSpec wide;
    wide.width = 40000;
    WideString out;
    TextSink sink = out.sink();
    EXPECT_EQ(formatText(sink, L"abc", -1, wide), QEL_E_BAD_LENGTH);
    EXPECT_EQ(formatFloat(sink, 1.5, wide, kFloatF), QEL_E_BAD_LENGTH);
    // Both calls share this sink, so an empty text shows that neither wrote padding before
    // refusing.
    EXPECT_TRUE(out.empty());
}

// A counted string whose buffer is null prints "(null)" whatever its length says.
TEST(Formatter, CountedStringWithANullBufferPrintsNull)
{
    struct Row
    {
        const char* name;
        const wchar_t* format;
        USHORT length;
        std::wstring expected;
    };
    // The lengths reach up to 0xFFFE and 0xFFFF, which would be read from address zero if the
    // length were believed. The replacement text still obeys the field: "%6.2wZ" cuts "(null)" to
    // "(n" and pads it with four spaces to width 6.
    const Row rows[] = {
        {"wide, length 0", L"%wZ|", 0, L"(null)|"},
        {"wide, length 6", L"%wZ|", 6, L"(null)|"},
        {"wide, length 0xFFFE", L"%wZ|", 0xFFFE, L"(null)|"},
        {"wide, width and precision", L"%6.2wZ|", 0xFFFE, L"    (n|"},
        {"narrow, length 0", L"%Z|", 0, L"(null)|"},
        {"narrow, length 3", L"%Z|", 3, L"(null)|"},
        {"narrow, length 0xFFFF", L"%-8Z|", 0xFFFF, L"(null)  |"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nt::UnicodeString wide{row.length, row.length, nullptr};
        nt::AnsiString narrow{row.length, row.length, nullptr};
        // The format tells which of the two structures to pass. They differ in character size, so
        // the wrong one would be read with the wrong unit.
        bool isWide = std::wcsstr(row.format, L"wZ") != nullptr;
        EXPECT_EQ(isWide ? ours(row.format, &wide) : ours(row.format, &narrow), row.expected);
    }
}

// Reaches formatV with a chosen code page for narrow text. It appends to what the sink holds,
// whereas formatToSink replaces it, as the rows on the sink's own text show.
QelStatus appendFormatted(TextSink& sink, CodePageSelector selector, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    QelStatus status = formatV(sink, format, args, selector);
    va_end(args);
    return status;
}

// A narrow text cut by a precision needs no terminator: it may end where reading faults.
TEST(Formatter, NarrowTextCutByAPrecisionIsNotReadPastTheCut)
{
    struct Row
    {
        const char* name;
        CodePageSelector selector;
        const wchar_t* format;
        std::string text;
        std::wstring expected;
    };
    const Row rows[] = {
        {"the whole text", kCodePageAnsi, L"[%.5hs]", "abcde", L"[abcde]"},
        {"a part", kCodePageAnsi, L"[%.3hs]", "abcde", L"[abc]"},
        {"padded", kCodePageAnsi, L"[%-6.2hs]", "abcde", L"[ab    ]"},
        {"precision 0 reads one byte", kCodePageAnsi, L"[%3.0hs]", "a", L"[   ]"},
        {"precision 0 of an empty text", kCodePageAnsi, L"[%3.0hs]", std::string(1, '\0'), L"[]"},
        {"utf-8, three bytes a unit", kCodePageUtf8, L"[%.2hs]", "\xE2\x82\xAC\xE2\x82\xAC",
         L"[\x20AC\x20AC]"},
        {"utf-8, a pair cut in two", kCodePageUtf8, L"[%.1hs]", "\xF0\x9F\x98\x80", L"[\xD83D]"},
        {"utf-8, stray continuation bytes", kCodePageUtf8, L"[%.1hs]", "\x80\x80z", L"[z]"},
        {"oem", kCodePageOem, L"[%.4hs]", "wxyz", L"[wxyz]"},
    };
    test::GuardedBytes pages(4096);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const char* text = test::atGuard(pages, row.text.data(), row.text.size());
        WideString out;
        TextSink sink = out.sink();
        EXPECT_EQ(appendFormatted(sink, row.selector, row.format, text), 0);
        EXPECT_EQ(str(out), row.expected);
    }
}

// Arguments may point into the sink's own text while formatting moves its buffer: they are read
// as the text stood when the call began.
TEST(Formatter, ArgumentsInsideTheSinksOwnTextSurviveItsMoves)
{
    struct Row
    {
        const char* name;
        // Receives the address of the sink's text as it was before the call, so every pointer made
        // from it may be stale once the sink has grown.
        QelStatus (*run)(TextSink& sink, const wchar_t* own);
        std::wstring expected;
    };
    // In the first row the text is already 12 units long when "%ls" is handled, yet that argument
    // must still print as the six units "abcdef". In the second, padding is written before the
    // text, so the buffer may move between measuring "def" and copying it. The last two rows
    // replace the content, so the old text has to stay readable until its final use.
    const Row rows[] = {
        {"append twice",
         [](TextSink& sink, const wchar_t* own) {
             return appendFormatted(sink, kCodePageAnsi, L"%s|%ls", own, own);
         },
         L"abcdefabcdef|abcdef"},
        {"padding first",
         [](TextSink& sink, const wchar_t* own) {
             return appendFormatted(sink, kCodePageAnsi, L"%d%9s", 1, own + 3);
         },
         L"abcdef1      def"},
        {"precision and counted",
         [](TextSink& sink, const wchar_t* own) {
             static nt::UnicodeString counted;
             // Four bytes are two units, so this names "bc" inside the sink's text.
             counted = {4, 4, const_cast<PWSTR>(own + 1)};
             return appendFormatted(sink, kCodePageAnsi, L"%.2s%-4wZ|%s", own + 4, &counted, own);
         },
         L"abcdefefbc  |abcdef"},
        {"view",
         [](TextSink& sink, const wchar_t* own) {
             static StringView view;
             view = StringView(own + 2, 3);
             return appendFormatted(sink, kCodePageAnsi, L"%5r%r", &view, &view);
         },
         L"abcdef  cdecde"},
        {"replace",
         [](TextSink& sink, const wchar_t* own) { return formatToSink(sink, L"[%s]", own); },
         L"[abcdef]"},
        {"replace twice",
         [](TextSink& sink, const wchar_t* own) {
             return formatToSink(sink, L"%s%s", own + 1, own);
         },
         L"bcdefabcdef"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::MovingSink sink(L"abcdef");
        EXPECT_EQ(row.run(sink, sink.data), 0);
        EXPECT_EQ(sink.text(), row.expected);
    }
    // A string's heap block, large enough to be returned to the system once it moves.
    WideString s;
    std::wstring big(400000, L'q');
    ASSERT_EQ(s.assign(StringView(big.c_str())), 0);
    TextSink own = s.sink();
    // Appends two copies to the one already there, so both arguments have to be read at their
    // first length of 400000 units while the text grows to three times that.
    ASSERT_EQ(appendFormatted(own, kCodePageAnsi, L"%s%s", s.text(), s.text()), 0);
    EXPECT_EQ(str(s), big + big + big);
    // The argument points at the last of the three copies, far behind the place where the
    // replacement text starts.
    ASSERT_EQ(formatToSink(own, L"<%s>", s.text() + 2 * big.size()), 0);
    EXPECT_EQ(str(s), L"<" + big + L">");
}

TEST(WideStringFormat, StackThenGrowingHeapAttemptsReadEveryArgumentAfresh)
{
    for (size_t length : {size_t(10), size_t(511), size_t(512), size_t(5000), size_t(9000)}) {
        SCOPED_TRACE(length);
        std::wstring longText(length, L'x');
        WideString s;
        ASSERT_EQ(s.assign(StringView(L"old content")), 0);
        // The long text stands between other arguments. An attempt that went on with an argument
        // list already used by an earlier one would get the number, the text or "end" wrong. The
        // surrounding text adds 9 units, so a length of 10 gives 19 in all.
        ASSERT_EQ(s.format(L"%d:%s:%d:%hs", 7, longText.c_str(), -3, "end"), 0);
        EXPECT_EQ(str(s), L"7:" + longText + L":-3:end");
    }
    // The string's own text as an argument, through the stack and the heap attempts.
    WideString self;
    ASSERT_EQ(self.assign(StringView(L"abc")), 0);
    // The string is both source and destination, so its old text must not be released or
    // overwritten before the new one is complete.
    ASSERT_EQ(self.format(L"[%s]", self.text()), 0);
    EXPECT_EQ(str(self), L"[abc]");
    std::wstring big(3000, L'y');
    ASSERT_EQ(self.assign(StringView(big.c_str())), 0);
    // The result is 6000 units, twice the string's present length, so the old text is read twice
    // while the larger one is built.
    ASSERT_EQ(self.format(L"%s%s", self.text(), self.text()), 0);
    EXPECT_EQ(str(self), big + big);

    WideString s;
    ASSERT_EQ(s.format(L"{\"version\":%d,\"path\":\"%s\",\"state\":%d}", 0, L"C:\\\\a", 100), 0);
    EXPECT_EQ(str(s), L"{\"version\":0,\"path\":\"C:\\\\a\",\"state\":100}");
    // An empty format is a success that clears the earlier content, unlike a refused one, which
    // keeps it.
    ASSERT_EQ(s.format(L""), 0);
    EXPECT_TRUE(s.empty());
}

} // namespace
} // namespace qel
