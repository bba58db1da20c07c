#pragma once
// What the dashboard received for an application, read from the app-API stand-in's journal:
// the publishing calls (VAppApi_Update and VAppApi_Delete) in order, and a bounded wait for the
// next one. Used by the stand-in host and the end-to-end tests.

#include "vappapia/vappapia_client.h"

#include <windows.h>

#include <optional>
#include <vector>

namespace qel::standin {

inline bool isPublishing(const Call& call)
{
    return call.function() == StandInUpdate || call.function() == StandInDelete;
}

// Updates and Deletes from journal index `from` on, in order.
inline std::vector<Call> publishingSince(const AppApiStandIn& dashboard, size_t from)
{
    std::vector<Call> calls = dashboard.journal();
    std::vector<Call> result;
    for (size_t i = from; i < calls.size(); ++i)
        if (isPublishing(calls[i]))
            result.push_back(calls[i]);
    return result;
}

// The first Update or Delete at journal index `from` or later, waiting up to timeoutMs for it.
// signal is the event the stand-in sets after every call (StandIn_SetSignal), auto-reset.
inline std::optional<Call> waitForPublishing(const AppApiStandIn& dashboard, HANDLE signal,
                                             size_t from, DWORD timeoutMs)
{
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        std::vector<Call> calls = publishingSince(dashboard, from);
        if (!calls.empty())
            return calls.front();
        ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return std::nullopt;
        WaitForSingleObject(signal, static_cast<DWORD>(deadline - now));
    }
}

} // namespace qel::standin
