#pragma once
// The table behind the special folders: 22 fixed entries in zero-initialised storage, each
// resolved when it is first asked for, and the per-user entries filled again later while they
// are empty. The module has one table (specialFolderTable); tests build tables of their own with
// the same operations.
//
// The machine-wide entries are resolved in parts (the profile; the system directories; the
// system drive, which needs them; Program Files; Common Files), each once, under the build lock,
// by the code of the whole build, so an entry holds what a build would have given at the time of
// its first request. A per-user entry is tried on its own at its first request and, while it
// stays empty, through the fill of every empty per-user entry at each later request, as after a
// build. ensureFolderTable resolves everything at once.
//
// Readers copy entries without a lock. An entry's length is published with a release store after
// its text is written, and a part is marked resolved (release) after its entries; readers load
// both with acquire before they copy, so a reader sees either an empty entry or the whole text. A
// per-user entry is written only while it is empty, under the per-user lock, and never changes
// afterwards.

#include "base/folders/numbered_folders.h"
#include "base/native/spin_lock.h"
#include "base/qel_status.h"
#include "base/registry/registry_key_ref.h"
#include "base/text/string_view.h"
#include "base/text/wide_string.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qel {

constexpr size_t kFolderEntryUnits = 260;
// Longest text an entry takes; a longer one empties the entry.
constexpr size_t kFolderEntryMaxLength = 258;

struct FolderEntry
{
    std::atomic<uint32_t> length; // published last (release); 0 = empty
    wchar_t text[kFolderEntryUnits];
};

// Zero-initialised storage is a table with nothing resolved and free locks.
struct SpecialFolderTable
{
    FolderEntry entries[kSpecialFolderCount];
    std::atomic<uint32_t> built; // 1 once the build's result is stored (release)
    QelStatus buildResult;       // valid once built
    // Bit n: entry n is resolved (a machine-wide one for good, a per-user one tried at least
    // once); set after the entry is stored (release).
    std::atomic<uint32_t> resolved;
    SpinLock buildLock; // held while machine-wide entries are resolved (and for a whole build)
    SpinLock userLock;  // held while per-user entries are filled
};

// The module's table, in zero-initialised static storage; it lives as long as the module.
SpecialFolderTable& specialFolderTable();

// QEL_E_NOT_INITIALIZED until the first request (or ensureFolderTable), then the build's result.
QelStatus folderTableBuildStatus(const SpecialFolderTable& table);

bool isPerUserFolder(SpecialFolderId id);

// Whether entry id has been resolved (acquire); true for 17 and 19, which nothing fills.
bool folderEntryResolved(const SpecialFolderTable& table, SpecialFolderId id);
// Marks entry id resolved (release), after its text is stored. The caller holds the lock that
// guards the entry.
void markFolderEntryResolved(SpecialFolderTable& table, SpecialFolderId id);

// The published length of an entry (acquire); 0 for an empty entry.
size_t folderEntryLength(const SpecialFolderTable& table, SpecialFolderId id);

// Stores text into an entry: a text of at most 258 units is copied with its terminator (text may
// lie in the table itself) and then published; a longer one empties the entry and gives
// QEL_E_INSUFFICIENT_BUFFER. The caller holds the lock that guards the entry.
[[nodiscard]] QelStatus storeFolderEntry(SpecialFolderTable& table, SpecialFolderId id,
                                         StringView text);

// The table's own forms of the operations of numbered_folders.h. ensureFolderTable resolves
// every entry not yet resolved (the design's whole build).
[[nodiscard]] QelStatus ensureFolderTable(SpecialFolderTable& table);
// Resolves the part that holds id, unless it is resolved; a per-user entry never tried is tried
// on its own. 0, or QEL_E_INVALID_ARGUMENT for an id outside 0 to 21.
[[nodiscard]] QelStatus ensureFolderEntry(SpecialFolderTable& table, SpecialFolderId id);
[[nodiscard]] QelStatus copySpecialFolder(SpecialFolderTable& table, SpecialFolderId id,
                                          CharBuffer& buffer, size_t& needed);
[[nodiscard]] QelStatus getSpecialFolder(SpecialFolderTable& table, SpecialFolderId id,
                                         TextSink& out);

// Resolves every entry not yet resolved: the machine-wide ones and, through fillUserFolders
// under the per-user lock, every empty per-user one. Failures leave their entries empty; the
// result is always 0. The caller holds the build lock.
[[nodiscard]] QelStatus buildFolderTable(SpecialFolderTable& table);

// Reads the string value name of key path below HKEY_LOCAL_MACHINE in the given view, through
// key, which is closed, set to the view and moved to HKEY_LOCAL_MACHINE first. The value is
// taken as stored (REG_EXPAND_SZ unexpanded); QEL_E_NOT_FOUND for a missing key.
[[nodiscard]] QelStatus readMachineString(RegistryKeyRef& key, StringView path, StringView name,
                                          WideString& out, int32_t view);

// The drive ("D:") named by a "SystemPartition" value: the NT path converted to Win32 form,
// when its root is a drive letter. QEL_E_NOT_FOUND for anything else (a volume without a letter
// comes back as \\.\Volume{...} and names no drive).
[[nodiscard]] QelStatus systemPartitionDrive(StringView partition, WideString& out);

} // namespace qel
