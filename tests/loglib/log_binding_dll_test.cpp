// The log binding inside a real DLL, as a host loads it: the probe DLL (the module's whole core
// and entry function, with an export that asks for a logger) and vvpnplugina.dll itself, with
// the stand-in log library and a library planted where none may be loaded from.

#include "loglib/log_binding_fixture.h"

#include "support/child_process.h"
#include "support/wide_text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qel {
namespace {

using namespace test;

using StatusFunction = int32_t (*)();
using GetLoggerFunction = int32_t (*)(const wchar_t* name, void** out);
using PlacesFunction = void (*)(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*);
using GetQelObjectFunction = int32_t (*)(const void* identifier, void** out);
using ReleaseFunction = int32_t (*)(void* self);

// The plug-in's interface identifier, as its bytes lie in memory.
const uint8_t kPluginInterface[16] = {0xa4, 0xa2, 0xcb, 0x89, 0xf3, 0x09, 0x44, 0xbd,
                                      0xb1, 0x60, 0xc7, 0x4c, 0x84, 0x89, 0xb5, 0xb8};

std::wstring testBin()
{
    return executableDirectory() + L"\\loglibtest";
}

std::wstring probePath()
{
    return testBin() + L"\\qellogprobe.dll";
}

// The lines of a trace after the phase line "--- name", up to the next phase line.
std::vector<std::string> phaseLines(const std::vector<std::string>& trace, const char* name)
{
    std::vector<std::string> lines;
    auto at = std::find(trace.begin(), trace.end(), std::string("--- ") + name);
    if (at == trace.end())
        return {"(no phase " + std::string(name) + ")"};
    for (++at; at != trace.end() && at->rfind("--- ", 0) != 0; ++at)
        lines.push_back(*at);
    return lines;
}

bool contains(const std::vector<std::string>& lines, const char* line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class LogBindingDllTest : public LogBindingTest
{
protected:
    // A host's view of a DLL: the module's exports and a way to make it ask for a logger.
    struct Loaded
    {
        HMODULE module = nullptr;
        StatusFunction init = nullptr;
        StatusFunction finish = nullptr;
    };

    Loaded load(const std::wstring& path)
    {
        Loaded loaded;
        loaded.module = LoadLibraryW(path.c_str());
        EXPECT_NE(loaded.module, nullptr) << "error " << GetLastError();
        if (loaded.module == nullptr)
            return loaded;
        loaded.init =
            reinterpret_cast<StatusFunction>(GetProcAddress(loaded.module, "QelModuleInit"));
        loaded.finish =
            reinterpret_cast<StatusFunction>(GetProcAddress(loaded.module, "QelModuleFinish"));
        if (auto places = reinterpret_cast<PlacesFunction>(
                GetProcAddress(loaded.module, "ProbeUseScratchPlaces")))
            places(m_libraryKey.c_str(), m_softwareRoot.c_str(), m_servicesRoot.c_str(),
                   m_folder.c_str());
        return loaded;
    }

    // Runs the probe host; its exit code.
    DWORD runHost(const char* mode, const std::wstring& traceFile)
    {
        std::wstring command = L"\"" + testBin() + L"\\qellog_probe_host.exe\"";
        for (const std::wstring& argument :
             {probePath(), standinLibraryPath(), traceFile, m_logFile, m_libraryKey, m_softwareRoot,
              m_servicesRoot, m_folder,
              std::wstring(mode, mode + std::char_traits<char>::length(mode))})
            command += L" \"" + argument + L"\"";
        PROCESS_INFORMATION process{};
        test::ChildStart start = test::startChild(nullptr, command, 0, process);
        if (!start.started) {
            ADD_FAILURE() << "the host did not start, errors " << start.errors;
            return 1000;
        }
        DWORD code = 1001;
        if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
            GetExitCodeProcess(process.hProcess, &code);
        else
            ADD_FAILURE() << "the host did not end";
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return code;
    }
};

// A qelloga.dll in the host's current directory, and a "QelDir" that names that directory only
// relatively: the module never loads it, through the probe or through vvpnplugina.dll itself.
TEST_F(LogBindingDllTest, APlantedLibraryInTheCurrentDirectoryIsNeverLoaded)
{
    const std::wstring planted = m_folder + L"\\cwd";
    ASSERT_TRUE(CreateDirectoryW(planted.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW((testBin() + L"\\planted\\qelloga.dll").c_str(),
                          (planted + L"\\qelloga.dll").c_str(), FALSE));
    setLibraryDirectory(L".");
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(planted.c_str()));
    // vvpnplugina.dll has no test places: a plug-in object it makes configures the log binding
    // in the user's own folder, which goes again unless it was there before.
    wchar_t localAppData[MAX_PATH] = {};
    GetEnvironmentVariableW(L"LOCALAPPDATA", localAppData, MAX_PATH);
    const std::wstring userFolder = std::wstring(localAppData) + L"\\Qel";
    const bool userFolderExisted = localAppData[0] == 0 || testing_support::exists(userFolder);

    struct Case
    {
        const char* name;
        std::wstring path;
    };
    const Case cases[] = {{"probe", probePath()},
                          {"vvpnplugina.dll", executableDirectory() + L"\\vvpnplugina.dll"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded dll = load(c.path);
        ASSERT_NE(dll.init, nullptr);
        ASSERT_EQ(dll.init(), 0);
        if (auto getLogger =
                reinterpret_cast<GetLoggerFunction>(GetProcAddress(dll.module, "ProbeGetLogger"))) {
            void* logger = reinterpret_cast<void*>(1);
            EXPECT_EQ(getLogger(L"VOR.VPN.Plugin", &logger), 0);
            EXPECT_EQ(logger, nullptr);
        } else if (auto getObject = reinterpret_cast<GetQelObjectFunction>(
                       GetProcAddress(dll.module, "GetQelObject"))) {
            // The plug-in object asks for its logger when it is made.
            void* plugin = nullptr;
            if (getObject(kPluginInterface, &plugin) >= 0 && plugin != nullptr)
                slotOf<ReleaseFunction>(plugin, 2)(plugin);
        }
        EXPECT_EQ(GetModuleHandleW((planted + L"\\qelloga.dll").c_str()), nullptr);
        EXPECT_EQ(dll.finish(), 0);
        EXPECT_TRUE(FreeLibrary(dll.module));
        EXPECT_FALSE(testing_support::exists(planted + L"\\qelloga-was-loaded"))
            << "the planted library was loaded";
    }
    SetCurrentDirectoryW(previous);
    if (!userFolderExisted)
        testing_support::removeTree(userFolder);
}

// The host gets a logger and then ends: at the detach of its ending nothing may call into
// another module. When it finishes the module first, that finish gives everything back and the
// unload afterwards calls nothing either.
TEST_F(LogBindingDllTest, OnlyTheLastFinishCallsOutAndTheDetachOfAnEndingProcessNever)
{
    struct Case
    {
        const char* name;
        bool framework;
        const char* mode;
    };
    const Case cases[] = {{"direct route, process ends", false, "exit"},
                          {"framework route, process ends", true, "exit"},
                          {"direct route, finish and unload", false, "finish"},
                          {"framework route, finish and unload", true, "finish"}};
    setLibraryDirectory(standinDirectory());
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.framework)
            registerFramework(standinDirectory());
        else
            removeTree(HKEY_LOCAL_MACHINE, m_componentKey, KEY_WOW64_64KEY);
        const std::wstring traceFile = m_folder + L"\\trace" + std::to_wstring(++round) + L".txt";
        ASSERT_EQ(runHost(c.mode, traceFile), 0u);
        const std::vector<std::string> trace = fileLines(traceFile);
        EXPECT_TRUE(contains(trace, c.framework ? "GetQelObject2" : "QelGetLogObject"));
        EXPECT_EQ(phaseLines(trace, "exit"), std::vector<std::string>{})
            << "calls into the log library at the detach of an ending process";
        if (std::string(c.mode) == "finish") {
            const std::vector<std::string> finish = phaseLines(trace, "finish");
            if (c.framework) {
                EXPECT_TRUE(contains(finish, "frameworkRelease"));
                EXPECT_TRUE(contains(finish, "QelModuleFinish"));
            } else {
                EXPECT_TRUE(contains(finish, "QelReleaseLogObject"));
            }
            EXPECT_EQ(phaseLines(trace, "unload"), std::vector<std::string>{})
                << "calls into the log library at the unload";
        }
    }
}

// Nothing registered and no "QelDir": the framework route still finds the library beside the
// module's own file.
TEST_F(LogBindingDllTest, TheFrameworkRouteFindsTheLibraryBesideTheModule)
{
    const std::wstring installed = m_folder + L"\\installed";
    ASSERT_TRUE(CreateDirectoryW(installed.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(probePath().c_str(), (installed + L"\\qellogprobe.dll").c_str(), FALSE));
    ASSERT_TRUE(
        CopyFileW(standinLibraryPath().c_str(), (installed + L"\\qelloga.dll").c_str(), FALSE));
    {
        StandinLibrary beside(installed + L"\\qelloga.dll");
        ASSERT_TRUE(beside.loaded());
        QelStandinLogSettings settings{};
        settings.logFile = m_logFile.c_str();
        beside.setup(settings);
        Loaded dll = load(installed + L"\\qellogprobe.dll");
        ASSERT_NE(dll.init, nullptr);
        ASSERT_EQ(dll.init(), 0);
        auto getLogger =
            reinterpret_cast<GetLoggerFunction>(GetProcAddress(dll.module, "ProbeGetLogger"));
        void* logger = nullptr;
        ASSERT_EQ(getLogger(L"VOR.VPN.Plugin", &logger), 0);
        EXPECT_NE(logger, nullptr);
        QelStandinLogCounts counts = beside.counts();
        EXPECT_EQ(counts.frameworkObjects, 1);
        EXPECT_EQ(counts.getLogObject[3], 0);
        EXPECT_EQ(lower(counts.logDirectory), lower(installed))
            << "no log directory: the module's own directory";
        EXPECT_EQ(dll.finish(), 0);
        EXPECT_EQ(beside.counts().moduleFinish, 1);
        EXPECT_TRUE(FreeLibrary(dll.module));
    }
    EXPECT_EQ(m_standin.counts().getLogObject[3], 0) << "the direct route was taken";
}

} // namespace
} // namespace qel
