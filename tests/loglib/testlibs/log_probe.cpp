// A test DLL holding the module's whole core and its entry function, with two exports of its
// own: one that asks the log binding for a logger as the plug-in object does, and one that points
// the core's test-only places (the "QelDir" key, the component keys, the special folders) at a
// test's scratch keys and folder. The texts passed must outlive the DLL's use of them.

#include "loader/module_registry.h"
#include "loglib/log_configuration.h"
#include "loglib/log_library.h"

#include <cstdint>

extern "C" {

int32_t ProbeGetLogger(const wchar_t* name, void** out)
{
    qel::SharedInstanceHandle<qel::LogConfiguration> configuration = qel::acquireLogConfiguration();
    if (!configuration)
        return qel::QEL_E_OUT_OF_MEMORY;
    qel::Logger* logger = nullptr;
    qel::QelStatus status = configuration.get()->getLogger(name, &logger);
    *out = logger;
    return status;
}

void ProbeUseScratchPlaces(const wchar_t* libraryKey, const wchar_t* softwareRoot,
                           const wchar_t* servicesRoot, const wchar_t* productDataRoot)
{
    qel::setLogLibraryKeyForTest(libraryKey);
    qel::setComponentKeyRootsForTesting(softwareRoot, servicesRoot);
    qel::setProductDataRootForTest(productDataRoot);
}
}
