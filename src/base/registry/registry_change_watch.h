#pragma once
// RegistryChangeWatch: an armed change notification on a key handle of its own, delivered as a
// manual-reset event that the owner's thread waits on (no callback, no APC). The owner waits,
// calls rearm after each signal, and destroys the watch to stop.

#include "base/native/kernel_handle.h"
#include "base/registry/wait_set.h"
#include "nt/nt_base.h"

#include <cstdint>

namespace qel {

class RegistryChangeWatch;

struct ChangeSinkTable
{
    void* reserved;
    // Takes over a new watch; a negative status refuses it (the watch is then destroyed).
    QelStatus (*takeOver)(RegistryChangeWatch* watch, void* context);
};

// How watch hands its result over; kinds above 1 are refused.
struct ChangeSink
{
    const ChangeSinkTable* table;
    void* context;
    uint32_t kind;
};

class RegistryChangeWatch final
{
public:
    static constexpr uint32_t kInterfaceId = 31;

    // This watch for id 31 and a version below 2, else null.
    virtual void* castTo(uint32_t id, uint32_t version, uint32_t* known);
    // Ends the request and waits for the system to stop writing into the object, then frees it.
    virtual void destroy();
    // The registration of the watch's event, for a WaitSet.
    virtual WaitRegistration* waitRegistration();
    // Starts a fresh request after a signal. On failure the key handle is closed: the watch
    // stays unarmed for good and the owner destroys it.
    [[nodiscard]] virtual QelStatus rearm();

    // Builds an armed watch on notifyKey (opened with KEY_NOTIFY; always taken over, closed on
    // failure) and hands it to the sink. QEL_E_NOT_SUPPORTED for a sink kind above 1.
    [[nodiscard]] static QelStatus start(const ChangeSink& sink, KernelHandle notifyKey,
                                         bool subtree);

    bool isArmed() const { return m_key.isOwned(); }

private:
    RegistryChangeWatch() = default;
    ~RegistryChangeWatch() = default;

    // Arms a request on m_key; on failure the key is closed.
    [[nodiscard]] QelStatus arm(bool subtree);
    void disarm();

    Event m_event;
    WaitRegistration m_registration;
    KernelHandle m_key;
    nt::IoStatusBlock m_ioStatus = {};
    int32_t m_watchSubtree = 0;
};

} // namespace qel
