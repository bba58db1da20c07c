#include "base/native/path.h"

#include "base/native/native_runtime.h"
#include "nt/nt_path.h"
#include "nt/nt_process.h"
#include "nt/nt_rtl.h"
#include "nt/nt_teb.h"
#include "support/hostile_input.h"
#include "support/import_slot.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace qel {
namespace {

using test::textOf;

// Makes text printable for traces and failure messages. Every unit from 0x80 up becomes '?', so
// two different paths can narrow to the same string; where that matters, a test also compares the
// wide text.
std::string narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    // Keeps the head and tail of a long path: 300 units become the first 60, "...(300 units)..."
    // and the last 40. A difference in the cut middle does not show here.
    if (out.size() > 120)
        out = out.substr(0, 60) + "...(" + std::to_string(text.size()) + " units)..." +
              out.substr(out.size() - 40);
    return out;
}

// The system's own conversion; false when it refuses.
bool systemNtPath(const std::wstring& path, std::wstring& out)
{
    // The system allocates the buffer behind this structure, so it has to be freed once the text
    // has been copied out. When the call refuses the path, the function returns before there is
    // anything to free.
    nt::UnicodeString result = {};
    if (!nt::RtlDosPathNameToNtPathName_U(path.c_str(), &result, nullptr, nullptr))
        return false;
    // Length counts bytes and leaves out the terminator, so half of it is the number of UTF-16
    // units.
    out.assign(result.Buffer, result.Length / 2);
    nt::RtlFreeUnicodeString(&result);
    return true;
}

// The system's full path; false when it reports nothing.
bool systemFullPath(const std::wstring& path, std::wstring& out)
{
    // 40,000 units are 80,000 bytes, more than the 65,535 a counted string can express, so the
    // table's longest inputs of 32,000 units fit with the current directory in front.
    std::vector<wchar_t> buffer(40000);
    ULONG bytes = nt::RtlGetFullPathName_U(
        path.c_str(), static_cast<ULONG>(buffer.size() * sizeof(wchar_t)), buffer.data(), nullptr);
    // The routine returns a byte count: the text without its terminator on success, or the size it
    // needs when the buffer is too small. A value that reaches the buffer size is therefore not a
    // length that may be copied.
    if (bytes == 0 || bytes >= buffer.size() * sizeof(wchar_t))
        return false;
    out.assign(buffer.data(), bytes / 2);
    return true;
}

std::wstring currentDirectory()
{
    // On success the call returns the length without the terminator, which is just what the string
    // constructor needs.
    wchar_t buffer[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, buffer);
    return std::wstring(buffer, n);
}

std::wstring repeat(wchar_t c, size_t n)
{
    return std::wstring(n, c);
}

// A path of exactly total characters: prefix, then 'a' runs split into elements.
std::wstring longPath(const std::wstring& prefix, size_t total, const std::wstring& suffix = L"")
{
    // With prefix "C:\" and total 260, the first round adds 200 units and a separator (3 + 200 + 1
    // = 204) and the second adds the remaining 56. The suffix is counted in from the start, so it
    // is part of the total. A prefix and suffix that already reach the total come back joined and
    // unpadded.
    std::wstring path = prefix;
    while (path.size() + suffix.size() < total) {
        size_t room = total - suffix.size() - path.size();
        size_t run = room > 200 ? 200 : room;
        path += repeat(L'a', run);
        // A separator goes in only while room is left, so the total is never passed. If exactly
        // one unit is left after a run, that separator fills it and the padding ends in a
        // backslash: "C:\" with total 204 is 3 + 200 + 1.
        if (path.size() + suffix.size() < total)
            path += L'\\';
    }
    return path + suffix;
}

std::wstring toText(const NtPath& path)
{
    // Copies by the counted length and not up to a terminator, so a wrong length in the result
    // shows up in the comparison.
    StringView view = path.view();
    return std::wstring(view.data(), view.length());
}

// Every path test runs with a current directory of its own on drive C.
class PathTest : public testing::Test
{
protected:
    // The current directory is saved before it is changed. A failed assertion here skips the test
    // body, but TearDown still runs and has to cope with members that were never filled in.
    void SetUp() override
    {
        wchar_t temp[MAX_PATH];
        ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        m_savedDirectory = currentDirectory();
        m_directory = std::wstring(temp) + L"qelpath-" + std::to_wstring(GetCurrentProcessId()) +
                      L"-" + std::to_wstring(GetTickCount64());
        ASSERT_TRUE(CreateDirectoryW(m_directory.c_str(), nullptr));
        ASSERT_TRUE(SetCurrentDirectoryW(m_directory.c_str()));
    }
    void TearDown() override
    {
        // Windows does not remove a directory that is some process's current directory, so the
        // process has to leave it first.
        SetCurrentDirectoryW(m_savedDirectory.c_str());
        // The name is empty when SetUp stopped before building it, and then there is nothing to
        // remove.
        if (!m_directory.empty())
            RemoveDirectoryW(m_directory.c_str());
    }

    std::wstring m_savedDirectory;
    std::wstring m_directory;
};

// Tells ToNtPathMatchesTheSystemOrTheLongForm how to work out a row's expected text, one branch of
// its switch per way. The full-path test reads the same rows but ignores this value.
enum class Expect
{
    // The system's RtlDosPathNameToNtPathName_U of the input (QEL_E_PATH_NOT_FOUND if it refuses).
    System,
    // The system's conversion of the drive form: a rooted path with the current drive in front.
    DriveForm,
    // Long UNC: "\\?\UNC\" + the system's full path without its two leading backslashes, then
    // the system's conversion.
    LongUnc,
    // Passed through unchanged.
    Copy,
    // Only the literal: the system itself turns a reserved device name in the last element into
    // the device, where the long form keeps it as a file name.
    Literal,
};

// One input with the way to judge its NT form. For System, DriveForm and LongUnc a literal is a
// second check on top of the computed text; for Copy and Literal it is the expected text itself.
struct NtCase
{
    // Goes into the trace of a failing row and takes no part in the comparison.
    std::string name;
    std::wstring input;
    Expect expect;
    // When given, the result must also be exactly this.
    std::wstring literal = L"";
};

