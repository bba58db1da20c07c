#include "base/text/wide_string.h"

namespace qel::text_detail {

wchar_t* emptyBuffer()
{
    // Nothing stores into it: a sink over an empty string is resized before anything is written,
    // and resizing to 0 writes no terminator where there is no storage.
    static wchar_t buffer[1] = {0};
    return buffer;
}

} // namespace qel::text_detail
