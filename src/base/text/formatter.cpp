#include "base/text/formatter.h"

#include "base/text/simple_wide_string.h"
#include "base/text/string_view.h"
#include "base/text/wide_string.h"
#include "nt/nt_base.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

namespace qel {

namespace {

// A larger integer precision is cut to this, which keeps the zeros within the fixed digit buffer
// of emitUnsigned.
constexpr size_t kMaxMinimumDigits = 32;
// The most units a counted string holds: a field beyond it is refused, not padded.
constexpr uint64_t kMaxFieldUnits = 0xFFFE / sizeof(wchar_t);
constexpr uint64_t kMaxFloatPrecision = 20;
// The largest double printed with %f has 309 digits, a point and up to 20 decimals: 331 characters
// with a sign. Only a wide field needs the heap.
constexpr size_t kFloatStackBuffer = 360;
// formatReplacingV tries a stack buffer of this size first, then heap buffers that start at the
// next constant and double.
constexpr size_t kFormatStackUnits = 512;
constexpr size_t kFormatFirstHeapUnits = 4096;

// Appends k units: resize to length + k, then the units go after the old end.
QelStatus appendUnits(TextSink& sink, const wchar_t* text, size_t count)
{
    return sinkAppend(sink, text, count);
}

// The sign a number prints before its digits: '-', '+' or ' ', or none (0).
wchar_t signOf(bool negative, const FormatSpec& conv)
{
    // A minus wins over the plus flag, and plus wins over space, as in C.
    if (negative)
        return L'-';
    if (conv.plus)
        return L'+';
    if (conv.space)
        return L' ';
    return 0;
}

QelStatus appendPadding(TextSink& sink, wchar_t unit, uint64_t count)
{
    // Most fields need no padding: no call into the sink for them.
    if (count == 0)
        return 0;
    return sinkAppendRepeated(sink, unit, static_cast<size_t>(count));
}

bool fieldTooLarge(const FormatSpec& conv)
{
    // The writers ask this before they append anything, so a refused field leaves no partial
    // output. It sees the final values, including those that came from '*' arguments.
    return conv.width > kMaxFieldUnits || (conv.precisionGiven && conv.precision > kMaxFieldUnits);
}

// Collects the digits in reverse, then writes padding, prefix and digits in the order the flags
// demand. For 255 in base 16 with the alternate and zero flags and width 8, total is 4 and padding
// 4, which gives "0x0000ff".
QelStatus emitUnsigned(TextSink& sink, uint64_t magnitude, bool negative, uint32_t base,
                       const FormatSpec& conv)
{
    // Base 0 stands for decimal.
    if (base == 0)
        base = 10;
    if (base != 8 && base != 10 && base != 16)
        return QEL_E_INVALID_ARGUMENT;
    if (fieldTooLarge(conv))
        return QEL_E_BAD_LENGTH;
    const char* digitSet = conv.upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    // 64 binary digits at most, plus the alternate '0' and the minimum-count zeros.
    wchar_t digits[72];
    size_t count = 0;
    // Zero yields no digits here; the minimum below supplies its "0". With an explicit precision
    // of 0 the minimum is 0 too and zero prints no digit.
    for (uint64_t v = magnitude; v != 0; v /= base)
        digits[count++] = static_cast<wchar_t>(digitSet[v % base]);
    // The octal '0' is added as a digit, so it counts towards the minimum: 8 with precision 3 is
    // "010", not "0010".
    if (conv.alternate && base == 8)
        digits[count++] = L'0';
    size_t minimum = conv.precisionGiven ? static_cast<size_t>(conv.precision) : 1;
    if (conv.precisionGiven && conv.precision > kMaxMinimumDigits)
        minimum = kMaxMinimumDigits;
    while (count < minimum)
        digits[count++] = L'0';

    wchar_t prefix[3];
    size_t prefixLength = 0;
    if (wchar_t sign = signOf(negative, conv))
        prefix[prefixLength++] = sign;
    // As in C, zero gets no "0x".
    if (conv.alternate && base == 16 && magnitude != 0) {
        prefix[prefixLength++] = L'0';
        prefix[prefixLength++] = conv.upperCase ? L'X' : L'x';
    }

    size_t total = count + prefixLength;
    // The width is only a lower bound. Taking the larger value keeps the unsigned subtraction
    // below from wrapping.
    uint64_t field = conv.width > total ? conv.width : total;
    uint64_t padding = field - total;

    wchar_t text[80];
    size_t n = 0;
    QelStatus status;
    // Left-justification shares this branch and overrides zero padding: the prefix goes straight
    // before the digits and spaces follow at the end.
    if (conv.zeroPad || conv.leftJustify) {
        for (size_t i = 0; i < prefixLength; ++i)
            text[n++] = prefix[i];
        if (!conv.leftJustify && padding != 0) {
            // The prefix is sent ahead of the zeros so that they land between sign and digits: -42
            // in width 6 is "-", "000", "42".
            status = appendUnits(sink, text, n);
            if (status < 0)
                return status;
            n = 0;
            status = appendPadding(sink, L'0', padding);
            if (status < 0)
                return status;
        }
    } else {
        status = appendPadding(sink, L' ', padding);
        if (status < 0)
            return status;
        for (size_t i = 0; i < prefixLength; ++i)
            text[n++] = prefix[i];
    }
    while (count != 0)
        text[n++] = digits[--count];
    status = appendUnits(sink, text, n);
    if (status < 0)
        return status;
    if (conv.leftJustify)
        return appendPadding(sink, L' ', padding);
    return 0;
}

template <typename Signed, typename Unsigned>
QelStatus emitSigned(TextSink& sink, Signed value, uint32_t base, const FormatSpec& conv)
{
    // In other bases a negative value shows its bit pattern at its own width, without a sign: an
    // int8_t of -1 in base 16 is "ff", not sixteen digits.
    if (base != 0 && base != 10)
        return emitUnsigned(sink, static_cast<Unsigned>(value), false, base, conv);
    bool negative = value < 0;
    // Negated as unsigned, because the smallest int64_t has no positive counterpart; it gives
    // 9223372036854775808 without signed overflow.
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(static_cast<int64_t>(value))
                                  : static_cast<uint64_t>(value);
    return emitUnsigned(sink, magnitude, negative, base, conv);
}

QelStatus emitNarrow(TextSink& sink, const char* text, int64_t length, CodePageSelector selector,
                     const FormatSpec& conv)
{
    if (fieldTooLarge(conv))
        return QEL_E_BAD_LENGTH;
    if (text == nullptr)
        return formatText(sink, nullptr, -1, conv);
    // A precision may cut a text that has no terminator: nothing past the cut is read. A
    // precision of 0 reads the first byte only, to tell an empty text (which prints nothing,
    // width included) from one cut to nothing (which prints its field).
    if (length < 0 && conv.precisionGiven) {
        if (conv.precision == 0)
            return text[0] == '\0' ? 0 : formatText(sink, L"", 0, conv);
        length = static_cast<int64_t>(
            narrowLengthWithin(text, static_cast<size_t>(conv.precision), selector));
    }
    NarrowView view(text, length);
    if (view.empty())
        return 0;
    size_t units = 0;
    QelStatus status = wideLengthOfNarrow(view, selector, &units);
    if (status < 0)
        return status;
    SimpleWideString decoded;
    status = decoded.reserve(units);
    if (status < 0)
        return status;
    size_t produced = 0;
    status = narrowToWide(decoded.data(), units + 1, view.data(), selector,
                          static_cast<int64_t>(view.length()), &produced);
    if (status < 0)
        return status;
    return formatText(sink, decoded.data(), static_cast<int64_t>(produced), conv);
}

// The C runtime writes three exponent digits where the C standard asks for two; the leading zero
// of exactly three digits goes, and the field keeps its width.
void fixExponent(char* text, size_t* length, const FormatSpec& conv)
{
    char marker = conv.upperCase ? 'E' : 'e';
    // Output of %f has no exponent marker and leaves unchanged.
    char* e = std::strchr(text, marker);
    if (e == nullptr || (e[1] != '+' && e[1] != '-') || e[2] != '0')
        return;
    for (int i = 2; i < 5; ++i) {
        if (e[i] < '0' || e[i] > '9')
            return;
    }
    // A fourth digit means the zero is not the first of exactly three, so nothing is removed.
    if (e[5] >= '0' && e[5] <= '9')
        return;
    size_t n = *length;
    char* zero = e + 2;
    // The count includes the terminator: "1.5e+005" becomes "1.5e+05" and stays a valid string.
    std::memmove(zero, zero + 1, static_cast<size_t>(text + n - zero));
    --n;
    uint64_t width = conv.width & 0xFFFFFFFFu;
    // n + 1 is the length before the cut. If that exceeded the width, the field had no padding to
    // preserve and the shorter text stands.
    if (n + 1 > width) {
        *length = n;
        return;
    }
    // Otherwise one pad unit replaces the lost digit: at the end when left-justified, in front for
    // spaces, and after the sign for zeros. "  1.5e+005" in width 10 becomes "   1.5e+05".
    if (conv.leftJustify) {
        text[n++] = ' ';
        text[n] = 0;
        *length = n;
        return;
    }
    size_t at = 0;
    char pad = ' ';
    if (conv.zeroPad) {
        pad = '0';
        if (text[0] == '+' || text[0] == '-' || text[0] == ' ')
            at = 1;
    }
    // Moves the terminator along with the text. The result is no longer than the text was before
    // the cut.
    std::memmove(text + at + 1, text + at, n - at + 1);
    text[at] = pad;
    *length = n + 1;
}

QelStatus emitNonFinite(TextSink& sink, const char* word, bool negative, const FormatSpec& conv)
{
    // Room for one sign and a three-letter word; a longer word would overrun it. No terminator is
    // stored, as the length is passed along.
    wchar_t text[4];
    size_t n = 0;
    if (wchar_t sign = signOf(negative, conv))
        text[n++] = sign;
    size_t signLength = n;
    for (const char* p = word; *p != 0; ++p)
        text[n++] = static_cast<wchar_t>(*p);
    // The comparison prevents the unsigned difference from wrapping when the text is wider than
    // the field.
    uint64_t padding = conv.width > n ? conv.width - n : 0;
    QelStatus status;
    if (conv.leftJustify) {
        status = appendUnits(sink, text, n);
        if (status < 0)
            return status;
        return appendPadding(sink, L' ', padding);
    }
    if (conv.zeroPad) {
        status = appendUnits(sink, text, signLength);
        if (status < 0)
            return status;
        status = appendPadding(sink, L'0', padding);
        if (status < 0)
            return status;
        return appendUnits(sink, text + signLength, n - signLength);
    }
    status = appendPadding(sink, L' ', padding);
    if (status < 0)
        return status;
    return appendUnits(sink, text, n);
}

// One 64-bit word holds four 16-bit units. These masks put a 1, the top bit and a '%' into each of
// them.
constexpr uint64_t kUnitOnes = 0x0001000100010001ull;
constexpr uint64_t kUnitHighs = 0x8000800080008000ull;
constexpr uint64_t kUnitPercents = 0x0025002500250025ull;

inline bool hasZeroUnit(uint64_t v)
{
    // Subtracting 1 sets the top bit of a zero unit by borrowing, and ~v drops units whose top bit
    // was set already. The borrow can also mark the unit above a zero one, so the result tells
    // whether there is a zero, not where; callers find the place unit by unit.
    return ((v - kUnitOnes) & ~v & kUnitHighs) != 0;
}

// The first '%' or NUL at or after p. Reads four units at a time from 8-byte aligned words, which
// never cross a page, so the words past the terminator that it may read are always mapped.
[[gnu::always_inline]] inline const wchar_t* scanLiteral(const wchar_t* p)
{
    // Steps to an 8-byte boundary first. This ends only if the text is aligned to two bytes, as
    // wchar_t data is.
    while ((reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        if (*p == L'%' || *p == 0)
            return p;
        ++p;
    }
    for (;;) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        // The XOR turns a '%' into a zero unit, so one test serves both stop characters.
        if (hasZeroUnit(v) || hasZeroUnit(v ^ kUnitPercents))
            break;
        p += 4;
    }
    // The stop lies within the next four units; this finds the first one.
    while (*p != L'%' && *p != 0)
        ++p;
    return p;
}

size_t wideLength(const wchar_t* text)
{
    // Same stepping as scanLiteral, but it stops only at the NUL, since '%' is ordinary in an
    // argument.
    const wchar_t* p = text;
    while ((reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        if (*p == 0)
            return static_cast<size_t>(p - text);
        ++p;
    }
    for (;;) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        if (hasZeroUnit(v))
            break;
        p += 4;
    }
    while (*p != 0)
        ++p;
    return static_cast<size_t>(p - text);
}

// end null: the text runs to its NUL, which fails every test below.
inline bool inside(const wchar_t* p, const wchar_t* end)
{
    return end == nullptr || p < end;
}

bool matchModifier(const wchar_t* p, const wchar_t* end, const wchar_t* modifier, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        // A NUL matches no modifier character, so the comparison ends there and reads nothing
        // beyond it.
        if (!inside(p + i, end) || p[i] != modifier[i])
            return false;
    }
    // Only when more characters follow than the modifier's own length.
    return end == nullptr ? p[length] != 0 : static_cast<size_t>(end - p) > length;
}

// Stops growing once past the field limit, so that any number of digits stays beyond it
// instead of wrapping round to a small field.
uint64_t accumulateDigit(uint64_t value, wchar_t digit)
{
    // The last multiplication starts from at most 32767, so the value stays at or below 327679.
    // For "99999" the result is 99999, which fieldTooLarge then refuses.
    if (value > kMaxFieldUnits)
        return value;
    return value * 10 + static_cast<uint64_t>(digit - L'0');
}

// Inlined, with the other steps of the formatting loop, into the loop: the document the module
// publishes is formatted on its hot path.
[[gnu::always_inline]] inline bool parseSpec(const wchar_t* position, const wchar_t* end,
                                             const wchar_t** next, FormatSpec* conv)
{
    *conv = FormatSpec{};
    const wchar_t* p = position;
    // Flags may come in any order and repeat. In "%08d" the 0 is taken here as a flag and 8 is
    // left as the width.
    for (; inside(p, end); ++p) {
        if (*p == L'-')
            conv->leftJustify = true;
        else if (*p == L'+')
            conv->plus = true;
        else if (*p == L' ')
            conv->space = true;
        else if (*p == L'#')
            conv->alternate = true;
        else if (*p == L'0')
            conv->zeroPad = true;
        else
            break;
    }
    if (inside(p, end) && *p == L'*') {
        // Only noted here; takeArguments fetches the number, as the parser has no access to the
        // argument list.
        conv->widthFromArgument = true;
        ++p;
    } else {
        while (inside(p, end) && *p >= L'0' && *p <= L'9')
            conv->width = accumulateDigit(conv->width, *p++);
    }
    if (inside(p, end) && *p == L'.') {
        // A point without digits is an explicit precision of 0, which differs from having none.
        conv->precisionGiven = true;
        ++p;
        if (inside(p, end) && *p == L'*') {
            conv->precisionFromArgument = true;
            ++p;
        } else {
            while (inside(p, end) && *p >= L'0' && *p <= L'9')
                conv->precision = accumulateDigit(conv->precision, *p++);
        }
    }
    struct Modifier
    {
        const wchar_t* text;
        size_t length;
        uint32_t type;
    };
    // The first match wins, so longer modifiers must come before their own beginnings: "I64"
    // before "I", "ll" before "l", "hh" before "h".
    static const Modifier kModifiers[] = {
        {L"I32", 3, kLengthI32}, {L"I64", 3, kLengthI64}, {L"ll", 2, kLengthLongLong},
        {L"hh", 2, kLengthChar}, {L"l", 1, kLengthLong},  {L"h", 1, kLengthShort},
        {L"w", 1, kLengthWide},  {L"I", 1, kLength64},    {L"z", 1, kLength64},
    };
    // Spares conversions without a modifier the walk through the table.
    if (inside(p, end) && (*p == L'I' || *p == L'l' || *p == L'h' || *p == L'w' || *p == L'z')) {
        for (const Modifier& m : kModifiers) {
            if (matchModifier(p, end, m.text, m.length)) {
                conv->lengthType = m.type;
                p += m.length;
                break;
            }
        }
    }
    // Also fails at the terminating NUL, so a lone '%' at the end is no conversion. On failure
    // *next is left unset, while conv may be partly filled.
    if (!inside(p, end) || *p < 0x20 || *p > 0x7F)
        return false;
    conv->conversion = static_cast<char>(*p);
    *next = p + 1;
    return true;
}

} // namespace

