// A stand-in of the dashboard host: loads the plug-in as the dashboard does and shows, as it
// changes, what the dashboard holds for "VPN".
//
//   dashboard_host.exe [--dll <path>] [--log <file>] play          the product's life, checked
//   dashboard_host.exe [--dll <path>] [--log <file>] watch         follow changes until Enter
//   dashboard_host.exe [--dll <path>] [--log <file>] path <exe>    publish one path, show it
//
// The app-API library is whatever the module loads (the stand-in, found through the registry);
// the host reads the dashboard's view from that copy's test exports.

#include "host/plugin_host.h"
#include "vappapia/vappapia_client.h"

#include <windows.h>

#include <algorithm>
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

constexpr const wchar_t* kProductKey = L"SOFTWARE\\QEL\\QEL Tavelin";
constexpr const wchar_t* kProductParent = L"SOFTWARE\\QEL";
constexpr const wchar_t* kApplication = L"VPN";
constexpr REGSAM kView = KEY_WOW64_32KEY;
// Generous: a change normally arrives in milliseconds, but a busy machine may take seconds.
constexpr DWORD kArrivalTimeoutMs = 15000;
// How long "nothing more arrives" is watched for.
constexpr DWORD kQuietMs = 1500;

std::wstring exeDirectory()
{
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring exe(path, length);
    return exe.substr(0, exe.find_last_of(L"\\/"));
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

int64_t qpcNow()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

std::wstring clockText()
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    wchar_t text[32];
    swprintf(text, 32, L"%02u:%02u:%02u.%03u", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

void out(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    vwprintf(format, args);
    va_end(args);
    fflush(stdout);
}

// The product's registry key, as its installer would write it.
namespace product {

bool writeExePath(const std::wstring& value)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_SET_VALUE | kView,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    LONG result = RegSetValueExW(key, L"ExePath", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

// Any other value of the key: what an uninstaller touches after removing the program.
bool touch(DWORD counter)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_SET_VALUE | kView, &key) !=
        ERROR_SUCCESS)
        return false;
    LONG result = RegSetValueExW(key, L"UninstallStep", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&counter), sizeof(counter));
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

bool removeKey()
{
    LONG result = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kProductKey, kView, 0);
    return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

std::optional<std::wstring> readExePath()
{
    wchar_t value[2048];
    DWORD size = sizeof(value) - sizeof(wchar_t);
    DWORD type = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kProductKey, L"ExePath",
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, &type, value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(value);
}

// When the key (or, when it is gone, its parent) last changed, as a system time.
std::optional<FILETIME> lastWrite()
{
    for (const wchar_t* path : {kProductKey, kProductParent}) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE | kView, &key) !=
            ERROR_SUCCESS)
            continue;
        FILETIME written{};
        LONG result = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, &written);
        RegCloseKey(key);
        if (result == ERROR_SUCCESS)
            return written;
    }
    return std::nullopt;
}

bool makeFile(const std::wstring& path)
{
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

} // namespace product

