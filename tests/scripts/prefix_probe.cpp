// A Windows program for the tests of the scripts: exits with the status it is given, after
// holding on until a release file appears when it is given the files to watch.
//
//   scripts_prefix_probe.exe <status> [<started file> <release file>]
//   scripts_prefix_probe.exe <status> spawn <started file> <release file>
//
// With the files it creates the first, then waits (at most two minutes) for the second. With
// spawn it starts a copy of itself that holds on so, with this one's handles (its output among
// them), waits until the copy has started, and exits.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2 && argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: scripts_prefix_probe <status> [[spawn] <started file> <release file>]\n");
        return 100;
    }
    int status = _wtoi(argv[1]);
    if (argc == 5 && wcscmp(argv[2], L"spawn") == 0) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring command = std::wstring(L"\"") + self + L"\" 0 \"" + argv[3] + L"\" \"" +
                               argv[4] + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &process)) {
            std::fprintf(stderr, "probe: cannot start the copy: %lu\n", GetLastError());
            return 103;
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        ULONGLONG deadline = GetTickCount64() + 120000;
        while (GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES) {
            if (GetTickCount64() > deadline) {
                std::fprintf(stderr, "probe: the copy never started\n");
                return 104;
            }
            Sleep(50);
        }
        std::printf("probe: exits with %d, its copy holding on\n", status);
        return status;
    }
    if (argc == 4) {
        HANDLE started = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (started == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "probe: cannot create the started file: %lu\n", GetLastError());
            return 101;
        }
        CloseHandle(started);
        // Another process makes the file; there is nothing here to wait on but its presence.
        ULONGLONG deadline = GetTickCount64() + 120000;
        while (GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES) {
            if (GetTickCount64() > deadline) {
                std::fprintf(stderr, "probe: never released\n");
                return 102;
            }
            Sleep(50);
        }
    }
    std::printf("probe: exits with %d\n", status);
    return status;
}
