#pragma once
// KernelHandle: owns one kernel handle (or refers to another waitable), closes it exactly once
// and waits on it with millisecond timeouts. Null is the only invalid kernel handle: -1 is the
// current-process pseudo-handle. The one owner of kernel handles: a handle that an operation
// opens goes into one (out() for the native call's out parameter) and stays there until it is
// closed or handed to a longer-lived owner.

#include "base/qel_status.h"

#include <windows.h>

#include <cstdint>

namespace qel {

class KernelHandle;

// A waitable object of the module's own (HandleKind::Custom). wait gets the timeout both in milliseconds
// and as a native relative interval (null for no timeout).
class CustomWaitable
{
public:
    virtual QelStatus wait(uint32_t ms, LARGE_INTEGER* timeout, KernelHandle* handle) = 0;

protected:
    ~CustomWaitable() = default;
};

// What the handle field of a KernelHandle holds.
enum class HandleKind : uint32_t
{
    None = 0,   // nothing
    Owned = 1,  // a kernel handle this object closes
    Alias = 2,  // another KernelHandle, waited on in its place
    Custom = 3, // a CustomWaitable of the module's own
    // Foreign waitables that only a wait registration lets through; no object of this module
    // makes them.
    ForeignFirst = 4,
    ForeignLast = 5,
};

class KernelHandle
{
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;
    static constexpr int kMaxAliasHops = 64;

    KernelHandle() = default;
    explicit KernelHandle(HANDLE owned)
        : m_handle(owned), m_kind(owned ? HandleKind::Owned : HandleKind::None)
    {
    }
    virtual ~KernelHandle();
    KernelHandle(const KernelHandle&) = delete;
    KernelHandle& operator=(const KernelHandle&) = delete;
    KernelHandle(KernelHandle&& other) noexcept;
    KernelHandle& operator=(KernelHandle&& other) noexcept;

    // Closes an owned handle; a failure keeps it owned. Other kinds are forgotten.
    [[nodiscard]] virtual QelStatus close();

    // 0 when signalled, QEL_I_ABANDONED for an abandoned mutant, QEL_W_TIMEOUT on timeout.
    // An alias chain that does not end within kMaxAliasHops (a cycle) gives QEL_E_TOO_MANY_LINKS.
    [[nodiscard]] QelStatus wait(uint32_t ms);

    // Closes what is held first, then takes ownership of handle (null leaves it empty).
    [[nodiscard]] QelStatus attach(HANDLE handle);
    // As attach(HANDLE), taking the handle of another owner (an operation's local) only when
    // it succeeds: on failure that owner still closes it. QEL_E_INVALID_HANDLE when it owns none.
    [[nodiscard]] QelStatus attach(KernelHandle&& handle);
    [[nodiscard]] QelStatus attachAlias(KernelHandle* other);
    [[nodiscard]] QelStatus attachCustom(CustomWaitable* object);

    // Gives up ownership without closing.
    HANDLE detach();
    // Closes what is held; a handle that cannot be closed is dropped, not kept. For owners
    // that cannot report the failure (teardown, a slot about to be reused).
    void discard();
    // For a native call's out parameter: discards what is held first and owns whatever the
    // call stores.
    HANDLE* out();
    // A second owned handle to the object of an owned handle, with the same access, so a wait
    // can go on whatever this owner does with its own. QEL_E_INVALID_HANDLE for other kinds.
    [[nodiscard]] QelStatus duplicateTo(KernelHandle* out) const;

    // The object an alias chain ends at; this object for every other kind. A chain
    // longer than kMaxAliasHops (a cycle) or one that ends in nothing gives an alias back.
    const KernelHandle* resolveAlias() const;
    // The module's own waitable for HandleKind::Custom, else null.
    CustomWaitable* customWaitable() const;

    // An out() slot that the call left empty holds nothing.
    HandleKind kind() const
    {
        return m_kind == HandleKind::Owned && m_handle == nullptr ? HandleKind::None : m_kind;
    }
    bool isOwned() const { return kind() == HandleKind::Owned; }
    explicit operator bool() const { return isOwned(); }
    HANDLE get() const { return isOwned() ? m_handle : nullptr; }
    // The value passed to native calls: the owned handle, -1 otherwise, so a call on an empty
    // object fails with the system's invalid-object status.
    HANDLE nativeValue() const;

protected:
    // The kinds above Custom exist only for the wait registration of change notifications.
    void setRaw(void* value, HandleKind kind)
    {
        m_handle = value;
        m_kind = kind;
    }
    void* rawValue() const { return m_handle; }

private:
    void* m_handle = nullptr;
    HandleKind m_kind = HandleKind::None;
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
