#include "base/security/security_descriptor.h"

#include "base/native/native_runtime.h"
#include "base/native/query_buffer.h"
#include "nt/nt_security.h"

#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>

namespace qel {
namespace {

constexpr size_t kAceHeaderBytes = 4;
constexpr size_t kKnownAceFixedBytes = 8; // header and mask, then the SID
constexpr size_t kAclHeaderBytes = 8;
// AclSize is a 16-bit field and the lists are measured in whole 32-bit words, so this is the
// largest size that fits both.
constexpr size_t kMaxAclBytes = 0xFFFC;
// Room for the absolute header, which grows with the pointer size; buildDescriptor asserts that it
// fits. The first part, normally the owner SID, starts right after it.
constexpr size_t kDescriptorHeaderBytes = 64;
constexpr uint32_t kLabelPolicy = 4;
constexpr uint16_t kSelfRelative = 0x8000;
constexpr uint16_t kDaclPresent = 0x0004;
constexpr uint16_t kSaclPresent = 0x0010;
// Two lists of the largest size take 0x1FFF8 bytes, which leaves ample room for the header and two
// SIDs.
constexpr size_t kMaxSerialisedBytes = 0x30000;

bool isDenyType(uint32_t type)
{
    // Denied, denied-object, denied-callback and denied-callback-object entries.
    return type == 1 || type == 6 || type == 10 || type == 12;
}

// One such entry in a list makes buildDescriptor create that list with the directory-service
// revision.
bool isObjectType(uint32_t type)
{
    return (type >= 5 && type <= 8) || type == 11 || type == 12 || type == 15 || type == 16;
}

// Room an entry takes in a list being built, kept to whole 32-bit words.
size_t entryBytes(const AceEntry& entry)
{
    // A raw size of 10 takes 12. A SID is 8 bytes plus 4 per sub-authority, so the other branch is
    // already a multiple of 4.
    if (entry.raw != nullptr)
        return (entry.rawSize + 3u) & ~size_t{3};
    return kKnownAceFixedBytes + nt::RtlLengthSid(const_cast<uint8_t*>(entry.sid.bytes));
}

bool isSpecific(const AceEntry& entry)
{
    return entry.sidNumber == kSidOther || entry.sidNumber == kSidTokenUser;
}

bool isInherited(const AceEntry& entry)
{
    return (entry.flags & nt::kAceFlagInherited) != 0;
}

// The entry order's ranks: explicit deny-specific 0, deny-generic 1, allow 2, inherited 3.
int rankOf(const AceEntry& entry)
{
    // Tested before the type, so an inherited deny entry is 3 and not 0 or 1; it stays behind the
    // explicit allows.
    if (isInherited(entry))
        return 3;
    if (isDenyType(entry.type))
        return isSpecific(entry) ? 0 : 1;
    return 2;
}

// A new entry goes in front of the first entry of this rank or higher (4: at the end).
int insertionRank(const AceEntry& entry)
{
    // Deny-specific entries go in front of the first entry of rank 1 or more, which is just behind
    // the other deny-specific ones, so they keep their order of arrival. The same holds for rank 1
    // and its limit 2.
    switch (rankOf(entry)) {
    case 0:
        return 1;
    case 1:
        return 2;
    case 2:
        // A specific allow goes in front of every allow, so the newest comes first; a generic
        // one after all of them.
        return isSpecific(entry) ? 2 : 3;
    default:
        return 4;
    }
}

uint16_t readWord(const uint8_t* at)
{
    uint16_t value;
    // Entries can start at any address the sizes before them lead to, so the word is copied rather
    // than read through a pointer.
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// Steps once through the entries of a list whose AclSize bytes are readable. The system's own
// check lets entries shorter than a header through (and the add functions then never find the
// list's end), so this walk decides: an entry that does not lie wholly inside the list, or is
// shorter than a header, ends the walk as broken.
class AceWalk
{
public:
    explicit AceWalk(const void* acl)
        : m_acl(static_cast<const uint8_t*>(acl)), m_size(readWord(m_acl + 2)),
          m_left(readWord(m_acl + 4))
    {
        // A size below the header would make m_size - m_offset wrap, as m_offset starts at 8.
        m_broken = m_size < kAclHeaderBytes;
    }

    // The next entry, or null after the last one or at a broken one.
    const uint8_t* next()
    {
        // Null stands for both the end and a broken entry, so callers ask broken() after the loop.
        if (m_broken || m_left == 0)
            return nullptr;
        if (m_size - m_offset < kAceHeaderBytes) {
            m_broken = true;
            return nullptr;
        }
        const uint8_t* entry = m_acl + m_offset;
        size_t size = readWord(entry + 2);
        // The offset never passes m_size, so the subtraction cannot wrap. In a list of 28 bytes
        // with one entry of 20, the offset moves from 8 to 28 and the walk ends; an entry claiming
        // 24 is broken.
        if (size < kAceHeaderBytes || size > m_size - m_offset) {
            m_broken = true;
            return nullptr;
        }
        m_offset += size;
        --m_left;
        return entry;
    }

    bool broken() const { return m_broken; }

private:
    const uint8_t* m_acl;
    size_t m_size;
    size_t m_left;
    size_t m_offset = kAclHeaderBytes;
    bool m_broken;
};

// Checks a SID that lies in [sid, sid + room) without reading past it.
bool validSidIn(const uint8_t* sid, size_t room)
{
    // Eight bytes hold the revision, the sub-authority count and the authority, so the count can
    // be read after this test. A count of 2 then needs 16 bytes.
    if (room < 8)
        return false;
    if (static_cast<size_t>(8 + 4 * sid[1]) > room)
        return false;
    return nt::RtlValidSid(const_cast<uint8_t*>(sid)) != 0;
}

bool isKnownType(uint8_t type)
{
    return type == nt::kAceTypeAccessAllowed || type == nt::kAceTypeAccessDenied ||
           type == nt::kAceTypeMandatoryLabel;
}

// An allow, deny or label entry holds its mask and a valid SID inside its own size.
bool knownEntryFits(const uint8_t* ace)
{
    size_t size = readWord(ace + 2);
    // The size is compared first, so the subtraction cannot wrap for an entry that ends before its
    // SID.
    return size >= kKnownAceFixedBytes &&
           validSidIn(ace + kKnownAceFixedBytes, size - kKnownAceFixedBytes);
}

// A list whose AclSize bytes are readable: every entry inside it, the SIDs of the entries this
// library interprets inside those, then the system's check.
bool validAcl(const uint8_t* acl)
{
    // The walk runs to the end before RtlValidAcl sees the list, so the system's check meets only
    // entries that lie inside it.
    AceWalk walk(acl);
    while (const uint8_t* ace = walk.next()) {
        if (isKnownType(ace[0]) && !knownEntryFits(ace))
            return false;
    }
    return !walk.broken() && nt::RtlValidAcl(reinterpret_cast<PACL>(const_cast<uint8_t*>(acl)));
}

bool validAclIn(const uint8_t* acl, size_t room)
{
    if (room < kAclHeaderBytes || readWord(acl + 2) > room)
        return false;
    return validAcl(acl);
}

// Appends entries to a list made by RtlCreateAcl without walking it again for each one (the
// system's add functions look for the end from the start every time).
class AclFiller
{
public:
    // acl must already have its header, and capacity must be at least those 8 bytes, because
    // m_used starts behind it.
    AclFiller(PACL acl, size_t capacity)
        : m_bytes(reinterpret_cast<uint8_t*>(acl)), m_capacity(capacity)
    {
    }

    [[nodiscard]] QelStatus append(const void* entry, size_t size)
    {
        if (size > m_capacity - m_used)
            return QEL_E_INVALID_DATA;
        std::memcpy(m_bytes + m_used, entry, size);
        m_used += size;
        PACL acl = reinterpret_cast<PACL>(m_bytes);
        ++acl->AceCount;
        return 0;
    }

    // An allow, deny or label entry: header, mask and SID.
    [[nodiscard]] QelStatus appendKnown(uint8_t type, uint32_t flags, uint32_t mask,
                                        const SidBuffer& sid)
    {
        // A SID with one sub-authority is 12 bytes, so its entry is 20 bytes long: 4 of header, 4
        // of mask and the SID. sid must be valid, for its own count decides how much is copied.
        uint8_t entry[kKnownAceFixedBytes + kSidBytes];
        size_t sidLength = nt::RtlLengthSid(const_cast<uint8_t*>(sid.bytes));
        uint16_t size = static_cast<uint16_t>(kKnownAceFixedBytes + sidLength);
        entry[0] = type;
        entry[1] = static_cast<uint8_t>(flags);
        std::memcpy(entry + 2, &size, 2);
        std::memcpy(entry + 4, &mask, 4);
        std::memcpy(entry + kKnownAceFixedBytes, sid.bytes, sidLength);
        return append(entry, size);
    }

    // Cuts the list down to the bytes its entries use.
    void finish() { reinterpret_cast<PACL>(m_bytes)->AclSize = static_cast<WORD>(m_used); }

private:
    uint8_t* m_bytes;
    size_t m_capacity;
    size_t m_used = kAclHeaderBytes;
};

// A copy of sid in out, and its table number as classifySid gives it.
QelStatus classifiedCopy(SidBuffer& out, WellKnownSid& number, PSID sid)
{
    QelStatus status = copySid(out, sid);
    if (status < 0)
        return status;
    return classifySid(number, out.sid());
}

} // namespace

uint32_t labelLevelFromRid(uint32_t rid)
{
    // Only the exact values match: 0x2100 lies between medium and high and gives LabelNone, which
    // setLabel refuses.
    switch (rid) {
    case 0x0000:
        return LabelUntrusted;
    case 0x1000:
        return LabelLow;
    case 0x2000:
        return LabelMedium;
    case 0x3000:
        return LabelHigh;
    case 0x4000:
        return LabelSystem;
    case 0x5000:
        return LabelProtectedProcess;
    default:
        return LabelNone;
    }
}

bool isValidDescriptor(PSECURITY_DESCRIPTOR descriptor)
{
    // Takes both the absolute and the self-relative form. It does not know the size of the memory,
    // so the parts must be readable; isValidSelfRelative does its bounds checks before coming
    // here. A missing owner or group and a null list all pass.
    if (descriptor == nullptr)
        return false;
    if (static_cast<const uint8_t*>(descriptor)[0] != nt::kSecurityDescriptorRevision)
        return false;
    PSID sid = nullptr;
    BOOLEAN defaulted = FALSE;
    if (nt::RtlGetOwnerSecurityDescriptor(descriptor, &sid, &defaulted) < 0)
        return false;
    if (sid != nullptr && !nt::RtlValidSid(sid))
        return false;
    if (nt::RtlGetGroupSecurityDescriptor(descriptor, &sid, &defaulted) < 0)
        return false;
    if (sid != nullptr && !nt::RtlValidSid(sid))
        return false;
    BOOLEAN present = FALSE;
    PACL acl = nullptr;
    if (nt::RtlGetDaclSecurityDescriptor(descriptor, &present, &acl, &defaulted) < 0)
        return false;
    if (present && acl != nullptr && !validAcl(reinterpret_cast<const uint8_t*>(acl)))
        return false;
    if (nt::RtlGetSaclSecurityDescriptor(descriptor, &present, &acl, &defaulted) < 0)
        return false;
    if (present && acl != nullptr && !validAcl(reinterpret_cast<const uint8_t*>(acl)))
        return false;
    return true;
}

bool isValidSelfRelative(const void* descriptor, size_t size)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(descriptor);
    // 20 bytes are the self-relative header: revision, a reserved byte, the control word and four
    // 32-bit offsets.
    if (bytes == nullptr || size < 20 || bytes[0] != nt::kSecurityDescriptorRevision)
        return false;
    uint16_t control;
    std::memcpy(&control, bytes + 2, 2);
    if ((control & kSelfRelative) == 0)
        return false;
    uint32_t offsets[4]; // owner, group, SACL, DACL
    std::memcpy(offsets, bytes + 4, sizeof(offsets));
    for (int i = 0; i < 4; ++i) {
        uint32_t offset = offsets[i];
        // Offset 0 means the part is absent. Others must point behind the header and inside the
        // buffer: with a size of 100, offsets 20 to 99 pass the next test and leave 80 to 1 bytes
        // of room.
        if (offset == 0)
            continue;
        if (offset < 20 || offset >= size)
            return false;
        if (i < 2 && !validSidIn(bytes + offset, size - offset))
            return false;
        bool present = (control & (i == 2 ? kSaclPresent : kDaclPresent)) != 0;
        // A list offset whose present bit is clear is not followed, and the system's getters then
        // report no list either.
        if (i >= 2 && present && !validAclIn(bytes + offset, size - offset))
            return false;
    }
    return isValidDescriptor(const_cast<uint8_t*>(bytes));
}

SecurityDescriptor::~SecurityDescriptor() = default;

QelStatus SecurityDescriptor::create(SecurityDescriptor** out)
{
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    SecurityDescriptor* object = new (std::nothrow) SecurityDescriptor();
    if (object == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    *out = object;
    return 0;
}

void SecurityDescriptor::release()
{
    // Only for objects from create or clone; an instance on the stack is destroyed by leaving its
    // scope.
    delete this;
}

QelStatus SecurityDescriptor::clone(SecurityObject** out) const
{
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    SecurityDescriptor* copy = nullptr;
    QelStatus status = create(&copy);
    if (status < 0)
        return status;
    copy->m_ownerNumber = m_ownerNumber;
    copy->m_owner = m_owner;
    copy->m_groupNumber = m_groupNumber;
    copy->m_group = m_group;
    copy->m_label = m_label;
    // Entries are appended in their present order: the order rules already hold.
    for (AceListKind kind : {AceListKind::System, AceListKind::Discretionary}) {
        for (const AceEntry* entry = list(kind).first; entry != nullptr; entry = entry->next) {
            AceEntry* target = nullptr;
            status = copy->newEntry(&target, entry->raw != nullptr ? entry->rawSize : 0);
            if (status >= 0 && entry->raw != nullptr)
                std::memcpy(target->raw, entry->raw, entry->rawSize);
            if (status < 0) {
                copy->release();
                return status;
            }
            uint8_t* raw = target->raw;
            *target = *entry;
            target->raw = raw;
            copy->linkBefore(copy->listOf(kind), target, nullptr);
        }
    }
    copy->m_system.form = m_system.form;
    copy->m_discretionary.form = m_discretionary.form;
    copy->m_control = m_control;
    copy->m_builtValid = 0;
    *out = copy;
    return 0;
}

void SecurityDescriptor::clear()
{
    for (size_t i = 0; i < m_storageCount; ++i)
        m_storage[i].reset();
    m_storageCount = 0;
    m_system = AceList{};
    m_discretionary = AceList{};
    m_ownerNumber = -1;
    m_groupNumber = -1;
    m_label = MandatoryLabel{};
    m_control = 0;
    freeBuilt();
}

void SecurityDescriptor::setControl(uint16_t bits)
{
    m_control = bits & (kDaclControlBits | kSaclControlBits);
    m_builtValid = 0;
}

void SecurityDescriptor::freeBuilt()
{
    m_built.reset();
    m_builtSize = 0;
    m_builtCapacity = 0;
    m_builtValid = 0;
}

void SecurityDescriptor::resetList(AceListKind kind, AceListForm form)
{
    // The entries stay in the storage until the object is cleared.
    AceList& list = listOf(kind);
    list = AceList{};
    list.form = form;
    m_builtValid = 0;
}

uint32_t SecurityDescriptor::currentMask() const
{
    uint32_t mask = 0;
    if (m_ownerNumber != -1)
        mask |= kSecurityOwner;
    if (m_groupNumber != -1)
        mask |= kSecurityGroup;
    if (m_discretionary.form != AceListForm::Absent)
        mask |= kSecurityDacl;
    if (m_system.form != AceListForm::Absent)
        mask |= kSecuritySacl;
    if (m_label.present())
        mask |= kSecurityLabel;
    return mask;
}

QelStatus SecurityDescriptor::presentMask(uint32_t* out) const
{
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    *out = currentMask();
    return 0;
}

QelStatus SecurityDescriptor::newEntry(AceEntry** out, uint32_t rawSize)
{
    if (m_storageCount == m_storageCapacity) {
        size_t capacity = m_storageCapacity + m_storageCapacity / 2 + 1;
        std::unique_ptr<std::unique_ptr<StoredEntry>[]> grown(
            new (std::nothrow) std::unique_ptr<StoredEntry>[capacity]);
        if (!grown)
            return QEL_E_OUT_OF_MEMORY;
        for (size_t i = 0; i < m_storageCount; ++i)
            grown[i] = std::move(m_storage[i]);
        m_storage = std::move(grown);
        m_storageCapacity = capacity;
    }
    std::unique_ptr<StoredEntry> stored(new (std::nothrow) StoredEntry{});
    if (!stored)
        return QEL_E_OUT_OF_MEMORY;
    if (rawSize != 0) {
        stored->raw.reset(new (std::nothrow) uint8_t[rawSize]);
        if (!stored->raw)
            return QEL_E_OUT_OF_MEMORY;
        stored->entry.raw = stored->raw.get();
        stored->entry.rawSize = rawSize;
    }
    stored->entry.sidNumber = kSidNone;
    *out = &stored->entry;
    m_storage[m_storageCount++] = std::move(stored);
    return 0;
}

void SecurityDescriptor::insertOrdered(AceList& list, AceEntry* entry)
{
    // Explicit entries: deny-specific, deny-generic, allow (newest specific first, generic in
    // arrival order); inherited entries follow them in the order they came in, so a list read
    // from an object keeps the canonical order when it is written back.
    int rank = insertionRank(*entry);
    // rankStart[r - 1] is the first entry of rank r or higher, or null when there is none, and
    // null means append. A generic allow has insertion rank 3 and so lands in front of
    // rankStart[2], the first inherited entry.
    linkBefore(list, entry, rank > 3 ? nullptr : list.rankStart[rank - 1]);
}

void SecurityDescriptor::linkBefore(AceList& list, AceEntry* entry, AceEntry* before)
{
    entry->next = before;
    entry->prev = before != nullptr ? before->prev : list.last;
    if (entry->prev != nullptr)
        entry->prev->next = entry;
    else
        list.first = entry;
    if (before != nullptr)
        before->prev = entry;
    else
        list.last = entry;
    // The ranks stay sorted, so the entry now starts its own rank and each lower one whose
    // first entry it precedes.
    int rank = rankOf(*entry);
    for (int r = 1; r <= rank; ++r) {
        if (list.rankStart[r - 1] == before)
            list.rankStart[r - 1] = entry;
    }
    ++list.count;
    list.form = AceListForm::Entries;
    m_builtValid = 0;
}

QelStatus SecurityDescriptor::addTyped(AceListKind list, uint32_t type, uint32_t flags,
                                       uint32_t mask, PSID sid)
{
    SidBuffer copy;
    WellKnownSid number = kSidNone;
    // The SID is copied and classified before an entry is made, so a failure there leaves the list
    // as it was.
    QelStatus status = classifiedCopy(copy, number, sid);
    if (status < 0)
        return status;
    AceEntry* entry = nullptr;
    status = newEntry(&entry);
    if (status < 0)
        return status;
    entry->type = type;
    entry->flags = flags;
    entry->mask = mask;
    entry->sidNumber = number;
    entry->sid = copy;
    insertOrdered(listOf(list), entry);
    return 0;
}

QelStatus SecurityDescriptor::addAllowed(AceListKind list, uint32_t flags, uint32_t mask, PSID sid)
{
    return addTyped(list, kAceAllow, flags, mask, sid);
}

QelStatus SecurityDescriptor::addDenied(AceListKind list, uint32_t flags, uint32_t mask, PSID sid)
{
    return addTyped(list, kAceDeny, flags, mask, sid);
}

QelStatus SecurityDescriptor::addAllowedForRestricted(uint32_t flags)
{
    SidBuffer restricted;
    QelStatus status = sidFromWellKnown(kSidRestricted, restricted);
    if (status < 0)
        return status;
    return addAllowed(AceListKind::Discretionary, flags, kRestrictedAccessMask, restricted.sid());
}

QelStatus SecurityDescriptor::addEntry(AceListKind list, const AceEntry& source)
{
    if (source.raw == nullptr) {
        if (source.type != kAceAllow && source.type != kAceDeny)
            return QEL_E_NOT_SUPPORTED;
        return addTyped(list, source.type, source.flags, source.mask,
                        const_cast<uint8_t*>(source.sid.bytes));
    }
    AceEntry* entry = nullptr;
    QelStatus status = newEntry(&entry, source.rawSize);
    if (status < 0)
        return status;
    std::memcpy(entry->raw, source.raw, source.rawSize);
    entry->type = source.type;
    entry->flags = source.flags;
    entry->mask = source.mask;
    insertOrdered(listOf(list), entry);
    return 0;
}

QelStatus SecurityDescriptor::setPrincipal(SidBuffer& slot, int32_t& slotNumber, PSID sid)
{
    // Works on a local copy, so a failure leaves the old principal in place.
    SidBuffer copy;
    WellKnownSid number = kSidNone;
    QelStatus status = classifiedCopy(copy, number, sid);
    if (status < 0)
        return status;
    slot = copy;
    slotNumber = number;
    m_builtValid = 0;
    return 0;
}

QelStatus SecurityDescriptor::setOwner(PSID sid)
{
    return setPrincipal(m_owner, m_ownerNumber, sid);
}

QelStatus SecurityDescriptor::setGroup(PSID sid)
{
    return setPrincipal(m_group, m_groupNumber, sid);
}

QelStatus SecurityDescriptor::setLabel(PSID sid, uint32_t flags)
{
    SidBuffer copy;
    QelStatus status = copySid(copy, sid);
    if (status < 0)
        return status;
    // Byte 1 is the sub-authority count. A label SID has exactly one, so the level is the four
    // bytes at offset 8, for example 0x2000 for medium.
    if (copy.bytes[1] != 1)
        return QEL_E_INVALID_ARGUMENT;
    uint32_t rid;
    std::memcpy(&rid, copy.bytes + 8, 4);
    uint32_t level = labelLevelFromRid(rid);
    if (level == LabelNone)
        return QEL_E_INVALID_ARGUMENT;
    WellKnownSid number = kSidNone;
    status = classifySid(number, copy.sid());
    if (status < 0)
        return status;
    m_label.sidNumber = number;
    m_label.sid = copy;
    m_label.level = level;
    m_label.flags = flags;
    m_builtValid = 0;
    return 0;
}

void SecurityDescriptor::clearLabel()
{
    m_label = MandatoryLabel{};
    m_builtValid = 0;
}

// Walks one list and adds what the two switches ask for: entries for the allow, deny and verbatim
// ones, label for the mandatory label, which goes to m_label and not into the list. Entries added
// before a failure stay; parseDescriptor clears them.
QelStatus SecurityDescriptor::parseList(PACL acl, AceListKind list, bool entries, bool label)
{
    AceWalk walk(acl);
    while (const uint8_t* ace = walk.next()) {
        const nt::KnownAce* known = reinterpret_cast<const nt::KnownAce*>(ace);
        uint8_t type = known->Header.AceType;
        size_t size = known->Header.AceSize;
        if (isKnownType(type) && !knownEntryFits(ace))
            return QEL_E_INVALID_ARGUMENT;
        if (type == nt::kAceTypeMandatoryLabel) {
            if (!label)
                continue;
            QelStatus status =
                setLabel(const_cast<ULONG*>(&known->SidStart), known->Header.AceFlags);
            if (status < 0)
                return status;
            continue;
        }
        if (!entries)
            continue;
        if (type == nt::kAceTypeAccessAllowed || type == nt::kAceTypeAccessDenied) {
            QelStatus status = addTyped(list, type, known->Header.AceFlags, known->Mask,
                                        const_cast<ULONG*>(&known->SidStart));
            if (status < 0)
                return status;
            continue;
        }
        AceEntry verbatim{};
        verbatim.type = type;
        verbatim.flags = known->Header.AceFlags;
        // An entry of less than 8 bytes has no whole mask, so mask stays 0.
        if (size >= kKnownAceFixedBytes)
            std::memcpy(&verbatim.mask, ace + kAceHeaderBytes, sizeof(verbatim.mask));
        verbatim.sidNumber = kSidNone;
        verbatim.raw = const_cast<uint8_t*>(ace);
        verbatim.rawSize = static_cast<uint32_t>(size);
        QelStatus status = addEntry(list, verbatim);
        if (status < 0)
            return status;
    }
    return walk.broken() ? QEL_E_INVALID_ARGUMENT : 0;
}

QelStatus SecurityDescriptor::parseDescriptor(PSECURITY_DESCRIPTOR descriptor, uint32_t mask)
{
    if (!isValidDescriptor(descriptor))
        return QEL_E_INVALID_ARGUMENT;
    clear();
    BOOLEAN defaulted = FALSE;
    QelStatus status = 0;
    if (mask & kSecurityOwner) {
        PSID sid = nullptr;
        nt::RtlGetOwnerSecurityDescriptor(descriptor, &sid, &defaulted);
        if (sid != nullptr)
            status = setOwner(sid);
    }
    if (status >= 0 && (mask & kSecurityGroup)) {
        PSID sid = nullptr;
        nt::RtlGetGroupSecurityDescriptor(descriptor, &sid, &defaulted);
        if (sid != nullptr)
            status = setGroup(sid);
    }
    if (status >= 0 && (mask & kSecurityDacl)) {
        BOOLEAN present = FALSE;
        PACL acl = nullptr;
        nt::RtlGetDaclSecurityDescriptor(descriptor, &present, &acl, &defaulted);
        if (present)
            resetList(AceListKind::Discretionary,
                      acl != nullptr ? AceListForm::Entries : AceListForm::Null);
        if (present && acl != nullptr)
            status = parseList(acl, AceListKind::Discretionary, true, false);
    }
    if (status >= 0 && (mask & (kSecuritySacl | kSecurityLabel))) {
        BOOLEAN present = FALSE;
        PACL acl = nullptr;
        nt::RtlGetSaclSecurityDescriptor(descriptor, &present, &acl, &defaulted);
        if (present && (mask & kSecuritySacl))
            resetList(AceListKind::System,
                      acl != nullptr ? AceListForm::Entries : AceListForm::Null);
        if (present && acl != nullptr)
            status = parseList(acl, AceListKind::System, (mask & kSecuritySacl) != 0, true);
    }
    if (status >= 0) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        ULONG revision = 0;
        if (nt::RtlGetControlSecurityDescriptor(descriptor, &control, &revision) >= 0) {
            uint16_t kept = 0;
            if (mask & kSecurityDacl)
                kept |= control & kDaclControlBits;
            if (mask & (kSecuritySacl | kSecurityLabel))
                kept |= control & kSaclControlBits;
            setControl(kept);
        }
    }
    if (status < 0)
        clear();
    return status;
}

QelStatus SecurityDescriptor::setFromDescriptor(PSECURITY_DESCRIPTOR descriptor, uint32_t mask)
{
    clear();
    return parseDescriptor(descriptor, mask);
}

QelStatus SecurityDescriptor::buildDescriptor()
{
    uint32_t mask = currentMask();
    if (!osVersion().isVistaOrLater())
        mask &= ~kSecurityLabel;
    if (m_builtValid)
        return 0;

    auto listBytes = [](const AceList& list, bool& objectEntries) {
        size_t bytes = 0;
        for (const AceEntry* entry = list.first; entry != nullptr; entry = entry->next) {
            bytes += entryBytes(*entry);
            objectEntries = objectEntries || (entry->raw != nullptr && isObjectType(entry->type));
        }
        return bytes;
    };
    bool saclObjects = false;
    bool daclObjects = false;
    // A null list takes no bytes: the descriptor marks it present with nothing behind it. The
    // label needs a system list, so a null one becomes an empty list beside a label.
    const bool labelled = (mask & kSecurityLabel) != 0;
    const bool saclNull = (mask & kSecuritySacl) && m_system.form == AceListForm::Null && !labelled;
    const bool daclNull = (mask & kSecurityDacl) && m_discretionary.form == AceListForm::Null;
    size_t saclSize = 0;
    if (((mask & kSecuritySacl) && !saclNull) || labelled) {
        saclSize = kAclHeaderBytes + listBytes(m_system, saclObjects);
        if (labelled)
            saclSize += kKnownAceFixedBytes + nt::RtlLengthSid(m_label.sid.sid());
    }
    size_t daclSize = 0;
    if ((mask & kSecurityDacl) && !daclNull)
        daclSize = kAclHeaderBytes + listBytes(m_discretionary, daclObjects);
    if (saclSize > kMaxAclBytes || daclSize > kMaxAclBytes)
        return QEL_E_TOO_LARGE;
    size_t ownerSize = (mask & kSecurityOwner) ? nt::RtlLengthSid(m_owner.sid()) : 0;
    size_t groupSize = (mask & kSecurityGroup) ? nt::RtlLengthSid(m_group.sid()) : 0;
    size_t total = kDescriptorHeaderBytes + ownerSize + groupSize + saclSize + daclSize;
    static_assert(sizeof(SECURITY_DESCRIPTOR) <= kDescriptorHeaderBytes);

    if (m_builtCapacity < total) {
        std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[total]);
        if (!block)
            return QEL_E_OUT_OF_MEMORY;
        freeBuilt();
        m_built = std::move(block);
        m_builtCapacity = total;
    }
    std::memset(m_built.get(), 0, total);
    m_builtSize = total;
    PSECURITY_DESCRIPTOR descriptor = m_built.get();
    nt::NtStatus ntStatus =
        nt::RtlCreateSecurityDescriptor(descriptor, nt::kSecurityDescriptorRevision);
    if (ntStatus < 0)
        return statusFromNtStatus(ntStatus);
    size_t offset = kDescriptorHeaderBytes;
    if (ownerSize != 0) {
        std::memcpy(m_built.get() + offset, m_owner.bytes, ownerSize);
        ntStatus = nt::RtlSetOwnerSecurityDescriptor(descriptor, m_built.get() + offset, FALSE);
        if (ntStatus < 0)
            return statusFromNtStatus(ntStatus);
        offset += ownerSize;
    }
    if (groupSize != 0) {
        std::memcpy(m_built.get() + offset, m_group.bytes, groupSize);
        ntStatus = nt::RtlSetGroupSecurityDescriptor(descriptor, m_built.get() + offset, FALSE);
        if (ntStatus < 0)
            return statusFromNtStatus(ntStatus);
        offset += groupSize;
    }

