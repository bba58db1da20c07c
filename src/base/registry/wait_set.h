#pragma once
// WaitRegistration names one waitable of an object (a change watch's event); WaitSet collects
// kernel handles and registrations and waitAny blocks until one of them is signalled.

#include "base/native/kernel_handle.h"
#include "base/text/byte_vector.h"

#include <cstdint>
#include <memory>

namespace qel {

class WaitRegistration
{
public:
    static constexpr uint32_t kInterfaceId = 19;

    WaitRegistration() = default;
    virtual ~WaitRegistration() { reset(); }
    WaitRegistration(const WaitRegistration&) = delete;
    WaitRegistration& operator=(const WaitRegistration&) = delete;

    // This registration for id 19 and a version below 2, else null; known tells whether the
    // id is one of ours.
    virtual void* castTo(uint32_t id, uint32_t version, uint32_t* known);
    // Gives the registered object back (releasing it when owned) and empties the registration.
    virtual QelStatus handBack();
    // What kind answers: a kernel handle, a custom waitable, or nothing (aliases followed).
    static constexpr uint32_t kRegisteredNothing = 0;
    static constexpr uint32_t kRegisteredHandle = 1;
    static constexpr uint32_t kRegisteredCustom = 4;
    virtual uint32_t kind() const;
    // The native handle (kRegisteredHandle) or the custom waitable (kRegisteredCustom), else null.
    virtual void* object() const;
    // True when the registered handle object does not own a kernel handle.
    virtual bool borrowed() const;

    // Registers handle (any kind but an alias after aliases are followed, up to
    // HandleKind::ForeignLast; QEL_E_NOT_SUPPORTED otherwise),
    // releasing an owned predecessor first. An owned handle is deleted with the registration.
    [[nodiscard]] QelStatus registerHandle(KernelHandle* handle, bool owned);
    void reset();

private:
    KernelHandle* m_handle = nullptr;
    // m_handle again when the registration owns it.
    std::unique_ptr<KernelHandle> m_owned;
};

enum class WaitSource : uint32_t
{
    Registration = 1,
    Handle = 2,
};

struct WaitResult
{
    void* member = nullptr;
    WaitSource source = WaitSource::Handle;
};

// Members are borrowed: they must outlive every wait on the set. At most 64 in all.
class WaitSet
{
public:
    static constexpr size_t kMaxMembers = 64;

    WaitSet() = default;
    virtual ~WaitSet();
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    [[nodiscard]] QelStatus addHandle(KernelHandle* handle);
    [[nodiscard]] QelStatus addRegistration(WaitRegistration* registration);
    void clear();

    size_t handleCount() const { return m_handles.size(); }
    size_t registrationCount() const { return m_registrations.size(); }
    size_t memberCount() const { return m_handles.size() + m_registrations.size(); }
    KernelHandle* handleAt(size_t i) const { return static_cast<KernelHandle*>(m_handles[i]); }
    WaitRegistration* registrationAt(size_t i) const
    {
        return static_cast<WaitRegistration*>(m_registrations[i]);
    }

private:
    PointerVector m_handles;
    PointerVector m_registrations;
    PointerVector m_unusedA;
    PointerVector m_unusedB;
    // Alternative wait functions and their library; never filled by this module.
    void* m_waitLibrary = nullptr;
    [[maybe_unused]] void* m_waitFunction = nullptr;
};

// Waits without time limit and without alerts until a member is signalled. out gets the
// member: 0, or QEL_I_ABANDONED for an abandoned mutant. QEL_W_NOTHING_TO_WAIT_FOR for an empty
// set, QEL_E_TOO_MANY above 64 members, QEL_E_INVALID_ARGUMENT for a member that is not a plain
// kernel handle; nothing is waited for then.
[[nodiscard]] QelStatus waitAny(const WaitSet& set, WaitResult* out);
// As waitAny, for at most timeoutMs (0xFFFFFFFF: no limit): QEL_W_TIMEOUT when it passed.
[[nodiscard]] QelStatus waitAnyFor(const WaitSet& set, uint32_t timeoutMs, WaitResult* out);

} // namespace qel
