// The yardstick of the start benchmarks: the module's job written by hand in plain Win32, as a
// DLL with the same four exports and the same five-slot object, so that one host drives both
// the same way. Its start opens the product key (local machine, 32-bit view) with RegOpenKeyExW,
// arms RegNotifyChangeKeyValue (not tied to the arming thread), starts a worker thread and then
// reads and publishes on the calling thread, as the module does; the worker re-arms before each
// read. It reads "ExePath" with RegGetValueW, tests the file with GetFileAttributesW and sends the
// same document (or "{}") through the same app-API library, found through the same registration.
// It does only what the benchmarks exercise: a missing key is withdrawn once and not watched;
// nothing is logged.

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

namespace {

constexpr uint8_t kInterfaceId[16] = {0xa4, 0xa2, 0xcb, 0x89, 0xf3, 0x09, 0x44, 0xbd,
                                      0xb1, 0x60, 0xc7, 0x4c, 0x84, 0x89, 0xb5, 0xb8};
constexpr int32_t kInvalidArgument = static_cast<int32_t>(0xE0010002);
constexpr int32_t kNotFound = static_cast<int32_t>(0xE001004C);
constexpr int32_t kOutOfMemory = static_cast<int32_t>(0xE0010001);
constexpr DWORD kPathUnits = 2048;

using InitializeFn = int32_t (*)(void** handle, const wchar_t* application);
using TerminateFn = int32_t (*)(void** handle);
using PublishFn = int32_t (*)(void* handle, const wchar_t* document);
using WaitingFn = int32_t (*)(void* handle, int32_t waiting);

HMODULE g_self = nullptr;
volatile LONG g_objects = 0;

struct Watcher;

struct Table
{
    void (*destroy)(Watcher*);
    int32_t (*addRef)(Watcher*);
    int32_t (*release)(Watcher*);
    int32_t (*start)(Watcher*);
    int32_t (*stop)(Watcher*);
};

struct Watcher
{
    const Table* table;
    volatile LONG refs;
    HMODULE appApi;
    InitializeFn initialize;
    TerminateFn terminate;
    PublishFn update;
    PublishFn remove;
    WaitingFn waiting;
    void* connection;
    HKEY key;
    HANDLE changed;
    HANDLE stopEvent;
    HANDLE thread;
    CRITICAL_SECTION publishing; // one read and send at a time
    int published; // 0 nothing, 1 a document, -1 the withdrawal
    wchar_t publishedPath[kPathUnits];
    wchar_t value[kPathUnits];
    wchar_t document[2 * kPathUnits + 256];
};

template <typename Fn> Fn bound(HMODULE module, const char* name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool bindAppApi(Watcher* self)
{
    wchar_t path[MAX_PATH];
    DWORD size = sizeof(path);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Qel\\Vor", L"AppApi1_x64",
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, path, &size) != ERROR_SUCCESS)
        return false;
    self->appApi = LoadLibraryW(path);
    if (self->appApi == nullptr)
        return false;
    self->initialize = bound<InitializeFn>(self->appApi, "VAppApi_Initialize");
    self->terminate = bound<TerminateFn>(self->appApi, "VAppApi_Terminate");
    self->update = bound<PublishFn>(self->appApi, "VAppApi_Update");
    self->remove = bound<PublishFn>(self->appApi, "VAppApi_Delete");
    self->waiting = bound<WaitingFn>(self->appApi, "VAppApi_SetConnectionWaiting");
    return self->initialize != nullptr && self->terminate != nullptr &&
           self->update != nullptr && self->remove != nullptr && self->waiting != nullptr;
}

void disconnect(Watcher* self)
{
    if (self->connection != nullptr) {
        self->waiting(self->connection, 0);
        self->terminate(&self->connection);
        self->connection = nullptr;
    }
    if (self->appApi != nullptr)
        FreeLibrary(self->appApi);
    self->appApi = nullptr;
}

void formatDocument(Watcher* self, const wchar_t* path)
{
    wchar_t escaped[2 * kPathUnits];
    size_t n = 0;
    for (const wchar_t* p = path; *p != 0 && n + 2 < 2 * kPathUnits; ++p) {
        if (*p == L'\\' || *p == L'"')
            escaped[n++] = L'\\';
        escaped[n++] = *p;
    }
    escaped[n] = 0;
    std::swprintf(self->document, sizeof(self->document) / sizeof(wchar_t),
                  L"{ \"version\" : \"0\", \"local_data\" : {  \"guiPath\" : \"%ls\" }, "
                  L"\"components\" : {  \"global\" : {   \"static_data\" : {    \"state\" : "
                  L"\"100\"   }  } }}",
                  escaped);
}

