/*
 * Checks SecurityDescriptor against the system's own security API. Inputs come from SDDL text,
 * from hand-laid ACL bytes or from calls on the object itself; the object is then built into a
 * native descriptor, and the result is compared as SDDL text, as label text, as list forms or as
 * raw bytes. Further tests send the built form through clone and through a stream of a 4-byte
 * mask, an 8-byte size and the self-relative bytes. Serialising needs a built form first, so the
 * tests call buildDescriptor or getDescriptor before it. The fuzz tests at the end mutate valid
 * descriptors and replay them through the same parse, build and stream path.
 */
#include "base/security/security_descriptor.h"

#include "base/native/native_runtime.h"
#include "support/hostile_input.h"
#include "support/sddl_oracle.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qel {
namespace {

using test::labelsOf;
using test::sddlOf;
using test::SystemSid;

// The parts compared as SDDL text. Mandatory labels are compared apart from these, as the text
// that labelsOf gives.
constexpr SECURITY_INFORMATION kAllInfo = test::kOwnerGroupDacl;

// Cuts each wide character down to one char, so it suits ASCII text only. The SIDs and SDDL
// strings it is given here are plain ASCII.
std::string narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// A self-relative descriptor made by the system from SDDL text.
struct SddlDescriptor
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // A failed conversion is recorded as a test failure but does not stop the constructor, so
    // descriptor can still be null afterwards. The last system error is added to the message.
    explicit SddlDescriptor(const wchar_t* sddl)
    {
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                         &descriptor, nullptr))
            << GetLastError();
    }
    // The conversion call allocates the block and leaves its release to the caller, through
    // LocalFree, which accepts null. The object owns that block, so pass it by reference and do
    // not copy it.
    ~SddlDescriptor() { LocalFree(descriptor); }
};

// Turns a stored SID into its S-1-... form, or a fixed marker when the system refuses it, so a bad
// SID shows up as a text mismatch. The cast is there because the API takes a non-const SID
// pointer.
std::string sidText(const SidBuffer& sid)
{
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(const_cast<uint8_t*>(sid.bytes), &text))
        return "<invalid>";
    // The system allocates the text, so it is copied before LocalFree releases it.
    std::wstring result(text);
    LocalFree(text);
    return narrow(result);
}

// Walks the linked entries from first to last and writes one word per entry, which lets a test
// compare a whole order in one string. A deny for S-1-1-0 followed by an inherited allow for
// S-1-5-18 reads "D:S-1-1-0 A:S-1-5-18(ID)".
std::string orderOf(const SecurityDescriptor& descriptor, AceListKind kind)
{
    std::string out;
    for (const AceEntry* e = descriptor.list(kind).first; e != nullptr; e = e->next) {
        if (!out.empty())
            out += " ";
        // A type other than plain allow or deny is shown as "?:", so it stays visible in the order
        // and is not skipped.
        out += (e->type == kAceAllow ? "A:" : e->type == kAceDeny ? "D:" : "?:") + sidText(e->sid);
        if (e->flags & INHERITED_ACE)
            out += "(ID)";
    }
    return out;
}

// The native runtime is started once, before the first test of the suite. DescriptorFuzz derives
// from this class and gets the same set-up.
class SecurityDescriptorTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_GE(initNativeRuntime(), 0); }
};

// One call to addDenied or addAllowed. The steps of a row run in sequence on the same descriptor,
// so their position is the arrival order under test.
struct AddStep
{
    bool deny;
    const wchar_t* sid;
    // INHERITED_ACE here moves the entry into the group kept behind the explicit ones.
    uint32_t flags;
};

struct OrderRow
{
    const char* name;
    std::vector<AddStep> steps;
    const char* expected;
};

// S-1-5-21-... are "other" SIDs (specific); S-1-5-18, S-1-1-0 and S-1-5-12 are generic.
TEST_F(SecurityDescriptorTest, EntriesFollowTheEntryOrder)
{
    // The last row shows the whole rule. The arrivals are inherited allow, inherited deny, generic
    // allow, generic deny and specific allow. The explicit deny comes out first, then the specific
    // allow, then the generic allow. The two inherited entries follow in the order they arrived,
    // so the inherited deny stays behind the inherited allow.
    const OrderRow rows[] = {
        {"specific allows: newest first",
         {{false, L"S-1-5-21-1-2-3-100", 0}, {false, L"S-1-5-21-1-2-3-200", 0}},
         "A:S-1-5-21-1-2-3-200 A:S-1-5-21-1-2-3-100"},
        {"generic allows: in arrival order",
         {{false, L"S-1-5-18", 0}, {false, L"S-1-1-0", 0}},
         "A:S-1-5-18 A:S-1-1-0"},
        {"denies keep their order ahead of allows",
         {{false, L"S-1-5-18", 0}, {true, L"S-1-1-0", 0}, {true, L"S-1-5-12", 0}},
         "D:S-1-1-0 D:S-1-5-12 A:S-1-5-18"},
        {"specific deny ahead of generic deny",
         {{true, L"S-1-1-0", 0}, {true, L"S-1-5-21-1-2-3-100", 0}},
         "D:S-1-5-21-1-2-3-100 D:S-1-1-0"},
        {"specific allow ahead of generic allow, after denies",
         {{false, L"S-1-5-18", 0}, {true, L"S-1-1-0", 0}, {false, L"S-1-5-21-1-2-3-100", 0}},
         "D:S-1-1-0 A:S-1-5-21-1-2-3-100 A:S-1-5-18"},
        {"inherited entries stay last in arrival order",
         {{false, L"S-1-5-32-545", INHERITED_ACE},
          {true, L"S-1-5-7", INHERITED_ACE},
          {false, L"S-1-5-18", 0},
          {true, L"S-1-1-0", 0},
          {false, L"S-1-5-21-1-2-3-100", 0}},
         "D:S-1-1-0 A:S-1-5-21-1-2-3-100 A:S-1-5-18 A:S-1-5-32-545(ID) D:S-1-5-7(ID)"},
    };
    for (const OrderRow& row : rows) {
        SCOPED_TRACE(row.name);
        SecurityDescriptor descriptor;
        for (const AddStep& step : row.steps) {
            // The SystemSid lives for one step, while orderOf reads the entries after the loop. An
            // entry therefore must not depend on the caller's SID staying alive.
            SystemSid sid(step.sid);
            QelStatus status =
                step.deny
                    ? descriptor.addDenied(AceListKind::Discretionary, step.flags, 1, sid.sid)
                    : descriptor.addAllowed(AceListKind::Discretionary, step.flags, 1, sid.sid);
            // Stops at the first failed step, since the expected order makes sense only when the
            // whole row was added.
            ASSERT_EQ(status, 0);
        }
        EXPECT_EQ(orderOf(descriptor, AceListKind::Discretionary), row.expected);
    }
}

// input is parsed, mask picks the parts taken from it, and info picks the parts turned back into
// text. labels stays empty for rows whose output must hold no mandatory label.
struct BuildRow
{
    const char* name;
    const wchar_t* input;
    SECURITY_INFORMATION info;
    uint32_t mask;
    const char* expected;
    const char* labels = "";
};

