// Allocation failures across a whole host scenario with the shipped DLL, driven as the dashboard
// drives it (standins/host/plugin_host.h): load, QelModuleInit, an object started with the
// app-API library present, "ExePath" changed and deleted, stop, release, a second object started
// while the library is not registered, QelModuleFinish, FreeLibrary. The DLL's allocations are
// failed through its own import table (e2e/allocation_injector.h): a counting run gives N, then
// each k fails the k-th allocation only, or every one from the k-th on, each in a fresh child
// process (this program started again with "--scenario <count|once|from> <k>").
//
// A child passes when every step gave its status or QEL_E_OUT_OF_MEMORY, nothing crashed or
// hung, the handles, heap bytes and threads were back after FreeLibrary, with a single failure
// the dashboard still came to what the registry says while the object was started, and the same
// scenario without failures afterwards in the same process behaved as it does in a process that
// never saw a failure. A failing case prints the command that replays it and the source line of
// the failed allocation.
//
// The suite runs a sample of fixed seed; DISABLED_ASampleOfYourChoice takes QEL_FUZZ_SEED and
// QEL_FUZZ_CASES, and the whole sweep is DISABLED_ too (README: "Long runs"). Like the other end-to-end programs it uses the real product key and
// registrations, in a prefix of its own (tests/e2e/local.cmake).

#include "base/files/scratch_directory.h"
#include "e2e/allocation_injector.h"
#include "e2e/dashboard_environment.h"
#include "e2e/process_footprint.h"
#include "host/dashboard_view.h"
#include "host/plugin_host.h"
#include "host/product_key.h"
#include "host/standin_install.h"
#include "support/child_process.h"
#include "support/fuzz_run.h"
#include "support/joining_thread.h"
#include "support/test_event.h"
#include "support/wide_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qel {
namespace {

namespace product = standin::product;
using standin::Plugin;
using test::AllocationInjector;
using test::FailMode;
using test::writeLine;

constexpr int32_t kOk = 0;
constexpr int32_t kOutOfMemory = static_cast<int32_t>(0xE0010001);
constexpr int32_t kObjectNotFound = static_cast<int32_t>(0xE001004C);
// After a failure the module tries again by itself after about a second, then two, then four.
constexpr DWORD kConvergeMs = 15000;
// While every allocation fails nothing need arrive: the host only gives the worker a moment.
constexpr DWORD kPaceMs = 2000;
// A step's bounded waits end well before its watchdog's limit; the steps' add up to less than the
// whole child's limit, and that is less than the sweep's bound on the child.
constexpr DWORD kStepLimitMs = 45000;
constexpr DWORD kChildLimitMs = 200000;
constexpr DWORD kParentLimitMs = 260000;
// What the system and the C runtime may keep once the same scenario has run before (a grown
// table here, a cache there); a block of ours left behind shows in the block count.
constexpr long long kHeapSlackBytes = 512;

// What this process is: the sweep (no arguments of its own) or one scenario that the sweep
// started in it (--scenario mode k).
struct ChildRun
{
    bool active = false;
    FailMode mode = FailMode::Count;
    uint64_t failAt = 0;
};
ChildRun g_child;

e2e::LoggingDashboardEnvironment* const g_environment =
    static_cast<e2e::LoggingDashboardEnvironment*>(
        testing::AddGlobalTestEnvironment(new e2e::LoggingDashboardEnvironment(L"QelSweep")));

std::wstring appApiPath()
{
    return g_environment->place().appApiLibrary;
}

// ---------------------------------------------------------------------------------------------
// One scenario in this process (the child)

enum Step : uint8_t
{
    kStepLoad,
    kStepInit,
    kStepGetObject,
    kStepStart,
    kStepChange,
    kStepDelete,
    kStepStop,
    kStepRelease,
    kStepGetSecond,
    kStepStartSecond,
    kStepReleaseSecond,
    kStepFinish,
    kStepUnload,
    kStepCount,
};

constexpr const char* kStepNames[kStepCount + 1] = {
    "LoadLibrary",
    "QelModuleInit",
    "GetQelObject",
    "start",
    "change of ExePath",
    "deletion of ExePath",
    "stop",
    "release",
    "second GetQelObject",
    "start without the app-API library",
    "second release",
    "QelModuleFinish",
    "FreeLibrary",
    "after FreeLibrary",
};

// One run of the scenario: without injected failures (strict: every status and view as
// designed), or with them in a mode.
struct Phase
{
    const char* name;
    bool injected;
    FailMode mode;
    uint64_t failAt;

    bool strict() const { return !injected || mode == FailMode::Count; }
};

// What went wrong, kept without the heap: the heap is measured around the injected run. Each
// entry reads "<phase> <kind>: <what>"; the sweep groups by kind.
class Problems
{
public:
    void add(const char* phase, const char* kind, const char* format, ...)
    {
        if (m_count == kMax)
            return;
        char* text = m_texts[m_count++];
        int used = std::snprintf(text, kLength, "%s %s: ", phase, kind);
        if (used < 0 || used >= static_cast<int>(kLength))
            return;
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text + used, kLength - static_cast<size_t>(used), format, arguments);
        va_end(arguments);
        // One line each: the child writes them as lines.
        for (char* at = text; *at != 0; ++at)
            if (*at == '\n' || *at == '\r')
                *at = ' ';
    }
    int count() const { return m_count; }
    const char* text(int i) const { return m_texts[i]; }

private:
    static constexpr int kMax = 24;
    static constexpr size_t kLength = 1600;
    char m_texts[kMax][kLength] = {};
    int m_count = 0;
};

