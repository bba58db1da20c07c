/*
 * Lets a test drive the log library through raw addresses and read back what it wrote. A
 * StandinLibrary keeps the DLL loaded for its own lifetime; exports are fetched by name and cast
 * to the function types declared here, and slotOf picks further functions out of an object's
 * table. loaded() must be true before setup() or counts() is called, and setup() comes before the
 * calls to be counted, since it clears the counts. The file helpers then turn a log into lines
 * that compare without their time stamps.
 */
#pragma once
// The log library as a caller built by another compiler sees it: identifiers as bytes, objects
// as tables of function pointers called by slot number, a logger's threshold and flags at fixed
// offsets. Nothing here comes from the module's or the stand-in's own class declarations.

#include "qelloga/qelloga_control.h"

#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qel::test {

struct Identifier
{
    uint8_t bytes[16];
};

inline const Identifier kLogObjectV3 = {{0xb7, 0x74, 0x0f, 0x5d, 0x25, 0x33, 0x3b, 0xa8, 0xa1, 0x20,
                                         0xef, 0xae, 0xef, 0x55, 0xa9, 0xa1}};
// Differs from the V3 identifier in the fourth byte alone, 0x5c against 0x5d.
inline const Identifier kLogObjectV2 = {{0xb7, 0x74, 0x0f, 0x5c, 0x25, 0x33, 0x3b, 0xa8, 0xa1, 0x20,
                                         0xef, 0xae, 0xef, 0x55, 0xa9, 0xa1}};
inline const Identifier kLogObjectV1 = {{0x1e, 0x45, 0x8b, 0xc8, 0x8c, 0x88, 0x40, 0x2a, 0x80, 0x40,
                                         0xc9, 0x01, 0xa0, 0x87, 0x18, 0xf0}};
inline const Identifier kReleaseLogObject = {{0x34, 0xc0, 0xa2, 0x22, 0xf4, 0x69, 0x43, 0x27, 0x9f,
                                              0x8b, 0x01, 0x9b, 0xc5, 0x63, 0x70, 0x61}};
inline const Identifier kFrameworkComponent = {{0xa5, 0xa4, 0x6a, 0x71, 0xbf, 0x08, 0x4e, 0xfa,
                                                0x9a, 0x9c, 0xb7, 0x1c, 0x15, 0x9c, 0x9f, 0x60}};

using GetLogObjectFn = int32_t (*)(const void* identifier, void** out);
using ReleaseLogObjectFn = void (*)(const void* identifier, void* object);
using GetQelObject2Fn = int32_t (*)(const void* identifier, size_t size, void** out);

// Log object slots.
using GetLoggerFn = int32_t (*)(void* self, void** out, const wchar_t* name);
using IsConfiguredFn = uint8_t (*)(void* self);
using LoadConfigurationFn = int32_t (*)(void* self, const wchar_t* fileName);
using SetDirectoriesFn = int32_t (*)(void* self, const wchar_t* logDirectory,
                                     const wchar_t* configDirectory);
// Logger slots 3 and 7.
using WriteRecordFn = int32_t (*)(void* self, int32_t level, int32_t reserved,
                                  const wchar_t* sourceId, int32_t number, int32_t build,
                                  int32_t revision, int32_t three, int32_t one, char** cursor);
using WriteRecordTextFn = int32_t (*)(void* self, int32_t level, int32_t reserved,
                                      const wchar_t* sourceId, int32_t number, int32_t build,
                                      const wchar_t* revision, int32_t three, int32_t one,
                                      char** cursor);
// Framework component slots 2, 3, 4 and the handle's slot 3.
using ComponentReleaseFn = uint32_t (*)(void* self);
using ComponentHandleFn = void* (*)(void* self);
using FrameworkReleaseFn = void (*)(void* handle);
using ComponentReleaseFunctionFn = FrameworkReleaseFn (*)(void* self);
using HandleLogObjectFn = void* (*)(void* self);

