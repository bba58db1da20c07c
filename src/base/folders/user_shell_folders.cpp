#include "base/folders/user_shell_folders.h"

#include "base/folders/environment_variables.h"
#include "base/folders/folder_sources.h"
#include "base/native/kernel_handle.h"
#include "base/native/path.h"
#include "base/native/query_buffer.h"
#include "base/registry/registry_roots.h"
#include "base/security/well_known_sid.h"
#include "nt/nt_registry.h"
#include "nt/nt_security.h"
#include "nt/nt_system.h"

#include <windows.h>

#include <new>

namespace qel {
namespace {

struct UserFolderRow
{
    SpecialFolderId id;
    const wchar_t* valueName;
    const wchar_t* variable; // null: no fallback variable
};

// In the order of filling; fillUserFolders answers with the status of the last row it tried.
constexpr UserFolderRow kUserFolderRows[] = {
    {SpecialFolderId::CommonStartup, L"Common Startup", nullptr},
    {SpecialFolderId::UserStartup, L"Startup", nullptr},
    {SpecialFolderId::CommonDocuments, L"Common Documents", nullptr},
    {SpecialFolderId::UserDocuments, L"Personal", nullptr},
    {SpecialFolderId::UserDesktop, L"Desktop", nullptr},
    {SpecialFolderId::CommonAppData, L"Common AppData", L"ALLUSERSPROFILE"},
    {SpecialFolderId::RoamingAppData, L"AppData", L"APPDATA"},
    {SpecialFolderId::LocalAppData, L"Local AppData", L"LOCALAPPDATA"},
};

// Ties a shell folder value name to its known-folder GUID. relativePath is the last resort, used
// when the description under that GUID gives no path.
struct KnownFolderDefault
{
    const wchar_t* valueName;
    const wchar_t* guid;
    const wchar_t* relativePath;
};

constexpr KnownFolderDefault kKnownFolderDefaults[] = {
    {L"AppData", L"{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}", L"AppData\\Roaming"},
    {L"Local AppData", L"{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}", L"AppData\\Local"},
};

constexpr wchar_t kProfilePlaceholder[] = L"%USERPROFILE%";

// TOKEN_USER with a SID of 11 sub-authorities; longer SIDs make the system ask for more.
constexpr size_t kTokenUserFirstBytes = 68;

// An exact comparison, case included: "appdata" does not match "AppData".
bool sameText(StringView a, StringView b)
{
    size_t n = a.length();
    if (n != b.length())
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (a.data()[i] != b.data()[i])
            return false;
    }
    return true;
}

// A per-user entry takes full paths only: a relative one would be resolved later against
// whatever the host's current directory is.
QelStatus storeUserFolder(SpecialFolderTable& table, SpecialFolderId id, StringView text)
{
    // Nothing to store is no failure; the entry stays empty, so a later request tries again.
    if (text.empty())
        return 0;
    if (!isFullPath(text))
        return QEL_E_PATH_NOT_FOUND;
    return storeFolderEntry(table, id, text);
}

// One row of the fill, for an empty entry; the caller holds the per-user lock. The row's status:
// the store's when a text was stored, else the lookup's.
QelStatus fillRow(SpecialFolderTable& table, const UserFolderRow& row, StringView profile)
{
    WideString text;
    QelStatus status;
    {
        RegistryKeyRef user(kHkeyCurrentUser);
        status = shellFolderPath(user, profile, StringView(row.valueName), text, kViewDefault);
    }
    if (status >= 0 && !text.empty() && !isFullPath(text.view())) {
        text = WideString();
        status = QEL_E_PATH_NOT_FOUND;
    }
    if (row.variable != nullptr && (status < 0 || text.empty())) {
        TextSink sink = text.sink();
        status = getEnvironmentVariable(StringView(row.variable), sink);
    }
    if (status >= 0)
        status = storeUserFolder(table, row.id, text.view());
    // Readers copy without a lock: the entry is stored before it is seen tried.
    markFolderEntryResolved(table, row.id);
    return status;
}

QelStatus openMachineKey(RegistryKeyRef& key, StringView path)
{
    // On a 64-bit system a 32-bit process would otherwise be redirected to the 32-bit copy of keys
    // below Software.
    if (is64BitSystem()) {
        QelStatus status = key.setView(kView64Bit);
        if (status < 0)
            return status;
    }
    return key.open(path);
}

} // namespace

