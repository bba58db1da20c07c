#pragma once
// A test's or a benchmark's handle on the app-API stand-in: loads it from its full path (so the
// module, loading the same path, shares this copy) and reads and steers it through its test
// exports.

#include "vappapia/vappapia_standin.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::standin {

// The stand-in's directory: bin/standins beside the running executable.
inline std::wstring standInDirectory()
{
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring exe(path, length);
    return exe.substr(0, exe.find_last_of(L"\\/")) + L"\\standins";
}

// The full stand-in, or the variant built without one export.
inline std::wstring appApiPath(const std::wstring& without = std::wstring())
{
    if (without.empty())
        return standInDirectory() + L"\\vappapia.dll";
    return standInDirectory() + L"\\vappapia-without\\" + without + L"\\vappapia.dll";
}

struct Call
{
    StandInCall call{};
    std::wstring text;

    uint32_t function() const { return call.function; }
};

class AppApiStandIn
{
public:
    AppApiStandIn() = default;
    ~AppApiStandIn() { unload(); }
    AppApiStandIn(const AppApiStandIn&) = delete;
    AppApiStandIn& operator=(const AppApiStandIn&) = delete;

    // Loads (one reference of our own) and resets the stand-in. False when it or one of its test
    // exports is missing.
    bool load(const std::wstring& path)
    {
        unload();
        m_module = LoadLibraryW(path.c_str());
        if (m_module == nullptr || !resolve()) {
            unload();
            return false;
        }
        m_reset();
        return true;
    }
    // Uses a copy that somebody else loaded, without a reference of our own: it goes away with
    // its last real reference. Does not reset it.
    bool attach(const std::wstring& path)
    {
        unload();
        HMODULE module = GetModuleHandleW(path.c_str());
        if (module == nullptr)
            return false;
        m_module = module;
        m_borrowed = true;
        if (!resolve()) {
            unload();
            return false;
        }
        return true;
    }
    // Afterwards every operation answers as an empty stand-in would, until the next load.
    void unload()
    {
        if (m_module != nullptr && !m_borrowed)
            FreeLibrary(m_module);
        m_module = nullptr;
        m_borrowed = false;
    }
    bool loaded() const { return m_module != nullptr; }
    HMODULE module() const { return m_module; }

    void reset() const
    {
        if (loaded())
            m_reset();
    }
    void clearJournal() const
    {
        if (loaded())
            m_clearJournal();
    }

    std::vector<Call> journal() const
    {
        std::vector<Call> calls;
        uint32_t length = loaded() ? m_journalLength() : 0;
        for (uint32_t i = 0; i < length; ++i) {
            Call entry;
            if (m_journalEntry(i, &entry.call, nullptr, 0) < 0)
                break;
            std::vector<wchar_t> text(entry.call.textLength + 1);
            if (m_journalEntry(i, &entry.call, text.data(), static_cast<uint32_t>(text.size())) ==
                0)
                entry.text.assign(text.data(), entry.call.textLength);
            calls.push_back(std::move(entry));
        }
        return calls;
    }
    size_t journalLength() const { return loaded() ? m_journalLength() : 0; }

    // The application's current document; nothing when none is published.
    std::optional<std::wstring> view(const wchar_t* application) const
    {
        while (loaded()) {
            uint32_t length = 0;
            int32_t found = m_view(application, nullptr, 0, &length);
            if (found == 0)
                return std::nullopt;
            std::vector<wchar_t> text(length + 1);
            found = m_view(application, text.data(), static_cast<uint32_t>(text.size()), &length);
            if (found == 1)
                return std::wstring(text.data(), length);
            if (found == 0)
                return std::nullopt;
        }
        return std::nullopt;
    }

    bool failNext(const char* exportName, int32_t status, uint32_t count = 1) const
    {
        return loaded() && m_failNext(exportName, status, count) == 0;
    }
    bool holdNext(const char* exportName, HANDLE entered, HANDLE release) const
    {
        return loaded() && m_holdNext(exportName, entered, release) == 0;
    }
    void setSignal(HANDLE event) const
    {
        if (loaded())
            m_setSignal(event);
    }
    void setObserver(StandInObserver observer, void* context) const
    {
        if (loaded())
            m_setObserver(observer, context);
    }
    uint32_t liveConnections() const { return loaded() ? m_liveConnections() : 0; }

private:
    template <typename Fn> bool bind(Fn& fn, const char* name)
    {
        fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m_module, name)));
        return fn != nullptr;
    }
    bool resolve()
    {
        return bind(m_journalLength, "StandIn_JournalLength") &&
               bind(m_journalEntry, "StandIn_JournalEntry") &&
               bind(m_clearJournal, "StandIn_ClearJournal") && bind(m_reset, "StandIn_Reset") &&
               bind(m_view, "StandIn_View") && bind(m_failNext, "StandIn_FailNext") &&
               bind(m_holdNext, "StandIn_HoldNext") && bind(m_setSignal, "StandIn_SetSignal") &&
               bind(m_setObserver, "StandIn_SetObserver") &&
               bind(m_liveConnections, "StandIn_LiveConnections");
    }

    HMODULE m_module = nullptr;
    bool m_borrowed = false;
    StandIn_JournalLengthFn m_journalLength = nullptr;
    StandIn_JournalEntryFn m_journalEntry = nullptr;
    StandIn_ClearJournalFn m_clearJournal = nullptr;
    StandIn_ResetFn m_reset = nullptr;
    StandIn_ViewFn m_view = nullptr;
    StandIn_FailNextFn m_failNext = nullptr;
    StandIn_HoldNextFn m_holdNext = nullptr;
    StandIn_SetSignalFn m_setSignal = nullptr;
    StandIn_SetObserverFn m_setObserver = nullptr;
    StandIn_LiveConnectionsFn m_liveConnections = nullptr;
};

} // namespace qel::standin
