#pragma once
// VpnPlugin: the object GetQelObject hands to the dashboard host. A thin, counted shell around
// the VPN state provider: it takes the logger "VOR.VPN.Plugin", creates the provider, forwards
// the host's start and stop to it, and keeps the module locked while it lives.
//
// The host is built by another compiler and calls the object through PluginInterface's table:
// destroy, addRef, release, start, stop in slots 0 to 4, `this` first, no destructor slot.
// addRef and release may come from any thread; the host keeps a reference across every start
// and stop and never destroys the object while one runs.

#include "base/qel_status.h"
#include "log/logger.h"
#include "module/module_entry.h"
#include "plugin/counted_ref.h"
#include "plugin/module_object.h"
#include "plugin/vpn_state_provider.h"

#include <cstdint>

namespace qel {

// {89CBA2A4-09F3-BD44-B160-C74C8489B5B8}, as it lies in memory.
inline constexpr uint8_t PluginInterfaceId[16] = {0xa4, 0xa2, 0xcb, 0x89, 0xf3, 0x09,
                                                  0x44, 0xbd, 0xb1, 0x60, 0xc7, 0x4c,
                                                  0x84, 0x89, 0xb5, 0xb8};

// The host interface: slots 0 to 2 from CountedObject (destroy deletes the object; the host
// reaches it only through release), then start and stop.
class PluginInterface : public CountedObject
{
public:
    // Starts the provider and publishes what the product key says. 0 or the first failure; the
    // object stays usable for a later start.
    [[nodiscard]] virtual QelStatus start() = 0;
    // Stops watching the product key; the dashboard connection stays open. Always 0.
    [[nodiscard]] virtual QelStatus stop() = 0;

protected:
    ~PluginInterface() = default;
};

class VpnPlugin final : public PluginInterface, public ModuleObject
{
public:
    // Locks counter (may be null), takes the logger and creates the provider. Read
    // constructionStatus at once and destroy the object when it is negative.
    explicit VpnPlugin(ModuleLockCounter* counter);
    QelStatus constructionStatus() const { return m_constructionStatus; }

    void destroy() override;
    int32_t addRef() override;
    int32_t release() override;
    QelStatus start() override;
    QelStatus stop() override;

private:
    ~VpnPlugin() override;

    QelStatus m_constructionStatus = 0;
    Logger* m_logger = nullptr;
    VpnStateProvider* m_provider = nullptr;
};

// GetQelObject: a new plug-in object (count 1, owned by the caller) in *out when interfaceId
// points to PluginInterfaceId. QEL_E_INVALID_ARGUMENT for another identifier or a null pointer,
// QEL_E_OUT_OF_MEMORY, or the object's construction status; *out is untouched on failure.
// Takes no lock; the module lock counter is read as it is.
[[nodiscard]] QelStatus getQelObject(const void* interfaceId, void** out);

} // namespace qel