// Ends the child when the scenario hangs: a step that takes longer than any of its bounded
// waits, the whole run past its limit, or the host's thread gone (a thread that dies inside the
// module, as on a stack overflow, can leave the process waiting for ever). Also writes the first
// faults the process meets, with the module's address, before anything handles them.
class ScenarioWatchdog
{
public:
    ScenarioWatchdog()
    {
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &m_host,
                        SYNCHRONIZE, FALSE, 0);
        s_stepStarted = GetTickCount64();
        m_handler = AddVectoredExceptionHandler(1, &ScenarioWatchdog::onException);
        m_thread = test::JoiningThread([this] { watch(); });
    }
    ~ScenarioWatchdog()
    {
        m_done.set();
        m_thread.join();
        RemoveVectoredExceptionHandler(m_handler);
        CloseHandle(m_host);
    }
    ScenarioWatchdog(const ScenarioWatchdog&) = delete;
    ScenarioWatchdog& operator=(const ScenarioWatchdog&) = delete;

    static void stepStarted() { s_stepStarted = GetTickCount64(); }

private:
    void watch()
    {
        const ULONGLONG started = GetTickCount64();
        HANDLE handles[] = {m_done.handle(), m_host};
        for (;;) {
            const DWORD woken = WaitForMultipleObjects(2, handles, FALSE, 500);
            if (woken == WAIT_OBJECT_0)
                return;
            const ULONGLONG now = GetTickCount64();
            const char* why = nullptr;
            if (woken == WAIT_OBJECT_0 + 1)
                why = "the host's thread ended";
            else if (now - s_stepStarted > kStepLimitMs)
                why = "a step did not end in time";
            else if (now - started > kChildLimitMs)
                why = "the scenario did not end in time";
            if (why == nullptr)
                continue;
            writeLine(GetStdHandle(STD_OUTPUT_HANDLE), "watchdog: %s, during %s", why,
                      AllocationInjector::stepName());
            TerminateProcess(GetCurrentProcess(), 3);
        }
    }

    static LONG CALLBACK onException(EXCEPTION_POINTERS* exception)
    {
        const DWORD code = exception->ExceptionRecord->ExceptionCode;
        const bool fatal = code == EXCEPTION_STACK_OVERFLOW || code == EXCEPTION_ACCESS_VIOLATION ||
                           code == EXCEPTION_ILLEGAL_INSTRUCTION || code == 0xC0000374 ||
                           code == 0xC0000409 || code == EXCEPTION_INT_DIVIDE_BY_ZERO;
        if (fatal && s_reported.fetch_add(1) < 4) {
            namespace ai = test::allocation_injector;
            const auto address =
                reinterpret_cast<uintptr_t>(exception->ExceptionRecord->ExceptionAddress);
            uint32_t frames[ai::kFrames];
            char where[160];
            ai::formatFrames(frames, ai::captureFrames(frames, ai::kFrames), where, sizeof where);
            writeLine(GetStdHandle(STD_OUTPUT_HANDLE),
                      "sweep: exception 0x%08lX at 0x%llx during %s on the %s thread, at%s", code,
                      static_cast<unsigned long long>(address), AllocationInjector::stepName(),
                      AllocationInjector::onHostThread() ? "host's" : "worker", where);
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }

    static inline std::atomic<ULONGLONG> s_stepStarted{0};
    static inline std::atomic<int> s_reported{0};
    HANDLE m_host = nullptr;
    test::TestEvent m_done;
    void* m_handler = nullptr;
    test::JoiningThread m_thread;
};

// Runs the host's calls of one phase: names the step for the allocation records, writes each
// status, and holds it against what the step must give.
class Steps
{
public:
    Steps(const Phase& phase, Problems& problems) : m_phase(phase), m_problems(problems) {}

    static void enter(Step step)
    {
        AllocationInjector::setStep(step, kStepNames[step]);
        ScenarioWatchdog::stepStarted();
    }

    // A call that gives a status: the expected one, or out of memory while failures are made.
    template <typename Call> int32_t status(Step step, int32_t expected, Call call)
    {
        enter(step);
        const int32_t status = call();
        writeLine(m_sink, "sweep: %s: %s gave 0x%08X", m_phase.name, kStepNames[step],
                  static_cast<unsigned>(status));
        if (status != expected && (m_phase.strict() || status != kOutOfMemory)) {
            m_problems.add(m_phase.name, "status", "%s gave 0x%08X, not 0x%08X%s",
                           kStepNames[step], static_cast<unsigned>(status),
                           static_cast<unsigned>(expected),
                           m_phase.strict() ? "" : " or out of memory (0xE0010001)");
        }
        return status;
    }
    // A release of the last reference: the count it gives must be 0.
    void released(Step step, Plugin& plugin)
    {
        enter(step);
        const int32_t count = plugin.reset();
        if (count != 0)
            m_problems.add(m_phase.name, "status", "%s gave the count %d", kStepNames[step],
                           count);
    }

private:
    const Phase& m_phase;
    Problems& m_problems;
    HANDLE m_sink = GetStdHandle(STD_OUTPUT_HANDLE);
};

class AllocationScenario : public e2e::HostTest
{
protected:
    void SetUp() override
    {
        if (!g_child.active)
            GTEST_SKIP() << "the sweep runs this in a child process (--scenario <mode> <k>)";
        HostTest::SetUp();
        m_program = g_environment->program(L"Tavelin\\Gui.exe");
        m_otherProgram = g_environment->program(L"Tavelin\\Gui 2.exe");
        ASSERT_TRUE(product::makeProgram(m_program));
        ASSERT_TRUE(product::makeProgram(m_otherProgram));
        ASSERT_TRUE(standin::registerLogDirectory(g_environment->place().logDirectory));
        watchDashboard(appApiPath());
    }
    void TearDown() override
    {
        HostTest::TearDown();
        if (g_child.active) {
            EXPECT_TRUE(product::removeKey());
            testing_support::removeTree(g_environment->program(L"Tavelin"));
        }
    }

