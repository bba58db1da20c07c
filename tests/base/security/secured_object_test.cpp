/*
 * Checks reading, writing and merging of security descriptors on registry keys and on files
 * against what the system itself reports. A test builds a SecurityDescriptor, passes it to the
 * library with a SecuredObjectRef that names the fixture's object by path, and then reads the
 * object through Windows calls as SDDL or label text. Both fixtures initialise the native runtime
 * before their first test and give each test an object of its own. The key fixture also holds a
 * handle opened with full access, so a list that shuts everybody out can still be inspected and
 * replaced.
 */
#include "base/security/secured_object.h"

#include "base/files/scratch_directory.h"
#include "base/native/native_runtime.h"
#include "nt/nt_security.h"
#include "support/import_slot.h"
#include "support/junction.h"
#include "support/sddl_oracle.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qel {
namespace {

using test::labelsOf;
using test::sddlOf;
using test::SystemSid;

// Returns the process user's SID as text, which is the name of that user's key below
// \REGISTRY\USER and so part of the native path the key fixture builds.
std::wstring tokenUserText()
{
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    // TOKEN_USER is followed in the same buffer by the SID it points to, so the buffer must
    // outlive the conversion below. On x64 that is 16 bytes plus at most 68 for a SID, well within
    // 256.
    alignas(8) uint8_t buffer[256];
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size);
    CloseHandle(token);
    LPWSTR text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
    // Copied before LocalFree, since the system allocated the text and it is gone afterwards.
    std::wstring result(text);
    LocalFree(text);
    return result;
}

// A scratch key of its own under HKCU\Software, removed in TearDown.
class KeySecurityTest : public testing::Test
{
protected:
    // Statuses from 0 up count as success here, so one that is positive does not stop the suite.
    static void SetUpTestSuite() { ASSERT_GE(initNativeRuntime(), 0); }

