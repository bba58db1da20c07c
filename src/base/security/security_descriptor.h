#pragma once
// SecurityDescriptor: owner, group, mandatory label and two entry lists (discretionary and
// system) that can be parsed from and built into a native descriptor. One thread at a time.

#include "base/qel_status.h"
#include "base/security/well_known_sid.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qel {

// Control bits of a descriptor that are kept as read and written back: a list protected from
// inheritance, and a list whose inherited entries were propagated automatically.
constexpr uint16_t kDaclAutoInherited = 0x0400;
constexpr uint16_t kSaclAutoInherited = 0x0800;
constexpr uint16_t kDaclProtected = 0x1000;
constexpr uint16_t kSaclProtected = 0x2000;
constexpr uint16_t kDaclControlBits = kDaclAutoInherited | kDaclProtected;
constexpr uint16_t kSaclControlBits = kSaclAutoInherited | kSaclProtected;

// SecurityInfoMask bits.
constexpr uint32_t kSecurityOwner = 0x1;
constexpr uint32_t kSecurityGroup = 0x2;
constexpr uint32_t kSecurityDacl = 0x4;
constexpr uint32_t kSecuritySacl = 0x8;
constexpr uint32_t kSecurityLabel = 0x10;

constexpr uint32_t kAceAllow = 0;
constexpr uint32_t kAceDeny = 1;

// Mask granted to restricted code by addAllowedForRestricted: read, write, execute and delete
// without delete-child.
constexpr uint32_t kRestrictedAccessMask = 0x1301BF;

struct AceEntry
{
    AceEntry* next;
    AceEntry* prev;
    // kAceAllow or kAceDeny; for an entry kept verbatim, its native entry type.
    uint32_t type;
    uint32_t flags;
    uint32_t mask;
    WellKnownSid sidNumber;
    SidBuffer sid;
    // A native entry of a type this library does not interpret, kept byte for byte so that
    // rewriting a list loses nothing; null for allow and deny entries.
    uint8_t* raw;
    uint32_t rawSize;
};

// How a list stands in a descriptor. A null list restricts nothing (everybody may do anything);
// an empty one grants nothing (nobody may enter): the two must never be taken for each other.
enum class AceListForm : uint8_t
{
    Absent,  // not part of the descriptor: reading and writing leave the object's list alone
    Null,    // present and null
    Entries, // present, with the entries below (possibly none)
};

struct AceList
{
    AceListForm form = AceListForm::Absent;
    AceEntry* first = nullptr;
    AceEntry* last = nullptr;
    size_t count = 0;
    // The entry order sorts entries into four ranks (deny-specific, deny-generic, allow,
    // inherited); rankStart[r - 1] is the first entry of rank r or higher, or null, so that an
    // insertion finds its place without walking the list.
    AceEntry* rankStart[3] = {};
};

enum class AceListKind
{
    Discretionary,
    System,
};

// Level codes of a mandatory label.
enum LabelLevel : uint32_t
{
    LabelNone = 0,
    LabelUntrusted = 1,
    LabelLow = 2,
    LabelMedium = 3,
    LabelHigh = 4,
    LabelSystem = 5,
    LabelProtectedProcess = 6,
};

struct MandatoryLabel
{
    int32_t sidNumber = -1;
    SidBuffer sid{};
    uint32_t level = LabelNone;
    uint32_t flags = 0;

    bool present() const { return sidNumber != -1 && level != LabelNone; }
};

// Serialisation streams of the descriptor's own format.
class ByteWriter
{
public:
    [[nodiscard]] virtual QelStatus write(const void* data, size_t size) = 0;

protected:
    ~ByteWriter() = default;
};

class ByteReader
{
public:
    // Fills exactly size bytes or fails (QEL_E_INVALID_DATA at the end of the data).
    [[nodiscard]] virtual QelStatus read(void* data, size_t size) = 0;

protected:
    ~ByteReader() = default;
};

// The abstract security interface: anything that can hand out a native descriptor, say which
// parts it holds and take a descriptor over.
class SecurityObject
{
public:
    [[nodiscard]] virtual QelStatus clone(SecurityObject** out) const = 0;
    virtual ~SecurityObject() = default;
    virtual void release() = 0;
    virtual uint32_t reservedZero() const { return 0; }
    virtual uint32_t reservedOne() const { return 1; }
    // The native descriptor, built on demand; it stays owned by the object and is valid until
    // the next change.
    [[nodiscard]] virtual QelStatus getDescriptor(PSECURITY_DESCRIPTOR* out) = 0;
    [[nodiscard]] virtual QelStatus presentMask(uint32_t* out) const = 0;
    // Replaces the contents with the parts of descriptor that mask names.
    [[nodiscard]] virtual QelStatus setFromDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                                      uint32_t mask) = 0;
    [[nodiscard]] virtual QelStatus serialise(ByteWriter& writer) = 0;
    [[nodiscard]] virtual QelStatus deserialise(ByteReader& reader) = 0;
};

class SecurityDescriptor final : public SecurityObject
{
public:
    SecurityDescriptor() = default;
    ~SecurityDescriptor() override;
    SecurityDescriptor(const SecurityDescriptor&) = delete;
    SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

    // A heap object that release() frees.
    [[nodiscard]] static QelStatus create(SecurityDescriptor** out);

