#pragma once
// A host's or a test's handle on the stand-in log library: loads it from the full path the
// module will load (so both share one copy), tells it where to write its lines and at which
// threshold, and reads back what it was asked. Used by the stand-in host and the end-to-end
// tests.

#include "host/standin_install.h"
#include "qelloga/qelloga_control.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace qel::standin {

class LogStandIn
{
public:
    LogStandIn() = default;
    ~LogStandIn()
    {
        if (m_module != nullptr)
            FreeLibrary(m_module);
    }
    LogStandIn(const LogStandIn&) = delete;
    LogStandIn& operator=(const LogStandIn&) = delete;

    // Loads library (one reference of our own) and resets it to write every record of at least
    // threshold to logFile, offering log objects up to version (0: its default, the newest).
    // False when it or its control exports are missing.
    bool load(const std::wstring& library, const std::wstring& logFile, int32_t threshold,
              int32_t version = 0)
    {
        m_module = LoadLibraryW(library.c_str());
        if (m_module == nullptr)
            return false;
        auto setup = reinterpret_cast<QelStandinLogSetupFunction>(
            reinterpret_cast<void*>(GetProcAddress(m_module, "QelStandinLogSetup")));
        m_readCounts = reinterpret_cast<QelStandinLogReadCountsFunction>(
            reinterpret_cast<void*>(GetProcAddress(m_module, "QelStandinLogReadCounts")));
        if (setup == nullptr || m_readCounts == nullptr)
            return false;
        m_logFile = logFile;
        QelStandinLogSettings settings{};
        settings.threshold = threshold;
        settings.version = version;
        settings.logFile = m_logFile.c_str();
        setup(&settings);
        return true;
    }

    QelStandinLogCounts counts() const
    {
        QelStandinLogCounts counts{};
        if (m_readCounts != nullptr)
            m_readCounts(&counts);
        return counts;
    }

    // Every line written so far, UTF-8.
    std::string text() const
    {
        std::string bytes;
        readWholeFile(m_logFile, &bytes);
        return bytes;
    }

private:
    HMODULE m_module = nullptr;
    QelStandinLogReadCountsFunction m_readCounts = nullptr;
    std::wstring m_logFile;
};

} // namespace qel::standin
