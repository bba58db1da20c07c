// A host process for the log probe DLL: loads the stand-in log library (to set it up), then the
// probe, starts the module and gets a logger; then either finishes the module and unloads the
// probe before it ends, or ends at once. It writes "--- <phase>" lines into the stand-in's trace
// file between the phases, so the test can tell which calls came from which.
//
// probe_host <probe> <stand-in> <trace file> <log file> <QelDir key> <software root>
//            <services root> <data root> finish|exit

#include "qelloga/qelloga_control.h"

#include <windows.h>

#include <cstdint>
#include <cwchar>

namespace {

using StatusFunction = int32_t (*)();
using GetLoggerFunction = int32_t (*)(const wchar_t* name, void** out);
using PlacesFunction = void (*)(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*);

void phase(const wchar_t* traceFile, const char* name)
{
    HANDLE file = CreateFileW(traceFile, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    char line[64] = "--- ";
    lstrcatA(line, name);
    lstrcatA(line, "\r\n");
    DWORD written = 0;
    WriteFile(file, line, lstrlenA(line), &written, nullptr);
    CloseHandle(file);
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 10)
        return 10;
    HMODULE standin = LoadLibraryW(argv[2]);
    if (standin == nullptr)
        return 11;
    auto setup =
        reinterpret_cast<QelStandinLogSetupFunction>(GetProcAddress(standin, "QelStandinLogSetup"));
    QelStandinLogSettings settings{};
    settings.traceFile = argv[3];
    settings.logFile = argv[4];
    setup(&settings);

    HMODULE probe = LoadLibraryW(argv[1]);
    if (probe == nullptr)
        return 12;
    auto places = reinterpret_cast<PlacesFunction>(GetProcAddress(probe, "ProbeUseScratchPlaces"));
    auto init = reinterpret_cast<StatusFunction>(GetProcAddress(probe, "QelModuleInit"));
    auto finish = reinterpret_cast<StatusFunction>(GetProcAddress(probe, "QelModuleFinish"));
    auto getLogger = reinterpret_cast<GetLoggerFunction>(GetProcAddress(probe, "ProbeGetLogger"));
    places(argv[5], argv[6], argv[7], argv[8]);
    if (init() < 0)
        return 13;
    void* logger = nullptr;
    if (getLogger(L"VOR.VPN.Plugin", &logger) < 0 || logger == nullptr)
        return 14;
    if (std::wcscmp(argv[9], L"finish") == 0) {
        phase(argv[3], "finish");
        finish();
        phase(argv[3], "unload");
        FreeLibrary(probe);
    }
    phase(argv[3], "exit");
    ExitProcess(0);
}
