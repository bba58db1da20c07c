/* A stand-in of the dashboard's app-API library: the 24 exports the module binds, with the five it
 * calls behaving as the dashboard's do, plus test exports (vappapia_standin.h) that show the
 * dashboard's view and a journal of every call. Which exports a build has comes from its .def
 * file, so variants without one export are built from this same source. */

#include "vappapia_standin.h"

#include <windows.h>

#include <string.h>

/* Imitates the app API with fixed tables for connections and published documents, a growing
   journal and one plan per export, all guarded by g_lock. Each VAppApi_ export takes the same
   path: startCall stamps the call, honourHold may park it before the lock is taken, then under the
   lock plannedFailure may replace the real work, and record journals the outcome and notifies the
   observer and the signal. The StandIn_ exports read that state or set the plans under the same
   lock. DllMain creates the lock on attach; on detach it reports the unload and releases what is
   left. */
#define MAX_CONNECTIONS 64
#define MAX_APPLICATIONS 16
#define MAX_NAME 64
#define HOLD_LIMIT_MS 60000

typedef struct Connection
{
    uint64_t serial; /* the handle value; 0 for a free slot */
    wchar_t application[MAX_NAME];
} Connection;

/* Keyed by application name, not by connection: VAppApi_Terminate does not touch the view, so a
   document stays until it is replaced, withdrawn or reset. */
typedef struct ViewEntry
{
    int used;
    wchar_t application[MAX_NAME];
    wchar_t* document; /* null: nothing published */
    uint32_t length;
} ViewEntry;

/* The entry owns text, a heap copy. It is null when that copy could not be allocated, while
   call.textLength still holds the original length. */
typedef struct JournalEntry
{
    StandInCall call;
    wchar_t* text;
} JournalEntry;

/* Pending instructions for one export, indexed by slot number. The failure part is used up call by
   call, the hold part by a single call. Both events belong to whoever set them and are not closed
   here. */
typedef struct Plan
{
    int32_t failStatus;
    uint32_t failCount;
    HANDLE holdEntered;
    HANDLE holdRelease;
} Plan;

/* The index is the slot number, so the order must match StandInFunction and the numbers given to
   OTHER_EXPORT: VAppApi_SetConnectionWaiting has to stay at 10 and VAppApi_GetData at 24. */
static const char* const kExportNames[StandInFunctionCount] = {
    "",
    "VAppApi_Initialize",
    "VAppApi_Terminate",
    "VAppApi_Update",
    "VAppApi_Delete",
    "VAppApi_StartTransaction",
    "VAppApi_CommitTransaction",
    "VAppApi_CancelTransaction",
    "VAppApi_RegisterCallback",
    "VAppApi_UnregisterCallback",
    "VAppApi_SetConnectionWaiting",
    "VAppApi_ReportPossibleActions",
    "VAppApi_ReportActionProgress",
    "VAppApi_ReportActionResult",
    "VAppApi_RegisterActionCallback",
    "VAppApi_RegisterMessageCallback",
    "VAppApi_SendResponseToMessage",
    "VAppApi_RegisterReloadCallback",
    "VAppApi_UnregisterReloadCallback",
    "VAppApi_UnregisterActionCallback",
    "VAppApi_DoVorAction",
    "VAppApi_CancelVorAction",
    "VAppApi_RegisterRemoveCallback",
    "VAppApi_UnregisterRemoveCallback",
    "VAppApi_GetData",
};

static CRITICAL_SECTION g_lock;
static Connection g_connections[MAX_CONNECTIONS];
/* Starts at 1 because serial 0 means a free slot. StandIn_Reset leaves it alone, so a handle from
   before a reset does not match a connection made after it. */
static uint64_t g_nextSerial = 1;
static ViewEntry g_view[MAX_APPLICATIONS];
static JournalEntry* g_journal;
static uint32_t g_journalLength;
static uint32_t g_journalCapacity;
static uint32_t g_sequence;
static Plan g_plans[StandInFunctionCount];
static HANDLE g_signal;
static StandInObserver g_observer;
static void* g_observerContext;

