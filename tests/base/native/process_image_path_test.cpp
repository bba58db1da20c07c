#include "base/native/process_image_path.h"

#include "base/native/native_runtime.h"
#include "base/native/path.h"
#include "nt/nt_base.h"
#include "nt/nt_process.h"
#include "nt/nt_system.h"
#include "nt/nt_teb.h"
#include "support/child_process.h"
#include "support/import_slot.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qel {
namespace {

using test::lower;
using test::narrow;

std::wstring ownExecutable()
{
    wchar_t buffer[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::wstring(buffer, n);
}

// The system's answer for another process, through kernel32.
std::wstring systemImagePath(HANDLE process)
{
    wchar_t buffer[2048];
    // On input this is the capacity in characters; on success the call replaces it with the length
    // without the terminator, which is why it can size the string below.
    DWORD size = 2048;
    if (!QueryFullProcessImageNameW(process, 0, buffer, &size))
        return L"";
    return std::wstring(buffer, size);
}

class ProcessImagePathTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(initNativeRuntime(), 0); }
    void TearDown() override
    {
        // The handle is null unless a test started a child. Termination is only requested by the
        // first call, so the wait comes before the files are deleted: Windows refuses to delete an
        // executable that is still running.
        if (m_child.hProcess != nullptr) {
            TerminateProcess(m_child.hProcess, 0);
            WaitForSingleObject(m_child.hProcess, 10000);
            CloseHandle(m_child.hThread);
            CloseHandle(m_child.hProcess);
        }
        if (!m_copy.empty())
            DeleteFileW(m_copy.c_str());
        // Directories were recorded from the outermost inwards, and RemoveDirectoryW takes only
        // empty ones, so they are removed in reverse.
        for (auto it = m_directories.rbegin(); it != m_directories.rend(); ++it)
            RemoveDirectoryW(it->c_str());
        finishNativeRuntime();
    }

    // Starts image suspended; it never runs, and TearDown ends it.
    testing::AssertionResult startSuspended(const std::wstring& image)
    {
        test::ChildStart start = test::startChild(
            image.c_str(), L"\"" + image + L"\" --gtest_list_tests", CREATE_SUSPENDED, m_child);
        if (start.started)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "CreateProcessW failed, errors " << start.errors;
    }

    // A copy of this executable at a path of at least length characters, in a folder of its own.
    std::wstring copyToLongPath(size_t length)
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        std::wstring directory =
            std::wstring(L"\\\\?\\") + temp + L"qelimage-" + std::to_wstring(GetCurrentProcessId());
        if (!CreateDirectoryW(directory.c_str(), nullptr))
            return L"";
        m_directories.push_back(directory);
        // The 4 discounts the prefix. Each round adds 61 characters and stops once at most 80
        // remain, which keeps the file name well within the limit for one path component. For
        // length 300 and a 50-character start, the directory grows to 111, 172 and then 233.
        while (length > directory.size() - 4 + 80) {
            directory += L"\\" + std::wstring(60, L'd');
            if (!CreateDirectoryW(directory.c_str(), nullptr))
                return L"";
            m_directories.push_back(directory);
        }
        // Directory without prefix, one separator and ".exe". From 233 this gives 238, leaving 62
        // letters for the name, so the path is exactly 300 characters without the prefix; the
        // returned string is 4 longer.
        size_t used = directory.size() - 4 + 1 + 4;
        if (length <= used)
            return L"";
        std::wstring file = directory + L"\\" + std::wstring(length - used, L'f') + L".exe";
        if (!CopyFileW(ownExecutable().c_str(), file.c_str(), TRUE))
            return L"";
        // Set only after the copy succeeded, so TearDown deletes no file that this fixture did not
        // create.
        m_copy = file;
        return file;
    }

    PROCESS_INFORMATION m_child = {};
    std::wstring m_copy;
    std::vector<std::wstring> m_directories;
};

