#pragma once
// The per-user entries of the special folder table: the shell folder values of the current user
// and of all users, %USERPROFILE% completed with the profile directory that the system's profile
// list records for the process token's user. Fallbacks: the machine's copy of the values, the
// product's system-values key when the user's registry cannot be used, the known-folder
// descriptions below the profile, and for three folders an environment variable.
//
// Every per-user entry is a full path (drive or UNC); a value that would give a relative path
// leaves its entry empty.

#include "base/folders/numbered_folder_table.h"
#include "base/qel_status.h"
#include "base/registry/registry_key_ref.h"
#include "base/text/simple_wide_string.h"
#include "base/text/string_view.h"
#include "base/text/wide_string.h"

#include <cstddef>

namespace qel {

// Fills every empty per-user entry of table and marks each one it tried. lockHeld: the caller
// holds the table's per-user lock (the whole build takes it); otherwise it is taken here. Returns
// the status of the last entry it attempted (0 when none was empty), which may belong to another
// entry than the one a caller waits for.
[[nodiscard]] QelStatus fillUserFolders(SpecialFolderTable& table, bool lockHeld);

// Tries the per-user entry id once, on its own, when it was never tried (an entry's first
// request), under the per-user lock; its row's status, 0 when it had been tried already, or
// QEL_E_INVALID_ARGUMENT for an id that is not per-user.
[[nodiscard]] QelStatus fillUserFolder(SpecialFolderTable& table, SpecialFolderId id);

// The path of the shell folder value name: the user shell folders value (%USERPROFILE% replaced
// by profile, then expanded), else the shell folders value as stored, first below parent and
// then below HKEY_LOCAL_MACHINE; else the known-folder fallback for "AppData" and
// "Local AppData". out is written only when a text was found. A success with out untouched
// means that the values exist but are empty.
[[nodiscard]] QelStatus shellFolderPath(RegistryKeyRef& parent, StringView profile,
                                        StringView name, WideString& out, int32_t view);

// "AppData" and "Local AppData" below profile: the known-folder description's relative path,
// else the fixed default. QEL_E_NOT_FOUND for other names; QEL_E_PATH_NOT_FOUND for an empty
// profile, which would leave a relative path.
[[nodiscard]] QelStatus knownFolderFallback(WideString& out, StringView profile,
                                            StringView name);

// profile joined with the "RelativePath" of the known-folder description guid.
[[nodiscard]] QelStatus knownFolderPath(WideString& out, StringView profile, StringView guid);

// The process token user's "ProfileImagePath" from the profile list, as stored (unexpanded).
[[nodiscard]] QelStatus currentUserProfilePath(WideString& out);

// The text form of the process token's user SID. The token query starts with room for a SID of
// 11 sub-authorities and grows to what the system asks for.
[[nodiscard]] QelStatus currentUserSidText(SimpleWideString& out);

// True when the current user's key opens and HKEY_LOCAL_MACHINE\Software can be opened.
bool registryHivesAvailable();

// True for a drive path (X:\...) or a UNC path (\\...): the only texts a per-user entry takes.
bool isFullPath(StringView path);

} // namespace qel