// New lines of the stand-in log library's file since the last look.
class LogTail
{
public:
    explicit LogTail(std::wstring path) : m_path(std::move(path)) {}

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
        LARGE_INTEGER size{};
        GetFileSizeEx(file, &size);
        if (size.QuadPart < m_offset)
            m_offset = 0;
        LARGE_INTEGER at;
        at.QuadPart = m_offset;
        SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
        std::string text;
        char buffer[4096];
        DWORD read = 0;
        while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0)
            text.append(buffer, read);
        CloseHandle(file);
        size_t end = text.rfind('\n');
        if (end == std::string::npos)
            return lines;
        m_offset += static_cast<int64_t>(end + 1);
        size_t start = 0;
        while (start <= end) {
            size_t next = text.find('\n', start);
            std::string line = text.substr(start, next - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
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

// What the dashboard holds for the application, in words.
struct Holding
{
    bool installed = false;
    std::wstring path;     // the program path as the document carries it (unescaped)
    std::wstring document; // the raw document; empty when nothing is published
};

// The guiPath of a document, JSON escapes undone; empty when there is none.
std::wstring guiPathOf(const std::wstring& document)
{
    const std::wstring name = L"\"guiPath\" : \"";
    size_t at = document.find(name);
    if (at == std::wstring::npos)
        return std::wstring();
    std::wstring path;
    for (size_t i = at + name.size(); i < document.size() && document[i] != L'"'; ++i) {
        wchar_t c = document[i];
        if (c == L'\\' && i + 1 < document.size()) {
            wchar_t e = document[++i];
            if (e == L'u' && i + 4 < document.size()) {
                c = static_cast<wchar_t>(std::wcstoul(document.substr(i + 1, 4).c_str(), nullptr, 16));
                i += 4;
            } else {
                c = e == L'n' ? L'\n' : e == L't' ? L'\t' : e == L'r' ? L'\r' : e;
            }
        }
        path.push_back(c);
    }
    return path;
}

Holding holdingOf(const AppApiStandIn& dashboard)
{
    Holding holding;
    std::optional<std::wstring> document = dashboard.view(kApplication);
    if (document) {
        holding.installed = true;
        holding.document = *document;
        holding.path = guiPathOf(*document);
    }
    return holding;
}

bool isPublishing(const Call& call)
{
    return call.function() == StandInUpdate || call.function() == StandInDelete;
}

class Host
{
public:
    Host(std::wstring dllPath, std::wstring logPath)
        : m_dllPath(std::move(dllPath)), m_log(std::move(logPath))
    {
    }

    // LoadLibrary, QelModuleInit, GetQelObject, start: the dashboard's start-up.
    bool open()
    {
        if (!m_module.load(m_dllPath)) {
            out(L"host: cannot load %ls (error %lu)\n", m_dllPath.c_str(), GetLastError());
            return false;
        }
        int32_t status = m_module.init();
        if (status < 0) {
            out(L"host: QelModuleInit failed: 0x%08X\n", static_cast<uint32_t>(status));
            return false;
        }
        m_initialised = true;
        status = m_module.getObject(m_plugin);
        if (status < 0) {
            out(L"host: GetQelObject failed: 0x%08X\n", static_cast<uint32_t>(status));
            return false;
        }
        m_signal = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        m_startedAt = qpcNow();
        status = m_plugin.start();
        if (!m_dashboard.attach(L"vappapia.dll")) {
            out(L"host: start returned 0x%08X and no app-API library is loaded\n",
                static_cast<uint32_t>(status));
            return false;
        }
        m_dashboard.setSignal(m_signal);
        if (status < 0) {
            out(L"host: start failed: 0x%08X\n", static_cast<uint32_t>(status));
            return false;
        }
        return true;
    }

    // stop, release, GetLockCount, QelModuleFinish, FreeLibrary: the dashboard's shut-down.
    bool close()
    {
        bool clean = true;
        if (m_plugin) {
            m_dashboard.setSignal(nullptr);
            (void)m_plugin.stop();
            m_plugin.reset();
        }
        m_dashboard.unload();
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
        if (m_signal != nullptr)
            CloseHandle(m_signal);
        m_signal = nullptr;
        return clean;
    }

    const AppApiStandIn& dashboard() const { return m_dashboard; }
    int64_t startedAt() const { return m_startedAt; }
    LogTail& log() { return m_log; }

    // Journal entries that published or withdrew, from index `from` on.
    std::vector<Call> publishingSince(size_t from) const
    {
        std::vector<Call> calls = m_dashboard.journal();
        std::vector<Call> result;
        for (size_t i = from; i < calls.size(); ++i)
            if (isPublishing(calls[i]))
                result.push_back(calls[i]);
        return result;
    }
    size_t journalLength() const { return m_dashboard.journalLength(); }

    // Waits until an Update or Delete arrives after journal index `from`, or the timeout.
    std::optional<Call> waitForPublishing(size_t from, DWORD timeoutMs) const
    {
        ULONGLONG deadline = GetTickCount64() + timeoutMs;
        for (;;) {
            std::vector<Call> calls = publishingSince(from);
            if (!calls.empty())
                return calls.front();
            ULONGLONG now = GetTickCount64();
            if (now >= deadline)
                return std::nullopt;
            WaitForSingleObject(m_signal, static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 200)));
        }
    }
    HANDLE signal() const { return m_signal; }

private:
    std::wstring m_dllPath;
    PluginModule m_module;
    Plugin m_plugin;
    AppApiStandIn m_dashboard;
    LogTail m_log;
    HANDLE m_signal = nullptr;
    bool m_initialised = false;
    int64_t m_startedAt = 0;
};

void printHolding(const Holding& holding, const Call* call)
{
    if (!holding.installed) {
        out(L"       dashboard  not installed%ls\n",
            call != nullptr && call->function() == StandInDelete ? L"  (withdrawn with \"{}\")" : L"");
        return;
    }
    out(L"       dashboard  installed  %ls\n", holding.path.c_str());
    out(L"       document   %ls\n", holding.document.c_str());
}