bool parseFormatSpec(const wchar_t* position, const wchar_t* end, const wchar_t** next,
                     FormatSpec* conv)
{
    // Lets callers outside the formatting loop use the same parser; end may be null for terminated
    // text.
    return parseSpec(position, end, next, conv);
}

QelStatus formatInteger(TextSink& sink, uint64_t value, uint32_t base, const FormatSpec& conv)
{
    return emitUnsigned(sink, value, false, base, conv);
}

QelStatus formatInteger(TextSink& sink, int64_t value, uint32_t base, const FormatSpec& conv)
{
    // The two types of emitSigned matter: the unsigned one has the width of the argument, so
    // negative values in base 8 or 16 aren't widened to 64 bits.
    return emitSigned<int64_t, uint64_t>(sink, value, base, conv);
}

QelStatus formatInteger(TextSink& sink, int32_t value, uint32_t base, const FormatSpec& conv)
{
    return emitSigned<int32_t, uint32_t>(sink, value, base, conv);
}

QelStatus formatInteger(TextSink& sink, int8_t value, uint32_t base, const FormatSpec& conv)
{
    return emitSigned<int8_t, uint8_t>(sink, value, base, conv);
}

QelStatus formatInteger(TextSink& sink, int16_t value, uint32_t base, const FormatSpec& conv)
{
    return emitSigned<int16_t, uint16_t>(sink, value, base, conv);
}

