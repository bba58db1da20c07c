#pragma once
// The build identity carried by every log record: fixed when the module is built, taken from the
// source checkout (build number = commits up to HEAD, revision = HEAD's id). Outside a checkout
// the build number is 1 and the revision forty zeros.

#include <cstdint>

namespace qel {

// A positive build number.
int32_t buildNumber();
// 40 lower-case hexadecimal digits, NUL-terminated; static storage.
const wchar_t* sourceRevisionText();
// The value of the revision's first seven hexadecimal digits (28 bits).
int32_t sourceRevisionNumber();

} // namespace qel