static size_t textUnits(const wchar_t* text)
{
    return text != NULL ? wcslen(text) : 0;
}

/* The caller owns the result and releases it with freeText. Zero units give an allocated empty
   string, even for a null text, so null means only that memory ran out. */
static wchar_t* copyText(const wchar_t* text, size_t units)
{
    wchar_t* copy = (wchar_t*)HeapAlloc(GetProcessHeap(), 0, (units + 1) * sizeof(wchar_t));
    if (copy == NULL)
        return NULL;
    if (units != 0)
        memcpy(copy, text, units * sizeof(wchar_t));
    copy[units] = 0;
    return copy;
}

static void freeText(wchar_t* text)
{
    if (text != NULL)
        HeapFree(GetProcessHeap(), 0, text);
}

static int64_t now(void)
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

/* Under the lock. The journal keeps a copy of text; a journal that cannot grow drops the entry's
 * text but keeps counting. */
static void record(StandInCall* call, const wchar_t* text)
{
    size_t units = textUnits(text);
    /* Numbered under the lock, so sequence follows the order in which calls finish, not the order
       in which they entered. */
    call->sequence = ++g_sequence;
    call->textLength = (uint32_t)units;
    /* Capacity goes from 0 to 64 and then doubles, so the 65th entry grows the array to 128. */
    if (g_journalLength == g_journalCapacity) {
        uint32_t grown = g_journalCapacity == 0 ? 64 : g_journalCapacity * 2;
        /* Kept in a local first: a failed HeapReAlloc leaves the old block valid, and overwriting
           g_journal with null would lose it. */
        JournalEntry* journal =
            g_journal == NULL
                ? (JournalEntry*)HeapAlloc(GetProcessHeap(), 0, grown * sizeof(JournalEntry))
                : (JournalEntry*)HeapReAlloc(GetProcessHeap(), 0, g_journal,
                                             grown * sizeof(JournalEntry));
        if (journal != NULL) {
            g_journal = journal;
            g_journalCapacity = grown;
        }
    }
    /* False only when growing failed. The entry is then not stored, but its sequence number is
       used and the observer and signal below still fire. */
    if (g_journalLength < g_journalCapacity) {
        JournalEntry* entry = &g_journal[g_journalLength++];
        entry->call = *call;
        entry->text = copyText(text, units);
    }
    /* The observer gets the caller's own text, not the journal's copy, so it sees the text even
       when that copy failed. */
    if (g_observer != NULL)
        g_observer(call, text, g_observerContext);
    /* Set after the entry is stored, though the lock is still held: a thread woken by it that
       reads the journal waits until this call leaves the lock. */
    if (g_signal != NULL)
        SetEvent(g_signal);
}

/* Outside the lock: a held call waits here without blocking the test exports. */
static void honourHold(uint32_t function)
{
    HANDLE entered;
    HANDLE release;
    /* Taking and clearing both events in one locked step gives the hold to exactly one call; a
       second call arriving at the same time passes straight through. */
    EnterCriticalSection(&g_lock);
    entered = g_plans[function].holdEntered;
    release = g_plans[function].holdRelease;
    g_plans[function].holdEntered = NULL;
    g_plans[function].holdRelease = NULL;
    LeaveCriticalSection(&g_lock);
    if (entered == NULL)
        return;
    /* Announces the arrival before waiting, so a test can act knowing the call is parked. The
       wait's result is not examined: after 60000 ms the call goes on as if released. */
    SetEvent(entered);
    WaitForSingleObject(release, HOLD_LIMIT_MS);
}

/* Under the lock: 1 and *status when the plan says this call fails. */
static int plannedFailure(uint32_t function, int32_t* status)
{
    Plan* plan = &g_plans[function];
    if (plan->failCount == 0)
        return 0;
    /* With a count of 2 the next two calls fail, taking it to 1 and then 0, and the third does its
       normal work. */
    --plan->failCount;
    *status = plan->failStatus;
    return 1;
}