    void SetUp() override
    {
        // The process id keeps runs that overlap apart, the tick count those that follow one
        // another.
        m_name = L"Software\\QelSecurityTest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(GetTickCount64());
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, m_name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &m_key, nullptr),
                  ERROR_SUCCESS);
        m_ref.kind = kSecuredRegistryKey;
        // The library takes the native path while advapi32 goes through HKEY_CURRENT_USER; both
        // must lead to the same key. HKCU\Software\X becomes \REGISTRY\USER\<SID>\Software\X.
        std::wstring native = L"\\REGISTRY\\USER\\" + tokenUserText() + L"\\" + m_name;
        ASSERT_EQ(m_ref.path.assign(StringView(native.c_str())), 0);
    }

    void TearDown() override
    {
        // A key a test left with an empty list could not be deleted.
        for (HKEY* key : {&m_key, &m_copyKey}) {
            // The second key exists only in tests that called makeCopyKey; for the others its
            // handle is still null.
            if (*key != nullptr) {
                // Deleting goes by name and so opens the key anew, which is checked against the
                // current list. The handle held here was granted its rights when it was opened, so
                // it can still set a list that admits everybody.
                setDaclForm(*key, AceListForm::Null);
                RegCloseKey(*key);
                *key = nullptr;
            }
        }
        RegDeleteKeyW(HKEY_CURRENT_USER, m_name.c_str());
        // Finds nothing in tests without a second key, which is why neither delete's result is
        // checked.
        RegDeleteKeyW(HKEY_CURRENT_USER, (m_name + L"-copy").c_str());
    }

    // Gives key a null list (everybody) or an empty one (nobody), through the system.
    static void setDaclForm(HKEY key, AceListForm form)
    {
        // Eight bytes is exactly the size of an ACL header: a valid list with no room for any
        // entry, hence one that grants nothing.
        alignas(8) uint8_t empty[8];
        ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(empty), sizeof(empty), ACL_REVISION));
        SECURITY_DESCRIPTOR descriptor;
        ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
        PACL list = form == AceListForm::Null ? nullptr : reinterpret_cast<PACL>(empty);
        // The list is marked present in both forms. Present with a null pointer means a null list;
        // marked absent, the descriptor would carry no list at all, which is a third case.
        ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE));
        ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor), ERROR_SUCCESS);
    }

    // A second key beside the fixture's, opened with every right before its list changes.
    void makeCopyKey()
    {
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (m_name + L"-copy").c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &m_copyKey, nullptr),
                  ERROR_SUCCESS);
        m_copyRef.kind = kSecuredRegistryKey;
        // The suffix must match the one in the key name above, or the reference and the handle
        // would mean different keys.
        std::wstring native = std::wstring(m_ref.path.text()) + L"-copy";
        ASSERT_EQ(m_copyRef.path.assign(StringView(native.c_str())), 0);
    }

    // The info argument decides which parts of the parsed descriptor are applied; parts of the
    // key's security outside it stay as they are.
    void setKeySddl(const wchar_t* sddl, SECURITY_INFORMATION info)
    {
        setKeySddlOn(m_key, sddl, info);
    }
    static void setKeySddlOn(HKEY key, const wchar_t* sddl,
                             SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION)
    {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                         &descriptor, nullptr));
        ASSERT_EQ(RegSetKeySecurity(key, info, descriptor), ERROR_SUCCESS);
        LocalFree(descriptor);
    }

    // The key's security as the system reports it.
    std::vector<uint8_t> keySecurity(SECURITY_INFORMATION info, HKEY key = nullptr)
    {
        // Without a key argument the fixture's first key is meant.
        key = key != nullptr ? key : m_key;
        DWORD size = 0;
        // Asked with no buffer and size 0, this call fails but stores the number of bytes needed,
        // which sizes the vector for the second call.
        RegGetKeySecurity(key, info, nullptr, &size);
        std::vector<uint8_t> bytes(size);
        // A failed read yields an empty vector, which keyDacl and keyLabel turn into "<no
        // security>" so that a comparison fails with a readable text.
        if (RegGetKeySecurity(key, info, bytes.data(), &size) != ERROR_SUCCESS)
            bytes.clear();
        return bytes;
    }

    // "null" for a null list (Wine's SDDL writer prints it as an empty one), else the SDDL.
    std::string keyDacl(HKEY key = nullptr)
    {
        std::vector<uint8_t> bytes = keySecurity(DACL_SECURITY_INFORMATION, key);
        if (bytes.empty())
            return "<no security>";
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        // Both conditions are needed: the pointer is also null when the descriptor has no list at
        // all, and that case must not be reported as a null list.
        if (GetSecurityDescriptorDacl(bytes.data(), &present, &dacl, &defaulted) && present &&
            dacl == nullptr)
            return "null";
        return sddlOf(bytes.data(), DACL_SECURITY_INFORMATION);
    }

    // The text holds the entry's flags, its mask and the SID, in that order:
    // "ML;0x2;0x4;S-1-16-4096" has flags 0x2, which is CONTAINER_INHERIT_ACE.
    std::string keyLabel()
    {
        std::vector<uint8_t> bytes = keySecurity(LABEL_SECURITY_INFORMATION);
        return bytes.empty() ? "<no security>" : labelsOf(bytes.data());
    }

    std::wstring m_name;
    HKEY m_key = nullptr;
    SecuredObjectRef m_ref;
    HKEY m_copyKey = nullptr;
    SecuredObjectRef m_copyRef;
};

TEST_F(KeySecurityTest, WrittenDescriptorReadsBackThroughTheRegistry)
{
    SecurityDescriptor descriptor;
    SystemSid system(L"S-1-5-18");
    SystemSid world(L"S-1-1-0");
    // Added as allow, deny, allow on purpose: the stored list must have the deny entry first.
    // Access checks walk a list from the front, so an allow entry ahead of it could grant a right
    // before the denial is seen.
    ASSERT_EQ(descriptor.addAllowed(AceListKind::Discretionary, 0, KEY_ALL_ACCESS, system.sid), 0);
    ASSERT_EQ(descriptor.addDenied(AceListKind::Discretionary, 0, KEY_SET_VALUE, world.sid), 0);
    ASSERT_EQ(descriptor.addAllowed(AceListKind::Discretionary, CONTAINER_INHERIT_ACE, KEY_READ,
                                    world.sid),
              0);
    SystemSid low(L"S-1-16-4096");
    ASSERT_EQ(descriptor.setLabel(low.sid, CONTAINER_INHERIT_ACE), 0);
    ASSERT_EQ(writeSecurity(descriptor, m_ref), 0);
    // DC is how SDDL spells the bit 0x2, which for a key is KEY_SET_VALUE. The two allow entries
    // keep the order in which they were added.
    EXPECT_EQ(keyDacl(), "D:(D;;DC;;;WD)(A;;KA;;;SY)(A;CI;KR;;;WD)");
    EXPECT_EQ(keyLabel(), "ML;0x2;0x4;S-1-16-4096");

    SecurityDescriptor readBack;
    ASSERT_EQ(readSecurity(readBack, m_ref, kSecurityDacl | kSecurityLabel), 0);
    EXPECT_EQ(readBack.list(AceListKind::Discretionary).count, 3u);
    EXPECT_EQ(readBack.label().level, LabelLow);
    EXPECT_EQ(readBack.label().flags, static_cast<uint32_t>(CONTAINER_INHERIT_ACE));
    // The mask must name the two parts that were read and nothing more; an owner or group bit here
    // would claim a part nobody asked for.
    uint32_t present = 0;
    ASSERT_EQ(readBack.presentMask(&present), 0);
    EXPECT_EQ(present, kSecurityDacl | kSecurityLabel);
}

