#pragma once
// The stand-in log library's own control exports, for tests and the stand-in host: which
// interface version it offers, how it answers, where it writes, and what it was asked. None of
// this is part of the interface the module uses; tests reach that only through raw tables.

#include <cstdint>

extern "C" {

// Settings; a field left at its zero value keeps the default named beside it.
struct QelStandinLogSettings
{
    // 1, 2 or 3: the newest log object identifier QelGetLogObject accepts (default 3). An older
    // identifier is accepted too; a newer one gets QEL_E_NOT_SUPPORTED.
    int32_t version;
    // Non-zero: QelGetLogObject answers the version 3 identifier with this status.
    int32_t version3Failure;
    // 1: GetQelObject2 refuses the framework component (the framework route fails).
    int32_t refuseFramework;
    // 1: the framework component's handle gives no log object; 2: the component gives no handle.
    int32_t frameworkWithout;
    // Threshold and flags of every logger (default Info, 200000; flags 0).
    int32_t threshold;
    uint32_t flags;
    // 1: isConfigured answers true.
    int32_t configured;
    // Where record lines go (default: common.log in the log directory set by setDirectories,
    // else beside the library). NUL-terminated, copied.
    const wchar_t* logFile;
    // Non-null: every call into the library appends its name as a line here, at once.
    const wchar_t* traceFile;
    // Both set: QelGetLogObject sets entered, then waits (up to a minute) for proceed; events
    // of the caller's process.
    void* entered;
    void* proceed;
    // Non-null: called at the start of QelReleaseLogObject, of the framework handle's release
    // and of QelModuleFinish, outside the library's lock: code of the host's that runs while
    // the module gives the library back.
    void (*releaseHook)(void* context);
    void* releaseHookContext;
};

struct QelStandinLogCounts
{
    int32_t getLogObject[4]; // by identifier: [0] unknown, [1] version 1 ... [3] version 3
    int32_t releaseLogObject;
    int32_t getLogger;
    int32_t isConfigured;
    int32_t loadConfiguration;
    int32_t setDirectories;
    int32_t frameworkObjects;  // framework component objects handed out
    int32_t frameworkReleases; // their slot 2
    int32_t frameworkHandleReleases;
    int32_t moduleInit;
    int32_t moduleFinish;
    int32_t records;
    int32_t strayCalls; // slots nobody should call (and setDirectories on a version 1 object)
    wchar_t logDirectory[520];
    wchar_t configDirectory[520];
    wchar_t configurationFile[520];
};

typedef void (*QelStandinLogSetupFunction)(const QelStandinLogSettings* settings);
typedef void (*QelStandinLogReadCountsFunction)(QelStandinLogCounts* out);
}
