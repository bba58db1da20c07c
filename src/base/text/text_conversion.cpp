#include "base/text/text_conversion.h"

#include "nt/nt_teb.h"
#include "nt/nt_text.h"

#include <cstring>

namespace qel {

namespace {

bool isMultiByte(bool oem)
{
    return (oem ? nt::NlsMbOemCodePageTag : nt::NlsMbCodePageTag) != 0;
}

const uint16_t* codePageTable(bool oem)
{
    BYTE* peb = nt::currentPeb();
    if (peb == nullptr)
        return nullptr;
    return *reinterpret_cast<const uint16_t* const*>(
        peb + (oem ? nt::kPebOemCodePageDataOffset : nt::kPebAnsiCodePageDataOffset));
}

// The table header holds inclusive pairs of first and last lead byte, ended by a zero. With the
// pairs 0x81-0x9F and 0xE0-0xFC, 0x85 is a lead byte and 0xA5 is not.
bool isLeadByte(const uint16_t* table, uint8_t byte)
{
    const uint8_t* ranges =
        reinterpret_cast<const uint8_t*>(table) + nt::kCodePageHeaderLeadBytesOffset;
    for (size_t i = 0; i + 1 < nt::kCodePageMaxLeadBytes; i += 2) {
        if (ranges[i] == 0)
            break;
        if (byte >= ranges[i] && byte <= ranges[i + 1])
            return true;
    }
    return false;
}

// Code page 65001 is UTF-8, whose sequences are not described by lead-byte pairs, so it is kept
// out although its characters can take several bytes.
bool isDoubleByteTable(const uint16_t* table)
{
    return table != nullptr && table[nt::kCodePageHeaderCodePage] != 65001 &&
           table[nt::kCodePageHeaderMaxCharSize] >= 2;
}

// Whether the last byte of text[0, n) is a lead byte without its trail byte.
bool endsInLoneLeadByte(const char* text, size_t n, const uint16_t* table)
{
    // The walk has to begin at a character boundary, because a trail byte can have the value of a
    // lead byte. A lone lead byte at the end makes the step of 2 overshoot: after two single bytes
    // and a lead byte, i ends at 4 with n = 3.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    size_t i = 0;
    while (i < n)
        i += isLeadByte(table, p[i]) ? 2 : 1;
    return i > n;
}

void setAnsi(nt::AnsiString* s, const char* text, size_t bytes)
{
    s->Length = static_cast<USHORT>(bytes);
    s->MaximumLength = static_cast<USHORT>(bytes);
    s->Buffer = const_cast<PCHAR>(text);
}

// Output of the own decoders: units are counted always and stored while they fit.
struct UnitWriter
{
    wchar_t* out;
    size_t capacity;
    size_t count = 0;

