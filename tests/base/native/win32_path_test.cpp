#include "base/native/win32_path.h"

#include "base/native/path.h"
#include "nt/nt_object.h"
#include "nt/nt_process.h"
#include "nt/nt_sync.h"
#include "nt/nt_system.h"
#include "support/import_slot.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace qel {
namespace {

using test::lower;
using test::narrow;
using test::textOf;

// The system's target of a drive letter ("C:"), through kernel32.
std::wstring queryDosDevice(const std::wstring& name)
{
    // The size passed below counts characters, not bytes.
    wchar_t buffer[1024];
    // Zero means failure, also when the buffer is too small. The empty string carries that to the
    // caller, so a test asserts that the target is not empty before building a path from it.
    if (QueryDosDeviceW(name.c_str(), buffer, 1024) == 0)
        return L"";
    // The call may fill the buffer with several null-terminated strings. Constructing from the
    // pointer stops at the first null and so keeps the first one, which is the current mapping.
    return buffer;
}

// The text is copied out whatever the status is, so it means something as a path only once the
// status has been checked.
struct Result
{
    QelStatus status;
    std::wstring text;
};

// The view is made from a C string, so a path would end at its first null character. The text is
// copied into the result before the buffer goes out of scope.
Result win32Of(const std::wstring& path)
{
    PathBuffer out;
    TextSink sink = out.sink();
    QelStatus status = toWin32Path(StringView(path.c_str()), sink);
    return {status, textOf(out)};
}

Result ntWin32Of(const std::wstring& path)
{
    PathBuffer out;
    TextSink sink = out.sink();
    QelStatus status = ntToWin32Path(StringView(path.c_str()), sink);
    return {status, textOf(out)};
}

// A temporary object-manager symbolic link in the caller's DosDevices; it disappears with its
// handle, so a failing test leaves nothing behind.
class TemporaryLink
{
public:
    TemporaryLink(const std::wstring& name, const std::wstring& target) : m_name(name)
    {
        nt::UnicodeString linkName = {static_cast<USHORT>(name.size() * 2),
                                      static_cast<USHORT>(name.size() * 2),
                                      const_cast<PWSTR>(name.c_str())};
        nt::UnicodeString linkTarget = {static_cast<USHORT>(target.size() * 2),
                                        static_cast<USHORT>(target.size() * 2),
                                        const_cast<PWSTR>(target.c_str())};
        nt::ObjectAttributes attributes =
            nt::makeObjectAttributes(&linkName, nt::kObjCaseInsensitive);
        m_status = nt::ZwCreateSymbolicLinkObject(&m_handle, 0x000F0001, &attributes, &linkTarget);
    }
    ~TemporaryLink()
    {
        // The handle stays null when the creation failed, and then there is nothing to close.
        if (m_handle != nullptr)
            nt::ZwClose(m_handle);
    }
    nt::NtStatus status() const { return m_status; }

private:
    std::wstring m_name;
    HANDLE m_handle = nullptr;
    nt::NtStatus m_status = 0;
};

// Windows answers the process device map query; Wine 8 answers 0xC0000003 (invalid class).
bool deviceMapAnswered()
{
    nt::ProcessDeviceMapQuery map = {};
    // NTSTATUS is signed: errors have the top bit set and compare below zero, so 0xC0000003 yields
    // false here.
    return nt::ZwQueryInformationProcess(
               nt::currentProcess(),
               static_cast<nt::ProcessInformationClass>(nt::kProcessDeviceMapClass), &map,
               sizeof(map), nullptr) >= 0;
}

// Wine 8 does not answer the ProcessDeviceMap query (0xC0000003), which Windows documents. In
// its place this stand-in answers it through the executable's import slot of
// ZwQueryInformationProcess (which the module's code calls through as well), with the drive bit
// map that kernel32 reports, or with a fixed map when one is given.
extern "C" void* __imp_ZwQueryInformationProcess;
using QueryFunction = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
// The slot's original function. It must be set before the slot is changed, because deviceMapQuery
// forwards every other information class to it.
QueryFunction g_realQuery = nullptr;
// Bit 0 stands for A, bit 2 for C and bit 25 for Z, as in the result of GetLogicalDrives.
DWORD g_driveMap = 0;

LONG NTAPI deviceMapQuery(HANDLE process, ULONG infoClass, PVOID buffer, ULONG length,
                          PULONG returned)
{
    // The slot serves all callers in this executable, so queries for other classes must still
    // reach the system.
    if (infoClass != nt::kProcessDeviceMapClass)
        return g_realQuery(process, infoClass, buffer, length, returned);
    // A buffer too short for the whole structure gets an error status before anything is written.
    if (length < sizeof(nt::ProcessDeviceMapQuery))
        return static_cast<LONG>(0xC0000004);
    auto* map = static_cast<nt::ProcessDeviceMapQuery*>(buffer);
    *map = {};
    map->DriveMap = g_driveMap;
    return 0;
}

class DeviceMapStandIn
{
public:
    // Installs itself only where the system does not answer, unless a map is forced.
    explicit DeviceMapStandIn(DWORD forcedMap = 0)
    {
        if (forcedMap == 0 && deviceMapAnswered())
            return;
        g_driveMap = forcedMap != 0 ? forcedMap : GetLogicalDrives();
        // The map and the original pointer are stored before the slot is switched, so the
        // replacement finds both ready on its first call.
        g_realQuery = reinterpret_cast<QueryFunction>(__imp_ZwQueryInformationProcess);
        test::setImportSlot(__imp_ZwQueryInformationProcess,
                            reinterpret_cast<void*>(&deviceMapQuery));
        m_installed = true;
    }
    ~DeviceMapStandIn()
    {
        if (m_installed)
            test::setImportSlot(__imp_ZwQueryInformationProcess,
                                reinterpret_cast<void*>(g_realQuery));
    }

private:
    bool m_installed = false;
};

// False covers any failure to open the link, not just a missing name.
bool linkExists(const wchar_t* name)
{
    nt::UnicodeString linkName;
    nt::RtlInitUnicodeString(&linkName, name);
    nt::ObjectAttributes attributes = nt::makeObjectAttributes(&linkName, nt::kObjCaseInsensitive);
    HANDLE handle = nullptr;
    if (nt::ZwOpenSymbolicLinkObject(&handle, nt::kSymbolicLinkQuery, &attributes) < 0)
        return false;
    nt::ZwClose(handle);
    return true;
}

std::wstring uniqueName(const wchar_t* stem)
{
    return L"\\??\\" + std::wstring(stem) + std::to_wstring(GetCurrentProcessId()) + L"x" +
           std::to_wstring(GetTickCount64());
}

TEST(ToWin32Path, ByForm)
{
    struct Row
    {
        const char* name;
        const wchar_t* input;
        QelStatus status;
        const wchar_t* expected;
    };
    const Row rows[] = {
        {"empty", L"", QEL_E_INVALID_ARGUMENT, L""},
        {"bare drive", L"C:", 0, L"C:"},
        {"drive path", L"C:\\x\\y", 0, L"C:\\x\\y"},
        {"drive forward slash", L"d:/x", 0, L"d:/x"},
        {"drive relative", L"C:foo", QEL_E_INVALID_ARGUMENT, L""},
        {"digit before the colon", L"1:\\x", QEL_E_INVALID_ARGUMENT, L""},
        {"long unc", L"\\\\?\\UNC\\srv\\s", 0, L"\\\\srv\\s"},
        {"long unc lower case", L"\\\\?\\unc\\srv\\s\\f", 0, L"\\\\srv\\s\\f"},
        {"long unc too short", L"\\\\?\\UNC\\", QEL_E_INVALID_DATA, L""},
        {"long drive", L"\\\\?\\C:\\x", 0, L"C:\\x"},
        {"long bare drive", L"\\\\?\\z:", 0, L"z:"},
        {"long form, a digit before the colon", L"\\\\?\\1:\\x", QEL_E_INVALID_DATA, L""},
        {"long form, a separator before the colon", L"\\\\?\\\\:", QEL_E_INVALID_DATA, L""},
        {"long form, the character after z", L"\\\\?\\{:\\x", QEL_E_INVALID_DATA, L""},
        {"long volume", L"\\\\?\\Volume{0}\\x", QEL_E_INVALID_DATA, L""},
        {"device form", L"\\\\.\\PhysicalDrive0", QEL_E_UNSUPPORTED_TYPE, L""},
        {"device drive", L"\\\\.\\C:\\x", QEL_E_UNSUPPORTED_TYPE, L""},
        {"unc", L"\\\\srv\\share\\f", 0, L"\\\\srv\\share\\f"},
        {"nt drive path", L"\\??\\C:\\Windows", 0, L"C:\\Windows"},
        {"nt path too short", L"\\x", QEL_E_INVALID_ARGUMENT, L""},
        {"single separator", L"\\", QEL_E_INVALID_ARGUMENT, L""},
        {"forward unc", L"//srv/share", 0, L"//srv/share"},
        {"forward mixed unc", L"/\\srv", 0, L"/\\srv"},
        {"forward rooted", L"/x/y", QEL_E_INVALID_ARGUMENT, L""},
        {"relative", L"x\\y", QEL_E_INVALID_ARGUMENT, L""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result = win32Of(row.input);
        EXPECT_EQ(result.status, row.status);
        if (row.status == 0) {
            EXPECT_EQ(narrow(result.text), narrow(row.expected));
        }
    }
}

TEST(NtToWin32Path, DrivePathsThroughTheDriveLinks)
{
    // Must be in place before the first conversion, since mapping a device back to a drive needs
    // the process's drive letters.
    DeviceMapStandIn deviceMap;
    std::wstring target = queryDosDevice(L"C:");
    ASSERT_FALSE(target.empty());
    ASSERT_EQ(target.rfind(L"\\Device\\", 0), 0u) << narrow(target);

    // The letter comes out in lower case because it is taken from the drive list and not from the
    // input.
    Result viaDevice = ntWin32Of(target + L"\\Windows");
    ASSERT_EQ(viaDevice.status, 0);
    EXPECT_EQ(narrow(viaDevice.text), "c:\\Windows");

    Result root = ntWin32Of(target);
    ASSERT_EQ(root.status, 0);
    EXPECT_EQ(narrow(root.text), "c:");

    // The next character must be a separator or the end.
    Result longer = ntWin32Of(target + L"x\\f");
    EXPECT_EQ(longer.status, QEL_E_PATH_NOT_FOUND) << narrow(longer.text);

    // Here the letter is part of the input and keeps its case, unlike the device paths above.
    Result asWritten = ntWin32Of(L"\\??\\C:\\Windows");
    ASSERT_EQ(asWritten.status, 0);
    EXPECT_EQ(narrow(asWritten.text), "C:\\Windows");
}

TEST(NtToWin32Path, DriveTargetFollowsTheDriveLink)
{
    std::wstring target = queryDosDevice(L"C:");
    ASSERT_FALSE(target.empty());
    const wchar_t letters[] = {L'c', L'C'};
    for (wchar_t letter : letters) {
        PathBuffer ours;
        TextSink sink = ours.sink();
        ASSERT_EQ(driveTarget(letter, sink), 0);
        EXPECT_EQ(lower(textOf(ours)), lower(target));
    }
    // '@' is the character directly before 'A', so it probes the lower edge of the letter range.
    PathBuffer none;
    TextSink sink = none.sink();
    EXPECT_LT(driveTarget(L'@', sink), 0);
}

// A network drive's link names the logon session's element (";X:0000000000012345"), which no
// UNC path has: it is cut out, leaving two backslashes before the server.
TEST(NtToWin32Path, DriveTargetDropsTheLogonElementOfANetworkDrive)
{
    DWORD used = GetLogicalDrives();
    wchar_t letter = 0;
    // Searches from Z (bit 25) down to D (bit 3) and leaves A, B and C alone. If Z is taken and Y
    // is free, bit 24 gives 'A' + 24 = 'Y' and the loop ends.
    for (int bit = 25; bit >= 3 && letter == 0; --bit) {
        if (!(used & (1u << bit)))
            letter = static_cast<wchar_t>(L'A' + bit);
    }
    ASSERT_NE(letter, 0) << "no free drive letter";
    std::wstring name = std::wstring(L"\\??\\") + letter + L":";
    struct Row
    {
        const char* name;
        std::wstring target;
        std::wstring expected;
    };
    const Row rows[] = {
        {"network drive", L"\\Device\\LanmanRedirector\\;Q:0000000000012345\\srv\\share",
         L"\\Device\\LanmanRedirector\\\\srv\\share"},
        {"logon element alone", L"\\Device\\LanmanRedirector\\;\\srv\\s",
         L"\\Device\\LanmanRedirector\\\\srv\\s"},
        {"nothing after the logon element", L"\\Device\\LanmanRedirector\\;Q:0000000000012345",
         L"\\Device\\LanmanRedirector\\;Q:0000000000012345"},
        {"redirector name in another case", L"\\Device\\lanmanRedirector\\;Q:0\\srv\\share",
         L"\\Device\\lanmanRedirector\\;Q:0\\srv\\share"},
        {"longer device name", L"\\Device\\LanmanRedirectorX\\;Q:0\\srv",
         L"\\Device\\LanmanRedirectorX\\;Q:0\\srv"},
        {"no logon element", L"\\Device\\LanmanRedirector\\srv\\share",
         L"\\Device\\LanmanRedirector\\srv\\share"},
        {"another redirector", L"\\Device\\Mup\\;Q:0\\srv\\share",
         L"\\Device\\Mup\\;Q:0\\srv\\share"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row reuses the same link name, so the link has to be gone before the next row
        // creates it; the end of the iteration closes it.
        TemporaryLink link(name, row.target);
        ASSERT_EQ(link.status(), 0) << narrow(name);
        PathBuffer out;
        TextSink sink = out.sink();
        // Adding 32 turns the upper-case letter into lower case: 'Y' (89) becomes 'y' (121).
        ASSERT_EQ(driveTarget(static_cast<wchar_t>(letter + 32), sink), 0);
        EXPECT_EQ(narrow(textOf(out)), narrow(row.expected));
    }
}

TEST(NtToWin32Path, EveryDriveLetterMapsBack)
{
    DeviceMapStandIn deviceMap;
    DriveLetters letters;
    ASSERT_EQ(processDriveLetters(letters), 0);
    ASSERT_GT(letters.count, 0u);
    DWORD systemDrives = GetLogicalDrives();
    for (size_t i = 0; i < letters.count; ++i) {
        wchar_t letter = letters.letters[i];
        SCOPED_TRACE(narrow(std::wstring(1, letter)));
        // The letters are lower case, so 'c' - 'a' = 2 selects bit 2, the one for C.
        EXPECT_TRUE(systemDrives & (1u << (letter - L'a')));
        // Subtracting 32 gives the upper-case name for kernel32: 'c' (99) becomes 'C' (67).
        std::wstring drive = {static_cast<wchar_t>(letter - 32), L':'};
        std::wstring target = queryDosDevice(drive);
        PathBuffer ours;
        TextSink sink = ours.sink();
        ASSERT_EQ(driveTarget(letter, sink), 0);
        EXPECT_EQ(lower(textOf(ours)), lower(target));
    }
    // c first when present, the rest in order.
    if (systemDrives & (1u << 2)) {
        EXPECT_EQ(letters.letters[0], L'c');
    }
}

TEST(NtToWin32Path, DriveLettersPutCFirst)
{
    struct Row
    {
        const char* name;
        DWORD map;
        const wchar_t* expected;
    };
    // c changes places with the first letter and is not moved ahead of the others: a, b, c, z
    // becomes c, b, a, z. A map without c stays in ascending order.
    const Row rows[] = {
        {"c swapped with the first", (1u << 0) | (1u << 1) | (1u << 2) | (1u << 25), L"cbaz"},
        {"c already first", (1u << 2) | (1u << 3), L"cd"},
        {"no c", (1u << 0) | (1u << 4), L"ae"},
        {"only c", 1u << 2, L"c"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DeviceMapStandIn deviceMap(row.map);
        DriveLetters letters;
        ASSERT_EQ(processDriveLetters(letters), 0);
        EXPECT_EQ(narrow(std::wstring(letters.letters, letters.count)), narrow(row.expected));
    }
}

TEST(NtToWin32Path, SystemRootLinkResolves)
{
    if (!linkExists(L"\\SystemRoot"))
        GTEST_SKIP() << "Wine has no \\SystemRoot link in its object namespace";
    wchar_t windows[MAX_PATH];
    UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
    ASSERT_GT(n, 0u);
    Result result = ntWin32Of(L"\\SystemRoot\\system32");
    ASSERT_EQ(result.status, 0);
    // Case is ignored because the link's target and the directory reported by kernel32 may be
    // spelled differently.
    EXPECT_EQ(lower(result.text), lower(std::wstring(windows) + L"\\system32"));
}

TEST(NtToWin32Path, RedirectorPathsBecomeUncPaths)
{
    struct Row
    {
        const char* name;
        const wchar_t* input;
        const wchar_t* expected;
    };
    const Row rows[] = {
        {"mup with lanman element",
         L"\\Device\\Mup\\;LanmanRedirector\\;X:0000000000012345\\srv\\share\\f",
         L"\\\\srv\\share\\f"},
        {"mup plain", L"\\Device\\Mup\\srv\\share", L"\\\\srv\\share"},
        {"mup dfs client", L"\\Device\\Mup\\DfsClient\\;X:0\\srv\\s", L"\\\\srv\\s"},
        {"lanman", L"\\Device\\LanmanRedirector\\srv\\share\\x", L"\\\\srv\\share\\x"},
        {"lanman case-insensitive", L"\\device\\lanmanredirector\\srv\\s", L"\\\\srv\\s"},
        {"windfs root", L"\\Device\\WinDfs\\Root\\dom\\x", L"\\\\dom\\x"},
        {"windfs", L"\\Device\\WinDfs\\dom\\x", L"\\\\dom\\x"},
        {"netware", L"\\Device\\NwRdr\\srv\\vol", L"\\\\srv\\vol"},
        {"hgfs", L"\\Device\\HGFS\\host\\share", L"\\\\host\\share"},
        {"netware redirector", L"\\Device\\NetWareRedirector\\srv\\v", L"\\\\srv\\v"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PathBuffer out;
        TextSink sink = out.sink();
        // Starts false so that the check below proves the call set it; a status of 0 alone does
        // not say that a conversion took place.
        bool converted = false;
        ASSERT_EQ(deviceToWin32Path(StringView(row.input), sink, converted), 0);
        EXPECT_TRUE(converted);
        EXPECT_EQ(narrow(textOf(out)), narrow(row.expected));
    }
}

TEST(NtToWin32Path, LinksAreFollowedAndBounded)
{
    std::wstring toWindows = uniqueName(L"qelwin");
    TemporaryLink windows(toWindows, L"\\??\\C:\\windows");
    ASSERT_EQ(windows.status(), 0);
    Result viaLink = ntWin32Of(toWindows + L"\\system32\\f");
    ASSERT_EQ(viaLink.status, 0);
    EXPECT_EQ(narrow(viaLink.text), "C:\\windows\\system32\\f");

    // A chain of links, each to the next.
    std::wstring second = uniqueName(L"qelsecond");
    TemporaryLink last(second, toWindows + L"\\system32");
    std::wstring first = uniqueName(L"qelfirst");
    TemporaryLink chain(first, second);
    ASSERT_EQ(last.status(), 0);
    ASSERT_EQ(chain.status(), 0);
    Result viaChain = ntWin32Of(first + L"\\x");
    ASSERT_EQ(viaChain.status, 0);
    EXPECT_EQ(narrow(viaChain.text), "C:\\windows\\system32\\x");
    // With nothing after the link name, the result must end without an extra separator.
    Result wholePath = ntWin32Of(first);
    ASSERT_EQ(wholePath.status, 0);
    EXPECT_EQ(narrow(wholePath.text), "C:\\windows\\system32");

    // A link to itself never ends: the pass limit does.
    std::wstring loopName = uniqueName(L"qelloop");
    // Creating the link does not resolve its target, so a link to itself can be made; the endless
    // chain shows up only in the conversion.
    TemporaryLink loop(loopName, loopName);
    ASSERT_EQ(loop.status(), 0);
    EXPECT_EQ(ntWin32Of(loopName + L"\\f").status, QEL_E_TOO_MANY_LINKS);
}

TEST(NtToWin32Path, ReadSymbolicLinkGrowsAndUsesTheTargetsOwnLength)
{
    std::wstring name = uniqueName(L"qellong");
    // 7 characters of prefix and 700 of name make 707, well beyond MAX_PATH.
    std::wstring target = L"\\??\\C:\\" + std::wstring(700, L't');
    TemporaryLink link(name, target);
    ASSERT_EQ(link.status(), 0);
    PathBuffer out;
    TextSink sink = out.sink();
    ASSERT_EQ(readSymbolicLink(StringView(name.c_str()), sink), 0);
    EXPECT_EQ(out.length(), target.size());
    EXPECT_TRUE(textOf(out) == target);

    // Room for exactly the target, none for a terminator in the system's count.
    TextSink exact = out.sink();
    // The sink is set to exactly 707 characters, so the read has to succeed without asking for
    // room for a terminator. It writes to the same buffer as the first read.
    ASSERT_EQ(exact.resize(static_cast<int64_t>(target.size())), 0);
    ASSERT_EQ(readSymbolicLink(StringView(name.c_str()), exact), 0);
    EXPECT_TRUE(textOf(out) == target);

    PathBuffer missing;
    TextSink missingSink = missing.sink();
    EXPECT_LT(readSymbolicLink(StringView(L"\\??\\qel-no-such-link-here"), missingSink), 0);
}

TEST(NtToWin32Path, UnresolvedPaths)
{
    std::wstring unknown = uniqueName(L"qelnothing");
    Result dosDevice = ntWin32Of(unknown + L"\\x");
    ASSERT_EQ(dosDevice.status, 0);
    EXPECT_EQ(narrow(dosDevice.text), narrow(L"\\\\." + unknown.substr(3) + L"\\x"));

    EXPECT_EQ(ntWin32Of(L"\\qel-no-such-root\\x").status, QEL_E_PATH_NOT_FOUND);
    EXPECT_EQ(ntWin32Of(L"x\\y").status, QEL_E_INVALID_ARGUMENT);
    // A rooted path given to the Win32 entry point ends with the same status as in the NT
    // conversion.
    EXPECT_EQ(win32Of(L"\\qel-no-such-root\\x").status, QEL_E_PATH_NOT_FOUND);
}

TEST(NtToWin32Path, VolumesWithoutALetterGetTheVolumeForm)
{
    // The system's list of volumes and their devices is the oracle.
    wchar_t volume[MAX_PATH];
    HANDLE search = FindFirstVolumeW(volume, MAX_PATH);
    if (search == INVALID_HANDLE_VALUE)
        GTEST_SKIP() << "the system lists no volumes (FindFirstVolumeW fails under this Wine)";
    std::wstring name = volume; // \\?\Volume{...}\ .
    FindVolumeClose(search);
    ASSERT_GE(name.size(), 49u);
    // Drops the 4 leading characters and the final backslash, leaving 44 of 49, because
    // QueryDosDeviceW takes the bare device name.
    std::wstring guid = name.substr(4, name.size() - 5);
    std::wstring device = queryDosDevice(guid);
    ASSERT_FALSE(device.empty());

    PathBuffer out;
    TextSink sink = out.sink();
    bool converted = false;
    ASSERT_EQ(volumeGuidPath(StringView((device + L"\\dir\\f").c_str()), sink, converted), 0);
    ASSERT_TRUE(converted);
    EXPECT_EQ(lower(textOf(out)), lower(L"\\\\.\\" + guid + L"\\dir\\f"));

    // Set to true beforehand so that the check proves the call clears it. An unknown device is no
    // error: the status is 0 and just the flag tells.
    converted = true;
    ASSERT_EQ(volumeGuidPath(StringView(L"\\Device\\qel-no-such-volume\\f"), sink, converted), 0);
    EXPECT_FALSE(converted);
}

TEST(NtToWin32Path, MountPointQueryAnswersWithItsSize)
{
    ByteVector answer;
    ASSERT_EQ(queryMountPoints(answer), 0);
    // The answer starts with two 32-bit fields, the total size and the number of mount points, so
    // even an empty list takes 8 bytes.
    ASSERT_GE(answer.size(), 8u);
    ULONG size;
    // Copying the field makes no demand on the alignment of the byte buffer.
    memcpy(&size, answer.data(), sizeof(size));
    // A size larger than the buffer would mean that the answer was cut off.
    EXPECT_LE(size, answer.size());
}

} // namespace
} // namespace qel