    void run(const Phase& phase, Problems& problems)
    {
        Steps steps(phase, problems);
        if (!product::writeExePath(m_program) ||
            !standin::registerAppApiLibrary(appApiPath())) {
            problems.add(phase.name, "setup", "the product key or a registration was not written");
            return;
        }
        m_dashboard.reset();
        m_dashboard.setSignal(m_signal);

        Steps::enter(kStepLoad);
        if (!m_module.load(e2e::pluginPath())) {
            problems.add(phase.name, "setup", "LoadLibrary failed (error %lu)", GetLastError());
            return;
        }
        if (phase.injected) {
            std::string error;
            if (!AllocationInjector::install(m_module.module(), &error)) {
                problems.add(phase.name, "setup", "%s", error.c_str());
                m_module.unload();
                return;
            }
            AllocationInjector::arm(phase.mode, phase.failAt, GetStdHandle(STD_OUTPUT_HANDLE));
        }
        const int32_t init = steps.status(kStepInit, kOk, [&] { return m_module.init(); });
        {
            Plugin first;
            steps.status(kStepGetObject, kOk, [&] { return m_module.getObject(first); });
            bool started = false;
            if (first)
                started = steps.status(kStepStart, kOk, [&] { return first.start(); }) == kOk;
            settle(phase, kStepStart, started, 0, problems);

            Steps::enter(kStepChange);
            size_t mark = m_dashboard.journalLength();
            if (!product::writeExePath(m_otherProgram))
                problems.add(phase.name, "setup", "ExePath was not changed");
            settle(phase, kStepChange, started, mark, problems);

            Steps::enter(kStepDelete);
            mark = m_dashboard.journalLength();
            if (!product::removeValue())
                problems.add(phase.name, "setup", "ExePath was not deleted");
            settle(phase, kStepDelete, started, mark, problems);

            if (first) {
                steps.status(kStepStop, kOk, [&] { return first.stop(); });
                steps.released(kStepRelease, first);
            }
        }
        if (!e2e::removeRegistration(standin::kAppApiKey, KEY_WOW64_64KEY,
                                     standin::kAppApiValue))
            problems.add(phase.name, "setup", "the app-API library stayed registered");
        {
            Plugin second;
            steps.status(kStepGetSecond, kOk, [&] { return m_module.getObject(second); });
            if (second) {
                steps.status(kStepStartSecond, kObjectNotFound, [&] { return second.start(); });
                steps.released(kStepReleaseSecond, second);
            }
        }
        if (!standin::registerAppApiLibrary(appApiPath()))
            problems.add(phase.name, "setup", "the app-API library was not registered again");
        const int32_t locks = m_module.lockCount();
        if (locks != 0)
            problems.add(phase.name, "lock", "GetLockCount gave %d with every object released",
                         locks);
        if (init == kOk)
            steps.status(kStepFinish, kOk, [&] { return m_module.finish(); });
        Steps::enter(kStepUnload);
        const bool gone = m_module.unload();
        AllocationInjector::disarm();
        Steps::enter(kStepCount);
        if (!gone)
            problems.add(phase.name, "loaded", "the DLL stayed loaded after FreeLibrary");
        if (GetModuleHandleW(g_environment->place().logLibrary().c_str()) != nullptr)
            problems.add(phase.name, "loaded", "the log library stayed loaded after FreeLibrary");
    }

    // After a step of a started object: without failures, or after a single one, the dashboard
    // comes to what the registry says (a failed part is tried again by the module itself);
    // while every allocation fails the worker only gets its moment.
    void settle(const Phase& phase, Step step, bool started, size_t mark, Problems& problems)
    {
        if (!started)
            return;
        if (phase.strict() || phase.mode == FailMode::Once) {
            std::string message;
            if (!e2e::waitForConvergence(m_dashboard, m_signal, kConvergeMs, &message))
                problems.add(phase.name, "view", "after the %s, within %lu ms: %s",
                             kStepNames[step], static_cast<unsigned long>(kConvergeMs),
                             message.c_str());
            return;
        }
        if (step != kStepStart)
            standin::waitForPublishing(m_dashboard, m_signal, mark, kPaceMs);
    }

    std::wstring m_program;
    std::wstring m_otherProgram;
};

