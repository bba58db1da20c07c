/* What the sibling stand-ins report to tests: events counted per module name, the last
   identifier a module was asked for, and an optional hook that a module's start calls. The
   counter library stays loaded in the test process while the stand-ins come and go, so the
   counts outlive the modules themselves. */
#pragma once

#include <stddef.h>
#include <wchar.h>

#ifdef QELSIB_COUNTER_BUILD
#define QELSIB_COUNTER_API __declspec(dllexport)
#else
#define QELSIB_COUNTER_API __declspec(dllimport)
#endif

enum
{
    QELSIB_EVENT_ATTACH = 0,      /* process attach: the file was mapped */
    QELSIB_EVENT_DETACH = 1,      /* process detach: the file was unmapped */
    QELSIB_EVENT_INIT = 2,        /* QelModuleInit entered */
    QELSIB_EVENT_FINISH = 3,      /* QelModuleFinish entered */
    QELSIB_EVENT_GET_OBJECT2 = 4, /* GetQelObject2 entered */
    QELSIB_EVENT_GET_OBJECT = 5,  /* GetQelObject entered */
    QELSIB_EVENT_EVENTS = 6
};

/* A hook for QelModuleInit of the gating stand-in: its result is the start's result. */
typedef long (*QelSiblingInitHook)(const wchar_t* module);

QELSIB_COUNTER_API void QelSiblingRecordEvent(const wchar_t* module, int event);
QELSIB_COUNTER_API void QelSiblingRecordIdentifier(const wchar_t* module, const void* identifier,
                                                   size_t size);
QELSIB_COUNTER_API long QelSiblingCount(const wchar_t* module, int event);
/* 1 when module was asked at all: the identifier's address, its first 16 bytes, its size. */
QELSIB_COUNTER_API int QelSiblingLastIdentifier(const wchar_t* module, const void** address,
                                                unsigned char* bytes, size_t* size);
QELSIB_COUNTER_API void QelSiblingReset(void);
QELSIB_COUNTER_API void QelSiblingSetInitHook(QelSiblingInitHook hook);
QELSIB_COUNTER_API long QelSiblingRunInitHook(const wchar_t* module);
