#include "base/security/security_descriptor.h"

#include "base/native/native_runtime.h"
#include "nt/nt_security.h"

#include <cstring>
#include <initializer_list>
#include <new>

namespace qel {
namespace {

constexpr size_t kKnownAceBytes = 76; // header, mask and the largest SID
constexpr size_t kAclHeaderBytes = 8;
constexpr size_t kDescriptorHeaderBytes = 64;
constexpr uint32_t kLabelPolicy = 4;
constexpr uint16_t kSelfRelative = 0x8000;
constexpr uint16_t kDaclPresent = 0x0004;
constexpr uint16_t kSaclPresent = 0x0010;
constexpr size_t kMaxSerialisedBytes = 0x30000;

bool isDenyType(uint32_t type)
{
    // Denied, denied-object, denied-callback and denied-callback-object entries.
    return type == 1 || type == 6 || type == 10 || type == 12;
}

bool isObjectType(uint32_t type)
{
    return (type >= 5 && type <= 8) || type == 11 || type == 12 || type == 15 || type == 16;
}

size_t entryBytes(const AceEntry& entry)
{
    return entry.raw != nullptr ? (entry.rawSize + 3u) & ~size_t{3} : kKnownAceBytes;
}

bool isSpecific(const AceEntry& entry)
{
    return entry.sidNumber == kSidOther || entry.sidNumber == kSidTokenUser;
}

bool isInherited(const AceEntry& entry)
{
    return (entry.flags & nt::kAceFlagInherited) != 0;
}

// Checks a SID that lies in [sid, sid + room) without reading past it.
bool validSidIn(const uint8_t* sid, size_t room)
{
    if (room < 8)
        return false;
    if (static_cast<size_t>(8 + 4 * sid[1]) > room)
        return false;
    return nt::RtlValidSid(const_cast<uint8_t*>(sid)) != 0;
}

bool validAclIn(const uint8_t* acl, size_t room)
{
    if (room < kAclHeaderBytes)
        return false;
    uint16_t size;
    std::memcpy(&size, acl + 2, 2);
    if (size > room)
        return false;
    return nt::RtlValidAcl(reinterpret_cast<PACL>(const_cast<uint8_t*>(acl))) != 0;
}

// Cuts the list down to the bytes its entries use; rejects compound entries in a list whose
// revision cannot carry them and entries that run past the list.
QelStatus trimAcl(PACL acl)
{
    size_t used = kAclHeaderBytes;
    for (ULONG i = 0; i < acl->AceCount; ++i) {
        PVOID ace = nullptr;
        nt::NtStatus status = nt::RtlGetAce(acl, i, &ace);
        if (status < 0)
            return statusFromNtStatus(static_cast<uint32_t>(status));
        const nt::AceHeader* header = static_cast<const nt::AceHeader*>(ace);
        if (header->AceType == nt::kAceTypeCompound && acl->AclRevision <= nt::kAclRevision)
            return QEL_E_UNSUPPORTED_TYPE;
        used += header->AceSize;
        if (used > acl->AclSize)
            return QEL_E_INVALID_DATA;
    }
    acl->AclSize = static_cast<WORD>(used);
    return 0;
}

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
    if (present && acl != nullptr && !nt::RtlValidAcl(acl))
        return false;
    if (nt::RtlGetSaclSecurityDescriptor(descriptor, &present, &acl, &defaulted) < 0)
        return false;
    if (present && acl != nullptr && !nt::RtlValidAcl(acl))
        return false;
    return true;
}

bool isValidSelfRelative(const void* descriptor, size_t size)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(descriptor);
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
        if (offset == 0)
            continue;
        if (offset < 20 || offset >= size)
            return false;
        if (i < 2 && !validSidIn(bytes + offset, size - offset))
            return false;
        bool present = (control & (i == 2 ? kSaclPresent : kDaclPresent)) != 0;
        if (i >= 2 && present && !validAclIn(bytes + offset, size - offset))
            return false;
    }
    return isValidDescriptor(const_cast<uint8_t*>(bytes));
}

SecurityDescriptor::~SecurityDescriptor()
{
    clear();
    delete[] m_storage;
}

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
            status = copy->newEntry(&target);
            if (status >= 0 && entry->raw != nullptr) {
                target->raw = new (std::nothrow) uint8_t[entry->rawSize];
                if (target->raw == nullptr)
                    status = QEL_E_OUT_OF_MEMORY;
                else
                    std::memcpy(target->raw, entry->raw, entry->rawSize);
            }
            if (status < 0) {
                copy->release();
                return status;
            }
            uint8_t* raw = target->raw;
            *target = *entry;
            target->raw = raw;
            AceList& into = copy->listOf(kind);
            target->next = nullptr;
            target->prev = into.last;
            if (into.last != nullptr)
                into.last->next = target;
            else
                into.first = target;
            into.last = target;
            ++into.count;
        }
    }
    *out = copy;
    return 0;
}

