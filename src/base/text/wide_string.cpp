#include "base/text/wide_string.h"

namespace qel::text_detail {

wchar_t* emptyBuffer()
{
    // Producers only ever store a terminator here.
    static wchar_t buffer[1] = {0};
    buffer[0] = 0;
    return buffer;
}

} // namespace qel::text_detail
