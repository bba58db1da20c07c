#include "base/files/file_operations.h"

#include "base/files/directory_find.h"
#include "base/native/kernel_handle.h"
#include "base/native/path.h"
#include "base/text/wide_string.h"
#include "nt/nt_file.h"
#include "nt/nt_sync.h"

#include <memory>
#include <new>

namespace qel {
namespace {

constexpr ULONG kObjectAttributes = nt::kObjCaseInsensitive | nt::kObjKernelHandle;
constexpr ULONG kShareAll = nt::kFileShareRead | nt::kFileShareWrite | nt::kFileShareDelete;
// The directory option makes the open fail on a plain file. The synchronous option requires
// kSynchronize in the access mask, so callers of openDirectory ask for it.
constexpr ULONG kDirectoryOpen =
    nt::kFileOpenForBackupIntent | nt::kFileSynchronousIoNonalert | nt::kFileDirectoryFile;
// There is no synchronous option here, so deleteFile can open without kSynchronize.
constexpr ULONG kFileOpenOptions = nt::kFileOpenForBackupIntent | nt::kFileNonDirectoryFile;

nt::NtStatus openDirectory(HANDLE* handle, nt::UnicodeString* name, ACCESS_MASK access,
                           ULONG options)
{
    nt::ObjectAttributes attributes = nt::makeObjectAttributes(name, kObjectAttributes);
    nt::IoStatusBlock io{};
    return nt::ZwOpenFile(handle, access, &attributes, &io, kShareAll, options);
}

// Opens an existing file, first as the link itself if it is one. Where that option is refused as
// an invalid parameter, the same open is tried again without it.
nt::NtStatus openFileForDelete(HANDLE* handle, nt::UnicodeString* name, ACCESS_MASK access,
                               ULONG share)
{
    nt::ObjectAttributes attributes = nt::makeObjectAttributes(name, kObjectAttributes);
    nt::IoStatusBlock io{};
    nt::NtStatus status =
        nt::ZwCreateFile(handle, access, &attributes, &io, nullptr, 0, share, nt::kFileOpen,
                         kFileOpenOptions | nt::kFileOpenReparsePoint, nullptr, 0);
    if (status == nt::kStatusInvalidParameter)
        status = nt::ZwCreateFile(handle, access, &attributes, &io, nullptr, 0, share,
                                  nt::kFileOpen, kFileOpenOptions, nullptr, 0);
    return status;
}

// The file goes when its last handle closes: the caller's owner closes this one.
QelStatus markForDelete(HANDLE handle)
{
    nt::FileDispositionInfo disposition{TRUE};
    nt::IoStatusBlock io{};
    nt::NtStatus status = nt::ZwSetInformationFile(handle, &io, &disposition, sizeof(disposition),
                                                   nt::FileDispositionInformation);
    return status < 0 ? statusFromNtStatus(status) : 0;
}

bool isSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// Length of the prefix before the last separator of text[0, length), runs of separators
// skipped; 0 when there is none.
size_t parentLength(const wchar_t* text, size_t length)
{
    // For C:\a\\b, length 7, the first loop stops at 6, behind the second separator, and the
    // second loop backs up over the run to 4, which is C:\a. A further call with 4 gives 2, which
    // is C: alone.
    size_t k = length;
    while (k > 0 && !isSeparator(text[k - 1]))
        --k;
    if (k == 0)
        return 0;
    --k;
    while (k > 0 && isSeparator(text[k - 1]))
        --k;
    return k;
}

// A failed query counts as no, whatever its cause; createDirectory then tries to create the entry
// and gets the status from that.
bool isExistingDirectory(StringView path)
{
    uint32_t attributes = 0;
    return fileAttributes(attributes, path) >= 0 && (attributes & nt::kFileAttributeDirectory);
}

} // namespace

QelStatus fileAttributes(uint32_t& out, StringView path)
{
    NtPath ntPath;
    QelStatus status = toNtPath(path, ntPath);
    if (status < 0)
        return status;
    nt::ObjectAttributes attributes = nt::makeObjectAttributes(ntPath.get(), kObjectAttributes);
    nt::FileBasicInfo info{};
    nt::NtStatus ntStatus = nt::ZwQueryAttributesFile(&attributes, &info);
    if (ntStatus < 0)
        return statusFromNtStatus(ntStatus);
    out = info.FileAttributes != 0 ? info.FileAttributes | nt::kFileAttributeNormal : 0;
    return 0;
}

QelStatus createOneDirectory(StringView path, SecurityObject* source)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (source != nullptr) {
        QelStatus status = source->getDescriptor(&descriptor);
        if (status < 0)
            return status;
    }
    NtPath ntPath;
    QelStatus status = toNtPath(path, ntPath);
    if (status < 0)
        return status;
    nt::ObjectAttributes attributes =
        nt::makeObjectAttributes(ntPath.get(), kObjectAttributes, nullptr, descriptor);
    nt::IoStatusBlock io{};
    KernelHandle handle;
    nt::NtStatus ntStatus = nt::ZwCreateFile(
        handle.out(), nt::kSynchronize | nt::kFileWriteAttributes | nt::kFileWriteEa, &attributes,
        &io, nullptr, nt::kFileAttributeDirectory, 0, nt::kFileCreate, nt::kFileDirectoryFile,
        nullptr, 0);
    if (ntStatus < 0)
        return statusFromNtStatus(ntStatus);
    return 0;
}

