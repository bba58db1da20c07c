/*
 * Turns the generated revision and build number into compile-time constants, so a malformed value
 * stops the build and the three accessors only hand out constants.
 */
#include "log/build_identity.h"

// Generated into the build tree at every build (see cmake/build_identity.cmake).
#include "qel_build_identity.h"

namespace qel {
namespace {

constexpr wchar_t kRevisionText[] = QEL_SOURCE_REVISION;
// 41 counts the terminator: forty digits and the NUL.
static_assert(sizeof(kRevisionText) / sizeof(wchar_t) == 41, "revision must have 40 digits");
static_assert(QEL_BUILD_NUMBER > 0, "build number must be positive");

constexpr int32_t hexDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10 : -1;
}

// Seven digits reach at most 0xFFFFFFF, so the int32_t can't overflow or turn negative; "00000ff"
// gives 255.
constexpr int32_t revisionPrefix()
{
    int32_t value = 0;
    for (int i = 0; i < 7; ++i)
        value = value * 16 + hexDigit(kRevisionText[i]);
    return value;
}

constexpr bool isLowerHex()
{
    for (int i = 0; i < 40; ++i) {
        if (hexDigit(kRevisionText[i]) < 0)
            return false;
    }
    return true;
}
// Without this check, hexDigit's -1 would silently distort revisionPrefix's sum.
static_assert(isLowerHex(), "revision must be lower-case hexadecimal");

constexpr int32_t kRevisionNumber = revisionPrefix();

} // namespace

int32_t buildNumber()
{
    return QEL_BUILD_NUMBER;
}
const wchar_t* sourceRevisionText()
{
    return kRevisionText;
}
int32_t sourceRevisionNumber()
{
    return kRevisionNumber;
}

} // namespace qel