static Connection* findConnection(uint64_t serial)
{
    int i;
    /* Free slots hold serial 0, so without this test a null handle would match the first free one. */
    if (serial == 0)
        return NULL;
    for (i = 0; i < MAX_CONNECTIONS; ++i) {
        if (g_connections[i].serial == serial)
            return &g_connections[i];
    }
    return NULL;
}

static ViewEntry* findView(const wchar_t* application, int create)
{
    int i;
    /* The whole table is searched before a slot is claimed, so an application keeps its one entry
       wherever free slots lie. Entries are given back only by StandIn_Reset; a 17th name gets
       null. */
    for (i = 0; i < MAX_APPLICATIONS; ++i) {
        if (g_view[i].used && wcscmp(g_view[i].application, application) == 0)
            return &g_view[i];
    }
    if (!create)
        return NULL;
    for (i = 0; i < MAX_APPLICATIONS; ++i) {
        if (!g_view[i].used) {
            g_view[i].used = 1;
            lstrcpynW(g_view[i].application, application, MAX_NAME);
            return &g_view[i];
        }
    }
    return NULL;
}

static uint32_t liveConnections(void)
{
    uint32_t live = 0;
    int i;
    for (i = 0; i < MAX_CONNECTIONS; ++i) {
        if (g_connections[i].serial != 0)
            ++live;
    }
    return live;
}

static void startCall(StandInCall* call, uint32_t function, uint64_t handle)
{
    memset(call, 0, sizeof(*call));
    call->function = function;
    call->handle = handle;
    /* Taken before any hold and before the lock, so time marks the entry to the export and leaves
       out the waiting that follows. */
    call->time = now();
    call->threadId = GetCurrentThreadId();
}

int32_t VAppApi_Initialize(void** handle, const wchar_t* application)
{
    StandInCall call;
    int32_t status = 0;
    startCall(&call, StandInInitialize, 0);
    honourHold(StandInInitialize);
    EnterCriticalSection(&g_lock);
    /* A planned failure comes before the argument checks: no slot is taken, *handle is not written
       and the journaled handle stays 0. */
    if (!plannedFailure(StandInInitialize, &status)) {
        if (handle == NULL || application == NULL) {
            status = STANDIN_E_ARGUMENT;
        } else {
            Connection* slot = NULL;
            int i;
            /* Stops at the first free slot; with all 64 in use slot stays null and the call
               answers STANDIN_E_MEMORY. */
            for (i = 0; slot == NULL && i < MAX_CONNECTIONS; ++i) {
                if (g_connections[i].serial == 0)
                    slot = &g_connections[i];
            }
            if (slot == NULL) {
                status = STANDIN_E_MEMORY;
            } else {
                /* The handle is this number and not an address: the first connection after loading
                   gets 1, the next 2. Callers must not dereference it. */
                slot->serial = g_nextSerial++;
                lstrcpynW(slot->application, application, MAX_NAME);
                *handle = (void*)(uintptr_t)slot->serial;
                call.handle = slot->serial;
            }
        }
    }
    call.result = status;
    record(&call, application);
    LeaveCriticalSection(&g_lock);
    return status;
}

int32_t VAppApi_Terminate(void** handle)
{
    StandInCall call;
    int32_t status = 0;
    startCall(&call, StandInTerminate, handle != NULL ? (uint64_t)(uintptr_t)*handle : 0);
    honourHold(StandInTerminate);
    EnterCriticalSection(&g_lock);
    if (!plannedFailure(StandInTerminate, &status)) {
        /* Uses the handle value read on entry, before any hold. *handle itself is left as it was,
           so ending the same connection twice answers STANDIN_E_HANDLE the second time. */
        Connection* connection = handle != NULL ? findConnection(call.handle) : NULL;
        if (connection == NULL) {
            status = handle == NULL ? STANDIN_E_ARGUMENT : STANDIN_E_HANDLE;
        } else {
            connection->serial = 0;
            connection->application[0] = 0;
        }
    }
    call.result = status;
    record(&call, NULL);
    LeaveCriticalSection(&g_lock);
    return status;
}