void printLog(Host& host)
{
    for (const std::string& line : host.log().newLines())
        out(L"       log        %hs\n", line.c_str());
}

// One step of the product's life and what the dashboard must show afterwards.
struct Step
{
    const wchar_t* name;
    bool (*act)(); // null: the state at start
    bool installed;
    const wchar_t* path; // the path the dashboard must show when installed
    bool sends;          // whether the module has anything new to send
};

const wchar_t* const kFirstPath = L"C:\\Program Files (x86)\\QEL\\Tavelin\\TavelinGui.exe";
const wchar_t* const kMovedPath = L"C:\\Program Files (x86)\\QEL\\Tavelin 2\\TavelinGui.exe";

bool actInstall()
{
    return product::makeFile(kFirstPath) &&
           product::writeExePath(std::wstring(L"\"") + kFirstPath + L"\"");
}
bool actMove()
{
    return product::makeFile(kMovedPath) && DeleteFileW(kFirstPath) &&
           product::writeExePath(kMovedPath);
}
bool actRemoveProgram()
{
    return DeleteFileW(kMovedPath) && product::touch(1);
}
bool actDeleteKey()
{
    return product::removeKey();
}
bool actInstallAgain()
{
    // The installer's one step: the key and its value together.
    return product::makeFile(kFirstPath) &&
           product::writeExePath(std::wstring(L"\"") + kFirstPath + L"\"");
}

int play(Host& host)
{
    const Step steps[] = {
        {L"absent", nullptr, false, nullptr, true},
        {L"installed, quoted ExePath", &actInstall, true, kFirstPath, true},
        {L"moved to another folder", &actMove, true, kMovedPath, true},
        {L"program file removed", &actRemoveProgram, false, nullptr, true},
        {L"key deleted", &actDeleteKey, false, nullptr, false},
        {L"installed again in one step", &actInstallAgain, true, kFirstPath, true},
    };
    const size_t count = sizeof(steps) / sizeof(steps[0]);
    size_t good = 0;
    std::vector<double> times;
    size_t seen = 0;
    out(L"\n  #  %-30ls %-8ls %-14ls %ls\n", L"state", L"result", L"arrived after", L"at");
    for (size_t i = 0; i < count; ++i) {
        const Step& step = steps[i];
        int64_t began = host.startedAt();
        if (step.act != nullptr) {
            began = qpcNow();
            if (!step.act()) {
                out(L"  %zu  %-30ls FAILED   (the registry or file change itself failed: %lu)\n",
                    i + 1, step.name, GetLastError());
                continue;
            }
        }
        std::optional<Call> call;
        if (step.sends) {
            call = host.waitForPublishing(seen, kArrivalTimeoutMs);
        } else {
            Sleep(kQuietMs);
            std::vector<Call> extra = host.publishingSince(seen);
            if (!extra.empty())
                call = extra.front();
        }
        seen = host.journalLength();
        Holding holding = holdingOf(host.dashboard());
        bool right = holding.installed == step.installed &&
                     (!step.installed || holding.path == step.path) &&
                     (step.sends ? call.has_value() : !call.has_value());
        std::wstring arrived = L"-";
        if (call) {
            double ms = qpcMs(call->call.time - began);
            times.push_back(ms);
            wchar_t text[32];
            swprintf(text, 32, L"%.1f ms", ms);
            arrived = text;
        } else if (!step.sends) {
            arrived = L"nothing sent";
        } else {
            arrived = L"timed out";
        }
        out(L"  %zu  %-30ls %-8ls %-14ls %ls\n", i + 1, step.name, right ? L"ok" : L"WRONG",
            arrived.c_str(), clockText().c_str());
        printHolding(holding, call ? &*call : nullptr);
        if (!right)
            out(L"       expected   %ls%ls%ls\n", step.installed ? L"installed  " : L"not installed",
                step.installed ? step.path : L"", step.sends ? L"" : L", with nothing new sent");
        printLog(host);
        if (right)
            ++good;
    }
    std::sort(times.begin(), times.end());
    out(L"\nsummary: %zu of %zu states arrived as expected", good, count);
    if (!times.empty())
        out(L"; time per change: min %.1f ms, median %.1f ms, max %.1f ms", times.front(),
            times[times.size() / 2], times.back());
    out(L"\n");
    return good == count ? 0 : 1;
}

