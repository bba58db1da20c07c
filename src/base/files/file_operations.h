#pragma once
// Path-based file and directory operations on the native interface. Every path is a Win32
// path (NUL-terminated) converted with toNtPath; no state is kept between calls and every
// handle is closed before returning. Re-entrant.

#include "base/qel_status.h"
#include "base/security/security_descriptor.h"
#include "base/text/string_view.h"

#include <cstdint>

namespace qel {

using DeleteFlags = uint32_t;

constexpr DeleteFlags kDeleteClearAttributes = 0x1; // clear read-only, hidden and system first
constexpr DeleteFlags kDeleteExclusive = 0x2;       // open with no sharing

// The entry's attribute word; every existing entry reports 0x80 as well. QEL_E_FILE_NOT_FOUND
// for a missing entry, QEL_E_PATH_NOT_FOUND for a missing directory on the way.
[[nodiscard]] QelStatus fileAttributes(uint32_t& out, StringView path);

// Creates one directory, with the descriptor of source when given. QEL_E_ALREADY_EXISTS when
// something of that name exists.
[[nodiscard]] QelStatus createOneDirectory(StringView path, SecurityObject* source);

// Trailing separators are ignored. Recursive: every missing parent is created first (a parent
// that exists by then, made by someone else, is fine); on failure the parents this call made
// are removed again, innermost first. QEL_E_ALREADY_EXISTS only for the path itself.
[[nodiscard]] QelStatus createDirectory(StringView path, bool recursive, SecurityObject* source);

// Removes one empty directory; a junction or directory link is removed as the link.
[[nodiscard]] QelStatus removeOneDirectory(StringView path);

// Recursive: removes what it can below path (links are removed, never followed; files with
// flags), then path itself, whose status is the result. It descends at most 512 levels below
// path: a directory deeper than that stays, with everything in it and every directory above it
// (path included), so the result is then path's "directory not empty".
[[nodiscard]] QelStatus removeDirectory(StringView path, bool recursive, DeleteFlags flags);

// Deletes a file (a file link as the link).
[[nodiscard]] QelStatus deleteFile(StringView path, DeleteFlags flags);

} // namespace qel
