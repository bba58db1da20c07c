/* A host DLL that releases a plug-in object from its entry function when it is unloaded: the
 * release then runs under the loader lock, as it does for a host whose own DLL gives its objects
 * back at unload. DetachHost_Keep hands it the object (and the reference) to release, and where
 * to write how long that release took, in milliseconds. */
#include <windows.h>

#include <stdint.h>

typedef struct PluginTable
{
    void (*destroy)(void* self);
    int32_t (*addRef)(void* self);
    int32_t (*release)(void* self);
    int32_t (*start)(void* self);
    int32_t (*stop)(void* self);
} PluginTable;

typedef struct PluginObject
{
    const PluginTable* table;
} PluginObject;

static PluginObject* g_kept;
static volatile LONG* g_releaseMs;

__declspec(dllexport) void DetachHost_Keep(void* object, volatile LONG* releaseMs)
{
    g_kept = (PluginObject*)object;
    g_releaseMs = releaseMs;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    if (reason == DLL_PROCESS_DETACH && reserved == NULL && g_kept != NULL) {
        PluginObject* object = g_kept;
        ULONGLONG start = GetTickCount64();
        g_kept = NULL;
        (void)object->table->release(object);
        if (g_releaseMs != NULL)
            *g_releaseMs = (LONG)(GetTickCount64() - start);
    }
    return TRUE;
}