// Reads the value, tests the file and sends what changed; the caller holds publishing.
void publishLocked(Watcher* self)
{
    DWORD size = sizeof(self->value) - sizeof(wchar_t);
    const wchar_t* path = nullptr;
    if (RegGetValueW(self->key, nullptr, L"ExePath", RRF_RT_REG_SZ, nullptr, self->value, &size) ==
        ERROR_SUCCESS) {
        wchar_t* first = self->value;
        size_t length = std::wcslen(first);
        if (length >= 2 && first[0] == L'"' && first[length - 1] == L'"') {
            first[length - 1] = 0;
            ++first;
        }
        if (GetFileAttributesW(first) != INVALID_FILE_ATTRIBUTES)
            path = first;
    }
    if (path == nullptr) {
        if (self->published != -1 && self->remove(self->connection, L"{}") >= 0)
            self->published = -1;
        return;
    }
    if (self->published == 1 && std::wcscmp(self->publishedPath, path) == 0)
        return;
    formatDocument(self, path);
    if (self->update(self->connection, self->document) >= 0) {
        self->published = 1;
        lstrcpynW(self->publishedPath, path, kPathUnits);
    }
}

void publish(Watcher* self)
{
    EnterCriticalSection(&self->publishing);
    publishLocked(self);
    LeaveCriticalSection(&self->publishing);
}

bool arm(Watcher* self)
{
    return RegNotifyChangeKeyValue(self->key, FALSE,
                                   REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                       REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY |
                                       REG_NOTIFY_THREAD_AGNOSTIC,
                                   self->changed, TRUE) == ERROR_SUCCESS;
}

// Holds a reference on this DLL until it has left its code.
DWORD WINAPI watch(void* context)
{
    auto* self = static_cast<Watcher*>(context);
    HANDLE handles[2] = {self->stopEvent, self->changed};
    while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        if (!arm(self))
            break;
        publish(self);
    }
    FreeLibraryAndExitThread(g_self, 0);
}

int32_t stop(Watcher* self)
{
    if (self->thread != nullptr) {
        SetEvent(self->stopEvent);
        WaitForSingleObject(self->thread, INFINITE);
        CloseHandle(self->thread);
        self->thread = nullptr;
    }
    if (self->key != nullptr)
        RegCloseKey(self->key);
    self->key = nullptr;
    return 0;
}

int32_t start(Watcher* self)
{
    if (self->thread != nullptr)
        return 0;
    if (self->connection == nullptr) {
        if (!bindAppApi(self) || self->initialize(&self->connection, L"VPN") < 0) {
            self->connection = nullptr;
            disconnect(self);
            return kNotFound;
        }
    }
    self->published = 0;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QEL\\QEL Tavelin", 0,
                      KEY_NOTIFY | KEY_QUERY_VALUE | KEY_WOW64_32KEY,
                      &self->key) != ERROR_SUCCESS) {
        self->key = nullptr;
        self->remove(self->connection, L"{}");
        return 0;
    }
    ResetEvent(self->stopEvent);
    ResetEvent(self->changed);
    if (!arm(self)) {
        stop(self);
        return kNotFound;
    }
    HMODULE held = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<const wchar_t*>(&watch), &held);
    self->thread = CreateThread(nullptr, 0, &watch, self, 0, nullptr);
    if (self->thread == nullptr) {
        FreeLibrary(held);
        stop(self);
        return kOutOfMemory;
    }
    publish(self);
    return 0;
}

void destroy(Watcher* self)
{
    stop(self);
    disconnect(self);
    CloseHandle(self->changed);
    CloseHandle(self->stopEvent);
    DeleteCriticalSection(&self->publishing);
    HeapFree(GetProcessHeap(), 0, self);
    InterlockedDecrement(&g_objects);
}

int32_t addRef(Watcher* self)
{
    return InterlockedIncrement(&self->refs);
}

int32_t release(Watcher* self)
{
    LONG refs = InterlockedDecrement(&self->refs);
    if (refs == 0)
        destroy(self);
    return refs;
}

constexpr Table kTable = {&destroy, &addRef, &release, &start, &stop};

} // namespace

extern "C" {

int32_t QelModuleInit()
{
    return 0;
}

int32_t QelModuleFinish()
{
    return 0;
}

int32_t GetLockCount()
{
    return g_objects;
}

int32_t GetQelObject(const void* interfaceId, void** out)
{
    if (interfaceId == nullptr || out == nullptr ||
        std::memcmp(interfaceId, kInterfaceId, sizeof(kInterfaceId)) != 0)
        return kInvalidArgument;
    auto* self =
        static_cast<Watcher*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Watcher)));
    if (self == nullptr)
        return kOutOfMemory;
    self->table = &kTable;
    self->refs = 1;
    InitializeCriticalSection(&self->publishing);
    InterlockedIncrement(&g_objects);
    self->changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    self->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (self->changed == nullptr || self->stopEvent == nullptr) {
        destroy(self);
        return kOutOfMemory;
    }
    *out = self;
    return 0;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        g_self = instance;
    return TRUE;
}
}
