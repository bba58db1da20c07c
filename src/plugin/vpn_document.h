#pragma once
// The text of what the state provider tells the dashboard: the program path taken from the
// product's "ExePath" value, and the installed document that carries it. Registry text is
// hostile: whatever it holds, the document is valid JSON.

#include "base/qel_status.h"
#include "base/text/string_view.h"
#include "base/text/wide_string.h"

namespace qel {

// The document; "%d" the version (0), "%s" the path escaped for JSON, "%d" the state (100).
extern const wchar_t kDocumentTemplate[];
constexpr int32_t kDocumentVersion = 0;
constexpr int32_t kInstalledState = 100;
// What a withdrawal sends.
extern const wchar_t kWithdrawalDocument[];

// The "ExePath" text as a path. It ends at its first NUL: that is the string the system's own
// readers and the existence test see, and the document must name the file that was tested. Then,
// when it is at least one character long and both begins and ends with a double quote, every
// leading and then every trailing double quote goes; a text quoted at one end only stays as it is.
StringView pathFromExePath(StringView text);

// Appends text as the inside of a JSON string: backslash and double quote are escaped, and so
// are control characters and unpaired surrogates (as \u00XX, \uXXXX). A path of ordinary
// characters comes out with each backslash doubled and nothing else changed.
[[nodiscard]] QelStatus appendJsonEscaped(StringView text, WideString& out);

// The installed document for path, replacing out's text; out is unchanged on failure.
[[nodiscard]] QelStatus formatInstalledDocument(StringView path, WideString& out);

} // namespace qel
