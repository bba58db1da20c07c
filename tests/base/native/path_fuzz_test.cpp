// Seeded, bounded fuzzing of the path converters with hostile input. Every input is placed so
// that it ends where an inaccessible page begins, as a terminated text and as a counted view; the
// system's own converters are the oracles where they apply, the heap is validated after every
// case, and a watchdog ends a case that hangs. DISABLED_ by default; see the README for the
// command. QEL_FUZZ_SEED and QEL_FUZZ_CASES choose the run.

#include "base/native/path.h"
#include "base/native/win32_path.h"
#include "nt/nt_path.h"
#include "nt/nt_rtl.h"
#include "support/hostile_input.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qel {
namespace {

// A counted NT string keeps its size in bytes in 16 bits. 32766 units take 65532 bytes, or 65534
// with the terminator; one unit more would need 65536 and no longer fit.
constexpr size_t kMaxNtUnits = 0x7FFE;

// Fragments that path parsing treats specially: prefixes, drives, share roots, dot elements,
// trailing dots and spaces, reserved device names and characters a file name may not hold. Joined
// at random they form nearly valid paths far more often than random units would.
const wchar_t* const kTokens[] = {
    L"\\",         L"/",    L"\\\\",     L"C:",        L"c:",
    L"Z:",         L"Q:",   L"\\\\?\\",  L"\\\\.\\",   L"\\??\\",
    L"\\Device\\", L"UNC",  L"UNC\\",    L"srv",       L"share",
    L".",          L"..",   L"...",      L" ",         L"  ",
    L". ",         L" .",   L"con",      L"CON",       L"nul",
    L"aux.txt",    L"com1", L"lpt9.log", L"CONIN$",    L"a",
    L"bc",         L"x.",   L"y ",       L"\u00e4",    L"\u4e2d",
    L":",          L"*",    L"?",        L"\"",        L"<",
    L"|",          L";",    L"$",        L"Volume{0}", L"\\Device\\Mup\\",
    L"windows",
};

// Joins 1 to 12 pieces; out of ten draws one gives a random unit, one a long run of a letter, one
// a separator and seven a token. Each decision comes from the given generator, so adding, removing
// or reordering a draw changes all later cases of a seed. The result holds no NUL, since the
// random unit starts at 1.
std::wstring randomPath(test::FuzzRandom& random)
{
    std::wstring path;
    size_t pieces = 1 + random.below(12);
    for (size_t i = 0; i < pieces; ++i) {
        switch (random.below(10)) {
        case 0:
            path += static_cast<wchar_t>(1 + random.below(0xFFFF));
            break;
        case 1:
            path.append(100 + random.below(300), static_cast<wchar_t>(L'a' + random.below(3)));
            break;
        case 2:
            path += random.oneIn(2) ? L'\\' : L'/';
            break;
        default:
            path += kTokens[random.below(static_cast<uint32_t>(std::size(kTokens)))];
            break;
        }
    }
    // Now and then a path around the limits of a counted string.
    if (random.oneIn(150)) {
        // The targets bracket both limits: 32700 to 32819 units lie around the 32766 of an NT
        // name, and 65500 to 65579 around the largest 16-bit number.
        size_t target = random.oneIn(2) ? 32700 + random.below(120) : 65500 + random.below(80);
        // The size is read again after the separator was added, so the last run stops exactly at
        // the target; one unit short of it, only the separator is added and the run is empty.
        while (path.size() < target) {
            path += L'\\';
            path.append(std::min<size_t>(200, target - path.size()), L'p');
        }
    }
    // Added after the padding, so it can push a path two units past its target. It ends in a
    // space, which Windows strips from an ordinary path.
    if (random.oneIn(60))
        path += L"\xFFFF ";
    return path;
}

// Makes any input printable on one line: plain ASCII stays, a backslash is doubled and everything
// else, NUL included, becomes a four-digit code. It stops once 400 characters are reached, so with
// at most six per unit the body ends by 405, and the added unit count still fits into g_caseText.
std::string escaped(const std::wstring& text)
{
    std::string out;
    char unit[16];
    for (size_t i = 0; i < text.size() && out.size() < 400; ++i) {
        wchar_t c = text[i];
        if (c >= 0x20 && c < 0x7F && c != L'\\') {
            out += static_cast<char>(c);
        } else if (c == L'\\') {
            out += "\\\\";
        } else {
            std::snprintf(unit, sizeof(unit), "\\x%04X", static_cast<unsigned>(c));
            out += unit;
        }
    }
    if (out.size() >= 400)
        out += "...(" + std::to_string(text.size()) + " units)";
    return out;
}

constexpr DWORD kCaseLimitMs = 30000;
// A plain static array, so that the fault handler can read it without touching the heap, which may
// be damaged by then.
char g_caseText[512];

// A fault names the case that caused it before the process ends.
LONG WINAPI reportFault(EXCEPTION_POINTERS* info)
{
    // A vectored handler sees every exception first, even those a later handler deals with, so
    // only access violations are reported.
    if (info->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
        std::fprintf(stderr, "fault at %p in case %s\n", info->ExceptionRecord->ExceptionAddress,
                     g_caseText);
        std::fflush(stderr);
    }
    // The handler only reports; the exception goes on to whoever would have handled it.
    return EXCEPTION_CONTINUE_SEARCH;
}

// Returns false when the system refuses the path. A result whose length wrapped comes back as true
// with the text "<wrapped>", which can't be a real answer because NT paths start with a backslash.
// The input is read up to its first NUL.
bool systemNtPath(const std::wstring& path, std::wstring& out)
{
    nt::UnicodeString result = {};
    if (!nt::RtlDosPathNameToNtPathName_U(path.c_str(), &result, nullptr, nullptr))
        return false;
    // The system's own length wraps beyond 0xFFFF bytes: no oracle then.
    bool whole = result.Length + 2 <= result.MaximumLength && result.Buffer[result.Length / 2] == 0;
    // The text is copied and the check above made before the free, because the system allocated
    // the buffer.
    out.assign(result.Buffer, result.Length / 2);
    nt::RtlFreeUnicodeString(&result);
    if (!whole)
        out = L"<wrapped>";
    return true;
}

// The static buffer is shared between calls and its content copied out at once, so this must stay
// on one thread. Its 70000 units exceed the longest path that a 16-bit byte count can describe.
bool systemFullPath(const std::wstring& path, std::wstring& out)
{
    static std::vector<wchar_t> buffer(70000);
    ULONG bytes = nt::RtlGetFullPathName_U(
        path.c_str(), static_cast<ULONG>(buffer.size() * sizeof(wchar_t)), buffer.data(), nullptr);
    // The call counts in bytes. Less than one unit means failure, and a value as large as the
    // buffer means that the text did not fit and this is the size needed.
    if (bytes < 2 || bytes >= buffer.size() * sizeof(wchar_t))
        return false;
    out.assign(buffer.data(), bytes / 2);
    return true;
}

// Copies by length rather than up to a NUL, so a NUL inside a result would show up as a
// difference.
std::wstring textOfNt(const NtPath& path)
{
    StringView view = path.view();
    return std::wstring(view.data(), view.length());
}

bool isSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// The first two units may be either separator but the fourth must be a backslash: "//?\x" counts
// as a device form, "//?/x" does not.
bool isDeviceForm(const std::wstring& p)
{
    return p.size() >= 4 && isSeparator(p[0]) && isSeparator(p[1]) && p[3] == L'\\' &&
           (p[2] == L'?' || p[2] == L'.');
}

// How many cases each oracle decided, printed at the end so that a run shows what it covered.
struct Coverage
{
    // The first, third and fourth counters divide the toNtPath cases among them. The device-name
    // counter overlaps them, and the kernel32 counter is a part of the full paths compared.
    size_t ntCompared = 0;
    size_t ntDeviceNames = 0;
    size_t ntNoOracle = 0;
    size_t ntRefused = 0;
    size_t fullCompared = 0;
    size_t fullKernel32 = 0;
} g_coverage;

bool startsWith(const std::wstring& p, const wchar_t* prefix)
{
    // Searching backwards from position 0 can match only at the start, so a long path is not
    // scanned.
    return p.rfind(prefix, 0) == 0;
}

// Gives each test a new, empty current directory, since relative inputs are resolved against it by
// both the converters and the system. The current directory belongs to the process, so it is
// restored afterwards.
class PathFuzz : public testing::Test
{
protected:
    void SetUp() override
    {
        wchar_t temp[MAX_PATH];
        ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        wchar_t saved[MAX_PATH * 4];
        m_saved.assign(saved, GetCurrentDirectoryW(MAX_PATH * 4, saved));
        // The process id and the tick count keep runs from meeting in the same directory; creation
        // below fails if the name exists.
        m_directory = std::wstring(temp) + L"qelfuzz-" + std::to_wstring(GetCurrentProcessId()) +
                      L"-" + std::to_wstring(GetTickCount64());
        ASSERT_TRUE(CreateDirectoryW(m_directory.c_str(), nullptr));
        ASSERT_TRUE(SetCurrentDirectoryW(m_directory.c_str()));
        // The 1 puts the handler at the front of the chain, so the case is named before another
        // handler can end the process.
        m_handler = AddVectoredExceptionHandler(1, reportFault);
    }
    void TearDown() override
    {
        RemoveVectoredExceptionHandler(m_handler);
        // The current directory must be left before it is removed, because the process keeps it
        // open and the removal would fail.
        SetCurrentDirectoryW(m_saved.c_str());
        RemoveDirectoryW(m_directory.c_str());
    }

