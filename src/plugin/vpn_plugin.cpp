#include "plugin/vpn_plugin.h"

#include "base/native/native_runtime.h"
#include "loglib/log_configuration.h"
#include "plugin/service_factory.h"

#include <cstring>
#include <new>
#include <utility>

namespace qel {
namespace {

constexpr const wchar_t* kLogSource = SourceId::kPluginObject;

constexpr wchar_t kLoggerName[] = L"VOR.VPN.Plugin";

// The identifier as two little-endian 64-bit words, compared in that form.
constexpr uint64_t kPluginInterfaceIdLow = 0xbd4409f389cba2a4ull;
constexpr uint64_t kPluginInterfaceIdHigh = 0xb8b589844cc760b1ull;

bool isPluginInterfaceId(const void* interfaceId)
{
    // The bytes are copied out because the host's pointer need not be aligned for 64-bit reads.
    uint64_t words[2];
    std::memcpy(words, interfaceId, sizeof words);
    return words[0] == kPluginInterfaceIdLow && words[1] == kPluginInterfaceIdHigh;
}

// Null when the log library is not available; the logger belongs to the library.
Logger* pluginLogger()
{
    Logger* logger = nullptr;
    SharedInstanceHandle<LogConfiguration> configuration = acquireLogConfiguration();
    if (configuration)
        (void)configuration.get()->getLogger(kLoggerName, &logger);
    return logger;
}

} // namespace

VpnPlugin::VpnPlugin(ModuleLockCounter* counter) : ModuleObject(counter)
{
    m_logger = pluginLogger();

    ServiceFactory* factory = nullptr;
    QelStatus status = acquireServiceFactory(&factory);
    if (status < 0) {
        m_constructionStatus = status;
        return;
    }
    OwnedPtr<VpnStateProvider> provider(new (std::nothrow) VpnStateProvider(m_logger, factory));
    if (provider == nullptr) {
        m_constructionStatus = QEL_E_OUT_OF_MEMORY;
        return;
    }
    status = provider->constructionStatus();
    if (status < 0) {
        m_constructionStatus = status;
        return;
    }
    m_provider = std::move(provider);
}

// The provider ends the dashboard connection (or leaves that to its worker); the logger belongs
// to the log library.
VpnPlugin::~VpnPlugin() = default;

void VpnPlugin::destroy()
{
    delete this;
}

int32_t VpnPlugin::addRef()
{
    return addReference();
}

int32_t VpnPlugin::release()
{
    return releaseReference();
}

QelStatus VpnPlugin::start()
{
    QEL_LOG(Trace, m_logger, 41);
    // Without the module's start nothing below can work, and each step would name another cause.
    if (nativeRuntimeStartCount() <= 0) {
        QEL_LOG(Error, m_logger, 44);
        return QEL_E_NOT_INITIALIZED;
    }
    QelStatus status = m_provider->start();
    if (status < 0) {
        QEL_LOG(Error, m_logger, 47, status);
        return status;
    }
    status = m_provider->refresh();
    if (status < 0) {
        QEL_LOG(Error, m_logger, 53, status);
        return status;
    }
    return 0;
}

QelStatus VpnPlugin::stop()
{
    return m_provider->stopMonitoring();
}

// The object has two base classes, so the pointer is converted to PluginInterface before it
// becomes void; the host's slot numbers hold only for that base.
QelStatus getQelObject(const void* interfaceId, void** out)
{
    if (interfaceId == nullptr || out == nullptr || !isPluginInterfaceId(interfaceId))
        return QEL_E_INVALID_ARGUMENT;
    VpnPlugin* plugin = new (std::nothrow) VpnPlugin(moduleLockCounter());
    if (plugin == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    QelStatus status = plugin->constructionStatus();
    if (status < 0) {
        plugin->destroy();
        return status;
    }
    *out = static_cast<PluginInterface*>(plugin);
    return 0;
}

} // namespace qel