/* Update and Delete: the document replaces what the connection's application published before;
 * a withdrawal leaves nothing. */
static int32_t publishCall(uint32_t function, void* handle, const wchar_t* text, int withdraw)
{
    StandInCall call;
    int32_t status = 0;
    startCall(&call, function, (uint64_t)(uintptr_t)handle);
    honourHold(function);
    EnterCriticalSection(&g_lock);
    if (!plannedFailure(function, &status)) {
        Connection* connection = findConnection(call.handle);
        ViewEntry* view = NULL;
        /* The connection is checked first: an ended handle with a null text answers
           STANDIN_E_HANDLE, not STANDIN_E_ARGUMENT. Only a call that passes both checks looks up
           or claims a view entry. */
        if (connection == NULL)
            status = STANDIN_E_HANDLE;
        else if (text == NULL)
            status = STANDIN_E_ARGUMENT;
        else if ((view = findView(connection->application, 1)) == NULL)
            status = STANDIN_E_MEMORY;
        if (status == 0) {
            wchar_t* document = NULL;
            size_t units = textUnits(text);
            /* The new copy is made before the old document is freed, so running out of memory
               leaves the published one in place. A withdrawal skips the copy and stores null. */
            if (!withdraw && (document = copyText(text, units)) == NULL) {
                status = STANDIN_E_MEMORY;
            } else {
                freeText(view->document);
                view->document = document;
                view->length = withdraw ? 0 : (uint32_t)units;
            }
        }
    }
    call.result = status;
    /* The text is journaled for withdrawals and failed calls too, although neither publishes it. */
    record(&call, text);
    LeaveCriticalSection(&g_lock);
    return status;
}

int32_t VAppApi_Update(void* handle, const wchar_t* document)
{
    return publishCall(StandInUpdate, handle, document, 0);
}

int32_t VAppApi_Delete(void* handle, const wchar_t* document)
{
    return publishCall(StandInDelete, handle, document, 1);
}

int32_t VAppApi_SetConnectionWaiting(void* handle, int32_t waiting)
{
    StandInCall call;
    int32_t status = 0;
    startCall(&call, StandInSetConnectionWaiting, (uint64_t)(uintptr_t)handle);
    /* The value is only journaled; no connection state changes with it. */
    call.number = waiting;
    honourHold(StandInSetConnectionWaiting);
    EnterCriticalSection(&g_lock);
    /* The order matters: the handle is looked up only when no failure was planned, so a planned
       status is not overwritten by STANDIN_E_HANDLE. */
    if (!plannedFailure(StandInSetConnectionWaiting, &status) &&
        findConnection(call.handle) == NULL)
        status = STANDIN_E_HANDLE;
    call.result = status;
    record(&call, NULL);
    LeaveCriticalSection(&g_lock);
    return status;
}

/* The 19 exports the module binds but never calls: they answer 0 and are journaled with their
 * first argument as the handle. */
static int32_t otherCall(uint32_t function, void* first)
{
    StandInCall call;
    /* Stays 0 unless a plan replaces it; the first argument is not checked against the connection
       table. */
    int32_t status = 0;
    startCall(&call, function, (uint64_t)(uintptr_t)first);
    honourHold(function);
    EnterCriticalSection(&g_lock);
    (void)plannedFailure(function, &status);
    call.result = status;
    record(&call, NULL);
    LeaveCriticalSection(&g_lock);
    return status;
}

/* Defines one export that ignores all but its first argument. The slot must be the name's index in
   kExportNames, because StandIn_FailNext and StandIn_HoldNext find the plan by that index. */
#define OTHER_EXPORT(slot, name)                                                                   \
    int32_t name(void* first, void* second, void* third, void* fourth)                             \
    {                                                                                              \
        (void)second;                                                                              \
        (void)third;                                                                               \
        (void)fourth;                                                                              \
        return otherCall(slot, first);                                                             \
    }

