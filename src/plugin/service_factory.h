#pragma once
// ServiceFactory: the module-wide maker of the objects the state provider works with (a registry
// key watcher, an app-API binder, a file service). It keeps no state: every call makes a new
// object that the caller owns. A shared instance, created on first use and torn down at unload;
// any thread.

#include "appapi/app_api_binder.h"
#include "base/counted_ref.h"
#include "base/qel_status.h"
#include "log/logger.h"
#include "plugin/file_service.h"
#include "plugin/registry_key_watcher.h"

#include <cstdint>

namespace qel {

class ServiceFactory
{
public:
    // For SharedInstance: a new factory with count 1.
    [[nodiscard]] static QelStatus createInstance(ServiceFactory** out);

    ServiceFactory() = default;
    ServiceFactory(const ServiceFactory&) = delete;
    ServiceFactory& operator=(const ServiceFactory&) = delete;

    // A new binder in out, destroyed by the caller. QEL_E_OUT_OF_MEMORY.
    [[nodiscard]] virtual QelStatus createAppApiBinder(AppApiBinder** out);
    // A new watcher (count 1) in out, borrowing logger for its records. QEL_E_OUT_OF_MEMORY or
    // the watcher's construction status; a watcher that failed to construct is never handed out.
    [[nodiscard]] virtual QelStatus createRegistryWatcher(RegistryKeyWatcher** out,
                                                          Logger* logger);
    // A new file service in out, destroyed by the caller. QEL_E_OUT_OF_MEMORY.
    [[nodiscard]] virtual QelStatus createFileService(FileService** out);

    int32_t addRef();
    int32_t release();

protected:
    virtual ~ServiceFactory() = default;

private:
    RefCount m_refs;
};

// The shared factory; the pointer stays valid until unload. QEL_E_OUT_OF_MEMORY when it cannot
// be made, QEL_E_NOT_AVAILABLE after the teardown.
[[nodiscard]] QelStatus acquireServiceFactory(ServiceFactory** out);

} // namespace qel
