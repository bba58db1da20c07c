// The shipped DLL as its host meets it, against the hand-written watcher of bench/reference in
// the same process: both loaded and driven alike, through their four exports and five-slot
// objects (standins/host/plugin_host.h), taking turns, with the stand-in app-API library and the
// real product key of the run's own Wine prefix. Each line compares ours with the reference:
//   load_to_first_object      LoadLibrary + QelModuleInit + GetQelObject, no log library (p50);
//                             second_object: one more GetQelObject in the same DLL lifetime;
//                             load_to_first_object_logging: with the log library installed
//   start_to_first_document   the object's start until its document reaches the dashboard (p50)
//   change_to_update_p50/_p99 a write of "ExePath" until its Update reaches the dashboard
//   cpu_per_change            the worker's CPU time per change (under Wine; elsewhere the process's
//                             less that of the writes alone)
//   burst_converge            1000 writes until the dashboard shows the last one (p50)
//   memory_started            working set and private bytes that load, init, object, start and
//                             the first document add, each side in fresh processes (this program
//                             run again as a child)
//   change_to_update_logging  change_to_update_p50 with the log library installed and every
//                             record at Info or above written to its file (the reference logs
//                             nothing)
// Links no part of the module: it loads build/bin/vvpnplugina.dll and reference_watcher.dll.

#include "support/bench.h"
#include "support/product_scratch.h"

#include "base/files/scratch_directory.h"
#include "e2e/key_snapshot.h"
#include "host/plugin_host.h"
#include "host/product_key.h"
#include "host/standin_install.h"
#include "qelloga/qelloga_control.h"
#include "vappapia/vappapia_client.h"

#include <windows.h>