// The busy blocks of every heap at one moment, in storage of its own (the heap is what it
// looks at), sorted by address: what was left behind can be named by its address, size and
// first bytes.
class HeapBlocks
{
public:
    void take()
    {
        m_count = 0;
        HANDLE heaps[256];
        DWORD count = std::min<DWORD>(GetProcessHeaps(256, heaps), 256);
        for (DWORD i = 0; i < count; ++i) {
            if (!HeapLock(heaps[i]))
                continue;
            PROCESS_HEAP_ENTRY entry{};
            while (HeapWalk(heaps[i], &entry) && m_count < kCapacity)
                if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
                    m_blocks[m_count++] = Block{entry.lpData, entry.cbData};
            HeapUnlock(heaps[i]);
        }
        std::sort(m_blocks, m_blocks + m_count,
                  [](const Block& a, const Block& b) { return a.data < b.data; });
    }
    // Whether a block of size bytes in use starts at data.
    bool contains(const void* data, DWORD size) const
    {
        const Block* end = m_blocks + m_count;
        const Block* found = std::lower_bound(
            m_blocks, end, Block{const_cast<void*>(data), 0},
            [](const Block& a, const Block& b) { return a.data < b.data; });
        return found != end && found->data == data && found->size == size;
    }
    bool contains(const void* data) const
    {
        const Block* end = m_blocks + m_count;
        const Block* found = std::lower_bound(
            m_blocks, end, Block{const_cast<void*>(data), 0},
            [](const Block& a, const Block& b) { return a.data < b.data; });
        return found != end && found->data == data;
    }
    // "24 bytes at 0x..: 41 00 42 00 ..., " for the blocks of now that were not in before.
    static void describeNew(const HeapBlocks& before, const HeapBlocks& now, char* text,
                            size_t size)
    {
        size_t used = 0;
        text[0] = 0;
        for (size_t i = 0, shown = 0; i < now.m_count && shown < 6; ++i) {
            const Block& block = now.m_blocks[i];
            if (std::binary_search(before.m_blocks, before.m_blocks + before.m_count, block,
                                   [](const Block& a, const Block& b) { return a.data < b.data; }))
                continue;
            ++shown;
            int written = std::snprintf(text + used, size - used, "%s%lu bytes at %p:",
                                        used == 0 ? "" : ", ",
                                        static_cast<unsigned long>(block.size), block.data);
            used += written > 0 ? static_cast<size_t>(written) : 0;
            const auto* bytes = static_cast<const unsigned char*>(block.data);
            for (DWORD b = 0; b < block.size && b < 16 && used + 4 < size; ++b)
                used += static_cast<size_t>(std::snprintf(text + used, size - used, " %02x", bytes[b]));
            if (used + 64 >= size)
                break;
        }
    }

private:
    struct Block
    {
        void* data;
        DWORD size;
    };
    static constexpr size_t kCapacity = 1 << 16;
    Block m_blocks[kCapacity];
    size_t m_count = 0;
};

// Whether what the process holds is back where it was: the same handles and threads, no more
// heap blocks, no more heap bytes than the slack.
// Handles, threads and heap bytes: the system may hold a block or two of its own for a while
// (seen: 8 bytes, in about one case of 500), which ourBlocksLeft tells from ours.
bool footprintBack(const test::Footprint& before, const test::Footprint& after)
{
    const long long heapBytes =
        static_cast<long long>(after.heap.bytes) - static_cast<long long>(before.heap.bytes);
    return after.handles == before.handles && after.threads == before.threads &&
           heapBytes <= kHeapSlackBytes;
}

// What the DLL was given during the injected run; kept apart, since the next run numbers afresh.
struct GivenBlocks
{
    struct Given
    {
        void* block;
        uint64_t index;
        AllocationInjector::Record record;
    };
    Given items[test::allocation_injector::kRecords];
    size_t count = 0;

    void take()
    {
        count = 0;
        for (uint64_t i = 1; i <= AllocationInjector::count() && count < std::size(items); ++i) {
            void* block = AllocationInjector::block(i);
            const AllocationInjector::Record* record = AllocationInjector::record(i);
            if (block != nullptr && record != nullptr)
                items[count++] = Given{block, i, *record};
        }
    }
};


// Every allocation of the counting run, and how many each step made.
void writeAllocations(HANDLE sink)
{
    uint64_t perStep[kStepCount + 1] = {};
    for (uint64_t i = 1; i <= AllocationInjector::count(); ++i) {
        const AllocationInjector::Record* record = AllocationInjector::record(i);
        if (record == nullptr)
            break;
        char frames[160];
        test::allocation_injector::formatFrames(record->frames, record->frameCount, frames,
                                                sizeof frames);
        const uint8_t step = std::min<uint8_t>(record->step, kStepCount);
        ++perStep[step];
        writeLine(sink, "sweep: allocation #%llu %s(%u) during %s on the %s thread, at%s",
                  static_cast<unsigned long long>(i),
                  test::allocation_injector::functionName(record->function), record->size,
                  kStepNames[step], record->host ? "host's" : "worker", frames);
    }
    for (int step = 0; step <= kStepCount; ++step) {
        if (perStep[step] != 0)
            writeLine(sink, "sweep: %llu allocations during %s",
                      static_cast<unsigned long long>(perStep[step]), kStepNames[step]);
    }
}

