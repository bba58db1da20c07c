#pragma once
// Helpers for the module loader's tests: the sibling stand-ins and their counter library,
// scratch component keys that the registry reads instead of the machine's, and the records a
// loader writes.

#include "base/native/native_runtime.h"
#include "base/registry/scratch_keys.h"
#include "loader/module_registry.h"
#include "log/recording_logger.h"
#include "support/test_event.h"
#include "support/wide_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qel::test {

// The events the counter library counts (standins/siblings/sibling_counter.h).
enum SiblingEvent : int
{
    kAttach = 0,
    kDetach = 1,
    kInit = 2,
    kFinish = 3,
    kGetObject2 = 4,
    kGetObject = 5,
};

inline std::wstring executableDirectory()
{
    wchar_t buffer[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    std::wstring path(buffer, n);
    return path.substr(0, path.rfind(L'\\'));
}

inline std::wstring siblingDirectory()
{
    return executableDirectory() + L"\\standins\\siblings";
}

// The stand-ins' module names relative to the executable's directory.
inline std::wstring siblingFromExecutableDirectory(const wchar_t* module)
{
    return std::wstring(L"standins\\siblings\\") + module;
}

inline std::wstring siblingFile(const wchar_t* module)
{
    return siblingDirectory() + L"\\" + module + L".dll";
}

inline bool siblingMapped(const wchar_t* module)
{
    return GetModuleHandleW(siblingFile(module).c_str()) != nullptr;
}

// The counter library, loaded once for the life of the test process so that counts outlive
// the stand-ins.
class SiblingCounter
{
public:
    using InitHook = long (*)(const wchar_t* module);

    static SiblingCounter& instance()
    {
        static SiblingCounter counter;
        return counter;
    }

    bool loaded() const { return m_count != nullptr; }
    long count(const wchar_t* module, SiblingEvent event) const { return m_count(module, event); }
    void reset() const { m_reset(); }
    void setInitHook(InitHook hook) const { m_setHook(hook); }

    struct Asked
    {
        bool asked = false;
        const void* address = nullptr;
        InterfaceId bytes{};
        size_t size = 0;
    };
    Asked lastIdentifier(const wchar_t* module) const
    {
        Asked result;
        result.asked = m_last(module, &result.address, result.bytes.bytes, &result.size) != 0;
        return result;
    }

private:
    SiblingCounter()
    {
        HMODULE library = LoadLibraryW((siblingDirectory() + L"\\qelsib_counter.dll").c_str());
        if (library == nullptr)
            return;
        m_reset = reinterpret_cast<void (*)()>(GetProcAddress(library, "QelSiblingReset"));
        m_setHook =
            reinterpret_cast<void (*)(InitHook)>(GetProcAddress(library, "QelSiblingSetInitHook"));
        m_last = reinterpret_cast<int (*)(const wchar_t*, const void**, unsigned char*, size_t*)>(
            GetProcAddress(library, "QelSiblingLastIdentifier"));
        m_count = reinterpret_cast<long (*)(const wchar_t*, int)>(
            GetProcAddress(library, "QelSiblingCount"));
    }

    long (*m_count)(const wchar_t*, int) = nullptr;
    void (*m_reset)() = nullptr;
    void (*m_setHook)(InitHook) = nullptr;
    int (*m_last)(const wchar_t*, const void**, unsigned char*, size_t*) = nullptr;
};

// An identifier whose first byte chooses the stand-ins' answer (0xEE refused, 0xEF no object).
inline InterfaceId testIdentifier(uint8_t first)
{
    InterfaceId id{};
    for (int i = 0; i < 16; ++i)
        id.bytes[i] = static_cast<uint8_t>(first + i * 7);
    id.bytes[0] = first;
    return id;
}

// The name a stand-in's object reports through slot 0, called as a foreign caller would.
inline std::wstring objectName(void* object)
{
    if (object == nullptr)
        return L"<null>";
    using NameSlot = const wchar_t* (*)(void*);
    auto table = *static_cast<void* const* const*>(object);
    return reinterpret_cast<NameSlot>(table[0])(object);
}

inline std::vector<LogRecord> recordsNumbered(const RecordingLogger& logger, int32_t number)
{
    std::vector<LogRecord> found;
    for (const LogRecord& record : logger.records()) {
        if (record.recordNumber == number)
            found.push_back(record);
    }
    return found;
}

// Component keys of the test's own: SOFTWARE\<unique>\Software and ...\Services below the
// machine root, read by the registry in place of SOFTWARE\Qel and the services key. Starts the
// native runtime, resets the stand-ins' counts, and puts everything back in TearDown.
class SiblingTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(initNativeRuntime(), 0);
        ASSERT_TRUE(SiblingCounter::instance().loaded()) << "qelsib_counter.dll not built";
        counter().reset();
        m_keyName = uniqueKeyName(L"QelLoaderTest");
        m_keyPath = L"SOFTWARE\\" + m_keyName;
        makeKey(HKEY_LOCAL_MACHINE, m_keyPath + L"\\Software");
        makeKey(HKEY_LOCAL_MACHINE, m_keyPath + L"\\Services");
        m_softwareRoot = L"\\Registry\\Machine\\" + m_keyPath + L"\\Software";
        m_servicesRoot = L"\\Registry\\Machine\\" + m_keyPath + L"\\Services";
        setComponentKeyRootsForTesting(m_softwareRoot.c_str(), m_servicesRoot.c_str());
    }

    void TearDown() override
    {
        setComponentKeyRootsForTesting(nullptr, nullptr);
        removeTree(HKEY_LOCAL_MACHINE, m_keyPath);
        EXPECT_FALSE(keyPresent(HKEY_LOCAL_MACHINE, m_keyPath));
        EXPECT_EQ(ModuleRegistry::sharedReferences(), 0) << "a registry reference was left";
        counter().setInitHook(nullptr);
        finishNativeRuntime();
    }

    static const SiblingCounter& counter() { return SiblingCounter::instance(); }

    // Registers a component's directory: below Software (first lookup) or Services.
    void registerComponent(bool software, const std::wstring& subPath, const wchar_t* valueName,
                           const std::wstring& directory)
    {
        setText(HKEY_LOCAL_MACHINE,
                m_keyPath + (software ? L"\\Software\\" : L"\\Services\\") + subPath, valueName,
                directory);
    }

    void unregisterComponent(bool software, const std::wstring& subPath)
    {
        removeTree(HKEY_LOCAL_MACHINE,
                   m_keyPath + (software ? L"\\Software\\" : L"\\Services\\") + subPath);
    }

    std::wstring m_keyName;
    std::wstring m_keyPath;
    std::wstring m_softwareRoot;
    std::wstring m_servicesRoot;
};

} // namespace qel::test
