#pragma once
// Directory enumeration on the native interface: DirectoryFind lists the entries of one
// directory with a name pattern and selection flags; DirectoryEnumerator owns one and hands the
// current entry out as a FindEntry copy. One thread at a time; no lock.

#include "base/native/kernel_handle.h"
#include "base/qel_status.h"
#include "base/security/security_descriptor.h"
#include "base/text/string_view.h"
#include "base/text/text_sink.h"
#include "base/text/wide_string.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qel {

using FindFlags = uint32_t;

constexpr FindFlags kFindParent = 0x1; // ".." (only with kFindDirectories)
constexpr FindFlags kFindSelf = 0x2;   // "." (only with kFindDirectories)
constexpr FindFlags kFindDirectories = 0x4;
constexpr FindFlags kFindFiles = 0x8;
constexpr FindFlags kFindReparsePoints = 0x10; // without it, reparse points are never reported
// The directory is completed with getFullPathKeepingDeviceNames, and entries build full paths
// with appendPath instead of joinPath.
constexpr FindFlags kFindFullPaths = 0x400;

struct FindRecord
{
    uint32_t attributes;
    int64_t creationTime;
    int64_t lastAccessTime;
    int64_t lastWriteTime;
    uint32_t sizeHigh;
    uint32_t sizeLow;
    wchar_t name[260];
    wchar_t shortName[14];
    int64_t changeTime;
    uint32_t eaSize;
};

// Storage for FindEntry objects; without one they come from the process heap.
class EntryAllocator
{
public:
    virtual void* allocate(size_t size) = 0;
    virtual void free(void* block) = 0;

protected:
    ~EntryAllocator() = default;
};

// A copy of one entry; released through release().
class FindEntry
{
public:
    // The entry itself (kind 2) for interface number 5 below version 3, else null.
    virtual void* queryInterface(uint32_t interfaceNumber, uint32_t version, uint32_t* kind);
    virtual void release();
    virtual StringView name() const;
    virtual StringView directory() const;
    virtual QelStatus fullPath(TextSink& out) const;
    virtual StringView shortName() const;
    virtual int64_t creationTime() const;
    virtual int64_t lastAccessTime() const;
    virtual int64_t lastWriteTime() const;
    virtual int64_t changeTime() const;
    virtual uint32_t eaSize() const;
    // The entry's discretionary list and label, read by full path.
    virtual QelStatus readSecurity(SecurityDescriptor& out) const;
    virtual QelStatus writeSecurity(SecurityDescriptor& descriptor) const;
    virtual uint64_t size() const;
    virtual uint32_t attributes() const;
    virtual QelStatus readSecurity(SecurityObject& out) const;
    virtual QelStatus writeSecurity(SecurityObject& descriptor) const;

private:
    friend class DirectoryFind;
    FindEntry() = default;
    virtual ~FindEntry() = default;

    FindRecord m_record{};
    WideString m_directory;
    bool m_fullPaths = false;
    EntryAllocator* m_allocator = nullptr;
};

class DirectoryFind
{
public:
    DirectoryFind() = default;
    ~DirectoryFind() { closeFind(); }
    DirectoryFind(const DirectoryFind&) = delete;
    DirectoryFind& operator=(const DirectoryFind&) = delete;

    // 0 when positioned on a selected entry, QEL_I_NO_MORE_ITEMS when there is none, else the
    // failure (the find then stays closed). An open find is closed first; "" means "*".
    [[nodiscard]] QelStatus openFind(StringView directory, StringView pattern, FindFlags flags);
    // Back to the first selected entry: 0 or QEL_I_NO_MORE_ITEMS.
    [[nodiscard]] QelStatus firstEntry();
    // 0, or QEL_I_NO_MORE_ITEMS (again on every later call) at the end.
    [[nodiscard]] QelStatus nextEntry();
    // A copy of the current entry; QEL_E_NO_MORE_ITEMS when there is none.
    [[nodiscard]] QelStatus currentEntry(FindEntry** out, EntryAllocator* allocator = nullptr);
    void closeFind();

    bool hasEntry() const { return m_hasEntry != 0; }
    const FindRecord& record() const { return m_record; }
    StringView directory() const { return m_directory.view(); }
    FindFlags flags() const { return m_flags; }

private:
    QelStatus firstQuery();
    QelStatus positionOnFirst();
    QelStatus advance();
    bool selected() const;
    void freeBuffer();

    KernelHandle m_handle;
    FindRecord m_record{};
    std::unique_ptr<uint8_t[]> m_buffer;
    size_t m_cursor = 0;
    size_t m_bufferUsed = 0;
    WideString m_directory;
    WideString m_pattern;
    FindFlags m_flags = 0;
    uint8_t m_hasEntry = 0;
    uint8_t m_atFirst = 0;
};

class DirectoryEnumerator
{
public:
    [[nodiscard]] QelStatus open(StringView directory, StringView pattern, FindFlags flags)
    {
        return m_find.openFind(directory, pattern, flags);
    }
    [[nodiscard]] QelStatus first() { return m_find.firstEntry(); }
    [[nodiscard]] QelStatus next() { return m_find.nextEntry(); }
    [[nodiscard]] QelStatus current(FindEntry** out, EntryAllocator* allocator = nullptr)
    {
        return m_find.currentEntry(out, allocator);
    }
    void close() { m_find.closeFind(); }
    DirectoryFind& find() { return m_find; }

private:
    DirectoryFind m_find;
};

} // namespace qel
