#pragma once
// SharedInstance<T>: a module-wide instance created by its first user without a lock object and
// torn down at unload. T is reference counted (addRef/release, count 1 at creation) and supplies
// `static QelStatus createInstance(T** out)`.
//
// A SharedInstance lives in zero-initialised static storage and has no destructor; its teardown
// is registered at load with a TeardownRegistration and runs at exit, in reverse slot order.

#include "base/qel_status.h"
#include "nt/nt_sync.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace qel {

// Fixed teardown order: registered in this order, run in reverse.
enum class TeardownSlot : uint32_t
{
    RegistryKeyFactory = 0,
    ServiceFactory = 1,
    LogConfiguration = 2,
    ListenerTableFactory = 3,
    ListenerEntryFactory = 4,
    LogLibrary = 5,
    Count = 6,
};

using TeardownFunction = void (*)();

// Records fn for slot; the first registration arranges for runTeardowns at exit.
void registerTeardown(TeardownSlot slot, TeardownFunction fn);
// Runs every registered teardown once, last slot first. Safe to call more than once.
void runTeardowns();

struct TeardownRegistration
{
    TeardownRegistration(TeardownSlot slot, TeardownFunction fn) { registerTeardown(slot, fn); }
};

template <typename T> class SharedInstanceHandle
{
public:
    SharedInstanceHandle() = default;
    ~SharedInstanceHandle() { reset(); }
    SharedInstanceHandle(const SharedInstanceHandle&) = delete;
    SharedInstanceHandle& operator=(const SharedInstanceHandle&) = delete;
    SharedInstanceHandle(SharedInstanceHandle&& other) noexcept
        : m_private(other.m_private), m_ref(std::exchange(other.m_ref, nullptr))
    {
    }

    T* get() const { return m_ref; }
    explicit operator bool() const { return m_ref != nullptr; }
    // True when the handle holds a copy of its own (after the teardown): it dies with the handle.
    bool isPrivate() const { return m_private != 0; }

    void reset()
    {
        if (T* ref = std::exchange(m_ref, nullptr))
            ref->release();
    }
    // Takes over one reference.
    void adopt(T* ref, bool isPrivateCopy)
    {
        reset();
        m_ref = ref;
        m_private = isPrivateCopy ? 1 : 0;
    }

private:
    uint8_t m_private = 0;
    T* m_ref = nullptr;
};

template <typename T> class SharedInstance
{
public:
    enum State : uint32_t
    {
        Absent = 0,
        Creating = 1,
        Ready = 2,
        Busy = 3,
        Finished = 4,
    };

    constexpr SharedInstance() = default;
    SharedInstance(const SharedInstance&) = delete;
    SharedInstance& operator=(const SharedInstance&) = delete;

    // A counted reference to the shared T; after the teardown, to a fresh private T. An empty
    // handle means memory ran out; a later call tries again.
    SharedInstanceHandle<T> acquire()
    {
        SharedInstanceHandle<T> handle;
        for (;;) {
            uint32_t seen = compareExchange(Ready, Ready);
            if (seen < Ready && compareExchange(Absent, Creating) == Absent) {
                if (!create())
                    return handle;
            }
            uint32_t found = compareExchange(Ready, Busy);
            while (found == Creating || found == Busy) {
                yield();
                found = compareExchange(Ready, Busy);
            }
            if (found == Absent)
                continue;
            if (m_holder != nullptr && m_holder->ref != nullptr) {
                m_holder->ref->addRef();
                handle.adopt(m_holder->ref, false);
            }
            (void)compareExchange(Busy, Ready);
            if (!handle && found == Finished) {
                T* copy = nullptr;
                if (T::createInstance(&copy) >= 0 && copy != nullptr)
                    handle.adopt(copy, true);
            }
            return handle;
        }
    }

    // The pattern of callers that keep only the bare pointer: the holder keeps the shared T
    // alive until unload. Never hands out a private copy, which would die with the handle.
    [[nodiscard]] QelStatus acquirePointer(T** out)
    {
        SharedInstanceHandle<T> handle = acquire();
        if (!handle)
            return QEL_E_OUT_OF_MEMORY;
        if (handle.isPrivate())
            return QEL_E_NOT_AVAILABLE;
        *out = handle.get();
        return 0;
    }

    void teardown()
    {
        for (;;) {
            uint32_t a = compareExchange(Absent, Busy);
            if (a == Absent || a == Finished)
                break;
            uint32_t b = compareExchange(Ready, Busy);
            if (b == Ready)
                break;
            yield();
        }
        if (Holder* holder = m_holder) {
            holder->live = 0;
            if (holder->ref != nullptr)
                holder->ref->release();
            m_holder = nullptr;
            delete holder;
        }
        (void)compareExchange(Busy, Finished);
    }

    uint32_t state() const { return m_state.load(std::memory_order_seq_cst); }

private:
    struct Holder
    {
        uint8_t live = 0;
        T* ref = nullptr;
    };

    // Runs on the thread that moved Absent to Creating. On every way out but success, a throw
    // from T's creation included, the state goes back to Absent, so that a later acquire
    // retries instead of waiting for a creation that will never end, or settling for a copy
    // that would dangle.
    bool create()
    {
        struct Claim
        {
            SharedInstance* self;
            Holder* holder;
            ~Claim()
            {
                if (self == nullptr)
                    return;
                delete holder;
                self->m_holder = nullptr;
                self->m_state.fetch_sub(1u, std::memory_order_seq_cst);
            }
        } claim{this, new (std::nothrow) Holder};
        T* instance = nullptr;
        if (claim.holder == nullptr || T::createInstance(&instance) < 0 || instance == nullptr)
            return false;
        Holder* holder = claim.holder;
        claim.self = nullptr;
        holder->ref = instance;
        m_holder = holder;
        holder->live = 1;
        m_state.fetch_add(1u, std::memory_order_seq_cst);
        return true;
    }

    uint32_t compareExchange(uint32_t expected, uint32_t desired)
    {
        m_state.compare_exchange_strong(expected, desired, std::memory_order_seq_cst,
                                        std::memory_order_seq_cst);
        return expected;
    }

    static void yield()
    {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        nt::ZwDelayExecution(FALSE, &zero);
    }

    std::atomic<uint32_t> m_state{Absent};
    Holder* m_holder = nullptr;
};

} // namespace qel
