#pragma once
// ModuleRegistry: the module-wide cache of sibling modules (the maker's DLLs that hand out
// objects through GetQelObject2 or GetQelObject). It resolves registered components to their
// installation directories, loads each module file once per directory, counts references and
// finishes and unloads a module when its last user lets go.
//
// Clients use a ModuleLoader, which holds references here on their behalf. Every operation
// below runs with the registry lock held once by the caller; the lock is left while a sibling
// module's code runs (its start-up, its finish, its unload), so that code never runs under it.

#include "base/native/critical_section_lock.h"
#include "base/native/dll_handle.h"
#include "base/qel_status.h"
#include "base/text/string_view.h"
#include "base/text/wide_string.h"
#include "log/logger.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qel {

// A 16-byte interface identifier, compared byte for byte (the bytes in memory order).
struct InterfaceId
{
    uint8_t bytes[16];
};

bool operator==(const InterfaceId& a, const InterfaceId& b);

// What a client asks for: the module of a registered component (name and version), or of the
// same name in the loader's base directory, and the interface to obtain from it. Pointers to
// NUL-terminated UTF-16 strings; the layout is shared with callers in other modules.
struct ComponentRequest
{
    const wchar_t* component;
    const wchar_t* version;
    const wchar_t* module;
    const InterfaceId* identifier;
};

// The exports of a sibling module as this module calls them.
using GetQelObject2Function = QelStatus (*)(const InterfaceId* identifier, size_t size, void** out);
using GetQelObjectFunction = QelStatus (*)(const InterfaceId* identifier, void** out);
using QelModuleInitFunction = QelStatus (*)();
using QelModuleFinishFunction = QelStatus (*)();

// A directory that holds loaded modules or that registered components point at. Defined with
// the registry's maps; callers only pass it back.
struct DirectoryEntry;

// A registered component resolved to its directory. count: the references loaders hold.
struct ComponentRecord
{
    DirectoryEntry* entry = nullptr;
    WideString name;
    WideString version;
    int32_t count = 1;
};

// One module file loaded from one directory. The entry points are null when absent; the start
// and finish pair is either both set or both null.
class LoadedModule
{
public:
    // Asks the module for the interface: through GetQelObject2 (identifier and its size, 16),
    // else through GetQelObject with a copy of the identifier. QEL_E_NOT_IMPLEMENTED when
    // neither is bound; the module's QEL_E_NOT_SUPPORTED is returned without a record; other
    // failures are logged (655). A success without an object counts as the module's failure.
    // Runs without the registry lock: the module's factory is foreign code.
    [[nodiscard]] QelStatus getObject(const InterfaceId& identifier, void** out,
                                      Logger* logger) const;

    // The directory the module was loaded from (empty before it is in the registry).
    StringView directory() const;

    DllHandle library;
    GetQelObjectFunction getQelObject = nullptr;
    GetQelObject2Function getQelObject2 = nullptr;
    QelModuleInitFunction qelModuleInit = nullptr;
    QelModuleFinishFunction qelModuleFinish = nullptr;
    WideString name;
    DirectoryEntry* entry = nullptr;
    int32_t count = 1;
};

class ModuleRegistry
{
public:
    // A reference to the module's one registry, made by the first caller. QEL_E_OUT_OF_MEMORY
    // when it cannot be made. Any thread.
    [[nodiscard]] static QelStatus acquireShared(ModuleRegistry** out);
    // Drops a reference from acquireShared; the last one destroys the registry, which by then
    // holds nothing (its users have released their modules).
    void releaseShared();
    // References held on the shared registry, 0 when none exists.
    static int32_t sharedReferences();

    // The registry lock: every map and count changes under it. Enter it once only: it is left
    // while sibling code runs, and a second entry would keep it held.
    void enterLock() { m_lock.enter(); }
    void leaveLock() { m_lock.leave(); }

    // The record of (name, version) with one more reference, resolving its directory the first
    // time (resolveComponentDirectory). QEL_E_INVALID_ARGUMENT for an empty name.
    [[nodiscard]] QelStatus acquireComponent(StringView name, StringView version, Logger* logger,
                                             ComponentRecord** out);
    // The module name in directory with one more reference, loading and starting it the first
    // time (the lock is left meanwhile). QEL_E_INVALID_ARGUMENT for an empty name. The load
    // failures are logged (355, 374, 392).
    [[nodiscard]] QelStatus acquireModule(StringView directory, StringView name, Logger* logger,
                                          LoadedModule** out);

    // Drops one reference; at 0 the record or module is released as below.
    void dropComponent(ComponentRecord* record);
    void dropModule(LoadedModule* module);

    // Removes a record whose count reached 0, and its directory entry when nothing else uses it.
    void releaseComponent(StringView name, StringView version);
    // Removes a module whose count reached 0 from the maps, then finishes and unloads it with
    // the lock left, and frees it.
    void releaseModule(DirectoryEntry* entry, StringView name);

    // The directory a record resolved to.
    static StringView directoryOf(const ComponentRecord& record);

    // How many records and directory entries the registry holds (for leak checks).
    size_t componentCount() const;
    size_t directoryCount() const;

private:
    struct Maps;

    ModuleRegistry() = default;
    ~ModuleRegistry();
    ModuleRegistry(const ModuleRegistry&) = delete;
    ModuleRegistry& operator=(const ModuleRegistry&) = delete;

    [[nodiscard]] QelStatus loadModule(StringView directory, LoadedModule& module, Logger* logger);
    // Finishes, unloads and frees a module that never entered the maps or has left them.
    void discard(std::unique_ptr<LoadedModule> module);
    void removeEntryIfUnused(DirectoryEntry* entry);

    std::unique_ptr<Maps> m_maps;
    CriticalSectionLock m_lock;
    int32_t m_references = 0;
};

// The installation directory of a component, read through native key paths without view
// redirection and with read access only:
// - "Framework" version "0": "QelDir" of the services key's "Qel1" (843 on failure);
// - otherwise "Dir" of SOFTWARE\Qel\<name>[\<version>], else (860) of the same path under the
//   services key (872 on failure, with both key paths).
// The services key is \Registry\Machine\SYSTEM\CurrentControlSet\Services\Qel.
[[nodiscard]] QelStatus resolveComponentDirectory(StringView name, StringView version,
                                                  Logger* logger, WideString& out);

// Tests only: component lookups read below these native key paths (no trailing backslash)
// instead of the machine's SOFTWARE\Qel and services keys; null restores the machine's keys.
// Set it while no loader is working; the texts must outlive its use.
void setComponentKeyRootsForTesting(const wchar_t* softwareRoot, const wchar_t* servicesRoot);

} // namespace qel
