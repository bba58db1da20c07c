#include "base/text/formatter.h"

#include "base/text/wide_string.h"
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
    return std::wstring(s.text(), s.length());
}

template <typename... Args> std::wstring ours(const wchar_t* format, Args... args)
{
    WideString out;
    TextSink sink = out.sink();
    QelStatus status = formatToSink(sink, format, args...);
    EXPECT_EQ(status, 0) << "format " << testing::PrintToString(std::wstring(format));
    return str(out);
}

// The C runtime's wide printf (the module's runtime) is the oracle.
template <typename... Args> std::wstring runtime(const wchar_t* format, Args... args)
{
    wchar_t buffer[512];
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
    size_t specs = 0;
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
                std::wstring format =
                    std::wstring(L"<%") + flags + width + precision + modifier + conversion + L">";
                ++specs;
                bool hh = modifier[0] == L'h' && modifier[1] == L'h';
                bool isSigned = conversion[0] == L'd' || conversion[0] == L'i';
                for (uint64_t value : values) {
                    // The runtime reads hh as h; keep to values where both agree.
                    if (hh &&
                        (isSigned ? static_cast<int8_t>(value) != static_cast<int16_t>(value)
                                  : static_cast<uint8_t>(value) != static_cast<uint16_t>(value)))
                        continue;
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
                ++specs;
                std::wstring f = format;
                bool isString = f.back() == L's';
                bool narrow = f.find(L"hs") != std::wstring::npos;
                bool twoStars = f.find(L"*.*") != std::wstring::npos;
                bool precisionOnly = f.find(L".*") != std::wstring::npos && !twoStars;
                // Negative values included: a negative width left-justifies, a negative
                // precision counts as none.
                int width = w * 3 - 6;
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
    EXPECT_GE(specs, 300u);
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
    size_t specs = 0;
    size_t pick = 0;
    for (const Family& family : families) {
        for (const wchar_t* flags : kFlagSets) {
            for (int variant = 0; variant < 2; ++variant) {
                const wchar_t* width = kWidths[pick % 5];
                const wchar_t* precision = kPrecisions[(pick / 5) % 6];
                ++pick;
                std::wstring format =
                    std::wstring(L"[%") + flags + width + precision + family.conversion + L"]";
                ++specs;
                for (double value : family.values) {
                    // %g switches to the exponent form where the precision is below the
                    // exponent; keep to values that print without one.
                    if (family.conversion[0] == L'g' || family.conversion[0] == L'G') {
                        double magnitude = value < 0 ? -value : value;
                        bool exponentForm =
                            magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e100 ||
                                               (magnitude >= 10 && precision[1] == L'0') ||
                                               (magnitude >= 10 && precision[1] == L'1'));
                        if (exponentForm && !(magnitude >= 1e100 || magnitude < 1e-99))
                            continue;
                    }
                    expectSameAsRuntime(format, value);
                }
            }
        }
    }
    EXPECT_GE(specs, 100u);
}

