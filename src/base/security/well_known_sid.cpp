#include "base/security/well_known_sid.h"

#include "base/native/kernel_handle.h"
#include "nt/nt_security.h"
#include "nt/nt_sync.h"
#include "nt/nt_system.h"

#include <cstring>

namespace qel {
namespace {

struct WellKnownRow
{
    WellKnownSid number;
    uint8_t authority;
    uint8_t subCount;
    // Only the first subCount entries count; the rest are filler and are neither copied nor
    // compared.
    uint32_t sub[2];
};

// Rows ascend by number, with a gap at 21. classifySid stops at the first row numbered 38 or more,
// so a new row has to keep the order.
constexpr WellKnownRow kTable[] = {
    {0, 0, 1, {0, 0}},     {1, 1, 1, {0, 0}},     {2, 2, 1, {0, 0}},     {3, 3, 1, {0, 0}},
    {4, 3, 1, {1, 0}},     {5, 3, 1, {2, 0}},     {6, 3, 1, {3, 0}},     {7, 5, 0, {0, 0}},
    {8, 5, 1, {1, 0}},     {9, 5, 1, {2, 0}},     {10, 5, 1, {3, 0}},    {11, 5, 1, {4, 0}},
    {12, 5, 1, {6, 0}},    {13, 5, 1, {7, 0}},    {14, 5, 1, {8, 0}},    {15, 5, 1, {9, 0}},
    {16, 5, 1, {10, 0}},   {17, 5, 1, {11, 0}},   {18, 5, 1, {12, 0}},   {19, 5, 1, {13, 0}},
    {20, 5, 1, {14, 0}},   {22, 5, 1, {18, 0}},   {23, 5, 1, {19, 0}},   {24, 5, 1, {20, 0}},
    {25, 5, 1, {32, 0}},   {26, 5, 2, {32, 544}}, {27, 5, 2, {32, 545}}, {28, 5, 2, {32, 546}},
    {29, 5, 2, {32, 547}}, {30, 5, 2, {32, 548}}, {31, 5, 2, {32, 549}}, {32, 5, 2, {32, 550}},
    {33, 5, 2, {32, 551}}, {34, 5, 2, {32, 552}}, {35, 5, 2, {32, 554}}, {36, 5, 2, {32, 555}},
    {37, 5, 2, {32, 556}}, {38, 5, 2, {32, 500}}, {39, 5, 2, {32, 501}}, {40, 5, 2, {32, 502}},
    {41, 5, 2, {32, 512}}, {42, 5, 2, {32, 513}}, {43, 5, 2, {32, 514}}, {44, 5, 2, {32, 515}},
    {45, 5, 2, {32, 516}}, {46, 5, 2, {32, 517}}, {47, 5, 2, {32, 518}}, {48, 5, 2, {32, 519}},
    {49, 5, 2, {32, 520}},
};

const WellKnownRow* findRow(WellKnownSid number)
{
    for (const WellKnownRow& row : kTable) {
        if (row.number == number)
            return &row;
    }
    return nullptr;
}

// SID byte layout: revision, sub-authority count, 6 authority bytes (big-endian), then the
// sub-authorities as little-endian 32-bit words.
uint32_t subAuthority(const uint8_t* sid, size_t index)
{
    uint32_t value;
    // Copied rather than read through a cast pointer, so the SID needs no particular alignment.
    // The caller keeps index below the SID's own count.
    std::memcpy(&value, sid + 8 + index * 4, 4);
    return value;
}

QelStatus tokenSid(bool thread, nt::TokenInformationClass informationClass, SidBuffer& out)
{
    KernelHandle token;
    nt::NtStatus status =
        thread ? nt::ZwOpenThreadToken(nt::currentThread(), nt::kTokenQuery | nt::kReadControl,
                                       TRUE, token.out())
               : nt::ZwOpenProcessToken(nt::currentProcess(), nt::kTokenQuery | nt::kReadControl,
                                        token.out());
    if (status < 0)
        return statusFromNtStatus(status);
    // TOKEN_USER and TOKEN_OWNER both start with the SID pointer, followed by the SID itself.
    alignas(8) uint8_t buffer[94];
    ULONG returned = 0;
    status = nt::ZwQueryInformationToken(token.get(), informationClass, buffer, sizeof(buffer),
                                         &returned);
    if (status < 0)
        return statusFromNtStatus(status);
    PSID sid;
    std::memcpy(&sid, buffer, sizeof(sid));
    return copySid(out, sid);
}

bool equalsTokenSid(PSID sid, nt::TokenInformationClass informationClass)
{
    SidBuffer tokenValue;
    // A token that can't be read counts as "not equal", so classifySid moves on to its next choice
    // instead of failing.
    if (tokenSid(false, informationClass, tokenValue) < 0)
        return false;
    return nt::RtlEqualSid(sid, tokenValue.sid()) != 0;
}

wchar_t* appendDecimal(wchar_t* out, uint64_t value)
{
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
    wchar_t digits[20];
    int count = 0;
    // The body runs once even for 0, which gives "0". Digits come out lowest first and are written
    // back in reverse; no terminator is added.
    do {
        digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

} // namespace

QelStatus copySid(SidBuffer& out, PSID sid)
{
    if (sid == nullptr || !nt::RtlValidSid(sid))
        return QEL_E_INVALID_ARGUMENT;
    ULONG length = nt::RtlLengthSid(sid);
    // A SID takes 8 + 4 * count bytes, so 15 sub-authorities fill the 68 bytes exactly.
    if (length > kSidBytes)
        return QEL_E_INVALID_ARGUMENT;
    std::memcpy(out.bytes, sid, length);
    return 0;
}

QelStatus sidFromWellKnown(WellKnownSid number, SidBuffer& out)
{
    if (number == kSidTokenUser)
        return tokenSid(false, nt::TokenUser, out);
    if (number == kSidTokenOwner)
        return tokenSid(false, nt::TokenOwner, out);
    if (number == kSidThreadUser)
        return tokenSid(true, nt::TokenUser, out);
    const WellKnownRow* row = findRow(number);
    if (row == nullptr)
        return QEL_E_NOT_IMPLEMENTED;
    // Clears authority bytes 2 to 6 and the unused tail. Number 26 becomes 01 02, 00 00 00 00 00
    // 05, 20 00 00 00, 20 02 00 00, which is S-1-5-32-544.
    std::memset(out.bytes, 0, kSidBytes);
    out.bytes[0] = 1;
    out.bytes[1] = row->subCount;
    out.bytes[7] = row->authority;
    std::memcpy(out.bytes + 8, row->sub, row->subCount * 4u);
    return 0;
}

QelStatus classifySid(WellKnownSid& out, PSID sid)
{
    if (sid == nullptr || !nt::RtlValidSid(sid))
        return QEL_E_INVALID_ARGUMENT;
    const uint8_t* bytes = static_cast<const uint8_t*>(sid);
    uint8_t count = bytes[1];
    // The whole authority decides: a large authority whose last byte happens to match a
    // well-known one is not that SID.
    bool smallAuthority =
        bytes[2] == 0 && bytes[3] == 0 && bytes[4] == 0 && bytes[5] == 0 && bytes[6] == 0;
    // Authority 0 gives number 0 whatever the sub-authorities are.
    if (smallAuthority && bytes[7] == 0) {
        out = 0;
        return 0;
    }
    // Rows hold at most two sub-authorities, so this bound also keeps the index into row.sub in
    // range.
    if (smallAuthority && count <= 2) {
        for (const WellKnownRow& row : kTable) {
            if (row.number >= 38)
                break;
            if (row.authority != bytes[7] || row.subCount != count)
                continue;
            bool match = true;
            for (uint8_t i = 0; i < count; ++i)
                match = match && subAuthority(bytes, i) == row.sub[i];
            // With a count of 0 the loop compares nothing, so a bare S-1-5 matches row 7.
            if (match) {
                out = row.number;
                return 0;
            }
        }
    }
    // The user is tried first: when user and owner are the same SID, the answer is 62.
    if (equalsTokenSid(sid, nt::TokenUser))
        out = kSidTokenUser;
    else if (equalsTokenSid(sid, nt::TokenOwner))
        out = kSidTokenOwner;
    else
        out = kSidOther;
    return 0;
}

QelStatus formatSid(PSID sid, wchar_t* text, size_t& length)
{
    if (sid == nullptr || !nt::RtlValidSid(sid))
        return QEL_E_INVALID_ARGUMENT;
    const uint8_t* bytes = static_cast<const uint8_t*>(sid);
    wchar_t* out = text;
    *out++ = L'S';
    *out++ = L'-';
    out = appendDecimal(out, bytes[0]);
    *out++ = L'-';
    uint64_t authority = 0;
    // The authority is big-endian: bytes 0, 0, 0, 0, 0, 5 give 5.
    for (int i = 2; i < 8; ++i)
        authority = authority << 8 | bytes[i];
    // The system writes authorities of 2^32 and above as twelve hexadecimal digits.
    if (authority >> 32 != 0) {
        static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
        *out++ = L'0';
        *out++ = L'x';
        // Starts at bit 44 because the authority has 48 bits, twelve digits of four bits each;
        // leading zeros are kept.
        for (int shift = 44; shift >= 0; shift -= 4)
            *out++ = kHex[(authority >> shift) & 0xF];
    } else {
        out = appendDecimal(out, authority);
    }
    for (uint8_t i = 0; i < bytes[1]; ++i) {
        *out++ = L'-';
        out = appendDecimal(out, subAuthority(bytes, i));
    }
    *out = 0;
    length = static_cast<size_t>(out - text);
    return 0;
}

QelStatus sidToString(PSID sid, TextSink& output)
{
    wchar_t text[kSidTextCapacity];
    size_t length = 0;
    // On failure the output has not been touched yet.
    QelStatus status = formatSid(sid, text, length);
    if (status < 0)
        return status;
    return sinkAssign(output, StringView(text, static_cast<int64_t>(length)));
}

} // namespace qel
