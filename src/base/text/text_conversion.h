#pragma once
// Decoding of narrow (8-bit unit) text into UTF-16. ANSI and OEM go through the system's
// code-page conversion in chunks that fit its 16-bit lengths and never split a character.
// Malformed input is QEL_E_INVALID_DATA; selectors without a decoder QEL_E_NOT_IMPLEMENTED.

#include "base/qel_status.h"
#include "base/text/string_view.h"
#include "base/text/text_sink.h"

#include <cstddef>
#include <cstdint>

namespace qel {

using CodePageSelector = uint32_t;

constexpr CodePageSelector kCodePageAnsi = 0;
constexpr CodePageSelector kCodePageAnsiToo = 1;
constexpr CodePageSelector kCodePageOem = 2;
constexpr CodePageSelector kCodePageUtf8 = 4;
constexpr CodePageSelector kCodePageUtf16Le = 5;
constexpr CodePageSelector kCodePageUtf32Le = 6;
constexpr CodePageSelector kCodePageUtf16LeToo = 7;
constexpr CodePageSelector kCodePageUtf32LeToo = 8;
constexpr CodePageSelector kCodePageUtf16Be = 9;
constexpr CodePageSelector kCodePageUtf32Be = 10;

// The largest narrow chunk handed to the system conversion in one call.
constexpr size_t kNarrowChunkBytes = 32766;

// UTF-16 units the decoded text needs (no terminator).
[[nodiscard]] QelStatus wideLengthOfNarrow(NarrowView text, CodePageSelector selector,
                                           size_t* units);

// Replaces the sink's text by the decoded text. A growable sink is measured first, so malformed
// input leaves it unchanged; a failure while converting into the sink leaves it empty.
[[nodiscard]] QelStatus narrowToWide(NarrowView text, CodePageSelector selector, TextSink& out);

// Decodes into a caller's array of capacity units (terminator included); QEL_E_INSUFFICIENT_BUFFER
// when it does not fit. *unitsOut (if given) receives the length.
[[nodiscard]] QelStatus narrowToWide(wchar_t* array, size_t capacity, const char* text,
                                     CodePageSelector selector, int64_t length = -1,
                                     size_t* unitsOut = nullptr);

// The bytes of a NUL-terminated narrow text that decode to its first units UTF-16 units (all of
// it when it is shorter), found without reading past them: a text cut by a precision may end
// there without a terminator.
size_t narrowLengthWithin(const char* text, size_t units, CodePageSelector selector);

// The end of the next system-conversion chunk of text[0, available): at most kNarrowChunkBytes,
// shortened so that no multi-byte character of the code page straddles the cut.
size_t narrowChunkLength(const char* text, size_t available, bool oem);
// The same for a code-page table in the system's layout (null: a single-byte code page).
size_t narrowChunkLength(const char* text, size_t available, const uint16_t* codePageTable);

} // namespace qel