    void put(uint32_t codePoint)
    {
        if (codePoint <= 0xFFFF) {
            unit(static_cast<wchar_t>(codePoint));
        } else {
            // Example: U+1F600 becomes 0xF600 here; its upper ten bits 0x3D give 0xD83D and its
            // lower ten bits 0x200 give 0xDE00.
            codePoint -= 0x10000;
            unit(static_cast<wchar_t>(0xD800 + ((codePoint >> 10) & 0x3FF)));
            unit(static_cast<wchar_t>(0xDC00 + (codePoint & 0x3FF)));
        }
    }
    void unit(wchar_t u)
    {
        if (out != nullptr && count < capacity)
            out[count] = u;
        ++count;
    }
};

// Decodes sequence by sequence, dropping stray continuation bytes without output, and refuses
// truncated and overlong forms and leads that announce more than three further bytes. For E2 82 AC
// the mask stops at 0x10, so value starts as 2, becomes 0x82 and ends as 0x20AC.
QelStatus decodeUtf8(const uint8_t* p, size_t n, UnitWriter& w)
{
    static const uint32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
    size_t i = 0;
    while (i < n) {
        uint8_t lead = p[i++];
        if (lead < 0x80) {
            w.put(lead);
            continue;
        }
        if ((lead & 0xC0) == 0x80)
            continue;
        size_t more = 0;
        uint8_t mask = 0x40;
        while ((lead & mask) != 0 && more < 4) {
            ++more;
            mask >>= 1;
        }
        if (more > 3)
            return QEL_E_INVALID_DATA;
        uint32_t value = lead & (mask - 1);
        if (n - i < more)
            return QEL_E_INVALID_DATA;
        for (size_t k = 0; k < more; ++k) {
            uint8_t next = p[i++];
            if ((next & 0xC0) != 0x80)
                return QEL_E_INVALID_DATA;
            value = value << 6 | (next & 0x3F);
        }
        // A value below the minimum for its byte count is an overlong form: C0 80 yields 0, less
        // than 0x80.
        if (value < kMinimum[more])
            return QEL_E_INVALID_DATA;
        w.put(value);
    }
    return 0;
}

QelStatus decodeUtf16Be(const uint8_t* p, size_t n, UnitWriter& w)
{
    if (n % 2 != 0)
        return QEL_E_INVALID_DATA;
    for (size_t i = 0; i < n; i += 2) {
        uint32_t u = static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
        if (u < 0xD800 || u > 0xDFFF) {
            w.put(u);
            continue;
        }
        // A low surrogate first, or a high one with no unit after it, is malformed. n is even, so
        // once i + 2 is inside the text i + 3 is as well.
        if (u >= 0xDC00 || i + 2 >= n)
            return QEL_E_INVALID_DATA;
        uint32_t low = static_cast<uint32_t>(p[i + 2]) << 8 | p[i + 3];
        if (low < 0xDC00 || low > 0xDFFF)
            return QEL_E_INVALID_DATA;
        // D8 3D DE 00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra step of 2 then passes
        // the low surrogate.
        w.put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
    }
    return 0;
}

QelStatus decodeUtf32(const uint8_t* p, size_t n, bool bigEndian, UnitWriter& w)
{
    if (n % 4 != 0)
        return QEL_E_INVALID_DATA;
    for (size_t i = 0; i < n; i += 4) {
        uint32_t v =
            bigEndian
                ? (static_cast<uint32_t>(p[i]) << 24 | p[i + 1] << 16 | p[i + 2] << 8 | p[i + 3])
                : (static_cast<uint32_t>(p[i + 3]) << 24 | p[i + 2] << 16 | p[i + 1] << 8 | p[i]);
        w.put(v);
    }
    return 0;
}

// The own decoders: with out null only counts. QEL_E_INSUFFICIENT_BUFFER when capacity (units)
// is too small for the result.
QelStatus decodeOwn(const uint8_t* p, size_t n, CodePageSelector selector, wchar_t* out,
                    size_t capacity, size_t* units)
{
    UnitWriter w{out, capacity};
    QelStatus status;
    switch (selector) {
    case kCodePageUtf8:
        status = decodeUtf8(p, n, w);
        break;
    case kCodePageUtf16Le:
    case kCodePageUtf16LeToo:
        // The bytes already have the layout of wchar_t on Windows, so they are copied whole and
        // the count is set by hand: 6 bytes are 3 units.
        if (n % 2 != 0)
            return QEL_E_INVALID_DATA;
        if (out != nullptr && capacity * 2 < n)
            return QEL_E_INSUFFICIENT_BUFFER;
        if (out != nullptr)
            std::memcpy(out, p, n);
        w.count = n / 2;
        status = 0;
        break;
    case kCodePageUtf32Le:
    case kCodePageUtf32LeToo:
        status = decodeUtf32(p, n, false, w);
        break;
    case kCodePageUtf16Be:
        status = decodeUtf16Be(p, n, w);
        break;
    case kCodePageUtf32Be:
        status = decodeUtf32(p, n, true, w);
        break;
    default:
        return QEL_E_NOT_IMPLEMENTED;
    }
    if (status < 0)
        return status;
    // The writer keeps counting after it stops storing, so a result that is too long shows up here
    // once the decoding is done.
    if (out != nullptr && w.count > capacity)
        return QEL_E_INSUFFICIENT_BUFFER;
    *units = w.count;
    return 0;
}

bool isSystemSelector(CodePageSelector selector)
{
    return selector <= kCodePageOem;
}

} // namespace

namespace {

// The limit is tested before the byte is read, so an unterminated text of limit bytes is not
// overrun.
size_t boundedLength(const uint8_t* p, size_t limit)
{
    size_t n = 0;
    while (n < limit && p[n] != 0)
        ++n;
    return n;
}

// UTF-8 sequences: a four-byte one gives two units, a stray continuation byte none.
size_t utf8LengthWithin(const uint8_t* p, size_t units)
{
    size_t i = 0;
    size_t produced = 0;
    // Testing produced before p[i] means no byte is read after the last wanted unit. With units =
    // 2, 'a' followed by E2 82 AC gives 4 bytes.
    while (produced < units && p[i] != 0) {
        uint8_t lead = p[i];
        size_t length = (lead & 0xE0) == 0xC0   ? 2
                        : (lead & 0xF0) == 0xE0 ? 3
                        : (lead & 0xF8) == 0xF0 ? 4
                                                : 1;
        produced += (lead & 0xC0) == 0x80 ? 0 : length == 4 ? 2 : 1;
        size_t k = 1;
        // A sequence broken off by the terminator ends there, so i never steps over the NUL.
        while (k < length && p[i + k] != 0)
            ++k;
        i += k;
    }
    return i;
}

size_t doubleByteLengthWithin(const uint8_t* p, size_t units, const uint16_t* table)
{
    size_t i = 0;
    // A lead byte right before the NUL counts as one byte, so the walk stops at the terminator.
    for (size_t produced = 0; produced < units && p[i] != 0; ++produced)
        i += isLeadByte(table, p[i]) && p[i + 1] != 0 ? 2 : 1;
    return i;
}

} // namespace

size_t narrowLengthWithin(const char* text, size_t units, CodePageSelector selector)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    if (isSystemSelector(selector)) {
        bool oem = selector == kCodePageOem;
        const uint16_t* table = isMultiByte(oem) ? codePageTable(oem) : nullptr;
        if (table != nullptr && table[nt::kCodePageHeaderCodePage] == 65001)
            return utf8LengthWithin(p, units);
        if (isDoubleByteTable(table))
            return doubleByteLengthWithin(p, units, table);
        return boundedLength(p, units);
    }
    switch (selector) {
    case kCodePageUtf8:
        return utf8LengthWithin(p, units);
    case kCodePageUtf16Le:
    case kCodePageUtf16LeToo:
    case kCodePageUtf16Be:
        // Saturating keeps a huge units value from wrapping to a small byte limit.
        return boundedLength(p, units > SIZE_MAX / 2 ? SIZE_MAX : units * 2);
    case kCodePageUtf32Le:
    case kCodePageUtf32LeToo:
    case kCodePageUtf32Be:
        return boundedLength(p, units > SIZE_MAX / 4 ? SIZE_MAX : units * 4);
    default:
        return boundedLength(p, units);
    }
}