QelStatus createDirectory(StringView path, bool recursive, SecurityObject* source)
{
    StringView whole = path.resolved();
    size_t length = whole.length();
    // The views handed to the system must end in a NUL, so the trimmed path is a copy.
    WideString trimmed;
    QelStatus status = trimmed.assign(whole);
    if (status < 0)
        return status;
    // All of a run: one left behind would make the walk below take the path for its own parent.
    size_t kept = length;
    while (kept > 1 && isSeparator(trimmed.text()[kept - 1]))
        --kept;
    if (kept != length) {
        length = kept;
        status = trimmed.setLength(static_cast<int64_t>(length));
        if (status < 0)
            return status;
    }
    if (!recursive)
        return createOneDirectory(trimmed.view(), source);

    // A path that cannot be converted is refused before any parent is made for it.
    {
        NtPath target;
        status = toNtPath(trimmed.view(), target);
        if (status < 0)
            return status;
    }

    // Prefix lengths of the missing parents, innermost first.
    size_t separators = 0;
    for (size_t i = 0; i < length; ++i)
        separators += isSeparator(trimmed.text()[i]) ? 1 : 0;
    std::unique_ptr<size_t[]> missing(new (std::nothrow) size_t[separators + 1]);
    if (!missing)
        return QEL_E_OUT_OF_MEMORY;
    size_t missingCount = 0;
    WideString prefix;
    for (size_t at = parentLength(trimmed.text(), length); at != 0;
         at = parentLength(trimmed.text(), at)) {
        if (trimmed.text()[at - 1] == L':' && at > 1)
            break;
        status = prefix.assign(StringView(trimmed.text(), static_cast<int64_t>(at)));
        if (status < 0)
            break;
        if (isExistingDirectory(prefix.view()))
            break;
        missing[missingCount++] = at;
    }

    size_t created = 0; // missing[missingCount - created, missingCount) were made by this call
    for (size_t i = missingCount; status >= 0 && i > 0; --i) {
        status = prefix.assign(StringView(trimmed.text(), static_cast<int64_t>(missing[i - 1])));
        if (status < 0)
            break;
        status = createOneDirectory(prefix.view(), nullptr);
        if (status == QEL_E_ALREADY_EXISTS && isExistingDirectory(prefix.view())) {
            // Made meanwhile by someone else: it is there, but it is not ours to undo.
            missing[i - 1] = 0;
            status = 0;
        }
        if (status >= 0)
            ++created;
    }
    if (status >= 0)
        status = createOneDirectory(trimmed.view(), source);
    if (status < 0) {
        for (size_t i = missingCount - created; i < missingCount; ++i) {
            if (missing[i] == 0)
                continue;
            if (prefix.assign(StringView(trimmed.text(), static_cast<int64_t>(missing[i]))) < 0)
                break;
            if (removeDirectory(prefix.view(), false, 0) < 0)
                break;
        }
    }
    return status;
}

