#pragma once
// Process environment exports of ntdll. A null environment means the process's current one.
// Lengths in the counted strings are in bytes.

#include "nt/nt_base.h"

namespace qel::nt {

constexpr NtStatus kStatusVariableNotFound = static_cast<NtStatus>(0xC0000100);

extern "C" {
// Copies the value of name into value (terminated when there is room). STATUS_BUFFER_TOO_SMALL
// leaves the needed byte count, without the terminator, in value->Length.
NtStatus NTAPI RtlQueryEnvironmentVariable_U(PWSTR environment, UnicodeString* name,
                                             UnicodeString* value);
// Replaces every %name% of a defined variable in source. returnedBytes receives the bytes of the
// result with its terminator, also when the destination is too small (STATUS_BUFFER_TOO_SMALL).
NtStatus NTAPI RtlExpandEnvironmentStrings_U(PWSTR environment, UnicodeString* source,
                                             UnicodeString* destination, PULONG returnedBytes);
// Sets (value non-null) or removes (value null) a variable; environment null: the process's.
NtStatus NTAPI RtlSetEnvironmentVariable(PWSTR* environment, UnicodeString* name,
                                         UnicodeString* value);
}

} // namespace qel::nt
