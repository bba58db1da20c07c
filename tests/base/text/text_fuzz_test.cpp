// Seeded, bounded fuzz loops over the formatter and the narrow-text decoding, with every text
// argument and every fixed output buffer ending at an inaccessible page. Disabled by default;
// README ("Fuzz loops") has the commands. QEL_FUZZ_SEED and QEL_FUZZ_CASES choose the run.

#include "base/text/formatter.h"
#include "base/text/text_conversion.h"
#include "base/text/wide_string.h"
#include "case_in_flight.h"
#include "nt/nt_base.h"
#include "nt/nt_text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace qel {
namespace {

using test::escaped;
using test::FuzzRandom;
using test::GuardedBytes;

constexpr DWORD kHangMs = 30000;
// A case can place this many texts against an inaccessible page; later ones fall back to ordinary
// memory. Each region holds 16384 bytes, well above the longest generated text of 2999 units plus
// terminator, about 6000 bytes when wide.
constexpr size_t kTextRegions = 6;
constexpr size_t kTextRegionBytes = 4 * 4096;
// Upper limit for the fixed output buffer of a case. The guarded output is allocated with two
// bytes for each of these units, and the loop clamps its random capacity to this number.
constexpr size_t kOutputUnits = 300000;
// Room for the runtime's result. A longer result makes _vsnwprintf return a negative number, and
// the comparison is then left out.
constexpr size_t kRuntimeUnits = 70000;

// A chance of 0 never hits and 100 always does. Each call uses up one number of the generator, so
// adding or removing a call changes every later choice made from the same seed.
bool percent(FuzzRandom& r, uint32_t chance)
{
    return r.below(100) < chance;
}

// Each element is equally likely, so tables give a value more weight by listing it more than once.
template <typename T, size_t N> const T& pick(FuzzRandom& r, const T (&items)[N])
{
    return items[r.below(N)];
}

// What a conversion takes after its '*' fields, as the formatter documents it.
enum class Takes
{
    // Also stands for conversions and modifiers the formatter does not know. No slot is pushed for
    // them, so the formatter must not take one either, or all later arguments would shift.
    Nothing,
    Integer,
    Double,
    WideText,
    NarrowText,
    // The slot holds the address of a counted string structure rather than of the text, and the
    // text need not be terminated.
    CountedWide,
    CountedNarrow,
    View,
};

// The modifier decides only for Z, s and r: wZ is a counted wide string, hs a narrow text, while
// ws takes nothing. Numbers take one slot whatever the modifier is. This table has to agree with
// the formatter, because a wrong answer would make it read a number as a pointer.
Takes takenBy(wchar_t conversion, const std::wstring& modifier)
{
    switch (conversion) {
    case L'Z':
        return modifier == L"w"   ? Takes::CountedWide
               : modifier.empty() ? Takes::CountedNarrow
                                  : Takes::Nothing;
    case L's':
        return modifier == L"h"                       ? Takes::NarrowText
               : modifier == L"l" || modifier.empty() ? Takes::WideText
                                                      : Takes::Nothing;
    case L'r':
        return modifier.empty() ? Takes::View : Takes::Nothing;
    // All integer sizes share one case because every argument fills a whole 64-bit slot; a
    // modifier changes how much of the value is used, not how many slots are taken.
    case L'd':
    case L'i':
    case L'u':
    case L'x':
    case L'X':
    case L'o':
    case L'c':
    case L'p':
        return Takes::Integer;
    case L'e':
    case L'E':
    case L'f':
    case L'g':
    case L'G':
        return Takes::Double;
    default:
        return Takes::Nothing;
    }
}

// One conversion of a case: what the formatter gets and, where the runtime is a reliable oracle
// for it, what the runtime gets instead.
struct Conversion
{
    std::wstring flags;
    // When a star is set, the matching text member is ignored and the value comes from the
    // argument member, which addConversion pushes as a slot.
    bool widthStar = false;
    bool precisionStar = false;
    bool precisionDot = false;
    std::wstring widthText;
    std::wstring precisionText;
    std::wstring modifier;
    wchar_t conversion = L'd';
    int64_t widthArgument = 0;
    int64_t precisionArgument = 0;

    // Puts the parts together in the order the syntax requires. Flag -, width 5, precision 2,
    // modifier l and conversion d give %-5.2ld.
    std::wstring text() const
    {
        std::wstring out = L"%" + flags;
        out += widthStar ? L"*" : widthText;
        if (precisionDot)
            out += L"." + (precisionStar ? std::wstring(L"*") : precisionText);
        return out + modifier + conversion;
    }
    // Leading zeros of a width are zero flags.
    bool has(wchar_t flag) const
    {
        return flags.find(flag) != std::wstring::npos ||
               (flag == L'0' && !widthText.empty() && widthText[0] == L'0');
    }
    // The field as the formatter sees it; huge texts count as huge.
    uint64_t width() const
    {
        // A negative star width means left alignment with the magnitude as the width, so -20
        // counts as 20 here.
        if (widthStar)
            return static_cast<uint64_t>(widthArgument < 0 ? -widthArgument : widthArgument);
        // The length check also keeps std::stoull from throwing: fieldText makes numbers of up to
        // 25 digits, and 64 bits hold every number of 12 digits but not every one of 20.
        return widthText.size() > 12 ? UINT64_MAX : widthText.empty() ? 0 : std::stoull(widthText);
    }
    // A negative star precision counts as if no precision had been written.
    bool precisionGiven() const
    {
        return precisionDot && (!precisionStar || precisionArgument >= 0);
    }
    // Returns 0 both for a precision of zero and for a negative star, so callers must ask
    // precisionGiven first where the difference matters. A dot without digits is a precision of
    // zero.
    uint64_t precision() const
    {
        if (precisionStar)
            return precisionArgument < 0 ? 0 : static_cast<uint64_t>(precisionArgument);
        return precisionText.size() > 12 ? UINT64_MAX
               : precisionText.empty()   ? 0
                                         : std::stoull(precisionText);
    }
};

// Holds two parallel calls: format with slots for the formatter, runtimeFormat with runtimeSlots
// for the runtime. Many slots are raw addresses into the containers below or into the guarded
// regions of FormatterFuzz, so a case is used where it was built and only until the next build.
struct FormatCase
{
    std::wstring format;
    std::wstring runtimeFormat;
    std::vector<uint64_t> slots;
    std::vector<uint64_t> runtimeSlots;
    // Starts true and is only ever cleared. One conversion without a reliable counterpart is
    // enough, because runtimeFormat then lacks that piece and no longer matches the whole format.
    bool oracle = true;
    CodePageSelector selector = kCodePageAnsi;
    std::string description;
    // What the slots point to.
    std::deque<std::wstring> wideTexts;
    // The containers are deques because appending to one leaves its earlier elements where they
    // are. In a growing vector the elements would move and the addresses already stored in slots
    // would go stale, even those of short strings kept inside the string object.
    std::deque<std::string> narrowTexts;
    std::deque<nt::UnicodeString> countedWide;
    std::deque<nt::AnsiString> countedNarrow;
    std::deque<StringView> views;
    // A NUL-terminated wide argument that a variant of the case takes from the output's own text.
    int aliasSlot = -1;
    std::wstring aliasText;
    // May equal the length of aliasText, in which case the argument is the empty tail at its
    // terminator.
    size_t aliasOffset = 0;
};

// Generates the formatter cases and owns the guarded memory they use. build draws random pieces,
// and each conversion adds its text and its slots together so that both stay in step. The test
// loop takes its own choices from the same generator through random(), so the seed alone fixes the
// whole run.
class FormatterFuzz
{
public:
    explicit FormatterFuzz(uint64_t seed) : m_random(seed), m_output(kOutputUnits * 2)
    {
        for (auto& region : m_regions)
            region = std::make_unique<GuardedBytes>(kTextRegionBytes);
    }