TEST_F(ProcessImagePathTest, OwnProcessGivesTheExecutablesPath)
{
    WideString out;
    TextSink sink = out.sink();
    ASSERT_EQ(processImagePathById(GetCurrentProcessId(), sink), 0);
    // Compared in lower case because the sources may spell the same path with different letter
    // case.
    EXPECT_EQ(lower(std::wstring(out.text(), out.length())), lower(ownExecutable()));

    WideString fromPeb;
    TextSink pebSink = fromPeb.sink();
    ASSERT_EQ(imagePathFromPeb(GetCurrentProcess(), pebSink), 0);
    EXPECT_EQ(lower(std::wstring(fromPeb.text(), fromPeb.length())), lower(ownExecutable()));
}

TEST_F(ProcessImagePathTest, CallerBufferReportsTheSizeItNeeds)
{
    std::wstring expected = ownExecutable();
    wchar_t small[4];
    CharBuffer tooSmall = {0, 4, small};
    size_t needed = 0;
    EXPECT_EQ(processImagePathById(GetCurrentProcessId(), tooSmall, &needed),
              QEL_E_INSUFFICIENT_BUFFER);
    // The reported size includes the terminator, while lengths do not: a 30-character path needs
    // 31.
    EXPECT_EQ(needed, expected.size() + 1);

    // Exactly the reported size, filled with a visible character, so the terminator found
    // afterwards must have been written by the call.
    std::wstring room(needed, L'#');
    CharBuffer exact = {0, needed, room.data()};
    ASSERT_EQ(processImagePathById(GetCurrentProcessId(), exact, nullptr), 0);
    EXPECT_EQ(exact.length, expected.size());
    EXPECT_EQ(room[expected.size()], L'\0');
    EXPECT_EQ(lower(room.substr(0, exact.length)), lower(expected));
}

TEST_F(ProcessImagePathTest, AnotherProcessThroughTheSystemAndThroughItsMemory)
{
    ASSERT_TRUE(startSuspended(ownExecutable()));
    std::wstring expected = systemImagePath(m_child.hProcess);
    ASSERT_FALSE(expected.empty());

    WideString byId;
    TextSink sink = byId.sink();
    ASSERT_EQ(processImagePathById(m_child.dwProcessId, sink), 0);
    EXPECT_EQ(lower(std::wstring(byId.text(), byId.length())), lower(expected));

    WideString fromPeb;
    TextSink pebSink = fromPeb.sink();
    ASSERT_EQ(imagePathFromPeb(m_child.hProcess, pebSink), 0);
    EXPECT_EQ(lower(std::wstring(fromPeb.text(), fromPeb.length())), lower(expected));
}

// Pointers in another process's environment block are that process's to fill: a missing one
// is reported, never read through.
TEST_F(ProcessImagePathTest, MissingPointersInAnotherProcessAreUnexpected)
{
    ASSERT_TRUE(startSuspended(ownExecutable()));
    nt::ProcessBasicInfo basic = {};
    ASSERT_EQ(nt::ZwQueryInformationProcess(m_child.hProcess, nt::ProcessBasicInformation, &basic,
                                            sizeof(basic), nullptr),
              0);
    // An address in the child's memory. It may be computed here but not dereferenced; reads and
    // writes go through the process memory functions.
    BYTE* parametersSlot =
        static_cast<BYTE*>(basic.PebBaseAddress) + nt::kPebProcessParametersOffset;
    BYTE* parameters = nullptr;
    SIZE_T done = 0;
    ASSERT_TRUE(ReadProcessMemory(m_child.hProcess, parametersSlot, &parameters, sizeof(parameters),
                                  &done));
    ASSERT_NE(parameters, nullptr);

    // The image path's text pointer first, then the parameters pointer itself.
    BYTE* textSlot = parameters + nt::kParamsImagePathOffset + offsetof(nt::UnicodeString, Buffer);
    // The order matters: the text pointer is reached through the parameters, so it is cleared
    // while the parameters pointer is still intact. The child is suspended and never runs with the
    // damaged block.
    void* null = nullptr;
    ASSERT_TRUE(WriteProcessMemory(m_child.hProcess, textSlot, &null, sizeof(null), &done));
    WideString out;
    TextSink sink = out.sink();
    EXPECT_EQ(imagePathFromPeb(m_child.hProcess, sink), QEL_E_UNEXPECTED);

    ASSERT_TRUE(WriteProcessMemory(m_child.hProcess, parametersSlot, &null, sizeof(null), &done));
    EXPECT_EQ(imagePathFromPeb(m_child.hProcess, sink), QEL_E_UNEXPECTED);
    EXPECT_EQ(out.length(), 0u);
}