// The child: the scenario once without failures (so that what the system keeps for good after a
// first use is there), the footprint, the scenario with failures, the footprint again, and the
// scenario once more without failures.
TEST_F(AllocationScenario, DISABLED_InThisProcess)
{
    ScenarioWatchdog watchdog;
    const HANDLE sink = GetStdHandle(STD_OUTPUT_HANDLE);
    static Problems problems;
    run(Phase{"warm-up", false, FailMode::Count, 0}, problems);
    if (problems.count() != 0) {
        for (int i = 0; i < problems.count(); ++i)
            ADD_FAILURE() << "without failures: " << problems.text(i);
        return;
    }

    static HeapBlocks blocksBefore;
    static HeapBlocks blocksAfter;
    static HeapBlocks blocksLater;
    static GivenBlocks given;
    m_dashboard.reset();
    const test::Footprint before = test::Footprint::now();
    blocksBefore.take();
    run(Phase{"injected", true, g_child.mode, g_child.failAt}, problems);
    m_dashboard.reset();
    const test::Footprint after = test::Footprint::now();
    blocksAfter.take();
    given.take();
    writeLine(sink, "sweep: allocations %llu, %llu failed",
              static_cast<unsigned long long>(AllocationInjector::count()),
              static_cast<unsigned long long>(AllocationInjector::failures()));
    if (g_child.mode == FailMode::Count)
        writeAllocations(sink);

    run(Phase{"afterwards", false, FailMode::Count, 0}, problems);
    // What the failures left behind is still there after one more whole lifetime without them.
    // Blocks in use grew: a block of ours is one that was not there before, is the size the DLL
    // was given at its address during the injected run, and is still in use after that run's
    // FreeLibrary and after the next one's (everything the DLL holds goes with its unload). The
    // system may hold a block of its own for a while, and reuses the addresses the DLL gave
    // back; neither is ours.
    m_dashboard.reset();
    const test::Footprint later = test::Footprint::now();
    blocksLater.take();
    char ours[600] = {};
    size_t oursLeft = 0;
    for (size_t i = 0, used = 0; i < given.count; ++i) {
        const GivenBlocks::Given& item = given.items[i];
        if (after.heap.blocks <= before.heap.blocks || later.heap.blocks <= before.heap.blocks ||
            blocksBefore.contains(item.block) ||
            !blocksAfter.contains(item.block, item.record.size) ||
            !blocksLater.contains(item.block, item.record.size))
            continue;
        ++oursLeft;
        if (used + 200 < sizeof ours) {
            char frames[160] = {};
            test::allocation_injector::formatFrames(item.record.frames, item.record.frameCount,
                                                    frames, sizeof frames);
            int written = std::snprintf(ours + used, sizeof ours - used,
                                        "%s#%llu at %p, from%s", used == 0 ? "" : "; ",
                                        static_cast<unsigned long long>(item.index), item.block,
                                        frames);
            used += written > 0 ? static_cast<size_t>(written) : 0;
        }
    }
    if (oursLeft != 0 || (!footprintBack(before, after) && !footprintBack(before, later))) {
        char blocks[600];
        HeapBlocks::describeNew(blocksBefore, blocksAfter, blocks, sizeof blocks);
        problems.add("injected", "leak",
                     "after FreeLibrary: %s, and still after another lifetime: %s; %zu of the "
                     "DLL's blocks left (%s); blocks not there before: %s",
                     test::footprintChange(before, after).c_str(),
                     test::footprintChange(before, later).c_str(), oursLeft, ours, blocks);
    }
    for (int i = 0; i < problems.count(); ++i) {
        writeLine(sink, "sweep: problem %s", problems.text(i));
        ADD_FAILURE() << problems.text(i);
    }
}

// ---------------------------------------------------------------------------------------------
// The sweep (the parent)

std::wstring selfPath()
{
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, length);
}

// A Unix path under Wine (for the commands a person runs), else the path as it is.
std::string unixPath(const std::wstring& path)
{
    using ToUnix = char*(CDECL*)(const wchar_t*);
    auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (toUnix == nullptr)
        return test::narrow(path);
    char* converted = toUnix(path.c_str());
    if (converted == nullptr)
        return test::narrow(path);
    std::string result = converted;
    HeapFree(GetProcessHeap(), 0, converted);
    return result;
}

std::string childArguments(FailMode mode, uint64_t k)
{
    return std::string("--scenario ") + test::failModeName(mode) + " " + std::to_string(k);
}

// The one command that replays a case: "cd <checkout> && scripts/run --prefix <prefix> <program>
// --scenario <mode> <k>", paths relative to the checkout that holds this file.
std::string replayCommand(FailMode mode, uint64_t k)
{
    std::string source = __FILE__;
    std::replace(source.begin(), source.end(), '\\', '/');
    const size_t tests = source.rfind("/tests/e2e/");
    const std::string root = tests == std::string::npos ? std::string() : source.substr(0, tests);
    auto relative = [&root](const std::string& path) {
        return !root.empty() && path.compare(0, root.size() + 1, root + "/") == 0
                   ? path.substr(root.size() + 1)
                   : path;
    };
    char prefix[MAX_PATH] = {};
    GetEnvironmentVariableA("WINEPREFIX", prefix, MAX_PATH);
    std::string command = root.empty() ? std::string() : "cd " + root + " && ";
    command += "scripts/run ";
    if (prefix[0] != 0)
        command += "--prefix " + relative(prefix) + " ";
    return command + relative(unixPath(selfPath())) + " " + childArguments(mode, k);
}

// A DOS path for a Unix one under Wine; empty elsewhere or when it names nothing.
std::wstring dosPath(const char* unixName)
{
    using ToDos = wchar_t*(CDECL*)(const char*);
    auto toDos = reinterpret_cast<ToDos>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (toDos == nullptr)
        return std::wstring();
    wchar_t* converted = toDos(unixName);
    if (converted == nullptr)
        return std::wstring();
    std::wstring path = GetFileAttributesW(converted) != INVALID_FILE_ATTRIBUTES
                            ? std::wstring(converted)
                            : std::wstring();
    HeapFree(GetProcessHeap(), 0, converted);
    return path;
}

