#pragma once
// The printf-like formatter: UTF-16 format texts, every argument in one 64-bit slot, output
// appended to any TextSink. Conversions: d i u x X o c p e E f g G s Z r and %%; modifiers
// hh h l ll w I I32 I64 z. An unrecognised conversion is copied literally and takes no argument.
// Floating-point text comes from the C runtime.

#include "base/qel_status.h"
#include "base/text/text_conversion.h"
#include "base/text/text_sink.h"

#include <cstdarg>
#include <cstdint>

namespace qel {

enum : uint32_t
{
    kLengthDefault = 0, // 32-bit
    kLengthWide = 1,    // "w"
    kLengthChar = 2,    // "hh"
    kLengthShort = 3,   // "h", narrow for s
    kLengthLong = 4,    // "l", wide for s
    kLength64 = 5,      // "I", "z"
    kLengthI32 = 6,     // "I32"
    kLengthI64 = 7,     // "I64"
    kLengthLongLong = 8 // "ll"
};

enum : uint32_t
{
    kFloatG = 0,
    kFloatF = 1,
    kFloatE = 2,
};

struct FormatSpec
{
    bool leftJustify = false;
    bool plus = false;
    bool floatingPoint = false;
    bool zeroPad = false;
    bool space = false;
    bool alternate = false;
    bool upperCase = false;
    bool precisionGiven = false;
    uint64_t width = 0;
    uint64_t precision = 0;
    uint32_t lengthType = kLengthDefault;
    bool widthFromArgument = false;
    bool precisionFromArgument = false;
    char conversion = 0;
};

// Appends the formatted text to sink. A sink failure ends formatting with its status and keeps
// what was produced; a failing double conversion is QEL_E_INVALID_DATA; a width or precision
// beyond 32767 (what a counted string holds) is QEL_E_BAD_LENGTH. Narrow string arguments are
// decoded with selector. Text arguments may lie in the sink's own text: they are read as it
// stood at the call.
[[nodiscard]] QelStatus formatV(TextSink& sink, const wchar_t* format, va_list args,
                                CodePageSelector selector = kCodePageAnsi);
// Empties the sink, then formats into it (arguments in the sink's text as for formatV).
[[nodiscard]] QelStatus formatToSink(TextSink& sink, const wchar_t* format, ...);
[[nodiscard]] QelStatus formatToSinkV(TextSink& sink, const wchar_t* format, va_list args);

// Parses one conversion starting after '%'. False when no conversion is recognised; *next
// is then meaningless.
bool parseFormatSpec(const wchar_t* position, const wchar_t* end, const wchar_t** next,
                     FormatSpec* conv);

// Integer emitters in base 8, 10 or 16 (0 means 10; others are QEL_E_INVALID_ARGUMENT); signed
// values in bases 8 and 16 print as the unsigned value of their width. The emitters below refuse
// a width or precision beyond 32767 with QEL_E_BAD_LENGTH.
[[nodiscard]] QelStatus formatInteger(TextSink& sink, uint64_t value, uint32_t base,
                                      const FormatSpec& conv);
[[nodiscard]] QelStatus formatInteger(TextSink& sink, int64_t value, uint32_t base,
                                      const FormatSpec& conv);
[[nodiscard]] QelStatus formatInteger(TextSink& sink, int32_t value, uint32_t base,
                                      const FormatSpec& conv);
[[nodiscard]] QelStatus formatInteger(TextSink& sink, int8_t value, uint32_t base,
                                      const FormatSpec& conv);
[[nodiscard]] QelStatus formatInteger(TextSink& sink, int16_t value, uint32_t base,
                                      const FormatSpec& conv);
[[nodiscard]] QelStatus formatInteger(TextSink& sink, uint32_t value, uint32_t base,
                                      const FormatSpec& conv);
[[nodiscard]] QelStatus formatInteger(TextSink& sink, uint8_t value, uint32_t base,
                                      const FormatSpec& conv);
[[nodiscard]] QelStatus formatInteger(TextSink& sink, uint16_t value, uint32_t base,
                                      const FormatSpec& conv);

// kind: kFloatG, kFloatF or kFloatE. Precision is capped at 20.
[[nodiscard]] QelStatus formatFloat(TextSink& sink, double value, const FormatSpec& conv,
                                    uint32_t kind);

// length -1: up to the NUL; a null text is "(null)". Precision cuts, width pads with spaces.
[[nodiscard]] QelStatus formatText(TextSink& sink, const wchar_t* text, int64_t length,
                                   const FormatSpec& conv);

} // namespace qel