// Builds the inputs shared by the NT-path test and the full-path test, so each new row is run
// through both toNtPath and getFullPath. Rows whose length matters are appended after the fixed
// table, since their text is generated.
std::vector<NtCase> ntCases()
{
    std::vector<NtCase> rows = {
        // Drive paths: the long form changes nothing for ordinary names.
        {"drive file", L"C:\\a\\b.txt", Expect::System},
        {"drive root", L"C:\\", Expect::System},
        {"drive directory with trailing separator", L"C:\\a\\", Expect::System},
        {"drive lowercase letter", L"c:\\lower\\x", Expect::System},
        {"drive other letter", L"Z:\\tmp\\x", Expect::System},
        {"drive missing letter", L"Q:\\nothing\\here", Expect::System},
        {"drive forward slashes", L"C:/a/b/c", Expect::System, L"\\??\\C:\\a\\b\\c"},
        {"drive mixed slashes", L"C:\\a/b\\c", Expect::System},
        {"drive doubled separators", L"C:\\a\\\\b\\\\\\c", Expect::System},
        {"drive dot element", L"C:\\a\\.\\b", Expect::System},
        {"drive dotdot element", L"C:\\a\\b\\..\\c", Expect::System},
        {"drive dotdot at end", L"C:\\a\\b\\..", Expect::System},
        {"drive dot at end", L"C:\\a\\b\\.", Expect::System},
        {"drive spaces inside", L"C:\\a b\\c d.txt", Expect::System},
        {"drive non-ascii", L"C:\\\u00e4\u00f6\\\u4e2d\u6587", Expect::System},
        {"drive semicolon and braces", L"C:\\a;b\\{c}", Expect::System},
        {"drive wildcard", L"C:\\a\\*.txt", Expect::System},
        {"drive dotted name", L"C:\\a\\.hidden", Expect::System},
        {"drive dotdot-prefixed name", L"C:\\a\\..x", Expect::System, L"\\??\\C:\\a\\..x"},
        {"drive slash root", L"C:/", Expect::System},
        {"drive separator only after colon", L"C:\\\\", Expect::System},
        // ".." and "." never leave the drive's root.
        {"drive dotdot above the root", L"C:\\..\\x", Expect::System, L"\\??\\C:\\x"},
        {"drive dotdot above the root onto another drive", L"C:\\..\\Z:\\tmp\\x", Expect::System,
         L"\\??\\C:\\Z:\\tmp\\x"},
        {"drive dotdots far above the root", L"C:\\a\\..\\..\\..\\b", Expect::System,
         L"\\??\\C:\\b"},
        {"drive dot at the root", L"C:\\.", Expect::System, L"\\??\\C:\\"},
        {"drive dotdot at the root", L"C:\\..", Expect::System, L"\\??\\C:\\"},
        {"drive dotdot above the root before a device name", L"C:\\..\\..\\con", Expect::Literal,
         L"\\??\\C:\\con"},
        // Trailing dots and spaces: the full-path step strips them as the system does (the
        // long form does not keep them).
        {"drive trailing dot stripped", L"C:\\a\\b.", Expect::System, L"\\??\\C:\\a\\b"},
        {"drive trailing dots stripped", L"C:\\a\\b...", Expect::System},
        {"drive trailing space stripped", L"C:\\a\\b ", Expect::System, L"\\??\\C:\\a\\b"},
        {"drive trailing dot and space stripped", L"C:\\a\\b. .", Expect::System},
        {"drive dot at end of middle element", L"C:\\a.\\b", Expect::System},
        {"drive space at end of middle element", L"C:\\a \\b", Expect::System},
        {"drive dots at end of middle element", L"C:\\bc.....\\x", Expect::System},
        {"drive space and dots at end of middle element", L"C:\\a ....\\x", Expect::System},
        {"drive dots at end of a device-named element", L"C:\\nul..\\x", Expect::System},
        {"drive dots at end before a device name", L"C:\\x...\\\\/nul", Expect::Literal,
         L"\\??\\C:\\x..\\nul"},
        // Reserved device names in the last element stay file names.
        {"drive device name con", L"C:\\a\\con", Expect::Literal, L"\\??\\C:\\a\\con"},
        {"drive device name CON upper", L"C:\\a\\CON", Expect::Literal, L"\\??\\C:\\a\\CON"},
        {"drive device name nul", L"C:\\a\\nul", Expect::Literal, L"\\??\\C:\\a\\nul"},
        {"drive device name with extension", L"C:\\a\\nul.txt", Expect::Literal,
         L"\\??\\C:\\a\\nul.txt"},
        {"drive device name com1", L"C:\\a\\com1", Expect::Literal, L"\\??\\C:\\a\\com1"},
        {"drive device name lpt1", L"C:\\a\\LPT1.log", Expect::Literal, L"\\??\\C:\\a\\LPT1.log"},
        {"drive device name aux", L"C:\\aux", Expect::Literal, L"\\??\\C:\\aux"},
        {"drive device name prn", L"C:\\x\\prn", Expect::Literal, L"\\??\\C:\\x\\prn"},
        {"drive device name trailing dot stripped", L"C:\\a\\con.", Expect::Literal,
         L"\\??\\C:\\a\\con"},
        {"drive device name trailing spaces stripped", L"C:\\a\\con  ", Expect::Literal,
         L"\\??\\C:\\a\\con"},
        {"drive device name after dotdot", L"C:\\a\\b\\..\\con", Expect::Literal,
         L"\\??\\C:\\a\\con"},
        {"drive device name forward slashes", L"C:/a/./nul", Expect::Literal, L"\\??\\C:\\a\\nul"},
        {"drive device name in middle", L"C:\\con\\x", Expect::System},
        // Rooted paths take the current drive.
        {"rooted file", L"\\a\\b", Expect::DriveForm},
        {"rooted separator only", L"\\", Expect::DriveForm},
        // Wine's own conversion reads "/a/b" as a Unix path (Z:\a\b); Windows documents the
        // current drive, which the drive form gives.
        {"rooted forward slash", L"/a/b", Expect::DriveForm, L"\\??\\C:\\a\\b"},
        {"rooted dotdot", L"\\a\\..\\b", Expect::DriveForm},
        {"rooted dotdot above the root", L"\\..\\x", Expect::DriveForm, L"\\??\\C:\\x"},
        {"rooted trailing dot stripped", L"\\a\\b.", Expect::DriveForm},
        {"rooted device name", L"\\x\\con", Expect::Literal, L"\\??\\C:\\x\\con"},
        {"rooted lowercase device", L"\\device\\x", Expect::DriveForm},
        {"rooted short nt prefix", L"\\??\\", Expect::DriveForm},
        {"rooted bare device prefix", L"\\Device\\", Expect::DriveForm},
        {"rooted question marks", L"\\?\\x", Expect::DriveForm},
        // Relative forms go to the system unchanged.
        {"relative name", L"a", Expect::System},
        {"relative two elements", L"a\\b", Expect::System},
        {"relative forward slash", L"a/b", Expect::System},
        {"relative dot", L".", Expect::System},
        {"relative dotdot", L"..", Expect::System},
        {"relative dot prefix", L".\\a", Expect::System},
        {"relative dotdot prefix", L"..\\a", Expect::System},
        {"relative trailing dot", L"a.", Expect::System},
        {"relative trailing space", L"a ", Expect::System},
        {"relative doubled separator", L"a\\\\b", Expect::System},
        {"relative device con", L"con", Expect::System},
        {"relative device nul", L"nul", Expect::System},
        {"relative device with extension", L"aux.txt", Expect::System},
        {"relative device com9", L"COM9", Expect::System},
        {"relative device lpt3", L"lpt3.log", Expect::System},
        {"relative three dots", L"...", Expect::System},
        {"relative space only", L" ", Expect::System},
        {"empty path", L"", Expect::System},
        {"drive relative", L"C:rel", Expect::System},
        {"drive relative other drive", L"D:x\\y", Expect::System},
        {"drive relative dotdot", L"c:..\\x", Expect::System},
        {"bare drive", L"C:", Expect::System},
        {"bare other drive", L"Z:", Expect::System},
        // UNC paths below 260 characters and device forms are the system's.
        {"unc share", L"\\\\srv\\share", Expect::System},
        {"unc file", L"\\\\srv\\share\\f.txt", Expect::System},
        {"unc trailing dot", L"\\\\srv\\share\\f.", Expect::System},
        {"unc dotdot", L"\\\\srv\\share\\a\\..\\b", Expect::System},
        {"unc dotdot above the share", L"\\\\srv\\share\\..\\..\\x", Expect::System,
         L"\\??\\UNC\\srv\\share\\x"},
        {"unc server only", L"\\\\srv", Expect::System},
        {"unc server and separator", L"\\\\srv\\", Expect::System},
        {"unc ip address", L"\\\\127.0.0.1\\c$\\x", Expect::System},
        {"unc device name", L"\\\\srv\\share\\con", Expect::System},
        {"unc forward slashes", L"//srv/share/f", Expect::System},
        {"unc mixed slashes", L"\\/srv\\share\\f", Expect::System},
        {"unc doubled separators", L"\\\\srv\\\\share\\f", Expect::System},
        {"long prefix drive", L"\\\\?\\C:\\a\\b", Expect::System},
        {"long prefix keeps trailing dot", L"\\\\?\\C:\\a\\b.", Expect::System, L"\\??\\C:\\a\\b."},
        {"long prefix keeps device name", L"\\\\?\\C:\\a\\con", Expect::System,
         L"\\??\\C:\\a\\con"},
        {"long prefix keeps dotdot", L"\\\\?\\C:\\a\\..\\b", Expect::System},
        {"long prefix forward slash", L"\\\\?\\C:/a", Expect::System},
        {"long prefix unc", L"\\\\?\\UNC\\srv\\share\\f", Expect::System},
        {"long prefix volume", L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x",
         Expect::System},
        {"long prefix only", L"\\\\?\\", Expect::System},
        {"device prefix drive", L"\\\\.\\C:\\a\\..\\b", Expect::System},
        {"device prefix pipe", L"\\\\.\\pipe\\name", Expect::System},
        {"device prefix physical drive", L"\\\\.\\PhysicalDrive0", Expect::System},
        {"device prefix con", L"\\\\.\\con", Expect::System},
        {"device prefix unc", L"\\\\.\\UNC\\srv\\share", Expect::System},
        // NT paths pass through.
        {"nt drive path", L"\\??\\C:\\x", Expect::Copy},
        {"nt path kept as written", L"\\??\\C:\\a\\..\\b.", Expect::Copy},
        {"nt unc path", L"\\??\\UNC\\srv\\share", Expect::Copy},
        {"device path", L"\\Device\\HarddiskVolume1\\x", Expect::Copy},
        {"device path with dotdot", L"\\Device\\Mup\\srv\\..\\x ", Expect::Copy},
    };

    // Lengths around the in-place limit and up to the system's limit.
    const size_t driveLengths[] = {259, 260, 261, 300, 32000};
    // Each length yields four rows: drive, rooted, relative and already prefixed. The lengths
    // count the input as written, without terminator; the drive put before a rooted path or the
    // directory before a relative one comes on top.
    for (size_t n : driveLengths) {
        rows.push_back(
            {"drive path of " + std::to_string(n), longPath(L"C:\\", n), Expect::System});
        rows.push_back(
            {"rooted path of " + std::to_string(n), longPath(L"\\", n), Expect::DriveForm});
        rows.push_back({"relative path of " + std::to_string(n), longPath(L"", n), Expect::System});
        rows.push_back({"long prefix path of " + std::to_string(n), longPath(L"\\\\?\\C:\\", n),
                        Expect::System});
    }
    // The suffix counts towards the 300 units, so the full-path step shortens this input to 299 by
    // dropping the final dot.
    rows.push_back({"drive path of 300 with trailing dot stripped", longPath(L"C:\\", 300, L"\\x."),
                    Expect::System});
    std::wstring deviceAt300 = longPath(L"C:\\", 300, L"\\con");
    rows.push_back({"drive path of 300 with device name", deviceAt300, Expect::Literal,
                    L"\\??\\" + deviceAt300});
    rows.push_back({"drive path of 300 with dotdot above the root",
                    L"C:\\..\\..\\" + longPath(L"", 300), Expect::System,
                    L"\\??\\C:\\" + longPath(L"", 300)});
    rows.push_back({"drive relative path of 300", longPath(L"C:", 300), Expect::System});
    // One unit below the switch to the long form. The final NT text has the same shape on both
    // sides of the limit, so UncPathsTakeTheLongFormFrom260Characters checks separately which
    // input reaches the system.
    rows.push_back({"unc path of 259", longPath(L"\\\\srv\\share\\", 259), Expect::System});
    const size_t uncLengths[] = {260, 261, 300, 32000};
    for (size_t n : uncLengths)
        rows.push_back({"unc path of " + std::to_string(n), longPath(L"\\\\srv\\share\\", n),
                        Expect::LongUnc});
    rows.push_back({"unc path of 300 strips trailing dot as the system does",
                    longPath(L"\\\\srv\\share\\", 300, L"\\x."), Expect::LongUnc});
    std::wstring uncDevice = longPath(L"\\\\srv\\share\\", 300, L"\\nul");
    rows.push_back({"unc path of 300 keeps device name", uncDevice, Expect::LongUnc,
                    L"\\??\\UNC\\" + uncDevice.substr(2)});
    // The separator before a kept device name stays one, whatever its spelling.
    const std::wstring uncDeviceDirectory = longPath(L"\\\\srv\\share\\", 292);
    // 292 units of directory and the 8 of "/con.txt" make 300. The forward slash has to come out
    // as one backslash, neither kept nor doubled.
    rows.push_back({"unc path of 300 keeps device name after a forward slash",
                    uncDeviceDirectory + L"/con.txt", Expect::LongUnc,
                    L"\\??\\UNC\\" + uncDeviceDirectory.substr(2) + L"\\con.txt"});
    rows.push_back({"unc path of 300 keeps device name after a dot element",
                    uncDeviceDirectory + L"\\.\\aux", Expect::LongUnc,
                    L"\\??\\UNC\\" + uncDeviceDirectory.substr(2) + L"\\aux"});
    // The prefix has 12 units, the run 250 and the tail "\b\..\c/d" 9, together 271. Normalising
    // removes "b\.." and turns the slash, which leaves "\c\d".
    std::wstring uncElements = L"\\\\srv\\share\\" + repeat(L'a', 250);
    rows.push_back({"unc path of 271 is normalised", uncElements + L"\\b\\..\\c/d", Expect::LongUnc,
                    L"\\??\\UNC\\" + uncElements.substr(2) + L"\\c\\d"});
    // The ".." elements cannot climb above server and share, so both vanish and the tail follows
    // the share directly.
    rows.push_back({"unc path of 300 with dotdot above the share",
                    L"\\\\srv\\share\\..\\..\\" + longPath(L"", 300), Expect::LongUnc,
                    L"\\??\\UNC\\srv\\share\\" + longPath(L"", 300)});
    // Share paths spelled with leading forward slashes are judged by the system's plain conversion
    // even at this length, unlike the backslash rows above.
    rows.push_back(
        {"forward slash unc path of 300", longPath(L"//srv/share/", 300), Expect::System});
    // The server and share names stay as the system keeps them.
    rows.push_back(
        {"unc path of 300 with an empty server", longPath(L"\\\\\\", 300), Expect::System});
    rows.push_back({"unc path of 300 with a dotted server", longPath(L"\\\\srv.\\share\\", 300),
                    Expect::System});
    rows.push_back({"unc path of 300 with a doubled separator after the server",
                    longPath(L"\\\\srv\\\\share\\", 300), Expect::System});
    rows.push_back({"device prefix path of 300", longPath(L"\\\\.\\C:\\", 300), Expect::System});
    return rows;
}