// Runs a Unix shell command under Wine and gives what it wrote, or nothing when it could not be
// started or did not finish within limitMs. Wine starts a Unix program on the Unix standard
// streams and gives no process handle to wait on, so the command writes a file in the sweep's
// folder and renames it when done; the wait is on that folder's changes.
std::optional<std::string> runUnix(const std::string& command, DWORD limitMs)
{
    static int runs = 0;
    const std::wstring shell = dosPath("/bin/sh");
    if (shell.empty())
        return std::nullopt;
    const std::wstring folder = g_environment->folder();
    const std::wstring done = folder + L"\\unix-" + std::to_wstring(++runs) + L".txt";
    const std::string doneUnix = unixPath(done);
    const std::string line = command + " > '" + doneUnix + ".part' 2>&1; mv '" + doneUnix +
                             ".part' '" + doneUnix + "'";
    HANDLE changes =
        FindFirstChangeNotificationW(folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    if (changes == INVALID_HANDLE_VALUE)
        return std::nullopt;
    PROCESS_INFORMATION child{};
    const test::ChildStart start = test::startChild(
        shell.c_str(), L"\"" + shell + L"\" -c \"" + std::wstring(line.begin(), line.end()) + L"\"",
        0, child);
    if (child.hProcess != nullptr)
        CloseHandle(child.hProcess);
    if (child.hThread != nullptr)
        CloseHandle(child.hThread);
    const ULONGLONG began = GetTickCount64();
    bool finished = false;
    while (start.started) {
        finished = GetFileAttributesW(done.c_str()) != INVALID_FILE_ATTRIBUTES;
        const ULONGLONG waited = GetTickCount64() - began;
        if (finished || waited >= limitMs)
            break;
        if (WaitForSingleObject(changes, static_cast<DWORD>(limitMs - waited)) == WAIT_OBJECT_0)
            FindNextChangeNotification(changes);
    }
    FindCloseChangeNotification(changes);
    if (!finished)
        return std::nullopt;
    std::string text;
    standin::readWholeFile(done, &text);
    DeleteFileW(done.c_str());
    return text;
}

// Source lines of the DLL's return addresses, from its debug file, by addr2line when the
// machine has it (under Wine, which starts Unix programs); else the addresses and the command.
class SourceLines
{
public:
    SourceLines()
    {
        const std::wstring dll = e2e::pluginPath();
        std::string bytes;
        if (standin::readWholeFile(dll, &bytes) && bytes.size() > sizeof(IMAGE_DOS_HEADER)) {
            auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
            if (static_cast<size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64) <= bytes.size())
                m_imageBase = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes.data() +
                                                                          dos->e_lfanew)
                                  ->OptionalHeader.ImageBase;
        }
        m_debugFile = unixPath(dll + L".debug");
        m_available = m_imageBase != 0 && !dosPath(kTool).empty();
    }

    // "file:line function" for a return address (the call's own line), innermost inlined
    // function first; empty when unknown.
    const std::vector<std::string>& frames(uint32_t rva)
    {
        resolve({rva});
        return m_known[rva];
    }
    // Looks up every address not known yet in one run of the tool.
    void resolve(const std::vector<uint32_t>& rvas)
    {
        std::vector<uint32_t> wanted;
        for (uint32_t rva : rvas)
            if (m_known.count(rva) == 0)
                wanted.push_back(rva);
        for (uint32_t rva : wanted)
            m_known[rva] = {};
        if (wanted.empty() || !m_available)
            return;
        std::optional<std::string> output = runUnix(command(wanted), 60000);
        if (!output)
            return;
        std::istringstream lines(*output);
        std::string line;
        std::string function;
        std::vector<std::string>* current = nullptr;
        size_t next = 0;
        bool wantFunction = true;
        while (std::getline(lines, line)) {
            if (line.rfind("0x", 0) == 0) {
                current = next < wanted.size() ? &m_known[wanted[next++]] : nullptr;
                wantFunction = true;
            } else if (current != nullptr && wantFunction) {
                function = line;
                wantFunction = false;
            } else if (current != nullptr) {
                current->push_back(shortFile(line) + " " + function);
                wantFunction = true;
            }
        }
    }

    bool available() const { return m_available; }
    std::string command(const std::vector<uint32_t>& rvas) const
    {
        std::string text = std::string(kTool) + " -a -f -i -C -e " + m_debugFile;
        char address[24];
        for (uint32_t rva : rvas) {
            // The call instruction before the return address, where the debug file places it.
            std::snprintf(address, sizeof address, " 0x%llx",
                          static_cast<unsigned long long>(m_imageBase + rva - 1));
            text += address;
        }
        return text;
    }

private:
    static constexpr const char* kTool = "/usr/bin/x86_64-w64-mingw32-addr2line";

    // "src/..." for the module's own files, the name as given for others.
    static std::string shortFile(const std::string& file)
    {
        size_t at = file.rfind("/src/");
        if (at != std::string::npos && file.find("/usr/") == std::string::npos)
            return file.substr(at + 1);
        return file;
    }

    uint64_t m_imageBase = 0;
    std::string m_debugFile;
    bool m_available = false;
    std::map<uint32_t, std::vector<std::string>> m_known;
};

// A line the child wrote about an allocation or a fault, with the DLL's frames at that moment.
struct FramedEvent
{
    std::string description; // "#17 malloc(48) during start on the worker thread"
    std::vector<uint32_t> frames;
};

struct CaseResult
{
    FailMode mode = FailMode::Count;
    uint64_t k = 0;
    std::string outcome; // empty when the case passed
    std::optional<FramedEvent> failed; // the first failed allocation
    std::optional<FramedEvent> fault;  // the first fault
    uint64_t allocations = 0;
    std::string output;
    ULONGLONG milliseconds = 0;
};

// "<head><description>, at +0x.. +0x.." as the child writes it.
std::optional<FramedEvent> parseFramed(const std::string& line, const std::string& head)
{
    if (line.rfind(head, 0) != 0)
        return std::nullopt;
    FramedEvent event;
    const size_t at = line.find(", at");
    event.description = line.substr(head.size(), at == std::string::npos
                                                      ? std::string::npos
                                                      : at - head.size());
    if (at != std::string::npos) {
        std::istringstream frames(line.substr(at + 4));
        std::string frame;
        while (frames >> frame)
            if (frame.rfind("+0x", 0) == 0)
                event.frames.push_back(
                    static_cast<uint32_t>(std::strtoul(frame.c_str() + 3, nullptr, 16)));
    }
    return event;
}

