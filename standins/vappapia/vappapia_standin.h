/* The stand-in of the dashboard's app-API library: what its test exports look like to a caller.
 *
 * The stand-in keeps, in its own memory, the dashboard's current view (per application name:
 * nothing, or the last document accepted) and a journal of every call of its 24 exports. A test
 * that shares the loaded copy with the module (the same full path) reads and steers them through
 * the StandIn_ exports below, resolved with GetProcAddress; a stand-in host process can do the
 * same. Everything is reset when the library is unloaded. All exports are thread-safe. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Slot numbers of the 24 exports, in the order the module binds them. */
enum StandInFunction
{
    StandInUnload = 0, /* not an export: the library is being unloaded (observer only) */
    StandInInitialize = 1,
    StandInTerminate = 2,
    StandInUpdate = 3,
    StandInDelete = 4,
    StandInSetConnectionWaiting = 10,
    StandInGetData = 24,
    StandInFunctionCount = 25
};

/* One journal entry. */
typedef struct StandInCall
{
    uint32_t sequence;   /* 1 for the first call after loading or StandIn_Reset */
    uint32_t function;   /* slot number, StandInFunction */
    uint64_t handle;     /* the handle passed; for Initialize the one written (0 on failure) */
    int32_t number;      /* SetConnectionWaiting: its value; unload: connections still live */
    int32_t result;      /* what the export returned */
    int64_t time;        /* QueryPerformanceCounter on entry */
    uint32_t threadId;   /* the calling thread */
    uint32_t textLength; /* units of the text argument (application name, document), no NUL */
} StandInCall;

/* Called with every journal entry (and with StandInUnload when the library is unloaded), on the
 * calling thread, inside the stand-in's lock: record and return, never block. */
typedef void (*StandInObserver)(const StandInCall* call, const wchar_t* text, void* context);

/* Statuses the stand-in's exports return. */
#define STANDIN_E_HANDLE ((int32_t)0x80070006)  /* unknown or ended connection */
#define STANDIN_E_ARGUMENT ((int32_t)0x80070057) /* null pointer */
#define STANDIN_E_MEMORY ((int32_t)0x8007000E)   /* no room */

/* Test exports, as function types for GetProcAddress. */
typedef uint32_t (*StandIn_JournalLengthFn)(void);
/* 0: call and text filled (text NUL-terminated); 1: call filled, text did not fit (see
 * call->textLength); -1: no such entry. */
typedef int32_t (*StandIn_JournalEntryFn)(uint32_t index, StandInCall* call, wchar_t* text,
                                          uint32_t capacity);
typedef void (*StandIn_ClearJournalFn)(void);
/* Journal, view, connections and every plan, signal and observer back to the loaded state. */
typedef void (*StandIn_ResetFn)(void);
/* 0: nothing published for application; 1: its document copied to text (NUL-terminated);
 * -1: a document that does not fit (*length tells its units); -2: a null argument. */
typedef int32_t (*StandIn_ViewFn)(const wchar_t* application, wchar_t* text, uint32_t capacity,
                                  uint32_t* length);
/* The next count calls of exportName return status and change nothing. -1 for an unknown name. */
typedef int32_t (*StandIn_FailNextFn)(const char* exportName, int32_t status, uint32_t count);
/* The next call of exportName sets entered, then waits for release (at most a minute) before it
 * does its work. -1 for an unknown name. */
typedef int32_t (*StandIn_HoldNextFn)(const char* exportName, void* entered, void* release);
/* An event set after every journal entry (null: none). */
typedef void (*StandIn_SetSignalFn)(void* event);
typedef void (*StandIn_SetObserverFn)(StandInObserver observer, void* context);
/* Connections made by Initialize and not yet ended by Terminate. */
typedef uint32_t (*StandIn_LiveConnectionsFn)(void);

#ifdef __cplusplus
}
#endif
