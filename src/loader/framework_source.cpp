#include "loader/framework_source.h"

#include "base/counted_ref.h"
#include "base/native/critical_section_lock.h"
#include "base/native/dll_handle.h"
#include "base/native/path.h"
#include "base/text/wide_string.h"

#include <memory>
#include <new>
#include <utility>

namespace qel {

namespace {

const ModuleTable kShippedModuleTable = {nullptr, 0};

} // namespace

const ModuleTable& shippedModuleTable()
{
    return kShippedModuleTable;
}

struct FrameworkSource::State
{
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The lock goes first, then the loader, releasing what it held.
    ~State() { lock.destroy(); }

    WideString baseDirectory;
    OwnedPtr<ModuleLoader> loader;
    CriticalSectionLock lock;
};

FrameworkSource::FrameworkSource(const ModuleTable& table) : m_table(&table) {}

FrameworkSource::~FrameworkSource() = default;

StringView FrameworkSource::baseDirectory() const
{
    // The view points into the state's string, so a later successful initialise leaves it
    // dangling.
    return m_state != nullptr ? m_state->baseDirectory.view() : StringView();
}

QelStatus FrameworkSource::initialise()
{
    std::unique_ptr<State> state(new (std::nothrow) State);
    if (state == nullptr || !state->lock.isInitialized())
        return QEL_E_OUT_OF_MEMORY;
    ModuleLoader* loader = nullptr;
    QelStatus status = createModuleLoader(kModuleLoaderVersion, &loader);
    state->loader.reset(loader);

    // Any address inside this module's image names its file.
    PathBuffer file;
    TextSink fileSink = file.sink();
    if (status >= 0)
        status = moduleFullNameByAddress(&kShippedModuleTable, fileSink);
    WideString directory;
    TextSink directorySink = directory.sink();
    if (status >= 0)
        status = parentPath(file, directorySink);
    if (status >= 0) {
        CriticalSectionGuard guard(state->lock);
        state->baseDirectory.swap(directory);
    }
    if (status >= 0)
        status = state->loader->setBaseDirectory(state->baseDirectory.text());
    if (status < 0)
        return status;
    // The old state, and the loader it held, go once the new one is in place.
    m_state = std::move(state);
    return 0;
}

QelStatus FrameworkSource::getObjectByIid(const InterfaceId& identifier, void** out)
{
    const ModuleTableRow* row = nullptr;
    // Rows with a null identifier are skipped; identifiers compare by value, and the first match
    // wins.
    for (size_t i = 0; i < m_table->count; ++i) {
        const ModuleTableRow& candidate = m_table->rows[i];
        if (candidate.identifier != nullptr && *candidate.identifier == identifier) {
            row = &candidate;
            break;
        }
    }
    if (row == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    if (m_state == nullptr)
        return QEL_E_NOT_INITIALIZED;
    // Held until the loader call returns.
    CriticalSectionGuard guard(m_state->lock);
    return m_state->loader->getModuleObject(m_state->baseDirectory, row->module, &identifier, out);
}

void FrameworkSource::releaseAll(uint8_t flag)
{
    if (m_state != nullptr)
        m_state->loader->releaseAll(flag);
}

QelStatus FrameworkSource::getComponentObject(const ComponentRequest& request, void** out)
{
    if (m_state == nullptr)
        return QEL_E_NOT_INITIALIZED;
    return m_state->loader->getComponentObject(&request, out);
}

QelStatus FrameworkSource::getModuleObject(const ComponentRequest& request, StringView directory,
                                           void** out)
{
    if (m_state == nullptr)
        return QEL_E_NOT_INITIALIZED;
    // Uses the caller's directory, not the base directory, and does not take the state's lock.
    return m_state->loader->getModuleObject(directory, request.module, request.identifier, out);
}

} // namespace qel
