// The DLL's exports and entry function: thin shells over the module's counting rules.

#include "dll/runtime_threads.h"
#include "module/module_entry.h"
#include "plugin/vpn_plugin.h"

#include <windows.h>

// The C++ runtime linked into this DLL allocates, at load, a reserve for exceptions thrown while
// memory runs out, and frees it only when asked: without this, every unload of the DLL by its
// host would lose it (some 73 KB).
namespace __gnu_cxx {
void __freeres();
}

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

qel::QelStatus GetQelObject(const void* interfaceId, void** out)
{
    return qel::getQelObject(interfaceId, out);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        qel::moduleEntry().processAttach();
        break;
    case DLL_PROCESS_DETACH:
        // A non-null reserved argument means the process is ending (not FreeLibrary).
        if (reserved != nullptr)
            qel::noteProcessTermination();
        qel::moduleEntry().processDetach();
        // An ending process gives everything back at once; nothing of ours throws after this.
        if (reserved == nullptr) {
            __gnu_cxx::__freeres();
            qel::finishRuntimeThreads();
        }
        break;
    default:
        break;
    }
    return TRUE;
}
}
