// The cost of log records at the call site (suppressed and written) and of a listener dispatch.

#include "log/logger.h"
#include "plugin/listener_registry.h"
#include "support/bench.h"

#include <cwchar>
#include <vector>

namespace {

// Also supplies the source text that the swprintf reference in logWrittenRecord formats.
constexpr const wchar_t* kLogSource = qel::SourceId::kListenerRegistry;

// Takes records and reads their first slot, as a library's cheapest path would.
class CountingLogger final : public qel::Logger
{
public:
    // The threshold decides which path a benchmark measures: Error for the suppressed record, 0
    // for the written one.
    explicit CountingLogger(int32_t threshold) : Logger(threshold, 0) {}

    qel::QelStatus reservedSlot0() override { return 0; }
    qel::QelStatus reservedSlot1() override { return 0; }
    qel::QelStatus reservedSlot2() override { return 0; }
    qel::QelStatus writeRecord(int32_t, int32_t, const wchar_t*, int32_t, int32_t, int32_t, int32_t,
                               int32_t, va_list* arguments) override
    {
        // Relies on the 64-bit Windows convention, where va_list is a plain pointer to 8-byte
        // slots. The caller must pass at least one variable argument. A narrower argument need not
        // fill its slot, so the sum has no meaning as a number; it just gives the read a result to
        // keep.
        m_sum += *reinterpret_cast<const uint64_t*>(*arguments);
        return 0;
    }
    qel::QelStatus reservedSlot4() override { return 0; }
    qel::QelStatus reservedSlot5() override { return 0; }
    qel::QelStatus reservedSlot6() override { return 0; }
    qel::QelStatus writeRecordWithRevisionText(int32_t, int32_t, const wchar_t*, int32_t, int32_t,
                                               const wchar_t*, int32_t, int32_t,
                                               va_list* arguments) override
    {
        m_sum += *reinterpret_cast<const uint64_t*>(*arguments);
        return 0;
    }

    uint64_t m_sum = 0;
};

// The pointer itself is volatile, not the logger, so each iteration loads it again and the
// compiler cannot settle the null test ahead of the loop. Being global, it also lets the lambdas
// do without captures. A benchmark must set it before measuring.
qel::Logger* volatile g_logger = nullptr;
// Volatile so that the status argument is loaded anew for each record instead of being folded in
// as a constant.
volatile int32_t g_status = static_cast<int32_t>(0xE0010058);

} // namespace

// A suppressed record against the same test written out by hand.
QEL_BENCH(logSuppressedRecord)
{
    CountingLogger logger(static_cast<int32_t>(qel::LogLevel::Error));
    g_logger = &logger;
    double ours = qel::bench::measureNs(
        [] { QEL_LOG(Trace, g_logger, 47, static_cast<int32_t>(g_status), L"ExePath"); }, 10000000);
    double ref = qel::bench::measureNs(
        [] {
            qel::Logger* l = g_logger;
            // The increment gives the branch a visible effect; with an empty body the compiler
            // could drop the threshold comparison.
            if (l != nullptr && l->threshold() <= 100000)
                g_status = g_status + 1;
        },
        10000000);
    qel::bench::report("log_suppressed_record", ours, ref);
}

// A written record with a status and a text against formatting the same facts as text.
QEL_BENCH(logWrittenRecord)
{
    // With a threshold of 0 the Error record gets through to the logger, which formats nothing,
    // while the reference below pays for building the whole text.
    CountingLogger logger(0);
    g_logger = &logger;
    double ours = qel::bench::measureNs(
        [] { QEL_LOG(Error, g_logger, 66, static_cast<int32_t>(g_status), L"ExePath"); }, 2000000);
    wchar_t buffer[128];
    double ref = qel::bench::measureNs(
        [&] {
            swprintf(buffer, 128, L"%s %d status 0x%08X %s", kLogSource, 66,
                     static_cast<unsigned>(g_status), L"ExePath");
        },
        2000000);
    qel::bench::report("log_written_record", ours, ref);
}

// A dispatch over four listeners against copying them under a critical section.
QEL_BENCH(listenerSnapshotDispatch)
{
    qel::CountedRef<qel::ListenerSource> source;
    if (qel::createListenerRegistry(source.put(), nullptr, nullptr) < 0)
        return;
    // Only the addresses of these integers matter: they serve as four distinct listener pointers,
    // and the loops add them up without calling through them.
    static int listeners[4];
    // Declared after the source, so these are destroyed before it, and they stay in scope
    // throughout the measurement.
    qel::CountedRef<qel::ListenerRegistration> registrations[4];
    for (int i = 0; i < 4; ++i) {
        if (source->add(registrations[i].put(), &listeners[i], 0) < 0)
            return;
    }
    // Volatile, so neither loop can be optimised away and both pay the same cost per listener.
    volatile uintptr_t sink = 0;
    double ours = qel::bench::measureNs(
        [&] {
            // Constructed inside the lambda, so each iteration covers both taking the snapshot and
            // letting it go.
            qel::CountedRef<qel::ListenerSnapshot> snapshot;
            if (source->snapshot(snapshot.put()) >= 0) {
                for (const qel::ListenerItem& item : snapshot->items())
                    sink = sink + reinterpret_cast<uintptr_t>(item.listener);
            }
        },
        500000);
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    std::vector<void*> table = {&listeners[0], &listeners[1], &listeners[2], &listeners[3]};
    double ref = qel::bench::measureNs(
        [&] {
            EnterCriticalSection(&section);
            // The copy allocates on each iteration, and the walk over it also runs inside the
            // section. One thread takes the lock, so contention is not part of the figure.
            std::vector<void*> copy(table);
            for (void* listener : copy)
                sink = sink + reinterpret_cast<uintptr_t>(listener);
            LeaveCriticalSection(&section);
        },
        500000);
    DeleteCriticalSection(&section);
    qel::bench::report("listener_snapshot_dispatch", ours, ref);
}