// The child's verdict from its exit and its lines.
void classify(CaseResult& result, bool hung, DWORD exitCode)
{
    std::istringstream lines(result.output);
    std::string line;
    std::vector<std::string> problems;
    std::string watchdog;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!result.failed)
            result.failed = parseFramed(line, "sweep: failed allocation ");
        if (!result.fault)
            result.fault = parseFramed(line, "sweep: exception ");
        if (line.rfind("sweep: allocations ", 0) == 0)
            result.allocations = std::strtoull(line.c_str() + 19, nullptr, 10);
        if (line.rfind("sweep: problem ", 0) == 0)
            problems.push_back(line.substr(15));
        if (line.rfind("watchdog: ", 0) == 0)
            watchdog = line.substr(10);
    }
    char text[64];
    const bool threadEnded = watchdog.find("thread ended") != std::string::npos;
    if (hung) {
        std::snprintf(text, sizeof text, "hang (ended by the sweep after %lu s)",
                      static_cast<unsigned long>(kParentLimitMs / 1000));
        result.outcome = text;
    } else if (!watchdog.empty()) {
        result.outcome = (threadEnded ? "crash: " : "hang: ") + watchdog;
    } else if (exitCode >= 0xC0000000u || exitCode == 0x80000003u) {
        std::snprintf(text, sizeof text, "crash 0x%08lX", static_cast<unsigned long>(exitCode));
        result.outcome = text;
    } else if (!problems.empty()) {
        for (const std::string& problem : problems)
            result.outcome += (result.outcome.empty() ? "" : "; ") + problem;
    } else if (exitCode != 0) {
        std::snprintf(text, sizeof text, "exit code %lu without a named problem",
                      static_cast<unsigned long>(exitCode));
        result.outcome = text;
    }
    if (!result.outcome.empty() && result.fault)
        result.outcome += " (exception " + result.fault->description.substr(0, 10) + ")";
}

// Folders of a child that ended without its clean-up (its environment's scratch folder).
void removeScratchOf(DWORD processId)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring pattern =
        std::wstring(temp) + L"QelSweep-" + std::to_wstring(processId) + L"-*";
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        testing_support::removeTree(std::wstring(temp) + data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

CaseResult runCase(FailMode mode, uint64_t k)
{
    CaseResult result;
    result.mode = mode;
    result.k = k;
    const ULONGLONG started = GetTickCount64();
    const std::wstring outputPath = g_environment->folder() + L"\\child-" +
                                    std::to_wstring(static_cast<int>(mode)) + L"-" +
                                    std::to_wstring(k) + L".txt";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE output = CreateFileW(outputPath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
        result.outcome = "no output file (error " + std::to_string(GetLastError()) + ")";
        return result;
    }
    const std::wstring self = selfPath();
    const std::string arguments = childArguments(mode, k);
    const std::wstring command =
        L"\"" + self + L"\" " + std::wstring(arguments.begin(), arguments.end());
    PROCESS_INFORMATION child{};
    const test::ChildStart start = test::startChild(self.c_str(), command, 0, child, output);
    CloseHandle(output);
    if (!start.started) {
        result.outcome = "the child did not start (errors " + start.errors + ")";
        DeleteFileW(outputPath.c_str());
        return result;
    }
    const bool hung = WaitForSingleObject(child.hProcess, kParentLimitMs) != WAIT_OBJECT_0;
    if (hung) {
        TerminateProcess(child.hProcess, 0xDEAD);
        WaitForSingleObject(child.hProcess, 30000);
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(child.hProcess, &exitCode);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    standin::readWholeFile(outputPath, &result.output);
    DeleteFileW(outputPath.c_str());
    classify(result, hung, exitCode);
    if (hung || exitCode != 0)
        removeScratchOf(child.dwProcessId);
    result.milliseconds = GetTickCount64() - started;
    return result;
}

// The allocations of the scenario without failures: N.
uint64_t countAllocations()
{
    const CaseResult counted = runCase(FailMode::Count, 0);
    EXPECT_EQ(counted.outcome, "") << "the counting run failed; replay: "
                                   << replayCommand(FailMode::Count, 0) << "\n"
                                   << counted.output;
    EXPECT_GT(counted.allocations, 0u) << counted.output;
    std::printf("sweep: the scenario makes %llu allocations (counting run %.1f s)\n",
                static_cast<unsigned long long>(counted.allocations),
                counted.milliseconds / 1000.0);
    std::fflush(stdout);
    return counted.outcome.empty() ? counted.allocations : 0;
}

// The lines of the injected run a child wrote (statuses, failures, faults, problems), the last
// ones when there are many, for a failure message.
std::string injectedLines(const std::string& output, size_t most)
{
    std::vector<std::string> kept;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("sweep: injected", 0) == 0 || line.rfind("sweep: failed", 0) == 0 ||
            line.rfind("sweep: exception", 0) == 0 || line.rfind("sweep: problem", 0) == 0 ||
            line.rfind("watchdog", 0) == 0 || line.rfind("wine:", 0) == 0)
            kept.push_back(line);
    }
    std::string text;
    for (size_t i = kept.size() > most ? kept.size() - most : 0; i < kept.size(); ++i)
        text += "    " + kept[i] + "\n";
    return text;
}

// The site that failed: the first of the DLL's frames in a source file of the module's own (the
// allocator's frames, in the runtime, have no line), past the generic containers and helpers in
// headers, which it names after the site.
std::string siteOf(SourceLines& lines, const FramedEvent& failed)
{
    std::string header;
    for (uint32_t rva : failed.frames) {
        for (const std::string& frame : lines.frames(rva)) {
            if (frame.rfind("src/", 0) != 0 || frame.find(":?") != std::string::npos)
                continue;
            const std::string file = frame.substr(0, frame.find(':'));
            if (file.size() > 4 && file.compare(file.size() - 4, 4, ".cpp") == 0)
                return header.empty() ? frame
                                      : frame + " (in " + header.substr(header.rfind('/') + 1) + ")";
            if (header.empty())
                header = frame.substr(0, frame.find(' '));
        }
    }
    if (!header.empty())
        return header;
    char text[32];
    std::snprintf(text, sizeof text, "+0x%x", failed.frames.empty() ? 0u : failed.frames[0]);
    return text;
}