// The merge the log directory needs: our entry for S-1-5-12 replaces the old one, the rest stays.
TEST_F(KeySecurityTest, MergeReplacesEntriesForOurSidsAndKeepsTheRest)
{
    // RC is SDDL's short name for S-1-5-12, so the first entry is the one to be replaced and the
    // SY entry the one to be kept.
    setKeySddl(L"D:(A;;KR;;;RC)(A;;KA;;;SY)", DACL_SECURITY_INFORMATION);
    SecurityDescriptor descriptor;
    ASSERT_EQ(descriptor.addAllowedForRestricted(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), 0);
    SystemSid low(L"S-1-16-4096");
    ASSERT_EQ(descriptor.setLabel(low.sid, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), 0);
    ASSERT_EQ(mergeSecurity(descriptor, m_ref), 0);
    // The old KR entry is gone, not joined by a second one for the same SID. The new mask is not
    // passed by the test; it comes from addAllowedForRestricted, while the flags are the argument
    // given to it.
    EXPECT_EQ(keyDacl(), "D:(A;OICI;0x1301bf;;;RC)(A;;KA;;;SY)");
    EXPECT_EQ(keyLabel(), "ML;0x3;0x4;S-1-16-4096");
}

// Merging into a protected list (the log directory is one) must not open it to inheritance.
TEST_F(KeySecurityTest, MergeKeepsTheListsProtection)
{
    // P blocks entries inherited from the parent, and AI marks a list as auto-inherited; each has
    // to come through the merge. The last row checks the opposite, that neither flag appears where
    // there was none. In the second row the inherited BU entry stays behind the explicit ones.
    const struct
    {
        const char* name;
        const wchar_t* before;
        const char* after;
    } rows[] = {
        {"protected", L"D:P(A;;KR;;;RC)(A;;KA;;;SY)", "D:P(A;CI;0x1301bf;;;RC)(A;;KA;;;SY)"},
        {"protected and auto-inherited", L"D:PAI(A;;KA;;;SY)(A;ID;KR;;;BU)",
         "D:PAI(A;CI;0x1301bf;;;RC)(A;;KA;;;SY)(A;ID;KR;;;BU)"},
        {"neither", L"D:(A;;KA;;;SY)", "D:(A;CI;0x1301bf;;;RC)(A;;KA;;;SY)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Sets the whole list again, so no row depends on what the one before it left.
        setKeySddl(row.before, DACL_SECURITY_INFORMATION);
        SecurityDescriptor descriptor;
        ASSERT_EQ(descriptor.addAllowedForRestricted(CONTAINER_INHERIT_ACE), 0);
        ASSERT_EQ(mergeSecurity(descriptor, m_ref), 0);
        EXPECT_EQ(keyDacl(), row.after);
    }
}

TEST_F(KeySecurityTest, MergeKeepsInheritedEntriesInTheirOrder)
{
    // The deny entry for AN sits between two allow entries and is not moved to the front:
    // inherited entries follow the levels they came from, and sorting them would change who gets
    // access. The inherited RC entry is dropped because our new entry covers that SID, so five
    // entries go in and five come out.
    setKeySddl(L"D:(A;;KA;;;SY)(A;ID;KR;;;BU)(D;ID;KW;;;AN)(A;ID;KA;;;BA)(A;ID;KR;;;RC)",
               DACL_SECURITY_INFORMATION);
    SecurityDescriptor descriptor;
    ASSERT_EQ(descriptor.addAllowedForRestricted(CONTAINER_INHERIT_ACE), 0);
    ASSERT_EQ(mergeSecurity(descriptor, m_ref), 0);
    EXPECT_EQ(keyDacl(), "D:(A;CI;0x1301bf;;;RC)(A;;KA;;;SY)(A;ID;KR;;;BU)(D;ID;KW;;;AN)"
                         "(A;ID;KA;;;BA)");
}

// A null list (everybody) and an empty one (nobody) are never taken for each other: merged
// into, a null list stays null while allow entries can add nothing to it, an empty one takes
// ours alone, and a list of ours that is null or empty says so.
TEST_F(KeySecurityTest, MergeKeepsNullAndEmptyListsApart)
{
    SystemSid lowLabel(L"S-1-16-4096");
    SystemSid localSystem(L"S-1-5-18");
    struct Row
    {
        const char* name;
        const wchar_t* before; // the target's list as SDDL; null: a null list
        bool labelled;         // the target carries a low label
        // A plain function pointer, which only lambdas without captures convert to. That is why
        // the SIDs arrive as parameters instead of being captured.
        void (*ours)(SecurityDescriptor&, PSID low, PSID system);
        QelStatus status;
        const char* after;
    };
    // The rows pair each form of the target's list with each kind of change from our side.
    // Expected lists are in keyDacl's wording, where "null" admits everybody and "D:" admits
    // nobody.
    const Row rows[] = {
        {"null, labelled: our allow entry adds nothing", nullptr, true,
         [](SecurityDescriptor& d, PSID low, PSID) {
             // Everybody already has full access through the null list. Storing this entry as a
             // real list would take access away from all other users, so the list stays null.
             ASSERT_EQ(d.addAllowedForRestricted(CONTAINER_INHERIT_ACE), 0);
             ASSERT_EQ(d.setLabel(low, CONTAINER_INHERIT_ACE), 0);
         },
         0, "null"},
        {"null, labelled: a deny entry is refused", nullptr, true,
         [](SecurityDescriptor& d, PSID, PSID system) {
             // A null list cannot hold a denial, and a list made for it alone would lock everybody
             // else out as well. The merge reports this and leaves the target as it was.
             ASSERT_EQ(d.addDenied(AceListKind::Discretionary, 0, KEY_SET_VALUE, system), 0);
         },
         QEL_E_NOT_SUPPORTED, "null"},
        {"empty: takes our entry alone", L"D:", false,
         [](SecurityDescriptor& d, PSID, PSID) {
             ASSERT_EQ(d.addAllowedForRestricted(CONTAINER_INHERIT_ACE), 0);
         },
         0, "D:(A;CI;0x1301bf;;;RC)"},
        {"empty: stays empty beside a label", L"D:", false,
         [](SecurityDescriptor& d, PSID low, PSID) { ASSERT_EQ(d.setLabel(low, 0), 0); }, 0, "D:"},
        {"our null list makes the target's null", L"D:(A;;KA;;;SY)", false,
         [](SecurityDescriptor& d, PSID, PSID) {
             // Null on our side grants everybody access, which no longer leaves the target's
             // entries anything to add.
             d.resetList(AceListKind::Discretionary, AceListForm::Null);
         },
         0, "null"},
        {"our empty list keeps the target's entries", L"D:(A;;KA;;;SY)", false,
         [](SecurityDescriptor& d, PSID, PSID) {
             // The Entries form with nothing added is an empty list: it contributes no entry and
             // must not wipe out the target's.
             d.resetList(AceListKind::Discretionary, AceListForm::Entries);
         },
         0, "D:(A;;KA;;;SY)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.before == nullptr)
            setDaclForm(m_key, AceListForm::Null);
        else
            setKeySddl(row.before, DACL_SECURITY_INFORMATION);
        if (row.labelled) {
            // Straight to the system: Wine's advapi refuses the label part of a key's security.
            alignas(8) uint8_t buffer[64];
            PACL sacl = reinterpret_cast<PACL>(buffer);
            // The list takes 28 of the 64 bytes: 8 for the header and 20 for a label entry whose
            // SID has a single subauthority.
            ASSERT_TRUE(InitializeAcl(sacl, sizeof(buffer), ACL_REVISION));
            ASSERT_TRUE(AddMandatoryAce(sacl, ACL_REVISION, 0, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP,
                                        lowLabel.sid));
            SECURITY_DESCRIPTOR labelled;
            ASSERT_TRUE(InitializeSecurityDescriptor(&labelled, SECURITY_DESCRIPTOR_REVISION));
            ASSERT_TRUE(SetSecurityDescriptorSacl(&labelled, TRUE, sacl, FALSE));
            // Only the label part is named, so the list set just above is untouched.
            ASSERT_EQ(nt::ZwSetSecurityObject(m_key, LABEL_SECURITY_INFORMATION, &labelled), 0);
            ASSERT_EQ(keyLabel(), "ML;0x0;0x1;S-1-16-4096");
        }
        // Confirms that the starting list really took effect before the merge is judged; several
        // rows expect the same text before and after.
        ASSERT_EQ(keyDacl(), row.before == nullptr ? "null" : test::narrow(row.before));
        SecurityDescriptor ours;
        row.ours(ours, lowLabel.sid, localSystem.sid);
        // EXPECT lets the list be compared even when the status is wrong. In the refused row this
        // also shows that nothing was stored.
        EXPECT_EQ(mergeSecurity(ours, m_ref), row.status);
        EXPECT_EQ(keyDacl(), row.after);
    }
}

// Read, changed elsewhere and written back, or written to another key: an empty list arrives
// empty and a null one null.
TEST_F(KeySecurityTest, ReadListsAreWrittenInTheirForm)
{
    makeCopyKey();
    for (AceListForm form : {AceListForm::Entries, AceListForm::Null}) {
        const std::string expected = form == AceListForm::Null ? "null" : "D:";
        SCOPED_TRACE(expected);
        // The library opens the key by path even while the list is empty. Windows grants an
        // object's owner READ_CONTROL and WRITE_DAC whatever the list says, which is what makes
        // reading and replacing such a list possible.
        setDaclForm(m_key, form);
        ASSERT_EQ(keyDacl(), expected);

        SecurityDescriptor same;
        ASSERT_EQ(readSecurity(same, m_ref, kSecurityDacl | kSecurityOwner), 0);
        // Sets the owner to the value just read: the descriptor is altered after reading, but its
        // list is not, and the list must keep its form through that.
        SidBuffer owner = same.owner();
        ASSERT_EQ(same.setOwner(owner.sid()), 0);
        // A positive status is accepted for this write, unlike the copy below, which has to return
        // exactly 0.
        EXPECT_GE(writeSecurity(same, m_ref), 0);
        EXPECT_EQ(keyDacl(), expected) << "written back";

        // Starts the second key with real entries, so both expected results differ from it and a
        // write that left the list alone would be noticed. It also undoes the previous round,
        // through a handle whose rights predate the list.
        setKeySddlOn(m_copyKey, L"D:(A;;KA;;;SY)(A;;KA;;;WD)");
        SecurityDescriptor copied;
        ASSERT_EQ(readSecurity(copied, m_ref, kSecurityDacl), 0);
        EXPECT_EQ(writeSecurity(copied, m_copyRef), 0);
        EXPECT_EQ(keyDacl(m_copyKey), expected) << "written to another key";
    }
}

TEST_F(KeySecurityTest, SupportsSecurityAndBadReferences)
{
    bool supported = false;
    ASSERT_EQ(supportsSecurity(supported, m_ref), 0);
    EXPECT_TRUE(supported);

    SecuredObjectRef missing;
    missing.kind = kSecuredRegistryKey;
    // Only the last part of the path is absent, which gives the file-not-found status; the file
    // test further down lacks the parent too and expects a different one.
    std::wstring path = std::wstring(m_ref.path.text()) + L"\\missing";
    ASSERT_EQ(missing.path.assign(StringView(path.c_str())), 0);
    SecurityDescriptor descriptor;
    EXPECT_EQ(readSecurity(descriptor, missing, kSecurityDacl), QEL_E_FILE_NOT_FOUND);
    EXPECT_EQ(supportsSecurity(supported, missing), QEL_E_FILE_NOT_FOUND);

    SecuredObjectRef unknown;
    // The path is a good one, so only the unknown kind can cause the refusal.
    unknown.kind = 7;
    ASSERT_EQ(unknown.path.assign(m_ref.path.view()), 0);
    EXPECT_EQ(readSecurity(descriptor, unknown, kSecurityDacl), QEL_E_NOT_SUPPORTED);
}

// NtOpenKey under Wine ignores the view flags, so the view a key is opened in cannot be seen
// in the registry here. A stand-in for ZwOpenKey in this program's import slot, which the
// library calls through too, records the access asked for.
extern "C" void* __imp_ZwOpenKey;
using OpenKeyFunction = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, void*);
// Must be filled in before the first open that goes through recordingOpenKey, which calls it
// without a check.
OpenKeyFunction g_realOpenKey = nullptr;
// Global because the replacement has to keep the system function's signature, which leaves no
// parameter for a context.
std::vector<ACCESS_MASK> g_openKeyAccess;

// Records before forwarding, so opens that fail are counted too, and returns the real result so
// the library behaves as usual.
LONG NTAPI recordingOpenKey(HANDLE* handle, ACCESS_MASK access, void* attributes)
{
    g_openKeyAccess.push_back(access);
    return g_realOpenKey(handle, access, attributes);
}

// On a 64-bit system the path names the key in the 64-bit view: every open asks for that view.
TEST_F(KeySecurityTest, KeysAreOpenedInThe64BitView)
{
    // The expected view holds for a 64-bit system only, so the test stops here on any other.
    ASSERT_EQ(osVersion().nativeArchitecture, static_cast<uint32_t>(CpuX64));
    SecurityDescriptor descriptor;
    SystemSid system(L"S-1-5-18");
    ASSERT_EQ(descriptor.addAllowed(AceListKind::Discretionary, 0, KEY_ALL_ACCESS, system.sid), 0);
    SecurityDescriptor readBack;
    g_openKeyAccess.clear();
    {
        // The block limits the replacement to the three library calls, so the checks after it run
        // with the recorder object gone.
        test::ScopedImportSlot recorder(__imp_ZwOpenKey,
                                        reinterpret_cast<void*>(&recordingOpenKey));
        // Taken from the recorder right after it is installed, before any library call can reach
        // the replacement.
        g_realOpenKey = reinterpret_cast<OpenKeyFunction>(recorder.saved());
        EXPECT_EQ(writeSecurity(descriptor, m_ref), 0);
        EXPECT_EQ(readSecurity(readBack, m_ref, kSecurityDacl), 0);
        EXPECT_EQ(mergeSecurity(descriptor, m_ref), 0);
    }
    // Three calls with at least one open each. Without this check the loop below would pass on an
    // empty record.
    ASSERT_GE(g_openKeyAccess.size(), 3u);
    for (ACCESS_MASK access : g_openKeyAccess) {
        SCOPED_TRACE(access);
        // Comparing under both flags rejects an open with neither of them and one with both, not
        // just one with the 32-bit flag.
        EXPECT_EQ(access & (KEY_WOW64_64KEY | KEY_WOW64_32KEY),
                  static_cast<ACCESS_MASK>(KEY_WOW64_64KEY));
    }
}

TEST_F(KeySecurityTest, TransactedOpenNeedsTheOptionalFunctions)
{
    // An arbitrary value that names no transaction; the tested path has to give up before it is
    // used.
    HANDLE transaction = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1234));
    m_ref.transaction = &transaction;
    SecurityDescriptor descriptor;
    QelStatus status = readSecurity(descriptor, m_ref, kSecurityDacl);
    // Both functions are needed to switch the current transaction. Where both exist the status
    // above is not judged and the test is skipped.
    if (optionalNtdll().RtlGetCurrentTransaction != nullptr &&
        optionalNtdll().RtlSetCurrentTransaction != nullptr)
        GTEST_SKIP() << "the transaction functions exist here; only their absence is tested";
    EXPECT_EQ(status, QEL_E_NOT_IMPLEMENTED);
}

