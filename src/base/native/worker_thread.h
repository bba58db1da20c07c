#pragma once
// WorkerThread: a native thread that runs `run` once per start, with a stop event its loop
// waits on. One owner thread drives start, stopAndJoin and destruction; the owner stops the
// thread (stopAndJoin) before destroying the object, which neither signals nor waits, or the
// thread itself destroys the object from onExit (an owner that could not wait for it).
//
// When this code lives in a DLL, each thread holds a load reference on that DLL from start until
// its last instruction, which is kernel32's FreeLibraryAndExitThread: a host may unload the DLL
// while the thread still runs, and the thread never returns into unmapped code.

#include "base/native/kernel_handle.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace qel {

// Translation covers faults at instructions of this module that the compiler treats as
// trapping (memory accesses, divisions, floating point); a fault inside inline assembly or an
// expanded built-in is thrown where no handler is expected and ends in std::terminate. Stack
// overflow is never translated. At most 32 translating threads at a time (QEL_E_TOO_MANY).
enum ThreadFlags : uint32_t
{
    // A hardware fault in this module's code on the thread arrives in run as a thrown object.
    TranslateAllFaults = 0x1,
    // Only in-page errors are translated (when TranslateAllFaults is clear).
    TranslateInPageErrors = 0x2,
    // The thread ends by terminating itself instead of exiting (it then holds no load reference
    // on the DLL: it could not give one back).
    ExitByTerminate = 0x4,
    // start leaves the new thread suspended.
    StartSuspended = 0x8,
};

// The last fault taken on a translating thread; lives in its WorkerThread.
struct alignas(16) ThreadFaultState
{
    CONTEXT context;
    EXCEPTION_RECORD record;
    EXCEPTION_POINTERS pointers;
    uint32_t flags;
    volatile uint32_t busy;
};

class WorkerThread : public KernelHandle
{
public:
    WorkerThread();
    ~WorkerThread() override;

    // options: ThreadFlags (null means none). QEL_E_BUSY while the previous run is still going;
    // a thread that has ended can be started again (the same stop event is reset).
    [[nodiscard]] QelStatus start(const uint32_t* options);
    // Signals the stop event and waits for the thread to end; 0 at once when never started.
    [[nodiscard]] QelStatus stopAndJoin();
    // Signals the stop event without waiting; 0 when never started.
    [[nodiscard]] QelStatus requestStop();
    // Whether a started thread has not ended yet.
    bool isRunning() { return kind() != HandleKind::None && wait(0) == QEL_W_TIMEOUT; }
    // Whether the calling thread is the one this object started last.
    bool isCurrentThread() const;

    // Low 32 bits of the thread's id; 0xFFFFFFFF before the first start.
    uint32_t threadId() const { return m_threadId.load(std::memory_order_acquire); }
    uint32_t flags() const { return m_flags; }
    Event* stopEvent() const { return m_stopEvent; }
    // Lets the loop stop on an event of the owner's (null: the thread's own event again).
    void useStopEvent(Event* event) { m_stopEvent = event != nullptr ? event : &m_ownStopEvent; }

protected:
    // Runs on the new thread; returns its exit code.
    virtual uint32_t run() = 0;
    // Runs on the new thread after run, as the last use of the object: it may destroy it.
    virtual void onExit() {}

private:
    static LONG NTAPI threadEntry(PVOID object);
    static uint32_t callRun(void* object);
    void giveBackModule();

    // Read by other threads (is this the worker?) while a start may set it.
    std::atomic<uint32_t> m_threadId{0xFFFFFFFFu};
    // The load reference the thread started last holds on this DLL, null when none.
    HMODULE m_heldModule = nullptr;
    Event m_ownStopEvent;
    Event* m_stopEvent;
    uint32_t m_flags = 0;
    ThreadFaultState m_fault = {};
};

// Whether the calling thread holds the loader lock: it is then inside a DLL entry function (or
// code one calls), where waiting for another thread's end can wait for ever.
bool currentThreadHoldsLoaderLock();

// The filter for a fault or throw that leaves run: kernel32's unhandled-exception filter when
// kernel32 is loaded, else 0 (continue the search) under a debugger and 1 (end the process)
// otherwise.
LONG threadFaultFilter(EXCEPTION_POINTERS* pointers);

} // namespace qel
