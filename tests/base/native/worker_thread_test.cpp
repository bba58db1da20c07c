#include "base/native/worker_thread.h"

#include "base/native/hw_exception.h"
#include "base/native/native_runtime.h"

#include <gtest/gtest.h>

#include <atomic>

namespace qel {
namespace {

bool underWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

class WorkerThreadTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initNativeRuntime(), 0); }
    static void TearDownTestSuite() { finishNativeRuntime(); }

    void SetUp() override
    {
        // Before Windows 8 a start registers with the subsystem server, which Wine does not
        // implement (the call aborts the process); scripts/test runs the prefix as Windows 10.
        if (underWine() && !osVersion().isWindows8OrLater())
            GTEST_SKIP() << "Wine aborts in CsrClientCallServer: run with a Windows 8+ prefix";
    }
};

// Runs until its stop event is set, counting its runs.
class LoopWorker : public WorkerThread
{
public:
    volatile LONG runs = 0;
    volatile LONG exits = 0;

protected:
    uint32_t run() override
    {
        InterlockedIncrement(&runs);
        (void)stopEvent()->wait(KernelHandle::kInfinite);
        return 7;
    }
    void onExit() override { InterlockedIncrement(&exits); }
};

// Returns at once with a fixed exit code.
class ReturningWorker : public WorkerThread
{
public:
    explicit ReturningWorker(uint32_t code) : m_code(code) {}

protected:
    uint32_t run() override { return m_code; }

private:
    uint32_t m_code;
};

TEST_F(WorkerThreadTest, StopAndJoinOnANeverStartedThreadReturnsAtOnce)
{
    LoopWorker worker;
    EXPECT_EQ(worker.stopAndJoin(), 0);
    EXPECT_EQ(worker.threadId(), 0xFFFFFFFFu);
}