// Parsing a system-made descriptor and building it again gives the same text, entry types
// this library does not interpret included.
TEST_F(SecurityDescriptorTest, ParseThenBuildGivesTheSystemsText)
{
    // The mask adds up 0x1 owner, 0x2 group, 0x4 DACL and 0x10 label, so 0x14 takes the DACL and
    // the label and leaves out owner and group. Expected texts can differ from the input where the
    // system has a name for a value: 0x1 prints as CC and 0x10000000 as GA. In the label text, 0x3
    // is object plus container inheritance.
    const BuildRow rows[] = {
        {"owner, group, allow and deny",
         L"O:BAG:SYD:(D;;0x1;;;WD)(A;OICI;0x1301bf;;;RC)(A;;0x10000000;;;SY)", kAllInfo, 0x7,
         "O:BAG:SYD:(D;;CC;;;WD)(A;OICI;0x1301bf;;;RC)(A;;GA;;;SY)"},
        {"low label", L"D:(A;;GA;;;WD)S:(ML;OICI;NW;;;LW)", kAllInfo, 0x14, "D:(A;;GA;;;WD)",
         "ML;0x3;0x4;S-1-16-4096"},
        {"mask without owner drops it", L"O:BAG:SYD:(A;;GA;;;WD)", kAllInfo, 0x4, "D:(A;;GA;;;WD)"},
        {"inherited entries keep their order",
         L"D:(A;;GA;;;SY)(A;ID;GR;;;BU)(D;ID;GW;;;AN)(A;ID;GA;;;BA)", kAllInfo, 0x4,
         "D:(A;;GA;;;SY)(A;ID;GR;;;BU)(D;ID;GW;;;AN)(A;ID;GA;;;BA)"},
        {"a protected, auto-inherited list stays so", L"O:BAD:PAI(A;;GA;;;WD)", kAllInfo, 0x5,
         "O:BAD:PAI(A;;GA;;;WD)"},
        {"a protected list stays so", L"D:P(A;;GA;;;WD)", kAllInfo, 0x4, "D:P(A;;GA;;;WD)"},
        {"list bits go with their list", L"O:BAD:PAI(A;;GA;;;WD)", kAllInfo, 0x1, "O:BA"},
    };
    for (const BuildRow& row : rows) {
        SCOPED_TRACE(row.name);
        SddlDescriptor input(row.input);
        SecurityDescriptor descriptor;
        // Asks for the five parts at once and checks only that parsing succeeds. The comparisons
        // below use partial, which takes just the parts in the row's mask.
        ASSERT_EQ(descriptor.parseDescriptor(input.descriptor, 0x1F), 0);
        SecurityDescriptor partial;
        ASSERT_EQ(partial.setFromDescriptor(input.descriptor, row.mask), 0);
        uint32_t present = 0;
        ASSERT_EQ(partial.presentMask(&present), 0);
        // Holds because each row's mask names only parts that its input has. A mask bit for a part
        // the input lacks would make the two differ.
        EXPECT_EQ(present, row.mask);
        PSECURITY_DESCRIPTOR built = nullptr;
        // The test does not free the returned pointer; it belongs to partial and is read while
        // partial is alive and unchanged.
        ASSERT_EQ(partial.getDescriptor(&built), 0);
        EXPECT_TRUE(IsValidSecurityDescriptor(built));
        EXPECT_EQ(sddlOf(built, row.info), row.expected);
        EXPECT_EQ(labelsOf(built), row.labels) << "the label is written with policy 4";
    }
}

// A descriptor's DACL (or SACL), or null when it has none.
PACL listOf(PSECURITY_DESCRIPTOR descriptor, bool system)
{
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    BOOL ok = system ? GetSecurityDescriptorSacl(descriptor, &present, &acl, &defaulted)
                     : GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
    return ok && present ? acl : nullptr;
}

// A list's entries byte for byte, as the system walks it.
std::vector<std::vector<uint8_t>> entriesOf(PACL acl)
{
    std::vector<std::vector<uint8_t>> out;
    for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(acl, i, &ace))
            break;
        auto* bytes = static_cast<uint8_t*>(ace);
        out.emplace_back(bytes, bytes + static_cast<ACE_HEADER*>(ace)->AceSize);
    }
    return out;
}

// Entries the library does not interpret (here an object entry) come back byte for byte and in
// place; the list keeps the revision such entries need.
TEST_F(SecurityDescriptorTest, UninterpretedEntriesSurviveParseAndBuild)
{
    SystemSid system(L"S-1-5-18");
    SystemSid world(L"S-1-1-0");
    SystemSid users(L"S-1-5-32-545");
    // The list holds 32-bit fields, so the raw buffer needs alignment. InitializeAcl fills in the
    // header, which records the whole 512 bytes as the list's size, free space included. That is
    // why the test compares entries and not whole lists.
    alignas(8) uint8_t aclBytes[512];
    PACL acl = reinterpret_cast<PACL>(aclBytes);
    ASSERT_TRUE(InitializeAcl(acl, sizeof(aclBytes), ACL_REVISION_DS));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION_DS, GENERIC_ALL, system.sid));
    GUID type = {0xbf967aba, 0x0de6, 0x11d0, {0xa2, 0x85, 0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2}};
    // Laid out by hand: Wine's AddAccessAllowedObjectAce is not implemented.
    alignas(4) uint8_t objectAce[64] = {};
    DWORD worldLength = GetLengthSid(world.sid);
    auto* header = reinterpret_cast<ACE_HEADER*>(objectAce);
    header->AceType = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
    // Entry header, access mask, object flags and one GUID, then the SID. For S-1-1-0, whose SID
    // takes 12 bytes, that is 4 + 4 + 4 + 16 + 12 = 40.
    header->AceSize = static_cast<WORD>(4 + 4 + 4 + sizeof(GUID) + worldLength);
    DWORD objectMask = 0x1;
    // Announces just the first of the two optional GUIDs, so the SID begins right after it, at
    // offset 28. With the second flag set as well, a reader would look for the SID 16 bytes
    // further on.
    DWORD objectFlags = ACE_OBJECT_TYPE_PRESENT;
    std::memcpy(objectAce + 4, &objectMask, 4);
    std::memcpy(objectAce + 8, &objectFlags, 4);
    std::memcpy(objectAce + 12, &type, sizeof(GUID));
    std::memcpy(objectAce + 12 + sizeof(GUID), world.sid, worldLength);
    // MAXDWORD appends, which puts the object entry between the plain allow and the inherited one.
    // A build that moved it to either end would then fail the comparison.
    ASSERT_TRUE(AddAce(acl, ACL_REVISION_DS, MAXDWORD, objectAce, header->AceSize));
    ASSERT_TRUE(
        AddAccessAllowedAceEx(acl, ACL_REVISION_DS, INHERITED_ACE, GENERIC_READ, users.sid));
    // An absolute descriptor holds a pointer to the list and no copy, so aclBytes has to stay
    // alive for as long as input is read.
    SECURITY_DESCRIPTOR input;
    ASSERT_TRUE(InitializeSecurityDescriptor(&input, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&input, TRUE, acl, FALSE));

    SecurityDescriptor descriptor;
    ASSERT_EQ(descriptor.parseDescriptor(&input, kSecurityDacl), 0);
    // The object entry counts like the others, although the library does not interpret it.
    EXPECT_EQ(descriptor.list(AceListKind::Discretionary).count, 3u);
    PSECURITY_DESCRIPTOR built = nullptr;
    ASSERT_EQ(descriptor.getDescriptor(&built), 0);
    EXPECT_TRUE(IsValidSecurityDescriptor(built));
    EXPECT_EQ(entriesOf(listOf(built, false)), entriesOf(listOf(&input, false)));
}