// The object's first pointer-sized field holds the address of its table, and slots count from
// zero. Fn is taken on trust: a type that does not match the slot compiles all the same. The
// caller passes the object again as self.
template <typename Fn> Fn slotOf(void* object, size_t slot)
{
    return reinterpret_cast<Fn>((*reinterpret_cast<void***>(object))[slot]);
}

// Offset 8 is the first byte after the table pointer in a 64-bit process; the flags follow the
// four bytes of the threshold, at 12.
inline int32_t loggerThreshold(void* logger)
{
    return *reinterpret_cast<const int32_t*>(static_cast<const char*>(logger) + 8);
}

inline uint32_t loggerFlags(void* logger)
{
    return *reinterpret_cast<const uint32_t*>(static_cast<const char*>(logger) + 12);
}

// "C:\out\bin\tests.exe" gives "C:\out\bin", without a closing backslash. If the module name
// cannot be had, n is 0 and the result is empty.
inline std::wstring executableDirectory()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring full(path, n);
    return full.substr(0, full.find_last_of(L"\\/"));
}

// The built stand-in, bin/standins/qelloga.dll.
inline std::wstring standinLibraryPath()
{
    return executableDirectory() + L"\\standins\\qelloga.dll";
}

// The stand-in loaded by path, with its control exports.
class StandinLibrary
{
public:
    explicit StandinLibrary(const std::wstring& path = standinLibraryPath())
    {
        m_module = LoadLibraryW(path.c_str());
        // Construction does not report failure: the function pointers stay null and loaded()
        // tells. It is false as well when the DLL loads but lacks one of the two exports.
        if (m_module == nullptr)
            return;
        m_setup = reinterpret_cast<QelStandinLogSetupFunction>(
            GetProcAddress(m_module, "QelStandinLogSetup"));
        m_read = reinterpret_cast<QelStandinLogReadCountsFunction>(
            GetProcAddress(m_module, "QelStandinLogReadCounts"));
    }
    // Pointers obtained from exported() or slotOf must not be used once the module is unloaded.
    ~StandinLibrary()
    {
        if (m_module != nullptr)
            FreeLibrary(m_module);
    }
    // A copy would release the same module reference a second time.
    StandinLibrary(const StandinLibrary&) = delete;
    StandinLibrary& operator=(const StandinLibrary&) = delete;

    bool loaded() const { return m_module != nullptr && m_setup != nullptr && m_read != nullptr; }
    HMODULE module() const { return m_module; }
    template <typename Fn> Fn exported(const char* name) const
    {
        return reinterpret_cast<Fn>(GetProcAddress(m_module, name));
    }

    // Also zeroes the counts.
    void setup(const QelStandinLogSettings& settings) const { m_setup(&settings); }
    QelStandinLogCounts counts() const
    {
        QelStandinLogCounts counts{};
        m_read(&counts);
        return counts;
    }

private:
    HMODULE m_module = nullptr;
    QelStandinLogSetupFunction m_setup = nullptr;
    QelStandinLogReadCountsFunction m_read = nullptr;
};

// The lines of a UTF-8 text file, without their line ends; none when it does not exist.
inline std::vector<std::string> fileLines(const std::wstring& path)
{
    std::vector<std::string> lines;
    // All three sharing modes are granted, so the open does not fail merely because a logger still
    // holds the file for writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return lines;
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    // A successful read of zero bytes marks the end of the file.
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got != 0)
        text.append(buffer, got);
    CloseHandle(file);
    std::istringstream stream(text);
    std::string line;
    // "a\r\n\r\nb" gives "a", "" and "b"; a line end at the very end of the file adds no empty
    // line.
    while (std::getline(stream, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// A record line without its time stamp ("2025-01-02 13:14:15.123 ").
inline std::string withoutTime(const std::string& line)
{
    // The stamp takes 10 + 1 + 12 + 1 = 24 characters. A line no longer than that comes back
    // whole, and the stamp's form is not checked.
    return line.size() > 24 ? line.substr(24) : line;
}

} // namespace qel::test