#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qel::bench {
namespace {

constexpr int kLifetimes = 60;
constexpr int kStarts = 200;
constexpr int kRounds = 10;
constexpr int kChangesPerRound = 100;
static_assert(kChangesPerRound % 2 == 0);
constexpr int kBurst = 1000;
constexpr int kBurstRounds = 5;
constexpr int kMemoryChildren = 5;
constexpr DWORD kConvergeTimeoutMs = 60000;

std::wstring binDirectory()
{
    return standin::executableDirectory();
}

std::wstring documentFor(const std::wstring& path)
{
    std::wstring escaped;
    for (wchar_t unit : path) {
        if (unit == L'\\' || unit == L'"')
            escaped += L'\\';
        escaped += unit;
    }
    return L"{ \"version\" : \"0\", \"local_data\" : {  \"guiPath\" : \"" + escaped +
           L"\" }, \"components\" : {  \"global\" : {   \"static_data\" : {    \"state\" : "
           L"\"100\"   }  } }}";
}

bool underWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string readSmallFile(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::string();
    char text[256] = {};
    DWORD read = 0;
    if (!ReadFile(file, text, sizeof(text) - 1, &read, nullptr))
        read = 0;
    CloseHandle(file);
    return std::string(text, read);
}

// The Unix process id of this process, under Wine. Files are opened by the wineserver there, so
// /proc/self is the server's: the process names its thread after its own id (Wine passes a
// thread's description on as its Unix name) and looks for that name below /proc. 0 when not found.
long unixProcessId()
{
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    auto setDescription = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (setDescription == nullptr)
        return 0;
    const std::wstring name = L"qelbench" + std::to_wstring(GetCurrentProcessId());
    (void)setDescription(GetCurrentThread(), name.c_str());
    const std::string wanted = std::string(name.begin(), name.end()).substr(0, 15) + "\n";
    long found = 0;
    WIN32_FIND_DATAW process;
    HANDLE processes = FindFirstFileW(L"Z:\\proc\\*", &process);
    if (processes == INVALID_HANDLE_VALUE)
        return 0;
    do {
        if (process.cFileName[0] < L'0' || process.cFileName[0] > L'9')
            continue;
        const std::wstring tasks = std::wstring(L"Z:\\proc\\") + process.cFileName + L"\\task\\";
        WIN32_FIND_DATAW task;
        HANDLE search = FindFirstFileW((tasks + L"*").c_str(), &task);
        if (search == INVALID_HANDLE_VALUE)
            continue;
        do {
            if (task.cFileName[0] != L'.' &&
                readSmallFile(tasks + task.cFileName + L"\\comm") == wanted)
                found = std::wcstol(process.cFileName, nullptr, 10);
        } while (found == 0 && FindNextFileW(search, &task));
        FindClose(search);
    } while (found == 0 && FindNextFileW(processes, &process));
    FindClose(processes);
    return found;
}

// The scheduler's CPU time of each thread of this process, by its Unix thread id, read from /proc
// under Wine (whose process and thread times count in 10 ms clock ticks). Empty elsewhere.
std::map<std::wstring, double> threadCpuNs()
{
    static const std::wstring tasks = [] {
        const long pid = underWine() ? unixProcessId() : 0;
        return pid > 0 ? L"Z:\\proc\\" + std::to_wstring(pid) + L"\\task\\" : std::wstring();
    }();
    std::map<std::wstring, double> threads;
    if (tasks.empty())
        return threads;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((tasks + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return threads;
    do {
        if (found.cFileName[0] != L'.')
            threads[found.cFileName] = std::strtod(
                readSmallFile(tasks + found.cFileName + L"\\schedstat").c_str(), nullptr);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return threads;
}

// The process's CPU time: the threads' from /proc where there is one, else the system's figure.
double processCpuNs()
{
    double total = 0;
    for (const auto& thread : threadCpuNs())
        total += thread.second;
    return total > 0 ? total : processTimesNs();
}

// The product installed as its installer leaves it, the stand-in libraries installed and the
// app-API library registered (the log library only when asked), in a folder of the run's own;
// the keys and the user's log folder are put back as they were.
struct Installation
{
    std::vector<test::KeySnapshot> snapshots;
    std::wstring folder;
    std::wstring userFolder;
    bool userFolderExisted = true;
    standin::InstallPlace place;
    std::wstring programs[3];
    std::wstring documents[3];
    bool ready = false;

    Installation()
    {
        snapshots.emplace_back(HKEY_LOCAL_MACHINE, standin::product::kKey,
                               standin::product::kView);
        snapshots.emplace_back(HKEY_LOCAL_MACHINE, standin::kAppApiKey, KEY_WOW64_64KEY);
        snapshots.emplace_back(HKEY_LOCAL_MACHINE, standin::kLogLibraryKey, KEY_WOW64_32KEY);
        wchar_t localAppData[MAX_PATH] = {};
        GetEnvironmentVariableW(L"LOCALAPPDATA", localAppData, MAX_PATH);
        if (localAppData[0] != 0) {
            userFolder = std::wstring(localAppData) + L"\\Qel";
            userFolderExisted = GetFileAttributesW(userFolder.c_str()) != INVALID_FILE_ATTRIBUTES;
        }
        folder = testing_support::makeScratchDirectory(L"QelBenchStart");
        place = standin::InstallPlace{folder + L"\\Vor\\vappapia.dll", folder + L"\\Qel1"};
        std::wstring error;
        ready = GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES &&
                standin::installStandIns(binDirectory() + L"\\standins", place, &error) &&
                setLogLibrary(false);
        for (int i = 0; i < 3 && ready; ++i) {
            programs[i] = folder + L"\\Tavelin\\TavelinGui" + std::to_wstring(i) + L".exe";
            documents[i] = documentFor(programs[i]);
            ready = standin::product::makeProgram(programs[i]);
        }
        ready = ready && write(0);
        if (!ready)
            std::printf("start benchmarks: the installation failed %ls\n", error.c_str());
    }
    ~Installation()
    {
        for (auto snapshot = snapshots.rbegin(); snapshot != snapshots.rend(); ++snapshot)
            snapshot->restore();
        testing_support::removeTree(folder);
        if (!userFolder.empty() && !userFolderExisted)
            testing_support::removeTree(userFolder);
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    bool write(int program) const { return standin::product::writeExePath(programs[program]); }

    // Registers the log library (its directory as "QelDir") or removes the registration.
    bool setLogLibrary(bool installed) const
    {
        if (installed)
            return standin::registerLogDirectory(place.logDirectory);
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, standin::kLogLibraryKey, 0,
                          KEY_SET_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
            return true;
        LONG result = RegDeleteValueW(key, standin::kLogLibraryValue);
        RegCloseKey(key);
        return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
    }
};

// One of the two DLLs, loaded and started as a host does.
struct Contender
{
    explicit Contender(std::wstring file) : path(std::move(file)) {}

    std::wstring path;
    standin::PluginModule module;
    standin::Plugin plugin;

    bool load()
    {
        return module.load(path) && module.init() >= 0;
    }
    bool makeObject() { return module.getObject(plugin) >= 0; }
    void releaseObject()
    {
        if (plugin)
            (void)plugin.stop();
        plugin.reset();
    }
    void unload()
    {
        releaseObject();
        if (module.module() != nullptr)
            (void)module.finish();
        module.unload();
    }
    ~Contender() { unload(); }
};

// The installation, the stand-in dashboard both DLLs bind (this program's own reference on the
// same copy) and the clock of its Updates.
struct Bench
{
    Installation installation;
    standin::AppApiStandIn dashboard;
    UpdateClock clock;
    Contender ours{binDirectory() + L"\\vvpnplugina.dll"};
    Contender reference{binDirectory() + L"\\reference_watcher.dll"};
    bool ready = false;

    Bench()
    {
        ready = installation.ready && dashboard.load(installation.place.appApiLibrary);
        if (!ready) {
            std::printf("start benchmarks: no installation or stand-in dashboard\n");
            return;
        }
        dashboard.setObserver(&UpdateClock::observe, &clock);
    }
    ~Bench()
    {
        ours.unload();
        reference.unload();
        dashboard.setObserver(nullptr, nullptr);
    }

    // Makes the clock wait for this document (any Update when empty); then await gives the time
    // it arrived.
    void expect(const std::wstring& document)
    {
        ResetEvent(clock.delivered);
        clock.awaited = document.empty() ? nullptr : document.c_str();
    }
    bool await(double* at)
    {
        bool arrived = WaitForSingleObject(clock.delivered, kConvergeTimeoutMs) == WAIT_OBJECT_0;
        clock.awaited = nullptr;
        if (arrived && at != nullptr)
            *at = clock.deliveredAt;
        return arrived;
    }
    // Starts the contender's object (made when there is none) and waits for its first document.
    bool startShowing(Contender& contender, int program)
    {
        if (!contender.plugin && !contender.makeObject())
            return false;
        expect(installation.documents[program]);
        return contender.plugin.start() >= 0 && await(nullptr);
    }
};

// Round by round the sides take turns to go first: whichever comes first in a round meets the
// machine as the other side left it (a cooling cache, a server that has just been busy).
void takeTurns(int round, const std::function<bool()>& ours,
               const std::function<bool()>& reference, bool* ok = nullptr)
{
    const bool done = round % 2 == 0 ? ours() && reference() : reference() && ours();
    if (ok != nullptr)
        *ok = done;
}

// LoadLibrary, QelModuleInit and GetQelObject of a fresh DLL lifetime, and one more GetQelObject.
bool timeLifetime(Contender& contender, std::vector<double>& first, std::vector<double>& second)
{
    const double start = nowNs();
    if (!contender.module.load(contender.path) || contender.module.init() < 0)
        return false;
    standin::Plugin plugin;
    const bool made = contender.module.getObject(plugin) >= 0;
    const double made_at = nowNs();
    standin::Plugin another;
    const bool again = made && contender.module.getObject(another) >= 0;
    const double again_at = nowNs();
    another.reset();
    plugin.reset();
    (void)contender.module.finish();
    contender.module.unload();
    if (!made || !again)
        return false;
    first.push_back(made_at - start);
    second.push_back(again_at - made_at);
    return true;
}

struct LifetimeFigures
{
    std::vector<double> ours, reference, oursSecond, referenceSecond;
};

LifetimeFigures measureLifetimes(Bench& bench)
{
    LifetimeFigures figures;
    for (int i = 0; i < kLifetimes; ++i) {
        bool ok = false;
        takeTurns(
            i, [&] { return timeLifetime(bench.ours, figures.ours, figures.oursSecond); },
            [&] {
                return timeLifetime(bench.reference, figures.reference, figures.referenceSecond);
            },
            &ok);
        if (!ok) {
            std::printf("load to first object: a DLL lifetime failed\n");
            break;
        }
    }
    return figures;
}

QEL_BENCH(loadToFirstObject)
{
    Bench bench;
    if (!bench.ready)
        return;
    LifetimeFigures figures = measureLifetimes(bench);
    report("load_to_first_object", percentile(figures.ours, 0.5),
           percentile(figures.reference, 0.5));
    report("second_object", percentile(figures.oursSecond, 0.5),
           percentile(figures.referenceSecond, 0.5));
}

// The same with the log library installed: ours loads it and configures it (its directories, the
// configuration folder) at the first object; the reference logs nothing.
QEL_BENCH(loadToFirstObjectLogging)
{
    Bench bench;
    if (!bench.ready || !bench.installation.setLogLibrary(true))
        return;
    LifetimeFigures figures = measureLifetimes(bench);
    report("load_to_first_object_logging", percentile(figures.ours, 0.5),
           percentile(figures.reference, 0.5));
}

std::vector<double> timeStarts(Bench& bench, Contender& contender, int count)
{
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        if (!contender.makeObject())
            break;
        bench.expect(bench.installation.documents[0]);
        const double start = nowNs();
        double at = 0;
        const bool arrived = contender.plugin.start() >= 0 && bench.await(&at);
        contender.releaseObject();
        if (!arrived)
            break;
        samples.push_back(at - start);
    }
    return samples;
}

QEL_BENCH(startToFirstDocument)
{
    Bench bench;
    if (!bench.ready || !bench.ours.load() || !bench.reference.load()) {
        std::printf("start to first document: the DLLs did not load\n");
        return;
    }
    std::vector<double> ours, reference;
    for (int round = 0; round < kRounds; ++round) {
        auto side = [&](Contender& contender, std::vector<double>& samples) {
            std::vector<double> taken = timeStarts(bench, contender, kStarts / kRounds);
            samples.insert(samples.end(), taken.begin(), taken.end());
            return true;
        };
        takeTurns(
            round, [&] { return side(bench.ours, ours); },
            [&] { return side(bench.reference, reference); });
        bench.dashboard.clearJournal();
    }
    if (ours.size() != kStarts || reference.size() != kStarts)
        std::printf("start to first document: missed documents (ours %zu, reference %zu of %d)\n",
                    ours.size(), reference.size(), kStarts);
    report("start_to_first_document", percentile(ours, 0.5), percentile(reference, 0.5));
}

struct ChangeCpu
{
    double processNs = 0; // the whole process, the writes included
    double workerNs = 0;  // the threads the contender's start made (its worker), under Wine
    bool workerSeen = false;
};

// One round of changes for a contender: started showing program 1, then writes alternating
// between programs 0 and 1, each timed to its Update; the CPU time spent meanwhile added to cpu.
std::vector<double> timeChanges(Bench& bench, Contender& contender, ChangeCpu& cpu)
{
    const std::map<std::wstring, double> beforeStart = threadCpuNs();
    if (!bench.installation.write(1) || !bench.startShowing(contender, 1))
        return {};
    bench.expect(std::wstring());
    const std::map<std::wstring, double> started = threadCpuNs();
    const double processBefore = processCpuNs();
    std::vector<double> samples =
        timeDeliveries(kChangesPerRound, bench.clock.delivered, bench.clock.deliveredAt,
                       [&](int i) { bench.installation.write(i & 1); });
    cpu.processNs += processCpuNs() - processBefore;
    for (const auto& [thread, ns] : threadCpuNs()) {
        auto at = started.find(thread);
        if (beforeStart.count(thread) == 0 && at != started.end()) {
            cpu.workerNs += ns - at->second;
            cpu.workerSeen = true;
        }
    }
    (void)contender.plugin.stop();
    bench.dashboard.clearJournal();
    return samples;
}

// The process's CPU time for the writes of one round alone, nobody watching.
double writesCpuNs(Bench& bench)
{
    const double before = processCpuNs();
    for (int i = 0; i < kChangesPerRound; ++i)
        bench.installation.write(i & 1);
    return processCpuNs() - before;
}

struct ChangeFigures
{
    std::vector<double> ours;
    std::vector<double> reference;
    ChangeCpu oursCpu;
    ChangeCpu referenceCpu;
    double writesCpuNs = 0;
};

ChangeFigures measureChanges(Bench& bench)
{
    ChangeFigures figures;
    for (int round = 0; round < kRounds; ++round) {
        auto side = [&](Contender& contender, ChangeCpu& cpu, std::vector<double>& samples) {
            std::vector<double> taken = timeChanges(bench, contender, cpu);
            samples.insert(samples.end(), taken.begin(), taken.end());
            return true;
        };
        takeTurns(
            round, [&] { return side(bench.ours, figures.oursCpu, figures.ours); },
            [&] { return side(bench.reference, figures.referenceCpu, figures.reference); });
        figures.writesCpuNs += writesCpuNs(bench);
    }
    constexpr size_t kChanges = static_cast<size_t>(kRounds) * kChangesPerRound;
    if (figures.ours.size() != kChanges || figures.reference.size() != kChanges)
        std::printf("changes: missed updates (ours %zu, reference %zu of %zu)\n",
                    figures.ours.size(), figures.reference.size(), kChanges);
    return figures;
}

// One side's changes alone, for a profiler to attach to: changesAlone ours|reference <rounds>.
QEL_BENCH_BY_NAME(changesAlone)
{
    const std::vector<const char*>& arguments = benchArguments();
    Bench bench;
    if (arguments.empty() || !bench.ready || !bench.ours.load() || !bench.reference.load())
        return;
    Contender& contender = std::strcmp(arguments[0], "ours") == 0 ? bench.ours : bench.reference;
    const int rounds = arguments.size() > 1 ? std::atoi(arguments[1]) : kRounds;
    ChangeCpu cpu;
    std::vector<double> samples;
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> r = timeChanges(bench, contender, cpu);
        samples.insert(samples.end(), r.begin(), r.end());
    }
    std::printf("%s: %zu changes, p50 %.0f ns, worker CPU %.0f ns per change\n", arguments[0],
                samples.size(), percentile(samples, 0.5),
                samples.empty() ? 0.0 : cpu.workerNs / static_cast<double>(samples.size()));
}

// cpu_per_change is the worker's own CPU time per change where the threads can be told apart
// (under Wine), else the process's less that of the writes alone.
QEL_BENCH(changeToUpdate)
{
    Bench bench;
    if (!bench.ready || !bench.ours.load() || !bench.reference.load()) {
        std::printf("change to update: the DLLs did not load\n");
        return;
    }
    ChangeFigures figures = measureChanges(bench);
    report("change_to_update_p50", percentile(figures.ours, 0.5),
           percentile(figures.reference, 0.5));
    report("change_to_update_p99", percentile(figures.ours, 0.99),
           percentile(figures.reference, 0.99));
    constexpr double kChanges = static_cast<double>(kRounds) * kChangesPerRound;
    const double writes = figures.writesCpuNs / kChanges;
    std::printf("CPU per change, the process with the writes: ours %.0f ns, reference %.0f ns; "
                "the write alone %.0f ns\n",
                figures.oursCpu.processNs / kChanges, figures.referenceCpu.processNs / kChanges,
                writes);
    if (figures.oursCpu.workerSeen && figures.referenceCpu.workerSeen)
        report("cpu_per_change", figures.oursCpu.workerNs / kChanges,
               figures.referenceCpu.workerNs / kChanges);
    else
        report("cpu_per_change", figures.oursCpu.processNs / kChanges - writes,
               figures.referenceCpu.processNs / kChanges - writes);
}

QEL_BENCH(burstConverge)
{
    Bench bench;
    if (!bench.ready || !bench.ours.load() || !bench.reference.load()) {
        std::printf("burst: the DLLs did not load\n");
        return;
    }
    Installation& installation = bench.installation;
    auto burst = [&](Contender& contender, std::vector<double>& samples) {
        if (!installation.write(0) || !bench.startShowing(contender, 0))
            return;
        bench.expect(installation.documents[2]);
        const double start = nowNs();
        for (int i = 1; i < kBurst; ++i)
            installation.write(i & 1);
        installation.write(2);
        double at = 0;
        if (bench.await(&at))
            samples.push_back(at - start);
        (void)contender.plugin.stop();
        bench.dashboard.clearJournal();
    };
    std::vector<double> ours, reference;
    for (int round = 0; round < kBurstRounds; ++round)
        takeTurns(
            round, [&] { return burst(bench.ours, ours), true; },
            [&] { return burst(bench.reference, reference), true; });
    if (ours.size() != kBurstRounds || reference.size() != kBurstRounds)
        std::printf("burst: missed the last value (ours %zu, reference %zu of %d)\n", ours.size(),
                    reference.size(), kBurstRounds);
    report("burst_converge", percentile(ours, 0.5), percentile(reference, 0.5));
}

struct MemoryUse
{
    double workingSet = 0;
    double privateBytes = 0;
};

MemoryUse memoryNow()
{
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(),
                         reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters));
    // Wine reports PrivateUsage as 0; its PagefileUsage is the process's anonymous resident
    // memory, which is what private bytes stand for there.
    const SIZE_T privateBytes =
        counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
    return MemoryUse{static_cast<double>(counters.WorkingSetSize),
                     static_cast<double>(privateBytes)};
}

// The child's part: what loading and starting one DLL adds, printed as "MEMORY <ws> <private>".
QEL_BENCH_BY_NAME(memoryChild)
{
    const std::vector<const char*>& arguments = benchArguments();
    if (arguments.empty())
        return;
    const bool ours = std::strcmp(arguments[0], "ours") == 0;
    wchar_t library[MAX_PATH];
    DWORD size = sizeof(library);
    standin::AppApiStandIn dashboard;
    UpdateClock clock;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, standin::kAppApiKey, standin::kAppApiValue,
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, library,
                     &size) != ERROR_SUCCESS ||
        !dashboard.load(library))
        return;
    dashboard.setObserver(&UpdateClock::observe, &clock);
    Contender contender{binDirectory() + (ours ? L"\\vvpnplugina.dll" : L"\\reference_watcher.dll")};
    Sleep(100);
    const MemoryUse before = memoryNow();
    if (!contender.load())
        return;
    const MemoryUse loaded = memoryNow();
    if (!contender.makeObject())
        return;
    const MemoryUse made = memoryNow();
    if (contender.plugin.start() < 0 ||
        WaitForSingleObject(clock.delivered, kConvergeTimeoutMs) != WAIT_OBJECT_0)
        return;
    // The worker has reached its wait.
    Sleep(100);
    const MemoryUse after = memoryNow();
    std::printf("MEMORY %.0f %.0f\n", after.workingSet - before.workingSet,
                after.privateBytes - before.privateBytes);
    std::printf("STEPS load %.0f/%.0f object %.0f/%.0f start %.0f/%.0f\n",
                (loaded.workingSet - before.workingSet) / 1024,
                (loaded.privateBytes - before.privateBytes) / 1024,
                (made.workingSet - loaded.workingSet) / 1024,
                (made.privateBytes - loaded.privateBytes) / 1024,
                (after.workingSet - made.workingSet) / 1024,
                (after.privateBytes - made.privateBytes) / 1024);
    std::fflush(stdout);
    contender.unload();
    dashboard.setObserver(nullptr, nullptr);
}