// Starts from an empty object and uses only the adding and setting calls, then follows the built
// form through a change: valid after a build, invalid after an addition, and right again after the
// next getDescriptor.
TEST_F(SecurityDescriptorTest, BuiltFromScratchForTheLogDirectory)
{
    SecurityDescriptor descriptor;
    ASSERT_EQ(descriptor.addAllowedForRestricted(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), 0);
    SystemSid low(L"S-1-16-4096");
    ASSERT_EQ(descriptor.setLabel(low.sid, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), 0);
    EXPECT_EQ(descriptor.label().level, LabelLow);
    // The entry carries the library's own number for its SID beside the SID itself, and here it
    // must be recognised as the restricted one.
    EXPECT_EQ(descriptor.list(AceListKind::Discretionary).first->sidNumber, kSidRestricted);
    PSECURITY_DESCRIPTOR built = nullptr;
    ASSERT_EQ(descriptor.getDescriptor(&built), 0);
    EXPECT_EQ(sddlOf(built), "D:(A;OICI;0x1301bf;;;RC)");
    EXPECT_EQ(labelsOf(built), "ML;0x3;0x4;S-1-16-4096");
    EXPECT_TRUE(descriptor.builtValid());
    SystemSid system(L"S-1-5-18");
    ASSERT_EQ(descriptor.addAllowed(AceListKind::Discretionary, 0, GENERIC_ALL, system.sid), 0);
    EXPECT_FALSE(descriptor.builtValid()) << "a change invalidates the built form";
    // The pointer from the first build is replaced here. After a change, fetch the descriptor
    // again and do not go on reading the old pointer.
    ASSERT_EQ(descriptor.getDescriptor(&built), 0);
    // Both SIDs are generic, so the new allow lands behind the restricted one, in arrival order.
    // The label has to survive the rebuild too.
    EXPECT_EQ(sddlOf(built), "D:(A;OICI;0x1301bf;;;RC)(A;;GA;;;SY)");
    EXPECT_EQ(labelsOf(built), "ML;0x3;0x4;S-1-16-4096");
}

// Each mandatory level reads as itself, from a descriptor the system wrote and from a label set
// here.
TEST_F(SecurityDescriptorTest, EveryMandatoryLevelReadsAsItself)
{
    struct Row
    {
        const char* name;
        const wchar_t* sid;
        uint32_t level;
    };
    const Row rows[] = {
        {"untrusted", L"S-1-16-0", LabelUntrusted},
        {"low", L"S-1-16-4096", LabelLow},
        {"medium", L"S-1-16-8192", LabelMedium},
        {"high", L"S-1-16-12288", LabelHigh},
        {"system", L"S-1-16-16384", LabelSystem},
        {"protected process", L"S-1-16-20480", LabelProtectedProcess},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The joined text is a temporary that lives until the constructor returns, which is long
        // enough because the conversion happens inside it.
        SddlDescriptor input((L"S:(ML;OICI;NW;;;" + std::wstring(row.sid) + L")").c_str());
        SecurityDescriptor parsed;
        ASSERT_EQ(parsed.parseDescriptor(input.descriptor, 0x1F), 0);
        EXPECT_EQ(parsed.label().level, row.level);
        SecurityDescriptor set;
        SystemSid sid(row.sid);
        ASSERT_EQ(set.setLabel(sid.sid, 0), 0);
        EXPECT_EQ(set.label().level, row.level);
        // Checked beside the level so that the untrusted label, whose SID ends in 0, still counts
        // as a label that was set.
        EXPECT_TRUE(set.label().present());
    }
}

TEST_F(SecurityDescriptorTest, InvalidLabelsAndDescriptorsAreRejected)
{
    SecurityDescriptor descriptor;
    // 4097 lies between two levels, 4096-1 has a second sub-authority, and 24576 is one step above
    // the protected process level of 20480. Each comes close to a valid label and must still be
    // refused.
    for (const wchar_t* sid : {L"S-1-16-4097", L"S-1-16-4096-1", L"S-1-16-24576"}) {
        SCOPED_TRACE(narrow(sid));
        SystemSid label(sid);
        EXPECT_EQ(descriptor.setLabel(label.sid, 0), QEL_E_INVALID_ARGUMENT);
    }
    // The refused calls must leave the object without a label, as it was before them.
    EXPECT_FALSE(descriptor.label().present());
    // The first byte of a descriptor is its revision, which has to be 1. With 7 there the rest of
    // the buffer does not matter.
    uint8_t garbage[64] = {7};
    EXPECT_EQ(descriptor.parseDescriptor(garbage, 0x1F), QEL_E_INVALID_ARGUMENT);
    EXPECT_EQ(descriptor.parseDescriptor(nullptr, 0x1F), QEL_E_INVALID_ARGUMENT);
}

