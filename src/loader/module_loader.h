#pragma once
// ModuleLoader: a client's handle on the module registry. It obtains objects from sibling
// modules, from a named module in a given directory or from the module of a registered
// component, and keeps one registry reference for every component record and loaded module it
// has touched until it releases them all (releaseAll or destruction).
//
// The table may be called by code built by another compiler: one slot per operation, in this
// order, and no virtual destructor (it would take two slots). Each loader serialises its
// operations with its own lock, taken before the registry lock.

#include "base/qel_status.h"
#include "base/text/string_view.h"
#include "loader/module_registry.h"
#include "log/logger.h"

#include <cstdint>

namespace qel {

class ModuleLoader
{
public:
    // The directory used when a component cannot be resolved; a NUL-terminated path, or null to
    // empty it. QEL_E_OUT_OF_MEMORY leaves the old one.
    virtual QelStatus setBaseDirectory(const wchar_t* path) = 0;
    // The object for identifier from module (short name, without ".dll") in directory. The
    // module stays loaded until this loader releases it. QEL_E_INVALID_ARGUMENT for an empty
    // name or null pointers; the registry's and the module's failures as they come.
    virtual QelStatus getModuleObject(StringView directory, StringView module,
                                      const InterfaceId* identifier, void** out) = 0;
    // The object from the request's module in the directory of its component, else in the base
    // directory. When neither works: the component's failure, logged (592).
    virtual QelStatus getComponentObject(const ComponentRequest* request, void** out) = 0;
    // Gives back every reference this loader holds; flag 0 does nothing.
    virtual void releaseAll(uint8_t flag) = 0;
    // Releases everything and frees the loader.
    virtual void destroy() = 0;
    // Hooks around library loading, kept for callers that set them; this module never calls
    // them. Setting one clears the other.
    virtual void setLoadObserver(void* observer) = 0;
    virtual void setLoadObserver2(void* observer) = 0;
    // Interface 41 up to version 5: *current = 5 and the loader (null above version 5). Any
    // other number: *current = 0 and null.
    virtual ModuleLoader* queryInterface(uint32_t number, uint32_t version, uint32_t* current) = 0;
    // The logger for the loader's and the registry's records (borrowed, may be null).
    virtual void setLogger(Logger* logger) = 0;
    virtual Logger* getLogger() = 0;
    // The other compiler's destructor slot: destroys the loader, and frees it when bit 0 of
    // flags is set.
    virtual void deletingDestructor(uint32_t flags) = 0;

protected:
    ~ModuleLoader() = default;
};

constexpr uint32_t kModuleLoaderInterface = 41;
constexpr uint32_t kModuleLoaderVersion = 5;

// How a new loader reaches its creator: store receives the destination and the loader and
// takes it over on success; its result is returned. A failing store leaves the loader to
// createModuleLoader, which destroys it.
struct ModuleLoaderRequest
{
    QelStatus (*store)(void* destination, ModuleLoader* loader);
    void* destination;
    uint32_t version;
};

// Creates a loader on the module's registry (made with the first loader). Versions above 5:
// QEL_E_NOT_SUPPORTED; QEL_E_INVALID_ARGUMENT without a store operation; QEL_E_OUT_OF_MEMORY.
[[nodiscard]] QelStatus createModuleLoader(const ModuleLoaderRequest& request);

// createModuleLoader storing into *out.
[[nodiscard]] QelStatus createModuleLoader(uint32_t version, ModuleLoader** out);

} // namespace qel