QelStatus formatInteger(TextSink& sink, uint32_t value, uint32_t base, const FormatSpec& conv)
{
    return emitUnsigned(sink, value, false, base, conv);
}

QelStatus formatInteger(TextSink& sink, uint8_t value, uint32_t base, const FormatSpec& conv)
{
    return emitUnsigned(sink, value, false, base, conv);
}

QelStatus formatInteger(TextSink& sink, uint16_t value, uint32_t base, const FormatSpec& conv)
{
    return emitUnsigned(sink, value, false, base, conv);
}

QelStatus formatText(TextSink& sink, const wchar_t* text, int64_t length, const FormatSpec& conv)
{
    if (fieldTooLarge(conv))
        return QEL_E_BAD_LENGTH;
    size_t n;
    if (text == nullptr) {
        text = L"(null)";
        // The precision cuts the substitute as well: with precision 3 it prints "(nu".
        n = 6;
        if (conv.precisionGiven && conv.precision < 6)
            n = static_cast<size_t>(conv.precision);
    } else if (length < 0 && !conv.precisionGiven) {
        n = wideLength(text);
    } else if (length < 0) {
        n = 0;
        // The precision is tested before the unit is read, so text without a terminator works when
        // a precision limits it.
        while (n < conv.precision && text[n] != 0)
            ++n;
    } else {
        // A counted text is taken as it is, embedded NULs included; a precision can only shorten
        // it.
        n = static_cast<size_t>(length);
        if (conv.precisionGiven && conv.precision < n)
            n = static_cast<size_t>(conv.precision);
    }
    // Text is padded with spaces alone; the zero flag has no effect here.
    uint64_t padding = conv.width > n ? conv.width - n : 0;
    QelStatus status;
    if (!conv.leftJustify) {
        status = appendPadding(sink, L' ', padding);
        if (status < 0)
            return status;
    }
    status = appendUnits(sink, text, n);
    if (status < 0)
        return status;
    if (conv.leftJustify)
        return appendPadding(sink, L' ', padding);
    return 0;
}

