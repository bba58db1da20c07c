/* The stand-ins' counter library (see sibling_counter.h). */
#define QELSIB_COUNTER_BUILD
#include "sibling_counter.h"

#include <windows.h>

#include <string.h>

/* Keeps a fixed table of per-module tallies in the library's own memory, read and written under
   g_lock. The recording calls claim a slot through slotOf on a module's first use; the reading
   calls look up without claiming, so asking about an unknown module takes no room. The init hook
   sits apart from the table: one volatile pointer for the whole library, read and written without
   the lock. DllMain creates the lock at process attach, before the exports can use it. */
#define QELSIB_MODULES 32
#define QELSIB_NAME_UNITS 64

/* An empty name marks a free slot, so a zeroed table is an empty table and QelSiblingReset needs
   only a memset. */
typedef struct
{
    wchar_t name[QELSIB_NAME_UNITS];
    long counts[QELSIB_EVENT_EVENTS];
    const void* identifier;
    unsigned char bytes[16];
    size_t size;
    int asked;
} ModuleCounts;

static CRITICAL_SECTION g_lock;
static ModuleCounts g_modules[QELSIB_MODULES];
static QelSiblingInitHook volatile g_hook;

/* The slot of module, made on first use; null when the table is full. Under g_lock. */
static ModuleCounts* slotOf(const wchar_t* module, int create)
{
    for (int i = 0; i < QELSIB_MODULES; ++i) {
        if (g_modules[i].name[0] != 0 && wcscmp(g_modules[i].name, module) == 0)
            return &g_modules[i];
    }
    if (!create)
        return NULL;
    for (int i = 0; i < QELSIB_MODULES; ++i) {
        if (g_modules[i].name[0] == 0) {
            /* Copies at most 63 units. The slot is still zeroed here, so its last unit stays the
               terminator that wcsncpy leaves out for a long name. */
            wcsncpy(g_modules[i].name, module, QELSIB_NAME_UNITS - 1);
            return &g_modules[i];
        }
    }
    return NULL;
}

void QelSiblingRecordEvent(const wchar_t* module, int event)
{
    if (event < 0 || event >= QELSIB_EVENT_EVENTS)
        return;
    EnterCriticalSection(&g_lock);
    ModuleCounts* slot = slotOf(module, 1);
    if (slot != NULL)
        ++slot->counts[event];
    LeaveCriticalSection(&g_lock);
}

void QelSiblingRecordIdentifier(const wchar_t* module, const void* identifier, size_t size)
{
    EnterCriticalSection(&g_lock);
    ModuleCounts* slot = slotOf(module, 1);
    if (slot != NULL) {
        slot->identifier = identifier;
        slot->size = size;
        slot->asked = 1;
        /* Reads 16 bytes whatever size says, so a non-null identifier must point at no fewer than
           that. */
        if (identifier != NULL)
            memcpy(slot->bytes, identifier, 16);
    }
    LeaveCriticalSection(&g_lock);
}

long QelSiblingCount(const wchar_t* module, int event)
{
    /* Stays 0 for a module without a slot; only an event out of range answers -1. */
    long count = 0;
    if (event < 0 || event >= QELSIB_EVENT_EVENTS)
        return -1;
    EnterCriticalSection(&g_lock);
    ModuleCounts* slot = slotOf(module, 0);
    if (slot != NULL)
        count = slot->counts[event];
    LeaveCriticalSection(&g_lock);
    return count;
}

int QelSiblingLastIdentifier(const wchar_t* module, const void** address, unsigned char* bytes,
                             size_t* size)
{
    int asked = 0;
    EnterCriticalSection(&g_lock);
    ModuleCounts* slot = slotOf(module, 0);
    /* The three outputs are written only in this branch; on a result of 0 the caller's variables
       are untouched. */
    if (slot != NULL && slot->asked) {
        asked = 1;
        *address = slot->identifier;
        memcpy(bytes, slot->bytes, 16);
        *size = slot->size;
    }
    LeaveCriticalSection(&g_lock);
    return asked;
}

void QelSiblingReset(void)
{
    EnterCriticalSection(&g_lock);
    memset(g_modules, 0, sizeof(g_modules));
    LeaveCriticalSection(&g_lock);
    g_hook = NULL;
}

void QelSiblingSetInitHook(QelSiblingInitHook hook)
{
    g_hook = hook;
}

long QelSiblingRunInitHook(const wchar_t* module)
{
    /* One read into a local keeps the null test and the call on the same pointer if another thread
       changes the hook. The hook runs outside g_lock, so it may block without stalling the
       counters. */
    QelSiblingInitHook hook = g_hook;
    return hook != NULL ? hook(module) : 0;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH)
        InitializeCriticalSection(&g_lock);
    else if (reason == DLL_PROCESS_DETACH)
        DeleteCriticalSection(&g_lock);
    return TRUE;
}