    void build(FormatCase& c)
    {
        // Gives out all text regions again, which overwrites the guarded texts of the preceding
        // case; that case must be finished by now.
        m_nextRegion = 0;
        FuzzRandom& r = m_random;
        // A fifth of the cases draw from 0 to 11, which includes selectors that the conversion
        // refuses as not implemented.
        c.selector = percent(r, 80) ? kCodePageAnsi : static_cast<CodePageSelector>(r.below(12));
        bool plain = percent(r, 50);
        // Usually 1 to 6 pieces; one case in ten may have up to 24, enough to use up the guarded
        // regions.
        size_t pieces = 1 + r.below(percent(r, 10) ? 24 : 6);
        for (size_t i = 0; i < pieces; ++i) {
            if (percent(r, 30)) {
                std::wstring literal = literalText(plain);
                c.format += literal;
                c.runtimeFormat += literal;
                continue;
            }
            addConversion(c, plain);
        }
        if (!plain && percent(r, 5)) {
            // A lone '%' or a conversion cut off by the end of the format.
            const wchar_t* const tails[] = {L"%", L"%-", L"%5", L"%.", L"%I64", L"%ll", L"%*"};
            // No slot is pushed for these tails. Should the formatter fetch a value for the star
            // of the last one, it finds one of the spare zero slots that argumentsOf adds.
            c.format += pick(r, tails);
            c.oracle = false;
        }
        // The runtime call has no counterpart to the selector, so cases with another selector than
        // the ANSI one are checked only against the formatter itself.
        if (c.selector != kCodePageAnsi)
            c.oracle = false;
        // Comes last because the description prints the finished format and all slots.
        describe(c);
    }

    FuzzRandom& random() { return m_random; }
    GuardedBytes& output() { return m_output; }

private:
    std::wstring literalText(bool plain)
    {
        FuzzRandom& r = m_random;
        std::wstring text;
        size_t n = 1 + r.below(12);
        for (size_t i = 0; i < n; ++i) {
            wchar_t unit = static_cast<wchar_t>(0x20 + r.below(95));
            // The wider range begins at 1 because a NUL would end the format early; it may produce
            // unpaired surrogates.
            if (!plain && percent(r, 20))
                unit = static_cast<wchar_t>(1 + r.below(0xFFFF));
            // A percent sign would start a conversion for which no slots were pushed.
            if (unit == L'%')
                unit = L'#';
            text += unit;
        }
        return text;
    }

    std::wstring number(uint64_t value) { return std::to_wstring(value); }

    // Returns an empty field in 55 of 100 cases. Plain cases otherwise get 0 to 16, which stays
    // within the width limit that addArgument sets for comparing integers. The others range from
    // small numbers through 32760 to 32775, on both sides of 32767, to strings of 10 to 25 digits
    // that may overflow 64 bits, and numbers with leading zeros.
    std::wstring fieldText(bool plain)
    {
        FuzzRandom& r = m_random;
        uint64_t roll = r.below(100);
        if (roll < 55)
            return L"";
        if (plain)
            return number(r.below(17));
        if (roll < 85)
            return number(r.below(roll < 70 ? 10 : 30));
        if (roll < 93)
            return number(32760 + r.below(16));
        if (roll < 97) {
            std::wstring digits;
            size_t n = 10 + r.below(16);
            for (size_t i = 0; i < n; ++i)
                digits += static_cast<wchar_t>(L'0' + r.below(10));
            return digits;
        }
        return L"00" + number(r.below(20));
    }

    int64_t starValue(bool plain)
    {
        FuzzRandom& r = m_random;
        // Gives -20 to 39, so about a third of the values are negative and exercise left alignment
        // or a dropped precision.
        if (plain || percent(r, 80))
            return static_cast<int64_t>(r.below(60)) - 20;
        const int64_t edges[] = {INT_MIN, INT_MAX, 32767, 32768, -32767, -32768, -1, 0};
        return pick(r, edges);
    }