OTHER_EXPORT(5, VAppApi_StartTransaction)
OTHER_EXPORT(6, VAppApi_CommitTransaction)
OTHER_EXPORT(7, VAppApi_CancelTransaction)
OTHER_EXPORT(8, VAppApi_RegisterCallback)
OTHER_EXPORT(9, VAppApi_UnregisterCallback)
OTHER_EXPORT(11, VAppApi_ReportPossibleActions)
OTHER_EXPORT(12, VAppApi_ReportActionProgress)
OTHER_EXPORT(13, VAppApi_ReportActionResult)
OTHER_EXPORT(14, VAppApi_RegisterActionCallback)
OTHER_EXPORT(15, VAppApi_RegisterMessageCallback)
OTHER_EXPORT(16, VAppApi_SendResponseToMessage)
OTHER_EXPORT(17, VAppApi_RegisterReloadCallback)
OTHER_EXPORT(18, VAppApi_UnregisterReloadCallback)
OTHER_EXPORT(19, VAppApi_UnregisterActionCallback)
OTHER_EXPORT(20, VAppApi_DoVorAction)
OTHER_EXPORT(21, VAppApi_CancelVorAction)
OTHER_EXPORT(22, VAppApi_RegisterRemoveCallback)
OTHER_EXPORT(23, VAppApi_UnregisterRemoveCallback)
OTHER_EXPORT(24, VAppApi_GetData)

static int functionByName(const char* name)
{
    int i;
    if (name == NULL)
        return -1;
    /* Starts at 1 because slot 0 stands for the unload, which is not an export and takes no plan. */
    for (i = 1; i < StandInFunctionCount; ++i) {
        if (strcmp(kExportNames[i], name) == 0)
            return i;
    }
    return -1;
}

/* The caller holds the lock. Only the texts are freed; the array and its capacity stay for the
   next entries. */
static void clearJournal(void)
{
    uint32_t i;
    for (i = 0; i < g_journalLength; ++i)
        freeText(g_journal[i].text);
    g_journalLength = 0;
}

uint32_t StandIn_JournalLength(void)
{
    uint32_t length;
    EnterCriticalSection(&g_lock);
    length = g_journalLength;
    LeaveCriticalSection(&g_lock);
    return length;
}

int32_t StandIn_JournalEntry(uint32_t index, StandInCall* call, wchar_t* text, uint32_t capacity)
{
    int32_t result = -1;
    EnterCriticalSection(&g_lock);
    if (index < g_journalLength && call != NULL) {
        const JournalEntry* entry = &g_journal[index];
        *call = entry->call;
        result = 1;
        /* The capacity must exceed the length to leave room for the terminator: a text of 5 units
           needs 6. A null text or a smaller buffer leaves the result at 1. */
        if (text != NULL && capacity > entry->call.textLength) {
            if (entry->text != NULL)
                memcpy(text, entry->text, entry->call.textLength * sizeof(wchar_t));
            /* An entry whose text copy failed yields an empty string here, while call->textLength
               still gives the original length. */
            text[entry->text != NULL ? entry->call.textLength : 0] = 0;
            result = 0;
        }
    }
    LeaveCriticalSection(&g_lock);
    return result;
}

void StandIn_ClearJournal(void)
{
    EnterCriticalSection(&g_lock);
    /* The sequence numbers run on: after three calls and a clear, the next entry has index 0 but
       sequence 4. */
    clearJournal();
    LeaveCriticalSection(&g_lock);
}

void StandIn_Reset(void)
{
    int i;
    EnterCriticalSection(&g_lock);
    clearJournal();
    g_sequence = 0;
    for (i = 0; i < MAX_APPLICATIONS; ++i) {
        freeText(g_view[i].document);
        memset(&g_view[i], 0, sizeof(g_view[i]));
    }
    memset(g_connections, 0, sizeof(g_connections));
    /* A call already parked in honourHold is not released by this: it waits on its own copies of
       the events. */
    memset(g_plans, 0, sizeof(g_plans));
    g_signal = NULL;
    g_observer = NULL;
    g_observerContext = NULL;
    LeaveCriticalSection(&g_lock);
}

