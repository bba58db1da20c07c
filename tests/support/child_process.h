#pragma once
// Starting a child process for a test. Under a full parallel run in one shared prefix, process
// creation once failed for an image that had started fine a moment before. A test that needs a
// child tries a few times and reports every error it met: a passing refusal of the platform is
// not taken for a fault of the code under test, and a lasting one still fails with its cause.

#include <windows.h>

#include <string>

namespace qel::test {

struct ChildStart
{
    bool started = false;
    std::string errors; // every failed attempt's error code, in order
};

// Errors that say the image or its path cannot be started at all: no point in trying again.
inline bool lastingStartError(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_BAD_EXE_FORMAT ||
           error == ERROR_INVALID_NAME;
}

// output, when given, is an inheritable handle that becomes the child's standard output and
// error (the child inherits the process's inheritable handles then).
inline ChildStart startChild(const wchar_t* image, const std::wstring& commandLine, DWORD flags,
                             PROCESS_INFORMATION& child, HANDLE output = nullptr)
{
    ChildStart result;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        if (output != nullptr) {
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdOutput = output;
            startup.hStdError = output;
        }
        child = {};
        std::wstring line = commandLine; // the call may write into it
        if (CreateProcessW(image, line.data(), nullptr, nullptr, output != nullptr, flags,
                           nullptr, nullptr, &startup, &child)) {
            result.started = true;
            return result;
        }
        DWORD error = GetLastError();
        result.errors += (result.errors.empty() ? "" : ", ") + std::to_string(error);
        if (lastingStartError(error))
            break;
        Sleep(250 * attempt);
    }
    child = {};
    return result;
}

} // namespace qel::test
