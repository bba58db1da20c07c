#include "appapi/app_api_binder.h"

#include "base/files/scratch_directory.h"
#include "base/native/native_runtime.h"
#include "base/registry/scratch_keys.h"
#include "support/wide_text.h"
#include "vappapia/vappapia_client.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>

namespace qel {
namespace {

// Goes through statusFromNtStatus before it is compared, so the test expects the mapped status and
// not this raw value.
constexpr uint32_t kStatusProcedureNotFound = 0xC000007A;
constexpr wchar_t kValueName[] = L"AppApi1_x64";

// Binders are destroyed, never deleted.
struct BinderDeleter
{
    // unique_ptr calls this for a non-null pointer only, so no check is needed. It also runs when
    // a failed ASSERT leaves a test early.
    void operator()(AppApiBinder* binder) const { binder->destroy(); }
};
using BinderPtr = std::unique_ptr<AppApiBinder, BinderDeleter>;

BinderPtr newBinder()
{
    return BinderPtr(new AppApiBinder);
}

// 0 for a fresh table means that the binder wrote nothing; kAppApiSlotCount means that the table
// is complete.
size_t filledSlots(const AppApiFunctionTable& table)
{
    size_t filled = 0;
    for (void* slot : table.slots)
        filled += slot != nullptr ? 1 : 0;
    return filled;
}

// Every registration lives below this test's own machine key (64-bit view, as the binder reads).
class AppApiBinderTest : public test::ScratchKeyTest
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initNativeRuntime(), 0); }
    static void TearDownTestSuite() { finishNativeRuntime(); }

    void SetUp() override
    {
        // The base goes first because m_machinePath, read on the next line, belongs to it.
        ScratchKeyTest::SetUp();
        m_registration = m_machinePath + L"\\Vor";
        // The view points into m_registration, which stays unchanged until TearDown clears the
        // override, so the pointer holds good for that whole time.
        ASSERT_EQ(setAppApiRegistrationForTesting(StringView(m_registration.c_str())), 0);
        m_scratch = testing_support::makeScratchDirectory(L"QelBinder");
    }
    void TearDown() override
    {
        // EXPECT and not ASSERT: a failure here must not skip the two clean-up steps below.
        EXPECT_EQ(setAppApiRegistrationForTesting(StringView()), 0);
        testing_support::removeTree(m_scratch);
        ScratchKeyTest::TearDown();
    }

public:
    // Public because the lambdas in the case table reach it through an AppApiBinderTest reference,
    // which protected access from the derived test class does not allow.
    void registerLibrary(const std::wstring& path, REGSAM view = KEY_WOW64_64KEY)
    {
        test::setText(HKEY_LOCAL_MACHINE, m_registration, kValueName, path, view);
    }

    std::wstring m_registration;
    std::wstring m_scratch;
};

TEST_F(AppApiBinderTest, BindsEveryExportInSlotOrderFromTheRegisteredLibrary)
{
    const std::wstring path = standin::appApiPath();
    registerLibrary(path);
    // The library must not be loaded yet. Otherwise finding it after bind would not show that bind
    // loaded it, and the check after the block could not show that destruction let it go.
    ASSERT_EQ(GetModuleHandleW(path.c_str()), nullptr);
    {
        BinderPtr binder = newBinder();
        AppApiFunctionTable table;
        ASSERT_EQ(binder->bind(&table), 0);
        // GetModuleHandleW adds no reference, so the test itself does not keep the library loaded
        // past the end of the block.
        HMODULE module = GetModuleHandleW(path.c_str());
        ASSERT_NE(module, nullptr);
        EXPECT_TRUE(binder->isLoaded());
        for (size_t i = 0; i < kAppApiSlotCount; ++i) {
            SCOPED_TRACE(kAppApiExportNames[i]);
            // Slot i has to hold the address of name i. Two swapped exports would fail here
            // although the number of filled slots would still be right.
            void* expected = reinterpret_cast<void*>(GetProcAddress(module, kAppApiExportNames[i]));
            ASSERT_NE(expected, nullptr);
            EXPECT_EQ(table.slots[i], expected);
        }
    }
    // Destroying the binder unloaded the library.
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
}

TEST_F(AppApiBinderTest, ASecondBindIsRefusedAndLeavesTheTableAlone)
{
    registerLibrary(standin::appApiPath());
    BinderPtr binder = newBinder();
    AppApiFunctionTable first;
    ASSERT_EQ(binder->bind(&first), 0);
    AppApiFunctionTable second;
    // A marker that is no real function. If the refused bind wrote to the table or cleared it,
    // this slot or the count of 1 below would change.
    second.slots[0] = reinterpret_cast<void*>(1);
    EXPECT_EQ(binder->bind(&second), QEL_E_LOCKED);
    EXPECT_EQ(second.slots[0], reinterpret_cast<void*>(1));
    EXPECT_EQ(filledSlots(second), 1u);
    EXPECT_EQ(binder->bind(&first), QEL_E_LOCKED);
    EXPECT_EQ(filledSlots(first), kAppApiSlotCount);
}