size_t narrowChunkLength(const char* text, size_t available, const uint16_t* codePageTable)
{
    if (available <= kNarrowChunkBytes)
        return available;
    size_t n = kNarrowChunkBytes;
    if (codePageTable == nullptr)
        return n;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    if (codePageTable[nt::kCodePageHeaderCodePage] == 65001) {
        // Cut before the lead byte of a sequence that the cut would split.
        size_t cut = n;
        while (cut > 0 && (p[cut] & 0xC0) == 0x80)
            --cut;
        // When no boundary is found after the first byte the full chunk is used, since a chunk of
        // 0 would keep the callers' loops from advancing.
        return cut > 0 ? cut : n;
    }
    if (codePageTable[nt::kCodePageHeaderMaxCharSize] < 2)
        return n;
    // A lead byte in the last position: its trail byte would open the next chunk.
    return endsInLoneLeadByte(text, n, codePageTable) ? n - 1 : n;
}

size_t narrowChunkLength(const char* text, size_t available, bool oem)
{
    if (available <= kNarrowChunkBytes || !isMultiByte(oem))
        return available <= kNarrowChunkBytes ? available : kNarrowChunkBytes;
    return narrowChunkLength(text, available, codePageTable(oem));
}

QelStatus wideLengthOfNarrow(NarrowView text, CodePageSelector selector, size_t* units)
{
    size_t n = text.length();
    if (n == 0) {
        *units = 0;
        return 0;
    }
    const char* p = text.data();
    if (isSystemSelector(selector)) {
        bool oem = selector == kCodePageOem;
        bool multiByte = isMultiByte(oem);
        size_t total = 0;
        for (size_t done = 0; done < n;) {
            size_t chunk = narrowChunkLength(p + done, n - done, oem);
            size_t bytes;
            if (multiByte) {
                nt::AnsiString s;
                setAnsi(&s, p + done, chunk);
                bytes =
                    oem ? nt::RtlxOemStringToUnicodeSize(&s) : nt::RtlxAnsiStringToUnicodeSize(&s);
            } else {
                // A byte gives one unit on a single-byte code page; the 2 added stand for the
                // terminator, as in the Rtl sizes. A chunk of 5 is 12 bytes, which the sum below
                // turns back into 5 units.
                bytes = chunk * 2 + 2;
            }
            total += bytes / 2 - 1;
            done += chunk;
        }
        *units = total;
        return 0;
    }
    return decodeOwn(reinterpret_cast<const uint8_t*>(p), n, selector, nullptr, 0, units);
}

