/* A sibling module of the maker as the module loader meets it. One source, built into several
   stand-ins that differ in what they export (QELSIB_WITH_OBJECT2, _OBJECT1, _INIT, _FINISH) and
   in how they answer (QELSIB_WITH_INIT_FAILS, _NOT_SUPPORTED, _GATE).
   Every call is reported to the counter library under the module's name.

   Objects: identifiers whose first byte is 0xEE are refused with an access failure, 0xEF gets
   a success without an object; any other gets the module's one object, whose slot 0 returns
   the module's name. */
#include "sibling_counter.h"

#include <windows.h>

#define QELSIB_WIDE2(x) L## #x
#define QELSIB_WIDE(x) QELSIB_WIDE2(x)
#define QELSIB_NAME QELSIB_WIDE(QELSIB_MODULE)

#define QELSIB_E_INVALID_ARGUMENT ((long)0xE0010002)
#define QELSIB_E_UNEXPECTED ((long)0xE0010020)
#define QELSIB_E_NOT_SUPPORTED ((long)0xE0010054)
#define QELSIB_E_ACCESS_DENIED ((long)0xE0010058)

typedef struct SiblingObject
{
    const void* const* table;
} SiblingObject;

static const wchar_t* objectName(SiblingObject* self)
{
    (void)self;
    return QELSIB_NAME;
}

static const void* const g_table[] = {(const void*)&objectName};
static SiblingObject g_object = {g_table};

static long answer(const unsigned char* identifier, size_t size, void** out)
{
    if (identifier == NULL || out == NULL || size != 16)
        return QELSIB_E_INVALID_ARGUMENT;
#ifdef QELSIB_WITH_NOT_SUPPORTED
    return QELSIB_E_NOT_SUPPORTED;
#else
    if (identifier[0] == 0xEE)
        return QELSIB_E_ACCESS_DENIED;
    *out = identifier[0] == 0xEF ? NULL : &g_object;
    return 0;
#endif
}

#ifdef QELSIB_WITH_OBJECT2
__declspec(dllexport) long GetQelObject2(const void* identifier, size_t size, void** out)
{
    QelSiblingRecordEvent(QELSIB_NAME, QELSIB_EVENT_GET_OBJECT2);
    QelSiblingRecordIdentifier(QELSIB_NAME, identifier, size);
    return answer((const unsigned char*)identifier, size, out);
}
#endif

#ifdef QELSIB_WITH_OBJECT1
__declspec(dllexport) long GetQelObject(const void* identifier, void** out)
{
    QelSiblingRecordEvent(QELSIB_NAME, QELSIB_EVENT_GET_OBJECT);
    QelSiblingRecordIdentifier(QELSIB_NAME, identifier, 16);
    return answer((const unsigned char*)identifier, 16, out);
}
#endif

#ifdef QELSIB_WITH_INIT
__declspec(dllexport) long QelModuleInit(void)
{
    QelSiblingRecordEvent(QELSIB_NAME, QELSIB_EVENT_INIT);
#if defined(QELSIB_WITH_INIT_FAILS)
    return QELSIB_E_UNEXPECTED;
#elif defined(QELSIB_WITH_GATE)
    return QelSiblingRunInitHook(QELSIB_NAME);
#else
    return 0;
#endif
}
#endif

#ifdef QELSIB_WITH_FINISH
__declspec(dllexport) long QelModuleFinish(void)
{
    QelSiblingRecordEvent(QELSIB_NAME, QELSIB_EVENT_FINISH);
    return 0;
}
#endif

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH)
        QelSiblingRecordEvent(QELSIB_NAME, QELSIB_EVENT_ATTACH);
    else if (reason == DLL_PROCESS_DETACH)
        QelSiblingRecordEvent(QELSIB_NAME, QELSIB_EVENT_DETACH);
    return TRUE;
}
