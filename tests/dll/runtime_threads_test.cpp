// The module's replacements for the thread library calls of the C++ runtime, in a DLL built with
// them (testlibs/runtime_probe.cpp): exceptions on many threads at once, a statically initialised
// mutex, the runtime's per-thread data given back when a thread ends and when the DLL is unloaded
// under a thread that still holds some.

#include "e2e/process_footprint.h"
#include "support/joining_thread.h"
#include "support/watchdog.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using ThrowOnThreadsFn = int (*)(int count, int rounds);
using ThrowHereFn = int (*)(int rounds);
using CountUnderLockFn = int64_t (*)(int count, int rounds);

std::wstring probePath()
{
    wchar_t exe[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring path(exe, length);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"qeltestlibs\\qeltest_runtime_probe.dll";
}


class RuntimeThreadsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_probe = LoadLibraryW(probePath().c_str());
        ASSERT_NE(m_probe, nullptr) << "error " << GetLastError();
        m_throwOnThreads = bound<ThrowOnThreadsFn>("ProbeThrowOnThreads");
        m_throwHere = bound<ThrowHereFn>("ProbeThrowHere");
        m_countUnderLock = bound<CountUnderLockFn>("ProbeCountUnderLock");
        ASSERT_NE(m_throwOnThreads, nullptr);
        ASSERT_NE(m_throwHere, nullptr);
        ASSERT_NE(m_countUnderLock, nullptr);
    }
    void TearDown() override
    {
        if (m_probe != nullptr)
            FreeLibrary(m_probe);
    }

    template <typename Fn> Fn bound(const char* name)
    {
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m_probe, name)));
    }

    HMODULE m_probe = nullptr;
    ThrowOnThreadsFn m_throwOnThreads = nullptr;
    ThrowHereFn m_throwHere = nullptr;
    CountUnderLockFn m_countUnderLock = nullptr;
};

// The first exceptions of many threads at once meet the runtime's one-time set-up together.
TEST_F(RuntimeThreadsTest, ExceptionsOnManyThreadsAtOnceAreEachCaught)
{
    qel::test::Watchdog watchdog("exceptions on many threads", 60000);
    constexpr int kThreads = 32;
    constexpr int kRounds = 200;
    EXPECT_EQ(m_throwOnThreads(kThreads, kRounds), kThreads * kRounds);
}

TEST_F(RuntimeThreadsTest, AStaticallyInitialisedMutexExcludes)
{
    qel::test::Watchdog watchdog("threads under one mutex", 60000);
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    EXPECT_EQ(m_countUnderLock(kThreads, kRounds), int64_t{kThreads} * kRounds);
}

// Each thread's exception data goes with the thread: threads that threw leave no heap behind.
TEST_F(RuntimeThreadsTest, AThreadsExceptionDataGoesWithTheThread)
{
    qel::test::Watchdog watchdog("thread ends", 60000);
    ASSERT_EQ(m_throwOnThreads(4, 1), 4) << "the runtime's one-time set-up";
    const size_t before = qel::test::heapInUse().bytes;
    for (int batch = 0; batch < 4; ++batch)
        ASSERT_EQ(m_throwOnThreads(32, 1), 32);
    const size_t after = qel::test::heapInUse().bytes;
    // 128 threads that kept their data would leave several kilobytes.
    EXPECT_LE(after, before + 1024) << "before " << before << ", after " << after;
}

// The DLL unloaded while a thread still holds the runtime's data for it: the data is given back
// at the unload, and the thread ends later without a call into the unloaded DLL (which would end
// the process).
TEST_F(RuntimeThreadsTest, AnUnloadGivesBackTheDataOfThreadsThatOutliveIt)
{
    qel::test::Watchdog watchdog("an unload under a live thread", 60000);
    ASSERT_EQ(m_throwHere(1), 1);
    HANDLE threw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE mayEnd = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const size_t before = qel::test::heapInUse().bytes;
    int caught = 0;
    bool ended = false;
    {
        qel::test::JoiningThread holder([&] {
            caught = m_throwHere(3);
            SetEvent(threw);
            ended = WaitForSingleObject(mayEnd, 30000) == WAIT_OBJECT_0;
        });
        ASSERT_TRUE(holder.started());
        ASSERT_EQ(WaitForSingleObject(threw, 30000), WAIT_OBJECT_0);
        EXPECT_EQ(caught, 3);

        ASSERT_TRUE(FreeLibrary(m_probe));
        m_probe = nullptr;
        EXPECT_EQ(GetModuleHandleW(probePath().c_str()), nullptr) << "the probe stayed loaded";
        SetEvent(mayEnd);
        holder.join();
    }
    EXPECT_TRUE(ended);
    CloseHandle(threw);
    CloseHandle(mayEnd);
    EXPECT_LE(qel::test::heapInUse().bytes, before + 1024);
}

} // namespace