// The drive form the long-form step starts from.
std::wstring driveForm(const std::wstring& input)
{
    // A single leading separator means rooted; a second one makes it a share or device path, which
    // is returned as it is, like relative and empty input. The length is tested first so that "\"
    // alone is not indexed past its end. "\a" becomes "C:\\a", and the system's conversion folds
    // the doubled separator.
    if (!input.empty() && (input[0] == L'\\' || input[0] == L'/') &&
        (input.size() == 1 || (input[1] != L'\\' && input[1] != L'/')))
        return currentDirectory().substr(0, 2) + L"\\" + input;
    return input;
}

// For each row the expected text is settled first, then toNtPath runs once and is compared with
// it. The computed expectation depends on the current directory, so nothing between the two steps
// may change it.
TEST_F(PathTest, ToNtPathMatchesTheSystemOrTheLongForm)
{
    std::vector<NtCase> rows = ntCases();
    for (const NtCase& row : rows) {
        SCOPED_TRACE(row.name + ": " + narrow(row.input));
        std::wstring expected;
        // Stays true for Copy and Literal, which never ask the system and must therefore succeed.
        bool systemAccepts = true;
        switch (row.expect) {
        case Expect::System:
            systemAccepts = systemNtPath(row.input, expected);
            break;
        case Expect::DriveForm:
            // The system is given the path with its drive already in front, while toNtPath below
            // still gets the bare rooted input and has to find the drive itself.
            systemAccepts = systemNtPath(driveForm(row.input), expected);
            break;
        case Expect::LongUnc: {
            // The system takes what follows "\\?\" literally, so dots and slashes must be resolved
            // by the full-path step before the prefix goes on.
            std::wstring full;
            ASSERT_TRUE(systemFullPath(row.input, full));
            // Guards the substr(2) that follows: if the full path did not start with two
            // backslashes, it would cut off part of a name and produce a wrong expectation.
            ASSERT_EQ(full.substr(0, 2), L"\\\\");
            systemAccepts = systemNtPath(L"\\\\?\\UNC\\" + full.substr(2), expected);
            break;
        }
        case Expect::Copy:
        case Expect::Literal:
            expected = row.literal.empty() ? row.input : row.literal;
            break;
        }

        NtPath result;
        QelStatus status = toNtPath(StringView(row.input.c_str()), result);
        // A path the system refuses must give the not-found status and leave no string behind;
        // there is no text to compare, so the row ends here.
        if (!systemAccepts) {
            EXPECT_EQ(status, QEL_E_PATH_NOT_FOUND);
            EXPECT_TRUE(result.empty());
            continue;
        }
        ASSERT_EQ(status, 0);
        // The narrowed comparison gives a readable message; the wide one after it is the exact
        // check, since narrowing hides non-ASCII units and the middle of long paths.
        EXPECT_EQ(narrow(toText(result)), narrow(expected));
        EXPECT_TRUE(toText(result) == expected);
        if (!row.literal.empty()) {
            EXPECT_EQ(narrow(toText(result)), narrow(row.literal));
        }
        // The result is a system string on the process heap, terminated.
        EXPECT_EQ(result.get()->Buffer[result.get()->Length / 2], L'\0');
    }
}