TEST_F(ProcessImagePathTest, LongImagePathNeedsASecondAttempt)
{
    std::wstring image = copyToLongPath(300);
    ASSERT_FALSE(image.empty());
    testing::AssertionResult started = startSuspended(image.substr(4));
    if (!started)
        started = startSuspended(image);
    if (!started)
        GTEST_SKIP() << "CreateProcessW starts no image beyond MAX_PATH here (" << started.message()
                     << ")";
    std::wstring expected = systemImagePath(m_child.hProcess);
    ASSERT_EQ(expected.size(), 300u) << narrow(expected);

    std::wstring room(260, L'#');
    CharBuffer first = {0, 260, room.data()};
    size_t needed = 0;
    EXPECT_EQ(processImagePathById(m_child.dwProcessId, first, &needed), QEL_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, 301u);

    WideString grown;
    TextSink sink = grown.sink();
    ASSERT_EQ(processImagePathById(m_child.dwProcessId, sink), 0);
    EXPECT_EQ(lower(std::wstring(grown.text(), grown.length())), lower(expected));
}

// Stands in for ZwQueryInformationProcess through this executable's import slot, which the
// module's code calls through as well: the image file name of every process is a long drive
// path, answered the way the system answers a buffer that is too small.
extern "C" void* __imp_ZwQueryInformationProcess;
using QueryFunction = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
QueryFunction g_realQuery = nullptr;
std::wstring g_longImage;
// Counts refused queries as well as answered ones, which lets the test see the repeat.
int g_imageQueries = 0;

LONG NTAPI longImageQuery(HANDLE process, ULONG infoClass, PVOID buffer, ULONG length,
                          PULONG returned)
{
    // Other information classes go to the real function, so the rest of the lookup works on real
    // data.
    if (infoClass != 27)
        return g_realQuery(process, infoClass, buffer, length, returned);
    ++g_imageQueries;
    std::wstring nt = L"\\??\\" + g_longImage;
    // For the 303-character test path, the 4-character prefix makes 307, and with the terminator
    // 616 bytes of text follow the structure. That alone exceeds a 512-byte buffer.
    ULONG needed = static_cast<ULONG>(sizeof(nt::UnicodeString) + (nt.size() + 1) * 2);
    if (returned != nullptr)
        *returned = needed;
    if (length < needed)
        return static_cast<LONG>(0xC0000004);
    // The structure and its text share the caller's buffer: the text starts right behind the
    // structure, and the pointer stored in it refers there. Length leaves out the terminator, the
    // maximum length includes it.
    auto* name = static_cast<nt::UnicodeString*>(buffer);
    auto* text = reinterpret_cast<wchar_t*>(name + 1);
    memcpy(text, nt.c_str(), (nt.size() + 1) * 2);
    *name = {static_cast<USHORT>(nt.size() * 2), static_cast<USHORT>((nt.size() + 1) * 2), text};
    return 0;
}

class LongImageStandIn
{
public:
    explicit LongImageStandIn(const std::wstring& image)
    {
        g_realQuery = reinterpret_cast<QueryFunction>(__imp_ZwQueryInformationProcess);
        g_longImage = image;
        g_imageQueries = 0;
        test::setImportSlot(__imp_ZwQueryInformationProcess,
                            reinterpret_cast<void*>(&longImageQuery));
    }
    ~LongImageStandIn()
    {
        test::setImportSlot(__imp_ZwQueryInformationProcess, reinterpret_cast<void*>(g_realQuery));
    }
};