    auto fillAcl = [](PACL acl, size_t size, bool objects, const AceList& list,
                      const MandatoryLabel* label) -> QelStatus {
        ULONG revision = objects ? nt::kAclRevisionDs : nt::kAclRevision;
        nt::NtStatus result = nt::RtlCreateAcl(acl, static_cast<ULONG>(size), revision);
        if (result < 0)
            return statusFromNtStatus(result);
        AclFiller filler(acl, size);
        for (const AceEntry* entry = list.first; entry != nullptr; entry = entry->next) {
            QelStatus status;
            if (entry->raw != nullptr) {
                if (entry->type == nt::kAceTypeCompound && revision <= nt::kAclRevision)
                    return QEL_E_UNSUPPORTED_TYPE;
                status = filler.append(entry->raw, entry->rawSize);
            } else if (entry->type == kAceAllow || entry->type == kAceDeny) {
                status = filler.appendKnown(static_cast<uint8_t>(entry->type), entry->flags,
                                            entry->mask, entry->sid);
            } else {
                return QEL_E_NOT_SUPPORTED;
            }
            if (status < 0)
                return status;
        }
        if (label != nullptr) {
            QelStatus status = filler.appendKnown(nt::kAceTypeMandatoryLabel, label->flags,
                                                  kLabelPolicy, label->sid);
            if (status < 0)
                return status;
        }
        filler.finish();
        return 0;
    };

