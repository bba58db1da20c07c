// A stand-in of the dashboard host: loads the plug-in as the dashboard does and shows, as it
// changes, what the dashboard holds for "VPN", with the log library's lines beside it.
//
//   dashboard_host.exe install                 put the stand-in libraries where the module
//                                              finds them (through the registry)
//   dashboard_host.exe [options] play          the product's life, each state checked
//   dashboard_host.exe [options] watch         follow changes of the key until Enter, Ctrl+C
//                                              or the end of input
//   dashboard_host.exe [options] path <exe>    set "ExePath" to exe (a full path), start, show
//                                              what the dashboard gets
//
//   options: --dll <path>   the plug-in (default: vvpnplugina.dll in the parent directory)
//            --log <file>   where the stand-in log library writes its lines (shown as they come)
//
// The app-API library is the copy the module loads (the stand-in, found through the registry);
// the host reads the dashboard's view from that copy's test exports.

#include "host/dashboard_view.h"
#include "host/plugin_host.h"
#include "host/log_standin.h"
#include "host/product_key.h"
#include "host/standin_install.h"
#include "qelloga/record_line.h"
#include "vappapia/vappapia_client.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdarg>
#include <cwctype>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

namespace {

using qel::standin::AppApiStandIn;
using qel::standin::Call;
using qel::standin::Plugin;
using qel::standin::PluginModule;

namespace product = qel::standin::product;

constexpr const wchar_t* kApplication = L"VPN";
// Generous: a change normally arrives in milliseconds, but a busy machine may take seconds.
constexpr DWORD kArrivalTimeoutMs = 20000;
// How long the host watches for "nothing more arrives" before it says so.
constexpr DWORD kQuietMs = 1500;
constexpr int kLogThresholdInfo = 200000;

void writeOut(const std::string& bytes)
{
    fwrite(bytes.data(), 1, bytes.size(), stdout);
    fflush(stdout);
}

// Formats like wprintf and writes UTF-8 with plain line feeds.
void out(const wchar_t* format, ...)
{
    std::vector<wchar_t> text(512);
    for (;;) {
        va_list args;
        va_start(args, format);
        int length = vswprintf(text.data(), text.size(), format, args);
        va_end(args);
        if (length >= 0 && static_cast<size_t>(length) < text.size() - 1) {
            int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr,
                                           nullptr);
            std::string bytes(static_cast<size_t>(size), '\0');
            WideCharToMultiByte(CP_UTF8, 0, text.data(), length, bytes.data(), size, nullptr,
                                nullptr);
            writeOut(bytes);
            return;
        }
        if (text.size() > (1u << 20))
            return;
        text.resize(text.size() * 4);
    }
}

// "0xE001004C QEL_E_..." (the name when the code is one of the module's).
std::wstring statusText(int32_t status)
{
    wchar_t text[128];
    const char* name = qelloga::statusName(status);
    swprintf(text, 128, L"0x%08X%ls%hs", static_cast<uint32_t>(status), name != nullptr ? L" " : L"",
             name != nullptr ? name : "");
    return text;
}

int64_t qpcNow()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

double qpcMs(int64_t ticks)
{
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    return static_cast<double>(ticks) * 1000.0 / frequency;
}

