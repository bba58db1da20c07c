#pragma once
// AppApiBinder: finds the dashboard's app-API library through the registry (local machine,
// 64-bit view, "Software\Qel\Vor", value "AppApi1_x64": the library's full path, refused unless
// fully qualified), loads it and fills a client's function table with its 24 exports. The library
// stays loaded until the binder is destroyed; the client must not call through its table
// afterwards. No lock: the client binds once, under its own lock.

#include "appapi/app_api_function_table.h"
#include "base/native/dll_handle.h"
#include "base/qel_status.h"
#include "base/text/string_view.h"

namespace qel {

class AppApiBinder
{
public:
    AppApiBinder() = default;
    AppApiBinder(const AppApiBinder&) = delete;
    AppApiBinder& operator=(const AppApiBinder&) = delete;

    // Slot 0 (the destructor): unloads the library if this binder loaded one, and deletes it.
    virtual void destroy();
    // Loads the library and fills every slot of table in slot order, each as soon as it is found
    // (slots bound before a failure keep their addresses). QEL_E_LOCKED (table untouched) when
    // this binder has loaded the library already; QEL_E_INVALID_NAME, with nothing loaded, when
    // the registered path is not fully qualified; QEL_E_OBJECT_NOT_FOUND when the registration or
    // the library cannot be read or loaded, QEL_E_OUT_OF_MEMORY when memory ran out doing it; the
    // system's lookup status when an export of groups 1
    // and 2 is missing, QEL_W_PROC_NOT_FOUND for one of the later groups.
    [[nodiscard]] virtual QelStatus bind(AppApiFunctionTable* table);

    bool isLoaded() const { return m_library.handle() != nullptr; }

protected:
    virtual ~AppApiBinder() = default;

private:
    DllHandle m_library;
};

// Tests only: bind reads the library's path from this key path (local machine, 64-bit view,
// value "AppApi1_x64") instead of "Software\Qel\Vor"; the empty path restores it.
[[nodiscard]] QelStatus setAppApiRegistrationForTesting(StringView keyPath);

} // namespace qel
