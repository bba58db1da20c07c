#pragma once
// Win32 path forms and their conversion to NT paths. Inputs are views: their length counts, and
// the system is handed terminated copies; outputs go to a caller's TextSink, which may be the
// buffer that holds an input. Both '\' and '/' count as separators.

#include "base/qel_status.h"
#include "base/text/string_view.h"
#include "base/text/text_sink.h"
#include "base/text/wide_string.h"
#include "nt/nt_base.h"

#include <cstddef>

namespace qel {

// The working string of path operations: up to 260 characters and the terminator in place,
// on the process heap beyond that.
using PathBuffer = BasicWideString<261>;

// Owns an NT path allocated by the system on the process heap; freed with RtlFreeUnicodeString.
class NtPath
{
public:
    NtPath() = default;
    ~NtPath();
    NtPath(const NtPath&) = delete;
    NtPath& operator=(const NtPath&) = delete;
    NtPath(NtPath&& other) noexcept;
    NtPath& operator=(NtPath&& other) noexcept;

    void reset();
    nt::UnicodeString* get() { return &m_value; }
    const nt::UnicodeString* get() const { return &m_value; }
    StringView view() const { return StringView(m_value.Buffer, m_value.Length / 2); }
    bool empty() const { return m_value.Buffer == nullptr; }

    // For the producer only: the string to fill (must be empty).
    nt::UnicodeString* receive() { return &m_value; }

private:
    nt::UnicodeString m_value = {};
};

// The NT path of a Win32 path. "\??\" and "\Device\" paths are copied; drive and rooted paths,
// and UNC paths of 260 characters or more, take the system's full path (".." stops at the drive
// or share root; trailing dots and spaces are stripped as the system does) and then the "\\?\"
// or "\\?\UNC\" form, so a reserved device name in the last element stays a file name; other
// paths go to the system as they are. QEL_E_PATH_NOT_FOUND when the system refuses,
// QEL_E_BAD_LENGTH when the NT path would not fit a counted string, QEL_E_INVALID_NAME for a view
// that holds a NUL (the system would read only what comes before it), QEL_E_INVALID_DATA for a
// rooted path while the current directory has no drive.
[[nodiscard]] QelStatus toNtPath(StringView path, NtPath& out);

// The system's full path of path (current directory, "." and ".." applied); QEL_E_INVALID_NAME
// for a view that holds a NUL.
[[nodiscard]] QelStatus getFullPath(StringView path, TextSink& out);
// As getFullPath, but a last element that is a reserved device name (C:\d\con) stays a file
// name: the result is then a "\\?\" or "\\?\UNC\" path.
[[nodiscard]] QelStatus getFullPathKeepingDeviceNames(StringView path, TextSink& out);

// relative on top of base; an absolute relative wins, a rooted one keeps base's drive.
// "." and ".." are not interpreted.
[[nodiscard]] QelStatus joinPath(StringView base, StringView relative, TextSink& out);
// As joinPath for a name found on disk: names that Win32 normalisation would alter (a trailing
// dot or space) make the result a "\\?\" path, whose separators are all backslashes.
// QEL_E_INVALID_ARGUMENT when such a name meets a base that is neither a drive path nor a UNC path.
[[nodiscard]] QelStatus appendPath(StringView base, StringView relative, TextSink& out);
// The path without its last element (C:\ stays C:\, C:\dir\ gives C:\dir, file gives empty).
[[nodiscard]] QelStatus parentPath(StringView path, TextSink& out);
// Length of the root: 3 for C:\x, 2 for C:x, the share's end for \\srv\share\x, 1 for \x.
size_t rootLength(StringView path);
// The first rootLength characters.
[[nodiscard]] QelStatus pathRoot(StringView path, TextSink& out);
// "X:\" (keeping a "\\?\", "\??\" or "\\.\" prefix) of a path that starts with a drive letter;
// otherwise QEL_E_INVALID_DATA with the output emptied.
[[nodiscard]] QelStatus driveRootOf(StringView path, TextSink& out);

// True for a path that names its place without the current directory or drive: a drive letter,
// ':' and a separator (C:\x), or two leading separators (\\server\share, \\?\C:\x). False for
// relative and drive-relative forms, and for a text with a NUL inside (the system would see it
// cut short).
bool isFullyQualifiedPath(StringView path);

inline bool isPathSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

} // namespace qel