TEST(FormatterOracle, TextAndCharactersMatchTheRuntime)
{
    const wchar_t* const texts[] = {L"", L"a", L"abc", L"hello, world", L"C:\\Program Files\\x"};
    const char* const narrowTexts[] = {"a", "abc", "narrow text"};
    size_t pick = 0;
    for (const wchar_t* flags : {L"", L"-"}) {
        for (const wchar_t* width : kWidths) {
            for (const wchar_t* precision : kPrecisions) {
                ++pick;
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
    EXPECT_EQ(next, text + 13);
    const wchar_t* star = L"*.*hs";
    ASSERT_TRUE(parseFormatSpec(star, star + 5, &next, &conv));
    EXPECT_TRUE(conv.widthFromArgument && conv.precisionFromArgument);
    EXPECT_EQ(conv.lengthType, static_cast<uint32_t>(kLengthShort));
    const wchar_t* cut = L"5";
    EXPECT_FALSE(parseFormatSpec(cut, cut + 1, &next, &conv));
}

TEST(Formatter, IntegerEmittersWithAFilledSpec)
{
    WideString out;
    TextSink sink = out.sink();
    FormatSpec conv;
    ASSERT_EQ(formatInteger(sink, uint32_t(5), 10, conv), 0);
    ASSERT_EQ(formatInteger(sink, int8_t(-1), 16, conv), 0);
    ASSERT_EQ(formatInteger(sink, int16_t(-1), 8, conv), 0);
    ASSERT_EQ(formatInteger(sink, uint64_t(UINT64_MAX), 0, conv), 0);
    conv.width = 4;
    conv.zeroPad = true;
    ASSERT_EQ(formatInteger(sink, uint8_t(0xAB), 16, conv), 0);
    EXPECT_EQ(str(out), L"5ff17777718446744073709551615"
                        L"00ab");
}

// Fails with QEL_E_OUT_OF_MEMORY once the text would pass its limit.
struct LimitedSink : TextSink
{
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
    LimitedSink sink(6);
    EXPECT_EQ(formatToSink(sink, L"abc%d%s", 12345, L"zz"), QEL_E_OUT_OF_MEMORY);
    EXPECT_EQ(std::wstring(sink.data, static_cast<size_t>(sink.length)), L"abc");
    wchar_t buffer[8];
    FixedTextSink fixed(buffer, 8);
    EXPECT_EQ(formatToSink(fixed, L"%s", L"0123456789"), QEL_E_INSUFFICIENT_BUFFER);
}

TEST(Formatter, HugeFieldsFailWithoutWritingPastTheBuffer)
{
    wchar_t buffer[16];
    FixedTextSink fixed(buffer, 16);
    EXPECT_EQ(formatToSink(fixed, L"%99999999999999999999d", 1), QEL_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(formatToSink(fixed, L"ab%*s", INT_MIN, L"x"), QEL_E_INSUFFICIENT_BUFFER);
    // Left-justified by the negative width: the text is in, the padding does not fit.
    EXPECT_EQ(std::wstring(buffer), L"abx");

    WideString s;
    ASSERT_EQ(s.assign(StringView(L"kept")), 0);
    TextSink sink = s.sink();
    EXPECT_EQ(sinkAppendRepeated(sink, L' ', SIZE_MAX), QEL_E_OUT_OF_MEMORY);
    EXPECT_EQ(sinkAppend(sink, L"x", SIZE_MAX / 4), QEL_E_OUT_OF_MEMORY);
    EXPECT_EQ(sink.resize(int64_t(1) << 60), QEL_E_OUT_OF_MEMORY);
    EXPECT_EQ(str(s), L"kept");
}

TEST(WideStringFormat, StackThenGrowingHeapAttemptsReadEveryArgumentAfresh)
{
    for (size_t length : {size_t(10), size_t(511), size_t(512), size_t(5000), size_t(9000)}) {
        SCOPED_TRACE(length);
        std::wstring longText(length, L'x');
        WideString s;
        ASSERT_EQ(s.assign(StringView(L"old content")), 0);
        ASSERT_EQ(s.format(L"%d:%s:%d:%hs", 7, longText.c_str(), -3, "end"), 0);
        EXPECT_EQ(str(s), L"7:" + longText + L":-3:end");
    }
    // The string's own text as an argument, through the stack and the heap attempts.
    WideString self;
    ASSERT_EQ(self.assign(StringView(L"abc")), 0);
    ASSERT_EQ(self.format(L"[%s]", self.text()), 0);
    EXPECT_EQ(str(self), L"[abc]");
    std::wstring big(3000, L'y');
    ASSERT_EQ(self.assign(StringView(big.c_str())), 0);
    ASSERT_EQ(self.format(L"%s%s", self.text(), self.text()), 0);
    EXPECT_EQ(str(self), big + big);

    WideString s;
    ASSERT_EQ(s.format(L"{\"version\":%d,\"path\":\"%s\",\"state\":%d}", 0, L"C:\\\\a", 100), 0);
    EXPECT_EQ(str(s), L"{\"version\":0,\"path\":\"C:\\\\a\",\"state\":100}");
    ASSERT_EQ(s.format(L""), 0);
    EXPECT_TRUE(s.empty());
}

} // namespace
} // namespace qel