// Every change reaches the native descriptor handed out after it.
TEST_F(SecurityDescriptorTest, ChangesReachTheNextBuiltDescriptor)
{
    SystemSid world(L"S-1-1-0");
    SystemSid system(L"S-1-5-18");
    // This SID has five sub-authorities and takes 28 bytes, against 12 for S-1-5-18, so the built
    // form must be laid out with the owner's real length.
    SystemSid longer(L"S-1-5-21-1-2-3-1000");
    SystemSid low(L"S-1-16-4096");
    struct Row
    {
        const char* name;
        // Each row's change is a lambda without captures, which converts to a plain function
        // pointer. What it needs arrives as the descriptor and the SID.
        QelStatus (*change)(SecurityDescriptor&, PSID);
        PSID sid;
        const char* expected;
        const char* labels;
    };
    const Row rows[] = {
        {"owner", [](SecurityDescriptor& d, PSID sid) { return d.setOwner(sid); }, system.sid,
         "O:SYD:(A;;GA;;;WD)", ""},
        {"owner of another length",
         [](SecurityDescriptor& d, PSID sid) { return d.setOwner(sid); }, longer.sid,
         "O:S-1-5-21-1-2-3-1000D:(A;;GA;;;WD)", ""},
        {"group", [](SecurityDescriptor& d, PSID sid) { return d.setGroup(sid); }, system.sid,
         "G:SYD:(A;;GA;;;WD)", ""},
        {"entry",
         [](SecurityDescriptor& d, PSID sid) {
             // The deny must also end up ahead of the allow that was there first, so this row
             // checks placement as well as rebuilding.
             return d.addDenied(AceListKind::Discretionary, 0, GENERIC_WRITE, sid);
         },
         system.sid, "D:(D;;GW;;;SY)(A;;GA;;;WD)", ""},
        {"label", [](SecurityDescriptor& d, PSID sid) { return d.setLabel(sid, 0); }, low.sid,
         "D:(A;;GA;;;WD)", "ML;0x0;0x4;S-1-16-4096"},
        {"control",
         [](SecurityDescriptor& d, PSID) {
             // This setter's result is not used, so the lambda returns 0 itself to fit the common
             // signature.
             d.setControl(kDaclProtected);
             return QelStatus{0};
         },
         nullptr, "D:P(A;;GA;;;WD)", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SecurityDescriptor descriptor;
        ASSERT_EQ(descriptor.addAllowed(AceListKind::Discretionary, 0, GENERIC_ALL, world.sid), 0);
        PSECURITY_DESCRIPTOR built = nullptr;
        // Building before the change is the point of the test. Without this first build there
        // would be no older native form that could be handed out again by mistake.
        ASSERT_EQ(descriptor.getDescriptor(&built), 0);
        ASSERT_EQ(sddlOf(built), "D:(A;;GA;;;WD)");
        ASSERT_EQ(row.change(descriptor, row.sid), 0);
        ASSERT_EQ(descriptor.getDescriptor(&built), 0);
        EXPECT_EQ(sddlOf(built), row.expected);
        EXPECT_EQ(labelsOf(built), row.labels);
    }
}

// A list of the given header values followed by body; the body may run past aclSize.
std::vector<uint8_t> aclBytes(uint16_t aclSize, uint16_t count, const std::vector<uint8_t>& body,
                              uint8_t revision = ACL_REVISION)
{
    std::vector<uint8_t> bytes(8, 0);
    bytes[0] = revision;
    std::memcpy(bytes.data() + 2, &aclSize, 2);
    std::memcpy(bytes.data() + 4, &count, 2);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// A self-relative descriptor whose only part is a DACL of these bytes.
std::vector<uint8_t> selfRelativeWithDacl(const std::vector<uint8_t>& acl)
{
    std::vector<uint8_t> bytes(20, 0);
    bytes[0] = SECURITY_DESCRIPTOR_REVISION;
    uint16_t control = SE_SELF_RELATIVE | SE_DACL_PRESENT;
    uint32_t daclOffset = 20;
    std::memcpy(bytes.data() + 2, &control, 2);
    std::memcpy(bytes.data() + 16, &daclOffset, 4);
    bytes.insert(bytes.end(), acl.begin(), acl.end());
    return bytes;
}

// Builds the object if needed and copies AclSize bytes of its DACL. A failed build and a missing
// or null DACL both give an empty vector, which matches none of the valid rows.
std::vector<uint8_t> builtDaclBytes(SecurityDescriptor& descriptor)
{
    PSECURITY_DESCRIPTOR built = nullptr;
    if (descriptor.getDescriptor(&built) < 0)
        return {};
    PACL dacl = listOf(built, false);
    if (dacl == nullptr)
        return {};
    auto* bytes = reinterpret_cast<uint8_t*>(dacl);
    return std::vector<uint8_t>(bytes, bytes + dacl->AclSize);
}

// Every entry lies wholly inside its list and is at least an entry header long, or the whole
// descriptor is refused; the bytes end at an inaccessible page, so a read past them faults.
TEST_F(SecurityDescriptorTest, EntriesOutsideTheirListOrShorterThanAHeaderAreRefused)
{
    // An allow entry of 20 bytes: header 4, access mask 4 and the 12-byte SID S-1-1-0. Behind an
    // 8-byte list header it makes the 28 used below.
    const std::vector<uint8_t> allowWorld = {0x00, 0x00, 20, 0, 0xFF, 0x01, 0x1F, 0x00, 1, 1,
                                             0,    0,    0,  0, 0,    1,    0,    0,    0, 0};
    struct Row
    {
        const char* name;
        std::vector<uint8_t> acl;
        bool valid;
    };
    // In the row that runs past the list, an entry of size 8 starts at 8 and ends at 16, beyond
    // the list's 12, yet its bytes do exist in the buffer. No fault would give it away, so the
    // bounds check alone decides. In the SID row the entry has 16 bytes, which leaves 8 for a SID
    // that needs 12.
    const Row rows[] = {
        {"a header-long entry of a kept type", aclBytes(12, 1, {0x09, 0, 4, 0}), true},
        {"an allow entry", aclBytes(28, 1, allowWorld), true},
        {"an entry that starts at the list's end", aclBytes(8, 1, {}), false},
        {"an entry of size 0", aclBytes(12, 1, {0x09, 0, 0, 0}), false},
        {"an entry of size 1", aclBytes(12, 1, {0x09, 0, 1, 0}), false},
        {"an entry of size 2", aclBytes(12, 1, {0x09, 0, 2, 0}), false},
        {"an entry of size 3", aclBytes(12, 1, {0x09, 0, 3, 0}), false},
        {"an entry that runs past the list", aclBytes(12, 1, {0x09, 0, 8, 0, 0, 0, 0, 0}), false},
        {"a second entry past the list", aclBytes(12, 2, {0x09, 0, 4, 0, 0x09, 0, 4, 0}), false},
        {"an allow entry whose SID runs past the entry",
         aclBytes(24, 1, {0x00, 0x00, 16, 0, 0xFF, 0x01, 0x1F, 0x00, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0,
                          0, 0}),
         false},
        {"a zero-size entry repeated", aclBytes(12, 0xFFFF, {0x09, 0, 0, 0}), false},
    };
    test::GuardedBytes guarded(64 * 1024);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> relative = selfRelativeWithDacl(row.acl);
        uint8_t* placed = guarded.place(relative.data(), relative.size());
        ASSERT_NE(placed, nullptr);
        // The validity check is told the true length, while parseDescriptor below gets just the
        // pointer. The two must agree on every row.
        EXPECT_EQ(isValidSelfRelative(placed, relative.size()), row.valid);
        SecurityDescriptor fromRelative;
        EXPECT_EQ(fromRelative.parseDescriptor(placed, kSecurityDacl),
                  row.valid ? 0 : QEL_E_INVALID_ARGUMENT);

        // The same list as the DACL of a caller's absolute descriptor.
        uint8_t* list = guarded.place(row.acl.data(), row.acl.size());
        SECURITY_DESCRIPTOR absolute;
        ASSERT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
        // The fields are written directly, so the malformed list gets to the parser as it is. An
        // absolute descriptor carries no total length, which leaves the list's own size field as
        // the limit.
        absolute.Control |= SE_DACL_PRESENT;
        absolute.Dacl = reinterpret_cast<PACL>(list);
        SecurityDescriptor descriptor;
        EXPECT_EQ(descriptor.parseDescriptor(&absolute, kSecurityDacl),
                  row.valid ? 0 : QEL_E_INVALID_ARGUMENT);
        // An accepted list must come back unchanged, size field included. A refused one must leave
        // no entries behind, not even those read before the bad one, as in the row whose second
        // entry is past the end.
        if (row.valid)
            EXPECT_EQ(builtDaclBytes(descriptor), row.acl) << "rebuilt byte for byte";
        else
            EXPECT_EQ(descriptor.list(AceListKind::Discretionary).count, 0u);
    }
    EXPECT_TRUE(test::heapsValid());
}

// Keeps written bytes at the end and reads from its own position, so one stream can be written and
// then read back from the start. The position does not rewind, so a second full read needs a new
// stream.
class MemoryStream : public ByteWriter, public ByteReader
{
public:
    std::vector<uint8_t> bytes;
    size_t position = 0;

    QelStatus write(const void* data, size_t size) override
    {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
        return 0;
    }
    QelStatus read(void* data, size_t size) override
    {
        // position moves only after this check and so never passes the end, which keeps the
        // subtraction from wrapping. A short read copies nothing and leaves the position alone.
        if (bytes.size() - position < size)
            return QEL_E_INVALID_DATA;
        std::memcpy(data, bytes.data() + position, size);
        position += size;
        return 0;
    }
};

// Covers the stream layout first, then a read back into a new object, then a clone of that object.
// The same two texts must come out at each stage.
TEST_F(SecurityDescriptorTest, SerialisedFormRoundTrips)
{
    SddlDescriptor input(L"O:BAG:SYD:(D;;CC;;;WD)(A;OICI;0x1301bf;;;RC)S:(ML;OICI;NX;;;LW)");
    SecurityDescriptor descriptor;
    ASSERT_EQ(descriptor.parseDescriptor(input.descriptor, 0x1F), 0);
    MemoryStream stream;
    // The offsets read below start at 0 of this same stream, so the refused call must also have
    // written nothing to it.
    EXPECT_EQ(descriptor.serialise(stream), QEL_E_NOT_INITIALIZED) << "needs a built form";
    ASSERT_EQ(descriptor.buildDescriptor(), 0);
    ASSERT_EQ(descriptor.serialise(stream), 0);
    uint32_t mask;
    uint64_t size;
    // The size sits at byte 4, which is not aligned for a 64-bit value, so both fields are copied
    // out and not read in place. The descriptor itself starts at 12.
    std::memcpy(&mask, stream.bytes.data(), 4);
    std::memcpy(&size, stream.bytes.data() + 4, 8);
    // The system list is present (it holds the label), so it is part of the mask without
    // entries of its own.
    EXPECT_EQ(mask, 0x1Fu);
    EXPECT_EQ(size, stream.bytes.size() - 12);
    EXPECT_EQ(sddlOf(stream.bytes.data() + 12), "O:BAG:SYD:(D;;CC;;;WD)(A;OICI;0x1301bf;;;RC)");
    EXPECT_EQ(labelsOf(stream.bytes.data() + 12), "ML;0x3;0x4;S-1-16-4096");

    SecurityDescriptor copy;
    ASSERT_EQ(copy.deserialise(stream), 0);
    PSECURITY_DESCRIPTOR built = nullptr;
    ASSERT_EQ(copy.getDescriptor(&built), 0);
    EXPECT_EQ(sddlOf(built), "O:BAG:SYD:(D;;CC;;;WD)(A;OICI;0x1301bf;;;RC)");
    EXPECT_EQ(labelsOf(built), "ML;0x3;0x4;S-1-16-4096");

    SecurityObject* cloned = nullptr;
    ASSERT_EQ(copy.clone(&cloned), 0);
    // built now points into the clone, so it is read before the clone is released below.
    ASSERT_EQ(cloned->getDescriptor(&built), 0);
    EXPECT_EQ(sddlOf(built), "O:BAG:SYD:(D;;CC;;;WD)(A;OICI;0x1301bf;;;RC)");
    EXPECT_EQ(labelsOf(built), "ML;0x3;0x4;S-1-16-4096");
    cloned->release();
}

// A descriptor larger than the local conversion buffer goes through a heap buffer.
TEST_F(SecurityDescriptorTest, LargeDescriptorsSerialiseToo)
{
    SecurityDescriptor descriptor;
    std::string expected = "D:";
    for (int i = 0; i < 40; ++i) {
        std::wstring text = L"S-1-5-21-1-2-3-" + std::to_wstring(1000 + i);
        SystemSid sid(text.c_str());
        ASSERT_EQ(descriptor.addDenied(AceListKind::Discretionary, 0, 0x2, sid.sid), 0);
        // Denies keep their arrival order even for specific SIDs, so the expected text can simply
        // be appended. Specific allows would come out newest first.
        expected += "(D;;DC;;;" + narrow(text) + ")";
    }
    ASSERT_EQ(descriptor.buildDescriptor(), 0);
    MemoryStream stream;
    ASSERT_EQ(descriptor.serialise(stream), 0);
    EXPECT_GT(stream.bytes.size(), 512u + 12u);
    SecurityDescriptor copy;
    ASSERT_EQ(copy.deserialise(stream), 0);
    PSECURITY_DESCRIPTOR built = nullptr;
    ASSERT_EQ(copy.getDescriptor(&built), 0);
    EXPECT_EQ(sddlOf(built), expected);
}

TEST_F(SecurityDescriptorTest, ListControlBitsSurviveCloneAndSerialisation)
{
    SddlDescriptor input(L"D:PAI(A;;GA;;;WD)(A;ID;GR;;;SY)");
    SecurityDescriptor descriptor;
    ASSERT_EQ(descriptor.parseDescriptor(input.descriptor, kSecurityDacl), 0);
    // control reports just the two list bits here. The presence and self-relative bits of the
    // native control word are not part of the value.
    EXPECT_EQ(descriptor.control(), kDaclProtected | kDaclAutoInherited);
    SecurityObject* cloned = nullptr;
    ASSERT_EQ(descriptor.clone(&cloned), 0);
    PSECURITY_DESCRIPTOR built = nullptr;
    ASSERT_EQ(cloned->getDescriptor(&built), 0);
    EXPECT_EQ(sddlOf(built), "D:PAI(A;;GA;;;WD)(A;ID;GR;;;SY)");
    MemoryStream stream;
    // Works because getDescriptor has already built the clone above. The stream holds its own
    // bytes, so the clone can be released straight afterwards.
    ASSERT_EQ(cloned->serialise(stream), 0);
    cloned->release();
    SecurityDescriptor copy;
    ASSERT_EQ(copy.deserialise(stream), 0);
    ASSERT_EQ(copy.getDescriptor(&built), 0);
    EXPECT_EQ(sddlOf(built), "D:PAI(A;;GA;;;WD)(A;ID;GR;;;SY)");
}

// How a descriptor holds one of its lists: "absent", "null" or its number of entries.
std::string formOf(PSECURITY_DESCRIPTOR descriptor, bool system)
{
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    BOOL ok = system ? GetSecurityDescriptorSacl(descriptor, &present, &acl, &defaulted)
                     : GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
    if (!ok)
        return "<query failed>";
    if (!present)
        return "absent";
    return acl == nullptr ? "null" : std::to_string(acl->AceCount) + " entries";
}

// Takes the base type so that it serves the clones as well. It calls getDescriptor, so the object
// has a built form when this succeeds, and later serialise calls rely on that.
std::string formsOf(SecurityObject& object)
{
    PSECURITY_DESCRIPTOR built = nullptr;
    if (object.getDescriptor(&built) < 0)
        return "<no descriptor>";
    return "DACL " + formOf(built, false) + ", SACL " + formOf(built, true);
}

// A null list lets everybody in, an empty one nobody: each keeps its form through parse, build,
// clone and the serialised form, and only a list that is absent stays out of the mask.
TEST_F(SecurityDescriptorTest, NullAndEmptyListsKeepTheirForm)
{
    // Eight bytes is exactly the size of a list header, so this is a valid list with no room for
    // an entry.
    alignas(8) uint8_t empty[8];
    ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(empty), sizeof(empty), ACL_REVISION));
    PACL emptyList = reinterpret_cast<PACL>(empty);
    // The pairs cover the DACL and the SACL one at a time and then together. The mask column shows
    // that null and empty both count as present, and the row without lists expects 0.
    const struct
    {
        const char* name;
        bool daclPresent;
        PACL dacl;
        bool saclPresent;
        PACL sacl;
        uint32_t mask;
        const char* forms;
    } rows[] = {
        {"empty DACL", true, emptyList, false, nullptr, kSecurityDacl,
         "DACL 0 entries, SACL absent"},
        {"null DACL", true, nullptr, false, nullptr, kSecurityDacl, "DACL null, SACL absent"},
        {"no DACL", false, nullptr, false, nullptr, 0, "DACL absent, SACL absent"},
        {"empty SACL", false, nullptr, true, emptyList, kSecuritySacl,
         "DACL absent, SACL 0 entries"},
        {"null SACL", false, nullptr, true, nullptr, kSecuritySacl, "DACL absent, SACL null"},
        {"both empty", true, emptyList, true, emptyList, kSecurityDacl | kSecuritySacl,
         "DACL 0 entries, SACL 0 entries"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SECURITY_DESCRIPTOR input;
        ASSERT_TRUE(InitializeSecurityDescriptor(&input, SECURITY_DESCRIPTOR_REVISION));
        ASSERT_TRUE(SetSecurityDescriptorDacl(&input, row.daclPresent, row.dacl, FALSE));
        ASSERT_TRUE(SetSecurityDescriptorSacl(&input, row.saclPresent, row.sacl, FALSE));
        SecurityDescriptor descriptor;
        ASSERT_EQ(descriptor.parseDescriptor(&input, kSecurityDacl | kSecuritySacl), 0);
        uint32_t present = 0;
        ASSERT_EQ(descriptor.presentMask(&present), 0);
        EXPECT_EQ(present, row.mask);
        // Besides the comparison, this call builds the descriptor, which the serialise call
        // further down needs.
        EXPECT_EQ(formsOf(descriptor), row.forms);

        SecurityObject* cloned = nullptr;
        ASSERT_EQ(descriptor.clone(&cloned), 0);
        EXPECT_EQ(formsOf(*cloned), row.forms) << "clone";
        cloned->release();

        MemoryStream stream;
        ASSERT_EQ(descriptor.serialise(stream), 0);
        SecurityDescriptor copy;
        ASSERT_EQ(copy.deserialise(stream), 0);
        EXPECT_EQ(formsOf(copy), row.forms) << "serialised";
    }
}