    // Draws one conversion, appends its text to the format and pushes its slots in the order the
    // formatter takes them: width star, precision star, argument. If the runtime can be trusted
    // with the conversion, its counterpart is appended to the runtime call as well; if not, the
    // oracle is given up for the whole case.
    void addConversion(FormatCase& c, bool plain)
    {
        FuzzRandom& r = m_random;
        Conversion conv;
        size_t flagCount = percent(r, 50) ? 0 : 1 + r.below(3);
        // Flags are drawn independently, so the same one can occur twice in a conversion.
        for (size_t i = 0; i < flagCount; ++i)
            conv.flags += L"-+ #0"[r.below(5)];
        conv.widthStar = percent(r, 8);
        if (!conv.widthStar)
            conv.widthText = fieldText(plain);
        conv.precisionDot = percent(r, 40);
        if (conv.precisionDot) {
            conv.precisionStar = percent(r, 15);
            if (!conv.precisionStar)
                conv.precisionText = fieldText(plain);
        }
        const wchar_t* const modifiers[] = {L"",   L"",    L"",    L"",  L"hh", L"h", L"l",
                                            L"ll", L"I32", L"I64", L"w", L"I",  L"z"};
        // Plain cases keep to what the runtime does reliably, so that most of them are checked.
        const wchar_t* const plainModifiers[] = {L"", L"", L"", L"l", L"h", L"ll", L"I32", L"I64"};
        conv.modifier = plain ? pick(r, plainModifiers) : pick(r, modifiers);
        // addArgument does not compare integers that have both a zero flag and a precision, so
        // dropping the flag here keeps more plain cases comparable.
        if (plain && conv.precisionDot)
            conv.flags.erase(std::remove(conv.flags.begin(), conv.flags.end(), L'0'),
                             conv.flags.end());
        const wchar_t known[] = L"diuxXocpeEfgGsZr%";
        if (plain || percent(r, 88)) {
            conv.conversion = known[r.below(std::wcslen(known))];
        } else if (percent(r, 70)) {
            // Not a conversion, and nothing that would continue the conversion.
            const wchar_t unknown[] = L"abkmnqtvyABCDFHJKMNOPQRSTUVWYjy!\"$&'(),/:;<=>?@[]^_`{|}~";
            conv.conversion = unknown[r.below(std::wcslen(unknown))];
        } else {
            // Gives 1 to 0x1F or 0x80 to 0xFFFE, all outside the range tested below, and never a
            // NUL.
            conv.conversion =
                static_cast<wchar_t>(percent(r, 50) ? 1 + r.below(0x1F) : 0x80 + r.below(0xFF7F));
        }
        if (conv.widthStar)
            conv.widthArgument = starValue(plain);
        if (conv.precisionStar)
            conv.precisionArgument = starValue(plain);

        std::wstring conversionText = conv.text();
        c.format += conversionText;
        bool recognised = conv.conversion >= 0x20 && conv.conversion <= 0x7F;
        // Nothing is pushed for such a unit, not even the star values drawn above.
        if (!recognised) {
            c.oracle = false;
            return;
        }
        // Remembers where this conversion's slots begin so that exactly these can be copied to the
        // runtime call.
        size_t ourFirst = c.slots.size();
        if (conv.widthStar)
            c.slots.push_back(static_cast<uint64_t>(conv.widthArgument));
        if (conv.precisionStar)
            c.slots.push_back(static_cast<uint64_t>(conv.precisionArgument));
        std::wstring runtimeConversion = conversionText;
        bool runtimeStarsAsOurs = true;
        bool reliable = addArgument(c, conv, plain, &runtimeConversion, &runtimeStarsAsOurs);
        // The runtime ends the process without a word for a '*' precision of INT_MIN.
        if (conv.precisionStar && (conv.precisionArgument < -1000 || conv.precisionArgument > 1000))
            reliable = false;
        // The slots and the format text stay in the case, since the formatter still has to handle
        // them; only the runtime side is left incomplete.
        if (!reliable) {
            c.oracle = false;
            return;
        }
        c.runtimeFormat += runtimeConversion;
        if (runtimeStarsAsOurs) {
            for (size_t i = ourFirst; i < c.slots.size(); ++i)
                c.runtimeSlots.push_back(c.slots[i]);
        } else {
            // The runtime's precision was written out as digits, so only the width star remains as
            // a slot before the text. For %*.*Z with 8, 3 and hello, the formatter gets three
            // slots, while the runtime gets %*.3ls with 8 and the address of the copy.
            if (conv.widthStar)
                c.runtimeSlots.push_back(static_cast<uint64_t>(conv.widthArgument));
            c.runtimeSlots.push_back(m_runtimeArgument);
        }
    }

    uint64_t integerValue()
    {
        FuzzRandom& r = m_random;
        // The values sit at the borders of the integer sizes, where a wrong truncation or sign
        // extension shows: 0x10001 cut to 16 bits is 1, and 0x8000 turns negative.
        const uint64_t values[] = {0,
                                   1,
                                   7,
                                   8,
                                   0xFF,
                                   0x1FF,
                                   0x7FFF,
                                   0x8000,
                                   0xFFFF,
                                   0x10001,
                                   0x7FFFFFFF,
                                   0x80000000,
                                   0xFFFFFFFF,
                                   uint64_t(1) << 40,
                                   0x7FFFFFFFFFFFFFFF,
                                   0x8000000000000000,
                                   UINT64_MAX,
                                   static_cast<uint64_t>(-42)};
        // Shifting by 0 to 63 bits spreads the random values over all magnitudes; unshifted ones
        // would nearly all have close to 20 digits.
        return percent(r, 50) ? pick(r, values) : r.next() >> r.below(64);
    }

