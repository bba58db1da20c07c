#pragma once
// The image file path of a process as a Win32 path: asked from the system (Windows XP and
// later), or read out of the process's own parameters when that is not possible and the
// process could be opened for reading its memory.

#include "base/qel_status.h"
#include "base/text/string_view.h"
#include "base/text/text_sink.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace qel {

// A caller's array: length and capacity in characters (capacity includes the terminator).
struct CharBuffer
{
    size_t length;
    size_t capacity;
    wchar_t* data;
};

// The image path of an open process. allowRead permits the fallback that reads the process's
// memory (the handle then needs PROCESS_VM_READ).
[[nodiscard]] QelStatus processImagePath(HANDLE process, TextSink& out, uint8_t allowRead);

// The image path recorded in the process parameters of the process's environment block.
// QEL_E_UNEXPECTED when the block has no parameters or the path no text.
[[nodiscard]] QelStatus imagePathFromPeb(HANDLE process, TextSink& out);

// The image path of the process with identifier processId, NUL-terminated in buffer. needed (if
// given) receives the length plus one on success and on QEL_E_INSUFFICIENT_BUFFER.
// QEL_E_INVALID_ARGUMENT for an identifier that names no process, QEL_E_ACCESS_DENIED when the
// process cannot be opened.
[[nodiscard]] QelStatus processImagePathById(uint32_t processId, CharBuffer& buffer,
                                             size_t* needed);

// As above, growing a working buffer until the path fits.
[[nodiscard]] QelStatus processImagePathById(uint32_t processId, TextSink& out);

} // namespace qel