std::string describeCase(SourceLines& lines, const CaseResult& result)
{
    std::ostringstream text;
    auto describeEvent = [&](const char* what, const FramedEvent& event) {
        text << "  " << what << " " << event.description << "\n";
        lines.resolve(event.frames);
        for (uint32_t rva : event.frames)
            for (const std::string& frame : lines.frames(rva))
                text << "    at " << frame << "\n";
        if (!lines.available())
            text << "    source lines: " << lines.command(event.frames) << "\n";
    };
    text << "case " << test::failModeName(result.mode) << " " << result.k << ": "
         << result.outcome << "\n  replay: " << replayCommand(result.mode, result.k) << "\n";
    if (result.failed)
        describeEvent("first failed allocation", *result.failed);
    else
        text << "  no allocation failed\n";
    if (result.fault)
        describeEvent("first fault: exception", *result.fault);
    text << "  the child wrote:\n" << injectedLines(result.output, 16);
    return text.str();
}

// Runs the cases one after another (they share the product key), reports each failing one with
// its replay command, and a table of the failing cases by the site of their failed allocation.
void runCases(const std::vector<std::pair<FailMode, uint64_t>>& cases)
{
    SourceLines lines;
    const ULONGLONG started = GetTickCount64();
    ULONGLONG slowest = 0;
    // site -> (case, outcome)
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> bySite;
    size_t failing = 0;
    if (cases.size() <= 64) {
        std::string names;
        for (const auto& [mode, k] : cases)
            names += std::string(names.empty() ? "" : ", ") + test::failModeName(mode) + " " +
                     std::to_string(k);
        std::fputs(("sweep: cases " + names + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
    for (const auto& [mode, k] : cases) {
        const CaseResult result = runCase(mode, k);
        slowest = std::max(slowest, result.milliseconds);
        if (result.outcome.empty())
            continue;
        ++failing;
        const std::string description = describeCase(lines, result);
        ADD_FAILURE() << description;
        const std::string site =
            result.failed ? siteOf(lines, *result.failed) : std::string("(no failed allocation)");
        const std::string outcome =
            result.fault ? result.outcome + " in " + siteOf(lines, *result.fault)
                         : result.outcome;
        bySite[site].emplace_back(std::string(test::failModeName(mode)) + " " +
                                      std::to_string(k),
                                  outcome);
    }
    std::printf("sweep: %zu cases in %.1f s (slowest %.1f s), %zu failing\n", cases.size(),
                (GetTickCount64() - started) / 1000.0, slowest / 1000.0, failing);
    for (const auto& [site, found] : bySite) {
        std::printf("  %s\n", site.c_str());
        for (const auto& [name, outcome] : found)
            std::printf("      %-10s %s\n", name.c_str(), outcome.c_str());
    }
    std::fflush(stdout);
}

class AllocationSweep : public testing::Test
{
protected:
    void SetUp() override
    {
        if (g_child.active)
            GTEST_SKIP() << "a child runs only its scenario";
    }
};

// A sample of the cases, k and mode drawn from the run's seed.
void runSample(test::FuzzRun& run)
{
    ASSERT_TRUE(run.ready());
    const uint64_t allocations = countAllocations();
    ASSERT_GT(allocations, 0u);
    test::FuzzRandom random(run.seed());
    std::vector<std::pair<FailMode, uint64_t>> cases;
    for (uint32_t i = 0; i < run.cases(); ++i) {
        // A share of N rather than a remainder: the same seed picks nearly the same k when N
        // moves by a few (it does from run to run, with the paths' lengths and the worker).
        const uint64_t k = 1 + (random.next() % 1000000) * allocations / 1000000;
        cases.emplace_back(random.oneIn(2) ? FailMode::Once : FailMode::From, k);
    }
    runCases(cases);
}

TEST_F(AllocationSweep, ASampleOfFailedAllocationsNeitherCrashesHangsNorLeaksAndConvergesAfter)
{
    test::FuzzRun run = test::FuzzRun::fixed(22, 12);
    runSample(run);
}

// Another sample: QEL_FUZZ_SEED (else the clock) and QEL_FUZZ_CASES (else 50).
TEST_F(AllocationSweep, DISABLED_ASampleOfYourChoice)
{
    test::FuzzRun run = test::FuzzRun::fromEnvironment(GetTickCount64(), 50);
    runSample(run);
}

// Every k of 1..N, once failing the k-th allocation only and once every allocation from it on.
TEST_F(AllocationSweep, DISABLED_EveryAllocationFailedOnceAndFromThereOn)
{
    const uint64_t allocations = countAllocations();
    ASSERT_GT(allocations, 0u);
    std::vector<std::pair<FailMode, uint64_t>> cases;
    for (uint64_t k = 1; k <= allocations; ++k) {
        cases.emplace_back(FailMode::Once, k);
        cases.emplace_back(FailMode::From, k);
    }
    runCases(cases);
}

} // namespace
} // namespace qel

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--scenario") == 0) {
        if (argc != 4 || !qel::test::parseFailMode(argv[2], &qel::g_child.mode)) {
            std::fprintf(stderr, "usage: %s --scenario <count|once|from> <k>\n", argv[0]);
            return 2;
        }
        qel::g_child.failAt = std::strtoull(argv[3], nullptr, 10);
        qel::g_child.active = true;
        GTEST_FLAG_SET(filter, "AllocationScenario.DISABLED_InThisProcess");
        GTEST_FLAG_SET(also_run_disabled_tests, true);
    }
    return RUN_ALL_TESTS();
}