namespace {

char* appendDecimal(char* at, uint32_t value)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        *at++ = digits[--n];
    return at;
}

// "%<flags><width>.<precision><conversion>" for the runtime's formatter, written by hand: the
// toolchain's snprintf is its own printf, which would be linked in for this alone.
void writeRuntimeFormat(char (&out)[64], const FormatSpec& conv, uint32_t width,
                        uint32_t precision, char conversion)
{
    char* at = out;
    *at++ = '%';
    if (conv.leftJustify)
        *at++ = '-';
    if (conv.plus)
        *at++ = '+';
    if (conv.zeroPad)
        *at++ = '0';
    if (conv.alternate)
        *at++ = '#';
    if (conv.space)
        *at++ = ' ';
    at = appendDecimal(at, width);
    *at++ = '.';
    at = appendDecimal(at, precision);
    *at++ = conversion;
    *at = 0;
}

} // namespace

QelStatus formatFloat(TextSink& sink, double value, const FormatSpec& conv, uint32_t kind)
{
    if (fieldTooLarge(conv))
        return QEL_E_BAD_LENGTH;
    uint64_t precision = conv.precisionGiven ? conv.precision : 6;
    if (precision > kMaxFloatPrecision)
        precision = kMaxFloatPrecision;
    if (std::isnan(value))
        return emitNonFinite(sink, "nan", false, conv);
    if (std::isinf(value))
        return emitNonFinite(sink, "inf", value < 0, conv);

    char conversion = kind == kFloatF   ? 'f'
                      : kind == kFloatE ? (conv.upperCase ? 'E' : 'e')
                                        : (conv.upperCase ? 'G' : 'g');
    char runtimeFormat[64];
    writeRuntimeFormat(runtimeFormat, conv, static_cast<uint32_t>(conv.width & 0xFFFFFFFFu),
                       static_cast<uint32_t>(precision), conversion);
    int needed = _scprintf(runtimeFormat, value);
    if (needed < 0)
        return QEL_E_INVALID_DATA;
    char stackBuffer[kFloatStackBuffer];
    char* buffer = stackBuffer;
    std::unique_ptr<char[]> heapBuffer;
    // One more for the terminator, one for the pad the exponent fix may add.
    size_t size = static_cast<size_t>(needed) + 2;
    if (size > kFloatStackBuffer) {
        heapBuffer.reset(new (std::nothrow) char[size]);
        if (!heapBuffer)
            return QEL_E_OUT_OF_MEMORY;
        buffer = heapBuffer.get();
    }
    // The runtime's own formatter, the one _scprintf measured with.
    int written = _snprintf(buffer, static_cast<size_t>(needed) + 1, runtimeFormat, value);
    QelStatus status = 0;
    if (written < 0) {
        status = QEL_E_INVALID_DATA;
    } else {
        size_t length = static_cast<size_t>(written);
        fixExponent(buffer, &length, conv);
        int64_t oldLength = sink.length;
        status = sink.resize(oldLength + static_cast<int64_t>(length));
        if (status >= 0) {
            for (size_t i = 0; i < length; ++i)
                sink.data[oldLength + static_cast<int64_t>(i)] =
                    static_cast<wchar_t>(static_cast<unsigned char>(buffer[i]));
        }
    }
    return status;
}

