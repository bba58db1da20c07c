#include "base/security/security_descriptor.h"

#include "base/native/native_runtime.h"
#include "support/sddl_oracle.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qel {
namespace {

using test::labelsOf;
using test::sddlOf;
using test::SystemSid;

constexpr SECURITY_INFORMATION kAllInfo = test::kOwnerGroupDacl;

std::string narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// A self-relative descriptor made by the system from SDDL text.
struct SddlDescriptor
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    explicit SddlDescriptor(const wchar_t* sddl)
    {
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                         &descriptor, nullptr))
            << GetLastError();
    }
    ~SddlDescriptor() { LocalFree(descriptor); }
};

std::string sidText(const SidBuffer& sid)
{
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(const_cast<uint8_t*>(sid.bytes), &text))
        return "<invalid>";
    std::wstring result(text);
    LocalFree(text);
    return narrow(result);
}

std::string orderOf(const SecurityDescriptor& descriptor, AceListKind kind)
{
    std::string out;
    for (const AceEntry* e = descriptor.list(kind).first; e != nullptr; e = e->next) {
        if (!out.empty())
            out += " ";
        out += (e->type == kAceAllow ? "A:" : e->type == kAceDeny ? "D:" : "?:") + sidText(e->sid);
        if (e->flags & INHERITED_ACE)
            out += "(ID)";
    }
    return out;
}

class SecurityDescriptorTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_GE(initNativeRuntime(), 0); }
};

struct AddStep
{
    bool deny;
    const wchar_t* sid;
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
            SystemSid sid(step.sid);
            QelStatus status =
                step.deny
                    ? descriptor.addDenied(AceListKind::Discretionary, step.flags, 1, sid.sid)
                    : descriptor.addAllowed(AceListKind::Discretionary, step.flags, 1, sid.sid);
            ASSERT_EQ(status, 0);
        }
        EXPECT_EQ(orderOf(descriptor, AceListKind::Discretionary), row.expected);
    }
}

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
    };
    for (const BuildRow& row : rows) {
        SCOPED_TRACE(row.name);
        SddlDescriptor input(row.input);
        SecurityDescriptor descriptor;
        ASSERT_EQ(descriptor.parseDescriptor(input.descriptor, 0x1F), 0);
        SecurityDescriptor partial;
        ASSERT_EQ(partial.setFromDescriptor(input.descriptor, row.mask), 0);
        uint32_t present = 0;
        ASSERT_EQ(partial.presentMask(&present), 0);
        EXPECT_EQ(present, row.mask);
        PSECURITY_DESCRIPTOR built = nullptr;
        ASSERT_EQ(partial.getDescriptor(&built), 0);
        EXPECT_TRUE(IsValidSecurityDescriptor(built));
        EXPECT_EQ(sddlOf(built, row.info), row.expected);
        EXPECT_EQ(labelsOf(built), row.labels) << "the label is written with policy 4";
    }
}

std::vector<std::vector<uint8_t>> daclEntries(PSECURITY_DESCRIPTOR descriptor)
{
    std::vector<std::vector<uint8_t>> out;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || !dacl)
        return out;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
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
    header->AceSize = static_cast<WORD>(4 + 4 + 4 + sizeof(GUID) + worldLength);
    DWORD objectMask = 0x1;
    DWORD objectFlags = ACE_OBJECT_TYPE_PRESENT;
    std::memcpy(objectAce + 4, &objectMask, 4);
    std::memcpy(objectAce + 8, &objectFlags, 4);
    std::memcpy(objectAce + 12, &type, sizeof(GUID));
    std::memcpy(objectAce + 12 + sizeof(GUID), world.sid, worldLength);
    ASSERT_TRUE(AddAce(acl, ACL_REVISION_DS, MAXDWORD, objectAce, header->AceSize));
    ASSERT_TRUE(
        AddAccessAllowedAceEx(acl, ACL_REVISION_DS, INHERITED_ACE, GENERIC_READ, users.sid));
    SECURITY_DESCRIPTOR input;
    ASSERT_TRUE(InitializeSecurityDescriptor(&input, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&input, TRUE, acl, FALSE));

    SecurityDescriptor descriptor;
    ASSERT_EQ(descriptor.parseDescriptor(&input, kSecurityDacl), 0);
    EXPECT_EQ(descriptor.list(AceListKind::Discretionary).count, 3u);
    PSECURITY_DESCRIPTOR built = nullptr;
    ASSERT_EQ(descriptor.getDescriptor(&built), 0);
    EXPECT_TRUE(IsValidSecurityDescriptor(built));
    EXPECT_EQ(daclEntries(built), daclEntries(&input));
}