// Runs this program as a child for one side; false when it gave no figures.
bool childMemory(const char* side, MemoryUse* out)
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" memoryChild " +
                           std::wstring(side, side + std::strlen(side));
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return false;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    CloseHandle(writeEnd);
    std::string output;
    if (started) {
        char buffer[512];
        DWORD read = 0;
        while (ReadFile(readEnd, buffer, sizeof(buffer), &read, nullptr) && read > 0)
            output.append(buffer, read);
        WaitForSingleObject(process.hProcess, kConvergeTimeoutMs);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(readEnd);
    const size_t at = output.find("MEMORY ");
    return at != std::string::npos &&
           std::sscanf(output.c_str() + at, "MEMORY %lf %lf", &out->workingSet,
                       &out->privateBytes) == 2;
}

QEL_BENCH(memoryStarted)
{
    Bench bench;
    if (!bench.ready)
        return;
    std::vector<double> oursWs, oursPrivate, referenceWs, referencePrivate;
    for (int i = 0; i < kMemoryChildren; ++i) {
        MemoryUse o, r;
        bool ok = false;
        takeTurns(
            i, [&] { return childMemory("ours", &o); },
            [&] { return childMemory("reference", &r); }, &ok);
        if (!ok) {
            std::printf("memory: a child gave no figures\n");
            break;
        }
        oursWs.push_back(o.workingSet);
        oursPrivate.push_back(o.privateBytes);
        referenceWs.push_back(r.workingSet);
        referencePrivate.push_back(r.privateBytes);
    }
    const double ws = percentile(oursWs, 0.5);
    const double wsReference = percentile(referenceWs, 0.5);
    const double privateBytes = percentile(oursPrivate, 0.5);
    const double privateReference = percentile(referencePrivate, 0.5);
    std::printf("BENCH memory_started ours_ws_kib=%.0f ref_ws_kib=%.0f ratio=%.3f "
                "ours_private_kib=%.0f ref_private_kib=%.0f private_ratio=%.3f\n",
                ws / 1024, wsReference / 1024, wsReference > 0 ? ws / wsReference : 0.0,
                privateBytes / 1024, privateReference / 1024,
                privateReference > 0 ? privateBytes / privateReference : 0.0);
    std::fflush(stdout);
}