    if (saclSize != 0) {
        PACL acl = reinterpret_cast<PACL>(m_built.get() + offset);
        QelStatus status = fillAcl(acl, saclSize, saclObjects, m_system,
                                   (mask & kSecurityLabel) ? &m_label : nullptr);
        if (status < 0)
            return status;
        ntStatus = nt::RtlSetSaclSecurityDescriptor(descriptor, TRUE, acl, FALSE);
        if (ntStatus < 0)
            return statusFromNtStatus(ntStatus);
        offset += saclSize;
    }
    if (daclSize != 0) {
        PACL acl = reinterpret_cast<PACL>(m_built.get() + offset);
        QelStatus status = fillAcl(acl, daclSize, daclObjects, m_discretionary, nullptr);
        if (status < 0)
            return status;
        ntStatus = nt::RtlSetDaclSecurityDescriptor(descriptor, TRUE, acl, FALSE);
        if (ntStatus < 0)
            return statusFromNtStatus(ntStatus);
    }
    if (saclNull) {
        ntStatus = nt::RtlSetSaclSecurityDescriptor(descriptor, TRUE, nullptr, FALSE);
        if (ntStatus < 0)
            return statusFromNtStatus(ntStatus);
    }
    if (daclNull) {
        ntStatus = nt::RtlSetDaclSecurityDescriptor(descriptor, TRUE, nullptr, FALSE);
        if (ntStatus < 0)
            return statusFromNtStatus(ntStatus);
    }
    uint16_t control = 0;
    if (daclSize != 0 || daclNull)
        control |= m_control & kDaclControlBits;
    if (saclSize != 0 || saclNull)
        control |= m_control & kSaclControlBits;
    if (control != 0) {
        ntStatus = nt::RtlSetControlSecurityDescriptor(
            descriptor, kDaclControlBits | kSaclControlBits, control);
        if (ntStatus < 0)
            return statusFromNtStatus(ntStatus);
    }
    if (!isValidDescriptor(descriptor))
        return QEL_E_INVALID_ARGUMENT;
    m_builtValid = 1;
    return 0;
}

