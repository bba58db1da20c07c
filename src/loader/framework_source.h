#pragma once
// FrameworkSource: a module loader set up on the maker's installation directory (the one that
// holds this module's own file), with three ways to ask for an object: by interface identifier
// through the module table, from a component's module, or from a named module in a directory.
//
// Used by its owner's thread: initialise once before the other operations; getObjectByIid is
// serialised by the source's own lock, the others by the loader's.

#include "base/qel_status.h"
#include "base/text/string_view.h"
#include "loader/module_loader.h"
#include "loader/module_registry.h"

#include <cstddef>
#include <memory>

namespace qel {

// Which sibling module implements an interface: the identifier and the module's short name
// (the file name without ".dll").
struct ModuleTableRow
{
    const InterfaceId* identifier;
    const wchar_t* module;
};

struct ModuleTable
{
    const ModuleTableRow* rows;
    size_t count;
};

// The table this module ships. It names no interfaces: the catalogue of the maker's other
// components is not part of this module, and nothing here asks by identifier alone.
const ModuleTable& shippedModuleTable();

class FrameworkSource
{
public:
    // table must outlive the source.
    explicit FrameworkSource(const ModuleTable& table = shippedModuleTable());
    virtual ~FrameworkSource();
    FrameworkSource(const FrameworkSource&) = delete;
    FrameworkSource& operator=(const FrameworkSource&) = delete;

    // The object for identifier from the module the table names for it, in the base
    // directory. QEL_E_INVALID_ARGUMENT when the table does not know it (the loader is not
    // touched); QEL_E_NOT_INITIALIZED before initialise.
    [[nodiscard]] virtual QelStatus getObjectByIid(const InterfaceId& identifier, void** out);
    // The loader's releaseAll; nothing before initialise.
    virtual void releaseAll(uint8_t flag);
    // The loader's getComponentObject; QEL_E_NOT_INITIALIZED before initialise.
    [[nodiscard]] virtual QelStatus getComponentObject(const ComponentRequest& request, void** out);
    // The loader's getModuleObject for the request's module and identifier in directory;
    // QEL_E_NOT_INITIALIZED before initialise.
    [[nodiscard]] virtual QelStatus getModuleObject(const ComponentRequest& request,
                                                    StringView directory, void** out);

    // Makes a new loader whose base directory is the directory of this module's own file and
    // puts it in place of the current one (which is destroyed, releasing what it held). On
    // failure the current state stays.
    [[nodiscard]] QelStatus initialise();

    bool isInitialised() const { return m_state != nullptr; }
    // The base directory, empty before initialise.
    StringView baseDirectory() const;

private:
    struct State;

    const ModuleTable* m_table;
    std::unique_ptr<State> m_state;
};

} // namespace qel
