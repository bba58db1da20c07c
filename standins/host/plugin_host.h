#pragma once
// What the dashboard host does with a plug-in DLL, as a foreign caller: load it, start the
// module, ask for the plug-in object by its interface identifier, drive it through its table of
// operations, and at the end release everything in order. Nothing here includes the module's own
// declarations: the object is a pointer to a table of function pointers, slots 0 to 4.

#include <windows.h>

#include <cstdint>
#include <string>

namespace qel::standin {

// {89CBA2A4-09F3-BD44-B160-C74C8489B5B8} in memory order.
inline constexpr uint8_t kPluginInterfaceId[16] = {0xa4, 0xa2, 0xcb, 0x89, 0xf3, 0x09,
                                                   0x44, 0xbd, 0xb1, 0x60, 0xc7, 0x4c,
                                                   0x84, 0x89, 0xb5, 0xb8};

// The host interface as the dashboard's compiler lays it out: one slot per operation, `this`
// first.
struct PluginTable
{
    void (*destroy)(void* self);
    int32_t (*addRef)(void* self);
    int32_t (*release)(void* self);
    int32_t (*start)(void* self);
    int32_t (*stop)(void* self);
};

struct PluginObject
{
    const PluginTable* table;
};

using ModuleInitFn = int32_t (*)();
using ModuleFinishFn = int32_t (*)();
using LockCountFn = int32_t (*)();
using GetObjectFn = int32_t (*)(const void* interfaceId, void** out);

// One counted reference to a plug-in object; released on destruction.
class Plugin
{
public:
    Plugin() = default;
    explicit Plugin(PluginObject* object) : m_object(object) {}
    ~Plugin() { reset(); }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    Plugin(Plugin&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
    Plugin& operator=(Plugin&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_object = other.m_object;
            other.m_object = nullptr;
        }
        return *this;
    }

    explicit operator bool() const { return m_object != nullptr; }
    PluginObject* get() const { return m_object; }
    int32_t addRef() const { return m_object->table->addRef(m_object); }
    int32_t start() const { return m_object->table->start(m_object); }
    int32_t stop() const { return m_object->table->stop(m_object); }
    // Hands the reference to the caller.
    PluginObject* detach()
    {
        PluginObject* object = m_object;
        m_object = nullptr;
        return object;
    }
    // Drops this reference; the count the object reports afterwards.
    int32_t reset()
    {
        if (m_object == nullptr)
            return 0;
        PluginObject* object = m_object;
        m_object = nullptr;
        return object->table->release(object);
    }

private:
    PluginObject* m_object = nullptr;
};

// The loaded DLL and its four exports.
class PluginModule
{
public:
    PluginModule() = default;
    ~PluginModule() { unload(); }
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    // Loads the DLL from its full path; false when it or one of its exports is missing.
    bool load(const std::wstring& path)
    {
        unload();
        m_module = LoadLibraryW(path.c_str());
        if (m_module == nullptr)
            return false;
        m_init = bind<ModuleInitFn>("QelModuleInit");
        m_finish = bind<ModuleFinishFn>("QelModuleFinish");
        m_lockCount = bind<LockCountFn>("GetLockCount");
        m_getObject = bind<GetObjectFn>("GetQelObject");
        if (m_init == nullptr || m_finish == nullptr || m_lockCount == nullptr ||
            m_getObject == nullptr) {
            unload();
            return false;
        }
        return true;
    }
    // FreeLibrary; true when the DLL is really gone from the process afterwards.
    bool unload()
    {
        if (m_module == nullptr)
            return true;
        wchar_t path[MAX_PATH];
        DWORD length = GetModuleFileNameW(m_module, path, MAX_PATH);
        FreeLibrary(m_module);
        m_module = nullptr;
        m_init = nullptr;
        m_finish = nullptr;
        m_lockCount = nullptr;
        m_getObject = nullptr;
        return length == 0 || GetModuleHandleW(path) == nullptr;
    }

    HMODULE module() const { return m_module; }
    int32_t init() const { return m_init(); }
    int32_t finish() const { return m_finish(); }
    int32_t lockCount() const { return m_lockCount(); }
    // GetQelObject with the plug-in's identifier, or with the one given.
    int32_t getObject(Plugin& out, const void* interfaceId = kPluginInterfaceId) const
    {
        void* object = nullptr;
        int32_t status = m_getObject(interfaceId, &object);
        if (status >= 0)
            out = Plugin(static_cast<PluginObject*>(object));
        return status;
    }
    int32_t getObjectRaw(const void* interfaceId, void** out) const
    {
        return m_getObject(interfaceId, out);
    }

private:
    template <typename Fn> Fn bind(const char* name)
    {
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m_module, name)));
    }

    HMODULE m_module = nullptr;
    ModuleInitFn m_init = nullptr;
    ModuleFinishFn m_finish = nullptr;
    LockCountFn m_lockCount = nullptr;
    GetObjectFn m_getObject = nullptr;
};

} // namespace qel::standin