// Lists given their form by hand; an entry added to a null list makes it a list of that entry.
TEST_F(SecurityDescriptorTest, ListsResetByHandBuildInTheirForm)
{
    SystemSid world(L"S-1-1-0");
    SecurityDescriptor descriptor;
    descriptor.resetList(AceListKind::Discretionary, AceListForm::Null);
    EXPECT_EQ(formsOf(descriptor), "DACL null, SACL absent");
    // Adding to a null list ends its null form. The result grants access to this one SID and no
    // longer to everybody.
    ASSERT_EQ(descriptor.addAllowed(AceListKind::Discretionary, 0, GENERIC_READ, world.sid), 0);
    EXPECT_EQ(formsOf(descriptor), "DACL 1 entries, SACL absent");
    // The Entries form gives an empty list and drops the entry added above, so the count goes from
    // 1 to 0.
    descriptor.resetList(AceListKind::Discretionary, AceListForm::Entries);
    descriptor.resetList(AceListKind::System, AceListForm::Null);
    EXPECT_EQ(formsOf(descriptor), "DACL 0 entries, SACL null");
    EXPECT_EQ(descriptor.list(AceListKind::Discretionary).count, 0u);
    // The label needs a system list: beside it a null one is written empty.
    SystemSid low(L"S-1-16-4096");
    ASSERT_EQ(descriptor.setLabel(low.sid, 0), 0);
    // The one SACL entry is the label itself, written into the list that was null a moment ago.
    EXPECT_EQ(formsOf(descriptor), "DACL 0 entries, SACL 1 entries");
    descriptor.resetList(AceListKind::Discretionary, AceListForm::Absent);
    uint32_t present = 0;
    ASSERT_EQ(descriptor.presentMask(&present), 0);
    // The DACL reset to Absent leaves the mask, while the system list and its label stay in it as
    // two separate bits.
    EXPECT_EQ(present, kSecuritySacl | kSecurityLabel);
}

