// The DLL's exports and entry function: thin shells over the module's counting rules.

#include "module/module_entry.h"

#include <windows.h>

extern "C" {

qel::QelStatus QelModuleInit()
{
    return qel::moduleEntry().init();
}

qel::QelStatus QelModuleFinish()
{
    return qel::moduleEntry().finish();
}

int32_t GetLockCount()
{
    return qel::lockCount();
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        qel::moduleEntry().processAttach();
        break;
    case DLL_PROCESS_DETACH:
        qel::moduleEntry().processDetach();
        break;
    default:
        break;
    }
    return TRUE;
}
}