// Wine's ntdll exports wine_get_version and the Windows one does not, which makes the export a
// usable test.
bool runningOnWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A scratch directory of its own below the temporary directory.
class FileSecurityTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_GE(initNativeRuntime(), 0); }

    void SetUp() override
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // No separator is added because GetTempPathW returns a path that ends in a backslash.
        m_dir = std::wstring(temp) + L"qel-sec-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(GetTickCount64());
        ASSERT_TRUE(CreateDirectoryW(m_dir.c_str(), nullptr));
        m_ref.kind = kSecuredFile;
        // Files are named by their ordinary Win32 path, unlike keys, which need the native one.
        ASSERT_EQ(m_ref.path.assign(StringView(m_dir.c_str())), 0);
    }
    void TearDown() override { testing_support::removeTree(m_dir); }

    std::wstring m_dir;
    SecuredObjectRef m_ref;
};

TEST_F(FileSecurityTest, MergeForTheLogDirectory)
{
    bool supported = false;
    ASSERT_EQ(supportsSecurity(supported, m_ref), 0);
    EXPECT_TRUE(supported);
    SecurityDescriptor descriptor;
    ASSERT_EQ(descriptor.addAllowedForRestricted(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), 0);
    SystemSid low(L"S-1-16-4096");
    ASSERT_EQ(descriptor.setLabel(low.sid, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), 0);
    ASSERT_EQ(mergeSecurity(descriptor, m_ref), 0);

    PSECURITY_DESCRIPTOR readBack = nullptr;
    PACL dacl = nullptr;
    // The list returned in dacl points into readBack, so freeing readBack is enough.
    ASSERT_EQ(GetNamedSecurityInfoW(m_dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &readBack),
              ERROR_SUCCESS);
    std::string sddl = sddlOf(readBack, DACL_SECURITY_INFORMATION);
    LocalFree(readBack);
    // Skips only when the entry is missing under Wine. On Windows the same result goes on to fail
    // the check below.
    if (runningOnWine() && sddl.find(";;;RC)") == std::string::npos)
        GTEST_SKIP() << "Wine turns a file's DACL into Unix permission bits and reads back a "
                        "generated DACL (got "
                     << sddl << ")";
    // Searches for the entry instead of comparing the whole list, since a new directory also
    // inherits entries from the temporary directory, and those differ between machines.
    EXPECT_NE(sddl.find("(A;OICI;0x1301bf;;;RC)"), std::string::npos) << sddl;
}