QEL_BENCH(changeToUpdateLogging)
{
    Bench bench;
    if (!bench.ready || !bench.installation.setLogLibrary(true)) {
        std::printf("change to update with logging: no log library\n");
        return;
    }
    // This program's own reference on the copy the module loads, to point its lines at a file.
    HMODULE library = LoadLibraryW(bench.installation.place.logLibrary().c_str());
    auto setup = reinterpret_cast<QelStandinLogSetupFunction>(
        reinterpret_cast<void*>(GetProcAddress(library, "QelStandinLogSetup")));
    const std::wstring logFile = bench.installation.folder + L"\\records.log";
    if (setup == nullptr) {
        std::printf("change to update with logging: the log library has no setup\n");
        return;
    }
    QelStandinLogSettings settings{};
    settings.logFile = logFile.c_str();
    setup(&settings);
    if (bench.ours.load() && bench.reference.load()) {
        ChangeFigures figures = measureChanges(bench);
        report("change_to_update_logging", percentile(figures.ours, 0.5),
               percentile(figures.reference, 0.5));
    } else {
        std::printf("change to update with logging: the DLLs did not load\n");
    }
    bench.ours.unload();
    bench.reference.unload();
    FreeLibrary(library);
}

// Two DLL lifetimes of each side with a marker between their steps, for counting the server
// requests each step makes: bench/count_requests.sh runs it under Wine's server trace. "logged"
// is ours with the log library installed.
QEL_BENCH_BY_NAME(markedLifetimes)
{
    Bench bench;
    if (!bench.ready)
        return;
    // A request whose trace names the step: opening an event that does not exist.
    auto mark = [](const char* side, const char* step) {
        wchar_t name[96];
        std::swprintf(name, 96, L"QELMARK %hs %hs", side, step);
        OpenEventW(SYNCHRONIZE, FALSE, name);
    };
    const std::pair<const char*, Contender*> sides[] = {
        {"ours", &bench.ours}, {"reference", &bench.reference}, {"logged", &bench.ours}};
    for (const auto& [side, contender] : sides) {
        const bool logged = std::strcmp(side, "logged") == 0;
        if (!bench.installation.setLogLibrary(logged))
            return;
        for (int lifetime = 0; lifetime < 2; ++lifetime) {
            mark(side, "load");
            if (!contender->load())
                return;
            mark(side, "first-object");
            if (!contender->makeObject())
                return;
            contender->plugin.reset();
            mark(side, "second-object");
            if (!contender->makeObject())
                return;
            mark(side, "start");
            bench.expect(bench.installation.documents[0]);
            if (contender->plugin.start() < 0 || !bench.await(nullptr))
                return;
            Sleep(50);
            mark(side, "change");
            bench.expect(bench.installation.documents[1]);
            bench.installation.write(1);
            if (!bench.await(nullptr))
                return;
            Sleep(50);
            mark(side, "stop");
            contender->unload();
            mark(side, "end");
            bench.installation.write(0);
        }
    }
}

} // namespace
} // namespace qel::bench