TEST_F(PathTest, ToNtPathOfRootedPathFailsWithoutADriveInTheCurrentDirectory)
{
    // No UNC directory can be made current under Wine (it offers no shares), so the process's
    // recorded current directory is pointed at one for the duration of the call.
    BYTE* parameters =
        *reinterpret_cast<BYTE**>(nt::currentPeb() + nt::kPebProcessParametersOffset);
    // Points straight into the process parameters in the PEB, so the write below changes what the
    // whole process sees as its current directory.
    auto* recorded =
        reinterpret_cast<nt::UnicodeString*>(parameters + nt::kParamsCurrentDirectoryOffset);
    // The recorded directory ends with a separator, as the system keeps it. The array holds 16
    // units and a terminator, so Length becomes 32 bytes and MaximumLength 34.
    wchar_t unc[] = L"\\\\srv\\share\\dir\\";
    // Copies just the structure, not the text: the original buffer stays where it is and is
    // pointed at again later. That must happen before this function returns, because the temporary
    // text lives on its stack.
    nt::UnicodeString saved = *recorded;
    *recorded = {static_cast<USHORT>((std::size(unc) - 1) * 2), static_cast<USHORT>(sizeof(unc)),
                 unc};
    // Nothing between the swap and the restore may leave the function early, so results are only
    // collected here and checked afterwards.
    NtPath result;
    QelStatus status = toNtPath(StringView(L"\\file"), result);
    std::wstring seen = currentDirectory();
    *recorded = saved;

    // Proves that the swap took effect, without which the status check would say nothing.
    // GetCurrentDirectoryW reports the directory without its final separator.
    EXPECT_EQ(narrow(seen), "\\\\srv\\share\\dir");
    // "\file" needs a drive in front and "\\srv\share\dir" has none to give, so the call must fail
    // and not borrow the share or a default drive.
    EXPECT_EQ(status, QEL_E_INVALID_DATA);
    EXPECT_TRUE(result.empty());
}

// Stands in for RtlGetFullPathName_U through this executable's import slot, which the module's
// code calls through as well: the current directory "grows" between the sizing call and the
// call that fills the buffer.
extern "C" void* __imp_RtlGetFullPathName_U;
using FullPathFunction = ULONG(NTAPI*)(PCWSTR, ULONG, PWSTR, PWSTR*);
FullPathFunction g_realFullPath = nullptr;
// Counts calls since the last FullPathStandIn was set up, so that a test can check how often the
// code under test retried.
int g_fullPathCalls = 0;
// How many further buffer sizes are to prove too small; growingFullPath compares the call number
// with this value plus one.
int g_growingCalls = 0;

// Answers size queries truthfully and rejects buffers for the first few calls, then lets the real
// routine fill them.
ULONG NTAPI growingFullPath(PCWSTR path, ULONG bytes, PWSTR buffer, PWSTR* filePart)
{
    ++g_fullPathCalls;
    ULONG needed = g_realFullPath(path, 0, nullptr, nullptr);
    // With g_growingCalls at 2, a buffer offered in any of the first three calls is refused and
    // the fourth call is answered for real. The size returned lies above both the true need and
    // the buffer offered, by 128 bytes in call 2 and 192 in call 3, so the caller must take it as
    // too small each time.
    if (bytes != 0 && g_fullPathCalls <= g_growingCalls + 1)
        return (needed > bytes ? needed : bytes) + 64 * static_cast<ULONG>(g_fullPathCalls);
    return g_realFullPath(path, bytes, buffer, filePart);
}

class FullPathStandIn
{
public:
    explicit FullPathStandIn(int growingCalls)
    {
        g_realFullPath = reinterpret_cast<FullPathFunction>(__imp_RtlGetFullPathName_U);
        g_fullPathCalls = 0;
        g_growingCalls = growingCalls;
        test::setImportSlot(__imp_RtlGetFullPathName_U, reinterpret_cast<void*>(&growingFullPath));
    }
    ~FullPathStandIn()
    {
        test::setImportSlot(__imp_RtlGetFullPathName_U, reinterpret_cast<void*>(g_realFullPath));
    }
};

// Windows answers the full path of a path whose last element is a reserved device name with the
// device itself ("\\.\CON"); Wine keeps the name, so the long form's device-name step is never
// reached there. This stand-in answers as Windows does (not for "\\?\" paths, which the system
// leaves alone), and gives a directory's full path without its last separator, so that the step
// is seen to put one between the directory and the name it keeps.
ULONG NTAPI deviceNamingFullPath(PCWSTR path, ULONG bytes, PWSTR buffer, PWSTR* filePart)
{
    // The last element is what follows the last separator of either kind; a path without
    // separators is one element as a whole.
    const std::wstring input(path);
    const size_t last = input.find_last_of(L"\\/");
    const std::wstring element = last == std::wstring::npos ? input : input.substr(last + 1);
    std::wstring answer;
    // Only CON is recognised, in any case and without an extension, which is all the test needs.
    // Text that starts with "\\?\" goes to the real routine.
    if (input.compare(0, 4, L"\\\\?\\") != 0 && _wcsicmp(element.c_str(), L"CON") == 0) {
        answer = L"\\\\.\\CON";
    } else {
        // Asked with no buffer, the routine returns the bytes needed with the terminator; the
        // second call returns the bytes written without it. For a five-unit path these are 12 and
        // 10, so the string starts at six units and is cut to five.
        ULONG needed = g_realFullPath(path, 0, nullptr, nullptr);
        std::wstring real(needed / sizeof(wchar_t), L'\0');
        ULONG written = g_realFullPath(path, needed, real.data(), nullptr);
        real.resize(written / sizeof(wchar_t));
        // The length check spares a drive root: "C:\" has three units and would turn into the
        // drive-relative "C:" without its separator.
        if (real.size() > 3 && real.back() == L'\\')
            real.pop_back();
        answer = real;
    }
    // Follows the real routine's contract: the length without terminator on success, the size with
    // terminator when the buffer is too small. "\\.\CON" has 7 units, so a buffer below 16 bytes
    // gets 16 back and a larger one gets 14.
    const ULONG answerBytes = static_cast<ULONG>(answer.size() * sizeof(wchar_t));
    if (bytes < answerBytes + sizeof(wchar_t))
        return answerBytes + sizeof(wchar_t);
    std::memcpy(buffer, answer.c_str(), answerBytes + sizeof(wchar_t));
    if (filePart != nullptr)
        *filePart = nullptr;
    return answerBytes;
}

TEST_F(PathTest, TheLongFormOfAUncPathEndingInADeviceNameKeepsItsSeparator)
{
    // The directory has 300 units, well past the length from which share paths take the long form,
    // and the device name follows it.
    const std::wstring input = longPath(L"\\\\srv\\share\\", 300) + L"\\CON";
    // Stored before the slot is replaced, because deviceNamingFullPath calls through it for
    // everything except CON.
    g_realFullPath = reinterpret_cast<FullPathFunction>(__imp_RtlGetFullPathName_U);
    test::ScopedImportSlot standIn(__imp_RtlGetFullPathName_U,
                                   reinterpret_cast<void*>(&deviceNamingFullPath));
    NtPath result;
    ASSERT_EQ(toNtPath(StringView(input.c_str()), result), 0);
    EXPECT_EQ(narrow(toText(result)), narrow(L"\\??\\UNC\\" + input.substr(2)));
}

