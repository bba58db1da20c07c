#include "base/native/lazy_event_lock.h"

#include "base/native/kernel_handle.h"
#include "nt/nt_sync.h"

#include <atomic>

namespace qel {
namespace {

std::atomic<LazyEventLockReleaseProbe> g_releaseProbe{nullptr};

constexpr ACCESS_MASK kEventWaitAndSignal = 0x100002; // SYNCHRONIZE | EVENT_MODIFY_STATE

HANDLE eventOf(uint64_t state)
{
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(state & LazyEventLock::kEventMask));
}

QelStatus waitForHandOver(HANDLE event)
{
    nt::NtStatus status = nt::ZwWaitForSingleObject(event, FALSE, nullptr);
    return status == 0 ? 0 : statusFromNtStatus(status);
}

} // namespace

bool LazyEventLock::exchangeState(uint64_t& expected, uint64_t desired)
{
    return m_state.compare_exchange_strong(expected, desired, std::memory_order_seq_cst,
                                           std::memory_order_seq_cst);
}

QelStatus LazyEventLock::acquire()
{
    m_users.fetch_add(1, std::memory_order_seq_cst);
    // An event made for this call that the lock word did not take is closed on the way out.
    KernelHandle created;
    QelStatus result = 0;
    for (;;) {
        uint64_t seen = state();
        if ((seen & kHeld) == 0) {
            if (exchangeState(seen, seen | kHeld))
                break;
            continue;
        }
        if (HANDLE installed = eventOf(seen)) {
            if (exchangeState(seen, seen | kWaiting)) {
                result = waitForHandOver(installed);
                break;
            }
            continue;
        }
        if (!created.isOwned()) {
            nt::NtStatus status = nt::ZwCreateEvent(created.out(), kEventWaitAndSignal, nullptr,
                                                    nt::EventType::Synchronization, FALSE);
            if (status != 0) {
                created.discard();
                m_users.fetch_sub(1, std::memory_order_seq_cst);
                // Someone else's event will do: wait on that one instead.
                if (eventOf(state()) != nullptr) {
                    m_users.fetch_add(1, std::memory_order_seq_cst);
                    continue;
                }
                return statusFromNtStatus(status);
            }
        }
        uint64_t withEvent =
            seen | kHeld | kWaiting | reinterpret_cast<uintptr_t>(created.get());
        if (exchangeState(seen, withEvent)) {
            // The lock word owns the event from here.
            result = waitForHandOver(created.detach());
            break;
        }
    }
    return result;
}

// Every user counted is either waiting on the event or will find the lock held and wait, so a
// count above zero with the waiting bit set means the lock can be handed over. Each pass reads
// the count afresh: a count read once would never see the arrival that keeps the loop going.
void LazyEventLock::release()
{
    int32_t remaining = m_users.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if (LazyEventLockReleaseProbe probe = g_releaseProbe.load(std::memory_order_acquire))
        probe(this, remaining);
    for (;;) {
        uint64_t seen = state();
        if ((seen & kWaiting) != 0) {
            if (remaining != 0) {
                (void)nt::ZwSetEvent(eventOf(seen), nullptr);
                return;
            }
            // The bit may be left from an earlier hand-over. Clear it so that a thread arriving
            // now has to set it again, visibly, before it waits.
            if (!exchangeState(seen, seen & ~kWaiting)) {
                remaining = users();
                continue;
            }
            seen &= ~kWaiting;
            remaining = users();
            if (remaining != 0) {
                (void)exchangeState(seen, seen | kWaiting);
                remaining = users();
                continue;
            }
        }
        if (exchangeState(seen, 0)) {
            if (HANDLE event = eventOf(seen))
                (void)nt::ZwClose(event);
            return;
        }
        remaining = users();
    }
}

void setLazyEventLockReleaseProbe(LazyEventLockReleaseProbe probe)
{
    g_releaseProbe.store(probe, std::memory_order_release);
}

} // namespace qel