    double doubleValue()
    {
        FuzzRandom& r = m_random;
        const double values[] = {0.0,
                                 -0.0,
                                 1.5,
                                 -2.25,
                                 0.5,
                                 123456.789,
                                 999.9999,
                                 1e20,
                                 1e-5,
                                 0.000123,
                                 1e100,
                                 -3.5e-150,
                                 6.02e123,
                                 1.7976931348623157e308,
                                 4.9e-324,
                                 2.5e-300,
                                 std::numeric_limits<double>::quiet_NaN(),
                                 -std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()};
        if (percent(r, 60))
            return pick(r, values);
        // Of the values not taken from the table, half are random bit patterns, which reach
        // subnormal numbers and NaNs, and half lie between about -1003 and 1003, where ordinary
        // rounding is tested.
        if (percent(r, 50)) {
            uint64_t bits = r.next();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        return (static_cast<double>(r.below(2000000)) - 1000000.0) / 997.0;
    }

    std::wstring wideContent(bool plain, size_t maxLength)
    {
        FuzzRandom& r = m_random;
        // One text in twenty may be long, up to maxLength - 1 units; the rest have at most 23.
        size_t n = percent(r, 5) ? r.below(maxLength) : r.below(24);
        std::wstring text;
        for (size_t i = 0; i < n; ++i) {
            uint64_t roll = r.below(100);
            wchar_t unit = static_cast<wchar_t>(0x20 + r.below(95));
            // Above the ASCII share, most units stay below the surrogate range and the last tenth
            // can be anything but NUL, including halves of a pair.
            if (!plain && roll >= 70)
                unit = static_cast<wchar_t>(roll < 90 ? 0xA0 + r.below(0xD7FF - 0xA0)
                                                      : 1 + r.below(0xFFFF));
            text += unit;
        }
        return text;
    }

    std::string narrowContent(bool plain)
    {
        FuzzRandom& r = m_random;
        size_t n = percent(r, 5) ? r.below(3000) : r.below(24);
        std::string text;
        while (text.size() < n) {
            uint64_t roll = plain ? 0 : r.below(100);
            if (roll < 60) {
                text += static_cast<char>(0x20 + r.below(95));
            } else if (roll < 75) {
                // Two bytes shaped like a double-byte character, lead 0x81 to 0x9F and trail 0x40
                // to 0xFC; whether they form one depends on the code page in use.
                text += static_cast<char>(0x81 + r.below(0x1F));
                text += static_cast<char>(0x40 + r.below(0xBD));
            } else if (roll < 90) {
                const char* const sequences[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                                 "\xC3",     "\xE2\x82",     "\x80",
                                                 "\xC0\x80"};
                text += pick(r, sequences);
            } else {
                text += static_cast<char>(0x80 + r.below(0x80));
            }
        }
        // The loop may overshoot by part of a sequence. Cutting back to n leaves some texts ending
        // in the middle of a character.
        text.resize(n);
        return text;
    }

    // A copy whose last unit (the terminator when terminated) ends at an inaccessible page.
    template <typename Unit>
    const Unit* guarded(const std::basic_string<Unit>& text, bool terminated)
    {
        // Returns null when the regions are used up or the text could not be placed. The caller
        // must then keep a copy in the case itself, which loses the page check but not the case.
        size_t count = text.size() + (terminated ? 1 : 0);
        if (m_nextRegion < kTextRegions) {
            const Unit* placed = test::atGuard(*m_regions[m_nextRegion], text.c_str(), count);
            if (placed != nullptr) {
                ++m_nextRegion;
                return placed;
            }
        }
        return nullptr;
    }

    // Adds the conversion's own argument to c.slots; returns whether the runtime is a reliable
    // oracle for it, and then the runtime's own conversion and argument where they differ.
    bool addArgument(FormatCase& c, const Conversion& conv, bool plain, std::wstring* runtimeConversion,
                     bool* runtimeStarsAsOurs)
    {
        FuzzRandom& r = m_random;
        Takes takes = takenBy(conv.conversion, conv.modifier);
        const std::wstring& m = conv.modifier;
        bool precisionGiven = conv.precisionGiven();
        uint64_t precision = conv.precision();
        uint64_t width = conv.width();
        // The runtime pads texts with '0' under the zero flag, which the C standard leaves open.
        bool fieldsModest =
            width <= 200 && (!precisionGiven || precision <= 200) && !conv.has(L'0');
        switch (takes) {
        // Only a bare %% is compared. Something like %5% is still given to the formatter, but the
        // case then has no oracle.
        case Takes::Nothing:
            return conv.conversion == L'%' && *runtimeConversion == L"%%";
        case Takes::Integer: {
            uint64_t value = integerValue();
            // Keeps characters clear of NUL and of the surrogate range.
            if (conv.conversion == L'c')
                value = 0x20 + r.below(0xD7FF - 0x20);
            c.slots.push_back(value);
            if (conv.conversion == L'p')
                return false;
            if (conv.conversion == L'c')
                return (m.empty() || m == L"l") && width == 0 && !conv.widthStar &&
                       !conv.precisionDot;
            // The runtime's own limits (README: where Wine differs): hh, zero padding with a
            // precision, wide fields, long precisions, "%#.0o".
            bool modifierKnown =
                m.empty() || m == L"h" || m == L"l" || m == L"ll" || m == L"I32" || m == L"I64";
            // Plain cases are generated to pass most of these limits, since a single refusal costs
            // the comparison of the whole case.
            return modifierKnown && width <= 16 && (!precisionGiven || precision <= 20) &&
                   !(conv.has(L'0') && conv.precisionDot) &&
                   !(conv.has(L'#') && conv.conversion == L'o' && conv.precisionDot);
        }
        case Takes::Double: {
            double value = doubleValue();
            uint64_t bits;
            // The slot must carry the bits of the double; a cast to an integer would convert the
            // value instead.
            std::memcpy(&bits, &value, sizeof bits);
            c.slots.push_back(bits);
            if (!(m.empty() || m == L"l") || !std::isfinite(value) || width > 30 ||
                (precisionGiven && precision > 20) || (conv.precisionStar && !precisionGiven))
                return false;
            double magnitude = std::fabs(value);
            // C runtimes differ in writing at least two or at least three exponent digits. Values
            // whose exponent needs three digits anyway, such as 1e100 or 3.5e-150, look the same
            // in both styles, so only those are compared in exponent form.
            bool threeDigitExponent = magnitude >= 1e100 || (magnitude != 0 && magnitude < 1e-99);
            wchar_t kind = conv.conversion;
            if (kind == L'f')
                return magnitude < 1e30;
            if (kind == L'e' || kind == L'E')
                return threeDigitExponent;
            // For g the precision counts significant digits, with 6 as the default and 0 taken as
            // 1.
            uint64_t digits = precisionGiven ? (precision == 0 ? 1 : precision) : 6;
            // g avoids an exponent from 1e-4 up to 10 to the power of digits. The factor 0.5 keeps
            // away from values that round up across that limit: 999.9999 with 3 digits rounds to
            // 1000 and needs an exponent, and as it is above 500 it is not compared. With 6
            // digits, 123456.789 is below 500000 and is.
            bool plainForm = magnitude == 0 || (magnitude >= 1e-4 &&
                                                magnitude < 0.5 * std::pow(10.0, double(digits)));
            return threeDigitExponent || plainForm;
        }
        case Takes::WideText: {
            if (percent(r, 5)) {
                // A null text pointer; the formatter has to cope with it, but the runtime's way of
                // printing it is not taken as a reference.
                c.slots.push_back(0);
                return false;
            }
            std::wstring text = wideContent(plain, 3000);
            // With a precision within the text, the text needs no terminator.
            bool terminated = !(precisionGiven && precision <= text.size() && percent(r, 50));
            const wchar_t* placed = guarded(text, terminated);
            if (placed == nullptr) {
                // The copy in the case has a terminator whatever was drawn above, so the flag is
                // corrected before the alias and oracle decisions use it.
                c.wideTexts.push_back(text);
                placed = c.wideTexts.back().c_str();
                terminated = true;
            }
            // At most one text in a case becomes the alias, and only a terminated one, because the
            // later variants read it from a string's own buffer up to the NUL. The slot is moved
            // by the same offset, so every variant prints the same tail: hello with offset 2
            // prints llo.
            if (terminated && c.aliasSlot < 0 && percent(r, 30)) {
                c.aliasSlot = static_cast<int>(c.slots.size());
                c.aliasText = text;
                c.aliasOffset = r.below(text.size() + 1);
                placed += c.aliasOffset;
            }
            c.slots.push_back(reinterpret_cast<uint64_t>(placed));
            return fieldsModest && terminated;
        }
        case Takes::NarrowText: {
            if (percent(r, 5)) {
                c.slots.push_back(0);
                return false;
            }
            std::string text = narrowContent(plain);
            // A NUL inside the text would end it early, and the reasoning about its length below
            // would no longer hold.
            for (char& byte : text) {
                if (byte == 0)
                    byte = 'z';
            }
            // An empty narrow text prints nothing, not even its field.
            bool ascii = !text.empty();
            for (char byte : text)
                ascii = ascii && byte >= 0x20 && byte < 0x7F;
            // An ASCII text at least as long as the precision needs no terminator where a byte
            // is a unit (not in UTF-16 or UTF-32).
            bool bytePerUnit = c.selector <= kCodePageOem || c.selector == kCodePageUtf8;
            bool terminated = !(ascii && bytePerUnit && precisionGiven &&
                                precision <= text.size() && percent(r, 50));
            const char* placed = guarded(text, terminated);
            if (placed == nullptr) {
                c.narrowTexts.push_back(text);
                placed = c.narrowTexts.back().c_str();
                terminated = true;
            }
            c.slots.push_back(reinterpret_cast<uint64_t>(placed));
            // Only ASCII is compared, so the result does not depend on how either side decodes
            // other bytes.
            return fieldsModest && ascii && terminated;
        }
        case Takes::CountedWide:
        case Takes::View: {
            if (percent(r, 5)) {
                c.slots.push_back(0);
                return false;
            }
            std::wstring text = wideContent(plain, 3000);
            // The text gets no terminator: counted strings and views have to stop at their length,
            // and reading one unit further hits the inaccessible page.
            const wchar_t* placed = guarded(text, false);
            if (placed == nullptr) {
                c.wideTexts.push_back(text);
                placed = c.wideTexts.back().c_str();
            }
            if (takes == Takes::View) {
                bool toNul = percent(r, 20);
                if (toNul) {
                    // A view that runs to the NUL cannot use the unterminated guarded copy, so it
                    // gets a terminated one from the case.
                    c.wideTexts.push_back(text);
                    placed = c.wideTexts.back().c_str();
                }
                c.views.push_back(StringView(placed, toNul ? StringView::kToNul
                                                           : static_cast<int64_t>(text.size())));
                c.slots.push_back(reinterpret_cast<uint64_t>(&c.views.back()));
            } else {
                auto bytes =
                    static_cast<USHORT>(text.size() * 2 > 0xFFFE ? 0xFFFE : text.size() * 2);
                bool nullBuffer = percent(r, 5);
                // An odd byte count leaves half a unit at the end of a wide string. The runtime
                // has nothing comparable, so these cases, like those with a null buffer, are not
                // compared.
                if (!nullBuffer && bytes != 0 && percent(r, 10))
                    --bytes;
                c.countedWide.push_back(
                    {bytes, bytes, nullBuffer ? nullptr : const_cast<PWSTR>(placed)});
                c.slots.push_back(reinterpret_cast<uint64_t>(&c.countedWide.back()));
                if (nullBuffer || bytes % 2 != 0)
                    return false;
            }
            return oracleText(c, conv, text, runtimeConversion, runtimeStarsAsOurs) && fieldsModest;
        }
        case Takes::CountedNarrow: {
            if (percent(r, 5)) {
                c.slots.push_back(0);
                return false;
            }
            std::string text = narrowContent(plain);
            const char* placed = guarded(text, false);
            if (placed == nullptr) {
                c.narrowTexts.push_back(text);
                placed = c.narrowTexts.back().c_str();
            }
            bool nullBuffer = percent(r, 5);
            auto bytes = static_cast<USHORT>(text.size() > 0xFFFF ? 0xFFFF : text.size());
            // With a null buffer the length can still be above zero, so the formatter must check
            // the pointer and not rely on the length.
            c.countedNarrow.push_back(
                {bytes, bytes, nullBuffer ? nullptr : const_cast<PCHAR>(placed)});
            c.slots.push_back(reinterpret_cast<uint64_t>(&c.countedNarrow.back()));
            bool ascii = !nullBuffer && !text.empty();
            for (char byte : text)
                ascii = ascii && byte >= 0x20 && byte < 0x7F;
            // Widening byte by byte is correct here only because the ascii test comes first and
            // stops everything else.
            return ascii && fieldsModest &&
                   oracleText(c, conv, std::wstring(text.begin(), text.end()), runtimeConversion,
                              runtimeStarsAsOurs);
        }
        }
        return false;
    }

    // The runtime has no counted strings or views: it gets the same field with an explicit
    // precision over a terminated copy. Embedded NULs would end the copy early.
    bool oracleText(FormatCase& c, const Conversion& conv, const std::wstring& text,
                    std::wstring* runtimeConversion, bool* runtimeStarsAsOurs)
    {
        if (text.find(L'\0') != std::wstring::npos)
            return false;
        // The explicit precision is the smaller of the requested one and the text length. For
        // hello, %8Z becomes %8.5ls and %.3Z becomes %.3ls.
        uint64_t precision = conv.precisionGiven() ? conv.precision() : UINT64_MAX;
        if (precision > text.size())
            precision = text.size();
        c.wideTexts.push_back(text);
        m_runtimeArgument = reinterpret_cast<uint64_t>(c.wideTexts.back().c_str());
        *runtimeConversion = L"%" + conv.flags + (conv.widthStar ? L"*" : conv.widthText) + L"." +
                       number(precision) + L"ls";
        *runtimeStarsAsOurs = false;
        return true;
    }

    void describe(FormatCase& c)
    {
        std::string d = "format \"" + escaped(c.format.c_str(), c.format.size()) + "\" selector " +
                        std::to_string(c.selector) + " slots";
        // Enough for a space, 16 hexadecimal digits and the terminator.
        char slot[24];
        for (uint64_t value : c.slots) {
            std::snprintf(slot, sizeof slot, " %llx", static_cast<unsigned long long>(value));
            d += slot;
        }
        c.description = d;
    }

    FuzzRandom m_random;
    GuardedBytes m_output;
    std::unique_ptr<GuardedBytes> m_regions[kTextRegions];
    size_t m_nextRegion = 0;
    // Passes the address of the runtime's copy from oracleText to addConversion, which reads it
    // right afterwards; it means nothing when the stars are used as they are.
    uint64_t m_runtimeArgument = 0;
};

// Each call enlarges the vector by four zero slots, which may move its storage. A list obtained
// earlier from the same vector must not be used afterwards, so the callers ask for a new one for
// every formatting call.
va_list argumentsOf(std::vector<uint64_t>& slots)
{
    // Every argument of the module's variable lists takes one 64-bit slot; a va_list of this
    // target is a pointer to the first of them. A few spare slots stay zero.
    slots.resize(slots.size() + 4, 0);
    return reinterpret_cast<va_list>(slots.data());
}

// QEL_E_INSUFFICIENT_BUFFER is left out on purpose: a growable sink has no fixed size to run out
// of.
bool allowedGrowableStatus(QelStatus status)
{
    return status == 0 || status == QEL_E_BAD_LENGTH || status == QEL_E_INVALID_DATA ||
           status == QEL_E_NOT_IMPLEMENTED;
}

// Failures recorded so far in the running test; a loop stops after a few failing cases.
int resultParts()
{
    // The loops compare this number before and after a case to see whether any check inside it
    // failed.
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

std::wstring textOf(const TextSink& sink)
{
    return std::wstring(sink.data, static_cast<size_t>(sink.length));
}

// Formats each case into a growable string first and takes that text and status as the reference.
// The runtime, a fixed buffer, a replaced string, an appended string and two strings that supply
// their own argument are then checked against it. Any difference between these paths is a failure,
// even where no runtime result is available.
void fuzzFormatter(test::FuzzRun& run)
{
    ASSERT_TRUE(run.ready());
    const uint64_t seed = run.seed();
    const uint64_t cases = run.cases();
    FormatterFuzz fuzz(seed);
    test::CaseInFlight watch("formatter", seed, kHangMs);
    std::vector<wchar_t> runtimeBuffer(kRuntimeUnits);
    uint64_t oracleCases = 0;
    uint64_t aliasCases = 0;
    uint64_t failures = 0;
    // Stops after 20 failing cases, so a broken formatter does not flood the log.
    for (uint64_t index = 0; index < cases && failures < 20; ++index) {
        FormatCase c;
        fuzz.build(c);
        // The description has to be set before the first formatting call, so that a hang or fault
        // in it can be traced to this case.
        watch.begin(index, c.description);
        SCOPED_TRACE(watch.description());
        int partsBefore = resultParts();

        WideString grown;
        TextSink growable = grown.sink();
        QelStatus status = formatV(growable, c.format.c_str(), argumentsOf(c.slots), c.selector);
        // On failure this holds whatever the sink contains at that point; the prefix check of the
        // fixed buffer still uses it.
        std::wstring expected = textOf(growable);
        EXPECT_TRUE(allowedGrowableStatus(status)) << std::hex << status;

        if (c.oracle && status == 0) {
            ++oracleCases;
            int n = _vsnwprintf(runtimeBuffer.data(), kRuntimeUnits - 1, c.runtimeFormat.c_str(),
                                argumentsOf(c.runtimeSlots));
            // A negative result means that the text did not fit or could not be formatted, which
            // says nothing about the formatter.
            if (n >= 0) {
                EXPECT_EQ(expected, std::wstring(runtimeBuffer.data(), static_cast<size_t>(n)))
                    << "runtime format \""
                    << escaped(c.runtimeFormat.c_str(), c.runtimeFormat.size()) << "\"";
            }
        }

        // A fixed buffer ending at an inaccessible page: the same text when it fits, else a
        // prefix and QEL_E_INSUFFICIENT_BUFFER.
        FuzzRandom& r = fuzz.random();
        // Half of the capacities run from 1 to two more than the text length, which covers the
        // exact fit of length + 1 as well as sizes just below and above it. The rest are small
        // sizes from 1 to 40.
        size_t capacity = percent(r, 50) ? 1 + r.below(expected.size() + 2) : 1 + r.below(40);
        if (capacity > kOutputUnits)
            capacity = kOutputUnits;
        wchar_t* buffer = test::endingAtGuard<wchar_t>(fuzz.output(), capacity);
        FixedTextSink fixed(buffer, capacity);
        QelStatus fixedStatus = formatV(fixed, c.format.c_str(), argumentsOf(c.slots), c.selector);
        std::wstring fixedText = textOf(fixed);
        if (fixedStatus == QEL_E_INSUFFICIENT_BUFFER) {
            EXPECT_EQ(expected.compare(0, fixedText.size(), fixedText), 0);
            // The terminator needs a unit of its own: a text of 5 units fails with capacity 5 and
            // fits with 6. Running out of room is also accepted when the case failed in the
            // growable sink.
            EXPECT_TRUE(expected.size() >= capacity || status < 0);
        } else {
            EXPECT_EQ(fixedStatus, status);
            EXPECT_EQ(fixedText, expected);
        }

        // The string's own formatting replaces its text, or leaves it on failure.
        if (c.selector == kCodePageAnsi) {
            WideString replaced;
            ASSERT_EQ(replaced.assign(StringView(L"previous")), 0);
            TextSink target = replaced.sink();
            QelStatus replacedStatus =
                formatReplacingV(target, c.format.c_str(), argumentsOf(c.slots));
            EXPECT_EQ(replacedStatus, status);
            EXPECT_EQ(std::wstring(replaced.text(), replaced.length()),
                      replacedStatus == 0 ? expected : std::wstring(L"previous"));
        }

        // Appending after a text, and arguments taken from the output's own text.
        WideString appended;
        ASSERT_EQ(appended.assign(StringView(L"head:")), 0);
        TextSink appendSink = appended.sink();
        QelStatus appendStatus =
            formatV(appendSink, c.format.c_str(), argumentsOf(c.slots), c.selector);
        // A text already in the sink must not influence the status, and on success it must still
        // stand in front of the result.
        EXPECT_EQ(appendStatus, status);
        if (appendStatus == 0) {
            EXPECT_EQ(textOf(appendSink), L"head:" + expected);
        }
        // Here an argument points into the very buffer that is being written. When the string
        // grows, that buffer may be replaced, so the formatter must not keep reading through the
        // old address or see its own output as input.
        if (c.aliasSlot >= 0) {
            ++aliasCases;
            WideString own;
            ASSERT_EQ(own.assign(StringView(c.aliasText.c_str())), 0);
            // Works on a copy, so the slots of the case keep pointing to the separate text.
            std::vector<uint64_t> aliased = c.slots;
            aliased[static_cast<size_t>(c.aliasSlot)] =
                reinterpret_cast<uint64_t>(own.text() + c.aliasOffset);
            TextSink ownSink = own.sink();
            QelStatus ownStatus =
                formatV(ownSink, c.format.c_str(), argumentsOf(aliased), c.selector);
            EXPECT_EQ(ownStatus, status);
            if (ownStatus == 0) {
                EXPECT_EQ(textOf(ownSink), c.aliasText + expected);
            }
            WideString replacedOwn;
            ASSERT_EQ(replacedOwn.assign(StringView(c.aliasText.c_str())), 0);
            // The second string has a buffer of its own, so the slot must be pointed at that one
            // before the call.
            aliased[static_cast<size_t>(c.aliasSlot)] =
                reinterpret_cast<uint64_t>(replacedOwn.text() + c.aliasOffset);
            TextSink replacedSink = replacedOwn.sink();
            // Unlike formatV, this call replaces the text that its argument comes from, so the
            // expected result has no aliasText in front. It takes no selector, which is why only
            // ANSI cases compare the outcome.
            QelStatus replacedOwnStatus =
                formatToSinkV(replacedSink, c.format.c_str(), argumentsOf(aliased));
            if (c.selector == kCodePageAnsi) {
                EXPECT_EQ(replacedOwnStatus, status);
                if (replacedOwnStatus == 0) {
                    EXPECT_EQ(textOf(replacedSink), expected);
                }
            }
        }

        // Checked after every case, so heap damage is reported with the case that caused it and
        // not at some later allocation.
        EXPECT_TRUE(test::heapsValid());
        watch.end();
        if (resultParts() != partsBefore)
            ++failures;
    }
    std::printf("formatter fuzz: %llu cases, %llu against the runtime, %llu with arguments in the "
                "output's own text\n",
                static_cast<unsigned long long>(cases), static_cast<unsigned long long>(oracleCases),
                static_cast<unsigned long long>(aliasCases));
}

TEST(TextFuzz, FormatterAgainstTheRuntimeAndItselfShortPass)
{
    // Fixed numbers make the short pass run the same cases each time, so a failure can be
    // repeated.
    test::FuzzRun run = test::FuzzRun::fixed(1, 3000);
    fuzzFormatter(run);
}

// GoogleTest skips tests with the DISABLED_ prefix unless disabled tests are asked for, which
// keeps the long run out of the normal suite.
TEST(TextFuzz, DISABLED_FormatterAgainstTheRuntimeAndItself)
{
    test::FuzzRun run = test::FuzzRun::fromEnvironment(1, 20000);
    fuzzFormatter(run);
}

// Narrow texts: ANSI and OEM (the process's code pages, multi-byte ones under a matching
// locale), UTF-8 and the other decoders, with malformed and cut-off sequences at the page edge.
std::string narrowBytes(FuzzRandom& r, size_t n)
{
    std::string text;
    while (text.size() < n) {
        uint64_t roll = r.below(100);
        if (roll < 35) {
            text += static_cast<char>(0x20 + r.below(95));
        } else if (roll < 55) {
            // Double-byte lead and trail bytes of the East Asian code pages, sometimes cut off.
            text += static_cast<char>(0x81 + r.below(0x7E));
            // One lead byte in ten gets no trail byte, so whatever is drawn next takes that place.
            if (percent(r, 90))
                text += static_cast<char>(0x40 + r.below(0xBF));
        } else if (roll < 80) {
            // Mixes valid sequences with truncated ones, lone continuation bytes, an overlong NUL,
            // an encoded surrogate (ED A0 80), a value above 0x10FFFF (F4 90 80 80) and bytes that
            // cannot start a character.
            const char* const sequences[] = {"\xC3\xA9",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80",
                                             "\xC3",
                                             "\xE2\x82",
                                             "\xF0\x9F\x98",
                                             "\x80",
                                             "\xBF",
                                             "\xC0\x80",
                                             "\xED\xA0\x80",
                                             "\xF4\x90\x80\x80",
                                             "\xF8\x88\x80\x80",
                                             "\xFE",
                                             "\xFF"};
            text += pick(r, sequences);
        } else if (roll < 90) {
            text += static_cast<char>(r.below(256));
        } else {
            text += '\0';
        }
    }
    // Cuts the last sequence where needed, so that malformed ends meet the inaccessible page
    // directly.
    text.resize(n);
    return text;
}

// Decodes each random text in several ways that must agree: the length query, a growable string
// and fixed arrays of several sizes. Where the system offers the same conversion it is compared
// too. Finally the chunk cut is tried on the same bytes with made-up code-page tables.
void fuzzNarrowDecoding(test::FuzzRun& run)
{
    ASSERT_TRUE(run.ready());
    const uint64_t seed = run.seed();
    const uint64_t cases = run.cases();
    FuzzRandom r(seed);
    test::CaseInFlight watch("narrow decoding", seed, kHangMs);
    // The longest input is 72699 bytes plus a terminator, so every text fits.
    GuardedBytes input(80000);
    GuardedBytes output(80000 * 2 + 64);
    // Indexed by the selector itself, which is valid only up to kCodePageOem; the UTF-8 case is
    // handled separately.
    const UINT codePages[3] = {CP_ACP, CP_ACP, CP_OEMCP};
    uint64_t failures = 0;
    uint64_t compared = 0;
    std::printf("narrow fuzz: ANSI code page %u (%s), OEM %u\n", GetACP(),
                nt::NlsMbCodePageTag ? "multi-byte" : "single-byte", GetOEMCP());
    for (uint64_t index = 0; index < cases && failures < 20; ++index) {
        CodePageSelector selector;
        uint64_t roll = r.below(100);
        // Just over half of the cases use the system code pages, a quarter UTF-8 and most others
        // the selectors 5 to 10. The last 3 percent use selectors that are expected to be refused.
        if (roll < 55)
            selector = static_cast<CodePageSelector>(r.below(3));
        else if (roll < 80)
            selector = kCodePageUtf8;
        else if (roll < 97)
            selector = static_cast<CodePageSelector>(5 + r.below(6));
        else
            selector = percent(r, 50) ? 3 : static_cast<CodePageSelector>(11 + r.below(100));
        // Three cases in a hundred have 32700 to 72699 bytes, so that conversion in chunks is
        // reached; the others have at most 299, mostly below 20.
        size_t n = percent(r, 3) ? 32700 + r.below(40000) : r.below(percent(r, 20) ? 300 : 20);
        std::string bytes = narrowBytes(r, n);
        bool terminated = percent(r, 30);
        if (terminated) {
            // A view that runs to the NUL would otherwise end at the first zero byte, and its
            // length would no longer be n.
            for (char& byte : bytes) {
                if (byte == 0)
                    byte = 'n';
            }
        }
        const char* placed =
            test::atGuard(input, bytes.c_str(), bytes.size() + (terminated ? 1 : 0));
        NarrowView view(placed, terminated ? NarrowView::kToNul : static_cast<int64_t>(n));
        std::string description = "selector " + std::to_string(selector) +
                                  (terminated ? " terminated" : " counted") + " bytes \"" +
                                  escaped(bytes.data(), bytes.size()) + "\"";
        watch.begin(index, description);
        SCOPED_TRACE(watch.description());
        int partsBefore = resultParts();

        size_t units = 0;
        QelStatus lengthStatus = wideLengthOfNarrow(view, selector, &units);
        WideString out;
        ASSERT_EQ(out.assign(StringView(L"previous")), 0);
        TextSink sink = out.sink();
        QelStatus status = narrowToWide(view, selector, sink);
        EXPECT_TRUE(status == 0 || status == QEL_E_INVALID_DATA || status == QEL_E_NOT_IMPLEMENTED)
            << std::hex << status;
        // Measuring and converting must reach the same verdict on the same bytes, whether it is
        // success or an error.
        EXPECT_EQ(status, lengthStatus);
        std::wstring decoded = textOf(sink);
        if (status == 0) {
            EXPECT_EQ(decoded.size(), units);
        } else {
            // A failed conversion must leave the earlier text of the string untouched.
            EXPECT_EQ(decoded, L"previous");
        }

        // The system's own conversion where it is the same contract.
        if (selector <= kCodePageOem || selector == kCodePageUtf8) {
            UINT codePage = selector == kCodePageUtf8 ? CP_UTF8 : codePages[selector];
            // With this flag the system refuses malformed UTF-8 and returns 0, and such texts are
            // not compared. That also leaves out stray continuation bytes, which the library's
            // decoder skips without an error.
            DWORD flags = selector == kCodePageUtf8 ? MB_ERR_INVALID_CHARS : 0;
            int count = static_cast<int>(view.length());
            // A lead byte followed by NUL: the native conversion takes the pair as one unmapped
            // character, the Win32 one keeps the NUL. Not compared.
            bool leadBeforeNul = false;
            for (int i = 0; selector <= kCodePageOem && i + 1 < count; ++i) {
                if (IsDBCSLeadByteEx(codePage, static_cast<BYTE>(view.data()[i]))) {
                    leadBeforeNul = leadBeforeNul || view.data()[i + 1] == 0;
                    // Steps over the trail byte, so that it is not itself taken for a lead byte.
                    ++i;
                }
            }
            // MultiByteToWideChar reports an empty input as an error, so that case is answered
            // here with 0 units; -1 marks a text that is not to be compared.
            int needed = count == 0 ? 0
                         : leadBeforeNul
                             ? -1
                             : MultiByteToWideChar(codePage, flags, view.data(), count, nullptr, 0);
            if (needed > 0 || count == 0) {
                std::wstring system(static_cast<size_t>(needed), L'\0');
                if (needed > 0)
                    MultiByteToWideChar(codePage, flags, view.data(), count, system.data(), needed);
                ++compared;
                EXPECT_EQ(status, 0);
                EXPECT_EQ(decoded, system);
            }
        }
        if (selector == kCodePageUtf16Le || selector == kCodePageUtf16LeToo) {
            size_t length = view.length();
            // UTF-16LE is copied without looking at surrogates, so the only possible error is an
            // odd number of bytes.
            EXPECT_EQ(status, length % 2 == 0 ? 0 : QEL_E_INVALID_DATA);
            if (status == 0) {
                EXPECT_EQ(std::memcmp(decoded.data(), view.data(), length), 0);
            }
        }

        // A fixed array ending at an inaccessible page: exactly the room, one unit less, or
        // something at random.
        size_t choices[4] = {units + 1, units, static_cast<size_t>(r.below(units + 3)), 0};
        for (size_t capacity : choices) {
            // The output region has room for 80000 units; a larger array could not be placed at
            // its end.
            if (capacity > 80000)
                continue;
            wchar_t* array = test::endingAtGuard<wchar_t>(output, capacity);
            size_t produced = 12345;
            QelStatus fixedStatus =
                narrowToWide(capacity == 0 ? nullptr : array, capacity, placed, selector,
                             terminated ? -1 : static_cast<int64_t>(n), &produced);
            // An empty text succeeds for every capacity, even 0 with a null array, so it has to be
            // handled before the rules about room.
            if (view.length() == 0) {
                EXPECT_EQ(fixedStatus, 0) << "capacity " << capacity;
            } else if (status < 0) {
                // Malformed text in a small array breaks two rules at once, and either error may
                // be reported first.
                EXPECT_TRUE(fixedStatus == status || fixedStatus == QEL_E_INSUFFICIENT_BUFFER)
                    << "capacity " << capacity << " status " << std::hex << fixedStatus;
            } else if (capacity > units) {
                EXPECT_EQ(fixedStatus, 0) << "capacity " << capacity;
                EXPECT_EQ(std::wstring(array, produced), decoded) << "capacity " << capacity;
            } else {
                EXPECT_EQ(fixedStatus, QEL_E_INSUFFICIENT_BUFFER) << "capacity " << capacity;
            }
        }

        // The chunk cut of the system conversion, also with tables of other code pages.
        if (n != 0) {
            uint16_t table[13] = {13, 932, 2, 0x3F, 0x30FB, 0x3F, 0x30FB, 0, 0, 0, 0, 0, 0};
            uint16_t kinds[3] = {932, 65001, 1252};
            table[1] = kinds[r.below(3)];
            table[2] = table[1] == 1252 ? 1 : 2;
            auto* ranges = reinterpret_cast<uint8_t*>(&table[7]);
            // The range starts between 0x80 and 0xBF and spans at most 0x3F more, so its end is at
            // most 0xFE: it cannot wrap around and is never empty.
            ranges[0] = static_cast<uint8_t>(0x80 + r.below(0x40));
            ranges[1] = static_cast<uint8_t>(ranges[0] + r.below(0x40));
            size_t cut = narrowChunkLength(placed, n, table);
            EXPECT_LE(cut, n);
            EXPECT_LE(cut, kNarrowChunkBytes);
            // A cut of 0 would leave a loop that converts chunk by chunk stuck at the same place,
            // so even a text made up of lead bytes must yield at least one byte.
            EXPECT_GT(cut, 0u);
        }

        EXPECT_TRUE(test::heapsValid());
        watch.end();
        if (resultParts() != partsBefore)
            ++failures;
    }
    std::printf("narrow fuzz: %llu cases, %llu against the system's conversion\n",
                static_cast<unsigned long long>(cases), static_cast<unsigned long long>(compared));
}

TEST(TextFuzz, NarrowDecodingAtThePageEdgeShortPass)
{
    // The same fixed seed and number of cases on each run, few enough for the normal suite.
    test::FuzzRun run = test::FuzzRun::fixed(1, 3000);
    fuzzNarrowDecoding(run);
}

TEST(TextFuzz, DISABLED_NarrowDecodingAtThePageEdge)
{
    // Seed 1 and 20000 cases are the defaults here; the environment can replace them, for instance
    // to repeat a failing run.
    test::FuzzRun run = test::FuzzRun::fromEnvironment(1, 20000);
    fuzzNarrowDecoding(run);
}

} // namespace
} // namespace qel
