#pragma once
// KernelHandle: owns one kernel handle (or refers to another waitable), closes it exactly once
// and waits on it with millisecond timeouts. Null is the only invalid kernel handle: -1 is the
// current-process pseudo-handle.

#include "base/qel_status.h"

#include <windows.h>

#include <cstdint>

namespace qel {

class KernelHandle;
class ScopedHandle;

// A waitable object of the module's own (kind 3). wait gets the timeout both in milliseconds
// and as a native relative interval (null for no timeout).
class CustomWaitable
{
public:
    virtual QelStatus wait(uint32_t ms, LARGE_INTEGER* timeout, KernelHandle* handle) = 0;

protected:
    ~CustomWaitable() = default;
};

enum class HandleKind : uint32_t
{
    None = 0,
    Owned = 1,
    Alias = 2,
    Custom = 3,
};

class KernelHandle
{
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;
    static constexpr int kMaxAliasHops = 64;

    KernelHandle() = default;
    explicit KernelHandle(HANDLE owned) : m_handle(owned), m_kind(owned ? 1u : 0u) {}
    virtual ~KernelHandle();
    KernelHandle(const KernelHandle&) = delete;
    KernelHandle& operator=(const KernelHandle&) = delete;
    KernelHandle(KernelHandle&& other) noexcept;
    KernelHandle& operator=(KernelHandle&& other) noexcept;

    // Closes an owned handle (kind 1); a failure keeps it owned. Other kinds are forgotten.
    [[nodiscard]] virtual QelStatus close();

    // 0 when signalled, QEL_I_ABANDONED for an abandoned mutant, QEL_W_TIMEOUT on timeout.
    // An alias chain that does not end within kMaxAliasHops (a cycle) gives QEL_E_TOO_MANY_LINKS.
    [[nodiscard]] QelStatus wait(uint32_t ms);

    // Closes what is held first, then takes ownership of handle (null leaves it empty).
    [[nodiscard]] QelStatus attach(HANDLE handle);
    // As attach(HANDLE), taking the handle from a scoped owner only when it succeeds: on
    // failure the owner still closes it.
    [[nodiscard]] QelStatus attach(ScopedHandle&& handle);
    [[nodiscard]] QelStatus attachAlias(KernelHandle* other);
    [[nodiscard]] QelStatus attachCustom(CustomWaitable* object);

    // Gives up ownership without closing.
    HANDLE detach();
    // A second owned handle to the object of an owned handle (kind 1), with the same access, so
    // a wait can go on whatever this owner does with its own. QEL_E_INVALID_HANDLE for other kinds.
    [[nodiscard]] QelStatus duplicateTo(KernelHandle* out) const;

    // The object an alias chain (kind 2) ends at; this object for every other kind. A chain
    // longer than kMaxAliasHops (a cycle) or one that ends in nothing gives an alias back.
    const KernelHandle* resolveAlias() const;
    // The module's own waitable for kind 3, else null.
    CustomWaitable* customWaitable() const;

    uint32_t kind() const { return m_kind; }
    bool isOwned() const { return m_kind == 1; }
    HANDLE get() const { return m_kind == 1 ? m_handle : nullptr; }
    // The value passed to native calls: the handle for kind 1, -1 otherwise, so a call on an
    // empty object fails with the system's invalid-object status.
    HANDLE nativeValue() const;

protected:
    // Kinds above 3 exist only for the wait registration of change notifications.
    void setRaw(void* value, uint32_t kind)
    {
        m_handle = value;
        m_kind = kind;
    }
    void* rawValue() const { return m_handle; }

private:
    void* m_handle = nullptr;
    uint32_t m_kind = 0;
};

// An event; its owner creates the kernel object.
class Event : public KernelHandle
{
public:
    Event() = default;

    // Creates a new event, closing any held one first.
    [[nodiscard]] QelStatus create(bool manualReset, bool initialState);
    [[nodiscard]] QelStatus set();
    [[nodiscard]] QelStatus reset();
};

} // namespace qel