TEST_F(SecurityDescriptorTest, BuiltFromScratchForTheLogDirectory)
{
    SecurityDescriptor descriptor;
    ASSERT_EQ(descriptor.addAllowedForRestricted(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), 0);
    SystemSid low(L"S-1-16-4096");
    ASSERT_EQ(descriptor.setLabel(low.sid, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), 0);
    EXPECT_EQ(descriptor.label().level, LabelLow);
    EXPECT_EQ(descriptor.list(AceListKind::Discretionary).first->sidNumber, kSidRestricted);
    PSECURITY_DESCRIPTOR built = nullptr;
    ASSERT_EQ(descriptor.getDescriptor(&built), 0);
    EXPECT_EQ(sddlOf(built), "D:(A;OICI;0x1301bf;;;RC)");
    EXPECT_EQ(labelsOf(built), "ML;0x3;0x4;S-1-16-4096");
    EXPECT_TRUE(descriptor.builtValid());
    SystemSid system(L"S-1-5-18");
    ASSERT_EQ(descriptor.addAllowed(AceListKind::Discretionary, 0, GENERIC_ALL, system.sid), 0);
    EXPECT_FALSE(descriptor.builtValid()) << "a change invalidates the built form";
    ASSERT_EQ(descriptor.getDescriptor(&built), 0);
    EXPECT_EQ(sddlOf(built), "D:(A;OICI;0x1301bf;;;RC)(A;;GA;;;SY)");
    EXPECT_EQ(labelsOf(built), "ML;0x3;0x4;S-1-16-4096");
}

TEST_F(SecurityDescriptorTest, InvalidLabelsAndDescriptorsAreRejected)
{
    SecurityDescriptor descriptor;
    for (const wchar_t* sid : {L"S-1-16-4097", L"S-1-16-4096-1", L"S-1-16-24576"}) {
        SCOPED_TRACE(narrow(sid));
        SystemSid label(sid);
        EXPECT_EQ(descriptor.setLabel(label.sid, 0), QEL_E_INVALID_ARGUMENT);
    }
    EXPECT_FALSE(descriptor.label().present());
    uint8_t garbage[64] = {7};
    EXPECT_EQ(descriptor.parseDescriptor(garbage, 0x1F), QEL_E_INVALID_ARGUMENT);
    EXPECT_EQ(descriptor.parseDescriptor(nullptr, 0x1F), QEL_E_INVALID_ARGUMENT);
}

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
        if (bytes.size() - position < size)
            return QEL_E_INVALID_DATA;
        std::memcpy(data, bytes.data() + position, size);
        position += size;
        return 0;
    }
};

TEST_F(SecurityDescriptorTest, SerialisedFormRoundTrips)
{
    SddlDescriptor input(L"O:BAG:SYD:(D;;CC;;;WD)(A;OICI;0x1301bf;;;RC)S:(ML;OICI;NX;;;LW)");
    SecurityDescriptor descriptor;
    ASSERT_EQ(descriptor.parseDescriptor(input.descriptor, 0x1F), 0);
    MemoryStream stream;
    EXPECT_EQ(descriptor.serialise(stream), QEL_E_NOT_INITIALIZED) << "needs a built form";
    ASSERT_EQ(descriptor.buildDescriptor(), 0);
    ASSERT_EQ(descriptor.serialise(stream), 0);
    uint32_t mask;
    uint64_t size;
    std::memcpy(&mask, stream.bytes.data(), 4);
    std::memcpy(&size, stream.bytes.data() + 4, 8);
    EXPECT_EQ(mask, 0x17u);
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

TEST_F(SecurityDescriptorTest, MalformedSerialisedDataIsRejected)
{
    SddlDescriptor input(L"O:BAG:SYD:(A;;GA;;;WD)");
    SecurityDescriptor descriptor;
    ASSERT_EQ(descriptor.parseDescriptor(input.descriptor, 0x7), 0);
    ASSERT_EQ(descriptor.buildDescriptor(), 0);
    MemoryStream good;
    ASSERT_EQ(descriptor.serialise(good), 0);

    struct Corruption
    {
        const char* name;
        size_t offset;
        uint8_t value;
        size_t truncateTo;
    };
    const Corruption rows[] = {
        {"truncated", 0, 0, good.bytes.size() - 1},     {"size too small", 4, 3, 0},
        {"owner offset past the end", 12 + 4, 0xF0, 0}, {"bad revision", 12, 9, 0},
        {"DACL size past the end", 0, 0xFF, 0},
    };
    for (const Corruption& row : rows) {
        SCOPED_TRACE(row.name);
        MemoryStream bad;
        bad.bytes = good.bytes;
        if (row.truncateTo != 0) {
            bad.bytes.resize(row.truncateTo);
        } else if (row.offset == 0) {
            uint32_t daclOffset;
            std::memcpy(&daclOffset, bad.bytes.data() + 12 + 16, 4);
            bad.bytes[12 + daclOffset + 3] = row.value; // high byte of the list size
        } else {
            bad.bytes[row.offset] = row.value;
        }
        SecurityDescriptor copy;
        EXPECT_LT(copy.deserialise(bad), 0);
        uint32_t present = 1;
        ASSERT_EQ(copy.presentMask(&present), 0);
        EXPECT_EQ(present, 0u) << "nothing is taken from bad data";
    }
}

} // namespace
} // namespace qel