TEST_F(SecurityDescriptorTest, MalformedSerialisedDataIsRejected)
{
    SddlDescriptor input(L"O:BAG:SYD:(A;;GA;;;WD)");
    SecurityDescriptor descriptor;
    ASSERT_EQ(descriptor.parseDescriptor(input.descriptor, 0x7), 0);
    ASSERT_EQ(descriptor.buildDescriptor(), 0);
    MemoryStream good;
    ASSERT_EQ(descriptor.serialise(good), 0);

    // offset is counted from the start of the stream, and value replaces the byte there. A
    // truncateTo other than 0 cuts the stream instead. An offset of 0 without truncation marks the
    // DACL size row, whose real place has to be looked up in the bytes.
    struct Corruption
    {
        const char* name;
        size_t offset;
        uint8_t value;
        size_t truncateTo;
    };
    // The good descriptor takes 76 bytes: header 20, owner 16, group 12 and list 28. Writing 3 to
    // the low byte of the size field leaves a size smaller than the header. An owner offset of
    // 0xF0 is 240, past the end. Byte 12 is the descriptor's revision.
    const Corruption rows[] = {
        {"truncated", 0, 0, good.bytes.size() - 1},     {"size too small", 4, 3, 0},
        {"owner offset past the end", 12 + 4, 0xF0, 0}, {"bad revision", 12, 9, 0},
        {"DACL size past the end", 0, 0xFF, 0},
    };
    for (const Corruption& row : rows) {
        SCOPED_TRACE(row.name);
        MemoryStream bad;
        // Every row starts from a new copy of the good bytes, so it carries one corruption and not
        // those of earlier rows.
        bad.bytes = good.bytes;
        if (row.truncateTo != 0) {
            bad.bytes.resize(row.truncateTo);
        } else if (row.offset == 0) {
            // The DACL offset is at 16 in the descriptor and counts from the descriptor's start,
            // so the 12-byte prefix is added both when reading it and when using it. With 0xFF as
            // its high byte the list claims at least 65280 bytes.
            uint32_t daclOffset;
            std::memcpy(&daclOffset, bad.bytes.data() + 12 + 16, 4);
            bad.bytes[12 + daclOffset + 3] = row.value; // high byte of the list size
        } else {
            bad.bytes[row.offset] = row.value;
        }
        SecurityDescriptor copy;
        EXPECT_LT(copy.deserialise(bad), 0);
        // Starts at 1 so that the check for 0 also proves that presentMask wrote its answer.
        uint32_t present = 1;
        ASSERT_EQ(copy.presentMask(&present), 0);
        EXPECT_EQ(present, 0u) << "nothing is taken from bad data";
    }
}

// Reads a serialised stream straight from caller memory, never past its end.
class GuardedReader : public ByteReader
{
public:
    // Borrows the memory and does not copy it, so the reader works on the guarded bytes themselves
    // and they must stay in place while it is used.
    GuardedReader(const uint8_t* bytes, size_t size) : m_bytes(bytes), m_size(size) {}
    QelStatus read(void* data, size_t size) override
    {
        // Compares with what is left, so a huge size taken from a corrupt length field is refused
        // without any addition that could wrap.
        if (m_size - m_position < size)
            return QEL_E_INVALID_DATA;
        std::memcpy(data, m_bytes + m_position, size);
        m_position += size;
        return 0;
    }

private:
    const uint8_t* m_bytes;
    size_t m_size;
    size_t m_position = 0;
};

