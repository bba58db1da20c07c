#include "base/folders/numbered_folder_table.h"

#include "base/folders/environment_variables.h"
#include "base/folders/folder_sources.h"
#include "base/folders/user_shell_folders.h"
#include "base/native/dll_handle.h"
#include "base/native/native_runtime.h"
#include "base/native/path.h"
#include "base/native/query_buffer.h"
#include "base/native/win32_path.h"
#include "base/registry/registry_roots.h"

#include <cstring>

namespace qel {
namespace {

constinit SpecialFolderTable g_table{};

bool validId(SpecialFolderId id)
{
    return static_cast<uint32_t>(id) < static_cast<uint32_t>(kSpecialFolderCount);
}

FolderEntry& entryOf(SpecialFolderTable& table, SpecialFolderId id)
{
    return table.entries[static_cast<int32_t>(id)];
}

StringView entryText(SpecialFolderTable& table, SpecialFolderId id)
{
    return StringView(entryOf(table, id).text,
                      static_cast<int64_t>(folderEntryLength(table, id)));
}

bool isX86System()
{
    return osVersion().nativeArchitecture == CpuX86;
}

// Within the build a store that empties its entry is as good as a missing value.
void store(SpecialFolderTable& table, SpecialFolderId id, StringView text)
{
    (void)storeFolderEntry(table, id, text);
}

int64_t lastIndexOf(StringView text, wchar_t unit)
{
    for (size_t i = text.length(); i > 0; --i) {
        if (text.data()[i - 1] == unit)
            return static_cast<int64_t>(i - 1);
    }
    return -1;
}

// The directory of ntdll's file: the system directory.
QelStatus ntdllDirectory(PathBuffer& out)
{
    HMODULE ntdll = optionalNtdll().ntdll;
    CharBuffer buffer = {};
    QelStatus status =
        growAndRetry(PathBuffer::kInlineCapacity, [&](size_t units, size_t* needed) -> QelStatus {
            QelStatus reserved = out.reserve(units, true);
            if (reserved < 0)
                return reserved;
            buffer = {0, out.capacity(), out.data()};
            return moduleDirectoryOf(ntdll, buffer, needed);
        });
    if (status < 0)
        return status;
    return out.setLength(static_cast<int64_t>(buffer.length));
}

// Entries 3 to 6: the system directory, the Windows directory above it, and the system
// directories for 32-bit and 64-bit programs beside it.
void storeSystemDirectories(SpecialFolderTable& table)
{
    PathBuffer directory;
    if (ntdllDirectory(directory) >= 0) {
        StringView d = directory.view();
        int64_t cut = lastIndexOf(d, L'\\');
        if (cut < 0)
            cut = lastIndexOf(d, L'/');
        if (cut >= 0) {
            StringView windows(d.data(), cut);
            store(table, SpecialFolderId::SystemDirectory, d);
            store(table, SpecialFolderId::WindowsDirectory, windows);
            PathBuffer beside;
            if (beside.assign(windows) >= 0 &&
                beside.append(StringView(isX86System() ? L"\\System32" : L"\\SysWOW64")) >= 0)
                store(table, SpecialFolderId::SystemDirectory32, beside.view());
            if (beside.assign(windows) >= 0 && beside.append(StringView(L"\\System32")) >= 0)
                store(table, SpecialFolderId::SystemDirectoryNative, beside.view());
        }
    }
    PathBuffer parent;
    TextSink parentSink = parent.sink();
    if (parentPath(entryText(table, SpecialFolderId::SystemDirectory), parentSink) >= 0)
        store(table, SpecialFolderId::WindowsDirectory, parent.view());
}

// A folder from the system-values key, else from an environment variable. A value stored
// empty in the registry is taken as it is.
void storeMachineFolder(SpecialFolderTable& table, RegistryKeyRef& key, SpecialFolderId id,
                        const wchar_t* valueName, int32_t view, const wchar_t* variable)
{
    WideString text;
    QelStatus status = readMachineString(key, StringView(folderSources().systemValuesKey),
                                         StringView(valueName), text, view);
    if (status < 0) {
        TextSink sink = text.sink();
        status = getEnvironmentVariable(StringView(variable), sink);
    }
    if (status >= 0)
        store(table, id, text.view());
}

// Program Files and Common Files: for 32-bit programs, for 64-bit programs, and for the
// process's own kind; the registry value and the variable of each.
struct ProgramFolderFamily
{
    SpecialFolderId folder32;
    SpecialFolderId folderNative;
    SpecialFolderId folderProcess;
    const wchar_t* value32;     // 64-bit systems only
    const wchar_t* valueNative; // also the 32-bit one on other systems
    const wchar_t* variable32;
    const wchar_t* variableNative; // also the 32-bit one on x86 systems
};

constexpr ProgramFolderFamily kProgramFolderFamilies[] = {
    {SpecialFolderId::ProgramFiles32, SpecialFolderId::ProgramFilesNative,
     SpecialFolderId::ProcessProgramFiles, L"ProgramFilesDir (x86)", L"ProgramFilesDir",
     L"ProgramFiles(x86)", L"ProgramFiles"},
    {SpecialFolderId::CommonFiles32, SpecialFolderId::CommonFilesNative,
     SpecialFolderId::ProcessCommonFiles, L"CommonFilesDir (x86)", L"CommonFilesDir",
     L"CommonProgramFiles(x86)", L"CommonProgramFiles"},
};

void copyEntry(SpecialFolderTable& table, SpecialFolderId to, SpecialFolderId from)
{
    store(table, to, entryText(table, from));
}

// The machine-wide parts of the table, each resolved once with the build lock held.
uint32_t bitOf(SpecialFolderId id)
{
    return 1u << static_cast<uint32_t>(id);
}

constexpr uint32_t kAllEntries = (1u << kSpecialFolderCount) - 1;
const uint32_t kNeverFilled = bitOf(static_cast<SpecialFolderId>(17)) |
                              bitOf(static_cast<SpecialFolderId>(19));

// Step 2 of the build.
void resolveUserProfile(SpecialFolderTable& table)
{
    WideString profile;
    TextSink profileSink = profile.sink();
    if (getEnvironmentVariable(StringView(L"USERPROFILE"), profileSink) == 0)
        store(table, SpecialFolderId::UserProfile, profile.view());
}

// Steps 7 to 12, one family at a time.
void resolveProgramFolders(SpecialFolderTable& table, const ProgramFolderFamily& family)
{
    RegistryKeyRef key(kHkeyLocalMachine);
    bool wide = is64BitSystem();
    bool x86 = isX86System();
    storeMachineFolder(table, key, family.folder32, wide ? family.value32 : family.valueNative,
                       wide ? kView64Bit : kViewDefault,
                       x86 ? family.variableNative : family.variable32);
    if (wide)
        storeMachineFolder(table, key, family.folderNative, family.valueNative, kView64Bit,
                           family.variableNative);
    copyEntry(table, family.folderProcess, wide ? family.folderNative : family.folder32);
}

void resolveProgramFiles(SpecialFolderTable& table)
{
    resolveProgramFolders(table, kProgramFolderFamilies[0]);
}

void resolveCommonFiles(SpecialFolderTable& table)
{
    resolveProgramFolders(table, kProgramFolderFamilies[1]);
}

// Steps 13 and 14; entry 3 is resolved first.
void resolveSystemDrive(SpecialFolderTable& table)
{
    PathBuffer root;
    TextSink rootSink = root.sink();
    if (pathRoot(entryText(table, SpecialFolderId::SystemDirectory), rootSink) >= 0 &&
        root.trimRight(StringView(L"\\")) >= 0)
        store(table, SpecialFolderId::SystemDrive, root.view());

    RegistryKeyRef key(kHkeyLocalMachine);
    WideString partition;
    WideString drive;
    if (readMachineString(key, StringView(folderSources().setupKey), StringView(L"SystemPartition"),
                          partition, kViewDefault) >= 0 &&
        systemPartitionDrive(partition.view(), drive) >= 0)
        store(table, SpecialFolderId::SystemDrive, drive.view());
}

struct MachinePart
{
    uint32_t entries;
    void (*resolve)(SpecialFolderTable& table);
    const MachinePart* needs; // resolved first, or null
};

const MachinePart kUserProfilePart = {bitOf(SpecialFolderId::UserProfile), &resolveUserProfile,
                                      nullptr};
const MachinePart kSystemDirectoriesPart = {
    bitOf(SpecialFolderId::SystemDirectory) | bitOf(SpecialFolderId::SystemDirectory32) |
        bitOf(SpecialFolderId::SystemDirectoryNative) | bitOf(SpecialFolderId::WindowsDirectory),
    &storeSystemDirectories, nullptr};
const MachinePart kSystemDrivePart = {bitOf(SpecialFolderId::SystemDrive), &resolveSystemDrive,
                                      &kSystemDirectoriesPart};
const MachinePart kProgramFilesPart = {bitOf(SpecialFolderId::ProcessProgramFiles) |
                                           bitOf(SpecialFolderId::ProgramFiles32) |
                                           bitOf(SpecialFolderId::ProgramFilesNative),
                                       &resolveProgramFiles, nullptr};
const MachinePart kCommonFilesPart = {bitOf(SpecialFolderId::ProcessCommonFiles) |
                                          bitOf(SpecialFolderId::CommonFiles32) |
                                          bitOf(SpecialFolderId::CommonFilesNative),
                                      &resolveCommonFiles, nullptr};

// The parts in the order of the whole build (the per-user fill comes after the first).
const MachinePart* const kMachineParts[] = {&kUserProfilePart, &kSystemDirectoriesPart,
                                            &kProgramFilesPart, &kCommonFilesPart,
                                            &kSystemDrivePart};

bool partResolved(const SpecialFolderTable& table, const MachinePart& part)
{
    return (table.resolved.load(std::memory_order_acquire) & part.entries) == part.entries;
}

// The caller holds the build lock.
void resolveLocked(SpecialFolderTable& table, const MachinePart& part)
{
    if (partResolved(table, part))
        return;
    if (part.needs != nullptr)
        resolveLocked(table, *part.needs);
    part.resolve(table);
    // Readers copy without a lock: the entries must be stored before the part is seen resolved.
    table.resolved.fetch_or(part.entries, std::memory_order_release);
}

const MachinePart* partOf(SpecialFolderId id)
{
    for (const MachinePart* part : kMachineParts) {
        if ((part->entries & bitOf(id)) != 0)
            return part;
    }
    return nullptr;
}

// The first request stores the build's status (always 0); the entries follow as asked for.
void noteBuilt(SpecialFolderTable& table)
{
    if (table.built.load(std::memory_order_acquire) != 0)
        return;
    SpinLockGuard guard(table.buildLock);
    if (table.built.load(std::memory_order_acquire) == 0) {
        table.buildResult = 0;
        table.built.store(1u, std::memory_order_release);
    }
}

} // namespace

SpecialFolderTable& specialFolderTable()
{
    return g_table;
}

QelStatus folderTableBuildStatus(const SpecialFolderTable& table)
{
    if (table.built.load(std::memory_order_acquire) == 0)
        return QEL_E_NOT_INITIALIZED;
    return table.buildResult;
}

bool isPerUserFolder(SpecialFolderId id)
{
    switch (id) {
    case SpecialFolderId::UserDesktop:
    case SpecialFolderId::RoamingAppData:
    case SpecialFolderId::CommonStartup:
    case SpecialFolderId::UserStartup:
    case SpecialFolderId::UserDocuments:
    case SpecialFolderId::CommonDocuments:
    case SpecialFolderId::CommonAppData:
    case SpecialFolderId::LocalAppData:
        return true;
    default:
        return false;
    }
}

bool folderEntryResolved(const SpecialFolderTable& table, SpecialFolderId id)
{
    if (!validId(id))
        return false;
    return ((table.resolved.load(std::memory_order_acquire) | kNeverFilled) & bitOf(id)) != 0;
}

void markFolderEntryResolved(SpecialFolderTable& table, SpecialFolderId id)
{
    if (validId(id))
        table.resolved.fetch_or(bitOf(id), std::memory_order_release);
}

size_t folderEntryLength(const SpecialFolderTable& table, SpecialFolderId id)
{
    if (!validId(id))
        return 0;
    return table.entries[static_cast<int32_t>(id)].length.load(std::memory_order_acquire);
}

QelStatus storeFolderEntry(SpecialFolderTable& table, SpecialFolderId id, StringView text)
{
    if (!validId(id))
        return QEL_E_INVALID_ARGUMENT;
    FolderEntry& entry = entryOf(table, id);
    size_t length = text.length();
    if (length > kFolderEntryMaxLength) {
        entry.length.store(0u, std::memory_order_release);
        entry.text[0] = 0;
        return QEL_E_INSUFFICIENT_BUFFER;
    }
    std::memmove(entry.text, text.data(), length * sizeof(wchar_t));
    entry.text[length] = 0;
    // Readers copy without a lock: the text must be complete before its length is seen.
    entry.length.store(static_cast<uint32_t>(length), std::memory_order_release);
    return 0;
}

QelStatus ensureFolderTable(SpecialFolderTable& table)
{
    QelStatus status = folderTableBuildStatus(table);
    if (status != QEL_E_NOT_INITIALIZED &&
        (table.resolved.load(std::memory_order_acquire) | kNeverFilled) == kAllEntries)
        return status;
    SpinLockGuard guard(table.buildLock);
    status = buildFolderTable(table);
    if (table.built.load(std::memory_order_acquire) == 0) {
        table.buildResult = status;
        table.built.store(1u, std::memory_order_release);
    }
    return table.buildResult;
}

QelStatus ensureFolderEntry(SpecialFolderTable& table, SpecialFolderId id)
{
    if (!validId(id))
        return QEL_E_INVALID_ARGUMENT;
    if (folderEntryResolved(table, id))
        return 0;
    if (isPerUserFolder(id)) {
        // As in a whole build, the first try's failure is not the request's: an entry it left
        // empty is filled again by the request.
        (void)fillUserFolder(table, id);
        return 0;
    }
    const MachinePart* part = partOf(id);
    if (part != nullptr) {
        SpinLockGuard guard(table.buildLock);
        resolveLocked(table, *part);
    }
    return 0;
}

QelStatus copySpecialFolder(SpecialFolderTable& table, SpecialFolderId id, CharBuffer& buffer,
                            size_t& needed)
{
    noteBuilt(table);
    QelStatus status = folderTableBuildStatus(table);
    if (status < 0)
        return status;
    if (!validId(id))
        return QEL_E_INVALID_ARGUMENT;
    (void)ensureFolderEntry(table, id);
    if (isPerUserFolder(id) && folderEntryLength(table, id) == 0) {
        status = fillUserFolders(table, false);
        if (status < 0)
            return status;
    }
    size_t length = folderEntryLength(table, id);
    if (buffer.data == nullptr || length >= buffer.capacity) {
        needed = length + 1;
        return QEL_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer.data, entryOf(table, id).text, length * sizeof(wchar_t));
    buffer.data[length] = 0;
    buffer.length = length;
    return length == 0 ? QEL_E_PATH_NOT_FOUND : 0;
}

QelStatus getSpecialFolder(SpecialFolderTable& table, SpecialFolderId id, TextSink& out)
{
    BasicWideString<kFolderEntryUnits> working;
    CharBuffer buffer = {};
    QelStatus status =
        growAndRetry(kFolderEntryUnits, [&](size_t units, size_t* needed) -> QelStatus {
            QelStatus reserved = working.reserve(units, true);
            if (reserved < 0)
                return reserved;
            buffer = {0, working.capacity(), working.data()};
            return copySpecialFolder(table, id, buffer, *needed);
        });
    if (status < 0)
        return status;
    return sinkAssign(out, StringView(buffer.data, static_cast<int64_t>(buffer.length)));
}

QelStatus buildFolderTable(SpecialFolderTable& table)
{
    resolveLocked(table, kUserProfilePart);
    {
        SpinLockGuard user(table.userLock);
        (void)fillUserFolders(table, true);
    }
    for (const MachinePart* part : kMachineParts)
        resolveLocked(table, *part);
    return 0;
}

QelStatus readMachineString(RegistryKeyRef& key, StringView path, StringView name,
                            WideString& out, int32_t view)
{
    key.close();
    QelStatus status = key.setView(view);
    if (status < 0)
        return status;
    key.close();
    key.repositionAtRoot(kHkeyLocalMachine);
    status = key.open(path);
    if (status < 0)
        return status;
    return key.queryString(out, name);
}

QelStatus systemPartitionDrive(StringView partition, WideString& out)
{
    if (partition.length() <= 2)
        return QEL_E_NOT_FOUND;
    PathBuffer win32;
    TextSink win32Sink = win32.sink();
    QelStatus status = ntToWin32Path(partition, win32Sink);
    if (status < 0)
        return status;
    StringView converted = win32.view();
    size_t root = rootLength(converted);
    if (root > converted.length())
        root = converted.length();
    if (root < 2 || converted.data()[1] != L':')
        return QEL_E_NOT_FOUND;
    return out.assign(StringView(converted.data(), 2));
}

} // namespace qel
