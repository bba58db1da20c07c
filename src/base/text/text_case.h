#pragma once
// Case handling with the system's upper-case table (the mapping of RtlUpcaseUnicodeChar).

#include "base/qel_status.h"
#include "base/text/string_view.h"
#include "base/text/text_sink.h"

namespace qel {

// One unit upper-cased: a-z directly, units above 'z' through the system's table.
wchar_t upcaseUnit(wchar_t unit);

// Writes the upper-cased text to out; text may be out's own text.
[[nodiscard]] QelStatus upcase(StringView text, TextSink& out);

// -1, 0 or 1 comparing upper-cased units; on a common prefix the longer text is greater.
int compareNoCase(StringView a, StringView b);

} // namespace qel
