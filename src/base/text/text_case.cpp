/*
 * Upper-cases wide units one at a time and builds text conversion and comparison on that.
 * upcaseUnit settles units up to 'z' by arithmetic and looks up the rest in a table found through
 * the PEB, or asks RtlUpcaseUnicodeChar when there is none. One unit maps to one unit, so upcase
 * can size its result from the input length.
 */
#include "base/text/text_case.h"

#include "base/text/wide_string.h"
#include "nt/nt_teb.h"
#include "nt/nt_text.h"

namespace qel {

namespace {

const USHORT* upperCaseTable()
{
    BYTE* peb = nt::currentPeb();
    if (peb == nullptr)
        return nullptr;
    const USHORT* table =
        *reinterpret_cast<const USHORT* const*>(peb + nt::kPebUnicodeCaseTableDataOffset);
    return table == nullptr ? nullptr : table + nt::kCaseTableUpperOffsetWords;
}

} // namespace

wchar_t upcaseUnit(wchar_t unit)
{
    if (unit < L'a')
        return unit;
    if (unit <= L'z')
        return static_cast<wchar_t>(unit - 32);
    const USHORT* table = upperCaseTable();
    if (table == nullptr)
        return nt::RtlUpcaseUnicodeChar(unit);
    // 8:4:4 table of deltas.
    USHORT u = static_cast<USHORT>(unit);
    // The high byte, the next four bits and the low four bits index one level each: 0x00E9 uses
    // 0x00, 0xE and 9. The sum is cut to 16 bits, so a delta of 0xFFE0 subtracts 32.
    USHORT level2 = table[u >> 8];
    USHORT level3 = table[level2 + ((u >> 4) & 0x0F)];
    return static_cast<wchar_t>(static_cast<USHORT>(u + table[level3 + (u & 0x0F)]));
}

QelStatus upcase(StringView text, TextSink& out)
{
    size_t n = text.length();
    WideString result;
    QelStatus status = result.setLength(static_cast<int64_t>(n));
    if (status < 0)
        return status;
    const wchar_t* source = text.data();
    wchar_t* target = result.data();
    for (size_t i = 0; i < n; ++i)
        target[i] = upcaseUnit(source[i]);
    TextSink resultSink = result.sink();
    return sinkTransfer(out, resultSink);
}

int compareNoCase(StringView a, StringView b)
{
    size_t na = a.length();
    size_t nb = b.length();
    const wchar_t* pa = a.data();
    const wchar_t* pb = b.data();
    size_t common = na < nb ? na : nb;
    for (size_t i = 0; i < common; ++i) {
        if (pa[i] == pb[i])
            continue;
        // Units that differ only in case, such as 'a' and 'A', pass both tests and the loop goes
        // on.
        wchar_t ua = upcaseUnit(pa[i]);
        wchar_t ub = upcaseUnit(pb[i]);
        if (ua > ub)
            return 1;
        if (ua < ub)
            return -1;
    }
    if (na == nb)
        return 0;
    return na > nb ? 1 : -1;
}

} // namespace qel