// Prints every Update or Delete as it arrives, until Enter (or the end of input).
int watch(Host& host)
{
    out(L"watching; change the key with 'wine reg' in another terminal, press Enter to stop\n");
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    size_t seen = 0;
    for (;;) {
        std::vector<Call> calls = host.publishingSince(seen);
        seen = host.journalLength();
        if (!calls.empty()) {
            FILETIME now;
            GetSystemTimePreciseAsFileTime(&now);
            std::optional<FILETIME> written = product::lastWrite();
            std::wstring delay = L"";
            if (written) {
                ULARGE_INTEGER a{{now.dwLowDateTime, now.dwHighDateTime}};
                ULARGE_INTEGER b{{written->dwLowDateTime, written->dwHighDateTime}};
                if (a.QuadPart >= b.QuadPart) {
                    wchar_t text[48];
                    swprintf(text, 48, L"  %.1f ms after the key changed",
                             static_cast<double>(a.QuadPart - b.QuadPart) / 10000.0);
                    delay = text;
                }
            }
            out(L"%ls  %ls%ls\n", clockText().c_str(),
                calls.back().function() == StandInUpdate ? L"update" : L"withdrawal", delay.c_str());
            printHolding(holdingOf(host.dashboard()), &calls.back());
        }
        printLog(host);
        HANDLE handles[] = {host.signal(), input};
        DWORD woke = WaitForMultipleObjects(input != nullptr ? 2 : 1, handles, FALSE, 500);
        if (woke == WAIT_OBJECT_0 + 1) {
            INPUT_RECORD record;
            DWORD read = 0;
            wchar_t c;
            if (GetFileType(input) == FILE_TYPE_CHAR) {
                if (PeekConsoleInputW(input, &record, 1, &read) && read == 1 &&
                    (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown ||
                     record.Event.KeyEvent.wVirtualKeyCode != VK_RETURN)) {
                    ReadConsoleInputW(input, &record, 1, &read);
                    continue;
                }
                break;
            }
            if (!ReadFile(input, &c, 1, &read, nullptr) || read == 0 || c == '\n')
                break;
        }
    }
    return 0;
}

// Sets "ExePath" to the path given and shows what the dashboard then holds.
int publishPath(Host& host, const std::wstring& path)
{
    size_t seen = host.journalLength();
    std::optional<std::wstring> before = product::readExePath();
    int64_t began = qpcNow();
    if (!product::writeExePath(path)) {
        out(L"host: cannot write ExePath (error %lu)\n", GetLastError());
        return 1;
    }
    std::optional<Call> call = host.waitForPublishing(seen, before && *before == path ? kQuietMs
                                                                                       : kArrivalTimeoutMs);
    if (call)
        out(L"%ls  %ls after %.1f ms\n", clockText().c_str(),
            call->function() == StandInUpdate ? L"update" : L"withdrawal",
            qpcMs(call->call.time - began));
    else
        out(L"%ls  nothing new sent\n", clockText().c_str());
    printHolding(holdingOf(host.dashboard()), call ? &*call : nullptr);
    printLog(host);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    std::wstring dll = exeDirectory() + L"\\..\\vvpnplugina.dll";
    std::wstring logFile;
    std::wstring mode = L"play";
    std::wstring path;
    for (int i = 1; i < argc; ++i) {
        std::wstring arg = argv[i];
        if (arg == L"--dll" && i + 1 < argc)
            dll = argv[++i];
        else if (arg == L"--log" && i + 1 < argc)
            logFile = argv[++i];
        else if (arg == L"play" || arg == L"watch")
            mode = arg;
        else if (arg == L"path" && i + 1 < argc) {
            mode = arg;
            path = argv[++i];
        } else {
            out(L"usage: dashboard_host [--dll <path>] [--log <file>] play | watch | path <exe>\n");
            return 2;
        }
    }
    wchar_t full[MAX_PATH];
    if (GetFullPathNameW(dll.c_str(), MAX_PATH, full, nullptr) != 0)
        dll = full;

    if (mode == L"play") {
        // The product's life starts with no product.
        (void)product::removeKey();
        DeleteFileW(kFirstPath);
        DeleteFileW(kMovedPath);
    }
    Host host(dll, logFile);
    int result = 1;
    if (host.open()) {
        out(L"host: %ls loaded and started at %ls\n", dll.c_str(), clockText().c_str());
        if (mode == L"play")
            result = play(host);
        else if (mode == L"watch")
            result = watch(host);
        else
            result = publishPath(host, path);
    }
    bool clean = host.close();
    out(L"host: stopped, released, finished and unloaded%ls\n", clean ? L"" : L" (NOT cleanly)");
    return clean ? result : 1;
}
