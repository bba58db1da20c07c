// The stand-in log library, qelloga.dll: the log object (interface versions 1 to 3), named
// loggers that write each record as one readable line, and the framework component objects.
// Built the way the real library is: one table slot per operation, no virtual destructors.

#include "qelloga_control.h"
#include "record_catalogue.h"
#include "record_line.h"

#include <windows.h>

#include <cstdarg>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace __gnu_cxx {
// Supplied by the GNU C++ runtime library, so linking against another runtime leaves this name
// unresolved.
void __freeres();
}

namespace qelloga {
namespace {

// The top bit of these codes is set, so as int32_t they are negative, while success is 0: a caller
// can test for status >= 0.
constexpr int32_t kNotSupported = static_cast<int32_t>(0xE0010054u);
constexpr int32_t kInvalidArgument = static_cast<int32_t>(0xE0010002u);
constexpr int32_t kNotImplemented = static_cast<int32_t>(0xE001003Cu);
constexpr int32_t kOutOfMemory = static_cast<int32_t>(0xE0010001u);
// Stands in whenever the settings give a threshold of 0, so 0 itself cannot be asked for as a
// threshold.
constexpr int32_t kDefaultThreshold = 200000;

// Identifiers, as their bytes lie in memory.
const uint8_t kLogObjectV3[16] = {0xb7, 0x74, 0x0f, 0x5d, 0x25, 0x33, 0x3b, 0xa8,
                                  0xa1, 0x20, 0xef, 0xae, 0xef, 0x55, 0xa9, 0xa1};
// Differs from the version 3 identifier in the fourth byte alone (0x5c against 0x5d), so a
// comparison must cover that byte to tell the two apart.
const uint8_t kLogObjectV2[16] = {0xb7, 0x74, 0x0f, 0x5c, 0x25, 0x33, 0x3b, 0xa8,
                                  0xa1, 0x20, 0xef, 0xae, 0xef, 0x55, 0xa9, 0xa1};
const uint8_t kLogObjectV1[16] = {0x1e, 0x45, 0x8b, 0xc8, 0x8c, 0x88, 0x40, 0x2a,
                                  0x80, 0x40, 0xc9, 0x01, 0xa0, 0x87, 0x18, 0xf0};
const uint8_t kReleaseLogObject[16] = {0x34, 0xc0, 0xa2, 0x22, 0xf4, 0x69, 0x43, 0x27,
                                       0x9f, 0x8b, 0x01, 0x9b, 0xc5, 0x63, 0x70, 0x61};
const uint8_t kFrameworkComponent[16] = {0xa5, 0xa4, 0x6a, 0x71, 0xbf, 0x08, 0x4e, 0xfa,
                                         0x9a, 0x9c, 0xb7, 0x1c, 0x15, 0x9c, 0x9f, 0x60};

// The included file has to consist of string literals, which the compiler joins into this one
// array; recordText parses it when the first record is written.
const char kRecordTexts[] =
#include "qelloga_record_texts.inc"
    ;

// Everything below is guarded by g_lock: callers use loggers from any thread.
CRITICAL_SECTION g_lock;
// Defined ahead of the other globals because objects in one source file are constructed in order
// and destroyed in reverse: the lock exists before them and outlives them.
struct LockSetup
{
    LockSetup() { InitializeCriticalSection(&g_lock); }
    ~LockSetup() { DeleteCriticalSection(&g_lock); }
} g_lockSetup;

// Holds g_lock for the enclosing scope, so every early return gives it back. The thread that owns
// a critical section may enter it again without blocking.
struct Guard
{
    Guard() { EnterCriticalSection(&g_lock); }
    ~Guard() { LeaveCriticalSection(&g_lock); }
};

QelStandinLogCounts g_counts;
int32_t g_version = 3;
int32_t g_version3Failure = 0;
bool g_refuseFramework = false;
int32_t g_frameworkWithout = 0;
int32_t g_threshold = kDefaultThreshold;
uint32_t g_flags = 0;
bool g_configured = false;
std::wstring g_logFile;
std::wstring g_traceFile;
HANDLE g_entered = nullptr;
HANDLE g_proceed = nullptr;
void (*g_releaseHook)(void*) = nullptr;
void* g_releaseHookContext = nullptr;
// The version the log object was last handed out as (its setDirectories exists from 2 on).
int32_t g_objectVersion = 0;
std::vector<RecordText>* g_catalogue = nullptr;

// Outside the lock: the hook is the host's code and may call anything.
void runReleaseHook()
{
    void (*hook)(void*);
    void* context;
    {
        Guard guard;
        hook = g_releaseHook;
        context = g_releaseHookContext;
    }
    if (hook != nullptr)
        hook(context);
}

// Keeps at most 519 characters and a terminator: a text of 600 characters is cut to its first 519,
// with the zero at index 519. Null becomes an empty text; L"" replaces it as the source because
// memcpy needs a valid pointer even for zero bytes.
void copyText(wchar_t (&target)[520], const wchar_t* text)
{
    size_t n = text == nullptr ? 0 : wcsnlen(text, 519);
    std::memcpy(target, text == nullptr ? L"" : text, n * sizeof(wchar_t));
    target[n] = 0;
}

std::wstring ownDirectory()
{
    HMODULE self = nullptr;
    // Looks the module up by an address inside it, which works whatever the DLL file is called.
    // The reference count is left unchanged, so there is nothing to free afterwards.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ownDirectory), &self);
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
    std::wstring full(path, n);
    return full.substr(0, full.find_last_of(L"\\/"));
}

void appendToFile(const std::wstring& path, const std::string& line)
{
    // Append access without general write access makes each write land at the current end of the
    // file. The file is created when missing, but its directory is not, and a failed open drops
    // the line.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    std::string bytes = line + "\r\n";
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

// The file record lines go to stays open between lines, as a real log library keeps its file:
// it is opened again when the path changes (a setup, the module's directories), and closed by a
// setup and at unload. Under the lock.
HANDLE g_recordFile = INVALID_HANDLE_VALUE;
std::wstring g_recordPath;

void closeRecordFile()
{
    if (g_recordFile != INVALID_HANDLE_VALUE)
        CloseHandle(g_recordFile);
    g_recordFile = INVALID_HANDLE_VALUE;
    g_recordPath.clear();
}

void appendRecord(const std::wstring& path, const std::string& line)
{
    if (g_recordFile == INVALID_HANDLE_VALUE || path != g_recordPath) {
        closeRecordFile();
        g_recordFile = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (g_recordFile == INVALID_HANDLE_VALUE)
            return;
        g_recordPath = path;
    }
    std::string bytes = line + "\r\n";
    DWORD written = 0;
    WriteFile(g_recordFile, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// Takes the lock itself, and the entry points call it before their own Guard, so a call shows in
// the trace even when it is then refused.
void trace(const char* call)
{
    Guard guard;
    if (!g_traceFile.empty())
        appendToFile(g_traceFile, call);
}

// The file from the settings wins, then the directory given to setDirectories, then the DLL's own
// folder. With no file set and the directory C:\Logs, the result is C:\Logs\common.log. The caller
// must hold g_lock.
std::wstring logFilePath()
{
    if (!g_logFile.empty())
        return g_logFile;
    std::wstring directory =
        g_counts.logDirectory[0] != 0 ? std::wstring(g_counts.logDirectory) : ownDirectory();
    return directory + L"\\common.log";
}

// Fills the table slots that have no behaviour here, so that the implemented operations keep their
// positions; a call to one is counted and answered with a failure.
int32_t stray()
{
    Guard guard;
    ++g_counts.strayCalls;
    return kNotImplemented;
}

// The caller must hold g_lock, since the first call builds the shared catalogue.
const RecordText* recordText(const wchar_t* sourceId, int32_t number)
{
    if (g_catalogue == nullptr)
        g_catalogue = new std::vector<RecordText>(parseRecordCatalogue(kRecordTexts, nullptr));
    std::string narrow;
    // The identifier is narrowed for the lookup: at most 64 characters are kept, and anything
    // outside ASCII becomes '?'. A null identifier is looked up as an empty one.
    for (const wchar_t* c = sourceId; c != nullptr && *c != 0 && narrow.size() < 64; ++c)
        narrow += *c < 0x80 ? static_cast<char>(*c) : '?';
    return findRecordText(*g_catalogue, narrow, number);
}

class Logger final
{
public:
    virtual int32_t slot0() { return stray(); }
    virtual int32_t slot1() { return stray(); }
    virtual int32_t slot2() { return stray(); }
    virtual int32_t writeRecord(int32_t level, int32_t, const wchar_t* sourceId, int32_t number,
                                int32_t, int32_t, int32_t, int32_t, va_list* arguments)
    {
        return write(level, sourceId, number, arguments);
    }
    virtual int32_t slot4() { return stray(); }
    virtual int32_t slot5() { return stray(); }
    virtual int32_t slot6() { return stray(); }
    // The extra text argument is ignored; the record is written just as writeRecord would.
    virtual int32_t writeRecordWithRevisionText(int32_t level, int32_t, const wchar_t* sourceId,
                                                int32_t number, int32_t, const wchar_t*, int32_t,
                                                int32_t, va_list* arguments)
    {
        return write(level, sourceId, number, arguments);
    }

    // Read by callers straight after the table pointer.
    int32_t threshold = kDefaultThreshold;
    // Must stay directly behind threshold, and new fields belong after both, or callers would read
    // the wrong memory.
    uint32_t flags = 0;

    std::wstring name;
    Logger* next = nullptr;

private:
    int32_t write(int32_t level, const wchar_t* sourceId, int32_t number, va_list* arguments)
    {
        trace("writeRecord");
        static const uint64_t kNoArguments[] = {kTagEnd};
        const uint64_t* slots = arguments != nullptr && *arguments != nullptr
                                    ? reinterpret_cast<const uint64_t*>(*arguments)
                                    : kNoArguments;
        DecodedArguments decoded = decodeArguments(slots);
        RecordLine line;
        GetLocalTime(&line.time);
        line.level = level;
        line.logger = name;
        line.sourceId = sourceId != nullptr ? sourceId : L"(null)";
        line.number = number;
        line.arguments = &decoded;
        Guard guard;
        if (const RecordText* text = recordText(sourceId, number)) {
            line.fileName = text->fileName.c_str();
            line.message = text->message.c_str();
        }
        ++g_counts.records;
        appendRecord(logFilePath(), formatRecordLine(line));
        return 0;
    }
};

Logger* g_loggers = nullptr;

// One table serves all three interface versions, with getLogger at slot 0, isConfigured at 2,
// loadConfiguration at 24 and setDirectories at 35. Adding, removing or reordering a virtual
// function shifts the ones after it.
class LogObject
{
public:
    // Asking twice for the same name gives the same logger; a null name and an empty one are the
    // same logger.
    virtual int32_t getLogger(void** out, const wchar_t* name)
    {
        trace("getLogger");
        if (out == nullptr)
            return kInvalidArgument;
        std::wstring wanted = name != nullptr ? name : L"";
        Guard guard;
        ++g_counts.getLogger;
        Logger* logger = g_loggers;
        while (logger != nullptr && logger->name != wanted)
            logger = logger->next;
        if (logger == nullptr) {
            logger = new (std::nothrow) Logger;
            if (logger == nullptr)
                return kOutOfMemory;
            logger->name = wanted;
            // A new logger starts with the current settings; later changes reach it through the
            // list in QelStandinLogSetup.
            logger->threshold = g_threshold;
            logger->flags = g_flags;
            logger->next = g_loggers;
            g_loggers = logger;
        }
        *out = logger;
        return 0;
    }
    virtual int32_t slot1() { return stray(); }
    virtual uint8_t isConfigured()
    {
        trace("isConfigured");
        Guard guard;
        ++g_counts.isConfigured;
        return g_configured ? 1 : 0;
    }
    virtual int32_t slot3() { return stray(); }
    virtual int32_t slot4() { return stray(); }
    virtual int32_t slot5() { return stray(); }
    virtual int32_t slot6() { return stray(); }
    virtual int32_t slot7() { return stray(); }
    virtual int32_t slot8() { return stray(); }
    virtual int32_t slot9() { return stray(); }
    virtual int32_t slot10() { return stray(); }
    virtual int32_t slot11() { return stray(); }
    virtual int32_t slot12() { return stray(); }
    virtual int32_t slot13() { return stray(); }
    virtual int32_t slot14() { return stray(); }
    virtual int32_t slot15() { return stray(); }
    virtual int32_t slot16() { return stray(); }
    virtual int32_t slot17() { return stray(); }
    virtual int32_t slot18() { return stray(); }
    virtual int32_t slot19() { return stray(); }
    virtual int32_t slot20() { return stray(); }
    virtual int32_t slot21() { return stray(); }
    virtual int32_t slot22() { return stray(); }
    virtual int32_t slot23() { return stray(); }
    // Only notes the file name for the counts: the file is not opened, and the answer of
    // isConfigured does not change.
    virtual int32_t loadConfiguration(const wchar_t* fileName)
    {
        trace("loadConfiguration");
        Guard guard;
        ++g_counts.loadConfiguration;
        copyText(g_counts.configurationFile, fileName);
        return 0;
    }
    virtual int32_t slot25() { return stray(); }
    virtual int32_t slot26() { return stray(); }
    virtual int32_t slot27() { return stray(); }
    virtual int32_t slot28() { return stray(); }
    virtual int32_t slot29() { return stray(); }
    virtual int32_t slot30() { return stray(); }
    virtual int32_t slot31() { return stray(); }
    virtual int32_t slot32() { return stray(); }
    virtual int32_t slot33() { return stray(); }
    virtual int32_t slot34() { return stray(); }
    // A version 1 object has no such slot: a call is a fault of the caller.
    virtual int32_t setDirectories(const wchar_t* logDirectory, const wchar_t* configDirectory)
    {
        trace("setDirectories");
        Guard guard;
        // All versions share one object, so the version most recently handed out decides. After a
        // version 1 request this holds 1, and the call counts as stray.
        if (g_objectVersion < 2) {
            ++g_counts.strayCalls;
            return kNotImplemented;
        }
        ++g_counts.setDirectories;
        copyText(g_counts.logDirectory, logDirectory);
        copyText(g_counts.configDirectory, configDirectory);
        return 0;
    }
};

LogObject g_logObject;

void releaseFrameworkHandle(void*)
{
    trace("frameworkRelease");
    runReleaseHook();
    Guard guard;
    ++g_counts.frameworkHandleReleases;
}

class FrameworkHandle
{
public:
    virtual int32_t slot0() { return stray(); }
    virtual int32_t slot1() { return stray(); }
    virtual int32_t slot2() { return stray(); }
    virtual void* logObject()
    {
        trace("frameworkLogObject");
        Guard guard;
        if (g_frameworkWithout == 1)
            return nullptr;
        g_objectVersion = 3;
        return &g_logObject;
    }
};

FrameworkHandle g_frameworkHandle;

using FrameworkRelease = void (*)(void*);

class FrameworkComponent final
{
public:
    virtual int32_t slot0() { return stray(); }
    virtual int32_t slot1() { return stray(); }
    virtual uint32_t release()
    {
        trace("frameworkComponentRelease");
        {
            Guard guard;
            ++g_counts.frameworkReleases;
        }
        delete this;
        return 0;
    }
    virtual void* handle()
    {
        Guard guard;
        return g_frameworkWithout == 2 ? nullptr : &g_frameworkHandle;
    }
    virtual FrameworkRelease releaseFunction() { return releaseFrameworkHandle; }
};

// Returns 0 for a null or unknown identifier; the result also serves as the index into
// g_counts.getLogObject, so it must stay within 0 to 3.
int versionOf(const void* identifier)
{
    if (identifier == nullptr)
        return 0;
    if (std::memcmp(identifier, kLogObjectV3, 16) == 0)
        return 3;
    if (std::memcmp(identifier, kLogObjectV2, 16) == 0)
        return 2;
    if (std::memcmp(identifier, kLogObjectV1, 16) == 0)
        return 1;
    return 0;
}

// What the library made for itself, given back when its host unloads it.
void releaseState()
{
    closeRecordFile();
    delete g_catalogue;
    g_catalogue = nullptr;
    while (Logger* logger = g_loggers) {
        g_loggers = logger->next;
        delete logger;
    }
}

} // namespace
} // namespace qelloga

using namespace qelloga;

extern "C" {

int32_t QelGetLogObject(const void* identifier, void** out)
{
    trace("QelGetLogObject");
    HANDLE entered = nullptr;
    HANDLE proceed = nullptr;
    {
        // The handles are copied under the lock but waited on outside it; waiting inside would
        // block every other call, including the setup, for as long as the pause lasts.
        Guard guard;
        entered = g_entered;
        proceed = g_proceed;
    }
    if (entered != nullptr && proceed != nullptr) {
        SetEvent(entered);
        // Continues after 60 seconds even if the event never comes, so a forgotten signal delays
        // the caller but does not hang it.
        WaitForSingleObject(proceed, 60000);
    }
    const int version = versionOf(identifier);
    Guard guard;
    // Counted before any check, so refused requests show up too, with unknown identifiers under
    // index 0.
    ++g_counts.getLogObject[version];
    // With g_version at 2, a version 3 request is refused here while versions 2 and 1 go through.
    if (version == 0 || version > g_version)
        return kNotSupported;
    if (version == 3 && g_version3Failure != 0)
        return g_version3Failure;
    if (out == nullptr)
        return kInvalidArgument;
    g_objectVersion = version;
    *out = &g_logObject;
    return 0;
}

void QelReleaseLogObject(const void* identifier, void* object)
{
    trace("QelReleaseLogObject");
    runReleaseHook();
    Guard guard;
    if (identifier == nullptr || std::memcmp(identifier, kReleaseLogObject, 16) != 0 ||
        object != &g_logObject)
        ++g_counts.strayCalls;
    ++g_counts.releaseLogObject;
}

int32_t GetQelObject2(const void* identifier, size_t size, void** out)
{
    trace("GetQelObject2");
    // The size has to be checked before the comparison below, which reads 16 bytes from the
    // identifier.
    if (identifier == nullptr || out == nullptr || size != 16)
        return kInvalidArgument;
    {
        Guard guard;
        if (g_refuseFramework || std::memcmp(identifier, kFrameworkComponent, 16) != 0)
            return kNotSupported;
    }
    auto* component = new (std::nothrow) FrameworkComponent;
    if (component == nullptr)
        return kOutOfMemory;
    Guard guard;
    ++g_counts.frameworkObjects;
    *out = component;
    return 0;
}

int32_t QelModuleInit()
{
    trace("QelModuleInit");
    Guard guard;
    ++g_counts.moduleInit;
    return 0;
}

int32_t QelModuleFinish()
{
    trace("QelModuleFinish");
    runReleaseHook();
    Guard guard;
    ++g_counts.moduleFinish;
    return 0;
}

void QelStandinLogSetup(const QelStandinLogSettings* settings)
{
    QelStandinLogSettings none{};
    const QelStandinLogSettings& s = settings != nullptr ? *settings : none;
    Guard guard;
    closeRecordFile();
    g_counts = QelStandinLogCounts{};
    g_version = s.version != 0 ? s.version : 3;
    g_version3Failure = s.version3Failure;
    g_refuseFramework = s.refuseFramework != 0;
    g_frameworkWithout = s.frameworkWithout;
    g_threshold = s.threshold != 0 ? s.threshold : kDefaultThreshold;
    g_flags = s.flags;
    g_configured = s.configured != 0;
    g_logFile = s.logFile != nullptr ? s.logFile : L"";
    g_traceFile = s.traceFile != nullptr ? s.traceFile : L"";
    g_entered = s.entered;
    g_proceed = s.proceed;
    g_releaseHook = s.releaseHook;
    g_releaseHookContext = s.releaseHookContext;
    for (Logger* logger = g_loggers; logger != nullptr; logger = logger->next) {
        logger->threshold = g_threshold;
        logger->flags = g_flags;
    }
}

void QelStandinLogReadCounts(QelStandinLogCounts* out)
{
    // Copying under the lock gives a consistent snapshot, with no record counted halfway through.
    Guard guard;
    if (out != nullptr)
        *out = g_counts;
}

// The C++ runtime linked in allocates a reserve for exceptions under memory exhaustion at load
// and frees it only when asked: a library its host unloads gives it back.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    // A null reserved means the library is being unloaded by FreeLibrary. At process exit it is
    // not null, and the memory is left for the system to reclaim.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        // Takes no lock, so the host must have stopped using its loggers before unloading.
        releaseState();
        __gnu_cxx::__freeres();
    }
    return TRUE;
}
}