// Capacity of the guarded buffer. The seeds are short and a mutation adds at most 4 times 15
// bytes, so a case with its 12-byte prefix stays far below it.
constexpr size_t kMaxDescriptorFuzzBytes = 0x12000;

// Mutations of a self-relative descriptor that aim at its lengths, counts and offsets.
void mutateDescriptor(test::FuzzRandom& random, std::vector<uint8_t>& bytes)
{
    // Small values around the 4-byte entry header and 8-byte list header, and large ones near the
    // 16-bit limit. Both picks below use random.below(15), so change that number together with the
    // length of this table.
    static const uint16_t kInteresting[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 20, 0x7FFF, 0xFFFC,
                                            0xFFFF};
    auto anyOffset = [&](size_t room) { return room == 0 ? 0 : random.below(uint32_t(room)); };
    // A write that does not fit is dropped, and the matching read below gives 0. The mutations can
    // therefore aim at fields that an earlier step has cut off.
    auto putWord = [&](size_t at, uint16_t value) {
        if (at + 2 <= bytes.size())
            std::memcpy(bytes.data() + at, &value, 2);
    };
    auto word = [&](size_t at) -> uint16_t {
        uint16_t value = 0;
        if (at + 2 <= bytes.size())
            std::memcpy(&value, bytes.data() + at, 2);
        return value;
    };
    // The start of a list named by the header (SACL at 12, DACL at 16), when it lies inside.
    auto listAt = [&]() -> size_t {
        if (bytes.size() < 20)
            return 0;
        uint32_t offset;
        std::memcpy(&offset, bytes.data() + (random.oneIn(2) ? 12 : 16), 4);
        return offset != 0 && offset + 8 <= bytes.size() ? offset : 0;
    };
    uint32_t steps = 1 + random.below(4);
    for (uint32_t step = 0; step < steps; ++step) {
        switch (random.below(9)) {
        case 0: // any byte
            if (!bytes.empty())
                bytes[anyOffset(bytes.size())] = static_cast<uint8_t>(random.next());
            break;
        case 1: // a list's size or count
            // Byte 2 of a list is its size and byte 4 its count. The new value is one from the
            // table or the list's size moved by -4 to 4, so 28 turns into something from 24 to 32,
            // close to the limit where a bounds check can be off by a little.
            if (size_t list = listAt())
                putWord(list + (random.oneIn(2) ? 2 : 4),
                        random.oneIn(2) ? kInteresting[random.below(15)]
                                        : static_cast<uint16_t>(word(list + 2) + random.below(9) - 4));
            break;
        case 2: // the size of one of a list's entries
            if (size_t list = listAt()) {
                size_t at = list + 8;
                uint32_t skip = random.below(4);
                // Steps over up to three entries by their own sizes. It stops at a size below 4,
                // which covers both a damaged entry and the 0 that word gives past the end.
                for (uint32_t i = 0; i < skip && word(at + 2) >= 4; ++i)
                    at += word(at + 2);
                putWord(at + 2, random.oneIn(2) ? kInteresting[random.below(15)]
                                                : static_cast<uint16_t>(word(at + 2) + random.below(9) - 4));
            }
            break;
        case 3: // an entry's type
            // The first byte after the 8-byte list header is the type of the first entry, so the
            // change always hits that entry.
            if (size_t list = listAt())
                if (list + 9 <= bytes.size())
                    bytes[list + 8] = static_cast<uint8_t>(random.below(20));
            break;
        case 4: // an offset in the header
            if (bytes.size() >= 20) {
                // Half of the values stay near the real length, up to 7 past it, and the others
                // use the full 32-bit range. The target is one of the four offsets at 4, 8, 12 and
                // 16.
                uint32_t offset = random.oneIn(2) ? random.below(uint32_t(bytes.size() + 8))
                                                  : static_cast<uint32_t>(random.next());
                std::memcpy(bytes.data() + 4 + 4 * random.below(4), &offset, 4);
            }
            break;
        case 5: // the control word
            // Random control bits, with the self-relative bit put back unless the one-in-four draw
            // leaves it to chance.
            putWord(2, static_cast<uint16_t>(random.next()) | (random.oneIn(4) ? 0 : SE_SELF_RELATIVE));
            break;
        case 6: // cut short
            // The 1 added here makes the full length a possible result and keeps the argument
            // above 0 for an empty vector.
            bytes.resize(anyOffset(bytes.size() + 1));
            break;
        case 7: // grown with noise
            for (uint32_t n = random.below(16); n > 0; --n)
                bytes.push_back(static_cast<uint8_t>(random.next()));
            break;
        default: // a SID's sub-authority count
            // A SID's count is its second byte. Values from 0 to 19 go beyond the 15
            // sub-authorities a SID may have.
            if (bytes.size() >= 20) {
                uint32_t offset;
                std::memcpy(&offset, bytes.data() + (random.oneIn(2) ? 4 : 8), 4);
                if (offset != 0 && offset + 2 <= bytes.size())
                    bytes[offset + 1] = static_cast<uint8_t>(random.below(20));
            }
            break;
        }
    }
}

// Uses the length the system reports to copy the block, then frees it. Failure gives an empty
// vector, which the caller checks so that a seed the system cannot parse is not fuzzed as empty
// input.
std::vector<uint8_t> selfRelativeOf(const wchar_t* sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG size = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                              &size))
        return {};
    auto* bytes = static_cast<uint8_t*>(descriptor);
    std::vector<uint8_t> out(bytes, bytes + size);
    LocalFree(descriptor);
    return out;
}

// Two digits per byte, so a failing input can be rebuilt from the test message alone.
std::string hexOf(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char pair[4];
    for (uint8_t byte : bytes) {
        std::snprintf(pair, sizeof(pair), "%02x", byte);
        out += pair;
    }
    return out;
}

