#pragma once
// Well-known SIDs by number, the classification of a SID into that table, and the SID's text
// form. Every SID is held in a 68-byte field (room for 15 sub-authorities).

#include "base/qel_status.h"
#include "base/text/text_sink.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace qel {

// Numbers of the well-known SID table; 21, 50 to 60 and above 64 are not defined.
using WellKnownSid = int32_t;

constexpr WellKnownSid kSidNone = -1;
constexpr WellKnownSid kSidLocalSystem = 22;    // S-1-5-18
constexpr WellKnownSid kSidRestricted = 18;     // S-1-5-12
constexpr WellKnownSid kSidAdministrators = 26; // S-1-5-32-544
constexpr WellKnownSid kSidOther = 61;          // any SID outside the table
constexpr WellKnownSid kSidTokenUser = 62;      // user of the current process's token
constexpr WellKnownSid kSidTokenOwner = 63;     // owner of the current process's token
constexpr WellKnownSid kSidThreadUser = 64;     // user of the current thread's token

constexpr size_t kSidBytes = 68;

struct SidBuffer
{
    alignas(4) uint8_t bytes[kSidBytes];

    PSID sid() { return bytes; }
    PSID sid() const { return const_cast<uint8_t*>(bytes); }
};

// Copies a valid SID into out; QEL_E_INVALID_ARGUMENT for an invalid or oversized one.
[[nodiscard]] QelStatus copySid(SidBuffer& out, PSID sid);

// Builds the SID of a table number; 62 to 64 are read from the process or thread token (a
// thread without a token gives the mapped no-token status). Undefined numbers:
// QEL_E_NOT_IMPLEMENTED.
[[nodiscard]] QelStatus sidFromWellKnown(WellKnownSid number, SidBuffer& out);

// The table number of sid: its own number for the SIDs of the fixed table that have one,
// 62 or 63 when it is the process token's user or owner, else 61.
[[nodiscard]] QelStatus classifySid(WellKnownSid& out, PSID sid);

// Longest text form: "S-", the revision, an authority of up to 14 characters and 15
// sub-authorities of up to 11 characters each.
constexpr size_t kSidTextCapacity = 192;

// Writes the text form of sid ("S-1-5-32-544") NUL-terminated into text, which must hold
// kSidTextCapacity units; length receives the units without the terminator.
[[nodiscard]] QelStatus formatSid(PSID sid, wchar_t* text, size_t& length);

// The text form of sid into output ("S-1-5-32-544"): revision, authority (decimal below 2^32,
// else "0x" and twelve hexadecimal digits) and each sub-authority in decimal.
[[nodiscard]] QelStatus sidToString(PSID sid, TextSink& output);

} // namespace qel