// Asked to, every open takes the name itself: a junction there is refused for reading and for
// merging, and what it leads to keeps its security.
TEST_F(FileSecurityTest, AReparsePointIsRefusedWhenAsked)
{
    // The control case: with the flag set, an ordinary directory must still be readable, so a
    // refusal later is due to the junction.
    SecuredObjectRef plain;
    plain.refuseReparsePoint = true;
    ASSERT_EQ(plain.path.assign(m_ref.path.view()), 0);
    SecurityDescriptor read;
    EXPECT_EQ(readSecurity(read, plain, kSecurityDacl | kSecurityOwner), 0);
    EXPECT_NE(read.ownerNumber(), -1);

    // Target and link both lie inside the scratch directory, so TearDown removes them with it.
    const std::wstring target = m_dir + L"\\target";
    const std::wstring link = m_dir + L"\\link";
    ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
    if (!testing_support::makeJunction(link, target))
        GTEST_SKIP() << testing_support::junctionSkipReason();
    // Taken after the junction exists and before the library touches it, so a later difference can
    // only come from the calls below.
    const std::string before = test::fileSecurityText(target);

    SecuredObjectRef junction;
    junction.refuseReparsePoint = true;
    ASSERT_EQ(junction.path.assign(StringView(link.c_str())), 0);
    EXPECT_EQ(readSecurity(read, junction, kSecurityDacl), kStatusReparsePointRefused);
    SecurityDescriptor ours;
    ASSERT_EQ(ours.addAllowedForRestricted(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), 0);
    SystemSid low(L"S-1-16-4096");
    ASSERT_EQ(ours.setLabel(low.sid, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), 0);
    EXPECT_EQ(mergeSecurity(ours, junction), kStatusReparsePointRefused);
    // The status alone would not show a merge that followed the junction and reported the refusal
    // afterwards; the unchanged text does.
    EXPECT_EQ(test::fileSecurityText(target), before);
}

TEST_F(FileSecurityTest, MissingFileGivesTheMappedStatus)
{
    SecuredObjectRef missing;
    // The parent directory is missing as well, hence path-not-found and not file-not-found.
    std::wstring path = m_dir + L"\\missing\\file";
    ASSERT_EQ(missing.path.assign(StringView(path.c_str())), 0);
    SecurityDescriptor descriptor;
    EXPECT_EQ(readSecurity(descriptor, missing, kSecurityDacl), QEL_E_PATH_NOT_FOUND);
    // Gives the write a list to store, so it has a reason to open the missing file.
    ASSERT_EQ(descriptor.addAllowedForRestricted(0), 0);
    EXPECT_EQ(writeSecurity(descriptor, missing), QEL_E_PATH_NOT_FOUND);
}

} // namespace
} // namespace qel
