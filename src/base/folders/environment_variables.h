#pragma once
// Variables of the process environment, read and expanded through ntdll. The environment may
// change on any thread at any time; each call sees one state of it.

#include "base/qel_status.h"
#include "base/text/string_view.h"
#include "base/text/text_sink.h"

namespace qel {

// The value of name, handed to out. A variable that is missing or empty gives QEL_I_NOT_PRESENT
// and the empty text; other failures leave out untouched. Names and values are limited to the
// 32767 units a counted string holds (QEL_E_INVALID_ARGUMENT for a longer name).
[[nodiscard]] QelStatus getEnvironmentVariable(StringView name, TextSink& out);

// text with every %name% of a defined variable replaced, handed to out; references to variables
// that are not defined stay as they are. QEL_E_INVALID_ARGUMENT for a text of more than 32767
// units; QEL_E_INSUFFICIENT_BUFFER when the result would exceed that.
[[nodiscard]] QelStatus expandEnvironmentStrings(TextSink& out, StringView text);

} // namespace qel