QelStatus removeOneDirectory(StringView path)
{
    NtPath ntPath;
    QelStatus status = toNtPath(path, ntPath);
    if (status < 0)
        return status;
    KernelHandle handle;
    bool openedAsLink = true;
    nt::NtStatus ntStatus = openDirectory(handle.out(), ntPath.get(),
                                          nt::kDelete | nt::kSynchronize | nt::kFileReadAttributes,
                                          kDirectoryOpen | nt::kFileOpenReparsePoint);
    if (ntStatus == nt::kStatusInvalidParameter) {
        openedAsLink = false;
        ntStatus = openDirectory(handle.out(), ntPath.get(), nt::kDelete | nt::kSynchronize,
                                 kDirectoryOpen);
    }
    if (ntStatus < 0)
        return statusFromNtStatus(ntStatus);
    if (openedAsLink) {
        nt::FileAttributeTagInfo tag{};
        nt::IoStatusBlock io{};
        ntStatus = nt::ZwQueryInformationFile(handle.get(), &io, &tag, sizeof(tag),
                                              nt::FileAttributeTagInformation);
        if (ntStatus < 0 && ntStatus != nt::kStatusNotImplemented &&
            ntStatus != nt::kStatusInvalidParameter) {
            return statusFromNtStatus(ntStatus);
        }
        bool link = ntStatus >= 0 && (tag.FileAttributes & nt::kFileAttributeReparsePoint) &&
                    (tag.ReparseTag == nt::kIoReparseTagMountPoint ||
                     tag.ReparseTag == nt::kIoReparseTagSymlink);
        if (!link) {
            ntStatus = openDirectory(handle.out(), ntPath.get(), nt::kDelete | nt::kSynchronize,
                                     kDirectoryOpen);
            if (ntStatus == nt::kStatusIoReparseTagNotHandled)
                ntStatus = openDirectory(handle.out(), ntPath.get(), nt::kDelete | nt::kSynchronize,
                                         kDirectoryOpen | nt::kFileOpenReparsePoint);
            if (ntStatus < 0)
                return statusFromNtStatus(ntStatus);
        }
    }
    return markForDelete(handle.get());
}

namespace {

// As for registry trees: no real tree nests deeper below the path it removes.
constexpr int kMaxRemoveDepth = 512;

// What one level of a recursive removal holds while it descends (1.3 KB). It lives on the heap:
// on the stack the 512 levels would take 768 KB of a host thread's 1 MB, on the heap 110 KB.
struct RemovalLevel
{
    DirectoryFind find;
    PathBuffer child;
};

QelStatus removeTree(StringView path, DeleteFlags flags, int depth)
{
    if (depth > kMaxRemoveDepth)
        return QEL_E_TOO_MANY;
    std::unique_ptr<RemovalLevel> level(new (std::nothrow) RemovalLevel);
    if (level == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    DirectoryFind& find = level->find;
    PathBuffer& child = level->child;
    QelStatus status = find.openFind(path, L"*", 0x4FF);
    while (status == 0) {
        const FindRecord& record = find.record();
        bool dots = record.name[0] == L'.' &&
                    (record.name[1] == 0 || (record.name[1] == L'.' && record.name[2] == 0));
        if (!dots) {
            TextSink sink = child.sink();
            if (appendPath(find.directory(), StringView(record.name), sink) >= 0) {
                // Failures below are not reported: what is left shows up when the directory
                // itself cannot be removed.
                if (!(record.attributes & nt::kFileAttributeDirectory))
                    (void)deleteFile(child.view(), flags);
                else if (record.attributes & nt::kFileAttributeReparsePoint)
                    (void)removeOneDirectory(child.view());
                else
                    (void)removeTree(child.view(), flags, depth + 1);
            }
        }
        status = find.nextEntry();
    }
    if (status != QEL_I_NO_MORE_ITEMS)
        return status;
    find.closeFind();
    return removeOneDirectory(path);
}

} // namespace

QelStatus removeDirectory(StringView path, bool recursive, DeleteFlags flags)
{
    if (!recursive)
        return removeOneDirectory(path);
    return removeTree(path, flags, 0);
}

QelStatus deleteFile(StringView path, DeleteFlags flags)
{
    ULONG share = (flags & kDeleteExclusive) ? 0 : kShareAll;
    NtPath ntPath;
    QelStatus status = toNtPath(path, ntPath);
    if (status < 0)
        return status;
    KernelHandle handle;
    nt::NtStatus ntStatus = -1;
    if (flags & kDeleteClearAttributes) {
        ntStatus = openFileForDelete(handle.out(), ntPath.get(),
                                     nt::kDelete | nt::kFileWriteAttributes, share);
        if (ntStatus >= 0) {
            nt::FileBasicInfo basic{};
            basic.CreationTime.QuadPart = -1;
            basic.LastAccessTime.QuadPart = -1;
            basic.LastWriteTime.QuadPart = -1;
            basic.ChangeTime.QuadPart = -1;
            basic.FileAttributes = nt::kFileAttributeNormal;
            nt::IoStatusBlock io{};
            // Best effort: the delete below reports whether it mattered.
            (void)nt::ZwSetInformationFile(handle.get(), &io, &basic, sizeof(basic),
                                           nt::FileBasicInformation);
        }
    }
    if (ntStatus < 0) {
        ntStatus = openFileForDelete(handle.out(), ntPath.get(), nt::kDelete, share);
        if (ntStatus < 0)
            return statusFromNtStatus(ntStatus);
    }
    return markForDelete(handle.get());
}

} // namespace qel