    [[nodiscard]] QelStatus clone(SecurityObject** out) const override;
    void release() override;
    [[nodiscard]] QelStatus getDescriptor(PSECURITY_DESCRIPTOR* out) override;
    // The list bits stand for a present list, a null or empty one included.
    [[nodiscard]] QelStatus presentMask(uint32_t* out) const override;
    [[nodiscard]] QelStatus setFromDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                              uint32_t mask) override;
    // Writes the present mask (4 bytes), the self-relative size (8 bytes) and the
    // self-relative descriptor; only after a successful build (else QEL_E_NOT_INITIALIZED).
    [[nodiscard]] QelStatus serialise(ByteWriter& writer) override;
    // Reads what serialise wrote; malformed data gives QEL_E_INVALID_DATA or
    // QEL_E_INVALID_ARGUMENT and leaves the object cleared.
    [[nodiscard]] QelStatus deserialise(ByteReader& reader) override;

    void clear();
    // Clears the object and takes the parts of a valid native descriptor that mask names,
    // with the protected and auto-inherited bits of the lists it takes; a list keeps its form
    // (absent, null, or present with its entries, none included). Entries of types other
    // than allow, deny and label are kept verbatim. A list with an entry that does not lie
    // wholly inside it or is shorter than an entry header makes the descriptor invalid.
    [[nodiscard]] QelStatus parseDescriptor(PSECURITY_DESCRIPTOR descriptor, uint32_t mask);
    // Builds the native (absolute) descriptor unless the cached one is still valid.
    [[nodiscard]] QelStatus buildDescriptor();

    // Copies the SID into a new entry placed by the entry order: deny before allow, specific
    // SIDs (61, 62) ahead of generic ones, inherited entries last in arrival order.
    [[nodiscard]] QelStatus addAllowed(AceListKind list, uint32_t flags, uint32_t mask, PSID sid);
    [[nodiscard]] QelStatus addDenied(AceListKind list, uint32_t flags, uint32_t mask, PSID sid);
    // Allow entry for S-1-5-12 with kRestrictedAccessMask in the discretionary list.
    [[nodiscard]] QelStatus addAllowedForRestricted(uint32_t flags);
    // Copies entry (allow, deny or verbatim) into list.
    [[nodiscard]] QelStatus addEntry(AceListKind list, const AceEntry& entry);
    // Drops the list's entries and gives it form: absent, null, or present with no entries.
    // Adding an entry makes a list present.
    void resetList(AceListKind list, AceListForm form);

    // The kept control bits (kDaclControlBits, kSaclControlBits); each pair is written with
    // its list.
    uint16_t control() const { return m_control; }
    void setControl(uint16_t bits);

    [[nodiscard]] QelStatus setOwner(PSID sid);
    [[nodiscard]] QelStatus setGroup(PSID sid);
    // A label SID has one sub-authority of 0, 0x1000, ... 0x5000, else QEL_E_INVALID_ARGUMENT.
    [[nodiscard]] QelStatus setLabel(PSID sid, uint32_t flags);
    void clearLabel();

    const AceList& list(AceListKind kind) const
    {
        return kind == AceListKind::System ? m_system : m_discretionary;
    }
    int32_t ownerNumber() const { return m_ownerNumber; }
    const SidBuffer& owner() const { return m_owner; }
    int32_t groupNumber() const { return m_groupNumber; }
    const SidBuffer& group() const { return m_group; }
    const MandatoryLabel& label() const { return m_label; }
    bool builtValid() const { return m_builtValid != 0; }

private:
    AceList& listOf(AceListKind kind)
    {
        return kind == AceListKind::System ? m_system : m_discretionary;
    }
    // A new entry in the storage, with rawSize bytes of its own for a verbatim entry.
    [[nodiscard]] QelStatus newEntry(AceEntry** out, uint32_t rawSize = 0);
    [[nodiscard]] QelStatus addTyped(AceListKind list, uint32_t type, uint32_t flags, uint32_t mask,
                                     PSID sid);
    [[nodiscard]] QelStatus parseList(PACL acl, AceListKind list, bool entries, bool label);
    // The owner's or group's SID and number, changed only when sid is valid.
    [[nodiscard]] QelStatus setPrincipal(SidBuffer& slot, int32_t& slotNumber, PSID sid);
    void insertOrdered(AceList& list, AceEntry* entry);
    // Links entry in front of before (null: at the end), which must keep the ranks sorted.
    void linkBefore(AceList& list, AceEntry* entry, AceEntry* before);
    void freeBuilt();
    uint32_t currentMask() const;

    int32_t m_ownerNumber = -1;
    SidBuffer m_owner{};
    int32_t m_groupNumber = -1;
    SidBuffer m_group{};
    MandatoryLabel m_label;
    AceList m_system;
    AceList m_discretionary;
    // Every entry made, with the verbatim bytes it points at, until clear.
    struct StoredEntry
    {
        AceEntry entry;
        std::unique_ptr<uint8_t[]> raw;
    };

    std::unique_ptr<uint8_t[]> m_built;
    size_t m_builtSize = 0;
    size_t m_builtCapacity = 0;
    std::unique_ptr<std::unique_ptr<StoredEntry>[]> m_storage;
    size_t m_storageCount = 0;
    size_t m_storageCapacity = 0;
    uint16_t m_control = 0;
    uint8_t m_builtValid = 0;
};

// A label level code for a label RID, or LabelNone when the RID is not one of the six.
uint32_t labelLevelFromRid(uint32_t rid);

// Structural check of a native descriptor (revision, SIDs, lists and every entry's bounds),
// independent of the system's return conventions.
bool isValidDescriptor(PSECURITY_DESCRIPTOR descriptor);
// The same for a self-relative descriptor of size bytes, with every offset bounds-checked.
bool isValidSelfRelative(const void* descriptor, size_t size);

} // namespace qel
