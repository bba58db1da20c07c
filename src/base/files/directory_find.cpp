#include "base/files/directory_find.h"

#include "base/native/kernel_handle.h"
#include "base/native/path.h"
#include "base/security/secured_object.h"
#include "nt/nt_file.h"
#include "nt/nt_rtl.h"
#include "nt/nt_teb.h"

#include <cstring>
#include <new>
#include <utility>

namespace qel {
namespace {

constexpr size_t kListingBytes = 4096;
constexpr size_t kFirstQueryBytes = 616;
constexpr size_t kNameOffset = offsetof(nt::FileBothDirInfo, FileName);
// The longest length that fits FindRecord::name: 519 / 2 gives 259 units, and the terminator takes
// the 260th.
constexpr size_t kMaxNameBytes = 519;
constexpr uint32_t kEntryInterface = 5;

QelStatus copyRecord(const nt::FileBothDirInfo& info, FindRecord& out)
{
    // Refused before the first field is written, so a name that is too long leaves out as it was.
    if (info.FileNameLength > kMaxNameBytes)
        return QEL_E_INSUFFICIENT_BUFFER;
    out.attributes = info.FileAttributes;
    out.creationTime = info.CreationTime.QuadPart;
    out.lastAccessTime = info.LastAccessTime.QuadPart;
    out.lastWriteTime = info.LastWriteTime.QuadPart;
    out.changeTime = info.ChangeTime.QuadPart;
    out.sizeHigh = static_cast<uint32_t>(info.EndOfFile.HighPart);
    out.sizeLow = info.EndOfFile.LowPart;
    out.eaSize = info.EaSize;
    size_t nameUnits = info.FileNameLength / 2;
    std::memcpy(out.name, info.FileName, nameUnits * 2);
    out.name[nameUnits] = 0;
    // The native count is a signed char; without the cast a negative value would turn into a huge
    // size_t. The cap of 12 units then bounds both the copy and the terminator.
    size_t shortUnits = static_cast<uint8_t>(info.ShortNameLength) / 2;
    if (shortUnits > 12)
        shortUnits = 12;
    std::memcpy(out.shortName, info.ShortName, shortUnits * 2);
    out.shortName[shortUnits] = 0;
    return 0;
}

// True only for a name of exactly this many dots. A shorter name stops the loop at its terminator,
// so nothing beyond it is read; with dots = 2 the name "..." fails the last test because name[2]
// is a dot.
bool isDotName(const wchar_t* name, size_t dots)
{
    for (size_t i = 0; i < dots; ++i) {
        if (name[i] != L'.')
            return false;
    }
    return name[dots] == 0;
}

} // namespace

// Versions 0 to 2 are accepted. No reference is counted: the result is the same object, and a
// single release() ends it for whoever holds it.
void* FindEntry::queryInterface(uint32_t interfaceNumber, uint32_t version, uint32_t* kind)
{
    if (interfaceNumber != kEntryInterface || version >= 3)
        return nullptr;
    if (kind != nullptr)
        *kind = 2;
    return this;
}

// currentEntry builds the entry with placement new, so the destructor is run by hand and the block
// goes back to its source. A custom allocator must therefore outlive its entries.
void FindEntry::release()
{
    // Read before the destructor runs, because no member may be used afterwards.
    EntryAllocator* allocator = m_allocator;
    this->~FindEntry();
    if (allocator != nullptr)
        allocator->free(this);
    else
        nt::RtlFreeHeap(nt::processHeap(), 0, this);
}

StringView FindEntry::name() const
{
    return StringView(m_record.name);
}
StringView FindEntry::directory() const
{
    return m_directory.view();
}
StringView FindEntry::shortName() const
{
    return StringView(m_record.shortName);
}
int64_t FindEntry::creationTime() const
{
    return m_record.creationTime;
}
int64_t FindEntry::lastAccessTime() const
{
    return m_record.lastAccessTime;
}
int64_t FindEntry::lastWriteTime() const
{
    return m_record.lastWriteTime;
}
int64_t FindEntry::changeTime() const
{
    return m_record.changeTime;
}
uint32_t FindEntry::eaSize() const
{
    return m_record.eaSize;
}
uint32_t FindEntry::attributes() const
{
    return m_record.attributes;
}

uint64_t FindEntry::size() const
{
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // Halves 1 and 0 give 4294967296.
    return static_cast<uint64_t>(m_record.sizeHigh) << 32 | m_record.sizeLow;
}

QelStatus FindEntry::fullPath(TextSink& out) const
{
    // The mode was taken from the find when the entry was made, so a later openFind with other
    // flags does not change this path.
    if (m_fullPaths)
        return appendPath(m_directory.view(), name(), out);
    return joinPath(m_directory.view(), name(), out);
}

QelStatus FindEntry::readSecurity(SecurityObject& out) const
{
    SecuredObjectRef ref;
    TextSink sink = ref.path.sink();
    QelStatus status = fullPath(sink);
    if (status < 0)
        return status;
    // The qel:: prefix is needed: inside the class the member of the same name hides the free
    // function.
    return qel::readSecurity(out, ref, kSecurityDacl | kSecurityLabel);
}

QelStatus FindEntry::writeSecurity(SecurityObject& descriptor) const
{
    SecuredObjectRef ref;
    TextSink sink = ref.path.sink();
    QelStatus status = fullPath(sink);
    if (status < 0)
        return status;
    return qel::writeSecurity(descriptor, ref);
}

QelStatus FindEntry::readSecurity(SecurityDescriptor& out) const
{
    // The cast picks the SecurityObject overload; without it the call would resolve to this method
    // again and recurse without end.
    return readSecurity(static_cast<SecurityObject&>(out));
}

QelStatus FindEntry::writeSecurity(SecurityDescriptor& descriptor) const
{
    return writeSecurity(static_cast<SecurityObject&>(descriptor));
}

void DirectoryFind::freeBuffer()
{
    m_buffer.reset();
    m_cursor = 0;
    m_bufferUsed = 0;
}

// Also runs on a find that was never opened, as the destructor calls it. Directory, pattern, flags
// and the last record stay readable; the handle, the batch and the position go.
void DirectoryFind::closeFind()
{
    if (m_handle.isOwned())
        (void)m_handle.close();
    // A handle whose close failed is forgotten all the same: the find is over.
    (void)m_handle.detach();
    freeBuffer();
    m_hasEntry = 0;
    m_atFirst = 0;
}

QelStatus DirectoryFind::openFind(StringView directory, StringView pattern, FindFlags flags)
{
    closeFind();
    QelStatus status;
    StringView given = directory.resolved();
    bool alreadyFull = given.length() >= 4 && given.data()[0] == L'\\' &&
                       given.data()[1] == L'\\' && given.data()[2] == L'?' &&
                       given.data()[3] == L'\\';
    // A "\\?\" path is full already; the system's full-path step would only normalise it, and
    // some systems then strip the trailing dots and spaces such a path exists to keep.
    if ((flags & kFindFullPaths) && !alreadyFull) {
        TextSink sink = m_directory.sink();
        status = getFullPathKeepingDeviceNames(directory, sink);
    } else {
        status = m_directory.assign(directory);
    }
    if (status < 0)
        return status;
    status = m_pattern.assign(pattern.empty() ? StringView(L"*") : pattern);
    if (status < 0)
        return status;
    m_flags = flags;

    NtPath ntPath;
    status = toNtPath(m_directory.view(), ntPath);
    if (status < 0)
        return status;
    nt::ObjectAttributes attributes =
        nt::makeObjectAttributes(ntPath.get(), nt::kObjCaseInsensitive | nt::kObjKernelHandle);
    nt::IoStatusBlock io{};
    KernelHandle handle;
    nt::NtStatus ntStatus = nt::ZwOpenFile(
        handle.out(), nt::kSynchronize | nt::kFileListDirectory, &attributes, &io,
        nt::kFileShareRead | nt::kFileShareWrite,
        nt::kFileOpenForBackupIntent | nt::kFileSynchronousIoNonalert | nt::kFileDirectoryFile);
    if (ntStatus < 0)
        return statusFromNtStatus(ntStatus);
    status = m_handle.attach(std::move(handle));
    if (status < 0)
        return status;
    status = positionOnFirst();
    if (status < 0)
        closeFind();
    return status;
}

QelStatus DirectoryFind::firstQuery()
{
    size_t patternUnits = m_pattern.length();
    const wchar_t* patternText = m_pattern.text();
    // "*.*" would hide names without a dot from the native matcher.
    if (patternUnits == 3 && std::wcscmp(patternText, L"*.*") == 0)
        patternUnits = 1;
    if (patternUnits > 0x7FFF)
        return QEL_E_INVALID_ARGUMENT;
    nt::UnicodeString pattern{static_cast<USHORT>(patternUnits * 2),
                              static_cast<USHORT>(patternUnits * 2),
                              const_cast<wchar_t*>(patternText)};
    alignas(8) uint8_t buffer[kFirstQueryBytes];
    nt::IoStatusBlock io{};
    nt::NtStatus status = nt::ZwQueryDirectoryFile(
        m_handle.get(), nullptr, nullptr, nullptr, &io, buffer, sizeof(buffer),
        nt::FileBothDirectoryInformation, TRUE, &pattern, TRUE);
    if (status < 0 || status == nt::kStatusBufferOverflow)
        return statusFromNtStatus(status);
    return copyRecord(*reinterpret_cast<const nt::FileBothDirInfo*>(buffer), m_record);
}

QelStatus DirectoryFind::positionOnFirst()
{
    freeBuffer();
    QelStatus status = firstQuery();
    // Nothing matching, and a directory without any entry at all, are both an empty listing.
    if (status == QEL_E_FILE_NOT_FOUND ||
        status == statusFromNtStatus(nt::kStatusNoMoreFiles)) {
        m_hasEntry = 0;
        m_atFirst = 1;
        return QEL_I_NO_MORE_ITEMS;
    }
    if (status < 0)
        return status;
    m_hasEntry = 1;
    while (!selected()) {
        m_atFirst = 0;
        status = advance();
        if (status < 0) {
            m_hasEntry = 0;
            return status;
        }
        if (status == QEL_I_NO_MORE_ITEMS) {
            m_hasEntry = 0;
            m_atFirst = 1;
            return status;
        }
    }
    m_atFirst = 1;
    return 0;
}

QelStatus DirectoryFind::advance()
{
    if (m_buffer == nullptr) {
        m_buffer.reset(new (std::nothrow) uint8_t[kListingBytes]);
        if (m_buffer == nullptr)
            return QEL_E_OUT_OF_MEMORY;
        m_cursor = 0;
        m_bufferUsed = 0;
    }
    if (m_cursor == 0) {
        nt::IoStatusBlock io{};
        nt::NtStatus status = nt::ZwQueryDirectoryFile(
            m_handle.get(), nullptr, nullptr, nullptr, &io, m_buffer.get(), kListingBytes,
            nt::FileBothDirectoryInformation, FALSE, nullptr, FALSE);
        if (status == nt::kStatusNoMoreFiles) {
            freeBuffer();
            return QEL_I_NO_MORE_ITEMS;
        }
        if (status == nt::kStatusBufferOverflow) {
            // The last record is incomplete: end the chain before it.
            size_t previous = kListingBytes;
            size_t at = 0;
            for (;;) {
                uint32_t next =
                    reinterpret_cast<nt::FileBothDirInfo*>(m_buffer.get() + at)->NextEntryOffset;
                if (next == 0 || at + next + kNameOffset > kListingBytes)
                    break;
                previous = at;
                at += next;
            }
            if (previous == kListingBytes) {
                freeBuffer();
                return QEL_E_INSUFFICIENT_BUFFER;
            }
            reinterpret_cast<nt::FileBothDirInfo*>(m_buffer.get() + previous)->NextEntryOffset = 0;
            m_bufferUsed = at;
        } else if (status < 0) {
            freeBuffer();
            return statusFromNtStatus(status);
        } else {
            m_bufferUsed = io.Information <= kListingBytes ? io.Information : kListingBytes;
        }
    }
    // Records are read only inside the bytes the system reported.
    const auto* info = reinterpret_cast<const nt::FileBothDirInfo*>(m_buffer.get() + m_cursor);
    if (m_cursor + kNameOffset > m_bufferUsed ||
        m_cursor + kNameOffset + info->FileNameLength > m_bufferUsed) {
        freeBuffer();
        return QEL_E_INVALID_DATA;
    }
    size_t next = info->NextEntryOffset;
    QelStatus status = copyRecord(*info, m_record);
    m_cursor = next != 0 && m_cursor + next + kNameOffset <= m_bufferUsed ? m_cursor + next : 0;
    return status;
}

// The reparse test comes first, so a directory link needs both kFindReparsePoints and
// kFindDirectories.
bool DirectoryFind::selected() const
{
    uint32_t attributes = m_record.attributes;
    if ((attributes & nt::kFileAttributeReparsePoint) && !(m_flags & kFindReparsePoints))
        return false;
    if (attributes & nt::kFileAttributeDirectory) {
        if (!(m_flags & kFindDirectories))
            return false;
        if (isDotName(m_record.name, 1))
            return (m_flags & kFindSelf) != 0;
        if (isDotName(m_record.name, 2))
            return (m_flags & kFindParent) != 0;
        return true;
    }
    return (m_flags & kFindFiles) != 0;
}

// Repositions only when m_atFirst is clear, so repeated calls on the first entry cost no query.
QelStatus DirectoryFind::firstEntry()
{
    if (!m_handle.isOwned())
        return QEL_I_NO_MORE_ITEMS;
    if (!m_atFirst) {
        QelStatus status = positionOnFirst();
        if (status < 0)
            return status;
    }
    return m_hasEntry ? 0 : QEL_I_NO_MORE_ITEMS;
}

// The end and a failure both clear m_hasEntry, so a failure is reported once and later calls
// answer QEL_I_NO_MORE_ITEMS until the find is repositioned.
QelStatus DirectoryFind::nextEntry()
{
    m_atFirst = 0;
    if (!m_hasEntry)
        return QEL_I_NO_MORE_ITEMS;
    for (;;) {
        QelStatus status = advance();
        if (status < 0 || status == QEL_I_NO_MORE_ITEMS) {
            m_hasEntry = 0;
            return status;
        }
        if (selected())
            return 0;
    }
}

// Gives the entry its own record, directory and path mode, so it stays usable after the find moves
// or closes. out is written only on success.
QelStatus DirectoryFind::currentEntry(FindEntry** out, EntryAllocator* allocator)
{
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    if (!m_hasEntry)
        return QEL_E_NO_MORE_ITEMS;
    void* block = allocator != nullptr
                      ? allocator->allocate(sizeof(FindEntry))
                      : nt::RtlAllocateHeap(nt::processHeap(), 0, sizeof(FindEntry));
    if (block == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    FindEntry* entry = new (block) FindEntry();
    // Set before the first step that can fail, because release() needs it to return the block to
    // the right place.
    entry->m_allocator = allocator;
    entry->m_record = m_record;
    entry->m_fullPaths = (m_flags & kFindFullPaths) != 0;
    QelStatus status = entry->m_directory.assign(m_directory.view());
    if (status < 0) {
        entry->release();
        return status;
    }
    *out = entry;
    return 0;
}

} // namespace qel
