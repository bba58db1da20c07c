// A Windows program for the tests of the scripts: exits with the status it is given, after
// holding on until a release file appears when it is given the files to watch.
//
//   scripts_prefix_probe.exe <status> [<started file> <release file>]
//
// With the files it creates the first, then waits (at most two minutes) for the second.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: scripts_prefix_probe <status> [<started file> <release file>]\n");
        return 100;
    }
    int status = _wtoi(argv[1]);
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
