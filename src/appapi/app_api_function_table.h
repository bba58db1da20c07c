#pragma once
// The dashboard's app-API library as the module calls it: the 24 exports in binding order, the
// function table a client owns, and the connection handle.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qel {

// Opaque; written by VAppApi_Initialize, taken by the other exports. Null: no connection.
struct AppApiConnection;
using AppApiHandle = AppApiConnection*;

// Slots in binding order; the order in which the exports are looked up.
enum class AppApiSlot : uint32_t
{
    Initialize = 0,
    Terminate,
    Update,
    Delete,
    StartTransaction,
    CommitTransaction,
    CancelTransaction,
    RegisterCallback,
    UnregisterCallback,
    SetConnectionWaiting,
    ReportPossibleActions,
    ReportActionProgress,
    ReportActionResult,
    RegisterActionCallback,
    RegisterMessageCallback,
    SendResponseToMessage,
    RegisterReloadCallback,
    UnregisterReloadCallback,
    UnregisterActionCallback,
    DoVorAction,
    CancelVorAction,
    RegisterRemoveCallback,
    UnregisterRemoveCallback,
    GetData,
};

constexpr size_t kAppApiSlotCount = 24;

// The 8-bit export names, by slot.
extern const char* const kAppApiExportNames[kAppApiSlotCount];
// The group of each slot (1 to 9). A missing export of groups 1 and 2 fails binding with the
// system's lookup status, one of the later groups with QEL_W_PROC_NOT_FOUND.
extern const uint8_t kAppApiExportGroups[kAppApiSlotCount];

// The five exports the module calls; each returns a status, negative meaning failure.
using VAppApiInitializeFn = int32_t (*)(AppApiHandle* handle, const wchar_t* applicationName);
using VAppApiTerminateFn = int32_t (*)(AppApiHandle* handle);
using VAppApiUpdateFn = int32_t (*)(AppApiHandle handle, const wchar_t* document);
using VAppApiDeleteFn = int32_t (*)(AppApiHandle handle, const wchar_t* document);
using VAppApiSetConnectionWaitingFn = int32_t (*)(AppApiHandle handle, int32_t waiting);

// Owned by the client; all slots null until bound. Each slot is written with one atomic store
// as soon as its export is found, and read the same way.
struct AppApiFunctionTable
{
    std::atomic<void*> slots[kAppApiSlotCount] = {};

    AppApiFunctionTable() = default;
    // A copy takes each slot as it is at that moment.
    AppApiFunctionTable(const AppApiFunctionTable& other) { *this = other; }
    AppApiFunctionTable& operator=(const AppApiFunctionTable& other)
    {
        for (size_t i = 0; i < kAppApiSlotCount; ++i)
            slots[i].store(other.slots[i].load(std::memory_order_acquire),
                           std::memory_order_release);
        return *this;
    }

    void* slot(AppApiSlot which) const
    {
        return slots[static_cast<size_t>(which)].load(std::memory_order_acquire);
    }
    bool has(AppApiSlot which) const { return slot(which) != nullptr; }

    VAppApiInitializeFn initialize() const
    {
        return reinterpret_cast<VAppApiInitializeFn>(slot(AppApiSlot::Initialize));
    }
    VAppApiTerminateFn terminate() const
    {
        return reinterpret_cast<VAppApiTerminateFn>(slot(AppApiSlot::Terminate));
    }
    VAppApiUpdateFn update() const
    {
        return reinterpret_cast<VAppApiUpdateFn>(slot(AppApiSlot::Update));
    }
    VAppApiDeleteFn remove() const
    {
        return reinterpret_cast<VAppApiDeleteFn>(slot(AppApiSlot::Delete));
    }
    VAppApiSetConnectionWaitingFn setConnectionWaiting() const
    {
        return reinterpret_cast<VAppApiSetConnectionWaitingFn>(
            slot(AppApiSlot::SetConnectionWaiting));
    }
};

} // namespace qel