TEST_F(ProcessImagePathTest, LongImageFileNameNeedsAHeapQueryAndASecondAttempt)
{
    std::wstring image = L"C:\\" + std::wstring(296, L'i') + L".exe";
    ASSERT_EQ(image.size(), 303u);
    LongImageStandIn standIn(image);

    std::wstring room(260, L'#');
    CharBuffer first = {0, 260, room.data()};
    size_t needed = 0;
    EXPECT_EQ(processImagePathById(GetCurrentProcessId(), first, &needed),
              QEL_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, 304u);
    // The 512-byte query was refused and repeated with the size the system asked for.
    EXPECT_EQ(g_imageQueries, 2);

    WideString grown;
    TextSink sink = grown.sink();
    ASSERT_EQ(processImagePathById(GetCurrentProcessId(), sink), 0);
    EXPECT_TRUE(std::wstring(grown.text(), grown.length()) == image);
    // Four more than before: two attempts, each with a refused query and its repeat.
    EXPECT_EQ(g_imageQueries, 6);
}

// Stands in for ZwOpenProcess: refuses the first deniedOpens opens as the system refuses a
// protected process, and records the access asked for.
extern "C" void* __imp_ZwOpenProcess;
using OpenFunction = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, PVOID, PVOID);
OpenFunction g_realOpen = nullptr;
int g_deniedOpens = 0;
std::vector<ACCESS_MASK> g_openAccess;

LONG NTAPI denyingOpen(PHANDLE handle, ACCESS_MASK access, PVOID attributes, PVOID client)
{
    // Recorded before the decision, so the size is the number of this call. With one denial, call
    // 1 is refused and call 2 reaches the real function.
    g_openAccess.push_back(access);
    if (static_cast<int>(g_openAccess.size()) <= g_deniedOpens)
        return static_cast<LONG>(0xC0000022);
    return g_realOpen(handle, access, attributes, client);
}

// Clears the recorded accesses on construction, so each scope counts its opens from zero, and puts
// the real function back on destruction.
class DenyingOpenStandIn
{
public:
    explicit DenyingOpenStandIn(int deniedOpens)
    {
        g_realOpen = reinterpret_cast<OpenFunction>(__imp_ZwOpenProcess);
        g_deniedOpens = deniedOpens;
        g_openAccess.clear();
        test::setImportSlot(__imp_ZwOpenProcess, reinterpret_cast<void*>(&denyingOpen));
    }
    ~DenyingOpenStandIn()
    {
        test::setImportSlot(__imp_ZwOpenProcess, reinterpret_cast<void*>(g_realOpen));
    }
};

TEST_F(ProcessImagePathTest, ProcessThatRefusesMemoryReadsStillGivesItsPath)
{
    ASSERT_TRUE(osVersion().isVistaOrLater());
    {
        DenyingOpenStandIn standIn(1);
        WideString out;
        TextSink sink = out.sink();
        ASSERT_EQ(processImagePathById(GetCurrentProcessId(), sink), 0);
        EXPECT_EQ(lower(std::wstring(out.text(), out.length())), lower(ownExecutable()));
        ASSERT_EQ(g_openAccess.size(), 2u);
        // The retry asks for the same access without the 0x0010 bit.
        EXPECT_EQ(g_openAccess[0], 0x1010u);
        EXPECT_EQ(g_openAccess[1], 0x1000u);
    }
    {
        // With both opens refused the denial is reported. A third open would have reached the real
        // function, so this also shows that the lookup stops after two.
        DenyingOpenStandIn standIn(2);
        WideString out;
        TextSink sink = out.sink();
        EXPECT_EQ(processImagePathById(GetCurrentProcessId(), sink), QEL_E_ACCESS_DENIED);
    }
}

TEST_F(ProcessImagePathTest, IdentifierOfNoProcess)
{
    // Identifiers are multiples of four; this one is never handed out.
    WideString out;
    TextSink sink = out.sink();
    EXPECT_EQ(processImagePathById(0xFFFFFFF0u, sink), QEL_E_INVALID_ARGUMENT);
}

} // namespace
} // namespace qel
