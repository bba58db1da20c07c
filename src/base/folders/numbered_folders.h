#pragma once
// The numbered special folders of the process and the directory of the module's own file.
// Each folder of the table behind them is worked out at its first request; machine-wide folders
// never change afterwards, per-user folders are retried while they are still empty. Any thread
// may ask at any time.

#include "base/native/process_image_path.h"
#include "base/qel_status.h"
#include "base/text/text_sink.h"

#include <cstddef>
#include <cstdint>

namespace qel {

// The folder numbers; 17 and 19 are never filled, anything outside 0 to 21 is refused.
enum class SpecialFolderId : int32_t
{
    UserProfile = 0,            // USERPROFILE of the process environment
    UserDesktop = 1,            // per-user
    RoamingAppData = 2,         // per-user
    SystemDirectory = 3,        // the directory holding ntdll
    SystemDirectory32 = 4,      // the system directory for 32-bit programs
    SystemDirectoryNative = 5,  // the Windows directory followed by \System32
    WindowsDirectory = 6,       // the parent of the system directory
    ProcessProgramFiles = 7,    // Program Files for programs of the process's own kind
    ProgramFiles32 = 8,         // Program Files for 32-bit programs
    ProgramFilesNative = 9,     // Program Files for 64-bit programs (64-bit systems only)
    ProcessCommonFiles = 10,    // Common Files for programs of the process's own kind
    CommonFiles32 = 11,         // Common Files for 32-bit programs
    CommonFilesNative = 12,     // Common Files for 64-bit programs (64-bit systems only)
    CommonStartup = 13,         // per-user (all users' startup folder)
    UserStartup = 14,           // per-user
    UserDocuments = 15,         // per-user
    CommonDocuments = 16,       // per-user (all users' documents)
    SystemDrive = 18,           // letter and colon
    CommonAppData = 20,         // per-user (all users' application data)
    LocalAppData = 21,          // per-user
};

constexpr int32_t kSpecialFolderCount = 22;

// The folder's path (at most 258 characters), handed to out. QEL_E_PATH_NOT_FOUND when the
// folder is not known (out untouched), QEL_E_INVALID_ARGUMENT for an id outside 0 to 21, or the
// failure of the per-user fill when a per-user folder is still empty.
[[nodiscard]] QelStatus getSpecialFolder(SpecialFolderId id, TextSink& out);

// As getSpecialFolder into a caller's array: the path and a terminator, buffer.length set to
// the path's length. QEL_E_INSUFFICIENT_BUFFER with needed = length + 1 when the path does not
// fit below buffer.capacity (buffer unchanged); an unknown folder gives the empty text and
// QEL_E_PATH_NOT_FOUND.
[[nodiscard]] QelStatus copySpecialFolder(SpecialFolderId id, CharBuffer& buffer, size_t& needed);

// Works out every folder not yet worked out; the build's status (always 0).
[[nodiscard]] QelStatus ensureFolderTable();

// The directory of the file of the module that contains this code (C:\P\Q for C:\P\Q\m.dll).
[[nodiscard]] QelStatus moduleOwnDirectory(TextSink& out);

} // namespace qel