void SecurityDescriptor::clear()
{
    for (size_t i = 0; i < m_storageCount; ++i) {
        delete[] m_storage[i]->raw;
        delete m_storage[i];
    }
    m_storageCount = 0;
    m_system = AceList{};
    m_discretionary = AceList{};
    m_ownerNumber = -1;
    m_groupNumber = -1;
    m_label = MandatoryLabel{};
    freeBuilt();
}

void SecurityDescriptor::freeBuilt()
{
    delete[] m_built;
    m_built = nullptr;
    m_builtSize = 0;
    m_builtCapacity = 0;
    m_builtValid = 0;
}

uint32_t SecurityDescriptor::currentMask() const
{
    uint32_t mask = 0;
    if (m_ownerNumber != -1)
        mask |= kSecurityOwner;
    if (m_groupNumber != -1)
        mask |= kSecurityGroup;
    if (m_discretionary.count != 0)
        mask |= kSecurityDacl;
    if (m_system.count != 0)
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

QelStatus SecurityDescriptor::newEntry(AceEntry** out)
{
    if (m_storageCount == m_storageCapacity) {
        size_t capacity = m_storageCapacity + m_storageCapacity / 2 + 1;
        AceEntry** grown = new (std::nothrow) AceEntry*[capacity];
        if (grown == nullptr)
            return QEL_E_OUT_OF_MEMORY;
        if (m_storageCount != 0)
            std::memcpy(grown, m_storage, m_storageCount * sizeof(AceEntry*));
        delete[] m_storage;
        m_storage = grown;
        m_storageCapacity = capacity;
    }
    AceEntry* entry = new (std::nothrow) AceEntry{};
    if (entry == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    entry->sidNumber = kSidNone;
    m_storage[m_storageCount++] = entry;
    *out = entry;
    return 0;
}

void SecurityDescriptor::insertOrdered(AceList& list, AceEntry* entry)
{
    // Explicit entries: deny-specific, deny-generic, allow (newest specific first, generic in
    // arrival order); inherited entries follow them in the order they came in, so a list read
    // from an object keeps the canonical order when it is written back.
    AceEntry* before = nullptr;
    if (!isInherited(*entry)) {
        bool deny = isDenyType(entry->type);
        bool specific = isSpecific(*entry);
        for (AceEntry* at = list.first; at != nullptr; at = at->next) {
            bool atDeny = isDenyType(at->type) && !isInherited(*at);
            bool stop;
            if (deny && specific)
                stop = !(atDeny && isSpecific(*at));
            else if (deny || specific)
                stop = !atDeny;
            else
                stop = isInherited(*at);
            if (stop) {
                before = at;
                break;
            }
        }
    }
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
    ++list.count;
    m_builtValid = 0;
}

QelStatus SecurityDescriptor::addTyped(AceListKind list, uint32_t type, uint32_t flags,
                                       uint32_t mask, PSID sid)
{
    SidBuffer copy;
    WellKnownSid number = kSidNone;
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
    uint8_t* raw = new (std::nothrow) uint8_t[source.rawSize];
    if (raw == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    AceEntry* entry = nullptr;
    QelStatus status = newEntry(&entry);
    if (status < 0) {
        delete[] raw;
        return status;
    }
    std::memcpy(raw, source.raw, source.rawSize);
    entry->type = source.type;
    entry->flags = source.flags;
    entry->mask = source.mask;
    entry->raw = raw;
    entry->rawSize = source.rawSize;
    insertOrdered(listOf(list), entry);
    return 0;
}

QelStatus SecurityDescriptor::setPrincipal(SidBuffer& slot, int32_t& slotNumber, PSID sid)
{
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

QelStatus SecurityDescriptor::parseList(PACL acl, AceListKind list, bool entries, bool label)
{
    for (ULONG i = 0; i < acl->AceCount; ++i) {
        PVOID ace = nullptr;
        nt::NtStatus ntStatus = nt::RtlGetAce(acl, i, &ace);
        if (ntStatus < 0)
            return statusFromNtStatus(static_cast<uint32_t>(ntStatus));
        const nt::KnownAce* known = static_cast<const nt::KnownAce*>(ace);
        uint8_t type = known->Header.AceType;
        size_t size = known->Header.AceSize;
        if (type == nt::kAceTypeAccessAllowed || type == nt::kAceTypeAccessDenied ||
            type == nt::kAceTypeMandatoryLabel) {
            if (size < 8)
                return QEL_E_INVALID_ARGUMENT;
            const uint8_t* sid = reinterpret_cast<const uint8_t*>(&known->SidStart);
            if (!validSidIn(sid, size - 8))
                return QEL_E_INVALID_ARGUMENT;
        }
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
        verbatim.mask = size >= 8 ? known->Mask : 0;
        verbatim.sidNumber = kSidNone;
        verbatim.raw = static_cast<uint8_t*>(ace);
        verbatim.rawSize = static_cast<uint32_t>(size);
        QelStatus status = addEntry(list, verbatim);
        if (status < 0)
            return status;
    }
    return 0;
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
        if (present && acl != nullptr)
            status = parseList(acl, AceListKind::Discretionary, true, false);
    }
    if (status >= 0 && (mask & (kSecuritySacl | kSecurityLabel))) {
        BOOLEAN present = FALSE;
        PACL acl = nullptr;
        nt::RtlGetSaclSecurityDescriptor(descriptor, &present, &acl, &defaulted);
        if (present && acl != nullptr)
            status = parseList(acl, AceListKind::System, (mask & kSecuritySacl) != 0, true);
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
    size_t saclSize = 0;
    if (mask & (kSecuritySacl | kSecurityLabel)) {
        saclSize = kAclHeaderBytes + listBytes(m_system, saclObjects) +
                   ((mask & kSecurityLabel) ? kKnownAceBytes : 0);
    }
    size_t daclSize = 0;
    if (mask & kSecurityDacl)
        daclSize = kAclHeaderBytes + listBytes(m_discretionary, daclObjects);
    if (saclSize > 0xFFFC || daclSize > 0xFFFC)
        return QEL_E_TOO_LARGE;
    size_t ownerSize = (mask & kSecurityOwner) ? nt::RtlLengthSid(m_owner.sid()) : 0;
    size_t groupSize = (mask & kSecurityGroup) ? nt::RtlLengthSid(m_group.sid()) : 0;
    size_t total = kDescriptorHeaderBytes + ownerSize + groupSize + saclSize + daclSize;
    static_assert(sizeof(SECURITY_DESCRIPTOR) <= kDescriptorHeaderBytes);

    if (m_builtCapacity < total) {
        uint8_t* block = new (std::nothrow) uint8_t[total];
        if (block == nullptr)
            return QEL_E_OUT_OF_MEMORY;
        freeBuilt();
        m_built = block;
        m_builtCapacity = total;
    }
    std::memset(m_built, 0, total);
    m_builtSize = total;
    PSECURITY_DESCRIPTOR descriptor = m_built;
    nt::NtStatus ntStatus =
        nt::RtlCreateSecurityDescriptor(descriptor, nt::kSecurityDescriptorRevision);
    if (ntStatus < 0)
        return statusFromNtStatus(static_cast<uint32_t>(ntStatus));
    size_t offset = kDescriptorHeaderBytes;
    if (ownerSize != 0) {
        std::memcpy(m_built + offset, m_owner.bytes, ownerSize);
        ntStatus = nt::RtlSetOwnerSecurityDescriptor(descriptor, m_built + offset, FALSE);
        if (ntStatus < 0)
            return statusFromNtStatus(static_cast<uint32_t>(ntStatus));
        offset += ownerSize;
    }
    if (groupSize != 0) {
        std::memcpy(m_built + offset, m_group.bytes, groupSize);
        ntStatus = nt::RtlSetGroupSecurityDescriptor(descriptor, m_built + offset, FALSE);
        if (ntStatus < 0)
            return statusFromNtStatus(static_cast<uint32_t>(ntStatus));
        offset += groupSize;
    }

    auto fillAcl = [](PACL acl, size_t size, bool objects, const AceList& list,
                      const MandatoryLabel* label) -> QelStatus {
        ULONG revision = objects ? nt::kAclRevisionDs : nt::kAclRevision;
        nt::NtStatus result = nt::RtlCreateAcl(acl, static_cast<ULONG>(size), revision);
        if (result < 0)
            return statusFromNtStatus(static_cast<uint32_t>(result));
        for (const AceEntry* entry = list.first; entry != nullptr; entry = entry->next) {
            if (entry->raw != nullptr)
                result = nt::RtlAddAce(acl, revision, nt::kAceIndexEnd, entry->raw, entry->rawSize);
            else if (entry->type == kAceAllow)
                result = nt::RtlAddAccessAllowedAceEx(acl, revision, entry->flags, entry->mask,
                                                      const_cast<uint8_t*>(entry->sid.bytes));
            else if (entry->type == kAceDeny)
                result = nt::RtlAddAccessDeniedAceEx(acl, revision, entry->flags, entry->mask,
                                                     const_cast<uint8_t*>(entry->sid.bytes));
            else
                return QEL_E_NOT_SUPPORTED;
            if (result < 0)
                return statusFromNtStatus(static_cast<uint32_t>(result));
        }
        if (label != nullptr) {
            // Built by hand: the system's label helper does not take its arguments in the
            // same order everywhere.
            alignas(4) uint8_t ace[kKnownAceBytes];
            ULONG sidLength = nt::RtlLengthSid(const_cast<uint8_t*>(label->sid.bytes));
            nt::KnownAce* known = reinterpret_cast<nt::KnownAce*>(ace);
            known->Header.AceType = nt::kAceTypeMandatoryLabel;
            known->Header.AceFlags = static_cast<UCHAR>(label->flags);
            known->Header.AceSize = static_cast<USHORT>(8 + sidLength);
            known->Mask = kLabelPolicy;
            std::memcpy(&known->SidStart, label->sid.bytes, sidLength);
            result = nt::RtlAddAce(acl, revision, nt::kAceIndexEnd, ace, 8 + sidLength);
            if (result < 0)
                return statusFromNtStatus(static_cast<uint32_t>(result));
        }
        return trimAcl(acl);
    };

    if (saclSize != 0) {
        PACL acl = reinterpret_cast<PACL>(m_built + offset);
        QelStatus status = fillAcl(acl, saclSize, saclObjects, m_system,
                                   (mask & kSecurityLabel) ? &m_label : nullptr);
        if (status < 0)
            return status;
        ntStatus = nt::RtlSetSaclSecurityDescriptor(descriptor, TRUE, acl, FALSE);
        if (ntStatus < 0)
            return statusFromNtStatus(static_cast<uint32_t>(ntStatus));
        offset += saclSize;
    }
    if (daclSize != 0) {
        PACL acl = reinterpret_cast<PACL>(m_built + offset);
        QelStatus status = fillAcl(acl, daclSize, daclObjects, m_discretionary, nullptr);
        if (status < 0)
            return status;
        ntStatus = nt::RtlSetDaclSecurityDescriptor(descriptor, TRUE, acl, FALSE);
        if (ntStatus < 0)
            return statusFromNtStatus(static_cast<uint32_t>(ntStatus));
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
    *out = m_built;
    return 0;
}

QelStatus SecurityDescriptor::serialise(ByteWriter& writer)
{
    if (!m_builtValid || m_built == nullptr)
        return QEL_E_NOT_INITIALIZED;
    alignas(8) uint8_t local[512];
    uint8_t* relative = local;
    ULONG length = sizeof(local);
    nt::NtStatus ntStatus = nt::RtlAbsoluteToSelfRelativeSD(m_built, relative, &length);
    uint8_t* heap = nullptr;
    if (ntStatus == nt::kStatusBufferTooSmall) {
        heap = new (std::nothrow) uint8_t[length];
        if (heap == nullptr)
            return QEL_E_OUT_OF_MEMORY;
        relative = heap;
        ntStatus = nt::RtlAbsoluteToSelfRelativeSD(m_built, relative, &length);
    }
    QelStatus status = ntStatus < 0 ? statusFromNtStatus(static_cast<uint32_t>(ntStatus)) : 0;
    if (status >= 0) {
        uint32_t mask = currentMask();
        uint64_t size = length;
        status = writer.write(&mask, sizeof(mask));
        if (status >= 0)
            status = writer.write(&size, sizeof(size));
        if (status >= 0)
            status = writer.write(relative, length);
    }
    delete[] heap;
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
    uint8_t* relative = new (std::nothrow) uint8_t[size];
    if (relative == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    status = reader.read(relative, size);
    if (status >= 0 && !isValidSelfRelative(relative, size))
        status = QEL_E_INVALID_DATA;
    if (status >= 0)
        status = parseDescriptor(relative, mask);
    delete[] relative;
    return status;
}

} // namespace qel