// Accepts C:\x and \\server\x. C:x and \x are refused because they depend on the current directory
// or drive. The length is tested first, so short texts are not read past their end.
bool isFullPath(StringView path)
{
    size_t n = path.length();
    const wchar_t* p = path.data();
    if (n >= 3 && p[1] == L':' && isPathSeparator(p[2]))
        return true;
    return n >= 2 && isPathSeparator(p[0]) && isPathSeparator(p[1]);
}

QelStatus fillUserFolders(SpecialFolderTable& table, bool lockHeld)
{
    SpinLockGuard guard;
    if (!lockHeld)
        guard.acquire(table.userLock);
    WideString profile;
    if (currentUserProfilePath(profile) < 0)
        profile = WideString();
    QelStatus last = 0;
    for (const UserFolderRow& row : kUserFolderRows) {
        if (folderEntryLength(table, row.id) != 0)
            continue;
        last = fillRow(table, row, profile.view());
    }
    return last;
}

QelStatus fillUserFolder(SpecialFolderTable& table, SpecialFolderId id)
{
    const UserFolderRow* row = nullptr;
    for (const UserFolderRow& candidate : kUserFolderRows) {
        if (candidate.id == id)
            row = &candidate;
    }
    if (row == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    SpinLockGuard guard(table.userLock);
    // Another thread may have tried it while this one waited for the lock.
    if (folderEntryResolved(table, id))
        return 0;
    if (folderEntryLength(table, id) != 0) {
        markFolderEntryResolved(table, id);
        return 0;
    }
    WideString profile;
    if (currentUserProfilePath(profile) < 0)
        profile = WideString();
    return fillRow(table, *row, profile.view());
}

QelStatus shellFolderPath(RegistryKeyRef& parent, StringView profile, StringView name,
                          WideString& out, int32_t view)
{
    const FolderSources& sources = folderSources();
    StringView primary;
    StringView secondary;
    // Without usable hives only the product's own key is read; the empty secondary then switches
    // off the second key.
    if (registryHivesAvailable()) {
        primary = StringView(sources.userShellFoldersKey);
        secondary = StringView(sources.shellFoldersKey);
    } else {
        primary = StringView(sources.systemValuesKey);
    }
    RegistryKeyRef key(&parent);
    QelStatus status = key.setView(view);
    if (status < 0)
        return status;

    WideString text;
    // The first pass looks below parent, the second below HKEY_LOCAL_MACHINE.
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = key.open(primary);
        if (status >= 0) {
            WideString raw;
            QelStatus query = key.queryString(raw, name);
            if (query >= 0 && !raw.empty()) {
                status = query;
                // The profile goes in before the general expansion, so %USERPROFILE%\Desktop with
                // the profile C:\Users\a becomes C:\Users\a\Desktop whatever the process
                // environment says. Other variables, including those in the profile itself, are
                // expanded next.
                if (!profile.empty())
                    status = raw.replaceAll(StringView(kProfilePlaceholder), profile);
                if (status >= 0) {
                    TextSink sink = text.sink();
                    status = expandEnvironmentStrings(sink, raw.view());
                }
            } else if (!secondary.empty()) {
                // Reached only when the first key opened but its value was missing or empty. This
                // value is taken without expansion.
                key.close();
                status = key.open(secondary);
                if (status >= 0)
                    status = key.queryString(text, name);
            } else {
                status = query;
            }
        }
        // The text decides, not the status: a value that exists but is empty still moves on to the
        // next root.
        if (!text.empty())
            break;
        key.repositionAtRoot(kHkeyLocalMachine);
    }

    // The defaults serve only after a failure. A value that was found empty returns its status
    // with out left alone, which fillUserFolders treats as a miss.
    if (status < 0) {
        if (!profile.empty()) {
            status = knownFolderFallback(text, profile, name);
        } else {
            WideString variable;
            TextSink sink = variable.sink();
            status = getEnvironmentVariable(StringView(L"USERPROFILE"), sink);
            if (status >= 0)
                status = knownFolderFallback(text, variable.view(), name);
        }
    }
    if (!text.empty())
        out.swap(text);
    return status;
}