// What a descriptor says, in an order-free form: owner, group, control and each list's entries
// sorted. Specific allow entries are placed newest first, so a read-back may reorder them.
std::vector<std::vector<uint8_t>> meaningOf(const std::vector<uint8_t>& selfRelative)
{
    std::vector<std::vector<uint8_t>> parts;
    auto* descriptor = const_cast<uint8_t*>(selfRelative.data());
    PSID sid = nullptr;
    BOOL defaulted = FALSE;
    for (int which = 0; which < 2; ++which) {
        // A missing owner or group succeeds with a null SID and adds an empty part. The parts
        // after it keep their places, and an owner cannot be mistaken for a group.
        if (which == 0 ? GetSecurityDescriptorOwner(descriptor, &sid, &defaulted)
                       : GetSecurityDescriptorGroup(descriptor, &sid, &defaulted))
            parts.emplace_back(static_cast<uint8_t*>(sid),
                               static_cast<uint8_t*>(sid) + (sid ? GetLengthSid(sid) : 0));
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    // The control word also tells an absent list from a null one, since the loop below adds
    // nothing for either.
    parts.push_back({static_cast<uint8_t>(control), static_cast<uint8_t>(control >> 8)});
    for (int which = 0; which < 2; ++which) {
        PACL acl = listOf(descriptor, which != 0);
        if (acl == nullptr)
            continue;
        std::vector<std::vector<uint8_t>> entries = entriesOf(acl);
        std::sort(entries.begin(), entries.end());
        // Marks where a list begins, so a DACL entry cannot pass for a SACL entry, and an empty
        // list still leaves a trace that a null one does not.
        parts.push_back({static_cast<uint8_t>(which), acl->AclRevision});
        parts.insert(parts.end(), entries.begin(), entries.end());
    }
    return parts;
}

// The self-relative bytes of what a descriptor object builds, or empty.
std::vector<uint8_t> builtBytes(SecurityDescriptor& descriptor)
{
    MemoryStream stream;
    if (descriptor.buildDescriptor() < 0 || descriptor.serialise(stream) < 0)
        return {};
    return stream.bytes;
}

// Hostile descriptors, mutated from valid ones: the self-relative reader (as deserialise and
// the security query use it) and the serialised stream, each placed against an inaccessible
// page, under a watchdog, with every heap checked after each case. Whatever is accepted must
// build, and its serialised form must read back to the same bytes. Run on demand (README).
class DescriptorFuzz : public SecurityDescriptorTest
{
protected:
    // Returns void because the ASSERT macros leave the function with a plain return. Such a return
    // ends this helper and not the calling test, so the tests call it last.
    void fuzzForms(test::FuzzRun& loop);
};

void DescriptorFuzz::fuzzForms(test::FuzzRun& loop)
{
    ASSERT_TRUE(loop.ready());
    std::vector<std::vector<uint8_t>> seeds;
    // The texts cover owner and group, protected and inherited lists, a label beside an audit
    // entry, long SIDs, an empty DACL and a descriptor with no list at all.
    for (const wchar_t* sddl :
         {L"O:BAG:SYD:(D;;CC;;;WD)(A;OICI;0x1301bf;;;RC)(A;ID;GA;;;BA)",
          L"D:PAI(A;;GA;;;WD)(A;ID;GR;;;SY)S:(ML;OICI;NW;;;LW)(AU;SA;GA;;;WD)",
          L"O:S-1-5-21-1-2-3-1000G:S-1-5-21-1-2-3-513D:(A;;KA;;;S-1-5-21-1-2-3-1000)",
          L"D:", L"O:BA"}) {
        seeds.push_back(selfRelativeOf(sddl));
        ASSERT_FALSE(seeds.back().empty()) << narrow(sddl);
    }
    // Entries kept verbatim: header-only ones of three types, then an object entry (Wine's
    // SDDL reader knows no object entries).
    seeds.push_back(selfRelativeWithDacl(aclBytes(20, 3, {0x09, 0, 4, 0, 0x0D, 0x10, 4, 0, 0x04, 0,
                                                          4, 0})));
    // 48 is the 8-byte list header plus one object entry of 40 bytes, the same layout as the
    // hand-made one in the test above, with the revision that object entries need.
    seeds.push_back(selfRelativeWithDacl(aclBytes(
        48, 1,
        {0x05, 0x00, 40, 0, 0x01, 0, 0, 0, 0x01, 0, 0, 0, 0xba, 0x7a, 0x96, 0xbf, 0xe6, 0x0d,
         0xd0, 0x11, 0xa2, 0x85, 0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0,
         0, 0},
        ACL_REVISION_DS)));
    test::GuardedBytes guarded(kMaxDescriptorFuzzBytes);
    test::CaseWatchdog watchdog(10000);
    // One generator serves the whole run, so a case depends on the draws of those before it and is
    // repeated by running from the start with the same seed. No draw depends on what the library
    // answered, which keeps the sequence stable when the library changes.
    test::FuzzRandom random(loop.seed());
    for (uint32_t index = 0; index < loop.cases(); ++index) {
        const char* description = loop.describe(index);
        std::vector<uint8_t> bytes = seeds[random.below(uint32_t(seeds.size()))];
        mutateDescriptor(random, bytes);
        watchdog.begin(description);

        uint8_t* placed = guarded.place(bytes.data(), bytes.size());
        ASSERT_NE(placed, nullptr) << description;
        // The check has the true length and comes first, because parseDescriptor is given no
        // length. A descriptor that passes may still be refused by the parser, but with no other
        // error than the invalid argument one.
        if (isValidSelfRelative(placed, bytes.size())) {
            SecurityDescriptor descriptor;
            QelStatus status = descriptor.parseDescriptor(placed, 0x1F);
            ASSERT_TRUE(status == 0 || status == QEL_E_INVALID_ARGUMENT)
                << description << ": 0x" << std::hex << status << " " << hexOf(bytes);
            std::vector<uint8_t> built = status == 0 ? builtBytes(descriptor) : std::vector<uint8_t>();
            if (!built.empty()) {
                MemoryStream again;
                again.bytes = built;
                SecurityDescriptor copy;
                ASSERT_EQ(copy.deserialise(again), 0) << description << ": " << hexOf(bytes);
                std::vector<uint8_t> rebuilt = builtBytes(copy);
                ASSERT_FALSE(rebuilt.empty()) << description << ": " << hexOf(bytes);
                // Skips the mask and size and compares by meaning, not by raw bytes. Two specific
                // allows X and Y can come back as Y and X, and sorting makes them equal again.
                ASSERT_EQ(meaningOf(std::vector<uint8_t>(rebuilt.begin() + 12, rebuilt.end())),
                          meaningOf(std::vector<uint8_t>(built.begin() + 12, built.end())))
                    << description << ": reading the built form back changed it: " << hexOf(bytes);
            }
        }

        // The same bytes as a serialised stream, its length field now and then a lie.
        MemoryStream stream;
        // Mostly the full mask of 0x1F and the true length, so that many cases get beyond the
        // prefix. The 64 added to the modulus keeps it above 0 when the mutation left no bytes,
        // and lets the claimed size exceed the real one.
        uint32_t mask = random.oneIn(4) ? static_cast<uint32_t>(random.next()) : 0x1F;
        uint64_t size = random.oneIn(8) ? random.next() % (bytes.size() + 64) : bytes.size();
        stream.bytes.resize(12);
        std::memcpy(stream.bytes.data(), &mask, 4);
        std::memcpy(stream.bytes.data() + 4, &size, 8);
        stream.bytes.insert(stream.bytes.end(), bytes.begin(), bytes.end());
        GuardedReader reader(guarded.place(stream.bytes.data(), stream.bytes.size()),
                             stream.bytes.size());
        // The status is dropped on purpose, as either answer is fine for such input. What counts
        // is that the call returns in time, stays inside the guarded bytes and leaves the heaps
        // intact.
        SecurityDescriptor fromStream;
        (void)fromStream.deserialise(reader);

        watchdog.end();
        // Checked after each case, so that heap damage is reported with the case that caused it.
        ASSERT_TRUE(test::heapsValid()) << description;
    }
}

// Uses a fixed run, so the normal test pass sees the same cases each time and a failure can be
// repeated.
TEST_F(DescriptorFuzz, FuzzSelfRelativeAndSerialisedFormsShortPass)
{
    test::FuzzRun run = test::FuzzRun::fixed(1, 1000);
    fuzzForms(run);
}

// The DISABLED_ prefix makes GoogleTest skip this one unless disabled tests are asked for. The run
// is set up from the environment, with the arguments here passed along.
TEST_F(DescriptorFuzz, DISABLED_FuzzSelfRelativeAndSerialisedForms)
{
    test::FuzzRun run = test::FuzzRun::fromEnvironment(0x5EC0DE5Cull, 100000);
    fuzzForms(run);
}

} // namespace
} // namespace qel