    // The case text has to be complete before a converter runs, because the fault handler and the
    // watchdog both report from it.
    void begin(const char* operation, const std::wstring& input)
    {
        std::snprintf(g_caseText, sizeof(g_caseText), "%s(%s)", operation, escaped(input).c_str());
        m_watchdog.begin(g_caseText);
    }
    void end()
    {
        // The watchdog stops first, so that validating the heaps does not count against the case.
        m_watchdog.end();
        // A failed assertion here leaves only end(); the caller carries on with its checks and the
        // fuzz loop stops after the case.
        ASSERT_TRUE(test::heapsValid()) << g_caseText;
    }

    void checkToNtPath(const std::wstring& input);
    void checkFullPaths(const std::wstring& input);
    void checkStringOperations(const std::wstring& base, const std::wstring& relative);
    void checkToWin32Path(const std::wstring& input);

    std::wstring m_saved;
    std::wstring m_directory;
    test::CaseWatchdog m_watchdog{kCaseLimitMs};
    void* m_handler = nullptr;
};

// What toNtPath must give for a terminated input, from the system; false when the system
// offers no answer to compare with (the device-name case, a wrapped result, the limits).
bool expectedNtPath(const std::wstring& input, QelStatus& status, std::wstring& text)
{
    size_t n = input.size();
    status = 0;
    // Length is judged first, so an overlong input is refused for its length whatever its prefix
    // is.
    if (n > kMaxNtUnits) {
        status = QEL_E_BAD_LENGTH;
        return true;
    }
    // A path already in NT form is expected back unchanged. A bare prefix of exactly 4 or 8 units
    // is not treated as such and goes to the system below.
    if ((n > 4 && startsWith(input, L"\\??\\")) || (n > 8 && startsWith(input, L"\\Device\\"))) {
        text = input;
        return true;
    }
    std::wstring form = input;
    // True for a single leading separator, as in "\x" or "/x" or "\" alone; two of them start a
    // share or device path instead.
    bool rooted = n >= 1 && isSeparator(input[0]) && (n == 1 || !isSeparator(input[1]));
    bool drive = n >= 3 && input[1] == L':' && isSeparator(input[2]);
    if (rooted) {
        wchar_t current[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, current);
        // Puts the current drive in front: "\x" on drive C: becomes "C:\\x", and the doubled
        // separator vanishes when the system normalises it.
        form = std::wstring(current, 2) + L"\\" + input;
    }
    // Only a share path of 260 units or more that starts with two backslashes takes the long form;
    // a shorter one, or one written with slashes, goes to the system as it is.
    bool longUnc =
        !rooted && n >= 260 && input[0] == L'\\' && input[1] == L'\\' && !isDeviceForm(input);
    // Checked again because a rooted path has grown by three units: an input of 32764 passed the
    // first check but is 32767 here.
    if (form.size() > kMaxNtUnits) {
        status = QEL_E_BAD_LENGTH;
        return true;
    }
    if (rooted || drive || longUnc) {
        std::wstring full;
        if (!systemFullPath(form, full))
            return false;
        // A device form that the input did not have means that the system replaced a reserved
        // name, as when "C:\dir\con" gives "\\.\con".
        if (isDeviceForm(full) && !isDeviceForm(form)) {
            // The system turns a reserved device name into the device; the long form keeps it
            // after the directory's full path, with the name normalised on its own as the last
            // element of any directory.
            size_t separator = form.find_last_of(L"\\/") + 1;
            std::wstring directory;
            if (!systemFullPath(form.substr(0, separator), directory) || directory.size() < 3)
                return false;
            if (directory.back() != L'\\')
                directory += L'\\';
            std::wstring name;
            // "\\?\C:\" is seven units long, so a result of seven or fewer has no name left. For
            // "C:\dir\con" the directory is "C:\dir\" and the name "con", which together give
            // "\\?\C:\dir\con".
            if (!systemFullPath(L"\\\\?\\C:\\" + form.substr(separator), name) || name.size() <= 7)
                return false;
            // For a share the two leading backslashes are dropped, so "\\srv\share\" continues as
            // "\\?\UNC\srv\share\".
            full = (longUnc ? L"\\\\?\\UNC\\" + directory.substr(2) : L"\\\\?\\" + directory) +
                   name.substr(7);
            if (full.size() > kMaxNtUnits) {
                status = QEL_E_BAD_LENGTH;
                return true;
            }
            ++g_coverage.ntDeviceNames;
            if (!systemNtPath(full, text)) {
                status = QEL_E_PATH_NOT_FOUND;
                return true;
            }
            return text != L"<wrapped>";
        }
        // The prefix adds four units to a drive path. For a share, eight units replace the two
        // backslashes, which adds six. A full drive path of 32763 units would thus reach 32767 and
        // is refused.
        if (full.size() + (longUnc ? 6 : 4) > kMaxNtUnits) {
            status = QEL_E_BAD_LENGTH;
            return true;
        }
    }
    if (!systemNtPath(form, text)) {
        status = QEL_E_PATH_NOT_FOUND;
        return true;
    }
    return text != L"<wrapped>";
}

// Converts the same input twice, as terminated text and as a counted view, and expects both to
// agree unless the input holds a NUL. The terminated result is then compared with the system's
// answer.
void PathFuzz::checkToNtPath(const std::wstring& input)
{
    test::GuardedBytes terminatedRoom((input.size() + 1) * sizeof(wchar_t));
    const wchar_t* terminated = terminatedRoom.placeUnits(input.c_str(), input.size() + 1);
    // This copy has no terminator, so a converter that looks for one past the given length hits
    // the inaccessible page at once.
    test::GuardedBytes countedRoom(input.size() * sizeof(wchar_t));
    const wchar_t* counted = countedRoom.placeUnits(input.data(), input.size());
    ASSERT_TRUE(terminated != nullptr && counted != nullptr);

    begin("toNtPath", input);
    NtPath fromText;
    QelStatus status = toNtPath(StringView(terminated), fromText);
    NtPath fromView;
    QelStatus viewStatus =
        toNtPath(StringView(counted, static_cast<int64_t>(input.size())), fromView);
    end();

    // Without a NUL, find() gives npos and the prefix is the whole input. With one, the prefix is
    // what the terminated form can convey.
    std::wstring prefix = input.substr(0, input.find(L'\0'));
    if (prefix.size() == input.size()) {
        EXPECT_EQ(viewStatus, status) << g_caseText;
        if (status == 0 && viewStatus == 0) {
            EXPECT_TRUE(textOfNt(fromView) == textOfNt(fromText)) << g_caseText;
        }
    } else {
        // A counted view keeps a NUL in its middle, which no name may contain. The length limit is
        // tested before that, so an overlong input reports its length instead.
        EXPECT_EQ(viewStatus, input.size() > kMaxNtUnits ? QEL_E_BAD_LENGTH : QEL_E_INVALID_NAME)
            << g_caseText;
    }
    if (status == 0) {
        const nt::UnicodeString* name = fromText.get();
        // The length leaves out the terminator, yet one must follow, because callers may pass the
        // buffer on as plain text.
        EXPECT_EQ(name->Buffer[name->Length / 2], L'\0') << g_caseText;
        EXPECT_LE(name->Length / 2u, kMaxNtUnits) << g_caseText;
    }

    QelStatus expectedStatus = 0;
    std::wstring expected;
    if (!expectedNtPath(prefix, expectedStatus, expected)) {
        ++g_coverage.ntNoOracle;
        return;
    }
    // Counted before the exception below is considered, so a long path skipped there still appears
    // among the refused.
    ++(expectedStatus < 0 ? g_coverage.ntRefused : g_coverage.ntCompared);
    // The system refuses some long paths that still fit a counted string; the long form does not.
    if (expectedStatus == QEL_E_PATH_NOT_FOUND && status == 0 && prefix.size() > 32000)
        return;
    EXPECT_EQ(status, expectedStatus) << g_caseText;
    if (status == 0 && expectedStatus == 0) {
        // Compared as a truth value so that a mismatch prints the shortened, escaped texts instead
        // of up to 32766 raw units.
        EXPECT_TRUE(textOfNt(fromText) == expected)
            << g_caseText << "\n ours:   " << escaped(textOfNt(fromText))
            << "\n system: " << escaped(expected);
    }
}

// Runs both full-path functions on one counted view. The plain one must match the system; the one
// that keeps device names may differ from it only where the system sees a device name.
void PathFuzz::checkFullPaths(const std::wstring& input)
{
    std::wstring prefix = input.substr(0, input.find(L'\0'));
    test::GuardedBytes countedRoom(input.size() * sizeof(wchar_t));
    const wchar_t* counted = countedRoom.placeUnits(input.data(), input.size());
    ASSERT_NE(counted, nullptr);
    StringView view(counted, static_cast<int64_t>(input.size()));

    begin("getFullPath", input);
    WideString full;
    TextSink fullSink = full.sink();
    QelStatus status = getFullPath(view, fullSink);
    WideString keeping;
    TextSink keepingSink = keeping.sink();
    QelStatus keepingStatus = getFullPathKeepingDeviceNames(view, keepingSink);
    end();

    if (prefix.size() != input.size()) {
        // Here a NUL is refused as an invalid name at any length, unlike in toNtPath, where the
        // length limit comes first.
        EXPECT_EQ(status, QEL_E_INVALID_NAME) << g_caseText;
        EXPECT_EQ(keepingStatus, QEL_E_INVALID_NAME) << g_caseText;
        return;
    }
    std::wstring expected;
    if (!systemFullPath(input, expected)) {
        // When the system gives no answer any failure will do, since there is no particular status
        // to compare with.
        EXPECT_LT(status, 0) << g_caseText;
        return;
    }
    ASSERT_EQ(status, 0) << g_caseText;
    ++g_coverage.fullCompared;
    // kernel32's answer, where it gives one, is the same.
    static std::vector<wchar_t> kernel32(70000);
    DWORD units = GetFullPathNameW(input.c_str(), static_cast<DWORD>(kernel32.size()),
                                   kernel32.data(), nullptr);
    // Zero means failure and a value as large as the buffer means the size needed; only a smaller
    // one is the length of a result.
    if (units != 0 && units < kernel32.size()) {
        ++g_coverage.fullKernel32;
        EXPECT_TRUE(std::wstring(full.text(), full.length()) ==
                    std::wstring(kernel32.data(), units))
            << g_caseText << "\n kernel32: " << escaped(std::wstring(kernel32.data(), units));
    }
    EXPECT_TRUE(std::wstring(full.text(), full.length()) == expected)
        << g_caseText << "\n ours:   " << escaped(std::wstring(full.text(), full.length()))
        << "\n system: " << escaped(expected);
    if (nt::RtlIsDosDeviceName_U(input.c_str()) == 0) {
        EXPECT_EQ(keepingStatus, 0) << g_caseText;
        // Without a device name there is nothing to keep, so both functions must give the same
        // text.
        EXPECT_TRUE(std::wstring(keeping.text(), keeping.length()) == expected) << g_caseText;
    } else if (keepingStatus == 0) {
        std::wstring kept(keeping.text(), keeping.length());
        // With a device name, success must give a long or a device form, for in a plain path the
        // name would turn into the device again. A failure is accepted.
        EXPECT_TRUE(startsWith(kept, L"\\\\?\\") || startsWith(kept, L"\\\\.\\"))
            << g_caseText << " gave " << escaped(kept);
    }
}

// The reference results of the string operations, from their documented rules.
bool absoluteForJoin(const std::wstring& p)
{
    size_t n = p.size();
    // "C:", "C:\x" and "\\x" count as absolute; "C:x" does not, because it depends on the current
    // directory of that drive.
    return (n == 2 && p[1] == L':') || (n > 2 && p[1] == L':' && isSeparator(p[2])) ||
           (n >= 2 && isSeparator(p[0]) && isSeparator(p[1]));
}

// Checks the operations that work on text alone. Most results are compared with simple rules
// worked out here from the two inputs, not with the system, and appendPath runs a second time into
// a small fixed array.
void PathFuzz::checkStringOperations(const std::wstring& base, const std::wstring& relative)
{
    StringView b(base.c_str(), static_cast<int64_t>(base.size()));
    StringView r(relative.c_str(), static_cast<int64_t>(relative.size()));

    begin("joinPath/appendPath", base + L" | " + relative);
    WideString joined;
    TextSink joinedSink = joined.sink();
    QelStatus joinStatus = joinPath(b, r, joinedSink);
    WideString appended;
    TextSink appendedSink = appended.sink();
    QelStatus appendStatus = appendPath(b, r, appendedSink);
    WideString parent;
    TextSink parentSink = parent.sink();
    QelStatus parentStatus = parentPath(b, parentSink);
    WideString root;
    TextSink rootSink = root.sink();
    QelStatus rootStatus = pathRoot(b, rootSink);
    size_t rootUnits = rootLength(b);
    WideString drive;
    TextSink driveSink = drive.sink();
    QelStatus driveStatus = driveRootOf(b, driveSink);

    // The same into a caller's array that ends where an inaccessible page begins.
    size_t capacity = 1 + base.size() / 2;
    // The array holds about half the base, so that both outcomes occur: a base of 10 units gives
    // room for 6, terminator included.
    test::GuardedBytes room(capacity * sizeof(wchar_t));
    std::wstring hashes(capacity, L'#');
    wchar_t* array = room.placeUnits(hashes.data(), capacity);
    ASSERT_NE(array, nullptr);
    FixedTextSink fixed(array, capacity);
    QelStatus fixedStatus = appendPath(b, r, fixed);
    end();

    ASSERT_EQ(joinStatus, 0) << g_caseText;
    std::wstring j(joined.text(), joined.length());
    if (relative.empty()) {
        EXPECT_TRUE(j == base) << g_caseText;
    } else if (base.empty() || absoluteForJoin(relative)) {
        EXPECT_TRUE(j == relative) << g_caseText;
    } else if (!isSeparator(relative[0]) || (relative.size() > 1 && isSeparator(relative[1]))) {
        // A separator is added only where the base doesn't end in one: both "C:\a" and "C:\a\"
        // joined with "b" give "C:\a\b".
        std::wstring sep = isSeparator(base.back()) ? L"" : L"\\";
        EXPECT_TRUE(j == base + sep + relative) << g_caseText;
    } else {
        // A second path with one leading separator starts at a root, so only the end of the result
        // is fixed here, whatever is put before it.
        EXPECT_TRUE(j.size() >= relative.size() &&
                    j.compare(j.size() - relative.size(), relative.size(), relative) == 0)
            << g_caseText;
    }

    if (appendStatus == 0) {
        std::wstring a(appended.text(), appended.length());
        // A long form made here (not a caller's absolute path passed through) has backslashes.
        if (startsWith(a, L"\\\\?\\") && !absoluteForJoin(relative)) {
            EXPECT_EQ(a.find(L'/'), std::wstring::npos) << g_caseText << " gave " << escaped(a);
        }
        if (fixedStatus == 0) {
            EXPECT_TRUE(std::wstring(fixed.data, fixed.length) == a) << g_caseText;
        } else {
            EXPECT_EQ(fixedStatus, QEL_E_INSUFFICIENT_BUFFER) << g_caseText;
            // The terminator needs a unit too: with a capacity of 6, a text of 5 fits and one of 6
            // must be refused.
            EXPECT_GE(a.size(), capacity) << g_caseText;
        }
    } else {
        EXPECT_EQ(appendStatus, QEL_E_INVALID_ARGUMENT) << g_caseText;
    }

    ASSERT_EQ(parentStatus, 0) << g_caseText;
    std::wstring p(parent.text(), parent.length());
    // The parent is cut from the front of the base and never rewritten; the single backslash is
    // the one exception. An empty parent passes as an empty prefix.
    EXPECT_TRUE(base.compare(0, p.size(), p) == 0 || p == L"\\") << g_caseText;
    ASSERT_EQ(rootStatus, 0) << g_caseText;
    // The root length may be as much as 2 even for a shorter base, so the comparison below limits
    // it to the text that exists.
    EXPECT_LE(rootUnits, std::max<size_t>(base.size(), 2)) << g_caseText;
    EXPECT_TRUE(std::wstring(root.text(), root.length()) ==
                base.substr(0, std::min(rootUnits, base.size())))
        << g_caseText;
    if (driveStatus == 0) {
        std::wstring d(drive.text(), drive.length());
        // The closing backslash may have been added, as when "C:" gives "C:\", so the last unit is
        // left out of the comparison with the base.
        EXPECT_TRUE(d.size() >= 3 && d.back() == L'\\' &&
                    base.compare(0, d.size() - 1, d, 0, d.size() - 1) == 0)
            << g_caseText;
    } else {
        EXPECT_EQ(driveStatus, QEL_E_INVALID_DATA) << g_caseText;
        // A failure must leave no partial text in the sink.
        EXPECT_EQ(drive.length(), 0u) << g_caseText;
    }
}

// There is no oracle for this direction. The case passes if the call returns in time, stays inside
// its input, leaves the heaps intact and does not report success with an empty path.
void PathFuzz::checkToWin32Path(const std::wstring& input)
{
    // Link resolution tries every prefix of an NT path: keep the inputs short.
    std::wstring shortInput = input.substr(0, 600);
    test::GuardedBytes countedRoom(shortInput.size() * sizeof(wchar_t));
    const wchar_t* counted = countedRoom.placeUnits(shortInput.data(), shortInput.size());
    ASSERT_NE(counted, nullptr);
    begin("toWin32Path", shortInput);
    WideString out;
    TextSink sink = out.sink();
    QelStatus status =
        toWin32Path(StringView(counted, static_cast<int64_t>(shortInput.size())), sink);
    end();
    if (status == 0) {
        EXPECT_NE(out.length(), 0u) << g_caseText;
    }
}

class ConverterFuzz : public PathFuzz
{
protected:
    void fuzzConverters(test::FuzzRun& run);
};

// Sends each generated input through all four checks and stops at the first failing case, whose
// description is printed. The coverage summary is printed in either case, which shows whether the
// oracles had anything to decide.
void ConverterFuzz::fuzzConverters(test::FuzzRun& run)
{
    ASSERT_TRUE(run.ready());
    // The counters are global and shared by both tests, so each run starts them afresh.
    g_coverage = {};
    test::FuzzRandom random(run.seed());
    for (uint32_t i = 0; i < run.cases() && !HasFatalFailure(); ++i) {
        std::wstring input = randomPath(random);
        if (random.oneIn(20))
            input.insert(random.below(static_cast<uint32_t>(input.size() + 1)), 1, L'\0');
        // This check comes first and also sees the inputs that had a NUL put in, at any place from
        // the front to the very end, in about one case out of twenty.
        checkToNtPath(input);
        checkFullPaths(input);
        // The second path is cut to 300 units, while the base keeps its full length.
        checkStringOperations(input, randomPath(random).substr(0, 300));
        checkToWin32Path(input);
        if (testing::Test::HasFailure()) {
            std::printf("path fuzz: first failure at %s\n", run.describe(i));
            break;
        }
    }
    std::printf(
        "path fuzz: toNtPath compared %zu (device names kept %zu), refused as the system "
        "refuses %zu, without an oracle %zu; full paths compared %zu (with kernel32's %zu)\n",
        g_coverage.ntCompared, g_coverage.ntDeviceNames, g_coverage.ntRefused,
        g_coverage.ntNoOracle, g_coverage.fullCompared, g_coverage.fullKernel32);
}

TEST_F(ConverterFuzz, ConvertersAgainstTheSystemShortPass)
{
    // A fixed seed and 500 cases make this pass the same on each run and short enough to stay
    // enabled.
    test::FuzzRun run = test::FuzzRun::fixed(1, 500);
    fuzzConverters(run);
}

TEST_F(ConverterFuzz, DISABLED_ConvertersAgainstTheSystem)
{
    // Seed 1 and 20000 cases apply unless the environment chooses others.
    test::FuzzRun run = test::FuzzRun::fromEnvironment(1, 20000);
    fuzzConverters(run);
}

} // namespace
} // namespace qel