// Only the names in kKnownFolderDefaults have a default, so "Desktop" ends with QEL_E_NOT_FOUND.
// For "Local AppData" and the profile C:\Users\a, a description that cannot be read still gives
// C:\Users\a\AppData\Local.
QelStatus knownFolderFallback(WideString& out, StringView profile, StringView name)
{
    const KnownFolderDefault* row = nullptr;
    for (const KnownFolderDefault& candidate : kKnownFolderDefaults) {
        if (sameText(StringView(candidate.valueName), name))
            row = &candidate;
    }
    if (row == nullptr)
        return QEL_E_NOT_FOUND;
    // Below an empty profile the folder would be a relative path.
    if (profile.empty())
        return QEL_E_PATH_NOT_FOUND;
    if (knownFolderPath(out, profile, StringView(row->guid)) >= 0)
        return 0;
    WideString joined;
    TextSink sink = joined.sink();
    QelStatus status = joinPath(profile, StringView(row->relativePath), sink);
    if (status < 0)
        return status;
    out.swap(joined);
    return 0;
}

// Joins the profile with the RelativePath value of the GUID's sub-key. The result is built aside
// and swapped in at the end, so any failure leaves out unchanged for the caller's next attempt.
QelStatus knownFolderPath(WideString& out, StringView profile, StringView guid)
{
    RegistryKeyRef descriptions(kHkeyLocalMachine);
    QelStatus status =
        openMachineKey(descriptions, StringView(folderSources().folderDescriptionsKey));
    if (status < 0)
        return status;
    RegistryKeyRef folder(&descriptions);
    status = folder.open(guid);
    if (status < 0)
        return status;
    WideString relative;
    status = folder.queryString(relative, StringView(L"RelativePath"));
    if (status < 0)
        return status;
    WideString joined;
    TextSink sink = joined.sink();
    status = joinPath(profile, relative.view(), sink);
    if (status < 0)
        return status;
    out.swap(joined);
    return 0;
}

// The profile list has one sub-key per user, named by the SID text, so the SID has to be known
// before the path can be read.
QelStatus currentUserProfilePath(WideString& out)
{
    RegistryKeyRef profiles(kHkeyLocalMachine);
    QelStatus status = openMachineKey(profiles, StringView(folderSources().profileListKey));
    if (status < 0)
        return status;
    SimpleWideString sid;
    status = currentUserSidText(sid);
    if (status < 0)
        return status;
    RegistryKeyRef user(&profiles);
    status = user.open(sid.view());
    if (status < 0)
        return status;
    return user.queryString(out, StringView(L"ProfileImagePath"));
}

QelStatus currentUserSidText(SimpleWideString& out)
{
    KernelHandle token;
    nt::NtStatus ntStatus = nt::ZwOpenProcessToken(
        nt::currentProcess(), nt::kTokenQuery | nt::kReadControl, token.out());
    if (!nt::ntSuccess(ntStatus))
        return statusFromNtStatus(ntStatus);
    InlineQueryBuffer<kTokenUserFirstBytes> buffer;
    QelStatus status = queryNative(buffer, [&](void* data, ULONG size, ULONG* needed) {
        return nt::ZwQueryInformationToken(token.get(), nt::TokenUser, data, size, needed);
    });
    if (status < 0)
        return status;
    wchar_t text[kSidTextCapacity];
    size_t length = 0;
    status = formatSid(buffer.as<TOKEN_USER>()->User.Sid, text, length);
    if (status < 0)
        return status;
    return out.assign(StringView(text, static_cast<int64_t>(length)));
}

bool registryHivesAvailable()
{
    int32_t forced = folderSources().hivesAvailable;
    if (forced != kAskTheSystem)
        return forced != 0;
    KernelHandle user;
    if (!nt::ntSuccess(nt::RtlOpenCurrentUser(nt::kKeyRead, user.out())))
        return false;
    user.discard();
    RegistryKeyRef machine(kHkeyLocalMachine);
    RegistryKeyRef software(&machine);
    return software.open(StringView(L"Software")) == 0;
}

} // namespace qel