std::wstring clockText(const SYSTEMTIME& t)
{
    wchar_t text[32];
    swprintf(text, 32, L"%02u:%02u:%02u.%03u", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

std::wstring clockNow()
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    return clockText(t);
}

std::wstring millisecondsText(double ms)
{
    wchar_t text[32];
    swprintf(text, 32, L"%.1f ms", ms);
    return text;
}

// New lines of the stand-in log library's file since the last look, without their date.
class LogTail
{
public:
    // Lines already in the file are not shown.
    explicit LogTail(std::wstring path) : m_path(std::move(path))
    {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!m_path.empty() && GetFileAttributesExW(m_path.c_str(), GetFileExInfoStandard, &data))
            m_offset = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }

    const std::wstring& path() const { return m_path; }

    std::vector<std::string> newLines()
    {
        std::vector<std::string> lines;
        if (m_path.empty())
            return lines;
        HANDLE file = CreateFileW(m_path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return lines;
        LARGE_INTEGER at;
        at.QuadPart = m_offset;
        SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
        std::string text;
        char buffer[4096];
        DWORD read = 0;
        while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0)
            text.append(buffer, read);
        CloseHandle(file);
        // Only whole lines; a line being written is read at the next look.
        size_t end = text.rfind('\n');
        if (end == std::string::npos)
            return lines;
        m_offset += static_cast<int64_t>(end + 1);
        for (size_t start = 0; start <= end;) {
            size_t next = text.find('\n', start);
            std::string line = text.substr(start, next - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // "2025-01-02 13:14:15.123 ...": the time is enough here.
            if (line.size() > 11 && line[4] == '-' && line[7] == '-' && line[10] == ' ')
                line.erase(0, 11);
            // "file.cpp #358": a record number, not a line of the file.
            size_t number = line.find(" #");
            if (number != std::string::npos && number + 2 < line.size() &&
                line[number + 2] >= '0' && line[number + 2] <= '9')
                line.replace(number + 1, 1, "record ");
            if (!line.empty())
                lines.push_back(line);
            start = next + 1;
        }
        return lines;
    }

private:
    std::wstring m_path;
    int64_t m_offset = 0;
};

// What the dashboard holds for the application.
struct Holding
{
    bool installed = false;
    std::wstring path;     // the program path the document carries, escapes undone
    std::wstring document; // the raw document; empty when nothing is published
};

// The guiPath of a document with its JSON escapes undone; empty when there is none.
std::wstring guiPathOf(const std::wstring& document)
{
    const std::wstring name = L"\"guiPath\" : \"";
    size_t at = document.find(name);
    if (at == std::wstring::npos)
        return std::wstring();
    std::wstring path;
    for (size_t i = at + name.size(); i < document.size() && document[i] != L'"'; ++i) {
        wchar_t c = document[i];
        if (c == L'\\' && i + 1 < document.size())
            c = document[++i];
        path.push_back(c);
    }
    return path;
}

Holding holdingOf(const AppApiStandIn& dashboard)
{
    Holding holding;
    if (std::optional<std::wstring> document = dashboard.view(kApplication)) {
        holding.installed = true;
        holding.document = *document;
        holding.path = guiPathOf(*document);
    }
    return holding;
}

std::wstring holdingText(const Holding& holding)
{
    return holding.installed ? L"installed      " + holding.path : L"not installed";
}

std::optional<std::wstring> registeredLogDirectory()
{
    wchar_t value[MAX_PATH];
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, qel::standin::kLogLibraryKey,
                     qel::standin::kLogLibraryValue, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY,
                     nullptr, value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(value);
}

class Host
{
public:
    Host(std::wstring dllPath, const std::wstring& logPath)
        : m_dllPath(std::move(dllPath)), m_log(logPath)
    {
        m_signal = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~Host()
    {
        if (m_signal != nullptr)
            CloseHandle(m_signal);
    }

    // LoadLibrary, QelModuleInit, GetQelObject, start: the dashboard's start-up.
    bool open()
    {
        if (!m_log.path().empty()) {
            std::optional<std::wstring> directory = registeredLogDirectory();
            if (!directory || !m_logLibrary.load(*directory + L"\\qelloga.dll", m_log.path(),
                                                  kLogThresholdInfo))
                out(L"host: no stand-in log library registered; running without its lines\n");
        }
        if (!m_module.load(m_dllPath)) {
            out(L"host: cannot load %ls (%ls)\n", m_dllPath.c_str(),
                qel::standin::errorText(GetLastError()).c_str());
            return false;
        }
        int32_t status = m_module.init();
        if (status < 0) {
            out(L"host: QelModuleInit failed: %ls\n", statusText(status).c_str());
            return false;
        }
        m_initialised = true;
        status = m_module.getObject(m_plugin);
        if (status < 0) {
            out(L"host: GetQelObject failed: %ls\n", statusText(status).c_str());
            return false;
        }
        m_startedAt = qpcNow();
        status = m_plugin.start();
        if (status < 0) {
            out(L"host: start failed: %ls%ls\n", statusText(status).c_str(),
                static_cast<uint32_t>(status) == 0xE001004Cu
                    ? L" (no app-API library where the registry says; run 'install' first)"
                    : L"");
            return false;
        }
        if (!m_dashboard.attach(L"vappapia.dll")) {
            out(L"host: start succeeded but the module's app-API library is not the stand-in\n");
            return false;
        }
        m_dashboard.setSignal(m_signal);
        out(L"host: %ls\n      loaded, QelModuleInit, GetQelObject and start done at %ls\n",
            m_dllPath.c_str(), clockNow().c_str());
        return true;
    }

    // stop, release, GetLockCount, QelModuleFinish, FreeLibrary: the dashboard's shut-down.
    // False when something stays behind.
    bool close()
    {
        bool clean = true;
        if (m_plugin) {
            m_dashboard.setSignal(nullptr);
            (void)m_plugin.stop();
            m_plugin.reset();
        }
        // The module gave its app-API library back with the last release.
        m_dashboard.unload();
        if (GetModuleHandleW(L"vappapia.dll") != nullptr) {
            out(L"host: the app-API library is still loaded after the last release\n");
            clean = false;
        }
        if (m_module.module() != nullptr) {
            int32_t locks = m_module.lockCount();
            if (locks != 0) {
                out(L"host: GetLockCount is %d after the last release\n", locks);
                clean = false;
            }
            if (m_initialised)
                (void)m_module.finish();
            if (!m_module.unload()) {
                out(L"host: the plug-in is still loaded after FreeLibrary\n");
                clean = false;
            }
        }
        out(L"host: stop, release, GetLockCount (0), QelModuleFinish and FreeLibrary done%ls\n",
            clean ? L"" : L", NOT cleanly");
        return clean;
    }

    const AppApiStandIn& dashboard() const { return m_dashboard; }
    int64_t startedAt() const { return m_startedAt; }
    HANDLE signal() const { return m_signal; }
    LogTail& log() { return m_log; }
    size_t journalLength() const { return m_dashboard.journalLength(); }

    std::vector<Call> publishingSince(size_t from) const
    {
        return qel::standin::publishingSince(m_dashboard, from);
    }
    std::optional<Call> waitForPublishing(size_t from, DWORD timeoutMs) const
    {
        return qel::standin::waitForPublishing(m_dashboard, m_signal, from, timeoutMs);
    }

private:
    std::wstring m_dllPath;
    qel::standin::LogStandIn m_logLibrary;
    PluginModule m_module;
    Plugin m_plugin;
    AppApiStandIn m_dashboard;
    LogTail m_log;
    HANDLE m_signal = nullptr;
    bool m_initialised = false;
    int64_t m_startedAt = 0;
};

const wchar_t kIndent[] = L"                ";

// The log lines that came since the last look. The module writes a change's last records just
// after the dashboard call the host saw; with settle, lines are read until the log has been quiet
// for a moment, so that they stand beside their change (display only; nothing measured).
std::vector<std::string> newLogLines(Host& host, bool settle)
{
    constexpr DWORD kQuietLogMs = 100;
    constexpr ULONGLONG kMostMs = 1000;
    std::vector<std::string> lines = host.log().newLines();
    if (settle && !host.log().path().empty()) {
        ULONGLONG deadline = GetTickCount64() + kMostMs;
        for (;;) {
            Sleep(kQuietLogMs);
            std::vector<std::string> more = host.log().newLines();
            if (more.empty())
                break;
            lines.insert(lines.end(), more.begin(), more.end());
            if (GetTickCount64() >= deadline)
                break;
        }
    }
    return lines;
}

void printLogLines(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        out(L"%lslog       ", kIndent);
        writeOut(line + "\n");
    }
}

void printLog(Host& host, bool settle)
{
    printLogLines(newLogLines(host, settle));
}

void printDocument(const Holding& holding)
{
    if (holding.installed)
        out(L"%lsdocument  %ls\n", kIndent, holding.document.c_str());
}

// Set by Ctrl+C (every mode) and by Enter or the end of input (watch): the host then stops as
// the dashboard does, whatever it was doing.
HANDLE g_quit = nullptr;

BOOL WINAPI onConsoleControl(DWORD)
{
    SetEvent(g_quit);
    return TRUE;
}

bool quitAsked()
{
    return WaitForSingleObject(g_quit, 0) == WAIT_OBJECT_0;
}

DWORD WINAPI readUntilEnter(void*)
{
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char c = 0;
    DWORD read = 0;
    while (ReadFile(input, &c, 1, &read, nullptr) && read == 1 && c != '\n' && c != '\r') {
    }
    SetEvent(g_quit);
    return 0;
}

// The program path "ExePath" names: its text without the surrounding quotes the module strips.
std::wstring unquoted(const std::wstring& value)
{
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"')
        return value.substr(1, value.size() - 2);
    return value;
}

// What the registry and the file system say now, in a few words.
std::wstring registryText()
{
    if (!product::keyExists())
        return L"there is no product key";
    std::optional<std::wstring> value = product::readExePath();
    if (!value)
        return L"the key has no \"ExePath\" value";
    DWORD attributes = GetFileAttributesW(unquoted(*value).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return L"\"ExePath\" names a missing file: " + *value;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return L"\"ExePath\" names a folder: " + *value;
    return L"\"ExePath\" = " + *value;
}

// One state of the product's life and what the dashboard must hold afterwards.
struct Step
{
    const wchar_t* name;
    bool (*act)(); // null: the state the host starts in
    bool installed;
    const wchar_t* path; // the path the dashboard must show when installed
    bool sends;          // whether the module has anything new to send
};

const wchar_t kFirstPath[] = L"C:\\Program Files (x86)\\QEL\\Tavelin\\TavelinGui.exe";
const wchar_t kMovedPath[] = L"C:\\Program Files (x86)\\QEL\\Tavelin 2\\TavelinGui.exe";

bool actInstall()
{
    return product::makeProgram(kFirstPath) && product::writeExePath(product::quoted(kFirstPath));
}
// The old program goes only once the key names the new one: a notification handled in between
// would find the named program missing and withdraw.
bool actMove()
{
    return product::makeProgram(kMovedPath) && product::writeExePath(kMovedPath) &&
           product::removeProgram(kFirstPath);
}
bool actRemoveProgram()
{
    return product::removeProgram(kMovedPath) && product::touch(1);
}
bool actDeleteKey()
{
    return product::removeKey();
}
bool actInstallAgain()
{
    return product::makeProgram(kFirstPath) && product::createWithExePath(product::quoted(kFirstPath));
}

const Step kLife[] = {
    {L"absent", nullptr, false, nullptr, true},
    {L"installed, quoted ExePath", &actInstall, true, kFirstPath, true},
    {L"moved to another folder", &actMove, true, kMovedPath, true},
    {L"program file removed", &actRemoveProgram, false, nullptr, true},
    {L"key deleted", &actDeleteKey, false, nullptr, false},
    {L"installed again in one step", &actInstallAgain, true, kFirstPath, true},
};

// The call's time as a system time, from the performance counter it carries.
FILETIME systemTimeOf(const Call& call)
{
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    t.QuadPart -= static_cast<ULONGLONG>(qpcMs(qpcNow() - call.call.time) * 10000.0);
    return FILETIME{t.LowPart, t.HighPart};
}

std::wstring clockOf(const Call& call)
{
    FILETIME at = systemTimeOf(call);
    FILETIME local;
    SYSTEMTIME parts;
    FileTimeToLocalFileTime(&at, &local);
    FileTimeToSystemTime(&local, &parts);
    return clockText(parts);
}

// In a few words: what the dashboard got for one state, and what it should have got.
std::wstring expectedWords(const Step& step)
{
    if (!step.sends)
        return L"nothing new";
    return step.installed ? L"installed" : L"not installed";
}

std::wstring seenWords(const Step& step, const std::optional<Call>& call, const Holding& holding)
{
    if (!call)
        return L"nothing new";
    if (call->function() == StandInDelete)
        return L"not installed";
    if (step.installed && holding.path != step.path)
        return L"installed, other path";
    return L"installed";
}

struct Outcome
{
    bool right = false;
    std::wstring seen;
    std::wstring time; // how long the change took to arrive
};

void resetProduct()
{
    (void)product::removeKey();
    (void)product::removeProgram(kFirstPath);
    (void)product::removeProgram(kMovedPath);
}

// Plays every state of kLife on the real registry and file system, printing each as the
// dashboard received it; 0 when every state arrived as expected.
int play(Host& host)
{
    const size_t count = sizeof(kLife) / sizeof(kLife[0]);
    std::vector<Outcome> outcomes;
    std::vector<double> times;
    size_t seen = 0;
    out(L"\n  #  %-28ls %-6ls %10ls  %-12ls  %ls\n", L"state", L"result", L"arrived", L"at",
        L"dashboard holds for \"VPN\"");
    for (size_t i = 0; i < count; ++i) {
        if (quitAsked()) {
            out(L"\ninterrupted after %zu of %zu states\n", i, count);
            return 1;
        }
        const Step& step = kLife[i];
        Outcome outcome;
        int64_t began = host.startedAt();
        if (step.act != nullptr) {
            began = qpcNow();
            if (!step.act()) {
                outcome.seen = L"the change failed (error " + std::to_wstring(GetLastError()) + L")";
                outcome.time = L"-";
                out(L"  %zu  %-28ls %-6ls %ls\n", i + 1, step.name, L"FAILED", outcome.seen.c_str());
                outcomes.push_back(outcome);
                continue;
            }
        }
        std::optional<Call> call;
        if (step.sends) {
            call = host.waitForPublishing(seen, kArrivalTimeoutMs);
        } else {
            // Nothing is expected: give anything that comes anyway the time to arrive (a late
            // call would also be the first the next state sees, and fail it).
            Sleep(kQuietMs);
            std::vector<Call> extra = host.publishingSince(seen);
            if (!extra.empty())
                call = extra.front();
        }
        seen = host.journalLength();
        Holding holding = holdingOf(host.dashboard());
        outcome.seen = seenWords(step, call, holding);
        outcome.right = outcome.seen == expectedWords(step) &&
                        holding.installed == step.installed;
        std::wstring at = clockNow();
        if (call) {
            double ms = qpcMs(call->call.time - began);
            times.push_back(ms);
            outcome.time = millisecondsText(ms);
            at = clockOf(*call);
        } else {
            outcome.time = step.sends ? L"timed out" : L"-";
        }
        std::wstring shown = holdingText(holding);
        if (call && call->function() == StandInDelete)
            shown += L"  (withdrawn with \"{}\")";
        else if (!call)
            shown += L"  (nothing new sent)";
        out(L"  %zu  %-28ls %-6ls %10ls  %-12ls  %ls\n", i + 1, step.name,
            outcome.right ? L"ok" : L"WRONG", outcome.time.c_str(), at.c_str(), shown.c_str());
        printDocument(holding);
        if (!outcome.right)
            out(L"%lsexpected  %ls%ls%ls\n", kIndent, expectedWords(step).c_str(),
                step.installed ? L"  " : L"", step.installed ? step.path : L"");
        printLog(host, true);
        outcomes.push_back(outcome);
    }

    size_t good = 0;
    for (const Outcome& outcome : outcomes)
        good += outcome.right ? 1 : 0;
    out(L"\nsummary: %zu of %zu states arrived as expected\n", good, count);
    out(L"  #  %-28ls %-14ls %-22ls %10ls  %ls\n", L"state", L"expected", L"seen", L"arrived",
        L"result");
    for (size_t i = 0; i < count; ++i)
        out(L"  %zu  %-28ls %-14ls %-22ls %10ls  %ls\n", i + 1, kLife[i].name,
            expectedWords(kLife[i]).c_str(), outcomes[i].seen.c_str(), outcomes[i].time.c_str(),
            outcomes[i].right ? L"ok" : L"WRONG");
    if (!times.empty()) {
        std::vector<double> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        out(L"  time per change: min %ls, median %ls, max %ls over %zu changes sent\n",
            millisecondsText(sorted.front()).c_str(),
            millisecondsText(sorted[sorted.size() / 2]).c_str(),
            millisecondsText(sorted.back()).c_str(), sorted.size());
    }
    return good == count ? 0 : 1;
}


std::wstring delayAfterKeyChange(const Call& call)
{
    std::optional<FILETIME> written = product::lastWrite();
    if (!written)
        return L"-";
    FILETIME arrived = systemTimeOf(call);
    ULARGE_INTEGER a{{arrived.dwLowDateTime, arrived.dwHighDateTime}};
    ULARGE_INTEGER w{{written->dwLowDateTime, written->dwHighDateTime}};
    if (a.QuadPart < w.QuadPart)
        return L"-";
    return millisecondsText(static_cast<double>(a.QuadPart - w.QuadPart) / 10000.0);
}

int watch(Host& host)
{
    HANDLE reader = CreateThread(nullptr, 0, &readUntilEnter, nullptr, 0, nullptr);
    Holding now = holdingOf(host.dashboard());
    out(L"\n  at            %-10ls %-11ls %ls\n", L"arrived", L"call", L"dashboard holds for \"VPN\"");
    out(L"  %-13ls %-10ls %-11ls %ls\n", clockNow().c_str(), L"-", L"at start",
        holdingText(now).c_str());
    printDocument(now);
    printLog(host, true);
    out(L"\nwatching; change the key from another terminal, Enter or Ctrl+C stops\n\n");
    size_t seen = host.journalLength();
    for (;;) {
        HANDLE handles[] = {g_quit, host.signal()};
        DWORD woke = WaitForMultipleObjects(2, handles, FALSE, 1000);
        std::vector<Call> calls = host.publishingSince(seen);
        seen = host.journalLength();
        for (const Call& call : calls) {
            bool update = call.function() == StandInUpdate;
            std::wstring holds = update ? L"installed      " + guiPathOf(call.text)
                                        : L"not installed  (" + registryText() + L")";
            out(L"  %-13ls %-10ls %-11ls %ls\n", clockOf(call).c_str(),
                delayAfterKeyChange(call).c_str(), update ? L"update" : L"withdrawal",
                holds.c_str());
            if (update)
                out(L"%lsdocument  %ls\n", kIndent, call.text.c_str());
        }
        std::vector<std::string> lines = newLogLines(host, true);
        // The module looked at the key and had nothing new to send; the row takes the time of
        // its first line ("13:14:15.123 Info ...").
        if (calls.empty() && !lines.empty()) {
            std::wstring at = clockNow();
            if (lines.front().size() > 12 && lines.front()[2] == ':' && lines.front()[8] == '.')
                at = std::wstring(lines.front().begin(), lines.front().begin() + 12);
            out(L"  %-13ls %-10ls %-11ls nothing sent; the dashboard still holds: %ls  (%ls)\n",
                at.c_str(), L"-", L"-", holdingText(holdingOf(host.dashboard())).c_str(),
                registryText().c_str());
        }
        printLogLines(lines);
        if (woke == WAIT_OBJECT_0)
            break;
    }
    if (reader != nullptr) {
        // The reader may be blocked in ReadFile for good; it goes with the process.
        CloseHandle(reader);
    }
    return 0;
}

// Shows what the dashboard got for "ExePath" = value; 0 when that is what the registry and the
// file system say: the program published when the named file exists, else a withdrawal.
int publishPath(Host& host, const std::wstring& value)
{
    Holding holding = holdingOf(host.dashboard());
    std::vector<Call> calls = host.publishingSince(0);
    if (!calls.empty())
        out(L"\n  %ls after %ls: %ls\n", calls.front().function() == StandInUpdate ? L"update"
                                                                                  : L"withdrawal",
            millisecondsText(qpcMs(calls.front().call.time - host.startedAt())).c_str(),
            holdingText(holding).c_str());
    else
        out(L"\n  nothing sent: %ls\n", holdingText(holding).c_str());
    printDocument(holding);
    printLog(host, true);
    DWORD attributes = GetFileAttributesW(unquoted(value).c_str());
    bool program = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    bool right = holding.installed == program && (!program || holding.path == unquoted(value));
    if (!right)
        out(L"\n  WRONG: %ls, so the dashboard should hold: %ls\n", registryText().c_str(),
            program ? (L"installed      " + unquoted(value)).c_str() : L"not installed");
    return right ? 0 : 1;
}

// A path the module reads one way wherever the dashboard runs: a drive and folders (C:\x\y.exe)
// or a share (\\server\share\y.exe), not one relative to a current folder or drive.
bool isFullPath(const std::wstring& path)
{
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (path.size() >= 3 && std::iswalpha(path[0]) && path[1] == L':' && separator(path[2]))
        return true;
    return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

// Writes "ExePath" = value, first making an empty program file where it points if nothing is
// there. False (said why) when value is no full path.
bool preparePath(const std::wstring& value)
{
    std::wstring program = unquoted(value);
    if (program.empty()) {
        out(L"host: the path is empty; give a program's full path, for example C:\\x\\y.exe\n");
        return false;
    }
    if (!isFullPath(program)) {
        out(L"host: %ls is not a full path (a drive and folders, C:\\x\\y.exe, or a share, "
            L"\\\\server\\share\\y.exe): the module would look for it in whatever folder the "
            L"dashboard runs in\n",
            program.c_str());
        return false;
    }
    DWORD attributes = GetFileAttributesW(program.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        out(L"host: %ls is a folder, not a program: the document is withdrawn\n", program.c_str());
    } else if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (product::makeProgram(program)) {
            out(L"host: created an empty stand-in program at %ls\n", program.c_str());
        } else {
            DWORD error = GetLastError();
            std::wstring why = qel::standin::errorText(error);
            wchar_t root[] = {program[0], L':', L'\\', 0};
            if (program[1] == L':' && GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR)
                why = L"there is no drive " + program.substr(0, 2);
            out(L"host: no stand-in program can be made at %ls (%ls): the file stays missing and "
                L"the document is withdrawn\n",
                program.c_str(), why.c_str());
        }
    }
    if (!product::writeExePath(value)) {
        out(L"host: cannot write ExePath (%ls)\n", qel::standin::errorText(GetLastError()).c_str());
        return false;
    }
    out(L"host: HKLM\\%ls  ExePath = %ls  (32-bit view)\n", product::kKey, value.c_str());
    return true;
}

int install()
{
    qel::standin::InstallPlace place = qel::standin::defaultInstallPlace();
    std::wstring error;
    if (!qel::standin::installStandIns(qel::standin::executableDirectory(), place, &error)) {
        out(L"install: %ls\n", error.c_str());
        return 1;
    }
    out(L"install: app-API library  %ls\n", place.appApiLibrary.c_str());
    out(L"         registered as    HKLM\\%ls  %ls  (64-bit view)\n", qel::standin::kAppApiKey,
        qel::standin::kAppApiValue);
    out(L"install: log library      %ls\n", place.logLibrary().c_str());
    out(L"         registered as    HKLM\\%ls  %ls  (32-bit view)\n",
        qel::standin::kLogLibraryKey, qel::standin::kLogLibraryValue);
    return 0;
}

int usage(const std::wstring& wrong)
{
    out(L"dashboard_host: %ls\n", wrong.c_str());
    out(L"usage: dashboard_host install\n"
        L"       dashboard_host [--dll <path>] [--log <file>] play | watch | path <exe>\n");
    return 2;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    // Plain line feeds, in a terminal and in a log alike.
    _setmode(_fileno(stdout), _O_BINARY);
    std::wstring dll = qel::standin::executableDirectory() + L"\\..\\vvpnplugina.dll";
    std::wstring logFile;
    std::wstring mode;
    std::wstring path;
    for (int i = 1; i < argc; ++i) {
        std::wstring arg = argv[i];
        if (arg == L"--dll" && i + 1 < argc)
            dll = argv[++i];
        else if (arg == L"--log" && i + 1 < argc)
            logFile = argv[++i];
        else if (mode.empty() && (arg == L"install" || arg == L"play" || arg == L"watch"))
            mode = arg;
        else if (mode.empty() && arg == L"path" && i + 1 < argc) {
            mode = arg;
            path = argv[++i];
        } else
            return usage(L"unexpected argument '" + arg + L"'");
    }
    if (mode.empty())
        return usage(L"no mode given");
    if (mode == L"install")
        return install();
    wchar_t full[MAX_PATH];
    if (GetFullPathNameW(dll.c_str(), MAX_PATH, full, nullptr) != 0)
        dll = full;

    if (mode == L"play") {
        // The product's life starts with no product.
        resetProduct();
    } else if (mode == L"path" && !preparePath(path)) {
        return 2;
    }
    // Ctrl+C stops as the dashboard does: stop, release, finish and unload.
    g_quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(&onConsoleControl, TRUE);
    Host host(dll, logFile);
    int result = 1;
    if (host.open()) {
        if (mode == L"play")
            result = play(host);
        else if (mode == L"watch")
            result = watch(host);
        else
            result = publishPath(host, path);
    }
    out(L"\n");
    bool clean = host.close();
    return clean ? result : 1;
}