TEST_F(WorkerThreadTest, StartWhileRunningIsBusyAndAnEndedThreadStartsAgain)
{
    LoopWorker worker;
    ASSERT_EQ(worker.start(nullptr), 0);
    uint32_t firstId = worker.threadId();
    EXPECT_EQ(firstId, GetThreadId(worker.get()));
    HANDLE stopHandle = worker.stopEvent()->get();
    ASSERT_NE(stopHandle, nullptr);

    EXPECT_EQ(worker.start(nullptr), QEL_E_BUSY);
    EXPECT_EQ(worker.threadId(), firstId);

    ASSERT_EQ(worker.stopAndJoin(), 0);
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeThread(worker.get(), &exitCode));
    EXPECT_EQ(exitCode, 7u);
    EXPECT_EQ(worker.runs, 1);
    EXPECT_EQ(worker.exits, 1);

    // The same stop event is reset, not recreated: the new run waits again.
    ASSERT_EQ(worker.start(nullptr), 0);
    EXPECT_EQ(worker.stopEvent()->get(), stopHandle);
    EXPECT_EQ(WaitForSingleObject(stopHandle, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(worker.threadId(), GetThreadId(worker.get()));
    ASSERT_EQ(worker.stopAndJoin(), 0);
    EXPECT_EQ(worker.runs, 2);
}

TEST_F(WorkerThreadTest, StartSuspendedLeavesTheThreadSuspended)
{
    LoopWorker worker;
    const uint32_t flags = StartSuspended;
    ASSERT_EQ(worker.start(&flags), 0);
    EXPECT_EQ(worker.runs, 0);
    // The previous suspend count says the thread was held.
    EXPECT_EQ(ResumeThread(worker.get()), 1u);
    ASSERT_EQ(worker.stopAndJoin(), 0);
    EXPECT_EQ(worker.runs, 1);
}

TEST_F(WorkerThreadTest, ExitCodeIsRunsResultForBothWaysOfEnding)
{
    struct Row
    {
        const char* name;
        uint32_t flags;
    };
    const Row rows[] = {{"exit", 0}, {"terminate", ExitByTerminate}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReturningWorker worker(0x1234);
        ASSERT_EQ(worker.start(&row.flags), 0);
        ASSERT_EQ(worker.wait(KernelHandle::kInfinite), 0);
        DWORD exitCode = 0;
        ASSERT_TRUE(GetExitCodeThread(worker.get(), &exitCode));
        EXPECT_EQ(exitCode, 0x1234u);
    }
}

TEST_F(WorkerThreadTest, StopAndJoinFailsWhenAForeignStopEventHasNoHandle)
{
    LoopWorker worker;
    Event empty;
    worker.useStopEvent(&empty);
    const uint32_t flags = StartSuspended;
    ASSERT_EQ(worker.start(&flags), 0);
    EXPECT_LT(worker.stopAndJoin(), 0);
    // Let run, the thread ends at once: waiting on an empty event succeeds. (Terminating a thread
    // that never ran makes Wine refuse a later thread creation now and then, with
    // STATUS_INVALID_CID.)
    EXPECT_EQ(ResumeThread(worker.get()), 1u);
    ASSERT_EQ(worker.wait(KernelHandle::kInfinite), 0);
    EXPECT_EQ(worker.runs, 1);
}

// --- Real faults on a translating thread ---

struct Unwound
{
    volatile LONG* counter;
    ~Unwound() { InterlockedIncrement(counter); }
};

volatile int* volatile g_badPointer = reinterpret_cast<int*>(0x10);

__attribute__((noinline)) void readBadPointer(volatile LONG* unwound)
{
    Unwound guard{unwound};
    (void)*g_badPointer;
}
__attribute__((noinline)) void writeBadPointer(volatile LONG* unwound)
{
    Unwound guard{unwound};
    *g_badPointer = 1;
}
__attribute__((noinline)) void divideByZero(volatile LONG* unwound)
{
    Unwound guard{unwound};
    volatile int zero = 0;
    volatile int result = 100 / zero;
    (void)result;
}
// The compiler does not treat an asm statement as trapping, so the instruction sits in a frame
// of its own and the frame with the destructor calls it.
__attribute__((noinline)) void executeUd2()
{
    __asm__ volatile("ud2");
}
__attribute__((noinline)) void executeInt3()
{
    __asm__ volatile("int3");
}
// An x87 division with the precision exception unmasked: 1/3 is inexact, and the pending
// exception is raised by the next waiting instruction.
__attribute__((noinline)) void executeInexactDivision()
{
    static const uint16_t unmaskPrecision = 0x037F & ~0x0020;
    static const float three = 3.0f;
    __asm__ volatile("fninit\n\t"
                     "fldcw %0\n\t"
                     "fld1\n\t"
                     "fdivs %1\n\t"
                     "fwait\n\t"
                     "fstp %%st(0)"
                     :
                     : "m"(unmaskPrecision), "m"(three));
}
__attribute__((noinline)) void inexactResult(volatile LONG* unwound)
{
    Unwound guard{unwound};
    executeInexactDivision();
}
__attribute__((noinline)) void illegalInstruction(volatile LONG* unwound)
{
    Unwound guard{unwound};
    executeUd2();
}
__attribute__((noinline)) void breakpoint(volatile LONG* unwound)
{
    Unwound guard{unwound};
    executeInt3();
}

struct RealFaultRow
{
    const char* name;
    void (*fault)(volatile LONG*);
    uint32_t code;
    uint32_t kind;
    ULONG_PTR accessType; // for access violations: 0 read, 1 write
};

const RealFaultRow kRealFaults[] = {
    {"read through a bad pointer", readBadPointer, 0xC0000005, 1, 0},
    {"write through a bad pointer", writeBadPointer, 0xC0000005, 1, 1},
    {"integer divide by zero", divideByZero, 0xC0000094, 11, 0},
    {"illegal instruction", illegalInstruction, 0xC000001D, 9, 0},
    {"breakpoint", breakpoint, 0x80000003, 3, 0},
    // Not in the table: the stack-overflow class with kind 15.
    {"float inexact result", inexactResult, 0xC000008F, 15, 0},
};
constexpr size_t kRealFaultCount = sizeof(kRealFaults) / sizeof(kRealFaults[0]);

struct Caught
{
    bool caught = false;
    uint32_t kind = 0;
    uint64_t code = 0;
    uint32_t recordCode = 0;
    ULONG_PTR accessType = 0;
    uint64_t dataAddress = 0;
    uint64_t instructionAddress = 0;
    LONG unwound = 0;
    bool stackOverflowClass = false;
};

class FaultingWorker : public WorkerThread
{
public:
    Caught direct[2];
    Caught rows[kRealFaultCount];
    int afterwards = 0;

protected:
    uint32_t run() override
    {
        // The faults happen in run itself first, then in called frames with destructors.
        try {
            *g_badPointer = 5;
        } catch (const QelBasSyncThreadAccessViolationHwException& e) {
            record(direct[0], e);
            direct[0].dataAddress = e.dataAddress();
            direct[0].instructionAddress = e.instructionAddress();
        }
        try {
            volatile int zero = 0;
            volatile int result = 7 / zero;
            (void)result;
        } catch (const QelBasSyncThreadHwException& e) {
            record(direct[1], e);
        }
        for (size_t i = 0; i < kRealFaultCount; ++i) {
            try {
                kRealFaults[i].fault(&rows[i].unwound);
            } catch (const QelBasSyncThreadAccessViolationHwException& e) {
                record(rows[i], e);
                rows[i].dataAddress = e.dataAddress();
                rows[i].instructionAddress = e.instructionAddress();
            } catch (const QelBasSyncThreadStackOverflowHwException& e) {
                record(rows[i], e);
                rows[i].stackOverflowClass = true;
            } catch (const QelBasSyncThreadHwException& e) {
                record(rows[i], e);
            }
            // Leaves no pending or unmasked x87 exception behind.
            __asm__ volatile("fninit");
        }
        afterwards = 1;
        return 0;
    }

private:
    static void record(Caught& out, const QelBasSyncThreadHwException& e)
    {
        out.caught = true;
        out.kind = e.kind();
        out.code = e.code();
        const EXCEPTION_RECORD* faultRecord = e.exceptionPointers()->ExceptionRecord;
        out.recordCode = faultRecord->ExceptionCode;
        out.accessType = faultRecord->ExceptionInformation[0];
    }
};

bool insideThisImage(uint64_t address)
{
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* headers = reinterpret_cast<IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    return address >= reinterpret_cast<uintptr_t>(base) &&
           address < reinterpret_cast<uintptr_t>(base) + headers->OptionalHeader.SizeOfImage;
}

TEST_F(WorkerThreadTest, RealFaultsInRunArriveAsTranslatedObjects)
{
#ifdef QEL_NO_FAULT_TRANSLATION
    GTEST_SKIP() << "this compiler cannot translate faults (the configure check): "
                 << QEL_NO_FAULT_TRANSLATION;
#endif
    FaultingWorker worker;
    const uint32_t flags = TranslateAllFaults;
    ASSERT_EQ(worker.start(&flags), 0);
    ASSERT_EQ(worker.wait(KernelHandle::kInfinite), 0);
    ASSERT_EQ(worker.afterwards, 1);

    EXPECT_TRUE(worker.direct[0].caught);
    EXPECT_EQ(worker.direct[0].kind, 1u);
    EXPECT_EQ(worker.direct[0].code, 0xC0000005u);
    EXPECT_EQ(worker.direct[0].dataAddress, 0x10u);
    EXPECT_TRUE(insideThisImage(worker.direct[0].instructionAddress));
    EXPECT_TRUE(worker.direct[1].caught);
    EXPECT_EQ(worker.direct[1].kind, 11u);
    EXPECT_EQ(worker.direct[1].code, 0xC0000094u);

    for (size_t i = 0; i < kRealFaultCount; ++i) {
        const RealFaultRow& row = kRealFaults[i];
        const Caught& got = worker.rows[i];
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(got.caught);
        EXPECT_EQ(got.kind, row.kind);
        EXPECT_EQ(got.code, row.code);
        EXPECT_EQ(got.recordCode, row.code);
        EXPECT_EQ(got.unwound, 1) << "the faulting frame's destructor ran once";
        EXPECT_EQ(got.stackOverflowClass, row.kind == 15);
        if (row.kind == 1) {
            EXPECT_EQ(got.accessType, row.accessType);
            EXPECT_EQ(got.dataAddress, 0x10u);
            EXPECT_TRUE(insideThisImage(got.instructionAddress));
        }
    }
}

// --- Which faults each translation mode takes ---

// Raised by this module's code, so the fault's address lies in the module, as a real one would;
// the marker address tells the test's own handler that the fault is one of these.
constexpr ULONG_PTR kMarkerAddress = 0x5A5A0000;
volatile int g_afterRaise = 0;

using RaiseFunction = void(NTAPI*)(EXCEPTION_RECORD*);

__attribute__((noinline)) void raiseFault(uint32_t code)
{
    static const auto raise = reinterpret_cast<RaiseFunction>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlRaiseException"));
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = code;
    record.NumberParameters = 3;
    record.ExceptionInformation[0] = 0;
    record.ExceptionInformation[1] = kMarkerAddress;
    record.ExceptionInformation[2] = 0xC000009C;
    raise(&record);
    // Keeps the return address out of the epilogue.
    g_afterRaise = g_afterRaise + 1;
}

// Registered after the translation's own handler: sees only what the translation passed on,
// and lets the raising code go on.
std::atomic<int> g_passedOn{0};
LONG NTAPI catchPassedOn(EXCEPTION_POINTERS* pointers)
{
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    if (record->NumberParameters < 2 || record->ExceptionInformation[1] != kMarkerAddress)
        return EXCEPTION_CONTINUE_SEARCH;
    ++g_passedOn;
    return EXCEPTION_CONTINUE_EXECUTION;
}

class RaisingWorker : public WorkerThread
{
public:
    explicit RaisingWorker(uint32_t code) : m_code(code) {}
    enum Outcome
    {
        NotRun,
        Translated,
        PassedOn,
    } outcome = NotRun;
    uint32_t kind = 0;
    uint64_t dataAddress = 0;

protected:
    uint32_t run() override
    {
        try {
            raiseFault(m_code);
            outcome = PassedOn;
        } catch (const QelBasSyncThreadInPageErrorHwException& e) {
            outcome = Translated;
            kind = e.kind();
            dataAddress = e.dataAddress();
        } catch (const QelBasSyncThreadHwException& e) {
            outcome = Translated;
            kind = e.kind();
        }
        return 0;
    }

private:
    uint32_t m_code;
};

TEST_F(WorkerThreadTest, InPageTranslationTakesOnlyInPageErrors)
{
    PVOID handler = AddVectoredExceptionHandler(0, &catchPassedOn);
    ASSERT_NE(handler, nullptr);
    struct Row
    {
        const char* name;
        uint32_t flags;
        uint32_t code;
        RaisingWorker::Outcome outcome;
        uint32_t kind;
    };
    const Row rows[] = {
        {"in-page error, in-page translation", TranslateInPageErrors, 0xC0000006,
         RaisingWorker::Translated, HwFaultInPageError},
        {"access violation, in-page translation", TranslateInPageErrors, 0xC0000005,
         RaisingWorker::PassedOn, 0},
        {"divide by zero, in-page translation", TranslateInPageErrors, 0xC0000094,
         RaisingWorker::PassedOn, 0},
        {"access violation, all faults", TranslateAllFaults, 0xC0000005, RaisingWorker::Translated,
         HwFaultAccessViolation},
        {"in-page error, no translation", 0, 0xC0000006, RaisingWorker::PassedOn, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_passedOn = 0;
        RaisingWorker worker(row.code);
        ASSERT_EQ(worker.start(&row.flags), 0);
        ASSERT_EQ(worker.wait(KernelHandle::kInfinite), 0);
        EXPECT_EQ(worker.outcome, row.outcome);
        EXPECT_EQ(g_passedOn, row.outcome == RaisingWorker::PassedOn ? 1 : 0);
        EXPECT_EQ(worker.kind, row.kind);
        if (row.kind == HwFaultInPageError) {
            EXPECT_EQ(worker.dataAddress, kMarkerAddress);
        }
    }
    RemoveVectoredExceptionHandler(handler);
}

// The C runtime's own memset: the compiler would expand a direct call inline.
using MemsetFunction = void* (*)(void*, int, size_t);
MemsetFunction runtimeMemset()
{
    return reinterpret_cast<MemsetFunction>(
        GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "memset"));
}

// A thread that has not opted in, or a fault outside this module, is not translated.
class UncaughtFaultWorker : public WorkerThread
{
public:
    explicit UncaughtFaultWorker(int how) : m_how(how) {}

protected:
    uint32_t run() override
    {
        if (m_how == 2) {
            volatile LONG unwound = 0;
            writeBadPointer(&unwound); // translated, but nothing catches it
        }
        try {
            if (m_how == 0)
                *g_badPointer = 1;
            else
                runtimeMemset()(const_cast<int*>(g_badPointer), 0, 64);
        } catch (const QelBasSyncThreadHwException&) {
            return 1;
        }
        return 2;
    }

private:
    int m_how;
};

void runUncaught(int how, uint32_t flags)
{
    UncaughtFaultWorker worker(how);
    if (worker.start(&flags) != 0)
        ExitProcess(10);
    (void)worker.wait(KernelHandle::kInfinite);
    DWORD exitCode = 0;
    GetExitCodeThread(worker.get(), &exitCode);
    ExitProcess(exitCode == 1 ? 11 : 12);
}

// The filter's handler ends the process with 0xFFFFFFFF. A C++ throw that leaves run is passed
// by kernel32's filter to the process's top-level filter; the toolchain's start-up code installs
// one that lets such a throw go on to std::terminate (abort: exit code 3).
TEST_F(WorkerThreadTest, FaultsAndThrowsThatLeaveRunEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row
    {
        const char* name;
        int how;
        uint32_t flags;
        int exitCode;
    };
    const Row rows[] = {
        {"in-page translation only", 0, TranslateInPageErrors, -1},
        {"no translation", 0, 0, -1},
        {"fault inside the C runtime", 1, TranslateAllFaults, -1},
        {"translated fault that run lets escape", 2, TranslateAllFaults, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(runUncaught(row.how, row.flags), ::testing::ExitedWithCode(row.exitCode), "");
    }
}

} // namespace
} // namespace qel