QelStatus SecurityDescriptor::getDescriptor(PSECURITY_DESCRIPTOR* out)
{
    if (out == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    QelStatus status = buildDescriptor();
    if (status < 0)
        return status;
    *out = m_built.get();
    return 0;
}

QelStatus SecurityDescriptor::serialise(ByteWriter& writer)
{
    if (!m_builtValid || m_built == nullptr)
        return QEL_E_NOT_INITIALIZED;
    InlineQueryBuffer<512> relative;
    ULONG length = 0;
    QelStatus status = queryNative(relative, [&](void* data, ULONG size, ULONG* needed) {
        length = size;
        nt::NtStatus ntStatus = nt::RtlAbsoluteToSelfRelativeSD(m_built.get(), data, &length);
        *needed = length;
        return ntStatus;
    });
    if (status < 0)
        return status;
    uint32_t mask = currentMask();
    uint64_t size = length;
    status = writer.write(&mask, sizeof(mask));
    if (status >= 0)
        status = writer.write(&size, sizeof(size));
    if (status >= 0)
        status = writer.write(relative.data(), length);
    return status;
}

QelStatus SecurityDescriptor::deserialise(ByteReader& reader)
{
    clear();
    uint32_t mask = 0;
    uint64_t size = 0;
    QelStatus status = reader.read(&mask, sizeof(mask));
    if (status < 0)
        return status;
    status = reader.read(&size, sizeof(size));
    if (status < 0)
        return status;
    if (size < 20 || size > kMaxSerialisedBytes)
        return QEL_E_INVALID_DATA;
    std::unique_ptr<uint8_t[]> relative(new (std::nothrow) uint8_t[size]);
    if (!relative)
        return QEL_E_OUT_OF_MEMORY;
    status = reader.read(relative.get(), size);
    if (status >= 0 && !isValidSelfRelative(relative.get(), size))
        status = QEL_E_INVALID_DATA;
    if (status >= 0)
        status = parseDescriptor(relative.get(), mask);
    return status;
}

} // namespace qel
