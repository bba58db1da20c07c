#pragma once
// VpnPlugin: the object GetQelObject hands to the dashboard host. A thin, counted shell around
// the VPN state provider: it takes the logger "VOR.VPN.Plugin", creates the provider, forwards
// the host's start and stop to it, and keeps the module locked while it lives.
//
// The host is built by another compiler and calls the object through PluginInterface's table:
// destroy, addRef, release, start, stop in slots 0 to 4, `this` first, no destructor slot.
// addRef and release may come from any thread; the host keeps a reference across every start
// and stop and never destroys the object while one runs.
//
// What a host may do, and what waits for what:
// - stop and release may come from any thread, also from inside a call the module makes into
//   the dashboard's library (VAppApi_Update or VAppApi_Delete, on the module's worker thread),
//   and from a DLL entry function (under the loader lock). They never wait for such a call in
//   progress: stop then returns QEL_I_PENDING (the watch ends as soon as the call returns, and
//   nothing is sent after it), and the last release leaves the object's end (ending the
//   connection, unloading the dashboard's library) to the worker, which does it once it has left
//   the call. The worker keeps the DLL loaded until it has ended, so the host may unload it
//   meanwhile.
// - start may come from any thread. It waits while the worker is inside a call to the
//   dashboard's library (the documents go out one at a time): that call must not wait for the
//   thread that calls start. From inside such a call, start of an object that is watching
//   returns 0 and does nothing; of one that is not, QEL_E_WOULD_DEADLOCK.
// - QelModuleFinish while objects live keeps what they use (the log library, the lock count)
//   until the last of them, and its worker, has ended, and returns QEL_I_PENDING.

#include "base/counted_ref.h"
#include "base/qel_status.h"
#include "log/logger.h"
#include "module/module_entry.h"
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
    // object stays usable for a later start. QEL_E_NOT_INITIALIZED before QelModuleInit.
    [[nodiscard]] virtual QelStatus start() = 0;
    // Stops watching the product key; the dashboard connection stays open. 0, or QEL_I_PENDING
    // when the watch ends only once a call into the dashboard's library returns (see above).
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
    OwnedPtr<VpnStateProvider> m_provider;
};

// GetQelObject: a new plug-in object (count 1, owned by the caller) in *out when interfaceId
// points to PluginInterfaceId. QEL_E_INVALID_ARGUMENT for another identifier or a null pointer,
// QEL_E_OUT_OF_MEMORY, or the object's construction status; *out is untouched on failure.
// Takes no lock; the module lock counter is read as it is.
[[nodiscard]] QelStatus getQelObject(const void* interfaceId, void** out);

} // namespace qel