TEST_F(PathTest, FullPathGrowsWhenTheCurrentDirectoryChangesBetweenCalls)
{
    std::wstring expected;
    ASSERT_TRUE(systemFullPath(L"a\\b", expected));
    {
        FullPathStandIn standIn(2);
        PathBuffer out;
        TextSink sink = out.sink();
        ASSERT_EQ(getFullPath(StringView(L"a\\b"), sink), 0);
        // Up to three calls are used up by the size query and the refusals, and the fourth
        // succeeds. Another number would mean that the retry loop asks more often than it has to,
        // or that it never met a refusal.
        EXPECT_EQ(g_fullPathCalls, 4);
        EXPECT_TRUE(textOf(out) == expected);
    }
    {
        // A size that never fits ends with a status, not a length beyond the buffer.
        FullPathStandIn standIn(1000);
        PathBuffer out;
        TextSink sink = out.sink();
        EXPECT_EQ(getFullPath(StringView(L"a\\b"), sink), QEL_E_INSUFFICIENT_BUFFER);
        EXPECT_LE(g_fullPathCalls, 10);
        NtPath result;
        EXPECT_EQ(toNtPath(StringView(L"C:\\x"), result), QEL_E_INSUFFICIENT_BUFFER);
        EXPECT_TRUE(result.empty());
    }
    {
        // One refusal is enough to make toNtPath retry, and the final text must show no trace of
        // it.
        FullPathStandIn standIn(1);
        NtPath result;
        ASSERT_EQ(toNtPath(StringView(L"C:\\x\\y"), result), 0);
        EXPECT_EQ(toText(result), L"\\??\\C:\\x\\y");
    }
}