namespace {

// What a conversion takes from the argument list: one 64-bit slot, or nothing.
enum class Takes : uint8_t
{
    Nothing,
    Int32,
    Int64,
    Double,
    Pointer,
    WideText,
    NarrowText,
    // Points to a counted string structure whose Length is in bytes and whose text may lack a
    // terminator.
    CountedWide,
    CountedNarrow,
    View,
};

// The real pass and the dry run in textArgumentInSink both rely on this mapping. It has to match
// what the caller passed, or later arguments are read from the wrong slots.
[[gnu::always_inline]] inline Takes takenBy(const FormatSpec& conv)
{
    const uint32_t type = conv.lengthType;
    switch (conv.conversion) {
    case 'Z':
        return type == kLengthWide      ? Takes::CountedWide
               : type == kLengthDefault ? Takes::CountedNarrow
                                        : Takes::Nothing;
    case 's':
        // Plain %s and %ls mean wide text, %hs narrow text. With other modifiers no argument is
        // taken and the conversion's text is copied.
        return type == kLengthShort                            ? Takes::NarrowText
               : type == kLengthLong || type == kLengthDefault ? Takes::WideText
                                                               : Takes::Nothing;
    case 'r':
        return type == kLengthDefault ? Takes::View : Takes::Nothing;
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
        // The "w" modifier prints nothing but still takes its slot, so later arguments stay put.
        return type == kLength64 || type == kLengthI64 || type == kLengthLongLong ||
                       type == kLengthWide
                   ? Takes::Int64
                   : Takes::Int32;
    case 'c':
        return Takes::Int32;
    case 'p':
        return Takes::Pointer;
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
        return Takes::Double;
    // Covers "%%" as well as unknown letters; emitConversion tells them apart.
    default:
        return Takes::Nothing;
    }
}

// At most one member is filled, the one that matches Takes; the others keep their zero values.
struct Argument
{
    uint64_t integer = 0;
    double real = 0;
    const void* pointer = nullptr;
};

// Reads the '*' fields and then the conversion's own argument.
[[gnu::always_inline]] inline Argument takeArguments(FormatSpec& conv, Takes takes, va_list* args)
{
    // Negative values from the arguments mean what the C standard says: a negative width is
    // left-justification with its magnitude, a negative precision none at all.
    if (conv.widthFromArgument) {
        // Widened to 64 bits before negation, so the smallest int becomes 2147483648, which the
        // field limit then refuses.
        int64_t width = va_arg(*args, int);
        if (width < 0) {
            conv.leftJustify = true;
            width = -width;
        }
        conv.width = static_cast<uint64_t>(width);
    }
    if (conv.precisionFromArgument) {
        int64_t precision = va_arg(*args, int);
        // A negative precision withdraws the mark that the parser set at the point, so defaults
        // apply again.
        conv.precisionGiven = precision >= 0;
        conv.precision = precision >= 0 ? static_cast<uint64_t>(precision) : 0;
    }
    Argument argument;
    switch (takes) {
    case Takes::Nothing:
        break;
    case Takes::Int32:
        // Held as 32 raw bits; emitInteger restores sign and narrower widths later.
        argument.integer = static_cast<uint32_t>(va_arg(*args, int));
        break;
    case Takes::Int64:
        argument.integer = va_arg(*args, uint64_t);
        break;
    case Takes::Double:
        argument.real = va_arg(*args, double);
        break;
    default:
        argument.pointer = va_arg(*args, const void*);
        break;
    }
    return argument;
}

// Where the characters of a text argument begin (null for other arguments).
const void* textOf(Takes takes, const Argument& argument)
{
    // Only yields the address for the overlap test. Counted strings and views are opened to reach
    // their text, since it is the text that may lie in the sink.
    switch (takes) {
    case Takes::WideText:
    case Takes::NarrowText:
        return argument.pointer;
    case Takes::CountedWide:
        return argument.pointer == nullptr
                   ? nullptr
                   : static_cast<const nt::UnicodeString*>(argument.pointer)->Buffer;
    case Takes::CountedNarrow:
        return argument.pointer == nullptr
                   ? nullptr
                   : static_cast<const nt::AnsiString*>(argument.pointer)->Buffer;
    case Takes::View:
        return argument.pointer == nullptr
                   ? nullptr
                   : static_cast<const StringView*>(argument.pointer)->rawText();
    default:
        return nullptr;
    }
}

QelStatus emitInteger(TextSink& sink, FormatSpec& conv, uint64_t value)
{
    const char c = conv.conversion;
    const uint32_t type = conv.lengthType;
    bool isSigned = c == 'd' || c == 'i';
    uint32_t base = c == 'o' ? 8 : (c == 'x' || c == 'X') ? 16 : 10;
    if (c == 'X')
        conv.upperCase = true;
    // Plus and space belong to signed conversions only.
    if (!isSigned) {
        conv.plus = false;
        conv.space = false;
    }
    // As in C, an integer precision cancels the zero flag: "%08.3d" of 5 is "     005".
    if (conv.precisionGiven)
        conv.zeroPad = false;
    // The slot has been read already, so leaving here doesn't shift later arguments.
    if (type == kLengthWide)
        return 0;
    if (type == kLength64 || type == kLengthI64 || type == kLengthLongLong)
        return isSigned ? formatInteger(sink, static_cast<int64_t>(value), base, conv)
                        : formatInteger(sink, value, base, conv);
    uint32_t v = static_cast<uint32_t>(value);
    // Cutting to the named width comes first: 300 as %hhu prints 44, and 200 as %hhd prints -56.
    if (type == kLengthChar)
        return isSigned ? formatInteger(sink, static_cast<int8_t>(v), base, conv)
                        : formatInteger(sink, static_cast<uint8_t>(v), base, conv);
    if (type == kLengthShort)
        return isSigned ? formatInteger(sink, static_cast<int16_t>(v), base, conv)
                        : formatInteger(sink, static_cast<uint16_t>(v), base, conv);
    return isSigned ? formatInteger(sink, static_cast<int32_t>(v), base, conv)
                    : formatInteger(sink, v, base, conv);
}

// text .. next is the conversion's text from the '%', copied when the conversion is unknown.
QelStatus emitConversion(TextSink& sink, FormatSpec& conv, Takes takes, const Argument& argument,
                         CodePageSelector selector, const wchar_t* text, const wchar_t* next)
{
    const char c = conv.conversion;
    switch (takes) {
    case Takes::WideText:
        return formatText(sink, static_cast<const wchar_t*>(argument.pointer), -1, conv);
    case Takes::NarrowText:
        return emitNarrow(sink, static_cast<const char*>(argument.pointer), -1, selector, conv);
    case Takes::CountedWide: {
        // A null buffer is "(null)" whatever the length says.
        const auto* counted = static_cast<const nt::UnicodeString*>(argument.pointer);
        if (counted == nullptr || counted->Buffer == nullptr)
            return formatText(sink, nullptr, -1, conv);
        // Length counts bytes, and formatText wants units.
        return formatText(sink, counted->Buffer, counted->Length / 2, conv);
    }
    case Takes::CountedNarrow: {
        const auto* counted = static_cast<const nt::AnsiString*>(argument.pointer);
        if (counted == nullptr || counted->Buffer == nullptr)
            return formatText(sink, nullptr, -1, conv);
        return emitNarrow(sink, counted->Buffer, counted->Length, selector, conv);
    }
    case Takes::View: {
        const auto* view = static_cast<const StringView*>(argument.pointer);
        if (view == nullptr)
            return formatText(sink, nullptr, -1, conv);
        return formatText(sink, view->data(), static_cast<int64_t>(view->length()), conv);
    }
    case Takes::Pointer:
        // Zeros are filled in only if a width is given: 0x1000 as %16p is "0000000000001000", and
        // as %p it is "1000".
        conv.zeroPad = true;
        return formatInteger(sink, reinterpret_cast<uint64_t>(argument.pointer), 16, conv);
    case Takes::Double: {
        conv.floatingPoint = true;
        if (c == 'E' || c == 'G')
            conv.upperCase = true;
        uint32_t kind = (c == 'f') ? kFloatF : (c == 'e' || c == 'E') ? kFloatE : kFloatG;
        return formatFloat(sink, argument.real, conv, kind);
    }
    case Takes::Int32:
    case Takes::Int64:
        // The argument arrives promoted to int; the low 16 bits are the unit.
        if (c == 'c')
            return sinkAppendUnit(sink, static_cast<wchar_t>(argument.integer & 0xFFFF));
        return emitInteger(sink, conv, argument.integer);
    case Takes::Nothing:
        break;
    }
    if (c == '%')
        return sinkAppendUnit(sink, L'%');
    // An unknown conversion appears as written, from its '%' through its letter, which makes it
    // visible in the result.
    return appendUnits(sink, text, static_cast<size_t>(next - text));
}

QelStatus formatInto(TextSink& sink, const wchar_t* format, va_list args, CodePageSelector selector)
{
    if (format == nullptr)
        return 0;
    va_list cursor;
    // Works on a copy, so the caller's list stays at its first argument. The dry run and the
    // retries of formatReplacingV depend on this.
    va_copy(cursor, args);
    const wchar_t* p = format;
    QelStatus status = 0;
    while (*p != 0) {
        const wchar_t* percent = scanLiteral(p);
        if (percent != p) {
            status = appendUnits(sink, p, static_cast<size_t>(percent - p));
            // Errors leave by break, not return, so that va_end below is reached.
            if (status < 0)
                break;
            p = percent;
            if (*p == 0)
                break;
        }
        const wchar_t* next = nullptr;
        FormatSpec conv;
        // A '%' that starts no conversion is written out, and scanning resumes right after it:
        // "100%" stays "100%".
        if (!parseSpec(p + 1, nullptr, &next, &conv)) {
            status = sinkAppendUnit(sink, L'%');
            if (status < 0)
                break;
            p = p + 1;
            continue;
        }
        Takes takes = takenBy(conv);
        Argument argument = takeArguments(conv, takes, &cursor);
        status = emitConversion(sink, conv, takes, argument, selector, p, next);
        if (status < 0)
            break;
        p = next;
    }
    va_end(cursor);
    // Positive success codes from the sink are folded into 0.
    return status < 0 ? status : 0;
}

// Whether a text argument begins inside the sink's text (its terminator included). Formatting
// into the sink may move or overwrite that text before the argument is read.
bool textArgumentInSink(const TextSink& sink, const wchar_t* format, va_list args)
{
    // An empty sink has no text that an argument could begin in.
    if (format == nullptr || sink.data == nullptr || sink.length <= 0)
        return false;
    const auto first = reinterpret_cast<uintptr_t>(sink.data);
    const uintptr_t last = first + static_cast<uintptr_t>(sink.length) * sizeof(wchar_t);
    va_list cursor;
    va_copy(cursor, args);
    bool found = false;
    for (const wchar_t* p = scanLiteral(format); !found && *p != 0; p = scanLiteral(p)) {
        const wchar_t* next = nullptr;
        FormatSpec conv;
        if (!parseSpec(p + 1, nullptr, &next, &conv)) {
            ++p;
            continue;
        }
        Takes takes = takenBy(conv);
        // Arguments are consumed here even for conversions that aren't text, so the cursor stays
        // in step with the real pass. Anything but text gives address 0, below first.
        auto text = reinterpret_cast<uintptr_t>(textOf(takes, takeArguments(conv, takes, &cursor)));
        // last is the address of the terminator, and + 1 takes in its second byte. Only the
        // beginning of an argument is tested.
        found = text >= first && text <= last + 1;
        p = next;
    }
    va_end(cursor);
    return found;
}

// Formats into a string of its own and hands the result (also a partial one) to the sink.
QelStatus formatThroughCopy(TextSink& sink, const wchar_t* format, va_list args,
                            CodePageSelector selector, bool replace)
{
    WideString copy;
    TextSink copySink = copy.sink();
    QelStatus status = formatInto(copySink, format, args, selector);
    // Runs even if formatting failed, so the sink receives the partial text as it would when
    // written directly. A handover error takes precedence over the formatting status.
    QelStatus handover =
        replace ? sinkTransfer(sink, copySink)
                : sinkAppend(sink, copySink.data, static_cast<size_t>(copySink.length));
    return handover < 0 ? handover : status;
}

} // namespace

