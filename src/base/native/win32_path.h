#pragma once
// NT paths back to Win32 paths: drive letters through the process's drive links, UNC paths
// through the network redirector devices, volumes without a letter as \\.\Volume{...}, and
// object-manager links resolved on the way (at most 60 passes). Nothing is cached: every call
// sees the current drive mappings. Outputs must not hold the input unless stated.

#include "base/qel_status.h"
#include "base/text/byte_vector.h"
#include "base/text/string_view.h"
#include "base/text/text_sink.h"

#include <cstddef>

namespace qel {

// The target of the object-manager symbolic link name (an NT name, case-insensitive). The
// output's current length is offered first; it grows to what the system asks for.
[[nodiscard]] QelStatus readSymbolicLink(StringView name, TextSink& out);

// Drive letters of the process, lowercase, ascending, with 'c' moved to the front.
struct DriveLetters
{
    wchar_t letters[26];
    size_t count;
};
[[nodiscard]] QelStatus processDriveLetters(DriveLetters& out);

// The device a drive letter stands for ("\??\X:" and the links it leads to); network drives
// lose their per-logon element (\Device\LanmanRedirector\;X:0...\srv becomes ...\\srv).
[[nodiscard]] QelStatus driveTarget(wchar_t letter, TextSink& out);

// "\Device\..." paths of redirectors become \\server\share paths and paths on a drive's device
// become drive paths (lowercase letter). converted stays false when neither applies.
[[nodiscard]] QelStatus deviceToWin32Path(StringView path, TextSink& out, bool& converted);

// The mount point manager's answer to the query for every mount point (MountmgrMountPoints).
[[nodiscard]] QelStatus queryMountPoints(ByteVector& out);

// A path on a volume becomes \\.\Volume{...}\rest; converted stays false when no volume holds it.
[[nodiscard]] QelStatus volumeGuidPath(StringView path, TextSink& out, bool& converted);

// An NT path (beginning with '\') as a Win32 path. QEL_E_TOO_MANY_LINKS after 60 link passes,
// QEL_E_PATH_NOT_FOUND when nothing maps it.
[[nodiscard]] QelStatus ntToWin32Path(StringView path, TextSink& out);

// Any path as a Win32 path: Win32 forms are kept ("\\?\" forms lose the prefix), NT paths are
// converted. QEL_E_INVALID_ARGUMENT, QEL_E_INVALID_DATA or QEL_E_UNSUPPORTED_TYPE for forms that
// have no Win32 path (\\.\ device paths among them).
[[nodiscard]] QelStatus toWin32Path(StringView path, TextSink& out);

} // namespace qel