// The system's counted length wraps past 65 536 bytes, which left a prefix of the path: a name
// of a real ancestor. Nothing longer than a counted string is converted, before or after the
// system's step, and what fits right up to the limit still converts.
TEST_F(PathTest, ToNtPathRefusesPathsWhoseNtFormWouldNotFitACountedString)
{
    // A counted string stores its length in 16 bits of bytes: 32,766 units and a terminator take
    // 65,534 bytes, one unit more takes 65,536 and overflows. A drive path of 32,797 units has an
    // NT form of 32,801, or 65,602 bytes, which would wrap to 66 bytes or 33 units.
    struct Row
    {
        std::string name;
        std::wstring input;
        QelStatus status;
    };
    // "\??\" and the drive path: 4 + 32 762 units is the most a counted string holds with its
    // terminator.
    const Row rows[] = {
        {"drive path at the limit", longPath(L"C:\\", 32762), 0},
        {"drive path one over the limit", longPath(L"C:\\", 32763), QEL_E_BAD_LENGTH},
        {"drive path that wraps to its first elements", longPath(L"C:\\", 32797), QEL_E_BAD_LENGTH},
        {"long prefix path that wraps", longPath(L"\\\\?\\C:\\", 32801), QEL_E_BAD_LENGTH},
        {"nt path over the limit", longPath(L"\\??\\C:\\", 32767), QEL_E_BAD_LENGTH},
        {"nt path at the limit", longPath(L"\\??\\C:\\", 32766), 0},
        {"rooted path over the limit once the drive is in front", longPath(L"\\", 32764),
         QEL_E_BAD_LENGTH},
        {"relative path over the limit", longPath(L"", 40000), QEL_E_BAD_LENGTH},
        {"unc path over the limit", longPath(L"\\\\srv\\share\\", 32765), QEL_E_BAD_LENGTH},
        {"drive path that shrinks below the limit", L"C:\\x\\..\\" + longPath(L"", 32756), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NtPath result;
        QelStatus status = toNtPath(StringView(row.input.c_str()), result);
        EXPECT_EQ(status, row.status);
        // The three accepted rows end at 32,766, 32,766 and 32,763 units, so 32,760 separates them
        // clearly from a wrapped length of a few dozen.
        if (status == 0) {
            // The whole path, not a prefix of it.
            EXPECT_GE(result.view().length(), 32760u);
            EXPECT_EQ(result.get()->Buffer[result.get()->Length / 2], L'\0');
        } else {
            EXPECT_TRUE(result.empty());
        }
    }
}

// A counted view is its length, whatever lies after it: each view ends where an inaccessible
// page begins, so reading on to a terminator faults.
TEST_F(PathTest, ToNtPathReadsNoFurtherThanTheView)
{
    // The text is longer than the view taken from it; length is the number of units the view
    // covers.
    struct Row
    {
        const char* name;
        std::wstring text;
        size_t length;
    };
    // The cut often falls where reading one unit too many still gives a valid name: six units of
    // "C:\a\bc" are "C:\a\b", and a seventh would name "bc" instead.
    const Row rows[] = {
        {"relative", L"abc\\def", 3},
        {"drive relative", L"C:abc\\def", 5},
        {"drive", L"C:\\a\\bc", 6},
        {"rooted", L"\\a\\bc", 4},
        {"unc", L"\\\\srv\\share\\x\\y", 13},
        {"long prefix", L"\\\\?\\C:\\a\\b", 8},
        {"nt path", L"\\??\\C:\\x\\y", 8},
        {"device path", L"\\Device\\Mup\\x", 11},
        {"long unc", longPath(L"\\\\srv\\share\\", 300), 280},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::wstring prefix = row.text.substr(0, row.length);
        NtPath expected;
        // The reference comes from a terminated copy of the same prefix, so both later results are
        // compared with what the ordinary call gives.
        ASSERT_EQ(toNtPath(StringView(prefix.c_str()), expected), 0);

        // The block is exactly as large as the prefix, with no room for a terminator.
        test::GuardedBytes guard(prefix.size() * sizeof(wchar_t));
        const wchar_t* placed = guard.placeUnits(prefix.data(), prefix.size());
        ASSERT_NE(placed, nullptr);
        NtPath fromView;
        ASSERT_EQ(toNtPath(StringView(placed, static_cast<int64_t>(row.length)), fromView), 0);
        EXPECT_EQ(narrow(toText(fromView)), narrow(toText(expected)));

        // The same view inside its longer text.
        NtPath fromPrefix;
        // Here the units after the view are readable, so an overrun would not fault but would show
        // up as a longer or different name.
        ASSERT_EQ(
            toNtPath(StringView(row.text.c_str(), static_cast<int64_t>(row.length)), fromPrefix),
            0);
        EXPECT_EQ(narrow(toText(fromPrefix)), narrow(toText(expected)));
    }
}

// A terminated text is read no further than its terminator either: the system's conversion
// reads a few units past the terminator of a short path under Wine, so it is handed a copy.
TEST_F(PathTest, ToNtPathOfAShortTextAtTheEndOfReadableMemory)
{
    const wchar_t* rows[] = {L"",  L" ",  L"a",  L"a ",   L"\\",
                             L".", L"C:", L"ab", L"\\\\", L"\xFFFF "};
    for (const wchar_t* row : rows) {
        SCOPED_TRACE(narrow(row));
        std::wstring text = row;
        std::wstring expected;
        // The rooted entry "\" needs the drive in front before the system can be asked; the other
        // entries pass through driveForm unchanged.
        bool systemAccepts = systemNtPath(driveForm(text), expected);
        // One unit more than the text, so the terminator is the last thing that can be read.
        test::GuardedBytes guard((text.size() + 1) * sizeof(wchar_t));
        const wchar_t* placed = guard.placeUnits(text.c_str(), text.size() + 1);
        ASSERT_NE(placed, nullptr);
        NtPath result;
        QelStatus status = toNtPath(StringView(placed), result);
        // What matters for a refused text is that the call comes back with the status and without
        // a fault.
        if (!systemAccepts) {
            EXPECT_EQ(status, QEL_E_PATH_NOT_FOUND);
            continue;
        }
        ASSERT_EQ(status, 0);
        EXPECT_EQ(narrow(toText(result)), narrow(expected));
    }
}

// The system would read only up to a NUL inside a view, and name something shorter.
TEST_F(PathTest, ViewsThatHoldANulNameNothing)
{
    // The explicit counts are needed because a string built from the bare literal would stop at
    // the first NUL. In the first row 17 units name the file, the NUL is the 18th and the other
    // nine lead elsewhere, 27 in all. The last row shows that a NUL as the final counted unit is
    // refused too.
    const std::wstring rows[] = {
        std::wstring(L"C:\\dir\\victim.txt\0\\..\\other", 27),
        std::wstring(L"relative\0x", 10),
        std::wstring(L"\\??\\C:\\x\0y", 10),
        std::wstring(L"\\\\srv\\share\0\\x", 14),
        std::wstring(L"x\0", 2),
    };
    for (const std::wstring& row : rows) {
        SCOPED_TRACE(narrow(row));
        // Built from pointer and count, so the NUL lies inside the view and does not end it.
        StringView view(row.data(), static_cast<int64_t>(row.size()));
        NtPath result;
        EXPECT_EQ(toNtPath(view, result), QEL_E_INVALID_NAME);
        EXPECT_TRUE(result.empty());
        WideString out;
        TextSink sink = out.sink();
        // The two full-path functions must refuse the same views, so that no caller gets a
        // shortened path from them either.
        EXPECT_EQ(getFullPath(view, sink), QEL_E_INVALID_NAME);
        EXPECT_EQ(getFullPathKeepingDeviceNames(view, sink), QEL_E_INVALID_NAME);
    }
}

// Stands in for RtlDosPathNameToNtPathName_U through this executable's import slot and records
// what the module hands the system.
extern "C" void* __imp_RtlDosPathNameToNtPathName_U;
using DosToNtFunction = BOOLEAN(NTAPI*)(PCWSTR, nt::UnicodeString*, PWSTR*, PVOID);
// Set before recordingDosToNt goes into the slot, since that function forwards every call through
// it.
DosToNtFunction g_realDosToNt = nullptr;
// Holds the text of the latest call only, so a test clears it before each conversion it wants to
// observe.
std::wstring g_dosToNtInput;

BOOLEAN NTAPI recordingDosToNt(PCWSTR path, nt::UnicodeString* out, PWSTR* filePart, PVOID relative)
{
    // Copied before forwarding, because the caller's buffer need not outlive the call.
    g_dosToNtInput = path;
    return g_realDosToNt(path, out, filePart, relative);
}

// The conversion that tells why it failed, as the runtime bound it; a test may point it at a
// stand-in, or at nothing so that the plain conversion and its import slot are used.
void*& withStatusSlot()
{
    // Gives a writable reference to the runtime's own pointer. The const has to be cast away since
    // the table is exposed as read-only, and the type is changed to the plain pointer that
    // ScopedImportSlot takes.
    return reinterpret_cast<void*&>(
        const_cast<FARPROC&>(optionalNtdll().RtlDosPathNameToNtPathName_U_WithStatus));
}

TEST_F(PathTest, UncPathsTakeTheLongFormFrom260Characters)
{
    test::ScopedImportSlot plainConversion(withStatusSlot(), nullptr);
    g_realDosToNt = reinterpret_cast<DosToNtFunction>(__imp_RtlDosPathNameToNtPathName_U);
    test::setImportSlot(__imp_RtlDosPathNameToNtPathName_U,
                        reinterpret_cast<void*>(&recordingDosToNt));
    struct Row
    {
        size_t length;
        bool longForm;
    };
    // Two lengths on each side of the switch, counted on the input without its terminator.
    const Row rows[] = {{258, false}, {259, false}, {260, true}, {261, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        std::wstring input = longPath(L"\\\\srv\\share\\", row.length);
        // Without this, a row that never reached the system would pass on the text recorded for
        // the row before.
        g_dosToNtInput.clear();
        NtPath result;
        EXPECT_EQ(toNtPath(StringView(input.c_str()), result), 0);
        // Up to 259 units the system gets the input as written; from 260 it gets "\\?\UNC\" and
        // the rest, so 260 units grow to 266. The NT result below is the same text either way,
        // which is why the recorded input has to be checked.
        std::wstring expected = row.longForm ? L"\\\\?\\UNC\\" + input.substr(2) : input;
        EXPECT_EQ(narrow(g_dosToNtInput), narrow(expected));
        EXPECT_EQ(narrow(toText(result)), narrow(L"\\??\\UNC\\" + input.substr(2)));
    }
    // The slot is put back by hand, so the loop above uses only non-fatal checks; a fatal one
    // would leave the function with the recorder still in place.
    test::setImportSlot(__imp_RtlDosPathNameToNtPathName_U, reinterpret_cast<void*>(g_realDosToNt));
}

// A conversion that fails for lack of memory says so: the path itself may be fine.
nt::NtStatus g_conversionFailure = 0;

// Fails with whatever status the test has set and leaves the output structure untouched, as there
// is no string to hand over.
nt::NtStatus NTAPI failingConversion(PCWSTR, nt::UnicodeString*, PWSTR*, PVOID)
{
    return g_conversionFailure;
}

TEST_F(PathTest, AConversionThatRunsOutOfMemoryIsToldAsSuch)
{
    // The runtime has to be started first, because that is what binds the pointer this test checks
    // and then replaces.
    ASSERT_EQ(initNativeRuntime(), 0);
    ASSERT_NE(optionalNtdll().RtlDosPathNameToNtPathName_U_WithStatus, nullptr)
        << "this system reports no reason for a failed conversion";
    struct Row
    {
        const char* name;
        nt::NtStatus failure;
        QelStatus expected;
    };
    // Both rows convert the same ordinary path, so the status reported by the conversion is the
    // only thing that can change the outcome.
    const Row rows[] = {
        {"no memory", nt::kStatusNoMemory, QEL_E_OUT_OF_MEMORY},
        {"a name the system refuses", static_cast<nt::NtStatus>(0xC0000033), QEL_E_PATH_NOT_FOUND},
    };
    test::ScopedImportSlot standIn(withStatusSlot(), reinterpret_cast<void*>(&failingConversion));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_conversionFailure = row.failure;
        NtPath result;
        EXPECT_EQ(toNtPath(StringView(L"C:\\Program Files\\x.exe"), result), row.expected);
        EXPECT_TRUE(result.empty());
    }
    finishNativeRuntime();
}

TEST_F(PathTest, ToNtPathReplacesAndReleasesAPreviousResult)
{
    NtPath result;
    ASSERT_EQ(toNtPath(StringView(L"C:\\first"), result), 0);
    // The result already owns a string when it is passed in again; the new text has to take its
    // place entirely.
    ASSERT_EQ(toNtPath(StringView(L"C:\\second"), result), 0);
    EXPECT_EQ(toText(result), L"\\??\\C:\\second");
    // The cast makes this a move. The source must be empty afterwards, since two objects holding
    // one heap string would both free it.
    NtPath moved = static_cast<NtPath&&>(result);
    EXPECT_TRUE(result.empty());
    EXPECT_EQ(toText(moved), L"\\??\\C:\\second");
}

// Reuses the table for its inputs alone: the expected text is the system's full path, and the
// rows' expectation kind and literal do not apply here.
TEST_F(PathTest, GetFullPathMatchesTheSystem)
{
    for (const NtCase& row : ntCases()) {
        SCOPED_TRACE(row.name + ": " + narrow(row.input));
        std::wstring expected;
        bool systemAnswers = systemFullPath(row.input, expected);
        PathBuffer out;
        TextSink sink = out.sink();
        QelStatus status = getFullPath(StringView(row.input.c_str()), sink);
        // Input for which the system reports nothing gives the unexpected-error status here, where
        // toNtPath answers not found.
        if (!systemAnswers) {
            EXPECT_EQ(status, QEL_E_UNEXPECTED);
            continue;
        }
        ASSERT_EQ(status, 0);
        // The wide comparison decides; the narrowed texts are only there for the failure message.
        EXPECT_TRUE(textOf(out) == expected) << narrow(textOf(out)) << " vs " << narrow(expected);
    }
}

TEST_F(PathTest, GetFullPathMayWriteIntoItsOwnInput)
{
    // The view passed in and the sink refer to the same buffer. The result has the current
    // directory in front and is longer than the nine units of input, so the text must not be
    // overwritten or moved while it is still being read.
    WideString path;
    ASSERT_EQ(path.assign(StringView(L"a\\..\\b\\.\\c")), 0);
    TextSink sink = path.sink();
    ASSERT_EQ(getFullPath(path.view(), sink), 0);
    std::wstring expected;
    // The expectation is taken from the already reduced "b\c", because path no longer holds the
    // original input at this point.
    ASSERT_TRUE(systemFullPath(L"b\\c", expected));
    EXPECT_TRUE(std::wstring(path.text(), path.length()) == expected);
}

TEST_F(PathTest, GetFullPathIntoAFixedBufferThatIsTooSmall)
{
    // The path has 21 units and the sink 8 with no way to grow, so the call has to report this and
    // not hand back a cut path.
    wchar_t small[8];
    FixedTextSink sink(small, 8);
    EXPECT_EQ(getFullPath(StringView(L"C:\\a\\much\\longer\\path"), sink),
              QEL_E_INSUFFICIENT_BUFFER);
}

TEST_F(PathTest, KeepingDeviceNamesGivesLongFormsForDeviceNamesOnly)
{
    ASSERT_EQ(initNativeRuntime(), 0);
    std::wstring full;
    ASSERT_TRUE(systemFullPath(L"x", full));
    // Dropping the "x" leaves the current directory with its final separator, ready to have a name
    // appended.
    std::wstring here = full.substr(0, full.size() - 1);

    struct Row
    {
        const char* name;
        std::wstring input;
        std::wstring expected;
    };
    // The first five rows come out with "\\?\" in front, which keeps the system from reading the
    // last element as a device. They are normalised before that: "C:\temp\x\..\aux" loses its
    // "x\.." because nothing resolves it after the prefix is on.
    const Row rows[] = {
        {"device name in a drive path", L"C:\\temp\\con", L"\\\\?\\C:\\temp\\con"},
        {"device name with extension", L"C:\\temp\\nul.txt", L"\\\\?\\C:\\temp\\nul.txt"},
        {"upper-case device name", L"C:\\temp\\COM1", L"\\\\?\\C:\\temp\\COM1"},
        {"relative device name", L"con", L"\\\\?\\" + here + L"con"},
        {"device name after dotdot", L"C:\\temp\\x\\..\\aux", L"\\\\?\\C:\\temp\\aux"},
        // The device itself is its own full path, not a share on a server ".".
        {"device path", L"\\\\.\\CON", L"\\\\.\\CON"},
        {"device path in lower case", L"\\\\.\\con", L"\\\\.\\con"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Checks the row itself: if the system did not see a device name here, the row would not
        // exercise the step it was written for.
        ASSERT_NE(nt::RtlIsDosDeviceName_U(row.input.c_str()), 0u);
        WideString out;
        TextSink sink = out.sink();
        ASSERT_EQ(getFullPathKeepingDeviceNames(StringView(row.input.c_str()), sink), 0);
        EXPECT_EQ(narrow(std::wstring(out.text(), out.length())), narrow(row.expected));
    }

    // No device name: the plain full path.
    const wchar_t* plain[] = {L"C:\\temp\\a.txt", L"C:\\temp\\..\\b", L"rel\\x", L"\\\\srv\\sh\\f"};
    for (const wchar_t* path : plain) {
        SCOPED_TRACE(narrow(path));
        // The opposite check: these paths must not count as device names, so the plain full path
        // is the right answer for them.
        ASSERT_EQ(nt::RtlIsDosDeviceName_U(path), 0u);
        std::wstring expected;
        ASSERT_TRUE(systemFullPath(path, expected));
        WideString out;
        TextSink sink = out.sink();
        ASSERT_EQ(getFullPathKeepingDeviceNames(StringView(path), sink), 0);
        EXPECT_TRUE(std::wstring(out.text(), out.length()) == expected);
    }
    finishNativeRuntime();
}

// One call with up to two input texts. Operations that take a single path leave second empty, and
// expected is ignored when status is a failure.
struct StringCase
{
    const char* name;
    const wchar_t* first;
    const wchar_t* second;
    const wchar_t* expected;
    QelStatus status = 0;
};

using PathOperation = QelStatus (*)(StringView, StringView, TextSink&);

// Runs every row twice, once into a fresh buffer and once into the buffer that holds the first
// input, and expects the same status and text from both.
void runStringCases(const StringCase* rows, size_t count, PathOperation operation)
{
    for (size_t i = 0; i < count; ++i) {
        const StringCase& row = rows[i];
        SCOPED_TRACE(row.name);
        WideString out;
        TextSink sink = out.sink();
        QelStatus status = operation(StringView(row.first), StringView(row.second), sink);
        EXPECT_EQ(status, row.status);
        if (row.status == 0) {
            EXPECT_EQ(narrow(std::wstring(out.text(), out.length())), narrow(row.expected));
        }

        // The output may be the buffer that holds the first input.
        WideString same;
        ASSERT_EQ(same.assign(StringView(row.first)), 0);
        TextSink sameSink = same.sink();
        // The view reads from the buffer the sink writes to, so an operation that writes before it
        // has finished reading its first input fails here though it passed above.
        EXPECT_EQ(operation(same.view(), StringView(row.second), sameSink), row.status);
        if (row.status == 0) {
            EXPECT_EQ(narrow(std::wstring(same.text(), same.length())), narrow(row.expected));
        }
    }
}

TEST(PathStrings, RootLength)
{
    struct Row
    {
        const wchar_t* path;
        size_t expected;
    };
    // A drive counts 2 units, or 3 with its separator. A share root covers server and share but
    // not the separator after them: "\\srv\share\dir" gives 2 + 3 + 1 + 5 = 11. "\\?\C:\x" is
    // measured by the same rule, with "?" and "C:" in those two places: 2 + 1 + 1 + 2 = 6.
    const Row rows[] = {
        {L"", 0},
        {L"a", 0},
        {L"a\\b", 0},
        {L"\\", 1},
        {L"/x", 1},
        {L"C:", 2},
        {L"C:x", 2},
        {L"C:\\", 3},
        {L"C:/x", 3},
        {L"\\\\", 2},
        {L"\\\\srv", 5},
        {L"\\\\srv\\", 6},
        {L"\\\\srv\\share", 11},
        {L"\\\\srv\\share\\dir", 11},
        {L"//srv/share/d", 11},
        {L"\\\\?\\C:\\x", 6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(narrow(row.path));
        EXPECT_EQ(rootLength(StringView(row.path)), row.expected);
    }
}

QelStatus pathRootOperation(StringView path, StringView, TextSink& out)
{
    // This and the next two adapters drop the unused second text so that one-path functions fit
    // the signature runStringCases calls.
    return pathRoot(path, out);
}
QelStatus parentOperation(StringView path, StringView, TextSink& out)
{
    return parentPath(path, out);
}
QelStatus driveRootOperation(StringView path, StringView, TextSink& out)
{
    return driveRootOf(path, out);
}

TEST(PathStrings, PathRoot)
{
    // The text matches what RootLength measures: a share root comes without a final separator, and
    // a relative path has an empty root and still succeeds.
    const StringCase rows[] = {
        {"drive path", L"C:\\a\\b", L"", L"C:\\"},
        {"drive relative", L"C:a", L"", L"C:"},
        {"unc path", L"\\\\srv\\share\\dir\\f", L"", L"\\\\srv\\share"},
        {"rooted", L"\\x\\y", L"", L"\\"},
        {"relative", L"x\\y", L"", L""},
    };
    runStringCases(rows, std::size(rows), &pathRootOperation);
}

TEST(PathStrings, ParentPath)
{
    // The work is purely textual. A final separator counts as the end of the path, so "C:\dir\"
    // gives "C:\dir" and not "C:\", while a drive root is its own parent. A run of separators goes
    // as one, and "C:file" yields an empty text, not "C:".
    const StringCase rows[] = {
        {"drive root stays", L"C:\\", L"", L"C:\\"},
        {"file on drive root", L"C:\\file", L"", L"C:\\"},
        {"trailing separator removed", L"C:\\dir\\", L"", L"C:\\dir"},
        {"nested", L"C:\\a\\b\\c.txt", L"", L"C:\\a\\b"},
        {"doubled separators skipped", L"C:\\a\\\\\\b", L"", L"C:\\a"},
        {"forward slashes", L"C:/a/b", L"", L"C:/a"},
        {"plain file", L"file", L"", L""},
        {"drive relative file", L"C:file", L"", L""},
        {"rooted file", L"\\file", L"", L"\\"},
        {"unc server", L"\\\\srv", L"", L"\\"},
        {"unc share", L"\\\\srv\\share", L"", L"\\\\srv"},
        {"relative", L"a\\b", L"", L"a"},
        {"empty", L"", L"", L""},
        {"long prefix", L"\\\\?\\C:\\x", L"", L"\\\\?\\C:\\"},
    };
    runStringCases(rows, std::size(rows), &parentOperation);
}

TEST(PathStrings, DriveRootOf)
{
    // A four-unit prefix of the long, NT or device kind is kept in front of the drive. The
    // separator is added even when the input has none after the colon, so "d:x" gives "d:\" with
    // the letter's case unchanged. Anything without a letter and colon in that place is refused.
    const StringCase rows[] = {
        {"drive path", L"C:\\x\\y", L"", L"C:\\"},
        {"drive relative", L"d:x", L"", L"d:\\"},
        {"bare drive", L"e:", L"", L"e:\\"},
        {"long prefix", L"\\\\?\\C:\\x", L"", L"\\\\?\\C:\\"},
        {"nt prefix", L"\\??\\Z:\\x", L"", L"\\??\\Z:\\"},
        {"device prefix", L"\\\\.\\C:\\x", L"", L"\\\\.\\C:\\"},
        {"unc", L"\\\\srv\\share", L"", L"", QEL_E_INVALID_DATA},
        {"relative", L"x", L"", L"", QEL_E_INVALID_DATA},
        {"digit drive", L"1:\\x", L"", L"", QEL_E_INVALID_DATA},
        {"long prefix unc", L"\\\\?\\UNC\\srv", L"", L"", QEL_E_INVALID_DATA},
        {"empty", L"", L"", L"", QEL_E_INVALID_DATA},
    };
    runStringCases(rows, std::size(rows), &driveRootOperation);
}

TEST(PathStrings, DriveRootOfEmptiesTheOutputOnFailure)
{
    WideString out;
    // The buffer starts with text so that the check below can tell an emptied output from one that
    // was never touched. A caller that overlooks the status must not find the old path there.
    ASSERT_EQ(out.assign(StringView(L"previous")), 0);
    TextSink sink = out.sink();
    EXPECT_EQ(driveRootOf(StringView(L"\\\\srv\\share"), sink), QEL_E_INVALID_DATA);
    EXPECT_EQ(out.length(), 0u);
}

TEST(PathStrings, JoinPath)
{
    // An absolute second path replaces the base, and a bare "D:" counts as absolute while "D:x" is
    // simply appended. A rooted one keeps only the base's drive; if the base has no drive, it
    // stands alone. Dots are left for a later step to resolve.
    const StringCase rows[] = {
        {"simple", L"C:\\a", L"b", L"C:\\a\\b"},
        {"base ends with separator", L"C:\\a\\", L"b", L"C:\\a\\b"},
        {"base ends with forward slash", L"C:/a/", L"b", L"C:/a/b"},
        {"empty relative", L"C:\\a", L"", L"C:\\a"},
        {"empty base", L"", L"b\\c", L"b\\c"},
        {"absolute relative", L"C:\\a", L"D:\\x", L"D:\\x"},
        {"bare drive relative is absolute", L"C:\\a", L"D:", L"D:"},
        {"unc relative", L"C:\\a", L"\\\\srv\\s", L"\\\\srv\\s"},
        {"drive relative is not absolute", L"C:\\a", L"D:x", L"C:\\a\\D:x"},
        {"rooted keeps the drive", L"C:\\a\\b", L"\\x", L"C:\\x"},
        {"rooted on bare drive", L"C:", L"\\x", L"C:\\x"},
        {"rooted separator only", L"C:\\a", L"\\", L"C:\\"},
        {"rooted on unc base", L"\\\\srv\\share\\a", L"\\x", L"\\x"},
        {"rooted on relative base", L"a\\b", L"\\x", L"\\x"},
        {"dots are not interpreted", L"C:\\a", L"..\\b", L"C:\\a\\..\\b"},
        {"relative on relative", L"a", L"b", L"a\\b"},
    };
    runStringCases(rows, std::size(rows), &joinPath);
}

TEST(PathStrings, AppendPath)
{
    // An element ending in a dot, or a last element ending in a space, would be stripped by the
    // system, so the result gets the "\\?\" form; "." and ".." do not count. That form is not
    // resolved against a current directory, so a base that is not absolute fails. On a base
    // already in long form the function resolves dots itself, because the system no longer would.
    const StringCase rows[] = {
        {"plain name", L"C:\\d", L"name", L"C:\\d\\name"},
        {"trailing dot protected", L"C:\\d", L"name.", L"\\\\?\\C:\\d\\name."},
        {"trailing space protected", L"C:\\d\\", L"x\\a ", L"\\\\?\\C:\\d\\x\\a "},
        {"dot in middle element protected", L"C:\\d", L"a.\\b", L"\\\\?\\C:\\d\\a.\\b"},
        {"space in middle element not protected", L"C:\\d", L"a \\b", L"C:\\d\\a \\b"},
        {"dot element not protected", L"C:\\d", L".\\b", L"C:\\d\\.\\b"},
        {"dotdot element not protected", L"C:\\d", L"x\\..", L"C:\\d\\x\\.."},
        {"three dots protected", L"C:\\d", L"...", L"\\\\?\\C:\\d\\..."},
        {"unc base protected", L"\\\\srv\\sh", L"a.", L"\\\\?\\UNC\\srv\\sh\\a."},
        {"unc base with separator", L"\\\\srv\\sh\\", L"a ", L"\\\\?\\UNC\\srv\\sh\\a "},
        {"relative base protected", L"rel", L"a.", L"", QEL_E_INVALID_ARGUMENT},
        {"drive relative base protected", L"C:rel", L"a.", L"", QEL_E_INVALID_ARGUMENT},
        {"relative base plain", L"rel", L"a", L"rel\\a"},
        {"long base dot", L"\\\\?\\C:\\d", L".", L"\\\\?\\C:\\d"},
        {"long base dotdot", L"\\\\?\\C:\\d\\e", L"..", L"\\\\?\\C:\\d"},
        {"long base name", L"\\\\?\\C:\\d", L"n.", L"\\\\?\\C:\\d\\n."},
        // Separators in the long form are backslashes.
        {"forward-slash base protected", L"C:/d", L"a.", L"\\\\?\\C:\\d\\a."},
        {"forward-slash base ending in one", L"C:/d/", L"a.", L"\\\\?\\C:\\d\\a."},
        {"forward slash in the relative part", L"C:\\d", L"x/a.", L"\\\\?\\C:\\d\\x\\a."},
        {"forward-slash unc base", L"//srv/sh", L"a.", L"\\\\?\\UNC\\srv\\sh\\a."},
        {"long base with a forward-slash name", L"\\\\?\\C:\\d", L"x/n.", L"\\\\?\\C:\\d\\x\\n."},
        {"long forward-slash base dotdot", L"\\\\?\\C:/d/e", L"..", L"\\\\?\\C:\\d"},
        {"unprotected forward slash kept", L"C:/d", L"a", L"C:/d\\a"},
    };
    runStringCases(rows, std::size(rows), &appendPath);

    // The long form names the file itself.
    WideString out;
    // Carries the protected path through toNtPath: the final dot must still be there, whereas the
    // plain spelling "C:\d\a." would lose it in conversion.
    TextSink sink = out.sink();
    ASSERT_EQ(appendPath(StringView(L"C:/d"), StringView(L"a."), sink), 0);
    NtPath nt;
    ASSERT_EQ(toNtPath(out.view(), nt), 0);
    EXPECT_EQ(narrow(toText(nt)), "\\??\\C:\\d\\a.");
}

TEST(PathStrings, ShortResultsStayInPlace)
{
    PathBuffer buffer;
    TextSink sink = buffer.sink();
    // 250 units of base, a separator and the nine of "name12345" make exactly 260, the most that
    // still stays in the inline area.
    std::wstring base = longPath(L"C:\\", 250);
    ASSERT_EQ(joinPath(StringView(base.c_str()), StringView(L"name12345"), sink), 0);
    EXPECT_EQ(buffer.length(), 260u);
    EXPECT_TRUE(buffer.usesInlineArea());
    // One unit more, into the same buffer, has to move the text out of the inline area and still
    // give the full length.
    ASSERT_EQ(joinPath(StringView(base.c_str()), StringView(L"name123456"), sink), 0);
    EXPECT_EQ(buffer.length(), 261u);
    EXPECT_FALSE(buffer.usesInlineArea());
}

} // namespace
} // namespace qel