QelStatus narrowToWide(NarrowView text, CodePageSelector selector, TextSink& out)
{
    size_t n = text.length();
    if (n == 0)
        return out.resize(0);
    if (!isSystemSelector(selector) && selector != kCodePageUtf8 && selector != kCodePageUtf16Le &&
        selector != kCodePageUtf16LeToo && selector != kCodePageUtf32Le &&
        selector != kCodePageUtf32LeToo && selector != kCodePageUtf16Be &&
        selector != kCodePageUtf32Be)
        return QEL_E_NOT_IMPLEMENTED;

    size_t room;
    uint32_t kind = kSinkKindGrowable;
    int64_t hint = 0;
    if (out.ops->version > 1 && out.ops->describe != nullptr)
        hint = out.ops->describe(&kind, out.context);
    if (kind == kSinkKindFixed) {
        if (hint < 0)
            return QEL_E_INSUFFICIENT_BUFFER;
        room = static_cast<size_t>(hint);
    } else {
        QelStatus status = wideLengthOfNarrow(text, selector, &room);
        if (status < 0)
            return status;
    }
    QelStatus status = out.resize(static_cast<int64_t>(room));
    if (status < 0)
        return status;

    const char* p = text.data();
    if (isSystemSelector(selector)) {
        bool oem = selector == kCodePageOem;
        size_t produced = 0;
        for (size_t done = 0; done < n;) {
            size_t chunk = narrowChunkLength(p + done, n - done, oem);
            nt::AnsiString source;
            setAnsi(&source, p + done, chunk);
            size_t roomBytes = (room - produced + 1) * sizeof(wchar_t);
            nt::UnicodeString destination;
            destination.Length = 0;
            destination.MaximumLength =
                static_cast<USHORT>(roomBytes > 0xFFFF ? 0xFFFF : roomBytes);
            destination.Buffer = out.data + produced;
            nt::NtStatus nts = oem ? nt::RtlOemStringToUnicodeString(&destination, &source, FALSE)
                                   : nt::RtlAnsiStringToUnicodeString(&destination, &source, FALSE);
            if (!nt::ntSuccess(nts) || nts == nt::kStatusBufferOverflow) {
                (void)out.resize(0);
                if (nts == nt::kStatusBufferOverflow)
                    return QEL_E_INSUFFICIENT_BUFFER;
                return statusFromNtStatus(nts);
            }
            produced += destination.Length / sizeof(wchar_t);
            done += chunk;
            // A lead byte with nothing after it (chunks are never cut inside a character, so
            // only at the end of the text): the native conversion makes it U+0000, a NUL inside
            // the text; it stands for the code page's default character instead.
            if (done == n && produced != 0 && out.data[produced - 1] == 0 && isMultiByte(oem)) {
                const uint16_t* table = codePageTable(oem);
                if (isDoubleByteTable(table) && endsInLoneLeadByte(source.Buffer, chunk, table))
                    out.data[produced - 1] =
                        static_cast<wchar_t>(table[nt::kCodePageHeaderUnicodeDefaultChar]);
            }
        }
        return out.resize(static_cast<int64_t>(produced));
    }

    size_t units = 0;
    status = decodeOwn(reinterpret_cast<const uint8_t*>(p), n, selector, out.data, room, &units);
    if (status < 0) {
        (void)out.resize(0);
        return status;
    }
    return out.resize(static_cast<int64_t>(units));
}

QelStatus narrowToWide(wchar_t* array, size_t capacity, const char* text, CodePageSelector selector,
                       int64_t length, size_t* unitsOut)
{
    static wchar_t emptyArray[1];
    // An array without space for a terminator is swapped for a static one, so that an empty text
    // still succeeds and sets *unitsOut to 0.
    if (capacity == 0) {
        emptyArray[0] = 0;
        array = emptyArray;
        capacity = 1;
        // Only an empty input fits: nothing of the caller's is written.
        if (!NarrowView(text, length).empty())
            return QEL_E_INSUFFICIENT_BUFFER;
    }
    FixedTextSink sink(array, capacity, unitsOut);
    return narrowToWide(NarrowView(text, length), selector, sink);
}

} // namespace qel