int32_t StandIn_View(const wchar_t* application, wchar_t* text, uint32_t capacity,
                     uint32_t* length)
{
    int32_t result = 0;
    const ViewEntry* view;
    if (application == NULL || length == NULL)
        return -2;
    EnterCriticalSection(&g_lock);
    view = findView(application, 0);
    *length = 0;
    /* An entry without a document, as after a withdrawal, answers 0 just like an unknown
       application. */
    if (view != NULL && view->document != NULL) {
        *length = view->length;
        /* A null text with capacity 0 asks for the size: the answer is -1 and *length holds the
           units. A buffer of *length + 1 units then fits, unless the document changes in between. */
        if (text != NULL && capacity > view->length) {
            /* One unit more than the length, to take the terminator that copyText stored. */
            memcpy(text, view->document, (view->length + 1) * sizeof(wchar_t));
            result = 1;
        } else {
            result = -1;
        }
    }
    LeaveCriticalSection(&g_lock);
    return result;
}

int32_t StandIn_FailNext(const char* exportName, int32_t status, uint32_t count)
{
    int function = functionByName(exportName);
    if (function < 0)
        return -1;
    EnterCriticalSection(&g_lock);
    g_plans[function].failStatus = status;
    /* Replaces what is left of an earlier plan and does not add to it; a count of 0 cancels it. */
    g_plans[function].failCount = count;
    LeaveCriticalSection(&g_lock);
    return 0;
}

int32_t StandIn_HoldNext(const char* exportName, void* entered, void* release)
{
    int function = functionByName(exportName);
    if (function < 0)
        return -1;
    EnterCriticalSection(&g_lock);
    /* A null entered cancels a pending hold, since honourHold waits only when entered is set. The
       caller must keep both events open until the held call has gone on. */
    g_plans[function].holdEntered = (HANDLE)entered;
    g_plans[function].holdRelease = (HANDLE)release;
    LeaveCriticalSection(&g_lock);
    return 0;
}

void StandIn_SetSignal(void* event)
{
    EnterCriticalSection(&g_lock);
    /* The handle is borrowed: the caller must keep the event open until it sets another signal or
       resets. */
    g_signal = (HANDLE)event;
    LeaveCriticalSection(&g_lock);
}

void StandIn_SetObserver(StandInObserver observer, void* context)
{
    EnterCriticalSection(&g_lock);
    /* Both change under one lock, so record cannot pair a new observer with the old context. */
    g_observer = observer;
    g_observerContext = context;
    LeaveCriticalSection(&g_lock);
}

uint32_t StandIn_LiveConnections(void)
{
    uint32_t live;
    EnterCriticalSection(&g_lock);
    live = liveConnections();
    LeaveCriticalSection(&g_lock);
    return live;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&g_lock);
    } else if (reason == DLL_PROCESS_DETACH) {
        StandInCall call;
        startCall(&call, StandInUnload, 0);
        EnterCriticalSection(&g_lock);
        /* Counted before StandIn_Reset clears the connections, so the observer learns how many
           were not ended. */
        call.number = (int32_t)liveConnections();
        call.sequence = ++g_sequence;
        /* Must come before StandIn_Reset, which clears the observer. */
        if (g_observer != NULL)
            g_observer(&call, NULL, g_observerContext);
        /* Enters g_lock a second time on this thread, which a critical section allows to its
           owner. */
        StandIn_Reset();
        /* StandIn_Reset frees the texts but keeps the array, so the array is released here. */
        HeapFree(GetProcessHeap(), 0, g_journal);
        g_journal = NULL;
        g_journalCapacity = 0;
        LeaveCriticalSection(&g_lock);
        DeleteCriticalSection(&g_lock);
    }
    return TRUE;
}