QelStatus formatV(TextSink& sink, const wchar_t* format, va_list args, CodePageSelector selector)
{
    // This entry point appends, hence replace is false: the sink's earlier text stays.
    if (textArgumentInSink(sink, format, args))
        return formatThroughCopy(sink, format, args, selector, false);
    return formatInto(sink, format, args, selector);
}

QelStatus formatToSinkV(TextSink& sink, const wchar_t* format, va_list args)
{
    // The check has to come before resize(0), which would already disturb an argument lying in the
    // sink.
    if (textArgumentInSink(sink, format, args))
        return formatThroughCopy(sink, format, args, kCodePageAnsi, true);
    QelStatus status = sink.resize(0);
    if (status < 0)
        return status;
    return formatInto(sink, format, args, kCodePageAnsi);
}

QelStatus formatToSink(TextSink& sink, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    QelStatus status = formatToSinkV(sink, format, args);
    va_end(args);
    return status;
}

// Needs no overlap check: the arguments are read while output goes to a separate buffer, so they
// may point into target. After a failed formatting attempt target still has its old text.
QelStatus formatReplacingV(TextSink& target, const wchar_t* format, va_list args)
{
    wchar_t stackBuffer[kFormatStackUnits];
    QelStatus status;
    {
        FixedTextSink attempt(stackBuffer, kFormatStackUnits);
        status = formatInto(attempt, format, args, kCodePageAnsi);
        if (status >= 0)
            return sinkAssign(target, attempt.view());
        // Only lack of room is worth another attempt; other errors would recur with a larger
        // buffer.
        if (status != QEL_E_INSUFFICIENT_BUFFER)
            return status;
    }
    WideString heapBuffer;
    // Tries 4096, 8192, 16384 units and so on, starting over each time; the bound stops the
    // doubling before the size can overflow.
    for (size_t units = kFormatFirstHeapUnits;; units *= 2) {
        if (units > SIZE_MAX / 8)
            return QEL_E_OUT_OF_MEMORY;
        status = heapBuffer.reserve(units, true);
        if (status < 0)
            return status;
        size_t produced = 0;
        FixedTextSink attempt(heapBuffer.data(), units, &produced);
        // Each attempt reads the arguments from the first one again.
        status = formatInto(attempt, format, args, kCodePageAnsi);
        if (status >= 0) {
            // The units were written through the fixed sink, so the string has to be told its
            // length before it is handed over.
            status = heapBuffer.setLength(static_cast<int64_t>(produced));
            if (status < 0)
                return status;
            TextSink source = heapBuffer.sink();
            return sinkTransfer(target, source);
        }
        if (status != QEL_E_INSUFFICIENT_BUFFER)
            return status;
    }
}

} // namespace qel