TEST_F(AppApiBinderTest, WithoutAUsableRegistrationNothingIsFoundAndNoSlotIsFilled)
{
    struct Case
    {
        const char* name;
        std::function<void(AppApiBinderTest&)> arrange;
    };
    // The rows break the chain at different stages: the key, the value, its type, the registry
    // view, and the file that the path names. The caller gets the same status for each of them.
    const Case cases[] = {
        {"no key", [](AppApiBinderTest&) {}},
        {"no value", [](AppApiBinderTest& t) { test::makeKey(HKEY_LOCAL_MACHINE, t.m_registration); }},
        {"empty value", [](AppApiBinderTest& t) { t.registerLibrary(L""); }},
        {"value not a string",
         [](AppApiBinderTest& t) {
             DWORD number = 1;
             test::setRaw(HKEY_LOCAL_MACHINE, t.m_registration, kValueName, REG_DWORD, &number,
                          sizeof(number));
         }},
        {"only in the 32-bit view",
         [](AppApiBinderTest& t) { t.registerLibrary(standin::appApiPath(), KEY_WOW64_32KEY); }},
        {"missing file", [](AppApiBinderTest& t) { t.registerLibrary(t.m_scratch + L"\\none.dll"); }},
        {"not a library",
         [](AppApiBinderTest& t) {
             const std::wstring file = t.m_scratch + L"\\text.dll";
             // ASSERT_TRUE returns from the lambda only, so after a failure here the loop still
             // goes on to bind, with the test already marked as failed.
             ASSERT_TRUE(testing_support::createFile(file, FILE_ATTRIBUTE_NORMAL, 100));
             t.registerLibrary(file);
         }},
        {"a directory", [](AppApiBinderTest& t) { t.registerLibrary(t.m_scratch); }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Both views are cleared because a row may have written to either, and the "no key" case
        // needs the key itself to be absent.
        test::removeTree(HKEY_LOCAL_MACHINE, m_registration, KEY_WOW64_64KEY);
        test::removeTree(HKEY_LOCAL_MACHINE, m_registration, KEY_WOW64_32KEY);
        row.arrange(*this);
        BinderPtr binder = newBinder();
        AppApiFunctionTable table;
        EXPECT_EQ(binder->bind(&table), QEL_E_OBJECT_NOT_FOUND);
        EXPECT_EQ(filledSlots(table), 0u);
        EXPECT_FALSE(binder->isLoaded());
    }
}

// Sets the current directory for a scope, then puts the old one back.
class CurrentDirectory
{
public:
    explicit CurrentDirectory(const std::wstring& directory)
    {
        wchar_t old[MAX_PATH];
        m_old.assign(old, GetCurrentDirectoryW(MAX_PATH, old));
        m_changed = SetCurrentDirectoryW(directory.c_str()) != 0;
    }
    ~CurrentDirectory() { SetCurrentDirectoryW(m_old.c_str()); }
    bool changed() const { return m_changed; }

private:
    std::wstring m_old;
    bool m_changed = false;
};

// A registered path that is not fully qualified is refused before anything is loaded, although
// each of these names the stand-in from the current directory, which is its own.
TEST_F(AppApiBinderTest, APathThatIsNotFullyQualifiedIsRefused)
{
    const std::wstring path = standin::appApiPath();
    const std::wstring directory = standin::standInDirectory();
    CurrentDirectory current(directory);
    ASSERT_TRUE(current.changed());
    const struct
    {
        const char* name;
        std::wstring value;
    } rows[] = {
        {"a bare name", L"vappapia.dll"},
        {"relative to the current directory", L".\\vappapia.dll"},
        {"up and down again", L"..\\standins\\vappapia.dll"},
        {"rooted on the current drive", path.substr(2)},
        {"relative to a drive's current directory", path.substr(0, 2) + L"vappapia.dll"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        registerLibrary(row.value);
        BinderPtr binder = newBinder();
        AppApiFunctionTable table;
        EXPECT_EQ(binder->bind(&table), QEL_E_INVALID_NAME);
        EXPECT_FALSE(binder->isLoaded());
        EXPECT_EQ(filledSlots(table), 0u);
        EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "the stand-in was loaded";
    }
}

TEST_F(AppApiBinderTest, AMissingExportEndsBindingWithItsGroupsStatusAndKeepsTheSlotsBefore)
{
    const QelStatus lookupStatus = statusFromNtStatus(kStatusProcedureNotFound);
    struct Case
    {
        const wchar_t* without;
        size_t slot;
        QelStatus expected;
    };
    // Slots 9 and 10 lie on either side of the change: up to 9 a missing export gives the mapped
    // lookup error, from 10 on it gives QEL_W_PROC_NOT_FOUND.
    const Case cases[] = {
        {L"VAppApi_Initialize", 0, lookupStatus},
        {L"VAppApi_Terminate", 1, lookupStatus},
        {L"VAppApi_SetConnectionWaiting", 9, lookupStatus},
        {L"VAppApi_ReportPossibleActions", 10, QEL_W_PROC_NOT_FOUND},
        {L"VAppApi_SendResponseToMessage", 15, QEL_W_PROC_NOT_FOUND},
        {L"VAppApi_GetData", 23, QEL_W_PROC_NOT_FOUND},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(test::narrow(row.without));
        const std::wstring path = standin::appApiPath(row.without);
        registerLibrary(path);
        BinderPtr binder = newBinder();
        AppApiFunctionTable table;
        EXPECT_EQ(binder->bind(&table), row.expected);
        HMODULE module = GetModuleHandleW(path.c_str());
        ASSERT_NE(module, nullptr);
        for (size_t i = 0; i < kAppApiSlotCount; ++i) {
            // With slot 10 missing, slots 0 to 9 must hold their addresses and slots 10 onwards
            // must be null, even where the library does export the later names.
            void* expected =
                i < row.slot ? reinterpret_cast<void*>(GetProcAddress(module, kAppApiExportNames[i]))
                             : nullptr;
            EXPECT_EQ(table.slots[i], expected) << kAppApiExportNames[i];
        }
        // The library stays loaded: binding again is refused.
        EXPECT_EQ(binder->bind(&table), QEL_E_LOCKED);
    }
}

// The calls the state provider makes through its table, against the stand-in dashboard.
TEST_F(AppApiBinderTest, TheBoundTableConnectsPublishesWithdrawsAndDisconnects)
{
    const std::wstring path = standin::appApiPath();
    registerLibrary(path);
    standin::AppApiStandIn dashboard;
    // The dashboard and the binder get the same path, so that the dashboard looks at the module
    // the table calls into.
    ASSERT_TRUE(dashboard.load(path));
    BinderPtr binder = newBinder();
    AppApiFunctionTable table;
    ASSERT_EQ(binder->bind(&table), 0);

    AppApiHandle handle = nullptr;
    ASSERT_EQ(table.initialize()(&handle, L"VPN"), 0);
    ASSERT_NE(handle, nullptr);
    // Initialising publishes nothing by itself. The text appears with the first update, and the
    // second update replaces it.
    EXPECT_EQ(dashboard.view(L"VPN"), std::nullopt);
    EXPECT_EQ(table.update()(handle, L"{\"a\":1}"), 0);
    EXPECT_EQ(table.update()(handle, L"{\"a\":2}"), 0);
    EXPECT_EQ(dashboard.view(L"VPN"), std::wstring(L"{\"a\":2}"));

    // The published text has to survive the delete that fails; the repeated call then succeeds and
    // removes it.
    ASSERT_TRUE(dashboard.failNext("VAppApi_Delete", static_cast<int32_t>(0x80004005), 1));
    EXPECT_EQ(table.remove()(handle, L"{}"), static_cast<int32_t>(0x80004005));
    EXPECT_EQ(dashboard.view(L"VPN"), std::wstring(L"{\"a\":2}"));
    EXPECT_EQ(table.remove()(handle, L"{}"), 0);
    EXPECT_EQ(dashboard.view(L"VPN"), std::nullopt);

    EXPECT_EQ(table.setConnectionWaiting()(handle, 0), 0);
    EXPECT_EQ(dashboard.liveConnections(), 1u);
    EXPECT_EQ(table.terminate()(&handle), 0);
    EXPECT_EQ(dashboard.liveConnections(), 0u);
    // An ended connection is refused.
    EXPECT_EQ(table.update()(handle, L"{}"), STANDIN_E_HANDLE);

    // Failed and refused calls are recorded too. The eight calls above give eight entries: the
    // failed delete is at index 3, its repeat at 4, and the update after terminate comes last.
    const std::vector<standin::Call> calls = dashboard.journal();
    const uint32_t expected[] = {StandInInitialize, StandInUpdate,
                                 StandInUpdate,     StandInDelete,
                                 StandInDelete,     StandInSetConnectionWaiting,
                                 StandInTerminate,  StandInUpdate};
    ASSERT_EQ(calls.size(), std::size(expected));
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].function(), expected[i]) << "call " << i;
    EXPECT_EQ(calls[0].text, L"VPN");
    // This relies on terminate leaving handle at its old value, although it was given the address.
    EXPECT_EQ(calls[0].call.handle, reinterpret_cast<uint64_t>(handle));
    EXPECT_EQ(calls[3].call.result, static_cast<int32_t>(0x80004005));
    EXPECT_EQ(calls[4].text, L"{}");
    EXPECT_EQ(calls[5].call.number, 0);
}

TEST_F(AppApiBinderTest, DestroyingABinderThatLoadedNothingDoesNothing)
{
    BinderPtr binder = newBinder();
    EXPECT_FALSE(binder->isLoaded());
    // Runs destroy on a binder that has no module to unload.
    binder.reset();
    // Nor does one whose registration was missing.
    binder = newBinder();
    AppApiFunctionTable table;
    EXPECT_EQ(binder->bind(&table), QEL_E_OBJECT_NOT_FOUND);
}

TEST(AppApiRegistration, AnOverrideLongerThanItsRoomIsRefused)
{
    std::wstring tooLong(1000, L'k');
    EXPECT_EQ(setAppApiRegistrationForTesting(StringView(tooLong.c_str())), QEL_E_TOO_LARGE);
}

} // namespace
} // namespace qel
